// The link timer tick (see acm_tick.h). It keeps no state of its own: the
// link's timers, the module marks and the pending-reboot mark are all it
// works on, in a fixed order, and a pending reboot stops everything else.
#include "link/acm_tick.h"

#include "core/lib/kx_syslog.h"
#include "crypto/hq_acm_tls.h"
#include "link/acm_command.h"
#include "link/acm_connect.h"
#include "link/acm_handshake.h"
#include "link/acm_module.h"
#include "link/acm_operational.h"
#include "link/acm_status_msg.h"
#include "link/hq_conf.h"
#include "link/hq_net.h"
#include "link/test_hooks.h"

namespace {

LinkTestTick g_test_tick = nullptr;

// Steps a/b of the walk for a sub-module: false when the walk goes on with
// the next module (*result non-zero: the tick ends with it).
bool sub_module_online(AcmModule* m, NetHandle* link, int* first_error, int* result) {
  if (m->slave_state > ACM_SLAVE_CONNECTED) return false;
  const int r = m->conf->module_online != nullptr ? m->conf->module_online(m) : 0;
  if (r != 0 && r != ACM_OFFLINE && *first_error == 0) *first_error = r;
  const std::uint32_t online = r == 0 ? 1 : 0;
  if (online != m->online) {
    m->online = online;
    *result = online != 0 ? send_slave_connect(m, link)
                          : send_slave_disconnect(m, ACM_DISCONNECT_STOP, 0);
    // A slave connect that did not go out leaves the module unannounced: it
    // counts as offline, so that the next tick (on this link or the next
    // one) announces it again.
    if (online != 0 && *result != 0) m->online = 0;
    return false;
  }
  return m->slave_state == ACM_SLAVE_CONNECTED;
}

// Steps c to g of the walk: countdown, revision, status preparation, send.
void module_heartbeat(AcmModule* m, NetHandle* link, int* first_error) {
  const ModuleConfApi* c = m->conf;
  --m->heartbeat_countdown;
  if (c->config_modified != nullptr) {
    int revision = 0;
    const int r = c->config_modified(m, &revision);
    if (r != 0 && *first_error == 0) *first_error = r;
    if (revision != 0 && static_cast<std::uint32_t>(revision) != m->config_revision) {
      m->heartbeat_state = ACM_HEARTBEAT_WANTED;
    }
  }
  if (m->heartbeat_state == ACM_HEARTBEAT_NONE || m->addressed == 0) return;
  if (c->heartbeat_version == nullptr) {
    m->heartbeat_state = ACM_HEARTBEAT_NONE;
    return;
  }
  if (c->prepare_status != nullptr) {
    if (m->heartbeat_state == ACM_HEARTBEAT_WANTED) {
      m->heartbeat_state = ACM_HEARTBEAT_PREPARING;
      const int r = c->prepare_status(m);
      if (r == 0) return;
      if (r < 0) {
        m->heartbeat_state = ACM_HEARTBEAT_NONE;
        return;
      }
    } else if (m->heartbeat_state == ACM_HEARTBEAT_PREPARING) {
      return;
    }
  }
  m->heartbeat_state = ACM_HEARTBEAT_NONE;
  const int r = send_heartbeat(m, link);
  if (r != 0 && *first_error == 0) *first_error = r;
}

int walk_modules(NetHandle* link, int* first_error) {
  AcmModule* table = hq_acm_link_modules(link);
  const int slots = hq_acm_module_slots(link);
  for (int i = 0; i < slots; ++i) {
    AcmModule* m = &table[i];
    if (m->conf == nullptr) continue;
    if (m->reconfigure != 0 && m->cmd_write_open == 0) {
      m->reconfigure = 0;
      const int r = do_pending_reconfig(m, link);
      if (r != 0) return r;
    }
    if (m->index > 0) {
      int result = 0;
      const bool go_on = sub_module_online(m, link, first_error, &result);
      if (result != 0) return result;
      if (!go_on) continue;
    }
    module_heartbeat(m, link, first_error);
  }
  return 0;
}

}  // namespace

int hq_acm_timer_tick(NetHandle* link, int seconds) {
  if (g_test_tick != nullptr) return g_test_tick(link, seconds);
  if (link == nullptr) return 0;
  if (hq_acm_pending_reboot != 0) {
    if (hq_acm_pending_reboot == 1 && hq_conf_reboot() == 0) hq_acm_pending_reboot = 2;
    return 0;
  }
  const bool operational = link->state == ACM_STATE_OPERATIONAL;
  if (link->response_timer > 0) {
    link->response_timer -= seconds;
    if (link->response_timer <= 0) {
      link->response_timer = 0;
      if (link->state <= ACM_STATE_SYNC_SENT) {
        if (link->automatic != 0) return 0;
        hq_tls_stop_handshake(&link->tls, 0);
        hq_net_disconnect(link);
        const int r = hq_acm_connected(link, ACM_NO_ANSWER);
        return r == ACM_PENDING ? 0 : r;
      }
      KX_syslog(3, "No response from Corrano");
      return ACM_NO_ANSWER;
    }
  }
  if (!operational) {
    if (link->init_retry > 0) {
      link->init_retry -= seconds;
      if (link->init_retry <= 0) {
        link->init_retry = 0;
        return send_init(link);
      }
    }
    return 0;
  }
  int first_error = 0;
  const int r = walk_modules(link, &first_error);
  if (r != 0) return r;
  if (link->ping_timeout > 0) {
    link->ping_countdown -= seconds;
    if (link->ping_countdown < 0) {
      const int p = send_ping(link, 1);
      if (p != 0) return p;
    }
  }
  if (link->secondary == 0 && hq_acm_min_delay_period > 0) {
    hq_acm_min_delay_period -= seconds;
    if (hq_acm_min_delay_period <= 0) hq_acm_use_min_delay = 0;
  }
  return first_error;
}

int do_pending_reconfig(AcmModule* module, NetHandle* link) {
  // A module without identity callbacks has nothing to re-read.
  if (module->conf->get_domain_token == nullptr || module->conf->get_appliance_name == nullptr) {
    return 0;
  }
  int changed = 0;
  const int r = read_hq_configuration(module, link, 0, &changed);
  if (r != 0) return r;
  if ((changed & 0x2) != 0) module->heartbeat_state = ACM_HEARTBEAT_WANTED;
  return 0;
}

void link_test_set_tick(LinkTestTick tick) { g_test_tick = tick; }
