// The rewriters inside session relays, through the real link and relay code:
// a session opens on an agent with one device relay, the client opens a relay
// to a loopback device, and what the device gets is read off its socket.
// Shown: the profile's hack code and level choose the handler (preamble with
// its skipped client bytes, CODESYS chunks without their kind byte, the FANUC
// address packet with the interface address only where the interface is
// known); an FTP relay listed to a client of protocol version 3 carries no
// ranges yet reaches only its own port; a server-connection answer that
// names no pending connection closes the channel it chose.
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
#include "core/approval.h"
#include "core/lib/test_hooks.h"
#include "core/net/ifaces.h"
#include "core/net/ios.h"
#include "core/lib/kx_alloc.h"
#include "crypto/hq_crypto.h"
#include "link/acm_message.h"
#include "link/acm_module.h"
#include "link/event_log.h"
#include "link/test_hooks.h"
#include "tests/crypto/tls_test_util.h"
#include "tests/link/link_messages.h"

namespace {

using link_messages::Bytes;
using link_messages::msg;

const std::uint8_t kKey[16] = {2, 7, 1, 8, 2, 8, 1, 8, 2, 8, 4, 5, 9, 0, 4, 5};
const ModuleConfApi kConf{};
constexpr std::uint8_t kOp = ACM_OP_DYNAMIC_RELAY;
// The high half matches the pid 7 that SetUp gives the agent, and the low half is 0, where the
// fixture has a single relay.
constexpr std::uint32_t kRelayKey = 0x00070000;

Bytes ui_address(std::uint32_t ip, std::uint16_t port) {
  return Bytes{8, 1, static_cast<std::uint8_t>(port >> 8), static_cast<std::uint8_t>(port),
               static_cast<std::uint8_t>(ip >> 24), static_cast<std::uint8_t>(ip >> 16),
               static_cast<std::uint8_t>(ip >> 8), static_cast<std::uint8_t>(ip)};
}

Bytes open_payload(std::uint32_t ip, std::uint16_t port) {
  // The key goes low byte first, unlike the port and address after it: 0x00070000 becomes 0, 0, 7,
  // 0.
  Bytes p = {static_cast<std::uint8_t>(kRelayKey), static_cast<std::uint8_t>(kRelayKey >> 8),
             static_cast<std::uint8_t>(kRelayKey >> 16), static_cast<std::uint8_t>(kRelayKey >> 24)};
  for (const Bytes& a : {ui_address(ip, port), ui_address(0x0A000009, 40000)}) p.insert(p.end(), a.begin(), a.end());
  return p;
}

// PIN, client, user, a skipped field, the version block.
Bytes session_payload(int version) {
  // The explicit lengths keep the embedded zero bytes, at which a plain literal would be cut off.
  // Each field starts with its length: an empty PIN, "ws", "u", "x", then 6 for the version byte
  // and the five bytes after it.
  std::string text = std::string("\0\x02ws\x01u\x01x", 8) + std::string("\x06", 1) + static_cast<char>(version) +
                     std::string("\x01\0\0\0\x02", 5);
  return Bytes(text.begin(), text.end());
}

// Plays both ends around the relay code: the client, whose messages are delivered to link_ and
// whose view of the answers is opened with peer_, and the device, a real loopback socket. A test
// sets the relay's profile first, then calls open_session, open_relay and client_sends in that
// order, and reads the result with device_got.
class RelayRewriteTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Counted before anything is allocated, so that whatever set-up and the test allocate must be
    // gone again when TearDown compares.
    blocks_ = KX_alloc_test_live_blocks();
    link_messages::start_operational(&link_, &ctx_, &peer_, kKey);
    saved_access_ = hq_access;
    hq_access = HQ_ACCESS_VIRTUAL;
    saved_ifaces_ = ifaceIPInfo;
    acm_master_module = hq_acm_attach_module(0x9002, 1, "master", &kConf, nullptr, &link_.net, nullptr);
    agent_ = static_cast<DeviceAgent*>(KX_calloc(1, sizeof(DeviceAgent)));
    agent_->name = KX_strdup("plc");
    agent_->status = &status_;
    agent_->flags = AGENT_FLAG_APPROVED;
    agent_->pid = 7;
    // The agent owns the relay through agent_relays. TearDown has no separate free for it and
    // leaves it to agent_free_started_parts.
    relay_ = static_cast<AgentRelay*>(KX_calloc(1, sizeof(AgentRelay)));
    relay_->kind = AGENT_RELAY_DEVICE;
    relay_->connection_limit = 2;
    agent_->agent_relays = relay_;
    agent_->module = hq_acm_attach_module(0x9002, 1, "plc", &kConf, nullptr, &link_.net, agent_);
    hq_agent_table[0] = agent_;
    hq_agent_count = 1;
    listener_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    // The port stays 0, so the kernel picks a free one; getsockname reads it back for the relay's
    // address and the open payload.
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(listener_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    socklen_t n = sizeof a;
    ::getsockname(listener_, reinterpret_cast<sockaddr*>(&a), &n);
    port_ = ntohs(a.sin_port);
    ::listen(listener_, 8);
  }
  void TearDown() override {
    // Sessions end first, while the agent and relay they were opened on still exist; the agent
    // leaves the table before its memory is freed.
    dynrly_terminate_all();
    IoSocketReset();
    if (device_ >= 0) ::close(device_);
    ::close(listener_);
    hq_agent_table[0] = nullptr;
    hq_agent_count = 0;
    agent_free_started_parts(agent_);
    KX_free(agent_->name);
    KX_free(agent_);
    std::memset(acm_module_table, 0, sizeof acm_module_table);
    acm_master_module = nullptr;
    hq_access = saved_access_;
    ifaceIPInfo = saved_ifaces_;
    log_event_test_reset();  // the session's start and end events
    EXPECT_EQ(KX_alloc_test_live_blocks(), blocks_) << "tracked blocks left behind";
  }

  // Gives the messages sent since the previous call. open_session already takes those of the
  // session opening, which is why later tests can compare against an exact list.
  std::vector<Bytes> sent() {
    int failed = 0;
    std::vector<Bytes> out = link_messages::open_records(&peer_, tx_.records(), &failed);
    EXPECT_EQ(failed, 0);
    return out;
  }
  // Opens session 2 with the relay "127.0.0.1:<device port>" (or the text
  // given); the relay-list records.
  Bytes open_session(int version, const std::string& local = "") {
    // The relay takes a fresh tracked copy on each call, so a test that opens a second session
    // must free the old text first.
    relay_->local_address = KX_strdup(local.empty() ? ("127.0.0.1:" + std::to_string(port_)).c_str() : local.c_str());
    EXPECT_EQ(link_messages::deliver(&link_.net, msg(kOp, 0, DYNRLY_CMD_SESSION_OPEN, static_cast<std::uint8_t>(
                                                         agent_->module->index), 2, session_payload(version))),
              0);
    Bytes list;
    for (const Bytes& m : sent()) {
      // The opening may be answered by several messages with this command; the relay list is the
      // one with 'D' at payload offset 2. The size check comes before that byte is read. With no
      // such message the result is empty.
      if (m[2] == DYNRLY_CMD_SESSION_OPEN && m.size() > ACM_HEADER_SIZE + 2 && m[ACM_HEADER_SIZE + 2] == 'D') {
        list.assign(m.begin() + ACM_HEADER_SIZE, m.end());
      }
    }
    return list;
  }
  // Opens relay 0x0105 to the device and takes the device's end.
  void open_relay() {
    // A failed ASSERT here leaves just this helper, not the test that called it.
    ASSERT_EQ(link_messages::deliver(&link_.net, msg(kOp, 0, DYNRLY_CMD_OPEN, 2, 0x0105,
                                                     open_payload(0x7F000001, port_))),
              0);
    for (int i = 0; i < 200 && device_ < 0; ++i) {
      device_ = ::accept4(listener_, nullptr, nullptr, SOCK_NONBLOCK);
      if (device_ < 0) ::usleep(10000);
    }
    ASSERT_GE(device_, 0);
    // The device's accept can succeed before the appliance has noticed that its connect completed.
    // Polling goes on until slot 5 of session 2, the low byte of 0x0105, is a stream, so client
    // data is not sent too early.
    for (int i = 0; i < 100 && dynrly_sessions[2]->relays[5].rec.type != IOS_TYPE_STREAM; ++i) {
      ASSERT_EQ(IoSocketPoll(20000, nullptr), 0);
    }
    ASSERT_EQ(dynrly_sessions[2]->relays[5].rec.type, IOS_TYPE_STREAM);
  }
  void client_sends(const Bytes& data) {
    ASSERT_EQ(link_messages::deliver(&link_.net, msg(kOp, 0, DYNRLY_CMD_DATA, 2, 0x0105, data)), 0);
  }
  // What the device has got so far (at least `want` bytes, or what came).
  Bytes device_got(std::size_t want) {
    Bytes got;
    std::uint8_t buf[512];
    // Gives up after 200 rounds, about one second if nothing arrives, and returns what came, so a
    // shortfall shows up in the caller's comparison. A read may also bring more than `want`, and
    // those extra bytes are returned too.
    for (int i = 0; i < 200 && got.size() < want; ++i) {
      // The accepted socket is non-blocking, so an empty one returns at once and the loop sleeps
      // instead of hanging.
      const ssize_t n = ::recv(device_, buf, sizeof buf, 0);
      if (n > 0) got.insert(got.end(), buf, buf + n);
      else ::usleep(5000);
    }
    return got;
  }

  AcmLink link_{};
  hq_crypto_context ctx_{};
  hq_crypto_context peer_{};
  tls_test::TransmitCapture tx_;
  tls_test::LogCapture log_;
  std::uint32_t saved_access_ = 0;
  IfaceTable saved_ifaces_{};
  std::size_t blocks_ = 0;
  AgentStatusEntry status_{};
  DeviceAgent* agent_ = nullptr;
  AgentRelay* relay_ = nullptr;
  int listener_ = -1;
  // -1 means no connection is held: open_relay accepts only in that state, and TearDown closes the
  // socket only otherwise.
  int device_ = -1;
  std::uint16_t port_ = 0;
};

Bytes fanuc_packet() {
  Bytes p(56, 0);
  p[0] = 0x80;
  p[3] = 0x34;
  const std::uint8_t fixed[20] = {0, 0, 0, 0, 0, 0, 0, 2, 0x36, 0, 0, 2, 0, 0, 0, 1, 0, 0, 0, 0x32};
  std::memcpy(p.data() + 8, fixed, sizeof fixed);
  const std::uint8_t client[4] = {10, 1, 2, 3};
  std::memcpy(p.data() + 48, client, 4);
  return p;
}

TEST_F(RelayRewriteTest, ProfileChoosesTheHandler) {
  const Bytes fanuc = fanuc_packet();
  Bytes fanuc_local = fanuc;
  const std::uint8_t own[4] = {127, 0, 0, 1};
  std::memcpy(fanuc_local.data() + 48, own, 4);
  // device_gets is the full stream from the first byte. In the preamble case that is the eight
  // preamble bytes plus "ok", ten in all, since 1 to 8 from the client are dropped. The last two
  // rows share hack code 9 and differ in level, which shows that level 1 decides before the code
  // is looked at.
  struct Case {
    const char* what;
    std::uint32_t hack;
    std::uint8_t level;
    bool interface_known;
    Bytes from_client;
    Bytes device_gets;  // after the preamble, when there is one
  } cases[] = {
      {"plain relay", 0, 0, true, {4, 'x', 'y'}, {4, 'x', 'y'}},
      {"CODESYS writes a chunk without its kind", 0, 1, true, {4, 'x', 'y'}, {'x', 'y'}},
      {"preamble: the client's first 8 bytes are dropped", 6, 0, true,
       {1, 2, 3, 4, 5, 6, 7, 8, 'o', 'k'}, {0xAA, 0xFF, 0xAA, 0xFF, 0xAA, 0xFF, 0xAA, 0x55, 'o', 'k'}},
      {"FANUC with the interface known", 5, 0, true, fanuc, fanuc_local},
      {"FANUC without an interface stays plain", 5, 0, false, fanuc, fanuc},
      {"hack code 9 is plain", 9, 0, true, {4, 'x'}, {4, 'x'}},
      {"level 1 comes first: CODESYS", 9, 1, true, {4, 'x'}, {'x'}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Starts from an empty table, so a case without a known interface does not inherit the entry
    // of the case before.
    ifaceIPInfo = IfaceTable{};
    if (c.interface_known) {
      ifaceIPInfo.count = 1;
      std::strcpy(ifaceIPInfo.entries[0].address, "127.0.0.1");
      std::strcpy(ifaceIPInfo.entries[0].mask, "255.0.0.0");
    }
    relay_->hack = c.hack;
    relay_->hack_level = c.level;
    (void)open_session(5);
    open_relay();
    client_sends(c.from_client);
    EXPECT_EQ(device_got(c.device_gets.size()), c.device_gets);
    // Ends session 2 so that the next case can open it again with its own profile.
    dynrly_terminate_all();
    (void)sent();
    ::close(device_);
    // Without this the next open_relay would skip its accept and keep the closed descriptor.
    device_ = -1;
    KX_free(relay_->local_address);
    relay_->local_address = nullptr;
    // Opening a session can fill in ranges, as the FTP test shows, so the next case starts again
    // with none.
    relay_->range_count = 0;
  }
}

TEST_F(RelayRewriteTest, PreambleSkipSpansClientMessages) {
  relay_->hack = 6;
  (void)open_session(5);
  open_relay();
  // The first message uses up 3 of the 8 skipped bytes and the second the other 5, so 'a' is the
  // first byte to reach the device. 'b' then shows that skipping has stopped.
  client_sends({1, 2, 3});
  client_sends({4, 5, 6, 7, 8, 'a'});
  client_sends({'b'});
  const Bytes want = {0xAA, 0xFF, 0xAA, 0xFF, 0xAA, 0xFF, 0xAA, 0x55, 'a', 'b'};
  EXPECT_EQ(device_got(want.size()), want);
}

TEST_F(RelayRewriteTest, FtpRelayForAnOldClientListsNoRangesAndReachesOnlyItsPort) {
  relay_->protocol_options = 0x2;
  const Bytes record = open_session(3, "10.0.0.5:21");
  ASSERT_GT(record.size(), 18u);
  EXPECT_EQ(record[18], 0) << "no ranges in the record for a version-3 client";
  ASSERT_EQ(relay_->range_count, 1);
  // The range exists on the relay, as 21 to 21, although the record told the client of none; the
  // open below is checked against the port.
  EXPECT_EQ(relay_->ranges[0][0], 21);
  EXPECT_EQ(relay_->ranges[0][1], 21);
  // Same host but port 80, outside 21 to 21. The answer carries 1 after the operation and no
  // connection is needed, so the test does without a device at 10.0.0.5.
  ASSERT_EQ(link_messages::deliver(&link_.net, msg(kOp, 0, DYNRLY_CMD_OPEN, 2, 0x0106, open_payload(0x0A000005, 80))),
            0);
  EXPECT_EQ(sent(), std::vector<Bytes>{msg(kOp, 1, DYNRLY_CMD_OPEN, 2, 0x0106)});
  EXPECT_TRUE(log_.has("3 Blocked TN access to 10.0.0.5:80"));
}

TEST_F(RelayRewriteTest, ServerAnswerForNoPendingConnectionClosesItsChannel) {
  (void)open_session(5);
  // The correlator is read low byte first and unsigned: 5, 0, 0, 0x80 is 0x80000005, logged as
  // 2147483653.
  ASSERT_EQ(link_messages::deliver(&link_.net, msg(kOp, 0, DYNRLY_CMD_SERVER, 2, 0x0107, {5, 0, 0, 0x80})),
            0);
  EXPECT_EQ(sent(), std::vector<Bytes>{msg(kOp, 0, DYNRLY_CMD_CLOSE, 2, 0x0107)});
  EXPECT_TRUE(log_.has("7 Unknown server relay correlator 2147483653"));
  // Shorter than a correlator: ignored.
  ASSERT_EQ(link_messages::deliver(&link_.net, msg(kOp, 0, DYNRLY_CMD_SERVER, 2, 0x0107, {5, 0, 0})), 0);
  EXPECT_TRUE(sent().empty());
}

}  // namespace
