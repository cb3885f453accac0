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

// One agent definition, as the agent map keeps it.
struct AgentMapEntry {
  char type[48];      // profile item code, "ZZ:DEV" when not given
  char name[250];
  char serial[48];
  char cfg[1024];     // the agent argument text
  char comment[256];
  char local[32];
  char tna[32];
  char hqa[32];
  std::uint8_t disable;
  char* status_text;  // run-time status text, never stored
  std::uint8_t carrow;
  std::uint32_t file_position;
};

struct AgentParameterItem;
struct TvxServiceItem;

// The parameters of one agent between LoadAgentParameters and
// FreeAgentParameters. Stand-in: only what the stand-ins below use.
struct AgentParameterSet {
  std::int32_t index;
  char* custom_text;  // owned
  char* error_text;   // owned
  std::uint8_t flags; // 0x01 loaded, 0x04 debug
};

// Value callback: (parameter index, item, service item or none, context) ->
// the submitted text, or none.
using AgentParamGetter = const char* (*)(int index, AgentParameterItem* item,
                                         TvxServiceItem* service, void* context);

// Fills the set from the entry's device profile and cfg text, or with a getter
// from the getter alone. Stand-in: there are no device profiles yet; with a
// getter the values of indices 0, 1, ... up to the first empty one become the
// set's text, blank-separated. Returns 0.
int LoadAgentParameters(AgentMapEntry* entry, int index, AgentParameterSet* set,
                        AgentParamGetter getter, void* context);
// Writes the set back into the entry's cfg text ("-D" first when the set's
// debug flag is set). Stand-in: the set's text, cut to 1023 characters.
void StoreAgentParameters(AgentMapEntry* entry, AgentParameterSet* set);
// Frees what the set owns and zeroes it.
void FreeAgentParameters(AgentParameterSet* set);

// ---------------------------------------------------------------------------
// Agent life cycle, tick and reachability probes, for the main loop and the
// server-approval services. Stand-ins: each records its call; nothing runs.
// ---------------------------------------------------------------------------

// One-time start: the agent status table and the interface table.
void HqAgentInitializeOnce();
// -1 drops the Carrow state and cached master relay records (marking the
// relay configuration changed when anything was dropped); 0 re-reads the agent
// map and reconciles the running agents; 1 the same after the server approved
// the appliance.
void HqAgentInitialize(int flag);
// Agent work of every 10-second tick.
void HqAgentTick();
// Ends every open channel and remote-user session.
void HqAgentResetAll();
// Detaches and frees every agent.
void HqAgentDeinitialize();

// TCP reachability probing of every tick, called while ping_tcp_count is above
// 0. Stand-in: the count stays 0 unless a test sets it.
void ping_tcp_tick();
extern int ping_tcp_count;

// The agents' shared raw ping socket record, prepared by the main loop with
// these callbacks and the exempt flag; the agents register and close it.
extern SocketRecord ping_raw_socket;
int ping_raw_response(SocketRecord* record, int argument);  // does nothing, 0
int ping_raw_tick(SocketRecord* record);

// ---------------------------------------------------------------------------
// What the server link and the master module call of the agents: dynamic
// relays, the agents' callback tables, the data tunnel's module and the
// remote-user session status. Stand-ins: no agent exists, so every module
// callback answers as for a module without device or session.
// ---------------------------------------------------------------------------
#include "link/acm_module.h"

struct NetHandle;
struct AcmMessageHeader;

// Every opcode-21 message of the operational link (module none unless the
// header's flags byte is 8). 0, or a failure that ends the link. Stand-in: 0.
int dynamic_relay_callback(AcmModule* module, NetHandle* link, AcmMessageHeader* message,
                           const void* payload, int length);

// The agents' tables: one configuration table for all agent modules and the
// session table of agent modules that offer services or relays.
extern const ModuleConfApi agent_conf_api;
extern const ModuleUiApi agent_ui_api;
// 0 while the agent has its active device record, 7 (offline) otherwise.
// Stand-in: 7.
int agent_module_online(AcmModule* module);
// Stores 0 in the out revision when given; 0.
int agent_conf_config_modified(AcmModule* module, int* revision);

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
