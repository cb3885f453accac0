// Dynamic UDP relays of remote-user sessions: the client opens UDP targets
// (a device address reached through one of an agent's UDP relays) and relays
// the datagrams of programs on the user's computer to them; each client-side
// source address is stood for by a local UDP socket (a UdpSource), so that the
// device's replies go back to the right program. Datagrams larger than one
// message cross the link in pieces, from their end to their start. Patch codes
// of the agent relay rewrite identifiers that some device protocols carry
// inside the datagrams, and SBUS relays send one frame at a time, each after
// the device acknowledged the one before. Everything runs in the module task.
#pragma once

#include <netinet/in.h>

#include <cstdint>

#include "core/net/ios.h"
#include "link/ui_address.h"

struct AcmMessageHeader;
struct AgentRelay;
struct DeviceAgent;
struct DynamicRelaySession;
struct InterfaceInfo;
struct NetHandle;

inline constexpr int UDP_TARGET_SLOTS = 256;
inline constexpr int UDP_SOURCE_SLOTS = 32;
inline constexpr int UDP_REASSEMBLY_SIZE = 65536;
// The largest datagram IPv4 carries; a patch never grows one beyond it.
inline constexpr int UDP_DATAGRAM_MAX = 65507;
// A device that never acknowledges must not hold the module's memory nor the
// client's frames for ever: the queue of an SBUS target is bounded, and an
// acknowledgement not seen within this many seconds is given up on.
inline constexpr int UDP_SBUS_QUEUE_FRAMES = 64;
inline constexpr std::uint32_t UDP_SBUS_QUEUE_BYTES = 256 * 1024;
inline constexpr std::uint32_t UDP_SBUS_ACK_TIMEOUT = 5;

// Target flag bits.
inline constexpr std::uint8_t UDP_TARGET_OPEN = 0x1;
inline constexpr std::uint8_t UDP_TARGET_VERBOSE = 0x2;
inline constexpr std::uint8_t UDP_TARGET_WAIT_ACK = 0x4;

// Source flag bits (the last three say which patch memories hold a value).
inline constexpr std::uint8_t UDP_SOURCE_IN_USE = 0x1;
inline constexpr std::uint8_t UDP_SOURCE_BROADCAST = 0x2;
inline constexpr std::uint8_t UDP_SOURCE_CLIENT_ID = 0x4;
inline constexpr std::uint8_t UDP_SOURCE_DEST_ID = 0x8;
inline constexpr std::uint8_t UDP_SOURCE_DEVICE_ID = 0x10;

// Patch memories of a source.
enum UdpPatchMemory : int {
  UDP_MEM_CLIENT_ID = 0,   // the client's identifier (4 or 6 bytes)
  UDP_MEM_SUBSTITUTE = 1,  // written in its place
  UDP_MEM_DEST_ID = 2,     // patch code 8: the client's destination identifier
  UDP_MEM_DEVICE_ID = 3,   // patch code 8: the device's identifier from its replies
};

// One SBUS frame waiting for the acknowledgement of the one before: the
// datagram bytes and, behind them, the client-side source UiAddress.
struct UdpSbusFrame {
  UdpSbusFrame* next;
  std::uint32_t length;  // of the datagram
  std::uint32_t ack;     // 1: the device answers it with an acknowledgement
  std::uint8_t* data() { return reinterpret_cast<std::uint8_t*>(this + 1); }
};

struct UdpTarget {
  UdpTarget* next;  // the session's open targets
  UdpTarget* prev;
  sockaddr_in address;  // where datagrams go
  std::int16_t address_length;
  std::uint16_t target_id;
  std::uint8_t flags;  // UDP_TARGET_*
  UdpSbusFrame* sbus_head;
  UdpSbusFrame* sbus_tail;
  int sbus_frames;
  std::uint32_t sbus_bytes;
  std::uint32_t ack_since;  // acm_timer_tick when the wait began
  DeviceAgent* agent;
  AgentRelay* agent_relay;
  const InterfaceInfo* iface;  // the interface whose network holds the target
  std::uint32_t remote;     // network order
  std::uint32_t real;       // network order, the target as the client gave it
  DynamicRelaySession* session;
};

struct UdpSource {
  SocketRecord rec;  // type 3, ready udp_source_ios_ready
  sockaddr_in client;
  std::uint16_t client_length;
  std::uint16_t local_port;  // network order, 0 until the first send
  std::uint8_t flags;        // UDP_SOURCE_*
  std::uint8_t patch;
  std::uint8_t memory[4][8];  // UdpPatchMemory
  std::uint32_t expiry;       // seconds of acm_timer_tick
  DeviceAgent* agent;
  AgentRelay* agent_relay;
  DynamicRelaySession* session;
  std::uint8_t client_ui[UI_ADDRESS_MAX];  // as the client gave it; length byte first
};
IOS_ASSERT_RECORD_FIRST(UdpSource, rec);

// A session's UDP part: target and source slots and the reassembly of
// datagrams that arrive in pieces.
struct DynrlyUdp {
  UdpTarget targets[UDP_TARGET_SLOTS];
  UdpTarget* open_targets;
  UdpSource sources[UDP_SOURCE_SLOTS];
  int sources_used;  // slots ever used
  int fill;          // reassembly offset, counting down from 65536
  std::uint8_t buffer[UDP_REASSEMBLY_SIZE];
};

// Commands 4 and 6 of a session: 0, or non-zero when a send to the client
// failed.
int dynrly_udp_command(DynamicRelaySession* session, NetHandle* link, const AcmMessageHeader* message,
                       const std::uint8_t* payload, int length);
// Prepares a new session's slots.
void dynrly_udp_init(DynamicRelaySession* session);
// Closes the targets and sources of one agent (every one when none).
void dynrly_udp_close(DynamicRelaySession* session, const DeviceAgent* agent);
// The seconds tick: SBUS acknowledgements that did not come are given up.
void dynrly_udp_tick(DynamicRelaySession* session);

void udp_target_alloc(DynamicRelaySession* session, UdpTarget* target, std::uint32_t relay_key,
                      const UiAddress* address);
void udp_target_close(UdpTarget* target);
void udp_target_send(UdpTarget* target, const UiAddress* source, std::uint8_t* data, int length, int broadcast);
UdpSource* udp_source_alloc(DeviceAgent* agent, AgentRelay* relay, UdpTarget* target, const UiAddress* source,
                            int address_length);
int udp_source_ios_ready(SocketRecord* record, int argument);
UdpTarget* find_udp_target(DynamicRelaySession* session, const sockaddr_in* sender, int* broadcast_relay);
UdpSource* find_udp_source(DynamicRelaySession* session, const sockaddr_in* source);
int ui_sockaddr_equal(const sockaddr_in* a, const sockaddr_in* b);
int ui_sockaddr_port_equal(const sockaddr_in* a, const sockaddr_in* b);
int enable_udp_broadcasts(int fd, const AgentRelay* relay, const UdpTarget* target);

// The forward patches of a source's patch code, applied in place to a
// datagram with room for growth; the new length. Reply patches likewise,
// with the sender's address (rewritten for patch code 11).
int udp_patch_forward(UdpSource* source, const UdpTarget* target, std::uint8_t* data, int length);
void udp_patch_reply(UdpSource* source, const UdpTarget* target, std::uint8_t* data, int length,
                     sockaddr_in* sender);
