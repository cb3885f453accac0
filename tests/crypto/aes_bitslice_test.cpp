// The bit-sliced CBC decryption against CBC encryption with the table cipher:
// its templates on four plain 64-bit words (the same logic as the vector
// build, on any machine), and aes_cbc_decrypt with each vector build the
// processor offers next to the table path, over runs around the group size,
// in place and into a second buffer, with the chaining value it leaves.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <vector>

#include "crypto/aes.h"
#include "crypto/aes_bitslice.h"
#include "crypto/test_hooks.h"
#include "tests/support/test_support.h"

namespace {

// Four 64-bit lanes with the operations the templates use.
struct Words4 {
  std::uint64_t w[4];
  std::uint64_t& operator[](int i) { return w[i]; }
  std::uint64_t operator[](int i) const { return w[i]; }
};
static_assert(sizeof(Words4) == 2 * AES_BLOCK_SIZE);

template <class F>
Words4 lanewise(const Words4& a, const Words4& b, F f) {
  return Words4{f(a[0], b[0]), f(a[1], b[1]), f(a[2], b[2]), f(a[3], b[3])};
}
Words4 splat(std::uint64_t v) { return Words4{v, v, v, v}; }

Words4 operator^(const Words4& a, const Words4& b) {
  return lanewise(a, b, [](std::uint64_t x, std::uint64_t y) { return x ^ y; });
}
Words4 operator&(const Words4& a, const Words4& b) {
  return lanewise(a, b, [](std::uint64_t x, std::uint64_t y) { return x & y; });
}
Words4 operator|(const Words4& a, const Words4& b) {
  return lanewise(a, b, [](std::uint64_t x, std::uint64_t y) { return x | y; });
}
Words4 operator-(const Words4& a, const Words4& b) {
  return lanewise(a, b, [](std::uint64_t x, std::uint64_t y) { return x - y; });
}
Words4 operator<<(const Words4& a, const Words4& n) {
  return lanewise(a, n, [](std::uint64_t x, std::uint64_t s) { return x << s; });
}
Words4 operator>>(const Words4& a, const Words4& n) {
  return lanewise(a, n, [](std::uint64_t x, std::uint64_t s) { return x >> s; });
}
Words4 operator&(const Words4& a, std::uint64_t m) { return a & splat(m); }
Words4 operator<<(const Words4& a, int n) { return a << splat(static_cast<std::uint64_t>(n)); }
Words4 operator>>(const Words4& a, int n) { return a >> splat(static_cast<std::uint64_t>(n)); }
Words4 operator~(const Words4& a) { return a ^ splat(~std::uint64_t{0}); }
Words4& operator^=(Words4& a, const Words4& b) { return a = a ^ b; }
Words4& operator|=(Words4& a, const Words4& b) { return a = a | b; }

struct Sample {
  AesSchedule sched;  // decryption half only

  std::vector<std::uint8_t> iv, plain, cipher;
};

// A random key and run, enciphered in CBC with the table cipher.
Sample make_sample(brv_test::TestRng& rng, int key_bytes, std::size_t blocks) {
  Sample s{};
  const auto key = rng.bytes(key_bytes);
  AesSchedule enc{};
  EXPECT_EQ(aes_set_key(&enc, key.data(), key_bytes, AES_DIR_ENCRYPT), 1);
  EXPECT_EQ(aes_set_key(&s.sched, key.data(), key_bytes, AES_DIR_DECRYPT), 1);
  s.iv = rng.bytes(AES_BLOCK_SIZE);
  s.plain = rng.bytes(blocks * AES_BLOCK_SIZE);
  s.cipher.resize(s.plain.size());
  std::vector<std::uint8_t> chain = s.iv;
  for (std::size_t off = 0; off < s.plain.size(); off += AES_BLOCK_SIZE) {
    std::uint8_t x[AES_BLOCK_SIZE];
    for (int i = 0; i < AES_BLOCK_SIZE; ++i) x[i] = s.plain[off + i] ^ chain[i];
    aes_encrypt(&enc, x, s.cipher.data() + off);
    std::memcpy(chain.data(), s.cipher.data() + off, AES_BLOCK_SIZE);
  }
  return s;
}

// The chaining value a whole run leaves: its last ciphertext block.
std::vector<std::uint8_t> last_block(const Sample& s) {
  return s.cipher.empty() ? s.iv
                          : std::vector<std::uint8_t>(s.cipher.end() - AES_BLOCK_SIZE,
                                                      s.cipher.end());
}

// Restores the processor's own features when a test ends.
struct FeaturesGuard {
  ~FeaturesGuard() { cpu_features_test_set(nullptr); }
};

}  // namespace

TEST(AesBitslice, GenericWordsDecryptWholeGroups) {
  brv_test::TestRng rng(41);
  for (int key_bytes : {16, 24, 32}) {
    for (std::size_t groups : {1, 3}) {
      const Sample s = make_sample(rng, key_bytes, groups * aes_bitslice::kBlocks);
      for (bool in_place : {true, false}) {
        SCOPED_TRACE(testing::Message() << "key bytes " << key_bytes << ", groups " << groups
                                        << (in_place ? ", in place" : ", separate"));
        std::vector<std::uint8_t> buf = s.cipher;
        std::vector<std::uint8_t> out(buf.size());
        std::vector<std::uint8_t> chain = s.iv;
        aes_bitslice::cbc_decrypt_groups<Words4>(&s.sched, chain.data(), buf.data(),
                                                 in_place ? buf.data() : out.data(), groups);
        EXPECT_EQ(in_place ? buf : out, s.plain);
        if (!in_place) {
          EXPECT_EQ(buf, s.cipher) << "the input is left alone";
        }
        EXPECT_EQ(chain, last_block(s));
      }
    }
  }
}

#if defined(__x86_64__)
// Each build aes_cbc_decrypt can choose on this processor, on runs below,
// at and past one and two groups, and on several runs in a row whose chaining
// crosses between the two paths.
TEST(AesBitslice, CbcDecryptEveryBuildMatchesTableCipher) {
  const CpuFeatures cpu = cpu_features();
  FeaturesGuard guard;
  struct Build {
    const char* name;
    CpuFeatures features;
    bool usable;
    bool wide;  // whether the vector build takes the whole groups
  };
  const Build builds[] = {
      {"table", CpuFeatures{}, true, false},
      {"avx2 without bmi2", CpuFeatures{true, false, false}, true, false},
      {"avx2", CpuFeatures{true, true, false}, cpu.avx2 && cpu.bmi2, true},
      {"avx512vl", CpuFeatures{true, true, true}, cpu.avx2 && cpu.bmi2 && cpu.avx512vl, true},
  };
  const std::vector<std::size_t> kRuns[] = {{0},  {1},  {15}, {16},  {17},
                                            {31}, {32}, {33}, {64}, {100}, {17, 32, 1, 50}};
  brv_test::TestRng rng(37);
  for (const Build& b : builds) {
    if (!b.usable) {
      std::printf("build %s: not offered by this processor\n", b.name);
      continue;
    }
    cpu_features_test_set(&b.features);
    for (int key_bytes : {16, 24, 32}) {
      for (const auto& runs : kRuns) {
        std::size_t total = 0;
        for (std::size_t n : runs) total += n;
        const Sample s = make_sample(rng, key_bytes, total);
        for (bool in_place : {true, false}) {
          SCOPED_TRACE(testing::Message() << b.name << ", key bytes " << key_bytes << ", "
                                          << runs.size() << " runs from " << runs[0]
                                          << (in_place ? ", in place" : ", separate"));
          std::vector<std::uint8_t> buf = s.cipher;
          std::vector<std::uint8_t> out(buf.size());
          std::vector<std::uint8_t> chain = s.iv;
          std::size_t off = 0;
          for (std::size_t n : runs) {
            std::uint8_t* dst = (in_place ? buf.data() : out.data()) + off;
            ASSERT_EQ(aes_cbc_decrypt(&s.sched, chain.data(), buf.data() + off, dst, n), 1);
            off += n * AES_BLOCK_SIZE;
          }
          EXPECT_EQ(in_place ? buf : out, s.plain);
          if (!in_place) {
          EXPECT_EQ(buf, s.cipher) << "the input is left alone";
        }
          EXPECT_EQ(chain, last_block(s));
        }
      }
    }
    // The vector build takes exactly the whole groups, and nothing where the
    // processor lacks what it is built for.
    const Sample s = make_sample(rng, 16, 40);
    std::vector<std::uint8_t> out(s.cipher.size());
    std::vector<std::uint8_t> chain = s.iv;
    EXPECT_EQ(aes_bitslice_cbc_decrypt(&s.sched, chain.data(), s.cipher.data(), out.data(), 40),
              b.wide ? 32u : 0u)
        << b.name;
  }
}
#endif
