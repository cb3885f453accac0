// Remote-user sessions (see agent_sessions.h).
#include "agents/agent_sessions.h"

#include <arpa/inet.h>
#include <cstdio>
#include <cstring>

#include "agents/agent_channels.h"
#include "agents/agent_manager.h"
#include "agents/data_tunnel.h"
#include "agents/ping_target.h"
#include "core/approval.h"
#include "core/net/ios.h"
#include "core/net/ipv4_util.h"
#include "core/lib/kx_alloc.h"
#include "core/lib/kx_strings.h"
#include "core/lib/kx_syslog.h"
#include "core/main_loop.h"
#include "link/acm_channel.h"
#include "link/acm_message.h"
#include "link/acm_module.h"
#include "link/event_log.h"
#include "link/hq_net.h"
#include "link/ui_address.h"
#include "agents/agents.h"

// Serves the sessions of remote clients that reach device agents through relays.
// dynamic_relay_callback finds the session a message belongs to and passes the message to the
// open, ping, relay, UDP or tunnel code. A session sits both in a slot of dynrly_sessions and in
// the dynrly_live list, and the two must change together. A bit for each session in an agent's
// session_mask ties agents to sessions; dynrly_terminate clears the bits, closes the relays, tells
// the peers and frees the session. Outgoing messages share one static buffer, so a payload has to
// be sent before the next one is built.
DynamicRelaySession* dynrly_sessions[DYNRLY_SESSIONS] = {};
DynamicRelaySession* dynrly_live = nullptr;

namespace {

constexpr int kEventStarted = 20;
constexpr int kEventEnded = 21;
constexpr int kEventPin = 22;

// Peer notices stop adding module indexes beyond this many payload bytes.
constexpr int kPeerPayloadLimit = 3967;
constexpr int kMessagePayload = 4096;

// Messages are built here, behind the link's room.
alignas(8) std::uint8_t g_out[ACM_ROOM_FRONT + ACM_HEADER_SIZE + kMessagePayload + ACM_ROOM_BACK];
AcmMessageHeader* const g_header = reinterpret_cast<AcmMessageHeader*>(g_out + ACM_ROOM_FRONT);
// Lies directly behind the header, so send can pass header and payload as one block.
std::uint8_t* const g_payload = g_out + ACM_ROOM_FRONT + ACM_HEADER_SIZE;

int send(NetHandle* link, std::uint8_t command, std::uint8_t status, int session, std::uint16_t channel,
         int length) {
  // Clears the header alone: the caller has already placed its payload in g_payload. Callers that
  // check the result take a value other than 0 as failure.
  std::memset(g_header, 0, ACM_HEADER_SIZE);
  g_header->opcode = ACM_OP_DYNAMIC_RELAY;
  g_header->status = status;
  g_header->flags = command;
  g_header->module = static_cast<std::uint8_t>(session);
  acm_set_channel(g_header, channel);
  return hq_acm_dynrly_send_data(link, g_header, length);
}

// The request's header with its status set and no payload.
int answer(NetHandle* link, const AcmMessageHeader* request, std::uint8_t status) {
  // Command, module and channel are taken from the request, which lets the peer match the answer
  // to it.
  return send(link, request->flags, status, request->module, acm_channel(request), 0);
}

// The session's bit in an agent's session_mask: slot 3 has the value 0x8.
std::uint32_t session_bit(const DynamicRelaySession* s) { return 1u << s->index; }
// Cleared when a session opens and again when it is freed, so a hold left by one session does not
// stop the next one in the same slot.
std::uint32_t hold_classes(const DynamicRelaySession* s) { return ios_session_class(s->index) | data_tunnel_class(s->index); }

// client is set at the end of a successful open and cleared early in dynrly_terminate. A session
// may thus be in the live list without being open.
bool is_open(const DynamicRelaySession* s) { return s->client != nullptr; }

void mark_heartbeat(AcmModule* module) {
  // A null module is accepted; the faster tick is requested either way.
  if (module != nullptr) module->heartbeat_state = ACM_HEARTBEAT_WANTED;
  hq_driver_fast_tick(1000000);
}

// A length byte and the text (at most 255 bytes) at p; the bytes written.
int put_text(std::uint8_t* p, const char* text) {
  const std::size_t n = text != nullptr ? std::strlen(text) : 0;
  // "ab" is written as 2, 'a', 'b' and returns 3; a null text is a single 0 byte. Client and user
  // names come from fields with a one-byte length, so they fit without being shortened.
  p[0] = static_cast<std::uint8_t>(n % 256);
  std::memcpy(p + 1, text != nullptr ? text : "", p[0]);
  return 1 + p[0];
}

// Tells session a about session b (state 0 open, 1 ended).
int peer_notice(DynamicRelaySession* a, const DynamicRelaySession* b, int state) {
  if (a == b) return 0;
  int n = 0;
  g_payload[n++] = b->index;
  g_payload[n++] = static_cast<std::uint8_t>(state);
  // Names and module list are sent for an opened session only. At its end the names have already
  // been freed, and the index and state are enough.
  if (state == 0) {
    n += put_text(g_payload + n, b->client);
    n += put_text(g_payload + n, b->user);
    const int count_at = n;
    // The two count bytes are reserved here and filled in after the loop, when the number of
    // modules is known.
    n += 2;
    int count = 0;
    // The limit is tested before each pair of bytes, so the payload ends at 3969 bytes at most,
    // within the 4096 of the buffer.
    for (int i = 0; i < hq_agent_count && n <= kPeerPayloadLimit; ++i) {
      const DeviceAgent* agent = hq_agent_table[i];
      if (agent == nullptr) break;
      if (agent->status == nullptr || (agent->session_mask & session_bit(b)) == 0 || agent->module == nullptr) continue;
      g_payload[n++] = static_cast<std::uint8_t>(agent->module->index);
      g_payload[n++] = static_cast<std::uint8_t>(agent->module->index >> 8);
      ++count;
    }
    // Low byte first, and one more than the number of indexes that follow: two modules are stored
    // as 3, 0.
    g_payload[count_at] = static_cast<std::uint8_t>(count + 1);
    g_payload[count_at + 1] = static_cast<std::uint8_t>((count + 1) >> 8);
  }
  // The header carries the index of the session being told; the session it is told about is named
  // by the first payload byte.
  return send(a->control_link, DYNRLY_CMD_PEER, 0, a->index, 0, n);
}

void unlink_session(DynamicRelaySession* s) {
  // The slot is cleared only while it still points to this session.
  if (dynrly_sessions[s->index] == s) dynrly_sessions[s->index] = nullptr;
  // Walking the address of each link lets the head and a middle entry be removed in the same way.
  for (DynamicRelaySession** p = &dynrly_live; *p != nullptr; p = &(*p)->next) {
    if (*p == s) {
      *p = s->next;
      break;
    }
  }
}

void free_session(DynamicRelaySession* s) {
  // Does not unlink: the session must be out of the table and the live list before this, or both
  // would point to freed memory.
  ios_class_hold_mask &= ~hold_classes(s);
  KX_free(s->user);
  KX_free(s->client);
  KX_free(s);
}

void main_link_nodelay(int on) {
  // Switched on once a client has reported its host addresses, and off when a client's end message
  // leaves no live session.
  if (acm_socket != nullptr) ios_nodelay(acm_socket, on);
}

// A field of the open payload: a length byte and that many bytes.
struct Field {
  // Points into the request's payload, so a field is valid only while that request is handled. An
  // absent field and one of length 0 differ in present.
  const std::uint8_t* data = nullptr;
  int length = 0;
  bool present = false;
};

bool approved_with_relays(const DeviceAgent* agent) {
  return agent->agent_relays != nullptr && (agent->flags & AGENT_FLAG_APPROVED) != 0;
}

// Lists one agent, or every agent of its '$' group, for the session.
int list_agent(DeviceAgent* agent, DynamicRelaySession* s, bool group, int* busy_count, int* busy_flag) {
  const char* name = agent->name != nullptr ? agent->name : "";
  const char* colon = std::strchr(name, ':');
  if (group && name[0] == '$' && colon != nullptr) {
    // The prefix includes the colon: for "$lab:1" it is the 5 characters "$lab:", which match
    // "$lab:2" but not "$lab2:1". A name without '$' or colon is listed by itself, even when the
    // group was asked for.
    const std::size_t prefix = static_cast<std::size_t>(colon - name) + 1;
    int records = 0;
    for (int i = 0; i < hq_agent_count; ++i) {
      DeviceAgent* a = hq_agent_table[i];
      if (a == nullptr) break;
      if (a->name == nullptr || std::strncmp(a->name, name, prefix) != 0 || !approved_with_relays(a)) continue;
      records += agent_dynrly_list(a, s, 0, busy_count, busy_flag);
    }
    return records;
  }
  return approved_with_relays(agent) ? agent_dynrly_list(agent, s, 0, busy_count, busy_flag) : 0;
}

// The remote user's session open; the answer's status, -1 for no answer.
int make_dynrly_list(AcmModule* module, DynamicRelaySession* s, std::uint16_t channel_word,
                     const std::uint8_t* payload, int length) {
  // Results used here: 0 opened, 3 agent busy, 6 malformed request, 7 nothing to list, 8 refused
  // or failed, and -1 when a message has already told the client. session_open discards the
  // session for each result but 0.
  if ((hq_access & HQ_ACCESS_VIRTUAL) == 0) return 8;
  if (length <= 2) return 6;
  Field fields[5];
  int left = length;
  int pos = 0;
  // Each field is a length byte and its bytes. The payload 0, 2, 'p', 'c', 1, 'u' gives an empty
  // first field, client "pc" and user "u"; the last two stay absent. A first field that runs past
  // the end refuses the request, a later one just ends the parsing and the fields before it count.
  for (int i = 0; i < 5; ++i) {
    if (left < 1) break;
    const int n = payload[pos];
    if (left - (n + 1) < 0) {
      if (i == 0) return 6;
      break;
    }
    fields[i] = {payload + pos + 1, n, true};
    left -= n + 1;
    pos += n + 1;
  }
  const Field& pin = fields[0];
  const Field& version = fields[4];
  // Each value of the version block only where its length covers it.
  if (version.present && version.length >= 1) s->version = version.data[0];
  if (version.present && version.length >= 5) {
    // Low byte first: the bytes 1, 2, 0, 0 give 0x201.
    s->client_flags = static_cast<std::uint32_t>(version.data[1]) | static_cast<std::uint32_t>(version.data[2]) << 8 |
                      static_cast<std::uint32_t>(version.data[3]) << 16 |
                      static_cast<std::uint32_t>(version.data[4]) << 24;
  }
  if (version.present && version.length >= 6) s->level = version.data[5];
  if (version.present) {
    KX_syslog(KX_LOG_DEBUG, "Tessen protocol version %d (%lx,%u)", s->version,
              static_cast<unsigned long>(s->client_flags), s->level);
  }
  char client[256];
  char user[256];
  auto text_of = [](const Field& f, char* out, const char* empty) {
    if (!f.present || f.length == 0) {
      std::snprintf(out, 256, "%s", empty);
    } else {
      // A length byte reaches 255 at most, so text and terminator fit the 256 bytes of the target.
      std::memcpy(out, f.data, static_cast<std::size_t>(f.length));
      out[f.length] = '\0';
    }
  };
  text_of(fields[1], client, "[Tessen?]");
  text_of(fields[2], user, "[User?]");
  // A request with a non-empty first field is logged and then refused, before an agent is asked.
  if (pin.present && pin.length > 0) {
    log_event_internal(kEventPin, user, "%s (pin)", client);
    return 8;
  }
  // Clients that sent no version, or version 0, do not get this message. For the others it goes
  // out before the agents are asked for their relays.
  if (s->version != 0) {
    std::uint8_t* p = g_payload;
    const NetHandle* main = acm_socket != nullptr ? hq_net_link_handle(acm_socket) : nullptr;
    // The value is 3 when the main link runs over TLS and 1 otherwise.
    const std::uint32_t transport = 1u | (main != nullptr && main->tls != nullptr ? 2u : 0u);
    const std::uint8_t records[16] = {8, 0, 'V', 4, 0, 0, 0, 0, 8, 0, 'T', 0,
                                      static_cast<std::uint8_t>(transport), 0, 0, 0};
    std::memcpy(p, records, sizeof records);
    if (send(s->control_link, DYNRLY_CMD_SESSION_OPEN, 0, s->index, 0, sizeof records) != 0) return 8;
  }
  int busy_count = 0;
  int busy_flag = 0;
  int records = 0;
  // Without a module, or with module 0, the session covers each approved agent that has relays. It
  // counts as a master session, which dynrly_terminate and DynamicRelayStatus look at later, only
  // when something was listed.
  if (module == nullptr || module->index == 0) {
    for (int i = 0; i < hq_agent_count; ++i) {
      DeviceAgent* agent = hq_agent_table[i];
      if (agent == nullptr) break;
      if (approved_with_relays(agent)) records += agent_dynrly_list(agent, s, 1, &busy_count, &busy_flag);
    }
    if (records > 0) {
      KX_syslog(KX_LOG_INFO, "Tessen connected: %s @ %s", user, client);
      mark_heartbeat(acm_master_module);
      s->flags |= DYNRLY_SESSION_MASTER;
    }
  } else {
    auto* agent = static_cast<DeviceAgent*>(module->user);
    DynamicRelaySession* holder = agent->holding_session;
    bool busy_met = false;
    // An exclusive agent held by another session is taken from it only when the request asks for
    // that.
    if ((agent->flags & AGENT_FLAG_EXCLUSIVE) != 0 && holder != nullptr && holder != s) {
      if ((channel_word & DYNRLY_OPEN_TAKE_OVER) == 0) {
        // Clients up to version 1 get the plain status 7. Newer ones are told who holds the agent,
        // and since that message stands for the answer, the result is then -1.
        if (s->version <= 1) return 7;
        int n = put_text(g_payload, holder->client);
        n += put_text(g_payload + n, holder->user);
        const int r = send(s->control_link, DYNRLY_CMD_AGENT_BUSY, 3, s->index, 0, n);
        return r != 0 ? 8 : -1;
      }
      // The holder loses the agent; its relays stay for the new session.
      dynrly_release(agent);
    }
    records = list_agent(agent, s, (channel_word & DYNRLY_OPEN_GROUP) != 0, &busy_count, &busy_flag);
    busy_met = busy_flag != 0;
    if (records == 0) return busy_met ? 3 : 7;
    KX_syslog(KX_LOG_INFO, "%s.%d: Tessen connected: %s @ %s", agent->name, agent->index, user, client);
  }
  if (records == 0) return busy_flag != 0 ? 3 : 7;
  // Counted only now that something was listed. dynrly_terminate lowers the count for open
  // sessions alone, so each path that leaves client unset must leave the count unchanged.
  ++hq_agent_remote_sessions;
  log_event_internal(kEventStarted, user, "%s", client);
  s->client = KX_strdup(client);
  s->user = KX_strdup(user);
  if (s->client == nullptr || s->user == nullptr) {
    --hq_agent_remote_sessions;
    KX_free(s->client);
    KX_free(s->user);
    // Both must be null again, since a remaining client would make the session look open and
    // free_session would release the texts a second time.
    s->client = s->user = nullptr;
    return 8;
  }
  s->start_time = acm_timer_tick;
  return 0;
}

int session_open(AcmModule* module, NetHandle* link, AcmMessageHeader* request, const std::uint8_t* payload,
                 int length) {
  const std::uint16_t channel_word = acm_channel(request);
  // The low byte of the channel names the slot the client wants. The whole word is passed on
  // because make_dynrly_list tests its option flags.
  const int index = channel_word & 0xFF;
  // Written back into the request so that the answers built from it carry the slot number.
  request->module = static_cast<std::uint8_t>(index);
  if (index >= DYNRLY_SESSIONS) return answer(link, request, 8);
  // A second open on a used slot ends the old session completely, with its relays closed and its
  // peers told, before the new one takes the slot.
  if (dynrly_sessions[index] != nullptr) dynrly_terminate(dynrly_sessions[index], -1);
  auto* s = static_cast<DynamicRelaySession*>(KX_calloc(1, sizeof(DynamicRelaySession)));
  if (s == nullptr) return answer(link, request, 8);
  s->index = static_cast<std::uint8_t>(index);
  // The session is in list and table before the agents are asked, so a failed open has to unlink
  // it before freeing it.
  s->next = dynrly_live;
  dynrly_live = s;
  dynrly_sessions[index] = s;
  dynrly_init_relays(s);
  dynrly_udp_init(s);
  // Both start as the link of the request; the code that replies to pings or sends them uses
  // data_link, while peer notices use control_link.
  s->control_link = s->data_link = link;
  ios_class_hold_mask &= ~hold_classes(s);
  refresh_device_info(0);
  const int result = make_dynrly_list(module, s, channel_word, payload, length);
  if (result != 0) {
    unlink_session(s);
    free_session(s);
    // For -1 the busy message has already gone out, so a further answer would be a second reply to
    // one request.
    return result == -1 ? 0 : answer(link, request, static_cast<std::uint8_t>(result));
  }
  // Introduces the new session and the existing ones to each other, in both directions. Sessions
  // up to version 1 are left out as receivers, but newer ones still hear about them.
  for (int i = 0; i < DYNRLY_SESSIONS; ++i) {
    DynamicRelaySession* other = dynrly_sessions[i];
    if (other == nullptr || other == s) continue;
    if (other->version > 1) (void)peer_notice(other, s, 0);
    if (s->version > 1) (void)peer_notice(s, other, 0);
  }
  return answer(link, request, 0);
}

void host_address(DynamicRelaySession* s, std::uint8_t status, const std::uint8_t* payload, int length) {
  int pos = 0;
  // Tells a first report from a later one: when listeners already exist, new addresses are added
  // but the server relays are not installed again.
  const bool had_listeners = s->listeners != nullptr;
  // Bounded records: a length byte of at least 2 and within what is left.
  while (s->host_count < DYNRLY_HOST_ADDRESSES && pos < length) {
    const int n = payload[pos];
    if (n < 2 || n > length - pos) break;
    sockaddr_in address{};
    // A record that does not parse takes no place in hosts and is skipped by its own length.
    if (n >= 8 && parse_ui_address(reinterpret_cast<const UiAddress*>(payload + pos), &address, nullptr) == 16) {
      KX_syslog(KX_LOG_DEBUG, "TN Host IP: %s", iptoa(address.sin_addr.s_addr));
      s->hosts[s->host_count++] = address.sin_addr.s_addr;
    }
    pos += n;
  }
  if (had_listeners) return;
  if (s->server_relays_offered > 0) {
    // Bit 0 of the status says whether the client can handle server relays.
    if ((status & 0x1) == 0) {
      KX_syslog(KX_LOG_ERROR, "Tessen does not support server relays -- pls. upgrade");
    } else {
      for (int i = 0; i < hq_agent_count; ++i) {
        DeviceAgent* agent = hq_agent_table[i];
        if (agent == nullptr) break;
        if ((agent->session_mask & session_bit(s)) == 0) continue;
        // An exclusive agent only for the session that holds it.
        if ((agent->flags & AGENT_FLAG_EXCLUSIVE) != 0 && agent->holding_session != s) continue;
        install_server_relays(agent, s, 0);
      }
    }
  }
  main_link_nodelay(1);
}

int icmp_echo(NetHandle* link, const AcmMessageHeader* request, const std::uint8_t* payload, int length) {
  // At least 28 bytes are needed, 20 for the smallest IPv4 header and 8 for the ICMP header. The
  // upper limit is the size of g_payload. Packets that are not fit for a reply are dropped with
  // result 0.
  if (length <= 27 || length > kMessagePayload) return 0;
  // An IPv4 header of at least 20 bytes, with the ICMP header behind it.
  const int ihl = (payload[0] & 0x0F) * 4;
  // The first byte 0x45 means version 4 and 5 words, a header of 20 bytes. Headers with options
  // are longer, so the ICMP part is found through ihl.
  if ((payload[0] >> 4) != 4 || ihl < 20 || ihl + 8 > length) return 0;
  // Type 8 is an echo request; other ICMP types get no reply.
  if (payload[ihl] != 8) return 0;
  std::uint8_t* p = g_payload;
  std::memcpy(p, payload, static_cast<std::size_t>(length));
  const unsigned sequence = static_cast<unsigned>(p[ihl + 6]) << 8 | p[ihl + 7];
  std::uint32_t destination = 0;
  std::memcpy(&destination, p + 16, 4);
  KX_syslog(KX_LOG_DEBUG, "Ping/pong #%d: %d > %s", sequence, length, iptoa(destination));
  // Source at offset 12 and destination at 16 change places, so the reply appears to come from the
  // pinged address. The reply is made here from the request itself.
  std::uint8_t address[4];
  std::memcpy(address, p + 12, 4);
  std::memcpy(p + 12, p + 16, 4);
  std::memcpy(p + 16, address, 4);
  // The checksum field must be 0 while the sum is formed, or the old value would be counted in.
  p[10] = p[11] = 0;
  std::uint16_t sum = in_cksum(p, ihl);
  std::memcpy(p + 10, &sum, 2);
  // Type 0 is the echo reply. Identifier, sequence and data stay as received so that the sender
  // can match it; the ICMP sum covers them too and is formed over the rest of the packet.
  p[ihl] = 0;
  p[ihl + 2] = p[ihl + 3] = 0;
  sum = in_cksum(p + ihl, length - ihl);
  std::memcpy(p + ihl + 2, &sum, 2);
  return send(link, DYNRLY_CMD_ICMP, 0, request->module, 0, length);
}

}  // namespace

// ---------------------------------------------------------------------------
// Dispatch
// ---------------------------------------------------------------------------

int dynamic_relay_callback(AcmModule* module, NetHandle* link, AcmMessageHeader* message, const void* payload,
                           int length) {
  const auto* p = static_cast<const std::uint8_t*>(payload);
  if (length < 0) length = 0;
  const std::uint8_t command = message->flags;
  // Handled before the lookup, because the session does not exist yet or is about to be replaced.
  if (command == DYNRLY_CMD_SESSION_OPEN) return session_open(module, link, message, p, length);
  DynamicRelaySession* s = nullptr;
  // On a tunnel link the session follows from the link itself, through data_link or owner, and the
  // module byte is ignored. On other links that byte is the slot.
  if ((link->link_type & HQ_LINK_TUNNEL) != 0) {
    for (DynamicRelaySession* l = dynrly_live; l != nullptr; l = l->next) {
      if (l->data_link == link || l == link->owner) s = l;
    }
  } else if (message->module < DYNRLY_SESSIONS) {
    s = dynrly_sessions[message->module];
  }
  // Ending a session that is already gone counts as success with status 0; other commands for an
  // unknown session get 1.
  if (s == nullptr) return answer(link, message, command == DYNRLY_CMD_SESSION_END ? 0 : 1);
  switch (command) {
    case DYNRLY_CMD_SESSION_END:
      dynrly_terminate(s, -1);
      // s has been freed at this point; only the live list may be looked at.
      if (dynrly_live == nullptr) main_link_nodelay(0);
      return 0;
    case DYNRLY_CMD_HOST_ADDRESS:
      host_address(s, message->status, p, length);
      return 0;
    case DYNRLY_CMD_PING:
      std::memcpy(g_payload, p, static_cast<std::size_t>(length < kMessagePayload ? length : kMessagePayload));
      // Marks the session as active, so the next dynrly_tick does not send a ping of its own.
      s->idle = 0;
      return send(s->data_link, DYNRLY_CMD_PING, message->status, s->index, acm_channel(message),
                  length < kMessagePayload ? length : kMessagePayload);
    case DYNRLY_CMD_ICMP:
      return icmp_echo(link, message, p, length);
    case DYNRLY_CMD_DATAGRAM:
    case DYNRLY_CMD_UDP_OPEN:
      return dynrly_udp_command(s, link, message, p, length);
    case DYNRLY_CMD_TUNNEL:
      return data_tunnel_setup(link, s, message, p, length);
    default:
      // TCP relays and server connections.
      return dynrly_relay_command(s, link, message, p, length);
  }
}

// ---------------------------------------------------------------------------
// Session end, agent release, status
// ---------------------------------------------------------------------------

void dynrly_terminate(DynamicRelaySession* s, int status) {
  // A session that never finished opening was not counted or logged as started, so this part is
  // skipped for it.
  if (is_open(s)) {
    if (hq_agent_remote_sessions > 0) --hq_agent_remote_sessions;
    log_event_internal(kEventEnded, s->user, "%s", s->client);
    KX_syslog(KX_LOG_INFO, "Tessen disconnected: %s @ %s (duration: %s)", s->user, s->client,
              time2a(acm_timer_tick - s->start_time));
    KX_free(s->user);
    KX_free(s->client);
    // From here on is_open is false, which keeps the code that walks the live list from using the
    // freed names.
    s->user = s->client = nullptr;
  }
  for (int i = 0; i < hq_agent_count; ++i) {
    DeviceAgent* agent = hq_agent_table[i];
    if (agent == nullptr) break;
    if ((agent->session_mask & session_bit(s)) == 0) continue;
    // An exclusive agent held by another session keeps its holder.
    if ((agent->flags & AGENT_FLAG_EXCLUSIVE) == 0 || agent->holding_session == s) agent->holding_session = nullptr;
    agent->session_mask &= ~session_bit(s);
    mark_heartbeat(agent->module);
  }
  dynrly_close_server_relays(s, nullptr);
  dynrly_close_relays(s, nullptr, status);
  dynrly_udp_close(s, nullptr);
  data_tunnel_end(s);
  s->host_count = 0;
  if ((s->flags & DYNRLY_SESSION_MASTER) != 0) mark_heartbeat(acm_master_module);
  // Comes before the notices, so the loop below does not reach the ending session, and after the
  // relays are closed. The memory is freed last because peer_notice still reads the index.
  unlink_session(s);
  for (DynamicRelaySession* other = dynrly_live; other != nullptr; other = other->next) {
    if (other->version > 1) (void)peer_notice(other, s, 1);
  }
  free_session(s);
}

// Each call takes the head off the list, so the loop ends when the list is empty.
void dynrly_terminate_all() {
  while (dynrly_live != nullptr) dynrly_terminate(dynrly_live, -1);
}

void dynrly_release(DeviceAgent* agent) {
  // Takes the agent away from its sessions, while the sessions themselves live on with their other
  // agents. An open session is told through a flow message that carries the agent's module index.
  agent->holding_session = nullptr;
  for (DynamicRelaySession* s = dynrly_live; s != nullptr; s = s->next) {
    if ((agent->session_mask & session_bit(s)) == 0) continue;
    if (is_open(s) && agent->module != nullptr) {
      (void)send(s->data_link, DYNRLY_CMD_FLOW, 2, s->index, static_cast<std::uint16_t>(agent->module->index), 0);
      mark_heartbeat(agent->module);
    }
    agent->session_mask &= ~session_bit(s);
    dynrly_close_relays(s, agent, 1);
    dynrly_close_server_relays(s, agent);
    dynrly_udp_close(s, agent);
  }
}

void dynrly_detach(DeviceAgent* agent) {
  // An agent without relays has nothing to undo, which also makes a second call harmless.
  if (agent->agent_relays == nullptr) return;
  dynrly_release(agent);
  while (AgentRelay* r = agent->agent_relays) {
    // The head is moved on before the relay is freed, so the agent's list does not point to freed
    // memory.
    agent->agent_relays = r->next;
    free_relay(r);
  }
  KX_syslog(KX_LOG_DEBUG, "dynrly detach %d (%d,%d)", agent->module != nullptr ? agent->module->index : -1,
            master_notify_dynamic_relays, (agent->flags & AGENT_FLAG_RELAYS_ANNOUNCED) != 0 ? 1 : 0);
  if ((agent->flags & AGENT_FLAG_RELAYS_ANNOUNCED) != 0) {
    // The counter holds the announcements still standing. With two announced agents the first
    // detach leaves 1 and stays silent, the second reaches 0 and notifies the master. Clearing the
    // flag afterwards keeps one agent from being subtracted twice.
    if (master_notify_dynamic_relays > 0 && --master_notify_dynamic_relays == 0 && acm_master_module != nullptr) {
      (void)hq_acm_dynrly_notify(acm_master_module, 0);
      mark_heartbeat(acm_master_module);
    }
    agent->flags &= ~AGENT_FLAG_RELAYS_ANNOUNCED;
  }
}

int DynamicRelayStatus(AcmModule* module, char* text) {
  // With an agent the test is its session bit, without one the master flag. The newest matching
  // session is reported, since new sessions go to the front of the list.
  const DeviceAgent* agent = module != nullptr ? static_cast<const DeviceAgent*>(module->user) : nullptr;
  for (DynamicRelaySession* s = dynrly_live; s != nullptr; s = s->next) {
    if (!is_open(s)) continue;
    const bool match = agent != nullptr ? (agent->session_mask & session_bit(s)) != 0
                                        : (s->flags & DYNRLY_SESSION_MASTER) != 0;
    if (!match) continue;
    if (text == nullptr) return 1;
    // Returns the number of characters written. With two names of 255 characters the text takes
    // 526 bytes including the terminator, and the caller's buffer must have that room.
    return std::sprintf(text, "remgw=%s\nremusr=%s\n", s->client, s->user);
  }
  return 0;
}

int DynamicRelayActive() { return dynrly_live != nullptr ? 1 : 0; }

namespace {

DynamicRelaySession* live_at(int position) {
  // Positions count from 1, newest session first, and shift when a session opens or ends; 0 or a
  // position past the end gives null.
  DynamicRelaySession* s = dynrly_live;
  for (int i = 1; s != nullptr && i < position; ++i) s = s->next;
  return position >= 1 ? s : nullptr;
}

}  // namespace

int dynrly_session_view(int position, RemoteSessionView* view) {
  const DynamicRelaySession* s = live_at(position);
  if (s == nullptr) return 0;
  view->index = s->index;
  // The view borrows the session's texts, which are gone once the session ends.
  view->client = s->client;
  view->user = s->user;
  view->start = s->start_time;
  return 1;
}

int dynrly_end_session(int position) {
  DynamicRelaySession* s = live_at(position);
  if (s == nullptr) return 0;
  (void)send(s->control_link, DYNRLY_CMD_SESSION_END, 1, s->index, 0, 0);
  // The end message is sent first, because this call frees the session and its link pointers with
  // it.
  dynrly_terminate(s, -1);
  return 1;
}

int dynrly_session_ping(DynamicRelaySession* s) { return send(s->data_link, DYNRLY_CMD_PING, 0, s->index, 0, 0); }

void dynrly_tick() {
  DynamicRelaySession* s = dynrly_live;
  while (s != nullptr) {
    // Read before the session is handled, since dynrly_terminate may free it.
    DynamicRelaySession* next = s->next;
    dynrly_udp_tick(s);
    if (is_open(s)) {
      // The first tick after a client's ping only sets idle; the following ticks send pings until
      // one from the client resets it. A failed ping ends the session only when it has a data link
      // of its own.
      if (s->idle == 0) {
        s->idle = 1;
      } else if (dynrly_session_ping(s) != 0 && s->data_link != s->control_link) {
        dynrly_terminate(s, -1);
      }
    }
    s = next;
  }
}
