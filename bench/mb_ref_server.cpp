// The reference Modbus slave of the Modbus benchmark: libmodbus's own server loop over the same
// data-area sizes as the slave plug-in, so that the plug-in's figures have a yardstick measured
// in the same run. TCP serves many connections through one select loop; RTU serves one line.
//
//   mb-ref-server tcp PORT        mb-ref-server rtu PATH BAUD
// It prints "ready" once it listens and runs until SIGTERM or SIGINT.
#include <modbus.h>

#include <sys/select.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

volatile std::sig_atomic_t g_stop = 0;

void on_signal(int) { g_stop = 1; }

modbus_mapping_t* make_mapping() {
    modbus_mapping_t* m = modbus_mapping_new(8192, 8192, 10000, 10000);
    if (!m) return nullptr;
    for (int i = 0; i < 10000; ++i) {
        m->tab_registers[i] = uint16_t(i);
        m->tab_input_registers[i] = uint16_t(i ^ 0x5a5a);
    }
    for (int i = 0; i < 8192; ++i) {
        m->tab_bits[i] = uint8_t(i % 3 == 0);
        m->tab_input_bits[i] = uint8_t(i % 5 == 0);
    }
    return m;
}

int serve_tcp(int port, modbus_mapping_t* map) {
    modbus_t* ctx = modbus_new_tcp("127.0.0.1", port);
    if (!ctx) return 1;
    int listener = modbus_tcp_listen(ctx, 64);
    if (listener < 0) {
        std::fprintf(stderr, "mb-ref-server: listen: %s\n", modbus_strerror(errno));
        return 1;
    }
    std::printf("ready\n");
    std::fflush(stdout);
    fd_set all;
    FD_ZERO(&all);
    FD_SET(listener, &all);
    int maxfd = listener;
    uint8_t query[MODBUS_TCP_MAX_ADU_LENGTH];
    while (!g_stop) {
        fd_set rd = all;
        timeval tv{0, 200000};
        int n = select(maxfd + 1, &rd, nullptr, nullptr, &tv);
        if (n <= 0) continue;
        for (int fd = 0; fd <= maxfd; ++fd) {
            if (!FD_ISSET(fd, &rd)) continue;
            if (fd == listener) {
                int c = modbus_tcp_accept(ctx, &listener);
                if (c >= 0) {
                    FD_SET(c, &all);
                    if (c > maxfd) maxfd = c;
                }
                continue;
            }
            modbus_set_socket(ctx, fd);
            int rc = modbus_receive(ctx, query);
            if (rc > 0) {
                modbus_reply(ctx, query, rc, map);
            } else if (rc < 0) {
                close(fd);
                FD_CLR(fd, &all);
            }
        }
    }
    close(listener);
    modbus_free(ctx);
    return 0;
}

int serve_rtu(const char* path, int baud, modbus_mapping_t* map) {
    modbus_t* ctx = modbus_new_rtu(path, baud, 'N', 8, 1);
    if (!ctx) return 1;
    modbus_set_slave(ctx, 1);
    // libmodbus restarts its wait after a signal; a bounded wait lets the loop see g_stop.
    modbus_set_indication_timeout(ctx, 0, 200000);
    if (modbus_connect(ctx) < 0) {
        std::fprintf(stderr, "mb-ref-server: open: %s\n", modbus_strerror(errno));
        return 1;
    }
    std::printf("ready\n");
    std::fflush(stdout);
    uint8_t query[MODBUS_RTU_MAX_ADU_LENGTH];
    while (!g_stop) {
        int rc = modbus_receive(ctx, query);
        if (rc > 0) modbus_reply(ctx, query, rc, map);
    }
    modbus_close(ctx);
    modbus_free(ctx);
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 3) {
        std::fprintf(stderr, "usage: mb-ref-server tcp PORT | rtu PATH BAUD\n");
        return 2;
    }
    struct sigaction sa {};
    sa.sa_handler = on_signal;  // no SA_RESTART: a blocking receive returns on the signal
    sigaction(SIGTERM, &sa, nullptr);
    sigaction(SIGINT, &sa, nullptr);
    modbus_mapping_t* map = make_mapping();
    if (!map) return 1;
    int rc = std::strcmp(argv[1], "tcp") == 0 ? serve_tcp(std::atoi(argv[2]), map)
             : argc > 3                       ? serve_rtu(argv[2], std::atoi(argv[3]), map)
                                              : 2;
    modbus_mapping_free(map);
    return rc;
}
