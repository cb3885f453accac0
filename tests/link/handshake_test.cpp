// Tests of the link handshake: the init block (name hidden under the shared
// mask, markers, XOR pad), init2's proof and identity field, the sync payload
// and its filler, every init-reply and sync-reply status with its log line,
// result and link state, the re-keys of the sync reply, and the failure path
// of the TLS step.
//
// The link runs on a keyed cipher context in the own record format; what it
// sends is captured in place of the socket and opened with a second context,
// keyed as the server would key it.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "core/store/params.h"
#include "crypto/hq_acm_tls.h"
#include "crypto/hq_crypto.h"
#include "crypto/sha256.h"
#include "link/acm_connect.h"
#include "link/acm_handshake.h"
#include "link/acm_message.h"
#include "link/acm_module.h"
#include "link/acm_tick.h"
#include "link/hq_conf.h"
#include "link/hq_net.h"
#include "link/name_mask.h"
#include "link/test_hooks.h"
#include "tests/core/config_fixture.h"

namespace {

using brv_test::captured_log;

using Bytes = std::vector<std::uint8_t>;

// SetUp gives this key to both the link's context and peer_, for both key arguments, so whatever
// one side seals the other can open until a test re-keys them.
const std::uint8_t kStartKey[16] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};

std::vector<Bytes>* g_sent = nullptr;
// Copies the bytes, because the record has to outlive the call that sent it. It reports success
// even when no test is collecting, so the link under test cannot tell it from a socket that took
// everything.
int capture_transmit(NetHandle*, const void* bytes, int length) {
  const auto* p = static_cast<const std::uint8_t*>(bytes);
  if (g_sent != nullptr) g_sent->emplace_back(p, p + length);
  return 0;
}

// The callback is a plain function pointer with no access to the fixture, so the reported states
// are collected at file level. SetUp empties the list; a test that loops over cases must clear it
// itself or look only at its end.
std::vector<int> g_states;
void inform(AcmModule*, int state, int) { g_states.push_back(state); }
// The 5 characters written here, and the 15 of the appliance name below, come back in the sync
// message as length-prefixed strings after its first 32 bytes.
int token(AcmModule*, char* out) {
  std::strcpy(out, "plant");
  return 0;
}
int appliance_name(AcmModule*, char* out) {
  std::strcpy(out, "Press 4 [panel]");
  return 0;
}

// Without inform_hq_state the link writes its own log lines for state changes, so tests of those
// default lines attach kSilent, while tests of the reported states attach kInformed.
ModuleConfApi make_conf(bool informed) {
  ModuleConfApi c{};
  c.get_domain_token = token;
  c.get_appliance_name = appliance_name;
  if (informed) c.inform_hq_state = inform;
  return c;
}
const ModuleConfApi kInformed = make_conf(true);
const ModuleConfApi kSilent = make_conf(false);

// A message as it arrives from the server (header and payload).
struct ServerMessage {
  // Holds the 8-byte header and the payload in one block, the length being bytes 6 and 7, low byte
  // first: 36 bytes of payload give 36, 0. The parameter names are only positions: in an init
  // reply byte 2 is the proof index or the busy delay, byte 3 the capabilities, byte 4 the server
  // version and byte 5 the offered protocol level.
  Bytes bytes;
  ServerMessage(std::uint8_t opcode, std::uint8_t status, std::uint8_t flags, std::uint8_t module,
                std::uint8_t ch0, std::uint8_t ch1, const Bytes& payload) {
    bytes = {opcode, status, flags, module, ch0, ch1, static_cast<std::uint8_t>(payload.size()),
             static_cast<std::uint8_t>(payload.size() >> 8)};
    bytes.resize(8 + payload.size());
    if (!payload.empty()) std::memcpy(bytes.data() + 8, payload.data(), payload.size());
  }
  // Both pointers lead into bytes, so they are valid only while this object lives.
  AcmMessageHeader* header() { return reinterpret_cast<AcmMessageHeader*>(bytes.data()); }
  std::uint8_t* payload() { return bytes.data() + 8; }
};

// Drives the handshake functions directly on link_, a zeroed handle without a socket. Outgoing
// records land in sent_, and next_sent opens them in order with peer_, which plays the server and
// has to be re-keyed whenever the link is.
class HandshakeTest : public brv_test::ConfigTest {
 protected:
  void SetUp() override {
    ConfigTest::SetUp();
    restart();
    KX_debug_level = 102;
    g_sent = &sent_;
    g_states.clear();
    link_test_set_transmit(capture_transmit);
    hq_acm_test_reset();
    hq_acm_features = 0;
    hq_acm_server_version = 0;
    hq_acm_appliance_id = 0;
    hq_acm_public_hostname[0] = '\0';
    std::memset(acm_module_table, 0, sizeof acm_module_table);
    // The handle is cleared before the module is attached to it and before the cipher context is
    // stored in it; clearing it later would lose the context pointer.
    std::memset(&link_, 0, sizeof link_);
    attach("8357:TEST", &kInformed);
    // Shows up in the sync message as the two bytes 180, 0.
    link_.ping_timeout = 180;
    link_.cipher = hq_encr_context_new();
    peer_ = hq_encr_context_new();
    ASSERT_NE(link_.cipher, nullptr);
    ASSERT_NE(peer_, nullptr);
    hq_encr_use_key(link_.cipher, kStartKey, kStartKey, HQ_KEY_KIND_AES128);
    hq_encr_use_key(peer_, kStartKey, kStartKey, HQ_KEY_KIND_AES128);
  }
  void TearDown() override {
    link_test_set_transmit(nullptr);
    // One test switches this global on and could leave early through a failed ASSERT, so it is
    // reset here for the tests that follow.
    hq_net_set_main_link_automatic(0);
    hq_encr_context_free(link_.cipher);
    hq_encr_context_free(peer_);
    std::memset(acm_module_table, 0, sizeof acm_module_table);
    g_sent = nullptr;
    ConfigTest::TearDown();
  }
  // Emptying the table first makes the new module the only entry, which lets tests change the name
  // or callbacks midway and still find it at index 0. The numbers 0x9002 and 229 reappear in the
  // init block as 0x02, 0x90, 229, 0, and max_sessions as 20, 0 in the sync message. A failed
  // ASSERT leaves only this helper, not the calling test.
  void attach(const char* name, const ModuleConfApi* conf) {
    std::memset(acm_module_table, 0, sizeof acm_module_table);
    AcmModule* m = hq_acm_attach_module(0x9002, 229, name, conf, nullptr, &link_, nullptr);
    ASSERT_NE(m, nullptr);
    m->max_sessions = 20;
  }
  // Opens the next captured own record as the server does: header and payload.
  Bytes next_sent() {
    // The index moves on before the record is opened, so a record that fails is not tried again. A
    // test that clears sent_ and still wants to read from it must also set opened_ back to 0. On
    // failure the result is empty and the test has already been marked as failed.
    EXPECT_LT(opened_, sent_.size());
    if (opened_ >= sent_.size()) return {};
    Bytes rec = sent_[opened_++];
    AcmMessageHeader* m = nullptr;
    EXPECT_EQ(pxp_open_record(peer_, rec.data(), &m), 0);
    if (m == nullptr) return {};
    const auto* p = reinterpret_cast<const std::uint8_t*>(m);
    // Copied out before rec goes out of scope. The length comes from the opened header, so
    // anything in the record beyond the message itself is left out.
    return Bytes(p, p + 8 + acm_payload_length(m));
  }
  // Open every record sealed under the old key first: after this call peer_ holds only the new
  // one.
  void rekey_peer(const std::uint8_t* key, int kind) { hq_encr_use_key(peer_, key, key, kind); }
  // Init, and the init reply with the given 36-byte pad block: the link is
  // then in state 14 with init2 and sync sent.
  void run_to_sync(const Bytes& reply_pad, std::uint8_t v = 3) {
    // Leaves three unopened records in sent_ (init, init2, sync), all sealed under the key in
    // force on entry. The first 32 bytes of reply_pad become the link's XOR pad, which the
    // session-key tests use to hide or derive a key. The ASSERTs end only this helper.
    ASSERT_EQ(send_init(&link_), 0);
    ServerMessage reply(0, 0, v, ACM_INIT_SYMBOLIC_UI, 1, 3, reply_pad);
    ASSERT_EQ(receive_init(&link_, reply.header(), reply.payload()), 0);
    ASSERT_EQ(link_.state, ACM_STATE_SYNC_SENT);
  }

  NetHandle link_{};
  hq_crypto_context* peer_ = nullptr;
  std::vector<Bytes> sent_;
  std::size_t opened_ = 0;
};

// Steps by 7 and wraps at 256: counting(36, 0x40) starts 0x40, 0x47, 0x4e. As 7 is odd, no value
// repeats within 256 bytes, so a byte taken from the wrong index is noticed.
Bytes counting(int n, int start) {
  Bytes b(static_cast<std::size_t>(n));
  for (int i = 0; i < n; ++i) b[static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(start + 7 * i);
  return b;
}

// The name as the server reads it back from R.
std::string decode_name(const std::uint8_t* r) {
  // Character i is spread over the pair at 127 - 2i and 126 - 2i, so the name runs backwards: the
  // first character uses bytes 127 and 126, the 64th position bytes 1 and 0. A zero ends it. If
  // none of the 64 pairs decodes to zero, the added text makes the caller's comparison fail.
  std::string name;
  for (int i = 0; i <= 63; ++i) {
    const std::uint8_t c = r[127 - 2 * i] ^ ACM_NAME_MASK ^ r[126 - 2 * i];
    if (c == 0) return name;
    name += static_cast<char>(c);
  }
  return name + "<no end>";
}

// ===========================================================================
// Init
// ===========================================================================

TEST_F(HandshakeTest, InitBlockHidesTheNameAndSetsThePad) {
  const std::string n63(63, 'x');
  struct Case {
    std::string name;
    int use_min_delay;
    std::string decoded;
    // The two values differ in bit 0x10. Of the settings tried only 1 clears it; -1, the value a
    // sync reply sets when minimum delay was not in use, gives the same byte as 0.
    std::uint8_t delay_byte;
  } cases[] = {
      {"8357:TEST", 0, "8357:TEST", 0xD4},
      {"8357:TEST", 1, "8357:TEST", 0xC4},
      {"8357:TEST", -1, "8357:TEST", 0xD4},
      {n63, 0, n63, 0xD4},            // its zero lands at offset 1
      {n63 + "yz", 0, n63, 0xD4},     // a longer name is cut
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name + " / " + std::to_string(c.use_min_delay));
    attach(c.name.c_str(), &kInformed);
    hq_acm_use_min_delay = c.use_min_delay;
    // Cleared together with opened_, otherwise next_sent would look past the end of the new list.
    sent_.clear();
    opened_ = 0;
    ASSERT_EQ(send_init(&link_), 0);
    EXPECT_EQ(link_.state, ACM_STATE_INIT_SENT);
    EXPECT_EQ(link_.response_timer, 60);
    const Bytes m = next_sent();
    // The payload is 4 bytes of module numbers, the 160-byte block R and 4 zero bytes, 168 in all.
    ASSERT_EQ(m.size(), 8u + 168u);
    EXPECT_EQ(Bytes(m.begin(), m.begin() + 8), (Bytes{0, 8, 2, 0, 0, 0, 168, 0}));
    const std::uint8_t* p = m.data() + 8;
    EXPECT_EQ(Bytes(p, p + 4), (Bytes{0x02, 0x90, 229, 0}));
    const std::uint8_t* r = p + 4;
    EXPECT_EQ(decode_name(r), c.decoded);
    if (c.decoded.size() == 63) {
      EXPECT_EQ(r[1] ^ ACM_NAME_MASK ^ r[0], 0);
    }
    // The module numbers from the front of the payload are repeated inside R, behind the 128 bytes
    // that hide the name and two fixed bytes.
    EXPECT_EQ(Bytes(r + 128, r + 135), (Bytes{7, 2, 0x02, 0x90, 229, 0, c.delay_byte}));
    EXPECT_EQ(Bytes(p + 164, p + 168), Bytes(4, 0));
    // The pad is 32 bytes of R exactly as sent, so the server can take the same bytes from the
    // message. With the 63-character name these bytes also carry characters 29 to 45, so the pad
    // must be taken after the name has been worked in.
    EXPECT_EQ(Bytes(link_.xor_pad, link_.xor_pad + 32), Bytes(r + 37, r + 69));
  }
}

TEST_F(HandshakeTest, InitRandomBlockChangesEveryTime) {
  ASSERT_EQ(send_init(&link_), 0);
  ASSERT_EQ(send_init(&link_), 0);
  // In the comparison below, offset 12 skips the 8-byte header and the 4 bytes of module numbers,
  // which are the same in both messages.
  const Bytes a = next_sent();
  const Bytes b = next_sent();
  ASSERT_EQ(a.size(), b.size());
  // Bytes 0 to 36 of R carry nothing but randomness (the name starts at 127).
  EXPECT_NE(Bytes(a.begin() + 12, a.begin() + 12 + 37), Bytes(b.begin() + 12, b.begin() + 12 + 37));
}

// ===========================================================================
// Init reply 0: init2 and sync
// ===========================================================================

TEST_F(HandshakeTest, AcceptedInitSendsProofAndSync) {
  attach("8357:ABCDEFGHI", &kInformed);  // 14 characters: 24 bytes before the filler
  // With this parameter set init2 carries an identity field; the next test leaves it out and gets
  // an empty init2.
  set_param(PARAM_SERIAL2, "secondary-serial");
  const std::uint8_t pad[32] = {0x10, 0x11, 0x12, 0x13, 0x14, 0x15, 0x16, 0x17, 0x18, 0x19, 0x1a,
                                0x1b, 0x1c, 0x1d, 0x1e, 0x1f, 0x20, 0x21, 0x22, 0x23, 0x24, 0x25,
                                0x26, 0x27, 0x28, 0x29, 0x2a, 0x2b, 0x2c, 0x2d, 0x2e, 0x2f};
  // Sets a known pad and state in place of send_init, whose pad is random, so that the proof can
  // be worked out here.
  pxp_setxor(&link_, pad);
  link_.state = ACM_STATE_INIT_SENT;
  const Bytes reply_pad = counting(40, 0x80);
  // Chosen near the end of the 32-byte pad so that the index has to wrap: 30 + 2 gives 0, not 32.
  const std::uint8_t v = 30;  // proof bytes at 30, 31, 0, 1
  ServerMessage reply(0, 0, v, ACM_INIT_SYMBOLIC_UI | ACM_INIT_RELAYS | ACM_INIT_EVENT_LOG, 7, 0,
                      reply_pad);
  ASSERT_EQ(receive_init(&link_, reply.header(), reply.payload()), 0);

  const Bytes init2 = next_sent();
  ASSERT_GE(init2.size(), 8u);
  EXPECT_EQ(init2[0], 0);
  EXPECT_EQ(init2[1], v);
  const int at[4] = {30, 31, 0, 1};
  for (int i = 0; i < 4; ++i) {
    // The proof is the old pad XORed with the new one, stored backwards in header bytes 5 to 2.
    // For i = 0 it is reply_pad[30] ^ pad[30] = 0x52 ^ 0x2e = 0x7c in byte 5. It has to be
    // computed before the reply's pad replaces the old one; afterwards both operands would be
    // equal and the proof all zero.
    EXPECT_EQ(init2[static_cast<std::size_t>(5 - i)], reply_pad[at[i]] ^ pad[at[i]]) << i;
  }
  std::uint8_t digest[32];
  Sha256Context sha;
  // The digest covers the module name followed directly by the second serial, with no separator
  // and no terminating zero. The field in front of it is the byte 4 and the length 32, hence 34
  // bytes of payload.
  hq_acm_SHA256_Init(&sha);
  hq_acm_SHA256_Update(&sha, "8357:ABCDEFGHI", 14);
  hq_acm_SHA256_Update(&sha, "secondary-serial", 16);
  hq_acm_SHA256_Final(digest, &sha);
  Bytes identity = {4, 32};
  identity.insert(identity.end(), digest, digest + 32);
  EXPECT_EQ(Bytes(init2.begin() + 6, init2.begin() + 8), (Bytes{34, 0}));
  EXPECT_EQ(Bytes(init2.begin() + 8, init2.end()), identity);

  const Bytes sync = next_sent();
  ASSERT_GE(sync.size(), 8u + 32u);
  EXPECT_EQ(Bytes(sync.begin(), sync.begin() + 4), (Bytes{1, 2, 0, 0}));
  const std::uint8_t* p = sync.data() + 8;
  const std::uint32_t t = p[0] | (p[1] << 8) | (p[2] << 16) | (static_cast<std::uint32_t>(p[3]) << 24);
  // The clock may move on between sending and checking, so the time in the message may lie up to 5
  // seconds back but not ahead.
  EXPECT_LE(t, hq_conf_get_ap_date_time());
  EXPECT_GE(t + 5, hq_conf_get_ap_date_time());
  EXPECT_EQ(p[4], 14);
  EXPECT_EQ(std::string(p + 5, p + 19), "8357:ABCDEFGHI");
  // These are max_sessions (20, 0), a fixed 0x10 and ping_timeout (180, 0), each number low byte
  // first.
  EXPECT_EQ(Bytes(p + 19, p + 24), (Bytes{20, 0, 0x10, 180, 0}));
  // The first part is filled up to 32 bytes, each filler byte being the sum of the two before it
  // XORed with its own offset. Here bytes 22 and 23 are 180 and 0, so byte 24 is 180 ^ 24 = 172
  // and byte 25 is (172 + 0) ^ 25 = 181.
  EXPECT_EQ(p[24], ((p[23] + p[22]) ^ 24) & 0xff);
  for (int j = 25; j < 32; ++j) EXPECT_EQ(p[j], ((p[j - 1] + p[j - 2]) ^ j) & 0xff) << j;
  Bytes tail = {5, 'p', 'l', 'a', 'n', 't', 15};
  const std::string an = "Press 4 [panel]";
  tail.insert(tail.end(), an.begin(), an.end());
  EXPECT_EQ(Bytes(p + 32, sync.data() + sync.size()), tail);
  EXPECT_EQ(sync.size(), 8u + 32u + tail.size());

  EXPECT_EQ(link_.state, ACM_STATE_SYNC_SENT);
  EXPECT_EQ(link_.response_timer, 60);
  // Only the first 32 of the 40 bytes are taken as the new pad.
  EXPECT_EQ(Bytes(link_.xor_pad, link_.xor_pad + 32), Bytes(reply_pad.begin(), reply_pad.begin() + 32));
  EXPECT_EQ(link_.ui_mode, 1);
  EXPECT_EQ(link_.protocol_level, 3);
  EXPECT_EQ(hq_acm_server_version, 7);
  // The relay and event-log capabilities become feature bits, while the symbolic UI one shows only
  // in ui_mode. The operational bit is not there yet; the sync reply adds it.
  EXPECT_EQ(hq_acm_features, HQ_FEATURE_RELAYS | HQ_FEATURE_EVENT_LOG);
}

TEST_F(HandshakeTest, SyncWithoutFillerAndWithoutIdentity) {
  // 4 + 1 + 22 + 5 = 32 bytes: no filler; no Serial2: init2 is empty; no
  // identity callbacks: nothing after the first part.
  ModuleConfApi bare{};
  attach("8357:ABCDEFGHIJKLMNOPQ", &bare);
  ASSERT_EQ(std::strlen("8357:ABCDEFGHIJKLMNOPQ"), 22u);
  link_.state = ACM_STATE_INIT_SENT;
  ServerMessage reply(0, 0, 0, ACM_INIT_SYMBOLIC_UI, 1, 3, counting(36, 1));
  ASSERT_EQ(receive_init(&link_, reply.header(), reply.payload()), 0);
  const Bytes init2 = next_sent();
  EXPECT_EQ(init2.size(), 8u);
  const Bytes sync = next_sent();
  ASSERT_EQ(sync.size(), 8u + 32u);
  EXPECT_EQ(Bytes(sync.begin() + 8 + 27, sync.end()), (Bytes{20, 0, 0x10, 180, 0}));
}

TEST_F(HandshakeTest, ProtocolLevelAndUiMode) {
  struct Case {
    std::uint8_t caps;
    std::uint8_t offered;
    std::uint8_t ui_mode;
    // The offered byte is read as signed, so 0xFE gives -2. With the symbolic UI an offer of 0
    // means 3 and 9 is cut to 5; without it the offer is ignored and the level is 2.
    int level;
  } cases[] = {
      {ACM_INIT_SYMBOLIC_UI, 0, 1, 3}, {ACM_INIT_SYMBOLIC_UI, 9, 1, 5},
      {ACM_INIT_SYMBOLIC_UI, 4, 1, 4}, {ACM_INIT_SYMBOLIC_UI, 0xFE, 1, -2},
      {0, 9, 2, 2},                    {0, 0, 2, 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.caps) + "/" + std::to_string(c.offered));
    link_.state = ACM_STATE_INIT_SENT;
    ServerMessage reply(0, 0, 0, c.caps, 1, c.offered, counting(36, 1));
    ASSERT_EQ(receive_init(&link_, reply.header(), reply.payload()), 0);
    EXPECT_EQ(link_.ui_mode, c.ui_mode);
    EXPECT_EQ(link_.protocol_level, c.level);
  }
  // The log is not cleared between cases, so the 2 counts the two cases without the capability.
  EXPECT_EQ(logged("Symbolic UI not supported by proxy"), 2);
  EXPECT_EQ(hq_acm_features, 0u) << "no relay or event-log capability offered";
}

// ===========================================================================
// Init-reply refusals and busy
// ===========================================================================

TEST_F(HandshakeTest, InitReplyStatuses) {
  // Result 9 goes with a refusal, which also disables the appliance; busy gives 0 and leaves the
  // connection up to try again. An accepting status with 35 bytes is refused too, as the pad block
  // needs 36.
  struct Case {
    std::uint8_t status;
    int payload;
    int result;
    const char* line;  // error line, or none
    std::vector<int> states;
    std::uint8_t link_state;
    std::uint8_t delay = 30;  // header byte 2
    int ticks = 0;            // 10-s ticks until a busy link sends init again
  } cases[] = {
      {1, 36, 9, nullptr, {ACM_HQ_VERSION_UNSUPPORTED}, ACM_STATE_REFUSED},
      {3, 36, 9, "Bad HQ response!", {ACM_HQ_REJECTED}, ACM_STATE_REFUSED},
      {7, 36, 9, "Disabled by Corrano administrator!", {ACM_HQ_REJECTED}, ACM_STATE_REFUSED},
      {8, 36, 9, "Corrano locked down for maintenance!", {ACM_HQ_MAINTENANCE, ACM_HQ_REJECTED},
       ACM_STATE_REFUSED},
      {0x42, 36, 9, "Corrano reject!", {ACM_HQ_REJECTED}, ACM_STATE_REFUSED},
      {0, 35, 9, "Bad HQ response!", {ACM_HQ_REJECTED}, ACM_STATE_REFUSED},
      {2, 0, 0, nullptr, {ACM_HQ_BUSY}, ACM_STATE_CONNECTING, 30, 3},
      // No delay given: init again at the next tick.
      {2, 0, 0, nullptr, {ACM_HQ_BUSY}, ACM_STATE_CONNECTING, 0, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.status) + "/" + std::to_string(c.payload));
    captured_log().clear();
    g_states.clear();
    sent_.clear();
    // A refused case sets this to 1, so it goes back to 0 before each case, as do the timers the
    // tick loop depends on.
    hq_acm_appliance_disabled = 0;
    link_.state = ACM_STATE_INIT_SENT;
    link_.init_retry = 0;
    link_.response_timer = 0;
    ServerMessage reply(0, c.status, c.delay, ACM_INIT_SYMBOLIC_UI, 1, 3, counting(c.payload, 1));
    EXPECT_EQ(receive_init(&link_, reply.header(), reply.payload()), c.result);
    EXPECT_EQ(g_states, c.states);
    EXPECT_EQ(link_.state, c.link_state);
    if (c.line != nullptr) {
      EXPECT_EQ(logged(c.line), 1);
    }
    EXPECT_TRUE(sent_.empty()) << "nothing is answered";
    if (c.result == 9) {
      EXPECT_EQ(hq_acm_appliance_disabled, 1);
    } else {
      EXPECT_EQ(hq_acm_appliance_disabled, 0);
      int ticks = 0;
      // A delay of 30 seconds runs out on the third 10-second tick, and a delay of 0 on the first.
      // The limit of 10 ends the loop should init not be sent again.
      while (sent_.empty() && ticks < 10) {
        ASSERT_EQ(hq_acm_timer_tick(&link_, 10), 0);
        ++ticks;
      }
      EXPECT_EQ(ticks, c.ticks) << "busy: init again on the same connection";
      EXPECT_EQ(sent_.size(), 1u);
      EXPECT_EQ(link_.state, ACM_STATE_INIT_SENT);
    }
  }
}

TEST_F(HandshakeTest, OnlyTheReplyOfAStepAnswersIt) {
  // Anything else the server sends while a step waits is dropped, and the
  // wait starts over; before, a ping in state 11 was a short init reply and
  // one in state 14 an accepting sync reply.
  struct Case {
    const char* what;
    // The wrong messages are shaped to pass if only the length and status were looked at: 36 bytes
    // with status 0 fit an accepting init reply, and 32 bytes with status 1 fit a sync reply with
    // a key. Only the opcode tells them apart.
    std::uint8_t state;
    std::uint8_t opcode;
    std::uint8_t status;
    int payload;
  } cases[] = {
      {"ping while init waits", ACM_STATE_INIT_SENT, ACM_OP_PING, 0, 0},
      {"sync reply while init waits", ACM_STATE_INIT_SENT, ACM_OP_SYNC, 0, 36},
      {"ping while sync waits", ACM_STATE_SYNC_SENT, ACM_OP_PING, 0, 0},
      {"init reply while sync waits", ACM_STATE_SYNC_SENT, ACM_OP_INIT, 1, 32},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    captured_log().clear();
    g_states.clear();
    sent_.clear();
    link_.state = c.state;
    link_.response_timer = 0;
    ServerMessage m(c.opcode, c.status, 1, ACM_INIT_SYMBOLIC_UI, 1, 3, counting(c.payload, 1));
    // Goes through the table by link state, as the state decides which handler gets a message. The
    // timer was set to 0 above, so the 60 below shows that the wait was started again.
    EXPECT_EQ(acm_receive_table[c.state](&link_, m.header(), m.payload()), 0);
    EXPECT_EQ(link_.state, c.state);
    EXPECT_EQ(link_.response_timer, 60);
    EXPECT_TRUE(sent_.empty());
    EXPECT_TRUE(g_states.empty());
    EXPECT_EQ(logged("Bad HQ response!"), 0);
  }
}

TEST_F(HandshakeTest, SecondaryLinkLeavesTheModuleValuesAlone) {
  // A secondary link runs the same handshake and gets the same results and link states, but must
  // not write the globals that describe the main connection: the disabled flag, features, server
  // version and appliance id.
  link_.secondary = 1;
  link_.state = ACM_STATE_INIT_SENT;
  ServerMessage reject(0, 7, 0, 0, 0, 0, {});
  EXPECT_EQ(receive_init(&link_, reject.header(), reject.payload()), 9);
  EXPECT_EQ(hq_acm_appliance_disabled, 0);
  // The refusal moved the link out of this state, so it is put back before the accepting reply.
  link_.state = ACM_STATE_INIT_SENT;
  ServerMessage accept(0, 0, 0, ACM_INIT_RELAYS | ACM_INIT_EVENT_LOG, 9, 3, counting(36, 1));
  EXPECT_EQ(receive_init(&link_, accept.header(), accept.payload()), 0);
  // Carries the sync flags, an id and a host name, so that each would leave a trace if the
  // secondary link stored it.
  ServerMessage sync(1, 0, 0, 7, 0, 0, {0x78, 0x56, 0x34, 0x12, 0, 0, 0, 0, 1, 'h'});
  EXPECT_EQ(receive_sync(&link_, sync.header(), sync.payload()), 0);
  EXPECT_EQ(link_.state, ACM_STATE_OPERATIONAL);
  EXPECT_EQ(hq_acm_features, 0u);
  EXPECT_EQ(hq_acm_server_version, 0);
  EXPECT_EQ(hq_acm_appliance_id, 0u);
}

// ===========================================================================
// Sync reply
// ===========================================================================

TEST_F(HandshakeTest, SyncReplyAcceptsWithIdAndHostName) {
  const std::string long_name(70, 'h');
  struct Case {
    // The payload is a 4-byte id, low byte first, 4 bytes that are skipped, a length byte and the
    // host name: cd ab 34 12 reads as 0x1234abcd. The id is taken only if all 8 leading bytes are
    // there, so 7 bytes give 0. A name length beyond the payload gives an empty name. Neither
    // stops the link from becoming operational.
    Bytes payload;
    std::uint32_t id;
    std::string host;
    int id_lines;
  } cases[] = {
      {{0xcd, 0xab, 0x34, 0x12, 9, 9, 9, 9, 5, 'p', 'l', 'a', 'n', 't'}, 0x1234abcd, "plant", 1},
      {{1, 0, 0, 0, 0, 0, 0, 0, 6, 'p', 'l', 'a', 'n', 't'}, 1, "", 1},  // claims one too many
      {{1, 0, 0, 0, 0, 0, 0}, 0, "", 0},                                  // id cut short
      {{2, 0, 0, 0, 0, 0, 0, 0}, 2, "", 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.payload.size());
    captured_log().clear();
    link_.state = ACM_STATE_SYNC_SENT;
    // Starts from a value other than 0 so that the reset by the accepting reply can be seen.
    link_.rounds = 4;
    hq_acm_features = 0;
    acm_module_table[0].heartbeat_state = ACM_HEARTBEAT_NONE;
    ServerMessage reply(1, 0, 0, 0, 0, 0, c.payload);
    EXPECT_EQ(receive_sync(&link_, reply.header(), reply.payload()), 0);
    EXPECT_EQ(link_.state, ACM_STATE_OPERATIONAL);
    // The globals are not cleared between cases, so the cases expecting 0 or an empty host name
    // also show that a reply drops what the one before it had stored.
    EXPECT_EQ(hq_acm_appliance_id, c.id);
    EXPECT_EQ(std::string(hq_acm_public_hostname), c.host);
    EXPECT_EQ(logged("Appliance ID: "), c.id_lines);
    EXPECT_EQ(hq_acm_features, HQ_FEATURE_OPERATIONAL | HQ_FEATURE_AUTHORISED);
    EXPECT_EQ(link_.rounds, 0);
    EXPECT_EQ(acm_module_table[0].heartbeat_state, ACM_HEARTBEAT_WANTED);
    // States pile up over the cases, so only the last two are compared. The size check keeps the
    // range from starting before the list does.
    EXPECT_EQ(g_states.size() >= 2 ? std::vector<int>(g_states.end() - 2, g_states.end())
                                   : g_states,
              (std::vector<int>{ACM_HQ_CONNECTED, ACM_HQ_AUTHORISED}));
  }

  // The host name is cut to 63 characters; the default lines without a callback.
  attach("8357:TEST", &kSilent);
  captured_log().clear();
  Bytes payload = {0xcd, 0xab, 0x34, 0x12, 0, 0, 0, 0, 70};
  payload.insert(payload.end(), long_name.begin(), long_name.end());
  link_.state = ACM_STATE_SYNC_SENT;
  ServerMessage reply(1, 0, 0, 7, 0, 0, payload);
  EXPECT_EQ(receive_sync(&link_, reply.header(), reply.payload()), 0);
  EXPECT_EQ(std::string(hq_acm_public_hostname), long_name.substr(0, 63));
  EXPECT_EQ(logged("Appliance ID: 1234abcd@" + long_name.substr(0, 63)), 1);
  EXPECT_EQ(logged("Corrano connected"), 1);
  EXPECT_EQ(logged("Authorized by Corrano - may start sub-modules"), 1);
  // The 7 in header byte 3 has its three lowest bits set, and each of the three sync flags is
  // expected as a feature.
  EXPECT_EQ(hq_acm_features, HQ_FEATURE_OPERATIONAL | HQ_FEATURE_AUTHORISED |
                                 HQ_FEATURE_SYNC_FLAG_1 | HQ_FEATURE_SYNC_FLAG_2 |
                                 HQ_FEATURE_SYNC_FLAG_3);
}

TEST_F(HandshakeTest, MinimumDelayDecision) {
  struct Case {
    // The no-minimum-delay setting wins and forces use to 0. Otherwise a use of 2 stays and gets a
    // period of 90, while 0 becomes -1. The log line shows the three values in the order setting,
    // use, period.
    int no_min_delay, use_before, use_after, period;
    const char* line;
  } cases[] = {
      {1, 2, 0, 0, "ACM TOS = Normal (1,0,0)"},
      {0, 2, 2, 90, "ACM TOS = Min Delay (0,2,90)"},
      {0, 0, -1, 0, "ACM TOS = Normal (0,-1,0)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    captured_log().clear();
    hq_acm_no_min_delay = c.no_min_delay;
    hq_acm_use_min_delay = c.use_before;
    link_.state = ACM_STATE_SYNC_SENT;
    ServerMessage reply(1, 0, 0, 0, 0, 0, {});
    EXPECT_EQ(receive_sync(&link_, reply.header(), reply.payload()), 0);
    EXPECT_EQ(hq_acm_use_min_delay, c.use_after);
    EXPECT_EQ(hq_acm_min_delay_period, c.period);
    EXPECT_EQ(logged(c.line), 1);
  }
}

TEST_F(HandshakeTest, SyncReplyRefusals) {
  attach("8357:TEST", &kSilent);  // default lines
  struct Case {
    std::uint8_t status;
    int payload;
    // Given as numbers: 14 is the state in which the sync reply is awaited. In state 12 the same
    // short key reply changes nothing, logs nothing and returns 0.
    std::uint8_t state_before;
    int result;
    const char* line;
    // Status 0x14 is 4 with bit 0x10 added: the log line is the same but the appliance is disabled
    // with 2 instead of 1. The key statuses 1 and 8 are refused here for their length, 31 and 33
    // bytes instead of 32.
    int disabled;
  } cases[] = {
      {3, 0, 14, 9, "Corrano Reject - appliance not supported", 1},
      {4, 0, 14, 9, "Corrano Reject - duplicate serial number", 1},
      {0x14, 0, 14, 9, "Corrano Reject - duplicate serial number", 2},
      {1, 31, 14, 9, "Cannot connect to Corrano", 1},
      {8, 33, 14, 9, "Cannot connect to Corrano", 1},
      {9, 0, 14, 9, "Cannot connect to Corrano", 1},
      {1, 31, 12, 0, nullptr, 0},  // outside state 14 ignored
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.status) + "/" + std::to_string(c.payload));
    captured_log().clear();
    sent_.clear();
    hq_acm_appliance_disabled = 0;
    link_.state = c.state_before;
    ServerMessage reply(1, c.status, 0, 0, 0, 0, counting(c.payload, 3));
    EXPECT_EQ(receive_sync(&link_, reply.header(), reply.payload()), c.result);
    EXPECT_EQ(hq_acm_appliance_disabled, c.disabled);
    if (c.line != nullptr) {
      EXPECT_EQ(logged(c.line), 1);
      EXPECT_EQ(link_.state, ACM_STATE_REFUSED);
    } else {
      EXPECT_EQ(link_.state, c.state_before);
      EXPECT_TRUE(captured_log().empty());
    }
    EXPECT_TRUE(sent_.empty());
  }
}

// ===========================================================================
// Session keys of the sync reply
// ===========================================================================

TEST_F(HandshakeTest, SyncReplyKeyRekeysBothWaysAndIsStored) {
  // The second round starts from the keys the first one left on both sides, so it also shows that
  // a link that was already re-keyed can run the handshake again.
  for (const std::uint8_t status : {std::uint8_t{1}, std::uint8_t{8}}) {
    SCOPED_TRACE(status);
    const Bytes reply_pad = counting(36, 0x40);
    run_to_sync(reply_pad);
    // These three were sealed under the old key and must be opened before rekey_peer.
    next_sent();  // init
    next_sent();  // init2
    next_sent();  // sync
    const Bytes key = counting(32, 0x91);
    Bytes payload(32);
    // The key travels hidden under the pad from the init reply: byte 0 is 0x91 ^ 0x40 = 0xd1, and
    // the link gets 0x91 back by the same XOR.
    for (int i = 0; i < 32; ++i) payload[static_cast<std::size_t>(i)] = key[static_cast<std::size_t>(i)] ^ reply_pad[static_cast<std::size_t>(i)];
    ServerMessage reply(1, status, 0, 0, 0, 0, payload);
    ASSERT_EQ(receive_sync(&link_, reply.header(), reply.payload()), 0);
    EXPECT_EQ(link_.state, ACM_STATE_OPERATIONAL);
    EXPECT_EQ(hq_acm_appliance_id, 0u) << "nothing is read after a key";

    const int kind = status == 1 ? HQ_KEY_KIND_AES128 : HQ_KEY_KIND_AES256;
    rekey_peer(key.data(), kind);
    // The link must change its key before it sends the acknowledgement, or peer_, already on the
    // new key, could not open it.
    EXPECT_EQ(next_sent(), (Bytes{7, 0, 0, 0, 0, 0, 0, 0})) << "key ack under the new key";

    // The appliance's side opens what the server sends under the new key.
    std::uint8_t out[21 + 8 + 48] = {};
    auto* ping = reinterpret_cast<AcmMessageHeader*>(out + 21);
    ping->opcode = ACM_OP_PING;
    ping->flags = 1;
    // tls_transmit seals with the context in the handle, so lending it peer_ for one call produces
    // a record as the server would send it. The link's own context has to be back before the
    // record is opened below.
    hq_crypto_context* swap = link_.cipher;
    link_.cipher = peer_;  // the server seals with its own context
    ASSERT_EQ(tls_transmit(&link_, ping, 0), 0);
    link_.cipher = swap;
    Bytes rec = sent_.back();
    // The server's record was captured in the same list as the link's own. Taking it out keeps
    // next_sent in step for the next round.
    sent_.pop_back();
    AcmMessageHeader* opened = nullptr;
    ASSERT_EQ(pxp_open_record(link_.cipher, rec.data(), &opened), 0);
    EXPECT_EQ(opened->opcode, ACM_OP_PING);

    // Only the first 16 bytes are stored, even when status 8 brought a 32-byte key.
    std::uint8_t stored[16] = {};
    ASSERT_EQ(hq_encr_get_key(nullptr, stored, HQ_KEY_KIND_AES128), HQ_ENCR_OK);
    EXPECT_EQ(Bytes(stored, stored + 16), Bytes(key.begin(), key.begin() + 16));
  }
}

TEST_F(HandshakeTest, SyncReplyStoredKey) {
  const Bytes stored = counting(16, 0x33);
  ASSERT_EQ(hq_encr_store_key(nullptr, stored.data()), HQ_ENCR_OK);
  const Bytes reply_pad = counting(36, 0x55);
  run_to_sync(reply_pad);
  // Opens init, init2 and sync under the start key. After that opened_ equals the number of
  // records sent, which the check for a missing key acknowledgement relies on.
  for (int i = 0; i < 3; ++i) next_sent();
  // The payload would be a valid id with status 0; it is there to show that status 2 does not read
  // it.
  ServerMessage reply(1, 2, 0, 0, 0, 0, {0xcd, 0xab, 0x34, 0x12, 0, 0, 0, 0});
  ASSERT_EQ(receive_sync(&link_, reply.header(), reply.payload()), 0);
  EXPECT_EQ(link_.state, ACM_STATE_OPERATIONAL);
  EXPECT_EQ(hq_acm_appliance_id, 0u) << "nothing is read with the stored key";
  EXPECT_EQ(sent_.size(), opened_) << "no key ack";

  Bytes key(16);
  // The session key is the stored key XORed with the first 16 bytes of the reply's pad, for byte 0
  // 0x33 ^ 0x55 = 0x66. The stored key itself is not what the records are sealed with.
  for (int i = 0; i < 16; ++i) key[static_cast<std::size_t>(i)] = stored[static_cast<std::size_t>(i)] ^ reply_pad[static_cast<std::size_t>(i)];
  rekey_peer(key.data(), HQ_KEY_KIND_AES128);
  std::uint8_t out[21 + 8 + 48] = {};
  auto* ping = reinterpret_cast<AcmMessageHeader*>(out + 21);
  ping->opcode = ACM_OP_PING;
  // With no acknowledgement to look at, the test has the link seal a ping itself; peer_ can open
  // it only if both arrived at the same key.
  ASSERT_EQ(tls_transmit(&link_, ping, 0), 0);
  EXPECT_EQ(next_sent(), (Bytes{5, 0, 0, 0, 0, 0, 0, 0}));
}

TEST_F(HandshakeTest, SyncReplyStoredKeyMissingOrWeakClosesTheLink) {
  struct Case {
    const char* what;
    Bytes key;  // none stored when empty
    int automatic;
  } cases[] = {
      {"none stored", {}, 0},
      {"bytes 8-15 zero", {1, 2, 3, 4, 5, 6, 7, 8, 0, 0, 0, 0, 0, 0, 0, 0}, 0},
      {"automatic link", counting(16, 0x33), 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const Bytes zero(16, 0);
    // An all-zero key is stored to stand for none, which also overwrites the key left by the case
    // before.
    ASSERT_EQ(hq_encr_store_key(nullptr, c.key.empty() ? zero.data() : c.key.data()), HQ_ENCR_OK);
    hq_net_set_main_link_automatic(c.automatic);
    link_.state = ACM_STATE_SYNC_SENT;
    // The result is 1, not the 9 of a refusal. The last case has a usable key and fails only
    // because the main link is automatic.
    ServerMessage reply(1, 2, 0, 0, 0, 0, {});
    EXPECT_EQ(receive_sync(&link_, reply.header(), reply.payload()), 1);
    EXPECT_NE(link_.state, ACM_STATE_OPERATIONAL);
    hq_net_set_main_link_automatic(0);
  }
}

TEST(SharedKey, ValidWhenAnyOfBytes8To15IsSet) {
  std::uint8_t key[16] = {0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff};
  EXPECT_FALSE(shared_key_valid_p(key));
  // Each byte is set alone and put back to 0, so every one of the eight is shown to be enough by
  // itself. The first eight bytes stay 0xff throughout and do not count.
  for (int i = 8; i < 16; ++i) {
    key[i] = 1;
    EXPECT_TRUE(shared_key_valid_p(key)) << i;
    key[i] = 0;
  }
}

// ===========================================================================
// TLS step
// ===========================================================================

TEST_F(HandshakeTest, TlsHelloAndFailedRecords) {
  // The first record is a TLS alert (type 21) with level 2, fatal, and code 40, handshake failure.
  // The second is a handshake record (type 22) holding an empty message of the unassigned type 99.
  // They end in different log lines and levels but the same result.
  struct Case {
    Bytes record;
    int level;
    const char* line;
  } cases[] = {
      {{21, 3, 3, 0, 2, 2, 40}, 4, "Handshake failed! Remote server is most likely not a Corrano"},
      {{22, 3, 3, 0, 4, 99, 0, 0, 0}, 6, "Invalid handshake (2633)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    captured_log().clear();
    sent_.clear();
    link_.automatic = 1;
    // Set to the other protocol first, so that the change to TLS made by send_tls_hello is
    // visible.
    link_.protocol = ACM_PROTO_PXP;
    ASSERT_EQ(send_tls_hello(&link_), 0);
    EXPECT_EQ(link_.state, ACM_STATE_TLS_HANDSHAKE);
    EXPECT_EQ(link_.protocol, ACM_PROTO_TLS);
    EXPECT_EQ(link_.response_timer, 60);
    ASSERT_NE(link_.tls, nullptr);
    ASSERT_EQ(sent_.size(), 1u);
    EXPECT_EQ(Bytes(sent_[0].begin(), sent_[0].begin() + 3), (Bytes{22, 3, 3})) << "ClientHello";
    Bytes rec = c.record;
    auto* header = reinterpret_cast<AcmMessageHeader*>(rec.data());
    // What is passed as the message header is really the 5-byte TLS record header, so the payload
    // starts at offset 5 and not at 8.
    EXPECT_EQ(receive_tls_handshake(&link_, header, rec.data() + 5), 1) << "automatic: 1";
    // The next round needs this as well: its hello has to set up a new session.
    EXPECT_EQ(link_.tls, nullptr) << "the session is dropped";
    bool found = false;
    for (const auto& l : captured_log()) found |= l.level == c.level && l.text == c.line;
    EXPECT_TRUE(found);
  }
}

TEST_F(HandshakeTest, FailureReasons) {
  link_.automatic = 1;
  struct Case {
    // A negative reason is the proxy's status with its sign turned, so -407 is logged as 407 and
    // the 77 is not shown. Reasons 4 and 8 log the 77 in brackets, and reason 3 logs neither
    // number.
    int reason;
    int level;
    const char* line;
  } cases[] = {
      {-407, 6, "Rejected by proxy, reason: 407"},
      {3, 4, "HTTP upgrade failed! Remote server is most likely not a Corrano"},
      {4, 6, "Bad proxy response (77)"},
      {8, 6, "Bad DNS response (77)"},
  };
  for (const Case& c : cases) {
    captured_log().clear();
    EXPECT_EQ(_tls_failure(&link_, 77, c.reason), 1);
    ASSERT_EQ(captured_log().size(), 1u) << c.line;
    EXPECT_EQ(captured_log()[0].level, c.level);
    EXPECT_EQ(captured_log()[0].text, c.line);
  }
  captured_log().clear();
  // Reason 0 fails the link in the same way but writes no line.
  EXPECT_EQ(_tls_failure(&link_, 77, 0), 1);
  EXPECT_TRUE(captured_log().empty());
}

}  // namespace
