// Test hooks of the link, for tests, fuzz targets and test tools only: the
// link's test script, and the hooks that put test functions in the place of the
// link's sending, receiving, tick, certificate lock and event queue. The
// module's own code does not include this header apart from the files that
// define the hooks (link/link_test_script.cpp, link/acm_connect.cpp,
// link/acm_multi.cpp, link/acm_tick.cpp, link/acm_message.cpp,
// link/acm_command.cpp, link/hq_net.cpp, link/http_connect.cpp, link/wpad.cpp,
// link/cert_lock.cpp, link/ca_files.cpp, link/hq_conf.cpp, link/event_log.cpp,
// link/master_module.cpp, link/web_forward.cpp), which include it so that
// declarations and definitions are checked together. The script is one of
// them: it takes the connection manager's place through the hooks below, and
// the connection manager reads it from the environment at its first start.
//
// The link's test script: whole-module tests and the core's unit tests put it
// in the connection manager's place towards the main loop, so that the loop's
// cycles can be driven without a server to connect to. Not installed, and with
// BRV_LINK_SCRIPT unset, the real connection manager runs.
#pragma once

#include <cstdint>
#include <netinet/in.h>

#include "link/acm_message.h"
#include "link/acm_module.h"
#include "link/http_connect.h"
#include "link/hq_net.h"
#include "link/wpad.h"

struct WebConnection;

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

// ---------------------------------------------------------------------------
// Connection manager (link/acm_connect.cpp)
// ---------------------------------------------------------------------------
// A script that takes the connection manager's place towards the main loop
// (for tests of the loop with no server): when installed, these three run
// instead of the real operations. None restores the real ones.
struct HqAcmTestScript {
  int (*initialize)(NetHandle* link, int type, int secondary);
  int (*shutdown)(NetHandle* link, std::uint8_t reason, int value);
  int (*reenable)(NetHandle* link);
};
void hq_acm_test_set_script(const HqAcmTestScript* script);
// Resets the connection manager's module-wide state (server, proxy, delays,
// counters) to its values at load.
void hq_acm_test_reset();

// ---------------------------------------------------------------------------
// Multi-connect (link/acm_multi.cpp)
// ---------------------------------------------------------------------------
// Number of attempts running, and the number of proxies known.
[[nodiscard]] int mc_test_attempt_count();
[[nodiscard]] int mc_test_proxy_count();

// ---------------------------------------------------------------------------
// Timer tick (link/acm_tick.cpp)
// ---------------------------------------------------------------------------
// Takes the tick's place (none: the real tick), for tests of the main loop
// with no link.
using LinkTestTick = int (*)(NetHandle* link, int seconds);
void link_test_set_tick(LinkTestTick tick);

// ---------------------------------------------------------------------------
// Record layer (link/acm_message.cpp)
// ---------------------------------------------------------------------------
// Takes the receive table's place for every opened message (none: the table
// decides), so that tests of the record layer see what a handler would get:
// (link state, link, message, payload) -> the receive step's result.
using LinkTestReceiveHandler = int (*)(int state, NetHandle* link, AcmMessageHeader* message,
                                       std::uint8_t* payload);
void link_test_set_receive_handler(LinkTestReceiveHandler handler);

// ---------------------------------------------------------------------------
// Commands (link/acm_command.cpp)
// ---------------------------------------------------------------------------
// Takes the place of the sending of response data (none: sent on the
// module's link), for tests of the callers that have no link.
using LinkTestResponseSink = int (*)(AcmModule* module, const void* data, int length);
void link_test_set_response_sink(LinkTestResponseSink sink);

// ---------------------------------------------------------------------------
// Link handles (link/hq_net.cpp)
// ---------------------------------------------------------------------------
// Replaces hq_net_transmit's sending (none: the real one), for tests of its
// callers that have no socket.
using LinkTestTransmit = int (*)(NetHandle* link, const void* bytes, int length);
void link_test_set_transmit(LinkTestTransmit transmit);
// Replaces the socket reads of hq_net_receive and hq_net_receive_nb (none: the
// real ones), for fuzz targets that give the link its bytes from memory. As
// recv: the bytes read, 0 at the peer's close, or -1 with errno set (EAGAIN
// when nothing waits).
using LinkTestReceive = int (*)(NetHandle* link, void* buffer, int size);
void link_test_set_receive(LinkTestReceive receive);
// Replaces the platform's host-name lookup (none: the real one), so that
// tests of unknown names never ask a name server: (name, out) -> 1 found.
using HqNetTestResolver = int (*)(const char* name, struct in_addr* out);
void hq_net_test_set_resolver(HqNetTestResolver resolver);
// Sets the main link's automatic flag.
void hq_net_set_main_link_automatic(int automatic);

// ---------------------------------------------------------------------------
// Proxy connect (link/http_connect.cpp)
// ---------------------------------------------------------------------------
// Takes proxy_auth_answer's place (none: the real one).
using WpxTestAuthFn = int (*)(NetHandle* link, const ProxyReply& reply, char* out, int size);
void wpx_test_set_auth(WpxTestAuthFn answer);

// ---------------------------------------------------------------------------
// Proxy discovery (link/wpad.cpp)
// ---------------------------------------------------------------------------
// Feeds reply bytes to a fetch from memory, as if they had been read from its
// socket (length 0: the server closed). Without a running fetch, one is set
// up first that has sent its request and reports to callback. The socket
// callback's result.
int wpad_test_receive(const char* data, int length, HqProxyFoundFn callback);

// ---------------------------------------------------------------------------
// Certificate lock (link/cert_lock.cpp)
// ---------------------------------------------------------------------------
// Takes the lock's place in hq_server_validate_cert (none: the lock decides),
// for tests of the TLS handshake that present arbitrary certificates; and
// forgets the pending lock, restoring the validated-lock log mark.
using LinkTestCertValidator = int (*)(NetHandle* link, std::uint32_t number, int signature_index,
                                      int tls_index);
void link_test_set_cert_validator(LinkTestCertValidator validator);
void hq_server_test_reset();

// ---------------------------------------------------------------------------
// CA files (link/ca_files.cpp)
// ---------------------------------------------------------------------------
// Forgets what the first call read and restores the built-in CAs.
void hq_tls_test_forget_ca_files();

// ---------------------------------------------------------------------------
// Link configuration (link/hq_conf.cpp)
// ---------------------------------------------------------------------------
// The clock's seconds (none: the C library's clock).
void hq_conf_test_set_clock(std::int64_t (*now)());
// Forgets the uptime base.
void hq_conf_test_reset_uptime();

// ---------------------------------------------------------------------------
// Event log (link/event_log.cpp)
// ---------------------------------------------------------------------------
// Sees every event recorded (code, source or none, text), before it is queued.
using LogEventTestObserver = void (*)(int code, const char* source, const char* text);
void log_event_test_set_observer(LogEventTestObserver observer);
// Takes the place of the queue's operations that the main loop calls (none:
// the real queue), for tests of the loop with no link.
struct LogEventTestScript {
  int (*send_queued)();
  void (*flush)(int final_flag);
  bool (*awaiting_ack)();
  bool (*queue_empty)();
};
void log_event_test_set_script(const LogEventTestScript* script);
// The queue's counters, and the queue emptied and freed.
struct LogEventTestState {
  int queued;
  int lost;
  int reported_lost;
  bool pending;
  bool awaiting;
  int batches;  // in the list
};
[[nodiscard]] LogEventTestState log_event_test_state();
void log_event_test_reset();
// The seconds flush_event_log sleeps (1 unless changed).
void log_event_test_set_flush_sleep(int seconds);

// ---------------------------------------------------------------------------
// Master module (link/master_module.cpp)
// ---------------------------------------------------------------------------
// Forgets any transfer, the pending logo and the counters (first-status mark
// set again), as at load.
void hv_conf_test_reset();
// The tag of the running transfer ("" none, "LOGO", "CONFIG", "RESTORE",
// "FWUPGR") and the bytes collected so far.
[[nodiscard]] const char* hv_conf_test_transfer_tag();
[[nodiscard]] int hv_conf_test_collected();

// ---------------------------------------------------------------------------
// Web forwarding (link/web_forward.cpp)
// ---------------------------------------------------------------------------
// The connection bound to a session number, or none.
[[nodiscard]] WebConnection* hv_ui_test_connection(int session);
// For tests of the web server that run without a link: while set, every call
// of web_server_tvx_forward_data goes to this function instead (any handle).
using WebForwardTestTap = int (*)(void* session, const void* data, int length);
void link_test_set_tvx_sink(WebForwardTestTap tap);
