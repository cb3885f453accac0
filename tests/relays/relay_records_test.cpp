// The relay records: the defaults filled in when records are read (serials,
// protocol, session limit, local address, names), the files that stand in for
// the slots, the display sort, saving in map order with the slot limit of the
// server relays, and the escaping round trip.
#include <gtest/gtest.h>

#include <arpa/inet.h>

#include <cstring>
#include <string>
#include <vector>

#include "core/approval.h"
#include "core/lib/kx_alloc.h"
#include "core/lib/kx_strings.h"
#include "core/lib/kx_syslog.h"
#include "core/lib/test_hooks.h"
#include "core/store/params.h"
#include "relays/relay_records.h"
#include "tests/agents/agent_store_fixture.h"
#include "tests/support/stored_texts.h"

namespace {

using brv_test::count_log_holding;
using brv_test::read_file;
using brv_test::write_file;

// A map read from the store, freed at the end of the scope.
struct Map {
  // Stays null when the list is empty or the index names no list, so tests check the count or the
  // pointer before they index into it.
  RelayMapEntry** map = nullptr;
  // Starts at -1, a count no test expects, so a read that failed to set it would show up as a
  // mismatch.
  int count = -1;
  explicit Map(int index) { map = HqRelayReadMap(index, &count); }
  ~Map() { HqRelayFreeMap(map); }
  Map(const Map&) = delete;
  Map& operator=(const Map&) = delete;
  RelayMapEntry& operator[](int i) const { return *map[i]; }
};

// A map of records built here, as the relay pages build one to save.
struct Built {
  RelayMapEntry** map = nullptr;
  explicit Built(std::size_t n) {
    // One pointer more than the records, zeroed: the save and free calls get no count, so this
    // null entry is what marks the end of the map.
    map = static_cast<RelayMapEntry**>(KX_calloc(n + 1, sizeof(RelayMapEntry*)));
    // Each record is zeroed, so its texts are empty, its pointers null and its numbers 0 until a
    // test sets them. KX_calloc is used because HqRelayFreeMap later frees the records.
    for (std::size_t i = 0; i < n; ++i) map[i] = static_cast<RelayMapEntry*>(KX_calloc(1, sizeof(RelayMapEntry)));
  }
  ~Built() { HqRelayFreeMap(map); }
  Built(const Built&) = delete;
  Built& operator=(const Built&) = delete;
  RelayMapEntry& operator[](std::size_t i) const { return *map[i]; }
};

// Gives each test a known hosting address and compares the number of live KX blocks before and
// after the body. The maps are locals of the body, so their destructors have run by the time
// TearDown counts.
class RelayRecordsTest : public brv_test::AgentStoreTest {
 protected:
  void SetUp() override {
    AgentStoreTest::SetUp();
    set_hosting_ip(inet_addr("192.168.1.10"));
    // Counted last, after the base fixture has set itself up, so that blocks it allocates there
    // are not taken for a leak of the test.
    blocks_ = KX_alloc_test_live_blocks();
  }
  void TearDown() override {
    // Every map of the test is gone: none of its blocks may be left.
    EXPECT_EQ(KX_alloc_test_live_blocks(), blocks_);
    set_hosting_ip(0);
    AgentStoreTest::TearDown();
  }

  // Writes the lines into consecutive slots and blanks the rest up to `last`, so nothing stored
  // earlier survives in the range. Lines beyond the last slot would be silently ignored.
  static void store(int first, int last, const std::vector<std::string>& lines) {
    for (int i = first; i <= last; ++i) {
      const std::size_t k = static_cast<std::size_t>(i - first);
      set_param(i, k < lines.size() ? lines[k].c_str() : "");
    }
  }
  static std::vector<std::string> stored(int first, int last) {
    std::vector<std::string> lines;
    for (int i = first; i <= last; ++i) lines.emplace_back(get_param(i));
    return lines;
  }

  std::size_t blocks_ = 0;
};

TEST_F(RelayRecordsTest, ReadFillsInDefaults) {
  store(PARAM_RELAY_FIRST, PARAM_RELAY_LAST,
        {"sn=\"#only\"",
         "loc=\":502/x\" hqa=\"0.0.0.0:1502\"",
         "name=\"B\" loc=\"10.0.0.5:80\"",
         "sn=\"0A1B2C123456-S2#7\" proto=UDP max=3 tmo=30 ping=1 restr=1 disable=1 iface=eth1 =10.0.0.9 "
         "other=1 comment=\"c\"",
         "sn=\"XY#9\""});
  struct Expect {
    const char* sn;
    const char* name;
    const char* loc;
    const char* proto;
    int max;
    int tmo;
  };
  const Expect expect[] = {
      {"#only", "Relay 1", "192.168.1.10", "TCP", 10, 0},
      {"#R2", "Relay 2", "192.168.1.10:502", "TCP", 10, 0},
      {"#R3", "B", "10.0.0.5:80", "TCP", 10, 0},
      {"#7", "Relay 4", "192.168.1.10", "UDP", 3, 30},
      {"XY#9", "Relay 5", "192.168.1.10", "TCP", 10, 0},  // another serial's prefix stays
  };
  // The same stored lines are read twice, and only the ping field of the fourth record may differ:
  // its stored ping=1 reads as 0 when the platform has no ping support.
  for (int ping_support : {0, 1}) {
    SCOPED_TRACE(ping_support);
    api_.platform.ping_support = ping_support;
    Map m(RELAY_LIST_DEVICES);
    ASSERT_EQ(m.count, 5);
    ASSERT_NE(m.map, nullptr);
    EXPECT_EQ(m.map[5], nullptr);
    for (int i = 0; i < 5; ++i) {
      SCOPED_TRACE(i);
      EXPECT_STREQ(m[i].sn, expect[i].sn);
      EXPECT_STREQ(m[i].name, expect[i].name);
      EXPECT_STREQ(m[i].loc, expect[i].loc);
      EXPECT_STREQ(m[i].proto, expect[i].proto);
      EXPECT_EQ(m[i].max, expect[i].max);
      EXPECT_EQ(m[i].tmo, expect[i].tmo);
      EXPECT_EQ(m[i].type, 0);
    }
    EXPECT_STREQ(m[1].hqa, "0.0.0.0:1502");
    const RelayMapEntry& full = m[3];
    EXPECT_EQ(full.ping, ping_support);  // no raw sockets: no probing
    EXPECT_EQ(full.restr, 1);
    EXPECT_EQ(full.disable, 1);
    EXPECT_STREQ(full.iface, "eth1");
    ASSERT_NE(full.source_address, nullptr);
    EXPECT_STREQ(full.source_address, "10.0.0.9");
    ASSERT_NE(full.comment, nullptr);
    EXPECT_STREQ(full.comment, "c");
    // These two fields are pointers, not arrays within the record, so a line that doesn't set them
    // leaves null rather than an empty text.
    EXPECT_EQ(m[0].comment, nullptr);
    EXPECT_EQ(m[0].source_address, nullptr);
  }
}

TEST_F(RelayRecordsTest, ServerListIsReadFromItsOwnSlots) {
  store(PARAM_RELAY_FIRST, PARAM_RELAY_LAST, {"name=\"device\""});
  store(PARAM_SERVER_FIRST, PARAM_SERVER_LAST, {"name=\"s1\"", "sn=\"#s\" name=\"s2\""});
  {
    // Scoped so that the server map is freed before the device list is read.
    Map servers(RELAY_LIST_SERVERS);
    ASSERT_EQ(servers.count, 2);
    EXPECT_STREQ(servers[0].name, "s1");
    EXPECT_STREQ(servers[0].sn, "#R1");
    EXPECT_STREQ(servers[1].sn, "#s");
    EXPECT_EQ(servers[0].type, 1);
    EXPECT_EQ(servers[1].type, 1);
  }
  Map devices(RELAY_LIST_DEVICES);  // the type follows the list of each read
  ASSERT_EQ(devices.count, 1);
  EXPECT_EQ(devices[0].type, 0);
  EXPECT_STREQ(devices[0].name, "device");

  store(PARAM_RELAY_FIRST, PARAM_RELAY_LAST, {});
  Map none(RELAY_LIST_DEVICES);
  EXPECT_EQ(none.map, nullptr);
  EXPECT_EQ(none.count, 0);
  // A nonzero start shows that a refused index still writes the count: 2 names neither list, so
  // the result is null and 7 becomes 0.
  int count = 7;
  EXPECT_EQ(HqRelayReadMap(2, &count), nullptr);
  EXPECT_EQ(count, 0);
}

TEST_F(RelayRecordsTest, FilesStandInForTheSlots) {
  store(PARAM_RELAY_FIRST, PARAM_RELAY_LAST, {"name=\"slot\""});
  store(PARAM_SERVER_FIRST, PARAM_SERVER_LAST, {"name=\"slot\""});
  write_file("relays.txt", "name=\"file\" loc=\":8080\"\n");
  std::string servers;
  // Twelve lines against the ten server slots, so the count below can only come from the file.
  for (int i = 1; i <= 12; ++i) servers += "name=\"s" + std::to_string(i) + "\"\n";
  write_file("servers.txt", servers);
  {
    Map devices(RELAY_LIST_DEVICES);
    ASSERT_EQ(devices.count, 1);
    EXPECT_STREQ(devices[0].name, "file");
    EXPECT_STREQ(devices[0].loc, "192.168.1.10:8080");
    Map m(RELAY_LIST_SERVERS);
    ASSERT_EQ(m.count, 12);  // more than the slots can hold
    EXPECT_STREQ(m[11].name, "s12");
    EXPECT_STREQ(m[11].sn, "#R12");
    EXPECT_EQ(m[11].type, 1);

    // Saving goes to the slots; the file stays as it was.
    EXPECT_EQ(HqRelaySaveMap(RELAY_LIST_DEVICES, devices.map), 1);
    // What is saved is the record as read, with its defaults filled in: the file's ":8080" is
    // stored with the hosting address, and the serial, max and proto appear although the file
    // never gave them. The session timeout of 0 is left out.
    EXPECT_EQ(get_param(PARAM_RELAY_FIRST), std::string("sn=\"#R1\" loc=\"192.168.1.10:8080\" max=10 proto=TCP "
                                                         "name=\"file\""));
    EXPECT_EQ(read_file("relays.txt"), "name=\"file\" loc=\":8080\"\n");
  }
}

TEST_F(RelayRecordsTest, DisplaySortIsByteOrderOfNames) {
  store(PARAM_RELAY_FIRST, PARAM_RELAY_LAST, {"name=b", "name=A", "name=a", "name=B"});
  Map m(RELAY_LIST_DEVICES);
  ASSERT_EQ(m.count, 4);
  auto names = [&m] {
    std::vector<std::string> out;
    for (int i = 0; i < m.count; ++i) out.emplace_back(m[i].name);
    return out;
  };
  // The read order is b, A, a, B. Sorting three entries gives A, a, b and leaves B in fourth
  // place, although byte order would put it before a; the next call, with all four, moves it
  // there.
  HqRelayCheckMap(m.map, 3);  // only the first three
  EXPECT_EQ(names(), (std::vector<std::string>{"A", "a", "b", "B"}));
  HqRelayCheckMap(m.map, 4);
  EXPECT_EQ(names(), (std::vector<std::string>{"A", "B", "a", "b"}));
  // The record named A came from the second slot, and sorting moves whole records, so it keeps
  // "#R2" in first place.
  EXPECT_STREQ(m[0].sn, "#R2");  // serials were given in read order
  // A single entry and a null map are both accepted and change nothing.
  HqRelayCheckMap(m.map, 1);
  HqRelayCheckMap(nullptr, 4);
  EXPECT_EQ(names(), (std::vector<std::string>{"A", "B", "a", "b"}));
}

TEST_F(RelayRecordsTest, SaveWritesTableOrderAndOnlySetFields) {
  Built b(3);
  zstrncpy(b[0].sn, "#a", sizeof b[0].sn);  // nothing but zeros and the serial
  RelayMapEntry& full = b[1];
  zstrncpy(full.sn, "#b", sizeof full.sn);
  zstrncpy(full.loc, "10.0.0.5:502", sizeof full.loc);
  zstrncpy(full.hqa, "0.0.0.0:1502", sizeof full.hqa);
  zstrncpy(full.proto, "TCP/UDP", sizeof full.proto);
  zstrncpy(full.iface, "eth0", sizeof full.iface);
  zstrncpy(full.name, "Press", sizeof full.name);
  full.comment = KX_strdup("line");
  full.source_address = KX_strdup("10.0.0.9");  // belongs to agents' rows, never stored
  full.disable = full.ping = full.restr = 1;
  full.max = 4;
  full.tmo = 60;
  full.type = 1;
  full.pre_approved = 1;
  zstrncpy(b[2].name, "no serial", sizeof b[2].name);  // skipped
  // Old text in four slots, more than the two records that will be saved, shows that a save blanks
  // the slots it doesn't fill.
  store(PARAM_RELAY_FIRST, PARAM_RELAY_LAST, {"x", "y", "z", "w"});

  EXPECT_EQ(HqRelaySaveMap(RELAY_LIST_DEVICES, b.map), 1);
  // The device list has 50 slots, and all are compared, so leftovers anywhere in the range would
  // be noticed.
  std::vector<std::string> expected(50, "");
  expected[0] = "sn=\"#a\"";
  expected[1] = "sn=\"#b\" loc=\"10.0.0.5:502\" hqa=\"0.0.0.0:1502\" disable=1 max=4 tmo=60 proto=TCP/UDP "
                "iface=eth0 ping=1 restr=1 name=\"Press\" comment=\"line\"";
  EXPECT_EQ(stored(PARAM_RELAY_FIRST, PARAM_RELAY_LAST), expected);
  EXPECT_EQ(get_param(PARAM_SERVER_FIRST), std::string());  // the other list is untouched

  Map m(RELAY_LIST_DEVICES);
  ASSERT_EQ(m.count, 2);
  EXPECT_EQ(m[0].max, 10);  // max 0 was not written and reads as the default
  EXPECT_EQ(m[0].tmo, 0);
  EXPECT_EQ(m[1].max, 4);
  EXPECT_EQ(m[1].tmo, 60);
  // The address, the approval mark and the type were set in the saved record but are not part of
  // its line. They come back as null and 0, the type because this is the device list.
  EXPECT_EQ(m[1].source_address, nullptr);
  EXPECT_EQ(m[1].pre_approved, 0);
  EXPECT_EQ(m[1].type, 0);

  // A null map is refused with 0, unlike a map whose first entry is null, which is a list without
  // records.
  EXPECT_EQ(HqRelaySaveMap(RELAY_LIST_DEVICES, nullptr), 0);
}

TEST_F(RelayRecordsTest, TextsWithQuotesAndLineBreaksSurviveARoundTrip) {
  const std::string name = "say \"hi\"\r\nback\\slash";
  const std::string comment = "two\nlines \"quoted\"\r";
  {
    Built b(1);
    zstrncpy(b[0].sn, "#q \"1\"", sizeof b[0].sn);
    zstrncpy(b[0].name, name.c_str(), sizeof b[0].name);
    b[0].comment = KX_strdup(comment.c_str());
    ASSERT_EQ(HqRelaySaveMap(RELAY_LIST_SERVERS, b.map), 1);
  }
  const std::string line = get_param(PARAM_SERVER_FIRST);
  // A record has to stay on one line, so the CR and LF of the name and comment must be stored in
  // escaped form; the comparisons below show that reading restores them.
  EXPECT_EQ(line.find_first_of("\r\n"), std::string::npos) << line;
  Map m(RELAY_LIST_SERVERS);
  ASSERT_EQ(m.count, 1);
  EXPECT_STREQ(m[0].sn, "#q \"1\"");
  EXPECT_EQ(std::string(m[0].name), name);
  ASSERT_NE(m[0].comment, nullptr);
  EXPECT_EQ(std::string(m[0].comment), comment);
}

// Every stored text comes back from a save and a restart (the configuration
// file in between), in the quoted fields and in the bare ones, and is saved
// again as the same lines.
TEST_F(RelayRecordsTest, StoredTextsComeBackAfterARestart) {
  const std::vector<std::string>& texts = brv_test::kStoredTexts;
  Built b(texts.size());
  for (std::size_t i = 0; i < texts.size(); ++i) {
    RelayMapEntry& r = b[i];
    const char* text = texts[i].c_str();
    // The serial is numbered rather than taken from the texts, because a record with an empty
    // serial would be skipped and shift all those after it.
    std::snprintf(r.sn, sizeof r.sn, "#s%zu", i);
    zstrncpy(r.name, text, sizeof r.name);
    zstrncpy(r.loc, text, sizeof r.loc);
    zstrncpy(r.hqa, text, sizeof r.hqa);
    zstrncpy(r.proto, text, sizeof r.proto);
    zstrncpy(r.iface, text, sizeof r.iface);
    r.comment = KX_strdup(text);
    // The value a missing max reads as. Left at 0 it would not be written, would read back as 10
    // and then be written by the second save, so the lines compared at the end would differ.
    r.max = 10;
  }
  ASSERT_EQ(HqRelaySaveMap(RELAY_LIST_DEVICES, b.map), 1);
  const std::vector<std::string> lines = stored(PARAM_RELAY_FIRST, PARAM_RELAY_LAST);
  restart();
  EXPECT_EQ(stored(PARAM_RELAY_FIRST, PARAM_RELAY_LAST), lines);
  Map m(RELAY_LIST_DEVICES);
  ASSERT_EQ(m.count, static_cast<int>(texts.size()));
  for (std::size_t i = 0; i < texts.size(); ++i) {
    SCOPED_TRACE(lines[i]);
    const RelayMapEntry& r = m[static_cast<int>(i)];
    // Compared with the built record, not the original text, since zstrncpy may have cut a long
    // text to the field's size.
    EXPECT_STREQ(r.name, b[i].name);
    EXPECT_STREQ(r.loc, b[i].loc);
    EXPECT_STREQ(r.hqa, b[i].hqa);
    EXPECT_STREQ(r.proto, b[i].proto);
    EXPECT_STREQ(r.iface, b[i].iface);
    ASSERT_NE(r.comment, nullptr);
    EXPECT_STREQ(r.comment, b[i].comment);
  }
  ASSERT_EQ(HqRelaySaveMap(RELAY_LIST_DEVICES, m.map), 1);
  EXPECT_EQ(stored(PARAM_RELAY_FIRST, PARAM_RELAY_LAST), lines);
}

TEST_F(RelayRecordsTest, ServerRelaysBeyondTheTenSlotsAreRefusedWithAnErrorLine) {
  // A record already in the store, to tell a save that is refused as a whole from one that writes
  // the first ten records.
  set_param(PARAM_SERVER_FIRST, "sn=\"#old\"");
  Built b(11);
  for (std::size_t i = 0; i < 11; ++i) {
    std::snprintf(b[i].sn, sizeof b[i].sn, "#s%zu", i + 1);
  }
  EXPECT_EQ(HqRelaySaveMap(RELAY_LIST_SERVERS, b.map), 0);
  EXPECT_EQ(count_log_holding("servers.txt: 11 records, at most 10 fit; nothing written"), 1);
  // Nothing is cut: the stored server relays are those of before.
  std::vector<std::string> before(10);
  before[0] = "sn=\"#old\"";
  EXPECT_EQ(stored(PARAM_SERVER_FIRST, PARAM_SERVER_LAST), before);
  EXPECT_EQ(get_param(PARAM_RELAY_FIRST), std::string());
  // Ten fit.
  b[10].sn[0] = '\0';
  // Without a serial the eleventh record is skipped and doesn't count towards the limit, so the
  // same map now fits: "#s1" to "#s10" fill the slots and "#old" is overwritten.
  EXPECT_EQ(HqRelaySaveMap(RELAY_LIST_SERVERS, b.map), 1);
  const std::vector<std::string> slots = stored(PARAM_SERVER_FIRST, PARAM_SERVER_LAST);
  EXPECT_EQ(slots.front(), "sn=\"#s1\"");
  EXPECT_EQ(slots.back(), "sn=\"#s10\"");
}

}  // namespace
