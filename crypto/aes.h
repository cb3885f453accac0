// The AES block cipher (FIPS-197) on single 16-byte blocks, in the 32-bit
// table form, plus CBC decryption of a run of blocks in one call. It is the
// only block cipher of the link's encryption: the cipher context (hq_crypto.h)
// keys two schedules per connection and chains the blocks; this file knows
// nothing of the legacy byte swapping.
#pragma once

#include <cstddef>
#include <cstdint>

// Direction bits of aes_set_key and of AesSchedule::dirs.
inline constexpr int AES_DIR_ENCRYPT = 0x1;
inline constexpr int AES_DIR_DECRYPT = 0x2;

inline constexpr int AES_BLOCK_SIZE = 16;
inline constexpr int AES_MAX_ROUND_KEY_WORDS = 64;

// The key schedule of one key. A zero-filled schedule has neither half ready.
// Words are loaded little-endian, so byte 0 of a word is the first byte of a
// state column and inputs, outputs and keys keep the byte order of FIPS-197.
struct AesSchedule {
  std::uint32_t enc[AES_MAX_ROUND_KEY_WORDS];  // 4 * (nr + 1) used
  // Equivalent inverse cipher form (FIPS-197 5.3.5): round keys 1 .. nr - 1
  // passed through InvMixColumns, 0 and nr as expanded.
  std::uint32_t dec[AES_MAX_ROUND_KEY_WORDS];
  std::int32_t nk;     // key length in 32-bit words: 4, 6 or 8
  std::int32_t nr;     // rounds: 10, 12 or 14
  std::uint8_t dirs;   // AES_DIR_* bits of the halves that are ready
};

// Prepares a schedule from a key of 16, 24 or 32 bytes for the requested
// directions (AES_DIR_* bits). Returns 1 on success; 0 for an empty direction
// set (schedule unchanged) or an unsupported length (neither half ready).
[[nodiscard]] int aes_set_key(AesSchedule* sched, const std::uint8_t* key, int length,
                              int directions);

// One block; input and output may be the same 16 bytes. A schedule whose
// needed half is not ready produces an all-zero block (never plaintext).
void aes_encrypt(const AesSchedule* sched, const std::uint8_t* in, std::uint8_t* out);
void aes_decrypt(const AesSchedule* sched, const std::uint8_t* in, std::uint8_t* out);

// CBC decryption of `blocks` whole blocks; in and out are the same bytes or do
// not overlap. iv is the chaining value before the first block and is left as
// the last ciphertext block. Returns 1, or 0 (nothing written, iv unchanged)
// when the schedule's decryption half is not ready. On x86-64 cores with
// AVX2 the whole 16-block groups of the run take the bit-sliced form
// (crypto/aes_bitslice.h), with the same result.
[[nodiscard]] int aes_cbc_decrypt(const AesSchedule* sched, std::uint8_t* iv,
                                  const std::uint8_t* in, std::uint8_t* out, std::size_t blocks);

// Turns the decryption round keys 1 .. nr - 1 into their InvMixColumns form
// (aes_set_key does this itself; calling it again applies it again).
void aes_convert_key(AesSchedule* sched);

// Whether a hardware AES unit is used: never, the code is portable.
[[nodiscard]] int aesni_has_support();
