// The system log: the entry points every part of the module reports through,
// and this platform's in-memory log behind the host record's log hooks.
//
// The log is a singly linked list of tracked blocks, oldest first, capped by the
// sum of its text lengths. A line equal to the newest entry only counts a
// repeat. All logging happens in the module task, so the list has no lock; a
// dumping flag keeps lines logged by a dump's own callback out of the list it
// walks.
#include "core/lib/kx_syslog.h"

#include <array>
#include <atomic>
#include <clocale>
#include <cstdio>
#include <cstring>

#include "core/lib/brv_lib.h"
#include "core/lib/host_api.h"
#include "core/lib/kx_alloc.h"
#include "core/lib/test_hooks.h"
#include "core/lib/replace_file.h"
#include "platform/vx/vx.h"

namespace {

constexpr std::size_t kLineMax = 1023;  // longest stored text
constexpr int kSaveBytes = 8192;        // newest text bytes kept in the saved file
constexpr const char* kSaveName = "syslog0.txt";

constexpr std::array<const char*, 8> kLevelNames = {"emerg", "alert", "crit", "error",
                                                    "warn",  "note",  "info", "debug"};
constexpr std::array<const char*, 12> kMonths = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                                 "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

struct LogState {
  LogEntry* oldest;
  LogEntry* newest;
  long total;  // sum of the text lengths of all entries
  int cap;
  bool dumping;
  std::uint32_t start_tick;
  std::time_t (*clock)();
};

constinit LogState g_log = {nullptr, nullptr, 0, KX_LOG_DEFAULT_CAP, false, 0, nullptr};
// The entries of the list, for tests that read it from another task: the log's
// blocks come and go with every line, and the heap they watch is the rest.
constinit std::atomic<long> g_log_entries{0};

std::time_t now() { return g_log.clock != nullptr ? g_log.clock() : std::time(nullptr); }

// Whole seconds since the log was initialised. Counted from the tick at that
// moment in 32-bit arithmetic, so the counter's wrap does not disturb it.
unsigned long seconds_since_start() {
  int rate = vx_sys_clk_rate_get();
  if (rate <= 0) return 0;
  return static_cast<unsigned long>((vx_tick_get() - g_log.start_tick) / static_cast<std::uint32_t>(rate));
}

void drop_oldest() {
  LogEntry* e = g_log.oldest;
  g_log.oldest = e->next;
  if (g_log.oldest == nullptr) g_log.newest = nullptr;
  g_log.total -= e->length;
  KX_free(e);
  g_log_entries.fetch_sub(1, std::memory_order_relaxed);
}

void store(int level, const char* text, std::size_t len) {
  LogEntry* newest = g_log.newest;
  if (newest != nullptr && newest->length == len && std::memcmp(newest->text, text, len) == 0) {
    ++newest->repeat_count;
    return;
  }
  while (g_log.oldest != nullptr && g_log.total >= g_log.cap) drop_oldest();
  newest = g_log.newest;  // an over-long newest entry may have been dropped too
  auto* e = static_cast<LogEntry*>(KX_malloc(sizeof(LogEntry) + len + 1));
  if (e == nullptr) return;
  e->next = nullptr;
  e->time = now();
  e->repeat_count = 0;
  e->length = static_cast<std::uint16_t>(len);
  e->level = static_cast<std::uint8_t>(level);
  e->level_name = kLevelNames[static_cast<std::size_t>(level)];
  e->text = reinterpret_cast<char*>(e + 1);
  std::memcpy(e->text, text, len);
  e->text[len] = '\0';
  if (newest != nullptr) {
    newest->next = e;
  } else {
    g_log.oldest = e;
  }
  g_log.newest = e;
  g_log.total += static_cast<long>(len);
  g_log_entries.fetch_add(1, std::memory_order_relaxed);
}

void echo(int level, const char* text) {
  int debug = KX_debug_level.load(std::memory_order_relaxed);
  if (level == 7 && debug <= 1) return;
  if (level == 6 && debug <= 0) return;
  if (debug < 2) {
    std::fprintf(stderr, "%s\n", text);
  } else {
    std::fprintf(stderr, "%6lu: %s\n", seconds_since_start(), text);
  }
  std::fflush(stderr);
}

}  // namespace

// ---------------------------------------------------------------------------
// Entry points
// ---------------------------------------------------------------------------

void KX_vsyslog(int level, const char* format, va_list args) {
  HostApi* api = KX_brv_api;
  if (api == nullptr || api->log.entry == nullptr) return;
  api->log.entry(level, format, args);
}

void KX_syslog(int level, const char* format, ...) {
  va_list args;
  va_start(args, format);
  KX_vsyslog(level, format, args);
  va_end(args);
}

void brv_log_error(const char* format, ...) {
  va_list args;
  va_start(args, format);
  KX_vsyslog(KX_LOG_ERROR, format, args);
  va_end(args);
}

void brv_log_info(const char* format, ...) {
  va_list args;
  va_start(args, format);
  KX_vsyslog(KX_LOG_INFO, format, args);
  va_end(args);
}

void brv_log_debug(const char* format, ...) {
  va_list args;
  va_start(args, format);
  KX_vsyslog(KX_LOG_DEBUG, format, args);
  va_end(args);
}

void KX_openlog() {
  HostApi* api = KX_brv_api;
  if (api != nullptr && api->log.open != nullptr) api->log.open();
}

void KX_closelog() {
  HostApi* api = KX_brv_api;
  if (api != nullptr && api->log.close != nullptr) api->log.close();
}

void brv_log_destroy(HostApi* record) {
  if (record != nullptr && record->log.close != nullptr) record->log.close();
}

void KX_clearlog() {
  HostApi* api = KX_brv_api;
  if (api != nullptr && api->log.clear != nullptr) api->log.clear();
}

void log_hexdump(const char* label, const void* data, unsigned length) {
  if (label != nullptr) KX_syslog(KX_LOG_DEBUG, "%s (%u)", label, length);
  if (data == nullptr) return;
  const auto* bytes = static_cast<const unsigned char*>(data);
  unsigned shown = length < 256 ? length : 256;
  for (unsigned off = 0; off < shown; off += 32) {
    unsigned n = shown - off < 32 ? shown - off : 32;
    char hex[32 * 3 + 1];
    char chars[32 + 1];
    for (unsigned i = 0; i < n; ++i) {
      unsigned char c = bytes[off + i];
      std::snprintf(hex + 3 * i, 4, "%02x ", c);
      chars[i] = (c >= 32 && c <= 126) ? static_cast<char>(c) : '.';
    }
    hex[3 * n] = '\0';
    chars[n] = '\0';
    KX_syslog(KX_LOG_DEBUG, "%04x: %s'%s'", off, hex, chars);
  }
}

// ---------------------------------------------------------------------------
// The in-memory log
// ---------------------------------------------------------------------------

int brv_log_initialize(HostApi* record, int cap) {
  if (record == nullptr) return -1;
  if (cap != 0) g_log.cap = cap;
  g_log.start_tick = vx_tick_get();
  record->log.entry = logentry;
  record->log.dump = logdump;
  record->log.clear = logclear;
  record->log.open = nullptr;
  record->log.close = nullptr;
  if (g_log.cap < 1) {
    logclear();
    record->log.dump = nullptr;
    record->log.clear = nullptr;
  }
  // The platform's default collation only. Category numbers differ between
  // kernels (1 is LC_NUMERIC in glibc), and the numeric category would change
  // the host process's decimal separator.
  std::setlocale(LC_COLLATE, "");
  return 0;
}

void logentry(int level, const char* format, va_list args) {
  char text[kLineMax + 1];
  text[0] = '\0';
  int n = std::vsnprintf(text, sizeof text, format, args);
  std::size_t len;
  if (n < 0) {
    text[kLineMax] = '\0';
    len = std::strlen(text);
  } else {
    len = static_cast<std::size_t>(n) > kLineMax ? kLineMax : static_cast<std::size_t>(n);
  }
  level &= 7;
  if (len > 0 && !g_log.dumping && g_log.cap > 0) store(level, text, len);
  if (KX_debug_stderr.load(std::memory_order_relaxed) != 0) echo(level, text);
}

int logdump(void* context, int (*fn)(void* context, const LogEntry* entry, int remaining),
            int include_debug, int maximum) {
  if (fn == nullptr) return 0;
  long remaining = maximum == 0 ? -1 : g_log.total;
  g_log.dumping = true;
  for (const LogEntry* e = g_log.oldest; e != nullptr; e = e->next) {
    remaining -= e->length;
    if (remaining > maximum) continue;
    if (include_debug == 0 && e->level == 7) continue;
    if (fn(context, e, static_cast<int>(remaining)) != 0) break;
  }
  g_log.dumping = false;
  return 0;
}

void logclear() {
  while (g_log.oldest != nullptr) drop_oldest();
  g_log.total = 0;
}

namespace {

// One saved line: "%b %d %H:%M:%S " (UTC), " ", level name, ": ", text and the
// repeat note. Returns its length (0 when nothing could be formatted).
std::size_t format_saved_line(const LogEntry* entry, char* line, std::size_t size) {
  std::tm tm{};
  std::time_t t = entry->time;
  if (gmtime_r(&t, &tm) == nullptr) tm = std::tm{};
  // Month names from our own table: the saved file is English whatever the
  // host process's time locale is.
  const char* month = kMonths[static_cast<std::size_t>(tm.tm_mon) % kMonths.size()];
  char repeats[48];
  if (entry->repeat_count == 0) {
    std::snprintf(repeats, sizeof repeats, "\n");
  } else if (entry->repeat_count == 1) {
    std::snprintf(repeats, sizeof repeats, " [repeated once]\n");
  } else {
    std::snprintf(repeats, sizeof repeats, " [repeated %d times]\n", entry->repeat_count);
  }
  int n = std::snprintf(line, size, "%s %02d %02d:%02d:%02d  %s: %s%s", month, tm.tm_mday,
                        tm.tm_hour, tm.tm_min, tm.tm_sec, entry->level_name, entry->text, repeats);
  if (n <= 0) return 0;
  return static_cast<std::size_t>(n) < size ? static_cast<std::size_t>(n) : size - 1;
}

// Room for the longest text, the stamp, a level name and the repeat note.
constexpr std::size_t kSavedLineMax = kLineMax + 128;

// Per-entry function of KX_save_syslog: the context is the replacement file.
int save_entry(void* file, const LogEntry* entry, int /*remaining*/) {
  char line[kSavedLineMax];
  const std::size_t len = format_saved_line(entry, line, sizeof line);
  (void)replace_file_write(static_cast<ReplaceFile*>(file), line, len);
  return 0;
}

}  // namespace

void KX_save_syslog() {
  HostApi* api = KX_brv_api;
  if (api == nullptr || api->log.dump == nullptr || (api->log_options & KX_LOG_OPTION_SAVE) == 0) {
    return;
  }
  const char* path = brv_lib_map_status_path(kSaveName);
  if (path == nullptr) return;
  // Saved like the settings files: the file always holds the log of the last
  // run, and a full disk or a stop in the middle keeps the previous one whole.
  ReplaceFile out;
  if (replace_file_open(&out, path, false) != 0) return;
  api->log.dump(&out, save_entry, 1, kSaveBytes);
  (void)replace_file_commit(&out);
}

int dump_syslog_to_file(void* file, const LogEntry* entry, int /*remaining*/) {
  char line[kSavedLineMax];
  const std::size_t len = format_saved_line(entry, line, sizeof line);
  if (len > 0) (void)vx_fwrite(line, 1, len, static_cast<std::FILE*>(file));
  return 0;
}

// ---------------------------------------------------------------------------
// Test hooks
// ---------------------------------------------------------------------------

void brv_log_test_set_clock(std::time_t (*clock)()) { g_log.clock = clock; }

std::size_t brv_log_test_entries() {
  std::size_t n = 0;
  for (const LogEntry* e = g_log.oldest; e != nullptr; e = e->next) ++n;
  return n;
}

long brv_log_test_total_bytes() { return g_log.total; }

long brv_log_test_live_entries() { return g_log_entries.load(std::memory_order_relaxed); }
