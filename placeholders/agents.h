// Stand-ins for what the socket multiplexer calls of the device agents, which a
// later issue builds: the forward queues in which agent channels keep output
// for the server link. Each has its real name and signature, gives what keeps
// its caller working, and logs at debug level that it is not built yet; the
// issue that builds the agents removes them.
#pragma once

struct SocketRecord;

// Number of records whose forward queue is in use. Stand-in: 0 at load, only
// changed by tests and by HqAgentForwardQueueElement below.
extern int hq_agent_forward_queues;

// Moves the first element of the record's forward queue to the server link;
// non-zero when the send failed. Stand-in: there is no forward queue to move,
// so it acts as for an empty queue: clears the record's forward-queue flag
// (0x10), lowers hq_agent_forward_queues (not below 0) and returns 0.
int HqAgentForwardQueueElement(SocketRecord* record);

// ---------------------------------------------------------------------------
// Agent records and parameter sets, for the JSON agent conversion of the
// configuration import
// ---------------------------------------------------------------------------
#include <cstdint>

#include "agents/agent_records.h"

// Parameter sets (LoadAgentParameters, StoreAgentParameters,
// FreeAgentParameters) are built in agents/agent_params.
#include "agents/agent_params.h"

// ---------------------------------------------------------------------------
// Agent life cycle, tick and reachability probes, for the main loop and the
// server-approval services.
// ---------------------------------------------------------------------------

// Built now (agents/agent_manager.h); kept included here for the main loop
// and the approval services, which include this file.
#include "agents/agent_manager.h"

// Built now (agents/ping_target.h): the reachability probes of every tick
// (ping_tcp_tick while ping_tcp_count is above 0) and the raw ping socket
// record that the main loop prepares.
#include "agents/ping_target.h"

// ---------------------------------------------------------------------------
// What the server link and the master module call of the agents: dynamic
// relays, the agents' session table, the data tunnel's module and the
// remote-user session status. Stand-ins: every session callback answers as
// for a module without channels or sessions.
// ---------------------------------------------------------------------------
#include "link/acm_module.h"

struct NetHandle;
struct AcmMessageHeader;

// Every opcode-21 message of the operational link (module none unless the
// header's flags byte is 8). 0, or a failure that ends the link. Stand-in: 0.
int dynamic_relay_callback(AcmModule* module, NetHandle* link, AcmMessageHeader* message,
                           const void* payload, int length);

// The session table of agent modules that offer services or relays.
extern const ModuleUiApi agent_ui_api;

// The data tunnel's module table: only the domain token and the appliance
// name; the name is the fixed text "Brevant".
extern const ModuleConfApi data_tunnel_conf_api;
int data_tunnel_conf_get_appliance_name(AcmModule* module, char* out);

// The remote-user session that uses the agent's dynamic relays (none: the
// first allowed the appliance's own relays): with a buffer "remgw=%s\nremusr=%s\n"
// and its length, without one 1; 0 when there is none. Stand-in: 0.
int DynamicRelayStatus(AcmModule* agent, char* text);
// Agent modules that announced dynamic relays since the last reset. Stand-in: 0.
extern int master_notify_dynamic_relays;

// ---------------------------------------------------------------------------
// What the agents' start-up, callbacks and status report call of the parts
// that later issues build: the channels of agent modules, the remote-user
// sessions, the interface table and the VPN filters. Stand-ins: each has its
// real name and signature, logs at debug level that it is not built yet and
// answers as for an agent without channels, sessions or filters.
// ---------------------------------------------------------------------------
#include <cstdint>

struct DeviceAgent;

// Ends every open channel of an agent module. Stand-in: no channels exist.
void agent_ui_terminate(AcmModule* module);

// Releases the agent's relays from every remote-user session that uses them.
// Stand-in: no sessions exist.
void dynrly_detach(DeviceAgent* agent);

// One remote-user session as the status report shows it.
struct RemoteSessionView {
  int index;            // slot of the session (bit of an agent's session mask)
  const char* client;   // none while the session has no client
  const char* user;
  std::uint32_t start;  // acm_timer_tick when it began
};
// The position-th session of the session list (from 1): 1 with the view
// filled, 0 when there is none. Stand-in: 0.
int dynrly_session_view(int position, RemoteSessionView* view);
// Sends the position-th session its end notice and ends it: 1, or 0 when there
// is no such session. Stand-in: 0.
int dynrly_end_session(int position);

// Rebuilds the agents' interface table. Stand-in: does nothing.
void refresh_device_info(int ignored);

// The agents' start-up, callbacks and status (built in agents/).
#include "agents/agent_conf.h"
#include "agents/agent_startup.h"
#include "agents/agent_status.h"
