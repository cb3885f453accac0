// The server link's module table: attaching and detaching modules, their
// uptime, the reset of a link's table, and the two lookups the dispatcher uses
// (the module a message names, the session a channel id belongs to). The
// table is static and attaching allocates nothing.
#include "link/acm_module.h"

#include <cstring>

#include "link/acm_connect.h"
#include "link/hq_conf.h"
#include "link/hq_net.h"
#include "link/link.h"

AcmModule acm_module_table[ACM_MODULE_SLOTS];
AcmModule* acm_master_module = nullptr;

const char* acm_result_text(int code) {
  switch (code) {
    case ACM_OK: return "ok";
    case ACM_FAILED: return "failed";
    case ACM_RESTART: return "restart";
    case ACM_REFUSED: return "refused";
    case ACM_ABORTED: return "aborted";
    case ACM_BUSY: return "busy";
    case ACM_OFFLINE: return "offline";
    case ACM_NO_SERVER: return "no server configured";
    case ACM_DISABLED: return "disabled";
    case ACM_NO_ANSWER: return "no answer";
    case ACM_NOT_AVAILABLE: return "not available";
    case ACM_PENDING: return "pending";
    case ACM_WRITE_FAILED: return "write failed";
    case ACM_WOULD_BLOCK: return "would block";
    case ACM_HOST_NOT_FOUND: return "host not found";
    default: return "?";
  }
}

void hq_acm_set_module_table(NetHandle* link, AcmModule* table) {
  if (link != nullptr) link->modules = table;
}

AcmModule* hq_acm_link_modules(const NetHandle* link) {
  // A link that has no table yet (the main link before its first start)
  // serves the main table, which hq_net_initialize would give it.
  return link != nullptr && link->modules != nullptr ? link->modules : acm_module_table;
}

int hq_acm_module_slots(const NetHandle* link) {
  // A link serves either the main table or a data tunnel's one-slot table.
  return hq_acm_link_modules(link) == acm_module_table ? ACM_MODULE_SLOTS
                                                       : ACM_TUNNEL_MODULE_SLOTS;
}

AcmModule* hq_acm_attach_module(std::uint16_t type, std::uint16_t version, const char* name,
                                const ModuleConfApi* conf, const ModuleUiApi* ui, NetHandle* link,
                                void* user) {
  AcmModule* table = hq_acm_link_modules(link);
  const int slots = hq_acm_module_slots(link);
  for (int i = 0; i < slots; ++i) {
    AcmModule* m = &table[i];
    if (m->conf != nullptr) continue;
    std::memset(m, 0, sizeof *m);
    m->link = link;
    m->index = i;
    m->slave_state = ACM_SLAVE_NEW;
    m->online = 0;
    m->type = type;
    m->version = version;
    m->name = name;
    m->conf = conf;
    m->ui = ui;
    m->user = user;
    m->attach_uptime = hq_conf_get_ap_uptime();
    return m;
  }
  hq_conf_log_error_message("TOO MANY SUB MODULES");
  return nullptr;
}

int hq_acm_detach_module(AcmModule* module, std::uint8_t reason, std::uint32_t value) {
  if (module == nullptr) return ACM_OK;
  int result = ACM_OK;
  const bool connected =
      module->slave_state == ACM_SLAVE_CONNECTING || module->slave_state == ACM_SLAVE_CONNECTED;
  if (module->link != nullptr && module->link->state == ACM_STATE_OPERATIONAL && connected &&
      module->online != 0) {
    result = send_slave_disconnect(module, reason, value);
  }
  module->slave_state = ACM_SLAVE_DETACHED;
  module->conf = nullptr;
  module->heartbeat_state = ACM_HEARTBEAT_NONE;
  return result;
}

std::uint32_t hq_acm_module_uptime(const AcmModule* module) {
  return hq_conf_get_ap_uptime() - module->attach_uptime;
}

void hq_acm_reset_modules(NetHandle* link) {
  hq_acm_appliance_disabled = 0;
  hq_acm_reset_heartbeat_sequence();
  if (link == nullptr) return;
  link->state = ACM_STATE_IDLE;
  link->ui_mode = 0;
  link->init_retry = 0;
  link->response_timer = 0;
  link->ping_countdown = 0;
  link->ping_timeout = HQ_DEFAULT_PING_TIMEOUT;
  link->server_count = 0;
  std::memset(hq_acm_link_modules(link), 0,
              sizeof(AcmModule) * static_cast<std::size_t>(hq_acm_module_slots(link)));
}

int hq_acm_channel_session(const AcmModule* module, std::uint16_t channel) {
  // 0 marks a session without a channel, so it names none.
  if (channel == 0) return -1;
  const int guess = channel & 0xFF;
  if (guess < ACM_MODULE_SESSIONS && module->channels[guess] == channel) return guess;
  for (int i = 0; i < ACM_MODULE_SESSIONS; ++i) {
    if (module->channels[i] == channel) return i;
  }
  return -1;
}

AcmModule* hq_acm_module_at(const NetHandle* link, int index) {
  if (index < 0 || index >= hq_acm_module_slots(link)) return nullptr;
  AcmModule* m = &hq_acm_link_modules(link)[index];
  return m->conf != nullptr ? m : nullptr;
}
