// The host configuration callbacks of the server link: the Server and proxy
// settings as the connection code reads them (with secondary links and data
// tunnels following the main link's live connection), the secondary identity
// of the handshake, the clock and uptime, the server's reboot request and the
// link's two log outputs.
#include "link/hq_conf.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "core/brv_sdk.h"
#include "core/lib/host_api.h"
#include "core/net/ipv4_util.h"
#include "core/lib/kx_syslog.h"
#include "core/store/params.h"
#include "crypto/sha256.h"
#include "link/acm_connect.h"
#include "link/hq_net.h"
#include "link/link.h"
#include "link/test_hooks.h"
#include "platform/vx/vx.h"

char hq_acm_workstation_name[250] = "";

namespace {

constexpr std::uint32_t kYear2000 = 946684800u;
constexpr std::uint32_t kDaySeconds = 86400u;

std::int64_t (*g_test_clock)() = nullptr;
bool g_uptime_set = false;
std::uint32_t g_uptime_base = 0;

bool is_blank(char c) { return c == ' ' || c == '\t'; }

// Copies at most size - 1 characters and always terminates; a null text gives an empty string.
void copy_text(char* out, std::size_t size, const char* text) {
  std::snprintf(out, size, "%s", text != nullptr ? text : "");
}

// Reads a decimal number at *p and moves past it.
long read_decimal(const char** p) {
  long value = 0;
  while (**p >= '0' && **p <= '9') {
    // The value stops growing once it has reached 1000000, which rules out an overflow, but the
    // remaining digits are still skipped so that the caller goes on behind the number:
    // "12345678901" reads as 1234567. Without a digit the result is 0 and *p does not move.
    if (value < 1000000) value = value * 10 + (**p - '0');
    ++*p;
  }
  return value;
}

bool follows_main(const NetHandle* link) {
  return link != nullptr && (link->link_type & HQ_LINK_FROM_MAIN) != 0;
}

}  // namespace

// ---------------------------------------------------------------------------
// Server and proxy
// ---------------------------------------------------------------------------

int hq_conf_get_server_address(NetHandle* link, char names[2][256], int* port, int* protocol) {
  if (follows_main(link)) {
    // A link that follows the main one gets the single server the main link is using, not the
    // configured list. The port is passed on for ACM_PROTO_PXP only and is 0 for any other
    // protocol.
    copy_text(names[0], 256, hq_acm_server_address);
    names[1][0] = '\0';
    *port = hq_acm_protocol == ACM_PROTO_PXP ? hq_acm_server_port : 0;
    *protocol = hq_acm_protocol;
    return 0;
  }
  const HqSetup& setup = hq_driver_info.setup;
  *protocol = setup.protocol <= ACM_PROTO_TLS_HTTP_PROXY ? static_cast<int>(setup.protocol) : 0;
  // Cleared before the parse so that the flag follows the current setting; otherwise a flag
  // removed from the server text would stay in force.
  hq_acm_no_min_delay = 0;

  char text[HQ_SETUP_TEXT + 1];
  // The precision limits the read to HQ_SETUP_TEXT characters, so the field may be full without a
  // terminator. The parser below then works on a terminated copy.
  std::snprintf(text, sizeof text, "%.*s", HQ_SETUP_TEXT, setup.server);
  const char* p = text;
  int slot = 0;
  // Takes up to two entries separated by blanks. "hostA:8443:1 hostB" gives slot 0 "hostA", port
  // 8443 and the no-minimum-delay flag, then slot 1 "hostB". Both names share one port, and an
  // entry without a port leaves it as it was.
  while (slot < 2) {
    while (is_blank(*p)) ++p;
    if (*p == '\0') break;
    bool entry_done = false;
    while (!entry_done) {
      // The host, up to the end, a colon or a blank.
      std::size_t n = 0;
      while (*p != '\0' && *p != ':' && !is_blank(*p)) {
        // A host name over 255 characters is cut, but the scan goes on to its end, so the rest is
        // not taken for another entry.
        if (n < 255) names[slot][n++] = *p;
        ++p;
      }
      names[slot][n] = '\0';
      // No colon means neither port nor flags, and the port preset by the caller stays.
      if (*p != ':') break;
      ++p;
      if (*p == '/') {
        // "scheme://": what came before was the scheme; the host follows.
        while (*p == '/') ++p;
        continue;
      }
      // A second colon straight after the first means that the port was left out: "hostA::1" keeps
      // the preset port and still reads the flag 1.
      if (*p != ':') *port = static_cast<int>(read_decimal(&p));
      // Flags: every colon up to the next blank is followed by a number.
      while (*p != '\0' && !is_blank(*p)) {
        if (*p == ':') {
          ++p;
          if ((read_decimal(&p) & 0x1) != 0) hq_acm_no_min_delay = 1;
        } else {
          ++p;
        }
      }
      entry_done = true;
    }
    ++slot;
  }
  if (slot < 2) names[slot][0] = '\0';
  return 0;
}

int hq_conf_get_proxy_config(NetHandle* link, char* host, int* port, char* user, char* password) {
  const char* hostname = tiny_hostname();
  std::snprintf(hq_acm_workstation_name, sizeof hq_acm_workstation_name, "%.249s",
                hostname != nullptr && hostname[0] != '\0' ? hostname : "Brevant");
  const HqSetup& setup = hq_driver_info.setup;

  if (follows_main(link)) {
    // The main link uses no proxy: host, port and credentials are left as the caller passed them.
    if (hq_acm_proxy_address[0] == '\0') return 0;
    copy_text(host, 256, hq_acm_proxy_address);
    *port = hq_acm_proxy_port;
    // With the automatic protocol the credentials that belong to the live connection win over the
    // configured ones, provided that connection has a user name.
    if (hq_net_main_link_automatic() != 0 && active_conn.proxy_user[0] != '\0') {
      std::snprintf(user, 256, "%.255s", active_conn.proxy_user);
      std::snprintf(password, 256, "%.255s", active_conn.proxy_password);
    } else {
      std::snprintf(user, 256, "%.*s", HQ_SETUP_TEXT, setup.proxy_user);
      std::snprintf(password, 256, "%.*s", HQ_SETUP_TEXT, setup.proxy_pass);
    }
    return 0;
  }

  char text[HQ_SETUP_TEXT + 1];
  std::snprintf(text, sizeof text, "%.*s", HQ_SETUP_TEXT, setup.proxy_address);
  // The '^' is removed first and the mark after it, the same order as in hq_conf_proxy_mark:
  // "^+proxy:3128" gives host "proxy" and port 3128.
  const char* value = text[0] == '^' ? text + 1 : text;
  // The marks say how multi-connect uses the proxy; every link reads the same
  // proxy from them: "+host:port" is that proxy, "-host:port" none.
  const int mark = hq_conf_proxy_mark();
  if (mark != 0) ++value;
  // A value that starts with '#' or contains a '/' is not used as a host and port. As with the '-'
  // mark and an empty value, the empty host tells the caller that there is no proxy.
  if (mark == '-' || value[0] == '\0' || value[0] == '#' || std::strchr(value, '/') != nullptr) {
    host[0] = '\0';
    return 0;
  }
  std::snprintf(host, 256, "%.255s", value);
  *port = 0;
  // The colon is overwritten to end the host in place. Without one the port is 0, not the caller's
  // preset.
  if (char* colon = std::strchr(host, ':')) {
    *colon = '\0';
    *port = std::atoi(colon + 1);
  }
  std::snprintf(user, 256, "%.*s", HQ_SETUP_TEXT, setup.proxy_user);
  std::snprintf(password, 256, "%.*s", HQ_SETUP_TEXT, setup.proxy_pass);
  return 0;
}

int hq_conf_proxy_mark() {
  const char* value = hq_driver_info.setup.proxy_address;
  if (value[0] == '^') ++value;
  return value[0] == '+' || value[0] == '-' ? value[0] : 0;
}

// ---------------------------------------------------------------------------
// Identity, clock, uptime
// ---------------------------------------------------------------------------

int hq_conf_get_secondary_id(const char* name, std::uint8_t* out) {
  const char* serial2 = get_param(PARAM_SERIAL2);
  // Without a secondary serial out is not written, so callers must look at the returned length
  // before using it.
  if (serial2[0] == '\0') return 0;
  Sha256Context ctx;
  hq_acm_SHA256_Init(&ctx);
  if (name != nullptr) hq_acm_SHA256_Update(&ctx, name, std::strlen(name));
  hq_acm_SHA256_Update(&ctx, serial2, std::strlen(serial2));
  hq_acm_SHA256_Final(out, &ctx);
  return 32;
}

std::uint32_t hq_conf_get_ap_date_time() {
  const std::int64_t now =
      g_test_clock != nullptr ? g_test_clock() : static_cast<std::int64_t>(std::time(nullptr));
  // A negative clock counts as 0; converted directly to unsigned it would become a date far in the
  // future.
  const std::uint32_t seconds = now > 0 ? static_cast<std::uint32_t>(now) : 0u;
  // A clock reading 90000 is 3600 seconds into its day, so the result is 946684800 + 3600 =
  // 946688400.
  return seconds > kYear2000 ? seconds : kYear2000 + seconds % kDaySeconds;
}

std::uint32_t hq_conf_get_ap_uptime() {
  const int rate = vx_sys_clk_rate_get();
  const std::uint32_t now = vx_tick_get() / static_cast<std::uint32_t>(rate > 0 ? rate : 1);
  // The first call, from whatever part of the program, sets the zero point and therefore returns
  // 0.
  if (!g_uptime_set) {
    g_uptime_set = true;
    g_uptime_base = now;
  }
  return now - g_uptime_base;
}

// ---------------------------------------------------------------------------
// Reboot and log outputs
// ---------------------------------------------------------------------------

int hq_conf_reboot() {
  // A host without the API table has no inhibit reason and does not block the reboot.
  const char* inhibit = KX_brv_api != nullptr ? KX_brv_api->control.reboot_inhibit : nullptr;
  if (inhibit != nullptr && inhibit[0] != '\0') {
    KX_syslog(KX_LOG_ERROR, "%s", inhibit);
    return -1;
  }
  if (hq_upgrade_active_count > 0) return -1;
  // The link is shut down first, while the system is still running; after the reboot request there
  // may be no time left for it.
  hq_acm_shutdown(hq_net_main_handle(), 3, 120);
  CGI_reboot_system(1);
  return 0;
}

void hq_conf_log_error_message(const char* text) {
  KX_syslog(KX_LOG_ERROR, "%s", text != nullptr ? text : "");
}

void hq_conf_log_debug_message(const char* text) {
  KX_syslog(KX_LOG_DEBUG, "%s", text != nullptr ? text : "");
}

// ---------------------------------------------------------------------------
// Test hooks
// ---------------------------------------------------------------------------

void hq_conf_test_set_clock(std::int64_t (*now)()) { g_test_clock = now; }

void hq_conf_test_reset_uptime() {
  g_uptime_set = false;
  g_uptime_base = 0;
}
