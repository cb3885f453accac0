// Stand-ins for runtime-core functions that later issues build. Each has its real
// name and signature, returns what keeps its callers working, and logs at debug
// level that it is not built yet; the issue that builds a function removes it here.
#pragma once

// Interface-change flags: 1 an interface change reported by the host, 2 a
// changed BVAddr setting; read and cleared by the interface check. Built now
// (core/ifaces.h declares and defines it); kept declared here for the
// callers that include this file.
extern int KX_ipchanged;

// ---------------------------------------------------------------------------
// Main loop services (signals, the one-second wait, the restart request and
// the early tick) and the holder of the hosting address: built now
// (core/main_loop.h, core/approval.h, core/brv_sdk.h); kept included here for
// the callers that include this file.
// ---------------------------------------------------------------------------
#include <cstdint>

#include "core/approval.h"
#include "core/brv_sdk.h"
#include "core/main_loop.h"

// Test hooks kept for the tests of the signal senders and of the web API:
// clears the main loop's flags word (read it with hq_query_signals); the
// number of hq_driver_fast_tick calls so far and the delay of the last one.
void core_later_test_clear_signals();
[[nodiscard]] int core_later_test_fast_tick_calls();
[[nodiscard]] std::uint32_t core_later_test_last_fast_tick();
