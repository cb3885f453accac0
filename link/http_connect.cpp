// The HTTP exchanges in front of the link's TLS hello: the port-80 upgrade and
// the web-proxy CONNECT with its authentication round trips. Replies may come
// in any number of TCP segments; the part read so far stays in the link's
// receive area (rx_count) until the reply is whole, so no read ever waits.
#include "link/http_connect.h"

#include <cstdio>
#include <cstring>

#include "core/lib/host_api.h"
#include "core/lib/kx_syslog.h"
#include "link/acm_connect.h"
#include "link/acm_handshake.h"
#include "link/acm_message.h"
#include "link/acm_multi.h"
#include "link/hq_net.h"
#include "link/proxy_auth.h"
#include "link/test_hooks.h"

namespace {

constexpr char kUpgradeRequest[] =
    "OPTIONS * HTTP/1.1\r\nHost: corrano\r\nUpgrade: TLS/1.0\r\nConnection: Upgrade\r\n\r\n";
constexpr char kUpgradeReply[] =
    "HTTP/1.1 101 Switching Protocols\r\nUpgrade: TLS/1.0, HTTP/1.1\r\nConnection: Upgrade\r\n\r\n";
constexpr int kUpgradeReplyLength = static_cast<int>(sizeof kUpgradeReply - 1);
static_assert(kUpgradeReplyLength == 85);

constexpr int kNetWouldBlock = 16;
constexpr int kMaxChunk = 65535;
constexpr int kMaxChunkLine = 16;
// The end of a chunked body that belonged to the reply before.
constexpr char kStaleChunkEnd[] = "0\r\n\r\n";
constexpr int kStaleChunkEndLength = 5;

WpxTestAuthFn g_test_auth = nullptr;
char g_request[WPX_REQUEST_MAX];
char g_drain[WPX_REPLY_MAX];
char g_auth_value[WPX_AUTH_VALUE_MAX];
// The reply's header lines, split in a copy so that the raw reply stays intact
// for a later call while the reply is incomplete.
char g_lines_area[WPX_REPLY_MAX + 1];

const char* server_being_tried(NetHandle* link) {
  const int i = link->server_index >= 0 && link->server_index < 2 ? link->server_index : 0;
  const char* name = link->server_names[i];
  return name != nullptr ? name : link->server_name[i];
}

const char* row_name(int row) {
  return row >= 0 && row < ACM_PROTOCOL_ROWS ? acm_protocols[row].name : "?";
}

// Reads what the socket has for the reply, up to the limit: 0 (*closed when
// the peer has closed), or the read error, returned unchanged.
int read_more(NetHandle* link, int limit, bool* closed) {
  *closed = false;
  while (link->rx_count < limit) {
    int size = limit - link->rx_count;
    const int r = hq_net_receive_nb(link, link->rx_buffer + link->rx_count, &size);
    if (r == kNetWouldBlock) return 0;
    if (r != 0) return r;
    if (size == 0) {
      *closed = true;
      return 0;
    }
    link->rx_count += size;
  }
  return 0;
}

// The proxy reply reader's phase while a 407's body is skipped (0 while the
// header block is read).
constexpr int kBodyDrain = 2;

// The search starts at from: bytes before it were searched at an earlier read.
int find_header_end(const std::uint8_t* data, int length, int from) {
  for (int i = from > 3 ? from - 3 : 0; i + 3 < length; ++i) {
    if (data[i] == '\r' && data[i + 1] == '\n' && data[i + 2] == '\r' && data[i + 3] == '\n') {
      return i + 4;
    }
  }
  return -1;
}

// Splits the header block (status line excluded) into lines in g_lines_area;
// folded lines continue with three blanks in place of CR, LF and the blank.
// The line count, or -1 for more than the table holds.
int split_lines(const std::uint8_t* block, int length, const char** lines) {
  std::memcpy(g_lines_area, block, static_cast<std::size_t>(length));
  g_lines_area[length] = '\0';
  char* p = std::strstr(g_lines_area, "\r\n");
  if (p == nullptr) return 0;
  p += 2;  // past the status line
  int count = 0;
  char* end = g_lines_area + length;
  while (p < end && !(p[0] == '\r' && p + 1 < end && p[1] == '\n')) {
    if (count >= WPX_MAX_HEADER_LINES) return -1;
    lines[count++] = p;
    for (;;) {
      char* crlf = std::strstr(p, "\r\n");
      if (crlf == nullptr) {
        p = end;
        break;
      }
      if (crlf + 2 < end && (crlf[2] == ' ' || crlf[2] == '\t')) {
        crlf[0] = ' ';
        crlf[1] = ' ';
        crlf[2] = ' ';
        p = crlf + 3;
        continue;
      }
      *crlf = '\0';
      p = crlf + 2;
      break;
    }
  }
  lines[count] = nullptr;
  return count;
}

bool starts_icase(const char* text, const char* lower) {
  return text != nullptr && streq_icase(text, lower) != 0;
}

// How a 407's body is skipped (WpxReplyState::mode).
enum WpxBodyMode : std::uint8_t {
  kBodyNone = 0,     // nothing to skip, or skipped
  kBodyCounted = 1,  // Content-Length: `left` bytes to come
  kChunkSize = 2,    // a chunk-size line
  kChunkData = 3,    // `left` bytes of chunk data and its CR LF
  kChunkTrailer = 4, // trailer lines up to the blank line
};

int hex_value(std::uint8_t c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

void begin_size_line(WpxReplyState* b) {
  b->mode = kChunkSize;
  b->size = 0;
  b->digits = 0;
  b->extension = 0;
  b->line = 0;
  b->last = 0;
}

// Skips n body bytes: 1 the body has ended (bytes after its end are left
// unread by the caller or dropped), 0 more is to come, -1 malformed.
int skip_body(WpxReplyState* b, const std::uint8_t* data, int n) {
  int i = 0;
  while (i < n) {
    if (b->mode == kBodyCounted || b->mode == kChunkData) {
      const long k = n - i < b->left ? n - i : b->left;
      i += static_cast<int>(k);
      b->left -= k;
      if (b->left > 0) continue;
      if (b->mode == kBodyCounted) {
        b->mode = kBodyNone;
        return 1;
      }
      begin_size_line(b);
      continue;
    }
    if (b->mode == kBodyNone) return 1;
    const std::uint8_t c = data[i++];
    ++b->line;
    const bool line_end = b->last == '\r' && c == '\n';
    b->last = c;
    if (b->mode == kChunkTrailer) {
      // Header lines of their own, ended by a blank line.
      if (++b->trailer > WPX_REPLY_MAX) return -1;
      if (!line_end) continue;
      if (b->line == 2) {
        b->mode = kBodyNone;
        return 1;
      }
      b->line = 0;
      continue;
    }
    // A chunk-size line: hexadecimal digits, an optional extension, CR LF,
    // at most kMaxChunkLine bytes in all.
    if (b->line > kMaxChunkLine) return -1;
    if (line_end) {
      if (b->digits == 0) return -1;
      b->line = 0;
      b->last = 0;
      if (b->size == 0) {
        b->mode = kChunkTrailer;
      } else {
        b->mode = kChunkData;
        b->left = static_cast<long>(b->size) + 2;
      }
      continue;
    }
    const int v = b->extension != 0 ? -1 : hex_value(c);
    if (v < 0) {
      b->extension = 1;
      continue;
    }
    b->size = b->size * 16 + static_cast<std::uint32_t>(v);
    ++b->digits;
    if (b->size > kMaxChunk) return -1;
  }
  return b->mode == kBodyNone ? 1 : 0;
}

int fail(NetHandle* link, int reason) {
  link->rx_count = 0;
  link->rx_phase = 0;
  return _tls_failure(link, 0, reason);
}

// A new connection to the proxy for the next CONNECT.
int reconnect_and_send(NetHandle* link, const char* value, int step) {
  if (link->automatic != 0 && link->link_type == HQ_LINK_ATTEMPT) {
    // Non-blocking: the attempt sends the request once it is connected.
    return hq_net_multi_reconnect(link, value, step) != 0 ? fail(link, ACM_FAIL_REJECTED_BY_PROXY)
                                                          : 0;
  }
  hq_net_disconnect(link);
  hq_acm_connected_via_proxy = 1;
  hq_acm_connected_tcp_port = link->proxy_port;
  if (hq_net_connect(link, link->proxy_host, link->proxy_port) != 0) {
    return fail(link, ACM_FAIL_REJECTED_BY_PROXY);
  }
  return send_wpx_connect(link, value, step);
}

}  // namespace

// ---------------------------------------------------------------------------
// Request builders and header lookup
// ---------------------------------------------------------------------------

char* wpx_put_string(char* pos, char* end, const char* text) {
  if (text == nullptr) return pos;
  while (*text != '\0' && pos < end) *pos++ = *text++;
  return pos;
}

char* wpx_put_address(NetHandle* link, char* pos, char* end) {
  pos = wpx_put_string(pos, end, server_being_tried(link));
  const int row = link->protocol;
  const bool port80 = row >= 0 && row < ACM_PROTOCOL_ROWS && acm_protocols[row].port == 80;
  return wpx_put_string(pos, end, port80 ? ":80" : ":443");
}

char* wpx_put_item(NetHandle* link, char* pos, char* end, const char* item) {
  if (item == nullptr || item[0] == '\0') return pos;
  if (item[0] == '\x01') return wpx_put_address(link, pos, end);
  return wpx_put_string(pos, end, item);
}

char* wpx_put_strings(NetHandle* link, char* pos, char* end, const char* const* items) {
  for (; *items != nullptr; ++items) pos = wpx_put_item(link, pos, end, *items);
  return pos;
}

char* wpx_put_header(char* pos, char* end, const char* name, const char* value) {
  pos = wpx_put_string(pos, end, name);
  return wpx_put_string(pos, end, value);
}

char* wpx_put_header_quoted(char* pos, char* end, const char* name, const char* text) {
  pos = wpx_put_string(pos, end, name);
  if (pos < end) *pos++ = '"';
  for (; text != nullptr && *text != '\0' && end - pos > 3; ++text) {
    if (*text == '"' || *text == '\\') *pos++ = '\\';
    *pos++ = *text;
  }
  if (pos < end) *pos++ = '"';
  return pos;
}

int streq_icase(const char* text, const char* pattern) {
  for (;; ++text, ++pattern) {
    if (*pattern == '\0') return *text == '\0' ? 1 : -1;
    if (*text == '\0') return 0;
    char c = *text;
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c == '\t' || c == '\r') c = ' ';
    if (c != *pattern) return 0;
  }
}

const char* lookup_header(const char* const* lines, const char* name) {
  const std::size_t n = std::strlen(name);
  for (; *lines != nullptr; ++lines) {
    if (streq_icase(*lines, name) == 0) continue;
    const char* v = *lines + n;  // a match is at least as long as the name
    while (*v != '\0' && static_cast<unsigned char>(*v) <= 0x20) ++v;
    return v;
  }
  return nullptr;
}

const char* lookup_value(const char* const* names, const char* const* values, const char* name) {
  for (int i = 0; names[i] != nullptr && names[i][0] != '\0'; ++i) {
    if (streq_icase(names[i], name) != 0) return values[i];
  }
  return nullptr;
}

// ---------------------------------------------------------------------------
// Log line
// ---------------------------------------------------------------------------

void log_using_protocol(NetHandle* link) {
  const int row = link->protocol;
  if (row >= 0 && row < ACM_PROTOCOL_ROWS && acm_protocols[row].via_proxy > 0) {
    KX_syslog(KX_LOG_INFO, "Connected to %s via proxy %s:%u (%s)", server_being_tried(link),
              link->proxy_host, static_cast<unsigned>(link->proxy_port), row_name(row));
  } else {
    KX_syslog(KX_LOG_INFO, "Connected to %s (%s)", server_being_tried(link), row_name(row));
  }
}

// ---------------------------------------------------------------------------
// HTTP upgrade
// ---------------------------------------------------------------------------

int send_http_upgrade(NetHandle* link) {
  link->protocol = ACM_PROTO_TLS_HTTP;
  link->state = ACM_STATE_HTTP_UPGRADE;
  link->response_timer = ACM_RESPONSE_SECONDS;
  link->rx_count = 0;
  link->rx_phase = 0;
  return raw_transmit(link, kUpgradeRequest, static_cast<int>(sizeof kUpgradeRequest - 1));
}

int receive_http_upgrade_ack(NetHandle* link, std::uint8_t* buffer) {
  if (link->rx_count < 0 || link->rx_count > kUpgradeReplyLength) link->rx_count = 0;
  const int before = link->rx_count;
  bool closed = false;
  const int r = read_more(link, kUpgradeReplyLength, &closed);
  if (r != 0) {
    link->rx_count = 0;
    return hq_acm_receive_failed(link);
  }
  if (std::memcmp(buffer + before, kUpgradeReply + before,
                  static_cast<std::size_t>(link->rx_count - before)) != 0 ||
      (closed && link->rx_count < kUpgradeReplyLength)) {
    return fail(link, ACM_FAIL_HTTP_UPGRADE);
  }
  if (link->rx_count < kUpgradeReplyLength) return 0;
  link->rx_count = 0;
  return send_tls_hello(link);
}

// ---------------------------------------------------------------------------
// Proxy CONNECT
// ---------------------------------------------------------------------------

int send_wpx_connect(NetHandle* link, const char* authorization, int step) {
  char* const start = g_request;
  char* const end = g_request + WPX_REQUEST_MAX - 1;
  const char* const head[] = {"CONNECT ",  WPX_ADDRESS_ITEM, " HTTP/1.0\r\n", "Host: ",
                              WPX_ADDRESS_ITEM,
                              "\r\nProxy-Connection: Keep-Alive\r\nPragma: no-cache\r\n"
                              "Content-Length: 0",
                              nullptr};
  char* pos = wpx_put_strings(link, start, end, head);
  link->state = ACM_STATE_PROXY_FIRST;
  // A request without a value begins an attempt.
  if (authorization == nullptr || authorization[0] == '\0') link->wpx = WpxReplyState{};
  if (authorization != nullptr && authorization[0] != '\0') {
    const char* blank = std::strchr(authorization, ' ');
    const int scheme = blank != nullptr ? static_cast<int>(blank - authorization)
                                        : static_cast<int>(std::strlen(authorization));
    KX_syslog(KX_LOG_DEBUG, "Proxy Auth(%d): %.*s", step, scheme, authorization);
    link->state = static_cast<std::uint8_t>(step);
    pos = wpx_put_header(pos, end, "\r\nProxy-Authorization: ", authorization);
  }
  pos = wpx_put_string(pos, end, "\r\n\r\n");
  link->response_timer = ACM_RESPONSE_SECONDS;
  link->rx_count = 0;
  link->rx_phase = 0;
  return raw_transmit(link, start, static_cast<int>(pos - start));
}

namespace {

// Reads that one readiness spends on a 407's body; the rest waits for the next.
constexpr int kDrainReadsPerCall = 16;
static_assert(WPX_AUTH_VALUE_MAX <= HQ_NET_RX_BUFFER);

// Whether the request of that step carried the account's secret.
bool carried_credentials(int step) {
  return step == WPX_STEP_DIGEST || step == WPX_STEP_NTLM2_AUTH || step == WPX_STEP_NTLM1_AUTH ||
         step == WPX_STEP_BASIC;
}

// The next request for a 407 whose header block is in the area and whose body
// has been skipped; on the same connection when keep_alive.
int answer_407(NetHandle* link, std::uint8_t* buffer, int last_step, bool keep_alive) {
  // The lines are split again: other links may have used the line area since.
  const int header_length = find_header_end(buffer, link->rx_count, 0);
  ProxyReply reply{};
  reply.status = 407;
  reply.last_step = last_step;
  reply.keep_alive = keep_alive ? 1 : 0;
  reply.line_count = split_lines(buffer, header_length, reply.lines);
  for (int k = 0; k < reply.line_count; ++k) {
    if (streq_icase(reply.lines[k], "proxy-authenticate: ") == 0) continue;
    const char* v = reply.lines[k] + std::strlen("proxy-authenticate: ");
    while (*v != '\0' && static_cast<unsigned char>(*v) <= 0x20) ++v;
    reply.challenges[reply.challenge_count++] = v;
  }
  KX_syslog(KX_LOG_DEBUG, "Proxy response(%d) => %d", last_step, 407);
  link->rx_count = 0;
  link->rx_phase = 0;
  // Every answered 407 moves on to a later step; a proxy that keeps asking,
  // or one that has refused these credentials in this start, is not answered.
  if (++link->wpx.rounds > WPX_MAX_AUTH_ROUNDS || proxy_auth_withheld(link)) {
    return fail(link, ACM_FAIL_PROXY_AUTHORIZATION);
  }

  g_auth_value[0] = '\0';
  const int step = g_test_auth != nullptr
                       ? g_test_auth(link, reply, g_auth_value, WPX_AUTH_VALUE_MAX)
                       : proxy_auth_answer(link, reply, g_auth_value, WPX_AUTH_VALUE_MAX);
  if (step < WPX_STEP_DIGEST || step > WPX_STEP_BASIC || g_auth_value[0] == '\0') {
    if (link->proxy_user[0] == '\0') return fail(link, ACM_FAIL_PROXY_AUTH_REQUIRED);
    if (carried_credentials(last_step)) proxy_auth_refused(link);
    return fail(link, ACM_FAIL_PROXY_AUTHORIZATION);
  }
  if (keep_alive) return send_wpx_connect(link, g_auth_value, step);
  // The value goes with the link: while the new connection is made, other
  // links' replies are read and use the module-wide value area.
  char* value = reinterpret_cast<char*>(link->rx_buffer);
  std::memcpy(value, g_auth_value, WPX_AUTH_VALUE_MAX);
  return reconnect_and_send(link, value, step);
}

// A 407 body that did not arrive whole (the proxy closed, or a read failed):
// after a counted body the next request goes on a new connection; a chunked
// body cut short is no proxy's answer.
int body_cut_short(NetHandle* link, std::uint8_t* buffer, int last_step) {
  if (link->wpx.mode == kBodyCounted) return answer_407(link, buffer, last_step, false);
  return fail(link, ACM_FAIL_BAD_PROXY_RESPONSE);
}

// Skips the 407 body bytes that have arrived; the answer once the body is over.
int drain_407_body(NetHandle* link, std::uint8_t* buffer, int last_step) {
  WpxReplyState& body = link->wpx;
  for (int k = 0; k < kDrainReadsPerCall; ++k) {
    int size = WPX_REPLY_MAX;
    if (body.mode == kBodyCounted && body.left < size) size = static_cast<int>(body.left);
    const int r = hq_net_receive_nb(link, g_drain, &size);
    if (r == kNetWouldBlock) return 0;
    if (r != 0 || size == 0) return body_cut_short(link, buffer, last_step);
    const int skipped = skip_body(&body, reinterpret_cast<const std::uint8_t*>(g_drain), size);
    if (skipped < 0) return fail(link, ACM_FAIL_BAD_PROXY_RESPONSE);
    if (skipped > 0) return answer_407(link, buffer, last_step, true);
  }
  return 0;
}

}  // namespace

int receive_wpx_connect_ack(NetHandle* link, std::uint8_t* buffer) {
  const int last_step = link->state;
  if (link->rx_count < 0 || link->rx_count > WPX_REPLY_MAX) link->rx_count = 0;
  if (link->rx_phase == kBodyDrain) return drain_407_body(link, buffer, last_step);
  const bool first_read = link->rx_count == 0;
  // Only the new bytes (and the three before them) can complete the header.
  const int searched = link->rx_count;
  bool closed = false;
  int r = read_more(link, WPX_REPLY_MAX, &closed);
  if (r != 0) {
    link->rx_count = 0;
    link->rx_phase = 0;
    return hq_acm_receive_failed(link);
  }
  if (first_read && link->rx_count > 4 &&
      std::memcmp(buffer, kStaleChunkEnd, kStaleChunkEndLength) == 0) {
    link->rx_count -= kStaleChunkEndLength;
    std::memmove(buffer, buffer + kStaleChunkEndLength, static_cast<std::size_t>(link->rx_count));
  }
  const int header_length = find_header_end(buffer, link->rx_count, searched);
  if (header_length < 0) {
    if (closed || link->rx_count >= WPX_REPLY_MAX) return fail(link, ACM_FAIL_BAD_PROXY_RESPONSE);
    return 0;  // the rest comes with a later readiness
  }

  // Status line.
  if (std::memcmp(buffer, "HTTP/", 5) != 0) return fail(link, ACM_FAIL_BAD_PROXY_RESPONSE);
  int i = 5;
  while (i < header_length && buffer[i] != ' ' && buffer[i] != '\t' && buffer[i] != '\r') ++i;
  while (i < header_length && (buffer[i] == ' ' || buffer[i] == '\t')) ++i;
  if (i >= header_length || buffer[i] == '\r') return fail(link, ACM_FAIL_BAD_PROXY_RESPONSE);
  const int code_at = i;
  int status = 0;
  while (i < header_length && buffer[i] >= '0' && buffer[i] <= '9' && status < 100000) {
    status = status * 10 + (buffer[i++] - '0');
  }
  // A status that is not a number is no proxy's answer.
  if (i == code_at) return fail(link, ACM_FAIL_BAD_PROXY_RESPONSE);

  if (status >= 200 && status <= 299) {
    KX_syslog(KX_LOG_DEBUG, "Proxy response(%d) => %d", last_step, status);
    link->rx_count = 0;
    link->rx_phase = 0;
    if (last_step > WPX_STEP_PLAIN) proxy_auth_accepted();
    log_using_protocol(link);
    const AcmProtocol& p = acm_protocols[link->protocol];
    return p.first_message != nullptr ? p.first_message(link) : 0;
  }
  if (status != 407 || last_step == WPX_STEP_BASIC) {
    KX_syslog(KX_LOG_DEBUG, "Proxy response(%d) => %d", last_step, status);
    if (KX_debug_level > 3) {
      int line_end = code_at;
      while (line_end < header_length && buffer[line_end] != '\r') ++line_end;
      KX_syslog(KX_LOG_DEBUG, "Error: %.*s", line_end - code_at,
                reinterpret_cast<const char*>(buffer) + code_at);
    }
    if (last_step == WPX_STEP_BASIC) {
      KX_syslog(KX_LOG_INFO, "Proxy Authorization Failed");
      proxy_auth_refused(link);
      return fail(link, ACM_FAIL_PROXY_AUTHORIZATION);
    }
    if (status == 401 && last_step > WPX_STEP_PLAIN) proxy_auth_refused(link);
    return fail(link, -status);
  }

  // 407: the body must be skipped before the next request goes out on the
  // same connection; what does not fit the area is skipped as it arrives.
  ProxyReply reply{};
  reply.line_count = split_lines(buffer, header_length, reply.lines);
  if (reply.line_count <= 0) return fail(link, ACM_FAIL_BAD_PROXY_RESPONSE);
  const char* connection = lookup_header(reply.lines, "connection: ");
  if (connection == nullptr) connection = lookup_header(reply.lines, "proxy-connection: ");
  bool keep_alive = starts_icase(connection, "keep-alive");
  if (starts_icase(connection, "close")) return answer_407(link, buffer, last_step, false);
  const char* encoding = lookup_header(reply.lines, "transfer-encoding: ");
  const char* content_length = lookup_header(reply.lines, "content-length: ");
  WpxReplyState& body = link->wpx;
  const int rounds = body.rounds;
  body = WpxReplyState{};
  body.rounds = rounds;
  if (starts_icase(encoding, "chunked")) {
    begin_size_line(&body);
  } else if (content_length != nullptr) {
    long want = 0;
    for (const char* c = content_length; *c >= '0' && *c <= '9' && want < 100000000; ++c) {
      want = want * 10 + (*c - '0');
    }
    body.mode = want > 0 ? kBodyCounted : kBodyNone;
    body.left = want;
    keep_alive = true;  // an empty counted body is whole
  }
  if (body.mode == kBodyNone) return answer_407(link, buffer, last_step, keep_alive && !closed);
  const int skipped =
      skip_body(&body, buffer + header_length, link->rx_count - header_length);
  if (skipped < 0) return fail(link, ACM_FAIL_BAD_PROXY_RESPONSE);
  if (skipped > 0) return answer_407(link, buffer, last_step, !closed);
  link->rx_phase = kBodyDrain;
  if (closed) return body_cut_short(link, buffer, last_step);
  return drain_407_body(link, buffer, last_step);
}

void wpx_test_set_auth(WpxTestAuthFn answer) { g_test_auth = answer; }
