// Conversions between the internal text form (Latin-1 with "&#N;" references) and
// UTF-8, and the general converter between the five numbered encodings.
//
// Every reference reader here saturates its digit string, so that a long run of
// digits can neither wrap around to a small code point nor overflow; a value
// above the Unicode range reads as '~' (or, where the caller asked for entities
// only, as no entity at all).
#include "core/lib/charset.h"

#include <array>
#include <climits>
#include <cstdio>
#include <cstring>

#include "core/lib/kx_alloc.h"

namespace {

// Any digit string whose value passes the Unicode range stays at this value.
constexpr std::uint32_t kSaturated = BRV_MAX_CODE_POINT + 1;

using uchar = unsigned char;

// The range tests in this file compare with values from 0x80 up, which a plain char cannot hold
// where it is signed.
const uchar* bytes(const char* p) { return reinterpret_cast<const uchar*>(p); }

bool is_digit(uchar c) { return c >= '0' && c <= '9'; }

// The -1 for any other character, the terminator included, is what ends the digit scan.
int hex_digit(uchar c) {
  if (is_digit(c)) return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Reads digits of a reference in base 10 or 16 from p, saturating at kSaturated.
// Returns the position behind the digits; *value and *count are set.
const uchar* scan_reference_digits(const uchar* p, bool hex, std::uint32_t* value,
                                   std::size_t* count) {
  std::uint32_t v = 0;
  std::size_t n = 0;
  for (;; ++p, ++n) {
    int d = hex ? hex_digit(*p) : (is_digit(*p) ? *p - '0' : -1);
    if (d < 0) break;
    std::uint32_t base = hex ? 16 : 10;
    // v is clamped after each digit, so the next product starts from at most 0x10FFFF and fits 32
    // bits even in base 16. For "9999999" the seventh digit passes the limit, and v stays at
    // 1114112 however many digits follow.
    v = v >= kSaturated ? kSaturated : v * base + static_cast<std::uint32_t>(d);
    if (v > kSaturated) v = kSaturated;
  }
  *value = v;
  *count = n;
  return p;
}

// The decimal reference "&#N;" of a code point; returns its length (at most 12).
int format_reference(std::uint32_t cp, char* buf, std::size_t size) {
  return std::snprintf(buf, size, "&#%u;", static_cast<unsigned>(cp));
}

bool is_utf16(int charset) { return charset == BRV_CHARSET_UTF16LE || charset == BRV_CHARSET_UTF16BE; }

// Putting the unit together from single bytes makes the result independent of the alignment of the
// text and of the byte order of the processor.
std::uint32_t read_unit(const uchar* p, int charset) {
  return charset == BRV_CHARSET_UTF16LE ? static_cast<std::uint32_t>(p[0] | p[1] << 8)
                                        : static_cast<std::uint32_t>(p[0] << 8 | p[1]);
}

void write_unit(std::uint32_t unit, char* p, int charset) {
  uchar lo = static_cast<uchar>(unit & 0xFF);
  uchar hi = static_cast<uchar>(unit >> 8 & 0xFF);
  p[0] = static_cast<char>(charset == BRV_CHARSET_UTF16LE ? lo : hi);
  p[1] = static_cast<char>(charset == BRV_CHARSET_UTF16LE ? hi : lo);
}

int utf8_length(std::uint32_t cp) {
  if (cp < 0x80) return 1;
  if (cp < 0x800) return 2;
  if (cp <= 0xFFFF) return 3;
  return 4;
}

// Standard UTF-8 form of cp (at most 0x10FFFF) into out, which has room for it.
void write_utf8(std::uint32_t cp, char* out, int n) {
  if (n == 1) {
    out[0] = static_cast<char>(cp);
    return;
  }
  // Indexed by the length in bytes; entries 0 and 1 only fill the places below the two-byte form,
  // since one-byte characters have already returned.
  static constexpr std::array<uchar, 5> kLead = {0, 0, 0xC0, 0xE0, 0xF0};
  // Fills from the back, six bits to a byte. For 0x20AC and n = 3 this writes AC, then 82, and
  // leaves 2, which the lead mark turns into E2.
  for (int i = n - 1; i > 0; --i) {
    out[i] = static_cast<char>(0x80 | (cp & 0x3F));
    cp >>= 6;
  }
  out[0] = static_cast<char>(kLead[static_cast<std::size_t>(n)] | cp);
}

}  // namespace

// ---------------------------------------------------------------------------
// The five encodings
// ---------------------------------------------------------------------------

std::uint32_t brv_lib_charset_get(const char** cursor, int charset) {
  // A result of 0 ends the loop of each caller in this file, whether it stands for the end of the
  // text or for a sequence that cannot be read.
  const uchar* p = bytes(*cursor);
  switch (charset) {
    case BRV_CHARSET_8BIT:
      if (!p[0]) return 0;
      *cursor += 1;
      return p[0];

    case BRV_CHARSET_LATIN1_REF: {
      if (!p[0]) return 0;
      if (p[0] == '&' && p[1] == '#') {
        std::uint32_t value;
        std::size_t digits;
        const uchar* q = scan_reference_digits(p + 2, false, &value, &digits);
        // "&#0;" is not taken as a reference, because its value would look like the end of the
        // text. A reference that fails this test yields a plain '&', and its remaining characters
        // are then read one by one.
        if (digits > 0 && *q == ';' && value != 0) {
          *cursor += q + 1 - p;
          return value > BRV_MAX_CODE_POINT ? '~' : value;
        }
      }
      *cursor += 1;
      return p[0];
    }

    case BRV_CHARSET_UTF8: {
      uchar lead = p[0];
      if (lead < 0x80) {
        if (lead) *cursor += 1;
        return lead;
      }
      int follow;
      std::uint32_t value;
      if (lead >= 0xC0 && lead <= 0xDF) {
        follow = 1;
        value = lead & 0x1Fu;
      } else if (lead >= 0xE0 && lead <= 0xEF) {
        follow = 2;
        value = lead & 0x0Fu;
      } else if (lead >= 0xF0 && lead <= 0xF7) {
        follow = 3;
        value = lead & 0x07u;
      } else {
        return 0;  // a continuation byte or 0xF8-0xFF cannot start a character
      }
      for (int i = 1; i <= follow; ++i) {
        if (!p[i]) return 0;  // cut short by the end of the text
        // Each following byte adds six bits: E2 82 AC goes from 2 to 0x82 to 0x20AC.
        value = value << 6 | (p[i] & 0x3Fu);
      }
      *cursor += follow + 1;
      return value > BRV_MAX_CODE_POINT ? '~' : value;
    }

    case BRV_CHARSET_UTF16LE:
    case BRV_CHARSET_UTF16BE: {
      // The end is a whole unit of zero, so UTF-16 text needs a terminator of two bytes.
      std::uint32_t unit = read_unit(p, charset);
      if (!unit) return 0;
      if (unit >= 0xD800 && unit <= 0xDBFF) {
        // Reading ahead stays inside the text, since a non-zero unit has at least the terminator
        // behind it. D83D DE00 gives 0x10000 + 0xF400 + 0x200 = 0x1F600; a high surrogate without
        // its partner is returned as it stands.
        std::uint32_t low = read_unit(p + 2, charset);
        if (low >= 0xDC00 && low <= 0xDFFF) {
          *cursor += 4;
          return 0x10000 + ((unit & 0x3FF) << 10) + (low & 0x3FF);
        }
      }
      *cursor += 2;
      return unit;
    }

    default:
      return 0;
  }
}

char* brv_lib_charset_put(std::uint32_t cp, char* pos, const char* end, int charset) {
  // Each branch checks the room for the whole character before it writes, so a null result means
  // that nothing was written.
  std::size_t avail = end > pos ? static_cast<std::size_t>(end - pos) : 0;
  switch (charset) {
    case BRV_CHARSET_8BIT:
      if (avail < 1) return nullptr;
      *pos = static_cast<char>(cp <= 0xFF ? cp : '~');
      return pos + 1;

    case BRV_CHARSET_LATIN1_REF: {
      // 0xFF goes out as "&#255;" although it would fit one byte. brv_lib_charset_count uses the
      // same bounds and must change together with this test.
      if (cp > 0xFE && cp < BRV_MAX_CODE_POINT) {
        char ref[16];
        auto n = static_cast<std::size_t>(format_reference(cp, ref, sizeof ref));
        if (avail < n) return nullptr;
        std::memcpy(pos, ref, n);
        return pos + n;
      }
      if (avail < 1) return nullptr;
      *pos = static_cast<char>(cp <= 0xFE ? cp : '~');
      return pos + 1;
    }

    case BRV_CHARSET_UTF8: {
      if (cp > BRV_MAX_CODE_POINT) cp = '~';
      int n = utf8_length(cp);
      if (avail < static_cast<std::size_t>(n)) return nullptr;
      write_utf8(cp, pos, n);
      return pos + n;
    }

    case BRV_CHARSET_UTF16LE:
    case BRV_CHARSET_UTF16BE:
      if (cp > BRV_MAX_CODE_POINT) cp = '~';
      if (cp > 0xFFFF) {
        if (avail < 4) return nullptr;
        // The 20 bits left after the subtraction are split in halves: 0x1F600 gives 0xF600, hence
        // D83D and DE00.
        std::uint32_t v = cp - 0x10000;
        write_unit(0xD800 + (v >> 10), pos, charset);
        write_unit(0xDC00 + (v & 0x3FF), pos + 2, charset);
        return pos + 4;
      }
      if (avail < 2) return nullptr;
      write_unit(cp, pos, charset);
      return pos + 2;

    default:
      // An unknown target writes nothing but is no failure, so a conversion runs through the text
      // and produces an empty result.
      return pos;
  }
}

int brv_lib_charset_count(std::uint32_t cp, int charset) {
  // Must agree with brv_lib_charset_put case by case: the allocating converter sizes its block
  // from these counts, and a count too low would cut the text.
  switch (charset) {
    case BRV_CHARSET_8BIT:
      return 1;
    case BRV_CHARSET_LATIN1_REF: {
      if (cp <= 0xFE || cp >= BRV_MAX_CODE_POINT) return 1;
      char ref[16];
      return format_reference(cp, ref, sizeof ref);
    }
    case BRV_CHARSET_UTF8:
      return cp > BRV_MAX_CODE_POINT ? 1 : utf8_length(cp);
    case BRV_CHARSET_UTF16LE:
    case BRV_CHARSET_UTF16BE:
      return cp > 0xFFFF && cp <= BRV_MAX_CODE_POINT ? 4 : 2;
    default:
      return 0;
  }
}

int brv_lib_charset_to_charset_count(const char* text, int from, int to) {
  std::size_t total = is_utf16(to) ? 2 : 1;
  // Together with its own terminator this literal holds two zero bytes, so that a NULL text reads
  // as empty in UTF-16 too.
  const char* src = text ? text : "\0";
  while (std::uint32_t cp = brv_lib_charset_get(&src, from)) {
    total += static_cast<std::size_t>(brv_lib_charset_count(cp, to));
    if (total > INT_MAX) return INT_MAX;
  }
  return static_cast<int>(total);
}

int brv_lib_charset_to_charset(const char* text, char* out, std::size_t size, int from, int to) {
  std::size_t term = is_utf16(to) ? 2 : 1;
  // Not even the terminator fits, for example one byte for UTF-16; whatever room there is gets
  // cleared.
  if (size < term) {
    if (size) std::memset(out, 0, size);
    return 0;
  }
  // The terminator's bytes are held back here, so the final memset has room wherever the loop
  // stops.
  const char* end = out + size - term;
  char* pos = out;
  const char* src = text ? text : "\0";
  while (std::uint32_t cp = brv_lib_charset_get(&src, from)) {
    char* next = brv_lib_charset_put(cp, pos, end, to);
    // The first character that does not fit ends the text, even if a shorter one follows; a
    // reference or a multi-byte character is therefore never cut in the middle.
    if (!next) break;
    pos = next;
  }
  std::memset(pos, 0, term);
  return static_cast<int>(pos - out);
}

char* brv_lib_charset_to_charset_alloc(const char* text, int* length, int from, int to) {
  int need = brv_lib_charset_to_charset_count(text, from, to);
  char* block = static_cast<char*>(KX_malloc(static_cast<std::size_t>(need)));
  if (!block) return nullptr;
  // The size passed here includes the terminator, while the length handed to the caller does not.
  int len = brv_lib_charset_to_charset(text, block, static_cast<std::size_t>(need), from, to);
  if (length) *length = len;
  return block;
}

namespace {

// Walks the internal-form text in the stored form's code points (see
// brv_lib_charset_to_stored); false as soon as the sink refuses one.
template <typename Sink>
bool walk_stored(const char* text, Sink&& sink) {
  const char* src = text ? text : "";
  for (;;) {
    const char* before = src;
    const std::uint32_t cp = brv_lib_charset_get(&src, BRV_CHARSET_LATIN1_REF);
    if (cp == 0) return true;
    // Only a reference consumes more than one character. One that reads as 0xFE or less is kept as
    // written: "&#38;" stays five characters instead of becoming a bare '&' that could join the
    // following text into a new reference. A value above the Unicode range reads as '~' and so
    // keeps its digits too.
    if (src - before > 1 && cp <= 0xFE) {
      for (const char* p = before; p < src; ++p) {
        if (!sink(static_cast<uchar>(*p))) return false;
      }
    } else if (cp == '\r' || cp == '\n') {
      // A raw line break is replaced by its reference, "&#13;" or "&#10;", so that none reaches
      // the stored text.
      char ref[16];
      const int n = format_reference(cp, ref, sizeof ref);
      for (int i = 0; i < n; ++i) {
        if (!sink(static_cast<uchar>(ref[i]))) return false;
      }
    } else if (!sink(cp)) {
      return false;
    }
  }
}

}  // namespace

int brv_lib_charset_to_stored_count(const char* text, int to) {
  std::size_t total = is_utf16(to) ? 2 : 1;
  (void)walk_stored(text, [&](std::uint32_t cp) {
    total += static_cast<std::size_t>(brv_lib_charset_count(cp, to));
    // Returning false stops the walk as soon as the total no longer fits an int; the clamp below
    // then applies.
    return total <= INT_MAX;
  });
  return total > INT_MAX ? INT_MAX : static_cast<int>(total);
}

int brv_lib_charset_to_stored(const char* text, char* out, std::size_t size, int to) {
  std::size_t term = is_utf16(to) ? 2 : 1;
  if (size < term) {
    if (size) std::memset(out, 0, size);
    return 0;
  }
  const char* end = out + size - term;
  char* pos = out;
  (void)walk_stored(text, [&](std::uint32_t cp) {
    // Characters arrive here from the same walk that brv_lib_charset_to_stored_count uses, so a
    // buffer of the counted size takes the whole text.
    char* next = brv_lib_charset_put(cp, pos, end, to);
    if (next == nullptr) return false;
    pos = next;
    return true;
  });
  std::memset(pos, 0, term);
  return static_cast<int>(pos - out);
}

// ---------------------------------------------------------------------------
// UTF-8 to Latin-1
// ---------------------------------------------------------------------------

int _utf8_to_latin1(const char* text, char* out, std::size_t size) {
  if (size == 0) return 0;
  const uchar* p = bytes(text ? text : "");
  std::size_t n = 0;
  for (; *p && n + 1 < size; ++p) {
    uchar c = *p;
    if (c < 0x80) {
      out[n++] = static_cast<char>(c);
    } else if (c <= 0xBF) {
      // a continuation byte: its lead byte already stood for the character
    } else if ((c == 0xC2 || c == 0xC3) && (p[1] & 0xC0) == 0x80) {
      // The lead's low two bits become the top bits of the result: C3 A9 gives 0x30E9, cut to E9.
      // The loop moves on by one byte only, and the continuation byte is dropped on the next pass.
      out[n++] = static_cast<char>((c << 6 | (p[1] & 0x3F)) & 0xFF);
    } else {
      // One '~' stands for the whole character, since its continuation bytes are skipped: the
      // three bytes E2 82 AC give a single '~'.
      out[n++] = '~';
    }
  }
  out[n] = '\0';
  return static_cast<int>(n);
}

char* utf8_to_latin1(const char* text) {
  const char* src = text ? text : "";
  std::size_t size = std::strlen(src) + 1;  // Latin-1 is never longer than its UTF-8
  char* block = static_cast<char*>(KX_malloc(size));
  if (!block) return nullptr;
  int len = _utf8_to_latin1(src, block, size);
  // Giving back the unused tail is optional; if that fails, the larger block is returned with the
  // same text.
  char* fitted = static_cast<char*>(KX_realloc(block, static_cast<std::size_t>(len) + 1));
  return fitted ? fitted : block;
}

char* utf8_to_latin1_buf(const char* text, char* out, std::size_t size) {
  (void)_utf8_to_latin1(text, out, size);
  return out;
}

namespace {

// XML replacement of a character, NULL when it stands for itself.
const char* xml_replacement(std::uint32_t c) {
  switch (c) {
    case '"': return "&quot;";
    case '&': return "&amp;";
    case '<': return "&lt;";
    case '>': return "&gt;";
    default: return nullptr;
  }
}

// General UTF-8 decoding into Latin-1 with references; see utf8_to_latin1_escape.
char* utf8_escape(const char* text, char* out, std::size_t size, bool xml) {
  if (size == 0) return out;
  // n never exceeds limit, so the subtraction in emit cannot wrap and the terminator has its
  // place.
  const std::size_t limit = size - 1;
  std::size_t n = 0;
  // Continuation bytes still expected for the current character; value collects its bits until
  // this reaches 0.
  int pending = 0;
  std::uint32_t value = 0;
  // Writes a decoded character; false when it no longer fits, which ends the text.
  auto emit = [&](std::uint32_t cp) {
    char ref[16];
    // The replacement is chosen from the decoded character, so the '&' of a reference that emit
    // itself writes is not escaped again.
    const char* form = xml ? xml_replacement(cp) : nullptr;
    std::size_t len;
    if (form) {
      len = std::strlen(form);
    } else if (cp <= 0xFF) {
      ref[0] = static_cast<char>(cp);
      form = ref;
      len = 1;
    } else {
      len = static_cast<std::size_t>(format_reference(cp, ref, sizeof ref));
      form = ref;
    }
    if (len > limit - n) return false;
    std::memcpy(out + n, form, len);
    n += len;
    return true;
  };
  for (const uchar* p = bytes(text ? text : ""); *p; ++p) {
    uchar c = *p;
    if (c < 0x80) {
      // Plain ASCII abandons an unfinished sequence, which then leaves no trace in the output. A
      // new lead byte does the same by restarting the count.
      pending = 0;
      if (!emit(c)) break;
    } else if (c <= 0xBF) {
      if (!pending) continue;  // stray continuation byte
      value = value << 6 | (c & 0x3Fu);
      // The character is written only with its last byte: E2 82 AC ends at 0x20AC and goes out as
      // "&#8364;", while C3 A9 goes out as the single byte E9.
      if (--pending == 0 && !emit(value)) break;
    } else if (c <= 0xDF) {
      pending = 1;
      value = c & 0x1Fu;
    } else if (c <= 0xEF) {
      pending = 2;
      value = c & 0x0Fu;
    } else if (c <= 0xF7) {
      pending = 3;
      value = c & 0x07u;
    } else {
      pending = 4;
      value = 0;
    }
  }
  out[n] = '\0';
  return out;
}

}  // namespace

char* utf8_to_latin1_escape(const char* text, char* out, std::size_t size) {
  return utf8_escape(text, out, size, false);
}

char* utf8_to_latin1_escape_xml(const char* text, char* out, std::size_t size) {
  return utf8_escape(text, out, size, true);
}

// Works in place, which is possible because the write position never overtakes the read position.
// Only pairs that begin with C2 or C3 are joined; other bytes are copied unchanged, longer UTF-8
// sequences included.
void xml_utf8_to_latin1(char* buf, std::size_t* length) {
  std::size_t len = *length;
  std::size_t w = 0;
  for (std::size_t r = 0; r < len;) {
    uchar c = static_cast<uchar>(buf[r]);
    // The bound on r + 1 is needed because the text is measured by its length and need not end in
    // a zero byte.
    if ((c == 0xC2 || c == 0xC3) && r + 1 < len && (static_cast<uchar>(buf[r + 1]) & 0xC0) == 0x80) {
      buf[w++] = static_cast<char>((c << 6 | (buf[r + 1] & 0x3F)) & 0xFF);
      r += 2;
    } else {
      buf[w++] = buf[r++];
    }
  }
  // A terminator is written only if the text became shorter; at full length it would land behind
  // the caller's data. C3 A9 21 becomes E9 21 with a zero in the third byte.
  if (w < len) buf[w] = '\0';
  *length = w;
}

// ---------------------------------------------------------------------------
// Entities and Latin-1 to UTF-8
// ---------------------------------------------------------------------------

int get_named_entity(const char* text) {
  struct Named {
    const char* name;
    char ch;
  };
  static constexpr std::array<Named, 4> kNamed = {{{"quot", '"'}, {"amp", '&'}, {"lt", '<'}, {"gt", '>'}}};
  if (!text) return 0;
  for (const Named& e : kNamed) {
    // Setting bit 0x20 folds capitals to small letters, so "LT" matches "lt". The terminator
    // becomes 0x20, which occurs in no name, so the comparison cannot run past the end of the
    // text.
    std::size_t i = 0;
    while (e.name[i] && (static_cast<uchar>(text[i]) | 0x20) == static_cast<uchar>(e.name[i])) ++i;
    if (!e.name[i]) return e.ch;
  }
  return 0;
}

int putc_utf8(std::uint32_t cp, char* out, std::size_t room) {
  if (cp > BRV_MAX_CODE_POINT) return 0;
  int n = utf8_length(cp);
  // The extra byte is reserved for the terminator that the caller writes later. The negative
  // length tells "does not fit" apart from 0, which means "no such character".
  if (room < static_cast<std::size_t>(n) + 1) return -n;
  write_utf8(cp, out, n);
  return n;
}

int parse_entity(char** out, const char** cursor, std::size_t* room) {
  const char* amp = *cursor;
  // Without a ';' in the rest of the text there is no entity, and 0 leaves the cursor, output and
  // room untouched for the caller to copy the '&' literally.
  const char* semi = std::strchr(amp + 1, ';');
  if (!semi) return 0;
  std::uint32_t cp = 0;
  bool found = false;
  if (amp[1] == '#') {
    const uchar* p = bytes(amp + 2);
    bool hex = *p == 'x' || *p == 'X';
    if (hex) ++p;
    std::uint32_t value;
    std::size_t digits;
    const uchar* q = scan_reference_digits(p, hex, &value, &digits);
    // The digits must run right up to the first ';', so "&#12x;" is refused. Unlike the reference
    // reader in brv_lib_charset_get, this one also accepts the hexadecimal form: "&#x20AC;" gives
    // 0x20AC.
    if (digits > 0 && q == bytes(semi) && value <= BRV_MAX_CODE_POINT) {
      cp = value;
      found = true;
    }
  }
  if (!found) {
    int named = get_named_entity(amp + 1);
    if (!named) return 0;
    cp = static_cast<std::uint32_t>(named);
  }
  int n = putc_utf8(cp, *out, *room);
  // Returning before the three updates keeps the state of the caller consistent when the character
  // does not fit.
  if (n < 0) return n;
  *out += n;
  *room -= static_cast<std::size_t>(n);
  *cursor = semi;
  return 1;
}

int _latin1_to_utf8_buf(const char* text, char* out, std::size_t size, bool full_decode) {
  if (size == 0) return 0;
  // room counts the terminator as well, hence the loop condition of more than 1 and the need for
  // more than 2 before a two-byte character.
  std::size_t room = size;
  char* o = out;
  const char* p = text ? text : "";
  while (*p && room > 1) {
    uchar c = static_cast<uchar>(*p);
    if (c >= 0x80) {
      if (room <= 2) break;
      *o++ = static_cast<char>(c >> 6 | 0xC0);
      *o++ = static_cast<char>((c & 0x3F) | 0x80);
      room -= 2;
      ++p;
      continue;
    }
    if (full_decode && c == '&') {
      int r = parse_entity(&o, &p, &room);
      // The text ends before an entity that does not fit, so no part of it is written.
      if (r < 0) break;
      if (r > 0) {
        ++p;  // past the ';'
        continue;
      }
    }
    *o++ = static_cast<char>(c);
    --room;
    ++p;
  }
  *o = '\0';
  return static_cast<int>(o - out);
}

char* _latin1_to_utf8(const char* text, bool full_decode) {
  const char* src = text ? text : "";
  // Twice the length is enough even with decoding: a byte becomes at most two, and an entity takes
  // at least four characters, as in "&lt;", for at most four bytes.
  std::size_t size = 2 * std::strlen(src) + 1;
  char* block = static_cast<char*>(KX_malloc(size));
  if (!block) return nullptr;
  int len = _latin1_to_utf8_buf(src, block, size, full_decode);
  char* fitted = static_cast<char*>(KX_realloc(block, static_cast<std::size_t>(len) + 1));
  return fitted ? fitted : block;
}

// References such as "&#8364;" pass through unchanged here; only the fulldecode variants turn them
// into characters.
char* latin1_to_utf8(const char* text) { return _latin1_to_utf8(text, false); }

char* latin1_to_utf8_fulldecode(const char* text) { return _latin1_to_utf8(text, true); }

char* latin1_to_utf8_buf(const char* text, char* out, std::size_t size) {
  (void)_latin1_to_utf8_buf(text, out, size, false);
  return out;
}

char* latin1_to_utf8_buf_fulldecode(const char* text, char* out, std::size_t size) {
  (void)_latin1_to_utf8_buf(text, out, size, true);
  // With size 0 nothing is written, not even a terminator, and out comes back as it was.
  return out;
}
