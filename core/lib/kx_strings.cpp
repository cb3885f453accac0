// Value tokens, bounded copies and the small formatters of the agent module.
//
// The token reader and the escaped writer are each other's inverse: record lines
// are written with escape_print_dynbuf and read back with tokcpy, so a change to
// one side has to be mirrored on the other.
#include "core/lib/kx_strings.h"

#include <array>
#include <cstring>
#include <sys/stat.h>

#include "core/lib/dynbuf.h"
#include "core/lib/kx_alloc.h"

namespace {

// Outside quotes these end a token: blanks and control characters in the C
// locale's sense (0x00-0x20 and DEL), without asking a locale.
bool ends_token(unsigned char c) { return c <= 0x20 || c == 0x7f; }

// The escaped writer's pieces: the opening quote, then "text before a special
// character, backslash, code letter" for each special character, then the rest
// of the text with the closing quote. `emit` writes one piece to its sink (a
// stdio stream or a growable buffer) and returns its count, negative on failure.
enum class EscapePiece { open, escaped, rest };

template <typename Emit>
int escape_write(const char* text, Emit&& emit) {
  int last = emit(EscapePiece::open, "", 0, '\0');
  if (last < 0) return last;
  int total = last;
  const char* p = text ? text : "";
  for (;;) {
    const char* q = p;
    while (*q && *q != '\\' && *q != '"' && *q != '\r' && *q != '\n') ++q;
    if (!*q) break;
    char code = *q == '\r' ? 'r' : *q == '\n' ? 'n' : *q;
    last = emit(EscapePiece::escaped, p, static_cast<std::size_t>(q - p), code);
    if (last < 0) return last;
    total += last;
    p = q + 1;
  }
  last = emit(EscapePiece::rest, p, std::strlen(p), '\0');
  if (last < 0) return last;
  return total + last;
}

}  // namespace

// ---------------------------------------------------------------------------
// Value tokens
// ---------------------------------------------------------------------------

int tokcpy(char* out, const char* text, std::size_t size) {
  if (size == 0) return 0;
  std::size_t n = 0;
  int used = 0;
  bool quoted = false;
  const unsigned char* p = reinterpret_cast<const unsigned char*>(text ? text : "");
  while (n + 1 < size && p[used]) {
    unsigned char c = p[used];
    if (c == '"') {
      quoted = !quoted;
      ++used;
      continue;
    }
    if (!quoted && ends_token(c)) break;
    if (c == '\\') {
      ++used;
      c = p[used];
      if (!c) break;  // a backslash at the very end escapes nothing
      if (c == 'n') c = '\n';
      else if (c == 'r') c = '\r';
    }
    out[n++] = static_cast<char>(c);
    ++used;
  }
  out[n] = '\0';
  return used;
}

int ztokdup2(char** result, const char* text, std::size_t size) {
  char* block = static_cast<char*>(KX_malloc(size + 1));
  if (!block) return 0;
  int used = tokcpy(block, text, size + 1);
  if (!block[0]) {
    KX_free(block);
    *result = nullptr;
    return used;
  }
  // The token is never longer than what it consumed, so the shrink keeps it whole.
  char* fitted = static_cast<char*>(KX_realloc(block, static_cast<std::size_t>(used) + 1));
  *result = fitted ? fitted : block;
  return used;
}

char* ztokdup(const char* text, std::size_t size) {
  char* copy = nullptr;
  (void)ztokdup2(&copy, text, size);
  return copy;
}

int escape_print(std::FILE* stream, const char* text) {
  return escape_write(text, [stream](EscapePiece kind, const char* piece, std::size_t len,
                                     char code) {
    switch (kind) {
      case EscapePiece::open:
        return std::fprintf(stream, "\"");
      case EscapePiece::escaped:
        return std::fprintf(stream, "%.*s\\%c", static_cast<int>(len), piece, code);
      case EscapePiece::rest:
        break;
    }
    return std::fprintf(stream, "%s\"", piece);
  });
}

int escape_print_dynbuf(dynbuf* buf, const char* text) {
  std::size_t last = 0;
  (void)escape_write(text, [buf, &last](EscapePiece kind, const char* piece, std::size_t len,
                                        char code) {
    switch (kind) {
      case EscapePiece::open:
        last = dynbuf_sprintf(buf, 1, "\"");
        break;
      case EscapePiece::escaped:
        last = dynbuf_sprintf(buf, len + 2, "%.*s\\%c", static_cast<int>(len), piece, code);
        break;
      case EscapePiece::rest:
        last = dynbuf_sprintf(buf, len + 1, "%s\"", piece);
        break;
    }
    // A refused append has emptied the buffer; what follows would be a fragment.
    return last ? static_cast<int>(last) : -1;
  });
  return static_cast<int>(last);
}

// ---------------------------------------------------------------------------
// Bounded and NULL-tolerant strings
// ---------------------------------------------------------------------------

char* zstrncpy(char* dst, const char* src, std::size_t size) {
  if (size == 0) return dst;
  std::size_t n = 0;
  if (src && size >= 2) {
    while (n + 1 < size && src[n]) {
      dst[n] = src[n];
      ++n;
    }
  }
  dst[n] = '\0';
  return dst;
}

char* zstrncat(char* dst, const char* src, std::size_t size) {
  std::size_t have = strnlen(dst, size);
  if (size == 0 || have + 1 >= size) return nullptr;
  char* start = dst + have;
  zstrncpy(start, src ? src : "", size - have);
  return start;
}

const char* zstr(const char* text) { return text && *text ? text : "''"; }

char* zstrdup(const char* text) {
  if (!text || !*text) return nullptr;
  return zmemdup(text, std::strlen(text));
}

char* zmemdup(const void* bytes, std::size_t len) {
  if (len == 0) return nullptr;
  char* copy = static_cast<char*>(KX_malloc(len + 1));
  if (!copy) return nullptr;
  std::memcpy(copy, bytes, len);
  copy[len] = '\0';
  return copy;
}

int zstrcmp(const char* a, const char* b) { return std::strcmp(a ? a : "", b ? b : ""); }

const char* strXstr(const char* text, const char* pattern) {
  if (!text || !pattern || !*pattern) return nullptr;
  for (const char* start = text; *start; ++start) {
    std::size_t i = 0;
    for (; pattern[i]; ++i) {
      unsigned char t = static_cast<unsigned char>(start[i]);
      if (!t) return nullptr;  // the text ended: no later start can match either
      if (((t ^ static_cast<unsigned char>(pattern[i])) & ~0x20u) != 0) break;
    }
    if (!pattern[i]) return start;
  }
  return nullptr;
}

char* str2lower(char* out, std::size_t size, const char* text) {
  if (size == 0) return out;
  std::size_t n = 0;
  if (text) {
    for (; n + 1 < size && text[n]; ++n) {
      char c = text[n];
      out[n] = c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
    }
  }
  out[n] = '\0';
  return out;
}

// ---------------------------------------------------------------------------
// Formatting
// ---------------------------------------------------------------------------

namespace {

constexpr std::array<const char*, 12> kMonths = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                                 "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

char time2a_buf[32];
char ksep_bufs[8][32];
unsigned ksep_next;

int hex_value(unsigned char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

bool is_mac_separator(char c) { return c == ':' || c == '.' || c == '-'; }

}  // namespace

const char* time2a(std::uint32_t seconds) {
  std::snprintf(time2a_buf, sizeof time2a_buf, "%02u:%02u:%02u",
                static_cast<unsigned>(seconds / 3600), static_cast<unsigned>(seconds / 60 % 60),
                static_cast<unsigned>(seconds % 60));
  return time2a_buf;
}

const char* ull2a_ksep(std::uint64_t value) {
  char* buf = ksep_bufs[ksep_next];
  ksep_next = (ksep_next + 1) % 8;
  // 20 digits and 6 separators at most: the buffer is filled from its end.
  char* p = buf + sizeof ksep_bufs[0] - 1;
  *p = '\0';
  int digits = 0;
  do {
    if (digits > 0 && digits % 3 == 0) *--p = ',';
    *--p = static_cast<char>('0' + value % 10);
    value /= 10;
    ++digits;
  } while (value);
  return p;
}

int mon_a2b(const char* text) {
  if (!text) return 1;
  for (std::size_t i = 0; i < kMonths.size(); ++i) {
    if (std::strcmp(text, kMonths[i]) == 0) return static_cast<int>(i) + 1;
  }
  return 1;
}

const char* mon_b2a(int month) {
  if (month < 1 || month > 12) return "???";
  return kMonths[static_cast<std::size_t>(month - 1)];
}

std::time_t file_timestamp(const char* path) {
  struct stat st;
  if (!path || stat(path, &st) != 0) return 0;
  return st.st_mtime;
}

int maccmp(const char* mac, const char* other) {
  if (!mac) return 1;
  if (mac[std::strspn(mac, "0123456789ABCDEFabcdef:.-")] != '\0') return 1;
  const char* o = other;
  int digits = 0;
  for (const char* m = mac; *m; ++m) {
    if (is_mac_separator(*m)) continue;
    ++digits;
    if (!o) continue;  // validating mac alone
    if (is_mac_separator(*o)) ++o;
    int theirs = hex_value(static_cast<unsigned char>(*o));
    if (theirs < 0 || theirs != hex_value(static_cast<unsigned char>(*m))) return 1;
    ++o;
  }
  if (o) return *o ? 1 : 0;
  return digits == 12 ? 0 : 1;
}

char* mask_pass_values(char* out, std::size_t size, const char* text) {
  zstrncpy(out, text, size);
  for (char* p = out; (p = strcasestr(p, "pass=")) != nullptr;) {
    p += 5;
    while (*p != '\0' && *p != ' ') *p++ = '*';
  }
  return out;
}
