// Stand-ins for later parts of the server link (see link_later.h).
#include "placeholders/link_later.h"

#include "core/kx_syslog.h"
#include "placeholders/journal.h"

// ---------------------------------------------------------------------------
// What the connection manager and the network layer hand on
// ---------------------------------------------------------------------------
int send_http_upgrade(NetHandle* /*link*/) {
  KX_syslog(7, "send_http_upgrade: HTTP upgrade not built yet");
  placeholder_journal_add("send_http_upgrade");
  return 0;
}

int send_wpx_connect(NetHandle* /*link*/, const char* /*authorization*/, int step) {
  KX_syslog(7, "send_wpx_connect(%d): proxy CONNECT not built yet", step);
  placeholder_journal_add("send_wpx_connect(%d)", step);
  return 0;
}

int send_dns_query(NetHandle* /*link*/) {
  KX_syslog(7, "send_dns_query: DNS fallback not built yet");
  placeholder_journal_add("send_dns_query");
  return 0;
}

void log_using_protocol(NetHandle* link) {
  KX_syslog(7, "log_using_protocol(%d): HTTP upgrade and proxy CONNECT not built yet",
            link != nullptr ? link->protocol : -1);
}

int hq_net_multi_connect() {
  KX_syslog(7, "hq_net_multi_connect: multi-connect not built yet");
  placeholder_journal_add("hq_net_multi_connect");
  return 4;
}

void mc_cleanup() {}

void mc_attempt_disconnect(NetHandle* /*attempt*/) {
  KX_syslog(7, "mc_attempt_disconnect: multi-connect not built yet");
}

int hq_dns_lookup(const char* /*name*/, char* out, int size, int* wildcard) {
  if (out != nullptr && size > 0) out[0] = '\0';
  if (wildcard != nullptr) *wildcard = 0;
  return -1;
}

void cleanup_module(AcmModule* /*module*/) {
  KX_syslog(7, "cleanup_module: heartbeats and module status not built yet");
  placeholder_journal_add("cleanup_module");
}
