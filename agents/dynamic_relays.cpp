// Dynamic TCP relays of remote-user sessions: the relay-list records that tell
// a client what it may reach, and the TCP relays it then opens to devices
// (commands 0-3 of the session protocol). See agent_sessions.h.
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
#include "core/approval.h"
#include "core/ios.h"
#include "core/ipv4_util.h"
#include "core/kx_alloc.h"
#include "core/kx_syslog.h"
#include "core/main_loop.h"
#include "link/acm_channel.h"
#include "link/acm_message.h"
#include "link/acm_module.h"
#include "link/hq_net.h"
#include "link/ui_address.h"
#include "placeholders/agents.h"
#include "platform/vx/vx.h"

namespace {

constexpr int kListFlush = 3584;    // pending list bytes sent before a new record
constexpr int kListRoom = 8192;
constexpr std::uint16_t kBcastNoHold = 0x4;
constexpr std::uint16_t kBcastNoFlow = 0x8;
constexpr std::uint16_t kBcastNoDelayOff = 0x40;

alignas(8) std::uint8_t g_list[ACM_ROOM_FRONT + ACM_HEADER_SIZE + kListRoom + ACM_ROOM_BACK];
AcmMessageHeader* const g_list_header = reinterpret_cast<AcmMessageHeader*>(g_list + ACM_ROOM_FRONT);
std::uint8_t* const g_list_payload = g_list + ACM_ROOM_FRONT + ACM_HEADER_SIZE;

alignas(8) std::uint8_t g_read[ACM_ROOM_FRONT + ACM_HEADER_SIZE + AGENT_READ_SIZE + ACM_ROOM_BACK];
std::uint8_t* const g_read_data = g_read + ACM_ROOM_FRONT + ACM_HEADER_SIZE;

alignas(8) std::uint8_t g_small[ACM_ROOM_FRONT + ACM_HEADER_SIZE + 16 + ACM_ROOM_BACK];
AcmMessageHeader* const g_small_header = reinterpret_cast<AcmMessageHeader*>(g_small + ACM_ROOM_FRONT);

void fill(AcmMessageHeader* h, std::uint8_t command, std::uint8_t status, int session, std::uint16_t channel) {
  std::memset(h, 0, ACM_HEADER_SIZE);
  h->opcode = ACM_OP_DYNAMIC_RELAY;
  h->status = status;
  h->flags = command;
  h->module = static_cast<std::uint8_t>(session);
  acm_set_channel(h, channel);
}

int notify(NetHandle* link, std::uint8_t command, std::uint8_t status, int session, std::uint16_t channel) {
  fill(g_small_header, command, status, session, channel);
  return hq_acm_dynrly_send_data(link, g_small_header, 0);
}

std::uint32_t session_bit(const DynamicRelaySession* s) { return 1u << s->index; }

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
  if (*end == ',') ++end;
  else if (*end != '\0') return false;
  *cursor = end;
  *low = static_cast<unsigned>(a < b ? a : b);
  *high = static_cast<unsigned>(a < b ? b : a);
  return true;
}

std::uint32_t prefix_mask(int prefix) {
  return prefix <= 0 ? 0 : htonl(prefix >= 32 ? 0xFFFFFFFFu : ~(0xFFFFFFFFu >> prefix));
}

struct ListBuffer {
  DynamicRelaySession* session;
  int pending = 0;
  int send() {
    if (pending == 0) return 0;
    fill(g_list_header, DYNRLY_CMD_SESSION_OPEN, 0, session->index, 0);
    const int r = hq_acm_dynrly_send_data(session->control_link, g_list_header, pending);
    pending = 0;
    return r;
  }
};

// Writes one 'D' record for a device relay; its length, 0 when dropped.
int device_record(std::uint8_t* r, DeviceAgent* agent, AgentRelay* relay, int number, DynamicRelaySession* s,
                  bool exclusive_listing, const DynamicRelaySession* holder) {
  if (relay->protocol != nullptr && std::strcmp(relay->protocol, "TCP") != 0 && std::strcmp(relay->protocol, "UDP") != 0) {
    KX_syslog(KX_LOG_ERROR, "Bad protocol in agent relay");
    return 0;
  }
  // Server relays come with their own part; device relays over TCP and UDP
  // are what this build lists.
  if (relay->kind != AGENT_RELAY_DEVICE) return 0;
  if (relay->local_address == nullptr || relay->local_address[0] == '\0') {
    KX_syslog(KX_LOG_ERROR, "No device address in agent relay");
    return 0;
  }
  std::uint32_t device = 0;
  int prefix = -1;
  const char* ports = nullptr;
  if (!split_address(relay->local_address, &device, &prefix, &ports)) {
    KX_syslog(KX_LOG_ERROR, "Bad device address '%s' in agent relay", relay->local_address);
    return 0;
  }
  std::uint32_t remote = device;
  if (relay->remote_address != nullptr) {
    int rp = -1;
    const char* rports = nullptr;
    std::uint32_t ra = 0;
    if (!split_address(relay->remote_address, &ra, &rp, &rports) || ra == 0) {
      KX_syslog(KX_LOG_ERROR, "Bad \"Address on Tessen\" '%s' in agent relay", relay->remote_address);
      return 0;
    }
    remote = ra;
  }
  relay->relay_key = static_cast<std::uint32_t>(agent->pid) << 16 | static_cast<std::uint32_t>(agent->index & 0xFF) << 8 |
                     static_cast<std::uint32_t>(number & 0xFF);
  relay->protocol_number = relay->protocol != nullptr && std::strcmp(relay->protocol, "UDP") == 0 ? 1 : 0;
  relay->effective_hack_level = relay->hack_level <= s->level ? relay->hack_level : 0;
  relay->remote_ip = relay->remote_address != nullptr ? remote : 0;
  std::memset(r, 0, 42);
  r[2] = 'D';
  put16(r + 4, static_cast<unsigned>(agent->module != nullptr ? agent->module->index : 0));
  put32(r + 6, relay->relay_key);
  put16(r + 10, relay->protocol_number);
  r[12] = relay->connection_limit;
  r[14] = relay->options;
  r[15] = relay->protocol_options;
  put16(r + 16, relay->idle_timeout);
  r[19] = 1;
  r[20] = 10;
  r[21] = static_cast<std::uint8_t>((agent->status != nullptr && agent->status->online != 0 ? 1 : 0) |
                                    ((agent->flags & AGENT_FLAG_DEBUG) != 0 ? 2 : 0) | (exclusive_listing ? 4 : 0));
  if (exclusive_listing) r[22] = holder->index;
  else if ((relay->protocol_options & 0x1) != 0) r[22] = static_cast<std::uint8_t>(prefix < 0 ? 32 : prefix);
  r[23] = relay->effective_hack_level;
  std::memcpy(r + 32, &device, 4);
  std::memcpy(r + 36, &remote, 4);
  r[40] = static_cast<std::uint8_t>(prefix < 0 ? 32 : prefix);
  int n = 0;
  int at = 42;
  const bool all = ports == nullptr || ports[0] == '*' ||
                   ((relay->protocol_options & 0x2) != 0 && s->version <= 3);
  const bool store = relay->range_count == 0;
  unsigned low = 0;
  unsigned high = 0;
  const char* cursor = all ? nullptr : ports;
  while (next_range(&cursor, &low, &high) && at + 4 < kListFlush) {
    put16(r + at, low);
    put16(r + at + 2, high);
    at += 4;
    ++n;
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
      relay->range_count = AGENT_RELAY_RANGES + 1;
    }
  }
  if (relay->range_count > AGENT_RELAY_RANGES) relay->range_count = AGENT_RELAY_RANGES;
  r[18] = static_cast<std::uint8_t>(n);
  if (device != 0) {
    relay->mask = prefix_mask(prefix < 0 ? 32 : prefix);
    relay->subnet = device & relay->mask;
  }
  if (relay->range_count == 0 && all) {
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
  if (s->version == 0) {
    at += put_padded(r + at, agent->comment);
    char service[256] = "";
    if (const AgentService* sv = agent->services) {
      const char* scheme = sv->protocol != nullptr ? sv->protocol : (sv->name != nullptr ? sv->name : "");
      if (scheme[0] == '-') ++scheme;
      if (sv->path != nullptr && sv->path[0] != '\0') {
        std::snprintf(service, sizeof service, "%.255s:%.254s", scheme, sv->path);
      } else {
        std::snprintf(service, sizeof service, "%.255s", scheme);
      }
    }
    at += put_padded(r + at, service);
  }
  put16(r, static_cast<unsigned>(at));
  KX_syslog(KX_LOG_DEBUG, "Agent Relay %s: %s %s %s", relay->protocol != nullptr ? relay->protocol : "tcp",
            relay->remote_address != nullptr ? relay->remote_address : relay->local_address, "->",
            relay->local_address);
  return at;
}

int service_record(std::uint8_t* r, const DeviceAgent* agent, AgentService* sv) {
  const char* scheme = sv->protocol != nullptr ? sv->protocol : (sv->name != nullptr ? sv->name : "");
  if (scheme[0] == '-') ++scheme;
  int port = sv->port != nullptr ? std::atoi(sv->port) : ntohs(agent->device.sin_port);
  if (port == 0) {
    if (std::strcmp(scheme, "http") == 0) port = 80;
    else if (std::strcmp(scheme, "https") == 0) port = 443;
    else if (std::strcmp(scheme, "telnet") == 0) port = 23;
    else if (std::strcmp(scheme, "ssh") == 0) port = 22;
    else return 0;
  }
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
  const int length = static_cast<int>(12 + n + m);
  put16(r, static_cast<unsigned>(length));
  KX_syslog(KX_LOG_DEBUG, "Agent URL %s://%s:%d/%s", scheme, iptoa(agent->device.sin_addr.s_addr), port, path);
  return length;
}

SessionTcpRelay* relay_of(SocketRecord* record) { return reinterpret_cast<SessionTcpRelay*>(record); }

bool verbose(const SessionTcpRelay* r) { return (r->flags & DYNRLY_RELAY_VERBOSE) != 0; }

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
  if (r->prev != nullptr) r->prev->next = r->next;
  else if (s->open_relays == r) s->open_relays = r->next;
  if (r->next != nullptr) r->next->prev = r->prev;
  r->next = r->prev = nullptr;
}

void drop_forward_queue(SessionTcpRelay* r) {
  flush_write_queue(&r->forward_queue);
  // The count is that of the records marked as having a forward queue.
  if ((r->rec.flags & IOS_FLAG_FORWARD_QUEUE) != 0 && hq_agent_forward_queues > 0) --hq_agent_forward_queues;
  r->rec.flags = static_cast<std::uint8_t>(r->rec.flags & ~IOS_FLAG_FORWARD_QUEUE);
}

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
  r->rec.type = IOS_TYPE_STREAM;
  if ((bcast & kBcastNoHold) == 0) r->rec.hold_classes = ios_session_class(r->session->index) | IOS_CLASS_SERVER_LINK;
  if (r->agent_relay->keep_alive != 0) {
    const int on = 1;
    const int seconds = r->agent_relay->keep_alive;
    (void)::setsockopt(r->rec.fd, SOL_SOCKET, SO_KEEPALIVE, &on, sizeof on);
    (void)::setsockopt(r->rec.fd, IPPROTO_TCP, TCP_KEEPIDLE, &seconds, sizeof seconds);
    (void)::setsockopt(r->rec.fd, IPPROTO_TCP, TCP_KEEPINTVL, &seconds, sizeof seconds);
  }
  ++agent->connections;
  if (verbose(r)) KX_syslog(KX_LOG_DEBUG, "RLY\\%04x: Connected to %s", r->relay_id, r->agent_relay->local_address);
  return answer_open(r, 0) != 0 ? 1 : 0;
}

int park(SessionTcpRelay* r, const void* data, int length) {
  if (r->forward_queue == nullptr) {
    r->rec.flags = static_cast<std::uint8_t>((r->rec.flags | IOS_FLAG_FORWARD_QUEUE) & ~IOS_FLAG_AGENT_FORWARD);
    ++hq_agent_forward_queues;
    if (verbose(r)) KX_syslog(KX_LOG_DEBUG, "RLY\\%04x: Use forward queue", r->relay_id);
  }
  if (append_write_queue(&r->forward_queue, data, static_cast<std::size_t>(length)) == 0) {
    // The queue went with its memory: the stream ends here, not with a gap.
    KX_syslog(KX_LOG_ERROR, "RLY\\%04x: forward queue lost (no memory)", r->relay_id);
    if (hq_agent_forward_queues > 0) --hq_agent_forward_queues;
    r->rec.flags = static_cast<std::uint8_t>(r->rec.flags & ~IOS_FLAG_FORWARD_QUEUE);
    dynrly_close(r, 0);
    return 0;
  }
  if (r->forward_queue->total > AGENT_FORWARD_HOLD) r->rec.flags |= IOS_FLAG_HELD;
  if (verbose(r)) {
    KX_syslog(KX_LOG_DEBUG, "RLY\\%04x: Queue len = %zu(%d)", r->relay_id,
              static_cast<std::size_t>(r->forward_queue->total), r->rec.flags & IOS_FLAG_HELD);
  }
  return 0;
}

int device_readable(SessionTcpRelay* r) {
  const ssize_t n = vx_recv(r->rec.fd, g_read_data, AGENT_READ_SIZE, 0);
  if (n < 0 && vx_errno_would_block(errno)) return 0;
  if (n <= 0) {
    dynrly_close(r, 0);
    return 0;
  }
  ++r->agent->packets_to_server;
  r->agent->bytes_to_server += static_cast<std::uint64_t>(n);
  r->to_client += static_cast<std::uint32_t>(n);
  const bool link_held = (ios_class_hold_mask & IOS_CLASS_SERVER_LINK) != 0;
  if (r->forward_queue != nullptr || (link_held && (r->agent_relay->broadcast_bits & kBcastNoHold) != 0)) {
    return park(r, g_read_data, static_cast<int>(n));
  }
  if (dynrly_send_data(r, g_read_data, static_cast<int>(n)) != 0) {
    KX_syslog(KX_LOG_DEBUG, "RLY\\%04x: Deliver output failed", r->relay_id);
    return 1;
  }
  return 0;
}

int dynrly_ios_ready(SocketRecord* record, int argument) {
  SessionTcpRelay* r = relay_of(record);
  if (record->type == IOS_TYPE_CONNECTING) return connect_done(r, argument);
  if (record->type == IOS_TYPE_STREAM) return device_readable(r);
  return 0;
}

void dynrly_ios_control(SocketRecord* record, int operation) {
  SessionTcpRelay* r = relay_of(record);
  if ((r->flags & DYNRLY_RELAY_NO_FLOW) != 0) return;
  r->session->idle = 0;
  (void)notify(r->session->data_link, DYNRLY_CMD_FLOW, static_cast<std::uint8_t>(operation), r->session->index,
               r->relay_id);
}

// The relay-number-th relay of the agent.
AgentRelay* nth_relay(DeviceAgent* agent, int number) {
  AgentRelay* r = agent->agent_relays;
  for (int i = 0; r != nullptr && i < number; ++i) r = r->next;
  return r;
}

bool address_whole(const std::uint8_t* p, int left) { return left >= 1 && p[0] >= 2 && p[0] <= left; }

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
  if (dynrly_validate_target(relay, &to) == 0) return 1;
  const int fd = vx_socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0) return 2;
  const int on = 1;
  (void)::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  ios_init(&slot->rec, dynrly_ios_ready, dynrly_ios_control, nullptr);
  slot->handler = 0;
  slot->flags = static_cast<std::uint8_t>(((agent->flags & AGENT_FLAG_DEBUG) != 0 ? DYNRLY_RELAY_VERBOSE : 0) |
                                          ((relay->protocol_options & 0x2) != 0 ? DYNRLY_RELAY_FTP : 0) |
                                          ((relay->broadcast_bits & kBcastNoFlow) != 0 ? DYNRLY_RELAY_NO_FLOW : 0));
  slot->agent = agent;
  slot->agent_relay = relay;
  slot->session = s;
  slot->from_client = slot->to_client = 0;
  if (verbose(slot)) {
    KX_syslog(KX_LOG_DEBUG, "RLY\\%04x[%d/%d]: open relay %s => %s ", slot->relay_id, relay->open_connections + 1,
              relay->connection_limit, prt_ui_sockaddr(reinterpret_cast<const sockaddr*>(&from)),
              prt_ui_sockaddr(reinterpret_cast<const sockaddr*>(&to)));
  }
  const int rc = hq_connect_to_device(fd, reinterpret_cast<const sockaddr*>(&to), sizeof to);
  const int err = errno;
  if ((rc == 0 || vx_errno_would_block(err)) && ios_register(&slot->rec, fd, IOS_TYPE_CONNECTING) == 1) {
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
  SessionTcpRelay* slot = &s->relays[id & 0xFF];
  if (slot->rec.type != IOS_TYPE_NONE) dynrly_close(slot, -1);
  int status = 1;
  if (length > 5 && address_whole(p + 4, length - 4) && address_whole(p + 4 + p[4], length - 4 - p[4])) {
    const std::uint32_t key = get32(p);
    const auto* target = reinterpret_cast<const UiAddress*>(p + 4);
    const auto* source = reinterpret_cast<const UiAddress*>(p + 4 + p[4]);
    const std::uint32_t pid = key >> 16;
    const int index = static_cast<int>((key >> 8) & 0xFF);
    const int number = static_cast<int>(key & 0xFF);
    if (pid == 1) {
      // The appliance's own relays: it has none.
      status = (hq_access & HQ_ACCESS_VIRTUAL) == 0 ? 4 : 1;
    } else if (index < hq_agent_count && hq_agent_table[index] != nullptr) {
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
  if (status > 0) {
    slot->relay_id = 0;
    return notify(link, DYNRLY_CMD_OPEN, static_cast<std::uint8_t>(status), s->index, id);
  }
  return 0;
}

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
  if ((agent->flags & (AGENT_FLAG_CARROW_CLIENT | AGENT_FLAG_CARROW_MASTER)) != 0) return 0;
  const DynamicRelaySession* holder = agent->holding_session;
  const bool held = (agent->flags & AGENT_FLAG_EXCLUSIVE) != 0 && holder != nullptr && holder != s;
  if (held) {
    *busy_flag = 1;
    ++*busy_count;
    if (s->version <= 1) return 0;
  }
  ListBuffer list{s};
  int records = 0;
  int number = 0;
  for (AgentRelay* relay = agent->agent_relays; relay != nullptr; relay = relay->next, ++number) {
    if (held && relay->next != nullptr) continue;  // only the last relay, marked as held
    if (list.pending >= kListFlush) (void)list.send();
    const int n = device_record(g_list_payload + list.pending, agent, relay, number, s, held, holder);
    if (n == 0) continue;
    list.pending += n;
    ++records;
  }
  if (!held) {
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
    if (records > 0 && (agent->flags & AGENT_FLAG_EXCLUSIVE) != 0 && agent->holding_session == nullptr) {
      agent->holding_session = s;
    }
  }
  if (records > 0 && list.pending > 0) {
    (void)list.send();
    if (agent->module != nullptr) agent->module->heartbeat_state = ACM_HEARTBEAT_WANTED;
    hq_driver_fast_tick(1000000);
  }
  return records;
}

int dynrly_validate_target(const AgentRelay* relay, const sockaddr_in* target) {
  const unsigned port = ntohs(target->sin_port);
  if (target->sin_family == AF_INET && (target->sin_addr.s_addr & relay->mask) == relay->subnet) {
    for (int i = 0; i < relay->range_count && i < AGENT_RELAY_RANGES; ++i) {
      if (relay->ranges[i][0] <= port && port <= relay->ranges[i][1]) return 1;
    }
  }
  KX_syslog(KX_LOG_ERROR, "Blocked TN access to %s:%u", iptoa(target->sin_addr.s_addr), port);
  return 0;
}

void dynrly_init_relays(DynamicRelaySession* s) {
  for (SessionTcpRelay& r : s->relays) {
    ios_init(&r.rec, dynrly_ios_ready, dynrly_ios_control, nullptr);
    r.session = s;
  }
}

int dynrly_send_data(SessionTcpRelay* r, void* data, int length) {
  auto* h = reinterpret_cast<AcmMessageHeader*>(static_cast<std::uint8_t*>(data) - ACM_HEADER_SIZE);
  fill(h, DYNRLY_CMD_DATA, 0, r->session->index, r->relay_id);
  r->session->idle = 0;
  return hq_acm_dynrly_send_data(r->session->data_link, h, length);
}

void dynrly_close(SessionTcpRelay* r, int status) {
  if (r->rec.type != IOS_TYPE_NONE) {
    if (status < 0) {
      drop_forward_queue(r);
    } else {
      while (r->forward_queue != nullptr) {
        if (HqAgentForwardQueueElement(&r->rec) != 0) break;
      }
      drop_forward_queue(r);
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
    if (r->agent_relay != nullptr && r->agent_relay->open_connections > 0) --r->agent_relay->open_connections;
    if (r->agent != nullptr && r->agent->relay_connections > 0) --r->agent->relay_connections;
    r->agent = nullptr;
    r->agent_relay = nullptr;
    unlink_relay(r);
  }
  r->handler = 0;
  r->relay_id = 0;
}

void dynrly_close_relays(DynamicRelaySession* s, const DeviceAgent* agent, int status) {
  SessionTcpRelay* r = s->open_relays;
  while (r != nullptr) {
    SessionTcpRelay* next = r->next;
    if (agent == nullptr || r->agent == agent) dynrly_close(r, status);
    r = next;
  }
}

int dynrly_relay_command(DynamicRelaySession* s, NetHandle* link, const AcmMessageHeader* m, const std::uint8_t* p,
                         int length) {
  switch (m->flags) {
    case DYNRLY_CMD_OPEN:
      return relay_open(s, link, m, p, length);
    case DYNRLY_CMD_DATA: {
      SessionTcpRelay* r = slot_with(s, acm_channel(m));
      if (r == nullptr || length <= 0) return 0;
      ++r->agent->packets_from_server;
      r->agent->bytes_from_server += static_cast<std::uint64_t>(length);
      r->from_client += static_cast<std::uint32_t>(length);
      if (ios_write(&r->rec, p, static_cast<std::size_t>(length)) != 1) dynrly_close(r, 1);
      return 0;
    }
    case DYNRLY_CMD_FLOW: {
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
      if (r != nullptr) dynrly_close(r, -1);
      return 0;
    }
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
    std::memcpy(g_read_data, e->data(), length);
    queue->first = e->next;
    if (queue->first == nullptr) queue->last = nullptr;
    queue->total -= length;
    --queue->count;
    KX_free(e);
    if (queue->total <= AGENT_FORWARD_RELEASE) record->flags = static_cast<std::uint8_t>(record->flags & ~IOS_FLAG_HELD);
    result = dynrly_send_data(r, g_read_data, static_cast<int>(length));
  }
  if (result != 0 || r->forward_queue == nullptr || r->forward_queue->first == nullptr) {
    drop_forward_queue(r);
    if (verbose(r)) KX_syslog(KX_LOG_DEBUG, "RLY\\%04x: Emptied forward queue", r->relay_id);
  }
  return result;
}
