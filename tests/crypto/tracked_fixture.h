// Fixture of the crypto tests that count on the heap and the log: log lines captured in
// g_lines through a host record of the test's own, allocation failures switched off, and every
// tracked block counted so that a test that leaks fails.
#pragma once

#include <gtest/gtest.h>

#include <cstddef>

#include "core/lib/host_api.h"
#include "core/lib/kx_alloc.h"
#include "core/lib/test_hooks.h"
#include "tests/support/test_support.h"

namespace brv_test {

class TrackedTest : public ::testing::Test {
 protected:
  void SetUp() override {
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

  HostApi api_{};
  HostApi* saved_api_ = nullptr;
  std::size_t baseline_ = 0;
};

}  // namespace brv_test
