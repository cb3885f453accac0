// The response writer (see response.h): the state machine of one answer over
// its three growable buffers, the chunked and Content-Length framings, the
// fixed header lines, and the output buffer below them.
#include "webui/response.h"

#include <cstring>

#include "core/lib/host_api.h"
#include "core/lib/kx_alloc.h"
#include "core/lib/kx_syslog.h"
#include "link/link.h"
#include "webui/http_server.h"

// The MIME constants are indexes into this table, so row order matters: a row inserted in the
// middle would shift the content type of each later index. Some indexes share one text, as 0, 9
// and 17 do.
const char* const web_mime_types[WEB_MIME_COUNT] = {
    "text/html; charset=utf-8",   // 0
    "text/plain; charset=utf-8",  // 1
    "image/gif",                  // 2
    "image/png",                  // 3
    "image/x-icon",               // 4
    "image/bmp",                  // 5
    "image/jpeg",                 // 6
    "application/x-javascript",   // 7
    "text/css",                   // 8
    "text/html; charset=utf-8",   // 9
    "application/zip",            // 10
    "application/octet-stream",   // 11
    "application/octet-stream",   // 12
    "application/octet-stream",   // 13
    "application/x-oleobject",    // 14
    "application/java-archive",   // 15
    "application/pdf",            // 16
    "text/html; charset=utf-8",   // 17
};

// Pairs an extension without its dot with an index into web_mime_types. The row with a null
// extension ends the search loop, so it has to stay last.
const WebMimeExtension web_mime_extensions[] = {
    {"gif", WEB_MIME_GIF}, {"jpg", 6},          {"jpeg", 6},       {"png", WEB_MIME_PNG},
    {"bmp", 5},            {"ico", WEB_MIME_ICON}, {nullptr, 0},
};

namespace {

// Each header line ends with CRLF and no blank line follows the block, because the framing line
// that closes the header part is appended later.
constexpr const char kSecurityLines[] =
    "X-Frame-Options: SAMEORIGIN\r\n"
    "X-Content-Type-Options: nosniff\r\n"
    "X-XSS-Protection: 1; mode=block\r\n"
    "Content-Security-Policy: default-src 'self'; script-src 'self' 'unsafe-inline' "
    "'unsafe-eval'; style-src 'self' 'unsafe-inline';\r\n";

constexpr const char kNoCacheLines[] =
    "Cache-Control: no-cache, no-store, must-revalidate\r\n"
    "Pragma: no-cache\r\n"
    "Expires: 0\r\n";

// The second CRLF is the blank line that ends the header part, so no header may be added after
// this text.
constexpr const char kChunkedLine[] = "Transfer-Encoding: chunked\r\n\r\n";
constexpr const char kLastChunk[] = "0\r\n\r\n";

// One buffer for the whole server: no two requests are ever handled at once.
char g_format_buffer[WEB_PRINTF_BUFFER];

// Bypasses the output buffer. Callers empty that buffer first, otherwise these bytes would
// overtake earlier ones still waiting in it.
void send_direct(WebConnection* c, const void* data, std::size_t length) {
  if (c->session != nullptr) {
    (void)web_server_tvx_forward_data(c->session, data, static_cast<int>(length));
  } else {
    (void)ios_write(&c->rec, data, length);
  }
}

void write_buffer(WebConnection* c, const WsBuffer& b) {
  if (b.length != 0) web_server_write(c, b.data, static_cast<int>(b.length));
}

// Frames data as one chunk: size in hexadecimal, CRLF, data, CRLF. 300 bytes are announced as
// "12C". The length must not be 0, since a chunk of size 0 is the end mark of the whole body; the
// callers test for that.
void write_chunk(WebConnection* c, const char* data, std::size_t length) {
  char line[24];
  int n = std::snprintf(line, sizeof line, "%zX\r\n", length);
  web_server_write(c, line, n);
  web_server_write(c, data, static_cast<int>(length));
  web_server_write(c, "\r\n", 2);
}

// Sends the status line and the header lines of a chunked answer.
void start_chunked(WebConnection* c) {
  (void)addbuf(&c->headers, kChunkedLine, sizeof kChunkedLine - 1);
  write_buffer(c, c->status_line);
  write_buffer(c, c->headers);
  // An empty status line is from here on the sign that the header part has gone out; send_chunk_on
  // and finish both test it.
  clearbuf(&c->status_line);
  clearbuf(&c->headers);
}

// Ends the answer in the framing that still fits. While the status line is unsent the full body
// size is known, so Content-Length is used: 500 collected bytes and a length of 20 give 520. Once
// start_chunked has run, only the closing chunk can follow.
void finish(WebConnection* c, const char* data, std::size_t length) {
  if (c->status_line.length != 0) {
    write_buffer(c, c->status_line);
    write_buffer(c, c->headers);
    char line[48];
    int n = std::snprintf(line, sizeof line, "Content-Length: %zu\r\n\r\n", c->body.length + length);
    web_server_write(c, line, n);
    write_buffer(c, c->body);
    if (length != 0) web_server_write(c, data, static_cast<int>(length));
  } else {
    if (length != 0) write_chunk(c, data, length);
    web_server_write(c, kLastChunk, sizeof kLastChunk - 1);
  }
  // Pushes out the last partly filled output buffer; without it the tail of the answer would stay
  // behind in the connection.
  web_server_flush(c);
  clearbuf(&c->status_line);
  clearbuf(&c->headers);
  clearbuf(&c->body);
  // Back to the header state, so that the next request on a kept connection starts a new answer
  // with empty buffers.
  c->resp_state = WS_RESP_HEADER;
}

// Central switch for all answer bytes: the state decides whether they become header lines,
// collected body or a chunk.
void send_chunk_on(WebConnection* c, const char* data, std::size_t length) {
  // Empty writes are dropped before they can choose a framing or emit a chunk of size 0. Only the
  // finishing call may come without data.
  if (length == 0 && c->resp_state != WS_RESP_FINISH) return;
  switch (c->resp_state) {
    case WS_RESP_HEADER:
      (void)addbuf(&c->headers, data, length);
      return;
    case WS_RESP_HEADER_DONE:
      // The first body byte fixes the framing. An answer without body never gets here, so finish
      // sends it with "Content-Length: 0".
      c->resp_state = c->no_chunking ? WS_RESP_COLLECT : WS_RESP_CHUNKED;
      // Runs the switch once more with the new state, which handles the same bytes as body.
      send_chunk_on(c, data, length);
      return;
    case WS_RESP_COLLECT:
      (void)addbuf(&c->body, data, length);
      return;
    case WS_RESP_CHUNKED:
      // The header part is held until the first chunk is written and goes out just once, as
      // start_chunked clears the status line.
      if (c->status_line.length != 0) start_chunked(c);
      write_chunk(c, data, length);
      return;
    case WS_RESP_FINISH:
      finish(c, data, length);
      return;
    default:
      return;
  }
}

constexpr const char* kDayNames[7] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
constexpr const char* kMonthNames[12] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                         "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

}  // namespace

// ===========================================================================
// Formatting and the body
// ===========================================================================

int web_server_vprintf(const char* format, va_list args) {
  if (format == nullptr) return 0;
  int n = std::vsnprintf(g_format_buffer, sizeof g_format_buffer, format, args);
  if (n < 0) return 0;
  std::size_t kept = static_cast<std::size_t>(n);
  // vsnprintf returns the length the full text would have had. Longer text is cut to the buffer
  // size less one for the terminator, yet the caller still gets the uncut length.
  if (kept >= sizeof g_format_buffer) kept = sizeof g_format_buffer - 1;
  WebConnection* c = web_server_current();
  if (c != nullptr) send_chunk_on(c, g_format_buffer, kept);
  return n;
}

int web_server_printf(const char* format, ...) {
  va_list args;
  va_start(args, format);
  int n = web_server_vprintf(format, args);
  va_end(args);
  return n;
}

// A negative length means data is a terminated string to be measured; null data counts as empty
// whatever the length. Outside a request the bytes are dropped.
void web_server_send_chunk(const char* data, int length) {
  WebConnection* c = web_server_current();
  if (c == nullptr) return;
  std::size_t n = 0;
  if (length < 0) {
    n = data != nullptr ? std::strlen(data) : 0;
  } else if (data != nullptr) {
    n = static_cast<std::size_t>(length);
  }
  send_chunk_on(c, data, n);
}

// Output for stdout is diverted into the current answer; other streams go to the C library. As
// with fputc, the result is the byte as unsigned char, so 0x1FF gives 0xFF.
int web_server_fputc(int byte, std::FILE* stream) {
  if (stream != stdout) return std::fputc(byte, stream);
  char ch = static_cast<char>(byte);
  web_server_send_chunk(&ch, 1);
  return static_cast<unsigned char>(ch);
}

int web_server_fputs(const char* text, std::FILE* stream) {
  if (stream != stdout) return std::fputs(text, stream);
  std::size_t n = std::strlen(text);
  web_server_send_chunk(text, static_cast<int>(n));
  return static_cast<int>(n);
}

// ===========================================================================
// Header part
// ===========================================================================

const char* web_server_reason(int code) {
  switch (code) {
    case 200: return "OK";
    case 101: return "Switching Protocols";
    case 304: return "Not Modified";
    case 400: return "Bad Request";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    // Codes without a row still get a reason text, so 500 is sent as "500 Ouch".
    default: return "Ouch";
  }
}

// Closes the header part, so the caller's own header lines must be written before it. The status
// line has its own buffer because the code is known only now, although it is sent ahead of those
// lines.
void _x_web_server_header_done(int code) {
  WebConnection* c = web_server_current();
  if (c == nullptr) return;
  char line[64];
  int n = std::snprintf(line, sizeof line, "HTTP/1.%d %d %s\r\n", c->http_minor, code,
                        web_server_reason(code));
  if (n > 0) (void)addbuf(&c->status_line, line, static_cast<std::size_t>(n));
  (void)web_server_printf("%s", kSecurityLines);
  c->status_code = code;
  // Must follow the security lines: they pass through web_server_printf, which would send them as
  // body text once the state has changed.
  c->resp_state = WS_RESP_HEADER_DONE;
}

void web_server_header_done(int code) {
  (void)web_server_printf("%s", kNoCacheLines);
  _x_web_server_header_done(code);
}

// Lets the browser keep the file for 31622400 seconds, which is 366 days. It calls the inner
// header function directly, since web_server_header_done would add no-store lines that contradict
// this.
void web_server_send_static_http_hdr(int mime, const char* last_modified) {
  if (mime < 0 || mime >= WEB_MIME_COUNT) mime = WEB_MIME_TEXT;
  (void)web_server_printf(
      "Content-Type: %s\r\nCache-Control: private, max-age=31622400\r\nLast-Modified: %s\r\n",
      web_mime_types[mime], last_modified != nullptr ? last_modified : WEB_BUILD_DATE);
  _x_web_server_header_done(200);
}

// Writes the HTTP date form in UTC; time 0 gives "Thu, 01 Jan 1970 00:00:00 GMT". That is 29
// characters, so size must be at least 30 or the text is cut. The names come from the tables above
// and do not depend on the locale.
char* web_server_format_time(char* buffer, std::size_t size, std::time_t time) {
  if (buffer == nullptr || size == 0) return buffer;
  std::tm tm{};
  if (gmtime_r(&time, &tm) == nullptr) {
    buffer[0] = '\0';
    return buffer;
  }
  std::snprintf(buffer, size, "%s, %02d %s %04d %02d:%02d:%02d GMT", kDayNames[tm.tm_wday % 7],
                tm.tm_mday, kMonthNames[tm.tm_mon % 12], tm.tm_year + 1900, tm.tm_hour, tm.tm_min,
                tm.tm_sec);
  return buffer;
}

int mime_type_from_file(const char* name) {
  if (name == nullptr) return WEB_MIME_TEXT;
  const char* dot = std::strrchr(name, '.');
  // Without a dot the whole name is compared, so "gif" matches like "a.gif". The comparison is
  // case-sensitive: "a.GIF" falls through to the text type.
  const char* ext = dot != nullptr ? dot + 1 : name;
  for (const WebMimeExtension* e = web_mime_extensions; e->extension != nullptr; ++e) {
    if (std::strcmp(e->extension, ext) == 0) return e->mime;
  }
  return WEB_MIME_TEXT;
}

// ===========================================================================
// Finishing and the output layer
// ===========================================================================

void finalize_ws_response(WebConnection* connection) {
  if (connection == nullptr) return;
  // The finish state lets the empty call below pass the length test and reach finish, which sets
  // the state back. The status code survives that and can be logged afterwards.
  connection->resp_state = WS_RESP_FINISH;
  send_chunk_on(connection, nullptr, 0);
  if (KX_debug_level.load() > 5) KX_syslog(KX_LOG_DEBUG, "PAGE DONE: %03d", connection->status_code);
}

void web_server_write(WebConnection* connection, const void* data, int length) {
  if (connection == nullptr || data == nullptr) return;
  std::size_t n = length < 0 ? std::strlen(static_cast<const char*>(data))
                             : static_cast<std::size_t>(length);
  if (n == 0) return;
  // Only the count: answers carry the nonce and settings.
  if (KX_debug_level.load() > 10) {
    KX_syslog(KX_LOG_DEBUG, "S%s%zu", connection->session != nullptr ? "W" : "", n);
  }
  const auto* bytes = static_cast<const unsigned char*>(data);
  // With 10 bytes of room and 30 to write, 10 fill the buffer, it is flushed, and 20 remain for
  // the code below.
  if (connection->out_fill != 0 && connection->out_fill + n > WS_OUTPUT_BUFFER) {
    // The buffer is topped up before it goes, so that a header block leaves
    // together with the first body bytes: a short write of its own would wait
    // for the peer's delayed acknowledgement before the body could follow.
    const std::size_t top = WS_OUTPUT_BUFFER - connection->out_fill;
    std::memcpy(connection->out + connection->out_fill, bytes, top);
    connection->out_fill = WS_OUTPUT_BUFFER;
    web_server_flush(connection);
    bytes += top;
    n -= top;
  }
  // The output buffer is empty here, because a non-empty one would have been flushed above, so
  // sending directly keeps the byte order.
  if (n > WS_OUTPUT_BUFFER) {
    send_direct(connection, bytes, n);
    return;
  }
  std::memcpy(connection->out + connection->out_fill, bytes, n);
  connection->out_fill += n;
}

void web_server_flush(WebConnection* connection) {
  if (connection == nullptr || connection->out_fill == 0) return;
  std::size_t n = connection->out_fill;
  connection->out_fill = 0;
  send_direct(connection, connection->out, n);
}

// Appends a copy of the data and returns 1, or returns 0 with the old content untouched when the
// size would overflow or memory runs out.
int addbuf(WsBuffer* buffer, const void* data, std::size_t length) {
  if (length == 0) return 1;
  if (buffer->allocated - buffer->length < length) {
    // Rounds up to a multiple of 4096 that exceeds length unless it already is one less than such
    // a multiple plus one: 100 and 4095 give 4096, 4096 gives 8192. For lengths near SIZE_MAX the
    // sum wraps to 0, which the next test catches.
    std::size_t grow = (length | 0xFFFu) + 1;
    if (grow < length || buffer->allocated > SIZE_MAX - grow) return 0;
    auto* p = static_cast<char*>(KX_realloc(buffer->data, buffer->allocated + grow));
    if (p == nullptr) return 0;
    buffer->data = p;
    buffer->allocated += grow;
  }
  std::memcpy(buffer->data + buffer->length, data, length);
  buffer->length += length;
  return 1;
}

// Releases the memory as well as the content, and leaves the buffer ready for another addbuf.
void clearbuf(WsBuffer* buffer) {
  KX_free(buffer->data);
  buffer->data = nullptr;
  buffer->length = 0;
  buffer->allocated = 0;
}
