// Stand-ins for parts of the server link that later issues build, for the
// multiplexer, the configuration exchange, the web server, the main loop and
// the server-approval services, and the link's test script. The built parts
// of the link are included
// from link/. Each has its real name
// and shape, gives what keeps its callers working, and (where it is a
// function) logs at debug level that it is not built yet; the issue that
// builds the link removes them.
#pragma once

#include "link/acm_connect.h"
#include "link/hq_conf.h"
#include "link/hq_net.h"

// hq_connection_state and active_conn: multi-connect's own.
#include "link/acm_multi.h"

// Command responses, the event log, heartbeats and the timer tick are the
// link's own now.
#include "link/acm_command.h"
#include "link/acm_status_msg.h"
#include "link/acm_tick.h"
#include "link/event_log.h"

// Web-UI forwarding and the master module are the link's own now.
#include "link/master_module.h"
#include "link/web_forward.h"

// ---------------------------------------------------------------------------
// What is left for the main loop and the server-approval services
// ---------------------------------------------------------------------------
#include <cstdint>
#include <netinet/in.h>

#include "placeholders/link_later.h"
#include "link/acm_module.h"

// Proxy auto-discovery (stop_wpad) is the link's own now.
#include "link/wpad.h"



// ---------------------------------------------------------------------------
// Stand-in only: the test script of the link, which takes the connection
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
// Records every event of the event log in the placeholder journal as
// "log_event_internal(code,text)" (false: no longer).
void link_test_journal_events(bool on);
