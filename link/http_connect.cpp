// The HTTP exchanges in front of the link's TLS hello: the port-80 upgrade and
// the web-proxy CONNECT with its authentication round trips. Replies may come
// in any number of TCP segments; the part read so far stays in the link's
// receive area (rx_count) until the reply is whole, so no read ever waits.
#include "link/http_connect.h"

#include <cstdio>
#include <cstring>

#include "core/host_api.h"
#include "core/kx_syslog.h"
#include "link/acm_connect.h"
#include "link/acm_handshake.h"
#include "link/acm_message.h"
#include "link/acm_multi.h"
#include "link/hq_net.h"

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

// The proxy reply reader's phase while the body after a whole header block is
// awaited (0 while the header block is).
constexpr int kHeaderWhole = 2;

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

// Where the chunked body in [data, data + length) ends: its length when the
// last chunk is whole, 0 when more is needed, -1 when it is malformed.
int chunked_length(const std::uint8_t* data, int length) {
  int pos = 0;
  for (;;) {
    int line_end = -1;
    for (int i = pos; i + 1 < length && i - pos < kMaxChunkLine; ++i) {
      if (data[i] == '\r' && data[i + 1] == '\n') {
        line_end = i;
        break;
      }
    }
    if (line_end < 0) return length - pos >= kMaxChunkLine ? -1 : 0;
    long size = 0;
    int digits = 0;
    for (int i = pos; i < line_end; ++i) {
      const int c = data[i];
      int v = -1;
      if (c >= '0' && c <= '9') v = c - '0';
      else if (c >= 'a' && c <= 'f') v = c - 'a' + 10;
      else if (c >= 'A' && c <= 'F') v = c - 'A' + 10;
      if (v < 0) break;  // chunk extensions follow
      size = size * 16 + v;
      ++digits;
      if (size > kMaxChunk) return -1;
    }
    if (digits == 0) return -1;
    pos = line_end + 2;
    if (size == 0) {
      // The blank line that ends the (empty) trailer.
      if (length - pos < 2) return 0;
      return data[pos] == '\r' && data[pos + 1] == '\n' ? pos + 2 : -1;
    }
    if (length - pos < size + 2) return 0;
    pos += static_cast<int>(size) + 2;
  }
}

// Skips body bytes that do not fit the receive area, as far as they have
// arrived. true when `missing` bytes were drained.
bool drain(NetHandle* link, long missing) {
  while (missing > 0) {
    int size = missing > WPX_REPLY_MAX ? WPX_REPLY_MAX : static_cast<int>(missing);
    if (hq_net_receive_nb(link, g_drain, &size) != 0 || size <= 0) return false;
    missing -= size;
  }
  return true;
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

int receive_wpx_connect_ack(NetHandle* link, std::uint8_t* buffer) {
  const int last_step = link->state;
  if (link->rx_count < 0 || link->rx_count > WPX_REPLY_MAX) link->rx_count = 0;
  const bool first_read = link->rx_count == 0;
  // Phase kHeaderWhole: the header block is in the area and the rest of the
  // reply is awaited, so the search goes over it again; otherwise only the new
  // bytes (and the three before them) can complete it.
  const int searched = link->rx_phase == kHeaderWhole ? 0 : link->rx_count;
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

  if (status >= 200 && status <= 299) {
    KX_syslog(KX_LOG_DEBUG, "Proxy response(%d) => %d", last_step, status);
    link->rx_count = 0;
    link->rx_phase = 0;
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
      return fail(link, ACM_FAIL_PROXY_AUTHORIZATION);
    }
    return fail(link, -status);
  }

  // 407: the header lines, then the body, which must be whole (or drained)
  // before the next request goes out on the same connection.
  ProxyReply reply{};
  reply.status = status;
  reply.last_step = last_step;
  reply.line_count = split_lines(buffer, header_length, reply.lines);
  if (reply.line_count <= 0) return fail(link, ACM_FAIL_BAD_PROXY_RESPONSE);
  const char* connection = lookup_header(reply.lines, "connection: ");
  if (connection == nullptr) connection = lookup_header(reply.lines, "proxy-connection: ");
  bool keep_alive = starts_icase(connection, "keep-alive");
  const bool close = starts_icase(connection, "close");
  if (!close) {
    const int have = link->rx_count - header_length;
    const std::uint8_t* body = buffer + header_length;
    const char* encoding = lookup_header(reply.lines, "transfer-encoding: ");
    const char* content_length = lookup_header(reply.lines, "content-length: ");
    if (starts_icase(encoding, "chunked")) {
      const int n = chunked_length(body, have);
      if (n < 0) return fail(link, ACM_FAIL_BAD_PROXY_RESPONSE);
      if (n == 0) {
        if (closed) return fail(link, ACM_FAIL_BAD_PROXY_RESPONSE);
        if (link->rx_count < WPX_REPLY_MAX) {  // more chunks to come
          link->rx_phase = kHeaderWhole;
          return 0;
        }
        keep_alive = false;  // larger than the area: use a new connection
      } else {
        keep_alive = true;
      }
    } else if (content_length != nullptr) {
      long want = 0;
      for (const char* c = content_length; *c >= '0' && *c <= '9' && want < 100000000; ++c) {
        want = want * 10 + (*c - '0');
      }
      if (have < want) {
        if (!closed && link->rx_count < WPX_REPLY_MAX) {
          link->rx_phase = kHeaderWhole;
          return 0;
        }
        keep_alive = !closed && drain(link, want - have);
      } else {
        keep_alive = true;
      }
    }
  }
  if (closed) keep_alive = false;
  reply.keep_alive = keep_alive ? 1 : 0;
  for (int k = 0; k < reply.line_count; ++k) {
    if (streq_icase(reply.lines[k], "proxy-authenticate: ") == 0) continue;
    const char* v = reply.lines[k] + std::strlen("proxy-authenticate: ");
    while (*v != '\0' && static_cast<unsigned char>(*v) <= 0x20) ++v;
    reply.challenges[reply.challenge_count++] = v;
  }
  KX_syslog(KX_LOG_DEBUG, "Proxy response(%d) => %d", last_step, status);
  link->rx_count = 0;
  link->rx_phase = 0;

  g_auth_value[0] = '\0';
  const int step = g_test_auth != nullptr
                       ? g_test_auth(link, reply, g_auth_value, WPX_AUTH_VALUE_MAX)
                       : proxy_auth_answer(link, reply, g_auth_value, WPX_AUTH_VALUE_MAX);
  if (step < WPX_STEP_DIGEST || step > WPX_STEP_BASIC || g_auth_value[0] == '\0') {
    return fail(link, link->proxy_user[0] != '\0' ? ACM_FAIL_PROXY_AUTHORIZATION
                                                  : ACM_FAIL_PROXY_AUTH_REQUIRED);
  }
  if (!keep_alive) return reconnect_and_send(link, g_auth_value, step);
  return send_wpx_connect(link, g_auth_value, step);
}

void wpx_test_set_auth(WpxTestAuthFn answer) { g_test_auth = answer; }
