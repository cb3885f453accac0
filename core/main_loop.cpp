// The main loop (see main_loop.h): its start, the connect cycle with its
// back-off waits, the connected loop with signal actions and the 10-second
// tick, and the reset, reconnect, LAN-address change and stop sequences.
//
// Signals: the handler only records codes in the flags word. The task keeps
// the loop's signals blocked, reads and clears the word only then, and takes
// signals solely inside its wait, which installs the unblocked mask and waits
// in one call, so a signal that comes just before the wait ends it at once.
#include "core/main_loop.h"

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <pthread.h>

#include "core/approval.h"
#include "core/brv_sdk.h"
#include "core/lib/host_api.h"
#include "core/lib/test_hooks.h"  // the tracked heap in the test runs' reports
#include "core/net/ifaces.h"
#include "core/net/ios.h"
#include "core/net/ipv4_util.h"
#include "core/lib/kx_alloc.h"
#include "core/lib/kx_syslog.h"
#include "core/status.h"
#include "core/store/params.h"
#include "core/test_hooks.h"
#include "crypto/random.h"
#include "agents/agents.h"
#include "link/link.h"
#include "relays/relay_manager.h"
#include "platform/vx/vx.h"

// Loop time in seconds, kept apart from the clock: a regular tick adds HQ_TICK_SECONDS, a fast
// tick adds the seconds that really passed. The setup deadline is measured on this counter.
std::uint32_t acm_timer_tick = 0;
// A request that stays set until the code reaches a point that polls it: each tick, the step
// before a connect attempt, and ACM_terminated. Those then call the host's reboot entry.
int KX_restart_req = 0;
HqLoopShared hq_loop{};

namespace {

// The shift is defined for codes 0 to 31, which is why sig_handler rejects others before it gets
// here.
constexpr std::uint32_t bit(int code) { return 1u << code; }
constexpr std::uint32_t kTerminate = bit(HQ_SIG_TERMINATE);
constexpr int kLoopCodes[] = {HQ_SIG_TERMINATE, HQ_SIG_RECONNECT, HQ_SIG_ACCESS, HQ_SIG_HEARTBEAT,
                              HQ_SIG_RECONFIG,  HQ_SIG_INTERRUPT, HQ_SIG_WAKE};

// Written by the signal handler, read and cleared by the task with its
// signals blocked.
std::atomic<std::uint32_t> g_flags{0};
// Set by sig_handler along with a reconnect, access or reconfigure code, and consumed by
// reload_if_flagged. Several such signals before the next check cost one configuration reload.
std::atomic<int> g_reread{0};

sigset_t g_loop_set;         // the loop's signals (empty until the loop starts)
// Built by install_signals as the task's normal mask minus the loop's signals, so these can be
// delivered while a wait has this mask in place.
sigset_t g_wait_mask;        // the task's mask during a wait
timeval g_timeout{};         // the connected loop's select time-out
int g_fast = 0;              // an early tick is asked for
// Whole seconds of the requested delay; 0 makes the tick due on the next pass that gets as far as
// the tick check.
std::uint32_t g_fast_delay = 0;
int g_fast_tick_calls = 0;   // test aids
std::uint32_t g_last_fast_tick = 0;

// The loop's own values.
int g_backoff = 10;
// Makes the next pass after a reset initialize the agents again. Set at start and when the local
// address became invalid; a LAN change clears it because that sequence deals with the agents
// itself.
int g_agents_need_init = 1;
// Set when the operator disables access, and consumed by reset_sequence, which then picks another
// event text and other shutdown arguments.
int g_operator_disconnect = 0;
// A reconnect signal is kept here because its flag bit is cleared at once, while the reconnect
// itself has to wait until no upgrade is active.
int g_reconnect_request = 0;
// True while a back-off wait exists because the operator has to change something; an access signal
// may then cut that wait short.
int g_waiting_operator = 0;
// Access level and mode as last seen by the connected loop, so that a signal which leaves them as
// they were logs nothing.
int g_level = 0;
char g_mode = 0;

std::time_t real_wall_now() { return std::time(nullptr); }

std::uint32_t real_tick_seconds() {
  const int rate = vx_sys_clk_rate_get();
  return rate > 0 ? vx_tick_get() / static_cast<std::uint32_t>(rate) : 0;
}

constexpr MainLoopClock kRealClock = {real_wall_now, real_tick_seconds, ios_wset_wait_sigmask};
MainLoopClock g_clock = kRealClock;

// Whole-module test runs (brv-host) may run the loop's clocks faster by the
// factor in BRV_TEST_TIME_SCALE (2 to 1000): every wait ends that many times
// sooner and both clocks advance that many times faster, so back-offs and
// ticks keep their values in the log. Unset, as on the panel, nothing changes.
unsigned g_time_scale = 1;
std::uint32_t g_scale_origin_ticks = 0;
std::time_t g_scale_origin_wall = 0;

// Multiplying before dividing keeps the fractions of a second: at 100 ticks a second and scale 10,
// 50 ticks give 50 * 1000 * 10 / 100 = 5000 ms.
std::uint64_t scaled_elapsed_ms() {
  const int rate = vx_sys_clk_rate_get();
  const std::uint64_t ticks = vx_tick_get() - g_scale_origin_ticks;
  return rate > 0 ? ticks * 1000u * g_time_scale / static_cast<unsigned>(rate) : 0;
}

std::time_t scaled_wall_now() {
  return g_scale_origin_wall + static_cast<std::time_t>(scaled_elapsed_ms() / 1000u);
}

std::uint32_t scaled_tick_seconds() { return static_cast<std::uint32_t>(scaled_elapsed_ms() / 1000u); }

// Divides the time-out by the scale into a local copy, so the caller's value stays unscaled: 10 s
// at scale 100 becomes 100000 microseconds. A wait without a time-out is passed on as it is.
int scaled_wait(WaitSet* ws, const struct timeval* timeout, const sigset_t* mask) {
  if (timeout == nullptr) return ios_wset_wait_sigmask(ws, nullptr, mask);
  const long long us =
      (static_cast<long long>(timeout->tv_sec) * 1000000 + timeout->tv_usec) / g_time_scale;
  timeval t{};
  t.tv_sec = static_cast<time_t>(us / 1000000);
  t.tv_usec = static_cast<suseconds_t>(us % 1000000);
  return ios_wset_wait_sigmask(ws, &t, mask);
}

// Text that is missing, not a number or out of range leaves the real clock in place. The scaled
// wall clock starts at the current time and runs ahead from there.
void apply_test_time_scale() {
  const char* text = KX_getenv("BRV_TEST_TIME_SCALE");
  const long scale = text != nullptr ? std::strtol(text, nullptr, 10) : 0;
  if (scale < 2 || scale > 1000) return;
  g_time_scale = static_cast<unsigned>(scale);
  g_scale_origin_ticks = vx_tick_get();
  g_scale_origin_wall = std::time(nullptr);
  g_clock = MainLoopClock{scaled_wall_now, scaled_tick_seconds, scaled_wait};
  KX_syslog(KX_LOG_INFO, "Test run: loop clocks %ux", g_time_scale);
}

// Test runs may also ask for the tracked heap at every link tick
// (BRV_TEST_HEAP_REPORT=1), so that the memory of a connected, idle module can
// be read from its log; unset, as on the panel, nothing is logged.
bool g_heap_report = false;

void apply_test_heap_report() {
  const char* text = KX_getenv("BRV_TEST_HEAP_REPORT");
  g_heap_report = text != nullptr && std::strcmp(text, "1") == 0;
}

void report_heap() {
  if (!g_heap_report) return;
  KX_syslog(KX_LOG_INFO, "Test run: %u tracked blocks, %u heap bytes",
            static_cast<unsigned>(KX_alloc_test_live_blocks()),
            static_cast<unsigned>(KX_alloc_test_live_bytes()));
}

std::uint32_t flags() { return g_flags.load(std::memory_order_relaxed); }
bool pending(int code) { return (flags() & bit(code)) != 0; }
void clear_code(int code) { g_flags.fetch_and(~bit(code), std::memory_order_relaxed); }
// A recorded stop has to survive the clearing of handled or outdated codes, otherwise the task
// would go on running.
void clear_all_but_terminate() { g_flags.fetch_and(kTerminate, std::memory_order_relaxed); }

void reload_if_flagged() {
  // The flag is cleared before the configuration is read, so a request recorded during the reading
  // causes another reload instead of being lost.
  if (g_reread.exchange(0) != 0) KX_init_config(nullptr);
}

NetHandle* main_link() { return hq_net_link_handle(acm_socket); }

const char* level_suffix(int level) {
  if (level == HQ_LEVEL_HEARTBEAT) return " (heartbeat only)";
  if (level == HQ_LEVEL_RELAYS) return " (relays and heartbeat only)";
  return "";
}

void log_tovarix_mode(int mode) {
  // Three independent choices from one number: mode 1 gives the suffix, "en" and " (with
  // password)"; mode 4 gives no suffix, "en" and " (no password)"; mode 0 gives the suffix and
  // "dis" without a password note.
  const char* via = mode >= 0 && mode <= 2 ? "/Tessen" : "";
  const char* en = mode >= 1 && mode <= 4 ? "en" : "dis";
  const char* pw = (mode == 1 || mode == 3) ? " (with password)" : (mode == 2 || mode == 4) ? " (no password)" : "";
  KX_syslog(KX_LOG_INFO, "Corrano%s Tovarix %sabled%s by operator.", via, en, pw);
}

// Queues event 4 for a link that was reported connected, flushing the queue
// when nothing was outstanding.
void report_disconnect(const char* text) {
  // hq_loop.connected is cleared at the end, so when several sequences run after each other the
  // disconnect is reported once.
  if (hq_loop.connected == 0) return;
  // Has to be sampled before the event is queued, since afterwards the queue would no longer count
  // as empty.
  const bool idle = !log_event_awaiting_ack() && log_event_queue_empty();
  log_event_internal(4, nullptr, "%s", text);
  if (idle) flush_event_log(0);
  hq_loop.connected = 0;
}

// ---------------------------------------------------------------------------
// Sequences
// ---------------------------------------------------------------------------

void reset_sequence() {
  // The disconnect is reported before hq_acm_shutdown, and agents and relays go down before the
  // link does. slaves_started is cleared here, so a caller that needs its old value must read it
  // first.
  KX_syslog(KX_LOG_DEBUG, "Reset all connections");
  report_disconnect(g_operator_disconnect != 0 ? "Disconnected by operator" : "Restart");
  HqAgentResetAll();
  HqRelayDeinitialize();
  hq_loop.slaves_started = 0;
  stop_wpad();
  if (g_operator_disconnect != 0) {
    g_operator_disconnect = 0;
    hq_acm_shutdown(main_link(), 4, 0);
  } else {
    hq_acm_shutdown(main_link(), 1, 120);
  }
  // Zero is a mark, not a delay: hq_driver_process turns it into 10 and makes one back-off wait,
  // so the next attempt comes 10 to just under 20 seconds after a reset unless a proxy refusal
  // sets another wait.
  g_backoff = 0;
}

// Unlike reset_sequence this leaves g_backoff alone. The caller returns NewCycle, which sets the
// back-off to 10, so the next attempt follows without a wait.
void reconnect_sequence() {
  HqAgentResetAll();
  HqRelayDeinitialize();
  report_disconnect("Reconnect");
  hq_acm_shutdown(main_link(), 1, 120);
}

void lan_change_sequence() {
  KX_syslog(KX_LOG_INFO, "Restart after LAN IP change");
  HqAgentDeinitialize();
  HqRelayDeinitialize();
  hq_loop.relay_change = 0;
  g_agents_need_init = 0;
  // The test must come before reset_sequence, which zeroes slaves_started. The relay change flag
  // was dropped above because the relays are taken down here anyway.
  if (hq_loop.slaves_started != 0) {
    HqAgentInitialize(0);
    if ((hq_access & HQ_ACCESS_RELAYS) != 0) HqRelayInitialize();
  }
  reset_sequence();
}

void stop_sequence() {
  // Counterpart of event 1 logged at start. It is queued first and flushed before the link is shut
  // down; the loop's signals are unblocked last, when the loop no longer reads them.
  log_event_internal(2, nullptr, nullptr);
  HqAgentDeinitialize();
  HqRelayDeinitialize();
  flush_event_log(1);
  hq_acm_shutdown(main_link(), 4, 0);
  pthread_sigmask(SIG_UNBLOCK, &g_loop_set, nullptr);
}

// ---------------------------------------------------------------------------
// Waits
// ---------------------------------------------------------------------------

enum class Step { NewCycle, AfterReset, Attempt, Stop };

// The back-off wait: sockets are served (no relay sockets) until the time-out
// has at most one whole second left. Returns Attempt when it ran out (the
// caller decides what follows), NewCycle or Stop when a signal decided.
Step backoff_wait(timeval timeout) {
  while (timeout.tv_sec > 1) {
    WaitSet ws;
    ios_wset_zero(&ws);
    IoSocketSetFdMasks(&ws);
    // Stays -1 when a code is already pending: the wait is skipped and control falls through to
    // the signal handling below.
    int n = -1;
    if (flags() == 0) {
      // The remaining time is worked out from the wall clock in whole seconds: a 10 s wait ended
      // by a socket after 3 s goes on with 7 s, and the microseconds are dropped.
      const std::time_t end = g_clock.wall_now() + timeout.tv_sec;
      n = g_clock.wait(&ws, &timeout, &g_wait_mask);
      const std::time_t now = g_clock.wall_now();
      std::time_t left = end > now ? end - now : 0;
      // A clock set back would make the rest longer than the wait itself. One second is taken off
      // instead, so the loop still comes to an end.
      if (left > timeout.tv_sec) left = timeout.tv_sec - 1;  // the clock went backwards
      timeout.tv_sec = left;
      timeout.tv_usec = 0;
    }
    if (n > 0) {
      IoSocketHandleFdMasks(&n, &ws);
      continue;
    }
    // A time-out ends through the loop condition; an error or a signal that recorded no code
    // simply resumes the wait with the time left.
    if (n == 0 || flags() == 0) continue;
    reload_if_flagged();
    if (pending(HQ_SIG_TERMINATE)) return Step::Stop;
    if (pending(HQ_SIG_RECONFIG)) {
      clear_code(HQ_SIG_RECONFIG);
      HqAgentInitialize(0);
    }
    // An access signal outside an operator wait does not end the back-off, because the next
    // attempt reads the access level afresh. The codes stay set on return; the new cycle clears
    // them.
    if (pending(HQ_SIG_RECONNECT) || (pending(HQ_SIG_ACCESS) && g_waiting_operator != 0)) {
      if (pending(HQ_SIG_RECONNECT) && hq_acm_appliance_disabled < 0) hq_acm_appliance_disabled = 1;
      if (g_waiting_operator != 0) {
        const int level = kelvo_access_level(nullptr, nullptr);
        if (level != HQ_LEVEL_DISABLED) {
          KX_syslog(KX_LOG_INFO, "Corrano access enabled%s by operator.", level_suffix(level));
        }
      }
      return Step::NewCycle;
    }
    // Codes left standing would make each further pass skip the wait, and the loop would spin
    // without using up its time.
    clear_all_but_terminate();
  }
  return Step::Attempt;
}

// The wait that follows a connect result; what comes after it.
Step wait_after(int result, bool level_disabled) {
  // Picks the delay and what follows it. Waits for the operator or for a disabled appliance lead
  // to a new cycle, which resets the back-off; the others lead to a plain attempt that keeps it.
  timeval timeout{};
  bool new_cycle_after = true;
  if (level_disabled) {
    g_waiting_operator = 1;
    set_timer_slack(&timeout, 30, 30000000u);
  } else if (result == 9) {
    if (hq_acm_appliance_disabled == 2) {
      // State 2 gives this shorter wait once, 900 to just under 1000 seconds. After the change to
      // 1, a further result 9 waits 43200 seconds, twelve hours, plus the same random part.
      hq_acm_appliance_disabled = 1;
      set_timer_slack(&timeout, 900, 100000000u);
    } else {
      set_timer_slack(&timeout, 43200, 100000000u);
    }
  } else if (result == 8 || result == 17) {
    if (result == 8) KX_syslog(KX_LOG_WARN, "Incomplete Corrano configuration.");
    g_waiting_operator = 1;
    set_timer_slack(&timeout, 30, 30000000u);
  } else if (const unsigned refused = proxy_auth_refusal_wait(); refused > 0) {
    // A proxy refused the account: it is not asked again at the usual pace.
    set_timer_slack(&timeout, refused, 10000000u);
    new_cycle_after = false;
  } else {
    set_timer_slack(&timeout, static_cast<unsigned>(g_backoff), 10000000u);
    // Successive failures wait 10, 20, 30, 40, 50 and then 60 seconds, each plus a random part
    // below 10 seconds.
    if (g_backoff < 60) g_backoff += 10;
    new_cycle_after = false;
  }
  if (new_cycle_after) stop_wpad();
  if (level_disabled) {
    KX_syslog(KX_LOG_INFO, "Remote management disabled.");
  } else if (result == 8 || result == 9 || result == 17) {
    KX_syslog(KX_LOG_DEBUG, "hq_acm_initialize failed (%d), sleep %u", result,
              static_cast<unsigned>(timeout.tv_sec));
  }
  const Step s = backoff_wait(timeout);
  if (s != Step::Attempt) return s;
  // A wait that a signal ended has already returned its own step above; this decides for one that
  // ran out.
  return new_cycle_after ? Step::NewCycle : Step::Attempt;
}

// ---------------------------------------------------------------------------
// The connected loop
// ---------------------------------------------------------------------------

enum class Link { Reset, NewCycle, Stop, Disabled };

void set_timeout_seconds(std::uint32_t seconds) {
  g_timeout.tv_sec = static_cast<time_t>(seconds);
  g_timeout.tv_usec = 0;
}

// Acts on the pending codes. Returns true to go back to the loop top, or sets
// *out when the link must end.
bool handle_signals(Link* out, bool* ended) {
  // Comes first because the access level and the agent setup below are to be taken from the
  // reloaded configuration.
  reload_if_flagged();
  if (pending(HQ_SIG_TERMINATE)) {
    *out = Link::Stop;
    *ended = true;
    return true;
  }
  // The access branch may raise this to kAll, which replaces a heartbeat for the master alone.
  // Either value also asks for a tick at once.
  enum { kNone, kMaster, kAll } action = kNone;
  if (pending(HQ_SIG_HEARTBEAT)) action = kMaster;
  if (pending(HQ_SIG_RECONFIG)) {
    HqAgentInitialize(0);
    hq_loop.relay_change = 0;
    if (hq_loop.slaves_started != 0 && (hq_access & HQ_ACCESS_RELAYS) != 0) HqRelayInitialize();
  }
  if (pending(HQ_SIG_RECONNECT)) g_reconnect_request = 1;
  if (pending(HQ_SIG_ACCESS)) {
    // Taken before hq_acm_conf_notify so that the comparison further down shows whether hq_access
    // differs after it.
    const std::uint32_t old_access = hq_access;
    char mode = 0;
    const int level = kelvo_access_level(nullptr, &mode);
    if (level == HQ_LEVEL_DISABLED) {
      KX_syslog(KX_LOG_INFO, "Corrano access disabled by operator.");
      g_operator_disconnect = 1;
      g_flags.store(0, std::memory_order_relaxed);
      *out = Link::Reset;
      *ended = true;
      return true;
    }
    if (hq_acm_conf_notify(acm_master_module, 1) != 0) {
      g_flags.store(0, std::memory_order_relaxed);
      *out = Link::Reset;
      *ended = true;
      return true;
    }
    if (hq_access != old_access) {
      if (level != g_level) {
        KX_syslog(KX_LOG_INFO, "Corrano access enabled%s by operator.", level_suffix(level));
        g_level = level;
      }
      hq_loop.relay_change = 0;
      const bool was = (old_access & HQ_ACCESS_RELAYS) != 0;
      const bool now = (hq_access & HQ_ACCESS_RELAYS) != 0;
      // Relays are touched on a change of their access bit: off to on starts them if the slaves
      // were started, on to off stops them, and an unchanged bit leaves them running.
      if (hq_loop.slaves_started != 0 && now && !was) {
        HqRelayInitialize();
      } else if (was && !now) {
        HqRelayDeinitialize();
      }
      if (mode != g_mode) {
        log_tovarix_mode(mode);
        g_mode = mode;
      }
      action = kAll;
    }
  }
  // Every code has been acted on or, like the reconnect, put aside by now. Without this the loop
  // would never wait again.
  g_flags.store(0, std::memory_order_relaxed);
  if (action == kMaster && acm_master_module != nullptr) acm_master_module->heartbeat_state = 1;
  if (action == kAll) hq_acm_send_heartbeat_all(acm_master_module);
  if (action != kNone) hq_driver_fast_tick(0);
  return true;
}

// One tick's jobs; true when the link must end (*out says how).
bool tick(Link* out) {
  // Contract with connected_loop: where this returns true with Reset, the reset sequence has
  // already run here, since the caller returns the outcome without another one. Stop is left to
  // hq_driver_process.
  const int change = KX_ipchange_changed(reinterpret_cast<const sockaddr*>(&hq_loop.local_address),
                                         hq_loop.local_length);
  if (change == KX_IPCHANGE_TERMINATED) {
    *out = Link::Stop;
    return true;
  }
  if (change == KX_IPCHANGE_HOSTING) {
    lan_change_sequence();
    *out = Link::Reset;
    return true;
  }
  if (change == KX_IPCHANGE_LOCAL_INVALID) {
    KX_syslog(KX_LOG_INFO, "Reconnect to HQ after active interface change");
    // The agents were set up for the old address, so the pass after the reset initializes them
    // again.
    g_agents_need_init = 1;
    reset_sequence();
    *out = Link::Reset;
    return true;
  }
  if (KX_restart_req != 0) KX_brv_sdk.reboot(0);
  HqAgentTick();
  if ((hq_access & HQ_ACCESS_RELAYS) != 0) HqRelayTick();
  if (hq_acm_timer_tick(main_link(), static_cast<int>(HQ_TICK_SECONDS)) != 0) {
    reset_sequence();
    *out = Link::Reset;
    return true;
  }
  // One event is outstanding at a time: the next queued one is sent when nothing awaits an
  // acknowledgement. A failed send ends the link.
  if (!log_event_awaiting_ack() && send_queued_log_event() != 0) {
    reset_sequence();
    *out = Link::Reset;
    return true;
  }
  IoSocketTick();
  if (ping_tcp_count > 0) ping_tcp_tick();
  return false;
}

Link connected_loop() {
  // Counted on acm_timer_tick; a value of 0 switches the check at the end of the loop off.
  hq_loop.setup_deadline = acm_timer_tick + HQ_SETUP_DEADLINE;
  hq_access = 0;
  char mode = 0;
  g_level = kelvo_access_level(nullptr, &mode);
  g_mode = mode;
  std::uint32_t last_tick = g_clock.tick_seconds();
  // A fast tick asked for before the loop began is kept; a zero delay becomes 1 microsecond so
  // that the wait ends almost at once.
  if (g_fast != 0) {
    g_timeout.tv_sec = static_cast<time_t>(g_fast_delay);
    g_timeout.tv_usec = g_fast_delay == 0 ? 1 : 0;
  } else {
    set_timeout_seconds(HQ_TICK_SECONDS);
  }
  for (;;) {
    // Checked on each pass, so a reconnect held back by a running upgrade takes place on the first
    // pass after the upgrade count drops to 0.
    if (g_reconnect_request != 0 && hq_upgrade_active_count == 0) {
      reconnect_sequence();
      return Link::NewCycle;
    }
    WaitSet ws;
    ios_wset_zero(&ws);
    IoSocketSetFdMasks(&ws);
    if ((hq_access & HQ_ACCESS_RELAYS) != 0) HqRelaySetFdMasks(&ws);
    int n = -1;
    int err = EINTR;
    if (flags() == 0) {
      n = g_clock.wait(&ws, &g_timeout, &g_wait_mask);
      // Saved right after the wait, because later calls may overwrite errno.
      err = errno;
    }
    // Signals go before sockets. Sockets that were ready in this round are not served now; the
    // masks are rebuilt and the next wait reports them again.
    if (flags() != 0) {
      Link out = Link::Reset;
      bool ended = false;
      handle_signals(&out, &ended);
      if (ended) {
        if (out == Link::Reset) reset_sequence();
        return out;
      }
      continue;
    }
    if (n < 0) {
      if (err == EINTR) continue;
      KX_syslog(KX_LOG_DEBUG, "Select failed: %d", err);
      reset_sequence();
      return Link::Reset;
    }
    if (n > 0) {
      // A nonzero result means the link is finished. When the appliance was disabled meanwhile, no
      // reset sequence runs here and the caller goes straight to the long wait for result 9.
      if (IoSocketHandleFdMasks(&n, &ws) != 0) {
        if (hq_acm_appliance_disabled == 0) {
          reset_sequence();
          return Link::Reset;
        }
        return Link::Disabled;
      }
      if (n > 0 && (hq_access & HQ_ACCESS_RELAYS) != 0 && HqRelayHandleFdMasks(&n, &ws) != 0) {
        reset_sequence();
        return Link::Reset;
      }
    }
    // Changes flagged during this pass or before it are merged into one relay initialization, and
    // dropped when relays are not in use.
    if (hq_loop.relay_change != 0) {
      hq_loop.relay_change = 0;
      if (hq_loop.slaves_started != 0 && (hq_access & HQ_ACCESS_RELAYS) != 0) HqRelayInitialize();
    }
    // Is a tick due?
    const std::uint32_t elapsed = g_clock.tick_seconds() - last_tick;
    // With a delay of 5 s and 2 s since the last tick, the time-out is set to the 3 s left. Once
    // due, the flag is cleared before the jobs run, so that a job can ask for the next fast tick.
    if (g_fast != 0) {
      if (g_fast_delay != 0 && elapsed < g_fast_delay) {
        set_timeout_seconds(g_fast_delay - elapsed);
        continue;
      }
      acm_timer_tick += elapsed;
      g_fast = 0;
    } else {
      if (elapsed < HQ_TICK_SECONDS) {
        set_timeout_seconds(HQ_TICK_SECONDS - elapsed);
        continue;
      }
      // Adds the nominal period even when the tick came late: 13 s on the clock still count as
      // HQ_TICK_SECONDS here.
      acm_timer_tick += HQ_TICK_SECONDS;
    }
    Link out = Link::Reset;
    if (tick(&out)) return out;
    report_heap();
    last_tick = g_clock.tick_seconds();
    // A job that asked for a fast tick has already set g_timeout, which must not be overwritten.
    if (g_fast == 0) set_timeout_seconds(HQ_TICK_SECONDS);
    if (hq_loop.setup_deadline != 0 && acm_timer_tick > hq_loop.setup_deadline) {
      KX_syslog(KX_LOG_INFO, "Failed to setup connection with Corrano.");
      reset_sequence();
      return Link::Reset;
    }
  }
}

// ---------------------------------------------------------------------------
// Start
// ---------------------------------------------------------------------------

void fill_driver_info() {
  const char* serial = SYSSerialNo(nullptr, nullptr);
  if (serial == nullptr) serial = "";
  DriverInfo& info = hq_driver_info;
  std::snprintf(info.appliance_name, sizeof info.appliance_name, "8357:%s", serial);
  // Measured on the buffer rather than taken from snprintf, whose result would exceed the stored
  // text if the serial had been cut short.
  info.appliance_name_length = static_cast<int>(std::strlen(info.appliance_name));
  std::snprintf(info.serial_base, sizeof info.serial_base, "%s", serial);
  info.serial_base_length = static_cast<int>(std::strlen(info.serial_base));
  if (const HostApi* api = KX_brv_api) {
    // Zero or null fields of the host record leave the defaults in hq_driver_info. The key block
    // must hold key_block and key_spare back to back, since both are copied from it at full size.
    if (api->oem.master_type != 0) info.master_type = api->oem.master_type;
    if (api->oem.master_version != 0) info.master_version = api->oem.master_version;
    if (api->oem.master_key_block != nullptr) {
      std::memcpy(info.key_block, api->oem.master_key_block, sizeof info.key_block);
      std::memcpy(info.key_spare, api->oem.master_key_block + sizeof info.key_block,
                  sizeof info.key_spare);
      info.key_mask = api->oem.master_key_mask;
    }
  }
  KX_syslog(KX_LOG_INFO, "Serial: '%s' '%s#nn' (%d)", info.appliance_name, info.serial_base,
            info.serial_base_length);
}

void install_signals() {
  // A write to a connection the peer has closed then returns an error instead of ending the
  // process.
  std::signal(SIGPIPE, SIG_IGN);
  sigset_t block;
  sigfillset(&block);
  // Fault signals stay deliverable, because a fault raised while its signal is blocked cannot be
  // handled in an orderly way.
  for (int sig : {SIGPIPE, SIGSEGV, SIGBUS, SIGILL, SIGABRT, SIGFPE}) sigdelset(&block, sig);
  pthread_sigmask(SIG_SETMASK, &block, nullptr);
  std::uint32_t codes = 0;
  for (int code : kLoopCodes) {
    vx_signal(code, sig_handler);
    codes |= bit(code);
  }
  vx_sigset_from_codes(codes, &g_loop_set);
  // Starts from the blocking mask and takes out the loop's signals, so during a wait these get
  // through while the other blocked ones stay blocked.
  g_wait_mask = block;
  for (int sig = 1; sig < NSIG; ++sig) {
    if (sigismember(&g_loop_set, sig) == 1) sigdelset(&g_wait_mask, sig);
  }
}

}  // namespace

// ===========================================================================
// Signals and small services
// ===========================================================================

void sig_handler(int code) {
  // Runs in signal context and therefore touches nothing but atomics. An interrupt counts as a
  // stop, and once a stop is recorded later codes are ignored.
  if (code == HQ_SIG_INTERRUPT) code = HQ_SIG_TERMINATE;
  if (code < 0 || code >= 32) return;
  std::uint32_t old = g_flags.load(std::memory_order_relaxed);
  if ((old & kTerminate) != 0) return;
  // fetch_or returns the earlier word, so the new bit is added again to get the current one. A
  // code that is still pending can thus set the reread flag as well.
  old = g_flags.fetch_or(bit(code), std::memory_order_relaxed) | bit(code);
  if ((old & (bit(HQ_SIG_RECONNECT) | bit(HQ_SIG_ACCESS) | bit(HQ_SIG_RECONFIG))) != 0) {
    g_reread.store(1, std::memory_order_relaxed);
  }
}

// Records the code without raising a signal; it takes effect when the loop next looks at its
// flags.
void ACM_send_signal(int code) { sig_handler(code); }

int ACM_terminated() {
  int polled = 0;
  IoSocketPoll(1000000, &polled);
  // Codes other than a stop are discarded here, so a caller that waits with this function sees a
  // nonzero result as the order to stop.
  clear_all_but_terminate();
  if (KX_restart_req != 0) KX_brv_sdk.reboot(0);
  return static_cast<int>(flags());
}

std::uint32_t hq_query_signals(int block, std::uint32_t mask) {
  // The changed mask stays in force after the return; a caller that unblocks has to block again
  // before relying on the flags word staying still.
  pthread_sigmask(block != 0 ? SIG_BLOCK : SIG_UNBLOCK, &g_loop_set, nullptr);
  if (mask == 0) mask = HQ_SIGNAL_DEFAULT_MASK;
  return mask & flags();
}

void hq_driver_fast_tick(std::uint32_t microseconds) {
  ++g_fast_tick_calls;
  g_last_fast_tick = microseconds;
  // 0 means as soon as possible and becomes 10 microseconds. 2500000 gives a delay of 2 whole
  // seconds for the tick check and a time-out of 2 s and 500000 microseconds.
  if (microseconds == 0) microseconds = 10;
  g_fast = 1;
  g_fast_delay = microseconds / 1000000u;
  g_timeout.tv_sec = static_cast<time_t>(microseconds / 1000000u);
  g_timeout.tv_usec = static_cast<suseconds_t>(microseconds % 1000000u);
}

void hq_relay_config_changed() { hq_loop.relay_change = 1; }

void timer_slack_from(std::uint32_t r, struct timeval* timeout, unsigned base, std::uint32_t range) {
  // The product wraps at 32 bits, which is harmless for a random value. With base 30 and range
  // 30000000, r = 40001 gives 40001000 % 30000000 = 10001000, so 40 s and 1000 microseconds. Range
  // 0 gives exactly the base.
  const std::uint32_t us = range != 0 ? static_cast<std::uint32_t>(r * 1000u) % range : 0;
  timeout->tv_sec = static_cast<time_t>(base + us / 1000000u);
  timeout->tv_usec = static_cast<suseconds_t>(us % 1000000u);
}

void set_timer_slack(struct timeval* timeout, unsigned base, std::uint32_t range) {
  std::uint8_t bytes[4];
  hq_encr_get_random_string(bytes, sizeof bytes);
  std::uint32_t r;
  std::memcpy(&r, bytes, sizeof r);
  timer_slack_from(r, timeout, base, range);
}

// ===========================================================================
// The loop
// ===========================================================================

void hq_driver_process() {
  // Must precede everything that reads the loop's clock, so that no interval mixes real and scaled
  // time.
  apply_test_time_scale();
  apply_test_heap_report();
  acm_socket = hq_net_static_main_link();
  fill_driver_info();
  hq_acm_set_module_table(main_link(), acm_module_table);
  acm_master_module = hq_acm_attach_module(hq_driver_info.master_type, hq_driver_info.master_version,
                                           hq_driver_info.appliance_name, &hv_conf_api, &hv_ui_api,
                                           main_link(), &hq_driver_info);
  log_event_internal(1, nullptr, nullptr);
  ios_init(&ping_raw_socket, ping_raw_response, nullptr, ping_raw_tick);
  ping_raw_socket.flags = static_cast<std::uint8_t>(ping_raw_socket.flags | IOS_FLAG_EXEMPT);
  install_signals();
  HqAgentInitializeOnce();

  g_backoff = 10;
  g_agents_need_init = 1;
  Step step = Step::NewCycle;
  for (;;) {
    if (step == Step::Stop) {
      stop_sequence();
      return;
    }
    if (step == Step::NewCycle) {
      // NewCycle falls through into AfterReset and that into the attempt, while Attempt skips both
      // and so keeps the back-off reached so far.
      hq_acm_reenable(main_link());
      g_backoff = 10;
      step = Step::AfterReset;
    }
    if (step == Step::AfterReset) {
      hq_loop.local_length = 0;
      g_reconnect_request = 0;
      reload_if_flagged();
      log_event_new_connection();
      hq_access = 0;
      // After the reload the older codes are outdated, as this pass sets up from the fresh
      // configuration. A pending stop is kept.
      clear_all_but_terminate();
      HqSetupGetActive(&hq_driver_info.setup, 1);
      if (g_agents_need_init != 0) {
        HqAgentInitialize(0);
        g_agents_need_init = 0;
      }
    }
    // The connect attempt.
    int tls_index = 0;
    hq_server_locked_sn(nullptr, &tls_index);
    hq_acm_minimum_tls_level = tls_index;
    int result = 8;
    g_waiting_operator = 0;
    const int level = kelvo_access_level(nullptr, nullptr);
    if (level == HQ_LEVEL_DISABLED) {
      step = wait_after(result, true);
      continue;
    }
    if (g_backoff == 0) {
      g_backoff = 10;
      step = wait_after(0, false);
      continue;
    }
    // Read again here because a pass that starts as Attempt skips the block above and the active
    // setup may have changed during the wait.
    HqSetupGetActive(&hq_driver_info.setup, 1);
    const int change = KX_ipchange_changed(nullptr, 0);
    if (change == KX_IPCHANGE_TERMINATED) {
      step = Step::Stop;
      continue;
    }
    if (change != KX_IPCHANGE_NONE) {
      lan_change_sequence();
      // The sequence ended in reset_sequence, so the back-off is 0 and the next pass waits once
      // before it connects.
      step = Step::AfterReset;
      continue;
    }
    if (KX_restart_req != 0) KX_brv_sdk.reboot(0);
    if (g_time_scale > 1) {
      // The log's own entries are tracked blocks too; they are counted apart,
      // since their number follows the lengths of the lines kept.
      KX_syslog(KX_LOG_DEBUG, "Test run: %u tracked blocks, %u in the log",
                static_cast<unsigned>(KX_alloc_test_live_blocks()),
                static_cast<unsigned>(brv_log_test_entries()));
    }
    // In state 2 no connection is tried at all; the result is set to 9 directly, which leads to
    // the 900-second wait.
    result = hq_acm_appliance_disabled == 2 ? 9 : hq_acm_initialize(main_link(), 1, 0);
    if (result == 0) {
      const Link outcome = connected_loop();
      if (outcome == Link::Stop) {
        step = Step::Stop;
      } else if (outcome == Link::NewCycle) {
        step = Step::NewCycle;
      } else if (outcome == Link::Disabled) {
        step = wait_after(9, false);
      } else {
        step = Step::AfterReset;
      }
      continue;
    }
    // Result 5 is retried without a wait, after pending signals were looked at: a stop ends the
    // loop, and a reconnect starts a new cycle with a fresh back-off.
    if (result == 5) {
      reload_if_flagged();
      if (pending(HQ_SIG_TERMINATE)) {
        step = Step::Stop;
      } else {
        if (pending(HQ_SIG_RECONFIG)) {
          clear_code(HQ_SIG_RECONFIG);
          HqAgentInitialize(0);
        }
        step = pending(HQ_SIG_RECONNECT) ? Step::NewCycle : Step::Attempt;
      }
      continue;
    }
    step = wait_after(result, false);
  }
}

// ===========================================================================
// What the rooms below use of the loop, the link and the agents
// ===========================================================================

namespace {

// While a connection is up, a broken server link is taken down here; the
// connected loop then resets.
void server_link_broken() {
  // Without an established connection nothing is done here, and the failure is left to the connect
  // attempt.
  if (hq_connection_state > 0 && acm_socket != nullptr) {
    hq_net_disconnect(hq_net_link_handle(acm_socket));
    if (hq_acm_appliance_disabled == 0) KX_syslog(7, "hq connection lost");
  }
}

void show_network_status(int found) {
  TrayIconSetStatus(STATUS_RED, found != 0 ? STATUS_NOT_CONNECTED : STATUS_NO_NETWORK, nullptr);
}

// The agents follow the interface list.
void interface_list_changed() { KelvoV2Notify(30); }

// The link and the queues are lent by address, so the users see values assigned later; acm_socket
// is set when the loop starts.
constexpr IosHooks kIosHooks = {
    .link = &acm_socket,
    .forward_queues = &hq_agent_forward_queues,
    .forward_element = HqAgentForwardQueueElement,
    .query_signals = hq_query_signals,
    .link_broken = server_link_broken,
};

// Waiting through ACM_terminated keeps the sockets polled and lets a stop end the wait for an
// interface.
constexpr IfaceLifeHooks kIfaceHooks = {
    .wait = ACM_terminated,
    .network_status = show_network_status,
    .list_changed = interface_list_changed,
};

}  // namespace

void hq_driver_lend_hooks() {
  ios_set_hooks(&kIosHooks);
  ifaces_set_hooks(&kIfaceHooks);
}

// ===========================================================================
// Test hooks
// ===========================================================================

void hq_driver_test_set_clock(const MainLoopClock* clock) {
  g_clock = clock != nullptr ? *clock : kRealClock;
}

// Clears the loop's requests and shared state but not the installed clock, the back-off or the
// fast-tick counters; a test that depends on those has to compare before and after.
void hq_driver_test_reset() {
  g_flags.store(0);
  g_reread.store(0);
  KX_restart_req = 0;
  acm_timer_tick = 0;
  hq_access = 0;
  hq_loop = HqLoopShared{};
  g_fast = 0;
  g_fast_delay = 0;
  g_operator_disconnect = 0;
  g_reconnect_request = 0;
  hq_acm_appliance_disabled = 0;
}

std::uint32_t hq_driver_test_flags() { return flags(); }

void hq_driver_test_clear_flags() { g_flags.store(0); }

int hq_driver_test_fast_tick_calls() { return g_fast_tick_calls; }

// The value as the caller passed it, so a request of 0 reads as 0 and not as the 10 microseconds
// used.
std::uint32_t hq_driver_test_last_fast_tick() { return g_last_fast_tick; }
