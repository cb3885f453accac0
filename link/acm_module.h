// The server link's module table: every service the central server can reach
// on the appliance is one slot of a table (the master module in slot 0, agents
// and relays behind it; a data tunnel's link has a one-slot table of its own),
// served through the two callback tables that the slot's owner hands over when
// it attaches. The slot index is the module byte of every link message.
#pragma once

#include <cstddef>
#include <cstdint>
#include <type_traits>

struct NetHandle;
struct AcmModule;
struct ModuleConfApi;
struct ModuleUiApi;
struct UiAddress;  // a session end point inside service and datagram messages

inline constexpr int ACM_MODULE_SLOTS = 201;        // the main link's table
inline constexpr int ACM_TUNNEL_MODULE_SLOTS = 1;   // a data tunnel's table
inline constexpr int ACM_MODULE_SESSIONS = 128;     // session indexes 0 to 127
inline constexpr int ACM_IDENTITY_SIZE = 256;       // domain token and name copies
inline constexpr std::uint8_t ACM_CHANNEL_COUNTER_FIRST = 128;

// Result codes shared by the modules' callbacks and the link's operations.
enum AcmResult : int {
  ACM_OK = 0,
  ACM_FAILED = 1,            // also: no such session or channel
  ACM_RESTART = 3,           // accepted; restart after the command
  ACM_REFUSED = 4,           // refused or invalid, end of an enumeration
  ACM_ABORTED = 5,           // a write transfer was aborted cleanly
  ACM_BUSY = 6,              // busy, no free resource, too large
  ACM_OFFLINE = 7,           // module offline, or link not operational
  ACM_NO_SERVER = 8,         // no server configured (connection layer)
  ACM_DISABLED = 9,          // disabled, rejected or deleted by the server
  ACM_NO_ANSWER = 11,        // no answer from the server (connection layer)
  ACM_NOT_AVAILABLE = 12,    // no such entry or feature: skip it
  ACM_PENDING = 13,          // the module answers later
  ACM_WRITE_FAILED = 15,     // device write failed; session closed, link goes on
  ACM_WOULD_BLOCK = 16,      // the command continues and completes later
  ACM_HOST_NOT_FOUND = 17,   // server host not found (connection layer)
};

// A short text for a result code, for log lines.
[[nodiscard]] const char* acm_result_text(int code);

// Server states passed to inform_hq_state and to a link's state callback; a
// domain notice may carry any other state code (9 approved, 10 not approved).
enum AcmServerState : int {
  ACM_HQ_DOWN = 0,
  ACM_HQ_CONNECTING = 1,
  ACM_HQ_CANNOT_CONNECT = 2,  // argument: failed rounds
  ACM_HQ_REJECTED = 3,
  ACM_HQ_DISABLED = 4,
  ACM_HQ_CONNECTED = 5,
  ACM_HQ_ADDED = 8,
  ACM_HQ_APPROVED = 9,
  ACM_HQ_NOT_APPROVED = 10,
  ACM_HQ_REMOTE_DISABLED = 11,
  ACM_HQ_UNKNOWN_TOKEN = 12,
  ACM_HQ_DELETED = 13,
  ACM_HQ_AUTHORISED = 14,
  ACM_HQ_BUSY = 19,
  ACM_HQ_MAINTENANCE = 20,
  ACM_HQ_VERSION_UNSUPPORTED = 21,
};

// Slave states of a sub-module.
enum AcmSlaveState : std::uint32_t {
  ACM_SLAVE_NEW = 0,
  ACM_SLAVE_CONNECTING = 1,   // slave connect sent
  ACM_SLAVE_CONNECTED = 2,
  ACM_SLAVE_REJECTED = 3,
  ACM_SLAVE_REMOTE_DISABLED = 4,
  ACM_SLAVE_DETACHED = 5,
};

// Heartbeat states of a module.
inline constexpr std::uint8_t ACM_HEARTBEAT_NONE = 0;
inline constexpr std::uint8_t ACM_HEARTBEAT_WANTED = 1;
inline constexpr std::uint8_t ACM_HEARTBEAT_PREPARING = 2;
inline constexpr std::uint8_t ACM_HEARTBEAT_READY = 3;

// A full heartbeat resets the countdown to this many ticks.
inline constexpr int ACM_HEARTBEAT_FULL_TICKS = 8640;

// ---------------------------------------------------------------------------
// The slot record
// ---------------------------------------------------------------------------

// One slot of a module table, in the field order of the link's design. A slot
// is free while `conf` is empty.
struct AcmModule {
  NetHandle* link;            // the link the module was attached to
  const ModuleConfApi* conf;  // none: free slot
  const ModuleUiApi* ui;      // none: no session callbacks
  void* user;                 // the owner's pointer, passed through
  int index;                  // slot number, the module byte on the wire
  std::uint32_t config_revision;   // last value of config_modified
  int heartbeat_countdown;         // ticks; below 1: the next heartbeat is full
  std::uint16_t type;
  std::uint16_t version;
  const char* name;                // the owner's text, not copied
  char domain_token[ACM_IDENTITY_SIZE];    // identity last read for this module
  char appliance_name[ACM_IDENTITY_SIZE];
  std::uint32_t max_sessions;      // master module: sent in the sync message
  std::uint16_t channels[ACM_MODULE_SESSIONS];  // by session index; 0 = none
  std::uint8_t channel_counter;    // 128 to 255, for ids the module creates
  std::uint32_t command_id;        // the command being executed
  std::uint8_t cmd_response_expected;
  std::uint8_t cmd_reboot_after;
  std::uint8_t cmd_no_response;
  std::uint8_t cmd_write_open;
  std::uint8_t cmd_utf8;
  std::uint8_t reconfigure;        // set by hq_acm_conf_notify, taken by the tick
  std::uint8_t heartbeat_state;    // ACM_HEARTBEAT_*
  std::uint8_t addressed;          // the server has sent a command or notice
  std::uint8_t feature;            // feature byte of the server's notices
  std::uint32_t slave_state;       // AcmSlaveState
  std::uint32_t online;            // 1: reported online, slave connect sent
  std::uint32_t attach_uptime;     // hq_conf_get_ap_uptime at attach
};
static_assert(std::is_standard_layout_v<AcmModule>);

// ---------------------------------------------------------------------------
// The configuration table: 20 slots, of which 3, 8 and 13 hold values. Every
// function gets the module first; an empty slot has the meaning given.
// ---------------------------------------------------------------------------
struct ModuleConfApi {
  // 0: 0 online, 7 offline, other codes offline and the tick's failure.
  // Empty: always online.
  int (*module_online)(AcmModule* module);
  // 1, 2: 0 with a text of at most 255 characters in the 256-byte out.
  int (*get_domain_token)(AcmModule* module, char* out);
  int (*get_appliance_name)(AcmModule* module, char* out);
  // 3: the longest cookie the module accepts; 0 = no cookie.
  int max_cookie_length;
  // 4: the cookie (256-byte out); required when slot 3 is not 0.
  int (*get_cookie)(AcmModule* module, char* out);
  // 5: 0 accepted. Empty: rejected.
  int (*set_cookie)(AcmModule* module, const std::uint8_t* cookie, int length);
  // 6: a server state (AcmServerState or a notice's code) and its argument.
  void (*inform_hq_state)(AcmModule* module, int state, int argument);
  // 7: an event notice of the server.
  void (*inform_hq_event)(AcmModule* module, int code, int length, const void* data);
  // 8: the command protocol version ("1"); empty: no commands accepted.
  const char* command_version;
  // 9 to 11: command results (0 done, 3 restart, 4 refused, 16 continuing).
  int (*ap_read_file)(AcmModule* module, const char* name, std::uint8_t flag);
  // (name, none, 0) opens; (none, data, n) passes data; (none, none, 0) ends;
  // (none, none, -1) aborts, 5 meaning cleanly aborted.
  int (*ap_write_file)(AcmModule* module, const char* name, const void* data, int length);
  int (*ap_control)(AcmModule* module, const char* command);
  // 12: 3 when the module has restarted itself.
  int (*ap_restart)(AcmModule* module);
  // 13: the heartbeat version ("1"); empty: no heartbeats.
  const char* heartbeat_version;
  // 14: 0 started (completed through hq_acm_status_ready), above 0 ready,
  // below 0 no heartbeat this time. Empty: sent at once.
  int (*prepare_status)(AcmModule* module);
  // 15: the status text into out, *length in: capacity, out: length.
  int (*get_status)(AcmModule* module, char* out, int* length);
  // 16: firmware entry `index` (*length 128 on entry, 0 = none here); any
  // other result than 0 ends the list.
  int (*get_fw_revision)(AcmModule* module, int index, char* out, int* length);
  // 17: with a revision out: 0 and the revision (0 unknown); without: the
  // server reports a configuration change.
  int (*config_modified)(AcmModule* module, int* revision);
  // 18: the flags byte of the slave connect. Empty: 0.
  std::uint8_t (*module_param)(AcmModule* module);
  // 19: heartbeat feature mask. Empty: the field is left out.
  std::uint32_t (*feature_mask)(AcmModule* module);
};
static_assert(sizeof(ModuleConfApi) == 20 * sizeof(void*), "20 slots");
static_assert(offsetof(ModuleConfApi, max_cookie_length) == 3 * sizeof(void*));
static_assert(offsetof(ModuleConfApi, command_version) == 8 * sizeof(void*));
static_assert(offsetof(ModuleConfApi, heartbeat_version) == 13 * sizeof(void*));
static_assert(offsetof(ModuleConfApi, feature_mask) == 19 * sizeof(void*));

// One field of a service-info entry: a text and its length (-1: terminated;
// no text or 0: empty). Entry 0 of the nine is the service name.
struct ServiceInfoField {
  const char* text;
  int length;
};
inline constexpr int ACM_SERVICE_INFO_FIELDS = 9;
// End of a service_ids list.
inline constexpr int ACM_SERVICE_IDS_END = 255;

// ---------------------------------------------------------------------------
// The session table: 12 slots, slot 0 a value. Session indexes are 0 to 127.
// ---------------------------------------------------------------------------
struct ModuleUiApi {
  // 0: numeric service ids ended by 255; empty: no numeric services.
  const int* service_ids;
  // 1: the maximum number of sessions; a non-zero result fails the step.
  int (*initialize)(AcmModule* module, int* max_sessions);
  // 2: all sessions end.
  void (*terminate)(AcmModule* module);
  // 3: a numeric-mode account entry; 0 entry, else skipped.
  int (*get_user_account)(AcmModule* module, int service, int* flag, char* text, int* length,
                          char* text2, int* length2, int full);
  // 4: numeric-mode open, as open_service.
  int (*open)(AcmModule* module, int service, std::uint16_t port, int* session, int* flags);
  // 5: symbolic-mode service entry `index`: 0 entry, 4 end of list, other
  // codes skip the index.
  int (*get_service_info)(AcmModule* module, int index, ServiceInfoField fields[9], int full);
  // 6: 0 accepted, 13 pending (hq_acm_ui_open_ack later), 4 refused, 6 busy.
  int (*open_service)(AcmModule* module, const char* service, int* session, int* window,
                      int* flags);
  // 7: answers to the module's own requests; session -1 slave connect, -2
  // remote server, -3 failed datagram, else a remote connection's session.
  int (*ack)(AcmModule* module, int session, std::uint8_t status);
  // 8: flow control, 0 hold, 1 resume.
  void (*control)(AcmModule* module, int session, int operation);
  // 9: session data; 15 write failed (session closed, link goes on).
  int (*send_input)(AcmModule* module, int session, const void* data, int length);
  // 10: a datagram from the server (destination may be none).
  void (*send_datagram)(AcmModule* module, const UiAddress* source, const UiAddress* destination,
                        const void* data, int length);
  // 11: the session is closed.
  void (*close)(AcmModule* module, int session);
};
static_assert(sizeof(ModuleUiApi) == 12 * sizeof(void*), "12 slots");
static_assert(offsetof(ModuleUiApi, close) == 11 * sizeof(void*));

// Ack session numbers of the module's own requests.
inline constexpr int ACM_ACK_SLAVE_CONNECT = -1;
inline constexpr int ACM_ACK_REMOTE_SERVER = -2;
inline constexpr int ACM_ACK_DATAGRAM = -3;

// ---------------------------------------------------------------------------
// The tables and their operations
// ---------------------------------------------------------------------------

// The main link's table, and its master module (slot 0) once attached.
extern AcmModule acm_module_table[ACM_MODULE_SLOTS];
extern AcmModule* acm_master_module;

// Puts a module table into a link (the main table or a data tunnel's own).
void hq_acm_set_module_table(NetHandle* link, AcmModule* table);

// The table a link serves (the main table while the link has none yet) and
// its number of slots.
[[nodiscard]] AcmModule* hq_acm_link_modules(const NetHandle* link);
[[nodiscard]] int hq_acm_module_slots(const NetHandle* link);

// Attaches a module to the first free slot of the link's table: the slot is
// cleared and filled, its attach uptime taken. None, with the error line
// "TOO MANY SUB MODULES", when every slot is taken.
AcmModule* hq_acm_attach_module(std::uint16_t type, std::uint16_t version, const char* name,
                                const ModuleConfApi* conf, const ModuleUiApi* ui, NetHandle* link,
                                void* user);

// Frees the module's slot (slave state 5, heartbeat state 0). On an
// operational link a connecting or connected module that is online first gets
// a slave disconnect with reason and value, whose result is returned; else 0.
int hq_acm_detach_module(AcmModule* module, std::uint8_t reason, std::uint32_t value);

// Seconds since the module was attached.
[[nodiscard]] std::uint32_t hq_acm_module_uptime(const AcmModule* module);

// Clears the appliance-disabled state and the heartbeat sequence; with a link,
// also its operational values (state, UI mode, timers, server count; ping
// time-out 180 s) and its whole module table.
void hq_acm_reset_modules(NetHandle* link);

// The session index that holds a channel id, or -1: first the slot of the
// id's low byte when that is below 128, then a search of all 128 slots.
[[nodiscard]] int hq_acm_channel_session(const AcmModule* module, std::uint16_t channel);

// The module that a received message names by its index, or none when the
// index is beyond the link's table or names a free slot.
[[nodiscard]] AcmModule* hq_acm_module_at(const NetHandle* link, int index);
