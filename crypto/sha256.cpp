// SHA-256 (FIPS 180-2). The block function has all 64 rounds written out over a
// rolling 16-word schedule, which keeps the working words in registers and
// lets the compiler schedule across rounds; whole blocks are hashed straight
// from the caller's data, a run of them in one call.
#include "crypto/sha256.h"

#include <cstring>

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

#define SHA256_EIGHT_ROUNDS(i, W)                            \
  SHA256_ROUND(a, b, c, d, e, f, g, h, (i) + 0, W((i) + 0)); \
  SHA256_ROUND(h, a, b, c, d, e, f, g, (i) + 1, W((i) + 1)); \
  SHA256_ROUND(g, h, a, b, c, d, e, f, (i) + 2, W((i) + 2)); \
  SHA256_ROUND(f, g, h, a, b, c, d, e, (i) + 3, W((i) + 3)); \
  SHA256_ROUND(e, f, g, h, a, b, c, d, (i) + 4, W((i) + 4)); \
  SHA256_ROUND(d, e, f, g, h, a, b, c, (i) + 5, W((i) + 5)); \
  SHA256_ROUND(c, d, e, f, g, h, a, b, (i) + 6, W((i) + 6)); \
  SHA256_ROUND(b, c, d, e, f, g, h, a, (i) + 7, W((i) + 7))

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

    SHA256_EIGHT_ROUNDS(0, SHA256_W_LOAD);
    SHA256_EIGHT_ROUNDS(8, SHA256_W_LOAD);
    SHA256_EIGHT_ROUNDS(16, SHA256_W_EXPAND);
    SHA256_EIGHT_ROUNDS(24, SHA256_W_EXPAND);
    SHA256_EIGHT_ROUNDS(32, SHA256_W_EXPAND);
    SHA256_EIGHT_ROUNDS(40, SHA256_W_EXPAND);
    SHA256_EIGHT_ROUNDS(48, SHA256_W_EXPAND);
    SHA256_EIGHT_ROUNDS(56, SHA256_W_EXPAND);

    a += a0;
    b += b0;
    c += c0;
    d += d0;
    e += e0;
    f += f0;
    g += g0;
    h += h0;
  }

  state[0] = a;
  state[1] = b;
  state[2] = c;
  state[3] = d;
  state[4] = e;
  state[5] = f;
  state[6] = g;
  state[7] = h;
}

#undef SHA256_EIGHT_ROUNDS
#undef SHA256_W_EXPAND
#undef SHA256_W_LOAD
#undef SHA256_ROUND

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
    SHA256_Process(ctx->state, ctx->buffer, 1);
    in += fill;
    len -= fill;
  }
  if (len >= 64) {
    SHA256_Process(ctx->state, in, len / 64);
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
