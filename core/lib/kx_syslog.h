// The system log entry points that all of the agent module reports through,
// and the in-memory log behind them: capped by size, dropping its oldest
// entries, counting repeats of the newest line, optionally echoed to the error
// stream, handed out oldest first and saved to "syslog0.txt" at stop.
#pragma once

#include <cstdarg>
#include <cstddef>
#include <cstdint>
#include <ctime>

struct HostApi;

// Levels 0 (emergency) to 7 (debug); the module uses these.
inline constexpr int KX_LOG_CRIT = 2;
inline constexpr int KX_LOG_ERROR = 3;
inline constexpr int KX_LOG_WARN = 4;
inline constexpr int KX_LOG_INFO = 6;
inline constexpr int KX_LOG_DEBUG = 7;

// Default size cap of the in-memory log in text bytes.
inline constexpr int KX_LOG_DEFAULT_CAP = 51200;

// One entry of the in-memory log. The entry and its text share one tracked
// block; `text` points just behind the record and is terminated.
struct LogEntry {
  LogEntry* next;
  std::time_t time;        // seconds since the epoch when the entry was stored
  int repeat_count;        // how often the same text was logged again right after it
  std::uint16_t length;    // text bytes without the terminator (at most 1023)
  std::uint8_t level;      // 0-7
  const char* level_name;  // "emerg" ... "debug"
  char* text;
};

// Hands the line to the entry hook of the published host record; nothing
// happens while none is published or the hook is empty.
void KX_syslog(int level, const char* format, ...) __attribute__((format(printf, 2, 3)));
void KX_vsyslog(int level, const char* format, va_list args) __attribute__((format(printf, 2, 0)));

// KX_vsyslog with level 3, 6 and 7.
void brv_log_error(const char* format, ...) __attribute__((format(printf, 1, 2)));
void brv_log_info(const char* format, ...) __attribute__((format(printf, 1, 2)));
void brv_log_debug(const char* format, ...) __attribute__((format(printf, 1, 2)));

// Call the open and close hooks when set (both empty on this platform).
void KX_openlog();
void KX_closelog();

// Empties the log through the clear hook.
void KX_clearlog();

// When a host record is published, its dump hook is set and bit 0 of its log
// options is set: writes the entries within the last 8192 text bytes, debug
// lines included, to "syslog0.txt" in the status directory. The old file is
// replaced only by a complete new one (temporary file and rename); a file that
// cannot be created or written is logged and leaves the old one in place.
void KX_save_syslog();

// Debug hex dump: with a label first "%s (%u)" with the length, then at most
// 256 bytes, 32 to a line "%04x: %s'%s'" (offset, hex bytes, printable chars).
void log_hexdump(const char* label, const void* data, unsigned length);

// Installs the entry, dump and clear hooks in the record's log block (open and
// close stay empty) and records the start time. A cap other than 0 replaces the
// current one; a cap below 1 empties the log and leaves the dump and clear
// hooks empty, so nothing is stored. Selects the platform's default collation
// locale. Returns 0, or -1 without a record.
int brv_log_initialize(HostApi* record, int cap);

// Calls the close hook of that record when set.
void brv_log_destroy(HostApi* record);

// The hooks that brv_log_initialize installs.
void logentry(int level, const char* format, va_list args) __attribute__((format(printf, 2, 0)));
int logdump(void* context, int (*fn)(void* context, const LogEntry* entry, int remaining),
            int include_debug, int maximum);
void logclear();

// Per-entry function of the save: writes one entry to the stdio stream given
// as context as "%b %d %H:%M:%S " (UTC), " ", level name, ": ", text and
// "\n", " [repeated once]\n" or " [repeated %d times]\n". Returns 0.
int dump_syslog_to_file(void* file, const LogEntry* entry, int remaining);
