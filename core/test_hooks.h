// Test hooks of the module's life, for tests, fuzz targets and test tools only;
// none is exported from the module file and the module's own code does not
// include this header. The hooks are defined in core/brv_api.cpp,
// core/main_loop.cpp and core/upgrade.cpp, which include it so that
// declarations and definitions are checked together. (The tracked heap's hook
// that the module file does export lives with the allocator, in
// core/lib/test_hooks.h.)
#pragma once

#include <cstdint>

#include "core/main_loop.h"

// ---------------------------------------------------------------------------
// Exported control API (core/brv_api.cpp)
// ---------------------------------------------------------------------------
// Replaces the body that brv_start spawns (none: brv_task).
void brv_api_test_set_task_body(int (*body)());

// ---------------------------------------------------------------------------
// Main loop (core/main_loop.cpp)
// ---------------------------------------------------------------------------
// Replaces the loop's clocks and its wait (none restores the real ones).
void hq_driver_test_set_clock(const MainLoopClock* clock);
// Clears the flags word, the re-read and restart requests, the clocks of the
// tick, the access bits and the shared loop state, as at load.
void hq_driver_test_reset();
// The flags word, and clearing it alone.
[[nodiscard]] std::uint32_t hq_driver_test_flags();
void hq_driver_test_clear_flags();
// Number of hq_driver_fast_tick calls since load, and the delay of the last.
[[nodiscard]] int hq_driver_test_fast_tick_calls();
[[nodiscard]] std::uint32_t hq_driver_test_last_fast_tick();

// ---------------------------------------------------------------------------
// Firmware upgrade (core/upgrade.cpp)
// ---------------------------------------------------------------------------
// Forgets a successful commit of this load, so that another package is taken.
void KX_upgrade_test_reset();
