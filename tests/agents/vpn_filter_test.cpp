// VPN target filters: a table of filter texts and the targets each lets
// through or refuses (every target kind, port lists, negation, the agents
// filter with its owner online or offline, the appliance's own web UI port
// that no filter opens), the texts that are refused as "Invalid filter", and
// the list built from the arguments with its default device filter.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <cstring>
#include <string>
#include <vector>

#include "agents/agent_manager.h"
#include "agents/agent_params.h"
#include "agents/device_agent.h"
#include "agents/vpn_filter.h"
#include "agents/vpn_frames.h"
#include "core/approval.h"
#include "core/lib/host_api.h"
#include "core/lib/kx_alloc.h"
#include "core/lib/kx_syslog.h"
#include "core/lib/test_hooks.h"
#include "link/acm_module.h"
#include "tests/support/test_support.h"

namespace {

using brv_test::count_log;

// Runs the filter parser and the target check on one agent, own_, whose device is 10.1.1.5. A test
// builds the agent's list with build() or adds single texts with vpn_ui_parse_filter(), then reads
// decisions through verdict() or through the connect and query calls. Addresses go to the check in
// host byte order, which this helper provides, while the agent and the hosting address keep
// network order. The agent table and the hosting address are process-wide, so the fixture saves
// and restores them, and it compares live allocation blocks to find leaks.
std::uint32_t ip(const char* dotted) { return ntohl(inet_addr(dotted)); }

// An agent with its status, module and name in one object. The agent points into its own siblings,
// so the object must stay where it was built: a copy would still point at the first one's members.
struct TestAgent {
  DeviceAgent agent{};
  AgentStatusEntry status{};
  AcmModule module{};
  char name[16] = "vpn";
  char type[8] = "ZZ:VPN";

  TestAgent(const char* device, const char* ports, bool online) {
    agent.name = name;
    std::memcpy(agent.type, type, sizeof type);
    agent.status = &status;
    agent.module = &module;
    agent.device.sin_addr.s_addr = inet_addr(device);
    // The field is a plain char*, but the tests pass string literals, so nothing may write through
    // it.
    agent.device_port = const_cast<char*>(ports);
    status.online = online ? 1 : 0;
  }
};

class VpnFilterTest : public ::testing::Test {
 protected:
  // The baseline is taken last, so blocks that the setup itself allocates do not count as leaks of
  // the test.
  void SetUp() override {
    brv_test::use_capturing_host(&api_);
    saved_hosting_ = hosting_ip();
    set_hosting_ip(inet_addr("192.0.2.10"));
    saved_count_ = hq_agent_count;
    std::memcpy(saved_table_, hq_agent_table, sizeof saved_table_);
    baseline_ = KX_alloc_test_live_blocks();
  }
  // The order matters: filters, arguments and the failed status are released before the live
  // blocks are compared with the baseline. The saved table goes back because tests fill it with
  // agents on their own stack, which later tests must not find.
  void TearDown() override {
    vpn_ui_free_filters(&own_.agent);
    HqAgentFreeArgs(&args_);
    reset_failed_status();
    KX_alloc_test_fail_nth(0, false);
    EXPECT_EQ(KX_alloc_test_live_blocks(), baseline_);
    std::memcpy(hq_agent_table, saved_table_, sizeof saved_table_);
    hq_agent_count = saved_count_;
    set_hosting_ip(saved_hosting_);
    KX_debug_level = 0;
    // api_ is a member of the fixture and goes away with it, so the global pointer must not
    // outlast the test.
    KX_brv_api = nullptr;
  }

  // Builds the agent's list from a cfg text of F1..F9 arguments.
  int build(const char* cfg) {
    // The old arguments and list go first: a list that is already built is not built again, so
    // without the free a second call in the same test would keep the filters of the first.
    HqAgentFreeArgs(&args_);
    vpn_ui_free_filters(&own_.agent);
    (void)HqAgentParseArgs(cfg, &args_, 0);
    return vpn_ui_parse_filters(&own_.agent, args_);
  }
  // Gives the status and the id of the deciding filter as one text, such as "64 1". 64 lets
  // through, 66 means the owner is offline, 67 blocks. The id is the argument's digit, 'd' for the
  // default device filter, '%' for the profile line, 'W' for the web UI port, or 'Z' when no
  // filter matched.
  std::string verdict(const char* address, unsigned port) {
    // An id that the check leaves unset shows up as '?', which no expected text contains.
    char id = '?';
    const int v = vpn_ui_check_target(&own_.agent, own_.agent.vpn_filters, ip(address), port, &id);
    return std::to_string(v) + " " + id;
  }

  HostApi api_{};
  TestAgent own_{"10.1.1.5", nullptr, true};
  AgentArg* args_ = nullptr;
  std::uint32_t saved_hosting_ = 0;
  int saved_count_ = 0;
  DeviceAgent* saved_table_[AGENT_TABLE_MAX] = {};
  std::size_t baseline_ = 0;
};

struct Case {
  const char* address;
  unsigned port;
  const char* expected;  // "verdict id"
};
struct FilterRow {
  const char* cfg;
  const char* device_ports;  // ports given with the device address, or none
  std::vector<Case> cases;
};

TEST_F(VpnFilterTest, FilterTextsDecideTargets) {
  const std::vector<FilterRow> rows = {
      {"F1=10.1.1.20-30:6000-6002,10000 F2=10.1.1.0/24:5900 F3=host:443;!*:443",
       nullptr,
       {{"10.1.1.25", 10000, "64 1"},
        {"10.1.1.20", 6002, "64 1"},
        {"10.1.1.30", 6000, "64 1"},
        {"10.1.1.31", 6000, "67 Z"},
        {"10.1.1.25", 6003, "67 Z"},
        {"10.1.1.200", 5900, "64 2"},
        {"10.1.2.1", 5900, "67 Z"},
        {"127.0.0.1", 443, "64 3"},
        {"192.0.2.10", 443, "64 3"},
        {"8.8.8.8", 443, "67 3"},
        {"8.8.8.8", 80, "67 Z"},
        {"10.1.1.5", 80, "64 d"},
        {"10.1.1.5", 443, "67 3"}}},
      // Subnets by prefix and by mask; '-' blocks like '!'; the first match decides.
      {"F1=-10.2.0.7 F2=10.2.0.0/16 F3=192.168.5.9/255.255.255.0:80 F4=0.0.0.0/0:22",
       nullptr,
       {{"10.2.0.7", 1, "67 1"},
        {"10.2.200.1", 1, "64 2"},
        {"10.3.0.0", 22, "64 4"},
        {"192.168.5.200", 80, "64 3"},
        {"192.168.5.200", 81, "67 Z"}}},
      // Empty and '*' targets, '*' ports ending the list, the short range form,
      // ports above 65535 counting as 65535.
      {"F1=:8080-90 F2=*:7,*,garbage F3=10.9.9.9:65000-99999",
       nullptr,
       {{"1.2.3.4", 8085, "64 1"},
        {"1.2.3.4", 8091, "64 2"},
        {"10.9.9.9", 65535, "64 2"}}},
      {"F1=!10.1.1.0/24:1-100 F2=10.9.9.9:65000-99999 F3=1.1.1.1:70000",
       nullptr,
       {{"10.1.1.5", 100, "67 1"},
        {"10.1.1.5", 101, "64 d"},
        {"10.9.9.9", 65535, "64 2"},
        {"1.1.1.1", 65535, "64 3"},
        {"1.1.1.1", 65534, "67 Z"}}},
      // A device filter replaces the default one; braces stand for their content
      // when the device address has no ports.
      {"F1=dev:{10000}", nullptr, {{"10.1.1.5", 10000, "64 1"}, {"10.1.1.5", 80, "67 Z"}}},
      {"F1=device:{10000},20", "502,600-601",
       {{"10.1.1.5", 502, "64 1"},
        {"10.1.1.5", 601, "64 1"},
        {"10.1.1.5", 20, "64 1"},
        {"10.1.1.5", 10000, "67 Z"}}},
      {"F1=d:{}", nullptr, {{"10.1.1.5", 80, "64 1"}}},
      {"", "502", {{"10.1.1.5", 502, "64 d"}, {"10.1.1.5", 503, "67 Z"}}},
      {"F1=#10.1.1.1 F2=", nullptr, {{"10.1.1.1", 80, "67 Z"}, {"10.1.1.5", 80, "64 d"}}},
      // The appliance: 127/8 and the hosting address.
      {"F1=pc", nullptr, {{"127.200.0.1", 5, "64 1"}, {"192.0.2.10", 5, "64 1"}, {"192.0.2.11", 5, "67 Z"}}},
      {"F1=bv:22 F2=!host", nullptr, {{"127.0.0.1", 22, "64 1"}, {"127.0.0.1", 23, "67 2"}}},
      // Agents: the device of an attached agent, online 64, offline 66; its
      // ports are ignored; an address that no agent owns does not match.
      {"F1=agents:1 F2=*:9",
       nullptr,
       {{"10.7.0.1", 80, "64 1"},
        {"10.7.0.2", 80, "66 1"},
        {"10.7.0.3", 80, "67 Z"},
        {"10.7.0.3", 9, "64 2"},
        {"10.1.1.5", 80, "64 1"}}},
      {"F1=!agents", nullptr, {{"10.7.0.1", 80, "67 1"}, {"10.7.0.2", 80, "67 1"}}},
  };
  TestAgent online("10.7.0.1", nullptr, true);
  TestAgent offline("10.7.0.2", nullptr, false);
  TestAgent detached("10.7.0.3", nullptr, true);
  // Without a module the agent counts as not attached, so the agents filter passes over its device
  // although it is in the table and online.
  detached.agent.module = nullptr;
  hq_agent_table[0] = &online.agent;
  hq_agent_table[1] = &offline.agent;
  hq_agent_table[2] = &detached.agent;
  hq_agent_count = 3;
  for (const FilterRow& row : rows) {
    own_.agent.device_port = const_cast<char*>(row.device_ports);
    SCOPED_TRACE(row.cfg);
    ASSERT_EQ(build(row.cfg), 0);
    for (const Case& c : row.cases) {
      EXPECT_EQ(verdict(c.address, c.port), c.expected) << c.address << ":" << c.port;
    }
  }
}

// The web UI's own port on the appliance is never a target, whatever allows it.
TEST_F(VpnFilterTest, WebUiPortOnTheApplianceIsRefusedByEveryFilter) {
  // F1 allows the appliance, F2 everything and F3 this exact port, so a refusal with id 'W' can
  // only come from a rule that stands above the list.
  ASSERT_EQ(build("F1=host F2=* F3=127.0.0.1:11444"), 0);
  EXPECT_EQ(verdict("127.0.0.1", 11444), "67 W");
  EXPECT_EQ(verdict("127.9.9.9", 11444), "67 W");
  EXPECT_EQ(verdict("192.0.2.10", 11444), "67 W");
  // Elsewhere, and on other ports of the appliance, the filters decide.
  EXPECT_EQ(verdict("10.1.1.9", 11444), "64 2");
  // The same address one port higher is decided by F1, the first match.
  EXPECT_EQ(verdict("127.0.0.1", 11445), "64 1");
}

TEST_F(VpnFilterTest, InvalidFiltersFailTheAgentAndAddNothing) {
  // Holds "1,2,...,257", one port more than an entry takes. Neighbouring ports are not merged into
  // one range, or the text would be accepted.
  std::string many = "1";
  for (int i = 2; i <= 257; ++i) many += "," + std::to_string(i);
  const std::vector<std::string> invalid = {
      "10.1.1.10-5",      "10.0.0.0/33",        "10.1.1.1-255",      "10.1.1.1-0",
      "10.1.1.1-",        "10.1.1.1/",          "10.1.1.1/1.2.3",    "10.1.1.1/24-3",
      "10.1.1",           "10.1.1.256",         "x10",               "10.1.1.1:",
      "10.1.1.1:80,",     "10.1.1.1:,80",       "10.1.1.1:8090-80",  "10.1.1.1:80-",
      "10.1.1.1:abc",     "10.1.1.1:{80",       "10.1.1.1:{{80}}",   "10.1.1.1:80x",
      "10.1.1.1:{80}x",   "*:1;10.1.1.1:" + many, "10.1.1.1;zz",       "!q",
      "10.1.1.1:8080-" + std::string(40, '0'),
  };
  // A valid entry stands in the list first, so the checks in the loop show both that a refused
  // text leaves nothing behind and that it does not remove earlier entries.
  ASSERT_EQ(vpn_ui_parse_filter(&own_.agent, "10.5.5.5", '%'), 0);
  for (const std::string& text : invalid) {
    SCOPED_TRACE(text);
    brv_test::captured_log().clear();
    EXPECT_EQ(vpn_ui_parse_filter(&own_.agent, text.c_str(), '1'), 1);
    const std::string line = "vpn: Invalid filter: " + text;
    if (line.size() < 200) {
      EXPECT_EQ(count_log(KX_LOG_ERROR, line), 1);
    } else {
      // Only the text with 257 ports, over 900 characters, comes here. Comparing the first 200
      // keeps the check independent of how much of a long line is logged.
      EXPECT_EQ(brv_test::count_log_prefix(KX_LOG_ERROR, line.substr(0, 200)), 1);
    }
    ASSERT_NE(own_.agent.vpn_filters, nullptr);
    EXPECT_EQ(own_.agent.vpn_filters->next, nullptr);
  }
  // Belongs to the last text of the table. Only its first three zeros are compared, so the
  // recorded text may be shortened.
  EXPECT_NE(std::string(hq_agent_failed_list->text).find("\t*ERROR\tInvalid filter: 10.1.1.1:8080-000"), std::string::npos);
  // 256 ranges are the most an entry holds.
  EXPECT_EQ(vpn_ui_parse_filter(&own_.agent, ("10.1.1.1:" + many.substr(0, many.rfind(','))).c_str(), '1'), 0);
  brv_test::captured_log().clear();
  EXPECT_EQ(vpn_ui_parse_filter(&own_.agent, "10.1.1.1:80x", '1'), 1);
  EXPECT_EQ(count_log(KX_LOG_ERROR, "Error in port specification: 80x"), 1);
}

TEST_F(VpnFilterTest, FirstInvalidArgumentFreesTheWholeList) {
  ASSERT_EQ(vpn_ui_parse_filter(&own_.agent, "10.5.5.5", '%'), 0);
  (void)HqAgentParseArgs("F1=10.1.1.1 F2=10.0.0.0/33 F3=10.3.3.3", &args_, 0);
  // Unlike a single refused text, a bad argument empties the list completely: the profile line's
  // entry and F1's go too, and the flags return to 0.
  EXPECT_EQ(vpn_ui_parse_filters(&own_.agent, args_), 1);
  EXPECT_EQ(own_.agent.vpn_filters, nullptr);
  EXPECT_EQ(own_.agent.vpn_filter_words[0], 0u);
  EXPECT_EQ(count_log(KX_LOG_ERROR, "vpn: Invalid filter: 10.0.0.0/33"), 1);
}

// The list is built once; the profile line's entries come first; each entry is logged.
TEST_F(VpnFilterTest, ListIsBuiltOnceAfterTheProfileLineAndLogged) {
  ASSERT_EQ(vpn_ui_parse_filter(&own_.agent, "!10.1.1.5:23", '%'), 0);
  ASSERT_EQ(vpn_ui_parse_filters(&own_.agent, nullptr), 0);
  // A second call succeeds but must add nothing; another default device filter would make the ids
  // "%dd".
  ASSERT_EQ(vpn_ui_parse_filters(&own_.agent, nullptr), 0);
  std::string ids;
  for (const AgentVpnFilter* f = own_.agent.vpn_filters; f != nullptr; f = f->next) ids += f->id;
  EXPECT_EQ(ids, "%d");
  EXPECT_EQ(own_.agent.vpn_filter_words[0], VPN_FILTERS_PARSED | VPN_FILTERS_DEVICE);
  // The profile line's block comes before the default filter that would allow the whole device, so
  // it decides.
  EXPECT_EQ(verdict("10.1.1.5", 23), "67 %");
  // An entry with ports is logged once per range, with the range's index after the id, as in
  // "#%.0"; one without ports has no index.
  EXPECT_EQ(count_log(KX_LOG_DEBUG, "Agent vpn: VPN filter #%.0: 10.1.1.5:23 => block"), 1);
  EXPECT_EQ(count_log(KX_LOG_DEBUG, "Agent vpn: VPN filter #d: 10.1.1.5 => allow"), 1);
  // Three parts make three entries, all with id 1.
  ASSERT_EQ(vpn_ui_parse_filter(&own_.agent, "10.1.1.1-9:5-6;agents;host", '1'), 0);
  EXPECT_EQ(count_log(KX_LOG_DEBUG, "Agent vpn: VPN filter #1.0: 10.1.1.1-10.1.1.9:5-6 => allow"), 1);
  EXPECT_EQ(count_log(KX_LOG_DEBUG, "Agent vpn: VPN filter #1: [agents] => allow"), 1);
  EXPECT_EQ(count_log(KX_LOG_DEBUG, "Agent vpn: VPN filter #1: [host] => allow"), 1);
}

// A connect is decided before any socket: parsed, checked, logged.
TEST_F(VpnFilterTest, ConnectAndQueryRequestsAreAnsweredFromTheFilters) {
  ASSERT_EQ(build("F1=10.1.1.20-30:6000-6002,10000 F2=!10.1.1.40"), 0);
  // The address and port are compared only in rows without a log text, that is, for accepted
  // targets.
  struct Row {
    std::string text;
    int status;
    std::uint32_t address;
    unsigned port;
    const char* log;  // level 4, or none
  };
  const std::vector<Row> rows = {
      {"tcp:10.1.1.25:10000", VPN_STATUS_OK, ip("10.1.1.25"), 10000, nullptr},
      {"tcp:*:*", VPN_STATUS_OK, ip("10.1.1.5"), 502, nullptr},
      {"", VPN_STATUS_FAILED, 0, 0, "Failed to parse VPN target "},
      {"tcp:10.1.1.25:0", VPN_STATUS_FAILED, 0, 0, "Failed to parse VPN target tcp:10.1.1.25:0"},
      {"tcp:8.8.8.8:80", VPN_STATUS_BLOCKED, 0, 0, "vpn[FZ]: Reject connection to 8.8.8.8:80"},
      {"tcp:10.1.1.40:80", VPN_STATUS_BLOCKED, 0, 0, "vpn[F2]: Reject connection to 10.1.1.40:80"},
      {"tcp:127.0.0.1:11444", VPN_STATUS_BLOCKED, 0, 0, "vpn[FW]: Reject connection to 127.0.0.1:11444"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.text);
    brv_test::captured_log().clear();
    // The payload points into row.text and is bounded by the length alone, so the text must live
    // until the call returns.
    const VpnFrame f{VPN_CMD_CONNECT, 3, static_cast<std::uint16_t>(row.text.size()),
                     reinterpret_cast<const std::uint8_t*>(row.text.data())};
    VpnTarget t{};
    EXPECT_EQ(vpn_connect_status(&own_.agent, true, &f, ip("10.1.1.5"), 502, &t), row.status);
    EXPECT_EQ(count_log(KX_LOG_DEBUG, "Parse VPN target '" + row.text + "'"), 1);
    if (row.log != nullptr) {
      EXPECT_EQ(count_log(KX_LOG_WARN, row.log), 1);
    } else {
      EXPECT_EQ(t.address, row.address);
      EXPECT_EQ(t.port, row.port);
    }
  }
  TestAgent other("10.7.0.2", nullptr, false);
  hq_agent_table[0] = &other.agent;
  hq_agent_count = 1;
  ASSERT_EQ(vpn_ui_parse_filter(&own_.agent, "agents", '3'), 0);
  const std::string q = "10.7.0.2";
  const VpnFrame query{VPN_CMD_QUERY, 0, static_cast<std::uint16_t>(q.size()),
                       reinterpret_cast<const std::uint8_t*>(q.data())};
  EXPECT_EQ(vpn_query_reply(&own_.agent, true, &query), VPN_STATUS_OWNER_OFFLINE);
  EXPECT_EQ(count_log(KX_LOG_DEBUG, "vpn: Query 10.7.0.2 => F3: 66"), 1);
}

// Every allocation that can fail is taken: the failure is recorded, nothing leaks.
TEST_F(VpnFilterTest, AllocationFailuresRecordOutOfMemoryAndLeakNothing) {
  (void)HqAgentParseArgs("F1=10.1.1.1;10.1.1.2:80 F2=host", &args_, 0);
  int failures = 0;
  // Run n lets the nth allocation fail. The loop ends with the first run that needs fewer than n
  // allocations, and that run must succeed.
  for (long n = 1; n < 50; ++n) {
    // Each run has to start from an unbuilt list, or the parse would return early without
    // allocating.
    vpn_ui_free_filters(&own_.agent);
    brv_test::captured_log().clear();
    KX_alloc_test_fail_nth(n, false);
    const int r = vpn_ui_parse_filters(&own_.agent, args_);
    const bool injected = KX_alloc_test_injected() > 0;
    KX_alloc_test_fail_nth(0, false);
    if (!injected) {
      EXPECT_EQ(r, 0);
      break;
    }
    ++failures;
    EXPECT_EQ(r, 1);
    EXPECT_EQ(own_.agent.vpn_filters, nullptr);
    EXPECT_EQ(count_log(KX_LOG_ERROR, "vpn: out of memory"), 1);
  }
  // The arguments give four entries: two from F1, one from F2 and the default device filter. Fewer
  // failures would mean that some entry's allocation was not reached.
  EXPECT_GE(failures, 4);
}

}  // namespace
