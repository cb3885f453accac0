// MD5 (RFC 1321). The block function has its 64 steps written out; input words
// are decoded little-endian from bytes, so any alignment and host order work.
#include "crypto/md5.h"

#include <cstring>

#include "crypto/digest.h"

namespace {

using hq_digest::get_le32;
using hq_digest::put_le32;
using hq_digest::rotl32;

// 0x80 and zeros: the padding is fed through the normal feed operation.
constexpr std::uint8_t kPadding[64] = {0x80};

// Little-endian bytes to words, and back.
void Decode(std::uint32_t* out, const std::uint8_t* in, std::size_t words) {
  // The count is in words, not bytes: 16 reads a whole 64-byte block.
  for (std::size_t i = 0; i < words; ++i) out[i] = get_le32(in + 4 * i);
}

void Encode(std::uint8_t* out, const std::uint32_t* in, std::size_t words) {
  // Serves both the digest (4 words) and the bit count (2 words, low word first, which gives a
  // little-endian 64-bit number).
  for (std::size_t i = 0; i < words; ++i) put_le32(out + 4 * i, in[i]);
}

// The four auxiliary functions; F and G in the forms with one operation fewer.
#define MD5_F(x, y, z) ((((y) ^ (z)) & (x)) ^ (z))
// The same selection as F with the roles changed: z chooses between x and y.
#define MD5_G(x, y, z) ((((x) ^ (y)) & (z)) ^ (y))
#define MD5_H(x, y, z) ((x) ^ (y) ^ (z))
#define MD5_I(x, y, z) ((y) ^ ((x) | ~(z)))

// The sum with b follows the rotation, so a and b must be different variables. The last argument
// is a separate additive constant for each step.
#define MD5_STEP(f, a, b, c, d, x, s, ac)   \
  do {                                      \
    (a) += f((b), (c), (d)) + (x) + (ac);   \
    (a) = rotl32((a), (s)) + (b);           \
  } while (0)

// Folds one 64-byte block into state. The block is only read, so it can be the context's buffer or
// the caller's own input.
void MD5Transform(std::uint32_t state[4], const std::uint8_t block[64]) {
  std::uint32_t x[16];
  Decode(x, block, 16);
  std::uint32_t a = state[0], b = state[1], c = state[2], d = state[3];

  // Round 1
  MD5_STEP(MD5_F, a, b, c, d, x[0], 7, 0xd76aa478);
  // Round 1 takes the words in order; the state variables change roles from call to call, so no
  // values need to be moved.
  MD5_STEP(MD5_F, d, a, b, c, x[1], 12, 0xe8c7b756);
  MD5_STEP(MD5_F, c, d, a, b, x[2], 17, 0x242070db);
  MD5_STEP(MD5_F, b, c, d, a, x[3], 22, 0xc1bdceee);
  MD5_STEP(MD5_F, a, b, c, d, x[4], 7, 0xf57c0faf);
  MD5_STEP(MD5_F, d, a, b, c, x[5], 12, 0x4787c62a);
  MD5_STEP(MD5_F, c, d, a, b, x[6], 17, 0xa8304613);
  MD5_STEP(MD5_F, b, c, d, a, x[7], 22, 0xfd469501);
  MD5_STEP(MD5_F, a, b, c, d, x[8], 7, 0x698098d8);
  MD5_STEP(MD5_F, d, a, b, c, x[9], 12, 0x8b44f7af);
  MD5_STEP(MD5_F, c, d, a, b, x[10], 17, 0xffff5bb1);
  MD5_STEP(MD5_F, b, c, d, a, x[11], 22, 0x895cd7be);
  MD5_STEP(MD5_F, a, b, c, d, x[12], 7, 0x6b901122);
  MD5_STEP(MD5_F, d, a, b, c, x[13], 12, 0xfd987193);
  MD5_STEP(MD5_F, c, d, a, b, x[14], 17, 0xa679438e);
  MD5_STEP(MD5_F, b, c, d, a, x[15], 22, 0x49b40821);

  // Round 2
  MD5_STEP(MD5_G, a, b, c, d, x[1], 5, 0xf61e2562);
  // Round 2 steps through the words by 5 modulo 16, starting at 1: 1, 6, 11, 0, 5 and so on. Each
  // word is used once.
  MD5_STEP(MD5_G, d, a, b, c, x[6], 9, 0xc040b340);
  MD5_STEP(MD5_G, c, d, a, b, x[11], 14, 0x265e5a51);
  MD5_STEP(MD5_G, b, c, d, a, x[0], 20, 0xe9b6c7aa);
  MD5_STEP(MD5_G, a, b, c, d, x[5], 5, 0xd62f105d);
  MD5_STEP(MD5_G, d, a, b, c, x[10], 9, 0x02441453);
  MD5_STEP(MD5_G, c, d, a, b, x[15], 14, 0xd8a1e681);
  MD5_STEP(MD5_G, b, c, d, a, x[4], 20, 0xe7d3fbc8);
  MD5_STEP(MD5_G, a, b, c, d, x[9], 5, 0x21e1cde6);
  MD5_STEP(MD5_G, d, a, b, c, x[14], 9, 0xc33707d6);
  MD5_STEP(MD5_G, c, d, a, b, x[3], 14, 0xf4d50d87);
  MD5_STEP(MD5_G, b, c, d, a, x[8], 20, 0x455a14ed);
  MD5_STEP(MD5_G, a, b, c, d, x[13], 5, 0xa9e3e905);
  MD5_STEP(MD5_G, d, a, b, c, x[2], 9, 0xfcefa3f8);
  MD5_STEP(MD5_G, c, d, a, b, x[7], 14, 0x676f02d9);
  MD5_STEP(MD5_G, b, c, d, a, x[12], 20, 0x8d2a4c8a);

  // Round 3
  MD5_STEP(MD5_H, a, b, c, d, x[5], 4, 0xfffa3942);
  // Round 3 starts at word 5 and steps by 3 modulo 16: 5, 8, 11, 14, 1.
  MD5_STEP(MD5_H, d, a, b, c, x[8], 11, 0x8771f681);
  MD5_STEP(MD5_H, c, d, a, b, x[11], 16, 0x6d9d6122);
  MD5_STEP(MD5_H, b, c, d, a, x[14], 23, 0xfde5380c);
  MD5_STEP(MD5_H, a, b, c, d, x[1], 4, 0xa4beea44);
  MD5_STEP(MD5_H, d, a, b, c, x[4], 11, 0x4bdecfa9);
  MD5_STEP(MD5_H, c, d, a, b, x[7], 16, 0xf6bb4b60);
  MD5_STEP(MD5_H, b, c, d, a, x[10], 23, 0xbebfbc70);
  MD5_STEP(MD5_H, a, b, c, d, x[13], 4, 0x289b7ec6);
  MD5_STEP(MD5_H, d, a, b, c, x[0], 11, 0xeaa127fa);
  MD5_STEP(MD5_H, c, d, a, b, x[3], 16, 0xd4ef3085);
  MD5_STEP(MD5_H, b, c, d, a, x[6], 23, 0x04881d05);
  MD5_STEP(MD5_H, a, b, c, d, x[9], 4, 0xd9d4d039);
  MD5_STEP(MD5_H, d, a, b, c, x[12], 11, 0xe6db99e5);
  MD5_STEP(MD5_H, c, d, a, b, x[15], 16, 0x1fa27cf8);
  MD5_STEP(MD5_H, b, c, d, a, x[2], 23, 0xc4ac5665);

  // Round 4
  MD5_STEP(MD5_I, a, b, c, d, x[0], 6, 0xf4292244);
  // Round 4 starts at word 0 and steps by 7 modulo 16: 0, 7, 14, 5, 12.
  MD5_STEP(MD5_I, d, a, b, c, x[7], 10, 0x432aff97);
  MD5_STEP(MD5_I, c, d, a, b, x[14], 15, 0xab9423a7);
  MD5_STEP(MD5_I, b, c, d, a, x[5], 21, 0xfc93a039);
  MD5_STEP(MD5_I, a, b, c, d, x[12], 6, 0x655b59c3);
  MD5_STEP(MD5_I, d, a, b, c, x[3], 10, 0x8f0ccc92);
  MD5_STEP(MD5_I, c, d, a, b, x[10], 15, 0xffeff47d);
  MD5_STEP(MD5_I, b, c, d, a, x[1], 21, 0x85845dd1);
  MD5_STEP(MD5_I, a, b, c, d, x[8], 6, 0x6fa87e4f);
  MD5_STEP(MD5_I, d, a, b, c, x[15], 10, 0xfe2ce6e0);
  MD5_STEP(MD5_I, c, d, a, b, x[6], 15, 0xa3014314);
  MD5_STEP(MD5_I, b, c, d, a, x[13], 21, 0x4e0811a1);
  MD5_STEP(MD5_I, a, b, c, d, x[4], 6, 0xf7537e82);
  MD5_STEP(MD5_I, d, a, b, c, x[11], 10, 0xbd3af235);
  MD5_STEP(MD5_I, c, d, a, b, x[2], 15, 0x2ad7d2bb);
  MD5_STEP(MD5_I, b, c, d, a, x[9], 21, 0xeb86d391);

  // The result is added to the old state rather than replacing it, which links each block to those
  // before it.
  state[0] += a;
  state[1] += b;
  state[2] += c;
  state[3] += d;
}

#undef MD5_STEP
#undef MD5_I
#undef MD5_H
#undef MD5_G
#undef MD5_F

}  // namespace

// Needed before the first feed, since the fill position of the buffer is derived from count.
void hq_acm_MD5_Init(Md5Context* ctx) {
  ctx->count[0] = 0;
  ctx->count[1] = 0;
  ctx->state[0] = 0x67452301;
  ctx->state[1] = 0xefcdab89;
  ctx->state[2] = 0x98badcfe;
  ctx->state[3] = 0x10325476;
  std::memset(ctx->buffer, 0, sizeof ctx->buffer);
}

void hq_acm_MD5_Update(Md5Context* ctx, const void* data, std::size_t len) {
  // Returns before any pointer is used, which is what permits null data with a zero length.
  if (len == 0) return;
  const std::uint8_t* in = static_cast<const std::uint8_t*>(data);
  // Bytes already waiting in the buffer, taken before the count is advanced. The low word
  // suffices, because 2^32 bits is a whole number of blocks.
  const std::size_t index = (ctx->count[0] >> 3) & 0x3f;

  // Joining the two words lets the carry pass by itself: count[0] of 0xfffffff8 plus one byte
  // gives count[0] 0 and count[1] one higher.
  const std::uint64_t bits = ((std::uint64_t{ctx->count[1]} << 32) | ctx->count[0]) +
                             (static_cast<std::uint64_t>(len) << 3);
  ctx->count[0] = static_cast<std::uint32_t>(bits);
  ctx->count[1] = static_cast<std::uint32_t>(bits >> 32);

  std::size_t i = 0;
  const std::size_t part = 64 - index;
  // part is 1 to 64. Equality counts as a full block, so the buffer is never left full between
  // calls.
  if (len >= part) {
    std::memcpy(ctx->buffer + index, in, part);
    MD5Transform(ctx->state, ctx->buffer);
    // Runs while 64 bytes remain at i. With 10 bytes buffered and len 200, part is 54, blocks
    // start at 54 and 118, and the loop ends at 182 with 18 bytes to keep.
    for (i = part; i + 63 < len; i += 64) MD5Transform(ctx->state, in + i);
    std::memcpy(ctx->buffer, in + i, len - i);
  } else {
    std::memcpy(ctx->buffer + index, in, len);
  }
}

void hq_acm_MD5_Final(std::uint8_t* result, Md5Context* ctx) {
  // The count has to be saved before padding, because the padding goes through the normal feed,
  // which advances it.
  std::uint8_t bits[8];
  Encode(bits, ctx->count, 2);

  const std::size_t index = (ctx->count[0] >> 3) & 0x3f;
  // Pads to 56 bytes modulo 64, always with at least the 0x80 byte. An index of 55 takes 1 byte;
  // 56 takes 64, the full length of kPadding, and spills into another block.
  hq_acm_MD5_Update(ctx, kPadding, index < 56 ? 56 - index : 120 - index);
  // These 8 bytes complete the block, so this call processes it and the state is final afterwards.
  hq_acm_MD5_Update(ctx, bits, sizeof bits);

  // The context still holds the padded count and the finished state, so further input would
  // continue from those and not from a fresh start.
  Encode(result, ctx->state, 4);
}
