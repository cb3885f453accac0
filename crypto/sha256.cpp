// SHA-256 (FIPS 180-2). The block function has all 64 rounds written out over a
// rolling 16-word schedule, which keeps the working words in registers and
// lets the compiler schedule across rounds; whole blocks are hashed straight
// from the caller's data, a run of them in one call. On x86-64 cores with
// AVX2 and BMI2 a second build of the block function runs instead, chosen at
// run time; every other target has only the portable one.
#include "crypto/sha256.h"

#include <cstring>

#include "crypto/cpu_features.h"
#include "crypto/digest.h"

namespace {

using hq_digest::get_be32;
using hq_digest::put_be32;
using hq_digest::rotr32;

constexpr std::uint32_t kRound[64] = {
    0x428a2f98, 0x71374491, 0xb5c0fbcf, 0xe9b5dba5, 0x3956c25b, 0x59f111f1, 0x923f82a4, 0xab1c5ed5,
    0xd807aa98, 0x12835b01, 0x243185be, 0x550c7dc3, 0x72be5d74, 0x80deb1fe, 0x9bdc06a7, 0xc19bf174,
    0xe49b69c1, 0xefbe4786, 0x0fc19dc6, 0x240ca1cc, 0x2de92c6f, 0x4a7484aa, 0x5cb0a9dc, 0x76f988da,
    0x983e5152, 0xa831c66d, 0xb00327c8, 0xbf597fc7, 0xc6e00bf3, 0xd5a79147, 0x06ca6351, 0x14292967,
    0x27b70a85, 0x2e1b2138, 0x4d2c6dfc, 0x53380d13, 0x650a7354, 0x766a0abb, 0x81c2c92e, 0x92722c85,
    0xa2bfe8a1, 0xa81a664b, 0xc24b8b70, 0xc76c51a3, 0xd192e819, 0xd6990624, 0xf40e3585, 0x106aa070,
    0x19a4c116, 0x1e376c08, 0x2748774c, 0x34b0bcb5, 0x391c0cb3, 0x4ed8aa4a, 0x5b9cca4f, 0x682e6ff3,
    0x748f82ee, 0x78a5636f, 0x84c87814, 0x8cc70208, 0x90befffa, 0xa4506ceb, 0xbef9a3f7, 0xc67178f2,
};

// 0x80 and zeros: the padding is fed through the normal feed operation.
constexpr std::uint8_t kPadding[64] = {0x80};

// The sigma functions in two equal shapes. Where a rotate overwrites its
// operand (x86), every rotation of the flat shape needs its own copy of x; the
// nested shape rotates one copy in place (rotr(x ^ rotr(x, m), n) is
// rotr(x, n) ^ rotr(x, m + n)), which takes about 15% off the block function's
// instructions. Where any operand may be rotated on the way into an XOR or an
// addition (ARM), the flat shape costs no copies and its rotations do not wait
// on each other.
#if defined(__x86_64__) || defined(__i386__)
[[gnu::always_inline]] inline std::uint32_t big_sigma0(std::uint32_t x) {
  return rotr32(x ^ rotr32(x ^ rotr32(x, 9), 11), 2);
}
[[gnu::always_inline]] inline std::uint32_t big_sigma1(std::uint32_t x) {
  return rotr32(x ^ rotr32(x ^ rotr32(x, 14), 5), 6);
}
[[gnu::always_inline]] inline std::uint32_t small_sigma0(std::uint32_t x) {
  return rotr32(x ^ rotr32(x, 11), 7) ^ (x >> 3);
}
[[gnu::always_inline]] inline std::uint32_t small_sigma1(std::uint32_t x) {
  return rotr32(x ^ rotr32(x, 2), 17) ^ (x >> 10);
}
#else
[[gnu::always_inline]] inline std::uint32_t big_sigma0(std::uint32_t x) {
  return rotr32(x, 2) ^ rotr32(x, 13) ^ rotr32(x, 22);
}
[[gnu::always_inline]] inline std::uint32_t big_sigma1(std::uint32_t x) {
  return rotr32(x, 6) ^ rotr32(x, 11) ^ rotr32(x, 25);
}
[[gnu::always_inline]] inline std::uint32_t small_sigma0(std::uint32_t x) {
  return rotr32(x, 7) ^ rotr32(x, 18) ^ (x >> 3);
}
[[gnu::always_inline]] inline std::uint32_t small_sigma1(std::uint32_t x) {
  return rotr32(x, 17) ^ rotr32(x, 19) ^ (x >> 10);
}
#endif

// One round. Only d and h change; the callers rotate the roles of the eight
// words instead of moving them. Ch is ((f ^ g) & e) ^ g; Maj is
// b ^ ((a ^ b) & (b ^ c)), where b ^ c is the a ^ b of the round before, so
// each round carries it on in bc. The terms that do not wait for e are added
// first, which shortens the chain from one round's e to the next.
#define SHA256_ROUND(a, b, c, d, e, f, g, h, i, w) \
  do {                                             \
    std::uint32_t t1 = h + kRound[i] + (w);        \
    t1 += ((f ^ g) & e) ^ g;                       \
    t1 += big_sigma1(e);                           \
    d += t1;                                       \
    const std::uint32_t ab = a ^ b;                \
    h = t1 + big_sigma0(a) + (b ^ (ab & bc));      \
    bc = ab;                                       \
  } while (0)

// Schedule word i: the first sixteen come from the block (big-endian), the
// others are expanded in place in the rolling window.
#define SHA256_W_LOAD(i) (w[i] = get_be32(data + 4 * (i)))
#define SHA256_W_EXPAND(i)                                                          \
  (w[(i) & 15] += small_sigma1(w[((i) - 2) & 15]) + w[((i) - 7) & 15] +             \
                  small_sigma0(w[((i) - 15) & 15]))

// The end of a block: the working words plus those the block started from.
#define SHA256_ADD_SAVED() \
  do {                     \
    a += a0;               \
    b += b0;               \
    c += c0;               \
    d += d0;               \
    e += e0;               \
    f += f0;               \
    g += g0;               \
    h += h0;               \
  } while (0)

#define SHA256_STORE_WORKING(state) \
  do {                              \
    (state)[0] = a;                 \
    (state)[1] = b;                 \
    (state)[2] = c;                 \
    (state)[3] = d;                 \
    (state)[4] = e;                 \
    (state)[5] = f;                 \
    (state)[6] = g;                 \
    (state)[7] = h;                 \
  } while (0)

#define SHA256_EIGHT_ROUNDS(ROUND, i, W)              \
  ROUND(a, b, c, d, e, f, g, h, (i) + 0, W((i) + 0)); \
  ROUND(h, a, b, c, d, e, f, g, (i) + 1, W((i) + 1)); \
  ROUND(g, h, a, b, c, d, e, f, (i) + 2, W((i) + 2)); \
  ROUND(f, g, h, a, b, c, d, e, (i) + 3, W((i) + 3)); \
  ROUND(e, f, g, h, a, b, c, d, (i) + 4, W((i) + 4)); \
  ROUND(d, e, f, g, h, a, b, c, (i) + 5, W((i) + 5)); \
  ROUND(c, d, e, f, g, h, a, b, (i) + 6, W((i) + 6)); \
  ROUND(b, c, d, e, f, g, h, a, (i) + 7, W((i) + 7))

// The block function: `blocks` 64-byte blocks into the chaining state. The
// working words go on from one block to the next; the state is read and
// written once per run.
void SHA256_Process(std::uint32_t state[8], const std::uint8_t* data, std::size_t blocks) {
  std::uint32_t w[16];
  std::uint32_t a = state[0], b = state[1], c = state[2], d = state[3];
  std::uint32_t e = state[4], f = state[5], g = state[6], h = state[7];

  for (; blocks != 0; --blocks, data += 64) {
    const std::uint32_t a0 = a, b0 = b, c0 = c, d0 = d, e0 = e, f0 = f, g0 = g, h0 = h;
    std::uint32_t bc = b ^ c;

    SHA256_EIGHT_ROUNDS(SHA256_ROUND, 0, SHA256_W_LOAD);
    SHA256_EIGHT_ROUNDS(SHA256_ROUND, 8, SHA256_W_LOAD);
    SHA256_EIGHT_ROUNDS(SHA256_ROUND, 16, SHA256_W_EXPAND);
    SHA256_EIGHT_ROUNDS(SHA256_ROUND, 24, SHA256_W_EXPAND);
    SHA256_EIGHT_ROUNDS(SHA256_ROUND, 32, SHA256_W_EXPAND);
    SHA256_EIGHT_ROUNDS(SHA256_ROUND, 40, SHA256_W_EXPAND);
    SHA256_EIGHT_ROUNDS(SHA256_ROUND, 48, SHA256_W_EXPAND);
    SHA256_EIGHT_ROUNDS(SHA256_ROUND, 56, SHA256_W_EXPAND);

    SHA256_ADD_SAVED();
  }

  SHA256_STORE_WORKING(state);
}

#if defined(__x86_64__)
// The block function again for x86-64 cores with AVX2 and BMI2. The message
// schedule of two blocks is expanded at once, four words of each per step in
// the two halves of a 256-bit vector, with the round constants added, into a
// table the rounds then read one word at a time. The rounds are the portable
// ones but for the sigma functions: rorx rotates without overwriting its
// operand, so their flat shape (three independent rotations) costs no copies
// and is the shorter chain. Vector types stay inside the functions built for
// these cores; what crosses into the rest is bytes and words.
#define SHA256_WIDE [[gnu::target("avx2,bmi2")]]

typedef std::uint32_t Sha256Words8 __attribute__((vector_size(32)));
typedef std::uint8_t Sha256Bytes16 __attribute__((vector_size(16)));
typedef std::uint8_t Sha256Bytes32 __attribute__((vector_size(32)));
typedef std::uint32_t Sha256Words4 __attribute__((vector_size(16)));

// Schedule words i..i+3 of the blocks at p (low half) and q (high half).
SHA256_WIDE [[gnu::always_inline]] inline Sha256Words8 wide_load_be(const std::uint8_t* p,
                                                                     const std::uint8_t* q) {
  Sha256Bytes16 lo, hi;
  std::memcpy(&lo, p, sizeof lo);
  std::memcpy(&hi, q, sizeof hi);
  const Sha256Bytes32 b = __builtin_shufflevector(lo, hi, 0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13,
                                                  14, 15, 16, 17, 18, 19, 20, 21, 22, 23, 24, 25, 26,
                                                  27, 28, 29, 30, 31);
  return reinterpret_cast<Sha256Words8>(__builtin_shufflevector(
      b, b, 3, 2, 1, 0, 7, 6, 5, 4, 11, 10, 9, 8, 15, 14, 13, 12, 19, 18, 17, 16, 23, 22, 21, 20, 27, 26,
      25, 24, 31, 30, 29, 28));
}

// Round constants i..i+3 in both halves.
SHA256_WIDE [[gnu::always_inline]] inline Sha256Words8 wide_round_keys(int i) {
  Sha256Words4 k;
  std::memcpy(&k, kRound + i, sizeof k);
  return __builtin_shufflevector(k, k, 0, 1, 2, 3, 0, 1, 2, 3);
}

SHA256_WIDE [[gnu::always_inline]] inline Sha256Words8 wide_rotr(Sha256Words8 x, int n) {
  return (x >> n) | (x << (32 - n));
}

SHA256_WIDE [[gnu::always_inline]] inline Sha256Words8 wide_small_sigma0(Sha256Words8 x) {
  return wide_rotr(x, 7) ^ wide_rotr(x, 18) ^ (x >> 3);
}

SHA256_WIDE [[gnu::always_inline]] inline Sha256Words8 wide_small_sigma1(Sha256Words8 x) {
  return wide_rotr(x, 17) ^ wide_rotr(x, 19) ^ (x >> 10);
}

// Schedule words t..t+3 from x0..x3, which hold words t-16..t-1 (each half
// for its block). W[t+2] and W[t+3] need W[t] and W[t+1], so sigma1 goes in
// two halves.
SHA256_WIDE [[gnu::always_inline]] inline Sha256Words8 wide_expand(Sha256Words8 x0, Sha256Words8 x1,
                                                                    Sha256Words8 x2, Sha256Words8 x3) {
  const Sha256Words8 w15 = __builtin_shufflevector(x0, x1, 1, 2, 3, 8, 5, 6, 7, 12);
  const Sha256Words8 w7 = __builtin_shufflevector(x2, x3, 1, 2, 3, 8, 5, 6, 7, 12);
  const Sha256Words8 part = x0 + w7 + wide_small_sigma0(w15);
  const Sha256Words8 low =
      part + wide_small_sigma1(__builtin_shufflevector(x3, x3, 2, 3, 2, 3, 6, 7, 6, 7));
  const Sha256Words8 high =
      part + wide_small_sigma1(__builtin_shufflevector(low, low, 0, 1, 0, 1, 4, 5, 4, 5));
  return __builtin_shufflevector(low, high, 0, 1, 10, 11, 4, 5, 14, 15);
}

// Row r of a schedule table holds words 4r..4r+3 of the first block of a
// pair, then the same words of the second, each plus its round constant.
SHA256_WIDE [[gnu::always_inline]] inline void wide_store_row(std::uint32_t* table, int r,
                                                              Sha256Words8 x) {
  const Sha256Words8 row = x + wide_round_keys(4 * r);
  std::memcpy(table + 8 * r, &row, sizeof row);
}

// One round as SHA256_ROUND, over a table word that holds its round constant.
#define SHA256_WIDE_ROUND(a, b, c, d, e, f, g, h, i, wk)                          \
  do {                                                                            \
    std::uint32_t t1 = h + (wk);                                                  \
    t1 += ((f ^ g) & e) ^ g;                                                      \
    t1 += rotr32(e, 6) ^ rotr32(e, 11) ^ rotr32(e, 25);                           \
    d += t1;                                                                      \
    const std::uint32_t ab = a ^ b;                                               \
    h = t1 + (rotr32(a, 2) ^ rotr32(a, 13) ^ rotr32(a, 22)) + (b ^ (ab & bc));    \
    bc = ab;                                                                      \
  } while (0)
#define SHA256_WIDE_WK(i) k[8 * ((i) / 4) + (i) % 4]

// The first four rows of the pair at p and q into table, and into x0..x3.
#define SHA256_WIDE_START(table, p, q)       \
  do {                                       \
    x0 = wide_load_be((p), (q));             \
    x1 = wide_load_be((p) + 16, (q) + 16);   \
    x2 = wide_load_be((p) + 32, (q) + 32);   \
    x3 = wide_load_be((p) + 48, (q) + 48);   \
    wide_store_row(table, 0, x0);            \
    wide_store_row(table, 1, x1);            \
    wide_store_row(table, 2, x2);            \
    wide_store_row(table, 3, x3);            \
  } while (0)
// Row r (4 to 15) from the four before it in x0..x3, which move on by one.
#define SHA256_WIDE_EXPAND(table, r)                           \
  do {                                                         \
    const Sha256Words8 expanded = wide_expand(x0, x1, x2, x3); \
    x0 = x1;                                                   \
    x1 = x2;                                                   \
    x2 = x3;                                                   \
    x3 = expanded;                                             \
    wide_store_row(table, r, expanded);                        \
  } while (0)

// The blocks go in pairs. While the rounds of one pair read their table, each
// group of eight rounds is followed by one step of the next pair's schedule
// into the other table, so the schedule's chain of steps runs beside the
// rounds instead of ahead of them; and the rounds read their words from
// memory, a load folded into an addition, instead of taking each out of a
// vector register. A last odd block is paired with itself.
SHA256_WIDE [[gnu::always_inline]] inline void wide_process(std::uint32_t state[8],
                                                            const std::uint8_t* data,
                                                            std::size_t blocks) {
  alignas(32) std::uint32_t tables[2][128];
  std::uint32_t a = state[0], b = state[1], c = state[2], d = state[3];
  std::uint32_t e = state[4], f = state[5], g = state[6], h = state[7];
  Sha256Words8 x0, x1, x2, x3;

  SHA256_WIDE_START(tables[0], data, blocks >= 2 ? data + 64 : data);
  for (int r = 4; r != 16; ++r) SHA256_WIDE_EXPAND(tables[0], r);

  for (std::size_t n = 0, pair = 0; n != blocks; pair ^= 1) {
    const std::size_t left = blocks - n;
    std::uint32_t* const next = tables[pair ^ 1];
    // Past the last pair the next schedule is of no use and the current pair
    // is taken again.
    const std::uint8_t* const p = left > 2 ? data + 128 : data;
    SHA256_WIDE_START(next, p, left > 3 ? p + 64 : p);
    int r = 4;
    for (std::size_t half = 0; half != 2 && n != blocks; ++half, ++n, data += 64) {
      const std::uint32_t a0 = a, b0 = b, c0 = c, d0 = d, e0 = e, f0 = f, g0 = g, h0 = h;
      std::uint32_t bc = b ^ c;
      const std::uint32_t* k = tables[pair] + 4 * half;
      for (int i = 0; i != 8; ++i, k += 16) {
        SHA256_EIGHT_ROUNDS(SHA256_WIDE_ROUND, 0, SHA256_WIDE_WK);
        if (r != 16) SHA256_WIDE_EXPAND(next, r++);
      }
      SHA256_ADD_SAVED();
    }
  }

  SHA256_STORE_WORKING(state);
}

SHA256_WIDE void SHA256_Process_wide(std::uint32_t state[8], const std::uint8_t* data,
                                     std::size_t blocks) {
  wide_process(state, data, blocks);
}

// With AVX-512VL each rotation of the schedule is one instruction and each
// three-way XOR another.
[[gnu::target("avx2,bmi2,avx512f,avx512vl")]] void SHA256_Process_wide_vl(
    std::uint32_t state[8], const std::uint8_t* data, std::size_t blocks) {
  wide_process(state, data, blocks);
}

#undef SHA256_WIDE_EXPAND
#undef SHA256_WIDE_START
#undef SHA256_WIDE_WK
#undef SHA256_WIDE_ROUND
#undef SHA256_WIDE
#endif

#undef SHA256_EIGHT_ROUNDS
#undef SHA256_STORE_WORKING
#undef SHA256_ADD_SAVED
#undef SHA256_W_EXPAND
#undef SHA256_W_LOAD
#undef SHA256_ROUND

// Whole blocks through the build the processor runs best.
void sha256_blocks(std::uint32_t state[8], const std::uint8_t* data, std::size_t blocks) {
#if defined(__x86_64__)
  const CpuFeatures& cpu = cpu_features();
  if (cpu.avx2 && cpu.bmi2) {
    if (cpu.avx512vl) {
      SHA256_Process_wide_vl(state, data, blocks);
    } else {
      SHA256_Process_wide(state, data, blocks);
    }
    return;
  }
#endif
  SHA256_Process(state, data, blocks);
}

}  // namespace

void hq_acm_SHA256_Init(Sha256Context* ctx) {
  ctx->total[0] = 0;
  ctx->total[1] = 0;
  ctx->state[0] = 0x6a09e667;
  ctx->state[1] = 0xbb67ae85;
  ctx->state[2] = 0x3c6ef372;
  ctx->state[3] = 0xa54ff53a;
  ctx->state[4] = 0x510e527f;
  ctx->state[5] = 0x9b05688c;
  ctx->state[6] = 0x1f83d9ab;
  ctx->state[7] = 0x5be0cd19;
  std::memset(ctx->buffer, 0, sizeof ctx->buffer);
}

void hq_acm_SHA256_Update(Sha256Context* ctx, const void* data, std::size_t len) {
  if (len == 0) return;
  const std::uint8_t* in = static_cast<const std::uint8_t*>(data);
  std::size_t left = ctx->total[0] & 0x3f;

  const std::uint64_t total =
      ((std::uint64_t{ctx->total[1]} << 32) | ctx->total[0]) + static_cast<std::uint64_t>(len);
  ctx->total[0] = static_cast<std::uint32_t>(total);
  ctx->total[1] = static_cast<std::uint32_t>(total >> 32);

  if (left != 0) {
    const std::size_t fill = 64 - left;
    if (len < fill) {
      std::memcpy(ctx->buffer + left, in, len);
      return;
    }
    std::memcpy(ctx->buffer + left, in, fill);
    sha256_blocks(ctx->state, ctx->buffer, 1);
    in += fill;
    len -= fill;
  }
  if (len >= 64) {
    sha256_blocks(ctx->state, in, len / 64);
    in += len & ~std::size_t{63};
    len &= 63;
  }
  if (len != 0) std::memcpy(ctx->buffer, in, len);
}

void hq_acm_SHA256_Final(std::uint8_t* result, Sha256Context* ctx) {
  const std::uint32_t high = (ctx->total[0] >> 29) | (ctx->total[1] << 3);
  const std::uint32_t low = ctx->total[0] << 3;
  std::uint8_t bits[8];
  put_be32(bits, high);
  put_be32(bits + 4, low);

  const std::size_t last = ctx->total[0] & 0x3f;
  hq_acm_SHA256_Update(ctx, kPadding, last < 56 ? 56 - last : 120 - last);
  hq_acm_SHA256_Update(ctx, bits, sizeof bits);

  for (int i = 0; i < 8; ++i) put_be32(result + 4 * i, ctx->state[i]);
}
