// MD4 (RFC 1320) with the start, feed and finish interface of all our digests.
// Its one user is the NTLM password hash of proxy authentication.
#pragma once

#include <cstddef>
#include <cstdint>

inline constexpr std::size_t HQ_MD4_DIGEST_SIZE = 16;
inline constexpr std::size_t HQ_MD4_BLOCK_SIZE = 64;

// A plain record without pointers: a byte copy is an independent context in the
// same state.
struct Md4Context {
  std::uint32_t lo;  // bytes fed so far, modulo 2^29
  std::uint32_t hi;  // bytes fed so far divided by 2^29: the upper word of the bit count
  std::uint32_t a, b, c, d;
  std::uint8_t buffer[64];  // input not yet processed
  std::uint32_t block[16];  // the current block as little-endian words
};

void hq_acm_MD4_Init(Md4Context* ctx);
// Feeds len bytes; data may have any alignment and may be null when len is 0.
void hq_acm_MD4_Update(Md4Context* ctx, const void* data, std::size_t len);
// Writes the 16-byte digest to result and clears the context; it must be
// started again before it is fed once more.
void hq_acm_MD4_Final(std::uint8_t* result, Md4Context* ctx);
