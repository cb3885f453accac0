// The start-up of a device agent: the walk over its profile lines and its
// arguments that builds its services, relays, device address, probe and Carrow
// roles, and the small address helpers that the relays use as well.
#pragma once

#include <cstdint>

struct DeviceAgent;
struct AgentArg;

// Builds the agent's services and relays from its profile and arguments. The
// caller has set type, cfg, name, serial and status entry. 1 when the agent may
// run (with the failed bit set when a failure was recorded on the way, which
// makes the caller detach it), 0 when it must not; every reason is recorded
// with add_failed_status.
int StartDevice(DeviceAgent* agent);

// The address text of the position-th positional argument (from 1) when there
// are at least that many (count) and it is not empty: ".N" is the LAN address
// with its last number N, "BV", "LO" and "HV" the loopback address, "PC" the
// hosting address, a dotted text itself; none otherwise. A "/mask" and a
// ":port" part are cut off the host and given through prefix and port (with
// port_text) when asked for, else logged as ignored. The texts are static and
// hold until the next call.
const char* get_device_ip(int* port, const char** port_text, int* prefix, int position, int count,
                          AgentArg* args);

// "host", "host:ports", "host/prefix" or "host/prefix:ports" (prefix 1-31
// only); a single port other than 0 stands for the ports text. Owned by the
// caller (KX_free); none when memory runs out.
[[nodiscard]] char* format_addr(const char* host, int prefix, const char* ports, int single_port);

// Splits "a.b.c.d[/mask][:port]" (the separators are put back before it
// returns): 1 valid, 0 invalid, -1 empty host. Outputs (each may be none) are
// written for a valid or an empty host only: the address in network order, the
// prefix (0 without a mask), the port text (into text, none without a port) and
// the port (0 without one).
int parse_addr(char* text, std::uint32_t* address, int* prefix, const char** port_text, int* port);

// A profile condition line from its kind character on ('&' or '%'): 1 when the
// first term that holds stands under '&', -1 under '%', 0 when none holds.
[[nodiscard]] int hq_agent_advanced_condition(const char* line);

// The next pseudo process id: 16 bits from 2, wrapping, passing over 1.
int get_pseudo_pid();
