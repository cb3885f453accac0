// Reversible scrambling of the passwords that the module keeps in record lines
// and agent parameters, so that they are not stored as readable text.
//
// This is obfuscation only. No key is involved: anyone who has this code, or a
// scrambled text and some patience, gets the password back. It keeps casual eyes
// off stored settings and protects nothing by itself; files holding scrambled
// passwords must be protected like files holding clear ones.
#pragma once

// The 64 characters of scrambled texts, in the order their indices use. They are
// letters, digits, '-' and '_', so a scrambled text needs no quoting in record
// lines, the configuration file, "~...~" agent parameter values, or URLs.
// Changing this table makes every stored scrambled password unreadable.
inline constexpr char password_alphabet[65] =
    "78JoQjUYpmXT95ZMVkHb6B2rC1IKWsdN-ER_DzPqgihu4OSwexvc3LylG0AanFft";

// Scrambles length bytes of a password (length < 0: up to its NUL) into out:
// two characters derived from the clock, the process id and a call counter (so
// two calls in the same second differ), then two characters per byte. Writes at
// most size characters and returns how many: 2 * (length + 1), or size when
// that is smaller. A NUL follows only when the buffer has room for it, so give
// 2 * (length + 1) + 1 characters for a terminated text.
[[nodiscard]] int password_encoder(char* out, int size, const char* password, int length);

// Unscrambles length characters of a scrambled text into out and returns the
// number of bytes decoded: (length - 2) / 2 (0 for fewer than two characters),
// or size when that is smaller. A NUL follows only when the buffer has room for
// it. Any text decodes to some bytes without reading past length characters or
// writing past size; characters outside the alphabet count as its first one.
[[nodiscard]] int password_decoder(char* out, int size, const char* text, int length);
