// Dynamic TCP relays of remote-user sessions: the relay-list records that tell
// a client what it may reach, the TCP relays it then opens to devices
// (commands 0-3 of the session protocol), and the server relays through which
// devices reach the client's side (listeners, command 12, and the datagrams
// of UDP server relays as command 4). See agent_sessions.h.
#include <arpa/inet.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "agents/agent_channels.h"
#include "agents/agent_manager.h"
#include "agents/agent_sessions.h"
#include "agents/data_tunnel.h"
#include "agents/interface_info.h"
#include "agents/relay_rewrite.h"
#include "core/approval.h"
#include "core/net/ios.h"
#include "core/net/ipv4_util.h"
#include "core/lib/kx_alloc.h"
#include "core/lib/kx_syslog.h"
#include "core/main_loop.h"
#include "link/acm_channel.h"
#include "link/acm_message.h"
#include "link/acm_module.h"
#include "link/hq_net.h"
#include "link/ui_address.h"
#include "agents/agents.h"
#include "relays/authorized_sources.h"
#include "webui/http_server.h"
#include "platform/vx/vx.h"

namespace {

// Sending happens between records, so no record is split across two messages. The callers compare
// the pending byte count with this limit before they build the next record.
constexpr int kListFlush = 3584;    // pending list bytes sent before a new record
// The room must hold what is pending below the flush limit plus one more record. A device record's
// ranges end at byte 3582 at the latest, the ids add 4, the type 48, and the name, comment and
// service text up to 256 each: 4402 bytes. With 3583 pending that makes 7985, which still fits in
// 8192. Raising the flush limit or adding fields needs this sum again.
constexpr int kListRoom = 8192;
// A relay with this bit is read even while the session or its link is held. Its output then goes
// to the forward queue in dynrly_deliver, and a hold command from the client for this one relay is
// ignored.
constexpr std::uint16_t kBcastNoHold = 0x4;
constexpr std::uint16_t kBcastNoFlow = 0x8;
constexpr std::uint16_t kBcastNoDelayOff = 0x40;

// The list messages are built in place: room for the link's own framing, the message header, the
// records, and room behind. There is one buffer for all sessions, so a list must be sent before
// another one is begun.
alignas(8) std::uint8_t g_list[ACM_ROOM_FRONT + ACM_HEADER_SIZE + kListRoom + ACM_ROOM_BACK];
AcmMessageHeader* const g_list_header = reinterpret_cast<AcmMessageHeader*>(g_list + ACM_ROOM_FRONT);
std::uint8_t* const g_list_payload = g_list + ACM_ROOM_FRONT + ACM_HEADER_SIZE;

// Shared by all relays for fresh device data and for elements taken from a forward queue. Its
// contents last only until the next read or drain, and the space in front of the data is where
// dynrly_send_data puts the header.
alignas(8) std::uint8_t g_read[ACM_ROOM_FRONT + ACM_HEADER_SIZE + AGENT_READ_SIZE + ACM_ROOM_BACK];
std::uint8_t* const g_read_data = g_read + ACM_ROOM_FRONT + ACM_HEADER_SIZE;

alignas(8) std::uint8_t g_small[ACM_ROOM_FRONT + ACM_HEADER_SIZE + 16 + ACM_ROOM_BACK];
AcmMessageHeader* const g_small_header = reinterpret_cast<AcmMessageHeader*>(g_small + ACM_ROOM_FRONT);

// The session protocol reuses the link header's fields: the command travels in flags, the session
// number in module and the result or phase in status. dynrly_relay_command reads them back the
// same way. Zeroing comes first so that fields not set here go out as 0.
void fill(AcmMessageHeader* h, std::uint8_t command, std::uint8_t status, int session, std::uint16_t channel) {
  std::memset(h, 0, ACM_HEADER_SIZE);
  h->opcode = ACM_OP_DYNAMIC_RELAY;
  h->status = status;
  h->flags = command;
  h->module = static_cast<std::uint8_t>(session);
  acm_set_channel(h, channel);
}

// Sends a message that is a header alone. A result other than 0 means the link did not take it,
// and callers on the ready path pass that up as 1.
int notify(NetHandle* link, std::uint8_t command, std::uint8_t status, int session, std::uint16_t channel) {
  fill(g_small_header, command, status, session, channel);
  return hq_acm_dynrly_send_data(link, g_small_header, 0);
}

// The session's bit in an agent's session_mask. The index has to stay below 32, the width of the
// mask.
std::uint32_t session_bit(const DynamicRelaySession* s) { return 1u << s->index; }

// Little-endian and byte by byte, because record fields lie at offsets without alignment, such as
// the relay key at 6. 0x1234 becomes the bytes 34 12.
void put16(std::uint8_t* p, unsigned v) {
  p[0] = static_cast<std::uint8_t>(v);
  p[1] = static_cast<std::uint8_t>(v >> 8);
}
void put32(std::uint8_t* p, std::uint32_t v) {
  put16(p, v & 0xFFFF);
  put16(p + 2, v >> 16);
}
std::uint32_t get32(const std::uint8_t* p) {
  return static_cast<std::uint32_t>(p[0]) | static_cast<std::uint32_t>(p[1]) << 8 |
         static_cast<std::uint32_t>(p[2]) << 16 | static_cast<std::uint32_t>(p[3]) << 24;
}

// A length byte and the text, the field padded to (L + 4) rounded down to a
// multiple of 4 bytes; the field's size.
int put_padded(std::uint8_t* p, const char* text) {
  // The size counts the length byte, so a zero byte always follows the text when it is shorter
  // than the field: "abc" has length 3 and takes 4 bytes, "abcd" takes 8. An empty or absent text
  // takes 4 zero bytes, and a text over 255 is cut to fit the length byte.
  const std::size_t n = text != nullptr ? std::strlen(text) : 0;
  const int l = n > 255 ? 255 : static_cast<int>(n);
  const int size = (l + 4) / 4 * 4;
  std::memset(p, 0, static_cast<std::size_t>(size));
  p[0] = static_cast<std::uint8_t>(l);
  if (l > 0) std::memcpy(p + 1, text, static_cast<std::size_t>(l));
  return size;
}

// "a.b.c.d[/prefix][:ports]": the address, its prefix (-1 when none) and the
// ports text (none when absent). False when the address does not parse.
bool split_address(const char* text, std::uint32_t* address, int* prefix, const char** ports) {
  char host[64];
  const char* colon = std::strchr(text, ':');
  const std::size_t head = colon != nullptr ? static_cast<std::size_t>(colon - text) : std::strlen(text);
  if (head == 0 || head >= sizeof host) return false;
  std::memcpy(host, text, head);
  host[head] = '\0';
  *prefix = -1;
  if (char* slash = std::strchr(host, '/')) {
    *slash = '\0';
    char* end = nullptr;
    const long v = std::strtol(slash + 1, &end, 10);
    // Refuses an empty prefix, trailing characters and values outside 0 to 32, so prefix_mask only
    // sees numbers it can shift by.
    if (end == slash + 1 || *end != '\0' || v < 0 || v > 32) return false;
    *prefix = static_cast<int>(v);
  }
  in_addr a{};
  if (KX_inet_aton(host, &a) == 0) return false;
  *address = a.s_addr;
  *ports = colon != nullptr ? colon + 1 : nullptr;
  return true;
}

// The next "p" or "p-q" of a port list; false at its end or at a bad entry.
bool next_range(const char** cursor, unsigned* low, unsigned* high) {
  // From "80,445-443" the first call gives 80 to 80 and leaves the cursor at "445-443"; the second
  // gives 443 to 445, the ends put in order; the third finds the end. A bad entry returns false
  // without moving the cursor, so the entries behind it are not used. A null cursor counts as an
  // empty list.
  const char* p = *cursor;
  if (p == nullptr || *p == '\0') return false;
  char* end = nullptr;
  const unsigned long a = std::strtoul(p, &end, 10);
  if (end == p || a > 65535) return false;
  unsigned long b = a;
  if (*end == '-') {
    const char* q = end + 1;
    b = std::strtoul(q, &end, 10);
    if (end == q || b > 65535) return false;
  }
  // Steps over one comma. Anything else behind the number except the end of the text makes the
  // entry bad.
  if (*end == ',') ++end;
  else if (*end != '\0') return false;
  *cursor = end;
  *low = static_cast<unsigned>(a < b ? a : b);
  *high = static_cast<unsigned>(a < b ? b : a);
  return true;
}

// The mask in network order. For 24 the shift leaves 0xFF, and its complement is 0xFFFFFF00. 32 is
// handled apart because shifting a 32-bit value by its full width is undefined.
std::uint32_t prefix_mask(int prefix) {
  return prefix <= 0 ? 0 : htonl(prefix >= 32 ? 0xFFFFFFFFu : ~(0xFFFFFFFFu >> prefix));
}

// Counts the record bytes that wait in g_list. The bytes themselves are in the global buffer, so
// only one of these may be in use at a time.
struct ListBuffer {
  DynamicRelaySession* session;
  int pending = 0;
  int send() {
    if (pending == 0) return 0;
    fill(g_list_header, DYNRLY_CMD_SESSION_OPEN, 0, session->index, 0);
    const int r = hq_acm_dynrly_send_data(session->control_link, g_list_header, pending);
    // Cleared even when the send failed, so that the next record starts at the front of the buffer
    // and the total stays within its room.
    pending = 0;
    return r;
  }
};

// Writes one 'D' record for a device relay or 'S' record for a server relay;
// its length, 0 when dropped.
int device_record(std::uint8_t* r, DeviceAgent* agent, AgentRelay* relay, int number, DynamicRelaySession* s,
                  bool exclusive_listing, const DynamicRelaySession* holder) {
  // Besides writing the record, this prepares the relay for use: key, protocol number, subnet,
  // mask, port ranges and interface are set here, and relay_open, dynrly_validate_target and the
  // server listeners rely on them. A relay has to be listed before it can carry anything.
  if (relay->protocol != nullptr && std::strcmp(relay->protocol, "TCP") != 0 && std::strcmp(relay->protocol, "UDP") != 0) {
    KX_syslog(KX_LOG_ERROR, "Bad protocol in agent relay");
    return 0;
  }
  // Device relays over TCP and UDP, and server relays of both protocols. A
  // client of version 0 knows no server relays, and an FTP server relay
  // needs its server side.
  const bool server = relay->kind == AGENT_RELAY_SERVER;
  const bool udp = relay->protocol != nullptr && std::strcmp(relay->protocol, "UDP") == 0;
  if (relay->kind != AGENT_RELAY_DEVICE && !server) return 0;
  if (server && (s->version == 0 || (relay->protocol_options & 0x6) == 0x2)) return 0;
  if (relay->local_address == nullptr || relay->local_address[0] == '\0') {
    KX_syslog(KX_LOG_ERROR, "No device address in agent relay");
    return 0;
  }
  // The local address is the device in both kinds of relay. A server relay's device address later
  // decides which peers may connect to its listeners.
  std::uint32_t device = 0;
  int prefix = -1;
  const char* ports = nullptr;
  if (!split_address(relay->local_address, &device, &prefix, &ports)) {
    KX_syslog(KX_LOG_ERROR, "Bad device address '%s' in agent relay", relay->local_address);
    return 0;
  }
  // A device relay without a separate remote address is shown to the client under the device's own
  // address. A server relay starts with none.
  std::uint32_t remote = server ? 0 : device;
  const char* remote_ports = nullptr;
  if (const char* text = relay->remote_address) {
    int rp = -1;
    std::uint32_t ra = 0;
    if (server && (text[0] == '\0' || text[0] == ':')) {
      // No host part: the client side chooses where the connection goes.
      remote_ports = text[0] == ':' ? text + 1 : nullptr;
    } else if (!split_address(text, &ra, &rp, &remote_ports) || (ra == 0 && !server)) {
      KX_syslog(KX_LOG_ERROR, "Bad \"Address on Tessen\" '%s' in agent relay", text);
      return 0;
    } else {
      remote = ra;
    }
  }
  if (server) {
    // The ports of a server relay are those of its remote address, those of a device relay come
    // from its local address. Ports written in a device relay's remote address are checked for
    // nothing and not used.
    ports = remote_ports;
    ++s->server_relays_offered;
  }
  // The key packs process id, table slot and relay number: process 5, slot 3, relay 2 gives
  // 0x00050302. relay_open takes it apart in the same way and compares it with the stored one. A
  // key other than 0 also marks the relay as listed, which install_server_relays tests.
  relay->relay_key = static_cast<std::uint32_t>(agent->pid) << 16 | static_cast<std::uint32_t>(agent->index & 0xFF) << 8 |
                     static_cast<std::uint32_t>(number & 0xFF);
  relay->protocol_number = udp ? 1 : 0;
  // A hack level above the session's own level is switched off as a whole, not lowered to what the
  // session has.
  relay->effective_hack_level = relay->hack_level <= s->level ? relay->hack_level : 0;
  relay->remote_ip = relay->remote_address != nullptr ? remote : 0;
  // Kept for datagram_ready, which names this interface's address as the destination of the
  // datagrams a device sends.
  relay->interface = get_dev_info(device);
  // The fixed part is 42 bytes long and the ranges start behind it. Fields that are not set below
  // go out as 0.
  std::memset(r, 0, 42);
  r[2] = server ? 'S' : 'D';
  put16(r + 4, static_cast<unsigned>(agent->module != nullptr ? agent->module->index : 0));
  put32(r + 6, relay->relay_key);
  put16(r + 10, relay->protocol_number);
  r[12] = relay->connection_limit;
  r[14] = relay->options;
  r[15] = relay->protocol_options;
  put16(r + 16, relay->idle_timeout);
  r[19] = 1;
  r[20] = 10;
  // Bit 0 says the device is online, bit 1 that the agent is in debug, bit 2 that another session
  // holds it.
  r[21] = static_cast<std::uint8_t>((agent->status != nullptr && agent->status->online != 0 ? 1 : 0) |
                                    ((agent->flags & AGENT_FLAG_DEBUG) != 0 ? 2 : 0) | (exclusive_listing ? 4 : 0));
  // The holder is known to exist here: agent_dynrly_list asks for an exclusive listing only when
  // the agent has a holding session.
  if (exclusive_listing) r[22] = holder->index;
  else if ((relay->protocol_options & 0x1) != 0) r[22] = static_cast<std::uint8_t>(prefix < 0 ? 32 : prefix);
  r[23] = relay->effective_hack_level;
  std::memcpy(r + 32, &device, 4);
  std::memcpy(r + 36, &remote, 4);
  r[40] = static_cast<std::uint8_t>(prefix < 0 ? 32 : prefix);
  int n = 0;
  int at = 42;
  // Only a missing list or one starting with '*' means every port. An address that ends in a bare
  // ':' gives an empty list, which stores no range, and dynrly_validate_target then refuses each
  // port.
  const bool every_port = ports == nullptr || ports[0] == '*';
  // An FTP relay's record names no ranges for an old client; the relay still
  // allows only its own.
  const bool all = every_port || ((relay->protocol_options & 0x2) != 0 && s->version <= 3);
  // The ranges belong to the relay and come from its configuration, so the first listing fills the
  // table and later ones, for whatever session, only write the record.
  const bool store = relay->range_count == 0;
  unsigned low = 0;
  unsigned high = 0;
  const char* cursor = every_port ? nullptr : ports;
  // Two ends: the list is used up or has a bad entry, or the record has reached its size limit.
  // With every port the cursor is null and the body never runs.
  while (next_range(&cursor, &low, &high) && at + 4 < kListFlush) {
    if (!all) {
      put16(r + at, low);
      put16(r + at + 2, high);
      at += 4;
      ++n;
    }
    if (!store) continue;
    // Only what the configuration names is allowed: a list longer than the
    // table keeps its first ranges.
    if (relay->range_count < AGENT_RELAY_RANGES) {
      relay->ranges[relay->range_count][0] = static_cast<std::uint16_t>(low);
      relay->ranges[relay->range_count][1] = static_cast<std::uint16_t>(high);
      ++relay->range_count;
    } else if (relay->range_count == AGENT_RELAY_RANGES) {
      KX_syslog(KX_LOG_WARN, "Agent relay %s: more than %d port ranges, the first %d kept", relay->local_address,
                AGENT_RELAY_RANGES, AGENT_RELAY_RANGES);
      // The count goes one past the table so that neither branch is taken again and the warning
      // appears once per listing. With 40 ranges the 33rd logs and sets 33, and the rest pass by.
      // The count is put back to 32 after the loop.
      relay->range_count = AGENT_RELAY_RANGES + 1;
    }
  }
  if (relay->range_count > AGENT_RELAY_RANGES) relay->range_count = AGENT_RELAY_RANGES;
  r[18] = static_cast<std::uint8_t>(n);
  if (device != 0) {
    relay->mask = prefix_mask(prefix < 0 ? 32 : prefix);
    relay->subnet = device & relay->mask;
  }
  if (relay->range_count == 0 && every_port) {
    // "*" or no port list: the relay reaches every port of its device.
    relay->ranges[0][0] = 0;
    relay->ranges[0][1] = 65535;
    relay->range_count = 1;
  }
  put16(r + at, agent->status != nullptr ? agent->status->vendor_id : 0);
  put16(r + at + 2, agent->status != nullptr ? agent->status->product_id : 0);
  at += 4;
  at += put_padded(r + at, agent->type);
  at += put_padded(r + at, agent->name);
  // A client of version 0 gets the comment and the first service inside this record, because
  // agent_dynrly_list writes separate 'U' and 'C' records only from version 1 on.
  if (s->version == 0) {
    at += put_padded(r + at, agent->comment);
    char service[256] = "";
    if (const AgentService* sv = agent->services) {
      const char* scheme = sv->protocol != nullptr ? sv->protocol : (sv->name != nullptr ? sv->name : "");
      // A leading '-' only marks the service as hidden and is not part of the scheme.
      if (scheme[0] == '-') ++scheme;
      if (sv->path != nullptr && sv->path[0] != '\0') {
        std::snprintf(service, sizeof service, "%.255s:%.254s", scheme, sv->path);
      } else {
        std::snprintf(service, sizeof service, "%.255s", scheme);
      }
    }
    at += put_padded(r + at, service);
  }
  // The length goes in last, when the variable fields are known. It is what lets a reader step
  // from one record to the next in a message.
  put16(r, static_cast<unsigned>(at));
  KX_syslog(KX_LOG_DEBUG, "Agent Relay %s: %s %s %s", relay->protocol != nullptr ? relay->protocol : "tcp",
            relay->remote_address != nullptr ? relay->remote_address : relay->local_address, server ? "<-" : "->",
            relay->local_address);
  return at;
}

// Writes a 'U' record that describes one service as a URL and returns its length, or 0 when no
// port can be found for it. Unlike the relay records its texts are not padded.
int service_record(std::uint8_t* r, const DeviceAgent* agent, AgentService* sv) {
  const char* scheme = sv->protocol != nullptr ? sv->protocol : (sv->name != nullptr ? sv->name : "");
  if (scheme[0] == '-') ++scheme;
  int port = sv->port != nullptr ? std::atoi(sv->port) : ntohs(agent->device.sin_port);
  // A port of 0 also comes from a port text that does not start with a number. The scheme's
  // well-known port is used then, and a scheme without one here gives no record.
  if (port == 0) {
    if (std::strcmp(scheme, "http") == 0) port = 80;
    else if (std::strcmp(scheme, "https") == 0) port = 443;
    else if (std::strcmp(scheme, "telnet") == 0) port = 23;
    else if (std::strcmp(scheme, "ssh") == 0) port = 22;
    else return 0;
  }
  // Both texts are cut to 255 so that their lengths fit in the single byte in front of each.
  const std::size_t n = std::strlen(scheme) > 255 ? 255 : std::strlen(scheme);
  const char* path = sv->path != nullptr ? sv->path : "";
  const std::size_t m = std::strlen(path) > 255 ? 255 : std::strlen(path);
  std::memset(r, 0, 12);
  r[2] = 'U';
  put16(r + 4, static_cast<unsigned>(agent->module != nullptr ? agent->module->index : 0));
  put16(r + 6, static_cast<unsigned>(port));
  r[10] = static_cast<std::uint8_t>(n);
  std::memcpy(r + 11, scheme, n);
  r[11 + n] = static_cast<std::uint8_t>(m);
  std::memcpy(r + 12 + n, path, m);
  // Eleven fixed bytes, the scheme, a length byte and the path. "http" with "index" gives 12 + 4 +
  // 5 = 21: the scheme at 11, the path's length at 15 and the path at 16.
  const int length = static_cast<int>(12 + n + m);
  put16(r, static_cast<unsigned>(length));
  KX_syslog(KX_LOG_DEBUG, "Agent URL %s://%s:%d/%s", scheme, iptoa(agent->device.sin_addr.s_addr), port, path);
  return length;
}

// The cast holds only while the socket record is the first member of the relay.
SessionTcpRelay* relay_of(SocketRecord* record) { return reinterpret_cast<SessionTcpRelay*>(record); }

bool verbose(const SessionTcpRelay* r) { return (r->flags & DYNRLY_RELAY_VERBOSE) != 0; }

// Goes out on the session's data link, which is the tunnel once the traffic has moved there. A
// refusal found while the open command is still being handled is answered by relay_open on the
// link that brought the command.
int answer_open(const SessionTcpRelay* r, std::uint8_t status) {
  r->session->idle = 0;
  return notify(r->session->data_link, DYNRLY_CMD_OPEN, status, r->session->index, r->relay_id);
}

void link_relay(SessionTcpRelay* r) {
  DynamicRelaySession* s = r->session;
  r->prev = nullptr;
  r->next = s->open_relays;
  if (s->open_relays != nullptr) s->open_relays->prev = r;
  s->open_relays = r;
}

void unlink_relay(SessionTcpRelay* r) {
  DynamicRelaySession* s = r->session;
  // The second test leaves the head of the list alone when the relay was not in the list at all,
  // so unlinking such a relay changes nothing there.
  if (r->prev != nullptr) r->prev->next = r->next;
  else if (s->open_relays == r) s->open_relays = r->next;
  if (r->next != nullptr) r->next->prev = r->prev;
  r->next = r->prev = nullptr;
}

void drop_forward_queue(SessionTcpRelay* r) {
  // May run twice for one queue, as it does when dynrly_close follows a drain that emptied it: the
  // count is lowered only while the flag is set, and the flag goes with it.
  flush_write_queue(&r->forward_queue);
  // The count is that of the records marked as having a forward queue.
  if ((r->rec.flags & IOS_FLAG_FORWARD_QUEUE) != 0 && hq_agent_forward_queues > 0) --hq_agent_forward_queues;
  r->rec.flags = static_cast<std::uint8_t>(r->rec.flags & ~IOS_FLAG_FORWARD_QUEUE);
}

std::uint8_t relay_flags(const DeviceAgent* agent, const AgentRelay* relay) {
  return static_cast<std::uint8_t>(((agent->flags & AGENT_FLAG_DEBUG) != 0 ? DYNRLY_RELAY_VERBOSE : 0) |
                                   ((relay->protocol_options & 0x2) != 0 ? DYNRLY_RELAY_FTP : 0) |
                                   ((relay->broadcast_bits & kBcastNoFlow) != 0 ? DYNRLY_RELAY_NO_FLOW : 0));
}

// The class of the link that carries a session's relay traffic: its data
// tunnel once the traffic moved there, else the main server link.
std::uint32_t carrying_class(const DynamicRelaySession* s) {
  // Having a tunnel is not enough, the data link must also point into it: until the traffic has
  // moved, the main link is still the one whose backlog matters.
  return s->tunnel != nullptr && s->data_link == &s->tunnel->link.net ? data_tunnel_class(s->index)
                                                                       : IOS_CLASS_SERVER_LINK;
}

// A connected relay is not read while its client holds the session or the
// link it writes into is backed up.
void hold_with_session(SessionTcpRelay* r) {
  r->rec.hold_classes = ios_session_class(r->session->index) | carrying_class(r->session);
}

// One connection of the agent relay has ended: a server relay's listener
// that stopped at the limit takes connections again.
void release_connection(DynamicRelaySession* s, AgentRelay* relay) {
  // The limit is compared before the count is lowered, because a listener stops at a count equal
  // to the limit. With a limit of 4 the test is true at 4, and the count then drops to 3.
  if (relay->kind == AGENT_RELAY_SERVER && relay->open_connections >= relay->connection_limit) {
    for (ServerRelayListener* l = s->listeners; l != nullptr; l = l->next) {
      if (l->agent_relay != relay) continue;
      KX_syslog(KX_LOG_DEBUG, "tcp server - unhold (%d,%d)", relay->open_connections, relay->connection_limit);
      l->rec.flags = static_cast<std::uint8_t>(l->rec.flags & ~IOS_FLAG_HELD);
      break;
    }
  }
  if (relay->open_connections > 0) --relay->open_connections;
}

int server_answer(DynamicRelaySession* s, const AcmMessageHeader* m, const std::uint8_t* p, int length);

// Finishes a connect, either from the ready callback with the socket's error or straight from
// dynrly_open when the connect succeeded at once. Returns 1 only when the link did not take the
// answer.
int connect_done(SessionTcpRelay* r, int error) {
  DeviceAgent* agent = r->agent;
  if (error != 0) {
    ++agent->failed_connections;
    KX_syslog(KX_LOG_ERROR, "Cannot connect to %s: err=%d", r->agent_relay->local_address, error);
    if (answer_open(r, 1) != 0) return 1;
    dynrly_close(r, 0);
    return 0;
  }
  const std::uint16_t bcast = r->agent_relay->broadcast_bits;
  if ((bcast & kBcastNoDelayOff) == 0) ios_nodelay(&r->rec, 1);
  // The type decides what the next ready call does: as long as it says connecting,
  // dynrly_ios_ready comes back here instead of reading.
  r->rec.type = IOS_TYPE_STREAM;
  if ((bcast & kBcastNoHold) == 0) hold_with_session(r);
  // The relay's value in seconds serves both as the idle time before the first probe and as the
  // interval between probes. With 0 the socket keeps its default.
  if (r->agent_relay->keep_alive != 0) {
    const int on = 1;
    const int seconds = r->agent_relay->keep_alive;
    (void)::setsockopt(r->rec.fd, SOL_SOCKET, SO_KEEPALIVE, &on, sizeof on);
    (void)::setsockopt(r->rec.fd, IPPROTO_TCP, TCP_KEEPIDLE, &seconds, sizeof seconds);
    (void)::setsockopt(r->rec.fd, IPPROTO_TCP, TCP_KEEPINTVL, &seconds, sizeof seconds);
  }
  ++agent->connections;
  if (verbose(r)) KX_syslog(KX_LOG_DEBUG, "RLY\\%04x: Connected to %s", r->relay_id, r->agent_relay->local_address);
  (void)relay_rewrite_connected(r);
  return answer_open(r, 0) != 0 ? 1 : 0;
}

// Puts device output aside for the client while the link cannot take it. The result is 0 even when
// the queue is lost, since that ends this one relay and not the link.
int park(SessionTcpRelay* r, const void* data, int length) {
  // The first parked block marks the record and raises the global count of queues.
  // drop_forward_queue undoes both by looking at the mark.
  if (r->forward_queue == nullptr) {
    r->rec.flags = static_cast<std::uint8_t>((r->rec.flags | IOS_FLAG_FORWARD_QUEUE) & ~IOS_FLAG_AGENT_FORWARD);
    ++hq_agent_forward_queues;
    if (verbose(r)) KX_syslog(KX_LOG_DEBUG, "RLY\\%04x: Use forward queue", r->relay_id);
  }
  if (append_write_queue(&r->forward_queue, data, static_cast<std::size_t>(length)) == 0) {
    // The queue went with its memory: the stream ends here, not with a gap.
    KX_syslog(KX_LOG_ERROR, "RLY\\%04x: forward queue lost (no memory)", r->relay_id);
    // The mark and the count are settled by hand before the close. dynrly_close would otherwise
    // find a marked record and lower the count a second time.
    if (hq_agent_forward_queues > 0) --hq_agent_forward_queues;
    r->rec.flags = static_cast<std::uint8_t>(r->rec.flags & ~IOS_FLAG_FORWARD_QUEUE);
    dynrly_close(r, 0);
    return 0;
  }
  // Past this amount the device is no longer read, so the queue stops growing.
  // dynrly_forward_element lifts the hold at AGENT_FORWARD_RELEASE.
  if (r->forward_queue->total > AGENT_FORWARD_HOLD) r->rec.flags |= IOS_FLAG_HELD;
  if (verbose(r)) {
    KX_syslog(KX_LOG_DEBUG, "RLY\\%04x: Queue len = %zu(%d)", r->relay_id,
              static_cast<std::size_t>(r->forward_queue->total), r->rec.flags & IOS_FLAG_HELD);
  }
  return 0;
}

int device_readable(SessionTcpRelay* r) {
  const ssize_t n = vx_recv(r->rec.fd, g_read_data, AGENT_READ_SIZE, 0);
  // Nothing to read is not an end. A result of 0, the device's orderly close, and any other error
  // both end the relay with status 0, which first sends what is still queued.
  if (n < 0 && vx_errno_would_block(errno)) return 0;
  if (n <= 0) {
    dynrly_close(r, 0);
    return 0;
  }
  ++r->agent->packets_to_server;
  r->agent->bytes_to_server += static_cast<std::uint64_t>(n);
  r->to_client += static_cast<std::uint32_t>(n);
  // For these two handlers the bytes go to the rewriter instead of straight to the client, and its
  // failure ends the relay. Device output of other handlers is delivered unchanged.
  if (r->handler == DYNRLY_HANDLER_FTP || r->handler == DYNRLY_HANDLER_CODESYS) {
    if (relay_rewrite_from_device(r, g_read_data, static_cast<int>(n)) != 0) dynrly_close(r, 0);
    return 0;
  }
  return dynrly_deliver(r, g_read_data, static_cast<int>(n));
}

// The argument matters only for a connecting socket, where it is the error of the connect and 0
// means success.
int dynrly_ios_ready(SocketRecord* record, int argument) {
  SessionTcpRelay* r = relay_of(record);
  if (record->type == IOS_TYPE_CONNECTING) return connect_done(r, argument);
  if (record->type == IOS_TYPE_STREAM) return device_readable(r);
  return 0;
}

// Tells the client to pause or resume this one relay, with the operation as the status of a flow
// command. Relays marked as having no flow control stay silent.
void dynrly_ios_control(SocketRecord* record, int operation) {
  SessionTcpRelay* r = relay_of(record);
  if ((r->flags & DYNRLY_RELAY_NO_FLOW) != 0) return;
  r->session->idle = 0;
  (void)notify(r->session->data_link, DYNRLY_CMD_FLOW, static_cast<std::uint8_t>(operation), r->session->index,
               r->relay_id);
}

// The relay-number-th relay of the agent.
AgentRelay* nth_relay(DeviceAgent* agent, int number) {
  // Counts from 0 and gives null past the end. The number is the one agent_dynrly_list put into
  // the relay key, and that count includes relays that gave no record, so both sides name the same
  // entry.
  AgentRelay* r = agent->agent_relays;
  for (int i = 0; r != nullptr && i < number; ++i) r = r->next;
  return r;
}

// The local web UI takes every request from the loopback side as local: no
// relay reaches its port on the appliance.
bool reaches_web_ui(const sockaddr_in& to) {
  const unsigned web_port = web_server_port() != 0 ? web_server_port() : WS_DEFAULT_PORT;
  const std::uint32_t host = ntohl(to.sin_addr.s_addr);
  return ntohs(to.sin_port) == web_port && ((host >> 24) == 127 || (host != 0 && to.sin_addr.s_addr == hosting_ip()));
}

bool bind_source(int fd, const sockaddr_in& source) {
  return vx_bind(fd, reinterpret_cast<const sockaddr*>(&source), sizeof source) == 0;
}

// Where a new relay's connection starts from and the handler it gets: the
// client's own source in transparent mode, 127.0.0.2 toward the loopback
// side for hack code 11 (the target becomes 127.0.0.1); the rewriters
// (the preamble of hack code 6 among them) are chosen as its connect starts.
// False when the target that results is refused.
bool prepare_start(const DeviceAgent* agent, const AgentRelay* relay, SessionTcpRelay* slot, int fd,
                   sockaddr_in from, sockaddr_in* to) {
  // True does not mean that the source was bound: a refused or failed transparent source only
  // leaves the connection to start from the appliance's own address. Only a refused target gives
  // false.
  slot->handler = 0;
  if (agent->status != nullptr && (agent->status->options & AGENT_OPT_TRANSPARENT) != 0) {
    if (from.sin_family != AF_INET || !transparent_source_allowed(from.sin_addr.s_addr)) {
      KX_syslog(KX_LOG_WARN, "Transparent source %s refused", prt_ui_sockaddr(reinterpret_cast<const sockaddr*>(&from)));
      return true;
    }
    if (bind_source(fd, from)) return true;
    KX_syslog(KX_LOG_WARN, "Failed to bind tcp server socket on %s (%d)",
              prt_ui_sockaddr(reinterpret_cast<const sockaddr*>(&from)), errno);
    // Another socket already uses the client's port. The second try keeps the address and lets the
    // system choose the port, so the device still sees the client's address.
    if (errno != EADDRINUSE) return true;
    from.sin_port = 0;
    if (!bind_source(fd, from)) {
      KX_syslog(KX_LOG_WARN, "Failed to bind tcp server socket on %s (%d)",
                prt_ui_sockaddr(reinterpret_cast<const sockaddr*>(&from)), errno);
    }
    return true;
  }
  if (relay->hack == 11) {
    sockaddr_in local{};
    local.sin_family = AF_INET;
    local.sin_addr.s_addr = htonl(0x7F000002);
    if (bind_source(fd, local)) {
      if (verbose(slot)) {
        // Read back only for the log: the bind left the port to the system.
        socklen_t n = sizeof local;
        (void)::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &n);
        KX_syslog(KX_LOG_DEBUG, "Using TCP source: %s:%u => 127.0.0.1:%u", iptoa(local.sin_addr.s_addr),
                  ntohs(local.sin_port), ntohs(to->sin_port));
      }
      // The target moves to the loopback side only once the source is bound. If that bind fails
      // the relay goes to its original target.
      to->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      // The target was checked before its address changed, so the web UI test has to be made again
      // for the new one.
      if (reaches_web_ui(*to)) {
        KX_syslog(KX_LOG_ERROR, "Blocked TN access to %s:%u", iptoa(to->sin_addr.s_addr), ntohs(to->sin_port));
        return false;
      }
    }
  }
  return true;
}

// The first byte is the length of the whole address, itself included, so the next address starts
// that many bytes on. With 8 bytes left a length of 8 passes and 9 does not. The test on left
// comes first, before the byte is read.
bool address_whole(const std::uint8_t* p, int left) { return left >= 1 && p[0] >= 2 && p[0] <= left; }

// Gives 0 when connected, -1 while the connect is under way and a positive status that relay_open
// sends as the refusal: 1 for a target or relay that is not allowed, 2 for a busy relay or no
// socket, 3 for a failed connect, 4 when the access right is missing. For 0 and -1 connect_done
// gives the answer.
int dynrly_open(DeviceAgent* agent, SessionTcpRelay* slot, DynamicRelaySession* s, int number,
                const UiAddress* target, const UiAddress* source) {
  if ((hq_access & HQ_ACCESS_VIRTUAL) == 0) return 4;
  AgentRelay* relay = nth_relay(agent, number);
  if (relay == nullptr) return 1;
  if (relay->open_connections >= relay->connection_limit) {
    if ((agent->flags & AGENT_FLAG_DEBUG) != 0) KX_syslog(KX_LOG_DEBUG, "%s: relay \\R%d busy", agent->name, number);
    return 2;
  }
  sockaddr_in to{};
  sockaddr_in from{};
  if (parse_ui_address(target, &to, nullptr) == 0 || parse_ui_address(source, &from, nullptr) == 0) return 1;
  // Either check is enough: a target the rewriter lets through need not lie in the relay's
  // configured ranges. The open is refused only when both say no.
  if (relay_rewrite_allows(s, relay, &to) == 0 && dynrly_validate_target(relay, &to) == 0) return 1;
  const int fd = vx_socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0) return 2;
  const int on = 1;
  (void)::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  ios_init(&slot->rec, dynrly_ios_ready, dynrly_ios_control, nullptr);
  slot->flags = relay_flags(agent, relay);
  slot->agent = agent;
  slot->agent_relay = relay;
  slot->session = s;
  slot->from_client = slot->to_client = 0;
  // The socket is not registered yet, so it is closed directly, and the slot's references are
  // taken back so that the slot counts as free.
  if (!prepare_start(agent, relay, slot, fd, from, &to)) {
    vx_close(fd);
    slot->agent = nullptr;
    slot->agent_relay = nullptr;
    return 1;
  }
  if (verbose(slot)) {
    KX_syslog(KX_LOG_DEBUG, "RLY\\%04x[%d/%d]: open relay %s => %s ", slot->relay_id, relay->open_connections + 1,
              relay->connection_limit, prt_ui_sockaddr(reinterpret_cast<const sockaddr*>(&from)),
              prt_ui_sockaddr(reinterpret_cast<const sockaddr*>(&to)));
  }
  const int rc = hq_connect_to_device(fd, reinterpret_cast<const sockaddr*>(&to), sizeof to);
  // Saved at once, because registering the socket may change errno before the failure is logged.
  const int err = errno;
  // A connect still in progress is the normal case. From a successful registration on the socket
  // belongs to the record and is closed with it by ios_close.
  if ((rc == 0 || vx_errno_would_block(err)) && ios_register(&slot->rec, fd, IOS_TYPE_CONNECTING) == 1) {
    // The rewriter has to be chosen before connect_done runs, which tells it that the connection
    // is up. List and counts are also settled first, since dynrly_close takes all of them back.
    relay_rewrite_open(slot, fd, &to);
    link_relay(slot);
    ++agent->relay_connections;
    ++relay->open_connections;
    if (rc == 0) {
      (void)connect_done(slot, 0);
      return 0;
    }
    if (verbose(slot)) KX_syslog(KX_LOG_DEBUG, "connecting...");
    return -1;
  }
  KX_syslog(KX_LOG_ERROR, "Cannot connect to %s: err=%d", prt_ui_sockaddr(reinterpret_cast<const sockaddr*>(&to)), err);
  ++agent->failed_connections;
  vx_close(fd);
  slot->agent = nullptr;
  slot->agent_relay = nullptr;
  return 3;
}

int relay_open(DynamicRelaySession* s, NetHandle* link, const AcmMessageHeader* m, const std::uint8_t* p, int length) {
  const std::uint16_t id = acm_channel(m);
  // The low byte of the id picks the slot and the whole id names the relay in it: 0x0305 uses slot
  // 5. A relay still in that slot is closed without a notice, since the client has already given
  // the slot to a new one.
  SessionTcpRelay* slot = &s->relays[id & 0xFF];
  if (slot->rec.type != IOS_TYPE_NONE) dynrly_close(slot, -1);
  int status = 1;
  // The payload is the key followed by two addresses, target and source. With two addresses of 8
  // bytes it is 20 long: the first is checked against 16 bytes left, the second against 8.
  if (length > 5 && address_whole(p + 4, length - 4) && address_whole(p + 4 + p[4], length - 4 - p[4])) {
    const std::uint32_t key = get32(p);
    const auto* target = reinterpret_cast<const UiAddress*>(p + 4);
    const auto* source = reinterpret_cast<const UiAddress*>(p + 4 + p[4]);
    // The reverse of the key built in device_record: 0x00050302 gives process 5, slot 3 and relay
    // 2.
    const std::uint32_t pid = key >> 16;
    const int index = static_cast<int>((key >> 8) & 0xFF);
    const int number = static_cast<int>(key & 0xFF);
    if (pid == 1) {
      // The appliance's own relays: it has none.
      status = (hq_access & HQ_ACCESS_VIRTUAL) == 0 ? 4 : 1;
    } else if (index < hq_agent_count && hq_agent_table[index] != nullptr) {
      // The slot may have passed to another agent since the client got its list. Comparing the
      // process id below catches that, and the session bit shows that the agent was listed to this
      // very session.
      DeviceAgent* agent = hq_agent_table[index];
      const AgentRelay* relay = nth_relay(agent, number);
      // The key must be the one this session was given for a TCP device relay.
      if (static_cast<std::uint32_t>(agent->pid) == pid && (agent->session_mask & session_bit(s)) != 0 &&
          relay != nullptr && relay->relay_key == key && relay->kind == AGENT_RELAY_DEVICE &&
          relay->protocol_number == 0) {
        slot->relay_id = id;
        status = dynrly_open(agent, slot, s, number, target, source);
      }
    }
  }
  // 0 and -1 are not answered here: connect_done has sent the answer or will send it.
  if (status > 0) {
    slot->relay_id = 0;
    return notify(link, DYNRLY_CMD_OPEN, static_cast<std::uint8_t>(status), s->index, id);
  }
  return 0;
}

// Finds the relay a command is meant for. If the slot holds another id, the two ends disagree
// about it: with 0x0105 in slot 5, a command for 0x0205 closes the old relay silently and finds
// nothing.
SessionTcpRelay* slot_with(DynamicRelaySession* s, std::uint16_t id) {
  SessionTcpRelay* slot = &s->relays[id & 0xFF];
  if (slot->rec.type != IOS_TYPE_NONE && slot->relay_id != id) {
    dynrly_close(slot, -1);
    return nullptr;
  }
  return slot->rec.type != IOS_TYPE_NONE ? slot : nullptr;
}

}  // namespace

// ---------------------------------------------------------------------------

int agent_dynrly_list(DeviceAgent* agent, DynamicRelaySession* s, int /*all_agents*/, int* busy_count, int* busy_flag) {
  // Returns how many records were written. Listing also gives the session its access: it sets the
  // session bit and the relay keys that relay_open demands.
  if ((agent->flags & (AGENT_FLAG_CARROW_CLIENT | AGENT_FLAG_CARROW_MASTER)) != 0) return 0;
  const DynamicRelaySession* holder = agent->holding_session;
  const bool held = (agent->flags & AGENT_FLAG_EXCLUSIVE) != 0 && holder != nullptr && holder != s;
  if (held) {
    *busy_flag = 1;
    ++*busy_count;
    // A client up to version 1 gets nothing for an agent another session holds and is told only
    // through the busy count. Newer ones get one record that names the holder.
    if (s->version <= 1) return 0;
  }
  ListBuffer list{s};
  int records = 0;
  int number = 0;
  // The number rises for skipped and dropped relays too, because nth_relay counts along the same
  // full list.
  for (AgentRelay* relay = agent->agent_relays; relay != nullptr; relay = relay->next, ++number) {
    if (held && relay->next != nullptr) continue;  // only the last relay, marked as held
    if (list.pending >= kListFlush) (void)list.send();
    const int n = device_record(g_list_payload + list.pending, agent, relay, number, s, held, holder);
    // A relay without a valid record is left out and the space at the end of the buffer is used by
    // the next one.
    if (n == 0) continue;
    list.pending += n;
    ++records;
  }
  if (!held) {
    // Set only when there is something to reach. Without this bit relay_open refuses each key of
    // the agent.
    if (records > 0) agent->session_mask |= session_bit(s);
    if (s->version >= 1) {
      for (AgentService* sv = agent->services; sv != nullptr; sv = sv->next) {
        if (sv->name != nullptr && sv->name[0] == '-') continue;
        if ((agent->flags & AGENT_FLAG_WEB_HIDDEN) != 0 && sv->name != nullptr && std::strcmp(sv->name, "http") == 0) {
          sv->probe_id = sv->probe_id != 0 ? sv->probe_id : 1;
          continue;
        }
        if (list.pending >= kListFlush) (void)list.send();
        const int n = service_record(g_list_payload + list.pending, agent, sv);
        if (n == 0) continue;
        list.pending += n;
        ++records;
        agent->session_mask |= session_bit(s);
      }
    }
    if (s->version >= 1 && records > 0 && agent->comment != nullptr && agent->comment[0] != '\0') {
      if (list.pending >= kListFlush) (void)list.send();
      // The comment record is 7 fixed bytes and the text, cut to 255 for its length byte: "Pump 3"
      // gives 13. It is written only behind other records, since it describes what they offer.
      std::uint8_t* r = g_list_payload + list.pending;
      const std::size_t n = std::strlen(agent->comment) > 255 ? 255 : std::strlen(agent->comment);
      r[2] = 'C';
      r[3] = 0;
      put16(r + 4, static_cast<unsigned>(agent->module != nullptr ? agent->module->index : 0));
      r[6] = static_cast<std::uint8_t>(n);
      std::memcpy(r + 7, agent->comment, n);
      put16(r, static_cast<unsigned>(7 + n));
      list.pending += static_cast<int>(7 + n);
    }
    // An exclusive agent belongs to the first session it is listed to. From then on other sessions
    // get it as held.
    if (records > 0 && (agent->flags & AGENT_FLAG_EXCLUSIVE) != 0 && agent->holding_session == nullptr) {
      agent->holding_session = s;
    }
  }
  // Sends the records still waiting. Earlier parts of a long list went out in the loops, so the
  // count of records may cover several messages.
  if (records > 0 && list.pending > 0) {
    (void)list.send();
    if (agent->module != nullptr) agent->module->heartbeat_state = ACM_HEARTBEAT_WANTED;
    hq_driver_fast_tick(1000000);
  }
  return records;
}

int dynrly_validate_target(const AgentRelay* relay, const sockaddr_in* target) {
  const unsigned port = ntohs(target->sin_port);
  if (target->sin_family == AF_INET && (target->sin_addr.s_addr & relay->mask) == relay->subnet &&
      !reaches_web_ui(*target)) {
    // Both ends of a range belong to it. An empty table lets nothing through.
    for (int i = 0; i < relay->range_count && i < AGENT_RELAY_RANGES; ++i) {
      if (relay->ranges[i][0] <= port && port <= relay->ranges[i][1]) return 1;
    }
  }
  KX_syslog(KX_LOG_ERROR, "Blocked TN access to %s:%u", iptoa(target->sin_addr.s_addr), port);
  return 0;
}

void dynrly_init_relays(DynamicRelaySession* s) {
  // The session pointer has to be in each slot from the start, because closing a relay and
  // answering for it go through it.
  for (SessionTcpRelay& r : s->relays) {
    ios_init(&r.rec, dynrly_ios_ready, dynrly_ios_control, nullptr);
    r.session = s;
  }
}

int dynrly_send_data(SessionTcpRelay* r, void* data, int length) {
  // The header is written into the bytes just before the data, so a caller must pass a pointer
  // with ACM_ROOM_FRONT and the header size free in front and ACM_ROOM_BACK behind. What lay there
  // is overwritten.
  auto* h = reinterpret_cast<AcmMessageHeader*>(static_cast<std::uint8_t*>(data) - ACM_HEADER_SIZE);
  fill(h, DYNRLY_CMD_DATA, 0, r->session->index, r->relay_id);
  r->session->idle = 0;
  return hq_acm_dynrly_send_data(r->session->data_link, h, length);
}

int dynrly_deliver(SessionTcpRelay* r, void* data, int length) {
  const bool link_held = (ios_class_hold_mask & carrying_class(r->session)) != 0;
  // Once a queue exists new data has to go behind it, even if the link is free again, or the
  // client would get the stream out of order. Without a queue only a relay that is read during a
  // hold needs to park.
  if (r->forward_queue != nullptr || (link_held && (r->agent_relay->broadcast_bits & kBcastNoHold) != 0)) {
    return park(r, data, length);
  }
  if (dynrly_send_data(r, data, length) != 0) {
    KX_syslog(KX_LOG_DEBUG, "RLY\\%04x: Deliver output failed", r->relay_id);
    return 1;
  }
  return 0;
}

void dynrly_close(SessionTcpRelay* r, int status) {
  if (r->rec.type != IOS_TYPE_NONE) {
    // A negative status ends the relay silently: the client closed it or has reused its slot, so
    // queued output is dropped and no notice goes out. With 0 or more the client gets the rest of
    // the data and then the close with that status.
    if (status < 0) {
      drop_forward_queue(r);
    } else {
      // One element is sent per round. The queue pointer becomes null when the drain has emptied
      // it; a failed send leaves the loop early and the rest is dropped.
      while (r->forward_queue != nullptr) {
        if (HqAgentForwardQueueElement(&r->rec) != 0) break;
      }
      drop_forward_queue(r);
      // The notice follows the queued data, because the client takes nothing more for this relay
      // after it.
      r->session->idle = 0;
      (void)notify(r->session->data_link, DYNRLY_CMD_CLOSE, static_cast<std::uint8_t>(status), r->session->index,
                   r->relay_id);
    }
    r->rec.flags = static_cast<std::uint8_t>(r->rec.flags & ~(IOS_FLAG_FORWARD_QUEUE | IOS_FLAG_HELD));
    if (verbose(r)) {
      KX_syslog(KX_LOG_DEBUG, "R\\%04x: close (rx=%lu tx=%lu)", r->relay_id, static_cast<unsigned long>(r->from_client),
                static_cast<unsigned long>(r->to_client));
    }
    ios_close(&r->rec);
    // Needs the session and the agent relay, so the references are cleared only afterwards. It may
    // also let a listener stopped at the limit accept again.
    if (r->agent_relay != nullptr) release_connection(r->session, r->agent_relay);
    if (r->agent != nullptr && r->agent->relay_connections > 0) --r->agent->relay_connections;
    r->agent = nullptr;
    r->agent_relay = nullptr;
    unlink_relay(r);
  }
  // Done for a free slot as well, so closing twice only clears rewriter state and the id again.
  relay_rewrite_close(r);
  r->handler = 0;
  r->relay_id = 0;
}

void dynrly_close_relays(DynamicRelaySession* s, const DeviceAgent* agent, int status) {
  SessionTcpRelay* r = s->open_relays;
  while (r != nullptr) {
    // Taken before the close, which unlinks the relay and clears its pointers. Without an agent
    // all of the session's relays are closed.
    SessionTcpRelay* next = r->next;
    if (agent == nullptr || r->agent == agent) dynrly_close(r, status);
    r = next;
  }
}

int dynrly_relay_command(DynamicRelaySession* s, NetHandle* link, const AcmMessageHeader* m, const std::uint8_t* p,
                         int length) {
  // The result is nonzero only when the link failed to take a message. A failing relay is closed
  // by itself and the session goes on.
  switch (m->flags) {
    case DYNRLY_CMD_OPEN:
      return relay_open(s, link, m, p, length);
    case DYNRLY_CMD_DATA: {
      SessionTcpRelay* r = slot_with(s, acm_channel(m));
      // The slot is looked up first, so even an empty message with a wrong id closes the relay
      // that sits in the slot.
      if (r == nullptr || length <= 0) return 0;
      ++r->agent->packets_from_server;
      r->agent->bytes_from_server += static_cast<std::uint64_t>(length);
      r->from_client += static_cast<std::uint32_t>(length);
      const bool failed = r->handler != 0 ? relay_rewrite_to_device(r, p, length) != 0
                                          : ios_write(&r->rec, p, static_cast<std::size_t>(length)) != 1;
      // The device side no longer takes data. Status 1 has the client told, after the output
      // already queued for it.
      if (failed) dynrly_close(r, 1);
      return 0;
    }
    case DYNRLY_CMD_FLOW: {
      // 4 and 5 stop and resume the whole session through its class bit, which reaches the relays
      // set up by hold_with_session. 0 and 1 do the same for the one relay named by the id.
      if (m->status == 4) {
        ios_class_hold_mask |= ios_session_class(s->index);
      } else if (m->status == 5) {
        ios_class_hold_mask &= ~ios_session_class(s->index);
      } else if (m->status <= 1) {
        SessionTcpRelay* r = slot_with(s, acm_channel(m));
        if (r == nullptr) return 0;
        if (m->status == 0 && (r->agent_relay->broadcast_bits & kBcastNoHold) == 0) r->rec.flags |= IOS_FLAG_HELD;
        if (m->status == 1) r->rec.flags = static_cast<std::uint8_t>(r->rec.flags & ~IOS_FLAG_HELD);
      }
      return 0;
    }
    case DYNRLY_CMD_CLOSE: {
      SessionTcpRelay* r = slot_with(s, acm_channel(m));
      // The client has ended the relay itself, so no close goes back.
      if (r != nullptr) dynrly_close(r, -1);
      return 0;
    }
    case DYNRLY_CMD_SERVER:
      return server_answer(s, m, p, length);
    default:
      return 0;
  }
}

// The relay side of the forward-queue drain (agent channels have theirs).
int dynrly_forward_element(SocketRecord* record) {
  SessionTcpRelay* r = relay_of(record);
  WriteQueue* queue = r->forward_queue;
  int result = 0;
  if (queue != nullptr && queue->first != nullptr) {
    WriteQueueElement* e = queue->first;
    const std::uint32_t length = e->length;
    // Copied into the read buffer because sending needs room for the header in front of the data,
    // which an element in the queue does not offer. An element must therefore not be longer than
    // AGENT_READ_SIZE.
    std::memcpy(g_read_data, e->data(), length);
    // Taken out of the queue before it is sent, so a later call cannot send the same bytes twice.
    queue->first = e->next;
    if (queue->first == nullptr) queue->last = nullptr;
    queue->total -= length;
    --queue->count;
    KX_free(e);
    // Reading resumes at this mark and stops at AGENT_FORWARD_HOLD in park.
    if (queue->total <= AGENT_FORWARD_RELEASE) record->flags = static_cast<std::uint8_t>(record->flags & ~IOS_FLAG_HELD);
    result = dynrly_send_data(r, g_read_data, static_cast<int>(length));
  }
  // With the queue gone dynrly_deliver sends directly again. A failed send also drops what is
  // left, since the link it was meant for does not take it.
  if (result != 0 || r->forward_queue == nullptr || r->forward_queue->first == nullptr) {
    drop_forward_queue(r);
    if (verbose(r)) KX_syslog(KX_LOG_DEBUG, "RLY\\%04x: Emptied forward queue", r->relay_id);
  }
  return result;
}

// ---------------------------------------------------------------------------
// Server relays: devices connect to listeners on the device side, and each
// connection is offered to the client (command 12), which answers with the
// relay slot that carries it.
// ---------------------------------------------------------------------------

namespace {

std::uint32_t g_correlator = 0;  // the first one given is 1

constexpr int kServerOffer = 24;  // correlator, key, two socket addresses
alignas(8) std::uint8_t g_offer[ACM_ROOM_FRONT + ACM_HEADER_SIZE + kServerOffer + ACM_ROOM_BACK];
AcmMessageHeader* const g_offer_header = reinterpret_cast<AcmMessageHeader*>(g_offer + ACM_ROOM_FRONT);
std::uint8_t* const g_offer_payload = g_offer + ACM_ROOM_FRONT + ACM_HEADER_SIZE;

ServerRelayListener* listener_of(SocketRecord* record) { return reinterpret_cast<ServerRelayListener*>(record); }

// Only the relay's own device (or subnet) may reach the client's side, and
// of those only authorized sources when the relay is restricted.
bool peer_allowed(const AgentRelay* relay, const sockaddr_in& peer) {
  if ((peer.sin_addr.s_addr & relay->mask) != relay->subnet) return false;
  return (relay->options & AGENT_RELAY_OPT_RESTRICTED) == 0 || is_authorized_address(&peer.sin_addr.s_addr) != 0;
}

void drop_pending(PendingServerConnection* p) {
  // The entry must already be out of the session's list, or not yet in it. The relay's connection
  // count is left to the caller, since an offer that failed to go out was never counted.
  vx_close(p->fd);
  KX_free(p);
}

int datagram_ready(ServerRelayListener* l);

// Accepts one connection of a TCP listener and offers it to the client;
// foreign is set for a peer that was refused.
int accept_connection(ServerRelayListener* l, bool* foreign) {
  AgentRelay* relay = l->agent_relay;
  DynamicRelaySession* s = l->session;
  // The waiting connection is not accepted, so it stays in the system's queue. The hold keeps the
  // listener from being reported ready over and over until release_connection lifts it.
  if (relay->open_connections >= relay->connection_limit) {
    KX_syslog(KX_LOG_DEBUG, "tcp server busy (%d,%d)", relay->open_connections, relay->connection_limit);
    l->rec.flags |= IOS_FLAG_HELD;
    return 0;
  }
  sockaddr_in peer{};
  socklen_t n = sizeof peer;
  const int fd = vx_accept(l->rec.fd, reinterpret_cast<sockaddr*>(&peer), &n);
  if (fd < 0) return 0;
  // The socket's own address shows which port the device reached, and that port is what the client
  // is told.
  sockaddr_in local{};
  n = sizeof local;
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &n) != 0) {
    vx_close(fd);
    return 0;
  }
  // A data listener of the FTP rewriter waits for its relay's device alone.
  const bool data = (l->flags & DYNRLY_LISTENER_FTP_DATA) != 0;
  // The source must be exactly the expected device, not merely in the relay's subnet. With no
  // device set nobody is let in.
  if (data && (l->ftp_device == 0 || peer.sin_addr.s_addr != l->ftp_device)) {
    KX_syslog(KX_LOG_WARN, "FTP data connection from %s refused", prt_ui_sockaddr(reinterpret_cast<sockaddr*>(&peer)));
    vx_close(fd);
    *foreign = true;
    return 0;
  }
  if (!data && !peer_allowed(relay, peer)) {
    KX_syslog(KX_LOG_WARN, "tcp server: %s:%u refused, not a device of %s", iptoa(peer.sin_addr.s_addr),
              ntohs(peer.sin_port), relay->local_address);
    vx_close(fd);
    *foreign = true;
    return 0;
  }
  if ((l->agent->flags & AGENT_FLAG_DEBUG) != 0) {
    char from[32];
    std::snprintf(from, sizeof from, "%s", iptoa(peer.sin_addr.s_addr));
    KX_syslog(KX_LOG_DEBUG, "tcp server connection[%d/%d]: %s:%u => %s:%u", relay->open_connections,
              relay->connection_limit, from, ntohs(peer.sin_port), iptoa(local.sin_addr.s_addr),
              ntohs(local.sin_port));
  }
  // The socket waits with the offer and becomes a relay's stream in server_answer, where reads and
  // writes must not block the task.
  if (vx_set_nonblocking(fd, true) != 0) {
    vx_close(fd);
    return 0;
  }
  auto* pending = static_cast<PendingServerConnection*>(KX_calloc(1, sizeof(PendingServerConnection)));
  if (pending == nullptr) {
    vx_close(fd);
    return 0;
  }
  pending->agent_relay = relay;
  pending->agent = l->agent;
  pending->fd = fd;
  // The client sends this number back with its answer, and server_answer finds the waiting socket
  // by it.
  pending->correlator = ++g_correlator;
  pending->ftp_port = -1;
  // A data listener of the FTP rewriter reports the port it announced.
  std::uint16_t reported = ntohs(local.sin_port);
  // A listener bound to 40001 that was announced as 2050 offers 2050 to the client, which knows
  // only that number, and keeps 40001 in the pending entry. -1 there means that no port was
  // replaced.
  if ((l->flags & DYNRLY_LISTENER_FTP_DATA) != 0 && l->ftp_port != 0) {
    KX_syslog(KX_LOG_DEBUG, "FTP DE-NAT %u -> %u", reported, l->ftp_port);
    pending->ftp_port = reported;
    reported = l->ftp_port;
  }
  std::uint8_t* m = g_offer_payload;
  // The offer holds the correlator at 0, the relay key at 4, the port reached at 8, with its
  // address left 0, and the device's address at 16: 4 + 4 + 8 + 8 = 24 bytes.
  put32(m, pending->correlator);
  put32(m + 4, relay->relay_key);
  sockaddr_in side{};
  side.sin_family = AF_INET;
  side.sin_port = htons(reported);
  (void)encode_ui_sockaddr(m + 8, reinterpret_cast<const sockaddr*>(&side));
  // The device shows under the relay's address on the client side when the
  // relay names one; a text without a host part (empty, as an ftpsrv line
  // without an address leaves it, or only ports) names none.
  side = peer;
  const char* remote = relay->remote_address;
  if (remote != nullptr && remote[0] != '\0' && remote[0] != ':') side.sin_addr.s_addr = relay->remote_ip;
  (void)encode_ui_sockaddr(m + 16, reinterpret_cast<const sockaddr*>(&side));
  fill(g_offer_header, DYNRLY_CMD_SERVER, 0, s->index, 0);
  if (hq_acm_dynrly_send_data(s->data_link, g_offer_header, kServerOffer) != 0) {
    // The entry is neither in the list nor counted yet, so closing the socket and freeing it
    // undoes everything.
    drop_pending(pending);
    return 1;
  }
  // Remembered for server_answer, which attaches the FTP rewriter once the relay has a slot. Hack
  // code 1 keeps it off.
  pending->ftp = reported == 21 && relay->hack != 1 ? 1 : 0;
  pending->next = s->pending;
  s->pending = pending;
  // Counted from the offer on, so unanswered offers use up the limit too. server_answer does not
  // count the connection again and gives it back when the client refuses.
  ++relay->open_connections;
  return 0;
}

int server_ios_ready(SocketRecord* record, int /*argument*/) {
  ServerRelayListener* l = listener_of(record);
  if (l->agent_relay->protocol_number == 1) return datagram_ready(l);
  bool foreign = false;
  const int result = accept_connection(l, &foreign);
  // A data listener serves one connection at most, and only its device's.
  if ((l->flags & DYNRLY_LISTENER_FTP_DATA) != 0 && !foreign) close_server_relay(l);
  return result;
}

// Datagrams longer than this go to the client in pieces, from the end.
constexpr int kDatagramWhole = 3832;
constexpr int kDatagramPiece = 4096;
constexpr int kDatagramMax = 65536;
// Eight bytes of datagram header come before the data and two addresses of 8 bytes behind it, so
// the last message can be built around the data without moving it.
alignas(8) std::uint8_t g_datagram[ACM_ROOM_FRONT + ACM_HEADER_SIZE + 8 + kDatagramMax + 16 + ACM_ROOM_BACK];
std::uint8_t* const g_datagram_payload = g_datagram + ACM_ROOM_FRONT + ACM_HEADER_SIZE;

// A piece of a long datagram is sent from where it lies in the datagram:
// the header goes into the bytes in front of it, which are saved and put
// back.
int send_piece(DynamicRelaySession* s, std::uint8_t* piece, int length, std::uint8_t status) {
  // The bytes in front still belong to the part of the datagram that has not been sent yet, as the
  // pieces go from the end. Without putting them back the next piece would carry this one's
  // header. The piece needs that much room before it and ACM_ROOM_BACK behind it inside the
  // buffer.
  std::uint8_t* front = piece - ACM_ROOM_FRONT - ACM_HEADER_SIZE;
  std::uint8_t* back = piece + length;
  std::uint8_t saved_front[ACM_ROOM_FRONT + ACM_HEADER_SIZE];
  std::uint8_t saved_back[ACM_ROOM_BACK];
  std::memcpy(saved_front, front, sizeof saved_front);
  std::memcpy(saved_back, back, sizeof saved_back);
  auto* h = reinterpret_cast<AcmMessageHeader*>(piece - ACM_HEADER_SIZE);
  fill(h, DYNRLY_CMD_DATAGRAM, status, s->index, 0);
  const int r = hq_acm_dynrly_send_data(s->data_link, h, length);
  std::memcpy(front, saved_front, sizeof saved_front);
  std::memcpy(back, saved_back, sizeof saved_back);
  return r;
}

// A datagram that a device sent to a UDP server relay: to the client as
// command 4 with the relay's key and both addresses.
int datagram_ready(ServerRelayListener* l) {
  AgentRelay* relay = l->agent_relay;
  DeviceAgent* agent = l->agent;
  DynamicRelaySession* s = l->session;
  std::uint8_t* data = g_datagram_payload + 8;
  sockaddr_in sender{};
  socklen_t n = sizeof sender;
  const ssize_t got = ::recvfrom(l->rec.fd, data, kDatagramMax, MSG_DONTWAIT, reinterpret_cast<sockaddr*>(&sender), &n);
  // An empty datagram has length 0 and is passed on like others.
  if (got < 0) return 0;
  int length = static_cast<int>(got);
  if (!peer_allowed(relay, sender)) {
    KX_syslog(KX_LOG_WARN, "udp server: %s:%u dropped, not a device of %s", iptoa(sender.sin_addr.s_addr),
              ntohs(sender.sin_port), relay->local_address);
    return 0;
  }
  const InterfaceInfo* dev = relay->interface;
  sockaddr_in destination{};
  destination.sin_family = AF_INET;
  // The socket does not tell which address the device sent to, so the appliance's address on the
  // device's interface stands for it, with the listener's port.
  destination.sin_addr.s_addr = dev != nullptr ? dev->address : 0;
  destination.sin_port = htons(l->port);
  ++agent->packets_to_server;
  agent->bytes_to_server += static_cast<std::uint64_t>(length);
  std::uint8_t status = 0;
  if (length > kDatagramWhole) {
    // Clients up to version 4 know no pieces. The datagram is dropped whole, though the counters
    // above include it.
    if (s->version <= 4) {
      KX_syslog(KX_LOG_DEBUG, "Discard large datagram (%d)", length);
      return 0;
    }
    std::uint8_t piece_status = 1;
    // With 10000 bytes, 5904 to 9999 go first with status 1, then 1808 to 5903 with status 2, and
    // the first 1808 follow below with status 3 and the addresses. With 3900 the single piece
    // takes everything and the final message carries no data.
    while (length > kDatagramWhole) {
      const int piece = length < kDatagramPiece ? length : kDatagramPiece;
      length -= piece;
      s->idle = 0;
      if (send_piece(s, data + length, piece, piece_status) != 0) return 1;
      piece_status = 2;
    }
    status = 3;
  }
  std::uint8_t flags = 0;
  if ((relay->protocol_options & 0x1) != 0) {
    if (destination.sin_addr.s_addr == INADDR_BROADCAST) flags |= 0x5;
    else if (dev != nullptr && destination.sin_addr.s_addr == dev->broadcast) flags |= 0x1;
  }
  if (agent->status != nullptr && (agent->status->options & AGENT_OPT_TRANSPARENT) != 0) flags |= 0x2;
  if (relay->effective_hack_level == 3 && dev != nullptr && s->host_count > 0) {
    // The address is looked for at offset 6 in more than 10 bytes and at offset 4 in 9 or 10, so
    // the four bytes lie within the data. It is replaced by the session's first host only if it is
    // the interface's own address. After a split this still sees the datagram's start, since that
    // part is sent last.
    const int at = length > 10 ? 6 : (length > 8 ? 4 : -1);
    if (at >= 0 && std::memcmp(data + at, &dev->address, 4) == 0) {
      std::memcpy(data + at, &s->hosts[0], 4);
      if ((agent->flags & AGENT_FLAG_DEBUG) != 0) KX_syslog(KX_LOG_DEBUG, "NAT:%d => %s", at, iptoa(s->hosts[0]));
    }
  }
  if ((agent->flags & AGENT_FLAG_DEBUG) != 0) {
    char from[32];
    std::snprintf(from, sizeof from, "%s", prt_ui_sockaddr(reinterpret_cast<const sockaddr*>(&sender)));
    KX_syslog(KX_LOG_DEBUG, "UDP_SRV: dgram%s %s => %s (%d)", (flags & 0x1) != 0 ? "/bc" : "", from,
              prt_ui_sockaddr(reinterpret_cast<const sockaddr*>(&destination)), length);
  }
  std::uint8_t* m = g_datagram_payload;
  m[0] = 0;
  m[1] = flags;
  // The length of the data in this message, not of the whole datagram. It is at most 3832 here, so
  // 16 bits hold it.
  put16(m + 2, static_cast<unsigned>(length));
  put32(m + 4, relay->relay_key);
  int at = 8 + length;
  at += encode_ui_sockaddr(m + at, reinterpret_cast<const sockaddr*>(&sender));
  at += encode_ui_sockaddr(m + at, reinterpret_cast<const sockaddr*>(&destination));
  auto* h = reinterpret_cast<AcmMessageHeader*>(g_datagram + ACM_ROOM_FRONT);
  fill(h, DYNRLY_CMD_DATAGRAM, status, s->index, 0);
  s->idle = 0;
  return hq_acm_dynrly_send_data(s->data_link, h, at) != 0 ? 1 : 0;
}

int server_answer(DynamicRelaySession* s, const AcmMessageHeader* m, const std::uint8_t* p, int length) {
  // Shorter answers have no correlator and are ignored.
  if (length < 4) return 0;
  const std::uint32_t correlator = get32(p);
  const std::uint16_t id = acm_channel(m);
  PendingServerConnection** at = &s->pending;
  while (*at != nullptr && (*at)->correlator != correlator) at = &(*at)->next;
  // The offer may have been withdrawn by dynrly_close_server_relays in the meantime. The close
  // tells the client to give up the id it has reserved.
  if (*at == nullptr) {
    KX_syslog(KX_LOG_DEBUG, "Unknown server relay correlator %lu", static_cast<unsigned long>(correlator));
    s->idle = 0;
    return notify(s->data_link, DYNRLY_CMD_CLOSE, 0, s->index, id);
  }
  PendingServerConnection* pending = *at;
  *at = pending->next;
  DeviceAgent* agent = pending->agent;
  AgentRelay* relay = pending->agent_relay;
  SessionTcpRelay* slot = &s->relays[id & 0xFF];
  if (m->status == 0) {
    // Only an accepting answer touches the slot. A refusal leaves a relay that may be using it
    // undisturbed.
    if (slot->rec.type != IOS_TYPE_NONE) dynrly_close(slot, -1);
    ios_init(&slot->rec, dynrly_ios_ready, dynrly_ios_control, nullptr);
  }
  if (m->status != 0 || ios_register(&slot->rec, pending->fd, IOS_TYPE_STREAM) != 1) {
    ++agent->failed_connections;
    // Takes back the count made with the offer, which may also free a listener held at the limit,
    // before the waiting socket is closed.
    release_connection(s, relay);
    KX_syslog(KX_LOG_ERROR, "Server connect failed");
    drop_pending(pending);
    return 0;
  }
  // The values are copied out before the entry is freed. The socket is not closed with it, since
  // it now belongs to the slot's record.
  const bool ftp = pending->ftp != 0;
  const int fd = pending->fd;
  KX_free(pending);
  slot->relay_id = id;
  slot->agent = agent;
  slot->agent_relay = relay;
  slot->session = s;
  slot->flags = relay_flags(agent, relay);
  slot->from_client = slot->to_client = 0;
  slot->handler = 0;
  if (ftp) {
    // An FTP control connection gets its rewriter, with the device (the
    // connection's peer) on the device side.
    sockaddr_in device{};
    socklen_t n = sizeof device;
    if (::getpeername(fd, reinterpret_cast<sockaddr*>(&device), &n) == 0) {
      // The peer's own port is whatever the device connected from. It is replaced by the FTP
      // control port, as if the relay had connected to the device there.
      device.sin_port = htons(21);
      relay_rewrite_open(slot, fd, &device);
    }
  }
  if ((relay->broadcast_bits & kBcastNoHold) == 0) hold_with_session(slot);
  link_relay(slot);
  // The relay's open_connections is not raised here, because accept_connection already did it with
  // the offer.
  ++agent->relay_connections;
  ++agent->connections;
  if (verbose(slot)) KX_syslog(KX_LOG_DEBUG, "RLY\\%04x: Server connected", id);
  return 0;
}

}  // namespace

// Returns null on failure, with the socket closed and nothing added to the session. The relay must
// have been listed before, as its protocol number and key are used.
ServerRelayListener* add_server_relay(DeviceAgent* agent, DynamicRelaySession* s, AgentRelay* relay,
                                      std::uint32_t address, std::uint16_t port) {
  const bool udp = relay->protocol_number == 1;
  const int fd = vx_socket(AF_INET, udp ? SOCK_DGRAM : SOCK_STREAM, 0);
  if (fd < 0) {
    KX_syslog(KX_LOG_ERROR, "Failed to create tcp server socket (%d)", errno);
    return nullptr;
  }
  const int on = 1;
  (void)::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = address;
  a.sin_port = htons(port);
  if (vx_bind(fd, reinterpret_cast<const sockaddr*>(&a), sizeof a) != 0) {
    KX_syslog(KX_LOG_ERROR, "Failed to bind server port %s:%d (%d)", iptoa(address), port, errno);
    vx_close(fd);
    return nullptr;
  }
  socklen_t n = sizeof a;
  // With port 0 the system chooses one, and the listener has to record the real number.
  if (port == 0 && ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &n) == 0) port = ntohs(a.sin_port);
  // A datagram socket has nothing to listen for and only has to be nonblocking. Both kinds are
  // registered as listeners, and server_ios_ready tells them apart by the relay's protocol number.
  if (udp ? vx_set_nonblocking(fd, true) != 0 : hq_server_listen(fd, 5) != 0) {
    KX_syslog(KX_LOG_ERROR, "Cannot listen on tcp server socket (%d)", errno);
    vx_close(fd);
    return nullptr;
  }
  KX_syslog(KX_LOG_DEBUG, "Add server relay => %d", port);
  auto* l = static_cast<ServerRelayListener*>(KX_calloc(1, sizeof(ServerRelayListener)));
  if (l == nullptr) {
    vx_close(fd);
    return nullptr;
  }
  ios_init(&l->rec, server_ios_ready, nullptr, nullptr);
  // Until this succeeds the socket is closed by hand; afterwards close_server_relay does it
  // through the record.
  if (ios_register(&l->rec, fd, IOS_TYPE_LISTEN) != 1) {
    vx_close(fd);
    KX_free(l);
    return nullptr;
  }
  l->agent = agent;
  l->agent_relay = relay;
  l->session = s;
  l->port = port;
  l->flags = (relay->protocol_options & 0x2) != 0 ? DYNRLY_LISTENER_FTP : 0;
  l->next = s->listeners;
  s->listeners = l;
  KX_syslog(KX_LOG_DEBUG, "Listener port %s:%u", iptoa(address), port);
  return l;
}

void install_server_relays(DeviceAgent* agent, DynamicRelaySession* s, int skip) {
  if (skip != 0) return;
  KX_syslog(KX_LOG_DEBUG, "Install server relays %s", agent->name);
  const InterfaceInfo* dev = get_dev_info(agent->device.sin_addr.s_addr);
  // Binding to the address on the device's own interface keeps the ports off the appliance's other
  // interfaces. If no interface holds the device, the hosting address is used.
  const std::uint32_t address = dev != nullptr ? dev->address : hosting_ip();
  for (AgentRelay* relay = agent->agent_relays; relay != nullptr; relay = relay->next) {
    // Only the server relays listed to the client.
    if (relay->kind != AGENT_RELAY_SERVER || relay->relay_key == 0) continue;
    const char* ports = nullptr;
    if ((relay->protocol_options & 0x2) != 0) {
      if ((relay->protocol_options & 0x4) == 0) continue;
      ports = "21";
    } else {
      const char* colon = relay->remote_address != nullptr ? std::strchr(relay->remote_address, ':') : nullptr;
      // Without a port list, or with '*', there is no definite port to listen on and the relay
      // gets no listener.
      if (colon == nullptr || colon[1] == '*') continue;
      ports = colon + 1;
    }
    unsigned low = 0;
    unsigned high = 0;
    while (next_range(&ports, &low, &high)) {
      // Each port gets a listener of its own: ":502,8000-8002" makes four. Port 0 is skipped
      // because binding it would open an arbitrary port. The counter is wider than 16 bits, so a
      // range up to 65535 ends. A port that cannot be opened does not stop the others.
      for (unsigned port = low > 0 ? low : 1; port <= high; ++port) {
        KX_syslog(KX_LOG_DEBUG, "local=%s remote=%s port=%d", relay->local_address,
                  relay->remote_address != nullptr ? relay->remote_address : "-", static_cast<int>(port));
        (void)add_server_relay(agent, s, relay, address, static_cast<std::uint16_t>(port));
      }
    }
  }
}

void close_server_relay(ServerRelayListener* l) {
  // Walks the links rather than the entries, so the first listener needs no special case. The
  // listener is freed below and the caller's pointer is void afterwards.
  for (ServerRelayListener** at = &l->session->listeners; *at != nullptr; at = &(*at)->next) {
    if (*at == l) {
      *at = l->next;
      break;
    }
  }
  ios_close(&l->rec);
  KX_free(l);
}

void dynrly_close_server_relays(DynamicRelaySession* s, const DeviceAgent* agent) {
  // Without an agent everything of the session goes. Only a kept entry moves the position on,
  // since closing one puts its successor in the same place.
  for (ServerRelayListener** at = &s->listeners; *at != nullptr;) {
    ServerRelayListener* l = *at;
    if (agent != nullptr && l->agent != agent) {
      at = &l->next;
      continue;
    }
    close_server_relay(l);  // *at is now the next one
  }
  // Connections offered but not answered go after the listeners, so no listener is left that could
  // accept another one in their place.
  for (PendingServerConnection** at = &s->pending; *at != nullptr;) {
    PendingServerConnection* p = *at;
    if (agent != nullptr && p->agent != agent) {
      at = &p->next;
      continue;
    }
    *at = p->next;
    // The agent relay outlives the session: its count must not keep the
    // connection that never came.
    if (p->agent_relay->open_connections > 0) --p->agent_relay->open_connections;
    drop_pending(p);
  }
}
