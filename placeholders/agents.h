// What the socket multiplexer calls of the device agents: the forward queues
// in which agent channels keep output for the server link, built in
// agents/agent_channels (hq_agent_forward_queues, HqAgentForwardQueueElement).
// The rest of this file: stand-ins for what later work builds of the agents.
// Each has its real name and signature, gives what keeps its caller working,
// and logs at debug level that it is not built yet.
#pragma once

#include "agents/agent_channels.h"
#include "agents/agent_sessions.h"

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
// relays, the agents' callback tables, the data tunnel's module and the
// remote-user session status. Stand-ins: no agent exists, so every module
// callback answers as for a module without device or session.
// ---------------------------------------------------------------------------
#include "link/acm_module.h"

struct NetHandle;
struct AcmMessageHeader;

// The agents' configuration table, one for all agent modules (the session
// table, agent_ui_api, is built in agents/agent_channels).
extern const ModuleConfApi agent_conf_api;
// 0 while the agent has its active device record, 7 (offline) otherwise.
// Stand-in: 7.
int agent_module_online(AcmModule* module);
// Stores 0 in the out revision when given; 0.
int agent_conf_config_modified(AcmModule* module, int* revision);

// The data tunnel's module table: only the domain token and the appliance
// name; the name is the fixed text "Brevant".
extern const ModuleConfApi data_tunnel_conf_api;
int data_tunnel_conf_get_appliance_name(AcmModule* module, char* out);

// ---------------------------------------------------------------------------
// What the agent manager and the agent records call of the agents' start-up,
// module callbacks, channels, probes and status report. Stand-ins: each has
// its real name and signature, logs at debug level that it is not built yet
// and answers so that the manager keeps working with no agent started.
// ---------------------------------------------------------------------------
#include <cstdint>

struct DeviceAgent;
struct AgentService;
struct AgentRelay;

// Builds the agent's services and relays from its profile and arguments: 1
// when the agent may run, 0 when not (the reason recorded with
// add_failed_status). Stand-in: the hook's answer when a test set one, else 0
// (no agent starts).
int StartDevice(DeviceAgent* agent);
extern int (*start_device_stand_in)(DeviceAgent* agent);
// The next pseudo process id (16 bits, from 2, passing over 1).
int get_pseudo_pid();

// Tears an agent down: its services and relays, its module (detached with the
// code and value), its owned texts; it no longer runs. An agent without a
// status entry is left alone. Stand-in: does that much, records
// "agent_detach(name,reason,code,value)" in the call record, ends the agent's
// reachability watchers, and has no channels, sessions or VPN filters to end.
void agent_detach(DeviceAgent* agent, const char* reason, int code, int value);
// Free one service or one relay with its owned texts.
void free_service(AgentService* service);
void free_relay(AgentRelay* relay);
// The loopback text when the device address begins with 127, else the hosting
// address as dotted text.
const char* default_carrow_server_ip(DeviceAgent* agent, const char* loopback);
// The Tovarix hold countdown of every tick. Stand-in: does nothing.
void agent_tvx_active_check();
// A Tovarix session of the service begins, or count of them end. Stand-ins:
// do nothing.
void agent_tvx_active_on(AgentService* service);
void agent_tvx_active_off(AgentService* service, int count);
// The activity counters: open Tovarix sessions, open remote-user sessions and
// the Tovarix hold in seconds.
extern int hq_agent_tvx_sessions;
extern int hq_agent_remote_sessions;
extern int hq_agent_tvx_hold;

// Reachability watchers are registered with register_ping_target
// (agents/ping_target.h, included above).
// An agent's reachability result. Stand-in: sets the status entry's online
// byte and clears the starting bit; 0.
int agent_ping_response(void* agent, int up);
// 1 while the agent has open channels or relay connections.
int agent_active(void* agent);
// Rebuilds the agents' interface table. Stand-in: does nothing.
void refresh_device_info(int ignored);

// The agent status report: the request's first letter, in the buffer, selects
// the answer, written over it; the answer's length with its NUL. Stand-in: the
// hook's answer when a test set one, else 0 (no answer).
int agent_get_status(char* buffer, int request_length, int size);
extern int (*agent_get_status_stand_in)(char* buffer, int request_length, int size);
