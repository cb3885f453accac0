// The link handshake: once a TCP connection to the central server stands, the
// TLS hello, then init (the master module's identity hidden in a random
// block), init2 and sync (proof of the random block and the request for a
// session key), and the server's sync reply that makes the link operational
// or rejects the appliance. The same steps run on the main link, on
// multi-connect attempts and on data tunnels; only a link that is not
// secondary writes the module-wide values below.
#pragma once

#include <cstdint>

struct NetHandle;
struct AcmMessageHeader;

// Feature bits of the main link, granted by the server; cleared when a
// connection starts and at shutdown.
inline constexpr std::uint32_t HQ_FEATURE_OPERATIONAL = 0x01;
inline constexpr std::uint32_t HQ_FEATURE_RELAYS = 0x02;
inline constexpr std::uint32_t HQ_FEATURE_EVENT_LOG = 0x04;
inline constexpr std::uint32_t HQ_FEATURE_SYNC_FLAG_1 = 0x08;
inline constexpr std::uint32_t HQ_FEATURE_AUTHORISED = 0x20;
inline constexpr std::uint32_t HQ_FEATURE_SYNC_FLAG_2 = 0x100;
inline constexpr std::uint32_t HQ_FEATURE_SYNC_FLAG_3 = 0x200;
// The top byte holds the feature byte of the server's notices.
inline constexpr int HQ_FEATURE_NOTICE_SHIFT = 24;
extern std::uint32_t hq_acm_features;

// The server version byte of the last init reply (the relays read it).
extern int hq_acm_server_version;
// What the server sent when it accepted the appliance: its appliance id (0
// until known) and public host name (at most 63 characters, empty until known).
extern std::uint32_t hq_acm_appliance_id;
extern char hq_acm_public_hostname[256];

// Capability flags of the init reply (header byte 3).
inline constexpr std::uint8_t ACM_INIT_SYMBOLIC_UI = 0x04;
inline constexpr std::uint8_t ACM_INIT_RELAYS = 0x08;
inline constexpr std::uint8_t ACM_INIT_EVENT_LOG = 0x20;

// Sizes of the init message and its random block.
inline constexpr int ACM_INIT_PAYLOAD = 168;
inline constexpr int ACM_INIT_RANDOM = 160;
inline constexpr int ACM_INIT_RANDOM_OFFSET = 4;
// The longest master module name the random block can hide.
inline constexpr int ACM_INIT_MAX_NAME = 63;
// The shortest init reply payload that is accepted.
inline constexpr int ACM_INIT_REPLY_MIN = 36;
// The response timer of every step that waits for the server (seconds).
inline constexpr int ACM_RESPONSE_SECONDS = 60;

// Location number of a failed TLS handshake record in its log line.
inline constexpr int ACM_TLS_FAILURE_LOCATION = 2633;

// Reasons of _tls_failure (indexes of its text table); a negative reason is a
// proxy's refusal code.
enum AcmTlsFailure : int {
  ACM_FAIL_NONE = 0,
  ACM_FAIL_INVALID_HANDSHAKE = 1,
  ACM_FAIL_HANDSHAKE_ALERT = 2,
  ACM_FAIL_HTTP_UPGRADE = 3,
  ACM_FAIL_BAD_PROXY_RESPONSE = 4,
  ACM_FAIL_PROXY_AUTHORIZATION = 5,
  ACM_FAIL_REJECTED_BY_PROXY = 6,
  ACM_FAIL_PROXY_AUTH_REQUIRED = 7,
  ACM_FAIL_BAD_DNS_RESPONSE = 8,
};

// The hello operation of the TLS rows of the protocol table: starts the TLS
// client handshake on the link (state 10). The start's result.
int send_tls_hello(NetHandle* link);

// Receive-table handlers of the link states 10, 11 and 12 to 14: (link,
// message, payload) -> 0 or a failure code. In state 10 the message is the
// record header and the payload the record body.
int receive_tls_handshake(NetHandle* link, AcmMessageHeader* message, std::uint8_t* payload);
int receive_init(NetHandle* link, AcmMessageHeader* message, std::uint8_t* payload);
int receive_sync(NetHandle* link, AcmMessageHeader* message, std::uint8_t* payload);

// The common failure path of the handshake, HTTP upgrade, proxy and DNS steps:
// logs the reason, drops the TLS session, and moves on to the next server or
// protocol (an automatic link returns 1 and leaves that to multi-connect).
int _tls_failure(NetHandle* link, int location, int reason);

// Sends init (state 11; also when the busy delay has run out), init2 with the
// init reply's payload and offset v, and sync in the given variant (the link
// state it moves to; only 14 is used). The transmit result.
int send_init(NetHandle* link);
int send_init2(NetHandle* link, const std::uint8_t* reply, int v);
int send_sync(NetHandle* link, int variant);

// True when at least one of bytes 8 to 15 of the 16-byte key is not zero.
[[nodiscard]] bool shared_key_valid_p(const std::uint8_t* key);
