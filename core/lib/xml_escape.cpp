// XML escaping for the web pages. The escaper writes in pieces, "text before a
// special character" plus its replacement, so that long texts are never copied.
#include "core/lib/xml_escape.h"

#include <cstring>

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

}  // namespace

int XML_escape_write(XmlEscapeSink sink, void* context, const char* text, int br) {
  const char* specials = br ? "<>&\"\n" : "<>&\"";
  const char* p = text ? text : "";
  int written = 0;
  for (;;) {
    const char* q = p + std::strcspn(p, specials);
    if (!*q) break;
    if (std::size_t ref = numeric_reference_length(q)) {
      written += sink(context, p, static_cast<std::size_t>(q - p) + ref, "");
      p = q + ref;
      continue;
    }
    written += sink(context, p, static_cast<std::size_t>(q - p), replacement(*q));
    p = q + 1;
  }
  if (*p) written += sink(context, p, std::strlen(p), "");
  return written;
}
