// Building the host record of this platform: the identity of the edition, the
// directories and host name, and the control hooks through which a firmware
// package reaches the module file and a reboot reaches the panel runtime. The
// blocks of the log, configuration storage, interfaces, status and chat are
// filled by their own initialisers (core/lib/kx_syslog.h, core/store/config_file.h,
// core/net/ifaces.h, core/status.h, core/store/chat_store.h); this file calls them in
// order.
#pragma once

#include <cstdio>

#include "core/lib/host_api.h"

struct SdkOptions;  // core/lib/brv_lib.h

// Identity of this edition.
inline constexpr std::uint16_t BRV_VENDOR_ID = 0x9002;
inline constexpr std::uint16_t BRV_DEFAULT_VENDOR_ID = 0x9001;  // when a record leaves it 0
inline constexpr const char* BRV_VENDOR_NAME = "Lumora";
inline constexpr const char* BRV_PRODUCT_NAME = "Brevant Embedded";
inline constexpr const char* BRV_SHORT_NAME = "BV-E";
inline constexpr const char* BRV_VERSION_TEXT = "v8357_581730264";
inline constexpr const char* BRV_MODEL_CLASS = "HMI";
inline constexpr const char* BRV_PLATFORM_NAME = "VxWorks";
inline constexpr const char* BRV_COPYRIGHT = "Copyright (c) Lumora. All rights reserved.";
inline constexpr std::uint16_t BRV_PRODUCT_NUMBER = 8357;
inline constexpr std::uint16_t BRV_MASTER_VERSION = 229;  // when a record leaves it 0

// Fills the record: zeroed, then the log block (with the options' log cap), the
// identity, the log options (the options' bits, 1 without options), the
// directories and host name, the configuration storage, control, interface and
// status blocks, and the chat block (migrating an old chat file unless the
// options ask for quiet mode or the storage is read-only). 0, or the first
// non-zero block result.
int brv_sdk_initialize(HostApi* record, const SdkOptions* options, const char* install_dir,
                       const char* config_dir, const char* status_dir);
// Calls the log close hook, releases the host-name copy and the configuration
// block's path caches. No caller in this module.
void brv_sdk_destroy(HostApi* record);

// Platform block: "VxWorks", the host name given to brv_start when set and not
// empty, else the platform's own unless it is "localhost" (then none), and the
// status export hook. 0.
int brv_base_initialize(PlatformBase* block);
void brv_base_destroy(PlatformBase* block);
// Identity block: vendor id and name, product name, model class "HMI". 0.
int brv_oem_initialize(OemIdentity* block);
// Control block: no inhibit reasons, the upgrade hooks and the reboot hook. 0.
int brv_control_initialize(ControlHooks* block);

// Full path of a file in the install directory, as a tracked string the caller
// frees; none when memory runs out or no record is published.
[[nodiscard]] char* map_install_path(const char* name);

// ---------------------------------------------------------------------------
// Control hooks of this platform
// ---------------------------------------------------------------------------
// Names in the install directory.
inline constexpr const char* BRV_MODULE_FILE = "brevant.dlm";
inline constexpr const char* BRV_MODULE_BACKUP = "brevant.bak";
inline constexpr const char* BRV_MODULE_TEMP = "brevant.tmp";
// Seconds until the restart that a successful commit asks for.
inline constexpr int BRV_COMMIT_RESTART_SECONDS = 5;

// Handle 1.
int upgrade_begin();
// "brevant.tmp" created anew for binary writing, unbuffered; none for a
// negative size, or after "Cannot create temporary file %s".
std::FILE* upgrade_file(int handle, int entry, const char* name, int size);
// 0 written as one block, 1 write error.
int upgrade_write(int handle, std::FILE* stream, const void* data, int length);
// 0 closed, 1 error.
int upgrade_close(int handle, std::FILE* stream);
// Swaps the module file: "brevant.dlm" is kept as "brevant.bak", the new file
// copied from "brevant.tmp", then both helpers removed. Every step is checked;
// a failure before the new module file is complete puts the previous one back
// and gives -1. Helpers that cannot be removed afterwards are only logged.
// Otherwise the seconds until the restart (5).
int upgrade_commit(int handle, const char* version);
// Removes "brevant.tmp". 0.
int upgrade_cancel(int handle, int entry_count);
// Raises the restart request of the exported API; the seconds are not used. 0.
int do_reboot(int seconds);
