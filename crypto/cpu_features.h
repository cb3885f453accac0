// What the processor offers beyond its architecture's baseline, for the few
// hot loops that have a second build for wider x86-64 cores (the module's own
// target, 32-bit ARM, never takes them). Read once, on first use.
#pragma once

struct CpuFeatures {
  bool avx2 = false;      // 256-bit integer vectors
  bool bmi2 = false;      // rorx, andn and friends
  bool avx512vl = false;  // AVX-512 F and VL: three-input logic, vector rotates on 256 bits
};

[[nodiscard]] const CpuFeatures& cpu_features();
