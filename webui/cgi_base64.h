// Base64 (standard alphabet, '=' padding) for the page toolkit: decoding in
// place and encoding into a new tracked block.
#pragma once

#include <cstddef>

// Decodes the text in place (characters outside the alphabet are skipped,
// decoding stops at '='). Returns the number of bytes; they are followed by a
// NUL.
std::size_t CGI_base64_decode(char* text);

// Encodes the bytes into a new tracked text (freed with KX_free); none when
// memory runs out.
[[nodiscard]] char* CGI_base64_encode(const void* data, std::size_t length);
