// The one-byte mask that hides the master module's name in the init block of
// the link handshake. The appliance and the central server share it, so it is
// kept in this one place; the test central server reads it from here too.
//
// For tools that read this file instead of compiling it: the value is on the
// single line that starts with "inline constexpr std::uint8_t ACM_NAME_MASK = "
// and ends with a hexadecimal literal "0xNN;". Keep that line's form.
#pragma once

#include <cstdint>

inline constexpr std::uint8_t ACM_NAME_MASK = 0x5C;
