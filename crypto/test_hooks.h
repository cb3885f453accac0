// Test hooks of the crypto primitives, for tests, fuzz targets and test tools
// only; the module's own code does not include this header. The hooks are
// defined in crypto/random.cpp and crypto/hq_tls_record.cpp, which include it
// so that declarations and definitions are checked together.
#pragma once

#include <cstdint>

#include "crypto/random.h"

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
