// The agents' table of the panel's network interfaces: one entry per entry of
// the last interface scan, with the numbers in the form the relays compare and
// write (network order), rebuilt at module start, at each agent
// reconciliation and at each session open. A relay finds its device's
// interface here: the address its listeners bind and the broadcast address of
// the device's network.
#pragma once

#include <cstdint>

inline constexpr int INTERFACE_INFO_SIZE = 16;

struct InterfaceInfo {
  char name[8];             // "DEV", or "UPLINK" for a gateway interface that is not the primary one
  std::int32_t index;       // 0-15
  std::uint8_t mac[6];
  std::uint8_t valid;       // 1 for the entries of the scan
  std::int32_t prefix;      // bits of the mask
  std::uint32_t address;    // network order
  std::uint32_t mask;
  std::uint32_t broadcast;  // address OR NOT mask
};

extern InterfaceInfo dev_info_table[INTERFACE_INFO_SIZE];

// Rebuilds the table from the last interface scan.
void refresh_device_info(int ignored);

// The first valid entry whose network holds the address (network order);
// none.
[[nodiscard]] const InterfaceInfo* get_dev_info(std::uint32_t address);

// 1 when a client may choose the address (network order) as its own source
// in transparent mode: a unicast address that is none of the appliance's own
// (not 0.0.0.0, loopback, broadcast or multicast, nor an interface's address
// or broadcast address, nor the hosting address). Both the TCP and the UDP
// relays bind only to such sources.
[[nodiscard]] bool transparent_source_allowed(std::uint32_t address);

// The value of a hexadecimal digit ('0'-'9', 'A'-'F', 'a'-'f'); other
// characters give their low four bits.
[[nodiscard]] int HEX2BIN(int c);
