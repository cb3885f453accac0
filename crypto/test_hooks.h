// Test hooks of the crypto primitives, for tests, fuzz targets and test tools
// only. The module's own code does not include this header, apart from the CA
// files of the link (link/ca_files.cpp, which trusts the CAs that brv-host's -c
// option names through the CA hook). The hooks are defined in
// crypto/hq_builtin_cas.cpp, crypto/random.cpp and crypto/hq_tls_record.cpp,
// which include it so that declarations and definitions are checked together.
#pragma once

#include <cstdint>

#include "crypto/random.h"

// ---------------------------------------------------------------------------
// Built-in CAs (crypto/hq_builtin_cas.cpp)
// ---------------------------------------------------------------------------
// Trusts the given DER certificates (kept by pointer; the caller keeps them
// alive) in place of the built-in ones; null restores those.
void hq_tls_test_set_trusted_cas(const std::uint8_t* ca1, int ca1_length, const std::uint8_t* ca2,
                                 int ca2_length);

// ---------------------------------------------------------------------------
// Random source (crypto/random.cpp)
// ---------------------------------------------------------------------------
// Replaces the entropy source (null restores the platform's) and makes the
// next request reseed from it.
void hq_encr_set_entropy_source(HqEntropySource source);

// ---------------------------------------------------------------------------
// TLS records (crypto/hq_tls_record.cpp)
// ---------------------------------------------------------------------------
namespace hq_tls {
// How often the IV pool has been refilled.
[[nodiscard]] unsigned iv_pool_refills();
}  // namespace hq_tls
