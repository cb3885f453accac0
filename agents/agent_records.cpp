// The agent records: the field table that drives the generic record reader and
// writer, the defaults and legacy conversions applied when records are read,
// the display sort, saving in stored order, and the run-time status texts that
// the agent pages show beside each record.
#include "agents/agent_records.h"

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <strings.h>

#include "core/net/ifaces.h"
#include "core/lib/kx_alloc.h"
#include "core/lib/kx_strings.h"
#include "core/lib/kx_syslog.h"
#include "core/store/params.h"
#include "link/acm_connect.h"
#include "agents/agents.h"

// ---------------------------------------------------------------------------
// Field table
// ---------------------------------------------------------------------------
namespace {

// Moves agent records between their stored form and an array of AgentMapEntry pointers that ends
// in a null slot. One field table drives both directions: HqAgentReadMap reads through it with
// agent_validate_read as the filter, HqAgentSaveMap writes through it with agent_validate_write.
// Sorting for display moves pointers and leaves file_position alone, so saving can bring back the
// stored order first. Status texts are attached afterwards by type and serial and belong to the
// entry they hang on, so a map has to be released through HqAgentFreeMap.
constexpr std::uint16_t field_offset(std::size_t offset) { return static_cast<std::uint16_t>(offset); }

#define AGENT_FIELD(member) field_offset(offsetof(AgentMapEntry, member)), \
                            static_cast<std::uint16_t>(sizeof(AgentMapEntry::member))

}  // namespace

// The first row describes the file and the record size, and the row of nulls ends the table.
// "plugin", "ostrel" and "*" point at the same members as "agent", "tunnel" and "cfg" and carry
// the read-only flag, which leaves each shared member with one row that is not read-only. A new
// stored member needs a row here.
const ConfigSpec agent_config[] = {
    {"agents.txt", nullptr, AGENT_MAP_MAX, static_cast<std::uint16_t>(sizeof(AgentMapEntry)), 0, 0},
    {"agent", "Agent", AGENT_FIELD(type), CFG_TYPE_STRING, 0},
    {"plugin", nullptr, AGENT_FIELD(type), CFG_TYPE_STRING, CFG_FLAG_READ_ONLY},
    {"disable", "Disable", AGENT_FIELD(disable), CFG_TYPE_BOOL, 0},
    {"tunnel", "Carrow", AGENT_FIELD(carrow), CFG_TYPE_BOOL, 0},
    {"ostrel", "Ostrel", AGENT_FIELD(carrow), CFG_TYPE_BOOL, CFG_FLAG_READ_ONLY},
    {"name", "Appliance Name", AGENT_FIELD(name), CFG_TYPE_STRING, CFG_FLAG_QUOTED},
    {"sn", "Serial Number", AGENT_FIELD(serial), CFG_TYPE_STRING, CFG_FLAG_QUOTED},
    {"cfg", "Config", AGENT_FIELD(cfg), CFG_TYPE_STRING, CFG_FLAG_QUOTED},
    {"comment", "Comment", AGENT_FIELD(comment), CFG_TYPE_STRING, CFG_FLAG_QUOTED},
    {"lo", "Local", AGENT_FIELD(local), CFG_TYPE_STRING, CFG_FLAG_QUOTED},
    {"tna", "TN Address", AGENT_FIELD(tna), CFG_TYPE_STRING, CFG_FLAG_QUOTED},
    {"hqa", "HQ Address", AGENT_FIELD(hqa), CFG_TYPE_STRING, CFG_FLAG_QUOTED},
    {"*", "", AGENT_FIELD(cfg), CFG_TYPE_STRING, CFG_FLAG_READ_ONLY},
    {nullptr, nullptr, 0, 0, 0, 0},
};

#undef AGENT_FIELD

// ---------------------------------------------------------------------------
// Reading
// ---------------------------------------------------------------------------

void agent_mask_passwords(char* out, std::size_t size, const char* text) { mask_pass_values(out, size, text); }

namespace {

// The appliance serial that agent serials may still carry in front of their
// '#' suffix; taken once into the driver record, where sub-module serials are
// formed from it.
const char* appliance_serial_base() {
  DriverInfo& info = hq_driver_info;
  // A base that was found is reused. When the system gives no serial, the length stays 0 and the
  // next call asks again.
  if (info.serial_base_length <= 0 || info.serial_base[0] == '\0') {
    const char* serial = SYSSerialNo(nullptr, nullptr);
    if (serial == nullptr) serial = "";
    zstrncpy(info.serial_base, serial, sizeof info.serial_base);
    info.serial_base_length = static_cast<int>(std::strlen(info.serial_base));
  }
  return info.serial_base;
}

}  // namespace

int agent_validate_read(void* record) {
  auto* entry = static_cast<AgentMapEntry*>(record);
  // The defaults come before the prefix test: an empty serial becomes "#", which skips that test
  // and is later turned into a numbered serial by HqAgentReadMap.
  if (entry->serial[0] == '\0') zstrncpy(entry->serial, "#", sizeof entry->serial);
  if (entry->type[0] == '\0') zstrncpy(entry->type, "ZZ:DEV", sizeof entry->type);
  if (entry->serial[0] != '#') {
    const char* base = appliance_serial_base();
    const std::size_t n = std::strlen(base);
    // The '#' must follow the base directly. With base "AB12", the serial "AB12#7" becomes "#7",
    // while "AB123#7" stays as it is because '3' follows the base.
    if (n > 0 && std::strncmp(entry->serial, base, n) == 0 && entry->serial[n] == '#') {
      // Source and target overlap, hence memmove; the extra byte carries the terminator along.
      std::memmove(entry->serial, entry->serial + n, std::strlen(entry->serial + n) + 1);
    }
  }
  return 1;
}

namespace {

// The legacy local, remote-user client and server addresses become the front
// of the argument text, the form the agent arguments have taken since.
void fold_legacy_addresses(AgentMapEntry* entry) {
  // Records without legacy fields keep their cfg text untouched, so the HQ parameter is not added
  // to them.
  if (entry->local[0] == '\0' && entry->tna[0] == '\0' && entry->hqa[0] == '\0') return;
  const char* hqa = entry->hqa[0] != '\0' ? entry->hqa : get_param(PARAM_HQA);
  // Room for a full cfg plus 1024 bytes for the addresses in front of it, so the cut to the size
  // of cfg happens in the copy below.
  char folded[sizeof entry->cfg + 4 * 256];
  // With an empty local, tna "T", hqa "H" and cfg "-x" the result is "PC T hqa=H -x". The old cfg
  // goes last, so an overlong text loses its end and the addresses survive.
  const int n = std::snprintf(folded, sizeof folded, "%s %s %s%s %s",
                              entry->local[0] != '\0' ? entry->local : "PC", entry->tna,
                              hqa[0] != '\0' ? "hqa=" : "", hqa, entry->cfg);
  zstrncpy(entry->cfg, folded, sizeof entry->cfg);
  // snprintf returns the full length it wanted, so a value of 1024 or more means that cfg, which
  // holds 1023 characters and a terminator, was cut. The text is masked before it is logged
  // because cfg may carry passwords.
  if (n < 0 || static_cast<std::size_t>(n) >= sizeof entry->cfg) {
    char shown[sizeof entry->cfg];
    agent_mask_passwords(shown, sizeof shown, entry->cfg);
    KX_syslog(KX_LOG_WARN, "Truncation of Agent \"%s\" config parameters to \"%s\"", entry->name,
              shown);
  }
  // The three fields have rows of their own in the table; left filled, they would be saved and
  // then folded into cfg a second time on the next read.
  entry->local[0] = '\0';
  entry->tna[0] = '\0';
  entry->hqa[0] = '\0';
}

AgentMapEntry** default_map() {
  // One slot more than the maximum, zeroed by calloc, so the array ends in a null pointer without
  // further work.
  auto** map = static_cast<AgentMapEntry**>(KX_calloc(AGENT_MAP_MAX + 1, sizeof(AgentMapEntry*)));
  if (map == nullptr) return nullptr;
  auto* entry = static_cast<AgentMapEntry*>(KX_calloc(1, sizeof(AgentMapEntry)));
  if (entry == nullptr) {
    KX_free(map);
    return nullptr;
  }
  zstrncpy(entry->name, "Full Access", sizeof entry->name);
  zstrncpy(entry->type, "ZZ:WPC", sizeof entry->type);
  zstrncpy(entry->serial, "#", sizeof entry->serial);
  // A filled local field sends this entry through fold_legacy_addresses like a stored record,
  // which builds its cfg text.
  zstrncpy(entry->local, "PC", sizeof entry->local);
  map[0] = entry;
  return map;
}

}  // namespace

AgentMapEntry** HqAgentReadMap(int* count) {
  int n = 0;
  auto** map = reinterpret_cast<AgentMapEntry**>(read_config(agent_config, &n, agent_validate_read));
  if (map == nullptr || n <= 0) {
    KX_free(map);
    map = default_map();
    n = map != nullptr ? 1 : 0;
  }
  for (int p = 0; p < n; ++p) {
    AgentMapEntry* entry = map[p];
    // Numbers follow the read position counted from 1: a bare "#" in the third record becomes
    // "#A3". This has to happen before sorting, or the numbers would depend on the names.
    if (std::strcmp(entry->serial, "#") == 0) {
      std::snprintf(entry->serial, sizeof entry->serial, "#A%d", p + 1);
    }
    if (entry->name[0] == '\0') std::snprintf(entry->name, sizeof entry->name, "Agent %d", p + 1);
    fold_legacy_addresses(entry);
    entry->file_position = static_cast<std::uint32_t>(p);
  }
  if (count != nullptr) *count = n;
  return map;
}

void HqAgentFreeMap(AgentMapEntry** map) {
  if (map == nullptr) return;
  for (AgentMapEntry** p = map; *p != nullptr; ++p) {
    // status_text has no row in the field table, so it is released here, before free_config gives
    // up the entries.
    KX_free((*p)->status_text);
    (*p)->status_text = nullptr;
  }
  free_config(agent_config, reinterpret_cast<void**>(map));
}

// ---------------------------------------------------------------------------
// Sorting and saving
// ---------------------------------------------------------------------------

void HqAgentCheckMap(AgentMapEntry** map, int count) {
  if (map == nullptr || count < 2) return;
  // Reorders the pointers alone. Entries whose names differ only in case compare equal and may
  // come out in either order.
  std::sort(map, map + count, [](const AgentMapEntry* a, const AgentMapEntry* b) {
    return strcasecmp(a->name, b->name) < 0;
  });
}

int agent_validate_write(void* record, void* /*argument*/) {
  auto* entry = static_cast<AgentMapEntry*>(record);
  if (entry->type[0] == '\0' || entry->serial[0] == '\0') return -1;
  // For these types the type code decides carrow and overrides what the entry held: "ZZ:SUB" gives
  // 0, "ZZ:OXC" gives 1, and "ZZ:OX" with another sixth character gives 0. Other types keep their
  // value.
  if (std::strcmp(entry->type, "ZZ:SUB") == 0) {
    entry->carrow = 0;
  } else if (std::strncmp(entry->type, "ZZ:OX", 5) == 0) {
    entry->carrow = entry->type[5] == 'C' ? 1 : 0;
  }
  return 1;
}

int HqAgentSaveMap(AgentMapEntry** map) {
  if (map != nullptr) {
    std::size_t n = 0;
    while (map[n] != nullptr) ++n;
    // Entries with equal positions keep their present order. The caller's array itself is
    // reordered, so a display sort is lost after saving.
    std::stable_sort(map, map + n, [](const AgentMapEntry* a, const AgentMapEntry* b) {
      return a->file_position < b->file_position;
    });
    // Closes gaps left by removed entries: positions 0, 2 and 5 become 0, 1 and 2.
    for (std::size_t i = 0; i < n; ++i) map[i]->file_position = static_cast<std::uint32_t>(i);
  }
  const int result = write_config(agent_config, reinterpret_cast<void**>(map), nullptr, agent_validate_write);
  if (result == 0) KX_syslog(KX_LOG_CRIT, "HQ agent config file save failed: err=%d", errno);
  return result;
}

// ---------------------------------------------------------------------------
// Status texts
// ---------------------------------------------------------------------------
namespace {

constexpr int kStatusBufferSize = 16000;
char g_status_buffer[kStatusBufferSize];

}  // namespace

int HqAgentGetStatus(AgentMapEntry** map) {
  // The buffer serves as request and answer: one byte 'A' goes in, and the report overwrites it.
  g_status_buffer[0] = 'A';
  int length = agent_get_status(g_status_buffer, 1, kStatusBufferSize);
  if (length < 1) return 0;
  if (length > kStatusBufferSize) length = kStatusBufferSize;
  const char* end = g_status_buffer + length;
  // A closing NUL is not part of the report. The buffer is not treated as a terminated string, so
  // each search below is bounded by end.
  if (end[-1] == '\0') --end;
  const char* p = g_status_buffer;
  while (p < end) {
    // A line has the form type, tab, serial, tab, state, newline. A line that lacks one of these
    // ends the loop, so a report cut off at the buffer's end loses its last partial line.
    const char* tab1 = static_cast<const char*>(std::memchr(p, '\t', static_cast<std::size_t>(end - p)));
    if (tab1 == nullptr) break;
    const char* tab2 = static_cast<const char*>(std::memchr(tab1 + 1, '\t', static_cast<std::size_t>(end - tab1 - 1)));
    if (tab2 == nullptr) break;
    const char* eol = static_cast<const char*>(std::memchr(tab2 + 1, '\n', static_cast<std::size_t>(end - tab2 - 1)));
    if (eol == nullptr) break;
    const std::size_t type_len = static_cast<std::size_t>(tab1 - p);
    const std::size_t serial_len = static_cast<std::size_t>(tab2 - tab1 - 1);
    // After the second tab: state character, flag character, tab, status text.
    const char* state = tab2 + 1;
    const char* text = state;
    std::size_t text_len = 0;
    const char* tab3 = static_cast<const char*>(std::memchr(state, '\t', static_cast<std::size_t>(eol - state)));
    if (tab3 != nullptr) {
      text = tab3 + 1;
      text_len = static_cast<std::size_t>(eol - text);
    }
    static const char kStarting[] = "STARTING";
    // State '3' replaces the reported text with a fixed one, also when the line has no third tab.
    if (state < eol && *state == '3') {
      text = kStarting;
      text_len = sizeof kStarting - 1;
    }
    char* copy = zmemdup(text, text_len);
    KX_syslog(KX_LOG_DEBUG, "status(%.*s|%.*s|%s)", static_cast<int>(type_len), p,
              static_cast<int>(serial_len), tab1 + 1, copy != nullptr ? copy : "");
    AgentMapEntry* match = nullptr;
    for (AgentMapEntry** e = map; e != nullptr && *e != nullptr; ++e) {
      // The report's pieces have no terminator, so lengths are compared before bytes; "#A1"
      // therefore does not match "#A10".
      if (std::strlen((*e)->type) == type_len && std::memcmp((*e)->type, p, type_len) == 0 &&
          std::strlen((*e)->serial) == serial_len && std::memcmp((*e)->serial, tab1 + 1, serial_len) == 0) {
        match = *e;
        break;
      }
    }
    if (match != nullptr) {
      // The entry takes over the copy and its previous text is released, so repeated calls refresh
      // the map. A copy without a matching entry is freed below.
      KX_free(match->status_text);
      match->status_text = copy;
    } else {
      KX_free(copy);
    }
    p = eol + 1;
  }
  return 1;
}
