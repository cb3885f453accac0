// The master module: the appliance itself as slot 0 of the link's module
// table. Through its configuration table the link asks for the appliance's
// identity, reports every change of the server state (which drives the server
// status line, the status display and the log), asks for the heartbeat's
// status text and revision list, and runs the server's file and control
// commands: reading the system log and the configuration, writing a custom
// logo, a configuration import or a firmware package, and rebooting.
#pragma once

#include <cstdint>

#include "link/acm_module.h"

struct LogEntry;

// The configuration table the main loop attaches the master module with (its
// session table, hv_ui_api, is in link/web_forward.h).
extern const ModuleConfApi hv_conf_api;

// The Domain of the active server setup, at most 255 characters; 0. Also slot
// 1 of the agents', relays' and data tunnels' tables.
int hv_conf_get_domain_token(AcmModule* module, char* out);
// Name, and " [host name]" behind it when both fit the 256 bytes; 0.
int hv_conf_get_appliance_name(AcmModule* module, char* out);
// A server state: its log line, the server status line and the start or stop
// of the agents and relays.
void hv_conf_inform_hq_state(AcmModule* module, int state, int argument);
// Sends the store's registry text (export_tiny_config_text) as response data
// of the module's current command, in pieces of at most 1024 bytes. 0, or the
// first failed delivery's code.
int export_tiny_config(AcmModule* module);
// "SYSLOG", "CONFIG", "BACKUP...": sent as response data; any other name
// gives the content "No such file".
int hv_conf_ap_read_file(AcmModule* module, const char* name, std::uint8_t flag);
// Start (name), data (no name, length above 0), end (length 0) or abort
// (length -1) of a file written by the server: "LOGO", "CONFIG",
// "RESTORE...", "FIRMWARE". Each is bounded; beyond its limit the data call
// gives 6 and the transfer is dropped.
int hv_conf_ap_write_file(AcmModule* module, const char* name, const void* data, int length);
// "REBOOT" with full access: 3; anything else 4.
int hv_conf_ap_control(AcmModule* module, const char* command);
// The status text lines into out; 6 when the capacity is 2047 or less.
int hv_conf_get_status(AcmModule* module, char* out, int* length);
// The revision list: index 0 restarts it and gives the one entry; 4 after it.
int hv_conf_get_fw_revision(AcmModule* module, int index, char* out, int* length);
// With an out: the change mark; without: the mark is cleared. 0.
int hv_conf_config_modified(AcmModule* module, int* revision);
// The heartbeat's feature mask.
std::uint32_t hv_conf_feature_mask(AcmModule* module);

// The server names the appliance's logo (none: removed); a new one is asked
// for with an item request, and arrives as the file "LOGO".
void hq_custom_logo_callback(AcmModule* module, const std::uint8_t* name, int length,
                             std::uint32_t timestamp);

// Per-entry function of the "SYSLOG" dump: one line per entry as response
// data; 1 stops the dump after a failed send.
int dump_log_to_hq(void* module, const LogEntry* entry, int remaining);

// Open file transfers from the server (never below 0); while above 0 the
// server's reboot request is refused.
extern int hq_upgrade_active_count;

// Limits of the files the server writes.
inline constexpr int HV_LOGO_LIMIT = 256 * 1024;
inline constexpr int HV_CONFIG_LIMIT = 64 * 1024;

// The one revision entry of the heartbeat.
inline constexpr const char* HV_FW_REVISION = "oper:v8357_581730264";
