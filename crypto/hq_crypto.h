// The per-connection cipher context through which the TLS record layer and the
// link's own record format encrypt, and the store of the one session key that
// the central server hands out. The module's random bytes come from
// crypto/random.h, included here for the callers that need all three.
#pragma once

#include <cstdint>

#include "crypto/aes.h"
#include "crypto/random.h"

struct hq_crypto_context;

// A block operation of the context: 16 bytes in, 16 bytes out, which may be
// the same block.
using hq_crypto_block_fn = void (*)(const hq_crypto_context* ctx, const std::uint8_t* in,
                                    std::uint8_t* out);

// One per link connection. A new context is all zero: no operations, zero
// chaining values, neither schedule ready. Keying replaces the schedules and
// operations only, so a re-key continues both CBC chains.
struct hq_crypto_context {
  hq_crypto_block_fn encrypt;  // aes_encr_fn once keyed
  hq_crypto_block_fn decrypt;  // aes_decr_fn once keyed
  // CBC chaining values: the IV before the first block of a direction, then the
  // last ciphertext block sent or received. The chaining code keeps them.
  std::uint8_t out_iv[AES_BLOCK_SIZE];
  std::uint8_t in_iv[AES_BLOCK_SIZE];
  AesSchedule out_schedule;  // encryption half only
  AesSchedule in_schedule;   // both halves; the decryption half is used
};

// Size of the record in bytes, for the code that allocates contexts.
extern const int hq_crypto_context_size;

// A new, all-zero context in tracked memory, or none when memory runs out.
[[nodiscard]] hq_crypto_context* hq_encr_context_new();
// Wipes the context (schedules, chaining values, operations) and frees it. A
// link ends its context only through this, so that no key schedule stays in
// freed memory. None is ignored.
void hq_encr_context_free(hq_crypto_context* ctx);

// Key kinds of hq_encr_use_key and hq_encr_get_key. Kind 2 means 16-byte
// (AES-128) keys; every other kind means 32-byte (AES-256) keys to
// hq_encr_use_key. hq_encr_get_key answers kinds 0 and 2 only.
inline constexpr int HQ_KEY_KIND_BUILTIN = 0;
inline constexpr int HQ_KEY_KIND_AES128 = 2;
inline constexpr int HQ_KEY_KIND_AES256 = 3;

// Results of the key store.
inline constexpr int HQ_ENCR_OK = 0;
inline constexpr int HQ_ENCR_REFUSED = 4;

// Keys the outgoing schedule (encryption) from tx_key and the incoming one
// (both halves) from rx_key, 16 bytes each for kind 2 and 32 bytes otherwise,
// and installs aes_encr_fn / aes_decr_fn. The chaining values are not touched.
void hq_encr_use_key(hq_crypto_context* ctx, const std::uint8_t* tx_key,
                     const std::uint8_t* rx_key, int kind);

// Single-block ECB in place with the outgoing / incoming schedule; the link's
// own record format chains the blocks itself. A never-keyed context yields an
// all-zero block.
void hq_encr_encrypt_block(hq_crypto_context* ctx, std::uint8_t* block);
void hq_encr_decrypt_block(hq_crypto_context* ctx, std::uint8_t* block);

// The operations that hq_encr_use_key installs.
void aes_encr_fn(const hq_crypto_context* ctx, const std::uint8_t* in, std::uint8_t* out);
void aes_decr_fn(const hq_crypto_context* ctx, const std::uint8_t* in, std::uint8_t* out);

// Writes a key of the given kind into out (16 bytes).
// - kind 2, the stored session key: refused while the main link connects
//   through multi-connect; otherwise the stored bytes are copied out and the
//   key counts as absent (refused) when its first four bytes are zero.
// - kind 0, the built-in key of the master module, unmasked from `info` (the
//   master module's user data record, DriverInfo); refused without a record.
// - any other kind: refused, out untouched.
// Returns HQ_ENCR_OK or HQ_ENCR_REFUSED.
[[nodiscard]] int hq_encr_get_key(void* info, std::uint8_t* out, int kind);

// Keeps the first 16 bytes of key (at least 16 bytes long) as the stored
// session key, unless the main link connects through multi-connect. `info` is
// not used. Returns HQ_ENCR_OK.
int hq_encr_store_key(void* info, const std::uint8_t* key);
