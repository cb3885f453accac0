// Stand-ins for what the runtime core and the server link call of the static
// relays, which a later issue builds. Each has its real name and signature,
// gives what keeps its caller working, and logs at debug level that it is not
// built yet; the issue that builds the relays removes them.
#pragma once

struct WaitSet;

// Builds and reconciles the static relays; 0. Stand-in: records the call.
int HqRelayInitialize();
// Detaches and frees every static relay. Stand-in: records the call.
void HqRelayDeinitialize();
// Adds the relays' sockets to the read set; the highest descriptor. Stand-in:
// no sockets, returns the set's highest descriptor as it is.
int HqRelaySetFdMasks(WaitSet* ws);
// Serves the ready relay sockets, lowering the count; -1 when a delivery to
// the server failed, else 0. Stand-in: 0.
int HqRelayHandleFdMasks(int* ready_count, WaitSet* ws);
// Relay work of every 10-second tick. Stand-in: records the call.
void HqRelayTick();

// ---------------------------------------------------------------------------
// The relays' callback tables, reached through the server link's module table.
// Stand-ins: no relay exists, so every module callback answers as for a
// relay that is not up and has no session.
// ---------------------------------------------------------------------------
#include "link/acm_module.h"

extern const ModuleConfApi relay_conf_api;
extern const ModuleUiApi relay_ui_api;
// 7 (offline) while the relay's state is below 2, else 0. Stand-in: 7.
int relay_conf_module_online(AcmModule* module);
// Stores 0 in the out revision when given; 0.
int relay_conf_config_modified(AcmModule* module, int* revision);

// ---------------------------------------------------------------------------
// Relay records and authorized sources, for the relay rows that the agents
// hand to the static relays.
// ---------------------------------------------------------------------------
#include <cstdint>

// One relay definition (the layout of the relay and server records).
struct RelayMapEntry {
  char loc[200];          // local address
  char hqa[216];          // central-server side address
  char iface[16];
  char proto[8];          // "TCP", "UDP" or "TCP/UDP"
  char sn[48];
  char name[250];
  char* comment;          // owned
  char* source_address;   // owned; the one device allowed to use the relay
  std::int32_t max;
  std::int32_t tmo;
  std::uint8_t disable;
  std::uint8_t type;      // 0 device relay, 1 server relay
  std::uint8_t carrow_flags;  // 0x10 Carrow client, 0x20 Carrow master
  std::uint8_t ping;
  std::uint8_t restr;
  std::uint8_t pre_approved;
};

// Frees a relay map with every record, its comment and source address (NULL
// ok).
void HqRelayFreeMap(RelayMapEntry** map);

// Adds one address (network order) to the authorized sources. Stand-in:
// records "HqRelayAddAuthorizedAddress(dotted)" in the call record.
void HqRelayAddAuthorizedAddress(const std::uint32_t* address);
