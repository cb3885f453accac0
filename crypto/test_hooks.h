// Test hooks of the crypto primitives, for tests, fuzz targets and test tools
// only; the module's own code does not include this header. The hooks are
// defined in crypto/random.cpp, crypto/hq_tls_record.cpp and
// crypto/cpu_features.cpp, which include it so that declarations and
// definitions are checked together.
#pragma once

#include <cstdint>

#include "crypto/cpu_features.h"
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

// ---------------------------------------------------------------------------
// Processor features (crypto/cpu_features.cpp)
// ---------------------------------------------------------------------------
// Makes cpu_features() report the given set (a test turns the wide builds of
// the hot loops off to compare them with the portable ones); null restores
// what the processor offers.
void cpu_features_test_set(const CpuFeatures* features);
