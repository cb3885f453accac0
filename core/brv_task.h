// The module task: its body builds and publishes the host record, calls the
// SDK operations in their fixed order and unloads; its stop handler turns
// SIGINT and SIGTERM into the stop flag and the main loop's terminate request.
// The state it shares with the exported API (install directory, debug level
// for the start, stop flag, the published SDK table) is reached through the
// accessors below.
#pragma once

#include <csignal>

struct HostApi;
struct SdkOps;

// Body of the module task. 0, or the failure of building the host record.
int brv_task();

// Stop handler (SIGINT, SIGTERM), also called by the task after the main loop:
// sets the stop flag and posts the terminate request. It only sets words, so
// it is safe at any point of the task; the task itself shows the stopped
// status once it sees the flag.
void shut_down(int code);

// State of the exported API that the task uses.
[[nodiscard]] volatile std::sig_atomic_t* brv_api_stop_flag();
[[nodiscard]] int brv_api_start_debug_level();
[[nodiscard]] HostApi* brv_api_host_record();
void brv_api_publish_sdk(const SdkOps* sdk);
// Creates the status mutex if it does not exist yet.
void brv_api_create_status_mutex();
