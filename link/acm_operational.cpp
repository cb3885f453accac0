// The operational dispatcher of the link (see acm_operational.h). It keeps no
// state of its own: it works on the module slots, the link and the channel
// globals, and answers in small messages of its own rather than in the
// receive area, whose front has no room for a record header.
#include "link/acm_operational.h"

#include <cstring>

#include "core/approval.h"
#include "core/lib/kx_syslog.h"
#include "crypto/hq_crypto.h"
#include "link/acm_channel.h"
#include "link/acm_connect.h"
#include "link/acm_handshake.h"
#include "link/acm_message.h"
#include "link/acm_module.h"
#include "link/event_log.h"
#include "link/hq_net.h"
#include "link/ui_address.h"
#include "agents/agents.h"
#include "link/link.h"

namespace {

constexpr int kSymbolicUi = 1;
constexpr int kNumericUi = 2;
constexpr int kMinResponseWait = 60;

struct Received {
  NetHandle* link;
  AcmMessageHeader* message;
  const std::uint8_t* payload;
  int length;
  std::uint16_t channel;
};

std::uint32_t le32(const std::uint8_t* p) {
  return static_cast<std::uint32_t>(p[0] | p[1] << 8 | p[2] << 16) |
         static_cast<std::uint32_t>(p[3]) << 24;
}

bool is_owner(const AcmModule* m) { return m->index == 0; }

// The id held at the slot of a channel's low byte, for the "no handler" lines.
unsigned expected_at(const AcmModule* m, std::uint16_t channel) {
  const int low = channel & 0xFF;
  return low < ACM_MODULE_SESSIONS ? m->channels[low] : 0xFFFFu;
}

// A server state for a module: the link's own callback, else the module's,
// else the default line (when there is one).
void report(NetHandle* link, AcmModule* m, int state, int level, const char* line) {
  if (link->state_callback != nullptr) {
    link->state_callback(link, state, 0);
  } else if (m->conf->inform_hq_state != nullptr) {
    m->conf->inform_hq_state(m, state, 0);
  } else if (line != nullptr) {
    KX_syslog(level, "%s", line);
  }
}

void set_feature(AcmModule* m, std::uint8_t value) {
  if (is_owner(m)) {
    hq_acm_features = (hq_acm_features & ~(0xFFu << HQ_FEATURE_NOTICE_SHIFT)) |
                      static_cast<std::uint32_t>(value) << HQ_FEATURE_NOTICE_SHIFT;
  } else {
    m->feature = value;
  }
}

// The answer to a request that keeps its header but changes status or flags.
int answer(const Received& in, std::uint8_t status, std::uint8_t flags) {
  return hq_acm_send_message(in.link, in.message->opcode, status, flags, in.message->module,
                             in.channel, nullptr, 0);
}

// The link ends in state 17 after the server deleted or disabled the owner.
int end_refused(NetHandle* link, AcmModule* m, int disabled) {
  cleanup_module(m);
  hq_net_disconnect(link);
  link->state = ACM_STATE_REFUSED;
  hq_acm_appliance_disabled = disabled;
  return ACM_DISABLED;
}

// ---------------------------------------------------------------------------
// Sessions
// ---------------------------------------------------------------------------

int open_request(const Received& in, AcmModule* m) {
  // Channel 0 names no channel: a free slot of a module's channel table holds
  // 0, so a session stored under it could never be answered nor found again.
  if (in.channel == 0) return answer(in, 1, in.message->flags);
  int session = -1;
  int window = 0;
  int flags = 0;
  int result = ACM_REFUSED;
  const ModuleUiApi* ui = m->ui;
  if (ui != nullptr && in.link->ui_mode == kSymbolicUi && in.length > 0) {
    const int n = in.payload[0];
    if (n + 1 <= in.length && ui->open_service != nullptr) {
      char name[256];
      std::memcpy(name, in.payload + 1, static_cast<std::size_t>(n));
      name[n] = '\0';
      session = in.channel & 0xFF;
      hq_acm_connect_channel = in.channel;
      result = ui->open_service(m, name, &session, &window, &flags);
    }
  } else if (ui != nullptr && in.link->ui_mode == kNumericUi && ui->open != nullptr) {
    int service = 0;
    std::uint16_t port = 0;
    if (in.length > 3) {
      service = in.payload[1];
      port = static_cast<std::uint16_t>(in.payload[2] | in.payload[3] << 8);
    }
    result = ui->open(m, service, port, &session, &flags);
  }
  // A session outside the table is refused: the server picks the preset, so
  // storing it would write past the channel ids. A module that accepted it
  // has its session ended, as the server will never use it.
  const bool accepted = result == ACM_OK || result == ACM_PENDING;
  if (session < 0 || session >= ACM_MODULE_SESSIONS || !accepted) {
    if (accepted && ui->close != nullptr) ui->close(m, session);
    const std::uint8_t status = result == ACM_REFUSED ? 1 : result == ACM_BUSY ? 2 : 3;
    return answer(in, session >= ACM_MODULE_SESSIONS ? 3 : status, in.message->flags);
  }
  m->channels[session] = in.channel;
  if (result == ACM_PENDING) return 0;
  return hq_acm_ui_open_ack(m, session, 0, window, flags);
}

int session_data(const Received& in, AcmModule* m) {
  const int s = hq_acm_channel_session(m, in.channel);
  if (s < 0 || m->ui == nullptr || m->ui->send_input == nullptr) return 0;
  const int r = m->ui->send_input(m, s, in.payload, in.length);
  if (r == 0) return 0;
  m->channels[s] = 0;
  if (m->ui->close != nullptr) m->ui->close(m, s);
  const int sent = send_notify(m, ACM_OP_CLOSE, in.channel);
  if (r == ACM_WRITE_FAILED) return sent;
  return r;
}

int close_request(const Received& in, AcmModule* m) {
  hq_acm_connect_channel = in.channel;
  const int s = hq_acm_channel_session(m, in.channel);
  if (s >= 0) {
    m->channels[s] = 0;
    if (m->ui != nullptr && m->ui->close != nullptr) m->ui->close(m, s);
    return 0;
  }
  if (in.channel != 0) {
    // The answer's send result is not the link's: a close is never refused.
    (void)send_notify(m, ACM_OP_CLOSE, in.channel);
  }
  const unsigned expected = expected_at(m, in.channel);
  if (expected != 0 && expected != 0xFFFFu) {
    KX_syslog(7, "close(%x): no handler (expected %x)", in.channel, expected);
  }
  return 0;
}

int remote_connect_answer(const Received& in, AcmModule* m) {
  hq_acm_connect_channel = in.channel;
  const int s = hq_acm_channel_session(m, in.channel);
  if (s < 0 || m->ui == nullptr) {
    KX_syslog(7, "ack(%x : %x): no handler (expected %x)", in.channel, in.message->status,
              expected_at(m, in.channel));
    return 0;
  }
  const int r = m->ui->ack != nullptr ? m->ui->ack(m, s, in.message->status) : 0;
  if (r != 0 || in.message->status != 0) {
    if (m->ui->close != nullptr) m->ui->close(m, s);
    m->channels[s] = 0;
    return r;
  }
  return 0;
}

int remote_server_answer(const Received& in, AcmModule* m) {
  hq_acm_create_server_channel = in.channel;
  hq_acm_create_server_address_len = static_cast<std::uint16_t>(in.length);
  hq_acm_create_server_address = in.payload;
  if (m->ui == nullptr || m->ui->ack == nullptr) return 0;
  return m->ui->ack(m, ACM_ACK_REMOTE_SERVER, in.message->status);
}

int datagram(const Received& in, AcmModule* m) {
  const ModuleUiApi* ui = m->ui;
  if (ui == nullptr || ui->send_datagram == nullptr) {
    KX_syslog(3, "Received bad datagram");
    return 0;
  }
  if (in.message->status != 0) {
    return ui->ack != nullptr ? ui->ack(m, ACM_ACK_DATAGRAM, in.message->status) : 0;
  }
  const int d = in.channel;  // the data length
  int left = in.length - d;
  if (left < 1 || in.payload[d] > left) {
    KX_syslog(3, "Received bad datagram");
    return 0;
  }
  const auto* source = reinterpret_cast<const UiAddress*>(in.payload + d);
  left -= source->length;
  const UiAddress* destination = nullptr;
  if (left > 0) {
    destination = reinterpret_cast<const UiAddress*>(in.payload + d + source->length);
    if (destination->length > left) {
      KX_syslog(3, "Received bad datagram");
      return 0;
    }
  }
  ui->send_datagram(m, source, destination, in.payload, d);
  return 0;
}

int flow_control(const Received& in, AcmModule* m) {
  if (m->ui == nullptr || m->ui->control == nullptr) return 0;
  hq_acm_connect_channel = in.channel;
  const int s = hq_acm_channel_session(m, in.channel);
  if (s >= 0) {
    m->ui->control(m, s, in.message->status);
  } else {
    KX_syslog(7, "control(%x): no handler (expected %x)", in.channel, expected_at(m, in.channel));
  }
  return 0;
}

int slave_connect_reply(const Received& in, AcmModule* m) {
  if (in.message->status == 0) {
    m->slave_state = ACM_SLAVE_CONNECTED;
    if (m->version != 0) m->heartbeat_state = ACM_HEARTBEAT_WANTED;
  } else {
    KX_syslog(7, "Agent rejected");
    m->slave_state = ACM_SLAVE_REJECTED;
  }
  if (m->ui == nullptr || m->ui->ack == nullptr) return 0;
  return m->ui->ack(m, ACM_ACK_SLAVE_CONNECT, in.message->status);
}

// ---------------------------------------------------------------------------
// Link messages
// ---------------------------------------------------------------------------

int ping(const Received& in) {
  if ((in.message->flags & 1) == 0) return 0;
  return answer(in, in.message->status, 0);
}

int new_key(const Received& in, AcmModule* m) {
  int kind = HQ_KEY_KIND_AES128;
  if (in.length == 33) {
    kind = in.payload[32];
  } else if (in.length != 32) {
    return 0;
  }
  if (kind != HQ_KEY_KIND_AES128 && kind != HQ_KEY_KIND_AES256) return 0;
  if (in.link->cipher == nullptr) return 1;
  pxp_setkey(in.link->cipher, in.payload, kind);
  (void)hq_encr_store_key(acm_master_module != nullptr ? acm_master_module->user : nullptr,
                          in.payload);
  return send_notify(m, ACM_OP_KEY, 0);
}

int command(const Received& in, AcmModule* m) {
  // The id and the body lie behind the flags and, in a first chunk, four
  // unused bytes; a shorter message is refused before anything is read.
  const int fixed = in.length > 0 ? 1 + ((in.payload[0] & 1) != 0 ? 4 : 0) + 4 + 1 : 1;
  if (in.length < fixed) {
    KX_syslog(3, "command error: bad format");
    return send_cmd_error(in.link, m->index, ACM_CMD_ERROR_BAD_FORMAT);
  }
  const std::uint8_t f = in.payload[0];
  const std::uint32_t id = le32(in.payload + fixed - 5);
  return handle_command(m, in.payload + fixed, in.length - fixed, f, id);
}

// Notice 5/3: state code, token, then (owner only) logo and a reserved field,
// then the feature byte; r counts what is left as the fields are taken.
int domain_notice(const Received& in, AcmModule* m) {
  const std::uint8_t* p = in.payload;
  const int k = p[2];
  int r = in.length - 5;
  int t = 0;
  if (r > 0) {
    t = p[3] | p[4] << 8;
    if (t != 0 && r >= t) hq_update_domain_token_callback(m, k, p + 5, t - 1);
  }
  int pos = 5 + t;
  if (is_owner(m)) {
    r = r - t - 1;
    int g = 255;
    if (r >= 0) g = p[pos++];
    if (g != 255 && g != 0) {
      r = r - g - 4;
      if (r >= 0) {
        hq_custom_logo_callback(m, p + pos + 4, g, le32(p + pos));
        pos += 4 + g;
      }
    } else if (g == 255) {
      hq_custom_logo_callback(m, nullptr, 0, 0);
    }
    if (r > 1 && (p[pos] != 0 || p[pos + 1] != 0)) {
      r -= 8;
      if (r >= 0) pos += 8;
    } else {
      r -= 2;
      pos += 2;
    }
  } else {
    // The token is taken for every module, so nothing behind it is read.
    r -= t;
  }
  r -= 1;
  if (r >= 0) set_feature(m, p[pos]);
  report(in.link, m, k, 7, nullptr);
  return 0;
}

int setting_notice(const Received& in, AcmModule* m) {
  if (in.length < 2) return 0;
  const std::uint8_t* p = in.payload;
  switch (p[1]) {
    case ACM_SETTING_PING_TIMEOUT:
      if (!is_owner(m)) return 0;
      if (hq_acm_setting_ping_timeout == 0 && in.length >= 6) {
        in.link->ping_timeout = static_cast<int>(le32(p + 2) & 0x7FFFFFFF);
      }
      return send_ping(in.link, 0);
    case ACM_SETTING_COOKIE: {
      const int c = in.length >= 3 ? p[2] : -1;
      const bool fits =
          c >= 0 && c <= in.length - 3 &&
          static_cast<unsigned>(c) <= static_cast<unsigned>(m->conf->max_cookie_length);
      if (!fits || m->conf->set_cookie == nullptr || m->conf->set_cookie(m, p + 3, c) != 0) {
        KX_syslog(3, "Invalid HQ cookie");
      }
      return 0;
    }
    case ACM_SETTING_DOMAIN:
      if (in.length < 3) return 0;
      return domain_notice(in, m);
    default:
      return 0;
  }
}

void status_request(const Received& in, AcmModule* m) {
  if (m->conf->heartbeat_version == nullptr) return;
  if (m->heartbeat_state == ACM_HEARTBEAT_NONE) {
    m->heartbeat_state = ACM_HEARTBEAT_WANTED;
    if (m->conf->prepare_status != nullptr) {
      m->heartbeat_state = ACM_HEARTBEAT_PREPARING;
      const int r = m->conf->prepare_status(m);
      if (r > 0) m->heartbeat_state = ACM_HEARTBEAT_READY;
      if (r < 0) m->heartbeat_state = ACM_HEARTBEAT_NONE;
    }
  }
  if (in.length >= 2) set_feature(m, in.payload[1]);
}

int notice(const Received& in, AcmModule* m) {
  if (in.length < 1) return 0;
  NetHandle* link = in.link;
  switch (in.payload[0]) {
    case ACM_NOTICE_ADDED:
      report(link, m, ACM_HQ_ADDED, 7, "Added to Corrano");
      return 0;
    case ACM_NOTICE_DELETED:
      report(link, m, ACM_HQ_DELETED, 7, "Deleted from Corrano");
      m->addressed = 0;
      return is_owner(m) ? end_refused(link, m, -1) : 0;
    case ACM_NOTICE_REMOTE_DISABLED: {
      report(link, m, ACM_HQ_REMOTE_DISABLED, 3, nullptr);
      if (!is_owner(m)) {
        KX_syslog(3, "Remote Management for agent disabled by Administrator");
        cleanup_module(m);
        m->slave_state = ACM_SLAVE_REMOTE_DISABLED;
        return 0;
      }
      KX_syslog(3, "Remote Management disabled by Administrator");
      const int slots = hq_acm_module_slots(link);
      for (int i = 1; i < slots; ++i) {
        AcmModule* sub = hq_acm_module_at(link, i);
        if (sub != nullptr && sub->online != 0 &&
            (sub->slave_state == ACM_SLAVE_CONNECTING || sub->slave_state == ACM_SLAVE_CONNECTED)) {
          (void)send_slave_disconnect(sub, 4, 0);
        }
      }
      return end_refused(link, m, 1);
    }
    case ACM_NOTICE_STATUS_REQUEST:
      status_request(in, m);
      return 0;
    case ACM_NOTICE_SETTING:
      return setting_notice(in, m);
    case ACM_NOTICE_EVENT:
      if (in.length < 2) return 0;
      if (in.payload[1] == 1) {
        report(link, m, ACM_HQ_UNKNOWN_TOKEN, 3, "Unrecognized Corrano Domain Token");
      } else if (m->conf->inform_hq_event != nullptr) {
        m->conf->inform_hq_event(m, in.payload[1], in.length - 2, in.payload + 2);
      }
      return 0;
    case ACM_NOTICE_CONFIG_CHANGED:
      if (m->conf->config_modified != nullptr) (void)m->conf->config_modified(m, nullptr);
      return 0;
    default:
      return 0;
  }
}

}  // namespace

// ===========================================================================
// Dispatch
// ===========================================================================

int receive_operational(NetHandle* link, AcmMessageHeader* message, std::uint8_t* payload) {
  const Received in{link, message, payload, acm_payload_length(message), acm_channel(message)};
  if (message->opcode == ACM_OP_DYNAMIC_RELAY && message->flags != 8) {
    return dynamic_relay_callback(nullptr, link, message, payload, in.length);
  }
  AcmModule* m = hq_acm_module_at(link, message->module);
  if (m == nullptr) {
    KX_syslog(3, "Bad module index #%d/%d.%x %x:%x:%x", message->module,
              hq_acm_module_slots(link) - 1, in.channel, message->opcode, message->flags,
              message->status);
    if (message->module == 0) return 1;
    return send_cmd_error(link, message->module, ACM_CMD_ERROR_NO_MODULE);
  }
  switch (message->opcode) {
    case ACM_OP_OPEN:
      return open_request(in, m);
    case ACM_OP_DATA:
      return session_data(in, m);
    case ACM_OP_CLOSE:
      return close_request(in, m);
    case ACM_OP_PING:
      return ping(in);
    case ACM_OP_KEY:
      return new_key(in, m);
    case ACM_OP_COMMAND:
      if (m->conf->command_version == nullptr) return ACM_REFUSED;
      m->addressed = 1;
      return command(in, m);
    case ACM_OP_NOTICE:
      m->addressed = 1;
      return notice(in, m);
    case ACM_OP_RECONNECT:
      KX_syslog(7, "Reconnect to Corrano");
      hq_acm_shutdown(link, 5, 120);
      // The main link starts over without passing the main loop's reset, so the
      // event log is told here: a batch in flight would otherwise wait for an
      // acknowledgement that only the old connection could have brought.
      if ((link->link_type & HQ_LINK_MAIN) != 0) log_event_new_connection();
      // A data tunnel's link serves its own one-slot table: it starts over
      // with that table, never with the main one.
      return hq_acm_initialize(link, link->link_type | HQ_NET_KEEP_MODULES, link->secondary);
    case ACM_OP_SLAVE_CONNECT:
      return slave_connect_reply(in, m);
    case ACM_OP_REMOTE_CONNECT:
      return remote_connect_answer(in, m);
    case ACM_OP_REMOTE_SERVER:
      return remote_server_answer(in, m);
    case ACM_OP_DATAGRAM:
    case ACM_OP_DATAGRAM_SHORT:
      return datagram(in, m);
    case ACM_OP_FLOW:
      return flow_control(in, m);
    case ACM_OP_EVENT_LOG:
      log_event_ack_callback(m);
      return 0;
    case ACM_OP_DYNAMIC_RELAY:
      return dynamic_relay_callback(m, link, message, payload, in.length);
    default:
      if (message->opcode >= ACM_OP_IGNORED_FIRST && message->opcode <= ACM_OP_IGNORED_LAST) {
        return 0;
      }
      KX_syslog(3, "unknown opcode");
      return send_cmd_error(link, m->index, ACM_CMD_ERROR_UNKNOWN_OPCODE);
  }
}

int send_cmd_error(NetHandle* link, int module_index, int code) {
  return hq_acm_send_message(link, ACM_OP_NOTICE, static_cast<std::uint8_t>(code - 400), 0,
                             module_index, 0, nullptr, 0);
}

int send_notify(AcmModule* module, std::uint8_t opcode, std::uint16_t channel) {
  return hq_acm_send_message(module->link, opcode, 0, 0, module->index, channel, nullptr, 0);
}

int send_ping(NetHandle* link, std::uint8_t flags) {
  if (flags != 0) {
    link->response_timer =
        flags == 1 && link->ping_timeout < kMinResponseWait ? link->ping_timeout : kMinResponseWait;
  }
  return hq_acm_send_message(link, ACM_OP_PING, 0, flags, 0, 0, nullptr, 0);
}
