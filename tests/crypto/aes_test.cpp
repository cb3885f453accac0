// The AES block cipher alone: the FIPS-197 known answers for the three key
// sizes, the key-schedule layout, direction flags and refused keys, and a
// differential run against OpenSSL's command line on random keys and blocks.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "crypto/aes.h"
#include "tests/support/test_support.h"

using brv_test::from_hex;
using brv_test::to_hex;

namespace {

struct Fips197Case {
  const char* name;
  const char* key;
  const char* plain;
  const char* cipher;
};

// FIPS-197 appendix B and appendix C.1 to C.3.
const Fips197Case kFips197[] = {
    {"B", "2b7e151628aed2a6abf7158809cf4f3c", "3243f6a8885a308d313198a2e0370734",
     "3925841d02dc09fbdc118597196a0b32"},
    {"C.1", "000102030405060708090a0b0c0d0e0f", "00112233445566778899aabbccddeeff",
     "69c4e0d86a7b0430d8cdb78070b4c55a"},
    {"C.2", "000102030405060708090a0b0c0d0e0f1011121314151617",
     "00112233445566778899aabbccddeeff", "dda97ca4864cdfe06eaf70a0ec0d7191"},
    {"C.3", "000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f",
     "00112233445566778899aabbccddeeff", "8ea2b7ca516745bfeafc49904b496089"},
};

AesSchedule keyed(const std::vector<std::uint8_t>& key, int dirs) {
  AesSchedule s{};
  EXPECT_EQ(aes_set_key(&s, key.data(), static_cast<int>(key.size()), dirs), 1);
  return s;
}

}  // namespace

TEST(Aes, Fips197KnownAnswersSeparateAndInPlace) {
  for (const auto& c : kFips197) {
    SCOPED_TRACE(c.name);
    const auto key = from_hex(c.key);
    const auto plain = from_hex(c.plain);
    const AesSchedule s = keyed(key, AES_DIR_ENCRYPT | AES_DIR_DECRYPT);
    EXPECT_EQ(s.nk, static_cast<int>(key.size() / 4));
    EXPECT_EQ(s.nr, static_cast<int>(key.size() / 4 + 6));

    std::uint8_t out[16], back[16];
    aes_encrypt(&s, plain.data(), out);
    EXPECT_EQ(to_hex(out, 16), c.cipher);
    aes_decrypt(&s, out, back);
    EXPECT_EQ(to_hex(back, 16), c.plain);

    std::uint8_t block[16];
    std::memcpy(block, plain.data(), 16);
    aes_encrypt(&s, block, block);
    EXPECT_EQ(to_hex(block, 16), c.cipher);
    aes_decrypt(&s, block, block);
    EXPECT_EQ(to_hex(block, 16), c.plain);
  }
}

// The last expanded word of FIPS-197 appendix A.1 to A.3, and round key 0 and
// Nr of the decryption half, which stay as expanded.
TEST(Aes, ScheduleWordsAreLittleEndianColumns) {
  struct Case {
    const char* key;
    int last;
    const char* last_word;  // as FIPS-197 prints it, bytes in column order
  } cases[] = {
      {"2b7e151628aed2a6abf7158809cf4f3c", 43, "b6630ca6"},
      {"8e73b0f7da0e6452c810f32b809079e562f8ead2522c6b7b", 51, "01002202"},
      {"603deb1015ca71be2b73aef0857d77811f352c073b6108d72d9810a30914dff4", 59, "706c631e"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.key);
    const auto key = from_hex(c.key);
    const AesSchedule s = keyed(key, AES_DIR_ENCRYPT | AES_DIR_DECRYPT);
    std::uint8_t bytes[4];
    for (int i = 0; i < 4; ++i) bytes[i] = static_cast<std::uint8_t>(s.enc[c.last] >> (8 * i));
    EXPECT_EQ(to_hex(bytes, 4), c.last_word);
    for (std::size_t i = 0; i < key.size() / 4; ++i) {
      const std::uint32_t w = key[4 * i] | (key[4 * i + 1] << 8) | (key[4 * i + 2] << 16) |
                              (std::uint32_t{key[4 * i + 3]} << 24);
      EXPECT_EQ(s.enc[i], w) << "the first words are the key itself";
    }
    for (int i = 0; i < 4; ++i) {
      EXPECT_EQ(s.dec[i], s.enc[i]);
      EXPECT_EQ(s.dec[4 * s.nr + i], s.enc[4 * s.nr + i]);
    }
    EXPECT_NE(s.dec[4], s.enc[4]) << "middle round keys are converted";
  }
}

TEST(Aes, DirectionFlagsAndRefusedKeys) {
  const auto key = from_hex(kFips197[1].key);

  AesSchedule enc_only{};
  ASSERT_EQ(aes_set_key(&enc_only, key.data(), 16, AES_DIR_ENCRYPT), 1);
  EXPECT_EQ(enc_only.dirs, AES_DIR_ENCRYPT);
  AesSchedule both{};
  ASSERT_EQ(aes_set_key(&both, key.data(), 16, AES_DIR_ENCRYPT | AES_DIR_DECRYPT), 1);
  EXPECT_EQ(both.dirs, AES_DIR_ENCRYPT | AES_DIR_DECRYPT);

  // No direction: refused and the schedule left exactly as it was.
  AesSchedule before = both;
  EXPECT_EQ(aes_set_key(&both, key.data(), 16, 0), 0);
  EXPECT_EQ(0, std::memcmp(&before, &both, sizeof both));

  // An unsupported length leaves neither half ready, whatever it held.
  for (int len : {0, 8, 15, 17, 20, 31, 33}) {
    SCOPED_TRACE(len);
    AesSchedule s = before;
    std::vector<std::uint8_t> long_key(40, 0x11);
    EXPECT_EQ(aes_set_key(&s, long_key.data(), len, AES_DIR_ENCRYPT | AES_DIR_DECRYPT), 0);
    EXPECT_EQ(s.dirs, 0);
  }
}

// A half that is not ready gives an all-zero block, never the input, and reads
// nothing outside the schedule (the sanitizer build checks the latter).
TEST(Aes, UnreadyHalfYieldsZeroBlock) {
  const auto key = from_hex(kFips197[1].key);
  const auto plain = from_hex(kFips197[1].plain);
  AesSchedule zero{};
  AesSchedule enc_only{};
  ASSERT_EQ(aes_set_key(&enc_only, key.data(), 16, AES_DIR_ENCRYPT), 1);
  AesSchedule bad{};
  EXPECT_EQ(aes_set_key(&bad, key.data(), 20, AES_DIR_ENCRYPT), 0);

  const std::string zeros(32, '0');
  std::uint8_t out[16];
  aes_encrypt(&zero, plain.data(), out);
  EXPECT_EQ(to_hex(out, 16), zeros);
  aes_decrypt(&zero, plain.data(), out);
  EXPECT_EQ(to_hex(out, 16), zeros);
  aes_decrypt(&enc_only, plain.data(), out);
  EXPECT_EQ(to_hex(out, 16), zeros);
  aes_encrypt(&bad, plain.data(), out);
  EXPECT_EQ(to_hex(out, 16), zeros);
  EXPECT_EQ(aesni_has_support(), 0);
}

// Random keys of every size and 64 random blocks each, against OpenSSL in ECB.
TEST(Aes, MatchesOpensslOnRandomBlocks) {
  brv_test::TestRng rng(197);
  for (int klen : {16, 24, 32}) {
    for (int round = 0; round < 3; ++round) {
      SCOPED_TRACE(testing::Message() << "key bytes " << klen << " round " << round);
      const auto key = rng.bytes(klen);
      const auto plain = rng.bytes(64 * 16);
      const auto r = brv_test::run_command(
          {"openssl", "enc", "-aes-" + std::to_string(klen * 8) + "-ecb", "-nopad", "-K",
           to_hex(key.data(), key.size())},
          std::string_view(reinterpret_cast<const char*>(plain.data()), plain.size()));
      ASSERT_EQ(r.status, 0);
      ASSERT_EQ(r.out.size(), plain.size());

      const AesSchedule s = keyed(key, AES_DIR_ENCRYPT | AES_DIR_DECRYPT);
      std::vector<std::uint8_t> mine(plain.size());
      for (std::size_t off = 0; off < plain.size(); off += 16) {
        aes_encrypt(&s, plain.data() + off, mine.data() + off);
      }
      EXPECT_EQ(to_hex(mine.data(), mine.size()), to_hex(r.out));
      for (std::size_t off = 0; off < plain.size(); off += 16) {
        aes_decrypt(&s, mine.data() + off, mine.data() + off);
      }
      EXPECT_EQ(mine, plain);
    }
  }
}

// CBC decryption of a run in one call, against OpenSSL's CBC encryption: runs
// of odd and even lengths in a row, so that blocks decrypted side by side and
// the one-at-a-time rest both occur, in place and into another buffer; the
// chaining value carries from run to run and ends as the last ciphertext.
TEST(Aes, CbcDecryptRunsMatchOpenssl) {
  const std::vector<std::size_t> kRuns[] = {{11}, {1, 2, 3, 5}, {4, 7}};
  brv_test::TestRng rng(38);
  for (int klen : {16, 24, 32}) {
    const auto key = rng.bytes(klen);
    const auto iv = rng.bytes(16);
    const auto plain = rng.bytes(11 * 16);
    const auto r = brv_test::run_command(
        {"openssl", "enc", "-aes-" + std::to_string(klen * 8) + "-cbc", "-nopad", "-K",
         to_hex(key.data(), key.size()), "-iv", to_hex(iv.data(), iv.size())},
        std::string_view(reinterpret_cast<const char*>(plain.data()), plain.size()));
    ASSERT_EQ(r.status, 0);
    ASSERT_EQ(r.out.size(), plain.size());
    const std::vector<std::uint8_t> cipher(r.out.begin(), r.out.end());
    const AesSchedule s = keyed(key, AES_DIR_DECRYPT);
    for (const auto& runs : kRuns) {
      for (bool in_place : {true, false}) {
        SCOPED_TRACE(testing::Message() << "key bytes " << klen << ", runs from " << runs[0]
                                        << (in_place ? ", in place" : ", separate"));
        std::vector<std::uint8_t> buf = cipher;
        std::vector<std::uint8_t> out(cipher.size());
        std::uint8_t chain[16];
        std::memcpy(chain, iv.data(), 16);
        std::size_t off = 0;
        for (std::size_t n : runs) {
          std::uint8_t* dst = in_place ? buf.data() + off : out.data() + off;
          ASSERT_EQ(aes_cbc_decrypt(&s, chain, buf.data() + off, dst, n), 1);
          off += 16 * n;
        }
        EXPECT_EQ(in_place ? buf : out, plain);
        if (!in_place) {
          EXPECT_EQ(buf, cipher) << "the input is left alone";
        }
        EXPECT_EQ(to_hex(chain, 16), to_hex(cipher.data() + cipher.size() - 16, 16));
      }
    }
  }
}
