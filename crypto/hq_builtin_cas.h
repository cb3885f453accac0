// The TLS client's two built-in CA certificates (DER), chosen by the
// signature hash of the server certificate they are to vouch for, and the
// hook (crypto/test_hooks.h) through which test builds trust CAs made at test
// time instead.
#pragma once

#include <cstdint>

// Which anchor: the one for SHA-1-signed server certificates (CA 1), or the
// one for every other server certificate (CA 2).
inline constexpr int HQ_TLS_CA_SHA1 = 1;
inline constexpr int HQ_TLS_CA_OTHER = 2;

struct HqBuiltinCa {
  const std::uint8_t* der;
  int length;
};

// The DER of CA 1 for HQ_TLS_CA_SHA1, of CA 2 for anything else.
[[nodiscard]] HqBuiltinCa hq_tls_builtin_ca(int which);

// Trusts the given DER certificates (kept by pointer; the caller keeps them
// alive) in place of the built-in ones; null restores those. The link's CA
// files (brv-host's -c option) and the tests set them.
void hq_tls_set_trusted_cas(const std::uint8_t* ca1, int ca1_length, const std::uint8_t* ca2,
                            int ca2_length);
