// The operational state of a link: every message the central server sends
// once the handshake is done goes through receive_operational, which hands
// it to the module its header names (sessions to the module's session table,
// notices and commands to its configuration table) or handles it for the
// link itself (pings, new keys, reconnect requests), and makes the link's own
// answers: command errors, close notices, ping echoes, key acknowledgements.
#pragma once

#include <cstdint>

struct NetHandle;
struct AcmModule;
struct AcmMessageHeader;

// Command errors the dispatcher itself sends (the status byte is code - 400).
inline constexpr int ACM_CMD_ERROR_BAD_FORMAT = 430;
inline constexpr int ACM_CMD_ERROR_NO_MODULE = 497;
inline constexpr int ACM_CMD_ERROR_UNKNOWN_OPCODE = 499;

// Notice types (opcode 10 from the server, payload byte 0) and the settings
// of type 5 (payload byte 1).
inline constexpr std::uint8_t ACM_NOTICE_ADDED = 1;
inline constexpr std::uint8_t ACM_NOTICE_DELETED = 2;
inline constexpr std::uint8_t ACM_NOTICE_REMOTE_DISABLED = 3;
inline constexpr std::uint8_t ACM_NOTICE_STATUS_REQUEST = 4;
inline constexpr std::uint8_t ACM_NOTICE_SETTING = 5;
inline constexpr std::uint8_t ACM_NOTICE_EVENT = 6;
inline constexpr std::uint8_t ACM_NOTICE_CONFIG_CHANGED = 7;
inline constexpr std::uint8_t ACM_SETTING_PING_TIMEOUT = 1;
inline constexpr std::uint8_t ACM_SETTING_COOKIE = 2;
inline constexpr std::uint8_t ACM_SETTING_DOMAIN = 3;

// Receive-table handler of state 15: 0 keeps the link; anything else ends
// the main link (9 after the server deleted or disabled the appliance, which
// leaves the link in state 17).
int receive_operational(NetHandle* link, AcmMessageHeader* message, std::uint8_t* payload);

// A command error for a module index: opcode 10, status code - 400, no
// payload. The transmit result.
int send_cmd_error(NetHandle* link, int module_index, int code);

// A header-only message of the module (close notice: opcode 4 with the
// channel; key acknowledgement: opcode 7, channel 0). The transmit result.
int send_notify(AcmModule* module, std::uint8_t opcode, std::uint16_t channel);

// A ping with these flags (1: answer wanted). With flags not 0 the response
// timer starts: the ping time-out when flags is 1 and the time-out is below
// 60 s, else 60 s. The transmit result.
int send_ping(NetHandle* link, std::uint8_t flags);
