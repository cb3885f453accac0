// Target filters of VPN agents (see vpn_filter.h): the parser of filter texts
// and port lists, the list an agent builds at start-up, and the check that
// every connect and query of a VPN channel goes through.
#include "agents/vpn_filter.h"

#include <arpa/inet.h>
#include <cstdio>
#include <cstring>

#include "agents/agent_manager.h"
#include "agents/agent_params.h"
#include "agents/device_agent.h"
#include "core/approval.h"
#include "core/lib/kx_alloc.h"
#include "core/lib/kx_syslog.h"
#include "webui/http_server.h"

namespace {

// ===========================================================================
// Port lists
// ===========================================================================

struct PortList {
  // A count of 0 stands for no port restriction: parse_entry resets it for "*", and
  // vpn_ui_check_target skips the port test when a filter has no ranges.
  int count;
  std::uint16_t ranges[VPN_FILTER_MAX_RANGES][2];
};

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// A decimal number; above 65535 counts as 65535. *digits the characters read.
unsigned read_port(const char*& p, const char* end, int* digits) {
  unsigned value = 0;
  *digits = 0;
  while (p < end && is_digit(*p)) {
    value = value * 10 + static_cast<unsigned>(*p - '0');
    // Clamping after each digit keeps the next step at no more than 655359, so a number of any
    // length cannot overflow. The digit count still grows, and callers use it to tell how long the
    // number was.
    if (value > 65535) value = 65535;
    ++p;
    ++*digits;
  }
  return value;
}

// "every" ends the whole list at once, even from inside a group, while "listed" means that the
// ranges are in the PortList.
enum class PortsResult { invalid, listed, every };

// Declared ahead because parse_items and parse_group call each other. The recursion stops after
// one level: parse_group passes inner as true, and then a '{' is no longer taken as a group.
PortsResult parse_items(const char* p, const char* end, PortList* list, const DeviceAgent* agent, bool inner);

// A braced group: the ports given with the device address, when there are
// any, else its own content.
PortsResult parse_group(const char* content, const char* end, PortList* list, const DeviceAgent* agent) {
  const char* device_ports = agent != nullptr ? agent->device_port : nullptr;
  if (device_ports != nullptr && device_ports[0] != '\0') {
    // Needed although a '{' inside a group fails anyway: parse_items stops at the first '*', so a
    // brace behind it would go unnoticed.
    if (std::strpbrk(device_ports, "{}") != nullptr) return PortsResult::invalid;
    // The text between the braces is not looked at in this case, so "{80}" with device ports "443"
    // lists 443 only.
    return parse_items(device_ports, device_ports + std::strlen(device_ports), list, nullptr, true);
  }
  return parse_items(content, end, list, nullptr, true);
}

// The items of [p, end) separated by ','. Braced groups are allowed only
// outside a group (agent given); an empty text is allowed only inside one.
PortsResult parse_items(const char* p, const char* end, PortList* list, const DeviceAgent* agent, bool inner) {
  // Tested once, before the loop, so an empty group passes but a trailing comma inside one, as in
  // "{80,}", is still invalid.
  if (inner && p == end) return PortsResult::listed;
  for (;;) {
    if (p < end && *p == '*') return PortsResult::every;  // the rest is ignored
    if (p < end && *p == '{' && !inner) {
      const char* close = static_cast<const char*>(std::memchr(p, '}', static_cast<std::size_t>(end - p)));
      if (close == nullptr) return PortsResult::invalid;
      const PortsResult r = parse_group(p + 1, close, list, agent);
      // Only a plain list lets the outer items go on; an invalid group fails the entry, and a '*'
      // in the group covers every port already.
      if (r != PortsResult::listed) return r;
      p = close + 1;
    } else {
      if (p >= end || !is_digit(*p)) return PortsResult::invalid;
      int a_digits = 0;
      const unsigned low = read_port(p, end, &a_digits);
      unsigned high = low;
      if (p < end && *p == '-') {
        ++p;
        if (p >= end || !is_digit(*p)) return PortsResult::invalid;
        int b_digits = 0;
        high = read_port(p, end, &b_digits);
        if (high < low && a_digits <= 5) {
          // "8080-90": the short form replaces the last digits of the low port
          // (at most all five of them, however many digits the high port has).
          unsigned scale = 1;
          // For "8080-90" the two digits give a scale of 100, so the high port becomes 8080 - 80 +
          // 90 = 8090.
          for (int i = 0; i < b_digits && i < 5; ++i) scale *= 10;
          high = low - low % scale + high;
        }
        // Catches what the short form could not raise: "8080-70" becomes 8070, still below the low
        // port.
        if (high < low) return PortsResult::invalid;
      }
      // Ranges from groups and from plain items go into the same list, so the bound holds for the
      // whole entry and has to be tested before each store.
      if (list->count >= VPN_FILTER_MAX_RANGES) return PortsResult::invalid;
      list->ranges[list->count][0] = static_cast<std::uint16_t>(low);
      list->ranges[list->count][1] = static_cast<std::uint16_t>(high);
      ++list->count;
    }
    if (p == end) return PortsResult::listed;
    if (*p != ',') return PortsResult::invalid;
    // After a comma another item must follow; with "80," the next round finds p at the end and
    // returns invalid.
    ++p;
  }
}

// ===========================================================================
// Entries
// ===========================================================================

struct Entry {
  // Both ends are inclusive and in host byte order, so that addresses compare as plain numbers.
  std::uint32_t first;
  std::uint32_t last;
  std::uint8_t flags;
  PortList ports;
};

std::uint32_t device_address(const DeviceAgent* agent) { return ntohl(agent->device.sin_addr.s_addr); }

// The target part [p, end) of an entry.
bool parse_target(const char* p, const char* end, const DeviceAgent* agent, Entry* e) {
  const std::size_t n = static_cast<std::size_t>(end - p);
  // An entry such as ":80" or "!:25" has no target text and so covers all addresses, limited by
  // its ports alone.
  if (n == 0 || (n == 1 && *p == '*')) {
    e->first = 0;
    e->last = 0xffffffffu;
    return true;
  }
  if (!is_digit(*p)) {
    // Only the first letter counts, so whatever follows it up to the colon is ignored.
    switch (*p) {
      case 'd':
        e->flags |= VPN_FILTER_DEVICE;
        // The address is taken at parse time; the check compares against this stored range and
        // does not read the agent's device address again for it.
        e->first = e->last = device_address(agent);
        return true;
      case 'a':
        // No range is set for this target or for the host one: the check and the log test these
        // two flags before they look at first and last.
        e->flags |= VPN_FILTER_AGENTS;
        return true;
      case 'h':
      case 'p':
      case 'b':
        e->flags |= VPN_FILTER_HOST;
        return true;
      default:
        return false;
    }
  }
  const char* mark = static_cast<const char*>(std::memchr(p, '-', n));
  const char* slash = static_cast<const char*>(std::memchr(p, '/', n));
  const char* address_end = mark != nullptr ? mark : slash != nullptr ? slash : end;
  std::uint32_t address = 0;
  if (!vpn_parse_dotted(p, static_cast<std::size_t>(address_end - p), &address)) return false;
  if (address_end == end) {
    e->first = e->last = address;
    return true;
  }
  const char* rest = address_end + 1;
  if (mark != nullptr && slash == nullptr) {
    int digits = 0;
    const char* q = rest;
    const unsigned last = read_port(q, end, &digits);
    if (digits == 0 || digits > 3 || q != end || last < 1 || last > 254 || last < (address & 0xff)) return false;
    e->first = address;
    e->last = (address & 0xffffff00u) | last;
    return true;
  }
  // A '-' and a '/' in the same target are not combined; such an entry is invalid.
  if (mark != nullptr) return false;
  std::uint32_t mask = 0;
  if (std::memchr(rest, '.', static_cast<std::size_t>(end - rest)) != nullptr) {
    if (!vpn_parse_dotted(rest, static_cast<std::size_t>(end - rest), &mask)) return false;
  } else {
    int digits = 0;
    const char* q = rest;
    const unsigned bits = read_port(q, end, &digits);
    if (digits == 0 || digits > 2 || q != end || bits > 32) return false;
    // A shift by 32 is undefined for a 32-bit value, so "/0" gets its zero mask separately. "/24"
    // shifts by 8 and gives 0xffffff00.
    mask = bits == 0 ? 0 : 0xffffffffu << (32 - bits);
  }
  e->first = address & mask;
  e->last = e->first | ~mask;
  return true;
}

// One entry [p, end), without its ';'.
bool parse_entry(const char* p, const char* end, const DeviceAgent* agent, Entry* e) {
  // The caller reuses one Entry for all entries of a text, so flags and port count of the previous
  // one must be cleared first. Old ranges may stay, since only the first count of them are read.
  e->flags = 0;
  e->ports.count = 0;
  if (p < end && (*p == '!' || *p == '-')) {
    e->flags |= VPN_FILTER_BLOCK;
    ++p;
  }
  const char* colon = static_cast<const char*>(std::memchr(p, ':', static_cast<std::size_t>(end - p)));
  if (!parse_target(p, colon != nullptr ? colon : end, agent, e)) return false;
  if (colon == nullptr) return true;
  const PortsResult r = parse_items(colon + 1, end, &e->ports, agent, false);
  if (r == PortsResult::invalid) {
    KX_syslog(KX_LOG_ERROR, "Error in port specification: %.*s", static_cast<int>(end - colon - 1), colon + 1);
    return false;
  }
  // Every port, and the agents filter, which ignores its port list.
  if (r == PortsResult::every || (e->flags & VPN_FILTER_AGENTS) != 0) e->ports.count = 0;
  return true;
}

AgentVpnFilter* make_filter(const Entry& e, int id) {
  // The ranges sit directly behind the filter in the same block, sized to those in use, so a
  // single KX_free releases both and ports must not be freed on its own.
  const std::size_t size = sizeof(AgentVpnFilter) + sizeof(std::uint16_t[2]) * static_cast<std::size_t>(e.ports.count);
  auto* f = static_cast<AgentVpnFilter*>(KX_malloc(size));
  if (f == nullptr) return nullptr;
  f->next = nullptr;
  f->first = e.first;
  f->last = e.last;
  f->id = static_cast<char>(id);
  f->flags = e.flags;
  f->port_count = static_cast<std::uint16_t>(e.ports.count);
  f->ports = reinterpret_cast<std::uint16_t(*)[2]>(f + 1);
  std::memcpy(f->ports, e.ports.ranges, sizeof(std::uint16_t[2]) * static_cast<std::size_t>(e.ports.count));
  return f;
}

void free_list(AgentVpnFilter* f) {
  while (f != nullptr) {
    // The link has to be read before its block is freed.
    AgentVpnFilter* next = f->next;
    KX_free(f);
    f = next;
  }
}

void log_filter(const DeviceAgent* agent, const AgentVpnFilter* f) {
  // Two dotted addresses of up to 15 characters, the '-' and the terminator need 32 bytes.
  char target[40];
  if ((f->flags & VPN_FILTER_AGENTS) != 0) {
    std::snprintf(target, sizeof target, "[agents]");
  } else if ((f->flags & VPN_FILTER_HOST) != 0) {
    std::snprintf(target, sizeof target, "[host]");
  } else {
    in_addr a{htonl(f->first)};
    char first[INET_ADDRSTRLEN];
    (void)inet_ntop(AF_INET, &a, first, sizeof first);
    if (f->first == f->last) {
      std::snprintf(target, sizeof target, "%s", first);
    } else {
      a.s_addr = htonl(f->last);
      char last[INET_ADDRSTRLEN];
      (void)inet_ntop(AF_INET, &a, last, sizeof last);
      std::snprintf(target, sizeof target, "%s-%s", first, last);
    }
  }
  const char* name = agent->name != nullptr ? agent->name : "";
  const char* verdict = (f->flags & VPN_FILTER_BLOCK) != 0 ? "block" : "allow";
  if (f->port_count == 0) {
    KX_syslog(KX_LOG_DEBUG, "Agent %s: VPN filter #%c: %s => %s", name, f->id, target, verdict);
  }
  for (int i = 0; i < f->port_count; ++i) {
    if (f->ports[i][0] == f->ports[i][1]) {
      KX_syslog(KX_LOG_DEBUG, "Agent %s: VPN filter #%c.%d: %s:%u => %s", name, f->id, i, target,
                f->ports[i][0], verdict);
    } else {
      KX_syslog(KX_LOG_DEBUG, "Agent %s: VPN filter #%c.%d: %s:%u-%u => %s", name, f->id, i, target,
                f->ports[i][0], f->ports[i][1], verdict);
    }
  }
}

// The block flag plays no part here: "!d" sets the device bit just as "d" does, which also keeps
// vpn_ui_parse_filters from adding its default device filter. Plain addresses and ranges give no
// bit.
std::uint32_t summary_bit(std::uint8_t flags) {
  if ((flags & VPN_FILTER_HOST) != 0) return VPN_FILTERS_HOST;
  if ((flags & VPN_FILTER_DEVICE) != 0) return VPN_FILTERS_DEVICE;
  if ((flags & VPN_FILTER_AGENTS) != 0) return VPN_FILTERS_AGENTS;
  return 0;
}

// ===========================================================================
// Check
// ===========================================================================

bool is_appliance(std::uint32_t address) {
  return (address >> 24) == 127 || (address != 0 && address == ntohl(hosting_ip()));
}

// The status test matters beyond the match: vpn_ui_check_target reads owner->status without
// testing it again.
bool attached_with(const DeviceAgent* a, std::uint32_t address) {
  return a->status != nullptr && a->module != nullptr && device_address(a) == address;
}

const DeviceAgent* owner_of(const DeviceAgent* own, std::uint32_t address) {
  // The asking agent comes first, so when several attached agents share a device address, its own
  // state decides and not that of an earlier table entry.
  if (own != nullptr && attached_with(own, address)) return own;
  for (int i = 0; i < hq_agent_count && i < AGENT_TABLE_MAX; ++i) {
    const DeviceAgent* a = hq_agent_table[i];
    if (a != nullptr && attached_with(a, address)) return a;
  }
  return nullptr;
}

// Returns false for a filter without ranges, although that means every port; the caller has to
// test port_count first.
bool port_listed(const AgentVpnFilter* f, unsigned port) {
  for (int i = 0; i < f->port_count; ++i) {
    if (f->ports[i][0] <= port && port <= f->ports[i][1]) return true;
  }
  return false;
}

}  // namespace

// ===========================================================================
// Interface
// ===========================================================================

bool vpn_parse_dotted(const char* text, std::size_t length, std::uint32_t* out) {
  // Builds the address in host byte order from exactly four decimal parts. The text needs no
  // terminator, and *out is written only on success.
  std::uint32_t address = 0;
  std::size_t i = 0;
  for (int part = 0; part < 4; ++part) {
    if (part > 0) {
      if (i >= length || text[i] != '.') return false;
      ++i;
    }
    unsigned value = 0;
    int digits = 0;
    // Reading stops after a fourth digit, which is enough for the length test below to refuse the
    // part and keeps value at 9999 or less.
    while (i < length && is_digit(text[i]) && digits < 4) {
      value = value * 10 + static_cast<unsigned>(text[i] - '0');
      ++i;
      ++digits;
    }
    if (digits == 0 || digits > 3 || value > 255) return false;
    address = (address << 8) | value;
  }
  // Anything left behind the fourth part, such as a fifth one, makes the text invalid.
  if (i != length) return false;
  *out = address;
  return true;
}

// Works all or nothing: the entries gather in a list of their own, which is joined to the agent's
// only once the whole text has parsed. An empty or null text succeeds and adds nothing.
int vpn_ui_parse_filter(DeviceAgent* agent, const char* text, int id) {
  if (text == nullptr) text = "";
  AgentVpnFilter* head = nullptr;
  AgentVpnFilter** tail = &head;
  std::uint32_t bits = 0;
  const char* p = text;
  const char* const end = text + std::strlen(text);
  // The entry is large (its port ranges); one per parse, not per entry.
  auto* e = static_cast<Entry*>(KX_malloc(sizeof(Entry)));
  bool out_of_memory = e == nullptr;
  bool ok = !out_of_memory;
  // The last entry sets p to end + 1, which ends the loop. With a trailing ';' p equals end for
  // one more round, which finds an empty entry.
  while (ok && p <= end) {
    const char* stop = static_cast<const char*>(std::memchr(p, ';', static_cast<std::size_t>(end - p)));
    if (stop == nullptr) stop = end;
    // An empty entry (a doubled or trailing ';') adds nothing rather than an
    // allow-all.
    if (stop > p) {
      if (!parse_entry(p, stop, agent, e)) {
        ok = false;
        break;
      }
      AgentVpnFilter* f = make_filter(*e, id);
      if (f == nullptr) {
        ok = false;
        out_of_memory = true;
        break;
      }
      *tail = f;
      tail = &f->next;
      bits |= summary_bit(f->flags);
    }
    p = stop + 1;
  }
  KX_free(e);
  if (!ok) {
    // The agent's list has not been touched yet, so only the new entries are released.
    free_list(head);
    if (out_of_memory) {
      add_failed_status(agent, nullptr, "%s", "out of memory");
    } else {
      add_failed_status(agent, nullptr, "Invalid filter: %s", text);
    }
    return 1;
  }
  // Appending keeps the order of the texts and of the entries in them, and that order decides the
  // outcome because the check stops at the first match.
  AgentVpnFilter** at = &agent->vpn_filters;
  while (*at != nullptr) at = &(*at)->next;
  *at = head;
  agent->vpn_filter_words[0] |= bits;
  for (const AgentVpnFilter* f = head; f != nullptr; f = f->next) log_filter(agent, f);
  return 0;
}

int vpn_ui_parse_filters(DeviceAgent* agent, AgentArg* arguments) {
  // Makes a repeated call harmless; without it the same filters would be appended a second time.
  if ((agent->vpn_filter_words[0] & VPN_FILTERS_PARSED) != 0) return 0;
  char name[3] = "F0";
  for (char digit = '1'; digit <= '9'; ++digit) {
    name[1] = digit;
    const char* text = HqAgentArg(name, arguments);
    // A leading '#' switches a filter argument off while its text stays in place.
    if (text == nullptr || text[0] == '\0' || text[0] == '#') continue;
    if (vpn_ui_parse_filter(agent, text, digit) != 0) {
      vpn_ui_free_filters(agent);
      return 1;
    }
  }
  // The default goes in last, so the configured filters are matched before it. Its group stands
  // for the ports given with the device address, or for every port when there are none.
  if ((agent->vpn_filter_words[0] & VPN_FILTERS_DEVICE) == 0 && vpn_ui_parse_filter(agent, "d:{*}", 'd') != 0) {
    vpn_ui_free_filters(agent);
    return 1;
  }
  // Set only after everything succeeded. The failure paths clear the word instead, so a later call
  // parses from the start.
  agent->vpn_filter_words[0] |= VPN_FILTERS_PARSED;
  return 0;
}

void vpn_ui_free_filters(DeviceAgent* agent) {
  free_list(agent->vpn_filters);
  agent->vpn_filters = nullptr;
  // Clears the parsed mark together with the summary bits, so they never describe a list that is
  // gone.
  agent->vpn_filter_words[0] = 0;
}

// Walks the list in order and lets the first filter that matches address and port decide; when
// none does, the target is blocked. *id is set on every path and names the filter or the built-in
// rule behind the result.
int vpn_ui_check_target(const DeviceAgent* agent, const AgentVpnFilter* filters, std::uint32_t address,
                        unsigned port, char* id) {
  // The web UI takes any request from the loopback side as local (its API has
  // no nonce): no filter reaches its port on the appliance.
  const unsigned web_port = web_server_port() != 0 ? web_server_port() : WS_DEFAULT_PORT;
  // Comes before the list is walked, so even an allow-all entry cannot override it.
  if (port == web_port && is_appliance(address)) {
    *id = VPN_FILTER_ID_WEB_UI;
    return VPN_BLOCKED;
  }
  bool owner_known = false;
  const DeviceAgent* owner = nullptr;
  for (const AgentVpnFilter* f = filters; f != nullptr; f = f->next) {
    int verdict = VPN_ALLOWED;
    if ((f->flags & VPN_FILTER_AGENTS) != 0) {
      // The owner is looked up at the first agents filter only and kept, since the address stays
      // the same and the lookup scans the agent table.
      if (!owner_known) {
        owner = owner_of(agent, address);
        owner_known = true;
      }
      // An address that belongs to no attached agent does not match this filter; a later one may
      // still allow it.
      if (owner == nullptr) continue;
      verdict = owner->status->online != 0 ? VPN_ALLOWED : VPN_OWNER_OFFLINE;
    } else if ((f->flags & VPN_FILTER_HOST) != 0) {
      if (!is_appliance(address)) continue;
    } else if (address < f->first || address > f->last) {
      continue;
    }
    if (f->port_count > 0 && !port_listed(f, port)) continue;
    *id = f->id;
    // A block filter wins over the owner's state: "!a" gives VPN_BLOCKED for an offline owner too,
    // not VPN_OWNER_OFFLINE.
    return (f->flags & VPN_FILTER_BLOCK) != 0 ? VPN_BLOCKED : verdict;
  }
  *id = VPN_FILTER_ID_NONE;
  return VPN_BLOCKED;
}
