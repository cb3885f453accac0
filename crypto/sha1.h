// SHA-1 (FIPS 180-2) with the start, feed and finish interface of all our
// digests. The TLS 1.0 handshake hash, certificate digests and HMAC-SHA-1 (the
// record MAC of the SHA-1 cipher suites) use it.
#pragma once

#include <cstddef>
#include <cstdint>

inline constexpr std::size_t HQ_SHA1_DIGEST_SIZE = 20;
inline constexpr std::size_t HQ_SHA1_BLOCK_SIZE = 64;

// A plain record without pointers: a byte copy is an independent context in the
// same state.
struct Sha1Context {
  std::uint32_t intermediate_hash[5];
  std::uint32_t length_low;   // bits fed so far, low word
  std::uint32_t length_high;  // and high word
  std::uint16_t message_block_index;  // bytes waiting in message_block (0-63)
  std::uint8_t message_block[64];
};

void hq_acm_SHA1_Init(Sha1Context* ctx);
// Feeds len bytes; data may have any alignment and may be null when len is 0.
void hq_acm_SHA1_Update(Sha1Context* ctx, const void* data, std::size_t len);
// Writes the 20-byte digest to result; the context must be started again
// before it is fed once more.
void hq_acm_SHA1_Final(std::uint8_t* result, Sha1Context* ctx);
