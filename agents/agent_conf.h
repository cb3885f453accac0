// The configuration callbacks of agent modules (what the server link asks an
// agent and tells it), the teardown of an agent, the results of Carrow relays
// and the activity counters behind the appliance's status display.
#pragma once

#include <cstdint>

#include "link/acm_module.h"

struct DeviceAgent;
struct AgentService;
struct AgentRelay;

// One table shared by every agent module; the module's user data is its agent.
extern const ModuleConfApi agent_conf_api;

// Slot 0: 0 while the agent's device is online, 7 otherwise (also without a
// status entry).
int agent_module_online(AcmModule* module);
// Slot 2: "name (appliance name)" and " - device address" when there is one.
int agent_conf_get_appliance_name(AcmModule* module, char* out);
// Slot 6: the server's approval states 8 to 12.
void agent_conf_inform_hq_state(AcmModule* module, int state, int argument);
// Slot 7: event 3 starts or stops the Carrow client relay.
void agent_conf_inform_hq_event(AcmModule* module, int code, int length, const void* data);
// Slot 12: asks for the agent's restart at the next reconciliation.
int agent_conf_ap_restart(AcmModule* module);
// Slot 15: key=value lines; *length in: capacity, out: length written.
int agent_conf_get_status(AcmModule* module, char* out, int* length);
// Slot 16: entry 0 "agent:v8357_<vendor>_<product>", lower-cased; 4 else.
int agent_conf_get_fw_revision(AcmModule* module, int index, char* out, int* length);
// Slot 17: stores 0 ("not modified") in the out revision when given; 0.
int agent_conf_config_modified(AcmModule* module, int* revision);
// Slot 19: 0x800 no proxy, 1 dynamic relays announced (else 4 heartbeat
// access), 0x200000 Carrow role.
std::uint32_t agent_conf_feature_mask(AcmModule* module);

// Tears an agent down: its services and relays, its channels and module
// (detached with the code and value), its probes and owned texts; afterwards
// it no longer runs and only its failed bit is kept. An agent without a status
// entry is left alone.
void agent_detach(DeviceAgent* agent, const char* reason, int code, int value);
// Free one service (its probe watchers first) or one relay with their texts.
void free_service(AgentService* service);
void free_relay(AgentRelay* relay);
// The loopback text when the device address begins with 127, else the hosting
// address as dotted text.
const char* default_carrow_server_ip(DeviceAgent* agent, const char* loopback);

// A Carrow relay's result, reported by the static relays with the relay's key
// ("#OX#..."): a text ends the agent with a failure ("disabled" for code -2,
// else "relay error"); without a text the code is the approval (0 none).
void agent_update_status(const char* key, int code, const char* text);

// ---------------------------------------------------------------------------
// Activity counters and the status display
// ---------------------------------------------------------------------------
// Open Tovarix sessions, open remote-user sessions and the Tovarix hold in
// seconds (a session of a web service keeps the display for 600 s).
extern int hq_agent_tvx_sessions;
extern int hq_agent_remote_sessions;
extern int hq_agent_tvx_hold;

inline constexpr int AGENT_TVX_HOLD_SECONDS = 600;
inline constexpr int AGENT_TVX_STATUS_CODE = 20;     // a Tovarix session is active
inline constexpr int AGENT_REMOTE_STATUS_CODE = 21;  // a remote-user client is connected

void agent_tvx_active_on(const AgentService* service);
void agent_tvx_active_off(const AgentService* service, int count);
// Every tick (10 s): counts the hold down and clears the display at its end.
void agent_tvx_active_check();
// A remote-user session began or ended.
void agent_remote_session_on();
void agent_remote_session_off();
