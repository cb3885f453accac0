// The stored definitions of the static relays: device relays in the slots
// Relay1..Relay50 (or "relays.txt"), server relays in Server1..Server10 (or
// "servers.txt"), one record layout for both, read with the defaults the relay
// manager expects, sorted for display and saved back into the slots.
#pragma once

#include <cstdint>

#include "core/store/record_file.h"

// One relay definition (the layout of the relay and server records, and of the
// rows the agent manager builds for the agents' relays).
struct RelayMapEntry {
  char loc[200];          // local address: device target or server virtual address
  char hqa[216];          // central-server side address
  char iface[16];
  char proto[8];          // "TCP", "UDP" or "TCP/UDP"
  char sn[48];
  char name[250];
  char* comment;          // owned
  char* source_address;   // owned; the one device allowed to use the relay
  std::int32_t max;       // session limit; 0 means the default
  std::int32_t tmo;       // idle time-out of datagram sessions in seconds
  std::uint8_t disable;
  std::uint8_t type;      // 0 device relay, 1 server relay; from the list read
  std::uint8_t carrow_flags;  // 0x10 Carrow client, 0x20 Carrow master
  std::uint8_t ping;
  std::uint8_t restr;
  std::uint8_t pre_approved;
};

// A map holds at most this many records; its array has one more slot for the
// terminating NULL.
inline constexpr int RELAY_MAP_MAX = 50;

// List indexes: the device relays and the server relays.
inline constexpr int RELAY_LIST_DEVICES = 0;
inline constexpr int RELAY_LIST_SERVERS = 1;

// The field table of the relay records. Its header names the list of the
// current read or save ("relays.txt" or "servers.txt"), so it is set per call.
extern ConfigSpec relay_config[];

// Reads the device relays (index 0) or the server relays (index 1) with the
// read-time defaults applied; *count receives their number. NULL with count 0
// when there is none (no default record is made) or the index is unknown.
[[nodiscard]] RelayMapEntry** HqRelayReadMap(int index, int* count);

// Sorts the first count records by name (byte order, case counts) for display.
void HqRelayCheckMap(RelayMapEntry** map, int count);

// Writes the map in its current order into the slots of the list: 1 written,
// 0 when the map is NULL or holds more records than the list has slots (no
// slot changed then, with an error line), -1 when a line could not be
// formatted (no slot changed then).
int HqRelaySaveMap(int index, RelayMapEntry** map);

// Frees a map of relay records with every record, its comment and source
// address (NULL ok).
void HqRelayFreeMap(RelayMapEntry** map);

// The protocol choices "TCP", "UDP", "TCP/UDP", NULL-terminated.
[[nodiscard]] const char* const* HqRelayGetProtocols();

// The record callbacks of the reader (1 keep) and the writer (1 write, -1 skip).
int relay_validate_read(void* record);
int relay_validate_write(void* record, void* argument);
