// Shared set-up of the parameter-store tests: a fresh host record whose log
// lines are captured, a temporary configuration directory with the file
// backend installed, and an empty parameter store.
#pragma once

#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "core/lib/brv_lib.h"
#include "core/store/config_file.h"
#include "core/lib/host_api.h"
#include "core/store/params.h"
#include "core/store/test_hooks.h"
#include "core/store_links.h"
#include "platform/vx/vx.h"
#include "tests/support/test_support.h"

namespace brv_test {

class ConfigTest : public ::testing::Test {
 protected:
  void SetUp() override {
    vx_sys_reset();
    KX_params_test_reset();
    std::memset(&api_, 0, sizeof api_);
    api_.log.entry = capture_log_entry;
    api_.oem.product_name = "Brevant Embedded";
    brv_lib_set_config_path(dir_.path().c_str(), ".", 0);
    ASSERT_EQ(brv_config_initialize(&api_.config), 0);
    KX_brv_api = &api_;
    brv_register_store_hooks();
    captured_log().clear();
    KX_debug_level = 0;
  }

  void TearDown() override {
    vx_sys_reset();
    KX_debug_level = 0;
    KX_params_test_reset();
    brv_config_destroy(&api_.config);
    KX_brv_api = nullptr;
  }

  // A fresh store loaded from the directory, as at a new start.
  void restart() {
    KX_params_test_reset();
    ASSERT_EQ(KX_init_config(nullptr), 0);
  }

  std::string path(const char* name) const { return dir_.file(name); }
  std::string config_text() const { return read_file(dir_.file("brv.txt")); }
  void write_brv_txt(const std::string& text) const { write_file(dir_.file("brv.txt"), text); }

  // Number of captured log lines holding the text.
  int logged(const std::string& text) const { return count_log_holding(text); }
  // True when any captured line holds the text.
  bool any_line_holds(const std::string& text) const { return logged(text) > 0; }

  TempDir dir_;
  HostApi api_{};
};

// The same with the store loaded and the working directory in the temporary
// directory, where record lists ("agents.txt" and the like) are found by bare
// name; the old working directory comes back at the end.
class ConfigInDirTest : public ConfigTest {
 protected:
  void SetUp() override {
    ConfigTest::SetUp();
    ASSERT_EQ(KX_init_config(nullptr), 0);
    ASSERT_EQ(getcwd(cwd_, sizeof cwd_), cwd_);
    ASSERT_EQ(chdir(dir_.path().c_str()), 0);
  }
  void TearDown() override {
    ASSERT_EQ(chdir(cwd_), 0);
    ConfigTest::TearDown();
  }
  char cwd_[1024];
};

}  // namespace brv_test
