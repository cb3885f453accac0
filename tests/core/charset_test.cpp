// Tests of the text converters: the worked examples and limits of the Latin-1 /
// UTF-8 converters, entity and reference decoding, the XML escaper, the five
// numbered encodings, and a differential run of every conversion against iconv
// (and, for the reference form iconv cannot produce, a Python model) on random
// valid texts.
#include "core/lib/charset.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cctype>
#include <cstdio>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "core/lib/kx_alloc.h"
#include "core/lib/test_hooks.h"
#include "core/lib/xml_escape.h"
#include "tests/support/test_support.h"
#include "webui/xml_escape_print.h"

namespace {

using brv_test::to_hex;

// Builds sources that contain zero bytes, such as UTF-16 units. A string literal passed as const
// char* would end at the first one.
std::string bytes_of(std::initializer_list<int> list) {
  std::string s;
  for (int b : list) s.push_back(static_cast<char>(b));
  return s;
}

// Converts with the general converter into a buffer of `size` bytes (canary
// behind it) and returns the bytes before the terminator.
std::string convert(const std::string& text, int from, int to, std::size_t size = 512) {
  // A UTF-16 source ends with two zero bytes, more than the single one std::string adds. The extra
  // zeros let one helper serve all encodings: 0 is 8-bit, 1 is 8-bit with decimal references, 2 is
  // UTF-8, 3 and 4 are UTF-16 little and big endian.
  std::string src = text + std::string(4, '\0');
  // The converter is told only size; the four '#' bytes behind it must survive.
  std::vector<char> out(size + 4, '#');
  int n = brv_lib_charset_to_charset(src.data(), out.data(), size, from, to);
  EXPECT_GE(n, 0);
  for (std::size_t i = size; i < out.size(); ++i) EXPECT_EQ(out[i], '#') << "wrote past the end";
  std::size_t term = to == 3 || to == 4 ? 2 : 1;
  // When the output cannot hold the terminator there is none to check. Otherwise it must follow
  // directly after the n bytes, as n does not count it.
  if (size >= term) {
    for (std::size_t i = 0; i < term; ++i) EXPECT_EQ(out[static_cast<std::size_t>(n) + i], 0);
  }
  return std::string(out.data(), static_cast<std::size_t>(n));
}

// Runs the folding converter with the given output size and returns the n bytes it reports.
// out[size] is the first byte it may not touch.
std::string to_latin1(const std::string& text, std::size_t size = 256) {
  std::vector<char> out(size + 4, '#');
  int n = _utf8_to_latin1(text.c_str(), out.data(), size);
  EXPECT_EQ(out[size], '#');
  return std::string(out.data(), static_cast<std::size_t>(n));
}

// Runs either escaping converter. They return the output buffer instead of a length, so the result
// is read up to its terminator.
std::string escape(const std::string& text, bool xml, std::size_t size = 256) {
  std::vector<char> out(size + 4, '#');
  char* r = xml ? utf8_to_latin1_escape_xml(text.c_str(), out.data(), size)
                : utf8_to_latin1_escape(text.c_str(), out.data(), size);
  EXPECT_EQ(r, out.data());
  EXPECT_EQ(out[size], '#');
  return std::string(out.data());
}

// decode selects whether entities and numeric references are resolved or copied as they stand. The
// terminator is checked at position n, so the returned length has to be exact.
std::string to_utf8(const std::string& text, bool decode, std::size_t size = 256) {
  std::vector<char> out(size + 4, '#');
  int n = _latin1_to_utf8_buf(text.c_str(), out.data(), size, decode);
  EXPECT_EQ(out[size], '#');
  EXPECT_EQ(out[static_cast<std::size_t>(n)], '\0');
  return std::string(out.data(), static_cast<std::size_t>(n));
}

// Collects what the escaper writes to a stream. The escaper's own return value goes to result, so
// that a test can compare the count with the text.
std::string xml_escaped(const char* text, int br, int* result) {
  return brv_test::stream_output([&](std::FILE* f) { return XML_escape_fprint(f, text, br); },
                                 result);
}

// ---------------------------------------------------------------------------
// UTF-8 to Latin-1
// ---------------------------------------------------------------------------

TEST(Utf8ToLatin1, FoldsC2C3AndMarksTheRest) {
  struct Row {
    std::string in;
    std::string out;
  } rows[] = {
      {"\xC3\xA9", "\xE9"},
      {"\xE2\x82\xAC", "~"},
      {"caf\xC3\xA9 \xC2\xA0!", "caf\xE9 \xA0!"},
      {"a\x80\xBF" "b", "ab"},         // stray continuation bytes are skipped
      {"\xC2" "A", "~A"},              // C2 without its continuation byte
      {"\xF0\x9F\x98\x80x", "~x"},
      {"\xC1\x81", "~"},               // other two-byte leads are not folded
      {"\xFF\xFE", "~~"},
      {"", ""},
  };
  // C2 and C3 carry the upper half of Latin-1: C3 A9 becomes A9 + 0x40 = E9, and C2 A0 stays A0.
  // Another lead byte gives one '~', and its continuation bytes are skipped, so the four bytes of
  // F0 9F 98 80 yield a single mark.
  for (const Row& r : rows) EXPECT_EQ(to_latin1(r.in), r.out) << to_hex(r.in);
  // Size 3 holds two characters and the terminator.
  EXPECT_EQ(to_latin1("abcd", 3), "ab");
  // The folded character needs one more byte, which is kept for the terminator, so it is dropped
  // whole.
  EXPECT_EQ(to_latin1("ab\xC3\xA9", 3), "ab");
  char out[4] = "###";
  // A null source counts as empty text: length 0 and a terminated output.
  EXPECT_EQ(_utf8_to_latin1(nullptr, out, sizeof out), 0);
  EXPECT_STREQ(out, "");

  std::size_t live = KX_alloc_test_live_blocks();
  char* copy = utf8_to_latin1("\xC3\xA9t\xC3\xA9");
  ASSERT_NE(copy, nullptr);
  EXPECT_STREQ(copy, "\xE9t\xE9");
  // The 5 source bytes fold to 3 characters, and with the terminator the block ends up at 4 bytes.
  EXPECT_EQ(KX_alloc_test_last_size(), 4u);  // shrunk to fit
  KX_free(copy);
  // The next allocation fails, so the converter has to return null. The live count below shows
  // that neither this path nor the successful one leaves a block behind.
  KX_alloc_test_fail_nth(1, false);
  EXPECT_EQ(utf8_to_latin1("x"), nullptr);
  KX_alloc_test_fail_nth(0, false);
  EXPECT_EQ(KX_alloc_test_live_blocks(), live);
  char buf[8];
  EXPECT_EQ(utf8_to_latin1_buf("\xC3\xBF", buf, sizeof buf), buf);
  EXPECT_STREQ(buf, "\xFF");
}

TEST(Utf8ToLatin1, EscapeWritesReferencesAndEndsWhereTheyNoLongerFit) {
  struct Row {
    std::string in;
    std::size_t size;
    std::string out;
    std::string xml;
  } rows[] = {
      {"\xE2\x82\xAC", 64, "&#8364;", "&#8364;"},
      {"\xC3\xA9", 64, "\xE9", "\xE9"},
      {"\xC3\xBF", 64, "\xFF", "\xFF"},  // 255 is Latin-1 here
      {"\xF0\x9F\x98\x80", 64, "&#128512;", "&#128512;"},
      {"a\x80" "b", 64, "ab", "ab"},          // a stray continuation byte is dropped
      {"\xE2\x82" "A", 64, "A", "A"},         // ASCII ends a pending sequence
      {"\xF8\x80\x80\x80\x80", 64, "", ""},   // 0xF8 starts four with value 0
      {"<a href=\"x\">&</a>", 64, "<a href=\"x\">&</a>",
       "&lt;a href=&quot;x&quot;&gt;&amp;&lt;/a&gt;"},
      {"\xE2\x82\xAC", 7, "", ""},              // 7 characters need a size of 8
      {"\xE2\x82\xAC", 8, "&#8364;", "&#8364;"},
      {"a\xE2\x82\xAC" "b", 8, "a", "a"},       // the conversion ends there
      {"x<y", 4, "x<y", "x"},                   // "&lt;" does not fit in 2
      {"abcdef", 4, "abc", "abc"},
  };
  for (const Row& r : rows) {
    // The table has one source and size with two results, because only the XML form replaces the
    // markup characters. In the row with size 4, "x<y" fits as it is, but "&lt;" does not fit
    // behind the x; the conversion then ends, and the y is not written either.
    EXPECT_EQ(escape(r.in, false, r.size), r.out) << to_hex(r.in) << " size " << r.size;
    EXPECT_EQ(escape(r.in, true, r.size), r.xml) << to_hex(r.in) << " size " << r.size;
  }
}

TEST(Utf8ToLatin1, FoldsInPlace) {
  // Holds one pair to fold, a three-byte character and a lead byte with nothing after it. Only the
  // first may change.
  std::string text = "caf\xC3\xA9 \xE2\x82\xAC \xC3";
  // The buffer has no terminator, so the function must keep to the length it is given.
  std::vector<char> buf(text.begin(), text.end());
  std::size_t len = buf.size();
  xml_utf8_to_latin1(buf.data(), &len);
  EXPECT_EQ(std::string(buf.data(), len), "caf\xE9 \xE2\x82\xAC \xC3");
  // Folding C3 A9 into one byte makes the text one shorter, 11 to 10, and the new length comes
  // back through the pointer.
  EXPECT_EQ(len, text.size() - 1);
}

// ---------------------------------------------------------------------------
// Entities and Latin-1 to UTF-8
// ---------------------------------------------------------------------------

TEST(Entities, NamedAndUtf8Forms) {
  // The text starts behind the '&', and 0 means no known name. Case is ignored and only the
  // letters of the name are compared, so "ampersand" matches amp.
  struct Named {
    const char* text;
    int ch;
  } names[] = {{"quot;", '"'}, {"amp;", '&'}, {"lt;", '<'}, {"gt;", '>'}, {"AmP;", '&'},
               {"ampersand", '&'}, {"l", 0},   {"nbsp;", 0}, {"", 0},     {"#38;", 0}};
  for (const Named& n : names) EXPECT_EQ(get_named_entity(n.text), n.ch) << n.text;

  // room has to exceed the number of bytes written, which leaves one for a terminator. 0xE9 takes
  // two bytes: room 3 gives 2, room 2 gives -2. A negative result is thus the length that did not
  // fit, and 0 means the value is above 0x10FFFF.
  struct Put {
    std::uint32_t cp;
    std::size_t room;
    int result;
    std::string bytes;
  } puts[] = {
      {0x41, 2, 1, "A"},
      {0x41, 1, -1, ""},
      {0xE9, 3, 2, "\xC3\xA9"},
      {0xE9, 2, -2, ""},
      {0x20AC, 4, 3, "\xE2\x82\xAC"},
      {0x20AC, 3, -3, ""},
      {0x1F600, 5, 4, "\xF0\x9F\x98\x80"},
      {0x1F600, 4, -4, ""},
      {0x10FFFF, 5, 4, "\xF4\x8F\xBF\xBF"},
      {0x110000, 8, 0, ""},
  };
  for (const Put& p : puts) {
    char out[8] = {};
    EXPECT_EQ(putc_utf8(p.cp, out, p.room), p.result) << std::hex << p.cp;
    // For zero or negative results there are no bytes to compare.
    if (p.result > 0) {
      EXPECT_EQ(std::string(out, static_cast<std::size_t>(p.result)), p.bytes);
    }
  }
}

TEST(Entities, ParseMovesCursorOutputAndRoom) {
  const char* text = "&#x20AC;rest";
  const char* cursor = text;
  char out[8] = {};
  char* o = out;
  std::size_t room = 8;
  EXPECT_EQ(parse_entity(&o, &cursor, &room), 1);
  // "&#x20AC" is 7 characters, so the cursor is left on the semicolon and not behind it. A caller
  // still has to step over that one character.
  EXPECT_EQ(cursor, text + 7);  // on the ';'
  EXPECT_EQ(o, out + 3);
  // The three UTF-8 bytes are taken off the room: 8 - 3 = 5.
  EXPECT_EQ(room, 5u);
  EXPECT_EQ(std::string(out, 3), "\xE2\x82\xAC");

  // Not an entity: nothing changes.
  const char* plain = "&nope; x";
  cursor = plain;
  o = out;
  room = 8;
  // There is a semicolon, but "nope" is not a known name. The result 0 together with an unmoved
  // cursor lets the caller copy the '&' as plain text.
  EXPECT_EQ(parse_entity(&o, &cursor, &room), 0);
  EXPECT_EQ(cursor, plain);
  EXPECT_EQ(o, out);
  EXPECT_EQ(room, 8u);

  // Out of room: the negative result of putc_utf8, nothing changes.
  cursor = text;
  room = 3;
  // The character needs 3 bytes and one to spare, so room 3 is too little.
  EXPECT_EQ(parse_entity(&o, &cursor, &room), -3);
  EXPECT_EQ(cursor, text);
  EXPECT_EQ(room, 3u);
}

TEST(Entities, Latin1ToUtf8WithAndWithoutDecoding) {
  // plain is the result without decoding, decoded the one with it. Bytes from 0x80 up become two
  // UTF-8 bytes in both, so E9 always gives C3 A9.
  struct Row {
    std::string in;
    std::string plain;
    std::string decoded;
  } rows[] = {
      {"&#x41;&amp;&#65;", "&#x41;&amp;&#65;", "A&A"},
      {"&#0065x;", "&#0065x;", "&#0065x;"},
      {"&#8364;", "&#8364;", "\xE2\x82\xAC"},
      {"&#X20ac;", "&#X20ac;", "\xE2\x82\xAC"},
      {"&#1114111;", "&#1114111;", "\xF4\x8F\xBF\xBF"},
      {"&#1114112;", "&#1114112;", "&#1114112;"},       // above the Unicode range
      {"&#4294967361;", "&#4294967361;", "&#4294967361;"},  // would wrap to 'A' in 32 bits
      {"&#99999999999999999999999999;", "&#99999999999999999999999999;",
       "&#99999999999999999999999999;"},
      {"&#00000000000000000000065;", "&#00000000000000000000065;", "A"},
      {"&LT;&Gt;&QUOT;", "&LT;&Gt;&QUOT;", "<>\""},
      {"&ampx;y", "&ampx;y", "&y"},   // the name's letters are compared, the rest skipped
      {"& b", "& b", "& b"},           // no ';' further on
      {"&#;&#x;", "&#;&#x;", "&#;&#x;"},
      {"\xE9t\xE9", "\xC3\xA9t\xC3\xA9", "\xC3\xA9t\xC3\xA9"},
      {"\xFF&#255;", "\xC3\xBF&#255;", "\xC3\xBF\xC3\xBF"},
  };
  for (const Row& r : rows) {
    EXPECT_EQ(to_utf8(r.in, false), r.plain) << r.in;
    // Leading zeros are accepted, but each character up to the semicolon must be a digit:
    // "&#0065x;" stays as it is. An invalid or too large reference is copied unchanged and not
    // replaced by a mark.
    EXPECT_EQ(to_utf8(r.in, true), r.decoded) << r.in;
  }
}

TEST(Entities, Latin1ToUtf8StopsAtWholeCharacters) {
  struct Row {
    std::string in;
    bool decode;
    std::size_t size;
    std::string out;
  } rows[] = {
      {"ab", false, 2, "a"},
      {"\xE9", false, 2, ""},      // two bytes need room above 2
      {"\xE9", false, 3, "\xC3\xA9"},
      {"a\xE9", false, 3, "a"},
      {"&#8364;", true, 3, ""},
      {"&#8364;", true, 4, "\xE2\x82\xAC"},
      {"x&#8364;y", true, 4, "x"},  // out of room ends the conversion
      {"abc", false, 1, ""},
  };
  // For "x&#8364;y" with size 4, the x leaves room 3, and the euro sign needs 3 bytes plus the
  // terminator. The conversion stops there, so the y, which would have fitted, is not written.
  for (const Row& r : rows) EXPECT_EQ(to_utf8(r.in, r.decode, r.size), r.out) << r.in << " " << r.size;

  std::size_t live = KX_alloc_test_live_blocks();
  char* copy = latin1_to_utf8("\xE9t\xE9 &amp;");
  ASSERT_NE(copy, nullptr);
  // This form does not decode, so "&amp;" comes out as five characters while both E9 bytes are
  // widened.
  EXPECT_STREQ(copy, "\xC3\xA9t\xC3\xA9 &amp;");
  EXPECT_EQ(KX_alloc_test_last_size(), 12u);  // shrunk from 2 * 9 + 1
  KX_free(copy);
  copy = latin1_to_utf8_fulldecode("&#8364;&lt;");
  ASSERT_NE(copy, nullptr);
  EXPECT_STREQ(copy, "\xE2\x82\xAC<");
  KX_free(copy);
  KX_alloc_test_fail_nth(1, false);
  EXPECT_EQ(latin1_to_utf8("x"), nullptr);
  KX_alloc_test_fail_nth(0, false);
  EXPECT_EQ(KX_alloc_test_live_blocks(), live);

  char buf[8];
  // The two buffer forms get the same input one after the other, so the only difference between
  // the results is the decoding. Both return the buffer they were given.
  EXPECT_EQ(latin1_to_utf8_buf("&amp;", buf, sizeof buf), buf);
  EXPECT_STREQ(buf, "&amp;");
  EXPECT_EQ(latin1_to_utf8_buf_fulldecode("&amp;", buf, sizeof buf), buf);
  EXPECT_STREQ(buf, "&");
}

// ---------------------------------------------------------------------------
// XML escaping
// ---------------------------------------------------------------------------

TEST(XmlEscape, EscapesSpecialsAndKeepsNumericReferences) {
  // br tells whether a line feed is written as <br>. out is also the measure for the returned
  // count.
  struct Row {
    const char* in;
    int br;
    const char* out;
  } rows[] = {
      {"a<b & &#8364;", 0, "a&lt;b &amp; &#8364;"},
      {"x\ny", 1, "x<br>y"},
      {"x\ny", 0, "x\ny"},
      {"\"q\" > p", 0, "&quot;q&quot; &gt; p"},
      {"&#0;", 0, "&amp;#0;"},         // a reference begins with 1-9
      {"&#x41;", 0, "&amp;#x41;"},     // only decimal references pass
      {"&#12", 0, "&amp;#12"},         // no ';'
      {"&#65;&#66;", 0, "&#65;&#66;"},
      {"&#1x;", 0, "&amp;#1x;"},
      {"&amp;", 0, "&amp;amp;"},
      {"", 0, ""},
      {"plain", 0, "plain"},
  };
  for (const Row& r : rows) {
    // Starts at -1, a value no correct call gives, so a result that was never stored would show.
    int written = -1;
    EXPECT_EQ(xml_escaped(r.in, r.br, &written), r.out) << r.in;
    // The count is that of the characters written, not read: "x\ny" with br set is 3 characters in
    // and 6 out.
    EXPECT_EQ(written, static_cast<int>(std::strlen(r.out))) << r.in;
  }

  char* data = nullptr;
  std::size_t len = 0;
  std::FILE* f = open_memstream(&data, &len);
  std::size_t live = KX_alloc_test_live_blocks();
  // The text is formatted first and escaped afterwards, so "<k>=5" becomes "&lt;k&gt;=5", which is
  // 11 characters.
  EXPECT_EQ(XML_escape_fprintf(f, "%s=%d", "<k>", 5), 11);
  EXPECT_EQ(KX_alloc_test_live_blocks(), live);  // the formatted copy is freed
  KX_alloc_test_fail_nth(1, false);
  // Without memory for the formatted copy nothing is written, and the result is 0. The final
  // comparison shows that "lost" did not reach the stream.
  EXPECT_EQ(XML_escape_fprintf(f, "%s", "lost"), 0);
  KX_alloc_test_fail_nth(0, false);
  // data and len are only brought up to date by a flush or a close, so the stream is closed before
  // they are read.
  std::fclose(f);
  EXPECT_EQ(std::string(data, len), "&lt;k&gt;=5");
  // This buffer comes from the C library and not from the KX allocator, hence std::free.
  std::free(data);
}

TEST(XmlEscape, StandardOutputGoesToTheWebPageNotTheStream) {
  // The page text goes through the web server's printf; the real standard
  // output must see none of it, and the count covers other streams only.
  brv_test::TempDir dir;
  std::string path = dir.file("stdout.txt");
  // Text still buffered from earlier output must leave before the redirection, or it would end up
  // in the capture file.
  std::fflush(stdout);
  // Keeps a second descriptor for the real standard output, so it can be put back after descriptor
  // 1 has been pointed at the file.
  int saved = dup(1);
  std::FILE* capture = std::fopen(path.c_str(), "w");
  ASSERT_NE(capture, nullptr);
  dup2(fileno(capture), 1);
  int printed = XML_escape_print("a<b");
  int formatted = XML_escape_fprintf(stdout, "%d<", 7);
  // Anything the calls left in the buffer of stdout has to reach the capture file before
  // descriptor 1 is switched back; otherwise the test would miss it.
  std::fflush(stdout);
  dup2(saved, 1);
  close(saved);
  std::fclose(capture);
  // The results are compared only after the restore, because the messages of a failing check go to
  // standard output themselves.
  EXPECT_EQ(printed, 0);
  EXPECT_EQ(formatted, 0);
  EXPECT_EQ(brv_test::read_file(path), "");
}

// ---------------------------------------------------------------------------
// The five encodings
// ---------------------------------------------------------------------------

TEST(Charset, WorkedExamples) {
  // Encoding 1 to UTF-8: a, the reference for 8364, b.
  EXPECT_EQ(to_hex(convert("a&#8364;b", 1, 2)), "61e282ac62");
  // A reference with the number 0, and one without its ';', are plain characters.
  EXPECT_EQ(convert("&#0;x", 1, 2), "&#0;x");
  EXPECT_EQ(convert("&#65 x", 1, 2), "&#65 x");
  // 255 in encoding 1 is a reference; 254 stays one byte.
  EXPECT_EQ(convert("\xC3\xBF", 2, 1), "&#255;");
  EXPECT_EQ(convert("\xC3\xBE", 2, 1), "\xFE");
  // Surrogate pairs in both byte orders.
  EXPECT_EQ(to_hex(convert("\xF0\x9F\x98\x80", 2, 3)), "3dd800de");
  // The last pair of the range but two: 0x10FFFD - 0x10000 = 0xFFFFD. Its upper ten bits give D800
  // + 3FF = DBFF and its lower ten DC00 + 3FD = DFFD, each unit stored low byte first.
  EXPECT_EQ(to_hex(convert("\xF4\x8F\xBF\xBD", 2, 3)), "ffdbfddf");
  EXPECT_EQ(to_hex(convert("\xF0\x9F\x98\x80", 2, 4)), "d83dde00");
  EXPECT_EQ(to_hex(convert("\xF4\x8F\xBF\xBD", 2, 4)), "dbffdffd");
  // A 7-byte UTF-16 output holds two units and the two-byte terminator.
  std::vector<char> out(8, '#');
  // Two units and the terminator take 6 bytes. A third unit would need 8, so the conversion ends
  // after "ab" and returns 4, the length without the terminator.
  EXPECT_EQ(brv_lib_charset_to_charset("abc", out.data(), 7, 2, 3), 4);
  EXPECT_EQ(to_hex(out.data(), 8), "610062000000" "2323");
  // A lone 0x80 ends a UTF-8 source.
  EXPECT_EQ(convert("ab\x80" "cd", 2, 1), "ab");
}

TEST(Charset, iconvAgreesOnTheWorkedExamples) {
  struct Row {
    const char* utf8;
    const char* to;
    int charset;
  } rows[] = {{"\xF0\x9F\x98\x80", "UTF-16LE", 3}, {"\xF4\x8F\xBF\xBD", "UTF-16LE", 3},
              {"\xF0\x9F\x98\x80", "UTF-16BE", 4}, {"\xF4\x8F\xBF\xBD", "UTF-16BE", 4},
              {"a\xE2\x82\xAC" "b", "UTF-16BE", 4}, {"\xC3\xA9t\xC3\xA9", "ISO-8859-1", 0}};
  for (const Row& r : rows) {
    // UTF-16LE and UTF-16BE are named with their byte order, so iconv writes no byte order mark
    // and the outputs can be compared directly.
    auto ref = brv_test::run_command({"iconv", "-f", "UTF-8", "-t", r.to}, r.utf8);
    ASSERT_EQ(ref.status, 0) << "iconv failed";
    EXPECT_EQ(to_hex(convert(r.utf8, 2, r.charset)), to_hex(ref.out)) << r.to;
  }
}

TEST(Charset, DecodingEdgeCases) {
  // cps lists the code points expected before the reader returns 0. Values above 0x10FFFF appear
  // as '~', while text that is cut short ends the list early.
  struct Row {
    std::string in;
    int from;
    std::vector<std::uint32_t> cps;
  } rows[] = {
      {"&#1114112;x", 1, {'~', 'x'}},                      // above the range
      {"&#999999999999999999999999;", 1, {'~'}},           // saturated, not wrapped
      {"&#4294967361;", 1, {'~'}},
      {"&#00065;", 1, {'A'}},
      {"&#x41;", 1, {'&', '#', 'x', '4', '1', ';'}},       // decimal only
      {"&&#38;", 1, {'&', '&'}},
      {"\xFF", 1, {0xFF}},
      {"\xFF", 0, {0xFF}},
      {"\xED\xA0\x80", 2, {0xD800}},                       // surrogates are accepted
      {"\xC1\x81", 2, {0x41}},                             // so are overlong forms
      {"\xF4\x90\x80\x80", 2, {'~'}},                      // above 0x10FFFF
      {"\xF7\xBF\xBF\xBF", 2, {'~'}},
      {"a\xF8\x80", 2, {'a'}},                             // 0xF8 ends the text
      {"a\xE2\x82", 2, {'a'}},                             // cut short
      {bytes_of({0x00, 0xD8, 0x41, 0x00}), 3, {0xD800, 0x41}},  // lone surrogate
      {bytes_of({0x00, 0xDC, 0x00, 0xD8, 0x00, 0xDC}), 3, {0xDC00, 0x10000}},
      {bytes_of({0xD8, 0x3D, 0xDE, 0x00}), 4, {0x1F600}},
      {"abc", 7, {}},                                      // unknown encoding
  };
  for (const Row& r : rows) {
    std::string src = r.in + std::string(4, '\0');
    // The reader moves this cursor itself, one character per call. The six UTF-16 bytes 00 DC 00
    // D8 00 DC therefore take two calls: a lone low surrogate is passed on as DC00, then D800 and
    // DC00 combine to 0x10000.
    const char* cursor = src.data();
    std::vector<std::uint32_t> got;
    while (std::uint32_t cp = brv_lib_charset_get(&cursor, r.from)) got.push_back(cp);
    EXPECT_EQ(got, r.cps) << to_hex(r.in) << " in " << r.from;
    const char* at_end = cursor;
    // A further call at the end must give 0 again without moving, or a caller that asks once more
    // would read behind the terminator.
    EXPECT_EQ(brv_lib_charset_get(&cursor, r.from), 0u);
    EXPECT_EQ(cursor, at_end) << "the cursor stays at the end";
  }
}

TEST(Charset, EncodingEdgeCases) {
  // room is the exact space offered. This function reserves nothing for a terminator, so 0x7FF
  // fits in 2 bytes and "&#8364;" in 7, unlike with putc_utf8 above.
  struct Row {
    std::uint32_t cp;
    int to;
    std::size_t room;
    std::string out;  // "NULL": does not fit
  } rows[] = {
      {0x100, 0, 4, "~"},
      {0xFF, 0, 4, "\xFF"},
      {0xFF, 1, 16, "&#255;"},
      {0xFE, 1, 16, "\xFE"},
      {0x10FFFE, 1, 16, "&#1114110;"},
      {0x10FFFF, 1, 16, "~"},
      {0x20AC, 1, 7, "&#8364;"},
      {0x20AC, 1, 6, "NULL"},      // a reference is written whole or not at all
      {0x41, 1, 0, "NULL"},
      {0x7FF, 2, 2, "\xDF\xBF"},
      {0x800, 2, 2, "NULL"},
      {0x110000, 2, 4, "~"},
      {0x1F600, 3, 3, "NULL"},
      {0xFFFF, 4, 2, "\xFF\xFF"},
      {0x110000, 3, 4, "~\0"},
      {0x41, 9, 4, ""},            // unknown encoding: nothing, position unchanged
  };
  for (const Row& r : rows) {
    char buf[32];
    // The second pointer is the end of the space, not a length. The result points behind the last
    // byte written, or is null if the character did not fit.
    char* end = brv_lib_charset_put(r.cp, buf, buf + r.room, r.to);
    std::string label = std::to_string(r.cp) + " to " + std::to_string(r.to);
    if (r.out == "NULL") {
      EXPECT_EQ(end, nullptr) << label;
      continue;
    }
    ASSERT_NE(end, nullptr) << label;
    // The "~\0" in the table loses its zero when it is turned into a std::string, so the two-byte
    // value is built here with an explicit length.
    std::string expect = r.cp == 0x110000 && r.to == 3 ? std::string("~\0", 2) : r.out;
    EXPECT_EQ(std::string(buf, static_cast<std::size_t>(end - buf)), expect) << label;
    // The counting function must agree with the bytes really written, since sizes are worked out
    // from it.
    EXPECT_EQ(brv_lib_charset_count(r.cp, r.to), static_cast<int>(expect.size())) << label;
  }
}

TEST(Charset, CountsSizesAndAllocation) {
  // count includes the terminator. For "a&#8364;b" to UTF-8 that is 1 + 3 + 1 + 1 = 6, and in the
  // other direction 1 + 7 + 1 + 1 = 10. An unknown encoding on either side leaves the one-byte
  // terminator alone.
  struct Row {
    std::string in;
    int from, to;
    int count;
  } rows[] = {
      {"a&#8364;b", 1, 2, 6},  {"a\xE2\x82\xAC" "b", 2, 1, 10}, {"abc", 2, 3, 8},
      {"\xF0\x9F\x98\x80", 2, 4, 6}, {"", 2, 3, 2},               {"xyz", 2, 7, 1},
      {"xyz", 7, 2, 1},
  };
  std::size_t live = KX_alloc_test_live_blocks();
  for (const Row& r : rows) {
    EXPECT_EQ(brv_lib_charset_to_charset_count(r.in.c_str(), r.from, r.to), r.count) << r.in;
    int len = -1;
    char* out = brv_lib_charset_to_charset_alloc(r.in.c_str(), &len, r.from, r.to);
    ASSERT_NE(out, nullptr);
    // The block has exactly the counted size, so a count that is too small would become a write
    // past its end.
    EXPECT_EQ(KX_alloc_test_last_size(), static_cast<std::size_t>(r.count)) << r.in;
    int term = r.to == 3 || r.to == 4 ? 2 : 1;
    EXPECT_EQ(len, r.count - term) << r.in;
    EXPECT_EQ(std::string(out, static_cast<std::size_t>(len)), convert(r.in, r.from, r.to));
    KX_free(out);
  }
  // The length pointer is optional and may be null.
  char* unmeasured = brv_lib_charset_to_charset_alloc("x", nullptr, 2, 3);
  ASSERT_NE(unmeasured, nullptr);
  // The literal is four bytes with its own final zero: the unit for x and the two-byte terminator.
  EXPECT_EQ(std::memcmp(unmeasured, "x\0\0", 4), 0);
  KX_free(unmeasured);
  KX_alloc_test_fail_nth(1, false);
  EXPECT_EQ(brv_lib_charset_to_charset_alloc("x", nullptr, 2, 3), nullptr);
  KX_alloc_test_fail_nth(0, false);
  EXPECT_EQ(KX_alloc_test_live_blocks(), live);

  // Outputs too small for the terminator.
  char tiny[2] = {'#', '#'};
  // One byte cannot hold a UTF-16 terminator. The converter zeroes what it has and returns 0.
  EXPECT_EQ(brv_lib_charset_to_charset("abc", tiny, 1, 2, 3), 0);
  EXPECT_EQ(tiny[0], 0);
  EXPECT_EQ(tiny[1], '#');
  // With size 0 nothing at all may be written.
  EXPECT_EQ(brv_lib_charset_to_charset("abc", tiny, 0, 2, 1), 0);
  EXPECT_EQ(tiny[1], '#');
  // Every output size of a mixed text: a prefix of whole characters, never more.
  std::string text = "a\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80z";
  for (int to = 0; to <= 4; ++to) {
    std::string full = convert(text, 2, to);
    // Two sizes beyond the full length cover the longest terminator, so the series runs from no
    // output up to the complete text.
    for (std::size_t size = 0; size <= full.size() + 2; ++size) {
      std::string part = convert(text, 2, to, size);
      EXPECT_EQ(full.compare(0, part.size(), part), 0) << "to " << to << " size " << size;
    }
  }
}

// ---------------------------------------------------------------------------
// Differential: every conversion against iconv and a Python model
// ---------------------------------------------------------------------------

// Random valid texts as code point lists. The "latin" set holds 1-255 only, the
// "unicode" set any scalar value. Neither holds NUL or LF (the separator of the
// batches), and '&' is never followed by '#' or a letter, so that a text means
// the same with and without reference decoding.
std::vector<std::vector<std::uint32_t>> random_texts(std::uint64_t seed, std::size_t count,
                                                     bool latin) {
  // Values on both sides of the points where the form changes: 1 to 2 bytes at 0x80, 2 to 3 at
  // 0x800, 3 to 4 at 0x10000, the gap of the surrogates, and the last two code points. '&' and ';'
  // are added to hit the reference parser more often.
  static const std::uint32_t kEdges[] = {0x7F,   0x80,   0xFE,    0xFF,     0x100,   0x7FF,
                                         0x800,  0xD7FF, 0xE000,  0xFFFD,   0xFFFF,  0x10000,
                                         0xFFFE, 0x10FFFE, 0x10FFFF, 0x1F600, '&', ';'};
  // A fixed seed gives the same texts on each run, so a reported text number can be found again.
  brv_test::TestRng rng(seed);
  std::vector<std::vector<std::uint32_t>> texts(count);
  for (auto& t : texts) {
    std::size_t len = rng.below(25);
    // A loop on the size and not a counter, because a rejected value is drawn again. Lengths run
    // from 0 to 24, empty texts included.
    while (t.size() < len) {
      std::uint32_t cp;
      // Of ten draws, four give printable ASCII, one a control character, two the upper half of
      // Latin-1, one the rest of the 16-bit range, one a value above it, and one an edge value.
      switch (rng.below(10)) {
        case 0: case 1: case 2: case 3: cp = 0x20 + rng.below(0x5F); break;
        case 4: cp = 1 + rng.below(31); break;
        case 5: case 6: cp = 0x80 + rng.below(0x80); break;
        case 7: cp = 0x100 + rng.below(0xFF00); break;
        case 8: cp = 0x10000 + rng.below(0x100000); break;
        default: cp = kEdges[rng.below(sizeof kEdges / sizeof kEdges[0])]; break;
      }
      // Maps larger values into 1-255. 0x100 becomes 1 + 256 % 255 = 2, and 0 cannot result.
      if (latin && cp > 0xFF) cp = 1 + cp % 0xFF;
      // Surrogates are not valid on their own in the reference tools' input. Skipping leaves the
      // text unchanged and draws again.
      if (cp == '\n' || (cp >= 0xD800 && cp <= 0xDFFF)) continue;
      bool after_amp = !t.empty() && t.back() == '&';
      // The range test comes before isalpha, which is defined only for values of an unsigned char
      // and EOF.
      if (after_amp && (cp == '#' || (cp < 0x80 && std::isalpha(static_cast<int>(cp))))) continue;
      t.push_back(cp);
    }
  }
  return texts;
}

// Joins the texts into one input, so each reference tool runs once per encoding and not once per
// text. Each text, even an empty one, ends with LF, so the number of separators equals the number
// of texts.
std::string utf32le_batch(const std::vector<std::vector<std::uint32_t>>& texts) {
  std::string s;
  auto put = [&s](std::uint32_t cp) {
    // Writes the lowest byte first, whatever the byte order of the machine.
    for (int i = 0; i < 4; ++i) s.push_back(static_cast<char>(cp >> (8 * i) & 0xFF));
  };
  for (const auto& t : texts) {
    for (std::uint32_t cp : t) put(cp);
    put('\n');
  }
  return s;
}

// Splits a batch at its LF separators (a whole 16-bit unit for UTF-16).
std::vector<std::string> split_batch(const std::string& data, int charset) {
  std::vector<std::string> parts;
  std::size_t unit = charset == 3 || charset == 4 ? 2 : 1;
  std::string sep = charset == 3 ? std::string("\n\0", 2)
                    : charset == 4 ? std::string("\0\n", 2)
                                   : std::string("\n");
  std::size_t start = 0;
  // Steps by whole units, because the separator's bytes can also appear across two units: U+0A41
  // U+0100 in little endian is 41 0A 00 01, with 0A 00 in the middle.
  for (std::size_t i = 0; i + unit <= data.size(); i += unit) {
    if (data.compare(i, unit, sep) == 0) {
      parts.push_back(data.substr(start, i - start));
      start = i + unit;
    }
  }
  // Bytes after the last separator are not returned, so a truncated batch shows up as a list that
  // is too short.
  return parts;
}

// The reference texts of one set, by name: "0".."4" in that encoding, as the
// source of a conversion; "out0", "out1" what a conversion into 8-bit and
// encoding 1 must give; "esc", "escxml" what utf8_to_latin1_escape(_xml) give.
std::map<std::string, std::vector<std::string>> reference_texts(
    const std::vector<std::vector<std::uint32_t>>& texts, bool latin) {
  // A model written independently of the tested code. src1 and out1 differ only at 0x10FFFF: the
  // reference for it is valid as a source, but the converter writes '~'. The esc modes keep 255 as
  // a byte, whereas encoding 1 writes it as a reference. The empty piece after the last LF is
  // dropped.
  static const char* kModel = R"PY(
import sys
mode = sys.argv[1]
data = sys.stdin.buffer.read().decode('utf-32-le')
def ref(c): return '&#%d;' % ord(c)
def conv(c):
    o = ord(c)
    if mode == 'src1': return c if 1 <= o <= 254 else ref(c)
    if mode == 'out1': return c if 1 <= o <= 254 else (ref(c) if o < 0x10FFFF else '~')
    if mode == 'out0': return c if o <= 255 else '~'
    x = {'"': '&quot;', '&': '&amp;', '<': '&lt;', '>': '&gt;'}
    if mode == 'escxml' and c in x: return x[c]
    return c if o <= 255 else ref(c)
out = [''.join(conv(c) for c in s).encode('latin-1') for s in data.split('\n')[:-1]]
sys.stdout.buffer.write(b''.join(o + b'\n' for o in out))
)PY";
  std::string batch = utf32le_batch(texts);
  std::map<std::string, std::vector<std::string>> refs;
  struct Iconv {
    const char* name;
    const char* code;
    int charset;
  } iconvs[] = {{"0", "ISO-8859-1", 0}, {"2", "UTF-8", 2}, {"3", "UTF-16LE", 3}, {"4", "UTF-16BE", 4}};
  for (const Iconv& c : iconvs) {
    if (!latin && c.charset == 0) continue;  // iconv refuses what 8-bit cannot hold
    auto r = brv_test::run_command({"iconv", "-f", "UTF-32LE", "-t", c.code}, batch);
    EXPECT_EQ(r.status, 0) << "iconv to " << c.code;
    // The output still holds the converted separators, so it is split in the units of the target
    // encoding.
    refs[c.name] = split_batch(r.out, c.charset);
  }
  for (const char* mode : {"src1", "out1", "out0", "esc", "escxml"}) {
    auto r = brv_test::run_command({brv_test::python(), "-c", kModel, mode}, batch);
    EXPECT_EQ(r.status, 0) << "python model " << mode;
    refs[mode] = split_batch(r.out, 1);
  }
  // Callers look up sources by encoding number, so the model's source form of encoding 1 is also
  // stored under "1".
  refs["1"] = refs["src1"];
  // A list of the wrong length would pair texts with the wrong references from some point on, so
  // this is checked before any use.
  for (auto& [name, list] : refs) EXPECT_EQ(list.size(), texts.size()) << name;
  return refs;
}

// Texts per set. Each goes through up to 5 * 5 = 25 pairs of encodings.
std::size_t differential_count() { return brv_test::cross_build() ? 2000 : 10000; }

// Builds the texts and their references, then compares every allowed pair of encodings, and after
// that the older Latin-1 / UTF-8 converters. A pair from an encoding to itself is included.
void check_against_references(bool latin, std::uint64_t seed) {
  auto texts = random_texts(seed, differential_count(), latin);
  auto refs = reference_texts(texts, latin);
  // If a tool failed, the lists may be shorter than texts, and the indexing below would run past
  // their end.
  if (::testing::Test::HasFailure()) return;

  // Indexed by the target encoding. Targets 0 and 1 need their own entries, as characters they
  // cannot hold are replaced and the result differs from the source form.
  const char* expected_name[] = {"out0", "out1", "2", "3", "4"};
  std::vector<char> buf;
  // Encoding 0 cannot hold the characters of the Unicode set, so that set starts with encoding 1.
  for (int from = latin ? 0 : 1; from <= 4; ++from) {
    for (int to = 0; to <= 4; ++to) {
      const auto& src = refs[std::to_string(from)];
      // For the Latin set, 8-bit output is lossless and can be compared with iconv; otherwise the
      // model's '~' form applies.
      const auto& want = refs[latin && to == 0 ? "0" : expected_name[to]];
      int mismatches = 0;
      // Stops after three mismatches per pair, so that one fault does not flood the output with
      // thousands of reports.
      for (std::size_t i = 0; i < texts.size() && mismatches < 3; ++i) {
        // Adds the two zero bytes that end a UTF-16 source.
        std::string s = src[i] + std::string(2, '\0');
        int len = -1;
        char* out = brv_lib_charset_to_charset_alloc(s.data(), &len, from, to);
        ASSERT_NE(out, nullptr);
        // Built with the length, because UTF-16 output contains zero bytes.
        std::string got(out, static_cast<std::size_t>(len));
        int count = brv_lib_charset_to_charset_count(s.data(), from, to);
        KX_free(out);
        int term = to == 3 || to == 4 ? 2 : 1;
        // The separately computed count has to match as well: it is the length plus a terminator
        // of one or two bytes.
        if (got != want[i] || count != len + term) {
          ++mismatches;
          ADD_FAILURE() << (latin ? "latin" : "unicode") << " " << from << "->" << to << " #" << i
                        << ": source " << to_hex(src[i]) << " gave " << to_hex(got) << " want "
                        << to_hex(want[i]) << " (count " << count << ")";
        }
      }
    }
  }

  // The Latin-1 / UTF-8 converters of the parameter store on the same texts.
  buf.resize(1024);
  int mismatches = 0;
  // The size 1024 used below never cuts a text: 24 characters of at most 10 bytes each, as in
  // "&#1114111;", make 240.
  for (std::size_t i = 0; i < texts.size() && mismatches < 3; ++i) {
    const std::string& utf8 = refs["2"][i];
    // want refers to the entry inside refs, which stays alive and unchanged during the loop, while
    // got is a copy of the converter's output.
    struct Check {
      const char* what;
      std::string got;
      const std::string& want;
    } checks[] = {
        {"_utf8_to_latin1", to_latin1(utf8, 1024), refs[latin ? "0" : "out0"][i]},
        {"utf8_to_latin1_escape", escape(utf8, false, 1024), refs["esc"][i]},
        {"utf8_to_latin1_escape_xml", escape(utf8, true, 1024), refs["escxml"][i]},
        {"latin1_to_utf8_fulldecode", to_utf8(refs["src1"][i], true, 1024), utf8},
    };
    for (const Check& c : checks) {
      if (c.got != c.want) {
        ++mismatches;
        ADD_FAILURE() << c.what << " #" << i << ": " << to_hex(c.got) << " want " << to_hex(c.want);
      }
    }
    // Without decoding, only 8-bit text can give the UTF-8 reference back, so this check is
    // limited to the Latin set.
    if (latin && to_utf8(refs["0"][i], false, 1024) != utf8) {
      ++mismatches;
      ADD_FAILURE() << "latin1_to_utf8 #" << i << " of " << to_hex(refs["0"][i]);
    }
  }
}

// Texts with code points 1-255 only, so all five encodings serve as source.
TEST(CharsetDifferential, LatinTextsInEveryDirection) { check_against_references(true, 0x1A7E1); }

// Texts from the whole Unicode range, which bring in surrogate pairs, references and the '~'
// replacement.
TEST(CharsetDifferential, UnicodeTextsInEveryDirection) {
  check_against_references(false, 0xC0DE);
}

}  // namespace
