// Stand-ins for parts of the server link that later issues build, for the
// multiplexer, the configuration exchange, the web server, the main loop and
// the server-approval services (the multi-connect state, command responses,
// web forwarding, the master module, the event log, heartbeats and the timer
// tick). The built parts of the link are included
// from link/. Each has its real name
// and shape, gives what keeps its callers working, and (where it is a
// function) logs at debug level that it is not built yet; the issue that
// builds the link removes them.
#pragma once

#include "link/acm_connect.h"
#include "link/hq_conf.h"
#include "link/hq_net.h"

// 0 while multi-connect runs, 1 once an attempt has won, -1 when all failed.
// Stand-in: 0.
extern int hq_connection_state;

// ---------------------------------------------------------------------------
// Command responses, for the configuration export
// ---------------------------------------------------------------------------
struct AcmModule;  // a slot of the link's module table

// Sends bytes as response data of the module's current command; 0, or the first
// failed transmit result. Stand-in: hands the bytes to the test sink when one is
// set (its result is returned), else drops them and returns 0.
int hq_acm_deliver_response_data(AcmModule* module, const void* data, int length);

// Stand-in only, for tests of the callers.
using LinkTestResponseSink = int (*)(AcmModule* module, const void* data, int length);
void link_test_set_response_sink(LinkTestResponseSink sink);

// ---------------------------------------------------------------------------
// Web-UI forwarding, for the web server
// ---------------------------------------------------------------------------
// Sends answer bytes of a forwarded web request to the central server through
// its session (the handle given to web_server_tvx_connect); length 0 ends the
// session's answer stream, a negative length sends nothing. 0, or 1 when
// delivery failed. Stand-in: hands the call to the test sink when one is set
// (its result is returned), else drops the bytes and returns 0.
int web_server_tvx_forward_data(void* session, const void* data, int length);

// Stand-in only, for tests of the web server.
using LinkTestTvxSink = int (*)(void* session, const void* data, int length);
void link_test_set_tvx_sink(LinkTestTvxSink sink);

// ---------------------------------------------------------------------------
// Master module, event log, heartbeats and timer tick, for
// the main loop and the server-approval services
// ---------------------------------------------------------------------------
#include <cstdint>
#include <netinet/in.h>

#include "placeholders/link_later.h"
#include "link/acm_module.h"


// The master module's callback tables. Stand-in: only the identity slots of
// the configuration table (domain token, appliance name); every other slot
// empty.
extern const ModuleConfApi hv_conf_api;
extern const ModuleUiApi hv_ui_api;
// The master module's domain token (slot 1 of every owner's table). Stand-in:
// the Domain setting, cut to 255 characters; 0.
int hv_conf_get_domain_token(AcmModule* module, char* out);
// The master module's appliance name. Stand-in: the Name setting, cut to 255
// characters; 0.
int hv_conf_get_appliance_name(AcmModule* module, char* out);

// Heartbeats: a re-read of the modules' identities at the next tick, and a
// heartbeat of every module of the link. Stand-ins: recorded, 0 (or scripted).
int hq_acm_conf_notify(AcmModule* module, int all);
int hq_acm_send_heartbeat_all(AcmModule* module);

// The link's 10-second timer tick; non-zero makes the main loop reset the
// link. Stand-in: scripted, 0 by default.
int hq_acm_timer_tick(NetHandle* link, int seconds);

// Ends a running proxy auto-config fetch. Stand-in: recorded.
void stop_wpad();

// Number of open file or firmware transfers from the server. Stand-in: 0.
extern int hq_upgrade_active_count;

// Event log queue. Stand-ins: events are recorded, nothing is sent.
int log_event_internal(int code, const char* source, const char* format, ...)
    __attribute__((format(printf, 3, 4)));
int send_queued_log_event();  // scripted, 0 by default
int flush_event_log(int final_flag);
// The queue's connection state: cleared before each new connection (no batch
// awaits acknowledgement, no lost count reported, queued count 0 once the list
// is empty); whether a batch awaits its acknowledgement; whether the list is
// empty. Stand-ins: nothing is ever queued.
void log_event_new_connection();
[[nodiscard]] bool log_event_awaiting_ack();
[[nodiscard]] bool log_event_queue_empty();

// The connection that won multi-connect.
struct ActiveConnection {
  char server[64];
  sockaddr_in address;
  int protocol;
  char proxy[64];
  int proxy_port;
  char proxy_user[64];
  char proxy_password[64];
};
extern ActiveConnection active_conn;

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
  int send_events_result;
  int conf_notify_result;
  int reenable_result;
  // Called (in the module task) at every hq_acm_initialize before the result
  // is taken, with the call's number from 1; for tests that act there.
  void (*on_initialize)(int call);
};

// Installs a script (none: the real connection manager runs, and the timer
// tick's results are the defaults) and forgets the calls counted so far.
// Without a script, the first hq_acm_initialize reads BRV_LINK_SCRIPT from the
// environment and, when it is set, installs the script it gives: items
// separated by ';', "init=R,R,..." (results of hq_acm_initialize) and
// "firmware=PATH[:CHUNK]" (at the first call, the file
// is fed through the firmware-upgrade reader as the server's "FIRMWARE"
// write would, in chunks of CHUNK bytes, 4096 by default, and then removed).
void link_test_set_script(const LinkTestScript* script);
[[nodiscard]] int link_test_initialize_calls();
[[nodiscard]] int link_test_timer_tick_calls();
