// Remote-user sessions: a remote user's client session reaches the appliance
// as opcode-21 messages on the server link (the session protocol). One client
// session is one DynamicRelaySession, known by the index 0-9 that the central
// server chooses. The dispatcher opens and ends sessions, tells sessions about
// each other, echoes pings and ICMP echo requests, and keeps the client's host
// addresses; the relays of a session build on it. Everything runs in the
// module task.
#pragma once

#include <cstdint>

#include "agents/device_agent.h"
#include "agents/udp_relays.h"
#include "core/ios.h"

struct AcmModule;
struct NetHandle;
struct AcmMessageHeader;

inline constexpr int DYNRLY_SESSIONS = 10;
inline constexpr int DYNRLY_HOST_ADDRESSES = 5;

// Session-protocol commands (the flags byte of an opcode-21 message).
enum DynrlyCommand : std::uint8_t {
  DYNRLY_CMD_DATA = 0,
  DYNRLY_CMD_FLOW = 1,
  DYNRLY_CMD_OPEN = 2,
  DYNRLY_CMD_CLOSE = 3,
  DYNRLY_CMD_SESSION_OPEN = 8,
  DYNRLY_CMD_SESSION_END = 9,
  DYNRLY_CMD_HOST_ADDRESS = 10,
  DYNRLY_CMD_PING = 11,
  DYNRLY_CMD_AGENT_BUSY = 13,
  DYNRLY_CMD_PEER = 15,
  DYNRLY_CMD_ICMP = 16,
};

// The channel word of a session-open request.
inline constexpr std::uint16_t DYNRLY_OPEN_GROUP = 0x100;
inline constexpr std::uint16_t DYNRLY_OPEN_TAKE_OVER = 0x8000;

// Session flag bits.
inline constexpr std::uint8_t DYNRLY_SESSION_MASTER = 0x1;  // opened on the appliance's module

struct DynamicRelaySession;

// Relay flag bits of a session's TCP relay.
inline constexpr std::uint8_t DYNRLY_RELAY_VERBOSE = 0x1;
inline constexpr std::uint8_t DYNRLY_RELAY_FTP = 0x2;
inline constexpr std::uint8_t DYNRLY_RELAY_NO_FLOW = 0x4;

inline constexpr int DYNRLY_RELAY_SLOTS = 256;

// One TCP relay of a session: a connection to a device that a client asked
// for; slot = relay id AND 255. The socket record's type is its state (0
// free, 1 connecting, 2 connected).
struct SessionTcpRelay {
  SocketRecord rec;           // ready dynrly_ios_ready, control dynrly_ios_control
  SessionTcpRelay* next;      // the session's open relays
  SessionTcpRelay* prev;
  std::uint16_t relay_id;
  std::uint8_t handler;       // 0 plain
  std::uint8_t flags;         // DYNRLY_RELAY_*
  std::uint32_t from_client;
  std::uint32_t to_client;
  WriteQueue* forward_queue;
  DeviceAgent* agent;
  AgentRelay* agent_relay;
  DynamicRelaySession* session;
};
IOS_ASSERT_RECORD_FIRST(SessionTcpRelay, rec);

struct DynamicRelaySession {
  DynamicRelaySession* next;        // the live list, newest first
  std::uint8_t index;               // 0-9
  NetHandle* control_link;          // where the session was opened
  NetHandle* data_link;             // where its relay traffic goes
  char* user;                       // both set once the open succeeded
  char* client;
  std::uint8_t version;             // protocol version of the client
  std::uint8_t level;
  std::uint32_t client_flags;
  std::uint32_t start_time;         // acm_timer_tick at the open
  std::int32_t idle;                // set by the tick, cleared by traffic
  std::int32_t server_relays_offered;
  std::uint8_t flags;               // DYNRLY_SESSION_*
  std::uint32_t hosts[DYNRLY_HOST_ADDRESSES];  // network order
  int host_count;
  SessionTcpRelay relays[DYNRLY_RELAY_SLOTS];
  SessionTcpRelay* open_relays;
  DynrlyUdp udp;
  struct DataTunnelParams* tunnel_params;
  struct DataTunnel* tunnel;
};

// The session table by index and the live list.
extern DynamicRelaySession* dynrly_sessions[DYNRLY_SESSIONS];
extern DynamicRelaySession* dynrly_live;

// Every opcode-21 message of the link: the module for command 8, else none.
// 0, or the non-zero result of a failed send.
int dynamic_relay_callback(AcmModule* module, NetHandle* link, AcmMessageHeader* message,
                           const void* payload, int length);

// Ends a session (its relays close with the status; -1: without notices).
void dynrly_terminate(DynamicRelaySession* session, int status);
// Ends every session (the connections are reset).
void dynrly_terminate_all();
// Releases an agent from every session and frees its agent relays.
void dynrly_detach(DeviceAgent* agent);
// Only the first half of that: every session that uses the agent is told it
// was released (command 1, sub-code 2) and loses it; the relays stay, as when
// another session takes an exclusive agent over.
void dynrly_release(DeviceAgent* agent);
// The first open session that uses the agent (none: the first open master
// session): with a buffer "remgw=%s\nremusr=%s\n" and its length, without
// one 1; 0 when none.
int DynamicRelayStatus(AcmModule* agent, char* text);
// 1 while any session exists.
int DynamicRelayActive();
// --- TCP relays (dynamic_relays.cpp) ---------------------------------------
// The relay-list records of an agent for a session (all_agents: a session
// that lists every agent); the number of records written and sent.
int agent_dynrly_list(DeviceAgent* agent, DynamicRelaySession* session, int all_agents, int* busy_count,
                      int* busy_flag);
// Prepares a new session's relay slots.
void dynrly_init_relays(DynamicRelaySession* session);
// The relay commands of the session protocol (0-3): 0 or a failed send.
int dynrly_relay_command(DynamicRelaySession* session, NetHandle* link, const AcmMessageHeader* message,
                         const std::uint8_t* payload, int length);
// 1 when the relay allows the target, else 0 (logged).
int dynrly_validate_target(const AgentRelay* relay, const sockaddr_in* target);
// Closes a relay: status 0 or above sends its queue and a close notice with
// that status; below 0 drops both.
void dynrly_close(SessionTcpRelay* relay, int status);
// Closes every relay of the session (of one agent only, when given).
void dynrly_close_relays(DynamicRelaySession* session, const DeviceAgent* agent, int status);
// The forward-queue drain of a relay (see HqAgentForwardQueueElement).
int dynrly_forward_element(SocketRecord* record);
// Sends device bytes (with the link's room around them) as relay data.
int dynrly_send_data(SessionTcpRelay* relay, void* data, int length);

// The sessions' part of the agents' tick: a session whose client got nothing
// since the previous tick is pinged; one over a data tunnel whose ping cannot
// be sent is ended.
void dynrly_tick();
// The idle ping of a session (command 11 on its data link): the send result.
int dynrly_session_ping(DynamicRelaySession* session);
