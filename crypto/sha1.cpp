// SHA-1 (FIPS 180-2). Input is gathered into the context's message block until
// it holds 64 bytes; whole blocks are hashed straight from the caller's data.
// The block function has its 80 rounds written out over a rolling 16-word
// schedule, since the record MAC of the SHA-1 suites runs it for every byte
// the link carries.
#include "crypto/sha1.h"

#include <cstring>

#include "crypto/digest.h"

namespace {

using hq_digest::get_be32;
using hq_digest::put_be32;
using hq_digest::rotl32;

constexpr std::uint32_t kRound[4] = {0x5a827999, 0x6ed9eba1, 0x8f1bbcdc, 0xca62c1d6};

#define SHA1_CH(b, c, d) ((((c) ^ (d)) & (b)) ^ (d))
#define SHA1_PARITY(b, c, d) ((b) ^ (c) ^ (d))
#define SHA1_MAJ(b, c, d) (((b) & (c)) | ((d) & ((b) | (c))))

// Schedule word i: the first sixteen come from the block (big-endian), the
// others are expanded in place in the rolling window.
#define SHA1_W_LOAD(i) (w[i] = get_be32(block + 4 * (i)))
#define SHA1_W_EXPAND(i)                                                               \
  (w[(i) & 15] = rotl32(w[((i) - 3) & 15] ^ w[((i) - 8) & 15] ^ w[((i) - 14) & 15] ^ \
                            w[(i) & 15],                                               \
                        1))

// One round: only e and b change; the callers rotate the roles of the five words.
#define SHA1_ROUND(f, k, a, b, c, d, e, wi)          \
  do {                                               \
    (e) += rotl32((a), 5) + f((b), (c), (d)) + (k) + (wi); \
    (b) = rotl32((b), 30);                           \
  } while (0)

#define SHA1_FIVE_ROUNDS(f, k, i, W)                  \
  SHA1_ROUND(f, k, a, b, c, d, e, W((i) + 0));        \
  SHA1_ROUND(f, k, e, a, b, c, d, W((i) + 1));        \
  SHA1_ROUND(f, k, d, e, a, b, c, W((i) + 2));        \
  SHA1_ROUND(f, k, c, d, e, a, b, W((i) + 3));        \
  SHA1_ROUND(f, k, b, c, d, e, a, W((i) + 4))

// The block function: one 64-byte block into the intermediate hash.
void SHA1ProcessMessageBlock(std::uint32_t hash[5], const std::uint8_t* block) {
  std::uint32_t w[16];
  std::uint32_t a = hash[0], b = hash[1], c = hash[2], d = hash[3], e = hash[4];

  SHA1_FIVE_ROUNDS(SHA1_CH, kRound[0], 0, SHA1_W_LOAD);
  SHA1_FIVE_ROUNDS(SHA1_CH, kRound[0], 5, SHA1_W_LOAD);
  SHA1_FIVE_ROUNDS(SHA1_CH, kRound[0], 10, SHA1_W_LOAD);
  SHA1_ROUND(SHA1_CH, kRound[0], a, b, c, d, e, SHA1_W_LOAD(15));
  SHA1_ROUND(SHA1_CH, kRound[0], e, a, b, c, d, SHA1_W_EXPAND(16));
  SHA1_ROUND(SHA1_CH, kRound[0], d, e, a, b, c, SHA1_W_EXPAND(17));
  SHA1_ROUND(SHA1_CH, kRound[0], c, d, e, a, b, SHA1_W_EXPAND(18));
  SHA1_ROUND(SHA1_CH, kRound[0], b, c, d, e, a, SHA1_W_EXPAND(19));

  SHA1_FIVE_ROUNDS(SHA1_PARITY, kRound[1], 20, SHA1_W_EXPAND);
  SHA1_FIVE_ROUNDS(SHA1_PARITY, kRound[1], 25, SHA1_W_EXPAND);
  SHA1_FIVE_ROUNDS(SHA1_PARITY, kRound[1], 30, SHA1_W_EXPAND);
  SHA1_FIVE_ROUNDS(SHA1_PARITY, kRound[1], 35, SHA1_W_EXPAND);

  SHA1_FIVE_ROUNDS(SHA1_MAJ, kRound[2], 40, SHA1_W_EXPAND);
  SHA1_FIVE_ROUNDS(SHA1_MAJ, kRound[2], 45, SHA1_W_EXPAND);
  SHA1_FIVE_ROUNDS(SHA1_MAJ, kRound[2], 50, SHA1_W_EXPAND);
  SHA1_FIVE_ROUNDS(SHA1_MAJ, kRound[2], 55, SHA1_W_EXPAND);

  SHA1_FIVE_ROUNDS(SHA1_PARITY, kRound[3], 60, SHA1_W_EXPAND);
  SHA1_FIVE_ROUNDS(SHA1_PARITY, kRound[3], 65, SHA1_W_EXPAND);
  SHA1_FIVE_ROUNDS(SHA1_PARITY, kRound[3], 70, SHA1_W_EXPAND);
  SHA1_FIVE_ROUNDS(SHA1_PARITY, kRound[3], 75, SHA1_W_EXPAND);

  hash[0] += a;
  hash[1] += b;
  hash[2] += c;
  hash[3] += d;
  hash[4] += e;
}

#undef SHA1_FIVE_ROUNDS
#undef SHA1_ROUND
#undef SHA1_W_EXPAND
#undef SHA1_W_LOAD
#undef SHA1_MAJ
#undef SHA1_PARITY
#undef SHA1_CH

// 0x80, zeros up to byte 56 (in a second block when fewer than 9 bytes are
// left in this one), then the 64-bit bit count big-endian.
void SHA1PadMessage(Sha1Context* ctx) {
  std::size_t index = ctx->message_block_index;
  ctx->message_block[index++] = 0x80;
  if (index > 56) {
    std::memset(ctx->message_block + index, 0, 64 - index);
    SHA1ProcessMessageBlock(ctx->intermediate_hash, ctx->message_block);
    index = 0;
  }
  std::memset(ctx->message_block + index, 0, 56 - index);
  put_be32(ctx->message_block + 56, ctx->length_high);
  put_be32(ctx->message_block + 60, ctx->length_low);
  SHA1ProcessMessageBlock(ctx->intermediate_hash, ctx->message_block);
  ctx->message_block_index = 0;
}

}  // namespace

void hq_acm_SHA1_Init(Sha1Context* ctx) {
  ctx->intermediate_hash[0] = 0x67452301;
  ctx->intermediate_hash[1] = 0xefcdab89;
  ctx->intermediate_hash[2] = 0x98badcfe;
  ctx->intermediate_hash[3] = 0x10325476;
  ctx->intermediate_hash[4] = 0xc3d2e1f0;
  ctx->length_low = 0;
  ctx->length_high = 0;
  ctx->message_block_index = 0;
  std::memset(ctx->message_block, 0, sizeof ctx->message_block);
}

void hq_acm_SHA1_Update(Sha1Context* ctx, const void* data, std::size_t len) {
  if (len == 0) return;
  const std::uint8_t* in = static_cast<const std::uint8_t*>(data);

  const std::uint64_t bits = ((std::uint64_t{ctx->length_high} << 32) | ctx->length_low) +
                             (static_cast<std::uint64_t>(len) << 3);
  ctx->length_low = static_cast<std::uint32_t>(bits);
  ctx->length_high = static_cast<std::uint32_t>(bits >> 32);

  std::size_t index = ctx->message_block_index;
  if (index != 0) {
    const std::size_t fill = 64 - index;
    if (len < fill) {
      std::memcpy(ctx->message_block + index, in, len);
      ctx->message_block_index = static_cast<std::uint16_t>(index + len);
      return;
    }
    std::memcpy(ctx->message_block + index, in, fill);
    SHA1ProcessMessageBlock(ctx->intermediate_hash, ctx->message_block);
    in += fill;
    len -= fill;
  }
  for (; len >= 64; in += 64, len -= 64) SHA1ProcessMessageBlock(ctx->intermediate_hash, in);
  if (len != 0) std::memcpy(ctx->message_block, in, len);
  ctx->message_block_index = static_cast<std::uint16_t>(len);
}

void hq_acm_SHA1_Final(std::uint8_t* result, Sha1Context* ctx) {
  SHA1PadMessage(ctx);
  // The padded block carried the length; clear what is left of the message.
  std::memset(ctx->message_block, 0, sizeof ctx->message_block);
  ctx->length_low = 0;
  ctx->length_high = 0;
  for (int i = 0; i < 5; ++i) put_be32(result + 4 * i, ctx->intermediate_hash[i]);
}
