// HMAC (RFC 2104) over MD5, SHA-1 and SHA-256, over a gather list of buffers or
// over one buffer, and the TLS pseudo-random functions built on them
// (RFC 2246 section 5 for TLS 1.0, RFC 5246 section 5 for TLS 1.2).
//
// The gather form lets the record layer authenticate a sequence number, a
// header and a payload that lie in different places without copying them.
#pragma once

#include <cstddef>
#include <cstdint>

inline constexpr std::size_t HQ_HMAC_MD5_SIZE = 16;
inline constexpr std::size_t HQ_HMAC_SHA1_SIZE = 20;
inline constexpr std::size_t HQ_HMAC_SHA256_SIZE = 32;

// One entry of a gather list. An entry with a null pointer or length 0 is
// skipped wherever it stands.
struct HmacChunk {
  const void* data;
  std::uint32_t length;
};

// Gather forms: the message is the entries in order; a count of 0 or less is
// the empty message. Keys of up to 64 bytes are used as they are; a longer key
// is first replaced by its digest, as RFC 2104 prescribes. The key and the
// entries are read before the result is written, so the result may overlap
// them.
void hmac_md5_iov(const HmacChunk* list, int count, const void* key, int key_len,
                  std::uint8_t* result);
void hmac_sha1_iov(const HmacChunk* list, int count, const void* key, int key_len,
                   std::uint8_t* result);
void hmac_sha256_iov(const HmacChunk* list, int count, const void* key, int key_len,
                     std::uint8_t* result);

// One-buffer forms: a null pointer or a length of 0 or less is the empty message.
void hmac_md5(const void* data, int len, const void* key, int key_len, std::uint8_t* result);
void hmac_sha1(const void* data, int len, const void* key, int key_len, std::uint8_t* result);
void hmac_sha256(const void* data, int len, const void* key, int key_len, std::uint8_t* result);

// P_hash of the TLS PRF: out_len bytes of HMAC(secret, A(i) + seed) with
// A(0) = seed and A(i) = HMAC(secret, A(i - 1)). Exactly out_len bytes are
// written; out may not overlap secret or seed.
void p_hash_md5(const void* secret, int secret_len, const void* seed, int seed_len,
                std::uint8_t* out, int out_len);
void p_hash_sha1(const void* secret, int secret_len, const void* seed, int seed_len,
                 std::uint8_t* out, int out_len);
void p_hash_sha256(const void* secret, int secret_len, const void* seed, int seed_len,
                   std::uint8_t* out, int out_len);

// The TLS PRF of a session version: above 0x0302 it is P_SHA256(secret,
// label + seed); otherwise the TLS 1.0 PRF, P_MD5 over the first half of the
// secret XOR P_SHA1 over the second half (halves of ceil(len / 2) bytes, which
// share one byte when the length is odd). label_seed is the label followed by
// the seed. Exactly out_len bytes are written; out may not overlap the inputs.
void prf(int version, const void* secret, int secret_len, const void* label_seed,
         int label_seed_len, std::uint8_t* out, int out_len);
