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
#include "core/net/ios.h"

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
  DYNRLY_CMD_DATAGRAM = 4,
  DYNRLY_CMD_DATAGRAM_REPLY = 5,
  DYNRLY_CMD_UDP_OPEN = 6,
  DYNRLY_CMD_SESSION_OPEN = 8,
  DYNRLY_CMD_SESSION_END = 9,
  DYNRLY_CMD_HOST_ADDRESS = 10,
  DYNRLY_CMD_PING = 11,
  DYNRLY_CMD_SERVER = 12,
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
struct RelayRewrite;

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
  std::uint8_t handler;       // DYNRLY_HANDLER_* (relay_rewrite.h), 0 plain
  std::uint8_t flags;         // DYNRLY_RELAY_*
  std::uint32_t from_client;
  std::uint32_t to_client;
  WriteQueue* forward_queue;
  DeviceAgent* agent;
  AgentRelay* agent_relay;
  DynamicRelaySession* session;
  RelayRewrite* rewrite;      // the handler's state (relay_rewrite.h), none for plain relays
};
IOS_ASSERT_RECORD_FIRST(SessionTcpRelay, rec);

// Listener flag bits.
inline constexpr std::uint8_t DYNRLY_LISTENER_FTP = 0x1;
inline constexpr std::uint8_t DYNRLY_LISTENER_FTP_DATA = 0x2;  // one-shot data listener of the FTP rewriter

// One listening port of a server relay in a session: devices connect here
// and the client is offered each connection.
struct ServerRelayListener {
  SocketRecord rec;               // type 7, ready server_ios_ready
  ServerRelayListener* next;      // the session's listeners
  DeviceAgent* agent;
  AgentRelay* agent_relay;
  DynamicRelaySession* session;
  std::uint16_t port;             // host order
  std::uint8_t flags;             // DYNRLY_LISTENER_*
  std::uint16_t ftp_port;         // announced data port, 0 none
  SessionTcpRelay* ftp_slot;      // the FTP relay that waits for the data connection
  std::uint32_t ftp_device;       // network order: the one peer a data listener takes
};
IOS_ASSERT_RECORD_FIRST(ServerRelayListener, rec);

// A device's accepted connection that waits for the client's answer.
struct PendingServerConnection {
  PendingServerConnection* next;
  AgentRelay* agent_relay;
  DeviceAgent* agent;
  int fd;
  std::uint32_t correlator;
  std::uint8_t ftp;
  std::int32_t ftp_port;
};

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
  ServerRelayListener* listeners;
  PendingServerConnection* pending;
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

// One session as the status report and the tray text show it.
struct RemoteSessionView {
  int index;            // slot of the session (bit of an agent's session mask)
  const char* client;   // none while the session is not open
  const char* user;
  std::uint32_t start;  // acm_timer_tick when it opened
};
// The position-th live session (from 1, newest first): 1 with the view
// filled, 0 when there is none.
int dynrly_session_view(int position, RemoteSessionView* view);
// Sends the position-th live session its end (command 9, status 1, on its
// control link) and ends it: 1, or 0 when there is no such session.
int dynrly_end_session(int position);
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
// Listens on the server-relay ports of the agent for the session (nothing
// with skip set).
void install_server_relays(DeviceAgent* agent, DynamicRelaySession* session, int skip);
// One listener of a server relay on the address (network order) and port;
// none when the socket cannot listen.
ServerRelayListener* add_server_relay(DeviceAgent* agent, DynamicRelaySession* session, AgentRelay* relay,
                                      std::uint32_t address, std::uint16_t port);
// Closes a listener and takes it off its session's list.
void close_server_relay(ServerRelayListener* listener);
// Closes and frees every listener and pending connection of the session (of
// one agent only, when given).
void dynrly_close_server_relays(DynamicRelaySession* session, const DeviceAgent* agent);
// The forward-queue drain of a relay (see HqAgentForwardQueueElement).
int dynrly_forward_element(SocketRecord* record);
// Sends device bytes (with the link's room around them) as relay data.
int dynrly_send_data(SessionTcpRelay* relay, void* data, int length);
// The same behind what waits in the relay's forward queue, or into it while
// the queue is in use or the carrying link is held: 0, or 1 when the send
// failed.
int dynrly_deliver(SessionTcpRelay* relay, void* data, int length);

// The sessions' part of the agents' tick: a session whose client got nothing
// since the previous tick is pinged; one over a data tunnel whose ping cannot
// be sent is ended.
void dynrly_tick();
// The idle ping of a session (command 11 on its data link): the send result.
int dynrly_session_ping(DynamicRelaySession* session);
