// mbedit: asks a driver plug-in's editor services what the panel's configuration side would
// ask. It loads the plug-in through its factory (no ports, no runtime) and answers each command
// with one line of JSON: the result code and what the service gave. Commands come from the
// command line (one) or from stdin (one per line).
//
//   mbedit PLUGIN [--class CTXB_GWY] [COMMAND ...]
//
// Commands (numbers decimal or 0x hex; TEXT is the rest of the line, "\r\n" written as the four
// characters, "\\" for a backslash):
//   info                                     connect types 1-5, codes, versions, vendor, key
//   default port TYPE | default plc TYPE [FLAGS]
//                                            the default text in a buffer of the reported size,
//                                            as text, as an mbhost setting line and as its
//                                            UTF-16LE bytes
//   validate port TYPE TEXT | validate plc TYPE FLAGS TEXT
//   parse FLAGS word|bit TEXT                 address text to item
//   text FLAGS word|bit DEVICE ADDRESS BIT    item to address text
//   first|last FLAGS ACCESS DEVICE
//   offset FLAGS ACCESS DEVICE ADDRESS BIT OFFSET
//   compare FLAGS ACCESS DEVICE ADDRESS BIT ADDRESS BIT
//   header FLAGS DEVICE | address FLAGS KIND
//
// Exit status with a command on the command line: 0, 1 when the plug-in refuses the text of a
// validate command, 2 for a usage error; with commands on stdin, 0 (each answer tells).
#include <dlfcn.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <sstream>
#include <string>
#include <vector>

#include "host/plugin_host.h"
#include "platform/drvfw/driver.h"
#include "platform/drvfw/runtime.h"

namespace {

using plugin_host::Unescape;

std::string Json(const char16_t* w) {
    std::string out = "\"";
    char buf[8];
    for (; *w != 0; ++w) {
        const char16_t c = *w;
        if (c == u'"' || c == u'\\') {
            out.push_back('\\');
            out.push_back(static_cast<char>(c));
        } else if (c >= 0x20 && c < 0x7F) {
            out.push_back(static_cast<char>(c));
        } else {
            std::snprintf(buf, sizeof buf, "\\u%04x", static_cast<unsigned>(c));
            out += buf;
        }
    }
    return out + "\"";
}

std::string Hex(const void* data, std::size_t n) {
    static const char digits[] = "0123456789abcdef";
    std::string out;
    const auto* p = static_cast<const unsigned char*>(data);
    for (std::size_t i = 0; i < n; ++i) {
        out.push_back(digits[p[i] >> 4]);
        out.push_back(digits[p[i] & 15]);
    }
    return out;
}

std::string ItemJson(const TdaAT_Item& it) {
    char buf[128];
    std::snprintf(buf, sizeof buf, "{\"device\":%u,\"address\":%u,\"bit\":%u,\"attr\":%u}",
                  it.wDevice, ItemAddress(it), ItemBitNumber(it), it.wAttr);
    return buf;
}

// A line split into words, with the rest of the line after any word at hand for texts.
class Words {
public:
    explicit Words(const std::string& line) : line_(line) {
        std::size_t i = 0;
        while (i < line.size()) {
            while (i < line.size() && line[i] == ' ') ++i;
            if (i >= line.size()) break;
            std::size_t j = line.find(' ', i);
            if (j == std::string::npos) j = line.size();
            starts_.push_back(i);
            words_.push_back(line.substr(i, j - i));
            i = j;
        }
    }
    std::size_t size() const { return words_.size(); }
    const std::string& operator[](std::size_t i) const { return words_[i]; }
    // Everything from word i on, as written.
    std::string Rest(std::size_t i) const { return i < size() ? line_.substr(starts_[i]) : ""; }
    bool Number(std::size_t i, long long min, long long max, long long* v) const {
        if (i >= size()) return false;
        errno = 0;
        char* end = nullptr;
        const long long r = std::strtoll(words_[i].c_str(), &end, 0);
        if (errno || end == words_[i].c_str() || *end || r < min || r > max) return false;
        *v = r;
        return true;
    }

private:
    std::string line_;
    std::vector<std::string> words_;
    std::vector<std::size_t> starts_;
};

std::string Error(const std::string& what) { return "{\"error\":\"" + what + "\"}"; }

std::string Rc(int rc) { return "{\"rc\":" + std::to_string(rc); }

class Editor {
public:
    explicit Editor(CDriver* d) : d_(d) {}

    std::string Run(const std::string& line) {
        const Words w(line);
        if (w.size() == 0) return Error("empty command");
        const std::string& cmd = w[0];
        if (cmd == "info") return Info();
        if (cmd == "default") return Default(w);
        if (cmd == "validate") return Validate(w);
        if (cmd == "parse") return ParseText(w);
        if (cmd == "text") return Text(w);
        if (cmd == "first" || cmd == "last") return FirstLast(w);
        if (cmd == "offset") return Offset(w);
        if (cmd == "compare") return Compare(w);
        if (cmd == "header") return Header(w);
        if (cmd == "address") return Address(w);
        return Error("unknown command " + cmd);
    }

private:
    std::string Info() {
        std::string out = "{\"connect\":[";
        for (std::uint16_t t = 1; t <= 5; ++t) {
            std::uint16_t v = 0;
            const int rc = d_->ED_IsConnectType(t, &v);
            if (t > 1) out += ',';
            out += "{\"type\":";
            out += std::to_string(t);
            out += ",\"rc\":";
            out += std::to_string(rc);
            out += ",\"value\":";
            out += std::to_string(v);
            out += '}';
        }
        std::uint32_t code = 0, runtime = 0, product = 0;
        std::uint16_t size = 0;
        const int rcCode = d_->ED_GetPlcCode(&code);
        const int rcRuntime = d_->ED_GetRuntimeVersion(&runtime);
        const int rcProduct = d_->ED_GetProductVersion(&product);
        const int rcSize = d_->ED_DeviceItemSize(&size);
        char16_t vendor[ED_VENDOR_NAME_LEN] = {};
        const int rcVendor = d_->ED_GetVenderName(vendor);
        char key[ED_ATTESTATION_SIZE];
        for (char& c : key) c = '\x5a';   // shows which bytes the service wrote
        const int rcKey = d_->ED_GetAttestationKey(key);
        char buf[256];
        std::snprintf(buf, sizeof buf,
                      "],\"plc_code\":[%d,%u],\"runtime_version\":[%d,%u],"
                      "\"product_version\":[%d,%u],\"item_size\":[%d,%u],\"vendor_rc\":%d,"
                      "\"key_rc\":%d,",
                      rcCode, code, rcRuntime, runtime, rcProduct, product, rcSize, size, rcVendor,
                      rcKey);
        return out + buf + "\"vendor\":" + Json(vendor) + ",\"key\":\"" + Hex(key, sizeof key) +
               "\"}";
    }

    std::string Default(const Words& w) {
        long long type = 0, flags = 0;
        const bool plc = w.size() > 1 && w[1] == "plc";
        if (w.size() < 3 || (!plc && w[1] != "port") || !w.Number(2, 0, 0xFFFF, &type) ||
            (plc && w.size() > 3 && !w.Number(3, 0, 0xFFFF, &flags)))
            return Error("usage: default port TYPE | default plc TYPE [FLAGS]");
        std::uint16_t size = 0;
        const auto t = static_cast<std::uint16_t>(type);
        const auto f = static_cast<std::uint16_t>(flags);
        int rc = plc ? d_->ED_MaxPlcConfigSize(t, f, &size) : d_->ED_MaxPortConfigSize(t, &size);
        std::string out = Rc(rc) + ",\"size\":" + std::to_string(size);
        if (rc != 0 || size < 2) return out + "}";
        // Exactly the reported size, on the heap, so that a sanitizer sees any write past it.
        std::vector<char16_t> buf(size / 2 + size % 2);
        rc = plc ? d_->ED_GetDefaultPlcSetting(t, f, buf.data())
                 : d_->ED_GetDefaultPortSetting(t, buf.data());
        buf.back() = 0;   // the size includes the terminating zero; show only what is in it
        // setting: the text as an mbhost configuration line writes it ("\r\n" as four characters).
        std::u16string setting;
        for (const char16_t* p = buf.data(); *p != 0; ++p) {
            if (*p == u'\r' || *p == u'\n' || *p == u'\\') setting.push_back(u'\\');
            setting.push_back(*p == u'\r' ? u'r' : *p == u'\n' ? u'n' : *p);
        }
        return Rc(rc) + ",\"size\":" + std::to_string(size) + ",\"text\":" + Json(buf.data()) +
               ",\"setting\":" + Json(setting.c_str()) + ",\"utf16le\":\"" + Hex(buf.data(), size) +
               "\"}";
    }

    std::string Validate(const Words& w) {
        long long type = 0, flags = 0;
        const bool plc = w.size() > 1 && w[1] == "plc";
        const std::size_t textAt = plc ? 4 : 3;
        if (w.size() < textAt || (!plc && w[1] != "port") || !w.Number(2, 0, 0xFFFF, &type) ||
            (plc && !w.Number(3, 0, 0xFFFF, &flags)))
            return Error("usage: validate port TYPE TEXT | validate plc TYPE FLAGS TEXT");
        const std::u16string text = drvfw::Widen(Unescape(w.Rest(textAt)));
        const auto t = static_cast<std::uint16_t>(type);
        const int rc = plc ? d_->ED_ValidatePlcConfig(t, static_cast<std::uint16_t>(flags), text.c_str())
                           : d_->ED_ValidatePortConfig(t, text.c_str());
        return Rc(rc) + "}";
    }

    std::string ParseText(const Words& w) {
        long long flags = 0;
        if (w.size() < 4 || !w.Number(1, 0, 0xFFFF, &flags) || (w[2] != "word" && w[2] != "bit"))
            return Error("usage: parse FLAGS word|bit TEXT");
        const std::u16string text = drvfw::Widen(Unescape(w.Rest(3)));
        TdaAT_Item item{};
        const int rc = d_->ED_StringToDeviceItem(static_cast<std::uint16_t>(flags), w[2] == "bit",
                                                 text.c_str(), &item);
        return Rc(rc) + (rc == 0 ? ",\"item\":" + ItemJson(item) : "") + "}";
    }

    // DEVICE ADDRESS BIT from word i on.
    static bool ItemAt(const Words& w, std::size_t i, TdaAT_Item* item) {
        long long device, address, bit;
        if (!w.Number(i, 0, 0xFFFF, &device) || !w.Number(i + 1, 0, 0xFFFFFFFFll, &address) ||
            !w.Number(i + 2, 0, 63, &bit))
            return false;
        *item = TdaAT_Item{};
        item->wDevice = static_cast<std::uint16_t>(device);
        item->wAttr = static_cast<std::uint16_t>(bit);
        SetItemAddress(*item, static_cast<std::uint32_t>(address));
        return true;
    }

    std::string Text(const Words& w) {
        long long flags = 0;
        TdaAT_Item item{};
        if (w.size() != 6 || !w.Number(1, 0, 0xFFFF, &flags) || (w[2] != "word" && w[2] != "bit") ||
            !ItemAt(w, 3, &item))
            return Error("usage: text FLAGS word|bit DEVICE ADDRESS BIT");
        char16_t text[ED_ADDRESS_TEXT_LEN] = {};
        const int rc = d_->ED_DeviceItemToString(static_cast<std::uint16_t>(flags), w[2] == "bit",
                                                 &item, text);
        return Rc(rc) + ",\"text\":" + Json(text) + "}";
    }

    std::string FirstLast(const Words& w) {
        long long flags = 0, access = 0, device = 0;
        if (w.size() != 4 || !w.Number(1, 0, 0xFFFF, &flags) || !w.Number(2, 0, 255, &access) ||
            !w.Number(3, 0, 0xFFFF, &device))
            return Error("usage: first|last FLAGS ACCESS DEVICE");
        TdaAT_Item in{}, out{};
        in.wDevice = static_cast<std::uint16_t>(device);
        const auto f = static_cast<std::uint16_t>(flags);
        const auto a = static_cast<std::uint8_t>(access);
        const int rc = w[0] == "first" ? d_->ED_GetFirstAddress(f, a, &in, &out)
                                       : d_->ED_GetLastAddress(f, a, &in, &out);
        return Rc(rc) + (rc == 0 ? ",\"item\":" + ItemJson(out) : "") + "}";
    }

    std::string Offset(const Words& w) {
        long long flags = 0, access = 0, offset = 0;
        TdaAT_Item in{}, out{};
        if (w.size() != 7 || !w.Number(1, 0, 0xFFFF, &flags) || !w.Number(2, 0, 255, &access) ||
            !ItemAt(w, 3, &in) || !w.Number(6, INT32_MIN, INT32_MAX, &offset))
            return Error("usage: offset FLAGS ACCESS DEVICE ADDRESS BIT OFFSET");
        const int rc = d_->ED_GetDeviceItemFromOffset(static_cast<std::uint16_t>(flags),
                                                      static_cast<std::uint8_t>(access), &in,
                                                      static_cast<std::int32_t>(offset), &out);
        return Rc(rc) + (rc == 0 ? ",\"item\":" + ItemJson(out) : "") + "}";
    }

    std::string Compare(const Words& w) {
        long long flags = 0, access = 0;
        TdaAT_Item a{}, b{};
        if (w.size() != 8 || !w.Number(1, 0, 0xFFFF, &flags) || !w.Number(2, 0, 255, &access) ||
            !ItemAt(w, 3, &a))
            return Error("usage: compare FLAGS ACCESS DEVICE ADDRESS BIT ADDRESS BIT");
        Words second("0 0 " + w[3] + " " + w[6] + " " + w[7]);
        if (!ItemAt(second, 2, &b)) return Error("usage: compare FLAGS ACCESS DEVICE ADDRESS BIT ADDRESS BIT");
        std::int64_t distance = 0;
        const int rc = d_->ED_CompareDeviceItem(static_cast<std::uint16_t>(flags),
                                                static_cast<std::uint8_t>(access), &a, &b, &distance);
        return Rc(rc) + ",\"distance\":" + std::to_string(distance) + "}";
    }

    std::string Header(const Words& w) {
        long long flags = 0, device = 0;
        if (w.size() != 3 || !w.Number(1, 0, 0xFFFF, &flags) || !w.Number(2, 0, 0xFFFF, &device))
            return Error("usage: header FLAGS DEVICE");
        TdaAT_Header h{};
        TdaAT_Item item{};
        item.wDevice = static_cast<std::uint16_t>(device);
        const auto f = static_cast<std::uint16_t>(flags);
        const int rc = d_->ED_GetDeviceItemHeader(f, item.wDevice, &h);
        return Rc(rc) + ",\"attr\":" + std::to_string(h.wAttr) +
               ",\"system\":" + std::to_string(d_->ED_IsSystemDeviceItem(f, &item)) + "}";
    }

    std::string Address(const Words& w) {
        long long flags = 0, kind = 0;
        if (w.size() != 3 || !w.Number(1, 0, 0xFFFF, &flags) || !w.Number(2, INT32_MIN, INT32_MAX, &kind))
            return Error("usage: address FLAGS KIND");
        char16_t text[ED_ADDRESS_TEXT_LEN] = {};
        const int rc = d_->ED_GetDefaultAddressString(static_cast<std::uint16_t>(flags),
                                                      static_cast<int>(kind), text);
        return Rc(rc) + ",\"text\":" + Json(text) + "}";
    }

    CDriver* d_;
};

}  // namespace

constexpr const char* kMbeditUsage = "usage: mbedit PLUGIN [--class NAME] [COMMAND ...]\n";

int main(int argc, char** argv) {
    std::string plugin, cls;
    std::string command;
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        // Options stand before the command; what follows is the command's own.
        if (!command.empty()) {
            command += " " + a;
        } else if (a == "--help" || a == "-h") {
            std::printf("%s", kMbeditUsage);
            return 0;
        } else if (a == "--class" && i + 1 < argc) {
            cls = argv[++i];
        } else if (a.size() > 1 && a[0] == '-') {
            return plugin_host::UsageError("mbedit", kMbeditUsage, a);
        } else if (plugin.empty()) {
            plugin = a;
        } else {
            command = a;
        }
    }
    if (plugin.empty()) return plugin_host::UsageError("mbedit", kMbeditUsage, "");
    void* lib = dlopen(plugin.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (!lib) {
        std::fprintf(stderr, "mbedit: %s\n", dlerror());
        return 1;
    }
    DRV_NEW_FN make = nullptr;
    DRV_DELETE_FN destroy = nullptr;
    plugin_host::FindFactory(lib, cls, &make, &destroy);
    CDriver* drv = (make && destroy) ? make() : nullptr;
    if (!drv) {
        std::fprintf(stderr, "mbedit: %s has no driver factory\n", plugin.c_str());
        dlclose(lib);
        return 1;
    }
    int rc = 0;
    {
        Editor editor(drv);
        if (!command.empty()) {
            const std::string out = editor.Run(command);
            std::printf("%s\n", out.c_str());
            // A script that validates a text must see the plug-in's refusal in the exit status.
            if (out.rfind("{\"error\"", 0) == 0) rc = 2;
            else if (Words(command)[0] == "validate" && out != "{\"rc\":0}") rc = 1;
        } else {
            for (std::string line; std::getline(std::cin, line);) {
                if (!line.empty() && line.back() == '\r') line.pop_back();
                if (line.empty()) continue;
                std::printf("%s\n", editor.Run(line).c_str());
                std::fflush(stdout);
            }
        }
    }
    destroy(drv);
    dlclose(lib);
    return rc;
}
