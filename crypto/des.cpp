// DES encryption in the classic word-table form: the S-boxes are merged with
// the permutation P into eight tables of 64 words, the round keys are stored
// ready for direct indexing, and the initial and final permutations are done
// as a few exchanges of bit groups between the two halves. The tables are
// built at compile time from the FIPS 46-3 definitions.
//
// The round tables are indexed by key-dependent data, as in every table-based
// DES; its only use is the NTLM exchange with a web proxy.
#include "crypto/des.h"

#include <array>

#include "crypto/digest.h"

namespace {

// ---------------------------------------------------------------------------
// FIPS 46-3 definitions (1-based bit numbers, bit 1 the most significant)
// ---------------------------------------------------------------------------
constexpr std::uint8_t kPc1[56] = {
    57, 49, 41, 33, 25, 17, 9,  1,  58, 50, 42, 34, 26, 18, 10, 2,  59, 51, 43,
    35, 27, 19, 11, 3,  60, 52, 44, 36, 63, 55, 47, 39, 31, 23, 15, 7,  62, 54,
    46, 38, 30, 22, 14, 6,  61, 53, 45, 37, 29, 21, 13, 5,  28, 20, 12, 4};

constexpr std::uint8_t kPc2[48] = {14, 17, 11, 24, 1,  5,  3,  28, 15, 6,  21, 10,
                                   23, 19, 12, 4,  26, 8,  16, 7,  27, 20, 13, 2,
                                   41, 52, 31, 37, 47, 55, 30, 40, 51, 45, 33, 48,
                                   44, 49, 39, 56, 34, 53, 46, 42, 50, 36, 29, 32};

// Cumulative left rotations of the key halves before each round.
constexpr std::uint8_t kTotalRotations[16] = {1,  2,  4,  6,  8,  10, 12, 14,
                                              15, 17, 19, 21, 23, 25, 27, 28};

constexpr std::uint8_t kP[32] = {16, 7, 20, 21, 29, 12, 28, 17, 1,  15, 23, 26, 5,  18, 31, 10,
                                 2,  8, 24, 14, 32, 27, 3,  9,  19, 13, 30, 6,  22, 11, 4,  25};

constexpr std::uint8_t kSBox[8][64] = {
    {14, 4,  13, 1, 2,  15, 11, 8,  3,  10, 6,  12, 5,  9,  0, 7,
     0,  15, 7,  4, 14, 2,  13, 1,  10, 6,  12, 11, 9,  5,  3, 8,
     4,  1,  14, 8, 13, 6,  2,  11, 15, 12, 9,  7,  3,  10, 5, 0,
     15, 12, 8,  2, 4,  9,  1,  7,  5,  11, 3,  14, 10, 0,  6, 13},
    {15, 1,  8,  14, 6,  11, 3,  4,  9,  7, 2,  13, 12, 0, 5,  10,
     3,  13, 4,  7,  15, 2,  8,  14, 12, 0, 1,  10, 6,  9, 11, 5,
     0,  14, 7,  11, 10, 4,  13, 1,  5,  8, 12, 6,  9,  3, 2,  15,
     13, 8,  10, 1,  3,  15, 4,  2,  11, 6, 7,  12, 0,  5, 14, 9},
    {10, 0,  9,  14, 6, 3,  15, 5,  1,  13, 12, 7,  11, 4,  2,  8,
     13, 7,  0,  9,  3, 4,  6,  10, 2,  8,  5,  14, 12, 11, 15, 1,
     13, 6,  4,  9,  8, 15, 3,  0,  11, 1,  2,  12, 5,  10, 14, 7,
     1,  10, 13, 0,  6, 9,  8,  7,  4,  15, 14, 3,  11, 5,  2,  12},
    {7,  13, 14, 3, 0,  6,  9,  10, 1,  2, 8, 5,  11, 12, 4,  15,
     13, 8,  11, 5, 6,  15, 0,  3,  4,  7, 2, 12, 1,  10, 14, 9,
     10, 6,  9,  0, 12, 11, 7,  13, 15, 1, 3, 14, 5,  2,  8,  4,
     3,  15, 0,  6, 10, 1,  13, 8,  9,  4, 5, 11, 12, 7,  2,  14},
    {2,  12, 4,  1,  7,  10, 11, 6,  8,  5,  3,  15, 13, 0, 14, 9,
     14, 11, 2,  12, 4,  7,  13, 1,  5,  0,  15, 10, 3,  9, 8,  6,
     4,  2,  1,  11, 10, 13, 7,  8,  15, 9,  12, 5,  6,  3, 0,  14,
     11, 8,  12, 7,  1,  14, 2,  13, 6,  15, 0,  9,  10, 4, 5,  3},
    {12, 1,  10, 15, 9, 2,  6,  8,  0,  13, 3,  4,  14, 7,  5,  11,
     10, 15, 4,  2,  7, 12, 9,  5,  6,  1,  13, 14, 0,  11, 3,  8,
     9,  14, 15, 5,  2, 8,  12, 3,  7,  0,  4,  10, 1,  13, 11, 6,
     4,  3,  2,  12, 9, 5,  15, 10, 11, 14, 1,  7,  6,  0,  8,  13},
    {4,  11, 2,  14, 15, 0, 8,  13, 3,  12, 9, 7,  5,  10, 6, 1,
     13, 0,  11, 7,  4,  9, 1,  10, 14, 3,  5, 12, 2,  15, 8, 6,
     1,  4,  11, 13, 12, 3, 7,  14, 10, 15, 6, 8,  0,  5,  9, 2,
     6,  11, 13, 8,  1,  4, 10, 7,  9,  5,  0, 15, 14, 2,  3, 12},
    {13, 2,  8,  4, 6,  15, 11, 1,  10, 9,  3,  14, 5,  0,  12, 7,
     1,  15, 13, 8, 10, 3,  7,  4,  12, 5,  6,  11, 0,  14, 9,  2,
     7,  11, 4,  1, 9,  12, 14, 2,  0,  6,  10, 13, 15, 3,  5,  8,
     2,  1,  14, 7, 4,  10, 8,  13, 15, 12, 9,  0,  3,  5,  6,  11}};

// ---------------------------------------------------------------------------
// Combined S-box and P tables
// ---------------------------------------------------------------------------
// Table n is indexed by the six input bits of S-box n + 1 in FIPS order (first
// bit most significant). Its word is the S-box output after P, laid out as the
// rounds keep their halves: rotated left by one, so that FIPS bit j sits at
// bit (33 - j) mod 32.
using SpTables = std::array<std::array<std::uint32_t, 64>, 8>;

constexpr SpTables make_sp_tables() {
  SpTables t{};
  for (int n = 0; n < 8; ++n) {
    for (int v = 0; v < 64; ++v) {
      const int row = ((v >> 4) & 2) | (v & 1);
      const int col = (v >> 1) & 0xf;
      const int out = kSBox[n][row * 16 + col];
      std::uint32_t w = 0;
      for (int j = 1; j <= 32; ++j) {
        const int src = kP[j - 1];  // bit of the S-box outputs 1..32
        if ((src - 1) / 4 != n) continue;
        const int k = (src - 1) % 4;  // 0 = most significant output bit
        if ((out >> (3 - k)) & 1) w |= std::uint32_t{1} << ((33 - j) & 31);
      }
      t[n][v] = w;
    }
  }
  return t;
}

alignas(64) constexpr SpTables kSp = make_sp_tables();
static_assert(kSp[0][0] == 0x01010400);

// ---------------------------------------------------------------------------
// Key schedule
// ---------------------------------------------------------------------------
// Repacks the sixteen 48-bit round keys (two 24-bit halves each, first bit of
// each group most significant) into the two-word layout the rounds index.
void cookey(const std::uint32_t* raw, DesKeySchedule* sched) {
  std::uint32_t* cook = sched->words;
  for (int i = 0; i < 16; ++i, raw += 2) {
    const std::uint32_t r0 = raw[0], r1 = raw[1];
    *cook++ = ((r0 & 0x00fc0000u) << 6) | ((r0 & 0x00000fc0u) << 10) |
              ((r1 & 0x00fc0000u) >> 10) | ((r1 & 0x00000fc0u) >> 6);
    *cook++ = ((r0 & 0x0003f000u) << 12) | ((r0 & 0x0000003fu) << 16) |
              ((r1 & 0x0003f000u) >> 4) | (r1 & 0x0000003fu);
  }
}

// Permuted choice 1 (which skips the parity bits), the per-round rotations of
// the two 28-bit halves and permuted choice 2.
void deskey(const std::uint8_t* key, DesKeySchedule* sched) {
  std::uint8_t pc1m[56];
  std::uint8_t pcr[56];
  std::uint32_t kn[32];
  for (int j = 0; j < 56; ++j) {
    const int bit = kPc1[j] - 1;
    pc1m[j] = static_cast<std::uint8_t>((key[bit >> 3] >> (7 - (bit & 7))) & 1);
  }
  for (int i = 0; i < 16; ++i) {
    for (int j = 0; j < 28; ++j) {
      const int l = j + kTotalRotations[i];
      pcr[j] = pc1m[l < 28 ? l : l - 28];
    }
    for (int j = 28; j < 56; ++j) {
      const int l = j + kTotalRotations[i];
      pcr[j] = pc1m[l < 56 ? l : l - 28];
    }
    std::uint32_t a = 0, b = 0;
    for (int j = 0; j < 24; ++j) {
      if (pcr[kPc2[j] - 1]) a |= 0x800000u >> j;
      if (pcr[kPc2[j + 24] - 1]) b |= 0x800000u >> j;
    }
    kn[2 * i] = a;
    kn[2 * i + 1] = b;
  }
  cookey(kn, sched);
  // The key bits are a password's or its hash's (NTLM): none stays on the stack.
  hq_digest::wipe(pc1m, sizeof pc1m);
  hq_digest::wipe(pcr, sizeof pcr);
  hq_digest::wipe(kn, sizeof kn);
}

inline std::uint32_t rotl1(std::uint32_t x) { return (x << 1) | (x >> 31); }
inline std::uint32_t rotr1(std::uint32_t x) { return (x >> 1) | (x << 31); }

// ---------------------------------------------------------------------------
// Rounds
// ---------------------------------------------------------------------------
void desfunc(std::uint32_t block[2], const std::uint32_t* keys) {
  std::uint32_t left = block[0], right = block[1], work;

  // Initial permutation.
  work = ((left >> 4) ^ right) & 0x0f0f0f0fu;
  right ^= work;
  left ^= work << 4;
  work = ((left >> 16) ^ right) & 0x0000ffffu;
  right ^= work;
  left ^= work << 16;
  work = ((right >> 2) ^ left) & 0x33333333u;
  left ^= work;
  right ^= work << 2;
  work = ((right >> 8) ^ left) & 0x00ff00ffu;
  left ^= work;
  right ^= work << 8;
  right = rotl1(right);
  work = (left ^ right) & 0xaaaaaaaau;
  left ^= work;
  right ^= work;
  left = rotl1(left);

  // Both halves stay rotated left by one bit, which makes every expansion
  // group six adjacent bits.
  for (int round = 0; round < 8; ++round) {
    work = ((right << 28) | (right >> 4)) ^ *keys++;
    std::uint32_t f = kSp[6][work & 0x3f] | kSp[4][(work >> 8) & 0x3f] |
                      kSp[2][(work >> 16) & 0x3f] | kSp[0][(work >> 24) & 0x3f];
    work = right ^ *keys++;
    f |= kSp[7][work & 0x3f] | kSp[5][(work >> 8) & 0x3f] | kSp[3][(work >> 16) & 0x3f] |
         kSp[1][(work >> 24) & 0x3f];
    left ^= f;

    work = ((left << 28) | (left >> 4)) ^ *keys++;
    f = kSp[6][work & 0x3f] | kSp[4][(work >> 8) & 0x3f] | kSp[2][(work >> 16) & 0x3f] |
        kSp[0][(work >> 24) & 0x3f];
    work = left ^ *keys++;
    f |= kSp[7][work & 0x3f] | kSp[5][(work >> 8) & 0x3f] | kSp[3][(work >> 16) & 0x3f] |
         kSp[1][(work >> 24) & 0x3f];
    right ^= f;
  }

  // Final permutation, the initial one undone in reverse order.
  right = rotr1(right);
  work = (left ^ right) & 0xaaaaaaaau;
  left ^= work;
  right ^= work;
  left = rotr1(left);
  work = ((left >> 8) ^ right) & 0x00ff00ffu;
  right ^= work;
  left ^= work << 8;
  work = ((left >> 2) ^ right) & 0x33333333u;
  right ^= work;
  left ^= work << 2;
  work = ((right >> 16) ^ left) & 0x0000ffffu;
  left ^= work;
  right ^= work << 16;
  work = ((right >> 4) ^ left) & 0x0f0f0f0fu;
  left ^= work;
  right ^= work << 4;
  block[0] = right;
  block[1] = left;
}

inline std::uint32_t load_be(const std::uint8_t* p) {
  return (std::uint32_t{p[0]} << 24) | (std::uint32_t{p[1]} << 16) | (std::uint32_t{p[2]} << 8) |
         std::uint32_t{p[3]};
}

inline void store_be(std::uint8_t* p, std::uint32_t v) {
  p[0] = static_cast<std::uint8_t>(v >> 24);
  p[1] = static_cast<std::uint8_t>(v >> 16);
  p[2] = static_cast<std::uint8_t>(v >> 8);
  p[3] = static_cast<std::uint8_t>(v);
}

}  // namespace

void hq_acm_DES_setkey(const std::uint8_t* key, DesKeySchedule* sched) { deskey(key, sched); }

void hq_acm_DES_ecb_encrypt(const std::uint8_t* in, std::uint8_t* out,
                            const DesKeySchedule* sched) {
  std::uint32_t block[2] = {load_be(in), load_be(in + 4)};
  desfunc(block, sched->words);
  store_be(out, block[0]);
  store_be(out + 4, block[1]);
}
