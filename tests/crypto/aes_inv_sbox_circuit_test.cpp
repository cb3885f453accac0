// The bit-sliced inverse S-box circuit against InvSubBytes built here from its
// definition (inverse in GF(2^8) modulo x^8 + x^4 + x^3 + x + 1, then the
// affine map, inverted as a table): all 256 inputs at once, one per bit lane,
// in 64-bit words and in a 256-bit generic vector compiled for AVX2.
#include <gtest/gtest.h>

#include <array>
#include <cstdint>

#include "crypto/aes_inv_sbox_circuit.h"
#include "crypto/cpu_features.h"

namespace {

std::uint8_t gf_mul(std::uint8_t a, std::uint8_t b) {
  unsigned r = 0, aa = a;
  for (unsigned bb = b; bb != 0; bb >>= 1) {
    if (bb & 1) r ^= aa;
    aa <<= 1;
    if (aa & 0x100) aa ^= 0x11b;
  }
  return static_cast<std::uint8_t>(r);
}

std::uint8_t rotl8(unsigned v, int s) { return static_cast<std::uint8_t>((v << s) | (v >> (8 - s))); }

// InvSubBytes as the table that undoes SubBytes: SubBytes(b) is the affine map
// of b's multiplicative inverse (0 for 0).
std::array<std::uint8_t, 256> inv_sub_bytes_table() {
  std::array<std::uint8_t, 256> inv{};
  for (unsigned b = 0; b < 256; ++b) {
    unsigned binv = 0;
    for (unsigned c = 1; c < 256 && b != 0; ++c) {
      if (gf_mul(static_cast<std::uint8_t>(b), static_cast<std::uint8_t>(c)) == 1) binv = c;
    }
    const std::uint8_t s = static_cast<std::uint8_t>(binv ^ rotl8(binv, 1) ^ rotl8(binv, 2) ^
                                                     rotl8(binv, 3) ^ rotl8(binv, 4) ^ 0x63);
    inv[s] = static_cast<std::uint8_t>(b);
  }
  return inv;
}

// Input byte 64 * w + j sits in bit j of word w of every plane.
using Planes = std::array<std::array<std::uint64_t, 4>, 8>;

Planes all_bytes_as_planes() {
  Planes p{};
  for (unsigned v = 0; v < 256; ++v) {
    for (int i = 0; i < 8; ++i) p[i][v / 64] |= static_cast<std::uint64_t>((v >> i) & 1) << (v % 64);
  }
  return p;
}

void expect_inv_sub_bytes(const Planes& p) {
  const auto inv = inv_sub_bytes_table();
  for (unsigned v = 0; v < 256; ++v) {
    unsigned got = 0;
    for (int i = 0; i < 8; ++i) got |= static_cast<unsigned>((p[i][v / 64] >> (v % 64)) & 1) << i;
    EXPECT_EQ(got, inv[v]) << "input " << v;
  }
}

#if defined(__x86_64__)
typedef std::uint64_t V4 __attribute__((vector_size(32)));

__attribute__((target("avx2"))) void circuit_in_vectors(Planes* p) {
  V4 x[8];
  for (int i = 0; i < 8; ++i) x[i] = V4{(*p)[i][0], (*p)[i][1], (*p)[i][2], (*p)[i][3]};
  aes_inv_sbox_circuit(x);
  for (int i = 0; i < 8; ++i) {
    for (int k = 0; k < 4; ++k) (*p)[i][k] = x[i][k];
  }
}
#endif

}  // namespace

TEST(AesInvSboxCircuit, ReferenceTableHasPublishedValues) {
  // FIPS-197 figure 14, first and last entries.
  const auto inv = inv_sub_bytes_table();
  EXPECT_EQ(inv[0x00], 0x52);
  EXPECT_EQ(inv[0x01], 0x09);
  EXPECT_EQ(inv[0x63], 0x00);
  EXPECT_EQ(inv[0xfe], 0x0c);
  EXPECT_EQ(inv[0xff], 0x7d);
}

TEST(AesInvSboxCircuit, AllInputsInWords) {
  Planes p = all_bytes_as_planes();
  for (int w = 0; w < 4; ++w) {
    std::uint64_t x[8];
    for (int i = 0; i < 8; ++i) x[i] = p[i][w];
    aes_inv_sbox_circuit(x);
    for (int i = 0; i < 8; ++i) p[i][w] = x[i];
  }
  expect_inv_sub_bytes(p);
}

TEST(AesInvSboxCircuit, AllInputsInAvx2Vector) {
#if defined(__x86_64__)
  if (!cpu_features().avx2) GTEST_SKIP() << "no AVX2 on this processor";
  Planes p = all_bytes_as_planes();
  circuit_in_vectors(&p);
  expect_inv_sub_bytes(p);
#else
  GTEST_SKIP() << "x86-64 only";
#endif
}
