// Fuzz target for the text converters and the reference decoder. The first three
// bytes choose the source and target encodings and an output size; the rest is
// the text. Beside the sanitizers' checks (every output buffer is a heap block of
// exactly the size passed), it checks the converters' promises: counted sizes
// match, short outputs are prefixes of whole characters, decoded code points
// stay in range, and conversions that must round-trip do.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "core/lib/charset.h"
#include "core/lib/kx_alloc.h"
#include "fuzz/fuzz_max_len.h"
#include "webui/http_server.h"
#include "webui/xml_escape_print.h"

// The longest text converted is a request body (the JSON import), behind the
// three choice bytes.
BRV_FUZZ_MAX_LEN(3 + WS_REQUEST_BUFFER_LIMIT)

namespace {

[[noreturn]] void fail(const char* what) {
  std::fprintf(stderr, "charset_fuzz: %s\n", what);
  std::abort();
}

void check(bool ok, const char* what) {
  if (!ok) fail(what);
}

std::size_t terminator(int charset) { return charset == 3 || charset == 4 ? 2 : 1; }

// The converted text (bytes before the terminator) through an exact heap block.
std::string convert(const std::string& text, int from, int to, std::size_t size) {
  std::string src = text + std::string(4, '\0');
  char* out = static_cast<char*>(std::malloc(size ? size : 1));
  int n = brv_lib_charset_to_charset(src.data(), out, size, from, to);
  check(n >= 0, "negative length");
  std::size_t len = static_cast<std::size_t>(n);
  if (size >= terminator(to)) {
    check(len + terminator(to) <= size, "length beyond the output");
    for (std::size_t i = 0; i < terminator(to); ++i) check(out[len + i] == 0, "not terminated");
  } else {
    check(len == 0, "text in an output without room for the terminator");
  }
  std::string result(out, len);
  std::free(out);
  return result;
}

std::string convert_full(const std::string& text, int from, int to) {
  std::string src = text + std::string(4, '\0');
  int count = brv_lib_charset_to_charset_count(src.data(), from, to);
  int len = -1;
  char* out = brv_lib_charset_to_charset_alloc(src.data(), &len, from, to);
  check(out != nullptr, "allocation failed");
  check(len >= 0 && static_cast<std::size_t>(len) + terminator(to) == static_cast<std::size_t>(count),
        "count and converted length disagree");
  std::string result(out, static_cast<std::size_t>(len));
  KX_free(out);
  return result;
}

// Strictly valid UTF-8 without NUL: shortest forms, no surrogates, in range.
bool strict_utf8(const std::string& s) {
  const auto* p = reinterpret_cast<const unsigned char*>(s.data());
  std::size_t n = s.size();
  for (std::size_t i = 0; i < n;) {
    unsigned c = p[i];
    if (c == 0) return false;
    if (c < 0x80) {
      ++i;
      continue;
    }
    std::size_t follow;
    std::uint32_t cp;
    if (c >= 0xC2 && c <= 0xDF) {
      follow = 1;
      cp = c & 0x1F;
    } else if (c >= 0xE0 && c <= 0xEF) {
      follow = 2;
      cp = c & 0x0F;
    } else if (c >= 0xF0 && c <= 0xF4) {
      follow = 3;
      cp = c & 0x07;
    } else {
      return false;
    }
    if (i + follow >= n) return false;
    for (std::size_t k = 1; k <= follow; ++k) {
      if ((p[i + k] & 0xC0) != 0x80) return false;
      cp = cp << 6 | (p[i + k] & 0x3F);
    }
    if ((follow == 2 && cp < 0x800) || (follow == 3 && cp < 0x10000) || cp > 0x10FFFF ||
        (cp >= 0xD800 && cp <= 0xDFFF))
      return false;
    i += follow + 1;
  }
  return true;
}

void fuzz_encodings(const std::string& text, int from, int to, std::size_t size) {
  std::string src = text + std::string(4, '\0');
  // Every decoder stays in range and moves forward.
  const char* cursor = src.data();
  while (std::uint32_t cp = brv_lib_charset_get(&cursor, from)) {
    check(cp <= BRV_MAX_CODE_POINT, "code point out of range");
    check(cursor <= src.data() + text.size() + 2, "cursor past the text");
  }

  std::string full = convert_full(text, from, to);
  check(convert(text, from, to, full.size() + terminator(to)) == full, "exact size differs");
  std::string part = convert(text, from, to, size);
  check(full.compare(0, part.size(), part) == 0, "short output is not a prefix");

  // Back and forth through UTF-8 gives the same text again.
  if (to != BRV_CHARSET_LATIN1_REF) {
    check(convert_full(convert_full(full, to, 2), 2, to) == full, "round trip through UTF-8");
  } else {
    // A literal "&#" in the text cannot be told from a reference, and U+10FFFF is
    // read but written as '~'; without those, encoding 1 gives the text back.
    std::string a = convert_full(text, from, 2);
    if (a.find('&') == std::string::npos && a.find("\xF4\x8F\xBF\xBF") == std::string::npos) {
      check(convert_full(full, 1, 2) == a, "encoding 1 does not give the text back");
    }
  }

  // Valid UTF-8 survives UTF-16 and, without '&' and U+10FFFF, encoding 1.
  std::string head = text.substr(0, text.find('\0'));
  if (strict_utf8(head)) {
    check(convert_full(convert_full(head, 2, 3), 3, 2) == head, "UTF-16LE round trip");
    check(convert_full(convert_full(head, 2, 4), 4, 2) == head, "UTF-16BE round trip");
    if (head.find('&') == std::string::npos && head.find("\xF4\x8F\xBF\xBF") == std::string::npos) {
      check(convert_full(convert_full(head, 2, 1), 1, 2) == head, "encoding 1 round trip");
    }
  }
}

std::string latin1_to_utf8_sized(const std::string& text, std::size_t size, bool decode) {
  char* out = static_cast<char*>(std::malloc(size ? size : 1));
  int n = _latin1_to_utf8_buf(text.c_str(), out, size, decode);
  check(size == 0 ? n == 0 : static_cast<std::size_t>(n) < size, "latin1_to_utf8 overran");
  std::string result(out, size ? static_cast<std::size_t>(n) : 0);
  std::free(out);
  return result;
}

void fuzz_latin1(const std::string& text, std::size_t size) {
  // text is NUL-free here.
  char* out = static_cast<char*>(std::malloc(size ? size : 1));
  int n = _utf8_to_latin1(text.c_str(), out, size);
  check(size == 0 ? n == 0 : static_cast<std::size_t>(n) < size, "utf8_to_latin1 overran");
  if (size) {
    utf8_to_latin1_escape(text.c_str(), out, size);
    check(std::strlen(out) < size, "escape overran");
    utf8_to_latin1_escape_xml(text.c_str(), out, size);
    check(std::strlen(out) < size, "escape_xml overran");
  }
  std::free(out);
  (void)latin1_to_utf8_sized(text, size, false);
  (void)latin1_to_utf8_sized(text, size, true);

  // Latin-1 to UTF-8 and back is the identity; decoding only ever shrinks.
  char* utf8 = latin1_to_utf8(text.c_str());
  char* decoded = latin1_to_utf8_fulldecode(text.c_str());
  check(utf8 && decoded, "allocation failed");
  check(std::strlen(decoded) <= std::strlen(utf8), "decoding grew the text");
  if (text.find('&') == std::string::npos) check(std::strcmp(utf8, decoded) == 0, "decoded without '&'");
  char* back = utf8_to_latin1(utf8);
  check(back && text == back, "Latin-1 round trip");
  std::vector<char> esc(text.size() * 10 + 1);
  utf8_to_latin1_escape(utf8, esc.data(), esc.size());
  check(text == esc.data(), "escape of Latin-1 is not the identity");
  KX_free(back);
  KX_free(utf8);
  KX_free(decoded);

  // Valid UTF-8 without '&' comes back from its references.
  if (strict_utf8(text) && text.find('&') == std::string::npos) {
    std::vector<char> refs(text.size() * 10 + 1);
    utf8_to_latin1_escape(text.c_str(), refs.data(), refs.size());
    char* again = latin1_to_utf8_fulldecode(refs.data());
    check(again && text == again, "references do not decode back");
    KX_free(again);
  }

  // The reference decoder at each '&' with the room given.
  for (std::size_t at = text.find('&'); at != std::string::npos; at = text.find('&', at + 1)) {
    char buf[8];
    char* o = buf;
    std::size_t room = size % 8;
    const char* cursor = text.c_str() + at;
    int r = parse_entity(&o, &cursor, &room);
    if (r == 1) {
      check(*cursor == ';', "cursor not on the ';'");
      check(o > buf && o - buf <= 4 && room == size % 8 - static_cast<std::size_t>(o - buf) && room >= 1,
            "output or room wrong");
    } else {
      check(o == buf && cursor == text.c_str() + at && room == size % 8, "state changed without entity");
    }
  }

  static std::FILE* sink = std::fopen("/dev/null", "w");
  if (sink) {
    (void)XML_escape_fprint(sink, text.c_str(), static_cast<int>(size & 1));
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 3) return 0;
  int from = data[0] % 5;
  int to = data[1] % 5;
  std::size_t out_size = data[2];
  std::string text(reinterpret_cast<const char*>(data + 3), size - 3);
  fuzz_encodings(text, from, to, out_size);
  fuzz_latin1(text.substr(0, text.find('\0')), out_size);
  return 0;
}
