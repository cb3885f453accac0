// Tests of the link's operational state and of the channel operations: what
// the dispatcher answers the server (echoes, command errors, close notices,
// refusals), what reaches the modules' callbacks, the exact bytes of the
// channel messages, and the end-point address records. Sent records are
// opened with a peer's copy of the cipher context.
#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "crypto/hq_crypto.h"
#include "link/acm_channel.h"
#include "link/acm_connect.h"
#include "link/acm_message.h"
#include "link/acm_module.h"
#include "link/acm_operational.h"
#include "link/acm_status_msg.h"
#include "link/hq_net.h"
#include "link/ui_address.h"
#include "tests/support/call_record.h"
#include "tests/crypto/tls_test_util.h"
#include "tests/link/link_messages.h"
#include "tests/support/test_support.h"

namespace {

using link_messages::Bytes;
using link_messages::msg;

// The start-up call in SetUp receives this key together with the link's context and the peer's, so
// both ends begin from the same key and the peer can open what the link seals.
const std::uint8_t kKey[16] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};

// --- a module that records its callbacks ------------------------------------
struct Calls {
  // One line per callback in the order they ran. Tests compare the whole list, so a missing, extra
  // or reordered callback fails as well as a wrong argument.
  std::vector<std::string> seen;
  int open_result = 0;
  int open_session = -2;  // -2: keep the preset
  int window = 0;
  int input_result = 0;
  int ack_result = 0;
};
// The callbacks are plain functions with no pointer back to the fixture, so they reach its Calls
// record through this global. It is valid only between SetUp and TearDown; a callback outside that
// span would dereference null.
Calls* g_calls = nullptr;

void note(const std::string& s) { g_calls->seen.push_back(s); }

// Logs the session number preset by the link and the table entry behind it before changing either,
// so a test can see what the module was shown. The mask keeps the lookup inside the table for
// presets of 128 or more: 144 reads entry 16. The flags value 0x40 comes back in the accepting
// answer as 0x41, with the link's own bit 0 added.
int open_service(AcmModule* m, const char* service, int* session, int* window, int* flags) {
  note("open " + std::string(service) + " " + std::to_string(*session) +
       " ch=" + std::to_string(m->channels[*session & 127]));
  // The "keep" mark is -2 because -1 is itself a session value that one of the open cases returns.
  if (g_calls->open_session != -2) *session = g_calls->open_session;
  *window = g_calls->window;
  *flags = 0x40;
  return g_calls->open_result;
}
int send_input(AcmModule*, int session, const void* data, int length) {
  note("input " + std::to_string(session) + " " +
       std::string(static_cast<const char*>(data), static_cast<std::size_t>(length)));
  return g_calls->input_result;
}
// Session numbers outside the table do arrive here, for instance 144, 255 and -1 when the link
// ends an accepted session it cannot store, so the channel is read only for an index in range. The
// logged channel shows whether the entry was freed before or after this callback.
void close_cb(AcmModule* m, int session) {
  const bool in_table = session >= 0 && session < ACM_MODULE_SESSIONS;
  note("close " + std::to_string(session) +
       (in_table ? " ch=" + std::to_string(m->channels[session]) : std::string()));
}
int ack(AcmModule*, int session, std::uint8_t status) {
  note("ack " + std::to_string(session) + " " + std::to_string(status));
  return g_calls->ack_result;
}
void control(AcmModule*, int session, int op) {
  note("control " + std::to_string(session) + " " + std::to_string(op));
}
// The destination is null for the short datagram form and is then logged as "-". The data has no
// terminator, so the text is built from the given length.
void datagram_cb(AcmModule*, const UiAddress* src, const UiAddress* dst, const void* data,
                 int length) {
  note("datagram " + std::string(static_cast<const char*>(data), static_cast<std::size_t>(length)) +
       " src=" + std::to_string(src->length) + " dst=" + (dst ? std::to_string(dst->length) : "-"));
}
// Both modules share this callback, so the index goes into the line to tell the master (0) from
// the agent (1).
void inform(AcmModule* m, int state, int) {
  note("state " + std::to_string(m->index) + " " + std::to_string(state));
}
int set_cookie(AcmModule*, const std::uint8_t* cookie, int length) {
  note("cookie " +
       std::string(reinterpret_cast<const char*>(cookie), static_cast<std::size_t>(length)));
  return 0;
}

// Value initialisation leaves every callback not named here null. Without a command version the
// dispatcher refuses commands for the module. The cookie limit of 8 is what the notice test plays
// against: 3 bytes fit, 9 do not.
ModuleConfApi make_conf(bool commands) {
  ModuleConfApi c{};
  c.inform_hq_state = inform;
  c.command_version = commands ? "1" : nullptr;
  c.heartbeat_version = "1";
  c.max_cookie_length = 8;
  c.set_cookie = set_cookie;
  return c;
}
// Modules are attached with the address of this object; static storage keeps it alive for longer
// than any fixture.
const ModuleConfApi kConf = make_conf(true);
const ModuleConfApi kNoCommandConf = make_conf(false);

ModuleUiApi make_ui() {
  ModuleUiApi u{};
  u.open_service = open_service;
  u.send_input = send_input;
  u.close = close_cb;
  u.ack = ack;
  u.control = control;
  u.send_datagram = datagram_cb;
  return u;
}
const ModuleUiApi kUi = make_ui();

// Two modules on an operational link. A test passes messages in through receive(), or calls a
// channel operation on a module, then compares sent(), the callback list and the log with what it
// expects. The fixture object is new for each test, but the module table and the hq_acm_ variables
// are global.
class OperationalTest : public ::testing::Test {
 protected:
  void SetUp() override {
    g_calls = &calls_;
    link_messages::start_operational(&link_, &ctx_, &peer_, kKey);
    net().ping_timeout = 180;
    // The order of attaching decides the index: the master takes slot 0, the owner of the link,
    // and the agent slot 1. The messages built in the tests address modules by these numbers.
    master_ = hq_acm_attach_module(1, 1, "master", &kConf, &kUi, &net(), nullptr);
    agent_ = hq_acm_attach_module(2, 1, "agent", &kConf, &kUi, &net(), nullptr);
    ASSERT_NE(agent_, nullptr);
    ASSERT_EQ(agent_->index, 1);
  }
  void TearDown() override {
    // The table is global, so the slots are emptied here; otherwise the next SetUp would not get
    // indexes 0 and 1 again.
    std::memset(acm_module_table, 0, sizeof acm_module_table);
    g_calls = nullptr;
  }
  NetHandle& net() { return link_.net; }

  int receive(Bytes m) { return link_messages::deliver(&net(), std::move(m)); }
  // The messages sent so far, opened as the server would.
  std::vector<Bytes> sent() {
    // Each call returns only what was sent since the previous call, which is why tests call it
    // after every step. Opening a record moves the peer's cipher chain on, so records have to be
    // opened once and in the order they were sent. A record that does not open fails the test here
    // instead of silently dropping out of the list.
    int failed = 0;
    std::vector<Bytes> out = link_messages::open_records(&peer_, tx_.records(), &failed);
    EXPECT_EQ(failed, 0) << "records that did not open";
    return out;
  }

  Calls calls_;
  AcmLink link_{};
  hq_crypto_context ctx_{};
  // Kept apart from ctx_, because opening records advances this context while sealing advances the
  // link's own.
  hq_crypto_context peer_{};
  AcmModule* master_ = nullptr;
  AcmModule* agent_ = nullptr;
  tls_test::TransmitCapture tx_;
  tls_test::LogCapture log_;
};

// --- dispatch ------------------------------------------------------------------

TEST_F(OperationalTest, LinkAnswersPingsUnknownModulesAndOpcodes) {
  // The arguments of msg are opcode, status, flags, module index, 16-bit channel and payload. A
  // ping with flag 1 comes back with the flag cleared and its status 4 and channel 0x1234 intact;
  // one without the flag gets no answer. A module index with nothing attached, 5 or 200, yields
  // notice 97, and opcodes 0 and 25 yield notice 99, both with channel 0 even if the request
  // carried 9. Opcode 23 is taken silently. All rows return 0, so the link goes on.
  struct Case {
    Bytes in;
    int result;
    std::vector<Bytes> out;
  } cases[] = {
      {msg(ACM_OP_PING, 4, 1, 1, 0x1234), 0, {msg(ACM_OP_PING, 4, 0, 1, 0x1234)}},
      {msg(ACM_OP_PING, 0, 0, 1, 0), 0, {}},
      {msg(ACM_OP_DATA, 0, 0, 5, 9, {1}), 0, {msg(ACM_OP_NOTICE, 97, 0, 5, 0)}},
      {msg(ACM_OP_PING, 0, 1, 0xC8, 0), 0, {msg(ACM_OP_NOTICE, 97, 0, 0xC8, 0)}},
      {msg(25, 0, 0, 1, 0), 0, {msg(ACM_OP_NOTICE, 99, 0, 1, 0)}},
      {msg(0, 0, 0, 1, 0), 0, {msg(ACM_OP_NOTICE, 99, 0, 1, 0)}},
      {msg(23, 0, 0, 1, 0), 0, {}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(receive(c.in), c.result) << brv_test::to_hex(c.in.data(), c.in.size());
    EXPECT_EQ(sent(), c.out) << brv_test::to_hex(c.in.data(), c.in.size());
  }
  EXPECT_TRUE(log_.has("3 Bad module index #5/200.9 3:0:0"));
  EXPECT_TRUE(log_.has("3 unknown opcode"));
  // A free slot 0 is the link's owner gone: the link ends, nothing is sent.
  std::memset(master_, 0, sizeof *master_);
  // This ping carries the echo flag, so the empty output shows that the missing owner is noticed
  // before an echo is made.
  EXPECT_EQ(receive(msg(ACM_OP_PING, 0, 1, 0, 0)), 1);
  EXPECT_TRUE(sent().empty());
}

TEST_F(OperationalTest, OpenRequestsAcceptRefuseAndGuardTheSessionIndex) {
  // The service name travels as a length byte followed by that many characters, without a
  // terminator.
  const Bytes http = {4, 'h', 't', 't', 'p'};
  // The module's result selects the answer: 0 accepts, 4 is refused with status 1, 6 with status 2
  // and 1 with status 3. Result 13 stores the channel but sends nothing yet. An accept carries the
  // window as two little-endian bytes, 20 giving 14 00, and no payload at all for window 0. The
  // preset session is the channel's low byte, so 0x0203 lands in entry 3 unless the module picks
  // another, such as 7.
  struct Case {
    int result;
    int session;  // -2: keep the preset (the channel's low byte)
    int window;
    std::uint16_t channel;
    Bytes answer;
    int stored_at;  // -1: nothing stored
    const char* closed = nullptr;  // the module's session ended by the link
  } cases[] = {
      {0, -2, 20, 0x0203, msg(ACM_OP_OPEN, 0, 0x41, 1, 0x0203, {0x14, 0x00}), 3},
      {0, 7, 0, 0x0203, msg(ACM_OP_OPEN, 0, 0x41, 1, 0x0203), 7},
      {4, -2, 0, 0x0203, msg(ACM_OP_OPEN, 1, 0, 1, 0x0203), -1},
      {6, -2, 0, 0x0203, msg(ACM_OP_OPEN, 2, 0, 1, 0x0203), -1},
      {1, -2, 0, 0x0203, msg(ACM_OP_OPEN, 3, 0, 1, 0x0203), -1},
      {13, -2, 0, 0x0203, {}, 3},
      // A low byte of 128 or more kept as the session would index past the
      // channel table: refused with 3, nothing stored, and the session the
      // module accepted is ended again.
      {0, -2, 0, 0x0290, msg(ACM_OP_OPEN, 3, 0, 1, 0x0290), -1, "close 144"},
      {0, -2, 0, 0x00FF, msg(ACM_OP_OPEN, 3, 0, 1, 0x00FF), -1, "close 255"},
      {0, -1, 0, 0x0203, msg(ACM_OP_OPEN, 3, 0, 1, 0x0203), -1, "close -1"},
      {13, 200, 0, 0x0203, msg(ACM_OP_OPEN, 3, 0, 1, 0x0203), -1, "close 200"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.result) + " " + std::to_string(c.channel));
    // Accepting rows leave a channel behind in the table; without this reset it would show up in
    // the check of the next row.
    std::memset(agent_->channels, 0, sizeof agent_->channels);
    calls_.seen.clear();
    calls_.open_result = c.result;
    calls_.open_session = c.session;
    calls_.window = c.window;
    EXPECT_EQ(receive(msg(ACM_OP_OPEN, 0, 0, 1, c.channel, http)), 0);
    std::vector<Bytes> expected;
    if (!c.answer.empty()) expected.push_back(c.answer);
    EXPECT_EQ(sent(), expected);
    // The link remembers the channel of the latest open whatever the outcome, so this holds for
    // refused rows too.
    EXPECT_EQ(hq_acm_connect_channel, c.channel);
    // The whole table is walked, not just the expected entry, so a channel written to a wrong
    // index is caught as well.
    for (int i = 0; i < ACM_MODULE_SESSIONS; ++i) {
      EXPECT_EQ(agent_->channels[i], i == c.stored_at ? c.channel : 0) << i;
    }
    ASSERT_FALSE(calls_.seen.empty());
    EXPECT_EQ(calls_.seen.size(), c.closed != nullptr ? 2u : 1u);
    if (c.closed != nullptr) {
      EXPECT_EQ(calls_.seen.back(), c.closed);
    }
    // The "ch=0" part shows that the link stores the channel only after the module has answered,
    // not before asking it.
    if (c.channel == 0x0203) {
      EXPECT_EQ(calls_.seen.front(), "open http 3 ch=0");
    }
  }
  // Channel 0 names no channel: refused before the module sees the open.
  calls_.seen.clear();
  EXPECT_EQ(receive(msg(ACM_OP_OPEN, 0, 0, 1, 0, http)), 0);
  EXPECT_EQ(sent(), (std::vector<Bytes>{msg(ACM_OP_OPEN, 1, 0, 1, 0)}));
  EXPECT_TRUE(calls_.seen.empty());
  // A name longer than the payload, and numeric mode without open: refused.
  EXPECT_EQ(receive(msg(ACM_OP_OPEN, 0, 0, 1, 5, {9, 'x'})), 0);
  // The name of the message before claims 9 characters where one is left. Its refusal is still
  // uncollected, so the sent() below returns both answers together.
  net().ui_mode = 2;
  EXPECT_EQ(receive(msg(ACM_OP_OPEN, 0, 0, 1, 5, {0, 1, 80, 0})), 0);
  EXPECT_EQ(sent(),
            (std::vector<Bytes>{msg(ACM_OP_OPEN, 1, 0, 1, 5), msg(ACM_OP_OPEN, 1, 0, 1, 5)}));
}

TEST_F(OperationalTest, SessionDataCloseAndFlowControl) {
  // The channel is written straight into the table instead of going through an open. The link maps
  // the 16-bit channel of a message back to the table index, which is why the module sees session
  // 3 for 0x0203.
  agent_->channels[3] = 0x0203;
  EXPECT_EQ(receive(msg(ACM_OP_DATA, 0, 0, 1, 0x0203, {'h', 'i'})), 0);
  EXPECT_EQ(receive(msg(ACM_OP_DATA, 0, 0, 1, 0x0999, {'x'})), 0);  // unknown: ignored
  EXPECT_EQ(receive(msg(ACM_OP_FLOW, 1, 0, 1, 0x0203)), 0);
  EXPECT_TRUE(sent().empty());
  // A failed write closes the session with a close notice; 15 keeps the link.
  calls_.input_result = ACM_WRITE_FAILED;
  EXPECT_EQ(receive(msg(ACM_OP_DATA, 0, 0, 1, 0x0203, {'y'})), 0);
  EXPECT_EQ(sent(), std::vector<Bytes>{msg(ACM_OP_CLOSE, 0, 0, 1, 0x0203)});
  EXPECT_EQ(agent_->channels[3], 0);
  // The failed write above freed this entry, so it is set again for the next case. This time the
  // module's result is passed on as the dispatcher's return value, while the session is closed
  // with a notice just the same.
  agent_->channels[3] = 0x0203;
  calls_.input_result = ACM_FAILED;
  EXPECT_EQ(receive(msg(ACM_OP_DATA, 0, 0, 1, 0x0203, {'z'})), ACM_FAILED);
  EXPECT_EQ(sent().size(), 1u);
  // The server's close frees the channel; an unknown one is answered.
  agent_->channels[4] = 0x0304;
  EXPECT_EQ(receive(msg(ACM_OP_CLOSE, 0, 0, 1, 0x0304)), 0);
  EXPECT_EQ(agent_->channels[4], 0);
  EXPECT_TRUE(sent().empty());
  EXPECT_EQ(receive(msg(ACM_OP_CLOSE, 0, 0, 1, 0x0777)), 0);
  EXPECT_EQ(sent(), std::vector<Bytes>{msg(ACM_OP_CLOSE, 0, 0, 1, 0x0777)});
  // Neither the data for 0x0999 nor the close for 0x0777 appears in this list: a channel that is
  // not in the table never reaches the module.
  EXPECT_EQ(calls_.seen,
            (std::vector<std::string>{"input 3 hi", "control 3 1", "input 3 y", "close 3 ch=0",
                                      "input 3 z", "close 3 ch=0", "close 4 ch=0"}));
}

TEST_F(OperationalTest, NewKeyRekeysBothDirectionsAndIsAcknowledgedUnderIt) {
  Bytes key(33);
  for (int i = 0; i < 33; ++i)
    key[static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(0x50 + i);
  // The first pass sends 33 bytes whose last byte, 4, is no accepted kind; the second cuts the key
  // to 31 bytes. Both are dropped without an acknowledgement and without ending the link.
  for (std::uint8_t ignored_kind : {std::uint8_t{4}, std::uint8_t{2}}) {
    key[32] = ignored_kind == 4 ? 4 : 0;
    Bytes bad = key;
    if (ignored_kind == 2) bad.resize(31);
    EXPECT_EQ(receive(msg(ACM_OP_KEY, 0, 0, 0, 0, bad)), 0);
    EXPECT_TRUE(sent().empty());
  }
  // A 32-byte key has no kind byte and is taken as AES-128. With 33 bytes the last one chooses: 3
  // for AES-256, 2 for AES-128. The rows run on one link, so each new key replaces that of the row
  // before.
  struct Case {
    std::size_t length;
    std::uint8_t kind_byte;
    int kind;
  } cases[] = {
      {32, 0, HQ_KEY_KIND_AES128}, {33, 3, HQ_KEY_KIND_AES256}, {33, 2, HQ_KEY_KIND_AES128}};
  for (const Case& c : cases) {
    Bytes k(key.begin(), key.begin() + static_cast<std::ptrdiff_t>(c.length));
    if (c.length == 33) k[32] = c.kind_byte;
    EXPECT_EQ(receive(msg(ACM_OP_KEY, 0, 0, 0, 0, k)), 0);
    // The peer switches to the same key on its chain; the ack opens only so.
    pxp_setkey(&peer_, k.data(), c.kind);
    EXPECT_EQ(sent(), std::vector<Bytes>{msg(ACM_OP_KEY, 0, 0, 0, 0)}) << c.length;
  }
}

TEST_F(OperationalTest, CommandsNeedACommandVersionAndTheirFixedFields) {
  // Attached third, so it has index 2, which the next message addresses. A module may be attached
  // without UI callbacks.
  AcmModule* quiet = hq_acm_attach_module(3, 1, "quiet", &kNoCommandConf, nullptr, &net(), nullptr);
  ASSERT_NE(quiet, nullptr);
  // The refusal is returned to the caller of the dispatcher, and the module does not become
  // addressed by it.
  EXPECT_EQ(receive(msg(ACM_OP_COMMAND, 0, 0, 2, 0, {1, 0, 0, 0, 0, 7, 0, 0, 0, 0})), ACM_REFUSED);
  EXPECT_EQ(quiet->addressed, 0);
  // An empty payload, a kind 1 command one byte shorter than the ten-byte one above, and a kind 2
  // chunk of four bytes where the later one below has six. Each is answered with notice 30 and the
  // link goes on.
  const Bytes shorts[] = {{}, {1, 0, 0, 0, 0, 7, 0, 0, 0}, {2, 7, 0, 0}};
  for (const Bytes& p : shorts) {
    EXPECT_EQ(receive(msg(ACM_OP_COMMAND, 0, 0, 1, 0, p)), 0);
    EXPECT_EQ(sent(), std::vector<Bytes>{msg(ACM_OP_NOTICE, 30, 0, 1, 0)}) << p.size();
  }
  // A first chunk: its id (0x12A) is taken behind the four unused bytes; its
  // one-byte body is then too short for a command (430).
  EXPECT_EQ(receive(msg(ACM_OP_COMMAND, 0, 0, 1, 0, {3, 9, 9, 9, 9, 0x2A, 1, 0, 0, 0, 'a'})), 0);
  EXPECT_EQ(sent(), std::vector<Bytes>{msg(ACM_OP_NOTICE, 30, 0, 1, 0)});
  EXPECT_EQ(agent_->command_id, 0u) << "the failed command's id is cleared";
  // A later chunk (id 43) with no transfer open is ignored.
  EXPECT_EQ(receive(msg(ACM_OP_COMMAND, 0, 0, 1, 0, {2, 0x2B, 0, 0, 0, 0})), 0);
  EXPECT_TRUE(sent().empty());
  // Five commands went to the agent in this test, yet the value ends at 1.
  EXPECT_EQ(agent_->addressed, 1);
}

TEST_F(OperationalTest, NoticesReportStatesAndTakeTheirFields) {
  EXPECT_EQ(receive(msg(ACM_OP_NOTICE, 0, 0, 1, 0, {ACM_NOTICE_ADDED})), 0);
  // The byte behind the notice code is kept as the module's feature. This notice only marks the
  // heartbeat as wanted; no state line for it appears in the callback list.
  EXPECT_EQ(receive(msg(ACM_OP_NOTICE, 0, 0, 1, 0, {ACM_NOTICE_STATUS_REQUEST, 0x5A})), 0);
  EXPECT_EQ(agent_->heartbeat_state, ACM_HEARTBEAT_WANTED);
  EXPECT_EQ(agent_->feature, 0x5A);
  // Cookie: fits, longer than the module takes, longer than the payload.
  EXPECT_EQ(receive(msg(ACM_OP_NOTICE, 0, 0, 1, 0, {5, 2, 3, 'a', 'b', 'c'})), 0);
  EXPECT_EQ(receive(msg(ACM_OP_NOTICE, 0, 0, 1, 0, {5, 2, 9, 'a'})), 0);
  EXPECT_EQ(receive(msg(ACM_OP_NOTICE, 0, 0, 1, 0, {5, 2, 5, 'a'})), 0);
  EXPECT_EQ(log_.lines(), (std::vector<std::string>{"3 Invalid HQ cookie", "3 Invalid HQ cookie"}));
  // A sub-module's domain notice: token, then at once the feature byte.
  EXPECT_EQ(receive(msg(ACM_OP_NOTICE, 0, 0, 1, 0, {5, 3, 9, 3, 0, 't', 'k', 0, 0x77})), 0);
  EXPECT_EQ(agent_->feature, 0x77);
  // Without a feature byte nothing behind the token is taken.
  agent_->feature = 0;
  // The state, 10 this time, is still reported although the message ends with the token.
  EXPECT_EQ(receive(msg(ACM_OP_NOTICE, 0, 0, 1, 0, {5, 3, 10, 3, 0, 't', 'k', 0})), 0);
  EXPECT_EQ(agent_->feature, 0);
  // The master's notice: token, logo, 2-byte reserved field, feature byte.
  hq_acm_features = 0x01;
  EXPECT_EQ(receive(msg(ACM_OP_NOTICE, 0, 0, 0, 0, {5, 3, 9,   2,   0,   'k', 0,   5, 1, 0,
                                                    0, 0, 'a', '.', 'p', 'n', 'g', 0, 0, 0xC3})),
            0);
  // The master's feature byte goes into the top byte of the global word and leaves the lower bits
  // alone: 0x01 with 0xC3 becomes 0xC3000001. The agent's byte went to its own feature field
  // instead.
  EXPECT_EQ(hq_acm_features, 0xC3000001u);
  EXPECT_EQ(calls_.seen, (std::vector<std::string>{"state 1 8", "cookie abc", "state 1 9",
                                                   "state 1 10", "state 0 9"}));
  // Removal of the owner: state 13, link ends in state 17 with 9.
  EXPECT_EQ(receive(msg(ACM_OP_NOTICE, 0, 0, 0, 0, {ACM_NOTICE_DELETED})), ACM_DISABLED);
  EXPECT_EQ(net().state, ACM_STATE_REFUSED);
  EXPECT_EQ(hq_acm_appliance_disabled, -1);
  EXPECT_EQ(master_->addressed, 0);
  // This variable is global and TearDown clears only the module table, so -1 would otherwise carry
  // over into the tests that follow.
  hq_acm_appliance_disabled = 0;
}

TEST_F(OperationalTest, AnswersToTheModulesOwnRequests) {
  // Slave connect accepted / refused.
  EXPECT_EQ(receive(msg(ACM_OP_SLAVE_CONNECT, 0, 0, 1, 0)), 0);
  EXPECT_EQ(agent_->slave_state, ACM_SLAVE_CONNECTED);
  EXPECT_EQ(receive(msg(ACM_OP_SLAVE_CONNECT, 2, 0, 1, 0)), 0);
  EXPECT_EQ(agent_->slave_state, ACM_SLAVE_REJECTED);
  // A refused remote connection closes the session and frees its channel.
  agent_->channels[5] = 0x8005;
  EXPECT_EQ(receive(msg(ACM_OP_REMOTE_CONNECT, 3, 0, 1, 0x8005)), 0);
  EXPECT_EQ(agent_->channels[5], 0);
  // Datagrams: data "ab", source of 8 bytes, optional destination.
  const Bytes src = {8, 1, 0, 80, 10, 0, 0, 1};
  // In datagram messages the header's channel field holds the length of the data, here 2, and the
  // address records follow directly behind it. Each record starts with a length byte that counts
  // itself.
  Bytes p = {'a', 'b'};
  p.insert(p.end(), src.begin(), src.end());
  EXPECT_EQ(receive(msg(ACM_OP_DATAGRAM_SHORT, 0, 0, 1, 2, p)), 0);
  Bytes with_dst = p;
  with_dst.insert(with_dst.end(), {2, 0});
  EXPECT_EQ(receive(msg(ACM_OP_DATAGRAM, 0, 0, 1, 2, with_dst)), 0);
  const Bytes bad_src = {'a', 'b', 9, 1, 0, 80, 10, 0, 0, 1};  // claims more than is left
  // The destination claims 5 bytes and has 2. Together with the source that claims 9 of 8, and the
  // data length 3 over a 2-byte payload, this gives the three "bad datagram" lines; none of them
  // reaches the module.
  Bytes bad_dst = p;
  bad_dst.insert(bad_dst.end(), {5, 0});
  EXPECT_EQ(receive(msg(ACM_OP_DATAGRAM, 0, 0, 1, 2, bad_src)), 0);
  EXPECT_EQ(receive(msg(ACM_OP_DATAGRAM, 0, 0, 1, 2, bad_dst)), 0);
  EXPECT_EQ(receive(msg(ACM_OP_DATAGRAM, 0, 0, 1, 3, {'a', 'b'})), 0);
  // A non-zero status makes this the answer to a datagram the module sent, reported as an ack for
  // session -3 with status 4, not as incoming data.
  EXPECT_EQ(receive(msg(ACM_OP_DATAGRAM, 4, 0, 1, 0)), 0);
  EXPECT_EQ(log_.lines(),
            (std::vector<std::string>{"7 Agent rejected", "3 Received bad datagram",
                                      "3 Received bad datagram", "3 Received bad datagram"}));
  EXPECT_EQ(calls_.seen, (std::vector<std::string>{"ack -1 0", "ack -1 2", "ack 5 3",
                                                   "close 5 ch=32773", "datagram ab src=8 dst=-",
                                                   "datagram ab src=8 dst=2", "ack -3 4"}));
  EXPECT_TRUE(sent().empty());
}

// --- channel operations ----------------------------------------------------------

TEST_F(OperationalTest, ChannelMessagesHaveTheirExactBytes) {
  agent_->channels[2] = 0x0102;
  // The arguments after the session are the result, the window and the flags. Flags of 0 go out as
  // 1 and the window of 20 as 14 00, the same form as the dispatcher's own accept.
  EXPECT_EQ(hq_acm_ui_open_ack(agent_, 2, 0, 20, 0), 0);
  EXPECT_EQ(hq_acm_ui_control(agent_, 2, 0), 0);
  EXPECT_EQ(hq_acm_ui_open_ack(agent_, 9, 0, 0, 0), 1);  // no channel
  EXPECT_EQ(hq_acm_ui_control(agent_, 200, 0), 1);       // outside the table
  // Output is sent from the caller's buffer, so the data must have room in front for the header
  // and the record start, and room behind for the record end. The pointer passed in is that of the
  // data, not of the buffer.
  Bytes data(ACM_ROOM_FRONT + ACM_HEADER_SIZE + 3 + ACM_ROOM_BACK + 300, 0);
  std::uint8_t* d = data.data() + ACM_ROOM_FRONT + ACM_HEADER_SIZE;
  std::memcpy(d, "xyz", 3);
  EXPECT_EQ(hq_acm_ui_deliver_output(agent_, 2, d, 3), 0);
  EXPECT_EQ(hq_acm_dynrly_notify(agent_, 0x11), 0);
  EXPECT_EQ(sent(), (std::vector<Bytes>{msg(ACM_OP_OPEN, 0, 1, 1, 0x0102, {0x14, 0x00}),
                                        msg(ACM_OP_FLOW, 0, 0, 1, 0x0102),
                                        msg(ACM_OP_DATA, 0, 0, 1, 0x0102, {'x', 'y', 'z'}),
                                        msg(ACM_OP_COMMAND, 0, 0, 1, 0, {2, 0x11})}));
  // End of output: the channel is freed before close runs, the notice
  // carries the old id; no notice for a session without a channel.
  EXPECT_EQ(hq_acm_ui_deliver_output(agent_, 2, d, 0), 0);
  EXPECT_EQ(hq_acm_ui_deliver_output(agent_, 6, d, -1), 0);
  EXPECT_EQ(sent(), std::vector<Bytes>{msg(ACM_OP_CLOSE, 0, 0, 1, 0x0102)});
  EXPECT_EQ(calls_.seen, (std::vector<std::string>{"close 2 ch=0", "close 6 ch=0"}));
  // A refusal frees the channel.
  agent_->channels[2] = 0x0102;
  // Result 6 becomes status 2 on the wire, the same mapping as for a module that refuses directly
  // in its open callback.
  EXPECT_EQ(hq_acm_ui_open_ack(agent_, 2, 6, 0, 0), 0);
  EXPECT_EQ(agent_->channels[2], 0);
  EXPECT_EQ(sent(), std::vector<Bytes>{msg(ACM_OP_OPEN, 2, 0, 1, 0x0102)});
  net().state = ACM_STATE_SYNC_SENT;
  EXPECT_EQ(hq_acm_dynrly_notify(agent_, 1), ACM_OFFLINE);
  EXPECT_TRUE(sent().empty());
}

TEST_F(OperationalTest, DisconnectMessageCarriesReasonAndValue) {
  // The payload is F0 01, the reason, a zero byte and the value as four little-endian bytes.
  // 0x01020304 therefore goes out as 04 03 02 01, a value that shows the byte order where 120
  // alone would not. The header carries the index of the module passed in.
  struct Case {
    AcmModule* module;
    std::uint8_t reason;
    int value;
    Bytes payload;
  } cases[] = {
      {master_, ACM_DISCONNECT_RESTART, 120, {0xF0, 1, 1, 0, 120, 0, 0, 0}},
      {master_, ACM_DISCONNECT_REBOOT, 120, {0xF0, 1, 3, 0, 120, 0, 0, 0}},
      {master_, ACM_DISCONNECT_STOP, 0, {0xF0, 1, 4, 0, 0, 0, 0, 0}},
      {master_, ACM_DISCONNECT_RECONNECT, 120, {0xF0, 1, 5, 0, 120, 0, 0, 0}},
      {agent_, 9, 0x01020304, {0xF0, 1, 9, 0, 4, 3, 2, 1}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(send_disconnect(c.module, c.reason, c.value), 0);
    EXPECT_EQ(sent(), std::vector<Bytes>{msg(ACM_OP_COMMAND, 0, 0,
                                             static_cast<std::uint8_t>(c.module->index), 0,
                                             c.payload)})
        << int{c.reason};
  }
  // Without keys nothing can go out, and the caller hears so.
  net().cipher = nullptr;
  EXPECT_EQ(send_disconnect(master_, ACM_DISCONNECT_STOP, 0), 1);
  EXPECT_TRUE(sent().empty());
}

TEST_F(OperationalTest, DatagramTrailersAndOversizedAddresses) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(502);
  a.sin_addr.s_addr = htonl(0x0A000001);
  // The wire form of the address above: total length 8, kind 1, port 502 as 01 F6 in network
  // order, then the four address bytes.
  const Bytes src = {8, 1, 0x01, 0xF6, 10, 0, 0, 1};
  Bytes s(src), t = {2, 0};
  Bytes data(ACM_ROOM_FRONT + ACM_HEADER_SIZE + 2 + ACM_ROOM_BACK + 400, 0);
  std::uint8_t* d = data.data() + ACM_ROOM_FRONT + ACM_HEADER_SIZE;
  const auto* source = reinterpret_cast<const UiAddress*>(s.data());
  const auto* dest = reinterpret_cast<const UiAddress*>(t.data());
  // The trailer holds 3 and two further 16-bit little-endian fields. A positive timeout fills the
  // first of these, a negative one puts its magnitude in the second: -30 becomes 00 00 1E 00.
  // Without a destination the short opcode is used and the timeout is not sent at all.
  struct Case {
    int timeout;
    const UiAddress* destination;
    Bytes trailer;
  } cases[] = {
      {-30, dest, {0x03, 0x00, 0x00, 0x00, 0x1E, 0x00}},
      {30, dest, {0x03, 0x00, 0x1E, 0x00, 0x00, 0x00}},
      {30, nullptr, {}},
  };
  for (const Case& c : cases) {
    // The data is written again for each row, because the send works in this buffer and the bytes
    // need not survive it.
    std::memcpy(d, "hi", 2);
    EXPECT_EQ(hq_acm_ui_send_datagram(agent_, source, c.destination, nullptr, 2, c.timeout, d, 2),
              0);
    Bytes payload = {'h', 'i'};
    payload.insert(payload.end(), c.trailer.begin(), c.trailer.end());
    payload.insert(payload.end(), src.begin(), src.end());
    if (c.destination != nullptr) payload.insert(payload.end(), {2, 0, 0});
    const std::uint8_t op = c.destination != nullptr ? ACM_OP_DATAGRAM : ACM_OP_DATAGRAM_SHORT;
    EXPECT_EQ(sent(), std::vector<Bytes>{msg(op, 0, 0, 1, 2, payload)}) << c.timeout;
  }
  // Any address of 128 bytes or more: 6 and nothing sent.
  const UiAddress* big =
      make_ui_address(reinterpret_cast<const sockaddr*>(&a), std::string(200, 'n').c_str());
  ASSERT_EQ(big->length, 128);
  // The long address is tried in each position of a datagram, then in a remote connect and in a
  // remote server request, since each call has to check its own addresses. The five refusals leave
  // a single log line.
  EXPECT_EQ(hq_acm_ui_send_datagram(agent_, big, dest, nullptr, 0, 0, d, 2), ACM_BUSY);
  EXPECT_EQ(hq_acm_ui_send_datagram(agent_, source, big, nullptr, 0, 0, d, 2), ACM_BUSY);
  EXPECT_EQ(hq_acm_ui_send_datagram(agent_, source, dest, big, 0, 0, d, 2), ACM_BUSY);
  EXPECT_EQ(hq_acm_ui_connect_remote(agent_, 1, big, source, 0, 15, 10), ACM_BUSY);
  EXPECT_EQ(hq_acm_ui_create_remote_server(agent_, big, 1, 1, 0, 0), ACM_BUSY);
  EXPECT_TRUE(sent().empty());
  EXPECT_EQ(log_.lines(), std::vector<std::string>{"3 Oversize datagram"});
}

TEST_F(OperationalTest, RemoteRequestsAllocateChannelIdsThroughTheCounter) {
  const Bytes r = {2, 0}, l = {8, 1, 0, 80, 127, 0, 0, 1};
  const auto* remote = reinterpret_cast<const UiAddress*>(r.data());
  const auto* local = reinterpret_cast<const UiAddress*>(l.data());
  // The channel id is made of a counter in the high byte and the session in the low byte, so
  // counter 128 and session 5 give 0x8005. In the payload 15 and 30 are little-endian 16-bit
  // values, and the remote address comes before the local one.
  EXPECT_EQ(hq_acm_ui_connect_remote(agent_, 5, remote, local, 4, 15, 30), 0);
  Bytes payload = {15, 0, 30, 0, 5, 0, 2, 0};
  payload.insert(payload.end(), l.begin(), l.end());
  EXPECT_EQ(sent(), std::vector<Bytes>{msg(ACM_OP_REMOTE_CONNECT, 0, 0, 1, 0x8005, payload)});
  EXPECT_EQ(agent_->channels[5], 0x8005);
  EXPECT_EQ(hq_acm_connect_channel, 0x8005);
  // Request 128 uses counter 255, request 129 counter 128 again.
  for (int i = 2; i <= 129; ++i) {
    ASSERT_EQ(hq_acm_ui_connect_remote(agent_, 5, remote, local, 0, 15, 30), 0);
    const int counter = agent_->channels[5] >> 8;
    if (i == 128) {
      EXPECT_EQ(counter, 255);
    }
    if (i == 129) {
      EXPECT_EQ(counter, 128);
    }
  }
  // Discards the 128 connect messages of the loop so that the next check sees only the server
  // request. They still have to be opened, to keep the peer's chain in step.
  sent();
  // Server requests take their id from this separate global, which goes out unchanged in the
  // header. It is set back to 0 at the end because it outlives the fixture.
  hq_acm_create_server_channel = 0x0410;
  EXPECT_EQ(hq_acm_ui_create_remote_server(agent_, local, 7, 3, 0, 60), 0);
  Bytes srv = {3, 0, 60, 0, 7, 0, 1, 0};
  srv.insert(srv.end(), l.begin(), l.end());
  EXPECT_EQ(sent(), std::vector<Bytes>{msg(ACM_OP_REMOTE_SERVER, 0, 0, 1, 0x0410, srv)});
  hq_acm_create_server_channel = 0;
}

// --- address records ---------------------------------------------------------------

TEST(UiAddressTest, EncodingsParsingAndPrinting) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(502);
  a.sin_addr.s_addr = htonl(0x0A000001);
  const auto* sa = reinterpret_cast<const sockaddr*>(&a);
  std::uint8_t out[8];
  ASSERT_EQ(encode_ui_sockaddr(out, sa), 8);
  EXPECT_EQ(brv_test::to_hex(out, 8),
            brv_test::to_hex(brv_test::from_hex("080101F60A000001").data(), 8));
  // A family other than IPv4 becomes a two-byte record of length 2 and kind 0. Parsing that yields
  // 0, meaning no socket address, where an IPv4 record yields 16.
  sockaddr other{};
  other.sa_family = AF_UNIX;
  ASSERT_EQ(encode_ui_sockaddr(out, &other), 2);
  EXPECT_EQ(out[0], 2);
  EXPECT_EQ(out[1], 0);
  sockaddr_in back{};
  EXPECT_EQ(parse_ui_address(reinterpret_cast<const UiAddress*>(out), &back, nullptr), 0);

  // A name record is total length 8, kind 3, port 80 as 00 50, the name's length 3 and the
  // characters of "plc".
  const UiAddress* named = make_ui_address_name("plc", 80, nullptr);
  EXPECT_EQ(brv_test::to_hex(named, named->length), "0803005003706c63");
  named = make_ui_address_name(std::string(130, 'h').c_str(), 1, "text");
  EXPECT_EQ(named->body[2], UI_ADDRESS_MAX_HOST);
  EXPECT_LE(named->length, UI_ADDRESS_MAX);

  // Both results are held at once and checked after the second call, so two calls in a row must
  // not share a buffer. The name adds a length byte and its characters: 8 + 1 + 4 = 13.
  const UiAddress* first = make_ui_address(sa, "pump");
  const UiAddress* second = make_ui_address(sa, nullptr);
  EXPECT_EQ(first->length, 13);
  EXPECT_EQ(second->length, 8);
  // Starts as a non-null dummy that is never dereferenced, so the null found below must have been
  // written by the parser.
  const std::uint8_t* name = reinterpret_cast<const std::uint8_t*>(1);
  EXPECT_EQ(parse_ui_address(second, &back, &name), 16);
  EXPECT_EQ(name, nullptr);  // exactly 8 bytes: no name
  EXPECT_EQ(parse_ui_address(first, &back, &name), 16);
  ASSERT_NE(name, nullptr);
  // The returned pointer is to the name's length byte; the characters follow it, and the length,
  // not a terminator, bounds them.
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(name + 1), name[0]), "pump");
  EXPECT_EQ(back.sin_family, AF_INET);
  EXPECT_EQ(back.sin_port, a.sin_port);
  EXPECT_EQ(back.sin_addr.s_addr, a.sin_addr.s_addr);
  // The third call overwrites the first result.
  const UiAddress* third = make_ui_address(sa, "x");
  EXPECT_EQ(third, first);
  EXPECT_EQ(first->length, 10);
  const UiAddress* cut = make_ui_address(sa, std::string(200, 'n').c_str());
  EXPECT_EQ(cut->length, 128);
  // The name is cut so that the record stays at 128 bytes: 8 for the address, 1 for the name's
  // length and 119 characters out of 200.
  EXPECT_EQ(cut->body[6], 119);

  // All eight bytes are there, but the record claims only 7, one too few for an IPv4 address, and
  // the claimed length decides.
  const std::uint8_t short_ipv4[8] = {7, 1, 0, 80, 1, 2, 3, 4};
  EXPECT_EQ(parse_ui_address(reinterpret_cast<const UiAddress*>(short_ipv4), &back, nullptr), 0);
  // A record of its length byte alone, the last byte of its buffer: nothing
  // behind it is read (the address sanitizer sees a read of the kind byte).
  const auto lone = std::make_unique<std::uint8_t[]>(1);
  lone[0] = 1;
  EXPECT_EQ(parse_ui_address(reinterpret_cast<const UiAddress*>(lone.get()), &back, nullptr), 0);
  const char* p1 = prt_ui_sockaddr(sa);
  const char* p2 = prt_ui_address(named);
  EXPECT_STREQ(p1, "10.0.0.1:502");
  EXPECT_STREQ(p2, "??");
  EXPECT_STREQ(prt_ui_address(second), "10.0.0.1:502");
}

}  // namespace
