// The agent module's small text library: quoted value tokens with backslash
// escapes and their writer (the syntax of record lines), bounded and NULL-tolerant
// string copies, a case-blind substring search, and number, time and MAC helpers.
//
// Copies that these functions allocate come from the tracked allocator and belong
// to the caller. The static result buffers are not locked: only the module task
// uses them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <ctime>

struct dynbuf;

// ---------------------------------------------------------------------------
// Value tokens
// ---------------------------------------------------------------------------

// Reads one value token from `text` into `out` (at most size - 1 characters,
// always terminated when size > 0). Outside double quotes a blank or control
// character ends the token and is not consumed; a double quote toggles quoting
// and is dropped; '\' takes the next character literally, with \n and \r giving
// LF and CR. Returns the number of text characters consumed, quotes and
// backslashes included.
int tokcpy(char* out, const char* text, std::size_t size);

// tokcpy into a tracked copy of at most `size` characters, shrunk to fit. The
// result gets the copy, or NULL when the token is empty. When memory runs out the
// result is left unchanged and 0 is returned.
int ztokdup2(char** result, const char* text, std::size_t size);

// The ztokdup2 copy itself; NULL for an empty token or when memory runs out.
[[nodiscard]] char* ztokdup(const char* text, std::size_t size);

// Writes the text between double quotes, with backslash, quote, CR and LF written
// as \\, \", \r and \n, so that tokcpy reads the same text back. escape_print
// returns the number of characters written (negative on a stream error);
// escape_print_dynbuf appends and returns the result of its last append.
int escape_print(std::FILE* stream, const char* text);
int escape_print_dynbuf(dynbuf* buf, const char* text);

// ---------------------------------------------------------------------------
// Bounded and NULL-tolerant strings
// ---------------------------------------------------------------------------

// Copies at most size - 1 characters and terminates; a NULL source or a size
// below 2 gives an empty destination (nothing is written for size 0). Returns dst.
char* zstrncpy(char* dst, const char* src, std::size_t size);

// Copies text into out (size bytes) with every value that follows "pass="
// (any case) overwritten with '*' up to the next blank, for log lines that
// show agent configuration texts. Returns out.
char* mask_pass_values(char* out, std::size_t size, const char* text);

// Appends at most size - strlen(dst) - 1 characters and terminates. Returns the
// start of the appended part, or NULL (nothing appended) when dst already holds
// size - 1 characters or more.
char* zstrncat(char* dst, const char* src, std::size_t size);

// The text, or "''" for NULL or an empty text (for log lines).
[[nodiscard]] const char* zstr(const char* text);

// Tracked copy; NULL for NULL, an empty text, or when memory runs out.
[[nodiscard]] char* zstrdup(const char* text);

// Tracked copy of `len` bytes with a NUL behind them; NULL for length 0.
[[nodiscard]] char* zmemdup(const void* bytes, std::size_t len);

// strcmp with NULL read as the empty text.
[[nodiscard]] int zstrcmp(const char* a, const char* b);

// First position of `pattern` (not empty) in `text`, comparing characters as
// equal when they differ at most in bit 0x20 (letters regardless of case). The
// end of the text matches nothing. NULL when there is no match.
[[nodiscard]] const char* strXstr(const char* text, const char* pattern);
[[nodiscard]] inline char* strXstr(char* text, const char* pattern) {
  return const_cast<char*>(strXstr(static_cast<const char*>(text), pattern));
}

// Lower-case copy (ASCII letters) of at most size - 1 characters; returns out.
char* str2lower(char* out, std::size_t size, const char* text);

// ---------------------------------------------------------------------------
// Formatting
// ---------------------------------------------------------------------------

// "HH:MM:SS" of a number of seconds; hours are not wrapped (360000 gives
// "100:00:00"). One static buffer, overwritten by each call.
[[nodiscard]] const char* time2a(std::uint32_t seconds);

// Decimal text with ',' between groups of three digits ("1,234,567"). Eight
// static buffers are used in turn, so eight results can be used together.
[[nodiscard]] const char* ull2a_ksep(std::uint64_t value);

// Month number 1-12 of "Jan".."Dec" (exact, case-sensitive); 1 for anything else.
[[nodiscard]] int mon_a2b(const char* text);
// "Jan".."Dec" for 1-12, "???" for any other number.
[[nodiscard]] const char* mon_b2a(int month);

// Modification time of a file; 0 when it cannot be examined.
[[nodiscard]] std::time_t file_timestamp(const char* path);

// Compares two MAC texts, ignoring the separators ':' '.' '-' and letter case
// (at most one separator of `other` is skipped before each digit). 0 when equal,
// 1 when not, or when `mac` holds a character that a MAC text cannot hold. With
// `other` NULL: 0 when `mac` holds exactly 12 hex digits.
[[nodiscard]] int maccmp(const char* mac, const char* other);
