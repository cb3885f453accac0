// Interface table, appliance serial, hosting address and the change check of
// every tick (see ifaces.h), and the enumerator hook of the host record over
// the platform's interface queries.
#include "core/net/ifaces.h"

#include <arpa/inet.h>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <netinet/in.h>

#include "core/net/ios.h"
#include "core/lib/kx_syslog.h"
#include "core/net/test_hooks.h"
#include "core/store/params.h"
#include "platform/vx/vx.h"
#include "platform/vx/vx_iface.h"

// Keeps a table of the host's network interfaces and derives the appliance serial and the hosting
// address from it. A platform hook lists the interfaces and hands each row to PutIfaceAddress,
// while GetIfaceAddresses clears the table first and settles its primary and gateway rows
// afterwards. SYSSerialNo fills the shared table when it forms the serial; KX_ipchange_changed
// later scans into a table of its own and replaces the shared one only on a difference. Both
// publish a new address through set_hosting_ip and then update_host_ip_param, in that order,
// because the parameter is taken from the stored text.
IfaceTable ifaceIPInfo;
int KX_ipchanged = 0;

namespace {

// Fits the longest serial formed below: 12 hardware digits, a dash, 238 characters and the
// terminator make 252.
constexpr std::size_t kSerialSize = 252;
// The appliance serial; empty until formed.
char g_serial[kSerialSize];
// Calls with a local address since the last full rescan.
int g_rescan = 0;

// Network byte order, 0 until set_hosting_ip runs; the text form beside it must always describe
// the same address.
std::uint32_t g_hosting_ip = 0;
char g_hosting_ip_str[32] = "";

IfaceLifeHooks g_hooks = {};

constexpr std::uint32_t kBroadcast = 0xFFFFFFFFu;

void cut_copy(char* out, std::size_t size, const char* text) {
  std::snprintf(out, size, "%s", text != nullptr ? text : "");
}

// The one-second wait of the interface waits; non-zero: a stop arrived.
int wait_a_second() {
  if (g_hooks.wait != nullptr) return g_hooks.wait();
  IoSocketPoll(1000000, nullptr);
  // Without a lent wait hook no stop can be reported, so a caller's loop then ends only by its own
  // conditions.
  return 0;
}

void show_network(int found) {
  if (g_hooks.network_status != nullptr) g_hooks.network_status(found);
}

// A missing or empty address counts as not gone, so callers without a link can pass null.
bool local_address_gone(const sockaddr* address, int length) {
  return address != nullptr && length > 0 && KX_validate_ip(address, length) == 0;
}

// HostIP follows the hosting address; the configuration is written when it
// changed.
void update_host_ip_param() {
  const char* text = hosting_ip_str();
  if (std::strcmp(get_param(PARAM_HOSTIP), text) == 0) return;
  set_param(PARAM_HOSTIP, text);
  flush_config(0);
}

// The memcmp covers unused rows and the bytes behind each string, so it relies on
// GetIfaceAddresses zeroing the table before filling it. The same interfaces in another order
// count as a difference.
bool tables_differ(const IfaceTable& a, const IfaceTable& b) {
  return a.count != b.count || a.primary != b.primary || a.gateway != b.gateway ||
         std::memcmp(a.entries, b.entries, sizeof a.entries) != 0;
}

}  // namespace

void ifaces_set_hooks(const IfaceLifeHooks* hooks) {
  g_hooks = hooks != nullptr ? *hooks : IfaceLifeHooks{};
}

// ===========================================================================
// The table
// ===========================================================================

int PutIfaceAddress(IfaceTable* table, const char* name, const char* address, const char* mask,
                    const char* gateway, const std::uint8_t* hw_address, int flag) {
  // Rows beyond the table size are dropped. The result is 1 as soon as the table is full,
  // including for the call that filled the last row.
  if (table->count < IFACE_TABLE_SIZE) {
    const int index = table->count;
    IfaceEntry* e = &table->entries[index];
    e->flag = flag;
    cut_copy(e->name, sizeof e->name, name);
    cut_copy(e->address, sizeof e->address, address);
    cut_copy(e->mask, sizeof e->mask, mask);
    cut_copy(e->gateway, sizeof e->gateway, gateway);
    if (hw_address != nullptr) {
      std::snprintf(e->hw, sizeof e->hw, "%02X%02X%02X%02X%02X%02X", hw_address[0],
                    hw_address[1], hw_address[2], hw_address[3], hw_address[4], hw_address[5]);
    } else {
      e->hw[0] = '\0';
    }
    if (flag != 0 && table->primary < 0) table->primary = index;
    if (table->gateway < 0 && std::strlen(e->gateway) > 6) table->gateway = index;
    table->count += 1;
  }
  return table->count >= IFACE_TABLE_SIZE ? 1 : 0;
}

int GetIfaceAddresses(char* hw_out, IfaceTable* table) {
  std::memset(table, 0, sizeof *table);
  // Zero is a valid row, so -1 has to mark "none chosen"; both stay -1 when no row arrives, and
  // callers must check the count before indexing with them.
  table->gateway = -1;
  table->primary = -1;
  const HostApi* api = KX_brv_api;
  if (api != nullptr && api->ifaces.enumerate != nullptr) {
    api->ifaces.enumerate(table, PutIfaceAddress);
  }
  if (table->count > 0) {
    // The gateway is settled first because the primary falls back to it: with neither chosen, both
    // become row 0.
    if (table->gateway < 0) table->gateway = 0;
    if (table->primary < 0) table->primary = table->gateway;
    // Copies 12 hex digits without a terminator; the caller has to add one.
    if (hw_out != nullptr) std::memcpy(hw_out, table->entries[table->primary].hw, 12);
  }
  return table->count;
}

void dump_interfaces(const IfaceTable* table) {
  for (int i = 0; i < table->count && i < IFACE_TABLE_SIZE; ++i) {
    const IfaceEntry& e = table->entries[i];
    const bool lan = i == table->primary;
    const bool wan = i == table->gateway;
    const char* mark = lan && wan ? "LAN/WAN" : lan ? "LAN" : wan ? "WAN" : "";
    KX_syslog(7, "Iface[%s]: mac=%s ip=%s/%s gw=%s [%s]", e.name, e.hw, e.address, e.mask,
              e.gateway, mark);
  }
}

// ===========================================================================
// Serial and hosting address
// ===========================================================================

const char* SYSSerialNo(const char* /*unused1*/, const char* /*unused2*/) {
  const char* serial_value = get_param(PARAM_SERIAL);
  const bool have_serial = serial_value[0] != '\0';
  if (have_serial) {
    // Once formed, the serial is returned without a scan or any update of the hosting address.
    if (g_serial[0] != '\0') return g_serial;
    char value[kSerialSize];
    cut_copy(value, sizeof value, serial_value);
    // Anything that asks while the wait below serves the sockets gets this.
    cut_copy(g_serial, sizeof g_serial, "undefined");

    int scans = 0;
    for (;;) {
      ++scans;
      if (GetIfaceAddresses(g_serial, &ifaceIPInfo) > 0) break;
      if (scans == 1) {
        show_network(0);
        KX_syslog(6, "No useful interface address found -- sleeping");
      }
      if (wait_a_second() != 0) {
        // Removes the placeholder, so that the next call starts over instead of returning it as
        // the serial.
        g_serial[0] = '\0';
        return nullptr;
      }
    }
    const HostApi* api = KX_brv_api;
    if (api != nullptr && api->ifaces.found != nullptr) api->ifaces.found(ifaceIPInfo.count);
    if (scans > 1) {
      KX_syslog(7, "Found interface address");
      show_network(1);
    }

    // A dash marks a serial that is already complete and is kept as it stands. Otherwise the
    // hardware digits go in front: 001122AABBCC and 1234 give 001122AABBCC-1234.
    if (std::strchr(value, '-') != nullptr) {
      cut_copy(g_serial, sizeof g_serial, value);
    } else {
      // The digits sit unterminated in g_serial, which is also the output of the snprintf, so they
      // need a terminated copy of their own.
      char hw[13];
      std::memcpy(hw, g_serial, 12);
      hw[12] = '\0';
      std::snprintf(g_serial, sizeof g_serial, "%.12s-%.238s", hw, value);
      KX_syslog(7, "Fix serial=%s", g_serial);
      NCLVerifySetItem(nullptr, 0, 0, PARAM_SERIAL, g_serial,
                       static_cast<int>(std::strlen(g_serial)));
    }
    dump_interfaces(&ifaceIPInfo);

    const char* bv = get_param(PARAM_BV_ADDR);
    in_addr a{};
    // A configured address wins over the primary interface's, unless it is the broadcast address.
    if (KX_inet_aton(bv, &a) != 0 && a.s_addr != kBroadcast) {
      set_hosting_ip(a.s_addr);
    } else if (KX_inet_aton(ifaceIPInfo.entries[ifaceIPInfo.primary].address, &a) != 0) {
      set_hosting_ip(a.s_addr);
    }
  }

  const std::uint32_t hosting = hosting_ip();
  // Also reached without a serial parameter, so the hosting address is never left at 0 or
  // broadcast on this path.
  if (hosting == 0 || hosting == kBroadcast) set_hosting_ip(htonl(INADDR_LOOPBACK));
  update_host_ip_param();
  return have_serial ? g_serial : "";
}

std::uint32_t hosting_ip() { return g_hosting_ip; }

const char* hosting_ip_str() { return g_hosting_ip_str; }

void set_hosting_ip(std::uint32_t address) {
  g_hosting_ip = address;
  in_addr a{};
  a.s_addr = address;
  char text[INET_ADDRSTRLEN] = "";
  inet_ntop(AF_INET, &a, text, sizeof text);
  std::snprintf(g_hosting_ip_str, sizeof g_hosting_ip_str, "%s", text);
}

// Tests an address by binding a throwaway datagram socket to it. Only "address not available"
// yields 0; failing to get a socket, or any other bind error, counts as usable, so an unrelated
// failure does not report the address as lost.
int KX_validate_ip(const struct sockaddr* address, int length) {
  const int fd = vx_socket(AF_INET, SOCK_DGRAM, 0);
  if (fd < 0) return 1;
  sockaddr_storage ss{};
  std::size_t n = length > 0 ? static_cast<std::size_t>(length) : 0;
  if (n > sizeof ss) n = sizeof ss;
  if (address != nullptr) std::memcpy(&ss, address, n);
  if (ss.ss_family == AF_INET && n >= sizeof(sockaddr_in)) {
    // Port 0 lets the system pick a free port, so a port already in use cannot disturb the test.
    reinterpret_cast<sockaddr_in*>(&ss)->sin_port = 0;
  }
  int usable = 1;
  if (vx_bind(fd, reinterpret_cast<const sockaddr*>(&ss), static_cast<socklen_t>(n)) != 0 &&
      vx_errno_addr_not_avail(errno)) {
    usable = 0;
  }
  vx_close(fd);
  return usable;
}

int KX_ipchange_changed(const struct sockaddr* address, int length) {
  int pending = KX_ipchanged;
  // Cleared before the hook below runs, since the hook receives a pointer to this flag and may set
  // it again for the next call.
  KX_ipchanged = 0;

  const HostApi* api = KX_brv_api;
  if (api != nullptr && api->ifaces.found != nullptr) {
    if (api->ifaces.ip_change != nullptr) {
      pending |= api->ifaces.ip_change(address, length, &KX_ipchanged);
    }
    if (pending == 0) return KX_IPCHANGE_NONE;
  } else if (address != nullptr) {
    // A full rescan every third tick.
    if (++g_rescan > 2) {
      g_rescan = 0;
      pending = 1;
    }
    if (pending == 0) {
      return local_address_gone(address, length) ? KX_IPCHANGE_LOCAL_INVALID : KX_IPCHANGE_NONE;
    }
  } else {
    // With no local address to probe, every call does a full scan.
    g_rescan = 0;
    pending = 1;
  }

  char candidate[32];
  const char* bv = get_param(PARAM_BV_ADDR);
  in_addr a{};
  // Exactly 2 with a parsable configured address skips the scan. The values are OR-ed, so 1 and 2
  // together give 3 and still scan.
  if (pending == 2 && KX_inet_aton(bv, &a) != 0) {
    cut_copy(candidate, sizeof candidate, bv);
  } else {
    IfaceTable table;
    for (int failures = 0;;) {
      // The count is tested first because primary is -1 in an empty table.
      if (GetIfaceAddresses(nullptr, &table) > 0 &&
          table.entries[table.primary].address[0] != '\0') {
        break;
      }
      ++failures;
      if (failures == 1) {
        if (local_address_gone(address, length)) return KX_IPCHANGE_LOCAL_INVALID;
        show_network(0);
        KX_syslog(7, "No useful interface address found -- %s", "sleeping");
      }
      // Tested before the wait, so with a local address the seventh failure returns after six
      // rounds of ten waits, about 60 seconds. Without one the loop goes on until an address
      // appears or a stop arrives.
      if (address != nullptr && failures >= 7) return KX_IPCHANGE_HOSTING;
      for (int i = 0; i < 10; ++i) {
        if (wait_a_second() != 0) return KX_IPCHANGE_TERMINATED;
      }
    }
    if (tables_differ(table, ifaceIPInfo)) {
      KX_syslog(6, "Interface list changed");
      dump_interfaces(&table);
      // The shared table is replaced before list_changed runs, so the callback sees the new list.
      std::memcpy(&ifaceIPInfo, &table, sizeof table);
      if (g_hooks.list_changed != nullptr) g_hooks.list_changed();
    }
    const char* primary = table.entries[table.primary].address;
    cut_copy(candidate, sizeof candidate, KX_inet_aton(bv, &a) != 0 ? bv : primary);
  }

  if (std::strcmp(candidate, hosting_ip_str()) != 0 && KX_inet_aton(candidate, &a) != 0) {
    // Logged before set_hosting_ip, which overwrites the buffer holding the old text.
    KX_syslog(6, "Hosting IP address changed: %s => %s", hosting_ip_str(), candidate);
    set_hosting_ip(a.s_addr);
    update_host_ip_param();
    return KX_IPCHANGE_HOSTING;
  }
  // The local address is probed only when the hosting address stayed the same; a hosting change
  // takes precedence.
  return local_address_gone(address, length) ? KX_IPCHANGE_LOCAL_INVALID : KX_IPCHANGE_NONE;
}

// ===========================================================================
// Platform hooks
// ===========================================================================

int GetIfaceAddressStr(IfaceTable* table, IfacePutFn put) {
  VxIface list[VX_IFACE_MAX];
  const int n = vx_iface_list(list, VX_IFACE_MAX);
  for (int i = 0; i < n; ++i) {
    char gateway[16];
    GetDefaultGW(list[i].name, gateway);
    // Every row is passed with flag 1, so the first one listed becomes the primary. The gateway
    // buffer is reused for each row, which works because PutIfaceAddress copies the text.
    put(table, list[i].name, list[i].address, list[i].mask, gateway, list[i].hw_address, 1);
  }
  return n;
}

void GetDefaultGW(const char* name, char out[16]) {
  vx_iface_default_gw(name, out, 16);
}

int brv_ifaces_initialize(IfaceHooks* hooks) {
  hooks->enumerate = GetIfaceAddressStr;
  // A null found hook makes KX_ipchange_changed use its own periodic rescan instead of asking
  // ip_change.
  hooks->found = nullptr;
  hooks->ip_change = nullptr;
  return 0;
}

// An empty serial makes the next SYSSerialNo scan again; the hosting address and the lent hooks
// keep their values.
void ifaces_test_reset() {
  std::memset(g_serial, 0, sizeof g_serial);
  std::memset(&ifaceIPInfo, 0, sizeof ifaceIPInfo);
  g_rescan = 0;
  KX_ipchanged = 0;
}
