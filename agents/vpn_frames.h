// Frames of the VPN sub-protocol that a VPN agent's service channel carries:
// the parser that cuts the server's input into frames over any split of it,
// the builders of the frames the appliance sends back, the target text of a
// connect and the answer to a query. Nothing here touches a socket: the
// channel feeds its input to vpn_frames_feed and acts on the decoded frames
// it is handed.
//
// Every frame, both ways, is a 4-byte header (command or status, sub-connection
// number 0-127, payload length u16 little-endian) and the payload.
#pragma once

#include <cstddef>
#include <cstdint>

struct DeviceAgent;
struct AgentVpnFilter;

inline constexpr int VPN_HEADER_SIZE = 4;
inline constexpr int VPN_MAX_PAYLOAD = 4096;          // of a request from the server
inline constexpr int VPN_MAX_DATA = 4092;             // of a data frame to the server
inline constexpr int VPN_SUB_CONNECTIONS = 128;
inline constexpr int VPN_MAX_TARGET_TEXT = 63;        // kept of a connect's target text
inline constexpr int VPN_MAX_QUERY_TEXT = 79;

// Commands from the server; 6 to 255 are skipped by the parser.
inline constexpr std::uint8_t VPN_CMD_DATA = 0;
inline constexpr std::uint8_t VPN_CMD_CONNECT = 1;
inline constexpr std::uint8_t VPN_CMD_CLOSE = 2;
inline constexpr std::uint8_t VPN_CMD_CLOSE2 = 3;
inline constexpr std::uint8_t VPN_CMD_QUERY = 4;
inline constexpr std::uint8_t VPN_CMD_CONNECT_SINGLE = 5;

// Statuses to the server (64, 66 and 67 are also the filter verdicts).
inline constexpr std::uint8_t VPN_STATUS_DATA = 0;
inline constexpr std::uint8_t VPN_STATUS_ENDED = 3;
inline constexpr std::uint8_t VPN_STATUS_OK = 64;
inline constexpr std::uint8_t VPN_STATUS_FAILED = 65;
inline constexpr std::uint8_t VPN_STATUS_OWNER_OFFLINE = 66;
inline constexpr std::uint8_t VPN_STATUS_BLOCKED = 67;
inline constexpr std::uint8_t VPN_STATUS_BAD_QUERY = 69;

// Result of vpn_frames_feed (and of vpn_ui_process_request) on a protocol
// error: the module result code "write failed".
inline constexpr int VPN_PROTOCOL_ERROR = 15;

// ---------------------------------------------------------------------------
// Parser
// ---------------------------------------------------------------------------

// The parser's state between inputs: the header bytes and the payload of a
// frame that arrived split. Zero-initialised it waits for a header.
struct VpnFrameParser {
  std::uint16_t buffered;      // payload bytes collected so far
  std::uint8_t header_count;   // 0 to 4
  std::uint8_t header[VPN_HEADER_SIZE];
  std::uint8_t payload[VPN_MAX_PAYLOAD];
};

// One decoded request. payload points into the caller's input when the frame
// was whole in it, else into the parser's buffer; either way it is valid only
// during the handler's call.
struct VpnFrame {
  std::uint8_t command;
  std::uint8_t number;   // below VPN_SUB_CONNECTIONS
  std::uint16_t length;  // at most VPN_MAX_PAYLOAD
  const std::uint8_t* payload;
};

// Called for each complete frame of commands 0 to 5, in order. 0 goes on; any
// other value stops the feed, which returns it (a connect-single that ends the
// sub-protocol returns non-zero so that the bytes behind it stay unparsed).
using VpnFrameHandler = int (*)(void* context, const VpnFrame* frame);

// Feeds input to the parser. Returns 0 once all of it is consumed (a frame
// still incomplete waits in the parser), VPN_PROTOCOL_ERROR for a header with
// a number of 128 or more or a length above 4096 (the parser is then reset),
// or the handler's non-zero result. *consumed, when given, is the count of
// input bytes taken: all of them for 0, up to the end of the bad header or of
// the frame the handler stopped at otherwise.
[[nodiscard]] int vpn_frames_feed(VpnFrameParser* parser, const void* data, std::size_t length,
                                  VpnFrameHandler handler, void* context, std::size_t* consumed);

// ---------------------------------------------------------------------------
// Frames to the server
// ---------------------------------------------------------------------------

// The 4-byte status frame (no payload).
void vpn_status_frame(std::uint8_t out[VPN_HEADER_SIZE], int number, int status);
// The header of a data frame of length bytes (at most VPN_MAX_DATA).
void vpn_data_header(std::uint8_t out[VPN_HEADER_SIZE], int number, std::size_t length);

// ---------------------------------------------------------------------------
// Requests
// ---------------------------------------------------------------------------

// A connect's target: address in host order and port.
struct VpnTarget {
  std::uint32_t address;
  std::uint16_t port;
};

// Parses "tcp:ADDRESS:PORT" from at most length characters (ending earlier at a
// NUL). ADDRESS is a dotted address or '*' (the service's address, host order);
// PORT a decimal port or '*' (the service's port). Port 0 and anything else:
// false.
[[nodiscard]] bool vpn_parse_target(const void* text, std::size_t length, std::uint32_t service_address,
                                    unsigned service_port, VpnTarget* out);

// The decision on a connect (or connect-single) request before any socket is
// made: VPN_STATUS_OK with the target in *out when it may be connected, else
// the status to answer: 65 for a text that does not parse ("Failed to parse
// VPN target %.*s", level 4), or the filter's refusal 66 or 67 ("%s[F%c]:
// Reject connection to %s:%u", level 4). With debug set, each text is logged
// first ("Parse VPN target '%s'", level 7).
[[nodiscard]] int vpn_connect_status(const DeviceAgent* agent, bool debug, const VpnFrame* frame,
                                     std::uint32_t service_address, unsigned service_port, VpnTarget* out);

// The answer to a query: the filter verdict (64, 66 or 67) of the dotted
// address in the payload (at most 79 characters, ending earlier at a NUL)
// with port 0, and in *id the deciding filter's id; 69 when the payload is no
// such address (*id then untouched).
[[nodiscard]] int vpn_query_status(const DeviceAgent* agent, const AgentVpnFilter* filters, const void* payload,
                                   std::size_t length, char* id);
// vpn_query_status over the agent's own filters for a query frame; with debug
// set, logs "%s: Query %s => F%c: %d" (level 7).
[[nodiscard]] int vpn_query_reply(const DeviceAgent* agent, bool debug, const VpnFrame* frame);
