// Stand-ins for the static relays (see relays.h).
#include "placeholders/relays.h"

#include "core/ios.h"
#include "core/kx_syslog.h"
#include "placeholders/journal.h"

// Stands in for the static relays towards the main loop and the module table. The life-cycle and
// descriptor calls record themselves in the placeholder journal and change nothing. The callbacks
// below are reached through two constant tables; they log through one helper, give a fixed result
// and leave their outputs empty, so a caller finds no sessions, no status and no data.
int HqRelayInitialize() {
  KX_syslog(7, "HqRelayInitialize: static relays not built yet");
  placeholder_journal_add("HqRelayInitialize");
  return 0;
}

void HqRelayDeinitialize() {
  KX_syslog(7, "HqRelayDeinitialize: static relays not built yet");
  placeholder_journal_add("HqRelayDeinitialize");
}

int HqRelaySetFdMasks(WaitSet* ws) {
  placeholder_journal_add("HqRelaySetFdMasks");
  // Adds no descriptors and hands back the highest one already in the set, so the caller's value
  // is kept. Returning 0 here would lose the descriptors that others had entered.
  return ws->highest;
}

// Gives 0 and leaves the ready count alone, as no descriptor in the set belongs to a relay.
int HqRelayHandleFdMasks(int* /*ready_count*/, WaitSet* /*ws*/) {
  KX_syslog(7, "HqRelayHandleFdMasks: static relays not built yet");
  placeholder_journal_add("HqRelayHandleFdMasks");
  return 0;
}

void HqRelayTick() {
  KX_syslog(7, "HqRelayTick: static relays not built yet");
  placeholder_journal_add("HqRelayTick");
}

// ---------------------------------------------------------------------------
// Callback tables
// ---------------------------------------------------------------------------
#include "link/link.h"

namespace {

// Always returns 0, so a callback can log and form its result in one expression: not_built(...) +
// 4 logs the name and gives 4. Changing this return value would shift the results of all those
// callbacks.
int not_built(const char* what) {
  KX_syslog(7, "%s: static relays not built yet", what);
  return 0;
}

int relay_conf_get_appliance_name(AcmModule*, char* out) {
  // Terminated at once, so a caller that reads the name despite the result 4 finds an empty text.
  out[0] = '\0';
  return not_built("relay_conf_get_appliance_name") + 4;
}
void relay_conf_inform_hq_state(AcmModule*, int, int) { not_built("relay_conf_inform_hq_state"); }
int relay_conf_ap_read_file(AcmModule*, const char*, std::uint8_t) { return not_built("relay_conf_ap_read_file") + 4; }
int relay_conf_ap_write_file(AcmModule*, const char*, const void*, int) {
  return not_built("relay_conf_ap_write_file") + 4;
}
int relay_conf_ap_control(AcmModule*, const char*) { return not_built("relay_conf_ap_control") + 4; }
int relay_conf_ap_restart(AcmModule*) { return not_built("relay_conf_ap_restart"); }
int relay_conf_get_status(AcmModule*, char* out, int* length) {
  // The length is the buffer's size on entry and the text's length on return, so the size has to
  // be tested before it is set to 0. A null or zero length leaves out untouched.
  if (length != nullptr && *length > 0) out[0] = '\0';
  if (length != nullptr) *length = 0;
  return not_built("relay_conf_get_status");
}
int relay_conf_get_fw_revision(AcmModule*, int, char*, int* length) {
  // Only the length is cleared; the text buffer is not written, so it must not be read after this
  // call.
  if (length != nullptr) *length = 0;
  return not_built("relay_conf_get_fw_revision") + 4;
}
std::uint32_t relay_conf_feature_mask(AcmModule*) { return static_cast<std::uint32_t>(not_built("relay_conf_feature_mask")); }

int relay_ui_initialize(AcmModule*, int* max_sessions) {
  if (max_sessions != nullptr) *max_sessions = 0;
  return not_built("relay_ui_initialize");
}
void relay_ui_terminate(AcmModule*) { not_built("relay_ui_terminate"); }
int relay_ui_get_service_info(AcmModule*, int, ServiceInfoField*, int) {
  return not_built("relay_ui_get_service_info") + 4;
}
int relay_ui_open_service(AcmModule*, const char*, int*, int*, int*) { return not_built("relay_ui_open_service") + 4; }
int relay_ui_ack(AcmModule*, int, std::uint8_t) { return not_built("relay_ui_ack"); }
void relay_ui_control(AcmModule*, int, int) { not_built("relay_ui_control"); }
int relay_ui_service_send_input(AcmModule*, int, const void*, int) {
  // The one callback with result 1; neither the input nor its length is looked at.
  return not_built("relay_ui_service_send_input") + 1;
}
void relay_ui_send_datagram(AcmModule*, const UiAddress*, const UiAddress*, const void*, int) {
  not_built("relay_ui_send_datagram");
}
void relay_ui_close(AcmModule*, int) { not_built("relay_ui_close"); }

}  // namespace

// Result 7, unlike the 4 of most other raised results. It has external linkage, as does the
// revision callback below, so code outside this unit can call both directly.
int relay_conf_module_online(AcmModule* /*module*/) { return not_built("relay_conf_module_online") + 7; }

// Reports revision 0 and result 0 without a log line, unlike its neighbours.
int relay_conf_config_modified(AcmModule* /*module*/, int* revision) {
  if (revision != nullptr) *revision = 0;
  return 0;
}

// Slots are filled by name, but in the declared order, which C++ requires of designated
// initializers. constinit has the table ready before any dynamic initialization runs, so it can be
// used from other start-up code.
constinit const ModuleConfApi relay_conf_api = {
    .module_online = relay_conf_module_online,
    .get_domain_token = hv_conf_get_domain_token,
    .get_appliance_name = relay_conf_get_appliance_name,
    .max_cookie_length = 0,
    .get_cookie = nullptr,
    .set_cookie = nullptr,
    .inform_hq_state = relay_conf_inform_hq_state,
    .inform_hq_event = nullptr,
    .command_version = "1",
    .ap_read_file = relay_conf_ap_read_file,
    .ap_write_file = relay_conf_ap_write_file,
    .ap_control = relay_conf_ap_control,
    .ap_restart = relay_conf_ap_restart,
    .heartbeat_version = "1",
    .prepare_status = nullptr,
    .get_status = relay_conf_get_status,
    .get_fw_revision = relay_conf_get_fw_revision,
    .config_modified = relay_conf_config_modified,
    .module_param = nullptr,
    .feature_mask = relay_conf_feature_mask,
};

// Account lookup, open by port and the service id list are null here, so callers must test these
// slots before use.
constinit const ModuleUiApi relay_ui_api = {
    .service_ids = nullptr,
    .initialize = relay_ui_initialize,
    .terminate = relay_ui_terminate,
    .get_user_account = nullptr,
    .open = nullptr,
    .get_service_info = relay_ui_get_service_info,
    .open_service = relay_ui_open_service,
    .ack = relay_ui_ack,
    .control = relay_ui_control,
    .send_input = relay_ui_service_send_input,
    .send_datagram = relay_ui_send_datagram,
    .close = relay_ui_close,
};

// Gives no status text and leaves the counters and the ok flag as they were, so a caller must set
// them beforehand if it reads them afterwards.
const char* get_carrow_relay_status(const char* serial, AgentCounters* /*counters*/, int* /*ok*/) {
  KX_syslog(7, "get_carrow_relay_status(%s): static relays not built yet", serial);
  return nullptr;
}

int ACM_tray_relay_status(char* buffer, int size) {
  // A size of 0 or less means not even the terminator may be written.
  if (size > 0) buffer[0] = '\0';
  return 0;
}
