// The random-byte source: the HMAC-DRBG against NIST's CAVP answers, the
// buffer contract (null, zero, exact lengths, requests above the DRBG's
// limit), independence from the C library's rand()/srand(), seeding and
// reseeding from the entropy source, the fallback when it fails, and a coarse
// check of the byte distribution.
#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dlfcn.h>
#include <set>
#include <string>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include "core/lib/host_api.h"
#include "crypto/random.h"
#include "crypto/test_hooks.h"
#include "tests/support/test_support.h"

using brv_test::from_hex;
using brv_test::to_hex;
using Bytes = std::vector<std::uint8_t>;

// ---------------------------------------------------------------------------
// Every call of the C library's generators from anywhere in this program (the
// module's code is linked into it) lands here first and is counted.
// ---------------------------------------------------------------------------
namespace {
std::atomic<int> g_libc_rand_calls{0};

template <typename Fn>
Fn next_symbol(const char* name) {
  return reinterpret_cast<Fn>(dlsym(RTLD_NEXT, name));
}
}  // namespace

extern "C" int rand() noexcept {
  ++g_libc_rand_calls;
  static auto real = next_symbol<int (*)()>("rand");
  return real ? real() : 0;
}

extern "C" long random() noexcept {
  ++g_libc_rand_calls;
  static auto real = next_symbol<long (*)()>("random");
  return real ? real() : 0;
}

extern "C" int rand_r(unsigned* seed) noexcept {
  ++g_libc_rand_calls;
  static auto real = next_symbol<int (*)(unsigned*)>("rand_r");
  return real ? real(seed) : 0;
}

namespace {

// --- Log capture -------------------------------------------------------------
std::vector<std::string>* g_lines = nullptr;

void capture_entry(int level, const char* format, va_list args) {
  char buf[1024];
  std::vsnprintf(buf, sizeof buf, format, args);
  if (g_lines) g_lines->push_back(std::to_string(level) + " " + buf);
}

class LogCapture {
 public:
  LogCapture() : saved_(KX_brv_api) {
    std::memset(&api_, 0, sizeof api_);
    api_.log.entry = capture_entry;
    KX_brv_api = &api_;
    g_lines = &lines_;
  }
  ~LogCapture() {
    g_lines = nullptr;
    KX_brv_api = saved_;
  }
  int count(const std::string& text) const {
    int n = 0;
    for (const auto& l : lines_) n += l.find(text) != std::string::npos;
    return n;
  }

 private:
  HostApi api_;
  HostApi* saved_;
  std::vector<std::string> lines_;
};

// --- Entropy sources for the tests ------------------------------------------
int g_source_calls = 0;
std::size_t g_source_len = 0;

int counting_source(std::uint8_t* out, std::size_t len) {
  ++g_source_calls;
  g_source_len = len;
  return hq_encr_platform_entropy(out, len);
}

int failing_source(std::uint8_t* out, std::size_t len) {
  ++g_source_calls;
  std::memset(out, 0, len);
  return -1;
}

class RandomSource : public testing::Test {
 protected:
  void SetUp() override {
    g_source_calls = 0;
    g_source_len = 0;
  }
  void TearDown() override { hq_encr_set_entropy_source(nullptr); }
};

Bytes draw(int n) {
  Bytes b(static_cast<std::size_t>(n));
  hq_encr_get_random_string(b.data(), n);
  return b;
}

}  // namespace

// ---------------------------------------------------------------------------
// HMAC-DRBG known answers (NIST CAVP HMAC_DRBG.rsp, SHA-256, no prediction
// resistance): the second 1024-bit generate after instantiation, without and
// with a reseed in between.
// ---------------------------------------------------------------------------
TEST(HmacDrbg, CavpVectors) {
  struct Case {
    const char* entropy;
    const char* nonce;
    const char* reseed;  // null: no reseed
    const char* expect;
  } cases[] = {
      {"ca851911349384bffe89de1cbdc46e6831e44d34a4fb935ee285dd14b71a7488",
       "659ba96c601dc69fc902940805ec0ca8", nullptr,
       "e528e9abf2dece54d47c7e75e5fe302149f817ea9fb4bee6f4199697d04d5b89d54fbb978a15b5c443c9ec2103"
       "6d2460b6f73ebad0dc2aba6e624abf07745bc107694bb7547bb0995f70de25d6b29e2d3011bb19d27676c07162"
       "c8b5ccde0668961df86803482cb37ed6d5c0bb8d50cf1f50d476aa0458bdaba806f48be9dcb8"},
      {"06032cd5eed33f39265f49ecb142c511da9aff2af71203bffaf34a9ca5bd9c0d",
       "0e66f71edc43e42a45ad3c6fc6cdc4df",
       "01920a4e669ed3a85ae8a33b35a74ad7fb2a6bb4cf395ce00334a9c9a5a5d552",
       "76fc79fe9b50beccc991a11b5635783a83536add03c157fb30645e611c2898bb2b1bc215000209208cd506cb28"
       "da2a51bdb03826aaf2bd2335d576d519160842e7158ad0949d1a9ec3e66ea1b1a064b005de914eac2e9d4f2d72"
       "a8616a80225422918250ff66a41bd2f864a6a38cc5b6499dc43f7f2bd09e1e0f8f5885935124"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.entropy);
    const Bytes entropy = from_hex(c.entropy), nonce = from_hex(c.nonce);
    HmacDrbg d;
    hmac_drbg_instantiate(&d, entropy.data(), entropy.size(), nonce.data(), nonce.size(),
                          nullptr, 0);
    if (c.reseed) {
      const Bytes reseed = from_hex(c.reseed);
      hmac_drbg_reseed(&d, reseed.data(), reseed.size(), nullptr, 0);
    }
    std::uint8_t out[128];
    hmac_drbg_generate(&d, out, sizeof out, nullptr, 0);
    hmac_drbg_generate(&d, out, sizeof out, nullptr, 0);
    EXPECT_EQ(to_hex(out, sizeof out), c.expect);
    EXPECT_EQ(d.reseed_counter, 3u);
  }
}

// Additional input changes the stream; odd lengths are prefixes of the
// whole-block output of the same state.
TEST(HmacDrbg, AdditionalInputAndPartialBlocks) {
  const Bytes seed(48, 0x42);
  HmacDrbg a, b;
  hmac_drbg_instantiate(&a, seed.data(), 32, seed.data() + 32, 16, nullptr, 0);
  b = a;
  std::uint8_t x[64], y[45];
  hmac_drbg_generate(&a, x, sizeof x, nullptr, 0);
  hmac_drbg_generate(&b, y, sizeof y, nullptr, 0);
  EXPECT_EQ(to_hex(y, sizeof y), to_hex(x, sizeof y));

  HmacDrbg c;
  hmac_drbg_instantiate(&c, seed.data(), 32, seed.data() + 32, 16, nullptr, 0);
  const std::uint8_t extra[3] = {1, 2, 3};
  std::uint8_t z[64];
  hmac_drbg_generate(&c, z, sizeof z, extra, sizeof extra);
  EXPECT_NE(to_hex(z, sizeof z), to_hex(x, sizeof x));
}

// ---------------------------------------------------------------------------
// The module's random bytes
// ---------------------------------------------------------------------------
// Exactly `length` bytes are written: guard bytes on both sides stay as they
// were, for lengths around the DRBG's block and request sizes.
TEST_F(RandomSource, WritesExactlyLengthBytes) {
  hq_encr_get_random_string(nullptr, 16);  // a null buffer is a no-op
  for (int len : {0, -1, -100}) {
    Bytes buf(32, 0xa5);
    hq_encr_get_random_string(buf.data() + 16, len);
    EXPECT_EQ(buf, Bytes(32, 0xa5)) << len;
  }

  std::set<std::uint8_t> singles;
  for (int i = 0; i < 64; ++i) {
    std::uint8_t buf[3] = {0xa5, 0xa5, 0xa5};
    hq_encr_get_random_string(buf + 1, 1);
    EXPECT_EQ(buf[0], 0xa5);
    EXPECT_EQ(buf[2], 0xa5);
    singles.insert(buf[1]);
  }
  EXPECT_GT(singles.size(), 32u) << "length 1 writes one fresh byte each time";

  for (int len : {2, 15, 16, 31, 32, 33, 100, 65535, 65536, 65537, 200000}) {
    SCOPED_TRACE(len);
    Bytes buf(static_cast<std::size_t>(len) + 32, 0xa5);
    hq_encr_get_random_string(buf.data() + 16, len);
    for (int i = 0; i < 16; ++i) {
      ASSERT_EQ(buf[i], 0xa5);
      ASSERT_EQ(buf[buf.size() - 1 - i], 0xa5);
    }
    // No stretch of 32 bytes repeats the sentinel or the stretch before it.
    for (std::size_t off = 16; off + 64 <= buf.size() - 16; off += 4096) {
      EXPECT_NE(Bytes(buf.begin() + off, buf.begin() + off + 32), Bytes(32, 0xa5));
      EXPECT_NE(Bytes(buf.begin() + off, buf.begin() + off + 32),
                Bytes(buf.begin() + off + 32, buf.begin() + off + 64));
    }
  }
}

TEST_F(RandomSource, CallsDifferAndNeverUseTheCLibraryGenerator) {
  // The counter sees calls from anywhere in the program.
  auto* resolved = reinterpret_cast<int (*)()>(dlsym(RTLD_DEFAULT, "rand"));
  ASSERT_EQ(resolved, &rand);
  const int before_probe = g_libc_rand_calls;
  (void)resolved();
  ASSERT_EQ(g_libc_rand_calls, before_probe + 1);

  const int before = g_libc_rand_calls;
  std::set<std::string> seen;
  for (int i = 0; i < 100; ++i) {
    std::srand(1);
    seen.insert(to_hex(draw(16).data(), 16));
  }
  hq_encr_set_entropy_source(nullptr);  // a reseed, too, uses no rand()
  (void)draw(4096);
  EXPECT_EQ(g_libc_rand_calls, before) << "rand(), random() or rand_r() was called";
  EXPECT_EQ(seen.size(), 100u) << "srand(1) before each call does not repeat the bytes";
}

// Two processes that start from the same state, seed the C generator alike
// and draw in the same second still differ, because a fresh seed comes from
// the platform: the bytes cannot be reproduced from a clock or srand().
TEST_F(RandomSource, SeparateProcessesDiffer) {
  (void)draw(16);  // the parent is seeded; each child starts from its state
  auto child_bytes = []() -> std::string {
    int fds[2];
    if (pipe(fds) != 0) return "";
    const pid_t pid = fork();
    if (pid == 0) {
      close(fds[0]);
      hq_encr_set_entropy_source(nullptr);  // what a freshly started module does first
      std::srand(1);
      std::uint8_t b[32];
      hq_encr_get_random_string(b, sizeof b);
      const ssize_t w = write(fds[1], b, sizeof b);
      _exit(w == static_cast<ssize_t>(sizeof b) ? 0 : 1);
    }
    close(fds[1]);
    std::uint8_t b[32];
    std::size_t got = 0;
    while (got < sizeof b) {
      const ssize_t n = read(fds[0], b + got, sizeof b - got);
      if (n <= 0) break;
      got += static_cast<std::size_t>(n);
    }
    close(fds[0]);
    int status = 0;
    waitpid(pid, &status, 0);
    if (got != sizeof b || !WIFEXITED(status) || WEXITSTATUS(status) != 0) return "";
    return to_hex(b, sizeof b);
  };
  const std::string a = child_bytes(), b = child_bytes();
  ASSERT_EQ(a.size(), 64u);
  ASSERT_EQ(b.size(), 64u);
  EXPECT_NE(a, b);
}

// The first request after a source change seeds from it (48 bytes: entropy and
// nonce); then one reseed per 1024 requests.
TEST_F(RandomSource, SeedsAndReseedsFromTheEntropySource) {
  hq_encr_set_entropy_source(counting_source);
  EXPECT_EQ(g_source_calls, 0) << "seeding waits for the first request";
  (void)draw(8);
  EXPECT_EQ(g_source_calls, 1);
  EXPECT_EQ(g_source_len, 48u);
  for (int i = 1; i < 1024; ++i) (void)draw(1);
  EXPECT_EQ(g_source_calls, 1);
  (void)draw(1);
  EXPECT_EQ(g_source_calls, 2);
}

// Without platform entropy the source still fills buffers, says so once in
// the log, and tries the platform again on every request until it answers.
TEST_F(RandomSource, FailingEntropySourceIsLoggedAndRetried) {
  LogCapture log;
  const char* kLine = "Random source: no entropy from the platform";
  hq_encr_set_entropy_source(failing_source);
  const Bytes a = draw(32), b = draw(32);
  EXPECT_NE(a, b);
  EXPECT_NE(a, Bytes(32, 0));
  EXPECT_EQ(g_source_calls, 2);
  EXPECT_EQ(log.count(kLine), 1);
  EXPECT_EQ(log.count(std::string("3 ") + kLine), 1) << "logged as an error";

  hq_encr_set_entropy_source(counting_source);
  (void)draw(32);
  (void)draw(32);
  EXPECT_EQ(g_source_calls, 3) << "one strong seed, then no more retries";
  EXPECT_EQ(log.count(kLine), 1);

  // A later failure is reported again.
  hq_encr_set_entropy_source(failing_source);
  (void)draw(1);
  EXPECT_EQ(log.count(kLine), 2);
}

TEST_F(RandomSource, PlatformSourceFills) {
  Bytes a(48, 0), b(48, 0);
  ASSERT_EQ(hq_encr_platform_entropy(a.data(), a.size()), 0);
  ASSERT_EQ(hq_encr_platform_entropy(b.data(), b.size()), 0);
  EXPECT_NE(a, b);
  EXPECT_NE(a, Bytes(48, 0));
}

// Byte frequencies of 1 MiB (256 KiB in the emulated build) against the
// uniform distribution: chi-square with 255 degrees of freedom has mean 255
// and deviation 22.6, so 400 is far in the tail for a sound source and far
// below what a stuck or biased byte gives.
TEST_F(RandomSource, ByteFrequenciesAreUniform) {
  const int n = brv_test::cross_build() ? (256 << 10) : (1 << 20);
  const Bytes data = draw(n);
  double counts[256] = {};
  for (auto v : data) counts[v] += 1;
  const double expect = n / 256.0;
  double chi2 = 0;
  for (double c : counts) chi2 += (c - expect) * (c - expect) / expect;
  EXPECT_LT(chi2, 400.0);
  EXPECT_GT(chi2, 150.0) << "too even to be random";
}
