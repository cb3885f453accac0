// The TXB_GWY plug-in loaded through its factory and run by the layer's scan master on a
// scripted serial device under the manual clock: items merged into one request across a small
// gap and split across a large one, the reply stored into every item it covers, the deadline
// with its retries and the node's failure, a checksum error retried but an exception not,
// TxWait holding the next request back, and a long write cut into requests sent one by one.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "platform/drvfw/runtime.h"
#include "platform/drvfw/scan.h"
#include "platform/drvfw/testing.h"
#include "tests/modbus/plugin_loader.h"
#include "tests/modbus/slave_test_host.h"

namespace {

using Bytes = std::vector<std::uint8_t>;
using slave_test::WithCrc;

using Plugin = plugin_test::LoadedPlugin;

Plugin& ThePlugin() {
    static Plugin plugin("Protocol/Drivers/TXB_GWY/TXB_GWY.so", "CTXB_GWY");
    return plugin;
}

const char* kPort = "Speed=0096\r\nLength=2\r\nParity=1\r\nStop=1\r\nFlow=1\r\nSIOType=1\r\nMode=0";

class GatewayScan : public ::testing::Test {
protected:
    void Open(const std::string& portExtra, const std::string& node) {
        Plugin& p = ThePlugin();
        ASSERT_NE(p.handle, nullptr) << dlerror();
        ASSERT_NE(p.create, nullptr);
        drvfw::UseManualClock(0xFFFFF000u);   // the tick wraps during the tests
        dev = drvfw::ScriptedDevice::Create("gwscan");
        cs = std::make_unique<drvfw::ComSystem>();
        cs->AddPort({1, "COM1", PORT_KIND_SERIAL, "scripted:gwscan", {1}, drvfw::Widen(std::string(kPort) + portExtra)});
        cs->AddNode({1, drvfw::Widen(node)});
        driver = p.create();
        ASSERT_NE(driver, nullptr);
        rt = std::make_unique<drvfw::Runtime>(*cs, driver, 1);
        std::string err;
        ASSERT_TRUE(rt->Start(false, &err)) << err;
        scan = driver->AsScanDriver();
        ASSERT_NE(scan, nullptr);
    }
    void TearDown() override {
        if (rt) rt->Stop();
        rt.reset();
        if (driver) ThePlugin().destroy(driver);
        driver = nullptr;
        drvfw::UseRealClock();
    }
    TdaAT_Item Item(const std::u16string& text, bool bit = false) {
        TdaAT_Item it{};
        EXPECT_EQ(driver->ED_StringToDeviceItem(0, bit, text.c_str(), &it), 0);
        return it;
    }
    void Add(const std::u16string& text, std::uint32_t count) {
        ASSERT_GE(scan->AddScanItem(rt->Node(0), Item(text), count), 0);
    }
    // A driver-thread turn, then what went out on the line.
    Bytes Turn() {
        rt->Poll(0);
        return dev->TakeWritten();
    }
    int Count(int code) {
        int n = 0;
        for (const auto& e : cs->Log())
            if (e.code == code) ++n;
        return n;
    }
    const CScanDrv::NodeScan& Node() { return *scan->GetNodeScan(rt->Node(0)); }

    std::unique_ptr<drvfw::ComSystem> cs;
    std::shared_ptr<drvfw::ScriptedDevice> dev;
    CDriver* driver = nullptr;
    CScanDrv* scan = nullptr;
    std::unique_ptr<drvfw::Runtime> rt;
};

Bytes Reply(std::uint8_t fc, const std::vector<std::uint16_t>& regs) {
    Bytes b = {1, fc, static_cast<std::uint8_t>(2 * regs.size())};
    for (auto r : regs) {
        b.push_back(static_cast<std::uint8_t>(r >> 8));
        b.push_back(static_cast<std::uint8_t>(r));
    }
    return WithCrc(b);
}

TEST_F(GatewayScan, SmallGapsShareARequestLargeOnesDoNot) {
    Open("", "SlvAddr=1\r\nTimeout=1");
    Add(u"400001", 2);
    Add(u"400005", 2);      // 2 registers apart: joined
    Add(u"400101", 1);      // 96 apart: a request of its own
    EXPECT_EQ(Turn(), WithCrc({1, 3, 0, 0, 0, 6}));
    dev->Push(Reply(3, {10, 11, 12, 13, 14, 15}));
    EXPECT_EQ(Turn(), WithCrc({1, 3, 0, 100, 0, 1}));
    dev->Push(Reply(3, {99}));
    Turn();
    const auto& items = Node().items;
    ASSERT_EQ(items.size(), 3u);
    EXPECT_EQ(items[0].words, (std::vector<std::uint16_t>{10, 11}));
    EXPECT_EQ(items[1].words, (std::vector<std::uint16_t>{14, 15}));
    EXPECT_EQ(items[2].words, (std::vector<std::uint16_t>{99}));
}

TEST_F(GatewayScan, DeadlineRetriesThenTheNodeFails) {
    Open("", "SlvAddr=1\r\nTimeout=1\r\nRetry=2");
    Add(u"400001", 1);
    const Bytes req = WithCrc({1, 3, 0, 0, 0, 1});
    EXPECT_EQ(Turn(), req);
    for (int attempt = 1; attempt <= 2; ++attempt) {
        drvfw::AdvanceClockMs(1000);
        EXPECT_TRUE(Turn().empty()) << "not before the deadline, attempt " << attempt;
        drvfw::AdvanceClockMs(2);
        EXPECT_EQ(Turn(), req) << "retry " << attempt;
    }
    EXPECT_EQ(Count(PKT_ERR_NODE_FAILED), 0);
    drvfw::AdvanceClockMs(1002);
    EXPECT_EQ(Turn(), req);   // the next pass
    EXPECT_EQ(Count(PKT_ERR_TIMEOUT), 3);
    EXPECT_EQ(Count(PKT_ERR_NODE_FAILED), 1);
    EXPECT_EQ(Node().errors, 1u);
    // The node still answers afterwards.
    dev->Push(Reply(3, {7}));
    Turn();
    EXPECT_EQ(Node().items[0].words[0], 7);
}

TEST_F(GatewayScan, ChecksumErrorIsRetriedExceptionIsNot) {
    Open("", "SlvAddr=1\r\nTimeout=1\r\nRetry=1");
    Add(u"400001", 1);
    Turn();
    Bytes bad = Reply(3, {5});
    bad.at(3) = static_cast<std::uint8_t>(bad.at(3) ^ 1);
    dev->Push(bad);
    EXPECT_EQ(Turn(), WithCrc({1, 3, 0, 0, 0, 1}));   // retried at once
    EXPECT_EQ(Count(PKT_ERR_CHECKSUM), 1);
    dev->Push(Reply(3, {5}));
    Turn();
    EXPECT_EQ(Node().items[0].words[0], 5);
    EXPECT_EQ(Count(PKT_ERR_NODE_FAILED), 0);
    dev->Push(WithCrc({1, 0x83, 2}));
    Turn();
    EXPECT_EQ(Count(PKT_ERR_EXCEPTION), 1);
    EXPECT_EQ(Count(PKT_ERR_NODE_FAILED), 1);   // the slave's answer: no retry
    EXPECT_EQ(Node().items[0].words[0], 5);     // the old value stays
}

TEST_F(GatewayScan, TxWaitHoldsTheNextRequestBack) {
    Open("\r\nTxWait=20", "SlvAddr=1\r\nTimeout=1");
    Add(u"400001", 1);
    EXPECT_FALSE(Turn().empty());
    dev->Push(Reply(3, {1}));
    EXPECT_TRUE(Turn().empty());
    drvfw::AdvanceClockMs(19);
    EXPECT_TRUE(Turn().empty());
    drvfw::AdvanceClockMs(1);
    EXPECT_EQ(Turn(), WithCrc({1, 3, 0, 0, 0, 1}));
}

TEST_F(GatewayScan, LongWriteGoesOutInBlocksOneAtATime) {
    Open("", "SlvAddr=1\r\nTimeout=1");
    std::vector<std::uint16_t> values(250);
    for (std::size_t i = 0; i < values.size(); ++i) values[i] = static_cast<std::uint16_t>(i + 1);
    ASSERT_GE(scan->QueueWrite(rt->Node(0), Item(u"400001"), 250, values), 0);
    for (std::uint16_t start : {0, 100, 200}) {
        const Bytes out = Turn();
        const std::uint16_t n = start == 200 ? 50 : 100;
        ASSERT_GE(out.size(), 9u);
        EXPECT_EQ(Bytes(out.begin(), out.begin() + 7),
                  (Bytes{1, 16, 0, static_cast<std::uint8_t>(start), 0, static_cast<std::uint8_t>(n),
                         static_cast<std::uint8_t>(2 * n)}));
        EXPECT_EQ(out.size(), 7u + 2 * n + 2);
        EXPECT_EQ(out[7] << 8 | out[8], start + 1);   // the first value of this block
        EXPECT_TRUE(Turn().empty()) << "nothing more before the echo";
        dev->Push(WithCrc({1, 16, 0, static_cast<std::uint8_t>(start), 0, static_cast<std::uint8_t>(n)}));
    }
    Turn();
    EXPECT_EQ(Node().writesDone, 3u);
    EXPECT_EQ(Node().writesFailed, 0u);
}

TEST_F(GatewayScan, NodeSetUpRefusals) {
    struct Case { const char* node; bool ok; };
    const Case cases[] = {
        {"SlvAddr=0", false}, {"SlvAddr=248", false}, {"SlvAddr=247", true},
        {"Adjust=1\r\nCustomCnt=21", false},   // more ranges than the table holds
        {"Adjust=1\r\nCustomCnt=1\r\nCustom01=0000,00000,HR", false},
        {"Adjust=1\r\nCustomCnt=1\r\nCustom01=0000,00000,HR,00100,03,0010,06,0001", true},
    };
    for (const auto& c : cases) {
        TearDown();
        Open("", c.node);
        CNode* node = rt->Node(0);
        ASSERT_NE(node, nullptr);
        EXPECT_EQ(node->m_bFwState == 10, c.ok) << c.node;
    }
}

}  // namespace
