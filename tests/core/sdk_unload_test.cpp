// Unloading the module in a process that goes on: after the sweep of the
// tracked allocator nothing of the core may still point into freed blocks, so
// that a later use of the path caches (a second load, term and unload in the
// same process) takes fresh blocks. Its own program, since unloading frees
// everything.
#include <gtest/gtest.h>

#include <string>
#include <sys/stat.h>

#include "core/lib/brv_lib.h"
#include "core/brv_sdk.h"
#include "core/lib/host_api.h"
#include "core/host_record.h"
#include "core/lib/kx_alloc.h"
#include "core/lib/kx_syslog.h"
#include "core/lib/test_hooks.h"
#include "tests/support/test_support.h"

namespace {

using brv_test::TempDir;

bool exists(const std::string& path) {
  struct stat st;
  return stat(path.c_str(), &st) == 0;
}

TEST(SdkUnload, LeavesThePathCachesEmpty) {
  TempDir dir;
  brv_lib_set_config_path(dir.path().c_str(), nullptr, 0);
  brv_lib_set_status_path(dir.path().c_str(), nullptr, 0);
  ASSERT_NE(brv_lib_map_config_path("a.txt"), nullptr);
  ASSERT_NE(brv_lib_map_status_path("b.txt"), nullptr);
  ASSERT_GT(KX_alloc_test_live_blocks(), 0u);

  brv_sdk_unload();
  EXPECT_EQ(KX_alloc_test_live_blocks(), 0u);

  // A cache left pointing at the swept entries would answer from freed memory
  // without taking new blocks.
  const char* config = brv_lib_map_config_path("a.txt");
  ASSERT_NE(config, nullptr);
  EXPECT_EQ(std::string(config), dir.file("a.txt"));
  const char* status = brv_lib_map_status_path("b.txt");
  ASSERT_NE(status, nullptr);
  EXPECT_EQ(std::string(status), dir.file("b.txt"));
  EXPECT_EQ(KX_alloc_test_live_blocks(), 6u);  // entry, name and path per cache

  // Setting a path again empties the cache: walks the entries, which must be live.
  brv_lib_set_config_path(dir.path().c_str(), nullptr, 0);
  brv_lib_set_status_path(dir.path().c_str(), nullptr, 0);
  EXPECT_EQ(KX_alloc_test_live_blocks(), 0u);
}

// load, term (which saves the log through the status-path cache) and unload,
// twice, as two starts of the module in one process do.
TEST(SdkUnload, TermAndUnloadTwiceInOneProcess) {
  TempDir dir;
  static HostApi record;
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round);
    brv_lib_set_config_path(dir.path().c_str(), nullptr, 0);
    brv_lib_set_status_path(dir.path().c_str(), nullptr, 0);
    ASSERT_EQ(brv_sdk_initialize(&record, nullptr, dir.path().c_str(), dir.path().c_str(),
                                 dir.path().c_str()),
              0);
    ASSERT_EQ(brv_sdk_load(&record), &KX_brv_sdk);
    KX_syslog(KX_LOG_INFO, "round %d", round);
    KX_brv_sdk.term();
    EXPECT_TRUE(exists(dir.file("syslog0.txt")));
    brv_sdk_unload();
    EXPECT_EQ(KX_brv_api, nullptr);
    EXPECT_EQ(KX_alloc_test_live_blocks(), 0u);
  }
}

}  // namespace
