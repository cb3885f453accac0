// Stand-ins for the link's receive handlers, reply readers and slave
// disconnect (see link_handlers.h).
#include "placeholders/link_handlers.h"

#include "core/kx_syslog.h"
#include "placeholders/journal.h"

namespace {
int g_slave_disconnect_result = 0;
int g_slave_disconnect_calls = 0;

}  // namespace

int receive_http_upgrade_ack(NetHandle* /*link*/, std::uint8_t* /*buffer*/) {
  KX_syslog(7, "receive_http_upgrade_ack: HTTP upgrade not built yet");
  placeholder_journal_add("receive_http_upgrade_ack");
  return 0;
}

int receive_wpx_connect_ack(NetHandle* /*link*/, std::uint8_t* /*buffer*/) {
  KX_syslog(7, "receive_wpx_connect_ack: proxy CONNECT not built yet");
  placeholder_journal_add("receive_wpx_connect_ack");
  return 0;
}

int receive_dns_response(NetHandle* /*link*/) {
  KX_syslog(7, "receive_dns_response: DNS fallback not built yet");
  placeholder_journal_add("receive_dns_response");
  return 0;
}

int send_slave_disconnect(AcmModule* /*module*/, std::uint8_t reason, std::uint32_t value) {
  KX_syslog(7, "send_slave_disconnect: slave messages not built yet");
  placeholder_journal_add("send_slave_disconnect(%u,%u)", reason, value);
  ++g_slave_disconnect_calls;
  return g_slave_disconnect_result;
}

void hq_acm_reset_heartbeat_sequence() {
  KX_syslog(7, "hq_acm_reset_heartbeat_sequence: heartbeats not built yet");
  placeholder_journal_add("hq_acm_reset_heartbeat_sequence");
}

void link_test_set_slave_disconnect_result(int result) { g_slave_disconnect_result = result; }

int link_test_slave_disconnect_calls() { return g_slave_disconnect_calls; }
