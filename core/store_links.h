// The store's links to the rooms above it: the module's start registers them
// before the store is first used, so that a changed setting reaches the
// interface watch, the module task's signals, the link's certificate lock and
// the device agents.
#pragma once

// Registers the store hooks (core/store/store_hooks.h) of this module.
void brv_register_store_hooks();
