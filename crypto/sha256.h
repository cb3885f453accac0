// SHA-256 (FIPS 180-2) with the start, feed and finish interface of all our
// digests. It carries the TLS 1.2 handshake hash, certificate digests,
// HMAC-SHA-256 and the random-byte generator.
#pragma once

#include <cstddef>
#include <cstdint>

inline constexpr std::size_t HQ_SHA256_DIGEST_SIZE = 32;
inline constexpr std::size_t HQ_SHA256_BLOCK_SIZE = 64;

// A plain record without pointers: a byte copy is an independent context in the
// same state (the TLS client finishes copies of its running handshake hashes).
struct Sha256Context {
  std::uint32_t total[2];  // bytes fed so far, low word first
  std::uint32_t state[8];
  std::uint8_t buffer[64];  // input not yet processed
};

void hq_acm_SHA256_Init(Sha256Context* ctx);
// Feeds len bytes; data may have any alignment and may be null when len is 0.
void hq_acm_SHA256_Update(Sha256Context* ctx, const void* data, std::size_t len);
// Writes the 32-byte digest to result. The context must be started again
// before it is fed once more.
void hq_acm_SHA256_Final(std::uint8_t* result, Sha256Context* ctx);
