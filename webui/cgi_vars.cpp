// Request variables (see cgi_vars.h): URL decoding, the constructor with its
// special names and request marks, the form and multipart decoders, and the
// sorted lookup.
//
// Debug lines show a variable's value only when it is not secret: the nonce,
// passwords (their fields arrive as "___" twins), authorization headers and
// raw bodies are shown as "****".
#include "webui/cgi_vars.h"

#include <algorithm>
#include <cstring>
#include <strings.h>

#include "core/lib/host_api.h"
#include "core/net/ipv4_util.h"
#include "core/lib/kx_alloc.h"
#include "core/lib/kx_strings.h"
#include "core/lib/kx_syslog.h"
#include "webui/cgi_nonce.h"

namespace {

// A writable empty text for values given as none.
char g_empty[1] = "";

// Gives 0 to 15, or -1 for any other character. The terminator gives -1 too, which keeps
// CGI_unescape from reading past the end of a text that stops within a "%hh".
int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The cast matters where char is signed: bytes from 0x80 up would be negative there, and a UTF-8
// letter at the edge of a value would be trimmed away.
bool is_blank_or_control(char c) { return static_cast<unsigned char>(c) <= ' '; }

// Cuts trailing blanks and control characters off in place and returns the
// text behind the leading ones.
char* trim(char* text) {
  std::size_t n = std::strlen(text);
  while (n > 0 && is_blank_or_control(text[n - 1])) --n;
  // Writes only when something is cut, so a text without trailing blanks stays untouched.
  if (text[n] != '\0') text[n] = '\0';
  while (*text != '\0' && is_blank_or_control(*text)) ++text;
  return text;
}

std::uint32_t source_of(const CgiVariable* v) { return v->flags & CGI_SRC_MASK; }

// What a debug line shows of a value: secret values not at all, and the
// secret items of a query inside a value (a URI, a Referer) masked.
const char* shown_value(const CgiVariable* v, char* buf, std::size_t size) {
  if ((v->flags & CGI_SECRET) != 0) return "****";
  // File data may hold zero bytes and be of any size, so only its byte count is shown.
  if (v->length != 0) {
    std::snprintf(buf, size, "(%zu bytes)", v->length);
    return buf;
  }
  cgi_mask_query(v->value, buf, size);
  return buf;
}

// Walks the links in arrival order, so the first of several equal header lines wins. It does
// without the sorted index, which every added variable discards.
CgiVariable* find_header_nocase(CgiVariable* list, const char* name) {
  for (CgiVariable* v = list; v != nullptr; v = v->next) {
    if (source_of(v) == CGI_SRC_HEADER && strcasecmp(v->name, name) == 0) return v;
  }
  return nullptr;
}

// The Referer is same-origin when it names no host at all, or exactly the
// request's Host followed by '/'.
bool referer_same_origin(const char* referer, const char* host) {
  const char* p = std::strstr(referer, "//");
  if (p == nullptr) return true;
  p += 2;
  std::size_t n = std::strlen(host);
  // The '/' test makes the host match in full: with the host "box", "//box/a" passes and
  // "//box2/a" does not.
  return std::strncmp(p, host, n) == 0 && p[n] == '/';
}

// Host and Referer may arrive in either order, so the comparison runs when one of them is added
// and the other is already listed. The marks go to the first element, whichever variable is being
// added.
void mark_origin(CgiVariable* list, const CgiVariable* added) {
  const bool is_referer = strcasecmp(added->name, "Referer") == 0;
  if (is_referer) list->flags |= CGI_HAS_REFERER;
  if (!is_referer && strcasecmp(added->name, "Host") != 0) return;
  const CgiVariable* host = find_header_nocase(list, "Host");
  const CgiVariable* referer = find_header_nocase(list, "Referer");
  if (host == nullptr || referer == nullptr) return;
  if (referer_same_origin(referer->value, host->value)) list->flags |= CGI_SAME_ORIGIN;
}

// Within one name the lower source number comes first, so a lookup without a source meets query
// (1) before body (2), header (4) and internal (8).
bool sorted_less(const CgiVariable* a, const CgiVariable* b) {
  int c = std::strcmp(a->name, b->name);
  if (c != 0) return c < 0;
  return source_of(a) < source_of(b);
}

// Builds the sorted array once and keeps it until cgi_add_var discards it. The argument must be
// the first element, since the others carry no index. When memory runs out the list stays as it
// was, and the next lookup tries again.
CgiVariable** build_sorted(CgiVariable* list) {
  CgiVarIndex* idx = list->index;
  if (idx == nullptr) return nullptr;
  if (idx->sorted != nullptr) return idx->sorted;
  auto** arr = static_cast<CgiVariable**>(KX_calloc(idx->count, sizeof(CgiVariable*)));
  if (arr == nullptr) return nullptr;
  auto** scratch = static_cast<CgiVariable**>(KX_calloc(idx->count, sizeof(CgiVariable*)));
  if (scratch == nullptr) {
    KX_free(arr);
    return nullptr;
  }
  std::uint32_t n = 0;
  for (CgiVariable* v = list; v != nullptr && n < idx->count; v = v->next) arr[n++] = v;
  // Stable, so that of several variables with the same name and source the
  // first to arrive is found: the server's own "Method" and "URI" come before
  // any header line a client names the same.
  CgiVariable** from = arr;
  CgiVariable** to = scratch;
  // Bottom-up merge sort: neighbouring sorted runs of this width are merged into the other array,
  // then the two arrays change roles. With 5 elements the widths are 1, 2 and 4; in the first pass
  // the fifth has no partner (mid and hi are both 5) and is just copied.
  for (std::uint32_t width = 1; width < n; width *= 2) {
    for (std::uint32_t lo = 0; lo < n; lo += 2 * width) {
      const std::uint32_t mid = std::min(lo + width, n);
      const std::uint32_t hi = std::min(lo + 2 * width, n);
      std::uint32_t a = lo;
      std::uint32_t b = mid;
      std::uint32_t o = lo;
      while (a < mid && b < hi) to[o++] = sorted_less(from[b], from[a]) ? from[b++] : from[a++];
      while (a < mid) to[o++] = from[a++];
      while (b < hi) to[o++] = from[b++];
    }
    std::swap(from, to);
  }
  // After an odd number of passes, as the three for 5 elements, the result lies in scratch and
  // must be moved to the array that is kept.
  if (from != arr) std::memcpy(arr, from, n * sizeof(CgiVariable*));
  KX_free(scratch);
  idx->sorted = arr;
  return arr;
}

// Binary search in the order of sorted_less. If "x" came by query and by body, source 0 gives the
// query's variable and source 2 the body's.
CgiVariable* sorted_find(CgiVariable* list, const char* name, std::uint32_t source) {
  CgiVariable** arr = build_sorted(list);
  if (arr == nullptr) return nullptr;
  const std::uint32_t n = list->index->count;
  // First element not less than (name, source).
  std::uint32_t lo = 0;
  std::uint32_t hi = n;
  while (lo < hi) {
    std::uint32_t mid = lo + (hi - lo) / 2;
    int c = std::strcmp(arr[mid]->name, name);
    if (c < 0 || (c == 0 && source_of(arr[mid]) < source)) {
      lo = mid + 1;
    } else {
      hi = mid;
    }
  }
  if (lo >= n || std::strcmp(arr[lo]->name, name) != 0) return nullptr;
  // The search may stop at the same name with a higher source, which does not satisfy a lookup for
  // one particular source.
  if (source != 0 && source_of(arr[lo]) != source) return nullptr;
  return arr[lo];
}

// Searches `needle` in [from, end).
char* find_bytes(char* from, const char* end, const char* needle, std::size_t n) {
  if (n == 0) return from;
  // The bytes searched may include zeros, where a text search would stop early. The length test
  // keeps the comparison from reading past the end.
  for (char* p = from; end - p >= static_cast<std::ptrdiff_t>(n); ++p) {
    if (*p == needle[0] && std::memcmp(p, needle, n) == 0) return p;
  }
  return nullptr;
}

// The closing line of a part: CR LF "--" boundary, then "--" or CR LF.
char* find_part_end(char* from, char* end, const char* boundary, std::size_t blen) {
  // Room for CR LF "--", the boundary and the two bytes after it, so that reading t[0] and t[1]
  // stays inside the body. A boundary of 10 characters needs 16 bytes.
  const std::size_t need = 4 + blen + 2;
  for (char* q = from; static_cast<std::size_t>(end - q) >= need; ++q) {
    if (q[0] != '\r' || q[1] != '\n' || q[2] != '-' || q[3] != '-') continue;
    if (std::memcmp(q + 4, boundary, blen) != 0) continue;
    const char* t = q + 4 + blen;
    // Data that holds the boundary followed by anything else does not end the part.
    if ((t[0] == '-' && t[1] == '-') || (t[0] == '\r' && t[1] == '\n')) return q;
  }
  return nullptr;
}

// name= and filename= of a Content-Disposition text, split in place.
void parse_disposition(char* text, char** name, char** file_name) {
  char* p = text;
  while (*p != '\0') {
    char* piece = p;
    while (*p != '\0' && *p != ',' && *p != ';') ++p;
    if (*p != '\0') *p++ = '\0';
    char* eq = std::strchr(piece, '=');
    // A piece without '=', such as the leading "form-data", carries nothing to keep.
    if (eq == nullptr) continue;
    while (*piece == ' ') ++piece;
    *eq = '\0';
    char* value = eq + 1;
    if (*value == '"') {
      ++value;
      std::size_t n = std::strlen(value);
      if (n > 0 && value[n - 1] == '"') value[n - 1] = '\0';
    }
    if (strcasecmp(piece, "name") == 0) {
      *name = value;
    } else if (strcasecmp(piece, "filename") == 0) {
      *file_name = value;
    }
  }
}

}  // namespace

// The name is compared as given, without decoding. That is why cgi_mask_query decodes a copy of it
// first.
bool cgi_name_is_secret(const char* name) {
  if (name == nullptr) return false;
  return std::strcmp(name, "@@") == 0 || std::strncmp(name, "___", 3) == 0 ||
         strXstr(name, "pass") != nullptr || strcasecmp(name, "Authorization") == 0 ||
         strcasecmp(name, "Proxy-Authorization") == 0 || strcasecmp(name, "Cookie") == 0;
}

// Only what follows the first '?' is searched for secret items; a text without one is copied
// whole.
void cgi_mask_query(const char* uri, char* out, std::size_t size) {
  if (size == 0) return;
  std::size_t o = 0;
  auto put = [&](const char* s, std::size_t n) {
    // Stopping one short of the size keeps room for the terminator, however many pieces are put.
    for (std::size_t i = 0; i < n && o + 1 < size; ++i) out[o++] = s[i];
  };
  const char* q = std::strchr(uri, '?');
  if (q == nullptr) {
    put(uri, std::strlen(uri));
    out[o] = '\0';
    return;
  }
  put(uri, static_cast<std::size_t>(q - uri) + 1);
  const char* p = q + 1;
  while (*p != '\0') {
    std::size_t piece = std::strcspn(p, "&;");
    const char* eq = static_cast<const char*>(std::memchr(p, '=', piece));
    if (eq != nullptr) {
      // The name is decoded in a copy because "@@" may be written as "%40%40"; the output keeps
      // the spelling of the original.
      char name[64];
      std::size_t nlen = static_cast<std::size_t>(eq - p);
      if (nlen >= sizeof name) nlen = sizeof name - 1;
      std::memcpy(name, p, nlen);
      name[nlen] = '\0';
      CGI_unescape(name);
      put(p, static_cast<std::size_t>(eq - p) + 1);
      if (cgi_name_is_secret(name)) {
        put("****", 4);
      } else {
        // The piece is counted from its name, so the name and '=' are taken off: for "x=12" that
        // leaves 4 - 2 = 2 characters.
        put(eq + 1, piece - static_cast<std::size_t>(eq + 1 - p));
      }
    } else {
      put(p, piece);
    }
    p += piece;
    if (*p != '\0') put(p++, 1);
  }
  out[o] = '\0';
}

std::size_t CGI_unescape(char* text) {
  if (text == nullptr) return 0;
  char* p = text;
  while (*p != '\0' && *p != '+' && *p != '%') ++p;
  // Nothing to decode, so the text has not been written to.
  if (*p == '\0') return static_cast<std::size_t>(p - text);
  // Decoding never lengthens the text, so the write position cannot overtake the read position.
  // "a%2Fb+c" becomes "a/b c" and gives 5; an incomplete "%4" at the end stays as it is.
  char* w = p;
  while (*p != '\0') {
    if (*p == '+') {
      *w++ = ' ';
      ++p;
    } else if (*p == '%' && hex_value(p[1]) >= 0 && hex_value(p[2]) >= 0) {
      *w++ = static_cast<char>(hex_value(p[1]) * 16 + hex_value(p[2]));
      p += 3;
    } else {
      *w++ = *p++;
    }
  }
  *w = '\0';
  return static_cast<std::size_t>(w - text);
}

// Everything that can fail comes before the element is linked, so a failure leaves the list as it
// was. The name and value texts may have been edited by then.
CgiVariable* cgi_add_var(CgiVariable** list, char* name, char* value, int length,
                         char* file_name, std::uint32_t flags) {
  if (list == nullptr || name == nullptr) return nullptr;
  if (value == nullptr) value = g_empty;
  bool secret = (flags & (CGI_RAW | CGI_SECRET)) != 0 || cgi_name_is_secret(name);
  CGI_unescape(name);

  std::size_t stored_length = 0;
  if (length == 0 && (flags & CGI_RAW) == 0) {
    // Header values are not URL-encoded, so a '+' or '%' in them has to stay.
    if ((flags & CGI_SRC_MASK) != CGI_SRC_HEADER) CGI_unescape(value);
    value = trim(value);
  } else if (length > 0) {
    stored_length = static_cast<std::size_t>(length);
  }

  if (std::strcmp(name, "_SUBMIT_") == 0) {
    char* eq = std::strchr(value, '=');
    // A click value without '=' has no name to take and adds nothing, just like an empty one.
    if (*value == '\0' || eq == nullptr) return nullptr;
    *eq = '\0';
    name = value;
    value = eq + 1;
  }
  while (std::strncmp(name, "___", 3) == 0) name += 3;
  if (*name == '|') ++name;
  // The name may be a different one by now, for instance taken out of a "_SUBMIT_" value, so it is
  // tested again. An earlier hit stays in force.
  secret = secret || cgi_name_is_secret(name);

  auto* v = static_cast<CgiVariable*>(KX_calloc(1, sizeof(CgiVariable)));
  if (v == nullptr) return nullptr;
  CgiVarIndex* idx = nullptr;
  // The first element also needs the index. It is allocated here so that a failure can still give
  // back the element.
  if (*list == nullptr) {
    idx = static_cast<CgiVarIndex*>(KX_calloc(1, sizeof(CgiVarIndex)));
    if (idx == nullptr) {
      KX_free(v);
      return nullptr;
    }
  }
  v->flags = flags | (secret ? CGI_SECRET : 0);
  v->name = name;
  v->value = value;
  v->file_name = file_name;
  v->length = stored_length;

  if (KX_debug_level.load() > 5) {
    char buf[512];
    KX_syslog(KX_LOG_DEBUG, "cgi[%s,%x]=%s", v->name, flags, shown_value(v, buf, sizeof buf));
  }

  if (idx != nullptr) {
    v->index = idx;
    idx->count = 1;
    idx->last = v;
    *list = v;
  } else {
    idx = (*list)->index;
    idx->last->next = v;
    idx->last = v;
    ++idx->count;
    // The sorted array lacks the new element, so it is dropped and the next lookup builds it anew.
    KX_free(idx->sorted);
    idx->sorted = nullptr;
  }

  const std::uint32_t source = flags & CGI_SRC_MASK;
  // Only a text item of the query or body can set a nonce mark; a header line or internal variable
  // named "@@" sets none. The mark records which of the two carried it, so a lookup can insist on
  // one of them.
  if (file_name == nullptr && stored_length == 0 && std::strcmp(v->name, "@@") == 0 &&
      (source == CGI_SRC_BODY || source == CGI_SRC_QUERY) && cgi_nonce_matches(v->value)) {
    (*list)->flags |= source == CGI_SRC_BODY ? CGI_NONCE_BODY : CGI_NONCE_QUERY;
  }
  // The flags are compared as a whole, so a header added with a further flag such as CGI_RAW does
  // not take part in the origin marks.
  if (flags == CGI_SRC_HEADER) mark_origin(*list, v);
  return v;
}

CgiVariable* CGI_add_variable(CgiVariable** list, char* name, char* value, std::uint32_t flags) {
  return cgi_add_var(list, name, value, 0, nullptr, flags);
}

CgiVariable* CGI_add_file(CgiVariable** list, char* name, char* data, std::size_t length,
                          char* file_name) {
  CGI_unescape(file_name);
  // The constructor takes the length as an int, so larger sizes are capped at the highest value.
  // An empty file passes 0 and ends up with length 0, recognisable as a file only by its file
  // name.
  int n = length > 0x7fffffff ? 0x7fffffff : static_cast<int>(length);
  return cgi_add_var(list, name, data, n, file_name, CGI_SRC_BODY);
}

void CGI_load_variables(CgiVariable** list, char* text, std::uint32_t source) {
  if (text == nullptr) return;
  char* p = text;
  while (*p != '\0') {
    char* piece = p;
    while (*p != '\0' && *p != '&' && *p != ';' && *p != '\r' && *p != '\n') ++p;
    char* end = p;
    if (*p != '\0') *p++ = '\0';
    // Skips the gap between adjoining separators: "a=1&&b&c=2" adds a and c, the lone b having no
    // '='.
    if (end == piece) continue;
    char* eq = std::strchr(piece, '=');
    if (eq == nullptr) continue;
    *eq = '\0';
    (void)cgi_add_var(list, piece, eq + 1, 0, nullptr, source);
  }
}

// Works inside the body: header lines are terminated at their CR, data at the CR before the next
// boundary. The variables point into it, so the body must outlive the list.
char* CGI_decode_mime(CgiVariable** list, const char* boundary, char* body, std::size_t length) {
  if (list == nullptr || boundary == nullptr || *boundary == '\0' || body == nullptr) return nullptr;
  const std::size_t blen = std::strlen(boundary);
  char* const end = body + length;
  char* p = body;
  // The body has to open with the boundary line; any text ahead of it makes the whole body
  // malformed.
  if (length < 2 + blen + 2 || std::memcmp(p, "--", 2) != 0 || std::memcmp(p + 2, boundary, blen) != 0 ||
      std::memcmp(p + 2 + blen, "\r\n", 2) != 0) {
    return nullptr;
  }
  p += 2 + blen + 2;
  for (;;) {
    char* disposition = nullptr;
    for (;;) {
      char* eol = find_bytes(p, end, "\r\n", 2);
      if (eol == nullptr) return nullptr;
      // An empty line ends the part's header lines, and the data starts right behind it.
      if (eol == p) {
        p += 2;
        break;
      }
      // 21 is the length of the compared text. Other header lines are passed over, and a repeated
      // disposition replaces the earlier one.
      if (eol - p >= 21 && strncasecmp(p, "Content-Disposition: ", 21) == 0) disposition = p + 21;
      *eol = '\0';
      p = eol + 2;
    }
    if (disposition == nullptr) return nullptr;
    char* name = nullptr;
    char* file_name = nullptr;
    parse_disposition(disposition, &name, &file_name);
    if (name == nullptr) return nullptr;

    char* q = find_part_end(p, end, boundary, blen);
    if (q == nullptr) return nullptr;
    *q = '\0';
    const std::size_t data_len = static_cast<std::size_t>(q - p);
    // Form-data is not URL-encoded, so a text part goes in with length -1 and keeps every '+', '%'
    // and outer blank.
    if (file_name != nullptr) {
      (void)CGI_add_file(list, name, p, data_len, file_name);
    } else {
      (void)cgi_add_var(list, name, p, -1, nullptr, CGI_SRC_BODY);
    }
    char* after = q + 4 + blen;
    if (after[0] == '-' && after[1] == '-') {
      after += 2;
      // Exactly one CR LF may follow the closing boundary. Otherwise the result is none, although
      // all parts have been added by then.
      if (end - after == 2 && after[0] == '\r' && after[1] == '\n') return end;
      return nullptr;
    }
    p = after + 2;
  }
}

void CGI_load_multipart(CgiVariable** list, char* content_type, char* body, std::size_t length) {
  char* boundary = nullptr;
  if (content_type != nullptr) {
    char* p = content_type;
    while (*p != '\0') {
      char* piece = p;
      while (*p != '\0' && std::strchr(" ,;\r\n", *p) == nullptr) ++p;
      if (*p != '\0') *p++ = '\0';
      char* eq = std::strchr(piece, '=');
      // Takes the first piece named by the 8 letters of "boundary": "multipart/form-data;
      // boundary=Xy" gives "Xy". Without one the decoder refuses the body and the warning below is
      // logged.
      if (boundary == nullptr && eq != nullptr && eq - piece == 8 &&
          strncasecmp(piece, "boundary", 8) == 0) {
        boundary = eq + 1;
      }
    }
  }
  char* end = CGI_decode_mime(list, boundary, body, length);
  if (end == nullptr || end != body + length) KX_syslog(KX_LOG_WARN, "malformed form-data");
}

void CGI_free_vars(CgiVariable** list) {
  if (list == nullptr || *list == nullptr) return;
  // The index hangs on the first element, so it must be fetched before that element is freed.
  CgiVarIndex* idx = (*list)->index;
  for (CgiVariable* v = *list; v != nullptr;) {
    CgiVariable* next = v->next;
    KX_free(v);
    v = next;
  }
  if (idx != nullptr) {
    KX_free(idx->sorted);
    KX_free(idx);
  }
  *list = nullptr;
}

// Needs the first element of the list, which holds both the index and the request marks.
CgiVariable* CGI_var_get_from(const char* name, CgiVariable* list, std::uint32_t flags) {
  if (list == nullptr || name == nullptr) return nullptr;
  const std::uint32_t source = flags & CGI_SRC_MASK;
  if (build_sorted(list) == nullptr) return nullptr;
  CgiVariable* found = sorted_find(list, name, source);
  // The index is sorted by exact spelling, so "host" does not meet "Host" there. The slower scan
  // runs only for header lookups that found nothing.
  if (found == nullptr && source == CGI_SRC_HEADER) found = find_header_nocase(list, name);
  if (KX_debug_level.load() > 10) {
    char buf[512];
    KX_syslog(KX_LOG_DEBUG, "get(%s,%x)=>%s", name, flags,
              found != nullptr ? shown_value(found, buf, sizeof buf) : "n/a");
  }
  const std::uint32_t demanded = flags & (CGI_NONCE_QUERY | CGI_NONCE_BODY);
  // Only a variable that exists can be refused; a missing one gives none without the warning.
  if (found != nullptr && demanded != 0 && (list->flags & demanded) == 0) {
    const char* addr = KX_getenv("REMOTE_ADDR");
    KX_syslog(KX_LOG_WARN, "request%s%s without required nonce (var: %s); possible CSRF attack!",
              addr != nullptr ? " from " : "", addr != nullptr ? addr : "", name);
    return nullptr;
  }
  return found;
}

CgiVariable* CGI_var_get(const char* name, CgiVariable* list) {
  return CGI_var_get_from(name, list, 0);
}

const char* CGI_var_getvalue_from(const char* name, CgiVariable* list, std::uint32_t flags) {
  const CgiVariable* v = CGI_var_get_from(name, list, flags);
  // A variable that came without a value gives an empty text here; none means it is missing or was
  // refused.
  return v != nullptr ? v->value : nullptr;
}

const char* CGI_var_getvalue(const char* name, CgiVariable* list) {
  return CGI_var_getvalue_from(name, list, 0);
}

const char* CGI_var_getvalue0_from(const char* name, CgiVariable* list, std::uint32_t flags) {
  const char* v = CGI_var_getvalue_from(name, list, flags);
  return v != nullptr && *v != '\0' ? v : nullptr;
}

const char* CGI_var_getvalue0(const char* name, CgiVariable* list) {
  return CGI_var_getvalue0_from(name, list, 0);
}
