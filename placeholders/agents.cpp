// Stand-ins for what the socket multiplexer calls of the device agents (see
// agents.h).
#include "placeholders/agents.h"

#include "core/ios.h"
#include "core/kx_syslog.h"
#include "placeholders/test_submodule.h"

int hq_agent_forward_queues = 0;

int HqAgentForwardQueueElement(SocketRecord* record) {
  KX_syslog(7, "HqAgentForwardQueueElement(%d): device agents not built yet", record->fd);
  record->flags = static_cast<std::uint8_t>(record->flags & ~IOS_FLAG_FORWARD_QUEUE);
  if (hq_agent_forward_queues > 0) --hq_agent_forward_queues;
  return 0;
}

// ---------------------------------------------------------------------------
// Agent parameter sets
// ---------------------------------------------------------------------------
#include <cstdio>
#include <cstring>

#include "core/kx_alloc.h"

int LoadAgentParameters(AgentMapEntry* entry, int index, AgentParameterSet* set,
                        AgentParamGetter getter, void* context) {
  KX_syslog(7, "LoadAgentParameters(%d): device profiles not built yet", index);
  std::memset(set, 0, sizeof *set);
  set->index = index;
  set->flags = 0x01;
  if (entry != nullptr && std::strncmp(entry->cfg, "-D", 2) == 0) set->flags |= 0x04;
  if (getter == nullptr) return 0;
  char text[1024] = "";
  std::size_t len = 0;
  for (int i = 0; i < 256; ++i) {
    const char* v = getter(i, nullptr, nullptr, context);
    if (v == nullptr || v[0] == '\0') break;
    std::size_t n = std::strlen(v);
    if (len + (len ? 1 : 0) + n >= sizeof text) break;
    if (len) text[len++] = ' ';
    std::memcpy(text + len, v, n);
    len += n;
    text[len] = '\0';
  }
  set->custom_text = len ? KX_strdup(text) : nullptr;
  return 0;
}

void StoreAgentParameters(AgentMapEntry* entry, AgentParameterSet* set) {
  KX_syslog(7, "StoreAgentParameters: device profiles not built yet");
  std::snprintf(entry->cfg, sizeof entry->cfg, "%s%s", (set->flags & 0x04) ? "-D" : "",
                set->custom_text ? set->custom_text : "");
}

void FreeAgentParameters(AgentParameterSet* set) {
  KX_free(set->custom_text);
  KX_free(set->error_text);
  std::memset(set, 0, sizeof *set);
}

// ---------------------------------------------------------------------------
// Agent life cycle, tick and reachability probes
// ---------------------------------------------------------------------------
#include "placeholders/journal.h"

int ping_tcp_count = 0;
SocketRecord ping_raw_socket{};

void HqAgentInitializeOnce() {
  KX_syslog(7, "HqAgentInitializeOnce: device agents not built yet");
  placeholder_journal_add("HqAgentInitializeOnce");
}

void HqAgentInitialize(int flag) {
  KX_syslog(7, "HqAgentInitialize(%d): device agents not built yet", flag);
  placeholder_journal_add("HqAgentInitialize(%d)", flag);
  if (flag != 0) test_submodule_initialize(flag);
}

void HqAgentTick() {
  KX_syslog(7, "HqAgentTick: device agents not built yet");
  placeholder_journal_add("HqAgentTick");
  test_submodule_tick();
}

void HqAgentResetAll() {
  KX_syslog(7, "HqAgentResetAll: device agents not built yet");
  placeholder_journal_add("HqAgentResetAll");
}

void HqAgentDeinitialize() {
  KX_syslog(7, "HqAgentDeinitialize: device agents not built yet");
  placeholder_journal_add("HqAgentDeinitialize");
  test_submodule_deinitialize();
}

void ping_tcp_tick() {
  KX_syslog(7, "ping_tcp_tick: reachability probes not built yet");
  placeholder_journal_add("ping_tcp_tick");
}

int ping_raw_response(SocketRecord* /*record*/, int /*argument*/) { return 0; }

int ping_raw_tick(SocketRecord* /*record*/) {
  KX_syslog(7, "ping_raw_tick: reachability probes not built yet");
  return 0;
}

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

int agent_ui_initialize(AcmModule*, int* max_sessions) {
  if (max_sessions != nullptr) *max_sessions = 0;
  return not_built("agent_ui_initialize");
}
void agent_ui_terminate(AcmModule*) { not_built("agent_ui_terminate"); }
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

int dynamic_relay_callback(AcmModule* /*module*/, NetHandle* /*link*/, AcmMessageHeader* /*message*/,
                           const void* /*payload*/, int /*length*/) {
  return not_built("dynamic_relay_callback");
}

int agent_module_online(AcmModule* /*module*/) { return not_built("agent_module_online") + 7; }

int agent_conf_config_modified(AcmModule* /*module*/, int* revision) {
  if (revision != nullptr) *revision = 0;
  return 0;
}

int data_tunnel_conf_get_appliance_name(AcmModule* /*module*/, char* out) {
  std::memcpy(out, "Brevant", sizeof "Brevant");
  return 0;
}

int DynamicRelayStatus(AcmModule* /*agent*/, char* /*text*/) { return not_built("DynamicRelayStatus"); }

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
