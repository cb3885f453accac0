// The module's one source of unpredictable bytes: an HMAC-DRBG over SHA-256
// (NIST SP 800-90A) seeded and reseeded from the platform's strong random
// source. Keys, pre-master secrets, IVs, padding, nonces and serial numbers
// all come from here; the C library's rand() is never involved.
#pragma once

#include <cstddef>
#include <cstdint>

// Fills length bytes of buffer with random bytes. A null buffer or a length of
// 0 or less writes nothing. No failure result: when the platform gives no
// entropy the generator is seeded from timers, an error is logged, and every
// later call tries the platform again.
void hq_encr_get_random_string(void* buffer, int length);

// ---------------------------------------------------------------------------
// HMAC-DRBG (SP 800-90A 10.1.2) with SHA-256, without prediction resistance
// ---------------------------------------------------------------------------
inline constexpr std::size_t HMAC_DRBG_OUTLEN = 32;
// Largest generate request: 2^19 bits.
inline constexpr std::size_t HMAC_DRBG_MAX_REQUEST = 65536;

struct HmacDrbg {
  std::uint8_t key[HMAC_DRBG_OUTLEN];
  std::uint8_t v[HMAC_DRBG_OUTLEN];
  std::uint32_t reseed_counter;
};

// Any input may be null with length 0.
void hmac_drbg_instantiate(HmacDrbg* drbg, const std::uint8_t* entropy, std::size_t entropy_len,
                           const std::uint8_t* nonce, std::size_t nonce_len,
                           const std::uint8_t* personal, std::size_t personal_len);
void hmac_drbg_reseed(HmacDrbg* drbg, const std::uint8_t* entropy, std::size_t entropy_len,
                      const std::uint8_t* additional, std::size_t additional_len);
// Writes len bytes (at most HMAC_DRBG_MAX_REQUEST; longer requests are cut).
void hmac_drbg_generate(HmacDrbg* drbg, std::uint8_t* out, std::size_t len,
                        const std::uint8_t* additional, std::size_t additional_len);

// ---------------------------------------------------------------------------
// Entropy source
// ---------------------------------------------------------------------------
// Fills len bytes from a strong source; 0 on success, -1 when it cannot.
using HqEntropySource = int (*)(std::uint8_t* out, std::size_t len);

// The platform's source: getrandom, else /dev/urandom through the platform
// layer. (On the panel's kernel this is its random-number library.)
int hq_encr_platform_entropy(std::uint8_t* out, std::size_t len);
