// The panel's IPv4 interfaces, the appliance serial and the hosting address.
// The appliance names itself to the central server with a serial text that
// begins with the hardware address of the primary interface, and offers its
// own address (the hosting address) to devices and the server. This file keeps
// the table of the last accepted interface scan, forms the serial once per
// load, chooses the hosting address and checks on every tick whether the
// interfaces or the hosting address changed.
//
// Both waits for a usable interface serve the sockets and end early when a
// stop arrives; they then report it to their caller (SYSSerialNo: NULL,
// KX_ipchange_changed: KX_IPCHANGE_TERMINATED), so that the stop still runs
// terminate and unload. Module task only.
#pragma once

#include <cstdint>
#include <sys/socket.h>

#include "core/lib/host_api.h"

// One interface.
struct IfaceEntry {
  char name[32];
  char address[16];  // dotted
  char mask[16];     // dotted
  char gateway[16];  // dotted, "" when there is none
  char hw[13];       // 12 upper-case hexadecimal digits, "" when none was given
  int flag;          // 1 for every interface the enumerator reports
};

inline constexpr int IFACE_TABLE_SIZE = 16;

struct IfaceTable {
  IfaceEntry entries[IFACE_TABLE_SIZE];
  int count;
  int primary;  // index of the primary (LAN) entry
  int gateway;  // index of the entry with the default gateway (WAN)
};

// The table of the last accepted scan; the agents read it.
extern IfaceTable ifaceIPInfo;

// Pending interface changes: 1 the host reported a change (SDK notify -1),
// 2 the BVAddr setting changed. Read and cleared by KX_ipchange_changed.
extern int KX_ipchanged;

// The hosting address in network order (0 until set) and its dotted text.
[[nodiscard]] std::uint32_t hosting_ip();
[[nodiscard]] const char* hosting_ip_str();
void set_hosting_ip(std::uint32_t address);

// What the module's life lends the interface code: the waits for an interface
// serve the sockets through it and learn from it that a stop arrived, and
// what a scan found goes through it to the status display and to the main
// loop. A member left empty: a wait serves the sockets for a second and never
// sees a stop; nothing is shown or announced.
struct IfaceLifeHooks {
  // Serves the sockets for about a second; non-zero when a stop arrived.
  int (*wait)();
  // The status display: no usable interface address (0), or one found after
  // a wait for it (1).
  void (*network_status)(int found);
  // The table of the last accepted scan changed.
  void (*list_changed)();
};

// Copies the hooks in; NULL withdraws them all.
void ifaces_set_hooks(const IfaceLifeHooks* hooks);

// Results of KX_ipchange_changed.
enum KxIpChange : int {
  KX_IPCHANGE_TERMINATED = -1,  // a stop arrived while it waited for an interface
  KX_IPCHANGE_NONE = 0,
  KX_IPCHANGE_HOSTING = 1,        // the hosting address changed, or no interface came up in time
  KX_IPCHANGE_LOCAL_INVALID = 2,  // the server connection's local address is gone
};

// The enumerator's put callback: fills the next entry (texts cut to their
// fields, the hardware address as "%02X" pairs) unless the table is full, and
// picks the first flagged entry as primary and the first with a gateway text
// of more than 6 characters as gateway entry. 1 when the table is now full.
int PutIfaceAddress(IfaceTable* table, const char* name, const char* address, const char* mask,
                    const char* gateway, const std::uint8_t* hw_address, int flag);

// Clears and refills the table through the host record's enumerator; without
// a gateway entry the first entry is it, without a primary the gateway entry.
// With hw_out, the primary entry's 12 digits are copied there (no
// terminator). Returns the entry count.
int GetIfaceAddresses(char* hw_out, IfaceTable* table);

// One debug line per entry: "Iface[%s]: mac=%s ip=%s/%s gw=%s [%s]", marked
// "LAN/WAN", "LAN" (primary), "WAN" (gateway entry) or "".
void dump_interfaces(const IfaceTable* table);

// The appliance serial, formed once per load from the Serial setting and the
// primary interface's hardware address (waiting, sockets served, until an
// interface is usable); sets the hosting address and HostIP. "" when the
// Serial setting is empty. NULL when a stop arrived during the interface
// wait: nothing is formed then, and the caller ends (init returns 1).
const char* SYSSerialNo(const char* unused1, const char* unused2);

// 1 when the address can still be used locally (a datagram socket binds to
// it), 0 when binding says the address is not available here.
[[nodiscard]] int KX_validate_ip(const struct sockaddr* address, int length);

// The interface and hosting-address check of every connection attempt
// (without an address) and every tick (with the server connection's local
// address). See KxIpChange; KX_IPCHANGE_TERMINATED means the caller must run
// its stop path.
[[nodiscard]] int KX_ipchange_changed(const struct sockaddr* address, int length);

// ---------------------------------------------------------------------------
// Platform hooks of the host record
// ---------------------------------------------------------------------------

// The enumerator hook: put(table, name, address, mask, gateway, hardware
// address, 1) once per usable interface. Returns the number of interfaces.
int GetIfaceAddressStr(IfaceTable* table, IfacePutFn put);

// The dotted default gateway of an interface into out (16 bytes), "" when
// there is none.
void GetDefaultGW(const char* name, char out[16]);

// Fills the interface block of the host record: the enumerator, no
// interfaces-found hook, no IP-change hook. Returns 0.
int brv_ifaces_initialize(IfaceHooks* hooks);
