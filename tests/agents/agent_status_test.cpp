// Agents started from their records by the manager and the real start-up,
// attached to the real module table: their status lines through the agent
// states, every request letter of the status report against golden texts, a
// table of buffer sizes under which no answer runs past its buffer, the
// status-icon text, the module callbacks (name, status text, features,
// revision, approval states, Carrow events and results) and the activity
// counters behind the status display.
#include <gtest/gtest.h>

#include <arpa/inet.h>

#include <cstring>
#include <string>
#include <vector>

#include "agents/agent_conf.h"
#include "agents/agent_manager.h"
#include "agents/agent_startup.h"
#include "agents/agent_status.h"
#include "core/approval.h"
#include "core/lib/test_hooks.h"
#include "core/net/ipv4_util.h"
#include "core/lib/kx_alloc.h"
#include "core/lib/kx_syslog.h"
#include "core/main_loop.h"
#include "core/status.h"
#include "link/acm_module.h"
#include "link/master_module.h"
#include "relays/authorized_sources.h"
#include "relays/relay_records.h"
#include "tests/agents/agent_store_fixture.h"

namespace {

using brv_test::count_log;

// Each test writes its records and starts real agents from them, so the fixture's main job is to
// leave no global state or tracked memory behind. The live-block count taken at the end of SetUp
// must be reached again once the agents are shut down.
class AgentStatusTest : public brv_test::AgentStoreTest {
 protected:
  void SetUp() override {
    AgentStoreTest::SetUp();
    brv_status_initialize(&api_.status);
    std::memset(acm_module_table, 0, sizeof acm_module_table);
    hq_driver_info.master_type = 0x9002;
    hq_driver_info.master_version = 0x0304;
    hq_access = 0;
    HqAgentInitializeOnce();
    // Taken after the one-time set-up, so blocks which that call keeps belong to the baseline and
    // are not reported as left over.
    baseline_ = KX_alloc_test_live_blocks();
  }
  void TearDown() override {
    // Agents and authorized addresses go before the block count is compared. The base TearDown
    // comes after the comparison, because the baseline was taken with the base set-up already in
    // place.
    HqAgentDeinitialize();
    release_authorized_addresses();
    EXPECT_EQ(KX_alloc_test_live_blocks(), baseline_) << "memory left after the shutdown";
    std::memset(acm_module_table, 0, sizeof acm_module_table);
    hq_access = 0;
    // Plain globals that outlive a test: a session or hold left in them would change the status
    // display in the next one.
    hq_agent_tvx_sessions = hq_agent_remote_sessions = hq_agent_tvx_hold = 0;
    AgentStoreTest::TearDown();
  }
  // Replaces the whole set of records, since store_slots empties the slots beyond the given lines.
  // Agents are numbered by their place in hq_agent_table, which a failed record does not enter.
  void reconcile(const std::vector<std::string>& lines) {
    store_slots(lines);
    HqAgentInitialize(0);
  }
  static DeviceAgent* agent(int i) { return hq_agent_table[i]; }
  // Delivers the state through the module's own callback table, so flags and log lines change as
  // they would for a server message. The agent must already have its module attached.
  static void approve(int i, int state = ACM_HQ_APPROVED) {
    agent(i)->module->conf->inform_hq_state(agent(i)->module, state, 0);
  }
  // Request and answer share one buffer: the letters go in first and are overwritten. The returned
  // count includes the terminator, so 1 is an empty answer and becomes "", while 0 means no answer
  // and becomes "<0>".
  static std::string request(const std::string& req, int size = 8192) {
    std::vector<char> buf(static_cast<std::size_t>(size) + 1, '\0');
    std::memcpy(buf.data(), req.data(), req.size());
    const int n = agent_get_status(buf.data(), static_cast<int>(req.size()), size);
    return n > 0 ? std::string(buf.data(), static_cast<std::size_t>(n - 1)) : std::string("<0>");
  }
  // Adds " ok" when add_agent_status sets its flag, so one comparison covers both text and flag.
  // The counters it fills are dropped here.
  static std::string line(int i) {
    char text[64];
    int ok = 0;
    AgentCounters c{};
    add_agent_status(text, sizeof text, agent(i), &ok, &c);
    return std::string(text) + (ok != 0 ? " ok" : "");
  }
  std::size_t baseline_ = 0;
};

const char kWeb[] = "agent=ZZ:WWW name=Web sn=\"#w\" cfg=\"127.0.0.1\"";
const char kVnc[] = "agent=ZZ:VNC name=Vnc sn=\"#v\" cfg=\"127.0.0.2:5901 hqa=10.9.9.9 +on\"";
const char kBad[] = "agent=ZZ:NOPE name=Bad sn=\"#b\"";

TEST_F(AgentStatusTest, StatusLinesFollowTheAgentStates) {
  reconcile({kWeb});
  ASSERT_EQ(hq_agent_count, 1);
  DeviceAgent* a = agent(0);
  EXPECT_EQ(line(0), "00\tWAIT");  // up at once (no probe), waiting for the server
  approve(0);
  EXPECT_EQ(line(0), "00\tIDLE ok");
  a->open_channels = 2;
  a->relay_connections = 1;
  // 2 open channels and 1 relay connection are added up to 3. VPN connections stay out of that sum
  // and follow in parentheses.
  EXPECT_EQ(line(0), "00\tUP:3 ok");
  a->vpn_connections = 1;
  EXPECT_EQ(line(0), "00\tUP:3 (1) ok");
  a->open_channels = a->relay_connections = a->vpn_connections = 0;
  approve(0, ACM_HQ_NOT_APPROVED);
  // The flag stays set although approval is gone: it does not stand for approval, and only the
  // code and the text show the difference.
  EXPECT_EQ(line(0), "01\t*ATTACH ok");
  EXPECT_EQ(count_log(KX_LOG_WARN, "Agent Web: Not approved by Corrano Administrator"), 1);
  a->flags |= AGENT_FLAG_STARTING;
  // Starting outranks the missing approval and clears the flag. The ping answer that follows ends
  // this state, whichever way it turns out.
  EXPECT_EQ(line(0), "30\tSTARTING");
  agent_ping_response(a, 0);
  EXPECT_EQ(line(0), "20\t*DOWN");
  EXPECT_EQ(count_log(KX_LOG_INFO, "Agent Web #0: offline"), 1);
  agent_ping_response(a, 1);
  EXPECT_EQ(line(0), "00\tWAIT");  // up again but not approved: waiting
  EXPECT_EQ(agent_module_online(a->module), 0);
  // Set by hand to show that the callback's result follows this field: 0 while it is set,
  // ACM_OFFLINE once it is clear.
  a->status->online = 0;
  EXPECT_EQ(agent_module_online(a->module), ACM_OFFLINE);
  a->status->online = 1;
  // A Carrow client without a mode from the server is not connected.
  a->flags = (a->flags | AGENT_FLAG_CARROW_CLIENT | AGENT_FLAG_CARROW | AGENT_FLAG_APPROVED) & ~AGENT_FLAG_WAITING;
  EXPECT_EQ(line(0), "00\t*N/C");
}

TEST_F(AgentStatusTest, EveryRequestLetterAgainstGoldenTexts) {
  reconcile({kWeb, kVnc, kBad});
  // Three records but two agents: the unknown type gets no table entry and lives on only as a
  // failure, which "A" and "B" report and "T" leaves out.
  ASSERT_EQ(hq_agent_count, 2);
  approve(0);
  approve(1);
  agent(1)->connections = 1234567;
  // Larger than 32 bits can hold, so a narrowed counter would show. The report groups byte counts
  // with commas but prints the connection count plain.
  agent(1)->bytes_to_server = 9876543210ull;
  EXPECT_EQ(request("A"),
            "ZZ:WWW\t#w\t00\tIDLE\n"
            "ZZ:VNC\t#v\t00\tIDLE\n"
            "ZZ:NOPE\t#b\t90\t*ERROR\tNo Device Definition for Agent type 'ZZ:NOPE'\n");
  EXPECT_EQ(request("B"), "2 up\t1 failed");
  EXPECT_EQ(request("T"),
            "36865\t16\t00\tIDLE\t\tWeb\tWeb access (WWW)\t#w\t127.0.0.1\t0\t0\t0\t0\t0\t0\n"
            "36865\t16\t00\tIDLE\t\tVnc\tRemote Desktop (VNC)\t#v\t127.0.0.2\t1234567\t0\t0\t0\t9,876,543,210\t0\n");
  EXPECT_EQ(request(""), request("T"));
  // Not the number of approved agents, which is 2 here. It drops to 0 below when Vnc alone loses
  // its approval, and Vnc also owns the single row of "R".
  EXPECT_EQ(request("N"), "1");
  EXPECT_EQ(request("R"), "D1\t\tTCP\t#v.1\tVnc(1)\t10.9.9.9:5901\t127.0.0.2:5901\t20\t0\t[_]\t\t\n");
  EXPECT_EQ(request("Y"), "");
  // A digit after the letter makes the difference: "C3" gets no answer at all, while a bare "C"
  // gets an empty one.
  EXPECT_EQ(request("C3"), "<0>");
  EXPECT_EQ(request("C"), "");
  EXPECT_EQ(request("Q"), "");
  approve(1, ACM_HQ_NOT_APPROVED);
  EXPECT_EQ(request("N"), "0");
  EXPECT_EQ(request("B"), "1 up\t1 failed, 1 not approved");
  agent_ping_response(agent(0), 0);
  agent(1)->flags |= AGENT_FLAG_STARTING;
  // Vnc is still not approved, but a starting agent is counted as starting only, so the "not
  // approved" part disappears.
  EXPECT_EQ(request("B"), "1 down, 1 starting\t1 failed");
  // Failures are kept apart from the agent table, so both have to be cleared before the summary is
  // empty.
  reset_failed_status();
  HqAgentDeinitialize();
  EXPECT_EQ(request("B"), "");
}

TEST_F(AgentStatusTest, NoAnswerRunsPastItsBuffer) {
  std::vector<std::string> records;
  // Twelve names of 40 characters make 480 characters of names alone, so a full listing cannot fit
  // the smaller sizes and has to be cut.
  for (int i = 0; i < 12; ++i) {
    records.push_back("agent=ZZ:VNC name=" + std::string(40, static_cast<char>('a' + i)) + " sn=\"#" +
                      std::to_string(i) + "\" cfg=\"127.0.0." + std::to_string(i + 1) + " hqa=10.9.9.9 +on\"");
  }
  records.push_back(kBad);
  reconcile(records);
  for (int i = 0; i < hq_agent_count; ++i) approve(i);
  const char* letters[] = {"", "T", "A", "B", "N", "R", "Y", "C", "Z", "C1"};
  const int sizes[] = {1, 2, 3, 9, 10, 64, 199, 200, 201, 249, 250, 251, 399, 400, 401, 777, 1500, 4096};
  for (const char* letter : letters) {
    for (int size : sizes) {
      SCOPED_TRACE(std::string(letter) + " " + std::to_string(size));
      // The 64 extra bytes are a guard zone the callee is not told about; a changed '#' there
      // means it wrote past the size it was given.
      std::vector<char> buf(static_cast<std::size_t>(size) + 64, '#');
      const int len = static_cast<int>(std::strlen(letter));
      // Skips only "C1" with size 1, where the request itself does not fit.
      if (len > size) continue;
      std::memcpy(buf.data(), letter, static_cast<std::size_t>(len));
      const int n = agent_get_status(buf.data(), len, size);
      for (std::size_t i = static_cast<std::size_t>(size); i < buf.size(); ++i) ASSERT_EQ(buf[i], '#');
      ASSERT_LE(n, size);
      // This request is refused at each size. With n at 0 there is no terminator to look for, and
      // the checks below would index before the buffer.
      if (std::strcmp(letter, "C1") == 0) {
        EXPECT_EQ(n, 0);
        continue;
      }
      ASSERT_GE(n, 1);
      EXPECT_EQ(buf[static_cast<std::size_t>(n) - 1], '\0');
      // No terminator may sit earlier in the answer either. With size 1 the only result that
      // passes is n = 1 and a lone terminator.
      EXPECT_EQ(std::strlen(buf.data()), static_cast<std::size_t>(n) - 1);
    }
  }
  for (int size : sizes) {
    std::vector<char> buf(static_cast<std::size_t>(size) + 64, '#');
    const int n = ACM_tray_status(buf.data(), size);
    for (std::size_t i = static_cast<std::size_t>(size); i < buf.size(); ++i) ASSERT_EQ(buf[i], '#');
    // Unlike agent_get_status, this function returns the length without the terminator, so it must
    // stay strictly below the size; size 1 leaves an empty text and 0.
    ASSERT_LT(n, size);
    EXPECT_EQ(std::strlen(buf.data()), static_cast<std::size_t>(n));
  }
}

TEST_F(AgentStatusTest, TrayTextNamesTheAgents) {
  char text[2048];
  ACM_tray_status(text, sizeof text);
  EXPECT_STREQ(text, "\nCorrano not connected.\nAddress on Tessen: 10.127.128.254");
  reconcile({kWeb, kVnc});
  approve(0);
  agent(1)->flags &= ~AGENT_FLAG_WAITING;  // neither waiting nor approved
  agent(0)->connections = 3;
  agent(0)->packets_to_server = 1000;
  agent(0)->bytes_from_server = 1234567;
  ACM_tray_status(text, sizeof text);
  // Tx and Rx show packets first and bytes in parentheses, hence 1,000 (0) and 0 (1,234,567). Vnc
  // has no activity and gets no counter line.
  EXPECT_STREQ(text,
               "\nCorrano not connected."
               "\nCorrano Agents:"
               "\n* #w Web: 127.0.0.1 (IDLE)"
               "\n   OK: 3  Fail: 0  Tx: 1,000 (0)  Rx: 0 (1,234,567)\n"
               "\n* #v Vnc: 127.0.0.2 (ATTACH)\n"
               "\nAddress on Tessen: 10.127.128.254");
  agent_ping_response(agent(1), 0);
  ACM_tray_status(text, sizeof text);
  EXPECT_NE(std::strstr(text, "\n* #v Vnc: 127.0.0.2\n  Failed: DOWN\n"), nullptr) << text;
}

TEST_F(AgentStatusTest, ModuleCallbacks) {
  set_param(PARAM_NAME, "panel");
  reconcile({kWeb, kVnc});
  AcmModule* m = agent(1)->module;
  const ModuleConfApi* c = m->conf;
  EXPECT_EQ(c, &agent_conf_api);
  char out[512];
  c->get_appliance_name(m, out);
  EXPECT_STREQ(out, "Vnc (panel) - 127.0.0.2");
  hq_access = HQ_ACCESS_VIRTUAL | HQ_ACCESS_RELAYS;
  // Has to be a tracked copy, because the shutdown frees it with the agent; the block count in
  // TearDown would show it if that did not happen.
  agent(1)->comment = KX_strdup("bay 4");
  agent(1)->connections = 2;
  agent(1)->failed_connections = 1;
  int length = sizeof out;
  ASSERT_EQ(c->get_status(m, out, &length), 0);
  const std::string uptime = "uptime=" + std::to_string(uptime_seconds()) + "\n";
  EXPECT_EQ(std::string(out, static_cast<std::size_t>(length)),
            "product=ZZ:VNC agent\naddress=127.0.0.2\nvirtual=127.0.0.2\nstatic=10.9.9.9\nfail=1\nconn=2\n"
            "txp=0\nrxp=0\ntxb=0\nrxb=0\n" + uptime + "comment=bay 4\n");
  // Lines are written whole or not at all, and room for a terminator is needed. The first line has
  // 21 characters, so 21 gives nothing and 22 gives it; the second adds 18, and 39 plus the
  // terminator just fits 40.
  for (int capacity : {21, 22, 40}) {
    length = capacity;
    ASSERT_EQ(c->get_status(m, out, &length), 0);
    EXPECT_EQ(std::string(out, static_cast<std::size_t>(length)), capacity == 22 ? "product=ZZ:VNC agent\n"
              : capacity == 21 ? "" : "product=ZZ:VNC agent\naddress=127.0.0.2\n");
  }
  length = 128;
  ASSERT_EQ(c->get_fw_revision(m, 0, out, &length), 0);
  EXPECT_STREQ(out, "agent:v8357_vendor_vnc");
  EXPECT_EQ(length, 22);
  length = 128;
  EXPECT_EQ(c->get_fw_revision(m, 1, out, &length), ACM_REFUSED);
  EXPECT_EQ(c->feature_mask(m), 0u);
  hq_access |= HQ_ACCESS_HEARTBEAT;
  EXPECT_EQ(c->feature_mask(m), 4u);
  agent(1)->flags |= AGENT_FLAG_RELAYS_ANNOUNCED | AGENT_FLAG_CARROW;
  agent(1)->status->options |= AGENT_OPT_NO_PROXY;
  // The heartbeat's bit 4 is gone although hq_access still grants it: with these flags and options
  // the mask is made of 0x200000, 0x800 and 0x1 instead.
  EXPECT_EQ(c->feature_mask(m), 0x200801u);
  EXPECT_EQ(c->module_param(m), 1);
  // Starts at a value other than 0, so the 0 read back proves that the callback wrote it.
  int revision = 5;
  EXPECT_EQ(c->config_modified(m, &revision), 0);
  EXPECT_EQ(revision, 0);
  EXPECT_EQ(c->ap_read_file(m, "x", 0), 0);
  EXPECT_STREQ(c->command_version, "1");
  EXPECT_STREQ(c->heartbeat_version, "1");
  // Nothing restarts during the call. It marks the agent and sets a countdown, which the test
  // clears afterwards because it is a global.
  EXPECT_EQ(c->ap_restart(m), 0);
  EXPECT_EQ(hq_agent_reinit_countdown, 2);
  EXPECT_NE(agent(1)->flags & AGENT_FLAG_RESTART, 0u);
  hq_agent_reinit_countdown = 0;

  const int states[] = {ACM_HQ_APPROVED, ACM_HQ_REMOTE_DISABLED, ACM_HQ_ADDED, ACM_HQ_UNKNOWN_TOKEN};
  for (int state : states) c->inform_hq_state(m, state, 0);
  // Two, because ACM_HQ_ADDED is logged with the same words as ACM_HQ_APPROVED.
  EXPECT_EQ(count_log(KX_LOG_INFO, "Agent Vnc: Approved by Corrano Administrator"), 2);
  EXPECT_EQ(count_log(KX_LOG_WARN, "Agent Vnc: Disabled by Corrano Administrator"), 1);
  EXPECT_EQ(brv_test::count_log_prefix(KX_LOG_WARN, "Agent Vnc: Unrecognized Corrano Domain Token: '"), 1);
  EXPECT_EQ(agent(1)->flags & (AGENT_FLAG_APPROVED | AGENT_FLAG_WAITING), 0u);
}

TEST_F(AgentStatusTest, CarrowEventsAndResults) {
  reconcile({"agent=ZZ:OXC name=Cli sn=\"#c\" cfg=\"127.0.0.3:502\""});
  ASSERT_EQ(hq_agent_count, 1);
  DeviceAgent* a = agent(0);
  AcmModule* m = a->module;
  ASSERT_NE(m, nullptr);
  auto event = [&](std::uint8_t mode, const std::string& text) {
    std::vector<std::uint8_t> data{mode, static_cast<std::uint8_t>(text.size() >> 8),
                                   static_cast<std::uint8_t>(text.size())};
    data.insert(data.end(), text.begin(), text.end());
    m->conf->inform_hq_event(m, 3, static_cast<int>(data.size()), data.data());
  };
  // Drops the start-up messages, as the next check needs a log that is completely empty.
  brv_test::captured_log().clear();
  event(0x00, "");  // already stopped, no text: nothing
  EXPECT_EQ(brv_test::captured_log().size(), 0u);
  event(0x10, "");
  EXPECT_EQ(count_log(KX_LOG_INFO, "Unsupported Carrow Client mode: 10/0 - not started"), 1);
  EXPECT_EQ(a->carrow_mode, AGENT_CARROW_STOPPED);
  event(0x20, "10.1.1.1+99,7");
  EXPECT_EQ(count_log(KX_LOG_INFO, "Cli: Start Carrow Client Relay for Master Pull (TCP:10.1.1.1)"), 1);
  EXPECT_EQ(a->carrow_mode, AGENT_CARROW_PULL);
  // For a pull the stored value is not the address sent but "502", which matches the port in the
  // record's cfg; the push below stores the address.
  EXPECT_STREQ(a->carrow_master, "502");
  EXPECT_EQ(a->carrow_timeout, 99);
  EXPECT_EQ(a->carrow_limit, 7);
  event(0x11, "10.1.1.1");
  EXPECT_EQ(count_log(KX_LOG_INFO, "Cli: Start Carrow Client Relay for Master Push (UDP:10.1.1.1)"), 1);
  EXPECT_STREQ(a->carrow_master, "10.1.1.1");
  // An event without the "+timeout,limit" suffix goes back to 30 and 20 and does not keep the 99
  // and 7 of the event before.
  EXPECT_EQ(a->carrow_timeout, 30);
  EXPECT_EQ(a->carrow_limit, 20);
  // Announces 9 bytes of text but carries one, so the event is dropped. The log line gives its
  // size, 4, and its mode byte in decimal, 16.
  const std::uint8_t short_event[] = {0x10, 0, 9, 'x'};
  m->conf->inform_hq_event(m, 3, sizeof short_event, short_event);
  EXPECT_EQ(count_log(KX_LOG_DEBUG, "Ignore HQ event 3 (4:16)"), 1);

  agent_update_status("#OX#nope", 1, nullptr);
  EXPECT_EQ(count_log(KX_LOG_INFO, "Agent serial nope not found"), 1);
  // The count stays at 1: the same unknown serial without the "#OX#" prefix adds no log line.
  agent_update_status("nope", 1, nullptr);
  EXPECT_EQ(count_log(KX_LOG_INFO, "Agent serial nope not found"), 1);
}

TEST_F(AgentStatusTest, ActivityKeepsTheStatusDisplay) {
  int colour = 0;
  TrayIconSetStatus(STATUS_GREEN, 5, nullptr);
  const std::string idle = TrayIconGetStatus(&colour, "raw");
  AgentService one{};
  one.tvx_mode = 1;
  AgentService web{};
  web.tvx_mode = 2;
  // Activity is counted, not just switched: after two starts the first end leaves the display
  // active, and the second restores the idle text.
  agent_tvx_active_on(&one);
  agent_tvx_active_on(&one);
  EXPECT_EQ(std::string(TrayIconGetStatus(&colour, "raw")).rfind("20;", 0), 0u);
  agent_tvx_active_off(&one, 1);
  EXPECT_EQ(std::string(TrayIconGetStatus(&colour, "raw")).rfind("20;", 0), 0u);
  agent_tvx_active_off(&one, 1);
  EXPECT_EQ(TrayIconGetStatus(&colour, "raw"), idle);

  agent_tvx_active_on(&web);
  agent_tvx_active_off(&web, 1);
  // Mode 2 holds the display after its last end. The first 59 checks still show activity, and the
  // 60th, after the loop, brings the idle text back.
  for (int tick = 1; tick < 60; ++tick) {
    agent_tvx_active_check();
    ASSERT_EQ(std::string(TrayIconGetStatus(&colour, "raw")).rfind("20;", 0), 0u) << tick;
  }
  agent_tvx_active_check();
  EXPECT_EQ(TrayIconGetStatus(&colour, "raw"), idle);

  agent_remote_session_on();
  EXPECT_EQ(std::string(TrayIconGetStatus(&colour, "raw")).rfind("21;", 0), 0u);
  agent_remote_session_off();
  EXPECT_EQ(TrayIconGetStatus(&colour, "raw"), idle);
}

}  // namespace
