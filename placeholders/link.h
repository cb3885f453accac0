// Stand-ins for what the socket multiplexer calls of the server link, which a
// later issue builds: the main link's record, the multi-connect state, the
// appliance-disabled state and the link's disconnect. Each has its real name
// and shape, gives what keeps its callers working, and (where it is a
// function) logs at debug level that it is not built yet; the issue that
// builds the link removes them.
#pragma once

struct SocketRecord;
struct NetHandle;  // the link context, defined by the network layer

// The main link object: its socket record, with its NetHandle right behind it.
// NULL while no link is prepared. Stand-in: NULL at load; tests point it at a
// record of their own.
extern SocketRecord* acm_socket;

// 0 while multi-connect runs, 1 once an attempt has won, -1 when all failed.
// Stand-in: 0.
extern int hq_connection_state;

// 0 enabled; above 0 disabled by the central server; below 0 deleted there.
// Stand-in: 0.
extern int hq_acm_appliance_disabled;

// The NetHandle behind a link object's record. Stand-in: none (there is no
// link object yet).
[[nodiscard]] NetHandle* hq_net_link_handle(SocketRecord* link);

// Closes a link. Stand-in: logs the call and returns 0.
int hq_net_disconnect(NetHandle* link);

// ---------------------------------------------------------------------------
// Command responses and the server-certificate lock, for the configuration
// export and import
// ---------------------------------------------------------------------------
struct AcmModule;  // a slot of the link's module table

// Sends bytes as response data of the module's current command; 0, or the first
// failed transmit result. Stand-in: hands the bytes to the test sink when one is
// set (its result is returned), else drops them and returns 0.
int hq_acm_deliver_response_data(AcmModule* module, const void* data, int length);

// Clears the server-certificate lock. Stand-in: counts the calls.
void hq_server_unlock_cert();

// Stand-in only, for tests of the callers.
using LinkTestResponseSink = int (*)(AcmModule* module, const void* data, int length);
void link_test_set_response_sink(LinkTestResponseSink sink);
[[nodiscard]] int link_test_unlock_cert_calls();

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
// Module table, connection manager, event log, heartbeats and timer tick, for
// the main loop and the server-approval services
// ---------------------------------------------------------------------------
#include <cstdint>
#include <netinet/in.h>

#include "placeholders/link_later.h"
#include "placeholders/link_modules.h"

// The module table of the main link and its master module (slot 0).
// Stand-in: a static table of 201 slots; NULL until the main loop points them.
extern AcmModule* acm_module_table;
extern AcmModule* acm_master_module;
// The static module table and main link record that the main loop points
// acm_module_table and acm_socket at.
[[nodiscard]] AcmModule* hq_acm_static_module_table();
[[nodiscard]] SocketRecord* hq_net_static_main_link();
// Points a link's module table at a table. Stand-in: remembered only.
void hq_acm_set_module_table(NetHandle* link, AcmModule* table);

// The master module's callback tables. Stand-in: every slot empty.
extern const ModuleConfApi hv_conf_api;
extern const ModuleUiApi hv_ui_api;
// The master module's domain token (slot 1 of every owner's table). Stand-in:
// the Domain setting, cut to 255 characters; 0.
int hv_conf_get_domain_token(AcmModule* module, char* out);

// The master module's user data record.
extern DriverInfo hq_driver_info;

// Attaches a module to the first free slot of the link's table. Stand-in:
// fills the slot record of the static table (slot 0 first) and returns it;
// none when all 201 slots are taken.
AcmModule* hq_acm_attach_module(std::uint16_t type, std::uint16_t version, const char* name,
                                const ModuleConfApi* conf, const ModuleUiApi* ui, NetHandle* link,
                                void* user);

// Connection manager. Stand-ins: results from the test script (below).
int hq_acm_reenable(NetHandle* link);                             // 0
int hq_acm_initialize(NetHandle* link, int type, int secondary);  // scripted, 4 by default
int hq_acm_shutdown(NetHandle* link, std::uint8_t reason, int value);  // 0
int HqSetupGetActive(HqSetup* setup, int flag);                   // 0

// Server-certificate lock: the locked number (0 none) with its signature and
// TLS index; the TLS index of the lock for the next handshake; saving a lock
// the server just confirmed. Stand-ins: no lock.
unsigned hq_server_locked_sn(int* signature_index, int* tls_index);
extern int hq_acm_minimum_tls_level;
int hq_server_save_cert_sn(NetHandle* link);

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

// What the server sent when it accepted the appliance: its appliance id and
// public host name. Stand-ins: set by tests.
extern std::uint32_t hq_acm_appliance_id;
extern char hq_acm_public_hostname[256];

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

// What the accepted-connection handling reads of a link record. Stand-ins:
// the main link of type 1, no connected callback of its own, server names
// from the test script.
using HqLinkConnectedFn = int (*)(NetHandle* link, const char* text);
[[nodiscard]] int hq_net_link_type(const NetHandle* link);
[[nodiscard]] HqLinkConnectedFn hq_net_link_connected_callback(const NetHandle* link);
[[nodiscard]] const char* hq_net_server_name(const NetHandle* link, int index);

// Configuration reads of the host callbacks. Stand-ins: the script's values.
int hq_conf_get_server_address(NetHandle* link, char names[2][256], int* port, int* protocol);
int hq_conf_get_proxy_config(NetHandle* link, char* host, int* port, char* user, char* password);

// ---------------------------------------------------------------------------
// Stand-in only: the test script of the link. Results are taken in turn;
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
  // Servers and proxy of the accepted-connection text.
  const char* server_names[2];
  int server_port;
  int configured_protocol;
  const char* proxy_host;
  int proxy_port;
};

// Installs a script (none: the defaults) and forgets the calls counted so far.
// Without a script, the first hq_acm_initialize reads BRV_LINK_SCRIPT from the
// environment: items separated by ';', "init=R,R,..." (results of
// hq_acm_initialize) and "firmware=PATH[:CHUNK]" (at the first call, the file
// is fed through the firmware-upgrade reader as the server's "FIRMWARE"
// write would, in chunks of CHUNK bytes, 4096 by default, and then removed).
void link_test_set_script(const LinkTestScript* script);
[[nodiscard]] int link_test_initialize_calls();
[[nodiscard]] int link_test_timer_tick_calls();
