// The dynamic relays' FTP rewriter as a filter, so that a peer written
// elsewhere (Python's ftplib) can check the lines it makes:
//
//   ftp-rewrite to-device     standard input is what the remote side sent
//   ftp-rewrite from-device   standard input is what the device sent
//
// The appliance's device-side address is 127.0.0.1 (a loopback connection of
// the filter's own), the external device address 127.0.0.22, and a data
// listener asked for on announced port p gets port p XOR 0x5A5A (1 when that
// is 0). Standard output gets the rewritten stream. Exit status 0, 1 when the
// loopback connection cannot be made, 2 for a usage error.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>

#include "agents/rw_ftp.h"

namespace {

int out(void*, const char* data, std::size_t length) {
  std::fwrite(data, 1, length, stdout);
  return 0;
}
std::uint16_t listener(void*, const FtpDataListenerRequest& request) {
  auto port = static_cast<std::uint16_t>(request.announced_port ^ 0x5A5A);
  return port != 0 ? port : 1;
}
int announce(void*, std::uint16_t, FtpLineKind) { return 0; }

constexpr FtpRelayOps kOps = {
    .to_device = out, .to_remote = out, .open_data_listener = listener, .data_port_announced = announce};

int loopback_client() {
  int l = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof sa;
  if (l < 0 || ::bind(l, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0 || ::listen(l, 1) != 0 ||
      ::getsockname(l, reinterpret_cast<sockaddr*>(&sa), &len) != 0) {
    return -1;
  }
  int c = ::socket(AF_INET, SOCK_STREAM, 0);
  if (c < 0 || ::connect(c, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) return -1;
  return c;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2 || (std::strcmp(argv[1], "to-device") != 0 && std::strcmp(argv[1], "from-device") != 0)) {
    std::fprintf(stderr, "usage: ftp-rewrite to-device|from-device\n");
    return 2;
  }
  int fd = loopback_client();
  if (fd < 0) return 1;
  std::string input;
  char chunk[4096];
  for (std::size_t n; (n = std::fread(chunk, 1, sizeof chunk, stdin)) > 0;) input.append(chunk, n);
  FtpRewriter rw;
  ftp_rewriter_init(&rw, &kOps, nullptr, fd, inet_addr("127.0.0.21"), inet_addr("127.0.0.22"), true, false);
  int toward = std::strcmp(argv[1], "to-device") == 0 ? 1 : 0;
  int r = ftp_handler(&rw, input.data(), input.size(), toward);
  r = r != 0 ? r
             : ftp_lines_passthrough(
                   &rw.lines,
                   FtpLineHooks{.pass = [](void*, int, const char* d, std::size_t n) { return out(nullptr, d, n); },
                                .address_line = nullptr,
                                .log_line = nullptr},
                   nullptr);
  ftp_rewriter_free(&rw);
  std::fflush(stdout);
  ::close(fd);
  return r == 0 ? 0 : 1;
}
