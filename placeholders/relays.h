// Stand-ins for what the runtime core and the server link call of the static
// relays, which a later issue builds. Each has its real name and signature,
// gives what keeps its caller working, and logs at debug level that it is not
// built yet; the issue that builds the relays removes them.
#pragma once

struct WaitSet;

// Builds and reconciles the static relays; 0. Stand-in: records the call.
int HqRelayInitialize();
// Detaches and frees every static relay. Stand-in: records the call.
void HqRelayDeinitialize();
// Adds the relays' sockets to the read set; the highest descriptor. Stand-in:
// no sockets, returns the set's highest descriptor as it is.
int HqRelaySetFdMasks(WaitSet* ws);
// Serves the ready relay sockets, lowering the count; -1 when a delivery to
// the server failed, else 0. Stand-in: 0.
int HqRelayHandleFdMasks(int* ready_count, WaitSet* ws);
// Relay work of every 10-second tick. Stand-in: records the call.
void HqRelayTick();

// ---------------------------------------------------------------------------
// The relays' callback tables, reached through the server link's module table.
// Stand-ins: no relay exists, so every module callback answers as for a
// relay that is not up and has no session.
// ---------------------------------------------------------------------------
#include "link/acm_module.h"

extern const ModuleConfApi relay_conf_api;
extern const ModuleUiApi relay_ui_api;
// 7 (offline) while the relay's state is below 2, else 0. Stand-in: 7.
int relay_conf_module_online(AcmModule* module);
// Stores 0 in the out revision when given; 0.
int relay_conf_config_modified(AcmModule* module, int* revision);

// ---------------------------------------------------------------------------
// Relay records and authorized sources are built (relays/); their headers are
// included here for the callers that still reach the relays through this one.
// ---------------------------------------------------------------------------
#include "relays/authorized_sources.h"
#include "relays/relay_records.h"

// ---------------------------------------------------------------------------
// The relays' status, for the agents' status lines and the status-icon text.
// ---------------------------------------------------------------------------
struct AgentCounters;
// The status word of the static relay with that serial (an agent's Carrow
// relay), its counters added to *counters and *ok set when it works; none
// when there is no such relay. Stand-in: none.
const char* get_carrow_relay_status(const char* serial, AgentCounters* counters, int* ok);
// The static relays' part of the status-icon text, cut to size bytes (always
// terminated); its length. Stand-in: writes nothing.
int ACM_tray_relay_status(char* buffer, int size);
