// The fast ends of bench/relay_bench.py, so that neither the device nor the
// remote client is what limits a relayed stream. Built by the bench itself
// (c++ -O2 -pthread), standard library and POSIX only.
//
//   relay_peer echo ADDRESS          a direct echo, one blocking thread per
//                                    connection: recv up to 64 KiB, send it
//                                    all back. Prints "port P"; ends at the
//                                    end of its standard input.
//   relay_peer echo1 ADDRESS         the same echo in one thread: a poll over
//                                    every connection, one recv of up to
//                                    64 KiB per readable one, sent back whole.
//   relay_peer load ADDRESS PORT STREAMS MIB
//                                    STREAMS connections at once, each sends
//                                    MIB MiB of a fixed pattern and reads the
//                                    echo back, checking every byte (the
//                                    sending side stays open: a relay may
//                                    end the whole stream at the client's
//                                    end of input). Prints
//                                    "ok SECONDS BYTES" or "fail TEXT".
//   relay_peer ping ADDRESS PORT COUNT
//                                    COUNT round trips of 64 bytes, one at a
//                                    time. Prints "ok MEDIAN_US P90_US".
#include <algorithm>
#include <arpa/inet.h>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <string>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

constexpr std::size_t kEchoBuffer = 64 * 1024;
constexpr std::size_t kBlock = 256 * 1024;

sockaddr_in address_of(const char* host, int port) {
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(static_cast<std::uint16_t>(port));
  if (inet_pton(AF_INET, host, &sa.sin_addr) != 1) {
    std::fprintf(stderr, "relay_peer: bad address %s\n", host);
    std::exit(2);
  }
  return sa;
}

bool send_all(int fd, const unsigned char* p, std::size_t n) {
  while (n > 0) {
    const ssize_t k = ::send(fd, p, n, MSG_NOSIGNAL);
    if (k <= 0) return false;
    p += k;
    n -= static_cast<std::size_t>(k);
  }
  return true;
}

void echo_conn(int fd) {
  std::vector<unsigned char> buf(kEchoBuffer);
  for (;;) {
    const ssize_t n = ::recv(fd, buf.data(), buf.size(), 0);
    if (n <= 0 || !send_all(fd, buf.data(), static_cast<std::size_t>(n))) break;
  }
  ::close(fd);
}

void serve_one_task(int ls) {
  std::vector<pollfd> fds{{ls, POLLIN, 0}};
  std::vector<unsigned char> buf(kEchoBuffer);
  for (;;) {
    if (::poll(fds.data(), fds.size(), -1) < 0) continue;
    for (std::size_t i = fds.size(); i-- > 1;) {
      if (fds[i].revents == 0) continue;
      const ssize_t n = ::recv(fds[i].fd, buf.data(), buf.size(), 0);
      if (n <= 0 || !send_all(fds[i].fd, buf.data(), static_cast<std::size_t>(n))) {
        ::close(fds[i].fd);
        fds.erase(fds.begin() + static_cast<long>(i));
      }
    }
    if ((fds[0].revents & POLLIN) != 0) {
      const int fd = ::accept(ls, nullptr, nullptr);
      const int one = 1;
      if (fd >= 0) {
        ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        fds.push_back({fd, POLLIN, 0});
      }
    }
  }
}

int run_echo(const char* host, bool one_task) {
  const int ls = ::socket(AF_INET, SOCK_STREAM, 0);
  const int one = 1;
  ::setsockopt(ls, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in sa = address_of(host, 0);
  if (::bind(ls, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0 || ::listen(ls, 128) != 0) {
    std::perror("relay_peer: listen");
    return 1;
  }
  socklen_t len = sizeof sa;
  ::getsockname(ls, reinterpret_cast<sockaddr*>(&sa), &len);
  std::printf("port %d\n", ntohs(sa.sin_port));
  std::fflush(stdout);
  // The end of standard input ends the process, connections and all.
  std::thread([] {
    char c;
    while (::read(0, &c, 1) > 0) {
    }
    std::_Exit(0);
  }).detach();
  if (one_task) serve_one_task(ls);
  for (;;) {
    const int fd = ::accept(ls, nullptr, nullptr);
    if (fd < 0) continue;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    std::thread(echo_conn, fd).detach();
  }
}

int connect_to(const char* host, int port) {
  const sockaddr_in sa = address_of(host, port);
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&sa), sizeof sa) != 0) {
    ::close(fd);
    return -1;
  }
  const int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  return fd;
}

int run_load(const char* host, int port, int streams, long mib) {
  const std::size_t total = static_cast<std::size_t>(mib) << 20;
  std::vector<unsigned char> block(kBlock);
  for (std::size_t i = 0; i < kBlock; ++i) block[i] = static_cast<unsigned char>((i * 131 + i / 251) & 0xFF);
  std::vector<int> fds;
  for (int i = 0; i < streams; ++i) {
    const int fd = connect_to(host, port);
    if (fd < 0) {
      std::printf("fail connect %d\n", i);
      return 1;
    }
    fds.push_back(fd);
  }
  std::atomic<int> failures{0};
  const auto t0 = std::chrono::steady_clock::now();
  std::vector<std::thread> threads;
  for (int fd : fds) {
    threads.emplace_back([&, fd] {
      std::size_t left = total;
      while (left > 0) {
        const std::size_t n = std::min(left, kBlock);
        if (!send_all(fd, block.data(), n)) {
          ++failures;
          return;
        }
        left -= n;
      }
    });
    threads.emplace_back([&, fd] {
      std::vector<unsigned char> buf(kBlock);
      std::size_t got = 0;
      while (got < total) {
        const std::size_t at = got % kBlock;
        const ssize_t n = ::recv(fd, buf.data(), std::min(kBlock - at, total - got), 0);
        if (n <= 0) break;
        if (std::memcmp(buf.data(), block.data() + at, static_cast<std::size_t>(n)) != 0) break;
        got += static_cast<std::size_t>(n);
      }
      if (got != total) ++failures;
    });
  }
  for (std::thread& t : threads) t.join();
  const double seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  for (int fd : fds) ::close(fd);
  if (failures != 0) {
    std::printf("fail %d streams short or wrong\n", failures.load());
    return 1;
  }
  std::printf("ok %.6f %zu\n", seconds, total * static_cast<std::size_t>(streams));
  return 0;
}

int run_ping(const char* host, int port, int count) {
  const int fd = connect_to(host, port);
  if (fd < 0) {
    std::printf("fail connect\n");
    return 1;
  }
  unsigned char out[64];
  unsigned char in[64];
  std::vector<double> us;
  for (int i = 0; i < count; ++i) {
    std::memset(out, i & 0xFF, sizeof out);
    const auto t0 = std::chrono::steady_clock::now();
    if (!send_all(fd, out, sizeof out)) break;
    std::size_t got = 0;
    while (got < sizeof in) {
      const ssize_t n = ::recv(fd, in + got, sizeof in - got, 0);
      if (n <= 0) break;
      got += static_cast<std::size_t>(n);
    }
    if (got != sizeof in || std::memcmp(in, out, sizeof in) != 0) break;
    us.push_back(std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - t0)
                     .count());
  }
  ::close(fd);
  if (static_cast<int>(us.size()) != count) {
    std::printf("fail %zu of %d round trips\n", us.size(), count);
    return 1;
  }
  std::sort(us.begin(), us.end());
  std::printf("ok %.1f %.1f\n", us[us.size() / 2], us[us.size() * 9 / 10]);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  const std::string mode = argc > 1 ? argv[1] : "";
  if ((mode == "echo" || mode == "echo1") && argc == 3) return run_echo(argv[2], mode == "echo1");
  if (mode == "load" && argc == 6) {
    return run_load(argv[2], std::atoi(argv[3]), std::atoi(argv[4]), std::atol(argv[5]));
  }
  if (mode == "ping" && argc == 5) return run_ping(argv[2], std::atoi(argv[3]), std::atoi(argv[4]));
  const bool help = mode == "-h" || mode == "--help";
  std::fprintf(help ? stdout : stderr,
               "usage: relay_peer echo|echo1 ADDRESS | load ADDRESS PORT STREAMS MIB | "
               "ping ADDRESS PORT COUNT\n");
  return help ? 0 : 2;
}
