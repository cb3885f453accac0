// MD4 (RFC 1320). The block function has its 48 steps written out and decodes
// each block into the context's word scratch, little-endian from bytes, so any
// alignment and host order work.
#include "crypto/md4.h"

#include <cstring>

#include "crypto/digest.h"

namespace {

using hq_digest::get_le32;
using hq_digest::put_le32;
using hq_digest::rotl32;

// Takes the bits of y where x is set and those of z elsewhere, without needing the complement of
// x.
#define MD4_F(x, y, z) ((z) ^ ((x) & ((y) ^ (z))))
// Bitwise majority: a result bit is set when at least two of the three inputs have it set.
#define MD4_G(x, y, z) (((x) & ((y) | (z))) | ((y) & (z)))
#define MD4_H(x, y, z) ((x) ^ (y) ^ (z))

// The arguments are evaluated more than once, so pass plain variables for the state words. The
// calls shift the roles a, d, c, b from step to step instead of moving values between variables.
#define MD4_STEP(f, a, b, c, d, x, s)  \
  do {                                 \
    (a) += f((b), (c), (d)) + (x);     \
    (a) = rotl32((a), (s));            \
  } while (0)

// Processes the whole 64-byte blocks of size bytes (a multiple of 64) and
// returns the pointer behind them.
const std::uint8_t* body(Md4Context* ctx, const std::uint8_t* data, std::size_t size) {
  // The block is handled before size is tested, so size must be at least 64; with 0 it would read
  // a block and then wrap. Both callers ensure this.
  std::uint32_t a = ctx->a, b = ctx->b, c = ctx->c, d = ctx->d;
  std::uint32_t* x = ctx->block;

  do {
    for (int i = 0; i < 16; ++i) x[i] = get_le32(data + 4 * i);
    const std::uint32_t saved_a = a, saved_b = b, saved_c = c, saved_d = d;

    // Round 1
    MD4_STEP(MD4_F, a, b, c, d, x[0], 3);
    MD4_STEP(MD4_F, d, a, b, c, x[1], 7);
    MD4_STEP(MD4_F, c, d, a, b, x[2], 11);
    MD4_STEP(MD4_F, b, c, d, a, x[3], 19);
    MD4_STEP(MD4_F, a, b, c, d, x[4], 3);
    MD4_STEP(MD4_F, d, a, b, c, x[5], 7);
    MD4_STEP(MD4_F, c, d, a, b, x[6], 11);
    MD4_STEP(MD4_F, b, c, d, a, x[7], 19);
    MD4_STEP(MD4_F, a, b, c, d, x[8], 3);
    MD4_STEP(MD4_F, d, a, b, c, x[9], 7);
    MD4_STEP(MD4_F, c, d, a, b, x[10], 11);
    MD4_STEP(MD4_F, b, c, d, a, x[11], 19);
    MD4_STEP(MD4_F, a, b, c, d, x[12], 3);
    MD4_STEP(MD4_F, d, a, b, c, x[13], 7);
    MD4_STEP(MD4_F, c, d, a, b, x[14], 11);
    MD4_STEP(MD4_F, b, c, d, a, x[15], 19);

    // Round 2
    MD4_STEP(MD4_G, a, b, c, d, x[0] + 0x5a827999, 3);
    // Round 2 reads the words as the columns of a 4 by 4 table: 0, 4, 8, 12, then 1, 5, 9, 13 and
    // so on.
    MD4_STEP(MD4_G, d, a, b, c, x[4] + 0x5a827999, 5);
    MD4_STEP(MD4_G, c, d, a, b, x[8] + 0x5a827999, 9);
    MD4_STEP(MD4_G, b, c, d, a, x[12] + 0x5a827999, 13);
    MD4_STEP(MD4_G, a, b, c, d, x[1] + 0x5a827999, 3);
    MD4_STEP(MD4_G, d, a, b, c, x[5] + 0x5a827999, 5);
    MD4_STEP(MD4_G, c, d, a, b, x[9] + 0x5a827999, 9);
    MD4_STEP(MD4_G, b, c, d, a, x[13] + 0x5a827999, 13);
    MD4_STEP(MD4_G, a, b, c, d, x[2] + 0x5a827999, 3);
    MD4_STEP(MD4_G, d, a, b, c, x[6] + 0x5a827999, 5);
    MD4_STEP(MD4_G, c, d, a, b, x[10] + 0x5a827999, 9);
    MD4_STEP(MD4_G, b, c, d, a, x[14] + 0x5a827999, 13);
    MD4_STEP(MD4_G, a, b, c, d, x[3] + 0x5a827999, 3);
    MD4_STEP(MD4_G, d, a, b, c, x[7] + 0x5a827999, 5);
    MD4_STEP(MD4_G, c, d, a, b, x[11] + 0x5a827999, 9);
    MD4_STEP(MD4_G, b, c, d, a, x[15] + 0x5a827999, 13);

    // Round 3
    MD4_STEP(MD4_H, a, b, c, d, x[0] + 0x6ed9eba1, 3);
    // Round 3 reads the words in the order of their bit-reversed indexes: step 1 (0001) takes word
    // 8 (1000), step 3 (0011) takes word 12 (1100).
    MD4_STEP(MD4_H, d, a, b, c, x[8] + 0x6ed9eba1, 9);
    MD4_STEP(MD4_H, c, d, a, b, x[4] + 0x6ed9eba1, 11);
    MD4_STEP(MD4_H, b, c, d, a, x[12] + 0x6ed9eba1, 15);
    MD4_STEP(MD4_H, a, b, c, d, x[2] + 0x6ed9eba1, 3);
    MD4_STEP(MD4_H, d, a, b, c, x[10] + 0x6ed9eba1, 9);
    MD4_STEP(MD4_H, c, d, a, b, x[6] + 0x6ed9eba1, 11);
    MD4_STEP(MD4_H, b, c, d, a, x[14] + 0x6ed9eba1, 15);
    MD4_STEP(MD4_H, a, b, c, d, x[1] + 0x6ed9eba1, 3);
    MD4_STEP(MD4_H, d, a, b, c, x[9] + 0x6ed9eba1, 9);
    MD4_STEP(MD4_H, c, d, a, b, x[5] + 0x6ed9eba1, 11);
    MD4_STEP(MD4_H, b, c, d, a, x[13] + 0x6ed9eba1, 15);
    MD4_STEP(MD4_H, a, b, c, d, x[3] + 0x6ed9eba1, 3);
    MD4_STEP(MD4_H, d, a, b, c, x[11] + 0x6ed9eba1, 9);
    MD4_STEP(MD4_H, c, d, a, b, x[7] + 0x6ed9eba1, 11);
    MD4_STEP(MD4_H, b, c, d, a, x[15] + 0x6ed9eba1, 15);

    // Adding the values from before the block chains it to all earlier ones, so blocks must be
    // processed in input order.
    a += saved_a;
    b += saved_b;
    c += saved_c;
    d += saved_d;
    data += 64;
  } while (size -= 64);

  ctx->a = a;
  ctx->b = b;
  ctx->c = c;
  ctx->d = d;
  return data;
}

#undef MD4_STEP
#undef MD4_H
#undef MD4_G
#undef MD4_F

}  // namespace

// Must run before the first feed: the low six bits of lo are also the fill position in buffer, so
// a stale count would misplace input.
void hq_acm_MD4_Init(Md4Context* ctx) {
  ctx->a = 0x67452301;
  ctx->b = 0xefcdab89;
  ctx->c = 0x98badcfe;
  ctx->d = 0x10325476;
  ctx->lo = 0;
  ctx->hi = 0;
  std::memset(ctx->buffer, 0, sizeof ctx->buffer);
  std::memset(ctx->block, 0, sizeof ctx->block);
}

void hq_acm_MD4_Update(Md4Context* ctx, const void* data, std::size_t len) {
  if (len == 0) return;
  const std::uint8_t* in = static_cast<const std::uint8_t*>(data);

  const std::uint32_t saved_lo = ctx->lo;
  ctx->lo = static_cast<std::uint32_t>((saved_lo + len) & 0x1fffffff);
  // A masked sum below the old value means the 29-bit count wrapped. With lo 0x1ffffff0 and len
  // 0x20 the sum is 0x20000010, lo becomes 0x10 and hi goes up by one. Whole multiples of 2^29 in
  // len are added by the next line.
  if (ctx->lo < saved_lo) ctx->hi++;
  ctx->hi += static_cast<std::uint32_t>(len >> 29);

  // Uses the count from before this call, as lo already includes the new bytes.
  const std::size_t used = saved_lo & 0x3f;
  if (used != 0) {
    const std::size_t available = 64 - used;
    // Input that exactly fills the buffer does not return here but is processed at once, so
    // between calls the buffer holds at most 63 bytes. The final step relies on that for its 0x80
    // byte.
    if (len < available) {
      std::memcpy(ctx->buffer + used, in, len);
      return;
    }
    std::memcpy(ctx->buffer + used, in, available);
    in += available;
    len -= available;
    body(ctx, ctx->buffer, 64);
  }
  // Whole blocks are read straight from the caller's memory; the test also keeps a zero size away
  // from the block function.
  if (len >= 64) {
    in = body(ctx, in, len & ~std::size_t{0x3f});
    len &= 0x3f;
  }
  // The buffer is empty at this point, either from the start or because its block was just
  // processed, so the rest goes to its beginning.
  if (len != 0) std::memcpy(ctx->buffer, in, len);
}

void hq_acm_MD4_Final(std::uint8_t* result, Md4Context* ctx) {
  std::size_t used = ctx->lo & 0x3f;
  ctx->buffer[used++] = 0x80;
  std::size_t available = 64 - used;
  // The length needs the last 8 bytes of a block. With 55 bytes buffered, 8 remain after the 0x80
  // and one block is enough; with 56 only 7 remain, so this block is zero-filled and processed,
  // and the length goes into another.
  if (available < 8) {
    std::memset(ctx->buffer + used, 0, available);
    body(ctx, ctx->buffer, 64);
    used = 0;
    available = 64;
  }
  std::memset(ctx->buffer + used, 0, available - 8);

  // lo stays below 2^29, so the shift to bits loses nothing, and hi already is the upper word. The
  // padding was written directly to the buffer and is therefore not counted.
  put_le32(ctx->buffer + 56, ctx->lo << 3);
  put_le32(ctx->buffer + 60, ctx->hi);
  body(ctx, ctx->buffer, 64);

  put_le32(result, ctx->a);
  put_le32(result + 4, ctx->b);
  put_le32(result + 8, ctx->c);
  put_le32(result + 12, ctx->d);
  // Has to come after the digest is written out, because it clears the state words along with any
  // buffered input.
  hq_digest::wipe(ctx, sizeof *ctx);
}
