// Dynamic UDP relays through the real link in its operational state and real
// UDP sockets on loopback: the devices are sockets of the test bound to
// 127.0.0.21 and 127.0.0.22; what the appliance answers is opened as the
// server would. Shown: datagrams in pieces both ways and the drop by client
// version, the whole-datagram reset of a reassembly, fixed-port take-over,
// the broadcast flag (only broadcast relays broadcast) and replies of other
// devices of a broadcast relay, SBUS queueing with its bound and ack time-out,
// the address-rewriting level, and the address-text, identifier and MAC patch
// codes.
#include "agents/udp_relays.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <vector>

#include "agents/agent_manager.h"
#include "agents/agent_sessions.h"
#include "agents/interface_info.h"
#include "core/approval.h"
#include "core/lib/test_hooks.h"
#include "core/net/ifaces.h"
#include "core/lib/kx_alloc.h"
#include "core/main_loop.h"
#include "core/net/test_hooks.h"
#include "crypto/hq_crypto.h"
#include "link/acm_message.h"
#include "link/acm_module.h"
#include "link/event_log.h"
#include "agents/agents.h"
#include "link/test_hooks.h"
#include "tests/crypto/tls_test_util.h"
#include "tests/link/link_messages.h"

namespace {

using link_messages::Bytes;
using link_messages::msg;

const std::uint8_t kKey[16] = {2, 7, 1, 8, 2, 8, 1, 8, 2, 8, 4, 5, 9, 0, 4, 5};
const ModuleConfApi kConf{};
constexpr std::uint8_t kOp = ACM_OP_DYNAMIC_RELAY;
constexpr std::uint32_t kKeyRelay0 = 7u << 16;  // agent pid 7, index 0, relay 0
constexpr int kHangGuardMs = 5000;

std::uint32_t ip(const char* text) {
  in_addr a{};
  inet_pton(AF_INET, text, &a);
  return a.s_addr;
}

sockaddr_in sockaddr_of(const char* host, std::uint16_t port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = ip(host);
  a.sin_port = htons(port);
  return a;
}

Bytes ui_of(const sockaddr_in& a) {
  Bytes b(8);
  EXPECT_EQ(encode_ui_sockaddr(b.data(), reinterpret_cast<const sockaddr*>(&a)), 8);
  return b;
}

Bytes pattern(std::size_t n, std::uint8_t seed) {
  Bytes b(n);
  for (std::size_t i = 0; i < n; ++i) b[i] = static_cast<std::uint8_t>(seed + i * 7 + i / 251);
  return b;
}

// A device: a UDP socket on a loopback address.
struct Device {
  int fd = -1;
  sockaddr_in address{};
  explicit Device(const char* host, std::uint16_t port = 0) {
    fd = socket(AF_INET, SOCK_DGRAM, 0);
    const int on = 1;
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    address = sockaddr_of(host, port);
    EXPECT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    socklen_t n = sizeof address;
    getsockname(fd, reinterpret_cast<sockaddr*>(&address), &n);
  }
  ~Device() { close(fd); }
  std::uint16_t port() const { return ntohs(address.sin_port); }
  // The next datagram and its sender; none when nothing waits (loopback
  // delivers before sendto returns, so a short wait suffices).
  bool receive(Bytes* data, sockaddr_in* from = nullptr, int wait_ms = kHangGuardMs) {
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, wait_ms) != 1) return false;
    data->resize(70000);
    sockaddr_in sender{};
    socklen_t n = sizeof sender;
    const ssize_t got = recvfrom(fd, data->data(), data->size(), 0, reinterpret_cast<sockaddr*>(&sender), &n);
    if (got < 0) return false;
    data->resize(static_cast<std::size_t>(got));
    if (from != nullptr) *from = sender;
    return true;
  }
  bool nothing() {
    Bytes ignored;
    return !receive(&ignored, nullptr, 50);
  }
  void send_to(const sockaddr_in& to, const Bytes& data) const {
    ASSERT_EQ(sendto(fd, data.data(), data.size(), 0, reinterpret_cast<const sockaddr*>(&to), sizeof to),
              static_cast<ssize_t>(data.size()));
  }
};

class UdpRelaysTest : public ::testing::Test {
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
    agent_->pid = 7;
    agent_->index = 0;
    relay_ = static_cast<AgentRelay*>(KX_calloc(1, sizeof(AgentRelay)));
    relay_->kind = AGENT_RELAY_DEVICE;
    relay_->connection_limit = 2;
    relay_->idle_timeout = 60;
    relay_->protocol = KX_strdup("UDP");
    relay_->local_address = KX_strdup("127.0.0.21");
    agent_->agent_relays = relay_;
    agent_->module = hq_acm_attach_module(0x9002, 1, "plc", &kConf, nullptr, &link_.net, agent_);
    hq_agent_table[0] = agent_;
    hq_agent_count = 1;
  }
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
    ifaces_test_reset();
    refresh_device_info(0);
    log_event_test_reset();
    EXPECT_EQ(KX_alloc_test_live_blocks(), blocks_) << "tracked blocks left behind";
  }

  int receive(const Bytes& m) { return link_messages::deliver(&link_.net, m); }
  std::vector<Bytes> sent() {
    int failed = 0;
    std::vector<Bytes> out = link_messages::open_records(&peer_, tx_.records(), &failed);
    EXPECT_EQ(failed, 0);
    return out;
  }
  // A master session at index 0 (version and level of the client), the
  // target 1 opened on the relay; what was sent is dropped.
  DynamicRelaySession* open_session(int version, const Device& device, std::uint8_t level = 0) {
    std::string text;
    for (const char* f : {"", "ws1", "ann", "x"}) {
      text += static_cast<char>(std::strlen(f));
      text += f;
    }
    text += std::string("\x06", 1) + static_cast<char>(version) + std::string("\x01\0\0\0", 4) +
            static_cast<char>(level);
    EXPECT_EQ(receive(msg(kOp, 0, DYNRLY_CMD_SESSION_OPEN, 0, 0, Bytes(text.begin(), text.end()))), 0);
    DynamicRelaySession* s = dynrly_sessions[0];
    EXPECT_NE(s, nullptr);
    open_target(1, device.address);
    (void)sent();
    return s;
  }
  void open_target(std::uint16_t id, const sockaddr_in& to, std::uint32_t key = kKeyRelay0) {
    Bytes p = {static_cast<std::uint8_t>(key), static_cast<std::uint8_t>(key >> 8), static_cast<std::uint8_t>(key >> 16),
               static_cast<std::uint8_t>(key >> 24)};
    const Bytes a = ui_of(to);
    p.insert(p.end(), a.begin(), a.end());
    EXPECT_EQ(receive(msg(kOp, 0, DYNRLY_CMD_UDP_OPEN, 0, id, p)), 0);
  }
  // A whole datagram (or last piece) from the client-side source.
  void datagram(std::uint8_t state, const Bytes& data, const sockaddr_in& source, std::uint16_t id = 1) {
    Bytes p = {static_cast<std::uint8_t>(data.size()), static_cast<std::uint8_t>(data.size() >> 8)};
    p.insert(p.end(), data.begin(), data.end());
    const Bytes a = ui_of(source);
    p.insert(p.end(), a.begin(), a.end());
    EXPECT_EQ(receive(msg(kOp, state, DYNRLY_CMD_DATAGRAM, 0, id, p)), 0);
  }
  void piece(std::uint8_t state, const Bytes& raw) {
    EXPECT_EQ(receive(msg(kOp, state, DYNRLY_CMD_DATAGRAM, 0, 1, raw)), 0);
  }
  // The in-use source that stands for a client-side address.
  UdpSource* source_for(const sockaddr_in& client) { return find_udp_source(dynrly_sessions[0], &client); }
  static sockaddr_in local_of(const UdpSource* src) {
    sockaddr_in a{};
    socklen_t n = sizeof a;
    getsockname(src->rec.fd, reinterpret_cast<sockaddr*>(&a), &n);
    return a;
  }
  // The device answers the source; the appliance serves the source's socket.
  int answer(const Device& device, UdpSource* src, const Bytes& data) {
    sockaddr_in to = local_of(src);
    if (to.sin_addr.s_addr == INADDR_ANY) to.sin_addr.s_addr = ip("127.0.0.1");
    device.send_to(to, data);
    return udp_source_ios_ready(&src->rec, 0);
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
  AgentRelay* relay_ = nullptr;
  const sockaddr_in client_ = sockaddr_of("192.168.7.5", 47001);
};

TEST_F(UdpRelaysTest, PiecesFromTheClientMakeOneDatagram) {
  Device device("127.0.0.21");
  open_session(5, device);
  const Bytes first = pattern(4096, 1);
  const Bytes following = pattern(4096, 2);
  const Bytes last = pattern(1000, 3);
  piece(1, first);
  piece(2, following);
  datagram(3, last, client_);
  Bytes got;
  sockaddr_in from{};
  ASSERT_TRUE(device.receive(&got, &from));
  Bytes expected = last;
  expected.insert(expected.end(), following.begin(), following.end());
  expected.insert(expected.end(), first.begin(), first.end());
  EXPECT_EQ(got.size(), 9192u);
  EXPECT_EQ(got, expected) << "the last piece is the datagram's start";
  EXPECT_EQ(agent_->packets_from_server, 1u);
  EXPECT_EQ(agent_->bytes_from_server, 9192u);

  // A whole datagram in the middle of a reassembly discards the pieces: the
  // last piece that follows has nothing to complete.
  piece(1, first);
  datagram(0, {1, 2, 3}, client_);
  datagram(3, last, client_);
  ASSERT_TRUE(device.receive(&got));
  EXPECT_EQ(got, (Bytes{1, 2, 3}));
  EXPECT_TRUE(device.nothing());

  // Messages for a target id that is not open, states above 4, and a source
  // record longer than any address record go nowhere.
  datagram(0, {9}, client_, 2);
  datagram(5, {9}, client_);
  Bytes long_source = {1, 0, 9};
  Bytes record = ui_of(sockaddr_of("192.168.7.9", 4000));
  record[0] = 200;
  record.resize(200, 'n');
  long_source.insert(long_source.end(), record.begin(), record.end());
  EXPECT_EQ(receive(msg(kOp, 0, DYNRLY_CMD_DATAGRAM, 0, 1, long_source)), 0);
  EXPECT_TRUE(device.nothing());
}

TEST_F(UdpRelaysTest, RepliesByClientVersion) {
  struct Case {
    int version;
    std::size_t size;
    std::vector<std::pair<std::uint8_t, std::size_t>> messages;  // state, payload bytes
  } cases[] = {
      {5, 100, {{0, 2 + 100 + 8}}},
      {4, 3958, {{0, 2 + 3958 + 8}}},
      {4, 4000, {}},
      {5, 4000, {{1, 4000}, {3, 2 + 0 + 8}}},
      {5, 5000, {{1, 4096}, {3, 2 + 904 + 8}}},
  };
  for (const Case& c : cases) {
    Device device("127.0.0.21");
    open_session(c.version, device);
    datagram(0, {0x11}, client_);
    Bytes got;
    ASSERT_TRUE(device.receive(&got));
    const Bytes reply = pattern(c.size, 9);
    EXPECT_EQ(answer(device, source_for(client_), reply), 0);
    const std::vector<Bytes> out = sent();
    ASSERT_EQ(out.size(), c.messages.size()) << c.version << "/" << c.size;
    Bytes joined;
    for (std::size_t i = 0; i < out.size(); ++i) {
      const Bytes& m = out[i];
      EXPECT_EQ(m[2], DYNRLY_CMD_DATAGRAM_REPLY);
      EXPECT_EQ(m[1], c.messages[i].first) << c.size << " message " << i;
      EXPECT_EQ(m[4], 1) << "channel = target id";
      ASSERT_EQ(m.size() - ACM_HEADER_SIZE, c.messages[i].second) << c.size << " message " << i;
      if (i + 1 < out.size()) {
        joined.insert(joined.begin(), m.begin() + ACM_HEADER_SIZE, m.end());
      } else {
        const std::size_t n = m[8] | m[9] << 8;
        joined.insert(joined.begin(), m.begin() + 10, m.begin() + 10 + static_cast<long>(n));
        EXPECT_EQ(Bytes(m.end() - 8, m.end()), ui_of(client_)) << "the source's stored address";
      }
    }
    if (!out.empty()) {
      EXPECT_EQ(joined, reply) << c.size;
    }
    dynrly_terminate_all();
  }
}

TEST_F(UdpRelaysTest, FixedSourcePortIsTakenOver) {
  std::uint16_t fixed = 0;
  {
    Device probe("127.0.0.1");
    fixed = probe.port();
  }
  relay_->fixed_source_port = fixed;
  Device device("127.0.0.21");
  open_session(5, device);
  const sockaddr_in second = sockaddr_of("192.168.7.6", 47002);
  datagram(0, {1}, client_);
  Bytes got;
  sockaddr_in from{};
  ASSERT_TRUE(device.receive(&got, &from));
  EXPECT_EQ(ntohs(from.sin_port), fixed);
  UdpSource* first = source_for(client_);
  ASSERT_NE(first, nullptr);

  datagram(0, {2}, second);
  ASSERT_TRUE(device.receive(&got, &from));
  EXPECT_EQ(got, Bytes{2});
  EXPECT_EQ(ntohs(from.sin_port), fixed);
  EXPECT_EQ(source_for(client_), nullptr) << "the first source gave up the port";
  UdpSource* taker = source_for(second);
  ASSERT_NE(taker, nullptr);
  EXPECT_EQ(answer(device, taker, {7, 7}), 0);
  const std::vector<Bytes> out = sent();
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(Bytes(out[0].end() - 8, out[0].end()), ui_of(second)) << "the reply goes to the second program";
}

TEST_F(UdpRelaysTest, BroadcastFlagOnlyOnBroadcastRelays) {
  Device device("127.0.0.21");
  open_session(5, device);
  // Not a broadcast relay: the flag is ignored and the target gets it.
  datagram(0x80, {0x42}, client_);
  Bytes got;
  ASSERT_TRUE(device.receive(&got));
  EXPECT_EQ(got, Bytes{0x42});
  dynrly_terminate_all();

  // A broadcast relay of the device's network: a reply from another device
  // of that network on the target's port is matched, with its address.
  KX_free(relay_->local_address);
  relay_->local_address = KX_strdup("127.0.0.0/24");
  relay_->protocol_options = 0x1;
  open_session(5, device);
  datagram(0, {0x43}, client_);
  ASSERT_TRUE(device.receive(&got));
  UdpSource* src = source_for(client_);
  ASSERT_NE(src, nullptr);
  EXPECT_NE(src->flags & UDP_SOURCE_BROADCAST, 0) << "broadcasts enabled on a broadcast relay's source";
  Device other("127.0.0.22", device.port());
  EXPECT_EQ(answer(other, src, {0x55}), 0);
  Device stranger("127.0.0.23");
  EXPECT_EQ(answer(stranger, src, {0x66}), 0) << "another port: no target, dropped";
  const std::vector<Bytes> out = sent();
  ASSERT_EQ(out.size(), 1u);
  Bytes expected = {1, 0, 0x55};
  const Bytes c = ui_of(client_);
  const Bytes o = ui_of(other.address);
  expected.insert(expected.end(), c.begin(), c.end());
  expected.insert(expected.end(), o.begin(), o.end());
  EXPECT_EQ(out[0], msg(kOp, 0, DYNRLY_CMD_DATAGRAM_REPLY, 0, 1, expected));
}

TEST_F(UdpRelaysTest, SbusFramesWaitForTheAckBoundedAndTimed) {
  relay_->hack_level = 2;
  Device device("127.0.0.21");
  open_session(5, device, 2);
  Bytes got;
  datagram(4, {0xA1}, client_);
  ASSERT_TRUE(device.receive(&got));
  datagram(0, {0xA2}, client_);
  datagram(4, {0xA3}, client_);
  EXPECT_TRUE(device.nothing()) << "queued behind the unacknowledged frame";

  // The acknowledgement is dropped and releases the next frame.
  EXPECT_EQ(answer(device, source_for(client_), {0x06}), 0);
  EXPECT_TRUE(sent().empty()) << "the ACK is not passed to the client";
  ASSERT_TRUE(device.receive(&got));
  EXPECT_EQ(got, Bytes{0xA2});
  // 0xA2 expected no ack, so its reply is the client's and frees 0xA3.
  EXPECT_EQ(answer(device, source_for(client_), {0x10}), 0);
  EXPECT_EQ(sent().size(), 1u);
  ASSERT_TRUE(device.receive(&got));
  EXPECT_EQ(got, Bytes{0xA3});

  // Waiting for 0xA3's ack: the queue takes a bounded number of frames.
  for (int i = 0; i < UDP_SBUS_QUEUE_FRAMES + 6; ++i) datagram(4, {static_cast<std::uint8_t>(i)}, client_);
  const UdpTarget* t = &dynrly_sessions[0]->udp.targets[1];
  EXPECT_EQ(t->sbus_frames, UDP_SBUS_QUEUE_FRAMES);
  EXPECT_TRUE(log_.has("3 Malloc failed -- cannot queue data"));
  EXPECT_TRUE(device.nothing());

  // No ack within the time-out: the next frame goes.
  const std::uint32_t saved = acm_timer_tick;
  acm_timer_tick += UDP_SBUS_ACK_TIMEOUT - 1;
  dynrly_tick();
  EXPECT_TRUE(device.nothing());
  acm_timer_tick += 1;
  dynrly_tick();
  ASSERT_TRUE(device.receive(&got));
  EXPECT_EQ(got, Bytes{0});
  acm_timer_tick = saved;
}

TEST_F(UdpRelaysTest, AddressRewritingLevelPutsTheClientIntoReplies) {
  // The devices' network is an interface of the appliance: sources bind to
  // its address, and level 3 puts the client's address where a reply names it.
  IfaceEntry& e = ifaceIPInfo.entries[0];
  std::snprintf(e.address, sizeof e.address, "127.0.0.1");
  std::snprintf(e.mask, sizeof e.mask, "255.0.0.0");
  ifaceIPInfo.count = 1;
  refresh_device_info(0);
  relay_->hack_level = 3;
  Device device("127.0.0.21");
  open_session(5, device, 3);
  datagram(0, {1}, client_);
  Bytes got;
  sockaddr_in from{};
  ASSERT_TRUE(device.receive(&got, &from));
  EXPECT_EQ(from.sin_addr.s_addr, ip("127.0.0.1")) << "bound to the interface's address";
  const std::uint32_t appliance = ip("127.0.0.1");
  Bytes reply(12, 0xAB);
  std::memcpy(reply.data() + 6, &appliance, 4);
  EXPECT_EQ(answer(device, source_for(client_), reply), 0);
  const std::vector<Bytes> out = sent();
  ASSERT_EQ(out.size(), 1u);
  Bytes expected = reply;
  std::memcpy(expected.data() + 6, &client_.sin_addr.s_addr, 4);
  EXPECT_EQ(Bytes(out[0].begin() + 10, out[0].begin() + 22), expected);
}

// --- patch codes on datagrams in memory -------------------------------------

class UdpPatchTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ifaces_test_reset();
    IfaceEntry& e = ifaceIPInfo.entries[0];
    std::snprintf(e.address, sizeof e.address, "192.168.100.200");
    std::snprintf(e.mask, sizeof e.mask, "255.255.255.0");
    std::snprintf(e.hw, sizeof e.hw, "0A1B2C3D4E5F");
    ifaceIPInfo.count = 1;
    refresh_device_info(0);
    target_.iface = &dev_info_table[0];
    target_.real = ip("192.168.100.7");
    target_.remote = ip("10.9.8.7");
    target_.agent_relay = &relay_;
    source_.client = sockaddr_of("10.0.0.1", 5000);
  }
  void TearDown() override {
    ifaces_test_reset();
    refresh_device_info(0);
  }

  AgentRelay relay_{};
  UdpTarget target_{};
  UdpSource source_{};
};

// A discovery datagram: header, one type-5 entry holding the text, a tail.
Bytes discovery(const std::string& text, const Bytes& tail) {
  std::string d(20, '\0');
  d[0] = 3;
  d[1] = 0x66;
  d[19] = 0x27;
  d += static_cast<char>(5);
  d += '\0';
  d += static_cast<char>(text.size() + 1);
  d += '\0';
  d += text;
  d += '\0';
  d.append(tail.begin(), tail.end());
  return Bytes(d.begin(), d.end());
}

TEST_F(UdpPatchTest, AddressTextEntries) {
  const Bytes tail = {0xEE, 0xDD, 0xCC, 0xBB, 0xAA, 0x99};
  struct Case {
    std::uint8_t patch;
    std::uint32_t hack;
    std::string before;
    std::string after;  // "" unchanged
  } cases[] = {
      {2, 2, "10.0.0.1", "192.168.100.200"},
      {3, 3, "10.0.0.1", "192.168.100.200"},
      {3, 3, "10.0.0.2", ""},  // not the client's address
      {11, 11, "10.0.0.1", "127.0.0.2"},
      {2, 2, "not.an.address", ""},
  };
  for (const Case& c : cases) {
    source_.patch = c.patch;
    relay_.hack = c.hack;
    Bytes d = discovery(c.before, tail);
    d.resize(d.size() + 16);
    const int n = udp_patch_forward(&source_, &target_, d.data(), static_cast<int>(d.size() - 16));
    d.resize(static_cast<std::size_t>(n));
    EXPECT_EQ(d, discovery(c.after.empty() ? c.before : c.after, tail)) << c.before << " code " << int{c.patch};
  }
  // 10.0.0.1 (9 bytes with its zero) becomes 192.168.100.200 (16 bytes).
  source_.patch = 2;
  relay_.hack = 2;
  Bytes d = discovery("10.0.0.1", tail);
  const int before = static_cast<int>(d.size());
  d.resize(d.size() + 16);
  EXPECT_EQ(udp_patch_forward(&source_, &target_, d.data(), before), before + 7);
  EXPECT_EQ(d[22], 16);
}

TEST_F(UdpPatchTest, GrowingRewriteThatWouldNotFitPassesUnchanged) {
  source_.patch = 2;
  relay_.hack = 2;
  Bytes d = discovery("10.0.0.1", {});
  const std::size_t entry = d.size();
  d.resize(UDP_DATAGRAM_MAX - 3, 0x5A);  // growing by 7 would pass the limit
  Bytes room = d;
  room.resize(d.size() + 16);
  EXPECT_EQ(udp_patch_forward(&source_, &target_, room.data(), static_cast<int>(d.size())), static_cast<int>(d.size()));
  room.resize(d.size());
  EXPECT_EQ(room, d);
  EXPECT_EQ(entry, 33u);
}

TEST_F(UdpPatchTest, IdentifiersBothWays) {
  // Code 7: an F4 frame carries the client's identifier at 10 and 16.
  source_.patch = 7;
  Bytes f(20, 0);
  f[0] = 0xC5;
  f[1] = 0xF4;
  const std::uint8_t id[4] = {10, 1, 2, 3};
  std::memcpy(f.data() + 10, id, 4);
  std::memcpy(f.data() + 16, id, 4);
  udp_patch_forward(&source_, &target_, f.data(), static_cast<int>(f.size()));
  const std::uint32_t iface = ip("192.168.100.200");
  EXPECT_EQ(std::memcmp(f.data() + 10, &iface, 4), 0);
  EXPECT_EQ(std::memcmp(f.data() + 16, &iface, 4), 0);
  // Its reply (F3 with the real address at 14) gets the identifier back and
  // the address the client knows.
  Bytes r(18, 0);
  r[0] = 0xC5;
  r[1] = 0xF3;
  std::memcpy(r.data() + 14, &target_.real, 4);
  sockaddr_in sender = sockaddr_of("192.168.100.7", 1);
  udp_patch_reply(&source_, &target_, r.data(), static_cast<int>(r.size()), &sender);
  EXPECT_EQ(std::memcmp(r.data() + 8, id, 4), 0);
  EXPECT_EQ(std::memcmp(r.data() + 14, &target_.remote, 4), 0);

  // Code 8: the client's MAC at 12 is replaced by the interface's; a reply to
  // it gives it back and teaches the device's, which the next request uses.
  UdpSource mac{};
  mac.patch = 8;
  const Bytes client_mac = {2, 0, 0, 0, 0, 9};
  Bytes q(18, 0xFF);
  std::copy(client_mac.begin(), client_mac.end(), q.begin() + 12);
  udp_patch_forward(&mac, &target_, q.data(), static_cast<int>(q.size()));
  EXPECT_EQ(Bytes(q.begin() + 12, q.end()), (Bytes{0x0A, 0x1B, 0x2C, 0x3D, 0x4E, 0x5F}));
  EXPECT_EQ(Bytes(q.begin(), q.begin() + 6), Bytes(6, 0xFF)) << "a broadcast destination stays";
  Bytes a(18, 0);
  std::copy(q.begin() + 12, q.end(), a.begin());
  const Bytes device_mac = {0, 0x11, 0x22, 0x33, 0x44, 0x55};
  std::copy(device_mac.begin(), device_mac.end(), a.begin() + 12);
  udp_patch_reply(&mac, &target_, a.data(), static_cast<int>(a.size()), &sender);
  EXPECT_EQ(Bytes(a.begin(), a.begin() + 6), client_mac);
  Bytes next(18, 0x77);
  udp_patch_forward(&mac, &target_, next.data(), static_cast<int>(next.size()));
  EXPECT_EQ(Bytes(next.begin(), next.begin() + 6), device_mac) << "the device's learned identifier";
}

}  // namespace
