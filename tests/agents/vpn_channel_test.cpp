// The VPN channel of a VPN agent, driven as the server drives it: the open,
// the frames inside data messages and the close go into the real link in its
// operational state, what the link sends is opened as the server would and
// cut into frames again, and the targets are real loopback listeners served by
// the multiplexer's own poll.
// Shown: sub-connections carry bytes both ways, each on its own number, and
// client data sent before the connect completed arrives whole; the refusals
// with their statuses and no connection attempt on a refused target; the
// protocol error; a slow target pauses and resumes the whole channel; the
// channel's close ends every sub-connection; connect-single turns the channel
// into a plain stream.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "agents/agent_channels.h"
#include "agents/agent_manager.h"
#include "agents/vpn_channel.h"
#include "agents/vpn_filter.h"
#include "core/approval.h"
#include "core/lib/test_hooks.h"
#include "core/net/ios.h"
#include "core/lib/kx_alloc.h"
#include "crypto/hq_crypto.h"
#include "link/acm_message.h"
#include "link/acm_module.h"
#include "agents/agents.h"
#include "tests/crypto/tls_test_util.h"
#include "tests/link/link_messages.h"

namespace {

using link_messages::Bytes;
using link_messages::msg;

const std::uint8_t kKey[16] = {3, 1, 4, 1, 5, 9, 2, 6, 5, 3, 5, 8, 9, 7, 9, 3};
const ModuleConfApi kConf{};
constexpr std::uint16_t kChannel = 0x0401;

// A listener on a loopback address that plays a target.
struct Target {
  int listener = -1;
  sockaddr_in address{};
  explicit Target(const char* ip = "127.0.0.1") {
    listener = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
    address.sin_family = AF_INET;
    ::inet_pton(AF_INET, ip, &address.sin_addr);
    ::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address);
    socklen_t n = sizeof address;
    ::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &n);
    ::listen(listener, 32);
  }
  ~Target() { ::close(listener); }
  std::string text() const {
    char ip[INET_ADDRSTRLEN];
    ::inet_ntop(AF_INET, &address.sin_addr, ip, sizeof ip);
    return "tcp:" + std::string(ip) + ":" + std::to_string(ntohs(address.sin_port));
  }
  int accept_now() const { return ::accept4(listener, nullptr, nullptr, SOCK_NONBLOCK); }
};

Bytes frame(std::uint8_t command, std::uint8_t number, const std::string& payload) {
  Bytes b = {command, number, static_cast<std::uint8_t>(payload.size() & 0xff),
             static_cast<std::uint8_t>(payload.size() >> 8)};
  b.insert(b.end(), payload.begin(), payload.end());
  return b;
}

Bytes cat_frames(std::initializer_list<Bytes> frames) {
  Bytes out;
  for (const Bytes& f : frames) out.insert(out.end(), f.begin(), f.end());
  return out;
}

// What a device end received until it has `want` bytes (or the guard ends).
std::string read_exactly(int fd, std::size_t want) {
  std::string got;
  char buf[8192];
  for (int i = 0; i < 500 && got.size() < want; ++i) {
    const ssize_t n = ::recv(fd, buf, sizeof buf, MSG_DONTWAIT);
    if (n > 0) {
      got.append(buf, static_cast<std::size_t>(n));
    } else {
      ::usleep(2000);
    }
  }
  return got;
}

class VpnChannelTest : public ::testing::Test {
 protected:
  void SetUp() override {
    blocks_at_start_ = KX_alloc_test_live_blocks();
    link_messages::start_operational(&link_, &ctx_, &peer_, kKey);
    saved_access_ = hq_access;
    hq_access = HQ_ACCESS_TVX_SERVICES;
    agent_ = static_cast<DeviceAgent*>(KX_calloc(1, sizeof(DeviceAgent)));
    agent_->name = KX_strdup("vpn");
    agent_->status = &status_;
    agent_->flags = AGENT_FLAG_VPN;
    module_ = hq_acm_attach_module(0x9003, 1, "vpn", &kConf, &agent_ui_api, &link_.net, agent_);
    ASSERT_NE(module_, nullptr);
    agent_->module = module_;
    auto* s = static_cast<AgentService*>(KX_calloc(1, sizeof(AgentService)));
    s->name = KX_strdup("vpn");
    s->session_limit = 2;
    s->hack = 8;
    s->device.sin_family = AF_INET;
    s->device.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    s->device.sin_port = htons(1);
    agent_->services = s;
    // Every port of 127.0.0.1 (bar the web UI's, which no filter reaches);
    // nothing else.
    ASSERT_EQ(vpn_ui_parse_filter(agent_, "127.0.0.1", '1'), 0);
    int count = 0;
    ASSERT_EQ(agent_ui_api.initialize(module_, &count), 0);
  }
  void TearDown() override {
    for (int i = 0; i < agent_->channel_limit; ++i) {
      if (agent_->channels[i].vpn != nullptr) (void)agent_ui_close(module_, i);
    }
    IoSocketReset();
    agent_free_started_parts(agent_);
    KX_free(agent_->name);
    KX_free(agent_);
    std::memset(acm_module_table, 0, sizeof acm_module_table);
    hq_access = saved_access_;
    EXPECT_EQ(KX_alloc_test_live_blocks(), blocks_at_start_) << "tracked blocks left behind";
  }

  int receive(const Bytes& m) { return link_messages::deliver(&link_.net, m); }
  void open_channel() {
    Bytes p = {3, 'v', 'p', 'n'};
    ASSERT_EQ(receive(msg(ACM_OP_OPEN, 0, 0, static_cast<std::uint8_t>(module_->index), kChannel, p)), 0);
    collect();
    ASSERT_TRUE(has(ACM_OP_OPEN, 0)) << "the open was not accepted";
  }
  AgentChannel* channel() { return &agent_->channels[agent_->channel_limit - 1]; }
  void send(const Bytes& frames) {
    ASSERT_EQ(receive(msg(ACM_OP_DATA, 0, 0, static_cast<std::uint8_t>(module_->index), kChannel, frames)), 0);
    collect();
  }

  // What the link sent since the last call: the channel's data cut into
  // frames (statuses as "number:status", data appended per number), and the
  // other messages.
  void collect() {
    int failed = 0;
    for (Bytes& m : link_messages::open_records(&peer_, tx_.records(), &failed)) {
      if (m[0] != ACM_OP_DATA) {
        others_.push_back(m);
        continue;
      }
      stream_.insert(stream_.end(), m.begin() + ACM_HEADER_SIZE, m.end());
    }
    EXPECT_EQ(failed, 0);
    while (!plain_ && stream_.size() >= 4) {
      const std::size_t length = stream_[2] | stream_[3] << 8;
      if (stream_.size() < 4 + length) break;
      if (stream_[0] == VPN_STATUS_DATA) {
        data_[stream_[1]].append(reinterpret_cast<const char*>(stream_.data() + 4), length);
      } else {
        statuses_.push_back(std::to_string(stream_[1]) + ":" + std::to_string(stream_[0]));
      }
      stream_.erase(stream_.begin(), stream_.begin() + static_cast<std::ptrdiff_t>(4 + length));
    }
  }
  void poll() {
    ASSERT_GE(IoSocketPoll(5000, nullptr), 0);
    collect();
  }
  bool has(std::uint8_t opcode, std::uint8_t status) const {
    for (const Bytes& m : others_) {
      if (m[0] == opcode && m[1] == status) return true;
    }
    return false;
  }
  bool has_status(const std::string& s) const {
    for (const std::string& x : statuses_) {
      if (x == s) return true;
    }
    return false;
  }
  void poll_until_status(const std::string& s) {
    for (int i = 0; i < 400 && !has_status(s); ++i) poll();
  }

  AcmLink link_{};
  hq_crypto_context ctx_{};
  hq_crypto_context peer_{};
  tls_test::TransmitCapture tx_;
  tls_test::LogCapture log_;
  std::uint32_t saved_access_ = 0;
  std::size_t blocks_at_start_ = 0;
  AgentStatusEntry status_{};
  AcmModule* module_ = nullptr;
  DeviceAgent* agent_ = nullptr;
  Bytes stream_;
  bool plain_ = false;
  std::vector<std::string> statuses_;
  std::string data_[VPN_SUB_CONNECTIONS];
  std::vector<Bytes> others_;
};

TEST_F(VpnChannelTest, SubConnectionsCarryBytesBothWaysEachOnItsNumber) {
  Target a;
  Target b;
  open_channel();
  EXPECT_EQ(channel()->rec.fd, -1) << "the channel itself holds no descriptor";
  EXPECT_EQ(channel()->rec.type, IOS_TYPE_NONE);

  // Connects and the client's first bytes in one input: the bytes come before
  // any connect has completed, and still arrive whole and in order.
  std::string big(20000, '\0');
  for (std::size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>('a' + i % 23);
  send(cat_frames({frame(VPN_CMD_CONNECT, 5, a.text()), frame(VPN_CMD_CONNECT, 9, b.text()),
                   frame(VPN_CMD_DATA, 5, "hello "), frame(VPN_CMD_DATA, 9, "to b"), frame(VPN_CMD_DATA, 5, "world")}));
  EXPECT_TRUE(statuses_.empty()) << "no connect had completed yet";
  for (std::size_t at = 0; at < big.size(); at += 4000) send(frame(VPN_CMD_DATA, 5, big.substr(at, 4000)));
  EXPECT_EQ(agent_->vpn_connections, 2);
  poll_until_status("9:64");
  EXPECT_TRUE(has_status("5:64"));
  EXPECT_TRUE(has_status("9:64"));
  int da = -1;
  int db = -1;
  for (int i = 0; i < 200 && (da < 0 || db < 0); ++i) {
    if (da < 0) da = a.accept_now();
    if (db < 0) db = b.accept_now();
    poll();
  }
  ASSERT_GE(da, 0);
  ASSERT_GE(db, 0);
  EXPECT_EQ(read_exactly(da, 11 + big.size()), "hello world" + big);
  EXPECT_EQ(read_exactly(db, 4), "to b");

  // Replies come back as data frames of their own number, cut to 4092 bytes.
  std::string reply(10000, 'r');
  ASSERT_EQ(::send(da, reply.data(), reply.size(), 0), static_cast<ssize_t>(reply.size()));
  ASSERT_EQ(::send(db, "from b", 6, 0), 6);
  for (int i = 0; i < 400 && (data_[5].size() < reply.size() || data_[9].size() < 6); ++i) poll();
  EXPECT_EQ(data_[5], reply);
  EXPECT_EQ(data_[9], "from b");

  // A target that ends ends its sub-connection with status 3; the other goes on.
  ::close(db);
  poll_until_status("9:3");
  EXPECT_TRUE(has_status("9:3"));
  EXPECT_EQ(agent_->vpn_connections, 1);
  send(frame(VPN_CMD_DATA, 9, "dropped"));  // no sub-connection 9 any more: no reply
  send(frame(VPN_CMD_DATA, 5, "more"));
  EXPECT_EQ(read_exactly(da, 4), "more");

  // A connect on an occupied number replaces it without a reply for the old
  // one; a close request ends one without a reply.
  statuses_.clear();
  send(frame(VPN_CMD_CONNECT, 5, b.text()));
  poll_until_status("5:64");
  EXPECT_EQ(statuses_, std::vector<std::string>{"5:64"});
  EXPECT_EQ(read_exactly(da, 1), "") << "the old target was closed";
  char c = 0;
  EXPECT_EQ(::recv(da, &c, 1, 0), 0);
  ::close(da);
  send(frame(VPN_CMD_CLOSE, 5, ""));
  EXPECT_EQ(agent_->vpn_connections, 0);
  for (int i = 0; i < 20; ++i) poll();
  EXPECT_EQ(statuses_, std::vector<std::string>{"5:64"});
  const int replaced = b.accept_now();
  EXPECT_GE(replaced, 0);
  if (replaced >= 0) ::close(replaced);
}

// Each refused request gets its status, and no refused target ever sees a
// connection attempt.
TEST_F(VpnChannelTest, RefusalsAnswerTheirStatusWithoutTouchingTheTarget) {
  Target blocked("127.0.0.2");  // outside the agent's filters
  sockaddr_in gone{};
  {
    Target closed;
    gone = closed.address;
  }
  open_channel();
  struct Case {
    std::uint8_t command;
    std::string payload;
    std::string status;
  } cases[] = {
      {VPN_CMD_CONNECT, blocked.text(), "1:67"},
      {VPN_CMD_CONNECT, "tcp:127.0.0.1:11444", "2:67"},  // the web UI's own port
      {VPN_CMD_CONNECT, "", "3:65"},
      {VPN_CMD_CONNECT, "tcp:127.0.0.1:0", "4:65"},
      {VPN_CMD_CONNECT, "udp:127.0.0.1:80", "5:65"},
      {VPN_CMD_CONNECT, "tcp:127.0.0.1:" + std::to_string(ntohs(gone.sin_port)), "6:65"},
      {VPN_CMD_QUERY, "127.0.0.1", "7:64"},
      {VPN_CMD_QUERY, "127.0.0.2", "8:67"},
      {VPN_CMD_QUERY, "10.1.1.999", "9:69"},
  };
  std::uint8_t number = 0;
  for (const Case& c : cases) {
    send(frame(c.command, ++number, c.payload));
    poll_until_status(c.status);
    EXPECT_TRUE(has_status(c.status)) << c.payload;
  }
  EXPECT_EQ(statuses_.size(), std::size(cases));
  EXPECT_EQ(blocked.accept_now(), -1) << "a blocked target was connected";
  EXPECT_EQ(agent_->vpn_connections, 0);
  EXPECT_EQ(agent_->failed_connections, 1u);

  // A number of 128 is a protocol error: the link ends the channel.
  send(frame(VPN_CMD_CONNECT, 128, "tcp:127.0.0.1:80"));
  EXPECT_TRUE(has(ACM_OP_CLOSE, 0));
  EXPECT_EQ(agent_->open_channels, 0);
  EXPECT_EQ(channel()->vpn, nullptr);
}

// Client data beyond the bound while the target is still connecting ends
// that sub-connection instead of silently losing a piece of the stream.
TEST_F(VpnChannelTest, DataWhileConnectingIsBounded) {
  Target a;
  open_channel();
  Bytes in = frame(VPN_CMD_CONNECT, 7, a.text());
  for (std::uint32_t i = 0; i <= VPN_PENDING_MAX_FRAMES; ++i) {
    const Bytes f = frame(VPN_CMD_DATA, 7, "x");
    in.insert(in.end(), f.begin(), f.end());
  }
  send(in);
  EXPECT_EQ(statuses_, std::vector<std::string>{"7:3"});
  EXPECT_EQ(agent_->vpn_connections, 0);
}

// A target that stops reading holds the whole channel at the server once; it
// is released when that sub-connection has drained, and when a paused one is
// closed.
TEST_F(VpnChannelTest, SlowTargetPausesAndResumesTheChannel) {
  Target sink;
  open_channel();
  for (int round = 0; round < 2; ++round) {
    others_.clear();
    statuses_.clear();
    send(frame(VPN_CMD_CONNECT, 3, sink.text()));
    poll_until_status("3:64");
    int dev = -1;
    for (int i = 0; i < 200 && dev < 0; ++i) dev = sink.accept_now();
    ASSERT_GE(dev, 0);
    const std::string chunk(4000, 'z');
    std::size_t given = 0;
    for (int i = 0; i < 20000 && !has(ACM_OP_FLOW, 0); ++i) {
      send(frame(VPN_CMD_DATA, 3, chunk));
      given += chunk.size();
    }
    ASSERT_TRUE(has(ACM_OP_FLOW, 0)) << "the channel was never held";
    EXPECT_EQ(channel()->vpn->paused, 1);
    EXPECT_FALSE(has(ACM_OP_FLOW, 1));
    if (round == 0) {
      std::size_t read = 0;
      char buf[65536];
      for (int i = 0; i < 100000 && read < given; ++i) {
        poll();
        const ssize_t n = ::recv(dev, buf, sizeof buf, MSG_DONTWAIT);
        if (n > 0) read += static_cast<std::size_t>(n);
      }
      for (int i = 0; i < 50 && !has(ACM_OP_FLOW, 1); ++i) poll();
      EXPECT_EQ(read, given) << "client data lost";
    } else {
      send(frame(VPN_CMD_CLOSE, 3, ""));
    }
    EXPECT_TRUE(has(ACM_OP_FLOW, 1)) << "the channel was never released";
    EXPECT_EQ(channel()->vpn->paused, 0);
    ::close(dev);
    if (round == 0) poll_until_status("3:3");
  }
}

// The server's close of the channel, and the module's end (which resets
// every open channel towards the server), end every sub-connection with it.
TEST_F(VpnChannelTest, ChannelCloseEndsEverySubConnection) {
  Target a;
  for (const bool terminate : {false, true}) {
    others_.clear();
    statuses_.clear();
    open_channel();
    send(cat_frames({frame(VPN_CMD_CONNECT, 0, a.text()), frame(VPN_CMD_CONNECT, 127, a.text())}));
    poll_until_status("127:64");
    std::vector<int> ends;
    for (int i = 0; i < 200 && ends.size() < 2; ++i) {
      const int fd = a.accept_now();
      if (fd >= 0) ends.push_back(fd);
      poll();
    }
    ASSERT_EQ(ends.size(), 2u);
    if (terminate) {
      agent_ui_terminate(module_);
      collect();
      EXPECT_TRUE(has(ACM_OP_CLOSE, 0)) << "the server was not told";
    } else {
      ASSERT_EQ(receive(msg(ACM_OP_CLOSE, 0, 0, static_cast<std::uint8_t>(module_->index), kChannel)), 0);
    }
    EXPECT_EQ(agent_->vpn_connections, 0);
    EXPECT_EQ(agent_->open_channels, 0);
    EXPECT_EQ(agent_->services->open_sessions, 0);
    EXPECT_EQ(agent_->free_channels, channel());
    for (int fd : ends) {
      char c = 0;
      for (int i = 0; i < 200 && ::recv(fd, &c, 1, MSG_DONTWAIT) < 0; ++i) ::usleep(2000);
      EXPECT_EQ(::recv(fd, &c, 1, MSG_DONTWAIT), 0) << "a target was left open";
      ::close(fd);
    }
  }
}

// Connect-single: status 64 on number 1, then the channel is one plain
// stream; bytes behind the request in the same input are its first bytes. A
// refused target ends the channel.
TEST_F(VpnChannelTest, ConnectSingleMakesThePlainStream) {
  Target a;
  Target single;
  open_channel();
  Bytes in = cat_frames({frame(VPN_CMD_CONNECT, 4, a.text()), frame(VPN_CMD_CONNECT_SINGLE, 0, single.text())});
  const std::string tail = "GET / HTTP/1.0\r\n\r\n";
  in.insert(in.end(), tail.begin(), tail.end());
  send(in);
  EXPECT_EQ(channel()->vpn, nullptr);
  EXPECT_EQ(agent_->vpn_connections, 0) << "the sub-connections went with the sub-protocol";
  poll_until_status("1:64");
  ASSERT_TRUE(has_status("1:64"));
  plain_ = true;
  stream_.clear();
  int dev = -1;
  for (int i = 0; i < 200 && dev < 0; ++i) {
    dev = single.accept_now();
    poll();
  }
  ASSERT_GE(dev, 0);
  EXPECT_EQ(read_exactly(dev, tail.size()), tail);
  const std::string raw(1, static_cast<char>(VPN_CMD_CONNECT));  // no longer a frame
  send(Bytes(raw.begin(), raw.end()));
  EXPECT_EQ(read_exactly(dev, 1), raw);
  ASSERT_EQ(::send(dev, "HTTP/1.0 200 OK\r\n", 17, 0), 17);
  for (int i = 0; i < 200 && stream_.size() < 17; ++i) poll();
  EXPECT_EQ(std::string(stream_.begin(), stream_.end()), "HTTP/1.0 200 OK\r\n");
  ::close(dev);
  for (int i = 0; i < 200 && !has(ACM_OP_CLOSE, 0); ++i) poll();
  EXPECT_TRUE(has(ACM_OP_CLOSE, 0));
  EXPECT_EQ(agent_->open_channels, 0);

  // A blocked single target fails the request at once; one that refuses the
  // connect is reported with 65. Either way the channel ends.
  sockaddr_in gone{};
  {
    Target closed;
    gone = closed.address;
  }
  const struct {
    std::string target;
    std::vector<std::string> statuses;
  } failures[] = {
      {"tcp:127.0.0.2:80", {}},
      {"tcp:127.0.0.1:" + std::to_string(ntohs(gone.sin_port)), {"1:65"}},
  };
  for (const auto& f : failures) {
    others_.clear();
    statuses_.clear();
    plain_ = false;
    stream_.clear();
    open_channel();
    send(frame(VPN_CMD_CONNECT_SINGLE, 0, f.target));
    for (int i = 0; i < 200 && !has(ACM_OP_CLOSE, 0); ++i) poll();
    EXPECT_TRUE(has(ACM_OP_CLOSE, 0)) << f.target;
    EXPECT_EQ(statuses_, f.statuses) << f.target;
    EXPECT_EQ(agent_->open_channels, 0);
    EXPECT_EQ(channel()->rec.fd, -1);
  }
}

}  // namespace
