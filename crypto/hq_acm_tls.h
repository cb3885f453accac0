// The TLS client of the server link: the session object, the record layer that
// protects every record of a kept TLS 1.2 session, and the small fixed client
// handshake (RSA key exchange, AES-CBC suites, no resumption, no client
// certificate) that starts every connection to the central server.
//
// A server answering TLS 1.2 keeps the session, and the link's messages travel
// as TLS records. A server answering TLS 1.0 is finished in a legacy variant
// of the records; the session is then dropped and the link carries on in its
// own record format on the cipher context that the handshake keyed.
#pragma once

#include <cstdint>

#include "crypto/hmac.h"
#include "crypto/hq_crypto.h"
#include "crypto/md5.h"
#include "crypto/sha1.h"
#include "crypto/sha256.h"
#include "crypto/x509.h"

struct NetHandle;  // the link context of the network layer: the transmit context
struct hq_tls_t;

// ---------------------------------------------------------------------------
// Constants of the protocol
// ---------------------------------------------------------------------------
inline constexpr std::uint16_t HQ_TLS_VERSION_1_0 = 0x0301;
inline constexpr std::uint16_t HQ_TLS_VERSION_1_1 = 0x0302;
inline constexpr std::uint16_t HQ_TLS_VERSION_1_2 = 0x0303;

// Record types.
inline constexpr int HQ_TLS_CHANGE_CIPHER_SPEC = 20;
inline constexpr int HQ_TLS_ALERT = 21;
inline constexpr int HQ_TLS_HANDSHAKE = 22;
inline constexpr int HQ_TLS_APPLICATION_DATA = 23;

// Largest record body accepted.
inline constexpr int HQ_TLS_MAX_RECORD = 16384;
inline constexpr int HQ_TLS_RECORD_HEADER = 5;
// Room a sender leaves around the data of hq_tls_send: the record header and
// the explicit IV in front, the MAC and the padding behind.
inline constexpr int HQ_TLS_ROOM_FRONT = 21;
inline constexpr int HQ_TLS_ROOM_BACK = 48;

// Alert levels and the descriptions the client sends or answers.
inline constexpr int HQ_TLS_ALERT_WARNING = 1;
inline constexpr int HQ_TLS_ALERT_FATAL = 2;
inline constexpr int HQ_TLS_CLOSE_NOTIFY = 0;
inline constexpr int HQ_TLS_UNEXPECTED_MESSAGE = 10;
inline constexpr int HQ_TLS_BAD_RECORD_MAC = 20;
inline constexpr int HQ_TLS_DECRYPT_ERROR = 51;

// Bits of hq_tls_t::flags.
inline constexpr std::uint16_t HQ_TLS_FLAG_MODE_MASK = 0x000F;  // mode of the handshake start
inline constexpr std::uint16_t HQ_TLS_FLAG_PROTECT_OUT = 0x0100;
inline constexpr std::uint16_t HQ_TLS_FLAG_PROTECT_IN = 0x0200;
inline constexpr std::uint16_t HQ_TLS_FLAG_CLOSE_NOTIFY = 0x0800;

// Handshake states: the type of the next handshake message expected.
inline constexpr std::int16_t HQ_TLS_STATE_START = 0;
inline constexpr std::int16_t HQ_TLS_STATE_SERVER_HELLO = 2;
inline constexpr std::int16_t HQ_TLS_STATE_CERTIFICATE = 11;
inline constexpr std::int16_t HQ_TLS_STATE_SERVER_HELLO_DONE = 14;
inline constexpr std::int16_t HQ_TLS_STATE_FINISHED = 20;
inline constexpr std::int16_t HQ_TLS_STATE_DONE = 255;

// Failure codes of the record layer and of the handshake's message handlers.
// The session operations report them to the link as 1 (alerts as 5).
enum HqTlsResult : int {
  HQ_TLS_OK = 0,
  HQ_TLS_NO_CIPHER = -1,           // no cipher row for the version and suite
  HQ_TLS_SEND_FAILED = -256,       // the transmit function failed
  HQ_TLS_LENGTH_ERROR = -260,      // a message shorter than its fields or longer than its record
  HQ_TLS_BAD_RECORD = -262,        // padding or MAC of a protected record wrong
  HQ_TLS_BAD_VERSION = -263,       // the server chose 0x0300 or below
  HQ_TLS_BAD_SESSION_ID = -265,    // session id neither 0 nor 32 bytes long
  HQ_TLS_BAD_CERTIFICATE = -268,   // certificate missing, broken, untrusted or refused by the lock
  HQ_TLS_BAD_FINISHED = -271,      // the server's Finished does not match
  HQ_TLS_UNEXPECTED = -272,        // a message at a point where the protocol allows none
};

// Text of an HqTlsResult, for diagnostics.
[[nodiscard]] const char* hq_tls_result_text(int result);

// Results of hq_tls_process_handshake besides HQ_TLS_OK and HQ_TLS_LENGTH_ERROR.
inline constexpr int HQ_TLS_HANDSHAKE_FAILED = 1;
inline constexpr int HQ_TLS_HANDSHAKE_ALERT = 5;

// ---------------------------------------------------------------------------
// Cipher table
// ---------------------------------------------------------------------------
using HqTlsHmacFn = void (*)(const HmacChunk* list, int count, const void* key, int key_len,
                             std::uint8_t* result);
// Runs whole 16-byte blocks through the session's cipher context in CBC mode;
// input and output may be the same buffer.
using HqTlsCryptFn = void (*)(hq_tls_t* session, const std::uint8_t* in, std::uint8_t* out,
                              int length);

// One row of the cipher table.
struct CipherInfo {
  std::uint8_t suite;          // low byte of the suite code
  std::uint8_t version_index;  // session version - 1, low byte: 0 for 0x0301, 2 for 0x0303
  std::uint8_t key_type;       // HQ_KEY_KIND_AES128 / HQ_KEY_KIND_AES256 of hq_encr_use_key
  std::uint8_t key_len;
  std::uint8_t iv_len;
  std::uint8_t block_len;
  std::uint8_t mac_len;
  std::uint8_t key_block_len;  // 2 * (mac_len + key_len + iv_len)
  HqTlsHmacFn hmac;
  HqTlsCryptFn encrypt;
  HqTlsCryptFn decrypt;
};

inline constexpr int HQ_TLS_MAX_MAC = 32;
inline constexpr int HQ_TLS_MAX_KEY_BLOCK = 160;

// ---------------------------------------------------------------------------
// Session object
// ---------------------------------------------------------------------------
// (transmit context, bytes, length) -> 0 on success.
using HqTlsTransmitFn = int (*)(NetHandle* context, const void* bytes, int length);

struct TlsDisposable;

struct hq_tls_t {
  hq_crypto_context* cipher;        // the connection's cipher context (not owned)
  const CipherInfo* cipher_info;    // row in use; none until the suite is known
  std::uint16_t flags;              // HQ_TLS_FLAG_*
  std::uint16_t version;            // as offered; from the ServerHello on the server's choice
  std::int16_t state;               // HQ_TLS_STATE_*
  std::uint16_t suite;              // chosen by the server or set by hq_tls_set_cipher
  std::uint8_t extended;            // extended suite list in the hello
  HqTlsTransmitFn transmit;
  NetHandle* transmit_context;
  TlsDisposable* scratch;           // handshake scratch; none outside the handshake
  std::uint8_t client_mac_key[HQ_TLS_MAX_MAC];  // MAC of outgoing records
  std::uint8_t server_mac_key[HQ_TLS_MAX_MAC];  // MAC of incoming records
  std::uint8_t read_seq[8];         // big-endian
  std::uint8_t write_seq[8];        // big-endian
  std::uint8_t* record;             // header of the incoming record in hand
  // The first failure code of the handshake (HqTlsResult), kept for the
  // caller's diagnostics since the results to the link are only 1 and 5.
  std::int32_t first_failure;
};

// Size of hq_tls_t in bytes.
extern const int sizeof_hq_tls_t;

// The handshake scratch, allocated zeroed with the session and freed (wiped)
// when the server's Finished has been processed or the session is freed.
struct TlsDisposable {
  Md5Context md5;        // running hashes of the handshake messages
  Sha1Context sha1;
  Sha256Context sha256;
  std::uint8_t client_random[32];
  std::uint8_t server_random[32];
  std::uint8_t server_verify[12];  // expected verify data of the server's Finished
  std::uint8_t master_secret[48];
  std::uint8_t key_block[HQ_TLS_MAX_KEY_BLOCK];
  std::uint8_t keys_derived;
  X509Cert server_cert;
};

// Names of the signature-hash index (0 "SHA", 1 "SHA1", 2 "SHA256", 3 "SHA384",
// 4 "SHA512", 5 "?") and of the TLS index, version - 0x0301 (0 "TLS1.0",
// 1 "?", 2 "TLS1.2", 3 "?"); also used by the certificate lock's log lines.
extern const char* const hq_tls_cert_sigs[6];
extern const char* const hq_tls_versions[4];

// Signature-hash index of a certificate's signature code: SHA-1 1, SHA-256 2,
// SHA-384 3, SHA-512 4, anything else 0.
[[nodiscard]] int get_sig_type_idx(int sig_type);

// ---------------------------------------------------------------------------
// Session operations (record layer)
// ---------------------------------------------------------------------------
// Sends length bytes at data as one application-data record, built in place:
// the caller leaves HQ_TLS_ROOM_FRONT writable bytes in front of data and
// HQ_TLS_ROOM_BACK behind it. 0 sent, 1 failure (also for a length outside 0
// to HQ_TLS_MAX_RECORD, or protection on without a cipher row).
[[nodiscard]] int hq_tls_send(hq_tls_t* session, void* data, int length);

// Opens the received record whose 5-byte header is at header and whose body
// *body points to (decrypted in place). Returns the plaintext length with *body
// moved past the explicit IV, or -1 after sending a fatal alert: 2/10 for a
// record longer than HQ_TLS_MAX_RECORD or shorter than the IV, not of type 23,
// or arriving before incoming protection; 2/20 for a record whose length,
// padding or MAC is wrong. A refused record does not close the session.
[[nodiscard]] int hq_tls_receive(hq_tls_t* session, std::uint8_t* header, std::uint8_t** body);

// A new session for a data tunnel, in the state of a finished handshake,
// sending through hq_net_transmit; transmit and cipher context stay empty
// until hq_tls_fixup_context. None when memory runs out.
[[nodiscard]] hq_tls_t* hq_tls_client_session();

// Sets the suite (0x2F, 0x35, 0x3C or 0x3D) with version 0x0303, copies both
// MAC keys with the row's MAC length, zeroes both sequence numbers and turns
// protection on in both directions. An unknown suite leaves the session
// without a row, so that it refuses to send or receive anything.
void hq_tls_set_cipher(hq_tls_t* session, int suite, const std::uint8_t* client_mac_key,
                       const std::uint8_t* server_mac_key);

// Rebinds the session to another connection; none is ignored. Returns it.
hq_tls_t* hq_tls_fixup_context(hq_tls_t* session, NetHandle* transmit_context,
                               hq_crypto_context* cipher);

// Sends a warning close_notify unless one was exchanged, frees the session
// with its scratch and clears the pointer. None is ignored.
void hq_tls_close(hq_tls_t** session);

// Key type and suite byte of the session's cipher row (0 without one).
[[nodiscard]] int hq_tls_get_method(const hq_tls_t* session);
[[nodiscard]] int hq_tls_get_cipher(const hq_tls_t* session);

// ---------------------------------------------------------------------------
// Client handshake
// ---------------------------------------------------------------------------
// Creates the session and sends the ClientHello (TLS 1.2 for mode 0, TLS 1.0
// for any other mode; the prebuilt hello instead when one is given). The
// extended flag adds the AES128-SHA256 suite and the renegotiation SCSV.
// Returns 0 with the session stored through *session, or 1 (nothing left
// allocated) when the session could not be made or the hello not sent.
[[nodiscard]] int hq_tls_start_client_handshake(hq_tls_t** session, NetHandle* transmit_context,
                                                hq_crypto_context* cipher, void* unused,
                                                std::uint8_t mode, const std::uint8_t* hello,
                                                int hello_length, std::uint8_t extended);

// Processes one record of the handshake phase (header and body as received;
// the body is decrypted in place once incoming protection is on). Returns 0,
// HQ_TLS_HANDSHAKE_FAILED, HQ_TLS_HANDSHAKE_ALERT when the server sent an alert
// other than a warning close_notify, or HQ_TLS_LENGTH_ERROR when a handshake
// message is longer than its record. The first cause of a failure is kept in
// session->first_failure.
[[nodiscard]] int hq_tls_process_handshake(hq_tls_t* session, std::uint8_t* header,
                                           std::uint8_t* body);

// Non-zero once the server's Finished has been verified.
[[nodiscard]] int hq_tls_handshake_done(const hq_tls_t* session);

// Frees the session and clears the pointer, unless keep is set and the session
// speaks a version above 0x0302 (a TLS 1.2 session then carries the link).
void hq_tls_stop_handshake(hq_tls_t** session, int keep);
