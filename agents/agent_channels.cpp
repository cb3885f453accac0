// The service channels of agent modules (see agent_channels.h).
#include "agents/agent_channels.h"

#include <arpa/inet.h>
#include <cerrno>
#include <cstring>

#include "agents/agent_manager.h"
#include "agents/agent_sessions.h"
#include "agents/vpn_channel.h"
#include "core/approval.h"
#include "core/net/ios.h"
#include "core/net/ipv4_util.h"
#include "core/lib/kx_alloc.h"
#include "core/lib/kx_syslog.h"
#include "core/main_loop.h"
#include "link/acm_channel.h"
#include "link/acm_message.h"
#include "link/ui_address.h"
#include "agents/agents.h"
#include "platform/vx/vx.h"

// Joins agent service sessions on the link to sockets on the devices. The link calls in through
// the table at the end: initialize builds the free channels, open_service takes one and starts a
// connect, send_input writes to the device, close gives the channel back. The socket layer calls
// the ready callback, which first finishes the connect and then reads device data. That data goes
// straight to the link, or through the channel's forward queue, which HqAgentForwardQueueElement
// empties one element at a time. The record flags, the queue counter and the free list are shared
// state and must change together.
int hq_agent_forward_queues = 0;
// Counts accepted slave connects of agents with relays. Only the step from 0 to 1 notifies the
// master module, in agent_ui_ack.
int master_notify_dynamic_relays = 0;

namespace {

// Room the link needs around the bytes it frames in place.
constexpr int kFront = ACM_ROOM_FRONT + ACM_HEADER_SIZE;

// Device reads land behind room for the link and for the HTML header, so the
// header can be put in front without moving the data.
alignas(8) unsigned char g_read[kFront + AGENT_HTML_HEADER_LENGTH + AGENT_READ_SIZE + ACM_ROOM_BACK];
// The header room lies directly before this pointer, so stepping back by AGENT_HTML_HEADER_LENGTH
// still leaves kFront bytes in front for the link.
unsigned char* const g_read_data = g_read + kFront + AGENT_HTML_HEADER_LENGTH;

// A forward-queue element is copied here before it goes to the link; an
// element is never larger than one read.
alignas(8) unsigned char g_send[kFront + AGENT_HTML_HEADER_LENGTH + AGENT_READ_SIZE + ACM_ROOM_BACK];
// No header gap is skipped here: an HTML header is already part of the data when an element is
// queued.
unsigned char* const g_send_data = g_send + kFront;

// The result can be null, which channel_at and agent_ui_terminate check for; the other callbacks
// expect an attached agent.
DeviceAgent* agent_of(AcmModule* module) { return static_cast<DeviceAgent*>(module->user); }

bool debug_on(const DeviceAgent* agent) { return (agent->flags & AGENT_FLAG_DEBUG) != 0; }

const char* name_of(const DeviceAgent* agent) { return agent->name != nullptr ? agent->name : "?"; }

int index_of(const AgentChannel* channel) {
  // The position in the agent's channel array doubles as the channel number on the link and in the
  // log.
  return static_cast<int>(channel - channel->agent->channels);
}

// Turns a channel number from the link into a channel. Numbers from 0 to channel_limit - 1 pass;
// others, or a module without an agent, give null, which callers answer with ACM_REFUSED.
AgentChannel* channel_at(AcmModule* module, int channel) {
  DeviceAgent* agent = agent_of(module);
  if (agent == nullptr || channel < 0 || channel >= agent->channel_limit) return nullptr;
  return &agent->channels[channel];
}

// Gates both the listing and the opening of services; sessions already open are not tested again.
bool services_allowed() { return (hq_access & HQ_ACCESS_TVX_SERVICES) != 0; }

void mirror_open_count(DeviceAgent* agent) {
  if (agent->status != nullptr) agent->status->open_channels = static_cast<std::uint8_t>(agent->open_channels);
}

// The channel leaves the free list and counts as open on its service.
void take_channel(AgentChannel* channel) {
  DeviceAgent* agent = channel->agent;
  // This unlinks the head without a search, so the channel passed in must be the current head of
  // the free list, and its service must be set.
  agent->free_channels = channel->next_free;
  channel->next_free = nullptr;
  ++agent->open_channels;
  mirror_open_count(agent);
  ++channel->service->open_sessions;
  agent_tvx_active_on(channel->service);
}

// The channel goes back to the head of the free list.
void release_channel(AgentChannel* channel) {
  DeviceAgent* agent = channel->agent;
  // The service's counters have to be settled before the pointer is cleared below.
  if (channel->service->open_sessions > 0) --channel->service->open_sessions;
  agent_tvx_active_off(channel->service, 1);
  // A null service marks the channel as idle: the ready callback and send_input turn it away, and
  // a second close does not release it again.
  channel->service = nullptr;
  channel->options = 0;
  channel->next_free = agent->free_channels;
  agent->free_channels = channel;
  if (agent->open_channels > 0) --agent->open_channels;
  mirror_open_count(agent);
}

// A service by the name the server asks for (a leading '-' of ours does not
// count); an empty name is the first service.
AgentService* find_service(DeviceAgent* agent, const char* name) {
  // Only our own dash is dropped, so a service named "-http" is found by "http". With an empty
  // list even the empty name gives null.
  for (AgentService* s = agent->services; s != nullptr; s = s->next) {
    if (name[0] == '\0') return s;
    const char* own = s->name != nullptr ? s->name : "";
    if (own[0] == '-') ++own;
    if (std::strcmp(own, name) == 0) return s;
  }
  return nullptr;
}

const char* device_text(const sockaddr_in& address) {
  return prt_ui_sockaddr(reinterpret_cast<const sockaddr*>(&address));
}

// Moves the whole forward queue into the link; false when a delivery failed.
bool drain_forward_queue(AgentChannel* channel) {
  // Each call sends one element and flushes the queue after the last one or on a failure, so the
  // loop comes to an end. After a failure the remaining elements are already dropped.
  while (channel->forward_queue != nullptr) {
    if (HqAgentForwardQueueElement(&channel->rec) != 0) return false;
  }
  return true;
}

// Keeps a copy of device output in the channel's forward queue. A queue that
// cannot grow loses what it held: the stream then ends here instead of going
// on with a gap.
int park(AgentChannel* channel, const void* data, int length) {
  DeviceAgent* agent = channel->agent;
  const int index = index_of(channel);
  if (channel->forward_queue == nullptr) {
    // Set before anything can be sent from the queue: IOS_FLAG_AGENT_FORWARD is what tells
    // HqAgentForwardQueueElement that this record belongs to a channel and not to a relay.
    channel->rec.flags |= IOS_FLAG_FORWARD_QUEUE | IOS_FLAG_AGENT_FORWARD;
    // Counted once per queue, when it starts. The flag set with it lets flush_forward_queue count
    // it down exactly once.
    ++hq_agent_forward_queues;
    if (debug_on(agent)) KX_syslog(KX_LOG_DEBUG, "UI\\%02x: Use forward queue", index);
  }
  if (append_write_queue(&channel->forward_queue, data, static_cast<std::size_t>(length)) == 0) {
    // The queue is gone with its memory; so is its count.
    KX_syslog(KX_LOG_ERROR, "%s.%d: forward queue lost (no memory)", name_of(agent), index);
    if (hq_agent_forward_queues > 0) --hq_agent_forward_queues;
    // With the flag cleared, a later flush does not lower the counter a second time. The hold goes
    // too, since no queue is left whose draining would lift it.
    channel->rec.flags = static_cast<std::uint8_t>(channel->rec.flags & ~(IOS_FLAG_FORWARD_QUEUE | IOS_FLAG_HELD));
    // An empty delivery is how the end of the stream is passed to the link, the same as when the
    // device closes.
    return hq_acm_ui_deliver_output(agent->module, index, nullptr, 0) != 0 ? 1 : 0;
  }
  // Holding starts above AGENT_FORWARD_HOLD and ends only at or below AGENT_FORWARD_RELEASE, so
  // between the two marks the record keeps the state it had.
  if (channel->forward_queue->total > AGENT_FORWARD_HOLD) channel->rec.flags |= IOS_FLAG_HELD;
  if (debug_on(agent)) {
    KX_syslog(KX_LOG_DEBUG, "UI\\%02x: Queue len = %zu(%d)", index,
              static_cast<std::size_t>(channel->forward_queue->total), channel->rec.flags & IOS_FLAG_HELD);
  }
  return 0;
}

// Answers the server's open once the device has answered the connect.
int connect_done(AgentChannel* channel, int error) {
  DeviceAgent* agent = channel->agent;
  const int index = index_of(channel);
  // A failed plain session is refused with an acknowledgement and closed. A VPN session was
  // accepted earlier, so it gets a status message and then an empty delivery instead.
  if (error != 0) {
    ++agent->failed_connections;
    KX_syslog(KX_LOG_ERROR, "%s.%d: Cannot connect to %s (%d)", name_of(agent), index,
              device_text(channel->service->device), error);
    if ((agent->flags & AGENT_FLAG_VPN) != 0) {
      // The plain connection of a connect-single: the channel is open already.
      if (vpn_ui_send_status_1(channel, VPN_SINGLE_NUMBER, VPN_STATUS_FAILED) != 0) return 1;
      return hq_acm_ui_deliver_output(agent->module, index, nullptr, 0) != 0 ? 1 : 0;
    }
    // The refusal goes out before the close, because closing puts the channel back on the free
    // list and clears its service.
    if (hq_acm_ui_open_ack(agent->module, index, 1, 0, 0) != 0) return 1;
    (void)agent_ui_close(agent->module, index);
    return 0;
  }
  ++agent->connections;
  // From here on the ready callback reads data; left at IOS_TYPE_CONNECTING, the next call would
  // finish the connect again.
  channel->rec.type = IOS_TYPE_STREAM;
  if (debug_on(agent)) {
    sockaddr_in peer{};
    socklen_t length = sizeof peer;
    if (::getpeername(channel->rec.fd, reinterpret_cast<sockaddr*>(&peer), &length) == 0) {
      KX_syslog(KX_LOG_DEBUG, "%s.%d: connected to %s:%u [%d]", name_of(agent), index,
                iptoa(peer.sin_addr.s_addr), ntohs(peer.sin_port), agent->channel_limit);
    } else {
      KX_syslog(KX_LOG_DEBUG, "%s.%d: connected [%d]", name_of(agent), index, agent->channel_limit);
    }
  }
  if ((agent->flags & AGENT_FLAG_VPN) != 0) return vpn_ui_send_status_1(channel, VPN_SINGLE_NUMBER, VPN_STATUS_OK);
  return hq_acm_ui_open_ack(agent->module, index, 0, agent->channel_limit, 0) != 0 ? 1 : 0;
}

// Reads what the device sent and passes it on.
int device_readable(AgentChannel* channel) {
  DeviceAgent* agent = channel->agent;
  const bool header = (channel->options & AGENT_CHANNEL_OPT_HTML_HEADER) != 0;
  // Reading less when a header may be added keeps the sum within AGENT_READ_SIZE, the largest
  // element the forward queue is meant to hold.
  const int room = header ? AGENT_READ_SIZE - AGENT_HTML_HEADER_LENGTH : AGENT_READ_SIZE;
  const ssize_t n = vx_recv(channel->rec.fd, g_read_data, static_cast<std::size_t>(room), 0);
  if (n < 0) {
    // Saved at once, since the logging below could change errno.
    const int err = errno;
    // Nothing to read yet is no error; the channel stays open and waits for the next ready call.
    if (vx_errno_would_block(err)) return 0;
    if (debug_on(agent)) KX_syslog(KX_LOG_DEBUG, "%s.%d: read error %d", name_of(agent), index_of(channel), err);
    // A read error ends the stream in the same way as a close by the device: length 0 sends out
    // the queue first and then the end.
    return agent_ui_send_response_data(channel, g_read_data, 0);
  }
  if (n == 0) return agent_ui_send_response_data(channel, g_read_data, 0);
  ++agent->packets_to_server;
  // Only bytes from the device are counted; a header added below is not included.
  agent->bytes_to_server += static_cast<std::uint64_t>(n);
  unsigned char* data = g_read_data;
  int length = static_cast<int>(n);
  if (header) {
    // Cleared by the first data whether or not it matches, so only the start of a stream can get
    // the header.
    channel->options = static_cast<std::uint8_t>(channel->options & ~AGENT_CHANNEL_OPT_HTML_HEADER);
    // Looks for a six-character opening tag with something after it. "<html>" followed by a line
    // break passes; "<html>" alone has length 6 and fails, and so does a tag with attributes,
    // where position 5 is not '>'.
    if (length > 6 && data[0] == '<' && data[5] == '>') {
      // The data stays where it was read; only the start moves back into the room kept for the
      // header.
      data -= AGENT_HTML_HEADER_LENGTH;
      std::memcpy(data, AGENT_HTML_HEADER, AGENT_HTML_HEADER_LENGTH);
      length += AGENT_HTML_HEADER_LENGTH;
    }
  }
  return agent_ui_send_response_data(channel, data, length);
}

}  // namespace

// ---------------------------------------------------------------------------
// Forward queues
// ---------------------------------------------------------------------------

void flush_forward_queue(AgentChannel* channel) {
  // Elements still queued are discarded, so callers that want them sent must drain first.
  flush_write_queue(&channel->forward_queue);
  // The count is that of the records marked as having a forward queue.
  if ((channel->rec.flags & IOS_FLAG_FORWARD_QUEUE) != 0 && hq_agent_forward_queues > 0) --hq_agent_forward_queues;
  // IOS_FLAG_AGENT_FORWARD stays set, so the record is still treated as a channel until
  // agent_ui_close clears it.
  channel->rec.flags = static_cast<std::uint8_t>(channel->rec.flags & ~IOS_FLAG_FORWARD_QUEUE);
}

// Sends the oldest queued element and returns the link's result, 0 for success. With three
// elements waiting, two calls leave one, and the third sends it and flushes the queue.
int HqAgentForwardQueueElement(SocketRecord* record) {
  if ((record->flags & IOS_FLAG_AGENT_FORWARD) == 0) {
    return dynrly_forward_element(record);  // a relay of a remote-user session
  }
  // The cast depends on rec being at the very start of AgentChannel, as do the ones in the socket
  // callbacks.
  auto* channel = reinterpret_cast<AgentChannel*>(record);
  DeviceAgent* agent = channel->agent;
  const int index = index_of(channel);
  WriteQueue* queue = channel->forward_queue;
  int result = 0;
  if (queue != nullptr && queue->first != nullptr) {
    WriteQueueElement* e = queue->first;
    const std::uint32_t length = e->length;
    // Copied out because the element is freed before the delivery, and because the link needs
    // writable room around the data it frames.
    std::memcpy(g_send_data, e->data(), length);
    queue->first = e->next;
    // An emptied list must lose its tail too, or the next append could link to freed memory.
    if (queue->first == nullptr) queue->last = nullptr;
    queue->total -= length;
    --queue->count;
    KX_free(e);
    // Draining down to the lower mark lets the device be read again.
    if (queue->total <= AGENT_FORWARD_RELEASE) {
      record->flags = static_cast<std::uint8_t>(record->flags & ~IOS_FLAG_HELD);
    }
    // A session the server has already closed takes nothing more: its bytes
    // would go out on channel 0.
    if (agent->module != nullptr && agent->module->channels[index] != 0) {
      result = hq_acm_ui_deliver_output(agent->module, index, g_send_data, static_cast<int>(length));
    }
  }
  // The queue is looked up again through the channel, not through the local pointer taken before
  // the delivery. A failed delivery or a closed session drops whatever is still waiting.
  if (result != 0 || channel->forward_queue == nullptr || channel->forward_queue->first == nullptr ||
      agent->module == nullptr || agent->module->channels[index] == 0) {
    flush_forward_queue(channel);
    if (debug_on(agent)) KX_syslog(KX_LOG_DEBUG, "UI\\%02x: Emptied forward queue", index);
  }
  return result;
}

// Sends device output on, or parks it. A length of 0 means the end of the stream and is never
// parked; it goes out after the queue, so the server sees the data before the end.
int agent_ui_send_response_data(AgentChannel* channel, void* data, int length) {
  DeviceAgent* agent = channel->agent;
  const int index = index_of(channel);
  if (length <= 0) (void)drain_forward_queue(channel);
  const bool link_backed_up = (ios_class_hold_mask & IOS_CLASS_SERVER_LINK) != 0;
  // Once a queue exists, new data has to go behind it even if the link has room again, or it would
  // overtake older bytes. Without a queue, parking needs both a backed-up link and the forward
  // option; otherwise the data is delivered directly.
  if (length > 0 && (channel->forward_queue != nullptr ||
                     (link_backed_up && (channel->options & AGENT_CHANNEL_OPT_FORWARD) != 0))) {
    return park(channel, data, length);
  }
  if (hq_acm_ui_deliver_output(agent->module, index, data, length) != 0) {
    if (debug_on(agent)) KX_syslog(KX_LOG_DEBUG, "%s.%d: Deliver output failed", name_of(agent), index);
    return 1;
  }
  return 0;
}

// ---------------------------------------------------------------------------
// Socket callbacks
// ---------------------------------------------------------------------------

int agent_ui_ios_ready(SocketRecord* record, int connect_error) {
  auto* channel = reinterpret_cast<AgentChannel*>(record);
  // An idle channel has no service, and the steps below would use it.
  if (channel->service == nullptr) return 0;
  if (record->type == IOS_TYPE_CONNECTING) return connect_done(channel, connect_error);
  if (record->type == IOS_TYPE_STREAM) return device_readable(channel);
  return 0;
}

// Passes a flow-control change of the device socket on to the link, so the other side of the
// session can follow it; without a module there is nobody to tell.
void agent_ios_control(SocketRecord* record, int on) {
  auto* channel = reinterpret_cast<AgentChannel*>(record);
  if (channel->agent->module != nullptr) (void)hq_acm_ui_control(channel->agent->module, index_of(channel), on);
}

// ---------------------------------------------------------------------------
// Session callbacks
// ---------------------------------------------------------------------------

int agent_ui_initialize(AcmModule* module, int* channel_count) {
  DeviceAgent* agent = agent_of(module);
  int count = 0;
  // The channel pool is the sum of all limits, capped to the channel array. Services with limits
  // 10 and 20 and a relay with 5 give 35 channels if the cap allows it.
  for (const AgentService* s = agent->services; s != nullptr; s = s->next) count += s->session_limit;
  for (const AgentRelay* r = agent->agent_relays; r != nullptr; r = r->next) count += r->connection_limit;
  if (count > AGENT_CHANNEL_LIMIT) count = AGENT_CHANNEL_LIMIT;
  agent->channel_limit = count;
  agent->free_channels = nullptr;
  for (int i = 0; i < count; ++i) {
    AgentChannel* c = &agent->channels[i];
    ios_init(&c->rec, agent_ui_ios_ready, agent_ios_control, nullptr);
    c->agent = agent;
    c->service = nullptr;
    c->options = 0;
    c->vpn = nullptr;
    // Pushing at the head means the highest number is handed out first: with a count of 3, the
    // list runs 2, 1, 0.
    c->next_free = agent->free_channels;
    agent->free_channels = c;
  }
  agent->open_channels = 0;
  mirror_open_count(agent);
  agent->vpn_connections = 0;
  if (channel_count != nullptr) *channel_count = count;
  return ACM_OK;
}

// Here n counts only listed services, from 0. For "-diag", "http", "rdp", asking for 1 gives
// "rdp", because the dashed name is skipped. Running past the end gives ACM_REFUSED.
int agent_ui_get_service_info(AcmModule* module, int n, ServiceInfoField fields[9], int /*full*/) {
  if (!services_allowed()) return ACM_REFUSED;
  DeviceAgent* agent = agent_of(module);
  int counted = 0;
  for (AgentService* s = agent->services; s != nullptr; s = s->next) {
    // A dashed name is only left out of the listing; agent_ui_open_service still finds it. A
    // nonzero probe_id blocks both.
    if ((s->name != nullptr && s->name[0] == '-') || s->probe_id != 0) continue;
    if (counted++ != n) continue;
    if ((agent->flags & AGENT_FLAG_WEB_HIDDEN) != 0 && s->name != nullptr && std::strcmp(s->name, "http") == 0) {
      // Hidden from now on; the next service takes its place.
      s->probe_id = 1;
      // Takes back the count just made, so the next listed service matches the same n.
      --counted;
      continue;
    }
    // The order is that of the fields array; positions 3 and 4 have no text here and come out
    // empty.
    const char* texts[ACM_SERVICE_INFO_FIELDS] = {s->name, s->user, s->password, nullptr, nullptr,
                                                  s->path, s->label, s->app,      s->icon};
    for (int i = 0; i < ACM_SERVICE_INFO_FIELDS; ++i) {
      fields[i] = texts[i] != nullptr ? ServiceInfoField{texts[i], -1} : ServiceInfoField{"", 0};
    }
    return ACM_OK;
  }
  return ACM_REFUSED;
}

int agent_ui_open_service(AcmModule* module, const char* name, int* out_channel, int* window,
                          int* flags) {
  if (!services_allowed()) return ACM_REFUSED;
  DeviceAgent* agent = agent_of(module);
  AgentService* service = find_service(agent, name);
  if (service == nullptr || service->probe_id != 0) return ACM_REFUSED;
  AgentChannel* channel = agent->free_channels;
  // Both limits count: the service's own sessions and the shared pool, which can run out first
  // when the sum of limits was capped.
  if (service->open_sessions >= service->session_limit || channel == nullptr) {
    if (debug_on(agent)) KX_syslog(KX_LOG_DEBUG, "%s: service %s busy", name_of(agent), service->name);
    return ACM_BUSY;
  }
  const int index = index_of(channel);
  *out_channel = index;
  if (debug_on(agent)) {
    KX_syslog(KX_LOG_DEBUG, "%s.%d: open %s => %s", name_of(agent), index, service->name,
              device_text(service->device));
  }
  *window = service->session_limit < agent->channel_limit ? service->session_limit : agent->channel_limit;
  *flags = service->flags & 0x2;
  // Set before the connect, since take_channel and connect_done both use it. The channel is still
  // on the free list here, so a failing path only has to reset service and options.
  channel->service = service;
  channel->options = static_cast<std::uint8_t>(service->hack);
  if ((agent->flags & AGENT_FLAG_VPN) != 0) {
    // The channel carries the sub-protocol and holds no socket of its own:
    // its descriptor stays -1 until a connect-single gives it one.
    channel->vpn = vpn_ui_create(debug_on(agent));
    if (channel->vpn == nullptr) {
      channel->service = nullptr;
      channel->options = 0;
      return ACM_BUSY;
    }
    take_channel(channel);
    ++agent->connections;
    KX_syslog(KX_LOG_INFO, "%s.%d: Mobile client connected", name_of(agent), index);
    return ACM_OK;
  }
  const int fd = vx_socket(AF_INET, SOCK_STREAM, 0);
  int rc = -1;
  // The error to report if no socket could be made; it is replaced by the connect's own error
  // otherwise.
  int err = EMFILE;
  if (fd >= 0) {
    rc = hq_connect_to_device(fd, reinterpret_cast<const sockaddr*>(&service->device), sizeof service->device);
    err = errno;
  }
  const bool pending = rc != 0 && fd >= 0 && vx_errno_would_block(err);
  // An immediate connect is registered as connecting too, so that both cases finish through
  // connect_done, which does the counting and the change to a stream.
  if ((rc == 0 || pending) && ios_register(&channel->rec, fd, IOS_TYPE_CONNECTING) == 1) {
    // Must come before the ready callback below, which may report a finished connect for this
    // channel.
    take_channel(channel);
    if (rc == 0) {
      // The link acknowledges a result of 0 itself; the ready callback's own
      // acknowledgement finds no channel yet and goes nowhere.
      (void)agent_ui_ios_ready(&channel->rec, 0);
      return ACM_OK;
    }
    if (debug_on(agent)) KX_syslog(KX_LOG_DEBUG, "%s.%d: connecting...", name_of(agent), index);
    // The server's open stays unanswered until the ready callback reaches connect_done, which
    // acknowledges or refuses it.
    return ACM_PENDING;
  }
  ++agent->failed_connections;
  KX_syslog(KX_LOG_ERROR, "Cannot connect to %s: err=%d", device_text(service->device), err);
  // Also reached when the connect worked but registering failed, so the socket is closed here and
  // not through the record.
  if (fd >= 0) vx_close(fd);
  channel->service = nullptr;
  channel->options = 0;
  return ACM_REFUSED;
}

int agent_ui_control(AcmModule* module, int channel, int operation) {
  AgentChannel* c = channel_at(module, channel);
  if (c == nullptr) return ACM_REFUSED;
  // A VPN channel without a socket of its own ends here: there is no reading to hold.
  if (c->rec.type == IOS_TYPE_NONE) return ACM_OK;
  if (debug_on(c->agent)) KX_syslog(KX_LOG_DEBUG, "%s.%d: ui_control %d", name_of(c->agent), channel, operation);
  if (operation > 1 || operation < 0) return ACM_NOT_AVAILABLE;
  if (operation == 0) {
    // Operation 0 stops and 1 resumes reading from the device, using the same flag that the
    // forward queue sets.
    c->rec.flags |= IOS_FLAG_HELD;
  } else {
    c->rec.flags = static_cast<std::uint8_t>(c->rec.flags & ~IOS_FLAG_HELD);
  }
  return ACM_OK;
}

int agent_ui_service_send_input(AcmModule* module, int channel, const void* data, int length) {
  AgentChannel* c = channel_at(module, channel);
  if (c == nullptr || c->service == nullptr) return ACM_REFUSED;
  DeviceAgent* agent = c->agent;
  ++agent->packets_from_server;
  // An empty input counts as a packet but adds no bytes, and it is not written to the device.
  if (length > 0) agent->bytes_from_server += static_cast<std::uint64_t>(length);
  if (c->service->tvx_mode == 2) hq_agent_tvx_hold = 600;
  if (length <= 0) return ACM_OK;
  // VPN input carries requests of the sub-protocol, so it goes to the VPN code and not directly to
  // the device socket.
  if (c->vpn != nullptr) return vpn_ui_process_request(c, data, length);
  return ios_write(&c->rec, data, static_cast<std::size_t>(length)) == 1 ? ACM_OK : ACM_WRITE_FAILED;
}

int agent_ui_close(AcmModule* module, int channel) {
  AgentChannel* c = channel_at(module, channel);
  if (c == nullptr) return ACM_REFUSED;
  DeviceAgent* agent = c->agent;
  if (debug_on(agent)) KX_syslog(KX_LOG_DEBUG, "%s.%d: ui_close %d", name_of(agent), channel, c->rec.type);
  if (c->vpn != nullptr) {
    KX_syslog(KX_LOG_INFO, "%s.%d: Mobile client disconnected", name_of(agent), channel);
    vpn_ui_free(c);
  }
  // A VPN channel is open without a socket, also after a connect-single
  // that failed.
  if (c->service != nullptr && (c->rec.type != IOS_TYPE_NONE || (agent->flags & AGENT_FLAG_VPN) != 0)) {
    (void)drain_forward_queue(c);
    flush_forward_queue(c);
    // Only after the drain, which needs this flag to recognise the record as a channel.
    c->rec.flags = static_cast<std::uint8_t>(c->rec.flags & ~IOS_FLAG_AGENT_FORWARD);
    ios_close(&c->rec);
    // Comes last, so that a channel on the free list has no open socket and no queue left.
    release_channel(c);
  } else {
    // Reached for an idle channel, for instance on a repeated close; releasing it here would put
    // it on the free list twice.
    flush_forward_queue(c);
  }
  return ACM_OK;
}

void agent_ui_terminate(AcmModule* module) {
  DeviceAgent* agent = agent_of(module);
  if (agent == nullptr) return;
  // The open count ends the loop early, so an agent with nothing open sends nothing.
  for (int i = 0; i < agent->channel_limit && agent->open_channels > 0; ++i) {
    // A VPN channel may have no socket, so it is skipped only if it has no VPN state either.
    if (agent->channels[i].rec.type == IOS_TYPE_NONE && agent->channels[i].vpn == nullptr) continue;
    if (debug_on(agent)) KX_syslog(KX_LOG_DEBUG, "%s.%d: Reset connection", name_of(agent), i);
    (void)hq_acm_ui_deliver_output(module, i, nullptr, 0);
  }
}

int agent_ui_ack(AcmModule* module, int channel, std::uint8_t result) {
  // Acknowledgements for ordinary channels need no work here; only the answer to the agent's own
  // connect is handled.
  if (channel != ACM_ACK_SLAVE_CONNECT) return ACM_OK;
  DeviceAgent* agent = agent_of(module);
  if (debug_on(agent)) {
    KX_syslog(KX_LOG_DEBUG, "dynrly attach %d %d (%d,%d)", module->index, result, master_notify_dynamic_relays,
              (agent->flags & AGENT_FLAG_RELAYS_ANNOUNCED) != 0 ? 1 : 0);
  }
  // Result 2 is shown as disabled and other nonzero results as rejected; either way the agent is
  // detached and its relays are not announced.
  if (result != 0) {
    add_failed_status(agent, "ATTN", "%s on Corrano", result == 2 ? "Disabled" : "Rejected");
    agent_detach(agent, "rejected", 4, 0);
    return ACM_OK;
  }
  if (agent->agent_relays != nullptr) {
    (void)hq_acm_dynrly_notify(module, 1);
    // The counter rises for each such agent, but only the one that finds it at 0 notifies the
    // master.
    if (master_notify_dynamic_relays++ == 0 && acm_master_module != nullptr) {
      (void)hq_acm_dynrly_notify(acm_master_module, 10);
      acm_master_module->heartbeat_state = ACM_HEARTBEAT_WANTED;
    }
    agent->flags |= AGENT_FLAG_RELAYS_ANNOUNCED;
    module->heartbeat_state = ACM_HEARTBEAT_WANTED;
    hq_driver_fast_tick(1000000);
  }
  return ACM_OK;
}

// The link reaches this code only through these slots. Close and control are wrapped because their
// slots return nothing, while the functions return a result that is dropped here.
constinit const ModuleUiApi agent_ui_api = {
    .service_ids = nullptr,
    .initialize = agent_ui_initialize,
    .terminate = agent_ui_terminate,
    .get_user_account = nullptr,
    .open = nullptr,
    .get_service_info = agent_ui_get_service_info,
    .open_service = agent_ui_open_service,
    .ack = agent_ui_ack,
    .control = [](AcmModule* module, int channel, int operation) {
      (void)agent_ui_control(module, channel, operation);
    },
    .send_input = agent_ui_service_send_input,
    .send_datagram = nullptr,
    .close = [](AcmModule* module, int channel) { (void)agent_ui_close(module, channel); },
};
// Stops the build if the table gains or loses a pointer-sized slot.
static_assert(sizeof agent_ui_api / sizeof(void*) == 12, "the session table has 12 slots");
