// Stand-ins for runtime-core functions that later issues build (see
// core_later.h): each logs at debug level that it is not built yet.
#include "placeholders/core_later.h"

#include "core/kx_syslog.h"

// KX_ipchanged is defined with the interface code (core/ifaces.cpp).

// ---------------------------------------------------------------------------
// Main loop services
// ---------------------------------------------------------------------------
#include <arpa/inet.h>
#include <cstdio>

#include "core/ios.h"

namespace {
// Written by ACM_send_signal, which may run as a signal handler while the
// task waits in IoSocketPoll; read by the task with its signals blocked.
volatile std::uint32_t g_signal_flags = 0;
constexpr std::uint32_t kTerminate = 1u << 15;

std::uint32_t g_hosting_ip = 0;
char g_hosting_ip_str[32] = "";
}  // namespace

void ACM_send_signal(int code) {
  // No log line here: this runs as the signal handler of the loop's signals.
  if (code == 2) code = 15;
  if (code < 0 || code >= 32) return;
  if (g_signal_flags & kTerminate) return;
  g_signal_flags = g_signal_flags | (1u << code);
}

std::uint32_t hq_query_signals(int /*block*/, std::uint32_t mask) {
  KX_syslog(7, "hq_query_signals: main loop not built yet");
  if (mask == 0) mask = 0x40608004u;
  return mask & g_signal_flags;
}

int ACM_terminated() {
  KX_syslog(7, "ACM_terminated: main loop not built yet");
  int flags = 0;
  IoSocketPoll(1000000, &flags);
  g_signal_flags = g_signal_flags & kTerminate;
  return static_cast<int>(g_signal_flags);
}

int KelvoV2Notify(int code) {
  KX_syslog(7, "KelvoV2Notify(%d): SDK operations not built yet", code);
  ACM_send_signal(code);
  return 0;
}

std::uint32_t hosting_ip() { return g_hosting_ip; }

const char* hosting_ip_str() { return g_hosting_ip_str; }

void set_hosting_ip(std::uint32_t address) {
  KX_syslog(7, "set_hosting_ip: loop services not built yet");
  g_hosting_ip = address;
  in_addr a{};
  a.s_addr = address;
  std::snprintf(g_hosting_ip_str, sizeof g_hosting_ip_str, "%s", inet_ntoa(a));
}

void core_later_test_clear_signals() { g_signal_flags = 0; }

// ---------------------------------------------------------------------------
// Restart request and early tick
// ---------------------------------------------------------------------------
int KX_restart_req = 0;

namespace {
int g_fast_tick_calls = 0;
std::uint32_t g_last_fast_tick = 0;
}  // namespace

void hq_driver_fast_tick(std::uint32_t microseconds) {
  KX_syslog(7, "hq_driver_fast_tick(%u): main loop not built yet", microseconds);
  ++g_fast_tick_calls;
  g_last_fast_tick = microseconds;
}

int core_later_test_fast_tick_calls() { return g_fast_tick_calls; }

std::uint32_t core_later_test_last_fast_tick() { return g_last_fast_tick; }
