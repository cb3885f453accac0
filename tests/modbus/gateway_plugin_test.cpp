// The TXB_GWY plug-in loaded through its factory and run by the layer's scan master on a
// scripted serial device under the manual clock: items merged into one request across a small
// gap and split across a large one, the reply stored into every item it covers, the deadline
// with its retries and the node's failure, a checksum error retried but an exception not,
// TxWait holding the next request back, and a long write cut into requests sent one by one;
// with custom ranges, the blocks a pass reads, the refused reads and the read kinds; and the
// PLC flag word the node's settings give.
#include <gtest/gtest.h>

#include <memory>
#include <ostream>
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

using plugin_test::GatewayPlugin;
using plugin_test::kGatewayPort;

class GatewayScan : public ::testing::Test {
protected:
    void Open(const std::string& portExtra, const std::string& node) {
        Plugin& p = GatewayPlugin();
        ASSERT_NE(p.handle, nullptr) << dlerror();
        ASSERT_NE(p.create, nullptr);
        drvfw::UseManualClock(0xFFFFF000u);   // the tick wraps during the tests
        dev = drvfw::ScriptedDevice::Create("gwscan");
        cs = std::make_unique<drvfw::ComSystem>();
        cs->AddPort({1, "COM1", PORT_KIND_SERIAL, "scripted:gwscan", {1}, drvfw::Widen(std::string(kGatewayPort) + portExtra)});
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
        if (driver) GatewayPlugin().destroy(driver);
        driver = nullptr;
        drvfw::UseRealClock();
    }
    // Parsed as the host parses it, with the node's PLC flag word.
    TdaAT_Item Item(const std::u16string& text, bool bit = false) {
        TdaAT_Item it{};
        EXPECT_EQ(driver->ED_StringToDeviceItem(Flags(), bit, text.c_str(), &it), 0);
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
    std::uint16_t Flags() {
        const CNode* node = rt->Node(0);
        return node ? node->m_wPlcFlags : 0xFFFF;
    }
    // Reports of a code with exactly these arguments.
    int Reports(int code, const std::vector<std::string>& args) {
        int n = 0;
        for (const auto& e : cs->Log())
            if (e.code == code && e.args == args) ++n;
        return n;
    }
    // The holding-register reads of n + 1 requests (n of them answered with the value
    // address + 1000 in every register); anything else on the line ends the list.
    struct Block {
        std::uint32_t start, count;
        bool operator==(const Block&) const = default;
        friend std::ostream& operator<<(std::ostream& os, const Block& b) {
            return os << "(" << b.start << ", " << b.count << ")";
        }
    };
    std::vector<Block> Reads(std::size_t n);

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

std::vector<GatewayScan::Block> GatewayScan::Reads(std::size_t n) {
    std::vector<Block> got;
    for (std::size_t k = 0; k <= n; ++k) {
        const Bytes out = Turn();
        if (out.size() != 8 || out[0] != 1 || out[1] != 3) break;
        const Block b{static_cast<std::uint32_t>(out[2] << 8 | out[3]), static_cast<std::uint32_t>(out[4] << 8 | out[5])};
        got.push_back(b);
        if (k == n) break;
        std::vector<std::uint16_t> regs(b.count);
        for (std::uint32_t i = 0; i < b.count; ++i) regs[i] = static_cast<std::uint16_t>(b.start + i + 1000);
        dev->Push(Reply(3, regs));
    }
    return got;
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

// Custom ranges (Adjust set): the blocks of one scan pass, in the order they go out, and every
// item filled by them. Each pass ends with its last block: the next request starts the next
// pass with the first block again.
TEST_F(GatewayScan, CustomRangeBlocks) {
    const std::string hr0to99 = "Custom01=0000,00000,HR,00100,03,0050,10,0050";
    const std::string hr0to999 = "Custom01=0000,00000,HR,01000,03,0050,10,0050";
    const std::string three = "Custom01=0000,00000,HR,00050,03,0050,10,0050\r\n"
                              "Custom02=0000,00050,HR,00100,03,0050,10,0050\r\n"
                              "Custom03=0000,00150,HR,00100,03,0050,10,0050";
    struct Case {
        const char* what;
        std::string ranges;
        std::vector<std::pair<std::u16string, std::uint32_t>> items;
        std::vector<Block> blocks;
    };
    const Case cases[] = {
        {"neighbours in one range share a request", "CustomCnt=1\r\n" + hr0to99,
         {{u"400001", 2}, {u"400005", 3}}, {{0, 7}}},
        // The block gap is min(30, 50 - 2): 31 registers apart stay apart, 30 are joined.
        {"gap above the block gap", "CustomCnt=1\r\n" + hr0to99,
         {{u"400001", 2}, {u"400034", 1}, {u"400065", 1}}, {{0, 2}, {33, 32}}},
        {"a long run in whole blocks", "CustomCnt=1\r\n" + hr0to999, {{u"400001", 120}}, {{0, 50}, {50, 50}, {100, 20}}},
        {"a joined run cut at the block maximum keeps the rest", "CustomCnt=1\r\n" + hr0to999,
         {{u"400001", 10}, {u"400021", 60}}, {{0, 50}, {50, 30}}},
        // 400131 x 40 may start a block of 20 only (its range ends at 149); with nothing else
        // in that range it goes out whole at that size and the rest moves into the next range.
        {"neighbours in other ranges", "CustomCnt=3\r\n" + three,
         {{u"400011", 5}, {u"400131", 40}, {u"400231", 5}}, {{10, 5}, {130, 20}, {150, 20}, {230, 5}}},
        // With a neighbour in its range the run is joined instead; the part beyond the block
        // still moves on, it is not asked for again from its start.
        {"a run longer than its joined block", "CustomCnt=3\r\n" + three,
         {{u"400131", 40}, {u"400146", 2}}, {{130, 20}, {150, 20}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        TearDown();
        Open("", "SlvAddr=1\r\nTimeout=1\r\nAdjust=1\r\n" + c.ranges);
        for (const auto& [text, count] : c.items) Add(text, count);
        std::vector<Block> want = c.blocks;
        want.push_back(c.blocks.front());
        EXPECT_EQ(Reads(c.blocks.size()), want);
        for (const auto& it : Node().items) {
            const std::uint32_t a = ItemAddress(it.item);
            for (std::size_t i = 0; i < it.words.size(); ++i)
                ASSERT_EQ(it.words[i], a + i + 1000) << "register " << a + i;
        }
        EXPECT_EQ(Count(PKT_ERR_BUILD), 0);
    }
}

// Refused reads: reported once with the node's name and the item's text (in the syntax of the
// node's PLC flag word), left out of the scan, while the other items are read.
TEST_F(GatewayScan, CustomRangeRefusals) {
    const std::string ranges = "\r\nAdjust=1\r\nCustomCnt=3\r\n"
                               "Custom01=0000,00000,HR,00100,03,0050,10,0050\r\n"
                               "Custom02=0000,00101,HR,00100,03,0050,10,0050\r\n"   // 100 lies in neither
                               "Custom03=0001,00000,IR,00010,04,----,--,----";        // not readable
    struct Case { const char* plc; const char16_t* good; const char16_t* beyond; const char* beyondText;
                  const char16_t* gap; const char* gapText; const char16_t* unreadable; const char* unreadableText; };
    const Case cases[] = {
        {"SlvAddr=1", u"400011", u"400001", "400001", u"400101", "400101", u"300001", "300001"},
        {"SlvAddr=1\r\nIECOdr=1", u"%MW10", u"%MW0", "%MW00000", u"%MW100", "%MW00100", nullptr, nullptr},
        {"SlvAddr=1\r\nIECOdr=2", u"%MW11", u"%MW1", "%MW00001", u"%MW101", "%MW00101", nullptr, nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.plc);
        TearDown();
        Open("", std::string(c.plc) + ranges);
        Add(c.beyond, 150);   // runs on into a range that does not join
        Add(c.good, 2);       // inside the refused run, read on its own
        Add(c.gap, 1);
        if (c.unreadable) Add(c.unreadable, 1);   // input registers have no IEC name
        EXPECT_EQ(Reads(2), (std::vector<Block>{{10, 2}, {10, 2}, {10, 2}}));
        EXPECT_EQ(Reports(131, {"PLC1", c.beyondText}), 1);
        EXPECT_EQ(Reports(130, {"PLC1", c.gapText}), 1);
        if (c.unreadable) {
            EXPECT_EQ(Reports(128, {"PLC1", c.unreadableText}), 1);
        }
        EXPECT_EQ(Node().items.size(), 1u);
    }
}

// The kinds a caller may ask for: 2 builds whole blocks only, 1 also joined ones, 0 anything;
// what a call passes over stays in the map as it was.
TEST_F(GatewayScan, CustomRangeReadKinds) {
    Open("", "SlvAddr=1\r\nAdjust=1\r\nCustomCnt=1\r\nCustom01=0000,00000,HR,01000,03,0050,10,0050");
    std::uint16_t data[128] = {};
    DRV_ST_ITEM_MAP map[4] = {{Item(u"400001"), data, 10}, {Item(u"400021"), data, 60},
                              {Item(u"400501"), data, 5}, {Item(u"400506"), data, 3}};
    struct Step { int kind; bool block; std::uint32_t start, count; std::uint32_t left[4]; };
    const Step steps[] = {
        {READ_KIND_WHOLE, true, 20, 50, {10, 10, 5, 3}},
        {READ_KIND_WHOLE, false, 0, 0, {10, 10, 5, 3}},
        {READ_KIND_JOINED, true, 500, 8, {10, 10, 0, 0}},
        {READ_KIND_JOINED, false, 0, 0, {10, 10, 0, 0}},
        {READ_KIND_ANY, true, 0, 10, {0, 10, 0, 0}},
        {READ_KIND_ANY, true, 70, 10, {0, 0, 0, 0}},
        {READ_KIND_ANY, false, 0, 0, {0, 0, 0, 0}},
    };
    for (const auto& st : steps) {
        SCOPED_TRACE(testing::Message() << "kind " << st.kind << " block at " << st.start);
        DRV_ST_SD3_PACKET* p = nullptr;
        ASSERT_EQ(scan->CreateBlockReadPacket(&p, rt->Node(0), map, 4, 0xFFFF, st.kind), 1);
        ASSERT_EQ(p != nullptr, st.block);
        for (int i = 0; i < 4; ++i) EXPECT_EQ(map[i].count, st.left[i]) << "entry " << i;
        if (!p) continue;
        EXPECT_EQ(ItemAddress(p->map.item), st.start);
        EXPECT_EQ(p->map.count, st.count);
        EXPECT_EQ(p->data.size(), st.count);
        EXPECT_EQ(Bytes(p->request.begin(), p->request.begin() + p->wRequestLen),
                  WithCrc({1, 3, static_cast<std::uint8_t>(st.start >> 8), static_cast<std::uint8_t>(st.start), 0,
                           static_cast<std::uint8_t>(st.count)}));
        scan->RemovePacket(p);
    }
    EXPECT_EQ(ItemAddress(map[1].item), 20u + 50u);   // the rest of the run moved on
}

// The PLC flag word the address services get is built from the node's settings.
TEST_F(GatewayScan, PlcFlagWordFromTheNodeSettings) {
    const std::pair<const char*, std::uint16_t> cases[] = {
        {"SlvAddr=1", 0x08},   // BitWtHR is on unless set to 0
        {"IECOdr=0\r\nDWOdr=0\r\nBitWtHR=0", 0x00},
        {"IECOdr=1\r\nBitWtHR=0", 0x02},
        {"IECOdr=2", 0x1A},
        {"IECOdr=3\r\nDWOdr=1", 0x0C},   // not an IECOdr value: Modbus numbers
    };
    for (const auto& [plc, flags] : cases) {
        TearDown();
        Open("", plc);
        EXPECT_EQ(Flags(), flags) << plc;
    }
}

}  // namespace
