// Tests of the FANUC and GE-IP rewriters: golden packets, the packet checks
// one past each size boundary, the GE-IP address text shrinking and growing
// with its three length words, the terminator rule for other client
// addresses, and a growing rewrite that would not fit its room.
#include "agents/rw_nat.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "core/lib/host_api.h"
#include "tests/support/test_support.h"

namespace {

using Bytes = std::vector<std::uint8_t>;

struct FakeRelay {
  std::vector<Bytes> writes;
  int fail = 0;
};

int to_device(void* relay, const std::uint8_t* data, std::size_t length) {
  auto* r = static_cast<FakeRelay*>(relay);
  if (r->fail) return r->fail;
  r->writes.emplace_back(data, data + length);
  return 0;
}

Bytes fanuc_packet() {
  Bytes p(56, 0);
  p[0] = 0x80;
  p[3] = 0x34;
  const std::uint8_t fixed[] = {0, 0, 0, 0, 0, 0, 0, 2, 0x36, 0, 0, 2, 0, 0, 0, 1, 0, 0, 0, 0x32};
  std::memcpy(p.data() + 8, fixed, sizeof fixed);
  p[48] = 10, p[49] = 127, p[50] = 128, p[51] = 130;
  p[52] = 0x77;
  return p;
}

void put_utf16(Bytes& p, const std::string& text) {
  for (char c : text) {
    p.push_back(static_cast<std::uint8_t>(c));
    p.push_back(0);
  }
}

// A remote-display packet: header, program name at 192, the command line and
// its zero at 234, then fill up to `size` bytes; the length words say `size`.
Bytes geip_packet(const std::string& command_line, std::size_t size) {
  Bytes p(192, 0x00);
  p[20] = 1;
  put_utf16(p, "\\Windows\\cerdisp.exe");
  p.push_back(0), p.push_back(0);
  put_utf16(p, command_line);
  p.push_back(0), p.push_back(0);
  while (p.size() < size) p.push_back(0x5A);
  for (std::size_t at : {0, 12, 16}) {
    p[at] = static_cast<std::uint8_t>(size & 255);
    p[at + 1] = static_cast<std::uint8_t>(size >> 8);
  }
  return p;
}

class NatTest : public ::testing::Test {
 protected:
  void SetUp() override {
    brv_test::use_capturing_host(&api_);
  }
  void TearDown() override {
    KX_debug_level = 0;
    KX_brv_api = nullptr;
  }
  NatRelay relay(std::uint32_t client = 0) { return NatRelay{to_device, &fake_, inet_addr("10.77.0.1"), client, true}; }
  HostApi api_{};
  FakeRelay fake_;
};

TEST_F(NatTest, FanucAddressPacketGetsTheInterfaceAddress) {
  Bytes p = fanuc_packet();
  ASSERT_EQ(fanuc_nat_handler(relay(), p.data(), p.size()), 0);
  Bytes expected = p;
  expected[48] = 10, expected[49] = 77, expected[50] = 0, expected[51] = 1;
  ASSERT_EQ(fake_.writes.size(), 1u);
  EXPECT_EQ(fake_.writes[0], expected);

  // 55 and 57 bytes, or a changed fixed byte: written unchanged.
  Bytes p55(p.begin(), p.end() - 1);
  Bytes p57 = p;
  p57.push_back(0);
  Bytes other = p;
  other[15] = 3;
  for (const Bytes& b : {p55, p57, other}) {
    fake_.writes.clear();
    ASSERT_EQ(fanuc_nat_handler(relay(), b.data(), b.size()), 0);
    ASSERT_EQ(fake_.writes.size(), 1u);
    EXPECT_EQ(fake_.writes[0], b);
  }
  fake_.fail = 4;
  EXPECT_EQ(fanuc_nat_handler(relay(), p.data(), p.size()), 1);
}

TEST_F(NatTest, GeipAddressTextAndLengthWords) {
  struct Row {
    const char* name;
    std::uint32_t client;  // as the session reported it; 0 none
    std::string command_line;
    std::string expected_line;  // empty: the packet passes unchanged
    std::size_t size;
  };
  const std::vector<Row> rows = {
      {"default_client_shrinks", 0, "-h 10.127.128.158", "-h 10.77.0.1", 400},
      {"fixed_client_needs_no_terminator", inet_addr("10.127.128.130"), "-h 10.127.128.130 -p 5", "-h 10.77.0.1 -p 5",
       400},
      {"other_client_terminated", inet_addr("10.0.0.1"), "-x -h 10.0.0.1", "-x -h 10.77.0.1", 400},
      {"other_client_prefix_does_not_match", inet_addr("10.0.0.1"), "-h 10.0.0.12", "", 400},
      {"other_client_not_at_the_end", inet_addr("10.0.0.1"), "-h 10.0.0.1 -p 5", "", 400},
      {"wrong_address", 0, "-h 10.127.128.159", "", 400},
      {"size_287", 0, "-h 10.127.128.158", "", 287},
      {"size_288", 0, "-h 10.127.128.158", "-h 10.77.0.1", 288},
      {"size_4045", 0, "-h 10.127.128.158", "-h 10.77.0.1", 4045},
      {"size_4046", 0, "-h 10.127.128.158", "", 4046},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    fake_.writes.clear();
    Bytes in = geip_packet(row.command_line, row.size);
    ASSERT_EQ(geip_nat_handler(relay(row.client), in.data(), in.size()), 0);
    ASSERT_EQ(fake_.writes.size(), 1u);
    if (row.expected_line.empty()) {
      EXPECT_EQ(fake_.writes[0], in);
      continue;
    }
    const std::size_t d = 2 * row.command_line.size() - 2 * row.expected_line.size();
    EXPECT_EQ(fake_.writes[0], geip_packet(row.expected_line, row.size - d));
  }
  EXPECT_GE(brv_test::count_log(7, "GEIP NAT (28:18) => 10.77.0.1"), 1);
}

// The interface address is longer than the client's: the text grows by 16
// bytes, the length words with it; in a room that is too small the packet
// stays unchanged and nothing is written past the room.
TEST_F(NatTest, GeipGrowingRewriteAndItsRoom) {
  NatRelay r = relay(inet_addr("1.2.3.4"));
  r.interface_address = inet_addr("192.168.100.200");
  Bytes in = geip_packet("-h 1.2.3.4", GEIP_MAX);
  ASSERT_EQ(geip_nat_handler(r, in.data(), in.size()), 0);
  Bytes expected = geip_packet("-h 192.168.100.200", GEIP_MAX + 16);
  ASSERT_EQ(fake_.writes.size(), 1u);
  EXPECT_EQ(fake_.writes[0], expected);

  std::vector<std::uint8_t> out(GEIP_ROOM + 8, 0xEE);
  int old_text = 0, new_text = 0;
  EXPECT_EQ(geip_rewrite(in.data(), in.size(), inet_addr("1.2.3.4"), r.interface_address, out.data(), GEIP_MAX + 15,
                         &old_text, &new_text),
            0u);
  EXPECT_EQ(old_text, 14);
  EXPECT_EQ(new_text, 30);
  for (std::uint8_t b : out) ASSERT_EQ(b, 0xEE);
  EXPECT_EQ(geip_rewrite(in.data(), in.size(), inet_addr("1.2.3.4"), r.interface_address, out.data(), GEIP_MAX + 16),
            GEIP_MAX + 16);

  // Length words that disagree: not a display packet, written unchanged.
  Bytes mismatch = in;
  mismatch[12] ^= 1;
  fake_.writes.clear();
  ASSERT_EQ(geip_nat_handler(r, mismatch.data(), mismatch.size()), 0);
  EXPECT_EQ(fake_.writes[0], mismatch);
  fake_.fail = 2;
  EXPECT_EQ(geip_nat_handler(r, in.data(), in.size()), 1);
}

}  // namespace
