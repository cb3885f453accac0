// The escaper's writer for the web pages: each escaped piece goes to the web
// server's response when the stream is the standard output, else to the stream.
#include "webui/xml_escape_print.h"

#include "core/lib/kx_alloc.h"
#include "core/lib/xml_escape.h"
#include "webui/response.h"

namespace {

int write_piece(void* context, const char* piece, std::size_t len, const char* tail) {
  auto* stream = static_cast<std::FILE*>(context);
  if (stream == stdout) {
    (void)web_server_printf("%.*s%s", static_cast<int>(len), piece, tail);
    return 0;
  }
  int n = std::fprintf(stream, "%.*s%s", static_cast<int>(len), piece, tail);
  return n > 0 ? n : 0;
}

}  // namespace

int XML_escape_fprint(std::FILE* stream, const char* text, int br) {
  return XML_escape_write(write_piece, stream, text, br);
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
