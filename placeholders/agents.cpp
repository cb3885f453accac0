// Stand-ins for what the socket multiplexer calls of the device agents (see
// agents.h).
#include "placeholders/agents.h"

#include "core/ios.h"
#include "core/kx_syslog.h"

int hq_agent_forward_queues = 0;

int HqAgentForwardQueueElement(SocketRecord* record) {
  KX_syslog(7, "HqAgentForwardQueueElement(%d): device agents not built yet", record->fd);
  record->flags = static_cast<std::uint8_t>(record->flags & ~IOS_FLAG_FORWARD_QUEUE);
  if (hq_agent_forward_queues > 0) --hq_agent_forward_queues;
  return 0;
}

// ---------------------------------------------------------------------------
// Agent parameter sets
// ---------------------------------------------------------------------------
#include <cstdio>
#include <cstring>

#include "core/kx_alloc.h"

int LoadAgentParameters(AgentMapEntry* entry, int index, AgentParameterSet* set,
                        AgentParamGetter getter, void* context) {
  KX_syslog(7, "LoadAgentParameters(%d): device profiles not built yet", index);
  std::memset(set, 0, sizeof *set);
  set->index = index;
  set->flags = 0x01;
  if (entry != nullptr && std::strncmp(entry->cfg, "-D", 2) == 0) set->flags |= 0x04;
  if (getter == nullptr) return 0;
  char text[1024] = "";
  std::size_t len = 0;
  for (int i = 0; i < 256; ++i) {
    const char* v = getter(i, nullptr, nullptr, context);
    if (v == nullptr || v[0] == '\0') break;
    std::size_t n = std::strlen(v);
    if (len + (len ? 1 : 0) + n >= sizeof text) break;
    if (len) text[len++] = ' ';
    std::memcpy(text + len, v, n);
    len += n;
    text[len] = '\0';
  }
  set->custom_text = len ? KX_strdup(text) : nullptr;
  return 0;
}

void StoreAgentParameters(AgentMapEntry* entry, AgentParameterSet* set) {
  KX_syslog(7, "StoreAgentParameters: device profiles not built yet");
  std::snprintf(entry->cfg, sizeof entry->cfg, "%s%s", (set->flags & 0x04) ? "-D" : "",
                set->custom_text ? set->custom_text : "");
}

void FreeAgentParameters(AgentParameterSet* set) {
  KX_free(set->custom_text);
  KX_free(set->error_text);
  std::memset(set, 0, sizeof *set);
}
