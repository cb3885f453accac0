// Stand-ins for the agents' parts that later issues build (see agents.h).
#include "placeholders/agents.h"

#include <cstring>

#include "link/link.h"

// ---------------------------------------------------------------------------
// Data tunnel module
// ---------------------------------------------------------------------------

int data_tunnel_conf_get_appliance_name(AcmModule* /*module*/, char* out) {
  std::memcpy(out, "Brevant", sizeof "Brevant");
  return 0;
}

constinit const ModuleConfApi data_tunnel_conf_api = {
    .module_online = nullptr,
    .get_domain_token = hv_conf_get_domain_token,
    .get_appliance_name = data_tunnel_conf_get_appliance_name,
    .max_cookie_length = 0,
    .get_cookie = nullptr,
    .set_cookie = nullptr,
    .inform_hq_state = nullptr,
    .inform_hq_event = nullptr,
    .command_version = nullptr,
    .ap_read_file = nullptr,
    .ap_write_file = nullptr,
    .ap_control = nullptr,
    .ap_restart = nullptr,
    .heartbeat_version = nullptr,
    .prepare_status = nullptr,
    .get_status = nullptr,
    .get_fw_revision = nullptr,
    .config_modified = nullptr,
    .module_param = nullptr,
    .feature_mask = nullptr,
};
