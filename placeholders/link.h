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
