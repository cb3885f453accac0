// The response writer of the web server: everything a request answers goes
// through here, always to the server's current connection. It keeps the
// header part apart from the body, adds the fixed security and caching lines,
// and chooses per answer between a Content-Length answer (body collected
// first) and a chunked one (sent while written). Below it a 4096-byte output
// buffer per connection gathers small writes for the socket or the forwarding
// session. It also owns the MIME tables of the built-in files and the logo.
//
// Order within one answer: header lines (optional), then exactly one of
// web_server_header_done, _x_web_server_header_done or
// web_server_send_static_http_hdr, then body writes; the HTTP server then
// finishes the answer with finalize_ws_response.
#pragma once

#include <cstdarg>
#include <cstddef>
#include <cstdio>
#include <ctime>

#include "webui/web_connection.h"

// Last-Modified date of every built-in file (29 characters).
inline constexpr const char* WEB_BUILD_DATE = "Wed, 12 Jan 2022 15:48:01 GMT";
inline constexpr std::size_t WEB_BUILD_DATE_LEN = 29;

// Size of the one formatting buffer of web_server_printf; a longer text is cut
// to one byte less.
inline constexpr std::size_t WEB_PRINTF_BUFFER = 16000;

// MIME texts by index (18 entries).
inline constexpr int WEB_MIME_COUNT = 18;
extern const char* const web_mime_types[WEB_MIME_COUNT];

// Indexes of web_mime_types that the code names.
inline constexpr int WEB_MIME_HTML = 0;
inline constexpr int WEB_MIME_TEXT = 1;
inline constexpr int WEB_MIME_GIF = 2;
inline constexpr int WEB_MIME_PNG = 3;
inline constexpr int WEB_MIME_ICON = 4;
inline constexpr int WEB_MIME_SCRIPT = 7;
inline constexpr int WEB_MIME_CSS = 8;

// {extension, MIME index}; ends with a row whose extension is none.
struct WebMimeExtension {
  const char* extension;
  int mime;
};
extern const WebMimeExtension web_mime_extensions[];

// Formats into the server's 16,000-byte buffer and appends the text (at most
// 15,999 bytes) to the current answer. Returns the formatted length (that of
// the whole text, also when it was cut); 0 when formatting failed.
int web_server_printf(const char* format, ...) __attribute__((format(printf, 1, 2)));
int web_server_vprintf(const char* format, va_list args) __attribute__((format(printf, 1, 0)));

// Adds bytes to the current answer; a negative length means the text's length
// up to its NUL. Also the output callback of the JSON writers.
void web_server_send_chunk(const char* data, int length);

// To the current answer when the stream is the standard output, else to the
// stream through the C library. Results as fputc and fputs.
int web_server_fputc(int byte, std::FILE* stream);
int web_server_fputs(const char* text, std::FILE* stream);

// Ends the header part with the status code: the status line, then the four
// security lines behind the handler's own lines.
void _x_web_server_header_done(int code);
// The no-cache lines, then _x_web_server_header_done. Every dynamic page ends
// its header part with it.
void web_server_header_done(int code);
// "Content-Type" of the MIME index, the long-lived cache line and
// "Last-Modified" with the date (none: the build date), then
// _x_web_server_header_done(200).
void web_server_send_static_http_hdr(int mime, const char* last_modified);

// The time as an HTTP date "Wed, 12 Jan 2022 15:48:01 GMT" (UTC, English
// names), cut to the buffer. Returns the buffer.
char* web_server_format_time(char* buffer, std::size_t size, std::time_t time);

// MIME index of the text behind the last '.' of the name (the whole name when
// it has none), compared exactly with web_mime_extensions; 1 when not found.
[[nodiscard]] int mime_type_from_file(const char* name);

// The status line's reason text: "OK", "Not Modified", ... "Ouch" for a code
// without one.
[[nodiscard]] const char* web_server_reason(int code);

// Finishes the answer of the connection: the length line or the last chunk,
// everything flushed, the three buffers freed, state 0.
void finalize_ws_response(WebConnection* connection);

// The output layer: bytes (negative length: up to the NUL) gathered in the
// connection's 4096-byte buffer. Bytes that do not fit behind what it holds
// first fill it up, and the full buffer goes out; of the rest, more than 4096
// bytes are sent directly, less wait in the buffer. So a header block and the
// start of its body leave in one write. Flush sends what the buffer holds.
// Send results are not looked at.
void web_server_write(WebConnection* connection, const void* data, int length);
void web_server_flush(WebConnection* connection);

// Appends to a growable buffer (growing by the count rounded up past the next
// multiple of 4096); when it cannot grow the bytes are dropped and 0 returned.
int addbuf(WsBuffer* buffer, const void* data, std::size_t length);
// Frees the block; the buffer is empty afterwards.
void clearbuf(WsBuffer* buffer);
