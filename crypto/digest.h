// Byte-order and rotation helpers shared by the message digests and HMAC.
//
// Every digest reads its input byte by byte into words, so nothing here assumes
// an alignment or the host's byte order; compilers turn these shapes into
// single loads, byte swaps and rotate instructions where the target has them.
#pragma once

#include <cstddef>
#include <cstdint>

namespace hq_digest {

[[gnu::always_inline]] inline std::uint32_t get_be32(const std::uint8_t* p) {
  return (std::uint32_t{p[0]} << 24) | (std::uint32_t{p[1]} << 16) | (std::uint32_t{p[2]} << 8) |
         std::uint32_t{p[3]};
}

[[gnu::always_inline]] inline std::uint32_t get_le32(const std::uint8_t* p) {
  return std::uint32_t{p[0]} | (std::uint32_t{p[1]} << 8) | (std::uint32_t{p[2]} << 16) |
         (std::uint32_t{p[3]} << 24);
}

[[gnu::always_inline]] inline std::uint64_t get_be64(const std::uint8_t* p) {
  return (std::uint64_t{get_be32(p)} << 32) | get_be32(p + 4);
}

[[gnu::always_inline]] inline void put_be32(std::uint8_t* p, std::uint32_t v) {
  p[0] = static_cast<std::uint8_t>(v >> 24);
  p[1] = static_cast<std::uint8_t>(v >> 16);
  p[2] = static_cast<std::uint8_t>(v >> 8);
  p[3] = static_cast<std::uint8_t>(v);
}

[[gnu::always_inline]] inline void put_le32(std::uint8_t* p, std::uint32_t v) {
  p[0] = static_cast<std::uint8_t>(v);
  p[1] = static_cast<std::uint8_t>(v >> 8);
  p[2] = static_cast<std::uint8_t>(v >> 16);
  p[3] = static_cast<std::uint8_t>(v >> 24);
}

[[gnu::always_inline]] inline void put_be64(std::uint8_t* p, std::uint64_t v) {
  put_be32(p, static_cast<std::uint32_t>(v >> 32));
  put_be32(p + 4, static_cast<std::uint32_t>(v));
}

[[gnu::always_inline]] inline constexpr std::uint32_t rotl32(std::uint32_t x, unsigned n) {
  return (x << n) | (x >> (32 - n));
}

[[gnu::always_inline]] inline constexpr std::uint32_t rotr32(std::uint32_t x, unsigned n) {
  return (x >> n) | (x << (32 - n));
}

[[gnu::always_inline]] inline constexpr std::uint64_t rotr64(std::uint64_t x, unsigned n) {
  return (x >> n) | (x << (64 - n));
}

// Clears key-dependent scratch in a way the optimiser may not drop.
inline void wipe(void* p, std::size_t n) {
  volatile std::uint8_t* q = static_cast<volatile std::uint8_t*>(p);
  while (n--) *q++ = 0;
}

}  // namespace hq_digest
