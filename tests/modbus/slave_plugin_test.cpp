// The TXB_RESP plug-in loaded through its factory and run by the layer's
// runtime on a scripted serial device under the manual clock: replies on the
// wire, the 12 ms / 13 ms frame split, timer mode by speed, CRC errors in the
// log, ports that must not open, and data areas by the settings.
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <memory>
#include <cstdint>
#include <string>
#include <vector>

#include "platform/drvfw/driver.h"
#include "platform/drvfw/runtime.h"
#include "platform/drvfw/testing.h"
#include "tests/modbus/plugin_loader.h"
#include "tests/modbus/slave_test_host.h"

namespace {

using Bytes = std::vector<std::uint8_t>;
using slave_test::WithCrc;

using Plugin = plugin_test::LoadedPlugin;

// The library loads on the first call and stays loaded for the rest of the process, so the tests
// share one copy of it. What separates them is the driver object that Open creates and TearDown
// destroys.
Plugin& ThePlugin() {
  static Plugin plugin("slave_driver/TXB_RESP.so", "CTXB_RESP");
  return plugin;
}

// One serial port COM1 on a scripted device, one node, the manual clock.
class SlavePlugin : public ::testing::Test {
 protected:
  // The device is created and configured before Start, because the port names it as "scripted:"
  // plus the test's name. A failed ASSERT here returns from Open alone, not from the calling test.
  // Start has to succeed even in the tests whose port must stay closed; they read the refusal from
  // Status and the log.
  void Open(const std::string& port_text, const std::string& node_text = "") {
    Plugin& p = ThePlugin();
    ASSERT_NE(p.handle, nullptr) << dlerror();
    ASSERT_NE(p.create, nullptr);
    ASSERT_NE(p.destroy, nullptr);
    drvfw::UseManualClock(0xFFFFF000U);  // the tick wraps during the tests
    dev = drvfw::ScriptedDevice::Create(name);
    dev->SetFifoSize(fifo);
    dev->SetIdleBits(22);
    dev->SetRxTimeoutQueryFails(rx_timeout_query_fails);
    cs.AddPort({1, "COM1", PORT_KIND_SERIAL, "scripted:" + name, {1}, drvfw::Widen(port_text)});
    cs.AddNode({1, drvfw::Widen(node_text)});
    driver = p.create();
    ASSERT_NE(driver, nullptr);
    rt = std::make_unique<drvfw::Runtime>(cs, driver, 1);
    std::string err;
    ASSERT_TRUE(rt->Start(false, &err)) << err;
  }
  // The runtime is stopped and released before the driver it was built on, and the driver goes
  // back through the plug-in's own destroy function. Both may still be null if Open gave up early.
  void TearDown() override {
    if (rt) rt->Stop();
    rt.reset();
    if (driver != nullptr) ThePlugin().destroy(driver);
    ThePlugin().destroy(nullptr);  // ignored
    drvfw::UseRealClock();
  }
  CSyncDriver* Slave() { return static_cast<CSyncDriver*>(driver); }
  // Returns null when the driver refuses the index. Otherwise the pointer leads into the driver's
  // live area, so a value stored through it shows up in the next reply.
  std::uint16_t* Area(int index, std::uint32_t* words) {
    std::uint16_t* p = nullptr;
    return Slave()->GetAreaBuffer(index, &p, words) ? p : nullptr;
  }
  // Pushes bytes at the current manual time and runs one driver turn.
  void Send(const Bytes& bytes) {
    dev->Push(bytes);
    rt->Poll(0);
  }
  std::vector<int> Messages() const {
    std::vector<int> codes;
    for (const auto& e : cs.Log()) {
      if (e.kind == "message") codes.push_back(e.code);
    }
    return codes;
  }

  // Open reads this and the next field, so a test must change them before calling it.
  int fifo = 16;  // 0: DMA reception
  bool rx_timeout_query_fails = false;
  const std::string name = ::testing::UnitTest::GetInstance()->current_test_info()->name();
  drvfw::ComSystem cs;
  std::shared_ptr<drvfw::ScriptedDevice> dev;
  CDriver* driver = nullptr;
  std::unique_ptr<drvfw::Runtime> rt;
};

// Speed is written in hundreds of baud, so 0096 is 9600. SlvAddr must match the first byte of the
// requests a test sends.
const char* const kPort9600 = "SIOType=1\r\nSpeed=0096\r\nLength=2\r\nFlow=1\r\nParity=1\r\nStop=1\r\nSlvAddr=001";

TEST_F(SlavePlugin, AnswersOnTheWireAndReportsCrcErrors) {
  Open(kPort9600);
  // A port that runs shows state 5 here; one that was refused shows 0.
  ASSERT_EQ(rt->Status()[0].state, 5);
  EXPECT_FALSE(rt->Status()[0].timer);
  std::uint32_t words = 0;
  std::uint16_t* regs = Area(3, &words);
  ASSERT_NE(regs, nullptr);
  EXPECT_EQ(words, 10000U);
  regs[0] = 0x1234;
  regs[1] = 0x5678;
  // Function 3 asks for two registers from address 0. The reply carries a byte count of 4, then
  // each register with its high byte first.
  Send(WithCrc({1, 3, 0, 0, 0, 2}));
  EXPECT_EQ(dev->TakeWritten(), WithCrc({1, 3, 4, 0x12, 0x34, 0x56, 0x78}));
  EXPECT_GE(cs.NodeChangedCount(1), 1U);

  drvfw::AdvanceClockMs(50);
  Send(WithCrc({1, 6, 0, 7, 0xAB, 0xCD}));
  EXPECT_EQ(dev->TakeWritten(), WithCrc({1, 6, 0, 7, 0xAB, 0xCD}));
  EXPECT_EQ(regs[7], 0xABCD);

  drvfw::AdvanceClockMs(50);
  Bytes bad = WithCrc({1, 3, 0, 0, 0, 1});
  // The request has six bytes before its checksum, so index 6 is the first CRC byte. Address and
  // function stay valid, which leaves the checksum as the only reason for silence.
  bad[6] ^= 0xFF;
  Send(bad);
  EXPECT_TRUE(dev->TakeWritten().empty());
  const auto log = cs.Log();
  ASSERT_FALSE(log.empty());
  EXPECT_EQ(log.back().code, 128);
  EXPECT_EQ(log.back().args, (std::vector<std::string>{"COM1"}));
}

TEST_F(SlavePlugin, SplitAt12MillisecondsAnsweredAt13Not) {
  Open(kPort9600);
  // 16 bytes as two groups of eight: the time-out is 120 units (12.0 ms).
  const Bytes request = WithCrc({1, 15, 0, 0, 0, 56, 7, 0x55, 0x55, 0x55, 0x55, 0x55, 0x55, 0x55});
  for (std::uint32_t gap : {12U, 13U}) {
    // This pause lies far beyond the time-out, so the first half starts a new frame whatever the
    // previous pass left behind.
    drvfw::AdvanceClockMs(100);
    Send(Bytes(request.begin(), request.begin() + 8));
    drvfw::AdvanceClockMs(gap);
    Send(Bytes(request.begin() + 8, request.end()));
    // The extra wait and turn give a late reply the chance to appear, so the empty result at 13 ms
    // means that none came.
    drvfw::AdvanceClockMs(100);
    rt->Poll(0);
    const Bytes written = dev->TakeWritten();
    if (gap == 12) {
      EXPECT_EQ(written, WithCrc({1, 15, 0, 0, 0, 56}));
    } else {
      EXPECT_TRUE(written.empty()) << "13 ms splits the request";
    }
  }
}

TEST_F(SlavePlugin, TimerModeAbove19200) {
  Open("SIOType=1\r\nSpeed=0384\r\nLength=2\r\nFlow=1\r\nParity=1\r\nStop=1\r\nSlvAddr=002");
  ASSERT_EQ(rt->Status()[0].state, 5);
  EXPECT_TRUE(rt->Status()[0].timer);
  std::uint32_t words = 0;
  ASSERT_NE(Area(3, &words), nullptr);
  Send(WithCrc({2, 3, 0, 0, 0, 1}));
  EXPECT_EQ(dev->TakeWritten(), WithCrc({2, 3, 2, 0, 0}));
  // An unknown function code is answered once the line has been silent long enough.
  drvfw::AdvanceClockMs(10);
  // The reply repeats the function code with the top bit set, 0x11 | 0x80 = 0x91, followed by
  // exception 1.
  Send(WithCrc({2, 0x11, 0, 0}));
  EXPECT_TRUE(dev->TakeWritten().empty());
  drvfw::AdvanceClockMs(10);
  rt->Poll(0);
  EXPECT_EQ(dev->TakeWritten(), WithCrc({2, 0x91, 1}));
  // Stopping here lets the test see that the timer is gone. TearDown calls Stop again, so a second
  // call must do no harm.
  rt->Stop();
  EXPECT_EQ(drvfw::RegisteredTimerCount(), 0);
}

TEST_F(SlavePlugin, At19200TheTickIsUsed) {
  // 19200 is the boundary itself and still belongs to the tick side.
  Open("SIOType=1\r\nSpeed=0192\r\nLength=2\r\nFlow=1\r\nParity=1\r\nStop=1\r\nSlvAddr=001");
  ASSERT_EQ(rt->Status()[0].state, 5);
  EXPECT_FALSE(rt->Status()[0].timer);
  EXPECT_EQ(drvfw::RegisteredTimerCount(), 0);
}

TEST_F(SlavePlugin, UnsupportedSpeedDoesNotOpen) {
  Open("SIOType=1\r\nSpeed=0000\r\nLength=2\r\nParity=1\r\nStop=1");
  EXPECT_EQ(rt->Status()[0].state, 0);
  EXPECT_FALSE(dev->IsOpen());
  EXPECT_EQ(Messages(), (std::vector<int>{9}));
  EXPECT_EQ(drvfw::RegisteredTimerCount(), 0);
}

TEST_F(SlavePlugin, DmaPortEndsFramesWhenTheUartHoldsNothing) {
  fifo = 0;
  Open(kPort9600);
  ASSERT_EQ(rt->Status()[0].state, 5);
  const auto& controls = dev->Controls();
  // The query has to be issued while the port opens; the next DMA test shows that the port is
  // refused when it fails.
  EXPECT_NE(std::find(controls.begin(), controls.end(), SD_CTL_RX_TIMEOUT_QUERY), controls.end());
  // A complete request needs no silence.
  Send(WithCrc({1, 3, 0, 0, 0, 1}));
  EXPECT_EQ(dev->TakeWritten(), WithCrc({1, 3, 2, 0, 0}));
  // An unknown function code waits for the frame's end: the UART timed out on
  // the group, but while it still holds bytes the frame goes on.
  drvfw::AdvanceClockMs(50);
  // Both answers are set before Send, because Send already runs a driver turn.
  dev->SetRxTimeoutAnswer(1);
  dev->SetRxPending(2);
  Send(WithCrc({1, 0x11, 0, 0}));
  drvfw::AdvanceClockMs(100);
  rt->Poll(0);
  EXPECT_TRUE(dev->TakeWritten().empty());
  dev->SetRxPending(0);
  // The clock has not moved since the last turn, so only the emptied UART can have released the
  // reply.
  rt->Poll(0);
  EXPECT_EQ(dev->TakeWritten(), WithCrc({1, 0x91, 1}));
}

TEST_F(SlavePlugin, DmaPortWithoutTimeOutQueryDoesNotOpen) {
  fifo = 0;
  rx_timeout_query_fails = true;
  Open(kPort9600);
  EXPECT_EQ(rt->Status()[0].state, 0);
  EXPECT_FALSE(dev->IsOpen());
  EXPECT_EQ(Messages(), (std::vector<int>{9}));
  const auto log = cs.Log();
  ASSERT_FALSE(log.empty());
  EXPECT_EQ(log.back().args, (std::vector<std::string>{"COM1"}));
}

TEST_F(SlavePlugin, FailedTimerRegistrationReports130) {
  drvfw::SetTimerLimit(0);
  Open("SIOType=1\r\nSpeed=1152\r\nLength=2\r\nParity=1\r\nStop=1");
  // The limit lives outside the fixture and must be put back, or later ports that need a timer
  // would fail too. This line runs even if an ASSERT inside Open fails.
  drvfw::SetTimerLimit(-1);
  EXPECT_EQ(rt->Status()[0].state, 0);
  EXPECT_FALSE(dev->IsOpen());
  const auto log = cs.Log();
  ASSERT_EQ(log.size(), 1U);
  EXPECT_EQ(log[0].code, 130);
  EXPECT_EQ(log[0].args, (std::vector<std::string>{"2"}));
}

TEST_F(SlavePlugin, IecOrderLeavesOnlyCoilsAndHoldingRegisters) {
  Open(kPort9600, "IECOdr=1");
  std::uint32_t words = 0;
  EXPECT_NE(Area(0, &words), nullptr);
  EXPECT_EQ(Area(1, &words), nullptr);
  EXPECT_EQ(Area(2, &words), nullptr);
  EXPECT_NE(Area(3, &words), nullptr);
  // Function 4 reads input registers, which this setting removes, so the answer is 0x84 with
  // exception 1.
  Send(WithCrc({1, 4, 0, 0, 0, 1}));
  EXPECT_EQ(dev->TakeWritten(), WithCrc({1, 0x84, 1}));
  std::uint32_t sizes[4] = {};
  Slave()->GetDeviceAreaSizes(sizes);
  EXPECT_EQ(sizes[0], 8176U);
  EXPECT_EQ(sizes[3], 20000U);
}

TEST_F(SlavePlugin, EthernetAndSerialHalvesThroughThePanelSide) {
  Open(kPort9600, "EthernetAndSIO=1");
  std::uint32_t words = 0;
  std::uint16_t* regs = Area(3, &words);
  ASSERT_NE(regs, nullptr);
  EXPECT_EQ(words, 20000U);
  Send(WithCrc({1, 16, 0, 5, 0, 1, 2, 0x22, 0x22}));
  EXPECT_EQ(dev->TakeWritten(), WithCrc({1, 16, 0, 5, 0, 1}));
  // The area is twice the 10000 words of the plain setup, and serial requests land in its upper
  // half: register 5 becomes index 10000 + 5, while index 5 stays untouched.
  EXPECT_EQ(regs[10005], 0x2222);
  EXPECT_EQ(regs[5], 0);
  drvfw::AdvanceClockMs(50);
  Send(WithCrc({1, 5, 0, 17, 0xFF, 0}));
  std::uint16_t* coils = Area(0, &words);
  ASSERT_NE(coils, nullptr);
  // The serial half of the coils starts at word 512. Coil 17 is 16 + 1, so it is bit 1 of the next
  // word, which gives 0x0002.
  EXPECT_EQ(coils[512 + 1], 0x0002);
}

}  // namespace
