// Tests of the connection manager, the network layer and the host
// configuration callbacks: the fallback list, the Server and proxy settings,
// the dial order through servers and rows, unknown server names, the
// cannot-connect report, the connect to a real loopback listener, the
// backlog hold of the link's write queue, reads of the link socket, and the
// clock and setup helpers.
//
// Connects that must fail are failed in the platform's syscall table, so no
// test sends anything; names are resolved through the resolver hook, so no
// test asks a name server.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <netinet/in.h>
#include <string>
#include <sys/socket.h>
#include <unistd.h>
#include <vector>

#include "core/lib/host_api.h"
#include "core/lib/test_hooks.h"
#include "core/net/ios.h"
#include "core/lib/kx_alloc.h"
#include "core/main_loop.h"
#include "core/store/params.h"
#include "core/test_hooks.h"
#include "link/acm_connect.h"
#include "link/acm_module.h"
#include "link/hq_conf.h"
#include "link/hq_net.h"
#include "link/test_hooks.h"
#include "tests/support/call_record.h"
#include "tests/link/link_messages.h"
#include "link/link.h"
#include "platform/vx/vx.h"
#include "tests/core/config_fixture.h"

namespace {

// The host callbacks carry no context argument, so they reach the running fixture's vectors
// through these pointers. They are null outside a LinkTest, and the callbacks then drop what they
// receive.
std::vector<std::string>* g_lines = nullptr;
std::vector<std::string>* g_status = nullptr;

void capture(int level, const char* format, va_list args) {
  char text[512];
  std::vsnprintf(text, sizeof text, format, args);
  if (g_lines != nullptr) g_lines->push_back(std::to_string(level) + " " + text);
}

int status_set(int colour, int code, const char* argument) {
  if (g_status != nullptr) {
    g_status->push_back(std::to_string(colour) + "/" + std::to_string(code) + "/" +
                        (argument != nullptr ? argument : ""));
  }
  return 0;
}

// Names of the tests' servers: hq1.test and hq2.test resolve into the
// documentation range, every other name is unknown.
int resolver(const char* name, in_addr* out) {
  // inet_pton returns 1 for a well-formed address, which serves here as the count of addresses
  // found; 0 means the name is unknown.
  if (std::strcmp(name, "hq1.test") == 0) return inet_pton(AF_INET, "192.0.2.1", out);
  if (std::strcmp(name, "hq2.test") == 0) return inet_pton(AF_INET, "192.0.2.2", out);
  return 0;
}

std::vector<std::pair<int, int>> g_states;  // (state, argument) reported to the master
void inform(AcmModule*, int state, int argument) { g_states.emplace_back(state, argument); }
// The identity callbacks write up to 256 bytes, so the caller's buffer must be at least that
// large.
int token(AcmModule*, char* out) {
  std::snprintf(out, 256, "plant");
  return 0;
}
int name(AcmModule*, char* out) {
  std::snprintf(out, 256, "panel [host]");
  return 0;
}
// Succeeds but delivers an empty name, which lets a test show that a start needs an identity and
// not just a callback that returns 0.
int empty_name(AcmModule*, char* out) {
  out[0] = '\0';
  return 0;
}
// The structure starts zeroed, so callbacks not assigned here are null. With informed false the
// state callback is among them, and a failed connect has to be logged instead of reported.
ModuleConfApi master_conf(int (*appliance_name)(AcmModule*, char*), bool informed) {
  ModuleConfApi c{};
  c.get_domain_token = token;
  c.get_appliance_name = appliance_name;
  if (informed) c.inform_hq_state = inform;
  return c;
}
const ModuleConfApi kMasterConf = master_conf(name, true);
const ModuleConfApi kSilentMasterConf = master_conf(name, false);
const ModuleConfApi kNamelessConf = master_conf(empty_name, true);

// Replaces the host API, the resolver and the module table with controlled ones, and gives each
// test one zeroed link with a master module in slot 0. Log lines, status changes and reported
// states are collected for comparison. Much of the tested state is global, so SetUp resets it
// instead of relying on the previous test to have cleaned up.
class LinkTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::memset(&api_, 0, sizeof api_);
    api_.log.entry = capture;
    api_.status.set = status_set;
    saved_api_ = KX_brv_api;
    KX_brv_api = &api_;
    hq_driver_lend_hooks();
    g_lines = &lines_;
    g_status = &status_;
    g_states.clear();
    hq_net_test_set_resolver(resolver);
    hq_acm_test_reset();
    hq_driver_info.setup = HqSetup{};
    std::memset(acm_module_table, 0, sizeof acm_module_table);
    std::memset(&link_, 0, sizeof link_);
    // The hold mask is shared by all links, so a bit left behind by another test would falsify the
    // backlog checks.
    ios_class_hold_mask = 0;
    attach(&kMasterConf);
  }
  // The link is terminated while the captured host API is still installed; the vectors and the
  // saved API pointer are given up only afterwards.
  void TearDown() override {
    hq_net_terminate(&link_.net);
    KX_free(link_.net.cipher);  // a main link keeps its cipher context
    // Removes the injected syscall failures, which would otherwise hit the next test's sockets.
    vx_sys_reset();
    hq_net_test_set_resolver(nullptr);
    std::memset(acm_module_table, 0, sizeof acm_module_table);
    g_lines = nullptr;
    g_status = nullptr;
    KX_brv_api = saved_api_;
  }
  // Clearing the table first makes the new module land in slot 0, the master's place, even when a
  // test attaches a second time. A failed ASSERT here leaves only this helper, not the calling
  // test.
  void attach(const ModuleConfApi* conf) {
    std::memset(acm_module_table, 0, sizeof acm_module_table);
    ASSERT_NE(hq_acm_attach_module(0x9002, 229, "8357:TEST", conf, nullptr, &link_.net, nullptr),
              nullptr);
  }
  // Writes the setup record directly, without the parameter store. Leaving out the proxy clears
  // one set by an earlier call.
  static void use_server(const char* server, int protocol, const char* proxy = "") {
    HqSetup& s = hq_driver_info.setup;
    std::snprintf(s.server, sizeof s.server, "%s", server);
    s.protocol = static_cast<std::uint8_t>(protocol);
    std::snprintf(s.proxy_address, sizeof s.proxy_address, "%s", proxy);
  }
  // Every connect fails at once, as against closed listeners.
  static void refuse_connects() { vx_sys_fail(VX_SYS_CONNECT, ECONNREFUSED, 0, -1); }
  // Returns the matching lines in the order they were logged, so a comparison with a list also
  // checks the dial order.
  std::vector<std::string> matching(const char* prefix) const {
    std::vector<std::string> out;
    for (const std::string& l : lines_) {
      if (l.compare(0, std::strlen(prefix), prefix) == 0) out.push_back(l);
    }
    return out;
  }

  AcmLink link_;
  HostApi api_;
  HostApi* saved_api_ = nullptr;
  std::vector<std::string> lines_;
  std::vector<std::string> status_;
};

// ---------------------------------------------------------------------------
// The fallback list
// ---------------------------------------------------------------------------

TEST(FallbackList, FollowsProtocolPortAndProxy) {
  struct Row {
    int protocol;
    int port;
    const char* proxy;
    int proxy_port;
    std::vector<int> list;
  };
  // Rows 4 and 5 go through the proxy and are listed only with both a proxy host and port; row 1
  // needs a configured port, so port 0 leaves 2 and 3. The configured row comes first if it is
  // usable. With protocol 0 and a proxy, the proxy rows lead, giving 4, 5, 2, 3, 1; with protocol
  // 3 the direct rows stay in front and 4, 5 come last.
  const Row rows[] = {
      {1, 11444, "", 0, {1, 2, 3}},
      {2, 11444, "", 0, {2, 3, 1}},
      {0, 11444, "px", 8080, {4, 5, 2, 3, 1}},
      {3, 11444, "px", 8080, {3, 2, 1, 4, 5}},
      {4, 11444, "", 0, {2, 3, 1}},
      {1, 0, "", 0, {2, 3}},
      {5, 11444, "px", 8080, {5, 4, 2, 3, 1}},
      {0, 11444, "", 0, {2, 3, 1}},
      {4, 11444, "px", 0, {2, 3, 1}},  // a proxy without a port counts as none
  };
  for (const Row& r : rows) {
    NetHandle link{};
    link.configured_protocol = r.protocol;
    link.port = r.port;
    std::snprintf(link.proxy_host, sizeof link.proxy_host, "%s", r.proxy);
    link.proxy_port = r.proxy_port;
    // Preset to the second server, so that the return to the first one is visible.
    link.server_index = 1;
    hq_acm_prepare_net_handle(&link);
    EXPECT_EQ(std::vector<int>(link.fallback, link.fallback + link.fallback_count), r.list)
        << "protocol " << r.protocol << " port " << r.port << " proxy " << r.proxy;
    EXPECT_EQ(link.server_index, 0);
  }
}

// The return value tells the caller whether the configuration changed: 1 if a setting that counts
// differs, otherwise 0.
TEST(FallbackList, SettingsChangeOnlyWhenTheyDiffer) {
  NetHandle link{};
  char names[2][256] = {"hq1.test", "hq2.test"};
  EXPECT_EQ(hq_acm_setup_net_handle(&link, names, nullptr, 11444, 1, "", 8080, "u", "p"), 1);
  EXPECT_EQ(link.server_count, 2);
  EXPECT_EQ(link.proxy_port, 0) << "proxy port, user and password only with a proxy host";
  // A null proxy host equals the empty one set before. The new port, user and password do not
  // count without a host, so nothing has changed.
  EXPECT_EQ(hq_acm_setup_net_handle(&link, names, nullptr, 11444, 1, nullptr, 3128, "x", "y"), 0);
  EXPECT_EQ(hq_acm_setup_net_handle(&link, names, nullptr, 11444, 1, "px", 3128, "u", "p"), 1);
  // A new password alone is a change; missing it would leave the link using the old one.
  EXPECT_EQ(hq_acm_setup_net_handle(&link, names, nullptr, 11444, 1, "px", 3128, "u", "q"), 1);
  EXPECT_EQ(std::string(link.proxy_password), "q");
  // Passing null for the name table and one separate name replaces the two servers, so the count
  // drops from 2 to 1.
  EXPECT_EQ(hq_acm_setup_net_handle(&link, nullptr, "hq1.test", 11444, 1, "px", 3128, "u", "q"), 1);
  EXPECT_EQ(link.server_count, 1);
}

// ---------------------------------------------------------------------------
// Host callbacks: Server and proxy
// ---------------------------------------------------------------------------

TEST_F(LinkTest, ServerSettingParsing) {
  struct Row {
    const char* server;
    int protocol_in;
    const char* name0;
    const char* name1;
    int port;
    int no_min_delay;
    int protocol;
  };
  // A scheme and leading blanks are dropped, and at most two names are taken. The port comes from
  // the last name taken: with 443, 8443 and 9 given, the result is 8443. An empty port field keeps
  // the default, as in "hq1.test::1". Protocol 5 passes through, while 6 is out of range and reads
  // as 0.
  const Row rows[] = {
      {"hq1.test hq2.test", 1, "hq1.test", "hq2.test", 11444, 0, 1},
      {"https://hq1.test:443", 2, "hq1.test", "", 443, 0, 2},
      {"  https://hq1.test:443 hq2.test:8443 hq3.test:9", 3, "hq1.test", "hq2.test", 8443, 0, 3},
      {"hq1.test::1", 1, "hq1.test", "", 11444, 1, 1},
      {"hq1.test:11445:2:3", 1, "hq1.test", "", 11445, 1, 1},
      {"hq1.test:11445:2", 1, "hq1.test", "", 11445, 0, 1},
      {"acm:///hq1.test", 6, "hq1.test", "", 11444, 0, 0},
      {"", 5, "", "", 11444, 0, 5},
  };
  for (const Row& r : rows) {
    use_server(r.server, r.protocol_in);
    // A value that no row expects, so the parser must write the flag for each setting, the empty
    // one included.
    hq_acm_no_min_delay = 7;
    char names[2][256];
    // Filled without a terminating zero, so a name that is not properly ended would fail the
    // comparison.
    std::memset(names, 'x', sizeof names);
    // The port is both input and output: the caller passes the default, which stays if the setting
    // names none.
    int port = 11444;
    int protocol = -1;
    ASSERT_EQ(hq_conf_get_server_address(&link_.net, names, &port, &protocol), 0);
    EXPECT_EQ(std::string(names[0]), r.name0) << r.server;
    // For an empty setting only the first name is promised to be empty; the second is not checked.
    if (r.name0[0] != '\0') {
      EXPECT_EQ(std::string(names[1]), r.name1) << r.server;
    }
    EXPECT_EQ(port, r.port) << r.server;
    EXPECT_EQ(hq_acm_no_min_delay, r.no_min_delay) << r.server;
    EXPECT_EQ(protocol, r.protocol) << r.server;
  }
}

// The setting names hq1.test on row 2, but the live connection differs from it. A tunnel must
// reach the same server as the main link, so it takes address, port and row from the globals that
// link maintains.
TEST_F(LinkTest, TunnelsFollowTheMainLinksConnection) {
  use_server("hq1.test", 2, "px.test:3128");
  std::snprintf(hq_acm_server_address, sizeof hq_acm_server_address, "192.0.2.9");
  hq_acm_server_port = 11446;
  std::snprintf(hq_acm_proxy_address, sizeof hq_acm_proxy_address, "px.test");
  hq_acm_proxy_port = 3128;
  std::snprintf(hq_driver_info.setup.proxy_user, HQ_SETUP_TEXT, "user");
  std::snprintf(hq_driver_info.setup.proxy_pass, HQ_SETUP_TEXT, "secret");
  NetHandle tunnel{};
  tunnel.link_type = HQ_LINK_TUNNEL;
  for (int protocol : {1, 4}) {
    hq_acm_protocol = protocol;
    // Old text in both slots shows that the second name is cleared; otherwise the tunnel could
    // fall back to a server the main link does not use.
    char names[2][256] = {"old", "old"};
    int port = 11444;
    int row = -1;
    hq_conf_get_server_address(&tunnel, names, &port, &row);
    EXPECT_EQ(std::string(names[0]), "192.0.2.9");
    EXPECT_EQ(names[1][0], '\0');
    EXPECT_EQ(port, protocol == 1 ? 11446 : 0) << "the port only for the configured-port row";
    EXPECT_EQ(row, protocol);
  }
  char host[256] = "";
  char user[256] = "";
  char password[256] = "";
  int port = 8080;
  // Host and port come from the live connection, while user and password come from the setup
  // record, as the main link is not in automatic mode here.
  hq_conf_get_proxy_config(&tunnel, host, &port, user, password);
  EXPECT_EQ(std::string(host) + ":" + std::to_string(port), "px.test:3128");
  EXPECT_EQ(std::string(user) + "/" + password, "user/secret");

  // Winner of multi-connect with a proxy user of its own.
  hq_net_set_main_link_automatic(1);
  active_conn = ActiveConnection{};
  // In automatic mode the credentials that won the connection take precedence over the configured
  // ones.
  std::snprintf(active_conn.proxy_user, sizeof active_conn.proxy_user, "winner");
  std::snprintf(active_conn.proxy_password, sizeof active_conn.proxy_password, "pw");
  hq_conf_get_proxy_config(&tunnel, host, &port, user, password);
  EXPECT_EQ(std::string(user) + "/" + password, "winner/pw");
  // The mode and the active connection are global, so both are put back before the next check and
  // the next test.
  hq_net_set_main_link_automatic(0);
  active_conn = ActiveConnection{};

  // No proxy on the live connection: the outputs stay as they are.
  hq_acm_proxy_address[0] = '\0';
  std::snprintf(host, sizeof host, "kept");
  hq_conf_get_proxy_config(&tunnel, host, &port, user, password);
  EXPECT_EQ(std::string(host), "kept");
}

TEST_F(LinkTest, ProxySetting) {
  struct Row {
    const char* setting;
    const char* host;
    int port;
  };
  // A leading '#' or a script URL yields no proxy, and '^' is skipped. A host without a port gives
  // port 0 and not the default 8080, which the fallback list then treats as no proxy.
  const Row rows[] = {
      {"", "", 8080},
      {"#px.test:3128", "", 8080},
      {"http://wpad.test/proxy.pac", "", 8080},
      {"^px.test:8080", "px.test", 8080},
      {"px.test:3128", "px.test", 3128},
      {"px.test", "px.test", 0},
      // The marks are read the same way by every link: '+' that proxy only
      // (multi-connect tries no discovery), '-' none.
      {"+px.test:3128", "px.test", 3128},
      {"^+px.test:3128", "px.test", 3128},
      {"-px.test:3128", "", 8080},
      {"^-px.test:3128", "", 8080},
  };
  std::snprintf(hq_driver_info.setup.proxy_user, HQ_SETUP_TEXT, "user");
  for (const Row& r : rows) {
    use_server("hq1.test", 1, r.setting);
    // On the main link, "no proxy" must empty the host, whereas a tunnel leaves its outputs alone.
    // The port keeps the passed 8080 in that case.
    char host[256] = "stale";
    char user[256] = "";
    char password[256] = "";
    int port = 8080;
    ASSERT_EQ(hq_conf_get_proxy_config(&link_.net, host, &port, user, password), 0);
    EXPECT_EQ(std::string(host), r.host) << r.setting;
    EXPECT_EQ(port, r.port) << r.setting;
    if (r.host[0] != '\0') {
      EXPECT_EQ(std::string(user), "user") << r.setting;
    }
  }
  EXPECT_EQ(std::string(hq_acm_workstation_name), "Brevant") << "no host name set";
}

// ---------------------------------------------------------------------------
// Dialling through servers and rows
// ---------------------------------------------------------------------------

TEST_F(LinkTest, DialsEveryServerOnEveryRowInFallbackOrder) {
  // Protocol 1 gives the row order 1, 2, 3, that is ports 11444, 443 and 80. Both servers are
  // tried on a row before the next row starts, which makes six attempts.
  use_server("hq1.test hq2.test", 1);
  refuse_connects();
  EXPECT_EQ(hq_acm_initialize(&link_.net, 1, 0), 4);
  const std::vector<std::string> tries = matching("7 try ");
  EXPECT_EQ(tries, (std::vector<std::string>{
                       "7 try 192.0.2.1:11444", "7 try 192.0.2.2:11444", "7 try 192.0.2.1:443",
                       "7 try 192.0.2.2:443", "7 try 192.0.2.1:80", "7 try 192.0.2.2:80"}));
  EXPECT_EQ(matching("3 Cannot connect to 192.0.2.").size(), 6u);
  EXPECT_EQ(link_.record.type, IOS_TYPE_NONE) << "the last socket is closed";
  EXPECT_EQ(link_.record.fd, -1);
  // The globals describe the last attempt even though it failed: the second server by its
  // configured name, and the port of the last row.
  EXPECT_EQ(std::string(hq_acm_server_address), "hq2.test");
  EXPECT_EQ(hq_acm_connected_tcp_port, 80);
  // Starting reports state 1, and the first failed round state 2 with 61.
  EXPECT_EQ(g_states, (std::vector<std::pair<int, int>>{{1, 0}, {2, 61}}));
}

TEST_F(LinkTest, UnknownServerIsSkippedForTheRestOfTheStart) {
  // The unknown name comes first, so each row has to step over it. Three attempts instead of six
  // and a single log line show that the failed lookup is remembered within one start.
  use_server("nohost.test hq2.test", 1);
  refuse_connects();
  EXPECT_EQ(hq_acm_initialize(&link_.net, 1, 0), 4);
  EXPECT_EQ(matching("4 Unknown Corrano server: nohost.test").size(), 1u);
  EXPECT_EQ(matching("7 try "), (std::vector<std::string>{"7 try 192.0.2.2:11444",
                                                           "7 try 192.0.2.2:443",
                                                           "7 try 192.0.2.2:80"}));
  // The last attempt found its server: the name is not reported unknown.
  EXPECT_EQ(hq_acm_server_unknown, 0);
  // Each start looks the name up again.
  lines_.clear();
  EXPECT_EQ(hq_acm_initialize(&link_.net, 1, 0), 4);
  EXPECT_EQ(matching("4 Unknown Corrano server: nohost.test").size(), 1u);
}

TEST_F(LinkTest, OnlyServerUnknownGivesHostNotFoundWithoutStatusChange) {
  use_server("nohost.test", 2);
  // Result 17 means that no server name could be resolved, as opposed to 4, where a server was
  // dialled and could not be reached.
  EXPECT_EQ(hq_acm_initialize(&link_.net, 1, 0), 17);
  EXPECT_EQ(matching("4 Unknown Corrano server: nohost.test").size(), 1u);
  EXPECT_TRUE(matching("7 try ").empty());
  // The message is evaluated only if the check fails, so front() is not called on an empty vector.
  EXPECT_TRUE(status_.empty()) << status_.front();
  // Kept for the web UI, which shows it instead of looking the name up; the
  // next start that finds its server clears it.
  EXPECT_EQ(hq_acm_server_unknown, 1);
  use_server("hq1.test", 2);
  refuse_connects();
  EXPECT_EQ(hq_acm_initialize(&link_.net, 1, 0), 4);
  EXPECT_EQ(hq_acm_server_unknown, 0);
  // Multi-connect: no configured server resolves.
  use_server("nohost.test", 0);
  hq_net_set_main_link_automatic(1);
  // Automatic mode is only required to fail here; the exact result is left open.
  EXPECT_NE(hq_acm_initialize(&link_.net, 1, 0), 0);
  hq_net_set_main_link_automatic(0);
  EXPECT_EQ(hq_acm_server_unknown, 1);
}

TEST_F(LinkTest, CannotConnectIsReportedOnceThenEvery61stRound) {
  use_server("hq1.test", 2);
  refuse_connects();
  std::vector<int> reported_at;
  // 123 starts cover the first report and two full intervals: 1, then 1 + 61 = 62, then 62 + 61 =
  // 123.
  for (int start = 1; start <= 123; ++start) {
    // Cleared per start, so that a report is credited to the start that made it.
    g_states.clear();
    ASSERT_EQ(hq_acm_initialize(&link_.net, 1, 0), 4);
    for (const auto& s : g_states) {
      if (s.first == 2) {
        reported_at.push_back(start);
        EXPECT_EQ(s.second, 61);
      }
    }
  }
  EXPECT_EQ(reported_at, (std::vector<int>{1, 62, 123}));

  // Without a state callback the owning module's absence is logged instead.
  attach(&kSilentMasterConf);
  // Without this reset the next report would be due only at start 184, and the single start below
  // would log nothing.
  hq_acm_test_reset();
  lines_.clear();
  ASSERT_EQ(hq_acm_initialize(&link_.net, 1, 0), 4);
  EXPECT_EQ(matching("3 Cannot connect to Corrano").size(), 1u);
}

TEST_F(LinkTest, UnreachableProxyMovesBothProxyRowsToTheEnd) {
  use_server("hq1.test", 0, "192.0.2.7:3128");
  // Overrides the 0 passed above, so the proxy row 4 is dialled first. When the proxy cannot be
  // reached, rows 4 and 5 both move behind the direct ones, since 5 would use the same proxy.
  hq_driver_info.setup.protocol = 4;
  refuse_connects();
  EXPECT_EQ(hq_acm_initialize(&link_.net, 1, 0), 4);
  // 4 through the proxy, then 2, 3, 1 direct, then 4 once more; 5 never.
  EXPECT_EQ(matching("7 try "), (std::vector<std::string>{
                                    "7 try 192.0.2.7:3128", "7 try 192.0.2.1:443",
                                    "7 try 192.0.2.1:80", "7 try 192.0.2.1:11444",
                                    "7 try 192.0.2.7:3128"}));
  EXPECT_EQ(std::vector<int>(link_.net.fallback, link_.net.fallback + link_.net.fallback_count),
            (std::vector<int>{2, 3, 1, 4, 5}));
}

TEST_F(LinkTest, StartFailuresBeforeDialling) {
  // No server configured, and no identity from the owning module.
  use_server("", 1);
  // Result 8 covers both kinds of missing configuration: no server, and an empty appliance name.
  EXPECT_EQ(hq_acm_initialize(&link_.net, 1, 0), 8);
  attach(&kNamelessConf);
  use_server("hq1.test", 1);
  EXPECT_EQ(hq_acm_initialize(&link_.net, 1, 0), 8);
  // Deleted on the server, and disabled for a secondary link.
  attach(&kMasterConf);
  // A deletion, -1, stops even the main link. The disable, 1, is tried below on a secondary link.
  // Both give 9 before anything is dialled.
  hq_acm_appliance_disabled = -1;
  EXPECT_EQ(hq_acm_initialize(&link_.net, 1, 0), 9);
  hq_acm_appliance_disabled = 1;
  EXPECT_EQ(hq_acm_initialize(&link_.net, HQ_LINK_SECONDARY, 1), 9);
  EXPECT_TRUE(matching("7 try ").empty());
}

TEST_F(LinkTest, EmptyHostMakesNoSocketAndNegativePortIsDialledPositive) {
  vx_sys_fail(VX_SYS_SOCKET, EMFILE, 0, -1);  // a socket attempt would give 1
  ASSERT_EQ(hq_net_initialize(&link_.net, HQ_LINK_MAIN), 0);
  EXPECT_EQ(hq_net_connect(&link_.net, "", 443), 4);
  EXPECT_EQ(hq_net_connect(&link_.net, nullptr, 443), 4);
  // The same injected failure does show up once a host is given, which proves that the two calls
  // above never got as far as creating a socket.
  EXPECT_EQ(hq_net_connect(&link_.net, "192.0.2.1", 443), 1);
  vx_sys_reset();
  refuse_connects();
  // The sign is dropped before dialling, so -11444 becomes port 11444.
  EXPECT_EQ(hq_net_connect(&link_.net, "192.0.2.1", -11444), 4);
  EXPECT_EQ(matching("7 try ").back(), "7 try 192.0.2.1:11444");
  EXPECT_EQ(link_.record.type, IOS_TYPE_NONE);
}

TEST_F(LinkTest, PendingConnectEndsAtOnceWhenASignalIsPending) {
  // Signals are global state, so they are cleared before the test and again at its end; the
  // terminate signal would otherwise cut short connects in later tests.
  hq_driver_test_reset();
  vx_sys_fail(VX_SYS_CONNECT, EINPROGRESS, 0, -1);  // pending, and never completed
  ASSERT_EQ(hq_net_initialize(&link_.net, HQ_LINK_MAIN), 0);
  // Sent before the connect begins: the wait has to notice a signal that is already pending, not
  // just one that arrives meanwhile.
  ACM_send_signal(HQ_SIG_TERMINATE);
  // The unsigned difference stays correct if the tick counter wraps. The clock rate is the number
  // of ticks per second, so the limit below is one second.
  const std::uint32_t t0 = vx_tick_get();
  EXPECT_EQ(hq_net_connect(&link_.net, "192.0.2.1", 443), 4);
  const std::uint32_t ticks = vx_tick_get() - t0;
  EXPECT_LT(ticks, static_cast<std::uint32_t>(vx_sys_clk_rate_get())) << "not the 10-s wait";
  EXPECT_EQ(link_.record.type, IOS_TYPE_NONE) << "the socket is closed";
  EXPECT_EQ(matching("3 Cannot connect to 192.0.2.1: err=").size(), 1u);
  hq_driver_test_reset();
}

TEST_F(LinkTest, ResolvingNamesAndDottedAddresses) {
  in_addr a[2]{};
  // A non-null start value shows that a dotted address sets the pointer to null, meaning no lookup
  // was needed, while a name is handed back for messages.
  const char* looked_up = "unset";
  EXPECT_EQ(resolve_address("198.51.100.4", &looked_up, a, 2, 0), 1);
  EXPECT_EQ(looked_up, nullptr);
  EXPECT_EQ(a[0].s_addr, inet_addr("198.51.100.4"));
  EXPECT_EQ(resolve_address("hq2.test", &looked_up, a, 2, 1), 1);
  EXPECT_STREQ(looked_up, "hq2.test");
  EXPECT_EQ(a[0].s_addr, inet_addr("192.0.2.2"));
  // The looked-up name is optional: null may be passed by a caller that does not need it. Zero
  // addresses found is the failure result.
  EXPECT_EQ(resolve_address("nohost.test", nullptr, a, 2, 0), 0);
  EXPECT_EQ(matching("4 Unknown hostname: nohost.test").size(), 1u);
}

// A tunnel shares the event loop with the main link, and a non-zero result there counts against
// the main link. The tunnel therefore returns 0 and is held, which keeps the failing read from
// being repeated, while other links return 1 and are not held.
TEST_F(LinkTest, FailedReceiveMutesATunnelButBreaksOtherLinks) {
  // Row 0 has no receive step on a link of its own, so every read fails.
  for (std::uint8_t type : {HQ_LINK_TUNNEL, HQ_LINK_MAIN, HQ_LINK_SECONDARY}) {
    AcmLink link{};
    link.record.fd = -1;
    link.record.type = IOS_TYPE_STREAM;
    link.net.link_type = type;
    link.net.protocol = ACM_PROTO_AUTO;
    const int r = acm_ios_ready(&link.record, 0);
    if (type == HQ_LINK_TUNNEL) {
      EXPECT_EQ(r, 0) << "the main link stays up";
      EXPECT_NE(link.record.flags & IOS_FLAG_HELD, 0) << "the tunnel is no longer read";
      EXPECT_EQ(link.record.type, IOS_TYPE_STREAM) << "and stays registered";
    } else {
      EXPECT_EQ(r, 1) << "link type " << int{type};
      EXPECT_EQ(link.record.flags & IOS_FLAG_HELD, 0);
    }
  }
}

TEST_F(LinkTest, RefusedConnectOfATunnelIsNoBrokenMainLink) {
  // The multiplexer counts a non-zero readiness result as the main link
  // broken; a tunnel's own refused connect is reported by its connect alone.
  for (std::uint8_t type : {HQ_LINK_TUNNEL, HQ_LINK_MAIN, HQ_LINK_SECONDARY}) {
    // Only the fields the readiness callback needs are filled in. The descriptor is -1, as no real
    // socket takes part.
    AcmLink link{};
    link.record.fd = -1;
    link.record.type = IOS_TYPE_CONNECTING;
    link.net.link_type = type;
    EXPECT_EQ(acm_ios_ready(&link.record, ECONNREFUSED), type == HQ_LINK_TUNNEL ? 0 : 1)
        << "link type " << int{type};
    EXPECT_NE(link.record.type, IOS_TYPE_CONNECTING) << "the attempt is closed";
  }
}

TEST_F(LinkTest, ReconnectRequestOnATunnelKeepsTheTunnelsTable) {
  // A table of the tunnel's own, separate from acm_module_table, so that the final checks can tell
  // which of the two was touched.
  AcmModule table[ACM_TUNNEL_MODULE_SLOTS]{};
  AcmLink tunnel{};
  tunnel.net.modules = table;
  ASSERT_EQ(hq_acm_attach_module(0x9002, 229, "8357:TEST", &kMasterConf, nullptr, &tunnel.net, nullptr),
            &table[0]);
  // The flag keeps the module pointer set above, so the link goes on using the local table.
  ASSERT_EQ(hq_net_initialize(&tunnel.net, HQ_NET_KEEP_MODULES | HQ_LINK_TUNNEL), 0);
  tunnel.net.secondary = 1;
  tunnel.net.state = ACM_STATE_OPERATIONAL;
  // The tunnel dials the server of the main link, and is refused.
  std::snprintf(hq_acm_server_address, sizeof hq_acm_server_address, "hq1.test");
  // A tunnel dials what the main link last used, so these globals stand for a main link that is
  // connected on the configured-port row.
  hq_acm_protocol = ACM_PROTO_PXP;
  hq_acm_server_port = 11444;
  refuse_connects();
  // Outgoing messages are swallowed, because the link is declared operational without a socket
  // behind it.
  link_test_set_transmit([](NetHandle*, const void*, int) { return 0; });
  (void)link_messages::deliver(&tunnel.net, link_messages::msg(ACM_OP_RECONNECT, 0, 0, 0, 0));
  link_test_set_transmit(nullptr);
  EXPECT_FALSE(matching("7 try 192.0.2.1:11444").empty()) << "the tunnel started over";
  EXPECT_EQ(tunnel.net.modules, table);
  EXPECT_EQ(tunnel.net.link_type, HQ_LINK_TUNNEL);
  EXPECT_EQ(table[0].heartbeat_state, ACM_HEARTBEAT_WANTED) << "its own module starts over";
  EXPECT_EQ(acm_module_table[0].heartbeat_state, ACM_HEARTBEAT_NONE) << "the main one is left alone";
  hq_net_terminate(&tunnel.net);
}

// ---------------------------------------------------------------------------
// A real connection on loopback
// ---------------------------------------------------------------------------

class LoopbackLinkTest : public LinkTest {
 protected:
  // Port 0 lets the system choose a free one, which getsockname then reads back. The listen
  // backlog matters as well: it completes the handshake before accept is called, so one thread can
  // play both sides.
  void SetUp() override {
    LinkTest::SetUp();
    listener_ = socket(AF_INET, SOCK_STREAM, 0);
    ASSERT_GE(listener_, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(bind(listener_, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    ASSERT_EQ(listen(listener_, 4), 0);
    socklen_t len = sizeof a;
    ASSERT_EQ(getsockname(listener_, reinterpret_cast<sockaddr*>(&a), &len), 0);
    port_ = ntohs(a.sin_port);
  }
  void TearDown() override {
    LinkTest::TearDown();
    // Still -1 if a test failed before accept, or if the test closed the peer itself.
    if (peer_ >= 0) close(peer_);
    close(listener_);
  }
  // Dials the listener through the normal start and accepts afterwards. Callers that go on to use
  // the peer depend on the hello having been consumed here.
  void connect_link() {
    char server[64];
    std::snprintf(server, sizeof server, "127.0.0.1:%d", port_);
    use_server(server, 1);
    ASSERT_EQ(hq_acm_initialize(&link_.net, 1, 0), 0);
    peer_ = accept(listener_, nullptr, nullptr);
    ASSERT_GE(peer_, 0);
    // The row's first message, the TLS hello, is read off so that later
    // checks of the socket start from an empty stream.
    hello_.assign(5, 0);
    ASSERT_EQ(recv(peer_, hello_.data(), 5, MSG_WAITALL), 5);
    // A TLS record header has five bytes, the last two being the body length, high byte first: 2
    // and 0 mean 512. Reading exactly that many bytes leaves the stream at a record boundary.
    const std::size_t body = static_cast<std::size_t>((hello_[3] << 8) | hello_[4]);
    hello_.resize(5 + body);
    ASSERT_EQ(recv(peer_, hello_.data() + 5, body, MSG_WAITALL), static_cast<ssize_t>(body));
  }
  std::vector<std::uint8_t> hello_;
  int listener_ = -1;
  int peer_ = -1;
  int port_ = 0;
};

TEST_F(LoopbackLinkTest, ConnectsAndFinishesWithTheRowsFirstMessage) {
  // Any value other than the expected one will do; it shows that a successful connect sets the
  // count.
  hq_acm_cannot_connect_count = 5;
  connect_link();
  EXPECT_EQ(link_.record.type, IOS_TYPE_STREAM);
  EXPECT_NE(link_.record.flags & IOS_FLAG_EXEMPT, 0);
  EXPECT_NE(link_.record.flags & IOS_FLAG_PRIORITY, 0);
  EXPECT_EQ(link_.record.own_classes, IOS_CLASS_SERVER_LINK);
  // Row 1's first message is the TLS hello, which reads records as row 2 does.
  EXPECT_EQ(link_.net.state, ACM_STATE_TLS_HANDSHAKE);
  EXPECT_EQ(link_.net.protocol, ACM_PROTO_TLS);
  ASSERT_GE(hello_.size(), 6u);
  EXPECT_EQ(hello_[0], 22) << "a handshake record";
  EXPECT_EQ(hello_[5], 1) << "ClientHello";
  EXPECT_EQ(hq_acm_cannot_connect_count, 60) << "a success resets the count";
  EXPECT_EQ(matching("7 Connected").size(), 1u);
  // The order matters: the connecting status comes first, then the connected one, both with the
  // server's address.
  EXPECT_EQ(status_, (std::vector<std::string>{"2/273/127.0.0.1", "0/274/127.0.0.1"}));
  EXPECT_EQ(hq_acm_connected_tcp_port, port_);
}

TEST_F(LoopbackLinkTest, BackedUpWriteQueueHoldsTheBacklogClassUntilDrainedOrClosed) {
  connect_link();
  // A small send buffer makes the socket fill up quickly, so the queue starts within the 64 blocks
  // of 64 KB that the loop allows.
  int small = 4096;
  setsockopt(link_.record.fd, SOL_SOCKET, SO_SNDBUF, &small, sizeof small);
  // Static to keep 64 KB off the stack; the contents do not matter.
  static std::uint8_t block[65536];
  for (int i = 0; i < 64 && link_.record.queue == nullptr; ++i) {
    ASSERT_EQ(hq_net_transmit(&link_.net, block, sizeof block), 0);
  }
  ASSERT_NE(link_.record.queue, nullptr) << "the peer does not read: the queue starts";
  EXPECT_NE(ios_class_hold_mask & IOS_CLASS_SERVER_LINK, 0u);

  // The peer reads everything: the queue drains and the hold is lifted.
  for (int i = 0; i < 2000 && link_.record.queue != nullptr; ++i) {
    std::uint8_t sink[65536];
    // Reads until the socket is empty without blocking, since the writer runs on this same thread
    // and gets its turn only in the poll below.
    while (recv(peer_, sink, sizeof sink, MSG_DONTWAIT) > 0) {
    }
    IoSocketPoll(10000, nullptr);
  }
  EXPECT_EQ(link_.record.queue, nullptr);
  EXPECT_EQ(ios_class_hold_mask & IOS_CLASS_SERVER_LINK, 0u);

  // Backed up again, then closed: the hold goes with the link.
  for (int i = 0; i < 64 && link_.record.queue == nullptr; ++i) {
    ASSERT_EQ(hq_net_transmit(&link_.net, block, sizeof block), 0);
  }
  ASSERT_NE(ios_class_hold_mask & IOS_CLASS_SERVER_LINK, 0u);
  // Closing must discard the queue and lift the hold together. The mask is global, so a bit left
  // set would outlive the link and keep holding its class.
  hq_net_disconnect(&link_.net);
  EXPECT_EQ(ios_class_hold_mask & IOS_CLASS_SERVER_LINK, 0u);
  EXPECT_EQ(link_.record.type, IOS_TYPE_NONE);
  EXPECT_EQ(hq_net_transmit(&link_.net, block, 10), 0) << "writing on a closed link succeeds";
}

TEST_F(LoopbackLinkTest, NonBlockingReadsOfTheLinkSocket) {
  connect_link();
  std::uint8_t buf[16];
  // The size is the capacity on entry and the number of bytes read on return, so it has to be set
  // again before each call.
  int size = sizeof buf;
  // This 16 is the result for "nothing to read yet" and has nothing to do with the buffer, which
  // happens to have the same size.
  EXPECT_EQ(hq_net_receive_nb(&link_.net, buf, &size), 16) << "no data yet";
  ASSERT_EQ(send(peer_, "abc", 3, 0), 3);
  for (int i = 0; i < 100; ++i) {
    size = sizeof buf;
    if (hq_net_receive_nb(&link_.net, buf, &size) == 0) break;
    usleep(1000);
  }
  EXPECT_EQ(size, 3);
  close(peer_);
  // Keeps TearDown from closing a descriptor number that may by then belong to something else.
  peer_ = -1;
  // Starts as "nothing yet" so that the loop is entered. A close by the peer shows as success with
  // size 0, which callers must tell apart from 16.
  int r = 16;
  for (int i = 0; i < 100 && r == 16; ++i) {
    size = sizeof buf;
    r = hq_net_receive_nb(&link_.net, buf, &size);
    if (r == 16) usleep(1000);
  }
  EXPECT_EQ(r, 0);
  EXPECT_EQ(size, 0) << "peer closed";
}

TEST_F(LoopbackLinkTest, ShutdownOfAnIdleLinkChangesNothing) {
  connect_link();
  // Forced to idle while the socket is still open: shutdown goes by the state and leaves the
  // descriptor alone. The same call in the connecting state closes it.
  link_.net.state = ACM_STATE_IDLE;
  const int fd = link_.record.fd;
  EXPECT_EQ(hq_acm_shutdown(&link_.net, 1, 120), 0);
  EXPECT_EQ(link_.record.fd, fd);
  EXPECT_EQ(link_.record.type, IOS_TYPE_STREAM);
  link_.net.state = ACM_STATE_CONNECTING;
  EXPECT_EQ(hq_acm_shutdown(&link_.net, 1, 120), 0);
  EXPECT_EQ(link_.record.type, IOS_TYPE_NONE);
  EXPECT_EQ(link_.net.state, ACM_STATE_IDLE);
}

TEST_F(LinkTest, ShutdownOfAnOperationalLinkTellsServerAndModules) {
  // Sub-modules: connected and online, connected but offline, rejected.
  const ModuleConfApi sub{};
  const std::uint32_t states[][2] = {{ACM_SLAVE_CONNECTED, 1}, {ACM_SLAVE_CONNECTED, 0},
                                     {ACM_SLAVE_REJECTED, 1}};
  for (const auto& st : states) {
    AcmModule* m = hq_acm_attach_module(1, 1, "sub", &sub, nullptr, &link_.net, nullptr);
    ASSERT_NE(m, nullptr);
    m->slave_state = st[0];
    m->online = st[1];
    // Set on all three sub-modules, since the clean-up clears this mark whatever their state, the
    // rejected one included.
    m->reconfigure = 1;
  }
  ASSERT_EQ(hq_net_initialize(&link_.net, HQ_LINK_MAIN), 0);
  link_.net.state = ACM_STATE_OPERATIONAL;
  hq_acm_features = 0x1;
  acm_module_table[0].addressed = 1;
  // A lambda without captures is needed for the function pointer, and it can still reach a static
  // variable. It is initialised only once, hence the separate reset to 0.
  static int sends;
  sends = 0;
  link_test_set_transmit([](NetHandle*, const void*, int) {
    ++sends;
    return 0;
  });
  EXPECT_EQ(hq_acm_shutdown(&link_.net, 5, 120), 0);
  link_test_set_transmit(nullptr);
  // The slave disconnect of the connected online sub-module only, then the
  // master's own disconnect and clean-up.
  EXPECT_EQ(sends, 2);
  EXPECT_EQ(acm_module_table[1].online, 0u);
  EXPECT_EQ(acm_module_table[2].online, 0u);
  // The rejected module was not connected, so shutdown does not touch its online field.
  EXPECT_EQ(acm_module_table[3].online, 1u);
  EXPECT_EQ(acm_module_table[0].addressed, 0);
  EXPECT_EQ(g_states, (std::vector<std::pair<int, int>>{{0, 0}}));
  EXPECT_EQ(link_.net.state, ACM_STATE_IDLE);
  EXPECT_EQ(hq_acm_features, 0u);
  for (int i = 1; i <= 3; ++i) EXPECT_EQ(acm_module_table[i].reconfigure, 0);
}

TEST_F(LinkTest, OnlyTheMainLinkKeepsItsCipherContext) {
  // A baseline of live allocations: initialising adds exactly one block, the cipher context, and
  // terminating a tunnel must return to this number.
  const std::size_t blocks = KX_alloc_test_live_blocks();
  AcmLink tunnel{};
  tunnel.net.modules = acm_module_table;
  ASSERT_EQ(hq_net_initialize(&tunnel.net, HQ_NET_KEEP_MODULES | HQ_LINK_TUNNEL), 0);
  EXPECT_EQ(tunnel.net.link_letter, 'D');
  EXPECT_EQ(tunnel.net.modules, acm_module_table);
  ASSERT_NE(tunnel.net.cipher, nullptr);
  EXPECT_EQ(KX_alloc_test_live_blocks(), blocks + 1);
  hq_net_terminate(&tunnel.net);
  EXPECT_EQ(tunnel.net.cipher, nullptr);
  EXPECT_EQ(KX_alloc_test_live_blocks(), blocks);

  ASSERT_EQ(hq_net_initialize(&link_.net, HQ_LINK_MAIN), 0);
  // Comparing the pointer after a terminate and a new initialise shows that the context was
  // reused, not freed and allocated again.
  hq_crypto_context* kept = link_.net.cipher;
  hq_net_terminate(&link_.net);
  ASSERT_EQ(hq_net_initialize(&link_.net, HQ_LINK_MAIN), 0);
  EXPECT_EQ(link_.net.cipher, kept) << "the main link's context lives through restarts";
}

// ---------------------------------------------------------------------------
// The server's reboot request
// ---------------------------------------------------------------------------

std::vector<std::string>* g_calls = nullptr;
// Writes the call with its arguments into the shared list, where record_reboot adds its own, so
// the order of the two can be checked.
int record_shutdown(NetHandle*, std::uint8_t reason, int value) {
  g_calls->push_back("shutdown " + std::to_string(reason) + " " + std::to_string(value));
  return 0;
}
int record_reboot(int seconds) {
  g_calls->push_back("reboot " + std::to_string(seconds));
  return 0;
}

TEST_F(LinkTest, RebootRefusedWhileInhibitedOrTransferringElseShutdownFirst) {
  std::vector<std::string> calls;
  g_calls = &calls;
  const HqAcmTestScript script = {nullptr, record_shutdown, nullptr};
  hq_acm_test_set_script(&script);
  api_.control.reboot = record_reboot;
  // The placeholder in the reason is deliberate: the expected line contains it unchanged, so the
  // text must not be used as a format string.
  api_.control.reboot_inhibit = "Panel busy (%s)";
  EXPECT_EQ(hq_conf_reboot(), -1);
  EXPECT_EQ(matching("3 Panel busy (%s)").size(), 1u) << "the reason is logged as text";
  api_.control.reboot_inhibit = nullptr;
  // A running transfer refuses the reboot on its own, as the inhibit reason has just been removed.
  hq_upgrade_active_count = 1;
  EXPECT_EQ(hq_conf_reboot(), -1);
  hq_upgrade_active_count = 0;
  // Neither refusal may have shut the link down, or the appliance would lose its server without
  // rebooting.
  EXPECT_TRUE(calls.empty());
  EXPECT_EQ(hq_conf_reboot(), 0);
  ASSERT_FALSE(calls.empty());
  EXPECT_EQ(calls.front(), "shutdown 3 120");
  EXPECT_EQ(calls.size(), 2u);
  // Only the start of the entry is compared, so the delay in seconds may change without breaking
  // the test.
  EXPECT_EQ(calls.back().rfind("reboot ", 0), 0u) << "then the platform reboots";
  hq_acm_test_set_script(nullptr);
  g_calls = nullptr;
}

// ---------------------------------------------------------------------------
// Clock, setup record, re-enable
// ---------------------------------------------------------------------------

std::int64_t g_now = 0;
std::int64_t test_now() { return g_now; }

TEST(HostClock, UnsetClockReadsAsTheYear2000) {
  hq_conf_test_set_clock(test_now);
  // 946684800 is the start of the year 2000 in UTC and a whole number of days. Earlier times keep
  // only their seconds within the day: 946684800 - 86400 + 5 leaves 5 and gives 946684805. A
  // negative time gives the start of 2000 itself, and later times pass unchanged.
  const std::pair<std::int64_t, std::uint32_t> rows[] = {
      {100, 946684800u + 100},
      {946684800, 946684800u},
      {946684801, 946684801u},
      {946684800 - 86400 + 5, 946684800u + 5},
      {-5, 946684800u},
  };
  for (const auto& r : rows) {
    g_now = r.first;
    EXPECT_EQ(hq_conf_get_ap_date_time(), r.second) << r.first;
  }
  hq_conf_test_set_clock(nullptr);
  hq_conf_test_reset_uptime();
  EXPECT_EQ(hq_conf_get_ap_uptime(), 0u);
}

using ServerSetup = brv_test::ConfigTest;

TEST_F(ServerSetup, ActiveSetupFromTheParameterStore) {
  ASSERT_EQ(KX_init_config(nullptr), 0);
  // Outside the range of known protocols, so it is read as 0; the valid 3 further down is kept.
  set_param(PARAM_PROTOCOL, "9");
  set_param(PARAM_PROXY_ADDRESS, "#px.test:3128");
  set_param(PARAM_SERVER, "hq1.test");
  HqSetup setup{};
  // Preset to show that reading the active setup clears the mark.
  setup.disabled = 1;
  HqSetupGetActive(&setup, 1);
  EXPECT_EQ(setup.protocol, 0);
  EXPECT_EQ(setup.proxy_address[0], '\0');
  EXPECT_EQ(setup.disabled, 0);
  EXPECT_EQ(std::string(setup.setup_name), "[Active]");
  EXPECT_EQ(std::string(setup.server), "hq1.test");
  // With 0 the proxy text is returned as stored, including the '#' that switches it off, whereas 1
  // above turned such an entry into an empty one.
  HqSetupGetActive(&setup, 0);
  EXPECT_EQ(std::string(setup.proxy_address), "#px.test:3128");
  set_param(PARAM_PROTOCOL, "3");
  HqSetupGetActive(&setup, 0);
  EXPECT_EQ(setup.protocol, 3);
}

TEST_F(ServerSetup, ActivatingWritesOnlyWhatDiffersAndRefusesAnIncompleteSetup) {
  ASSERT_EQ(KX_init_config(nullptr), 0);
  set_param(PARAM_SERVER, "hq1.test");
  set_param(PARAM_NAME, "panel");
  set_param(PARAM_DOMAIN, "plant");
  HqSetup setup{};
  HqSetupGetActive(&setup, 0);
  EXPECT_EQ(HqSetupSetActive(&setup), 0) << "nothing differs";
  std::snprintf(setup.name, sizeof setup.name, "press");
  setup.protocol = 2;
  // The result is the number of parameters written: the name and the protocol differ, so 2.
  EXPECT_EQ(HqSetupSetActive(&setup), 2);
  EXPECT_EQ(std::string(get_param(PARAM_NAME)), "press");
  EXPECT_EQ(get_iparam(PARAM_PROTOCOL), 2u);
  EXPECT_NE(brv_test::read_file(dir_.path() + "/brv.txt").find("Name=press"), std::string::npos)
      << "a change is saved";

  std::snprintf(setup.setup_name, sizeof setup.setup_name, "Backup");
  setup.domain[0] = '\0';
  setup.disabled = 1;
  // A refusal also returns 0, the same as "nothing differs", so only the log line tells them
  // apart. The stored domain must survive although the setup's own is empty.
  EXPECT_EQ(HqSetupSetActive(&setup), 0);
  EXPECT_EQ(std::string(get_param(PARAM_DOMAIN)), "plant");
  bool logged = false;
  for (const auto& l : brv_test::captured_log()) {
    logged |= l.level == 3 && l.text == "Cannot activate HQ Setup 'Backup': disabled";
  }
  EXPECT_TRUE(logged);
}

TEST(Reenable, ClearsADisableButNotADeletion) {
  NetHandle link{};
  link.state = ACM_STATE_REFUSED;
  link.server_count = 2;
  // A deletion, -1, cannot be lifted locally: the call gives 9 and keeps the server list. A
  // disable, 1, is cleared and the link goes back to idle.
  hq_acm_appliance_disabled = -1;
  EXPECT_EQ(hq_acm_reenable(&link), 9);
  EXPECT_EQ(link.server_count, 2);
  hq_acm_appliance_disabled = 1;
  EXPECT_EQ(hq_acm_reenable(&link), 0);
  EXPECT_EQ(hq_acm_appliance_disabled, 0);
  EXPECT_EQ(link.state, ACM_STATE_IDLE);
  EXPECT_EQ(link.server_count, 0) << "the next configuration read counts as a change";
}

}  // namespace
