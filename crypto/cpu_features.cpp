/*
 * Probes the processor once, on first use, into one shared object that callers read and tests can
 * overwrite.
 */
#include "crypto/cpu_features.h"

#include "crypto/test_hooks.h"

namespace {

CpuFeatures detect() {
  // Starts all false, which is the answer on other targets.
  CpuFeatures f;
#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__))
  __builtin_cpu_init();
  f.avx2 = __builtin_cpu_supports("avx2");
  f.bmi2 = __builtin_cpu_supports("bmi2");
  f.avx512vl = __builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512vl");
#endif
  return f;
}

CpuFeatures& current() {
  static CpuFeatures features = detect();
  return features;
}

}  // namespace

const CpuFeatures& cpu_features() { return current(); }

// None probes again, undoing an earlier override.
void cpu_features_test_set(const CpuFeatures* features) {
  current() = features ? *features : detect();
}
