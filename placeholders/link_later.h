// Stand-ins for parts of the server link that later issues build: what the
// connection manager and the network layer hand on (first messages, multi-connect, the
// fallback-DNS answer, the disconnect message). Each keeps the real shape, gives what keeps its callers
// working, and logs at debug level that it is not built yet; the issue that
// builds the link removes them.
#pragma once

#include <cstdint>

// The setup record, the master module's user data, the network layer's
// transmit function, the clock, the handshake's values and the certificate
// lock now come from the link itself.
#include "link/acm_connect.h"
#include "link/acm_handshake.h"
#include "link/acm_status_msg.h"  // send_disconnect, now the link's own
#include "link/cert_lock.h"
#include "link/hq_conf.h"
#include "link/hq_net.h"

// ---------------------------------------------------------------------------
// What the connection manager and the network layer hand to later parts of
// the link: the first messages after a TCP connection (HTTP upgrade, proxy
// CONNECT, DNS query), the connection log line, multi-connect,
// the fallback-DNS answer and the module clean-up.
// ---------------------------------------------------------------------------
struct AcmModule;

// First messages: 0 or the send's result. Stand-ins: logged, 0.
int send_http_upgrade(NetHandle* link);
int send_wpx_connect(NetHandle* link, const char* authorization, int step);
int send_dns_query(NetHandle* link);
// "Connected to ..." for the row in use. Stand-in: logged at debug level.
void log_using_protocol(NetHandle* link);

// Multi-connect of the main link (protocol Auto): 0 started; 4 nothing could
// be started; 8 no server. Stand-in: logged, 4.
int hq_net_multi_connect();
// Ends multi-connect. Stand-in: nothing to end.
void mc_cleanup();
// A multi-connect attempt's link is closed: the next attempt starts and this
// one is discarded. Stand-in: logged (no attempts exist yet).
void mc_attempt_disconnect(NetHandle* attempt);

// The fallback-DNS answer for a name: -1 none held, 0 not found, else the
// value's length copied into out. Stand-in: -1.
int hq_dns_lookup(const char* name, char* out, int size, int* wildcard);

// Ends a module's sessions and open write transfer. Stand-in: recorded.
void cleanup_module(AcmModule* module);

// Stand-in only: reads the link's test script from the environment once (see
// link_test_set_script in link.h).
void link_test_read_environment_script();
