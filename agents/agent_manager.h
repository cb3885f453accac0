// The agent manager: the table of running device agents, kept in step with the
// agent records whenever the records or the server's approval change, the
// agents' share of every main-loop tick, and the relay rows and authorized
// addresses that the static relays take from the agents.
#pragma once

#include "agents/device_agent.h"

struct RelayMapEntry;

// ---------------------------------------------------------------------------
// The tables
// ---------------------------------------------------------------------------

// The agent slots in use (records kept for reuse included) and their count.
extern DeviceAgent* hq_agent_table[AGENT_TABLE_MAX];
extern int hq_agent_count;

// The status table, made once by HqAgentInitializeOnce; none before.
extern AgentStatusTable* hq_agent_status_table;

// Ticks until the agents are reconciled again (0: none pending); a restart
// request of an agent sets it to 2.
extern int hq_agent_reinit_countdown;

// ---------------------------------------------------------------------------
// Life cycle, called by the main loop
// ---------------------------------------------------------------------------

// Makes the status table (once) and refreshes the interface table.
void HqAgentInitializeOnce();
// Reconciles the running agents with the agent records: 1 after the server
// approved the appliance, 0 after a configuration or LAN address change.
// Below 0 (approval ended) only drops the Carrow master records and modes,
// asking for a relay rebuild when anything was dropped.
void HqAgentInitialize(int flag);
// The agents' work of every main-loop tick.
void HqAgentTick();
// Ends every open channel and remote-user session when the server link is reset.
void HqAgentResetAll();
// Detaches and frees every agent ("Shutdown") and empties the failed-agent
// list; the status table stays.
void HqAgentDeinitialize();

// Test hook, not used by the module: when set, the entry points above, each
// agent detach ("agent_detach(name,reason,code,value)") and the TCP ping tick
// report themselves as one line, so that the tests see which calls were made,
// in which order and with which arguments.
extern void (*hq_agent_call_observer)(const char* line);
// Formats one such line and hands it to the observer (nothing when none is set).
void agent_report_call(const char* format, ...) __attribute__((format(printf, 1, 2)));

// ---------------------------------------------------------------------------
// For the static relays
// ---------------------------------------------------------------------------

// The relay rows that belong to agents (Carrow master and client rows and the
// agents' server-side relays), NULL-terminated, freed with HqRelayFreeMap;
// *count their number. NULL when there is none.
[[nodiscard]] RelayMapEntry** HqAgentRelayMap(int* count);
// Adds every agent's device address to the authorized sources.
void HqAgentAddTargets();
// A relay row serial: "%s.%d" of the agent serial when it begins '#', else
// "#R%d.%d" of the agent's slot; into out (size bytes).
void anon_agent_relay_serial_number(char* out, int size, int index, int relay_number);

// Frees what the start-up built for an agent (services, relays, the Carrow
// texts and master record, product, device port and expanded serial); the
// pointers are cleared. The texts taken from the agent record stay.
void agent_free_started_parts(DeviceAgent* agent);

// ---------------------------------------------------------------------------
// Failed agents
// ---------------------------------------------------------------------------

// One line of the failed-agent list: "type\tserial\t90\t*TAG\tmessage\n".
struct FailedAgentLine {
  FailedAgentLine* next;
  int length;
  char text[1];  // length characters and a NUL
};
// The list, newest first.
extern FailedAgentLine* hq_agent_failed_list;

// Records a failure of an agent: logged at level 3 as "name: message", the
// status word "*ERROR" when the agent has a status entry, a line at the head
// of the failed-agent list (tag "ERROR" when none is given) and the failed bit.
void add_failed_status(DeviceAgent* agent, const char* tag, const char* format, ...)
    __attribute__((format(printf, 3, 4)));
// Empties the failed-agent list.
void reset_failed_status();
