// Serial devices of the layer: the logical port map, handles that are never reused, real
// devices through termios with a reader thread per handle standing in for the receive
// interrupt, and the in-process scripted device for tests.
#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <linux/serial.h>

#include <atomic>
#include <cerrno>
#include <climits>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "platform/drvfw/os.h"
#include "platform/drvfw/runtime.h"
#include "platform/drvfw/testing.h"
#include "platform/drvfw/wake.h"

namespace drvfw {

// Gives the os functions below their way into the private members of ScriptedDevice. Write, Read
// and Flush take the device's own mutex; SetOpen and SetFilter take none, so their callers hold
// the interrupt lock, under which Push reads both fields.
struct ScriptedDevice::Access {
    static void SetOpen(ScriptedDevice& d, bool open) { d.open_ = open; }
    static void SetFilter(ScriptedDevice& d, _ComFilterInfoST* f) { d.filter_ = f; }
    static int Write(ScriptedDevice& d, const std::uint8_t* p, std::uint32_t n) {
        std::lock_guard<std::mutex> lk(d.mu_);
        std::uint32_t take = n;
        // A negative limit means none. With a limit of 3 and n = 8, three bytes are recorded and 3
        // is returned, which osSDwrite reports as a failed, short write.
        if (d.writeLimit_ >= 0 && take > static_cast<std::uint32_t>(d.writeLimit_))
            take = static_cast<std::uint32_t>(d.writeLimit_);
        d.written_.insert(d.written_.end(), p, p + take);
        return static_cast<int>(take);
    }
    static int Read(ScriptedDevice& d, std::uint8_t* buf, std::uint32_t n) {
        std::lock_guard<std::mutex> lk(d.mu_);
        std::uint32_t take = std::min<std::uint32_t>(n, static_cast<std::uint32_t>(d.readQueue_.size()));
        if (take == 0) return 0;
        std::memcpy(buf, d.readQueue_.data(), take);
        d.readQueue_.erase(d.readQueue_.begin(), d.readQueue_.begin() + take);
        return static_cast<int>(take);
    }
    static void Flush(ScriptedDevice& d) {
        std::lock_guard<std::mutex> lk(d.mu_);
        d.readQueue_.clear();
    }
    // A refused configuration leaves config_ and the count alone, so LastConfig still shows the
    // last one accepted.
    static bool Configure(ScriptedDevice& d, const SIO_CONFIG& c) {
        if (d.configureFails_) return false;
        d.config_ = c;
        ++d.configureCount_;
        return true;
    }
    static void Control(ScriptedDevice& d, int code) { d.controls_.push_back(code); }
    static int Fifo(ScriptedDevice& d) { return d.fifoSize_; }
    static int Idle(ScriptedDevice& d) { return d.idleBits_; }
    static int RxTimeout(ScriptedDevice& d) { return d.rxTimeoutAnswer_; }
    static int Pending(ScriptedDevice& d) { return d.rxPending_; }
    static bool RxTimeoutQueryFails(ScriptedDevice& d) { return d.rxTimeoutQueryFails_; }
    static bool PowerFails(ScriptedDevice& d) { return d.powerFails_; }
};

}  // namespace drvfw

using drvfw::ScriptedDevice;
using Access = ScriptedDevice::Access;

namespace {

std::mutex g_mapMu;
std::map<std::string, std::string> g_portMap;

std::mutex g_scriptedMu;
// Weak references: the registry keeps no device alive. Whoever called Create and an open handle
// are the owners.
std::map<std::string, std::weak_ptr<ScriptedDevice>> g_scripted;

constexpr std::size_t kQueueMax = 65536;

// One open port. Either scripted is set and fd stays -1 without a reader, or fd, stopFd and reader
// serve a real device. The reader must be joined before the last reference goes: ReaderMain works
// on a bare pointer, and destroying a joinable std::thread terminates the process.
struct SerialHandle {
    std::uint32_t id = 0;
    int fd = -1;
    bool isPty = false;
    std::shared_ptr<ScriptedDevice> scripted;
    // Filter, read and written only inside the interrupt lock.
    _ComFilterInfoST* filter = nullptr;
    // An eventfd that osSDclose writes to, so that a reader blocked in poll wakes and ends.
    int stopFd = -1;
    std::thread reader;
    std::mutex qmu;
    std::condition_variable qcv;
    std::vector<std::uint8_t> queue;   // bytes received while no filter is installed
};

std::mutex g_handleMu;
std::map<std::uint32_t, std::shared_ptr<SerialHandle>> g_handles;
// The last id given out, guarded by g_handleMu like the map. Callers read 0 as a failed open.
std::uint32_t g_nextHandle = 0;

// Gives a shared reference, so the handle object outlives a concurrent osSDclose and the map lock
// is not held during slow I/O. Null for an unknown or closed id.
std::shared_ptr<SerialHandle> Get(std::uint32_t h) {
    std::lock_guard<std::mutex> lk(g_handleMu);
    auto it = g_handles.find(h);
    return it == g_handles.end() ? nullptr : it->second;
}

// Moves bytes from the descriptor to the installed filter, or to the queue when there is none,
// until stopFd fires or poll reports a lasting error. The bare pointer stays valid because
// osSDclose joins this thread before it lets the handle go.
void ReaderMain(SerialHandle* h) {
    pthread_setname_np(pthread_self(), "drvfw-serial");
    std::uint8_t buf[256];
    for (;;) {
        pollfd fds[2] = {{h->fd, POLLIN, 0}, {h->stopFd, POLLIN, 0}};
        int r = poll(fds, 2, -1);
        if (r < 0) {
            if (errno == EINTR) continue;
            return;
        }
        // The stop is tested before the data, so a steady stream of bytes cannot hold up
        // osSDclose.
        if (fds[1].revents) return;
        if (fds[0].revents & (POLLERR | POLLNVAL)) return;
        // A hang-up with POLLIN also set still has bytes to read, so those go through the read
        // below first.
        if (fds[0].revents & POLLHUP && !(fds[0].revents & POLLIN)) {
            // The other end of a pty went away; wait for it to come back or for the stop.
            pollfd s{h->stopFd, POLLIN, 0};
            // While the hang-up lasts, poll on the port returns at once; waiting up to 20 ms on
            // stopFd alone keeps the loop from spinning and still notices a stop.
            poll(&s, 1, 20);
            if (s.revents) return;
            continue;
        }
        ssize_t n = read(h->fd, buf, sizeof buf);
        if (n <= 0) {
            if (n < 0 && (errno == EAGAIN || errno == EINTR)) continue;
            pollfd s{h->stopFd, POLLIN, 0};
            poll(&s, 1, 20);
            if (s.revents) return;
            continue;
        }
        // The lock is held over the whole batch, up to 256 bytes, so osSDsetComFilter and
        // osSDclose cannot withdraw the record while its filter function runs.
        int key = intLock();
        _ComFilterInfoST* f = h->filter;
        if (f) {
            for (ssize_t i = 0; i < n; ++i) {
                f->wData = buf[i];
                f->wStatus = SIO_LS_DATA;
                f->pfnFilter(f);
            }
        }
        intUnlock(key);
        // Uses the pointer read under the lock, so a batch goes entirely to the filter or entirely
        // to the queue, even if a filter is installed in between.
        if (!f) {
            std::lock_guard<std::mutex> lk(h->qmu);
            // Nobody may be reading yet (the filter comes later): keep at most 64 KiB.
            std::size_t room = h->queue.size() < kQueueMax ? kQueueMax - h->queue.size() : 0;
            // What exceeds the room is dropped, newest bytes first to go: with 65500 queued and
            // 100 read, 36 are kept and 64 lost.
            h->queue.insert(h->queue.end(), buf, buf + std::min<std::size_t>(room, static_cast<std::size_t>(n)));
            h->qcv.notify_all();
        }
        drvfw::WakeDriverThreads();
    }
}

// Speeds come in hundreds of baud, so 96 gives B9600. Any rate not listed gives 0, which
// osSDconfigureSioConfig refuses.
speed_t SpeedCode(unsigned speed100) {
    switch (speed100) {
        case 24: return B2400;
        case 48: return B4800;
        case 96: return B9600;
        case 192: return B19200;
        case 384: return B38400;
        case 576: return B57600;
        case 1152: return B115200;
        default: return 0;
    }
}

// Installed in each filter record by osSDsetComFilter. For a real device it counts the bytes the
// kernel still holds, not those the reader has already taken. Without a port manager or an open
// handle the answer is 0.
int RxPendingQuery(_ComFilterInfoST* rec) {
    if (!rec || !rec->pPortMgr) return 0;
    auto h = Get(rec->pPortMgr->m_hSio);
    if (!h) return 0;
    if (h->scripted) return Access::Pending(*h->scripted);
    int n = 0;
    if (h->fd >= 0 && ioctl(h->fd, FIONREAD, &n) == 0) return n;
    return 0;
}

// ctx is the bare device pointer handed out by SD_CTL_RX_TIMEOUT_QUERY; it owns nothing, so the
// query must not be called once the device is gone.
int ScriptedRxTimeout(void* ctx, int) {
    auto* d = static_cast<ScriptedDevice*>(ctx);
    return Access::RxTimeout(*d);
}

// Unset and empty both give def; text that does not start with a number gives 0, as atoi does.
int EnvInt(const char* name, int def) {
    const char* v = std::getenv(name);
    if (!v || !*v) return def;
    return std::atoi(v);
}

}  // namespace

// ---- port map ----------------------------------------------------------------------------------
namespace drvfw {

// Replaces an earlier target of the same name. Ports already open keep their device, since the map
// is consulted only in osSDopenEx.
void MapPort(const std::string& logical, const std::string& target) {
    std::lock_guard<std::mutex> lk(g_mapMu);
    g_portMap[logical] = target;
}
void ClearPortMap() {
    std::lock_guard<std::mutex> lk(g_mapMu);
    g_portMap.clear();
}
std::string LookupPort(const std::string& logical) {
    std::lock_guard<std::mutex> lk(g_mapMu);
    auto it = g_portMap.find(logical);
    return it == g_portMap.end() ? std::string() : it->second;
}

// A second device of the same name takes over the entry: the older one lives on for its holders,
// but Find no longer gives it.
std::shared_ptr<ScriptedDevice> ScriptedDevice::Create(const std::string& name) {
    std::shared_ptr<ScriptedDevice> d(new ScriptedDevice(name));
    std::lock_guard<std::mutex> lk(g_scriptedMu);
    g_scripted[name] = d;
    return d;
}

std::shared_ptr<ScriptedDevice> ScriptedDevice::Find(const std::string& name) {
    std::lock_guard<std::mutex> lk(g_scriptedMu);
    auto it = g_scripted.find(name);
    return it == g_scripted.end() ? nullptr : it->second.lock();
}

ScriptedDevice::~ScriptedDevice() {
    std::lock_guard<std::mutex> lk(g_scriptedMu);
    auto it = g_scripted.find(name_);
    // This device's own weak reference has expired by now. One that has not belongs to a newer
    // device of the same name, whose entry must stay.
    if (it != g_scripted.end() && it->second.expired()) g_scripted.erase(it);
}

// Bytes pushed while the device is closed are dropped. The status reaches only a filter; the read
// queue holds bare bytes.
void ScriptedDevice::Push(const std::vector<std::uint8_t>& bytes, std::uint16_t status) {
    int key = intLock();
    _ComFilterInfoST* f = open_ ? filter_ : nullptr;
    if (f) {
        for (std::uint8_t b : bytes) {
            f->wData = b;
            f->wStatus = status;
            f->pfnFilter(f);
        }
    }
    intUnlock(key);
    if (!f && open_) {
        std::lock_guard<std::mutex> lk(mu_);
        readQueue_.insert(readQueue_.end(), bytes.begin(), bytes.end());
    }
    WakeDriverThreads();
}

std::vector<std::uint8_t> ScriptedDevice::TakeWritten() {
    std::lock_guard<std::mutex> lk(mu_);
    std::vector<std::uint8_t> out;
    out.swap(written_);
    return out;
}

}  // namespace drvfw

// ---- os serial functions -----------------------------------------------------------------------
std::uint32_t osSDopenEx(const char* name, int /*mode*/) {
    if (!name) return 0;
    std::string logical(name);
    // Drops one trailing colon, so "COM1:" and "COM1" find the same map entry.
    if (!logical.empty() && logical.back() == ':') logical.pop_back();
    std::string target = drvfw::LookupPort(logical);
    if (target.empty()) return 0;

    auto h = std::make_shared<SerialHandle>();
    // Tests for the prefix only; its nine characters are cut off to leave the device name.
    if (target.rfind("scripted:", 0) == 0) {
        h->scripted = ScriptedDevice::Find(target.substr(9));
        if (!h->scripted) return 0;
        // Testing and setting the flag under one lock lets only one of two simultaneous opens win;
        // the other returns 0.
        int key = intLock();
        bool busy = h->scripted->IsOpen();
        if (!busy) Access::SetOpen(*h->scripted, true);
        intUnlock(key);
        if (busy) return 0;
    } else {
        // O_NOCTTY keeps the port from becoming the controlling terminal. O_NONBLOCK keeps open
        // from waiting for a carrier, and the bounded wait in osSDwrite depends on it.
        h->fd = open(target.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
        if (h->fd < 0) return 0;
        char real[PATH_MAX];
        // Links are resolved first, so a link to a pty is recognised too.
        if (realpath(target.c_str(), real)) h->isPty = std::strncmp(real, "/dev/pts/", 9) == 0;
        h->stopFd = eventfd(0, EFD_CLOEXEC);
        if (h->stopFd < 0) {
            close(h->fd);
            return 0;
        }
    }
    {
        std::lock_guard<std::mutex> lk(g_handleMu);
        h->id = ++g_nextHandle;
        // When the counter wraps from 4294967295 to 0, the next id is 1, because 0 means failure.
        if (h->id == 0) h->id = ++g_nextHandle;
        g_handles[h->id] = h;
    }
    // The handle is registered before its thread starts, so that a failed start can be undone by
    // osSDclose, which finds it by id, skips the join and closes both descriptors.
    if (h->fd >= 0) {
        try {
            h->reader = std::thread(ReaderMain, h.get());
        } catch (...) {
            osSDclose(h->id);
            return 0;
        }
    }
    return h->id;
}

// The checks on speed, data bits and parity come before the split, so a scripted device refuses
// the same values as a real one. Returns 0 on any refusal.
int osSDconfigureSioConfig(std::uint32_t hid, const SIO_CONFIG* cfg) {
    auto h = Get(hid);
    if (!h || !cfg) return 0;
    speed_t sp = SpeedCode(cfg->wSpeed);
    if (sp == 0) return 0;
    if (cfg->bDataBits != 7 && cfg->bDataBits != 8) return 0;
    if (cfg->bParity > 2) return 0;
    if (h->scripted) return Access::Configure(*h->scripted, *cfg) ? 1 : 0;
    termios t{};
    if (tcgetattr(h->fd, &t) != 0) return 0;
    cfmakeraw(&t);
    cfsetispeed(&t, sp);
    cfsetospeed(&t, sp);
    // The flags start from the port's present settings, so each field is cleared before its new
    // value is set.
    t.c_cflag &= ~static_cast<tcflag_t>(CSIZE | PARENB | PARODD | CSTOPB | CRTSCTS);
    // CLOCAL ignores the modem status lines and CREAD enables the receiver.
    t.c_cflag |= CLOCAL | CREAD | (cfg->bDataBits == 7 ? CS7 : CS8);
    // Parity 1 is odd, 2 is even and 0 leaves it off.
    if (cfg->bParity == 1) t.c_cflag |= PARENB | PARODD;
    if (cfg->bParity == 2) t.c_cflag |= PARENB;
    if (cfg->bStop == 2) t.c_cflag |= CSTOPB;
    if (cfg->bFlow == 1) t.c_cflag |= CRTSCTS;
    t.c_cc[VMIN] = 1;
    t.c_cc[VTIME] = 0;
    if (tcsetattr(h->fd, TCSANOW, &t) != 0) return 0;
    if (!h->isPty && cfg->bSioType != 0) {
        serial_rs485 rs{};
        rs.flags = SER_RS485_ENABLED | SER_RS485_RTS_ON_SEND;
        ioctl(h->fd, TIOCSRS485, &rs);   // devices without RS-485 support keep RS-232
    }
    return 1;
}

// Installs rec, or removes the filter when rec is null. The record is kept by pointer and must
// stay valid until it is replaced or the port closed. Its pending query is set before the reader
// can see it. Bytes queued earlier are not replayed to the filter; they stay for osSDreadEx.
int osSDsetComFilter(std::uint32_t hid, _ComFilterInfoST* rec) {
    auto h = Get(hid);
    if (!h) return 0;
    if (rec) rec->pfnRxPending = RxPendingQuery;
    int key = intLock();
    h->filter = rec;
    if (h->scripted) Access::SetFilter(*h->scripted, rec);
    intUnlock(key);
    return 1;
}

// A time-out is no error: it returns 1 with *got at 0. Only a bad handle or a null buffer gives 0.
// A scripted device answers at once, whatever the time-out.
int osSDreadEx(std::uint32_t hid, std::uint8_t* buf, std::uint32_t n, std::uint32_t* got,
               std::uint32_t timeoutMs) {
    if (got) *got = 0;
    auto h = Get(hid);
    if (!h || !buf) return 0;
    if (h->scripted) {
        int r = Access::Read(*h->scripted, buf, n);
        if (got) *got = static_cast<std::uint32_t>(r);
        return 1;
    }
    std::unique_lock<std::mutex> lk(h->qmu);
    if (h->queue.empty() && timeoutMs > 0)
        h->qcv.wait_for(lk, std::chrono::milliseconds(timeoutMs), [&] { return !h->queue.empty(); });
    std::uint32_t take = std::min<std::uint32_t>(n, static_cast<std::uint32_t>(h->queue.size()));
    if (take == 0) return 1;   // an empty queue may have no storage to copy from
    std::memcpy(buf, h->queue.data(), take);
    h->queue.erase(h->queue.begin(), h->queue.begin() + take);
    if (got) *got = take;
    return 1;
}

// Gives 1 only when all n bytes went out; after a short write *written tells how many did.
int osSDwrite(std::uint32_t hid, const std::uint8_t* p, std::uint32_t n, std::uint32_t* written) {
    if (written) *written = 0;
    auto h = Get(hid);
    if (!h || (!p && n)) return 0;
    if (h->scripted) {
        int w = Access::Write(*h->scripted, p, n);
        if (written) *written = static_cast<std::uint32_t>(w);
        return static_cast<std::uint32_t>(w) == n ? 1 : 0;
    }
    // Non-blocking descriptor: wait for room at most 200 ms in all, then report what went out.
    std::uint32_t done = 0;
    int waitedMs = 0;
    while (done < n) {
        ssize_t r = write(h->fd, p + done, n - done);
        if (r > 0) {
            done += static_cast<std::uint32_t>(r);
            continue;
        }
        if (r < 0 && errno == EINTR) continue;
        if (r < 0 && errno != EAGAIN) break;
        // Each wait counts as 10 ms however soon poll returns, and progress does not reset the
        // sum, so there are at most 20 waits per call.
        if (waitedMs >= 200) break;
        pollfd pf{h->fd, POLLOUT, 0};
        poll(&pf, 1, 10);
        waitedMs += 10;
    }
    if (written) *written = done;
    return done == n ? 1 : 0;
}

int osSDcontrol(std::uint32_t hid, int code, void* arg) {
    auto h = Get(hid);
    if (!h) return 0;
    // Recorded before the code is looked at, so tests also see controls that fail or are unknown.
    if (h->scripted) Access::Control(*h->scripted, code);
    switch (code) {
        case SD_CTL_START:
            return 1;
        case SD_CTL_FLUSH_RX:
            if (h->scripted) {
                Access::Flush(*h->scripted);
            } else {
                // The kernel's buffer goes first; with the queue cleared first, the reader could
                // refill it with old bytes from the kernel.
                tcflush(h->fd, TCIFLUSH);
                std::lock_guard<std::mutex> lk(h->qmu);
                h->queue.clear();
            }
            return 1;
        case SD_CTL_POWER_ON:
        case SD_CTL_POWER_OFF:
            // A real device accepts both power controls without doing anything.
            return h->scripted && Access::PowerFails(*h->scripted) ? 0 : 1;
        case SD_CTL_RX_TIMEOUT_QUERY: {
            auto* q = static_cast<OS_RXTIMEOUT_QUERY*>(arg);
            if (!h->scripted || !q || Access::RxTimeoutQueryFails(*h->scripted)) return 0;
            q->fn = ScriptedRxTimeout;
            q->ctx = h->scripted.get();
            return 1;
        }
        case SD_CTL_FIFO_SIZE:
        case SD_CTL_IDLE_BITS: {
            auto* out = static_cast<std::int32_t*>(arg);
            if (!out) return 0;
            int v;
            if (h->scripted) {
                v = code == SD_CTL_FIFO_SIZE ? Access::Fifo(*h->scripted) : Access::Idle(*h->scripted);
            } else if (h->isPty) {
                // A pty has no receive FIFO and no receive time-out: bytes arrive as written.
                v = code == SD_CTL_FIFO_SIZE ? 1 : 0;
            } else {
                // Without the environment variables a real UART reports a FIFO of 16, while the
                // idle-bits control fails because -1 is refused below.
                v = code == SD_CTL_FIFO_SIZE ? EnvInt("DRVFW_UART_FIFO", 16) : EnvInt("DRVFW_UART_IDLE_BITS", -1);
            }
            if (v < 0) return 0;
            *out = v;
            return 1;
        }
        default:
            return 0;
    }
}

// Removing the handle from the map first makes a second close return 0 and later lookups fail.
// Must not be called from a filter function or with the interrupt lock held: the reader may need
// that lock to finish, and the join would never return.
int osSDclose(std::uint32_t hid) {
    std::shared_ptr<SerialHandle> h;
    {
        std::lock_guard<std::mutex> lk(g_handleMu);
        auto it = g_handles.find(hid);
        if (it == g_handles.end()) return 0;
        h = it->second;
        g_handles.erase(it);
    }
    // The join comes before the descriptors are closed; otherwise their numbers could be reused by
    // another open while the reader still polls them.
    if (h->reader.joinable()) {
        std::uint64_t one = 1;
        ssize_t w = write(h->stopFd, &one, sizeof one);
        (void)w;
        h->reader.join();
    }
    int key = intLock();
    h->filter = nullptr;
    if (h->scripted) {
        Access::SetFilter(*h->scripted, nullptr);
        Access::SetOpen(*h->scripted, false);
    }
    intUnlock(key);
    if (h->fd >= 0) close(h->fd);
    if (h->stopFd >= 0) close(h->stopFd);
    return 1;
}
