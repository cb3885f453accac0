// The SDK layer's support library: a bounded string copy, the parser of a start
// argument vector into the SDK options record, the file-name map with its two
// path caches (configuration and status directory), and the file wrappers that
// adapt the C library's file calls to the panel's file system.
//
// The caches are module-wide and unlocked: only the module task maps paths.
#pragma once

#include <cstddef>
#include <cstdio>

// ---------------------------------------------------------------------------
// Bounded copy
// ---------------------------------------------------------------------------

// Copies at most size - 1 characters and a terminator (size 1 or more). Returns 1
// when the source was cut, 0 when it fitted whole.
int brv_lib_strcpyz(char* dst, const char* src, std::size_t size);

// ---------------------------------------------------------------------------
// Start options
// ---------------------------------------------------------------------------

// Bit 0 of SdkOptions::log_options: save the system log at stop.
inline constexpr int BRV_LOG_OPT_SAVE = 0x1;

// Filled by brv_lib_parse_options; the texts point into the argument vector.
struct SdkOptions {
  int quiet;               // 1 for -q, 2 for -qp, 3 for -qa
  int debug_level;         // -D[n] / -DD[n]: n modulo 100
  int debug_echo;          // 100 for -DD or a level above 100
  int q_flag;              // -Q
  int b_flag;              // -B
  int log_options;         // BRV_LOG_OPT_SAVE set at the start, cleared by -LL
  int log_cap;             // bytes; 0 keeps the default, -1 after -L without a number
  const char* file_name;   // -f
  const char* config_dir;  // -C
  const char* status_dir;  // -S
  int v_flag;              // -v
  int reset;               // -RESET
  int r_flag;              // any other -R...
  const char* k_text;      // -K...: the option from its letter K on
};

// Zeroes the record (log options 1) and reads the options from argv[1] on, up to
// the first argument that does not begin with '-' or the end of the NULL-ended
// vector; returns that argument's index, or -1 for a usage request (-?, -h, -H)
// or a -C, -S or -f without its value. Each option is logged as "arg[%d]: %s".
int brv_lib_parse_options(SdkOptions* opts, char** argv);

// ---------------------------------------------------------------------------
// Path map and caches
// ---------------------------------------------------------------------------

// New tracked string "dir/name", or the name alone when dir is NULL, "." or
// begins with "./"; with `upper` the letters a-z of the name become capitals.
// Cut to 1023 characters. NULL when memory runs out.
[[nodiscard]] char* brv_lib_map_file_path(const char* dir, const char* name, int upper);

// Empties the configuration cache and sets its directory (the caller's text, not
// copied: it must stay valid while set): `fallback` when dir is NULL or ".".
// Returns the chosen directory.
const char* brv_lib_set_config_path(const char* dir, const char* fallback, int upper);
// Full path of a file in the configuration directory, mapped once per name; the
// cache owns the string until the next set or destroy. NULL when out of memory.
[[nodiscard]] const char* brv_lib_map_config_path(const char* name);
void brv_lib_map_config_path_destroy();

// As the configuration cache, for the status directory: the configuration
// directory when dir is NULL, `fallback` when it is ".".
const char* brv_lib_set_status_path(const char* dir, const char* fallback, int upper);
[[nodiscard]] const char* brv_lib_map_status_path(const char* name);
void brv_lib_map_status_path_destroy();

// ---------------------------------------------------------------------------
// File wrappers
// ---------------------------------------------------------------------------

// fopen; for a mode that begins with 'w' the file is removed first, so that it
// is always created anew. An opened stream is unbuffered.
[[nodiscard]] std::FILE* VXWORKS_fopen(const char* path, const char* mode);

// Removes a file; 0 or -1 as the C library gives.
int VXWORKS_unlink(const char* path);

// Moves a file by copying it onto the new path (removed first) and then removing
// the old one; the old file stays when the copy fails. 0 when the old file was
// removed, else -1.
int VXWORKS_rename(const char* from, const char* to);
