// Stand-ins for what later work builds of the device agents (see agents.h).
#include "placeholders/agents.h"

#include "core/ios.h"
#include "core/kx_syslog.h"

// ---------------------------------------------------------------------------
// Agent life cycle, tick and reachability probes
// ---------------------------------------------------------------------------
#include "placeholders/journal.h"

// ---------------------------------------------------------------------------
// Dynamic relays, callback tables, data tunnel module, session status
// ---------------------------------------------------------------------------
#include <cstring>

#include "link/link.h"

namespace {

int not_built(const char* what) {
  KX_syslog(7, "%s: device agents not built yet", what);
  return 0;
}

int agent_conf_get_appliance_name(AcmModule* /*module*/, char* out) {
  out[0] = '\0';
  return not_built("agent_conf_get_appliance_name") + 4;
}
void agent_conf_inform_hq_state(AcmModule*, int, int) { not_built("agent_conf_inform_hq_state"); }
void agent_conf_inform_hq_event(AcmModule*, int, int, const void*) { not_built("agent_conf_inform_hq_event"); }
int agent_conf_ap_read_file(AcmModule*, const char*, std::uint8_t) { return not_built("agent_conf_ap_read_file") + 4; }
int agent_conf_ap_write_file(AcmModule*, const char*, const void*, int) {
  return not_built("agent_conf_ap_write_file") + 4;
}
int agent_conf_ap_control(AcmModule*, const char*) { return not_built("agent_conf_ap_control") + 4; }
int agent_conf_ap_restart(AcmModule*) { return not_built("agent_conf_ap_restart"); }
int agent_conf_get_status(AcmModule*, char* out, int* length) {
  if (length != nullptr && *length > 0) out[0] = '\0';
  if (length != nullptr) *length = 0;
  return not_built("agent_conf_get_status");
}
int agent_conf_get_fw_revision(AcmModule*, int, char*, int* length) {
  if (length != nullptr) *length = 0;
  return not_built("agent_conf_get_fw_revision") + 4;
}
std::uint8_t agent_conf_module_param(AcmModule*) { return static_cast<std::uint8_t>(not_built("agent_conf_module_param")); }
std::uint32_t agent_conf_feature_mask(AcmModule*) { return static_cast<std::uint32_t>(not_built("agent_conf_feature_mask")); }

}  // namespace

int agent_module_online(AcmModule* /*module*/) { return not_built("agent_module_online") + 7; }

int agent_conf_config_modified(AcmModule* /*module*/, int* revision) {
  if (revision != nullptr) *revision = 0;
  return 0;
}

int data_tunnel_conf_get_appliance_name(AcmModule* /*module*/, char* out) {
  std::memcpy(out, "Brevant", sizeof "Brevant");
  return 0;
}

constinit const ModuleConfApi agent_conf_api = {
    .module_online = agent_module_online,
    .get_domain_token = hv_conf_get_domain_token,
    .get_appliance_name = agent_conf_get_appliance_name,
    .max_cookie_length = 0,
    .get_cookie = nullptr,
    .set_cookie = nullptr,
    .inform_hq_state = agent_conf_inform_hq_state,
    .inform_hq_event = agent_conf_inform_hq_event,
    .command_version = "1",
    .ap_read_file = agent_conf_ap_read_file,
    .ap_write_file = agent_conf_ap_write_file,
    .ap_control = agent_conf_ap_control,
    .ap_restart = agent_conf_ap_restart,
    .heartbeat_version = "1",
    .prepare_status = nullptr,
    .get_status = agent_conf_get_status,
    .get_fw_revision = agent_conf_get_fw_revision,
    .config_modified = agent_conf_config_modified,
    .module_param = agent_conf_module_param,
    .feature_mask = agent_conf_feature_mask,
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
// Start-up, teardown, probes and status report of the agent manager
// ---------------------------------------------------------------------------
#include "agents/agent_manager.h"
#include "core/approval.h"
#include "core/ipv4_util.h"
#include "core/kx_alloc.h"

int (*start_device_stand_in)(DeviceAgent* agent) = nullptr;
int (*agent_get_status_stand_in)(char* buffer, int request_length, int size) = nullptr;

int hq_agent_tvx_sessions = 0;
int hq_agent_remote_sessions = 0;
int hq_agent_tvx_hold = 0;

int StartDevice(DeviceAgent* agent) {
  if (start_device_stand_in != nullptr) return start_device_stand_in(agent);
  KX_syslog(7, "StartDevice(%s): agent start-up not built yet", agent->name);
  return 0;
}

int get_pseudo_pid() {
  static std::uint16_t next = 2;
  if (next == 1) next = 2;
  const int pid = next++;
  return pid;
}

void free_service(AgentService* service) {
  if (service == nullptr) return;
  KX_free(service->name);
  KX_free(service->address);
  KX_free(service->protocol);
  KX_free(service->unused_text);
  KX_free(service->path);
  KX_free(service->user);
  KX_free(service->password);
  KX_free(service->label);
  KX_free(service->app);
  KX_free(service->icon);
  KX_free(service);
}

void free_relay(AgentRelay* relay) {
  if (relay == nullptr) return;
  KX_free(relay->protocol);
  KX_free(relay->local_address);
  KX_free(relay->remote_address);
  KX_free(relay);
}

void agent_detach(DeviceAgent* agent, const char* reason, int code, int value) {
  if (agent->status == nullptr) return;
  KX_syslog(7, "agent_detach(%s,%d): %s", agent->name, agent->module != nullptr ? agent->module->index : -1, reason);
  placeholder_journal_add("agent_detach(%s,%s,%d,%d)", agent->name, reason, code, value);
  // The record may be freed next: no probe result may reach it any more.
  unregister_ping_targets(agent);
  agent->session_mask = 0;
  if (agent->module != nullptr) {
    (void)hq_acm_detach_module(agent->module, static_cast<std::uint8_t>(code), static_cast<std::uint32_t>(value));
    agent->module = nullptr;
  }
  agent_free_started_parts(agent);
  char** owned[] = {&agent->cfg, &agent->serial, &agent->name, &agent->comment};
  for (char** text : owned) {
    KX_free(*text);
    *text = nullptr;
  }
  agent->channel_limit = 0;
  agent->open_channels = 0;
  agent->relay_connections = 0;
  agent->vpn_connections = 0;
  agent->flags &= AGENT_FLAG_FAILED;
  agent->status = nullptr;
  agent->pid = -1;
  agent->index = -1;
}

const char* default_carrow_server_ip(DeviceAgent* agent, const char* loopback) {
  const auto* first = reinterpret_cast<const std::uint8_t*>(&agent->device.sin_addr.s_addr);
  if (first[0] == 127) return loopback;
  return hosting_ip_str();
}

void agent_tvx_active_check() { not_built("agent_tvx_active_check"); }
void agent_tvx_active_on(AgentService* /*service*/) { not_built("agent_tvx_active_on"); }
void agent_tvx_active_off(AgentService* /*service*/, int /*count*/) { not_built("agent_tvx_active_off"); }

int agent_ping_response(void* owner, int up) {
  auto* agent = static_cast<DeviceAgent*>(owner);
  if (agent->status != nullptr) agent->status->online = up > 0 ? 1 : 0;
  agent->flags &= ~AGENT_FLAG_STARTING;
  return not_built("agent_ping_response");
}

int agent_active(void* owner) {
  const auto* agent = static_cast<const DeviceAgent*>(owner);
  return agent->open_channels > 0 || agent->relay_connections > 0 ? 1 : 0;
}

void refresh_device_info(int /*ignored*/) { not_built("refresh_device_info"); }

int agent_get_status(char* buffer, int request_length, int size) {
  if (agent_get_status_stand_in != nullptr) return agent_get_status_stand_in(buffer, request_length, size);
  return not_built("agent_get_status");
}
