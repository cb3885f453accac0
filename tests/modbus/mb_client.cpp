// A Modbus master built on libmodbus, for the acceptance tests of the slave plug-in: it runs
// a list of operations given on the command line against an RTU line or a TCP server and
// prints one JSON line per operation, so that the test script holds the table of cases and
// judges the replies. The peer is libmodbus itself, nobody's code under test.
//
//   mb-client rtu PATH BAUD [options] OP...      mb-client tcp HOST PORT [options] OP...
//   options: slave=N timeout=MS
//   OP: r1|r2|r3|r4:ADDR:N   w5|w6:ADDR:V   w15|w16:ADDR:V,V,...   slave:N
// Requests libmodbus refuses to build (quantity 0, bad byte counts) are the scripts' own.
#include <modbus.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

// Returns nullptr for a value it does not list, and print_error then prints the number instead.
// libmodbus sets the EMBX codes for exception replies from the slave and the other EMB codes for
// data it rejects itself; the rest are ordinary system values.
const char* errno_name(int e) {
    switch (e) {
    case EMBXILFUN: return "EMBXILFUN";
    case EMBXILADD: return "EMBXILADD";
    case EMBXILVAL: return "EMBXILVAL";
    case EMBXSFAIL: return "EMBXSFAIL";
    case EMBXACK: return "EMBXACK";
    case EMBXSBUSY: return "EMBXSBUSY";
    case EMBXNACK: return "EMBXNACK";
    case EMBXMEMPAR: return "EMBXMEMPAR";
    case EMBXGPATH: return "EMBXGPATH";
    case EMBXGTAR: return "EMBXGTAR";
    case EMBBADCRC: return "EMBBADCRC";
    case EMBBADDATA: return "EMBBADDATA";
    case EMBBADEXC: return "EMBBADEXC";
    case EMBMDATA: return "EMBMDATA";
    case EMBBADSLAVE: return "EMBBADSLAVE";
    case ETIMEDOUT: return "ETIMEDOUT";
    case ECONNRESET: return "ECONNRESET";
    case EPIPE: return "EPIPE";
    default: return nullptr;
    }
}

void print_error(const std::string& op) {
    // Taken before anything else runs, because printf may change errno.
    int e = errno;
    const char* n = errno_name(e);
    if (n)
        std::printf("{\"op\":\"%s\",\"error\":\"%s\"}\n", op.c_str(), n);
    else
        std::printf("{\"op\":\"%s\",\"error\":\"errno%d\"}\n", op.c_str(), e);
}

// T is uint8_t for bits and uint16_t for registers; the cast to unsigned makes both print as
// decimal numbers. Registers 0x1234 and 0x5678 come out as [4660,22136].
template <typename T>
void print_values(const std::string& op, const T* v, int n) {
    std::printf("{\"op\":\"%s\",\"values\":[", op.c_str());
    for (int i = 0; i < n; ++i) std::printf("%s%u", i ? "," : "", unsigned(v[i]));
    std::printf("]}\n");
}

// Empty fields are kept and the result has at least one element, even for an empty string, so run
// may read f[0] unchecked. "r3:0:2" gives three fields, and "1," split at the comma gives "1" and
// "".
std::vector<std::string> split(const std::string& s, char sep) {
    std::vector<std::string> out;
    size_t start = 0;
    for (;;) {
        size_t p = s.find(sep, start);
        out.push_back(s.substr(start, p == std::string::npos ? std::string::npos : p - start));
        if (p == std::string::npos) return out;
        start = p + 1;
    }
}

// Base 0 lets the scripts write 0x10 for 16, but a leading zero means octal: 010 is 8. Text
// without digits gives 0.
long num(const std::string& s) { return std::strtol(s.c_str(), nullptr, 0); }

// False means the operation could not be parsed, and main then stops. A Modbus failure is a result
// like any other: it is printed and the return value is true.
bool run(modbus_t* ctx, const std::string& op) {
    std::vector<std::string> f = split(op, ':');
    const std::string& k = f[0];
    // The one operation with two fields, so it has to come before the check for three. The new
    // address holds for the operations after it.
    if (k == "slave" && f.size() == 2) {
        modbus_set_slave(ctx, int(num(f[1])));
        std::printf("{\"op\":\"%s\",\"ok\":true}\n", op.c_str());
        return true;
    }
    if (f.size() != 3) return false;
    int addr = int(num(f[1]));
    if (k == "r1" || k == "r2") {
        int n = int(num(f[2]));
        std::vector<uint8_t> v(MODBUS_MAX_READ_BITS);  // libmodbus refuses larger counts
        int r = k == "r1" ? modbus_read_bits(ctx, addr, n, v.data())
                          : modbus_read_input_bits(ctx, addr, n, v.data());
        if (r < 0) print_error(op); else print_values(op, v.data(), r);
        return true;
    }
    if (k == "r3" || k == "r4") {
        int n = int(num(f[2]));
        // Sized to the protocol's limit of 125; for a larger n libmodbus fails with EMBMDATA
        // before it sends or stores anything.
        std::vector<uint16_t> v(MODBUS_MAX_READ_REGISTERS);
        int r = k == "r3" ? modbus_read_registers(ctx, addr, n, v.data())
                          : modbus_read_input_registers(ctx, addr, n, v.data());
        if (r < 0) print_error(op); else print_values(op, v.data(), r);
        return true;
    }
    // libmodbus sends 0xFF00 for a nonzero w5 value and 0 otherwise, so other coil values cannot
    // be produced here. A w6 value keeps its low 16 bits: -1 is sent as 65535.
    if (k == "w5" || k == "w6") {
        int r = k == "w5" ? modbus_write_bit(ctx, addr, int(num(f[2])))
                          : modbus_write_register(ctx, addr, uint16_t(num(f[2])));
        if (r < 0) print_error(op); else std::printf("{\"op\":\"%s\",\"ok\":true}\n", op.c_str());
        return true;
    }
    if (k == "w15" || k == "w16") {
        // An empty list still yields one element, which num reads as 0, so "w16:5:" writes a
        // single 0 and the quantity is at least 1.
        std::vector<std::string> vs = split(f[2], ',');
        int r;
        if (k == "w15") {
            std::vector<uint8_t> v;
            for (auto& s : vs) v.push_back(uint8_t(num(s) != 0));
            r = modbus_write_bits(ctx, addr, int(v.size()), v.data());
        } else {
            std::vector<uint16_t> v;
            for (auto& s : vs) v.push_back(uint16_t(num(s)));
            r = modbus_write_registers(ctx, addr, int(v.size()), v.data());
        }
        if (r < 0) print_error(op); else std::printf("{\"op\":\"%s\",\"ok\":true}\n", op.c_str());
        return true;
    }
    return false;
}

}  // namespace

int main(int argc, char** argv) {
    // Exit status 2 stands for bad arguments, 1 for a failed connection and 0 for a completed
    // list, even when some operations printed errors.
    if (argc < 4) {
        std::fprintf(stderr, "usage: mb-client rtu PATH BAUD|tcp HOST PORT [slave=N] [timeout=MS] OP...\n");
        return 2;
    }
    std::string kind = argv[1];
    modbus_t* ctx = nullptr;
    if (kind == "rtu")
        ctx = modbus_new_rtu(argv[2], int(num(argv[3])), 'N', 8, 1);
    else if (kind == "tcp")
        ctx = modbus_new_tcp(argv[2], int(num(argv[3])));
    if (!ctx) {
        std::fprintf(stderr, "mb-client: bad target\n");
        return 2;
    }
    // Defaults of slave 1 and 300 ms, set before the options so that these can override them.
    modbus_set_slave(ctx, 1);
    modbus_set_response_timeout(ctx, 0, 300000);
    int i = 4;
    // Options end at the first argument that is not one, and i stays there for the operation loop.
    // A later "slave=3" is therefore taken as an operation and refused; "slave:3" is the form to
    // use there.
    for (; i < argc; ++i) {
        std::string a = argv[i];
        if (a.rfind("slave=", 0) == 0) {
            modbus_set_slave(ctx, int(num(a.substr(6))));
        } else if (a.rfind("timeout=", 0) == 0) {
            long ms = num(a.substr(8));
            // Seconds and microseconds go separately, as libmodbus wants the latter below one
            // million: 1500 ms becomes 1 and 500000.
            modbus_set_response_timeout(ctx, uint32_t(ms / 1000), uint32_t(ms % 1000 * 1000));
        } else {
            break;
        }
    }
    if (modbus_connect(ctx) < 0) {
        std::printf("{\"op\":\"connect\",\"error\":\"%s\"}\n", modbus_strerror(errno));
        modbus_free(ctx);
        return 1;
    }
    int status = 0;
    for (; i < argc; ++i) {
        if (!run(ctx, argv[i])) {
            std::fprintf(stderr, "mb-client: bad operation %s\n", argv[i]);
            status = 2;
            break;
        }
        // Output to a pipe is block buffered, so without the flush a script would not see a result
        // until much later.
        std::fflush(stdout);
    }
    modbus_close(ctx);
    modbus_free(ctx);
    return status;
}
