// The exported control API as the panel runtime calls it: the status before
// and after the SDK table is published (plain and UTF-16, checked with
// iconv), the version, and the stop of a task that does not end, with the
// second start refused. The module task itself runs in the end-to-end tests;
// here a stand-in body keeps the task busy.
#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <csignal>
#include <chrono>
#include <cstring>
#include <string>
#include <thread>

#include "core/brv_api.h"
#include "core/brv_sdk.h"
#include "core/brv_task.h"
#include "core/lib/host_api.h"
#include "core/status.h"
#include "core/test_hooks.h"
#include "platform/vx/vx.h"
#include "tests/support/test_support.h"

namespace {

std::string utf16le(const std::string& utf8) {
  auto r = brv_test::run_command({"iconv", "-f", "UTF-8", "-t", "UTF-16LE"}, utf8);
  EXPECT_EQ(r.status, 0);
  return r.out;
}

// Runs first: nothing has published the SDK table in this process yet.
TEST(BrvApi, StatusBeforeTheTaskLoadedTheHostRecord) {
  int colour = -1;
  int restart = -1;
  char text[16];
  std::memset(text, 0x55, sizeof text);
  EXPECT_EQ(brv_get_status(&colour, text, sizeof text, &restart), 0);
  EXPECT_EQ(colour, STATUS_RED);
  EXPECT_EQ(restart, 0);
  EXPECT_EQ(text[0], '\0');
  EXPECT_EQ(text[1], '\0');
  EXPECT_EQ(static_cast<unsigned char>(text[2]), 0x55);

  testing::internal::CaptureStdout();
  EXPECT_EQ(brv_status(nullptr), 0);
  EXPECT_EQ(brv_debug(7), 0);
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "Color: RED\n\nBRV debug level: 7\n");
  // Without a published table the level waits for the next start.
  EXPECT_EQ(KX_debug_level.load(), 0);

  // Never started: stop returns at once, the priority calls change nothing.
  const auto t0 = std::chrono::steady_clock::now();
  EXPECT_EQ(brv_stop(0), 0);
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::milliseconds(500));
  int prio = 1234;
  EXPECT_EQ(brv_get_task_priority(&prio), 0);
  EXPECT_EQ(prio, 1234);
  EXPECT_EQ(brv_set_task_priority(100), 0);
}

TEST(BrvApi, VersionTexts) {
  char product[5];
  char build[6];
  EXPECT_EQ(brv_get_version(product, build), 0);
  EXPECT_STREQ(product, "8357");
  EXPECT_STREQ(build, "81730");  // the build "581730264" has 9 characters: its first is skipped
}

TEST(BrvApi, StatusTextPlainAndUtf16) {
  brv_api_publish_sdk(&KX_brv_sdk);
  vxworks_set_status(STATUS_RED, STATUS_CONNECTING | STATUS_FORMAT_FLAG, "10.0.0.1");
  int colour = -1;
  int restart = -1;
  char text[64];
  brv_set_lang(nullptr, nullptr);
  brv_get_status(&colour, text, sizeof text, &restart);
  EXPECT_STREQ(text, "Connecting to 10.0.0.1...");

  // Cut to a short buffer, terminated.
  char small[8];
  brv_get_status(&colour, small, sizeof small, &restart);
  EXPECT_STREQ(small, "Connect");

  // UTF-16LE, two zero bytes at the end, also for a short buffer; a text
  // outside ASCII (code 23 has a dash U+2013).
  brv_set_lang(nullptr, "UTF-16");
  for (int code : {STATUS_CONNECTING | STATUS_FORMAT_FLAG, static_cast<int>(STATUS_NO_NETWORK)}) {
    vxworks_set_status(STATUS_RED, code, code == STATUS_NO_NETWORK ? nullptr : "10.0.0.1");
    char utf8[512];
    const char* t = brv_sdk_get_text(utf8, sizeof utf8, nullptr, code, code == STATUS_NO_NETWORK ? nullptr : "10.0.0.1");
    const std::string want = utf16le(t);
    char wide[512];
    std::memset(wide, 0x55, sizeof wide);
    brv_get_status(&colour, wide, sizeof wide, &restart);
    EXPECT_EQ(std::string(wide, want.size()), want);
    EXPECT_EQ(wide[want.size()], '\0');
    EXPECT_EQ(wide[want.size() + 1], '\0');
    // 11 bytes hold four UTF-16 units and the two-byte terminator.
    char shortbuf[11];
    std::memset(shortbuf, 0x55, sizeof shortbuf);
    brv_get_status(&colour, shortbuf, sizeof shortbuf, &restart);
    EXPECT_EQ(std::string(shortbuf, 8), want.substr(0, 8));
    EXPECT_EQ(shortbuf[8], '\0');
    EXPECT_EQ(shortbuf[9], '\0');
  }
  // The language alone cleared, the charset kept: English.
  brv_set_lang(nullptr, nullptr);
  vxworks_set_status(STATUS_RED, STATUS_STOPPED, nullptr);
}

TEST(BrvApi, DebugThroughThePublishedTable) {
  brv_api_publish_sdk(&KX_brv_sdk);
  testing::internal::CaptureStdout();
  brv_debug(105);
  EXPECT_EQ(KX_debug_level.load(), 5);
  EXPECT_EQ(KX_debug_stderr.load(), 100);
  brv_debug(0);
  EXPECT_EQ(KX_debug_level.load(), 0);
  EXPECT_EQ(KX_debug_stderr.load(), 0);
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "BRV debug level: 105\nBRV debug level: 0\n");
}

void host_handler(int) {}

// The handling of the task's stop signals is back as it was when no task could
// be made, and a later start is not refused.
TEST(BrvApi, FailedSpawnGivesTheSignalsBackToTheHost) {
  struct sigaction host {};
  host.sa_handler = host_handler;
  sigemptyset(&host.sa_mask);
  const int sig_int = vx_signal_to_linux(VX_SIGINT);
  const int sig_term = vx_signal_to_linux(VX_SIGTERM);
  struct sigaction before_int {}, before_term {};
  ASSERT_EQ(sigaction(sig_int, &host, &before_int), 0);
  ASSERT_EQ(sigaction(sig_term, &host, &before_term), 0);
  testing::internal::CaptureStdout();
  vx_sys_fail(VX_SYS_SPAWN, EAGAIN, 0, 1);
  EXPECT_EQ(brv_start(nullptr, nullptr), -1);
  vx_sys_reset();
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "Starting BRV\n");
  for (int sig : {sig_int, sig_term}) {
    struct sigaction now {};
    ASSERT_EQ(sigaction(sig, nullptr, &now), 0);
    EXPECT_EQ(now.sa_handler, host_handler) << sig;
  }
  ASSERT_EQ(sigaction(sig_int, &before_int, nullptr), 0);
  ASSERT_EQ(sigaction(sig_term, &before_term, nullptr), 0);
}

std::atomic<bool> g_release{false};
std::atomic<bool> g_body_ran{false};

// A task that does not end when asked to.
int busy_body() {
  g_body_ran = true;
  while (!g_release) vx_task_delay(10);
  return 0;
}

TEST(BrvApi, StopOfABusyTaskTimesOutAndASecondStartIsRefused) {
  brv_api_test_set_task_body(busy_body);
  testing::internal::CaptureStdout();
  ASSERT_EQ(brv_start(nullptr, ""), 0);
  EXPECT_EQ(brv_install_dir(), std::string("/SD/BRV"));
  EXPECT_EQ(vxworks_api_hostname(), nullptr);
  for (int i = 0; i < 200 && !g_body_ran; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));

  int prio = -1;
  brv_get_task_priority(&prio);
  EXPECT_EQ(prio, 190);
  brv_set_task_priority(150);
  brv_get_task_priority(&prio);
  EXPECT_EQ(prio, 150);

  // 1500 ms: two one-second sleeps, then -1.
  auto t0 = std::chrono::steady_clock::now();
  EXPECT_EQ(brv_stop(1500), -1);
  auto took = std::chrono::steady_clock::now() - t0;
  EXPECT_GE(took, std::chrono::milliseconds(1900));
  EXPECT_LT(took, std::chrono::milliseconds(3500));
  // The stop handler ran in the task: flag set, terminate posted.
  EXPECT_EQ(*brv_api_stop_flag(), 1);

  EXPECT_EQ(brv_start("/tmp", "panel"), -1);
  g_release = true;
  t0 = std::chrono::steady_clock::now();
  EXPECT_EQ(brv_stop(0), 0);
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::milliseconds(2500));
  // Also after the task has ended.
  EXPECT_EQ(brv_start(nullptr, nullptr), -1);
  EXPECT_EQ(testing::internal::GetCapturedStdout(),
            "Starting BRV\nBRV has already been started.\nBRV has already been started.\n");
  brv_api_test_set_task_body(nullptr);
}

}  // namespace
