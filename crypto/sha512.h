// SHA-512 and SHA-384 (FIPS 180-2), which share one context and one feed;
// only the start values and the length of the result differ. Certificate
// digests use them.
#pragma once

#include <cstddef>
#include <cstdint>

inline constexpr std::size_t HQ_SHA512_DIGEST_SIZE = 64;
inline constexpr std::size_t HQ_SHA384_DIGEST_SIZE = 48;
inline constexpr std::size_t HQ_SHA512_BLOCK_SIZE = 128;

// A plain record without pointers: a byte copy is an independent context in the
// same state.
struct Sha512Context {
  // The chaining words; after finishing, the same storage holds the result
  // bytes in order.
  std::uint64_t hash[8];
  // The message schedule. Its first 128 bytes are also the input buffer:
  // processing a block expands the buffered input in place.
  std::uint64_t schedule[80];
  std::uint32_t size;   // bytes in the input buffer (0-127)
  std::uint64_t total;  // bytes fed so far
};

void hq_acm_SHA512_Init(Sha512Context* ctx);
// Feeds len bytes; data may have any alignment and may be null when len is 0.
void hq_acm_SHA512_Update(Sha512Context* ctx, const void* data, std::size_t len);
// Writes the 64-byte digest to result when it is not null; in every case the
// digest is left in ctx->hash in result byte order. The context must be
// started again before it is fed once more.
void hq_acm_SHA512_Final(std::uint8_t* result, Sha512Context* ctx);

void hq_acm_SHA384_Init(Sha512Context* ctx);
// The SHA-512 feed under another name.
void hq_acm_SHA384_Update(Sha512Context* ctx, const void* data, std::size_t len);
// Writes the 48-byte digest to result when it is not null; the SHA-512 value
// of the SHA-384 start, whose first 48 bytes are the digest, is left in
// ctx->hash in result byte order.
void hq_acm_SHA384_Final(std::uint8_t* result, Sha512Context* ctx);
