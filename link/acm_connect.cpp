// The connection manager: start of a link, the fallback order of protocol
// rows and servers, the dial of each choice, the cannot-connect count that
// the owning module hears about, shutdown with its disconnect message, the
// re-enable after a server-side disable, and the active server setup.
#include "link/acm_connect.h"

#include <cstdio>
#include <cstring>

#include "core/lib/kx_syslog.h"
#include "core/store/params.h"
#include "crypto/hq_crypto.h"
#include "link/acm_module.h"
#include "link/hq_conf.h"
#include "link/hq_net.h"
#include "link/link.h"
#include "link/proxy_auth.h"
#include "link/test_hooks.h"

// The first messages after the TCP connection belong to the handshake, the
// HTTP upgrade and the DNS fallback.
const AcmProtocol acm_protocols[ACM_PROTOCOL_ROWS] = {
    {"Auto", -1, 0, nullptr},
    {"ACM PXP", 0, 0, send_tls_hello},
    {"TLS", 0, 443, send_tls_hello},
    {"TLS over HTTP", 0, 80, send_http_upgrade},
    {"TLS via WEBPROXY", 1, 443, send_tls_hello},
    {"TLS over HTTP via WEBPROXY", 1, 80, send_http_upgrade},
    {"HTTP Fallback", 0, 80, nullptr},
    {"DNS over HTTP", 0, 80, send_dns_query},
    {"DNS over HTTP via PROXY", 1, 80, send_dns_query},
};

DriverInfo hq_driver_info{};

char hq_acm_server_address[256] = "";
int hq_acm_server_port = 0;
int hq_acm_protocol = 0;
int hq_acm_connected_via_proxy = 0;
char hq_acm_proxy_address[256] = "";
int hq_acm_proxy_port = 0;
int hq_acm_connected_tcp_port = 0;
// Has to start equal to kCannotConnectReportAbove; a lower start would hold back the first report.
int hq_acm_cannot_connect_count = 60;
int hq_acm_use_min_delay = 0;
int hq_acm_no_min_delay = 0;
int hq_acm_min_delay_period = 0;
// Below 0 neither hq_acm_initialize nor hq_acm_reenable gets past it. Above 0 a primary link may
// still start while a secondary one is refused, and hq_acm_reenable clears it.
int hq_acm_appliance_disabled = 0;
int hq_acm_server_unknown = 0;

namespace {

// A failed full round is reported when the counter passes this, so the first
// one after a start or a success at once and then every 61st.
constexpr int kCannotConnectReportAbove = 60;

// Replaces start, shutdown and re-enable in tests; a null script, or a null entry in it, leaves
// the real code running.
const HqAcmTestScript* g_script = nullptr;

// The owner is the first entry of the link's module table, which is why loops over the other
// modules start at 1.
AcmModule* owner_of(NetHandle* link) { return hq_acm_link_modules(link); }

// The Auto row holds -1 and a row outside the table is no proxy row, so both give false.
bool row_via_proxy(int row) {
  return row >= 0 && row < ACM_PROTOCOL_ROWS && acm_protocols[row].via_proxy > 0;
}

// Reports a server state to the link's own callback or the owning module;
// false when neither takes it (the caller writes the default line).
bool report_state(NetHandle* link, int state, int argument) {
  // The link's own callback goes first, and the owning module then hears nothing.
  if (link->state_callback != nullptr) {
    link->state_callback(link, state, argument);
    return true;
  }
  AcmModule* owner = owner_of(link);
  if (owner != nullptr && owner->conf != nullptr && owner->conf->inform_hq_state != nullptr) {
    owner->conf->inform_hq_state(owner, state, argument);
    return true;
  }
  return false;
}

// Null and empty text count as equal, so a missing proxy user does not look like a change against
// a stored empty one.
bool same_text(const char* a, const char* b) {
  return std::strcmp(a != nullptr ? a : "", b != nullptr ? b : "") == 0;
}

void copy_name(char* out, const char* text) {
  std::snprintf(out, HQ_NET_NAME_SIZE, "%.255s", text != nullptr ? text : "");
}

// A row that no longer fits is dropped silently; a new row in hq_acm_prepare_net_handle needs
// HQ_NET_FALLBACK_SLOTS to be large enough.
void append_row(NetHandle* link, int row) {
  if (link->fallback_count < HQ_NET_FALLBACK_SLOTS) link->fallback[link->fallback_count++] = row;
}

// Moves the delay counter on by one primary start. From 0 it runs 3, 2, 1, 0 and round again; a
// negative value goes to 1 first. hq_acm_no_min_delay holds it at 0 and clears the period too.
void step_min_delay() {
  if (hq_acm_no_min_delay != 0) {
    hq_acm_min_delay_period = 0;
    hq_acm_use_min_delay = 0;
  } else if (hq_acm_use_min_delay < 0) {
    hq_acm_use_min_delay = 1;
  } else {
    hq_acm_use_min_delay = hq_acm_use_min_delay - 1 < 0 ? 3 : hq_acm_use_min_delay - 1;
  }
}

}  // namespace

// ---------------------------------------------------------------------------
// Settings of a link
// ---------------------------------------------------------------------------

void hq_acm_init_net_handle(NetHandle* link, int secondary) {
  // These pointers lead into the link's own arrays, so a bytewise copy of a NetHandle would still
  // point at the names of the first one.
  link->server_names[0] = link->server_name[0];
  link->server_names[1] = link->server_name[1];
  link->rx_phase = 0;
  link->rx_count = 0;
  link->state = ACM_STATE_IDLE;
  if (link->cipher != nullptr) {
    std::memset(link->cipher->out_iv, 0, sizeof link->cipher->out_iv);
    std::memset(link->cipher->in_iv, 0, sizeof link->cipher->in_iv);
  }
  // A callback set before hq_acm_initialize is lost here, and reports then go to the owning
  // module.
  link->state_callback = nullptr;
  link->secondary = static_cast<std::uint8_t>(secondary != 0 ? 1 : 0);
  link->server_index = 0;
  // With a count of 0 the next hq_acm_setup_net_handle that has a server name sees a change, which
  // makes read_hq_configuration rebuild the fallback list cleared below.
  link->server_count = 0;
  link->configured_protocol = 0;
  std::memset(link->fallback, 0, sizeof link->fallback);
  link->fallback_count = 0;
  link->rounds = 0;
  link->proxy_port = 0;
  link->protocol_level = 0;
  link->init_retry = 0;
  link->response_timer = 0;
  link->ping_countdown = 0;
  // Zero selects the default, and a larger setting is cut to 65535, so 70000 becomes 65535.
  link->ping_timeout = hq_acm_setting_ping_timeout > 0
                           ? static_cast<int>(hq_acm_setting_ping_timeout > 65535
                                                  ? 65535
                                                  : hq_acm_setting_ping_timeout)
                           : HQ_DEFAULT_PING_TIMEOUT;
  link->tls = nullptr;
  link->ui_mode = 0;
}

// Stores the settings only if something differs and returns 1 then; the caller must follow with
// hq_acm_prepare_net_handle, as the fallback list still belongs to the old settings. A given name1
// wins over names2.
int hq_acm_setup_net_handle(NetHandle* link, const char (*names2)[256], const char* name1, int port,
                            int configured_protocol, const char* proxy_host, int proxy_port,
                            const char* proxy_user, const char* proxy_password) {
  const char* names[2] = {nullptr, nullptr};
  int count = 0;
  if (name1 != nullptr) {
    names[count++] = name1;
  } else if (names2 != nullptr) {
    for (int i = 0; i < 2; ++i) {
      // Empty names are skipped and the rest move up: an empty first and a filled second entry
      // give one server at index 0.
      if (names2[i][0] != '\0') names[count++] = names2[i];
    }
  }
  const char* host = proxy_host != nullptr ? proxy_host : "";
  const bool proxied = host[0] != '\0';

  bool changed = count != link->server_count || port != link->port ||
                 configured_protocol != link->configured_protocol ||
                 !same_text(host, link->proxy_host);
  for (int i = 0; i < count && !changed; ++i) {
    // Compares no more than copy_name stores, otherwise an overlong name would look changed on
    // each call. The count was compared first, so both sides have an entry i.
    changed = std::strncmp(names[i], link->server_name[i], HQ_NET_NAME_SIZE - 1) != 0;
  }
  // Proxy port and login matter only with a proxy host. Without one their old values stay in the
  // link, but the empty host keeps proxy rows out of the list.
  if (!changed && proxied) {
    changed = proxy_port != link->proxy_port || !same_text(proxy_user, link->proxy_user) ||
              !same_text(proxy_password, link->proxy_password);
  }
  if (!changed) return 0;

  for (int i = 0; i < count; ++i) copy_name(link->server_name[i], names[i]);
  link->server_count = count;
  link->port = port;
  link->configured_protocol = configured_protocol;
  copy_name(link->proxy_host, host);
  if (proxied) {
    link->proxy_port = proxy_port;
    copy_name(link->proxy_user, proxy_user);
    copy_name(link->proxy_password, proxy_password);
  }
  return 1;
}

// Builds the order of rows to try. Auto with a proxy and a port gives TLS_PROXY, TLS_HTTP_PROXY,
// TLS, TLS_HTTP, PXP; a direct choice goes first itself and the proxy rows go last. The two proxy
// rows must stay neighbours, because hq_acm_connected skips them as a pair.
void hq_acm_prepare_net_handle(NetHandle* link) {
  const int p = link->configured_protocol;
  const bool proxy_set = link->proxy_host[0] != '\0' && link->proxy_port > 0;
  link->server_index = 0;
  link->fallback_count = 0;
  bool proxy_rows = false;
  const bool direct = p >= 0 && p < ACM_PROTOCOL_ROWS && acm_protocols[p].via_proxy == 0;
  // Auto, the proxy rows and values outside the table all come here. Without a usable proxy they
  // add nothing, and the list starts with the direct rows below.
  if (!direct) {
    if (proxy_set) {
      append_row(link, p == ACM_PROTO_TLS_HTTP_PROXY ? ACM_PROTO_TLS_HTTP_PROXY : ACM_PROTO_TLS_PROXY);
      append_row(link, p == ACM_PROTO_TLS_HTTP_PROXY ? ACM_PROTO_TLS_PROXY : ACM_PROTO_TLS_HTTP_PROXY);
      proxy_rows = true;
    }
  } else if (!(p == ACM_PROTO_PXP && link->port <= 0)) {
    append_row(link, p);
  }
  if (p != ACM_PROTO_TLS) append_row(link, ACM_PROTO_TLS);
  if (p != ACM_PROTO_TLS_HTTP) append_row(link, ACM_PROTO_TLS_HTTP);
  if (p != ACM_PROTO_PXP && link->port > 0) append_row(link, ACM_PROTO_PXP);
  if (!proxy_rows && proxy_set) {
    append_row(link, ACM_PROTO_TLS_PROXY);
    append_row(link, ACM_PROTO_TLS_HTTP_PROXY);
  }
}

// Mode 0 checks the identity alone; other modes read the server and proxy settings first. In
// changed, bit 0x1 means new connection settings and bit 0x2 a stored identity. On a failure
// changed is not written, although the link may already hold the new settings.
int read_hq_configuration(AcmModule* module, NetHandle* link, int mode, int* changed) {
  int bits = 0;
  link->host_unknown[0] = 0;
  link->host_unknown[1] = 0;
  if (mode != 0) {
    char names[2][256] = {};
    int port = HQ_DEFAULT_SERVER_PORT;
    int protocol = 0;
    int r = hq_conf_get_server_address(link, names, &port, &protocol);
    if (r != 0) {
      KX_syslog(KX_LOG_ERROR, "hq_conf_read_acm_param failed.");
      return r;
    }
    char host[256] = "";
    char user[256] = "";
    char password[256] = "";
    int proxy_port = HQ_DEFAULT_PROXY_PORT;
    r = hq_conf_get_proxy_config(link, host, &proxy_port, user, password);
    if (r != 0) {
      KX_syslog(KX_LOG_ERROR, "hq_conf_read_acm_param failed.");
      return r;
    }
    // The first server is required; a second one alone is not enough.
    if (names[0][0] == '\0') return HQ_RESULT_NO_SERVER;
    if (hq_acm_setup_net_handle(link, names, nullptr, port, protocol, host, proxy_port, user,
                                password) != 0) {
      hq_acm_prepare_net_handle(link);
      bits |= 0x1;
    }
  }
  // The identity callbacks are required of every owning module; one that has
  // none cannot be announced to the server.
  if (module == nullptr || module->conf == nullptr || module->conf->get_domain_token == nullptr ||
      module->conf->get_appliance_name == nullptr) {
    return HQ_RESULT_NO_SERVER;
  }
  char token[ACM_IDENTITY_SIZE] = "";
  char name[ACM_IDENTITY_SIZE] = "";
  int r = module->conf->get_domain_token(module, token);
  if (r == 0) r = module->conf->get_appliance_name(module, name);
  if (r != 0) {
    KX_syslog(KX_LOG_ERROR, "hq_conf_read_acm_param failed.");
    return r;
  }
  // The callbacks filled fixed buffers, so the end is forced before the texts are compared.
  token[ACM_IDENTITY_SIZE - 1] = '\0';
  name[ACM_IDENTITY_SIZE - 1] = '\0';
  if (token[0] == '\0' || name[0] == '\0') return HQ_RESULT_NO_SERVER;
  // A positive mode stores the identity and sets the bit even when nothing differs; 0 and -1 do so
  // only on a difference.
  if (mode > 0 || std::strcmp(token, module->domain_token) != 0 ||
      std::strcmp(name, module->appliance_name) != 0) {
    std::memcpy(module->domain_token, token, sizeof token);
    std::memcpy(module->appliance_name, name, sizeof name);
    bits |= 0x2;
  }
  if (changed != nullptr) *changed = bits;
  return 0;
}

// ---------------------------------------------------------------------------
// Starting, dialling, moving on
// ---------------------------------------------------------------------------

int hq_acm_initialize(NetHandle* link, int type, int secondary) {
  // Runs before the test below because it may install the script.
  link_test_read_environment_script();
  if (g_script != nullptr && g_script->initialize != nullptr) {
    return g_script->initialize(link, type, secondary);
  }
  KX_syslog(KX_LOG_DEBUG, "Initiate HQ connection");
  hq_net_terminate(link);
  // Zeroed before hq_acm_init_net_handle reads it, so a timeout left from an earlier connection is
  // not carried over.
  hq_acm_setting_ping_timeout = 0;
  // The delay counter and proxy login state are shared, so a secondary link must not step or
  // restart them.
  if (secondary == 0) {
    step_min_delay();
    proxy_auth_new_start();
  }
  int r = hq_net_initialize(link, type);
  if (r != 0) return r;
  hq_acm_init_net_handle(link, secondary);
  if (secondary == 0) hq_acm_features = 0;

  AcmModule* owner = owner_of(link);
  int changed = 0;
  if (hq_acm_appliance_disabled != 0) {
    if (hq_acm_appliance_disabled < 0 || secondary != 0) return HQ_RESULT_DISABLED;
    // Goes on as in the normal case, except that the identity is stored only when it differs.
    r = read_hq_configuration(owner, link, -1, &changed);
  } else {
    r = read_hq_configuration(owner, link, 1, &changed);
  }
  if (r != 0) return r;

  // owner cannot be null here: read_hq_configuration fails with HQ_RESULT_NO_SERVER for a null
  // module.
  owner->max_sessions = 0;
  if (owner->ui != nullptr && owner->ui->initialize != nullptr) {
    int max_sessions = 0;
    r = owner->ui->initialize(owner, &max_sessions);
    if (r != 0) return r;
    owner->max_sessions = static_cast<std::uint32_t>(max_sessions);
  }

  link->state = ACM_STATE_CONNECTING;
  owner->heartbeat_state = ACM_HEARTBEAT_WANTED;
  link->protocol = link->fallback_count > 0 ? link->fallback[0] : ACM_PROTO_AUTO;
  link->rounds = 0;
  link->server_index = 0;
  if (link->port < 0) return 4;
  report_state(link, HQ_STATE_CONNECTING, 0);
  if (link->automatic != 0) return hq_net_multi_connect();
  return hq_acm_connected(link, net_proto_connect(link));
}

// Dials the current server on the current row. The hq_acm_ globals are filled before the dial, so
// after a failure they describe the last attempt. A row or server index out of range returns 4 and
// leaves them alone.
int net_proto_connect(NetHandle* link) {
  const int row = link->protocol;
  if (row < 0 || row >= ACM_PROTOCOL_ROWS || link->server_index < 0 ||
      link->server_index >= link->server_count) {
    return 4;
  }
  const AcmProtocol& p = acm_protocols[row];
  const char* server = link->server_names[link->server_index];
  copy_name(hq_acm_server_address, server);
  // A fixed port of the row wins over the configured one: the TLS row uses 443, the PXP row
  // link->port. Through a proxy this stays the server's port, while the dial goes to the proxy's.
  hq_acm_server_port = p.port != 0 ? p.port : link->port;
  hq_acm_protocol = row;
  const char* host = server;
  int port = hq_acm_server_port;
  if (p.via_proxy > 0) {
    hq_acm_connected_via_proxy = 1;
    copy_name(hq_acm_proxy_address, link->proxy_host);
    hq_acm_proxy_port = link->proxy_port;
    host = link->proxy_host;
    port = link->proxy_port;
  } else {
    hq_acm_connected_via_proxy = 0;
    hq_acm_proxy_address[0] = '\0';
    hq_acm_proxy_port = 0;
  }
  link->state = ACM_STATE_CONNECTING;
  hq_acm_connected_tcp_port = port;
  const int r = hq_net_connect(link, host, port);
  // Only a direct dial of the main link says anything about the server's name; through a proxy the
  // host looked up is the proxy, so the flag keeps its value.
  if (p.via_proxy <= 0 && link->link_type == HQ_LINK_MAIN) {
    hq_acm_server_unknown = r == HQ_RESULT_HOST_NOT_FOUND ? 1 : 0;
  }
  return r;
}

// Turns the list left by one, so the failed row becomes the last: 4, 5, 2, 3 becomes 5, 2, 3, 4.
// The new first row is the current protocol.
void net_proto_failed(NetHandle* link) {
  const int n = link->fallback_count;
  if (n <= 0) return;
  const int first = link->fallback[0];
  for (int i = 1; i < n; ++i) link->fallback[i - 1] = link->fallback[i];
  link->fallback[n - 1] = first;
  link->protocol = link->fallback[0];
}

// Takes the result of a dial or of a later failure and keeps dialling until one succeeds or the
// rounds are used up. On success it sends the row's first message. link->protocol must be a valid
// row on entry with 0, as it indexes the table.
int hq_acm_connected(NetHandle* link, int result) {
  while (result != 0) {
    if (link->state == ACM_STATE_CONNECTING && row_via_proxy(link->protocol)) {
      // The proxy itself is unreachable: no server can be tried through it.
      if (link->fallback_count > 1 && row_via_proxy(link->fallback[1])) net_proto_failed(link);
      link->server_index = link->server_count;
    } else if (result == HQ_RESULT_HOST_NOT_FOUND && link->server_index >= 0 &&
               link->server_index < 2) {
      // Keeps this server from being tried on the later rows until read_hq_configuration clears
      // the mark.
      link->host_unknown[link->server_index] = 1;
    }
    int next = link->server_index + 1;
    for (;;) {
      while (next < link->server_count && link->host_unknown[next] != 0) ++next;
      if (next < link->server_count) break;
      // Servers used up for this row: the next row, from the first server.
      net_proto_failed(link);
      next = 0;
      ++link->rounds;
      // rounds is kept in the link, so failures reported by separate calls add up;
      // hq_acm_initialize sets it back to 0.
      if (link->rounds >= link->fallback_count) {
        link->server_index = 0;
        ++hq_acm_cannot_connect_count;
        if (hq_acm_cannot_connect_count > kCannotConnectReportAbove) {
          if (!report_state(link, HQ_STATE_CANNOT_CONNECT, hq_acm_cannot_connect_count)) {
            KX_syslog(KX_LOG_ERROR, "Cannot connect to Corrano");
          }
          // Reset even if only the log line was written, so the log is held back in the same way
          // as the callback.
          hq_acm_cannot_connect_count = 0;
        }
        return result;
      }
    }
    link->server_index = next;
    link->protocol = link->fallback[0];
    result = net_proto_connect(link);
  }
  // Back at the threshold, so the next failed search after this success is reported without
  // waiting.
  hq_acm_cannot_connect_count = kCannotConnectReportAbove;
  // On a proxy row the proxy must first be asked for the way to the server; the row's own first
  // message is not sent from here.
  if (row_via_proxy(link->protocol)) return send_wpx_connect(link, nullptr, 2);
  log_using_protocol(link);
  const AcmProtocol& p = acm_protocols[link->protocol];
  return p.first_message != nullptr ? p.first_message(link) : 0;
}

bool hq_acm_report_state(NetHandle* link, int state, int argument) {
  return report_state(link, state, argument);
}

// ---------------------------------------------------------------------------
// Shutdown and re-enable
// ---------------------------------------------------------------------------

int hq_acm_shutdown(NetHandle* link, std::uint8_t reason, int value) {
  // Says goodbye while the connection still stands: first the connected or connecting modules that
  // are online, then the owner, and only then is the link taken down. A link that is not
  // operational skips the messages.
  if (g_script != nullptr && g_script->shutdown != nullptr) {
    return g_script->shutdown(link, reason, value);
  }
  KX_syslog(KX_LOG_DEBUG, "Shutdown HQ connection");
  if (link->secondary == 0) hq_acm_features = 0;
  if (link->state == ACM_STATE_IDLE) return 0;
  AcmModule* owner = owner_of(link);
  if (link->state == ACM_STATE_OPERATIONAL) {
    AcmModule* table = hq_acm_link_modules(link);
    const int slots = hq_acm_module_slots(link);
    for (int i = 1; i < slots; ++i) {
      AcmModule* m = &table[i];
      // Cleared for each slot from 1 on, before the test that picks the modules to disconnect.
      m->reconfigure = 0;
      if (m->conf != nullptr &&
          (m->slave_state == ACM_SLAVE_CONNECTING || m->slave_state == ACM_SLAVE_CONNECTED) &&
          m->online != 0) {
        send_slave_disconnect(m, reason, value);
      }
    }
    report_state(link, HQ_STATE_DOWN, 0);
    send_disconnect(owner, reason, value);
  }
  // Set before the cleanup, so a further shutdown call returns at the idle test above.
  link->state = ACM_STATE_IDLE;
  cleanup_module(owner);
  hq_net_terminate(link);
  return 0;
}

// Only clears the way and starts no connection; hq_acm_initialize has to follow.
int hq_acm_reenable(NetHandle* link) {
  if (g_script != nullptr && g_script->reenable != nullptr) return g_script->reenable(link);
  if (hq_acm_appliance_disabled < 0) return HQ_RESULT_DISABLED;
  if (hq_acm_appliance_disabled > 0) {
    hq_acm_appliance_disabled = 0;
    link->state = ACM_STATE_IDLE;
  }
  // Makes the next read of the settings count as changed, so the fallback list is built anew even
  // if the server is the same.
  link->server_count = 0;
  return 0;
}

// Returns 1 for module 0, which is re-enabled through its link. Other modules get 0, also when
// they were not disabled and nothing changed.
int hq_acm_reenable_sub_module(AcmModule* module) {
  if (module->index == 0) return 1;
  if (module->slave_state == ACM_SLAVE_REMOTE_DISABLED) module->slave_state = ACM_SLAVE_NEW;
  return 0;
}

// ---------------------------------------------------------------------------
// The active server setup
// ---------------------------------------------------------------------------

int HqSetupGetActive(HqSetup* setup, int flag) {
  std::snprintf(setup->setup_name, sizeof setup->setup_name, "[Active]");
  std::snprintf(setup->server, sizeof setup->server, "%s", get_param(PARAM_SERVER));
  std::snprintf(setup->name, sizeof setup->name, "%s", get_param(PARAM_NAME));
  std::snprintf(setup->domain, sizeof setup->domain, "%s", get_param(PARAM_DOMAIN));
  const unsigned protocol = get_iparam(PARAM_PROTOCOL);
  // Values above 6 become Auto, so the two DNS rows, 7 and 8, are not reported as a chosen
  // protocol.
  setup->protocol = static_cast<std::uint8_t>(protocol > 6 ? 0 : protocol);
  std::snprintf(setup->proxy_address, sizeof setup->proxy_address, "%s",
                get_param(PARAM_PROXY_ADDRESS));
  // With flag set, an address starting with # is handed out as no proxy; without it the stored
  // text is returned unchanged.
  if (flag != 0 && setup->proxy_address[0] == '#') setup->proxy_address[0] = '\0';
  std::snprintf(setup->proxy_user, sizeof setup->proxy_user, "%s", get_param(PARAM_PROXY_USER));
  std::snprintf(setup->proxy_pass, sizeof setup->proxy_pass, "%s", get_param(PARAM_PROXY_PASS));
  setup->spare_int = 0;
  setup->disabled = 0;
  setup->spare = 0;
  return 0;
}

// Writes only the parameters that differ and returns how many. 0 means either that nothing
// differed or that server, name or domain was empty; the disabled field only changes the wording
// of the log line.
int HqSetupSetActive(const HqSetup* setup) {
  if (setup->server[0] == '\0' || setup->name[0] == '\0' || setup->domain[0] == '\0') {
    KX_syslog(KX_LOG_ERROR, "Cannot activate HQ Setup '%.*s': %s", HQ_SETUP_TEXT,
              setup->setup_name, setup->disabled != 0 ? "disabled" : "incomplete");
    return 0;
  }
  constexpr int kKeep = 2;
  constexpr int kSave = 0;
  struct TextValue {
    int id;
    const char* text;
  };
  const TextValue texts[] = {
      {PARAM_SERVER, setup->server},          {PARAM_NAME, setup->name},
      {PARAM_DOMAIN, setup->domain},          {PARAM_PROXY_ADDRESS, setup->proxy_address},
      {PARAM_PROXY_USER, setup->proxy_user},  {PARAM_PROXY_PASS, setup->proxy_pass},
  };
  int written = 0;
  for (const TextValue& v : texts) {
    // A field may fill its whole size without a terminating zero, so its length is bounded here
    // and in the log line above.
    const int length = static_cast<int>(strnlen(v.text, HQ_SETUP_TEXT));
    if (std::strncmp(get_param(v.id), v.text, static_cast<std::size_t>(length)) == 0 &&
        get_param(v.id)[length] == '\0') {
      continue;
    }
    NCLVerifySetItem(nullptr, kKeep, 0, v.id, v.text, length);
    ++written;
  }
  if (get_iparam(PARAM_PROTOCOL) != setup->protocol) {
    const std::uint8_t protocol = setup->protocol;
    NCLVerifySetItem(nullptr, kKeep, 0, PARAM_PROTOCOL, &protocol, 1);
    ++written;
  }
  if (written > 0) {
    // The server is written again with kSave after the kKeep writes, once and only if something
    // changed. This call is not part of the returned count.
    NCLVerifySetItem(nullptr, kSave, 0, PARAM_SERVER, setup->server,
                     static_cast<int>(strnlen(setup->server, HQ_SETUP_TEXT)));
  }
  return written;
}

// ---------------------------------------------------------------------------
// Test hooks
// ---------------------------------------------------------------------------

void hq_acm_test_set_script(const HqAcmTestScript* script) { g_script = script; }

// Puts the globals of the link back to their starting values; an installed script and
// hq_driver_info stay.
void hq_acm_test_reset() {
  hq_acm_server_address[0] = '\0';
  hq_acm_server_port = 0;
  hq_acm_protocol = 0;
  hq_acm_connected_via_proxy = 0;
  hq_acm_proxy_address[0] = '\0';
  hq_acm_proxy_port = 0;
  hq_acm_connected_tcp_port = 0;
  hq_acm_cannot_connect_count = kCannotConnectReportAbove;
  hq_acm_use_min_delay = 0;
  hq_acm_no_min_delay = 0;
  hq_acm_min_delay_period = 0;
  hq_acm_appliance_disabled = 0;
  hq_acm_server_unknown = 0;
}
