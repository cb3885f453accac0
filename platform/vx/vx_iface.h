// The network stack's interface queries, on Linux: the list of usable IPv4
// interfaces with their hardware addresses, and the default gateway of an
// interface from the kernel's IPv4 routing table. These stand in for the
// kernel's END device list, its hardware-address ioctl, the address and mask
// queries and the routing-table dump.
//
// Test override: when the environment variable BRV_IFACE_FIXTURE names a file,
// both queries read it instead, on every call, so a test can change the
// interfaces between two calls. Each line is "name ip mask gw mac"; "-" as gw
// means no default gateway, "-" as ip or mac stands for an interface without
// address or hardware address (left out, like such a real interface); empty
// lines and lines starting with '#' are skipped.
#pragma once

#include <cstddef>
#include <cstdint>

// At most this many interfaces are reported.
inline constexpr int VX_IFACE_MAX = 16;

struct VxIface {
  char name[32];     // as the system names it (eth0, d0)
  char address[16];  // dotted IPv4 address
  char mask[16];     // dotted mask
  std::uint8_t hw_address[6];
};

// Fills `out` with the usable interfaces (not loopback, with an IPv4 address
// and a 6-byte hardware address), ordered by interface index, at most `max`
// (and at most VX_IFACE_MAX). Returns the count; 0 when the query fails.
int vx_iface_list(VxIface* out, int max);

// The dotted default gateway of the named interface into out (at most 15
// characters and a terminator), "" when it has none: the routes with
// destination 0.0.0.0 and mask 0.0.0.0 on that interface, the last one
// listed winning. Returns 0, or -1 when the routing table could not be read
// (out is "" then).
int vx_iface_default_gw(const char* name, char* out, std::size_t size);
