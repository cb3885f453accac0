// The main loop against the scripted server-link stand-in: the back-off waits
// under a test clock (every wait passes at once and moves the clock on), the
// order of the tick jobs, the early tick and the set-up deadline, and the
// signal codes delivered as real signals to the loop's task.
#include <gtest/gtest.h>

#include <atomic>
#include <algorithm>
#include <chrono>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

#include "core/approval.h"
#include "core/lib/brv_lib.h"
#include "core/brv_sdk.h"
#include "core/host_record.h"
#include "core/net/ifaces.h"
#include "core/net/ios.h"
#include "core/lib/kx_syslog.h"
#include "core/main_loop.h"
#include "core/store/params.h"
#include "agents/agents.h"
#include "core/test_hooks.h"
#include "link/test_hooks.h"
#include "tests/support/call_record.h"
#include "relays/relay_manager.h"
#include "link/link.h"
#include "platform/vx/vx.h"
#include "tests/support/test_support.h"

namespace {

using brv_test::TempDir;

// ---------------------------------------------------------------------------
// Test clock: a wait returns at once and the clock moves on by its time-out
// (whole seconds, rounded up); an action may run inside a chosen wait.
// ---------------------------------------------------------------------------
std::atomic<std::int64_t> g_now{1000000};
std::mutex g_waits_lock;
std::vector<double> g_waits;
int (*g_wait_action)(int call, const timeval* timeout) = nullptr;  // seconds to move on, -1 default
int g_wait_calls = 0;

std::time_t fake_wall() { return static_cast<std::time_t>(g_now.load()); }
std::uint32_t fake_tick() { return static_cast<std::uint32_t>(g_now.load()); }

int fake_wait(WaitSet* /*ws*/, const timeval* timeout, const sigset_t* /*mask*/) {
  ++g_wait_calls;
  {
    std::lock_guard<std::mutex> lock(g_waits_lock);
    g_waits.push_back(static_cast<double>(timeout->tv_sec) + timeout->tv_usec / 1e6);
  }
  int move = -1;
  if (g_wait_action != nullptr) move = g_wait_action(g_wait_calls, timeout);
  if (move < 0) move = static_cast<int>(timeout->tv_sec) + (timeout->tv_usec > 0 ? 1 : 0);
  g_now += move;
  return 0;
}

constexpr MainLoopClock kFakeClock = {fake_wall, fake_tick, fake_wait};

int collect_line(void* context, const LogEntry* entry, int /*remaining*/) {
  auto* out = static_cast<std::string*>(context);
  out->append(entry->text, entry->length);
  out->push_back('\n');
  return 0;
}

// A multiplexer record whose tick callback shows where IoSocketTick runs.
struct TickProbe {
  SocketRecord rec;
};
IOS_ASSERT_RECORD_FIRST(TickProbe, rec);
int probe_ready(SocketRecord*, int) { return 0; }
int probe_tick(SocketRecord*) {
  call_record_add("IoSocketTick(acm=%u)", acm_timer_tick);
  return 0;
}

void loop_entry(void*) { hq_driver_process(); }

// A stored agent record that is disabled: no agent runs (without any record
// the appliance's default agent would start), so the loop's waits and calls
// are its own.
constexpr char kNoAgent[] = "Agent1=agent=ZZ:VNC name=off sn=\"#off\" disable=1\n";

class MainLoopTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir_ = new TempDir();
    brv_test::write_file(dir_->file("ifaces"), "eth0 192.0.2.10 255.255.255.0 192.0.2.1 0a:1b:2c:12:34:56\n");
    setenv("BRV_IFACE_FIXTURE", dir_->file("ifaces").c_str(), 1);
    brv_lib_set_config_path(dir_->path().c_str(), nullptr, 0);
    brv_lib_set_status_path(dir_->path().c_str(), nullptr, 0);
    ASSERT_EQ(brv_sdk_initialize(&record_, nullptr, dir_->path().c_str(), dir_->path().c_str(),
                                 dir_->path().c_str()),
              0);
    brv_sdk_load(&record_);
    ASSERT_EQ(KX_init_config(nullptr), 0);
    set_param(PARAM_SERIAL, "ABCDEF123456");
    set_param(PARAM_SERIAL2, "S2");
    ASSERT_NE(SYSSerialNo(nullptr, nullptr), nullptr);
  }
  static void TearDownTestSuite() {
    unsetenv("BRV_IFACE_FIXTURE");
    KX_brv_api = nullptr;
    delete dir_;
  }

  void SetUp() override { reset_run(); }
  // Everything a run changes, back to the start.
  void reset_run() {
    hq_driver_test_reset();
    hq_driver_test_set_clock(&kFakeClock);
    link_test_set_script(nullptr);
    link_test_journal_events(true);
    call_record_clear();
    // The relays report their main-loop calls into the same record.
    hq_relay_call_observer = [](const char* name) { call_record_add("%s", name); };
    KX_clearlog();
    g_waits.clear();
    g_wait_calls = 0;
    g_wait_action = nullptr;
    ping_tcp_count = 0;
    brv_test::write_file(dir_->file("brv.txt"), std::string("Server=hq.example.com\nDomain=plant\n") + kNoAgent);
    KX_init_config(nullptr);
  }
  void TearDown() override {
    hq_driver_test_set_clock(nullptr);
    link_test_set_script(nullptr);
  }

  // Runs the loop in a task of its own until it returns.
  static void run_loop(int timeout_ms = 30000) {
    const int tid = vx_task_spawn("Brevant", 190, 0x19, 60000, loop_entry, nullptr);
    ASSERT_GT(tid, 0);
    ASSERT_EQ(vx_task_wait_exit(tid, timeout_ms), VX_OK) << "the loop did not stop";
  }

  static std::string log() {
    std::string out;
    record_.log.dump(&out, collect_line, 1, 0);
    return out;
  }
  static std::vector<std::string> journal(bool drop_fd_masks = true) {
    std::vector<char> buf(65536);
    call_record_copy(buf.data(), buf.size());
    std::vector<std::string> lines;
    std::string cur;
    for (const char* p = buf.data(); *p != '\0'; ++p) {
      if (*p != '\n') {
        cur.push_back(*p);
        continue;
      }
      if (!(drop_fd_masks && cur == "HqRelaySetFdMasks")) lines.push_back(cur);
      cur.clear();
    }
    return lines;
  }
  static bool has(const std::string& text, const std::string& line) {
    return text.find(line + "\n") != std::string::npos;
  }
  static std::vector<double> waits() {
    std::lock_guard<std::mutex> lock(g_waits_lock);
    return g_waits;
  }

  static TempDir* dir_;
  static HostApi record_;
};

TempDir* MainLoopTest::dir_ = nullptr;
HostApi MainLoopTest::record_{};

LinkTestScript script_of(std::vector<int> init, std::vector<int> timer = {}) {
  LinkTestScript s{};
  for (std::size_t i = 0; i < init.size(); ++i) s.initialize[i] = init[i];
  s.initialize_count = static_cast<int>(init.size());
  for (std::size_t i = 0; i < timer.size(); ++i) s.timer_tick[i] = timer[i];
  s.timer_tick_count = static_cast<int>(timer.size());
  return s;
}

void expect_wait(double wait, double base, double range) {
  EXPECT_GE(wait, base);
  EXPECT_LT(wait, base + range);
}

// ---------------------------------------------------------------------------
// Back-off
// ---------------------------------------------------------------------------

TEST(TimerSlack, RandomPartIsTheRandomWordTimesAThousandModuloTheRange) {
  struct Row {
    std::uint32_t r;
    unsigned base;
    std::uint32_t range;
    long sec;
    long usec;
  };
  const Row rows[] = {
      {0, 10, 10000000u, 10, 0},
      {1, 10, 10000000u, 10, 1000},
      {9999, 30, 30000000u, 39, 999000},
      // r x 1000 wraps in 32 bits: 0xFFFFFFFF x 1000 = 0xFFFFFC18 mod 2^32.
      {0xFFFFFFFFu, 900, 100000000u, 900 + (0xFFFFFC18u % 100000000u) / 1000000,
       static_cast<long>((0xFFFFFC18u % 100000000u) % 1000000)},
      {12345, 60, 0, 60, 0},
  };
  for (const Row& row : rows) {
    timeval tv{};
    timer_slack_from(row.r, &tv, row.base, row.range);
    EXPECT_EQ(tv.tv_sec, row.sec) << row.r;
    EXPECT_EQ(tv.tv_usec, row.usec) << row.r;
  }
  for (int i = 0; i < 200; ++i) {
    timeval tv{};
    set_timer_slack(&tv, 10, 10000000u);
    expect_wait(static_cast<double>(tv.tv_sec) + tv.tv_usec / 1e6, 10, 10);
  }
}

TEST_F(MainLoopTest, FailedAttemptsWaitTenTwentyAndSoOnUpToSixty) {
  LinkTestScript s = script_of({4, 4, 4, 4, 4, 4, 4, LINK_TEST_TERMINATE});
  link_test_set_script(&s);
  run_loop();
  const std::vector<double> w = waits();
  ASSERT_EQ(w.size(), 7u);
  const double bases[] = {10, 20, 30, 40, 50, 60, 60};
  for (std::size_t i = 0; i < w.size(); ++i) expect_wait(w[i], bases[i], 10);
  EXPECT_EQ(link_test_initialize_calls(), 8);
  const std::vector<std::string> j = journal();
  EXPECT_EQ(j.back(), "hq_acm_shutdown(4,0)");
  EXPECT_TRUE(has(log(), "Serial: '8357:0A1B2C123456-ABCDEF123456' '0A1B2C123456-ABCDEF123456#nn' (25)"))
      << log();
}

TEST_F(MainLoopTest, IncompleteConfigurationAndUnknownHostWaitThirtyPlusUpToThirty) {
  LinkTestScript s = script_of({8, 17, LINK_TEST_TERMINATE});
  link_test_set_script(&s);
  run_loop();
  const std::vector<double> w = waits();
  ASSERT_EQ(w.size(), 2u);
  expect_wait(w[0], 30, 30);
  expect_wait(w[1], 30, 30);
  const std::string l = log();
  EXPECT_TRUE(has(l, "Incomplete Corrano configuration.")) << l;
  EXPECT_TRUE(has(l, "hq_acm_initialize failed (8), sleep " + std::to_string(static_cast<int>(w[0])))) << l;
  EXPECT_TRUE(has(l, "hq_acm_initialize failed (17), sleep " + std::to_string(static_cast<int>(w[1])))) << l;
  // Both start a new cycle after the wait.
  int reenables = 0;
  for (const std::string& line : journal()) reenables += line == "hq_acm_reenable";
  EXPECT_EQ(reenables, 3);
}

TEST_F(MainLoopTest, RemoteManagementOffWaitsForTheOperatorWithoutConnecting) {
  brv_test::write_file(dir_->file("brv.txt"),
                       std::string("Server=hq.example.com\nDomain=plant\n") + kNoAgent + "AccessLevel=0\n");
  KX_init_config(nullptr);
  g_wait_action = [](int call, const timeval*) {
    if (call == 3) ACM_send_signal(HQ_SIG_TERMINATE);
    return -1;
  };
  run_loop();
  const std::vector<double> w = waits();
  ASSERT_EQ(w.size(), 3u);
  for (double v : w) expect_wait(v, 30, 30);
  EXPECT_EQ(link_test_initialize_calls(), 0);
  EXPECT_TRUE(has(log(), "Remote management disabled.")) << log();
}

TEST_F(MainLoopTest, DisabledByTheServerWaitsNineHundredThenTwelveHours) {
  hq_acm_appliance_disabled = 2;
  LinkTestScript s = script_of({9, 9, LINK_TEST_TERMINATE});
  link_test_set_script(&s);
  run_loop();
  const std::vector<double> w = waits();
  ASSERT_EQ(w.size(), 3u);
  expect_wait(w[0], 900, 100);
  expect_wait(w[1], 43200, 100);
  expect_wait(w[2], 43200, 100);
  EXPECT_EQ(link_test_initialize_calls(), 3);  // the first 9 came without trying
  EXPECT_TRUE(has(log(), "hq_acm_initialize failed (9), sleep " + std::to_string(static_cast<int>(w[0]))));
}

TEST_F(MainLoopTest, StartsWhoseProxyAccountWasRefusedWaitFiveMinutesDoublingToAnHour) {
  // Six starts in a row in which the proxy refused the account, then one
  // that failed otherwise: the refused ones are not followed at the usual
  // 10-20 s pace (an account-lockout policy would lock the user out).
  proxy_auth_accepted();
  LinkTestScript s = script_of({4, 4, 4, 4, 4, 4, 4, LINK_TEST_TERMINATE});
  s.on_initialize = [](int call) {
    proxy_auth_new_start();
    if (call > 6) return;
    static NetHandle link{};
    std::snprintf(link.proxy_user, sizeof link.proxy_user, "user");
    proxy_auth_refused(&link);
  };
  link_test_set_script(&s);
  run_loop();
  proxy_auth_accepted();
  const std::vector<double> w = waits();
  ASSERT_EQ(w.size(), 7u);
  const double bases[] = {300, 600, 1200, 2400, 3600, 3600, 10};
  for (std::size_t i = 0; i < w.size(); ++i) expect_wait(w[i], bases[i], 10);
}

TEST_F(MainLoopTest, AfterAResetTheFirstWaitIsTenAndTheNextTwenty) {
  LinkTestScript s = script_of({0, 4, LINK_TEST_TERMINATE}, {1});
  link_test_set_script(&s);
  run_loop();
  const std::vector<double> w = waits();
  ASSERT_EQ(w.size(), 3u);
  EXPECT_EQ(w[0], 10.0);  // the connected loop's select
  expect_wait(w[1], 10, 10);
  expect_wait(w[2], 20, 10);
  EXPECT_TRUE(has(log(), "Reset all connections")) << log();
  const std::vector<std::string> j = journal();
  EXPECT_NE(std::find(j.begin(), j.end(), "hq_acm_shutdown(1,120)"), j.end());
}

// ---------------------------------------------------------------------------
// Tick
// ---------------------------------------------------------------------------

class TickTest : public MainLoopTest {
 protected:
  void SetUp() override {
    MainLoopTest::SetUp();
    ASSERT_EQ(pipe(fds_), 0);
    ios_init(&probe_.rec, probe_ready, nullptr, probe_tick);
    ASSERT_EQ(ios_register(&probe_.rec, fds_[0], IOS_TYPE_IDLE), 1);
    ping_tcp_count = 1;
  }
  void TearDown() override {
    ios_close(&probe_.rec);
    close(fds_[1]);
    MainLoopTest::TearDown();
  }
  // The journal between the first connect and the stop event.
  static std::vector<std::string> connected_part() {
    std::vector<std::string> j = journal();
    auto from = std::find(j.begin(), j.end(), "hq_acm_initialize(1,0)=0");
    auto to = std::find(j.begin(), j.end(), "log_event_internal(2,)");
    if (from == j.end() || to == j.end() || to < from) return {};
    return {from + 1, to};
  }
  TickProbe probe_{};
  int fds_[2] = {-1, -1};
};

TEST_F(TickTest, OneTickRunsItsJobsInOrderAndRelaysOnlyWithRelayAccess) {
  for (const char* level : {"2", "1"}) {
    SCOPED_TRACE(level);
    reset_run();
    ping_tcp_count = 1;
    brv_test::write_file(dir_->file("brv.txt"), std::string("Server=hq.example.com\nDomain=plant\n") + kNoAgent +
                                                    "AccessLevel=" + level + "\n");
    KX_init_config(nullptr);
    LinkTestScript s = script_of({0});
    link_test_set_script(&s);
    g_wait_action = [](int call, const timeval*) {
      if (call == 2) ACM_send_signal(HQ_SIG_TERMINATE);
      return -1;
    };
    run_loop();
    std::vector<std::string> expected = {"HqAgentTick", "HqRelayTick", "hq_acm_timer_tick(10)=0",
                                         "send_queued_log_event=0", "IoSocketTick(acm=10)",
                                         "ping_tcp_tick"};
    if (std::string(level) == "1") expected.erase(expected.begin() + 1);
    EXPECT_EQ(connected_part(), expected);
    // Relay sockets join the select only with relay access.
    const std::vector<std::string> all = journal(false);
    const bool relay_masks = std::find(all.begin(), all.end(), "HqRelaySetFdMasks") != all.end();
    EXPECT_EQ(relay_masks, std::string(level) == "2");
  }
}

TEST_F(TickTest, FastTickAdvancesTheClockByTheElapsedSecondsButTheLinkTickByTen) {
  LinkTestScript s = script_of({0});
  link_test_set_script(&s);
  g_wait_action = [](int call, const timeval*) {
    if (call == 2) {
      hq_driver_fast_tick(0);
      return 3;
    }
    if (call == 3) ACM_send_signal(HQ_SIG_TERMINATE);
    return -1;
  };
  run_loop();
  const std::vector<std::string> j = connected_part();
  const std::vector<std::string> expected = {
      "HqAgentTick", "HqRelayTick", "hq_acm_timer_tick(10)=0", "send_queued_log_event=0",
      "IoSocketTick(acm=10)", "ping_tcp_tick",
      "HqAgentTick", "HqRelayTick", "hq_acm_timer_tick(10)=0", "send_queued_log_event=0",
      "IoSocketTick(acm=13)", "ping_tcp_tick"};
  EXPECT_EQ(j, expected);
}

TEST_F(TickTest, SetUpNotCompletedWithinSixHundredSecondsIsReset) {
  LinkTestScript s = script_of({0, LINK_TEST_TERMINATE});
  link_test_set_script(&s);
  run_loop();
  EXPECT_TRUE(has(log(), "Failed to setup connection with Corrano.")) << log();
  // The deadline is 600 s after the connect: the tick that passes it (610 s) resets.
  EXPECT_EQ(link_test_timer_tick_calls(), 61);
  const std::vector<std::string> j = journal();
  EXPECT_NE(std::find(j.begin(), j.end(), "hq_acm_shutdown(1,120)"), j.end());
}

TEST_F(TickTest, AcceptedConnectionClearsTheDeadlineAndQueuesTheConnectEvent) {
  LinkTestScript s = script_of({0});
  link_test_set_script(&s);
  g_wait_action = [](int call, const timeval*) {
    if (call == 1) hq_connected_callback(nullptr, 0, 1);
    if (call == 80) ACM_send_signal(HQ_SIG_TERMINATE);
    return -1;
  };
  run_loop();
  EXPECT_EQ(log().find("Failed to setup connection with Corrano."), std::string::npos);
  EXPECT_EQ(link_test_timer_tick_calls(), 79);
  const std::vector<std::string> j = journal();
  EXPECT_NE(std::find(j.begin(), j.end(), "log_event_internal(3,acm://hq.example.com:11444)"), j.end());
}

// ---------------------------------------------------------------------------
// Signals, through the Linux signals that carry the codes, with the real clock
// ---------------------------------------------------------------------------

std::atomic<int> g_signal_self{0};

int wait_with_late_signal(WaitSet* ws, const timeval* timeout, const sigset_t* mask) {
  // A signal that arrives after the loop looked at its flags and before it
  // waits: the wait must end at once, not after its time-out.
  if (const int code = g_signal_self.exchange(0)) vx_task_kill(vx_task_self(), code);
  return ios_wset_wait_sigmask(ws, timeout, mask);
}

bool wait_for(const std::function<bool()>& done, int ms) {
  for (int waited = 0; waited < ms; waited += 20) {
    if (done()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return done();
}

int count(const std::vector<std::string>& lines, const std::string& line) {
  return static_cast<int>(std::count(lines.begin(), lines.end(), line));
}

TEST_F(MainLoopTest, SignalCodesThroughTheirLinuxSignals) {
  MainLoopClock real = {[] { return std::time(nullptr); },
                        [] { return vx_tick_get() / static_cast<std::uint32_t>(vx_sys_clk_rate_get()); },
                        wait_with_late_signal};
  hq_driver_test_set_clock(&real);
  LinkTestScript s = script_of({0, 0, 0, 0});
  // The server accepts and approves every connection.
  s.on_initialize = [](int) {
    hq_connected_callback(nullptr, 0, 1);
    hq_start_stop_slaves(1);
  };
  link_test_set_script(&s);
  const int tid = vx_task_spawn("Brevant", 190, 0x19, 60000, loop_entry, nullptr);
  ASSERT_GT(tid, 0);
  auto j = [] { return journal(); };
  ASSERT_TRUE(wait_for([&] { return count(j(), "hq_acm_initialize(1,0)=0") == 1; }, 5000));
  std::this_thread::sleep_for(std::chrono::milliseconds(100));

  // 31: a heartbeat of the master module, and an early tick for it.
  ASSERT_EQ(vx_task_kill(tid, VX_SIG_HEARTBEAT), VX_OK);
  EXPECT_TRUE(wait_for([&] { return count(j(), "hq_acm_timer_tick(10)=0") == 1; }, 2000));
  ASSERT_NE(acm_master_module, nullptr);
  EXPECT_EQ(acm_master_module->heartbeat_state, 1);

  // 30: agents re-read and relays rebuilt (the slaves run).
  call_record_clear();
  ASSERT_EQ(vx_task_kill(tid, VX_SIG_RECONFIG), VX_OK);
  EXPECT_TRUE(wait_for([&] { return count(j(), "HqRelayInitialize") == 1; }, 2000));
  EXPECT_EQ(count(j(), "HqAgentInitialize(0)"), 1);

  // 20 alone only wakes the select.
  call_record_clear();
  ASSERT_EQ(vx_task_kill(tid, VX_SIGCHLD), VX_OK);
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_TRUE(j().empty()) << j().front();

  // 21: the reconnect sequence, and a new connection at once.
  ASSERT_EQ(vx_task_kill(tid, VX_SIG_RECONNECT), VX_OK);
  EXPECT_TRUE(wait_for([&] { return count(j(), "hq_acm_initialize(1,0)=0") == 1; }, 2000));
  std::vector<std::string> reconnect = j();
  const std::vector<std::string> expected = {"HqAgentResetAll", "HqRelayDeinitialize",
                                             "log_event_internal(4,Reconnect)", "flush_event_log(0)",
                                             "hq_acm_shutdown(1,120)", "hq_acm_reenable"};
  ASSERT_GE(reconnect.size(), expected.size());
  EXPECT_EQ(std::vector<std::string>(reconnect.begin(), reconnect.begin() + 6), expected);

  // 22 with the access level set to 0: the operator's disconnect.
  call_record_clear();
  KX_clearlog();
  brv_test::write_file(dir_->file("brv.txt"),
                       std::string("Server=hq.example.com\nDomain=plant\n") + kNoAgent + "AccessLevel=0\n");
  ASSERT_EQ(vx_task_kill(tid, VX_SIG_ACCESS), VX_OK);
  EXPECT_TRUE(wait_for([&] { return count(j(), "hq_acm_shutdown(4,0)") == 1; }, 2000));
  EXPECT_EQ(count(j(), "log_event_internal(4,Disconnected by operator)"), 1);
  EXPECT_TRUE(wait_for([&] { return has(log(), "Remote management disabled."); }, 2000));
  EXPECT_TRUE(has(log(), "Corrano access disabled by operator.")) << log();

  // 22 with the level back at 2: connected again at once, not after the 30 s
  // of a later pass (15 s is only a guard half-way to that).
  call_record_clear();
  brv_test::write_file(dir_->file("brv.txt"),
                       std::string("Server=hq.example.com\nDomain=plant\n") + kNoAgent + "AccessLevel=2\n");
  const auto t0 = std::chrono::steady_clock::now();
  ASSERT_EQ(vx_task_kill(tid, VX_SIG_ACCESS), VX_OK);
  EXPECT_TRUE(wait_for([&] { return count(j(), "hq_acm_initialize(1,0)=0") == 1; }, 15000));
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(15));
  EXPECT_TRUE(has(log(), "Corrano access enabled by operator.")) << log();

  // A signal that comes just before the wait is acted on at once.
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  call_record_clear();
  g_signal_self = VX_SIG_HEARTBEAT;
  ASSERT_EQ(vx_task_kill(tid, VX_SIGCHLD), VX_OK);  // one more pass, so the next wait sends it
  EXPECT_TRUE(wait_for([&] { return count(j(), "hq_acm_timer_tick(10)=0") == 1; }, 2000))
      << "the late signal waited for the time-out";

  // 15: the stop sequence.
  ASSERT_EQ(vx_task_kill(tid, VX_SIGTERM), VX_OK);
  ASSERT_EQ(vx_task_wait_exit(tid, 5000), VX_OK);
  const std::vector<std::string> end = j();
  ASSERT_GE(end.size(), 5u);
  EXPECT_EQ(std::vector<std::string>(end.end() - 5, end.end()),
            (std::vector<std::string>{"log_event_internal(2,)", "HqAgentDeinitialize",
                                      "HqRelayDeinitialize", "flush_event_log(1)",
                                      "hq_acm_shutdown(4,0)"}));
}

// ---------------------------------------------------------------------------
// Access level
// ---------------------------------------------------------------------------

TEST_F(MainLoopTest, AccessLevelTable) {
  struct Row {
    const char* level;
    const char* tvx;
    const char* force;
    int want_level;
    int want_mode;
    std::uint32_t want_access;
    int want_override;  // -1: left untouched
  };
  const Row rows[] = {
      {"1", "0", "3", 2, 4, 0x153, 2},  // forced to full access, Tovarix mode 4
      {"1", "0", "2", 1, 0, 0x008, -1},  // forcing the level it has changes nothing
      {"3", "1", "0", 3, 0, 0x009, -1},
      {"2", "1", "0", 2, 1, 0x177, -1},
      {"2", "2", "0", 2, 2, 0x157, -1},
      {"2", "3", "0", 2, 3, 0x173, -1},
      {"2", "4", "0", 2, 4, 0x153, -1},
      {"2", "0", "0", 2, 0, 0x143, -1},
      {"1", "2", "0", 1, 0, 0x008, -1},
      {"0", "2", "0", 0, 0, 0x000, -1},
      {"2", "2", "1", 0, 0, 0x000, 2},  // forced off
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(std::string(r.level) + "/" + r.tvx + "/" + r.force);
    set_param(PARAM_ACCESS_LEVEL, r.level);
    set_param(PARAM_ACCESS_TVX, r.tvx);
    set_param(PARAM_FORCE_ACCESS, r.force);
    int override_flag = -1;
    char mode = 99;
    hq_access = 0xFFFF;
    EXPECT_EQ(kelvo_access_level(&override_flag, &mode), r.want_level);
    EXPECT_EQ(mode, r.want_mode);
    EXPECT_EQ(hq_access, r.want_access);
    EXPECT_EQ(override_flag, r.want_override);
    // Without a mode pointer the access bits stay as they are.
    hq_access = 0xABC;
    EXPECT_EQ(kelvo_access_level(nullptr, nullptr), r.want_level);
    EXPECT_EQ(hq_access, 0xABCu);
  }
  set_param(PARAM_FORCE_ACCESS, "0");
}

}  // namespace
