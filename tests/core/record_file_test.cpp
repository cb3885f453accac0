// Record files: each field type read from record lines and written back, the
// line syntax, the slots and files the lists come from, and the writer's
// refusals.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstring>
#include <string>
#include <vector>

#include "core/lib/dynbuf.h"
#include "core/lib/kx_alloc.h"
#include "core/lib/kx_strings.h"
#include "core/lib/test_hooks.h"
#include "core/store/params.h"
#include "core/store/record_file.h"
#include "tests/core/config_fixture.h"
#include "tests/support/stored_texts.h"

namespace {

using brv_test::write_file;

struct TestRecord {
  char name[32];
  std::uint8_t on;
  std::uint8_t alt_on;
  std::int16_t number;
  std::uint32_t count;
  char pass[64];
  std::uint8_t bin[5];
  std::uint32_t ip;
  char* note;
  char tag[16];
  char cfg[128];
  std::int8_t small;
  char word[32];
};

#define FIELD(key, member, type, flags) \
  ConfigSpec { key, key, offsetof(TestRecord, member), sizeof(TestRecord::member), type, flags }

// The agents' list name, so the records use the Agent slots.
const ConfigSpec kSpec[] = {
    {"agents.txt", nullptr, 50, sizeof(TestRecord), 0, 0},
    FIELD("name", name, CFG_TYPE_STRING, CFG_FLAG_QUOTED),
    FIELD("on", on, CFG_TYPE_BOOL, 0),
    FIELD("alt", alt_on, CFG_TYPE_BOOL, CFG_FLAG_ALT),
    FIELD("num", number, CFG_TYPE_INT, CFG_FLAG_ALT),
    FIELD("count", count, CFG_TYPE_UINT, CFG_FLAG_ALT),
    FIELD("pass", pass, CFG_TYPE_PASSWORD, 0),
    FIELD("bin", bin, CFG_TYPE_BINARY, 0),
    FIELD("ip", ip, CFG_TYPE_IPV4, CFG_FLAG_ALT),
    FIELD("note", note, CFG_TYPE_ALLOC, CFG_FLAG_QUOTED),
    FIELD("tag", tag, CFG_TYPE_STRING, CFG_FLAG_ALT),
    FIELD("old", tag, CFG_TYPE_STRING, CFG_FLAG_READ_ONLY),
    FIELD("cfg", cfg, CFG_TYPE_STRING, CFG_FLAG_QUOTED),
    FIELD("small", small, CFG_TYPE_INT6, CFG_FLAG_ALT),
    FIELD("word", word, CFG_TYPE_STRING, 0),
    FIELD("*", cfg, CFG_TYPE_STRING, 0),
    ConfigSpec{nullptr, nullptr, 0, 0, 0, 0},
};

TestRecord parse(const std::string& line) {
  TestRecord r{};
  parse_config_line(kSpec, &r, line.c_str());
  return r;
}

std::string format(TestRecord& r) {
  void* one[2] = {&r, nullptr};
  EXPECT_EQ(write_config(kSpec, one, nullptr, nullptr), 1);
  return get_param(PARAM_AGENT_FIRST);
}

// Lists are found by bare name, relative to the working directory.
using RecordTest = brv_test::ConfigInDirTest;

TEST_F(RecordTest, FieldsReadFromLines) {
  struct Case {
    const char* line;
    void (*check)(const TestRecord&);
  };
  const Case cases[] = {
      {"name=\"a b\\\"c\" num=-5 count=7",
       [](const TestRecord& r) {
         EXPECT_STREQ(r.name, "a b\"c");
         EXPECT_EQ(r.number, -5);
         EXPECT_EQ(r.count, 7u);
       }},
      {"  \tname=plain num=12", [](const TestRecord& r) { EXPECT_STREQ(r.name, "plain"); }},
      {"name=first num=3 stray name=late",
       [](const TestRecord& r) {
         // An item without '=' ends the line; the fields before it stand.
         EXPECT_STREQ(r.name, "first");
         EXPECT_EQ(r.number, 3);
       }},
      {"name=nnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnn",  // 40 letters into 32 bytes
       [](const TestRecord& r) { EXPECT_EQ(std::string(r.name), std::string(31, 'n')); }},
      {"bin=BcAaKl", [](const TestRecord& r) {
         const std::uint8_t want[5] = {0x12, 0x00, 0xAB, 0x00, 0x00};
         EXPECT_EQ(std::memcmp(r.bin, want, 5), 0);
       }},
      {"bin=PpPpPpPpPpPpPp", [](const TestRecord& r) {
         // Pairs beyond the field are ignored.
         for (std::uint8_t b : r.bin) EXPECT_EQ(b, 0xFF);
       }},
      {"ip=10.1.2.3", [](const TestRecord& r) { EXPECT_EQ(r.ip, htonl(0x0A010203u)); }},
      {"ip=10.1.2.x", [](const TestRecord& r) { EXPECT_EQ(r.ip, 0u); }},
      {"pass=plain", [](const TestRecord& r) { EXPECT_STREQ(r.pass, "plain"); }},
      {"note=\"two words\"", [](const TestRecord& r) { EXPECT_STREQ(r.note, "two words"); }},
      {"note=", [](const TestRecord& r) { EXPECT_EQ(r.note, nullptr); }},
      {"cfg=\"-a 1\" foo=bar baz=\"q r\"",
       [](const TestRecord& r) { EXPECT_STREQ(r.cfg, "-a 1 foo=bar baz=q r"); }},
      {"old=legacy", [](const TestRecord& r) { EXPECT_STREQ(r.tag, "legacy"); }},
      {"small=-3 Name=case", [](const TestRecord& r) {
         EXPECT_EQ(r.small, -3);
         EXPECT_STREQ(r.name, "");  // keys are case-sensitive: "Name" lands in the catch-all
         EXPECT_STREQ(r.cfg, "Name=case");
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    TestRecord r = parse(c.line);
    c.check(r);
    KX_free(r.note);
  }
  EXPECT_TRUE(any_line_holds("Missing equal sign in line name=first num=3 stray name=late"));
}

TEST_F(RecordTest, MissingEqualSignLineHidesPasswords) {
  // The scrambled form is reversible, so it is as secret as the password; a
  // plain password in a hand-written list even more so.
  TestRecord r = parse("name=x pass=~~78JoQjUYpm note=\"pass=b c\" pass=\"pl ain\" stray num=1");
  EXPECT_STREQ(r.name, "x");
  KX_free(r.note);
  EXPECT_TRUE(any_line_holds(
      "Missing equal sign in line name=x pass=**** note=\"pass=b c\" pass=**** stray num=1"));
  EXPECT_FALSE(any_line_holds("78JoQjUYpm"));
  EXPECT_FALSE(any_line_holds("pl ain"));
}

TEST_F(RecordTest, BooleanValues) {
  const struct {
    const char* value;
    int on;
  } cases[] = {
      {"1", 1},  {"yes", 1}, {"on", 1},  {"0", 0},    {"", 0},      {"no", 0},
      {"NO", 0}, {"off", 0}, {"Off", 0}, {"false", 0}, {"FALSE", 0}, {"05", 5},
  };
  for (const auto& c : cases) {
    TestRecord r = parse(std::string("on=") + c.value + " alt=1");
    EXPECT_EQ(r.on, c.on) << "on=" << c.value;
    EXPECT_EQ(r.alt_on, 1);
  }
  EXPECT_EQ(config_bool_val('0'), 0);
  EXPECT_EQ(config_bool_val(' '), 0);
  EXPECT_EQ(config_bool_val('\t'), 0);
  EXPECT_EQ(config_bool_val(0), 0);
  EXPECT_EQ(config_bool_val('x'), 1);
}

TEST_F(RecordTest, FieldsWrittenAndReadBack) {
  TestRecord r{};
  std::strcpy(r.name, "a \"b\"");
  r.on = 1;
  r.alt_on = 1;
  r.number = 9;
  r.count = 0;  // flag 0x1: nothing for 0
  std::strcpy(r.pass, "pw with blanks");
  const std::uint8_t bin[5] = {0x12, 0x00, 0xAB, 0x00, 0x00};
  std::memcpy(r.bin, bin, 5);
  r.ip = 0;  // flag 0x1: nothing for 0
  r.note = KX_strdup("line\nbreak");
  std::strcpy(r.tag, "ZZ:DEV");
  std::strcpy(r.cfg, "-x 1");
  r.small = 0;  // flag 0x1: nothing below 1
  const std::string line = format(r);
  const std::string want_prefix = "name=\"a \\\"b\\\"\" on=1 alt=on num=9 pass=~~";
  EXPECT_EQ(line.rfind(want_prefix, 0), 0u) << line;
  EXPECT_NE(line.find(" bin=BcAaKl note=\"line\\nbreak\" tag=ZZ-DEV cfg=\"-x 1\""), std::string::npos)
      << line;
  EXPECT_EQ(line.find("count="), std::string::npos);
  EXPECT_EQ(line.find("ip="), std::string::npos);
  EXPECT_EQ(line.find("old="), std::string::npos);
  EXPECT_EQ(line.find("small="), std::string::npos);
  EXPECT_EQ(line.find("pw with"), std::string::npos);

  int count = 0;
  void** back = read_config(kSpec, &count, nullptr);
  ASSERT_EQ(count, 1);
  auto* b = static_cast<TestRecord*>(back[0]);
  EXPECT_STREQ(b->name, "a \"b\"");
  EXPECT_STREQ(b->pass, "pw with blanks");
  EXPECT_EQ(std::memcmp(b->bin, bin, 5), 0);
  EXPECT_STREQ(b->note, "line\nbreak");
  EXPECT_STREQ(b->tag, "ZZ-DEV");
  EXPECT_EQ(b->number, 9);
  free_config(kSpec, back);
  KX_free(r.note);
}

TEST_F(RecordTest, AddressesWrittenDotted) {
  // Every octet as an unsigned decimal, the high ones too (plain char is
  // unsigned here, but the octets must not depend on it).
  const struct {
    std::uint32_t host_order;
    const char* text;
  } cases[] = {{0x0A010203u, "10.1.2.3"}, {0xCB0071FFu, "203.0.113.255"}};
  for (const auto& c : cases) {
    TestRecord r{};
    r.ip = htonl(c.host_order);
    const std::string line = format(r);
    const std::size_t at = line.find("ip=");
    ASSERT_NE(at, std::string::npos) << line;
    EXPECT_EQ(line.substr(at + 3, line.find(' ', at) - at - 3), c.text) << line;
  }
}

// A record written and read back gives the same fields whatever they hold,
// any number of times and across a restart, which stores the lines in the
// configuration file and loads them again. Texts with quotes, backslashes,
// blanks or control characters go quoted even in a bare field, and a reference
// that decodes to a quote or a line feed stays a reference in the file.
TEST_F(RecordTest, StoredTextsComeBackFromEveryRoundTrip) {
  const std::vector<std::string>& texts = brv_test::kStoredTexts;
  std::vector<TestRecord> records(texts.size());
  std::vector<void*> list;
  for (std::size_t i = 0; i < texts.size(); ++i) {
    TestRecord& r = records[i];
    zstrncpy(r.name, texts[i].c_str(), sizeof r.name);
    zstrncpy(r.word, texts[i].c_str(), sizeof r.word);
    zstrncpy(r.cfg, texts[i].c_str(), sizeof r.cfg);
    r.note = KX_strdup(texts[i].c_str());
    list.push_back(&r);
  }
  list.push_back(nullptr);
  std::vector<std::string> lines;
  void** current = list.data();
  void** back = nullptr;
  for (int round = 1; round <= 3; ++round) {
    SCOPED_TRACE(round);
    ASSERT_EQ(write_config(kSpec, current, nullptr, nullptr), 1);
    std::vector<std::string> written;
    for (std::size_t i = 0; i < texts.size(); ++i) written.emplace_back(get_param(PARAM_AGENT_FIRST + static_cast<int>(i)));
    if (round > 1) {
      EXPECT_EQ(written, lines);
    }
    lines = written;
    restart();
    for (std::size_t i = 0; i < texts.size(); ++i) {
      EXPECT_EQ(get_param(PARAM_AGENT_FIRST + static_cast<int>(i)), lines[i]) << "slot " << i + 1;
    }
    free_config(kSpec, back);
    int count = 0;
    back = read_config(kSpec, &count, nullptr);
    ASSERT_EQ(count, static_cast<int>(texts.size()));
    for (std::size_t i = 0; i < texts.size(); ++i) {
      SCOPED_TRACE(lines[i]);
      const auto* b = static_cast<const TestRecord*>(back[i]);
      EXPECT_STREQ(b->name, records[i].name);
      EXPECT_STREQ(b->word, records[i].word);
      EXPECT_STREQ(b->cfg, records[i].cfg);
      EXPECT_STREQ(b->note, records[i].note);
    }
    current = back;
  }
  free_config(kSpec, back);
  for (TestRecord& r : records) KX_free(r.note);
}

TEST_F(RecordTest, ListsComeFromSlotsOrFile) {
  // No file: the slots, skipping empty ones.
  set_param(PARAM_AGENT_FIRST + 1, "name=second");
  int count = -1;
  void** recs = read_config(kSpec, &count, nullptr);
  ASSERT_EQ(count, 1);
  EXPECT_STREQ(static_cast<TestRecord*>(recs[0])->name, "second");
  free_config(kSpec, recs);

  const char* files[] = {"# comment\n\nname=a\nname=b\n  name=c\n", "\nname=a\nname=b\nname=c"};
  for (const char* text : files) {
    write_file(path("agents.txt"), text);
    recs = read_config(kSpec, &count, nullptr);
    ASSERT_EQ(count, 3) << text;
    EXPECT_STREQ(static_cast<TestRecord*>(recs[2])->name, "c");
    EXPECT_EQ(recs[3], nullptr);
    free_config(kSpec, recs);
  }
  EXPECT_EQ(logged("agents.txt: records are read from this file"), 1);

  // The writer writes the slots all the same; the file still wins on reading.
  TestRecord r{};
  std::strcpy(r.name, "slot");
  EXPECT_EQ(format(r), "name=\"slot\"");
  recs = read_config(kSpec, &count, nullptr);
  EXPECT_EQ(count, 3);
  free_config(kSpec, recs);

  // The accept callback keeps or drops records.
  recs = read_config(kSpec, &count, [](void* rec) {
    return static_cast<int>(static_cast<TestRecord*>(rec)->name[0] != 'b');
  });
  EXPECT_EQ(count, 2);
  free_config(kSpec, recs);
  EXPECT_EQ(read_config(kSpec, &count, [](void*) { return 0; }), nullptr);
  EXPECT_EQ(count, 0);
}

TEST_F(RecordTest, WriterFillsAndEmptiesTheRange) {
  for (int id = PARAM_AGENT_FIRST; id <= PARAM_AGENT_LAST; ++id) set_param(id, "name=old");
  TestRecord a{}, empty{}, b{};
  std::strcpy(a.name, "one");
  std::strcpy(b.name, "two");
  void* list[] = {&a, &empty, &b, nullptr};
  EXPECT_EQ(write_config(kSpec, list, nullptr, nullptr), 1);
  EXPECT_STREQ(get_param(PARAM_AGENT_FIRST), "name=\"one\"");
  EXPECT_STREQ(get_param(PARAM_AGENT_FIRST + 1), "name=\"two\"");
  for (int id = PARAM_AGENT_FIRST + 2; id <= PARAM_AGENT_LAST; ++id) EXPECT_STREQ(get_param(id), "");
  EXPECT_NE(config_text().find("Agent2=name=\"two\"\n"), std::string::npos);
  EXPECT_TRUE(any_line_holds("agents.txt: wrote 2 records"));

  int count = 0;
  void** back = read_config(kSpec, &count, nullptr);
  EXPECT_EQ(count, 2);
  free_config(kSpec, back);

  // The callback: negative skips, zero flags the result but writes.
  void* cb_list[] = {&a, &b, nullptr};
  int calls = 0;
  EXPECT_EQ(write_config(kSpec, cb_list, &calls,
                         [](void* rec, void* arg) {
                           ++*static_cast<int*>(arg);
                           return static_cast<TestRecord*>(rec)->name[0] == 'o' ? -1 : 0;
                         }),
            0);
  EXPECT_EQ(calls, 2);
  EXPECT_STREQ(get_param(PARAM_AGENT_FIRST), "name=\"two\"");
  EXPECT_STREQ(get_param(PARAM_AGENT_FIRST + 1), "");

  errno = 0;
  EXPECT_EQ(write_config(kSpec, nullptr, nullptr, nullptr), 0);
  EXPECT_EQ(errno, -1);
}

TEST_F(RecordTest, OverLongRecordsAndTooManyAreRefused) {
  struct Wide {
    char text[3000];
  };
  const ConfigSpec wide_spec[] = {
      {"servers.txt", nullptr, 20, sizeof(Wide), 0, 0},
      {"t", "t", 0, 3000, CFG_TYPE_STRING, CFG_FLAG_QUOTED},
      {nullptr, nullptr, 0, 0, 0, 0},
  };
  std::vector<Wide> recs(12);
  std::vector<void*> list;
  for (std::size_t i = 0; i < recs.size(); ++i) {
    std::snprintf(recs[i].text, sizeof recs[i].text, "rec%zu", i);
    list.push_back(&recs[i]);
  }
  list.push_back(nullptr);
  // More records than slots: the first ten are stored, the result says the rest is not.
  EXPECT_EQ(write_config(wide_spec, list.data(), nullptr, nullptr), 0);
  EXPECT_TRUE(any_line_holds("servers.txt: more than 10 records"));
  for (int i = 0; i < 10; ++i) {
    EXPECT_EQ(get_param(PARAM_SERVER_FIRST + i), "t=\"rec" + std::to_string(i) + "\"");
  }
  const std::string stored = config_text();

  // Record 2 does not fit a 1000-byte slot: the whole write is refused, so no
  // later record moves up into its slot and the stored one stays.
  std::memset(recs[1].text, 'w', 1500);
  recs[1].text[1500] = '\0';
  list[10] = nullptr;
  EXPECT_EQ(write_config(wide_spec, list.data(), nullptr, nullptr), -1);
  EXPECT_TRUE(any_line_holds("servers.txt: record 2 refused"));
  for (int i = 0; i < 10; ++i) {
    EXPECT_EQ(get_param(PARAM_SERVER_FIRST + i), "t=\"rec" + std::to_string(i) + "\"");
  }
  EXPECT_EQ(config_text(), stored);
}

TEST_F(RecordTest, RecordsThatCannotBeSavedAreAProblem) {
  TestRecord a{};
  std::strcpy(a.name, "one");
  void* list[] = {&a, nullptr};
  vx_sys_fail(VX_SYS_FWRITE, ENOSPC, 0, -1);
  EXPECT_EQ(write_config(kSpec, list, nullptr, nullptr), 0);
  vx_sys_reset();
  EXPECT_EQ(config_text().find("Agent1="), std::string::npos);
  // Kept in the slot and marked, so the next flush stores it.
  EXPECT_STREQ(get_param(PARAM_AGENT_FIRST), "name=\"one\"");
  ASSERT_EQ(flush_config(0), 0);
  EXPECT_NE(config_text().find("Agent1=name=\"one\"\n"), std::string::npos);
}

// The line buffer running out of memory ends the reading: the records read so
// far come back, and no later line is taken for the one that was cut short.
TEST_F(RecordTest, ReadingStopsWhenTheLineBufferGetsNoMemory) {
  write_file("agents.txt", "name=a\nname=" + std::string(200, 'b') + "\nname=c\n");
  // The buffer's record and first block come from the heap; the growth for the
  // long second line is refused.
  dynbuf_test_fail_heap(3);
  int count = 0;
  void** recs = read_config(kSpec, &count, nullptr);
  dynbuf_test_fail_heap(0);
  ASSERT_EQ(count, 1);
  EXPECT_STREQ(static_cast<TestRecord*>(recs[0])->name, "a");
  EXPECT_TRUE(any_line_holds("agents.txt: out of memory, reading stopped"));
  EXPECT_FALSE(any_line_holds("over-long"));
  free_config(kSpec, recs);
  // With memory all three are read.
  recs = read_config(kSpec, &count, nullptr);
  EXPECT_EQ(count, 3);
  free_config(kSpec, recs);
}

TEST_F(RecordTest, FormattingFailureChangesNoSlot) {
  struct Big {
    char text[40000];
  };
  const ConfigSpec big_spec[] = {
      {"agents.txt", nullptr, 50, sizeof(Big), 0, 0},
      {"t", "t", 0, 40000, CFG_TYPE_STRING, 0},
      {nullptr, nullptr, 0, 0, 0, 0},
  };
  set_param(PARAM_AGENT_FIRST, "name=kept");
  static Big small{}, huge{};
  std::strcpy(small.text, "fine");
  std::memset(huge.text, 'h', sizeof huge.text - 1);
  void* list[] = {&small, &huge, nullptr};
  EXPECT_EQ(write_config(big_spec, list, nullptr, nullptr), -1);
  EXPECT_TRUE(any_line_holds("invalid configuration file format detected"));
  EXPECT_STREQ(get_param(PARAM_AGENT_FIRST), "name=kept");
}

TEST_F(RecordTest, AllocationFailuresLeakNothing) {
  for (int id = PARAM_AGENT_FIRST; id < PARAM_AGENT_FIRST + 4; ++id) {
    set_param(id, "name=n note=\"allocated text\" pass=~~78JoQjUYpm");
  }
  bool completed = false;
  long n = 1;
  for (; n < 200 && !completed; ++n) {
    const std::size_t blocks = KX_alloc_test_live_blocks();
    KX_alloc_test_fail_nth(n, false);
    int count = 0;
    void** recs = read_config(kSpec, &count, nullptr);
    // A failed write changes no slot; a complete one writes all four back.
    if (count == 4) (void)write_config(kSpec, recs, nullptr, nullptr);
    completed = KX_alloc_test_injected() == 0;
    KX_alloc_test_fail_nth(0, false);
    free_config(kSpec, recs);
    EXPECT_EQ(KX_alloc_test_live_blocks(), blocks) << "failing allocation " << n;
    int filled = 0;
    for (int id = PARAM_AGENT_FIRST; id <= PARAM_AGENT_LAST; ++id) filled += get_param(id)[0] != '\0';
    EXPECT_EQ(filled, 4) << "failing allocation " << n;
  }
  EXPECT_TRUE(completed);
  EXPECT_GT(n, 10) << "every allocation of a read and a write failed once";
  int count = 0;
  void** recs = read_config(kSpec, &count, nullptr);
  EXPECT_EQ(count, 4);
  free_config(kSpec, recs);
}

TEST(RecordRanges, ByFirstLetter) {
  int last = 0;
  EXPECT_EQ(get_config_items("agents.txt", &last), 32);
  EXPECT_EQ(last, 81);
  EXPECT_EQ(get_config_items("relays.txt", &last), 82);
  EXPECT_EQ(last, 131);
  EXPECT_EQ(get_config_items("servers.txt", &last), 132);
  EXPECT_EQ(last, 141);
  EXPECT_EQ(get_config_items("other.txt", &last), 0);
  EXPECT_EQ(last, -1);
  EXPECT_EQ(get_config_spec(kSpec, "pass")->type, CFG_TYPE_PASSWORD);
  EXPECT_EQ(get_config_spec(kSpec, "nope"), nullptr);
}

}  // namespace
