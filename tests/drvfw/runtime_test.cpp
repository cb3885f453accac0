// The host side of the layer: settings texts and reports of the com system, the slave base's
// bounded panel writes, port copies, and the runtime's life cycle with Modbus TCP connections
// (own buffers per connection, the connection limit with the idle-longest and stalled-request
// rules) and the framework's own serial receive.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <net/if.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include "platform/drvfw/driver.h"
#include "platform/drvfw/runtime.h"
#include "platform/drvfw/testing.h"

namespace {

using drvfw::ComSystem;

TEST(ComSystemSettings, IntAndStringLookups) {
    ComSystem cs;
    cs.AddPort({1, "COM1", PORT_KIND_SERIAL, "x", {4, 5}, u"Speed=0096\r\nSlvAddr=001\r\nName=abcdef"});
    cs.AddNode({4, u"IECOdr=1\r\nEthernetAndSIO=0"});
    struct Case {
        int kind;
        std::uint32_t number;
        const char16_t* key;
        std::int32_t def, want;
    } cases[] = {
        {SETTING_PORT, 4, u"Speed", 0, 96},     // port settings go by the first node number
        {SETTING_PORT, 4, u"SlvAddr", 9, 1},
        {SETTING_PORT, 4, u"Slv", 9, 9},        // keys match whole, not by prefix
        {SETTING_PORT, 5, u"Speed", 7, 7},      // the second node does not name the port
        {SETTING_NODE, 4, u"IECOdr", 0, 1},
        {SETTING_NODE, 4, u"1To1Connect", 3, 3},
        {SETTING_NODE, 6, u"IECOdr", 2, 2},
    };
    for (const auto& c : cases)
        EXPECT_EQ(cs.GetIntSetting(c.kind, 1, c.number, c.key, c.def), c.want) << drvfw::Narrow(c.key);

    char buf[42];
    EXPECT_EQ(cs.GetStringSetting(SETTING_PORT, 1, 4, u"Name", 4, buf, "d"), 3);
    EXPECT_STREQ(buf, "abc") << "at most max - 1 bytes and a terminator";
    EXPECT_EQ(cs.GetStringSetting(SETTING_PORT, 1, 4, u"None", 42, buf, "dflt"), 4);
    EXPECT_STREQ(buf, "dflt");

    EXPECT_EQ(cs.GetPortName(1, 1, buf, sizeof buf), 4);
    EXPECT_STREQ(buf, "COM1");
    EXPECT_EQ(cs.GetPortName(1, 2, buf, sizeof buf), 0);

    std::u16string name = u"COM1";
    std::int32_t code = 2;
    const std::uint8_t types[2] = {ARG_WTEXT, ARG_INT};
    const void* args[2] = {name.c_str(), &code};
    cs.ReportMessage(1, 4, 130, 2, types, args);
    auto log = cs.Log();
    ASSERT_EQ(log.size(), 1u);
    EXPECT_EQ(log[0].code, 130);
    EXPECT_EQ(log[0].args, (std::vector<std::string>{"COM1", "2"}));
    EXPECT_TRUE(cs.Log(log[0].seq).empty());
}

// A slave with one 4-word register area (device 0x00) and a 2-word bit area (device 0x80).
class SmallSlave : public CSlavDrv {
public:
    std::uint16_t regs[4] = {};
    std::uint16_t bits[2] = {};
    int IsAccessPossible(CNode*, const TdaAT_Item* item, int size, std::uint32_t count, int) override {
        std::uint32_t words = item->wDevice == 0x00 ? 4 : item->wDevice == 0x80 ? 2 : 0;
        if (!words) return 1;
        if (size != 0) return 4;
        std::uint32_t a = ItemAddress(*item);
        return a + (count ? count : 1) > words ? 2 : 0;
    }
    std::uint16_t* GetDataArea(CNode*, const TdaAT_Item* item) override {
        std::uint16_t* base = item->wDevice == 0x00 ? regs : item->wDevice == 0x80 ? bits : nullptr;
        return base ? base + ItemAddress(*item) : nullptr;
    }
};

TdaAT_Item Item(std::uint16_t device, std::uint32_t address, unsigned bit = 0) {
    TdaAT_Item it{};
    it.wDevice = device;
    it.wAttr = static_cast<std::uint16_t>(bit | (3u << 8));
    SetItemAddress(it, address);
    return it;
}

TEST(SlaveBase, PanelWritesStayInsideTheArea) {
    SmallSlave d;
    const std::uint16_t v[4] = {1, 2, 3, 4};
    auto r2 = Item(0x00, 2);
    EXPECT_TRUE(d.SyncWrite(nullptr, &r2, 2, v));
    EXPECT_EQ(d.regs[3], 2);
    EXPECT_FALSE(d.SyncWrite(nullptr, &r2, 3, v)) << "one word past the end is refused";
    EXPECT_EQ(d.regs[0], 0);

    // 12 bits from word 0 bit 10 reach bit 5 of word 1; the bits around them are kept.
    d.bits[0] = 0x0001;
    d.bits[1] = 0x8000;
    const std::uint16_t ones[2] = {0xFFFF, 0xFFFF};
    auto b10 = Item(0x80, 0, 10);
    EXPECT_TRUE(d.SyncBitWrite(nullptr, &b10, 12, ones));
    EXPECT_EQ(d.bits[0], 0xFC01);
    EXPECT_EQ(d.bits[1], 0x803F);
    // 23 bits from bit 10 would end in a third word: refused by the bit count, although a
    // word count of 23 would not even be looked at this way.
    EXPECT_FALSE(d.SyncBitWrite(nullptr, &b10, 23, ones));
    auto w1 = Item(0x80, 1, 15);
    EXPECT_FALSE(d.SyncBitWrite(nullptr, &w1, 2, ones));
    EXPECT_TRUE(d.SyncBitWrite(nullptr, &w1, 1, ones));

    std::uint16_t out[4] = {};
    auto r0 = Item(0x00, 0);
    EXPECT_TRUE(d.SyncRead(nullptr, &r0, 4, out));
    EXPECT_EQ(out[2], 1);

    ASSERT_TRUE(osSMacquire(d.GetAreaLock(), 0, 0));
    EXPECT_FALSE(osSMacquire(d.GetAreaLock(), 0, 0)) << "the handlers' try fails while the panel holds it";
    osSMrelease(d.GetAreaLock());
}

TEST(PortManager, CopyHasItsOwnReceiveBufferAndSharesTheRecord) {
    CPortManager a;
    ASSERT_TRUE(a.AllocRxBuffer(16));
    int record = 0;
    a.m_pDriverInfo = &record;
    a.m_pRxBuf[0] = 0x55;
    a.m_wRxCount = 1;
    CPortManager b(a);
    EXPECT_NE(b.m_pRxBuf, a.m_pRxBuf);
    EXPECT_EQ(b.m_wRxSize, 16);
    EXPECT_EQ(b.m_wRxCount, 0);
    EXPECT_EQ(b.m_pDriverInfo, &record);
    a.m_wRxCount = 0;
    a.m_pRxBuf[0] = 0;
    b.m_pRxBuf[0] = 0x66;
    EXPECT_EQ(a.m_pRxBuf[0], 0);
}

// Echoes every 4 bytes it collects back on the same port, which shows whose bytes they were.
class EchoSlave : public CSlavDrv {
public:
    int queries = 0;
    int InitializeDriver() override {
        m_wRecvBufferSize = 8;
        m_wSendBufferSize = 8;
        return 1;
    }
    int ReceiveQuery(CPortManager* port, int) override {
        ++queries;
        if (port->m_wRxCount < 4) return 0;
        Transmit(port, port->m_pRxBuf, 4);
        std::memmove(port->m_pRxBuf, port->m_pRxBuf + 4, port->m_wRxCount - 4u);
        port->m_wRxCount = static_cast<std::uint16_t>(port->m_wRxCount - 4);
        return 1;
    }
};

// One port with one node, served by the echo slave.
struct OnePort {
    ComSystem cs;
    EchoSlave drv;
    drvfw::Runtime rt{cs, &drv, 1};
    std::string err;
    OnePort(const std::string& name, std::uint8_t kind, const std::string& device, std::u16string setting) {
        cs.AddPort({1, name, kind, device, {1}, std::move(setting)});
        cs.AddNode({1, u""});
    }
};

// Listening sockets belong in a network namespace of the test's own.
bool PrivateNetwork() {
    if (unshare(CLONE_NEWNET) != 0) return false;
    int s = socket(AF_INET, SOCK_DGRAM, 0);
    if (s < 0) return false;
    ifreq ifr{};
    std::strncpy(ifr.ifr_name, "lo", IFNAMSIZ - 1);
    bool ok = ioctl(s, SIOCGIFFLAGS, &ifr) == 0;
    ifr.ifr_flags = static_cast<short>(ifr.ifr_flags | IFF_UP);
    ok = ok && ioctl(s, SIOCSIFFLAGS, &ifr) == 0;
    close(s);
    return ok;
}

int Connect(std::uint16_t port) {
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

// Reads what arrives within ms; "" when the peer closed and nothing came.
std::string ReadFor(int fd, int ms, bool* closed = nullptr) {
    std::string out;
    if (closed) *closed = false;
    for (int waited = 0; waited < ms; waited += 10) {
        pollfd pf{fd, POLLIN, 0};
        if (poll(&pf, 1, 10) <= 0) continue;
        char buf[64];
        ssize_t n = recv(fd, buf, sizeof buf, 0);
        if (n <= 0) {
            if (closed) *closed = true;
            break;
        }
        out.append(buf, static_cast<std::size_t>(n));
        if (out.size() >= 4) break;
    }
    return out;
}

TEST(RuntimeTcp, ConnectionsKeepTheirOwnBytesAndTheLimitHolds) {
    if (!PrivateNetwork()) GTEST_SKIP() << "no private network namespace here";
    OnePort f("ETH1", PORT_KIND_TCP, "127.0.0.1:0", u"LANType=2\r\nMaxTcpSockets=2");
    drvfw::Runtime& rt = f.rt;
    ASSERT_TRUE(rt.Start(true, &f.err)) << f.err;
    auto st = rt.Status();
    ASSERT_EQ(st.size(), 1u);
    EXPECT_EQ(st[0].state, 5);
    ASSERT_NE(st[0].tcpPort, 0);

    int a = Connect(st[0].tcpPort), b = Connect(st[0].tcpPort);
    ASSERT_GE(a, 0);
    ASSERT_GE(b, 0);
    ASSERT_EQ(send(a, "AB", 2, 0), 2);
    EXPECT_EQ(ReadFor(a, 100), "");
    ASSERT_EQ(send(b, "CD", 2, 0), 2);
    EXPECT_EQ(ReadFor(b, 100), "");
    ASSERT_EQ(send(a, "ab", 2, 0), 2);
    ASSERT_EQ(send(b, "cd", 2, 0), 2);
    EXPECT_EQ(ReadFor(a, 2000), "ABab");
    EXPECT_EQ(ReadFor(b, 2000), "CDcd");

    // With MaxTcpSockets=2 a third connection is still taken; the one idle longest (a, or
    // the first of equals) gives way.
    int c = Connect(st[0].tcpPort);
    ASSERT_GE(c, 0);
    ASSERT_EQ(send(c, "EFGH", 4, 0), 4);
    EXPECT_EQ(ReadFor(c, 2000), "EFGH");
    bool closed = false;
    EXPECT_EQ(ReadFor(a, 2000, &closed), "");
    EXPECT_TRUE(closed) << "the connection idle longest is closed";
    ASSERT_EQ(send(b, "wxyz", 4, 0), 4);
    EXPECT_EQ(ReadFor(b, 2000), "wxyz") << "the other one keeps working";

    close(a);
    close(b);
    close(c);
    rt.Stop();
    EXPECT_EQ(rt.Status()[0].state, 0);
}

// Peers that send part of a request and stop (the echo slave holds fewer than 4 bytes as a
// partial request) never lock others out: at the limit each newcomer is taken in place of the
// connection idle longest, and a partial request idle for more than 10 s is dropped with its
// connection, while an idle connection holding nothing stays. Under the manual clock.
TEST(RuntimeTcp, StalledPeersGiveWay) {
    if (!PrivateNetwork()) GTEST_SKIP() << "no private network namespace here";
    drvfw::UseManualClock(0xFFFFF000u);   // the tick wraps on the way
    OnePort f("ETH1", PORT_KIND_TCP, "127.0.0.1:0", u"LANType=2\r\nMaxTcpSockets=4");
    drvfw::Runtime& rt = f.rt;
    ASSERT_TRUE(rt.Start(false, &f.err)) << f.err;
    const std::uint16_t tcp = rt.Status()[0].tcpPort;
    auto pump = [&](auto done) {
        for (int i = 0; i < 400 && !done(); ++i) rt.Poll(5);
        return done();
    };
    auto connections = [&] { return rt.Status()[0].connections; };
    auto closedByPeer = [](int fd) {
        bool closed = false;
        ReadFor(fd, 2000, &closed);
        return closed;
    };
    auto open = [](int fd) {
        char b;
        return recv(fd, &b, 1, MSG_DONTWAIT) < 0 && errno == EAGAIN;
    };
    int stalled[4];
    for (int i = 0; i < 4; ++i) {   // 1 ms apart: the first is idle longest
        drvfw::AdvanceClockMs(1);
        stalled[i] = Connect(tcp);
        ASSERT_GE(stalled[i], 0);
        const int queries = f.drv.queries;
        ASSERT_EQ(send(stalled[i], "AB", 2, 0), 2);
        ASSERT_TRUE(pump([&] { return f.drv.queries > queries; })) << i;
    }
    EXPECT_EQ(connections(), 4);

    drvfw::AdvanceClockMs(1);
    const int late = Connect(tcp);
    ASSERT_GE(late, 0);
    ASSERT_EQ(send(late, "WXYZ", 4, 0), 4);
    std::string echo;
    EXPECT_TRUE(pump([&] {
        char b[8];
        const ssize_t n = recv(late, b, sizeof b, MSG_DONTWAIT);
        if (n > 0) echo.append(b, static_cast<std::size_t>(n));
        return echo.size() >= 4;
    }));
    EXPECT_EQ(echo, "WXYZ") << "the fifth is served";
    EXPECT_TRUE(closedByPeer(stalled[0])) << "in place of the one idle longest";
    EXPECT_EQ(connections(), 4);

    // stalled[1] sent its bytes 10 000 ms before this point, stalled[2] and [3] later.
    drvfw::AdvanceClockMs(10000 - 3);
    rt.Poll(0);
    EXPECT_EQ(connections(), 4) << "10 s exactly is not over";
    drvfw::AdvanceClockMs(1);
    rt.Poll(0);
    EXPECT_EQ(connections(), 3);
    EXPECT_TRUE(closedByPeer(stalled[1]));
    EXPECT_TRUE(open(stalled[2]));
    drvfw::AdvanceClockMs(5000);
    rt.Poll(0);
    EXPECT_EQ(connections(), 1);
    EXPECT_TRUE(closedByPeer(stalled[3]));
    EXPECT_TRUE(open(late)) << "idle, but holding no partial request";
    ASSERT_EQ(send(late, "1234", 4, 0), 4);
    echo.clear();
    EXPECT_TRUE(pump([&] {
        char b[8];
        const ssize_t n = recv(late, b, sizeof b, MSG_DONTWAIT);
        if (n > 0) echo.append(b, static_cast<std::size_t>(n));
        return echo == "1234";
    }));
    for (int fd : stalled) close(fd);
    close(late);
    rt.Stop();
    drvfw::UseRealClock();
}

TEST(RuntimeSerial, FrameworkReceiveIsBoundedByTheBuffer) {
    auto dev = drvfw::ScriptedDevice::Create("rt-serial");
    OnePort f("COM1", PORT_KIND_SERIAL, "scripted:rt-serial",
              u"Speed=0096\r\nLength=2\r\nParity=1\r\nStop=1\r\nFlow=1\r\nSIOType=1");
    drvfw::Runtime& rt = f.rt;
    EchoSlave& drv = f.drv;
    ASSERT_TRUE(rt.Start(false, &f.err)) << f.err;
    ASSERT_EQ(rt.Status()[0].state, 5);
    EXPECT_EQ(dev->LastConfig().wSpeed, 96);
    EXPECT_EQ(dev->LastConfig().bParity, 0);
    CPortManager* port = rt.Port(0);
    ASSERT_NE(port, nullptr);
    EXPECT_EQ(port->m_wRxSize, 8);

    dev->Push({1, 2, 3, 4, 5, 6});
    rt.Poll(0);
    EXPECT_EQ(dev->TakeWritten(), (std::vector<std::uint8_t>{1, 2, 3, 4}));
    EXPECT_EQ(port->m_wRxCount, 2);
    int before = drv.queries;
    rt.Poll(0);
    EXPECT_EQ(drv.queries, before + 1) << "pending bytes are offered again with count 0";

    // Twenty bytes into an 8-byte buffer: everything beyond the room is dropped, never written
    // past it (the echo drains 4 per call, so the buffer never holds more than 8).
    dev->Push(std::vector<std::uint8_t>(20, 0xEE));
    for (int i = 0; i < 10; ++i) rt.Poll(0);
    EXPECT_LE(port->m_wRxCount, 8);
    rt.Stop();
    EXPECT_FALSE(dev->IsOpen());
}

// A speed the line cannot run at, or a Length that names no data bits, opens nothing
// (message 9); Length 1 and 2 give 7 and 8 data bits.
TEST(RuntimeSerial, UnsupportedSpeedOrLengthDoesNotOpen) {
    struct Case {
        const char16_t* setting;
        int dataBits;   // 0: the port stays closed
    };
    const Case cases[] = {
        {u"Speed=0000\r\nLength=2", 0},
        {u"Speed=0096", 0},
        {u"Speed=0096\r\nLength=0", 0},
        {u"Speed=0096\r\nLength=3", 0},
        {u"Speed=0096\r\nLength=1", 7},
        {u"Speed=0096\r\nLength=2", 8},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(drvfw::Narrow(c.setting));
        auto dev = drvfw::ScriptedDevice::Create("rt-speed");
        OnePort f("COM1", PORT_KIND_SERIAL, "scripted:rt-speed", c.setting);
        drvfw::Runtime& rt = f.rt;
        ASSERT_TRUE(rt.Start(false, &f.err)) << f.err;
        EXPECT_EQ(rt.Status()[0].state, c.dataBits ? 5 : 0);
        EXPECT_EQ(dev->IsOpen(), c.dataBits != 0);
        auto log = f.cs.Log();
        if (c.dataBits) {
            EXPECT_EQ(dev->LastConfig().bDataBits, c.dataBits);
            EXPECT_TRUE(log.empty());
        } else {
            ASSERT_EQ(log.size(), 1u);
            EXPECT_EQ(log[0].code, 9);
            EXPECT_EQ(log[0].args, (std::vector<std::string>{"COM1"}));
        }
        rt.Stop();
    }
}

}  // namespace

namespace {

// Refuses the second port; counts what was set up and taken down.
class RefusingSlave : public CSlavDrv {
public:
    int portsUp = 0, portsDown = 0;
    int InitializePortMgrInDriver(CPortManager* port) override {
        if (port->m_dwPortNo == 2) return 0;
        port->m_pDriverInfo = new int(7);
        ++portsUp;
        return 1;
    }
    void ShutdownPortMgrInDriver(CPortManager* port) override {
        if (!port->m_pDriverInfo) return;
        delete static_cast<int*>(port->m_pDriverInfo);
        ++portsDown;
    }
};

TEST(RuntimeLifeCycle, FailedStartStillShutsDownWhatWasSetUp) {
    ComSystem cs;
    cs.AddPort({1, "ETH1", PORT_KIND_TCP, "127.0.0.1:0", {1}, u""});
    cs.AddPort({2, "ETH2", PORT_KIND_TCP, "127.0.0.1:0", {2}, u""});
    cs.AddNode({1, u""});
    cs.AddNode({2, u""});
    RefusingSlave drv;
    {
        drvfw::Runtime rt(cs, &drv, 1);
        std::string err;
        EXPECT_FALSE(rt.Start(true, &err));
        EXPECT_FALSE(err.empty());
        EXPECT_EQ(drv.portsUp, 1);
        EXPECT_EQ(drv.portsDown, 0);
    }
    EXPECT_EQ(drv.portsDown, 1) << "the first port's record is freed although the start failed";
}

}  // namespace
