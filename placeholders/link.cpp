// Stand-ins for what the socket multiplexer calls of the server link (see
// link.h).
#include "placeholders/link.h"

#include "core/ios.h"
#include "core/kx_syslog.h"

// Answers the main loop's and the multiplexer's calls into the server link from a script instead
// of a network. A script comes from a test or, once, from the environment; it sets the results of
// connection starts and timer ticks, which are taken by call number. Most calls also leave a line
// in the placeholder journal, so a test can check their order. Response data and web-UI data go to
// a sink when a test has set one, and otherwise give 0.
int hq_connection_state = 0;

// ---------------------------------------------------------------------------
// Command responses
// ---------------------------------------------------------------------------
namespace {
LinkTestResponseSink g_response_sink = nullptr;
}  // namespace

int hq_acm_deliver_response_data(AcmModule* module, const void* data, int length) {
  KX_syslog(7, "hq_acm_deliver_response_data(%d): command responses not built yet", length);
  return g_response_sink != nullptr ? g_response_sink(module, data, length) : 0;
}

void link_test_set_response_sink(LinkTestResponseSink sink) { g_response_sink = sink; }

// ---------------------------------------------------------------------------
// Web-UI forwarding
// ---------------------------------------------------------------------------
namespace {
LinkTestTvxSink g_tvx_sink = nullptr;
// Stays set for the life of the process; changing the sink does not bring the log line back.
bool g_tvx_logged = false;
}  // namespace

int web_server_tvx_forward_data(void* session, const void* data, int length) {
  // Logged once: the web server calls this for every piece of an answer.
  if (!g_tvx_logged) {
    g_tvx_logged = true;
    KX_syslog(7, "web_server_tvx_forward_data: web-UI forwarding not built yet");
  }
  return g_tvx_sink != nullptr ? g_tvx_sink(session, data, length) : 0;
}

void link_test_set_tvx_sink(LinkTestTvxSink sink) { g_tvx_sink = sink; }

// ---------------------------------------------------------------------------
// Module table, connection manager, event log, heartbeats and timer tick
// ---------------------------------------------------------------------------
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "core/params.h"
#include "core/upgrade.h"
#include "placeholders/core_later.h"
#include "placeholders/journal.h"

int hq_upgrade_active_count = 0;
ActiveConnection active_conn{};

// The master module's identity, so that the connection manager can start the
// main link: the domain token and the appliance name; every other slot empty.
const ModuleConfApi hv_conf_api = {
    nullptr, hv_conf_get_domain_token, hv_conf_get_appliance_name, 0, nullptr, nullptr, nullptr,
    nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
    nullptr, nullptr, nullptr};
// All slots are null or zero, so a caller has to test a slot before calling through it.
const ModuleUiApi hv_ui_api{};

namespace {

LinkTestScript g_script{};
bool g_script_set = false;
// Set at the first look at the environment, whether or not the variable exists, and not reset when
// a script is removed.
bool g_env_read = false;
int g_initialize_calls = 0;
int g_timer_tick_calls = 0;

// Picks the result for a call counted from 1, so callers raise their counter first. With results
// 4,4,7, call 2 gives 4 and calls 3, 4 and later give 7. An empty list gives the fallback.
int scripted(const int* results, int count, int call, int fallback) {
  if (count <= 0) return fallback;
  int i = call - 1 < count ? call - 1 : count - 1;
  return results[i];
}

// Turns the terminate marker into signal code 15 for the main loop plus the result 4; other
// results pass unchanged, so the marker itself does not reach the caller.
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
    KX_syslog(7, "firmware stand-in: cannot open %s", path);
    return;
  }
  UpgradeReader* reader = KX_upgrade_firmware_start();
  // With no reader to take the data, the file is still removed, as after a complete feed.
  if (reader == nullptr) {
    std::fclose(f);
    std::remove(path);
    return;
  }
  static char buffer[65536];
  // A chunk size that is zero, negative or above the buffer's 65536 bytes falls back to 4096; this
  // also covers a size that atoi could not read.
  if (chunk <= 0 || chunk > static_cast<int>(sizeof buffer)) chunk = 4096;
  for (;;) {
    std::size_t n = std::fread(buffer, 1, static_cast<std::size_t>(chunk), f);
    // A read of 0 bytes ends the feed; the last piece may be shorter than chunk.
    if (n == 0) break;
    KX_upgrade_firmware_data(reader, buffer, static_cast<int>(n));
  }
  std::fclose(f);
  std::remove(path);
  // Comes last, once all data is handed over and the file is closed and removed.
  KX_upgrade_firmware_done(reader);
}

// Declared ahead because the hook table needs their addresses, and the environment reader installs
// that table before the definitions below.
int script_initialize(NetHandle* link, int type, int secondary);
int script_shutdown(NetHandle* link, std::uint8_t reason, int value);
int script_reenable(NetHandle* link);
constexpr HqAcmTestScript kScriptHooks = {script_initialize, script_shutdown, script_reenable};

// Reads BRV_LINK_SCRIPT once (see link.h); the firmware item acts at once.
void read_environment_script() {
  // A script installed by a test wins: the environment is then not looked at.
  if (g_script_set || g_env_read) return;
  g_env_read = true;
  const char* text = std::getenv("BRV_LINK_SCRIPT");
  if (text == nullptr) return;
  g_script_set = true;
  hq_acm_test_set_script(&kScriptHooks);
  // strtok_r writes into the text it splits, so it works on a copy and the environment stays
  // intact; text beyond 1023 characters is cut.
  char copy[1024];
  std::snprintf(copy, sizeof copy, "%s", text);
  char* save = nullptr;
  for (char* item = strtok_r(copy, ";", &save); item != nullptr; item = strtok_r(nullptr, ";", &save)) {
    if (std::strncmp(item, "init=", 5) == 0) {
      g_script.initialize_count = 0;
      // The inner split needs its own save pointer, or it would lose the outer loop's place among
      // the ';' items.
      char* s2 = nullptr;
      // "init=4,4,7" stores three results and sets the count to 3; values past
      // LINK_TEST_MAX_RESULTS are ignored.
      for (char* v = strtok_r(item + 5, ",", &s2); v != nullptr && g_script.initialize_count < LINK_TEST_MAX_RESULTS;
           v = strtok_r(nullptr, ",", &s2)) {
        g_script.initialize[g_script.initialize_count++] = std::atoi(v);
      }
    } else if (std::strncmp(item, "firmware=", 9) == 0) {
      char* path = item + 9;
      int chunk = 4096;
      // The last ':' separates the chunk size: "firmware=/tmp/a:512" feeds /tmp/a in pieces of 512
      // bytes.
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
  placeholder_journal_add("hq_acm_reenable");
  return g_script.reenable_result;
}

int script_initialize(NetHandle* /*link*/, int type, int secondary) {
  ++g_initialize_calls;
  // Runs before the result is looked up, so a test can still act on the state this call will see.
  if (g_script.on_initialize != nullptr) g_script.on_initialize(g_initialize_calls);
  // Without a result list each call gives 4. The value logged and recorded below is the one after
  // the terminate marker was replaced.
  int result = take_result(scripted(g_script.initialize, g_script.initialize_count,
                                    g_initialize_calls, 4));
  KX_syslog(7, "hq_acm_initialize(%d,%d) => %d: scripted", type, secondary, result);
  placeholder_journal_add("hq_acm_initialize(%d,%d)=%d", type, secondary, result);
  return result;
}

int script_shutdown(NetHandle* /*link*/, std::uint8_t reason, int value) {
  KX_syslog(7, "hq_acm_shutdown(%u,%d): scripted", reason, value);
  placeholder_journal_add("hq_acm_shutdown(%u,%d)", reason, value);
  return 0;
}

}  // namespace

void link_test_read_environment_script() { read_environment_script(); }

int hv_conf_get_appliance_name(AcmModule* /*module*/, char* out) {
  KX_syslog(7, "hv_conf_get_appliance_name: master module not built yet");
  // Writes up to 256 bytes with the terminator, so out must be that large; a longer name is cut.
  std::snprintf(out, 256, "%s", get_param(PARAM_NAME));
  return 0;
}

int hv_conf_get_domain_token(AcmModule* /*module*/, char* out) {
  KX_syslog(7, "hv_conf_get_domain_token: master module not built yet");
  std::snprintf(out, 256, "%s", get_param(PARAM_DOMAIN));
  return 0;
}

int hq_acm_conf_notify(AcmModule* /*module*/, int all) {
  KX_syslog(7, "hq_acm_conf_notify: heartbeats not built yet");
  placeholder_journal_add("hq_acm_conf_notify(%d)=%d", all, g_script.conf_notify_result);
  return g_script.conf_notify_result;
}

int hq_acm_send_heartbeat_all(AcmModule* /*module*/) {
  KX_syslog(7, "hq_acm_send_heartbeat_all: heartbeats not built yet");
  placeholder_journal_add("hq_acm_send_heartbeat_all");
  return 0;
}

int hq_acm_timer_tick(NetHandle* /*link*/, int seconds) {
  ++g_timer_tick_calls;
  // Same lookup as for connection starts, but with its own counter and 0 as the fallback; the
  // terminate marker works here too.
  int result = take_result(scripted(g_script.timer_tick, g_script.timer_tick_count,
                                    g_timer_tick_calls, 0));
  KX_syslog(7, "hq_acm_timer_tick(%d): link timer not built yet", seconds);
  placeholder_journal_add("hq_acm_timer_tick(%d)=%d", seconds, result);
  return result;
}

void stop_wpad() {
  KX_syslog(7, "stop_wpad: proxy auto-discovery not built yet");
  placeholder_journal_add("stop_wpad");
}

int log_event_internal(int code, const char* source, const char* format, ...) {
  // Starts empty so that a null format still logs and records a valid text.
  char text[256] = "";
  if (format != nullptr) {
    va_list args;
    va_start(args, format);
    std::vsnprintf(text, sizeof text, format, args);
    va_end(args);
  }
  KX_syslog(7, "log_event_(%d, %s, %s): event log not built yet", code, source ? source : "?", text);
  // The journal line has the code and the text but not the source, which goes only to the log.
  placeholder_journal_add("log_event_internal(%d,%s)", code, text);
  return 0;
}

int send_queued_log_event() {
  KX_syslog(7, "send_queued_log_event: event log not built yet");
  placeholder_journal_add("send_queued_log_event=%d", g_script.send_events_result);
  return g_script.send_events_result;
}

int flush_event_log(int final_flag) {
  KX_syslog(7, "flush_event_log(%d): event log not built yet", final_flag);
  placeholder_journal_add("flush_event_log(%d)", final_flag);
  return 0;
}

void log_event_new_connection() {
  KX_syslog(7, "log_event_new_connection: event log not built yet");
}

// Together with the empty queue reported below, this tells callers that no event is outstanding.
bool log_event_awaiting_ack() { return false; }

bool log_event_queue_empty() { return true; }

void link_test_set_script(const LinkTestScript* script) {
  // The script is copied, so the caller's record need not outlive the call. None resets all
  // results to zero, which brings back the fallbacks.
  g_script = script != nullptr ? *script : LinkTestScript{};
  g_script_set = script != nullptr;
  // The hooks go in and out together with the script, so connection starts are scripted only while
  // one is installed.
  hq_acm_test_set_script(script != nullptr ? &kScriptHooks : nullptr);
  // Result lists are indexed by these counters; starting them at zero makes a new script begin at
  // its first result.
  g_initialize_calls = 0;
  g_timer_tick_calls = 0;
}

int link_test_initialize_calls() { return g_initialize_calls; }

int link_test_timer_tick_calls() { return g_timer_tick_calls; }
