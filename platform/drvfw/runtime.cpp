// The host side of the layer: settings texts and the report log of the com system, and the
// runtime that takes a driver through its life cycle and runs its driver thread. One turn of
// the thread serves harness calls, runs a receive pass on every open serial port, accepts and
// reads Modbus TCP connections; it sleeps in poll() and wakes as soon as bytes or sockets are
// ready, with a 1 ms bound only while serial ports need their silence checks.
#include "platform/drvfw/runtime.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <pthread.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <deque>
#include <list>

#include "platform/drvfw/tcp_slots.h"
#include "platform/drvfw/wake.h"

namespace drvfw {

// Goes through unsigned char so that a byte such as 0xE9 becomes U+00E9; a signed char would be
// sign-extended to 0xFFE9. Bytes map one to one, with no UTF-8 decoding.
std::u16string Widen(const std::string& s) {
    std::u16string w;
    w.reserve(s.size());
    for (unsigned char c : s) w.push_back(c);
    return w;
}

// Keeps ASCII and turns every other UTF-16 unit into '?', so a character stored as a surrogate
// pair gives two of them. Text with non-ASCII characters therefore does not survive Widen followed
// by Narrow.
std::string Narrow(const std::u16string& s) {
    std::string n;
    n.reserve(s.size());
    for (char16_t c : s) n.push_back(c < 0x80 ? static_cast<char>(c) : '?');
    return n;
}

// Scans CR LF separated "Key=Value" lines and takes the first exact, case-sensitive match; a later
// duplicate is ignored. The split is at the first '=', so "A=b=c" gives key "A" and value "b=c". A
// null value pointer turns the call into a test for presence, and on a miss *value keeps what it
// held.
bool FindSetting(const std::u16string& text, const std::u16string& key, std::u16string* value) {
    std::size_t pos = 0;
    while (pos <= text.size()) {
        std::size_t end = text.find(u"\r\n", pos);
        if (end == std::u16string::npos) end = text.size();
        std::u16string_view line(text.data() + pos, end - pos);
        std::size_t eq = line.find(u'=');
        if (eq != std::u16string_view::npos && line.substr(0, eq) == key) {
            if (value) value->assign(line.substr(eq + 1));
            return true;
        }
        // The last line may lack a CR LF. Stopping here also ends the scan of an empty text after
        // one empty line.
        if (end == text.size()) break;
        pos = end + 2;
    }
    return false;
}

// Builds the flag word from the node's settings, where IECOdr has three meanings: 1 sets
// PLC_FLAG_IEC, 2 sets that flag and PLC_FLAG_IEC_FROM_1, and other values set neither. BitWtHR is
// on unless set to 0, so a node with no settings gets PLC_FLAG_BIT_WRITE_HR alone.
std::uint16_t PlcFlagWord(CBaseComSystem& comsys, std::uint16_t driverId, std::uint32_t node) {
    auto get = [&](const char16_t* key, int def) {
        return comsys.GetIntSetting(SETTING_NODE, driverId, node, key, def);
    };
    std::uint16_t flags = 0;
    const int iec = get(u"IECOdr", 0);
    if (iec == 1 || iec == 2) flags |= PLC_FLAG_IEC;
    if (iec == 2) flags |= PLC_FLAG_IEC_FROM_1;
    if (get(u"DWOdr", 0) != 0) flags |= PLC_FLAG_DWORD_ORDER;
    if (get(u"BitWtHR", 1) != 0) flags |= PLC_FLAG_BIT_WRITE_HR;
    return flags;
}

// ---- ComSystem -------------------------------------------------------------------------------

void ComSystem::AddPort(const Port& p) { ports_.push_back(p); }
void ComSystem::AddNode(const Node& n) { nodes_.push_back(n); }

// A port's settings are looked up by the number of its first node, not by the port number; Start
// passes FirstNode() for this reason. The result points into ports_ or nodes_, so adding an entry
// can invalidate it.
const std::u16string* ComSystem::SettingText(int kind, std::uint32_t number) const {
    if (kind == SETTING_PORT) {
        for (const auto& p : ports_)
            if (!p.nodes.empty() && p.nodes.front() == number) return &p.setting;
    } else if (kind == SETTING_NODE) {
        for (const auto& n : nodes_)
            if (n.number == number) return &n.setting;
    }
    return nullptr;
}

// The default covers an unknown number or an absent key. A key that is present goes through
// osUTutoi whatever its text holds, so "12ms" reads as 12.
std::int32_t ComSystem::GetIntSetting(int kind, std::uint16_t, std::uint32_t number,
                                      const char16_t* key, std::int32_t def) {
    const std::u16string* text = SettingText(kind, number);
    std::u16string v;
    if (!text || !key || !FindSetting(*text, key, &v)) return def;
    return osUTutoi(v.c_str());
}

// Cuts a long value to max - 1 characters and still returns the shortened length, unlike the name
// getters below, which return 0 when the text does not fit. With max 8, a ten-character value
// gives 7 characters and the terminator.
int ComSystem::GetStringSetting(int kind, std::uint16_t, std::uint32_t number, const char16_t* key,
                                int max, char* buf, const char* def) {
    if (!buf || max <= 0) return 0;
    const std::u16string* text = SettingText(kind, number);
    std::u16string v;
    std::string value;
    if (text && key && FindSetting(*text, key, &v)) value = Narrow(v);
    else if (def) value = def;
    std::size_t n = std::min<std::size_t>(value.size(), static_cast<std::size_t>(max - 1));
    std::memcpy(buf, value.data(), n);
    buf[n] = '\0';
    return static_cast<int>(n);
}

// A port with an empty name counts as not found. When the name is too long the result is 0,
// although buf then holds the cut text, so callers must go by the return value.
int ComSystem::GetPortName(std::uint16_t, std::uint32_t portNo, char* buf, int size) {
    if (!buf || size <= 0) return 0;
    for (const auto& p : ports_) {
        if (p.number != portNo || p.name.empty()) continue;
        int n = std::snprintf(buf, static_cast<std::size_t>(size), "%s", p.name.c_str());
        return n < size ? n : 0;
    }
    buf[0] = '\0';
    return 0;
}

int ComSystem::GetNodeName(std::uint16_t, std::uint32_t nodeNo, char* buf, int size) {
    if (!buf || size <= 0) return 0;
    // snprintf returns the full length wanted, so n < size means the text and its terminator
    // fitted. "PLC1" gives 4 and needs a size of at least 5.
    int n = std::snprintf(buf, static_cast<std::size_t>(size), "PLC%u", nodeNo);
    return n < size ? n : 0;
}

namespace {
// Copies the arguments into strings at once, so the log keeps no pointer to the caller's data. An
// unknown type or a null argument gives an empty string, which keeps later arguments at their
// positions. Wide texts stop after 256 units, which bounds the read if a terminator is absent.
std::vector<std::string> ArgTexts(int argc, const std::uint8_t* types, const void* const* args) {
    std::vector<std::string> out;
    for (int i = 0; i < argc && types && args; ++i) {
        if (types[i] == ARG_WTEXT && args[i]) {
            std::u16string w;
            for (auto* p = static_cast<const char16_t*>(args[i]); *p && w.size() < 256; ++p) w.push_back(*p);
            out.push_back(Narrow(w));
        } else if (types[i] == ARG_INT && args[i]) {
            out.push_back(std::to_string(*static_cast<const std::int32_t*>(args[i])));
        } else {
            out.push_back("");
        }
    }
    return out;
}
}  // namespace

void ComSystem::Append(LogEntry e) {
    std::lock_guard<std::mutex> lk(mu_);
    // The number is given under the same lock as the insertion, so log_ stays in rising seq order
    // even when several threads report at once.
    e.seq = ++seq_;
    // Drops the oldest 1000 entries in one go, so the costly shift of the vector happens once per
    // thousand reports rather than on each one. Sequence numbers carry on, so a reader can see
    // from a gap that entries were dropped.
    if (log_.size() >= 10000) log_.erase(log_.begin(), log_.begin() + 1000);
    log_.push_back(std::move(e));
}

void ComSystem::AppendReport(const char* kind, int code, std::uint32_t number, int argc,
                             const std::uint8_t* types, const void* const* args) {
    LogEntry e;
    e.kind = kind;
    e.code = code;
    e.number = number;
    e.args = ArgTexts(argc, types, args);
    Append(std::move(e));
}

void ComSystem::ReportMessage(std::uint16_t, std::uint32_t number, int message, int argc,
                              const std::uint8_t* types, const void* const* args) {
    AppendReport("message", message, number, argc, types, args);
}

void ComSystem::ReportPacketError(std::uint16_t, std::uint32_t nodeNo, int code, int argc,
                                  const std::uint8_t* types, const void* const* args) {
    AppendReport("packet", code, nodeNo, argc, types, args);
}

void ComSystem::ReportInternalError(std::uint16_t, std::uint32_t nodeNo, int kind, const char* source,
                                    int line) {
    LogEntry e;
    e.kind = "internal";
    e.code = kind;
    e.number = nodeNo;
    e.source = source ? source : "";
    e.line = line;
    Append(std::move(e));
}

void ComSystem::NotifyNodeChanged(std::uint16_t, std::uint32_t nodeNo) {
    std::lock_guard<std::mutex> lk(mu_);
    ++nodeChanged_[nodeNo];
}

std::uint64_t ComSystem::NodeChangedCount(std::uint32_t nodeNo) const {
    std::lock_guard<std::mutex> lk(mu_);
    auto it = nodeChanged_.find(nodeNo);
    return it == nodeChanged_.end() ? 0 : it->second;
}

// Returns copies of the entries numbered above since. A reader passes the last seq it saw to get
// just the newer ones, or 0 for all that are still held, as numbering starts with the
// pre-increment in Append.
std::vector<LogEntry> ComSystem::Log(std::uint64_t since) const {
    std::lock_guard<std::mutex> lk(mu_);
    std::vector<LogEntry> out;
    for (const auto& e : log_)
        if (e.seq > since) out.push_back(e);
    return out;
}

int ComSystem::ReadSystemWords(int area, std::uint32_t index, std::uint32_t count, std::uint16_t* out) {
    std::lock_guard<std::mutex> lk(mu_);
    // Index is checked first, so the subtraction cannot go below zero, and comparing count with
    // the remainder avoids the overflow that index + count could have. The transfer is all or
    // nothing: a range that runs past the end copies no word and gives 0.
    if (area != 0 || !out || index > words_.size() || count > words_.size() - index) return 0;
    std::copy_n(words_.begin() + index, count, out);
    return 1;
}

int ComSystem::WriteSystemWords(int area, std::uint32_t index, std::uint32_t count,
                                const std::uint16_t* in) {
    std::lock_guard<std::mutex> lk(mu_);
    if (area != 0 || !in || index > words_.size() || count > words_.size() - index) return 0;
    std::copy_n(in, count, words_.begin() + index);
    return 1;
}

// ---- Runtime ---------------------------------------------------------------------------------

struct Runtime::Impl {
    // One listening socket and the connections accepted on it. It has no destructor that closes
    // descriptors, so whoever removes a Listener or a connection must close them first, as Stop
    // and CloseConn do.
    struct Listener {
        CPortManager* port = nullptr;
        int fd = -1;
        // A list, because the port's m_pConn points at an element during ReceiveQuery, and erasing
        // or adding other connections must not move it.
        std::list<CTcpConnection> conns;
    };
    std::vector<Listener> listeners;
    std::mutex callMu;
    std::condition_variable callCv;
    std::deque<std::function<void()>*> calls;
    std::uint64_t callsDone = 0;
    // Tells Call whether a driver thread exists to hand work to; when false, calls run on the
    // caller's own thread.
    bool withThread = false;
};

Runtime::Runtime(ComSystem& comsys, CDriver* driver, std::uint16_t driverId)
    : comsys_(comsys), driver_(driver), driverId_(driverId), impl_(std::make_unique<Impl>()) {}

// Stop also undoes a start that failed after AttachTopology, and does nothing if that point was
// never reached or Stop has already run.
Runtime::~Runtime() { Stop(); }

namespace {

bool ParseHostPort(const std::string& s, std::string* host, std::uint16_t* port) {
    std::size_t c = s.rfind(':');
    std::string h = c == std::string::npos ? "127.0.0.1" : s.substr(0, c);
    std::string p = c == std::string::npos ? s : s.substr(c + 1);
    // Five digits at most keep stoul from throwing on overflow; a value such as 70000 passes here
    // and is refused by the range test below.
    if (p.empty() || p.size() > 5 || p.find_first_not_of("0123456789") != std::string::npos) return false;
    unsigned long v = std::stoul(p);
    if (v > 65535) return false;
    *host = h.empty() ? "127.0.0.1" : h;
    *port = static_cast<std::uint16_t>(v);
    return true;
}

// The wide text and both arrays live on this stack frame, so they are valid just for the duration
// of the ReportMessage call. ComSystem copies the text before it returns.
void ReportText(ComSystem& cs, std::uint16_t id, std::uint32_t number, int message, const std::string& t) {
    std::u16string w = Widen(t);
    const std::uint8_t types[1] = {ARG_WTEXT};
    const void* args[1] = {w.c_str()};
    cs.ReportMessage(id, number, message, 1, types, args);
}

void CloseConn(CTcpConnection& c) {
    if (c.fd >= 0) close(c.fd);
    // Marks the descriptor as gone, so a second call cannot close a number the system has since
    // given to another socket.
    c.fd = -1;
}

}  // namespace

// Builds the port and node objects, attaches them to the driver, initialises the ports and then
// opens the TCP listeners. Without a thread the caller must drive the runtime through Poll. Stop
// leaves stopRequested_ set and nothing here clears it, so a Runtime is started once.
bool Runtime::Start(bool withThread, std::string* error) {
    auto fail = [&](const std::string& why) {
        if (error) *error = why;
        return false;
    };
    if (!driver_) return fail("no driver");
    if (!driver_->Initialize(&comsys_, driverId_, 0, 0)) return fail("Initialize refused");
    if (!driver_->InitializeDriver()) return fail("InitializeDriver refused");

    std::vector<CPortManager*> ports;
    for (const auto& p : comsys_.Ports()) {
        auto pm = std::make_unique<CPortManager>();
        pm->m_dwPortNo = p.number;
        pm->m_nodes = p.nodes;
        pm->m_bKind = p.kind;
        if (p.kind == PORT_KIND_SERIAL) {
            MapPort(p.name, p.device);
        } else if (p.kind == PORT_KIND_TCP) {
            std::uint16_t tcp = 0;
            if (!ParseHostPort(p.device, &pm->m_bindAddress, &tcp)) return fail("bad address for " + p.name);
            std::u16string v;
            if (FindSetting(p.setting, u"MyPort", &v) && p.device.find(':') == std::string::npos)
                tcp = static_cast<std::uint16_t>(osUTutoi(v.c_str()));
            pm->m_wTcpPort = tcp;
            // The lower bound of 1 matters to Poll: when the limit is reached there is then at
            // least one connection it can close to make room.
            int max = FindSetting(p.setting, u"MaxTcpSockets", &v) ? osUTutoi(v.c_str()) : 16;
            pm->m_wMaxTcpSockets = static_cast<std::uint16_t>(std::clamp(max, 1, 64));
        }
        if (pm->m_nodes.empty()) return fail("port " + p.name + " has no node");
        // The driver gets plain pointers while ports_ keeps ownership. Moving the unique_ptr does
        // not move the object, so the pointer stays good; the same holds for the nodes below.
        ports.push_back(pm.get());
        ports_.push_back(std::move(pm));
    }
    std::vector<CNode*> nodes;
    for (const auto& n : comsys_.Nodes()) {
        auto node = std::make_unique<CNode>();
        node->m_dwNodeNo = n.number;
        char name[16];
        comsys_.GetNodeName(driverId_, n.number, name, sizeof name);
        node->m_name = name;
        // The loop does not stop at a match, so a node listed on several ports ends up on the last
        // of them.
        for (auto& pm : ports_)
            if (std::find(pm->m_nodes.begin(), pm->m_nodes.end(), n.number) != pm->m_nodes.end())
                node->m_pPort = pm.get();
        if (!node->m_pPort) return fail("node " + std::to_string(n.number) + " is on no port");
        // Reply time-out and retries: the node's own, else its port's (where a master's editor
        // keeps them).
        const std::uint32_t portNo = node->m_pPort->FirstNode();
        // The port's value serves as the default for the node's own lookup. With Timeout=3 on the
        // port, a node without the key gets 3 and a node with Timeout=5 gets 5; with neither, the
        // time-out is 1 and the retry count 0.
        const int timeout = comsys_.GetIntSetting(SETTING_PORT, driverId_, portNo, u"Timeout", 1);
        const int retry = comsys_.GetIntSetting(SETTING_PORT, driverId_, portNo, u"Retry", 0);
        node->m_wTimeout = static_cast<std::uint16_t>(comsys_.GetIntSetting(SETTING_NODE, driverId_, n.number, u"Timeout", timeout));
        node->m_bRetry = static_cast<std::uint8_t>(comsys_.GetIntSetting(SETTING_NODE, driverId_, n.number, u"Retry", retry));
        node->m_wPlcFlags = PlcFlagWord(comsys_, driverId_, n.number);
        nodes.push_back(node.get());
        nodes_.push_back(std::move(node));
    }
    driver_->AttachTopology(ports, nodes);
    attached_ = true;   // from here on, a failed start is undone by Stop (the destructor)
    // A driver whose own part failed after the framework's (a gateway without its host port,
    // which has reported why) still runs its ports as an ordinary driver.
    if (!driver_->InitializeAllPortMgrs() && !driver_->PortsInitialised())
        return fail("port initialisation refused");

    for (auto& pm : ports_) {
        if (pm->m_bKind != PORT_KIND_TCP) continue;
        std::string name;
        for (const auto& p : comsys_.Ports())
            if (p.number == pm->m_dwPortNo) name = p.name;
        // Non-blocking, so that the accept loop in Poll ends when no peer is waiting instead of
        // holding up the driver thread.
        int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(pm->m_wTcpPort);
        // SO_REUSEADDR lets a restarted runtime bind again while connections of the previous run
        // are still in TIME_WAIT.
        int one = 1;
        bool ok = fd >= 0 && inet_pton(AF_INET, pm->m_bindAddress.c_str(), &a.sin_addr) == 1 &&
                  setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one) == 0 &&
                  bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 && listen(fd, 64) == 0;
        // A port that cannot listen is reported and skipped, not treated as a failed start: the
        // other ports still run, and this one gets no Listener and is not marked open.
        if (!ok) {
            if (fd >= 0) close(fd);
            ReportText(comsys_, driverId_, pm->FirstNode(), 9, name.empty() ? "TCP" : name);
            continue;
        }
        socklen_t len = sizeof a;
        // Reads back the port actually bound, which differs from the configured one when that was
        // 0. Status then shows the real number.
        getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
        pm->m_wTcpPort = ntohs(a.sin_port);
        pm->m_bState = PORT_STATE_OPEN;
        Impl::Listener l;
        l.port = pm.get();
        l.fd = fd;
        impl_->listeners.push_back(std::move(l));
    }
    running_ = true;
    impl_->withThread = withThread;
    if (withThread) {
        // The 50 ms wait is just an upper bound on an idle turn. Bytes, sockets and
        // WakeDriverThreads end it sooner, which is also how Stop gets a quick exit.
        thread_ = std::thread([this] {
            pthread_setname_np(pthread_self(), "drvfw-driver");
            while (!stopRequested_.load()) Poll(50);
        });
    }
    return true;
}

// One turn of the driver. It touches ports and connections without a lock, so turns must all run
// on one thread: the driver thread when there is one, otherwise the caller's.
void Runtime::Poll(int timeoutMs) {
    Impl& im = *impl_;
    // Harness calls first: they are what a person or test is waiting for.
    for (;;) {
        std::function<void()>* fn = nullptr;
        {
            // The lock covers taking the pointer and not the call itself, so other threads can
            // queue work while a long call runs.
            std::lock_guard<std::mutex> lk(im.callMu);
            if (im.calls.empty()) break;
            fn = im.calls.front();
            im.calls.pop_front();
        }
        (*fn)();
        {
            std::lock_guard<std::mutex> lk(im.callMu);
            ++im.callsDone;
        }
        im.callCv.notify_all();
    }

    bool serialOpen = false;
    for (auto& pm : ports_) {
        if (pm->m_bKind == PORT_KIND_SERIAL && pm->m_bState == PORT_STATE_OPEN) {
            serialOpen = true;
            // Read afresh for each port, because the receive pass of the port before may have
            // taken time, and the driver should not judge this port by an old tick.
            driver_->m_dwCurTick = osTMgetTick();
            driver_->SioReceive(pm.get());
        }
    }
    driver_->m_dwCurTick = osTMgetTick();
    driver_->ServeTurn();

    // A peer that sent part of a request and then nothing more gives its place up.
    const std::uint32_t now = osTMgetTick();
    // Done before the poll list is built, so that the list matches the connections entry for
    // entry.
    for (auto& l : im.listeners) {
        for (auto it = l.conns.begin(); it != l.conns.end();) {
            if (RequestStalled(it->count, it->dwLastRx, now)) {
                CloseConn(*it);
                it = l.conns.erase(it);
            } else {
                ++it;
            }
        }
    }

    // The order is fixed: the wake descriptor, then for each listener its own entry followed by
    // those of its connections. The walk after poll counts through the same order with k, so
    // connections must not be added or removed in between.
    std::vector<pollfd> fds;
    fds.push_back({WakeFd(), POLLIN, 0});
    for (auto& l : im.listeners) {
        fds.push_back({l.fd, POLLIN, 0});
        for (auto& c : l.conns) fds.push_back({c.fd, POLLIN, 0});
    }
    int wait = serialOpen ? std::min(timeoutMs, 1) : timeoutMs;
    int r = poll(fds.data(), fds.size(), wait);
    // A time-out and an interrupted poll both end the turn here; revents hold nothing to act on.
    if (r <= 0) return;
    if (fds[0].revents) DrainWake();

    auto* slave = driver_->AsSyncDriver();
    std::size_t k = 1;
    for (auto& l : im.listeners) {
        pollfd lf = fds[k++];
        // Connections first (their pollfds follow the listener's in the same order).
        for (auto it = l.conns.begin(); it != l.conns.end();) {
            pollfd cf = fds[k++];
            CTcpConnection& c = *it;
            bool drop = false;
            // Hang-up and error also lead to recv, which then reports the end of the stream or the
            // error and so decides whether the connection is dropped.
            if (cf.revents & (POLLIN | POLLHUP | POLLERR)) {
                // New bytes go behind those kept from earlier reads. With a 600-byte buffer and 8
                // bytes held, room is 592; 4 more bytes make count 12, and ReceiveQuery is told
                // that 4 are new.
                std::size_t room = c.rx.size() > c.count ? c.rx.size() - c.count : 0;
                std::uint8_t scratch[512];
                ssize_t n = room > 0 ? recv(c.fd, c.rx.data() + c.count, room, 0)
                                     : recv(c.fd, scratch, sizeof scratch, 0);   // full: dropped
                // Zero means the peer closed its side. EAGAIN and EINTR only mean there is nothing
                // to read now, so the connection stays.
                if (n == 0 || (n < 0 && errno != EAGAIN && errno != EINTR)) {
                    drop = true;
                } else if (n > 0 && room > 0 && slave) {
                    c.count = static_cast<std::uint16_t>(c.count + n);
                    CPortManager* pm = l.port;
                    // The port manager borrows this connection's buffer for one call, so several
                    // connections can share one port object. The fields are cleared afterwards so
                    // that no pointer to a connection outlives it.
                    pm->m_pRxBuf = c.rx.data();
                    pm->m_wRxCount = c.count;
                    pm->m_pConn = &c;
                    pm->m_dwRxTick = osTMgetTick();
                    pm->m_dwRxTime = osUTtime();
                    c.dwLastRx = pm->m_dwRxTick;
                    driver_->m_dwCurTick = pm->m_dwRxTick;
                    slave->ReceiveQuery(pm, static_cast<int>(n));
                    // ReceiveQuery leaves in m_wRxCount the number of bytes still to be kept, such
                    // as the start of an incomplete request. It is capped at the buffer size, so
                    // the next read cannot start beyond the end.
                    c.count = std::min<std::uint16_t>(pm->m_wRxCount, static_cast<std::uint16_t>(c.rx.size()));
                    pm->m_pConn = nullptr;
                    pm->m_pRxBuf = nullptr;
                    pm->m_wRxCount = 0;
                }
            }
            if (drop || c.closeRequested) {
                CloseConn(c);
                it = l.conns.erase(it);
            } else {
                ++it;
            }
        }
        if (lf.revents & POLLIN) {
            // Takes at most 16 newcomers per turn, so a burst cannot hold up the serial ports.
            // Those left over make the next poll return at once. Accepting comes after the walk
            // over this listener's connections, so new entries do not upset the count in k.
            for (int i = 0; i < 16; ++i) {
                sockaddr_in a{};
                socklen_t len = sizeof a;
                int fd = accept4(l.fd, reinterpret_cast<sockaddr*>(&a), &len, SOCK_CLOEXEC | SOCK_NONBLOCK);
                if (fd < 0) break;
                const std::uint32_t at = osTMgetTick();
                if (l.conns.size() >= l.port->m_wMaxTcpSockets) {
                    // The newcomer is taken; the connection idle longest makes room for it.
                    auto idle = IdleLongest(l.conns.begin(), l.conns.end(), at,
                                            [](const CTcpConnection& c) { return c.dwLastRx; });
                    CloseConn(*idle);
                    l.conns.erase(idle);
                }
                // Sends small replies at once instead of letting them wait for the acknowledgement
                // of earlier data.
                int one = 1;
                setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
                CTcpConnection c;
                c.fd = fd;
                // Counts the moment of accepting as activity; otherwise a new connection with no
                // bytes yet could look like the one idle longest.
                c.dwLastRx = at;
                c.rx.assign(l.port->m_wRxSize ? l.port->m_wRxSize : 600, 0);
                c.peerIp = ntohl(a.sin_addr.s_addr);
                c.peerPort = ntohs(a.sin_port);
                l.conns.push_back(std::move(c));
            }
        }
    }
}

void Runtime::Call(const std::function<void()>& fn) {
    // Runs fn directly when no driver thread serves the queue, and also when the caller is the
    // driver thread itself, which would otherwise wait for work that only it can do.
    if (!impl_->withThread || !running_.load() || std::this_thread::get_id() == thread_.get_id()) {
        fn();
        return;
    }
    std::function<void()> copy = fn;
    std::uint64_t ticket;
    {
        std::lock_guard<std::mutex> lk(impl_->callMu);
        impl_->calls.push_back(&copy);
        ticket = impl_->callsDone + impl_->calls.size();
    }
    WakeDriverThreads();
    std::unique_lock<std::mutex> lk(impl_->callMu);
    impl_->callCv.wait(lk, [&] { return impl_->callsDone >= ticket; });
}

// Reads the ports and connection lists without a lock. While the driver thread runs, another
// thread should reach this through Call, so that it does not overlap with a turn of Poll.
std::vector<PortStatus> Runtime::Status() const {
    std::vector<PortStatus> out;
    for (const auto& pm : ports_) {
        PortStatus s;
        s.number = pm->m_dwPortNo;
        for (const auto& p : comsys_.Ports())
            if (p.number == pm->m_dwPortNo) s.name = p.name;
        s.kind = pm->m_bKind;
        s.state = pm->GetPortState();
        s.tcpPort = pm->m_wTcpPort;
        for (const auto& l : impl_->listeners)
            if (l.port == pm.get()) s.connections = static_cast<int>(l.conns.size());
        if (pm->m_pDriverInfo)
            s.timer = TimersWithArgIn(pm->m_pDriverInfo, static_cast<char*>(pm->m_pDriverInfo) + 1) > 0;
        out.push_back(s);
    }
    return out;
}

// Ends the thread first and only then closes sockets and ports, so nothing is closed under a
// running turn. It must not be called on the driver thread, which cannot join itself.
void Runtime::Stop() {
    bool wasRunning = running_.exchange(false);
    // attached_ covers a start that failed after the driver had received its topology: running_
    // was never set, yet the shut-down hooks still have to run. A second Stop finds both false and
    // returns.
    if (!wasRunning && !attached_) return;
    attached_ = false;
    stopRequested_ = true;
    WakeDriverThreads();
    if (thread_.joinable()) thread_.join();
    // Serve calls that were queued while stopping, so that no caller waits for ever.
    impl_->withThread = false;
    {
        std::lock_guard<std::mutex> lk(impl_->callMu);
        for (auto* fn : impl_->calls) (*fn)();
        impl_->callsDone += impl_->calls.size();
        impl_->calls.clear();
    }
    impl_->callCv.notify_all();
    // Every port's traffic ends before the first shut-down hook frees anything.
    for (auto& l : impl_->listeners) {
        for (auto& c : l.conns) CloseConn(c);
        l.conns.clear();
        if (l.fd >= 0) close(l.fd);
        l.port->m_bState = PORT_STATE_CLOSED;
    }
    impl_->listeners.clear();
    for (auto& pm : ports_)
        if (pm->m_bKind == PORT_KIND_SERIAL) driver_->Close(pm.get());
    // Node hooks run before port hooks, so a node's m_pPort still refers to a port that has not
    // been shut down.
    for (auto& n : nodes_) driver_->ShutdownNodeInDriver(n.get());
    for (auto& pm : ports_) driver_->ShutdownPortMgr(pm.get());
}

}  // namespace drvfw
