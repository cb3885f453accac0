// Proxy auto-discovery: fetching the auto-configuration script over plain
// HTTP and scanning its strings for proxy entries. Memory comes from the
// tracked allocator and is held only while a fetch runs.
#include "link/wpad.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>

#include "core/net/ios.h"
#include "core/lib/kx_alloc.h"
#include "core/lib/kx_syslog.h"
#include "link/acm_connect.h"
#include "link/hq_net.h"
#include "link/test_hooks.h"
#include "platform/vx/vx.h"

namespace {

// Downloads one proxy script as a state machine driven by socket readiness and reports the proxies
// named in it. start_wpad puts the request into the shared buffer and registers a non-blocking
// socket; wpad_ios_ready sends the request, then receives the reply into the same buffer and
// passes each arrival to take_reply. When the reply is complete or the server closes, scan_reply
// gives the body to the scanner, which calls back for each entry. The fetch ends in stop_wpad,
// which resets the shared state.
struct WpadFetch {
  SocketRecord record;
};
IOS_ASSERT_RECORD_FIRST(WpadFetch, record);

WpadFetch g_fetch{};
char* g_buffer = nullptr;
// While sending, the position counts bytes sent and the limit is the request's length. While
// receiving, the position counts bytes stored and the limit is where the reply counts as complete.
int g_position = 0;
int g_limit = 0;
HqProxyFoundFn g_callback = nullptr;
int g_verbose = 0;

constexpr int kSocketTimeout = 5;

bool blank(char c) { return c == ' ' || c == '\t'; }

// Reports one entry; the callback may change the text, so it gets a copy.
int report(HqProxyFoundFn callback, const char* entry, int n, int verbose) {
  char text[256];
  if (n > static_cast<int>(sizeof text) - 1) n = static_cast<int>(sizeof text) - 1;
  std::memcpy(text, entry, static_cast<std::size_t>(n));
  text[n] = '\0';
  if (verbose) KX_syslog(KX_LOG_DEBUG, "found proxy: '%s'", text);
  return callback(text, 0, WPAD_PROXY_CAPABILITIES);
}

// The entries of one string literal (without its quotes): 1 when a report
// asked to stop.
int parse_string(const char* s, int n, HqProxyFoundFn callback, int verbose) {
  if (verbose) KX_syslog(KX_LOG_DEBUG, "parse[%.*s]", n, s);
  int i = 0;
  // "PROXY a:80; PROXY b:81" reports "a:80", skips the semicolon and blanks, then reports "b:81".
  // The first element of another kind ends the loop, so "PROXY a:80; DIRECT" reports one entry.
  while (n - i >= 6 && std::memcmp(s + i, "PROXY ", 6) == 0) {
    i += 6;
    while (i < n && blank(s[i])) ++i;
    const int start = i;
    while (i < n && !blank(s[i]) && s[i] != ';') ++i;
    // An empty entry, as in "PROXY ;", is passed over without a report.
    if (i > start && report(callback, s + start, i - start, verbose) != 0) return 1;
    if (i < n && s[i] == ';') {
      ++i;
      while (i < n && blank(s[i])) ++i;
    } else {
      break;
    }
  }
  return 0;
}

// The final report, then the end of the fetch; 1 when the report was negative.
int finish() {
  HqProxyFoundFn callback = g_callback;
  // The final report has no text and comes before the state is cleared. Only a negative result
  // becomes 1; a positive one counts as 0.
  const int result = callback != nullptr ? callback(nullptr, 0, 0) : 0;
  stop_wpad();
  return result < 0 ? 1 : 0;
}

// "WPAD fail" with the reply's line at text, then the end of the fetch.
int fail_with(const char* text) {
  const char* cr = std::strchr(text, '\r');
  int shown = cr != nullptr ? static_cast<int>(cr - text) : static_cast<int>(std::strlen(text));
  if (shown > 100) shown = 100;
  // The text may point into g_buffer, so it must be logged before finish frees that buffer.
  KX_syslog(KX_LOG_DEBUG, "WPAD fail: %.*s", shown, text);
  return finish();
}

int scan_reply() {
  // The position is at most WPAD_REPLY_MAX, one less than the buffer size, so the terminator
  // always fits.
  g_buffer[g_position] = '\0';
  const char* body = std::strstr(g_buffer, "\r\n\r\n");
  if (body == nullptr) return finish();
  body += 4;
  const int n = g_position - static_cast<int>(body - g_buffer);
  if (wpad_scan_script(body, n, g_callback, g_verbose) != 0) {
    // A callback that asked to stop gets no final report.
    stop_wpad();
    return 0;
  }
  return finish();
}

// The Content-Length of the header block (header_length bytes): -1 when it
// has none, -2 when its value is not a number (*line: that header line); a
// value above the reply's room counts as that room (the script is read up
// to it in any case).
int content_length(int header_length, const char** line) {
  // The leading newline ties a match to the start of a header line.
  static const char* const names[] = {"\nContent-Length:", "\nContent-length:", "\ncontent-length:"};
  for (const char* name : names) {
    const char* p = std::strstr(g_buffer, name);
    // A match beyond the header block belongs to the script and does not count.
    if (p == nullptr || p - g_buffer >= header_length) continue;
    *line = p + 1;
    p += std::strlen(name);
    while (blank(*p)) ++p;
    int value = 0;
    int digits = 0;
    for (; *p >= '0' && *p <= '9'; ++p, ++digits) {
      // Digits are still consumed once the value exceeds 31999, but no longer added, so it peaks
      // at 319999 and cannot overflow.
      if (value <= WPAD_REPLY_MAX) value = value * 10 + (*p - '0');
    }
    while (blank(*p)) ++p;
    // The number must run up to the carriage return, so an empty value or "12abc" is rejected.
    if (digits == 0 || *p != '\r') return -2;
    return value < WPAD_REPLY_MAX ? value : WPAD_REPLY_MAX;
  }
  return -1;
}

// The reply after `got` more bytes arrived at the position (0: the server
// closed): the script is scanned once the reply is complete.
int take_reply(int got) {
  // Pulling the limit down to the position makes the test below succeed, so whatever has arrived
  // is scanned.
  if (got == 0) g_limit = g_position;
  g_position += got;
  if (g_position >= g_limit) return scan_reply();
  // "HTTP/1.1 200" is 12 characters long; with fewer, the status cannot be judged yet.
  if (g_position < 12) return 0;
  g_buffer[g_position] = '\0';
  const char* blank_at = std::strchr(g_buffer, ' ');
  // No parse state is kept between arrivals, so status line and headers are examined again from
  // the start each time.
  if (std::strncmp(g_buffer, "HTTP/", 5) != 0 || blank_at == nullptr ||
      std::atoi(blank_at + 1) != 200) {
    return fail_with(g_buffer);
  }
  const char* end = std::strstr(g_buffer, "\r\n\r\n");
  if (end == nullptr) return 0;
  const int header_length = static_cast<int>(end - g_buffer) + 4;
  const char* line = nullptr;
  const int length = content_length(header_length, &line);
  if (length == -2) return fail_with(line);
  if (length >= 0) {
    // A 100-byte header with length 500 sets the limit to 600. With length 31950 the sum would
    // pass the buffer, so the limit stays 31999. Without a length the limit is left alone and
    // reading goes on until close or a full buffer.
    g_limit = length < WPAD_REPLY_MAX - header_length ? header_length + length : WPAD_REPLY_MAX;
    if (g_position >= g_limit) {
      // Bytes behind the announced body are left out of the scan.
      g_position = g_limit;
      return scan_reply();
    }
  }
  return 0;
}

}  // namespace

int wpad_scan_script(const char* text, int length, HqProxyFoundFn callback, int verbose) {
  // The text ends at its first NUL byte.
  const void* nul = std::memchr(text, '\0', static_cast<std::size_t>(length > 0 ? length : 0));
  if (nul != nullptr) length = static_cast<int>(static_cast<const char*>(nul) - text);
  int i = 0;
  while (i < length) {
    const char c = text[i];
    if (c == '/' && i + 1 < length && text[i + 1] == '/') {
      const int start = i;
      while (i < length && text[i] != '\r' && text[i] != '\n') ++i;
      if (verbose) KX_syslog(KX_LOG_DEBUG, "Skip %.*s", i - start, text + start);
      if (i >= length) return 0;
    } else if (c == '/' && i + 1 < length && text[i + 1] == '*') {
      const int start = i;
      i += 2;
      while (i + 1 < length && !(text[i] == '*' && text[i + 1] == '/')) ++i;
      if (i + 1 >= length) {
        if (verbose) KX_syslog(KX_LOG_DEBUG, "Skip %.25s (unterminated comment)", text + start);
        return 0;
      }
      i += 2;
      if (verbose) KX_syslog(KX_LOG_DEBUG, "Skip %.*s", i - start, text + start);
    } else if (c == '"' || c == '\'') {
      const int start = i + 1;
      int e = start;
      while (e < length && text[e] != c) ++e;
      if (e >= length) {
        if (verbose) KX_syslog(KX_LOG_DEBUG, "Skip %.25s (unterminated string)", text + i);
        return 0;
      }
      const int n = e - start;
      // Only a literal that begins with "PROXY " is parsed; "DIRECT; PROXY a:80" is skipped whole.
      if (n >= 6 && std::memcmp(text + start, "PROXY ", 6) == 0) {
        if (parse_string(text + start, n, callback, verbose) != 0) return 1;
      } else if (verbose) {
        KX_syslog(KX_LOG_DEBUG, "Skip %c%.*s%c", c, n, text + start, c);
      }
      i = e + 1;
    } else {
      ++i;
    }
  }
  return 0;
}

// The buffer also serves as the mark that there is a record to close, so a repeated call does
// nothing more than reset the fields.
void stop_wpad() {
  if (g_buffer != nullptr) {
    KX_free(g_buffer);
    g_buffer = nullptr;
    ios_close(&g_fetch.record);
  }
  g_callback = nullptr;
  g_position = 0;
  g_limit = 0;
}

int find_web_proxies(HqProxyFoundFn callback) {
  // Set before the start because neither start_wpad nor stop_wpad touches it.
  g_verbose = 0;
  char text[HQ_SETUP_TEXT + 1];
  // The precision bounds the read, so the setting needs no terminator of its own.
  std::snprintf(text, sizeof text, "%.*s", HQ_SETUP_TEXT, hq_driver_info.setup.proxy_address);
  const char* url = text;
  if (url[0] == '^') {
    g_verbose = 1;
    ++url;
  }
  // A value without a slash, such as "host:8080", names no script and starts no fetch.
  if (url[0] == '\0' || url[0] == '#' || std::strchr(url, '/') == nullptr) return 0;
  if (start_wpad(url, callback, 1) == 0) return 0;
  KX_syslog(KX_LOG_DEBUG, "WPAD Started: %02x", 1);
  return 1;
}

int start_wpad(const char* url, HqProxyFoundFn callback, int force) {
  if (url == nullptr || callback == nullptr) return 0;
  if (std::strncmp(url, "http://", 7) == 0) {
    url += 7;
  } else if (!force) {
    return 0;
  }
  KX_syslog(KX_LOG_DEBUG, "Try WPAD url: http://%s", url);
  // Comes after the argument checks, so a rejected call leaves a running fetch alone.
  stop_wpad();

  const char* slash = std::strchr(url, '/');
  // For "wpad:8080/proxy.dat" the host is "wpad:8080" and the path "/proxy.dat". The Host header
  // is built from it before the port is cut off below.
  const int host_len = slash != nullptr ? static_cast<int>(slash - url) : static_cast<int>(std::strlen(url));
  char host[256];
  std::snprintf(host, sizeof host, "%.*s", host_len, url);
  const char* path = slash != nullptr ? slash : "/";

  g_buffer = static_cast<char*>(KX_malloc(WPAD_BUFFER_SIZE));
  if (g_buffer == nullptr) return 0;
  const int n = std::snprintf(g_buffer, WPAD_BUFFER_SIZE,
                              "GET %s HTTP/1.1\r\nHost: %s\r\nConnection: close\r\n\r\n", path, host);
  g_position = 0;
  // snprintf returns the untruncated length, so a request that was cut is limited to the 31999
  // characters actually stored.
  g_limit = n < WPAD_BUFFER_SIZE ? n : WPAD_BUFFER_SIZE - 1;

  int port = 80;
  char* colon = std::strchr(host, ':');
  if (colon != nullptr) {
    *colon = '\0';
    port = std::atoi(colon + 1);
  }
  in_addr address{};
  if (resolve_address(host, nullptr, &address, 1, 0) == 0) {
    KX_syslog(KX_LOG_DEBUG, "Unknown AutoConfig server: %s", host);
    // Freed directly, not through stop_wpad, because the record is not registered yet and must not
    // be closed.
    KX_free(g_buffer);
    g_buffer = nullptr;
    return 0;
  }

  const int fd = vx_socket(AF_INET, SOCK_STREAM, 0);
  if (fd >= 0) {
    timeval tv{kSocketTimeout, 0};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
    KX_fcntl(fd, F_SETFL, O_NONBLOCK);
    KX_fcntl(fd, F_SETFD, FD_CLOEXEC);
    sockaddr_in sin{};
    sin.sin_family = AF_INET;
    sin.sin_port = htons(static_cast<std::uint16_t>(port));
    sin.sin_addr = address;
    const int rc = vx_connect(fd, reinterpret_cast<const sockaddr*>(&sin), sizeof sin);
    // A connect still in progress counts as started; its outcome arrives later as connect_result.
    if (rc == 0 || socket_nonblock_err() != 0 || errno == EINPROGRESS) {
      ios_init(&g_fetch.record, wpad_ios_ready, nullptr, nullptr);
      if (ios_register(&g_fetch.record, fd, IOS_TYPE_CONNECTING) != 0) {
        g_callback = callback;
        return 1;
      }
    }
    KX_syslog(KX_LOG_DEBUG, "WPAD: connect failed");
    vx_close(fd);
  }
  KX_free(g_buffer);
  g_buffer = nullptr;
  return 0;
}

int wpad_ios_ready(SocketRecord* record, int connect_result) {
  if (g_callback == nullptr || g_buffer == nullptr) {
    stop_wpad();
    return 0;
  }
  // The record's type is the state: it stays connecting until the whole request is out, so after a
  // partial send the next ready call continues at g_position.
  if (record->type == IOS_TYPE_CONNECTING) {
    if (connect_result != 0) return finish();
    if (g_verbose) {
      KX_syslog(KX_LOG_DEBUG, "WPAD send[%d]: '%.*s'", g_limit - g_position, g_limit - g_position,
                g_buffer + g_position);
    }
    // MSG_NOSIGNAL turns a connection closed by the peer into an error return instead of SIGPIPE.
    const ssize_t sent = vx_send(record->fd, g_buffer + g_position,
                                 static_cast<std::size_t>(g_limit - g_position), MSG_NOSIGNAL);
    if (sent < 0) {
      if (socket_nonblock_err() != 0) return 0;
      KX_syslog(KX_LOG_DEBUG, "WPAD: Send failed");
      return finish();
    }
    g_position += static_cast<int>(sent);
    if (g_position >= g_limit) {
      record->type = IOS_TYPE_STREAM;
      // From here the buffer is reused for the reply, with its last byte kept for the terminator.
      g_limit = WPAD_REPLY_MAX;
      g_position = 0;
    }
    return 0;
  }

  // The room is above zero here, since take_reply ends the fetch once the limit is reached; a
  // zero-byte read would look like a close.
  const ssize_t got = vx_recv(record->fd, g_buffer + g_position,
                              static_cast<std::size_t>(g_limit - g_position), MSG_DONTWAIT);
  if (got < 0) {
    if (socket_nonblock_err() != 0) return 0;
    return finish();
  }
  return take_reply(static_cast<int>(got));
}

// Feeds reply bytes without a socket. The first call sets up the state as if the request had been
// sent, and later calls keep that first callback until the fetch ends. A length of 0 or less acts
// as the server's close.
int wpad_test_receive(const char* data, int length, HqProxyFoundFn callback) {
  if (g_buffer == nullptr) {
    g_buffer = static_cast<char*>(KX_malloc(WPAD_BUFFER_SIZE));
    if (g_buffer == nullptr) return 0;
    g_callback = callback;
    g_verbose = 0;
    g_position = 0;
    g_limit = WPAD_REPLY_MAX;
  }
  if (g_callback == nullptr) return 0;
  int n = length < g_limit - g_position ? length : g_limit - g_position;
  if (n < 0) n = 0;
  std::memcpy(g_buffer + g_position, data, static_cast<std::size_t>(n));
  return take_reply(n);
}
