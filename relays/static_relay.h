// The records of the running static relays: one StaticRelay per relay of the
// relay table, its session slots, the listening sockets that server relays
// share and the connections that wait for a free session.
#pragma once

#include <netinet/in.h>

#include <cstdint>

#include "agents/rw_ftp.h"
#include "core/net/ios.h"

struct AcmModule;
struct UiAddress;
struct StaticRelay;

// At most this many relays run at once, each with at most this many sessions.
inline constexpr int RELAY_TABLE_MAX = 150;
inline constexpr int RELAY_SESSIONS_MAX = 128;
inline constexpr int RELAY_SERVER_PORTS_MAX = 16;
inline constexpr int RELAY_BACKLOG_MAX = 10;
inline constexpr int RELAY_FTP_REQUESTS = 64;
// An FTP data listener that no device connected to is closed after this many seconds.
inline constexpr std::uint32_t RELAY_FTP_LISTEN_TIMEOUT = 60;

// Relay kinds (the protocol text) and types (the record list it came from).
inline constexpr std::uint8_t RELAY_KIND_TCP = 0;
inline constexpr std::uint8_t RELAY_KIND_UDP = 1;
inline constexpr std::uint8_t RELAY_KIND_BOTH = 3;
inline constexpr std::uint8_t RELAY_TYPE_DEVICE = 0;
inline constexpr std::uint8_t RELAY_TYPE_SERVER = 1;

inline constexpr std::uint16_t RELAY_MODULE_TYPE = 0x9001;
inline constexpr std::uint16_t RELAY_SUBTYPE_DEVICE = 11;
inline constexpr std::uint16_t RELAY_SUBTYPE_SERVER = 12;

inline constexpr std::uint8_t RELAY_CARROW_CLIENT = 0x10;
inline constexpr std::uint8_t RELAY_CARROW_MASTER = 0x20;

// Relay flags.
inline constexpr std::uint8_t RELAY_FLAG_DEBUG = 0x01;
inline constexpr std::uint8_t RELAY_FLAG_SEEN = 0x02;
inline constexpr std::uint8_t RELAY_FLAG_REINIT = 0x04;
inline constexpr std::uint8_t RELAY_FLAG_PRE_APPROVED = 0x08;
inline constexpr std::uint8_t RELAY_FLAG_HIDDEN = 0x10;
inline constexpr std::uint8_t RELAY_FLAG_ATTACH_PENDING = 0x20;
inline constexpr std::uint8_t RELAY_FLAG_APPROVED = 0x40;
inline constexpr std::uint8_t RELAY_FLAG_READY = 0x80;

// Socket flags.
inline constexpr std::uint8_t RELAY_SOCK_TCP = 0x01;
inline constexpr std::uint8_t RELAY_SOCK_UDP = 0x02;
inline constexpr std::uint8_t RELAY_SOCK_DYNAMIC = 0x04;  // the client's destination is the remote end

// Relay states (the status words stand with the relay status).
inline constexpr std::uint8_t RELAY_STATE_DOWN = 0;
inline constexpr std::uint8_t RELAY_STATE_WAIT_DEVICE = 1;
inline constexpr std::uint8_t RELAY_STATE_WAIT_SERVER = 2;
inline constexpr std::uint8_t RELAY_STATE_FAILED = 3;
inline constexpr std::uint8_t RELAY_STATE_UP = 4;
inline constexpr std::uint8_t RELAY_STATE_CREATING = 5;
inline constexpr std::uint8_t RELAY_STATE_UP_REMOTE = 6;
inline constexpr std::uint8_t RELAY_STATE_NOT_SENT = 7;
inline constexpr std::uint8_t RELAY_STATE_SERVER_ERROR = 7;  // + the server's status
inline constexpr std::uint8_t RELAY_STATE_LAST = 18;

// Why a session's device is not read. Each holder lifts only its own reason,
// so the server's resume cannot let the device's bytes overtake a line that
// still waits for its remote end, nor that line's answer end the server's hold.
inline constexpr std::uint8_t RELAY_HOLD_SERVER = 0x01;    // the server's flow control
inline constexpr std::uint8_t RELAY_HOLD_FTP_WAIT = 0x02;  // a device line waits for its remote end

// One session slot: a connection carried between a socket here and a
// channel of the central server.
struct RelaySession {
  SocketRecord rec;  // its link chains the free sessions
  StaticRelay* relay;
  std::uint8_t ftp_mode;
  std::uint8_t session_flags;
  sockaddr_in client;
  std::uint32_t local_address;  // host order
  std::int32_t channel;         // 0xffff while free
  FtpLineState ftp_lines;        // the held partial lines of both directions
  std::uint32_t ftp_own_address;   // network order: this side of the device socket
  std::uint32_t ftp_device_address;  // network order: the device end of the device socket
  std::uint8_t ftp_started;        // the addresses above are learned
  std::uint32_t bytes_from_target;
  std::uint32_t bytes_to_target;
  std::uint32_t control_count;
  std::uint8_t hold_reasons;  // RELAY_HOLD_*; the record is held while any is set
};
IOS_ASSERT_RECORD_FIRST(RelaySession, rec);

// A per-source datagram session of a device relay.
struct RelayUdpSession {
  RelayUdpSession* next;
  int fd;
  std::uint16_t local_port;
  std::uint32_t last_use;
  std::uint8_t source[128];  // the encoded UiAddress of the server-side sender
};

struct ServerPort {
  std::uint16_t port;
  std::uint16_t end_port;
  std::uint8_t mask;  // 1 TCP, 2 UDP
};

// An accepted connection that waits for a free session.
struct RelayBacklogEntry {
  RelayBacklogEntry* next;
  int fd;
  sockaddr_in client;
  sockaddr_in local;
  int ftp;
};

struct ListenerOwner {
  ListenerOwner* next;
  StaticRelay* relay;
};

// A listening socket of the server relays; a TCP one is shared by the relays
// that listen on the same port and bind address.
struct ServerListener {
  ServerListener* next;
  ListenerOwner* owners;
  int port;                // host order
  std::uint32_t bind_ip;   // network order
  int fd;
};

// An FTP data listener that a rewritten line toward the device points at: it
// takes one data connection from the device and joins it to the peer's
// address and port named in the line.
struct RelayFtpListener {
  RelayFtpListener* next;
  int fd;
  FtpDataListenerRequest request;  // bound address, the device, the peer's port
  std::uint32_t peer_address;      // network order
  std::uint16_t local_port;        // host order
  std::int32_t session;            // the control session
  std::uint32_t created;           // acm_timer_tick
};

// A data-channel request of a device's PORT, EPRT or 227 line: the line and
// the rest of its block wait here for the central server's remote end.
struct RelayFtpRequest {
  std::uint16_t number;   // 0 for an unused slot
  std::uint16_t port;     // host order, the device's data port
  std::uint32_t address;  // network order, the device
  std::int32_t session;   // the control session
  std::uint32_t length;
  char* bytes;
};

struct StaticRelay {
  std::int32_t index;
  std::uint8_t kind;
  std::uint8_t state;
  std::uint16_t module_type;
  std::uint16_t module_subtype;
  std::uint16_t protocol;
  char* protocol_text;
  char* scheme;
  char* local_text;
  char* remote_text;
  char* datagram_source;
  const char* serial;  // owned; none marks a free slot
  char* module_name;
  char* name;
  char* iface;
  char* comment;
  char* source_text;
  std::uint32_t source_ip;  // network order
  std::int32_t configured_limit;
  std::uint8_t type;
  std::uint8_t carrow_flags;
  std::uint8_t ping;
  std::uint8_t restricted;
  std::int32_t session_limit;
  std::int32_t carrow_limit;
  std::int32_t backlog_limit;
  std::int32_t idle_timeout;
  char* target_host;
  std::int32_t target_port;
  std::int32_t server_port_count;
  ServerPort server_ports[RELAY_SERVER_PORTS_MAX];
  char* remote_host;
  std::int32_t remote_port;
  sockaddr_in target;  // network order
  UiAddress* remote_address;
  std::uint32_t virtual_low;   // host order
  std::uint32_t virtual_high;
  std::uint8_t flags;
  std::uint8_t socket_flags;
  std::uint32_t start_time;
  std::int32_t active_sessions;
  RelaySession sessions[RELAY_SESSIONS_MAX];
  RelaySession* free_sessions;
  RelayBacklogEntry* backlog;
  RelayFtpListener* ftp_listeners;
  std::uint16_t ftp_request_number;
  RelayFtpRequest ftp_requests[RELAY_FTP_REQUESTS];
  AcmModule* module;
  RelayUdpSession* udp_sessions;
  StaticRelay* next_expiry;
  std::uint32_t connections;
  std::uint32_t failures;
  std::uint32_t tx_packets;
  std::uint32_t rx_packets;
  std::uint64_t tx_bytes;
  std::uint64_t rx_bytes;
  std::uint32_t last_datagram;
};

// 1 when the relay logs its debug lines (its own switch or the module's level).
[[nodiscard]] int relay_debug(const StaticRelay* relay);
