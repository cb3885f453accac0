// The Modbus CRC-16 shared by both plug-ins, one table step per byte. The two
// 256-byte tables are built at compile time from the polynomial, so there is
// no hand-typed table to get wrong and nothing runs at load.
#include "Common/TXB_GW/SRC/TXB_GW_Shared.h"

#include <array>

namespace {

struct CrcTables {
  std::array<std::uint8_t, 256> first{};   // folds into the byte sent first
  std::array<std::uint8_t, 256> second{};  // becomes the byte sent second
};

constexpr CrcTables MakeCrcTables() {
  CrcTables t;
  for (unsigned i = 0; i < 256; ++i) {
    unsigned crc = i;
    for (int bit = 0; bit < 8; ++bit) crc = (crc & 1U) ? (crc >> 1) ^ 0xA001U : crc >> 1;
    t.first[i] = static_cast<std::uint8_t>(crc & 0xFFU);
    t.second[i] = static_cast<std::uint8_t>(crc >> 8);
  }
  return t;
}

constexpr CrcTables kCrcTables = MakeCrcTables();

}  // namespace

std::uint16_t TXB_GW_CalculateModbusCRC16(const std::uint8_t* bytes, std::uint16_t length) {
  std::uint8_t hi = 0xFF;  // the byte that goes on the wire first
  std::uint8_t lo = 0xFF;
  for (std::uint16_t i = 0; i < length; ++i) {
    const std::uint8_t index = hi ^ bytes[i];
    hi = lo ^ kCrcTables.first[index];
    lo = kCrcTables.second[index];
  }
  return static_cast<std::uint16_t>((hi << 8) | lo);
}
