// The host record: everything the agent module needs to know about its
// platform, and every platform-specific action, reached through one record
// published as KX_brv_api. It is a row of blocks, each filled by an initialiser
// of its own; an empty hook (none) is skipped by its caller.
//
// The record is plain data (zeroed, then filled), so every block is a trivial
// aggregate of values, texts and function pointers.
#pragma once

#include <atomic>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <type_traits>

struct LogEntry;    // core/lib/kx_syslog.h
struct IfaceTable;  // the interface table of the network-interface code

// ---------------------------------------------------------------------------
// 1. Log hooks (filled by brv_log_initialize, core/lib/kx_syslog.h)
// ---------------------------------------------------------------------------
// Per-entry function of a dump: context, entry, text bytes of the entries after
// this one. A non-zero result stops the dump.
using LogDumpFn = int (*)(void* context, const LogEntry* entry, int remaining);

struct LogHooks {
  void (*entry)(int level, const char* format, va_list args);
  // context, per-entry function, include-debug flag, maximum text bytes
  // (0 every entry, -1 none, N those within the last N bytes).
  int (*dump)(void* context, LogDumpFn fn, int include_debug, int maximum);
  void (*clear)();
  void (*open)();   // none on this platform
  void (*close)();  // none on this platform
};

// ---------------------------------------------------------------------------
// 2. Platform facts and directories
// ---------------------------------------------------------------------------
struct PlatformBase {
  const char* platform_name;  // "VxWorks"
  char* host_name;            // owned copy, or none
  const char* install_dir;
  const char* config_dir;
  const char* status_dir;
  int ping_support;  // 0: no raw ICMP, devices are taken as reachable
  // colour, code, argument (or none), rendered text
  void (*export_status)(int colour, int code, const char* argument, const char* text);
};

// ---------------------------------------------------------------------------
// 5. Identity of the edition
// ---------------------------------------------------------------------------
// One row of the default-agent table; the table ends with a row of three nones.
struct DefaultAgent {
  const char* name;
  const char* device_type;
  const char* address;
};

struct OemIdentity {
  std::uint16_t vendor_id;
  const char* vendor_name;
  const char* product_name;
  const char* short_name;
  const char* version;
  const char* model_class;
  const char* copyright;
  std::uint16_t product_number;
  std::uint16_t master_type;
  std::uint16_t master_version;
  const DefaultAgent* default_agents;     // none on this platform
  const std::uint8_t* master_key_block;   // 18 masked bytes replacing the built-in ones, or none
  std::uint8_t master_key_mask;
};

// ---------------------------------------------------------------------------
// 7. Configuration storage
// ---------------------------------------------------------------------------
// name, value, value length; 0 when taken, -1 when refused.
using ConfigLoadFn = int (*)(const char* name, const char* value, int length);

struct ConfigStorageHooks {
  int storage_mode;     // 1: every flush writes the whole file anew
  int file_charset;     // text encoding number of the file
  int read_only_count;
  int flags;            // bit 1 is reported to the central server
  const char* registry_root;
  const char* registry_key;
  const char* serial_path;
  int serial_mode;      // 1: the serial numbers live in the serial file
  std::FILE* (*open)(int mode);  // mode 0 writes a new file, other modes read
  int (*close)(std::FILE* stream, int mode);
  int (*load)(std::FILE* stream, ConfigLoadFn callback);
  int (*read_item)(const char* name, char* out, int size);  // none on this platform
  int (*set)(std::FILE* stream, const char* name, const char* value, int length, int password);
  int (*delete_item)(const char* name);  // none on this platform
  int (*reset)(int factory);
};

// ---------------------------------------------------------------------------
// 8. Control hooks: firmware-upgrade files and reboot
// ---------------------------------------------------------------------------
struct ControlHooks {
  const char* upgrade_inhibit;  // none: upgrades allowed
  const char* reboot_inhibit;   // none: reboots allowed
  int (*begin)();                                                    // handle, 0 refuses
  std::FILE* (*file)(int handle, int entry, const char* name, int size);
  int (*write)(int handle, std::FILE* stream, const void* data, int length);  // 0 or 1
  int (*close)(int handle, std::FILE* stream);                       // 0 or 1
  int (*commit)(int handle, const char* version);  // seconds until restart, negative failed
  int (*cancel)(int handle, int entry_count);
  int (*reboot)(int seconds);  // 0 done
};

// ---------------------------------------------------------------------------
// 9. Chat store
// ---------------------------------------------------------------------------
struct ChatOps {
  long (*info)(int* age);  // file size, -1 when missing
  std::FILE* (*open)(long offset);
  int (*read_line)(std::FILE* stream, char* buffer, int size);  // 1 line read, 0 end
  long (*close)(std::FILE* stream);                             // position before closing
  long (*append)(const char* first, const char* second, const char* text);  // new size, 0 failed
  int (*delete_file)();
};

// ---------------------------------------------------------------------------
// 10. Network interfaces
// ---------------------------------------------------------------------------
// table, name, address, mask, gateway (or none), hardware address (or none),
// flag; 1 when the table is full.
using IfacePutFn = int (*)(IfaceTable* table, const char* name, const char* address,
                           const char* mask, const char* gateway, const std::uint8_t* hw_address,
                           int flag);

struct IfaceHooks {
  int (*enumerate)(IfaceTable* table, IfacePutFn put);
  void (*found)(int count);  // none on this platform
  // local address, its length, the change flags; returns flags to add.
  int (*ip_change)(const void* local_address, int length, int* change_flags);  // none here
};

// ---------------------------------------------------------------------------
// 11. Status operations
// ---------------------------------------------------------------------------
struct StatusOps {
  int (*get)(int* colour, int* code, char** argument);
  int (*set)(int colour, int code, const char* argument);
  int (*push)(int colour, int code, const char* argument);
  int (*pop)();
  int (*init)();    // none on this platform
  int (*deinit)();  // none on this platform
};

// ---------------------------------------------------------------------------
// The record
// ---------------------------------------------------------------------------
struct HostApi {
  LogHooks log;
  PlatformBase platform;
  void (*tray_reset)();        // none on this platform
  int (*reboot)(int seconds);  // none on this platform
  OemIdentity oem;
  int log_options;  // bit 0: save the system log at term
  ConfigStorageHooks config;
  ControlHooks control;
  ChatOps chat;
  IfaceHooks ifaces;
  StatusOps status;
  const char* status_lang;         // language of the exported status text
  const char* tray_lang;
  const char* server_status_lang;  // none: English
};

static_assert(std::is_trivially_copyable_v<HostApi> && std::is_standard_layout_v<HostApi>,
              "the host record is zeroed and filled as plain data");

// Bit of HostApi::log_options that saves the system log to its file at term.
inline constexpr int KX_LOG_OPTION_SAVE = 1;

// The published host record; none before the module loads it and after unload.
extern HostApi* KX_brv_api;

// The module's debug level (0 at load) and the echo word (100 when log lines
// are echoed to the error stream, else 0). The panel runtime's task writes
// them while the module task reads them, hence atomics; pass them to a printf
// format with .load().
extern std::atomic<int> KX_debug_level;
extern std::atomic<int> KX_debug_stderr;
