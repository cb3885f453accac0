// MD5 (RFC 1321) with the start, feed and finish interface of all our digests.
// Firmware-package checks, proxy authentication, the TLS 1.0 handshake hash and
// HMAC-MD5 use it.
#pragma once

#include <cstddef>
#include <cstdint>

inline constexpr std::size_t HQ_MD5_DIGEST_SIZE = 16;
inline constexpr std::size_t HQ_MD5_BLOCK_SIZE = 64;

// A plain record without pointers: a byte copy is an independent context in the
// same state.
struct Md5Context {
  std::uint32_t state[4];
  std::uint32_t count[2];   // bits fed so far, low word first
  std::uint8_t buffer[64];  // input not yet processed
};

void hq_acm_MD5_Init(Md5Context* ctx);
// Feeds len bytes; data may have any alignment and may be null when len is 0.
void hq_acm_MD5_Update(Md5Context* ctx, const void* data, std::size_t len);
// Writes the 16-byte digest to result; the context must be started again
// before it is fed once more.
void hq_acm_MD5_Final(std::uint8_t* result, Md5Context* ctx);
