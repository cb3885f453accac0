// Stand-ins for what the socket multiplexer calls of the device agents (see
// agents.h).
#include "placeholders/agents.h"

#include "core/ios.h"
#include "core/kx_syslog.h"

int hq_agent_forward_queues = 0;

int HqAgentForwardQueueElement(SocketRecord* record) {
  KX_syslog(7, "HqAgentForwardQueueElement(%d): device agents not built yet", record->fd);
  record->flags = static_cast<std::uint8_t>(record->flags & ~IOS_FLAG_FORWARD_QUEUE);
  if (hq_agent_forward_queues > 0) --hq_agent_forward_queues;
  return 0;
}

// ---------------------------------------------------------------------------
// Agent life cycle, tick and reachability probes
// ---------------------------------------------------------------------------
#include "placeholders/journal.h"

// ---------------------------------------------------------------------------
// Dynamic relays, callback tables, data tunnel module, session status
// ---------------------------------------------------------------------------
#include <cstring>

#include "link/link.h"

int master_notify_dynamic_relays = 0;

namespace {

int not_built(const char* what) {
  KX_syslog(7, "%s: device agents not built yet", what);
  return 0;
}

int agent_ui_initialize(AcmModule*, int* max_sessions) {
  if (max_sessions != nullptr) *max_sessions = 0;
  return not_built("agent_ui_initialize");
}
int agent_ui_get_service_info(AcmModule*, int, ServiceInfoField*, int) {
  return not_built("agent_ui_get_service_info") + 4;  // end of the list
}
int agent_ui_open_service(AcmModule*, const char*, int*, int*, int*) {
  return not_built("agent_ui_open_service") + 4;  // refused
}
int agent_ui_ack(AcmModule*, int, std::uint8_t) { return not_built("agent_ui_ack"); }
void agent_ui_control(AcmModule*, int, int) { not_built("agent_ui_control"); }
int agent_ui_service_send_input(AcmModule*, int, const void*, int) {
  return not_built("agent_ui_service_send_input") + 1;  // no such session
}
void agent_ui_close(AcmModule*, int) { not_built("agent_ui_close"); }

}  // namespace

void agent_ui_terminate(AcmModule*) { not_built("agent_ui_terminate"); }

int dynamic_relay_callback(AcmModule* /*module*/, NetHandle* /*link*/, AcmMessageHeader* /*message*/,
                           const void* /*payload*/, int /*length*/) {
  return not_built("dynamic_relay_callback");
}

int data_tunnel_conf_get_appliance_name(AcmModule* /*module*/, char* out) {
  std::memcpy(out, "Brevant", sizeof "Brevant");
  return 0;
}

int DynamicRelayStatus(AcmModule* /*agent*/, char* /*text*/) { return not_built("DynamicRelayStatus"); }

constinit const ModuleUiApi agent_ui_api = {
    .service_ids = nullptr,
    .initialize = agent_ui_initialize,
    .terminate = agent_ui_terminate,
    .get_user_account = nullptr,
    .open = nullptr,
    .get_service_info = agent_ui_get_service_info,
    .open_service = agent_ui_open_service,
    .ack = agent_ui_ack,
    .control = agent_ui_control,
    .send_input = agent_ui_service_send_input,
    .send_datagram = nullptr,
    .close = agent_ui_close,
};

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

// ---------------------------------------------------------------------------
// Sessions and interface table
// ---------------------------------------------------------------------------

void dynrly_detach(DeviceAgent* /*agent*/) { not_built("dynrly_detach"); }
int dynrly_session_view(int /*position*/, RemoteSessionView* /*view*/) { return 0; }
int dynrly_end_session(int /*position*/) { return not_built("dynrly_end_session"); }
void refresh_device_info(int /*ignored*/) { not_built("refresh_device_info"); }
