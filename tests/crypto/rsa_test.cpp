// Tests of RSA public keys and PKCS#1 v1.5 encryption: blocks that openssl
// decrypts with the private keys made at test time (x509_certs.py keys), the
// key sizes accepted, refusals that write nothing, the integer reference
// counts, and allocation failure at every step.
#include "core/lib/test_hooks.h"
#include "crypto/rsa.h"

#include <gtest/gtest.h>

#include <cstdarg>
#include <cstdio>
#include <string>
#include <vector>

#include "core/lib/host_api.h"
#include "core/lib/kx_alloc.h"
#include "tests/crypto/generated_files_fixture.h"
#include "tests/support/test_support.h"

namespace {

using Bytes = std::vector<std::uint8_t>;

using brv_test::g_lines;

// Integers a key's context holds between operations: the radix, the modulus
// with its mu and normalised form, and the exponent.
constexpr int kIdleActive = 5;

class RsaTest : public brv_test::GeneratedFilesTest<brv_test::kKeysMode> {
 protected:
  static std::string key_file(int bits) { return dir_->file("rsa" + std::to_string(bits) + ".key"); }

  // The public half of a generated key, as openssl prints it.
  static void public_half(int bits, Bytes* modulus, Bytes* exponent) {
    brv_test::CommandResult r =
        brv_test::run_command({"openssl", "rsa", "-in", key_file(bits), "-noout", "-modulus"});
    ASSERT_EQ(r.status, 0);
    std::string hex = r.out.substr(r.out.find('=') + 1);
    while (!hex.empty() && (hex.back() == '\n' || hex.back() == '\r')) hex.pop_back();
    *modulus = brv_test::from_hex(hex);
    *exponent = {0x01, 0x00, 0x01};  // what genpkey uses
  }

  // openssl's decryption of a block with the private key: PKCS#1 v1.5, or the
  // raw block when `raw`.
  static Bytes decrypt(int bits, const Bytes& block, bool raw) {
    const std::string in = dir_->file("block.bin");
    brv_test::write_file(in, std::string(block.begin(), block.end()));
    std::vector<std::string> argv = {"openssl", "pkeyutl", "-decrypt", "-inkey", key_file(bits),
                                     "-in", in};
    if (raw) argv.insert(argv.end(), {"-pkeyopt", "rsa_padding_mode:none"});
    brv_test::CommandResult r = brv_test::run_command(argv);
    EXPECT_EQ(r.status, 0) << "openssl pkeyutl -decrypt failed";
    return Bytes(r.out.begin(), r.out.end());
  }

};

int size_of(const Bytes& b) { return static_cast<int>(b.size()); }

// A key that frees itself.
struct Key {
  RsaKey k{};
  Key() = default;
  Key(const Key&) = delete;
  Key& operator=(const Key&) = delete;
  ~Key() { hq_acm_RSA_free(&k); }
  int set(const Bytes& modulus, const Bytes& exponent) {
    return RSA_pub_key_new(&k, modulus.data(), size_of(modulus), exponent.data(), size_of(exponent));
  }
};

// ---------------------------------------------------------------------------
// Interoperation
// ---------------------------------------------------------------------------

TEST_F(RsaTest, OpensslDecryptsTheBlocks) {
  brv_test::TestRng rng(20240602);
  struct Run {
    int bits;
    int msg_len;
  };
  // The 48-byte pre-master secret under each size; an empty and a longest
  // message under 2048 bits.
  const Run runs[] = {{2048, 48}, {2048, 48}, {2048, 48}, {2048, 48}, {2048, 0},
                      {2048, 245}, {1024, 48}, {4096, 48}};
  for (const Run& run : runs) {
    SCOPED_TRACE(std::to_string(run.bits) + " bits, " + std::to_string(run.msg_len) + " bytes");
    Bytes modulus, exponent;
    public_half(run.bits, &modulus, &exponent);
    Key key;
    ASSERT_EQ(key.set(modulus, exponent), 0);
    const int k = run.bits / 8;
    ASSERT_EQ(key.k.num_octets, k);

    const Bytes msg = rng.bytes(static_cast<std::size_t>(run.msg_len));
    Bytes out(static_cast<std::size_t>(k) + 8, 0xA5);
    g_lines.clear();
    ASSERT_EQ(RSA_encrypt(&key.k, msg.data(), run.msg_len, out.data()), k);
    for (std::size_t i = static_cast<std::size_t>(k); i < out.size(); ++i) ASSERT_EQ(out[i], 0xA5);
    out.resize(static_cast<std::size_t>(k));
    EXPECT_TRUE(g_lines.empty());
    // No integer is left in use, the cache is empty.
    EXPECT_EQ(key.k.bi_ctx->active_count, kIdleActive);
    EXPECT_EQ(key.k.bi_ctx->free_count, 0);

    EXPECT_EQ(decrypt(run.bits, out, false), msg);
    // The block itself: 00 02, k - n - 3 non-zero padding bytes, 00, message.
    const Bytes block = decrypt(run.bits, out, true);
    ASSERT_EQ(size_of(block), k);
    EXPECT_EQ(block[0], 0x00);
    EXPECT_EQ(block[1], 0x02);
    const int pad_len = k - run.msg_len - 3;
    int non_zero = 0;
    for (int i = 2; i < 2 + pad_len; ++i) non_zero += block[static_cast<std::size_t>(i)] != 0;
    EXPECT_EQ(non_zero, pad_len);
    if (run.bits == 2048 && run.msg_len == 48) {
      EXPECT_EQ(pad_len, 205);
    }
    EXPECT_EQ(block[static_cast<std::size_t>(2 + pad_len)], 0x00);
    EXPECT_EQ(Bytes(block.end() - run.msg_len, block.end()), msg);
  }
}

TEST_F(RsaTest, TwoEncryptionsDiffer) {
  Bytes modulus, exponent;
  public_half(2048, &modulus, &exponent);
  Key key;
  ASSERT_EQ(key.set(modulus, exponent), 0);
  const Bytes msg(48, 0x03);
  Bytes a(256), b(256);
  ASSERT_EQ(RSA_encrypt(&key.k, msg.data(), 48, a.data()), 256);
  ASSERT_EQ(RSA_encrypt(&key.k, msg.data(), 48, b.data()), 256);
  EXPECT_NE(a, b);
}

// ---------------------------------------------------------------------------
// Key sizes and refusals
// ---------------------------------------------------------------------------

Bytes modulus_of(std::uint8_t first, int length) {
  Bytes m(static_cast<std::size_t>(length), 0xC3);
  m[0] = first;
  m.back() |= 1;
  return m;
}

TEST_F(RsaTest, KeySizesAccepted) {
  const Bytes e = {0x01, 0x00, 0x01};
  struct Case {
    const char* what;
    Bytes modulus;
    Bytes exponent;
    int expected;
  };
  const Case cases[] = {
      {"1023 bits", modulus_of(0x7F, 128), e, -1},
      {"1024 bits", modulus_of(0x80, 128), e, 0},
      {"4096 bits", modulus_of(0xFF, 512), e, 0},
      {"4097 bits", modulus_of(0x01, 513), e, -1},
      {"leading zero byte", [] { Bytes m = modulus_of(0x80, 129); m[0] = 0; return m; }(), e, -1},
      {"empty exponent", modulus_of(0x80, 256), {}, -1},
      {"empty modulus", {}, e, -1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Key key;
    // A key already holding a modulus gives it up first, whatever the outcome.
    ASSERT_EQ(key.set(modulus_of(0xB0, 256), e), 0);
    const int r = RSA_pub_key_new(&key.k, c.modulus.empty() ? nullptr : c.modulus.data(),
                                  size_of(c.modulus), c.exponent.empty() ? nullptr : c.exponent.data(),
                                  size_of(c.exponent));
    EXPECT_EQ(r, c.expected);
    if (r == 0) {
      EXPECT_EQ(key.k.num_octets, size_of(c.modulus));
      EXPECT_EQ(key.k.bi_ctx->active_count, kIdleActive);
      // The largest block fits the documented bound, and the result is below n.
      Bytes out(static_cast<std::size_t>(RSA_MAX_MODULUS_BYTES));
      const Bytes msg(48, 0x11);
      ASSERT_EQ(RSA_encrypt(&key.k, msg.data(), 48, out.data()), size_of(c.modulus));
      out.resize(c.modulus.size());
      EXPECT_LT(out, c.modulus);
    } else {
      EXPECT_EQ(key.k.bi_ctx, nullptr);
      EXPECT_EQ(key.k.modulus, nullptr);
      EXPECT_EQ(key.k.num_octets, 0);
    }
  }
  EXPECT_EQ(RSA_pub_key_new(nullptr, e.data(), 3, e.data(), 3), -1);
}

TEST_F(RsaTest, RefusalsWriteNothing) {
  const Bytes e = {0x01, 0x00, 0x01};
  Key key;
  ASSERT_EQ(key.set(modulus_of(0x80, 128), e), 0);
  const Bytes msg(128, 0x42);
  Bytes out(140, 0xA5);
  // k - 11 bytes fit, k - 10 do not.
  EXPECT_EQ(RSA_encrypt(&key.k, msg.data(), 118, out.data()), -1);
  EXPECT_EQ(RSA_encrypt(&key.k, msg.data(), 128, out.data()), -1);
  EXPECT_EQ(RSA_encrypt(&key.k, msg.data(), -1, out.data()), -1);
  EXPECT_EQ(RSA_encrypt(&key.k, nullptr, 48, out.data()), -1);
  EXPECT_EQ(RSA_encrypt(&key.k, msg.data(), 48, nullptr), -1);
  Key empty;
  EXPECT_EQ(RSA_encrypt(&empty.k, msg.data(), 48, out.data()), -1);
  EXPECT_EQ(RSA_encrypt(nullptr, msg.data(), 48, out.data()), -1);
  EXPECT_EQ(out, Bytes(140, 0xA5));
  EXPECT_EQ(RSA_encrypt(&key.k, msg.data(), 117, out.data()), 128);
  hq_acm_RSA_free(&empty.k);  // an empty key is left alone
  hq_acm_RSA_free(nullptr);
}

// ---------------------------------------------------------------------------
// Memory
// ---------------------------------------------------------------------------

TEST_F(RsaTest, FreeLeavesNoIntegerBehind) {
  Bytes modulus, exponent;
  public_half(2048, &modulus, &exponent);
  {
    Key key;
    ASSERT_EQ(key.set(modulus, exponent), 0);
    Bytes out(256);
    const Bytes msg(48, 0x03);
    for (int i = 0; i < 3; ++i) ASSERT_EQ(RSA_encrypt(&key.k, msg.data(), 48, out.data()), 256);
    EXPECT_EQ(key.k.bi_ctx->active_count, kIdleActive);
    g_lines.clear();
    hq_acm_RSA_free(&key.k);
    EXPECT_TRUE(g_lines.empty()) << g_lines.front();  // no "bi_terminate: memory leak"
    EXPECT_EQ(key.k.bi_ctx, nullptr);
  }
  EXPECT_EQ(KX_alloc_test_live_blocks(), baseline_);
}

TEST_F(RsaTest, AllocationFailureAtEveryStep) {
  Bytes modulus, exponent;
  public_half(2048, &modulus, &exponent);
  for (bool and_after : {false, true}) {
    SCOPED_TRACE(and_after ? "and after" : "once");
    // Setting up the key.
    int n = 1;
    for (;; ++n) {
      ASSERT_LT(n, 1000) << "never completed";
      Key key;
      g_lines.clear();
      KX_alloc_test_fail_nth(n, and_after);
      const int r = key.set(modulus, exponent);
      const long injected = KX_alloc_test_injected();
      KX_alloc_test_fail_nth(0, false);
      EXPECT_TRUE(g_lines.empty()) << "N=" << n << ": " << g_lines.front();
      if (injected == 0) {
        ASSERT_EQ(r, 0);
        break;
      }
      ASSERT_EQ(r, -1) << "N=" << n;
      ASSERT_EQ(key.k.bi_ctx, nullptr) << "N=" << n;
      ASSERT_EQ(KX_alloc_test_live_blocks(), baseline_) << "N=" << n << " leaked";
    }
    EXPECT_GT(n, 5);

    // Encrypting: a failure zeroes the output and leaves the key as it was.
    Key key;
    ASSERT_EQ(key.set(modulus, exponent), 0);
    const std::size_t with_key = KX_alloc_test_live_blocks();
    const Bytes msg(48, 0x03);
    Bytes out(256);
    for (n = 1;; ++n) {
      ASSERT_LT(n, 1000) << "never completed";
      g_lines.clear();
      KX_alloc_test_fail_nth(n, and_after);
      const int r = RSA_encrypt(&key.k, msg.data(), 48, out.data());
      const long injected = KX_alloc_test_injected();
      KX_alloc_test_fail_nth(0, false);
      EXPECT_TRUE(g_lines.empty()) << "N=" << n << ": " << g_lines.front();
      ASSERT_EQ(KX_alloc_test_live_blocks(), with_key) << "N=" << n << " leaked";
      ASSERT_EQ(key.k.bi_ctx->active_count, kIdleActive) << "N=" << n;
      ASSERT_EQ(key.k.bi_ctx->free_count, 0) << "N=" << n;
      if (injected == 0) {
        ASSERT_EQ(r, 256);
        break;
      }
      ASSERT_EQ(r, -1) << "N=" << n;
      ASSERT_EQ(out, Bytes(256, 0)) << "N=" << n;
    }
    EXPECT_GT(n, 3);
    // The key still encrypts correctly.
    EXPECT_EQ(decrypt(2048, out, false), msg);
  }
}

}  // namespace
