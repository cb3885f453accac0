// ptyline: a serial line between two pseudo-terminals. It relays bytes both ways, paced at a
// given speed (one character time per byte), logs every burst with time stamps in hex, and on
// command injects faults into the next frame of one direction: silence after a byte, jitter,
// a flipped bit, a dropped byte, a delay, a cut-off, an extra copy from another slave address.
//
//   ptyline --a PATH --b PATH --baud N [--bits 10] [--log FILE] [--seed N]
//
// PATH is a terminal to open, or new:LINK for a pseudo-terminal made here and linked at LINK.
// DIR is "ab" (what arrives on A goes out on B) or "ba". Commands on stdin, one per line,
// each answered with a JSON line:
//   gap DIR K US      silence of US microseconds after byte K (1-based) of the next frame
//   jitter DIR US     every byte from now on gets 0..US microseconds of extra delay (0: off)
//   flip DIR K        flip bit 0 of byte K of the next frame (a CRC or data bit)
//   drop DIR K        drop byte K of the next frame
//   delay DIR US      hold the next frame's first byte back by US microseconds
//   short DIR N       pass only the first N bytes of the next frame
//   foreign DIR ADDR  after the next frame, send it again with address ADDR and a fresh CRC
//   inject DIR HEX..  send these bytes now
//   quit
// A frame starts with a byte that arrives after at least 3.5 character times of silence.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <termios.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "tests/tools/tool_usage.h"

namespace {

std::uint64_t NowUs() {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<std::uint64_t>(ts.tv_sec) * 1000000u + static_cast<std::uint64_t>(ts.tv_nsec) / 1000u;
}

std::uint16_t Crc16(const std::vector<std::uint8_t>& d) {
    std::uint16_t crc = 0xFFFF;
    for (std::uint8_t b : d) {
        crc ^= b;
        for (int i = 0; i < 8; ++i) crc = (crc & 1) ? static_cast<std::uint16_t>((crc >> 1) ^ 0xA001) : static_cast<std::uint16_t>(crc >> 1);
    }
    return crc;
}

struct Out {
    std::uint8_t byte;
    std::uint64_t due;
    std::uint64_t silenceAfterUs = 0;   // a gap measured from when this byte really went out
};

struct Direction {
    const char* name;
    int in = -1, out = -1;
    std::uint64_t lastIn = 0;      // arrival of the previous input byte
    std::uint64_t nextFree = 0;    // when the line is free for the next output byte
    int index = 0;                 // bytes of the current frame so far
    std::vector<std::uint8_t> frame;
    std::deque<Out> queue;
    // Faults for the next frame (armed), moved to the current one at its first byte.
    struct Faults {
        int gapAfter = 0;
        std::uint64_t gapUs = 0;
        int flip = 0, drop = 0, cut = 0;
        std::uint64_t delayUs = 0;
        int foreign = -1;
    } armed, current;
    bool armedAny = false;
    std::uint64_t jitterUs = 0;
    // Log of the burst being sent.
    std::string logLine;
    std::uint64_t lastOut = 0;
};

std::uint64_t g_charUs = 1042;
FILE* g_log = stderr;
std::mt19937 g_rng(1);
volatile sig_atomic_t g_quit = 0;

void OnSignal(int) { g_quit = 1; }

void FlushLog(Direction& d) {
    if (d.logLine.empty()) return;
    std::fprintf(g_log, "%s\n", d.logLine.c_str());
    std::fflush(g_log);
    d.logLine.clear();
}

void LogByte(Direction& d, std::uint8_t b, std::uint64_t t) {
    if (d.logLine.empty() || t - d.lastOut > g_charUs * 7 / 2) {
        FlushLog(d);
        char head[48];
        std::snprintf(head, sizeof head, "%llu.%06llu %s", static_cast<unsigned long long>(t / 1000000u),
                      static_cast<unsigned long long>(t % 1000000u), d.name);
        d.logLine = head;
    }
    char hex[4];
    std::snprintf(hex, sizeof hex, " %02x", b);
    d.logLine += hex;
    d.lastOut = t;
}

void Schedule(Direction& d, std::uint8_t b, std::uint64_t earliest) {
    std::uint64_t due = std::max(earliest, d.nextFree);
    if (d.jitterUs) due += std::uniform_int_distribution<std::uint64_t>(0, d.jitterUs)(g_rng);
    d.queue.push_back({b, due});
    d.nextFree = due + g_charUs;
}

void EndFrame(Direction& d) {
    if (d.current.foreign >= 0 && d.frame.size() >= 3) {
        std::vector<std::uint8_t> copy;
        copy.push_back(static_cast<std::uint8_t>(d.current.foreign));
        copy.insert(copy.end(), d.frame.begin() + 1, d.frame.end() - 2);
        std::uint16_t crc = Crc16(copy);
        copy.push_back(static_cast<std::uint8_t>(crc & 0xFF));
        copy.push_back(static_cast<std::uint8_t>(crc >> 8));
        std::uint64_t t = d.nextFree + 4 * g_charUs;   // a silent interval, then the stranger
        for (std::uint8_t b : copy) Schedule(d, b, t);
    }
    d.current = Direction::Faults{};
    d.frame.clear();
    d.index = 0;
}

void Arrive(Direction& d, std::uint8_t b, std::uint64_t now) {
    std::uint64_t gapLimit = std::max<std::uint64_t>(g_charUs * 7 / 2, 1500);
    if (d.index > 0 && now - d.lastIn >= gapLimit) EndFrame(d);
    d.lastIn = now;
    if (d.index == 0 && d.armedAny) {
        d.current = d.armed;
        d.armed = Direction::Faults{};
        d.armedAny = false;
    }
    int k = ++d.index;
    d.frame.push_back(b);
    std::uint64_t earliest = now;
    if (k == 1 && d.current.delayUs) earliest += d.current.delayUs;
    if (d.current.drop == k) return;
    if (d.current.cut > 0 && k > d.current.cut) return;
    if (d.current.flip == k) b ^= 0x01;
    Schedule(d, b, earliest);
    if (d.current.gapAfter == k) {
        d.queue.back().silenceAfterUs = d.current.gapUs;
        d.nextFree += d.current.gapUs;
    }
}

void Pump(Direction& d, std::uint64_t now) {
    // Every byte already due goes out in one write, so a late turn catches up at once instead
    // of trickling; a byte with silence after it ends the run, as what follows must move on.
    while (!d.queue.empty() && d.queue.front().due <= now) {
        std::uint8_t run[512];
        std::size_t n = 0;
        while (n < d.queue.size() && n < sizeof run && d.queue[n].due <= now) {
            run[n] = d.queue[n].byte;
            if (d.queue[n++].silenceAfterUs) break;
        }
        ssize_t w = write(d.out, run, n);
        if (w <= 0) return;   // the far end is full (EAGAIN) or gone: try again next turn
        std::uint64_t silence = 0;
        for (ssize_t i = 0; i < w; ++i) {
            silence = d.queue.front().silenceAfterUs;
            d.queue.pop_front();
            LogByte(d, run[i], now);
        }
        if (silence) {
            // A late byte must not shorten the silence after it: what follows moves on.
            std::uint64_t t = now + g_charUs + silence;
            for (Out& o : d.queue) {
                o.due = std::max(o.due, t);
                t = o.due + g_charUs;
            }
            d.nextFree = std::max(d.nextFree, t);
            return;
        }
        if (static_cast<std::size_t>(w) < n) return;
    }
}

constexpr std::uint64_t kNever = ~std::uint64_t{0};
// A timed sleep can end a millisecond late on a virtual machine whose idle CPUs halt, and the
// inter-byte silence at 38400 bit/s is only 0.91 ms: the last kPollUs before a due byte are
// spent polling the ends without sleeping, the last kSpinUs spinning on the clock alone.
constexpr std::uint64_t kPollUs = 2500;
constexpr std::uint64_t kSpinUs = 20;

std::uint64_t NextDue(const Direction& ab, const Direction& ba) {
    std::uint64_t due = kNever;
    for (const Direction* d : {&ab, &ba})
        if (!d->queue.empty()) due = std::min(due, d->queue.front().due);
    return due;
}

// "new:LINK" makes a pseudo-terminal of our own and links its terminal side at LINK, so that
// the peer opens the line directly and no relay process sits between it and the pacing. The
// terminal side stays open here too: the master end would otherwise hang up whenever the peer
// closes and reopens it.
int OpenOwnPty(const char* link) {
    int fd = posix_openpt(O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0 || grantpt(fd) != 0 || unlockpt(fd) != 0) return -1;
    const char* name = ptsname(fd);
    if (!name) return -1;
    int keep = open(name, O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (keep < 0) return -1;
    termios t{};
    if (tcgetattr(keep, &t) == 0) {
        cfmakeraw(&t);
        tcsetattr(keep, TCSANOW, &t);
    }
    unlink(link);
    if (symlink(name, link) != 0) return -1;
    return fd;
}

int OpenEnd(const char* path) {
    if (std::strncmp(path, "new:", 4) == 0) return OpenOwnPty(path + 4);
    int fd = open(path, O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return -1;
    termios t{};
    if (tcgetattr(fd, &t) == 0) {
        cfmakeraw(&t);
        tcsetattr(fd, TCSANOW, &t);
    }
    return fd;
}

std::string Command(const std::string& line, Direction& ab, Direction& ba) {
    std::istringstream ss(line);
    std::string cmd, dir;
    ss >> cmd;
    if (cmd == "quit") {
        g_quit = 1;
        return "{\"ok\":true}";
    }
    ss >> dir;
    Direction* d = dir == "ab" ? &ab : dir == "ba" ? &ba : nullptr;
    if (!d) return "{\"ok\":false,\"error\":\"direction must be ab or ba\"}";
    long long a = 0, b = 0;
    if (cmd == "inject") {
        std::string hex;
        std::uint64_t now = NowUs();
        while (ss >> hex) Schedule(*d, static_cast<std::uint8_t>(std::strtoul(hex.c_str(), nullptr, 16)), now);
        return "{\"ok\":true}";
    }
    if (!(ss >> a) || a < 0) return "{\"ok\":false,\"error\":\"missing number\"}";
    Direction::Faults& f = d->armed;
    if (cmd == "gap") {
        if (!(ss >> b) || b < 0) return "{\"ok\":false,\"error\":\"gap DIR K US\"}";
        f.gapAfter = static_cast<int>(a);
        f.gapUs = static_cast<std::uint64_t>(b);
    } else if (cmd == "jitter") {
        d->jitterUs = static_cast<std::uint64_t>(a);
        return "{\"ok\":true}";
    } else if (cmd == "flip") {
        f.flip = static_cast<int>(a);
    } else if (cmd == "drop") {
        f.drop = static_cast<int>(a);
    } else if (cmd == "delay") {
        f.delayUs = static_cast<std::uint64_t>(a);
    } else if (cmd == "short") {
        f.cut = static_cast<int>(a);
    } else if (cmd == "foreign") {
        f.foreign = static_cast<int>(a & 0xFF);
    } else {
        return "{\"ok\":false,\"error\":\"unknown command\"}";
    }
    d->armedAny = true;
    return "{\"ok\":true}";
}

}  // namespace

constexpr const char* kUsage =
    "usage: ptyline --a PATH --b PATH --baud N [--bits 10] [--log FILE] [--seed N]\n";

int main(int argc, char** argv) {
    const char *pa = nullptr, *pb = nullptr, *logPath = nullptr;
    long baud = 9600, bits = 10;
    for (int i = 1; i < argc; i += 2) {
        std::string k = argv[i];
        if (tool_usage::asks_help(argv[i])) return tool_usage::show(kUsage, true);
        if (i + 1 == argc) return tool_usage::unknown_option("ptyline", argv[i], kUsage);
        if (k == "--a") pa = argv[i + 1];
        else if (k == "--b") pb = argv[i + 1];
        else if (k == "--baud") baud = std::atol(argv[i + 1]);
        else if (k == "--bits") bits = std::atol(argv[i + 1]);
        else if (k == "--log") logPath = argv[i + 1];
        else if (k == "--seed") g_rng.seed(static_cast<unsigned>(std::atol(argv[i + 1])));
        else return tool_usage::unknown_option("ptyline", argv[i], kUsage);
    }
    if (!pa || !pb || baud < 300 || baud > 4000000 || bits < 7 || bits > 13) return tool_usage::show(kUsage, false);
    g_charUs = static_cast<std::uint64_t>((bits * 1000000 + baud - 1) / baud);
    if (logPath && !(g_log = std::fopen(logPath, "a"))) {
        std::fprintf(stderr, "ptyline: cannot write %s\n", logPath);
        return 1;
    }
    int fa = OpenEnd(pa), fb = OpenEnd(pb);
    if (fa < 0 || fb < 0) {
        std::fprintf(stderr, "ptyline: cannot open %s\n", fa < 0 ? pa : pb);
        return 1;
    }
    prctl(PR_SET_TIMERSLACK, 1UL);   // timed sleeps end when asked, not up to 50 us later
    signal(SIGINT, OnSignal);
    signal(SIGTERM, OnSignal);
    signal(SIGPIPE, SIG_IGN);
    Direction ab, ba;
    ab.name = "ab";
    ab.in = fa;
    ab.out = fb;
    ba.name = "ba";
    ba.in = fb;
    ba.out = fa;
    std::printf("{\"ready\":true,\"char_us\":%llu}\n", static_cast<unsigned long long>(g_charUs));
    std::fflush(stdout);

    std::string cmdBuf;
    bool stdinOpen = true;
    while (!g_quit) {
        std::uint64_t now = NowUs();
        // Sleep until shortly before the next byte is due, watching both ends and stdin;
        // the last stretch is polled and spun so that bytes leave within a few microseconds
        // of their time, where a late wake-up would bunch them or stretch a pause.
        std::uint64_t due = NextDue(ab, ba);
        timespec wait{0, 50 * 1000000L};
        if (due != kNever) {
            std::uint64_t sleepUs = due > now + kPollUs ? due - now - kPollUs : 0;
            wait = {static_cast<time_t>(sleepUs / 1000000u), static_cast<long>(sleepUs % 1000000u) * 1000L};
        }
        pollfd fds[3] = {{fa, POLLIN, 0}, {fb, POLLIN, 0}, {stdinOpen ? 0 : -1, POLLIN, 0}};
        int r = ppoll(fds, 3, &wait, nullptr);
        if (r < 0 && errno != EINTR) break;
        if (r < 0) continue;
        for (int i = 0; i < 2; ++i) {
            Direction& d = i == 0 ? ab : ba;
            if (!(fds[i].revents & POLLIN)) continue;
            std::uint8_t buf[512];
            ssize_t n = read(d.in, buf, sizeof buf);
            std::uint64_t t = NowUs();
            for (ssize_t j = 0; j < n; ++j) Arrive(d, buf[j], t);
        }
        if (fds[2].revents) {
            char buf[1024];
            ssize_t n = read(0, buf, sizeof buf);
            if (n <= 0) {
                stdinOpen = false;   // keep relaying; signals end the run
            } else {
                cmdBuf.append(buf, static_cast<std::size_t>(n));
                std::size_t nl;
                while ((nl = cmdBuf.find('\n')) != std::string::npos) {
                    std::string line = cmdBuf.substr(0, nl);
                    cmdBuf.erase(0, nl + 1);
                    if (line.empty()) continue;
                    std::printf("%s\n", Command(line, ab, ba).c_str());
                    std::fflush(stdout);
                }
            }
        }
        now = NowUs();
        due = NextDue(ab, ba);
        if (due != kNever && due > now && due - now <= kSpinUs) {
            while (now < due) now = NowUs();   // at most kSpinUs
        }
        Pump(ab, now);
        Pump(ba, now);
        for (Direction* d : {&ab, &ba})
            if (d->index > 0 && now - d->lastIn > std::max<std::uint64_t>(g_charUs * 7 / 2, 1500) && d->queue.empty()) {
                EndFrame(*d);
                FlushLog(*d);
            }
    }
    FlushLog(ab);
    FlushLog(ba);
    close(fa);
    close(fb);
    return 0;
}
