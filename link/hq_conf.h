// The host's side of the server link: the callbacks through which the link's
// protocol code asks for its settings and services (server addresses and
// protocol, web proxy, the secondary identity, date and time, uptime, reboot,
// two log outputs). They read the active server setup and the parameter
// store, and give secondary links and data tunnels the server and proxy of
// the main link's live connection.
#pragma once

#include <cstdint>

struct NetHandle;

// The workstation name for NTLM proxy authentication: the host name, or
// "Brevant" when that is empty; set at every proxy query.
extern char hq_acm_workstation_name[250];

// Server names (two 256-character slots), port (preset by the caller, 11444)
// and protocol row of the link. 0.
int hq_conf_get_server_address(NetHandle* link, char names[2][256], int* port, int* protocol);
// Web proxy host (256), port (preset by the caller), user (256) and
// password (256), the marks of ProxyAddress read (see hq_conf_proxy_mark):
// "+host:port" gives that host, "-host:port" none. 0.
int hq_conf_get_proxy_config(NetHandle* link, char* host, int* port, char* user, char* password);
// The mark in front of the active setup's ProxyAddress (behind a '^'): '+'
// only this proxy and no discovery, '-' no proxy and no discovery, else 0
// (the proxy, when one is set, and discovery).
[[nodiscard]] int hq_conf_proxy_mark();
// SHA-256 of the name followed by the secondary serial into 32 bytes; 32, or
// 0 when no secondary serial is stored.
int hq_conf_get_secondary_id(const char* name, std::uint8_t* out);
// Seconds since 1970; an unset clock (at or before 2000-01-01) reads as that
// day plus the clock's seconds of the day.
[[nodiscard]] std::uint32_t hq_conf_get_ap_date_time();
// Seconds since the first call.
[[nodiscard]] std::uint32_t hq_conf_get_ap_uptime();
// Shuts the main link down and reboots; 0, or -1 refused (an inhibit reason
// is set, or a transfer from the server is open).
int hq_conf_reboot();
void hq_conf_log_error_message(const char* text);
void hq_conf_log_debug_message(const char* text);
