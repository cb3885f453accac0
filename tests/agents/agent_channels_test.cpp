// The service channels of an agent module, driven as the server drives them:
// open, data, flow-control and close messages go into the real link in its
// operational state, what the link sends is opened as the server would, and
// the device is a real loopback socket served by the multiplexer's own poll.
// Shown: the channel count and open window, the refusals, the HTML header of
// the first reply only, the forward queue's hold and release with every byte
// in order and the close behind the queue, the end of a stream whose queue
// cannot grow, the user's input paused and resumed by a slow device, and the
// module attach answer with the dynamic-relay announcement.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <vector>

#include "agents/agent_channels.h"
#include "agents/agent_manager.h"
#include "core/approval.h"
#include "core/lib/test_hooks.h"
#include "core/net/ios.h"
#include "core/lib/kx_alloc.h"
#include "core/main_loop.h"
#include "core/net/test_hooks.h"
#include "crypto/hq_crypto.h"
#include "link/acm_message.h"
#include "link/acm_module.h"
#include "link/hq_net.h"
#include "agents/agents.h"
#include "tests/support/call_record.h"
#include "tests/crypto/tls_test_util.h"
#include "tests/agents/relay_fixture.h"
#include "tests/link/link_messages.h"

namespace {

using link_messages::Bytes;
using link_messages::msg;

const std::uint8_t kKey[16] = {9, 8, 7, 6, 5, 4, 3, 2, 1, 0, 1, 2, 3, 4, 5, 6};
const ModuleConfApi kConf{};

// A loopback listener that plays the device.
using Device = agent_tests::LoopbackDevice;

AgentService* make_service(const char* name, int limit, const sockaddr_in& device, int hack = 0) {
  auto* s = static_cast<AgentService*>(KX_calloc(1, sizeof(AgentService)));
  s->name = KX_strdup(name);
  s->user = KX_strdup("admin");
  s->path = KX_strdup("/index.html");
  s->session_limit = static_cast<std::uint8_t>(limit);
  s->device = device;
  s->hack = static_cast<std::uint8_t>(hack);
  return s;
}

class AgentChannelsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    hq_driver_lend_hooks();
    blocks_at_start_ = KX_alloc_test_live_blocks();
    link_messages::start_operational(&link_, &ctx_, &peer_, kKey);
    saved_access_ = hq_access;
    hq_access = HQ_ACCESS_TVX_SERVICES;
    master_ = hq_acm_attach_module(0x9002, 1, "master", &kConf, nullptr, &link_.net, nullptr);
    acm_master_module = master_;
    agent_ = static_cast<DeviceAgent*>(KX_calloc(1, sizeof(DeviceAgent)));
    agent_->name = KX_strdup("plc");
    agent_->status = &status_;
    module_ = hq_acm_attach_module(0x9002, 1, "plc", &kConf, &agent_ui_api, &link_.net, agent_);
    ASSERT_NE(module_, nullptr);
    agent_->module = module_;
    call_record_clear();
    master_notify_dynamic_relays = 0;
  }
  void TearDown() override {
    back_up_link(false);
    acm_socket = nullptr;
    IoSocketReset();
    ios_class_hold_mask = 0;
    KX_alloc_test_fail_nth(0, false);
    for (AgentChannel& c : agent_->channels) flush_forward_queue(&c);
    agent_free_started_parts(agent_);
    KX_free(agent_->name);
    KX_free(agent_);
    std::memset(acm_module_table, 0, sizeof acm_module_table);
    acm_master_module = nullptr;
    hq_access = saved_access_;
    EXPECT_EQ(hq_agent_forward_queues, 0);
    hq_agent_forward_queues = 0;
    EXPECT_EQ(KX_alloc_test_live_blocks(), blocks_at_start_) << "tracked blocks left behind";
  }

  // The server link's own queue holds a block: the multiplexer moves no
  // forward queue into it, and its class is in the hold mask.
  void back_up_link(bool on) {
    acm_socket = &link_record_;
    if (on) {
      ASSERT_EQ(append_write_queue(&link_record_.queue, "x", 1), 1);
      ios_class_hold_mask |= IOS_CLASS_SERVER_LINK;
    } else {
      flush_write_queue(&link_record_.queue);
      ios_class_hold_mask &= ~IOS_CLASS_SERVER_LINK;
    }
  }

  void add_service(AgentService* s) {
    AgentService** tail = &agent_->services;
    while (*tail != nullptr) tail = &(*tail)->next;
    *tail = s;
  }
  int initialize() {
    int count = -1;
    EXPECT_EQ(agent_ui_api.initialize(module_, &count), 0);
    return count;
  }

  int receive(const Bytes& m) { return link_messages::deliver(&link_.net, m); }
  Bytes open_request(const std::string& service, std::uint16_t channel) {
    Bytes p = {static_cast<std::uint8_t>(service.size())};
    p.insert(p.end(), service.begin(), service.end());
    return msg(ACM_OP_OPEN, 0, 0, static_cast<std::uint8_t>(module_->index), channel, p);
  }
  Bytes input(std::uint16_t channel, const std::string& data) {
    return msg(ACM_OP_DATA, 0, 0, static_cast<std::uint8_t>(module_->index), channel,
               Bytes(data.begin(), data.end()));
  }

  // Sent messages since the last call, opened as the server would.
  std::vector<Bytes> sent() {
    int failed = 0;
    std::vector<Bytes> out = link_messages::open_records(&peer_, tx_.records(), &failed);
    EXPECT_EQ(failed, 0);
    return out;
  }
  // Keeps what was sent: data per channel in order, and the other messages.
  void collect() {
    for (Bytes& m : sent()) {
      if (m[0] == ACM_OP_DATA) {
        data_.append(reinterpret_cast<const char*>(m.data() + ACM_HEADER_SIZE), m.size() - ACM_HEADER_SIZE);
        ++data_messages_;
      } else {
        if (m[0] == ACM_OP_CLOSE) close_after_bytes_ = data_.size();
        others_.push_back(m);
      }
    }
  }
  // One pass of the main loop's multiplexer.
  void poll() {
    ASSERT_EQ(IoSocketPoll(20000, nullptr), 0);
    collect();
  }
  bool has(std::uint8_t opcode, std::uint8_t status) const {
    for (const Bytes& m : others_) {
      if (m[0] == opcode && m[1] == status) return true;
    }
    return false;
  }

  // Opens a service and waits for the device's connection; the device end.
  int open_connected(const Device& d, const std::string& service, std::uint16_t channel) {
    EXPECT_EQ(receive(open_request(service, channel)), 0);
    const int fd = d.accept_one();
    for (int i = 0; i < 100 && !has(ACM_OP_OPEN, 0); ++i) poll();
    collect();
    EXPECT_TRUE(has(ACM_OP_OPEN, 0)) << "the open was not acknowledged";
    return fd;
  }

  AcmLink link_{};
  SocketRecord link_record_{};
  hq_crypto_context ctx_{};
  hq_crypto_context peer_{};
  tls_test::TransmitCapture tx_;
  tls_test::LogCapture log_;
  std::uint32_t saved_access_ = 0;
  std::size_t blocks_at_start_ = 0;
  AgentStatusEntry status_{};
  AcmModule* master_ = nullptr;
  AcmModule* module_ = nullptr;
  DeviceAgent* agent_ = nullptr;
  std::string data_;
  int data_messages_ = 0;
  std::size_t close_after_bytes_ = 0;
  std::vector<Bytes> others_;
};

TEST_F(AgentChannelsTest, ChannelCountWindowAndRefusals) {
  Device d;
  add_service(make_service("http", 20, d.address()));
  add_service(make_service("single", 1, d.address()));
  auto* relay = static_cast<AgentRelay*>(KX_calloc(1, sizeof(AgentRelay)));
  relay->connection_limit = 20;
  agent_->agent_relays = relay;
  EXPECT_EQ(initialize(), AGENT_CHANNEL_LIMIT) << "41 asked for, 20 at most";

  // The first open takes the highest channel; its ack carries the window.
  const int first = open_connected(d, "http", 0x0105);
  ASSERT_GE(first, 0);
  EXPECT_EQ(module_->channels[19], 0x0105);
  bool window_seen = false;
  for (const Bytes& m : others_) {
    if (m[0] == ACM_OP_OPEN && m[1] == 0) {
      EXPECT_EQ(m, msg(ACM_OP_OPEN, 0, 1, static_cast<std::uint8_t>(module_->index), 0x0105, {20, 0}));
      window_seen = true;
    }
  }
  EXPECT_TRUE(window_seen);
  EXPECT_EQ(agent_->open_channels, 1);
  EXPECT_EQ(status_.open_channels, 1);
  others_.clear();

  // A service at its own limit is busy with 18 channels still free.
  const int second = open_connected(d, "single", 0x0106);
  others_.clear();
  EXPECT_EQ(receive(open_request("single", 0x0107)), 0);
  collect();
  EXPECT_TRUE(has(ACM_OP_OPEN, 2)) << "busy is refusal code 2";
  // Unknown service, and any service without the access bit: refused.
  EXPECT_EQ(receive(open_request("nope", 0x0108)), 0);
  hq_access = 0;
  EXPECT_EQ(receive(open_request("http", 0x0109)), 0);
  hq_access = HQ_ACCESS_TVX_SERVICES;
  collect();
  int refused = 0;
  for (const Bytes& m : others_) refused += m[0] == ACM_OP_OPEN && m[1] == 1 ? 1 : 0;
  EXPECT_EQ(refused, 2);

  // Flow control: 2 is not an operation; 0 holds and 1 resumes an open
  // channel; a free channel is left alone.
  EXPECT_EQ(agent_ui_control(module_, 19, 2), ACM_NOT_AVAILABLE);
  EXPECT_EQ(agent_ui_control(module_, 19, 0), 0);
  EXPECT_NE(agent_->channels[19].rec.flags & IOS_FLAG_HELD, 0);
  EXPECT_EQ(agent_ui_control(module_, 19, 1), 0);
  EXPECT_EQ(agent_->channels[19].rec.flags & IOS_FLAG_HELD, 0);
  EXPECT_EQ(agent_ui_control(module_, 3, 2), 0);
  EXPECT_EQ(agent_ui_control(module_, 20, 0), ACM_REFUSED);

  // The server closes both: the channels go back, highest first again.
  EXPECT_EQ(receive(msg(ACM_OP_CLOSE, 0, 0, static_cast<std::uint8_t>(module_->index), 0x0106)), 0);
  EXPECT_EQ(receive(msg(ACM_OP_CLOSE, 0, 0, static_cast<std::uint8_t>(module_->index), 0x0105)), 0);
  EXPECT_EQ(agent_->open_channels, 0);
  EXPECT_EQ(status_.open_channels, 0);
  EXPECT_EQ(agent_->free_channels, &agent_->channels[19]);
  EXPECT_EQ(agent_->services->open_sessions, 0);
  ::close(first);
  ::close(second);
}

TEST_F(AgentChannelsTest, BytesBothWaysAndTheDeviceCloseEndsTheSessionAfterItsData) {
  Device d;
  add_service(make_service("http", 4, d.address()));
  initialize();
  const int dev = open_connected(d, "http", 0x0203);
  ASSERT_GE(dev, 0);
  ASSERT_EQ(receive(input(0x0203, "GET / HTTP/1.0\r\n\r\n")), 0);
  char got[64] = {};
  for (int i = 0; i < 100 && ::recv(dev, got, sizeof got, MSG_PEEK) <= 0; ++i) ::usleep(10000);
  EXPECT_EQ(::recv(dev, got, sizeof got, 0), 18);
  EXPECT_STREQ(got, "GET / HTTP/1.0\r\n\r\n");

  std::string reply;
  for (int i = 0; i < 30000; ++i) reply += static_cast<char>('a' + i % 26);
  ASSERT_EQ(::send(dev, reply.data(), reply.size(), 0), static_cast<ssize_t>(reply.size()));
  ::close(dev);
  for (int i = 0; i < 200 && !has(ACM_OP_CLOSE, 0); ++i) poll();
  EXPECT_EQ(data_, reply) << "every byte, in order";
  EXPECT_GE(data_messages_, static_cast<int>(reply.size() / AGENT_READ_SIZE));
  EXPECT_TRUE(has(ACM_OP_CLOSE, 0));
  EXPECT_EQ(close_after_bytes_, reply.size());
  EXPECT_EQ(agent_->open_channels, 0);
  EXPECT_EQ(module_->channels[3], 0);
  EXPECT_EQ(agent_->bytes_to_server, reply.size());
  EXPECT_EQ(agent_->bytes_from_server, 18u);
  EXPECT_EQ(agent_->connections, 1u);
}

TEST_F(AgentChannelsTest, HtmlHeaderGoesInFrontOfTheFirstHtmlReplyOnly) {
  Device d;
  add_service(make_service("web", 4, d.address(), AGENT_CHANNEL_OPT_HTML_HEADER));
  initialize();
  struct Case {
    std::string first, second;
    bool header;
  } cases[] = {
      {"<html><body>x</body></html>", "<html>again", true},
      {"plain text reply", "<html><body>late</body>", false},
      {"<html>", "", false},  // six bytes are not more than six
  };
  std::uint16_t ch = 0x0300;
  for (const Case& c : cases) {
    data_.clear();
    others_.clear();
    const int dev = open_connected(d, "web", ++ch);
    ASSERT_GE(dev, 0);
    const std::string first = (c.header ? std::string(AGENT_HTML_HEADER) : "") + c.first;
    const std::string want = first + c.second;
    ::send(dev, c.first.data(), c.first.size(), 0);
    for (int i = 0; i < 100 && data_.size() < first.size(); ++i) poll();
    if (!c.second.empty()) {
      ::send(dev, c.second.data(), c.second.size(), 0);
      for (int i = 0; i < 100 && data_.size() < want.size(); ++i) poll();
    }
    EXPECT_EQ(data_, want) << c.first;
    ::close(dev);
    for (int i = 0; i < 100 && !has(ACM_OP_CLOSE, 0); ++i) poll();
  }
}

// Device output of a channel with option 0x4 while the link is backed up: the
// device is read until more than 4 MiB wait, released once the drain has
// brought the queue to 0x2fffff bytes, parked even after the link drained
// until the queue is empty, and every byte arrives in order before the close.
TEST_F(AgentChannelsTest, ForwardQueueHoldsAboveFourMebibytesAndReleasesBelowThreeWithEveryByte) {
  Device d;
  add_service(make_service("bulk", 2, d.address(), AGENT_CHANNEL_OPT_FORWARD));
  initialize();
  const int dev = open_connected(d, "bulk", 0x0401);
  ASSERT_GE(dev, 0);
  ::fcntl(dev, F_SETFL, O_NONBLOCK);
  AgentChannel& ch = agent_->channels[1];

  back_up_link(true);
  std::string written;
  std::uint32_t counter = 0;
  auto push = [&](std::size_t limit) {
    char block[8192];
    while (written.size() < limit) {
      const std::size_t n = std::min(sizeof block, limit - written.size());
      for (std::size_t i = 0; i < n; ++i) block[i] = static_cast<char>((counter + i) * 131 >> 3);
      const ssize_t w = ::send(dev, block, n, 0);
      if (w <= 0) return;
      written.append(block, static_cast<std::size_t>(w));
      counter += static_cast<std::uint32_t>(w);
    }
  };
  for (int i = 0; i < 20000 && (ch.rec.flags & IOS_FLAG_HELD) == 0; ++i) {
    push(6u << 20);
    poll();
  }
  ASSERT_NE(ch.rec.flags & IOS_FLAG_HELD, 0) << "reading never stopped";
  ASSERT_NE(ch.forward_queue, nullptr);
  EXPECT_GT(ch.forward_queue->total, AGENT_FORWARD_HOLD);
  EXPECT_LE(ch.forward_queue->total, AGENT_FORWARD_HOLD + AGENT_READ_SIZE);
  EXPECT_TRUE(data_.empty()) << "nothing went to a backed-up link";
  EXPECT_EQ(hq_agent_forward_queues, 1);
  EXPECT_NE(ch.rec.flags & IOS_FLAG_AGENT_FORWARD, 0);

  // Held: more polls read nothing more.
  const std::uint32_t held_total = ch.forward_queue->total;
  for (int i = 0; i < 5; ++i) poll();
  EXPECT_EQ(ch.forward_queue->total, held_total);

  // The drain, one element at a time: the hold stays until 0x2fffff.
  int steps = 0;
  while (ch.forward_queue != nullptr && ch.forward_queue->total > AGENT_FORWARD_RELEASE && steps < 2000) {
    EXPECT_NE(ch.rec.flags & IOS_FLAG_HELD, 0) << "released at " << ch.forward_queue->total;
    ASSERT_EQ(HqAgentForwardQueueElement(&ch.rec), 0);
    ++steps;
    collect();
  }
  ASSERT_NE(ch.forward_queue, nullptr);
  EXPECT_EQ(ch.rec.flags & IOS_FLAG_HELD, 0) << "not released at " << ch.forward_queue->total;

  // The link is free again, yet new output goes behind the queue.
  back_up_link(false);
  const std::size_t before = data_.size();
  ::shutdown(dev, SHUT_WR);
  push(written.size());  // nothing more can be written
  // Each poll first drains the queue into the link, which is empty now.
  for (int i = 0; i < 5000 && !has(ACM_OP_CLOSE, 0); ++i) poll();
  EXPECT_GT(data_.size(), before);
  EXPECT_EQ(data_.size(), written.size());
  EXPECT_TRUE(data_ == written) << "bytes lost or out of order";
  EXPECT_TRUE(has(ACM_OP_CLOSE, 0));
  EXPECT_EQ(close_after_bytes_, written.size()) << "the close went out before the queue";
  EXPECT_EQ(hq_agent_forward_queues, 0);
  ::close(dev);
}

// A forward queue that cannot grow has lost what it held: the session ends
// with a close, so the user never gets a stream with a hole in it.
TEST_F(AgentChannelsTest, ForwardQueueThatCannotGrowEndsTheSession) {
  Device d;
  add_service(make_service("bulk", 2, d.address(), AGENT_CHANNEL_OPT_FORWARD));
  initialize();
  const int dev = open_connected(d, "bulk", 0x0501);
  ASSERT_GE(dev, 0);
  back_up_link(true);
  const std::string part(1000, 'q');
  ::send(dev, part.data(), part.size(), 0);
  for (int i = 0; i < 100 && agent_->channels[1].forward_queue == nullptr; ++i) poll();
  ASSERT_NE(agent_->channels[1].forward_queue, nullptr);
  KX_alloc_test_fail_nth(1, true);
  ::send(dev, part.data(), part.size(), 0);
  for (int i = 0; i < 100 && !has(ACM_OP_CLOSE, 0); ++i) poll();
  KX_alloc_test_fail_nth(0, false);
  EXPECT_TRUE(has(ACM_OP_CLOSE, 0)) << "the stream went on with a gap";
  EXPECT_TRUE(data_.empty());
  EXPECT_EQ(agent_->open_channels, 0);
  EXPECT_EQ(agent_->channels[1].forward_queue, nullptr);
  ::close(dev);
}

// A session the server closes while device output waits: the queued bytes
// are dropped, none goes out without its channel.
TEST_F(AgentChannelsTest, ServerCloseDropsTheQueueWithoutSendingOnChannelZero) {
  Device d;
  add_service(make_service("bulk", 2, d.address(), AGENT_CHANNEL_OPT_FORWARD));
  initialize();
  const int dev = open_connected(d, "bulk", 0x0601);
  ASSERT_GE(dev, 0);
  back_up_link(true);
  ::send(dev, "queued", 6, 0);
  for (int i = 0; i < 100 && agent_->channels[1].forward_queue == nullptr; ++i) poll();
  ASSERT_NE(agent_->channels[1].forward_queue, nullptr);
  ASSERT_EQ(receive(msg(ACM_OP_CLOSE, 0, 0, static_cast<std::uint8_t>(module_->index), 0x0601)), 0);
  collect();
  EXPECT_TRUE(data_.empty()) << "queued data went out after the close";
  EXPECT_EQ(agent_->channels[1].forward_queue, nullptr);
  EXPECT_EQ(agent_->open_channels, 0);
  ::close(dev);
}

// The device stops reading: the user's input is paused at the server once the
// device's write queue starts, and resumed once it has drained.
TEST_F(AgentChannelsTest, SlowDevicePausesAndResumesTheUsersInput) {
  Device d;
  add_service(make_service("sink", 2, d.address()));
  initialize();
  const int dev = open_connected(d, "sink", 0x0701);
  ASSERT_GE(dev, 0);
  const std::string chunk(4000, 'z');
  std::size_t given = 0;
  for (int i = 0; i < 20000 && !has(ACM_OP_FLOW, 0); ++i) {
    ASSERT_EQ(receive(input(0x0701, chunk)), 0);
    given += chunk.size();
    collect();
  }
  ASSERT_TRUE(has(ACM_OP_FLOW, 0)) << "input never paused";
  EXPECT_FALSE(has(ACM_OP_FLOW, 1));
  std::size_t read = 0;
  char buf[65536];
  for (int i = 0; i < 100000 && read < given; ++i) {
    poll();
    const ssize_t n = ::recv(dev, buf, sizeof buf, MSG_DONTWAIT);
    if (n > 0) read += static_cast<std::size_t>(n);
  }
  for (int i = 0; i < 50 && !has(ACM_OP_FLOW, 1); ++i) poll();
  EXPECT_EQ(read, given) << "input lost";
  EXPECT_TRUE(has(ACM_OP_FLOW, 1)) << "input never resumed";
  ::close(dev);
}

TEST_F(AgentChannelsTest, ConnectFailureRefusesTheOpenAndFreesTheChannel) {
  sockaddr_in closed{};
  {
    Device gone;
    closed = gone.address();
  }
  add_service(make_service("http", 2, closed));
  initialize();
  ASSERT_EQ(receive(open_request("http", 0x0801)), 0);
  for (int i = 0; i < 100 && others_.empty(); ++i) poll();
  ASSERT_EQ(others_.size(), 1u);
  EXPECT_EQ(others_[0][0], ACM_OP_OPEN);
  EXPECT_NE(others_[0][1], 0) << "a refused connect was acknowledged";
  EXPECT_EQ(agent_->failed_connections, 1u);
  EXPECT_EQ(agent_->open_channels, 0);
  EXPECT_EQ(agent_->free_channels, &agent_->channels[1]);
  EXPECT_EQ(module_->channels[1], 0);
  EXPECT_EQ(ios_test_record_count(), 0);
}

TEST_F(AgentChannelsTest, ServiceInfoSkipsHiddenAndProbedServices) {
  sockaddr_in any{};
  add_service(make_service("-hidden", 1, any));
  add_service(make_service("http", 1, any));
  add_service(make_service("probed", 1, any));
  agent_->services->next->next->probe_id = 1025;
  add_service(make_service("vnc", 1, any));
  ServiceInfoField f[ACM_SERVICE_INFO_FIELDS];
  ASSERT_EQ(agent_ui_get_service_info(module_, 0, f, 1), 0);
  EXPECT_STREQ(f[0].text, "http");
  EXPECT_EQ(f[0].length, -1);
  EXPECT_STREQ(f[1].text, "admin");
  EXPECT_EQ(f[3].length, 0);
  EXPECT_STREQ(f[5].text, "/index.html");
  ASSERT_EQ(agent_ui_get_service_info(module_, 1, f, 1), 0);
  EXPECT_STREQ(f[0].text, "vnc");
  EXPECT_EQ(agent_ui_get_service_info(module_, 2, f, 1), ACM_REFUSED);
  // The web service hidden by the agent: vnc moves up, for good.
  agent_->flags |= AGENT_FLAG_WEB_HIDDEN;
  ASSERT_EQ(agent_ui_get_service_info(module_, 0, f, 1), 0);
  EXPECT_STREQ(f[0].text, "vnc");
  agent_->flags &= ~AGENT_FLAG_WEB_HIDDEN;
  ASSERT_EQ(agent_ui_get_service_info(module_, 0, f, 1), 0);
  EXPECT_STREQ(f[0].text, "vnc");
  hq_access = 0;
  EXPECT_EQ(agent_ui_get_service_info(module_, 0, f, 1), ACM_REFUSED);
}

TEST_F(AgentChannelsTest, AttachAnswerAnnouncesRelaysOrDetachesTheAgent) {
  auto* relay = static_cast<AgentRelay*>(KX_calloc(1, sizeof(AgentRelay)));
  relay->connection_limit = 2;
  agent_->agent_relays = relay;
  ASSERT_EQ(agent_ui_ack(module_, ACM_ACK_SLAVE_CONNECT, 0), 0);
  const auto idx = static_cast<std::uint8_t>(module_->index);
  EXPECT_EQ(sent(), (std::vector<Bytes>{msg(ACM_OP_COMMAND, 0, 0, idx, 0, {ACM_STATUS_DYNAMIC_RELAY, 1}),
                                        msg(ACM_OP_COMMAND, 0, 0, 0, 0, {ACM_STATUS_DYNAMIC_RELAY, 10})}));
  EXPECT_NE(agent_->flags & AGENT_FLAG_RELAYS_ANNOUNCED, 0u);
  EXPECT_EQ(master_notify_dynamic_relays, 1);
  EXPECT_EQ(module_->heartbeat_state, ACM_HEARTBEAT_WANTED);
  EXPECT_EQ(master_->heartbeat_state, ACM_HEARTBEAT_WANTED);
  // A second announcing agent does not notify the master again.
  ASSERT_EQ(agent_ui_ack(module_, ACM_ACK_SLAVE_CONNECT, 0), 0);
  EXPECT_EQ(sent().size(), 1u);
  // Other sessions' answers are not the attach.
  EXPECT_EQ(agent_ui_ack(module_, 3, 2), 0);
  EXPECT_TRUE(sent().empty());

  char line[512];
  call_record_clear();
  ASSERT_EQ(agent_ui_ack(module_, ACM_ACK_SLAVE_CONNECT, 2), 0);
  call_record_copy(line, sizeof line);
  EXPECT_NE(std::string(line).find("agent_detach(plc,rejected,4,0)"), std::string::npos) << line;
  ASSERT_NE(hq_agent_failed_list, nullptr);
  EXPECT_NE(std::string(hq_agent_failed_list->text).find("*ATTN\tDisabled on Corrano"), std::string::npos)
      << hq_agent_failed_list->text;
  reset_failed_status();
}

}  // namespace

namespace {

// A thousand sessions opened and closed, by either side in turn: no socket
// record, descriptor or tracked block is left (the fixture checks the blocks).
TEST_F(AgentChannelsTest, ThousandOpenCloseCyclesEndAtBaseline) {
  Device d;
  add_service(make_service("http", 20, d.address()));
  initialize();
  auto open_fds = [] {
    int n = 0;
    for (int fd = 0; fd < 4096; ++fd) n += ::fcntl(fd, F_GETFD) != -1 ? 1 : 0;
    return n;
  };
  const int baseline = open_fds();
  for (int i = 0; i < 1000; ++i) {
    const auto ch = static_cast<std::uint16_t>(0x1000 + i);
    others_.clear();
    const int dev = open_connected(d, "http", ch);
    ASSERT_GE(dev, 0) << i;
    if (i % 2 == 0) {
      ASSERT_EQ(receive(msg(ACM_OP_CLOSE, 0, 0, static_cast<std::uint8_t>(module_->index), ch)), 0);
    } else {
      ::close(dev);
      for (int k = 0; k < 100 && !has(ACM_OP_CLOSE, 0); ++k) poll();
      ASSERT_TRUE(has(ACM_OP_CLOSE, 0)) << i;
    }
    if (i % 2 == 0) ::close(dev);
    ASSERT_EQ(agent_->open_channels, 0) << i;
  }
  EXPECT_EQ(ios_test_record_count(), 0);
  EXPECT_EQ(ios_test_lingering_count(), 0);
  EXPECT_EQ(open_fds(), baseline);
  EXPECT_EQ(agent_->connections, 1000u);
}

}  // namespace
