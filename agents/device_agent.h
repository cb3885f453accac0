// The records of a running device agent: its slot in the agent table, the
// status entry that the status report and the server see, and the services
// and relays that the start-up builds from the device profile. Everything here
// lives in the module task; nothing is locked.
#pragma once

#include <cstddef>
#include <cstdint>
#include <netinet/in.h>
#include <type_traits>

#include "core/net/ios.h"

struct AcmModule;
struct RelayMapEntry;
struct AgentVpnFilter;
struct DynamicRelaySession;
struct InterfaceInfo;

// ---------------------------------------------------------------------------
// Status table: a header and one entry per agent slot
// ---------------------------------------------------------------------------

inline constexpr int AGENT_TABLE_MAX = 50;

inline constexpr std::uint32_t AGENT_STATUS_MAGIC = 0x61636d41;

// Option bits of a status entry.
inline constexpr std::uint32_t AGENT_OPT_NO_PROXY = 0x800;
inline constexpr std::uint32_t AGENT_OPT_TRANSPARENT = 0x10000;
inline constexpr std::uint32_t AGENT_OPT_SUBNET = 0x80000;
inline constexpr std::uint32_t AGENT_OPT_TRANSPARENT2 = 0x200000;
inline constexpr std::uint32_t AGENT_OPT_DEBUG = 0x800000;

// Poll states: how the device's reachability is watched.
inline constexpr std::uint8_t AGENT_POLL_NONE = 0;
inline constexpr std::uint8_t AGENT_POLL_ALWAYS_ON = 1;
inline constexpr std::uint8_t AGENT_POLL_ICMP = 2;
inline constexpr std::uint8_t AGENT_POLL_TCP = 3;

struct AgentStatusEntry {
  std::uint8_t online;          // 1 while the device answers its probe
  std::uint8_t open_channels;   // copy of the agent's count
  std::uint8_t enabled;
  std::uint16_t status_mask;
  std::uint16_t status_values;
  std::uint16_t alert_mask;
  std::uint16_t alert_values;
  std::uint32_t options;        // AGENT_OPT_*
  std::uint16_t vendor_id;      // module type when attached
  std::uint16_t product_id;     // module version when attached
  char vendor[16];
  char product[16];
  char status[32];              // "*ERROR" once a failure is recorded
  char address[64];             // the device address as configured
  std::uint8_t poll_state;      // AGENT_POLL_*
  std::uint32_t reserved_words[3];
  char virtual_address[32];
};
static_assert(sizeof(AgentStatusEntry) == 196, "the table header announces 196-byte entries");

struct AgentStatusHeader {
  std::uint32_t magic;
  std::uint32_t reserved[4];
  std::uint32_t version;
  std::uint32_t header_size;
  std::uint32_t entry_size;
  std::uint32_t capacity;
};
static_assert(sizeof(AgentStatusHeader) == 36);

struct AgentStatusTable {
  AgentStatusHeader header;
  AgentStatusEntry entries[AGENT_TABLE_MAX];
};
static_assert(offsetof(AgentStatusTable, entries) == sizeof(AgentStatusHeader));

// ---------------------------------------------------------------------------
// Services and relays built by the start-up
// ---------------------------------------------------------------------------

// One service a remote user can open; a list, newest first.
struct AgentService {
  char* name;                 // a leading '-' hides the service
  std::uint8_t session_limit;
  std::uint8_t flags;
  std::uint16_t idle;
  char* address;              // host and port joined by ':'
  char* protocol;
  char* unused_text;
  const char* port;           // into address, after the ':'
  char* path;
  char* user;
  char* password;
  char* label;
  char* app;
  char* icon;
  AgentService* next;
  sockaddr_in device;
  std::uint16_t probe_id;
  std::uint8_t probe_options;
  std::uint8_t open_sessions;
  std::uint8_t hack;
  std::uint8_t tvx_mode;
};

// Relay kinds.
inline constexpr std::uint8_t AGENT_RELAY_DEVICE = 1;  // the server side reaches the device
inline constexpr std::uint8_t AGENT_RELAY_SERVER = 2;  // the device reaches a server-side target

inline constexpr int AGENT_RELAY_RANGES = 32;

// Relay option bits.
inline constexpr std::uint8_t AGENT_RELAY_OPT_PING = 0x10;
inline constexpr std::uint8_t AGENT_RELAY_OPT_RESTRICTED = 0x20;

struct AgentRelay {
  std::uint8_t kind;
  std::uint8_t connection_limit;
  std::uint8_t options;
  std::uint8_t protocol_options;
  std::uint16_t idle_timeout;
  char* protocol;             // "UDP", or none for TCP
  char* local_address;
  char* remote_address;
  AgentRelay* next;
  std::uint16_t fixed_source_port;
  std::uint32_t hack;
  std::uint8_t hack_level;
  std::uint8_t effective_hack_level;
  std::uint16_t broadcast_bits;
  std::uint16_t keep_alive;
  // Written when the relay is listed to a remote-user session.
  std::uint32_t relay_key;
  std::uint32_t remote_ip;          // network order, 0 when none
  std::uint16_t protocol_number;    // 0 TCP, 1 UDP
  std::uint8_t open_connections;
  std::uint32_t subnet;             // network order
  std::uint32_t mask;
  std::int32_t range_count;         // validation ranges, host order
  std::uint16_t ranges[AGENT_RELAY_RANGES][2];
  const InterfaceInfo* interface;   // of the device address, none when no interface holds it
};

// ---------------------------------------------------------------------------
// The running agent
// ---------------------------------------------------------------------------

// Agent flag bits.
inline constexpr std::uint32_t AGENT_FLAG_DEBUG = 0x1;
inline constexpr std::uint32_t AGENT_FLAG_KEPT = 0x2;
inline constexpr std::uint32_t AGENT_FLAG_RESTART = 0x4;
inline constexpr std::uint32_t AGENT_FLAG_STARTING = 0x10;
inline constexpr std::uint32_t AGENT_FLAG_WAITING = 0x20;
inline constexpr std::uint32_t AGENT_FLAG_APPROVED = 0x40;
inline constexpr std::uint32_t AGENT_FLAG_RELAYS_ANNOUNCED = 0x80;
inline constexpr std::uint32_t AGENT_FLAG_EXCLUSIVE = 0x1000;
inline constexpr std::uint32_t AGENT_FLAG_WEB_HIDDEN = 0x2000;
inline constexpr std::uint32_t AGENT_FLAG_CARROW_CLIENT = 0x10000;
inline constexpr std::uint32_t AGENT_FLAG_CARROW_MASTER = 0x40000;
inline constexpr std::uint32_t AGENT_FLAG_CARROW = 0x80000;
inline constexpr std::uint32_t AGENT_FLAG_VPN = 0x200000;
inline constexpr std::uint32_t AGENT_FLAG_FAILED = 0x80000000u;

// Carrow modes.
inline constexpr std::uint8_t AGENT_CARROW_STOPPED = 0;
inline constexpr std::uint8_t AGENT_CARROW_PUSH = 0x10;
inline constexpr std::uint8_t AGENT_CARROW_PULL = 0x20;

inline constexpr int AGENT_CHANNEL_LIMIT = 20;

struct DeviceAgent;
struct AgentVpn;

// Options of a channel, copied from its service's hack code at open.
inline constexpr std::uint8_t AGENT_CHANNEL_OPT_HTML_HEADER = 0x1;  // first reply may need a header
inline constexpr std::uint8_t AGENT_CHANNEL_OPT_FORWARD = 0x4;      // output may be parked

// One session of a remote user on one of the agent's services: a TCP
// connection to the device (or a VPN object). Its index in the agent's array
// is the session number the server link knows it by.
struct AgentChannel {
  SocketRecord rec;           // ready agent_ui_ios_ready, control agent_ios_control
  AgentService* service;      // none while the channel is free
  DeviceAgent* agent;
  WriteQueue* forward_queue;  // device output waiting for the server link
  AgentVpn* vpn;
  std::uint8_t options;       // AGENT_CHANNEL_OPT_*
  AgentChannel* next_free;    // the free list, while free
};
IOS_ASSERT_RECORD_FIRST(AgentChannel, rec);

// One agent slot. type, cfg, serial and name point into the map entry while
// the start-up runs and are owned copies once the agent runs. The agent runs
// exactly while it has a status entry.
struct DeviceAgent {
  std::int32_t pid;                 // pseudo process id, -1 while not running
  std::int32_t index;               // slot in the agent table, -1 after detach
  char type[48];
  char* product;
  char* cfg;
  char* serial;
  char* expanded_serial;            // appliance serial and agent serial
  char* name;
  char* comment;
  AgentStatusEntry* status;
  sockaddr_in device;               // probe port and device address, network order
  std::int32_t subnet_prefix;       // 0 single device, 1-32 subnet agent
  char* device_port;
  AgentService* services;
  AgentRelay* server_relays;        // relays with an address on the central server
  AgentRelay* agent_relays;         // what remote-user sessions reach
  std::int32_t relay_connections;
  char plugin[48];
  char extra_args[1024];
  std::uint32_t flags;              // AGENT_FLAG_*
  std::int8_t carrow;               // the map entry's Carrow byte
  char* carrow_server;
  std::uint8_t carrow_mode;         // AGENT_CARROW_*
  std::uint8_t carrow_protocol;     // index into proto_names
  std::uint16_t carrow_timeout;
  std::uint16_t carrow_limit;
  char* carrow_master;
  RelayMapEntry* carrow_master_relay;
  AgentVpnFilter* vpn_filters;
  std::uint32_t vpn_filter_words[2];
  DynamicRelaySession* holding_session;
  std::uint32_t session_mask;
  std::int32_t channel_limit;
  std::int32_t open_channels;
  std::int32_t vpn_connections;
  std::uint32_t connections;
  std::uint32_t failed_connections;
  std::uint32_t packets_to_server;
  std::uint32_t packets_from_server;
  std::uint64_t bytes_to_server;
  std::uint64_t bytes_from_server;
  AcmModule* module;
  AgentChannel channels[AGENT_CHANNEL_LIMIT];
  AgentChannel* free_channels;      // the first channel an open takes
};
static_assert(std::is_standard_layout_v<DeviceAgent>);

// The Carrow protocol names, by index.
extern const char* const proto_names[4];
