// The link's test script (see link/test_hooks.h).
#include "link/test_hooks.h"

#include "core/net/ios.h"
#include "core/lib/kx_syslog.h"

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "core/store/params.h"
#include "core/upgrade.h"
#include "core/main_loop.h"
#include "link/acm_connect.h"
#include "link/acm_tick.h"
#include "link/event_log.h"

// Replaces the link's initialize, shutdown, reenable, timer tick and event queue calls with
// functions that answer from g_script and report to link_test_call_observer as text lines. A
// script comes from a test through link_test_set_script, which installs all the replacements and
// restarts the counters, or once from the environment, which installs just those for initialize,
// shutdown and reenable. The call counters choose the result, so each replacement raises its
// counter before it asks scripted.
void (*link_test_call_observer)(const char* line) = nullptr;

namespace {

LinkTestScript g_script{};
bool g_script_set = false;
// Set at the first look at the environment and not cleared again here, so taking a test's script
// away later does not make the environment be read a second time.
bool g_env_read = false;
int g_initialize_calls = 0;
int g_timer_tick_calls = 0;

void report_call(const char* format, ...) __attribute__((format(printf, 1, 2)));
void report_call(const char* format, ...) {
  // The line lives on this stack frame and is cut to 255 characters, so an observer that wants to
  // keep it has to copy it.
  if (link_test_call_observer == nullptr) return;
  char line[256];
  va_list args;
  va_start(args, format);
  int n = std::vsnprintf(line, sizeof line, format, args);
  va_end(args);
  if (n >= 0) link_test_call_observer(line);
}

// Calls count from 1 and the last result repeats: with results {5, 0}, call 1 gives 5, call 2
// gives 0 and call 3 gives 0 again. An empty list gives the fallback.
int scripted(const int* results, int count, int call, int fallback) {
  if (count <= 0) return fallback;
  int i = call - 1 < count ? call - 1 : count - 1;
  return results[i];
}

// Turns the terminate marker into signal 15 plus the ordinary result 4, so the marker itself does
// not reach the code under test.
int take_result(int result) {
  if (result == LINK_TEST_TERMINATE) {
    ACM_send_signal(15);
    return 4;
  }
  return result;
}

// Feeds a package file through the reader as the master module's "FIRMWARE"
// write would, then removes it (the server sends it once).
void feed_firmware(const char* path, int chunk) {
  std::FILE* f = std::fopen(path, "rb");
  if (f == nullptr) {
    KX_syslog(7, "link test script: cannot open %s", path);
    return;
  }
  UpgradeReader* reader = KX_upgrade_firmware_start();
  // The package is removed even when no reader could be started, so it is not offered again.
  if (reader == nullptr) {
    std::fclose(f);
    std::remove(path);
    return;
  }
  static char buffer[65536];
  // A block size outside 1 to 65536, including the 0 that atoi gives for text without digits,
  // falls back to 4096.
  if (chunk <= 0 || chunk > static_cast<int>(sizeof buffer)) chunk = 4096;
  for (;;) {
    std::size_t n = std::fread(buffer, 1, static_cast<std::size_t>(chunk), f);
    if (n == 0) break;
    KX_upgrade_firmware_data(reader, buffer, static_cast<int>(n));
  }
  std::fclose(f);
  std::remove(path);
  KX_upgrade_firmware_done(reader);
}

int script_initialize(NetHandle* link, int type, int secondary);
int script_shutdown(NetHandle* link, std::uint8_t reason, int value);
int script_reenable(NetHandle* link);
constexpr HqAcmTestScript kScriptHooks = {script_initialize, script_shutdown, script_reenable};

// Reads BRV_LINK_SCRIPT once (see link/test_hooks.h); the firmware item acts at once.
void read_environment_script() {
  // A script that a test has already set wins: the environment is then left unread.
  if (g_script_set || g_env_read) return;
  g_env_read = true;
  const char* text = std::getenv("BRV_LINK_SCRIPT");
  if (text == nullptr) return;
  g_script_set = true;
  hq_acm_test_set_script(&kScriptHooks);
  char copy[1024];
  // strtok_r writes into its text, so it gets a copy instead of the environment's own string; what
  // goes beyond 1023 characters is cut.
  std::snprintf(copy, sizeof copy, "%s", text);
  char* save = nullptr;
  for (char* item = strtok_r(copy, ";", &save); item != nullptr; item = strtok_r(nullptr, ";", &save)) {
    if (std::strncmp(item, "init=", 5) == 0) {
      g_script.initialize_count = 0;
      // The inner list needs a position of its own; sharing save would lose the place in the outer
      // list of items.
      char* s2 = nullptr;
      for (char* v = strtok_r(item + 5, ",", &s2); v != nullptr && g_script.initialize_count < LINK_TEST_MAX_RESULTS;
           v = strtok_r(nullptr, ",", &s2)) {
        g_script.initialize[g_script.initialize_count++] = std::atoi(v);
      }
    } else if (std::strncmp(item, "firmware=", 9) == 0) {
      char* path = item + 9;
      int chunk = 4096;
      // The last colon splits off the block size: "/tmp/a.pkg:512" is fed 512 bytes at a time.
      if (char* colon = std::strrchr(path, ':')) {
        *colon = '\0';
        chunk = std::atoi(colon + 1);
      }
      feed_firmware(path, chunk);
    }
  }
}

int script_reenable(NetHandle* /*link*/) {
  KX_syslog(7, "hq_acm_reenable: scripted");
  report_call("hq_acm_reenable");
  return g_script.reenable_result;
}

int script_initialize(NetHandle* /*link*/, int type, int secondary) {
  ++g_initialize_calls;
  // Runs before the result is picked, with a count that already includes this call.
  if (g_script.on_initialize != nullptr) g_script.on_initialize(g_initialize_calls);
  int result = take_result(scripted(g_script.initialize, g_script.initialize_count,
                                    g_initialize_calls, 4));
  KX_syslog(7, "hq_acm_initialize(%d,%d) => %d: scripted", type, secondary, result);
  report_call("hq_acm_initialize(%d,%d)=%d", type, secondary, result);
  return result;
}

int script_shutdown(NetHandle* /*link*/, std::uint8_t reason, int value) {
  KX_syslog(7, "hq_acm_shutdown(%u,%d): scripted", reason, value);
  report_call("hq_acm_shutdown(%u,%d)", reason, value);
  return 0;
}

}  // namespace

void link_test_read_environment_script() { read_environment_script(); }

namespace {

// The tick and the event log under a script: results from the script, every
// call recorded; nothing is sent and no batch is ever outstanding.
int script_timer_tick(NetHandle* /*link*/, int seconds) {
  ++g_timer_tick_calls;
  int result = take_result(scripted(g_script.timer_tick, g_script.timer_tick_count,
                                    g_timer_tick_calls, 0));
  KX_syslog(7, "hq_acm_timer_tick(%d) => %d: scripted", seconds, result);
  report_call("hq_acm_timer_tick(%d)=%d", seconds, result);
  return result;
}

int script_send_queued() {
  report_call("send_queued_log_event=%d", g_script.send_events_result);
  return g_script.send_events_result;
}

void script_flush(int final_flag) { report_call("flush_event_log(%d)", final_flag); }

bool script_awaiting_ack() { return false; }

bool script_queue_empty() { return true; }

// Shows the queue as empty with no batch awaiting an answer, so code that waits for either has
// nothing to wait for.
constexpr LogEventTestScript kEventScript = {script_send_queued, script_flush,
                                             script_awaiting_ack, script_queue_empty};

void journal_event(int code, const char* /*source*/, const char* text) {
  report_call("log_event_internal(%d,%s)", code, text);
}

}  // namespace

void link_test_journal_events(bool on) { log_event_test_set_observer(on ? journal_event : nullptr); }

void link_test_set_script(const LinkTestScript* script) {
  // The record is copied, so the caller's own may go away after the call; null puts an empty
  // script in its place.
  g_script = script != nullptr ? *script : LinkTestScript{};
  g_script_set = script != nullptr;
  hq_acm_test_set_script(script != nullptr ? &kScriptHooks : nullptr);
  link_test_set_tick(script != nullptr ? script_timer_tick : nullptr);
  log_event_test_set_script(script != nullptr ? &kEventScript : nullptr);
  // Both counters restart so that the next call takes the first result of the new script.
  g_initialize_calls = 0;
  g_timer_tick_calls = 0;
}

int link_test_initialize_calls() { return g_initialize_calls; }

int link_test_timer_tick_calls() { return g_timer_tick_calls; }
