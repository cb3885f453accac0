// Remote-user sessions through the real link in its operational state: the
// session protocol's messages go in as the server sends them, what the
// appliance answers is opened as the server would. The agent has one device
// relay, so that sessions open (its relay list is left to the relays' test). Shown: the open results (index, PIN, relay access,
// malformed payloads, nothing to announce), the version records, exclusive
// agents (busy, busy notice, take-over), peer notices both ways, the end of a
// session and of an unknown one, ping and ICMP echo with their bounds, the
// bounded host-address list, and the status line; the status report's list
// of sessions and its session end; relay lists, TCP relays with their hack
// codes and transparent sources, and server relays (offers, answers, the
// connection limit, the peer check, datagrams, the FTP data listener).
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <vector>

#include "agents/agent_manager.h"
#include "agents/agent_sessions.h"
#include "agents/agent_status.h"
#include "agents/ping_target.h"
#include "core/approval.h"
#include "core/lib/test_hooks.h"
#include "core/net/ifaces.h"
#include "core/net/ios.h"
#include "core/lib/kx_alloc.h"
#include "crypto/hq_crypto.h"
#include "link/acm_message.h"
#include "link/acm_module.h"
#include "link/event_log.h"
#include "agents/agents.h"
#include "link/test_hooks.h"
#include "tests/crypto/tls_test_util.h"
#include "tests/agents/relay_fixture.h"
#include "tests/link/link_messages.h"
#include "tests/support/test_support.h"

namespace {

using link_messages::Bytes;
using link_messages::msg;

const std::uint8_t kKey[16] = {3, 1, 4, 1, 5, 9, 2, 6, 5, 3, 5, 8, 9, 7, 9, 3};
const ModuleConfApi kConf{};
// The opcode that goes first in the messages these tests build or expect. After it msg takes the
// status, the command, the session and the channel, then the payload if there is one.
constexpr std::uint8_t kOp = ACM_OP_DYNAMIC_RELAY;

std::vector<std::string> g_events;  // "code source text"
// A null source is written as "-", so a line always has its three parts: code 20 with source "ann"
// and text "ws1" becomes "20 ann ws1". The lines pile up in g_events in the order they were
// logged, which lets a test check order as well as content.
void observe_event(int code, const char* source, const char* text) {
  g_events.push_back(std::to_string(code) + " " + (source != nullptr ? source : "-") + " " + text);
}

// A length byte followed by the characters, with no terminator: "ann" becomes 3, 'a', 'n', 'n'.
// The length is cut to one byte, so a string must stay within 255 characters.
Bytes field(const std::string& s) {
  Bytes b(s.size() + 1);
  b[0] = static_cast<std::uint8_t>(s.size());
  std::memcpy(b.data() + 1, s.data(), s.size());
  return b;
}

// The open payload: PIN, client, user, a skipped field, the version block.
Bytes open_payload(const std::string& client, const std::string& user, int version, const std::string& pin = "") {
  // An empty name still takes one zero length byte. "ws1" and "ann" without a PIN give 0, 3 "ws1",
  // 3 "ann", 1 "x", and then the version block.
  std::string text;
  for (const std::string& f : {pin, client, user, std::string("x")}) {
    text += static_cast<char>(f.size());
    text += f;
  }
  // A negative version leaves the block out, which is how a test plays a client that sends none.
  // The literal is built with an explicit count of 6 because it holds zero bytes that would
  // otherwise end it; the sixth byte is the literal's own terminator.
  if (version >= 0) text += std::string("\x06", 1) + static_cast<char>(version) + std::string("\x01\0\0\0\x02", 6);
  return Bytes(text.begin(), text.end());
}

class AgentSessionsTest : public ::testing::Test {
 protected:
  // Builds one operational link, a master module and one approved agent by hand. A test passes a
  // message in with receive, tx_ captures what the appliance transmits, and sent opens it with
  // peer_. Later calls of sent show what came since the previous one, so leftovers have to be
  // fetched before an exact comparison.
  void SetUp() override {
    // Taken before anything else is set up, so a tracked block that the set-up or the test leaves
    // alive shows in the comparison at the end of TearDown.
    blocks_ = KX_alloc_test_live_blocks();
    link_messages::start_operational(&link_, &ctx_, &peer_, kKey);
    // A process-wide setting that OpenResults changes from case to case. TearDown puts the old
    // value back, or the next test would start with the wrong access.
    saved_access_ = hq_access;
    hq_access = HQ_ACCESS_VIRTUAL;
    // The master module has no agent behind it. Sessions opened on module 0 belong to it and count
    // as master sessions, in contrast to those opened on agent_module().
    master_ = hq_acm_attach_module(0x9002, 1, "master", &kConf, nullptr, &link_.net, nullptr);
    acm_master_module = master_;
    // Comes zeroed from the tracked allocator, as do the parts hung on it, because TearDown gives
    // them back through KX_free and agent_free_started_parts. A string literal or a new'd object
    // in one of these pointers would break that.
    agent_ = static_cast<DeviceAgent*>(KX_calloc(1, sizeof(DeviceAgent)));
    agent_->name = KX_strdup("plc");
    agent_->status = &status_;
    agent_->flags = AGENT_FLAG_APPROVED;
    // The process id is the upper half of the agent's relay keys: pid 7 and relay number 0 make
    // 0x00070000, the key the relay tests open with.
    agent_->pid = 7;
    agent_->index = 0;
    auto* relay = static_cast<AgentRelay*>(KX_calloc(1, sizeof(AgentRelay)));
    relay->kind = AGENT_RELAY_DEVICE;
    relay->connection_limit = 2;
    relay->local_address = KX_strdup("10.0.0.5:502");
    agent_->agent_relays = relay;
    agent_->module = hq_acm_attach_module(0x9002, 1, "plc", &kConf, nullptr, &link_.net, agent_);
    hq_agent_table[0] = agent_;
    hq_agent_count = 1;
    // The list is a global that outlives the fixture, so lines from the test before have to go
    // before the observer is installed.
    g_events.clear();
    log_event_test_set_observer(observe_event);
  }
  // The order matters. Sessions end first, while the agent and the modules they refer to still
  // exist; then the agent leaves the table and is freed, and the module table is wiped. The two
  // counts are checked last, when nothing should hold a session or a block any more.
  void TearDown() override {
    dynrly_terminate_all();
    hq_agent_table[0] = nullptr;
    hq_agent_count = 0;
    agent_free_started_parts(agent_);
    KX_free(agent_->name);
    KX_free(agent_);
    std::memset(acm_module_table, 0, sizeof acm_module_table);
    acm_master_module = nullptr;
    hq_access = saved_access_;
    log_event_test_set_observer(nullptr);
    log_event_test_reset();
    EXPECT_EQ(hq_agent_remote_sessions, 0);
    EXPECT_EQ(KX_alloc_test_live_blocks(), blocks_) << "tracked blocks left behind";
  }

  // The result is about delivery and not about the request: refused and malformed requests also
  // return 0 here, and the refusal is found in what sent returns.
  int receive(const Bytes& m) { return link_messages::deliver(&link_.net, m); }
  // What was sent, but for relay lists (their bytes are the relays' tests').
  std::vector<Bytes> sent() {
    int failed = 0;
    std::vector<Bytes> out;
    for (Bytes& m : link_messages::open_records(&peer_, tx_.records(), &failed)) {
      // A relay list travels under the session-open command like the answer does, so the payload
      // tells them apart: two length bytes come first and the kind letter third. A bare answer has
      // no payload and fails the size test, which also keeps the read in bounds. The 'V' version
      // records are not in the set and stay in the result.
      const bool list = m[2] == DYNRLY_CMD_SESSION_OPEN && m.size() > ACM_HEADER_SIZE + 2 &&
                        std::strchr("DSUC", m[ACM_HEADER_SIZE + 2]) != nullptr;
      if (!list) out.push_back(m);
    }
    EXPECT_EQ(failed, 0);
    return out;
  }
  // Messages carry the module index in a single byte, hence the narrowing.
  std::uint8_t agent_module() const { return static_cast<std::uint8_t>(agent_->module->index); }
  // A session open on a module; what was sent in answer.
  std::vector<Bytes> open(std::uint8_t module, std::uint16_t word, const Bytes& payload) {
    // In an open the session byte holds the module, and the low byte of the word is the wanted
    // session index. The answer turns this round: it names the session and echoes the whole word
    // as its channel, so an open of index 2 is answered with session 2, channel 2.
    EXPECT_EQ(receive(msg(kOp, 0, DYNRLY_CMD_SESSION_OPEN, module, word, payload)), 0);
    return sent();
  }
  static Bytes answer(std::uint8_t status, std::uint8_t command, std::uint8_t session, std::uint16_t channel) {
    return msg(kOp, status, command, session, channel);
  }

  AcmLink link_{};
  hq_crypto_context ctx_{};
  hq_crypto_context peer_{};
  tls_test::TransmitCapture tx_;
  tls_test::LogCapture log_;
  std::uint32_t saved_access_ = 0;
  std::size_t blocks_ = 0;
  // The agent's status entry lives in the fixture and not on the heap, so a test can switch
  // agent-wide options through status_ and nothing has to free it.
  AgentStatusEntry status_{};
  AcmModule* master_ = nullptr;
  DeviceAgent* agent_ = nullptr;
};

TEST_F(AgentSessionsTest, OpenResults) {
  const Bytes good = open_payload("ws1", "ann", 0);
  // The length byte claims ten characters and two follow, so reading the PIN would run past the
  // payload.
  Bytes pin_overrun = {10, 'a', 'b'};
  struct Case {
    const char* what;
    std::uint16_t word;
    Bytes payload;
    std::uint32_t access;
    bool approved;
    std::uint8_t status;
  } cases[] = {
      {"index 10", 10, good, HQ_ACCESS_VIRTUAL, true, 8},
      {"a PIN", 2, open_payload("ws1", "ann", 0, "1234"), HQ_ACCESS_VIRTUAL, true, 8},
      {"no relay access", 2, good, HQ_ACCESS_RELAYS, true, 8},
      {"two bytes", 2, Bytes{0, 0}, HQ_ACCESS_VIRTUAL, true, 6},
      {"a PIN field past the end", 2, pin_overrun, HQ_ACCESS_VIRTUAL, true, 6},
      {"nothing to announce", 2, good, HQ_ACCESS_VIRTUAL, false, 7},
      {"accepted", 2, good, HQ_ACCESS_VIRTUAL, true, 0},
  };
  // The accepted case has to stay last: the refusals before it must leave no session, and the
  // checks after the loop look at the one it opened. Index 10 is just past the end, as index 9 is
  // opened elsewhere in these tests.
  for (const Case& c : cases) {
    hq_access = c.access;
    agent_->flags = c.approved ? AGENT_FLAG_APPROVED : 0;
    const std::uint8_t index = static_cast<std::uint8_t>(c.word & 0xFF);
    EXPECT_EQ(open(agent_module(), c.word, c.payload),
              std::vector<Bytes>{answer(c.status, DYNRLY_CMD_SESSION_OPEN, index, c.word)})
        << c.what;
    EXPECT_EQ(DynamicRelayActive(), c.status == 0 ? 1 : 0) << c.what;
  }
  // Of the six refusals the one with a PIN is logged, as event 22. The others leave no event, and
  // event 20 is the accepted open.
  EXPECT_EQ(g_events, (std::vector<std::string>{"22 ann ws1 (pin)", "20 ann ws1"}));
  // The bit number is the session index, so session 2 alone gives 4.
  EXPECT_EQ(agent_->session_mask, 1u << 2);
  char text[600];
  // The length leaves out the terminator: "remgw=ws1" and its newline are 10 characters,
  // "remusr=ann" and its newline 11.
  ASSERT_EQ(DynamicRelayStatus(agent_->module, text), 21);
  EXPECT_STREQ(text, "remgw=ws1\nremusr=ann\n");
  EXPECT_EQ(DynamicRelayStatus(nullptr, nullptr), 0) << "not a master session";
  EXPECT_EQ(hq_agent_remote_sessions, 1);

  // The same index again: the old session ends first, the new one opens.
  EXPECT_EQ(open(agent_module(), 2, open_payload("ws2", "bob", 0)),
            std::vector<Bytes>{answer(0, DYNRLY_CMD_SESSION_OPEN, 2, 2)});
  // Still one, because the session replaced under the same index was taken off the count before
  // the new one was added.
  EXPECT_EQ(hq_agent_remote_sessions, 1);
  ASSERT_EQ(DynamicRelayStatus(agent_->module, text), 21);
  EXPECT_STREQ(text, "remgw=ws2\nremusr=bob\n");
  EXPECT_EQ(g_events, (std::vector<std::string>{"22 ann ws1 (pin)", "20 ann ws1", "21 ann ws1", "20 bob ws2"}));
}

TEST_F(AgentSessionsTest, VersionRecordsAndMasterSession) {
  // Two records of eight bytes. Each starts with its own length, low byte first, and that length
  // counts the two length bytes too.
  const Bytes records = {8, 0, 'V', 4, 0, 0, 0, 0, 8, 0, 'T', 0, 1, 0, 0, 0};
  // The version records go out before the answer, and no relay list is looked for, since the
  // session belongs to the master module.
  EXPECT_EQ(open(0, 4, open_payload("ws1", "ann", 2)),
            (std::vector<Bytes>{msg(kOp, 0, DYNRLY_CMD_SESSION_OPEN, 4, 0, records),
                                answer(0, DYNRLY_CMD_SESSION_OPEN, 4, 4)}));
  EXPECT_EQ(DynamicRelayStatus(nullptr, nullptr), 1) << "a master session";
  // A session on the master module asks for its heartbeat as a side effect.
  EXPECT_EQ(master_->heartbeat_state, ACM_HEARTBEAT_WANTED);
  // Empty names get their stand-ins; no version block, no version records.
  const std::vector<Bytes> second = open(0, 5, open_payload("", "", -1));
  ASSERT_EQ(second.size(), 2u) << "a peer notice to the version-2 session, and the answer";
  EXPECT_EQ(second[0][2], DYNRLY_CMD_PEER);
  EXPECT_EQ(second[0][3], 4);
  EXPECT_EQ(second[1], answer(0, DYNRLY_CMD_SESSION_OPEN, 5, 5));
  char text[600];
  // With session 4 gone, the status can only describe session 5, the one whose names were empty.
  dynrly_terminate(dynrly_sessions[4], -1);
  (void)sent();
  ASSERT_GT(DynamicRelayStatus(nullptr, text), 0);
  EXPECT_STREQ(text, "remgw=[Tessen?]\nremusr=[User?]\n");
}

TEST_F(AgentSessionsTest, ExclusiveAgentBusyNoticeAndTakeOver) {
  // Has to be set before the first open, since that open makes session 1 the holder.
  agent_->flags |= AGENT_FLAG_EXCLUSIVE;
  const std::uint8_t m = agent_module();
  // Only the last message is compared, because a version-2 client gets its version records ahead
  // of the answer.
  ASSERT_EQ(open(m, 1, open_payload("ws1", "ann", 2)).back(), answer(0, DYNRLY_CMD_SESSION_OPEN, 1, 1));
  ASSERT_EQ(agent_->holding_session, dynrly_sessions[1]);
  // A version-1 client: 7.
  EXPECT_EQ(open(m, 2, open_payload("ws2", "bob", 1)).back(), answer(7, DYNRLY_CMD_SESSION_OPEN, 2, 2));
  // A version-2 client: the busy notice with the holder's names, no answer.
  const Bytes names = {3, 'w', 's', '1', 3, 'a', 'n', 'n'};
  // The refusal is a message of its own: status 3, the holder's client and user name, each behind
  // its length byte. No session is left at index 3, so the same index can be used for the
  // take-over that follows.
  EXPECT_EQ(open(m, 3, open_payload("ws3", "cy", 2)).back(), msg(kOp, 3, DYNRLY_CMD_AGENT_BUSY, 3, 0, names));
  EXPECT_EQ(dynrly_sessions[3], nullptr);
  // Take-over: the holder is told, the new session holds the agent.
  const std::vector<Bytes> out = open(m, 3 | DYNRLY_OPEN_TAKE_OVER, open_payload("ws3", "cy", 2));
  bool released = false;
  // Status 2 on the flow command, with the module index as channel, tells session 1 that it lost
  // the agent. It is searched for, as the other messages of the open surround it.
  for (const Bytes& b : out) released |= b == msg(kOp, 2, DYNRLY_CMD_FLOW, 1, m);
  EXPECT_TRUE(released) << "the holder got no release";
  EXPECT_EQ(out.back(), answer(0, DYNRLY_CMD_SESSION_OPEN, 3, 3 | DYNRLY_OPEN_TAKE_OVER));
  EXPECT_EQ(agent_->holding_session, dynrly_sessions[3]);
  // Bit 1 is gone and bit 3 is set: the agent moved from one session to the other and is not
  // shared.
  EXPECT_EQ(agent_->session_mask, 1u << 3);
  EXPECT_NE(agent_->agent_relays, nullptr) << "the relays stay for the new holder";
}

TEST_F(AgentSessionsTest, PeerNoticesBothWays) {
  const std::uint8_t m = agent_module();
  open(m, 1, open_payload("a", "u1", 2));
  open(m, 2, open_payload("b", "u2", 2));
  const std::vector<Bytes> third = open(m, 3, open_payload("c", "u3", 2));
  // {index, state 0, client, user, word count n + 1, n module indexes}
  auto notice = [&](std::uint8_t to, std::uint8_t about, char client, const std::string& user) {
    Bytes p = {about, 0, 1, static_cast<std::uint8_t>(client)};
    const Bytes u = field(user);
    p.insert(p.end(), u.begin(), u.end());
    const Bytes tail = {2, 0, m, 0};
    p.insert(p.end(), tail.begin(), tail.end());
    return msg(kOp, 0, DYNRLY_CMD_PEER, to, 0, p);
  };
  // The order is part of the check. Version records come first, then a pair for each session
  // already open, the old one told of the new and the new one of the old, and the answer comes
  // last.
  const std::vector<Bytes> want = {
      msg(kOp, 0, DYNRLY_CMD_SESSION_OPEN, 3, 0, {8, 0, 'V', 4, 0, 0, 0, 0, 8, 0, 'T', 0, 1, 0, 0, 0}),
      notice(1, 3, 'c', "u3"), notice(3, 1, 'a', "u1"), notice(2, 3, 'c', "u3"), notice(3, 2, 'b', "u2"),
      answer(0, DYNRLY_CMD_SESSION_OPEN, 3, 3)};
  EXPECT_EQ(third, want);
  ASSERT_EQ(receive(msg(kOp, 0, DYNRLY_CMD_SESSION_END, 2, 0)), 0);
  // State 1 means the session is gone, and names are no longer sent. Session 3 is told before
  // session 1. The client that ended its session gets no answer, unlike one that ends a session
  // that does not exist.
  EXPECT_EQ(sent(), (std::vector<Bytes>{msg(kOp, 0, DYNRLY_CMD_PEER, 3, 0, {2, 1}),
                                        msg(kOp, 0, DYNRLY_CMD_PEER, 1, 0, {2, 1})}));
  EXPECT_EQ(dynrly_sessions[2], nullptr);
  EXPECT_EQ(agent_->session_mask, (1u << 1) | (1u << 3));
  bool logged = false;
  // The zero duration holds because the session ends within its first second.
  for (const std::string& l : log_.lines()) logged |= l.find("Tessen disconnected: u2 @ b (duration: 00:00:00)") != std::string::npos;
  EXPECT_TRUE(logged);
}

TEST_F(AgentSessionsTest, UnknownSessionsPingAndHostAddresses) {
  // An end for a session that is not there is answered with status 0, since the wanted state is
  // reached already. A close or a ping for one gets status 1. Index 12 lies outside the table and
  // is treated like a free index.
  EXPECT_EQ(receive(msg(kOp, 0, DYNRLY_CMD_SESSION_END, 6, 0)), 0);
  EXPECT_EQ(receive(msg(kOp, 0, DYNRLY_CMD_CLOSE, 6, 0x0101)), 0);
  EXPECT_EQ(receive(msg(kOp, 0, DYNRLY_CMD_PING, 12, 0)), 0);
  EXPECT_EQ(sent(), (std::vector<Bytes>{answer(0, DYNRLY_CMD_SESSION_END, 6, 0), answer(1, DYNRLY_CMD_CLOSE, 6, 0x0101),
                                        answer(1, DYNRLY_CMD_PING, 12, 0)}));

  open(agent_module(), 6, open_payload("ws", "u", 0));
  // The echo returns status and payload as they came. A ping the appliance starts itself, further
  // down, has status 0 and no payload.
  ASSERT_EQ(receive(msg(kOp, 5, DYNRLY_CMD_PING, 6, 0, {1, 2, 3})), 0);
  EXPECT_EQ(sent(), std::vector<Bytes>{msg(kOp, 5, DYNRLY_CMD_PING, 6, 0, {1, 2, 3})});
  EXPECT_EQ(dynrly_session_ping(dynrly_sessions[6]), 0);
  EXPECT_EQ(sent(), std::vector<Bytes>{msg(kOp, 0, DYNRLY_CMD_PING, 6, 0)});

  // Host addresses: at most five; a record with a length byte below 2 or
  // past the payload ends the list.
  auto address = [](std::uint8_t last) { return Bytes{8, 1, 0, 80, 10, 0, 0, last}; };
  struct Case {
    std::vector<Bytes> records;
    int stored;
  } cases[] = {
      {{address(1), address(2), address(3), address(4), address(5), address(6)}, 5},
      {{address(1), Bytes{1}, address(3)}, 1},
      {{address(1), Bytes{200, 1, 2}}, 1},
      {{Bytes{0}, address(2)}, 0},
  };
  for (const Case& c : cases) {
    // Starts each case from an empty list, whatever the one before stored. The addresses
    // themselves are not cleared.
    dynrly_sessions[6]->host_count = 0;
    Bytes p;
    for (const Bytes& r : c.records) p.insert(p.end(), r.begin(), r.end());
    ASSERT_EQ(receive(msg(kOp, 0, DYNRLY_CMD_HOST_ADDRESS, 6, 0, p)), 0);
    EXPECT_EQ(dynrly_sessions[6]->host_count, c.stored) << brv_test::to_hex(p.data(), p.size());
    EXPECT_TRUE(sent().empty());
  }
  EXPECT_EQ(dynrly_sessions[6]->hosts[0], htonl(0x0A000001));
}

TEST_F(AgentSessionsTest, TickPingsIdleSessionsAndResetEndsThemAll) {
  open(agent_module(), 1, open_payload("a", "u1", 0));
  open(agent_module(), 2, open_payload("b", "u2", 0));
  (void)sent();
  // An idle session is found in two steps: one tick marks it, and the next pings it if the mark is
  // still there. A message from the client in between removes the mark, as session 2's ping does
  // here.
  HqAgentTick();
  EXPECT_TRUE(sent().empty()) << "the first tick only marks";
  // Session 2's client gets an answer; only session 1 is pinged.
  ASSERT_EQ(receive(msg(kOp, 0, DYNRLY_CMD_PING, 2, 0)), 0);
  (void)sent();
  HqAgentTick();
  EXPECT_EQ(sent(), std::vector<Bytes>{msg(kOp, 0, DYNRLY_CMD_PING, 1, 0)});
  // Ending the sessions also has to take their bits off the agent and bring the global count back
  // to zero.
  HqAgentResetAll();
  EXPECT_EQ(DynamicRelayActive(), 0);
  EXPECT_EQ(agent_->session_mask, 0u);
  EXPECT_EQ(hq_agent_remote_sessions, 0);
}

TEST_F(AgentSessionsTest, StatusRequestsListAndEndSessionsNewestFirst) {
  open(agent_module(), 3, open_payload("ws1", "ann", 0));
  open(agent_module(), 6, open_payload("ws2", "bob", 2));
  (void)sent();
  // The request and its answer share one buffer, so the request's length and the buffer's size are
  // passed separately. A result of zero or less means no text and becomes an empty string.
  auto status = [](const char* request) {
    char text[512];
    std::strcpy(text, request);
    const int n = agent_get_status(text, static_cast<int>(std::strlen(request)), sizeof text);
    return n > 0 ? std::string(text) : std::string();
  };
  // The numbers are positions in the list and not session indexes: session 6 was opened last and
  // is number 1, session 3 is number 2.
  EXPECT_EQ(status("Y"), "1\tws2\tbob\t0\n2\tws1\tann\t0\n");
  char tray[1024];
  ASSERT_GT(ACM_tray_status(tray, sizeof tray), 0);
  EXPECT_NE(std::string(tray).find("Tessen Users:\n* bob from ws2 (0 min)\n* ann from ws1 (0 min)\n"), std::string::npos)
      << tray;
  // The second of the list is the older session: it is told and ends, the
  // newer one hears of it.
  EXPECT_EQ(status("C2"), "");
  // The ended client gets the end command with status 1. Session 6 then gets the usual peer
  // notice, 3 for the session and 1 for gone.
  EXPECT_EQ(sent(), (std::vector<Bytes>{msg(kOp, 1, DYNRLY_CMD_SESSION_END, 3, 0), msg(kOp, 0, DYNRLY_CMD_PEER, 6, 0, {3, 1})}));
  EXPECT_EQ(dynrly_sessions[3], nullptr);
  EXPECT_EQ(g_events.back(), "21 ann ws1");
  // Positions move up when a session ends. With one session left "C2" finds nothing, and "C0" lies
  // below the first number.
  EXPECT_EQ(status("Y"), "1\tws2\tbob\t0\n");
  EXPECT_EQ(status("C2"), "");
  EXPECT_EQ(status("C0"), "");
  EXPECT_TRUE(sent().empty()) << "no such session";
  EXPECT_EQ(status("C1"), "");
  // No peer notice this time, because nobody is left to hear it.
  EXPECT_EQ(sent(), std::vector<Bytes>{msg(kOp, 1, DYNRLY_CMD_SESSION_END, 6, 0)});
  EXPECT_EQ(DynamicRelayActive(), 0);
  EXPECT_EQ(status("Y"), "");
}

TEST_F(AgentSessionsTest, IcmpEchoIsAnsweredWithinItsBounds) {
  open(agent_module(), 7, open_payload("ws", "u", 0));
  // The low half of the first byte gives the header length in words, so 0x45 puts the ICMP type at
  // byte 20. For 0x4F that would be byte 60, past the packet, and the type is left out; for 0x44
  // it falls on the destination address, which is no matter in a packet that must be dropped. The
  // length and checksum fields keep the filler 0x5A, so the answered cases also show that these
  // are not checked on the way in.
  auto packet = [](int length, std::uint8_t first, std::uint8_t type) {
    Bytes p(static_cast<std::size_t>(length), 0x5A);
    p[0] = first;
    const int ihl = (first & 0x0F) * 4;
    const std::uint8_t src[4] = {10, 0, 0, 9};
    const std::uint8_t dst[4] = {10, 0, 0, 5};
    std::memcpy(p.data() + 12, src, 4);
    std::memcpy(p.data() + 16, dst, 4);
    if (ihl < length) p[static_cast<std::size_t>(ihl)] = type;
    return p;
  };
  // The least packet is 28 bytes, 20 of IP header and 8 of ICMP, so 27 gets no answer. A header
  // length of 15 words claims 60 bytes where 40 came, and 4 words are fewer than an IPv4 header
  // needs.
  struct Case {
    const char* what;
    Bytes in;
    bool answered;
  } cases[] = {
      {"28 bytes", packet(28, 0x45, 8), true},
      {"27 bytes", packet(27, 0x45, 8), false},
      {"IHL 15 past the payload", packet(40, 0x4F, 8), false},
      {"IHL 4", packet(40, 0x44, 8), false},
      {"not IPv4", packet(40, 0x65, 8), false},
      {"an echo reply", packet(40, 0x45, 0), false},
      {"with data", packet(84, 0x45, 8), true},
  };
  for (const Case& c : cases) {
    ASSERT_EQ(receive(msg(kOp, 0, DYNRLY_CMD_ICMP, 7, 0, c.in)), 0) << c.what;
    const std::vector<Bytes> out = sent();
    if (!c.answered) {
      EXPECT_TRUE(out.empty()) << c.what;
      continue;
    }
    ASSERT_EQ(out.size(), 1u) << c.what;
    const Bytes& m = out[0];
    ASSERT_EQ(m.size(), ACM_HEADER_SIZE + c.in.size());
    // Built from the request, for its message header alone; the payload of the answer differs and
    // is checked piece by piece below.
    const Bytes header = msg(kOp, 0, DYNRLY_CMD_ICMP, 7, 0, c.in);
    EXPECT_TRUE(std::equal(m.begin(), m.begin() + ACM_HEADER_SIZE, header.begin())) << c.what;
    const std::uint8_t* ip = m.data() + ACM_HEADER_SIZE;
    EXPECT_EQ(Bytes(ip + 12, ip + 16), (Bytes{10, 0, 0, 5})) << "addresses not swapped";
    EXPECT_EQ(Bytes(ip + 16, ip + 20), (Bytes{10, 0, 0, 9}));
    EXPECT_EQ(ip[20], 0) << "not an echo reply";
    // A checksum taken over a block that already contains its checksum comes to 0 when the stored
    // one is right. The header and the ICMP part are summed apart, 20 bytes and the rest.
    EXPECT_EQ(in_cksum(ip, 20), 0) << "IP header checksum";
    EXPECT_EQ(in_cksum(ip + 20, static_cast<int>(c.in.size()) - 20), 0) << "ICMP checksum";
    // Bytes 20 to 23 hold type, code and checksum and may change. From 24 on come the identifier,
    // the sequence number and the data, which the sender uses to match the reply.
    EXPECT_TRUE(std::equal(ip + 24, ip + c.in.size(), c.in.begin() + 24)) << "payload changed";
  }
}

// ---------------------------------------------------------------------------
// Relay lists and TCP relays
// ---------------------------------------------------------------------------

class DynamicRelaysTest : public AgentSessionsTest {
 protected:
  // Replaces the address text and nothing else. Ranges parsed from an earlier text stay in the
  // relay, so a test that has already opened a session sets range_count to 0 as well.
  void set_relay(const char* local) {
    KX_free(agent_->agent_relays->local_address);
    agent_->agent_relays->local_address = KX_strdup(local);
  }
  // The relay-list messages of a session open, and the other messages.
  std::vector<Bytes> lists_of_open(std::uint8_t session, int version) {
    // Goes through receive and not open, because sent would filter out the very lists wanted here.
    // It also uses up the answer and the other messages of the open, so the next sent shows only
    // what follows.
    EXPECT_EQ(receive(msg(kOp, 0, DYNRLY_CMD_SESSION_OPEN, agent_module(), session,
                          open_payload("ws", "u", version))),
              0);
    int failed = 0;
    std::vector<Bytes> lists;
    for (Bytes& m : link_messages::open_records(&peer_, tx_.records(), &failed)) {
      // Leaves the version records out; the message header is cut off, so an entry starts with its
      // first record's length.
      if (m[2] == DYNRLY_CMD_SESSION_OPEN && m.size() > ACM_HEADER_SIZE + 2 && m[ACM_HEADER_SIZE + 2] != 'V') {
        lists.emplace_back(m.begin() + ACM_HEADER_SIZE, m.end());
      }
    }
    return lists;
  }
  // One pass of the socket loop. Connects completing, device data and device closes are noticed in
  // such a pass, so the tests repeat it up to a limit until the expected message shows up.
  void poll() { ASSERT_EQ(IoSocketPoll(20000, nullptr), 0); }
  // Sessions go first so that their relays close in the ordinary way, then the socket layer is
  // reset, and the agent is freed after both. The base class ends the sessions once more and finds
  // none.
  void TearDown() override {
    dynrly_terminate_all();
    IoSocketReset();
    AgentSessionsTest::TearDown();
  }
};

TEST_F(DynamicRelaysTest, RelayListRecordBytes) {
  set_relay("10.0.0.5/24:502,610-600");
  const std::uint8_t m = agent_module();
  const std::vector<Bytes> lists = lists_of_open(1, 0);
  // The total of 70 is 42 bytes up to the ranges, 4 for each of the two ranges and 20 behind them.
  // Values of two and four bytes go low byte first: 502 is 0x01F6 and is sent as F6 01, and the
  // key 0x00070000 as 0, 0, 7, 0. The server-relay test reads the same layout at offsets 18, 32
  // and 42.
  const Bytes want = {70, 0, 'D', 0, m, 0, 0, 0, 7, 0,   // length, kind, module, key
                      0, 0, 2, 0, 0, 0, 0, 0,             // TCP, limit 2, options, idle
                      2, 1, 10, 0, 0, 0,                  // 2 ranges, fixed, flags, byte 22, level
                      0, 0, 0, 0, 0, 0, 0, 0,             // reserved
                      10, 0, 0, 5, 10, 0, 0, 5, 24, 0,    // device, remote, prefix
                      0xF6, 1, 0xF6, 1, 0x58, 2, 0x62, 2, // 502, 600-610 (swapped)
                      0, 0, 0, 0,                         // vendor, product
                      0, 0, 0, 0, 3, 'p', 'l', 'c',       // type, name
                      0, 0, 0, 0, 0, 0, 0, 0};            // comment, service (version 0)
  ASSERT_EQ(lists.size(), 1u);
  EXPECT_EQ(lists[0], want);
  const AgentRelay* r = agent_->agent_relays;
  EXPECT_EQ(r->relay_key, 0x00070000u);
  EXPECT_EQ(r->range_count, 2);
  EXPECT_EQ(r->mask, htonl(0xFFFFFF00));
  EXPECT_EQ(r->subnet, htonl(0x0A000000));

  // A version-1 client also gets the services and the comment.
  auto* http = static_cast<AgentService*>(KX_calloc(1, sizeof(AgentService)));
  http->name = KX_strdup("http");
  http->path = KX_strdup("index");
  agent_->services = http;
  agent_->comment = KX_strdup("line 3");
  const std::vector<Bytes> v1 = lists_of_open(2, 1);
  ASSERT_EQ(v1.size(), 1u);
  const Bytes tail = {21, 0, 'U', 0, m, 0, 80, 0, 0, 0, 4, 'h', 't', 't', 'p', 5, 'i', 'n', 'd', 'e', 'x',
                      13, 0, 'C', 0, m, 0, 6, 'l', 'i', 'n', 'e', ' ', '3'};
  ASSERT_GT(v1[0].size(), tail.size());
  // Compared from the end, because the service and comment records follow the relay's own record.
  EXPECT_EQ(Bytes(v1[0].end() - static_cast<long>(tail.size()), v1[0].end()), tail);
  // The comment is given back here, while the service list is left for the teardown to free.
  KX_free(agent_->comment);
  agent_->comment = nullptr;
}

TEST_F(DynamicRelaysTest, LongRelayListsAreSplitAbove3584Bytes) {
  // Points at the link to fill next, so the new relays follow the one from SetUp and keep their
  // order.
  AgentRelay** tail = &agent_->agent_relays->next;
  for (int i = 0; i < 80; ++i) {
    auto* r = static_cast<AgentRelay*>(KX_calloc(1, sizeof(AgentRelay)));
    r->kind = AGENT_RELAY_DEVICE;
    r->connection_limit = 1;
    r->local_address = KX_strdup(("10.0.1." + std::to_string(i) + ":80").c_str());
    *tail = r;
    tail = &r->next;
  }
  const std::vector<Bytes> lists = lists_of_open(1, 2);
  ASSERT_GE(lists.size(), 2u);
  int records = 0;
  for (const Bytes& l : lists) {
    // A message may pass 3584 bytes by the record that fills it, and 128 leaves room for one. At
    // about 66 bytes for a relay with one range, 81 relays need some 5300 bytes, so a single
    // message cannot hold them.
    EXPECT_LE(l.size(), 3584u + 128u);
    for (std::size_t at = 0; at + 2 <= l.size();) {
      const std::size_t n = l[at] | l[at + 1] << 8;
      // A length of zero would keep the walk in one place for ever; the check ends the test
      // instead.
      ASSERT_GE(n, 4u);
      records += l[at + 2] == 'D' ? 1 : 0;
      at += n;
    }
  }
  EXPECT_EQ(records, 81) << "every relay in one of the messages";
}

TEST_F(DynamicRelaysTest, RelayOpenRefusals) {
  struct Case {
    const char* what;
    const char* local;
    std::uint32_t key;
    std::uint32_t ip;
    std::uint16_t port;
  } cases[] = {
      {"a port outside the ranges", "10.0.0.5:502", 0x00070000, 0x0A000005, 503},
      {"an address outside the device", "10.0.0.5:502", 0x00070000, 0x0A000006, 502},
      {"an FTP relay reaches port 21 only", "10.0.0.5:20-21", 0x00070000, 0x0A000005, 80},
      {"the appliance's own relays", "10.0.0.5:502", 0x00010000, 0x0A000005, 502},
      {"a relay number never listed", "10.0.0.5:502", 0x00070001, 0x0A000005, 502},
      {"another agent's process id", "10.0.0.5:502", 0x00080000, 0x0A000005, 502},
      {"the web UI's own port", "127.0.0.1:*", 0x00070000, 0x7F000001, 11444},
  };
  // A fresh session for each case, so a slot or a session left from one cannot influence the next.
  std::uint8_t session = 0;
  for (const Case& c : cases) {
    set_relay(c.local);
    // Makes the ranges come from the new address text. A count kept from the previous case would
    // leave that case's ports in force.
    agent_->agent_relays->range_count = 0;
    (void)lists_of_open(session, 2);
    // The low byte of the channel is the slot in the session, here 5, and the whole value is the
    // relay id. The refusal returns it unchanged with status 1, so the client knows which of its
    // opens failed.
    ASSERT_EQ(receive(msg(kOp, 0, DYNRLY_CMD_OPEN, session, 0x0305, agent_tests::relay_open_payload(c.key, c.ip, c.port))), 0);
    EXPECT_EQ(sent(), std::vector<Bytes>{msg(kOp, 1, DYNRLY_CMD_OPEN, session, 0x0305)}) << c.what;
    ++session;
  }
  EXPECT_TRUE(log_.has("3 Blocked TN access to 10.0.0.5:503"));
  EXPECT_TRUE(log_.has("3 Blocked TN access to 10.0.0.5:80"));
  EXPECT_TRUE(log_.has("3 Blocked TN access to 127.0.0.1:11444"));
  // A server relay is not a TCP device relay, whatever its ranges say.
  set_relay("10.0.0.5:502");
  agent_->agent_relays->range_count = 0;
  auto* server = static_cast<AgentRelay*>(KX_calloc(1, sizeof(AgentRelay)));
  server->kind = AGENT_RELAY_SERVER;
  server->connection_limit = 1;
  // The range covers every port, so nothing but the relay's kind can be the reason for the
  // refusal. Being second in the list it has relay number 1 and the key 0x00070001, which named no
  // relay in the cases above.
  server->range_count = 1;
  server->ranges[0][0] = 0;
  server->ranges[0][1] = 65535;
  agent_->agent_relays->next = server;
  (void)lists_of_open(9, 2);
  ASSERT_EQ(receive(msg(kOp, 0, DYNRLY_CMD_OPEN, 9, 0x0305, agent_tests::relay_open_payload(0x00070001, 0x0A000005, 502))), 0);
  EXPECT_EQ(sent(), std::vector<Bytes>{msg(kOp, 1, DYNRLY_CMD_OPEN, 9, 0x0305)}) << "a server relay's key";
  // A payload too short for its addresses.
  ASSERT_EQ(receive(msg(kOp, 0, DYNRLY_CMD_OPEN, 0, 0x0306, {0, 0, 7, 0, 8, 1, 0})), 0);
  // The key is complete and names a real relay, but the address record behind it claims 8 bytes
  // and has 3. The open is refused with its own channel and not dropped silently.
  EXPECT_EQ(sent(), std::vector<Bytes>{msg(kOp, 1, DYNRLY_CMD_OPEN, 0, 0x0306)});
}

TEST_F(DynamicRelaysTest, RelayCarriesBytesBothWaysAndTheDeviceCloseComesAfterTheData) {
  agent_tests::LoopbackDevice d;
  set_relay(("127.0.0.1:" + std::to_string(d.port)).c_str());
  (void)lists_of_open(4, 2);
  ASSERT_EQ(receive(msg(kOp, 0, DYNRLY_CMD_OPEN, 4, 0x0207, agent_tests::relay_open_payload(0x00070000, 0x7F000001, d.port))), 0);
  const int dev = d.accept_one();
  ASSERT_GE(dev, 0);
  std::vector<Bytes> out;
  // The device can accept before the appliance has noticed that its connect succeeded. The answer
  // to the client waits for a pass of the loop that sees it.
  for (int i = 0; i < 100 && out.empty(); ++i) {
    poll();
    out = sent();
  }
  ASSERT_EQ(out, std::vector<Bytes>{msg(kOp, 0, DYNRLY_CMD_OPEN, 4, 0x0207)});
  EXPECT_EQ(agent_->relay_connections, 1);

  ASSERT_EQ(receive(msg(kOp, 0, DYNRLY_CMD_DATA, 4, 0x0207, {'p', 'i', 'n', 'g'})), 0);
  char got[8] = {};
  // Peeking leaves the bytes in the socket for the real read below. The wait is bounded at about a
  // second.
  for (int i = 0; i < 100 && ::recv(dev, got, sizeof got, MSG_PEEK) <= 0; ++i) ::usleep(10000);
  EXPECT_EQ(::recv(dev, got, sizeof got, 0), 4);
  EXPECT_STREQ(got, "ping");

  // Long enough to need several data messages. The device closes directly after sending, so the
  // appliance meets the end of the connection with data still unread and must pass that on before
  // the close.
  std::string reply;
  for (int i = 0; i < 20000; ++i) reply += static_cast<char>(i * 7);
  ASSERT_EQ(::send(dev, reply.data(), reply.size(), 0), static_cast<ssize_t>(reply.size()));
  ::close(dev);
  std::string data;
  bool closed = false;
  for (int i = 0; i < 200 && !closed; ++i) {
    poll();
    for (const Bytes& m : sent()) {
      if (m[2] == DYNRLY_CMD_DATA) {
        EXPECT_FALSE(closed) << "data after the close";
        EXPECT_EQ(acm_channel(reinterpret_cast<const AcmMessageHeader*>(m.data())), 0x0207);
        data.append(m.begin() + ACM_HEADER_SIZE, m.end());
      } else {
        EXPECT_EQ(m, msg(kOp, 0, DYNRLY_CMD_CLOSE, 4, 0x0207));
        closed = true;
      }
    }
  }
  EXPECT_TRUE(closed);
  EXPECT_EQ(data, reply);
  // The same connection is counted at the agent and at the relay and is linked in the session. All
  // three have to let go of it, or the connection limit would fill up with closed relays.
  EXPECT_EQ(agent_->relay_connections, 0);
  EXPECT_EQ(agent_->agent_relays->open_connections, 0);
  EXPECT_EQ(dynrly_sessions[4]->open_relays, nullptr);
}

TEST_F(DynamicRelaysTest, HackCodesAndTransparentSourcesChooseWhereTheConnectionStarts) {
  agent_tests::LoopbackDevice d;
  const std::string port = std::to_string(d.port);
  struct Case {
    const char* what;
    std::string local;
    std::uint32_t hack;
    std::uint32_t options;
    std::uint32_t target;
    std::uint32_t source;
    std::uint32_t peer;         // where the device sees the connection from; 0: refused
    std::string device_gets;    // after the client sent "12345" and "678abc"
    const char* log;
  } cases[] = {
      {"preamble", "127.0.0.1:" + port, 6, 0, 0x7F000001, 0x0A000009, 0x7F000001,
       std::string("\xAA\xFF\xAA\xFF\xAA\xFF\xAA\x55", 8) + "abc", "7 Sent preamble"},
      {"loopback source", "10.0.0.5:" + port, 11, 0, 0x0A000005, 0x0A000009, 0x7F000002, "12345678abc", nullptr},
      {"loopback source to the web UI", "10.0.0.5:*", 11, 0, 0x0A000005, 0x0A000009, 0, "",
       "3 Blocked TN access to 127.0.0.1:11444"},
      {"transparent, the appliance's own side", "127.0.0.1:" + port, 0, AGENT_OPT_TRANSPARENT, 0x7F000001, 0x7F000007,
       0x7F000001, "12345678abc", "4 Transparent source 127.0.0.7:40000 refused"},
      {"transparent, an address not here", "127.0.0.1:" + port, 0, AGENT_OPT_TRANSPARENT, 0x7F000001, 0x0A000009,
       0x7F000001, "12345678abc", "4 Failed to bind tcp server socket on 10.0.0.9:40000 (99)"},
  };
  std::uint8_t session = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    set_relay(c.local.c_str());
    agent_->agent_relays->range_count = 0;
    agent_->agent_relays->hack = c.hack;
    // This option belongs to the agent and not to the relay, so it is set anew for every case and
    // cleared after the loop.
    status_.options = c.options;
    (void)lists_of_open(session, 2);
    const std::uint16_t target_port = c.peer != 0 ? d.port : 11444;
    ASSERT_EQ(receive(msg(kOp, 0, DYNRLY_CMD_OPEN, session, 0x0100,
                          agent_tests::relay_open_payload(0x00070000, c.target, target_port, c.source))),
              0);
    if (c.peer == 0) {
      EXPECT_TRUE(log_.has(c.log));
      EXPECT_EQ(sent(), std::vector<Bytes>{msg(kOp, 1, DYNRLY_CMD_OPEN, session, 0x0100)});
      ++session;
      continue;
    }
    const int dev = d.accept_one();
    ASSERT_GE(dev, 0);
    sockaddr_in peer{};
    socklen_t n = sizeof peer;
    ::getpeername(dev, reinterpret_cast<sockaddr*>(&peer), &n);
    EXPECT_EQ(ntohl(peer.sin_addr.s_addr), c.peer);
    // Waits until slot 0, the low byte of 0x0100, holds a connected stream. Data sent earlier
    // would test a different state.
    for (int i = 0; i < 100 && dynrly_sessions[session]->relays[0].rec.type != IOS_TYPE_STREAM; ++i) poll();
    EXPECT_EQ(sent(), std::vector<Bytes>{msg(kOp, 0, DYNRLY_CMD_OPEN, session, 0x0100)});
    if (c.log != nullptr) {
      EXPECT_TRUE(log_.has(c.log));
    }
    // The client's eleven bytes come in two messages so that the eighth falls inside the second.
    // With the preamble the device gets eight preamble bytes in place of "12345678" and then
    // "abc"; without it the bytes pass unchanged.
    ASSERT_EQ(receive(msg(kOp, 0, DYNRLY_CMD_DATA, session, 0x0100, {'1', '2', '3', '4', '5'})), 0);
    ASSERT_EQ(receive(msg(kOp, 0, DYNRLY_CMD_DATA, session, 0x0100, {'6', '7', '8', 'a', 'b', 'c'})), 0);
    std::string got;
    char buf[64];
    for (int i = 0; i < 200 && got.size() < c.device_gets.size(); ++i) {
      const ssize_t k = ::recv(dev, buf, sizeof buf, 0);
      if (k > 0) got.append(buf, static_cast<std::size_t>(k));
      else ::usleep(10000);
    }
    EXPECT_EQ(got, c.device_gets);
    ::close(dev);
    std::vector<Bytes> closed;
    for (int i = 0; i < 100 && closed.empty(); ++i) {
      poll();
      closed = sent();
    }
    // A close by the device is reported with status 0. Status 1 is kept for a relay the appliance
    // closes itself, as on a release.
    EXPECT_EQ(closed, std::vector<Bytes>{msg(kOp, 0, DYNRLY_CMD_CLOSE, session, 0x0100)});
    ++session;
  }
  status_.options = 0;
}

TEST_F(DynamicRelaysTest, ForeignRelayIdClosesTheSlotSilentlyAndReleaseClosesWithStatusOne) {
  agent_tests::LoopbackDevice d;
  set_relay(("127.0.0.1:" + std::to_string(d.port)).c_str());
  (void)lists_of_open(3, 2);
  // Returns the device's end of the connection once the appliance has reported the relay open,
  // with nothing left in the capture. The slot is the low byte of the id, so 0x0101 uses slot 1.
  auto open_relay = [&](std::uint16_t id) {
    EXPECT_EQ(receive(msg(kOp, 0, DYNRLY_CMD_OPEN, 3, id, agent_tests::relay_open_payload(0x00070000, 0x7F000001, d.port))), 0);
    const int dev = d.accept_one();
    for (int i = 0; i < 100 && dynrly_sessions[3]->relays[id & 0xFF].rec.type != IOS_TYPE_STREAM; ++i) poll();
    EXPECT_EQ(sent(), std::vector<Bytes>{msg(kOp, 0, DYNRLY_CMD_OPEN, 3, id)});
    return dev;
  };
  const int first = open_relay(0x0101);
  ASSERT_GE(first, 0);
  // A command for the slot under another relay id closes it without a word.
  ASSERT_EQ(receive(msg(kOp, 0, DYNRLY_CMD_DATA, 3, 0x0201, {'x'})), 0);
  // 0x0201 names slot 1 as well, but not the id that opened it. The byte is not passed on, and the
  // slot is free again without a close message.
  EXPECT_TRUE(sent().empty());
  EXPECT_EQ(agent_->relay_connections, 0);
  // The agent released from the session: told, and its relay closed with 1.
  const int second = open_relay(0x0102);
  ASSERT_GE(second, 0);
  dynrly_release(agent_);
  // The client hears first that the agent is gone and then that the relay closed. The session
  // itself stays open.
  EXPECT_EQ(sent(), (std::vector<Bytes>{msg(kOp, 2, DYNRLY_CMD_FLOW, 3, agent_module()),
                                        msg(kOp, 1, DYNRLY_CMD_CLOSE, 3, 0x0102)}));
  EXPECT_EQ(agent_->session_mask, 0u);
  EXPECT_EQ(agent_->relay_connections, 0);
  ::close(first);
  ::close(second);
}

}  // namespace

namespace {

// A server relay of the agent for the device 127.0.0.5, listening on the
// loopback interface; devices connect from their own loopback addresses.
class ServerRelaysTest : public DynamicRelaysTest {
 protected:
  // The base class makes an agent with a device relay, and this turns that relay into a server
  // relay for one device. It has to run after the base set-up and before a session opens, because
  // the list and the listeners are built from these fields.
  void SetUp() override {
    DynamicRelaysTest::SetUp();
    // The interface table is global. It is reduced to the loopback interface, with -1 for no
    // primary and no gateway, so the listeners do not depend on the machine's network. TearDown
    // empties it and has it read again.
    std::memset(&ifaceIPInfo, 0, sizeof ifaceIPInfo);
    ifaceIPInfo.primary = ifaceIPInfo.gateway = -1;
    PutIfaceAddress(&ifaceIPInfo, "lo", "127.0.0.1", "255.0.0.0", "", nullptr, 1);
    agent_->device.sin_family = AF_INET;
    agent_->device.sin_addr.s_addr = htonl(0x7F000005);
    port_ = free_port();
    AgentRelay* r = agent_->agent_relays;
    r->kind = AGENT_RELAY_SERVER;
    r->connection_limit = 1;
    set_relay("127.0.0.5");
    // No address before the colon, only the port to listen on. An offer then names the device's
    // own address to the client.
    r->remote_address = KX_strdup((":" + std::to_string(port_)).c_str());
  }
  void TearDown() override {
    DynamicRelaysTest::TearDown();
    std::memset(&ifaceIPInfo, 0, sizeof ifaceIPInfo);
    refresh_device_info(0);
  }
  static std::uint16_t free_port() {
    // Binding without a port lets the system choose one. The socket is closed again before the
    // listener needs the number, so the port is free but not reserved.
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    const std::uint16_t port = local_port(fd);
    ::close(fd);
    return port;
  }
  // The port a socket is bound to.
  static std::uint16_t local_port(int fd) {
    sockaddr_in a{};
    socklen_t n = sizeof a;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &n);
    return ntohs(a.sin_port);
  }
  // A device at that loopback address connecting to the listener; -1 when
  // the connection is refused.
  int device_connects(std::uint32_t from) const {
    // The address is bound first, so the appliance sees the wanted device as the peer; the same
    // structure then serves as the target. Success only means that the system queued the
    // connection. A busy or unwilling listener shows later, in a missing offer or a closed socket.
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(from);
    ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(port_);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
      ::close(fd);
      return -1;
    }
    return fd;
  }
  // Session 5 (version 2) open and its listeners asked for.
  void open_with_listeners() {
    (void)lists_of_open(5, 2);
    // Status 1 on the host-address message says that the client can handle server relays, and this
    // is what creates the listeners. With status 0 the client is told to upgrade.
    ASSERT_EQ(receive(msg(kOp, 1, DYNRLY_CMD_HOST_ADDRESS, 5, 0, agent_tests::ui_address(0x0A000009, 0))), 0);
    EXPECT_TRUE(sent().empty());
    ASSERT_NE(dynrly_sessions[5]->listeners, nullptr);
  }
  // What the appliance sends within a few passes of the loop.
  std::vector<Bytes> pass(int passes = 30) {
    std::vector<Bytes> out;
    // Stops at the first pass that sends something. Where silence is expected all passes are used
    // up, so such tests ask for 10.
    for (int i = 0; i < passes && out.empty(); ++i) {
      poll();
      out = sent();
    }
    return out;
  }
  static std::uint32_t correlator_of(const Bytes& m) {
    const std::uint8_t* p = m.data() + ACM_HEADER_SIZE;
    // Low byte first, the reverse of le32. The top byte is widened before the shift, as shifting
    // it by 24 in a signed int could reach the sign bit.
    return p[0] | p[1] << 8 | p[2] << 16 | static_cast<std::uint32_t>(p[3]) << 24;
  }
  static Bytes le32(std::uint32_t v) {
    return Bytes{static_cast<std::uint8_t>(v), static_cast<std::uint8_t>(v >> 8), static_cast<std::uint8_t>(v >> 16),
                 static_cast<std::uint8_t>(v >> 24)};
  }
  std::uint16_t port_ = 0;
};

TEST_F(ServerRelaysTest, ListedAsServerRecordsToClientsThatKnowThem) {
  // A client of version 0 does not know server records, so the relay is left out of its list
  // altogether.
  EXPECT_TRUE(lists_of_open(1, 0).empty()) << "a version-0 client";
  const std::vector<Bytes> lists = lists_of_open(2, 2);
  ASSERT_EQ(lists.size(), 1u);
  const Bytes& r = lists[0];
  ASSERT_GE(r.size(), 46u);
  EXPECT_EQ(r[2], 'S');
  EXPECT_EQ(Bytes(r.begin() + 32, r.begin() + 41), (Bytes{127, 0, 0, 5, 0, 0, 0, 0, 32})) << "device, no remote, prefix";
  EXPECT_EQ(r[18], 1);
  // The range starts at offset 42, first and last port, and a single port is sent as both.
  EXPECT_EQ(Bytes(r.begin() + 42, r.begin() + 46),
            (Bytes{static_cast<std::uint8_t>(port_), static_cast<std::uint8_t>(port_ >> 8),
                   static_cast<std::uint8_t>(port_), static_cast<std::uint8_t>(port_ >> 8)}));
  EXPECT_EQ(dynrly_sessions[2]->server_relays_offered, 1);
  // A client without server relays is told to upgrade and gets no listener.
  ASSERT_EQ(receive(msg(kOp, 0, DYNRLY_CMD_HOST_ADDRESS, 2, 0)), 0);
  EXPECT_EQ(dynrly_sessions[2]->listeners, nullptr);
  EXPECT_TRUE(log_.has("3 Tessen does not support server relays -- pls. upgrade"));
  EXPECT_EQ(device_connects(0x7F000005), -1);
}

TEST_F(ServerRelaysTest, DeviceConnectionIsOfferedAndCarriedBothWays) {
  open_with_listeners();
  const int dev = device_connects(0x7F000005);
  ASSERT_GE(dev, 0);
  const std::vector<Bytes> offer = pass();
  ASSERT_EQ(offer.size(), 1u);
  const std::uint32_t correlator = correlator_of(offer[0]);
  // The payload is the correlator, the relay key, the listening address with no host given, and
  // the device's address and port: 4, 4, 8 and 8 bytes.
  Bytes want;
  for (const Bytes& b : {le32(correlator), le32(agent_->agent_relays->relay_key), agent_tests::ui_address(0, port_),
                         agent_tests::ui_address(0x7F000005, local_port(dev))}) {
    want.insert(want.end(), b.begin(), b.end());
  }
  EXPECT_EQ(offer[0], msg(kOp, 0, DYNRLY_CMD_SERVER, 5, 0, want));
  // The relay counts a connection from the offer on, so that a pending one already takes a place
  // under the limit. The agent's own count waits until the client accepts.
  EXPECT_EQ(agent_->agent_relays->open_connections, 1);

  // The client takes it on slot 0x0411: bytes both ways.
  ASSERT_EQ(receive(msg(kOp, 0, DYNRLY_CMD_SERVER, 5, 0x0411, le32(correlator))), 0);
  EXPECT_TRUE(sent().empty());
  EXPECT_EQ(agent_->relay_connections, 1);
  ASSERT_EQ(receive(msg(kOp, 0, DYNRLY_CMD_DATA, 5, 0x0411, {'h', 'i'})), 0);
  char got[4] = {};
  for (int i = 0; i < 100 && ::recv(dev, got, sizeof got, MSG_PEEK | MSG_DONTWAIT) <= 0; ++i) ::usleep(10000);
  EXPECT_EQ(::recv(dev, got, sizeof got, MSG_DONTWAIT), 2);
  EXPECT_STREQ(got, "hi");
  ASSERT_EQ(::send(dev, "dev", 3, 0), 3);
  EXPECT_EQ(pass(), std::vector<Bytes>{msg(kOp, 0, DYNRLY_CMD_DATA, 5, 0x0411, {'d', 'e', 'v'})});

  // The device closes: the client is told, the count returns.
  ::close(dev);
  EXPECT_EQ(pass(), std::vector<Bytes>{msg(kOp, 0, DYNRLY_CMD_CLOSE, 5, 0x0411)});
  EXPECT_EQ(agent_->agent_relays->open_connections, 0);
  EXPECT_EQ(agent_->relay_connections, 0);
  // An answer for no pending connection closes the client's slot.
  ASSERT_EQ(receive(msg(kOp, 0, DYNRLY_CMD_SERVER, 5, 0x0412, le32(correlator))), 0);
  // The correlator was used up by the first answer. The client already holds slot 0x0412 for it,
  // so it is told to close that slot.
  EXPECT_EQ(sent(), std::vector<Bytes>{msg(kOp, 0, DYNRLY_CMD_CLOSE, 5, 0x0412)});
  ASSERT_EQ(receive(msg(kOp, 0, DYNRLY_CMD_SERVER, 5, 0x0412, {1, 2, 3})), 0);
  EXPECT_TRUE(sent().empty()) << "a payload without its correlator";
}

TEST_F(ServerRelaysTest, TheOfferNamesTheDeviceUnlessTheRelayNamesAnAddressOnTheClientSide) {
  struct Case {
    const char* remote;   // the relay's remote address text
    std::uint32_t named;  // the peer address of the offer
  } cases[] = {
      {":2100", 0x7F000005},
      {"", 0x7F000005},  // an ftpsrv line without an address
      {"10.9.9.9:2100", 0x0A090909},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.remote);
    AgentRelay* r = agent_->agent_relays;
    KX_free(r->remote_address);
    r->remote_address = KX_strdup(c.remote);
    (void)lists_of_open(5, 2);
    // Port 0 asks for any free port, and the listener is made directly, so the port in the remote
    // text plays no part. Only its address can change the offer.
    ServerRelayListener* l = add_server_relay(agent_, dynrly_sessions[5], r, htonl(INADDR_LOOPBACK), 0);
    ASSERT_NE(l, nullptr);
    port_ = l->port;
    const int dev = device_connects(0x7F000005);
    ASSERT_GE(dev, 0);
    const std::vector<Bytes> offer = pass();
    ASSERT_EQ(offer.size(), 1u);
    // The peer address starts 16 bytes into the payload. The address given by the relay replaces
    // the device's, but the port remains the one the device connected from.
    EXPECT_EQ(Bytes(offer[0].begin() + ACM_HEADER_SIZE + 16, offer[0].end()),
              agent_tests::ui_address(c.named, local_port(dev)));
    ::close(dev);
    ASSERT_EQ(receive(msg(kOp, 0, DYNRLY_CMD_SESSION_END, 5, 0)), 0);
    (void)sent();
  }
}

TEST_F(ServerRelaysTest, AtTheLimitTheListenerWaitsUntilARelayCloses) {
  open_with_listeners();
  const int first = device_connects(0x7F000005);
  const std::vector<Bytes> offer = pass();
  ASSERT_EQ(offer.size(), 1u);
  const std::uint32_t correlator = correlator_of(offer[0]);
  ASSERT_EQ(receive(msg(kOp, 0, DYNRLY_CMD_SERVER, 5, 0x0021, le32(correlator))), 0);
  // This succeeds although the limit is reached, because the system completes the connection while
  // the listener leaves it waiting.
  const int second = device_connects(0x7F000005);
  ASSERT_GE(second, 0);
  EXPECT_TRUE(pass(10).empty()) << "a second connection beyond the limit of 1";
  EXPECT_TRUE(log_.has("7 tcp server busy (1,1)"));
  // The client closes the first: the second is offered, and refused by the
  // client.
  ASSERT_EQ(receive(msg(kOp, 0, DYNRLY_CMD_CLOSE, 5, 0x0021)), 0);
  const std::vector<Bytes> next = pass();
  ASSERT_EQ(next.size(), 1u);
  // The close brought the relay's count back under its limit, so the waiting connection is taken
  // without the device trying again. Correlators go up by one for each offer.
  EXPECT_EQ(correlator_of(next[0]), correlator + 1);
  ASSERT_EQ(receive(msg(kOp, 1, DYNRLY_CMD_SERVER, 5, 0x0022, le32(correlator + 1))), 0);
  EXPECT_TRUE(log_.has("3 Server connect failed"));
  // A refusal by the client counts as a failed connection, and its place under the limit is given
  // back at once.
  EXPECT_EQ(agent_->failed_connections, 1u);
  EXPECT_EQ(agent_->agent_relays->open_connections, 0);
  char c = 0;
  // Until the close arrives a read that does not wait returns -1. A result of 0 then means that
  // the peer closed and sent nothing.
  for (int i = 0; i < 100 && ::recv(second, &c, 1, MSG_DONTWAIT) < 0; ++i) ::usleep(10000);
  EXPECT_EQ(::recv(second, &c, 1, MSG_DONTWAIT), 0) << "the refused connection is closed";
  ::close(first);
  ::close(second);
}

TEST_F(ServerRelaysTest, OnlyTheRelaysDeviceIsOffered) {
  // The connection has to come from the relay's device, and a restricted relay also wants it to be
  // an authorized source. A connection that fails is accepted and closed again, so the device sees
  // a close and not a refused connect.
  struct Case {
    const char* what;
    std::uint32_t from;
    std::uint8_t options;
    bool offered;
  } cases[] = {
      {"another host", 0x7F000006, 0, false},
      {"the device", 0x7F000005, 0, true},
      {"the device of a restricted relay, not an authorized source", 0x7F000005, AGENT_RELAY_OPT_RESTRICTED, false},
  };
  for (const Case& c : cases) {
    agent_->agent_relays->options = c.options;
    open_with_listeners();
    const int dev = device_connects(c.from);
    ASSERT_GE(dev, 0) << c.what;
    const std::vector<Bytes> offer = pass(c.offered ? 30 : 10);
    EXPECT_EQ(offer.size(), c.offered ? 1u : 0u) << c.what;
    if (!c.offered) {
      char b = 0;
      for (int i = 0; i < 100 && ::recv(dev, &b, 1, MSG_DONTWAIT) < 0; ++i) ::usleep(10000);
      EXPECT_EQ(::recv(dev, &b, 1, MSG_DONTWAIT), 0) << c.what << ": closed";
      EXPECT_EQ(agent_->agent_relays->open_connections, 0) << c.what;
    }
    ::close(dev);
    // The end of the session takes its listeners and pending connections.
    ASSERT_EQ(receive(msg(kOp, 0, DYNRLY_CMD_SESSION_END, 5, 0)), 0);
    EXPECT_EQ(agent_->agent_relays->open_connections, 0) << c.what;
    EXPECT_EQ(device_connects(0x7F000005), -1) << c.what << ": still listening";
    (void)sent();
  }
  int warnings = 0;
  for (const std::string& l : log_.lines()) warnings += l.rfind("4 tcp server: ", 0) == 0 ? 1 : 0;
  // One warning for each of the two connections turned away, and none for the one that was
  // offered.
  EXPECT_EQ(warnings, 2);
}

TEST_F(ServerRelaysTest, DatagramsReachTheClientWholeOrInPiecesFromTheEnd) {
  // Has to be set before the session opens, as the list record and the kind of listener follow
  // from it.
  agent_->agent_relays->protocol = KX_strdup("UDP");
  auto send_from = [&](std::uint32_t from, const std::string& datagram) {
    const int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(from);
    ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    // Read before the socket is closed, because the expected message names the sender's port.
    const std::uint16_t source_port = local_port(fd);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(port_);
    EXPECT_EQ(::sendto(fd, datagram.data(), datagram.size(), 0, reinterpret_cast<sockaddr*>(&a), sizeof a),
              static_cast<ssize_t>(datagram.size()));
    ::close(fd);
    return source_port;
  };
  std::string big;
  // The second term shifts the pattern every 256 bytes. Without it all blocks would look alike,
  // and pieces put together at the wrong place could pass unnoticed.
  for (int i = 0; i < 5000; ++i) big += static_cast<char>(i * 13 + i / 256);
  const std::string small(100, 'q');
  // The final message: 0, flags, length, key, the (first) bytes, sender, destination.
  auto final_message = [&](std::uint8_t status, const std::string& bytes, std::uint16_t source_port) {
    // The length is that of the bytes in this message and not of the whole datagram: 904 is sent
    // as 0x88, 0x03.
    Bytes p = {0, 0, static_cast<std::uint8_t>(bytes.size()), static_cast<std::uint8_t>(bytes.size() >> 8)};
    for (const Bytes& b : {le32(agent_->agent_relays->relay_key), Bytes(bytes.begin(), bytes.end()),
                           agent_tests::ui_address(0x7F000005, source_port), agent_tests::ui_address(0x7F000001, port_)}) {
      p.insert(p.end(), b.begin(), b.end());
    }
    return msg(kOp, status, DYNRLY_CMD_DATAGRAM, 5, 0, p);
  };

  const std::vector<Bytes> lists = lists_of_open(5, 5);
  ASSERT_EQ(lists.size(), 1u);
  EXPECT_EQ(lists[0][2], 'S');
  EXPECT_EQ(lists[0][10], 1) << "the UDP protocol";
  ASSERT_EQ(receive(msg(kOp, 1, DYNRLY_CMD_HOST_ADDRESS, 5, 0, agent_tests::ui_address(0x0A000009, 0))), 0);
  std::uint16_t from = send_from(0x7F000005, small);
  EXPECT_EQ(pass(), std::vector<Bytes>{final_message(0, small, from)});
  from = send_from(0x7F000005, big);
  // The 5000 bytes are cut from the end. The last 4096 go first with status 1, and the remaining
  // 904 from the front follow in the final message with status 3 and both addresses. A datagram
  // that fits in one message has status 0.
  EXPECT_EQ(pass(), (std::vector<Bytes>{msg(kOp, 1, DYNRLY_CMD_DATAGRAM, 5, 0, Bytes(big.end() - 4096, big.end())),
                                        final_message(3, big.substr(0, 904), from)}));
  (void)send_from(0x7F000006, small);
  EXPECT_TRUE(pass(10).empty()) << "a sender other than the device";
  // Counted by datagram and not by message, so the one in two pieces adds 1. The one from the
  // wrong sender adds nothing.
  EXPECT_EQ(agent_->packets_to_server, 2u);

  // A client of version 4 takes no datagram longer than a message.
  ASSERT_EQ(receive(msg(kOp, 0, DYNRLY_CMD_SESSION_END, 5, 0)), 0);
  (void)lists_of_open(5, 4);
  ASSERT_EQ(receive(msg(kOp, 1, DYNRLY_CMD_HOST_ADDRESS, 5, 0, agent_tests::ui_address(0x0A000009, 0))), 0);
  (void)sent();
  (void)send_from(0x7F000005, big);
  EXPECT_TRUE(pass(10).empty());
  EXPECT_TRUE(log_.has("7 Discard large datagram (5000)"));
}

TEST_F(ServerRelaysTest, AnFtpDataListenerServesOneConnectionOfItsDevice) {
  (void)lists_of_open(5, 2);
  DynamicRelaySession* s = dynrly_sessions[5];
  // Port 0 lets the system choose the port. The fields set below turn this ordinary listener into
  // one for a single FTP data connection, before a pass of the loop can accept anything on it.
  ServerRelayListener* l = add_server_relay(agent_, s, agent_->agent_relays, htonl(INADDR_LOOPBACK), 0);
  ASSERT_NE(l, nullptr);
  ASSERT_NE(l->port, 0);
  l->flags |= DYNRLY_LISTENER_FTP_DATA;
  // The port the client was told about, which differs from the one really listened on.
  l->ftp_port = 2121;
  l->ftp_device = htonl(0x7F000005);
  port_ = l->port;
  // Another host does not use up the one connection.
  const int rogue = device_connects(0x7F000006);
  ASSERT_GE(rogue, 0);
  EXPECT_TRUE(pass(10).empty());
  // The wrong host is turned away without ending the listener, or it could keep the device from
  // ever making its data connection.
  EXPECT_EQ(s->listeners, l);
  // The device's connection is offered under the announced port, and the
  // listener is gone.
  const int dev = device_connects(0x7F000005);
  ASSERT_GE(dev, 0);
  const std::vector<Bytes> offer = pass();
  ASSERT_EQ(offer.size(), 1u);
  // The listening address sits 8 bytes into the payload. It carries 2121 and not the real port, so
  // the client can match the offer with what it knows.
  EXPECT_EQ(Bytes(offer[0].begin() + ACM_HEADER_SIZE + 8, offer[0].begin() + ACM_HEADER_SIZE + 16),
            agent_tests::ui_address(0, 2121));
  EXPECT_TRUE(log_.has("7 FTP DE-NAT " + std::to_string(port_) + " -> 2121"));
  ASSERT_NE(s->pending, nullptr);
  // The pending connection keeps the real port, the other half of the translation that was logged.
  EXPECT_EQ(s->pending->ftp_port, port_);
  // Taking the device's connection removes the listener from the session, so a further connect is
  // refused by the system.
  EXPECT_EQ(s->listeners, nullptr);
  EXPECT_EQ(device_connects(0x7F000005), -1);
  ::close(rogue);
  ::close(dev);
}

}  // namespace
