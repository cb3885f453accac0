// What the link fuzz targets share: a link object whose socket is one end of
// a socketpair with room for a whole input, the other end left to the target
// to write the server's bytes into.
#pragma once

#include <sys/socket.h>

#include <cstdlib>
#include <cstring>

#include "link/hq_net.h"

// Clears the link object and gives it fds[0]; fds[1] is the server's end.
inline void link_fuzz_open(AcmLink* link, int fds[2]) {
  if (::socketpair(AF_UNIX, SOCK_STREAM, 0, fds) != 0) std::abort();
  int buffer = 1 << 21;
  (void)::setsockopt(fds[1], SOL_SOCKET, SO_SNDBUF, &buffer, sizeof buffer);
  (void)::setsockopt(fds[0], SOL_SOCKET, SO_RCVBUF, &buffer, sizeof buffer);
  std::memset(link, 0, sizeof *link);
  link->record.fd = fds[0];
  link->net.link_letter = 'F';
}
