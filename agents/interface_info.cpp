// The agents' interface table (see interface_info.h).
#include "agents/interface_info.h"

#include <arpa/inet.h>

#include <cstring>

#include "core/approval.h"
#include "core/net/ifaces.h"

// Turns the last interface scan into a fixed table of numeric entries and answers address
// questions from it. refresh_device_info clears and refills the table in place, so what a pointer
// from get_dev_info shows can change with the next refresh.
InterfaceInfo dev_info_table[INTERFACE_INFO_SIZE];

// Both letter cases work: 'A' becomes 58 and 'a' becomes 90, and the low four bits of each are 10.
int HEX2BIN(int c) { return c > '9' ? (c - 7) & 15 : c & 15; }

void refresh_device_info(int /*ignored*/) {
  std::memset(dev_info_table, 0, sizeof dev_info_table);
  const IfaceTable& scan = ifaceIPInfo;
  for (int i = 0; i < scan.count && i < INTERFACE_INFO_SIZE; ++i) {
    const IfaceEntry& e = scan.entries[i];
    InterfaceInfo& d = dev_info_table[i];
    std::strcpy(d.name, i == scan.gateway && scan.gateway != scan.primary ? "UPLINK" : "DEV");
    d.index = i;
    if (std::strlen(e.hw) == 12) {
      for (int k = 0; k < 6; ++k) d.mac[k] = static_cast<std::uint8_t>(HEX2BIN(e.hw[2 * k]) << 4 | HEX2BIN(e.hw[2 * k + 1]));
    }
    d.valid = 1;
    in_addr a{};
    if (inet_pton(AF_INET, e.address, &a) == 1) d.address = a.s_addr;
    if (inet_pton(AF_INET, e.mask, &a) == 1) d.mask = a.s_addr;
    d.prefix = __builtin_popcount(d.mask);
    d.broadcast = d.address | ~d.mask;
  }
}

const InterfaceInfo* get_dev_info(std::uint32_t address) {
  for (const InterfaceInfo& d : dev_info_table) {
    // An interface without a usable address holds no network.
    if (d.valid == 0 || d.address == 0) continue;
    if ((d.address & d.mask) == (address & d.mask)) return &d;
  }
  return nullptr;
}

bool transparent_source_allowed(std::uint32_t address) {
  // The range tests need host order; 0xE0000000 and above covers multicast and the all-ones
  // broadcast.
  const std::uint32_t host = ntohl(address);
  if (host == 0 || (host >> 24) == 127 || host >= 0xE0000000u || address == hosting_ip()) return false;
  for (const InterfaceInfo& d : dev_info_table) {
    // Without an address, an entry's broadcast is just the inverted mask, so it is not compared.
    if (d.valid != 0 && (address == d.address || (d.address != 0 && address == d.broadcast))) return false;
  }
  return true;
}
