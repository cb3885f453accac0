// Fuzz target for the TLS record layer's input path: a data-tunnel style
// session (suite chosen by the first input byte) receives the rest of the
// input as records, one after the other. Every other record is first sealed
// with the session's own keys as a peer would (the input then only chooses
// its content, type, padding length and flaws), so that runs cover accepted
// records and near misses as well as raw noise. Besides the sanitizers'
// checks, a tracked block left behind is a failure.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "core/lib/kx_alloc.h"
#include "core/lib/test_hooks.h"
#include "crypto/aes.h"
#include "crypto/hmac.h"
#include "crypto/hq_acm_tls.h"
#include "link/link.h"
#include "fuzz/fuzz_max_len.h"
#include "link/test_hooks.h"

// The suite byte and six records at the record limit with their three control
// bytes, each one byte over to reach the refusal.
BRV_FUZZ_MAX_LEN(1 + 6 * (3 + HQ_TLS_MAX_RECORD + 1))

namespace {

int sink(NetHandle*, const void*, int) { return 0; }

struct Suite {
  int code, kind, key_len, mac_len;
};
constexpr Suite kSuites[4] = {{0x2F, HQ_KEY_KIND_AES128, 16, 20},
                              {0x35, HQ_KEY_KIND_AES256, 32, 20},
                              {0x3C, HQ_KEY_KIND_AES128, 16, 32},
                              {0x3D, HQ_KEY_KIND_AES256, 32, 32}};

std::uint8_t g_key[32], g_mac[32];

// A record as a peer would seal it: data (control byte: type bit, padding
// length, one flipped bit), explicit IV, MAC at seq, padding, CBC.
std::vector<std::uint8_t> seal(const Suite& su, std::uint64_t seq, std::uint8_t control,
                               const std::uint8_t* data, std::size_t n) {
  const int type = (control & 1) ? 22 : 23;
  std::uint8_t seqb[8];
  for (int i = 7; i >= 0; --i, seq >>= 8) seqb[i] = static_cast<std::uint8_t>(seq);
  const std::uint8_t hdr[5] = {static_cast<std::uint8_t>(type), 3, 3,
                               static_cast<std::uint8_t>(n >> 8), static_cast<std::uint8_t>(n)};
  const HmacChunk chunks[3] = {{seqb, 8}, {hdr, 5}, {data, static_cast<std::uint32_t>(n)}};
  std::vector<std::uint8_t> plain(data, data + n);
  std::uint8_t mac[32];
  (su.mac_len == 32 ? hmac_sha256_iov : hmac_sha1_iov)(chunks, 3, g_mac, su.mac_len, mac);
  plain.insert(plain.end(), mac, mac + su.mac_len);
  std::size_t p = 16 - plain.size() % 16 + 16 * ((control >> 1) & 7);
  plain.insert(plain.end(), p, static_cast<std::uint8_t>(p - 1));
  if (control & 0x80) plain[(control * 7u) % plain.size()] ^= 0x10;
  AesSchedule sched{};
  (void)aes_set_key(&sched, g_key, su.key_len, AES_DIR_ENCRYPT);
  std::vector<std::uint8_t> rec = {static_cast<std::uint8_t>(type), 3, 3, 0, 0};
  std::uint8_t chain[16];
  for (int i = 0; i < 16; ++i) chain[i] = static_cast<std::uint8_t>(control + i);
  rec.insert(rec.end(), chain, chain + 16);
  for (std::size_t off = 0; off < plain.size(); off += 16) {
    std::uint8_t x[16];
    for (int i = 0; i < 16; ++i) x[i] = plain[off + static_cast<std::size_t>(i)] ^ chain[i];
    aes_encrypt(&sched, x, x);
    rec.insert(rec.end(), x, x + 16);
    std::memcpy(chain, x, 16);
  }
  const std::size_t body = rec.size() - 5;
  rec[3] = static_cast<std::uint8_t>(body >> 8);
  rec[4] = static_cast<std::uint8_t>(body);
  return rec;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static bool ready = false;
  if (!ready) {
    link_test_set_transmit(sink);
    for (int i = 0; i < 32; ++i) {
      g_key[i] = static_cast<std::uint8_t>(0x11 * i + 3);
      g_mac[i] = static_cast<std::uint8_t>(0x5b ^ i);
    }
    ready = true;
  }
  if (size < 1) return 0;
  const Suite& su = kSuites[data[0] & 3];
  const std::size_t live = KX_alloc_test_live_blocks();
  hq_crypto_context ctx{};
  hq_encr_use_key(&ctx, g_key, g_key, su.kind);
  hq_tls_t* s = hq_tls_client_session();
  if (!s) return 0;
  hq_tls_fixup_context(s, nullptr, &ctx);
  hq_tls_set_cipher(s, su.code, g_mac, g_mac);

  const std::uint8_t* p = data + 1;
  std::size_t left = size - 1;
  std::uint64_t seq = 0;
  for (int i = 0; left >= 3; ++i) {
    std::size_t n = (std::size_t{p[0]} << 8) | p[1];
    const std::uint8_t control = p[2];
    p += 3;
    left -= 3;
    if (n > left) n = left;
    std::vector<std::uint8_t> rec;
    if (i % 2 == 1) {
      rec = seal(su, seq, control, p, n);
    } else {
      // Raw: a header whose type and version come from the input.
      rec = {static_cast<std::uint8_t>(control), 3, 3, static_cast<std::uint8_t>(n >> 8),
             static_cast<std::uint8_t>(n)};
      rec.insert(rec.end(), p, p + n);
    }
    p += n;
    left -= n;
    std::uint8_t* body = rec.data() + 5;
    const int r = hq_tls_receive(s, rec.data(), &body);
    if (r >= 0) {
      ++seq;
      if (body + r > rec.data() + rec.size()) std::abort();
    }
    // Sending stays within its room whatever was received.
    std::vector<std::uint8_t> out(HQ_TLS_ROOM_FRONT + n + HQ_TLS_ROOM_BACK);
    (void)hq_tls_send(s, out.data() + HQ_TLS_ROOM_FRONT, static_cast<int>(n));
  }
  hq_tls_close(&s);
  if (KX_alloc_test_live_blocks() != live) std::abort();
  return 0;
}
