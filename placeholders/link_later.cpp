// Stand-ins for what the crypto code reads of the server link (see
// link_later.h).
#include "placeholders/link_later.h"

#include "core/kx_syslog.h"

namespace {
int g_automatic = 0;
}  // namespace

int hq_net_main_link_automatic() {
  KX_syslog(7, "main link automatic flag: network layer not built yet");
  return g_automatic;
}

void hq_net_set_main_link_automatic(int automatic) { g_automatic = automatic; }

// ---------------------------------------------------------------------------
// What the TLS client calls of the link
// ---------------------------------------------------------------------------
#include <ctime>

namespace {
LinkTestTransmit g_transmit = nullptr;
LinkTestCertValidator g_cert_validator = nullptr;
bool g_transmit_logged = false;
}  // namespace

int hq_net_transmit(NetHandle* link, const void* bytes, int length) {
  // Logged once: every record of every session passes here.
  if (!g_transmit_logged) {
    g_transmit_logged = true;
    KX_syslog(7, "hq_net_transmit: network layer not built yet");
  }
  return g_transmit != nullptr ? g_transmit(link, bytes, length) : 0;
}

int hq_server_validate_cert(NetHandle* link, std::uint32_t number, int signature_index,
                            int tls_index) {
  KX_syslog(7, "hq_server_validate_cert #%X: certificate lock not built yet", number);
  return g_cert_validator != nullptr ? g_cert_validator(link, number, signature_index, tls_index)
                                     : 0;
}

std::uint32_t hq_conf_get_ap_date_time() {
  KX_syslog(7, "hq_conf_get_ap_date_time: host callbacks not built yet");
  constexpr std::uint32_t kYear2000 = 946684800u;
  const std::time_t now = std::time(nullptr);
  const std::uint32_t seconds = now > 0 ? static_cast<std::uint32_t>(now) : 0u;
  return seconds > kYear2000 ? seconds : kYear2000 + seconds % 86400u;
}

void link_test_set_transmit(LinkTestTransmit transmit) { g_transmit = transmit; }

void link_test_set_cert_validator(LinkTestCertValidator validator) {
  g_cert_validator = validator;
}
