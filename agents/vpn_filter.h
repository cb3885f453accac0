// Target filters of VPN agents: which addresses and ports a mobile VPN client
// may have the appliance connect to. An agent's filters are one list, in the
// order they were parsed (the profile item's filter line, the arguments F1 to
// F9, then the default device filter); the first filter that matches an
// address and port decides. The list is built at the agent's start-up and
// lives as long as the agent.
//
// Filter text: entries separated by ';', each an optional '!' or '-' (block),
// a target (empty or '*', a.b.c.d, a.b.c.d-N, a.b.c.d/BITS, a.b.c.d/m.m.m.m,
// or a word for the device, the agents or the appliance itself) and
// optionally ':' and a port list (ports, a-b, '*', {...} for the ports given
// with the device address).
#pragma once

#include <cstddef>
#include <cstdint>

struct DeviceAgent;
struct AgentArg;

// Filter flag bits.
inline constexpr std::uint8_t VPN_FILTER_BLOCK = 0x1;
inline constexpr std::uint8_t VPN_FILTER_AGENTS = 0x2;  // the devices of attached agents
inline constexpr std::uint8_t VPN_FILTER_HOST = 0x4;    // 127.x.x.x and the hosting address
inline constexpr std::uint8_t VPN_FILTER_DEVICE = 0x8;  // the agent's own device address

// Summary bits of an agent's list, in the agent's vpn_filter_words[0].
inline constexpr std::uint32_t VPN_FILTERS_PARSED = 0x1;
inline constexpr std::uint32_t VPN_FILTERS_HOST = 0x2;
inline constexpr std::uint32_t VPN_FILTERS_DEVICE = 0x4;
inline constexpr std::uint32_t VPN_FILTERS_AGENTS = 0x8;

// Port ranges one filter entry may hold.
inline constexpr int VPN_FILTER_MAX_RANGES = 256;

// Verdicts of the filter check; they are also the status codes the client gets.
inline constexpr int VPN_ALLOWED = 64;
inline constexpr int VPN_OWNER_OFFLINE = 66;
inline constexpr int VPN_BLOCKED = 67;

// Filter id of the verdict when no filter decided, and of the refusal of the
// web UI's own port on the appliance (which no filter can allow: a connection
// from there would pass for a local browser).
inline constexpr char VPN_FILTER_ID_NONE = 'Z';
inline constexpr char VPN_FILTER_ID_WEB_UI = 'W';

// One filter entry: an address range (host order, first <= last) and port
// ranges (none: every port).
struct AgentVpnFilter {
  AgentVpnFilter* next;
  std::uint32_t first;
  std::uint32_t last;
  char id;                   // '%' profile line, '1'-'9' F1-F9, 'd' the default device filter
  std::uint8_t flags;        // VPN_FILTER_*
  std::uint16_t port_count;  // number of ranges
  std::uint16_t (*ports)[2]; // low and high port of each range, in the same block
};

// Parses a filter text and appends its entries, all with the given id, to the
// agent's list; nothing is appended when the text is invalid. 0, or 1 after
// the failure "Invalid filter: %s" (or "out of memory") was recorded for the
// agent with add_failed_status.
[[nodiscard]] int vpn_ui_parse_filter(DeviceAgent* agent, const char* text, int id);

// Builds the agent's list from its arguments F1 to F9 (present, not empty, not
// beginning '#'; each with its digit as id) and, unless some entry targets the
// device, the default "d:{*}" with id 'd'. Done once per agent: an already
// parsed list succeeds at once. 0, or 1 after the first failure, which frees
// the whole list.
[[nodiscard]] int vpn_ui_parse_filters(DeviceAgent* agent, AgentArg* arguments);

// Frees the agent's list and clears its summary bits.
void vpn_ui_free_filters(DeviceAgent* agent);

// The verdict for a target (address in host order): VPN_ALLOWED,
// VPN_OWNER_OFFLINE or VPN_BLOCKED, and in *id the deciding filter's id
// (VPN_FILTER_ID_NONE when none decided). `agent` is the channel's own agent
// (preferred owner for an agents filter); none is allowed.
[[nodiscard]] int vpn_ui_check_target(const DeviceAgent* agent, const AgentVpnFilter* filters,
                                      std::uint32_t address, unsigned port, char* id);

// A strict dotted IPv4 address (four decimal parts of 1 to 3 digits, each at
// most 255) filling exactly length characters: true with the address in host
// order in *out.
[[nodiscard]] bool vpn_parse_dotted(const char* text, std::size_t length, std::uint32_t* out);
