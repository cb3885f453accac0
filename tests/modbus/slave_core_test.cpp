// The Modbus slave's protocol core against hand-made frames: the CRC-16, every
// function code with its exceptions and bounds, the halves of double-size
// areas, and Modbus TCP requests split, pipelined and malformed.
#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "Common/TXB_GW/SRC/TXB_GW_Shared.h"
#include "tests/modbus/slave_test_host.h"

namespace {

using Bytes = std::vector<std::uint8_t>;
using namespace txb_resp;
using slave_test::RecordingHost;
using slave_test::WithCrc;

// ---------------------------------------------------------------------------
// CRC-16
// ---------------------------------------------------------------------------

std::uint16_t BitwiseCrc(const Bytes& data) {
  // The reference for the table version: the reflected form of the polynomial, register preset to
  // 0xFFFF, low bit shifted out first.
  unsigned crc = 0xFFFF;
  for (std::uint8_t b : data) {
    crc ^= b;
    for (int i = 0; i < 8; ++i) crc = (crc & 1U) ? (crc >> 1) ^ 0xA001U : crc >> 1;
  }
  // Modbus sends the register's low byte first, so the bytes are swapped: a register of 0x4B37 is
  // returned as 0x374B.
  return static_cast<std::uint16_t>(((crc & 0xFF) << 8) | (crc >> 8));  // first-sent byte high
}

// The CRC is compared with fixed values first and then with BitwiseCrc. A length of 0 must give
// back the preset 0xFFFF.
TEST(SlaveCrc, KnownValuesAndTableMatchesBitwiseForm) {
  const Bytes request = {0x01, 0x03, 0x00, 0x00, 0x00, 0x0A};
  EXPECT_EQ(TXB_GW_CalculateModbusCRC16(request.data(), 6), 0xC5CD);
  EXPECT_EQ(TXB_GW_CalculateModbusCRC16(request.data(), 0), 0xFFFF);
  const Bytes check = {'1', '2', '3', '4', '5', '6', '7', '8', '9'};  // CRC-16/MODBUS check 0x4B37
  EXPECT_EQ(TXB_GW_CalculateModbusCRC16(check.data(), 9), 0x374B);
  Bytes data;
  std::uint32_t seed = 12345;
  // The buffer grows by one pseudo-random byte per round, so each length from 1 to 300 is checked,
  // including those that do not fit in eight bits. The fixed seed makes a failure repeatable.
  for (int len = 1; len <= 300; ++len) {
    seed = seed * 1103515245U + 12345U;
    data.push_back(static_cast<std::uint8_t>(seed >> 16));
    ASSERT_EQ(TXB_GW_CalculateModbusCRC16(data.data(), static_cast<std::uint16_t>(data.size())),
              BitwiseCrc(data))
        << "length " << len;
  }
}

// ---------------------------------------------------------------------------
// Function codes over the areas
// ---------------------------------------------------------------------------

class SlaveRequests : public ::testing::Test {
 protected:
  // Input registers are left unallocated on purpose of the table below, where function 4 must
  // answer exception 1. Bits are packed sixteen to a word, coil 0 in bit 0 of word 0, so the last
  // coil, 8191, is bit 15 of word 511.
  void SetUp() override {
    ASSERT_TRUE(areas.Allocate(kCoils, kBitAreaSize, false));
    ASSERT_TRUE(areas.Allocate(kHoldingRegisters, kWordAreaSize, false));
    ASSERT_TRUE(areas.Allocate(kDiscreteInputs, kBitAreaSize, false));
    areas.buffer[kHoldingRegisters][0] = 0x1234;
    areas.buffer[kHoldingRegisters][1] = 0x5678;
    areas.buffer[kHoldingRegisters][9999] = 0xBEEF;
    areas.buffer[kDiscreteInputs][0] = 0x8005;  // inputs 0, 2 and 15
  }
  // Runs one request through ServeRequest without any framing. The bytes start with the slave
  // address or unit id and carry neither CRC nor TCP header, and the same holds for the reply.
  Bytes Serve(const Bytes& pdu, bool tcp = false, bool eth_and_sio = false) {
    RequestContext ctx;
    ctx.tcp = tcp;
    ctx.eth_and_sio = eth_and_sio;
    std::uint8_t out[kReplyBufferSize];
    const std::size_t n = ServeRequest(ctx, areas, host, pdu.data(), pdu.size(), out);
    return Bytes(out, out + n);
  }
  // Declared before host, which is constructed with its address. gtest builds a new fixture for
  // each test, so writes do not carry over.
  Areas areas;
  RecordingHost host{&areas};
};

TEST_F(SlaveRequests, RepliesAndExceptions) {
  struct Case {
    const char* what;
    Bytes request;
    Bytes reply;
  };
  // A refusal is the function code with 0x80 added, then the exception: 1 for an unsupported
  // function or absent area, 2 for addresses out of range, 3 for a bad quantity, value or byte
  // count, 4 for the loop-back sub-function. In the packed read of ten inputs from 0x8005, the
  // second byte must be 0x00 and not 0x80, since input 15 lies beyond the quantity.
  const Case cases[] = {
      {"read two registers", {1, 3, 0, 0, 0, 2}, {1, 3, 4, 0x12, 0x34, 0x56, 0x78}},
      {"read the last register", {1, 3, 0x27, 0x0F, 0, 1}, {1, 3, 2, 0xBE, 0xEF}},
      {"quantity 0", {1, 3, 0, 0, 0, 0}, {1, 0x83, 3}},
      {"quantity 126", {1, 3, 0, 0, 0, 126}, {1, 0x83, 3}},
      {"read past the end", {1, 3, 0x27, 0x0F, 0, 2}, {1, 0x83, 2}},
      {"start past the end", {1, 3, 0x27, 0x10, 0, 1}, {1, 0x83, 2}},
      {"no input-register area", {1, 4, 0, 0, 0, 1}, {1, 0x84, 1}},
      {"discrete inputs packed, rest 0", {1, 2, 0, 0, 0, 10}, {1, 2, 2, 0x05, 0x00}},
      {"discrete input 15 alone", {1, 2, 0, 15, 0, 1}, {1, 2, 1, 0x01}},
      {"2000 coils fit", {1, 1, 0, 0, 0x07, 0xD0}, {}},
      {"2001 coils", {1, 1, 0, 0, 0x07, 0xD1}, {1, 0x81, 3}},
      {"coil value 0x1234", {1, 5, 0, 17, 0x12, 0x34}, {1, 0x85, 3}},
      {"coil past the end", {1, 5, 0x20, 0x00, 0xFF, 0x00}, {1, 0x85, 2}},
      {"register write echoed", {7, 6, 0, 5, 0xAB, 0xCD}, {7, 6, 0, 5, 0xAB, 0xCD}},
      {"loop-back echoed", {1, 8, 0, 0, 0x12, 0x34}, {1, 8, 0, 0, 0x12, 0x34}},
      {"loop-back sub-function 1", {1, 8, 0, 1, 0, 0}, {1, 0x88, 4}},
      {"function 0x11", {1, 0x11, 0, 0}, {1, 0x91, 1}},
      {"function 7", {1, 7, 0, 0, 0, 0}, {1, 0x87, 1}},
      {"FC16 byte count not 2q", {1, 16, 0, 0, 0, 2, 3, 0, 1, 0}, {1, 0x90, 3}},
      {"FC16 quantity 124", {1, 16, 0, 0, 0, 124, 248}, {1, 0x90, 3}},
      {"FC16 running past the end", {1, 16, 0x27, 0x0F, 0, 2, 4, 0, 1, 0, 2}, {1, 0x90, 2}},
      {"FC15 byte count not (q+7)/8", {1, 15, 0, 0, 0, 9, 1, 0xFF}, {1, 0x8F, 3}},
      {"FC15 running past the end", {1, 15, 0x1F, 0xFF, 0, 2, 1, 3}, {1, 0x8F, 2}},
      {"FC15 shorter than its byte count", {1, 15, 0, 0, 0, 16, 2, 0xFF}, {1, 0x8F, 3}},
  };
  for (const Case& c : cases) {
    const Bytes reply = Serve(c.request);
    // An empty expected reply marks the case where just the size is compared: three leading bytes
    // and 2000 / 8 = 250 of data.
    if (c.reply.empty()) {
      EXPECT_EQ(reply.size(), 3U + 250U) << c.what;
    } else {
      EXPECT_EQ(reply, c.reply) << c.what;
    }
  }
  // None of the refused writes touched the areas.
  EXPECT_EQ(areas.buffer[kHoldingRegisters][9999], 0xBEEF);
  // The refused FC15 started at coil 8191, so a write cut off at the end of the area, instead of
  // refused whole, would have set bit 15 here.
  EXPECT_EQ(areas.buffer[kCoils][511], 0);
}

TEST_F(SlaveRequests, WritesLandOnTheirBits) {
  EXPECT_EQ(Serve({1, 5, 0, 17, 0xFF, 0x00}), (Bytes{1, 5, 0, 17, 0xFF, 0x00}));
  // Coil 17 is bit 1 of word 1, as 17 = 16 + 1.
  EXPECT_EQ(areas.buffer[kCoils][1], 0x0002);
  EXPECT_EQ(Serve({1, 5, 0, 17, 0x00, 0x00}), (Bytes{1, 5, 0, 17, 0x00, 0x00}));
  EXPECT_EQ(areas.buffer[kCoils][1], 0x0000);
  // Ten coils from 14: bits 14, 15 of word 0, then 0-7 of word 1; pattern 1011001110.
  EXPECT_EQ(Serve({1, 15, 0, 14, 0, 10, 2, 0xCD, 0x01}), (Bytes{1, 15, 0, 14, 0, 10}));
  // The data bytes are read low bit first: 0xCD gives 1,0,1,1,0,0,1,1 and 0x01 adds 1,0. Coil 14
  // takes the first 1 and coil 15 the 0, which makes 0x4000; the remaining 1,1,0,0,1,1,1,0 make
  // 0x73 in the next word.
  EXPECT_EQ(areas.buffer[kCoils][0], 0x4000);
  EXPECT_EQ(areas.buffer[kCoils][1], 0x0073);
  // Reading back across the same word boundary must return the bytes as they were written.
  EXPECT_EQ(Serve({1, 1, 0, 14, 0, 10}), (Bytes{1, 1, 2, 0xCD, 0x01}));
  EXPECT_EQ(Serve({1, 16, 0, 2, 0, 2, 4, 0xCA, 0xFE, 0xF0, 0x0D}), (Bytes{1, 16, 0, 2, 0, 2}));
  EXPECT_EQ(areas.buffer[kHoldingRegisters][2], 0xCAFE);
  EXPECT_EQ(areas.buffer[kHoldingRegisters][3], 0xF00D);
  // The last register and the last coil are writable; one further is not.
  EXPECT_EQ(Serve({1, 16, 0x27, 0x0F, 0, 1, 2, 0, 9}), (Bytes{1, 16, 0x27, 0x0F, 0, 1}));
  EXPECT_EQ(areas.buffer[kHoldingRegisters][9999], 9);
  EXPECT_EQ(Serve({1, 15, 0x1F, 0xFF, 0, 1, 1, 1}), (Bytes{1, 15, 0x1F, 0xFF, 0, 1}));
  EXPECT_EQ(areas.buffer[kCoils][511], 0x8000);
}

// Both conditions come from the host and not from the request, so requests that are otherwise
// valid get exception 4.
TEST_F(SlaveRequests, BusyLockAndRefusedWritesAnswerFour) {
  host.lock_busy = true;
  EXPECT_EQ(Serve({1, 3, 0, 0, 0, 1}), (Bytes{1, 0x83, 4}));
  EXPECT_EQ(Serve({1, 1, 0, 0, 0, 1}), (Bytes{1, 0x81, 4}));
  // Switched off again so that the next two refusals can come from refuse_writes alone.
  host.lock_busy = false;
  host.refuse_writes = true;
  EXPECT_EQ(Serve({1, 6, 0, 0, 0, 1}), (Bytes{1, 0x86, 4}));
  EXPECT_EQ(Serve({1, 15, 0, 0, 0, 1, 1, 1}), (Bytes{1, 0x8F, 4}));
  EXPECT_EQ(areas.buffer[kHoldingRegisters][0], 0x1234);
}

TEST_F(SlaveRequests, TcpNeedsExactLengthsAndRefusesLoopBack) {
  EXPECT_EQ(Serve({1, 8, 0, 0, 0, 0}, true), (Bytes{1, 0x88, 1}));
  // A read request is six bytes long here. A seventh is an error over TCP, while the serial case
  // below ignores it and answers normally.
  EXPECT_EQ(Serve({1, 3, 0, 0, 0, 1, 0}, true), (Bytes{1, 0x83, 3}));
  EXPECT_EQ(Serve({1, 3, 0, 0, 0, 1, 0}, false), (Bytes{1, 3, 2, 0x12, 0x34}));
  EXPECT_EQ(Serve({1, 16, 0, 0, 0, 1, 2, 0, 1, 0}, true), (Bytes{1, 0x90, 3}));
  EXPECT_EQ(Serve({0xFF, 3, 0, 0, 0, 1}, true), (Bytes{0xFF, 3, 2, 0x12, 0x34}));  // unit id echoed
}

TEST(SlaveAreas, HalvesOnlyWhereTheAreaIsDoubleSize) {
  Areas areas;
  RecordingHost host{&areas};
  ASSERT_TRUE(areas.Allocate(kHoldingRegisters, 2 * kWordAreaSize, true));
  ASSERT_TRUE(areas.Allocate(kCoils, kBitAreaSize, false));  // made by a port without the halves
  std::uint8_t out[kReplyBufferSize];
  // EthernetAndSIO is on for these calls, so the tcp flag alone picks the half: TCP uses the lower
  // one and serial the upper one.
  auto serve = [&](const Bytes& pdu, bool tcp) {
    const RequestContext ctx{tcp, true};
    const std::size_t n = ServeRequest(ctx, areas, host, pdu.data(), pdu.size(), out);
    return Bytes(out, out + n);
  };
  serve({1, 6, 0, 5, 0, 0x11}, true);
  serve({1, 6, 0, 5, 0, 0x22}, false);
  EXPECT_EQ(areas.buffer[kHoldingRegisters][5], 0x11);
  // Serial register 5 lies at 5 + 10000 in the double-size area, so neither write disturbs the
  // other.
  EXPECT_EQ(areas.buffer[kHoldingRegisters][10005], 0x22);
  EXPECT_EQ(serve({1, 3, 0x27, 0x0F, 0, 2}, false), (Bytes{1, 0x83, 2}));  // each half is 10000
  EXPECT_EQ(serve({1, 3, 0, 5, 0, 1}, false), (Bytes{1, 3, 2, 0, 0x22}));
  // A port without EthernetAndSIO reads and writes the lower half only, whatever its kind:
  // the panel side gives it no more to write.
  for (bool tcp : {false, true}) {
    const RequestContext plain{tcp, false};
    auto plain_serve = [&](const Bytes& pdu) {
      return Bytes(out, out + ServeRequest(plain, areas, host, pdu.data(), pdu.size(), out));
    };
    EXPECT_EQ(plain_serve({1, 3, 0, 5, 0, 1}), (Bytes{1, 3, 2, 0, 0x11})) << tcp;
    // Register 10000 exists in the buffer but belongs to the upper half, so it must be refused
    // rather than read.
    EXPECT_EQ(plain_serve({1, 3, 0x27, 0x10, 0, 1}), (Bytes{1, 0x83, 2})) << tcp;
    EXPECT_EQ(plain_serve({1, 3, 0x27, 0x0F, 0, 2}), (Bytes{1, 0x83, 2})) << tcp;
    EXPECT_EQ(plain_serve({1, 6, 0x27, 0x10, 0, 1}), (Bytes{1, 0x86, 2})) << tcp;
  }
  // The single-size coil area is used whole, with no serial offset.
  EXPECT_EQ(serve({1, 5, 0x1F, 0xFF, 0xFF, 0}, false), (Bytes{1, 5, 0x1F, 0xFF, 0xFF, 0}));
  // Coil 8191 over serial ends up in word 511; an added half offset would have pointed past the
  // 512 words of this area.
  EXPECT_EQ(areas.buffer[kCoils][511], 0x8000);
  // After deallocation the function must answer exception 1, just as for an area that was never
  // allocated.
  areas.Deallocate(kHoldingRegisters);
  EXPECT_EQ(areas.size[kHoldingRegisters], 0U);
  EXPECT_EQ(serve({1, 3, 0, 0, 0, 1}, true), (Bytes{1, 0x83, 1}));
}

// ---------------------------------------------------------------------------
// Modbus TCP streams
// ---------------------------------------------------------------------------

Bytes Mbap(std::uint16_t tid, const Bytes& pdu) {
  // Transaction id, protocol id 0 and length, high bytes first. The length counts from the unit id
  // onward, which is already the first byte of pdu, so a plain read request gives 6.
  Bytes b = {static_cast<std::uint8_t>(tid >> 8), static_cast<std::uint8_t>(tid), 0, 0,
             static_cast<std::uint8_t>(pdu.size() >> 8), static_cast<std::uint8_t>(pdu.size())};
  b.insert(b.end(), pdu.begin(), pdu.end());
  return b;
}

class SlaveTcp : public SlaveRequests {
 protected:
  // Append may take fewer bytes than offered, so appending and serving alternate until the input
  // is used up or the verdict is no longer kOk; what is left then is dropped. Serve has to make
  // room for the loop to advance. Empty input returns kOk without touching the stream.
  TcpVerdict Feed(TcpRequestStream& s, const Bytes& bytes) {
    std::size_t done = 0;
    TcpVerdict v = TcpVerdict::kOk;
    while (done < bytes.size() && v == TcpVerdict::kOk) {
      done += s.Append(bytes.data() + done, bytes.size() - done);
      v = s.Serve(RequestContext{true, false}, areas, host);
    }
    return v;
  }
};

TEST_F(SlaveTcp, TransactionIdEchoedWithLength) {
  TcpRequestStream s;
  ASSERT_EQ(Feed(s, Mbap(0x0102, {1, 3, 0, 0, 0, 3})), TcpVerdict::kOk);
  ASSERT_EQ(host.sent.size(), 1U);
  // Length 9 is unit id, function, byte count and six data bytes. Register 2 was never set and
  // reads 0.
  EXPECT_EQ(host.sent[0], (Bytes{0x01, 0x02, 0, 0, 0, 9, 1, 3, 6, 0x12, 0x34, 0x56, 0x78, 0, 0}));
}

TEST_F(SlaveTcp, PipelinedRequestsInEverySplitAnsweredInOrder) {
  Bytes stream = Mbap(1, {1, 3, 0, 0, 0, 1});
  const Bytes second = Mbap(2, {1, 6, 0, 9, 0, 7});
  const Bytes third = Mbap(3, {1, 3, 0, 9, 0, 1});
  stream.insert(stream.end(), second.begin(), second.end());
  stream.insert(stream.end(), third.begin(), third.end());
  // The stream is 36 bytes, three requests of 12. The first cut visits each position and the
  // second moves on from it in steps of five; equal cuts make the middle piece empty.
  for (std::size_t cut = 0; cut <= stream.size(); ++cut) {
    for (std::size_t cut2 = cut; cut2 <= stream.size(); cut2 += 5) {
      TcpRequestStream s;
      host.sent.clear();
      // The second request writes 7 here and the third reads it back. Without the reset, a 7 left
      // from the previous round would hide requests served out of order.
      areas.buffer[kHoldingRegisters][9] = 0;
      Feed(s, Bytes(stream.begin(), stream.begin() + static_cast<long>(cut)));
      Feed(s, Bytes(stream.begin() + static_cast<long>(cut), stream.begin() + static_cast<long>(cut2)));
      Feed(s, Bytes(stream.begin() + static_cast<long>(cut2), stream.end()));
      ASSERT_EQ(host.sent.size(), 3U) << cut << "/" << cut2;
      EXPECT_EQ(host.sent[0], (Bytes{0, 1, 0, 0, 0, 5, 1, 3, 2, 0x12, 0x34}));
      EXPECT_EQ(host.sent[1], (Bytes{0, 2, 0, 0, 0, 6, 1, 6, 0, 9, 0, 7}));
      EXPECT_EQ(host.sent[2], (Bytes{0, 3, 0, 0, 0, 5, 1, 3, 2, 0, 7}));
      // Nothing may remain once the last request has been answered.
      EXPECT_EQ(s.buffered(), 0U);
    }
  }
}

TEST_F(SlaveTcp, HeaderLengthOutsideTwoTo254Closes) {
  for (std::uint16_t length : {0, 1, 255, 300}) {
    TcpRequestStream s;
    host.sent.clear();
    // Built by hand because Mbap would write the true length. For 255 and 300 just two of the
    // announced bytes follow, so the verdict must come from the header without waiting for the
    // rest.
    Bytes b = {0, 1, 0, 0, static_cast<std::uint8_t>(length >> 8), static_cast<std::uint8_t>(length), 1, 3};
    EXPECT_EQ(Feed(s, b), TcpVerdict::kClose) << length;
    EXPECT_TRUE(host.sent.empty());
  }
  // A full buffer always holds a complete request, so the stream never stalls.
  TcpRequestStream s;
  // The largest legal request, 6 + 254 = 260 bytes. Index 7 is the function code, after the six
  // header bytes and the unit id; 0x42 is not supported, so the reply is 0xC2 with exception 1.
  Bytes big = Mbap(9, Bytes(254, 0));
  big[7] = 0x42;
  EXPECT_EQ(Feed(s, big), TcpVerdict::kOk);
  ASSERT_EQ(host.sent.size(), 1U);
  EXPECT_EQ(host.sent[0], (Bytes{0, 9, 0, 0, 0, 3, 0, 0xC2, 1}));
}

}  // namespace
