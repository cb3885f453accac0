// XML escaping for the web pages. The escaper writes in pieces, "text before a
// special character" plus its replacement, so that long texts are never copied;
// each piece goes to the web server's response when the stream is the standard
// output, because the page handlers write their pages there.
#include "core/lib/xml_escape.h"

#include <cstring>

#include "core/lib/kx_alloc.h"
#include "webui/response.h"

namespace {

const char* replacement(char c) {
  switch (c) {
    case '<': return "&lt;";
    case '>': return "&gt;";
    case '&': return "&amp;";
    case '"': return "&quot;";
    case '\n': return "<br>";
    default: return "";
  }
}

// Length of a numeric reference "&#N;" (N without a leading zero) at p, else 0.
std::size_t numeric_reference_length(const char* p) {
  if (p[0] != '&' || p[1] != '#' || p[2] < '1' || p[2] > '9') return 0;
  std::size_t n = 3;
  while (p[n] >= '0' && p[n] <= '9') ++n;
  return p[n] == ';' ? n + 1 : 0;
}

int write_piece(std::FILE* stream, const char* piece, std::size_t len, const char* tail) {
  if (stream == stdout) {
    (void)web_server_printf("%.*s%s", static_cast<int>(len), piece, tail);
    return 0;
  }
  int n = std::fprintf(stream, "%.*s%s", static_cast<int>(len), piece, tail);
  return n > 0 ? n : 0;
}

}  // namespace

int XML_escape_fprint(std::FILE* stream, const char* text, int br) {
  const char* specials = br ? "<>&\"\n" : "<>&\"";
  const char* p = text ? text : "";
  int written = 0;
  for (;;) {
    const char* q = p + std::strcspn(p, specials);
    if (!*q) break;
    if (std::size_t ref = numeric_reference_length(q)) {
      written += write_piece(stream, p, static_cast<std::size_t>(q - p) + ref, "");
      p = q + ref;
      continue;
    }
    written += write_piece(stream, p, static_cast<std::size_t>(q - p), replacement(*q));
    p = q + 1;
  }
  if (*p) written += write_piece(stream, p, std::strlen(p), "");
  return written;
}

int XML_escape_print(const char* text) { return XML_escape_fprint(stdout, text, 0); }

int XML_escape_vfprintf(std::FILE* stream, const char* format, va_list args) {
  va_list sizing;
  va_copy(sizing, args);
  int len = std::vsnprintf(nullptr, 0, format, sizing);
  va_end(sizing);
  if (len < 0) return 0;
  auto size = static_cast<std::size_t>(len) + 1;
  char* text = static_cast<char*>(KX_malloc(size));
  if (!text) return 0;
  std::vsnprintf(text, size, format, args);
  int written = XML_escape_fprint(stream, text, 0);
  KX_free(text);
  return written;
}

int XML_escape_fprintf(std::FILE* stream, const char* format, ...) {
  va_list args;
  va_start(args, format);
  int written = XML_escape_vfprintf(stream, format, args);
  va_end(args);
  return written;
}
