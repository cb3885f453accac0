// What the store tells the rooms above it: a new hosting address setting for
// the interface watch, the signals that make the module task reload settings,
// a new central server address for the link's certificate lock, and the device
// agents' conversion of a cfg value list. The module's start registers the
// real ones (store_hooks_register); until then each does nothing, so that the
// store also works alone, in tests and tools.
#pragma once

struct StoreHooks {
  // BVAddr took a new value: the interface watch looks at the hosting address
  // again on its next check.
  void (*hosting_address_changed)();
  // Posts a signal code to the module task (22 access settings, 30 record lists).
  void (*notify)(int code);
  // A changed central server address: its pinned certificate no longer holds.
  void (*server_changed)();
  // The cfg text of an agent type whose parameters take the values in order
  // (the type's loader, then its store), valid until the next call; none when
  // the loader refuses them.
  const char* (*agent_cfg_from_values)(const char* type, char** values, int count);
};

// Registers the hooks (copied); with none, and for any empty slot, the store
// tells nobody again.
void store_hooks_register(const StoreHooks* hooks);

// The registered hooks, every slot filled.
[[nodiscard]] const StoreHooks& store_hooks();
