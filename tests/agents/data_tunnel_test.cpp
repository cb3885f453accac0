// The data tunnel of a remote-user session, driven by command 20 through the
// real main link in its operational state. The tunnel's own connection is not
// dialled (the link's test script answers its start); the test puts the
// tunnel link in the operational state with a handshake key of its own, as
// its handshake would have left it. Shown: the start payload's checks, the
// identification message, the keys of both key uses (the TLS 1.2 record
// opened and MAC-checked by an independent implementation), the material
// wiped once installed and when the tunnel is freed, the held reading from
// the handshake phase to the operational one, dispatch of tunnel messages to
// their session and the tunnel's end with the session.
#include "agents/data_tunnel.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "agents/agent_manager.h"
#include "agents/agent_sessions.h"
#include "core/approval.h"
#include "core/lib/test_hooks.h"
#include "core/net/ios.h"
#include "core/lib/kx_alloc.h"
#include "crypto/hq_crypto.h"
#include "core/main_loop.h"
#include "link/acm_message.h"
#include "link/acm_module.h"
#include "link/event_log.h"
#include "link/hq_net.h"
#include "link/test_hooks.h"
#include "agents/agents.h"
#include "tests/agents/relay_fixture.h"
#include "tests/crypto/tls_test_util.h"
#include "tests/link/link_messages.h"

namespace {

using link_messages::Bytes;
using link_messages::msg;

const std::uint8_t kKey[16] = {1, 4, 1, 4, 2, 1, 3, 5, 6, 2, 3, 7, 3, 0, 9, 5};
const std::uint8_t kTunnelKey[16] = {9, 9, 8, 8, 7, 7, 6, 6, 5, 5, 4, 4, 3, 3, 2, 2};
const ModuleConfApi kConf{};
constexpr std::uint8_t kOp = ACM_OP_DYNAMIC_RELAY;
constexpr std::uint8_t kSession = 3;

void put32(Bytes& b, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) b.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}
void put16(Bytes& b, unsigned v) {
  b.push_back(static_cast<std::uint8_t>(v));
  b.push_back(static_cast<std::uint8_t>(v >> 8));
}

// Key material whose bytes are their own positions plus 0x40.
Bytes material(int n) {
  Bytes m(static_cast<std::size_t>(n));
  for (int i = 0; i < n; ++i) m[static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(0x40 + i);
  return m;
}

// The start payload: mode, kept word, identifiers, name, two skipped blocks
// and the key block with its flags word.
Bytes start_payload(std::uint32_t mode, std::uint32_t flags, int material_length, const std::string& name = "tun-1") {
  Bytes p;
  put32(p, mode);
  put32(p, 0xDEADBEEF);
  put32(p, 0x11223344);
  put32(p, 0x55667788);
  p.push_back(static_cast<std::uint8_t>(name.size()));
  p.insert(p.end(), name.begin(), name.end());
  put16(p, 3);
  p.insert(p.end(), {0xA, 0xB, 0xC});
  put16(p, 0);
  put16(p, static_cast<unsigned>(4 + material_length));
  put32(p, flags);
  const Bytes m = material(material_length);
  p.insert(p.end(), m.begin(), m.end());
  return p;
}

std::string hex(const std::uint8_t* p, std::size_t n) {
  std::string s;
  char b[3];
  for (std::size_t i = 0; i < n; ++i) {
    std::snprintf(b, sizeof b, "%02x", p[i]);
    s += b;
  }
  return s;
}

// The release probe's view: did a freed block still hold the material?
const void* g_watched = nullptr;
bool g_watched_freed = false;
bool g_material_left = false;
void probe_release(const void* block) {
  if (block != g_watched) return;
  g_watched_freed = true;
  const Bytes m = material(48);
  const auto* p = static_cast<const std::uint8_t*>(block);
  for (std::size_t i = 0; i + 16 <= sizeof(DataTunnel); ++i) {
    if (std::memcmp(p + i, m.data() + 32, 16) == 0) g_material_left = true;
  }
}

class DataTunnelTest : public ::testing::Test {
 protected:
  void SetUp() override {
    hq_driver_lend_hooks();  // the forward-queue drain of the multiplexer
    blocks_ = KX_alloc_test_live_blocks();
    link_messages::start_operational(&link_, &ctx_, &peer_, kKey);
    script_.initialize[0] = 0;
    script_.initialize_count = 1;
    link_test_set_script(&script_);
    saved_access_ = hq_access;
    hq_access = HQ_ACCESS_VIRTUAL;
    master_ = hq_acm_attach_module(0x9002, 3, "appliance", &kConf, nullptr, &link_.net, nullptr);
    acm_master_module = master_;
    agent_ = static_cast<DeviceAgent*>(KX_calloc(1, sizeof(DeviceAgent)));
    agent_->name = KX_strdup("plc");
    agent_->status = &status_;
    agent_->flags = AGENT_FLAG_APPROVED;
    agent_->pid = 7;
    auto* relay = static_cast<AgentRelay*>(KX_calloc(1, sizeof(AgentRelay)));
    relay->kind = AGENT_RELAY_DEVICE;
    relay->connection_limit = 1;
    relay->local_address = KX_strdup("10.0.0.5:502");
    agent_->agent_relays = relay;
    agent_->module = hq_acm_attach_module(0x9002, 1, "plc", &kConf, nullptr, &link_.net, agent_);
    hq_agent_table[0] = agent_;
    hq_agent_count = 1;
    const Bytes open = {0, 3, 'w', 's', '1', 3, 'a', 'n', 'n', 0, 6, 5, 1, 0, 0, 0, 0};
    EXPECT_EQ(link_messages::deliver(&link_.net, msg(kOp, 0, DYNRLY_CMD_SESSION_OPEN, 0, kSession, open)), 0);
    session_ = dynrly_sessions[kSession];
    EXPECT_NE(session_, nullptr);
    (void)opened(&peer_);  // the open's answers, which move the peer's chaining on
  }
  void TearDown() override {
    dynrly_terminate_all();
    link_test_set_script(nullptr);
    KX_alloc_test_set_release_probe(nullptr);
    hq_agent_table[0] = nullptr;
    hq_agent_count = 0;
    agent_free_started_parts(agent_);
    KX_free(agent_->name);
    KX_free(agent_);
    std::memset(acm_module_table, 0, sizeof acm_module_table);
    acm_master_module = nullptr;
    hq_access = saved_access_;
    log_event_test_reset();
    EXPECT_EQ(KX_alloc_test_live_blocks(), blocks_) << "tracked blocks left behind";
  }

  int command(std::uint8_t phase, const Bytes& payload = {}) {
    return link_messages::deliver(&link_.net, msg(kOp, phase, DYNRLY_CMD_TUNNEL, kSession, 0, payload));
  }
  // Starts a tunnel and brings its link to the operational state under the
  // handshake key, as its own handshake would.
  DataTunnel* start(std::uint32_t mode, std::uint32_t flags, int material_length) {
    EXPECT_EQ(command(0, start_payload(mode, flags, material_length)), 0);
    DataTunnel* t = session_->tunnel;
    if (t == nullptr) return nullptr;
    NetHandle* net = &t->link.net;
    t->link.record.fd = -1;
    net->cipher = hq_encr_context_new();
    pxp_setkey(net->cipher, kTunnelKey, HQ_KEY_KIND_AES128);
    pxp_setkey(&tunnel_peer_, kTunnelKey, HQ_KEY_KIND_AES128);
    net->protocol = ACM_PROTO_PXP;
    net->link_type = HQ_LINK_TUNNEL;
    net->state = ACM_STATE_OPERATIONAL;
    return t;
  }
  std::vector<Bytes> opened(hq_crypto_context* peer) {
    int failed = 0;
    std::vector<Bytes> out = link_messages::open_records(peer, tx_.records(), &failed);
    EXPECT_EQ(failed, 0);
    return out;
  }

  AcmLink link_{};
  hq_crypto_context ctx_{};
  hq_crypto_context peer_{};
  hq_crypto_context tunnel_peer_{};
  LinkTestScript script_{};
  tls_test::TransmitCapture tx_;
  tls_test::LogCapture log_;
  std::uint32_t saved_access_ = 0;
  std::size_t blocks_ = 0;
  AgentStatusEntry status_{};
  AcmModule* master_ = nullptr;
  DeviceAgent* agent_ = nullptr;
  DynamicRelaySession* session_ = nullptr;
};

TEST_F(DataTunnelTest, StartPayloadChecks) {
  Bytes long_name = start_payload(0, 0, 48, std::string(64, 'n'));
  long_name[16] = 65;
  Bytes short_key = start_payload(0, 0, 48);
  short_key.erase(short_key.end() - 40, short_key.end());  // the key block's length runs past the end
  struct Case {
    const char* what;
    Bytes payload;
    int failure;  // 0: a tunnel starts
  } cases[] = {
      {"16 bytes", Bytes(16, 0), 1},
      {"name of 65", long_name, 1},
      {"name of 64", start_payload(0, 0, 48, std::string(64, 'n')), 0},
      {"mode 0, 47 bytes of material", start_payload(0, 0, 47), 2},
      {"mode 0, 48 bytes", start_payload(0, 0, 48), 0},
      {"mode 0, 256-bit keys, 63 bytes", start_payload(0, 0x100, 63), 2},
      {"mode 2, 256-bit keys, 95 bytes", start_payload(2, 0x100, 95), 2},
      {"mode 2, 256-bit keys, 96 bytes", start_payload(2, 0x100, 96), 0},
      {"mode 2, 128-bit keys, 64 bytes", start_payload(2, 0, 64), 0},
      {"a block past the end", short_key, 2},
  };
  for (const Case& c : cases) {
    log_.clear();
    EXPECT_EQ(command(0, c.payload), 0) << c.what;
    EXPECT_EQ(session_->tunnel != nullptr, c.failure == 0) << c.what;
    EXPECT_EQ(log_.has("3 Data tunnel setup failed (" + std::to_string(c.failure) + ")"), c.failure != 0) << c.what;
    data_tunnel_end(session_);
  }
  EXPECT_EQ(link_test_initialize_calls(), 4) << "only the good payloads start a link";
}

TEST_F(DataTunnelTest, StartAttachesTheTunnelModule) {
  DataTunnel* t = start(2, 0x300, 96);
  ASSERT_NE(t, nullptr);
  const AcmModule& m = t->params.modules[0];
  EXPECT_EQ(m.conf, &data_tunnel_conf_api);
  EXPECT_EQ(m.version, 3 | 0x8000);
  EXPECT_STREQ(m.name, "appliance");
  EXPECT_EQ(t->link.net.modules, t->params.modules) << "its own one-slot table";
  EXPECT_EQ(t->link.net.owner, session_);
  EXPECT_EQ(t->link.record.own_classes, 1u << kSession);
  EXPECT_EQ(t->params.key_flags, DATA_TUNNEL_KEY_256 | DATA_TUNNEL_KEY_SHA256);
  EXPECT_STREQ(t->params.name, "tun-1");
  char name[ACM_IDENTITY_SIZE] = "";
  EXPECT_EQ(m.conf->get_appliance_name(nullptr, name), 0);
  EXPECT_STREQ(name, "Brevant");
  EXPECT_EQ(session_->data_link, &link_.net) << "the main link until the handshake phase";

  // A tunnel that never connected still holds its material: the session's end
  // wipes it before the memory goes back.
  g_watched = t;
  g_watched_freed = g_material_left = false;
  KX_alloc_test_set_release_probe(probe_release);
  dynrly_terminate(session_, -1);
  EXPECT_TRUE(g_watched_freed);
  EXPECT_FALSE(g_material_left);
}

TEST_F(DataTunnelTest, OwnRecordsUnderTheSessionKey) {
  DataTunnel* t = start(0, 0, 48);
  ASSERT_NE(t, nullptr);
  NetHandle* net = &t->link.net;
  EXPECT_EQ(data_tunnel_connected_callback(net, "D"), 0);
  std::vector<Bytes> out = opened(&tunnel_peer_);
  ASSERT_EQ(out.size(), 1u);
  Bytes id = {0x44, 0x33, 0x22, 0x11, 0x88, 0x77, 0x66, 0x55, 0, 0, 0, 0, 0, 0, 1, 5, 't', 'u', 'n', '-', '1'};
  EXPECT_EQ(out[0], msg(22, 0, 6, 0, 0, id)) << "the identification, under the handshake key";
  EXPECT_EQ(t->params.key_length, 0);
  EXPECT_EQ(t->params.key[32], 0) << "the material is wiped once installed";
  EXPECT_EQ(Bytes(t->params.key, t->params.key + DATA_TUNNEL_KEY_MAX), Bytes(DATA_TUNNEL_KEY_MAX, 0));

  // Handshake phase: the answer goes on the main link, the session's traffic
  // moves to the tunnel, whose reading is held until the operational phase.
  EXPECT_EQ(command(1), 0);
  out = opened(&peer_);
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(out[0], msg(kOp, 2, DYNRLY_CMD_TUNNEL, kSession, 0));
  EXPECT_EQ(session_->data_link, net);
  EXPECT_NE(t->link.record.flags & IOS_FLAG_HELD, 0);
  // The session's idle ping now travels in the tunnel under key A, with the
  // IVs of the material.
  const Bytes m = material(48);
  hq_crypto_context keyed{};
  hq_encr_use_key(&keyed, m.data() + 32, m.data() + 32, HQ_KEY_KIND_AES128);
  std::memcpy(keyed.in_iv, m.data() + 16, 16);
  std::memcpy(keyed.out_iv, m.data(), 16);
  EXPECT_EQ(dynrly_session_ping(session_), 0);
  out = opened(&keyed);
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(out[0], msg(kOp, 0, DYNRLY_CMD_PING, kSession, 0));

  // A message on the tunnel reaches the owning session whatever its session byte.
  EXPECT_EQ(link_messages::deliver(net, msg(kOp, 0, DYNRLY_CMD_PING, 9, 4, {1, 2})), 0);
  out = opened(&keyed);
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(out[0], msg(kOp, 0, DYNRLY_CMD_PING, kSession, 4, {1, 2}));

  EXPECT_EQ(command(2), 0);
  EXPECT_EQ(t->link.record.flags & IOS_FLAG_HELD, 0) << "reading released";
  EXPECT_TRUE(log_.has("6 Data tunnel operational!"));

  // The tunnel ends with its session (no block left: TearDown).
  dynrly_terminate(session_, -1);
}

TEST_F(DataTunnelTest, TlsRecordsOpenIndependently) {
  DataTunnel* t = start(2, 0x200, 64);  // 128-bit keys, SHA-256: suite 0x3C
  ASSERT_NE(t, nullptr);
  EXPECT_EQ(t->link.net.tls, nullptr) << "its handshake ended in the own record format";
  EXPECT_EQ(data_tunnel_connected_callback(&t->link.net, "D"), 0);
  ASSERT_NE(t->link.net.tls, nullptr);
  EXPECT_EQ(hq_tls_get_cipher(t->link.net.tls), 0x3C);
  (void)opened(&tunnel_peer_);
  EXPECT_EQ(command(1), 0);
  (void)opened(&peer_);
  ASSERT_EQ(dynrly_session_ping(session_), 0);
  ASSERT_EQ(tx_.records().size(), 1u);
  const Bytes record = tx_.records()[0];
  const Bytes m = material(64);
  const std::string script = std::string(__FILE__).substr(0, std::string(__FILE__).rfind('/')) + "/tls_record_open.py";
  const std::string cmd = "/usr/bin/python3 " + script + " " + hex(m.data() + 32, 16) + " " + hex(m.data() + 8, 32) +
                          " sha256 0 " + hex(record.data(), record.size());
  FILE* p = popen(cmd.c_str(), "r");
  ASSERT_NE(p, nullptr);
  char line[256] = "";
  const bool got = std::fgets(line, sizeof line, p) != nullptr;
  EXPECT_EQ(pclose(p), 0) << "the record opens and its MAC holds";
  ASSERT_TRUE(got);
  const Bytes ping = msg(kOp, 0, DYNRLY_CMD_PING, kSession, 0);
  EXPECT_EQ(std::string(line), hex(ping.data(), ping.size()) + "\n");
}

TEST_F(DataTunnelTest, ABackedUpTunnelHoldsTheRelaysThatWriteIntoIt) {
  // The session opens again with a relay to a loopback device, and moves to
  // its tunnel.
  agent_tests::LoopbackDevice device;
  AgentRelay* relay = agent_->agent_relays;
  KX_free(relay->local_address);
  relay->local_address = KX_strdup(("127.0.0.1:" + std::to_string(device.port)).c_str());
  relay->connection_limit = 2;
  relay->range_count = 0;  // the new list stores the device's port
  const Bytes open = {0, 3, 'w', 's', '1', 3, 'a', 'n', 'n', 0, 6, 5, 1, 0, 0, 0, 0};
  ASSERT_EQ(link_messages::deliver(&link_.net, msg(kOp, 0, DYNRLY_CMD_SESSION_OPEN, 0, kSession, open)), 0);
  session_ = dynrly_sessions[kSession];
  ASSERT_NE(session_, nullptr);
  DataTunnel* t = start(0, 0, 48);
  ASSERT_NE(t, nullptr);
  EXPECT_EQ(command(1), 0);
  EXPECT_EQ(command(2), 0);
  (void)opened(&peer_);
  NetHandle* tunnel = &t->link.net;
  ASSERT_EQ(session_->data_link, tunnel);
  auto poll = [] { ASSERT_EQ(IoSocketPoll(20000, nullptr), 0); };

  struct Case {
    const char* what;
    std::uint16_t broadcast_bits;
    std::uint16_t id;
  } cases[] = {
      {"a relay that its link holds", 0, 0x0101},
      {"a relay that is never held queues instead", 0x4, 0x0102},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    relay->broadcast_bits = c.broadcast_bits;
    ASSERT_EQ(link_messages::deliver(tunnel, msg(kOp, 0, DYNRLY_CMD_OPEN, kSession, c.id,
                                                 agent_tests::relay_open_payload(0x00070000, 0x7F000001, device.port))),
              0);
    const int dev = device.accept_one();
    ASSERT_GE(dev, 0);
    SessionTcpRelay* r = &session_->relays[c.id & 0xFF];
    for (int i = 0; i < 100 && r->rec.type != IOS_TYPE_STREAM; ++i) poll();
    ASSERT_EQ(opened(&tunnel_peer_), std::vector<Bytes>{msg(kOp, 0, DYNRLY_CMD_OPEN, kSession, c.id)});

    // The tunnel's write queue backs up; the device sends.
    acm_ios_control(&t->link.record, 0);
    ASSERT_NE(ios_class_hold_mask & data_tunnel_class(kSession), 0u);
    ASSERT_EQ(::send(dev, "abc", 3, 0), 3);
    if (c.broadcast_bits == 0) {
      for (int i = 0; i < 10; ++i) poll();
      EXPECT_EQ(r->to_client, 0u) << "device reads while the tunnel is backed up";
      EXPECT_TRUE(tx_.records().empty()) << "nothing went into the backed-up tunnel";
    } else {
      for (int i = 0; i < 100 && r->to_client == 0; ++i) poll();
      EXPECT_EQ(r->to_client, 3u);
      EXPECT_NE(r->forward_queue, nullptr) << "the bytes wait in the relay's forward queue";
    }

    // Drained: the bytes follow in the tunnel.
    acm_ios_control(&t->link.record, 1);
    std::vector<Bytes> out;
    for (int i = 0; i < 100 && out.empty(); ++i) {
      poll();
      out = opened(&tunnel_peer_);
    }
    EXPECT_EQ(out, std::vector<Bytes>{msg(kOp, 0, DYNRLY_CMD_DATA, kSession, c.id, {'a', 'b', 'c'})});
    ::close(dev);
    for (int i = 0; i < 100 && r->rec.type != IOS_TYPE_NONE; ++i) poll();
    EXPECT_EQ(opened(&tunnel_peer_), std::vector<Bytes>{msg(kOp, 0, DYNRLY_CMD_CLOSE, kSession, c.id)});
  }
  relay->broadcast_bits = 0;
}

TEST_F(DataTunnelTest, FailuresEndTheTunnel) {
  // A failed handshake answer ends and frees the tunnel; the session stays on
  // the main link, and a back-up of the tunnel no longer holds its relays.
  ASSERT_NE(start(0, 0, 48), nullptr);
  EXPECT_EQ(data_tunnel_connected_callback(&session_->tunnel->link.net, "D"), 0);
  ios_class_hold_mask |= 1u << kSession;
  tx_.fail_with(1);
  EXPECT_EQ(command(1), 0);
  tx_.fail_with(0);
  EXPECT_EQ(session_->tunnel, nullptr);
  EXPECT_EQ(session_->data_link, &link_.net);
  EXPECT_EQ(ios_class_hold_mask & (1u << kSession), 0u);
  EXPECT_TRUE(log_.has("3 Data tunnel setup failed (2)"));

  // A failed identification ends it without a message.
  ASSERT_NE(start(2, 0, 64), nullptr);
  tx_.fail_with(1);
  log_.clear();
  EXPECT_EQ(data_tunnel_connected_callback(&session_->tunnel->link.net, "D"), 0);
  tx_.fail_with(0);
  EXPECT_EQ(session_->tunnel, nullptr);
  EXPECT_FALSE(log_.has("3 Data tunnel setup failed (2)"));

  // Phases without a tunnel do nothing.
  tx_.records().clear();
  EXPECT_EQ(command(1), 0);
  EXPECT_EQ(command(2), 0);
  EXPECT_EQ(session_->data_link, &link_.net);
  EXPECT_TRUE(tx_.records().empty());
}

}  // namespace
