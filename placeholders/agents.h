// What the rest of the module calls of the device agents, and the stand-ins
// for the agents' parts not built yet (the data tunnel). Each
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
// module (stand-in).
// ---------------------------------------------------------------------------
#include "agents/agent_channels.h"
#include "agents/agent_sessions.h"
#include "link/acm_module.h"

// The data tunnel's module table: only the domain token and the appliance
// name; the name is the fixed text "Brevant".
extern const ModuleConfApi data_tunnel_conf_api;
int data_tunnel_conf_get_appliance_name(AcmModule* module, char* out);

// The agents' interface table (agents/interface_info.h).
#include "agents/interface_info.h"

// The agents' start-up, callbacks and status (built in agents/).
#include "agents/agent_conf.h"
#include "agents/agent_startup.h"
#include "agents/agent_status.h"
