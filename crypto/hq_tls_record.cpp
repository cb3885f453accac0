// The TLS record layer: framing of outgoing records (MAC, padding, explicit IV,
// CBC encryption through the connection's cipher context), opening of incoming
// ones, sequence numbers, alerts, and the session operations that the link and
// the data tunnels call once a session exists.
//
// Records are built and opened in place in the caller's buffer. Incoming
// padding and MACs are checked without branches or memory accesses that
// depend on them, so that a failed record tells a peer nothing beyond "bad".
#include "crypto/hq_tls_record.h"

#include <cstring>
#include <type_traits>

#include "core/lib/kx_alloc.h"
#include "crypto/digest.h"
#include "crypto/hmac.h"
#include "crypto/random.h"
#include "crypto/sha1.h"
#include "crypto/sha256.h"
#include "crypto/test_hooks.h"
#include "link/link.h"

static_assert(std::is_standard_layout_v<hq_tls_t> && std::is_trivially_copyable_v<hq_tls_t>);

extern const int sizeof_hq_tls_t = static_cast<int>(sizeof(hq_tls_t));

namespace hq_tls {

// ---------------------------------------------------------------------------
// Cipher table
// ---------------------------------------------------------------------------
const CipherInfo cipher_table[kCipherRows] = {
    {0x3D, 2, HQ_KEY_KIND_AES256, 32, 16, 16, 32, 160, hmac_sha256_iov, aes_cbc_encrypt_1_2,
     aes_cbc_decrypt_1_2},
    {0x35, 2, HQ_KEY_KIND_AES256, 32, 16, 16, 20, 136, hmac_sha1_iov, aes_cbc_encrypt_1_2,
     aes_cbc_decrypt_1_2},
    {0x35, 0, HQ_KEY_KIND_AES256, 32, 16, 16, 20, 136, hmac_sha1_iov, aes_cbc_encrypt_1_0,
     aes_cbc_decrypt_1_0},
    {0x3C, 2, HQ_KEY_KIND_AES128, 16, 16, 16, 32, 128, hmac_sha256_iov, aes_cbc_encrypt_1_2,
     aes_cbc_decrypt_1_2},
    {0x2F, 2, HQ_KEY_KIND_AES128, 16, 16, 16, 20, 104, hmac_sha1_iov, aes_cbc_encrypt_1_2,
     aes_cbc_decrypt_1_2},
    {0x2F, 0, HQ_KEY_KIND_AES128, 16, 16, 16, 20, 104, hmac_sha1_iov, aes_cbc_encrypt_1_0,
     aes_cbc_decrypt_1_0},
};

const CipherInfo* get_cipher_info(const hq_tls_t* session) {
  int suite = session->suite & 0xFF;
  if (suite == 4) {
    if (session->flags & 0x2) {
      suite = 0x35;
    } else if (session->flags & 0x1) {
      suite = 0x2F;
    } else {
      return nullptr;
    }
  }
  const int version_index = (session->version - 1) & 0xFF;
  for (const CipherInfo& row : cipher_table) {
    if (row.suite == suite && row.version_index == version_index) return &row;
  }
  return nullptr;
}

// ---------------------------------------------------------------------------
// Constant-time helpers: masks of all ones (true) or zero (false)
// ---------------------------------------------------------------------------
namespace {

constexpr unsigned kBlock = AES_BLOCK_SIZE;

// a < b for values below 2^31.
inline unsigned ct_lt(unsigned a, unsigned b) { return 0u - ((a - b) >> 31); }
inline unsigned ct_ge(unsigned a, unsigned b) { return ~ct_lt(a, b); }
inline unsigned ct_eq(unsigned a, unsigned b) {
  const unsigned x = a ^ b;
  return 0u - (((x | (0u - x)) >> 31) ^ 1u);
}

}  // namespace

unsigned ct_differ(const std::uint8_t* a, const std::uint8_t* b, int n) {
  unsigned diff = 0;
  for (int i = 0; i < n; ++i) diff |= static_cast<unsigned>(a[i] ^ b[i]);
  return diff;
}

// ---------------------------------------------------------------------------
// CBC through the cipher context
// ---------------------------------------------------------------------------
namespace {

// The context's installed operations; a context never keyed yields all-zero
// blocks through its empty schedules, never the plaintext.
inline void block_encrypt(const hq_crypto_context* ctx, const std::uint8_t* in, std::uint8_t* out) {
  (ctx->encrypt ? ctx->encrypt : aes_encr_fn)(ctx, in, out);
}
inline void block_decrypt(const hq_crypto_context* ctx, const std::uint8_t* in, std::uint8_t* out) {
  (ctx->decrypt ? ctx->decrypt : aes_decr_fn)(ctx, in, out);
}

// Byte order 0 1 2 3 becomes 3 2 1 0 within each 32-bit word of the block.
inline void swap32_block(std::uint8_t* b) {
  for (unsigned w = 0; w < kBlock; w += 4) {
    std::uint8_t t = b[w];
    b[w] = b[w + 3];
    b[w + 3] = t;
    t = b[w + 1];
    b[w + 1] = b[w + 2];
    b[w + 2] = t;
  }
}

void cbc_encrypt(hq_tls_t* session, const std::uint8_t* in, std::uint8_t* out, int length,
                 bool legacy) {
  hq_crypto_context* ctx = session->cipher;
  if (!ctx) return;
  const int blocks = length / static_cast<int>(kBlock);
  std::uint8_t x[kBlock];
  for (int b = 0; b < blocks; ++b) {
    const std::uint8_t* p = in + b * kBlock;
    for (unsigned i = 0; i < kBlock; ++i) x[i] = p[i] ^ ctx->out_iv[i];
    if (legacy) swap32_block(x);
    block_encrypt(ctx, x, x);
    if (legacy) swap32_block(x);
    std::memcpy(out + b * kBlock, x, kBlock);
    std::memcpy(ctx->out_iv, x, kBlock);
  }
}

// From the last block to the first, so that in-place decryption still finds
// every ciphertext block it chains from.
void cbc_decrypt(hq_tls_t* session, const std::uint8_t* in, std::uint8_t* out, int length,
                 bool legacy) {
  hq_crypto_context* ctx = session->cipher;
  if (!ctx) return;
  const int blocks = length / static_cast<int>(kBlock);
  if (blocks == 0) return;
  // The context's own operation decrypts the whole run in one call.
  if (!legacy && (!ctx->decrypt || ctx->decrypt == aes_decr_fn) &&
      aes_cbc_decrypt(&ctx->in_schedule, ctx->in_iv, in, out, static_cast<std::size_t>(blocks))) {
    return;
  }
  std::uint8_t last[kBlock];
  std::memcpy(last, in + (blocks - 1) * kBlock, kBlock);
  std::uint8_t x[kBlock];
  for (int b = blocks - 1; b >= 0; --b) {
    std::memcpy(x, in + b * kBlock, kBlock);
    if (legacy) swap32_block(x);
    block_decrypt(ctx, x, x);
    if (legacy) swap32_block(x);
    const std::uint8_t* prev = b > 0 ? in + (b - 1) * kBlock : ctx->in_iv;
    for (unsigned i = 0; i < kBlock; ++i) out[b * kBlock + i] = x[i] ^ prev[i];
  }
  std::memcpy(ctx->in_iv, last, kBlock);
  hq_digest::wipe(x, sizeof x);
}

}  // namespace

void aes_cbc_encrypt_1_2(hq_tls_t* s, const std::uint8_t* in, std::uint8_t* out, int length) {
  cbc_encrypt(s, in, out, length, false);
}
void aes_cbc_decrypt_1_2(hq_tls_t* s, const std::uint8_t* in, std::uint8_t* out, int length) {
  cbc_decrypt(s, in, out, length, false);
}
void aes_cbc_encrypt_1_0(hq_tls_t* s, const std::uint8_t* in, std::uint8_t* out, int length) {
  cbc_encrypt(s, in, out, length, true);
}
void aes_cbc_decrypt_1_0(hq_tls_t* s, const std::uint8_t* in, std::uint8_t* out, int length) {
  cbc_decrypt(s, in, out, length, true);
}

// ---------------------------------------------------------------------------
// Sequence numbers, random bytes and explicit IVs
// ---------------------------------------------------------------------------
void increment_sequence_tail(std::uint8_t* seq, int from) {
  for (int i = from - 1; i >= 0; --i) {
    if (++seq[i] != 0) return;
  }
}

void increment_sequence(std::uint8_t* seq) {
  if (++seq[7] == 0) increment_sequence_tail(seq, 7);
}

void get_random(int length, std::uint8_t* out) { hq_encr_get_random_string(out, length); }

namespace {

// Explicit IVs are drawn from a pool that the strong random source refills
// once it has handed out its 32 blocks: the IV of a record must be
// unpredictable, and one request per 32 records keeps the cost low.
struct IvPool {
  std::uint8_t bytes[512];
  unsigned position;  // starts at the end, so the first request fills the pool
  unsigned refills;
};
IvPool g_iv_pool = {{}, sizeof(IvPool::bytes), 0};

}  // namespace

void get_random_iv(int length, std::uint8_t* out) {
  if (length <= 0) return;
  const unsigned n = static_cast<unsigned>(length) > kBlock ? kBlock : static_cast<unsigned>(length);
  if (g_iv_pool.position + kBlock > sizeof g_iv_pool.bytes) {
    hq_encr_get_random_string(g_iv_pool.bytes, static_cast<int>(sizeof g_iv_pool.bytes));
    g_iv_pool.position = 0;
    ++g_iv_pool.refills;
  }
  std::memcpy(out, g_iv_pool.bytes + g_iv_pool.position, n);
  // A block handed out is not kept: nothing later can read it back.
  std::memset(g_iv_pool.bytes + g_iv_pool.position, 0, kBlock);
  g_iv_pool.position += kBlock;
}

unsigned iv_pool_refills() { return g_iv_pool.refills; }

// ---------------------------------------------------------------------------
// Sessions
// ---------------------------------------------------------------------------
hq_tls_t* tls_new(bool with_scratch) {
  auto* session = static_cast<hq_tls_t*>(KX_calloc(1, sizeof(hq_tls_t)));
  if (!session) return nullptr;
  if (with_scratch) {
    session->scratch = static_cast<TlsDisposable*>(KX_calloc(1, sizeof(TlsDisposable)));
    if (!session->scratch) {
      KX_free(session);
      return nullptr;
    }
  }
  return session;
}

void disposable_free(hq_tls_t* session) {
  TlsDisposable* scratch = session->scratch;
  if (!scratch) return;
  x509_free(&scratch->server_cert);
  hq_digest::wipe(scratch, sizeof *scratch);
  KX_free(scratch);
  session->scratch = nullptr;
}

void tls_free(hq_tls_t* session) {
  if (!session) return;
  disposable_free(session);
  hq_digest::wipe(session, sizeof *session);
  KX_free(session);
}

// ---------------------------------------------------------------------------
// Sending
// ---------------------------------------------------------------------------
void add_hmac_digest(const hq_tls_t* session, bool outgoing, const std::uint8_t* header,
                     const std::uint8_t* data, int n, std::uint8_t* mac) {
  const CipherInfo* row = session->cipher_info;
  const HmacChunk chunks[3] = {{outgoing ? session->write_seq : session->read_seq, 8},
                               {header, HQ_TLS_RECORD_HEADER},
                               {data, static_cast<std::uint32_t>(n)}};
  row->hmac(chunks, 3, outgoing ? session->client_mac_key : session->server_mac_key, row->mac_len,
            mac);
}

int send_packet(hq_tls_t* session, int type, std::uint8_t* data, int n) {
  if (!session || n < 0 || n > HQ_TLS_MAX_RECORD || !session->transmit) return HQ_TLS_SEND_FAILED;
  if (type == HQ_TLS_HANDSHAKE) add_packet(session, data, n);

  if (!(session->flags & HQ_TLS_FLAG_PROTECT_OUT)) {
    std::uint8_t* header = data - HQ_TLS_RECORD_HEADER;
    header[0] = static_cast<std::uint8_t>(type);
    header[1] = static_cast<std::uint8_t>(session->version >> 8);
    header[2] = static_cast<std::uint8_t>(session->version);
    header[3] = static_cast<std::uint8_t>(n >> 8);
    header[4] = static_cast<std::uint8_t>(n);
    return session->transmit(session->transmit_context, header, n + HQ_TLS_RECORD_HEADER) == 0
               ? HQ_TLS_OK
               : HQ_TLS_SEND_FAILED;
  }

  // A protected direction without its row or context cannot protect: refuse
  // rather than let a record go out in the clear.
  const CipherInfo* row = session->cipher_info;
  if (!row || !session->cipher) return HQ_TLS_SEND_FAILED;
  const int e = session->version > HQ_TLS_VERSION_1_0 ? row->iv_len : 0;
  std::uint8_t* header = data - e - HQ_TLS_RECORD_HEADER;
  header[0] = static_cast<std::uint8_t>(type);
  header[1] = static_cast<std::uint8_t>(session->version >> 8);
  header[2] = static_cast<std::uint8_t>(session->version);
  header[3] = static_cast<std::uint8_t>(n >> 8);
  header[4] = static_cast<std::uint8_t>(n);

  add_hmac_digest(session, true, header, data, n, data + n);
  const int mac = row->mac_len;
  const int p = row->block_len - ((n + mac) % row->block_len);
  std::memset(data + n + mac, p - 1, static_cast<std::size_t>(p));
  increment_sequence(session->write_seq);
  if (e > 0) get_random_iv(e, data - e);

  const int total = e + n + mac + p;
  row->encrypt(session, data - e, data - e, total);
  header[3] = static_cast<std::uint8_t>(total >> 8);
  header[4] = static_cast<std::uint8_t>(total);
  return session->transmit(session->transmit_context, header, total + HQ_TLS_RECORD_HEADER) == 0
             ? HQ_TLS_OK
             : HQ_TLS_SEND_FAILED;
}

namespace {

// Messages built in place need the record header and an explicit IV in front
// and a MAC and padding behind. The buffers are used and released within one
// call of the one module task, so sessions share them.
constexpr int kFront = HQ_TLS_ROOM_FRONT;
constexpr int kBack = HQ_TLS_ROOM_BACK;
constexpr int kFixedMax = 512;
std::uint8_t g_alert_buffer[kFront + 2 + kBack];
std::uint8_t g_copy_buffer[kFront + kFixedMax + kBack];

}  // namespace

int send_packet_fixed(hq_tls_t* session, int type, const std::uint8_t* data, int n) {
  if (n < 0 || n > kFixedMax) return HQ_TLS_SEND_FAILED;
  std::memcpy(g_copy_buffer + kFront, data, static_cast<std::size_t>(n));
  const int result = send_packet(session, type, g_copy_buffer + kFront, n);
  hq_digest::wipe(g_copy_buffer, sizeof g_copy_buffer);
  return result;
}

int send_alert(hq_tls_t* session, int level, int description) {
  std::uint8_t* msg = g_alert_buffer + kFront;
  msg[0] = static_cast<std::uint8_t>(level);
  msg[1] = static_cast<std::uint8_t>(description);
  return send_packet(session, HQ_TLS_ALERT, msg, 2);
}

// ---------------------------------------------------------------------------
// Opening
// ---------------------------------------------------------------------------
namespace {

// Hash work of one HMAC inner pass over 13 + m message bytes, in compression
// blocks (64-byte blocks for both SHA-1 and SHA-256).
inline unsigned hmac_blocks(unsigned m) { return (64u + 13u + m + 9u + 63u) / 64u; }

// Extra compressions that make the MAC's cost that of the longest message the
// record could hold, whatever its padding claims.
void equalize_hash_work(const CipherInfo* row, unsigned extra_blocks) {
  static const std::uint8_t zero_block[64] = {};
  if (row->mac_len == HQ_SHA256_DIGEST_SIZE) {
    Sha256Context dummy;
    hq_acm_SHA256_Init(&dummy);
    for (unsigned i = 0; i < extra_blocks; ++i) hq_acm_SHA256_Update(&dummy, zero_block, 64);
  } else {
    Sha1Context dummy;
    hq_acm_SHA1_Init(&dummy);
    for (unsigned i = 0; i < extra_blocks; ++i) hq_acm_SHA1_Update(&dummy, zero_block, 64);
  }
}

}  // namespace

int open_record(hq_tls_t* session, std::uint8_t* body, int n, bool skip_iv, std::uint8_t** plain,
                int* plain_len) {
  const CipherInfo* row = session->cipher_info;
  if (!row || !session->cipher || !session->record) return HQ_TLS_BAD_RECORD;
  const int e = skip_iv ? row->iv_len : 0;
  const int mac = row->mac_len;
  // Only whole blocks can be a record, and one that cannot hold a MAC and
  // the padding length is refused before anything is decrypted.
  if (n <= 0 || n % row->block_len != 0 || n < e + mac + 1) return HQ_TLS_BAD_RECORD;

  row->decrypt(session, body, body, n);
  std::uint8_t* pt = body + e;
  const unsigned len = static_cast<unsigned>(n - e);

  // Padding: the last byte p and p bytes of value p in front of it. Every
  // byte that could be padding is looked at whatever p says.
  const unsigned pad = pt[len - 1];
  unsigned good = ct_ge(len, pad + 1u + static_cast<unsigned>(mac));
  const unsigned to_check = len - 1 < 255u ? len - 1 : 255u;
  for (unsigned k = 1; k <= to_check; ++k) {
    const unsigned in_pad = ct_ge(pad, k);
    good &= ~(in_pad & ~ct_eq(pt[len - 1 - k], pad));
  }
  // A bad padding is taken as none, so the MAC below is still computed.
  const unsigned pad_used = pad & good;
  const unsigned m = len - 1u - pad_used - static_cast<unsigned>(mac);

  std::uint8_t* header = session->record;
  header[3] = static_cast<std::uint8_t>(m >> 8);
  header[4] = static_cast<std::uint8_t>(m);
  std::uint8_t expected[HQ_TLS_MAX_MAC];
  add_hmac_digest(session, false, header, pt, static_cast<int>(m), expected);
  const unsigned m_max = len - 1u - static_cast<unsigned>(mac);
  equalize_hash_work(row, hmac_blocks(m_max) - hmac_blocks(m));

  // Copy the received MAC out of its secret position: scan a window that
  // holds it for every possible padding, collect it rotated, then rotate back.
  std::uint8_t rotated[HQ_TLS_MAX_MAC] = {};
  const unsigned window = static_cast<unsigned>(mac) + 256u;
  const unsigned scan_start = len > window ? len - window : 0u;
  const unsigned mac_end = m + static_cast<unsigned>(mac);
  unsigned in_mac = 0, rotate = 0, j = 0;
  for (unsigned i = scan_start; i < len; ++i) {
    const unsigned started = ct_eq(i, m);
    in_mac = (in_mac | started) & ct_lt(i, mac_end);
    rotate |= j & started;
    rotated[j] |= static_cast<std::uint8_t>(pt[i] & in_mac);
    j = j + 1 == static_cast<unsigned>(mac) ? 0u : j + 1;
  }
  std::uint8_t received[HQ_TLS_MAX_MAC];
  for (unsigned k = 0; k < static_cast<unsigned>(mac); ++k) {
    unsigned index = k + rotate;
    index -= static_cast<unsigned>(mac) & ct_ge(index, static_cast<unsigned>(mac));
    std::uint8_t acc = 0;
    for (unsigned q = 0; q < static_cast<unsigned>(mac); ++q) {
      acc |= static_cast<std::uint8_t>(rotated[q] & ct_eq(q, index));
    }
    received[k] = acc;
  }
  good &= ct_eq(ct_differ(expected, received, mac), 0u);
  hq_digest::wipe(expected, sizeof expected);

  if (!good) return HQ_TLS_BAD_RECORD;
  increment_sequence(session->read_seq);
  *plain = pt;
  *plain_len = static_cast<int>(m);
  return HQ_TLS_OK;
}

}  // namespace hq_tls

// ---------------------------------------------------------------------------
// Session operations
// ---------------------------------------------------------------------------
using namespace hq_tls;

int hq_tls_send(hq_tls_t* session, void* data, int length) {
  return send_packet(session, HQ_TLS_APPLICATION_DATA, static_cast<std::uint8_t*>(data), length) ==
                 HQ_TLS_OK
             ? 0
             : 1;
}

int hq_tls_receive(hq_tls_t* session, std::uint8_t* header, std::uint8_t** body) {
  if (!session || !header || !body || !*body) return -1;
  const int n = (header[3] << 8) | header[4];
  const CipherInfo* row = session->cipher_info;
  if (n > HQ_TLS_MAX_RECORD || !row || n < row->iv_len || header[0] != HQ_TLS_APPLICATION_DATA ||
      !(session->flags & HQ_TLS_FLAG_PROTECT_IN)) {
    send_alert(session, HQ_TLS_ALERT_FATAL, HQ_TLS_UNEXPECTED_MESSAGE);
    return -1;
  }
  session->record = header;
  std::uint8_t* plain = nullptr;
  int plain_len = 0;
  if (open_record(session, *body, n, true, &plain, &plain_len) != HQ_TLS_OK) {
    send_alert(session, HQ_TLS_ALERT_FATAL, HQ_TLS_BAD_RECORD_MAC);
    return -1;
  }
  *body = plain;
  return plain_len;
}

hq_tls_t* hq_tls_client_session() {
  hq_tls_t* session = tls_new(false);
  if (!session) return nullptr;
  session->transmit = hq_net_transmit;
  session->state = HQ_TLS_STATE_DONE;
  return session;
}

void hq_tls_set_cipher(hq_tls_t* session, int suite, const std::uint8_t* client_mac_key,
                       const std::uint8_t* server_mac_key) {
  if (!session) return;
  session->suite = static_cast<std::uint16_t>(suite & 0xFF);
  session->version = HQ_TLS_VERSION_1_2;
  const int s = session->suite;
  session->cipher_info =
      (s == 0x2F || s == 0x35 || s == 0x3C || s == 0x3D) ? get_cipher_info(session) : nullptr;
  hq_digest::wipe(session->client_mac_key, sizeof session->client_mac_key);
  hq_digest::wipe(session->server_mac_key, sizeof session->server_mac_key);
  if (session->cipher_info) {
    std::memcpy(session->client_mac_key, client_mac_key, session->cipher_info->mac_len);
    std::memcpy(session->server_mac_key, server_mac_key, session->cipher_info->mac_len);
  }
  std::memset(session->read_seq, 0, sizeof session->read_seq);
  std::memset(session->write_seq, 0, sizeof session->write_seq);
  session->flags |= HQ_TLS_FLAG_PROTECT_OUT | HQ_TLS_FLAG_PROTECT_IN;
}

hq_tls_t* hq_tls_fixup_context(hq_tls_t* session, NetHandle* transmit_context,
                               hq_crypto_context* cipher) {
  if (!session) return nullptr;
  session->transmit_context = transmit_context;
  session->cipher = cipher;
  return session;
}

void hq_tls_close(hq_tls_t** session) {
  if (!session || !*session) return;
  if (!((*session)->flags & HQ_TLS_FLAG_CLOSE_NOTIFY)) {
    send_alert(*session, HQ_TLS_ALERT_WARNING, HQ_TLS_CLOSE_NOTIFY);
  }
  tls_free(*session);
  *session = nullptr;
}

int hq_tls_get_method(const hq_tls_t* session) {
  return session && session->cipher_info ? session->cipher_info->key_type : 0;
}

int hq_tls_get_cipher(const hq_tls_t* session) {
  return session && session->cipher_info ? session->cipher_info->suite : 0;
}
