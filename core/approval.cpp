// Server approval, access level and the loop services (see approval.h).
#include "core/approval.h"

#include <arpa/inet.h>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <netinet/in.h>

#include "core/net/ios.h"
#include "core/lib/kx_alloc.h"
#include "core/lib/kx_syslog.h"
#include "core/main_loop.h"
#include "core/store/params.h"
#include "agents/agents.h"
#include "link/link.h"
#include "relays/relay_manager.h"

// Derives what the appliance may run from its parameters and acts on the state of the server link.
// The access level calculation fills hq_access, and the start of agents and relays reads it later,
// so the level must be computed with a mode pointer before relays can start. When a link is
// accepted, its server is described in text, then either the link's own callback takes over or the
// connection is logged and the appliance id and host name the server sent are saved. Link state is
// shared through hq_loop. Small helpers prepare device sockets and sub-module serials.
std::uint32_t hq_access = 0;

namespace {

constexpr int kDefaultServerPort = 11444;
constexpr int kDefaultProxyPort = 8080;
constexpr int kProtocolAcm = 1;

// Protocols 4 and 5 share the schemes of 2 and 3; they are the two for which describe_connection
// also looks up a proxy.
const char* scheme_of(int protocol) {
  if (protocol == 3 || protocol == 5) return "http";
  if (protocol == 2 || protocol == 4) return "tls";
  return "acm";
}

void record_local_address() {
  // Cleared first, so every early return leaves length 0, meaning no address, instead of one from
  // an earlier connection.
  hq_loop.local_length = 0;
  if (acm_socket == nullptr || acm_socket->fd < 0) return;
  sockaddr_in addr{};
  socklen_t len = sizeof addr;
  if (getsockname(acm_socket->fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0 ||
      addr.sin_family != AF_INET) {
    return;
  }
  addr.sin_port = 0;
  hq_loop.local_address = addr;
  hq_loop.local_length = static_cast<int>(sizeof addr);
}

// The description of an accepted connection: scheme://server[:port][ via
// proxy:port][ (not default)], or "" when the server cannot be read.
void describe_connection(NetHandle* link, int server_index, int protocol, char* text,
                         std::size_t size) {
  // Set before any lookup, so the early return on a failed configuration read leaves an empty
  // text.
  text[0] = '\0';
  char server[256] = "";
  char proxy[256] = "";
  int port = kDefaultServerPort;
  int proxy_port = kDefaultProxyPort;
  int configured = 0;
  const bool automatic = hq_net_main_link_automatic() != 0;
  if (automatic) {
    // The precision stops the copy at the size of the field, so a field filled to its last byte
    // needs no terminating NUL.
    std::snprintf(server, sizeof server, "%.*s", static_cast<int>(sizeof active_conn.server),
                  active_conn.server);
    protocol = active_conn.protocol;
    if (protocol == kProtocolAcm) port = ntohs(active_conn.address.sin_port);
    std::snprintf(proxy, sizeof proxy, "%.*s", static_cast<int>(sizeof active_conn.proxy),
                  active_conn.proxy);
    proxy_port = active_conn.proxy_port;
  } else {
    char names[2][256] = {};
    if (hq_conf_get_server_address(link, names, &port, &configured) != 0) return;
    // Any index other than 1 selects the first configured name.
    const int i = server_index == 1 ? 1 : 0;
    std::snprintf(server, sizeof server, "%s", names[i]);
    if (protocol == 4 || protocol == 5) {
      char user[256];
      char password[256];
      hq_conf_get_proxy_config(link, proxy, &proxy_port, user, password);
      std::memset(password, 0, sizeof password);
    }
  }
  const char* scheme = scheme_of(protocol);
  int n = std::snprintf(text, size, "%s://%s", scheme, server);
  auto append = [&](const char* format, auto... args) {
    if (n >= 0 && static_cast<std::size_t>(n) < size) {
      const int m = std::snprintf(text + n, size - static_cast<std::size_t>(n), format, args...);
      if (m > 0) n += m;
    }
  };
  if (std::strcmp(scheme, "acm") == 0) append(":%d", port);
  if (proxy[0] != '\0') append(" via %s:%d", proxy, proxy_port);
  if (!automatic && configured != 0 && configured != protocol) append("%s", " (not default)");
}

// An id of 0 or an empty name counts as not sent and leaves the saved value alone. A value equal
// to the saved one is not written again.
void adopt_server_values() {
  std::uint32_t saved_id = 0;
  int rc = NCLGetItem32(nullptr, PARAM_HQ_APPLIANCE_ID, &saved_id);
  if (rc != 0) {
    saved_id = 0;
    KX_syslog(KX_LOG_DEBUG, "NCLGetItem32(KELVO_SUBJECT, KELVO_HQ_APPLIANCE_ID) failed: %d", rc);
  }
  char saved_name[256] = "";
  char raw[1024] = "";
  if (param_buffer_size(PARAM_HQ_DNS_NAME) < static_cast<int>(sizeof raw) &&
      (rc = NCLGetStringArray(nullptr, PARAM_HQ_DNS_NAME, raw)) == 0) {
    std::snprintf(saved_name, sizeof saved_name, "%.*s", static_cast<int>(sizeof saved_name - 1), raw);
  } else {
    KX_syslog(KX_LOG_DEBUG, "NCLGetItem32(KELVO_SUBJECT, KELVO_SERVER) failed: %d", rc);
  }

  const std::uint32_t id = hq_acm_appliance_id;
  if (id == 0) {
    KX_syslog(KX_LOG_WARN, "Did NOT get HQ appliance ID from HQ. Using saved 0x%08X", saved_id);
  } else if (id != saved_id) {
    KX_syslog(KX_LOG_DEBUG, "New appliance iD: 0x%08X (old was 0x%08X)", id, saved_id);
    if (NCLVerifySetItem(nullptr, 0, 0, PARAM_HQ_APPLIANCE_ID, &id, sizeof id) != 0) {
      KX_syslog(KX_LOG_ERROR, "Cannot set KELVO_HQ_APPLIANCE_ID to %u", id);
    }
  }

  // One byte longer than the source, which may fill its whole array without a NUL.
  char name[sizeof hq_acm_public_hostname + 1];
  std::snprintf(name, sizeof name, "%.*s", static_cast<int>(sizeof hq_acm_public_hostname),
                hq_acm_public_hostname);
  if (name[0] == '\0') {
    KX_syslog(KX_LOG_WARN, "Did NOT get HQ public DNS name from HQ. Using old \"%s\"", saved_name);
  } else if (std::strcmp(name, saved_name) != 0) {
    KX_syslog(KX_LOG_DEBUG, "New HQ Public DNS name: \"%s\" (old \"%s\")", name, saved_name);
    if (NCLVerifySetItem(nullptr, 0, 0, PARAM_HQ_DNS_NAME, name, static_cast<int>(std::strlen(name))) != 0) {
      KX_syslog(KX_LOG_ERROR, "Cannot set KELVO_HQ_DNSNAME to \"%s\"", name);
    }
  }
}

}  // namespace

std::uint8_t kelvo_access_level(int* override_flag, char* mode) {
  auto level = static_cast<std::uint8_t>(get_iparam(PARAM_ACCESS_LEVEL));
  auto tvx = static_cast<std::uint8_t>(get_iparam(PARAM_ACCESS_TVX));
  const auto force = static_cast<std::uint8_t>(get_iparam(PARAM_FORCE_ACCESS));
  if (force != 0) {
    // The parameter holds the forced level plus one, since 0 means no forcing: 3 forces level 2,
    // full access. Forcing the level already in effect changes nothing and leaves the override
    // flag untouched.
    const auto f = static_cast<std::uint8_t>(force - 1);
    if (f != level) {
      if (override_flag != nullptr) *override_flag = 2;
      // Full access forced with no mode set gets mode 4, which sets HQ_ACCESS_TVX but neither the
      // password nor the Tessen bit; hq_access becomes 0x153.
      if (tvx == 0 && f == HQ_LEVEL_FULL) tvx = 4;
      level = f;
    }
  }
  // Without a mode pointer this is a plain query, and hq_access keeps its value.
  if (mode == nullptr) return level;
  std::uint32_t access = 0;
  if (level == HQ_LEVEL_FULL) {
    access = HQ_ACCESS_FULL | HQ_ACCESS_TVX_SERVICES | HQ_ACCESS_VIRTUAL | HQ_ACCESS_RELAYS;
    if (tvx != 0) access |= HQ_ACCESS_TVX;
    if (tvx == 1 || tvx == 3) access |= HQ_ACCESS_TVX_PASSWORD;
    if (tvx == 1 || tvx == 2) access |= HQ_ACCESS_TVX_TESSEN;
  } else {
    // Below full access the mode is reported as 0 whatever the parameter says; a disabled level
    // leaves no access bits at all.
    tvx = 0;
    if (level == HQ_LEVEL_RELAYS) access |= HQ_ACCESS_HEARTBEAT | HQ_ACCESS_RELAYS;
    if (level == HQ_LEVEL_HEARTBEAT) access |= HQ_ACCESS_HEARTBEAT;
  }
  hq_access = access;
  *mode = static_cast<char>(tvx);
  return level;
}

void hq_start_stop_slaves(int state) {
  record_local_address();
  if (state >= 1) {
    hq_loop.slaves_started = 1;
    HqAgentInitialize(1);
    hq_loop.relay_change = 0;
    // Relies on hq_access as last computed; a later change of the bits starts no relays until this
    // runs again.
    if ((hq_access & HQ_ACCESS_RELAYS) != 0) HqRelayInitialize();
    return;
  }
  // A stop with nothing started skips the teardown. Otherwise the relays are deinitialized
  // whatever the access bits now say.
  if (hq_loop.slaves_started != 0) {
    HqAgentInitialize(-1);
    HqRelayDeinitialize();
  }
  hq_loop.slaves_started = 0;
  KX_syslog(KX_LOG_INFO, "Corrano Relay services disabled.");
}

int hq_connected_callback(NetHandle* link, int server_index, int protocol) {
  char text[768] = "";
  // Links of type 0x20 skip the certificate and description steps, so their text stays empty.
  if (hq_net_link_type(link) != 0x20) {
    hq_loop.setup_deadline = 0;
    hq_server_save_cert_sn(link);
    describe_connection(link, server_index, protocol, text, sizeof text);
  }
  // A link with its own callback ends here: nothing is logged, connected is not set and no server
  // values are adopted.
  if (HqLinkConnectedFn own = hq_net_link_connected_callback(link)) return own(link, text);
  log_event_internal(3, nullptr, "%s", text);
  hq_loop.connected = 1;
  adopt_server_values();
  return 0;
}

void hq_update_domain_token_callback(AcmModule* module, int kind, const std::uint8_t* token,
                                     int length) {
  if (module == nullptr || module->version == 0) return;
  if (length < 0) length = 0;
  const char* name = module->name != nullptr ? module->name : "";
  if (length == 0 || token == nullptr) {
    // Kind 9 yields "Auto attached" and any other kind "Attached", as the format supplies the rest
    // of the word. A missing token is shown as a pair of quotes.
    KX_syslog(KX_LOG_INFO, "%s: %sttached to domain %s", name, kind == 9 ? "Auto a" : "A", "\"\"");
  } else {
    KX_syslog(KX_LOG_INFO, "%s: %sttached to domain %.*s", name, kind == 9 ? "Auto a" : "A", length,
              reinterpret_cast<const char*>(token));
  }
}

int hq_connect_to_device(int fd, const struct sockaddr* address, socklen_t /*length*/) {
  KX_fcntl(fd, F_SETFL, O_NONBLOCK);
  sockaddr_in copy{};
  // Copies 16 bytes whatever length was passed, so the address must be at least that large; a null
  // one leaves the copy all zero.
  if (address != nullptr) std::memcpy(&copy, address, sizeof copy);
  return vx_connect(fd, reinterpret_cast<const sockaddr*>(&copy), sizeof copy);
}

int hq_server_listen(int fd, int backlog) {
  // Set before listening, so that an accept with no connection waiting returns at once.
  KX_fcntl(fd, F_SETFL, O_NONBLOCK);
  return vx_listen(fd, backlog);
}

const char* slave_serial_number(const char* name, char** allocated) {
  *allocated = nullptr;
  if (name == nullptr || name[0] != '#') return name;
  // Built in a buffer of its own: the base field keeps its 64 characters.
  char serial[sizeof hq_driver_info.serial_base + 256];
  // The '#' stays in the result: base "AB12" and name "#3" give "AB12#3". The buffer leaves room
  // for 256 characters of name after a full base; a longer name is cut.
  std::snprintf(serial, sizeof serial, "%.*s%s", static_cast<int>(sizeof hq_driver_info.serial_base - 1),
                hq_driver_info.serial_base, name);
  *allocated = KX_strdup(serial);
  return *allocated;
}
