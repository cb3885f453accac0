// The services around the server's approval: the description of an accepted
// connection in its event, the values the server hands over, and starting
// and stopping the agents and relays as the approval changes.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <string>
#include <vector>

#include "core/approval.h"
#include "core/lib/brv_lib.h"
#include "core/brv_sdk.h"
#include "core/host_record.h"
#include "core/lib/kx_syslog.h"
#include "core/main_loop.h"
#include "core/store/params.h"
#include "core/test_hooks.h"
#include "link/test_hooks.h"
#include "tests/support/call_record.h"
#include "relays/relay_manager.h"
#include "link/link.h"
#include "tests/core/module_fixture.h"
#include "tests/support/test_support.h"

namespace {

using brv_test::TempDir;

// One host record and one directory serve the whole suite, while the log, call record and
// connection state start afresh for each test. The tests drive the callbacks directly and read the
// effects back from the call record, the log and the module's globals.
class ApprovalTest : public ::testing::Test {
 protected:
  // The order matters: the record is filled in before the SDK is loaded from it, and the
  // configuration is initialised last. A failed assertion ends the set-up there.
  static void SetUpTestSuite() {
    dir_ = new TempDir();
    ASSERT_EQ(brv_test::init_module_record(&record_, dir_->path()), 0);
    brv_sdk_load(&record_);
    ASSERT_EQ(KX_init_config(nullptr), 0);
  }
  static void TearDownTestSuite() {
    // The global API pointer is cleared before the directory object goes, so nothing reaches
    // through it after the suite.
    KX_brv_api = nullptr;
    delete dir_;
  }
  // Must be repeatable: tests also call it in their own body to get a clean state between rows.
  void SetUp() override {
    KX_clearlog();
    call_record_clear();
    // The relays report their main-loop calls into the same record.
    hq_relay_call_observer = [](const char* name) { call_record_add("%s", name); };
    link_test_journal_events(true);
    hq_driver_test_reset();
    link_test_set_script(nullptr);
    // Manual link by default, so the callback takes server and protocol from its arguments unless
    // a row switches this on.
    hq_net_set_main_link_automatic(0);
    active_conn = ActiveConnection{};
  }
  // Splits the call record into one string per call. A line counts only once its newline is seen,
  // so a tail cut off by the 64 KiB buffer would be dropped.
  static std::vector<std::string> journal() {
    std::vector<char> buf(65536);
    call_record_copy(buf.data(), buf.size());
    std::vector<std::string> lines;
    std::string cur;
    for (const char* p = buf.data(); *p != '\0'; ++p) {
      if (*p == '\n') {
        lines.push_back(cur);
        cur.clear();
      } else {
        cur.push_back(*p);
      }
    }
    return lines;
  }
  static std::string log() { return brv_test::stored_log(record_); }
  // The active server setup that the host callbacks read: two servers, the
  // configured protocol and a proxy (none: direct).
  static void use_setup(int protocol, const char* proxy) {
    HqSetup& setup = hq_driver_info.setup;
    // Cleared first, so no field of the previous row's setup survives.
    setup = HqSetup{};
    std::snprintf(setup.server, sizeof setup.server, "hq.example.com backup.example.com");
    setup.protocol = static_cast<std::uint8_t>(protocol);
    // A null proxy becomes the empty string, which means direct.
    std::snprintf(setup.proxy_address, sizeof setup.proxy_address, "%s", proxy ? proxy : "");
  }

  static TempDir* dir_;
  static HostApi record_;
};

TempDir* ApprovalTest::dir_ = nullptr;
HostApi ApprovalTest::record_{};

TEST_F(ApprovalTest, AcceptedConnectionText) {
  struct Row {
    bool automatic;
    // With an automatic link the callback gets 0 and has to find this value in active_conn.
    int protocol;            // used (argument, or the winner's)
    // A nonzero value that differs from the protocol used adds "(not default)": 1 used with 2
    // configured gets the suffix, 3 with 3 does not, and 0 never does here.
    int configured;
    const char* proxy_host;  // of the host callbacks
    const char* text;
  };
  const Row rows[] = {
      {true, 1, 0, nullptr, "acm://winner.example.com:443 via px.example.com:3128"},
      {true, 4, 0, nullptr, "tls://winner.example.com via px.example.com:3128"},
      {false, 1, 0, nullptr, "acm://hq.example.com:11444"},
      {false, 2, 0, nullptr, "tls://hq.example.com"},
      {false, 3, 3, nullptr, "http://hq.example.com"},
      {false, 1, 2, nullptr, "acm://hq.example.com:11444 (not default)"},
      {false, 5, 0, "proxy.example.com:8080", "http://hq.example.com via proxy.example.com:8080"},
      {false, 2, 0, "proxy.example.com:8080", "tls://hq.example.com"},  // no proxy for protocol 2
  };
  for (const Row& r : rows) {
    SetUp();
    hq_net_set_main_link_automatic(r.automatic ? 1 : 0);
    // The winner's data is filled in for manual rows too, so their expected texts also show that
    // it is ignored there.
    std::snprintf(active_conn.server, sizeof active_conn.server, "winner.example.com");
    active_conn.protocol = r.protocol;
    // Network byte order, as in any socket address. The port appears in the acm text as ":443";
    // the tls row leaves it out.
    active_conn.address.sin_port = htons(443);
    std::snprintf(active_conn.proxy, sizeof active_conn.proxy, "px.example.com");
    active_conn.proxy_port = 3128;
    use_setup(r.configured, r.proxy_host);
    // Any nonzero value will do: the check below needs to see the callback clear it.
    hq_loop.setup_deadline = 600;
    EXPECT_EQ(hq_connected_callback(nullptr, 0, r.automatic ? 0 : r.protocol), 0);
    const std::vector<std::string> j = journal();
    // Compares whole entries, so an unexpected suffix or proxy part fails the row as well.
    EXPECT_NE(std::find(j.begin(), j.end(), std::string("log_event_internal(3,") + r.text + ")"), j.end())
        << r.text << " / " << (j.empty() ? "" : j.back());
    EXPECT_EQ(hq_loop.setup_deadline, 0u);
    EXPECT_EQ(hq_loop.connected, 1);
  }
  // The second server of the list by its index.
  SetUp();
  use_setup(0, nullptr);
  // Index 1 picks the second name of the space-separated server list, and protocol 2 gives the tls
  // prefix without a port.
  hq_connected_callback(nullptr, 1, 2);
  const std::vector<std::string> j = journal();
  EXPECT_NE(std::find(j.begin(), j.end(), "log_event_internal(3,tls://backup.example.com)"), j.end());
}

TEST_F(ApprovalTest, AdoptsTheApplianceIdAndPublicName) {
  set_param(PARAM_HQ_APPLIANCE_ID, "0");
  set_param(PARAM_HQ_DNS_NAME, "");
  // An ID of 0 and an empty name count as not received, so the callback keeps the saved values and
  // logs that.
  hq_acm_appliance_id = 0;
  hq_acm_public_hostname[0] = '\0';
  hq_connected_callback(nullptr, 0, 1);
  std::string l = log();
  EXPECT_NE(l.find("Did NOT get HQ appliance ID from HQ. Using saved 0x00000000\n"), std::string::npos) << l;
  EXPECT_NE(l.find("Did NOT get HQ public DNS name from HQ. Using old \"\"\n"), std::string::npos) << l;

  // Without this the earlier lines would still be in the text searched next.
  KX_clearlog();
  hq_acm_appliance_id = 0x1234;
  std::snprintf(hq_acm_public_hostname, sizeof hq_acm_public_hostname, "plant7.example.com");
  hq_connected_callback(nullptr, 0, 1);
  l = log();
  EXPECT_NE(l.find("New appliance iD: 0x00001234 (old was 0x00000000)\n"), std::string::npos) << l;
  EXPECT_NE(l.find("New HQ Public DNS name: \"plant7.example.com\" (old \"\")\n"), std::string::npos) << l;
  // The new values must reach the stored parameters, not just the log; the repeated call below is
  // compared with them.
  EXPECT_EQ(get_iparam(PARAM_HQ_APPLIANCE_ID), 0x1234u);
  EXPECT_STREQ(get_param(PARAM_HQ_DNS_NAME), "plant7.example.com");

  // The same values again: nothing new to say.
  KX_clearlog();
  hq_connected_callback(nullptr, 0, 1);
  EXPECT_EQ(log().find("New "), std::string::npos) << log();
  // SetUp does not touch these two globals, so they are put back by hand for later tests.
  hq_acm_appliance_id = 0;
  hq_acm_public_hostname[0] = '\0';
}

TEST_F(ApprovalTest, SlavesFollowTheApproval) {
  // A disapproval while nothing runs only logs.
  hq_start_stop_slaves(0);
  EXPECT_TRUE(journal().empty());
  EXPECT_NE(log().find("Corrano Relay services disabled.\n"), std::string::npos);
  // Approval with relay access starts agents and relays; again, agents re-read.
  hq_access = HQ_ACCESS_RELAYS | HQ_ACCESS_HEARTBEAT;
  // Set beforehand so that the check below proves the start consumed the pending change.
  hq_loop.relay_change = 1;
  hq_start_stop_slaves(14);
  hq_start_stop_slaves(9);
  // Both approvals, 14 and 9, give the same pair of calls, agents before relays: any nonzero value
  // approves, and a repeat is not skipped.
  EXPECT_EQ(journal(), (std::vector<std::string>{"HqAgentInitialize(1)", "HqRelayInitialize",
                                                 "HqAgentInitialize(1)", "HqRelayInitialize"}));
  EXPECT_EQ(hq_loop.relay_change, 0);
  EXPECT_EQ(hq_loop.slaves_started, 1);
  call_record_clear();
  hq_start_stop_slaves(0);
  // Stopping keeps the same order; the agents are told by -1 instead of a separate function.
  EXPECT_EQ(journal(), (std::vector<std::string>{"HqAgentInitialize(-1)", "HqRelayDeinitialize"}));
  EXPECT_EQ(hq_loop.slaves_started, 0);
  // Heartbeat-only access starts no relays.
  call_record_clear();
  hq_access = HQ_ACCESS_HEARTBEAT;
  hq_start_stop_slaves(1);
  // The agents still start, since only the relays depend on the relay access bit.
  EXPECT_EQ(journal(), (std::vector<std::string>{"HqAgentInitialize(1)"}));
}

TEST_F(ApprovalTest, DomainTokenLine) {
  AcmModule m{};
  m.name = "8357:0A1B2C123456";
  m.version = 229;
  // No terminating zero, so the logged name has to be bounded by the length argument.
  const std::uint8_t token[] = {'p', 'l', 'a', 'n', 't'};
  hq_update_domain_token_callback(&m, 9, token, 5);
  hq_update_domain_token_callback(&m, 1, token, 0);
  m.version = 0;
  // With version 0 the callback logs nothing, which is why three calls leave two lines.
  hq_update_domain_token_callback(&m, 1, token, 5);
  // The second argument picks the wording: 9 gives "Auto attached", 1 gives "Attached". Length 0
  // shows as an empty quoted name although the token pointer is valid.
  EXPECT_EQ(log(), "8357:0A1B2C123456: Auto attached to domain plant\n"
                   "8357:0A1B2C123456: Attached to domain \"\"\n");
}

}  // namespace
