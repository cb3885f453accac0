// The relay records: the field table that drives the generic record reader and
// writer for both relay lists, the defaults filled in when records are read
// (serials, protocol, session limit, local address and name), the display sort
// and saving in map order.
#include "relays/relay_records.h"

#include <algorithm>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "core/approval.h"
#include "core/lib/host_api.h"
#include "core/net/ifaces.h"
#include "core/lib/kx_strings.h"
#include "core/lib/kx_syslog.h"
#include "link/acm_connect.h"

// ---------------------------------------------------------------------------
// Field table
// ---------------------------------------------------------------------------
namespace {

constexpr const char* kListNames[] = {"relays.txt", "servers.txt"};

constexpr std::uint16_t field_offset(std::size_t offset) { return static_cast<std::uint16_t>(offset); }

#define RELAY_FIELD(member) field_offset(offsetof(RelayMapEntry, member)), \
                            static_cast<std::uint16_t>(sizeof(RelayMapEntry::member))

// The type given to the records of the read in progress.
std::uint8_t g_read_type = 0;

}  // namespace

ConfigSpec relay_config[] = {
    {kListNames[0], nullptr, RELAY_MAP_MAX, static_cast<std::uint16_t>(sizeof(RelayMapEntry)), 0, 0},
    {"sn", "Serial Number", RELAY_FIELD(sn), CFG_TYPE_STRING, CFG_FLAG_QUOTED},
    {"loc", nullptr, RELAY_FIELD(loc), CFG_TYPE_STRING, CFG_FLAG_QUOTED},
    {"hqa", nullptr, RELAY_FIELD(hqa), CFG_TYPE_STRING, CFG_FLAG_QUOTED},
    {"disable", nullptr, RELAY_FIELD(disable), CFG_TYPE_BOOL, 0},
    {"max", nullptr, RELAY_FIELD(max), CFG_TYPE_INT, CFG_FLAG_ALT},  // only when 1 or more
    {"tmo", nullptr, RELAY_FIELD(tmo), CFG_TYPE_INT, CFG_FLAG_ALT},
    {"proto", nullptr, RELAY_FIELD(proto), CFG_TYPE_STRING, 0},
    {"iface", nullptr, RELAY_FIELD(iface), CFG_TYPE_STRING, 0},
    {"ping", "Ping", RELAY_FIELD(ping), CFG_TYPE_BOOL, 0},
    {"restr", "Restricted", RELAY_FIELD(restr), CFG_TYPE_BOOL, 0},
    {"name", "Relay Name", RELAY_FIELD(name), CFG_TYPE_STRING, CFG_FLAG_QUOTED},
    {"comment", "Comment", RELAY_FIELD(comment), CFG_TYPE_ALLOC, CFG_FLAG_QUOTED},
    {"", nullptr, RELAY_FIELD(source_address), CFG_TYPE_ALLOC, CFG_FLAG_READ_ONLY},
    {nullptr, nullptr, 0, 0, 0, 0},
};

#undef RELAY_FIELD

namespace {

// Points the table at the list of the index; false for an unknown index.
bool select_list(int index) {
  if (index != RELAY_LIST_DEVICES && index != RELAY_LIST_SERVERS) return false;
  relay_config[0].key = kListNames[index];
  g_read_type = static_cast<std::uint8_t>(index);
  return true;
}

bool ping_available() { return KX_brv_api != nullptr && KX_brv_api->platform.ping_support != 0; }

// Records written by older firmware may carry the appliance serial in front of
// their '#' suffix; the suffix alone identifies the relay.
void strip_appliance_serial(char* sn) {
  if (sn[0] == '#') return;
  DriverInfo& info = hq_driver_info;
  if (info.serial_base_length <= 0 || info.serial_base[0] == '\0') {
    const char* serial = SYSSerialNo(nullptr, nullptr);
    zstrncpy(info.serial_base, serial != nullptr ? serial : "", sizeof info.serial_base);
    info.serial_base_length = static_cast<int>(std::strlen(info.serial_base));
  }
  const std::size_t n = std::strlen(info.serial_base);
  if (n > 0 && std::strncmp(sn, info.serial_base, n) == 0 && sn[n] == '#') {
    std::memmove(sn, sn + n, std::strlen(sn + n) + 1);
  }
}

// An empty local address means the appliance itself; ":port" means the
// appliance at that port.
void default_local_address(RelayMapEntry* entry) {
  if (entry->loc[0] == '\0') {
    zstrncpy(entry->loc, hosting_ip_str(), sizeof entry->loc);
  } else if (entry->loc[0] == ':') {
    const unsigned port = static_cast<unsigned>(std::strtoul(entry->loc + 1, nullptr, 10));
    char host[32];  // a dotted address
    zstrncpy(host, hosting_ip_str(), sizeof host);
    std::snprintf(entry->loc, sizeof entry->loc, "%s:%u", host, port);
  }
}

}  // namespace

// ---------------------------------------------------------------------------
// Reading
// ---------------------------------------------------------------------------

int relay_validate_read(void* record) {
  auto* entry = static_cast<RelayMapEntry*>(record);
  if (entry->sn[0] == '\0') zstrncpy(entry->sn, "#", sizeof entry->sn);
  strip_appliance_serial(entry->sn);
  entry->type = g_read_type;
  if (entry->proto[0] == '\0') zstrncpy(entry->proto, "TCP", sizeof entry->proto);
  if (!ping_available()) entry->ping = 0;
  return 1;
}

RelayMapEntry** HqRelayReadMap(int index, int* count) {
  if (count != nullptr) *count = 0;
  if (!select_list(index)) return nullptr;
  int n = 0;
  auto** map = reinterpret_cast<RelayMapEntry**>(read_config(relay_config, &n, relay_validate_read));
  if (map == nullptr) n = 0;
  for (int p = 0; p < n; ++p) {
    RelayMapEntry* entry = map[p];
    if (entry->max == 0) entry->max = 10;
    if (std::strcmp(entry->sn, "#") == 0) std::snprintf(entry->sn, sizeof entry->sn, "#R%d", p + 1);
    default_local_address(entry);
    if (entry->name[0] == '\0') std::snprintf(entry->name, sizeof entry->name, "Relay %d", p + 1);
  }
  if (count != nullptr) *count = n;
  return map;
}

void HqRelayFreeMap(RelayMapEntry** map) { free_config(relay_config, reinterpret_cast<void**>(map)); }

// ---------------------------------------------------------------------------
// Sorting and saving
// ---------------------------------------------------------------------------

void HqRelayCheckMap(RelayMapEntry** map, int count) {
  if (map == nullptr || count < 2) return;
  std::sort(map, map + count,
            [](const RelayMapEntry* a, const RelayMapEntry* b) { return std::strcmp(a->name, b->name) < 0; });
}

int relay_validate_write(void* record, void* /*argument*/) {
  return static_cast<RelayMapEntry*>(record)->sn[0] == '\0' ? -1 : 1;
}

int HqRelaySaveMap(int index, RelayMapEntry** map) {
  if (!select_list(index)) return WRITE_CONFIG_PROBLEM;
  // More records than the list has slots would lose the last ones: the save
  // is refused as a whole and the stored relays stay as they are.
  int records = 0;
  for (int i = 0; map != nullptr && map[i] != nullptr; ++i) records += map[i]->sn[0] != '\0' ? 1 : 0;
  int last = -1;
  const int first = get_config_items(relay_config[0].key, &last);
  const int slots = last >= first ? last - first + 1 : 0;
  if (records > slots) {
    KX_syslog(KX_LOG_ERROR, "%s: %d records, at most %d fit; nothing written", relay_config[0].key, records, slots);
    return WRITE_CONFIG_PROBLEM;
  }
  return write_config(relay_config, reinterpret_cast<void**>(map), nullptr, relay_validate_write);
}

const char* const* HqRelayGetProtocols() {
  static const char* const kProtocols[] = {"TCP", "UDP", "TCP/UDP", nullptr};
  return kProtocols;
}
