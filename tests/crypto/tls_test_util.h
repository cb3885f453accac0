// Helpers of the TLS client tests: a transmit function that keeps every record
// the client sends, a capture of the system log, and the peer's half of
// standard TLS 1.2 records (seal and open with an explicit IV), written
// straight on the AES and HMAC primitives so that it shares no code with the
// record layer under test.
#pragma once

#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "core/lib/host_api.h"
#include "core/lib/kx_syslog.h"
#include "crypto/aes.h"
#include "crypto/hmac.h"
#include "crypto/hq_acm_tls.h"
#include "link/link.h"
#include "link/test_hooks.h"

namespace tls_test {

using Bytes = std::vector<std::uint8_t>;

// --- Records the client sent -------------------------------------------------
struct Sent {
  std::vector<Bytes> records;
  int result = 0;  // what the transmit function answers
};
inline Sent* g_sent = nullptr;

inline int capture_transmit(NetHandle* /*link*/, const void* bytes, int length) {
  if (g_sent) {
    const auto* p = static_cast<const std::uint8_t*>(bytes);
    g_sent->records.emplace_back(p, p + length);
    return g_sent->result;
  }
  return 0;
}

class TransmitCapture {
 public:
  TransmitCapture() {
    g_sent = &sent_;
    link_test_set_transmit(capture_transmit);
  }
  ~TransmitCapture() {
    link_test_set_transmit(nullptr);
    g_sent = nullptr;
  }
  std::vector<Bytes>& records() { return sent_.records; }
  void fail_with(int result) { sent_.result = result; }

 private:
  Sent sent_;
};

// --- System log ---------------------------------------------------------------
inline std::vector<std::string>* g_log = nullptr;

inline void capture_log_entry(int level, const char* format, va_list args) {
  char buf[1024];
  std::vsnprintf(buf, sizeof buf, format, args);
  if (g_log) g_log->push_back(std::to_string(level) + " " + buf);
}

class LogCapture {
 public:
  LogCapture() : saved_(KX_brv_api) {
    std::memset(&api_, 0, sizeof api_);
    api_.log.entry = capture_log_entry;
    KX_brv_api = &api_;
    g_log = &lines_;
  }
  ~LogCapture() {
    g_log = nullptr;
    KX_brv_api = saved_;
  }
  // Lines other than the stand-ins' debug notes.
  std::vector<std::string> lines() const {
    std::vector<std::string> out;
    for (const auto& l : lines_) {
      if (l.find("not built yet") == std::string::npos) out.push_back(l);
    }
    return out;
  }
  bool has(const std::string& line) const {
    for (const auto& l : lines_) {
      if (l == line) return true;
    }
    return false;
  }
  void clear() { lines_.clear(); }

 private:
  HostApi api_;
  HostApi* saved_;
  std::vector<std::string> lines_;
};

// --- The peer's half of TLS 1.2 records ---------------------------------------
struct PeerKeys {
  Bytes enc_key;  // AES key of the direction
  Bytes mac_key;
  int mac_len = 20;
  std::uint64_t seq = 0;
};

inline void put_seq(std::uint8_t* out, std::uint64_t seq) {
  for (int i = 7; i >= 0; --i, seq >>= 8) out[i] = static_cast<std::uint8_t>(seq);
}

inline Bytes record_mac(const PeerKeys& k, std::uint64_t seq, int type, std::uint16_t version,
                        const std::uint8_t* data, std::size_t n) {
  std::uint8_t seqb[8];
  put_seq(seqb, seq);
  const std::uint8_t hdr[5] = {static_cast<std::uint8_t>(type),
                               static_cast<std::uint8_t>(version >> 8),
                               static_cast<std::uint8_t>(version),
                               static_cast<std::uint8_t>(n >> 8), static_cast<std::uint8_t>(n)};
  const HmacChunk chunks[3] = {{seqb, 8}, {hdr, 5}, {data, static_cast<std::uint32_t>(n)}};
  Bytes mac(static_cast<std::size_t>(k.mac_len));
  if (k.mac_len == 32) {
    hmac_sha256_iov(chunks, 3, k.mac_key.data(), static_cast<int>(k.mac_key.size()), mac.data());
  } else {
    hmac_sha1_iov(chunks, 3, k.mac_key.data(), static_cast<int>(k.mac_key.size()), mac.data());
  }
  return mac;
}

// How a sealed record may be spoiled, for the refusal cases.
enum class Spoil { none, mac, padding_value, padding_length };

// A TLS 1.2 record as a standard peer sends it: header, random explicit IV,
// CBC(data | MAC | padding). Advances k.seq.
inline Bytes seal(PeerKeys& k, int type, const Bytes& data, std::uint8_t iv_seed = 0x5c,
                  Spoil spoil = Spoil::none, std::uint16_t version = 0x0303) {
  Bytes plain = data;
  Bytes mac = record_mac(k, k.seq++, type, version, data.data(), data.size());
  if (spoil == Spoil::mac) mac[0] ^= 0x01;
  plain.insert(plain.end(), mac.begin(), mac.end());
  const std::size_t p = 16 - plain.size() % 16;
  for (std::size_t i = 0; i < p; ++i) plain.push_back(static_cast<std::uint8_t>(p - 1));
  if (spoil == Spoil::padding_value && p >= 2) plain[plain.size() - 2] ^= 0x40;
  if (spoil == Spoil::padding_length) plain.back() = 0xF0;

  AesSchedule sched{};
  (void)aes_set_key(&sched, k.enc_key.data(), static_cast<int>(k.enc_key.size()), AES_DIR_ENCRYPT);
  Bytes body(16);
  for (int i = 0; i < 16; ++i) body[static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(iv_seed + 7 * i);
  std::uint8_t chain[16];
  std::memcpy(chain, body.data(), 16);
  for (std::size_t off = 0; off < plain.size(); off += 16) {
    std::uint8_t x[16];
    for (int i = 0; i < 16; ++i) x[i] = plain[off + static_cast<std::size_t>(i)] ^ chain[i];
    aes_encrypt(&sched, x, x);
    body.insert(body.end(), x, x + 16);
    std::memcpy(chain, x, 16);
  }
  Bytes rec = {static_cast<std::uint8_t>(type), static_cast<std::uint8_t>(version >> 8),
               static_cast<std::uint8_t>(version), static_cast<std::uint8_t>(body.size() >> 8),
               static_cast<std::uint8_t>(body.size())};
  rec.insert(rec.end(), body.begin(), body.end());
  return rec;
}

// What a standard peer finds in a record: the decrypted content after the
// explicit IV, and whether padding and MAC hold at the peer's sequence number.
struct Opened {
  bool ok = false;
  int type = -1;
  Bytes data;
  Bytes padding;  // the padding bytes, length byte included
};

inline Opened open(PeerKeys& k, const Bytes& rec) {
  Opened o;
  if (rec.size() < 5 + 32 || (rec.size() - 5) % 16 != 0) return o;
  o.type = rec[0];
  const std::uint16_t version = static_cast<std::uint16_t>((rec[1] << 8) | rec[2]);
  AesSchedule sched{};
  (void)aes_set_key(&sched, k.enc_key.data(), static_cast<int>(k.enc_key.size()),
                    AES_DIR_ENCRYPT | AES_DIR_DECRYPT);
  Bytes plain;
  for (std::size_t off = 5 + 16; off < rec.size(); off += 16) {
    std::uint8_t x[16];
    aes_decrypt(&sched, rec.data() + off, x);
    for (int i = 0; i < 16; ++i) x[i] ^= rec[off - 16 + static_cast<std::size_t>(i)];
    plain.insert(plain.end(), x, x + 16);
  }
  const std::size_t p = plain.back() + 1u;
  if (p + static_cast<std::size_t>(k.mac_len) > plain.size()) return o;
  o.padding.assign(plain.end() - static_cast<std::ptrdiff_t>(p), plain.end());
  for (std::uint8_t b : o.padding) {
    if (b != p - 1) return o;
  }
  const std::size_t n = plain.size() - p - static_cast<std::size_t>(k.mac_len);
  o.data.assign(plain.begin(), plain.begin() + static_cast<std::ptrdiff_t>(n));
  const Bytes mac = record_mac(k, k.seq, o.type, version, o.data.data(), n);
  o.ok = std::memcmp(mac.data(), plain.data() + n, mac.size()) == 0;
  if (o.ok) ++k.seq;
  return o;
}

}  // namespace tls_test
