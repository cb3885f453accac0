// The agent types' side of the configuration import's agent objects: the
// strings of an object's "cfg" array become the values of the type's
// parameters, in order, and the parameters give the cfg text of the record
// line. The store reaches this through its hooks.
#pragma once

struct AgentMapEntry;
struct AgentParameterItem;
struct AgentParameterSet;
struct TvxServiceItem;

// The value list of an agent object's "cfg" array, for LoadAgentParameters.
struct JsonAgentArgs {
  char** values;
  int count;
};
// The index-th value of the list (a JsonAgentArgs), "" beyond its end.
const char* get_agent_arg(int index, AgentParameterItem* item, TvxServiceItem* service, void* list);

// The cfg text of the agent type when its parameters take the values in order
// (loaded with get_agent_arg, then stored), valid until the next call; none
// when the loader refuses them.
const char* agent_cfg_from_values(const char* type, char** values, int count);

// ---------------------------------------------------------------------------
// The loader
// ---------------------------------------------------------------------------

// The loader that turns an agent object's cfg array into parameter values
// (LoadAgentParameters, the device agents' loader, unless a test replaces it
// through agents/test_hooks.h).
using JsonAgentLoaderFn = int (*)(AgentMapEntry* entry, int index, AgentParameterSet* set,
                                  const char* (*getter)(int, AgentParameterItem*, TvxServiceItem*, void*),
                                  void* context);
