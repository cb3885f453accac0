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
