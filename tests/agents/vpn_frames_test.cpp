// VPN frames: the parser gives the same frames for the same bytes however the
// input is split (whole, byte by byte, at every offset, at random), refuses
// bad headers before their payload, stops where its handler stops it; the
// frames to the server, the connect target text and the query answer.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "agents/device_agent.h"
#include "agents/vpn_filter.h"
#include "agents/vpn_frames.h"
#include "tests/support/test_support.h"

namespace {

using Bytes = std::vector<std::uint8_t>;

Bytes frame(std::uint8_t command, std::uint8_t number, const Bytes& payload) {
  Bytes b = {command, number, static_cast<std::uint8_t>(payload.size() & 0xff),
             static_cast<std::uint8_t>(payload.size() >> 8)};
  b.insert(b.end(), payload.begin(), payload.end());
  return b;
}
Bytes text(const std::string& s) { return Bytes(s.begin(), s.end()); }
Bytes cat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const Bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

// What the handler saw, one "command/number/hex" per frame; a command listed
// in stop_at stops the feed with 7 after it is recorded.
struct Recorder {
  std::vector<std::string> frames;
  int stop_at = -1;
  static int handle(void* context, const VpnFrame* f) {
    auto* r = static_cast<Recorder*>(context);
    r->frames.push_back(std::to_string(f->command) + "/" + std::to_string(f->number) + "/" +
                        brv_test::to_hex(f->payload, f->length));
    return f->command == r->stop_at ? 7 : 0;
  }
};

struct Outcome {
  std::vector<std::string> frames;
  int result = 0;
  std::size_t consumed = 0;  // over all pieces, up to where the feed stopped
};

// Feeds the bytes in pieces ending at the given cut offsets, the way a
// channel would: it stops feeding at the first non-zero result.
Outcome feed(const Bytes& input, const std::vector<std::size_t>& cuts, int stop_at = -1) {
  VpnFrameParser parser{};
  Recorder rec;
  rec.stop_at = stop_at;
  Outcome out;
  std::size_t start = 0;
  std::vector<std::size_t> ends = cuts;
  ends.push_back(input.size());
  for (std::size_t end : ends) {
    if (end < start) continue;
    std::size_t taken = 0;
    out.result = vpn_frames_feed(&parser, input.data() + start, end - start, Recorder::handle, &rec, &taken);
    EXPECT_LE(taken, end - start);
    out.consumed += taken;
    if (out.result != 0) break;
    EXPECT_EQ(taken, end - start);
    start = end;
  }
  out.frames = rec.frames;
  return out;
}

// Every way of splitting: whole, every single cut, byte by byte and random.
std::vector<std::vector<std::size_t>> splits(std::size_t n) {
  std::vector<std::vector<std::size_t>> all = {{}};
  for (std::size_t i = 0; i <= n; ++i) all.push_back({i});
  std::vector<std::size_t> bytes;
  for (std::size_t i = 1; i < n; ++i) bytes.push_back(i);
  all.push_back(bytes);
  brv_test::TestRng rng(n + 1);
  for (int k = 0; k < 20; ++k) {
    std::vector<std::size_t> cuts;
    for (std::size_t i = 1; i < n; ++i) {
      if (rng.below(5) == 0) cuts.push_back(i);
    }
    all.push_back(cuts);
  }
  return all;
}

struct Row {
  const char* name;
  Bytes input;
  std::vector<std::string> frames;
  int result;
  std::size_t consumed;  // on a non-zero result
  int stop_at;
};

TEST(VpnFramesTest, SameFramesForEverySplit) {
  const Bytes big(4096, 0xab);
  const Bytes data = frame(0, 3, text("hello"));
  const Bytes single = frame(5, 1, text("tcp:127.0.0.25:6000"));
  const std::string big_hex = brv_test::to_hex(big.data(), big.size());
  const std::vector<Row> rows = {
      {"every_command",
       cat({data, frame(1, 127, text("tcp:10.1.1.25:10000")), frame(2, 3, text("x")), frame(3, 4, {}),
            frame(4, 0, text("10.1.1.999"))}),
       {"0/3/68656c6c6f", "1/127/" + brv_test::to_hex(std::string_view("tcp:10.1.1.25:10000")), "2/3/78", "3/4/",
        "4/0/" + brv_test::to_hex(std::string_view("10.1.1.999"))},
       0, 0, -1},
      {"commands_6_to_255_are_skipped", cat({frame(6, 1, text("ab")), frame(255, 2, {}), data}), {"0/3/68656c6c6f"},
       0, 0, -1},
      {"zero_length_connect_is_a_frame", frame(1, 9, {}), {"1/9/"}, 0, 0, -1},
      {"largest_payload", cat({frame(0, 1, big), data}), {"0/1/" + big_hex, "0/3/68656c6c6f"}, 0, 0, -1},
      {"number_128_is_a_protocol_error_after_the_frames_before_it", cat({data, frame(0, 128, text("zz")), data}),
       {"0/3/68656c6c6f"}, VPN_PROTOCOL_ERROR, data.size() + 4, -1},
      {"length_4097_is_refused_at_its_header", cat({data, Bytes{0, 1, 0x01, 0x10}, Bytes(100, 0)}),
       {"0/3/68656c6c6f"}, VPN_PROTOCOL_ERROR, data.size() + 4, -1},
      {"bytes_behind_a_stopping_frame_stay_unparsed", cat({data, single, data, frame(0, 200, {})}),
       {"0/3/68656c6c6f", "5/1/" + brv_test::to_hex(std::string_view("tcp:127.0.0.25:6000"))}, 7,
       data.size() + single.size(), 5},
  };
  for (const Row& row : rows) {
    for (const auto& cuts : splits(row.input.size())) {
      SCOPED_TRACE(std::string(row.name) + " cuts " + std::to_string(cuts.size()) +
                   (cuts.empty() ? "" : " first " + std::to_string(cuts[0])));
      const Outcome out = feed(row.input, cuts, row.stop_at);
      ASSERT_EQ(out.frames, row.frames);
      ASSERT_EQ(out.result, row.result);
      if (row.result != 0) {
        ASSERT_EQ(out.consumed, row.consumed);
      }
    }
  }
}

// A payload whole in the input is handed over in place, a split one from the
// parser's buffer; after a completed split payload, parsing goes on with the
// very next byte of the same input.
TEST(VpnFramesTest, WholePayloadInPlaceSplitPayloadBufferedAndTheRestParsed) {
  struct Seen {
    std::vector<const std::uint8_t*> payloads;
    static int handle(void* c, const VpnFrame* f) {
      static_cast<Seen*>(c)->payloads.push_back(f->payload);
      return 0;
    }
  } seen;
  VpnFrameParser parser{};
  const Bytes one = frame(0, 1, text("abcdef"));
  const Bytes input = cat({one, one});
  std::size_t taken = 0;
  ASSERT_EQ(vpn_frames_feed(&parser, input.data(), 7, Seen::handle, &seen, &taken), 0);
  EXPECT_EQ(taken, 7u);
  EXPECT_TRUE(seen.payloads.empty());
  ASSERT_EQ(vpn_frames_feed(&parser, input.data() + 7, input.size() - 7, Seen::handle, &seen, &taken), 0);
  EXPECT_EQ(taken, input.size() - 7);
  ASSERT_EQ(seen.payloads.size(), 2u);
  EXPECT_EQ(seen.payloads[0], parser.payload);
  EXPECT_EQ(seen.payloads[1], input.data() + one.size() + 4);
}

// After a protocol error the parser starts over with a fresh header.
TEST(VpnFramesTest, ParserIsResetAfterAProtocolError) {
  VpnFrameParser parser{};
  Recorder rec;
  const Bytes bad = {0, 130, 0, 0};
  ASSERT_EQ(vpn_frames_feed(&parser, bad.data(), bad.size(), Recorder::handle, &rec, nullptr), VPN_PROTOCOL_ERROR);
  const Bytes good = frame(2, 5, {});
  ASSERT_EQ(vpn_frames_feed(&parser, good.data(), good.size(), Recorder::handle, &rec, nullptr), 0);
  EXPECT_EQ(rec.frames, std::vector<std::string>{"2/5/"});
}

TEST(VpnFramesTest, StatusAndDataFramesToTheServer) {
  std::uint8_t h[4];
  vpn_status_frame(h, 127, VPN_STATUS_BLOCKED);
  EXPECT_EQ(brv_test::to_hex(h, 4), "437f0000");
  vpn_status_frame(h, 1, VPN_STATUS_OK);
  EXPECT_EQ(brv_test::to_hex(h, 4), "40010000");
  vpn_data_header(h, 2, VPN_MAX_DATA);
  EXPECT_EQ(brv_test::to_hex(h, 4), "0002fc0f");
  vpn_data_header(h, 0, 1);
  EXPECT_EQ(brv_test::to_hex(h, 4), "00000100");
}

TEST(VpnFramesTest, TargetTexts) {
  struct T {
    std::string text;
    bool ok;
    std::uint32_t address;
    unsigned port;
  };
  const std::uint32_t service = 0x0a010105;  // 10.1.1.5
  const std::vector<T> rows = {
      {"tcp:10.1.1.25:10000", true, 0x0a010119, 10000},
      {"tcp:*:*", true, service, 502},
      {"tcp:*:80", true, service, 80},
      {"tcp:127.0.0.25:*", true, 0x7f000019, 502},
      {"tcp:1.2.3.4:65535", true, 0x01020304, 65535},
      {std::string("tcp:1.2.3.4:80\0junk", 19), true, 0x01020304, 80},
      {"", false, 0, 0},
      {"tcp:1.2.3.4:0", false, 0, 0},
      {"tcp:1.2.3.4:65536", false, 0, 0},
      {"tcp:1.2.3.4:080000", false, 0, 0},
      {"tcp:1.2.3.4:80x", false, 0, 0},
      {"tcp:1.2.3.4:", false, 0, 0},
      {"tcp:1.2.3.4", false, 0, 0},
      {"udp:1.2.3.4:80", false, 0, 0},
      {"TCP:1.2.3.4:80", false, 0, 0},
      {"tcp:1.2.3:80", false, 0, 0},
      {"tcp:1.2.3.256:80", false, 0, 0},
      {"tcp:1.2.3.4.5:80", false, 0, 0},
      {"tcp: 1.2.3.4:80", false, 0, 0},
      {"tcp:**:80", false, 0, 0},
  };
  for (const T& row : rows) {
    SCOPED_TRACE(row.text);
    VpnTarget t{};
    ASSERT_EQ(vpn_parse_target(row.text.data(), row.text.size(), service, 502, &t), row.ok);
    if (row.ok) {
      EXPECT_EQ(t.address, row.address);
      EXPECT_EQ(t.port, row.port);
    }
  }
  // The length bounds the text even without a NUL; '*' for a service without a port is port 0.
  VpnTarget t{};
  EXPECT_TRUE(vpn_parse_target("tcp:1.2.3.4:8080", 15, 0, 0, &t));
  EXPECT_EQ(t.port, 808);
  EXPECT_FALSE(vpn_parse_target("tcp:1.2.3.4:*", 13, 0, 0, &t));
}

TEST(VpnFramesTest, QueryAnswers) {
  static DeviceAgent agent{};
  agent.device.sin_addr.s_addr = htonl(0x0a010105);
  AgentVpnFilter allow{nullptr, 0x0a010100, 0x0a0101ff, '1', 0, 0, nullptr};
  struct Q {
    std::string payload;
    int status;
    char id;
  };
  const std::vector<Q> rows = {
      {"10.1.1.25", VPN_STATUS_OK, '1'},
      {std::string("10.1.1.25\0", 10), VPN_STATUS_OK, '1'},
      {"10.1.2.25", VPN_STATUS_BLOCKED, 'Z'},
      {"10.1.1.999", VPN_STATUS_BAD_QUERY, '-'},
      {"", VPN_STATUS_BAD_QUERY, '-'},
      {"10.1.1.25 ", VPN_STATUS_BAD_QUERY, '-'},
  };
  for (const Q& row : rows) {
    SCOPED_TRACE(row.payload);
    char id = '-';
    EXPECT_EQ(vpn_query_status(&agent, &allow, row.payload.data(), row.payload.size(), &id), row.status);
    EXPECT_EQ(id, row.id);
  }
}

}  // namespace
