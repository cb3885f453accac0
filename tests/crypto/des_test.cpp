// DES encryption: the FIPS 81 and SP 800-17 known answers, keys that differ
// only in parity bits, in-place use, OpenSSL's DES on random keys and blocks,
// and the NTLM values of MS-NLMP 4.2.2 built through it with MD4.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "crypto/des.h"
#include "crypto/md4.h"
#include "tests/support/test_support.h"

using brv_test::from_hex;
using brv_test::to_hex;
using Bytes = std::vector<std::uint8_t>;

namespace {

std::string des_hex(const Bytes& key, const Bytes& plain) {
  DesKeySchedule s;
  hq_acm_DES_setkey(key.data(), &s);
  std::uint8_t out[8];
  hq_acm_DES_ecb_encrypt(plain.data(), out, &s);
  return to_hex(out, 8);
}

// The NTLM side of the exchange, as the proxy authentication does it: 56 bits
// of a 7-byte piece spread over the high seven bits of eight key bytes.
void spread_key(const std::uint8_t* piece, std::uint8_t* key) {
  key[0] = piece[0];
  for (int i = 1; i <= 6; ++i) {
    key[i] = static_cast<std::uint8_t>((piece[i - 1] << (8 - i)) | (piece[i] >> i));
  }
  key[7] = static_cast<std::uint8_t>(piece[6] << 1);
}

void des_encrypt_3(std::uint8_t* out, const std::uint8_t* data, const std::uint8_t* key21) {
  for (int i = 0; i < 3; ++i) {
    std::uint8_t key[8];
    spread_key(key21 + 7 * i, key);
    DesKeySchedule s;
    hq_acm_DES_setkey(key, &s);
    hq_acm_DES_ecb_encrypt(data, out + 8 * i, &s);
  }
}

}  // namespace

TEST(Des, KnownAnswers) {
  struct Case {
    const char* source;
    const char* key;
    const char* plain;
    const char* cipher;
  } cases[] = {
      // FIPS 81 appendix B, ECB of "Now is the time for all ".
      {"FIPS 81", "0123456789abcdef", "4e6f772069732074", "3fa40e8a984d4815"},
      {"FIPS 81", "0123456789abcdef", "68652074696d6520", "6a271787ab8883f9"},
      {"FIPS 81", "0123456789abcdef", "666f7220616c6c20", "893d51ec4b563b53"},
      // SP 800-17 variable plaintext (key 01..01, one plaintext bit set).
      {"SP 800-17 VPT", "0101010101010101", "8000000000000000", "95f8a5e5dd31d900"},
      {"SP 800-17 VPT", "0101010101010101", "4000000000000000", "dd7f121ca5015619"},
      {"SP 800-17 VPT", "0101010101010101", "2000000000000000", "2e8653104f3834ea"},
      {"SP 800-17 VPT", "0101010101010101", "0000000000000001", "166b40b44aba4bd6"},
      // SP 800-17 variable key (plaintext zero, one key bit set).
      {"SP 800-17 VK", "8001010101010101", "0000000000000000", "95a8d72813daa94d"},
      {"SP 800-17 VK", "4001010101010101", "0000000000000000", "0eec1487dd8c26d5"},
      {"SP 800-17 VK", "0101010101010102", "0000000000000000", "869efd7f9f265a09"},
      // SP 800-17 substitution-table test.
      {"SP 800-17 S", "7ca110454a1a6e57", "01a1d6d039776742", "690f5b0d9a26939b"},
      {"SP 800-17 S", "0131d9619dc1376e", "5cd54ca83def57da", "7a389d10354bd271"},
      {"SP 800-17 S", "07a1133e4a0b2686", "0248d43806f67172", "868ebb51cab4599a"},
      // The worked example of the textbooks.
      {"classic", "133457799bbcdff1", "0123456789abcdef", "85e813540f0ab405"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.source << " key " << c.key << " plain " << c.plain);
    EXPECT_EQ(des_hex(from_hex(c.key), from_hex(c.plain)), c.cipher);
  }
}

// Parity bits are never read: flipping any of them changes neither the
// schedule nor the ciphertext. In-place encryption equals separate buffers.
TEST(Des, ParityBitsIgnoredAndInPlace) {
  brv_test::TestRng rng(46);
  for (int round = 0; round < 32; ++round) {
    const Bytes key = rng.bytes(8);
    Bytes other = key;
    for (auto& b : other) b ^= static_cast<std::uint8_t>(rng.below(2));
    other[round % 8] ^= 0x01;
    DesKeySchedule a, b;
    hq_acm_DES_setkey(key.data(), &a);
    hq_acm_DES_setkey(other.data(), &b);
    EXPECT_EQ(0, std::memcmp(&a, &b, sizeof a)) << to_hex(key.data(), 8);

    const Bytes plain = rng.bytes(8);
    std::uint8_t separate[8], in_place[8];
    hq_acm_DES_ecb_encrypt(plain.data(), separate, &a);
    std::memcpy(in_place, plain.data(), 8);
    hq_acm_DES_ecb_encrypt(in_place, in_place, &b);
    EXPECT_EQ(to_hex(in_place, 8), to_hex(separate, 8));

    // A non-parity bit does change the schedule.
    Bytes changed = key;
    changed[round % 8] ^= 0x80;
    DesKeySchedule c;
    hq_acm_DES_setkey(changed.data(), &c);
    EXPECT_NE(0, std::memcmp(&a, &c, sizeof a));
  }
}

// Every single-bit plaintext of SP 800-17's variable-plaintext test and
// random keys and blocks, against OpenSSL's DES in ECB.
TEST(Des, MatchesOpenssl) {
  auto openssl = [](const Bytes& key, const Bytes& data) {
    const auto r = brv_test::run_command(
        {"openssl", "enc", "-des-ecb", "-nopad", "-K", to_hex(key.data(), key.size()),
         "-provider", "legacy", "-provider", "default"},
        std::string_view(reinterpret_cast<const char*>(data.data()), data.size()));
    EXPECT_EQ(r.status, 0) << "openssl with the legacy provider";
    return to_hex(r.out);
  };
  auto mine = [](const Bytes& key, const Bytes& data) {
    DesKeySchedule s;
    hq_acm_DES_setkey(key.data(), &s);
    Bytes out(data.size());
    for (std::size_t off = 0; off < data.size(); off += 8) {
      hq_acm_DES_ecb_encrypt(data.data() + off, out.data() + off, &s);
    }
    return to_hex(out.data(), out.size());
  };

  const Bytes ones = from_hex("0101010101010101");
  Bytes vpt(64 * 8, 0);
  for (int bit = 0; bit < 64; ++bit) vpt[8 * bit + bit / 8] = static_cast<std::uint8_t>(0x80 >> (bit % 8));
  EXPECT_EQ(mine(ones, vpt), openssl(ones, vpt));

  brv_test::TestRng rng(8117);
  for (int round = 0; round < 8; ++round) {
    const Bytes key = rng.bytes(8);
    const Bytes data = rng.bytes(64 * 8);
    SCOPED_TRACE(to_hex(key.data(), 8));
    EXPECT_EQ(mine(key, data), openssl(key, data));
  }
}

// MS-NLMP 4.2.2: user "User", password "Password", server challenge
// 0123456789abcdef; LMOWFv1, the LMv1 response, the NT hash (MD4) and the
// NTLMv1 response.
TEST(Des, NtlmV1ValuesOfMsNlmp) {
  const Bytes challenge = from_hex("0123456789abcdef");
  const std::uint8_t magic[8] = {'K', 'G', 'S', '!', '@', '#', '$', '%'};

  std::uint8_t upper[14] = {};
  std::memcpy(upper, "PASSWORD", 8);
  std::uint8_t lm_hash[21] = {};
  for (int half = 0; half < 2; ++half) {
    std::uint8_t key[8];
    spread_key(upper + 7 * half, key);
    DesKeySchedule s;
    hq_acm_DES_setkey(key, &s);
    hq_acm_DES_ecb_encrypt(magic, lm_hash + 8 * half, &s);
  }
  EXPECT_EQ(to_hex(lm_hash, 16), "e52cac67419a9a224a3b108f3fa6cb6d");

  std::uint8_t lm_response[24];
  des_encrypt_3(lm_response, challenge.data(), lm_hash);
  EXPECT_EQ(to_hex(lm_response, 24), "98def7b87f88aa5dafe2df779688a172def11c7d5ccdef13");

  const char* password = "Password";
  std::uint8_t utf16[16];
  for (int i = 0; i < 8; ++i) {
    utf16[2 * i] = static_cast<std::uint8_t>(password[i]);
    utf16[2 * i + 1] = 0;
  }
  std::uint8_t nt_hash[21] = {};
  Md4Context md4;
  hq_acm_MD4_Init(&md4);
  hq_acm_MD4_Update(&md4, utf16, sizeof utf16);
  hq_acm_MD4_Final(nt_hash, &md4);
  EXPECT_EQ(to_hex(nt_hash, 16), "a4f49c406510bdcab6824ee7c30fd852");

  std::uint8_t nt_response[24];
  des_encrypt_3(nt_response, challenge.data(), nt_hash);
  EXPECT_EQ(to_hex(nt_response, 24), "67c43011f30298a2ad35ece64f16331c44bdbed927841f94");
}
