// The layer's operating-system services: the manual clock and the one-count timers that
// follow it, semaphores, the scripted serial device, and a real pseudo-terminal through
// termios with the reader thread feeding the receive filter.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include "platform/drvfw/os.h"
#include "platform/drvfw/runtime.h"
#include "platform/drvfw/testing.h"

namespace {

// Exercises the layer's operating-system calls from the caller's side. The fixture freezes time,
// so its tests move the clock by hand and can expect exact expiry counts, while the real timer,
// semaphore and pseudo-terminal tests depend on other threads and wait with bounded loops or
// timeouts. Serial tests map a port name, open it, configure it and install a filter record; from
// then on received bytes reach that record instead of a read call, until the handle is closed. The
// clock, the timer limit and the port map are shared by the whole process, so tests put them back
// when they finish.
class ManualClock : public ::testing::Test {
protected:
    // Sixteen ticks below the 32-bit wrap, so even a short advance crosses zero.
    void SetUp() override { drvfw::UseManualClock(0xFFFFFFF0u); }
    // GoogleTest runs this after a failed ASSERT too, so neither the limit nor the frozen clock
    // reaches RealTimer, which needs time to pass by itself.
    void TearDown() override {
        drvfw::SetTimerLimit(-1);
        drvfw::UseRealClock();
    }
};

struct Rearming {
    int expiries = 0;
    bool rearm = true;
    static void Cb(std::int8_t id, void* arg) {
        auto* self = static_cast<Rearming*>(arg);
        ++self->expiries;
        // Starting a timer from its own callback has to work, and the new count must expire within
        // the same clock advance if time remains.
        if (self->rearm) osUTstartTimer(id, 1);
    }
};

TEST_F(ManualClock, TickWrapsAndDifferenceStaysRight) {
    std::uint32_t t0 = osTMgetTick();
    EXPECT_EQ(t0, 0xFFFFFFF0u);
    drvfw::AdvanceClockMs(32);
    EXPECT_EQ(osTMgetTick(), 0x10u);
    // Unsigned subtraction survives the wrap: 0x10 - 0xFFFFFFF0 is 0x20, or 32, modulo 2^32.
    EXPECT_EQ(osTMtimeDifference(t0, osTMgetTick()), 32u);
    EXPECT_EQ(osUTtime(), osTMgetTick());
}

TEST_F(ManualClock, TimersCountTenthsOfMillisecondsAndStopWhenUnregistered) {
    Rearming r;
    std::int8_t id = osUTregisterTimer(&Rearming::Cb, &r);
    ASSERT_GE(id, 0);
    EXPECT_EQ(r.expiries, 0) << "a registered timer does not run before it is started";
    ASSERT_TRUE(osUTstartTimer(id, 1));
    drvfw::AdvanceClockMs(1);
    EXPECT_EQ(r.expiries, 10);   // re-armed with 1 at every expiry: one count per 100 us

    // The last expiry armed the timer once more, so this cancels a count that is pending.
    osUTstopTimer(id);
    drvfw::AdvanceClockMs(1);
    EXPECT_EQ(r.expiries, 10);

    r.rearm = false;
    // Five counts are 500 us: nothing happens after 400 us, and the next 100 us brings the single
    // expiry.
    osUTstartTimer(id, 5);
    drvfw::AdvanceClockUs(400);
    EXPECT_EQ(r.expiries, 10);
    drvfw::AdvanceClockUs(100);
    EXPECT_EQ(r.expiries, 11);
    drvfw::AdvanceClockMs(2);
    EXPECT_EQ(r.expiries, 11) << "a timer runs once per start";

    // Unregistering while a count is pending must drop it, so the total stays at 11.
    r.rearm = true;
    osUTstartTimer(id, 1);
    ASSERT_TRUE(osUTunregisterTimer(id));
    drvfw::AdvanceClockMs(1);
    EXPECT_EQ(r.expiries, 11);
    EXPECT_FALSE(osUTstartTimer(id, 1)) << "an unregistered id is dead";
}

TEST_F(ManualClock, RegistrationFailsWithBitSevenAtTheLimit) {
    int before = drvfw::RegisteredTimerCount();
    // Timers registered elsewhere count too, so the limit is set relative to them and leaves room
    // for exactly one more.
    drvfw::SetTimerLimit(before + 1);
    Rearming r;
    std::int8_t a = osUTregisterTimer(&Rearming::Cb, &r);
    std::int8_t b = osUTregisterTimer(&Rearming::Cb, &r);
    EXPECT_GE(a, 0);
    // The id is a signed 8-bit value, so bit 7 set is the same as negative, which is what the GE 0
    // checks on other ids rely on.
    EXPECT_NE(static_cast<std::uint8_t>(b) & 0x80, 0);
    osUTunregisterTimer(a);
    EXPECT_EQ(drvfw::RegisteredTimerCount(), before);
}

TEST(RealTimer, RunsOnTheTimerThreadAndCatchesUp) {
    struct Counting {
        // Atomic because the timer thread increments it while the test thread reads it.
        std::atomic<int> expiries{0};
        static void Cb(std::int8_t id, void* arg) {
            ++static_cast<Counting*>(arg)->expiries;
            osUTstartTimer(id, 1);
        }
    } r;
    std::int8_t id = osUTregisterTimer(&Counting::Cb, &r);
    ASSERT_GE(id, 0);
    const auto start = std::chrono::steady_clock::now();
    osUTstartTimer(id, 1);
    // 300 counts are 30 ms; a loaded machine may take longer to get there,
    // but the catch-up never runs the count ahead of the time gone by.
    const auto deadline = start + std::chrono::seconds(10);
    while (r.expiries < 300 && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    // The count is sampled before the elapsed time, so expiries between the two reads cannot make
    // the timer look ahead of the clock.
    const int n = r.expiries;
    // Microseconds over 100 gives timer counts: 30 ms is 30000 us, or 300. The 20 allowed below is
    // 2 ms of slack.
    const auto tenths = std::chrono::duration_cast<std::chrono::microseconds>(
                            std::chrono::steady_clock::now() - start).count() / 100;
    osUTunregisterTimer(id);
    EXPECT_GE(n, 300) << "the timer runs";
    EXPECT_LE(n, tenths + 20) << "never ahead of the clock";
    const int after = r.expiries;
    // A timer still running would add about 50 expiries in this time.
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
    EXPECT_EQ(r.expiries, after) << "no callback after unregistering";
}

TEST(Semaphore, TryTimedWaitAndRelease) {
    OS_SEM s = osSMcreate(1);
    EXPECT_TRUE(osSMacquire(s, 0, 0));
    EXPECT_FALSE(osSMacquire(s, 0, 0)) << "binary: a second take fails";
    auto t0 = std::chrono::steady_clock::now();
    EXPECT_FALSE(osSMacquire(s, 30, 0));
    // The bound is 5 ms under the requested 30, which tolerates a slightly early wake-up.
    EXPECT_GE(std::chrono::steady_clock::now() - t0, std::chrono::milliseconds(25));
    // The release comes from a thread that never acquired the semaphore, so it must not be tied to
    // an owner as a mutex is.
    std::thread rel([s] {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        osSMrelease(s);
    });
    EXPECT_TRUE(osSMacquire(s, 2000, 0));
    // Joined before the delete, so the release has returned before the semaphore goes away.
    rel.join();
    osSMdelete(s);
}

TEST(Utoi, ParsesLikeTheSettingsExpect) {
    // Leading zeros do not mean octal, parsing stops at the first character that is no digit, and
    // a value too large saturates at 0x7FFFFFFF.
    struct Case {
        const char16_t* text;
        int value;
    } cases[] = {{u"0096", 96}, {u"001", 1}, {u"12ab", 12}, {u"", 0}, {u"x5", 0}, {u"-3", -3},
                 {u" 7", 7}, {u"99999999999", 0x7FFFFFFF}};
    for (const auto& c : cases) EXPECT_EQ(osUTutoi(c.text), c.value) << drvfw::Narrow(c.text);
    EXPECT_EQ(osUTutoi(nullptr), 0);
}

// A filter record the way drivers lay theirs out: the framework part first.
struct Capture {
    // Must stay the first member: Filter gets a pointer to this part and casts it back to the
    // whole Capture.
    _ComFilterInfoST head{};
    std::atomic<int> n{0};
    std::uint8_t bytes[256]{};
    std::uint16_t status[256]{};
    static int Filter(_ComFilterInfoST* rec) {
        auto* c = reinterpret_cast<Capture*>(rec);
        int i = c->n.load();
        // Bytes past 256 are dropped. The count is stored only after the byte and its status, so a
        // thread that sees n also sees the n entries below it. Load and store are separate steps,
        // so only one thread may deliver at a time.
        if (i < 256) {
            c->bytes[i] = static_cast<std::uint8_t>(rec->wData);
            c->status[i] = rec->wStatus;
            c->n.store(i + 1);
        }
        return 1;
    }
};

TEST(ScriptedSerial, OpenFilterReadWriteAndClose) {
    auto dev = drvfw::ScriptedDevice::Create("os-test");
    drvfw::MapPort("COM7", "scripted:os-test");
    EXPECT_EQ(osSDopenEx("COM8:", 1), 0u) << "unmapped name";
    std::uint32_t h = osSDopenEx("COM7:", 1);
    ASSERT_NE(h, 0u);
    EXPECT_EQ(osSDopenEx("COM7:", 1), 0u) << "a device opens once";

    SIO_CONFIG cfg{96, 262, 524, 0, 0, 0, 8, 0, 3};
    EXPECT_TRUE(osSDconfigureSioConfig(h, &cfg));
    EXPECT_EQ(dev->LastConfig().wSpeed, 96);
    SIO_CONFIG bad = cfg;
    bad.wSpeed = 0;
    EXPECT_FALSE(osSDconfigureSioConfig(h, &bad)) << "speed 0 is refused, not divided by";

    // Without a filter, bytes wait for osSDreadEx.
    dev->Push({1, 2, 3});
    std::uint8_t buf[8];
    std::uint32_t got = 0;
    ASSERT_TRUE(osSDreadEx(h, buf, sizeof buf, &got, 0));
    EXPECT_EQ(got, 3u);
    EXPECT_EQ(buf[2], 3);

    Capture cap;
    cap.head.pfnFilter = &Capture::Filter;
    ASSERT_TRUE(osSDsetComFilter(h, &cap.head));
    EXPECT_NE(cap.head.pfnRxPending, nullptr);
    dev->Push({0x11, 0x22}, SIO_LS_DATA);
    dev->Push({0x33}, SIO_LS_DATA | SIO_LS_PARITY);
    // Checked without waiting: the scripted device calls the filter inside Push, once per byte,
    // with that push's status.
    ASSERT_EQ(cap.n.load(), 3);
    EXPECT_EQ(cap.bytes[1], 0x22);
    EXPECT_EQ(cap.status[2], SIO_LS_DATA | SIO_LS_PARITY);

    std::uint32_t written = 0;
    const std::uint8_t out[] = {9, 8, 7, 6};
    EXPECT_TRUE(osSDwrite(h, out, 4, &written));
    EXPECT_EQ(written, 4u);
    dev->SetWriteLimit(3);
    EXPECT_FALSE(osSDwrite(h, out, 4, &written)) << "a short write is a failure";
    EXPECT_EQ(written, 3u);
    // The three bytes accepted by the short write were sent all the same, giving 4 + 3 = 7.
    EXPECT_EQ(dev->TakeWritten(), (std::vector<std::uint8_t>{9, 8, 7, 6, 9, 8, 7}));

    std::int32_t v = 0;
    dev->SetFifoSize(0);
    EXPECT_TRUE(osSDcontrol(h, SD_CTL_FIFO_SIZE, &v));
    EXPECT_EQ(v, 0);
    dev->SetIdleBits(-1);
    EXPECT_FALSE(osSDcontrol(h, SD_CTL_IDLE_BITS, &v));
    OS_RXTIMEOUT_QUERY q{};
    dev->SetRxTimeoutAnswer(1);
    ASSERT_TRUE(osSDcontrol(h, SD_CTL_RX_TIMEOUT_QUERY, &q));
    // The control call hands back a function and its context, and the answer comes from calling
    // it.
    EXPECT_EQ(q.fn(q.ctx, 1), 1);

    ASSERT_TRUE(osSDclose(h));
    dev->Push({0x44});
    EXPECT_EQ(cap.n.load(), 3) << "no filter call after close";
    EXPECT_FALSE(osSDwrite(h, out, 1, &written)) << "a closed handle is dead";
    std::uint32_t h2 = osSDopenEx("COM7:", 1);
    EXPECT_NE(h2, 0u);
    EXPECT_NE(h2, h) << "handles are never reused";
    osSDclose(h2);
    drvfw::ClearPortMap();
}

TEST(PtySerial, ReaderThreadFeedsTheFilterAndWritesArrive) {
    int master = -1, slave = -1;
    char name[128] = {};
    ASSERT_EQ(openpty(&master, &slave, name, nullptr, nullptr), 0);
    close(slave);   // the layer opens it by path, as it would a socat link
    drvfw::MapPort("COM9", name);
    std::uint32_t h = osSDopenEx("COM9:", 1);
    ASSERT_NE(h, 0u);
    SIO_CONFIG cfg{96, 262, 524, 0, 0, 0, 8, 0, 3};
    ASSERT_TRUE(osSDconfigureSioConfig(h, &cfg));
    // Starting at -1 shows that the calls really stored the expected 1 and 0.
    std::int32_t fifo = -1, idle = -1;
    EXPECT_TRUE(osSDcontrol(h, SD_CTL_FIFO_SIZE, &fifo));
    EXPECT_TRUE(osSDcontrol(h, SD_CTL_IDLE_BITS, &idle));
    EXPECT_EQ(fifo, 1);
    EXPECT_EQ(idle, 0);

    Capture cap;
    cap.head.pfnFilter = &Capture::Filter;
    ASSERT_TRUE(osSDsetComFilter(h, &cap.head));
    // 0x03 is the usual interrupt character, so all eight bytes arrive only if the terminal is in
    // raw mode.
    const std::uint8_t in[] = {0x01, 0x03, 0x00, 0x00, 0x00, 0x0A, 0xC5, 0xCD};
    ASSERT_EQ(write(master, in, sizeof in), static_cast<ssize_t>(sizeof in));
    // The filter runs on the reader thread, so poll for up to about one second.
    for (int i = 0; i < 200 && cap.n.load() < 8; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    ASSERT_EQ(cap.n.load(), 8);
    EXPECT_EQ(cap.bytes[7], 0xCD);
    EXPECT_EQ(cap.status[0], SIO_LS_DATA);

    const std::uint8_t out[] = {0x01, 0x83, 0x02, 0xC0, 0xF1};
    std::uint32_t written = 0;
    ASSERT_TRUE(osSDwrite(h, out, sizeof out, &written));
    std::uint8_t back[16];
    std::size_t have = 0;
    // The reply may come in pieces, so they are gathered for up to about two seconds. Echoed input
    // would show up here as extra bytes.
    for (int i = 0; i < 100 && have < sizeof out; ++i) {
        pollfd pf{master, POLLIN, 0};
        if (poll(&pf, 1, 20) > 0) {
            ssize_t n = read(master, back + have, sizeof back - have);
            if (n > 0) have += static_cast<std::size_t>(n);
        }
    }
    ASSERT_EQ(have, sizeof out);
    EXPECT_EQ(back[1], 0x83);
    // Closing ends the filter calls while cap still exists.
    EXPECT_TRUE(osSDclose(h));
    close(master);
    drvfw::ClearPortMap();
}

}  // namespace
