// Tests of the reachability probes against real loopback sockets on ephemeral
// ports: up, refused and hung probes and which results reach the watchers,
// the host probe's port rotation on a host that allows raw ICMP, watchers
// sharing one target and one connect, activity that spares a probe, deferred
// removal from inside callbacks and the memory it gives back, the slot table,
// and the Internet checksum.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <cerrno>
#include <cstring>
#include <netinet/in.h>
#include <string>
#include <sys/socket.h>
#include <unistd.h>
#include <vector>

#include "agents/ping_target.h"
#include "agents/test_hooks.h"
#include "core/lib/host_api.h"
#include "core/lib/test_hooks.h"
#include "core/net/ios.h"
#include "core/lib/kx_alloc.h"
#include "core/main_loop.h"
#include "core/net/test_hooks.h"
#include "platform/vx/vx.h"
#include "tests/support/test_support.h"

namespace {

using brv_test::captured_log;

const std::uint32_t kLoopback = htonl(INADDR_LOOPBACK);

// A TCP socket bound to an ephemeral loopback port. Until listen() is called
// connects to it are refused.
class Peer {
 public:
  Peer() {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = kLoopback;
    socklen_t len = sizeof sa;
    EXPECT_EQ(::bind(fd_, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
    EXPECT_EQ(::getsockname(fd_, reinterpret_cast<sockaddr*>(&sa), &len), 0);
    port_ = sa.sin_port;
  }
  ~Peer() { close(); }
  Peer(const Peer&) = delete;
  Peer& operator=(const Peer&) = delete;

  void listen() { ASSERT_EQ(::listen(fd_, 16), 0); }
  void close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }
  // Connections that reached the listener since the last call.
  int accept_all() {
    int n = 0;
    for (int i = 0; i < 64; ++i) {
      const int c = ::accept(fd_, nullptr, nullptr);
      if (c < 0) break;
      ::close(c);
      ++n;
    }
    return n;
  }
  std::uint16_t port() const { return port_; }  // network order
  int host_port() const { return ntohs(port_); }

 private:
  int fd_ = -1;
  std::uint16_t port_ = 0;
};

// A watcher's owner: what it was told, and how it answers.
struct Owner {
  std::vector<int> changes;
  int active = 0;
  int asked = 0;
  int remove_me = 0;              // on_change's result
  Owner* unregister_on_change = nullptr;
};

int on_change(void* owner, int up) {
  auto* o = static_cast<Owner*>(owner);
  o->changes.push_back(up);
  if (o->unregister_on_change != nullptr) unregister_ping_targets(o->unregister_on_change);
  return o->remove_me;
}

int is_active(void* owner) {
  auto* o = static_cast<Owner*>(owner);
  ++o->asked;
  return o->active;
}

using Changes = std::vector<int>;

int probes_in_flight() {
  int n = 0;
  for (int i = 0; i < ping_test_slot_count(); ++i) {
    const PingTarget* t = ping_test_target(i);
    if (t != nullptr && t->rec.type != IOS_TYPE_NONE) ++n;
  }
  return n;
}

bool logged(const std::string& text) { return brv_test::count_log_holding(text) > 0; }

class PingTargetTest : public ::testing::Test {
 protected:
  void SetUp() override {
    brv_test::use_capturing_host(&api_);  // no raw ICMP, as on the panel
    ping_test_reset();
    acm_timer_tick = 1000;
    baseline_ = KX_alloc_test_live_blocks();
  }
  void TearDown() override {
    vx_sys_reset();
    ping_test_reset();
    EXPECT_EQ(KX_alloc_test_live_blocks(), baseline_);
    EXPECT_EQ(ios_test_record_count(), 0);
    KX_debug_level = 0;
    KX_brv_api = nullptr;
  }

  // Advances the loop's clock, runs the probes' tick and serves the
  // multiplexer until every probe has its answer.
  static void tick(std::uint32_t seconds) {
    acm_timer_tick += seconds;
    ping_tcp_tick();
    for (int i = 0; i < 1000 && probes_in_flight() > 0; ++i) IoSocketPoll(10000, nullptr);
    ASSERT_EQ(probes_in_flight(), 0) << "a loopback probe got no answer";
  }
  static int watch(const Peer& peer, Owner* owner, int mode, int verbose = 0, bool with_activity = false) {
    return register_ping_target(kLoopback, peer.port(), on_change, with_activity ? is_active : nullptr, owner, mode,
                                verbose);
  }

  HostApi api_{};
  std::size_t baseline_ = 0;
};

// ---------------------------------------------------------------------------
// Results and reporting
// ---------------------------------------------------------------------------

TEST_F(PingTargetTest, RefusedIsDownListeningIsUpAndWatchersHearOnlyChanges) {
  Peer peer;  // bound, not listening: refused
  Owner a;
  const std::string where = "127.0.0.1:" + std::to_string(peer.host_port());
  EXPECT_EQ(watch(peer, &a, PING_MODE_TCP_SERVICE, 1), -1);
  EXPECT_EQ(ping_tcp_count, 1);
  EXPECT_TRUE(logged("Register tcp ping target [0:")) << where;

  tick(0);
  EXPECT_EQ(a.changes, Changes{0});
  EXPECT_TRUE(logged("Ping " + where));
  EXPECT_TRUE(logged("No ping response from " + where));
  tick(10);  // down again: no one is told
  EXPECT_EQ(a.changes, Changes{0});

  peer.listen();
  captured_log().clear();
  tick(10);
  EXPECT_EQ(a.changes, (Changes{0, 1}));
  EXPECT_EQ(peer.accept_all(), 1);
  EXPECT_TRUE(logged("Ping response from " + where));

  // Up targets wait 60 seconds for their next probe.
  tick(10);
  EXPECT_EQ(peer.accept_all(), 0);
  tick(50);
  EXPECT_EQ(peer.accept_all(), 1);
  EXPECT_EQ(a.changes, (Changes{0, 1}));

  // A new watcher of a target with a known state gets it at once.
  Owner b;
  EXPECT_EQ(watch(peer, &b, PING_MODE_TCP_SERVICE), 1);
  EXPECT_EQ(ping_test_slot_count(), 1);

  peer.close();
  tick(60);
  EXPECT_EQ(a.changes, (Changes{0, 1, 0}));
  EXPECT_EQ(b.changes, Changes{0});
  EXPECT_EQ(watch(peer, &b, PING_MODE_TCP_SERVICE), 0);
}

TEST_F(PingTargetTest, ProbeWithoutAnswerIsDownFifteenSecondsPastItsCheckTime) {
  Peer peer;
  peer.listen();
  Owner a;
  EXPECT_EQ(watch(peer, &a, PING_MODE_TCP_HOST), -1);
  // The multiplexer is not served, so the probe never learns its outcome.
  ping_tcp_tick();
  ASSERT_EQ(probes_in_flight(), 1);
  const PingTarget* t = ping_test_target(0);
  EXPECT_EQ(t->rec.type, IOS_TYPE_CONNECTING);
  EXPECT_NE(t->rec.flags & IOS_FLAG_EXEMPT, 0);
  acm_timer_tick += 14;
  ping_tcp_tick();
  EXPECT_EQ(probes_in_flight(), 1);
  EXPECT_TRUE(a.changes.empty());
  acm_timer_tick += 1;
  ping_tcp_tick();
  EXPECT_EQ(probes_in_flight(), 0);
  EXPECT_EQ(a.changes, Changes{0});
  EXPECT_EQ(ios_test_record_count(), 0);
  // A down target is probed at the next tick again.
  tick(10);
  EXPECT_EQ(a.changes, (Changes{0, 1}));
}

TEST_F(PingTargetTest, WatchersOfOneAddressModeAndPortShareOneTargetAndOneConnect) {
  Peer peer;
  peer.listen();
  Owner a, b;
  EXPECT_EQ(watch(peer, &a, PING_MODE_TCP_HOST), -1);
  // Without raw ICMP a host probe is a TCP host probe of its port.
  EXPECT_EQ(watch(peer, &b, PING_MODE_HOST), -1);
  EXPECT_EQ(ping_test_slot_count(), 1);
  EXPECT_EQ(ping_tcp_count, 1);
  EXPECT_EQ(ping_icmp_count, 0);
  EXPECT_EQ(ping_raw_socket.type, IOS_TYPE_NONE);

  tick(0);
  EXPECT_EQ(peer.accept_all(), 1);
  EXPECT_EQ(a.changes, Changes{1});
  EXPECT_EQ(b.changes, Changes{1});
  tick(60);
  EXPECT_EQ(peer.accept_all(), 1);
  // A refusal is down for both (a TCP host probe, not a raw host probe).
  peer.close();
  tick(60);
  EXPECT_EQ(a.changes, (Changes{1, 0}));
  EXPECT_EQ(b.changes, (Changes{1, 0}));
}

TEST_F(PingTargetTest, RawHostProbeIgnoresAFirstFailureTriesTheNextPortAndTakesRefusalAsAnswer) {
  // A host that allows raw ICMP, whose raw socket cannot be had: the host
  // probes still run on TCP, and this tick frees their dead watchers.
  api_.platform.ping_support = 1;
  vx_sys_fail(VX_SYS_SOCKET, EPERM, 0, 1);
  Peer open;
  open.listen();
  Peer closed;
  Owner a, b;
  EXPECT_EQ(watch(open, &a, PING_MODE_HOST), -1);
  vx_sys_reset();
  EXPECT_EQ(ping_icmp_count, 1);
  EXPECT_TRUE(logged("Cannot open ping socket: "));
  EXPECT_EQ(ping_raw_socket.type, IOS_TYPE_NONE);
  // The first probe hangs: a host probe's failure means nothing until one of
  // its ports has answered, so no one is told.
  ping_tcp_tick();
  ASSERT_EQ(probes_in_flight(), 1);
  acm_timer_tick += PING_PROBE_TIMEOUT;
  ping_tcp_tick();
  EXPECT_EQ(probes_in_flight(), 0);
  EXPECT_TRUE(a.changes.empty());
  EXPECT_EQ(ping_test_target(0)->state, PING_STATE_UNKNOWN);
  open.accept_all();

  // Same address, other port: the same target, which now probes that port;
  // a refusal there is an answer of the host.
  EXPECT_EQ(watch(closed, &b, PING_MODE_HOST), -1);
  EXPECT_EQ(ping_test_slot_count(), 1);
  tick(10);
  EXPECT_EQ(ping_test_target(0)->address.sin_port, closed.port());
  EXPECT_EQ(open.accept_all(), 0);
  EXPECT_EQ(a.changes, Changes{1});
  EXPECT_EQ(b.changes, Changes{1});

  unregister_ping_targets(&a);
  unregister_ping_targets(&b);
  tick(60);
  EXPECT_EQ(ping_icmp_count, 0);
  EXPECT_EQ(ping_tcp_count, 0);
}

TEST_F(PingTargetTest, TargetsWithoutPortCountAsUpAndRegisterNothing) {
  Owner a;
  for (int mode : {PING_MODE_HOST, PING_MODE_TCP_HOST, PING_MODE_TCP_SERVICE}) {
    EXPECT_EQ(register_ping_target(kLoopback, 0, on_change, nullptr, &a, mode, 1), 1) << mode;
  }
  EXPECT_EQ(ping_test_slot_count(), 0);
  EXPECT_EQ(ping_tcp_count, 0);
  EXPECT_EQ(KX_alloc_test_live_blocks(), baseline_);
  ping_tcp_tick();
  EXPECT_EQ(ios_test_record_count(), 0);
  EXPECT_TRUE(a.changes.empty());
}

TEST_F(PingTargetTest, UpTargetOfAnActiveOwnerIsNotProbedAgain) {
  Peer peer;
  peer.listen();
  Owner a;
  a.active = 1;
  EXPECT_EQ(watch(peer, &a, PING_MODE_TCP_HOST, 0, true), -1);
  tick(0);  // not up yet: probed whatever the owner does
  EXPECT_EQ(peer.accept_all(), 1);
  for (int round = 0; round < 3; ++round) {
    tick(60);
    EXPECT_EQ(peer.accept_all(), 0) << round;
  }
  EXPECT_EQ(a.asked, 3);
  a.active = 0;
  tick(60);
  EXPECT_EQ(peer.accept_all(), 1);
  EXPECT_EQ(a.changes, Changes{1});
}

// ---------------------------------------------------------------------------
// Removal
// ---------------------------------------------------------------------------

TEST_F(PingTargetTest, UnregisteredWatchersAreFreedAtTheNextTickAndTheRecordIsReused) {
  Peer peer;
  peer.listen();
  Owner a, b;
  EXPECT_EQ(watch(peer, &b, PING_MODE_TCP_HOST), -1);
  EXPECT_EQ(watch(peer, &a, PING_MODE_TCP_HOST, 1), -1);
  EXPECT_TRUE(logged("Add tcp ping target [0:"));
  tick(0);
  const std::size_t with_both = KX_alloc_test_live_blocks();

  unregister_ping_targets(&a);
  EXPECT_TRUE(logged("Unregister ping target [0:"));
  EXPECT_EQ(KX_alloc_test_live_blocks(), with_both);  // only marked
  EXPECT_EQ(ping_test_target(0)->pending_removals, 1);
  peer.close();
  tick(60);
  EXPECT_EQ(KX_alloc_test_live_blocks(), with_both - 1);
  EXPECT_TRUE(logged("Perform unregister ping target [0:"));
  EXPECT_EQ(ping_test_target(0)->verbose_watchers, 0);
  EXPECT_EQ(a.changes, Changes{1});
  EXPECT_EQ(b.changes, (Changes{1, 0}));

  // The last watcher gone, the target is passed over: no probe, no count.
  unregister_ping_targets(&b);
  tick(10);
  EXPECT_EQ(ping_tcp_count, 0);
  EXPECT_EQ(ios_test_record_count(), 0);
  EXPECT_EQ(b.changes, (Changes{1, 0}));
  const std::size_t emptied = KX_alloc_test_live_blocks();
  EXPECT_EQ(emptied, with_both - 2);  // table and target record stay

  // A new target takes the emptied slot and record.
  PingTarget* record = ping_test_target(0);
  Peer other;
  other.listen();
  Owner c;
  EXPECT_EQ(watch(other, &c, PING_MODE_TCP_SERVICE), -1);
  EXPECT_EQ(ping_test_slot_count(), 1);
  EXPECT_EQ(ping_test_target(0), record);
  EXPECT_EQ(record->id, 2);
  EXPECT_EQ(record->state, PING_STATE_UNKNOWN);
  tick(0);
  EXPECT_EQ(c.changes, Changes{1});
  EXPECT_EQ(other.accept_all(), 1);
  unregister_ping_targets(&c);
  tick(10);
  EXPECT_EQ(KX_alloc_test_live_blocks(), emptied);
}

TEST_F(PingTargetTest, CallbacksMayRemoveThemselvesAndOtherWatchers) {
  Peer peer;
  peer.listen();
  Owner a, b, c;
  EXPECT_EQ(watch(peer, &c, PING_MODE_TCP_HOST), -1);
  EXPECT_EQ(watch(peer, &b, PING_MODE_TCP_HOST), -1);
  EXPECT_EQ(watch(peer, &a, PING_MODE_TCP_HOST, 1), -1);
  // Newest first: a, then b, then c.
  a.remove_me = 1;
  b.unregister_on_change = &c;
  tick(0);
  EXPECT_EQ(a.changes, Changes{1});
  EXPECT_EQ(b.changes, Changes{1});
  EXPECT_TRUE(c.changes.empty());
  EXPECT_TRUE(logged("Remove ping target [0:"));
  EXPECT_EQ(ping_test_target(0)->pending_removals, 2);

  b.unregister_on_change = nullptr;
  peer.close();
  tick(60);
  EXPECT_EQ(a.changes, Changes{1});
  EXPECT_EQ(b.changes, (Changes{1, 0}));
  EXPECT_TRUE(c.changes.empty());
  EXPECT_EQ(ping_test_target(0)->pending_removals, 0);
  EXPECT_EQ(ping_test_target(0)->watchers->owner, &b);
  EXPECT_EQ(ping_test_target(0)->watchers->next, nullptr);
}

// ---------------------------------------------------------------------------
// Slot table
// ---------------------------------------------------------------------------

TEST_F(PingTargetTest, SlotTableGrowsByFiveAndReusesEmptiedSlots) {
  Owner owners[7];
  struct {
    std::uint16_t port;
    int mode;
  } const targets[] = {{1001, 1}, {1002, 1}, {1003, 1}, {1004, 1}, {1005, 1}, {1001, 2}};
  int n = 0;
  for (const auto& t : targets) {
    EXPECT_EQ(register_ping_target(kLoopback, htons(t.port), on_change, nullptr, &owners[n], t.mode, 0), -1);
    ++n;
    EXPECT_EQ(ping_test_slot_capacity(), n <= 5 ? 5 : 10) << n;
    EXPECT_EQ(ping_test_target(n - 1)->id, n);
  }
  EXPECT_EQ(ping_test_slot_count(), 6);
  EXPECT_EQ(ping_tcp_count, 6);

  for (int i = 0; i < 6; ++i) unregister_ping_targets(&owners[i]);
  ping_tcp_tick();  // frees the watchers; nothing is probed
  EXPECT_EQ(ping_tcp_count, 0);
  EXPECT_EQ(ios_test_record_count(), 0);
  EXPECT_EQ(register_ping_target(kLoopback, htons(2000), on_change, nullptr, &owners[6], 1, 0), -1);
  EXPECT_EQ(ping_test_slot_count(), 6);
  EXPECT_EQ(ping_test_slot_capacity(), 10);
  EXPECT_EQ(ping_test_target(5)->address.sin_port, htons(2000));
  unregister_ping_targets(&owners[6]);
  ping_tcp_tick();
}

TEST_F(PingTargetTest, MemoryExhaustionWhileRegisteringCountsAsUpAndLeaksNothing) {
  Owner a;
  bool registered = false;
  for (long nth = 1; nth <= 10 && !registered; ++nth) {
    captured_log().clear();
    KX_alloc_test_fail_nth(nth, false);
    const int state = register_ping_target(kLoopback, htons(1001), on_change, nullptr, &a, 1, 0);
    const long injected = KX_alloc_test_injected();
    KX_alloc_test_fail_nth(0, false);
    if (injected == 0) {
      EXPECT_EQ(state, -1) << nth;  // every allocation got through
      EXPECT_EQ(ping_tcp_count, 1);
      registered = true;
    } else {
      EXPECT_EQ(state, 1) << nth;
      EXPECT_EQ(ping_tcp_count, 0) << nth;
      EXPECT_EQ(ping_test_slot_count(), 0) << nth;
      EXPECT_TRUE(logged("Cannot register ping target 127.0.0.1:1001: out of memory")) << nth;
    }
    ping_test_reset();
    EXPECT_EQ(KX_alloc_test_live_blocks(), baseline_) << nth;
  }
  EXPECT_TRUE(registered);
}

// ---------------------------------------------------------------------------
// Checksum
// ---------------------------------------------------------------------------

TEST(InCksum, RfcExampleOddLengthAndVerification) {
  struct {
    std::vector<std::uint8_t> data;
    std::uint8_t expected[2];  // as the sum lies in memory
  } const cases[] = {
      {{0x00, 0x01, 0xf2, 0x03, 0xf4, 0xf5, 0xf6, 0xf7}, {0x22, 0x0d}},  // RFC 1071's example
      {{0x00, 0x01, 0xf2, 0x03, 0xf4, 0xf5, 0xf6, 0xf7, 0x09}, {0x19, 0x0d}},
      {{0xff, 0xff, 0xff, 0xff}, {0x00, 0x00}},
      {{}, {0xff, 0xff}},
  };
  for (const auto& c : cases) {
    const std::uint16_t sum = in_cksum(c.data.data(), static_cast<int>(c.data.size()));
    std::uint8_t bytes[2];
    std::memcpy(bytes, &sum, sizeof bytes);
    EXPECT_EQ(bytes[0], c.expected[0]) << c.data.size();
    EXPECT_EQ(bytes[1], c.expected[1]) << c.data.size();
  }
  // An echo header with its checksum in place sums to zero.
  std::uint8_t echo[] = {8, 0, 0, 0, 0x12, 0x34, 0x00, 0x01, 'p', 'i', 'n', 'g'};
  const std::uint16_t sum = in_cksum(echo, sizeof echo);
  std::memcpy(echo + 2, &sum, sizeof sum);
  EXPECT_EQ(in_cksum(echo, sizeof echo), 0);
}

}  // namespace
