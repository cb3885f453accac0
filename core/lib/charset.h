// Text conversion of the agent module: the parameter store keeps its values as
// Latin-1 with numeric character references ("&#8364;") for everything else, the
// files, the web UI and the panel speak UTF-8 or UTF-16. This header has the
// Latin-1/UTF-8 converters with reference and entity decoding, and the general
// converter between the five numbered encodings.
//
// Conversions into a caller's buffer never write more than the size given,
// terminator included; they stop early (at a whole character) and terminate when
// the room runs out. Allocated results come from the tracked allocator.
#pragma once

#include <cstddef>
#include <cstdint>

// ---------------------------------------------------------------------------
// The five encodings, by the numbers the settings and callers use
// ---------------------------------------------------------------------------
enum BrvCharset : int {
  BRV_CHARSET_8BIT = 0,        // one byte per code point 0-255
  BRV_CHARSET_LATIN1_REF = 1,  // bytes 1-254 themselves, anything else "&#%u;"
  BRV_CHARSET_UTF8 = 2,
  BRV_CHARSET_UTF16LE = 3,     // 16-bit units with surrogate pairs
  BRV_CHARSET_UTF16BE = 4,
};

// Largest code point; references above it decode as '~'.
inline constexpr std::uint32_t BRV_MAX_CODE_POINT = 0x10FFFF;

// Next code point of a text in an encoding (0 at its end, or where the text stops
// being valid UTF-8); the cursor advances past it, and stays put at the end.
// Encoding 1 reads "&#N;" (N decimal, not 0) as N; UTF-16 pairs are combined,
// lone surrogates returned as they are. An unknown encoding gives 0. A UTF-16
// text must end in a zero unit on a unit boundary: bytes taken by their count
// must be even in number and followed by two zero bytes.
[[nodiscard]] std::uint32_t brv_lib_charset_get(const char** cursor, int charset);

// Writes one code point at `pos` when its whole form fits before `end`; returns
// the position behind it, or NULL (nothing written) when it does not fit. A code
// point that the encoding cannot hold is written as '~'. An unknown encoding
// writes nothing and returns `pos`.
[[nodiscard]] char* brv_lib_charset_put(std::uint32_t cp, char* pos, const char* end, int charset);

// Bytes that brv_lib_charset_put writes for a code point (0 for an unknown encoding).
[[nodiscard]] int brv_lib_charset_count(std::uint32_t cp, int charset);

// Bytes the converted text needs, terminator (1, or 2 for UTF-16) included.
[[nodiscard]] int brv_lib_charset_to_charset_count(const char* text, int from, int to);

// Converts as far as the text is valid and whole characters fit; always
// terminates (two zero bytes for a UTF-16 target, when size allows). Returns the
// bytes written before the terminator.
int brv_lib_charset_to_charset(const char* text, char* out, std::size_t size, int from, int to);

// The converted text in a tracked block of exactly the counted size; its length
// (without terminator) through `length` when given. NULL when memory runs out.
[[nodiscard]] char* brv_lib_charset_to_charset_alloc(const char* text, int* length, int from,
                                                     int to);

// The internal form into the encoding of a stored file (the configuration file
// holds its values in UTF-8, one per line), so that loading the file gives the
// text back as it was. A reference to a character that the internal form holds
// as a byte ("&#34;", "&#10;", "&#233;") is written as the reference itself:
// decoded, it would load as the bare byte, and a quote, backslash or blank is
// syntax in a record line where the reference was text. A raw CR or LF is
// written as its reference, since it would end the line. Everything else
// converts as brv_lib_charset_to_charset does. The count includes the
// terminator.
[[nodiscard]] int brv_lib_charset_to_stored_count(const char* text, int to);
int brv_lib_charset_to_stored(const char* text, char* out, std::size_t size, int to);

// ---------------------------------------------------------------------------
// UTF-8 to Latin-1
// ---------------------------------------------------------------------------

// Copies ASCII, folds C2/C3 sequences into their Latin-1 byte, writes '~' for
// any other sequence, skips stray continuation bytes. At most size - 1 bytes;
// returns the length written. NULL reads as the empty text.
int _utf8_to_latin1(const char* text, char* out, std::size_t size);
// Tracked copy shrunk to fit; NULL when memory runs out.
[[nodiscard]] char* utf8_to_latin1(const char* text);
// _utf8_to_latin1 into the caller's buffer; returns out.
char* utf8_to_latin1_buf(const char* text, char* out, std::size_t size);

// Full UTF-8 decoding: code points up to 255 as one byte, others as "&#%u;";
// ends where a reference no longer fits. Returns out.
char* utf8_to_latin1_escape(const char* text, char* out, std::size_t size);
// As utf8_to_latin1_escape, and '"' '&' '<' '>' written as XML entities.
char* utf8_to_latin1_escape_xml(const char* text, char* out, std::size_t size);

// In place: folds the two-byte sequences C2/C3 of `buf` into Latin-1 bytes and
// lowers *length accordingly. Nothing past *length is read or written.
void xml_utf8_to_latin1(char* buf, std::size_t* length);

// ---------------------------------------------------------------------------
// Entities and Latin-1 to UTF-8
// ---------------------------------------------------------------------------

// The character of "quot", "amp", "lt" or "gt" at the start of `text` (the text
// behind a '&'; letter case ignored), else 0.
[[nodiscard]] int get_named_entity(const char* text);

// Writes the UTF-8 form of a code point (1-4 bytes) when room holds it plus one
// byte for the caller's terminator. Returns the bytes written, -n when the n-byte
// form does not fit, 0 above 0x10FFFF.
int putc_utf8(std::uint32_t cp, char* out, std::size_t room);

// At a '&': decodes "&#N;", "&#xH;" (up to 0x10FFFF, digits ending exactly at
// the first ';') or a named entity. On success writes the character at *out,
// advances *out, lowers *room, leaves *cursor on the ';' and returns 1. Returns 0
// when there is no entity (nothing changed), negative when it does not fit.
int parse_entity(char** out, const char** cursor, std::size_t* room);

// Latin-1 to UTF-8 into the caller's buffer; with full_decode, references and
// named entities are decoded. Returns the length written; always terminated.
int _latin1_to_utf8_buf(const char* text, char* out, std::size_t size, bool full_decode);
// Tracked copy shrunk to fit; NULL when memory runs out.
[[nodiscard]] char* _latin1_to_utf8(const char* text, bool full_decode);
[[nodiscard]] char* latin1_to_utf8(const char* text);
[[nodiscard]] char* latin1_to_utf8_fulldecode(const char* text);
char* latin1_to_utf8_buf(const char* text, char* out, std::size_t size);
char* latin1_to_utf8_buf_fulldecode(const char* text, char* out, std::size_t size);
