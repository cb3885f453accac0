// Tests of the TLS record layer: the cipher table, both CBC forms, the records
// the client builds (padding, MAC, sequence numbers, the room it may use), the
// records it refuses (with the alert a peer sees), the IV source, and the
// data-tunnel sessions checked record by record against Python's AES and HMAC.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "crypto/hq_acm_tls.h"
#include "crypto/hq_tls_record.h"
#include "crypto/test_hooks.h"
#include "tests/crypto/tls_test_util.h"
#include "tests/support/test_support.h"

namespace {

using tls_test::Bytes;
using tls_test::PeerKeys;
using tls_test::Spoil;

// Yields a non-null handle that is just the address of a static int, so nothing may read a
// NetHandle through it. capture_transmit ignores its link argument, which is why such a handle is
// enough here.
NetHandle* fake_link() {
  static int link_token;
  return reinterpret_cast<NetHandle*>(&link_token);
}

Bytes hex(const char* text) { return brv_test::from_hex(text); }

// Byte i is seed + 31 * i modulo 256, so pattern(3, 0x21) is 21 40 5F in hex. As 31 is odd, the
// values repeat after 256 bytes and not sooner, which makes shifted or swapped data show. A length
// of 0 gives an empty vector.
Bytes pattern(std::size_t n, std::uint8_t seed) {
  Bytes b(n);
  for (std::size_t i = 0; i < n; ++i) b[i] = static_cast<std::uint8_t>(seed + i * 31);
  return b;
}

// Lengths are in bytes. Tunnel cuts its AES keys by key_len and the peer's MAC keys by mac_len, so
// a wrong value breaks the peer side as well as the client side.
struct SuiteCase {
  int suite;
  int key_kind;
  int key_len;
  int mac_len;
};

// Tests pick rows by index as well as looping: the close test takes row 2 and expects suite 0x3C
// with an AES-128 key kind. Append new rows rather than inserting them.
const SuiteCase kSuites[] = {
    {0x2F, HQ_KEY_KIND_AES128, 16, 20},
    {0x35, HQ_KEY_KIND_AES256, 32, 20},
    {0x3C, HQ_KEY_KIND_AES128, 16, 32},
    {0x3D, HQ_KEY_KIND_AES256, 32, 32},
};

// A data-tunnel style session: keys A (client to peer) and B (peer to client)
// in the cipher context, MAC keys from the key material.
class Tunnel {
 public:
  // The 64 bytes of material are shared out with overlaps: in_iv is 0-15, out_iv 16-31, the
  // client's MAC key starts at 8 and the peer's at 24. The longest MAC key ends at 24 + 32 = 56,
  // inside the 64. Keys A and B start 100 apart, so a mix-up of the directions shows up as a
  // failed check.
  explicit Tunnel(const SuiteCase& c, std::uint8_t seed = 1)
      : key_a(pattern(static_cast<std::size_t>(c.key_len), seed)),
        key_b(pattern(static_cast<std::size_t>(c.key_len), static_cast<std::uint8_t>(seed + 100))),
        material(pattern(64, static_cast<std::uint8_t>(seed + 50))) {
    session = hq_tls_client_session();
    std::memcpy(ctx.in_iv, material.data(), 16);
    std::memcpy(ctx.out_iv, material.data() + 16, 16);
    // Key A comes first because it encrypts what the client sends, and key B second because it
    // decrypts what arrives. to_peer and from_peer below hold the same split.
    hq_encr_use_key(&ctx, key_a.data(), key_b.data(), c.key_kind);
    hq_tls_fixup_context(session, fake_link(), &ctx);
    hq_tls_set_cipher(session, c.suite, material.data() + 8, material.data() + 24);
    // The peer's MAC keys must be cut at the offsets handed to hq_tls_set_cipher, 8 for sending
    // and 24 for receiving. If one side moves without the other, the MAC checks fail although the
    // record layer is right. Both sequence counts start at 0.
    to_peer = {key_a, Bytes(material.begin() + 8, material.begin() + 8 + c.mac_len), c.mac_len, 0};
    from_peer = {key_b, Bytes(material.begin() + 24, material.begin() + 24 + c.mac_len), c.mac_len,
                 0};
  }
  // The close test leaves session null before this runs, so the call has to cope with that. The
  // body runs before the members are destroyed, so ctx still exists while the session is stopped.
  ~Tunnel() { hq_tls_stop_handshake(&session, 0); }

  // hq_tls_send with exactly the room of the contract, guarded on both sides.
  int send(const Bytes& data) {
    // Layout: 64 guard bytes, the front room, the data, the back room, 64 guard bytes. The data
    // pointer passed to hq_tls_send therefore lies 64 + HQ_TLS_ROOM_FRONT into the buffer, and the
    // fill value 0xAA marks what must stay untouched.
    Bytes buf(64 + HQ_TLS_ROOM_FRONT + data.size() + HQ_TLS_ROOM_BACK + 64, 0xAA);
    // An empty vector may return a null data pointer, which memcpy must not be given even for a
    // length of 0.
    if (!data.empty()) std::memcpy(buf.data() + 64 + HQ_TLS_ROOM_FRONT, data.data(), data.size());
    const int r = hq_tls_send(session, buf.data() + 64 + HQ_TLS_ROOM_FRONT,
                              static_cast<int>(data.size()));
    // One index walks both guards: i counts up from the start of the buffer and, through size - 1
    // - i, down from its end.
    for (std::size_t i = 0; i < 64; ++i) {
      EXPECT_EQ(buf[i], 0xAA) << "written in front of the room";
      EXPECT_EQ(buf[buf.size() - 1 - i], 0xAA) << "written behind the room";
    }
    return r;
  }

  // hq_tls_receive on a copy of the record; the plaintext in *out.
  int receive(const Bytes& rec, Bytes* out = nullptr) {
    Bytes buf = rec;
    // A record cut short of its IV still needs a valid body pointer and 16 bytes behind it. The
    // added zeros do not alter the length in the header, so a 15-byte body is still announced as
    // 15.
    buf.resize(std::max<std::size_t>(buf.size(), 5 + 16));
    std::uint8_t* body = buf.data() + 5;
    // No length is passed, so the size of the record can be learned just from header bytes 3 and
    // 4. Callers that resize a record have to rewrite these bytes.
    const int r = hq_tls_receive(session, buf.data(), &body);
    // A result of 0 is an accepted empty record, hence >= 0 and not > 0. After a refusal *out
    // keeps its old content.
    if (out && r >= 0) {
      EXPECT_EQ(body, buf.data() + 5 + 16) << "body pointer not moved past the IV";
      out->assign(body, body + r);
    }
    return r;
  }

  Bytes key_a, key_b, material;
  hq_crypto_context ctx{};
  // The session is given the address of ctx, and the destructor stops it through this pointer. A
  // copied Tunnel would share the session and stop it twice, so keep each one in place.
  hq_tls_t* session = nullptr;
  PeerKeys to_peer, from_peer;
};

// ---------------------------------------------------------------------------
// Cipher table and CBC
// ---------------------------------------------------------------------------
TEST(TlsCipherTable, RowsAndLookup) {
  for (const CipherInfo& row : hq_tls::cipher_table) {
    // The key block serves two directions, so it holds two MAC keys, two AES keys and two IVs. A
    // row with lengths 20, 16 and 16 has to say 2 * 52 = 104.
    EXPECT_EQ(row.key_block_len, 2 * (row.mac_len + row.key_len + row.iv_len)) << int(row.suite);
  }
  struct Lookup {
    int suite;
    std::uint16_t version;
    std::uint16_t flags;
    int expect_suite;  // 0: no row
    int expect_mac;
  };
  // Besides plain hits, the cases pin three rules. The 32-byte MAC suites have no row at version
  // 0x0301, and 0x0302 finds none for 0x2F. Suite 0xC02F lands on row 0x2F. Suite 0x04 is settled
  // by the flags: 0x2 gives 0x35, 0x1 gives 0x2F, and no flag gives no row.
  const Lookup cases[] = {
      {0x3D, 0x0303, 0, 0x3D, 32}, {0x35, 0x0303, 0, 0x35, 20}, {0x35, 0x0301, 0, 0x35, 20},
      {0x3C, 0x0303, 0, 0x3C, 32}, {0x2F, 0x0303, 0, 0x2F, 20}, {0x2F, 0x0301, 0, 0x2F, 20},
      {0x3D, 0x0301, 0, 0, 0},     {0x2F, 0x0302, 0, 0, 0},     {0xC02F, 0x0303, 0, 0x2F, 20},
      {0x04, 0x0303, 0x2, 0x35, 20}, {0x04, 0x0303, 0x1, 0x2F, 20}, {0x04, 0x0303, 0, 0, 0},
  };
  for (const Lookup& c : cases) {
    hq_tls_t s{};
    s.suite = static_cast<std::uint16_t>(c.suite);
    s.version = c.version;
    s.flags = c.flags;
    const CipherInfo* row = hq_tls::get_cipher_info(&s);
    if (c.expect_suite == 0) {
      EXPECT_EQ(row, nullptr) << std::hex << c.suite << " " << c.version;
    } else {
      ASSERT_NE(row, nullptr) << std::hex << c.suite << " " << c.version;
      EXPECT_EQ(row->suite, c.expect_suite);
      EXPECT_EQ(row->mac_len, c.expect_mac);
      // The index is the low version byte less one: 0x0303 gives 2 and 0x0301 gives 0.
      EXPECT_EQ(row->version_index, (c.version - 1) & 0xFF);
    }
  }
}

TEST(TlsCbc, StandardChainMatchesSp80038a) {
  // SP 800-38A F.2.1 / F.2.2, run through the session's cipher context.
  hq_crypto_context ctx{};
  const Bytes key = hex("2b7e151628aed2a6abf7158809cf4f3c");
  hq_encr_use_key(&ctx, key.data(), key.data(), HQ_KEY_KIND_AES128);
  const Bytes iv = hex("000102030405060708090a0b0c0d0e0f");
  // The chaining state lives in the context, one IV per direction: encryption reads and updates
  // out_iv, decryption in_iv. Both start from the same IV here so that one context can run the
  // vector both ways.
  std::memcpy(ctx.out_iv, iv.data(), 16);
  std::memcpy(ctx.in_iv, iv.data(), 16);
  hq_tls_t s{};
  s.cipher = &ctx;
  const Bytes plain = hex(
      "6bc1bee22e409f96e93d7e117393172aae2d8a571e03ac9c9eb76fac45af8e51"
      "30c81c46a35ce411e5fbc1191a0a52eff69f2445df4f9b17ad2b417be66c3710");
  const Bytes cipher = hex(
      "7649abac8119b246cee98e9b12e9197d5086cb9b507219ee95db113a917678b2"
      "73bed6b8e3c1743b7116e69e222295163ff1caa1681fac09120eca307586e1a7");
  // Three blocks and 4 bytes: the remainder is left alone.
  Bytes buf(plain.begin(), plain.begin() + 52);
  hq_tls::aes_cbc_encrypt_1_2(&s, buf.data(), buf.data(), 52);
  EXPECT_EQ(Bytes(buf.begin(), buf.begin() + 48), Bytes(cipher.begin(), cipher.begin() + 48));
  EXPECT_EQ(Bytes(buf.begin() + 48, buf.end()), Bytes(plain.begin() + 48, plain.begin() + 52));
  // After a call the IV field holds the last whole ciphertext block, here bytes 32-47. The 4
  // leftover bytes have no part in it.
  EXPECT_EQ(Bytes(ctx.out_iv, ctx.out_iv + 16), Bytes(cipher.begin() + 32, cipher.begin() + 48));
  // The chain runs on into the next call.
  Bytes last(plain.begin() + 48, plain.end());
  hq_tls::aes_cbc_encrypt_1_2(&s, last.data(), last.data(), 16);
  EXPECT_EQ(last, Bytes(cipher.begin() + 48, cipher.end()));

  // In-place and separate-buffer decryption.
  Bytes in_place = cipher;
  // Working in place, the decryption has to keep a ciphertext block before overwriting it, because
  // the next block is XORed with it.
  hq_tls::aes_cbc_decrypt_1_2(&s, in_place.data(), in_place.data(), 64);
  EXPECT_EQ(in_place, plain);
  EXPECT_EQ(Bytes(ctx.in_iv, ctx.in_iv + 16), Bytes(cipher.begin() + 48, cipher.end()));
  // The run above moved in_iv to the last ciphertext block. Without this reset the first block of
  // the second run would come out wrong.
  std::memcpy(ctx.in_iv, iv.data(), 16);
  Bytes out(64);
  hq_tls::aes_cbc_decrypt_1_2(&s, cipher.data(), out.data(), 64);
  EXPECT_EQ(out, plain);
}

TEST(TlsCbc, LegacyReversesWordsAroundTheBlockOperation) {
  const Bytes key = pattern(32, 9);
  hq_crypto_context ctx{};
  hq_encr_use_key(&ctx, key.data(), key.data(), HQ_KEY_KIND_AES256);
  const Bytes iv = pattern(16, 77);
  std::memcpy(ctx.out_iv, iv.data(), 16);
  std::memcpy(ctx.in_iv, iv.data(), 16);
  hq_tls_t s{};
  s.cipher = &ctx;
  const Bytes plain = pattern(48, 3);

  // C(i) = W(E(W(P(i) ^ C(i-1)))) with the plain AES schedule.
  AesSchedule sched{};
  ASSERT_EQ(aes_set_key(&sched, key.data(), 32, AES_DIR_ENCRYPT), 1);
  // Reverses the bytes in each 4-byte word, so 00 01 02 03 becomes 03 02 01 00. Applying it twice
  // restores the input, so the same helper serves before and after the cipher.
  auto w = [](std::uint8_t* b) {
    for (int i = 0; i < 16; i += 4) {
      std::swap(b[i], b[i + 3]);
      std::swap(b[i + 1], b[i + 2]);
    }
  };
  Bytes expect;
  Bytes chain = iv;
  for (int blk = 0; blk < 3; ++blk) {
    std::uint8_t x[16];
    // The XOR comes before the word reversal, and chain holds the ciphertext as it is sent, after
    // the second reversal. Chaining the unreversed cipher output would change the result from the
    // second block on.
    for (int i = 0; i < 16; ++i) x[i] = plain[static_cast<std::size_t>(blk * 16 + i)] ^ chain[i];
    w(x);
    aes_encrypt(&sched, x, x);
    w(x);
    expect.insert(expect.end(), x, x + 16);
    chain.assign(x, x + 16);
  }
  Bytes buf = plain;
  hq_tls::aes_cbc_encrypt_1_0(&s, buf.data(), buf.data(), 48);
  EXPECT_EQ(buf, expect);
  EXPECT_EQ(Bytes(ctx.out_iv, ctx.out_iv + 16), chain);
  // Encryption moved out_iv alone, so in_iv still holds the starting IV and the decryption needs
  // no reset. Both fields end on the same last ciphertext block.
  hq_tls::aes_cbc_decrypt_1_0(&s, buf.data(), buf.data(), 48);
  EXPECT_EQ(buf, plain);
  EXPECT_EQ(Bytes(ctx.in_iv, ctx.in_iv + 16), chain);
}

// The 8 bytes are one big-endian number: the carry starts at the last byte and stops at the first
// one that does not wrap. Thus 12345678ffff00ff changes just its last two bytes, and all ff wraps
// to zero.
TEST(TlsSequence, IncrementCarries) {
  struct Case {
    const char* before;
    const char* after;
  };
  const Case cases[] = {
      {"0000000000000000", "0000000000000001"}, {"00000000000000ff", "0000000000000100"},
      {"0000000000ffffff", "0000000001000000"}, {"00ffffffffffffff", "0100000000000000"},
      {"ffffffffffffffff", "0000000000000000"}, {"12345678ffff00ff", "12345678ffff0100"},
  };
  for (const Case& c : cases) {
    Bytes seq = hex(c.before);
    hq_tls::increment_sequence(seq.data());
    EXPECT_EQ(brv_test::to_hex(seq.data(), 8), c.after) << c.before;
  }
}

// Counts refills as a difference because earlier tests may have used part of the pool. Any 64
// draws in a row cross exactly two refill points when one is due every 32, wherever the pool stood
// at the start.
TEST(TlsIvPool, RefilledFromTheRandomSourceEvery32Ivs) {
  std::set<Bytes> seen;
  const unsigned before = hq_tls::iv_pool_refills();
  for (int i = 0; i < 64; ++i) {
    Bytes iv(16);
    hq_tls::get_random_iv(16, iv.data());
    seen.insert(iv);
  }
  EXPECT_EQ(hq_tls::iv_pool_refills() - before, 2u);
  EXPECT_EQ(seen.size(), 64u);
}

// ---------------------------------------------------------------------------
// Records the client sends
// ---------------------------------------------------------------------------
TEST(TlsSend, PaddingMacAndLayoutPerSuite) {
  // pad is 16 - (n + mac_len) % 16 and so runs from 1 to 16. For n = 1 with a 20-byte MAC: 21 % 16
  // = 5, giving 11. For n = 15 with a 32-byte MAC: 47 % 16 = 15, giving the minimum of 1.
  struct Row {
    int mac_len;
    std::size_t n;
    std::size_t pad;  // padding bytes including the length byte
  };
  // 0 bytes with a 20-byte MAC: 12 bytes of value 11; data + MAC a multiple
  // of 16: a whole block of 15s.
  const Row rows[] = {{20, 0, 12}, {20, 12, 16}, {20, 1, 11}, {20, 4000, 12},
                      {32, 0, 16}, {32, 15, 1},  {32, 1, 15}, {32, 4000, 16}};
  tls_test::TransmitCapture capture;
  for (const SuiteCase& c : kSuites) {
    for (const Row& row : rows) {
      if (row.mac_len != c.mac_len) continue;
      Tunnel t(c);
      const Bytes data = pattern(row.n, 0x21);
      capture.records().clear();
      ASSERT_EQ(t.send(data), 0);
      ASSERT_EQ(capture.records().size(), 1u);
      const Bytes& rec = capture.records()[0];
      // The body is the 16-byte IV, the data, the MAC and the padding. With n = 4000 and a 20-byte
      // MAC that is 16 + 4000 + 20 + 12 = 4048, or 0x0FD0, so the header must end in 0F D0.
      const std::size_t body = 16 + row.n + static_cast<std::size_t>(c.mac_len) + row.pad;
      ASSERT_EQ(rec.size(), 5 + body) << std::hex << c.suite << std::dec << " n=" << row.n;
      EXPECT_EQ(Bytes(rec.begin(), rec.begin() + 5),
                (Bytes{23, 3, 3, static_cast<std::uint8_t>(body >> 8),
                       static_cast<std::uint8_t>(body)}));
      const tls_test::Opened o = tls_test::open(t.to_peer, rec);
      EXPECT_TRUE(o.ok) << std::hex << c.suite << std::dec << " n=" << row.n;
      EXPECT_EQ(o.data, data);
      EXPECT_EQ(o.padding, Bytes(row.pad, static_cast<std::uint8_t>(row.pad - 1)));
    }
  }
}

TEST(TlsSend, SequenceNumberCarriesAt256) {
  tls_test::TransmitCapture capture;
  Tunnel t(kSuites[0]);
  // One session sends all the records, so record i carries sequence number i. The last one, i =
  // 256, holds the data byte 0 after the cast.
  for (int i = 0; i < 257; ++i) ASSERT_EQ(t.send(Bytes{static_cast<std::uint8_t>(i)}), 0);
  ASSERT_EQ(capture.records().size(), 257u);
  for (int i = 0; i < 257; ++i) {
    if (i == 256) {
      // Its MAC holds at 0x0100 and nowhere else nearby.
      PeerKeys wrong = t.to_peer;
      // The wrong numbers are tried on a copy, and open advances seq only when the MAC holds, so
      // to_peer stays at 0x100 for the real check below.
      wrong.seq = 0x0001;
      EXPECT_FALSE(tls_test::open(wrong, capture.records()[256]).ok);
      wrong.seq = 0x01000000;
      EXPECT_FALSE(tls_test::open(wrong, capture.records()[256]).ok);
      EXPECT_EQ(t.to_peer.seq, 0x100u);
    }
    const tls_test::Opened o = tls_test::open(t.to_peer, capture.records()[static_cast<std::size_t>(i)]);
    ASSERT_TRUE(o.ok) << "record " << i;
    EXPECT_EQ(o.data, Bytes{static_cast<std::uint8_t>(i)});
  }
  // write_seq is the number of the next record: after 0 to 256 it stands at 257, or 0x101.
  EXPECT_EQ(brv_test::to_hex(t.session->write_seq, 8), "0000000000000101");
}

TEST(TlsSend, RefusesWhatItCannotProtectOrDeliver) {
  tls_test::TransmitCapture capture;
  {
    Tunnel t(kSuites[1]);
    capture.fail_with(1);
    EXPECT_EQ(t.send(pattern(10, 1)), 1);  // transmit failed
    // Transmit must succeed again here, or the 1 expected for the oversized data could come from
    // the transmit function instead of the length check.
    capture.fail_with(0);
    Bytes big(HQ_TLS_MAX_RECORD + 1);
    EXPECT_EQ(t.send(big), 1);  // beyond a record
  }
  // capture_transmit stores a record before it returns its result, so the failed send above has
  // left one behind. The emptiness check below needs a fresh start.
  capture.records().clear();
  {
    // An unknown suite leaves the session without a row: nothing goes out in
    // the clear, nothing is accepted.
    Tunnel t(kSuites[0]);
    hq_tls_set_cipher(t.session, 0x99, t.material.data(), t.material.data());
    EXPECT_EQ(hq_tls_get_cipher(t.session), 0);
    EXPECT_EQ(t.send(pattern(10, 1)), 1);
    // Checked before the receive, since a refused record can itself make the client send an alert.
    EXPECT_TRUE(capture.records().empty());
    EXPECT_EQ(t.receive(tls_test::seal(t.from_peer, 23, pattern(4, 2))), -1);
  }
}

TEST(TlsSend, CloseSendsCloseNotifyOnce) {
  tls_test::TransmitCapture capture;
  Tunnel t(kSuites[2]);
  EXPECT_EQ(hq_tls_get_method(t.session), HQ_KEY_KIND_AES128);
  EXPECT_EQ(hq_tls_get_cipher(t.session), 0x3C);
  // Takes the address of the pointer and sets it to null, so the alert has to be read from the
  // capture and not through the session.
  hq_tls_close(&t.session);
  EXPECT_EQ(t.session, nullptr);
  ASSERT_EQ(capture.records().size(), 1u);
  const tls_test::Opened o = tls_test::open(t.to_peer, capture.records()[0]);
  EXPECT_TRUE(o.ok);
  EXPECT_EQ(o.type, 21);
  // Level 1 is a warning and description 0 is close_notify. The record is still encrypted and
  // MACed, as open succeeds with the session's keys.
  EXPECT_EQ(o.data, (Bytes{1, 0}));

  Tunnel u(kSuites[2]);
  // With the flag already set, closing must send nothing but still clear the pointer.
  u.session->flags |= HQ_TLS_FLAG_CLOSE_NOTIFY;
  capture.records().clear();
  hq_tls_close(&u.session);
  EXPECT_TRUE(capture.records().empty());
  hq_tls_close(&u.session);  // none is ignored
}

// ---------------------------------------------------------------------------
// Records the client receives
// ---------------------------------------------------------------------------
TEST(TlsReceive, RefusalTable) {
  struct Row {
    const char* what;
    int alert;  // description of the fatal alert; 0 none (accepted)
  };
  // Builds the record for a named case. seal advances k.seq even for a spoiled record, so the
  // caller's from_peer stands at 1 afterwards. The cases below the early returns start from a
  // valid record and change its size.
  auto make = [](const std::string& what, PeerKeys& k) -> Bytes {
    const Bytes data = pattern(37, 0x42);
    if (what == "valid") return tls_test::seal(k, 23, data);
    if (what == "empty") return tls_test::seal(k, 23, Bytes{});
    if (what == "handshake type") return tls_test::seal(k, 22, data);
    if (what == "bad mac") return tls_test::seal(k, 23, data, 0x5c, Spoil::mac);
    if (what == "bad padding byte") return tls_test::seal(k, 23, data, 0x5c, Spoil::padding_value);
    // With 2 data bytes the decrypted content is 32 bytes for a 20-byte MAC and 48 for a 32-byte
    // one. The spoiled last byte 0xF0 claims 241 bytes of padding, more than either holds.
    if (what == "padding longer than record") {
      return tls_test::seal(k, 23, Bytes{1, 2}, 0x5c, Spoil::padding_length);
    }
    Bytes rec = tls_test::seal(k, 23, data);
    if (what == "over maximum") {
      rec.resize(5 + HQ_TLS_MAX_RECORD + 1, 0);
    } else if (what == "not whole blocks") {
      // For 37 data bytes and a 20-byte MAC the body is 16 + 37 + 20 + 7 = 80 bytes. Dropping one
      // leaves 79, which is no multiple of 16.
      rec.pop_back();
    } else if (what == "shorter than iv") {
      rec.resize(5 + 15);
    }
    // The header must state the changed size, because the receiver is told no other length.
    // Otherwise the record would still announce its old size and miss the check it is meant for.
    const std::size_t n = rec.size() - 5;
    rec[3] = static_cast<std::uint8_t>(n >> 8);
    rec[4] = static_cast<std::uint8_t>(n);
    return rec;
  };
  // The MAC, padding and block-size cases expect the same alert, so a peer cannot tell from it
  // which check failed. Keep them alike when the receive path changes.
  const Row rows[] = {
      {"valid", 0},
      {"empty", 0},
      {"over maximum", HQ_TLS_UNEXPECTED_MESSAGE},
      {"handshake type", HQ_TLS_UNEXPECTED_MESSAGE},
      {"shorter than iv", HQ_TLS_UNEXPECTED_MESSAGE},
      {"bad mac", HQ_TLS_BAD_RECORD_MAC},
      {"bad padding byte", HQ_TLS_BAD_RECORD_MAC},
      {"padding longer than record", HQ_TLS_BAD_RECORD_MAC},
      {"not whole blocks", HQ_TLS_BAD_RECORD_MAC},
  };
  tls_test::TransmitCapture capture;
  for (const SuiteCase& c : kSuites) {
    for (const Row& row : rows) {
      SCOPED_TRACE(std::string(row.what) + " suite " + std::to_string(c.suite));
      // A new session per case puts both directions at sequence 0, so the alert opens with to_peer
      // and the outcome does not hang on the row before.
      Tunnel t(c);
      capture.records().clear();
      const std::string what = row.what;
      Bytes out;
      const int r = t.receive(make(what, t.from_peer), &out);
      if (row.alert == 0) {
        EXPECT_EQ(r, what == "empty" ? 0 : 37);
        EXPECT_EQ(out, what == "empty" ? Bytes{} : pattern(37, 0x42));
        EXPECT_TRUE(capture.records().empty());
        continue;
      }
      EXPECT_EQ(r, -1);
      ASSERT_EQ(capture.records().size(), 1u);
      const tls_test::Opened alert = tls_test::open(t.to_peer, capture.records()[0]);
      EXPECT_TRUE(alert.ok);
      EXPECT_EQ(alert.type, 21);
      EXPECT_EQ(alert.data, (Bytes{2, static_cast<std::uint8_t>(row.alert)}));
      // The session stays: the peer's next record (still sequence 0) opens.
      PeerKeys again = t.from_peer;
      // Sealing the refused record moved from_peer to 1, while the refusal must leave the client's
      // read count at 0. Without this reset the MAC would be made for the wrong number.
      again.seq = 0;
      EXPECT_EQ(t.receive(tls_test::seal(again, 23, Bytes{7, 8, 9}), &out), 3);
    }
  }
}

TEST(TlsReceive, BeforeProtectionIsRefusedInTheClear) {
  tls_test::TransmitCapture capture;
  hq_crypto_context ctx{};
  hq_tls_t* s = hq_tls_client_session();
  ASSERT_NE(s, nullptr);
  // The link and cipher context are attached but hq_tls_set_cipher is left out, so the session has
  // no suite and no MAC keys yet.
  hq_tls_fixup_context(s, fake_link(), &ctx);
  Bytes rec = {23, 3, 3, 0, 32};
  rec.resize(5 + 32, 0x11);
  std::uint8_t* body = rec.data() + 5;
  EXPECT_EQ(hq_tls_receive(s, rec.data(), &body), -1);
  ASSERT_EQ(capture.records().size(), 1u);
  const Bytes& alert = capture.records()[0];
  // Five header bytes and two alert bytes: no IV, MAC or padding, hence a plaintext record. Its
  // last four bytes are the length 2, the fatal level 2 and description 10, unexpected_message.
  ASSERT_EQ(alert.size(), 7u);
  EXPECT_EQ(alert[0], 21);
  EXPECT_EQ(Bytes(alert.begin() + 3, alert.end()), (Bytes{0, 2, 2, 10}));
  hq_tls_stop_handshake(&s, 1);  // version 0: not kept
  EXPECT_EQ(s, nullptr);
}

// ---------------------------------------------------------------------------
// Data-tunnel sessions against an independent peer
// ---------------------------------------------------------------------------
// Python's AES-CBC and HMAC, in the roles of the tunnel's peer: it checks the
// client's first two records (sequence 0 and 1) and answers with two of its
// own, each with a random explicit IV.
constexpr const char* kPeerScript = R"PY(
import hmac, hashlib, os, sys
from cryptography.hazmat.primitives.ciphers import Cipher, algorithms, modes

def cbc(key, iv, data, enc):
    c = Cipher(algorithms.AES(key), modes.CBC(iv))
    op = c.encryptor() if enc else c.decryptor()
    return op.update(data) + op.finalize()

for line in sys.stdin:
    f = line.split()
    if not f:
        continue
    key_a, cmac, key_b, smac = (bytes.fromhex(x) for x in f[:4])
    h = hashlib.sha256 if len(cmac) == 32 else hashlib.sha1
    out = []
    for seq, rec in enumerate(bytes.fromhex(x) for x in f[4:]):
        body = rec[5:]
        plain = cbc(key_a, body[:16], body[16:], False)
        p = plain[-1] + 1
        assert all(b == p - 1 for b in plain[-p:]), "padding"
        data, mac = plain[:-p - len(cmac)], plain[-p - len(cmac):-p]
        hdr = rec[:3] + len(data).to_bytes(2, "big")
        assert hmac.new(cmac, seq.to_bytes(8, "big") + hdr + data, h).digest() == mac, "mac"
        out.append("d:" + data.hex())
    for seq, data in enumerate([b"peer record zero", b"peer record one, longer than a block"]):
        hdr = b"\x17\x03\x03"
        mac = hmac.new(smac, seq.to_bytes(8, "big") + hdr + len(data).to_bytes(2, "big") + data, h).digest()
        plain = data + mac
        p = 16 - len(plain) % 16
        plain += bytes([p - 1]) * p
        iv = os.urandom(16)
        body = iv + cbc(key_b, iv, plain, True)
        out.append((hdr + len(body).to_bytes(2, "big") + body).hex())
    print(" ".join(out))
)PY";

TEST(TlsTunnel, FirstRecordsVerifyAtAPeerWithTheSameKeys) {
  // Declared before the tunnels and so destroyed after them: whatever their destructors may send
  // still meets the capture.
  tls_test::TransmitCapture capture;
  std::ostringstream input;
  std::vector<std::unique_ptr<Tunnel>> tunnels;
  // The first record is empty on purpose: sequence 0 then covers a record that is just MAC and
  // padding, and the second one data over several blocks.
  const Bytes first = pattern(0, 1), second = pattern(100, 5);
  for (const SuiteCase& c : kSuites) {
    // The unique_ptr keeps a Tunnel at one address while the vector grows, as its session was
    // given a pointer to ctx. The suite number as seed gives the suites different key bytes.
    tunnels.push_back(std::make_unique<Tunnel>(c, static_cast<std::uint8_t>(c.suite)));
    Tunnel& t = *tunnels.back();
    capture.records().clear();
    ASSERT_EQ(t.send(first), 0);
    ASSERT_EQ(t.send(second), 0);
    ASSERT_EQ(capture.records().size(), 2u);
    // One input line per suite, in the order the script splits it: client AES key, client MAC key,
    // peer AES key, peer MAC key, then the records. The script chooses SHA-256 or SHA-1 by the
    // length of the MAC key, 32 or not.
    input << brv_test::to_hex(t.key_a.data(), t.key_a.size()) << ' '
          << brv_test::to_hex(t.to_peer.mac_key.data(), t.to_peer.mac_key.size()) << ' '
          << brv_test::to_hex(t.key_b.data(), t.key_b.size()) << ' '
          << brv_test::to_hex(t.from_peer.mac_key.data(), t.from_peer.mac_key.size());
    for (const Bytes& rec : capture.records()) input << ' ' << brv_test::to_hex(rec.data(), rec.size());
    input << '\n';
  }
  const brv_test::CommandResult py =
      brv_test::run_command({brv_test::python(), "-c", kPeerScript}, input.str());
  // The script asserts padding and MAC, so a record that fails there ends it with a non-zero
  // status and its output becomes the message.
  ASSERT_EQ(py.status, 0) << py.out;
  std::istringstream lines(py.out);
  for (auto& tp : tunnels) {
    Tunnel& t = *tp;
    std::string line;
    ASSERT_TRUE(std::getline(lines, line));
    std::istringstream f(line);
    std::string got_first, got_second, peer0, peer1;
    // Splitting at spaces would lose an empty field. The "d:" prefix keeps the empty first record
    // as a token of its own, so the peer's two records stay in third and fourth place.
    f >> got_first >> got_second >> peer0 >> peer1;
    EXPECT_EQ(got_first, "d:" + brv_test::to_hex(first.data(), first.size()));
    EXPECT_EQ(got_second, "d:" + brv_test::to_hex(second.data(), second.size()));
    Bytes out;
    // The peer sealed its records with sequence 0 and 1, so they have to be received in that
    // order. The results 16 and 36 are the lengths of the two texts.
    ASSERT_EQ(t.receive(brv_test::from_hex(peer0), &out), 16);
    EXPECT_EQ(std::string(out.begin(), out.end()), "peer record zero");
    ASSERT_EQ(t.receive(brv_test::from_hex(peer1), &out), 36);
    EXPECT_EQ(std::string(out.begin(), out.end()), "peer record one, longer than a block");
  }
}

}  // namespace
