// An agent object's cfg array turned into the agent type's cfg text (see
// agent_values.h).
#include "agents/agent_values.h"

#include <cstring>

#include "agents/agent_params.h"
#include "agents/agent_records.h"
#include "agents/test_hooks.h"
#include "core/lib/kx_strings.h"

namespace {

// The parameter loader of the agent objects' cfg arrays (replaced by tests).
constinit JsonAgentLoaderFn g_agent_loader = LoadAgentParameters;

}  // namespace

const char* get_agent_arg(int index, AgentParameterItem* /*item*/, TvxServiceItem* /*service*/,
                          void* list) {
  const auto* args = static_cast<const JsonAgentArgs*>(list);
  if (args == nullptr || index < 0 || index >= args->count) return "";
  return args->values[index] != nullptr ? args->values[index] : "";
}

const char* agent_cfg_from_values(const char* type, char** values, int count) {
  JsonAgentArgs args{.values = values, .count = count};
  static AgentMapEntry entry;
  std::memset(&entry, 0, sizeof entry);
  zstrncpy(entry.type, type, sizeof entry.type);
  AgentParameterSet set;
  std::memset(&set, 0, sizeof set);
  // The result decides: a text the loader leaves beside a result of 0 or more
  // does not drop the values.
  const char* cfg = nullptr;
  if (g_agent_loader(&entry, 0, &set, get_agent_arg, &args) >= 0) {
    StoreAgentParameters(&entry, &set);
    cfg = entry.cfg;
  }
  FreeAgentParameters(&set);
  return cfg;
}

void json_agent_test_set_loader(JsonAgentLoaderFn loader) {
  g_agent_loader = loader != nullptr ? loader : LoadAgentParameters;
}
