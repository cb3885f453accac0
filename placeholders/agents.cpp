// Stand-ins for the agents' parts that later issues build (see agents.h).
#include "placeholders/agents.h"

#include <cstring>

#include "core/kx_syslog.h"
#include "link/link.h"

namespace {

int not_built(const char* what) {
  KX_syslog(7, "%s: device agents not built yet", what);
  return 0;
}

}  // namespace

// ---------------------------------------------------------------------------
// Session view of the status report and interface table
// ---------------------------------------------------------------------------

int dynrly_session_view(int /*position*/, RemoteSessionView* /*view*/) { return 0; }
int dynrly_end_session(int /*position*/) { return not_built("dynrly_end_session"); }
void refresh_device_info(int /*ignored*/) { not_built("refresh_device_info"); }
