// Configuration file and serial file: the reader's grammar on hand-written
// files, the written form and its round trip, long values, resets, and the
// serial file.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cerrno>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "core/store/config_exchange.h"
#include "core/store/params.h"
#include "tests/core/config_fixture.h"

namespace {

using brv_test::ConfigTest;
using brv_test::file_exists;
using brv_test::read_file;
using brv_test::write_file;

// Every saveable slot but the serial numbers, with the value it receives.
std::map<int, std::string> full_settings() {
  std::map<int, std::string> values;
  for (int id = 0; id < KX_PARAM_COUNT; ++id) {
    const ParamSlot* s = get_param_slot(id);
    // The serial numbers live in the separate .serial file, so leaving them out lets the round
    // trip compare this map with the lines of brv.txt one to one.
    if (!(s->flags & PARAM_SAVEABLE) || id == PARAM_SERIAL || id == PARAM_SERIAL2) continue;
    std::string v;
    if (s->flags & PARAM_INTEGER) {
      // Gives one digit from 3 to 9; id 12, for example, gives 12 % 7 + 3 = 8.
      v = std::to_string(id % 7 + 3);
    } else if (s->max_length <= 6 || id == PARAM_SAVE_OK) {
      // Short slots get plain ASCII that fits them; the id in the text shows when two slots are
      // mixed up.
      v = "x" + std::to_string(id);
    } else if (s->max_length <= 32) {
      // The quote, equal sign, hash and backslash could each be mistaken for syntax, and \xE9 is a
      // Latin-1 letter that must change form in a UTF-8 file.
      v = "v" + std::to_string(id) + "\xE9\"=#\\";
    } else {
      // Starts with the slot's own name, so a value that lands in the wrong slot is noticed. The
      // two character references stand for characters outside Latin-1.
      v = std::string(ItemName(id)) + " v\xE9 \"q\" a=b #c \\ &#8364; &#128512; end";
    }
    values[id] = v;
  }
  return values;
}

std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

struct LoadCase {
  const char* name;
  const char* file;
  std::map<int, std::string> expected;  // slots that differ from their defaults
  int unknown_lines;                    // "Unknown parameter" lines logged
};

TEST_F(ConfigTest, ReaderGrammar) {
  // The two names lie on either side of the longest name the reader takes. The Name=after line
  // behind each shows that reading goes on properly with the next line.
  const std::string name255(255, 'n');
  const std::string name256(256, 'n');
  const std::string file255 = name255 + "=x\nName=after\n";
  const std::string file256 = name256 + "=x\nName=after\n";
  const LoadCase cases[] = {
      {"blanks and comments", "  Server = 10.1.2.3  \n# Name=comment\n\n", {{PARAM_SERVER, "10.1.2.3"}}, 0},
      {"no line end", "Domain=d1\nName=last", {{PARAM_DOMAIN, "d1"}, {PARAM_NAME, "last"}}, 0},
      {"CR LF and tabs", "\tServer\t=\tcr.example\t\r\nName=n\r\n", {{PARAM_SERVER, "cr.example"}, {PARAM_NAME, "n"}}, 0},
      {"value keeps = and #", "Name=a=b #c\n", {{PARAM_NAME, "a=b #c"}}, 0},
      {"empty value", "Name=\nDomain=d\n", {{PARAM_NAME, ""}, {PARAM_DOMAIN, "d"}}, 0},
      {"key case", "sErVeR=lower.example\nagent2=rec\n", {{PARAM_SERVER, "lower.example"}, {PARAM_AGENT_FIRST + 1, "rec"}}, 0},
      {"underscore skipped silently", "Bad_Name=1\nName=ok\n", {{PARAM_NAME, "ok"}}, 0},
      {"no equal sign", "Server hq\nName=ok\n", {{PARAM_NAME, "ok"}}, 0},
      {"not loadable and unknown", "Revision=9\nNoSuch=1\n=empty\nName=ok\n", {{PARAM_NAME, "ok"}}, 3},
      {"255-letter name is read", file255.c_str(), {{PARAM_NAME, "after"}}, 1},
      {"256-letter name is skipped", file256.c_str(), {{PARAM_NAME, "after"}}, 0},
      {"plain password", "ProxyPass=plain pw\n", {{PARAM_PROXY_PASS, "plain pw"}}, 0},
      {"UTF-8 into the internal form", "Name=\xC3\xA9\xE2\x82\xAC\n", {{PARAM_NAME, "\xE9&#8364;"}}, 0},
  };
  for (const LoadCase& c : cases) {
    SCOPED_TRACE(c.name);
    write_brv_txt(c.file);
    // Cleared before the load, so the count below covers this case alone; restart() empties the
    // store, so no value of an earlier case remains either.
    brv_test::captured_log().clear();
    restart();
    for (int id = 0; id < KX_PARAM_COUNT; ++id) {
      const ParamSlot* s = get_param_slot(id);
      // Slots that cannot be loaded are not compared, since a line in the file must not set them;
      // such a line is counted as unknown instead.
      if (!(s->flags & PARAM_LOADABLE)) continue;
      auto it = c.expected.find(id);
      std::string want = it != c.expected.end() ? it->second : s->default_value;
      EXPECT_EQ(get_param(id), want) << ItemName(id);
    }
    // In the case "not loadable and unknown" the lines Revision=9, NoSuch=1 and =empty each add
    // one, which makes 3.
    EXPECT_EQ(logged("Unknown parameter: "), c.unknown_lines);
  }
  // The count in the table does not show what was logged, so the file is loaded once more to see
  // that the 255 letters and the value appear uncut.
  write_brv_txt(file255);
  restart();
  EXPECT_TRUE(any_line_holds("Unknown parameter: " + name255 + "=x"));
}

TEST_F(ConfigTest, RefusedLinesOfSecretSlotsAreMasked) {
  // With an 8-bit file a value longer than its slot is refused rather than cut.
  api_.config.file_charset = 0;
  write_brv_txt("ProxyPass=" + std::string(300, 'p') + "\nDomain=" + std::string(300, 'd') + "\n");
  restart();
  EXPECT_STREQ(get_param(PARAM_PROXY_PASS), "");
  EXPECT_TRUE(any_line_holds("Unknown parameter: ProxyPass=****"));
  // Domain is refused in the same way but is no secret, so its value stays readable in the log.
  EXPECT_TRUE(any_line_holds("Unknown parameter: Domain=ddd"));
  EXPECT_TRUE(any_line_holds("Conf: failed to set 'ProxyPass'"));
  EXPECT_FALSE(any_line_holds("ppppp"));
}

TEST_F(ConfigTest, LongValuesAreCutOnLoad) {
  write_brv_txt("Agent1=" + std::string(3000, 'a') + "\n");
  restart();
  // The charset is left as the fixture set it up, and here the value is cut to 1999 letters
  // instead of being refused as in the test above.
  EXPECT_EQ(std::string(get_param(PARAM_AGENT_FIRST)), std::string(1999, 'a'));
}

TEST_F(ConfigTest, EverySettingRoundTrips) {
  ASSERT_EQ(KX_init_config(nullptr), 0);
  const auto values = full_settings();
  // Fills the store completely before the single flush, so one file holds every kind of value at
  // once.
  for (const auto& [id, v] : values) set_param(id, v.c_str());
  ASSERT_EQ(flush_config(0), 0);

  const std::string text = config_text();
  std::vector<int> order;
  for (const std::string& line : lines_of(text)) {
    ASSERT_NE(line.find('='), std::string::npos) << line;
    // The name ends at the first equal sign, because values may hold more of them, as in "a=b".
    order.push_back(lookup_param(line.substr(0, line.find('=')).c_str()));
    if (order.back() == PARAM_PROXY_PASS) {
      EXPECT_EQ(line.rfind("ProxyPass=~~", 0), 0u) << line;
      // A long value from full_settings() starts with the slot's name and " v", so this text would
      // turn up if the password were written in the clear.
      EXPECT_EQ(line.find("ProxyPass v"), std::string::npos);
    }
  }
  // std::map walks its keys in ascending order, so the file must list the slots by rising id, each
  // once and with no other line between them.
  std::vector<int> expected_order;
  for (const auto& [id, v] : values) expected_order.push_back(id);
  EXPECT_EQ(order, expected_order);
  EXPECT_EQ(text.find("\xE9"), std::string::npos) << "the file is UTF-8";
  // Each character in its UTF-8 form: \xE9 becomes C3 A9, reference 8364 (U+20AC) becomes E2 82
  // AC, and 128512 (U+1F600) becomes F0 9F 98 80.
  EXPECT_NE(text.find("v\xC3\xA9 \"q\" a=b #c \\ \xE2\x82\xAC \xF0\x9F\x98\x80 end"), std::string::npos);
  struct stat st;
  ASSERT_EQ(stat(path("brv.txt").c_str(), &st), 0);
  // The file holds the proxy password, so only the owner may read or write it. The mask removes
  // the file type bits from st_mode.
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  // Empties the store first, so the values compared below can only come from the file.
  restart();
  for (const auto& [id, v] : values) EXPECT_EQ(get_param(id), v) << ItemName(id);
}

TEST_F(ConfigTest, LongestValuesSurviveInUtf8) {
  ASSERT_EQ(KX_init_config(nullptr), 0);
  // 1999 Latin-1 letters grow to 3998 bytes in UTF-8, past the old 2046-byte limit.
  const std::string accented(1999, '\xE9');
  set_param(PARAM_AGENT_FIRST, accented.c_str());
  // Each reference has 9 characters and the loop stops at 110 of them, 990 characters. In UTF-8
  // they take 4 bytes each, 440 in all, and must grow back to 990 on load.
  std::string refs;
  while (refs.size() + 10 <= 999) refs += "&#128512;";
  set_param(PARAM_RELAY_FIRST, refs.c_str());
  ASSERT_EQ(flush_config(0), 0);
  restart();
  EXPECT_EQ(get_param(PARAM_AGENT_FIRST), accented);
  EXPECT_EQ(get_param(PARAM_RELAY_FIRST), refs);
  EXPECT_FALSE(any_line_holds("not saved"));
}

// Every start flushes once (the hosting address is set); the same settings must
// not rewrite the file. Any difference still does.
TEST_F(ConfigTest, FileIsRewrittenOnlyWhenItsLinesChange) {
  write_brv_txt("# written by hand\nServer=hq.example\nDomain=d1\nAgent1=name=a\n");
  restart();
  ASSERT_EQ(flush_config(0), 0);
  EXPECT_EQ(config_text(), "Server=hq.example\nDomain=d1\nAgent1=name=a\n") << "a foreign file is rewritten";
  // Tells a replaced file from an untouched one even when the text is the same: a rewrite puts a
  // new file in place, with another inode number.
  const auto inode = [this] {
    struct stat st {};
    EXPECT_EQ(stat(path("brv.txt").c_str(), &st), 0);
    return st.st_ino;
  };

  restart();
  const auto same = inode();
  // A flush that tried to write would fail here, so the result 0 together with the old inode shows
  // that it found nothing to change.
  vx_sys_fail(VX_SYS_OPEN, EACCES, 0, -1);  // no temporary file can be made
  EXPECT_EQ(flush_config(0), 0);
  vx_sys_reset();
  EXPECT_EQ(inode(), same);
  EXPECT_FALSE(file_exists(path("brv.txt.tmp")));

  // The cases build on each other and must keep their order: each expected file holds the changes
  // of all cases before it, such as Domain=d2 from the first one.
  const struct {
    const char* name;
    int id;
    const char* value;  // none: back to the default
    const char* file;
  } changes[] = {
      {"a line changes", PARAM_DOMAIN, "d2", "Server=hq.example\nDomain=d2\nAgent1=name=a\n"},
      {"the last line goes", PARAM_AGENT_FIRST, nullptr, "Server=hq.example\nDomain=d2\n"},
      {"a line comes", PARAM_NAME, "n", "Server=hq.example\nDomain=d2\nName=n\n"},
      {"the first line goes", PARAM_SERVER, nullptr, "Domain=d2\nName=n\n"},
  };
  for (const auto& c : changes) {
    SCOPED_TRACE(c.name);
    const auto before = inode();
    set_param(c.id, c.value);
    EXPECT_EQ(flush_config(0), 0);
    EXPECT_EQ(config_text(), c.file);
    EXPECT_NE(inode(), before);
  }
}

TEST_F(ConfigTest, PlainPasswordIsScrambledByTheNextFlush) {
  write_brv_txt("ProxyPass=plain pw\nServer=s\n");
  restart();
  // No setting was changed since the load; the file is rewritten because the scrambled line
  // differs from the plain one.
  ASSERT_EQ(flush_config(0), 0);
  const std::string text = config_text();
  EXPECT_EQ(text.find("plain pw"), std::string::npos);
  EXPECT_NE(text.find("ProxyPass=~~"), std::string::npos);
  restart();
  EXPECT_STREQ(get_param(PARAM_PROXY_PASS), "plain pw");
}

TEST_F(ConfigTest, MissingFileKeepsDefaults) {
  // A missing file is no error: the start still returns 0, and the log alone tells of it.
  ASSERT_EQ(KX_init_config(nullptr), 0);
  EXPECT_TRUE(any_line_holds("128: Could not open " + path("brv.txt")));
  EXPECT_STREQ(get_param(PARAM_NAME), "Brevant");
}

TEST_F(ConfigTest, SerialFileLines) {
  // The first two lines fill the two slots by position, so an empty first line still counts and a
  // third is ignored. A missing second line leaves its slot empty.
  const struct {
    const char* text;
    const char* serial;
    const char* serial2;
  } cases[] = {
      {"ABC123\r\nsecond\r\n", "ABC123", "second"},
      {"ABC123\n", "ABC123", ""},
      {"\nonly2\n", "", "only2"},
      {"one\ntwo\nthree\n", "one", "two"},
      {"noend", "noend", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    write_file(path(".serial"), c.text);
    restart();
    EXPECT_STREQ(get_param(PARAM_SERIAL), c.serial);
    EXPECT_STREQ(get_param(PARAM_SERIAL2), c.serial2);
  }
  // A line longer than 255 characters does not spill into the second line; the
  // slot keeps what its buffer holds.
  write_file(path(".serial"), std::string(300, 's') + "\nsecond\n");
  restart();
  EXPECT_EQ(std::string(get_param(PARAM_SERIAL)), std::string(249, 's'));
  EXPECT_STREQ(get_param(PARAM_SERIAL2), "second");
}

TEST_F(ConfigTest, ResetRemovesFilesAndDefaultsStick) {
  ASSERT_EQ(KX_init_config(nullptr), 0);
  set_param(PARAM_SERVER, "hq.example");
  ASSERT_EQ(KX_generate_serial(), 0);
  ASSERT_EQ(flush_config(0), 0);
  // Copied into a string, so the comparison after the reset does not depend on the pointer from
  // get_param().
  const std::string serial = get_param(PARAM_SERIAL);
  ASSERT_TRUE(file_exists(path("brv.txt")));

  // With 0 as first argument the serial file and its slot survive; with 1, further down, they go
  // too.
  EXPECT_EQ(reset_tiny_config(0, 0), 0);
  EXPECT_FALSE(file_exists(path("brv.txt")));
  EXPECT_TRUE(file_exists(path(".serial")));
  EXPECT_TRUE(any_line_holds("Reset of configuration"));
  EXPECT_STREQ(get_param(PARAM_SERVER), "");
  EXPECT_EQ(get_param(PARAM_SERIAL), serial);
  // A later flush writes the defaults, not the old settings.
  set_param(PARAM_NAME, "after reset");
  ASSERT_EQ(flush_config(0), 0);
  EXPECT_EQ(config_text(), "Name=after reset\n");

  // What a killed flush left behind goes too: it holds the old settings.
  write_file(path("brv.txt.tmp"), "Server=old\n");
  EXPECT_EQ(reset_tiny_config(1, 0), 0);
  EXPECT_FALSE(file_exists(path("brv.txt")));
  EXPECT_FALSE(file_exists(path("brv.txt.tmp")));
  EXPECT_FALSE(file_exists(path(".serial")));
  EXPECT_TRUE(any_line_holds("Factory Reset"));
  EXPECT_STREQ(get_param(PARAM_SERIAL), "");
  // The serial slot is empty now, so this flush must not bring the serial file back.
  flush_config(0);
  EXPECT_FALSE(file_exists(path(".serial")));
}

}  // namespace
