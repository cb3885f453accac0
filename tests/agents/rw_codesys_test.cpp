// Tests of the CODESYS tunnel: golden chunks and local acknowledgements for
// device frames fed whole, byte by byte and split at every offset; the window
// of ten and the held eleventh frame; telnet commands and sub-negotiations;
// the full-buffer flush; throttling with held remote chunks, their order and
// the bound of the hold queue; set-up without memory.
#include "agents/rw_codesys.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "core/lib/host_api.h"
#include "core/lib/kx_alloc.h"
#include "core/lib/test_hooks.h"
#include "tests/support/test_support.h"

namespace {

using brv_test::from_hex;
using brv_test::to_hex;
using Bytes = std::vector<std::uint8_t>;

// Every call of the tunnel as "R:<hex>" (a chunk to the remote user) or
// "D:<hex>" (a write to the device), in order.
struct FakeRelay {
  std::vector<std::string> events;
  int fail_device = 0;
};

int to_device(void* relay, const std::uint8_t* data, std::size_t length) {
  auto* r = static_cast<FakeRelay*>(relay);
  if (r->fail_device) return r->fail_device;
  r->events.push_back("D:" + to_hex(data, length));
  return 0;
}
int to_remote(void* relay, const std::uint8_t* data, std::size_t length) {
  static_cast<FakeRelay*>(relay)->events.push_back("R:" + to_hex(data, length));
  return 0;
}

constexpr CodesysOps kOps = {.to_device = to_device, .to_remote = to_remote};

Bytes cat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const Bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

// A data frame of `length` (the frame then carries length + 2 bytes after its
// header) with the block number; 0xFF bytes of the block doubled as on the wire.
Bytes data_frame(std::uint16_t length, std::uint16_t block, std::uint8_t fill = 0x11) {
  Bytes f{0xAA, 0xAA, static_cast<std::uint8_t>(length & 255), static_cast<std::uint8_t>(length >> 8)};
  for (std::uint8_t b : {static_cast<std::uint8_t>(block & 255), static_cast<std::uint8_t>(block >> 8)}) {
    f.push_back(b);
    if (b == 0xFF) f.push_back(b);
  }
  f.insert(f.end(), static_cast<std::size_t>(length) + 2, fill);
  return f;
}

Bytes ack_frame(std::uint16_t block) {
  return {0x55, 0x55, 0x0A, 0x00, static_cast<std::uint8_t>(block & 255), static_cast<std::uint8_t>(block >> 8)};
}

std::string hex(const Bytes& b) { return to_hex(b.data(), b.size()); }
std::string chunk(std::uint8_t kind, const Bytes& bytes) { return "R:" + hex(cat({{kind}, bytes})); }
std::string write(const Bytes& bytes) { return "D:" + hex(bytes); }

class CodesysTest : public ::testing::Test {
 protected:
  void SetUp() override {
    brv_test::use_capturing_host(&api_);
    baseline_ = KX_alloc_test_live_blocks();
    ASSERT_EQ(codesys_init(&t_, true, &kOps, &relay_), 1);
  }
  void TearDown() override {
    codesys_reset(&t_);
    KX_alloc_test_fail_nth(0, false);
    EXPECT_EQ(KX_alloc_test_live_blocks(), baseline_);
    KX_debug_level = 0;
    KX_brv_api = nullptr;
  }

  void device(const Bytes& b) { ASSERT_EQ(codesys_handler_from_serial(&t_, b.data(), b.size()), 0); }
  void remote(const Bytes& b) { ASSERT_EQ(codesys_handler_to_serial(&t_, b.data(), b.size()), 0); }
  // From state 4 a remote acknowledgement of block 0 leads to state 0.
  void to_state_m() {
    remote(cat({{CODESYS_ACK}, ack_frame(0)}));
    ASSERT_EQ(t_.state, CODESYS_STATE_M);
    relay_.events.clear();
  }

  HostApi api_{};
  std::size_t baseline_ = 0;
  FakeRelay relay_;
  CodesysTunnel t_;
};

// Device bytes in, chunks and acknowledgements out, the same for every split.
TEST_F(CodesysTest, DeviceFramesGiveTheSameChunksWhateverTheSplit) {
  struct Row {
    const char* name;
    Bytes input;
    std::vector<std::string> expected;
    std::uint8_t state_after;
  };
  const Bytes long5 = data_frame(0x80, 5);
  const Bytes ff = data_frame(5, 0x12FF);
  const std::vector<Row> rows = {
      {"kind3_acknowledged_locally", long5, {chunk(3, long5), write(from_hex("55550a000500"))}, CODESYS_STATE_A},
      {"block_12ff_doubled_in_ack",
       data_frame(200, 0x12FF),
       {chunk(3, data_frame(200, 0x12FF)), write(from_hex("55550a00ffff12"))},
       CODESYS_STATE_A},
      {"short_frame_is_kind2_not_acked_in_m", ff, {chunk(2, ff)}, CODESYS_STATE_M},
      {"125_is_kind2", data_frame(125, 1), {chunk(2, data_frame(125, 1))}, CODESYS_STATE_M},
      {"bytes_before_a_frame_are_kind4",
       cat({from_hex("0102aa03"), long5}),
       {chunk(4, from_hex("0102aa03")), chunk(3, long5), write(from_hex("55550a000500"))},
       CODESYS_STATE_A},
      {"device_ack_in_m",
       cat({from_hex("77"), ack_frame(9)}),
       {chunk(4, from_hex("77")), chunk(1, ack_frame(9))},
       CODESYS_STATE_S},
      {"telnet_will", from_hex("41fffb01"), {chunk(5, from_hex("41fffb01"))}, CODESYS_STATE_M},
      {"telnet_other_command", from_hex("fff1"), {chunk(5, from_hex("fff1"))}, CODESYS_STATE_M},
      {"telnet_subnegotiation_needs_odd_ff_run",
       from_hex("fffa18fffff000fff0"),
       {chunk(5, from_hex("fffa18fffff000fff0"))},
       CODESYS_STATE_M},
      {"telnet_inside_a_frame", from_hex("aaaa0500fffd18"), {chunk(5, from_hex("aaaa0500fffd18"))}, CODESYS_STATE_M},
  };
  for (const Row& row : rows) {
    std::vector<std::vector<Bytes>> splits{{row.input}};
    std::vector<Bytes> bytes;
    for (std::uint8_t b : row.input) bytes.push_back({b});
    splits.push_back(bytes);
    for (std::size_t i = 1; i < row.input.size(); ++i) {
      splits.push_back({Bytes(row.input.begin(), row.input.begin() + static_cast<long>(i)),
                        Bytes(row.input.begin() + static_cast<long>(i), row.input.end())});
    }
    for (const auto& pieces : splits) {
      SCOPED_TRACE(std::string(row.name) + " in " + std::to_string(pieces.size()));
      codesys_reset(&t_);
      ASSERT_EQ(codesys_init(&t_, true, &kOps, &relay_), 1);
      to_state_m();
      for (const Bytes& p : pieces) device(p);
      EXPECT_EQ(relay_.events, row.expected);
      EXPECT_EQ(t_.state, row.state_after);
    }
  }
}

// Ten frames are acknowledged locally, the eleventh is held until the remote
// user acknowledges one; that acknowledgement is swallowed.
TEST_F(CodesysTest, WindowOfTenHoldsTheEleventhFrame) {
  to_state_m();
  for (std::uint16_t b = 1; b <= 11; ++b) device(data_frame(200, b));
  int acks = 0;
  for (const std::string& e : relay_.events) acks += e.rfind("D:55550a00", 0) == 0 ? 1 : 0;
  EXPECT_EQ(acks, 10);
  EXPECT_EQ(relay_.events.back(), chunk(3, data_frame(200, 11)));
  EXPECT_EQ(t_.state, CODESYS_STATE_H);
  EXPECT_EQ(t_.outstanding, 10);
  // The debug lines of the first frame: sent, acknowledged, the state after.
  EXPECT_EQ(brv_test::count_log(7, "-> mA 0|0 0001 208"), 1);
  EXPECT_EQ(brv_test::count_log(7, "<+ ACK #1 0001"), 1);
  EXPECT_EQ(brv_test::count_log(7, "=> aA 1|0"), 1);

  relay_.events.clear();
  remote(cat({{CODESYS_ACK}, ack_frame(1)}));
  EXPECT_EQ(relay_.events, std::vector<std::string>{write(from_hex("55550a000b00"))});
  EXPECT_EQ(t_.state, CODESYS_STATE_A);
  // The remote user's acknowledgements of locally acknowledged blocks are swallowed...
  relay_.events.clear();
  for (std::uint16_t b = 2; b <= 11; ++b) remote(cat({{CODESYS_ACK}, ack_frame(b)}));
  EXPECT_TRUE(relay_.events.empty());
  // ...and one the ring does not hold goes through and ends the acknowledging.
  remote(cat({{CODESYS_ACK}, ack_frame(0x4242)}));
  EXPECT_EQ(relay_.events, std::vector<std::string>{write(ack_frame(0x4242))});
  EXPECT_EQ(t_.state, CODESYS_STATE_S);
}

// The device side's state changes that the frame tests above do not reach.
TEST_F(CodesysTest, DeviceChunksByState) {
  struct Row {
    const char* name;
    std::uint8_t state;
    Bytes input;
    std::uint8_t state_after;
    int outstanding_after;
  };
  const std::vector<Row> rows = {
      {"a_ack_to_d", CODESYS_STATE_A, ack_frame(4), CODESYS_STATE_D, 2},
      {"a_telnet_to_d", CODESYS_STATE_A, from_hex("fff1"), CODESYS_STATE_D, 2},
      {"h_ack_clears_ring", CODESYS_STATE_H, ack_frame(4), CODESYS_STATE_S, 0},
      {"h_telnet_to_d", CODESYS_STATE_H, from_hex("fff1"), CODESYS_STATE_D, 2},
      {"t_frame_without_held_to_s", CODESYS_STATE_T, data_frame(3, 1), CODESYS_STATE_S, 2},
      {"t_ack_without_held_to_s", CODESYS_STATE_T, ack_frame(4), CODESYS_STATE_S, 2},
      {"d_stays", CODESYS_STATE_D, data_frame(200, 1), CODESYS_STATE_D, 2},
      {"s_stays", CODESYS_STATE_S, data_frame(200, 1), CODESYS_STATE_S, 2},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    codesys_reset(&t_);
    ASSERT_EQ(codesys_init(&t_, true, &kOps, &relay_), 1);
    t_.state = row.state;
    t_.ring[0] = 1, t_.ring[1] = 2, t_.ring_write = 2, t_.outstanding = 2;
    relay_.events.clear();
    device(row.input);
    ASSERT_EQ(relay_.events.size(), 1u);  // the chunk, and no local acknowledgement
    EXPECT_EQ(t_.state, row.state_after);
    EXPECT_EQ(t_.outstanding, row.outstanding_after);
  }
}

// The remote side's state table, one row per cell that does something.
TEST_F(CodesysTest, RemoteChunksByState) {
  struct Row {
    const char* name;
    std::uint8_t state;
    std::vector<std::uint16_t> ring;  // locally acknowledged blocks, oldest first
    Bytes chunk;
    std::vector<std::string> expected;  // device writes
    std::uint8_t state_after;
    int outstanding_after;
  };
  const Bytes other = {CODESYS_DATA, 0x42};
  const std::vector<Row> rows = {
      {"a_match_swallowed", CODESYS_STATE_A, {1, 2}, cat({{CODESYS_ACK}, ack_frame(2)}), {}, CODESYS_STATE_A, 0},
      {"a_no_match_forwarded",
       CODESYS_STATE_A,
       {1},
       cat({{CODESYS_ACK}, ack_frame(9)}),
       {write(ack_frame(9))},
       CODESYS_STATE_S,
       0},
      {"a_block0_to_m",
       CODESYS_STATE_A,
       {1},
       cat({{CODESYS_ACK}, ack_frame(0)}),
       {write(ack_frame(0))},
       CODESYS_STATE_M,
       1},
      {"d_other_kind_resets", CODESYS_STATE_D, {1, 2}, other, {"D:42"}, CODESYS_STATE_S, 0},
      {"h_match_acks_held_block",
       CODESYS_STATE_H,
       {1, 2},
       cat({{CODESYS_ACK}, ack_frame(1)}),
       {write(from_hex("55550a000700"))},
       CODESYS_STATE_A,
       2},
      {"h_no_match_forwarded",
       CODESYS_STATE_H,
       {1},
       cat({{CODESYS_ACK}, ack_frame(5)}),
       {write(ack_frame(5))},
       CODESYS_STATE_S,
       0},
      {"h_block0_forwarded",
       CODESYS_STATE_H,
       {1},
       cat({{CODESYS_ACK}, ack_frame(0)}),
       {write(ack_frame(0))},
       CODESYS_STATE_H,
       1},
      {"h_other_kind_resets", CODESYS_STATE_H, {1}, {CODESYS_TELNET, 0xFF, 0xF1}, {"D:fff1"}, CODESYS_STATE_S, 0},
      {"s_long_frame_throttles", CODESYS_STATE_S, {}, {CODESYS_DATA_LONG, 0x42}, {"D:42"}, CODESYS_STATE_T, 0},
      {"s_block0_to_m",
       CODESYS_STATE_S,
       {},
       cat({{CODESYS_ACK}, ack_frame(0)}),
       {write(ack_frame(0))},
       CODESYS_STATE_M,
       0},
      {"s_short_frame_forwarded", CODESYS_STATE_S, {}, other, {"D:42"}, CODESYS_STATE_S, 0},
      {"m_forwards_everything",
       CODESYS_STATE_M,
       {3},
       cat({{CODESYS_ACK}, ack_frame(3)}),
       {write(ack_frame(3))},
       CODESYS_STATE_M,
       1},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    codesys_reset(&t_);
    ASSERT_EQ(codesys_init(&t_, true, &kOps, &relay_), 1);
    t_.state = row.state;
    t_.held_block = 7;
    for (std::uint16_t b : row.ring) {
      t_.ring[t_.ring_write++] = b;
      ++t_.outstanding;
    }
    relay_.events.clear();
    remote(row.chunk);
    EXPECT_EQ(relay_.events, row.expected);
    EXPECT_EQ(t_.state, row.state_after);
    EXPECT_EQ(t_.outstanding, row.outstanding_after);
  }
  // In state 2 the window shrinks to what is outstanding plus one.
  codesys_reset(&t_);
  ASSERT_EQ(codesys_init(&t_, true, &kOps, &relay_), 1);
  t_.state = CODESYS_STATE_H;
  t_.ring[0] = 1, t_.ring[1] = 2, t_.ring_write = 2, t_.outstanding = 2;
  remote(cat({{CODESYS_ACK}, ack_frame(1)}));
  EXPECT_EQ(t_.window, 3);
}

TEST_F(CodesysTest, FullBufferFlushesAndALongFrameStillCompletes) {
  to_state_m();
  device(Bytes(1000, 0x20));
  EXPECT_TRUE(relay_.events.empty());
  Bytes frame = data_frame(1500, 7);
  device(frame);
  ASSERT_EQ(relay_.events.size(), 4u);
  EXPECT_EQ(relay_.events[0], chunk(4, Bytes(1000, 0x20)));
  // The frame started at the front of the buffer: its first 1000 bytes go as kind 4.
  EXPECT_EQ(relay_.events[1], chunk(4, Bytes(frame.begin(), frame.begin() + 1000)));
  EXPECT_EQ(relay_.events[2], chunk(3, Bytes(frame.begin() + 1000, frame.end())));
  EXPECT_EQ(relay_.events[3], write(from_hex("55550a000700")));
  // A frame that starts inside a full buffer moves to the front.
  relay_.events.clear();
  Bytes lead(990, 0x20);
  Bytes f2 = data_frame(20, 8);
  device(cat({lead, f2}));
  ASSERT_GE(relay_.events.size(), 2u);
  EXPECT_EQ(relay_.events[0], chunk(4, lead));
  EXPECT_EQ(relay_.events[1], chunk(2, f2));
}

// State 4: a long remote frame throttles; later remote chunks are held until
// the device acknowledges, then written in order up to the next data chunk.
TEST_F(CodesysTest, ThrottledRemoteChunksAreHeldAndWrittenInOrder) {
  remote(cat({{CODESYS_DATA_LONG}, data_frame(200, 3)}));
  EXPECT_EQ(t_.state, CODESYS_STATE_T);
  relay_.events.clear();
  remote({CODESYS_DATA, 0xA1});
  remote({CODESYS_OTHER, 0xB1});
  remote({CODESYS_DATA, 0xA2});
  remote({CODESYS_DATA, 0xA3});
  EXPECT_TRUE(relay_.events.empty());
  EXPECT_EQ(t_.held_count, 4);
  device(ack_frame(3));
  EXPECT_EQ(relay_.events, (std::vector<std::string>{chunk(1, ack_frame(3)), "D:a1", "D:b1", "D:a2"}));
  EXPECT_EQ(brv_test::count_log(7, "Unexpected throttle ack 0003 <> 0000"), 1);
  EXPECT_EQ(t_.held_count, 1);
  EXPECT_EQ(t_.state, CODESYS_STATE_T);
  // A device acknowledgement of block 0 changes nothing.
  relay_.events.clear();
  device(ack_frame(0));
  EXPECT_EQ(relay_.events, std::vector<std::string>{chunk(1, ack_frame(0))});
  // A telnet chunk drops what is held and goes through.
  remote({CODESYS_TELNET, 0xFF, 0xF1});
  EXPECT_EQ(t_.held_count, 0);
  EXPECT_EQ(t_.state, CODESYS_STATE_S);
  EXPECT_EQ(relay_.events.back(), "D:fff1");
}

// The hold queue is bounded by chunks and by bytes: past the bound nothing
// stays held, the state goes back to 4 and the chunk goes through.
TEST_F(CodesysTest, HoldQueueIsBounded) {
  remote(cat({{CODESYS_DATA_LONG}, data_frame(200, 3)}));
  for (int i = 0; i < CODESYS_HOLD_MAX_CHUNKS; ++i) remote({CODESYS_DATA, 0x01});
  EXPECT_EQ(t_.held_count, CODESYS_HOLD_MAX_CHUNKS);
  relay_.events.clear();
  remote({CODESYS_DATA, 0x02});
  EXPECT_EQ(t_.held_count, 0);
  EXPECT_EQ(t_.state, CODESYS_STATE_S);
  EXPECT_EQ(relay_.events, std::vector<std::string>{"D:02"});

  remote(cat({{CODESYS_DATA_LONG}, data_frame(200, 3)}));
  Bytes big(CODESYS_HOLD_MAX_BYTES / 2, 0x33);
  big.insert(big.begin(), CODESYS_DATA);
  remote(big);
  remote(big);
  EXPECT_EQ(t_.held_count, 2);
  relay_.events.clear();
  remote({CODESYS_OTHER, 0x44});
  EXPECT_EQ(t_.held_count, 0);
  EXPECT_EQ(relay_.events, std::vector<std::string>{"D:44"});

  // No memory for a held chunk takes the same way.
  remote(cat({{CODESYS_DATA_LONG}, data_frame(200, 3)}));
  KX_alloc_test_fail_nth(1, false);
  relay_.events.clear();
  remote({CODESYS_DATA, 0x55});
  EXPECT_EQ(relay_.events, std::vector<std::string>{"D:55"});
  EXPECT_EQ(t_.state, CODESYS_STATE_S);
}

TEST_F(CodesysTest, ChunkBlockCountsDoubledFfOnceAndFailuresReturn) {
  EXPECT_EQ(codesys_chunk_block(from_hex("55550a00ffff12").data(), 7), 0x12FF);
  EXPECT_EQ(codesys_chunk_block(from_hex("5555ffff0a0034").data(), 7), 0x3400);
  EXPECT_EQ(codesys_chunk_block(from_hex("55550a0001").data(), 5), 0);
  relay_.fail_device = 9;
  const Bytes c = {CODESYS_TO_DEVICE, 0x01};
  EXPECT_EQ(codesys_handler_to_serial(&t_, c.data(), c.size()), 9);
  relay_.fail_device = 0;
  to_state_m();
  relay_.fail_device = 9;
  const Bytes f = data_frame(200, 1);
  EXPECT_EQ(codesys_handler_from_serial(&t_, f.data(), f.size()), 9);  // the local acknowledgement failed
}

TEST(CodesysInit, NoMemoryLeavesTheRelayWithoutTunnel) {
  CodesysTunnel t;
  FakeRelay relay;
  KX_alloc_test_fail_nth(1, false);
  EXPECT_EQ(codesys_init(&t, false, &kOps, &relay), 0);
  KX_alloc_test_fail_nth(0, false);
  codesys_reset(&t);
  EXPECT_EQ(t.state, CODESYS_STATE_S);
}

}  // namespace
