// The network layer of the server link: the link object (a multiplexer record
// followed by its NetHandle), the link types, and the lowest operations on a
// link: preparing and ending it, resolving an address, the non-blocking TCP
// connect to the central server or a web proxy, reading, writing, closing, and
// the two callbacks through which the multiplexer serves a link socket.
//
// Every connection of the link (main link, multi-connect attempt, data tunnel,
// DNS query) is one such object. The connection manager decides what to
// connect to; the record layer decides what the bytes mean.
#pragma once

#include <cstddef>
#include <cstdint>
#include <netinet/in.h>
#include <type_traits>

#include "core/net/ios.h"

struct hq_crypto_context;
struct hq_tls_t;
struct AcmModule;
struct NetHandle;

// Link types (the link_type byte). Code tests them by bits: 0x30 takes server
// and proxy from the main link's live connection, 0x40 skips the certificate
// lock, 0x01 drives the status display, 0x31 lifts the backlog hold on close.
inline constexpr std::uint8_t HQ_LINK_MAIN = 0x01;         // 'A'
inline constexpr std::uint8_t HQ_LINK_ATTEMPT = 0x02;      // 'M', multi-connect attempt
inline constexpr std::uint8_t HQ_LINK_SECONDARY = 0x10;    // 'S'
inline constexpr std::uint8_t HQ_LINK_TUNNEL = 0x20;       // 'D', data tunnel
inline constexpr std::uint8_t HQ_LINK_DNS = 0x40;          // 'N', DNS-over-HTTP query
inline constexpr std::uint8_t HQ_LINK_FROM_MAIN = 0x30;    // secondary or tunnel
inline constexpr std::uint8_t HQ_LINK_HOLDS_BACKLOG = 0x31;
// Bit of hq_net_initialize's type word: keep the module table already in the link.
inline constexpr int HQ_NET_KEEP_MODULES = 0x800000;

// Receive area: a record's 5-byte header at offset 3, its body (at most 4167
// bytes) behind it; or an HTTP reply from offset 0.
inline constexpr int HQ_NET_RX_BUFFER = 4188;
inline constexpr int HQ_NET_RX_HEADER_OFFSET = 3;
inline constexpr int HQ_NET_MAX_BODY = 4167;

inline constexpr int HQ_NET_NAME_SIZE = 256;
inline constexpr int HQ_NET_FALLBACK_SLOTS = 9;
inline constexpr int HQ_DEFAULT_PING_TIMEOUT = 180;

// (link, state, argument): where a non-main link reports its server states.
using HqLinkStateFn = void (*)(NetHandle* link, int state, int argument);
// (link, connection text) -> int: called instead of the main link's handling
// when the server accepts this link.
using HqLinkConnectedFn = int (*)(NetHandle* link, const char* text);

// What the proxy reply reader keeps of one attempt between reads: how much of
// a 407's body is still to be skipped (a counted length, or the place of the
// chunk decoder), and how many 407 replies the attempt has answered.
struct WpxReplyState {
  long left;             // counted body: bytes to come; chunk: data and CR LF to come
  std::uint32_t size;    // chunk size read so far
  int line;              // bytes of the chunk-size or trailer line so far
  int trailer;           // trailer bytes so far
  std::uint8_t mode;     // WpxBodyMode (link/http_connect.cpp)
  std::uint8_t digits;   // hex digits of the size line
  std::uint8_t extension;  // the size line's extension has begun
  std::uint8_t last;     // the line's byte before
  int rounds;            // 407 replies answered in this attempt
};

// The context of one link connection, in the field order of the link's design.
// hq_net_initialize clears everything up to (not including) connected_callback.
struct NetHandle {
  hq_crypto_context* cipher;   // the main link keeps one for its whole life
  std::uint8_t state;          // AcmLinkState
  int protocol;                // protocol table row in use
  int rx_count;                // bytes of the current record phase or reply so far
  std::uint8_t rx_phase;       // 0 idle, 1 record header, 2 body
  hq_tls_t* tls;               // none when no session is kept
  std::uint8_t automatic;      // 1: the main link connects through multi-connect
  std::uint8_t link_type;      // HQ_LINK_*
  std::uint8_t secondary;      // 1 for links started as secondary
  AcmModule* modules;          // module table; slot 0 owns the link
  std::uint8_t xor_pad[32];
  char server_name[2][HQ_NET_NAME_SIZE];
  std::uint8_t host_unknown[2];  // lookup of that server failed during this start
  int port;                      // configured port of the central server
  int server_index;
  int server_count;              // 0 to 2
  HqLinkStateFn state_callback;  // none: the owning module's inform_hq_state
  char* server_names[2];         // the names dialled, normally the two slots
  int configured_protocol;
  int fallback[HQ_NET_FALLBACK_SLOTS];  // protocol rows in the order to try
  int fallback_count;
  int rounds;                    // protocols tried through all servers in this start
  char proxy_host[HQ_NET_NAME_SIZE];  // empty: no proxy
  int proxy_port;
  char proxy_user[HQ_NET_NAME_SIZE];
  char proxy_password[HQ_NET_NAME_SIZE];  // never written to a log
  std::int8_t protocol_level;
  std::uint8_t ui_mode;          // 1 symbolic, 2 numeric
  char link_letter;
  int init_retry;                // seconds
  int response_timer;            // seconds; 0 nothing awaited
  int ping_countdown;            // seconds
  int ping_timeout;              // seconds
  WpxReplyState wpx;             // proxy replies (link/http_connect.cpp)
  std::uint8_t rx_buffer[HQ_NET_RX_BUFFER];
  // Kept across hq_net_initialize: set once by the link's owner.
  HqLinkConnectedFn connected_callback;
  void* owner;                   // the remote-user session of a data tunnel
};

// A link object: the multiplexer's record immediately followed by the link
// context. A multi-connect attempt carries more fields behind it.
struct AcmLink {
  SocketRecord record;
  NetHandle net;
};
IOS_ASSERT_RECORD_FIRST(AcmLink, record);
static_assert(std::is_standard_layout_v<NetHandle>);

// The link object's parts, from either end.
[[nodiscard]] NetHandle* hq_net_link_handle(SocketRecord* link);
[[nodiscard]] SocketRecord* hq_net_link_record(NetHandle* link);

// The main link object (static), and acm_socket, the main loop's pointer to
// its record (NULL until the main loop sets it).
extern AcmLink hq_acm_main_link;
extern SocketRecord* acm_socket;
[[nodiscard]] SocketRecord* hq_net_static_main_link();
[[nodiscard]] NetHandle* hq_net_main_handle();

// The KeepAlive setting at the last hq_net_initialize, capped at 65535.
extern unsigned hq_acm_setting_ping_timeout;

// ---------------------------------------------------------------------------
// Operations
// ---------------------------------------------------------------------------

// Prepares a link: low byte of `type` = link type; HQ_NET_KEEP_MODULES keeps
// the module table already in the link. 0; 1 when no cipher context could be
// allocated.
int hq_net_initialize(NetHandle* link, int type);

// Ends a link: disconnects it and frees the cipher context of every link but
// the main link (an operational main link waits 2 s first). 0.
int hq_net_terminate(NetHandle* link);

// Resolves a host (dotted address or name) into addresses[0]; with a fallback
// slot (1 or 2) a cached fallback-DNS answer is used first. *name_out (when
// given) is the looked-up name, or NULL for a dotted address. 1, or 0 for an
// unknown name. At most one address is stored.
int resolve_address(const char* host, const char** name_out, struct in_addr* addresses,
                    int capacity, int fallback_slot);

// The link sockets' receive (60 s) and send (90 s) time-outs.
void hq_net_set_socket_timeouts(int fd);

// Opens the TCP connection (the link is disconnected first). 0 connected; 1 no
// socket or no memory; 4 no host given or connect failed; 17 host not found.
int hq_net_connect(NetHandle* link, const char* host, int port);

// One recv without the don't-wait flag: 0 with *size the bytes read (0 = peer
// closed), or minus errno.
int hq_net_receive(NetHandle* link, void* buffer, int* size);
// One recv with the don't-wait flag: 0 with *size (0 = peer closed); 16 would
// block; 1 error.
int hq_net_receive_nb(NetHandle* link, void* buffer, int* size);

// Sends or queues; 0 sent or queued, also when the socket is not open; 1
// failed. The transmit function of every TLS session and record sender.
int hq_net_transmit(NetHandle* link, const void* bytes, int length);

// Closes the link's socket (queued data is dropped). 0.
int hq_net_disconnect(NetHandle* link);

// The multiplexer's callbacks of a link record.
int acm_ios_ready(SocketRecord* record, int connect_result);
void acm_ios_control(SocketRecord* record, int on);

// Accessors that the accepted-connection handling uses.
[[nodiscard]] int hq_net_link_type(const NetHandle* link);
[[nodiscard]] HqLinkConnectedFn hq_net_link_connected_callback(const NetHandle* link);
[[nodiscard]] const char* hq_net_server_name(const NetHandle* link, int index);
// The automatic flag of the main link (1 while it connects through multi-connect).
[[nodiscard]] int hq_net_main_link_automatic();
