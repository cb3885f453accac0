// Relay modules: every static relay is a module of its own on the main server
// link. Attaching and detaching, the approval handshake, the relay's remote
// end on the server, the reachability callbacks and the server relays'
// listening sockets.
#include <arpa/inet.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <initializer_list>

#include "agents/ping_target.h"
#include "core/approval.h"
#include "core/net/ios.h"
#include "core/net/ipv4_util.h"
#include "core/lib/kx_alloc.h"
#include "core/lib/kx_strings.h"
#include "core/lib/kx_syslog.h"
#include "core/main_loop.h"
#include "core/store/params.h"
#include "link/acm_channel.h"
#include "link/acm_command.h"
#include "link/acm_connect.h"
#include "link/hq_net.h"
#include "link/master_module.h"
#include "agents/agents.h"
#include "relays/relay_manager.h"
#include "relays/relay_status.h"

// Takes a relay from attachment to teardown and answers the link's questions about it in between.
// relay_attach registers the module with the relay as its user pointer, so the link's callbacks
// find the relay again through relay_of. From there the attach answer, the approval state and the
// remote-end answer move relay->state and the APPROVED and READY flags forward, and a relay with a
// remote address also has to request its remote end once it is approved. The listening sockets sit
// in two global lists whose entries carry owner chains, so that TCP relays can share one socket.
// relay_detach undoes all of this and clears the slot, after which the relay's old contents must
// not be used.
ServerListener* relay_tcp_listeners = nullptr;
// Entries here have a single owner chain node from open_server_sock, which looks for an existing
// listener to share in the TCP list only.
ServerListener* relay_udp_listeners = nullptr;

namespace {

constexpr const char* kRevision = "oper:v8357_581730264";

const char* text_or_empty(const char* text) { return text != nullptr ? text : ""; }

// Valid for modules attached by relay_attach, which passes the relay as the user pointer.
StaticRelay* relay_of(AcmModule* module) { return static_cast<StaticRelay*>(module->user); }

const char* relay_kind_name(const StaticRelay* relay) { return relay->type == RELAY_TYPE_DEVICE ? "Device" : "Server"; }

void free_text(char** text) {
  KX_free(*text);
  *text = nullptr;
}

// Ends the module's sessions and detaches it from the link.
void detach_module(StaticRelay* relay, int code, int value) {
  // Without a module there is nothing to detach, so a relay that is down or failed to attach can
  // pass through here again harmlessly.
  if (relay->module == nullptr) return;
  // The sessions are ended while the module is still attached, because relay_ui_terminate works
  // through the module that the next call takes away.
  if (relay->active_sessions > 0) relay_ui_terminate(relay->module);
  hq_acm_detach_module(relay->module, static_cast<std::uint8_t>(code), static_cast<std::uint32_t>(value));
  relay->module = nullptr;
}

// Unlinks the listener before freeing it, so the list keeps no pointer to freed memory. Callers
// make sure that no owner is left.
void free_listener(ServerListener** list, ServerListener* listener) {
  for (ServerListener** p = list; *p != nullptr; p = &(*p)->next) {
    if (*p == listener) {
      *p = listener->next;
      break;
    }
  }
  close(listener->fd);
  KX_free(listener);
}

// Removes the relay from the owners of every listener of the list.
void leave_listeners(ServerListener** list, StaticRelay* relay) {
  for (ServerListener* l = *list; l != nullptr;) {
    // Read before the owners are dropped, since free_listener below may free l.
    ServerListener* next = l->next;
    // Walks the links rather than the nodes, so the first owner needs no special case. After a
    // removal the link already points at the next owner and must not be advanced, or that owner
    // would be skipped.
    for (ListenerOwner** o = &l->owners; *o != nullptr;) {
      if ((*o)->relay == relay) {
        ListenerOwner* gone = *o;
        *o = gone->next;
        KX_free(gone);
      } else {
        o = &(*o)->next;
      }
    }
    // The socket closes with its last owner. If relays A and B share port 8080, detaching A leaves
    // the socket open for B, and detaching B then closes it.
    if (l->owners == nullptr) free_listener(list, l);
    l = next;
  }
}

// Requests the relay's configured remote end and records the outcome in the state: CREATING until
// relay_remote_server_answer settles it, or NOT_SENT with a return of 1.
int remote_end_requested(StaticRelay* relay) {
  if (setup_remote_server(relay, nullptr, 0, relay->protocol) == 0) {
    relay->state = RELAY_STATE_CREATING;
    return 0;
  }
  relay->state = RELAY_STATE_NOT_SENT;
  return 1;
}

// The host part of an address text, up to its first ':'.
void host_part(char* out, std::size_t size, const char* text) {
  const std::size_t n = std::strcspn(text, ":");
  zstrncpy(out, text, n + 1 < size ? n + 1 : size);
}

// ---------------------------------------------------------------------------
// Configuration callbacks
// ---------------------------------------------------------------------------

int relay_conf_get_appliance_name(AcmModule* module, char* out) {
  const StaticRelay* relay = relay_of(module);
  const char* remote_text = text_or_empty(relay->remote_text);
  // Either text may stand in for the other when it is missing or empty, so one configured address
  // is enough to name the relay.
  if (remote_text[0] == '\0') remote_text = text_or_empty(relay->local_text);
  const char* slash = std::strchr(remote_text, '/');
  if (slash != nullptr) {
    while (*slash == '/') ++slash;
    remote_text = slash;
  }
  char remote_host[256] = "";
  if (std::strncmp(remote_text, "0.0.0.0", 7) != 0) host_part(remote_host, sizeof remote_host, remote_text);
  const char* local_text = text_or_empty(relay->local_text);
  if (local_text[0] == '\0') local_text = text_or_empty(relay->remote_text);
  char local_host[256];
  host_part(local_host, sizeof local_host, local_text);
  const bool device = relay->type == RELAY_TYPE_DEVICE;
  const char* from = relay->source_text != nullptr ? relay->source_text : (device ? remote_host : local_host);
  const char* to = device ? local_host : remote_host;
  int n = std::snprintf(out, ACM_IDENTITY_SIZE, "%s (%s) - %s", text_or_empty(relay->name), get_param(PARAM_NAME), from);
  // A configured source text replaces the whole "from > to" pair, hence the pointer comparison.
  // When the first part already filled the buffer, n is at least ACM_IDENTITY_SIZE and out + n
  // would lie outside it, so nothing is appended.
  if (n >= 0 && n < ACM_IDENTITY_SIZE && from != relay->source_text) {
    if (std::snprintf(out + n, static_cast<std::size_t>(ACM_IDENTITY_SIZE - n), " > %s", to) < 0) out[n] = '\0';
  }
  return 0;
}

void relay_conf_inform_hq_state(AcmModule* module, int state, int /*argument*/) {
  StaticRelay* relay = relay_of(module);
  relay->flags &= ~RELAY_FLAG_ATTACH_PENDING;
  // Remembered so that the work below runs on a change of approval only. A repeated state, such as
  // 8 followed by 9, is logged but starts nothing again.
  const bool was_approved = (relay->flags & RELAY_FLAG_APPROVED) != 0;
  const char* kind = relay->type == RELAY_TYPE_DEVICE ? "Device Relay" : "Server Relay";
  const char* name = text_or_empty(relay->name);
  switch (state) {
    case 8:
    case 9:
      KX_syslog(KX_LOG_INFO, "%s %s: Approved by Corrano Administrator", kind, name);
      relay->flags |= RELAY_FLAG_APPROVED;
      break;
    case 10:
    case 13:
      KX_syslog(KX_LOG_WARN, "%s %s: Not approved by Corrano Administrator", kind, name);
      relay->flags &= ~RELAY_FLAG_APPROVED;
      break;
    case 11:
      KX_syslog(KX_LOG_WARN, "%s %s: Disabled by Corrano Administrator", kind, name);
      relay->flags &= ~RELAY_FLAG_APPROVED;
      break;
    case 12:
      KX_syslog(KX_LOG_WARN, "%s %s: Unrecognized Corrano Domain Token: '%s'", kind, name,
                hq_driver_info.setup.domain);
      relay->flags &= ~RELAY_FLAG_APPROVED;
      break;
    // Other states leave the approval as it was, so they end at the comparison below without
    // effect.
    default:
      break;
  }
  const bool approved = (relay->flags & RELAY_FLAG_APPROVED) != 0;
  if (approved == was_approved) return;
  agent_update_status(relay->serial, approved ? 1 : 0, nullptr);
  if (!approved) {
    // Losing approval does not tear the relay down here. It is marked and the rebuild left to the
    // tick, two ticks on, which keeps the module alive while its own callback is running.
    relay->flags |= RELAY_FLAG_REINIT;
    hq_relay_reinit_countdown = 2;
  } else if (relay->type == RELAY_TYPE_SERVER || relay->remote_address == nullptr) {
    // These relays have no remote end to request, so approval alone makes them ready. The others
    // go through the create request and its answer first.
    relay->flags |= RELAY_FLAG_READY;
  } else {
    remote_end_requested(relay);
  }
}

int relay_conf_ap_read_file(AcmModule* module, const char* name, std::uint8_t /*flag*/) {
  // STATUS is the one name served; the 11 bytes delivered are the 9 characters of the text plus CR
  // and LF, without a terminator.
  if (std::strcmp(name, "STATUS") != 0) return ACM_REFUSED;
  return hq_acm_deliver_response_data(module, "I'm here!\r\n", 11);
}

int relay_conf_ap_write_file(AcmModule*, const char*, const void*, int) { return ACM_REFUSED; }
int relay_conf_ap_control(AcmModule*, const char*) { return ACM_REFUSED; }

int relay_conf_ap_restart(AcmModule* module) {
  // Returns success before anything has restarted: the rebuild follows when the countdown of two
  // ticks runs out, outside this callback.
  relay_of(module)->flags |= RELAY_FLAG_REINIT;
  hq_relay_reinit_countdown = 2;
  return 0;
}

int relay_conf_get_status(AcmModule* module, char* out, int* length) {
  // The caller's *length is the buffer size on entry and the text length on return. Smaller
  // buffers are turned away before anything is written.
  if (*length < 2048) return ACM_BUSY;
  const StaticRelay* relay = relay_of(module);
  const int size = *length;
  int used = 0;
  const char* remote = relay->remote_text != nullptr ? relay->remote_text : text_or_empty(relay->local_text);
  const char* local = relay->local_text != nullptr ? relay->local_text : text_or_empty(relay->remote_text);
  relay_put(out, size, &used, "product=%s Relay\n", relay_kind_name(relay));
  relay_put(out, size, &used, "uptime=%lu\n", static_cast<unsigned long>(uptime_seconds() - relay->start_time));
  relay_put(out, size, &used, "remote=%s\n", remote);
  relay_put(out, size, &used, "local=%s", local);
  if ((relay->carrow_flags & RELAY_CARROW_MASTER) != 0 && (relay->idle_timeout != 0 || relay->carrow_limit != 0)) {
    relay_put(out, size, &used, "+%u,%u", static_cast<unsigned>(relay->idle_timeout), static_cast<unsigned>(relay->carrow_limit));
  }
  relay_put(out, size, &used, "\n");
  // source_text counts for server relays only. A server relay without one, like a device relay,
  // falls through to its datagram source.
  if (relay->type == RELAY_TYPE_SERVER && relay->source_text != nullptr) {
    relay_put(out, size, &used, "source=%s\n", relay->source_text);
  } else if (relay->datagram_source != nullptr) {
    relay_put(out, size, &used, "source=%s\n", relay->datagram_source);
  }
  relay_put(out, size, &used, "proto=%s\n", text_or_empty(relay->protocol_text));
  // Counters that are still zero are left out, so a missing line means none so far.
  if (relay->failures != 0) relay_put(out, size, &used, "fail=%lu\n", static_cast<unsigned long>(relay->failures));
  if (relay->connections != 0) relay_put(out, size, &used, "conn=%lu\n", static_cast<unsigned long>(relay->connections));
  // Tests sent packets as well as connections, so traffic that was not counted as a connection
  // still shows its totals.
  if (relay->connections != 0 || relay->tx_packets != 0) {
    relay_put(out, size, &used, "txp=%lu\nrxp=%lu\ntxb=%llu\nrxb=%llu\n", static_cast<unsigned long>(relay->tx_packets),
        static_cast<unsigned long>(relay->rx_packets), static_cast<unsigned long long>(relay->tx_bytes),
        static_cast<unsigned long long>(relay->rx_bytes));
  }
  if (relay->comment != nullptr) relay_put(out, size, &used, "comment=%s\n", relay->comment);
  out[used] = '\0';
  *length = used;
  return 0;
}

int relay_conf_get_fw_revision(AcmModule*, int index, char* out, int* length) {
  // A relay has one revision string, at index 0; refusing the next index ends an enumeration.
  // *length is the room on entry and the string's length on return.
  if (index != 0) return ACM_REFUSED;
  zstrncpy(out, kRevision, static_cast<std::size_t>(*length));
  *length = static_cast<int>(std::strlen(out));
  return 0;
}

std::uint32_t relay_conf_feature_mask(AcmModule* module) {
  return (relay_of(module)->carrow_flags & RELAY_CARROW_MASTER) != 0 ? 0x200000u : 0u;
}

}  // namespace

int relay_conf_module_online(AcmModule* module) {
  // Relies on the numeric order of the states: those below WAIT_SERVER count as offline, so a new
  // state must be placed on the right side of it.
  return relay_of(module)->state < RELAY_STATE_WAIT_SERVER ? ACM_OFFLINE : 0;
}

int relay_conf_config_modified(AcmModule* /*module*/, int* revision) {
  // The revision is reported as 0 at each call, so changes to a relay's configuration do not show
  // up here; they reach it through the rebuild.
  if (revision != nullptr) *revision = 0;
  return 0;
}

// One table serves all relays, as each callback finds its relay through the module. constinit has
// it filled in at compile time, so it does not depend on the initialization order of other files.
constinit const ModuleConfApi relay_conf_api = {
    .module_online = relay_conf_module_online,
    .get_domain_token = hv_conf_get_domain_token,
    .get_appliance_name = relay_conf_get_appliance_name,
    .max_cookie_length = 0,
    .get_cookie = nullptr,
    .set_cookie = nullptr,
    .inform_hq_state = relay_conf_inform_hq_state,
    .inform_hq_event = nullptr,
    .command_version = "1",
    .ap_read_file = relay_conf_ap_read_file,
    .ap_write_file = relay_conf_ap_write_file,
    .ap_control = relay_conf_ap_control,
    .ap_restart = relay_conf_ap_restart,
    .heartbeat_version = "1",
    .prepare_status = nullptr,
    .get_status = relay_conf_get_status,
    .get_fw_revision = relay_conf_get_fw_revision,
    .config_modified = relay_conf_config_modified,
    .module_param = nullptr,
    .feature_mask = relay_conf_feature_mask,
};

// ---------------------------------------------------------------------------
// Attach, detach, remote end
// ---------------------------------------------------------------------------

int relay_attach(StaticRelay* relay) {
  if (relay->type == RELAY_TYPE_DEVICE) {
    KX_syslog(KX_LOG_INFO, "Starting Device %s Relay: %s:%d --> %s:%d (max %d, tmo %d)", relay->protocol_text,
              text_or_empty(relay->remote_host), relay->remote_port, text_or_empty(relay->target_host),
              relay->target_port, relay->session_limit, relay->idle_timeout);
  }
  // The expanded name is allocated for the relay, kept as module_name and released by
  // relay_detach. The one from an earlier attach is freed first, as a device that went offline and
  // came back attaches again in the same slot.
  char* expanded = nullptr;
  const char* name = slave_serial_number(relay->serial, &expanded);
  KX_free(relay->module_name);
  relay->module_name = expanded;
  // A pre-approved relay announces version 0 in place of its module subtype.
  const std::uint16_t version = (relay->flags & RELAY_FLAG_PRE_APPROVED) != 0 ? 0 : relay->module_subtype;
  relay->module = name != nullptr ? hq_acm_attach_module(RELAY_MODULE_TYPE, version, name, &relay_conf_api,
                                                         &relay_ui_api, hq_net_main_handle(), relay)
                                  : nullptr;
  // Also reached when no name could be made. The slot stays in use with state FAILED; releasing it
  // is up to the caller, as relay_ping_response does.
  if (relay->module == nullptr) {
    KX_syslog(KX_LOG_ERROR, "Cannot attach relay %s", relay->serial);
    free_text(&relay->module_name);
    relay->state = RELAY_STATE_FAILED;
    return 0;
  }
  hq_driver_fast_tick(0);
  if (relay_debug(relay) != 0) KX_syslog(KX_LOG_DEBUG, "Attached relay %s,%d", relay->serial, relay->module->index);
  relay->state = RELAY_STATE_WAIT_SERVER;
  // Stays set until the link first reports an approval state to relay_conf_inform_hq_state.
  relay->flags |= RELAY_FLAG_ATTACH_PENDING;
  return 1;
}

int relay_attach_answer(StaticRelay* relay, std::uint8_t status) {
  if (status != 0) {
    relay->state = RELAY_STATE_FAILED;
    char text[64];
    std::snprintf(text, sizeof text, "%s on Corrano", status == 2 ? "Disabled" : "Rejected");
    // A refused master relay keeps its slot and reports the text through its agent status. Any
    // other relay is detached at once.
    if ((relay->carrow_flags & RELAY_CARROW_MASTER) != 0) {
      agent_update_status(relay->serial, -2, text);
    } else {
      KX_syslog(KX_LOG_ERROR, "%s Relay %s: %s", relay_kind_name(relay), relay->serial, text);
      // Must come before relay_detach, which frees the relay's texts and zeroes the slot, the
      // FAILED state set above included.
      add_failed_status(relay, "ATTN", "%s", text);
      relay_detach(relay, "rejected", 4, 0);
    }
    return 0;
  }
  // With no remote end to create the relay is up right away, but it becomes ready only if approval
  // is already there; otherwise relay_conf_inform_hq_state sets READY later.
  if (relay->type == RELAY_TYPE_SERVER || relay->remote_address == nullptr) {
    relay->state = RELAY_STATE_UP;
    if ((relay->flags & RELAY_FLAG_APPROVED) != 0) {
      relay->flags |= RELAY_FLAG_READY;
    } else {
      relay->flags &= ~RELAY_FLAG_READY;
    }
    return 0;
  }
  // The state stays as it was until approval arrives, and relay_conf_inform_hq_state then sends
  // the request for the remote end.
  if ((relay->flags & RELAY_FLAG_APPROVED) == 0) return 0;
  const int result = setup_remote_server(relay, nullptr, 0, relay->protocol);
  if (result == 0) {
    relay->state = RELAY_STATE_CREATING;
    return 0;
  }
  relay->state = RELAY_STATE_NOT_SENT;
  KX_syslog(KX_LOG_ERROR, "Failed to create remote end-point at %s:%u (err: %s)", text_or_empty(relay->remote_host),
            static_cast<unsigned>(relay->remote_port), "FAILED");
  return result;
}

int setup_remote_server(StaticRelay* relay, const UiAddress* address, std::uint16_t channel, int protocol) {
  if (relay_debug(relay) != 0) {
    KX_syslog(KX_LOG_DEBUG, "%s: setup_remote_server(%d,%u,%d)", relay->serial, protocol, static_cast<unsigned>(channel),
              relay->idle_timeout);
  }
  // Checked before the global channel is touched, so a relay without a module does not disturb it.
  if (relay->module == nullptr) return ACM_OFFLINE;
  // Set before the request, and to 0 for an ordinary remote end, so that a channel left from an
  // earlier request is not taken for this one.
  hq_acm_create_server_channel = channel;
  const int flags = channel != 0 ? 18 : (relay->ping != 0 ? 256 : 0);
  // The request carries 16 bits, so larger timeouts are capped instead of wrapping: 70000 becomes
  // 65535, where a plain cast would give 4464.
  const std::uint16_t timeout =
      relay->idle_timeout < 65535 ? static_cast<std::uint16_t>(relay->idle_timeout) : static_cast<std::uint16_t>(-1);
  return hq_acm_ui_create_remote_server(relay->module, address != nullptr ? address : relay->remote_address,
                                        static_cast<std::uint16_t>(protocol),
                                        static_cast<std::uint16_t>(relay->session_limit), flags, timeout);
}

int relay_remote_server_answer(StaticRelay* relay, std::uint8_t status) {
  // Success ends the CREATING state. READY is not touched here.
  if (status == 0) {
    relay->state = relay->type == RELAY_TYPE_SERVER ? RELAY_STATE_UP : RELAY_STATE_UP_REMOTE;
    return 0;
  }
  const int state = status + RELAY_STATE_SERVER_ERROR;
  // The state is stored in one byte, so the sum is capped at 255 instead of wrapping round to the
  // value of a healthy state. The log below uses the uncapped sum.
  relay->state = static_cast<std::uint8_t>(state > 255 ? 255 : state);
  // These errors are retried after 300 seconds. A countdown already running is left alone, so
  // relays that fail one after another cannot keep pushing the retry back.
  if ((status == 1 || status == 3 || status == 4 || status == 5) && hq_relay_retry_countdown <= 0) {
    hq_relay_retry_countdown = 300;
  }
  KX_syslog(KX_LOG_ERROR, "Failed to create remote end-point at %s:%u (err: %s)", text_or_empty(relay->remote_host),
            static_cast<unsigned>(relay->remote_port), relay_state_word(state));
  return 0;
}

void relay_detach(StaticRelay* relay, const char* reason, int code, int value) {
  // A cleared slot has no serial, which makes a second detach of the same relay do nothing.
  if (relay->serial == nullptr) return;
  if (relay_debug(relay) != 0) {
    KX_syslog(KX_LOG_DEBUG, "%s: relay_detach(%s,%d): %s", relay->serial,
              relay->protocol_text != nullptr ? relay->protocol_text : "-",
              relay->module != nullptr ? relay->module->index : -1, reason);
  }
  // The relay leaves its listeners before anything else goes, so no listener keeps an owner
  // pointing at a slot that is about to be zeroed.
  close_server_socks(relay);
  if (relay->udp_sessions != nullptr) {
    // Off the expiry list before its datagram sessions are freed, so the list does not lead to
    // freed sessions.
    relay_expiry_remove(relay);
    relay_free_udp_sessions(relay);
  }
  relay_ftp_free(relay);
  detach_module(relay, code, value);
  relay_free_backlog(relay);
  unregister_ping_targets(relay);
  for (char** text : {&relay->protocol_text, &relay->scheme, &relay->local_text, &relay->remote_text,
                      &relay->datagram_source, &relay->module_name, &relay->name, &relay->iface, &relay->comment,
                      &relay->source_text, &relay->target_host, &relay->remote_host}) {
    free_text(text);
  }
  // Freed this late because the steps above still use it, for instance in the log lines of
  // close_server_socks.
  KX_free(const_cast<char*>(relay->serial));
  KX_free(relay->remote_address);
  const int index = relay->index;
  // Nulls every pointer freed above and marks the slot as unused. The index belongs to the slot
  // rather than to the relay in it, so it is carried over.
  std::memset(static_cast<void*>(relay), 0, sizeof *relay);
  relay->index = index;
}

int relay_ping_response(void* owner, int up) {
  auto* relay = static_cast<StaticRelay*>(owner);
  if (up != 0) {
    KX_syslog(KX_LOG_INFO, "%s: Device %s online", relay->serial, inet_ntoa(relay->target.sin_addr));
    // A relay that still has its module needs nothing more. After a failed attach the slot is
    // given up and 1 returned, and the relay must not be used again.
    if (relay->module == nullptr && relay_attach(relay) == 0) {
      relay_detach(relay, "attach failed", 4, 0);
      return 1;
    }
    return 0;
  }
  // Only the module goes: the relay keeps its slot, texts and ping target, so that the next
  // positive answer can attach it again.
  relay->state = RELAY_STATE_DOWN;
  KX_syslog(KX_LOG_INFO, "%s: Device %s offline", relay->serial, inet_ntoa(relay->target.sin_addr));
  detach_module(relay, 4, 0);
  return 0;
}

int relay_active(void* owner) { return static_cast<StaticRelay*>(owner)->active_sessions > 0 ? 1 : 0; }

// ---------------------------------------------------------------------------
// Listening sockets
// ---------------------------------------------------------------------------

int open_server_sock(StaticRelay* relay, int protocol, int port) {
  // A loopback relay listens on the loopback address only; the hosting
  // address listens on every local address (its clients may arrive on any).
  std::uint32_t bind_ip = relay->target.sin_addr.s_addr;
  // Sharing compares the address after this change, so relays on the hosting address meet in the
  // same wildcard listener.
  if (protocol == 0 && bind_ip == hosting_ip()) bind_ip = 0;
  ServerListener** list = protocol == 0 ? &relay_tcp_listeners : &relay_udp_listeners;
  ServerListener* listener = nullptr;
  // A TCP port can be bound once per address, so a second relay on it joins the existing listener
  // as another owner. A datagram relay always gets a socket of its own.
  if (protocol == 0) {
    for (ServerListener* l = *list; l != nullptr; l = l->next) {
      if (l->port == port && l->bind_ip == bind_ip) {
        listener = l;
        break;
      }
    }
  }
  if (listener == nullptr) {
    const int fd = socket(AF_INET, protocol == 0 ? SOCK_STREAM : SOCK_DGRAM, 0);
    if (fd < 0) {
      KX_syslog(KX_LOG_ERROR, "%s: Failed to create server socket (%d)", relay->serial, errno);
      return 0;
    }
    const int on = 1;
    // Lets a rebuilt relay bind its port again while connections of its predecessor are still in
    // TIME_WAIT.
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(static_cast<std::uint16_t>(port));
    // Already in network byte order, unlike the port.
    sa.sin_addr.s_addr = bind_ip;
    if (bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
      KX_syslog(KX_LOG_ERROR, "%s: Failed to bind local address %s:%d (%d)", relay->serial,
                relay->target_host != nullptr ? relay->target_host : "*", port, errno);
      close(fd);
      return 0;
    }
    if (protocol == 0 && hq_server_listen(fd, 5) != 0) {
      KX_syslog(KX_LOG_ERROR, "%s: Cannot listen on server socket (%d)", relay->serial, errno);
      close(fd);
      return 0;
    }
    if (protocol != 0) KX_fcntl(fd, 4, 0x4000);
    listener = static_cast<ServerListener*>(KX_calloc(1, sizeof(ServerListener)));
    if (listener == nullptr) {
      close(fd);
      return 0;
    }
    listener->port = port;
    listener->bind_ip = bind_ip;
    listener->fd = fd;
    // Linked in before the owner exists, so that the failure path below can use free_listener,
    // which unlinks as well as closes.
    listener->next = *list;
    *list = listener;
  }
  auto* owner = static_cast<ListenerOwner*>(KX_calloc(1, sizeof(ListenerOwner)));
  if (owner == nullptr) {
    // A listener without owners was created by this call and goes again. One that others own stays
    // open for them.
    if (listener->owners == nullptr) free_listener(list, listener);
    return 0;
  }
  owner->relay = relay;
  owner->next = listener->owners;
  // The newest owner stands first. The relay's socket_flags are not set here: the caller has to
  // set the protocol's bit, because close_server_socks goes by those bits.
  listener->owners = owner;
  if (relay_debug(relay) != 0) {
    in_addr a{};
    a.s_addr = bind_ip;
    KX_syslog(KX_LOG_DEBUG, "%s: Listen #%d %s:%s:%u", relay->serial, listener->fd, protocol == 0 ? "TCP" : "UDP",
              inet_ntoa(a), static_cast<unsigned>(port));
  }
  return 1;
}

void close_server_socks(StaticRelay* relay) {
  // Goes by the flag rather than searching both lists. One pass drops the relay from all its ports
  // of that protocol.
  if ((relay->socket_flags & RELAY_SOCK_TCP) != 0) {
    if (relay_debug(relay) != 0) KX_syslog(KX_LOG_DEBUG, "%s: close_server_sock", relay->serial);
    leave_listeners(&relay_tcp_listeners, relay);
  }
  if ((relay->socket_flags & RELAY_SOCK_UDP) != 0) {
    if (relay_debug(relay) != 0) KX_syslog(KX_LOG_DEBUG, "%s: close_server_sock", relay->serial);
    leave_listeners(&relay_udp_listeners, relay);
  }
  // Cleared so that a second call finds nothing to leave; other bits of socket_flags are kept.
  relay->socket_flags &= static_cast<std::uint8_t>(~(RELAY_SOCK_TCP | RELAY_SOCK_UDP));
}
