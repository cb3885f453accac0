// A client of the web server's local-socket path that needs no TCP port: a
// listening Unix socket in the abstract namespace stands in for the loopback
// listener, its multiplexer record calls the server's own accept handler, and
// the client end is read while the multiplexer is served without waiting.
// Unit tests and fuzz targets use it to feed requests in pieces, half-close,
// and see what the server answered. Header-only, without GoogleTest, so that
// the fuzz build can use it too.
#pragma once

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstdio>
#include <cstring>
#include <string>

#include "core/net/ios.h"
#include "core/net/test_hooks.h"
#include "webui/http_server.h"

namespace brv_test {

class LocalWebClient {
 public:
  LocalWebClient() = default;
  LocalWebClient(const LocalWebClient&) = delete;
  LocalWebClient& operator=(const LocalWebClient&) = delete;
  ~LocalWebClient() {
    close_client();
    if (listener_.type != IOS_TYPE_NONE) ios_close(&listener_);
  }

  // A new connection, accepted by the server's handler. False when the
  // listener cannot be set up or the server does not take the connection.
  bool connect() {
    close_client();
    received_.clear();
    closed_ = false;
    if (listener_.type == IOS_TYPE_NONE && !listen()) return false;
    fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK, 0);
    if (fd_ < 0) return false;
    if (::connect(fd_, reinterpret_cast<const sockaddr*>(&addr_), addr_len_) != 0) return false;
    const int before = ios_test_record_count();
    for (int i = 0; i < kRounds && ios_test_record_count() == before; ++i) serve();
    return ios_test_record_count() > before;
  }

  // Sends every byte, serving the server while the socket is full. False when
  // the server closed first or it would not take them.
  bool send(const char* data, std::size_t n) {
    std::size_t off = 0;
    for (int i = 0; off < n && i < kRounds; ++i) {
      ssize_t k = ::send(fd_, data + off, n - off, MSG_NOSIGNAL);
      if (k > 0) {
        off += static_cast<std::size_t>(k);
      } else if (k < 0 && errno != EAGAIN && errno != EWOULDBLOCK) {
        return false;
      }
      serve();
    }
    return off == n;
  }

  // One pass of the multiplexer without waiting, then what the server sent.
  void serve() {
    (void)IoSocketPoll(0, nullptr);
    drain();
  }

  // Passes enough for the server to read `bytes` in its own read size.
  void serve_for(std::size_t bytes) {
    const std::size_t passes = 2 + bytes / WS_READ_SIZE;
    for (std::size_t i = 0; i < passes; ++i) serve();
  }

  // Serves until the server has closed the connection; false when it has not
  // after `rounds` passes.
  bool wait_closed(int rounds = kRounds) {
    for (int i = 0; i < rounds && !closed_; ++i) serve();
    return closed_;
  }

  void half_close() {
    if (fd_ >= 0) (void)::shutdown(fd_, SHUT_WR);
  }

  // Closes the client end and lets the server see it.
  void close_client() {
    if (fd_ < 0) return;
    ::close(fd_);
    fd_ = -1;
    for (int i = 0; i < 4; ++i) (void)IoSocketPoll(0, nullptr);
  }

  [[nodiscard]] const std::string& received() const { return received_; }
  [[nodiscard]] bool closed() const { return closed_; }

  static constexpr int kRounds = 1000;

 private:
  bool listen() {
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK, 0);
    if (fd < 0) return false;
    std::memset(&addr_, 0, sizeof addr_);
    addr_.sun_family = AF_UNIX;
    // Abstract name: no file, gone with the process.
    const int n = std::snprintf(addr_.sun_path + 1, sizeof addr_.sun_path - 1, "brv-web-%d-%p",
                                static_cast<int>(::getpid()), static_cast<void*>(this));
    addr_len_ = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + static_cast<std::size_t>(n));
    if (::bind(fd, reinterpret_cast<const sockaddr*>(&addr_), addr_len_) != 0 || ::listen(fd, 16) != 0) {
      ::close(fd);
      return false;
    }
    ios_init(&listener_, HandleTinyWebConnect, nullptr, nullptr);
    if (!ios_register(&listener_, fd, IOS_TYPE_LISTEN)) {
      ::close(fd);
      return false;
    }
    return true;
  }

  void drain() {
    if (fd_ < 0) return;
    char buf[8192];
    for (;;) {
      ssize_t k = ::recv(fd_, buf, sizeof buf, 0);
      if (k > 0) {
        received_.append(buf, static_cast<std::size_t>(k));
        continue;
      }
      // An error other than "nothing yet" ends the connection as a close does.
      if (k == 0 || (errno != EAGAIN && errno != EWOULDBLOCK)) closed_ = true;
      return;
    }
  }

  SocketRecord listener_{};
  sockaddr_un addr_{};
  socklen_t addr_len_ = 0;
  int fd_ = -1;
  bool closed_ = false;
  std::string received_;
};

}  // namespace brv_test
