// FTP control-line rewriting (see rw_ftp.h): the parser and builder of PORT,
// EPRT and 227 lines, the line assembler shared by the dynamic and static
// relays, and the dynamic relays' rewriter with its address rules.
#include "agents/rw_ftp.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "core/net/ipv4_util.h"
#include "core/lib/kx_alloc.h"
#include "core/lib/kx_syslog.h"

// ---------------------------------------------------------------------------
// One line
// ---------------------------------------------------------------------------

namespace {

char lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

// The text carries a length and need not end in NUL, so the length check comes before any byte is
// read. Both sides are folded, which lets "port " match "PORT ".
bool starts_nocase(const char* text, std::size_t length, const char* word) {
  std::size_t n = std::strlen(word);
  if (length < n) return false;
  for (std::size_t i = 0; i < n; ++i) {
    if (lower(text[i]) != lower(word[i])) return false;
  }
  return true;
}

// A bounded cursor over one line.
struct Cursor {
  // Parsing moves pos forward and never back, even after a failed match, so a cursor that has
  // returned false is of no further use. The range is p[pos] up to but not including p[end].
  const char* p;
  std::size_t pos;
  std::size_t end;

  bool at(char c) const { return pos < end && p[pos] == c; }
  bool take(char c) {
    if (!at(c)) return false;
    ++pos;
    return true;
  }
  // A decimal number of at most `limit`; at least one digit.
  bool number(unsigned limit, unsigned* out) {
    unsigned v = 0;
    std::size_t start = pos;
    while (pos < end && p[pos] >= '0' && p[pos] <= '9') {
      v = v * 10 + static_cast<unsigned>(p[pos] - '0');
      // Checking after every digit keeps v from overflowing however long the digit run is: with a
      // limit of 65535, v is at most 655359 when it is tested. Leading zeros are accepted.
      if (v > limit) return false;
      ++pos;
    }
    if (pos == start) return false;
    *out = v;
    return true;
  }
  // h1,h2,h3,h4,p1,p2
  bool six(std::uint32_t* address, std::uint16_t* port) {
    unsigned n[6];
    for (int i = 0; i < 6; ++i) {
      if (i > 0 && !take(',')) return false;
      if (!number(255, &n[i])) return false;
    }
    unsigned pv = n[4] * 256 + n[5];
    if (pv == 0) return false;
    *address = htonl((n[0] << 24) | (n[1] << 16) | (n[2] << 8) | n[3]);
    *port = static_cast<std::uint16_t>(pv);
    return true;
  }
  // The line's end: an optional CR, then the line feed as the last byte.
  bool line_end() {
    take('\r');
    return pos + 1 == end && p[pos] == '\n';
  }
};

// Position 5 is just past "PORT ", which the caller has matched. Nothing but the line end may
// follow the six numbers, so no head or tail is recorded and the builder writes the whole line
// anew.
bool parse_port(const char* line, std::size_t length, FtpAddressLine* out) {
  Cursor c{line, 5, length};
  if (!c.six(&out->address, &out->port) || !c.line_end()) return false;
  out->kind = FtpLineKind::port;
  return true;
}

// The free text around the numbers is kept by position: head is the offset just after the first
// parenthesis and tail the offset just after the closing one. In "227 Entering Passive Mode
// (192,168,1,5,4,1)." head is 27 and tail is 43, so the final dot and the line end survive a
// rewrite.
bool parse_pasv(const char* line, std::size_t length, FtpAddressLine* out) {
  const void* open = std::memchr(line + 4, '(', length - 4);
  if (open == nullptr) return false;
  std::size_t head = static_cast<std::size_t>(static_cast<const char*>(open) - line) + 1;
  Cursor c{line, head, length};
  if (!c.six(&out->address, &out->port) || !c.take(')')) return false;
  out->kind = FtpLineKind::pasv;
  out->head = head;
  out->tail = c.pos;
  return true;
}

bool parse_eprt(const char* line, std::size_t length, FtpAddressLine* out) {
  Cursor c{line, 5, length};
  if (c.pos >= c.end) return false;
  char d = line[c.pos++];
  // A printable delimiter that cannot be part of the fields (RFC 2428).
  if (d < 33 || d > 126 || (d >= '0' && d <= '9') || d == '.') return false;
  if (!c.take('1') || !c.take(d)) return false;
  unsigned a[4];
  for (int i = 0; i < 4; ++i) {
    if (i > 0 && !c.take('.')) return false;
    if (!c.number(255, &a[i])) return false;
  }
  unsigned pv = 0;
  if (!c.take(d) || !c.number(65535, &pv) || pv == 0 || !c.take(d)) return false;
  out->kind = FtpLineKind::eprt;
  out->address = htonl((a[0] << 24) | (a[1] << 16) | (a[2] << 8) | a[3]);
  out->port = static_cast<std::uint16_t>(pv);
  out->delimiter = d;
  out->tail = c.pos;
  return true;
}

// Appends text to out within room; false when it does not fit.
struct Writer {
  char* out;
  std::size_t room;
  std::size_t len = 0;
  bool ok = true;

  void put(const char* data, std::size_t n) {
    // len never exceeds room, so the subtraction cannot wrap. Once ok is false, later calls write
    // nothing, which lets a caller do several puts and test ok once at the end.
    if (!ok || n > room - len) {
      ok = false;
      return;
    }
    std::memcpy(out + len, data, n);
    len += n;
  }
  // Each format passed in must use six unsigned values. Text that would be cut off by tmp counts
  // as a failure instead of being written short.
  void put_numbers(const char* format, unsigned a, unsigned b, unsigned c, unsigned d, unsigned e, unsigned f) {
    char tmp[64];
    int n = std::snprintf(tmp, sizeof tmp, format, a, b, c, d, e, f);
    if (n < 0 || static_cast<std::size_t>(n) >= sizeof tmp) {
      ok = false;
      return;
    }
    put(tmp, static_cast<std::size_t>(n));
  }
};

}  // namespace

// Returns true only for a complete line, line feed included, that parses fully. The parsers may
// fill some fields before they fail, so out is cleared again on failure and kind then reads as
// none.
bool ftp_parse_address_line(const char* line, std::size_t length, FtpAddressLine* out) {
  *out = FtpAddressLine{};
  // The 227 comparison and the search in parse_pasv use the first four bytes without a length
  // check of their own, so FTP_REWRITE_MIN must not drop below 4.
  if (length < FTP_REWRITE_MIN || length > FTP_REWRITE_MAX || line[length - 1] != '\n') return false;
  bool ok = false;
  if (starts_nocase(line, length, "PORT ")) {
    ok = parse_port(line, length, out);
  } else if (starts_nocase(line, length, "EPRT ")) {
    ok = parse_eprt(line, length, out);
  } else if (std::memcmp(line, "227 ", 4) == 0) {
    ok = parse_pasv(line, length, out);
  }
  if (!ok) *out = FtpAddressLine{};
  return ok;
}

// Puts a new address, in network byte order, and port into the line that parsed describes. Returns
// the new length, or 0 when the result does not fit or nothing was parsed; out may then hold a
// partial line and must not be sent. The line must be the one parsed came from, since head and
// tail are offsets into it.
std::size_t ftp_build_address_line(const char* line, std::size_t length, const FtpAddressLine& parsed,
                                   std::uint32_t address, std::uint16_t port, char* out, std::size_t room) {
  std::uint32_t h = ntohl(address);
  unsigned a0 = h >> 24, a1 = (h >> 16) & 255, a2 = (h >> 8) & 255, a3 = h & 255;
  Writer w{out, room < FTP_NEW_LINE_MAX ? room : FTP_NEW_LINE_MAX};
  switch (parsed.kind) {
    case FtpLineKind::port:
      // The port is split into high and low byte: 1025 becomes 4,1. The command word and CR LF are
      // written in fixed form, whatever case or line end the original had.
      w.put_numbers("PORT %u,%u,%u,%u,%u,%u\r\n", a0, a1, a2, a3, port >> 8, port & 255u);
      break;
    case FtpLineKind::pasv:
      if (parsed.head > length || parsed.tail > length) return 0;
      w.put(line, parsed.head);
      w.put_numbers("%u,%u,%u,%u,%u,%u)", a0, a1, a2, a3, port >> 8, port & 255u);
      w.put(line + parsed.tail, length - parsed.tail);
      break;
    case FtpLineKind::eprt: {
      if (parsed.tail > length) return 0;
      char d = parsed.delimiter;
      char tmp[64];
      // The original delimiter is reused, and the copied tail supplies the line end, so none is
      // printed here.
      int n = std::snprintf(tmp, sizeof tmp, "EPRT %c1%c%u.%u.%u.%u%c%u%c", d, d, a0, a1, a2, a3, d,
                            static_cast<unsigned>(port), d);
      if (n < 0 || static_cast<std::size_t>(n) >= sizeof tmp) return 0;
      w.put(tmp, static_cast<std::size_t>(n));
      w.put(line + parsed.tail, length - parsed.tail);
      break;
    }
    case FtpLineKind::none:
      return 0;
  }
  return w.ok ? w.len : 0;
}

std::size_t ftp_loggable_length(const char* line, std::size_t length) {
  // Only the command word of a PASS line is reported as loggable, which keeps the password out of
  // the log.
  if (starts_nocase(line, length, "PASS")) return 4;
  while (length > 0 && (line[length - 1] == '\n' || line[length - 1] == '\r')) --length;
  return length;
}

// ---------------------------------------------------------------------------
// Line assembler
// ---------------------------------------------------------------------------

namespace {

// The length is cleared before the hook runs, so a failed send does not leave the bytes to be sent
// a second time.
int pass_held(FtpHeldLine& held, int direction, const FtpLineHooks& hooks, void* context) {
  if (held.length == 0) return 0;
  std::uint16_t n = held.length;
  held.length = 0;
  return hooks.pass(context, direction, held.bytes, n);
}

// One whole line: logged, then an address line goes to its hook. Returns
// the hook's result; *address_line tells the caller whether the hook took it.
int whole_line(int direction, const char* line, std::size_t length, const char* rest, std::size_t rest_length,
               const FtpLineHooks& hooks, void* context, bool* address_line) {
  if (hooks.log_line != nullptr) hooks.log_line(context, direction, line, ftp_loggable_length(line, length));
  FtpAddressLine parsed;
  *address_line = ftp_parse_address_line(line, length, &parsed);
  if (!*address_line) return 0;
  return hooks.address_line(context, direction, line, length, parsed, rest, rest_length);
}

// The same for a line inside the block: the unchanged run in front of an
// address line is passed on first, so that the order of bytes stays.
int line_in_block(int direction, const char* data, std::size_t length, std::size_t* run, std::size_t pos,
                  std::size_t line_length, const FtpLineHooks& hooks, void* context) {
  const char* line = data + pos;
  if (hooks.log_line != nullptr) hooks.log_line(context, direction, line, ftp_loggable_length(line, line_length));
  FtpAddressLine parsed;
  if (!ftp_parse_address_line(line, line_length, &parsed)) return 0;
  // Bytes from run up to pos are ordinary lines not yet sent. In a block of "NOOP" with CR LF
  // followed by a PORT line, run is 0 and pos is 6: those 6 bytes go out first, then the hook gets
  // the PORT line and run moves behind it.
  if (pos > *run) {
    int r = hooks.pass(context, direction, data + *run, pos - *run);
    if (r != 0) return r;
  }
  *run = pos + line_length;
  std::size_t rest = pos + line_length;
  return hooks.address_line(context, direction, line, line_length, parsed, data + rest, length - rest);
}

}  // namespace

// Ends line handling for both directions for good. Both held parts are attempted even if the first
// fails, and the first failure is the one returned. The buffers are freed, so a caller must not
// use held bytes afterwards.
int ftp_lines_passthrough(FtpLineState* state, const FtpLineHooks& hooks, void* context) {
  state->passthrough = 1;
  int result = 0;
  for (int d = 0; d < 2; ++d) {
    int r = pass_held(state->held[d], d, hooks, context);
    if (result == 0) result = r;
  }
  ftp_lines_free(state);
  return result;
}

// Takes a block of any size, cut at any point. Complete lines are inspected, and an unfinished
// last line is kept in held until a later block of the same direction completes it. Unchanged
// lines are sent together as one run where possible. Returns 0 or the first failure of a hook.
int ftp_lines_feed(FtpLineState* state, int direction, const char* data, std::size_t length, const FtpLineHooks& hooks,
                   void* context) {
  if (length == 0) return 0;
  if (state->passthrough) return hooks.pass(context, direction, data, length);
  FtpHeldLine& held = state->held[direction];
  std::size_t pos = 0;

  if (held.length > 0) {
    // A held part is always shorter than FTP_LINE_MAX, so the window is at least one byte, and
    // whatever is found inside it fits the buffer.
    std::size_t window = FTP_LINE_MAX - held.length;
    if (window > length) window = length;
    const void* lf = std::memchr(data, '\n', window);
    if (lf == nullptr) {
      // Equality also counts as too long: a full buffer without a line feed would leave no room
      // for one. The switch to pass-through sends the held start first, then this block follows
      // it.
      if (held.length + length >= FTP_LINE_MAX) {
        int r = ftp_lines_passthrough(state, hooks, context);
        if (r != 0) return r;
        return hooks.pass(context, direction, data, length);
      }
      std::memcpy(held.bytes + held.length, data, length);
      held.length = static_cast<std::uint16_t>(held.length + length);
      return 0;
    }
    std::size_t take = static_cast<std::size_t>(static_cast<const char*>(lf) - data) + 1;
    std::memcpy(held.bytes + held.length, data, take);
    std::size_t line_length = held.length + take;
    // The line is complete, so the held part is marked empty before the hooks run; its bytes stay
    // readable in the buffer until the next partial line is stored.
    held.length = 0;
    pos = take;
    bool address_line = false;
    int r = whole_line(direction, held.bytes, line_length, data + pos, length - pos, hooks, context, &address_line);
    // The hook has dealt with the bytes behind the line itself, so sending them here as well would
    // duplicate them.
    if (r == FTP_TOOK_REST) return 0;
    if (r != 0) return r;
    // An ordinary line joined from two blocks lies in the held buffer, not in data, so it cannot
    // become part of the run below and is sent on its own.
    if (!address_line) {
      r = hooks.pass(context, direction, held.bytes, line_length);
      if (r != 0) return r;
    }
  }

  std::size_t run = pos;  // start of the unchanged run not yet passed on
  while (pos < length) {
    std::size_t window = length - pos;
    // The search is capped at the longest line handled. A missing line feed therefore means either
    // an unfinished line or one that is too long; the size of the remainder decides which after
    // the loop.
    if (window > FTP_LINE_MAX) window = FTP_LINE_MAX;
    const void* lf = std::memchr(data + pos, '\n', window);
    if (lf == nullptr) break;
    std::size_t line_length = static_cast<std::size_t>(static_cast<const char*>(lf) - (data + pos)) + 1;
    int r = line_in_block(direction, data, length, &run, pos, line_length, hooks, context);
    if (r == FTP_TOOK_REST) return 0;
    if (r != 0) return r;
    pos += line_length;
  }

  std::size_t remaining = length - pos;
  if (remaining >= FTP_LINE_MAX) {
    // Passed on in order: the unchanged run, then (inside) the other direction's
    // held bytes, then this direction's rest.
    if (pos > run) {
      int r = hooks.pass(context, direction, data + run, pos - run);
      if (r != 0) return r;
    }
    // This direction holds nothing at this point, so the flush inside concerns the other direction
    // only.
    int r = ftp_lines_passthrough(state, hooks, context);
    if (r != 0) return r;
    return hooks.pass(context, direction, data + pos, remaining);
  }
  if (pos > run) {
    int r = hooks.pass(context, direction, data + run, pos - run);
    if (r != 0) return r;
  }
  if (remaining == 0) return 0;
  // The buffer is allocated at the first partial line and then reused. If that fails, the relay
  // goes on without rewriting and no bytes are lost.
  if (held.bytes == nullptr) {
    held.bytes = static_cast<char*>(KX_malloc(FTP_LINE_MAX));
    if (held.bytes == nullptr) {
      int r = ftp_lines_passthrough(state, hooks, context);
      if (r != 0) return r;
      return hooks.pass(context, direction, data + pos, remaining);
    }
  }
  std::memcpy(held.bytes, data + pos, remaining);
  held.length = static_cast<std::uint16_t>(remaining);
  return 0;
}

void ftp_lines_free(FtpLineState* state) {
  for (FtpHeldLine& h : state->held) {
    KX_free(h.bytes);
    h.bytes = nullptr;
    h.length = 0;
  }
}

// ---------------------------------------------------------------------------
// One-shot data listener
// ---------------------------------------------------------------------------

bool ftp_data_listener_accepts(const FtpDataListenerRequest& request, std::uint32_t peer_address) {
  // An allowed peer of 0 means that none is known, and then every connection is refused, even one
  // whose address compares equal.
  return request.allowed_peer != 0 && peer_address == request.allowed_peer;
}

// The port goes out low byte first: 1025, which is 0x0401, gives 1 and then 4 in the last two
// bytes.
void ftp_data_port_payload(std::uint16_t port, std::uint8_t out[FTP_DATA_PORT_PAYLOAD]) {
  out[0] = 2;
  out[1] = 0;
  out[2] = static_cast<std::uint8_t>(port & 255u);
  out[3] = static_cast<std::uint8_t>(port >> 8);
}

// ---------------------------------------------------------------------------
// The dynamic relays' rewriter
// ---------------------------------------------------------------------------

namespace {

const char* arrow(int direction) { return direction == FTP_TOWARD_DEVICE ? "->" : "<-"; }

int relay_pass(void* context, int direction, const char* data, std::size_t length) {
  auto* rw = static_cast<FtpRewriter*>(context);
  return direction == FTP_TOWARD_DEVICE ? rw->ops->to_device(rw->relay, data, length)
                                        : rw->ops->to_remote(rw->relay, data, length);
}

void relay_log_line(void* context, int direction, const char* text, std::size_t length) {
  auto* rw = static_cast<FtpRewriter*>(context);
  if (rw->debug) KX_syslog(KX_LOG_DEBUG, "FTP %s %.*s", arrow(direction), static_cast<int>(length), text);
}

// Toward the device, the address becomes the relay's own on that connection and, with listeners
// on, the port is the one open_data_listener returns; only the device's address is allowed to
// connect there. From the device, the port stays and the address becomes the external one, unless
// that is 0. A line that cannot be rebuilt is passed on as it came.
int relay_address_line(void* context, int direction, const char* line, std::size_t length, const FtpAddressLine& parsed,
                       const char*, std::size_t) {
  auto* rw = static_cast<FtpRewriter*>(context);
  std::uint32_t address = parsed.address;
  std::uint16_t port = parsed.port;
  if (direction == FTP_TOWARD_DEVICE) {
    address = rw->own_address;
    if (rw->listeners) {
      FtpDataListenerRequest request;
      request.bind_address = rw->own_address;
      request.allowed_peer = rw->device_address;
      request.announced_port = parsed.port;
      port = rw->ops->open_data_listener(rw->relay, request);
    }
  } else if (rw->external_address != 0) {
    address = rw->external_address;
  }
  char out[FTP_NEW_LINE_MAX + 1];
  std::size_t n = ftp_build_address_line(line, length, parsed, address, port, out, sizeof out);
  if (n == 0) return relay_pass(context, direction, line, length);
  if (direction == FTP_FROM_DEVICE) {
    // Only a port that really goes out in a rewritten line is announced.
    int r = rw->ops->data_port_announced(rw->relay, parsed.port, parsed.kind);
    if (r != 0) return r;
  }
  if (rw->debug) {
    KX_syslog(KX_LOG_DEBUG, "FTP NAT %s %.*s", arrow(direction), static_cast<int>(n >= 2 ? n - 2 : 0), out);
  }
  return relay_pass(context, direction, out, n);
}

constexpr FtpLineHooks kRelayHooks = {
    .pass = relay_pass,
    .address_line = relay_address_line,
    .log_line = relay_log_line,
};

// Learns the device-side address; false sends the relay into pass-through.
bool start(FtpRewriter* rw) {
  // Set before the attempt, so the lookup happens once per rewriter whether it succeeds or not.
  rw->started = 1;
  sockaddr_in own{};
  socklen_t len = sizeof own;
  // The local end of the device connection is the address the device already talks to, so it is
  // the one to offer it for data connections. The socket must be connected by now, and only IPv4
  // will do, as the address lines carry nothing else.
  if (::getsockname(rw->device_fd, reinterpret_cast<sockaddr*>(&own), &len) != 0 || own.sin_family != AF_INET) {
    int err = errno;
    if (own.sin_family != AF_INET && err == 0) err = EAFNOSUPPORT;
    KX_syslog(KX_LOG_INFO, "getsockname failed: err=%d", err);
    return false;
  }
  rw->own_address = own.sin_addr.s_addr;
  if (rw->debug) {
    KX_syslog(KX_LOG_DEBUG, "FTP NAT %s <=> %s", iptoa(rw->external_address), iptoa(rw->own_address));
  }
  return true;
}

}  // namespace

// Stores the table, the relay pointer and the descriptor without taking ownership: they must
// outlive the rewriter, and ftp_rewriter_free releases only the line buffers. The structure is
// overwritten, so one already in use has to be freed first.
void ftp_rewriter_init(FtpRewriter* rw, const FtpRelayOps* ops, void* relay, int device_fd,
                       std::uint32_t device_address, std::uint32_t external_address, bool listeners, bool debug) {
  *rw = FtpRewriter{};
  rw->ops = ops;
  rw->relay = relay;
  rw->device_fd = device_fd;
  rw->device_address = device_address;
  rw->external_address = external_address;
  rw->listeners = listeners ? 1 : 0;
  rw->debug = debug ? 1 : 0;
}

// The address lookup waits for the first bytes in either direction. If it fails, the relay still
// works but forwards everything unchanged from then on.
int ftp_handler(FtpRewriter* rw, const char* data, std::size_t length, int toward_device) {
  int direction = toward_device ? FTP_TOWARD_DEVICE : FTP_FROM_DEVICE;
  if (!rw->started && !rw->lines.passthrough && !start(rw)) {
    int r = ftp_lines_passthrough(&rw->lines, kRelayHooks, rw);
    if (r != 0) return r;
  }
  return ftp_lines_feed(&rw->lines, direction, data, length, kRelayHooks, rw);
}

void ftp_rewriter_free(FtpRewriter* rw) { ftp_lines_free(&rw->lines); }
