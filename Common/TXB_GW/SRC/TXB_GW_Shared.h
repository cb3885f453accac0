// Helpers compiled into both Modbus plug-ins: the Modbus CRC-16. Each plug-in
// gets its own copy of this source, so nothing here may depend on the other
// plug-in or on state shared between them.
#pragma once

#include <cstdint>

// CRC-16 of a Modbus RTU frame (reflected polynomial 0xA001, start 0xFFFF).
// The result holds the byte sent first in its high byte, so a frame stores it
// high byte first: 01 03 00 00 00 0A gives 0xC5CD, sent as C5 CD. An empty
// input gives 0xFFFF.
std::uint16_t TXB_GW_CalculateModbusCRC16(const std::uint8_t* bytes, std::uint16_t length);
