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
#include "link/acm_multi.h"
#include "link/http_connect.h"

// ---------------------------------------------------------------------------
// What the connection manager and the network layer hand to later parts of
// the link: the first messages after a TCP connection (HTTP upgrade, proxy
// CONNECT, DNS query), the connection log line, multi-connect,
// the fallback-DNS answer and the module clean-up.
// ---------------------------------------------------------------------------
struct AcmModule;

// First messages: the HTTP upgrade and proxy CONNECT (link/http_connect.h),
// multi-connect (link/acm_multi.h), the DNS fallback (link/dns_fallback.h)
// and proxy auto-discovery (link/wpad.h) are the link's own now.
#include "link/dns_fallback.h"
#include "link/wpad.h"


// Stand-in only: reads the link's test script from the environment once (see
// link_test_set_script in link.h).
void link_test_read_environment_script();
