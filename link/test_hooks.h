// The link's test script: whole-module tests and the core's unit tests put it
// in the connection manager's place towards the main loop, so that the loop's
// cycles can be driven without a server to connect to. Not installed, and with
// BRV_LINK_SCRIPT unset, the real connection manager runs.
#pragma once

#include <cstdint>

// ---------------------------------------------------------------------------
// The test script of the link, which takes the connection
// manager's place towards the main loop while no server is there to connect
// to (installed through hq_acm_test_set_script). Results are taken in turn;
// past the end of a list its last value repeats. A result of
// LINK_TEST_TERMINATE posts the terminate code to the main loop and gives 4.
// ---------------------------------------------------------------------------
inline constexpr int LINK_TEST_TERMINATE = -100;
inline constexpr int LINK_TEST_MAX_RESULTS = 32;

struct LinkTestScript {
  int initialize[LINK_TEST_MAX_RESULTS];  // results of hq_acm_initialize
  int initialize_count;                   // 0: always 4
  int timer_tick[LINK_TEST_MAX_RESULTS];  // results of hq_acm_timer_tick
  int timer_tick_count;                   // 0: always 0
  int send_events_result;                 // of send_queued_log_event
  int reenable_result;
  // Called (in the module task) at every hq_acm_initialize before the result
  // is taken, with the call's number from 1; for tests that act there.
  void (*on_initialize)(int call);
};

// Installs a script (none: the real connection manager, timer tick and event
// log run) and forgets the calls counted so far. An installed script also
// takes the place of the timer tick and of the event log's operations that the
// main loop calls (events are still queued, and every call is recorded).
// Without a script, the first hq_acm_initialize reads BRV_LINK_SCRIPT from the
// environment and, when it is set, installs the script it gives: items
// separated by ';', "init=R,R,..." (results of hq_acm_initialize) and
// "firmware=PATH[:CHUNK]" (at the first call, the file
// is fed through the firmware-upgrade reader as the server's "FIRMWARE"
// write would, in chunks of CHUNK bytes, 4096 by default, and then removed).
void link_test_set_script(const LinkTestScript* script);
[[nodiscard]] int link_test_initialize_calls();
[[nodiscard]] int link_test_timer_tick_calls();
// When set, the script reports each call it takes as one line
// ("hq_acm_initialize(type,secondary)=result", "hq_acm_timer_tick(s)=result",
// "hq_acm_shutdown(reason,value)", "hq_acm_reenable", "send_queued_log_event=R",
// "flush_event_log(final)"), so that tests see the main loop's calls in order.
extern void (*link_test_call_observer)(const char* line);
// Reports every event of the event log to link_test_call_observer as
// "log_event_internal(code,text)" (false: no longer).
void link_test_journal_events(bool on);

// Reads the link's test script from the environment once (see
// link_test_set_script).
void link_test_read_environment_script();
