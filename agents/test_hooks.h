// Test hooks of the agents, for tests, fuzz targets and test tools only; the
// module's own code does not include this header. The hooks are defined in
// agents/ping_target.cpp, agents/hq_devices.cpp and agents/agent_values.cpp,
// which include it so that declarations and definitions are checked together.
#pragma once

#include <cstdio>

#include "agents/agent_values.h"
#include "agents/ping_target.h"

// ---------------------------------------------------------------------------
// Ping targets (agents/ping_target.cpp)
// ---------------------------------------------------------------------------
// Slots the table holds (in use or not) and the target record of a slot (none
// outside the table or for an empty slot).
[[nodiscard]] int ping_test_slot_count();
[[nodiscard]] int ping_test_slot_capacity();
[[nodiscard]] PingTarget* ping_test_target(int slot);
// Closes every probe and frees every watcher, target and the table; the id
// sequence starts again at 1.
void ping_test_reset();

// ---------------------------------------------------------------------------
// Device profiles (agents/hq_devices.cpp)
// ---------------------------------------------------------------------------
// Replaces the opening of "profiles.txt" (none: the file in the working
// directory), so that a fuzz target can give the reader its input from memory.
using HqDevicesTestOpen = std::FILE* (*)();
void hq_devices_test_set_open(HqDevicesTestOpen open);

// ---------------------------------------------------------------------------
// Agent objects' cfg values (agents/agent_values.cpp)
// ---------------------------------------------------------------------------
// Replaces the agent objects' loader (none restores LoadAgentParameters).
void json_agent_test_set_loader(JsonAgentLoaderFn loader);
