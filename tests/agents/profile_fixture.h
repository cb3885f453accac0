// Shared set-up of the profile-database and parameter tests: a host record
// whose log is captured (the platform has no ping, as the panel), the working
// directory in a temporary directory so that "profiles.txt" is there only when
// a test writes it, and a check that every tracked block was given back.
#pragma once

#include <unistd.h>

#include <cstring>
#include <string>

#include <gtest/gtest.h>

#include "core/lib/host_api.h"
#include "core/lib/kx_alloc.h"
#include "core/lib/test_hooks.h"
#include "tests/support/test_support.h"

namespace brv_test {

class ProfileDirTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::memset(&api_, 0, sizeof api_);
    api_.log.entry = capture_log_entry;
    KX_brv_api = &api_;
    captured_log().clear();
    char cwd[4096];
    ASSERT_NE(getcwd(cwd, sizeof cwd), nullptr);
    old_dir_ = cwd;
    ASSERT_EQ(chdir(dir_.path().c_str()), 0);
    blocks_ = KX_alloc_test_live_blocks();
  }
  void TearDown() override {
    Release();
    EXPECT_EQ(KX_alloc_test_live_blocks(), blocks_);
    EXPECT_EQ(chdir(old_dir_.c_str()), 0);
    KX_brv_api = nullptr;
  }
  // Frees what the test still holds before the block count is compared.
  virtual void Release() {}
  void write_profiles(const std::string& text) { write_file(dir_.file("profiles.txt"), text); }

  HostApi api_;
  TempDir dir_;
  std::string old_dir_;
  std::size_t blocks_ = 0;
};

}  // namespace brv_test
