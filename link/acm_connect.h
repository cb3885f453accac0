// The connection manager of the server link: it starts a link to the central
// server, chooses server, protocol row and web proxy in a fixed fallback order,
// moves on after every failure, reports the link's standing to the module that
// owns it, and shuts the link down. It computes no back-off: it returns result
// codes and the main loop decides when to start again.
//
// Also here: the protocol table, the link states, the active server setup and
// the master module's user data record that holds it.
#pragma once

#include <cstdint>

#include "link/acm_module.h"

struct NetHandle;

// ---------------------------------------------------------------------------
// Link states (NetHandle::state); they also index the receive table.
// ---------------------------------------------------------------------------
enum AcmLinkState : std::uint8_t {
  ACM_STATE_IDLE = 0,
  ACM_STATE_CONNECTING = 1,       // TCP connection under way
  ACM_STATE_PROXY_FIRST = 2,      // 2-8: proxy CONNECT and authentication steps
  ACM_STATE_PROXY_LAST = 8,
  ACM_STATE_HTTP_UPGRADE = 9,     // HTTP upgrade request sent
  ACM_STATE_TLS_HANDSHAKE = 10,
  ACM_STATE_INIT_SENT = 11,
  ACM_STATE_SYNC_FIRST = 12,      // 12-14: sync sent (only 14 occurs)
  ACM_STATE_SYNC_SENT = 14,
  ACM_STATE_OPERATIONAL = 15,
  ACM_STATE_REFUSED = 17,
};

// ---------------------------------------------------------------------------
// Protocol table: nine fixed rows.
// ---------------------------------------------------------------------------
enum AcmProtocolRow : int {
  ACM_PROTO_AUTO = 0,
  ACM_PROTO_PXP = 1,             // configured port
  ACM_PROTO_TLS = 2,             // 443
  ACM_PROTO_TLS_HTTP = 3,        // 80, HTTP upgrade first
  ACM_PROTO_TLS_PROXY = 4,       // through a web proxy to 443
  ACM_PROTO_TLS_HTTP_PROXY = 5,  // through a web proxy to 80
  ACM_PROTO_HTTP_FALLBACK = 6,   // never placed in a fallback list
  ACM_PROTO_DNS = 7,
  ACM_PROTO_DNS_PROXY = 8,
};
inline constexpr int ACM_PROTOCOL_ROWS = 9;

struct AcmProtocol {
  const char* name;
  int via_proxy;                    // -1 automatic, 0 direct, 1 through a web proxy
  int port;                         // 0: the configured port
  int (*first_message)(NetHandle* link);  // after the TCP connection; none for Auto
};
extern const AcmProtocol acm_protocols[ACM_PROTOCOL_ROWS];

// The connection layer's result codes and the server states it reports, by
// the names of the shared tables of the module table.
inline constexpr int HQ_RESULT_NO_SERVER = ACM_NO_SERVER;
inline constexpr int HQ_RESULT_DISABLED = ACM_DISABLED;
inline constexpr int HQ_RESULT_NO_ANSWER = ACM_NO_ANSWER;
inline constexpr int HQ_RESULT_HOST_NOT_FOUND = ACM_HOST_NOT_FOUND;
inline constexpr int HQ_STATE_DOWN = ACM_HQ_DOWN;
inline constexpr int HQ_STATE_CONNECTING = ACM_HQ_CONNECTING;
inline constexpr int HQ_STATE_CANNOT_CONNECT = ACM_HQ_CANNOT_CONNECT;

inline constexpr int HQ_DEFAULT_SERVER_PORT = 11444;
inline constexpr int HQ_DEFAULT_PROXY_PORT = 8080;

// ---------------------------------------------------------------------------
// The active server setup and the master module's user data.
// ---------------------------------------------------------------------------
inline constexpr int HQ_SETUP_TEXT = 250;

struct HqSetup {
  std::uint8_t reserved[4];
  std::uint8_t disabled;   // cleared by HqSetupGetActive
  std::uint8_t spare;
  char setup_name[HQ_SETUP_TEXT];  // "[Active]" for the active one
  char server[HQ_SETUP_TEXT];      // Server
  char name[HQ_SETUP_TEXT];        // Name
  char domain[HQ_SETUP_TEXT];      // Domain
  std::uint8_t protocol;           // Protocol, 0 to 6
  char proxy_address[HQ_SETUP_TEXT];
  char proxy_user[HQ_SETUP_TEXT];
  char proxy_pass[HQ_SETUP_TEXT];
  int spare_int;
};

// The master module's user data record (one static instance, hq_driver_info).
struct DriverInfo {
  std::uint8_t key_block[16];  // built-in key block, kept masked
  std::uint8_t key_spare[2];
  std::uint8_t key_mask;
  char appliance_name[64];     // "8357:" and the appliance serial
  int appliance_name_length;
  char serial_base[65];        // the serial that sub-module serials are appended to
  int serial_base_length;
  std::uint16_t master_type;
  std::uint16_t master_version;
  HqSetup setup;
};
extern DriverInfo hq_driver_info;

// ---------------------------------------------------------------------------
// Module-wide state
// ---------------------------------------------------------------------------
// The current connection, written by every dial and by the multi-connect winner.
extern char hq_acm_server_address[256];
extern int hq_acm_server_port;
extern int hq_acm_protocol;
extern int hq_acm_connected_via_proxy;
extern char hq_acm_proxy_address[256];
extern int hq_acm_proxy_port;
extern int hq_acm_connected_tcp_port;
// Failed full rounds since the last report or success; 60 at start.
extern int hq_acm_cannot_connect_count;
// The minimum-delay request of the init message: the counter, the flag set
// from the Server setting, and the period (seconds) the sync reply starts.
extern int hq_acm_use_min_delay;
extern int hq_acm_no_min_delay;
extern int hq_acm_min_delay_period;
// 0 enabled; above 0 disabled by the central server; below 0 deleted there.
extern int hq_acm_appliance_disabled;
// 1 while the last attempt could not find the configured server's host name
// (no server of the configuration resolved), 0 once one did. The web UI shows
// it instead of looking the name up itself.
extern int hq_acm_server_unknown;

// ---------------------------------------------------------------------------
// Operations
// ---------------------------------------------------------------------------

// Starts a link: 0 started (or the first message's result); else the failure
// code (1, 4, 8, 9, 17, a callback's code).
int hq_acm_initialize(NetHandle* link, int type, int secondary);
// Shuts a link down with the reason and value of its disconnect message. 0.
int hq_acm_shutdown(NetHandle* link, std::uint8_t reason, int value);
// Clears a disabled mark; 9 when the appliance is deleted on the server, else 0.
int hq_acm_reenable(NetHandle* link);
// 1 for the owning (slot 0) module; else clears a slave state 4. 0.
int hq_acm_reenable_sub_module(AcmModule* module);
// Moves on after a dial or step whose result is not 0, or finishes a connection.
int hq_acm_connected(NetHandle* link, int result);
// Reports a server state to the link's own state callback, else to the
// owning module's inform_hq_state; false when neither takes it (the caller
// then writes its default line).
bool hq_acm_report_state(NetHandle* link, int state, int argument);
// Dials the current row and server: the result of hq_net_connect.
int net_proto_connect(NetHandle* link);
// Moves the first fallback row to the end.
void net_proto_failed(NetHandle* link);
// Resets a link context for a new start.
void hq_acm_init_net_handle(NetHandle* link, int secondary);
// Stores server and proxy settings; 1 when anything differed, else 0.
// names2: two 256-character slots (or none); name1: one name (or none).
int hq_acm_setup_net_handle(NetHandle* link, const char (*names2)[256], const char* name1, int port,
                            int configured_protocol, const char* proxy_host, int proxy_port,
                            const char* proxy_user, const char* proxy_password);
// Builds the fallback list from the configured protocol, port and proxy.
void hq_acm_prepare_net_handle(NetHandle* link);
// Reads server settings (mode not 0) and the module's identity; 0, 8, or a
// callback's failure code; *changed gets bit 0x1 (server settings) and 0x2
// (identity).
int read_hq_configuration(AcmModule* module, NetHandle* link, int mode, int* changed);
// The active server setup from the parameter store. 0.
int HqSetupGetActive(HqSetup* setup, int flag);
// Makes a setup the active one; the number of values written, 0 when refused.
int HqSetupSetActive(const HqSetup* setup);
