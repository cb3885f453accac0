// The agent records: the default record of an empty store, the read-time
// defaults and legacy conversions, "agents.txt" standing in for the slots,
// saving in stored order with the Carrow switch rules, the escaping round trip,
// and the status texts attached from the status report.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "agents/agent_records.h"
#include "agents/test_hooks.h"
#include "core/lib/kx_alloc.h"
#include "core/lib/kx_syslog.h"
#include "agents/agent_manager.h"
#include "agents/ping_target.h"
#include "link/acm_module.h"
#include "agents/agents.h"
#include "relays/authorized_sources.h"
#include "tests/agents/agent_store_fixture.h"
#include "tests/support/stored_texts.h"

namespace {

using brv_test::AgentStoreTest;
using brv_test::captured_log;
using brv_test::count_log;
using brv_test::count_log_holding;
using brv_test::read_file;
using brv_test::write_file;

// A map read from the store, freed at the end of the scope.
struct Map {
  AgentMapEntry** map = nullptr;
  int count = -1;
  Map() { map = HqAgentReadMap(&count); }
  ~Map() { HqAgentFreeMap(map); }
  Map(const Map&) = delete;
  Map& operator=(const Map&) = delete;
  AgentMapEntry& operator[](int i) const { return *map[i]; }
};

using RecordsTest = AgentStoreTest;

TEST_F(RecordsTest, EmptyStoreGivesTheFullAccessRecord) {
  struct Case {
    const char* hqa;
    const char* cfg;
  };
  const Case cases[] = {
      {"", "PC   "},
      {"hq.example.com", "PC  hqa=hq.example.com "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.hqa);
    set_param(PARAM_HQA, c.hqa);
    Map m;
    ASSERT_EQ(m.count, 1);
    ASSERT_NE(m.map, nullptr);
    EXPECT_EQ(m.map[1], nullptr);
    EXPECT_STREQ(m[0].name, "Full Access");
    EXPECT_STREQ(m[0].type, "ZZ:WPC");
    EXPECT_STREQ(m[0].serial, "#A1");
    EXPECT_STREQ(m[0].cfg, c.cfg);
    EXPECT_STREQ(m[0].local, "");
    EXPECT_STREQ(m[0].tna, "");
    EXPECT_STREQ(m[0].hqa, "");
    EXPECT_EQ(m[0].disable, 0);
    EXPECT_EQ(m[0].file_position, 0u);
  }
}

TEST_F(RecordsTest, ReadDefaultsAndConversions) {
  set_param(PARAM_HQA, "hq.example.com");
  const std::string own = std::string(brv_test::kApplianceSerial) + "#03";
  store_slots({
      "name=\"no serial\"",                                     // #A1, ZZ:DEV
      "agent=ZZ:VNC sn=\"" + own + "\"",                        // own prefix dropped
      "agent=ZZ:VNC sn=\"X" + own + "\" name=later",            // merely contains it
      "name=b cfg=\"10.0.0.5 +EXT\" port=5900",                 // unknown word appended
      "name=c port=5900",                                       // ... becomes the cfg
      "name=legacy lo=PC tna=10.0.0.9",                         // folded with the HQA
      "name=mine lo=PLC hqa=198.51.100.7 cfg=\"-D x\"",         // own hqa, old cfg kept
      "plugin=ZZ:OXL ostrel=1 disable=1 name=alias",            // read-only aliases
      "name=no serial either",                                  // word without '=' ends the line
  });
  Map m;
  ASSERT_EQ(m.count, 9);
  struct Expect {
    const char* type;
    const char* serial;
    const char* name;
    const char* cfg;
  };
  const Expect expect[] = {
      {"ZZ:DEV", "#A1", "no serial", ""},
      {"ZZ:VNC", "#03", "Agent 2", ""},
      {"ZZ:VNC", nullptr, "later", ""},  // serial checked below
      {"ZZ:DEV", "#A4", "b", "10.0.0.5 +EXT port=5900"},
      {"ZZ:DEV", "#A5", "c", "port=5900"},
      {"ZZ:DEV", "#A6", "legacy", "PC 10.0.0.9 hqa=hq.example.com "},
      {"ZZ:DEV", "#A7", "mine", "PLC  hqa=198.51.100.7 -D x"},
      {"ZZ:OXL", "#A8", "alias", ""},
      {"ZZ:DEV", "#A9", "no", ""},
  };
  const std::string contains = "X" + own;
  for (int i = 0; i < 9; ++i) {
    SCOPED_TRACE(i);
    EXPECT_STREQ(m[i].type, expect[i].type);
    EXPECT_STREQ(m[i].serial, i == 2 ? contains.c_str() : expect[i].serial);
    EXPECT_STREQ(m[i].name, expect[i].name);
    EXPECT_STREQ(m[i].cfg, expect[i].cfg);
    EXPECT_STREQ(m[i].local, "");
    EXPECT_STREQ(m[i].tna, "");
    EXPECT_STREQ(m[i].hqa, "");
    EXPECT_EQ(m[i].file_position, static_cast<std::uint32_t>(i));
  }
  EXPECT_EQ(m[7].carrow, 1);
  EXPECT_EQ(m[7].disable, 1);

  // The folded legacy record is saved without its legacy words.
  ASSERT_EQ(HqAgentSaveMap(m.map), 1);
  EXPECT_EQ(slot(6), "agent=ZZ:DEV name=\"legacy\" sn=\"#A6\" cfg=\"PC 10.0.0.9 hqa=hq.example.com \"");
}

TEST_F(RecordsTest, LegacyFoldWithoutHqaAndTheMaskedTruncationLine) {
  store_slots({"name=legacy lo=PC tna=10.0.0.9"});
  {
    Map m;
    ASSERT_EQ(m.count, 1);
    EXPECT_STREQ(m[0].cfg, "PC 10.0.0.9  ");
  }
  // A fold that no longer fits is cut to 1023 characters; the warning shows
  // the cut text with the password masked.
  const std::string tail(1000, 'x');
  store_slots({"name=big lo=PLC cfg=\"user=u pass=secret7 " + tail + "\""});
  captured_log().clear();
  Map m;
  ASSERT_EQ(m.count, 1);
  const std::string cfg = m[0].cfg;
  EXPECT_EQ(cfg.size(), 1023u);
  EXPECT_EQ(cfg.rfind("PLC   user=u pass=secret7 xxx", 0), 0u) << cfg.substr(0, 40);
  std::string shown = cfg;
  shown.replace(shown.find("secret7"), 7, "*******");
  EXPECT_EQ(count_log(KX_LOG_WARN, "Truncation of Agent \"big\" config parameters to \"" + shown + "\""), 1);
  EXPECT_EQ(count_log_holding("secret7"), 0);
}

TEST_F(RecordsTest, AgentsFileStandsInForTheSlotsAndSavingWritesTheSlots) {
  store_slots({"agent=ZZ:VNC name=slot sn=\"#s\""});
  const std::string file = "agent=ZZ:WWW name=one sn=\"#1\"\n# comment line\n\nagent=ZZ:DEV name=two\n";
  write_file("agents.txt", file);
  Map m;
  ASSERT_EQ(m.count, 2);
  EXPECT_STREQ(m[0].name, "one");
  EXPECT_STREQ(m[1].serial, "#A2");
  ASSERT_EQ(HqAgentSaveMap(m.map), 1);
  EXPECT_EQ(slot(1), "agent=ZZ:WWW name=\"one\" sn=\"#1\"");
  EXPECT_EQ(slot(2), "agent=ZZ:DEV name=\"two\" sn=\"#A2\"");
  EXPECT_EQ(slot(3), "");
  EXPECT_EQ(read_file("agents.txt"), file);
}

TEST_F(RecordsTest, TextsSurviveTheRoundTrip) {
  const char kComment[] = "say \"hi\" C:\\dir\r\nnext line";
  const char kName[] = "Line \"A\" \\ B";
  {
    Map m;  // the default record, given texts that need escaping
    zstrncpy(m[0].comment, kComment, sizeof m[0].comment);
    zstrncpy(m[0].name, kName, sizeof m[0].name);
    zstrncpy(m[0].serial, "#r t", sizeof m[0].serial);
    ASSERT_EQ(HqAgentSaveMap(m.map), 1);
  }
  EXPECT_EQ(slot(1), "agent=ZZ:WPC name=\"Line \\\"A\\\" \\\\ B\" sn=\"#r t\" cfg=\"PC   \" "
                     "comment=\"say \\\"hi\\\" C:\\\\dir\\r\\nnext line\"");
  Map back;
  ASSERT_EQ(back.count, 1);
  EXPECT_STREQ(back[0].comment, kComment);
  EXPECT_STREQ(back[0].name, kName);
  EXPECT_STREQ(back[0].serial, "#r t");
  EXPECT_STREQ(back[0].cfg, "PC   ");
}

// Every stored text comes back from a save and a restart (the configuration
// file in between), in the quoted fields and in the bare agent type, and is
// saved again as the same lines.
TEST_F(RecordsTest, StoredTextsComeBackAfterARestart) {
  const std::vector<std::string>& texts = brv_test::kStoredTexts;
  std::vector<AgentMapEntry> entries(texts.size());
  std::vector<AgentMapEntry*> map;
  for (std::size_t i = 0; i < texts.size(); ++i) {
    AgentMapEntry& e = entries[i];
    const char* text = texts[i].c_str();
    zstrncpy(e.type, text, sizeof e.type);
    std::snprintf(e.serial, sizeof e.serial, "#s%zu", i);
    zstrncpy(e.name, text, sizeof e.name);
    zstrncpy(e.cfg, text, sizeof e.cfg);
    zstrncpy(e.comment, text, sizeof e.comment);
    e.file_position = static_cast<std::uint32_t>(i);
    map.push_back(&e);
  }
  map.push_back(nullptr);
  ASSERT_EQ(HqAgentSaveMap(map.data()), 1);
  std::vector<std::string> lines;
  for (std::size_t i = 0; i < texts.size(); ++i) lines.push_back(slot(static_cast<int>(i) + 1));
  restart();
  Map back;
  ASSERT_EQ(back.count, static_cast<int>(texts.size()));
  for (std::size_t i = 0; i < texts.size(); ++i) {
    SCOPED_TRACE(lines[i]);
    EXPECT_EQ(slot(static_cast<int>(i) + 1), lines[i]);
    const AgentMapEntry& e = back[static_cast<int>(i)];
    EXPECT_STREQ(e.type, entries[i].type);
    EXPECT_STREQ(e.name, entries[i].name);
    EXPECT_STREQ(e.cfg, entries[i].cfg);
    EXPECT_STREQ(e.comment, entries[i].comment);
  }
  ASSERT_EQ(HqAgentSaveMap(back.map), 1);
  for (std::size_t i = 0; i < texts.size(); ++i) EXPECT_EQ(slot(static_cast<int>(i) + 1), lines[i]);
}

TEST_F(RecordsTest, SavingFollowsTheCarrowRulesAndSkipsIncompleteRecords) {
  store_slots({
      "agent=ZZ:OXC name=c sn=\"#1\"",
      "agent=ZZ:OXL name=l sn=\"#2\" tunnel=1",
      "agent=ZZ:SUB name=s sn=\"#3\" tunnel=1",
      "agent=ZZ:VNC name=v sn=\"#4\" tunnel=1",
      "agent=ZZ:VNC name=gone sn=\"#5\"",
  });
  {
    Map m;
    ASSERT_EQ(m.count, 5);
    m[4].serial[0] = '\0';  // an edited record without serial is not stored
    ASSERT_EQ(HqAgentSaveMap(m.map), 1);
  }
  EXPECT_EQ(slot(1), "agent=ZZ:OXC tunnel=1 name=\"c\" sn=\"#1\"");
  EXPECT_EQ(slot(2), "agent=ZZ:OXL name=\"l\" sn=\"#2\"");
  EXPECT_EQ(slot(3), "agent=ZZ:SUB name=\"s\" sn=\"#3\"");
  EXPECT_EQ(slot(4), "agent=ZZ:VNC tunnel=1 name=\"v\" sn=\"#4\"");
  EXPECT_EQ(slot(5), "");

  captured_log().clear();
  EXPECT_EQ(HqAgentSaveMap(nullptr), 0);
  EXPECT_EQ(count_log(KX_LOG_CRIT, "HQ agent config file save failed: err=-1"), 1);
  EXPECT_EQ(slot(1), "agent=ZZ:OXC tunnel=1 name=\"c\" sn=\"#1\"");
}

TEST_F(RecordsTest, DisplaySortIgnoresCaseAndSavingRestoresStoredOrder) {
  store_slots({"name=beta sn=\"#b\"", "name=Alpha sn=\"#a\"", "name=gamma sn=\"#g\""});
  Map m;
  ASSERT_EQ(m.count, 3);
  HqAgentCheckMap(m.map, m.count);
  EXPECT_STREQ(m[0].name, "Alpha");
  EXPECT_STREQ(m[1].name, "beta");
  EXPECT_STREQ(m[2].name, "gamma");
  // A record added by the caller between the first two stored ones.
  auto* added = static_cast<AgentMapEntry*>(KX_calloc(1, sizeof(AgentMapEntry)));
  ASSERT_NE(added, nullptr);
  zstrncpy(added->type, "ZZ:DEV", sizeof added->type);
  zstrncpy(added->name, "new", sizeof added->name);
  zstrncpy(added->serial, "#n", sizeof added->serial);
  added->file_position = 1;
  m.map[2]->file_position = 2;  // gamma moves behind it
  m.map[3] = added;
  ASSERT_EQ(HqAgentSaveMap(m.map), 1);
  EXPECT_EQ(slot(1), "agent=ZZ:DEV name=\"beta\" sn=\"#b\"");
  EXPECT_EQ(slot(2), "agent=ZZ:DEV name=\"Alpha\" sn=\"#a\"");
  EXPECT_EQ(slot(3), "agent=ZZ:DEV name=\"new\" sn=\"#n\"");
  EXPECT_EQ(slot(4), "agent=ZZ:DEV name=\"gamma\" sn=\"#g\"");
  for (int i = 0; i < 4; ++i) EXPECT_EQ(m.map[i]->file_position, static_cast<std::uint32_t>(i));
}

// ---------------------------------------------------------------------------
// Status texts
// ---------------------------------------------------------------------------
// The agents of the records run (started by the manager with the real
// start-up), and their lines come from the real status report; lines of
// agents that are not in the map are made as failed-agent lines.
class StatusTextTest : public AgentStoreTest {
 protected:
  void SetUp() override {
    AgentStoreTest::SetUp();
    std::memset(acm_module_table, 0, sizeof acm_module_table);
    HqAgentInitializeOnce();
  }
  void TearDown() override {
    HqAgentDeinitialize();
    ping_test_reset();
    release_authorized_addresses();
    std::memset(acm_module_table, 0, sizeof acm_module_table);
    AgentStoreTest::TearDown();
  }
  // A failed-agent line of that type and serial.
  static void failed_line(const char* type, const char* serial, const char* text) {
    DeviceAgent other{};
    std::strncpy(other.type, type, sizeof other.type - 1);
    other.serial = const_cast<char*>(serial);
    other.name = const_cast<char*>("other");
    add_failed_status(&other, nullptr, "%s", text);
  }
};

TEST_F(StatusTextTest, LinesAttachToTheirRecords) {
  store_slots({"agent=ZZ:VNC name=a sn=\"#a\" cfg=\"10.0.0.5 +on\"",
               "agent=ZZ:WWW name=b sn=\"#b\" cfg=\"10.0.0.6 +tcp\"",  // waits for its first probe
               "agent=ZZ:VNC name=c sn=\"#c\" cfg=\"10.0.0.7/24\""});
  HqAgentInitialize(0);
  failed_line("ZZ:VNC", "#x", "nobody");       // no such record
  failed_line("ZZ:WWW", "#a", "wrong type");   // type and serial must both match
  Map m;
  ASSERT_EQ(m.count, 3);
  captured_log().clear();
  KX_debug_level = 100;
  EXPECT_EQ(HqAgentGetStatus(m.map), 1);
  EXPECT_STREQ(m[0].status_text, "WAIT");
  EXPECT_STREQ(m[1].status_text, "STARTING");
  EXPECT_STREQ(m[2].status_text, "*ERROR\tSubnet mask not allowed on device address");
  EXPECT_EQ(count_log(KX_LOG_DEBUG, "status(ZZ:WWW|#b|STARTING)"), 1);
  EXPECT_EQ(count_log(KX_LOG_DEBUG, "status(ZZ:VNC|#x|*ERROR\tnobody)"), 1);
  EXPECT_EQ(count_log(KX_LOG_DEBUG, "status(ZZ:WWW|#a|*ERROR\twrong type)"), 1);

  // No agent and no failure: the texts stay as they were.
  HqAgentDeinitialize();
  reset_failed_status();
  EXPECT_EQ(HqAgentGetStatus(m.map), 1);
  EXPECT_STREQ(m[0].status_text, "WAIT");
}

}  // namespace
