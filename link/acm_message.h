// Link messages and their framing: the 8-byte message header and the opcodes,
// the link's own record format (AES-CBC over message, zero fill and a 32-bit
// checksum) and the send and receive paths that every part of the link uses.
//
// After the handshake a connection uses exactly one framing: TLS 1.2
// application-data records when the server chose TLS 1.2 (the session is
// kept), or the own record format on the keys a TLS 1.0 handshake left in the
// cipher context. Messages are built in place: a sender leaves ACM_ROOM_FRONT
// bytes in front of the header and ACM_ROOM_BACK behind the payload.
#pragma once

#include <cstdint>

struct NetHandle;
struct hq_crypto_context;

// ---------------------------------------------------------------------------
// Message header (wire format, little-endian), in front of every message.
// All fields are bytes so that a header may sit at any address of a buffer.
// ---------------------------------------------------------------------------
struct AcmMessageHeader {
  std::uint8_t opcode;
  std::uint8_t status;      // sub-code, result, variant or operation, by opcode
  std::uint8_t flags;
  std::uint8_t module;      // slot of the module table
  std::uint8_t channel[2];  // channel id; in datagrams the datagram's length
  std::uint8_t length[2];   // payload length
};
static_assert(sizeof(AcmMessageHeader) == 8 && alignof(AcmMessageHeader) == 1);
inline constexpr int ACM_HEADER_SIZE = 8;

[[nodiscard]] inline std::uint16_t acm_channel(const AcmMessageHeader* h) {
  return static_cast<std::uint16_t>(h->channel[0] | (h->channel[1] << 8));
}
inline void acm_set_channel(AcmMessageHeader* h, std::uint16_t channel) {
  h->channel[0] = static_cast<std::uint8_t>(channel);
  h->channel[1] = static_cast<std::uint8_t>(channel >> 8);
}
[[nodiscard]] inline std::uint16_t acm_payload_length(const AcmMessageHeader* h) {
  return static_cast<std::uint16_t>(h->length[0] | (h->length[1] << 8));
}
inline void acm_set_payload_length(AcmMessageHeader* h, std::uint16_t length) {
  h->length[0] = static_cast<std::uint8_t>(length);
  h->length[1] = static_cast<std::uint8_t>(length >> 8);
}
// The payload right behind the header.
[[nodiscard]] inline std::uint8_t* acm_payload(AcmMessageHeader* h) {
  return reinterpret_cast<std::uint8_t*>(h) + ACM_HEADER_SIZE;
}

// Opcodes. The same number may mean a different message in each direction.
enum AcmOpcode : std::uint8_t {
  ACM_OP_INIT = 0,             // init reply / init, init2
  ACM_OP_SYNC = 1,             // sync reply / sync
  ACM_OP_OPEN = 2,             // open-service request / open answer
  ACM_OP_DATA = 3,             // session data, both ways
  ACM_OP_CLOSE = 4,            // close / close notice
  ACM_OP_PING = 5,             // ping and answer, both ways
  ACM_OP_KEY = 7,              // new session key / key acknowledgement
  ACM_OP_COMMAND = 8,          // command / typed status messages
  ACM_OP_RESPONSE = 9,         // command response data (to the server)
  ACM_OP_NOTICE = 10,          // notice / command error
  ACM_OP_RECONNECT = 11,       // reconnect request (from the server)
  ACM_OP_SLAVE_CONNECT = 12,   // slave-connect reply / slave connect
  ACM_OP_REMOTE_CONNECT = 14,  // remote-connection answer / request
  ACM_OP_REMOTE_SERVER = 15,   // remote-server answer / request
  ACM_OP_DATAGRAM = 16,        // datagram (with addresses)
  ACM_OP_DATAGRAM_SHORT = 17,  // datagram without addresses
  ACM_OP_FLOW = 18,            // channel flow control, both ways
  ACM_OP_EVENT_LOG = 20,       // event-log acknowledgement / batch
  ACM_OP_DYNAMIC_RELAY = 21,   // dynamic-relay message, both ways
  ACM_OP_IGNORED_FIRST = 22,   // 22 to 24 from the server are ignored
  ACM_OP_IGNORED_LAST = 24,
};

// Typed status messages (opcode 8 to the server): the first payload byte.
inline constexpr std::uint8_t ACM_STATUS_HEARTBEAT = 1;
inline constexpr std::uint8_t ACM_STATUS_DYNAMIC_RELAY = 2;
inline constexpr std::uint8_t ACM_STATUS_ITEM_REQUEST = 3;
inline constexpr std::uint8_t ACM_STATUS_DISCONNECT = 0xF0;

// A name for an opcode, for debug lines ("?" for numbers without a message).
[[nodiscard]] const char* acm_opcode_name(int opcode);

// ---------------------------------------------------------------------------
// The own record format
// ---------------------------------------------------------------------------
// The record header (wire format): type, 3, 1, body length big-endian. The
// body is the AES-CBC encryption of the message, zero fill and the checksum.
struct PxpRecord {
  std::uint8_t type;  // PXP_RECORD_TYPE
  std::uint8_t major;
  std::uint8_t minor;
  std::uint8_t length[2];
};
static_assert(sizeof(PxpRecord) == 5);
inline constexpr int PXP_HEADER_SIZE = 5;
inline constexpr std::uint8_t PXP_RECORD_TYPE = 0x17;
inline constexpr int PXP_BLOCK = 16;
inline constexpr int PXP_CHECKSUM_SIZE = 4;
// The largest body a received record may have (own format and TLS alike).
inline constexpr int PXP_MAX_BODY = 4167;
// Bit of the decrypted payload-length field that marks the short-cut form.
inline constexpr std::uint16_t PXP_SHORTCUT_BIT = 0x8000;

// Room a sender leaves around a message: record header and explicit IV in
// front of the 8-byte header, MAC and padding (TLS) or fill and checksum
// (own format, at most 19) behind the payload.
inline constexpr int ACM_ROOM_FRONT = 21;
inline constexpr int ACM_ROOM_BACK = 48;

// Body length of the own record of a message with this payload: the smallest
// multiple of 16 that holds the message and the checksum.
[[nodiscard]] constexpr int pxp_body_length(int payload_length) {
  return (payload_length + 27) / PXP_BLOCK * PXP_BLOCK;
}

// The checksum of the own record format over the 16-bit little-endian words
// of data (an odd last byte is left out); 0xFFFFFFFF for a length below 2.
[[nodiscard]] std::uint32_t hq_tls_checksum32(const void* data, int length);

// CBC in place over whole 16-byte blocks with the context's plain block
// operations, chained through its outgoing / incoming chaining value.
void hq_tls_encrypt_data(hq_crypto_context* cipher, std::uint8_t* buffer, int length);
void hq_tls_decrypt_data(hq_crypto_context* cipher, std::uint8_t* buffer, int length);

// Seals a message whose header already carries its payload length into an own
// record in place: fill and checksum behind the message, the record header in
// the 5 bytes in front of it, the body encrypted. Returns the record's total
// length (5 + body), or 0 when the body would not fit its 16-bit length.
[[nodiscard]] int pxp_seal_record(hq_crypto_context* cipher, AcmMessageHeader* message);

// 0 when the record header's version bytes are acceptable (3, then 1 or 3).
[[nodiscard]] int pxp_check_header(const std::uint8_t* header);

// Opens a received own record in place (5-byte header, body behind it; the
// body length must already be checked against PXP_MAX_BODY). On success 0
// with *message pointing at the opened message (its short-cut bit cleared);
// 1 when the record is refused: wrong type, body not a positive multiple of
// 16, checksum mismatch, message longer than its record.
[[nodiscard]] int pxp_open_record(hq_crypto_context* cipher, std::uint8_t* record,
                                  AcmMessageHeader** message);

// The XOR pad of the handshake: set it (32 bytes), or apply it to a buffer
// (pad byte i mod 32 onto buffer byte i).
void pxp_setxor(NetHandle* link, const std::uint8_t* pad);
void pxp_xor(NetHandle* link, std::uint8_t* buffer, int length);
// Keys both directions of the context with the same key (16 bytes for kind 2,
// 32 for kind 3); the chaining values run on.
void pxp_setkey(hq_crypto_context* cipher, const std::uint8_t* key, int kind);

// ---------------------------------------------------------------------------
// Sending and receiving
// ---------------------------------------------------------------------------
// Writes the payload length into the header and sends the message in the
// connection's framing (with the room above around it). 0 sent; 1 when the
// link has neither a TLS session nor a cipher context; else the transmit
// failure.
[[nodiscard]] int tls_transmit(NetHandle* link, AcmMessageHeader* message, int payload_length);

// Sends bytes without framing (HTTP upgrade, proxy CONNECT, DNS query) and
// resets the ping countdown. The result of hq_net_transmit.
[[nodiscard]] int raw_transmit(NetHandle* link, const void* bytes, int length);

// The receive step of a link socket that is readable: reads what is there of
// the current record, and once a record is whole opens it and hands the
// message to the handler of the link's state. 0, or a failure: the main link
// is then lost (a link still in its handshake has moved on to the next
// protocol or server instead, and returns that step's result).
[[nodiscard]] int hq_acm_receive_ready(NetHandle* link);
// The failure step of a read that broke: an automatic or operational link
// reports the loss (1); a link in its handshake moves on to the next protocol
// or server and returns that step's result.
[[nodiscard]] int hq_acm_receive_failed(NetHandle* link);

// Receive-table handlers: (link, message, payload) -> 0 or a failure code.
using AcmReceiveFn = int (*)(NetHandle* link, AcmMessageHeader* message, std::uint8_t* payload);
inline constexpr int ACM_RECEIVE_STATES = 17;
extern const AcmReceiveFn acm_receive_table[ACM_RECEIVE_STATES];

// Ignores the message. 0.
int receive_discard(NetHandle* link, AcmMessageHeader* message, std::uint8_t* payload);
