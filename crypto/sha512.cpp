// SHA-512 and SHA-384 (FIPS 180-2). Input collects in the first 128 bytes of the
// message schedule; processing converts those sixteen words from big-endian in
// place and expands the rest of the schedule behind them, so the context needs
// no separate buffer.
#include "crypto/sha512.h"

#include <cstring>

#include "crypto/digest.h"

namespace {

using hq_digest::get_be64;
using hq_digest::put_be64;
using hq_digest::rotr64;

// One constant per round, read as kRound[i] by the round macro. The expanded schedule has the same
// 80 entries, so a single index serves both.
constexpr std::uint64_t kRound[80] = {
    0x428a2f98d728ae22, 0x7137449123ef65cd, 0xb5c0fbcfec4d3b2f, 0xe9b5dba58189dbbc,
    0x3956c25bf348b538, 0x59f111f1b605d019, 0x923f82a4af194f9b, 0xab1c5ed5da6d8118,
    0xd807aa98a3030242, 0x12835b0145706fbe, 0x243185be4ee4b28c, 0x550c7dc3d5ffb4e2,
    0x72be5d74f27b896f, 0x80deb1fe3b1696b1, 0x9bdc06a725c71235, 0xc19bf174cf692694,
    0xe49b69c19ef14ad2, 0xefbe4786384f25e3, 0x0fc19dc68b8cd5b5, 0x240ca1cc77ac9c65,
    0x2de92c6f592b0275, 0x4a7484aa6ea6e483, 0x5cb0a9dcbd41fbd4, 0x76f988da831153b5,
    0x983e5152ee66dfab, 0xa831c66d2db43210, 0xb00327c898fb213f, 0xbf597fc7beef0ee4,
    0xc6e00bf33da88fc2, 0xd5a79147930aa725, 0x06ca6351e003826f, 0x142929670a0e6e70,
    0x27b70a8546d22ffc, 0x2e1b21385c26c926, 0x4d2c6dfc5ac42aed, 0x53380d139d95b3df,
    0x650a73548baf63de, 0x766a0abb3c77b2a8, 0x81c2c92e47edaee6, 0x92722c851482353b,
    0xa2bfe8a14cf10364, 0xa81a664bbc423001, 0xc24b8b70d0f89791, 0xc76c51a30654be30,
    0xd192e819d6ef5218, 0xd69906245565a910, 0xf40e35855771202a, 0x106aa07032bbd1b8,
    0x19a4c116b8d2d0c8, 0x1e376c085141ab53, 0x2748774cdf8eeb99, 0x34b0bcb5e19b48a8,
    0x391c0cb3c5c95a63, 0x4ed8aa4ae3418acb, 0x5b9cca4f7763e373, 0x682e6ff3d6b2b8a3,
    0x748f82ee5defb2fc, 0x78a5636f43172f60, 0x84c87814a1f0ab72, 0x8cc702081a6439ec,
    0x90befffa23631e28, 0xa4506cebde82bde9, 0xbef9a3f7b2c67915, 0xc67178f2e372532b,
    0xca273eceea26619c, 0xd186b8c721c0c207, 0xeada7dd6cde0eb1e, 0xf57d4f7fee6ed178,
    0x06f067aa72176fba, 0x0a637dc5a2c898a6, 0x113f9804bef90dae, 0x1b710b35131c471b,
    0x28db77f523047d84, 0x32caab7b40c72493, 0x3c9ebe0a15c9bebc, 0x431d67c49c100d4c,
    0x4cc5d4becb3e42b6, 0x597f299cfc657e2a, 0x5fcb6fab3ad6faec, 0x6c44198c4a475817,
};

// 0x80 and zeros: the padding is fed through the normal feed operation.
constexpr std::uint8_t kPadding[128] = {0x80};

[[gnu::always_inline]] inline std::uint64_t big_sigma0(std::uint64_t x) {
  return rotr64(x, 28) ^ rotr64(x, 34) ^ rotr64(x, 39);
}
[[gnu::always_inline]] inline std::uint64_t big_sigma1(std::uint64_t x) {
  return rotr64(x, 14) ^ rotr64(x, 18) ^ rotr64(x, 41);
}
// Unlike the big sigmas, the last term here is a plain shift, so its low bits drop out instead of
// wrapping round. Turning it into a rotation would change every digest.
[[gnu::always_inline]] inline std::uint64_t small_sigma0(std::uint64_t x) {
  return rotr64(x, 1) ^ rotr64(x, 8) ^ (x >> 7);
}
[[gnu::always_inline]] inline std::uint64_t small_sigma1(std::uint64_t x) {
  return rotr64(x, 19) ^ rotr64(x, 61) ^ (x >> 6);
}

// The byte view of the schedule is derived from ctx on each call rather than stored, which keeps
// the context free of pointers and a byte copy of it independent.
std::uint8_t* buffer_of(Sha512Context* ctx) {
  return reinterpret_cast<std::uint8_t*>(ctx->schedule);
}

// One round; only d and h change, the loop body rotates the roles of the words.
#define SHA512_ROUND(a, b, c, d, e, f, g, h, i)                                  \
  do {                                                                           \
    const std::uint64_t t1 =                                                     \
        h + big_sigma1(e) + (((f ^ g) & e) ^ g) + kRound[i] + w[i];              \
    d += t1;                                                                     \
    h = t1 + big_sigma0(a) + ((a & b) | (c & (a | b)));                          \
  } while (0)

// The block function over the block in the context's buffer.
void SHA512_Process(Sha512Context* ctx) {
  std::uint64_t* w = ctx->schedule;
  const std::uint8_t* bytes = buffer_of(ctx);
  for (int i = 0; i < 16; ++i) {
    // Source and destination are the same eight bytes, so the whole word is read before w[i] is
    // written. Word i touches only bytes 8*i to 8*i+7, leaving the later input intact.
    const std::uint64_t word = get_be64(bytes + 8 * i);
    w[i] = word;
  }
  // Must run upwards, since each word builds on earlier ones: w[16] takes w[14], w[9], w[1] and
  // w[0], and w[18] already needs the new w[16].
  for (int i = 16; i < 80; ++i) {
    w[i] = small_sigma1(w[i - 2]) + w[i - 7] + small_sigma0(w[i - 15]) + w[i - 16];
  }

  std::uint64_t a = ctx->hash[0], b = ctx->hash[1], c = ctx->hash[2], d = ctx->hash[3];
  std::uint64_t e = ctx->hash[4], f = ctx->hash[5], g = ctx->hash[6], h = ctx->hash[7];
  // Instead of moving eight words after each round, the calls shift the argument names by one
  // place. Round 0 leaves its new value in h, which round 1 therefore passes as a. After eight
  // rounds the names line up again, so the step is 8 and 80 rounds take ten passes.
  for (int i = 0; i < 80; i += 8) {
    SHA512_ROUND(a, b, c, d, e, f, g, h, i + 0);
    SHA512_ROUND(h, a, b, c, d, e, f, g, i + 1);
    SHA512_ROUND(g, h, a, b, c, d, e, f, i + 2);
    SHA512_ROUND(f, g, h, a, b, c, d, e, i + 3);
    SHA512_ROUND(e, f, g, h, a, b, c, d, i + 4);
    SHA512_ROUND(d, e, f, g, h, a, b, c, i + 5);
    SHA512_ROUND(c, d, e, f, g, h, a, b, i + 6);
    SHA512_ROUND(b, c, d, e, f, g, h, a, i + 7);
  }
  // Adding the working words to the old chaining values, modulo 2^64, links this block to all
  // blocks before it.
  ctx->hash[0] += a;
  ctx->hash[1] += b;
  ctx->hash[2] += c;
  ctx->hash[3] += d;
  ctx->hash[4] += e;
  ctx->hash[5] += f;
  ctx->hash[6] += g;
  ctx->hash[7] += h;
}

#undef SHA512_ROUND

// The array reference accepts only a table of exactly eight words, so the copy always fills hash
// completely.
void start(Sha512Context* ctx, const std::uint64_t (&iv)[8]) {
  std::memcpy(ctx->hash, iv, sizeof ctx->hash);
  std::memset(ctx->schedule, 0, sizeof ctx->schedule);
  ctx->size = 0;
  ctx->total = 0;
}

constexpr std::uint64_t kSha512Start[8] = {
    0x6a09e667f3bcc908, 0xbb67ae8584caa73b, 0x3c6ef372fe94f82b, 0xa54ff53a5f1d36f1,
    0x510e527fade682d1, 0x9b05688c2b3e6c1f, 0x1f83d9abfb41bd6b, 0x5be0cd19137e2179,
};

constexpr std::uint64_t kSha384Start[8] = {
    0xcbbb9d5dc1059ed8, 0x629a292a367cd507, 0x9159015a3070dd17, 0x152fecd8f70e5939,
    0x67332667ffc00b31, 0x8eb44a8768581511, 0xdb0c2e0d64f98fa7, 0x47b5481dbefa4fa4,
};

}  // namespace

void hq_acm_SHA512_Init(Sha512Context* ctx) { start(ctx, kSha512Start); }

void hq_acm_SHA384_Init(Sha512Context* ctx) { start(ctx, kSha384Start); }

void hq_acm_SHA512_Update(Sha512Context* ctx, const void* data, std::size_t len) {
  const std::uint8_t* in = static_cast<const std::uint8_t*>(data);
  std::uint8_t* buffer = buffer_of(ctx);
  // Each pass copies up to the end of the current block. From an empty buffer, 200 bytes go in as
  // 128, which are processed, and then 72, which stay. With len 0 the body is skipped, so a null
  // data pointer never reaches memcpy.
  while (len != 0) {
    const std::size_t room = HQ_SHA512_BLOCK_SIZE - ctx->size;
    const std::size_t n = len < room ? len : room;
    std::memcpy(buffer + ctx->size, in, n);
    ctx->size += static_cast<std::uint32_t>(n);
    ctx->total += n;
    in += n;
    len -= n;
    // A full block is processed at once, so size is below 128 between calls and room is at least
    // 1; otherwise the loop would not advance.
    if (ctx->size == HQ_SHA512_BLOCK_SIZE) {
      SHA512_Process(ctx);
      ctx->size = 0;
    }
  }
}

void hq_acm_SHA384_Update(Sha512Context* ctx, const void* data, std::size_t len) {
  hq_acm_SHA512_Update(ctx, data, len);
}

void hq_acm_SHA512_Final(std::uint8_t* result, Sha512Context* ctx) {
  // Taken before the padding is fed, because the feed adds the padding bytes to total as well.
  const std::uint64_t bits = ctx->total * 8;
  // Pads until size is 112, leaving 16 bytes for the length. With 111 bytes buffered, one byte
  // (0x80) is enough. With 112 there is no room left for it, so 128 bytes are fed: 16 complete and
  // process this block, 112 start the next.
  hq_acm_SHA512_Update(ctx, kPadding, ctx->size < 112 ? 112 - ctx->size : 240 - ctx->size);

  // The 128-bit length field: its upper half is always zero.
  std::uint8_t* buffer = buffer_of(ctx);
  // The length is written straight into the buffer, overwriting whatever the last processed block
  // left there. As this bypasses the feed, the block must be processed explicitly.
  put_be64(buffer + 112, 0);
  put_be64(buffer + 120, bits);
  SHA512_Process(ctx);

  std::uint8_t* out = reinterpret_cast<std::uint8_t*>(ctx->hash);
  for (int i = 0; i < 8; ++i) {
    // The conversion is in place too, so the word is loaded before its own bytes are overwritten.
    const std::uint64_t word = ctx->hash[i];
    put_be64(out + 8 * i, word);
  }
  if (result != nullptr) std::memcpy(result, ctx->hash, HQ_SHA512_DIGEST_SIZE);
}

void hq_acm_SHA384_Final(std::uint8_t* result, Sha512Context* ctx) {
  // Null skips the 64-byte copy, which could overrun a 48-byte result; the shortened digest is
  // then taken from hash, already in byte order.
  hq_acm_SHA512_Final(nullptr, ctx);
  if (result != nullptr) std::memcpy(result, ctx->hash, HQ_SHA384_DIGEST_SIZE);
}
