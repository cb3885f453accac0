// The load generator of the Modbus benchmark: libmodbus masters in lock-step (one request in
// flight per connection), each on a thread of its own, for a fixed time. The same program
// drives the slave plug-in and the reference server, so the two figures differ only in the
// server. Prints one JSON line: requests per second, p50 and p99 latency, errors.
//
//   mb-load tcp HOST PORT CLIENTS SECONDS OP      mb-load rtu PATH BAUD 1 SECONDS OP
//   OP: fc3xN (N registers, 1-125) | fc1xN (N coils, 1-2000) | fc16xN (N registers, 1-123)
#include <modbus.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

struct Result {
    std::vector<uint32_t> lat_us;
    long errors = 0;
};

struct Op {
    int function = 0;
    int count = 0;
};

// "fc3x125" -> {3, 125}; none (function 0) when the text is not an operation of the table.
Op parse_op(const std::string& text) {
    int function = 0, count = 0;
    char tail = 0;
    if (std::sscanf(text.c_str(), "fc%dx%d%c", &function, &count, &tail) != 2) return {};
    const int most = function == 3 ? 125 : function == 1 ? 2000 : function == 16 ? 123 : 0;
    if (count < 1 || count > most) return {};
    return {function, count};
}

int one_request(modbus_t* ctx, const Op& op, uint8_t* bits, uint16_t* regs) {
    if (op.function == 3) return modbus_read_registers(ctx, 0, op.count, regs);
    if (op.function == 1) return modbus_read_bits(ctx, 0, op.count, bits);
    return modbus_write_registers(ctx, 100, op.count, regs);
}

void worker(modbus_t* ctx, const Op& op, Clock::time_point end, Result* out,
            std::atomic<bool>* failed) {
    std::vector<uint8_t> bits(2000);
    std::vector<uint16_t> regs(125);
    for (int i = 0; i < 125; ++i) regs[size_t(i)] = uint16_t(i * 7);
    out->lat_us.reserve(1 << 20);
    // Bounded by time and, for safety, by count.
    for (long n = 0; n < 50'000'000 && Clock::now() < end; ++n) {
        auto t0 = Clock::now();
        int rc = one_request(ctx, op, bits.data(), regs.data());
        auto t1 = Clock::now();
        if (rc < 0) {
            if (++out->errors > 100) {
                failed->store(true);
                return;
            }
            continue;
        }
        out->lat_us.push_back(
            uint32_t(std::chrono::duration_cast<std::chrono::microseconds>(t1 - t0).count()));
    }
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 7) {
        std::fprintf(stderr, "usage: mb-load tcp HOST PORT CLIENTS SECONDS OP | rtu PATH BAUD 1 SECONDS OP\n");
        return 2;
    }
    bool tcp = std::strcmp(argv[1], "tcp") == 0;
    int clients = std::max(1, std::atoi(argv[4]));
    double seconds = std::atof(argv[5]);
    std::string op = argv[6];
    const Op parsed = parse_op(op);
    if (parsed.function == 0) {
        std::fprintf(stderr, "mb-load: unknown operation %s\n", op.c_str());
        return 2;
    }
    std::vector<modbus_t*> ctxs;
    for (int i = 0; i < clients; ++i) {
        modbus_t* c = tcp ? modbus_new_tcp(argv[2], std::atoi(argv[3]))
                          : modbus_new_rtu(argv[2], std::atoi(argv[3]), 'N', 8, 1);
        if (!c) return 1;
        modbus_set_slave(c, 1);
        modbus_set_response_timeout(c, 1, 0);
        if (modbus_connect(c) < 0) {
            std::fprintf(stderr, "mb-load: connect: %s\n", modbus_strerror(errno));
            return 1;
        }
        ctxs.push_back(c);
    }
    std::vector<Result> results(static_cast<size_t>(clients));
    std::atomic<bool> failed{false};
    auto start = Clock::now();
    auto end = start + std::chrono::microseconds(long(seconds * 1e6));
    std::vector<std::thread> threads;
    for (int i = 0; i < clients; ++i)
        threads.emplace_back(worker, ctxs[size_t(i)], parsed, end, &results[size_t(i)], &failed);
    for (auto& t : threads) t.join();
    double elapsed = std::chrono::duration<double>(Clock::now() - start).count();
    std::vector<uint32_t> all;
    long errors = 0;
    for (auto& r : results) {
        all.insert(all.end(), r.lat_us.begin(), r.lat_us.end());
        errors += r.errors;
    }
    std::sort(all.begin(), all.end());
    auto pct = [&](double p) -> uint32_t {
        if (all.empty()) return 0;
        return all[std::min(all.size() - 1, size_t(p * double(all.size())))];
    };
    std::printf("{\"op\":\"%s\",\"clients\":%d,\"requests\":%zu,\"rps\":%.1f,\"p50_us\":%u,"
                "\"p99_us\":%u,\"errors\":%ld}\n",
                op.c_str(), clients, all.size(), double(all.size()) / elapsed, pct(0.50),
                pct(0.99), errors);
    for (auto* c : ctxs) {
        modbus_close(c);
        modbus_free(c);
    }
    return failed.load() ? 1 : 0;
}
