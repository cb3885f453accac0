// Time, one-count timers, semaphores, threads, sockets and the interrupt lock of the layer.
// The clock can be switched to a manual one for deterministic tests; the one-count timers
// then fire only when a test advances that clock.
#include "platform/drvfw/os.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <pthread.h>
#include <sys/select.h>
#include <sys/socket.h>
#include <time.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <thread>

#include "platform/drvfw/testing.h"

namespace {

// While set, NowMs reads the manual fields, the timer thread parks and osTMsleep returns at once.
std::atomic<bool> g_manual{false};
std::atomic<std::uint64_t> g_manualUnits{0};   // 100 us units since the manual start
std::atomic<std::uint32_t> g_manualStartMs{0};

std::uint64_t MonoNs() {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<std::uint64_t>(ts.tv_sec) * 1000000000ull + static_cast<std::uint64_t>(ts.tv_nsec);
}

std::uint32_t NowMs() {
    if (g_manual.load(std::memory_order_acquire))
        return g_manualStartMs.load() + static_cast<std::uint32_t>(g_manualUnits.load() / 10);
    // The cast wraps to 0 after 2^32 ms, about 49.7 days, so ticks must be compared by difference
    // and not by size.
    return static_cast<std::uint32_t>(MonoNs() / 1000000ull);
}

// ---- one-count timers ----------------------------------------------------------------------
// One registry for the process. Callbacks run with the registry lock held (recursive, so a
// callback may stop and start timers), never inside the interrupt lock, so that a driver may
// start or stop timers while it holds the interrupt lock.
constexpr int kMaxTimers = 64;
struct TimerSlot {
    bool used = false;
    bool armed = false;
    std::uint32_t remaining = 0;
    OS_TIMER_CB cb = nullptr;
    void* arg = nullptr;
};
std::recursive_mutex g_timerMu;
// The _any variant is needed because std::condition_variable waits only on a lock over std::mutex,
// not over a recursive one.
std::condition_variable_any g_timerCv;
TimerSlot g_timers[kMaxTimers];
int g_timerLimit = -1;
// Must equal the number of slots with armed set. The timer thread sleeps while it is 0, so each
// change of armed has to adjust it under g_timerMu.
int g_armedCount = 0;
std::thread g_timerThread;
// Also serves as the stop request: the reaper clears it and TimerThreadMain returns when it sees
// that.
bool g_timerThreadRunning = false;

// One 100 us step for every armed timer; expiries fire in id order.
void StepTimersLocked() {
    for (int i = 0; i < kMaxTimers; ++i) {
        TimerSlot& t = g_timers[i];
        if (!t.used || !t.armed) continue;
        // A count of 3 goes to 2, then 1, and fires on the third step.
        if (t.remaining > 1) {
            --t.remaining;
            continue;
        }
        // Disarmed and uncounted before the callback, so the callback can start its own timer
        // again and have it counted correctly. A timer it starts with a higher id is still reached
        // in this same pass; one with a lower or equal id waits for the next step.
        t.armed = false;
        --g_armedCount;
        t.cb(static_cast<std::int8_t>(i), t.arg);
    }
}

void TimerThreadMain() {
    pthread_setname_np(pthread_self(), "drvfw-timer");
    std::unique_lock<std::recursive_mutex> lk(g_timerMu);
    std::uint64_t next = MonoNs();
    for (;;) {
        // Tested in a loop because wakeups may be spurious, and a notify can also come from a
        // switch to the manual clock, which must keep the thread parked.
        while (g_timerThreadRunning && (g_armedCount == 0 || g_manual.load())) {
            g_timerCv.wait(lk);
            // Restarts the schedule at the present, so that the idle time is not taken for missed
            // steps.
            next = MonoNs();
        }
        if (!g_timerThreadRunning) return;
        next += 100000;
        // Released for the sleep so that other threads can start and stop timers meanwhile; the
        // conditions are therefore checked again after locking.
        lk.unlock();
        timespec ts{static_cast<time_t>(next / 1000000000ull), static_cast<long>(next % 1000000000ull)};
        while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &ts, nullptr) == EINTR) {
        }
        lk.lock();
        // Catch up on missed steps, but never spin through more than 100 ms of them.
        std::uint64_t now = MonoNs();
        // One step is due for the deadline just reached, plus one for each full 100 us beyond it.
        // Waking 350 us late gives late = 3, next moves on by 300 us and 4 steps run, which leaves
        // the 50 us remainder in the schedule.
        int steps = 1;
        if (now > next + 100000) {
            std::uint64_t late = (now - next) / 100000;
            if (late > 1000) {
                next = now;
                late = 1000;
            } else {
                next += late * 100000;
            }
            steps += static_cast<int>(late);
        }
        // The armed count and the clock mode are checked before each step because a callback can
        // stop the last timer or switch the clock.
        for (int s = 0; s < steps && g_armedCount > 0 && !g_manual.load(); ++s) StepTimersLocked();
    }
}

void EnsureTimerThreadLocked() {
    if (g_timerThreadRunning) return;
    g_timerThreadRunning = true;
    g_timerThread = std::thread(TimerThreadMain);
}

// Stops the timer thread at process exit. The object is defined after the timer state in this file
// and is thus destroyed before it, while the mutex and the thread object still exist; destroying a
// joinable std::thread would terminate the process.
struct TimerThreadReaper {
    ~TimerThreadReaper() {
        std::thread t;
        {
            std::lock_guard<std::recursive_mutex> lk(g_timerMu);
            if (!g_timerThreadRunning) return;
            g_timerThreadRunning = false;
            g_timerCv.notify_all();
            // Moved out so that the join happens without the lock, which the thread needs to wake
            // up and return. Joining under the lock would deadlock.
            t = std::move(g_timerThread);
        }
        if (t.joinable()) t.join();
    }
} g_timerReaper;

// Call with g_timerMu held. The range test must come first, as it guards the index into g_timers.
bool ValidTimer(std::int8_t id) { return id >= 0 && id < kMaxTimers && g_timers[id].used; }

// ---- interrupt lock --------------------------------------------------------------------------
std::recursive_mutex g_intMu;
// How many times this thread holds g_intMu; it lets intUnlock detect a call without a matching
// intLock.
thread_local int t_intDepth = 0;

}  // namespace

std::uint32_t osTMgetTick() { return NowMs(); }
// Unsigned subtraction stays right across the wrap of the tick: from 0xFFFFFFF0 to 0x10 gives 32
// ms.
std::uint32_t osTMtimeDifference(std::uint32_t from, std::uint32_t to) { return to - from; }
std::uint32_t osUTtime() { return NowMs(); }

void osTMsleep(std::uint32_t ms) {
    if (g_manual.load()) return;   // tests move the manual clock themselves
    // An absolute deadline, so that a sleep resumed after a signal does not grow longer.
    std::uint64_t until = MonoNs() + std::uint64_t{ms} * 1000000ull;
    timespec ts{static_cast<time_t>(until / 1000000000ull), static_cast<long>(until % 1000000000ull)};
    while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &ts, nullptr) == EINTR) {
    }
}

// Takes the lowest free slot and gives its id, 0 to 63, or -1 without a callback, at the test
// limit or with all slots taken. The timer stays unarmed until osUTstartTimer.
std::int8_t osUTregisterTimer(OS_TIMER_CB cb, void* arg) {
    if (!cb) return -1;
    std::lock_guard<std::recursive_mutex> lk(g_timerMu);
    int used = 0;
    for (const auto& t : g_timers) used += t.used ? 1 : 0;
    if (g_timerLimit >= 0 && used >= g_timerLimit) return -1;
    for (int i = 0; i < kMaxTimers; ++i) {
        if (g_timers[i].used) continue;
        g_timers[i] = TimerSlot{true, false, 0, cb, arg};
        return static_cast<std::int8_t>(i);
    }
    return -1;
}

int osUTstartTimer(std::int8_t id, std::uint32_t counts) {
    std::lock_guard<std::recursive_mutex> lk(g_timerMu);
    if (!ValidTimer(id)) return 0;
    TimerSlot& t = g_timers[id];
    // Restarting an armed timer replaces its remaining count and must not count it twice.
    if (!t.armed) ++g_armedCount;
    t.armed = true;
    // 0 is treated as 1, so the timer fires on the next step and not from within this call.
    t.remaining = counts == 0 ? 1 : counts;
    if (!g_manual.load()) {
        EnsureTimerThreadLocked();
        g_timerCv.notify_all();
    }
    return 1;
}

// Takes the lock that callbacks run under, so a call from another thread waits for a running
// callback, and after it returns the timer stays silent until started again. Stopping an unarmed
// timer also gives 1.
int osUTstopTimer(std::int8_t id) {
    std::lock_guard<std::recursive_mutex> lk(g_timerMu);
    if (!ValidTimer(id)) return 0;
    if (g_timers[id].armed) --g_armedCount;
    g_timers[id].armed = false;
    return 1;
}

// Once this returns to a thread outside the callback, the registry no longer uses arg. The id may
// be handed out again by the next registration, so the caller must drop it.
int osUTunregisterTimer(std::int8_t id) {
    std::lock_guard<std::recursive_mutex> lk(g_timerMu);
    if (!ValidTimer(id)) return 0;
    if (g_timers[id].armed) --g_armedCount;
    g_timers[id] = TimerSlot{};
    return 1;
}

// Parses leading decimal digits after blanks and one optional sign: " -12ab" gives -12, and a text
// without digits or a null pointer gives 0.
int osUTutoi(const char16_t* text) {
    if (!text) return 0;
    while (*text == u' ' || *text == u'\t') ++text;
    bool neg = false;
    if (*text == u'-' || *text == u'+') neg = *text++ == u'-';
    long long v = 0;
    while (*text >= u'0' && *text <= u'9') {
        v = v * 10 + (*text++ - u'0');
        // Clamping within the loop keeps v * 10 far inside long long however many digits follow.
        // Results thus stay within -2147483647 to 2147483647.
        if (v > 0x7FFFFFFFll) v = 0x7FFFFFFFll;
    }
    return static_cast<int>(neg ? -v : v);
}

// ---- semaphores ------------------------------------------------------------------------------
struct OsSemaphore {
    std::mutex mu;
    std::condition_variable cv;
    // A flag and not a count: releasing twice still lets just one acquire through. No owner is
    // recorded, so a thread other than the acquirer may release.
    bool free = true;
};

OS_SEM osSMcreate(int initiallyFree) {
    auto* s = new OsSemaphore;
    s->free = initiallyFree != 0;
    return s;
}
void osSMdelete(OS_SEM s) { delete s; }

// With ms 0 this only tries and does not wait for a release. Gives 1 when taken, 0 on timeout or a
// null semaphore.
int osSMacquire(OS_SEM s, std::uint32_t ms, int /*flag*/) {
    if (!s) return 0;
    std::unique_lock<std::mutex> lk(s->mu);
    if (!s->free && ms > 0)
        s->cv.wait_for(lk, std::chrono::milliseconds(ms), [s] { return s->free; });
    if (!s->free) return 0;
    s->free = false;
    return 1;
}

void osSMrelease(OS_SEM s) {
    if (!s) return;
    {
        std::lock_guard<std::mutex> lk(s->mu);
        s->free = true;
    }
    s->cv.notify_one();
}

// ---- threads ---------------------------------------------------------------------------------
struct OsThread {
    std::thread th;
    std::mutex mu;
    std::condition_variable cv;
    bool done = false;
    bool abandoned = false;
};

namespace {
struct ThreadStart {
    OsThread* t;
    void (*entry)(void*);
    void* arg;
    std::string name;
};

// Tests hold threads back before their entry runs (a thread that starts late) and count the
// threads that have not ended.
std::mutex g_threadMu;
std::condition_variable g_threadCv;
bool g_holdThreads = false;
int g_liveThreads = 0;

void ThreadMain(ThreadStart start) {
    if (!start.name.empty()) {
        // Linux limits a thread name to 15 characters plus the terminator and rejects longer ones,
        // so the name is cut instead of lost.
        std::string n = start.name.substr(0, 15);
        pthread_setname_np(pthread_self(), n.c_str());
    }
    {
        std::unique_lock<std::mutex> lk(g_threadMu);
        g_threadCv.wait(lk, [] { return !g_holdThreads; });
    }
    start.entry(start.arg);
    {
        // Counted out before done is set, so after a successful osTHjoin LiveThreadCount no longer
        // includes this thread.
        std::lock_guard<std::mutex> lk(g_threadMu);
        --g_liveThreads;
    }
    OsThread* t = start.t;
    bool freeSelf;
    {
        std::lock_guard<std::mutex> lk(t->mu);
        t->done = true;
        freeSelf = t->abandoned;
    }
    t->cv.notify_all();
    if (freeSelf) delete t;   // detached by osTHdelete: nobody else holds it
}
}  // namespace

OS_THREAD osTHcreate(const char* name, int /*priority*/, void (*entry)(void*), void* arg,
                     const char* /*priorityKey*/, bool /*flag*/) {
    if (!entry) return nullptr;
    auto* t = new OsThread;
    {
        std::lock_guard<std::mutex> lk(g_threadMu);
        // Counted before the thread exists, since a short entry could otherwise reach its
        // decrement first. The catch block takes the count back when the start fails.
        ++g_liveThreads;
    }
    try {
        t->th = std::thread(ThreadMain, ThreadStart{t, entry, arg, name ? name : ""});
    } catch (...) {
        delete t;
        std::lock_guard<std::mutex> lk(g_threadMu);
        --g_liveThreads;
        return nullptr;
    }
    return t;
}

// Waits up to ms for the entry to return. On 0 the thread still runs and the handle stays usable
// for another try; on 1 the record still has to be given to osTHdelete.
int osTHjoin(OS_THREAD t, std::uint32_t ms) {
    if (!t) return 0;
    {
        std::unique_lock<std::mutex> lk(t->mu);
        if (!t->cv.wait_for(lk, std::chrono::milliseconds(ms), [t] { return t->done; })) return 0;
    }
    if (t->th.joinable()) t->th.join();
    return 1;
}

void osTHdelete(OS_THREAD t) {
    if (!t) return;
    bool ended;
    {
        std::lock_guard<std::mutex> lk(t->mu);
        ended = t->done;
        if (!ended) t->abandoned = true;
    }
    if (ended) {
        if (t->th.joinable()) t->th.join();
        delete t;
    } else {
        t->th.detach();
    }
}

// ---- sockets ---------------------------------------------------------------------------------
int osSKselect(int fd, int forWrite, std::uint32_t ms) {
    // FD_SET on a descriptor of FD_SETSIZE or more would write outside the set.
    if (fd < 0 || fd >= FD_SETSIZE) return -1;
    fd_set set;
    FD_ZERO(&set);
    FD_SET(fd, &set);
    // 1500 ms becomes 1 s and 500000 us; select requires the microsecond part to stay below one
    // second.
    timeval tv{static_cast<time_t>(ms / 1000), static_cast<suseconds_t>((ms % 1000) * 1000)};
    int r = forWrite ? select(fd + 1, nullptr, &set, nullptr, &tv)
                     : select(fd + 1, &set, nullptr, nullptr, &tv);
    if (r > 0 && !FD_ISSET(fd, &set)) return 0;
    return r;
}

// May send fewer than n bytes, so the caller has to compare the result with n. MSG_NOSIGNAL turns
// a connection closed by the peer into an error result instead of a SIGPIPE that would end the
// process.
int osSKsend(int fd, const void* p, int n) {
    if (fd < 0 || n < 0) return -1;
    ssize_t r;
    do {
        r = send(fd, p, static_cast<size_t>(n), MSG_NOSIGNAL);
    } while (r < 0 && errno == EINTR);
    return static_cast<int>(r);
}

// ip and port are in host order and are converted here.
int osSKsendToIP(int fd, const void* p, int n, std::uint32_t ip, std::uint16_t port) {
    if (fd < 0 || n < 0) return -1;
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(ip);
    a.sin_port = htons(port);
    return static_cast<int>(sendto(fd, p, static_cast<size_t>(n), MSG_NOSIGNAL,
                                   reinterpret_cast<const sockaddr*>(&a), sizeof a));
}

// ---- interrupt lock --------------------------------------------------------------------------
int intLock() {
    g_intMu.lock();
    return ++t_intDepth;
}

void intUnlock(int /*key*/) {
    if (t_intDepth == 0) return;   // unbalanced: never unlock what this thread does not hold
    --t_intDepth;
    g_intMu.unlock();
}

// ---- test clock ------------------------------------------------------------------------------
namespace drvfw {

// Armed timers keep their remaining counts across the switch and go on only with AdvanceClockUs.
void UseManualClock(std::uint32_t startMs) {
    std::lock_guard<std::recursive_mutex> lk(g_timerMu);
    g_manualStartMs.store(startMs);
    g_manualUnits.store(0);
    g_manual.store(true, std::memory_order_release);
    g_timerCv.notify_all();
}

void UseRealClock() {
    std::lock_guard<std::recursive_mutex> lk(g_timerMu);
    g_manual.store(false, std::memory_order_release);
    g_timerCv.notify_all();
}

bool ManualClockOn() { return g_manual.load(); }
std::uint64_t ManualClockUnits() { return g_manualUnits.load(); }

void AdvanceClockUs(std::uint64_t us) {
    // A rest below 100 us is dropped, not carried over: 250 us makes 2 steps.
    std::uint64_t steps = us / 100;
    for (std::uint64_t i = 0; i < steps; ++i) {
        std::lock_guard<std::recursive_mutex> lk(g_timerMu);
        // The clock moves before the timers are stepped, so a callback that reads the tick sees
        // the time of its own expiry.
        g_manualUnits.fetch_add(1);
        if (g_armedCount > 0) StepTimersLocked();
    }
}

// Affects threads that have not yet reached their entry; running ones go on. Held threads already
// count as live.
void HoldThreadStarts(bool hold) {
    {
        std::lock_guard<std::mutex> lk(g_threadMu);
        g_holdThreads = hold;
    }
    g_threadCv.notify_all();
}

int LiveThreadCount() {
    std::lock_guard<std::mutex> lk(g_threadMu);
    return g_liveThreads;
}

// A negative limit removes the cap. Timers registered earlier are kept even when they exceed the
// new limit.
void SetTimerLimit(int limit) {
    std::lock_guard<std::recursive_mutex> lk(g_timerMu);
    g_timerLimit = limit;
}

int RegisteredTimerCount() {
    std::lock_guard<std::recursive_mutex> lk(g_timerMu);
    int n = 0;
    for (const auto& t : g_timers) n += t.used ? 1 : 0;
    return n;
}

// The range is half open: an argument equal to end is not counted. Unarmed timers count too, as
// long as they are registered.
int TimersWithArgIn(const void* begin, const void* end) {
    std::lock_guard<std::recursive_mutex> lk(g_timerMu);
    int n = 0;
    for (const auto& t : g_timers) {
        auto a = reinterpret_cast<std::uintptr_t>(t.arg);
        if (t.used && a >= reinterpret_cast<std::uintptr_t>(begin) &&
            a < reinterpret_cast<std::uintptr_t>(end))
            ++n;
    }
    return n;
}

}  // namespace drvfw
