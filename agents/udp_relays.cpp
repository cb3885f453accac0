// Dynamic UDP relays of remote-user sessions (see udp_relays.h).
#include "agents/udp_relays.h"

#include <arpa/inet.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "agents/agent_manager.h"
#include "agents/agent_sessions.h"
#include "agents/agent_startup.h"
#include "agents/interface_info.h"
#include "core/approval.h"
#include "core/net/ios.h"
#include "core/net/ipv4_util.h"
#include "core/lib/kx_alloc.h"
#include "core/lib/kx_syslog.h"
#include "core/main_loop.h"
#include "link/acm_channel.h"
#include "link/acm_message.h"
#include "platform/vx/vx.h"

namespace {

constexpr int kPiece = 4096;
// Replies up to this size minus the stored address travel whole.
constexpr int kWholeLimit = 3966;
// A bit of the relay's protocol_options; the three kBcast values below are bits of its
// broadcast_bits instead.
constexpr std::uint8_t kProtoBroadcast = 0x1;
// While this is set, the client's broadcast flag is ignored and the relay's sources are not opened
// for broadcasts.
constexpr std::uint16_t kBcastNoConversion = 0x1;
constexpr std::uint16_t kBcastDirected = 0x2;
constexpr std::uint16_t kBcastBindAny = 0x20;
constexpr std::uint8_t kLevelSbus = 2;
constexpr std::uint8_t kLevelNat = 3;
// The status byte of a datagram message holds the piece state in its low four bits: 0 whole, 1
// first piece, 2 middle, 3 last, 4 whole and to be acknowledged. A status of 0x84 is state 4 with
// the broadcast flag.
constexpr std::uint8_t kStatePieceMask = 0x0F;
constexpr std::uint8_t kStateBroadcast = 0x80;

// Replies to the client are built here, behind the link's room.
alignas(8) std::uint8_t g_out[ACM_ROOM_FRONT + ACM_HEADER_SIZE + kPiece + 2 * UI_ADDRESS_MAX + 2 + ACM_ROOM_BACK];
// Header and payload are fixed places in the one buffer, so a reply must be sent before the next
// one is built.
AcmMessageHeader* const g_header = reinterpret_cast<AcmMessageHeader*>(g_out + ACM_ROOM_FRONT);
std::uint8_t* const g_payload = g_out + ACM_ROOM_FRONT + ACM_HEADER_SIZE;
// The datagram going to a device, with room for what a patch adds.
alignas(8) std::uint8_t g_work[UDP_REASSEMBLY_SIZE + 64];
// The datagram coming from a device.
alignas(8) std::uint8_t g_rx[UDP_REASSEMBLY_SIZE];

// The session's bit in an agent's session_mask; the index must stay below 32 for the shift to be
// defined.
std::uint32_t session_bit(const DynamicRelaySession* s) { return 1u << s->index; }
bool verbose(const UdpTarget* t) { return (t->flags & UDP_TARGET_VERBOSE) != 0; }
bool is_open(const UdpTarget* t) { return (t->flags & UDP_TARGET_OPEN) != 0; }
bool in_use(const UdpSource* s) { return (s->flags & UDP_SOURCE_IN_USE) != 0; }

std::uint16_t get16(const std::uint8_t* p) { return static_cast<std::uint16_t>(p[0] | p[1] << 8); }
void put16(std::uint8_t* p, unsigned v) {
  p[0] = static_cast<std::uint8_t>(v);
  p[1] = static_cast<std::uint8_t>(v >> 8);
}
// Each byte is widened before its shift, since p[3] << 24 as a plain int could run into the sign
// bit.
std::uint32_t get32(const std::uint8_t* p) {
  return static_cast<std::uint32_t>(p[0]) | static_cast<std::uint32_t>(p[1]) << 8 |
         static_cast<std::uint32_t>(p[2]) << 16 | static_cast<std::uint32_t>(p[3]) << 24;
}

const char* print(const sockaddr_in* a) { return prt_ui_sockaddr(reinterpret_cast<const sockaddr*>(a)); }

// --- interface entries --------------------------------------------------------

const InterfaceInfo* first_iface() { return dev_info_table[0].valid != 0 ? &dev_info_table[0] : nullptr; }
const InterfaceInfo* iface_or_first(const UdpTarget* t) { return t->iface != nullptr ? t->iface : first_iface(); }
std::uint32_t iface_address(const InterfaceInfo* e) { return e != nullptr ? e->address : 0; }
// 0 stands for "no usable broadcast address"; udp_target_send then falls back to 255.255.255.255.
std::uint32_t iface_broadcast(const InterfaceInfo* e) { return e != nullptr && e->address != 0 ? e->broadcast : 0; }
void iface_mac(const InterfaceInfo* e, std::uint8_t* out) {
  if (e == nullptr) {
    std::memset(out, 0, 6);
    return;
  }
  std::memcpy(out, e->mac, 6);
}

// The network of the target's interface, or the relay's own without one.
bool in_network(const UdpTarget* t, std::uint32_t address) {
  if (t->iface != nullptr) {
    const std::uint32_t mask = t->iface->mask;
    return (address & mask) == (iface_address(t->iface) & mask);
  }
  return (address & t->agent_relay->mask) == t->agent_relay->subnet;
}

// --- client messages ----------------------------------------------------------

int send_reply(DynamicRelaySession* s, std::uint8_t state, std::uint16_t id, int length) {
  std::memset(g_header, 0, ACM_HEADER_SIZE);
  g_header->opcode = ACM_OP_DYNAMIC_RELAY;
  g_header->status = state;
  g_header->flags = DYNRLY_CMD_DATAGRAM_REPLY;
  g_header->module = s->index;
  acm_set_channel(g_header, id);
  // A reply counts as activity of the session, whether or not the send below succeeds.
  s->idle = 0;
  return hq_acm_dynrly_send_data(s->data_link, g_header, length);
}

// --- targets and sources --------------------------------------------------------

AgentRelay* nth_relay(DeviceAgent* agent, int number) {
  AgentRelay* r = agent->agent_relays;
  for (int i = 0; r != nullptr && i < number; ++i) r = r->next;
  return r;
}

bool is_udp(const AgentRelay* r) { return r->protocol != nullptr && std::strcmp(r->protocol, "UDP") == 0; }
bool broadcast_relay(const AgentRelay* r) { return r != nullptr && (r->protocol_options & kProtoBroadcast) != 0; }

void free_frames(UdpTarget* t) {
  while (UdpSbusFrame* f = t->sbus_head) {
    t->sbus_head = f->next;
    KX_free(f);
  }
  // The loop leaves the head null; the tail must follow, or queue_frame would link the next frame
  // to freed memory.
  t->sbus_tail = nullptr;
  t->sbus_frames = 0;
  t->sbus_bytes = 0;
}

void close_source(UdpSource* src) {
  ios_close(&src->rec);
  src->agent = nullptr;
  src->agent_relay = nullptr;
  // Clearing the flags is what frees the slot for find_udp_source and pick_slot. The client's
  // address and the patch memory stay behind until udp_source_alloc overwrites them.
  src->flags = 0;
  src->expiry = 0;
  src->local_port = 0;
}

void bind_source(int fd, const DeviceAgent* agent, const AgentRelay* relay, const UdpTarget* target,
                 const sockaddr_in& client, std::uint16_t port) {
  sockaddr_in local{};
  local.sin_family = AF_INET;
  local.sin_port = port;
  const bool transparent = agent != nullptr && agent->status != nullptr &&
                           (agent->status->options & AGENT_OPT_TRANSPARENT) != 0 &&
                           transparent_source_allowed(client.sin_addr.s_addr);
  if (transparent) {
    local.sin_addr = client.sin_addr;
    if (vx_bind(fd, reinterpret_cast<const sockaddr*>(&local), sizeof local) == 0) return;
    // Only a port already in use is worth a second try. After another error the socket stays
    // unbound, and the system picks its address at the first send.
    if (errno != EADDRINUSE) {
      KX_syslog(KX_LOG_ERROR, "Failed to bind udp server socket on %s (%d)", print(&local), errno);
      return;
    }
    // Keeps the client's address but lets the system choose the port in the bind below.
    local.sin_port = 0;
  } else if (relay != nullptr && relay->hack == 11) {
    local.sin_addr.s_addr = htonl(0x7F000002u);
  } else if ((relay != nullptr && (relay->broadcast_bits & kBcastBindAny) != 0) || target == nullptr ||
             target->iface == nullptr) {
    local.sin_addr.s_addr = INADDR_ANY;
  } else {
    local.sin_addr.s_addr = iface_address(target->iface);
  }
  if (vx_bind(fd, reinterpret_cast<const sockaddr*>(&local), sizeof local) != 0) {
    // The failure is only logged; udp_source_alloc goes on with the unbound socket.
    KX_syslog(KX_LOG_ERROR, "Failed to bind udp server socket on %s (%d)", print(&local), errno);
  }
}

// Hands out slots not used before, then a free one, and when all are taken closes the source that
// would expire first. The caller must not hold a pointer to another source across this call, since
// that slot may be the one taken over.
UdpSource* pick_slot(DynrlyUdp* u) {
  if (u->sources_used < UDP_SOURCE_SLOTS) return &u->sources[u->sources_used++];
  UdpSource* best = &u->sources[0];
  for (UdpSource& src : u->sources) {
    if (!in_use(&src)) return &src;
    if (src.expiry < best->expiry) best = &src;
  }
  close_source(best);
  return best;
}

// --- patches --------------------------------------------------------------------

void patch_log(const UdpTarget* t, const char* text, int value = -1) {
  if (!verbose(t)) return;
  if (value >= 0) KX_syslog(KX_LOG_DEBUG, text, value);
  else KX_syslog(KX_LOG_DEBUG, "%s", text);
}

// Patch codes 2, 3, 4 and 11: the dotted address text of the first type-5
// entry of a discovery datagram.
int patch_address_text(UdpSource* src, const UdpTarget* t, std::uint8_t* d, int length) {
  // The length is tested first so that the read of byte 19 stays inside the datagram. Any other
  // datagram keeps its length and content.
  if (length < 32 || d[0] != 3 || d[1] != 0x66 || d[19] != 0x27) return length;
  int at = 20;
  // Walks entries of a 16-bit type, a 16-bit value length and the value. An entry that claims more
  // bytes than remain ends the walk with nothing changed.
  while (length - at >= 4) {
    const int type = get16(d + at);
    const int n = get16(d + at + 2);
    const int value = at + 4;
    if (n > length - value) return length;
    in_addr old{};
    const char* text = reinterpret_cast<const char*>(d + value);
    if (type == 5 && n > 7 && d[value + n - 1] == 0 && KX_inet_aton(text, &old) != 0) {
      // Code 3 replaces the text only when it names the client's own address; the other codes
      // replace whatever address is there.
      if (src->patch == 3 && old.s_addr != src->client.sin_addr.s_addr) return length;
      char replacement[16];
      if (t->agent_relay->hack == 11) {
        std::snprintf(replacement, sizeof replacement, "127.0.0.2");
      } else {
        // Code 4 may fall back to the first interface; the others leave the datagram alone when
        // the target has no interface.
        const InterfaceInfo* e = src->patch == 4 ? iface_or_first(t) : t->iface;
        if (e == nullptr) return length;
        std::snprintf(replacement, sizeof replacement, "%s", iptoa(iface_address(e)));
      }
      const int m = static_cast<int>(std::strlen(replacement)) + 1;
      const int after = length - value - n;
      if (length + m - n > UDP_DATAGRAM_MAX) {
        if (verbose(t)) KX_syslog(KX_LOG_DEBUG, "Patch %d skipped: %d bytes would not fit", src->patch, length + m - n);
        return length;
      }
      if (verbose(t)) {
        char before[64];
        std::snprintf(before, sizeof before, "%.*s", n - 1, text);
        KX_syslog(KX_LOG_DEBUG, "Patch %d %s(%d) => %s(%d) + %d", length, before, n, replacement, m, after);
      }
      // The bytes behind the text move first, because a longer replacement would overwrite them.
      // Old and new place overlap, so this must be memmove.
      std::memmove(d + value + m, d + value + n, static_cast<std::size_t>(after));
      std::memcpy(d + value, replacement, static_cast<std::size_t>(m));
      put16(d + at + 2, static_cast<unsigned>(m));
      return length + m - n;
    }
    // Even an entry with an empty value moves on by its 4 header bytes, so the walk comes to an
    // end.
    at = value + n;
  }
  return length;
}

// Patch code 7: 4-byte identifiers of frames that begin with 0xC5.
void patch_c5(UdpSource* src, const UdpTarget* t, std::uint8_t* d, int length) {
  if (length < 2 || d[0] != 0xC5) return;
  static constexpr std::uint8_t kShort[8] = {0xC5, 0x0B, 0x40, 0x01, 0x00, 0x30, 0x00, 0x00};
  int positions[2];
  int count = 0;
  // 18 bytes are needed because the identifier at 14 takes four. The address at 8 must be the one
  // the client knows the device by, and it becomes the device's real one.
  if ((d[1] == 0xF3 || d[1] == 0xEB) && length >= 18 && std::memcmp(d + 8, &t->remote, 4) == 0) {
    std::memcpy(d + 8, &t->real, 4);
    patch_log(t, "patch 1.1 %02x", d[1]);
    positions[count++] = 14;
  } else if (d[1] == 0xF4 && length >= 14) {
    positions[count++] = 10;
    if (length >= 20) positions[count++] = 16;
    patch_log(t, "patch 2.1");
  } else if (d[1] == 0x0B && length == 12 && std::memcmp(d, kShort, 8) == 0) {
    positions[count++] = 8;
    patch_log(t, "patch 3.1");
  }
  if (count == 0) return;
  // The identifier is learned from the source's first matching frame and kept, so that replies can
  // get it back. The substitute is fixed at the same moment and used for all later frames of this
  // source.
  if ((src->flags & UDP_SOURCE_CLIENT_ID) == 0) {
    std::memcpy(src->memory[UDP_MEM_CLIENT_ID], d + positions[0], 4);
    const std::uint32_t substitute = iface_address(iface_or_first(t));
    std::memcpy(src->memory[UDP_MEM_SUBSTITUTE], &substitute, 4);
    src->flags |= UDP_SOURCE_CLIENT_ID;
  }
  for (int i = 0; i < count; ++i) std::memcpy(d + positions[i], src->memory[UDP_MEM_SUBSTITUTE], 4);
}

// Patch code 8: 6-byte identifiers (the client's, and the destination's).
void patch_mac(UdpSource* src, const UdpTarget* t, std::uint8_t* d, int length) {
  if (length < 18) return;
  static constexpr std::uint8_t kAll[6] = {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};
  if ((src->flags & UDP_SOURCE_CLIENT_ID) == 0) {
    std::memcpy(src->memory[UDP_MEM_CLIENT_ID], d + 12, 6);
    iface_mac(iface_or_first(t), src->memory[UDP_MEM_SUBSTITUTE]);
    src->flags |= UDP_SOURCE_CLIENT_ID;
  }
  // A destination of six 0xFF bytes is left as it is. For another one the device identifier is put
  // in, which unpatch_mac learns from a reply.
  if (std::memcmp(d, kAll, 6) != 0) {
    if ((src->flags & UDP_SOURCE_DEST_ID) == 0) {
      std::memcpy(src->memory[UDP_MEM_DEST_ID], d, 6);
      src->flags |= UDP_SOURCE_DEST_ID;
    }
    std::memcpy(d, src->memory[UDP_MEM_DEVICE_ID], 6);
  }
  std::memcpy(d + 12, src->memory[UDP_MEM_SUBSTITUTE], 6);
}

// ".%02X%02X.%02X%02X" of an address, 10 characters.
void address_code(std::uint32_t address, char* out) {
  const auto* b = reinterpret_cast<const std::uint8_t*>(&address);
  std::snprintf(out, 11, ".%02X%02X.%02X%02X", b[0], b[1], b[2], b[3]);
}

// Puts back what patch_c5 changed: the client's identifier for the interface address, and the
// address the client uses for the device's real one. The more specific form, with two addresses to
// match, is tried first; a match returns at once.
void unpatch_c5(UdpSource* src, const UdpTarget* t, std::uint8_t* d, int length) {
  const bool known = (src->flags & UDP_SOURCE_CLIENT_ID) != 0;
  if (length >= 24 && d[0] == 0xC5 && (d[1] == 0xF3 || d[1] == 0xEB) &&
      std::memcmp(d + 8, src->memory[UDP_MEM_SUBSTITUTE], 4) == 0 && std::memcmp(d + 20, &t->real, 4) == 0) {
    // Without a learned client identifier there is nothing to restore, and copying would put zeros
    // into the frame.
    if (!known) {
      patch_log(t, "patch 1.4");
      return;
    }
    std::memcpy(d + 8, src->memory[UDP_MEM_CLIENT_ID], 4);
    std::memcpy(d + 20, &t->remote, 4);
    patch_log(t, "patch 1.6 %02x", d[1]);
    return;
  }
  if (length >= 18 && d[0] == 0xC5 && d[1] == 0xF3 && std::memcmp(d + 14, &t->real, 4) == 0) {
    if (!known) {
      patch_log(t, "patch 1.0");
      return;
    }
    std::memcpy(d + 8, src->memory[UDP_MEM_CLIENT_ID], 4);
    std::memcpy(d + 14, &t->remote, 4);
    patch_log(t, "patch 1.2");
    return;
  }
  static constexpr std::uint8_t kHead[8] = {0xAA, 0x00, 0x01, 0x00, 0x01, 0x00, 0x00, 0x00};
  // This form carries the device address as text at 12 to 21, hence 22 bytes. When both addresses
  // are the same there is nothing to convert.
  if (t->remote != t->real && length >= 22 && std::memcmp(d, kHead, 8) == 0) {
    char real[11];
    char remote[11];
    address_code(t->real, real);
    address_code(t->remote, remote);
    if (std::memcmp(d + 12, real, 10) == 0) {
      std::memcpy(d + 12, remote, 10);
      patch_log(t, "patch 3.2");
    }
  }
}

void unpatch_mac(UdpSource* src, const UdpTarget* t, std::uint8_t* d, int length) {
  // A reply is ours to change only when it is addressed to the substitute that patch_mac put in.
  if (length <= 17 || std::memcmp(d, src->memory[UDP_MEM_SUBSTITUTE], 6) != 0) return;
  if ((src->flags & UDP_SOURCE_CLIENT_ID) == 0) {
    patch_log(t, "patch 1.4");
    return;
  }
  // The device's identifier is taken from the sender field of the first such reply and kept;
  // patch_mac then writes it as the destination of later frames.
  if ((src->flags & UDP_SOURCE_DEVICE_ID) == 0) {
    std::memcpy(src->memory[UDP_MEM_DEVICE_ID], d + 12, 6);
    src->flags |= UDP_SOURCE_DEVICE_ID;
  }
  std::memcpy(d, src->memory[UDP_MEM_CLIENT_ID], 6);
}

// --- SBUS -----------------------------------------------------------------------

std::uint8_t at_or_zero(const std::uint8_t* d, int length, int i) { return i < length ? d[i] : 0; }

// Queues a frame behind the one awaiting its acknowledgement; false when it
// had to be dropped.
bool queue_frame(UdpTarget* t, const UiAddress* source, const std::uint8_t* data, int length, bool ack) {
  // A full queue is treated as memory that could not be had.
  const bool full = t->sbus_frames >= UDP_SBUS_QUEUE_FRAMES ||
                    t->sbus_bytes + static_cast<std::uint32_t>(length) > UDP_SBUS_QUEUE_BYTES;
  // One allocation holds the frame record, its data and the source address behind the data, so a
  // single free releases them all.
  auto* f = full ? nullptr
                 : static_cast<UdpSbusFrame*>(
                       KX_malloc(sizeof(UdpSbusFrame) + static_cast<std::size_t>(length) + source->length));
  if (f == nullptr) {
    KX_syslog(KX_LOG_ERROR, "Malloc failed -- cannot queue data");
    return false;
  }
  f->next = nullptr;
  f->length = static_cast<std::uint32_t>(length);
  f->ack = ack ? 1 : 0;
  std::memcpy(f->data(), data, static_cast<std::size_t>(length));
  // send_queued finds the address again at data() + length, so this place and f->length must stay
  // in step.
  std::memcpy(f->data() + length, source, source->length);
  if (t->sbus_tail != nullptr) t->sbus_tail->next = f;
  else t->sbus_head = f;
  t->sbus_tail = f;
  ++t->sbus_frames;
  // Counts data bytes only, without record and address; send_queued subtracts the same amount.
  t->sbus_bytes += static_cast<std::uint32_t>(length);
  if (verbose(t)) KX_syslog(KX_LOG_DEBUG, "SBUS frame %02x:%02x:%02x%02x => queued",
            at_or_zero(data, length, 8), at_or_zero(data, length, 10), at_or_zero(data, length, 6),
            at_or_zero(data, length, 7));
  return true;
}

// The next queued frame goes to the device.
void send_queued(UdpTarget* t) {
  UdpSbusFrame* f = t->sbus_head;
  if (f == nullptr) return;
  // The frame is unlinked and the counts are lowered before the send, so the queue is consistent
  // whatever the send does.
  t->sbus_head = f->next;
  if (t->sbus_head == nullptr) t->sbus_tail = nullptr;
  --t->sbus_frames;
  t->sbus_bytes -= f->length;
  // Set again from the frame's own need: callers clear the flag first, and dynrly_udp_tick
  // measures the wait from ack_since.
  if (f->ack != 0) {
    t->flags |= UDP_TARGET_WAIT_ACK;
    t->ack_since = acm_timer_tick;
  }
  const int n = static_cast<int>(f->length);
  if (verbose(t)) KX_syslog(KX_LOG_DEBUG, "Send queued SBUS frame %02x%02x%s",
            at_or_zero(f->data(), n, 6), at_or_zero(f->data(), n, 7), f->ack != 0 ? " => wait ack" : "");
  udp_target_send(t, reinterpret_cast<const UiAddress*>(f->data() + n), f->data(), n, 0);
  // Freed after the send, because both the data and the source address passed to it lie inside the
  // frame.
  KX_free(f);
}

// --- commands from the client ---------------------------------------------------

void target_open(DynamicRelaySession* s, const AcmMessageHeader* m, const std::uint8_t* p, int length) {
  const std::uint16_t id = acm_channel(m);
  // The low byte of the channel id picks the slot; the whole id is kept in target_id, so that
  // datagrams for an earlier target of the same slot can be told apart.
  UdpTarget* t = &s->udp.targets[id & 0xFF];
  if (is_open(t)) udp_target_close(t);
  // Four key bytes, then an address whose first byte counts itself. In a message of 12 bytes it
  // may be at most 8. A malformed request has by now closed the slot's old target.
  if (length < 5 || p[4] < 2 || p[4] > length - 4) return;
  // Set before udp_target_alloc, which clears it again through udp_target_close when it refuses
  // the target.
  t->target_id = id;
  udp_target_alloc(s, t, get32(p), reinterpret_cast<const UiAddress*>(p + 4));
}

void datagram(DynamicRelaySession* s, const AcmMessageHeader* m, const std::uint8_t* p, int length) {
  const std::uint16_t id = acm_channel(m);
  UdpTarget* t = &s->udp.targets[id & 0xFF];
  // The whole id must match, so a late message for a target that was replaced in this slot is
  // dropped.
  if (!is_open(t) || t->target_id != id) return;
  DynrlyUdp& u = s->udp;
  const int state = m->status & kStatePieceMask;
  if (state > 4) return;
  if (state == 1 || state == 2) {
    // Pieces come from the end of the datagram to its front, so the buffer is filled downward and
    // fill is the offset of the lowest byte written.
    if (state == 1) u.fill = UDP_REASSEMBLY_SIZE;
    // A reassembly that overran stays overrun (-1) until the next first piece.
    if (u.fill < length) {
      u.fill = -1;
      return;
    }
    u.fill -= length;
    std::memcpy(u.buffer + u.fill, p, static_cast<std::size_t>(length));
    return;
  }
  // Whole or last: the length word, the data and the whole source address.
  if (length < 2) return;
  const int n = get16(p);
  // Leaves at least one byte behind the data, the length byte of the source address, before that
  // byte is read.
  if (n > length - 3) return;
  const auto* source = reinterpret_cast<const UiAddress*>(p + 2 + n);
  // The address must hold more than its length byte, lie inside the message and fit the place a
  // source keeps it in.
  if (source->length < 2 || source->length > length - 2 - n || source->length > UI_ADDRESS_MAX) return;
  const std::uint8_t* data = p + 2;
  int total = n;
  if (state == 3) {
    // Covers both an overrun (-1) and a front part that no longer fits; the datagram is dropped
    // and the next first piece starts anew.
    if (u.fill < n) {
      u.fill = 0;
      return;
    }
    // The last message carries the front of the datagram and goes directly below the earlier
    // pieces. Pieces of 4000, 4000 and 1000 bytes give a total of 9000.
    u.fill -= n;
    std::memcpy(u.buffer + u.fill, p + 2, static_cast<std::size_t>(n));
    data = u.buffer + u.fill;
    total = UDP_REASSEMBLY_SIZE - u.fill;
  }
  u.fill = 0;
  if ((state == 0 || state == 4) && t->agent_relay->effective_hack_level == kLevelSbus) {
    // A frame also waits when others are already queued, since sending it now would overtake them.
    if ((t->flags & UDP_TARGET_WAIT_ACK) != 0 || t->sbus_head != nullptr) {
      (void)queue_frame(t, source, data, total, state == 4);
      return;
    }
    if (state == 4) {
      t->flags |= UDP_TARGET_WAIT_ACK;
      t->ack_since = acm_timer_tick;
    } else {
      t->flags = static_cast<std::uint8_t>(t->flags & ~UDP_TARGET_WAIT_ACK);
    }
    if (verbose(t)) KX_syslog(KX_LOG_DEBUG, "SBUS frame %02x:%02x:%02x%02x => %s",
              at_or_zero(data, total, 8), at_or_zero(data, total, 10), at_or_zero(data, total, 6),
              at_or_zero(data, total, 7), state == 4 ? "wait ack" : "forward");
  }
  // The patches edit the datagram and may lengthen it, so they work on a copy in g_work, which has
  // spare room.
  std::memmove(g_work, data, static_cast<std::size_t>(total));
  udp_target_send(t, source, g_work, total, (m->status & kStateBroadcast) != 0 ? 1 : 0);
}

// The reply of a device to the client: in pieces from its end while more than
// fits one message remains, then the final message with the addresses.
int deliver(DynamicRelaySession* s, UdpTarget* t, UdpSource* src, const sockaddr_in& sender, bool bcast_relay,
            std::uint8_t* data, int length) {
  // The stored address as it is now: a queued SBUS frame sent below may take
  // over this source's slot.
  std::uint8_t stored_ui[UI_ADDRESS_MAX];
  // The first byte of a stored address is its own length.
  const int stored = src->client_ui[0];
  std::memcpy(stored_ui, src->client_ui, sizeof stored_ui);
  const std::uint32_t client_address = src->client.sin_addr.s_addr;
  const int limit = kWholeLimit - stored;
  // Clients up to version 4 get no pieces. Returning 0 drops the datagram without reporting a
  // failed send.
  if (length > limit && s->version <= 4) {
    KX_syslog(KX_LOG_DEBUG, "Discard large response datagram (%d)", length);
    return 0;
  }
  int left = length;
  bool pieces = false;
  // With an 8-byte address the limit is 3958: 9000 bytes go out as 4096 (state 1), 4096 (state 2)
  // and a final 808 (state 3). A reply of 4000 bytes is one piece of 4000 and a final message
  // without data.
  while (left > limit) {
    const int piece = left < kPiece ? left : kPiece;
    std::memcpy(g_payload, data + left - piece, static_cast<std::size_t>(piece));
    if (send_reply(s, pieces ? 2 : 1, t->target_id, piece) != 0) return 1;
    pieces = true;
    left -= piece;
  }
  // The frame handling below needs the whole datagram, so it is skipped once pieces have gone out.
  if (!pieces) {
    const std::uint8_t level = t->agent_relay->effective_hack_level;
    if (level == kLevelSbus) {
      // Remembered before the flag is cleared, because send_queued may set it again for the next
      // frame.
      const bool waited = (t->flags & UDP_TARGET_WAIT_ACK) != 0;
      t->flags = static_cast<std::uint8_t>(t->flags & ~UDP_TARGET_WAIT_ACK);
      if (t->sbus_head != nullptr) send_queued(t);
      // This reply answered a frame the relay was waiting on, so it is used up here and not passed
      // to the client.
      if (waited) {
        if (verbose(t)) KX_syslog(KX_LOG_DEBUG, "Discard SBUS ACK");
        return 0;
      }
    } else if (level == kLevelNat && t->iface != nullptr) {
      const std::uint32_t address = iface_address(t->iface);
      int at = -1;
      // Looks for the interface address at 6 first, then at 4, and puts the client's address in
      // the first place that matches.
      if (left > 10 && std::memcmp(data + 6, &address, 4) == 0) at = 6;
      else if (left > 8 && std::memcmp(data + 4, &address, 4) == 0) at = 4;
      if (at >= 0) {
        std::memcpy(data + at, &client_address, 4);
        if (verbose(t)) KX_syslog(KX_LOG_DEBUG, "NAT_RSP:%d => %s", at, iptoa(client_address));
      }
    }
  }
  int n = 0;
  // The final message is built as length word, data and the client's address. A broadcast relay
  // adds the sender's address, since any device of the network may have answered.
  put16(g_payload, static_cast<unsigned>(left));
  n += 2;
  std::memcpy(g_payload + n, data, static_cast<std::size_t>(left));
  n += left;
  std::memcpy(g_payload + n, stored_ui, static_cast<std::size_t>(stored));
  n += stored;
  if (bcast_relay) n += encode_ui_sockaddr(g_payload + n, reinterpret_cast<const sockaddr*>(&sender));
  ++t->agent->packets_to_server;
  // Counts the whole datagram, including what already went out in pieces.
  t->agent->bytes_to_server += static_cast<std::uint64_t>(length);
  return send_reply(s, pieces ? 3 : 0, t->target_id, n) != 0 ? 1 : 0;
}

}  // namespace

// ---------------------------------------------------------------------------

int ui_sockaddr_equal(const sockaddr_in* a, const sockaddr_in* b) {
  return a->sin_family == AF_INET && b->sin_family == AF_INET && a->sin_addr.s_addr == b->sin_addr.s_addr &&
                 a->sin_port == b->sin_port
             ? 1
             : 0;
}

// Compares the port alone, for replies to a broadcast, which come from addresses the target does
// not name.
int ui_sockaddr_port_equal(const sockaddr_in* a, const sockaddr_in* b) {
  return a->sin_family == AF_INET && b->sin_family == AF_INET && a->sin_port == b->sin_port ? 1 : 0;
}

// Returns 1 when the option was set, so udp_target_send can mark the source and not ask again for
// each datagram.
int enable_udp_broadcasts(int fd, const AgentRelay* /*relay*/, const UdpTarget* target) {
  const int on = 1;
  const int rc = ::setsockopt(fd, SOL_SOCKET, SO_BROADCAST, &on, sizeof on);
  if (target != nullptr && verbose(target)) KX_syslog(KX_LOG_DEBUG, "Enable udp broadcasts: %d", rc);
  return rc == 0 ? 1 : 0;
}

void dynrly_udp_init(DynamicRelaySession* s) {
  for (UdpTarget& t : s->udp.targets) t.session = s;
  for (UdpSource& src : s->udp.sources) {
    ios_init(&src.rec, udp_source_ios_ready, nullptr, nullptr);
    src.session = s;
  }
}

// A null agent closes everything the session holds; otherwise only what belongs to that agent
// goes.
void dynrly_udp_close(DynamicRelaySession* s, const DeviceAgent* agent) {
  UdpTarget* t = s->udp.open_targets;
  while (t != nullptr) {
    // Read before the close, which unlinks the target and clears its links.
    UdpTarget* next = t->next;
    if (agent == nullptr || t->agent == agent) udp_target_close(t);
    t = next;
  }
  for (UdpSource& src : s->udp.sources) {
    if (in_use(&src) && (agent == nullptr || src.agent == agent)) close_source(&src);
  }
}

void dynrly_udp_tick(DynamicRelaySession* s) {
  for (UdpTarget* t = s->udp.open_targets; t != nullptr; t = t->next) {
    if ((t->flags & UDP_TARGET_WAIT_ACK) == 0 || acm_timer_tick - t->ack_since < UDP_SBUS_ACK_TIMEOUT) continue;
    KX_syslog(KX_LOG_WARN, "UDP\\%04x: no SBUS ACK", t->target_id);
    // The wait is given up and the next queued frame goes out, so a silent device cannot block the
    // queue for good. Clearing comes first, as send_queued sets the flag again when that frame
    // needs an answer.
    t->flags = static_cast<std::uint8_t>(t->flags & ~UDP_TARGET_WAIT_ACK);
    send_queued(t);
  }
}

// Returns 0 for every command, known or not, so a malformed message is dropped without the caller
// seeing a failure.
int dynrly_udp_command(DynamicRelaySession* s, NetHandle* /*link*/, const AcmMessageHeader* m,
                       const std::uint8_t* p, int length) {
  if (m->flags == DYNRLY_CMD_UDP_OPEN) target_open(s, m, p, length);
  else if (m->flags == DYNRLY_CMD_DATAGRAM) datagram(s, m, p, length);
  return 0;
}

// Checks the request against agent, session and relay, then links the target into the open list.
// The target must not be open already, or its old links would be lost; target_open closes it
// first. Each refusal ends in udp_target_close, which leaves the slot empty.
void udp_target_alloc(DynamicRelaySession* s, UdpTarget* t, std::uint32_t key, const UiAddress* address) {
  sockaddr_in to{};
  if ((hq_access & HQ_ACCESS_VIRTUAL) == 0) {
    udp_target_close(t);
    return;
  }
  if (parse_ui_address(address, &to, nullptr) == 0) {
    KX_syslog(KX_LOG_ERROR, "Cannot parse udp target");
    udp_target_close(t);
    return;
  }
  // The key packs the agent's pid, its table index and the relay's position: 0x04D20103 means pid
  // 1234, agent 1, relay 3.
  const std::uint32_t pid = key >> 16;
  const int index = static_cast<int>((key >> 8) & 0xFF);
  const int number = static_cast<int>(key & 0xFF);
  if (pid == 1) {
    udp_target_close(t);
    return;
  }
  DeviceAgent* agent = index < hq_agent_count ? hq_agent_table[index] : nullptr;
  // The pid shows that the table entry is still the agent the key was made for, and the mask bit
  // that this session may use it.
  if (agent == nullptr || static_cast<std::uint32_t>(agent->pid) != pid || (agent->session_mask & session_bit(s)) == 0) {
    KX_syslog(KX_LOG_ERROR, "Invalid agent_no %d", index);
    udp_target_close(t);
    return;
  }
  AgentRelay* relay = nth_relay(agent, number);
  // The whole key is compared again, as a position in the list could name another relay. The
  // address asked for must also pass the relay's own target check.
  if (relay == nullptr || relay->relay_key != key || !is_udp(relay) || dynrly_validate_target(relay, &to) == 0) {
    KX_syslog(KX_LOG_ERROR, "Invalid relay_ix %d", number);
    udp_target_close(t);
    return;
  }
  t->prev = nullptr;
  t->next = s->udp.open_targets;
  if (t->next != nullptr) t->next->prev = t;
  s->udp.open_targets = t;
  t->flags = static_cast<std::uint8_t>(UDP_TARGET_OPEN | ((agent->flags & AGENT_FLAG_DEBUG) != 0 ? UDP_TARGET_VERBOSE : 0));
  t->agent = agent;
  t->agent_relay = relay;
  // Interface and real address are taken from the requested address, so this must come before hack
  // 11 replaces it.
  t->iface = get_dev_info(to.sin_addr.s_addr);
  t->real = to.sin_addr.s_addr;
  // Without a separate address for the client's side both are equal, which unpatch_c5 reads as
  // nothing to convert in its text form.
  t->remote = relay->remote_ip != 0 ? relay->remote_ip : to.sin_addr.s_addr;
  if (relay->hack == 11) to.sin_addr.s_addr = htonl(0x7F000001u);
  t->address = to;
  t->address_length = sizeof to;
  t->session = s;
  ++agent->connections;
  if (verbose(t)) KX_syslog(KX_LOG_DEBUG, "new udp target: %s", print(&to));
}

// May be called for a target that is not open: unlinking and freeing are skipped, and the fields
// are reset either way. The session pointer stays, since the slot belongs to the session.
void udp_target_close(UdpTarget* t) {
  if (is_open(t)) {
    DynamicRelaySession* s = t->session;
    if (t->prev != nullptr) t->prev->next = t->next;
    else if (s->udp.open_targets == t) s->udp.open_targets = t->next;
    if (t->next != nullptr) t->next->prev = t->prev;
    t->next = t->prev = nullptr;
    free_frames(t);
  }
  t->target_id = 0;
  t->agent = nullptr;
  t->agent_relay = nullptr;
  t->iface = nullptr;
  t->flags = 0;
}

// A source is found by the client's address and port alone, so one socket can serve several
// targets of the session.
UdpSource* find_udp_source(DynamicRelaySession* s, const sockaddr_in* source) {
  for (UdpSource& src : s->udp.sources) {
    if (in_use(&src) && ui_sockaddr_equal(&src.client, source) != 0) return &src;
  }
  return nullptr;
}

UdpTarget* find_udp_target(DynamicRelaySession* s, const sockaddr_in* sender, int* broadcast_out) {
  UdpTarget* match = nullptr;
  for (UdpTarget* t = s->udp.open_targets; t != nullptr; t = t->next) {
    // An exact match ends the search and replaces a broadcast match found earlier in the list;
    // among broadcast matches the first one stays.
    if (ui_sockaddr_equal(&t->address, sender) != 0) {
      match = t;
      break;
    }
    // A broadcast reaches every device of the target's network: their
    // replies come from their own addresses, on the target's port.
    const AgentRelay* r = t->agent_relay;
    if (match == nullptr && broadcast_relay(r) && ui_sockaddr_port_equal(&t->address, sender) != 0 &&
        in_network(t, sender->sin_addr.s_addr)) {
      match = t;
    }
  }
  // Tells whether the matching relay is a broadcast relay, also after an exact match; deliver then
  // adds the sender's address.
  if (broadcast_out != nullptr) *broadcast_out = match != nullptr && broadcast_relay(match->agent_relay) ? 1 : 0;
  return match;
}

// Opens and binds the socket first and takes a slot afterwards, so a failure to create the socket
// does not cost another client its source. Returns null on a bad address, a failed socket or a
// failed registration.
UdpSource* udp_source_alloc(DeviceAgent* agent, AgentRelay* relay, UdpTarget* target, const UiAddress* address,
                            int address_length) {
  sockaddr_in client{};
  // The length test also covers the copy into client_ui further down.
  if (address_length > UI_ADDRESS_MAX || parse_ui_address(address, &client, nullptr) == 0) return nullptr;
  DynamicRelaySession* s = target->session;
  const std::uint16_t fixed = relay != nullptr ? relay->fixed_source_port : 0;
  const bool broadcasts = agent == nullptr || (broadcast_relay(relay) && (relay->broadcast_bits & kBcastNoConversion) == 0);
  const int fd = vx_socket(AF_INET, SOCK_DGRAM, 0);
  if (fd < 0) {
    KX_syslog(KX_LOG_ERROR, "Failed to create udp server socket (%d)", errno);
    return nullptr;
  }
  if (broadcasts) (void)enable_udp_broadcasts(fd, relay, target);
  // Must be set before the bind, where it takes effect.
  const int on = 1;
  (void)::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  std::uint16_t port = client.sin_port;
  if (fixed != 0) {
    port = htons(fixed);
    for (UdpSource& other : s->udp.sources) {
      // A fixed port can serve one source of the session at a time, so an earlier holder is closed
      // before the bind. Both ports are in network order.
      if (in_use(&other) && other.local_port == port) close_source(&other);
    }
    if (agent != nullptr && (agent->flags & AGENT_FLAG_DEBUG) != 0) KX_syslog(KX_LOG_DEBUG, "Use fixed source: %u", fixed);
  }
  bind_source(fd, agent, relay, target, client, port);
  (void)vx_set_nonblocking(fd, true);
  UdpSource* src = pick_slot(&s->udp);
  ios_init(&src->rec, udp_source_ios_ready, nullptr, nullptr);
  if (ios_register(&src->rec, fd, IOS_TYPE_READABLE) != 1) {
    // The record did not take the socket, so it is closed here. The slot's flags are still 0, so
    // pick_slot can hand it out again.
    vx_close(fd);
    return nullptr;
  }
  src->client = client;
  src->client_length = static_cast<std::uint16_t>(sizeof client);
  std::memset(src->client_ui, 0, sizeof src->client_ui);
  std::memcpy(src->client_ui, address, static_cast<std::size_t>(address_length));
  src->flags = static_cast<std::uint8_t>(UDP_SOURCE_IN_USE | (broadcasts ? UDP_SOURCE_BROADCAST : 0));
  src->agent = agent;
  src->agent_relay = relay;
  // 0 means not yet known; udp_target_send asks the system after the first datagram.
  src->local_port = 0;
  src->expiry = relay != nullptr ? acm_timer_tick + relay->idle_timeout : 0;
  src->patch = relay != nullptr ? static_cast<std::uint8_t>(relay->hack & 0xFF) : 0;
  // Patch memory belongs to one client, so identifiers of the slot's former user must not remain.
  std::memset(src->memory, 0, sizeof src->memory);
  src->session = s;
  return src;
}

// Only the address-text patch can change the length. d must have room behind the datagram, as
// g_work has, and the caller must go on with the returned length.
int udp_patch_forward(UdpSource* src, const UdpTarget* t, std::uint8_t* d, int length) {
  switch (src->patch) {
    case 2:
    case 3:
    case 4:
    case 11:
      return patch_address_text(src, t, d, length);
    case 7:
      patch_c5(src, t, d, length);
      return length;
    case 8:
      patch_mac(src, t, d, length);
      return length;
    default:
      return length;
  }
}

// Works in place and keeps the length. Code 11 changes the sender instead of the data, which the
// client sees when deliver adds that address.
void udp_patch_reply(UdpSource* src, const UdpTarget* t, std::uint8_t* d, int length, sockaddr_in* sender) {
  if (src->patch == 7) unpatch_c5(src, t, d, length);
  else if (src->patch == 8) unpatch_mac(src, t, d, length);
  else if (src->patch == 11) sender->sin_addr.s_addr = t->remote;
}

void udp_target_send(UdpTarget* t, const UiAddress* source, std::uint8_t* data, int length, int broadcast) {
  sockaddr_in client{};
  if (!is_open(t) || parse_ui_address(source, &client, nullptr) == 0) return;
  AgentRelay* relay = t->agent_relay;
  DeviceAgent* agent = t->agent;
  // No idle time means no reply is expected: a throwaway socket sends the datagram unpatched, and
  // no source slot is used.
  if (relay->idle_timeout == 0) {
    const int fd = vx_socket(AF_INET, SOCK_DGRAM, 0);
    if (fd >= 0) {
      (void)::sendto(fd, data, static_cast<std::size_t>(length), MSG_DONTWAIT,
                     reinterpret_cast<const sockaddr*>(&t->address), sizeof t->address);
      vx_close(fd);
    }
    if (verbose(t)) {
      KX_syslog(KX_LOG_DEBUG, "%s: forward datagram [no response] %s => %s (%d)",
                agent->name != nullptr ? agent->name : "*", print(&client), print(&t->address), length);
    }
  } else {
    UdpSource* src = find_udp_source(t->session, &client);
    if (src == nullptr) src = udp_source_alloc(agent, relay, t, source, source->length);
    if (src == nullptr) return;
    // datagram passes g_work itself, while a queued frame comes from its own allocation and must
    // be copied before it is patched.
    if (data != g_work) std::memmove(g_work, data, static_cast<std::size_t>(length));
    length = udp_patch_forward(src, t, g_work, length);
    sockaddr_in to = t->address;
    // The client's broadcast flag is honoured only where the relay was made
    // for broadcasts; elsewhere the datagram goes to the validated target.
    const bool bc = broadcast != 0 && broadcast_relay(relay) && (relay->broadcast_bits & kBcastNoConversion) == 0;
    if (bc) {
      // The source may have been opened for a relay without broadcasts, so the option is set when
      // first needed and recorded only on success.
      if ((src->flags & UDP_SOURCE_BROADCAST) == 0 && enable_udp_broadcasts(src->rec.fd, relay, t) != 0) {
        src->flags |= UDP_SOURCE_BROADCAST;
      }
      const std::uint32_t directed = iface_broadcast(t->iface);
      // The directed address needs both the relay's bit and a known interface. The port stays the
      // target's in either case.
      to.sin_addr.s_addr = (relay->broadcast_bits & kBcastDirected) != 0 && directed != 0 ? directed : INADDR_BROADCAST;
    }
    (void)::sendto(src->rec.fd, g_work, static_cast<std::size_t>(length), MSG_DONTWAIT,
                   reinterpret_cast<const sockaddr*>(&to), sizeof to);
    // Asked after the send, because an unbound socket gets its port only then. The client's port
    // stands in when the system gives no answer.
    if (src->local_port == 0) {
      sockaddr_in local{};
      socklen_t n = sizeof local;
      src->local_port = ::getsockname(src->rec.fd, reinterpret_cast<sockaddr*>(&local), &n) == 0 ? local.sin_port
                                                                                                 : client.sin_port;
      if (verbose(t) && ui_sockaddr_equal(&local, &client) == 0) {
        KX_syslog(KX_LOG_DEBUG, "UDP\\%04x: using datagram source %s for %s", t->target_id, print(&local),
                  print(&client));
      }
    }
    const std::uint32_t expiry = acm_timer_tick + relay->idle_timeout;
    // The expiry only moves later, so a target with a short idle time does not cut short a source
    // shared with a longer one.
    if (src->expiry < expiry) src->expiry = expiry;
    if (verbose(t)) {
      KX_syslog(KX_LOG_DEBUG, "UDP\\%04x: forward datagram%s %s => %s (%d)", t->target_id, bc ? "/bc" : "",
                print(&client), print(&to), length);
    }
  }
  // Counted even if the system refused the send; length is the size after patching.
  ++agent->packets_from_server;
  agent->bytes_from_server += static_cast<std::uint64_t>(length);
}

int udp_source_ios_ready(SocketRecord* record, int /*argument*/) {
  // The cast relies on the socket record being the first member of UdpSource.
  auto* src = reinterpret_cast<UdpSource*>(record);
  sockaddr_in sender{};
  socklen_t n = sizeof sender;
  const ssize_t got = ::recvfrom(record->fd, g_rx, sizeof g_rx, MSG_DONTWAIT, reinterpret_cast<sockaddr*>(&sender), &n);
  // A failed read is no reason to close the source; the next event tries again.
  if (got < 0) return 0;
  const int length = static_cast<int>(got);
  DynamicRelaySession* s = src->session;
  int bcast = 0;
  UdpTarget* t = find_udp_target(s, &sender, &bcast);
  if (t == nullptr) {
    // A reply can arrive on a socket of another session that talks to the same device. It is
    // redirected only to a session that has both a matching target and a source for the same
    // client address.
    for (DynamicRelaySession* other = dynrly_live; other != nullptr && t == nullptr; other = other->next) {
      if (other == s) continue;
      UdpTarget* ot = find_udp_target(other, &sender, &bcast);
      UdpSource* os = ot != nullptr ? find_udp_source(other, &src->client) : nullptr;
      if (os == nullptr) continue;
      KX_syslog(KX_LOG_DEBUG, "TN(%d:%d): Redirect UDP frame %s => %s", s->index, other->index, print(&sender),
                print(&src->client));
      // Session, target and source change together, so that patching and delivery use the memory
      // and link of the session found.
      s = other;
      t = ot;
      src = os;
    }
  }
  if (t == nullptr) {
    KX_syslog(KX_LOG_DEBUG, "UDP ?: rsp dgram %s => ? (%d)", print(&sender), length);
    return 0;
  }
  if (verbose(t)) {
    KX_syslog(KX_LOG_DEBUG, "UDP\\%04x: rsp%s dgram %s => %s (%d)", t->target_id, bcast != 0 ? "/bc" : "",
              print(&sender), print(&src->client), length);
  }
  // Patched before delivery, because deliver copies the data and may add the sender's address.
  udp_patch_reply(src, t, g_rx, length, &sender);
  return deliver(s, t, src, sender, bcast != 0, g_rx, length);
}
