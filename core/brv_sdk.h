// The SDK operation table: the life cycle that the runtime core offers to the
// module task. The task loads the host record, then calls init_config, init,
// run and term through this table and finally unloads; the exported status
// functions, the status code, the web API, the main loop and the firmware
// commit use its other operations. Besides the table this file has the small
// services around it: signal posting by name, the reboot request of the web UI
// and the fix-up that reopens a locked-out configuration.
#pragma once

#include <csignal>
#include <cstddef>

#include "core/net/ios.h"

struct HostApi;

// Signature of a socket callback of add_socket: descriptor, ready argument.
using BrvSocketCallback = void (*)(int fd, int argument);

// The socket object of add_socket: a multiplexer record followed by the
// caller's callback (tracked memory).
struct BrvSocket {
  SocketRecord record;
  BrvSocketCallback callback;
};
IOS_ASSERT_RECORD_FIRST(BrvSocket, record);

// Results of init.
enum BrvInitResult : int {
  BRV_INIT_READY = 0,
  BRV_INIT_STOPPED = 1,  // a stop arrived, or no serial number
  BRV_INIT_NO_WEB = 9,   // the local web server did not start
};

struct SdkOps {
  const char* version;  // "1.0"
  int (*init_config)(const char* const* argv);
  int (*init)(volatile std::sig_atomic_t* stop, int port);
  void (*run)();
  void (*term)();
  void (*notify)(int code);
  BrvSocket* (*add_socket)(int fd, BrvSocketCallback callback);
  void (*delete_socket)(BrvSocket* socket);
  void (*reboot)(int seconds);
  int (*reset_config)(int factory, int unused);
  int (*dump_config)(int all);
  const char* (*get_text)(char* buffer, std::size_t size, const char* language, int code,
                          const char* argument);
  int (*debug)(int level, int echo);
};

// The table.
extern const SdkOps KX_brv_sdk;

// Publishes the record as KX_brv_api, lends the rooms below what they use of
// the loop (hq_driver_lend_hooks) and completes the record's defaults (vendor
// id, master-module type and version, serial-file mode); with no record only
// the table is returned.
const SdkOps* brv_sdk_load(HostApi* record);
// Frees every block of the tracked allocator and withdraws the host record.
void brv_sdk_unload();

// The operations of the table.
int brv_sdk_init_config(const char* const* argv);
int brv_sdk_init(volatile std::sig_atomic_t* stop, int port);
void brv_sdk_run();
void brv_sdk_term();
void brv_sdk_notify(int code);
BrvSocket* brv_add_socket(int fd, BrvSocketCallback callback);
void brv_delete_socket(BrvSocket* socket);
void brv_sdk_reboot(int seconds);
int brv_sdk_reset_config(int factory, int unused);
int brv_sdk_debug(int level, int echo);

// Signal handler of the configuration wait of init: only sets the re-read flag.
void sig_reread_config(int code);
// Posts a signal to the main loop when name is "ACM", else logs
// "kill: Unknown process: %s". 0.
int kill_by_name(const char* name, int code);
// Posts a signal code to the main loop; 0.
int KelvoV2Notify(int code);
// Posts terminate.
int KelvoV2Hangup();
// The web UI's reboot: the host record's reboot hook when set (its non-zero
// result is returned), else the reboot operation. 0.
int CGI_reboot_system(int seconds);
// Reopens a configuration that every method was locked out of (SaveOK 0 and
// not full access with a Tovarix mode): 1 when it changed anything.
int fixup_enable_local_save();
