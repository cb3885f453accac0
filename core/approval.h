// The services around the main loop that share its state: starting and
// stopping the agents and relays as the central server approves the appliance
// or stops approving it; the accepted-connection callback of the link, which
// logs the connection and adopts the appliance id and public host name the
// server sends; the effective access level and the access bits; the
// non-blocking connect and listen of device sockets; and the serial of a
// sub-module. Module task only.
#pragma once

#include <cstdint>
#include <sys/socket.h>

// The hosting address (hosting_ip, set_hosting_ip) lives with the interface
// scans that choose it; the users of these services read it through here.
#include "core/net/ifaces.h"

struct NetHandle;
struct AcmModule;

// Access levels.
inline constexpr int HQ_LEVEL_DISABLED = 0;
inline constexpr int HQ_LEVEL_HEARTBEAT = 1;
inline constexpr int HQ_LEVEL_FULL = 2;
inline constexpr int HQ_LEVEL_RELAYS = 3;  // relays and heartbeat only

// Bits of hq_access.
inline constexpr std::uint32_t HQ_ACCESS_RELAYS = 0x001;
inline constexpr std::uint32_t HQ_ACCESS_VIRTUAL = 0x002;       // virtual addresses for sessions
inline constexpr std::uint32_t HQ_ACCESS_TVX_TESSEN = 0x004;    // Tovarix through Tessen (modes 1, 2)
inline constexpr std::uint32_t HQ_ACCESS_HEARTBEAT = 0x008;
inline constexpr std::uint32_t HQ_ACCESS_TVX = 0x010;           // a Tovarix mode is set
inline constexpr std::uint32_t HQ_ACCESS_TVX_PASSWORD = 0x020;  // modes 1 and 3
inline constexpr std::uint32_t HQ_ACCESS_TVX_SERVICES = 0x040;
inline constexpr std::uint32_t HQ_ACCESS_FULL = 0x100;

// The access bits of the current link.
extern std::uint32_t hq_access;

// Effective access level from AccessLevel, AccessTVX and ForceAccess. With a
// mode pointer, also recomputes hq_access and stores the Tovarix mode. A
// ForceAccess that changes the level sets *override to 2 (when given).
std::uint8_t kelvo_access_level(int* override_flag, char* mode);

// The server's approval changed: state 1 or more starts the agents (and the
// relays when allowed), below 1 stops them when they were started.
void hq_start_stop_slaves(int state);

// The link's accepted-connection callback (server index, protocol used). 0, or
// the result of the link's own connected callback.
int hq_connected_callback(NetHandle* link, int server_index, int protocol);

// Logs "%s: %sttached to domain %s" for a module with a version.
void hq_update_domain_token_callback(AcmModule* module, int kind, const std::uint8_t* token,
                                     int length);

// Non-blocking connect (with a copy of the 16-byte IPv4 address) and listen of
// device sockets: the socket is made non-blocking first; the call's result.
int hq_connect_to_device(int fd, const struct sockaddr* address, socklen_t length);
int hq_server_listen(int fd, int backlog);

// The serial of a sub-module: a name beginning with '#' is appended to the
// sub-module serial base and a tracked copy returned (also stored in
// *allocated for the caller to free); any other name is returned as it is
// with *allocated none. None when memory runs out.
const char* slave_serial_number(const char* name, char** allocated);
