// Tests of the small text library: value tokens and their escaped writer (read
// back as a round trip), the bounded and NULL-tolerant copies, the case-blind
// search, the formatters with their static buffers, and the MAC comparison.
#include "core/lib/kx_strings.h"

#include <gtest/gtest.h>
#include <utime.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "core/lib/dynbuf.h"
#include "core/lib/kx_alloc.h"
#include "core/lib/test_hooks.h"
#include "tests/support/test_support.h"

namespace {

// Runs tokcpy into a buffer of size + 8 bytes filled with '#', so out[size] is a guard byte that
// must survive the call. The strnlen limit keeps the read inside the size under test even when no
// terminator was written.
std::string token(const char* text, std::size_t size, int* used) {
  std::vector<char> out(size + 8, '#');
  *used = tokcpy(out.data(), text, size);
  EXPECT_EQ(out[size], '#') << "tokcpy wrote past its size for " << text;
  return std::string(out.data(), strnlen(out.data(), size));
}

// Returns the text that escape_print wrote to the stream, while its int result comes back through
// result. The tests below compare both with the dynbuf writer.
std::string escaped_by_stream(const char* text, int* result) {
  return brv_test::stream_output([&](std::FILE* f) { return escape_print(f, text); }, result);
}

// ---------------------------------------------------------------------------
// Tokens
// ---------------------------------------------------------------------------

TEST(Tokens, ReadsQuotesEscapesAndStopsAtBlanks) {
  struct Row {
    const char* text;
    // The size counts the terminator: 4 leaves room for "abc", and 1 for nothing but the empty
    // string.
    std::size_t size;
    const char* token;
    // Characters consumed from the source, not characters produced. Quotes and backslashes count
    // here but are dropped from the token, so "a b"c with its two quotes consumes 6 and yields the
    // 4 characters of a bc.
    int used;
  } rows[] = {
      {"a b", 64, "a", 1},
      {"\"a b\"c", 64, "a bc", 6},
      {"x\\ny", 64, "x\ny", 4},
      {"x\\ry", 64, "x\ry", 4},
      {"abcdef", 4, "abc", 3},
      {"\\\"q\\\\", 64, "\"q\\", 5},
      {"\"a\tb\" c", 64, "a\tb", 5},   // controls are kept inside quotes only
      {"a\tb", 64, "a", 1},
      {"a\x7f" "b", 64, "a", 1},
      {" a", 64, "", 0},
      {"", 64, "", 0},
      {"\"\"", 64, "", 2},
      {"a\\", 64, "a", 2},             // a backslash at the end escapes nothing
      {"\xC3\xA9x y", 64, "\xC3\xA9x", 3},  // bytes above 0x7F are not blanks
      {"ab\"cd ef\" g", 6, "abcd ", 6},  // the size cuts inside quotes
      {"\\x\\ty", 64, "xty", 5},       // other escaped letters stand for themselves
      {"abc", 1, "", 0},
  };
  for (const Row& r : rows) {
    int used = -1;
    EXPECT_EQ(token(r.text, r.size, &used), r.token) << r.text;
    EXPECT_EQ(used, r.used) << r.text;
  }
}

TEST(Tokens, EscapedWritingReadsBackTheSameText) {
  const char* texts[] = {"plain",          "say \"hi\"\n",   "back\\slash", "cr\rlf\n",
                         "",               "tab\tinside",    "trailing\\",  "\"",
                         "a \"b c\" d\r\n", "\xE9t\xE9 &#8364;"};
  for (const char* text : texts) {
    dynbuf* b = dynbuf_open("test", nullptr, 0x8000);
    ASSERT_NE(b, nullptr);
    // The result covers the last append alone, so it is not compared with the length. It is above
    // 0 even for empty text, because the closing quote is still appended.
    int last = escape_print_dynbuf(b, text);
    // Taken by length and copied before the buffer is closed, since line is needed for the
    // comparisons that follow.
    std::string line(dynbuf_access(b), dynbuf_len(b));
    dynbuf_close(b);
    EXPECT_GT(last, 0) << text;

    int written = 0;
    // Both writers must give the same bytes, but their results differ in meaning: the stream
    // version returns the total written.
    EXPECT_EQ(escaped_by_stream(text, &written), line) << text;
    EXPECT_EQ(written, static_cast<int>(line.size())) << text;

    // The escaped form plus one byte is always enough: reading drops the quotes and turns each
    // two-character escape into one. A lone quote, for example, is written as 4 characters and
    // read back as 1, so the size never cuts the token.
    std::vector<char> back(line.size() + 1);
    int used = tokcpy(back.data(), line.c_str(), back.size());
    EXPECT_EQ(std::string(back.data()), text) << line;
    // The whole line must be consumed. Blanks within the text do not end the token, because the
    // writer puts everything in quotes, and the closing quote counts as consumed too.
    EXPECT_EQ(used, static_cast<int>(line.size())) << line;
  }
}

TEST(Tokens, EscapedFormIsExact) {
  int written = 0;
  EXPECT_EQ(escaped_by_stream("say \"hi\"\nback\\ \r", &written),
            "\"say \\\"hi\\\"\\nback\\\\ \\r\"");
  // NULL is written as a pair of quotes, so it reads back as an empty token.
  EXPECT_EQ(escaped_by_stream(nullptr, &written), "\"\"");

  // The last append's result: the closing piece "rest\"".
  dynbuf* b = dynbuf_open("test", nullptr, 0x8000);
  EXPECT_EQ(escape_print_dynbuf(b, "a\nrest"), 5);
  // The buffer holds all 9 characters although the call returned 5.
  EXPECT_EQ(std::string(dynbuf_access(b), dynbuf_len(b)), "\"a\\nrest\"");
  dynbuf_close(b);
  // A buffer that refuses to grow: the failing append's 0.
  b = dynbuf_open("tiny", nullptr, 4);
  EXPECT_EQ(escape_print_dynbuf(b, "longer than four"), 0);
  dynbuf_close(b);
}

TEST(Tokens, TrackedCopiesAreShrunkAndEmptyTokensGiveNull) {
  // Taken before the first copy and compared at the end, so a block left behind by any of the
  // cases shows up as a difference.
  std::size_t live = KX_alloc_test_live_blocks();
  // A non-null marker that is never dereferenced. It is set again before the empty token, where it
  // proves that NULL is really stored and not just left over.
  char* copy = reinterpret_cast<char*>(0x1);
  EXPECT_EQ(ztokdup2(&copy, "\"a b\" rest", 100), 5);
  ASSERT_NE(copy, nullptr);
  EXPECT_STREQ(copy, "a b");
  // The quoted token consumed 5 characters, hence 6 bytes, although "a b" and its terminator would
  // fit in 4.
  EXPECT_EQ(KX_alloc_test_last_size(), 6u);  // shrunk to the consumed count + 1
  KX_free(copy);

  copy = reinterpret_cast<char*>(0x1);
  EXPECT_EQ(ztokdup2(&copy, "\"\" x", 100), 2);
  EXPECT_EQ(copy, nullptr);

  // Here the number is a count of characters without the terminator: 3 gives "abc", where tokcpy
  // needs a size of 4.
  char* cut = ztokdup("abcdef", 3);
  ASSERT_NE(cut, nullptr);
  EXPECT_STREQ(cut, "abc");
  KX_free(cut);
  EXPECT_EQ(ztokdup(" x", 10), nullptr);

  // Out of memory: the result pointer is left alone and nothing is consumed.
  char sentinel = 0;
  copy = &sentinel;
  // Makes the next allocation fail. The matching call with 0 switches this off again, so that
  // later allocations are not affected.
  KX_alloc_test_fail_nth(1, false);
  EXPECT_EQ(ztokdup2(&copy, "abc", 10), 0);
  KX_alloc_test_fail_nth(0, false);
  EXPECT_EQ(copy, &sentinel);
  EXPECT_EQ(KX_alloc_test_live_blocks(), live);
}

// ---------------------------------------------------------------------------
// Strings
// ---------------------------------------------------------------------------

TEST(Strings, BoundedCopyNeverPassesItsSize) {
  struct Row {
    const char* src;
    std::size_t size;
    const char* out;
  } rows[] = {
      {"abc", 1, ""}, {"abc", 2, "a"}, {"abcdef", 4, "abc"}, {"abc", 4, "abc"},
      {nullptr, 8, ""}, {"", 8, ""},
  };
  for (const Row& r : rows) {
    // Larger than the biggest size in the table, 8, so that buf[r.size] is always a valid guard
    // byte.
    char buf[16];
    std::memset(buf, '#', sizeof buf);
    EXPECT_EQ(zstrncpy(buf, r.src, r.size), buf);
    EXPECT_STREQ(buf, r.out) << (r.src ? r.src : "(null)") << " size " << r.size;
    EXPECT_EQ(buf[r.size], '#');
  }
  char untouched = '#';
  // With size 0 not even a terminator may be written.
  zstrncpy(&untouched, "x", 0);
  EXPECT_EQ(untouched, '#');
}

TEST(Strings, BoundedAppendReturnsTheAppendedPart) {
  char buf[8] = "ab";
  // The size is that of the whole buffer, not of the appended part: 2 characters held, 2 added and
  // the terminator make 5.
  char* part = zstrncat(buf, "cd", 5);
  EXPECT_EQ(part, buf + 2);
  EXPECT_STREQ(buf, "abcd");
  // Full: size - 1 characters held, nothing appended.
  EXPECT_EQ(zstrncat(buf, "x", 5), nullptr);
  EXPECT_STREQ(buf, "abcd");
  // Cut to what fits.
  char small[6] = "abc";
  EXPECT_EQ(zstrncat(small, "defgh", 6), small + 3);
  EXPECT_STREQ(small, "abcde");
  char empty[4] = "";
  // Appending NULL to a string with room left returns the end of the text, here the start of the
  // buffer. A NULL result is what the full buffer gave above.
  EXPECT_EQ(zstrncat(empty, nullptr, 4), empty);
  EXPECT_STREQ(empty, "");
}

TEST(Strings, NullTolerantHelpers) {
  EXPECT_STREQ(zstr(nullptr), "''");
  EXPECT_STREQ(zstr(""), "''");
  EXPECT_STREQ(zstr("x"), "x");

  std::size_t live = KX_alloc_test_live_blocks();
  EXPECT_EQ(zstrdup(nullptr), nullptr);
  EXPECT_EQ(zstrdup(""), nullptr);
  char* d = zstrdup("text");
  ASSERT_NE(d, nullptr);
  EXPECT_STREQ(d, "text");
  EXPECT_TRUE(KX_alloc_test_is_tracked(d));
  KX_free(d);

  EXPECT_EQ(zmemdup("abc", 0), nullptr);
  char* m = zmemdup("a\0b", 3);
  ASSERT_NE(m, nullptr);
  // Compares four bytes: the three copied ones, including the embedded zero that would stop a
  // string comparison, and a terminator that zmemdup adds after them.
  EXPECT_EQ(std::memcmp(m, "a\0b\0", 4), 0);
  KX_free(m);
  EXPECT_EQ(KX_alloc_test_live_blocks(), live);

  EXPECT_EQ(zstrcmp(nullptr, ""), 0);
  EXPECT_EQ(zstrcmp(nullptr, nullptr), 0);
  EXPECT_LT(zstrcmp(nullptr, "a"), 0);
  EXPECT_GT(zstrcmp("a", nullptr), 0);
  EXPECT_LT(zstrcmp("a", "b"), 0);

  char low[6];
  // The size of 6 keeps five characters, so "Z!" is cut off. The byte 0xC9 stays as it is, since
  // only ASCII letters are lowered.
  EXPECT_STREQ(str2lower(low, sizeof low, "AbC-\xC9Z!"), "abc-\xC9");
}

TEST(Strings, CaseBlindSearch) {
  struct Row {
    const char* text;
    const char* pattern;
    int at;  // -1: no match
  } rows[] = {
      {"Content-Type: text/html", "content-type", 0},
      {"xxHOSTyy", "host", 2},
      {"aaab", "aab", 1},     // every start position is tried
      {"abc", "abcd", -1},    // a match never extends past the end
      {"ab", "b ", -1},       // the end does not match a blank (0x00 vs 0x20)
      {"a-b", "a\rb", 0},     // '-' and CR differ only in bit 0x20
      {"", "a", -1},
      {"text/HTML; charset", "html", 5},
      {"nothing", "x", -1},
  };
  for (const Row& r : rows) {
    const char* hit = strXstr(r.text, r.pattern);
    if (r.at < 0) {
      EXPECT_EQ(hit, nullptr) << r.text << " / " << r.pattern;
    } else {
      EXPECT_EQ(hit, r.text + r.at) << r.text << " / " << r.pattern;
    }
  }
  char writable[] = "Accept-Charset: UTF-16";
  char* hit = strXstr(writable, "utf-16");
  // "Accept-Charset: " is 16 characters long, and the hit points into the caller's own array, not
  // to a copy.
  EXPECT_EQ(hit, writable + 16);
}

// ---------------------------------------------------------------------------
// Formatting
// ---------------------------------------------------------------------------

TEST(Format, TimeOfSeconds) {
  struct Row {
    // Hours are not wrapped at a day and may take more than two digits. The largest value,
    // 4294967295, is 1193046 hours (4294965600 seconds) plus 1695 seconds, which is 28:15.
    std::uint32_t seconds;
    const char* text;
  } rows[] = {{0, "00:00:00"},          {59, "00:00:59"},    {3661, "01:01:01"},
              {86399, "23:59:59"},      {360000, "100:00:00"},
              {0xFFFFFFFFu, "1193046:28:15"}};
  for (const Row& r : rows) EXPECT_STREQ(time2a(r.seconds), r.text) << r.seconds;
  // One buffer: the second call overwrites the first result.
  const char* first = time2a(1);
  const char* second = time2a(2);
  EXPECT_EQ(first, second);
}

TEST(Format, ThousandsSeparatorsInEightRotatingBuffers) {
  struct Row {
    std::uint64_t value;
    const char* text;
  } rows[] = {{0, "0"},
              {999, "999"},
              {1000, "1,000"},
              {100000, "100,000"},
              {1234567, "1,234,567"},
              {18446744073709551615ull, "18,446,744,073,709,551,615"}};
  for (const Row& r : rows) EXPECT_STREQ(ull2a_ksep(r.value), r.text);

  const char* results[8];
  // The calls above have already moved the rotation on, so these eight may start at any buffer.
  // The checks need only eight calls in a row.
  for (int i = 0; i < 8; ++i) results[i] = ull2a_ksep(static_cast<std::uint64_t>(i + 1) * 1000);
  for (int i = 0; i < 8; ++i) {
    // Read after all eight calls are done, so a buffer used twice would show the later value here.
    EXPECT_EQ(std::string(results[i]), std::to_string(i + 1) + ",000");
    for (int j = 0; j < i; ++j) EXPECT_NE(results[i], results[j]);
  }
  // The ninth call writes into the buffer of the first (same length, same place).
  const char* ninth = ull2a_ksep(9000);
  EXPECT_EQ(ninth, results[0]);
  EXPECT_STREQ(results[0], "9,000");
  EXPECT_STREQ(results[1], "2,000");
}

TEST(Format, MonthNames) {
  const char* names[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                         "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  for (int m = 1; m <= 12; ++m) {
    EXPECT_STREQ(mon_b2a(m), names[m - 1]);
    EXPECT_EQ(mon_a2b(names[m - 1]), m);
  }
  // Months count from 1, so 0 and 13 are the nearest values outside the range.
  EXPECT_STREQ(mon_b2a(0), "???");
  EXPECT_STREQ(mon_b2a(13), "???");
  EXPECT_STREQ(mon_b2a(-1), "???");
  // A name that does not match exactly falls back to 1, the same number that "Jan" gives.
  EXPECT_EQ(mon_a2b("dec"), 1);  // case-sensitive
  EXPECT_EQ(mon_a2b("Decem"), 1);
  EXPECT_EQ(mon_a2b(""), 1);
}

TEST(Format, FileTimestamp) {
  brv_test::TempDir dir;
  std::string path = dir.file("stamp.txt");
  brv_test::write_file(path, "x");
  // Access time first, then modification time. They differ so that the check below proves which
  // one file_timestamp returns.
  utimbuf times{1000000000, 1234567890};
  ASSERT_EQ(utime(path.c_str(), &times), 0);
  EXPECT_EQ(file_timestamp(path.c_str()), static_cast<std::time_t>(1234567890));
  // A missing file and a NULL path both give 0 instead of an error code.
  EXPECT_EQ(file_timestamp(dir.file("missing").c_str()), 0);
  EXPECT_EQ(file_timestamp(nullptr), 0);
}

TEST(Format, MacComparison) {
  // A result of 0 means a match, as with strcmp, and every mismatch or malformed address gives 1.
  // With a NULL second address only the form of the first is checked: twelve hex digits, with ':',
  // '-' or '.' allowed between them but not a blank. Letter case does not matter.
  struct Row {
    const char* mac;
    const char* other;
    int result;
  } rows[] = {
      {"0A:1B:2C:12:34:56", "0A1B2C123456", 0},
      {"0A1B.2C12.3456", nullptr, 0},
      {"0A:1B:2C", nullptr, 1},
      {"0A:1B:2C:12:34:5G", nullptr, 1},
      {"0a1b2c123456", "0A-1B-2C-12-34-56", 0},
      {"0A1B2C123456", "0A1B2C123456:", 1},   // a separator left over at the end
      {"0A1B2C123456", "0A1B2C12345", 1},
      {"0A1B2C123456", "0A1B2C1234567", 1},
      {"0A1B2C123457", "0A1B2C123456", 1},
      {"0A1B2C123456", "0A::1B2C123456", 1},  // only one separator skipped per digit
      {"0A1B2C1234567", nullptr, 1},
      {"0A 1B 2C 12 34 56", "0A1B2C123456", 1},
      {"", nullptr, 1},
  };
  for (const Row& r : rows) {
    EXPECT_EQ(maccmp(r.mac, r.other), r.result) << r.mac << " / " << (r.other ? r.other : "-");
  }
}

}  // namespace
