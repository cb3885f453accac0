// The client side of the TLS handshake with the central server: the fixed
// ClientHello, the ServerHello, the server certificate checked against the
// built-in CA for its signature hash and handed to the certificate lock, RSA
// key exchange, key derivation for TLS 1.2 and for the legacy TLS 1.0 variant,
// and both Finished messages.
//
// The server's Finished is accepted only after exactly one ChangeCipherSpec
// has switched incoming protection on, and its verify data is compared in
// constant time; every secret of the handshake is wiped when it is freed.
#include <cstring>

#include "core/lib/kx_syslog.h"
#include "crypto/digest.h"
#include "crypto/hmac.h"
#include "crypto/hq_builtin_cas.h"
#include "crypto/hq_tls_record.h"
#include "crypto/rsa.h"
#include "link/link.h"

using namespace hq_tls;

// Indexed by get_sig_type_idx, so the order must match the values it returns; slot 0 takes the
// types it does not recognise.
const char* const hq_tls_cert_sigs[6] = {"SHA", "SHA1", "SHA256", "SHA384", "SHA512", "?"};
// The slots follow the distance from TLS 1.0, the same offset that process_server_certificate
// passes to the certificate lock: 0 for TLS 1.0, 2 for TLS 1.2.
const char* const hq_tls_versions[4] = {"TLS1.0", "?", "TLS1.2", "?"};

// Meant for the specific codes that fail() keeps in first_failure. The collective results
// HQ_TLS_HANDSHAKE_FAILED and HQ_TLS_HANDSHAKE_ALERT have no case of their own here.
const char* hq_tls_result_text(int result) {
  switch (result) {
    case HQ_TLS_OK: return "ok";
    case HQ_TLS_NO_CIPHER: return "no cipher for the version and suite";
    case HQ_TLS_SEND_FAILED: return "could not transmit";
    case HQ_TLS_LENGTH_ERROR: return "message shorter than its fields or longer than its record";
    case HQ_TLS_BAD_RECORD: return "bad record padding or MAC";
    case HQ_TLS_BAD_VERSION: return "server version too old";
    case HQ_TLS_BAD_SESSION_ID: return "bad session id length";
    case HQ_TLS_BAD_CERTIFICATE: return "server certificate missing, broken, untrusted or refused";
    case HQ_TLS_BAD_FINISHED: return "server Finished does not match";
    case HQ_TLS_UNEXPECTED: return "unexpected message";
    default: return "?";
  }
}

// The result is more than a table index: it is handed to the certificate lock, and
// certificate_number takes a value above 1 to mean a hash newer than SHA-1. Renumbering has to
// keep all three uses in step.
int get_sig_type_idx(int sig_type) {
  switch (sig_type) {
    case SIG_TYPE_SHA1: return 1;
    case SIG_TYPE_SHA256: return 2;
    case SIG_TYPE_SHA384: return 3;
    case SIG_TYPE_SHA512: return 4;
    default: return 0;
  }
}

namespace {

// Handshake message types.
constexpr int kClientHello = 1;
constexpr int kClientKeyExchange = 16;
constexpr int kFinished = 20;

// Source name and sites of the length-error line.
constexpr const char* kSource = "hq_acm_tls";
constexpr int kSiteFinished = 1524;
constexpr int kSiteServerHello = 1986;
constexpr int kSiteCertificate = 2007;
constexpr int kSiteRecord = 3138;

// Subject serialNumber mark of a certificate that carries its own number.
constexpr char kNumberMark[] = "7f3e91c2";
// Must equal the number of characters in kNumberMark, since certificate_number compares this many
// and starts reading hex digits right after them.
constexpr int kNumberMarkLength = 8;

constexpr int kFront = HQ_TLS_ROOM_FRONT;
constexpr int kBack = HQ_TLS_ROOM_BACK;

// Message buffers with room for the record around the message; used and
// released within one call of the module task.
constexpr int kHelloMax = 69;
// The largest hello is the extended TLS 1.2 one: 4 header bytes, 2 version, 32 random, 1 session
// id length, 2 + 10 suites, 2 compression, 2 + 14 extensions, 69 in all. A longer suite list or
// extension block needs a larger kHelloMax.
std::uint8_t g_hello_buffer[kFront + kHelloMax + kBack];
// The 6 bytes are the 4-byte handshake header and the 2-byte length before the encrypted
// pre-master secret.
std::uint8_t g_key_exchange_buffer[kFront + 6 + RSA_MAX_MODULUS_BYTES + kBack];
std::uint8_t g_finished_buffer[kFront + 16 + kBack];

inline void put_be16(std::uint8_t* p, unsigned v) {
  p[0] = static_cast<std::uint8_t>(v >> 8);
  p[1] = static_cast<std::uint8_t>(v);
}

int length_error(int site, int have, int need) {
  KX_syslog(KX_LOG_WARN, "%s:%d Length error %d < %d", kSource, site, have, need);
  return HQ_TLS_LENGTH_ERROR;
}

// Keeps the first cause of a failure for the caller's diagnostics.
int fail(hq_tls_t* s, int code) {
  if (s->first_failure == 0) s->first_failure = code;
  return code;
}

// The subject CN as it may go into the log: printable ASCII only, cut short,
// since the certificate is not yet trusted when it is named.
void log_safe_cn(const char* cn, char* out, int size) {
  // The loop stops at size - 1 to leave room for the terminator, so a 65-byte buffer holds up to
  // 64 characters. A null name gives an empty string.
  int n = 0;
  for (const char* p = cn ? cn : ""; *p && n < size - 1; ++p) {
    const unsigned char c = static_cast<unsigned char>(*p);
    out[n++] = (c >= 0x20 && c < 0x7F) ? static_cast<char>(c) : '?';
  }
  out[n] = '\0';
}

bool is_hex(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

// Expects a character that is_hex has accepted. Setting bit 0x20 folds upper case to lower, so 'B'
// and 'b' both give 11.
unsigned hex_value(char c) {
  if (c <= '9') return static_cast<unsigned>(c - '0');
  return static_cast<unsigned>((c | 0x20) - 'a' + 10);
}

// ---------------------------------------------------------------------------
// Hashes and key derivation
// ---------------------------------------------------------------------------
void finished_digest(hq_tls_t* s, const char* label, std::uint8_t* out) {
  // Computes the 12 verify bytes over the handshake messages hashed so far, so the moment of the
  // call decides what they cover. The scratch must still exist and the master secret must be set.
  TlsDisposable* d = s->scratch;
  // Both labels in use have 15 characters; 36 is the MD5 and SHA-1 digests side by side (16 + 20),
  // the longer of the two cases.
  std::uint8_t seed[15 + 36];
  const int label_len = static_cast<int>(std::strlen(label));
  std::memcpy(seed, label, static_cast<std::size_t>(label_len));
  int seed_len = label_len;
  if (s->version > HQ_TLS_VERSION_1_1) {
    // The running hash is copied before it is finished, because messages are still added to it
    // afterwards: the server's Finished also covers the client's.
    Sha256Context sha256 = d->sha256;
    hq_acm_SHA256_Final(seed + seed_len, &sha256);
    seed_len += 32;
  } else {
    Md5Context md5 = d->md5;
    Sha1Context sha1 = d->sha1;
    hq_acm_MD5_Final(seed + seed_len, &md5);
    hq_acm_SHA1_Final(seed + seed_len + 16, &sha1);
    seed_len += 36;
  }
  prf(s->version, d->master_secret, 48, seed, seed_len, out, 12);
}

// Needs the final version and both randoms, so it can run only after the ServerHello. The client
// random comes first here, the reverse of the order in set_encryption_key.
void generate_master_secret(hq_tls_t* s, const std::uint8_t* pre_master) {
  TlsDisposable* d = s->scratch;
  std::uint8_t seed[13 + 64];
  std::memcpy(seed, "master secret", 13);
  std::memcpy(seed + 13, d->client_random, 32);
  std::memcpy(seed + 45, d->server_random, 32);
  prf(s->version, pre_master, 48, seed, sizeof seed, d->master_secret, 48);
}

// Expands the master secret into MAC keys, cipher keys and IVs and loads them into the session. A
// second call returns at once, and an unknown suite returns before anything is changed.
int set_encryption_key(hq_tls_t* s) {
  TlsDisposable* d = s->scratch;
  if (d->keys_derived) return HQ_TLS_OK;
  const CipherInfo* row = get_cipher_info(s);
  if (!row) return HQ_TLS_NO_CIPHER;
  std::uint8_t seed[13 + 64];
  std::memcpy(seed, "key expansion", 13);
  std::memcpy(seed + 13, d->server_random, 32);
  std::memcpy(seed + 45, d->client_random, 32);
  prf(s->version, d->master_secret, 48, seed, sizeof seed, d->key_block, row->key_block_len);

  // The block is cut in a fixed order: MAC keys, cipher keys, IVs, the client's before the
  // server's each time. With mac_len 20, key_len 16 and iv_len 16 the pieces start at 0, 20, 40,
  // 56, 72 and 88.
  const std::uint8_t* p = d->key_block;
  const std::uint8_t* client_mac = p;
  const std::uint8_t* server_mac = client_mac + row->mac_len;
  const std::uint8_t* client_key = server_mac + row->mac_len;
  const std::uint8_t* server_key = client_key + row->key_len;
  const std::uint8_t* client_iv = server_key + row->key_len;
  const std::uint8_t* server_iv = client_iv + row->iv_len;
  std::memcpy(s->client_mac_key, client_mac, row->mac_len);
  std::memcpy(s->server_mac_key, server_mac, row->mac_len);
  if (s->version != HQ_TLS_VERSION_1_0) {
    hq_encr_use_key(s->cipher, client_key, server_key, row->key_type);
    std::memcpy(s->cipher->out_iv, client_iv, AES_BLOCK_SIZE);
    std::memcpy(s->cipher->in_iv, server_iv, AES_BLOCK_SIZE);
  } else {
    // The legacy variant keys both directions with the server write key and
    // chains them crosswise; the peer relies on exactly this.
    hq_encr_use_key(s->cipher, server_key, server_key, row->key_type);
    std::memcpy(s->cipher->out_iv, server_iv, AES_BLOCK_SIZE);
    std::memcpy(s->cipher->in_iv, client_iv, AES_BLOCK_SIZE);
  }
  // Setting cipher_info also opens the way for the server's ChangeCipherSpec, which is refused
  // while this pointer is null.
  s->cipher_info = row;
  d->keys_derived = 1;
  return HQ_TLS_OK;
}

// ---------------------------------------------------------------------------
// Client messages
// ---------------------------------------------------------------------------
int send_client_hello(hq_tls_t* s) {
  static constexpr std::uint8_t kSuites[] = {0x00, 0x2F, 0x00, 0x3D, 0x00, 0x35};
  static constexpr std::uint8_t kSuitesExtended[] = {0x00, 0x2F, 0x00, 0x35, 0x00,
                                                     0x3D, 0x00, 0x3C, 0x00, 0xFF};
  static constexpr std::uint8_t kSignatureAlgorithms[] = {0x00, 0x0D, 0x00, 0x0A, 0x00, 0x08, 0x06,
                                                          0x01, 0x05, 0x01, 0x04, 0x01, 0x02, 0x01};
  std::uint8_t* m = g_hello_buffer + kFront;
  const bool tls12 = s->version == HQ_TLS_VERSION_1_2;
  const std::uint8_t* suites = s->extended ? kSuitesExtended : kSuites;
  const int suites_len = s->extended ? static_cast<int>(sizeof kSuitesExtended)
                                     : static_cast<int>(sizeof kSuites);
  // The first 4 bytes are left for the handshake header, which is filled in once the length is
  // known.
  int n = 4;
  put_be16(m + n, s->version);
  n += 2;
  const std::uint32_t now = hq_conf_get_ap_date_time();
  m[n] = static_cast<std::uint8_t>(now >> 24);
  m[n + 1] = static_cast<std::uint8_t>(now >> 16);
  m[n + 2] = static_cast<std::uint8_t>(now >> 8);
  m[n + 3] = static_cast<std::uint8_t>(now);
  hq_encr_get_random_string(m + n + 4, 28);
  // Key derivation must use the exact bytes that were sent, so the time and the 28 random bytes
  // are saved together as the 32-byte client random.
  std::memcpy(s->scratch->client_random, m + n, 32);
  n += 32;
  m[n++] = 0;  // no session id
  put_be16(m + n, static_cast<unsigned>(suites_len));
  n += 2;
  std::memcpy(m + n, suites, static_cast<std::size_t>(suites_len));
  n += suites_len;
  m[n++] = 1;  // one compression method: null
  m[n++] = 0;
  // The length field is written even when no extensions follow; its value is then 0.
  put_be16(m + n, tls12 ? sizeof kSignatureAlgorithms : 0);
  n += 2;
  if (tls12) {
    std::memcpy(m + n, kSignatureAlgorithms, sizeof kSignatureAlgorithms);
    n += static_cast<int>(sizeof kSignatureAlgorithms);
  }
  m[0] = kClientHello;
  m[1] = 0;
  // The length excludes the 4-byte header. The hello is at most 69 bytes, so the top length byte
  // can stay 0.
  put_be16(m + 2, static_cast<unsigned>(n - 4));
  return send_packet(s, HQ_TLS_HANDSHAKE, m, n);
}

// Makes the pre-master secret, derives the session keys from it and sends it encrypted under the
// server's RSA key. The keys come first, so that a suite without a cipher row stops the handshake
// before anything is sent.
int send_client_key_xchg(hq_tls_t* s) {
  TlsDisposable* d = s->scratch;
  std::uint8_t pre_master[48];
  pre_master[0] = 0x03;
  // The peer expects the negotiated version here for TLS 1.0.
  pre_master[1] = s->version == HQ_TLS_VERSION_1_0 ? 0x01 : 0x03;
  get_random(46, pre_master + 2);
  generate_master_secret(s, pre_master);
  int result = set_encryption_key(s);
  if (result == HQ_TLS_OK) {
    std::uint8_t* m = g_key_exchange_buffer + kFront;
    const int k = RSA_encrypt(&d->server_cert.rsa_key, pre_master, 48, m + 6);
    if (k <= 0 || k > RSA_MAX_MODULUS_BYTES) {
      result = HQ_TLS_BAD_CERTIFICATE;
    } else {
      m[0] = kClientKeyExchange;
      m[1] = 0;
      // The outer length counts the 2-byte inner length too: with k = 256 the fields hold 258 and
      // 256, and the packet is 262 bytes.
      put_be16(m + 2, static_cast<unsigned>(k + 2));
      put_be16(m + 4, static_cast<unsigned>(k));
      result = send_packet(s, HQ_TLS_HANDSHAKE, m, k + 6);
    }
  }
  // Both wipes are reached on success and on failure; the pre-master secret alone is enough to
  // recompute the session keys.
  hq_digest::wipe(pre_master, sizeof pre_master);
  hq_digest::wipe(g_key_exchange_buffer, sizeof g_key_exchange_buffer);
  return result;
}

int send_change_cipher_spec(hq_tls_t* s) {
  static constexpr std::uint8_t kChangeCipherSpec[1] = {0x01};
  // The message is a constant without record room around it, so it goes through send_packet_fixed.
  const int result = send_packet_fixed(s, HQ_TLS_CHANGE_CIPHER_SPEC, kChangeCipherSpec, 1);
  if (result != HQ_TLS_OK) return result;
  // Protection is switched on after the send, because the ChangeCipherSpec itself still travels
  // under the old state. The sequence number restarts at 0, making the Finished the first record
  // under the new keys.
  s->flags |= HQ_TLS_FLAG_PROTECT_OUT;
  std::memset(s->write_seq, 0, sizeof s->write_seq);
  return HQ_TLS_OK;
}

int send_finished(hq_tls_t* s) {
  std::uint8_t* m = g_finished_buffer + kFront;
  m[0] = kFinished;
  m[1] = 0;
  m[2] = 0;
  m[3] = 12;
  // Must run before send_packet: the client's verify data covers the messages before this one, not
  // the Finished itself.
  finished_digest(s, "client finished", m + 4);
  const int result = send_packet(s, HQ_TLS_HANDSHAKE, m, 16);
  hq_digest::wipe(g_finished_buffer, sizeof g_finished_buffer);
  return result;
}

// ---------------------------------------------------------------------------
// Server messages
// ---------------------------------------------------------------------------
int process_server_hello(hq_tls_t* s, const std::uint8_t* m, int len) {
  // 39 bytes are needed to read the session id length at m[38]: 4 header, 2 version, 32 random and
  // that byte. The 42 in the log line adds the 2-byte suite and the compression byte.
  if (len < 39) return length_error(kSiteServerHello, len, 42);
  unsigned version = (static_cast<unsigned>(m[4]) << 8) | m[5];
  // A version above TLS 1.2 is treated as 1.2, while 0x0300 and below is refused. From here on the
  // stored version selects the PRF, the running hashes and the key layout.
  if (version > HQ_TLS_VERSION_1_2) version = HQ_TLS_VERSION_1_2;
  if (version <= 0x0300) return HQ_TLS_BAD_VERSION;
  s->version = static_cast<std::uint16_t>(version);
  const int session_id_len = m[38];
  if (session_id_len != 0 && session_id_len != 32) return HQ_TLS_BAD_SESSION_ID;
  // The suite sits behind the session id, so the length is checked again: a 32-byte id requires 74
  // bytes.
  if (len < 42 + session_id_len) return length_error(kSiteServerHello, len, 42 + session_id_len);
  std::memcpy(s->scratch->server_random, m + 6, 32);
  // The suite is only stored here; one without a cipher row is turned down later, in
  // set_encryption_key.
  s->suite = static_cast<std::uint16_t>((m[39 + session_id_len] << 8) | m[40 + session_id_len]);
  s->state = HQ_TLS_STATE_CERTIFICATE;
  return HQ_TLS_OK;
}

// The number the certificate lock knows the server by.
std::uint32_t certificate_number(const X509Cert* cert, int sig_index) {
  const char* sn = cert->subject_dn[ASN1_DN_SERIAL_NUMBER];
  // The mark counts only for certificates signed with SHA-256 or stronger; others are known by
  // their ordinary serial number.
  if (sig_index > 1 && sn && std::strncmp(sn, kNumberMark, kNumberMarkLength) == 0) {
    std::uint32_t number = 0;
    // Reads up to the first character that is not a hex digit, so "1A2" after the mark gives 418.
    // Beyond 8 significant digits the upper ones are shifted out and the low 32 bits remain.
    for (const char* p = sn + kNumberMarkLength; is_hex(*p); ++p) {
      number = (number << 4) | hex_value(*p);
    }
    return number;
  }
  return cert->serial;
}

int process_server_certificate(hq_tls_t* s, const std::uint8_t* m, int len) {
  if (len < 7) return length_error(kSiteCertificate, len, 7);
  const int list_len = (m[5] << 8) | m[6];
  if (7 + list_len > len) return length_error(kSiteCertificate, len, 7 + list_len);

  // The certificate starts after the 4-byte header, the 3-byte list length and its own 3-byte
  // length. avail may be zero or negative for a short message and is tested before parsing.
  const std::uint8_t* der = m + 10;
  const int avail = len - 10;
  // In place of a certificate the server may send a short text starting with FAIL. The lower bound
  // of 8 guarantees at least 15 message bytes, so the comparison of m[10] to m[13] stays inside
  // the message.
  if (list_len >= 8 && list_len <= 49 && std::memcmp(der, "FAIL", 4) == 0) {
    KX_syslog(KX_LOG_WARN, "Corrano has no suitable X.509 certificate");
    return HQ_TLS_BAD_CERTIFICATE;
  }
  // Parsed into the scratch rather than a local, because send_client_key_xchg later encrypts with
  // the RSA key held there.
  X509Cert* cert = &s->scratch->server_cert;
  if (avail <= 0 || x509_new(der, avail, nullptr, cert, 1) != X509_OK) {
    KX_syslog(KX_LOG_WARN, "Corrano sent broken X.509 certificate");
    return HQ_TLS_BAD_CERTIFICATE;
  }
  const int sig_index = get_sig_type_idx(cert->sig_type);
  const HqBuiltinCa anchor =
      hq_tls_builtin_ca(cert->sig_type == SIG_TYPE_SHA1 ? HQ_TLS_CA_SHA1 : HQ_TLS_CA_OTHER);
  X509Cert ca{};
  if (x509_new(anchor.der, anchor.length, nullptr, &ca, 1) != X509_OK) {
    KX_syslog(KX_LOG_ERROR, "Failed to parse embedded CA certificate for %s",
              hq_tls_cert_sigs[sig_index]);
    return HQ_TLS_BAD_CERTIFICATE;
  }
  const int verified = x509_verify(&ca, cert);
  // Freed before the verdict is examined, so that both outcomes release the CA.
  x509_free(&ca);
  if (verified != X509_OK) {
    char cn[65];
    log_safe_cn(cert->subject_dn[ASN1_DN_COMMON_NAME], cn, sizeof cn);
    KX_syslog(KX_LOG_WARN, "Corrano sent untrusted X.509 certificate for %s (CN=%s)",
              hq_tls_cert_sigs[sig_index], cn);
    return HQ_TLS_BAD_CERTIFICATE;
  }
  // The number is taken after the signature has been verified, so the certificate lock is not
  // asked about a certificate that the built-in CA did not sign.
  const std::uint32_t number = certificate_number(cert, sig_index);
  if (hq_server_validate_cert(s->transmit_context, number, sig_index,
                              s->version - HQ_TLS_VERSION_1_0) != 0) {
    return HQ_TLS_BAD_CERTIFICATE;
  }
  // The next message has to be ServerHelloDone; process_handshake_messages refuses another type in
  // between.
  s->state = HQ_TLS_STATE_SERVER_HELLO_DONE;
  return HQ_TLS_OK;
}

// Answers with three messages whose order matters: the key exchange derives the keys, the
// ChangeCipherSpec switches them on, and the Finished goes out under them. The first failure stops
// the sequence.
int process_server_hello_done(hq_tls_t* s) {
  s->state = HQ_TLS_STATE_FINISHED;
  int result = send_client_key_xchg(s);
  if (result == HQ_TLS_OK) result = send_change_cipher_spec(s);
  if (result == HQ_TLS_OK) result = send_finished(s);
  return result;
}

int process_finished(hq_tls_t* s, const std::uint8_t* m, int len) {
  int result = HQ_TLS_OK;
  if (len <= 15) {
    result = length_error(kSiteFinished, len, 16);
  } else if (ct_differ(m + 4, s->scratch->server_verify, 12) != 0) {
    send_alert(s, HQ_TLS_ALERT_FATAL, HQ_TLS_DECRYPT_ERROR);
    result = HQ_TLS_BAD_FINISHED;
  } else {
    s->state = HQ_TLS_STATE_DONE;
  }
  // Reached from all three branches, and only after the comparison, since server_verify lives in
  // the scratch. A later Finished then meets the missing scratch and is refused.
  disposable_free(s);
  return result;
}

int do_clnt_handshake(hq_tls_t* s, const std::uint8_t* m, int len) {
  // The scratch is gone once a Finished has been processed, whatever its
  // outcome; nothing can be checked after that.
  if (!s->scratch) return HQ_TLS_UNEXPECTED;
  // The caller has already matched m[0] against s->state, so the type reached here is the one the
  // handshake expects next.
  switch (m[0]) {
    case 2: return process_server_hello(s, m, len);
    case 11: return process_server_certificate(s, m, len);
    case 14: return process_server_hello_done(s);
    case kFinished: return process_finished(s, m, len);
    default: return HQ_TLS_UNEXPECTED;
  }
}

// Stretches of handshake messages in one record, processed in order.
int process_handshake_messages(hq_tls_t* s, const std::uint8_t* p, int remaining) {
  while (remaining > 0) {
    if (remaining < 4) return fail(s, length_error(kSiteRecord, remaining, 4));
    // All three length bytes count: a message of 64 KiB or more can never
    // fit the record, and reading two of them would frame it wrongly.
    const int msg_len = ((p[1] << 16) | (p[2] << 8) | p[3]) + 4;
    if (msg_len > remaining) return fail(s, length_error(kSiteRecord, remaining, msg_len));
    const int type = p[0];
    // The state doubles as the number of the expected message type, so this one comparison
    // enforces the order of the handshake and rejects repeated or skipped messages.
    if (type != s->state) {
      KX_syslog(KX_LOG_WARN, "Invalid handshake - got %d, expected %d", type, s->state);
      fail(s, HQ_TLS_UNEXPECTED);
      return HQ_TLS_HANDSHAKE_FAILED;
    }
    if (type == kFinished && !(s->flags & HQ_TLS_FLAG_PROTECT_IN)) {
      // A Finished that did not come under the keys the server switched to
      // with its ChangeCipherSpec proves nothing.
      KX_syslog(KX_LOG_WARN, "Invalid handshake - Finished before ChangeCipherSpec");
      send_alert(s, HQ_TLS_ALERT_FATAL, HQ_TLS_UNEXPECTED_MESSAGE);
      fail(s, HQ_TLS_UNEXPECTED);
      return HQ_TLS_HANDSHAKE_FAILED;
    }
    // Hashing comes before handling because the handler may answer at once: the client's Finished,
    // sent while ServerHelloDone is handled, must already cover that message.
    add_packet(s, p, msg_len);
    const int result = do_clnt_handshake(s, p, msg_len);
    if (result != HQ_TLS_OK) {
      // The exact cause is kept in first_failure, while the caller gets the collective code.
      fail(s, result);
      return HQ_TLS_HANDSHAKE_FAILED;
    }
    p += msg_len;
    remaining -= msg_len;
  }
  return HQ_TLS_OK;
}

}  // namespace

// ---------------------------------------------------------------------------
// Running hashes (shared with the record layer, which adds what it sends)
// ---------------------------------------------------------------------------
void hq_tls::add_packet(hq_tls_t* s, const std::uint8_t* msg, int len) {
  TlsDisposable* d = s->scratch;
  // Once the scratch is freed there is no hash left to feed, and the call does nothing.
  if (!d || len <= 0) return;
  const auto n = static_cast<std::size_t>(len);
  if (s->version > HQ_TLS_VERSION_1_1) hq_acm_SHA256_Update(&d->sha256, msg, n);
  // Until the ServerHello has been handled the final version is open. A client offering TLS 1.2
  // therefore feeds all three hashes, so that a server choosing TLS 1.0 finds MD5 and SHA-1
  // complete from the ClientHello on.
  if (s->version <= HQ_TLS_VERSION_1_1 || s->state == HQ_TLS_STATE_START ||
      s->state == HQ_TLS_STATE_SERVER_HELLO) {
    hq_acm_MD5_Update(&d->md5, msg, n);
    hq_acm_SHA1_Update(&d->sha1, msg, n);
  }
}

// ---------------------------------------------------------------------------
// Handshake operations
// ---------------------------------------------------------------------------
int hq_tls_start_client_handshake(hq_tls_t** session, NetHandle* transmit_context,
                                  hq_crypto_context* cipher, void* /*unused*/, std::uint8_t mode,
                                  const std::uint8_t* hello, int hello_length,
                                  std::uint8_t extended) {
  if (!session) return 1;
  hq_tls_t* s = tls_new(true);
  if (!s) return 1;
  s->flags = static_cast<std::uint16_t>(mode & HQ_TLS_FLAG_MODE_MASK);
  s->transmit = hq_net_transmit;
  s->transmit_context = transmit_context;
  // The hashes must be ready before the first send, because the record layer adds the ClientHello
  // to them.
  hq_acm_MD5_Init(&s->scratch->md5);
  hq_acm_SHA1_Init(&s->scratch->sha1);
  hq_acm_SHA256_Init(&s->scratch->sha256);
  // Mode 0 offers TLS 1.2; other modes offer TLS 1.0.
  s->version = mode == 0 ? HQ_TLS_VERSION_1_2 : HQ_TLS_VERSION_1_0;
  s->extended = extended;
  s->cipher = cipher;
  s->state = HQ_TLS_STATE_START;

  int result;
  if (hello) {
    // A ready-made hello must reach at least to the end of its random: 4 header bytes, 2 version
    // and 32 random make 38. The random is copied out because key derivation needs it.
    if (hello_length < 38) {
      result = HQ_TLS_SEND_FAILED;
    } else {
      std::memcpy(s->scratch->client_random, hello + 6, 32);
      result = send_packet_fixed(s, HQ_TLS_HANDSHAKE, hello, hello_length);
    }
  } else {
    result = send_client_hello(s);
  }
  // On failure the session is freed here and *session keeps its old value, so the caller has
  // nothing to release.
  if (result != HQ_TLS_OK) {
    tls_free(s);
    return 1;
  }
  // Set after the send, so the ClientHello is hashed while the state is still HQ_TLS_STATE_START.
  s->state = HQ_TLS_STATE_SERVER_HELLO;
  *session = s;
  return 0;
}

int hq_tls_process_handshake(hq_tls_t* s, std::uint8_t* header, std::uint8_t* body) {
  if (!s || !header || !body) return HQ_TLS_HANDSHAKE_FAILED;
  // Bytes 3 and 4 of the record header hold the body length; body must provide that many bytes.
  int len = (header[3] << 8) | header[4];
  if (len > HQ_TLS_MAX_RECORD) {
    fail(s, HQ_TLS_LENGTH_ERROR);
    return HQ_TLS_HANDSHAKE_FAILED;
  }
  s->record = header;

  std::uint8_t* plain = body;
  if (s->flags & HQ_TLS_FLAG_PROTECT_IN) {
    // Above TLS 1.0 a CBC record carries its own IV in front of the data; TLS 1.0 chains from the
    // previous record.
    const bool explicit_iv = s->version > HQ_TLS_VERSION_1_0;
    int plain_len = 0;
    if (open_record(s, body, len, explicit_iv, &plain, &plain_len) != HQ_TLS_OK) {
      send_alert(s, HQ_TLS_ALERT_FATAL, HQ_TLS_BAD_RECORD_MAC);
      fail(s, HQ_TLS_BAD_RECORD);
      return HQ_TLS_HANDSHAKE_FAILED;
    }
    len = plain_len;
  }

  switch (header[0]) {
    case HQ_TLS_ALERT:
      // A close_notify warning is answered in kind and counts as success, with the flag telling
      // the caller. Other alerts, and ones shorter than 2 bytes, end in HQ_TLS_HANDSHAKE_ALERT.
      if (len >= 2 && plain[0] == HQ_TLS_ALERT_WARNING && plain[1] == HQ_TLS_CLOSE_NOTIFY) {
        send_alert(s, HQ_TLS_ALERT_WARNING, HQ_TLS_CLOSE_NOTIFY);
        s->flags |= HQ_TLS_FLAG_CLOSE_NOTIFY;
        return HQ_TLS_OK;
      }
      return HQ_TLS_HANDSHAKE_ALERT;
    case HQ_TLS_HANDSHAKE:
      return process_handshake_messages(s, plain, len);
    case HQ_TLS_CHANGE_CIPHER_SPEC:
      // Exactly one: a second one would arrive under protection already.
      if (s->state != HQ_TLS_STATE_FINISHED || (s->flags & HQ_TLS_FLAG_PROTECT_IN) || !s->scratch ||
          !s->cipher_info) {
        send_alert(s, HQ_TLS_ALERT_FATAL, HQ_TLS_UNEXPECTED_MESSAGE);
        fail(s, HQ_TLS_UNEXPECTED);
        return HQ_TLS_HANDSHAKE_FAILED;
      }
      s->flags |= HQ_TLS_FLAG_PROTECT_IN;
      // The expected verify data is fixed now, when the hash includes the client's Finished but
      // not yet the server's. process_handshake_messages adds the latter before it is checked, so
      // computing this later would give a different value.
      finished_digest(s, "server finished", s->scratch->server_verify);
      // Incoming records are counted from 0 again under the new keys, matching the reset in
      // send_change_cipher_spec.
      std::memset(s->read_seq, 0, sizeof s->read_seq);
      return HQ_TLS_OK;
    default:
      fail(s, HQ_TLS_UNEXPECTED);
      return HQ_TLS_HANDSHAKE_FAILED;
  }
}

// A null session counts as not done. process_finished sets the done state after the server's
// verify data has matched.
int hq_tls_handshake_done(const hq_tls_t* s) { return s && s->state == HQ_TLS_STATE_DONE; }

void hq_tls_stop_handshake(hq_tls_t** session, int keep) {
  if (!session || !*session) return;
  // keep is honoured only above TLS 1.1; an older session is freed even when keep is set. The
  // caller's pointer is cleared after freeing, so a repeated call does nothing.
  if (keep && (*session)->version > HQ_TLS_VERSION_1_1) return;
  tls_free(*session);
  *session = nullptr;
}
