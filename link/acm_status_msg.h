// Typed status messages the link sends for a module (opcode 8 to the server)
// and the slave messages of sub-modules (opcode 12): the heartbeat that tells
// the server what a module is and how it is doing, the disconnect message, the
// slave connect and disconnect, and the small requests through which other
// parts ask for a heartbeat or an identity re-read at the next tick.
#pragma once

#include <cstdint>

struct AcmModule;
struct AcmMessageHeader;
struct NetHandle;

// Reasons of the disconnect message and the values that go with them.
inline constexpr std::uint8_t ACM_DISCONNECT_RESTART = 1;    // main loop restarts the link (120)
inline constexpr std::uint8_t ACM_DISCONNECT_REBOOT = 3;     // reboot on the server's request (120)
inline constexpr std::uint8_t ACM_DISCONNECT_STOP = 4;       // stop, offline, management off (0)
inline constexpr std::uint8_t ACM_DISCONNECT_RECONNECT = 5;  // reconnect on the server's request (120)
inline constexpr int ACM_DISCONNECT_PAYLOAD = 8;

// Heartbeat layout: the payload is at most this long; symbolic service
// entries (and every field in front of them) end at ACM_HEARTBEAT_SERVICE_END,
// or earlier when the versions, feature mask and status field behind them
// need the room; the status text gets the room up to ACM_HEARTBEAT_STATUS_END.
inline constexpr int ACM_HEARTBEAT_PAYLOAD = 8188;
inline constexpr int ACM_HEARTBEAT_SERVICE_END = 8181;
inline constexpr int ACM_HEARTBEAT_STATUS_END = 8186;
inline constexpr int ACM_HEARTBEAT_FIXED = 11;
inline constexpr int ACM_FW_REVISION_MAX = 128;

// Tags of the heartbeat's fields.
enum AcmHeartbeatTag : std::uint8_t {
  ACM_HB_STATUS = 0,
  ACM_HB_ACCOUNT = 1,
  ACM_HB_NAME = 2,
  ACM_HB_FW_REVISION = 3,
  ACM_HB_DOMAIN_TOKEN = 4,
  ACM_HB_APPLIANCE_NAME = 5,
  ACM_HB_COOKIE = 6,
  ACM_HB_HEARTBEAT_VERSION = 7,
  ACM_HB_COMMAND_VERSION = 8,
  ACM_HB_FEATURE_MASK = 9,
  ACM_HB_SERVICE = 11,
};

// Starts a message in a sender's static buffer: the header (all other fields
// 0) at ACM_ROOM_FRONT, so that the record's room lies in front of it.
AcmMessageHeader* acm_start_message(std::uint8_t* buffer, std::uint8_t opcode, std::uint8_t flags,
                                    int module);

// The heartbeat sequence counter: one for all modules, increased for every
// heartbeat built (also one that is not sent in the end).
extern std::uint32_t hq_acm_heartbeat_sequence;

// Sends {0xF0, 1, reason, 0, value little-endian} as opcode 8 with the
// module's slot on the module's link. The transmit result (1 without a
// module, a link or keys).
int send_disconnect(AcmModule* module, std::uint8_t reason, int value);

// Builds and sends the module's heartbeat on the link: 0, the failure of
// config_modified or get_status (nothing sent), or the transmit result.
int send_heartbeat(AcmModule* module, NetHandle* link);

// Announces a sub-module that came online (slave state 1): the transmit
// result, or the failure of its session table's initialize (nothing sent).
int send_slave_connect(AcmModule* module, NetHandle* link);

// Cleans the module up, sends its disconnect message and clears its online
// flag; the send's result.
int send_slave_disconnect(AcmModule* module, std::uint8_t reason, std::uint32_t value);

// Ends the module's sessions and aborts an open write transfer; the server
// must address the module again before it gets heartbeats.
void cleanup_module(AcmModule* module);

// Writes tag (unless -1), length (at most 255) and text at out; nothing for
// an empty text. The position behind what was written.
std::uint8_t* hb_put_stringz(std::uint8_t* out, int tag, const char* text);

// Asks for a re-read of the domain token and appliance name at the next
// tick: of every attached module when the master module asks with all set,
// else of the given module. 0.
int hq_acm_conf_notify(AcmModule* module, int all);

// Every attached module of the module's link, the master module included,
// wants a heartbeat. 0.
int hq_acm_send_heartbeat_all(AcmModule* module);

// Completes a status preparation that prepare_status started: status 0 makes
// the next tick send the heartbeat; any other status drops it with "Cannot
// get heartbeat status". The status.
int hq_acm_status_ready(AcmModule* module, int status);

// Starts the heartbeat sequence again at 0.
void hq_acm_reset_heartbeat_sequence();
