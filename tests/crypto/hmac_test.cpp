// Tests of HMAC-MD5, HMAC-SHA-1 and HMAC-SHA-256 and of the TLS PRFs: the
// vectors of RFC 2202 and RFC 4231, random keys and messages against Python's
// hmac module, gather lists cut anywhere or with empty entries against the
// one-buffer form, and the TLS 1.0 and TLS 1.2 PRF against `openssl kdf`.
#include "crypto/hmac.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "tests/support/test_support.h"

namespace {

using brv_test::from_hex;
using brv_test::to_hex;
using Bytes = std::vector<std::uint8_t>;

// Binds the two entry points of one HMAC so that a test can run the same checks over every row of
// kMacs. Both function pointers take the message first and the key second, while the helpers
// one_buffer and gather take the key first, so direct calls through the pointers need care with
// the argument order.
struct Mac {
  const char* name;  // hashlib's name
  // Length of the result in bytes; its hex form is twice as long. It must not exceed 32, the size
  // of the output arrays in the helpers.
  std::size_t size;
  // The first int counts list entries, not bytes; the second is the key length in bytes.
  void (*iov)(const HmacChunk*, int, const void*, int, std::uint8_t*);
  void (*one)(const void*, int, const void*, int, std::uint8_t*);
};

const Mac kMacs[] = {
    {"md5", 16, hmac_md5_iov, hmac_md5},
    {"sha1", 20, hmac_sha1_iov, hmac_sha1},
    {"sha256", 32, hmac_sha256_iov, hmac_sha256},
};

// Compares the characters of the name, not the pointers. An unknown name is recorded as a failure
// without stopping the test, since a fatal assertion cannot be used in a function that returns a
// value; the first row is returned so that the reference stays valid.
const Mac& mac(std::string_view name) {
  for (const Mac& m : kMacs) {
    if (name == m.name) return m;
  }
  ADD_FAILURE() << "no HMAC " << name;
  return kMacs[0];
}

// A string literal passed here loses its terminating zero, so the vectors get exactly the
// characters that are written out.
Bytes bytes_of(std::string_view s) { return Bytes(s.begin(), s.end()); }

// Only the first m.size bytes of out are turned into hex. The rest of the array is never
// initialised by this function and must stay out of the comparison.
std::string one_buffer(const Mac& m, const Bytes& key, const Bytes& msg) {
  std::uint8_t out[32];
  m.one(msg.data(), static_cast<int>(msg.size()), key.data(), static_cast<int>(key.size()), out);
  return to_hex(out, m.size);
}

// Counterpart of one_buffer for a message given as a list of chunks. Both return the same hex
// form, so their results can be compared directly. The chunks only point into the caller's
// message, which has to outlive the call.
std::string gather(const Mac& m, const Bytes& key, const std::vector<HmacChunk>& list) {
  std::uint8_t out[32];
  m.iov(list.data(), static_cast<int>(list.size()), key.data(), static_cast<int>(key.size()), out);
  return to_hex(out, m.size);
}

// ---------------------------------------------------------------------------
// RFC 2202 and RFC 4231
// ---------------------------------------------------------------------------

struct RfcCase {
  const char* mac;
  const char* label;
  Bytes key;
  Bytes data;
  const char* hex;  // the expected value, truncated where the RFC truncates
};

Bytes repeat(std::uint8_t b, std::size_t n) { return Bytes(n, b); }

// Yields 1, 2, 3 and so on, so counting(25) is the key 0x01 to 0x19 of the fourth RFC case. The
// cast wraps beyond 255 entries: the 256th byte would be 0x00.
Bytes counting(std::size_t n) {
  Bytes b(n);
  for (std::size_t i = 0; i < n; ++i) b[i] = static_cast<std::uint8_t>(i + 1);
  return b;
}

TEST(Hmac, RfcVectors) {
  const Bytes jefe = bytes_of("Jefe");
  const Bytes jefe_msg = bytes_of("what do ya want for nothing?");
  const Bytes hi = bytes_of("Hi There");
  const Bytes trunc = bytes_of("Test With Truncation");
  // Despite its name this is the message of the sixth cases; the long key itself comes from
  // repeat(0xaa, 80) or repeat(0xaa, 131).
  const Bytes big_key = bytes_of("Test Using Larger Than Block-Size Key - Hash Key First");
  const Bytes big_both =
      bytes_of("Test Using Larger Than Block-Size Key and Larger Than One Block-Size Data");
  const Bytes rfc4231_7 = bytes_of(
      "This is a test using a larger than block-size key and a larger than block-size data. The "
      "key needs to be hashed before being used by the HMAC algorithm.");

  const RfcCase cases[] = {
      // RFC 2202, HMAC-MD5
      {"md5", "2202/1", repeat(0x0b, 16), hi, "9294727a3638bb1c13f48ef8158bfc9d"},
      {"md5", "2202/2", jefe, jefe_msg, "750c783e6ab0b503eaa86e310a5db738"},
      {"md5", "2202/3", repeat(0xaa, 16), repeat(0xdd, 50), "56be34521d144c88dbb8c733f0e8b3f6"},
      {"md5", "2202/4", counting(25), repeat(0xcd, 50), "697eaf0aca3a3aea3a75164746ffaa79"},
      {"md5", "2202/5", repeat(0x0c, 16), trunc, "56461ef2342edc00f9bab995"},
      // Keys longer than a block are hashed first.
      {"md5", "2202/6", repeat(0xaa, 80), big_key, "6b1ab7fe4bd7bf8f0b62e6ce61b9d0cd"},
      {"md5", "2202/7", repeat(0xaa, 80), big_both, "6f630fad67cda0ee1fb1f562db3aa53e"},
      // RFC 2202, HMAC-SHA-1
      {"sha1", "2202/1", repeat(0x0b, 20), hi, "b617318655057264e28bc0b6fb378c8ef146be00"},
      {"sha1", "2202/2", jefe, jefe_msg, "effcdf6ae5eb2fa2d27416d5f184df9c259a7c79"},
      {"sha1", "2202/3", repeat(0xaa, 20), repeat(0xdd, 50), "125d7342b9ac11cd91a39af48aa17b4f63f175d3"},
      {"sha1", "2202/4", counting(25), repeat(0xcd, 50), "4c9007f4026250c6bc8414f9bf50c86c2d7235da"},
      {"sha1", "2202/5", repeat(0x0c, 20), trunc, "4c1a03424b55e07fe7f27be1"},
      {"sha1", "2202/6", repeat(0xaa, 80), big_key, "aa4ae5e15272d00e95705637ce8a3b55ed402112"},
      {"sha1", "2202/7", repeat(0xaa, 80), big_both, "e8e99d0f45237d786d6bbaa7965c7808bbff1a91"},
      // RFC 4231, HMAC-SHA-256
      {"sha256", "4231/1", repeat(0x0b, 20), hi,
       "b0344c61d8db38535ca8afceaf0bf12b881dc200c9833da726e9376c2e32cff7"},
      {"sha256", "4231/2", jefe, jefe_msg,
       "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843"},
      {"sha256", "4231/3", repeat(0xaa, 20), repeat(0xdd, 50),
       "773ea91e36800e46854db8ebd09181a72959098b3ef8c122d9635514ced565fe"},
      {"sha256", "4231/4", counting(25), repeat(0xcd, 50),
       "82558a389a443c0ea4cc819899f2083a85f0faa3e578f8077a2e3ff46729665b"},
      {"sha256", "4231/5", repeat(0x0c, 20), trunc, "a3b6167473100ee06e0c796c2955552b"},
      {"sha256", "4231/6", repeat(0xaa, 131), big_key,
       "60e431591ee0b67f0d8a26aacbf5b77f8e0bc6213728c5140546040f0ee37f54"},
      {"sha256", "4231/7", repeat(0xaa, 131), rfc4231_7,
       "9b09ffa71b942fcb27635fbcd5b0e944bfdc63644f0713938a7f51535c3a35e2"},
  };
  for (const RfcCase& c : cases) {
    const Mac& m = mac(c.mac);
    const std::string want = c.hex;
    // The length of the expected text decides how much is compared. For md5 case 2202/5 it has 24
    // digits, so the first 12 of 16 bytes count; where the RFC does not truncate, the substring is
    // the whole result.
    EXPECT_EQ(one_buffer(m, c.key, c.data).substr(0, want.size()), want) << c.mac << " " << c.label;
  }
}

// ---------------------------------------------------------------------------
// Random keys and messages against Python's hmac
// ---------------------------------------------------------------------------

TEST(Hmac, EqualsPythonForKeysAroundTheBlockSize) {
  // Key lengths 0 and 64 are the two pad edges: all 0x36/0x5c, or all key.
  brv_test::TestRng rng(0x4d4ac);
  struct Input {
    Bytes key, msg;
  };
  std::vector<Input> inputs;
  // Ten key lengths times ten message lengths give 100 inputs. The inner hash first takes a
  // 64-byte key pad, so the message starts on a block boundary: 55 bytes plus one padding byte and
  // the 8-byte length just fill a block, while 56 need another one. The pair 119 and 120 repeats
  // this edge one block later.
  for (std::size_t klen : {0, 1, 16, 20, 32, 63, 64, 65, 100, 200}) {
    for (std::size_t mlen : {0, 1, 13, 55, 56, 64, 119, 120, 200, 1000}) {
      inputs.push_back({rng.bytes(klen), rng.bytes(mlen)});
    }
  }
  const char* script =
      "import hmac, sys\n"
      "for line in sys.stdin:\n"
      "    k, m = (bytes.fromhex(x) for x in line.split(','))\n"
      "    print(' '.join(hmac.new(k, m, n).hexdigest() for n in ('md5', 'sha1', 'sha256')))\n";
  std::string stdin_text;
  // The comma keeps an empty key or message visible as an empty field. With both empty the line is
  // just a comma, which the script still splits into two parts.
  for (const Input& in : inputs) stdin_text += to_hex(in.key.data(), in.key.size()) + "," +
                                               to_hex(in.msg.data(), in.msg.size()) + "\n";
  brv_test::CommandResult py = brv_test::run_command({brv_test::python(), "-c", script}, stdin_text);
  ASSERT_EQ(py.status, 0) << "python3 failed";
  std::istringstream lines(py.out);
  std::size_t i = 0;
  // Takes three digests per input, in the order in which the script prints them, and relies on the
  // output lines following the order of inputs.
  for (std::string md5, sha1, sha256; lines >> md5 >> sha1 >> sha256; ++i) {
    // Stops before inputs is indexed out of range if the script prints more lines than it was
    // given.
    ASSERT_LT(i, inputs.size());
    const Input& in = inputs[i];
    const std::string label = "key " + std::to_string(in.key.size()) + ", message " +
                              std::to_string(in.msg.size());
    EXPECT_EQ(one_buffer(mac("md5"), in.key, in.msg), md5) << label;
    EXPECT_EQ(one_buffer(mac("sha1"), in.key, in.msg), sha1) << label;
    EXPECT_EQ(one_buffer(mac("sha256"), in.key, in.msg), sha256) << label;
  }
  // The loop simply ends when the output runs out, so missing answers would go unnoticed without
  // this count.
  EXPECT_EQ(i, inputs.size()) << "python output incomplete";
}

// ---------------------------------------------------------------------------
// Gather lists
// ---------------------------------------------------------------------------

TEST(Hmac, GatherListCutAnywhereEqualsOneBuffer) {
  brv_test::TestRng rng(0x9a7e);
  for (const Mac& m : kMacs) {
    for (std::size_t klen : {0, 20, 64}) {
      const Bytes key = rng.bytes(klen);
      // At 150 bytes the message covers two full 64-byte blocks and part of a third, so the cuts
      // fall before, on and after block boundaries.
      const Bytes msg = rng.bytes(150);
      const std::string want = one_buffer(m, key, msg);
      // Every single cut, and every pair of cuts 0 <= i <= j <= length.
      for (std::size_t i = 0; i <= msg.size(); ++i) {
        // At i = 0 the first entry is empty and at i = 150 the second one is, each with a non-null
        // pointer.
        EXPECT_EQ(gather(m, key, {{msg.data(), static_cast<std::uint32_t>(i)},
                                  {msg.data() + i, static_cast<std::uint32_t>(msg.size() - i)}}),
                  want)
            << m.name << " cut at " << i;
        // The second cut starts at the first, which makes the middle entry empty, and then moves
        // on in steps of 7. For i = 3 it takes 3, 10, 17 and so on up to 150, where the last entry
        // is empty.
        for (std::size_t j = i; j <= msg.size(); j += 7) {
          std::vector<HmacChunk> list = {
              {msg.data(), static_cast<std::uint32_t>(i)},
              {msg.data() + i, static_cast<std::uint32_t>(j - i)},
              {msg.data() + j, static_cast<std::uint32_t>(msg.size() - j)}};
          ASSERT_EQ(gather(m, key, list), want) << m.name << " cuts at " << i << ", " << j;
        }
      }
    }
  }
}

TEST(Hmac, EmptyEntriesAnywhereChangeNothing) {
  brv_test::TestRng rng(0xe417);
  const Bytes key = rng.bytes(32);
  const Bytes msg = rng.bytes(300);
  // A null pointer with a length must be skipped too, never read.
  const HmacChunk null_entry{nullptr, 17};
  for (const Mac& m : kMacs) {
    const std::string want = one_buffer(m, key, msg);
    for (int round = 0; round < 200; ++round) {
      std::vector<HmacChunk> list;
      std::size_t pos = 0;
      while (pos < msg.size()) {
        // Cases 0 and 1 add an entry without moving pos, so several empty entries can follow one
        // another. Only the default case consumes message bytes and brings the loop to its end.
        switch (rng.below(4)) {
          case 0:
            list.push_back(null_entry);
            break;
          case 1:
            list.push_back({msg.data() + pos, 0});
            break;
          default: {
            // The added 1 guarantees progress, and the minimum keeps the chunk inside the message:
            // at pos 250 a draw of 80 is cut to the 50 bytes left.
            std::size_t n = std::min<std::size_t>(1 + rng.below(90), msg.size() - pos);
            list.push_back({msg.data() + pos, static_cast<std::uint32_t>(n)});
            pos += n;
          }
        }
      }
      // The loop above always ends on a chunk with data, so an empty entry in last place can only
      // come from here.
      if (rng.below(2)) list.push_back(null_entry);
      ASSERT_EQ(gather(m, key, list), want) << m.name << " round " << round;
    }
  }
}

TEST(Hmac, EmptyMessageForms) {
  // A count of 0 or less, a null pointer and a length of 0 all authenticate the
  // empty message.
  const Bytes key = bytes_of("key");
  const Bytes msg = bytes_of("ignored");
  // The entry holds real text, so a call that used it in spite of the count would produce a
  // different value from the empty message.
  const HmacChunk list[1] = {{msg.data(), static_cast<std::uint32_t>(msg.size())}};
  for (const Mac& m : kMacs) {
    const std::string want = one_buffer(m, key, {});
    std::uint8_t out[32];
    for (int count : {0, -1}) {
      m.iov(list, count, key.data(), static_cast<int>(key.size()), out);
      EXPECT_EQ(to_hex(out, m.size), want) << m.name << " count " << count;
    }
    m.one(nullptr, 5, key.data(), static_cast<int>(key.size()), out);
    EXPECT_EQ(to_hex(out, m.size), want) << m.name << " null data";
    m.one(msg.data(), 0, key.data(), static_cast<int>(key.size()), out);
    EXPECT_EQ(to_hex(out, m.size), want) << m.name << " length 0";
    m.one(msg.data(), -3, key.data(), static_cast<int>(key.size()), out);
    EXPECT_EQ(to_hex(out, m.size), want) << m.name << " negative length";
  }
}

TEST(Hmac, ResultMayOverlapKeyAndMessage) {
  brv_test::TestRng rng(0x0e7);
  for (const Mac& m : kMacs) {
    Bytes buf = rng.bytes(96);
    // Key and message are copied out before the call, because the call overwrites part of buf. The
    // expected value is computed from these copies with separate buffers.
    const Bytes key(buf.begin(), buf.begin() + 40);
    const Bytes msg(buf.begin() + 8, buf.end());
    const std::string want = one_buffer(m, key, msg);
    // The result lands on the key's first bytes and on the message's.
    m.one(buf.data() + 8, static_cast<int>(buf.size() - 8), buf.data(), 40, buf.data() + 4);
    // In buf the key occupies bytes 0 to 39 and the message bytes 8 to 95. A SHA-256 result covers
    // bytes 4 to 35 and so overwrites parts of both; it matches only if no input byte is still
    // needed once the result is written.
    EXPECT_EQ(to_hex(buf.data() + 4, m.size), want) << m.name;
  }
}

// ---------------------------------------------------------------------------
// TLS pseudo-random functions
// ---------------------------------------------------------------------------

TEST(TlsPrf, Tls12PublishedVector) {
  // The widely used P_SHA256 test vector: secret, "test label" + seed, 100 bytes.
  const Bytes secret = from_hex("9b63232436de25e783fae7d5b7c17e88");
  // The prf function has no separate label argument, so label and seed are joined into one buffer,
  // label first.
  Bytes label_seed = bytes_of("test label");
  const Bytes seed = from_hex("a0ba9f936cda311827a6f796ffd5198c");
  label_seed.insert(label_seed.end(), seed.begin(), seed.end());
  // 100 bytes take three whole SHA-256 outputs and 4 bytes of a fourth, so the cut inside the last
  // block is covered too.
  std::uint8_t out[100];
  prf(0x0303, secret.data(), static_cast<int>(secret.size()), label_seed.data(),
      static_cast<int>(label_seed.size()), out, sizeof out);
  EXPECT_EQ(to_hex(out, sizeof out),
            "e3f229ba727be17b8d122620557cd453c2aab21d07c3d495329b52d4e61edb5a6b301791e90d35c9c9a46b"
            "4e14baf9af0fa022f7077def17abfd3797c0564bab4fbc91666e9def9b97fce34f796789baa48082d122ee"
            "42c5a72e5a5110fff70187347b66");
}

// `openssl kdf ... TLS1-PRF` for a digest name; "" when openssl fails.
std::string openssl_prf(const char* digest, const Bytes& secret, const Bytes& seed, std::size_t len) {
  brv_test::CommandResult r = brv_test::run_command(
      {"openssl", "kdf", "-keylen", std::to_string(len), "-kdfopt", std::string("digest:") + digest,
       "-kdfopt", "hexsecret:" + to_hex(secret.data(), secret.size()), "-kdfopt",
       "hexseed:" + to_hex(seed.data(), seed.size()), "TLS1-PRF"});
  // An empty string can't equal the hex of a non-empty output, so a failed openssl run makes the
  // caller's check fail instead of passing.
  if (r.status != 0) return "";
  // Decoding and encoding again brings openssl's colon-separated text into the same form as to_hex
  // gives for the result under test.
  const Bytes value = from_hex(r.out);  // "E3:F2:..." on one line
  return to_hex(value.data(), value.size());
}

TEST(TlsPrf, EqualsOpensslKdf) {
  // TLS 1.0 is MD5-SHA1 in openssl's terms; odd secret lengths share the middle
  // byte between the halves, and secrets beyond 128 bytes give halves that are
  // hashed as HMAC keys. The output lengths are those of the handshake (12,
  // 48, the key blocks) and some that end inside a digest block.
  struct Case {
    int version;
    // Lengths in bytes. A 47-byte secret gives two halves of 24 that share the byte at index 23;
    // one of 150 gives halves of 75, longer than a 64-byte block. An output of 95 stops one byte
    // short of three SHA-256 blocks.
    std::size_t secret, seed, out;
  } cases[] = {
      {0x0301, 48, 77, 48},  {0x0301, 48, 64, 104}, {0x0301, 48, 64, 136}, {0x0301, 47, 13, 12},
      {0x0301, 1, 20, 33},   {0x0301, 150, 30, 70}, {0x0303, 48, 77, 48},  {0x0303, 48, 64, 160},
      {0x0303, 48, 47, 12},  {0x0303, 13, 5, 1},    {0x0303, 100, 40, 95},
  };
  brv_test::TestRng rng(0x7f1);
  for (const Case& c : cases) {
    const Bytes secret = rng.bytes(c.secret);
    const Bytes seed = rng.bytes(c.seed);
    const std::string want = openssl_prf(c.version == 0x0301 ? "MD5-SHA1" : "SHA256", secret, seed, c.out);
    // Checked before the comparison, so that a failed or short openssl answer is reported as such
    // and not as a wrong PRF value.
    ASSERT_EQ(want.size(), 2 * c.out) << "openssl kdf failed";
    // Guard bytes on both sides: exactly the requested length is written.
    Bytes out(c.out + 32, 0xee);
    // The result starts 16 bytes into the buffer, which leaves 16 filler bytes before it and 16
    // behind it.
    prf(c.version, secret.data(), static_cast<int>(secret.size()), seed.data(),
        static_cast<int>(seed.size()), out.data() + 16, static_cast<int>(c.out));
    const std::string label = "version " + std::to_string(c.version) + ", secret " +
                              std::to_string(c.secret) + ", out " + std::to_string(c.out);
    EXPECT_EQ(to_hex(out.data() + 16, c.out), want) << label;
    EXPECT_EQ(std::count(out.begin(), out.begin() + 16, 0xee), 16) << label;
    EXPECT_EQ(std::count(out.end() - 16, out.end(), 0xee), 16) << label;
  }
}

TEST(TlsPrf, SingleDigestPHashEqualsOpensslKdf) {
  // With a single digest openssl's TLS1-PRF is P_hash itself.
  brv_test::TestRng rng(0x9ba5);
  struct Case {
    const char* digest;
    // Arguments are the secret and its length, the seed and its length, then the output and the
    // number of bytes wanted.
    void (*p_hash)(const void*, int, const void*, int, std::uint8_t*, int);
  } cases[] = {{"MD5", p_hash_md5}, {"SHA1", p_hash_sha1}, {"SHA256", p_hash_sha256}};
  for (const Case& c : cases) {
    const Bytes secret = rng.bytes(24);
    const Bytes seed = rng.bytes(77);
    // 45 is a multiple of none of the digest sizes 16, 20 and 32, so each function has to cut its
    // last block: MD5 and SHA-256 after 13 bytes, SHA-1 after 5.
    std::uint8_t out[45];
    c.p_hash(secret.data(), static_cast<int>(secret.size()), seed.data(),
             static_cast<int>(seed.size()), out, sizeof out);
    EXPECT_EQ(to_hex(out, sizeof out), openssl_prf(c.digest, secret, seed, sizeof out)) << c.digest;
  }
}

}  // namespace
