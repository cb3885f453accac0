// The gateway of the TXB_GWY plug-in on two scripted serial devices (the PLC line on COM1, the
// host master on COM2) under the manual clock: a host query goes to the PLC on an idle line and
// its reply back to the host; inside a scan chain the query gets in after every interval
// replies, or only between passes when dividing is disabled; an unanswered query is not asked
// again; the start values of the tuning words; the control requests; the thread's clean stop,
// and a thread that starts only after its start was given up on. Both ports run through
// receive filters: a query that comes in while the gateway holds the turn goes to the PLC byte
// by byte, the reply goes back the same way, and the rings, line errors, the pass-through's
// time limit, noise on the host line dropped at the 3.5-character silence and a streaming
// reply's deadline are checked here too.
#include <dlfcn.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "BaseClasses/GatewayBase/SRC/GatewayBase.h"
#include "platform/drvfw/runtime.h"
#include "platform/drvfw/testing.h"
#include "tests/modbus/plugin_loader.h"
#include "tests/modbus/slave_test_host.h"
#include "tests/modbus/wait_for.h"

namespace {

using Bytes = std::vector<std::uint8_t>;
using slave_test::WithCrc;

using plugin_test::GatewayPlugin;
using plugin_test::kGatewayPort;

Bytes Reply(std::uint8_t fc, const std::vector<std::uint16_t>& regs) {
    Bytes b = {1, fc, static_cast<std::uint8_t>(2 * regs.size())};
    for (auto r : regs) {
        b.push_back(static_cast<std::uint8_t>(r >> 8));
        b.push_back(static_cast<std::uint8_t>(r));
    }
    return WithCrc(b);
}

class Gateway : public ::testing::Test {
protected:
    void Open(const std::string& portExtra, const std::string& node = "SlvAddr=1\r\nTimeout=1",
              const std::string& gateway = "1") {
        plugin_test::LoadedPlugin& p = GatewayPlugin();
        ASSERT_NE(p.handle, nullptr) << dlerror();
        drvfw::UseManualClock(0xFFFFF000u);
        plc = drvfw::ScriptedDevice::Create("gwbase-plc");
        host = drvfw::ScriptedDevice::Create("gwbase-host");
        drvfw::MapPort("COM2", "scripted:gwbase-host");
        cs = std::make_unique<drvfw::ComSystem>();
        cs->AddPort({1, "COM1", PORT_KIND_SERIAL, "scripted:gwbase-plc", {1},
                     drvfw::Widen(std::string(kGatewayPort) + "\r\nSIOGateway=" + gateway + portExtra)});
        cs->AddNode({1, drvfw::Widen(node)});
        driver = p.create();
        ASSERT_NE(driver, nullptr);
        rt = std::make_unique<drvfw::Runtime>(*cs, driver, 1);
        std::string err;
        ASSERT_TRUE(rt->Start(false, &err)) << err;
        gw = static_cast<CGatewayBase*>(driver->AsScanDriver());
        ASSERT_NE(gw, nullptr);
    }
    void TearDown() override {
        if (rt) rt->Stop();
        rt.reset();
        if (driver) GatewayPlugin().destroy(driver);
        driver = nullptr;
        drvfw::ClearPortMap();
        drvfw::UseRealClock();
        drvfw::HoldThreadStarts(false);   // a held thread starts once its driver is gone
    }
    Bytes Turn() {
        rt->Poll(0);
        return plc->TakeWritten();
    }
    void Add(const std::u16string& text, std::uint32_t count) {
        TdaAT_Item it{};
        ASSERT_EQ(driver->ED_StringToDeviceItem(0, false, text.c_str(), &it), 0);
        ASSERT_GE(gw->AddScanItem(rt->Node(0), it, count), 0);
    }
    // The host sends a query; the gateway thread has it once it is pending.
    void HostSends(const Bytes& q) {
        host->Push(q);
        ASSERT_TRUE(WaitFor([&] { return gw->GatewayQueryPending(); }));
    }
    Bytes HostGets(std::size_t n) {
        Bytes got;
        WaitFor([&] {
            Bytes b = host->TakeWritten();
            got.insert(got.end(), b.begin(), b.end());
            return got.size() >= n;
        });
        return got;
    }
    std::uint16_t Word(std::uint32_t i) {
        std::uint16_t w = 0;
        cs->ReadSystemWords(0, i, 1, &w);
        return w;
    }
    int Count(const std::string& kind, int code) {
        int n = 0;
        for (const auto& e : cs->Log())
            if (e.kind == kind && e.code == code) ++n;
        return n;
    }

    std::unique_ptr<drvfw::ComSystem> cs;
    std::shared_ptr<drvfw::ScriptedDevice> plc, host;
    CDriver* driver = nullptr;
    CGatewayBase* gw = nullptr;
    std::unique_ptr<drvfw::Runtime> rt;
};

TEST_F(Gateway, IdleLineCarriesTheQueryAndTheReplyGoesBack) {
    Open("");
    ASSERT_TRUE(gw->GatewayMode());
    ASSERT_TRUE(gw->GatewayActive());
    EXPECT_TRUE(host->IsOpen());
    // A query to another slave address is carried as it is: the host decides whom it asks.
    const Bytes q = WithCrc({7, 3, 0, 10, 0, 2});
    HostSends(q);
    EXPECT_EQ(Turn(), q);
    const Bytes r = WithCrc({7, 3, 4, 0, 1, 0, 2});
    // The reply arrives in two pieces; each reaches the host as it comes, and the whole frame,
    // once checked, is not sent again.
    const Bytes head(r.begin(), r.begin() + 3), tail(r.begin() + 3, r.end());
    plc->Push(head);
    EXPECT_EQ(host->TakeWritten(), head);
    Turn();
    plc->Push(tail);
    EXPECT_EQ(host->TakeWritten(), tail);
    const std::uint64_t changed = cs->NodeChangedCount(1);
    Turn();
    ASSERT_TRUE(WaitFor([&] { return cs->NodeChangedCount(1) > changed; }));   // the reply was taken
    EXPECT_TRUE(host->TakeWritten().empty());
}

TEST_F(Gateway, QueriesGetInBetweenTheScanRequests) {
    struct Case {
        const char* settings;
        std::vector<int> order;   // 0: a host query, else the scan request number
    };
    // A chain of six scan requests and a host that asks again as soon as it has its answer:
    // at interval 1 a query follows every scan reply, at interval 3 every third, and with
    // dividing disabled none gets into the chain.
    const Case cases[] = {
        {"\r\nSIOGatewayInterruptFrequency=1", {1, 0, 2, 0, 3, 0, 4, 0, 5, 0, 6}},
        {"\r\nSIOGatewayInterruptFrequency=3", {1, 2, 3, 0, 4, 5, 6}},
        {"\r\nSIOGatewayInterruptFrequency=1\r\nSIOGatewayDisableDivideInterrupt=1", {1, 2, 3, 4, 5, 6, 0}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.settings);
        Open(c.settings);
        // Six requests per pass: the blocks are too far apart to share one.
        const char16_t* blocks[] = {u"400001", u"400201", u"400401", u"400601", u"400801", u"401001"};
        for (const char16_t* b : blocks) Add(b, 1);
        const Bytes q = WithCrc({1, 4, 0, 0, 0, 1});
        const Bytes qr = WithCrc({1, 4, 2, 0x12, 0x34});
        std::vector<int> order;
        bool queried = false;
        for (int step = 0; step < 20 && order.size() < c.order.size(); ++step) {
            const Bytes sent = Turn();
            ASSERT_FALSE(sent.empty()) << "step " << step;
            const bool isQuery = sent == q;
            if (isQuery) {
                order.push_back(0);
                plc->Push(qr);
            } else {
                ASSERT_EQ(sent.size(), 8u);
                const int n = (sent[2] << 8 | sent[3]) / 200 + 1;
                order.push_back(n);
                plc->Push(Reply(3, {static_cast<std::uint16_t>(n)}));
            }
            if (!queried) {
                HostSends(q);   // waiting from the first request on
                queried = true;
            }
            rt->Poll(0);   // the reply
            if (isQuery) {
                // The answer reaches the host, which asks again at once.
                ASSERT_EQ(HostGets(qr.size()), qr) << "step " << step;
                HostSends(q);
            }
        }
        EXPECT_EQ(order, c.order);
        TearDown();
    }
}

TEST_F(Gateway, AnUnansweredQueryIsNotAskedAgain) {
    Open("", "SlvAddr=1\r\nTimeout=1\r\nRetry=2");
    const Bytes q = WithCrc({1, 3, 0, 0, 0, 1});
    HostSends(q);
    EXPECT_EQ(Turn(), q);
    drvfw::AdvanceClockMs(1002);
    EXPECT_TRUE(Turn().empty());
    EXPECT_EQ(Count("packet", PKT_ERR_TIMEOUT), 1);
    drvfw::AdvanceClockMs(1002);
    EXPECT_TRUE(Turn().empty());
    EXPECT_TRUE(host->TakeWritten().empty());
    // The next query goes out as usual.
    HostSends(q);
    EXPECT_EQ(Turn(), q);
}

TEST_F(Gateway, TuningWordsStartFromTheSettings) {
    struct Case {
        const char* settings;
        std::uint16_t interval, block;
    };
    const Case cases[] = {
        {"", 1, 100},
        {"\r\nSIOGatewayInterruptFrequency=0\r\nSIOGatewayBlockSizeMax=0", 1, 100},
        {"\r\nSIOGatewayInterruptFrequency=101\r\nSIOGatewayBlockSizeMax=20", 1, 20},
        {"\r\nSIOGatewayInterruptFrequency=100", 100, 100},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.settings);
        Open(c.settings);
        EXPECT_EQ(Word(6705), c.interval);
        EXPECT_EQ(Word(6704), c.block);
        EXPECT_EQ(gw->GatewayGetInterruptInterval(), c.interval);
        TearDown();
    }
}

// The panel's reads and writes alike: 50 registers are cut into requests of at most the cap.
TEST_F(Gateway, BlockSizeMaxKeepsThePanelsRequestsShort) {
    struct Case {
        const char* settings;
        std::vector<int> sizes;
    };
    const Case cases[] = {
        {"\r\nSIOGatewayBlockSizeMax=20", {20, 20, 10}},
        {"\r\nSIOGatewayBlockSizeMax=20\r\nSIOGatewayDisableDivideInterrupt=1", {50}},
        {"\r\nSIOGatewayBlockSizeMax=100", {50}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.settings);
        Open(c.settings);
        Add(u"400001", 50);
        std::vector<int> sizes;
        for (std::size_t i = 0; i < c.sizes.size(); ++i) {
            const Bytes sent = Turn();
            ASSERT_EQ(sent.size(), 8u);
            const int n = sent[4] << 8 | sent[5];
            sizes.push_back(n);
            plc->Push(Reply(3, std::vector<std::uint16_t>(static_cast<std::size_t>(n), 1)));
            rt->Poll(0);
        }
        EXPECT_EQ(sizes, c.sizes) << "reads";
        TearDown();

        Open(c.settings);
        TdaAT_Item it{};
        ASSERT_EQ(driver->ED_StringToDeviceItem(0, false, u"400001", &it), 0);
        ASSERT_GE(gw->QueueWrite(rt->Node(0), it, 50, std::vector<std::uint16_t>(50, 7)), 0);
        sizes.clear();
        for (std::size_t i = 0; i < c.sizes.size(); ++i) {
            const Bytes sent = Turn();
            ASSERT_GE(sent.size(), 9u);
            ASSERT_EQ(sent[1], 16);
            const int n = sent[4] << 8 | sent[5];
            sizes.push_back(n);
            EXPECT_EQ(sent.size(), 9u + 2 * static_cast<std::size_t>(n));
            plc->Push(WithCrc(Bytes(sent.begin(), sent.begin() + 6)));   // the echo
            rt->Poll(0);
        }
        EXPECT_EQ(sizes, c.sizes) << "writes";
        EXPECT_TRUE(Turn().empty()) << "nothing beyond the 50 registers";
        TearDown();
    }
}

TEST_F(Gateway, AnalyzeModeMeasuresTheHostsWait) {
    Open("");
    auto setWord = [&](std::uint32_t i, std::uint16_t v) { cs->WriteSystemWords(0, i, 1, &v); };
    setWord(6705, 0);   // taken as the default when analysis starts
    setWord(6704, 30);
    setWord(6706, 9);
    setWord(6707, 9);
    setWord(6700, 1);
    ASSERT_TRUE(WaitFor([&] { return Word(6705) == 1; }));
    const Bytes q = WithCrc({1, 3, 0, 0, 0, 1});
    const Bytes r = WithCrc({1, 3, 2, 0, 5});
    auto roundTrip = [&](std::uint32_t waitMs) {
        HostSends(q);
        drvfw::AdvanceClockMs(waitMs);
        EXPECT_EQ(Turn(), q);
        plc->Push(r);
        Turn();
        EXPECT_EQ(HostGets(r.size()), r);
    };
    roundTrip(5);   // the first transmission starts the measurement
    EXPECT_EQ(Word(6706), 0);
    EXPECT_EQ(Word(6707), 0);
    roundTrip(70);
    EXPECT_EQ(Word(6706), 70);
    for (int i = 0; i < 99; ++i) roundTrip(i == 50 ? 130 : 10);
    EXPECT_EQ(Word(6706), 130);
    EXPECT_EQ(Word(6707), (70 + 98 * 10 + 130) / 100);
    // Off again: the tuning in use goes back to the words.
    setWord(6705, 7);
    setWord(6704, 8);
    setWord(6700, 0);
    ASSERT_TRUE(WaitFor([&] { return Word(6705) == 1 && Word(6704) == 30; }));
}

TEST_F(Gateway, ControlRequests) {
    struct Case {
        const char* gateway;
        int code7;
    };
    for (const Case& c : {Case{"1", 0}, Case{"0", 255}, Case{"2", 255}}) {
        SCOPED_TRACE(c.gateway);
        Open("", "SlvAddr=1", c.gateway);
        CNode* node = rt->Node(0);
        const std::uint8_t one = 1, two = 2;
        EXPECT_EQ(driver->DriverControl(node, 1, &one, 7), c.code7);
        EXPECT_EQ(driver->DriverControl(node, 1, &one, 1), gw->GatewayMode() ? 255 : 0);
        EXPECT_EQ(driver->DriverControl(node, 1, &two, 0), 113);
        EXPECT_EQ(driver->DriverControl(node, 0, &one, 7), 113);
        TearDown();
    }
}

// Without COM2 the gateway reports why and the driver scans on as an ordinary master.
TEST_F(Gateway, NoHostPortMeansNoGatewayButTheScanRuns) {
    drvfw::ClearPortMap();   // COM2 leads nowhere
    plugin_test::LoadedPlugin& p = GatewayPlugin();
    ASSERT_NE(p.handle, nullptr);
    drvfw::UseManualClock(0);
    plc = drvfw::ScriptedDevice::Create("gwbase-plc");
    cs = std::make_unique<drvfw::ComSystem>();
    cs->AddPort({1, "COM1", PORT_KIND_SERIAL, "scripted:gwbase-plc", {1}, drvfw::Widen(std::string(kGatewayPort) + "\r\nSIOGateway=1")});
    cs->AddNode({1, drvfw::Widen("SlvAddr=1")});
    driver = p.create();
    rt = std::make_unique<drvfw::Runtime>(*cs, driver, 1);
    std::string err;
    ASSERT_TRUE(rt->Start(false, &err)) << err;
    EXPECT_EQ(Count("message", 9), 1);
    gw = static_cast<CGatewayBase*>(driver->AsScanDriver());
    ASSERT_NE(gw, nullptr);
    EXPECT_FALSE(gw->GatewayMode());
    EXPECT_FALSE(gw->GatewayActive());
    Add(u"400011", 2);
    EXPECT_EQ(Turn(), WithCrc({1, 3, 0, 10, 0, 2}));
}

TEST_F(Gateway, StopEndsTheThreadAndClosesTheHostPort) {
    Open("");
    ASSERT_TRUE(gw->GatewayActive());
    HostSends(WithCrc({1, 3, 0, 0, 0, 1}));
    Turn();   // a query outstanding on the line
    rt->Stop();
    EXPECT_FALSE(host->IsOpen());
    EXPECT_EQ(Count("internal", IERR_THREAD_NOT_RUNNING), 0);
}

// A gateway thread that is not running 3 s after its start is given up on (internal error
// kind 2) and the driver goes on as an ordinary master. When that thread does start, after
// the driver is gone, it touches nothing that was freed and ends.
TEST_F(Gateway, AThreadThatStartsLateFindsItsStartGivenUp) {
    const int threads = drvfw::LiveThreadCount();
    drvfw::HoldThreadStarts(true);
    Open("");   // waits the 3 s
    EXPECT_FALSE(gw->GatewayMode());
    EXPECT_FALSE(gw->GatewayActive());
    EXPECT_EQ(Count("internal", IERR_THREAD_NOT_RUNNING), 1);
    EXPECT_FALSE(host->IsOpen());
    Add(u"400001", 1);
    EXPECT_EQ(Turn(), WithCrc({1, 3, 0, 0, 0, 1}));
    TearDown();
    drvfw::HoldThreadStarts(false);
    EXPECT_TRUE(WaitFor([&] { return drvfw::LiveThreadCount() == threads; }));
}

// A query that starts coming in while the gateway holds the idle line goes to the PLC as it
// arrives; its hand-over then carries no bytes, and the PLC's first byte ends host forwarding.
TEST_F(Gateway, AQueryArrivingAtTheTurnIsForwardedByteByByte) {
    Open("");
    Turn();   // nothing of the panel's to send: the gateway holds the turn
    ASSERT_EQ(gw->GatewayPassState(), GW_PASS_ARMED);
    const Bytes q = WithCrc({1, 16, 0, 4, 0, 2, 4, 0, 9, 0, 8});
    host->Push(Bytes(q.begin(), q.begin() + 3));
    ASSERT_TRUE(WaitFor([&] { return gw->GatewayPassState() == GW_PASS_PASSING; }));
    EXPECT_TRUE(plc->TakeWritten().empty());
    host->Push({q[3]});   // what had come in goes out with it
    EXPECT_EQ(plc->TakeWritten(), Bytes(q.begin(), q.begin() + 4));
    for (std::size_t i = 4; i < q.size(); ++i) {
        host->Push({q[i]});
        EXPECT_EQ(plc->TakeWritten(), Bytes{q[i]}) << "byte " << i;
    }
    ASSERT_TRUE(WaitFor([&] { return gw->GatewayQueryPending(); }));
    EXPECT_TRUE(Turn().empty());   // the gateway packet: nothing left to send
    EXPECT_EQ(gw->GatewayPassState(), GW_PASS_IDLE);
    const Bytes r = WithCrc({1, 16, 0, 4, 0, 2});
    plc->Push({r[0]});
    EXPECT_EQ(host->TakeWritten(), Bytes{r[0]});
    host->Push({0x55});   // the PLC has begun to answer: host bytes stay in the gateway
    EXPECT_TRUE(plc->TakeWritten().empty());
    const Bytes rest(r.begin() + 1, r.end());
    plc->Push(rest);
    EXPECT_EQ(host->TakeWritten(), rest);
    const std::uint64_t changed = cs->NodeChangedCount(1);
    Turn();
    ASSERT_TRUE(WaitFor([&] { return cs->NodeChangedCount(1) > changed; }));
    EXPECT_TRUE(host->TakeWritten().empty());   // checked, not sent again
    EXPECT_EQ(Count("packet", PKT_ERR_TIMEOUT), 0);
}

// Host bytes waiting at the gateway's turn start a pass-through that keeps the panel's requests
// off the line. Bytes that keep coming, each within 3.5 characters (4 ms at 9600 bit/s) of the
// one before, but never make a query hold it a second at most; then the scan goes on.
TEST_F(Gateway, APassThroughNotHandedOverIsDroppedAfterASecond) {
    Open("");
    Add(u"400001", 1);
    const Bytes scan = Turn();
    ASSERT_EQ(scan.size(), 8u);
    host->Push({0x55});
    ASSERT_TRUE(WaitFor([&] { return gw->GatewayHostBytesWaiting() == 1; }));
    plc->Push(Reply(3, {1}));
    rt->Poll(0);   // the scan reply, then the gateway's turn
    ASSERT_EQ(gw->GatewayPassState(), GW_PASS_PASSING);
    Bytes forwarded;
    for (std::uint16_t n = 2; n <= 334; ++n) {   // 999 ms
        drvfw::AdvanceClockMs(3);
        host->Push({0x55});
        ASSERT_TRUE(WaitFor([&] { return gw->GatewayHostBytesWaiting() == n; })) << n;
        const Bytes out = Turn();
        forwarded.insert(forwarded.end(), out.begin(), out.end());
    }
    EXPECT_EQ(forwarded, Bytes(334, 0x55)) << "host bytes only, no request of the panel's";
    EXPECT_EQ(gw->GatewayHostBytesDropped(), 0u);
    drvfw::AdvanceClockMs(2);
    EXPECT_EQ(Turn(), scan);
    EXPECT_EQ(gw->GatewayPassState(), GW_PASS_IDLE);
    host->Push({0x55});   // the panel's request ended host forwarding
    EXPECT_TRUE(plc->TakeWritten().empty());
}

// A noise byte ahead of a host query is dropped (and counted) once the line has been silent for
// more than 3.5 characters (3.65 ms at 9600 bit/s, so 5 ticks), so the query after it goes out
// whole; a pass-through it started at the gateway's turn ends there, and the panel's scan goes
// on at once instead of a second later.
TEST_F(Gateway, NoiseBeforeAQueryIsDroppedAtTheSilence) {
    auto noise = [&] {
        host->Push({0x00});
        ASSERT_TRUE(WaitFor([&] { return gw->GatewayHostBytesWaiting() == 1; }));
    };
    auto silence = [&] {
        drvfw::AdvanceClockMs(4);
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        EXPECT_EQ(gw->GatewayHostBytesWaiting(), 1u) << "4 ms are not over 3.65 ms";
        drvfw::AdvanceClockMs(1);
        ASSERT_TRUE(WaitFor([&] { return gw->GatewayHostBytesDropped() == 1; }));
        EXPECT_EQ(gw->GatewayHostBytesWaiting(), 0u);
        EXPECT_EQ(gw->GatewayPassState(), GW_PASS_IDLE);
    };

    Open("");   // an idle line: the gateway holds the turn
    Turn();
    noise();
    ASSERT_EQ(gw->GatewayPassState(), GW_PASS_PASSING);
    silence();
    const Bytes q = WithCrc({1, 3, 0, 10, 0, 2});
    HostSends(q);
    EXPECT_EQ(Turn(), q);
    const Bytes r = WithCrc({1, 3, 4, 0, 1, 0, 2});
    plc->Push(r);
    EXPECT_EQ(HostGets(r.size()), r);
    TearDown();

    Open("");
    Add(u"400001", 1);
    const Bytes scan = Turn();
    ASSERT_EQ(scan.size(), 8u);
    noise();
    plc->Push(Reply(3, {1}));
    rt->Poll(0);   // the scan reply, then the gateway's turn
    ASSERT_EQ(gw->GatewayPassState(), GW_PASS_PASSING);
    EXPECT_TRUE(Turn().empty());
    silence();
    EXPECT_EQ(Turn(), scan);
}

// A ring keeps at most 16383 unread bytes and drops the next; a byte with line errors ends a
// read and gives its status.
TEST_F(Gateway, FilterRingsHoldWhatTheyCanAndStopAtLineErrors) {
    Open("");
    auto f = std::make_unique<SIO_GATEWAY_FILTER>();
    auto put = [&](std::uint8_t b, std::uint16_t status = SIO_LS_DATA) {
        f->header.wData = b;
        f->header.wStatus = status;
        SIO_GATEWAY_HostComFilter(&f->header);
    };
    Bytes buf(kGatewayRingSize);
    std::uint32_t count = 0;
    auto read = [&](std::uint32_t n) { return gw->GatewayReadFromComFilter(f.get(), buf.data(), n, &count); };
    f->dwRead = f->dwWrite = kGatewayRingSize - 100;   // the fill wraps round the end
    Bytes sent;
    for (std::uint32_t i = 0; i < kGatewayRingSize; ++i) sent.push_back(static_cast<std::uint8_t>(i % 251));
    for (std::uint8_t b : sent) put(b);
    EXPECT_EQ(read(kGatewayRingSize), 0);
    ASSERT_EQ(count, kGatewayRingSize - 1);
    EXPECT_TRUE(std::equal(sent.begin(), sent.end() - 1, buf.begin()));
    put(0xA5);   // room again
    EXPECT_EQ(read(8), 0);
    ASSERT_EQ(count, 1u);
    EXPECT_EQ(buf[0], 0xA5);
    for (std::uint8_t b : {1, 2}) put(b);
    put(3, SIO_LS_DATA | SIO_LS_PARITY);
    put(4);
    EXPECT_EQ(read(16), SIO_LS_PARITY);
    EXPECT_EQ(count, 3u);
    EXPECT_EQ(read(16), 0);
    ASSERT_EQ(count, 1u);
    EXPECT_EQ(buf[0], 4);
}

// A line error on COM2 is reported and what came with it is not taken for a query; one on the
// PLC line fails the gateway packet, named after the port, and nothing of it reaches the host.
TEST_F(Gateway, LineErrorsOnEitherPortAreReported) {
    Open("");
    auto logged = [&](const std::string& kind, int code, const std::string& text) {
        return WaitFor([&] {
            for (const auto& e : cs->Log())
                if (e.kind == kind && e.code == code && !e.args.empty() && e.args[0] == text) return true;
            return false;
        });
    };
    const Bytes q = WithCrc({1, 3, 0, 0, 0, 1});
    host->Push({q[0]}, SIO_LS_DATA | SIO_LS_PARITY);
    EXPECT_TRUE(logged("message", 6, "COM2"));
    HostSends(q);
    ASSERT_EQ(Turn(), q);   // not prefixed by the broken byte
    plc->Push({1}, SIO_LS_DATA | SIO_LS_FRAMING);
    Turn();
    EXPECT_TRUE(logged("packet", 81, "COM1"));
    EXPECT_TRUE(host->TakeWritten().empty());
    HostSends(q);   // the line is free for the next one
    EXPECT_EQ(Turn(), q);
}

// A gateway packet's deadline follows its reply while bytes keep coming in, and runs out once
// they stop.
TEST_F(Gateway, AStreamingReplyMovesItsDeadline) {
    Open("");   // a reply time-out of 1 s
    const Bytes q = WithCrc({1, 3, 0, 0, 0, 10});
    HostSends(q);
    ASSERT_EQ(Turn(), q);
    const Bytes r = Reply(3, {1, 2, 3, 4, 5, 6, 7, 8, 9, 10});
    for (std::size_t k = 0; k < 3; ++k) {   // 2.4 s in all, never a second without a byte
        drvfw::AdvanceClockMs(800);
        plc->Push({r[k]});
        Turn();
    }
    EXPECT_EQ(Count("packet", PKT_ERR_TIMEOUT), 0);
    drvfw::AdvanceClockMs(1001);
    Turn();
    EXPECT_EQ(Count("packet", PKT_ERR_TIMEOUT), 1);
}

// Other modules of the plug-in keep the filters out through its exported interrupt lock.
TEST_F(Gateway, TheExportedInterruptLockHoldsTheFiltersBack) {
    Open("");
    auto lock = reinterpret_cast<int (*)()>(dlsym(GatewayPlugin().handle, "SIO_GATEWAY_InterruptLock"));
    auto unlock = reinterpret_cast<void (*)(int)>(dlsym(GatewayPlugin().handle, "SIO_GATEWAY_InterruptUnLock"));
    ASSERT_TRUE(lock && unlock);
    const int key = lock();
    std::atomic<bool> delivered{false};
    std::thread pusher([&] {
        plc->Push({1});   // the PLC filter runs inside the lock
        delivered = true;
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_FALSE(delivered.load());
    unlock(key);
    pusher.join();
    EXPECT_TRUE(delivered.load());
}

}  // namespace
