// Tests of the growable buffer: the first-allocation rule, doubling up to the
// limit, the refusals with their exact log lines, the appending operations
// (text, bytes, lines from a stream, socket reads) and heap exhaustion.
#include "core/lib/dynbuf.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <cstring>
#include <netinet/in.h>
#include <string>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>
#include <utility>
#include <vector>

#include "core/lib/host_api.h"
#include "core/lib/kx_alloc.h"
#include "core/lib/kx_syslog.h"
#include "core/lib/test_hooks.h"
#include "platform/vx/vx.h"
#include "tests/support/test_support.h"

namespace {

std::vector<std::pair<int, std::string>> g_lines;

void capture(int level, const char* format, va_list args) {
  char text[512];
  std::vsnprintf(text, sizeof text, format, args);
  g_lines.emplace_back(level, text);
}

class DynbufTest : public ::testing::Test {
 protected:
  void SetUp() override {
    g_lines.clear();
    tracked_ = KX_alloc_test_live_blocks();
  }
  void TearDown() override {
    dynbuf_test_fail_heap(0);
    vx_sys_reset();
    // The buffer takes nothing from the tracked allocator.
    EXPECT_EQ(KX_alloc_test_live_blocks(), tracked_);
  }
  std::size_t tracked_ = 0;
};

std::string content(const dynbuf* b) { return std::string(dynbuf_access(b), dynbuf_len(b)); }

TEST_F(DynbufTest, FirstAllocation) {
  struct Case {
    std::size_t limit, need;
    std::size_t allocated;  // 0: refused
    const char* line;
  };
  const Case cases[] = {
      {0x8000, 1, 64, nullptr},
      {0x400000, 1, 64, nullptr},
      {40, 1, 40, nullptr},  // a limit below 64 is taken whole at once
      {0x8000, 100, 100, nullptr},
      {64, 64, 64, nullptr},
      {0, 1, 0, "cfg: Initial allocation of 1 bytes failed (more than sane limit 0)"},
      {64, 65, 0, "cfg: Initial allocation of 65 bytes failed (more than sane limit 64)"},
  };
  for (const Case& c : cases) {
    g_lines.clear();
    dynbuf* b = dynbuf_open("cfg", capture, c.limit);
    ASSERT_NE(b, nullptr);
    char* data = dynbuf_resize(b, c.need);
    if (c.allocated != 0) {
      EXPECT_NE(data, nullptr) << c.limit << "/" << c.need;
      EXPECT_EQ(b->allocated, c.allocated) << c.limit << "/" << c.need;
      EXPECT_TRUE(g_lines.empty());
    } else {
      EXPECT_EQ(data, nullptr);
      EXPECT_EQ(b->data, nullptr);
      EXPECT_EQ(b->allocated, 0u);
      ASSERT_EQ(g_lines.size(), 1u);
      EXPECT_EQ(g_lines[0].first, 2);
      EXPECT_EQ(g_lines[0].second, c.line);
    }
    dynbuf_close(b);
  }
}

TEST_F(DynbufTest, DoublesUpToTheLimitThenRefusesAndDropsTheContent) {
  dynbuf* b = dynbuf_open(nullptr, capture, 0x8000);
  ASSERT_NE(b, nullptr);
  EXPECT_STREQ(b->name, "dynbuf");
  std::vector<std::size_t> sizes;
  for (std::size_t i = 0; i < 0x8000; ++i) {
    ASSERT_EQ(dynbuf_fputc(b, 'a' + static_cast<int>(i % 26), 0), 'a' + static_cast<int>(i % 26));
    if (sizes.empty() || sizes.back() != b->allocated) sizes.push_back(b->allocated);
  }
  const std::vector<std::size_t> expected = {64, 128, 256, 512, 1024, 2048, 4096, 8192, 16384, 32768};
  EXPECT_EQ(sizes, expected);
  EXPECT_EQ(dynbuf_len(b), 0x8000u);
  EXPECT_EQ(dynbuf_freelen(b), 0u);
  EXPECT_TRUE(g_lines.empty());

  // One byte more than the limit: refused, logged, and the content is gone.
  EXPECT_EQ(dynbuf_fputc(b, 'z', 0), -1);
  ASSERT_EQ(g_lines.size(), 1u);
  EXPECT_EQ(g_lines[0].first, 2);
  EXPECT_EQ(g_lines[0].second, "dynbuf: Increase allocation to 32769 bytes failed (more than sane limit 32768)");
  EXPECT_EQ(b->data, nullptr);
  EXPECT_EQ(dynbuf_len(b), 0u);
  EXPECT_EQ(b->allocated, 0u);

  // The record is still usable.
  EXPECT_NE(dynbuf_memcpy(b, "ok", 2, 0), nullptr);
  EXPECT_EQ(content(b), "ok");
  dynbuf_close(b);
}

TEST_F(DynbufTest, GrowthIsCappedAtALimitThatIsNoPowerOfTwo) {
  struct Case {
    std::size_t limit;
    std::vector<std::size_t> sizes;
  };
  const Case cases[] = {{100, {64, 100}}, {1000, {64, 128, 256, 512, 1000}}, {65, {64, 65}}};
  for (const Case& c : cases) {
    dynbuf* b = dynbuf_open("n", capture, c.limit);
    std::vector<std::size_t> sizes;
    for (std::size_t i = 0; i < c.limit; ++i) {
      ASSERT_NE(dynbuf_memcpy(b, "x", 1, 0), nullptr) << c.limit << " at " << i;
      if (sizes.empty() || sizes.back() != b->allocated) sizes.push_back(b->allocated);
    }
    EXPECT_EQ(sizes, c.sizes) << c.limit;
    EXPECT_EQ(dynbuf_memcpy(b, "x", 1, 0), nullptr);
    dynbuf_close(b);
  }
}

TEST_F(DynbufTest, RefusalReachesTheSystemLogAsCritical) {
  HostApi api{};
  ASSERT_EQ(brv_log_initialize(&api, KX_LOG_DEFAULT_CAP), 0);
  KX_brv_api = &api;
  dynbuf* b = dynbuf_open("brvconfigunixfileload", KX_vsyslog, 0x8000);
  ASSERT_NE(b, nullptr);
  EXPECT_EQ(dynbuf_resize(b, 0x8001), nullptr);
  std::vector<std::string> got;
  api.log.dump(&got,
               [](void* ctx, const LogEntry* e, int) {
                 static_cast<std::vector<std::string>*>(ctx)->push_back(std::string(e->level_name) + ": " + e->text);
                 return 0;
               },
               1, 0);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0],
            "crit: brvconfigunixfileload: Initial allocation of 32769 bytes failed (more than sane limit 32768)");
  dynbuf_close(b);
  logclear();
  KX_brv_api = nullptr;
}

TEST_F(DynbufTest, SprintfCutsToTheBoundAndTerminates) {
  dynbuf* b = dynbuf_open("t", capture, 0x8000);
  EXPECT_EQ(dynbuf_sprintf(b, 5, "%s", "hello world"), 5u);
  EXPECT_EQ(content(b), "hello");
  EXPECT_EQ(dynbuf_access(b)[dynbuf_len(b)], '\0');
  EXPECT_EQ(dynbuf_sprintf(b, 40, "-%d-%s", 42, "x"), 5u);
  EXPECT_STREQ(dynbuf_access(b), "hello-42-x");
  EXPECT_EQ(dynbuf_len(b), 10u);
  EXPECT_EQ(dynbuf_sprintf(b, 10, "%s", ""), 0u);
  EXPECT_EQ(dynbuf_len(b), 10u);
  // The bound is reserved in full before formatting.
  dynbuf* small = dynbuf_open("s", capture, 16);
  EXPECT_EQ(dynbuf_sprintf(small, 16, "%s", "a"), 0u);
  EXPECT_EQ(g_lines.size(), 1u);
  dynbuf_close(small);
  dynbuf_close(b);
}

TEST_F(DynbufTest, MemcpyAndFputcReserveTheirExtraRoom) {
  dynbuf* b = dynbuf_open("t", capture, 0x8000);
  char* copy = dynbuf_memcpy(b, "abc", 3, 100);
  ASSERT_NE(copy, nullptr);
  EXPECT_EQ(copy, dynbuf_access(b));
  EXPECT_GE(dynbuf_freelen(b), 100u);
  copy = dynbuf_memcpy(b, "de", 2, 0);
  EXPECT_EQ(copy, dynbuf_access(b) + 3);
  EXPECT_EQ(dynbuf_access_end(b), dynbuf_access(b) + 5);
  EXPECT_EQ(dynbuf_fputc(b, 0xF6, 10), 0xF6);  // a byte above 127 comes back unsigned
  EXPECT_EQ(content(b), "abcde\xF6");
  EXPECT_NE(dynbuf_memcpy(b, nullptr, 0, 0), nullptr);
  EXPECT_EQ(dynbuf_len(b), 6u);

  dynbuf_reuse(b);
  EXPECT_EQ(dynbuf_len(b), 0u);
  EXPECT_NE(dynbuf_access(b), nullptr);  // the block is kept
  std::size_t kept = b->allocated;
  dynbuf_cleanup(b);
  EXPECT_EQ(dynbuf_access(b), nullptr);
  EXPECT_EQ(b->allocated, 0u);
  EXPECT_GT(kept, 0u);
  dynbuf_close(b);
  dynbuf_close(nullptr);
}

TEST_F(DynbufTest, FgetsReadsLinesAndTheLastOneWithoutLineEnd) {
  brv_test::TempDir dir;
  std::string longline(5000, 'L');
  brv_test::write_file(dir.file("in.txt"), "one\ntwo\n" + longline + "\nlast");
  std::FILE* f = std::fopen(dir.file("in.txt").c_str(), "r");
  ASSERT_NE(f, nullptr);
  dynbuf* b = dynbuf_open("lines", capture, 0x8000);

  // Without reuse the lines pile up and the whole content comes back.
  ASSERT_NE(dynbuf_fgets(b, f), nullptr);
  char* all = dynbuf_fgets(b, f);
  ASSERT_NE(all, nullptr);
  EXPECT_STREQ(all, "one\ntwo\n");
  EXPECT_EQ(dynbuf_len(b), 8u);

  dynbuf_reuse(b);
  char* line = dynbuf_fgets(b, f);
  ASSERT_NE(line, nullptr);
  EXPECT_EQ(std::string(line), longline + "\n");
  EXPECT_EQ(b->allocated, 8192u);  // grown by doubling from the first 64 bytes

  dynbuf_reuse(b);
  line = dynbuf_fgets(b, f);
  ASSERT_NE(line, nullptr);
  EXPECT_STREQ(line, "last");
  EXPECT_EQ(dynbuf_len(b), 4u);

  dynbuf_reuse(b);
  EXPECT_EQ(dynbuf_fgets(b, f), nullptr);  // end of file, nothing read
  EXPECT_EQ(dynbuf_len(b), 0u);
  std::fclose(f);

  // A line longer than the limit: refused with the log line, the content dropped.
  brv_test::write_file(dir.file("big.txt"), std::string(100, 'B') + "\n");
  f = std::fopen(dir.file("big.txt").c_str(), "r");
  dynbuf* tight = dynbuf_open("tight", capture, 64);
  EXPECT_EQ(dynbuf_fgets(tight, f), nullptr);
  ASSERT_EQ(g_lines.size(), 1u);
  EXPECT_EQ(g_lines[0].second, "tight: Increase allocation to 65 bytes failed (more than sane limit 64)");
  EXPECT_EQ(dynbuf_len(tight), 0u);
  std::fclose(f);
  dynbuf_close(tight);
  dynbuf_close(b);
}

// A connected TCP pair on the loopback address, as the module's sockets are.
struct TcpPair {
  int client = -1, server = -1;
  TcpPair() {
    int listener = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    if (bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 && listen(listener, 1) == 0 &&
        getsockname(listener, reinterpret_cast<sockaddr*>(&addr), &len) == 0) {
      client = socket(AF_INET, SOCK_STREAM, 0);
      if (connect(client, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) server = accept(listener, nullptr, nullptr);
    }
    close(listener);
  }
  ~TcpPair() {
    if (client >= 0) close(client);
    if (server >= 0) close(server);
  }
};

// Waits until the bytes sent are pending at the receiver.
void wait_pending(int fd, int bytes) {
  for (int i = 0; i < 200; ++i) {
    int pending = 0;
    if (ioctl(fd, FIONREAD, &pending) == 0 && pending >= bytes) return;
    usleep(5000);
  }
}

TEST_F(DynbufTest, RecvAppendsPendingBytes) {
  TcpPair p;
  ASSERT_GE(p.server, 0);
  dynbuf* b = dynbuf_open("web", capture, 0x8000);
  ASSERT_NE(dynbuf_memcpy(b, "GET ", 4, 0), nullptr);

  // Nothing pending: a receive of length 0, whose result comes back unchanged.
  char dummy;
  ssize_t direct = recv(p.server, &dummy, 0, MSG_DONTWAIT);
  EXPECT_EQ(dynbuf_recv(p.server, b, 0, 0, MSG_DONTWAIT), direct);
  EXPECT_EQ(content(b), "GET ");

  ASSERT_EQ(send(p.client, "/index.html", 11, 0), 11);
  wait_pending(p.server, 11);
  EXPECT_EQ(dynbuf_recv(p.server, b, 0, 1, MSG_DONTWAIT), 11);
  EXPECT_EQ(content(b), "GET /index.html");
  EXPECT_GE(dynbuf_freelen(b), 1u);

  // An explicit size reads at most that much.
  ASSERT_EQ(send(p.client, "abcdef", 6, 0), 6);
  wait_pending(p.server, 6);
  EXPECT_EQ(dynbuf_recv(p.server, b, 2, 0, 0), 2);
  EXPECT_EQ(content(b), "GET /index.htmlab");

  // A failing receive returns its result and leaves the length alone.
  vx_sys_fail(VX_SYS_RECV, ECONNRESET, 0, 1);
  EXPECT_EQ(dynbuf_recv(p.server, b, 4, 0, 0), -1);
  EXPECT_EQ(dynbuf_len(b), 17u);

  // End of stream: 0 once the rest is read.
  close(p.client);
  p.client = -1;
  EXPECT_EQ(dynbuf_recv(p.server, b, 4, 0, 0), 4);
  EXPECT_EQ(dynbuf_recv(p.server, b, 4, 0, 0), 0);
  EXPECT_EQ(content(b), "GET /index.htmlabcdef");

  // The pending count of something that is no socket cannot be read.
  EXPECT_EQ(dynbuf_recv(-1, b, 0, 0, 0), -1);
  dynbuf_close(b);
}

TEST_F(DynbufTest, HeapExhaustionKeepsTheContent) {
  dynbuf_test_fail_heap(1);
  EXPECT_EQ(dynbuf_open("x", capture, 100), nullptr);

  dynbuf* b = dynbuf_open("x", capture, 0x8000);
  ASSERT_NE(b, nullptr);
  dynbuf_test_fail_heap(1);
  EXPECT_EQ(dynbuf_memcpy(b, "abc", 3, 0), nullptr);  // first block refused by the heap
  EXPECT_EQ(b->data, nullptr);

  std::string first(64, 'q');
  ASSERT_NE(dynbuf_memcpy(b, first.data(), first.size(), 0), nullptr);
  dynbuf_test_fail_heap(1);
  EXPECT_EQ(dynbuf_fputc(b, 'r', 0), -1);
  EXPECT_EQ(content(b), first);
  EXPECT_EQ(b->allocated, 64u);
  dynbuf_test_fail_heap(1);
  EXPECT_EQ(dynbuf_sprintf(b, 8, "%s", "more"), 0u);
  EXPECT_EQ(content(b), first);
  // Once the heap gives memory again the same append succeeds.
  EXPECT_EQ(dynbuf_sprintf(b, 8, "%s", "more"), 4u);
  EXPECT_EQ(content(b), first + "more");

  // A line that needs the block to grow: the part read before the heap
  // refused is not counted as content.
  brv_test::TempDir dir;
  brv_test::write_file(dir.file("line.txt"), std::string(300, 'L') + "\n");
  std::FILE* f = std::fopen(dir.file("line.txt").c_str(), "r");
  ASSERT_NE(f, nullptr);
  const std::size_t before = dynbuf_len(b);
  dynbuf_test_fail_heap(1);
  EXPECT_EQ(dynbuf_fgets(b, f), nullptr);
  EXPECT_EQ(dynbuf_len(b), before);
  EXPECT_EQ(content(b), first + "more");
  EXPECT_EQ(b->data[before], '\0');
  std::fclose(f);
  EXPECT_TRUE(g_lines.empty()) << "heap exhaustion is not a limit refusal";
  dynbuf_close(b);
}

TEST_F(DynbufTest, LogWithoutCallbackDoesNothing) {
  dynbuf* b = dynbuf_open("quiet", nullptr, 0);
  EXPECT_EQ(dynbuf_resize(b, 1), nullptr);
  dynbuf_log(b, 3, "%s", "dropped");
  dynbuf_close(b);
  dynbuf* loud = dynbuf_open("loud", capture, 0);
  dynbuf_log(loud, 4, "%s=%d", "n", 7);
  ASSERT_EQ(g_lines.size(), 1u);
  EXPECT_EQ(g_lines[0], std::make_pair(4, std::string("n=7")));
  dynbuf_close(loud);
}

}  // namespace
