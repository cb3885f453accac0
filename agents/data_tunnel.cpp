// The data tunnel of a remote-user session (see data_tunnel.h).
#include "agents/data_tunnel.h"

#include <cstring>

#include "agents/agent_sessions.h"
#include "core/net/ios.h"
#include "core/lib/kx_alloc.h"
#include "core/lib/kx_syslog.h"
#include "crypto/digest.h"
#include "crypto/hq_acm_tls.h"
#include "crypto/hq_crypto.h"
#include "link/acm_channel.h"
#include "link/acm_connect.h"
#include "link/acm_message.h"
#include "link/master_module.h"

namespace {

// Gives a remote-user session its own link for data, set up by phased messages on the control
// link. The start phase reads ids, name and keys from the payload and opens the link; once
// connected, the callback identifies the session on it and installs the keys. The handshake phase
// makes it the session's data link but holds it, and the operational phase lifts the hold.
// free_tunnel undoes a failed or ended tunnel and gives the session its control link back as data
// link. Outgoing messages are built in one static buffer, so each must be sent before the next is
// filled.
constexpr std::uint8_t kPhaseStart = 0;
constexpr std::uint8_t kPhaseHandshake = 1;
constexpr std::uint8_t kPhaseOperational = 2;
// Mask for the mode bits that choose how the keys are used. Values other than the two below get
// IVs but no keys in install_keys.
constexpr std::uint32_t kModeKeyUse = 0x0E;
constexpr std::uint32_t kModeOwnRecords = 0;
constexpr std::uint32_t kModeTls = 2;
// Bits of the flags word in the start payload; parse_start translates them into the
// DATA_TUNNEL_KEY bits kept in the parameters.
constexpr std::uint32_t kFlag256 = 0x100;
constexpr std::uint32_t kFlagSha256 = 0x200;
constexpr std::uint8_t kOpIdentify = 22;
constexpr std::uint8_t kIdentifyFlags = 6;
constexpr int kTunnelType = HQ_LINK_TUNNEL | HQ_NET_KEEP_MODULES;

// The payload part fits the 16 fixed identify bytes and the longest name that start accepts. The
// alignment is there because a message header is laid over the bytes.
alignas(8) std::uint8_t g_out[ACM_ROOM_FRONT + ACM_HEADER_SIZE + 16 + DATA_TUNNEL_NAME_MAX + ACM_ROOM_BACK];
AcmMessageHeader* const g_header = reinterpret_cast<AcmMessageHeader*>(g_out + ACM_ROOM_FRONT);
std::uint8_t* const g_payload = g_out + ACM_ROOM_FRONT + ACM_HEADER_SIZE;

// Numbers in the payload are little-endian and may lie at odd offsets, so they are put together
// bytewise: 34 12 gives 0x1234.
std::uint16_t get16(const std::uint8_t* p) { return static_cast<std::uint16_t>(p[0] | p[1] << 8); }
std::uint32_t get32(const std::uint8_t* p) {
  return static_cast<std::uint32_t>(p[0]) | static_cast<std::uint32_t>(p[1]) << 8 |
         static_cast<std::uint32_t>(p[2]) << 16 | static_cast<std::uint32_t>(p[3]) << 24;
}
void put32(std::uint8_t* p, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<std::uint8_t>(v >> (8 * i));
}

void setup_failed(int step) { KX_syslog(KX_LOG_ERROR, "Data tunnel setup failed (%d)", step); }

bool uses_tls(const DataTunnelParams& p) { return (p.mode & kModeKeyUse) == kModeTls; }
int key_size(const DataTunnelParams& p) { return (p.key_flags & DATA_TUNNEL_KEY_256) != 0 ? 32 : 16; }

// The key material the mode needs: both IVs, key A and, for TLS records, key B.
int required_material(std::uint32_t mode, std::uint32_t flags) {
  // Own records need 48 bytes with a 128-bit key and 64 with a 256-bit one; TLS needs 64 and 96.
  const int key = (flags & kFlag256) != 0 ? 32 : 16;
  return 32 + key + ((mode & kModeKeyUse) == kModeTls ? key : 0);
}

void wipe_material(DataTunnelParams* p) {
  hq_digest::wipe(p->key, sizeof p->key);
  p->key_length = 0;
}

// Fills the parameters from the start payload; false when a part does not fit.
bool parse_start(DataTunnelParams* p, const std::uint8_t* payload, int length) {
  p->mode = get32(payload);
  p->kept = get32(payload + 4);
  p->id1 = get32(payload + 8);
  p->id2 = get32(payload + 12);
  // start has checked that the name fits both the payload and its field, so it is copied here
  // without a further test.
  const int n = payload[16];
  p->name_length = n;
  std::memcpy(p->name, payload + 17, static_cast<std::size_t>(n));
  int pos = 17 + n;
  // Two length-prefixed fields are stepped over, each checked against what is left. With a name of
  // 5 and both empty, pos goes from 22 to 26.
  for (int skipped = 0; skipped < 2; ++skipped) {
    if (length - pos < 2) return false;
    const int a = get16(payload + pos);
    if (a > length - pos - 2) return false;
    pos += 2 + a;
  }
  if (length - pos < 2) return false;
  const int c = get16(payload + pos);
  // The third field holds 4 bytes of flags and then the key material. For own records with a
  // 128-bit key it must have at least 52 bytes; anything beyond the required part is ignored.
  if (c <= 3 || c > length - pos - 2) return false;
  const std::uint32_t flags = get32(payload + pos + 2);
  const int required = required_material(p->mode, flags);
  if (c - 4 < required) return false;
  p->key_flags = static_cast<std::uint8_t>(((flags & kFlag256) != 0 ? DATA_TUNNEL_KEY_256 : 0) |
                                           ((flags & kFlagSha256) != 0 ? DATA_TUNNEL_KEY_SHA256 : 0));
  std::memcpy(p->key, payload + pos + 6, static_cast<std::size_t>(required));
  p->key_length = required;
  return true;
}

void free_tunnel(DynamicRelaySession* s, DataTunnel* t, bool started) {
  // A tunnel whose parameters failed to parse has no initialised link yet, so only a started one
  // is terminated.
  if (started) hq_net_terminate(&t->link.net);
  // A tunnel that was backed up when it ended no longer holds the relays.
  ios_class_hold_mask &= ~data_tunnel_class(s->index);
  // The session must let go of the link before its memory is wiped and freed, or its data would go
  // to a dead pointer. tunnel_params points into the same block and is cleared with it.
  if (s->data_link == &t->link.net) s->data_link = s->control_link;
  hq_digest::wipe(t, sizeof *t);
  KX_free(t);
  s->tunnel = nullptr;
  s->tunnel_params = nullptr;
}

int start(NetHandle* /*link*/, DynamicRelaySession* s, const std::uint8_t* payload, int length) {
  KX_syslog(KX_LOG_DEBUG, "Starting data tunnel");
  // 17 fixed bytes, the name and three 2-byte field lengths are the least. The first test guards
  // the reading of payload[16] in the next two.
  if (length < 17 || payload[16] > DATA_TUNNEL_NAME_MAX || length < 17 + payload[16] + 6) {
    setup_failed(1);
    return 0;
  }
  // A new start replaces the tunnel that the session has.
  data_tunnel_end(s);
  auto* t = static_cast<DataTunnel*>(KX_calloc(1, sizeof(DataTunnel)));
  if (t == nullptr) {
    setup_failed(2);
    return 0;
  }
  s->tunnel = t;
  s->tunnel_params = &t->params;
  if (!parse_start(&t->params, payload, length)) {
    free_tunnel(s, t, false);
    setup_failed(2);
    return 0;
  }
  NetHandle* net = &t->link.net;
  const AcmModule* appliance = acm_master_module != nullptr ? acm_master_module : &acm_module_table[0];
  hq_acm_set_module_table(net, t->params.modules);
  (void)hq_acm_attach_module(appliance->type, static_cast<std::uint16_t>(appliance->version | 0x8000),
                             appliance->name, &data_tunnel_conf_api, nullptr, net, appliance->user);
  t->connected = data_tunnel_connected_callback;
  net->connected_callback = data_tunnel_connected_callback;
  // The connected callback finds the session through owner, so this is set before the link is
  // initialised.
  net->owner = s;
  (void)hq_acm_initialize(net, kTunnelType, 1);
  // Back-pressure on the tunnel holds only this session's relays.
  t->link.record.own_classes = data_tunnel_class(s->index);
  return 0;
}

int handshake(DynamicRelaySession* s) {
  KX_syslog(KX_LOG_DEBUG, "Data tunnel handshake");
  DataTunnel* t = s->tunnel;
  if (t == nullptr) return 0;
  std::memset(g_header, 0, ACM_HEADER_SIZE);
  g_header->opcode = ACM_OP_DYNAMIC_RELAY;
  g_header->status = 2;
  g_header->flags = DYNRLY_CMD_TUNNEL;
  g_header->module = s->index;
  // The answer goes over the control link before the data link is switched; if it cannot be sent,
  // the tunnel is given up and the session stays on the control link.
  if (hq_acm_dynrly_send_data(s->control_link, g_header, 0) != 0) {
    free_tunnel(s, t, true);
    setup_failed(2);
    return 0;
  }
  ios_nodelay(&t->link.record, 1);
  s->data_link = &t->link.net;
  // Held from the moment it becomes the data link until the operational message clears the flag.
  t->link.record.flags |= IOS_FLAG_HELD;
  return 0;
}

int operational(DynamicRelaySession* s) {
  KX_syslog(KX_LOG_INFO, "Data tunnel operational!");
  DataTunnel* t = s->tunnel;
  // Takes effect only after the handshake phase has made the tunnel the data link; otherwise the
  // message is ignored.
  if (t == nullptr || s->data_link != &t->link.net) return 0;
  t->link.record.flags = static_cast<std::uint8_t>(t->link.record.flags & ~IOS_FLAG_HELD);
  return 0;
}

// The keys of the session on the tunnel; false when the TLS session for them
// could not be made.
bool install_keys(NetHandle* net, DataTunnelParams* p) {
  const std::uint8_t* m = p->key;
  const int kind = key_size(*p) == 32 ? HQ_KEY_KIND_AES256 : HQ_KEY_KIND_AES128;
  // The material is laid out as incoming IV at 0, outgoing IV at 16 and key A at 32; for TLS, key
  // B follows at 48 or 64 by key size.
  std::memcpy(net->cipher->in_iv, m, AES_BLOCK_SIZE);
  std::memcpy(net->cipher->out_iv, m + 16, AES_BLOCK_SIZE);
  const std::uint8_t* key_a = m + 32;
  if ((p->mode & kModeKeyUse) == kModeOwnRecords) {
    // Own records use key A for both key arguments and need no TLS handshake, which is therefore
    // stopped.
    hq_encr_use_key(net->cipher, key_a, key_a, kind);
    hq_tls_stop_handshake(&net->tls, 0);
    return true;
  }
  if (!uses_tls(*p)) return true;
  hq_encr_use_key(net->cipher, key_a, key_a + key_size(*p), kind);
  if (net->tls == nullptr) net->tls = hq_tls_client_session();
  if (net->tls == nullptr) return false;
  (void)hq_tls_fixup_context(net->tls, net, net->cipher);
  const bool sha256 = (p->key_flags & DATA_TUNNEL_KEY_SHA256) != 0;
  // Standard TLS suite numbers chosen by key size and hash: a 256-bit key with SHA-256 gives 0x3D,
  // a 128-bit key without it 0x2F. The pointers after it lead to the last 8 bytes of each IV.
  const int suite = key_size(*p) == 32 ? (sha256 ? 0x3D : 0x35) : (sha256 ? 0x3C : 0x2F);
  hq_tls_set_cipher(net->tls, suite, m + 8, m + 24);
  return true;
}

}  // namespace

int data_tunnel_setup(NetHandle* link, DynamicRelaySession* s, const AcmMessageHeader* header,
                      const std::uint8_t* payload, int length) {
  switch (header->status) {
    case kPhaseStart:
      return start(link, s, payload, length);
    case kPhaseHandshake:
      return handshake(s);
    case kPhaseOperational:
      return operational(s);
    default:
      return 0;
  }
}

int data_tunnel_connected_callback(NetHandle* net, const char* text) {
  auto* s = static_cast<DynamicRelaySession*>(net->owner);
  // Without parameters there is no tunnel to identify, as after free_tunnel, so the call is
  // ignored.
  if (s == nullptr || s->tunnel_params == nullptr) return 0;
  DataTunnel* t = s->tunnel;
  DataTunnelParams* p = s->tunnel_params;
  KX_syslog(KX_LOG_INFO, "Data tunnel connected: %s", text != nullptr ? text : "");
  std::memset(g_header, 0, ACM_HEADER_SIZE);
  g_header->opcode = kOpIdentify;
  g_header->flags = kIdentifyFlags;
  // Clears the fixed part so that bytes 8 to 13, which are not set below, go out as zero. The ids
  // take bytes 0 to 7 and the name starts at 16.
  std::memset(g_payload, 0, 16);
  put32(g_payload, p->id1);
  put32(g_payload + 4, p->id2);
  g_payload[14] = 1;
  g_payload[15] = static_cast<std::uint8_t>(p->name_length);
  std::memcpy(g_payload + 16, p->name, static_cast<std::size_t>(p->name_length));
  // Sent before install_keys, so the identify message does not yet go out under the session's
  // keys.
  if (hq_acm_dynrly_send_data(net, g_header, 16 + p->name_length) != 0) {
    free_tunnel(s, t, true);
    return 0;
  }
  // A link without its cipher context (its start ran out of memory) cannot
  // take the keys.
  const bool installed = net->cipher != nullptr && install_keys(net, p);
  // The keys are wiped whether or not they were installed, and before free_tunnel, since p lies
  // inside the tunnel that it frees.
  wipe_material(p);
  if (!installed) free_tunnel(s, t, true);
  return 0;
}

// Does nothing without a tunnel, so start can call it for every session.
void data_tunnel_end(DynamicRelaySession* s) {
  if (s->tunnel != nullptr) free_tunnel(s, s->tunnel, true);
}

// Losing the tunnel ends the whole session; it does not fall back to the control link.
void dynrly_data_tunnel_closed(DataTunnel* tunnel) {
  auto* s = static_cast<DynamicRelaySession*>(tunnel->link.net.owner);
  if (s != nullptr) dynrly_terminate(s, -1);
}

int data_tunnel_conf_get_appliance_name(AcmModule* /*module*/, char* out) {
  // Copies 8 bytes with the NUL, so out must have room for them.
  std::memcpy(out, "Brevant", sizeof "Brevant");
  return 0;
}

// The callbacks for the module attached to the tunnel's link: only the domain token and the
// appliance name are supplied, and cookies have length 0.
constinit const ModuleConfApi data_tunnel_conf_api = {
    .module_online = nullptr,
    .get_domain_token = hv_conf_get_domain_token,
    .get_appliance_name = data_tunnel_conf_get_appliance_name,
    .max_cookie_length = 0,
    .get_cookie = nullptr,
    .set_cookie = nullptr,
    .inform_hq_state = nullptr,
    .inform_hq_event = nullptr,
    .command_version = nullptr,
    .ap_read_file = nullptr,
    .ap_write_file = nullptr,
    .ap_control = nullptr,
    .ap_restart = nullptr,
    .heartbeat_version = nullptr,
    .prepare_status = nullptr,
    .get_status = nullptr,
    .get_fw_revision = nullptr,
    .config_modified = nullptr,
    .module_param = nullptr,
    .feature_mask = nullptr,
};
