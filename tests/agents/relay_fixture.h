// What the TCP relays' tests share: a loopback listener that plays the device
// a relay connects to, and the client's relay-open payload.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>

#include "tests/link/link_messages.h"

namespace agent_tests {

struct LoopbackDevice {
  int listener = -1;
  std::uint16_t port = 0;
  LoopbackDevice() {
    // Non-blocking, so that accept_one gives up when no connection came.
    listener = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(listener, reinterpret_cast<sockaddr*>(&a), sizeof a);
    socklen_t n = sizeof a;
    ::getsockname(listener, reinterpret_cast<sockaddr*>(&a), &n);
    port = ntohs(a.sin_port);
    ::listen(listener, 32);
  }
  ~LoopbackDevice() { ::close(listener); }
  LoopbackDevice(const LoopbackDevice&) = delete;
  LoopbackDevice& operator=(const LoopbackDevice&) = delete;
  // The listener's loopback address.
  sockaddr_in address() const {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(port);
    return a;
  }
  // The next connection the appliance made, non-blocking; -1 when none came.
  int accept_one() const {
    for (int i = 0; i < 200; ++i) {
      const int fd = ::accept4(listener, nullptr, nullptr, SOCK_NONBLOCK);
      if (fd >= 0) return fd;
      ::usleep(10000);
    }
    return -1;
  }
};

// A UiAddress of an IPv4 address and port (host order).
inline link_messages::Bytes ui_address(std::uint32_t ip, std::uint16_t port) {
  return link_messages::Bytes{8,
                              1,
                              static_cast<std::uint8_t>(port >> 8),
                              static_cast<std::uint8_t>(port),
                              static_cast<std::uint8_t>(ip >> 24),
                              static_cast<std::uint8_t>(ip >> 16),
                              static_cast<std::uint8_t>(ip >> 8),
                              static_cast<std::uint8_t>(ip)};
}

// A relay open (command 2): the relay key, the target and the client's source.
inline link_messages::Bytes relay_open_payload(std::uint32_t key, std::uint32_t ip, std::uint16_t port,
                                               std::uint32_t source = 0x0A000009) {
  link_messages::Bytes p = {static_cast<std::uint8_t>(key), static_cast<std::uint8_t>(key >> 8),
                            static_cast<std::uint8_t>(key >> 16), static_cast<std::uint8_t>(key >> 24)};
  for (const link_messages::Bytes& a : {ui_address(ip, port), ui_address(source, 40000)}) {
    p.insert(p.end(), a.begin(), a.end());
  }
  return p;
}

}  // namespace agent_tests
