// mbhost: the driver plug-in host. It loads a driver plug-in through its factory, gives it the
// port and PLC setting texts of a configuration file, maps the COM ports to device paths and
// runs it on the driver-framework layer. Commands come one per line on stdin or on a Unix
// socket inside a private directory, and every answer is one line of JSON on the same channel.
//
//   mbhost CONFIG [--control DIR]
//
// CONFIG:  plugin=PATH  [class=CTXB_RESP]  [driver=1]
//          [validate=on|off]   (on: the plug-in's validators must accept every setting text)
//          [map=COM2=PATH]     (a serial name the driver opens on its own, e.g. the gateway's host port)
//          [cfgdir=DIR]        (the framework directory of saved tuning files such as "ComSys.cfg";
//                               mbhost's working directory when not given)
//          [port COM1]  kind=serial|tcp  device=PATH|scripted:NAME|ADDR:PORT  node=1[,2]
//                       setting=Key=Value\r\nKey=Value      ("\r\n" written as the 4 characters)
//          [node 1]     setting=...
//          [node 1]     scan=ADDRTEXT COUNT [bit], ...   (master drivers: the node's scan)
// Commands: status | log [SINCE] | area get AREA START N | area set AREA START V... |
//           word get N [COUNT] | word set N V... | ctl NODE BYTE... [: ARG...] |
//           read NODE ADDRTEXT COUNT [bit] | write NODE ADDRTEXT [bit] V... | scan [NODE] | stop
#include <dlfcn.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iostream>
#include <map>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "host/plugin_host.h"
#include "platform/drvfw/runtime.h"
#include "platform/drvfw/scan.h"

namespace {

// One [port ...] section. kind picks the framework's port kind in main and the connect type in
// CheckSettings, and stays "serial" when the section has no kind= line. setting is held with its
// escapes already resolved, and nodes lists the stations reached through this port.
struct PortConf {
    std::string name, kind = "serial", device, setting;
    std::vector<std::uint32_t> nodes;
};
// Filled by LoadConfig and read by main and CheckSettings. Every field but plugin has a usable
// default, so a file with a single plugin= line loads. nodes also holds stations whose section
// gave no setting, with an empty text.
struct Config {
    std::string plugin, cls;
    std::uint16_t driverId = 1;
    bool validate = true;   // validate=off: start with texts the plug-in's validators refuse
    std::vector<PortConf> ports;
    std::map<std::uint32_t, std::string> nodes;
    std::map<std::uint32_t, std::string> scans;   // "TEXT COUNT [bit], ..." per node
    std::vector<std::pair<std::string, std::string>> maps;   // serial names the driver opens itself
    std::string cfgdir;   // framework directory kind 13
};

// Strips blanks, tabs and carriage returns at both ends, so a file or a command line with "\r\n"
// endings parses like one with "\n". " a b \r" gives "a b", and inner blanks stay.
std::string Trim(const std::string& s) {
    std::size_t b = s.find_first_not_of(" \t\r");
    std::size_t e = s.find_last_not_of(" \t\r");
    // A text of blanks alone has no first kept character. It must give an empty string here, since
    // substr would throw with b at npos.
    return b == std::string::npos ? std::string() : s.substr(b, e - b + 1);
}

using plugin_host::Unescape;

// Base 0 lets the prefix choose the base: "16" and "0x10" both give 16, and "010" gives 8. The
// whole text must be a number no greater than max. On failure *v keeps its old value, so callers
// must test the result before using it.
bool ParseUnsigned(const std::string& s, unsigned long max, unsigned long* v) {
    if (s.empty()) return false;
    // strtoul sets errno on overflow but does not clear it on success, so an older error would
    // otherwise make a good number look bad.
    errno = 0;
    char* end = nullptr;
    unsigned long r = std::strtoul(s.c_str(), &end, 0);
    // strtoul accepts a minus sign and wraps the value, which could then land inside the range, so
    // a leading '-' is refused on its own. The *end test refuses trailing characters such as the
    // "x" of "12x".
    if (errno || !end || *end || r > max || s[0] == '-') return false;
    *v = r;
    return true;
}

// Reads line by line, with section, port and node remembering where the last [..] heading put us.
// The first bad line ends the load with its number in *err. *c may then be partly filled, and main
// does not use it after a failure.
bool LoadConfig(const std::string& path, Config* c, std::string* err) {
    std::ifstream in(path);
    if (!in) {
        *err = "cannot read " + path;
        return false;
    }
    std::string line, section;
    PortConf* port = nullptr;
    std::uint32_t node = 0;
    int lineNo = 0;
    while (std::getline(in, line)) {
        ++lineNo;
        line = Trim(line);
        if (line.empty() || line[0] == '#') continue;
        // One character cannot be both '[' and ']', so a line passing both tests has at least two
        // characters and size() - 2 cannot wrap.
        if (line.front() == '[' && line.back() == ']') {
            std::istringstream ss(line.substr(1, line.size() - 2));
            std::string arg;
            ss >> section >> arg;
            // Key lines test port before the node section. Without this reset, the keys under a
            // [node] heading that follows a [port] would still go to that port.
            port = nullptr;
            if (section == "port") {
                c->ports.push_back(PortConf{});
                // The pointer goes into the vector and would dangle once a later push_back moves
                // the elements. It is taken afresh at each [port] heading and dropped at every
                // other one.
                port = &c->ports.back();
                port->name = arg;
            } else if (section == "node") {
                unsigned long v;
                if (!ParseUnsigned(arg, 0xFFFF, &v)) {
                    *err = "line " + std::to_string(lineNo) + ": bad node number";
                    return false;
                }
                node = static_cast<std::uint32_t>(v);
                // Indexing creates the entry, so a node without a setting= line is still handed to
                // the framework, with an empty text. Naming the same node in a second section
                // keeps the text it already has.
                c->nodes[node];
            } else {
                *err = "line " + std::to_string(lineNo) + ": unknown section";
                return false;
            }
            continue;
        }
        // The split is at the first '=', so later ones belong to the value: "setting=Key=Value"
        // gives the key "setting" and the value "Key=Value".
        std::size_t eq = line.find('=');
        if (eq == std::string::npos) {
            *err = "line " + std::to_string(lineNo) + ": no '='";
            return false;
        }
        std::string key = Trim(line.substr(0, eq)), value = Trim(line.substr(eq + 1));
        // Global keys are accepted only ahead of the first heading. A number or an on/off word
        // that does not fit fails its own branch and falls through to the "unknown key" error.
        if (section.empty()) {
            unsigned long v;
            if (key == "plugin") c->plugin = value;
            else if (key == "class") c->cls = value;
            else if (key == "driver" && ParseUnsigned(value, 0xFFFF, &v)) c->driverId = static_cast<std::uint16_t>(v);
            else if (key == "validate" && (value == "on" || value == "off")) c->validate = value == "on";
            else if (key == "cfgdir" && !value.empty()) c->cfgdir = value;
            else if (key == "map" && value.find('=') != std::string::npos)
                c->maps.emplace_back(Trim(value.substr(0, value.find('='))), Trim(value.substr(value.find('=') + 1)));
            else {
                *err = "line " + std::to_string(lineNo) + ": unknown key " + key;
                return false;
            }
        } else if (port) {
            if (key == "kind") port->kind = value;
            else if (key == "device") port->device = value;
            else if (key == "setting") port->setting = Unescape(value);
            else if (key == "node") {
                std::istringstream ss(value);
                std::string item;
                // Items are appended, so "node=1,2" and two lines "node=1" and "node=2" give the
                // same list. An empty item, as in "1,,2", is refused by ParseUnsigned.
                while (std::getline(ss, item, ',')) {
                    unsigned long v;
                    if (!ParseUnsigned(Trim(item), 0xFFFF, &v)) {
                        *err = "line " + std::to_string(lineNo) + ": bad node list";
                        return false;
                    }
                    port->nodes.push_back(static_cast<std::uint32_t>(v));
                }
            } else {
                *err = "line " + std::to_string(lineNo) + ": unknown key " + key;
                return false;
            }
        } else if (section == "node" && key == "setting") {
            c->nodes[node] = Unescape(value);
        } else if (section == "node" && key == "scan") {
            // The list is kept as raw text, because turning an address text into an item takes the
            // plug-in's own parser. main splits it once the runtime has started.
            c->scans[node] = value;
        } else {
            *err = "line " + std::to_string(lineNo) + ": unknown key " + key;
            return false;
        }
    }
    if (c->plugin.empty()) {
        *err = "no plugin= line";
        return false;
    }
    return true;
}

std::string JsonString(const std::string& s) {
    std::string out = "\"";
    // unsigned char matters: with a signed char, bytes from 0x80 up would be negative, take the
    // control character test and be sign-extended in the hex output.
    for (unsigned char ch : s) {
        if (ch == '"' || ch == '\\') {
            out.push_back('\\');
            out.push_back(static_cast<char>(ch));
        } else if (ch < 0x20 || ch >= 0x7F) {
            char buf[8];
            std::snprintf(buf, sizeof buf, "\\u%04x", ch);
            out += buf;
        } else {
            out.push_back(static_cast<char>(ch));
        }
    }
    return out + "\"";
}

std::string Error(const std::string& why) { return "{\"ok\":false,\"error\":" + JsonString(why) + "}"; }

// Turns one command line into one line of JSON. Work on the driver's areas, items and control
// entry goes through rt_.Call with a lambda that leaves its outcome in local variables. Those are
// read right after the call, so the code relies on Call returning only when the lambda has run.
class Host {
public:
    Host(drvfw::ComSystem& cs, drvfw::Runtime& rt, CDriver* drv) : cs_(cs), rt_(rt), drv_(drv) {}

    // Handles one command line; sets *stop for "stop".
    std::string Handle(const std::string& line, bool* stop) {
        // Held for the whole command, so two commands cannot interleave even if Handle is called
        // from several threads. AddScan does not take it and is called by main before any command
        // is served.
        std::lock_guard<std::mutex> lk(mu_);
        std::istringstream ss(line);
        std::vector<std::string> w;
        // Words are split at white space, so no argument, an address text included, can contain a
        // blank.
        for (std::string t; ss >> t;) w.push_back(t);
        if (w.empty()) return Error("empty command");
        const std::string& cmd = w[0];
        if (cmd == "status") return Status();
        if (cmd == "log") return Log(w);
        if (cmd == "area") return Area(w);
        if (cmd == "word") return Word(w);
        if (cmd == "ctl") return Ctl(w);
        if (cmd == "read") return Read(w);
        if (cmd == "write") return Write(w);
        if (cmd == "scan") return Scan(w);
        if (cmd == "stop") {
            *stop = true;
            return "{\"ok\":true,\"stopped\":true}";
        }
        return Error("unknown command " + cmd);
    }

private:
    std::string Status() {
        std::string out = "{\"ok\":true,\"ports\":[";
        std::vector<drvfw::PortStatus> st;
        rt_.Call([&] { st = rt_.Status(); });
        // Indexed by the port kind masked with 3, which keeps the index inside these four names.
        // The order must therefore match the framework's kind numbers.
        static const char* kinds[] = {"serial", "tcp", "udp", "other"};
        for (std::size_t i = 0; i < st.size(); ++i) {
            const auto& s = st[i];
            out += (i ? "," : "");
            out += "{\"number\":" + std::to_string(s.number) + ",\"name\":" + JsonString(s.name) +
                   ",\"kind\":\"" + kinds[s.kind & 3] + "\",\"state\":" + std::to_string(s.state) +
                   ",\"open\":" + (s.state == 5 ? "true" : "false") +
                   ",\"timer\":" + (s.timer ? "true" : "false") +
                   ",\"connections\":" + std::to_string(s.connections) +
                   ",\"tcp_port\":" + std::to_string(s.tcpPort) + "}";
        }
        out += "],\"nodes\":[";
        for (std::size_t i = 0; i < drv_->GetNodeCount(); ++i) {
            CNode* n = drv_->GetNode(i);
            out += (i ? "," : "");
            out += "{\"number\":" + std::to_string(n->m_dwNodeNo) + ",\"name\":" + JsonString(n->m_name) +
                   ",\"state\":" + std::to_string(n->m_bFwState) +
                   ",\"changed\":" + std::to_string(cs_.NodeChangedCount(n->m_dwNodeNo)) + "}";
        }
        return out + "]}";
    }

    // Gives the log from SINCE on, with the number of the last entry as "last", which a client can
    // pass as its next SINCE to follow the log without repeating the whole of it.
    std::string Log(const std::vector<std::string>& w) {
        unsigned long since = 0;
        if (w.size() > 1 && !ParseUnsigned(w[1], 0xFFFFFFFFul, &since)) return Error("bad SINCE");
        std::string out = "{\"ok\":true,\"entries\":[";
        auto entries = cs_.Log(since);
        // Starting from since means an answer without entries returns the client's own mark, not
        // 0, so its next request does not start over.
        std::uint64_t last = since;
        for (std::size_t i = 0; i < entries.size(); ++i) {
            const auto& e = entries[i];
            last = e.seq;
            out += (i ? "," : "");
            out += "{\"seq\":" + std::to_string(e.seq) + ",\"kind\":" + JsonString(e.kind) +
                   ",\"code\":" + std::to_string(e.code) + ",\"number\":" + std::to_string(e.number) +
                   ",\"args\":[";
            for (std::size_t j = 0; j < e.args.size(); ++j) {
                if (j != 0) out += ",";
                out += JsonString(e.args[j]);
            }
            out += "]";
            if (e.kind == "internal")
                out += ",\"source\":" + JsonString(e.source) + ",\"line\":" + std::to_string(e.line);
            out += "}";
        }
        return out + "],\"last\":" + std::to_string(last) + "}";
    }

    std::string Area(const std::vector<std::string>& w) {
        // The driver is asked for its slave side. A null answer means it has no word areas to read
        // or set.
        auto* slave = drv_->AsSyncDriver();
        if (!slave) return Error("not a slave driver");
        unsigned long area, start;
        // The size test stands first, so that w[1] to w[3] exist when the later conditions read
        // them.
        if (w.size() < 4 || (w[1] != "get" && w[1] != "set") || !ParseUnsigned(w[2], 3, &area) ||
            !ParseUnsigned(w[3], 0xFFFFFFul, &start))
            return Error("usage: area get AREA START N | area set AREA START V...");
        std::vector<std::uint16_t> values;
        unsigned long n = 0;
        if (w[1] == "get") {
            if (w.size() != 5 || !ParseUnsigned(w[4], 0xFFFFFFul, &n) || n == 0) return Error("bad N");
        } else {
            if (w.size() < 5) return Error("no values");
            // All values are parsed before the area is touched, so one bad value refuses the
            // command with nothing written.
            for (std::size_t i = 4; i < w.size(); ++i) {
                unsigned long v;
                if (!ParseUnsigned(w[i], 0xFFFF, &v)) return Error("bad value " + w[i]);
                values.push_back(static_cast<std::uint16_t>(v));
            }
            n = values.size();
        }
        std::string err;
        // The lambda cannot return the command's answer, so it reports through err. An empty err
        // afterwards means the copy was made.
        rt_.Call([&] {
            std::uint16_t* buf = nullptr;
            std::uint32_t words = 0;
            if (!slave->GetAreaBuffer(static_cast<int>(area), &buf, &words) || !buf) {
                err = "no such area";
                return;
            }
            // Testing start first keeps words - start from wrapping, and avoids a sum that could
            // overflow. With 100 words and start 98, n = 2 passes and n = 3 is refused because 3 >
            // 2.
            if (start > words || n > words - start) {
                err = "beyond the area (" + std::to_string(words) + " words)";
                return;
            }
            // Taken after the range checks, so the early returns above have no lock to give back.
            // From here on there is no return before the release, and only the copy runs under the
            // lock.
            if (!osSMacquire(slave->GetAreaLock(), 1000, 0)) {
                err = "area lock busy";
                return;
            }
            if (w[1] == "get") values.assign(buf + start, buf + start + n);
            else std::copy(values.begin(), values.end(), buf + start);
            osSMrelease(slave->GetAreaLock());
        });
        if (!err.empty()) return Error(err);
        if (w[1] == "set") return "{\"ok\":true,\"written\":" + std::to_string(n) + "}";
        std::string out = "{\"ok\":true,\"values\":[";
        for (std::size_t i = 0; i < values.size(); ++i) out += (i ? "," : "") + std::to_string(values[i]);
        return out + "]}";
    }

    std::string Word(const std::vector<std::string>& w) {
        unsigned long index;
        if (w.size() < 3 || !ParseUnsigned(w[2], 9999, &index)) return Error("usage: word get|set N ...");
        if (w[1] == "get") {
            unsigned long count = 1;
            // COUNT may be left out and is then 1. A count of 0 passes the parser and is refused
            // below, before the framework is asked.
            if (w.size() > 3 && !ParseUnsigned(w[3], 10000, &count)) return Error("bad COUNT");
            std::vector<std::uint16_t> v(count);
            if (!count || !cs_.ReadSystemWords(0, static_cast<std::uint32_t>(index), static_cast<std::uint32_t>(count), v.data()))
                return Error("beyond the system words");
            std::string out = "{\"ok\":true,\"values\":[";
            for (std::size_t i = 0; i < v.size(); ++i) out += (i ? "," : "") + std::to_string(v[i]);
            return out + "]}";
        }
        if (w[1] == "set" && w.size() > 3) {
            // Values are collected first and written in one call, so a bad one in the middle
            // leaves the system words as they were.
            std::vector<std::uint16_t> v;
            for (std::size_t i = 3; i < w.size(); ++i) {
                unsigned long x;
                if (!ParseUnsigned(w[i], 0xFFFF, &x)) return Error("bad value " + w[i]);
                v.push_back(static_cast<std::uint16_t>(x));
            }
            if (!cs_.WriteSystemWords(0, static_cast<std::uint32_t>(index), static_cast<std::uint32_t>(v.size()), v.data()))
                return Error("beyond the system words");
            return "{\"ok\":true,\"written\":" + std::to_string(v.size()) + "}";
        }
        return Error("usage: word get|set N ...");
    }

    // Passes raw command bytes and integer arguments to the driver's control entry. "ctl 1 5 0x10
    // : 7" calls it for node 1 with the bytes 5 and 16 and the arguments 7, 0, 0, 0.
    std::string Ctl(const std::vector<std::string>& w) {
        unsigned long nodeNo;
        if (w.size() < 3 || !ParseUnsigned(w[1], 0xFFFF, &nodeNo)) return Error("usage: ctl NODE BYTE... [: ARG...]");
        CNode* node = drv_->FindNode(static_cast<std::uint32_t>(nodeNo));
        if (!node) return Error("no such node");
        // The command bytes, then up to four integer arguments after ":" (the rest passed as 0,
        // so that a driver reading an argument never reads past what was passed).
        std::vector<std::uint8_t> bytes;
        int args[4] = {};
        std::size_t argc = 0;
        bool inArgs = false;
        for (std::size_t i = 2; i < w.size(); ++i) {
            unsigned long b;
            // The first ":" switches from bytes to arguments. A second one is taken as an argument
            // and refused, since it is no number.
            if (w[i] == ":" && !inArgs) {
                inArgs = true;
            } else if (inArgs) {
                // The count is checked before the store, so a fifth argument is refused and never
                // written past args. The upper limit is the largest value an int holds, which
                // keeps the cast exact.
                if (argc == 4 || !ParseUnsigned(w[i], 0x7FFFFFFF, &b)) return Error("bad argument " + w[i]);
                args[argc++] = static_cast<int>(b);
            } else {
                if (!ParseUnsigned(w[i], 0xFF, &b)) return Error("bad byte " + w[i]);
                bytes.push_back(static_cast<std::uint8_t>(b));
            }
        }
        int r = 0;
        rt_.Call([&] {
            r = drv_->DriverControl(node, static_cast<int>(bytes.size()), bytes.data(), args[0], args[1], args[2], args[3]);
        });
        // "ok" says that the driver was called. Whether it liked the command is in "result", which
        // is its own return value passed on unchanged.
        return "{\"ok\":true,\"result\":" + std::to_string(r) + "}";
    }

    // The item of an address text, parsed by the plug-in's own address service.
    bool ParseItem(CNode* node, const std::string& text, bool bit, TdaAT_Item* item, std::string* err) {
        // The node's PLC flags go along because the plug-in's parser takes them as input with the
        // text. AddScan and Write both call this inside rt_.Call. On a refusal *err is set and the
        // item must not be used.
        std::u16string w = drvfw::Widen(text);
        int r = drv_->ED_StringToDeviceItem(node->m_wPlcFlags, bit, w.c_str(), item);
        if (r != 0) *err = "address " + text + " refused (" + std::to_string(r) + ")";
        return r == 0;
    }

    // A text that is no number and a number without a node both give null, so callers report them
    // alike.
    CNode* NodeArg(const std::string& s) {
        unsigned long n;
        return ParseUnsigned(s, 0xFFFF, &n) ? drv_->FindNode(static_cast<std::uint32_t>(n)) : nullptr;
    }

public:
    // Adds a scan item run: from the command line or the configuration's scan= lines.
    std::string AddScan(CNode* node, const std::string& text, unsigned long count, bool bit) {
        // Shared by the read command and the configuration's scan lists. The answer is JSON for
        // both, and main looks for "ok":true in it. Success means the item was added to the scan,
        // not that a value has arrived: values show up later in the scan command.
        CScanDrv* scan = drv_->AsScanDriver();
        if (!scan) return Error("not a master driver");
        TdaAT_Item item{};
        std::string err;
        int index = -1;
        rt_.Call([&] {
            if (ParseItem(node, text, bit, &item, &err)) index = scan->AddScanItem(node, item, static_cast<std::uint32_t>(count));
        });
        // A refused address leaves index at -1 too, so err is tested first to give the more exact
        // message.
        if (!err.empty()) return Error(err);
        if (index < 0) return Error("scan item refused");
        return "{\"ok\":true,\"device\":" + std::to_string(item.wDevice) +
               ",\"address\":" + std::to_string(ItemAddress(item)) + "}";
    }

private:
    std::string Read(const std::vector<std::string>& w) {
        unsigned long count;
        // NodeArg is called only when the line has enough words. A null node thus also stands for
        // a short line, and the usage check below can read w[3] once node is known to be set.
        CNode* node = w.size() >= 4 ? NodeArg(w[1]) : nullptr;
        if (!node || !ParseUnsigned(w[3], 65536, &count) || count == 0 || (w.size() > 4 && w[4] != "bit"))
            return Error("usage: read NODE ADDRTEXT COUNT [bit]");
        return AddScan(node, w[2], count, w.size() > 4);
    }

    std::string Write(const std::vector<std::string>& w) {
        CScanDrv* scan = drv_->AsScanDriver();
        CNode* node = w.size() >= 4 ? NodeArg(w[1]) : nullptr;
        if (!scan || !node) return Error("usage: write NODE ADDRTEXT [bit] VALUE...");
        // Values start at word 3, or at word 4 when word 3 is "bit". "write 1 ADDR bit 1 0"
        // therefore writes two values, 1 and 0.
        std::size_t first = 3;
        const bool bit = w[3] == "bit";
        if (bit) ++first;
        TdaAT_Item item{};
        std::string err;
        int id = -1;
        rt_.Call([&] {
            if (!ParseItem(node, w[2], bit, &item, &err)) return;
            // Whether a value takes one word or two depends on the parsed item, so the values can
            // be checked only after the address. A two-word unit accepts the full 32 bits.
            const bool wide = scan->WordsPerUnit(item) == 2;
            std::vector<std::uint16_t> words;
            for (std::size_t i = first; i < w.size(); ++i) {
                unsigned long v;
                if (!ParseUnsigned(w[i], wide ? 0xFFFFFFFFul : 0xFFFF, &v)) {
                    err = "bad value " + w[i];
                    return;
                }
                // The low word goes first: 0x12345678 is queued as 0x5678, then 0x1234. Scan puts
                // the words together in the same order.
                words.push_back(static_cast<std::uint16_t>(v));
                if (wide) words.push_back(static_cast<std::uint16_t>(v >> 16));
            }
            // Counts units, not words: two values for a two-word item give count 2 with four
            // entries in words.
            std::uint32_t count = static_cast<std::uint32_t>(w.size() - first);
            if (count == 0) err = "no values";
            else id = scan->QueueWrite(node, item, count, words);
        });
        if (!err.empty()) return Error(err);
        if (id < 0) return Error("write refused");
        // The number identifies a queued request, and the write may still be pending or fail
        // later. The node's writes_done and writes_failed in the scan answer tell how writes
        // ended.
        return "{\"ok\":true,\"request\":" + std::to_string(id) + "}";
    }

    // What the scan stored, per node and item, with the node's counters.
    std::string Scan(const std::vector<std::string>& w) {
        CScanDrv* scan = drv_->AsScanDriver();
        if (!scan) return Error("not a master driver");
        std::string out = "{\"ok\":true,\"nodes\":[";
        // The whole answer is built inside the call, so the counters and values are read there and
        // not from this thread while the scan may be changing them.
        rt_.Call([&] {
            bool firstNode = true;
            for (std::size_t i = 0; i < drv_->GetNodeCount(); ++i) {
                CNode* n = drv_->GetNode(i);
                // A NODE that is malformed or unknown matches no node, which gives an empty list
                // and not an error.
                if (w.size() > 1 && NodeArg(w[1]) != n) continue;
                const CScanDrv::NodeScan* ns = scan->GetNodeScan(n);
                out += firstNode ? "" : ",";
                firstNode = false;
                out += "{\"number\":" + std::to_string(n->m_dwNodeNo);
                // A node without scan data is still listed, with its number alone.
                if (ns) {
                    out += ",\"passes\":" + std::to_string(ns->passes) + ",\"replies\":" + std::to_string(ns->replies) +
                           ",\"errors\":" + std::to_string(ns->errors) + ",\"writes_done\":" +
                           std::to_string(ns->writesDone) + ",\"writes_failed\":" + std::to_string(ns->writesFailed) +
                           ",\"items\":[";
                    for (std::size_t k = 0; k < ns->items.size(); ++k) {
                        const auto& si = ns->items[k];
                        const bool wide = scan->WordsPerUnit(si.item) == 2;
                        out += (k ? "," : "");
                        out += "{\"device\":" + std::to_string(si.item.wDevice) + ",\"address\":" +
                               std::to_string(ItemAddress(si.item)) + ",\"count\":" + std::to_string(si.count) +
                               ",\"updates\":" + std::to_string(si.updates) + ",\"values\":[";
                        for (std::uint32_t v = 0; v < si.count; ++v) {
                            // Two-word units are stored low word first, so the words 0x5678 and
                            // 0x1234 at 2 * v and 2 * v + 1 give 0x12345678, printed as 305419896.
                            std::uint32_t x = wide ? (si.words[2 * v] | static_cast<std::uint32_t>(si.words[2 * v + 1]) << 16)
                                                   : si.words[v];
                            if (v) out += ',';
                            out += std::to_string(x);
                        }
                        out += "]}";
                    }
                    out += "]";
                }
                out += "}";
            }
        });
        return out + "]}";
    }

    // The system, the runtime and the driver belong to main and must outlive the Host, which
    // neither starts, stops nor deletes them.
    drvfw::ComSystem& cs_;
    drvfw::Runtime& rt_;
    CDriver* drv_;
    std::mutex mu_;
};

// Ends the serving loop. Set by a signal, and by main itself when the control socket cannot be set
// up, so that such a failure still passes through the normal shutdown.
std::atomic<bool> g_stop{false};
// The handler writes to [1] and the loop polls [0]. With -1 in both the poll ignores the entry,
// and the cleanup at the end of main skips the closing.
int g_signalPipe[2] = {-1, -1};

// Does no more than a signal handler may: it sets the flag and writes one byte. The byte closes
// the gap between the loop's test of g_stop and its poll: a signal landing there leaves the pipe
// readable, so poll returns at once.
void OnSignal(int) {
    g_stop = true;
    char c = 's';
    ssize_t w = write(g_signalPipe[1], &c, 1);
    (void)w;
}

// write may take just part of the data or be interrupted by a signal, so it is repeated from where
// it stopped. False means the rest could not be delivered.
bool WriteAll(int fd, const std::string& s) {
    std::size_t done = 0;
    while (done < s.size()) {
        ssize_t w = write(fd, s.data() + done, s.size() - done);
        if (w < 0 && errno == EINTR) continue;
        if (w <= 0) return false;
        done += static_cast<std::size_t>(w);
    }
    return true;
}

// The control directory must be ours and closed to everyone else.
bool PrepareControlDir(const std::string& dir, std::string* err) {
    // An existing directory is fine at this point, because the checks below judge it in the same
    // way as a new one.
    if (mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) {
        *err = "cannot make " + dir;
        return false;
    }
    // lstat does not follow a symbolic link, so a link in place of the directory fails the S_ISDIR
    // test. Any group or other bit refuses it: mode 0750 masked with 077 leaves 050.
    struct stat st{};
    if (lstat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != geteuid() ||
        (st.st_mode & 077) != 0) {
        *err = dir + " is not a private directory (mode 0700, owned by us)";
        return false;
    }
    return true;
}

}  // namespace

// The plug-in's own validators judge every port and PLC setting text before anything starts,
// as the panel's editor would have; code 3 (no validator for that connect type) lets a text
// through. Gives false with the first refusal and its code.
bool CheckSettings(CDriver* drv, const Config& conf, std::string* err) {
    // Serial ports are judged as connect type 1 and the other kinds, tcp and udp alike, as type 3.
    auto connectType = [](const std::string& kind) -> std::uint16_t { return kind == "serial" ? 1 : 3; };
    for (const auto& p : conf.ports) {
        const std::u16string text = drvfw::Widen(p.setting);
        const int rc = drv->ED_ValidatePortConfig(connectType(p.kind), text.c_str());
        if (rc != 0 && rc != 3) {
            *err = "port " + p.name + ": the plug-in refuses its setting text (code " + std::to_string(rc) + ")";
            return false;
        }
    }
    // A PLC text is judged by the connect type of the first port that lists its node, and the
    // break then ends the search. A node that no port lists is not judged.
    for (const auto& [n, setting] : conf.nodes) {
        for (const auto& p : conf.ports) {
            if (std::find(p.nodes.begin(), p.nodes.end(), n) == p.nodes.end()) continue;
            const std::u16string text = drvfw::Widen(setting);
            const int rc = drv->ED_ValidatePlcConfig(connectType(p.kind), 0, text.c_str());
            if (rc != 0 && rc != 3) {
                *err = "node " + std::to_string(n) + ": the plug-in refuses its PLC setting text (code " +
                       std::to_string(rc) + ")";
                return false;
            }
            break;
        }
    }
    return true;
}

constexpr const char* kMbhostUsage = "usage: mbhost CONFIG [--control DIR]\n";

// Sets up in a fixed order: configuration, plug-in, framework tables, driver, setting check,
// runtime, scan lists, control socket, serving loop. It then undoes this from the inside out. The
// exit status is 2 for a configuration that cannot be used or that the plug-in refuses, and 1 when
// loading, starting or listening fails.
int main(int argc, char** argv) {
    std::string confPath, controlDir;
    for (int i = 1; i < argc; ++i) {
        std::string a = argv[i];
        if (a == "--help" || a == "-h") {
            std::printf("%s", kMbhostUsage);
            return 0;
        }
        if (a == "--control" && i + 1 < argc) controlDir = argv[++i];
        else if (a.size() > 1 && a[0] == '-') return plugin_host::UsageError("mbhost", kMbhostUsage, a);
        else if (confPath.empty()) confPath = a;
        else return plugin_host::UsageError("mbhost", kMbhostUsage, a);
    }
    if (confPath.empty()) return plugin_host::UsageError("mbhost", kMbhostUsage, "");
    Config conf;
    std::string err;
    if (!LoadConfig(confPath, &conf, &err)) {
        std::fprintf(stderr, "mbhost: %s\n", err.c_str());
        return 2;
    }

    // RTLD_NOW resolves the plug-in's symbols at load, so a missing function is reported here and
    // not in the middle of a run. RTLD_LOCAL keeps its symbols from serving libraries loaded
    // later.
    void* lib = dlopen(conf.plugin.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (!lib) {
        std::fprintf(stderr, "mbhost: %s\n", dlerror());
        return 1;
    }
    DRV_NEW_FN make = nullptr;
    DRV_DELETE_FN destroy = nullptr;
    if (!plugin_host::FindFactory(lib, conf.cls, &make, &destroy)) {
        std::fprintf(stderr, "mbhost: %s has no driver factory\n", conf.plugin.c_str());
        dlclose(lib);
        return 1;
    }

    drvfw::ComSystem cs;
    std::uint32_t number = 0;
    for (const auto& p : conf.ports) {
        drvfw::ComSystem::Port port;
        // Ports are numbered from 1 in the order of their sections, so moving a section in the
        // file changes the numbers the status answer shows.
        port.number = ++number;
        port.name = p.name;
        port.kind = p.kind == "tcp" ? PORT_KIND_TCP : p.kind == "udp" ? PORT_KIND_UDP : PORT_KIND_SERIAL;
        port.device = p.device;
        port.nodes = p.nodes;
        port.setting = drvfw::Widen(p.setting);
        cs.AddPort(port);
    }
    for (const auto& [n, s] : conf.nodes) cs.AddNode({n, drvfw::Widen(s)});
    // The serial names and the framework directory are in place before the factory runs, so the
    // driver finds them whenever it first asks, even while it is being constructed.
    for (const auto& [name, device] : conf.maps) drvfw::MapPort(name, device);
    if (!conf.cfgdir.empty()) drvfw::SetFrameworkPath(13, conf.cfgdir);

    CDriver* drv = make();
    if (!drv) {
        std::fprintf(stderr, "mbhost: the factory gave no driver\n");
        dlclose(lib);
        return 1;
    }
    if (conf.validate && !CheckSettings(drv, conf, &err)) {
        std::fprintf(stderr, "mbhost: %s\n", err.c_str());
        destroy(drv);
        dlclose(lib);
        return 2;
    }
    int rc = 0;
    {
        // The inner block makes the runtime and the Host end before destroy and dlclose below,
        // since both hold the driver's pointer.
        drvfw::Runtime rt(cs, drv, conf.driverId);
        if (!rt.Start(true, &err)) {
            std::fprintf(stderr, "mbhost: %s\n", err.c_str());
            // What the driver reported on the way tells why (no log command is served now).
            for (const auto& e : cs.Log()) {
                std::string args;
                for (const auto& a : e.args) args += " " + a;
                std::fprintf(stderr, "mbhost: %s %d (%u):%s\n", e.kind.c_str(), e.code, e.number, args.c_str());
            }
            rc = 1;
        } else {
            Host host(cs, rt, drv);
            // The nodes' scan lists of the configuration: "TEXT COUNT [bit]" entries
            // separated by ",".
            for (const auto& [n, list] : conf.scans) {
                // Needs the started runtime, because AddScan works through rt.Call. An unknown
                // node skips the loop and is reported after it. A bad entry is reported too, but
                // neither stops the host.
                CNode* node = drv->FindNode(n);
                std::istringstream entries(list);
                for (std::string entry; node && std::getline(entries, entry, ',');) {
                    std::istringstream es(entry);
                    std::string t, c, b;
                    // A missing word leaves its string empty: no third word means a word item, and
                    // no count fails ParseUnsigned and gives "bad count".
                    es >> t >> c >> b;
                    unsigned long count = 0;
                    std::string r = ParseUnsigned(c, 65536, &count) ? host.AddScan(node, t, count, b == "bit")
                                                                   : Error("bad count");
                    if (r.find("\"ok\":true") == std::string::npos)
                        std::fprintf(stderr, "mbhost: scan entry '%s' of node %u: %s\n", Trim(entry).c_str(), n, r.c_str());
                }
                if (!node) std::fprintf(stderr, "mbhost: scan list for unknown node %u\n", n);
            }
            // The pipe comes before the handlers, which write to it. If it cannot be made, the
            // signals keep their default action and end the process directly.
            if (pipe(g_signalPipe) == 0) {
                signal(SIGINT, OnSignal);
                signal(SIGTERM, OnSignal);
            }
            // A client may hang up before its answer is written. Ignoring the signal turns that
            // into a failed write in WriteAll, where the default action would end the whole host.
            signal(SIGPIPE, SIG_IGN);
            int listenFd = -1;
            std::string sockPath;
            if (!controlDir.empty()) {
                sockaddr_un a{};
                sockPath = controlDir + "/mbhost.sock";
                // Bound under a passing name and renamed once it listens, so that a client that
                // sees the socket can connect to it.
                const std::string bindPath = sockPath + ".new";
                // The longer passing name is the one measured, so the final name fits as well.
                // "Less than" leaves a byte for the terminating zero, which the zero-filled
                // address supplies because memcpy copies the characters alone.
                if (!PrepareControlDir(controlDir, &err) || bindPath.size() >= sizeof a.sun_path) {
                    std::fprintf(stderr, "mbhost: %s\n", err.empty() ? "control path too long" : err.c_str());
                    rc = 1;
                    // The runtime is already running, so a plain return would skip the shutdown
                    // steps. With the flag set, the loop is not entered and control goes on to
                    // rt.Stop.
                    g_stop = true;
                } else {
                    // Names left by an earlier run are removed first, since bind fails on a path
                    // that exists.
                    unlink(sockPath.c_str());
                    unlink(bindPath.c_str());
                    a.sun_family = AF_UNIX;
                    std::memcpy(a.sun_path, bindPath.c_str(), bindPath.size());
                    listenFd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
                    // The steps depend on each other and run from left to right, stopping at the
                    // first failure. The rename comes last, so the public name appears only after
                    // listen has succeeded.
                    if (listenFd < 0 || bind(listenFd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
                        listen(listenFd, 4) != 0 || rename(bindPath.c_str(), sockPath.c_str()) != 0) {
                        unlink(bindPath.c_str());
                        std::fprintf(stderr, "mbhost: cannot listen on %s\n", sockPath.c_str());
                        rc = 1;
                        g_stop = true;
                    }
                }
            }
            std::fprintf(stderr, "mbhost: running %s\n", conf.plugin.c_str());
            // One loop serves stdin and the control socket's clients, a line at a time.
            struct Client {
                int fd;
                std::string in;
            };
            std::vector<Client> clients;
            std::string stdinBuf;
            bool stdinOpen = true;
            while (!g_stop) {
                std::vector<pollfd> fds;
                // poll skips entries with a negative descriptor. A closed stdin, an unmade pipe or
                // an absent socket therefore keeps its place, and client i is at index 3 + i in
                // every round.
                fds.push_back({stdinOpen ? 0 : -1, POLLIN, 0});
                fds.push_back({g_signalPipe[0], POLLIN, 0});
                fds.push_back({listenFd, POLLIN, 0});
                for (auto& c : clients) fds.push_back({c.fd, POLLIN, 0});
                // The time limit makes the loop look at g_stop at least every half second when
                // nothing arrives. An interrupted poll is no error: the revents are still 0, so
                // the round does nothing and the flag is tested again.
                if (poll(fds.data(), fds.size(), 500) < 0 && errno != EINTR) break;
                bool stop = false;
                // Takes complete lines out of buf and leaves an unfinished one for the next read:
                // "status\nlo" answers status and keeps "lo". After a stop command the remaining
                // lines are not run.
                auto serve = [&](std::string& buf, int outFd) {
                    std::size_t nl;
                    while (!stop && (nl = buf.find('\n')) != std::string::npos) {
                        std::string line = Trim(buf.substr(0, nl));
                        buf.erase(0, nl + 1);
                        // Blank lines get no answer at all, so a client that counts answers must
                        // not count them.
                        if (line.empty()) continue;
                        WriteAll(outFd, host.Handle(line, &stop) + "\n");
                    }
                };
                char chunk[4096];
                // Any event counts, not just readable data: a hang-up must reach the read, which
                // then returns 0 and marks stdin as closed.
                if (fds[0].revents) {
                    ssize_t n = read(0, chunk, sizeof chunk);
                    if (n <= 0) {
                        stdinOpen = false;
                        // Without a control socket, the end of stdin is the end of the run.
                        if (listenFd < 0) stop = true;
                    } else {
                        stdinBuf.append(chunk, static_cast<std::size_t>(n));
                        serve(stdinBuf, 1);
                    }
                }
                if (listenFd >= 0 && fds[2].revents) {
                    int c = accept4(listenFd, nullptr, nullptr, SOCK_CLOEXEC);
                    if (c >= 0) clients.push_back({c, {}});
                }
                for (std::size_t i = 0; i < clients.size() && !stop; ++i) {
                    // A client accepted a few lines above has no entry in this round's fds. It is
                    // passed over here and polled from the next round on.
                    if (3 + i >= fds.size() || !fds[3 + i].revents) continue;
                    ssize_t n = read(clients[i].fd, chunk, sizeof chunk);
                    if (n <= 0) {
                        close(clients[i].fd);
                        // The entry is marked and not erased, because erasing inside the loop
                        // would shift the clients against their places in fds.
                        clients[i].fd = -1;
                        continue;
                    }
                    clients[i].in.append(chunk, static_cast<std::size_t>(n));
                    serve(clients[i].in, clients[i].fd);
                }
                std::erase_if(clients, [](const Client& c) { return c.fd < 0; });
                if (stop) break;
            }
            for (auto& c : clients) close(c.fd);
            if (listenFd >= 0) {
                close(listenFd);
                unlink(sockPath.c_str());
            }
            // The last number before the stop is noted, so that the loop below asks for the log
            // from there and leaves out what clients could already read.
            const auto logged = cs.Log();
            const std::uint64_t last = logged.empty() ? 0 : logged.back().seq;
            rt.Stop();
            // No log command is served any more: an internal error of the stop
            // (a thread that did not end in its time) goes to standard error.
            for (const auto& e : cs.Log(last)) {
                if (e.kind == "internal")
                    std::fprintf(stderr, "mbhost: internal %d (%u): %s:%d\n", e.code, e.number,
                                 e.source.c_str(), e.line);
            }
            std::fprintf(stderr, "mbhost: stopped\n");
        }
    }
    // The driver's destructor is code inside the library, so the driver must be gone before the
    // library is unloaded.
    destroy(drv);
    dlclose(lib);
    if (g_signalPipe[0] >= 0) {
        close(g_signalPipe[0]);
        close(g_signalPipe[1]);
    }
    return rc;
}
