// Status texts in every language and "raw", the tray status with its push
// level and export, and the server status line with its parser.
#include "core/lib/test_hooks.h"
#include "core/status.h"

#include <algorithm>
#include <cstring>
#include <gtest/gtest.h>
#include <string>
#include <vector>

#include "core/lib/charset.h"
#include "core/lib/host_api.h"
#include "core/lib/kx_alloc.h"
#include "tests/support/test_support.h"

namespace {

// The codes for which the language rows must hold a text. The gaps at 5 and 8 to 10 are deliberate
// here: CodesWithoutTextRenderEmpty expects those codes to render as "". Code 0 is special, since
// its text is the name of the language itself.
constexpr int kListedCodes[] = {0, 1, 2, 3, 4, 6, 7, 11, 12, 13, 14, 15, 16,
                                17, 18, 19, 20, 21, 22, 23, 24};
// The codes whose text holds one "%s". To have it filled in, a caller adds STATUS_FORMAT_FLAG to
// the code: 17 becomes 0x111, which is why the examples use 0x110 to 0x113.
constexpr int kFormatCodes[] = {16, 17, 18, 19};
// In the same order as the rows of brv_language_messages, because the row test compares the two by
// index. English must stay first and "raw" last, at index 10: the translation checks pick their
// rows by these positions.
constexpr const char* kLanguages[] = {"en", "da", "it", "de", "fr", "ja",
                                      "es", "zh_cn", "zh_hk", "zh_tw", "raw"};

bool is_format_code(int code) {
  for (int c : kFormatCodes) {
    if (c == code) return true;
  }
  return false;
}

// Reads row 0, English, straight from the table without going through the lookup. Meant for listed
// codes, as the caller builds a std::string from the result and that needs a non-null pointer.
const char* kEnglishText(int code) { return brv_language_messages[0].texts[code]; }

// The result may point into buf or into the table itself, so it is copied into a std::string
// before buf goes out of scope.
std::string text(const char* lang, int code, const char* arg) {
  char buf[512];
  return brv_sdk_get_text(buf, sizeof buf, lang, code, arg);
}

// ---------------------------------------------------------------------------
// Texts
// ---------------------------------------------------------------------------
TEST(StatusText, ExamplesRenderExactly) {
  // 0x111 is code 17 with the format flag, so the argument replaces "%s". A null language on the
  // next line gives the same English text.
  EXPECT_EQ(text("en", 0x111, "10.0.0.1"), "Connecting to 10.0.0.1...");
  EXPECT_EQ(text(nullptr, 0x111, "10.0.0.1"), "Connecting to 10.0.0.1...");
  // The "raw" row keeps the {SERVER} mark and puts the argument behind a last ';', so a reader of
  // the line can translate it and fill in the value itself.
  EXPECT_EQ(text("raw", 0x111, "10.0.0.1"), "17;Connecting to {SERVER}...;10.0.0.1");
  EXPECT_EQ(text("ja", 0x111, "10.0.0.1"), "10.0.0.1 に接続しています");
  EXPECT_EQ(text("raw", 1, nullptr), "1;Corrano closed connection");
  EXPECT_EQ(text("raw", 0x110, "p"), "16;Fetching Proxy Config from {SERVER}...;p");
  EXPECT_EQ(text("raw", 0x112, "s"), "18;Connected to {SERVER};s");
  EXPECT_EQ(text("raw", 0x113, "u"), "19;User {USER} logged in;u");
  EXPECT_EQ(text("en", 0x112, nullptr), "Connected to ");  // none counts as ""
  EXPECT_EQ(text("en", 23, nullptr), "No Network Connection found \xE2\x80\x93 retrying later");
  EXPECT_EQ(text("raw", 23, nullptr), "23;No Network Connection found \xE2\x80\x93 retrying later");

  // Without the flag, an argument only makes a copy; "%s" stays literally.
  char buf[64];
  // The '#' filling makes it visible whether a call wrote to the buffer. The same filling below
  // proves that the call without an argument left it alone.
  std::memset(buf, '#', sizeof buf);
  const char* r = brv_sdk_get_text(buf, sizeof buf, "en", 17, "10.0.0.1");
  EXPECT_EQ(r, buf);
  EXPECT_STREQ(r, "Connecting to %s...");
  // Without argument the table's own text comes back; the buffer is untouched.
  std::memset(buf, '#', sizeof buf);
  r = brv_sdk_get_text(buf, sizeof buf, "en", 22, nullptr);
  EXPECT_NE(r, buf);
  EXPECT_STREQ(r, "Brevant Stopped");
  EXPECT_EQ(buf[0], '#');
}

TEST(StatusText, LanguageChoiceAndFallback) {
  EXPECT_EQ(text("fr", 24, nullptr), "Non connecté");
  // Asking again for the same language must give the same row, and the switch to "de" on the next
  // line must not be answered from the row remembered for "fr".
  EXPECT_EQ(text("fr", 24, nullptr), "Non connecté");  // the remembered row
  EXPECT_EQ(text("de", 24, nullptr), "Nicht verbunden");
  EXPECT_EQ(text("fr", 0, nullptr), "French");
  EXPECT_EQ(text("xx", 24, nullptr), "Not connected");
  EXPECT_EQ(text("", 24, nullptr), "Not connected");
  EXPECT_EQ(text("FR", 24, nullptr), "Not connected");  // codes are exact
  // Hong Kong and Taiwan share one table.
  char a[8], b[8];
  // Compares addresses, not characters. Without an argument the table's own pointer comes back, so
  // equal pointers mean that both codes lead to the same table.
  EXPECT_EQ(brv_sdk_get_text(a, sizeof a, "zh_hk", 24, nullptr),
            brv_sdk_get_text(b, sizeof b, "zh_tw", 24, nullptr));
  EXPECT_NE(text("zh_cn", 24, nullptr), text("zh_tw", 24, nullptr));
}

TEST(StatusText, EveryRowHasEveryListedCodeWithItsPlaceholder) {
  const char* names[] = {"English",  "Danish",  "Italian",           "German",
                         "French",   "Japanese", "Spanish",          "Chinese Simplified",
                         "Chinese Traditional", "Chinese Traditional", "raw"};
  int rows = 0;
  // The table ends with a row whose code is null. The count is asserted before the loop below,
  // since that loop indexes names and kLanguages with the row number.
  for (const BrvLanguageRow* row = brv_language_messages; row->code != nullptr; ++row) ++rows;
  ASSERT_EQ(rows, 11);
  for (int i = 0; i < rows; ++i) {
    const BrvLanguageRow& row = brv_language_messages[i];
    EXPECT_STREQ(row.code, kLanguages[i]);
    EXPECT_STREQ(row.texts[0], names[i]);
    for (int code : kListedCodes) {
      const char* t = row.texts[code];
      // Has to be an ASSERT: strlen and the std::string below would read through a null pointer if
      // the test went on.
      ASSERT_NE(t, nullptr) << row.code << " code " << code;
      EXPECT_GT(std::strlen(t), 0u) << row.code << " code " << code;
      const std::string s = t;
      const auto percents = std::count(s.begin(), s.end(), '%');
      if (is_format_code(code)) {
        // One argument is supplied when the text is rendered, so a second '%' in a translation
        // would have nothing to print. Together with the next check this allows "%s" and no other
        // conversion.
        EXPECT_EQ(percents, 1) << row.code << " " << code;
        EXPECT_NE(s.find("%s"), std::string::npos) << row.code << " " << code;
        // The argument lands in the rendered text.
        EXPECT_NE(text(row.code, code | STATUS_FORMAT_FLAG, "ARG").find("ARG"), std::string::npos);
      } else {
        EXPECT_EQ(percents, 0) << row.code << " " << code;
      }
      // Rows 1 to 9 are the real translations. English is the reference and "raw" repeats its
      // wording, so both are left out, as is code 0, the language name.
      if (i > 0 && i < 10 && code > 0) {
        EXPECT_NE(s, std::string(kEnglishText(code))) << row.code << " " << code << " untranslated";
      }
      // rfind with position 0 can match at the start alone, so this checks a prefix: the text of
      // code 22 must begin with "22;".
      if (std::strcmp(row.code, "raw") == 0 && code > 0) {
        EXPECT_EQ(s.rfind(std::to_string(code) + ";", 0), 0u) << s;
      }
    }
    if (i < 10) {
      // Product names are never translated.
      EXPECT_NE(std::string(row.texts[22]).find("Brevant"), std::string::npos) << row.code;
      EXPECT_NE(std::string(row.texts[1]).find("Corrano"), std::string::npos) << row.code;
    }
  }
}

TEST(StatusText, CodesWithoutTextRenderEmpty) {
  for (const char* lang : kLanguages) {
    // Covers the gaps in the list, codes past 24, 0x119 (25 with the flag already set) and a
    // negative code. Adding the flag to -1 leaves it -1, so it must be turned away on that path
    // too.
    for (int code : {5, 8, 9, 10, 25, 26, 255, 0x200, 0x119, -1, 1000}) {
      EXPECT_EQ(text(lang, code, nullptr), "") << lang << " " << code;
      EXPECT_EQ(text(lang, code, "x"), "") << lang << " " << code;
      EXPECT_EQ(text(lang, code | STATUS_FORMAT_FLAG, "x"), "") << lang << " " << code;
    }
  }
}

TEST(StatusText, CutToTheBuffer) {
  char buf[8];
  // Eight bytes hold seven characters and the terminator, hence "Connect". The next line shows the
  // same cut for the plain copy made without the flag.
  EXPECT_STREQ(brv_sdk_get_text(buf, sizeof buf, "en", 0x111, "10.0.0.1"), "Connect");
  EXPECT_STREQ(brv_sdk_get_text(buf, sizeof buf, "en", 17, "x"), "Connect");
  // With size 0 there is no room even for a terminator, yet the caller must still get a readable
  // empty string, not the "Connect" left in buf.
  EXPECT_STREQ(brv_sdk_get_text(buf, 0, "en", 0x111, "x"), "");
}

// Every text is valid UTF-8: its UTF-16 form (the panel's charset "UTF-16")
// from our converter equals Python's.
TEST(StatusText, Utf16FormMatchesPython) {
  std::string input;
  std::vector<std::string> ours;
  for (const char* lang : kLanguages) {
    for (int code : kListedCodes) {
      const std::string t = text(lang, is_format_code(code) ? code | STATUS_FORMAT_FLAG : code,
                                 is_format_code(code) ? "192.0.2.7" : nullptr);
      // Hex keeps each text on one line of the input, whatever bytes it contains, so the lines
      // that come back pair up with ours by index.
      input += brv_test::to_hex(t) + "\n";
      char out[1024];
      const int n = brv_lib_charset_to_charset(t.c_str(), out, sizeof out, BRV_CHARSET_UTF8,
                                               BRV_CHARSET_UTF16LE);
      // The UTF-16 terminator is two bytes wide, and n counts the bytes before it, so both out[n]
      // and out[n + 1] must be zero.
      ASSERT_EQ(out[n], 0);
      ASSERT_EQ(out[n + 1], 0);
      ours.push_back(brv_test::to_hex(out, static_cast<std::size_t>(n)));
    }
  }
  // The strict decoder raises an error on invalid UTF-8, which ends the script with a non-zero
  // status. The status check below is therefore also the check that the texts are valid.
  const auto r = brv_test::run_command(
      {brv_test::python(), "-c",
       "import sys\n"
       "for line in sys.stdin:\n"
       "    print(bytes.fromhex(line.strip()).decode('utf-8', 'strict').encode('utf-16-le').hex())\n"},
      input);
  ASSERT_EQ(r.status, 0);
  std::vector<std::string> theirs;
  std::size_t pos = 0;
  // Cuts the output at newlines. This relies on print ending each line with one, the last line
  // included.
  while (pos < r.out.size()) {
    const std::size_t nl = r.out.find('\n', pos);
    theirs.push_back(r.out.substr(pos, nl - pos));
    pos = nl + 1;
  }
  ASSERT_EQ(theirs.size(), ours.size());
  for (std::size_t i = 0; i < ours.size(); ++i) EXPECT_EQ(ours[i], theirs[i]) << i;
}

// ---------------------------------------------------------------------------
// Tray status
// ---------------------------------------------------------------------------
struct Exported {
  int colour;
  int code;
  std::string argument;
  // Keeps a null argument apart from an empty one, since both are stored as "" in argument.
  bool has_argument;
  std::string text;
};
// The hook is a plain function pointer and cannot carry state of its own, so it records here.
// SetUp empties the list before each test.
std::vector<Exported> g_exports;

// Copies the strings, so the records stay valid after the status has replaced or released its
// argument. The rendered text must not be null, as it goes straight into a std::string.
void export_hook(int colour, int code, const char* argument, const char* rendered) {
  g_exports.push_back({colour, code, argument ? argument : "", argument != nullptr, rendered});
}

using brv_test::capture_line;
using brv_test::g_lines;

class TrayTest : public ::testing::Test {
 protected:
  // The tray status outlives a single test, although api_ is new each time. So the status
  // functions are hooked up first, then the old status is popped and reset, and the export hook is
  // installed last, which keeps this reset out of g_exports.
  void SetUp() override {
    api_ = HostApi{};
    api_.log.entry = capture_line;
    brv_status_initialize(&api_.status);
    KX_brv_api = &api_;
    api_.status.pop();  // whatever an earlier test left pushed
    api_.status.set(STATUS_RED, 0, nullptr);
    api_.platform.export_status = export_hook;
    g_exports.clear();
    g_lines.clear();
  }
  // Setting a null argument lets go of the last copied one. The global pointer must be cleared
  // because api_ dies with the fixture, and the debug level because DebugLinesFollowTheLevel
  // raises it.
  void TearDown() override {
    api_.status.pop();
    api_.status.set(STATUS_RED, 0, nullptr);
    KX_brv_api = nullptr;
    KX_debug_level = 0;
  }
  void expect_status(int colour, int code, const char* argument) {
    int c = -1, k = -1;
    // Starts from values that no status has, so a get that leaves an output unwritten is noticed.
    // In particular, a missing argument must be written as null.
    char* a = reinterpret_cast<char*>(1);
    api_.status.get(&c, &k, &a);
    EXPECT_EQ(c, colour);
    EXPECT_EQ(k, code);
    if (argument == nullptr) {
      EXPECT_EQ(a, nullptr);
    } else {
      ASSERT_NE(a, nullptr);
      EXPECT_STREQ(a, argument);
    }
  }
  HostApi api_{};
};

TEST_F(TrayTest, PushAndPopRestoreTheStatusUnderneath) {
  TrayIconSetStatus(STATUS_GREEN, 0x112, "srv.example");
  TrayIconPushStatus(STATUS_BLUE, STATUS_TOVARIX_ACTIVE, nullptr);
  expect_status(STATUS_BLUE, 20, nullptr);
  // A second push keeps the first saved status but the colour of this moment.
  TrayIconPushStatus(STATUS_YELLOW, STATUS_TESSEN_CONNECTED, nullptr);
  expect_status(STATUS_YELLOW, 21, nullptr);
  TrayIconPopStatus();
  // Code and argument come from the first push, which saved green. The second push replaced the
  // saved colour with the blue shown at that moment, so the pop gives blue with "Connected to".
  expect_status(STATUS_BLUE, 0x112, "srv.example");
  // Nothing saved: pop changes nothing.
  TrayIconPopStatus();
  expect_status(STATUS_BLUE, 0x112, "srv.example");

  TrayIconSetStatus(STATUS_GREEN, 0x112, "srv.example");
  TrayIconPushStatus(STATUS_BLUE, 20, nullptr);
  TrayIconPopStatus();
  expect_status(STATUS_GREEN, 0x112, "srv.example");
  // Every change was exported, rendered in the status language (none: English).
  ASSERT_EQ(g_exports.size(), 8u);
  // The eight exports match the two sets, three pushes and three pops above, counting the pop that
  // found nothing saved.
  EXPECT_EQ(g_exports[0].text, "Connected to srv.example");
  EXPECT_EQ(g_exports[1].text, "Tovarix session active");
  EXPECT_EQ(g_exports.back().colour, STATUS_GREEN);
  EXPECT_EQ(g_exports.back().argument, "srv.example");
}

TEST_F(TrayTest, ExportAndGetStatusRenderInTheirLanguage) {
  api_.status_lang = "de";
  TrayIconSetStatus(STATUS_YELLOW, 0x111, "192.0.2.1");
  ASSERT_EQ(g_exports.size(), 1u);
  EXPECT_EQ(g_exports[0].text, "Verbinde mit 192.0.2.1...");
  EXPECT_EQ(g_exports[0].colour, STATUS_YELLOW);
  EXPECT_EQ(g_exports[0].code, 0x111);
  int colour = -1;
  // The export above followed status_lang, while this call renders the same status in the language
  // passed to it, without changing the stored status.
  EXPECT_STREQ(TrayIconGetStatus(&colour, "fr"), "Connexion à 192.0.2.1...");
  EXPECT_EQ(colour, STATUS_YELLOW);
  TrayIconSetStatus(STATUS_RED, STATUS_STOPPED, nullptr);
  EXPECT_STREQ(TrayIconGetStatus(&colour, "raw"), "22;Brevant Stopped");
  EXPECT_EQ(colour, STATUS_RED);
}

TEST_F(TrayTest, NothingHappensWithoutAHostRecord) {
  KX_brv_api = nullptr;
  TrayIconSetStatus(STATUS_GREEN, 18, "x");
  TrayIconPushStatus(STATUS_BLUE, 20, nullptr);
  TrayIconPopStatus();
  int colour = 77;
  EXPECT_STREQ(TrayIconGetStatus(&colour, "en"), "n/a");
  // Without a record the colour output is left as the caller set it, so callers need to give it a
  // value beforehand.
  EXPECT_EQ(colour, 77);
  KX_brv_api = &api_;
  expect_status(STATUS_RED, 0, nullptr);
  EXPECT_TRUE(g_exports.empty());
}

TEST_F(TrayTest, ArgumentsAreOwnedCopiesAndReleased) {
  // Taken while the status has no argument, so the count at the end can only match if the copies
  // of both "first" and "user" were released.
  const std::size_t before = KX_alloc_test_live_blocks();
  char arg[] = "first";
  TrayIconSetStatus(STATUS_GREEN, 0x112, arg);
  // Overwrites the caller's buffer. The status must still read "first", which a kept pointer would
  // not.
  std::strcpy(arg, "other");
  expect_status(STATUS_GREEN, 0x112, "first");
  TrayIconPushStatus(STATUS_BLUE, 0x113, "user");
  TrayIconPopStatus();
  TrayIconSetStatus(STATUS_RED, 0, nullptr);
  EXPECT_EQ(KX_alloc_test_live_blocks(), before);
}

// ---------------------------------------------------------------------------
// Server status line
// ---------------------------------------------------------------------------
TEST_F(TrayTest, StartedLineHasItsLayoutAndParses) {
  init_hq_status("192.0.2.5", 443, "LAN");
  const std::string line = hq_status_line();
  // "V2??????00000000:00000000:" pid ":" time ":" server ":" port " (" path ")\n"
  const std::string head = "V2??????00000000:00000000:";
  const std::string tail = ":192.0.2.5:443 (LAN)\n";
  // Must stop the test if the line is too short, because the unsigned subtractions below would
  // wrap around.
  ASSERT_GT(line.size(), head.size() + tail.size());
  EXPECT_EQ(line.substr(0, head.size()), head);
  EXPECT_EQ(line.substr(line.size() - tail.size()), tail);
  // What is left between head and tail is the pid and the time: digits with one colon between them
  // and neither side empty. Their values change from run to run, so only the form is checked.
  const std::string middle = line.substr(head.size(), line.size() - head.size() - tail.size());
  const std::size_t colon = middle.find(':');
  ASSERT_NE(colon, std::string::npos) << line;
  EXPECT_GT(colon, 0u) << line;
  EXPECT_EQ(middle.find_first_not_of("0123456789:"), std::string::npos) << line;
  EXPECT_EQ(middle.find(':', colon + 1), std::string::npos) << line;
  EXPECT_GT(middle.size(), colon + 1) << line;
  EXPECT_EQ(get_hq_status(nullptr), 0);
  // Writes two characters from position 2 on, the first of the six flags behind "V2". The state
  // changes from 0 to 2 once these are "++".
  set_hq_status(2, '+', '+');
  EXPECT_EQ(get_hq_status(nullptr), 2);
  EXPECT_TRUE(g_exports.empty()) << "a good line leaves the status alone";
  ServerStatusInfo info{};
  EXPECT_EQ(get_hq_status(&info), 2);
  EXPECT_EQ(info.state, 2);
  // Reads exactly six characters, so the check does not depend on a terminator behind the flags.
  EXPECT_EQ(std::string(info.flags, 6), "++????");
  EXPECT_EQ(info.first_hex, 0u);
  EXPECT_EQ(info.second_hex, 0u);
  EXPECT_GT(info.time, 1600000000u);
  // The rest starts after the fourth colon and is not split further, so the colon before the port
  // and the closing newline stay in it.
  EXPECT_STREQ(info.rest, "192.0.2.5:443 (LAN)\n");
  EXPECT_EQ(info.status_text, nullptr);
  EXPECT_EQ(info.status_code, 0);
}

TEST_F(TrayTest, FailureStaysUntilANewConnection) {
  init_hq_status("192.0.2.5", 443, "LAN");
  // '-' marks a failure and the letter behind it gives the reason, making the line start with
  // "V2-j". Writing it also updates the tray status at once.
  set_hq_status(2, '-', 'j');
  expect_status(STATUS_RED, STATUS_REJECTED, nullptr);
  EXPECT_EQ(g_exports.back().text, "Corrano rejected this Brevant");
  // For the same failed line the result is 0 without an info record and 2 with one. With the
  // record, the failure is reported in status_code and status_text instead.
  EXPECT_EQ(get_hq_status(nullptr), 0);
  ServerStatusInfo info{};
  EXPECT_EQ(get_hq_status(&info), 2);
  EXPECT_EQ(info.status_code, STATUS_REJECTED);
  ASSERT_NE(info.status_text, nullptr);
  EXPECT_STREQ(info.status_text, "Corrano rejected this Brevant");
  // Position -1 asks for a reset and writes no characters. After a failure the line is kept, so
  // the reason stays visible; after a success, as further down, it is emptied.
  set_hq_status(-1, 0, 0);
  EXPECT_EQ(hq_status_line()[2], '-');
  expect_status(STATUS_RED, STATUS_REJECTED, nullptr);
  // The reason is rendered in the server-status language when one is set.
  api_.server_status_lang = "es";
  // The language is looked up when the status is read, so the new setting applies to the failure
  // already stored, and info is filled anew.
  EXPECT_EQ(get_hq_status(&info), 2);
  EXPECT_STREQ(info.status_text, "Corrano rechazó este Brevant");
  api_.server_status_lang = nullptr;

  // After a success the reset empties the line: "Not connected".
  init_hq_status("192.0.2.5", 443, "LAN");
  set_hq_status(2, '+', '+');
  set_hq_status(-1, 0, 0);
  EXPECT_STREQ(hq_status_line(), "");
  // An empty line gives -1, which keeps "no connection" apart from the 0 of a line that is present
  // but not connected.
  EXPECT_EQ(get_hq_status(nullptr), -1);
  expect_status(STATUS_RED, STATUS_NOT_CONNECTED, nullptr);
  EXPECT_EQ(g_exports.back().text, "Not connected");
}

TEST_F(TrayTest, ReasonLettersAndUnknownReasons) {
  // Letters are case-sensitive: 'D' is 14 and 'd' is 15. Unknown letters such as 'x', and the '?'
  // that a new line is filled with, also end at 15.
  const std::pair<char, int> letters[] = {{'b', 2},  {'f', 3},  {'j', 4},  {'s', 6}, {'l', 7},
                                          {'R', 11}, {'E', 12}, {'T', 13}, {'D', 14}, {'d', 15},
                                          {'x', 15}, {'?', 15}};
  for (auto [letter, code] : letters) {
    // Starts a new line for each letter, so that the reason of the letter before cannot carry
    // over.
    init_hq_status("h", 1, "p");
    set_hq_status(2, '-', letter);
    expect_status(STATUS_RED, code, nullptr);
  }
  init_hq_status("h", 1, "p");
  set_hq_status(2, '-', 'd');
  EXPECT_EQ(g_exports.back().text, "Connection Failed!");
}

TEST_F(TrayTest, MalformedLinesShowNotConnected) {
  struct Case {
    int position;
    char c;
  };
  // Position 8 not hex-then-':', position 17 not hex-then-':', a non-'V' start.
  for (Case c : {Case{16, 'x'}, Case{25, 'y'}, Case{0, 'W'}}) {
    init_hq_status("h", 1, "p");
    // Makes the line a good one first, so the bad character written below is the sole cause of the
    // "Not connected" export.
    set_hq_status(2, '+', '+');
    g_exports.clear();
    // Positions 16 and 25 hold the colons that close the two eight-digit hex fields: "V2" and six
    // flags fill 0 to 7, the first field 8 to 15, the second 17 to 24.
    set_hq_status(c.position, c.c, 0);
    ASSERT_FALSE(g_exports.empty()) << c.position;
    EXPECT_EQ(g_exports.back().code, STATUS_NOT_CONNECTED) << c.position;
  }
  // A position beyond the line writes nothing.
  init_hq_status("h", 1, "p");
  const std::string before = hq_status_line();
  set_hq_status(511, 'Z', 'Z');
  set_hq_status(5000, 'Z', 'Z');
  EXPECT_EQ(std::string(hq_status_line()), before);
  // The very end of the line stays a terminator.
  set_hq_status(510, 'A', 'B');
  EXPECT_LT(std::strlen(hq_status_line()), HQ_STATUS_LINE_SIZE);
}

TEST_F(TrayTest, DebugLinesFollowTheLevel) {
  init_hq_status("h", 1, "p");
  // At level 1 the write goes unlogged, while level 3 below logs it. The lines arrive through
  // capture_line, which SetUp put into the host record.
  KX_debug_level = 1;
  set_hq_status(2, '+', '+');
  EXPECT_TRUE(g_lines.empty());
  KX_debug_level = 3;
  set_hq_status(2, '-', 'T');
  ASSERT_GE(g_lines.size(), 2u);
  EXPECT_EQ(g_lines[0], "7 HQS[2]=-T");
  // Read after the write, so it already contains "-T". The logged copy lacks the newline at the
  // end of the status line, hence size() - 1.
  const std::string line = hq_status_line();
  EXPECT_EQ(g_lines[1], "7 Status: '" + line.substr(0, line.size() - 1) + "'");
}

}  // namespace
