// The agent manager against the real module table of the server link and the
// real, profile-driven start-up: which agents run after
// each reconciliation, how they were detached (code and value), slot reuse and
// shrinking, the failure lines, the relay rows handed to the static relays,
// and that a shutdown leaves no memory behind.
#include <gtest/gtest.h>

#include <arpa/inet.h>

#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "agents/agent_manager.h"
#include "agents/ping_target.h"
#include "agents/test_hooks.h"
#include "core/lib/kx_alloc.h"
#include "core/lib/kx_syslog.h"
#include "core/lib/test_hooks.h"
#include "core/main_loop.h"
#include "link/acm_module.h"
#include "link/master_module.h"
#include "agents/agents.h"
#include "tests/support/call_record.h"
#include "relays/relay_manager.h"
#include "tests/agents/agent_store_fixture.h"
#include "tests/support/test_support.h"

namespace {

using brv_test::AgentStoreTest;
using brv_test::captured_log;
using brv_test::count_log;

// The names of the agents the start-up ran for, in call order, from its
// "Starting ..." lines.
std::vector<std::string> started() {
  std::vector<std::string> out;
  for (const auto& e : captured_log()) {
    if (e.text.rfind("Starting ", 0) != 0) continue;
    const std::size_t colon = e.text.find(": ");
    const std::size_t paren = e.text.find(" (", colon);
    if (colon != std::string::npos && paren != std::string::npos)
      out.push_back(e.text.substr(colon + 2, paren - colon - 2));
  }
  return out;
}

std::vector<std::string> journal_lines(const std::string& prefix) {
  std::vector<char> buf(65536);
  call_record_copy(buf.data(), buf.size());
  std::vector<std::string> out;
  std::string cur;
  for (const char* p = buf.data(); *p != '\0'; ++p) {
    if (*p != '\n') {
      cur.push_back(*p);
      continue;
    }
    if (cur.rfind(prefix, 0) == 0) out.push_back(cur);
    cur.clear();
  }
  return out;
}
std::vector<std::string> detaches() { return journal_lines("agent_detach("); }

std::string failed_lines() {
  std::string out;
  for (const FailedAgentLine* l = hq_agent_failed_list; l != nullptr; l = l->next) out += l->text;
  return out;
}

class AgentManagerTest : public AgentStoreTest {
 protected:
  void SetUp() override {
    AgentStoreTest::SetUp();
    KX_debug_level = 100;
    std::memset(acm_module_table, 0, sizeof acm_module_table);
    hq_driver_info.master_type = 0x9002;
    hq_driver_info.master_version = 0x0304;
    HqAgentInitializeOnce();
    ASSERT_NE(hq_agent_status_table, nullptr);
    call_record_clear();
    captured_log().clear();
    baseline_ = KX_alloc_test_live_blocks();
  }
  void TearDown() override {
    HqAgentDeinitialize();
    reset_failed_status();
    ping_test_reset();
    release_authorized_addresses();
    EXPECT_EQ(hq_agent_count, 0);
    EXPECT_EQ(KX_alloc_test_live_blocks(), baseline_) << "memory left after the shutdown";
    KX_alloc_test_fail_nth(0, false);
    std::memset(acm_module_table, 0, sizeof acm_module_table);
    AgentStoreTest::TearDown();
  }

  // Agent records "agent=ZZ:VNC name=<Name> sn=\"#<name>\" cfg=..." for each
  // letter: a VNC device that is taken as reachable ("+on"), so no probe runs.
  static std::string record(const std::string& letter, const std::string& extra = "",
                            const std::string& type = "ZZ:VNC") {
    std::string name = letter;
    name[0] = static_cast<char>(std::toupper(static_cast<unsigned char>(name[0])));
    const std::string cfg = extra.find("cfg=") == std::string::npos ? " cfg=\"10.0.0.5 +on\"" : "";
    return "agent=" + type + " name=" + name + " sn=\"#" + letter + "\"" + cfg + (extra.empty() ? "" : " " + extra);
  }
  static void reconcile(const std::vector<std::string>& lines, int flag = 0) {
    store_slots(lines);
    call_record_clear();
    captured_log().clear();
    HqAgentInitialize(flag);
  }
  // The running agents' names by slot ("-" for a stopped record).
  static std::vector<std::string> slots() {
    std::vector<std::string> out;
    for (int i = 0; i < hq_agent_count; ++i) {
      const DeviceAgent* a = hq_agent_table[i];
      out.push_back(a != nullptr && a->status != nullptr ? a->name : "-");
    }
    return out;
  }
  static DeviceAgent* agent(int slot) { return hq_agent_table[slot]; }

  std::size_t baseline_ = 0;
};

using Names = std::vector<std::string>;

TEST_F(AgentManagerTest, StartsAttachesAndRemovesAgents) {
  reconcile({record("a"), record("b"), record("c")});
  ASSERT_EQ(slots(), (Names{"A", "B", "C"}));
  EXPECT_EQ(started(), (Names{"A", "B", "C"}));
  EXPECT_TRUE(detaches().empty());
  EXPECT_EQ(count_log(KX_LOG_DEBUG, "HqAgentInitialize 3"), 1);
  EXPECT_EQ(count_log(KX_LOG_DEBUG, "HqAgentInitialize => 3"), 1);
  for (int i = 0; i < 3; ++i) {
    SCOPED_TRACE(i);
    DeviceAgent* a = agent(i);
    ASSERT_NE(a->module, nullptr);
    EXPECT_EQ(a->module->user, a);
    EXPECT_EQ(a->module->conf, &agent_conf_api);
    EXPECT_EQ(a->module->ui, &agent_ui_api);  // it has a service and a relay
    EXPECT_EQ(a->module->type, 0x9001);       // the profile's working vendor and product ids
    EXPECT_EQ(a->module->version, 16);
    EXPECT_EQ(std::string(a->module->name), std::string(brv_test::kApplianceSerial) + "#" + char('a' + i));
    EXPECT_EQ(a->status, &hq_agent_status_table->entries[i]);
    EXPECT_EQ(a->index, i);
    EXPECT_EQ(a->status->online, 1);  // "+on": up at once
    EXPECT_NE(a->pid, -1);
    EXPECT_EQ(a->flags & (AGENT_FLAG_KEPT | AGENT_FLAG_WAITING), AGENT_FLAG_KEPT | AGENT_FLAG_WAITING);
    EXPECT_EQ(count_log(KX_LOG_DEBUG, "Attached agent " + std::string(a->name) + "," +
                                          std::to_string(a->module->index)), 1);
  }
  EXPECT_NE(agent(0)->pid, agent(1)->pid);
  const auto& h = hq_agent_status_table->header;
  EXPECT_EQ(h.magic, 0x61636d41u);
  EXPECT_EQ(h.version, 1u);
  EXPECT_EQ(h.header_size, 36u);
  EXPECT_EQ(h.entry_size, 196u);
  EXPECT_EQ(h.capacity, 50u);

  // B goes: its record stays for reuse while C runs behind it.
  AcmModule* b_module = agent(1)->module;
  reconcile({record("a"), record("c")});
  EXPECT_EQ(detaches(), (Names{"agent_detach(B,removed,4,0)"}));
  EXPECT_EQ(slots(), (Names{"A", "-", "C"}));
  EXPECT_EQ(b_module->conf, nullptr);
  EXPECT_TRUE(started().empty());

  // C goes: nothing runs behind A any more, so the table shrinks to it.
  reconcile({record("a")});
  EXPECT_EQ(detaches(), (Names{"agent_detach(C,removed,4,0)"}));
  EXPECT_EQ(slots(), (Names{"A"}));

  // A new agent takes the first free slot.
  reconcile({record("a"), record("d")});
  EXPECT_EQ(slots(), (Names{"A", "D"}));
  EXPECT_EQ(agent(1)->index, 1);
}

TEST_F(AgentManagerTest, ChangesRestartInTheSameCallOrKeepTheAgent) {
  struct Case {
    const char* what;
    std::string changed;     // the record of b after the change
    const char* detach;      // expected journal line, or none
    bool started;            // started again in the same call
  };
  const Case cases[] = {
      {"name", "agent=ZZ:VNC name=Bee sn=\"#b\" cfg=\"10.0.0.5 +on\"", "agent_detach(B,reconfig,5,30)", true},
      {"type", record("b", "", "ZZ:WWW"), "agent_detach(B,reconfig,5,30)", true},
      {"cfg", record("b", "cfg=\"10.0.0.9 +on\""), "agent_detach(B,reconfig,5,30)", true},
      {"carrow", record("b", "tunnel=1"), "agent_detach(B,reconfig,5,30)", true},
      {"restart", record("b"), "agent_detach(B,reconfig,5,30)", true},
      {"comment", record("b", "comment=\"new note\""), nullptr, false},
      {"disabled", record("b", "disable=1"), "agent_detach(B,disabled,4,0)", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    reconcile({record("a"), record("b"), record("c")});
    ASSERT_EQ(slots(), (Names{"A", "B", "C"}));
    const int old_pid = agent(1)->pid;
    if (std::strcmp(c.what, "restart") == 0) agent(1)->flags |= AGENT_FLAG_RESTART;
    reconcile({record("a"), c.changed, record("c")});
    if (c.detach != nullptr) {
      EXPECT_EQ(detaches(), (Names{c.detach}));
    } else {
      EXPECT_TRUE(detaches().empty());
    }
    const bool running = agent(1)->status != nullptr;
    EXPECT_EQ(!started().empty(), c.started);
    if (c.started) {
      EXPECT_TRUE(running);
      EXPECT_NE(agent(1)->pid, old_pid);
      EXPECT_EQ(agent(1)->flags & AGENT_FLAG_RESTART, 0u);
    }
    if (std::strcmp(c.what, "comment") == 0) {
      EXPECT_TRUE(running);
      EXPECT_EQ(agent(1)->pid, old_pid);
      EXPECT_STREQ(agent(1)->comment, "new note");
    }
    if (std::strcmp(c.what, "carrow") == 0) {
      EXPECT_NE(agent(1)->flags & AGENT_FLAG_CARROW, 0u);
    }
    HqAgentDeinitialize();
  }
}

TEST_F(AgentManagerTest, FailedStartsShrinkAtTheEndAndKeepInnerSlots) {
  // C fails in the last slot: its record goes.
  reconcile({record("a"), record("b"), record("c", "", "ZZ:NOPE")});
  EXPECT_EQ(slots(), (Names{"A", "B"}));
  EXPECT_EQ(failed_lines(), "ZZ:NOPE\t#c\t90\t*ERROR\tNo Device Definition for Agent type 'ZZ:NOPE'\n");
  EXPECT_EQ(count_log(KX_LOG_ERROR, "C: No Device Definition for Agent type 'ZZ:NOPE'"), 1);

  // D fails in the inner slot that the removed A left: the record stays there
  // for reuse, and the status entry of the slot shows the failure.
  reconcile({record("b"), record("d", "", "ZZ:NOPE")});
  EXPECT_EQ(detaches(), (Names{"agent_detach(A,removed,4,0)"}));
  EXPECT_EQ(slots(), (Names{"-", "B"}));
  EXPECT_STREQ(hq_agent_status_table->entries[0].status, "*ERROR");
  EXPECT_EQ(agent(0)->module, nullptr);
  EXPECT_EQ(failed_lines(), "ZZ:NOPE\t#d\t90\t*ERROR\tNo Device Definition for Agent type 'ZZ:NOPE'\n");

  // Fixed: D takes that slot; the failed list starts afresh.
  reconcile({record("b"), record("d")});
  EXPECT_EQ(slots(), (Names{"D", "B"}));
  EXPECT_EQ(agent(0)->index, 0);
  EXPECT_EQ(failed_lines(), "");
}

TEST_F(AgentManagerTest, FailuresOfEntriesAndOfAttaching) {
  // B has no device address: its start fails and C reuses its record.
  reconcile({"agent=VNC name=Custom sn=\"#x\"", record("a"), record("b", "cfg=\"+on\""), record("c")});
  EXPECT_EQ(slots(), (Names{"A", "C"}));
  EXPECT_TRUE(detaches().empty());
  EXPECT_EQ(failed_lines(),
            "ZZ:VNC\t#b\t90\t*ERROR\tDevice address missing\n"
            "VNC\t#x\t90\t*ERROR\tUnknown custom agent: VNC\n");
  HqAgentDeinitialize();

  // With every module slot taken the first attach fails and the pass ends
  // there; the next reconciliation tries again.
  static const ModuleConfApi kTaken{};
  for (AcmModule& m : acm_module_table) m.conf = &kTaken;
  reconcile({record("a"), record("b")});
  EXPECT_EQ(started(), (Names{"A"}));
  EXPECT_EQ(detaches(), (Names{"agent_detach(A,init fail,4,0)"}));
  EXPECT_EQ(slots(), (Names{"-"}));
  std::memset(acm_module_table, 0, sizeof acm_module_table);
  reconcile({record("a"), record("b")});
  EXPECT_EQ(slots(), (Names{"A", "B"}));
}

TEST_F(AgentManagerTest, TooManyAgentsWhenMemoryRunsOutOthersStillStart) {
  // The nth allocation of the reconciliation fails; for some n that is the
  // record for B. Whatever fails, nothing leaks and nothing crashes.
  bool seen = false;
  for (long n = 1; n <= 2000 && !seen; ++n) {
    SCOPED_TRACE(n);
    store_slots({record("a"), record("b"), record("c")});
    captured_log().clear();
    KX_alloc_test_fail_nth(n, false);
    HqAgentInitialize(0);
    KX_alloc_test_fail_nth(0, false);
    if (failed_lines() == "ZZ:VNC\t#b\t90\t*ERROR\tToo many agents -- skipped\n") {
      seen = true;
      EXPECT_EQ(slots(), (Names{"A", "C"}));
      EXPECT_EQ(count_log(KX_LOG_ERROR, "B: Too many agents -- skipped"), 1);
    }
    HqAgentDeinitialize();
    reset_failed_status();
    ping_test_reset();
    release_authorized_addresses();
    EXPECT_EQ(KX_alloc_test_live_blocks(), baseline_);
  }
  EXPECT_TRUE(seen);
}

TEST_F(AgentManagerTest, ShutdownDetachesEveryAgentAndApprovalEndKeepsThem) {
  reconcile({record("a"), record("b")});
  AcmModule* modules[] = {agent(0)->module, agent(1)->module};
  const int before = hq_loop.relay_change;
  HqAgentInitialize(-1);  // no Carrow state to drop: no relay rebuild
  EXPECT_EQ(hq_loop.relay_change, before);
  EXPECT_EQ(slots(), (Names{"A", "B"}));
  agent(1)->carrow_mode = AGENT_CARROW_PUSH;
  HqAgentInitialize(-1);
  EXPECT_NE(hq_loop.relay_change, 0);
  EXPECT_EQ(agent(1)->carrow_mode, AGENT_CARROW_STOPPED);
  hq_loop.relay_change = before;

  call_record_clear();
  HqAgentDeinitialize();
  EXPECT_EQ(detaches(), (Names{"agent_detach(A,Shutdown,3,150)", "agent_detach(B,Shutdown,3,150)"}));
  EXPECT_EQ(hq_agent_count, 0);
  EXPECT_EQ(modules[0]->conf, nullptr);
  EXPECT_EQ(modules[1]->conf, nullptr);
}

TEST_F(AgentManagerTest, TickRunsTheRestartCountdownAndResetClearsSessionState) {
  reconcile({record("a")});
  agent(0)->flags |= AGENT_FLAG_RESTART | AGENT_FLAG_RELAYS_ANNOUNCED;
  hq_agent_reinit_countdown = 2;
  call_record_clear();
  hq_upgrade_active_count = 1;  // a transfer from the server holds the countdown
  HqAgentTick();
  EXPECT_EQ(hq_agent_reinit_countdown, 2);
  hq_upgrade_active_count = 0;
  HqAgentTick();
  EXPECT_EQ(hq_agent_reinit_countdown, 1);
  EXPECT_TRUE(detaches().empty());
  HqAgentTick();
  EXPECT_EQ(hq_agent_reinit_countdown, 0);
  EXPECT_EQ(detaches(), (Names{"agent_detach(A,reconfig,5,30)"}));
  ASSERT_EQ(slots(), (Names{"A"}));
  HqAgentTick();
  EXPECT_EQ(detaches().size(), 1u);

  agent(0)->flags |= AGENT_FLAG_RELAYS_ANNOUNCED;
  master_notify_dynamic_relays = 3;
  hq_agent_tvx_sessions = 1;
  hq_agent_remote_sessions = 2;
  hq_agent_tvx_hold = 600;
  HqAgentResetAll();
  EXPECT_EQ(agent(0)->flags & AGENT_FLAG_RELAYS_ANNOUNCED, 0u);
  EXPECT_EQ(master_notify_dynamic_relays, 0);
  EXPECT_EQ(hq_agent_tvx_sessions + hq_agent_remote_sessions + hq_agent_tvx_hold, 0);
  EXPECT_EQ(slots(), (Names{"A"}));  // the agents themselves stay
}

// ---------------------------------------------------------------------------
// Relay rows
// ---------------------------------------------------------------------------
struct Rows {
  RelayMapEntry** map = nullptr;
  int count = -1;
  Rows() { map = HqAgentRelayMap(&count); }
  ~Rows() { HqRelayFreeMap(map); }
  Rows(const Rows&) = delete;
  Rows& operator=(const Rows&) = delete;
};

TEST_F(AgentManagerTest, RelayRowsOfApprovedAgents) {
  // A kind with two TCP ports and one UDP port, copied onto the central
  // server's address (hqa) one relay per port.
  brv_test::write_file("profiles.txt",
                       "**QQ=Test\n*QQ:R=Relays\ntcp=501,503\nudp=502\n**ZZ=GENERIC\n*ZZ:VNC=VNC\ntcp=+5900\n");
  reconcile({"agent=QQ:R name=A sn=\"#abc\" cfg=\"-D 10.0.0.5 hqa=10.9.9.9 +on\"",
             "agent=QQ:R name=N sn=\"#n\" cfg=\"10.0.0.8 hqa=10.9.9.9 +on\"",
             "agent=ZZ:VNC name=C sn=\"#c\" cfg=\"10.0.0.7 +on\"",
             "agent=ZZ:VNC name=P sn=\"#p\" cfg=\"10.0.0.6 +on\"",
             "agent=QQ:R sn=\"plain\" cfg=\"10.0.0.6 hqa=10.9.9.9 +on\""});
  ASSERT_EQ(slots(), (Names{"A", "N", "C", "P", "Agent 5"}));
  {
    Rows none;  // nothing is approved yet
    EXPECT_EQ(none.map, nullptr);
    EXPECT_EQ(none.count, 0);
  }
  agent(0)->flags |= AGENT_FLAG_APPROVED;
  agent(4)->flags |= AGENT_FLAG_APPROVED;
  DeviceAgent* c = agent(2);
  c->flags |= AGENT_FLAG_APPROVED | AGENT_FLAG_CARROW;
  c->carrow_mode = AGENT_CARROW_PUSH;
  c->carrow_protocol = 1;
  c->carrow_limit = 7;
  c->carrow_timeout = 30;
  KX_free(c->carrow_server);
  c->carrow_server = KX_strdup("203.0.113.5");
  c->carrow_master = KX_strdup(std::string(300, 'm').c_str());  // a server text longer than the field
  const std::string carrow_sn = "[OX:1:" + std::to_string(c->module->index) + "]";

  Rows rows;
  ASSERT_EQ(rows.count, 7);
  ASSERT_NE(rows.map, nullptr);
  EXPECT_EQ(rows.map[7], nullptr);
  struct Expect {
    const char* sn;
    const char* name;
    int type;
    int max;
    int tmo;
    int ping_restr;
    const char* proto;
    const char* loc;
    const char* hqa;
  };
  const Expect expect[] = {
      {"#abc.1", "A(1)", 0, 20, 60, 0, "UDP", "^10.0.0.5:502", "10.9.9.9:502"},
      {"#abc.2", "A(2)", 0, 20, 0, 0, "TCP", "^10.0.0.5:503", "10.9.9.9:503"},
      {"#abc.3", "A(3)", 0, 20, 0, 0, "TCP", "^10.0.0.5:501", "10.9.9.9:501"},
      {carrow_sn.c_str(), "Carrow (C)", 1, 7, 30, -1, "UDP", nullptr, "0.0.0.0:0"},
      {"#R4.1", "Agent 5(1)", 0, 20, 60, 0, "UDP", "10.0.0.6:502", "10.9.9.9:502"},
      {"#R4.2", "Agent 5(2)", 0, 20, 0, 0, "TCP", "10.0.0.6:503", "10.9.9.9:503"},
      {"#R4.3", "Agent 5(3)", 0, 20, 0, 0, "TCP", "10.0.0.6:501", "10.9.9.9:501"},
  };
  for (int i = 0; i < 7; ++i) {
    SCOPED_TRACE(i);
    const RelayMapEntry* r = rows.map[i];
    EXPECT_STREQ(r->sn, expect[i].sn);
    EXPECT_STREQ(r->name, expect[i].name);
    EXPECT_EQ(r->type, expect[i].type);
    EXPECT_EQ(r->max, expect[i].max);
    EXPECT_EQ(r->tmo, expect[i].tmo);
    EXPECT_STREQ(r->proto, expect[i].proto);
    EXPECT_STREQ(r->hqa, expect[i].hqa);
    EXPECT_EQ(r->pre_approved, 1);
    EXPECT_EQ(r->disable, 0);
    EXPECT_EQ(r->comment, nullptr);
    if (expect[i].loc != nullptr) {
      EXPECT_STREQ(r->loc, expect[i].loc);
    }
    if (expect[i].ping_restr >= 0) {
      EXPECT_EQ(r->ping, expect[i].ping_restr);
      EXPECT_EQ(r->restr, expect[i].ping_restr);
    }
  }
  const RelayMapEntry* carrow = rows.map[3];
  EXPECT_EQ(carrow->carrow_flags, 0x10);
  EXPECT_EQ(carrow->restr, 1);
  EXPECT_EQ(carrow->ping, 0);
  EXPECT_STREQ(carrow->source_address, "10.0.0.7");
  const std::string loc = carrow->loc;
  EXPECT_EQ(loc.size(), sizeof carrow->loc - 1);  // cut to the field
  EXPECT_EQ(loc.rfind("203.0.113.5:mmm", 0), 0u);

  clear_authorized_addresses();
  HqAgentAddTargets();
  EXPECT_EQ(authorized_address_count(), 4u);
  for (const char* device : {"10.0.0.5", "10.0.0.6", "10.0.0.7", "10.0.0.8"}) {
    SCOPED_TRACE(device);
    const std::uint32_t a = inet_addr(device);
    EXPECT_EQ(is_authorized_address(&a), 1);
  }
  release_authorized_addresses();  // the list outlives the agents; the shutdown check counts it
}

}  // namespace
