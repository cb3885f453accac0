// The configuration callbacks of agent modules, the teardown of an agent, the
// Carrow relay results and the activity counters.
#include "agents/agent_conf.h"

#include <arpa/inet.h>

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "agents/agent_manager.h"
#include "agents/ping_target.h"
#include "core/approval.h"
#include "core/net/ipv4_util.h"
#include "core/lib/kx_alloc.h"
#include "core/lib/kx_strings.h"
#include "core/lib/kx_syslog.h"
#include "core/main_loop.h"
#include "core/store/params.h"
#include "core/status.h"
#include "link/master_module.h"
#include "agents/agents.h"
#include "relays/relay_records.h"

// The callbacks in the table find their agent through the module's user pointer and turn server
// notices into approval flags and Carrow settings, calling hq_relay_config_changed when relays are
// affected. The status report grows line by line through append, which shares one overflow flag
// with it. agent_detach takes a running agent apart in a fixed order and treats a non-null status
// as the sign that it runs; agent_update_status uses it when a Carrow relay fails. The three
// counters here jointly own one display entry: the first activity to start pushes it and the last
// to end pops it.
int hq_agent_tvx_sessions = 0;
int hq_agent_remote_sessions = 0;
int hq_agent_tvx_hold = 0;

namespace {

const char* text_of(const char* text) { return text != nullptr ? text : ""; }

DeviceAgent* agent_of(AcmModule* module) {
  // Null covers both a missing module and a module without user data, so each callback that uses
  // the result has to test it before reading the agent.
  return module != nullptr ? static_cast<DeviceAgent*>(module->user) : nullptr;
}

// Decides whether a changed approval concerns the relay configuration: server relays, the Carrow
// role or an existing Carrow master relay each suffice.
bool has_relay_role(const DeviceAgent* a) {
  return a->server_relays != nullptr || (a->flags & AGENT_FLAG_CARROW) != 0 || a->carrow_master_relay != nullptr;
}

// Appends a formatted line within the capacity; false once it no longer fits.
bool append(char* out, int capacity, int* used, const char* format, ...) __attribute__((format(printf, 4, 5)));
// Outlives a single append call, so agent_conf_get_status must clear it before its first line;
// otherwise a report that once overflowed would leave the following ones empty.
bool capacity_reached = false;

bool append(char* out, int capacity, int* used, const char* format, ...) {
  if (capacity_reached || *used >= capacity) return false;
  va_list args;
  va_start(args, format);
  const int n = std::vsnprintf(out + *used, static_cast<std::size_t>(capacity - *used), format, args);
  va_end(args);
  // vsnprintf returns the length the line would have needed, without its terminator. With a
  // capacity of 10 and 6 bytes used, a 4-character line gives n = 4, which is not below the 4
  // bytes left, so it is taken back whole rather than cut.
  if (n < 0 || n >= capacity - *used) {
    // A line that does not fit ends the text: no later line may follow it.
    out[*used] = '\0';
    capacity_reached = true;
    return false;
  }
  *used += n;
  return true;
}

// "virtual=" and "static=": the first relay of kind 1 with an address text
// (the remote one preferred), up to its ':'.
void append_relay_address(char* out, int capacity, int* used, const char* key, const AgentRelay* list) {
  for (const AgentRelay* r = list; r != nullptr; r = r->next) {
    if (r->kind != AGENT_RELAY_DEVICE) continue;
    const char* text = r->remote_address != nullptr && r->remote_address[0] != '\0' ? r->remote_address
                                                                                    : r->local_address;
    // A relay of the right kind without any address text does not end the search; the next one in
    // the list may still supply the line.
    if (text == nullptr || text[0] == '\0') continue;
    const int host = static_cast<int>(std::strcspn(text, ":"));
    append(out, capacity, used, "%s=%.*s\n", key, host, text);
    return;
  }
}

void show_active() {
  set_status_led('C');
  TrayIconPushStatus(STATUS_BLUE, AGENT_TVX_STATUS_CODE, nullptr);
}

// With pop false only the LED changes, for callers that have no tray entry of their own to take
// back.
void clear_active(bool pop) {
  set_status_led('c');
  if (pop) TrayIconPopStatus();
}

}  // namespace

// ---------------------------------------------------------------------------
// The table
// ---------------------------------------------------------------------------

int agent_module_online(AcmModule* module) {
  const DeviceAgent* a = agent_of(module);
  return a != nullptr && a->status != nullptr && a->status->online != 0 ? ACM_OK : ACM_OFFLINE;
}

int agent_conf_get_appliance_name(AcmModule* module, char* out) {
  const DeviceAgent* a = agent_of(module);
  constexpr std::size_t kSize = 254;
  int n = std::snprintf(out, kSize, "%s (%s)", a != nullptr ? text_of(a->name) : "", text_of(get_param(PARAM_NAME)));
  // snprintf reports the untruncated length, so a name that was cut gives n of 254 or more, and
  // out + n would lie past the buffer. The address is therefore added only after a complete first
  // part. The caller's buffer must hold 254 bytes.
  if (a != nullptr && a->device.sin_addr.s_addr != 0 && n >= 0 && static_cast<std::size_t>(n) < kSize) {
    std::snprintf(out + n, kSize - static_cast<std::size_t>(n), " - %s", iptoa(a->device.sin_addr.s_addr));
  }
  return 0;
}

void agent_conf_inform_hq_state(AcmModule* module, int state, int /*argument*/) {
  DeviceAgent* a = agent_of(module);
  if (a == nullptr) return;
  // Remembered so that a repeated notice of the same approval still updates the waiting flag and
  // the log but does not trigger a relay reconfiguration.
  const std::uint32_t before = a->flags & AGENT_FLAG_APPROVED;
  const char* name = text_of(a->name);
  switch (state) {
    case ACM_HQ_ADDED:
    case ACM_HQ_APPROVED:
      KX_syslog(KX_LOG_INFO, "Agent %s: Approved by Corrano Administrator", name);
      a->flags = (a->flags | AGENT_FLAG_APPROVED) & ~AGENT_FLAG_WAITING;
      break;
    case ACM_HQ_NOT_APPROVED:
    case ACM_HQ_REMOTE_DISABLED:
    case ACM_HQ_UNKNOWN_TOKEN:
      if (state == ACM_HQ_NOT_APPROVED) {
        KX_syslog(KX_LOG_WARN, "Agent %s: Not approved by Corrano Administrator", name);
      } else if (state == ACM_HQ_REMOTE_DISABLED) {
        KX_syslog(KX_LOG_WARN, "Agent %s: Disabled by Corrano Administrator", name);
      } else {
        char token[256] = "";
        hv_conf_get_domain_token(module, token);
        KX_syslog(KX_LOG_WARN, "Agent %s: Unrecognized Corrano Domain Token: '%s'", name, token);
      }
      a->flags &= ~(AGENT_FLAG_APPROVED | AGENT_FLAG_WAITING);
      break;
    default: return;
  }
  if ((a->flags & AGENT_FLAG_APPROVED) != before) {
    // Clearing the stored protocol makes a later event 3 with a non-zero protocol differ from the
    // stored settings, so it is applied instead of being dropped as a repeat.
    a->carrow_protocol = 0;
    if (has_relay_role(a)) hq_relay_config_changed();
  }
}

void agent_conf_inform_hq_event(AcmModule* module, int code, int length, const void* data) {
  DeviceAgent* a = agent_of(module);
  const auto* bytes = static_cast<const std::uint8_t*>(data);
  const int first = length > 0 && bytes != nullptr ? bytes[0] : 0;
  // The text length is a big-endian 16-bit number behind the first byte: bytes 00 05 give 5, and
  // the event must then be at least 8 bytes long. The check below refuses shorter events, which
  // keeps the copy inside the received data.
  int n = length > 2 && bytes != nullptr ? (bytes[1] << 8) | bytes[2] : -1;
  if (a == nullptr || code != 3 || length <= 2 || bytes == nullptr || (a->flags & AGENT_FLAG_CARROW) == 0 ||
      length < n + 3) {
    KX_syslog(KX_LOG_DEBUG, "Ignore HQ event %u (%d:%u)", static_cast<unsigned>(code), length,
              static_cast<unsigned>(first));
    return;
  }
  // The server's text is cut to what any relay field can hold.
  char text[200];
  const int kept = n < static_cast<int>(sizeof text) - 1 ? n : static_cast<int>(sizeof text) - 1;
  std::memcpy(text, bytes + 3, static_cast<std::size_t>(kept));
  text[kept] = '\0';
  long timeout = -1;
  long limit = -1;
  if (char* plus = std::strchr(text, '+')) {
    *plus = '\0';
    char* comma = std::strchr(plus + 1, ',');
    if (comma != nullptr) {
      *comma = '\0';
      limit = std::strtol(comma + 1, nullptr, 10);
      if (limit > 128) limit = 128;
    }
    timeout = std::strtol(plus + 1, nullptr, 10);
    if (timeout > 65535) timeout = 65535;
  } else if (char* comma = std::strchr(text, ',')) {
    *comma = '\0';
    limit = std::strtol(comma + 1, nullptr, 10);
    if (limit > 128) limit = 128;
  }
  // One byte carries both settings: 0x21 splits into mode 0x20 and protocol 1.
  std::uint8_t mode = static_cast<std::uint8_t>(first & 0x30);
  std::uint8_t protocol = static_cast<std::uint8_t>(first & 0x03);
  if (mode == a->carrow_mode && protocol == a->carrow_protocol &&
      std::strcmp(text, text_of(a->carrow_master)) == 0) {
    return;
  }
  const char* name = text_of(a->name);
  if (mode == AGENT_CARROW_STOPPED) {
    KX_syslog(KX_LOG_INFO, "%s: Stop Carrow Relay", name);
  } else if ((mode != AGENT_CARROW_PUSH && mode != AGENT_CARROW_PULL) || protocol == 2 ||
             (mode == AGENT_CARROW_PUSH && text[0] == '\0')) {
    KX_syslog(KX_LOG_INFO, "Unsupported Carrow Client mode: %x/%d - not started", static_cast<unsigned>(first), n);
    // An unsupported request is stored as a stopped relay with no protocol and no address, so it
    // also ends a relay that was configured before.
    mode = AGENT_CARROW_STOPPED;
    protocol = 0;
    text[0] = '\0';
  } else {
    KX_syslog(KX_LOG_INFO, "%s: Start Carrow Client Relay for Master %s (%s:%s)", name,
              mode == AGENT_CARROW_PULL ? "Pull" : "Push", proto_names[protocol], text[0] != '\0' ? text : "*");
  }
  a->carrow_mode = mode;
  a->carrow_protocol = protocol;
  // Without a usable timeout, 30 applies to a non-zero protocol and 120 to protocol 0; the limit
  // falls back to 20. The caps above keep both values within 16 bits.
  a->carrow_timeout = static_cast<std::uint16_t>(timeout >= 0 ? timeout : (protocol != 0 ? 30 : 120));
  a->carrow_limit = static_cast<std::uint16_t>(limit >= 0 ? limit : 20);
  // In pull mode the server's text is not kept: carrow_master becomes the device's own port, such
  // as "443", or nothing if the port is 0 or the agent has none of the listed roles.
  if (mode == AGENT_CARROW_PULL) {
    const std::uint32_t roles = AGENT_FLAG_CARROW_CLIENT | 0x20000 | AGENT_FLAG_CARROW_MASTER;
    if (a->device.sin_port != 0 && (a->flags & roles) != 0) {
      std::snprintf(text, sizeof text, "%u", static_cast<unsigned>(ntohs(a->device.sin_port)));
    } else {
      text[0] = '\0';
    }
  }
  KX_free(a->carrow_master);
  // An empty text is stored as null; the comparison above reads it through text_of, so both forms
  // count as equal.
  a->carrow_master = text[0] != '\0' ? KX_strdup(text) : nullptr;
  hq_relay_config_changed();
}

namespace {
int agent_conf_ap_read_file(AcmModule*, const char*, std::uint8_t) { return 0; }
int agent_conf_ap_write_file(AcmModule*, const char*, const void*, int) { return 0; }
int agent_conf_ap_control(AcmModule*, const char*) { return 0; }
std::uint8_t agent_conf_module_param(AcmModule* module) {
  const DeviceAgent* a = agent_of(module);
  return a != nullptr && (a->flags & AGENT_FLAG_CARROW) != 0 ? 1 : 0;
}
}  // namespace

int agent_conf_ap_restart(AcmModule* module) {
  // Nothing is torn down inside the callback. It only marks the agent and sets the countdown, so
  // the module that is being called stays in place until the call has returned.
  if (DeviceAgent* a = agent_of(module)) a->flags |= AGENT_FLAG_RESTART;
  hq_agent_reinit_countdown = 2;
  return 0;
}

int agent_conf_get_status(AcmModule* module, char* out, int* length) {
  const DeviceAgent* a = agent_of(module);
  const int capacity = *length;
  int used = 0;
  capacity_reached = false;
  if (capacity > 0) out[0] = '\0';
  if (a == nullptr || capacity <= 0) {
    *length = 0;
    return 0;
  }
  append(out, capacity, &used, "product=%s agent\n", a->type);
  // The first call passes no buffer and only asks whether there is something to report. The text
  // is used only if the second call returns a positive result, so an unfilled buffer is never
  // printed.
  if (DynamicRelayStatus(module, nullptr) != 0) {
    char session[512];
    if (DynamicRelayStatus(module, session) > 0) append(out, capacity, &used, "%s", session);
  }
  const AgentStatusEntry* st = a->status;
  if (st != nullptr && st->virtual_address[0] != '\0') {
    // The precision limits the read to the field's own size, so an address that fills the array
    // without a terminator does not run into the next field.
    append(out, capacity, &used, "address=%.*s\n", static_cast<int>(sizeof st->virtual_address), st->virtual_address);
  } else if (st != nullptr && st->address[0] != '\0') {
    append(out, capacity, &used, "address=%.*s\n", static_cast<int>(sizeof st->address), st->address);
  }
  if (a->carrow_server != nullptr && a->carrow_server[0] != '\0' && a->carrow_mode != AGENT_CARROW_PULL) {
    append(out, capacity, &used, "oxsvip=%s\n", a->carrow_server);
  }
  if ((hq_access & HQ_ACCESS_VIRTUAL) != 0) append_relay_address(out, capacity, &used, "virtual", a->agent_relays);
  if ((hq_access & HQ_ACCESS_RELAYS) != 0) append_relay_address(out, capacity, &used, "static", a->server_relays);
  if (a->failed_connections != 0)
    append(out, capacity, &used, "fail=%lu\n", static_cast<unsigned long>(a->failed_connections));
  if (a->connections != 0) append(out, capacity, &used, "conn=%lu\n", static_cast<unsigned long>(a->connections));
  if (a->connections != 0 || a->packets_to_server != 0) {
    // The four counters go out in one append, so a full buffer drops them together and the server
    // never sees only some of them.
    append(out, capacity, &used, "txp=%lu\nrxp=%lu\ntxb=%llu\nrxb=%llu\n",
           static_cast<unsigned long>(a->packets_to_server), static_cast<unsigned long>(a->packets_from_server),
           static_cast<unsigned long long>(a->bytes_to_server), static_cast<unsigned long long>(a->bytes_from_server));
  }
  append(out, capacity, &used, "uptime=%lu\n", static_cast<unsigned long>(uptime_seconds()));
  if (a->comment != nullptr && a->comment[0] != '\0') append(out, capacity, &used, "comment=%s\n", a->comment);
  *length = used;
  return 0;
}

int agent_conf_get_fw_revision(AcmModule* module, int index, char* out, int* length) {
  const DeviceAgent* a = agent_of(module);
  if (index != 0 || a == nullptr || a->status == nullptr || a->status->product[0] == '\0' || *length <= 0) {
    return ACM_REFUSED;
  }
  char text[64];
  // The precisions cut vendor and product to 16 characters each, so the text has at most 12 + 16 +
  // 1 + 16 = 45 characters and fits the 64 bytes.
  std::snprintf(text, sizeof text, "agent:V8357_%.16s_%.16s", a->status->vendor, a->status->product);
  str2lower(out, static_cast<std::size_t>(*length), text);
  *length = static_cast<int>(std::strlen(out));
  return 0;
}

int agent_conf_config_modified(AcmModule* /*module*/, int* revision) {
  if (revision != nullptr) *revision = 0;
  return 0;
}

std::uint32_t agent_conf_feature_mask(AcmModule* module) {
  const DeviceAgent* a = agent_of(module);
  if (a == nullptr) return 0;
  std::uint32_t mask = 0;
  if (a->status != nullptr && (a->status->options & AGENT_OPT_NO_PROXY) != 0) mask |= 0x800;
  // Bits 0x1 and 0x4 exclude each other, and announced relays win. An agent with both kinds of
  // access reports 0x4 until its relays are announced and 0x1 afterwards; with the Carrow role,
  // 0x4 becomes 0x200004.
  if ((hq_access & HQ_ACCESS_VIRTUAL) != 0 && (a->flags & AGENT_FLAG_RELAYS_ANNOUNCED) != 0) {
    mask |= 0x1;
  } else if ((hq_access & HQ_ACCESS_HEARTBEAT) != 0) {
    mask |= 0x4;
  }
  if ((a->flags & AGENT_FLAG_CARROW) != 0) mask |= 0x200000;
  return mask;
}

constinit const ModuleConfApi agent_conf_api = {
    .module_online = agent_module_online,
    .get_domain_token = hv_conf_get_domain_token,
    .get_appliance_name = agent_conf_get_appliance_name,
    .max_cookie_length = 0,
    .get_cookie = nullptr,
    .set_cookie = nullptr,
    .inform_hq_state = agent_conf_inform_hq_state,
    .inform_hq_event = agent_conf_inform_hq_event,
    .command_version = "1",
    .ap_read_file = agent_conf_ap_read_file,
    .ap_write_file = agent_conf_ap_write_file,
    .ap_control = agent_conf_ap_control,
    .ap_restart = agent_conf_ap_restart,
    .heartbeat_version = "1",
    .prepare_status = nullptr,
    .get_status = agent_conf_get_status,
    .get_fw_revision = agent_conf_get_fw_revision,
    .config_modified = agent_conf_config_modified,
    .module_param = agent_conf_module_param,
    .feature_mask = agent_conf_feature_mask,
};
// Designated initialisers silently leave an omitted slot zero, so this size check is what stops
// the build when a slot is added to the structure.
static_assert(sizeof agent_conf_api == 20 * sizeof(void*), "an agent module answers all 20 slots of the table");

// ---------------------------------------------------------------------------
// Teardown
// ---------------------------------------------------------------------------

void free_service(AgentService* service) {
  if (service == nullptr) return;
  if ((service->probe_options & 0x80) != 0) {
    // Service probes are watched with the probe id as their owner.
    unregister_ping_targets(reinterpret_cast<void*>(static_cast<std::uintptr_t>(service->probe_id)));
  }
  KX_free(service->name);
  KX_free(service->address);
  KX_free(service->protocol);
  KX_free(service->unused_text);
  KX_free(service->path);
  KX_free(service->user);
  // The wipe must come before the free, while the block still belongs to the service; strlen needs
  // the null check.
  if (service->password != nullptr) std::memset(service->password, 0, std::strlen(service->password));
  KX_free(service->password);
  KX_free(service->label);
  KX_free(service->app);
  KX_free(service->icon);
  KX_free(service);
}

// Frees a single record and does not follow its next pointer; like free_service, it leaves the
// caller to read next beforehand and to unlink the record.
void free_relay(AgentRelay* relay) {
  if (relay == nullptr) return;
  KX_free(relay->protocol);
  KX_free(relay->local_address);
  KX_free(relay->remote_address);
  KX_free(relay);
}

void agent_detach(DeviceAgent* agent, const char* reason, int code, int value) {
  // A null status means the agent is already down. The field is cleared near the end, so a second
  // call does nothing and the counters are not reduced twice.
  if (agent->status == nullptr) return;
  KX_syslog(KX_LOG_DEBUG, "agent_detach(%s,%d): %s", text_of(agent->name),
            agent->module != nullptr ? agent->module->index : -1, reason);
  agent_report_call("agent_detach(%s,%s,%d,%d)", text_of(agent->name), reason, code, value);
  // The session counts live in the service records, so they are taken off the display counter
  // before the agent's started parts are freed.
  for (const AgentService* s = agent->services; s != nullptr; s = s->next) agent_tvx_active_off(s, s->open_sessions);
  dynrly_detach(agent);
  agent->session_mask = 0;
  if (agent->module != nullptr) {
    // The channels are closed first because agent_ui_terminate works on the module, which the next
    // step detaches.
    if (agent->open_channels > 0) agent_ui_terminate(agent->module);
    (void)hq_acm_detach_module(agent->module, static_cast<std::uint8_t>(code), static_cast<std::uint32_t>(value));
    agent->module = nullptr;
  }
  // The record may be freed next: no probe result may reach it any more.
  unregister_ping_targets(agent);
  agent_free_started_parts(agent);
  char** owned[] = {&agent->cfg, &agent->serial, &agent->name, &agent->comment};
  for (char** text : owned) {
    KX_free(*text);
    *text = nullptr;
  }
  agent->channel_limit = 0;
  agent->open_channels = 0;
  agent->relay_connections = 0;
  agent->vpn_connections = 0;
  // This keeps the failed bit and drops the others, among them approval, waiting and a pending
  // restart, so a restarted agent has to be approved anew.
  agent->flags &= AGENT_FLAG_FAILED;
  agent->status = nullptr;
  agent->pid = -1;
  agent->index = -1;
}

const char* default_carrow_server_ip(DeviceAgent* agent, const char* loopback) {
  const auto* first = reinterpret_cast<const std::uint8_t*>(&agent->device.sin_addr.s_addr);
  if (first[0] == 127) return loopback;
  return hosting_ip_str();
}

// ---------------------------------------------------------------------------
// Carrow relay results
// ---------------------------------------------------------------------------

void agent_update_status(const char* key, int code, const char* text) {
  // The serial follows the 4-character prefix: "#OX#AB12" looks for an agent whose Carrow master
  // relay has the serial "AB12". Keys without the prefix belong to no agent and are ignored.
  if (key == nullptr || std::strncmp(key, "#OX#", 4) != 0) return;
  DeviceAgent* agent = nullptr;
  for (int i = 0; i < hq_agent_count && agent == nullptr; ++i) {
    DeviceAgent* a = hq_agent_table[i];
    if (a != nullptr && a->carrow_master_relay != nullptr && std::strcmp(a->carrow_master_relay->sn, key + 4) == 0) {
      agent = a;
    }
  }
  if (agent == nullptr) {
    KX_syslog(KX_LOG_INFO, "Agent serial %s not found", key + 4);
    return;
  }
  if (text != nullptr) {
    // The failure is recorded before the detach, which frees the agent's name and clears its
    // status. The text goes through "%s" so that percent signs in it are not read as formats.
    add_failed_status(agent, code == -2 ? "ATTN" : nullptr, "%s", text);
    agent_detach(agent, code == -2 ? "disabled" : "relay error", 4, 0);
    hq_relay_config_changed();
    return;
  }
  KX_syslog(KX_LOG_INFO, "Agent %s: %spproved by Corrano", text_of(agent->name), code != 0 ? "A" : "Not a");
  if (code != 0) {
    agent->flags = (agent->flags | AGENT_FLAG_APPROVED) & ~AGENT_FLAG_WAITING;
  } else {
    agent->flags &= ~(AGENT_FLAG_APPROVED | AGENT_FLAG_WAITING);
  }
}

// ---------------------------------------------------------------------------
// Activity
// ---------------------------------------------------------------------------

void agent_tvx_active_on(const AgentService* service) {
  if (service->tvx_mode == 0) return;
  // The display is tested before the hold is set below; in the other order a first session of mode
  // 2 would find the hold running and never push its entry.
  if (hq_agent_tvx_sessions++ == 0 && hq_agent_tvx_hold <= 0 && hq_agent_remote_sessions == 0) show_active();
  if (service->tvx_mode == 2) hq_agent_tvx_hold = AGENT_TVX_HOLD_SECONDS;
}

void agent_tvx_active_off(const AgentService* service, int count) {
  if (service->tvx_mode == 0) return;
  // Takes a whole count, so that a teardown can remove all open sessions of a service in one call;
  // the result is held at 0 or above.
  hq_agent_tvx_sessions -= count;
  if (hq_agent_tvx_sessions <= 0) {
    hq_agent_tvx_sessions = 0;
    // A count of 0, as from a teardown with nothing open, must not pop, because no session of this
    // service can have pushed the entry.
    if (hq_agent_tvx_hold <= 0 && hq_agent_remote_sessions == 0) clear_active(count > 0);
  }
}

void agent_tvx_active_check() {
  if (hq_agent_tvx_hold <= 0) return;
  // Each call takes off 10, so a hold of 600 lasts 60 calls unless a new session of mode 2 sets it
  // back to 600. If sessions are still open when it runs out, the entry stays and the last one to
  // end clears it.
  hq_agent_tvx_hold -= 10;
  if (hq_agent_tvx_hold <= 0) {
    hq_agent_tvx_hold = 0;
    if (hq_agent_remote_sessions == 0 && hq_agent_tvx_sessions == 0) clear_active(true);
  }
}

void agent_remote_session_on() {
  // Nothing is pushed while a Tovarix session or its hold already shows an entry, so there is one
  // entry to pop however the activities overlap, and it keeps the code of whichever came first.
  if (hq_agent_remote_sessions++ == 0 && hq_agent_tvx_sessions == 0 && hq_agent_tvx_hold <= 0) {
    TrayIconPushStatus(STATUS_BLUE, AGENT_REMOTE_STATUS_CODE, nullptr);
    set_status_led('C');
  }
}

void agent_remote_session_off() {
  // An end without a matching start is ignored, so the counter cannot go negative and the entry is
  // not popped twice.
  if (hq_agent_remote_sessions <= 0) return;
  if (--hq_agent_remote_sessions == 0 && hq_agent_tvx_sessions == 0 && hq_agent_tvx_hold <= 0) clear_active(true);
}
