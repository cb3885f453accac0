// Fuzz target for the relays' protocol rewriters. The first input byte picks
// the rewriter, the second seeds how the rest is cut into reads. Besides the
// sanitizers' checks (nothing read or written past a buffer):
// - FTP line assembler: with hooks that pass every line on unchanged, the
//   output of each direction is the input byte for byte, whatever the cuts;
// - FTP rewriter: cut into reads or fed whole, it writes the same bytes and
//   opens the same listeners; a line builder given less room than it needs
//   writes nothing past that room;
// - CODESYS: every device byte reaches the remote user exactly once and in
//   order (chunks plus what is still buffered), no chunk is longer than the
//   buffer and its kind byte, the hold queue stays within its bounds;
// - GE-IP: the rewrite never writes past its room and never returns more.
// A tracked block left behind is a failure too.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <strings.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <initializer_list>
#include <string>
#include <vector>

#include "agents/rw_codesys.h"
#include "agents/rw_ftp.h"
#include "agents/rw_nat.h"
#include "core/lib/host_api.h"
#include "core/lib/kx_alloc.h"
#include "core/lib/test_hooks.h"
#include "fuzz/fuzz_max_len.h"

// A few FTP line limits and CODESYS buffers' worth.
BRV_FUZZ_MAX_LEN(3 * 2048 + 64)

namespace {

HostApi g_api;
int g_device_fd = -1;  // a connected loopback socket: the rewriter learns 127.0.0.1 from it

void check(bool ok) {
  if (!ok) std::abort();
}

bool set_up() {
  KX_brv_api = &g_api;
  int listener = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof sa;
  if (listener < 0 || ::bind(listener, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0 ||
      ::listen(listener, 1) != 0 || ::getsockname(listener, reinterpret_cast<sockaddr*>(&sa), &len) != 0) {
    return false;
  }
  g_device_fd = ::socket(AF_INET, SOCK_STREAM, 0);
  return g_device_fd >= 0 && ::connect(g_device_fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0;
}

// Read sizes from the seed: 1 up to a seed-chosen maximum.
std::vector<std::size_t> cuts(std::uint8_t seed, std::size_t size) {
  std::vector<std::size_t> out;
  std::uint32_t x = seed * 2654435761u + 1;
  std::size_t most = (seed & 7) == 0 ? size : 1 + (seed % 97) * ((seed & 8) ? 30 : 1);
  for (std::size_t at = 0; at < size;) {
    x = x * 1103515245u + 12345u;
    std::size_t n = 1 + (x >> 8) % (most == 0 ? 1 : most);
    if (n > size - at) n = size - at;
    out.push_back(n);
    at += n;
  }
  return out;
}

// --- FTP ---------------------------------------------------------------------

struct FtpSink {
  std::string out[2];
  std::vector<std::uint16_t> listeners;
};

int sink_pass(void* c, int direction, const char* data, std::size_t length) {
  static_cast<FtpSink*>(c)->out[direction].append(data, length);
  return 0;
}
int sink_line(void* c, int direction, const char* line, std::size_t length, const FtpAddressLine& parsed, const char*,
              std::size_t) {
  // A line the parser took is a whole line within the rewrite sizes; a builder
  // with too little room writes nothing past it.
  check(length >= FTP_REWRITE_MIN && length <= FTP_REWRITE_MAX && line[length - 1] == '\n');
  char out[FTP_NEW_LINE_MAX + 8];
  std::size_t room = length % (FTP_NEW_LINE_MAX + 1);
  std::memset(out, 0x5A, sizeof out);
  std::size_t n = ftp_build_address_line(line, length, parsed, parsed.address, parsed.port, out, room);
  check(n <= room);
  for (std::size_t i = room; i < sizeof out; ++i) check(out[i] == 0x5A);
  return sink_pass(c, direction, line, length);
}
void sink_log(void*, int, const char* text, std::size_t length) {
  check(length <= 4 || strncasecmp(text, "PASS", 4) != 0);
}

constexpr FtpLineHooks kExactHooks = {.pass = sink_pass, .address_line = sink_line, .log_line = sink_log};

int ops_device(void* r, const char* d, std::size_t n) { return sink_pass(r, FTP_TOWARD_DEVICE, d, n); }
int ops_remote(void* r, const char* d, std::size_t n) { return sink_pass(r, FTP_FROM_DEVICE, d, n); }
std::uint16_t ops_listener(void* r, const FtpDataListenerRequest& req) {
  static_cast<FtpSink*>(r)->listeners.push_back(req.announced_port);
  return static_cast<std::uint16_t>(req.announced_port ^ 0x5555);
}
int ops_announce(void*, std::uint16_t, FtpLineKind) { return 0; }

constexpr FtpRelayOps kOps = {.to_device = ops_device,
                              .to_remote = ops_remote,
                              .open_data_listener = ops_listener,
                              .data_port_announced = ops_announce};

void fuzz_ftp(std::uint8_t seed, const char* data, std::size_t size) {
  // Directions alternate per read, so that both held lines and pass-through
  // of the other direction are exercised.
  std::vector<std::size_t> pieces = cuts(seed, size);
  FtpSink exact;
  FtpLineState lines;
  std::string in[2];
  std::size_t at = 0;
  int direction = seed & 1;
  for (std::size_t n : pieces) {
    check(ftp_lines_feed(&lines, direction, data + at, n, kExactHooks, &exact) == 0);
    in[direction].append(data + at, n);
    at += n;
    direction ^= (n & 1);
  }
  check(ftp_lines_passthrough(&lines, kExactHooks, &exact) == 0);
  check(exact.out[0] == in[0] && exact.out[1] == in[1]);

  // The real rewriter, one direction: cut or whole, the same bytes.
  FtpSink cut_sink, whole_sink;
  FtpRewriter a, b;
  int dir = (seed >> 1) & 1;
  ftp_rewriter_init(&a, &kOps, &cut_sink, g_device_fd, inet_addr("127.0.0.21"), inet_addr("127.0.0.22"), true, false);
  ftp_rewriter_init(&b, &kOps, &whole_sink, g_device_fd, inet_addr("127.0.0.21"), inet_addr("127.0.0.22"), true, false);
  at = 0;
  for (std::size_t n : pieces) {
    check(ftp_handler(&a, data + at, n, dir) == 0);
    at += n;
  }
  check(ftp_handler(&b, data, size, dir) == 0);
  check(ftp_lines_passthrough(&a.lines, FtpLineHooks{.pass = sink_pass, .address_line = sink_line, .log_line = nullptr},
                              &cut_sink) == 0);
  // The held tail of each went out above (cut) or is still held (whole): compare without it.
  std::string whole = whole_sink.out[dir];
  if (b.lines.held[dir].length > 0) whole.append(b.lines.held[dir].bytes, b.lines.held[dir].length);
  check(cut_sink.out[dir] == whole);
  check(cut_sink.listeners == whole_sink.listeners);
  ftp_rewriter_free(&a);
  ftp_rewriter_free(&b);
}

// --- CODESYS -------------------------------------------------------------------

struct CodesysSink {
  std::vector<std::uint8_t> to_remote;  // chunk bytes without kind bytes
  std::size_t device_writes = 0;
};

int cs_device(void* r, const std::uint8_t*, std::size_t n) {
  check(n > 0);
  static_cast<CodesysSink*>(r)->device_writes += n;
  return 0;
}
int cs_remote(void* r, const std::uint8_t* chunk, std::size_t n) {
  check(n >= 1 && n <= CODESYS_BUFFER + 1 && chunk[0] >= CODESYS_ACK && chunk[0] <= CODESYS_TELNET);
  auto* s = static_cast<CodesysSink*>(r);
  s->to_remote.insert(s->to_remote.end(), chunk + 1, chunk + n);
  return 0;
}

constexpr CodesysOps kCodesysOps = {.to_device = cs_device, .to_remote = cs_remote};

void fuzz_codesys(std::uint8_t seed, const std::uint8_t* data, std::size_t size) {
  CodesysSink sink;
  CodesysTunnel t;
  if (codesys_init(&t, false, &kCodesysOps, &sink) != 1) return;
  std::vector<std::uint8_t> device_in;
  std::size_t at = 0;
  // Reads alternate between device bytes and remote chunks by the read's size.
  for (std::size_t n : cuts(seed, size)) {
    if ((n + seed) % 3 != 0) {
      check(codesys_handler_from_serial(&t, data + at, n) == 0);
      device_in.insert(device_in.end(), data + at, data + at + n);
    } else {
      check(codesys_handler_to_serial(&t, data + at, n) == 0);
    }
    check(t.held_count <= CODESYS_HOLD_MAX_CHUNKS && t.held_bytes <= CODESYS_HOLD_MAX_BYTES);
    check(t.outstanding >= 0 && t.outstanding <= CODESYS_RING && t.used <= CODESYS_BUFFER);
    at += n;
  }
  sink.to_remote.insert(sink.to_remote.end(), t.buffer, t.buffer + t.used);
  check(sink.to_remote == device_in);
  codesys_reset(&t);
}

// --- GE-IP and FANUC -------------------------------------------------------------

int nat_device(void* r, const std::uint8_t* d, std::size_t n) {
  auto* out = static_cast<std::vector<std::uint8_t>*>(r);
  out->assign(d, d + n);
  return 0;
}

void fuzz_nat(std::uint8_t seed, const std::uint8_t* data, std::size_t size) {
  // Most inputs are made into display packets, so that the text search runs.
  std::vector<std::uint8_t> p(data, data + size);
  if ((seed & 3) != 0 && p.size() >= GEIP_MIN) {
    static const char program[] = "\\Windows\\cerdisp.exe";
    for (std::size_t i = 0; i < 21; ++i) {
      p[192 + 2 * i] = static_cast<std::uint8_t>(program[i]);
      p[193 + 2 * i] = 0;
    }
    p[20] = 1;
    std::size_t total = (seed & 4) ? p.size() : p.size() - (seed % 8);
    for (std::size_t w : {0u, 12u, 16u}) {
      p[w] = static_cast<std::uint8_t>(total & 255);
      p[w + 1] = static_cast<std::uint8_t>(total >> 8);
    }
  }
  std::vector<std::uint8_t> out(GEIP_ROOM + 16, 0xA5);
  std::size_t room = (seed & 0x10) ? GEIP_ROOM : p.size() + (seed >> 5) * 2;
  if (room > GEIP_ROOM) room = GEIP_ROOM;
  std::uint32_t client = (seed & 0x40) ? htonl(0x0A7F8082) : htonl(GEIP_DEFAULT_CLIENT_HOST);
  std::uint32_t iface = (seed & 0x80) ? inet_addr("192.168.100.200") : inet_addr("1.2.3.4");
  std::size_t n = geip_rewrite(p.data(), p.size(), client, iface, out.data(), room);
  check(n <= room);
  for (std::size_t i = room; i < out.size(); ++i) check(out[i] == 0xA5);

  std::vector<std::uint8_t> written;
  NatRelay relay{nat_device, &written, iface, 0, false};
  check(geip_nat_handler(relay, p.data(), p.size()) == 0);
  check(written.size() <= p.size() + 16);
  check(fanuc_nat_handler(relay, p.data(), p.size()) == 0);
  check(written.size() == p.size());
  for (std::size_t i = 0; i < p.size(); ++i) check(written[i] == p[i] || (i >= 48 && i < 52));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const bool ready = set_up();
  if (!ready || size < 2) return 0;
  const std::size_t blocks = KX_alloc_test_live_blocks();
  std::uint8_t seed = data[1];
  const std::uint8_t* body = data + 2;
  std::size_t n = size - 2;
  switch (data[0] % 3) {
    case 0:
      fuzz_ftp(seed, reinterpret_cast<const char*>(body), n);
      break;
    case 1:
      fuzz_codesys(seed, body, n);
      break;
    default:
      fuzz_nat(seed, body, n);
      break;
  }
  check(KX_alloc_test_live_blocks() == blocks);
  return 0;
}
