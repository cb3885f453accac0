// Fixture of the certificate and key tests: the files tests/crypto/x509_certs.py
// makes at test time in a temporary directory (once per test program), log
// lines captured through a host record of the test's own, and every tracked
// block counted so that a test that leaks fails.
#pragma once

#include <gtest/gtest.h>

#include <cstdarg>
#include <cstdio>
#include <string>
#include <vector>

#include "core/host_api.h"
#include "core/kx_alloc.h"
#include "tests/support/test_support.h"

namespace brv_test {

// Log lines of the running test, each as "LEVEL text".
inline std::vector<std::string> g_lines;

inline void capture_line(int level, const char* format, va_list args) {
  char text[1024];
  std::vsnprintf(text, sizeof text, format, args);
  g_lines.push_back(std::to_string(level) + " " + text);
}

inline constexpr char kCertsMode[] = "certs";
inline constexpr char kKeysMode[] = "keys";

// Mode is what x509_certs.py makes: kCertsMode or kKeysMode.
template <const char* Mode>
class GeneratedFilesTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir_ = new TempDir();
    const std::string script = source_dir() + "/tests/crypto/x509_certs.py";
    generated_ = run_command({python(), script, Mode, dir_->path()}).status == 0;
  }
  static void TearDownTestSuite() {
    delete dir_;
    dir_ = nullptr;
  }
  void SetUp() override {
    ASSERT_TRUE(generated_) << "x509_certs.py " << Mode << " failed";
    KX_alloc_test_fail_nth(0, false);
    saved_api_ = KX_brv_api;
    api_ = HostApi{};
    api_.log.entry = capture_line;
    KX_brv_api = &api_;
    g_lines.clear();
    baseline_ = KX_alloc_test_live_blocks();
  }
  void TearDown() override {
    KX_alloc_test_fail_nth(0, false);
    KX_brv_api = saved_api_;
    EXPECT_EQ(KX_alloc_test_live_blocks(), baseline_) << "tracked blocks leaked";
  }

  static inline TempDir* dir_ = nullptr;
  static inline bool generated_ = false;
  HostApi api_{};
  HostApi* saved_api_ = nullptr;
  std::size_t baseline_ = 0;
};

}  // namespace brv_test
