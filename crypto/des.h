// Single DES (FIPS 46-3), encryption only, one 8-byte block at a time. Its one
// user is NTLM proxy authentication, which builds the LAN Manager hash and the
// version 1 challenge responses with it; the 7-to-8-byte key spreading is the
// caller's.
#pragma once

#include <cstdint>

// The sixteen round keys in round order, two words per round: S-box groups
// 1, 3, 5, 7 in the first word and 2, 4, 6, 8 in the second, each word holding
// its groups in bits 24-29, 16-21, 8-13 and 0-5.
struct DesKeySchedule {
  std::uint32_t words[32];
};

// Computes the encryption schedule of an 8-byte key; the parity bits (the
// lowest bit of each byte) are never read.
void hq_acm_DES_setkey(const std::uint8_t* key, DesKeySchedule* sched);

// Encrypts one block; input and output are read and written as two big-endian
// words and may be the same 8 bytes.
void hq_acm_DES_ecb_encrypt(const std::uint8_t* in, std::uint8_t* out, const DesKeySchedule* sched);
