// Inner operations of the TLS record layer, shared by the client handshake
// (crypto/hq_acm_tls.cpp) and the record layer itself (hq_tls_record.cpp):
// the cipher table, the CBC variants, sending, opening, alerts, the explicit
// IV source, and session allocation. Nothing outside the TLS code calls them;
// they are declared here so that tests can drive them one by one.
#pragma once

#include <cstdint>

#include "crypto/hq_acm_tls.h"

namespace hq_tls {

// The six rows, in table order.
inline constexpr int kCipherRows = 6;
extern const CipherInfo cipher_table[kCipherRows];

// The row for the session's suite and version, or none. A suite byte of 4
// stands for 0x35 with mode bit 1 and for 0x2F with mode bit 0.
[[nodiscard]] const CipherInfo* get_cipher_info(const hq_tls_t* session);

// CBC through the session's cipher context: standard (TLS 1.2) and the legacy
// form of the TLS 1.0 variant, whose blocks have each 32-bit word
// byte-reversed on both sides of the block operation.
void aes_cbc_encrypt_1_2(hq_tls_t* session, const std::uint8_t* in, std::uint8_t* out, int length);
void aes_cbc_decrypt_1_2(hq_tls_t* session, const std::uint8_t* in, std::uint8_t* out, int length);
void aes_cbc_encrypt_1_0(hq_tls_t* session, const std::uint8_t* in, std::uint8_t* out, int length);
void aes_cbc_decrypt_1_0(hq_tls_t* session, const std::uint8_t* in, std::uint8_t* out, int length);

// Sends n bytes at data as one record of the given type, built in place (room
// as for hq_tls_send). Handshake records are added to the running hashes.
// 0, or HQ_TLS_SEND_FAILED.
[[nodiscard]] int send_packet(hq_tls_t* session, int type, std::uint8_t* data, int n);
// The same for constant messages, first copied into a buffer with room.
[[nodiscard]] int send_packet_fixed(hq_tls_t* session, int type, const std::uint8_t* data, int n);
// A two-byte alert record (protected once outgoing protection is on).
int send_alert(hq_tls_t* session, int level, int description);

// The MAC of a record: sequence number, 5-byte header, n data bytes; with the
// client MAC key and the write sequence number for an outgoing record, the
// server MAC key and the read sequence number for an incoming one.
void add_hmac_digest(const hq_tls_t* session, bool outgoing, const std::uint8_t* header,
                     const std::uint8_t* data, int n, std::uint8_t* mac);

// Opens a protected record body of length n in place: decrypts, skips the
// explicit IV when skip_iv is set, checks padding and MAC in constant time.
// On success *plain and *plain_len give the plaintext, the header in hand
// carries its length and the read sequence number is advanced. 0 or
// HQ_TLS_BAD_RECORD.
[[nodiscard]] int open_record(hq_tls_t* session, std::uint8_t* body, int n, bool skip_iv,
                              std::uint8_t** plain, int* plain_len);

// Explicit IVs: length bytes from a pool that the strong random source refills
// every 32 IVs. get_random is the random source itself.
void get_random_iv(int length, std::uint8_t* out);
void get_random(int length, std::uint8_t* out);

// Increments a 64-bit big-endian sequence number.
void increment_sequence(std::uint8_t* seq);
// Carries into the bytes in front of position `from` (the last byte wrapped).
void increment_sequence_tail(std::uint8_t* seq, int from);

// A zeroed session (with a zeroed scratch when asked), or none.
[[nodiscard]] hq_tls_t* tls_new(bool with_scratch);
// Wipes and frees the session and its scratch; none is ignored.
void tls_free(hq_tls_t* session);
// Wipes and frees the scratch (with the server certificate).
void disposable_free(hq_tls_t* session);

// Adds a handshake message to the running hashes of the scratch, if any.
void add_packet(hq_tls_t* session, const std::uint8_t* msg, int len);

// Constant-time comparison: 0 when equal.
[[nodiscard]] unsigned ct_differ(const std::uint8_t* a, const std::uint8_t* b, int n);

}  // namespace hq_tls
