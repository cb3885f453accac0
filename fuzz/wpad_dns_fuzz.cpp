// Fuzz target for the outside texts of proxy auto-discovery and the DNS
// fallback: the input is scanned as an auto-configuration script, read as
// the reply of an auto-configuration fetch (fed from memory in pieces: status,
// header block, Content-Length, script), read as a DNS-over-HTTP reply
// through the reply reader (over a socket pair, in pieces), and kept as an
// answer that a few names are looked up in. Besides the sanitizers' checks,
// an entry or a looked-up value that breaks its rules, a fetch that does not
// end with exactly one final report, or a tracked block left behind, is a
// failure.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <sys/socket.h>
#include <unistd.h>

#include "core/lib/test_hooks.h"
#include "core/net/ios.h"
#include "core/lib/kx_alloc.h"
#include "fuzz/fuzz_max_len.h"
#include "link/acm_connect.h"
#include "link/dns_fallback.h"
#include "link/hq_net.h"
#include "link/test_hooks.h"
#include "link/wpad.h"

// The auto-configuration reply buffer, and a little beyond it.
BRV_FUZZ_MAX_LEN(WPAD_BUFFER_SIZE + 16)

namespace {

int g_entries = 0;

int found(char* text, int port, int capabilities) {
  if (text == nullptr || port != 0 || capabilities != WPAD_PROXY_CAPABILITIES) std::abort();
  const std::size_t n = std::strlen(text);
  if (n == 0 || n > 255 || std::strchr(text, ' ') != nullptr || std::strchr(text, ';') != nullptr) {
    std::abort();
  }
  return ++g_entries >= 25 ? 1 : 0;
}

int g_finals = 0;

int fetched(char* text, int port, int capabilities) {
  if (text != nullptr) return found(text, port, capabilities);
  if (port != 0 || capabilities != 0) std::abort();
  ++g_finals;
  return 0;
}

// The fetch's reply: a few small pieces (their size from the first byte),
// then the rest at once, then the server's close.
void fetch_reply(const std::uint8_t* data, std::size_t size) {
  g_entries = 0;
  g_finals = 0;
  const std::size_t small = size > 0 ? 1 + data[0] % 32 : 1;
  const char* text = reinterpret_cast<const char*>(data);
  std::size_t off = 0;
  for (int round = 0; round < 10 && g_finals == 0 && g_entries < 25; ++round) {
    std::size_t n = round < 8 ? small : size - off;
    if (n > size - off) n = size - off;
    wpad_test_receive(text + off, static_cast<int>(n), fetched);
    off += n;
    if (n == 0) break;  // that was the close
  }
  // Whatever came, the close ends the fetch with one final report, unless
  // enough entries stopped it first.
  if (g_entries < 25 && g_finals != 1) std::abort();
  stop_wpad();
}

void check_value(const char* name, int size) {
  char out[128];
  std::memset(out, 'x', sizeof out);
  int wildcard = 0;
  const int n = hq_dns_lookup(name, out, size, &wildcard);
  if (n < -1 || n > size - 1) std::abort();
  if (n >= 0 && static_cast<int>(std::strlen(out)) != n) std::abort();
  for (int i = 0; i < n; ++i) {
    const char c = out[i];
    if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.')) std::abort();
  }
}

// The DNS reply reader over a socket pair, the peer writing the input in
// pieces of the first byte's size and then closing.
void read_reply(const std::uint8_t* data, std::size_t size) {
  int sv[2];
  if (socketpair(AF_UNIX, SOCK_STREAM, 0, sv) != 0) return;
  int big = 1 << 17;
  setsockopt(sv[1], SOL_SOCKET, SO_SNDBUF, &big, sizeof big);
  static AcmLink link;
  std::memset(static_cast<void*>(&link), 0, sizeof link);
  ios_init(&link.record, acm_ios_ready, acm_ios_control, nullptr);
  link.net.link_type = HQ_LINK_DNS;
  link.net.protocol = ACM_PROTO_DNS;
  if (ios_register(&link.record, sv[0], IOS_TYPE_STREAM) != 1) {
    close(sv[0]);
    close(sv[1]);
    return;
  }
  const std::size_t piece = size > 0 ? 1 + data[0] % 64 * 64 : 1;
  std::size_t off = 0;
  for (int round = 0; round < 1000 && link.record.type != IOS_TYPE_NONE; ++round) {
    if (off < size) {
      const std::size_t n = size - off < piece ? size - off : piece;
      if (send(sv[1], data + off, n, MSG_NOSIGNAL) > 0) off += n;
      if (off >= size) shutdown(sv[1], SHUT_WR);
    } else if (size == 0) {
      shutdown(sv[1], SHUT_WR);
    }
    if (receive_dns_response(&link.net) != 0) std::abort();
  }
  if (link.record.type != IOS_TYPE_NONE) hq_net_disconnect(&link.net);
  close(sv[1]);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::size_t blocks = KX_alloc_test_live_blocks();
  g_entries = 0;
  const int stopped = wpad_scan_script(reinterpret_cast<const char*>(data), static_cast<int>(size), found, 0);
  if (stopped != (g_entries >= 25 ? 1 : 0)) std::abort();

  fetch_reply(data, size);

  read_reply(data, size);
  check_value("hq1.test", 80);

  hq_dns_query_callback(reinterpret_cast<const char*>(data), static_cast<int>(size));
  check_value("hq1.test", 80);
  check_value("HQ2.Test", 10);
  check_value("", 1);
  hq_dns_reset_cache();
  if (KX_alloc_test_live_blocks() != blocks) std::abort();
  return 0;
}
