// A process around the socket multiplexer for tests and benchmarks: echo
// servers built on socket records, a stand-in server-link record whose queue
// length can be set, and counters, all driven by line commands on stdin.
//
//   ios-harness PORT [--sndbuf BYTES]
//
// Listens on 127.0.0.1 at PORT, PORT+1 and PORT+2 (PORT 0: three ports of the
// system's choice) and prints "ready P1 P2 P3". Connections to
//   P1 become echo records of type 2 (stream), held while their queue is backed up;
//   P2 become echo records of type 4 (read whatever the server link does);
//   P3 become echo records of type 2 with the exempt flag.
// --sndbuf sets SO_SNDBUF on accepted connections (to make queues start early).
//
// Commands (each answered with one line):
//   stats       "stats records=N conns=C lingering=L reads=R bytes_in=B
//                control0=A control1=Z linkq=Q blocks=K"
//   linkq N     fills the stand-in link record's queue with N one-byte blocks
//   tick        the multiplexer's 10-second tick
//   close-all   every echo record takes in what has arrived, queues its echo
//               and is closed (its queue lingers)
//   quit        closes everything and exits (also at the end of stdin);
//               answers "bye blocks=K" with the tracked blocks left
#include <arpa/inet.h>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <netinet/in.h>
#include <string>
#include <sys/socket.h>
#include <unistd.h>
#include <vector>

#include "core/lib/test_hooks.h"
#include "core/net/ios.h"
#include "core/lib/kx_alloc.h"
#include "core/main_loop.h"
#include "core/net/test_hooks.h"
#include "link/link.h"
#include "tests/tools/tool_usage.h"

namespace {

enum Kind { kPlain = 0, kWeb = 1, kExempt = 2 };

struct EchoConn {
  SocketRecord rec;
  int kind;
};
IOS_ASSERT_RECORD_FIRST(EchoConn, rec);

struct Listener {
  SocketRecord rec;
  int kind;
};
IOS_ASSERT_RECORD_FIRST(Listener, rec);

struct Control {
  SocketRecord rec;
  std::string pending;
};

std::vector<EchoConn*> g_conns;
Listener g_listeners[3];
SocketRecord g_link;
int g_link_peer = -1;
Control g_control;
bool g_quit = false;
int g_sndbuf = 0;
unsigned long long g_reads = 0;
unsigned long long g_bytes_in = 0;
unsigned long long g_control0 = 0;
unsigned long long g_control1 = 0;
char g_buf[65536];

void close_conn(EchoConn* c) {
  ios_close(&c->rec);
  for (auto it = g_conns.begin(); it != g_conns.end(); ++it) {
    if (*it == c) {
      g_conns.erase(it);
      break;
    }
  }
  delete c;
}

// Echoes one read; false when the connection ended (and was closed).
bool echo_once(EchoConn* c) {
  const ssize_t n = vx_recv(c->rec.fd, g_buf, sizeof g_buf, 0);
  if (n > 0) {
    ++g_reads;
    g_bytes_in += static_cast<unsigned long long>(n);
    if (ios_write(&c->rec, g_buf, static_cast<std::size_t>(n)) == 0) {
      close_conn(c);
      return false;
    }
    return true;
  }
  if (n < 0 && vx_errno_would_block(errno)) return false;
  close_conn(c);
  return false;
}

int echo_ready(SocketRecord* r, int) {
  echo_once(reinterpret_cast<EchoConn*>(r));
  return 0;
}

// The queue is backed up: stop taking input until it has drained.
void echo_control(SocketRecord* r, int on) {
  if (on == 0) {
    ++g_control0;
    r->flags = static_cast<std::uint8_t>(r->flags | IOS_FLAG_HELD);
  } else {
    ++g_control1;
    r->flags = static_cast<std::uint8_t>(r->flags & ~IOS_FLAG_HELD);
  }
}

int listener_ready(SocketRecord* r, int) {
  Listener* l = reinterpret_cast<Listener*>(r);
  const int fd = vx_accept(r->fd, nullptr, nullptr);
  if (fd < 0) return 0;
  if (KX_fcntl(fd, F_SETFL, O_NONBLOCK) != 0) {
    vx_close(fd);
    return 0;
  }
  if (g_sndbuf > 0) ::setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &g_sndbuf, sizeof g_sndbuf);
  auto* c = new EchoConn{};
  c->kind = l->kind;
  ios_init(&c->rec, echo_ready, echo_control, nullptr);
  if (l->kind == kExempt) c->rec.flags |= IOS_FLAG_EXEMPT;
  const int type = l->kind == kWeb ? IOS_TYPE_WEB : IOS_TYPE_STREAM;
  if (ios_register(&c->rec, fd, type) != 1) {
    vx_close(fd);
    delete c;
    return 0;
  }
  g_conns.push_back(c);
  return 0;
}

void set_link_queue(long blocks) {
  flush_write_queue(&g_link.queue);
  for (long i = 0; i < blocks; ++i) {
    if (append_write_queue(&g_link.queue, "L", 1) == 0) break;
  }
}

void print_stats() {
  std::printf("stats records=%d conns=%zu lingering=%d reads=%llu bytes_in=%llu control0=%llu "
              "control1=%llu linkq=%u blocks=%zu\n",
              ios_test_record_count(), g_conns.size(), ios_test_lingering_count(), g_reads,
              g_bytes_in, g_control0, g_control1, g_link.queue ? g_link.queue->count : 0u,
              KX_alloc_test_live_blocks());
}

void close_all() {
  const std::size_t n = g_conns.size();
  while (!g_conns.empty()) {
    EchoConn* c = g_conns.back();
    // What has arrived is still echoed, behind what is queued.
    bool open = true;
    while (open) {
      const ssize_t got = vx_recv(c->rec.fd, g_buf, sizeof g_buf, 0);
      if (got <= 0) break;
      g_bytes_in += static_cast<unsigned long long>(got);
      if (c->rec.queue != nullptr) {
        open = append_write_queue(&c->rec.queue, g_buf, static_cast<std::size_t>(got)) != 0;
      } else {
        open = ios_write(&c->rec, g_buf, static_cast<std::size_t>(got)) != 0;
      }
    }
    close_conn(c);
  }
  std::printf("ok close-all %zu\n", n);
}

void command(const std::string& line) {
  if (line == "stats") {
    print_stats();
  } else if (line.rfind("linkq ", 0) == 0) {
    const long n = std::strtol(line.c_str() + 6, nullptr, 10);
    set_link_queue(n);
    std::printf("ok linkq %ld\n", n);
  } else if (line == "tick") {
    IoSocketTick();
    std::printf("ok tick\n");
  } else if (line == "close-all") {
    close_all();
  } else if (line == "quit") {
    g_quit = true;
  } else if (!line.empty()) {
    std::printf("error unknown command\n");
  }
  std::fflush(stdout);
}

int control_ready(SocketRecord* r, int) {
  const ssize_t n = ::read(r->fd, g_buf, sizeof g_buf);
  if (n <= 0) {
    g_quit = true;
    return 0;
  }
  g_control.pending.append(g_buf, static_cast<std::size_t>(n));
  std::size_t nl;
  while (!g_quit && (nl = g_control.pending.find('\n')) != std::string::npos) {
    const std::string line = g_control.pending.substr(0, nl);
    g_control.pending.erase(0, nl + 1);
    command(line);
  }
  return 0;
}

int open_listener(int port, int kind) {
  const int fd = vx_socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0) return -1;
  const int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(static_cast<std::uint16_t>(port));
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (vx_bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0 || vx_listen(fd, 128) != 0 ||
      KX_fcntl(fd, F_SETFL, O_NONBLOCK) != 0) {
    vx_close(fd);
    return -1;
  }
  socklen_t len = sizeof sa;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len);
  Listener* l = &g_listeners[kind];
  l->kind = kind;
  ios_init(&l->rec, listener_ready, nullptr, nullptr);
  if (ios_register(&l->rec, fd, IOS_TYPE_LISTEN) != 1) {
    vx_close(fd);
    return -1;
  }
  return ntohs(sa.sin_port);
}

// The stand-in server link: a priority record whose socket is full and whose
// peer never reads, so that its queue keeps exactly what a command put there.
bool open_link() {
  int fds[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM, 0, fds) != 0) return false;
  KX_fcntl(fds[0], F_SETFL, O_NONBLOCK);
  char fill[4096] = {};
  while (::send(fds[0], fill, sizeof fill, MSG_DONTWAIT) > 0) {
  }
  while (::send(fds[0], fill, 1, MSG_DONTWAIT) > 0) {
  }
  ios_init(&g_link, echo_ready, nullptr, nullptr);
  g_link.own_classes = IOS_CLASS_SERVER_LINK;
  g_link.flags |= IOS_FLAG_PRIORITY | IOS_FLAG_EXEMPT;
  if (ios_register(&g_link, fds[0], IOS_TYPE_IDLE) != 1) return false;
  g_link_peer = fds[1];
  acm_socket = &g_link;
  return true;
}

}  // namespace

constexpr const char* kUsage = "usage: ios-harness PORT [--sndbuf BYTES]\n";

int main(int argc, char** argv) {
  if (argc > 1 && tool_usage::asks_help(argv[1])) return tool_usage::show(kUsage, true);
  if (argc < 2) return tool_usage::show(kUsage, false);
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--sndbuf") == 0 && i > 1 && i + 1 < argc) {
      g_sndbuf = std::atoi(argv[++i]);
    } else if (i > 1 || tool_usage::is_option(argv[i])) {
      return tool_usage::unknown_option("ios-harness", argv[i], kUsage);
    }
  }
  hq_driver_lend_hooks();
  const int base = std::atoi(argv[1]);
  int ports[3];
  for (int k = 0; k < 3; ++k) {
    ports[k] = open_listener(base == 0 ? 0 : base + k, k);
    if (ports[k] < 0) {
      std::fprintf(stderr, "ios-harness: cannot listen (port %d)\n", base + k);
      return 1;
    }
  }
  if (!open_link()) {
    std::fprintf(stderr, "ios-harness: cannot make the link record\n");
    return 1;
  }
  ios_init(&g_control.rec, control_ready, nullptr, nullptr);
  if (ios_register(&g_control.rec, 0, IOS_TYPE_READABLE) != 1) return 1;
  std::printf("ready %d %d %d\n", ports[0], ports[1], ports[2]);
  std::fflush(stdout);

  while (!g_quit) IoSocketPoll(1000000, nullptr);

  // The reset unlinks and closes every record before their memory goes.
  acm_socket = nullptr;
  IoSocketReset();
  for (EchoConn* c : g_conns) delete c;
  g_conns.clear();
  if (g_link_peer >= 0) ::close(g_link_peer);
  std::printf("bye blocks=%zu\n", KX_alloc_test_live_blocks());
  std::fflush(stdout);
  return 0;
}
