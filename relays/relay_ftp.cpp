// FTP data channels of the static relays. A relay session in FTP mode carries
// an FTP control connection between a device here and a peer behind the
// central server; its PORT, EPRT and 227 lines (split and parsed by the FTP
// line layer of the agents' rewriter) name data ports that the other side
// cannot reach, so:
// - a line toward the device gets this side's own address and the port of a
//   data listener here, which takes one connection from the device and joins
//   it to the peer's address through a new server channel;
// - a line from the device waits until the central server has made a remote
//   end for the device's data port and then carries that end's address; a
//   connection to it arrives as an open whose service name is byte 1 and the
//   request number, and is connected to the device's port.
// Only the session's own device is served: a data listener closes any other
// source and keeps waiting, and a device line that names another host passes
// unchanged and opens nothing.
#include <arpa/inet.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "core/net/ipv4_util.h"
#include "core/lib/kx_alloc.h"
#include "core/lib/kx_strings.h"
#include "core/lib/kx_syslog.h"
#include "core/main_loop.h"
#include "link/acm_channel.h"
#include "link/acm_message.h"
#include "link/ui_address.h"
#include "relays/relay_manager.h"
#include "relays/relay_status.h"

namespace {

// Lines from the device are delivered from here, with the link's room around
// them; a pass never carries more than a block and a held line.
constexpr int kRoomFront = 8 + ACM_ROOM_FRONT + 3;
constexpr std::size_t kDeliverMax = RELAY_DATAGRAM_SIZE;
alignas(8) std::uint8_t deliver_buffer[kRoomFront + kDeliverMax + ACM_ROOM_BACK];

// The all-zero endpoint: a remote end whose address the server chooses.
const UiAddress* any_endpoint() {
  static std::uint8_t record[UI_ADDRESS_MAX];
  static bool made = false;
  if (!made) {
    sockaddr_in zero{};
    zero.sin_family = AF_INET;
    encode_ui_sockaddr(record, reinterpret_cast<const sockaddr*>(&zero));
    made = true;
  }
  return reinterpret_cast<const UiAddress*>(record);
}

int number_of(const StaticRelay* relay, const RelaySession* s) { return static_cast<int>(s - relay->sessions); }

const char* arrow(int direction) { return direction == FTP_TOWARD_DEVICE ? "->" : "<-"; }

struct Feed {
  RelaySession* session;
  const sockaddr_in* answer;  // consumed by the first address line from the device
};

int feed_pass(void* context, int direction, const char* data, std::size_t length) {
  RelaySession* s = static_cast<Feed*>(context)->session;
  StaticRelay* relay = s->relay;
  if (direction == FTP_TOWARD_DEVICE) {
    if (s->rec.fd < 0) return 0;
    return ios_write(&s->rec, data, length) != 0 ? 0 : ACM_WRITE_FAILED;
  }
  if (relay->module == nullptr) return ACM_OFFLINE;
  while (length > 0) {
    const std::size_t n = length < kDeliverMax ? length : kDeliverMax;
    std::memcpy(deliver_buffer + kRoomFront, data, n);
    const int r = hq_acm_ui_deliver_output(relay->module, number_of(relay, s), deliver_buffer + kRoomFront,
                                           static_cast<int>(n));
    if (r != 0) return r;
    data += n;
    length -= n;
  }
  return 0;
}

void feed_log_line(void* context, int direction, const char* text, std::size_t length) {
  RelaySession* s = static_cast<Feed*>(context)->session;
  if (relay_debug(s->relay) != 0) {
    KX_syslog(KX_LOG_DEBUG, "FTP.%d %s \"%.*s\"", number_of(s->relay, s), arrow(direction), static_cast<int>(length),
              text);
  }
}

// Passes the line rebuilt with address and port, or unchanged when it would
// not fit.
int pass_rewritten(Feed* feed, int direction, const char* line, std::size_t length, const FtpAddressLine& parsed,
                   std::uint32_t address, std::uint16_t port) {
  RelaySession* s = feed->session;
  char out[FTP_NEW_LINE_MAX + 1];
  const std::size_t n = ftp_build_address_line(line, length, parsed, address, port, out, sizeof out);
  if (n == 0) return feed_pass(feed, direction, line, length);
  if (relay_debug(s->relay) != 0) {
    KX_syslog(KX_LOG_DEBUG, "FTP.%d NAT %s %.*s", number_of(s->relay, s), arrow(direction),
              static_cast<int>(n >= 2 ? n - 2 : 0), out);
  }
  return feed_pass(feed, direction, out, n);
}

int feed_address_line(void* context, int direction, const char* line, std::size_t length, const FtpAddressLine& parsed,
                      const char* rest, std::size_t rest_length) {
  auto* feed = static_cast<Feed*>(context);
  RelaySession* s = feed->session;
  StaticRelay* relay = s->relay;
  if (direction == FTP_TOWARD_DEVICE) {
    const std::uint16_t port = get_local_ftp_port(relay, s, s->ftp_own_address, parsed.address, parsed.port);
    return pass_rewritten(feed, direction, line, length, parsed, s->ftp_own_address, port);
  }
  if (feed->answer != nullptr) {
    const sockaddr_in* answer = feed->answer;
    feed->answer = nullptr;
    if (answer->sin_family != AF_INET) return feed_pass(feed, direction, line, length);
    return pass_rewritten(feed, direction, line, length, parsed, answer->sin_addr.s_addr, ntohs(answer->sin_port));
  }
  if (parsed.address != s->ftp_device_address) {
    // A data port on another host would let the device reach any address
    // through this side: the line goes on as it is and opens nothing.
    char named[INET_ADDRSTRLEN] = "";
    inet_ntop(AF_INET, &parsed.address, named, sizeof named);
    KX_syslog(KX_LOG_WARN, "%s.%d: FTP data port on foreign host %s ignored", relay->serial, number_of(relay, s), named);
    return feed_pass(feed, direction, line, length);
  }
  const int r = request_remote_ftp_port(relay, s, parsed.kind != FtpLineKind::pasv ? 1 : 0, parsed.address, parsed.port,
                                        line, length, rest, rest_length);
  if (r != 0) return r;
  // Nothing more is read from the device until the held line has gone out.
  relay_session_hold(s, RELAY_HOLD_FTP_WAIT, true);
  return FTP_TOOK_REST;
}

constexpr FtpLineHooks kHooks = {
    .pass = feed_pass,
    .address_line = feed_address_line,
    .log_line = feed_log_line,
};

// Learns both ends of the device socket; false sends the session into
// pass-through.
bool start(RelaySession* s) {
  s->ftp_started = 1;
  sockaddr_in own{};
  sockaddr_in device{};
  socklen_t own_length = sizeof own;
  socklen_t device_length = sizeof device;
  if (getsockname(s->rec.fd, reinterpret_cast<sockaddr*>(&own), &own_length) != 0 || own.sin_family != AF_INET ||
      getpeername(s->rec.fd, reinterpret_cast<sockaddr*>(&device), &device_length) != 0) {
    const int err = errno != 0 ? errno : EAFNOSUPPORT;
    KX_syslog(KX_LOG_INFO, "getsockname failed: err=%d", err);
    return false;
  }
  s->ftp_own_address = own.sin_addr.s_addr;
  s->ftp_device_address = device.sin_addr.s_addr;
  return true;
}

void free_request(RelayFtpRequest* request) {
  KX_free(request->bytes);
  request->bytes = nullptr;
  request->length = 0;
}

void drop_listener(StaticRelay* relay, RelayFtpListener* listener) {
  for (RelayFtpListener** p = &relay->ftp_listeners; *p != nullptr; p = &(*p)->next) {
    if (*p == listener) {
      *p = listener->next;
      close(listener->fd);
      KX_free(listener);
      return;
    }
  }
}

}  // namespace

int ftp_handler(RelaySession* s, const char* data, std::size_t length, int toward_device, const sockaddr_in* answer) {
  Feed feed{s, answer};
  const int direction = toward_device != 0 ? FTP_TOWARD_DEVICE : FTP_FROM_DEVICE;
  if (s->ftp_started == 0 && s->ftp_lines.passthrough == 0) {
    if (!start(s)) {
      const int r = ftp_lines_passthrough(&s->ftp_lines, kHooks, &feed);
      if (r != 0) return r;
    } else if (relay_debug(s->relay) != 0) {
      KX_syslog(KX_LOG_DEBUG, "FTP.%d NAT %s %s", number_of(s->relay, s), arrow(direction), iptoa(s->ftp_own_address));
    }
  }
  return ftp_lines_feed(&s->ftp_lines, direction, data, length, kHooks, &feed);
}

std::uint16_t get_local_ftp_port(StaticRelay* relay, RelaySession* s, std::uint32_t local, std::uint32_t peer,
                                 std::uint16_t peer_port) {
  const int fd = socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0) {
    KX_syslog(KX_LOG_ERROR, "%s: Failed to create server socket (%d)", relay->serial, errno);
    return 0;
  }
  const int on = 1;
  setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = local;
  socklen_t length = sizeof sa;
  if (bind(fd, reinterpret_cast<const sockaddr*>(&sa), sizeof sa) != 0 ||
      getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &length) != 0) {
    KX_syslog(KX_LOG_ERROR, "%s: Failed to bind local address %s (%d)", relay->serial,
              relay->target_host != nullptr ? relay->target_host : "*", errno);
    close(fd);
    return 0;
  }
  if (listen(fd, 1) != 0) {
    KX_syslog(KX_LOG_ERROR, "%s: Cannot listen on server socket (%d)", relay->serial, errno);
    close(fd);
    return 0;
  }
  auto* listener = static_cast<RelayFtpListener*>(KX_calloc(1, sizeof(RelayFtpListener)));
  if (listener == nullptr) {
    close(fd);
    return 0;
  }
  listener->fd = fd;
  listener->request.bind_address = local;
  listener->request.allowed_peer = s->ftp_device_address;
  listener->request.announced_port = peer_port;
  listener->peer_address = peer;
  listener->local_port = ntohs(sa.sin_port);
  listener->session = number_of(relay, s);
  listener->created = acm_timer_tick;
  listener->next = relay->ftp_listeners;
  relay->ftp_listeners = listener;
  if (relay_debug(relay) != 0) {
    KX_syslog(KX_LOG_DEBUG, "FTP(%d) local %u => %u", fd, static_cast<unsigned>(listener->local_port),
              static_cast<unsigned>(peer_port));
  }
  return listener->local_port;
}

int request_remote_ftp_port(StaticRelay* relay, RelaySession* s, int with_address, std::uint32_t address,
                            std::uint16_t port, const char* line, std::size_t line_length, const char* rest,
                            std::size_t rest_length) {
  if (++relay->ftp_request_number == 0) relay->ftp_request_number = 1;
  const std::uint16_t number = relay->ftp_request_number;
  RelayFtpRequest& slot = relay->ftp_requests[number % RELAY_FTP_REQUESTS];
  free_request(&slot);
  slot.number = 0;
  auto* bytes = static_cast<char*>(KX_malloc(line_length + rest_length + 1));
  if (bytes == nullptr) return 1;
  std::memcpy(bytes, line, line_length);
  if (rest_length > 0) std::memcpy(bytes + line_length, rest, rest_length);
  slot.bytes = bytes;
  slot.length = static_cast<std::uint32_t>(line_length + rest_length);
  const int result = setup_remote_server(relay, with_address != 0 ? any_endpoint() : nullptr, number, 0);
  if (result != 0) {
    free_request(&slot);
    return result;
  }
  slot.number = number;
  slot.session = number_of(relay, s);
  slot.address = address;
  slot.port = port;
  if (relay_debug(relay) != 0) {
    KX_syslog(KX_LOG_DEBUG, "FTP(%d.%u) remote rq => %u", slot.session, static_cast<unsigned>(number),
              static_cast<unsigned>(port));
  }
  return 0;
}

int ftp_handle_local_server(StaticRelay* relay, RelayFtpListener* listener, int fd, sockaddr_in* peer) {
  if (fd < 0) {
    socklen_t length = sizeof *peer;
    fd = accept(listener->fd, reinterpret_cast<sockaddr*>(peer), &length);
    if (fd < 0) return 0;
  }
  if (is_authorized_relay_source_addr(relay, peer) == 0 ||
      !ftp_data_listener_accepts(listener->request, peer->sin_addr.s_addr)) {
    // Another host that found the port: closed, and the device may still come.
    KX_syslog(KX_LOG_WARN, "%s: FTP data connection from %s refused", relay->serial, iptoa(peer->sin_addr.s_addr));
    close(fd);
    return -1;
  }
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_addr.s_addr = listener->peer_address;
  to.sin_port = htons(listener->request.announced_port);
  int session = -1;
  const int result = ui_connect_remote(relay, fd, peer, make_ui_address(reinterpret_cast<const sockaddr*>(&to), nullptr),
                                       0x10, &session);
  if (result < 0) return -2;
  if (result == 0) {
    close(fd);
    return 0;
  }
  RelaySession& data = relay->sessions[session];
  data.client = *peer;
  data.session_flags |= 0x01;
  if (relay_debug(relay) != 0) {
    KX_syslog(KX_LOG_DEBUG, "FTP.%d server(%d) connect from %s => %d (=> %d)", session, listener->fd,
              iptoa(peer->sin_addr.s_addr), static_cast<int>(listener->local_port),
              static_cast<int>(listener->request.announced_port));
  }
  return result;
}

int relay_ftp_answer(StaticRelay* relay, std::uint8_t status) {
  const std::uint16_t channel = hq_acm_create_server_channel;
  sockaddr_in answered{};
  const auto* record = reinterpret_cast<const UiAddress*>(hq_acm_create_server_address);
  const bool ipv4 = record != nullptr && hq_acm_create_server_address_len >= 8 &&
                    record->length <= hq_acm_create_server_address_len && parse_ui_address(record, &answered, nullptr) != 0;
  if (status != 0) {
    const int state = status + RELAY_STATE_SERVER_ERROR;
    KX_syslog(KX_LOG_ERROR, "Failed to connect to remote end-point at %s:%u (err: %s)",
              relay->remote_host != nullptr ? relay->remote_host : "", static_cast<unsigned>(relay->remote_port),
              relay_state_word(state));
    relay->failures++;
    answered.sin_port = htons(65535);
  }
  RelayFtpRequest& slot = relay->ftp_requests[channel % RELAY_FTP_REQUESTS];
  RelaySession* s = nullptr;
  if (slot.number == channel && channel != 0 && slot.bytes != nullptr && slot.session >= 0 &&
      slot.session < relay->session_limit && relay->sessions[slot.session].ftp_mode != 0) {
    s = &relay->sessions[slot.session];
  }
  if (s == nullptr) {
    KX_syslog(KX_LOG_WARN, "Unknown FTP channel in ACK #%d: %x (expected %x)", channel % RELAY_FTP_REQUESTS,
              static_cast<unsigned>(channel), static_cast<unsigned>(slot.number));
    return 0;
  }
  if (relay_debug(relay) != 0) {
    KX_syslog(KX_LOG_DEBUG, "FTP.%d (%u:%d) remote rsp %s", slot.session, static_cast<unsigned>(slot.number),
              static_cast<int>(channel), ipv4 ? prt_ui_sockaddr(reinterpret_cast<const sockaddr*>(&answered)) : "??");
  }
  if (!ipv4) answered.sin_family = AF_UNSPEC;
  char* bytes = slot.bytes;
  const std::uint32_t length = slot.length;
  slot.bytes = nullptr;
  slot.length = 0;
  slot.session = -1;
  relay_session_hold(s, RELAY_HOLD_FTP_WAIT, false);
  const int result = ftp_handler(s, bytes, length, 0, &answered);
  KX_free(bytes);
  if (result != 0) relay_close_session(relay, number_of(relay, s));
  return 0;
}

int relay_ftp_data_target(StaticRelay* relay, const char* name, sockaddr_in* target) {
  char* end = nullptr;
  const long number = std::strtol(name + 1, &end, 10);
  if (end == name + 1 || *end != '\0' || number < 1 || number > 65535) return 0;
  const RelayFtpRequest& slot = relay->ftp_requests[number % RELAY_FTP_REQUESTS];
  if (slot.number != number) return 0;
  *target = sockaddr_in{};
  target->sin_family = AF_INET;
  target->sin_addr.s_addr = slot.address;
  target->sin_port = htons(slot.port);
  return 1;
}

int relay_ftp_serve_listeners(StaticRelay* relay, int* ready, WaitSet* ws) {
  for (RelayFtpListener* f = relay->ftp_listeners; f != nullptr && *ready > 0;) {
    RelayFtpListener* next = f->next;
    if (ios_wset_isset_socket_r(ws, f->fd) != 0) {
      --*ready;
      sockaddr_in peer{};
      const int result = ftp_handle_local_server(relay, f, -1, &peer);
      // One data connection per listener; a refused source leaves it waiting.
      if (result > 0 || result == -2) drop_listener(relay, f);
      if (result == -2) return -1;
    }
    f = next;
  }
  return 0;
}

void relay_ftp_expire(StaticRelay* relay) {
  for (RelayFtpListener* f = relay->ftp_listeners; f != nullptr;) {
    RelayFtpListener* next = f->next;
    if (acm_timer_tick - f->created >= RELAY_FTP_LISTEN_TIMEOUT) {
      if (relay_debug(relay) != 0) {
        KX_syslog(KX_LOG_DEBUG, "FTP(%d) local %u timed out", f->fd, static_cast<unsigned>(f->local_port));
      }
      drop_listener(relay, f);
    }
    f = next;
  }
}

void relay_ftp_session_closed(StaticRelay* relay, RelaySession* s) {
  ftp_lines_free(&s->ftp_lines);
  s->ftp_lines = FtpLineState{};
  s->ftp_started = 0;
  s->ftp_own_address = s->ftp_device_address = 0;
  if (s->ftp_mode == 0) return;
  const int number = number_of(relay, s);
  for (RelayFtpRequest& request : relay->ftp_requests) {
    if (request.number != 0 && request.session == number) {
      free_request(&request);
      request.number = 0;
    }
  }
  for (RelayFtpListener* f = relay->ftp_listeners; f != nullptr;) {
    RelayFtpListener* next = f->next;
    if (f->session == number) drop_listener(relay, f);
    f = next;
  }
}

void relay_ftp_free(StaticRelay* relay) {
  while (relay->ftp_listeners != nullptr) drop_listener(relay, relay->ftp_listeners);
  for (RelayFtpRequest& request : relay->ftp_requests) {
    free_request(&request);
    request.number = 0;
  }
}
