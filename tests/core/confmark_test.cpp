// Configuration marks, state flags and the custom logo.
#include <gtest/gtest.h>

#include <cstring>

#include "core/lib/test_hooks.h"
#include "core/store/confmark.h"
#include "core/lib/host_api.h"
#include "core/lib/kx_alloc.h"

namespace {

// Copies the text without its terminator into a tracked block. The logo code takes the block over
// and releases it, so the tests never free it.
unsigned char* tracked_bytes(const char* text) {
  auto* p = static_cast<unsigned char*>(KX_malloc(std::strlen(text)));
  std::memcpy(p, text, std::strlen(text));
  return p;
}

TEST(ConfMark, SetAndClear) {
  kelvo_confmark_clear();
  EXPECT_EQ(kelvo_confmark_set(KX_CONFMARK_LOCAL), 1);
  // Marks add up: 1 for the local one and 2 for the remote one give 3.
  EXPECT_EQ(kelvo_confmark_set(KX_CONFMARK_REMOTE), 3);
  EXPECT_EQ(kelvo_config_flags(), 3);
  kelvo_confmark_clear();
  EXPECT_EQ(kelvo_config_flags(), 0);
}

TEST(ConfMark, StateFlags) {
  HostApi api{};
  KX_brv_api = &api;
  EXPECT_EQ(kelvo_state_flags(), 0);
  api.config.read_only_count = 1;
  EXPECT_EQ(kelvo_state_flags(), KX_STATE_NO_UPGRADE);
  api.config.read_only_count = 0;
  api.control.upgrade_inhibit = "busy";
  api.control.reboot_inhibit = "busy";
  // Value 2 raises the storage flag and value 1, further down, does not.
  api.config.flags = 2;
  EXPECT_EQ(kelvo_state_flags(), KX_STATE_NO_UPGRADE | KX_STATE_NO_REBOOT | KX_STATE_STORAGE_FLAG);
  api.config.flags = 1;
  api.control.upgrade_inhibit = nullptr;
  EXPECT_EQ(kelvo_state_flags(), KX_STATE_NO_REBOOT);
  // The record is a local variable, so the global pointer must not outlive it.
  KX_brv_api = nullptr;
}

TEST(CustomLogo, HoldReplaceRemove) {
  const std::size_t blocks = KX_alloc_test_live_blocks();
  // The result is -1 for an accepted, a refused and a removed logo alike, so the checks look at
  // the logo held instead.
  EXPECT_EQ(CGI_create_logo_file("png", 1700000000ul, tracked_bytes("PNGDATA"), 7), -1);
  unsigned long ts = 0;
  EXPECT_STREQ(CGI_get_logo_file_type(&ts), "png");
  EXPECT_EQ(ts, 1700000000ul);
  EXPECT_STREQ(CGI_logo_filename(), "/cust_logo.png");
  EXPECT_EQ(logo_binary_len, 7);

  // A type that could leave the URL path is refused; the logo held stays.
  EXPECT_EQ(CGI_create_logo_file("png/../x", 5, tracked_bytes("EVIL"), 4), -1);
  EXPECT_STREQ(CGI_get_logo_file_type(nullptr), "png");
  EXPECT_EQ(std::memcmp(logo_binary_data, "PNGDATA", 7), 0);

  // Long types are cut to 15 characters; the old bytes are released.
  EXPECT_EQ(CGI_create_logo_file("abcdefghijklmnopq", 6, tracked_bytes("GIF"), 3), -1);
  EXPECT_STREQ(CGI_get_logo_file_type(nullptr), "abcdefghijklmno");
  // One block more than at the start: the bytes of the replaced and of the refused logo are both
  // released.
  EXPECT_EQ(KX_alloc_test_live_blocks(), blocks + 1);

  // A null type removes the logo, after which the time stamp reads 0.
  EXPECT_EQ(CGI_create_logo_file(nullptr, 0, nullptr, 0), -1);
  EXPECT_EQ(CGI_get_logo_file_type(&ts), nullptr);
  EXPECT_EQ(ts, 0u);
  EXPECT_EQ(KX_alloc_test_live_blocks(), blocks);
}

}  // namespace
