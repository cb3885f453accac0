// Heartbeats, slave messages and the disconnect message of a module (see
// acm_status_msg.h). A heartbeat is built in one static buffer of the link,
// large enough for the longest one; the short messages are built on the stack.
#include "link/acm_status_msg.h"

#include <cstring>

#include "core/lib/kx_syslog.h"
#include "link/acm_channel.h"
#include "link/acm_message.h"
#include "link/acm_module.h"
#include "link/hq_net.h"

// Builds a module's outgoing status traffic as tag, length and text fields and keeps the flags
// that decide when more is due. The hb_ helpers take a write position and return the next one;
// returning the same position means nothing was added, so a failed or oversized field vanishes
// without a gap. send_heartbeat chains them through one static buffer, and keeps room free behind
// the variable lists for the versions, feature mask and status. The notify functions transmit
// nothing themselves: they change module states. The sequence below is shared by the heartbeats of
// every module.
std::uint32_t hq_acm_heartbeat_sequence = 0;

namespace {

constexpr int kSymbolicUi = 1;
constexpr int kNumericUi = 2;
constexpr int kTextMax = 255;
// A module that never ends its service or account list stops here.
constexpr int kMaxListEntries = 256;

// Every heartbeat reuses this buffer, so one must be built and handed to tls_transmit before the
// next is started. The front and back rooms surround the message itself and are not payload.
std::uint8_t g_heartbeat[ACM_ROOM_FRONT + ACM_HEADER_SIZE + ACM_HEARTBEAT_PAYLOAD + ACM_ROOM_BACK];

// Low byte first, so 0x1234 is stored as 34 12; bits above the sixteenth are dropped. Returns the
// position behind the two bytes.
std::uint8_t* put_le16(std::uint8_t* p, unsigned v) {
  p[0] = static_cast<std::uint8_t>(v);
  p[1] = static_cast<std::uint8_t>(v >> 8);
  return p + 2;
}

// A null text counts as empty, and a longer one is cut to cap, which lets the result fit a single
// length byte when cap is kTextMax.
int text_length(const char* text, int cap) {
  if (text == nullptr) return 0;
  const std::size_t n = std::strlen(text);
  return n > static_cast<std::size_t>(cap) ? cap : static_cast<int>(n);
}

// Length byte and text of an identity or cookie, nothing when the callback
// fails (kind 4 domain token, 5 appliance name, 6 cookie) or when it would
// pass limit.
std::uint8_t* get_config_string(AcmModule* m, std::uint8_t* p, int kind, const std::uint8_t* limit) {
  const ModuleConfApi* c = m->conf;
  int (*get)(AcmModule*, char*) = kind == ACM_HB_DOMAIN_TOKEN      ? c->get_domain_token
                                  : kind == ACM_HB_APPLIANCE_NAME ? c->get_appliance_name
                                                                  : c->get_cookie;
  // A module that accepts no cookie has no cookie field, and its callback is not asked.
  if (kind == ACM_HB_COOKIE && c->max_cookie_length == 0) return p;
  if (get == nullptr) return p;
  char text[ACM_IDENTITY_SIZE] = "";
  if (get(m, text) != 0) return p;
  // The callback gets no buffer size, so the last byte is forced to zero to bound the strlen that
  // follows.
  text[ACM_IDENTITY_SIZE - 1] = '\0';
  const int n = text_length(text, kTextMax);
  // The 1 is the length byte. An empty text still passes and is written as a single 0, which
  // differs from a failed callback, where nothing is written.
  if (p + 1 + n > limit) return p;
  *p++ = static_cast<std::uint8_t>(n);
  std::memcpy(p, text, static_cast<std::size_t>(n));
  return p + n;
}

// The tag is written first and given up again if no length byte followed: the returned p lets the
// next field overwrite it. An empty text is kept as tag plus length 0.
std::uint8_t* hb_get_config_string(AcmModule* m, std::uint8_t* p, int kind,
                                   const std::uint8_t* limit) {
  *p = static_cast<std::uint8_t>(kind);
  std::uint8_t* end = get_config_string(m, p + 1, kind, limit);
  return end == p + 1 ? p : end;
}

// Tag, length and text as hb_put_stringz writes them, or nothing when they
// would pass limit.
std::uint8_t* hb_put_stringz_within(std::uint8_t* p, int tag, const char* text,
                                    const std::uint8_t* limit) {
  if (p + 2 + text_length(text, kTextMax) > limit) return p;
  return hb_put_stringz(p, tag, text);
}

// The most the fields behind the services and accounts take: heartbeat and
// command version, feature mask, and the status field's tag and length. The
// fields in front of them stop this much before the end of the payload, so
// that the status room never drops below zero.
int heartbeat_tail(const ModuleConfApi* c) {
  // Mirrors hb_put_stringz, which writes nothing for an empty text: a version of "1.0" needs 2 + 3
  // = 5 bytes, a missing one 0. Any field added behind the lists in send_heartbeat must be counted
  // here too.
  const auto tagged = [](const char* text) {
    const int n = text_length(text, kTextMax);
    return n > 0 ? 2 + n : 0;
  };
  return tagged(c->heartbeat_version) + tagged(c->command_version) +
         (c->feature_mask != nullptr ? 6 : 0) + 3;
}

// Tag 3 entries, from index 0 until the callback fails.
std::uint8_t* hb_get_fw_revisions(AcmModule* m, std::uint8_t* p, const std::uint8_t* limit) {
  if (m->conf->get_fw_revision == nullptr) return p;
  for (int index = 0; index < kMaxListEntries; ++index) {
    // The callback writes straight into the payload behind the tag and length bytes, so room for
    // the longest revision must exist before it is called, however short the result turns out.
    if (p + 2 + ACM_FW_REVISION_MAX > limit) break;
    int length = ACM_FW_REVISION_MAX;
    if (m->conf->get_fw_revision(m, index, reinterpret_cast<char*>(p + 2), &length) != 0) break;
    // An empty revision leaves p where it was, so its slot is reused by the next index.
    if (length <= 0) continue;
    if (length > ACM_FW_REVISION_MAX) length = ACM_FW_REVISION_MAX;
    p[0] = ACM_HB_FW_REVISION;
    p[1] = static_cast<std::uint8_t>(length);
    p += 2 + length;
  }
  return p;
}

// The symbolic service entries (tag 11), each ending before `limit`.
std::uint8_t* hb_put_services(AcmModule* m, std::uint8_t* p, const std::uint8_t* limit, int level,
                              int full) {
  // Links at protocol level 4 or below get the first six fields of an entry; higher levels get the
  // whole array.
  const int fields = level <= 4 ? 6 : ACM_SERVICE_INFO_FIELDS;
  for (int index = 0; index < kMaxListEntries && p < limit; ++index) {
    ServiceInfoField info[ACM_SERVICE_INFO_FIELDS] = {};
    const int r = m->ui->get_service_info(m, index, info, full);
    // ACM_REFUSED marks the end of the list, while another non-zero result skips just this index.
    if (r == ACM_REFUSED) break;
    if (r != 0) continue;
    // The entry is built at q and p moves only once it is complete, so an entry dropped below is
    // overwritten by the next one.
    std::uint8_t* q = p;
    *q++ = ACM_HB_SERVICE;
    bool fits = true;
    for (int f = 0; f < fields && fits; ++f) {
      int n = info[f].text == nullptr ? 0 : info[f].length;
      // A negative length means the text is zero-terminated and has to be measured; a null text
      // counts as length 0 whatever its length says.
      if (n < 0) n = static_cast<int>(std::strlen(info[f].text));
      if (n > kTextMax) n = kTextMax;
      if (q + 1 + n > limit) {
        fits = false;
        break;
      }
      *q++ = static_cast<std::uint8_t>(n);
      if (n > 0) std::memcpy(q, info[f].text, static_cast<std::size_t>(n));
      q += n;
    }
    if (!fits) {
      KX_syslog(3, "Ignored oversized UI service entry");
      // The loop goes on, because a later, shorter entry may still fit.
      continue;
    }
    if (p[1] == 0) continue;  // no service name: dropped
    p = q;
  }
  return p;
}

// The numeric-mode account entries (tag 1).
std::uint8_t* hb_put_accounts(AcmModule* m, std::uint8_t* p, const std::uint8_t* limit, int full) {
  const int* ids = m->ui->service_ids;
  for (int i = 0; i < kMaxListEntries && ids[i] != ACM_SERVICE_IDS_END; ++i) {
    char first[256];
    char second[128];
    int flag = 0;
    // The lengths go in as buffer sizes and come back as text lengths. They are clamped
    // afterwards, so a bad result cannot make the copies read past either buffer.
    int n1 = static_cast<int>(sizeof first);
    int n2 = static_cast<int>(sizeof second);
    if (m->ui->get_user_account(m, ids[i], &flag, first, &n1, second, &n2, full) != 0) continue;
    n1 = n1 < 0 ? 0 : (n1 > kTextMax ? kTextMax : n1);
    n2 = n2 < 0 ? 0 : (n2 > static_cast<int>(sizeof second) ? static_cast<int>(sizeof second) : n2);
    // Four fixed bytes per entry: tag, id and two length bytes. The id byte holds the low seven
    // bits of the id with the flag on top, so id 5 with its flag set becomes 0x85. Unlike the
    // service list, the first account that does not fit ends the list.
    if (p + 4 + n1 + n2 > limit) break;
    *p++ = ACM_HB_ACCOUNT;
    *p++ = static_cast<std::uint8_t>((ids[i] & 0x7F) | (flag != 0 ? 0x80 : 0));
    *p++ = static_cast<std::uint8_t>(n1);
    std::memcpy(p, first, static_cast<std::size_t>(n1));
    p += n1;
    *p++ = static_cast<std::uint8_t>(n2);
    std::memcpy(p, second, static_cast<std::size_t>(n2));
    p += n2;
  }
  return p;
}

}  // namespace

// Clears the header but not the payload behind it, so header fields not set here, such as the
// status, are 0. The caller fills the payload and passes its length to tls_transmit.
AcmMessageHeader* acm_start_message(std::uint8_t* buffer, std::uint8_t opcode, std::uint8_t flags,
                                    int module) {
  auto* h = reinterpret_cast<AcmMessageHeader*>(buffer + ACM_ROOM_FRONT);
  std::memset(h, 0, ACM_HEADER_SIZE);
  h->opcode = opcode;
  h->flags = flags;
  h->module = static_cast<std::uint8_t>(module);
  return h;
}

// Makes no limit check: the caller needs up to 2 + 255 bytes free, which hb_put_stringz_within
// tests and heartbeat_tail reserves. A negative tag leaves out the tag byte.
std::uint8_t* hb_put_stringz(std::uint8_t* out, int tag, const char* text) {
  const int n = text_length(text, kTextMax);
  if (n == 0) return out;
  if (tag >= 0) *out++ = static_cast<std::uint8_t>(tag);
  *out++ = static_cast<std::uint8_t>(n);
  std::memcpy(out, text, static_cast<std::size_t>(n));
  return out + n;
}

int send_disconnect(AcmModule* module, std::uint8_t reason, int value) {
  if (module == nullptr || module->link == nullptr) return 1;
  // Going through unsigned makes the shifts below well defined for negative values: -1 is sent as
  // four FF bytes, 1 as 01 00 00 00.
  const auto v = static_cast<std::uint32_t>(value);
  const std::uint8_t payload[ACM_DISCONNECT_PAYLOAD] = {
      ACM_STATUS_DISCONNECT,
      1,
      reason,
      0,
      static_cast<std::uint8_t>(v),
      static_cast<std::uint8_t>(v >> 8),
      static_cast<std::uint8_t>(v >> 16),
      static_cast<std::uint8_t>(v >> 24)};
  return hq_acm_send_message(module->link, ACM_OP_COMMAND, 0, 0, module->index, 0, payload,
                             ACM_DISCONNECT_PAYLOAD);
}

// Returns the transmit result, or the non-zero result of config_modified or get_status, in which
// case nothing is sent. The sequence number is taken before either callback runs, so an abandoned
// heartbeat uses one up.
int send_heartbeat(AcmModule* module, NetHandle* link) {
  const ModuleConfApi* c = module->conf;
  // When the countdown has run out the UI callbacks are asked for full information; it is
  // restarted once the lists are built.
  const int full = module->heartbeat_countdown < 1 ? 1 : 0;
  KX_syslog(7, "send heartbeat");
  AcmMessageHeader* h = acm_start_message(g_heartbeat, ACM_OP_COMMAND, 0, module->index);
  std::uint8_t* const payload = acm_payload(h);
  const int level = link->protocol_level;
  const bool old_level = level <= 3;
  // Three bytes of the counter are sent, so the number on the wire wraps after 0xFFFFFF.
  const std::uint32_t seq = hq_acm_heartbeat_sequence++;
  std::uint8_t* p = payload;
  *p++ = ACM_STATUS_HEARTBEAT;
  *p++ = static_cast<std::uint8_t>(level);
  *p++ = static_cast<std::uint8_t>(seq);
  *p++ = static_cast<std::uint8_t>(seq >> 8);
  *p++ = static_cast<std::uint8_t>(seq >> 16);
  // Type and version are filled in for levels up to 3, as are the name and identities further
  // down. Newer levels get zeros, which keep the later fields at the same offsets.
  p = put_le16(p, old_level ? module->type : 0);
  p = put_le16(p, old_level ? module->version : 0);
  if (c->config_modified != nullptr) {
    int revision = 0;
    const int r = c->config_modified(module, &revision);
    if (r != 0) return r;
    module->config_revision = static_cast<std::uint32_t>(revision);
  }
  p = put_le16(p, module->config_revision & 0xFFFF);

  const int tail = heartbeat_tail(c);
  // The lists end at the service limit or where the tail must begin, whichever comes first; long
  // version strings therefore shorten the lists rather than the status.
  const int body_end = ACM_HEARTBEAT_PAYLOAD - tail < ACM_HEARTBEAT_SERVICE_END
                           ? ACM_HEARTBEAT_PAYLOAD - tail
                           : ACM_HEARTBEAT_SERVICE_END;
  std::uint8_t* const service_end = payload + body_end;
  p = hb_get_fw_revisions(module, p, service_end);
  if (old_level) {
    p = hb_put_stringz_within(p, ACM_HB_NAME, module->name, service_end);
    p = hb_get_config_string(module, p, ACM_HB_DOMAIN_TOKEN, service_end);
    p = hb_get_config_string(module, p, ACM_HB_APPLIANCE_NAME, service_end);
  }
  p = hb_get_config_string(module, p, ACM_HB_COOKIE, service_end);
  const ModuleUiApi* ui = module->ui;
  if (link->ui_mode == kSymbolicUi && ui != nullptr && ui->get_service_info != nullptr) {
    p = hb_put_services(module, p, service_end, level, full);
  }
  if (link->ui_mode == kNumericUi && ui != nullptr && ui->service_ids != nullptr &&
      ui->get_user_account != nullptr) {
    p = hb_put_accounts(module, p, service_end, full);
  }
  if (full != 0) module->heartbeat_countdown = ACM_HEARTBEAT_FULL_TICKS;
  p = hb_put_stringz(p, ACM_HB_HEARTBEAT_VERSION, c->heartbeat_version);
  p = hb_put_stringz(p, ACM_HB_COMMAND_VERSION, c->command_version);
  if (c->feature_mask != nullptr) {
    const std::uint32_t mask = c->feature_mask(module);
    *p++ = ACM_HB_FEATURE_MASK;
    *p++ = 4;
    p = put_le16(p, mask & 0xFFFF);
    p = put_le16(p, mask >> 16);
  }
  *p++ = ACM_HB_STATUS;
  // The length is known only after get_status has written its text, so its two bytes are skipped
  // here and filled in afterwards.
  std::uint8_t* const length_at = p;
  p += 2;
  int room = ACM_HEARTBEAT_STATUS_END - static_cast<int>(length_at - payload);
  if (room < 0) room = 0;
  // Passed in as the room available and read back as the length written, then clamped to that
  // room.
  int length = room;
  if (c->get_status != nullptr) {
    const int r = c->get_status(module, reinterpret_cast<char*>(p), &length);
    if (r != 0) return r;
    if (length < 0) length = 0;
    if (length > room) length = room;
  } else {
    length = 0;
  }
  put_le16(length_at, static_cast<unsigned>(length));
  p += length;
  return tls_transmit(link, h, static_cast<int>(p - payload));
}

// Announces the module with its type, version, session count, name and identities. A failing ui
// initialize ends the call before anything is sent and leaves slave_state as it was.
int send_slave_connect(AcmModule* module, NetHandle* link) {
  const ModuleConfApi* c = module->conf;
  const std::uint8_t flags = c->module_param != nullptr ? c->module_param(module) : 0;
  int maximum = 0;
  if (module->ui != nullptr && module->ui->initialize != nullptr) {
    const int r = module->ui->initialize(module, &maximum);
    if (r != 0) return r;
    // The count offered may not exceed the module's channel table, since open_request refuses
    // sessions beyond it.
    if (maximum > ACM_MODULE_SESSIONS) maximum = ACM_MODULE_SESSIONS;
    if (maximum < 0) maximum = 0;
  }
  std::uint8_t buffer[ACM_ROOM_FRONT + ACM_HEADER_SIZE + 5 + 3 * ACM_IDENTITY_SIZE + ACM_ROOM_BACK];
  AcmMessageHeader* h = acm_start_message(buffer, ACM_OP_SLAVE_CONNECT, flags, module->index);
  std::uint8_t* const payload = acm_payload(h);
  std::uint8_t* p = put_le16(payload, module->type);
  p = put_le16(p, module->version);
  *p++ = static_cast<std::uint8_t>(maximum);
  const int n = text_length(module->name, kTextMax);
  if (n > 0) std::memcpy(p, module->name, static_cast<std::size_t>(n));
  p += n;
  *p++ = 0;
  p = get_config_string(module, p, ACM_HB_DOMAIN_TOKEN, buffer + sizeof buffer - ACM_ROOM_BACK);
  p = get_config_string(module, p, ACM_HB_APPLIANCE_NAME, buffer + sizeof buffer - ACM_ROOM_BACK);
  // The server's reply moves the state on to connected or rejected in slave_connect_reply.
  module->slave_state = ACM_SLAVE_CONNECTING;
  return tls_transmit(link, h, static_cast<int>(p - payload));
}

// The module is cleaned up before the message goes out and counts as offline afterwards even if
// sending failed; the result is that of the send.
int send_slave_disconnect(AcmModule* module, std::uint8_t reason, std::uint32_t value) {
  cleanup_module(module);
  const int r = send_disconnect(module, reason, static_cast<int>(value));
  module->online = 0;
  return r;
}

// Leaves the link and the channel ids alone; callers disconnect or change slave_state themselves.
void cleanup_module(AcmModule* module) {
  if (module == nullptr) return;
  if (module->ui != nullptr && module->ui->terminate != nullptr) module->ui->terminate(module);
  // A file write still open is ended by calling ap_write_file with null pointers and length -1.
  // The flag is cleared first, so a second cleanup does not end it again.
  if (module->cmd_write_open != 0) {
    module->cmd_reboot_after = 0;
    module->cmd_write_open = 0;
    module->command_id = 0;
    if (module->conf != nullptr && module->conf->ap_write_file != nullptr) {
      (void)module->conf->ap_write_file(module, nullptr, nullptr, -1);
    }
  }
  module->addressed = 0;
}

// Only marks modules for reconfiguration. The owner, at index 0, can extend the mark to every
// configured slot; for other modules the all argument has no effect.
int hq_acm_conf_notify(AcmModule* module, int all) {
  if (module == nullptr) return 0;
  if (module->index == 0 && all != 0) {
    AcmModule* table = hq_acm_link_modules(module->link);
    for (int i = hq_acm_module_slots(module->link) - 1; i >= 1; --i) {
      if (table[i].conf != nullptr) table[i].reconfigure = 1;
    }
  }
  module->reconfigure = 1;
  return 0;
}

int hq_acm_send_heartbeat_all(AcmModule* module) {
  if (module == nullptr) return 0;
  AcmModule* table = hq_acm_link_modules(module->link);
  for (int i = hq_acm_module_slots(module->link) - 1; i >= 0; --i) {
    // Slots without a configuration table are skipped. A module still preparing its status is set
    // to wanted as well, so a later hq_acm_status_ready with status 0 leaves it there.
    if (table[i].conf != nullptr) table[i].heartbeat_state = ACM_HEARTBEAT_WANTED;
  }
  return 0;
}

// Completes a prepare_status that returned 0 and left the module preparing. Success in another
// state changes nothing; failure drops back to none, from which the next status request can start
// again.
int hq_acm_status_ready(AcmModule* module, int status) {
  if (status != 0) {
    KX_syslog(3, "Cannot get heartbeat status");
    module->heartbeat_state = ACM_HEARTBEAT_NONE;
  } else if (module->heartbeat_state == ACM_HEARTBEAT_PREPARING) {
    module->heartbeat_state = ACM_HEARTBEAT_READY;
  }
  return status;
}

// The next heartbeat, of whichever module, then carries number 0.
void hq_acm_reset_heartbeat_sequence() { hq_acm_heartbeat_sequence = 0; }
