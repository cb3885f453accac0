// The main loop: the life of the agent module between initialise and
// terminate. It attaches the appliance's own master module to the server link,
// takes over the task's signals, and repeats one connect cycle after another:
// connect the link, serve every socket from one select with a 10-second tick
// until the link fails, reset, wait a back-off time while still serving the
// sockets, and connect again. Other parts ask it for work through one flags
// word of signal codes, an early tick, the relay-change flag and the restart
// request.
//
// Everything runs in the module task. The loop's signals are blocked except
// while its wait runs, and that wait unblocks them atomically (a signal that
// arrives just before it ends it at once).
#pragma once

#include <csignal>
#include <cstdint>
#include <ctime>
#include <netinet/in.h>
#include <sys/time.h>

struct WaitSet;

// Signal codes of the flags word (bit n for code n).
inline constexpr int HQ_SIG_INTERRUPT = 2;   // recorded as terminate
inline constexpr int HQ_SIG_TERMINATE = 15;
inline constexpr int HQ_SIG_WAKE = 20;       // wakes the select, nothing else
inline constexpr int HQ_SIG_RECONNECT = 21;
inline constexpr int HQ_SIG_ACCESS = 22;
inline constexpr int HQ_SIG_RECONFIG = 30;   // agents and relays changed
inline constexpr int HQ_SIG_HEARTBEAT = 31;
// The mask hq_query_signals reads when given 0.
inline constexpr std::uint32_t HQ_SIGNAL_DEFAULT_MASK = 0x40608004u;

// Seconds of a normal tick, and of the set-up deadline of a new link.
inline constexpr unsigned HQ_TICK_SECONDS = 10;
inline constexpr unsigned HQ_SETUP_DEADLINE = 600;

// The seconds clock of all tick work.
extern std::uint32_t acm_timer_tick;
// Set by the web API's reboot and reset requests; every later tick, connect
// attempt and one-second poll repeats the SDK's reboot operation.
extern int KX_restart_req;

// Loop state that the server-approval services share (core/approval.h).
struct HqLoopShared {
  int slaves_started;            // agents and relays run for an approved link
  int relay_change;              // set by hq_relay_config_changed
  sockaddr_in local_address;     // the main link's local address, port cleared
  int local_length;              // 0: none recorded
  int connected;                 // server event 3 queued for the current link
  std::uint32_t setup_deadline;  // acm_timer_tick seconds, 0 none
};
extern HqLoopShared hq_loop;

// The SDK's run operation: returns after the stop sequence.
void hq_driver_process();

// Lends the multiplexer and the interface code what they use of the loop, the
// server link and the agents (IosHooks, IfaceLifeHooks). Done at load
// (brv_sdk_load), before any socket is served.
void hq_driver_lend_hooks();

// Records a code in the flags word (2 as 15; nothing once 15 is recorded;
// codes of 32 and above set nothing) and sets the re-read flag once 21, 22 or
// 30 is recorded. Only sets words: it is the loop's signal handler.
void sig_handler(int code);
// sig_handler called directly, in the caller's task.
void ACM_send_signal(int code);
// Serves the sockets for one second, then clears every code but terminate;
// repeats the reboot while a restart is requested. The codes left (non-zero:
// terminate).
int ACM_terminated();
// Blocks (block non-zero) or unblocks the loop's signals and returns mask (0:
// HQ_SIGNAL_DEFAULT_MASK) AND the flags word.
std::uint32_t hq_query_signals(int block, std::uint32_t mask);
// Asks for an early tick after `microseconds` (0: 10).
void hq_driver_fast_tick(std::uint32_t microseconds);
// Asks the loop to rebuild the static relays.
void hq_relay_config_changed();

// Sets a time-out to base seconds plus a random part below range microseconds.
void set_timer_slack(struct timeval* timeout, unsigned base, std::uint32_t range);
// The same for a given random word r: the microseconds are (r x 1000, in 32-bit
// arithmetic) modulo the range.
void timer_slack_from(std::uint32_t r, struct timeval* timeout, unsigned base, std::uint32_t range);

// The loop's clocks and its wait. The real ones are wall-clock seconds, OS
// tick seconds, and one select over the sets with the signal mask installed for
// the wait only; time-scaled test runs and tests (core/test_hooks.h) replace
// them.
struct MainLoopClock {
  std::time_t (*wall_now)();
  std::uint32_t (*tick_seconds)();
  int (*wait)(WaitSet* ws, const struct timeval* timeout, const sigset_t* mask);
};
