// Relay sessions: TCP connections carried between a socket here and a channel
// of the central server, in both directions, with flow control; datagrams of
// device relays through per-source datagram sessions, and of server relays
// from and to their local clients.
#include <arpa/inet.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "core/approval.h"
#include "core/lib/host_api.h"
#include "core/net/ios.h"
#include "core/lib/kx_alloc.h"
#include "core/lib/kx_strings.h"
#include "core/lib/kx_syslog.h"
#include "core/main_loop.h"
#include "link/acm_channel.h"
#include "link/acm_handshake.h"
#include "link/acm_message.h"
#include "link/ui_address.h"
#include "relays/relay_manager.h"
#include "relays/relay_status.h"

namespace {

constexpr std::uint32_t kLinkClass = 0x80000000u;
constexpr std::int32_t kFreeChannel = 0xffff;

// Data read from a target is delivered in place: the link's header and
// record room in front, its padding behind.
constexpr int kRoomFront = 8 + ACM_ROOM_FRONT + 3;
alignas(8) std::uint8_t read_buffer[kRoomFront + RELAY_DATAGRAM_SIZE + ACM_ROOM_BACK + UI_ADDRESS_MAX];

const char* text_or_empty(const char* text) { return text != nullptr ? text : ""; }

StaticRelay* relay_of(AcmModule* module) { return static_cast<StaticRelay*>(module->user); }

int session_number(const StaticRelay* relay, const RelaySession* s) { return static_cast<int>(s - relay->sessions); }

// Takes a session off the free list.
void unlink_free(StaticRelay* relay, RelaySession* s) {
  for (RelaySession** p = &relay->free_sessions; *p != nullptr;
       p = reinterpret_cast<RelaySession**>(&(*p)->rec.next)) {
    if (*p == s) {
      *p = reinterpret_cast<RelaySession*>(s->rec.next);
      s->rec.next = nullptr;
      return;
    }
  }
}

bool is_free(const StaticRelay* relay, const RelaySession* s) {
  for (const RelaySession* f = relay->free_sessions; f != nullptr; f = reinterpret_cast<const RelaySession*>(f->rec.next)) {
    if (f == s) return true;
  }
  return false;
}

void make_stream(RelaySession* s) {
  s->rec.type = IOS_TYPE_STREAM;
  s->rec.hold_classes = kLinkClass;
}

int relay_ios_ready(SocketRecord* record, int error);

void relay_ios_control(SocketRecord* record, int on) {
  auto* s = reinterpret_cast<RelaySession*>(record);
  if (s->relay->module != nullptr) hq_acm_ui_control(s->relay->module, session_number(s->relay, s), on);
}

int relay_ios_ready(SocketRecord* record, int error) {
  auto* s = reinterpret_cast<RelaySession*>(record);
  StaticRelay* relay = s->relay;
  const int session = session_number(relay, s);
  AcmModule* module = relay->module;
  if (module == nullptr) return 0;
  if (record->type == IOS_TYPE_CONNECTING) {
    if (error != 0) {
      relay->failures++;
      KX_syslog(KX_LOG_ERROR, "%s.%d: Cannot connect to %s (%d)", relay->serial, session,
                text_or_empty(relay->target_host), error);
      if (hq_acm_ui_open_ack(module, session, 1, 0, 0) == 0) {
        relay_close_session(relay, session);
        return 0;
      }
      return 1;
    }
    relay->connections++;
    make_stream(s);
    if (relay_debug(relay) != 0) {
      KX_syslog(KX_LOG_DEBUG, "%s.%d: connected to %s", relay->serial, session, text_or_empty(relay->target_host));
    }
    return hq_acm_ui_open_ack(module, session, 0, relay->session_limit, 0) != 0 ? 1 : 0;
  }
  std::uint8_t* data = read_buffer + kRoomFront;
  const ssize_t n = recv(record->fd, data, RELAY_DATAGRAM_SIZE, 0);
  if (n > 0) {
    if (relay_debug(relay) != 0 && s->bytes_from_target == 0) {
      KX_syslog(KX_LOG_DEBUG, "%s.%d: read %d", relay->serial, session, static_cast<int>(n));
    }
    s->bytes_from_target += static_cast<std::uint32_t>(n);
    relay->tx_packets++;
    relay->tx_bytes += static_cast<std::uint64_t>(n);
  } else if (n < 0 && socket_nonblock_err() != 0) {
    return 0;
  }
  const int result = (n > 0 && s->ftp_mode != 0)
                         ? ftp_handler(s, reinterpret_cast<const char*>(data), static_cast<std::size_t>(n), 0, nullptr)
                         : hq_acm_ui_deliver_output(module, session, data, n > 0 ? static_cast<int>(n) : 0);
  if (result != 0) {
    if (relay_debug(relay) != 0) KX_syslog(KX_LOG_DEBUG, "%s.%d: Deliver output failed", relay->serial, session);
    return 1;
  }
  return 0;
}

// ---------------------------------------------------------------------------
// Session callbacks
// ---------------------------------------------------------------------------

int relay_ui_initialize(AcmModule* module, int* count) {
  *count = relay_of(module)->session_limit;
  return 0;
}

int relay_ui_get_service_info(AcmModule* module, int index, ServiceInfoField* fields, int /*full*/) {
  const StaticRelay* relay = relay_of(module);
  if ((hq_access & HQ_ACCESS_TVX_SERVICES) == 0 || index != 0 || relay->scheme == nullptr) return ACM_REFUSED;
  static char port[8];
  fields[0] = {relay->scheme, -1};
  fields[1] = {"", -1};
  fields[2] = {"", -1};
  const bool remote = relay->remote_host != nullptr && relay->remote_host[0] != '\0';
  std::snprintf(port, sizeof port, "%u", static_cast<unsigned>(relay->remote_port));
  fields[3] = {remote ? relay->remote_host : "", -1};
  fields[4] = {remote ? port : "", -1};
  fields[5] = {"", -1};
  return 0;
}

int fail_open(StaticRelay* relay, int fd) {
  relay->failures++;
  KX_syslog(KX_LOG_ERROR, "Cannot connect: err=%d", errno);
  if (fd >= 0) close(fd);
  return ACM_REFUSED;
}

int relay_ui_open_service(AcmModule* module, const char* service, int* session, int* window, int* /*flags*/) {
  StaticRelay* relay = relay_of(module);
  if ((hq_access & HQ_ACCESS_RELAYS) == 0) return ACM_REFUSED;
  const char* name = service != nullptr ? service : "";
  sockaddr_in target = relay->target;
  std::uint8_t ftp = 0;
  if (name[0] == 1) {
    // A data channel of an FTP session: the device's data port that its line named.
    if (relay_ftp_data_target(relay, name, &target) == 0) return fail_open(relay, -1);
  } else {
    if (relay_debug(relay) != 0 && name[0] != '\0') KX_syslog(KX_LOG_DEBUG, "open_service '%s'", name);
    if (relay->type == RELAY_TYPE_SERVER || relay->kind == RELAY_KIND_UDP) return ACM_REFUSED;
    int port = 0;
    if ((relay->carrow_flags & RELAY_CARROW_MASTER) == 0) {
      if (name[0] != '\0' && name[0] != ':' && std::strcmp(name, text_or_empty(relay->scheme)) != 0) return ACM_REFUSED;
      port = relay->target_port;
    }
    if (port < 1 && name[0] == ':') port = std::atoi(name + 1);
    in_addr probe{};
    if (port < 1 || port > 65535 || KX_inet_aton(relay->target_host, &probe) == 0) return fail_open(relay, -1);
    target.sin_port = htons(static_cast<std::uint16_t>(port));
    ftp = (port == 21 && hq_acm_server_version != 0) ? 1 : 0;
  }

  if (relay->active_sessions >= relay->session_limit) {
    KX_syslog(KX_LOG_WARN, "%s: relay busy", relay->serial);
    return ACM_BUSY;
  }
  RelaySession* s = nullptr;
  if (*session < 0) {
    s = relay->free_sessions;
    if (s == nullptr) {
      KX_syslog(KX_LOG_CRIT, "%s: relay busy", relay->serial);
      return ACM_BUSY;
    }
  } else {
    if (*session >= relay->session_limit || !is_free(relay, &relay->sessions[*session])) {
      KX_syslog(KX_LOG_WARN, "%s: relay #%x busy", relay->serial, static_cast<unsigned>(*session));
      return ACM_BUSY;
    }
    s = &relay->sessions[*session];
  }
  const int number = session_number(relay, s);
  s->ftp_mode = ftp;
  s->session_flags &= static_cast<std::uint8_t>(~0x01);
  s->channel = hq_acm_connect_channel;
  *session = number;
  *window = relay->session_limit;
  if (relay_debug(relay) != 0) {
    KX_syslog(KX_LOG_DEBUG, "%s.%d[%x]: open relay => %s", relay->serial, number, static_cast<unsigned>(s->channel),
              prt_ui_sockaddr(reinterpret_cast<const sockaddr*>(&target)));
  }
  const int fd = socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0) return fail_open(relay, -1);
  const int result = hq_connect_to_device(fd, reinterpret_cast<const sockaddr*>(&target), sizeof target);
  if (result == 0) {
    unlink_free(relay, s);
    if (ios_register(&s->rec, fd, IOS_TYPE_STREAM) == 0) return fail_open(relay, fd);
    s->rec.hold_classes = kLinkClass;
    relay->connections++;
    relay->active_sessions++;
    return 0;
  }
  if (socket_nonblock_err() == 0) return fail_open(relay, fd);
  unlink_free(relay, s);
  if (ios_register(&s->rec, fd, IOS_TYPE_CONNECTING) == 0) return fail_open(relay, fd);
  relay->active_sessions++;
  return ACM_PENDING;
}

int relay_ui_ack(AcmModule* module, int session, std::uint8_t status) {
  StaticRelay* relay = relay_of(module);
  if (session == ACM_ACK_SLAVE_CONNECT) return relay_attach_answer(relay, status);
  if (session == ACM_ACK_REMOTE_SERVER) {
    if (hq_acm_create_server_channel != 0) return relay_ftp_answer(relay, status);
    return relay_remote_server_answer(relay, status);
  }
  if (session == ACM_ACK_DATAGRAM) {
    const int state = status + RELAY_STATE_SERVER_ERROR;
    relay->state = static_cast<std::uint8_t>(state > 255 ? 255 : state);
    KX_syslog(KX_LOG_ERROR, "Failed to forward datagram to %s:%u (err: %s)", text_or_empty(relay->remote_host),
              static_cast<unsigned>(relay->remote_port), relay_state_word(state));
    return 0;
  }
  if (session < 0 || session >= relay->session_limit) return ACM_REFUSED;
  RelaySession* s = &relay->sessions[session];
  s->channel = hq_acm_connect_channel;
  if (relay->type != RELAY_TYPE_SERVER && (s->session_flags & 0x01) == 0) return 0;
  if (s->rec.type != IOS_TYPE_IDLE) {
    KX_syslog(KX_LOG_ERROR, "%s: ack(%d): bad IOS State %d (code=%d)", relay->serial, session, s->rec.type, status);
    return ACM_REFUSED;
  }
  if (status == 0) {
    relay->state = relay->type == RELAY_TYPE_SERVER ? RELAY_STATE_UP : RELAY_STATE_UP_REMOTE;
    relay->connections++;
    make_stream(s);
    return 0;
  }
  const int state = status + RELAY_STATE_SERVER_ERROR;
  KX_syslog(KX_LOG_ERROR, "Failed to connect to remote end-point at %s:%u (err: %s)", text_or_empty(relay->remote_host),
            static_cast<unsigned>(relay->remote_port), relay_state_word(state));
  if (state == 9 || state == 14) relay->state = static_cast<std::uint8_t>(state);
  relay->failures++;
  return relay_close_session(relay, session);
}

void relay_ui_control(AcmModule* module, int session, int operation) {
  StaticRelay* relay = relay_of(module);
  if (session < 0 || session >= relay->session_limit) return;
  RelaySession* s = &relay->sessions[session];
  if (s->rec.type == IOS_TYPE_NONE) return;
  if (relay_debug(relay) != 0 && s->control_count < 2) {
    KX_syslog(KX_LOG_DEBUG, "%s.%d: ui_control %d", text_or_empty(relay->protocol_text), session, operation);
  }
  s->control_count++;
  if (operation == 0 || operation == 1) relay_session_hold(s, RELAY_HOLD_SERVER, operation == 0);
}

int relay_ui_service_send_input(AcmModule* module, int session, const void* data, int length) {
  StaticRelay* relay = relay_of(module);
  if (session < 0 || session >= relay->session_limit) return ACM_REFUSED;
  RelaySession* s = &relay->sessions[session];
  relay->rx_packets++;
  relay->rx_bytes += static_cast<std::uint64_t>(length > 0 ? length : 0);
  if (relay_debug(relay) != 0 && s->bytes_to_target == 0) {
    KX_syslog(KX_LOG_DEBUG, "%s.%d: write %d", relay->serial, session, length);
  }
  s->bytes_to_target += static_cast<std::uint32_t>(length > 0 ? length : 0);
  if (s->ftp_mode != 0 && length > 0) {
    return ftp_handler(s, static_cast<const char*>(data), static_cast<std::size_t>(length), 1, nullptr) != 0
               ? ACM_WRITE_FAILED
               : 0;
  }
  if (s->rec.fd < 0 || length <= 0) return 0;
  return ios_write(&s->rec, data, static_cast<std::size_t>(length)) != 0 ? 0 : ACM_WRITE_FAILED;
}

// Sends a datagram to the device from a new socket bound as the relay says.
int open_datagram_socket(const StaticRelay* relay, std::uint16_t port, std::uint16_t* bound) {
  const int fd = socket(AF_INET, SOCK_DGRAM, 0);
  if (fd < 0) return -1;
  KX_fcntl(fd, 4, 0x4000);
  *bound = static_cast<std::uint16_t>(bind_local_endpoint(fd, relay, port));
  return fd;
}

void relay_ui_send_datagram(AcmModule* module, const UiAddress* first, const UiAddress* second, const void* data,
                            int length) {
  StaticRelay* relay = relay_of(module);
  sockaddr_in source{};
  sockaddr_in destination{};
  // Only whole IPv4 records are read, and a source is kept as the key of its
  // datagram session, whose copy holds at most 127 bytes.
  auto usable = [](const UiAddress* a) { return a->length >= 8 && a->length < UI_ADDRESS_MAX; };
  if (!usable(first) || parse_ui_address(first, &source, nullptr) == 0) return;
  if (second != nullptr && (!usable(second) || parse_ui_address(second, &destination, nullptr) == 0)) return;
  const auto len = static_cast<std::size_t>(length > 0 ? length : 0);
  if (relay->type == RELAY_TYPE_SERVER) {
    ServerListener* listener = nullptr;
    for (ServerListener* l = relay_udp_listeners; l != nullptr && listener == nullptr; l = l->next) {
      const bool port_match = second != nullptr && htons(static_cast<std::uint16_t>(l->port)) == destination.sin_port;
      if (port_match || (l->owners != nullptr && l->owners->relay == relay)) listener = l;
    }
    int result = -999;
    if (listener != nullptr) {
      result = sendto(listener->fd, data, len, MSG_DONTWAIT, reinterpret_cast<const sockaddr*>(&source), sizeof source) < 0
                   ? errno
                   : 0;
    }
    if (relay_debug(relay) != 0) {
      KX_syslog(KX_LOG_DEBUG, "%s: Forward resp datagram[%d] #%d:%d => %s", relay->serial, length,
                listener != nullptr ? listener->fd : -1, result, prt_ui_sockaddr(reinterpret_cast<const sockaddr*>(&source)));
    }
    relay->last_datagram = acm_timer_tick;
  } else {
    sockaddr_in target = relay->target;
    if ((relay->carrow_flags & (RELAY_CARROW_CLIENT | RELAY_CARROW_MASTER)) != 0 || target.sin_port == 0) {
      target.sin_port = second != nullptr ? destination.sin_port : 0;
    }
    char to[32];
    zstrncpy(to, prt_ui_sockaddr(reinterpret_cast<const sockaddr*>(&target)), sizeof to);
    if (relay->idle_timeout == 0) {
      std::uint16_t bound = 0;
      const int fd = open_datagram_socket(relay, 0, &bound);
      if (fd < 0) {
        relay->failures++;
        return;
      }
      if (relay_debug(relay) != 0) {
        KX_syslog(KX_LOG_DEBUG, "%s: forward datagram [] from %s to %s (%d)", relay->serial, prt_ui_address(first), to,
                  length);
      }
      (void)sendto(fd, data, len, 0, reinterpret_cast<const sockaddr*>(&target), sizeof target);
      close(fd);
    } else {
      RelayUdpSession* u = relay->udp_sessions;
      while (u != nullptr && std::memcmp(u->source, first, first->length) != 0) u = u->next;
      const char* how = "";
      if (u == nullptr) {
        int count = 0;
        RelayUdpSession* oldest = nullptr;
        for (RelayUdpSession* o = relay->udp_sessions; o != nullptr; o = o->next) {
          ++count;
          if (oldest == nullptr || acm_timer_tick - o->last_use >= acm_timer_tick - oldest->last_use) oldest = o;
        }
        if (count < relay->session_limit) {
          u = static_cast<RelayUdpSession*>(KX_calloc(1, sizeof(RelayUdpSession)));
          if (u != nullptr) {
            u->fd = -1;
            if (relay->udp_sessions == nullptr) relay_expiry_add(relay);
            u->next = relay->udp_sessions;
            relay->udp_sessions = u;
            relay->active_sessions++;
            relay->connections++;
            how = "new";
          }
        } else {
          u = oldest;
          if (u != nullptr && u->fd >= 0) close(u->fd);
          if (u != nullptr) u->fd = -1;
          how = "expire";
        }
        if (u != nullptr) {
          u->fd = open_datagram_socket(relay, source.sin_port, &u->local_port);
          std::memcpy(u->source, first, first->length);
        }
      }
      if (u == nullptr || u->fd < 0) {
        if (relay_debug(relay) != 0) {
          KX_syslog(KX_LOG_DEBUG, "%s: discard datagram from %s to %s (%d)", relay->serial, prt_ui_address(first), to,
                    length);
        }
        relay->failures++;
        return;
      }
      if (relay_debug(relay) != 0) {
        KX_syslog(KX_LOG_DEBUG, "%s: forward datagram from %s [%s%s%p] to %s (%d)", relay->serial,
                  prt_ui_address(first), how, how[0] != '\0' ? " " : "", static_cast<void*>(u), to, length);
      }
      u->last_use = acm_timer_tick;
      const ssize_t sent = sendto(u->fd, data, len, 0, reinterpret_cast<const sockaddr*>(&target), sizeof target);
      if (sent != static_cast<ssize_t>(len)) {
        KX_syslog(KX_LOG_WARN, "sendto failed (%d,%s) => %d (%d)", length, to, static_cast<int>(sent),
                  sent < 0 ? errno : 0);
      }
    }
  }
  relay->rx_packets++;
  relay->rx_bytes += len;
}

}  // namespace

constinit const ModuleUiApi relay_ui_api = {
    .service_ids = nullptr,
    .initialize = relay_ui_initialize,
    .terminate = relay_ui_terminate,
    .get_user_account = nullptr,
    .open = nullptr,
    .get_service_info = relay_ui_get_service_info,
    .open_service = relay_ui_open_service,
    .ack = relay_ui_ack,
    .control = relay_ui_control,
    .send_input = relay_ui_service_send_input,
    .send_datagram = relay_ui_send_datagram,
    .close = relay_ui_close,
};

void relay_session_hold(RelaySession* s, std::uint8_t reason, bool on) {
  s->hold_reasons = static_cast<std::uint8_t>(on ? s->hold_reasons | reason : s->hold_reasons & ~reason);
  if (s->hold_reasons != 0) {
    s->rec.flags |= IOS_FLAG_HELD;
  } else {
    s->rec.flags &= static_cast<std::uint8_t>(~IOS_FLAG_HELD);
  }
}

void relay_ui_close(AcmModule* module, int session) { relay_close_session(relay_of(module), session); }

void relay_init_sessions(StaticRelay* relay) {
  relay->free_sessions = nullptr;
  for (int i = relay->session_limit - 1; i >= 0; --i) {
    RelaySession* s = &relay->sessions[i];
    ios_init(&s->rec, relay_ios_ready, relay_ios_control, nullptr);
    s->relay = relay;
    s->channel = kFreeChannel;
    s->rec.next = reinterpret_cast<SocketRecord*>(relay->free_sessions);
    relay->free_sessions = s;
  }
}

int relay_close_session(StaticRelay* relay, int session) {
  if (session < 0 || session >= relay->session_limit) return ACM_REFUSED;
  RelaySession* s = &relay->sessions[session];
  if (s->rec.type == IOS_TYPE_NONE) return 0;
  int free_count = 0;
  for (const RelaySession* f = relay->free_sessions; f != nullptr; f = reinterpret_cast<const RelaySession*>(f->rec.next)) {
    ++free_count;
  }
  const std::uint16_t link_channel = relay->module != nullptr ? relay->module->channels[session] : 0;
  if (relay_debug(relay) != 0) {
    KX_syslog(KX_LOG_DEBUG, "%s.%d[%x:%x]: ui_close (rx=%u tx=%u c=%u a=%d+%d)", text_or_empty(relay->protocol_text),
              session, static_cast<unsigned>(s->channel), static_cast<unsigned>(link_channel), s->bytes_from_target,
              s->bytes_to_target, s->control_count, relay->active_sessions, free_count);
  }
  ios_close(&s->rec);
  s->rec.type = IOS_TYPE_NONE;
  s->hold_reasons = 0;
  if (link_channel != 0 && relay->module != nullptr) hq_acm_ui_deliver_output(relay->module, session, nullptr, 0);
  relay_ftp_session_closed(relay, s);
  s->bytes_from_target = s->bytes_to_target = s->control_count = 0;
  s->channel = kFreeChannel;
  s->rec.next = reinterpret_cast<SocketRecord*>(relay->free_sessions);
  relay->free_sessions = s;
  relay->active_sessions--;
  return 0;
}

void relay_ui_terminate(AcmModule* module) {
  StaticRelay* relay = relay_of(module);
  relay_free_backlog(relay);
  for (int i = 0; i < relay->session_limit && relay->active_sessions > 0; ++i) {
    if (relay->sessions[i].rec.type != IOS_TYPE_NONE) relay_close_session(relay, i);
  }
}

int ui_connect_remote(StaticRelay* relay, int fd, const sockaddr_in* client, const UiAddress* remote, int flags,
                      int* session) {
  RelaySession* s = relay->free_sessions;
  if (s == nullptr || relay->module == nullptr) return 0;
  const int number = session_number(relay, s);
  s->ftp_mode = 0;
  s->session_flags &= static_cast<std::uint8_t>(~0x01);
  std::uint8_t local[UI_ADDRESS_MAX];
  encode_ui_sockaddr(local, reinterpret_cast<const sockaddr*>(client));
  const std::uint16_t timeout =
      relay->idle_timeout < 65535 ? static_cast<std::uint16_t>(relay->idle_timeout) : static_cast<std::uint16_t>(-1);
  if (hq_acm_ui_connect_remote(relay->module, number, remote != nullptr ? remote : relay->remote_address,
                               reinterpret_cast<const UiAddress*>(local), flags, 15, timeout) != 0) {
    close(fd);
    return -1;
  }
  KX_fcntl(fd, 4, 0x4000);
  unlink_free(relay, s);
  if (ios_register(&s->rec, fd, IOS_TYPE_IDLE) == 0) {
    close(fd);
    s->rec.next = reinterpret_cast<SocketRecord*>(relay->free_sessions);
    relay->free_sessions = s;
    return -1;
  }
  s->channel = hq_acm_connect_channel;
  relay->active_sessions++;
  *session = number;
  return 1;
}

int relay_send_datagram(StaticRelay* relay, const sockaddr_in* client, const sockaddr_in* local, void* data,
                        int length) {
  if (length <= 0 || is_authorized_relay_source_addr(relay, client) == 0) return 0;
  const bool dynamic = (relay->socket_flags & RELAY_SOCK_DYNAMIC) != 0;
  std::uint8_t first[UI_ADDRESS_MAX];
  std::uint8_t second[UI_ADDRESS_MAX];
  encode_ui_sockaddr(second, reinterpret_cast<const sockaddr*>(client));
  const UiAddress* remote = relay->remote_address;
  if (dynamic) {
    encode_ui_sockaddr(first, reinterpret_cast<const sockaddr*>(local));
    remote = reinterpret_cast<const UiAddress*>(first);
  }
  if (hq_acm_ui_send_datagram(relay->module, remote, reinterpret_cast<const UiAddress*>(second), nullptr,
                              dynamic ? 0x20 : 0, relay->idle_timeout, data, length) != 0) {
    return 1;
  }
  relay->tx_packets++;
  relay->tx_bytes += static_cast<std::uint64_t>(length);
  relay->state = RELAY_STATE_UP;
  const std::uint32_t timeout = relay->idle_timeout != 0 ? static_cast<std::uint32_t>(relay->idle_timeout) : 60u;
  if (acm_timer_tick - relay->last_datagram >= timeout) relay->connections++;
  relay->last_datagram = acm_timer_tick;
  return 0;
}

int bind_local_endpoint(int fd, const StaticRelay* relay, std::uint16_t port) {
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  const char* source = relay->datagram_source;
  if (source != nullptr && std::strcmp(source, "0.0.0.0:0") != 0) {
    char host[64];
    zstrncpy(host, source, sizeof host);
    char* colon = std::strchr(host, ':');
    sa.sin_port = port;
    if (colon != nullptr) {
      *colon = '\0';
      sa.sin_port = htons(static_cast<std::uint16_t>(std::atoi(colon + 1)));
    }
    if (KX_inet_aton(host, &sa.sin_addr) == 0) sa.sin_addr.s_addr = 0;
  } else if (port == 0) {
    return 0;
  } else {
    sa.sin_port = port;
  }
  const int on = 1;
  setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  const int result = bind(fd, reinterpret_cast<const sockaddr*>(&sa), sizeof sa);
  const int bind_errno = errno;
  sockaddr_in bound{};
  socklen_t length = sizeof bound;
  int bound_port = 0;
  if (getsockname(fd, reinterpret_cast<sockaddr*>(&bound), &length) == 0) bound_port = ntohs(bound.sin_port);
  if (result != 0) {
    KX_syslog(KX_LOG_WARN, "%s: Failed to bind udp relay port %u (%d). Using port %u.", relay->serial,
              static_cast<unsigned>(ntohs(sa.sin_port)), bind_errno, static_cast<unsigned>(bound_port));
  } else if (relay_debug(relay) != 0) {
    KX_syslog(KX_LOG_DEBUG, "%s:Use datagram source: %s", relay->serial,
              prt_ui_sockaddr(reinterpret_cast<const sockaddr*>(&bound)));
  }
  return htons(static_cast<std::uint16_t>(bound_port));
}

void relay_free_udp_sessions(StaticRelay* relay) {
  while (RelayUdpSession* u = relay->udp_sessions) {
    relay->udp_sessions = u->next;
    if (u->fd >= 0) close(u->fd);
    KX_free(u);
    relay->active_sessions--;
  }
}

void relay_free_backlog(StaticRelay* relay) {
  while (RelayBacklogEntry* e = relay->backlog) {
    relay->backlog = e->next;
    close(e->fd);
    KX_free(e);
  }
}
