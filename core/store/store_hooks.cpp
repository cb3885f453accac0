// The store's hooks into the rooms above it (see store_hooks.h), with the
// empty ones that stand until the module's start registers the real table.
#include "core/store/store_hooks.h"

namespace {

void no_hosting_address_change() {}
void no_notify(int /*code*/) {}
void no_server_change() {}
const char* no_agent_cfg(const char* /*type*/, char** /*values*/, int /*count*/) { return nullptr; }

constexpr StoreHooks kNoHooks = {
    .hosting_address_changed = no_hosting_address_change,
    .notify = no_notify,
    .server_changed = no_server_change,
    .agent_cfg_from_values = no_agent_cfg,
};

constinit StoreHooks g_hooks = kNoHooks;

template <typename Fn>
Fn or_none(Fn given, Fn none) {
  return given != nullptr ? given : none;
}

}  // namespace

void store_hooks_register(const StoreHooks* hooks) {
  if (hooks == nullptr) {
    g_hooks = kNoHooks;
    return;
  }
  g_hooks = StoreHooks{
      .hosting_address_changed =
          or_none(hooks->hosting_address_changed, kNoHooks.hosting_address_changed),
      .notify = or_none(hooks->notify, kNoHooks.notify),
      .server_changed = or_none(hooks->server_changed, kNoHooks.server_changed),
      .agent_cfg_from_values = or_none(hooks->agent_cfg_from_values, kNoHooks.agent_cfg_from_values),
  };
}

const StoreHooks& store_hooks() { return g_hooks; }
