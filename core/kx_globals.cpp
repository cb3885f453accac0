// Module-wide words that the panel runtime's debug call sets and every part of
// the module reads: the debug level and whether log lines are echoed.
#include "core/lib/host_api.h"

constinit std::atomic<int> KX_debug_level{0};
constinit std::atomic<int> KX_debug_stderr{0};
