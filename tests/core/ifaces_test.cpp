// Interface table, serial formation, hosting address and the tick's change
// check, over the fixture enumerator (BRV_IFACE_FIXTURE). The waits for an
// interface serve the multiplexer; a readable record in it makes every
// one-second wait return at once, and its callback changes the fixture or
// posts a stop at the moment a test wants.
#include "core/net/ifaces.h"

#include <arpa/inet.h>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <gtest/gtest.h>
#include <string>
#include <sys/socket.h>
#include <unistd.h>
#include <vector>

#include "core/approval.h"
#include "core/lib/host_api.h"
#include "core/main_loop.h"
#include "core/net/ios.h"
#include "core/net/test_hooks.h"
#include "core/store/params.h"
#include "core/status.h"
#include "core/store/test_hooks.h"
#include "core/test_hooks.h"
#include "core/store_links.h"
#include "tests/support/test_support.h"

namespace {

using brv_test::captured_log;
using brv_test::count_log;

// Lines of any level that start with the prefix.
int count_prefix(const std::string& prefix) {
  int n = 0;
  for (const auto& l : captured_log()) {
    // A match counts only at position 0, so a line that holds the prefix further on is left out.
    // An empty prefix would count each captured line.
    if (l.text.rfind(prefix, 0) == 0) ++n;
  }
  return n;
}

// One call of the status export hook. The text is copied into a string, so an entry stays readable
// after the caller's buffer is gone.
struct Status {
  int colour;
  int code;
  std::string text;
};
std::vector<Status> g_status;
void export_hook(int colour, int code, const char*, const char* text) {
  g_status.push_back({colour, code, text});
}

// The record that keeps the waits short: always readable, never drained.
struct Waker {
  SocketRecord rec;
};
IOS_ASSERT_RECORD_FIRST(Waker, rec);
// Counts the calls of waker_ready, and so the waits that were served. The two variables below name
// a poll by its number, counted from 1; 0 means that the action never happens.
int g_polls = 0;
int g_fixture_at = 0;  // poll on which the fixture gets its content
int g_stop_at = 0;     // poll on which a stop is posted
std::string g_fixture_path;
std::string g_fixture_later;

// Rewriting the file is how a test adds, changes or removes interfaces; the code under test sees
// the change at its next scan and not before.
void write_fixture(const std::string& text) { brv_test::write_file(g_fixture_path, text); }

int waker_ready(SocketRecord*, int) {
  // Counted before the comparisons, so the first poll is number 1 and a g_fixture_at or g_stop_at
  // of 0 can never match.
  ++g_polls;
  if (g_polls == g_fixture_at) write_fixture(g_fixture_later);
  if (g_polls == g_stop_at) ACM_send_signal(15);
  // The byte stays unread, so the socket is still readable at the next wait. The result must be 0,
  // because the multiplexer takes any other value as a report that the server link is broken.
  return 0;
}

// A fixture line holds name, address, mask, gateway and hardware address, with "-" for a field
// that is absent. The hardware address here turns into 0A1B2C123456, the first half of the serials
// expected below.
const char* kD0 = "d0 192.0.2.10 255.255.255.0 192.0.2.1 0a:1b:2c:12:34:56\n";

sockaddr_in address_of(const char* dotted) {
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(4567);
  // The result is not looked at, so callers must pass a valid dotted address; with other text the
  // address would stay 0.0.0.0.
  inet_pton(AF_INET, dotted, &sa.sin_addr);
  return sa;
}

class IfacesTest : public ::testing::Test {
 protected:
  // Parameters, the formed serial, the hosting address and the loop's flags are process-wide and
  // outlive a test, so each is put back here. Without that a serial formed by an earlier test
  // would be returned with no scan at all.
  void SetUp() override {
    api_ = HostApi{};
    api_.log.entry = brv_test::capture_log_entry;
    brv_status_initialize(&api_.status);
    brv_ifaces_initialize(&api_.ifaces);
    api_.platform.export_status = export_hook;
    KX_brv_api = &api_;
    hq_driver_lend_hooks();
    brv_register_store_hooks();
    KX_params_test_reset();
    KX_init_config(nullptr);
    ifaces_test_reset();
    set_hosting_ip(0);
    hq_driver_test_clear_flags();
    g_fixture_path = dir_.file("ifaces.txt");
    write_fixture("");
    // The last argument replaces a value that is already in the environment, so the scans read
    // this test's file.
    setenv("BRV_IFACE_FIXTURE", g_fixture_path.c_str(), 1);
    // Cleared after the set-up calls, so that lines they may log are not counted by a test that
    // expects an exact number.
    captured_log().clear();
    g_status.clear();
    g_polls = 0;
    g_fixture_at = 0;
    g_stop_at = 0;
  }
  // The order matters: the reset unregisters the waker while its record still exists, and
  // KX_brv_api is dropped last because it points into this fixture object, which is destroyed
  // next.
  void TearDown() override {
    unsetenv("BRV_IFACE_FIXTURE");
    IoSocketReset();
    hq_driver_test_clear_flags();
    // This end of the pair belongs to the fixture, since only the other end was registered and is
    // closed by the reset. It is still -1 in tests that never called add_waker.
    if (peer_ >= 0) ::close(peer_);
    KX_params_test_reset();
    KX_brv_api = nullptr;
  }
  // Makes the one-second waits return at once.
  void add_waker() {
    int fds[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
    peer_ = fds[1];
    // This single byte is what makes the record readable for the rest of the test, because no
    // callback takes it out.
    ASSERT_EQ(::send(peer_, "w", 1, 0), 1);
    ios_init(&waker_.rec, waker_ready, nullptr, nullptr);
    ASSERT_EQ(ios_register(&waker_.rec, fds[0], IOS_TYPE_READABLE), 1);
  }
  // Brings the module to its settled state: one call of SYSSerialNo scans the fixture, accepts the
  // table, stores the serial and sets the hosting address. The change checks then compare with
  // this state.
  void form_serial(const char* serial, const std::string& fixture) {
    set_param(PARAM_SERIAL, serial);
    write_fixture(fixture);
    ASSERT_NE(SYSSerialNo(nullptr, nullptr), nullptr);
    // Drops the lines and statuses of the first scan, so the counts in the test start from zero.
    captured_log().clear();
    g_status.clear();
  }

  brv_test::TempDir dir_;
  HostApi api_{};
  Waker waker_{};
  int peer_ = -1;
};

// ---------------------------------------------------------------------------
// The table
// ---------------------------------------------------------------------------
TEST_F(IfacesTest, PutCutsFieldsPicksPrimaryAndGatewayAndStopsAtSixteen) {
  IfaceTable t{};
  // -1 means that no entry has been chosen yet. The zeroes from the initialiser would already name
  // entry 0 as primary and as gateway.
  t.primary = -1;
  t.gateway = -1;
  const std::uint8_t mac[6] = {0x0a, 0x1b, 0x2c, 0xde, 0xad, 0x01};
  // The name has 40 characters and the entry keeps 31 of them, leaving a place for the terminator.
  const std::string long_name(40, 'n');
  // The address has 17 characters and 15 are kept, the length of the longest dotted address, which
  // gives "192.0.2.100.123". The last argument is the flag; with 0 the entry is stored but cannot
  // become primary.
  EXPECT_EQ(PutIfaceAddress(&t, long_name.c_str(), "192.0.2.100.12345", "255.255.255.0", nullptr,
                            nullptr, 0),
            0);
  EXPECT_EQ(std::string(t.entries[0].name), long_name.substr(0, 31));
  EXPECT_STREQ(t.entries[0].address, "192.0.2.100.123");
  // A null gateway and a null hardware address are stored as empty strings, so readers of the
  // table need no null check.
  EXPECT_STREQ(t.entries[0].gateway, "");
  EXPECT_STREQ(t.entries[0].hw, "");
  EXPECT_EQ(t.primary, -1) << "an entry without the flag is never primary";
  PutIfaceAddress(&t, "e1", "192.0.2.2", "255.255.255.0", "1.2.3.", mac, 1);  // 6 chars: no gateway
  PutIfaceAddress(&t, "e2", "192.0.2.3", "255.255.255.0", "1.2.3.4", mac, 1);
  PutIfaceAddress(&t, "e3", "192.0.2.4", "255.255.255.0", "9.9.9.9", mac, 1);
  EXPECT_STREQ(t.entries[1].hw, "0A1B2CDEAD01");
  EXPECT_EQ(t.primary, 1);
  EXPECT_EQ(t.gateway, 2);
  // Four entries exist already, so these eleven puts make fifteen and each returns 0, meaning that
  // there is room for more.
  for (int i = 4; i < 15; ++i) EXPECT_EQ(PutIfaceAddress(&t, "x", "1.1.1.1", "", "", mac, 1), 0);
  // The put that fills the last place is stored and already returns 1. The next one returns 1 as
  // well but stores nothing, so the last name stays "16th".
  EXPECT_EQ(PutIfaceAddress(&t, "16th", "1.1.1.1", "", "", mac, 1), 1);
  EXPECT_EQ(PutIfaceAddress(&t, "17th", "1.1.1.1", "", "", mac, 1), 1);
  EXPECT_EQ(t.count, 16);
  EXPECT_STREQ(t.entries[15].name, "16th");
}

TEST_F(IfacesTest, ScanDefaultsAndMarks) {
  struct Case {
    const char* fixture;
    int count;
    int primary;
    int gateway;
    std::vector<std::string> lines;
  };
  // The mark follows from the two indexes: an entry that is both primary and gateway shows
  // [LAN/WAN], otherwise the primary shows [LAN], the gateway [WAN] and the rest []. When no entry
  // has a gateway, the primary takes that part too, as in the third row.
  const Case cases[] = {
      {kD0, 1, 0, 0, {"Iface[d0]: mac=0A1B2C123456 ip=192.0.2.10/255.255.255.0 gw=192.0.2.1 [LAN/WAN]"}},
      {"a0 192.0.2.10 255.255.255.0 - 02:00:00:00:00:01\n"
       "b0 198.51.100.2 255.255.255.0 198.51.100.1 02:00:00:00:00:02\n"
       "c0 203.0.113.9 255.255.255.0 203.0.113.1 02:00:00:00:00:03\n",
       3, 0, 1,
       {"Iface[a0]: mac=020000000001 ip=192.0.2.10/255.255.255.0 gw= [LAN]",
        "Iface[b0]: mac=020000000002 ip=198.51.100.2/255.255.255.0 gw=198.51.100.1 [WAN]",
        "Iface[c0]: mac=020000000003 ip=203.0.113.9/255.255.255.0 gw=203.0.113.1 []"}},
      {"a0 192.0.2.10 255.255.255.0 - 02:00:00:00:00:01\n", 1, 0, 0,
       {"Iface[a0]: mac=020000000001 ip=192.0.2.10/255.255.255.0 gw= [LAN/WAN]"}},
      // Without address or hardware address an interface is not reported.
      {"a0 - 255.255.255.0 - 02:00:00:00:00:01\nb0 192.0.2.1 255.255.255.0 - -\n", 0, -1, -1, {}},
      {"", 0, -1, -1, {}},
  };
  for (const Case& c : cases) {
    write_fixture(c.fixture);
    // The -1 defaults are not set by hand here as in the put test, so they have to come from
    // GetIfaceAddresses, also when it finds nothing.
    IfaceTable t;
    char hw[12];
    // The buffer has room for exactly twelve digits and no terminator. The fill character shows
    // that a scan without a result leaves it alone.
    std::memset(hw, '#', sizeof hw);
    EXPECT_EQ(GetIfaceAddresses(hw, &t), c.count) << c.fixture;
    EXPECT_EQ(t.primary, c.primary) << c.fixture;
    EXPECT_EQ(t.gateway, c.gateway) << c.fixture;
    if (c.count > 0) {
      EXPECT_EQ(std::string(hw, 12), std::string(t.entries[t.primary].hw, 12));
    } else {
      EXPECT_EQ(hw[0], '#');
    }
    // Drops whatever the scan may have logged, so that only the lines of dump_interfaces are
    // compared.
    captured_log().clear();
    dump_interfaces(&t);
    // This has to be an ASSERT, because the loop below indexes both lists by the expected size.
    ASSERT_EQ(captured_log().size(), c.lines.size()) << c.fixture;
    for (std::size_t i = 0; i < c.lines.size(); ++i) {
      EXPECT_EQ(captured_log()[i].level, 7);
      EXPECT_EQ(captured_log()[i].text, c.lines[i]);
    }
  }
}

TEST_F(IfacesTest, SeventeenInterfacesGiveSixteen) {
  std::string fixture;
  for (int i = 0; i < 17; ++i) {
    char line[128];
    std::snprintf(line, sizeof line, "e%d 192.0.2.%d 255.255.255.0 - 02:00:00:00:00:%02x\n", i,
                  i + 1, i);
    fixture += line;
  }
  write_fixture(fixture);
  IfaceTable t;
  // A null first argument is allowed and only means that the caller does not want the hardware
  // address. The seventeenth line, e16, is dropped and e15 is the last entry.
  EXPECT_EQ(GetIfaceAddresses(nullptr, &t), 16);
  EXPECT_STREQ(t.entries[15].name, "e15");
  // And the put callback itself refuses a 17th.
  IfaceTable u{};
  u.primary = u.gateway = -1;
  const std::uint8_t mac[6] = {};
  for (int i = 0; i < 17; ++i) PutIfaceAddress(&u, "x", "192.0.2.1", "255.0.0.0", "", mac, 1);
  EXPECT_EQ(u.count, 16);
}

// ---------------------------------------------------------------------------
// Serial and hosting address
// ---------------------------------------------------------------------------
TEST_F(IfacesTest, SerialIsFormedFromThePrimaryMacAndStored) {
  set_param(PARAM_SERIAL, "ABCDEF123456");
  write_fixture(kD0);
  const char* s = SYSSerialNo(nullptr, nullptr);
  ASSERT_NE(s, nullptr);
  // The serial is the twelve digits of the primary's hardware address, a dash and the value that
  // was stored before. The result is written back to the parameter, which is why a later load
  // finds it complete.
  EXPECT_STREQ(s, "0A1B2C123456-ABCDEF123456");
  EXPECT_STREQ(get_param(PARAM_SERIAL), "0A1B2C123456-ABCDEF123456");
  EXPECT_EQ(count_log(7, "Fix serial=0A1B2C123456-ABCDEF123456"), 1);
  EXPECT_EQ(count_log(7, "Iface[d0]: mac=0A1B2C123456 ip=192.0.2.10/255.255.255.0 gw=192.0.2.1 [LAN/WAN]"), 1);
  EXPECT_STREQ(hosting_ip_str(), "192.0.2.10");
  EXPECT_STREQ(get_param(PARAM_HOSTIP), "192.0.2.10");
  EXPECT_TRUE(g_status.empty()) << "found at once: the status is not touched";
  // Formed once per load: no scan, even with the interfaces gone.
  write_fixture("");
  EXPECT_STREQ(SYSSerialNo(nullptr, nullptr), "0A1B2C123456-ABCDEF123456");

  // The next load takes the stored value unchanged, whatever the MAC is now.
  ifaces_test_reset();
  captured_log().clear();
  write_fixture("e9 198.51.100.4 255.255.255.0 - 02:99:99:99:99:99\n");
  EXPECT_STREQ(SYSSerialNo(nullptr, nullptr), "0A1B2C123456-ABCDEF123456");
  // The reset forgot the formed serial but not the parameters, so the stored value already has its
  // first half and is not fixed again. The hosting address, on the other hand, comes from the new
  // scan.
  EXPECT_EQ(count_prefix("Fix serial="), 0);
  EXPECT_STREQ(hosting_ip_str(), "198.51.100.4");
}

TEST_F(IfacesTest, HostingAddressFromBVAddrOrThePrimaryOrLoopback) {
  struct Case {
    const char* serial;
    const char* bvaddr;
    const char* fixture;
    const char* hosting;
  };
  const Case cases[] = {
      {"S1", "198.51.100.77", kD0, "198.51.100.77"},
      {"S1", "not-an-address", kD0, "192.0.2.10"},
      {"S1", "255.255.255.255", kD0, "192.0.2.10"},
      {"", "", "", "127.0.0.1"},  // no serial yet: no scan, loopback
  };
  for (const Case& c : cases) {
    // The serial is formed once per load, so without this reset each later row would get the
    // result of the first one.
    ifaces_test_reset();
    set_hosting_ip(0);
    set_param(PARAM_SERIAL, c.serial);
    set_param(PARAM_BV_ADDR, c.bvaddr);
    write_fixture(c.fixture);
    const char* s = SYSSerialNo(nullptr, nullptr);
    ASSERT_NE(s, nullptr);
    if (c.serial[0] == '\0') {
      // An empty string and not null: a null result means that a stop ended the wait.
      EXPECT_STREQ(s, "");
    }
    EXPECT_STREQ(hosting_ip_str(), c.hosting) << c.bvaddr;
    EXPECT_STREQ(get_param(PARAM_HOSTIP), c.hosting) << c.bvaddr;
  }
}

TEST_F(IfacesTest, SerialWaitsForAnInterfaceWhileServingSockets) {
  add_waker();
  set_param(PARAM_SERIAL, "ABCDEF123456");
  g_fixture_later = kD0;
  // The scans before the first wait and after polls 1 and 2 find nothing. Poll 3 writes the
  // fixture and the scan after it succeeds, so in this wait each failed scan is followed by a
  // single poll.
  g_fixture_at = 3;
  const char* s = SYSSerialNo(nullptr, nullptr);
  ASSERT_NE(s, nullptr);
  EXPECT_STREQ(s, "0A1B2C123456-ABCDEF123456");
  EXPECT_EQ(g_polls, 3);
  // Three scans fail but the message comes once, when the wait begins.
  EXPECT_EQ(count_log(6, "No useful interface address found -- sleeping"), 1);
  EXPECT_EQ(count_log(7, "Found interface address"), 1);
  // One status when the wait starts and one when it ends. The second is still red, since an
  // interface has been found but there is no connection yet.
  ASSERT_EQ(g_status.size(), 2u);
  EXPECT_EQ(g_status[0].colour, STATUS_RED);
  EXPECT_EQ(g_status[0].code, STATUS_NO_NETWORK);
  EXPECT_EQ(g_status[0].text, "No Network Connection found \xE2\x80\x93 retrying later");
  EXPECT_EQ(g_status[1].colour, STATUS_RED);
  EXPECT_EQ(g_status[1].code, STATUS_NOT_CONNECTED);
}

TEST_F(IfacesTest, StopDuringTheSerialWaitIsReportedAndFormsNothing) {
  add_waker();
  set_param(PARAM_SERIAL, "ABCDEF123456");
  g_stop_at = 2;
  // The stop is seen right after the poll that posted it, and null tells the caller to end. The
  // stored serial keeps its old value, so nothing half done is left behind.
  EXPECT_EQ(SYSSerialNo(nullptr, nullptr), nullptr);
  EXPECT_EQ(g_polls, 2);
  EXPECT_STREQ(get_param(PARAM_SERIAL), "ABCDEF123456");
  // A later call (after the stop was handled) still forms the serial.
  hq_driver_test_clear_flags();
  write_fixture(kD0);
  EXPECT_STREQ(SYSSerialNo(nullptr, nullptr), "0A1B2C123456-ABCDEF123456");
}

// ---------------------------------------------------------------------------
// The change check
// ---------------------------------------------------------------------------
bool signal30_pending() { return hq_query_signals(1, 1u << 30) != 0; }

TEST_F(IfacesTest, ChangedListIsAnnouncedOnceAndMovesTheHostingAddress) {
  form_serial("ABCDEF123456", kD0);
  // The same fixture again: an unchanged list gives no line and no signal.
  EXPECT_EQ(KX_ipchange_changed(nullptr, 0), KX_IPCHANGE_NONE);
  EXPECT_EQ(count_prefix("Interface list changed"), 0);
  EXPECT_FALSE(signal30_pending());

  // An added interface: announced once, signal 30, hosting address unchanged.
  write_fixture(std::string(kD0) + "d1 198.51.100.5 255.255.255.0 - 02:00:00:00:00:05\n");
  // With a null address the check scans on this very call. The result speaks only of the hosting
  // address, so it is KX_IPCHANGE_NONE although the list has changed.
  EXPECT_EQ(KX_ipchange_changed(nullptr, 0), KX_IPCHANGE_NONE);
  EXPECT_EQ(count_log(6, "Interface list changed"), 1);
  EXPECT_TRUE(signal30_pending());
  EXPECT_EQ(count_prefix("Iface[d1]: "), 1);
  // The flag would otherwise stay set, and the check below could not tell an old signal from a new
  // one.
  hq_driver_test_clear_flags();
  EXPECT_EQ(KX_ipchange_changed(nullptr, 0), KX_IPCHANGE_NONE);
  EXPECT_EQ(count_log(6, "Interface list changed"), 1);
  EXPECT_FALSE(signal30_pending());

  // The primary's address changes: announced, and the hosting address follows.
  write_fixture("d0 192.0.2.11 255.255.255.0 192.0.2.1 0a:1b:2c:12:34:56\n");
  // The primary moves from .10 to .11, so both the hosting address and its parameter are set anew
  // and the caller is told.
  EXPECT_EQ(KX_ipchange_changed(nullptr, 0), KX_IPCHANGE_HOSTING);
  EXPECT_EQ(count_log(6, "Interface list changed"), 2);
  EXPECT_EQ(count_log(6, "Hosting IP address changed: 192.0.2.10 => 192.0.2.11"), 1);
  EXPECT_STREQ(hosting_ip_str(), "192.0.2.11");
  EXPECT_STREQ(get_param(PARAM_HOSTIP), "192.0.2.11");
  // The accepted table was replaced as a whole: d1, which the last fixture no longer has, is gone
  // as well.
  EXPECT_EQ(ifaceIPInfo.count, 1);
  EXPECT_STREQ(ifaceIPInfo.entries[0].address, "192.0.2.11");
}

TEST_F(IfacesTest, WithoutHooksWaitsServeSocketsAndNothingIsShownOrAnnounced) {
  // Takes away the status display, the question for a stop and the signal. SetUp lends the hooks
  // again for the next test.
  ifaces_set_hooks(nullptr);
  add_waker();
  set_param(PARAM_SERIAL, "ABCDEF123456");
  g_fixture_later = kD0;
  g_fixture_at = 3;
  g_stop_at = 2;  // posted to a loop the wait does not ask
  // The stop posted on poll 2 goes unnoticed and the wait runs on to poll 3, which brings the
  // interface.
  EXPECT_STREQ(SYSSerialNo(nullptr, nullptr), "0A1B2C123456-ABCDEF123456");
  EXPECT_EQ(g_polls, 3);
  EXPECT_EQ(count_log(6, "No useful interface address found -- sleeping"), 1);
  EXPECT_TRUE(g_status.empty());

  hq_driver_test_clear_flags();
  write_fixture(std::string(kD0) + "d1 198.51.100.5 255.255.255.0 - 02:00:00:00:00:05\n");
  EXPECT_EQ(KX_ipchange_changed(nullptr, 0), KX_IPCHANGE_NONE);
  // The change is still found and logged; only signal 30 is missing.
  EXPECT_EQ(count_log(6, "Interface list changed"), 1);
  EXPECT_FALSE(signal30_pending());
}

TEST_F(IfacesTest, TicksWithAnAddressRescanOnTheThird) {
  form_serial("S-1", kD0);
  // The loopback address passes the check of the local address, so here the number of calls alone
  // decides when a scan happens.
  const sockaddr_in local = address_of("127.0.0.1");
  const auto* sa = reinterpret_cast<const sockaddr*>(&local);
  write_fixture(std::string(kD0) + "d1 198.51.100.5 255.255.255.0 - 02:00:00:00:00:05\n");
  EXPECT_EQ(KX_ipchange_changed(sa, sizeof local), KX_IPCHANGE_NONE);
  EXPECT_EQ(KX_ipchange_changed(sa, sizeof local), KX_IPCHANGE_NONE);
  EXPECT_EQ(count_prefix("Interface list changed"), 0);
  EXPECT_EQ(KX_ipchange_changed(sa, sizeof local), KX_IPCHANGE_NONE);
  EXPECT_EQ(count_prefix("Interface list changed"), 1);
  // A call without address restarts the count.
  write_fixture(kD0);
  EXPECT_EQ(KX_ipchange_changed(sa, sizeof local), KX_IPCHANGE_NONE);
  EXPECT_EQ(KX_ipchange_changed(nullptr, 0), KX_IPCHANGE_NONE);  // rescans: change 2
  EXPECT_EQ(count_prefix("Interface list changed"), 2);
  write_fixture(std::string(kD0) + "d2 203.0.113.5 255.255.255.0 - 02:00:00:00:00:06\n");
  // After the restart these are calls one and two, so neither scans and d2 is not seen. Had the
  // count gone on from the call before the restart, the second of them would have been the third
  // and would have logged a change.
  EXPECT_EQ(KX_ipchange_changed(sa, sizeof local), KX_IPCHANGE_NONE);
  EXPECT_EQ(KX_ipchange_changed(sa, sizeof local), KX_IPCHANGE_NONE);
  EXPECT_EQ(count_prefix("Interface list changed"), 2);
}

TEST_F(IfacesTest, OnlyBVAddrChangedSkipsTheScan) {
  form_serial("S-1", kD0);
  const sockaddr_in local = address_of("127.0.0.1");
  write_fixture("");  // a scan now would find nothing and wait
  // Setting the parameter puts bit 2 into KX_ipchanged. With that bit alone the check takes the
  // new address straight from the parameter.
  set_param(PARAM_BV_ADDR, "198.51.100.7");
  ASSERT_EQ(KX_ipchanged & 2, 2) << "the store marks a BVAddr change";
  EXPECT_EQ(KX_ipchange_changed(reinterpret_cast<const sockaddr*>(&local), sizeof local),
            KX_IPCHANGE_HOSTING);
  EXPECT_EQ(count_log(6, "Hosting IP address changed: 192.0.2.10 => 198.51.100.7"), 1);
  EXPECT_STREQ(hosting_ip_str(), "198.51.100.7");
  // The mark is used up by the check, so the next call does not handle the same change again.
  EXPECT_EQ(KX_ipchanged, 0);
  EXPECT_TRUE(g_status.empty()) << "no scan, no wait";
}

TEST_F(IfacesTest, LocalAddressThatIsGoneAsksForAReconnect) {
  form_serial("S-1", kD0);
  // 192.0.2.99 is on no interface of this host.
  const sockaddr_in gone = address_of("192.0.2.99");
  const sockaddr_in here = address_of("127.0.0.1");
  // The result is 1 for an address that this host has and 0 for one it does not have.
  EXPECT_EQ(KX_validate_ip(reinterpret_cast<const sockaddr*>(&gone), sizeof gone), 0);
  EXPECT_EQ(KX_validate_ip(reinterpret_cast<const sockaddr*>(&here), sizeof here), 1);
  EXPECT_EQ(KX_ipchange_changed(reinterpret_cast<const sockaddr*>(&gone), sizeof gone),
            KX_IPCHANGE_LOCAL_INVALID);
  // Without a length the address is not checked.
  EXPECT_EQ(KX_ipchange_changed(reinterpret_cast<const sockaddr*>(&gone), 0), KX_IPCHANGE_NONE);
  // No interface and the local address gone: no wait, a reconnect.
  write_fixture("");
  // Asks for a scan on this call; without it a call with an address scans only at every third one.
  KX_ipchanged = 1;
  EXPECT_EQ(KX_ipchange_changed(reinterpret_cast<const sockaddr*>(&gone), sizeof gone),
            KX_IPCHANGE_LOCAL_INVALID);
  EXPECT_TRUE(g_status.empty());
}

TEST_F(IfacesTest, NoInterfaceOnATickGivesUpAtTheSeventhScan) {
  form_serial("S-1", kD0);
  add_waker();
  write_fixture("");
  const sockaddr_in here = address_of("127.0.0.1");
  KX_ipchanged = 1;
  EXPECT_EQ(KX_ipchange_changed(reinterpret_cast<const sockaddr*>(&here), sizeof here),
            KX_IPCHANGE_HOSTING);
  // Each round is one scan and, if it fails, ten polls: 6 x 10 = 60. The seventh failure ends the
  // wait with KX_IPCHANGE_HOSTING, although no interface was found.
  EXPECT_EQ(g_polls, 60) << "ten waits after each of the first six failed scans";
  // Logged at level 7 here, while the wait for the serial logs the same text at level 6.
  EXPECT_EQ(count_log(7, "No useful interface address found -- sleeping"), 1);
  ASSERT_EQ(g_status.size(), 1u);
  EXPECT_EQ(g_status[0].code, STATUS_NO_NETWORK);
  EXPECT_EQ(ifaceIPInfo.count, 1) << "the accepted table is kept";
}

TEST_F(IfacesTest, NoInterfaceAtAConnectWaitsUntilOneComes) {
  form_serial("S-1", kD0);
  add_waker();
  write_fixture("");
  g_fixture_later = "d0 192.0.2.12 255.255.255.0 192.0.2.1 0a:1b:2c:12:34:56\n";
  g_fixture_at = 25;
  EXPECT_EQ(KX_ipchange_changed(nullptr, 0), KX_IPCHANGE_HOSTING);
  // The interface appears at poll 25, but a scan follows only after each tenth poll, so it is
  // found at poll 30.
  EXPECT_EQ(g_polls, 30);
  EXPECT_STREQ(hosting_ip_str(), "192.0.2.12");
}

TEST_F(IfacesTest, StopDuringTheTickWaitIsReported) {
  form_serial("S-1", kD0);
  add_waker();
  write_fixture("");
  g_stop_at = 4;
  EXPECT_EQ(KX_ipchange_changed(nullptr, 0), KX_IPCHANGE_TERMINATED);
  // The stop is asked for after each poll and not just between scans, so the wait ends in the
  // middle of its ten polls.
  EXPECT_EQ(g_polls, 4);
}

// ---------------------------------------------------------------------------
// The real enumerator
// ---------------------------------------------------------------------------
TEST_F(IfacesTest, RealEnumeratorReportsOnlyUsableInterfaces) {
  // Without the variable the scan reads the interfaces of the machine the test runs on. It may
  // have none that qualify, so the count is only checked to lie between 0 and 16.
  unsetenv("BRV_IFACE_FIXTURE");
  IfaceTable t;
  const int n = GetIfaceAddresses(nullptr, &t);
  ASSERT_GE(n, 0);
  ASSERT_LE(n, 16);
  for (int i = 0; i < n; ++i) {
    const IfaceEntry& e = t.entries[i];
    EXPECT_STRNE(e.name, "lo");
    EXPECT_EQ(std::strlen(e.hw), 12u) << e.name;
    // Twelve upper-case digits without colons, the form that the serial takes over unchanged.
    EXPECT_EQ(std::strspn(e.hw, "0123456789ABCDEF"), 12u) << e.name;
    in_addr a{};
    EXPECT_EQ(inet_pton(AF_INET, e.address, &a), 1) << e.name;
    EXPECT_EQ(inet_pton(AF_INET, e.mask, &a), 1) << e.name;
    EXPECT_EQ(e.flag, 1);
  }
}

}  // namespace
