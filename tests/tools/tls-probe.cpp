// A command-line TLS client around the module's TLS code, for interop tests
// and benchmarks: it connects to a server, runs the client handshake over a
// real socket with the CAs named on the command line trusted in place of the
// built-in ones, reports what was negotiated, then copies standard input to
// the connection and the connection to standard output.
//
//   tls-probe [options] HOST PORT CA1 [CA2]
//
// CA1 vouches for SHA-1-signed server certificates, CA2 for all others (CA1
// for both when CA2 is not given); PEM or DER. Options:
//   --ext            extended suite list in the hello (AES128-SHA256, SCSV)
//   --mode N         mode of the handshake start (0 offers TLS 1.2)
//   --lock-refuse    the certificate lock refuses every certificate
//   --trace          one line on stderr for every record sent: "tx TYPE LENGTH"
//   --empty-first    send one empty application record before the data
//   --handshakes N   N handshakes one after the other, each closed at once;
//                    prints the rate, copies no data
//   --bulk BYTES     instead of copying stdin: send BYTES in lines of 4000
//                    bytes and read the same number of bytes back (an echo
//                    server); prints the throughput
//
// Reports go to stderr, one per line, "tls-probe: ...": the certificate
// number the lock was asked about ("lock #%X sig %s tls %s"), the outcome
// ("done TLS1.2 suite 0x002F" or "done TLS1.0 suite 0x0035 own-format"), or
// "handshake failed: result R cause C (TEXT)"; system log lines as
// "syslog L: TEXT".
// After a TLS 1.0 handshake the data travels in the link's own record format
// (messages of opcode 3 on channel 1), as the link will frame it.
//
// Exit status: 0 done, 1 handshake failed, 2 usage, 3 no connection, 4 a
// record was refused or the connection broke in the data phase.
#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "core/lib/host_api.h"
#include "core/lib/kx_syslog.h"
#include "crypto/hq_acm_tls.h"
#include "crypto/hq_builtin_cas.h"
#include "link/acm_message.h"
#include "link/link.h"
#include "link/test_hooks.h"

namespace {

using Bytes = std::vector<std::uint8_t>;

struct Options {
  std::uint8_t extended = 0;
  std::uint8_t mode = 0;
  bool lock_refuse = false;
  bool trace = false;
  bool empty_first = false;
  long handshakes = 0;
  long bulk = -1;
  std::string host, port;
  std::vector<std::string> ca_files;
};
Options g_opt;

// The connection: what the transmit function writes to.
struct Conn {
  int fd = -1;
};
Conn g_conn;

void report(const char* format, ...) __attribute__((format(printf, 1, 2)));
void report(const char* format, ...) {
  std::fputs("tls-probe: ", stderr);
  va_list args;
  va_start(args, format);
  std::vfprintf(stderr, format, args);
  va_end(args);
  std::fputc('\n', stderr);
}

void log_entry(int level, const char* format, va_list args) {
  char buf[1024];
  std::vsnprintf(buf, sizeof buf, format, args);
  std::fprintf(stderr, "syslog %d: %s\n", level, buf);
}

bool write_all(int fd, const void* data, std::size_t n) {
  const auto* p = static_cast<const std::uint8_t*>(data);
  while (n > 0) {
    const ssize_t w = ::write(fd, p, n);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) return false;
    p += w;
    n -= static_cast<std::size_t>(w);
  }
  return true;
}

// 1 read, 0 end of stream, -1 error.
int read_all(int fd, void* data, std::size_t n) {
  auto* p = static_cast<std::uint8_t*>(data);
  std::size_t got = 0;
  while (got < n) {
    const ssize_t r = ::read(fd, p + got, n - got);
    if (r < 0 && errno == EINTR) continue;
    if (r < 0) return -1;
    if (r == 0) return got == 0 ? 0 : -1;
    got += static_cast<std::size_t>(r);
  }
  return 1;
}

int transmit(NetHandle* link, const void* bytes, int length) {
  const auto* conn = reinterpret_cast<const Conn*>(link);
  if (g_opt.trace) {
    const auto* b = static_cast<const std::uint8_t*>(bytes);
    std::fprintf(stderr, "tx %d %d\n", length > 0 ? b[0] : -1, length - 5);
  }
  return write_all(conn->fd, bytes, static_cast<std::size_t>(length)) ? 0 : 1;
}

int validate(NetHandle* /*link*/, std::uint32_t number, int sig, int tls) {
  report("lock #%X sig %s tls %s", number, hq_tls_cert_sigs[sig < 0 || sig > 5 ? 5 : sig],
         hq_tls_versions[tls < 0 || tls > 3 ? 3 : tls]);
  return g_opt.lock_refuse ? -1 : 0;
}

// ---------------------------------------------------------------------------
// Certificates
// ---------------------------------------------------------------------------
Bytes base64_decode(const std::string& text) {
  Bytes out;
  unsigned acc = 0;
  int bits = 0;
  for (unsigned char c : text) {
    int v;
    if (c >= 'A' && c <= 'Z') v = c - 'A';
    else if (c >= 'a' && c <= 'z') v = c - 'a' + 26;
    else if (c >= '0' && c <= '9') v = c - '0' + 52;
    else if (c == '+') v = 62;
    else if (c == '/') v = 63;
    else continue;
    acc = (acc << 6) | static_cast<unsigned>(v);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out.push_back(static_cast<std::uint8_t>(acc >> bits));
    }
  }
  return out;
}

bool load_certificate(const std::string& path, Bytes* der) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return false;
  std::stringstream ss;
  ss << in.rdbuf();
  const std::string data = ss.str();
  const std::size_t begin = data.find("-----BEGIN CERTIFICATE-----");
  if (begin == std::string::npos) {
    der->assign(data.begin(), data.end());
  } else {
    const std::size_t body = data.find('\n', begin);
    const std::size_t end = data.find("-----END CERTIFICATE-----", begin);
    if (body == std::string::npos || end == std::string::npos) return false;
    *der = base64_decode(data.substr(body, end - body));
  }
  return !der->empty();
}

// ---------------------------------------------------------------------------
// Connection and handshake
// ---------------------------------------------------------------------------
int connect_to(const std::string& host, const std::string& port) {
  addrinfo hints{};
  hints.ai_family = AF_INET;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* res = nullptr;
  if (getaddrinfo(host.c_str(), port.c_str(), &hints, &res) != 0 || !res) return -1;
  const int fd = ::socket(res->ai_family, res->ai_socktype, res->ai_protocol);
  if (fd >= 0 && ::connect(fd, res->ai_addr, res->ai_addrlen) != 0) {
    ::close(fd);
    freeaddrinfo(res);
    return -1;
  }
  freeaddrinfo(res);
  const int one = 1;
  (void)setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  return fd;
}

// Room for a record as a peer may send it: the header and up to 2^14 + 2048
// bytes (the client refuses what is above its own limit itself).
constexpr std::size_t kRecordRoom = 5 + 16384 + 2048;

// Reads one record into buf; 1, 0 at end of stream, -1 on error.
int read_record(int fd, Bytes& buf) {
  buf.assign(kRecordRoom, 0);
  const int r = read_all(fd, buf.data(), 5);
  if (r <= 0) return r;
  const std::size_t n = (static_cast<std::size_t>(buf[3]) << 8) | buf[4];
  if (n > kRecordRoom - 5) return -1;
  return read_all(fd, buf.data() + 5, n) == 1 ? 1 : -1;
}

// Runs the handshake; the session (TLS 1.2) or none (TLS 1.0, handed over).
// Returns 0 or the failure's exit status.
int handshake(hq_crypto_context* ctx, hq_tls_t** out, bool quiet) {
  hq_tls_t* s = nullptr;
  if (hq_tls_start_client_handshake(&s, reinterpret_cast<NetHandle*>(&g_conn), ctx, nullptr,
                                    g_opt.mode, nullptr, 0, g_opt.extended) != 0) {
    report("handshake failed: result 1 cause %d (hello not sent)", HQ_TLS_SEND_FAILED);
    return 1;
  }
  Bytes rec;
  while (!hq_tls_handshake_done(s)) {
    const int r = read_record(g_conn.fd, rec);
    if (r <= 0) {
      report("handshake failed: connection %s", r == 0 ? "closed" : "broken");
      hq_tls_stop_handshake(&s, 0);
      return 1;
    }
    const int result = hq_tls_process_handshake(s, rec.data(), rec.data() + 5);
    if (result != 0) {
      report("handshake failed: result %d cause %d (%s)", result, s->first_failure,
             hq_tls_result_text(s->first_failure));
      hq_tls_stop_handshake(&s, 0);
      return 1;
    }
  }
  const unsigned version = s->version;
  const unsigned suite = s->suite;
  hq_tls_stop_handshake(&s, 1);
  if (!quiet) {
    report("done %s suite 0x%04X%s", hq_tls_versions[(version - 0x0301) & 3], suite,
           s ? "" : " own-format");
  }
  *out = s;
  return 0;
}

// ---------------------------------------------------------------------------
// The link's own record format (after a TLS 1.0 handshake)
// ---------------------------------------------------------------------------
constexpr int kOwnMaxBody = 4167;

int own_send(hq_crypto_context* ctx, const std::uint8_t* payload, std::size_t len) {
  const std::size_t n = (len + 27) / 16 * 16;
  Bytes rec(5 + n, 0);
  std::uint8_t* body = rec.data() + 5;
  body[0] = 3;  // session data
  body[4] = 1;  // channel 1
  body[6] = static_cast<std::uint8_t>(len);
  body[7] = static_cast<std::uint8_t>(len >> 8);
  if (len) std::memcpy(body + 8, payload, len);
  const std::uint32_t sum = hq_tls_checksum32(body, static_cast<int>(n - 4));
  for (int i = 0; i < 4; ++i) body[n - 4 + static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(sum >> (8 * i));
  hq_tls_encrypt_data(ctx, body, static_cast<int>(n));
  rec[0] = 0x17;
  rec[1] = 3;
  rec[2] = 1;
  rec[3] = static_cast<std::uint8_t>(n >> 8);
  rec[4] = static_cast<std::uint8_t>(n);
  return write_all(g_conn.fd, rec.data(), rec.size()) ? 0 : 1;
}

// Opens one own-format record into its payload; false when it is refused.
bool own_open(hq_crypto_context* ctx, Bytes& rec, Bytes* payload) {
  const std::size_t n = (static_cast<std::size_t>(rec[3]) << 8) | rec[4];
  if (rec[0] != 0x17 || rec[1] != 3 || (rec[2] != 1 && rec[2] != 3) || n > kOwnMaxBody ||
      n < 16 || n % 16 != 0) {
    return false;
  }
  std::uint8_t* body = rec.data() + 5;
  hq_tls_decrypt_data(ctx, body, static_cast<int>(n));
  const std::size_t len = static_cast<std::size_t>(body[6] | (body[7] << 8));
  if (len & 0x8000) return false;  // the short-cut form is not spoken here
  const std::uint32_t sum = static_cast<std::uint32_t>(body[n - 4] | (body[n - 3] << 8) |
                                                       (body[n - 2] << 16)) |
                            (static_cast<std::uint32_t>(body[n - 1]) << 24);
  if (sum != hq_tls_checksum32(body, static_cast<int>(n - 4)) || len > n - 8) return false;
  payload->assign(body + 8, body + 8 + len);
  return true;
}

// ---------------------------------------------------------------------------
// Data phase
// ---------------------------------------------------------------------------
int send_data(hq_tls_t* s, hq_crypto_context* ctx, const std::uint8_t* data, std::size_t len) {
  if (!s) return own_send(ctx, data, len);
  Bytes buf(HQ_TLS_ROOM_FRONT + len + HQ_TLS_ROOM_BACK);
  if (len) std::memcpy(buf.data() + HQ_TLS_ROOM_FRONT, data, len);
  return hq_tls_send(s, buf.data() + HQ_TLS_ROOM_FRONT, static_cast<int>(len));
}

// Reads one record and hands its data out: 1 data, 0 peer closed, -1 refused.
int receive_data(hq_tls_t* s, hq_crypto_context* ctx, Bytes* data) {
  Bytes rec;
  const int r = read_record(g_conn.fd, rec);
  if (r <= 0) return r == 0 ? 0 : -1;
  if (!s) {
    if (!own_open(ctx, rec, data)) {
      report("own-format record refused");
      return -1;
    }
    return 1;
  }
  if (rec[0] == HQ_TLS_ALERT) {
    report("peer sent an alert record");
    return 0;
  }
  std::uint8_t* body = rec.data() + 5;
  const int n = hq_tls_receive(s, rec.data(), &body);
  if (n < 0) {
    report("record refused");
    return -1;
  }
  data->assign(body, body + n);
  return 1;
}

int copy_loop(hq_tls_t** sp, hq_crypto_context* ctx) {
  hq_tls_t* s = *sp;
  if (g_opt.empty_first && s && send_data(s, ctx, nullptr, 0) != 0) return 4;
  pollfd fds[2] = {{0, POLLIN, 0}, {g_conn.fd, POLLIN, 0}};
  bool stdin_open = true;
  for (;;) {
    fds[0].fd = stdin_open ? 0 : -1;
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      return 4;
    }
    if (fds[1].revents & (POLLIN | POLLHUP | POLLERR)) {
      Bytes data;
      const int r = receive_data(s, ctx, &data);
      if (r < 0) return 4;
      if (r == 0) return 0;
      if (!write_all(1, data.data(), data.size())) return 4;
    }
    if (stdin_open && (fds[0].revents & (POLLIN | POLLHUP | POLLERR))) {
      std::uint8_t buf[4096];
      const ssize_t n = ::read(0, buf, sizeof buf);
      if (n <= 0) {
        // End of input: close the session and leave.
        stdin_open = false;
        hq_tls_close(sp);
        return 0;
      }
      if (send_data(s, ctx, buf, static_cast<std::size_t>(n)) != 0) return 4;
    }
  }
}

double seconds_since(std::chrono::steady_clock::time_point t0) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

int bulk(hq_tls_t** sp, hq_crypto_context* ctx) {
  hq_tls_t* s = *sp;
  const std::size_t total = static_cast<std::size_t>(g_opt.bulk);
  std::string line(3999, 'b');
  line.push_back('\n');
  const auto t0 = std::chrono::steady_clock::now();
  std::size_t sent = 0, received = 0;
  // Keep at most a few lines in flight, so that neither side's buffers stall.
  while (received < total) {
    while (sent < total && sent - received < 8 * line.size()) {
      const std::size_t n = std::min(line.size(), total - sent);
      if (send_data(s, ctx, reinterpret_cast<const std::uint8_t*>(line.data()), n) != 0) return 4;
      sent += n;
    }
    Bytes data;
    if (receive_data(s, ctx, &data) != 1) return 4;
    received += data.size();
  }
  const double t = seconds_since(t0);
  report("bulk %zu bytes each way in %.3f s: %.2f MB/s", total, t, total / t / 1e6);
  hq_tls_close(sp);
  return 0;
}

int usage(std::FILE* to = stderr, int status = 2) {
  std::fprintf(to,
               "usage: tls-probe [--ext] [--mode N] [--lock-refuse] [--trace] [--empty-first]\n"
               "                 [--handshakes N] [--bulk BYTES] HOST PORT CA1 [CA2]\n");
  return status;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> positional;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    if (a == "--help" || a == "-h") {
      return usage(stdout, 0);
    } else if (a == "--ext") {
      g_opt.extended = 1;
    } else if (a == "--mode" && i + 1 < argc) {
      g_opt.mode = static_cast<std::uint8_t>(std::atoi(argv[++i]));
    } else if (a == "--lock-refuse") {
      g_opt.lock_refuse = true;
    } else if (a == "--trace") {
      g_opt.trace = true;
    } else if (a == "--empty-first") {
      g_opt.empty_first = true;
    } else if (a == "--handshakes" && i + 1 < argc) {
      g_opt.handshakes = std::atol(argv[++i]);
    } else if (a == "--bulk" && i + 1 < argc) {
      g_opt.bulk = std::atol(argv[++i]);
    } else if (a.size() > 1 && a[0] == '-') {
      std::fprintf(stderr, "tls-probe: unknown option %s\n", a.c_str());
      return usage();
    } else {
      positional.push_back(a);
    }
  }
  if (positional.size() < 3 || positional.size() > 4) return usage();
  g_opt.host = positional[0];
  g_opt.port = positional[1];
  Bytes ca1, ca2;
  if (!load_certificate(positional[2], &ca1) ||
      !load_certificate(positional.size() == 4 ? positional[3] : positional[2], &ca2)) {
    std::fprintf(stderr, "tls-probe: cannot read the CA certificates\n");
    return 2;
  }
  hq_tls_set_trusted_cas(ca1.data(), static_cast<int>(ca1.size()), ca2.data(),
                              static_cast<int>(ca2.size()));

  static HostApi api{};
  api.log.entry = log_entry;
  KX_brv_api = &api;
  link_test_set_transmit(transmit);
  link_test_set_cert_validator(validate);

  if (g_opt.handshakes > 0) {
    const auto t0 = std::chrono::steady_clock::now();
    for (long i = 0; i < g_opt.handshakes; ++i) {
      g_conn.fd = connect_to(g_opt.host, g_opt.port);
      if (g_conn.fd < 0) {
        report("cannot connect to %s:%s", g_opt.host.c_str(), g_opt.port.c_str());
        return 3;
      }
      hq_crypto_context ctx{};
      hq_tls_t* s = nullptr;
      const int r = handshake(&ctx, &s, i > 0);
      if (r != 0) return r;
      hq_tls_close(&s);
      ::close(g_conn.fd);
    }
    const double t = seconds_since(t0);
    report("handshakes %ld in %.3f s: %.1f per second", g_opt.handshakes, t, g_opt.handshakes / t);
    return 0;
  }

  g_conn.fd = connect_to(g_opt.host, g_opt.port);
  if (g_conn.fd < 0) {
    report("cannot connect to %s:%s", g_opt.host.c_str(), g_opt.port.c_str());
    return 3;
  }
  hq_crypto_context ctx{};
  hq_tls_t* s = nullptr;
  const int r = handshake(&ctx, &s, false);
  if (r != 0) return r;
  const int result = g_opt.bulk >= 0 ? bulk(&s, &ctx) : copy_loop(&s, &ctx);
  hq_tls_stop_handshake(&s, 0);
  ::close(g_conn.fd);
  return result;
}
