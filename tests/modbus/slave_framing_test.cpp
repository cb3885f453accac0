// Serial frame separation of the Modbus slave, driven byte by byte with time
// stamps chosen by the test: the silence thresholds, frames for other slaves,
// CRC errors, the ring's overrun, line errors, DMA reception and one-to-one mode.
#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "tests/modbus/slave_test_host.h"

namespace {

using Bytes = std::vector<std::uint8_t>;
using namespace txb_resp;
using slave_test::RecordingHost;
using slave_test::WithCrc;

// 9600 bit/s 8N1, FIFO 16, tick mode: stamps and times are milliseconds.
SerialLine Line9600() {
  SerialLine line;
  line.baud = 9600;
  line.bits_per_char = 10;
  line.fifo = 16;
  line.idle_bits = 22;
  line.timer_mode = false;
  return line;
}

class SlaveFraming : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(areas.Allocate(kCoils, kBitAreaSize, false));
    ASSERT_TRUE(areas.Allocate(kHoldingRegisters, kWordAreaSize, false));
    areas.buffer[kHoldingRegisters][0] = 0x1234;
    areas.buffer[kHoldingRegisters][1] = 0x5678;
  }
  void Push(SerialFramer& f, const Bytes& bytes, std::uint32_t stamp, std::uint16_t status = 0) {
    for (std::uint8_t b : bytes) f.Filter(b, status, stamp);
  }
  void Pass(SerialFramer& f, std::uint32_t now) { f.Pass(now, RequestContext{}, areas, host); }

  Areas areas;
  RecordingHost host{&areas};
};

TEST(SlaveTimeOut, CharacterTimeOutFormula) {
  // 8 after 8 at 9600 8N1, FIFO 16: (10 x 115000 + 9599) / 9600.
  EXPECT_EQ(GetCharacterTimeOut(10, 8, 8, 9600, 22, 16), 120U);
  // A group below the FIFO level after a full one gets the UART's receive time-out added.
  EXPECT_EQ(GetCharacterTimeOut(10, 16, 4, 9600, 22, 16), (10U * 75000 + 22 * 10000 + 9599) / 9600);
  // The silent-line check with FIFO 1 (a pty): plain 3.5 characters.
  EXPECT_EQ(GetCharacterTimeOut(10, 8, 0, 9600, 0, 1), (10U * 35000 + 9599) / 9600);
  EXPECT_EQ(GetCharacterTimeOut(10, 0, 0, 115200, 0, 1), 4U);
  // DMA: the flags decide, the later group's delay counts up and the earlier one's down.
  EXPECT_EQ(GetCharacterTimeOut_DMA(10, false, false, 8, 9600, 22), 120U);
  EXPECT_EQ(GetCharacterTimeOut_DMA(10, true, true, 8, 9600, 22), 120U);
  EXPECT_EQ(GetCharacterTimeOut_DMA(10, false, true, 4, 9600, 22), (10U * 75000 + 22 * 10000 + 9599) / 9600);
  EXPECT_EQ(GetCharacterTimeOut_DMA(10, true, false, 4, 9600, 22), (10U * 75000 - 22 * 10000 + 9599) / 9600);
}

// DMA reception at 9600 8N1 with 22 idle bits: the UART's answer per byte is
// scripted, and the pending query is the host's.
struct DmaUart {
  static int Query(void* ctx, int arg) {
    auto* self = static_cast<DmaUart*>(ctx);
    ++self->calls;
    if (arg != 1) ++self->wrong_args;
    return self->answer;
  }
  int answer = 0;
  int calls = 0;
  int wrong_args = 0;
};

struct DmaHost : RecordingHost {
  using RecordingHost::RecordingHost;
  int ReceivePending() override {
    ++asked;
    return pending;
  }
  int pending = 0;
  int asked = 0;
};

SerialLine LineDma(DmaUart* uart) {
  SerialLine line = Line9600();
  line.fifo = 0;
  line.dma = true;
  line.timeout_query = DmaUart::Query;
  line.timeout_ctx = uart;
  return line;
}

// A group's first byte carries the flag; the others answer the opposite, so
// only the first one may decide.
void PushGroup(SerialFramer& f, DmaUart& uart, const Bytes& bytes, bool flag, std::uint32_t stamp) {
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    uart.answer = (i == 0) == flag ? 1 : 0;
    f.Filter(bytes[i], 0, stamp);
  }
}

TEST_F(SlaveFraming, DmaGroupTimeOutFollowsTheFirstBytesFlag) {
  const Bytes request = WithCrc({1, 3, 0, 0, 0, 1});
  const Bytes head(request.begin(), request.begin() + 4);
  const Bytes tail(request.begin() + 4, request.end());
  // 4 after 4: 79 units with no flags, 102 when the later group timed out,
  // 56 when only the earlier one did.
  struct Case {
    bool first_flag;
    bool second_flag;
    std::uint32_t gap_ms;
    bool answered;
  };
  for (const Case c : {Case{false, false, 7, true}, Case{false, false, 8, false}, Case{false, true, 10, true},
                       Case{false, true, 11, false}, Case{true, false, 5, true}, Case{true, false, 6, false}}) {
    DmaUart uart;
    DmaHost dma_host(&areas);
    SerialFramer f(LineDma(&uart), 1, kReceiveLimit);
    PushGroup(f, uart, head, c.first_flag, 100);
    PushGroup(f, uart, tail, c.second_flag, 100 + c.gap_ms);
    f.Pass(100 + c.gap_ms, RequestContext{}, areas, dma_host);
    EXPECT_EQ(dma_host.sent.size(), c.answered ? 1U : 0U)
        << c.first_flag << c.second_flag << " gap " << c.gap_ms;
    EXPECT_EQ(uart.calls, 8);
    EXPECT_EQ(uart.wrong_args, 0);
  }
}

TEST_F(SlaveFraming, DmaSilentLineEndsWhenTheUartTimedOutAndHoldsNothing) {
  // An unknown function code is complete only at the frame's end.
  const Bytes request = WithCrc({1, 0x11, 0, 0});
  struct Case {
    bool flag;       // of the last group's first byte
    int pending;     // what the receive-pending query says
    bool answered;
    bool asked;
  };
  for (const Case c : {Case{true, 3, false, true}, Case{true, 1, false, true}, Case{true, 0, true, true},
                       Case{false, 0, false, false}}) {
    DmaUart uart;
    DmaHost dma_host(&areas);
    SerialFramer f(LineDma(&uart), 1, kReceiveLimit);
    PushGroup(f, uart, request, c.flag, 100);
    f.Pass(100, RequestContext{}, areas, dma_host);
    ASSERT_EQ(f.buffered(), request.size());
    dma_host.pending = c.pending;
    // Long after the bytes: in DMA mode the clock alone ends nothing.
    f.Pass(10000, RequestContext{}, areas, dma_host);
    EXPECT_EQ(dma_host.sent.size(), c.answered ? 1U : 0U) << c.flag << " pending " << c.pending;
    EXPECT_EQ(dma_host.asked > 0, c.asked) << c.flag << " pending " << c.pending;
    if (c.answered && !dma_host.sent.empty()) {
      EXPECT_EQ(dma_host.sent[0], WithCrc({1, 0x91, 1}));
    }
    if (c.pending != 0) {
      // The UART has drained: the waiting frame ends now.
      dma_host.pending = 0;
      f.Pass(10001, RequestContext{}, areas, dma_host);
      EXPECT_EQ(dma_host.sent.size(), 1U) << "pending " << c.pending;
    }
  }
}

// A 16-byte FC15 request split into two groups of eight.
TEST_F(SlaveFraming, EightAfterEightAt12And13Milliseconds) {
  const Bytes request = WithCrc({1, 15, 0, 0, 0, 56, 7, 0x55, 0x55, 0x55, 0x55, 0x55, 0x55, 0x55});
  ASSERT_EQ(request.size(), 16U);
  const Bytes head(request.begin(), request.begin() + 8);
  const Bytes tail(request.begin() + 8, request.end());
  struct Case {
    std::uint32_t gap;
    bool one_pass;
    bool answered;
  };
  for (const Case c : {Case{12, true, true}, Case{13, true, false}, Case{12, false, true},
                       Case{13, false, false}}) {
    SerialFramer f(Line9600(), 1, kReceiveLimit);
    host.sent.clear();
    host.reports.clear();
    const std::uint32_t t0 = 0xFFFFFFF8U;  // across the tick counter's wrap
    Push(f, head, t0);
    if (!c.one_pass) Pass(f, t0);
    Push(f, tail, t0 + c.gap);
    Pass(f, t0 + c.gap);
    Pass(f, t0 + c.gap + 100);  // long silence afterwards
    EXPECT_EQ(host.sent.size(), c.answered ? 1U : 0U) << c.gap << " " << c.one_pass;
    if (c.answered && !host.sent.empty()) {
      EXPECT_EQ(host.sent[0], WithCrc({1, 15, 0, 0, 0, 56}));
    }
    EXPECT_TRUE(host.reports.empty());  // the split halves are dropped, not CRC errors
  }
}

TEST_F(SlaveFraming, CompleteRequestAnsweredWithoutWaitingForSilence) {
  SerialFramer f(Line9600(), 1, kReceiveLimit);
  Push(f, WithCrc({1, 3, 0, 0, 0, 2}), 1000);
  Pass(f, 1000);
  ASSERT_EQ(host.sent.size(), 1U);
  EXPECT_EQ(host.sent[0], WithCrc({1, 3, 4, 0x12, 0x34, 0x56, 0x78}));
}

TEST_F(SlaveFraming, UnknownFunctionEndsOnlyAfterTheSilentInterval) {
  SerialFramer f(Line9600(), 1, kReceiveLimit);
  Push(f, WithCrc({1, 0x11, 0, 0}), 1000);
  Pass(f, 1000);
  Pass(f, 1019);  // (15 + 3.5) characters = 19.3 ms not yet over
  EXPECT_TRUE(host.sent.empty());
  Pass(f, 1020);
  ASSERT_EQ(host.sent.size(), 1U);
  EXPECT_EQ(host.sent[0], WithCrc({1, 0x91, 1}));
}

TEST_F(SlaveFraming, OtherSlavesBadCrcAndRunTogetherFrames) {
  SerialFramer f(Line9600(), 1, kReceiveLimit);
  // For slave 2, and a broadcast: dropped up to the silence, no report.
  Push(f, WithCrc({2, 3, 0, 0, 0, 1}), 100);
  Pass(f, 100);
  Push(f, WithCrc({0, 6, 0, 0, 0, 1}), 200);
  Pass(f, 200);
  Pass(f, 300);
  EXPECT_TRUE(host.sent.empty());
  EXPECT_TRUE(host.reports.empty());
  // A flipped CRC byte: message 128, no answer.
  Bytes bad = WithCrc({1, 3, 0, 0, 0, 1});
  bad.back() ^= 0x01;
  Push(f, bad, 400);
  Pass(f, 400);
  EXPECT_TRUE(host.sent.empty());
  EXPECT_EQ(host.reports, (std::vector<int>{128}));
  // Two requests with no silence between them in one pass are one frame.
  Bytes two = WithCrc({1, 3, 0, 0, 0, 1});
  const Bytes second = WithCrc({1, 3, 0, 1, 0, 1});
  two.insert(two.end(), second.begin(), second.end());
  Push(f, two, 500);
  Pass(f, 500);
  EXPECT_TRUE(host.sent.empty());
  EXPECT_EQ(host.reports, (std::vector<int>{128, 128}));
  // After all that, a clean request is answered.
  Push(f, WithCrc({1, 3, 0, 1, 0, 1}), 600);
  Pass(f, 600);
  ASSERT_EQ(host.sent.size(), 1U);
  EXPECT_EQ(host.sent[0], WithCrc({1, 3, 2, 0x56, 0x78}));
}

// A write of quantity 0 with byte count 0 is complete at nine bytes and refused with
// exception 3, framed by silence or in one-to-one mode.
TEST_F(SlaveFraming, NineByteWriteOfNothingIsExceptionThree) {
  SerialFramer f(Line9600(), 1, kReceiveLimit);
  std::uint32_t t = 100;
  for (std::uint8_t fc : {15, 16}) {
    const Bytes request = WithCrc({1, fc, 0, 0, 0, 0, 0});
    ASSERT_EQ(request.size(), 9U);
    Push(f, request, t);
    Pass(f, t);
    Pass(f, t + 50);
    t += 100;
    EXPECT_EQ(host.sent, (std::vector<Bytes>{WithCrc({1, static_cast<std::uint8_t>(fc | 0x80), 3})})) << +fc;
    host.sent.clear();

    Bytes buffer = request;
    std::size_t count = buffer.size();
    std::size_t length = 0;
    EXPECT_EQ(ValidateSerialOneToOne(buffer.data(), &count, 1, 7, 6, &length), SerialVerdict::kAccept) << +fc;
    EXPECT_EQ(length, 9U) << +fc;
  }
}

TEST_F(SlaveFraming, FewerThanFiveBytesWaitInTheRing) {
  SerialFramer f(Line9600(), 1, kReceiveLimit);
  const Bytes request = WithCrc({1, 3, 0, 0, 0, 1});
  Push(f, Bytes(request.begin(), request.begin() + 4), 50);
  Pass(f, 50);
  EXPECT_EQ(f.buffered(), 0U);
  Push(f, Bytes(request.begin() + 4, request.end()), 51);
  Pass(f, 51);
  ASSERT_EQ(host.sent.size(), 1U);
}

TEST_F(SlaveFraming, SevenByteLoopBackAndFullLoopBack) {
  SerialFramer f(Line9600(), 1, kReceiveLimit);
  Push(f, WithCrc({1, 8, 0, 0, 0}), 10);
  Pass(f, 10);
  Pass(f, 100);
  const Bytes echo = WithCrc({1, 8, 0, 0, 0xA5, 0x5A});
  Push(f, echo, 200);
  Pass(f, 200);
  ASSERT_EQ(host.sent.size(), 2U);
  EXPECT_EQ(host.sent[0], WithCrc({1, 0x88, 4}));
  EXPECT_EQ(host.sent[1], echo);
}

TEST_F(SlaveFraming, RingOverrunDropsTheFrameAndIsReported) {
  SerialFramer f(Line9600(), 1, kReceiveLimit);
  // 600 bytes without a pass: the ring keeps 511 and drops the rest.
  for (int i = 0; i < 600; ++i) f.Filter(1, 0, 10);
  Pass(f, 10);
  EXPECT_EQ(host.reports, (std::vector<int>{81}));
  EXPECT_TRUE(host.sent.empty());
  Pass(f, 100);
  Push(f, WithCrc({1, 3, 0, 0, 0, 1}), 200);
  Pass(f, 200);
  ASSERT_EQ(host.sent.size(), 1U);
  EXPECT_EQ(host.sent[0], WithCrc({1, 3, 2, 0x12, 0x34}));
}

TEST_F(SlaveFraming, OverlongFrameIsDroppedWithinTheBuffer) {
  SerialFramer f(Line9600(), 1, kReceiveLimit);
  // 1000 bytes of one frame, 100 per pass: never answered, never past the buffer.
  for (int chunk = 0; chunk < 10; ++chunk) {
    Bytes b(100, 0x11);
    if (chunk == 0) b[0] = 1;
    Push(f, b, 10 + static_cast<std::uint32_t>(chunk));
    Pass(f, 10 + static_cast<std::uint32_t>(chunk));
    EXPECT_LE(f.buffered(), kReceiveLimit);
  }
  Pass(f, 200);
  EXPECT_TRUE(host.sent.empty());
  Push(f, WithCrc({1, 3, 0, 0, 0, 1}), 300);
  Pass(f, 300);
  EXPECT_EQ(host.sent.size(), 1U);
}

TEST_F(SlaveFraming, LineErrorsReportedOnceAndNotWipedByCleanBytes) {
  SerialFramer f(Line9600(), 1, kReceiveLimit);
  f.Filter(0x00, kStatusBreak, 5);
  f.Filter(0x00, kStatusParity, 5);
  f.Filter(0x00, 0, 5);  // a clean byte right after must not hide them
  Pass(f, 5);
  Pass(f, 6);
  EXPECT_EQ(host.reports, (std::vector<int>{7, 6}));
}

TEST_F(SlaveFraming, TimerModeCountsTenthsOfMilliseconds) {
  SerialLine line = Line9600();
  line.baud = 38400;
  line.fifo = 1;
  line.idle_bits = 0;
  line.timer_mode = true;
  SerialFramer f(line, 1, kReceiveLimit);
  const Bytes request = WithCrc({1, 3, 0, 0, 0, 1});
  // 4 after 4 at 38400: (10 x 75000 + 38399) / 38400 = 20 units between last bytes.
  for (std::uint32_t gap : {20U, 21U}) {
    host.sent.clear();
    Push(f, Bytes(request.begin(), request.begin() + 4), 1000);
    Push(f, Bytes(request.begin() + 4, request.end()), 1000 + gap);
    Pass(f, 1000 + gap);
    Pass(f, 2000 + gap);
    EXPECT_EQ(host.sent.size(), gap == 20U ? 1U : 0U) << gap;
  }
}

TEST(SlaveOneToOne, AnsweredAfterTheFixedSilenceAndResynchronised) {
  EXPECT_EQ(OneToOneTimeOutMs(9600), 6U);
  EXPECT_EQ(OneToOneTimeOutMs(19200), 4U);
  EXPECT_EQ(OneToOneTimeOutMs(115200), 2U);
  const Bytes request = WithCrc({1, 3, 0, 0, 0, 1});
  Bytes buffer = {0x7F, 0x01, 0x42};  // garbage, with a false address byte among it
  buffer.insert(buffer.end(), request.begin(), request.end());
  std::size_t count = buffer.size();
  std::size_t length = 0;
  EXPECT_EQ(ValidateSerialOneToOne(buffer.data(), &count, 1, 6, 6, &length), SerialVerdict::kWait);
  EXPECT_EQ(ValidateSerialOneToOne(buffer.data(), &count, 1, 7, 6, &length), SerialVerdict::kAccept);
  EXPECT_EQ(length, request.size());
  EXPECT_EQ(Bytes(buffer.begin(), buffer.begin() + static_cast<long>(length)), request);
  // Nothing addressed to us: the buffer is emptied.
  Bytes other = {2, 3, 0, 0, 0, 1, 0, 0};
  count = other.size();
  EXPECT_EQ(ValidateSerialOneToOne(other.data(), &count, 1, 100, 6, &length), SerialVerdict::kWait);
  EXPECT_EQ(count, 0U);
}

}  // namespace
