// The VPN channel of a VPN agent (see vpn_channel.h): the sub-connection
// table, the requests of the sub-protocol and the sub-connections' sockets.
#include "agents/vpn_channel.h"

#include <arpa/inet.h>
#include <cerrno>
#include <cstring>

#include "agents/agent_channels.h"
#include "core/approval.h"
#include "core/net/ipv4_util.h"
#include "core/lib/kx_alloc.h"
#include "core/lib/kx_syslog.h"
#include "link/acm_channel.h"
#include "link/acm_message.h"
#include "platform/vx/vx.h"

namespace {

// Room the link needs around the bytes it frames in place.
constexpr int kFront = ACM_ROOM_FRONT + ACM_HEADER_SIZE;

// Every frame to the server is built here: a header and at most one read of
// a target behind it.
alignas(8) unsigned char g_out[kFront + VPN_HEADER_SIZE + VPN_MAX_DATA + ACM_ROOM_BACK];
unsigned char* const g_frame = g_out + kFront;

// A connect-single stops the parser with this; the request is carried out
// once the parser is done with the input.
constexpr int kSingle = -1;

const char* name_of(const DeviceAgent* agent) { return agent->name != nullptr ? agent->name : "?"; }

int index_of(const AgentChannel* channel) { return static_cast<int>(channel - channel->agent->channels); }

std::uint32_t service_address(const AgentChannel* channel) {
  return ntohl(channel->service->device.sin_addr.s_addr);
}
unsigned service_port(const AgentChannel* channel) { return ntohs(channel->service->device.sin_port); }

// Frames and statuses go the way of every device output of the channel, the
// forward queue included, so that they stay in order.
int send_frame(AgentChannel* channel, int length) {
  return agent_ui_send_response_data(channel, g_frame, length);
}

void resume_one(VpnConnection* c) {
  AgentChannel* channel = c->channel;
  c->paused = false;
  if (channel->vpn != nullptr && channel->vpn->paused > 0 && --channel->vpn->paused == 0 &&
      channel->agent->module != nullptr) {
    (void)hq_acm_ui_control(channel->agent->module, index_of(channel), 1);
  }
}

// The client data kept while connecting goes to the target in order; false
// when a write failed.
bool write_pending(VpnConnection* c) {
  WriteQueue* q = c->pending;
  c->pending = nullptr;
  bool ok = true;
  for (WriteQueueElement* e = q != nullptr ? q->first : nullptr; e != nullptr && ok; e = e->next) {
    ok = ios_write(&c->rec, e->data(), e->length) == 1;
  }
  flush_write_queue(&q);
  return ok;
}

// Keeps client data of a sub-connection that is still connecting; false when
// the bound is reached or memory ran out.
bool keep_pending(VpnConnection* c, const void* data, std::size_t length) {
  if (c->pending != nullptr &&
      (c->pending->count >= VPN_PENDING_MAX_FRAMES || c->pending->total + length > VPN_PENDING_MAX_BYTES)) {
    return false;
  }
  return append_write_queue(&c->pending, data, length) == 1;
}

// A connect request's socket: 0 with the sub-connection in its slot (its
// answer sent or to come), the status to answer (65), or VPN_PROTOCOL_ERROR
// when a connect that completed at once could not be reported.
int open_connection(AgentChannel* channel, int number, const VpnFrame* frame, const VpnTarget& target) {
  DeviceAgent* agent = channel->agent;
  AgentVpn* vpn = channel->vpn;
  const char* address = iptoa(htonl(target.address));
  if (vpn->debug) {
    KX_syslog(KX_LOG_DEBUG, "%s.%d'%d: Connecting to %s:%u", name_of(agent), index_of(channel), number, address,
              target.port);
  }
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_addr.s_addr = htonl(target.address);
  to.sin_port = htons(target.port);
  const int fd = vx_socket(AF_INET, SOCK_STREAM, 0);
  int rc = -1;
  int err = EMFILE;
  if (fd >= 0) {
    rc = hq_connect_to_device(fd, reinterpret_cast<const sockaddr*>(&to), sizeof to);
    err = errno;
  }
  const bool started = rc == 0 || (fd >= 0 && vx_errno_would_block(err));
  VpnConnection* c = nullptr;
  if (started) {
    c = static_cast<VpnConnection*>(KX_calloc(1, sizeof(VpnConnection)));
    err = ENOMEM;
  }
  if (c != nullptr) {
    ios_init(&c->rec, vpn_ui_ios_ready, vpn_ui_ios_control, nullptr);
    if (ios_register(&c->rec, fd, IOS_TYPE_CONNECTING) != 1) {
      KX_free(c);
      c = nullptr;
      err = EMFILE;
    }
  }
  if (c == nullptr) {
    const int n = static_cast<int>(frame->length < VPN_MAX_TARGET_TEXT ? frame->length : VPN_MAX_TARGET_TEXT);
    KX_syslog(KX_LOG_ERROR, "%s'%d: Connect to %.*s failed (%d)", name_of(agent), number, n,
              reinterpret_cast<const char*>(frame->payload), err);
    if (fd >= 0) vx_close(fd);
    return VPN_STATUS_FAILED;
  }
  c->channel = channel;
  c->number = number;
  const std::size_t n = frame->length < VPN_MAX_TARGET_TEXT ? frame->length : VPN_MAX_TARGET_TEXT;
  std::memcpy(c->target, frame->payload, n);
  c->target[n] = '\0';
  vpn->slots[number] = c;
  ++agent->vpn_connections;
  if (rc == 0 && vpn_ui_ios_ready(&c->rec, 0) != 0) return VPN_PROTOCOL_ERROR;
  return 0;
}

int connect_request(AgentChannel* channel, const VpnFrame* frame) {
  AgentVpn* vpn = channel->vpn;
  // A connect for an occupied number replaces the old sub-connection; the
  // client asked for it, so the old one gets no reply.
  if (vpn->slots[frame->number] != nullptr) vpn_ui_close(vpn->slots[frame->number]);
  VpnTarget target{};
  int status = vpn_connect_status(channel->agent, vpn->debug, frame, service_address(channel), service_port(channel),
                                  &target);
  if (status == VPN_STATUS_OK) {
    status = open_connection(channel, frame->number, frame, target);
    if (status == 0 || status == VPN_PROTOCOL_ERROR) return status;
  }
  return vpn_ui_send_status_1(channel, frame->number, status) != 0 ? VPN_PROTOCOL_ERROR : 0;
}

int data_request(AgentChannel* channel, const VpnFrame* frame) {
  VpnConnection* c = channel->vpn->slots[frame->number];
  if (c == nullptr || frame->length == 0) return 0;  // no sub-connection: dropped
  if (c->rec.type == IOS_TYPE_CONNECTING) {
    if (keep_pending(c, frame->payload, frame->length)) return 0;
    KX_syslog(KX_LOG_ERROR, "%s.%d'%d: too much data while connecting to %s", name_of(channel->agent),
              index_of(channel), c->number, c->target);
  } else if (ios_write(&c->rec, frame->payload, frame->length) == 1) {
    return 0;
  }
  (void)vpn_ui_disconnect(c);
  return 0;
}

int handle_frame(void* context, const VpnFrame* frame) {
  auto* channel = static_cast<AgentChannel*>(context);
  AgentVpn* vpn = channel->vpn;
  switch (frame->command) {
    case VPN_CMD_DATA:
      return data_request(channel, frame);
    case VPN_CMD_CONNECT:
      return connect_request(channel, frame);
    case VPN_CMD_CLOSE:
    case VPN_CMD_CLOSE2:
      if (vpn->slots[frame->number] != nullptr) vpn_ui_close(vpn->slots[frame->number]);
      return 0;
    case VPN_CMD_QUERY:
      return vpn_ui_send_status_1(channel, frame->number, vpn_query_reply(channel->agent, vpn->debug, frame)) != 0
                 ? VPN_PROTOCOL_ERROR
                 : 0;
    case VPN_CMD_CONNECT_SINGLE:
      vpn->single = true;
      vpn->single_status = vpn_connect_status(channel->agent, vpn->debug, frame, service_address(channel),
                                              service_port(channel), &vpn->single_target);
      return kSingle;
    default:
      return 0;
  }
}

// The channel becomes one plain connection to the target; the bytes that
// followed the request in its input are its first bytes to the target.
int connect_single(AgentChannel* channel, const unsigned char* rest, std::size_t rest_length) {
  DeviceAgent* agent = channel->agent;
  AgentVpn* vpn = channel->vpn;
  const bool debug = vpn->debug;
  const int status = vpn->single_status;
  const VpnTarget target = vpn->single_target;
  vpn_ui_free(channel);
  if (status != VPN_STATUS_OK) return VPN_PROTOCOL_ERROR;
  const int index = index_of(channel);
  const char* address = iptoa(htonl(target.address));
  if (debug) {
    KX_syslog(KX_LOG_DEBUG, "%s.%d'%d: Connecting [single] to %s:%u", name_of(agent), index, VPN_SINGLE_NUMBER,
              address, target.port);
  }
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_addr.s_addr = htonl(target.address);
  to.sin_port = htons(target.port);
  const int fd = vx_socket(AF_INET, SOCK_STREAM, 0);
  int rc = -1;
  int err = EMFILE;
  if (fd >= 0) {
    rc = hq_connect_to_device(fd, reinterpret_cast<const sockaddr*>(&to), sizeof to);
    err = errno;
  }
  const bool pending = rc != 0 && fd >= 0 && vx_errno_would_block(err);
  if ((rc == 0 || pending) && ios_register(&channel->rec, fd, IOS_TYPE_CONNECTING) == 1) {
    if (rc == 0) {
      if (agent_ui_ios_ready(&channel->rec, 0) != 0) return VPN_PROTOCOL_ERROR;
    } else if (debug) {
      KX_syslog(KX_LOG_DEBUG, "%s.%d: connecting...", name_of(agent), index);
    }
    if (rest_length > 0 && channel->rec.type != IOS_TYPE_NONE &&
        ios_write(&channel->rec, rest, rest_length) != 1) {
      return VPN_PROTOCOL_ERROR;
    }
    return 0;
  }
  ++agent->failed_connections;
  KX_syslog(KX_LOG_ERROR, "Cannot connect to %s: err=%d", channel->service->name, err);
  if (fd >= 0) vx_close(fd);
  return VPN_PROTOCOL_ERROR;
}

// What a connected sub-connection's target sent goes to the server as a data
// frame; its end, or a read error, ends the sub-connection.
int target_readable(VpnConnection* c) {
  AgentChannel* channel = c->channel;
  DeviceAgent* agent = channel->agent;
  const ssize_t n = vx_recv(c->rec.fd, g_frame + VPN_HEADER_SIZE, VPN_MAX_DATA, 0);
  if (n < 0) {
    const int err = errno;
    if (vx_errno_would_block(err)) return 0;
    KX_syslog(KX_LOG_DEBUG, "%s.%d'%d: read error %d", name_of(agent), index_of(channel), c->number, err);
  } else if (n == 0) {
    KX_syslog(KX_LOG_DEBUG, "%s.%d'%d: eof", name_of(agent), index_of(channel), c->number);
  }
  if (n <= 0) return vpn_ui_disconnect(c);
  ++agent->packets_to_server;
  agent->bytes_to_server += static_cast<std::uint64_t>(n);
  vpn_data_header(g_frame, c->number, static_cast<std::size_t>(n));
  if (send_frame(channel, VPN_HEADER_SIZE + static_cast<int>(n)) != 0) {
    vpn_ui_close(c);
    return 1;
  }
  return 0;
}

int connect_result(VpnConnection* c, int error) {
  AgentChannel* channel = c->channel;
  DeviceAgent* agent = channel->agent;
  const int index = index_of(channel);
  if (error != 0) {
    ++agent->failed_connections;
    KX_syslog(KX_LOG_ERROR, "%s.%d'%d: Cannot connect to %s (%d)", name_of(agent), index, c->number, c->target,
              error);
    const int sent = vpn_ui_send_status_1(channel, c->number, VPN_STATUS_FAILED);
    vpn_ui_close(c);
    return sent;
  }
  ++agent->connections;
  c->rec.type = IOS_TYPE_STREAM;
  if (channel->vpn->debug) {
    sockaddr_in peer{};
    socklen_t length = sizeof peer;
    if (::getpeername(c->rec.fd, reinterpret_cast<sockaddr*>(&peer), &length) == 0) {
      KX_syslog(KX_LOG_DEBUG, "%s.%d'%d: connected to %s:%u [%d]", name_of(agent), index, c->number,
                iptoa(peer.sin_addr.s_addr), ntohs(peer.sin_port), agent->open_channels);
    }
  }
  if (vpn_ui_send_status_1(channel, c->number, VPN_STATUS_OK) != 0) {
    vpn_ui_close(c);
    return 1;
  }
  if (!write_pending(c)) return vpn_ui_disconnect(c);
  return 0;
}

}  // namespace

AgentVpn* vpn_ui_create(bool debug) {
  auto* vpn = static_cast<AgentVpn*>(KX_calloc(1, sizeof(AgentVpn)));
  if (vpn != nullptr) vpn->debug = debug;
  return vpn;
}

void vpn_ui_free(AgentChannel* channel) {
  AgentVpn* vpn = channel->vpn;
  if (vpn == nullptr) return;
  for (VpnConnection* c : vpn->slots) {
    if (c != nullptr) vpn_ui_close(c);
  }
  channel->vpn = nullptr;
  KX_free(vpn);
}

int vpn_ui_process_request(AgentChannel* channel, const void* data, int length) {
  if (channel->vpn == nullptr || length <= 0) return 0;
  std::size_t consumed = 0;
  const int r = vpn_frames_feed(&channel->vpn->parser, data, static_cast<std::size_t>(length), handle_frame, channel,
                                &consumed);
  if (r == kSingle) {
    return connect_single(channel, static_cast<const unsigned char*>(data) + consumed,
                          static_cast<std::size_t>(length) - consumed);
  }
  return r;
}

int vpn_ui_send_status_1(AgentChannel* channel, int number, int status) {
  vpn_status_frame(g_frame, number, status);
  return send_frame(channel, VPN_HEADER_SIZE);
}

void vpn_ui_close(VpnConnection* c) {
  AgentChannel* channel = c->channel;
  AgentVpn* vpn = channel->vpn;
  if (vpn != nullptr && vpn->slots[c->number] == c) {
    vpn->slots[c->number] = nullptr;
    if (channel->agent->vpn_connections > 0) --channel->agent->vpn_connections;
  }
  if (c->paused) resume_one(c);
  ios_close(&c->rec);
  flush_write_queue(&c->pending);
  KX_free(c);
}

int vpn_ui_disconnect(VpnConnection* c) {
  const int sent = vpn_ui_send_status_1(c->channel, c->number, VPN_STATUS_ENDED);
  vpn_ui_close(c);
  return sent;
}

int vpn_ui_ios_ready(SocketRecord* record, int connect_error) {
  auto* c = reinterpret_cast<VpnConnection*>(record);
  if (record->type == IOS_TYPE_CONNECTING) return connect_result(c, connect_error);
  if (record->type == IOS_TYPE_STREAM) return target_readable(c);
  return 0;
}

void vpn_ui_ios_control(SocketRecord* record, int on) {
  auto* c = reinterpret_cast<VpnConnection*>(record);
  AgentChannel* channel = c->channel;
  if (on == 0 && !c->paused) {
    c->paused = true;
    if (channel->vpn != nullptr && channel->vpn->paused++ == 0 && channel->agent->module != nullptr) {
      (void)hq_acm_ui_control(channel->agent->module, index_of(channel), 0);
    }
  } else if (on != 0 && c->paused) {
    resume_one(c);
  }
}
