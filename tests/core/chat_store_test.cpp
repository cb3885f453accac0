// Chat store: the cut to the last 4000 bytes with its marker, reading from a
// remembered offset, the old file name, and appends that fail.
#include <gtest/gtest.h>

#include <cerrno>
#include <string>

#include "core/lib/brv_lib.h"
#include "core/store/chat_store.h"
#include "core/lib/host_api.h"
#include "platform/vx/vx.h"
#include "tests/support/test_support.h"

namespace {

using brv_test::file_exists;
using brv_test::read_file;
using brv_test::write_file;

// Drives the chat store through the function table that brv_chat_initialize fills, and checks each
// result against the raw bytes of chat.log. The config path must point at the test's own temporary
// directory before initialization, since the store keeps its file there. The tests rely on sizes:
// append returns the new length of the whole file, info returns the same figure, and a reader can
// use it later as the offset to resume from. Injected system call failures are reset before and
// after each test so that none carries over.
class ChatTest : public ::testing::Test {
 protected:
  void SetUp() override {
    vx_sys_reset();
    brv_lib_set_config_path(dir_.path().c_str(), ".", 0);
    ASSERT_EQ(brv_chat_initialize(&ops_, 0), 0);
  }
  void TearDown() override {
    vx_sys_reset();
    brv_lib_map_config_path_destroy();
  }
  std::string chat() const { return read_file(dir_.file("chat.log")); }

  brv_test::TempDir dir_;
  ChatOps ops_{};
};

// Builds the expected bytes of one record, ending in a blank line: "t2", "B", "second" gives "[t2
// - B]\nsecond\n\n".
std::string message(const char* first, const char* second, const char* text) {
  return std::string("[") + first + " - " + second + "]\n" + text + "\n\n";
}

TEST_F(ChatTest, AppendKeepsTheTailAndMarksTheCut) {
  // A missing file gives -1, which keeps it apart from an empty one, for which info returns 0.
  EXPECT_EQ(ops_.info(nullptr), -1);
  const std::string m1 = message("2024-01-02 03:04:05", "AB", "hello");
  EXPECT_EQ(ops_.append("2024-01-02 03:04:05", "AB", "hello"), static_cast<long>(m1.size()));
  EXPECT_EQ(chat(), m1);

  // The limit applies to the old content before the new message is added: 4000 bytes stay whole,
  // while 4001 lose their first byte and gain the marker.
  const struct {
    std::size_t size;
    bool marker;
  } cases[] = {{3999, false}, {4000, false}, {4001, true}, {5000, true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.size);
    std::string old;
    // The running alphabet makes neighbouring bytes differ, so a cut that is off by one shows up
    // in the comparison.
    for (std::size_t i = 0; i < c.size; ++i) old.push_back(static_cast<char>('a' + i % 26));
    write_file(dir_.file("chat.log"), old);
    const std::string m = message("t", "Anonymous", "next");
    long size = ops_.append("t", "Anonymous", "next");
    // For 5000 old bytes the kept part starts at byte 1000, and the file ends up with 4000 + 15 +
    // 22 = 4037 bytes.
    std::string want = old.substr(old.size() > 4000 ? old.size() - 4000 : 0);
    if (c.marker) want += "\r\n[truncated]\r\n";
    want += m;
    EXPECT_EQ(chat(), want);
    EXPECT_EQ(size, static_cast<long>(want.size()));
    EXPECT_EQ(ops_.info(nullptr), size);
  }
  EXPECT_EQ(std::string(KX_CHAT_TRUNCATED).size(), 15u);
}

TEST_F(ChatTest, ReadFromRememberedOffset) {
  ops_.append("t1", "A", "first");
  // The size after the first append is the offset at which the second message starts.
  long first_end = ops_.info(nullptr);
  ops_.append("t2", "B", "second");

  std::FILE* f = ops_.open(first_end);
  ASSERT_NE(f, nullptr);
  char line[64];
  ASSERT_EQ(ops_.read_line(f, line, sizeof line), 1);
  EXPECT_STREQ(line, "[t2 - B]\n");
  // Reading to the end matters: close returns the position reached, which equals the file size
  // only then.
  while (ops_.read_line(f, line, sizeof line) == 1) {
  }
  EXPECT_EQ(ops_.close(f), ops_.info(nullptr));

  // Beyond the end (the file was cut since): from the start.
  f = ops_.open(1000000);
  ASSERT_NE(f, nullptr);
  ASSERT_EQ(ops_.read_line(f, line, sizeof line), 1);
  EXPECT_STREQ(line, "[t1 - A]\n");
  ops_.close(f);

  int age = -1;
  EXPECT_GT(ops_.info(&age), 0);
  EXPECT_GE(age, 0);
  EXPECT_LT(age, 60);
  EXPECT_EQ(ops_.delete_file(), 0);
  EXPECT_EQ(ops_.open(0), nullptr);
  EXPECT_EQ(ops_.info(nullptr), -1);
  EXPECT_NE(ops_.delete_file(), 0);
  write_file(dir_.file("chat.log"), "");
  EXPECT_EQ(ops_.info(&age), 0);
}

TEST_F(ChatTest, FailedAppendKeepsTheHistory) {
  ops_.append("t0", "A", "kept message");
  const std::string before = chat();
  for (VxSysCall call : {VX_SYS_OPEN, VX_SYS_FWRITE, VX_SYS_FSYNC, VX_SYS_RENAME}) {
    SCOPED_TRACE(vx_sys_name(call));
    vx_sys_fail(call, ENOSPC, 0, 1);
    // A failed append returns 0, leaves chat.log as it was and removes its temporary file,
    // whichever step failed.
    EXPECT_EQ(ops_.append("t1", "B", "lost"), 0);
    vx_sys_reset();
    EXPECT_EQ(chat(), before);
    EXPECT_FALSE(file_exists(dir_.file("chat.log.tmp")));
  }
  // A later write fails after the first pieces went out.
  vx_sys_fail(VX_SYS_FWRITE, EIO, 3, 1);
  EXPECT_EQ(ops_.append("t1", "B", "lost"), 0);
  vx_sys_reset();
  EXPECT_EQ(chat(), before);
  EXPECT_GT(ops_.append("t2", "C", "works again"), static_cast<long>(before.size()));
}

TEST_F(ChatTest, Migration) {
  write_file(dir_.file("chat.log.cfg"), "old chat\n");
  ChatOps ops{};
  ASSERT_EQ(brv_chat_initialize(&ops, 1), 0);
  EXPECT_EQ(chat(), "old chat\n");
  EXPECT_FALSE(file_exists(dir_.file("chat.log.cfg")));

  // With both files present the current one wins, and the old one is left in place.
  write_file(dir_.file("chat.log.cfg"), "older\n");
  ASSERT_EQ(brv_chat_initialize(&ops, 1), 0);
  EXPECT_EQ(chat(), "old chat\n");
  EXPECT_TRUE(file_exists(dir_.file("chat.log.cfg")));

  // Without the flag nothing is renamed.
  ASSERT_EQ(ops.delete_file(), 0);
  // The old file from the previous step still exists here, so a missing chat.log shows that the
  // flag decides.
  ASSERT_EQ(brv_chat_initialize(&ops, 0), 0);
  EXPECT_FALSE(file_exists(dir_.file("chat.log")));
}

}  // namespace
