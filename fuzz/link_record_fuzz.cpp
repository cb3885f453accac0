// Fuzz target for the link's receive path: a byte stream arrives in pieces of
// input-chosen sizes (from memory, through the link's receive hook) and is
// read by the real readiness step, in one of four framings: the TLS handshake state (records
// handed on unopened), the own record format under a fixed key, a TLS 1.2
// session, and the reply readers of the other protocol rows. The stream mixes
// records sealed as a peer would (so that runs reach the handlers) with raw
// bytes. A link that reports itself lost is set up again and reads on, as the
// main loop would reconnect. Besides the sanitizers' checks: every message a
// handler gets lies inside the receive area, the receive phase and count stay
// in range, and no tracked block is left behind.
#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "core/lib/kx_alloc.h"
#include "core/lib/test_hooks.h"
#include "crypto/hq_acm_tls.h"
#include "crypto/hq_crypto.h"
#include "fuzz/fuzz_max_len.h"
#include "link/acm_connect.h"
#include "link/acm_message.h"
#include "link/hq_net.h"
#include "link/link.h"
#include "link/test_hooks.h"
#include "tests/crypto/tls_test_util.h"

// Room for a few records of the largest body, with their chunk fields.
BRV_FUZZ_MAX_LEN(2 + 15 + 4 * (3 + PXP_HEADER_SIZE + PXP_MAX_BODY + 1))

// The target's own plumbing (the wire, the feed loop, the handler check)
// is left out of the coverage feedback: its branches say nothing about the
// link, and their comparisons, traced on every byte, would take a good part of
// each run.
#define HARNESS __attribute__((no_sanitize("coverage")))

namespace {

using Bytes = std::vector<std::uint8_t>;

std::uint8_t g_key[32];
std::uint8_t g_iv[16];
std::uint8_t g_mac[20];
AcmLink g_link;

int sink(NetHandle*, const void*, int) { return 0; }

// The server's end of the connection: the bytes of the stream delivered so far
// and how many of them the link has read. With nothing waiting a read would
// block, as on a non-blocking socket; the peer never closes.
struct Wire {
  const std::uint8_t* bytes;
  std::size_t delivered;
  std::size_t read;
  std::size_t waiting() const { return delivered - read; }
};
Wire g_wire;

HARNESS int wire_receive(NetHandle*, void* buffer, int size) {
  if (g_wire.waiting() == 0) {
    errno = EAGAIN;
    return -1;
  }
  std::size_t n = static_cast<std::size_t>(size);
  if (n > g_wire.waiting()) n = g_wire.waiting();
  std::memcpy(buffer, g_wire.bytes + g_wire.read, n);
  g_wire.read += n;
  return static_cast<int>(n);
}

// Every message a handler is given must lie inside the link's receive area.
HARNESS int check_dispatch(int state, NetHandle* link, AcmMessageHeader* message,
                           std::uint8_t* payload) {
  const std::uint8_t* begin = link->rx_buffer;
  const std::uint8_t* end = begin + HQ_NET_RX_BUFFER;
  const auto* m = reinterpret_cast<const std::uint8_t*>(message);
  const int length = state == 10 ? (m[3] << 8 | m[4]) : acm_payload_length(message);
  if (m < begin || payload < begin || payload + length > end) std::abort();
  if (state != 10 && payload != m + ACM_HEADER_SIZE) std::abort();
  volatile std::uint8_t touch = 0;
  for (int i = 0; i < length; ++i) touch = static_cast<std::uint8_t>(touch ^ payload[i]);
  (void)touch;
  return 0;
}

enum Framing { kHandshake, kOwn, kTls, kOtherRow };

void setup_link(Framing framing, int row, hq_crypto_context* ctx, hq_tls_t* tls) {
  NetHandle& net = g_link.net;
  net.rx_phase = 0;
  net.rx_count = 0;
  net.automatic = 1;  // a failure reports the loss; nothing is dialled
  net.cipher = ctx;
  net.tls = tls;
  net.ping_timeout = 180;
  switch (framing) {
    case kHandshake:
      net.state = ACM_STATE_TLS_HANDSHAKE;
      net.protocol = ACM_PROTO_TLS;
      break;
    case kOwn:
    case kTls:
      net.state = ACM_STATE_OPERATIONAL;
      net.protocol = framing == kOwn ? ACM_PROTO_PXP : ACM_PROTO_TLS;
      break;
    case kOtherRow:
      net.state = ACM_STATE_OPERATIONAL;
      net.protocol = row;
      break;
  }
}

// An own record of the message a peer would send (header from the input,
// payload length from the data), or its short-cut form.
Bytes seal_own(hq_crypto_context* peer, std::uint8_t control, const std::uint8_t* data,
               std::size_t n) {
  if (n < ACM_HEADER_SIZE) n = 0;
  std::size_t payload = n >= ACM_HEADER_SIZE ? n - ACM_HEADER_SIZE : 0;
  if (payload > 4148) payload = 4148;
  Bytes buf(ACM_ROOM_FRONT + ACM_HEADER_SIZE + payload + ACM_ROOM_BACK, 0);
  auto* h = reinterpret_cast<AcmMessageHeader*>(&buf[ACM_ROOM_FRONT]);
  if (n >= ACM_HEADER_SIZE) std::memcpy(h, data, ACM_HEADER_SIZE + payload);
  acm_set_payload_length(h, static_cast<std::uint16_t>(payload));
  if (control & 0x10) {
    // Short-cut: first and last block encrypted, the last chained to the first.
    const int body = pxp_body_length(static_cast<int>(payload));
    h->length[1] |= 0x80;
    auto* b = reinterpret_cast<std::uint8_t*>(h);
    hq_tls_encrypt_data(peer, b, PXP_BLOCK);
    if (body > PXP_BLOCK) hq_tls_encrypt_data(peer, b + body - PXP_BLOCK, PXP_BLOCK);
    Bytes rec = {PXP_RECORD_TYPE, 3, 1, static_cast<std::uint8_t>(body >> 8),
                 static_cast<std::uint8_t>(body)};
    rec.insert(rec.end(), b, b + body);
    return rec;
  }
  const int total = pxp_seal_record(peer, h);
  const std::uint8_t* rec = &buf[ACM_ROOM_FRONT - PXP_HEADER_SIZE];
  Bytes out(rec, rec + total);
  if (control & 0x20) out[out.size() - 1 - (control % 16u)] ^= 0x04;  // a near miss
  return out;
}

// Feeds the stream in pieces and runs the readiness step while bytes wait.
HARNESS void feed(const Bytes& stream, const std::uint8_t* splits, std::size_t nsplits,
                  Framing framing, int row, hq_crypto_context* ctx, hq_tls_t* tls) {
  static const std::size_t kPieces[8] = {1, 2, 3, 5, 16, 64, 700, 1u << 20};
  g_wire = Wire{stream.data(), 0, 0};
  for (std::size_t k = 0; g_wire.delivered < stream.size(); ++k) {
    const std::size_t want = kPieces[nsplits ? splits[k % nsplits] & 7 : 7];
    const std::size_t rest = stream.size() - g_wire.delivered;
    g_wire.delivered += want < rest ? want : rest;
    for (int round = 0; round < 20000; ++round) {
      const std::size_t waiting = g_wire.waiting();
      if (waiting == 0) break;
      if (hq_acm_receive_ready(&g_link.net) != 0) setup_link(framing, row, ctx, tls);
      // The reply readers of some rows leave the bytes where they are.
      if (g_wire.waiting() >= waiting) break;
      // Records are read header first, then body; the reply readers of the
      // other rows gather a whole reply in the receive area.
      const NetHandle& net = g_link.net;
      const int bound = framing == kOtherRow ? HQ_NET_RX_BUFFER
                        : net.rx_phase == 1  ? PXP_HEADER_SIZE
                                             : PXP_MAX_BODY;
      if (net.rx_phase > 2 || net.rx_count < 0 || net.rx_count > bound) std::abort();
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static bool ready = false;
  if (!ready) {
    link_test_set_transmit(sink);
    link_test_set_receive_handler(check_dispatch);
    link_test_set_receive(wire_receive);
    for (int i = 0; i < 32; ++i) g_key[i] = static_cast<std::uint8_t>(0x3c * i + 1);
    for (int i = 0; i < 16; ++i) g_iv[i] = static_cast<std::uint8_t>(0xa5 ^ i);
    for (int i = 0; i < 20; ++i) g_mac[i] = static_cast<std::uint8_t>(0x71 + i);
    ready = true;
  }
  if (size < 2) return 0;
  const Framing framing = static_cast<Framing>(data[0] & 3);
  // The rows whose replies other readers take, and the unknown ones.
  static const int kRows[8] = {ACM_PROTO_TLS_HTTP, ACM_PROTO_TLS_PROXY, ACM_PROTO_TLS_HTTP_PROXY,
                               ACM_PROTO_DNS_PROXY, ACM_PROTO_DNS, ACM_PROTO_HTTP_FALLBACK,
                               ACM_PROTO_AUTO, 9};
  const int row = kRows[(data[0] >> 2) & 7];
  const bool aes256 = (data[0] & 0x20) != 0;
  const std::size_t nsplits = data[1] & 15;
  const std::uint8_t* splits = data + 2;
  std::size_t pos = 2 + nsplits;
  if (pos > size) return 0;

  const std::size_t live = KX_alloc_test_live_blocks();
  const int kind = aes256 ? HQ_KEY_KIND_AES256 : HQ_KEY_KIND_AES128;
  hq_crypto_context ctx{}, peer{};
  pxp_setkey(&ctx, g_key, kind);
  pxp_setkey(&peer, g_key, kind);
  std::memcpy(ctx.in_iv, g_iv, 16);
  std::memcpy(peer.out_iv, g_iv, 16);
  hq_tls_t* tls = nullptr;
  tls_test::PeerKeys from_server{Bytes(g_key, g_key + (aes256 ? 32 : 16)), Bytes(g_mac, g_mac + 20),
                                 20, 0};
  if (framing == kTls) {
    tls = hq_tls_client_session();
    if (tls == nullptr) return 0;
    hq_tls_fixup_context(tls, &g_link.net, &ctx);
    hq_tls_set_cipher(tls, aes256 ? 0x35 : 0x2F, g_mac, g_mac);
  }

  // The stream: chunks of {control, length high, length low, bytes}; control
  // bit 0 seals the bytes as a record of the framing, else they go raw.
  Bytes stream;
  while (pos + 3 <= size) {
    const std::uint8_t control = data[pos];
    std::size_t n = static_cast<std::size_t>(data[pos + 1] << 8 | data[pos + 2]);
    pos += 3;
    if (n > size - pos) n = size - pos;
    const std::uint8_t* chunk = data + pos;
    pos += n;
    if ((control & 1) == 0 || framing == kOtherRow) {
      stream.insert(stream.end(), chunk, chunk + n);
    } else if (framing == kOwn) {
      const Bytes rec = seal_own(&peer, control, chunk, n);
      stream.insert(stream.end(), rec.begin(), rec.end());
    } else if (framing == kTls) {
      const Bytes rec =
          tls_test::seal(from_server, (control & 2) ? 22 : 23, Bytes(chunk, chunk + (n < 4000 ? n : 4000)),
                         control, (control & 4) ? tls_test::Spoil::mac : tls_test::Spoil::none);
      stream.insert(stream.end(), rec.begin(), rec.end());
    } else {
      Bytes rec = {22, 3, static_cast<std::uint8_t>((control & 2) ? 1 : 3),
                   static_cast<std::uint8_t>(n >> 8), static_cast<std::uint8_t>(n)};
      rec.insert(rec.end(), chunk, chunk + n);
      stream.insert(stream.end(), rec.begin(), rec.end());
    }
  }

  std::memset(&g_link, 0, sizeof g_link);
  g_link.record.fd = -1;  // never a socket: every read is the wire's
  g_link.net.link_letter = 'F';
  setup_link(framing, row, &ctx, tls);
  feed(stream, splits, nsplits, framing, row, &ctx, tls);
  hq_tls_close(&tls);
  if (KX_alloc_test_live_blocks() != live) std::abort();
  return 0;
}
