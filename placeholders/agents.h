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
