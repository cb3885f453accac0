// The cipher context and the session-key store: CBC through the installed
// operations and through the single-block calls (as the record layers chain
// them) against SP 800-38A and against OpenSSL, re-keys that keep the chains,
// key kinds, and the store's results, refusals and silence in the log.
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "core/lib/host_api.h"
#include "core/lib/kx_alloc.h"
#include "core/lib/kx_syslog.h"
#include "core/lib/test_hooks.h"
#include "core/store/params.h"
#include "crypto/hq_crypto.h"
#include "link/link.h"
#include "link/test_hooks.h"
#include "tests/support/test_support.h"

using brv_test::from_hex;
using brv_test::to_hex;
using Bytes = std::vector<std::uint8_t>;

namespace {

// --- CBC as the record layers run it ---------------------------------------

// Through the installed operations, as the TLS record layer does.
void cbc_encrypt_ops(hq_crypto_context* ctx, std::uint8_t* data, std::size_t len) {
  // Only whole blocks are processed: with len 40, bytes 0-31 are encrypted and bytes 32-39 stay as
  // they were.
  for (std::size_t off = 0; off + 16 <= len; off += 16) {
    for (int i = 0; i < 16; ++i) data[off + i] ^= ctx->out_iv[i];
    ctx->encrypt(ctx, data + off, data + off);
    // The chaining value lives in the context and not in a local, so a later call on the same
    // context carries on from this ciphertext block, even after a re-key.
    std::memcpy(ctx->out_iv, data + off, 16);
  }
}

void cbc_decrypt_ops(hq_crypto_context* ctx, std::uint8_t* data, std::size_t len) {
  for (std::size_t off = 0; off + 16 <= len; off += 16) {
    std::uint8_t c[16];
    // Decryption is in place, so the ciphertext block has to be saved before it is overwritten; it
    // is the chaining value for the block that follows.
    std::memcpy(c, data + off, 16);
    ctx->decrypt(ctx, data + off, data + off);
    for (int i = 0; i < 16; ++i) data[off + i] ^= ctx->in_iv[i];
    // in_iv is replaced only after the XOR above, which still needs the previous ciphertext block.
    std::memcpy(ctx->in_iv, c, 16);
  }
}

// Through the single-block calls, as the link's own record format does.
void cbc_encrypt_blocks(hq_crypto_context* ctx, std::uint8_t* data, std::size_t len) {
  for (std::size_t off = 0; off + 16 <= len; off += 16) {
    for (int i = 0; i < 16; ++i) data[off + i] ^= ctx->out_iv[i];
    // Takes a single pointer and overwrites the block, where the installed operation takes a
    // source and a destination.
    hq_encr_encrypt_block(ctx, data + off);
    std::memcpy(ctx->out_iv, data + off, 16);
  }
}

// Uses in_iv only, just as the encrypting loops use out_iv only, so the two directions of one
// context can advance independently.
void cbc_decrypt_blocks(hq_crypto_context* ctx, std::uint8_t* data, std::size_t len) {
  for (std::size_t off = 0; off + 16 <= len; off += 16) {
    std::uint8_t c[16];
    std::memcpy(c, data + off, 16);
    hq_encr_decrypt_block(ctx, data + off);
    for (int i = 0; i < 16; ++i) data[off + i] ^= ctx->in_iv[i];
    std::memcpy(ctx->in_iv, c, 16);
  }
}

// Lets one test body run over both ways of reaching the cipher; the name goes into the failure
// trace, and the two functions share the context's chaining fields.
struct Chain {
  const char* name;
  void (*encrypt)(hq_crypto_context*, std::uint8_t*, std::size_t);
  void (*decrypt)(hq_crypto_context*, std::uint8_t*, std::size_t);
};
const Chain kChains[] = {{"installed operations", cbc_encrypt_ops, cbc_decrypt_ops},
                         {"block calls", cbc_encrypt_blocks, cbc_decrypt_blocks}};

// The memory comes from calloc, so the tests release it with std::free and not with
// hq_encr_context_free or KX_free.
hq_crypto_context* new_context() {
  auto* ctx = static_cast<hq_crypto_context*>(std::calloc(1, hq_crypto_context_size));
  return ctx;
}

// Runs the openssl command with the data on standard input and returns its raw output, which may
// contain zero bytes. Because of -nopad the data must be a multiple of 16 bytes, and the result
// has the same length. A non-zero exit status is recorded as a failure, but the output is still
// returned to the caller.
std::string openssl_cbc(int bits, const Bytes& key, const Bytes& iv, const Bytes& data,
                        bool decrypt = false) {
  std::vector<std::string> argv = {"openssl", "enc", "-aes-" + std::to_string(bits) + "-cbc",
                                   "-nopad", "-K", to_hex(key.data(), key.size()), "-iv",
                                   to_hex(iv.data(), iv.size())};
  if (decrypt) argv.push_back("-d");
  const auto r = brv_test::run_command(
      argv, std::string_view(reinterpret_cast<const char*>(data.data()), data.size()));
  EXPECT_EQ(r.status, 0);
  return r.out;
}

// --- Log capture -------------------------------------------------------------

std::vector<std::string>* g_lines = nullptr;

void capture_entry(int /*level*/, const char* format, va_list args) {
  char buf[1024];
  // A formatted line longer than 1023 characters is cut, and the rest of it is not searched by the
  // test.
  std::vsnprintf(buf, sizeof buf, format, args);
  if (g_lines) g_lines->push_back(buf);
}

// Publishes a host record whose log hook keeps every line, with the debug
// level at its highest, for the life of the object.
class LogCapture {
 public:
  LogCapture() : saved_api_(KX_brv_api), saved_level_(KX_debug_level.load()) {
    // All other hooks in the record stay zero; only the log entry is supplied.
    std::memset(&api_, 0, sizeof api_);
    api_.log.entry = capture_entry;
    KX_brv_api = &api_;
    KX_debug_level = 10;
    g_lines = &lines_;
  }
  ~LogCapture() {
    // Cleared first, so that a line logged from here on is dropped and not pushed into the vector
    // that is about to be destroyed.
    g_lines = nullptr;
    KX_brv_api = saved_api_;
    KX_debug_level = saved_level_;
  }
  const std::vector<std::string>& lines() const { return lines_; }

 private:
  HostApi api_;
  HostApi* saved_api_;
  int saved_level_;
  std::vector<std::string> lines_;
};

// --- Key store fixture -------------------------------------------------------

class KeyStore : public testing::Test {
 protected:
  // Runs once, before the first SetUp, which already writes to the parameter store.
  static void SetUpTestSuite() { ASSERT_EQ(KX_init_config(nullptr), 0); }
  void SetUp() override { clear(); }
  void TearDown() override {
    // The automatic setting is global, so it is put back here whatever state the test left it in;
    // otherwise the next test's stores and reads would be refused or ignored.
    hq_net_set_main_link_automatic(0);
    clear();
  }
  // Overwrites item 18, the one that item() reads back, with 34 zero bytes. A zero item counts as
  // no key, so no test sees the key of the one before.
  static void clear() {
    const std::uint8_t zeros[34] = {};
    (void)NCLVerifySetItem(nullptr, 0, 0, 18, zeros, sizeof zeros);
  }
  // The read call is given no buffer length, so the vector is sized beforehand to the 34 bytes
  // that clear() writes.
  static Bytes item() {
    Bytes v(34);
    EXPECT_EQ(NCLGetStringArray(nullptr, 18, v.data()), 0);
    return v;
  }
};

const char* const kSp38aPlain =
    "6bc1bee22e409f96e93d7e117393172aae2d8a571e03ac9c9eb76fac45af8e51"
    "30c81c46a35ce411e5fbc1191a0a52eff69f2445df4f9b17ad2b417be66c3710";
const char* const kSp38aIv = "000102030405060708090a0b0c0d0e0f";

}  // namespace

// ---------------------------------------------------------------------------
// Cipher context
// ---------------------------------------------------------------------------
TEST(CipherContext, NewContextIsZeroAndSizeIsExported) {
  // new_context allocates by the exported number while the tests use the struct itself, so a
  // difference would mean access past the allocation.
  EXPECT_EQ(hq_crypto_context_size, static_cast<int>(sizeof(hq_crypto_context)));
  hq_crypto_context* ctx = new_context();
  ASSERT_NE(ctx, nullptr);
  EXPECT_EQ(ctx->encrypt, nullptr);
  EXPECT_EQ(ctx->decrypt, nullptr);
  EXPECT_EQ(ctx->out_schedule.dirs, 0);
  EXPECT_EQ(ctx->in_schedule.dirs, 0);
  // A never-keyed context gives zero blocks and reads nothing outside itself.
  std::uint8_t block[16];
  // The non-zero fill makes the zero result meaningful: a call that returned without writing would
  // leave 0xa5 in the block.
  std::memset(block, 0xa5, sizeof block);
  hq_encr_encrypt_block(ctx, block);
  EXPECT_EQ(to_hex(block, 16), std::string(32, '0'));
  std::memset(block, 0xa5, sizeof block);
  hq_encr_decrypt_block(ctx, block);
  EXPECT_EQ(to_hex(block, 16), std::string(32, '0'));
  std::free(ctx);
}

// SP 800-38A F.2.1, F.2.2 (AES-128, kind 2) and F.2.5, F.2.6 (AES-256, kind 3).
// What the tracked allocator hands back when a block is freed.
std::vector<std::uint8_t>* g_released = nullptr;
// Address of the context under test. The probe skips other blocks, which may be smaller than the
// sizeof(hq_crypto_context) bytes it copies.
const void* g_watched = nullptr;
// Copies the contents during the release call, because the block must not be read once the free
// has completed.
void keep_released(const void* block) {
  if (g_released != nullptr && block == g_watched) {
    const auto* p = static_cast<const std::uint8_t*>(block);
    g_released->assign(p, p + sizeof(hq_crypto_context));
  }
}

// A freed context leaves neither its schedules nor its chains in the memory it
// gives back; a plain free of the same context would.
TEST(CipherContext, FreeWipesTheContext) {
  const Bytes key = from_hex("603deb1015ca71be2b73aef0857d77811f352c073b6108d72d9810a30914dff4");
  std::vector<std::uint8_t> released;
  g_released = &released;
  KX_alloc_test_set_release_probe(keep_released);
  // The plain free goes first as a control: it must show non-zero bytes, which proves that the
  // probe sees the real contents and that the zeros of the second round come from the wipe.
  for (bool wiped : {false, true}) {
    SCOPED_TRACE(wiped ? "hq_encr_context_free" : "KX_free");
    // Without this, a copy left from the first round could satisfy the size check even if the
    // probe missed the second release.
    released.clear();
    hq_crypto_context* ctx = hq_encr_context_new();
    ASSERT_NE(ctx, nullptr);
    g_watched = ctx;
    EXPECT_TRUE(std::all_of(reinterpret_cast<std::uint8_t*>(ctx),
                            reinterpret_cast<std::uint8_t*>(ctx) + sizeof *ctx,
                            [](std::uint8_t b) { return b == 0; }));
    // The key fills the schedules and the memset below fills a chaining value, so both kinds of
    // content are there to be wiped.
    hq_encr_use_key(ctx, key.data(), key.data(), HQ_KEY_KIND_AES256);
    std::memset(ctx->out_iv, 0xA5, sizeof ctx->out_iv);
    if (wiped) {
      hq_encr_context_free(ctx);
    } else {
      KX_free(ctx);
    }
    ASSERT_EQ(released.size(), sizeof(hq_crypto_context));
    const bool all_zero = std::all_of(released.begin(), released.end(), [](std::uint8_t b) { return b == 0; });
    EXPECT_EQ(all_zero, wiped);
  }
  // The probe writes through a pointer to the local vector, so it is removed before that vector
  // goes out of scope.
  KX_alloc_test_set_release_probe(nullptr);
  g_released = nullptr;
  g_watched = nullptr;
  hq_encr_context_free(nullptr);
}

TEST(CipherContext, Sp80038aCbcBothKindsBothChains) {
  struct Case {
    int kind;
    const char* key;
    const char* cipher;
  } cases[] = {
      {HQ_KEY_KIND_AES128, "2b7e151628aed2a6abf7158809cf4f3c",
       "7649abac8119b246cee98e9b12e9197d5086cb9b507219ee95db113a917678b2"
       "73bed6b8e3c1743b7116e69e222295163ff1caa1681fac09120eca307586e1a7"},
      {HQ_KEY_KIND_AES256, "603deb1015ca71be2b73aef0857d77811f352c073b6108d72d9810a30914dff4",
       "f58c4c04d6e5f1ba779eabfb5f7bfbd69cfc4e967edb808d679f777bc6702c7d"
       "39f23369a9d9bacfa530e26304231461b2eb05e2c39be9fcda6c19078c6a9d1b"},
  };
  for (const auto& chain : kChains) {
    for (const auto& c : cases) {
      SCOPED_TRACE(testing::Message() << chain.name << ", kind " << c.kind);
      hq_crypto_context* ctx = new_context();
      const Bytes key = from_hex(c.key);
      // The same key goes to both directions, so that one context can decrypt what it has
      // encrypted.
      hq_encr_use_key(ctx, key.data(), key.data(), c.kind);
      EXPECT_EQ(ctx->encrypt, &aes_encr_fn);
      EXPECT_EQ(ctx->decrypt, &aes_decr_fn);
      const Bytes iv = from_hex(kSp38aIv);
      std::memcpy(ctx->out_iv, iv.data(), 16);
      // Both chains start at the IV. Encrypting moves only out_iv, so in_iv still holds the IV
      // when the decryption below begins.
      std::memcpy(ctx->in_iv, iv.data(), 16);

      Bytes data = from_hex(kSp38aPlain);
      chain.encrypt(ctx, data.data(), data.size());
      EXPECT_EQ(to_hex(data.data(), data.size()), c.cipher);
      // The ciphertext is 64 bytes, or 128 hex digits; the digits from 96 on are the fourth block,
      // which must be left as the chaining value.
      EXPECT_EQ(to_hex(ctx->out_iv, 16), std::string(c.cipher).substr(96));
      chain.decrypt(ctx, data.data(), data.size());
      EXPECT_EQ(to_hex(data.data(), data.size()), kSp38aPlain);
      std::free(ctx);
    }
  }
}

// 4 KiB of random data, compared with OpenSSL both ways; then the same chain
// re-keyed half way (the second half continues from the last block of the
// first, under the new key), as the link does when the server sends a key.
TEST(CipherContext, MatchesOpensslAcrossRekey) {
  brv_test::TestRng rng(4096);
  for (int bits : {128, 256}) {
    const int kind = bits == 128 ? HQ_KEY_KIND_AES128 : HQ_KEY_KIND_AES256;
    for (const auto& chain : kChains) {
      SCOPED_TRACE(testing::Message() << chain.name << ", AES-" << bits);
      const Bytes key_a = rng.bytes(bits / 8), key_b = rng.bytes(bits / 8);
      const Bytes iv = rng.bytes(16);
      const Bytes plain = rng.bytes(4096);

      // One key for the whole buffer.
      hq_crypto_context* ctx = new_context();
      hq_encr_use_key(ctx, key_a.data(), key_a.data(), kind);
      std::memcpy(ctx->out_iv, iv.data(), 16);
      std::memcpy(ctx->in_iv, iv.data(), 16);
      Bytes data = plain;
      chain.encrypt(ctx, data.data(), data.size());
      const std::string expect_whole = openssl_cbc(bits, key_a, iv, plain);
      EXPECT_EQ(to_hex(data.data(), data.size()), to_hex(expect_whole));
      chain.decrypt(ctx, data.data(), data.size());
      EXPECT_EQ(data, plain);

      // Re-key after 2 KiB; the chaining values carry on.
      std::memcpy(ctx->out_iv, iv.data(), 16);
      // The round trip above left both chains at the last ciphertext block, so they are set back.
      // in_iv is not used by the encryption that follows and keeps this value until the wire data
      // is decrypted.
      std::memcpy(ctx->in_iv, iv.data(), 16);
      data = plain;
      chain.encrypt(ctx, data.data(), 2048);
      const Bytes first(plain.begin(), plain.begin() + 2048);
      const Bytes second(plain.begin() + 2048, plain.end());
      const std::string c1 = openssl_cbc(bits, key_a, iv, first);
      // Fatal, because the next line steps 16 bytes back from the end of this output.
      ASSERT_EQ(c1.size(), 2048u);
      // CBC with a key change in the middle equals two separate runs, the second of which takes
      // the last ciphertext block of the first as its IV.
      const Bytes iv2(c1.end() - 16, c1.end());
      EXPECT_EQ(to_hex(ctx->out_iv, 16), to_hex(iv2.data(), 16));
      // Sets both directions to the second key, which is why the incoming half below has to return
      // to the first key before it decrypts.
      hq_encr_use_key(ctx, key_b.data(), key_b.data(), kind);
      EXPECT_EQ(to_hex(ctx->out_iv, 16), to_hex(iv2.data(), 16)) << "re-key keeps the chain";
      chain.encrypt(ctx, data.data() + 2048, 2048);
      const std::string c2 = openssl_cbc(bits, key_b, iv2, second);
      EXPECT_EQ(to_hex(data.data(), data.size()), to_hex(c1 + c2));

      // Incoming direction: OpenSSL's ciphertext decrypts through the context
      // across the same re-key.
      hq_encr_use_key(ctx, key_a.data(), key_a.data(), kind);
      Bytes wire(c1.begin(), c1.end());
      wire.insert(wire.end(), c2.begin(), c2.end());
      // Starts from the IV still in in_iv and ends with iv2 there, which is what the second half
      // needs after its re-key.
      chain.decrypt(ctx, wire.data(), 2048);
      hq_encr_use_key(ctx, key_b.data(), key_b.data(), kind);
      chain.decrypt(ctx, wire.data() + 2048, 2048);
      EXPECT_EQ(wire, plain);
      std::free(ctx);
    }
  }
}

// Transmit and receive keys are independent; kind 2 reads 16 bytes of each key
// and every other kind 32.
TEST(CipherContext, DirectionsAndKeyLengthsByKind) {
  brv_test::TestRng rng(2101);
  const Bytes tx = rng.bytes(32), rx = rng.bytes(32), block = rng.bytes(16);
  Bytes tx_tail = tx, rx_tail = rx;
  // Both altered positions, 31 here and 20 below, lie in bytes 16-31: a 16-byte key does not
  // contain them, while a 32-byte key changes with them.
  tx_tail[31] ^= 0x80;
  rx_tail[20] ^= 0x01;

  // Runs one block in each direction with no chaining, so the results depend only on the keys and
  // the kind.
  auto run = [&](const Bytes& t, const Bytes& r, int kind) {
    hq_crypto_context ctx{};
    hq_encr_use_key(&ctx, t.data(), r.data(), kind);
    std::uint8_t e[16], d[16];
    ctx.encrypt(&ctx, block.data(), e);
    ctx.decrypt(&ctx, block.data(), d);
    return std::make_pair(to_hex(e, 16), to_hex(d, 16));
  };
  // Computes the expected block from a schedule set up directly with an explicit key length in
  // bytes, bypassing hq_encr_use_key and its choice of length by kind.
  auto reference = [&](const Bytes& key, int len, bool enc) {
    AesSchedule s{};
    EXPECT_EQ(aes_set_key(&s, key.data(), len, AES_DIR_ENCRYPT | AES_DIR_DECRYPT), 1);
    std::uint8_t o[16];
    if (enc) {
      aes_encrypt(&s, block.data(), o);
    } else {
      aes_decrypt(&s, block.data(), o);
    }
    return to_hex(o, 16);
  };

  const auto k2 = run(tx, rx, HQ_KEY_KIND_AES128);
  EXPECT_EQ(k2.first, reference(tx, 16, true));
  // The two keys are different random values, so swapped directions would fail here or on the line
  // above.
  EXPECT_EQ(k2.second, reference(rx, 16, false));
  EXPECT_EQ(run(tx_tail, rx_tail, HQ_KEY_KIND_AES128), k2) << "kind 2 ignores bytes 16-31";

  for (int kind : {0, 1, 3, 9}) {
    SCOPED_TRACE(kind);
    const auto k = run(tx, rx, kind);
    EXPECT_EQ(k.first, reference(tx, 32, true));
    EXPECT_EQ(k.second, reference(rx, 32, false));
    const auto changed = run(tx_tail, rx_tail, kind);
    EXPECT_NE(changed.first, k.first);
    EXPECT_NE(changed.second, k.second);
  }
}

// ---------------------------------------------------------------------------
// Session-key store
// ---------------------------------------------------------------------------
TEST_F(KeyStore, AbsentKeyIsRefused) {
  std::uint8_t out[16];
  // The fill shows that this refusal still writes the output: the bytes become zero instead of
  // staying 0xee.
  std::memset(out, 0xee, sizeof out);
  EXPECT_EQ(hq_encr_get_key(nullptr, out, HQ_KEY_KIND_AES128), HQ_ENCR_REFUSED);
  EXPECT_EQ(to_hex(out, 16), std::string(32, '0')) << "the never-written item reads as zero";
}

TEST_F(KeyStore, StoredKeyComesBackAndKeepsItsLayout) {
  const Bytes key = from_hex("00112233445566778899aabbccddeeff0102030405060708090a0b0c0d0e0f10");
  // The store call is given no length; of these 32 bytes it keeps the first 16.
  EXPECT_EQ(hq_encr_store_key(nullptr, key.data()), HQ_ENCR_OK);

  const Bytes stored = item();
  EXPECT_EQ(to_hex(stored.data(), 32),
            "1000" + to_hex(key.data(), 16) + std::string(28, '0'))
      << "length 16 little-endian, the first 16 key bytes, 14 zero bytes";

  // Bytes 0-3 of this key are not all zero, so the key is present; a 32-byte
  // key comes back as its first 16 bytes.
  std::uint8_t out[16] = {};
  EXPECT_EQ(hq_encr_get_key(nullptr, out, HQ_KEY_KIND_AES128), HQ_ENCR_OK);
  EXPECT_EQ(to_hex(out, 16), to_hex(key.data(), 16));
}

TEST_F(KeyStore, LeadingZeroWordCountsAsAbsent) {
  const Bytes key = from_hex("00000000445566778899aabbccddeeff");
  EXPECT_EQ(hq_encr_store_key(nullptr, key.data()), HQ_ENCR_OK);
  std::uint8_t out[16] = {};
  // Presence is judged from the first four bytes alone, so this key is refused although its other
  // twelve bytes are not zero.
  EXPECT_EQ(hq_encr_get_key(nullptr, out, HQ_KEY_KIND_AES128), HQ_ENCR_REFUSED);
  EXPECT_EQ(to_hex(out, 16), to_hex(key.data(), 16)) << "the copied bytes stay in the output";

  // Only the third byte is non-zero, which is enough: the test covers all four leading bytes and
  // not just the first.
  const Bytes one = from_hex("00000100000000000000000000000000");
  EXPECT_EQ(hq_encr_store_key(nullptr, one.data()), HQ_ENCR_OK);
  EXPECT_EQ(hq_encr_get_key(nullptr, out, HQ_KEY_KIND_AES128), HQ_ENCR_OK);
}

TEST_F(KeyStore, AutomaticProtocolStoresNothingAndRefuses) {
  const Bytes key = from_hex("a1a2a3a4a5a6a7a8a9aaabacadaeafb0");
  ASSERT_EQ(hq_encr_store_key(nullptr, key.data()), HQ_ENCR_OK);

  hq_net_set_main_link_automatic(1);
  const Bytes other = from_hex("b1b2b3b4b5b6b7b8b9babbbcbdbebfc0");
  // Success is reported although nothing is written, so a caller cannot tell from the result
  // whether the key was kept.
  EXPECT_EQ(hq_encr_store_key(nullptr, other.data()), HQ_ENCR_OK);
  std::uint8_t out[16];
  std::memset(out, 0x5c, sizeof out);
  EXPECT_EQ(hq_encr_get_key(nullptr, out, HQ_KEY_KIND_AES128), HQ_ENCR_REFUSED);
  EXPECT_EQ(to_hex(out, 16), "5c5c5c5c5c5c5c5c5c5c5c5c5c5c5c5c")
      << "a refusal for the automatic protocol leaves the output alone";

  hq_net_set_main_link_automatic(0);
  // Had the second store gone through, the output would begin with b1 and not a1.
  EXPECT_EQ(hq_encr_get_key(nullptr, out, HQ_KEY_KIND_AES128), HQ_ENCR_OK);
  EXPECT_EQ(to_hex(out, 16), to_hex(key.data(), 16)) << "the earlier key survived";
}

TEST_F(KeyStore, KindsOtherThanZeroAndTwo) {
  DriverInfo info{};
  for (int i = 0; i < 16; ++i) info.key_block[i] = static_cast<std::uint8_t>(0x10 + i);
  info.key_mask = 0x3c;

  std::uint8_t out[16];
  EXPECT_EQ(hq_encr_get_key(&info, out, HQ_KEY_KIND_BUILTIN), HQ_ENCR_OK);
  // The built-in key is the block reversed and XORed with the mask. With bytes 0x10 to 0x1f and
  // mask 0x3c, out[0] is 0x1f ^ 0x3c = 0x23 and out[15] is 0x10 ^ 0x3c = 0x2c.
  for (int i = 0; i < 16; ++i) EXPECT_EQ(out[i], info.key_block[15 - i] ^ 0x3c) << i;

  // Mask byte 0: a fixed non-zero default mask of the module takes its place.
  info.key_mask = 0;
  EXPECT_EQ(hq_encr_get_key(&info, out, HQ_KEY_KIND_BUILTIN), HQ_ENCR_OK);
  // XORing the first output byte with its source byte recovers the mask, so the test can check
  // that all sixteen bytes share it without fixing its value.
  const std::uint8_t mask = out[0] ^ info.key_block[15];
  EXPECT_NE(mask, 0);
  for (int i = 0; i < 16; ++i) EXPECT_EQ(out[i], info.key_block[15 - i] ^ mask) << i;
  // The built-in kind takes its key from the driver record, so without a record there is nothing
  // to return.
  EXPECT_EQ(hq_encr_get_key(nullptr, out, HQ_KEY_KIND_BUILTIN), HQ_ENCR_REFUSED);

  const Bytes key = from_hex("0f0e0d0c0b0a09080706050403020100");
  // A valid key is in the store, so the refusals below are due to the kind and not to a missing
  // key.
  ASSERT_EQ(hq_encr_store_key(nullptr, key.data()), HQ_ENCR_OK);
  for (int kind : {-1, 1, 3, 4, 255}) {
    SCOPED_TRACE(kind);
    std::memset(out, 0x77, sizeof out);
    EXPECT_EQ(hq_encr_get_key(&info, out, kind), HQ_ENCR_REFUSED);
    for (int i = 0; i < 16; ++i) EXPECT_EQ(out[i], 0x77);
  }
}

// Nothing the store, the context or the random source logs carries a key, at
// the highest debug level: neither its bytes nor their hexadecimal form.
TEST_F(KeyStore, KeyNeverAppearsInTheLog) {
  // Declared before the first store call, so that the capture covers the whole sequence.
  LogCapture log;
  // The key has no zero byte, so a leak through a string format would not be cut short before the
  // searched prefix.
  const Bytes key = from_hex("4b31ccc1e4e704099a5608113f8d8fe2");  // "KEY-SECRET!____!"
  ASSERT_EQ(hq_encr_store_key(nullptr, key.data()), HQ_ENCR_OK);
  std::uint8_t out[16];
  ASSERT_EQ(hq_encr_get_key(nullptr, out, HQ_KEY_KIND_AES128), HQ_ENCR_OK);
  hq_net_set_main_link_automatic(1);
  // This refusal leaves the output alone, so out still holds the real key when it is passed to
  // hq_encr_use_key below.
  EXPECT_EQ(hq_encr_get_key(nullptr, out, HQ_KEY_KIND_AES128), HQ_ENCR_REFUSED);
  hq_net_set_main_link_automatic(0);
  hq_crypto_context ctx{};
  hq_encr_use_key(&ctx, out, out, HQ_KEY_KIND_AES128);
  std::uint8_t random[16];
  hq_encr_get_random_string(random, sizeof random);

  // With no captured lines the searches below would pass without testing anything.
  ASSERT_FALSE(log.lines().empty()) << "the capture sees the debug lines";
  const std::string raw(key.begin(), key.end());
  const std::string hex = to_hex(key.data(), key.size());
  std::string upper = hex;
  std::transform(upper.begin(), upper.end(), upper.begin(), ::toupper);
  for (const auto& line : log.lines()) {
    SCOPED_TRACE(line);
    // A prefix is searched for, so that a partial dump is caught too: eight key bytes in raw form,
    // and eight digits, or four key bytes, in either hexadecimal form.
    EXPECT_EQ(line.find(raw.substr(0, 8)), std::string::npos);
    EXPECT_EQ(line.find(hex.substr(0, 8)), std::string::npos);
    EXPECT_EQ(line.find(upper.substr(0, 8)), std::string::npos);
  }
}
