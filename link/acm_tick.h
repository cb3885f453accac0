// The link's timer tick: the main loop calls it at every tick with 10
// seconds. It carries out a reboot the server asked for, watches for answers
// that do not come, repeats the init message after a busy reply, and, while
// the link is operational, does the housekeeping of every attached module
// (identity re-reads, sub-modules going online or offline, heartbeats); then
// the keep-alive ping and the end of the minimum-delay period. Only the main
// link has a tick.
#pragma once

struct NetHandle;
struct AcmModule;

// One tick of `seconds`: 0, or the code that makes the main loop reset and
// restart the link (11 after "No response from Corrano").
int hq_acm_timer_tick(NetHandle* link, int seconds);

// Re-reads the module's domain token and appliance name; a changed identity
// asks for a heartbeat. 0 or the failure of the identity callbacks.
int do_pending_reconfig(AcmModule* module, NetHandle* link);
