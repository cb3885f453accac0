// Stand-ins for what the socket multiplexer calls of the server link (see
// link.h).
#include "placeholders/link.h"

#include "core/kx_syslog.h"

SocketRecord* acm_socket = nullptr;
int hq_connection_state = 0;
int hq_acm_appliance_disabled = 0;

NetHandle* hq_net_link_handle(SocketRecord* /*link*/) {
  KX_syslog(7, "hq_net_link_handle: network layer not built yet");
  return nullptr;
}

int hq_net_disconnect(NetHandle* /*link*/) {
  KX_syslog(7, "hq_net_disconnect: network layer not built yet");
  return 0;
}

// ---------------------------------------------------------------------------
// Command responses and the server-certificate lock
// ---------------------------------------------------------------------------
namespace {
LinkTestResponseSink g_response_sink = nullptr;
int g_unlock_cert_calls = 0;
}  // namespace

int hq_acm_deliver_response_data(AcmModule* module, const void* data, int length) {
  KX_syslog(7, "hq_acm_deliver_response_data(%d): command responses not built yet", length);
  return g_response_sink != nullptr ? g_response_sink(module, data, length) : 0;
}

void hq_server_unlock_cert() {
  KX_syslog(7, "hq_server_unlock_cert: certificate lock not built yet");
  ++g_unlock_cert_calls;
}

void link_test_set_response_sink(LinkTestResponseSink sink) { g_response_sink = sink; }

int link_test_unlock_cert_calls() { return g_unlock_cert_calls; }

// ---------------------------------------------------------------------------
// Web-UI forwarding
// ---------------------------------------------------------------------------
namespace {
LinkTestTvxSink g_tvx_sink = nullptr;
bool g_tvx_logged = false;
}  // namespace

int web_server_tvx_forward_data(void* session, const void* data, int length) {
  // Logged once: the web server calls this for every piece of an answer.
  if (!g_tvx_logged) {
    g_tvx_logged = true;
    KX_syslog(7, "web_server_tvx_forward_data: web-UI forwarding not built yet");
  }
  return g_tvx_sink != nullptr ? g_tvx_sink(session, data, length) : 0;
}

void link_test_set_tvx_sink(LinkTestTvxSink sink) { g_tvx_sink = sink; }
