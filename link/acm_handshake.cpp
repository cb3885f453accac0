// The link handshake (see acm_handshake.h): the four steps from the TLS hello
// to the operational state, their refusals with the server states they report,
// and the module-wide values that an accepting server sets.
#include "link/acm_handshake.h"

#include <cstdio>
#include <cstring>

#include "core/approval.h"
#include "core/lib/kx_syslog.h"
#include "crypto/hq_acm_tls.h"
#include "crypto/hq_crypto.h"
#include "crypto/random.h"
#include "link/acm_connect.h"
#include "link/ca_files.h"
#include "link/acm_message.h"
#include "link/acm_module.h"
#include "link/cert_lock.h"
#include "link/hq_conf.h"
#include "link/hq_net.h"
#include "link/name_mask.h"

// Walks a connected link through TLS, init, init2 and sync until the server accepts or refuses it.
// The receive path calls the handler for link->state, so a sending step sets the state whose
// handler must take the reply, then arms response_timer. The init message supplies the first XOR
// pad and the init reply replaces it; session keys arriving with sync are unmasked with that
// second pad, so the order of the steps is fixed. Refusals end in close_refused, while TLS
// failures go through _tls_failure, which may try another server or protocol. Links with secondary
// set leave the module-wide values alone.
std::uint32_t hq_acm_features = 0;
int hq_acm_server_version = 0;
std::uint32_t hq_acm_appliance_id = 0;
char hq_acm_public_hostname[256] = "";

namespace {

// Offsets inside the init message's random block.
constexpr int kNameTop = 127;          // name byte i at kNameTop - 2i
// Name bytes take odd offsets from 127 down to 1 at the longest, so 128 is the first offset beyond
// them. Type and version then fill 130 to 133, directly before the delay byte at 134.
constexpr int kMarker = 128;           // 7, 2, then type and version
constexpr int kDelayByte = 134;
constexpr std::uint8_t kDelayBase = 0xC4;
constexpr std::uint8_t kNoMinDelay = 0x10;
// This range, 37 to 68, overlaps the name area: bytes 30 to 45 of a long name fall inside it. The
// pad must therefore be copied only after the name has been written.
constexpr int kPadOffset = 37;         // 32 bytes of the XOR pad
constexpr int kPadSize = 32;

constexpr int kStatusInit = 8;         // status and flags of the init message
constexpr int kFlagsInit = 2;
constexpr int kSyncPadding = 32;       // the sync's first part is filled to this
constexpr int kIdentityField = 34;     // 4, 32, then the 32-byte digest
constexpr int kMinDelaySeconds = 90;
constexpr int kHostNameMax = 63;

// A message under construction with the sender's room around it.
template <int Payload>
struct OutMessage {
  // The message is sealed in place: pxp_seal_record writes the record header in front of it and
  // the padding and checksum behind it, so both rooms must stay part of the buffer.
  std::uint8_t bytes[ACM_ROOM_FRONT + ACM_HEADER_SIZE + Payload + ACM_ROOM_BACK] = {};
  AcmMessageHeader* header() { return reinterpret_cast<AcmMessageHeader*>(bytes + ACM_ROOM_FRONT); }
  std::uint8_t* payload() { return bytes + ACM_ROOM_FRONT + ACM_HEADER_SIZE; }
};

// Indexed by AcmTlsFailure, so the order must match that enum. A leading '-' is a marker and not
// part of the text: _tls_failure strips it, logs at warning level and leaves the location out.
const char* const kFailureTexts[] = {
    "",
    "Invalid handshake",
    "-Handshake failed! Remote server is most likely not a Corrano",
    "-HTTP upgrade failed! Remote server is most likely not a Corrano",
    "Bad proxy response",
    "Proxy Authorization failed",
    "Rejected by proxy",
    "Proxy authentication required",
    "Bad DNS response",
};
constexpr int kFailureTextCount = static_cast<int>(sizeof kFailureTexts / sizeof kFailureTexts[0]);

AcmModule* master_of(NetHandle* link) { return hq_acm_link_modules(link); }

// Gives an empty string rather than null, so callers can take its length directly; send_sync
// leaves the name field out in that case.
const char* master_name(NetHandle* link) {
  const AcmModule* master = master_of(link);
  return master != nullptr && master->name != nullptr ? master->name : "";
}

// A server state with the default line written when nobody takes it.
void report(NetHandle* link, int state, int level, const char* default_line) {
  if (!hq_acm_report_state(link, state, 0) && default_line != nullptr) {
    KX_syslog(level, "%s", default_line);
  }
}

// Ends the attempt without calling hq_acm_connected, so a refusal does not move on to the next
// server or protocol as a TLS failure does. In the refused state hq_acm_receive_ready reads
// nothing more.
int close_refused(NetHandle* link) {
  hq_tls_stop_handshake(&link->tls, 0);
  hq_net_disconnect(link);
  link->state = ACM_STATE_REFUSED;
  return ACM_DISABLED;
}

// Rejection by the init reply or the sync reply: the state is reported and
// the main link counts as disabled until the main loop tries again.
int reject(NetHandle* link, int state) {
  report(link, state, KX_LOG_ERROR, nullptr);
  if (link->secondary == 0) hq_acm_appliance_disabled = 1;
  return close_refused(link);
}

// Same ending as reject, for callers that have already reported a state themselves and would
// otherwise report twice.
int closing_rejection(NetHandle* link) {
  if (link->secondary == 0) hq_acm_appliance_disabled = 1;
  return close_refused(link);
}

// Appends a length byte and up to 255 characters of text.
int put_counted(std::uint8_t* out, const char* text) {
  std::size_t n = std::strlen(text);
  // The count must fit in one byte. No terminating zero is written, so the reader depends on the
  // count alone.
  if (n > 255) n = 255;
  out[0] = static_cast<std::uint8_t>(n);
  std::memcpy(out + 1, text, n);
  return static_cast<int>(n) + 1;
}

// What an accepting sync reply leaves: the payload's appliance id and public
// host name (nothing is read after a key), then the reports and the
// minimum-delay decision, and the accepted-connection callback.
int enter_operational(NetHandle* link, const std::uint8_t* payload, int length) {
  link->state = ACM_STATE_OPERATIONAL;
  const bool main = link->secondary == 0;
  if (main) {
    hq_acm_features |= HQ_FEATURE_OPERATIONAL;
    // Cleared first so that values of an earlier connection do not survive. Acceptances that carry
    // or reuse a key pass length 0 and so leave the id 0 and the host name empty.
    hq_acm_appliance_id = 0;
    hq_acm_public_hostname[0] = '\0';
    if (length >= 8) {
      hq_acm_appliance_id = static_cast<std::uint32_t>(payload[0]) |
                            (static_cast<std::uint32_t>(payload[1]) << 8) |
                            (static_cast<std::uint32_t>(payload[2]) << 16) |
                            (static_cast<std::uint32_t>(payload[3]) << 24);
      // Covers the count byte and the name. With a length of 20 the rest is 12: a count of 11 fits
      // exactly, a count of 12 is dropped.
      const int rest = length - 8;
      if (rest > 0) {
        int n = payload[8];
        // The cut comes before the fit check: a count of 200 with a rest of 70 keeps the first 63
        // characters, but with a rest of 40 the name is dropped.
        if (n > kHostNameMax) n = kHostNameMax;
        // The count byte is part of the rest: a name claiming more is dropped.
        if (n < rest) {
          std::memcpy(hq_acm_public_hostname, payload + 9, static_cast<std::size_t>(n));
          hq_acm_public_hostname[n] = '\0';
        }
      }
      KX_syslog(KX_LOG_DEBUG, "Appliance ID: %x@%s", hq_acm_appliance_id, hq_acm_public_hostname);
    }
  }
  link->rounds = 0;
  AcmModule* master = master_of(link);
  if (master != nullptr) master->heartbeat_state = ACM_HEARTBEAT_WANTED;
  link->ping_countdown = link->ping_timeout;
  report(link, ACM_HQ_CONNECTED, KX_LOG_DEBUG, "Corrano connected");
  // Set before the matching report, so a state callback that looks at the features already finds
  // the bit.
  if (main) hq_acm_features |= HQ_FEATURE_AUTHORISED;
  report(link, ACM_HQ_AUTHORISED, KX_LOG_DEBUG, "Authorized by Corrano - may start sub-modules");
  if (main) {
    // A set hq_acm_no_min_delay wins and zeroes both values. Otherwise any nonzero counter, -1
    // included, starts the 90-second period, while a counter of 0 becomes -1 with no period.
    // send_init treats 0 and -1 alike.
    if (hq_acm_no_min_delay != 0) {
      hq_acm_min_delay_period = 0;
      hq_acm_use_min_delay = 0;
    } else if (hq_acm_use_min_delay != 0) {
      hq_acm_min_delay_period = kMinDelaySeconds;
    } else {
      hq_acm_min_delay_period = 0;
      hq_acm_use_min_delay = -1;
    }
    KX_syslog(KX_LOG_DEBUG, "ACM TOS = %s (%d,%d,%d)",
              hq_acm_use_min_delay > 0 ? "Min Delay" : "Normal", hq_acm_no_min_delay,
              hq_acm_use_min_delay, hq_acm_min_delay_period);
  }
  // Comes last, when state, features and delay values are settled. The first fallback entry is the
  // row in use, because net_proto_failed moves a failed row to the end.
  hq_connected_callback(link, link->server_index, link->fallback[0]);
  return 0;
}

// Another message than the reply a handshake step waits for (a ping, say)
// is no reply: it is dropped and the wait goes on.
int awaiting_reply(NetHandle* link, const AcmMessageHeader* message) {
  KX_syslog(KX_LOG_DEBUG, "Ignored opcode %d in link state %d", message->opcode, link->state);
  // hq_acm_receive_ready zeroes the timer before it calls a handler, so it has to be armed again
  // here or the continued wait would have no time limit.
  link->response_timer = ACM_RESPONSE_SECONDS;
  return 0;
}

// Sends the key acknowledgement under the key just installed.
int send_key_ack(NetHandle* link) {
  // An empty payload is enough: the record itself, sealed under the new key, is the
  // acknowledgement. It must follow pxp_setkey.
  OutMessage<0> m;
  m.header()->opcode = ACM_OP_KEY;
  return tls_transmit(link, m.header(), 0);
}

}  // namespace

// ===========================================================================
// TLS hello and its records
// ===========================================================================

int send_tls_hello(NetHandle* link) {
  // hq_acm_receive_ready picks its reader by this field. A link that came through an HTTP upgrade
  // or a web proxy would otherwise keep going to the reader of those replies instead of the record
  // reader.
  link->protocol = ACM_PROTO_TLS;
  link->rx_phase = 0;
  link->response_timer = ACM_RESPONSE_SECONDS;
  // Up to this state open_received hands records over unopened, which the TLS layer needs; later
  // states get decrypted messages.
  link->state = ACM_STATE_TLS_HANDSHAKE;
  hq_tls_use_ca_files();
  return hq_tls_start_client_handshake(&link->tls, link, link->cipher, nullptr, 0, nullptr, 0,
                                       hq_acm_minimum_tls_level != 0 ? 1 : 0);
}

int receive_tls_handshake(NetHandle* link, AcmMessageHeader* message, std::uint8_t* payload) {
  const int result =
      hq_tls_process_handshake(link->tls, reinterpret_cast<std::uint8_t*>(message), payload);
  if (result != 0) {
    return _tls_failure(link, ACM_TLS_FAILURE_LOCATION,
                        result == HQ_TLS_HANDSHAKE_ALERT ? ACM_FAIL_HANDSHAKE_ALERT
                                                         : ACM_FAIL_INVALID_HANDSHAKE);
  }
  // A handshake takes several records, and each arrives in its own call. Until it is done, only
  // the timer is renewed and the next record awaited.
  if (!hq_tls_handshake_done(link->tls)) {
    link->response_timer = ACM_RESPONSE_SECONDS;
    return 0;
  }
  // A TLS 1.2 session carries the link from here; a TLS 1.0 one is dropped
  // and the own record format runs on the keys it left in the context.
  hq_tls_stop_handshake(&link->tls, 1);
  return send_init(link);
}

int _tls_failure(NetHandle* link, int location, int reason) {
  // A negative reason is a proxy's code and is logged with its sign removed, so -5 appears as 5.
  // Reason 0 or one beyond the table logs nothing, but the failure is still handled.
  if (reason < 0) {
    KX_syslog(KX_LOG_INFO, "Rejected by proxy, reason: %d", -reason);
  } else if (reason > 0 && reason < kFailureTextCount) {
    const char* text = kFailureTexts[reason];
    if (text[0] == '-') {
      KX_syslog(KX_LOG_WARN, "%s", text + 1);
    } else {
      KX_syslog(KX_LOG_INFO, "%s (%d)", text, location);
    }
  }
  hq_tls_stop_handshake(&link->tls, 0);
  // Multi-connect handles its own attempts, so the connection is left open here and only the
  // failure is returned.
  if (link->automatic != 0) return 1;
  hq_net_disconnect(link);
  return hq_acm_connected(link, ACM_FAILED);
}

// ===========================================================================
// Init and the init reply
// ===========================================================================

int send_init(NetHandle* link) {
  // Also selects receive_init for the answer, and is set again when init is repeated after a busy
  // reply.
  link->state = ACM_STATE_INIT_SENT;
  link->ui_mode = 0;
  OutMessage<ACM_INIT_PAYLOAD> m;
  AcmMessageHeader* h = m.header();
  h->opcode = ACM_OP_INIT;
  h->status = kStatusInit;
  h->flags = kFlagsInit;
  std::uint8_t* p = m.payload();
  const AcmModule* master = master_of(link);
  const std::uint16_t type = master != nullptr ? master->type : 0;
  const std::uint16_t version = master != nullptr ? master->version : 0;
  p[0] = static_cast<std::uint8_t>(type);
  p[1] = static_cast<std::uint8_t>(type >> 8);
  p[2] = static_cast<std::uint8_t>(version);
  p[3] = static_cast<std::uint8_t>(version >> 8);

  std::uint8_t* r = p + ACM_INIT_RANDOM_OFFSET;
  // The whole block is filled first and the fields are written over it. What stays random also
  // masks the name, so filling it later would destroy the fields.
  hq_encr_get_random_string(r, ACM_INIT_RANDOM);
  const char* name = master_name(link);
  std::size_t length = std::strlen(name);
  if (length > ACM_INIT_MAX_NAME) length = ACM_INIT_MAX_NAME;
  // The terminating zero (i == length) is hidden like every name byte.
  for (std::size_t i = 0; i <= length; ++i) {
    const std::uint8_t c = i < length ? static_cast<std::uint8_t>(name[i]) : 0;
    // Byte 0 lands at 127 and is masked with the random byte at 126, byte 1 at 125 with 124, and
    // the terminator of a 63-character name at 1 with 0. The masking bytes sit at even offsets,
    // which no name byte overwrites, so the receiver can undo it.
    const int at = kNameTop - 2 * static_cast<int>(i);
    r[at] = static_cast<std::uint8_t>(c ^ ACM_NAME_MASK ^ r[at - 1]);
  }
  r[kMarker] = 7;
  r[kMarker + 1] = 2;
  std::memcpy(r + kMarker + 2, p, 4);
  // Gives 0xC4 when minimum delay is requested and 0xD4 when the counter is 0 or negative.
  r[kDelayByte] = static_cast<std::uint8_t>(kDelayBase + (hq_acm_use_min_delay <= 0 ? kNoMinDelay : 0));
  // Both ends now hold the same 32 bytes. send_init2 uses them for its proof, so they must be
  // taken from the finished block, before tls_transmit may encrypt the buffer in place.
  pxp_setxor(link, r + kPadOffset);
  std::memset(p + ACM_INIT_RANDOM_OFFSET + ACM_INIT_RANDOM, 0, 4);

  link->response_timer = ACM_RESPONSE_SECONDS;
  const int result = tls_transmit(link, h, ACM_INIT_PAYLOAD);
  std::memset(m.bytes, 0, sizeof m.bytes);
  return result;
}

int receive_init(NetHandle* link, AcmMessageHeader* message, std::uint8_t* payload) {
  if (message->opcode != ACM_OP_INIT) return awaiting_reply(link, message);
  switch (message->status) {
    case 0: {
      // The reply reuses header fields: module carries the capability flags, channel[0] the server
      // version, channel[1] the protocol level and flags the proof offset.
      const std::uint8_t caps = message->module;
      if ((caps & ACM_INIT_SYMBOLIC_UI) != 0) {
        link->ui_mode = 1;
      } else {
        KX_syslog(KX_LOG_DEBUG, "Symbolic UI not supported by proxy");
        link->ui_mode = 2;
      }
      if (link->secondary == 0) {
        if ((caps & ACM_INIT_RELAYS) != 0) hq_acm_features |= HQ_FEATURE_RELAYS;
        if ((caps & ACM_INIT_EVENT_LOG) != 0) hq_acm_features |= HQ_FEATURE_EVENT_LOG;
        hq_acm_server_version = message->channel[0];
      }
      if (link->ui_mode == 2) {
        link->protocol_level = 2;
      } else {
        const auto level = static_cast<std::int8_t>(message->channel[1]);
        // A level of 0 becomes 3 and anything above 5 is cut to 5, so 4 stays 4 and 9 becomes 5.
        link->protocol_level = level == 0 ? 3 : (level > 5 ? 5 : level);
      }
      // send_init2 indexes the first 32 payload bytes and copies them as the new pad, so a shorter
      // reply must not reach it.
      if (acm_payload_length(message) < ACM_INIT_REPLY_MIN) {
        KX_syslog(KX_LOG_ERROR, "Bad HQ response!");
        return reject(link, ACM_HQ_REJECTED);
      }
      const int sent = send_init2(link, payload, message->flags);
      if (sent != 0) return sent;
      return send_sync(link, ACM_STATE_SYNC_SENT);
    }
    case 1:
      return reject(link, ACM_HQ_VERSION_UNSUPPORTED);
    case 2:
      // Busy: the connection stays, the timer tick sends init again (at the
      // next tick when the server gives no delay).
      report(link, ACM_HQ_BUSY, KX_LOG_INFO, nullptr);
      link->init_retry = message->flags > 0 ? message->flags : 1;
      // Together with a positive init_retry, this state is what open_received recognises as a busy
      // wait, in which it goes on decrypting records.
      link->state = ACM_STATE_CONNECTING;
      return 0;
    case 3:
      KX_syslog(KX_LOG_ERROR, "Bad HQ response!");
      return reject(link, ACM_HQ_REJECTED);
    case 7:
      KX_syslog(KX_LOG_ERROR, "Disabled by Corrano administrator!");
      return reject(link, ACM_HQ_REJECTED);
    case 8:
      KX_syslog(KX_LOG_ERROR, "Corrano locked down for maintenance!");
      // Two reports follow each other here: maintenance first, then the rejection from reject.
      report(link, ACM_HQ_MAINTENANCE, KX_LOG_INFO, nullptr);
      return reject(link, ACM_HQ_REJECTED);
    default:
      KX_syslog(KX_LOG_ERROR, "Corrano reject!");
      return reject(link, ACM_HQ_REJECTED);
  }
}

// ===========================================================================
// Init2 and sync
// ===========================================================================

int send_init2(NetHandle* link, const std::uint8_t* reply, int v) {
  OutMessage<kIdentityField> m;
  AcmMessageHeader* h = m.header();
  h->opcode = ACM_OP_INIT;
  // Tells the server at which pad offset the proof starts.
  h->status = static_cast<std::uint8_t>(v);
  // Proof byte i goes into header byte 5 - i: channel, module and flags.
  auto* raw = reinterpret_cast<std::uint8_t*>(h);
  for (int i = 0; i < 4; ++i) {
    // The offset wraps within the pad: v = 30 uses bytes 30, 31, 0 and 1, which go to header bytes
    // 5, 4, 3 and 2.
    const int k = (v + i) % kPadSize;
    raw[5 - i] = static_cast<std::uint8_t>(reply[k] ^ link->xor_pad[k]);
  }
  // Must follow the proof, which needs the old pad. From here on the reply's bytes are the pad
  // that receive_sync uses on keys.
  pxp_setxor(link, reply);
  int length = 0;
  std::uint8_t* p = m.payload();
  // The digest is written straight behind its two-byte prefix. Any result other than 32 sends
  // init2 with no payload.
  if (hq_conf_get_secondary_id(master_name(link), p + 2) == 32) {
    p[0] = 4;
    p[1] = 32;
    length = kIdentityField;
  }
  return tls_transmit(link, h, length);
}

int send_sync(NetHandle* link, int variant) {
  // time 4, name 256, four fixed fields 5, filler < 32, token 256, name 256
  OutMessage<4 + 256 + 5 + kSyncPadding + 256 + 256> m;
  AcmMessageHeader* h = m.header();
  h->opcode = ACM_OP_SYNC;
  h->status = static_cast<std::uint8_t>(variant - ACM_STATE_SYNC_FIRST);
  std::uint8_t* p = m.payload();
  int n = 0;
  const std::uint32_t now = hq_conf_get_ap_date_time();
  for (int i = 0; i < 4; ++i) p[n++] = static_cast<std::uint8_t>(now >> (8 * i));
  const char* name = master_name(link);
  if (name[0] != '\0') n += put_counted(p + n, name);
  AcmModule* master = master_of(link);
  p[n++] = static_cast<std::uint8_t>(master != nullptr ? master->max_sessions : 0);
  p[n++] = 0;
  p[n++] = 0x10;
  p[n++] = static_cast<std::uint8_t>(link->ping_timeout);
  p[n++] = static_cast<std::uint8_t>(link->ping_timeout >> 8);
  // Fills the first part to a multiple of 32. A 10-character name gives 4 + 11 + 5 = 20 bytes and
  // so 12 of filler; a 22-character name gives exactly 32 and none. At least 9 bytes precede it,
  // so looking two back is valid.
  while (n % kSyncPadding != 0) {
    p[n] = static_cast<std::uint8_t>((p[n - 1] + p[n - 2]) ^ n);
    ++n;
  }
  const ModuleConfApi* conf = master != nullptr ? master->conf : nullptr;
  char text[256];
  if (conf != nullptr && conf->get_domain_token != nullptr) {
    text[0] = '\0';
    // A result other than 0 leaves the field out altogether, without a zero count byte. The same
    // holds for the appliance name below.
    if (conf->get_domain_token(master, text) == 0) {
      text[255] = '\0';
      n += put_counted(p + n, text);
    }
  }
  if (conf != nullptr && conf->get_appliance_name != nullptr) {
    text[0] = '\0';
    if (conf->get_appliance_name(master, text) == 0) {
      text[255] = '\0';
      n += put_counted(p + n, text);
    }
  }
  link->state = static_cast<std::uint8_t>(variant);
  link->response_timer = ACM_RESPONSE_SECONDS;
  return tls_transmit(link, h, n);
}

// ===========================================================================
// The sync reply
// ===========================================================================

bool shared_key_valid_p(const std::uint8_t* key) {
  std::uint8_t any = 0;
  for (int i = 8; i < 16; ++i) any |= key[i];
  return any != 0;
}

int receive_sync(NetHandle* link, AcmMessageHeader* message, std::uint8_t* payload) {
  if (message->opcode != ACM_OP_SYNC) return awaiting_reply(link, message);
  const int length = acm_payload_length(message);
  // Only the low four bits are the status; bit 0x10 is a separate flag that matters for status 4.
  const int status = message->status & 0x0F;
  const bool main = link->secondary == 0;
  if (main) {
    const std::uint8_t flags = message->module;
    if ((flags & 0x01) != 0) hq_acm_features |= HQ_FEATURE_SYNC_FLAG_1;
    if ((flags & 0x02) != 0) hq_acm_features |= HQ_FEATURE_SYNC_FLAG_2;
    if ((flags & 0x04) != 0) hq_acm_features |= HQ_FEATURE_SYNC_FLAG_3;
  }
  if (status == 0) return enter_operational(link, payload, length);
  if ((status == 1 || status == 8) && length == 32) {
    // The key arrives masked with the pad from the init reply, so it is unmasked before it is
    // installed and stored. The payload is wiped only after both uses.
    pxp_xor(link, payload, 32);
    pxp_setkey(link->cipher, payload, status == 1 ? HQ_KEY_KIND_AES128 : HQ_KEY_KIND_AES256);
    hq_encr_store_key(nullptr, payload);
    std::memset(payload, 0, 32);
    const int sent = send_key_ack(link);
    if (sent != 0) return sent;
    // Length 0, because the payload held a key and not an appliance id and host name.
    return enter_operational(link, payload, 0);
  }
  if (status == 2) {
    std::uint8_t key[32] = {};
    if (hq_encr_get_key(nullptr, key, HQ_KEY_KIND_AES128) != HQ_ENCR_OK ||
        !shared_key_valid_p(key)) {
      std::memset(key, 0, sizeof key);
      return ACM_FAILED;
    }
    // No key travels in this case: the stored one is mixed with this handshake's pad, so the
    // session key differs from the stored key. Unlike a new key, it is not acknowledged.
    pxp_xor(link, key, 32);
    pxp_setkey(link->cipher, key, HQ_KEY_KIND_AES128);
    std::memset(key, 0, sizeof key);
    return enter_operational(link, payload, 0);
  }
  if (status == 3) {
    report(link, ACM_HQ_VERSION_UNSUPPORTED, KX_LOG_ERROR,
           "Corrano Reject - appliance not supported");
    return closing_rejection(link);
  }
  if (status == 4) {
    // A status byte of 0x14 gives 2 and 0x04 gives 1. closing_rejection would overwrite the 2 with
    // 1, so this branch calls close_refused directly.
    if (main) hq_acm_appliance_disabled = (message->status & 0x10) != 0 ? 2 : 1;
    report(link, ACM_HQ_DISABLED, KX_LOG_ERROR, "Corrano Reject - duplicate serial number");
    return close_refused(link);
  }
  // Reached by unknown statuses and by a key reply whose length is not 32. Only a link still
  // waiting for its sync reply is closed for it.
  if (link->state != ACM_STATE_SYNC_SENT) return 0;
  report(link, ACM_HQ_CANNOT_CONNECT, KX_LOG_ERROR, "Cannot connect to Corrano");
  return closing_rejection(link);
}
