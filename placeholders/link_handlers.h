// Stand-ins for the parts of the server link that the record layer and the
// module table hand work to and that later issues build: the readers of the
// HTTP upgrade, proxy CONNECT and DNS replies. Each has its real name and shape, gives what keeps its caller
// working, logs at debug level that it is not built yet, and records its call
// in the placeholder journal; the issue that builds it removes it.
#pragma once

#include <cstdint>

#include "link/acm_message.h"  // link_test_set_receive_handler
#include "link/http_connect.h"

struct NetHandle;
struct AcmModule;
struct AcmMessageHeader;

// The readers of the DNS answer, the HTTP upgrade and the proxy CONNECT
// replies are the link's own now.
#include "link/dns_fallback.h"

// The slave disconnect and the heartbeat sequence are the link's own now.
#include "link/acm_status_msg.h"
