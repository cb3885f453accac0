// Typed status messages the link sends for a module (opcode 8 to the server).
// For now the disconnect message: the last thing a module tells the server
// before its link or its attachment ends, with the reason and a wait value.
#pragma once

#include <cstdint>

struct AcmModule;

// Reasons of the disconnect message and the values that go with them.
inline constexpr std::uint8_t ACM_DISCONNECT_RESTART = 1;    // main loop restarts the link (120)
inline constexpr std::uint8_t ACM_DISCONNECT_REBOOT = 3;     // reboot on the server's request (120)
inline constexpr std::uint8_t ACM_DISCONNECT_STOP = 4;       // stop, offline, management off (0)
inline constexpr std::uint8_t ACM_DISCONNECT_RECONNECT = 5;  // reconnect on the server's request (120)
inline constexpr int ACM_DISCONNECT_PAYLOAD = 8;

// Sends {0xF0, 1, reason, 0, value little-endian} as opcode 8 with the
// module's slot on the module's link. The transmit result (1 without a
// module, a link or keys).
int send_disconnect(AcmModule* module, std::uint8_t reason, int value);
