// RSA public keys and PKCS#1 v1.5 encryption (RFC 8017, 7.2.1) for the TLS
// client's key exchange. Only the public half of a key is ever held and only
// the public operation is performed; certificate signatures are checked with
// the same keys by the certificate code (crypto/x509.h).
//
// Each key owns a big-integer context of its own, with the modulus prepared
// for reduction in slot 0 and the exponent kept permanently, so that two keys
// never share arithmetic state.
#pragma once

#include <cstdint>

#include "crypto/bigint.h"

// Sizes of the moduli accepted (server keys outside them are refused).
inline constexpr int RSA_MIN_MODULUS_BITS = 1024;
inline constexpr int RSA_MAX_MODULUS_BITS = 4096;
inline constexpr int RSA_MAX_MODULUS_BYTES = RSA_MAX_MODULUS_BITS / 8;
// Fixed bytes of a PKCS#1 v1.5 block: 00 02, eight padding bytes at least, 00.
inline constexpr int RSA_PKCS1_OVERHEAD = 11;

struct RsaKey {
  Bigint* modulus;          // registered as modulus 0 of bi_ctx (permanent)
  Bigint* exponent;         // the public exponent, permanent in bi_ctx
  int num_octets;           // modulus length in bytes, k
  BigintContext* bi_ctx;    // created for this key; none for an empty key
};

// Sets up key from the big-endian modulus and exponent (the INTEGER contents
// with one leading zero byte already dropped), releasing its earlier content
// first. The modulus must be minimally encoded (a non-zero first byte) and of
// RSA_MIN_MODULUS_BITS to RSA_MAX_MODULUS_BITS bits, the exponent non-empty.
// Returns 0, or -1 with the key left empty when the key is refused or memory
// runs out.
[[nodiscard]] int RSA_pub_key_new(RsaKey* key, const std::uint8_t* modulus, int mod_len,
                                  const std::uint8_t* pub_exp, int exp_len);

// Releases the key's integers and its context and clears the key; an empty key
// (or none) is left alone.
void hq_acm_RSA_free(RsaKey* key);

// PKCS#1 v1.5 type 2 encryption of the msg_len bytes at msg into the k bytes
// at out (k = key->num_octets, at most RSA_MAX_MODULUS_BYTES): 00 02, k -
// msg_len - 3 random non-zero bytes, 00, the message, raised to the public
// exponent. Returns k; -1 when the key is empty, the message does not fit
// (k < msg_len + 11; nothing is written then) or memory runs out (out is
// zeroed then, since it briefly held the message).
[[nodiscard]] int RSA_encrypt(RsaKey* key, const std::uint8_t* msg, int msg_len,
                              std::uint8_t* out);
