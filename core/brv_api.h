// The agent module's exported control API: the nine C functions through which
// the panel runtime starts and stops the module, polls its status, sets its
// language, debug level and task priority and reads its version; and, for the
// module's own use, the status mirror that those functions read and the
// restart request the module raises. The task body is core/brv_task.h.
//
// The exported functions run in the panel runtime's tasks; everything else of
// the module runs in the module task. The copies this API keeps (host name,
// install path, language, charset, status argument) live outside the tracked
// allocator, since the panel runtime may call in after the task has ended.
#pragma once

#include <csignal>

// The exported symbols, in their own code section. Only these nine leave the
// module file as its control API (beside them only the tracked heap's test
// hook, core/lib/test_hooks.h).
#define BRV_EXPORT extern "C" __attribute__((visibility("default"), section("brvapi")))

BRV_EXPORT int brv_start(const char* install_path, const char* host_name);
BRV_EXPORT int brv_stop(int timeout_ms);
BRV_EXPORT int brv_debug(int level);
BRV_EXPORT int brv_status(const char* language);
BRV_EXPORT int brv_set_lang(const char* language, const char* charset);
BRV_EXPORT int brv_get_status(int* colour, char* text, int size, int* restart);
BRV_EXPORT int brv_get_task_priority(int* priority);
BRV_EXPORT int brv_set_task_priority(int priority);
BRV_EXPORT int brv_get_version(char* product, char* build);

// The module task.
inline constexpr const char* BRV_TASK_NAME = "Brevant";
inline constexpr int BRV_TASK_PRIORITY = 190;
inline constexpr int BRV_TASK_OPTIONS = 0x19;  // supervisor mode, floating point, stdio
inline constexpr int BRV_TASK_STACK = 60000;
// Install directory when brv_start gets none.
inline constexpr const char* BRV_DEFAULT_INSTALL_DIR = "/SD/BRV";

// The copy of the host name given to brv_start, or none.
[[nodiscard]] const char* vxworks_api_hostname();
// The install directory of the module task.
[[nodiscard]] const char* brv_install_dir();

// Stores colour, code and a copy of the argument in the exported status
// (under the status mutex). 0.
int vxworks_set_status(int colour, int code, const char* argument);
// The host record's export hook: forwards to vxworks_set_status.
void vxworks_export_status(int colour, int code, const char* argument, const char* text);
// Raises the restart request that brv_get_status reports; nothing clears it.
void vxworks_restart_client();
