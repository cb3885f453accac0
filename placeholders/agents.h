// What the rest of the module calls of the device agents, and the stand-ins
// for the agents' parts that later issues build (the remote-user session view
// of the status report, the interface table). Each
// stand-in has its real name and signature, gives what keeps its caller
// working, and logs at debug level that it is not built yet.
#pragma once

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
// What the server link, the master module and the multiplexer call of the
// agents: dynamic relays, the agents' session table and forward queues (built
// in agents/agent_channels and agents/agent_sessions), the data tunnel's
// module (agents/data_tunnel).
// ---------------------------------------------------------------------------
#include "agents/agent_channels.h"
#include "agents/agent_sessions.h"
#include "agents/data_tunnel.h"

// ---------------------------------------------------------------------------
// What the agents' start-up, callbacks and status report call of the parts
// that later issues build: the session view of the status report and the
// interface table. Stand-ins: each has its real name and signature, logs at
// debug level that it is not built yet and answers as for no session.
// ---------------------------------------------------------------------------
#include <cstdint>

struct DeviceAgent;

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
