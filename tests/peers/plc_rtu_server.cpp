// plc_rtu_server: a small Modbus RTU slave on libmodbus with a known mapping, the PLC the
// gateway's scan tests read and write. Coil i and discrete input i are set when i % 3 == 0 and
// i % 5 == 0; holding register i holds (7 i + 1) mod 65536, input register i 30000 + i.
//
//   plc-rtu-server DEVICE BAUD [--slave N] [--late MS]
//
// On SIGUSR1 it prints the whole mapping as one JSON line on stdout ({"coils": [...],
// "inputs": [...], "holding": [...], "input_regs": [...]}); --late holds every reply back.
#include <modbus/modbus.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

volatile sig_atomic_t g_dump = 0;
volatile sig_atomic_t g_stop = 0;

void OnDump(int) { g_dump = 1; }
void OnStop(int) { g_stop = 1; }

template <class T>
void PrintArray(const char* name, const T* v, int n, bool last) {
    std::printf("\"%s\":[", name);
    for (int i = 0; i < n; ++i) std::printf("%s%u", i ? "," : "", static_cast<unsigned>(v[i]));
    std::printf("]%s", last ? "" : ",");
}

}  // namespace

int main(int argc, char** argv) {
    static const char kUsage[] = "usage: plc-rtu-server DEVICE BAUD [--slave N] [--late MS]\n";
    for (int i = 1; i < argc; ++i) {
        if (!std::strcmp(argv[i], "-h") || !std::strcmp(argv[i], "--help")) {
            std::fputs(kUsage, stdout);
            return 0;
        }
    }
    int slave = 1, lateMs = 0;
    bool usable = argc >= 3 && argv[1][0] != '-' && argv[2][0] != '-';
    for (int i = 3; usable && i < argc; i += 2) {
        if (i + 1 < argc && !std::strcmp(argv[i], "--slave")) slave = std::atoi(argv[i + 1]);
        else if (i + 1 < argc && !std::strcmp(argv[i], "--late")) lateMs = std::atoi(argv[i + 1]);
        else usable = false;
    }
    if (!usable) {
        std::fputs(kUsage, stderr);
        return 2;
    }
    modbus_t* ctx = modbus_new_rtu(argv[1], std::atoi(argv[2]), 'N', 8, 1);
    modbus_mapping_t* map = modbus_mapping_new(2000, 2000, 1000, 1000);
    if (!ctx || !map || modbus_set_slave(ctx, slave) != 0 || modbus_connect(ctx) != 0) {
        std::fprintf(stderr, "plc_rtu_server: %s\n", modbus_strerror(errno));
        return 1;
    }
    for (int i = 0; i < 2000; ++i) {
        map->tab_bits[i] = i % 3 == 0;
        map->tab_input_bits[i] = i % 5 == 0;
    }
    for (int i = 0; i < 1000; ++i) {
        map->tab_registers[i] = static_cast<uint16_t>(7 * i + 1);
        map->tab_input_registers[i] = static_cast<uint16_t>(30000 + i);
    }
    signal(SIGUSR1, OnDump);
    signal(SIGTERM, OnStop);
    signal(SIGINT, OnStop);
    // A bounded wait for each request, so that dump and stop requests are seen.
    modbus_set_indication_timeout(ctx, 0, 50000);
    std::printf("{\"ready\":true}\n");
    std::fflush(stdout);
    uint8_t query[MODBUS_RTU_MAX_ADU_LENGTH];
    while (!g_stop) {
        if (g_dump) {
            g_dump = 0;
            std::printf("{");
            PrintArray("coils", map->tab_bits, map->nb_bits, false);
            PrintArray("inputs", map->tab_input_bits, map->nb_input_bits, false);
            PrintArray("holding", map->tab_registers, map->nb_registers, false);
            PrintArray("input_regs", map->tab_input_registers, map->nb_input_registers, true);
            std::printf("}\n");
            std::fflush(stdout);
        }
        int n = modbus_receive(ctx, query);
        if (n > 0) {
            if (lateMs > 0) usleep(static_cast<useconds_t>(lateMs) * 1000u);
            modbus_reply(ctx, query, n, map);
        } else if (n < 0 && errno != ETIMEDOUT && errno != EINTR) {
            // A broken frame: libmodbus has flushed it; keep serving.
            modbus_flush(ctx);
        }
    }
    modbus_mapping_free(map);
    modbus_close(ctx);
    modbus_free(ctx);
    return 0;
}
