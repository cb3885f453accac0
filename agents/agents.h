// What the rest of the module calls of the device agents, in one include: the
// main loop, the server-approval services, the server link, the master
// module, the multiplexer and the web pages include this file.
#pragma once

#include <cstdint>

// Agent records and parameter sets (the JSON agent conversion of the
// configuration import, the agent pages).
#include "agents/agent_params.h"
#include "agents/agent_records.h"
#include "agents/agent_values.h"

// Agent life cycle and tick; the reachability probes of every tick and the
// raw ping socket record that the main loop prepares.
#include "agents/agent_manager.h"
#include "agents/ping_target.h"

// Dynamic relays, the session table and forward queues, the data tunnel's
// module and the interface table.
#include "agents/agent_channels.h"
#include "agents/agent_sessions.h"
#include "agents/data_tunnel.h"
#include "agents/interface_info.h"

// Start-up, module callbacks and status.
#include "agents/agent_conf.h"
#include "agents/agent_startup.h"
#include "agents/agent_status.h"
