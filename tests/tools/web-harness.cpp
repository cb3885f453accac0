// A process around the local web server for end-to-end tests: the parameter
// store over an install directory, the web server on the socket multiplexer's
// loop, and a report of what the web API asked of the main loop.
//
//   web-harness INSTALL_DIR [PORT [DEBUG_LEVEL]]
//
// PORT 0 (the default) means the server's own default, 11444. Every log line
// goes to INSTALL_DIR/harness.log as "level text". On standard output it
// prints "READY port", "NONCE hex" (so that a test can send the page nonce),
// then one line per request of the API to the main loop: "EVENT restart_req
// 1", "EVENT fast_tick MICROSECONDS", "EVENT signal CODE". SIGTERM or SIGINT
// stop the server; "STOPPED blocks=N" reports the tracked blocks left.
#include <csignal>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "core/lib/brv_lib.h"
#include "core/lib/test_hooks.h"
#include "core/store/chat_store.h"
#include "core/store/config_file.h"
#include "core/lib/host_api.h"
#include "core/net/ios.h"
#include "core/lib/kx_alloc.h"
#include "core/main_loop.h"
#include "core/store/params.h"
#include "core/test_hooks.h"
#include "core/store_links.h"
#include "tests/tools/tool_usage.h"
#include "webui/cgi_nonce.h"
#include "webui/http_server.h"

namespace {

volatile std::sig_atomic_t g_stop = 0;
std::FILE* g_log = nullptr;
HostApi g_api;

void on_signal(int) { g_stop = 1; }

void log_line(int level, const char* format, va_list args) {
  if (g_log == nullptr) return;
  std::fprintf(g_log, "%d ", level);
  std::vfprintf(g_log, format, args);
  std::fputc('\n', g_log);
  std::fflush(g_log);
}

void report_loop_requests(int* restart_seen, int* ticks_seen) {
  if (KX_restart_req != *restart_seen) {
    *restart_seen = KX_restart_req;
    std::printf("EVENT restart_req %d\n", KX_restart_req);
  }
  const int ticks = hq_driver_test_fast_tick_calls();
  for (; *ticks_seen < ticks; ++*ticks_seen) {
    std::printf("EVENT fast_tick %u\n", hq_driver_test_last_fast_tick());
  }
  const std::uint32_t signals = hq_driver_test_flags();
  if (signals != 0) {
    for (int code = 0; code < 32; ++code) {
      if (signals & (1u << code)) std::printf("EVENT signal %d\n", code);
    }
    hq_driver_test_clear_flags();
  }
  std::fflush(stdout);
}

}  // namespace

constexpr const char* kUsage = "usage: web-harness INSTALL_DIR [PORT [DEBUG_LEVEL]]\n";

int main(int argc, char** argv) {
  for (int i = 1; i < argc; ++i) {
    if (tool_usage::asks_help(argv[i])) return tool_usage::show(kUsage, true);
    if (tool_usage::is_option(argv[i])) return tool_usage::unknown_option("web-harness", argv[i], kUsage);
  }
  if (argc < 2 || argc > 4) return tool_usage::show(kUsage, false);
  const std::string dir = argv[1];
  const unsigned port = argc > 2 ? static_cast<unsigned>(std::strtoul(argv[2], nullptr, 10)) : 0;
  const int debug = argc > 3 ? std::atoi(argv[3]) : 0;

  g_log = std::fopen((dir + "/harness.log").c_str(), "a");
  std::memset(&g_api, 0, sizeof g_api);
  g_api.log.entry = log_line;
  brv_lib_set_config_path(dir.c_str(), ".", 0);
  if (brv_config_initialize(&g_api.config) != 0) return 1;
  (void)brv_chat_initialize(&g_api.chat, 0);
  KX_brv_api = &g_api;
  brv_register_store_hooks();
  if (KX_init_config(nullptr) != 0) return 1;
  KX_debug_level = debug;

  std::signal(SIGTERM, on_signal);
  std::signal(SIGINT, on_signal);
  std::signal(SIGPIPE, SIG_IGN);

  if (StartTinyWebServer("127.0.0.1", port) != 0) {
    std::printf("FAILED\n");
    return 1;
  }
  std::printf("READY %u\nNONCE %s\n", port != 0 ? port : WS_DEFAULT_PORT, CGI_nonce());
  std::fflush(stdout);

  int restart_seen = 0;
  int ticks_seen = hq_driver_test_fast_tick_calls();
  while (!g_stop) {
    IoSocketPoll(100000, nullptr);
    report_loop_requests(&restart_seen, &ticks_seen);
  }
  StopTinyWebServer();
  IoSocketReset();
  std::printf("STOPPED blocks=%zu\n", KX_alloc_test_live_blocks());
  std::fflush(stdout);
  KX_brv_api = nullptr;
  brv_config_destroy(&g_api.config);
  if (g_log != nullptr) std::fclose(g_log);
  return 0;
}
