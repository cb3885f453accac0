// Tests of the link's record layer: own-record sizes and layout (checked with a
// CBC written here on the bare AES primitive), the checksum, and the receive
// path over a socketpair: pieces and single bytes, the body bound, refused
// headers and records, the short-cut form, a broken stream, and TLS records.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "core/lib/host_api.h"
#include "crypto/aes.h"
#include "crypto/hq_acm_tls.h"
#include "crypto/hq_crypto.h"
#include "link/acm_connect.h"
#include "link/acm_message.h"
#include "link/hq_net.h"
#include "link/link.h"
#include "link/test_hooks.h"
#include "platform/vx/vx.h"
#include "tests/crypto/tls_test_util.h"
#include "tests/support/test_support.h"

namespace {

using Bytes = std::vector<std::uint8_t>;

// Key and start value are shared by both sides: the fixture loads them into the link's context,
// and each new PeerCbc starts from the same pair. A peer's first record therefore opens only while
// in_iv still equals kIv, so tests that loop over cases copy kIv back first.
const Bytes kKey = {0x2b, 0x7e, 0x15, 0x16, 0x28, 0xae, 0xd2, 0xa6,
                    0xab, 0xf7, 0x15, 0x88, 0x09, 0xcf, 0x4f, 0x3c};
const Bytes kIv = {0x00, 0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07,
                   0x08, 0x09, 0x0a, 0x0b, 0x0c, 0x0d, 0x0e, 0x0f};

// The peer's CBC, on the bare block cipher.
struct PeerCbc {
  AesSchedule sched{};
  // Holds the last ciphertext block, or kIv before the first one. It carries over from record to
  // record, so one object stands for one direction of one stream, and records must be sent in the
  // order they were built.
  std::uint8_t chain[16];
  PeerCbc() {
    EXPECT_EQ(aes_set_key(&sched, kKey.data(), 16, AES_DIR_ENCRYPT | AES_DIR_DECRYPT), 1);
    std::memcpy(chain, kIv.data(), 16);
  }
  void encrypt_block(std::uint8_t* b) {
    for (int i = 0; i < 16; ++i) b[i] ^= chain[i];
    aes_encrypt(&sched, b, b);
    std::memcpy(chain, b, 16);
  }
  // Works in place on whole blocks. The bytes after `from` must be a multiple of 16, because a
  // shorter tail would be read and written past the end of the vector.
  void encrypt(Bytes& data, std::size_t from = 0) {
    for (std::size_t off = from; off < data.size(); off += 16) encrypt_block(&data[off]);
  }
  void decrypt(Bytes& data, std::size_t from = 0) {
    for (std::size_t off = from; off < data.size(); off += 16) {
      std::uint8_t c[16];
      // The ciphertext is saved before the block is overwritten, since it is the chain value for
      // the next block.
      std::memcpy(c, &data[off], 16);
      aes_decrypt(&sched, &data[off], &data[off]);
      for (int i = 0; i < 16; ++i) data[off + static_cast<std::size_t>(i)] ^= chain[i];
      std::memcpy(chain, c, 16);
    }
  }
};

// Builds the 8-byte header and the payload behind it. Channel and length are little-endian:
// channel 0x0102 becomes the bytes 02 01. The length field takes 16 bits, so a payload of 65536
// bytes or more would be announced with a wrong length.
Bytes message(std::uint8_t opcode, std::uint16_t channel, const Bytes& payload) {
  Bytes m = {opcode, 0, 0, 1, static_cast<std::uint8_t>(channel), static_cast<std::uint8_t>(channel >> 8),
             static_cast<std::uint8_t>(payload.size()), static_cast<std::uint8_t>(payload.size() >> 8)};
  m.insert(m.end(), payload.begin(), payload.end());
  return m;
}

void put_le32(std::uint8_t* p, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<std::uint8_t>(v >> (8 * i));
}

// An own record as the server sends it, built here: message, zero fill,
// checksum, CBC.
Bytes peer_record(PeerCbc& cbc, const Bytes& msg) {
  // Rounds up so that the message and the 4 checksum bytes fill whole blocks. A 12-byte message
  // gives (12 + 19) / 16 * 16 = 16, while 13 bytes give 32.
  const std::size_t n = (msg.size() + 4 + 15) / 16 * 16;
  Bytes body = msg;
  body.resize(n, 0);
  // The checksum covers the message and the zero fill, and must be in place before the encryption,
  // which hides it together with the rest of the body.
  put_le32(&body[n - 4], hq_tls_checksum32(body.data(), static_cast<int>(n - 4)));
  cbc.encrypt(body);
  Bytes rec = {0x17, 3, 1, static_cast<std::uint8_t>(n >> 8), static_cast<std::uint8_t>(n)};
  rec.insert(rec.end(), body.begin(), body.end());
  return rec;
}

// --- what the receive handlers were given ---------------------------------
struct Dispatch {
  int state;
  Bytes message;  // header and payload (of a record handed over unopened: record header and body)
};
// Points at the running fixture's list and is null outside a test, so the handler checks it before
// storing anything.
std::vector<Dispatch>* g_dispatched = nullptr;
int g_handler_result = 0;

// Stands in for the state handlers. The position of the payload tells the two forms apart:
// directly behind the record header for a record handed over unopened, 8 bytes in for an opened
// message. The bytes are copied, so a test can still compare them after later receive calls.
int record_dispatch(int state, NetHandle*, AcmMessageHeader* message, std::uint8_t* payload) {
  const auto* h = reinterpret_cast<const std::uint8_t*>(message);
  Dispatch d{state, {}};
  if (payload == h + PXP_HEADER_SIZE) {
    // The record header holds the body length big-endian: bytes 16 and 71 give 16 * 256 + 71 =
    // 4167.
    const int n = (h[3] << 8) | h[4];
    d.message.assign(h, h + 5);
    d.message.insert(d.message.end(), payload, payload + n);
  } else {
    EXPECT_EQ(payload, h + 8);
    d.message.assign(h, h + 8 + acm_payload_length(message));
  }
  if (g_dispatched != nullptr) g_dispatched->push_back(d);
  return g_handler_result;
}

std::vector<std::string>* g_lines = nullptr;
// Stores each line as its level, a space and the text, for example "3 Oversized payload.". Lines
// above level 6 are dropped, so a test that expects an empty list still allows them.
void capture(int level, const char* format, va_list args) {
  char text[512];
  std::vsnprintf(text, sizeof text, format, args);
  if (g_lines != nullptr && level <= 6) g_lines->push_back(std::to_string(level) + " " + text);
}

// Sets up an operational link with a cipher context and no TLS session, its receive end joined to
// peer_. Tests write peer bytes with send(), run the receive path once with ready(), and then look
// at dispatched_, lines_ and the fields of net(). It all runs on one thread, so nothing reads the
// socket until ready() is called.
class RecordLayerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::memset(&api_, 0, sizeof api_);
    api_.log.entry = capture;
    saved_api_ = KX_brv_api;
    KX_brv_api = &api_;
    g_lines = &lines_;
    g_dispatched = &dispatched_;
    g_handler_result = 0;
    link_test_set_receive_handler(record_dispatch);
    // Link and context are cleared before anything is set in them. open_socket() has to come
    // later, as it stores the descriptor inside link_.
    std::memset(&link_, 0, sizeof link_);
    std::memset(&ctx_, 0, sizeof ctx_);
    pxp_setkey(&ctx_, kKey.data(), HQ_KEY_KIND_AES128);
    std::memcpy(ctx_.in_iv, kIv.data(), 16);
    std::memcpy(ctx_.out_iv, kIv.data(), 16);
    net().cipher = &ctx_;
    net().protocol = ACM_PROTO_PXP;
    net().state = ACM_STATE_OPERATIONAL;
    // Timeout and countdown differ, and the response timer is not zero, so a test can see the
    // countdown reloaded to 180 and the timer cleared.
    net().ping_timeout = 180;
    net().ping_countdown = 3;
    net().response_timer = 60;
    net().link_letter = 'T';
    open_socket();
  }
  void TearDown() override {
    vx_sys_reset();
    close_socket();
    link_test_set_receive_handler(nullptr);
    // The globals point into this fixture object, which is destroyed after the test. They are
    // cleared here so that no later call writes through a dangling pointer.
    g_dispatched = nullptr;
    g_lines = nullptr;
    KX_brv_api = saved_api_;
  }
  NetHandle& net() { return link_.net; }
  // Replaces both descriptors without closing the old ones, so a test that wants a new stream
  // calls close_socket() first.
  void open_socket() {
    int fds[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
    link_.record.fd = fds[0];
    peer_ = fds[1];
  }
  void close_socket() {
    if (peer_ >= 0) ::close(peer_);
    if (link_.record.fd >= 0) ::close(link_.record.fd);
    peer_ = link_.record.fd = -1;
  }
  // Sends n bytes starting at `from`, or all the rest by default. `from` must not exceed the size
  // of b, or the unsigned subtraction wraps. The bytes have to fit in the socket's buffer, because
  // the reader runs on this same thread.
  void send(const Bytes& b, std::size_t from = 0, std::size_t n = SIZE_MAX) {
    const std::size_t len = std::min(n, b.size() - from);
    ASSERT_EQ(::send(peer_, b.data() + from, len, 0), static_cast<ssize_t>(len));
  }
  int ready() { return hq_acm_receive_ready(&net()); }

  AcmLink link_;
  hq_crypto_context ctx_;
  int peer_ = -1;
  HostApi api_;
  HostApi* saved_api_ = nullptr;
  std::vector<std::string> lines_;
  std::vector<Dispatch> dispatched_;
};

// --- sizes, layout and checksum ---------------------------------------------

TEST(OwnRecord, SizesAndPlainLayout) {
  // The body is payload + 8 header bytes + 4 checksum bytes, rounded up to 16. The cases sit on
  // both sides of a step: payload 4 makes exactly 16, payload 5 makes 17 and so takes 32.
  struct Case {
    int payload;
    int body;
  } cases[] = {{0, 16}, {4, 16}, {5, 32}, {20, 32}, {21, 48}, {4148, 4160}, {4149, 4176}};
  brv_test::TestRng rng(7);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.payload);
    EXPECT_EQ(pxp_body_length(c.payload), c.body);
    const Bytes payload = rng.bytes(static_cast<std::size_t>(c.payload));
    const Bytes msg = message(ACM_OP_DATA, 0x0102, payload);
    // The message is sealed where it lies, with the record header going into the room in front and
    // fill and checksum into the room behind. The 0xEE bytes show any write outside the record.
    Bytes buf(ACM_ROOM_FRONT + msg.size() + ACM_ROOM_BACK, 0xEE);
    std::memcpy(&buf[ACM_ROOM_FRONT], msg.data(), msg.size());
    hq_crypto_context ctx{};
    pxp_setkey(&ctx, kKey.data(), HQ_KEY_KIND_AES128);
    std::memcpy(ctx.out_iv, kIv.data(), 16);
    auto* h = reinterpret_cast<AcmMessageHeader*>(&buf[ACM_ROOM_FRONT]);
    ASSERT_EQ(pxp_seal_record(&ctx, h), 5 + c.body);
    const std::uint8_t* rec = &buf[ACM_ROOM_FRONT - 5];
    EXPECT_EQ(Bytes(rec, rec + 5), (Bytes{0x17, 3, 1, static_cast<std::uint8_t>(c.body >> 8),
                                          static_cast<std::uint8_t>(c.body)}));
    EXPECT_EQ(buf[ACM_ROOM_FRONT - 6], 0xEE);  // nothing in front of the record header
    EXPECT_EQ(buf[ACM_ROOM_FRONT + static_cast<std::size_t>(c.body)], 0xEE);  // nor behind the body
    Bytes body(rec + 5, rec + 5 + c.body);
    PeerCbc peer;
    peer.decrypt(body);
    // rec still holds the ciphertext, as only the copy in body was decrypted. The last block must
    // now be the context's chain value, ready for the next record.
    EXPECT_EQ(std::memcmp(ctx.out_iv, rec + 5 + c.body - 16, 16), 0);  // the chain runs on
    Bytes expected = msg;
    expected.resize(static_cast<std::size_t>(c.body), 0);
    put_le32(&expected[expected.size() - 4], hq_tls_checksum32(expected.data(), c.body - 4));
    EXPECT_EQ(body, expected);
  }
}

TEST(OwnRecord, ChecksumKnownValuesAndModularSums) {
  // Both sums start at 0xFFFF and take little-endian words. For "abcd", s1 goes 0x16260, 0x1C6C3
  // and s2 goes 0x2625F, 0x42922. Adding the high half to the low half gives 0xC6C4 and 0x2926,
  // and s2 is stored in the upper 16 bits.
  EXPECT_EQ(hq_tls_checksum32("abcd", 4), 0x2926C6C4u);
  EXPECT_EQ(hq_tls_checksum32("abcde", 5), 0x2926C6C4u);  // an odd last byte is left out
  EXPECT_EQ(hq_tls_checksum32("a", 1), 0xFFFFFFFFu);
  // Sums that the fold after each block leaves above 0xFFFF need the last fold.
  const std::uint8_t carry[] = {0xFF, 0xFF, 0xFF, 0xFF, 0x02, 0x00};
  // The words are 0xFFFF, 0xFFFF and 2, which makes s1 0x2FFFF and s2 0x8FFF9. One fold turns both
  // into 0x10001, still more than 16 bits, and a second fold gives 2.
  EXPECT_EQ(hq_tls_checksum32(carry, 6), 0x00020002u);
  EXPECT_EQ(hq_tls_checksum32("", 0), 0xFFFFFFFFu);
  // Folding keeps each sum congruent modulo 65535 to the plain sums: s1 to
  // 0xFFFF + the words, s2 to 0xFFFF + every running s1.
  brv_test::TestRng rng(11);
  for (int length : {2, 3, 510, 511, 512, 2048, 8191, 65536}) {
    const Bytes data = rng.bytes(static_cast<std::size_t>(length));
    // The plain sums are never folded here, so they need 64 bits: for the longest input s2 can
    // grow far beyond 32 bits.
    std::uint64_t s1 = 0xFFFF, s2 = 0xFFFF;
    // The condition i + 1 < length leaves out the last byte of an odd length, as the checksum
    // does.
    for (int i = 0; i + 1 < length; i += 2) {
      s1 += static_cast<std::uint64_t>(data[static_cast<std::size_t>(i)] |
                                       data[static_cast<std::size_t>(i) + 1] << 8);
      s2 += s1;
    }
    const std::uint32_t sum = hq_tls_checksum32(data.data(), length);
    // The comparison is modulo 65535 because a folded sum may stand as 0xFFFF where the plain
    // remainder is 0.
    EXPECT_EQ((sum & 0xFFFF) % 65535, s1 % 65535) << length;
    EXPECT_EQ((sum >> 16) % 65535, s2 % 65535) << length;
  }
}

TEST(OwnRecord, XorPadWrapsEvery32Bytes) {
  AcmLink link{};
  std::uint8_t pad[32];
  for (int i = 0; i < 32; ++i) pad[i] = static_cast<std::uint8_t>(i + 1);
  pxp_setxor(&link.net, pad);
  std::uint8_t buf[40] = {};
  pxp_xor(&link.net, buf, 40);
  // The buffer was zero, so it now shows the pad itself. Byte 32 must be pad[0] again, that is 1.
  for (int i = 0; i < 40; ++i) EXPECT_EQ(buf[i], pad[i % 32]) << i;
}

// --- sending ----------------------------------------------------------------

std::vector<Bytes>* g_sent = nullptr;
// Takes the place of the real transmit and reports success. It copies the bytes, so the caller may
// reuse its buffer afterwards.
int keep_sent(NetHandle*, const void* bytes, int length) {
  const auto* p = static_cast<const std::uint8_t*>(bytes);
  if (g_sent != nullptr) g_sent->emplace_back(p, p + length);
  return 0;
}

TEST_F(RecordLayerTest, TransmitOwnFormatAndRaw) {
  std::vector<Bytes> sent;
  g_sent = &sent;
  link_test_set_transmit(keep_sent);
  std::uint8_t buf[ACM_ROOM_FRONT + 8 + 5 + ACM_ROOM_BACK] = {};
  auto* h = reinterpret_cast<AcmMessageHeader*>(buf + ACM_ROOM_FRONT);
  h->opcode = ACM_OP_PING;
  std::memcpy(acm_payload(h), "hello", 5);
  // The header's length bytes are still zero at this point. The 5 expected in the decrypted header
  // below comes from the length argument, which tls_transmit writes in.
  EXPECT_EQ(tls_transmit(&net(), h, 5), 0);
  EXPECT_EQ(net().ping_countdown, 180);
  net().ping_countdown = 3;
  EXPECT_EQ(raw_transmit(&net(), "GET", 3), 0);
  EXPECT_EQ(net().ping_countdown, 180);
  net().cipher = nullptr;
  EXPECT_EQ(tls_transmit(&net(), h, 0), 1);  // neither session nor cipher context
  // The hook and the pointer are reset before the ASSERT lines, which can leave the test early
  // while g_sent would still point at the local vector.
  link_test_set_transmit(nullptr);
  g_sent = nullptr;

  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[1], (Bytes{'G', 'E', 'T'}));
  // 8 + 5 + 4 = 17 bytes round up to a body of 32. The comparison below covers the first 28,
  // leaving out the checksum at the end.
  ASSERT_EQ(sent[0].size(), 5u + 32);
  Bytes body(sent[0].begin() + 5, sent[0].end());
  PeerCbc peer;
  peer.decrypt(body);
  Bytes expected = {ACM_OP_PING, 0, 0, 0, 0, 0, 5, 0, 'h', 'e', 'l', 'l', 'o', 0, 0, 0};
  expected.resize(28, 0);
  EXPECT_EQ(Bytes(body.begin(), body.begin() + 28), expected);
}

// --- receiving ----------------------------------------------------------------

TEST_F(RecordLayerTest, RecordsInPiecesAndByteByByteAreDispatchedOnce) {
  PeerCbc peer;
  const Bytes m1 = message(ACM_OP_DATA, 7, brv_test::TestRng(1).bytes(100));
  const Bytes m2 = message(ACM_OP_PING, 0, {});
  // Both records come from one peer, so r2 is chained to the last block of r1 and opens only after
  // r1 has been received.
  const Bytes r1 = peer_record(peer, m1);
  const Bytes r2 = peer_record(peer, m2);
  for (std::size_t i = 0; i < r1.size(); ++i) {
    send(r1, i, 1);
    ASSERT_EQ(ready(), 0) << i;
    // An incomplete record returns 0 and dispatches nothing. The handler runs on the very last
    // byte, and the index i in the message tells where a failure happened.
    ASSERT_EQ(dispatched_.size(), i + 1 == r1.size() ? 1u : 0u) << i;
  }
  EXPECT_EQ(dispatched_[0].state, 15);
  EXPECT_EQ(dispatched_[0].message, m1);
  EXPECT_EQ(net().ping_countdown, 180);
  EXPECT_EQ(net().response_timer, 0);
  // The next record split inside its header, then the rest at once; the
  // chain runs on from the first record.
  send(r2, 0, 3);
  EXPECT_EQ(ready(), 0);
  send(r2, 3);
  EXPECT_EQ(ready(), 0);
  ASSERT_EQ(dispatched_.size(), 2u);
  EXPECT_EQ(dispatched_[1].message, m2);
  // A handler's failure is the receive result.
  g_handler_result = 9;
  send(peer_record(peer, m2));
  EXPECT_EQ(ready(), 9);
}

TEST_F(RecordLayerTest, RecordsDuringTheBusyWaitAreOpenedSoTheChainGoesOn) {
  // The server asked to wait before init again: a record it sends meanwhile
  // is opened (the state's handler drops it), and the init reply that
  // follows the next init opens on the chain that ran on.
  PeerCbc peer;
  net().automatic = 1;  // a refused record reports the loss
  net().state = ACM_STATE_CONNECTING;
  net().init_retry = 30;
  const Bytes ping = message(ACM_OP_PING, 0, {});
  send(peer_record(peer, ping));
  EXPECT_EQ(ready(), 0);
  // The test makes this state change itself, in place of the code that would send the next init.
  // Had the ping been dropped without decryption, in_iv would still be kIv and the checksum of the
  // reply would not match.
  net().state = ACM_STATE_INIT_SENT;
  net().init_retry = 0;
  const Bytes reply = message(ACM_OP_INIT, 0, brv_test::TestRng(5).bytes(36));
  send(peer_record(peer, reply));
  EXPECT_EQ(ready(), 0);
  ASSERT_EQ(dispatched_.size(), 2u);
  EXPECT_EQ(dispatched_[0].state, ACM_STATE_CONNECTING);
  EXPECT_EQ(dispatched_[0].message, ping);
  EXPECT_EQ(dispatched_[1].state, ACM_STATE_INIT_SENT);
  EXPECT_EQ(dispatched_[1].message, reply);
}

TEST_F(RecordLayerTest, BodyBoundDuringTheHandshake) {
  net().state = ACM_STATE_TLS_HANDSHAKE;
  net().automatic = 1;  // a failure reports the loss instead of moving on
  Bytes rec = {22, 3, 3, 4167 >> 8, 4167 & 0xFF};
  const Bytes body = brv_test::TestRng(3).bytes(4167);
  rec.insert(rec.end(), body.begin(), body.end());
  send(rec);
  EXPECT_EQ(ready(), 0);
  ASSERT_EQ(dispatched_.size(), 1u);
  EXPECT_EQ(dispatched_[0].state, 10);
  // During the handshake the record reaches the handler unopened, so the expected bytes include
  // the 5-byte record header.
  EXPECT_EQ(dispatched_[0].message, rec);
  EXPECT_TRUE(lines_.empty());

  rec[3] = 4168 >> 8;
  rec[4] = 4168 & 0xFF;
  // One byte is added so that the body matches the new length of 4168. The refusal then comes from
  // the size bound, not from missing data.
  rec.push_back(0);
  send(rec);
  EXPECT_EQ(ready(), 1);
  EXPECT_EQ(dispatched_.size(), 1u);
  EXPECT_EQ(lines_, (std::vector<std::string>{"3 Oversized payload."}));
  EXPECT_EQ(net().rx_phase, 0);
}

TEST_F(RecordLayerTest, RecordHeaderVersionBytes) {
  struct Case {
    std::uint8_t b1, b2;
    bool accepted;
  } cases[] = {{3, 1, true}, {3, 3, true}, {3, 2, false}, {3, 0, false}, {2, 1, false}, {1, 3, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << int(c.b1) << " " << int(c.b2));
    close_socket();
    open_socket();
    dispatched_.clear();
    PeerCbc peer;
    // Each case gets a new socket pair and the start value again, so neither unread bytes nor the
    // chain of the case before can affect it.
    std::memcpy(ctx_.in_iv, kIv.data(), 16);
    Bytes rec = peer_record(peer, message(ACM_OP_DATA, 1, {1, 2, 3}));
    // The checksum covers the body only, so changing the version bytes after sealing leaves the
    // body valid. The header check alone decides the result.
    rec[1] = c.b1;
    rec[2] = c.b2;
    send(rec);
    EXPECT_EQ(ready(), c.accepted ? 0 : 1);
    EXPECT_EQ(dispatched_.size(), c.accepted ? 1u : 0u);
    EXPECT_EQ(net().rx_phase, 0);
  }
}

TEST_F(RecordLayerTest, RefusedOwnRecords) {
  struct Case {
    const char* what;
    Bytes (*make)();
  };
  const Case cases[] = {
      {"type 0x16", [] {
         PeerCbc p;
         Bytes r = peer_record(p, message(ACM_OP_DATA, 1, {9}));
         r[0] = 0x16;
         return r;
       }},
      {"checksum", [] {
         PeerCbc p;
         Bytes r = peer_record(p, message(ACM_OP_DATA, 1, Bytes(30, 9)));
         // Flipping one bit of the last ciphertext byte garbles the whole last block after
         // decryption, and with it the stored checksum.
         r.back() ^= 0x01;
         return r;
       }},
      {"body not whole blocks", [] { return Bytes{0x17, 3, 1, 0, 20, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10,
                                                  11, 12, 13, 14, 15, 16, 17, 18, 19, 20}; }},
      {"empty body", [] { return Bytes{0x17, 3, 1, 0, 0}; }},
      {"message longer than its record", [] {
         // A 16-byte body whose header claims 9 payload bytes (more than
         // the body less 8), with a correct checksum.
         Bytes body = message(ACM_OP_DATA, 1, {});
         body[6] = 9;
         body.resize(16, 0);
         // Computed after the length byte was changed, so the checksum matches and the refusal has
         // to come from the length check.
         put_le32(&body[12], hq_tls_checksum32(body.data(), 12));
         PeerCbc p;
         p.encrypt(body);
         Bytes r = {0x17, 3, 1, 0, 16};
         r.insert(r.end(), body.begin(), body.end());
         return r;
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    close_socket();
    open_socket();
    std::memcpy(ctx_.in_iv, kIv.data(), 16);
    send(c.make());
    EXPECT_EQ(ready(), 1);
    EXPECT_TRUE(dispatched_.empty());
    EXPECT_EQ(net().rx_phase, 0);
  }
}

TEST_F(RecordLayerTest, ShortCutRecords) {
  // One block: only that block is decrypted, once.
  {
    PeerCbc peer;
    // The 0x80 in byte 7, the high byte of the length, marks the short-cut form. There is no
    // checksum: the five bytes after "xyz" are plain zeros, and the record is still accepted. The
    // handler gets the length with the mark removed, 3 and 0.
    Bytes body = {ACM_OP_DATA, 0, 0, 2, 5, 0, 3, 0x80, 'x', 'y', 'z', 0, 0, 0, 0, 0};
    peer.encrypt(body);
    Bytes rec = {0x17, 3, 1, 0, 16};
    rec.insert(rec.end(), body.begin(), body.end());
    send(rec);
    EXPECT_EQ(ready(), 0);
    ASSERT_EQ(dispatched_.size(), 1u);
    EXPECT_EQ(dispatched_[0].message, (Bytes{ACM_OP_DATA, 0, 0, 2, 5, 0, 3, 0, 'x', 'y', 'z'}));
    // With one block, the first is also the last. Its ciphertext becomes the chain value.
    EXPECT_EQ(std::memcmp(ctx_.in_iv, body.data(), 16), 0);
  }
  // Four blocks: first and last encrypted, the last chained to the first,
  // the two between plain (and unchecked).
  {
    dispatched_.clear();
    PeerCbc peer;
    // The peer picks up the chain where the one-block record left it, since this record travels on
    // the same stream.
    std::memcpy(peer.chain, ctx_.in_iv, 16);
    const Bytes payload = brv_test::TestRng(5).bytes(50);
    Bytes plain = message(ACM_OP_DATA, 0x8004, payload);
    plain[7] |= 0x80;
    // 8 + 50 bytes are filled up to 64 with 0xAB instead of zeros, which shows that the fill is
    // not examined in this form.
    plain.resize(64, 0xAB);
    Bytes body = plain;
    peer.encrypt_block(&body[0]);
    std::memcpy(peer.chain, &body[0], 16);
    // The chain now holds the ciphertext of block 0, not the plain block 2 that lies just before
    // this one. A receiver running ordinary CBC over the body would get this block wrong.
    peer.encrypt_block(&body[48]);
    Bytes rec = {0x17, 3, 3, 0, 64};
    rec.insert(rec.end(), body.begin(), body.end());
    send(rec);
    EXPECT_EQ(ready(), 0);
    ASSERT_EQ(dispatched_.size(), 1u);
    EXPECT_EQ(dispatched_[0].message, message(ACM_OP_DATA, 0x8004, payload));
    EXPECT_EQ(std::memcmp(ctx_.in_iv, &body[48], 16), 0);
  }
}

TEST_F(RecordLayerTest, BrokenStream) {
  struct Case {
    const char* what;
    // The full record has 69 bytes: 5 of header and 64 of body. Sending 3 stops inside the header,
    // and sending 20 leaves 15 bytes of the body.
    std::size_t sent;    // bytes of the record sent before the break
    bool read_error;     // else the peer closes
  } cases[] = {{"closed in the header", 3, false},
               {"closed in the body", 20, false},
               {"read error in the body", 20, true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    close_socket();
    open_socket();
    std::memcpy(ctx_.in_iv, kIv.data(), 16);
    PeerCbc peer;
    const Bytes rec = peer_record(peer, message(ACM_OP_DATA, 1, Bytes(40, 1)));
    send(rec, 0, c.sent);
    if (c.read_error) {
      // The error case needs two calls: the first consumes the bytes that arrived and returns 0,
      // and the failure is armed only then. In the closing cases a single call reads the same
      // bytes, meets the end of the stream and returns 1.
      EXPECT_EQ(ready(), 0);  // header read, body pending
      vx_sys_fail(VX_SYS_RECV, ECONNRESET, 0, 1);
    } else {
      ::shutdown(peer_, SHUT_WR);
    }
    EXPECT_EQ(ready(), 1);
    EXPECT_TRUE(dispatched_.empty());
    EXPECT_EQ(net().rx_phase, 0);
    vx_sys_reset();
  }
}

TEST_F(RecordLayerTest, TlsRecordsBothWays) {
  // Each direction has its own MAC key with different bytes, so a mix-up of the two would make a
  // record fail to verify.
  std::uint8_t client_mac[20], server_mac[20];
  for (int i = 0; i < 20; ++i) {
    client_mac[i] = static_cast<std::uint8_t>(0x40 + i);
    server_mac[i] = static_cast<std::uint8_t>(0x90 + i);
  }
  hq_tls_t* session = hq_tls_client_session();
  ASSERT_NE(session, nullptr);
  hq_tls_fixup_context(session, &net(), &ctx_);
  hq_tls_set_cipher(session, 0x2F, client_mac, server_mac);
  net().tls = session;
  net().protocol = ACM_PROTO_TLS;

  tls_test::PeerKeys from_server{kKey, Bytes(server_mac, server_mac + 20), 20, 0};
  const Bytes m = message(ACM_OP_DATA, 3, {'o', 'k'});
  send(tls_test::seal(from_server, 23, m));
  EXPECT_EQ(ready(), 0);
  ASSERT_EQ(dispatched_.size(), 1u);
  EXPECT_EQ(dispatched_[0].message, m);
  // A header that claims more payload than the record carries is refused.
  Bytes longer = m;
  // The length is raised before sealing, so the record itself verifies. Only the comparison of the
  // claimed 3 bytes with the 2 carried can refuse it.
  longer[6] = 3;
  send(tls_test::seal(from_server, 23, longer));
  EXPECT_EQ(ready(), 1);
  EXPECT_EQ(dispatched_.size(), 1u);

  std::vector<Bytes> sent;
  g_sent = &sent;
  link_test_set_transmit(keep_sent);
  std::uint8_t buf[ACM_ROOM_FRONT + 8 + 2 + ACM_ROOM_BACK] = {};
  auto* h = reinterpret_cast<AcmMessageHeader*>(buf + ACM_ROOM_FRONT);
  std::memcpy(h, m.data(), 8);
  std::memcpy(acm_payload(h), "ok", 2);
  // A wrong value is planted in the low length byte. The record opens to exactly m, whose length
  // is 2, only if tls_transmit overwrites it from its argument.
  h->length[0] = 0x55;  // written by the sender
  EXPECT_EQ(tls_transmit(&net(), h, 2), 0);
  link_test_set_transmit(nullptr);
  g_sent = nullptr;
  ASSERT_EQ(sent.size(), 1u);
  tls_test::PeerKeys from_client{kKey, Bytes(client_mac, client_mac + 20), 20, 0};
  const tls_test::Opened opened = tls_test::open(from_client, sent[0]);
  EXPECT_TRUE(opened.ok);
  EXPECT_EQ(opened.type, 23);
  EXPECT_EQ(opened.data, m);
  hq_tls_close(&net().tls);
}

}  // namespace
