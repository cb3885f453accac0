// The channel operations of a module: how an agent, relay or the master
// module answers the central server's session requests, sends its side of a
// session, ends it, pauses or resumes it, and asks the server for a
// connection, a listening service or a datagram of its own. A channel is the
// 16-bit id that a module slot maps to its session index 0 to 127.
//
// Session data and datagrams are built in place around the caller's data: 8 +
// ACM_ROOM_FRONT bytes in front of it, ACM_ROOM_BACK behind it (for datagrams
// plus the trailer's bytes). Every operation returns a module result code:
// 0, the code named, or the transmit result.
#pragma once

#include <cstdint>

struct AcmModule;
struct NetHandle;
struct AcmMessageHeader;
struct UiAddress;

// The channel of the request being handled (open service, close, remote-
// connection answer, flow control) or of the last remote-connection request;
// relays read it inside their callbacks.
extern std::uint16_t hq_acm_connect_channel;
// The channel, payload length and payload of the last remote-server answer,
// valid during the ack callback that reports it. The owner sets the channel
// before hq_acm_ui_create_remote_server: 0 for a new service.
extern std::uint16_t hq_acm_create_server_channel;
extern std::uint16_t hq_acm_create_server_address_len;
extern const std::uint8_t* hq_acm_create_server_address;

// Answers an open-service request: status 0 accepts (flags | 1, and the
// window as 2 bytes when above 0); any other status frees the session's
// channel and refuses (1 for 4, 2 for 6, 3 otherwise). 1 when the session has
// no channel.
int hq_acm_ui_open_ack(AcmModule* module, int session, int status, int window, int flags);

// Flow control towards the server: operation 0 holds the channel, 1 resumes
// it. 1 when the session has no channel.
int hq_acm_ui_control(AcmModule* module, int session, int operation);

// Length above 0 sends the data (with the room described above); 0 or below
// ends the session: the channel is freed, the module's close runs (inside this
// call) and a close notice with the session's old channel goes out (none for
// a session that had no channel).
int hq_acm_ui_deliver_output(AcmModule* module, int session, void* data, int length);

// A datagram: with a destination, opcode 16 carrying flags | 1, the timeout,
// source, destination and the extra address (or a 0 byte); without one,
// opcode 17 with the source only. 6, nothing sent, when any given address is
// 128 bytes or longer ("Oversize datagram" for the source).
int hq_acm_ui_send_datagram(AcmModule* module, const UiAddress* source,
                            const UiAddress* destination, const UiAddress* extra, int flags,
                            int timeout, void* data, int length);

// Asks the server to connect the session to a remote end: a new channel id
// (session | counter << 8, the module's counter cycling through 128-255) is
// stored for the session and in hq_acm_connect_channel. 6 when an address is
// 128 bytes or longer; the answer arrives as ack(module, session, status).
int hq_acm_ui_connect_remote(AcmModule* module, int session, const UiAddress* remote,
                             const UiAddress* local, int flags, std::uint16_t parameter,
                             std::uint16_t timeout);

// Asks the server for a listening remote end on hq_acm_create_server_channel;
// the answer arrives as ack(module, -2, status). 6 for an address of 128
// bytes or more.
int hq_acm_ui_create_remote_server(AcmModule* module, const UiAddress* address, std::uint16_t kind,
                                   std::uint16_t maximum, int flags, std::uint16_t timeout);

// The dynamic-relay notice of a module (opcode 8, payload {2, value}); 7 when
// the link is not operational.
int hq_acm_dynrly_notify(AcmModule* module, std::uint8_t value);

// Sends a message the caller built in place (header and payload, with the
// room); the length field is filled in. 7 when the link is not operational.
int hq_acm_dynrly_send_data(NetHandle* link, AcmMessageHeader* message, int payload_length);

// Sends a message of at most ACM_SMALL_PAYLOAD payload bytes built here from
// its header fields: the header-only answers of the dispatcher and the
// requests above. The transmit result.
inline constexpr int ACM_SMALL_PAYLOAD = 8 + 2 * 128;
int hq_acm_send_message(NetHandle* link, std::uint8_t opcode, std::uint8_t status,
                        std::uint8_t flags, int module, std::uint16_t channel, const void* payload,
                        int length);
