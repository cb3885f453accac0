// Remote-user sessions through the real link in its operational state: the
// session protocol's messages go in as the server sends them, what the
// appliance answers is opened as the server would. The relay-list writer is
// scripted (it marks the agent for the session and counts one record), so
// that sessions open. Shown: the open results (index, PIN, relay access,
// malformed payloads, nothing to announce), the version records, exclusive
// agents (busy, busy notice, take-over), peer notices both ways, the end of a
// session and of an unknown one, ping and ICMP echo with their bounds, the
// bounded host-address list, and the status line.
#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "agents/agent_manager.h"
#include "agents/agent_sessions.h"
#include "agents/ping_target.h"
#include "core/approval.h"
#include "core/kx_alloc.h"
#include "crypto/hq_crypto.h"
#include "link/acm_message.h"
#include "link/acm_module.h"
#include "link/event_log.h"
#include "placeholders/agents.h"
#include "tests/crypto/tls_test_util.h"
#include "tests/link/link_messages.h"
#include "tests/support/test_support.h"

namespace {

using link_messages::Bytes;
using link_messages::msg;

const std::uint8_t kKey[16] = {3, 1, 4, 1, 5, 9, 2, 6, 5, 3, 5, 8, 9, 7, 9, 3};
const ModuleConfApi kConf{};
constexpr std::uint8_t kOp = ACM_OP_DYNAMIC_RELAY;

std::vector<std::string> g_events;  // "code source text"
void observe_event(int code, const char* source, const char* text) {
  g_events.push_back(std::to_string(code) + " " + (source != nullptr ? source : "-") + " " + text);
}

int scripted_list(DeviceAgent* agent, DynamicRelaySession* session, int, int*, int* busy_flag) {
  if ((agent->flags & AGENT_FLAG_EXCLUSIVE) != 0) {
    if (agent->holding_session != nullptr && agent->holding_session != session) {
      *busy_flag = 1;
      return 0;
    }
    agent->holding_session = session;
  }
  agent->session_mask |= 1u << session->index;
  return 1;
}

Bytes field(const std::string& s) {
  Bytes b(s.size() + 1);
  b[0] = static_cast<std::uint8_t>(s.size());
  std::memcpy(b.data() + 1, s.data(), s.size());
  return b;
}

// The open payload: PIN, client, user, a skipped field, the version block.
Bytes open_payload(const std::string& client, const std::string& user, int version, const std::string& pin = "") {
  std::string text;
  for (const std::string& f : {pin, client, user, std::string("x")}) {
    text += static_cast<char>(f.size());
    text += f;
  }
  if (version >= 0) text += std::string("\x06", 1) + static_cast<char>(version) + std::string("\x01\0\0\0\x02", 6);
  return Bytes(text.begin(), text.end());
}

class AgentSessionsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    blocks_ = KX_alloc_test_live_blocks();
    link_messages::start_operational(&link_, &ctx_, &peer_, kKey);
    saved_access_ = hq_access;
    hq_access = HQ_ACCESS_VIRTUAL;
    master_ = hq_acm_attach_module(0x9002, 1, "master", &kConf, nullptr, &link_.net, nullptr);
    acm_master_module = master_;
    agent_ = static_cast<DeviceAgent*>(KX_calloc(1, sizeof(DeviceAgent)));
    agent_->name = KX_strdup("plc");
    agent_->status = &status_;
    agent_->flags = AGENT_FLAG_APPROVED;
    agent_->agent_relays = static_cast<AgentRelay*>(KX_calloc(1, sizeof(AgentRelay)));
    agent_->module = hq_acm_attach_module(0x9002, 1, "plc", &kConf, nullptr, &link_.net, agent_);
    hq_agent_table[0] = agent_;
    hq_agent_count = 1;
    agent_dynrly_list_stand_in = scripted_list;
    g_events.clear();
    log_event_test_set_observer(observe_event);
  }
  void TearDown() override {
    dynrly_terminate_all();
    agent_dynrly_list_stand_in = nullptr;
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

  int receive(const Bytes& m) { return link_messages::deliver(&link_.net, m); }
  std::vector<Bytes> sent() {
    int failed = 0;
    std::vector<Bytes> out = link_messages::open_records(&peer_, tx_.records(), &failed);
    EXPECT_EQ(failed, 0);
    return out;
  }
  std::uint8_t agent_module() const { return static_cast<std::uint8_t>(agent_->module->index); }
  // A session open on a module; what was sent in answer.
  std::vector<Bytes> open(std::uint8_t module, std::uint16_t word, const Bytes& payload) {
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
  AgentStatusEntry status_{};
  AcmModule* master_ = nullptr;
  DeviceAgent* agent_ = nullptr;
};

TEST_F(AgentSessionsTest, OpenResults) {
  const Bytes good = open_payload("ws1", "ann", 0);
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
  for (const Case& c : cases) {
    hq_access = c.access;
    agent_->flags = c.approved ? AGENT_FLAG_APPROVED : 0;
    const std::uint8_t index = static_cast<std::uint8_t>(c.word & 0xFF);
    EXPECT_EQ(open(agent_module(), c.word, c.payload),
              std::vector<Bytes>{answer(c.status, DYNRLY_CMD_SESSION_OPEN, index, c.word)})
        << c.what;
    EXPECT_EQ(DynamicRelayActive(), c.status == 0 ? 1 : 0) << c.what;
  }
  EXPECT_EQ(g_events, (std::vector<std::string>{"22 ann ws1 (pin)", "20 ann ws1"}));
  EXPECT_EQ(agent_->session_mask, 1u << 2);
  char text[600];
  ASSERT_EQ(DynamicRelayStatus(agent_->module, text), 21);
  EXPECT_STREQ(text, "remgw=ws1\nremusr=ann\n");
  EXPECT_EQ(DynamicRelayStatus(nullptr, nullptr), 0) << "not a master session";
  EXPECT_EQ(hq_agent_remote_sessions, 1);

  // The same index again: the old session ends first, the new one opens.
  EXPECT_EQ(open(agent_module(), 2, open_payload("ws2", "bob", 0)),
            std::vector<Bytes>{answer(0, DYNRLY_CMD_SESSION_OPEN, 2, 2)});
  EXPECT_EQ(hq_agent_remote_sessions, 1);
  ASSERT_EQ(DynamicRelayStatus(agent_->module, text), 21);
  EXPECT_STREQ(text, "remgw=ws2\nremusr=bob\n");
  EXPECT_EQ(g_events, (std::vector<std::string>{"22 ann ws1 (pin)", "20 ann ws1", "21 ann ws1", "20 bob ws2"}));
}

TEST_F(AgentSessionsTest, VersionRecordsAndMasterSession) {
  const Bytes records = {8, 0, 'V', 4, 0, 0, 0, 0, 8, 0, 'T', 0, 1, 0, 0, 0};
  EXPECT_EQ(open(0, 4, open_payload("ws1", "ann", 2)),
            (std::vector<Bytes>{msg(kOp, 0, DYNRLY_CMD_SESSION_OPEN, 4, 0, records),
                                answer(0, DYNRLY_CMD_SESSION_OPEN, 4, 4)}));
  EXPECT_EQ(DynamicRelayStatus(nullptr, nullptr), 1) << "a master session";
  EXPECT_EQ(master_->heartbeat_state, ACM_HEARTBEAT_WANTED);
  // Empty names get their stand-ins; no version block, no version records.
  const std::vector<Bytes> second = open(0, 5, open_payload("", "", -1));
  ASSERT_EQ(second.size(), 2u) << "a peer notice to the version-2 session, and the answer";
  EXPECT_EQ(second[0][2], DYNRLY_CMD_PEER);
  EXPECT_EQ(second[0][3], 4);
  EXPECT_EQ(second[1], answer(0, DYNRLY_CMD_SESSION_OPEN, 5, 5));
  char text[600];
  dynrly_terminate(dynrly_sessions[4], -1);
  (void)sent();
  ASSERT_GT(DynamicRelayStatus(nullptr, text), 0);
  EXPECT_STREQ(text, "remgw=[Tessen?]\nremusr=[User?]\n");
}

TEST_F(AgentSessionsTest, ExclusiveAgentBusyNoticeAndTakeOver) {
  agent_->flags |= AGENT_FLAG_EXCLUSIVE;
  const std::uint8_t m = agent_module();
  ASSERT_EQ(open(m, 1, open_payload("ws1", "ann", 2)).back(), answer(0, DYNRLY_CMD_SESSION_OPEN, 1, 1));
  ASSERT_EQ(agent_->holding_session, dynrly_sessions[1]);
  // A version-1 client: 7.
  EXPECT_EQ(open(m, 2, open_payload("ws2", "bob", 1)).back(), answer(7, DYNRLY_CMD_SESSION_OPEN, 2, 2));
  // A version-2 client: the busy notice with the holder's names, no answer.
  const Bytes names = {3, 'w', 's', '1', 3, 'a', 'n', 'n'};
  EXPECT_EQ(open(m, 3, open_payload("ws3", "cy", 2)).back(), msg(kOp, 3, DYNRLY_CMD_AGENT_BUSY, 3, 0, names));
  EXPECT_EQ(dynrly_sessions[3], nullptr);
  // Take-over: the holder is told, the new session holds the agent.
  const std::vector<Bytes> out = open(m, 3 | DYNRLY_OPEN_TAKE_OVER, open_payload("ws3", "cy", 2));
  bool released = false;
  for (const Bytes& b : out) released |= b == msg(kOp, 2, DYNRLY_CMD_FLOW, 1, m);
  EXPECT_TRUE(released) << "the holder got no release";
  EXPECT_EQ(out.back(), answer(0, DYNRLY_CMD_SESSION_OPEN, 3, 3 | DYNRLY_OPEN_TAKE_OVER));
  EXPECT_EQ(agent_->holding_session, dynrly_sessions[3]);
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
  const std::vector<Bytes> want = {
      msg(kOp, 0, DYNRLY_CMD_SESSION_OPEN, 3, 0, {8, 0, 'V', 4, 0, 0, 0, 0, 8, 0, 'T', 0, 1, 0, 0, 0}),
      notice(1, 3, 'c', "u3"), notice(3, 1, 'a', "u1"), notice(2, 3, 'c', "u3"), notice(3, 2, 'b', "u2"),
      answer(0, DYNRLY_CMD_SESSION_OPEN, 3, 3)};
  EXPECT_EQ(third, want);
  ASSERT_EQ(receive(msg(kOp, 0, DYNRLY_CMD_SESSION_END, 2, 0)), 0);
  EXPECT_EQ(sent(), (std::vector<Bytes>{msg(kOp, 0, DYNRLY_CMD_PEER, 3, 0, {2, 1}),
                                        msg(kOp, 0, DYNRLY_CMD_PEER, 1, 0, {2, 1})}));
  EXPECT_EQ(dynrly_sessions[2], nullptr);
  EXPECT_EQ(agent_->session_mask, (1u << 1) | (1u << 3));
  bool logged = false;
  for (const std::string& l : log_.lines()) logged |= l.find("Tessen disconnected: u2 @ b (duration: 00:00:00)") != std::string::npos;
  EXPECT_TRUE(logged);
}

TEST_F(AgentSessionsTest, UnknownSessionsPingAndHostAddresses) {
  EXPECT_EQ(receive(msg(kOp, 0, DYNRLY_CMD_SESSION_END, 6, 0)), 0);
  EXPECT_EQ(receive(msg(kOp, 0, DYNRLY_CMD_CLOSE, 6, 0x0101)), 0);
  EXPECT_EQ(receive(msg(kOp, 0, DYNRLY_CMD_PING, 12, 0)), 0);
  EXPECT_EQ(sent(), (std::vector<Bytes>{answer(0, DYNRLY_CMD_SESSION_END, 6, 0), answer(1, DYNRLY_CMD_CLOSE, 6, 0x0101),
                                        answer(1, DYNRLY_CMD_PING, 12, 0)}));

  open(agent_module(), 6, open_payload("ws", "u", 0));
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
    dynrly_sessions[6]->host_count = 0;
    Bytes p;
    for (const Bytes& r : c.records) p.insert(p.end(), r.begin(), r.end());
    ASSERT_EQ(receive(msg(kOp, 0, DYNRLY_CMD_HOST_ADDRESS, 6, 0, p)), 0);
    EXPECT_EQ(dynrly_sessions[6]->host_count, c.stored) << brv_test::to_hex(p.data(), p.size());
    EXPECT_TRUE(sent().empty());
  }
  EXPECT_EQ(dynrly_sessions[6]->hosts[0], htonl(0x0A000001));
}

TEST_F(AgentSessionsTest, IcmpEchoIsAnsweredWithinItsBounds) {
  open(agent_module(), 7, open_payload("ws", "u", 0));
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
    const Bytes header = msg(kOp, 0, DYNRLY_CMD_ICMP, 7, 0, c.in);
    EXPECT_TRUE(std::equal(m.begin(), m.begin() + ACM_HEADER_SIZE, header.begin())) << c.what;
    const std::uint8_t* ip = m.data() + ACM_HEADER_SIZE;
    EXPECT_EQ(Bytes(ip + 12, ip + 16), (Bytes{10, 0, 0, 5})) << "addresses not swapped";
    EXPECT_EQ(Bytes(ip + 16, ip + 20), (Bytes{10, 0, 0, 9}));
    EXPECT_EQ(ip[20], 0) << "not an echo reply";
    EXPECT_EQ(in_cksum(ip, 20), 0) << "IP header checksum";
    EXPECT_EQ(in_cksum(ip + 20, static_cast<int>(c.in.size()) - 20), 0) << "ICMP checksum";
    EXPECT_TRUE(std::equal(ip + 24, ip + c.in.size(), c.in.begin() + 24)) << "payload changed";
  }
}

}  // namespace
