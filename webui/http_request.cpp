// The HTTP request parser (see http_request.h). Each step checks only what the
// bytes received so far can tell; a request whose length is known is checked
// against the buffer limit before its body is waited for.
#include "webui/http_request.h"

#include <cstring>

namespace {

bool is_eol(char c) { return c == '\r' || c == '\n'; }

char lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c + 32) : c; }

bool starts_with_nocase(std::string_view text, std::string_view prefix) {
  if (text.size() < prefix.size()) return false;
  for (std::size_t i = 0; i < prefix.size(); ++i) {
    if (lower(text[i]) != lower(prefix[i])) return false;
  }
  return true;
}

// Unsigned decimal behind blanks and tabs; no digits reads as 0. Saturates at
// SIZE_MAX so that an absurd length still fails the limit check.
std::size_t read_length(std::string_view v) {
  std::size_t i = 0;
  while (i < v.size() && (v[i] == ' ' || v[i] == '\t')) ++i;
  std::size_t n = 0;
  for (; i < v.size() && v[i] >= '0' && v[i] <= '9'; ++i) {
    std::size_t d = static_cast<std::size_t>(v[i] - '0');
    if (n > (SIZE_MAX - d) / 10) return SIZE_MAX;
    n = n * 10 + d;
  }
  return n;
}

}  // namespace

bool ws_header_value(std::string_view block, std::string_view name, std::string_view* value) {
  std::size_t pos = 0;
  while (pos < block.size()) {
    std::size_t end = pos;
    while (end < block.size() && !is_eol(block[end])) ++end;
    std::string_view line = block.substr(pos, end - pos);
    if (line.size() > name.size() && line[name.size()] == ':' && starts_with_nocase(line, name)) {
      std::string_view v = line.substr(name.size() + 1);
      std::size_t skip = 0;
      while (skip < v.size() && (v[skip] == ' ' || v[skip] == '\t')) ++skip;
      if (value != nullptr) *value = v.substr(skip);
      return true;
    }
    pos = end + 1;
  }
  return false;
}

WsParseOutcome ws_parse_request(std::span<const char> data, bool final, std::size_t limit,
                                WsRequestView* out) {
  WsRequestView r{};
  const std::string_view s(data.data(), data.size());

  // The first '/', CR or LF decides whether a request line can be read yet.
  std::size_t slash = s.find_first_of("/\r\n");
  if (slash == std::string_view::npos) {
    *out = r;
    return WS_PARSE_NEED_MORE;
  }
  if (s.substr(0, 4) == "GET ") {
    r.method_len = 3;
  } else if (s.substr(0, 5) == "POST ") {
    r.method_len = 4;
    r.post = 1;
  } else {
    *out = r;
    return WS_PARSE_MALFORMED;
  }
  if (s[slash] != '/') {
    *out = r;
    return WS_PARSE_MALFORMED;
  }
  r.uri_off = slash;

  std::size_t blank = s.find_first_of(" \r\n", slash);
  if (blank == std::string_view::npos) {
    *out = r;
    return WS_PARSE_NEED_MORE;
  }
  if (s[blank] != ' ') {
    *out = r;
    return WS_PARSE_MALFORMED;
  }
  r.uri_len = blank - slash;

  std::size_t line_end = s.find("\r\n", blank + 1);
  if (line_end == std::string_view::npos) {
    *out = r;
    return WS_PARSE_NEED_MORE;
  }
  std::string_view version = s.substr(blank + 1);
  if (version.substr(0, 7) != "HTTP/1.") {
    *out = r;
    return WS_PARSE_MALFORMED;
  }
  // The request line's CR LF comes after the 7 version characters at the
  // earliest, so the digit position exists.
  r.minor = version.size() > 7 && version[7] > '0' ? 1 : 0;
  r.version_seen = 1;

  std::size_t header_end = s.find("\r\n\r\n", blank + 1);
  if (header_end == std::string_view::npos) {
    *out = r;
    return WS_PARSE_NEED_MORE;
  }
  r.header_end = header_end;
  r.header_off = line_end + 2 <= header_end ? line_end + 2 : header_end;
  r.header_len = header_end - r.header_off;
  r.body_off = header_end + 4;
  const std::string_view block = s.substr(r.header_off, r.header_len);

  r.no_chunking = (r.minor == 0 || !ws_header_value(block, "User-Agent", nullptr)) ? 1 : 0;

  if (r.post) {
    std::string_view v;
    if (ws_header_value(block, "Content-Length", &v)) {
      std::size_t n = read_length(v);
      // Room for the body and its terminator inside the buffer's limit.
      if (n > 0 && (r.body_off >= limit || n > limit - r.body_off - 1)) {
        *out = r;
        return WS_PARSE_MALFORMED;
      }
      if (s.size() - r.body_off < n) {
        *out = r;
        return WS_PARSE_NEED_MORE;
      }
      r.body_len = n;
    } else {
      if (!final) {
        *out = r;
        return WS_PARSE_NEED_MORE;
      }
      r.body_len = s.size() - r.body_off;
    }
  } else {
    std::string_view v;
    if (ws_header_value(block, "If-Modified-Since", &v)) {
      r.has_ims = 1;
      r.ims_off = static_cast<std::size_t>(v.data() - s.data());
      r.ims_len = v.size();
    }
  }
  r.consumed = r.body_off + r.body_len;
  *out = r;
  return WS_PARSE_COMPLETE;
}
