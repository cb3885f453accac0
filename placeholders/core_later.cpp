// Stand-ins for runtime-core functions that later issues build (see
// core_later.h): each logs at debug level that it is not built yet.
#include "placeholders/core_later.h"

// KX_ipchanged is defined with the interface code (core/ifaces.cpp); the main
// loop services with the main loop (core/main_loop.cpp), the hosting address
// with the server-approval services (core/approval.cpp).

void core_later_test_clear_signals() { hq_driver_test_clear_flags(); }

int core_later_test_fast_tick_calls() { return hq_driver_test_fast_tick_calls(); }

std::uint32_t core_later_test_last_fast_tick() { return hq_driver_test_last_fast_tick(); }
