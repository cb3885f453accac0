// Tests of the six message digests: the published examples of RFC 1320, RFC 1321
// and FIPS 180-2 (one million "a" included), a differential run over lengths 0
// to 300 against Python's hashlib and `openssl dgst -md4`, fed whole, byte by
// byte, in pieces that straddle the block boundaries and in random cuts, and
// byte copies of running contexts finished while the original goes on; and
// SHA-256's build for wide x86-64 cores against its portable build.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <functional>
#include <map>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "crypto/md4.h"
#include "crypto/md5.h"
#include "crypto/sha1.h"
#include "crypto/sha256.h"
#include "crypto/sha512.h"
#include "crypto/test_hooks.h"
#include "tests/support/test_support.h"

namespace {

using brv_test::to_hex;

// Piece sizes for one feed; 0 is a feed of no bytes from a null pointer.
using Cutter = std::function<std::size_t()>;

// One digest behind a uniform face, so that every test runs over all six.
struct Algo {
  const char* name;  // hashlib's name
  std::size_t size;
  // Digest of msg fed in the pieces that cut() yields (the whole rest when it
  // yields more than is left).
  std::string (*feed)(std::string_view msg, const Cutter& cut);
  // Feeds msg[0, at), byte-copies the context, finishes the copy, then feeds
  // the rest to the original and finishes it: {prefix digest, full digest}.
  std::pair<std::string, std::string> (*copy_at)(std::string_view msg, std::size_t at);
};

template <class Ctx, void (*Init)(Ctx*), void (*Update)(Ctx*, const void*, std::size_t),
          void (*Final)(std::uint8_t*, Ctx*), std::size_t N>
struct Digest {
  static std::string feed(std::string_view msg, const Cutter& cut) {
    Ctx ctx;
    Init(&ctx);
    std::size_t pos = 0;
    while (pos < msg.size()) {
      std::size_t n = cut();
      if (n > msg.size() - pos) n = msg.size() - pos;
      Update(&ctx, n ? msg.data() + pos : nullptr, n);
      pos += n;
    }
    return finish(&ctx);
  }

  static std::pair<std::string, std::string> copy_at(std::string_view msg, std::size_t at) {
    Ctx ctx;
    Init(&ctx);
    Update(&ctx, msg.data(), at);
    Ctx copy;
    std::memcpy(&copy, &ctx, sizeof ctx);
    std::string prefix = finish(&copy);
    Update(&ctx, msg.data() + at, msg.size() - at);
    return {prefix, finish(&ctx)};
  }

  static std::string finish(Ctx* ctx) {
    // One guard byte behind the result catches a finish that writes too much.
    std::uint8_t out[N + 1];
    out[N] = 0xa5;
    Final(out, ctx);
    EXPECT_EQ(out[N], 0xa5) << "finish wrote past the result";
    return to_hex(out, N);
  }
};

using Md4 = Digest<Md4Context, hq_acm_MD4_Init, hq_acm_MD4_Update, hq_acm_MD4_Final, 16>;
using Md5 = Digest<Md5Context, hq_acm_MD5_Init, hq_acm_MD5_Update, hq_acm_MD5_Final, 16>;
using Sha1 = Digest<Sha1Context, hq_acm_SHA1_Init, hq_acm_SHA1_Update, hq_acm_SHA1_Final, 20>;
using Sha256 =
    Digest<Sha256Context, hq_acm_SHA256_Init, hq_acm_SHA256_Update, hq_acm_SHA256_Final, 32>;
using Sha384 =
    Digest<Sha512Context, hq_acm_SHA384_Init, hq_acm_SHA384_Update, hq_acm_SHA384_Final, 48>;
using Sha512 =
    Digest<Sha512Context, hq_acm_SHA512_Init, hq_acm_SHA512_Update, hq_acm_SHA512_Final, 64>;

const Algo kAlgos[] = {
    {"md4", 16, Md4::feed, Md4::copy_at},          {"md5", 16, Md5::feed, Md5::copy_at},
    {"sha1", 20, Sha1::feed, Sha1::copy_at},       {"sha256", 32, Sha256::feed, Sha256::copy_at},
    {"sha384", 48, Sha384::feed, Sha384::copy_at}, {"sha512", 64, Sha512::feed, Sha512::copy_at},
};

const Algo& algo(std::string_view name) {
  for (const Algo& a : kAlgos) {
    if (name == a.name) return a;
  }
  ADD_FAILURE() << "no digest " << name;
  return kAlgos[0];
}

Cutter whole() {
  return [] { return ~std::size_t{0}; };
}
Cutter pieces_of(std::size_t n) {
  return [n] { return n; };
}

// ---------------------------------------------------------------------------
// Published examples
// ---------------------------------------------------------------------------

struct Vector {
  const char* algo;
  std::string message;
  const char* hex;
};

const std::string kMillionA(1000000, 'a');
const std::string k448 = "abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq";
const std::string k896 =
    "abcdefghbcdefghicdefghijdefghijkefghijklfghijklmghijklmnhijklmnoijklmnopjklmnopqklmnopqrlmnopqrsm"
    "nopqrstnopqrstu";
const std::string kAlnum = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
const std::string kDigits80 =
    "12345678901234567890123456789012345678901234567890123456789012345678901234567890";

const Vector kVectors[] = {
    // RFC 1320, A.5
    {"md4", "", "31d6cfe0d16ae931b73c59d7e0c089c0"},
    {"md4", "a", "bde52cb31de33e46245e05fbdbd6fb24"},
    {"md4", "abc", "a448017aaf21d8525fc10ae87aa6729d"},
    {"md4", "message digest", "d9130a8164549fe818874806e1c7014b"},
    {"md4", "abcdefghijklmnopqrstuvwxyz", "d79e1c308aa5bbcdeea8ed63df412da9"},
    {"md4", kAlnum, "043f8582f241db351ce627e153e7f0e4"},
    {"md4", kDigits80, "e33b4ddc9c38f2199c3e7b164fcc0536"},
    // RFC 1321, A.5
    {"md5", "", "d41d8cd98f00b204e9800998ecf8427e"},
    {"md5", "a", "0cc175b9c0f1b6a831c399e269772661"},
    {"md5", "abc", "900150983cd24fb0d6963f7d28e17f72"},
    {"md5", "message digest", "f96b697d7cb7938d525a2f31aaf161d0"},
    {"md5", "abcdefghijklmnopqrstuvwxyz", "c3fcd3d76192e4007dfb496cca67e13b"},
    {"md5", kAlnum, "d174ab98d277d9f5a5611c2c9f419d9f"},
    {"md5", kDigits80, "57edf4a22be3c955ac49da2e2107b67a"},
    // FIPS 180-2: the empty message, "abc", the two-block message, one million "a"
    {"sha1", "", "da39a3ee5e6b4b0d3255bfef95601890afd80709"},
    {"sha1", "abc", "a9993e364706816aba3e25717850c26c9cd0d89d"},
    {"sha1", k448, "84983e441c3bd26ebaae4aa1f95129e5e54670f1"},
    {"sha1", kMillionA, "34aa973cd4c4daa4f61eeb2bdbad27316534016f"},
    {"sha256", "", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
    {"sha256", "abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
    {"sha256", k448, "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
    {"sha256", kMillionA, "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"},
    {"sha384", "",
     "38b060a751ac96384cd9327eb1b1e36a21fdb71114be07434c0cc7bf63f6e1da274edebfe76f65fbd51ad2f14898b95b"},
    {"sha384", "abc",
     "cb00753f45a35e8bb5a03d699ac65007272c32ab0eded1631a8b605a43ff5bed8086072ba1e7cc2358baeca134c825a7"},
    {"sha384", k896,
     "09330c33f71147e83d192fc782cd1b4753111b173b3b05d22fa08086e3b0f712fcc7c71a557e2db966c3e9fa91746039"},
    {"sha384", kMillionA,
     "9d0e1809716474cb086e834e310a4a1ced149e9c00f248527972cec5704c2a5b07b8b3dc38ecc4ebae97ddd87f3d8985"},
    {"sha512", "",
     "cf83e1357eefb8bdf1542850d66d8007d620e4050b5715dc83f4a921d36ce9ce47d0d13c5d85f2b0ff8318d2877eec2f"
     "63b931bd47417a81a538327af927da3e"},
    {"sha512", "abc",
     "ddaf35a193617abacc417349ae20413112e6fa4e89a97ea20a9eeee64b55d39a2192992a274fc1a836ba3c23a3feebbd"
     "454d4423643ce80e2a9ac94fa54ca49f"},
    {"sha512", k896,
     "8e959b75dae313da8cf4f72814fc143f8f7779c6eb9f7fa17299aeadb6889018501d289e4900f7e4331b99dec4b5433a"
     "c7d329eeb6dd26545e96e55b874be909"},
    {"sha512", kMillionA,
     "e718483d0ce769644e2e42c7bc15b4638e1f98b13b2044285632a803afa973ebde0ff244877ea60a4cb0432ce577c31b"
     "eb009c5c2c49aa2e4eadb217ad8cc09b"},
};

TEST(Digest, PublishedExamplesFedWholeAndInPieces) {
  for (const Vector& v : kVectors) {
    const Algo& a = algo(v.algo);
    const std::string label = std::string(v.algo) + " of " + std::to_string(v.message.size()) + " bytes";
    EXPECT_EQ(a.feed(v.message, whole()), v.hex) << label << ", whole";
    // The million-byte messages are fed in pieces that keep every block offset
    // moving; byte-wise feeding of them is left to the short messages.
    EXPECT_EQ(a.feed(v.message, pieces_of(v.message.size() > 1000 ? 997 : 1)), v.hex)
        << label << ", in pieces";
  }
}

// ---------------------------------------------------------------------------
// Differential run against Python's hashlib and openssl
// ---------------------------------------------------------------------------

// Digests of every input by the reference tools, as {algo name -> hex per input}.
std::map<std::string, std::vector<std::string>> reference_digests(
    const std::vector<std::string>& inputs) {
  std::map<std::string, std::vector<std::string>> ref;

  // One python run for all inputs: a hex line in, a line of five digests out.
  const char* script =
      "import hashlib, sys\n"
      "for line in sys.stdin:\n"
      "    m = bytes.fromhex(line.strip())\n"
      "    print(' '.join(hashlib.new(n, m).hexdigest()\n"
      "                   for n in ('md5', 'sha1', 'sha256', 'sha384', 'sha512')))\n";
  std::string input;
  for (const std::string& m : inputs) input += to_hex(m) + "\n";
  brv_test::CommandResult py = brv_test::run_command({brv_test::python(), "-c", script}, input);
  EXPECT_EQ(py.status, 0) << "python3 failed";
  std::istringstream lines(py.out);
  for (std::string md5, sha1, sha256, sha384, sha512; lines >> md5 >> sha1 >> sha256 >> sha384 >> sha512;) {
    ref["md5"].push_back(md5);
    ref["sha1"].push_back(sha1);
    ref["sha256"].push_back(sha256);
    ref["sha384"].push_back(sha384);
    ref["sha512"].push_back(sha512);
  }

  // hashlib has no MD4 on OpenSSL 3; openssl's legacy provider has it. One run
  // over one file per input; "-r" prints "hex *path" lines in argument order.
  brv_test::TempDir dir;
  std::vector<std::string> argv = {"openssl", "dgst",    "-md4",    "-provider",
                                   "legacy",  "-provider", "default", "-r"};
  for (std::size_t i = 0; i < inputs.size(); ++i) {
    char name[32];
    std::snprintf(name, sizeof name, "m%03zu", i);
    brv_test::write_file(dir.file(name), inputs[i]);
    argv.push_back(dir.file(name));
  }
  brv_test::CommandResult md4 = brv_test::run_command(argv);
  EXPECT_EQ(md4.status, 0) << "openssl dgst -md4 failed (legacy provider missing?)";
  std::istringstream md4_lines(md4.out);
  for (std::string hex, path; md4_lines >> hex >> path;) ref["md4"].push_back(hex);
  return ref;
}

TEST(Digest, EqualsReferenceToolsForLengthsUpTo300InEveryFeedPattern) {
  brv_test::TestRng rng(0xd16e57);
  std::vector<std::string> inputs;
  for (std::size_t len = 0; len <= 300; ++len) {
    std::vector<std::uint8_t> b = rng.bytes(len);
    inputs.emplace_back(b.begin(), b.end());
  }
  const auto ref = reference_digests(inputs);

  for (const Algo& a : kAlgos) {
    auto it = ref.find(a.name);
    ASSERT_NE(it, ref.end()) << a.name;
    ASSERT_EQ(it->second.size(), inputs.size()) << a.name << ": reference output incomplete";
    for (std::size_t len = 0; len < inputs.size(); ++len) {
      const std::string& m = inputs[len];
      const std::string& want = it->second[len];
      const std::string label = std::string(a.name) + ", length " + std::to_string(len);
      ASSERT_EQ(want.size(), 2 * a.size) << label;
      EXPECT_EQ(a.feed(m, whole()), want) << label << ", whole";
      EXPECT_EQ(a.feed(m, pieces_of(1)), want) << label << ", byte by byte";
      for (std::size_t piece : {63, 64, 65, 127, 128, 129}) {
        EXPECT_EQ(a.feed(m, pieces_of(piece)), want) << label << ", pieces of " << piece;
        // One cut at the offset, then the rest in one feed.
        bool first = true;
        Cutter once = [&first, piece] {
          if (!first) return ~std::size_t{0};
          first = false;
          return piece;
        };
        EXPECT_EQ(a.feed(m, once), want) << label << ", cut at " << piece;
      }
      // Random cuts, empty feeds from a null pointer among them.
      Cutter random_cut = [&rng] { return std::size_t{rng.below(150)}; };
      EXPECT_EQ(a.feed(m, random_cut), want) << label << ", random cuts";
    }
  }
}

// ---------------------------------------------------------------------------
// Contexts are plain records
// ---------------------------------------------------------------------------

TEST(Digest, ByteCopyOfRunningContextFinishesWhileOriginalGoesOn) {
  brv_test::TestRng rng(0xc0b1);
  std::vector<std::uint8_t> b = rng.bytes(400);
  const std::string msg(b.begin(), b.end());
  for (const Algo& a : kAlgos) {
    const std::string full = a.feed(msg, whole());
    for (std::size_t at : {0, 1, 55, 56, 63, 64, 65, 111, 112, 127, 128, 129, 300, 400}) {
      auto [prefix, rest] = a.copy_at(msg, at);
      EXPECT_EQ(prefix, a.feed(std::string_view(msg).substr(0, at), whole())) << a.name << " at " << at;
      EXPECT_EQ(rest, full) << a.name << " at " << at;
    }
  }
}

TEST(Digest, Sha512FamilyLeavesResultInHashWordsWithNullResult) {
  // Certificate checks read the value out of the context: the hash words hold
  // the result bytes in order, for SHA-384 the first 48 of them.
  const std::string msg = k896 + "tail";
  struct Case {
    void (*init)(Sha512Context*);
    void (*final)(std::uint8_t*, Sha512Context*);
    const Algo& algo;
  } cases[] = {{hq_acm_SHA512_Init, hq_acm_SHA512_Final, algo("sha512")},
               {hq_acm_SHA384_Init, hq_acm_SHA384_Final, algo("sha384")}};
  for (const Case& c : cases) {
    Sha512Context ctx;
    c.init(&ctx);
    hq_acm_SHA512_Update(&ctx, msg.data(), msg.size());
    c.final(nullptr, &ctx);
    EXPECT_EQ(to_hex(ctx.hash, c.algo.size), c.algo.feed(msg, whole())) << c.algo.name;
  }
}

// ---------------------------------------------------------------------------
// SHA-256 on wide x86-64 cores
// ---------------------------------------------------------------------------

// Puts the processor's own feature set back however the test ends.
struct FeatureSet {
  explicit FeatureSet(const CpuFeatures& f) { cpu_features_test_set(&f); }
  ~FeatureSet() { cpu_features_test_set(nullptr); }
};

TEST(Digest, Sha256WideBuildsEqualPortableBuildAroundBlockAndPaddingBoundaries) {
  const CpuFeatures cpu = cpu_features();
  if (!cpu.avx2 || !cpu.bmi2) GTEST_SKIP() << "no AVX2 and BMI2 here";
  brv_test::TestRng rng(0x5a256);
  const std::vector<std::uint8_t> b = rng.bytes(16384 + 200);
  const std::string data(b.begin(), b.end());
  const Algo& sha256 = algo("sha256");
  const std::size_t lengths[] = {0,   1,   55,  56,  63,  64,   65,   119,  120,   127,
                                 128, 129, 191, 192, 447, 1000, 4097, 9999, 16384, 16384 + 199};
  // Whole (runs of many blocks in one call, odd and even), byte by byte, and
  // pieces that straddle block boundaries or carry whole blocks past a partial
  // one.
  const std::size_t pieces[] = {~std::size_t{0}, 1, 65, 200};

  std::vector<std::string> portable;
  {
    FeatureSet none(CpuFeatures{});
    for (std::size_t len : lengths) {
      for (std::size_t piece : pieces) {
        portable.push_back(sha256.feed(data.substr(0, len), pieces_of(piece)));
      }
    }
  }
  // The wide builds this processor can run: with and without AVX-512VL.
  std::vector<CpuFeatures> wide = {cpu};
  if (cpu.avx512vl) wide.push_back(CpuFeatures{true, true, false});
  for (const CpuFeatures& features : wide) {
    FeatureSet set(features);
    std::size_t i = 0;
    for (std::size_t len : lengths) {
      for (std::size_t piece : pieces) {
        EXPECT_EQ(sha256.feed(data.substr(0, len), pieces_of(piece)), portable[i++])
            << "avx512vl " << features.avx512vl << ", length " << len << ", pieces of " << piece;
      }
    }
  }
}

}  // namespace
