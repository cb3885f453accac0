// Stand-ins for the parts of the server link that the record layer and the
// module table hand work to and that later issues build: the readers of the
// HTTP upgrade, proxy CONNECT and DNS replies, the slave disconnect and the heartbeat
// sequence. Each has its real name and shape, gives what keeps its caller
// working, logs at debug level that it is not built yet, and records its call
// in the placeholder journal; the issue that builds it removes it.
#pragma once

#include <cstdint>

#include "link/acm_message.h"  // link_test_set_receive_handler

struct NetHandle;
struct AcmModule;
struct AcmMessageHeader;

// Readers of the replies that arrive while the link waits for the HTTP
// upgrade answer, the proxy's CONNECT answer and the DNS answer: (link,
// receive buffer) -> 0 or a failure result. Stand-ins: 0, reading nothing.
int receive_http_upgrade_ack(NetHandle* link, std::uint8_t* buffer);
int receive_wpx_connect_ack(NetHandle* link, std::uint8_t* buffer);
int receive_dns_response(NetHandle* link);

// Cleans the module up and sends its slave disconnect with reason and value;
// the send's result. Stand-in: recorded, 0 (or the test result).
int send_slave_disconnect(AcmModule* module, std::uint8_t reason, std::uint32_t value);

// Starts the heartbeat sequence again. Stand-in: recorded.
void hq_acm_reset_heartbeat_sequence();

// ---------------------------------------------------------------------------
// Stand-in only, for tests of the callers.
// ---------------------------------------------------------------------------
// The result of the slave-disconnect stand-in, and its calls so far.
void link_test_set_slave_disconnect_result(int result);
[[nodiscard]] int link_test_slave_disconnect_calls();
