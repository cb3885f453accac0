// The protocol rewriters inside the session relays (see relay_rewrite.h): the
// choice at open, the operation tables that connect each rewriter to its
// relay, and the FTP data connections of a session.
#include "agents/relay_rewrite.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cstring>

#include "agents/agent_channels.h"
#include "agents/agent_sessions.h"
#include "agents/agent_startup.h"
#include "agents/interface_info.h"
#include "agents/rw_codesys.h"
#include "agents/rw_ftp.h"
#include "agents/rw_nat.h"
#include "core/approval.h"
#include "core/net/ifaces.h"
#include "core/net/ios.h"
#include "core/lib/kx_alloc.h"
#include "core/lib/kx_syslog.h"
#include "link/acm_channel.h"
#include "link/acm_message.h"

namespace {

constexpr std::uint8_t kPreamble[8] = {0xAA, 0xFF, 0xAA, 0xFF, 0xAA, 0xFF, 0xAA, 0x55};
constexpr int kPreambleSkip = 8;
constexpr std::uint8_t kFlowDataPort = 6;
// The data-port request is understood from this client protocol version on.
constexpr int kDataPortVersion = 4;
}  // namespace

struct RelayRewrite {
  FtpRewriter ftp;
  CodesysTunnel codesys;
  NatRelay nat;
  int skip;
  std::uint16_t ports[RELAY_FTP_PORTS];  // data ports the device announced, host order
  int port_count;
  int port_next;
};

namespace {

// Bytes to the remote user go out of this buffer, which keeps the link's room
// around them: the rewriters hand over bytes that sit inside their own blocks.
alignas(8) std::uint8_t g_out[ACM_ROOM_FRONT + ACM_HEADER_SIZE + AGENT_READ_SIZE + ACM_ROOM_BACK];
std::uint8_t* const g_out_data = g_out + ACM_ROOM_FRONT + ACM_HEADER_SIZE;

alignas(8) std::uint8_t g_msg[ACM_ROOM_FRONT + ACM_HEADER_SIZE + FTP_DATA_PORT_PAYLOAD + ACM_ROOM_BACK];
AcmMessageHeader* const g_msg_header = reinterpret_cast<AcmMessageHeader*>(g_msg + ACM_ROOM_FRONT);
std::uint8_t* const g_msg_data = g_msg + ACM_ROOM_FRONT + ACM_HEADER_SIZE;

SessionTcpRelay* relay_of(void* relay) { return static_cast<SessionTcpRelay*>(relay); }
bool verbose(const SessionTcpRelay* r) { return (r->flags & DYNRLY_RELAY_VERBOSE) != 0; }

// A session-protocol message of the relay's session with g_msg_data's first
// length bytes, on the session's data link.
int send_message(const DynamicRelaySession* s, std::uint8_t command, std::uint8_t status, std::uint16_t channel,
                 int length) {
  std::memset(g_msg_header, 0, ACM_HEADER_SIZE);
  g_msg_header->opcode = ACM_OP_DYNAMIC_RELAY;
  g_msg_header->status = status;
  g_msg_header->flags = command;
  g_msg_header->module = s->index;
  acm_set_channel(g_msg_header, channel);
  return hq_acm_dynrly_send_data(s->data_link, g_msg_header, length);
}

int write_device(void* relay, const void* data, std::size_t length) {
  return ios_write(&relay_of(relay)->rec, data, length) == 1 ? 0 : 1;
}

// To the remote user in messages of at most one read's size, in order with
// what already waits in the relay's forward queue.
int send_remote(void* relay, const void* data, std::size_t length) {
  const auto* p = static_cast<const std::uint8_t*>(data);
  while (length > 0) {
    const std::size_t n = length < static_cast<std::size_t>(AGENT_READ_SIZE) ? length : AGENT_READ_SIZE;
    std::memcpy(g_out_data, p, n);
    if (dynrly_deliver(relay_of(relay), g_out_data, static_cast<int>(n)) != 0) return 1;
    p += n;
    length -= n;
  }
  return 0;
}

// --- FTP ---------------------------------------------------------------------

// The relay's data listeners among the session's listeners, newest first.
ServerRelayListener* next_data_listener(ServerRelayListener* l, const SessionTcpRelay* r) {
  while (l != nullptr && ((l->flags & DYNRLY_LISTENER_FTP_DATA) == 0 || l->ftp_slot != r)) l = l->next;
  return l;
}

// A one-shot server-relay listener on the device side for the data connection
// that a rewritten PORT or EPRT line points the device at; it takes the
// device alone, and its connection is offered under the port the remote side
// named.
std::uint16_t open_data_listener(void* relay, const FtpDataListenerRequest& request) {
  SessionTcpRelay* r = relay_of(relay);
  DynamicRelaySession* s = r->session;
  ServerRelayListener* oldest = nullptr;
  int count = 0;
  for (ServerRelayListener* l = next_data_listener(s->listeners, r); l != nullptr; l = next_data_listener(l->next, r)) {
    oldest = l;
    ++count;
  }
  if (count >= RELAY_FTP_LISTENERS) close_server_relay(oldest);
  ServerRelayListener* l = add_server_relay(r->agent, s, r->agent_relay, request.bind_address, 0);
  if (l == nullptr) return 0;
  l->flags |= DYNRLY_LISTENER_FTP_DATA;
  l->ftp_port = request.announced_port;
  l->ftp_slot = r;
  l->ftp_device = request.allowed_peer;
  return l->port;
}

int data_port_announced(void* relay, std::uint16_t port, FtpLineKind kind) {
  SessionTcpRelay* r = relay_of(relay);
  RelayRewrite* rw = r->rewrite;
  if (kind == FtpLineKind::pasv) {
    rw->ports[rw->port_next] = port;
    rw->port_next = (rw->port_next + 1) % RELAY_FTP_PORTS;
    if (rw->port_count < RELAY_FTP_PORTS) ++rw->port_count;
  }
  if (r->session->version < kDataPortVersion) return 0;
  ftp_data_port_payload(port, g_msg_data);
  r->session->idle = 0;
  return send_message(r->session, DYNRLY_CMD_FLOW, kFlowDataPort, r->relay_id, FTP_DATA_PORT_PAYLOAD);
}

int ftp_to_device(void* relay, const char* data, std::size_t length) { return write_device(relay, data, length); }
int ftp_to_remote(void* relay, const char* data, std::size_t length) { return send_remote(relay, data, length); }

constexpr FtpRelayOps kFtpOps = {
    .to_device = ftp_to_device,
    .to_remote = ftp_to_remote,
    .open_data_listener = open_data_listener,
    .data_port_announced = data_port_announced,
};

// --- CODESYS, FANUC, GE-IP ---------------------------------------------------------

int bytes_to_device(void* relay, const std::uint8_t* data, std::size_t length) {
  return write_device(relay, data, length);
}
int chunk_to_remote(void* relay, const std::uint8_t* chunk, std::size_t length) {
  return send_remote(relay, chunk, length);
}

constexpr CodesysOps kCodesysOps = {.to_device = bytes_to_device, .to_remote = chunk_to_remote};

// The appliance's address on the interface toward the device, 0 when unknown.
std::uint32_t interface_toward(std::uint32_t device) {
  const InterfaceInfo* e = get_dev_info(device);
  return e != nullptr ? e->address : 0;
}

const NatRelay& nat_of(SessionTcpRelay* r) {
  NatRelay& nat = r->rewrite->nat;
  // The client may report its host addresses after the relay opened.
  nat.client_address = r->session->host_count > 0 ? r->session->hosts[0] : 0;
  return nat;
}

std::uint8_t choose(SessionTcpRelay* r, int fd, const sockaddr_in* target, RelayRewrite* rw) {
  const AgentRelay* relay = r->agent_relay;
  const std::uint32_t hack = relay->hack;
  if (relay->effective_hack_level == 1 && codesys_init(&rw->codesys, verbose(r), &kCodesysOps, r) != 0) {
    return DYNRLY_HANDLER_CODESYS;
  }
  if (hack == 6) {
    rw->skip = kPreambleSkip;
    return DYNRLY_HANDLER_PREAMBLE;
  }
  if (hack == 5 || hack == 10) {
    const std::uint32_t own = interface_toward(target->sin_addr.s_addr);
    if (own == 0) return DYNRLY_HANDLER_PLAIN;
    rw->nat = NatRelay{bytes_to_device, r, own, 0, verbose(r)};
    return hack == 5 ? DYNRLY_HANDLER_FANUC : DYNRLY_HANDLER_GEIP;
  }
  if (hack == 9) return DYNRLY_HANDLER_PLAIN;
  if (ntohs(target->sin_port) == 21 && hack != 1) {
    ftp_rewriter_init(&rw->ftp, &kFtpOps, r, fd, target->sin_addr.s_addr, relay->remote_ip,
                      (r->flags & DYNRLY_RELAY_FTP) != 0, verbose(r));
    return DYNRLY_HANDLER_FTP;
  }
  return DYNRLY_HANDLER_PLAIN;
}

}  // namespace

// ---------------------------------------------------------------------------

void relay_rewrite_open(SessionTcpRelay* r, int fd, const sockaddr_in* target) {
  r->handler = DYNRLY_HANDLER_PLAIN;
  auto* rw = static_cast<RelayRewrite*>(KX_calloc(1, sizeof(RelayRewrite)));
  if (rw == nullptr) return;
  r->rewrite = rw;
  r->handler = choose(r, fd, target, rw);
  if (r->handler == DYNRLY_HANDLER_PLAIN) {
    r->rewrite = nullptr;
    KX_free(rw);
    return;
  }
  if (verbose(r)) KX_syslog(KX_LOG_DEBUG, "Translate %d (%d)", r->handler, rw->skip);
}

int relay_rewrite_connected(SessionTcpRelay* r) {
  if (r->handler != DYNRLY_HANDLER_PREAMBLE) return 0;
  if (write_device(r, kPreamble, sizeof kPreamble) != 0) return 1;
  KX_syslog(KX_LOG_DEBUG, "Sent preamble");
  return 0;
}

int relay_rewrite_from_device(SessionTcpRelay* r, const std::uint8_t* data, int length) {
  const auto n = static_cast<std::size_t>(length);
  switch (r->handler) {
    case DYNRLY_HANDLER_FTP:
      return ftp_handler(&r->rewrite->ftp, reinterpret_cast<const char*>(data), n, 0);
    case DYNRLY_HANDLER_CODESYS:
      return codesys_handler_from_serial(&r->rewrite->codesys, data, n);
    default:
      return 1;
  }
}

int relay_rewrite_to_device(SessionTcpRelay* r, const std::uint8_t* data, int length) {
  const auto n = static_cast<std::size_t>(length);
  switch (r->handler) {
    case DYNRLY_HANDLER_FTP:
      return ftp_handler(&r->rewrite->ftp, reinterpret_cast<const char*>(data), n, 1);
    case DYNRLY_HANDLER_CODESYS:
      return codesys_handler_to_serial(&r->rewrite->codesys, data, n);
    case DYNRLY_HANDLER_FANUC:
      return fanuc_nat_handler(nat_of(r), data, n);
    case DYNRLY_HANDLER_GEIP:
      return geip_nat_handler(nat_of(r), data, n);
    case DYNRLY_HANDLER_PREAMBLE: {
      RelayRewrite* rw = r->rewrite;
      if (verbose(r)) KX_syslog(KX_LOG_DEBUG, "SKIP %d of %d", length, rw->skip);
      if (length < rw->skip) {
        rw->skip -= length;
        return 0;
      }
      const int rest = length - rw->skip;
      const int skip = rw->skip;
      relay_rewrite_close(r);  // plain from here on
      return rest > 0 ? write_device(r, data + skip, static_cast<std::size_t>(rest)) : 0;
    }
    default:
      return 1;
  }
}

void relay_rewrite_close(SessionTcpRelay* r) {
  RelayRewrite* rw = r->rewrite;
  r->handler = DYNRLY_HANDLER_PLAIN;
  if (rw == nullptr) return;
  r->rewrite = nullptr;
  while (ServerRelayListener* l = next_data_listener(r->session->listeners, r)) close_server_relay(l);
  ftp_rewriter_free(&rw->ftp);
  codesys_reset(&rw->codesys);
  KX_free(rw);
}

int relay_rewrite_allows(const DynamicRelaySession* s, const AgentRelay* relay, const sockaddr_in* target) {
  const std::uint16_t port = ntohs(target->sin_port);
  for (const SessionTcpRelay* r = s->open_relays; r != nullptr; r = r->next) {
    const RelayRewrite* rw = r->rewrite;
    if (r->handler != DYNRLY_HANDLER_FTP || r->agent_relay != relay ||
        rw->ftp.device_address != target->sin_addr.s_addr) {
      continue;
    }
    for (int i = 0; i < rw->port_count; ++i) {
      if (rw->ports[i] == port) return 1;
    }
  }
  return 0;
}
