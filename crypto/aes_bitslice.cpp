// The vector build of the bit-sliced CBC decryption (crypto/aes_bitslice.h):
// the templates instantiated with a generic 256-bit vector type, once for
// AVX2 and once for AVX-512VL (three-input logic and vector rotates on the
// same 256-bit registers), chosen per call from the processor's features.
// Only x86-64 builds it; elsewhere this file is empty.
#if defined(__x86_64__)

#include "crypto/aes_bitslice.h"
#include "crypto/cpu_features.h"

namespace {

typedef std::uint64_t Lanes4 __attribute__((vector_size(32)));

__attribute__((target("avx2,bmi2"))) void cbc_avx2(const AesSchedule* sched, std::uint8_t* iv,
                                                   const std::uint8_t* in, std::uint8_t* out,
                                                   std::size_t groups) {
  aes_bitslice::cbc_decrypt_groups<Lanes4>(sched, iv, in, out, groups);
}

__attribute__((target("avx2,bmi2,avx512f,avx512vl"))) void cbc_avx512(
    const AesSchedule* sched, std::uint8_t* iv, const std::uint8_t* in, std::uint8_t* out,
    std::size_t groups) {
  aes_bitslice::cbc_decrypt_groups<Lanes4>(sched, iv, in, out, groups);
}

}  // namespace

std::size_t aes_bitslice_cbc_decrypt(const AesSchedule* sched, std::uint8_t* iv,
                                     const std::uint8_t* in, std::uint8_t* out,
                                     std::size_t blocks) {
  const CpuFeatures& cpu = cpu_features();
  const std::size_t groups = blocks / aes_bitslice::kBlocks;
  if (groups == 0 || !cpu.avx2 || !cpu.bmi2) return 0;
  if (cpu.avx512vl) {
    cbc_avx512(sched, iv, in, out, groups);
  } else {
    cbc_avx2(sched, iv, in, out, groups);
  }
  return groups * aes_bitslice::kBlocks;
}

#endif
