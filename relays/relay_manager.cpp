// The relay manager: reconciliation of the running relays with the records,
// the address parser, and the relays' part of the main loop's select and tick.
#include "relays/relay_manager.h"

#include <arpa/inet.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <initializer_list>

#include "agents/agent_manager.h"
#include "agents/ping_target.h"
#include "core/approval.h"
#include "core/lib/host_api.h"
#include "core/net/ios.h"
#include "core/net/ipv4_util.h"
#include "core/lib/kx_alloc.h"
#include "core/lib/kx_strings.h"
#include "core/lib/kx_syslog.h"
#include "core/main_loop.h"
#include "link/acm_channel.h"
#include "link/acm_handshake.h"
#include "link/ui_address.h"
#include "agents/agents.h"

// Keeps the running relays in a table of separately allocated slots, where a slot with a null
// serial is free for reuse. HqRelayInitialize joins the device, server and agent records, keeps
// the relays whose record is unchanged, detaches the others, creates new ones and opens server
// listeners last. Around each select, HqRelaySetFdMasks collects the sockets worth watching and
// HqRelayHandleFdMasks then moves their datagrams and connections to the server link. HqRelayTick
// ages datagram sessions and runs two countdowns, one of which calls HqRelayInitialize again. The
// table, the expiry list and the static buffers are shared without a lock, so these calls must not
// overlap.
StaticRelay* hq_relay_table[RELAY_TABLE_MAX];
// Number of slots in use from index 0 up, including free ones in between; loops over the table
// therefore still have to test serial.
int hq_relay_count = 0;
// Counts down by one for each HqRelayTick and triggers a full reconciliation on reaching 0; 0
// means nothing is scheduled.
int hq_relay_reinit_countdown = 0;
// Drops by 10 for each HqRelayTick, unlike the countdown above, and starts a retry of remote
// server creation once it is used up; 0 means no retry is pending.
int hq_relay_retry_countdown = 0;
// Optional hook that the HqRelay entry points call first with their own name; null switches it
// off.
void (*hq_relay_call_observer)(const char* name) = nullptr;

namespace {

// Relays with datagram sessions, chained through next_expiry.
StaticRelay* expiry_list = nullptr;
// Set by mark_seen when a kept or created relay is restricted. It is cleared at each
// reconciliation and must not be read before both passes are done, since the last relay created
// may still set it.
bool restricted_mark = false;

// Datagrams from local clients are received behind the room the link needs
// in front and handed on without a copy; behind them there is room for the
// two addresses and the datagram trailer.
constexpr int kRoomFront = 32;
constexpr int kRoomBack = 2 * 127 + 7 + 32;
// One buffer serves both datagram paths, so its content lasts only until the next receive. The
// front room of 32 is a multiple of 8, which keeps the payload itself 8-byte aligned; the back
// room comes to 254 + 7 + 32 = 293 bytes.
alignas(8) std::uint8_t datagram_buffer[kRoomFront + RELAY_DATAGRAM_SIZE + kRoomBack];

const char* text_or_empty(const char* text) { return text != nullptr ? text : ""; }

// Treats null and empty as equal. This has to match own(), which stores an empty record field as
// null; otherwise such a relay would look changed at every reconciliation.
bool same_text(const char* a, const char* b) { return std::strcmp(text_or_empty(a), text_or_empty(b)) == 0; }

// Alternates between two static buffers, so two results can be used in one log call, while a third
// call overwrites the first. The 16 bytes hold the longest dotted address, 15 characters, and its
// NUL.
const char* ip_text(std::uint32_t network_order) {
  static char buffers[2][16];
  static int next = 0;
  char* out = buffers[next];
  next ^= 1;
  in_addr a{};
  a.s_addr = network_order;
  inet_ntop(AF_INET, &a, out, 16);
  return out;
}

// Strips a leading '^' (debug logging).
const char* strip_debug(const char* text, bool* debug) {
  if (text[0] == '^') {
    *debug = true;
    return text + 1;
  }
  return text;
}

// The loc and hqa a record's relay is built from and compared with.
struct RecordAddresses {
  const char* loc;
  const char* hqa;
  const char* datagram_source;  // none unless a Carrow master relay
  bool debug;
};

// The returned pointers lead into the record's own strings, so they are valid only while the
// record is. A '^' on either address turns on debugging for the relay.
RecordAddresses record_addresses(const RelayMapEntry* r) {
  RecordAddresses a{};
  a.loc = strip_debug(r->loc, &a.debug);
  a.hqa = strip_debug(r->hqa, &a.debug);
  if ((r->carrow_flags & RELAY_CARROW_MASTER) != 0) {
    a.datagram_source = a.hqa;
    // For a Carrow master the record's hqa becomes the datagram source, and the relay is parsed
    // with address 0 and port 0 instead. parse_addresses turns exactly that pair into
    // RELAY_SOCK_DYNAMIC.
    a.hqa = "0.0.0.0:0";
  }
  return a;
}

// The result is in network byte order, and *out keeps its old value on failure. Passing null for
// out just checks the syntax; null or empty text counts as invalid.
bool dotted(const char* text, std::uint32_t* out) {
  in_addr a{};
  if (text == nullptr || text[0] == '\0' || KX_inet_aton(text, &a) == 0) return false;
  if (out != nullptr) *out = a.s_addr;
  return true;
}

// ---------------------------------------------------------------------------
// Address parser
// ---------------------------------------------------------------------------

// One address split into its parts, each a NUL-terminated copy.
struct AddressParts {
  char scheme[64];
  char host[220];
  char port[220];  // the text after the host's ':' (the port list of loc)
  char name[220];
  bool has_port;
  // A '-' stood in the host part and only the text before it was kept; the server branch of
  // parse_addresses rejects such an address.
  bool host_had_dash;
};

// Cuts silently to size - 1 characters and always terminates. The size must be at least 1, because
// the subtraction is unsigned.
void copy_span(char* out, std::size_t size, const char* from, std::size_t length) {
  if (length >= size) length = size - 1;
  std::memcpy(out, from, length);
  out[length] = '\0';
}

void split_hqa(const char* hqa, bool device, AddressParts* p) {
  *p = AddressParts{};
  char text[220];
  std::size_t n = std::strcspn(hqa, "@");
  copy_span(text, sizeof text, hqa, n);
  const char* s = text;
  if (*s == '[') ++s;  // the hidden mark is not part of the host
  const char* colon = std::strchr(s, ':');
  if (device && colon != nullptr && colon[1] == '/') {
    copy_span(p->scheme, sizeof p->scheme, s, static_cast<std::size_t>(colon - s));
    s = colon + 2;
    if (*s == '/') ++s;
  }
  const char* end = std::strchr(s, ':');
  if (end == nullptr) {
    copy_span(p->host, sizeof p->host, s, std::strlen(s));
    return;
  }
  copy_span(p->host, sizeof p->host, s, static_cast<std::size_t>(end - s));
  const char* port = end + 1;
  p->has_port = true;
  // Text behind a second ':' is the name, which later becomes part of the encoded remote address;
  // the port ends before it.
  const char* second = std::strchr(port, ':');
  if (second != nullptr) {
    copy_span(p->port, sizeof p->port, port, static_cast<std::size_t>(second - port));
    copy_span(p->name, sizeof p->name, second + 1, std::strlen(second + 1));
  } else {
    copy_span(p->port, sizeof p->port, port, std::strlen(port));
  }
}

// Raises only the text to upper case, so the prefix has to be given in capitals. A text shorter
// than the prefix fails at its NUL and is not read beyond it.
bool starts_with_nocase(const char* text, const char* prefix) {
  for (; *prefix != '\0'; ++text, ++prefix) {
    if (std::toupper(static_cast<unsigned char>(*text)) != *prefix) return false;
  }
  return true;
}

void split_loc(const char* loc, AddressParts* p) {
  *p = AddressParts{};
  const char* colon = std::strchr(loc, ':');
  std::size_t host_length = colon != nullptr ? static_cast<std::size_t>(colon - loc) : std::strlen(loc);
  const char* dash = static_cast<const char*>(std::memchr(loc, '-', host_length));
  if (dash != nullptr) {
    p->host_had_dash = true;
    host_length = static_cast<std::size_t>(dash - loc);
  }
  char host[220];
  copy_span(host, sizeof host, loc, host_length);
  if (colon != nullptr) {
    p->has_port = true;
    copy_span(p->port, sizeof p->port, colon + 1, std::strlen(colon + 1));
  }
  // BV and HV must be the whole host, whereas LO is matched as a prefix. This test has to come
  // before the next one, which would send every host starting with a capital letter, "LO"
  // included, to the hosting address.
  const bool loopback = (std::strlen(host) == 2 && (starts_with_nocase(host, "BV") || starts_with_nocase(host, "HV"))) ||
                        starts_with_nocase(host, "LO");
  if (loopback) {
    zstrncpy(p->host, "127.0.0.1", sizeof p->host);
  } else if ((std::strlen(host) == 2 && starts_with_nocase(host, "PC")) || host[0] == '.' ||
             (host[0] >= 'A' && host[0] <= 'Z')) {
    zstrncpy(p->host, hosting_ip_str(), sizeof p->host);
  } else {
    zstrncpy(p->host, host, sizeof p->host);
  }
}

// The first decimal number of a text (ports above 65535 count as 65535); -1
// when the text does not begin with a digit.
int first_number(const char* text, const char** end) {
  if (!std::isdigit(static_cast<unsigned char>(*text))) {
    if (end != nullptr) *end = text;
    return -1;
  }
  long value = 0;
  while (std::isdigit(static_cast<unsigned char>(*text))) {
    // Stops accumulating once the value is above 65535, so it never exceeds 655359 however many
    // digits follow. The digits are still consumed, which leaves *end behind the whole number.
    if (value <= 65535) value = value * 10 + (*text - '0');
    ++text;
  }
  if (end != nullptr) *end = text;
  return value > 65535 ? 65535 : static_cast<int>(value);
}

// The error is kept as a pointer and so must be a string literal, but the detail is copied,
// because it may point into the parser's local AddressParts.
struct ParseError {
  const char* error = nullptr;
  char detail[240] = "";
  // Returns false so that the parser can report and leave in one statement.
  bool set(const char* e, const char* d) {
    error = e;
    zstrncpy(detail, d != nullptr ? d : "", sizeof detail);
    return false;
  }
};

// One part of a port list (mask 1, 2 or 3). False on a syntax error; *full
// when the table filled up and the rest was dropped with the warning.
bool parse_port_part(StaticRelay* relay, const char* list, std::uint8_t mask, ParseError* err, bool* full) {
  const bool carrow = (relay->carrow_flags & (RELAY_CARROW_CLIENT | RELAY_CARROW_MASTER)) != 0;
  const char* s = list;
  // Each round handles one entry, a port or a range, up to the next comma. A trailing comma
  // directly at the end is accepted, but a comma followed only by blanks is a syntax error,
  // because the round then finds no digit.
  while (*s != '\0' && !*full) {
    while (*s == ' ' || *s == '\t') ++s;
    const char* entry = s;
    const char* end = nullptr;
    const int start = first_number(s, &end);
    if (start < 0) return err->set("Invalid port syntax", entry);
    int last = start;
    if (*end == '-') {
      // Ranges are reserved for Carrow relays; other relays have to list their ports singly.
      if (!carrow) return err->set("Server Virtual Address port ranges are not supported", entry);
      const char* range_end = nullptr;
      last = first_number(end + 1, &range_end);
      if (last < 0) return err->set("Invalid port syntax", entry);
      const int start_chars = static_cast<int>(end - entry);
      const int end_chars = static_cast<int>(range_end - (end + 1));
      // A shorter end replaces only the last digits of the start: "8085-90" has two end digits, so
      // scale is 100 and the end becomes 8085 - 85 + 90 = 8090. "8090-85" becomes 8085, still
      // below the start, and is rejected next.
      if (last < start && start_chars <= 5 && start_chars > end_chars) {
        int scale = 1;
        for (int i = 0; i < end_chars; ++i) scale *= 10;
        last = start - start % scale + last;
      }
      if (last < start) {
        return err->set((relay->carrow_flags & RELAY_CARROW_MASTER) != 0 ? "Invalid Carrow Device Address port range"
                                                                        : "Invalid Carrow Server Address port range",
                        entry);
      }
      end = range_end;
    }
    // A range is spread into one table entry per port, each holding a single port in both port and
    // end_port, so a wide range uses up the table quickly.
    for (int port = start; port <= last; ++port) {
      if (relay->server_port_count >= RELAY_SERVER_PORTS_MAX) {
        char range[32] = "";
        // The warning names exactly what was dropped. If 8000-8010 runs out of room at 8003, it
        // shows "8003-8010" and the text after the range; if a single port no longer fits, the
        // text from that entry on is printed as written.
        if (port != start || last != start) std::snprintf(range, sizeof range, "%d-%d", port, last);
        const char* rest = (port != start || last != start) ? end : entry;
        KX_syslog(KX_LOG_WARN, "%s: Too many server ports; ignoring ports: %s%s", text_or_empty(relay->name), range,
                  rest);
        *full = true;
        return true;
      }
      ServerPort& sp = relay->server_ports[relay->server_port_count++];
      sp.port = static_cast<std::uint16_t>(port);
      sp.end_port = static_cast<std::uint16_t>(port);
      sp.mask = mask;
    }
    s = end;
    while (*s != '\0' && *s != ',') ++s;
    if (*s == ',') ++s;
  }
  return true;
}

// Without a slash, the list applies to both protocols with mask 3, and the relay's kind later
// decides which sockets are opened. With one, the left side is for TCP and the right for UDP:
// "80/53" on a TCP/UDP relay gives port 80 mask 1 and port 53 mask 2. A side the relay's kind does
// not use is not even checked for syntax.
bool parse_port_list(StaticRelay* relay, const char* list, ParseError* err) {
  char tcp[220];
  const char* slash = std::strchr(list, '/');
  bool full = false;
  if (slash == nullptr) {
    if (relay_debug(relay) != 0) KX_syslog(KX_LOG_DEBUG, "Ports[%x]: %s", 3, list);
    return parse_port_part(relay, list, 3, err, &full);
  }
  copy_span(tcp, sizeof tcp, list, static_cast<std::size_t>(slash - list));
  if (relay->kind != RELAY_KIND_UDP) {
    if (relay_debug(relay) != 0) KX_syslog(KX_LOG_DEBUG, "Ports[%x]: %s", 1, tcp);
    if (!parse_port_part(relay, tcp, 1, err, &full)) return false;
  }
  // Once the TCP side has filled the table, the UDP side is skipped as a whole; the relay still
  // starts with the ports it has.
  if (relay->kind != RELAY_KIND_TCP && !full) {
    if (relay_debug(relay) != 0) KX_syslog(KX_LOG_DEBUG, "Ports[%x]: %s", 2, slash + 1);
    if (!parse_port_part(relay, slash + 1, 2, err, &full)) return false;
  }
  return true;
}

// Validates first and fills in the relay towards the end, but a failure can still leave it partly
// filled, with strings already allocated. The caller therefore has to detach it, as create_relay
// does through config_error.
bool parse_addresses(StaticRelay* relay, const char* loc, const char* hqa, ParseError* err) {
  const bool device = relay->type == RELAY_TYPE_DEVICE;
  const bool carrow = (relay->carrow_flags & (RELAY_CARROW_CLIENT | RELAY_CARROW_MASTER)) != 0;
  AddressParts h;
  AddressParts l;
  split_hqa(hqa, device, &h);
  split_loc(loc, &l);

  // Checks common to both types.
  if (device && !carrow && l.has_port && std::strpbrk(l.port, "-,") != nullptr) {
    return err->set("Only one port allowed in Device Target Address", std::strchr(loc, ':'));
  }
  if (h.has_port && std::strpbrk(h.port, "-,") != nullptr) {
    return err->set(device ? "Only one port allowed in Device Virtual Address"
                           : "Only one port allowed in Server Target Address",
                    "");
  }

  char target_host[220];
  zstrncpy(target_host, l.host, sizeof target_host);
  char remote_host[220];
  zstrncpy(remote_host, h.host, sizeof remote_host);
  // Ends up 0 when the port is absent or does not start with a digit.
  int remote_port = h.has_port ? std::max(first_number(h.port, nullptr), 0) : 0;
  const char* port_list = l.has_port ? l.port : nullptr;
  // Declared at this level because port_list may point into it until the list is parsed further
  // down.
  char hqa_port_list[16];

  if (device) {
    if (h.scheme[0] == '\0') {
      if (h.host[0] == '\0') return err->set("Device Virtual Address missing", "");
      // With a scheme the virtual host may be a name, so the dotted form is demanded only without
      // one.
      if (!dotted(h.host, nullptr)) return err->set("Invalid Device Virtual Address", hqa);
    }
    if (l.host[0] == '\0') {
      if (h.host[0] == '\0') return err->set("No addresses specified", "");
      zstrncpy(target_host, h.host, sizeof target_host);
    } else if (!dotted(l.host, nullptr)) {
      return err->set("Invalid Device Target Address", loc);
    }
    if (!h.has_port) return err->set("Device Virtual Address port number missing", "");
    if (!l.has_port) port_list = h.port;
  } else {
    // For a server relay, loc is the local side and hqa the target. An empty target host is taken
    // from loc, so one address can serve for both.
    if (h.host[0] == '\0') {
      if (l.host[0] == '\0') return err->set("No addresses specified", "");
      zstrncpy(remote_host, l.host, sizeof remote_host);
    }
    // A lone "*" stands for address 0. Without a port this makes the relay dynamic: each client's
    // local address and port then become its remote end.
    if (remote_host[0] == '*') {
      if (remote_host[1] != '\0') return err->set("Dynamic Server Relay not supported", hqa);
      zstrncpy(remote_host, "0.0.0.0", sizeof remote_host);
    } else if (std::isdigit(static_cast<unsigned char>(remote_host[0])) && !dotted(remote_host, nullptr)) {
      return err->set("Invalid Server Target Address", hqa);
    }
    // A missing target port is taken from the first port of loc: loc ":80,443" with hqa "srv"
    // connects to srv port 80. Address 0 is excluded, because a port there would stop the relay
    // from being dynamic.
    if (!h.has_port && std::strcmp(remote_host, "0.0.0.0") != 0 && l.has_port) {
      remote_port = std::max(first_number(l.port + std::strspn(l.port, " \t"), nullptr), 0);
    }
    // The reverse case: without ports in loc, the relay listens on the target's port. The number
    // is printed afresh, so only the parsed value reaches the port parser.
    if (!l.has_port && h.has_port && remote_port > 0) {
      std::snprintf(hqa_port_list, sizeof hqa_port_list, "%d", remote_port);
      port_list = hqa_port_list;
    }
    if (port_list == nullptr && !carrow) return err->set("Server Virtual Address port number missing", "");
    if (l.host[0] != '\0') {
      std::uint32_t ip = 0;
      if (!dotted(l.host, &ip)) {
        return err->set((relay->carrow_flags & RELAY_CARROW_MASTER) != 0 ? "Invalid Carrow Device Address"
                                                                        : "Invalid Carrow Server Address",
                        loc);
      }
      if (l.host_had_dash) return err->set("Only one Server Virtual Address is supported per relay", loc);
      // Stored in host byte order so that find_relay_module can compare it as a range. Without a
      // host in loc both bounds keep their 0, which makes the relay a wildcard match.
      relay->virtual_low = relay->virtual_high = ntohl(ip);
    }
  }

  // Target.
  if (target_host[0] != '\0') relay->target_host = KX_strdup(target_host);
  // The first port in the list, or -1 when there is no list; for "80,443" it is 80.
  relay->target_port = port_list != nullptr ? first_number(port_list + std::strspn(port_list, " \t"), nullptr) : -1;
  if (!device && port_list != nullptr && !parse_port_list(relay, port_list, err)) return false;

  // Remote end.
  relay->remote_host = KX_strdup(remote_host);
  relay->remote_port = remote_port;
  if (h.scheme[0] != '\0') relay->scheme = KX_strdup(h.scheme);
  if (relay->remote_host == nullptr || (target_host[0] != '\0' && relay->target_host == nullptr) ||
      (h.scheme[0] != '\0' && relay->scheme == nullptr)) {
    return err->set("Out of memory", "");
  }
  // With an empty remote host, remote_address stays null, and HqRelayTick passes over such a relay
  // when it retries.
  if (remote_host[0] != '\0') {
    const UiAddress* encoded = nullptr;
    std::uint32_t ip = 0;
    if (dotted(remote_host, &ip)) {
      sockaddr_in sa{};
      sa.sin_family = AF_INET;
      sa.sin_port = htons(static_cast<std::uint16_t>(remote_port));
      sa.sin_addr.s_addr = ip;
      encoded = make_ui_address(reinterpret_cast<const sockaddr*>(&sa), h.name);
      // Both values must be 0; "*:80" still has a fixed port and does not become dynamic.
      if (ip == 0 && remote_port == 0) relay->socket_flags |= RELAY_SOCK_DYNAMIC;
    } else {
      encoded = make_ui_address_name(remote_host, static_cast<std::uint16_t>(remote_port), h.name);
    }
    // An encoded address varies in size, so the relay gets its own copy of exactly encoded->length
    // bytes.
    relay->remote_address = static_cast<UiAddress*>(KX_malloc(encoded->length));
    if (relay->remote_address == nullptr) return err->set("Out of memory", "");
    std::memcpy(relay->remote_address, encoded, encoded->length);
  }
  // A device without a target keeps the zeroed sockaddr from create_relay. A server relay is
  // always filled in, with address 0 if loc named no host.
  if ((device && relay->target_host != nullptr) || !device) {
    relay->target.sin_family = AF_INET;
    std::uint32_t ip = 0;
    if (!dotted(relay->target_host, &ip)) ip = 0;
    relay->target.sin_addr.s_addr = ip;
    relay->target.sin_port = htons(static_cast<std::uint16_t>(relay->target_port > 0 ? relay->target_port : 0));
  }
  return true;
}

// ---------------------------------------------------------------------------
// Reconciliation
// ---------------------------------------------------------------------------

char* own(const char* text) { return (text != nullptr && text[0] != '\0') ? KX_strdup(text) : nullptr; }

// Identity is type plus serial, so a device and a server relay may share a serial. Free slots in
// the middle are skipped.
StaticRelay* find_relay(const RelayMapEntry* r) {
  for (int i = 0; i < hq_relay_count && hq_relay_table[i] != nullptr; ++i) {
    StaticRelay* relay = hq_relay_table[i];
    if (relay->serial != nullptr && relay->type == r->type && std::strcmp(relay->serial, r->sn) == 0) return relay;
  }
  return nullptr;
}

// Every field compared here was stored from the record by create_relay; a setting that should
// restart the relay when edited has to be added in both places. RELAY_FLAG_REINIT forces a restart
// even if the record is the same.
bool unchanged(const StaticRelay* relay, const RelayMapEntry* r, const RecordAddresses& a) {
  return (relay->flags & RELAY_FLAG_REINIT) == 0 && relay->type == r->type && relay->ping == r->ping &&
         relay->restricted == r->restr && relay->configured_limit == r->max && relay->idle_timeout == r->tmo &&
         same_text(relay->protocol_text, r->proto) && same_text(relay->local_text, a.loc) &&
         same_text(relay->remote_text, a.hqa) && same_text(relay->datagram_source, a.datagram_source) &&
         same_text(relay->name, r->name) && same_text(relay->iface, r->iface) &&
         same_text(relay->comment, r->comment) && same_text(relay->source_text, r->source_address);
}

// Frees only from the end of the table, so the remaining relays keep both their address and their
// index. A free slot further down stays allocated for take_slot.
void release_trailing_slots() {
  while (hq_relay_count > 0 && hq_relay_table[hq_relay_count - 1]->serial == nullptr) {
    KX_free(hq_relay_table[hq_relay_count - 1]);
    hq_relay_table[--hq_relay_count] = nullptr;
  }
}

// A free slot, or a new record appended; none when the table is full.
StaticRelay* take_slot() {
  // Reused slots still hold their old content; create_relay clears them. An appended one comes
  // zeroed from KX_calloc.
  for (int i = 0; i < hq_relay_count && hq_relay_table[i] != nullptr; ++i) {
    if (hq_relay_table[i]->serial == nullptr) return hq_relay_table[i];
  }
  if (hq_relay_count >= RELAY_TABLE_MAX) return nullptr;
  auto* relay = static_cast<StaticRelay*>(KX_calloc(1, sizeof(StaticRelay)));
  if (relay == nullptr) return nullptr;
  relay->index = hq_relay_count;
  hq_relay_table[hq_relay_count++] = relay;
  return relay;
}

// Only relays marked here survive the removal sweep and reach the final pass that opens listeners.
void mark_seen(StaticRelay* relay) {
  relay->flags |= RELAY_FLAG_SEEN;
  if (relay->restricted != 0) restricted_mark = true;
}

// A Carrow master reports the error through its agent, other relays through the log and the failed
// status list. The detach comes last, because the reports still need the relay's serial and type.
void config_error(StaticRelay* relay, const char* error, const char* detail) {
  char text[512];
  std::snprintf(text, sizeof text, "%s %s", error, detail);
  if ((relay->carrow_flags & RELAY_CARROW_MASTER) != 0) {
    agent_update_status(relay->serial, -1, text);
  } else {
    KX_syslog(KX_LOG_ERROR, "%s Relay %s: %s error: %s", relay->type == RELAY_TYPE_DEVICE ? "Device" : "Server",
              relay->serial, "Configuration", text);
    add_failed_status(relay, "ERROR", "%s", text);
  }
  relay_detach(relay, "config error", 4, 0);
}

void create_relay(const RelayMapEntry* r) {
  std::uint8_t kind = 0;
  if (std::strcmp(r->proto, "TCP") == 0) {
    kind = RELAY_KIND_TCP;
  } else if (std::strcmp(r->proto, "UDP") == 0) {
    kind = RELAY_KIND_UDP;
  } else if (std::strcmp(r->proto, "TCP/UDP") == 0) {
    kind = RELAY_KIND_BOTH;
  } else {
    // A record with any other protocol text is passed over without a message, before it takes a
    // slot.
    return;
  }
  StaticRelay* relay = take_slot();
  if (relay == nullptr) {
    KX_syslog(KX_LOG_ERROR, "Too many relays -- skipped %s (%s)", r->sn, r->proto);
    return;
  }
  const RecordAddresses a = record_addresses(r);
  const int index = relay->index;
  // The whole slot is wiped, so whatever a former relay owned must have been released by its
  // detach. The index is the slot's place in the table and is carried across.
  std::memset(static_cast<void*>(relay), 0, sizeof *relay);
  relay->index = index;
  relay->serial = KX_strdup(r->sn);
  relay->kind = kind;
  relay->type = r->type;
  relay->carrow_flags = r->carrow_flags;
  relay->module_type = RELAY_MODULE_TYPE;
  relay->protocol = kind;
  relay->ping = r->ping;
  relay->restricted = r->restr;
  relay->configured_limit = r->max;
  relay->idle_timeout = r->tmo;
  relay->target_port = -1;
  if (r->pre_approved != 0) relay->flags |= RELAY_FLAG_PRE_APPROVED | RELAY_FLAG_APPROVED;
  // The mark is tested on the text after the '^' was stripped, so hqa "^[host" is both debugged
  // and hidden. split_hqa skips the '[' when it takes the host.
  if (a.hqa[0] == '[') relay->flags |= RELAY_FLAG_HIDDEN;
  if (a.debug) relay->flags |= RELAY_FLAG_DEBUG;
  relay->protocol_text = own(r->proto);
  relay->local_text = own(a.loc);
  relay->remote_text = own(a.hqa);
  relay->datagram_source = own(a.datagram_source);
  relay->name = own(r->name);
  relay->iface = own(r->iface);
  relay->comment = own(r->comment);
  relay->source_text = own(r->source_address);
  if (relay->source_text != nullptr) dotted(relay->source_text, &relay->source_ip);
  relay->start_time = uptime_seconds();
  relay->module_subtype = relay->type == RELAY_TYPE_DEVICE ? RELAY_SUBTYPE_DEVICE : RELAY_SUBTYPE_SERVER;
  if (relay->serial == nullptr) {
    // Without its serial the slot counts as free: nothing of it can be kept.
    relay_detach(relay, "config error", 4, 0);
    KX_syslog(KX_LOG_ERROR, "Too many relays -- skipped %s (%s)", r->sn, r->proto);
    return;
  }

  const char* error = nullptr;
  const char* detail = nullptr;
  // The error texts live in a static buffer of the parser and must be used before its next call.
  if (relay_parse_addresses(relay, a.loc, a.hqa, &error, &detail) == 0) {
    config_error(relay, error, detail);
    return;
  }

  // A Carrow master always gets the full session table; the record's limit is kept apart in
  // carrow_limit.
  if ((relay->carrow_flags & RELAY_CARROW_MASTER) != 0) {
    relay->session_limit = RELAY_SESSIONS_MAX;
    relay->carrow_limit = r->max;
  } else {
    int limit = r->max;
    // Values below 1 mean the default: 5 for a UDP relay, the maximum for the others. Larger
    // values are cut to the maximum, so max 0 on a UDP relay gives 5.
    if (limit < 1) limit = kind == RELAY_KIND_UDP ? 5 : RELAY_SESSIONS_MAX;
    if (limit > RELAY_SESSIONS_MAX) limit = RELAY_SESSIONS_MAX;
    relay->session_limit = limit;
  }
  relay->backlog_limit = RELAY_BACKLOG_MAX;
  relay_init_sessions(relay);

  int attach = 1;
  // With ping configured, the device has to be known as reachable first. Unless the registration
  // returns a positive value, the relay is not attached now but stays in RELAY_STATE_WAIT_DEVICE,
  // and it still counts as seen below.
  if (relay->type == RELAY_TYPE_DEVICE && relay->ping != 0 && relay->target_host != nullptr) {
    relay->state = RELAY_STATE_WAIT_DEVICE;
    attach = register_ping_target(relay->target.sin_addr.s_addr, 0, relay_ping_response, relay_active, relay,
                                  PING_MODE_HOST, relay_debug(relay)) > 0
                 ? 1
                 : 0;
  }
  if (attach != 0 && relay_attach(relay) == 0) {
    relay->state = RELAY_STATE_DOWN;
    relay_detach(relay, "config error", 4, 0);
    return;
  }
  mark_seen(relay);
}

// Opens every listed port for each protocol the relay wants; a port with mask 3 is opened for both
// on a TCP/UDP relay. One opened port is enough to set the protocol's flag, so a port that is
// taken does not stop the others. Only a relay with no socket at all is detached.
void start_server_relay(StaticRelay* relay) {
  KX_syslog(KX_LOG_INFO, "Starting Server %s Relay: %s:%d --> %s:%d (max %d, tmo %d)", relay->protocol_text,
            relay->target_host != nullptr ? relay->target_host : "*", relay->target_port,
            text_or_empty(relay->remote_host), relay->remote_port, relay->session_limit, relay->idle_timeout);
  const struct {
    int protocol;
    std::uint8_t mask;
    std::uint8_t flag;
    bool wanted;
  } kinds[] = {{0, 1, RELAY_SOCK_TCP, relay->kind == RELAY_KIND_TCP || relay->kind == RELAY_KIND_BOTH},
               {1, 2, RELAY_SOCK_UDP, relay->kind == RELAY_KIND_UDP || relay->kind == RELAY_KIND_BOTH}};
  for (const auto& k : kinds) {
    if (!k.wanted) continue;
    bool opened = false;
    for (int i = 0; i < relay->server_port_count; ++i) {
      if ((relay->server_ports[i].mask & k.mask) != 0 && open_server_sock(relay, k.protocol, relay->server_ports[i].port) != 0) {
        opened = true;
      }
    }
    if (opened) relay->socket_flags |= k.flag;
  }
  if ((relay->socket_flags & (RELAY_SOCK_TCP | RELAY_SOCK_UDP)) == 0) relay_detach(relay, "server setup error", 4, 0);
}

bool has_free_session(const StaticRelay* relay) { return relay->active_sessions < relay->session_limit; }

// Walks the links rather than the relays, so the head needs no special case. A relay that is not
// in the list is left alone.
void expiry_remove(StaticRelay* relay) {
  for (StaticRelay** p = &expiry_list; *p != nullptr; p = &(*p)->next_expiry) {
    if (*p == relay) {
      *p = relay->next_expiry;
      relay->next_expiry = nullptr;
      return;
    }
  }
}

// Takes the first backlogged connection of a ready relay with a free session.
void retry_backlog(StaticRelay* relay) {
  RelayBacklogEntry* entry = relay->backlog;
  relay->backlog = entry->next;
  const bool dynamic = (relay->socket_flags & RELAY_SOCK_DYNAMIC) != 0;
  // A dynamic relay has no fixed remote end, so the address the client originally connected to is
  // used; otherwise null leaves the relay's own remote address in force.
  const UiAddress* remote = dynamic ? make_ui_address(reinterpret_cast<const sockaddr*>(&entry->local), nullptr) : nullptr;
  int session = -1;
  const int result = ui_connect_remote(relay, entry->fd, &entry->client, remote, dynamic ? 0x20 : 0, &session);
  if (relay_debug(relay) != 0) {
    KX_syslog(KX_LOG_DEBUG, "%s: try backlog from %s", relay->serial, ip_text(entry->client.sin_addr.s_addr));
  }
  // The session index is meaningful only for a positive result. On 0 the client is closed here,
  // whereas relay_connect_stream would put it in the backlog.
  if (result > 0) {
    RelaySession& s = relay->sessions[session];
    s.client = entry->client;
    s.ftp_mode = static_cast<std::uint8_t>(entry->ftp);
    if (entry->ftp != 0 && dynamic) s.local_address = ntohl(entry->local.sin_addr.s_addr);
  } else if (result == 0) {
    close(entry->fd);
  }
  KX_free(entry);
}

// The relay that takes a client of a listener: a source-address match, else
// an address match, else a wildcard match; among equals the oldest owner.
StaticRelay* find_relay_module(ServerListener* listener, const sockaddr_in* client, sockaddr_in* local) {
  StaticRelay* address_match = nullptr;
  StaticRelay* wildcard_match = nullptr;
  // The range is held in host byte order, while source_ip stays in network order like the socket
  // address; hence only this value is converted.
  const std::uint32_t local_ip = ntohl(local->sin_addr.s_addr);
  for (ListenerOwner* o = listener->owners; o != nullptr; o = o->next) {
    StaticRelay* relay = o->relay;
    if ((relay->flags & RELAY_FLAG_READY) == 0) continue;
    if (relay->source_ip != 0) {
      if (relay->source_ip == client->sin_addr.s_addr) {
        // Replaces an unknown local address with the relay's own, so the caller's log and a
        // dynamic relay's remote address do not carry 0.
        if (local->sin_addr.s_addr == 0) local->sin_addr.s_addr = htonl(relay->virtual_low);
        return relay;
      }
      continue;
    }
    if (relay->virtual_low != 0 && local_ip >= relay->virtual_low && local_ip <= relay->virtual_high) {
      // Both bounds are included. A local address of 0, as from a datagram socket bound to any
      // address, cannot match a range and falls through to the wildcard case.
      address_match = relay;
    } else if (local_ip == 0 || relay->virtual_low == 0) {
      wildcard_match = relay;
    }
  }
  if (address_match != nullptr) return address_match;
  return wildcard_match;
}

// A local client's connection: 0 taken, 1 refused (the caller closes it), -1
// the server link failed.
int relay_connect_stream(StaticRelay* relay, const sockaddr_in* client, const sockaddr_in* local, int fd, int ftp) {
  if (is_authorized_relay_source_addr(relay, client) == 0) return 1;
  if (relay_debug(relay) != 0) KX_syslog(KX_LOG_DEBUG, "%s: accept connection", relay->serial);
  const bool dynamic = (relay->socket_flags & RELAY_SOCK_DYNAMIC) != 0;
  // With clients already waiting, a newcomer has to queue behind them even if a session is free,
  // so that the order of arrival is kept.
  if (has_free_session(relay) && relay->backlog == nullptr) {
    const UiAddress* remote = dynamic ? make_ui_address(reinterpret_cast<const sockaddr*>(local), nullptr) : nullptr;
    int session = -1;
    const int result = ui_connect_remote(relay, fd, client, remote, dynamic ? 0x20 : 0, &session);
    if (result < 0) return -1;
    if (result > 0) {
      RelaySession& s = relay->sessions[session];
      s.client = *client;
      s.ftp_mode = static_cast<std::uint8_t>(ftp);
      if (ftp != 0 && dynamic) s.local_address = ntohl(local->sin_addr.s_addr);
      return 0;
    }
  }
  // Counts the place the new entry would take, starting at 1: with three waiting it is 4, which is
  // refused if backlog_limit is 3.
  int position = 1;
  RelayBacklogEntry** tail = &relay->backlog;
  while (*tail != nullptr) {
    tail = &(*tail)->next;
    ++position;
  }
  if (position > relay->backlog_limit) {
    KX_syslog(KX_LOG_INFO, "%s: backlog full. discard from %s", relay->serial, ip_text(client->sin_addr.s_addr));
    return 1;
  }
  // From here the backlog owns the descriptor, so the caller must not close it after a return of
  // 0. KX_calloc leaves next null, which makes the entry the new tail.
  auto* entry = static_cast<RelayBacklogEntry*>(KX_calloc(1, sizeof(RelayBacklogEntry)));
  if (entry == nullptr) return 1;
  entry->fd = fd;
  entry->client = *client;
  entry->local = *local;
  entry->ftp = ftp;
  *tail = entry;
  if (relay_debug(relay) != 0) {
    KX_syslog(KX_LOG_DEBUG, "%s: add backlog #%d from %s", relay->serial, position, ip_text(client->sin_addr.s_addr));
  }
  return 0;
}

bool local_address_of(int fd, sockaddr_in* out) {
  socklen_t length = sizeof *out;
  return getsockname(fd, reinterpret_cast<sockaddr*>(out), &length) == 0 && out->sin_family == AF_INET;
}

// Datagram answers of the devices on the relays' datagram sessions.
int serve_udp_sessions(StaticRelay* relay, int* ready, WaitSet* ws) {
  for (RelayUdpSession* u = relay->udp_sessions; u != nullptr && *ready > 0; u = u->next) {
    if (u->fd < 0 || ios_wset_isset_socket_r(ws, u->fd) == 0) continue;
    // Counted off as soon as the socket is found ready, even if the datagram is dropped
    // afterwards, so that the loops can stop once every ready socket was handled.
    --*ready;
    std::uint8_t* data = datagram_buffer + kRoomFront;
    sockaddr_in from{};
    socklen_t length = sizeof from;
    const ssize_t n = recvfrom(u->fd, data, RELAY_DATAGRAM_SIZE, 0, reinterpret_cast<sockaddr*>(&from), &length);
    if (n < 0) continue;
    StaticRelay* via = nullptr;
    if (is_authorized_relay_responder_addr(relay, &from) != 0) {
      via = relay;
    } else {
      for (int i = 0; i < hq_relay_count && hq_relay_table[i] != nullptr && via == nullptr; ++i) {
        StaticRelay* other = hq_relay_table[i];
        if (other == relay || other->serial == nullptr || (other->flags & RELAY_FLAG_APPROVED) == 0) continue;
        for (RelayUdpSession* o = other->udp_sessions; o != nullptr; o = o->next) {
          // Another relay qualifies only if it has a session on the same local port and itself
          // accepts this sender.
          if (o->local_port == u->local_port && is_authorized_relay_responder_addr(other, &from) != 0) {
            via = other;
            break;
          }
        }
      }
    }
    if (via == nullptr) {
      if (relay_debug(relay) != 0) {
        KX_syslog(KX_LOG_DEBUG, "%s: Discard resp datagram %d from unknown source %s", relay->serial, static_cast<int>(n),
                  prt_ui_sockaddr(reinterpret_cast<const sockaddr*>(&from)));
      }
      continue;
    }
    if (relay_debug(relay) != 0) {
      if (via == relay) {
        KX_syslog(KX_LOG_DEBUG, "%s: Forward response datagram %d from %s", relay->serial, static_cast<int>(n),
                  prt_ui_sockaddr(reinterpret_cast<const sockaddr*>(&from)));
      } else {
        KX_syslog(KX_LOG_DEBUG, "%s: Forward response datagram %d from %s (via %s)", relay->serial, static_cast<int>(n),
                  prt_ui_sockaddr(reinterpret_cast<const sockaddr*>(&from)), via->serial);
      }
    }
    if (hq_acm_ui_send_datagram(via->module, reinterpret_cast<const UiAddress*>(u->source), nullptr, nullptr, 0, 0,
                                data, static_cast<int>(n)) != 0) {
      return -1;
    }
    // The answer keeps this session alive, but the traffic is counted for the relay it was
    // forwarded through.
    u->last_use = acm_timer_tick;
    via->tx_packets++;
    via->tx_bytes += static_cast<std::uint64_t>(n);
  }
  return 0;
}

// Unlike with accepted TCP connections, the local address comes from the listening socket and may
// be 0, which find_relay_module handles as a wildcard. If it cannot be read at all, address 0 and
// the listener's port stand in. A datagram no relay takes is dropped; only a failing send returns
// -1.
int serve_udp_listeners(int* ready, WaitSet* ws) {
  for (ServerListener* l = relay_udp_listeners; l != nullptr && *ready > 0; l = l->next) {
    if (ios_wset_isset_socket_r(ws, l->fd) == 0) continue;
    --*ready;
    std::uint8_t* data = datagram_buffer + kRoomFront;
    sockaddr_in client{};
    socklen_t length = sizeof client;
    const ssize_t n = recvfrom(l->fd, data, RELAY_DATAGRAM_SIZE, 0, reinterpret_cast<sockaddr*>(&client), &length);
    if (n < 0) continue;
    sockaddr_in local{};
    if (!local_address_of(l->fd, &local)) {
      local = sockaddr_in{};
      local.sin_family = AF_INET;
      local.sin_port = htons(static_cast<std::uint16_t>(l->port));
    }
    StaticRelay* relay = find_relay_module(l, &client, &local);
    char from[32];
    // Copied so that the text does not depend on the later prt_ui_sockaddr call in the same log
    // line.
    zstrncpy(from, prt_ui_sockaddr(reinterpret_cast<const sockaddr*>(&client)), sizeof from);
    if (relay == nullptr) {
      if (KX_debug_level > 6) {
        KX_syslog(KX_LOG_DEBUG, "Discard datagram %s => %s", from, prt_ui_sockaddr(reinterpret_cast<const sockaddr*>(&local)));
      }
      continue;
    }
    if (relay_debug(relay) != 0) {
      KX_syslog(KX_LOG_DEBUG, "%s: Datagram[%d] #%d: %s => %s", relay->serial, static_cast<int>(n), l->fd, from,
                prt_ui_sockaddr(reinterpret_cast<const sockaddr*>(&local)));
    }
    if (relay_send_datagram(relay, &client, &local, data, static_cast<int>(n)) != 0) return -1;
  }
  return 0;
}

// Accepts one connection per ready listener and call; more waiting ones keep the socket readable
// for the next select. The descriptor is closed here whenever no relay takes it, and belongs to
// the relay once relay_connect_stream returns 0.
int serve_tcp_listeners(int* ready, WaitSet* ws) {
  for (ServerListener* l = relay_tcp_listeners; l != nullptr && *ready > 0; l = l->next) {
    if (ios_wset_isset_socket_r(ws, l->fd) == 0) continue;
    --*ready;
    sockaddr_in client{};
    socklen_t length = sizeof client;
    const int fd = accept(l->fd, reinterpret_cast<sockaddr*>(&client), &length);
    if (fd < 0) {
      KX_syslog(KX_LOG_ERROR, "accept failed: err=%d", errno);
      if (KX_debug_level > 6) KX_syslog(KX_LOG_DEBUG, "Discard tcp connection");
      continue;
    }
    sockaddr_in local{};
    // Asked of the accepted socket, not of the listener, because only that one has the concrete
    // address the client connected to.
    if (!local_address_of(fd, &local)) {
      if (KX_debug_level > 6) KX_syslog(KX_LOG_DEBUG, "Discard tcp connection");
      close(fd);
      continue;
    }
    // Port 21 is the FTP control port; the mark travels with the connection, through the backlog
    // if need be, into the session's ftp_mode.
    const int ftp = (ntohs(local.sin_port) == 21 && hq_acm_server_version != 0) ? 1 : 0;
    StaticRelay* relay = find_relay_module(l, &client, &local);
    char from[32];
    zstrncpy(from, prt_ui_sockaddr(reinterpret_cast<const sockaddr*>(&client)), sizeof from);
    if (relay == nullptr) {
      if (KX_debug_level > 6) {
        KX_syslog(KX_LOG_DEBUG, "Discard tcp connection #%d: %s => %s", fd, from,
                  prt_ui_sockaddr(reinterpret_cast<const sockaddr*>(&local)));
      }
      close(fd);
      continue;
    }
    if (relay_debug(relay) != 0) {
      KX_syslog(KX_LOG_DEBUG, "%s: tcp connect #%d: %s => %s", relay->serial, fd, from,
                prt_ui_sockaddr(reinterpret_cast<const sockaddr*>(&local)));
    }
    const int result = relay_connect_stream(relay, &client, &local, fd, ftp);
    if (result < 0) return -1;
    if (result == 1) {
      if (relay_debug(relay) != 0) KX_syslog(KX_LOG_DEBUG, "Discard tcp connection");
      close(fd);
    }
  }
  return 0;
}

}  // namespace

int relay_debug(const StaticRelay* relay) {
  return ((relay->flags & RELAY_FLAG_DEBUG) != 0 || KX_debug_level > 6) ? 1 : 0;
}

// Returns 1 on success and leaves *error and *detail untouched then. On failure they point into a
// static object and hold until the next call.
int relay_parse_addresses(StaticRelay* relay, const char* loc, const char* hqa, const char** error,
                          const char** detail) {
  static ParseError err;
  err = ParseError{};
  if (parse_addresses(relay, loc, hqa, &err)) return 1;
  *error = err.error;
  *detail = err.detail;
  return 0;
}

// A relay already chained is left in place. The list uses a single next_expiry per relay, so
// inserting it twice would close the chain into a loop.
void relay_expiry_add(StaticRelay* relay) {
  for (StaticRelay* r = expiry_list; r != nullptr; r = r->next_expiry) {
    if (r == relay) return;
  }
  relay->next_expiry = expiry_list;
  expiry_list = relay;
}

void relay_expiry_remove(StaticRelay* relay) { expiry_remove(relay); }

// The order matters: old relays are detached before new ones are created, so their slots can be
// reused, and listeners open only when both passes are complete. It returns 0 on every path, even
// when memory runs out.
int HqRelayInitialize() {
  if (hq_relay_call_observer != nullptr) hq_relay_call_observer("HqRelayInitialize");
  if (KX_debug_level > 6) KX_syslog(KX_LOG_DEBUG, "HqRelayInitialize");
  int device_count = 0;
  int server_count = 0;
  int agent_count = 0;
  RelayMapEntry** devices = HqRelayReadMap(RELAY_LIST_DEVICES, &device_count);
  RelayMapEntry** servers = HqRelayReadMap(RELAY_LIST_SERVERS, &server_count);
  RelayMapEntry** agents = HqAgentRelayMap(&agent_count);
  const int total = device_count + server_count + agent_count;
  // One element more than the records, so that the zeroed array ends in null as HqRelayFreeMap and
  // the loop below expect of such lists.
  auto** records = static_cast<RelayMapEntry**>(KX_calloc(static_cast<std::size_t>(total) + 1, sizeof(RelayMapEntry*)));
  if (records == nullptr) {
    HqRelayFreeMap(devices);
    HqRelayFreeMap(servers);
    HqRelayFreeMap(agents);
    return 0;
  }
  // The joined array owns the records; the per-list arrays are freed empty.
  int n = 0;
  for (RelayMapEntry** list : {devices, servers, agents}) {
    for (int i = 0; list != nullptr && list[i] != nullptr; ++i) records[n++] = list[i];
    if (list != nullptr) list[0] = nullptr;
    HqRelayFreeMap(list);
  }

  // This returns before any flag or list is reset, so relays that are already running are left as
  // they are.
  if ((hq_acm_features & 0x2) == 0) {
    if (n > 0) KX_syslog(KX_LOG_WARN, "Corrano has no Traffic Relay support.");
    HqRelayFreeMap(records);
    return 0;
  }

  clear_authorized_addresses();
  relay_reset_failed_status();
  // Relays not marked again by the end of the passes count as removed or failed.
  for (int i = 0; i < hq_relay_count && hq_relay_table[i] != nullptr; ++i) hq_relay_table[i]->flags &= ~RELAY_FLAG_SEEN;
  restricted_mark = false;

  // Pass 1: keep what is unchanged, detach what changed or is disabled.
  for (int i = 0; i < n; ++i) {
    const RelayMapEntry* r = records[i];
    StaticRelay* relay = find_relay(r);
    if (relay == nullptr) continue;
    if (r->disable != 0) {
      relay_detach(relay, "disabled", 4, 0);
      continue;
    }
    const RecordAddresses a = record_addresses(r);
    if (a.debug) {
      // Updated directly, and a.loc and a.hqa no longer contain the '^', so switching debugging on
      // or off does not restart the relay.
      relay->flags |= RELAY_FLAG_DEBUG;
    } else {
      relay->flags &= ~RELAY_FLAG_DEBUG;
    }
    if (unchanged(relay, r, a)) {
      mark_seen(relay);
    } else {
      relay_detach(relay, "reconfig", 5, 30);
    }
  }
  for (int i = 0; i < hq_relay_count && hq_relay_table[i] != nullptr; ++i) {
    StaticRelay* relay = hq_relay_table[i];
    if (relay->serial != nullptr && (relay->flags & RELAY_FLAG_SEEN) == 0) relay_detach(relay, "removed", 4, 0);
  }
  // Runs before the new relays are created, so the table shrinks first and the freed tail is
  // available again.
  release_trailing_slots();

  // Pass 2: the new relays.
  for (int i = 0; i < n; ++i) {
    const RelayMapEntry* r = records[i];
    // A changed record is created anew only if the detach left its old slot without a serial. Of
    // two new records with the same type and serial, the second is skipped once the first exists.
    if (r->disable != 0 || find_relay(r) != nullptr) continue;
    create_relay(r);
  }

  // Final pass: authorized sources and the server relays' listeners.
  for (int i = 0; i < hq_relay_count && hq_relay_table[i] != nullptr; ++i) {
    StaticRelay* relay = hq_relay_table[i];
    if (relay->serial == nullptr || (relay->flags & RELAY_FLAG_SEEN) == 0) continue;
    // If any relay is restricted, the targets of all seen device relays are authorized, not just
    // its own; this is why the decision waits for the complete restricted_mark.
    if (restricted_mark && relay->type == RELAY_TYPE_DEVICE && relay->target_host != nullptr) {
      add_authorized_address(&relay->target.sin_addr.s_addr);
    }
    // An unchanged server relay still has its listeners open and must not open them again.
    // RELAY_SOCK_DYNAMIC shares the same flags field, so just the two protocol bits are tested.
    if (relay->type == RELAY_TYPE_SERVER && (relay->socket_flags & (RELAY_SOCK_TCP | RELAY_SOCK_UDP)) == 0) {
      start_server_relay(relay);
    }
  }
  HqRelayFreeMap(records);
  if (restricted_mark) HqAgentAddTargets();
  return 0;
}

// Every relay is detached before the first slot is freed, so the table holds no dangling entry
// while relay_detach runs. The expiry list is dropped up front, since its members go away here.
void HqRelayDeinitialize() {
  if (hq_relay_call_observer != nullptr) hq_relay_call_observer("HqRelayDeinitialize");
  if (KX_debug_level > 6) KX_syslog(KX_LOG_DEBUG, "HqRelayDeinitialize %d", hq_relay_count);
  expiry_list = nullptr;
  const bool access = (hq_access & HQ_ACCESS_RELAYS) != 0;
  for (int i = 0; i < hq_relay_count && hq_relay_table[i] != nullptr; ++i) {
    relay_detach(hq_relay_table[i], "Shutdown", access ? 3 : 4, access ? 150 : 0);
  }
  for (int i = 0; i < hq_relay_count; ++i) {
    KX_free(hq_relay_table[i]);
    hq_relay_table[i] = nullptr;
  }
  hq_relay_count = 0;
  clear_authorized_addresses();
}

// Besides filling the set, this moves waiting clients on: each ready relay with a free session
// gets one backlog entry tried per call. It returns the highest descriptor held by the set.
int HqRelaySetFdMasks(WaitSet* ws) {
  if (hq_relay_call_observer != nullptr) hq_relay_call_observer("HqRelaySetFdMasks");
  for (ServerListener* list : {relay_tcp_listeners, relay_udp_listeners}) {
    for (ServerListener* l = list; l != nullptr; l = l->next) {
      // Which owner takes a client of a shared listener is known only after the receive or accept,
      // so it is watched as soon as one owner is approved. A single owner without a free session
      // leaves it unwatched, and clients then wait in the kernel's queue.
      const bool shared = l->owners != nullptr && l->owners->next != nullptr;
      for (ListenerOwner* o = l->owners; o != nullptr; o = o->next) {
        if ((o->relay->flags & RELAY_FLAG_APPROVED) != 0 && (shared || has_free_session(o->relay))) {
          ios_wset_add_socket_r(ws, l->fd);
          // One suitable owner is enough; going on would add the same socket again.
          break;
        }
      }
    }
  }
  for (int i = 0; i < hq_relay_count && hq_relay_table[i] != nullptr; ++i) {
    StaticRelay* relay = hq_relay_table[i];
    if (relay->serial == nullptr) continue;
    for (RelayUdpSession* u = relay->udp_sessions; u != nullptr; u = u->next) {
      if (u->fd >= 0) ios_wset_add_socket_r(ws, u->fd);
    }
    // FTP data listeners are left out while older clients wait in the backlog, so that they do not
    // overtake them.
    if ((relay->flags & RELAY_FLAG_APPROVED) != 0 && has_free_session(relay) && relay->backlog == nullptr) {
      for (RelayFtpListener* f = relay->ftp_listeners; f != nullptr; f = f->next) ios_wset_add_socket_r(ws, f->fd);
    }
    if ((relay->flags & RELAY_FLAG_READY) != 0 && has_free_session(relay) && relay->backlog != nullptr) {
      retry_backlog(relay);
    }
  }
  return ws->highest;
}

// Answers on existing sessions and FTP listeners go before new clients. Every stage lowers the
// same count and the work ends when it reaches 0. A return of -1 means the server link failed, and
// *ready_count is then not updated.
int HqRelayHandleFdMasks(int* ready_count, WaitSet* ws) {
  if (hq_relay_call_observer != nullptr) hq_relay_call_observer("HqRelayHandleFdMasks");
  int ready = *ready_count;
  for (int i = 0; i < hq_relay_count && hq_relay_table[i] != nullptr && ready > 0; ++i) {
    StaticRelay* relay = hq_relay_table[i];
    if (relay->serial == nullptr || (relay->flags & RELAY_FLAG_APPROVED) == 0) continue;
    if (serve_udp_sessions(relay, &ready, ws) != 0) return -1;
    if (ready > 0 && relay_ftp_serve_listeners(relay, &ready, ws) != 0) return -1;
  }
  if (ready > 0 && serve_udp_listeners(&ready, ws) != 0) return -1;
  if (ready > 0 && serve_tcp_listeners(&ready, ws) != 0) return -1;
  *ready_count = ready;
  return 0;
}

void HqRelayTick() {
  if (hq_relay_call_observer != nullptr) hq_relay_call_observer("HqRelayTick");
  if (hq_relay_reinit_countdown > 0) {
    if (--hq_relay_reinit_countdown == 0) {
      // The rest of this tick is skipped after a reconciliation, so expiry and retries continue
      // with the next one.
      HqRelayInitialize();
      return;
    }
  }
  for (int i = 0; i < hq_relay_count && hq_relay_table[i] != nullptr; ++i) {
    if (hq_relay_table[i]->serial != nullptr && hq_relay_table[i]->ftp_listeners != nullptr) {
      relay_ftp_expire(hq_relay_table[i]);
    }
  }
  for (StaticRelay** p = &expiry_list; *p != nullptr;) {
    StaticRelay* relay = *p;
    for (RelayUdpSession** u = &relay->udp_sessions; *u != nullptr;) {
      RelayUdpSession* s = *u;
      // The unsigned difference stays right when the tick counter wraps: last use at 0xFFFFFFFE
      // and a tick of 3 give 5.
      if (acm_timer_tick - s->last_use >= static_cast<std::uint32_t>(relay->idle_timeout)) {
        *u = s->next;
        if (s->fd >= 0) close(s->fd);
        KX_free(s);
        // Gives the session back, so a listener that was left unwatched for lack of one is added
        // again by HqRelaySetFdMasks.
        relay->active_sessions--;
      } else {
        u = &s->next;
      }
    }
    // A relay stays in the list only while it has datagram sessions. When it leaves, p keeps its
    // place, because the link it points to already leads to the next relay.
    if (relay->udp_sessions == nullptr) {
      *p = relay->next_expiry;
      relay->next_expiry = nullptr;
    } else {
      p = &relay->next_expiry;
    }
  }
  if (hq_relay_retry_countdown > 0) {
    hq_relay_retry_countdown -= 10;
    // A value that is not a multiple of 10 is rounded up in ticks: 25 goes to 15, 5 and -5, so it
    // fires on the third.
    if (hq_relay_retry_countdown <= 0) {
      hq_relay_retry_countdown = 0;
      for (int i = 0; i < hq_relay_count && hq_relay_table[i] != nullptr; ++i) {
        StaticRelay* relay = hq_relay_table[i];
        if (relay->serial == nullptr || relay->type != RELAY_TYPE_DEVICE || relay->remote_address == nullptr) continue;
        const int s = relay->state;
        // Just these states qualify for a retry, so relays that are working or still being set up
        // are not disturbed.
        if (s != 8 && s != 10 && s != 11 && s != 12) continue;
        if (relay_debug(relay) != 0) KX_syslog(KX_LOG_DEBUG, "%s: retry create remote server", relay->serial);
        // On success the relay moves to RELAY_STATE_CREATING and no longer qualifies; on failure
        // the state is kept, so a later countdown tries it again.
        if (setup_remote_server(relay, nullptr, 0, relay->protocol) == 0) relay->state = RELAY_STATE_CREATING;
      }
    }
  }
}
