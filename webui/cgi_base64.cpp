// Base64 of the page toolkit (see cgi_base64.h).
#include "webui/cgi_base64.h"

#include <cstdint>

#include "core/lib/kx_alloc.h"

namespace {
// The position in this string is the 6-bit value, so sextet must map the same characters back to
// the same numbers.
constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

int sextet(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}
}  // namespace

std::size_t CGI_base64_decode(char* text) {
  if (text == nullptr) return 0;
  std::size_t out = 0;
  std::uint32_t acc = 0;
  int bits = 0;
  // The output never overtakes the input: 3 bytes for every 4 characters.
  for (const char* p = text; *p != '\0' && *p != '='; ++p) {
    int v = sextet(*p);
    if (v < 0) continue;
    // Old bits fall off the top of acc, while bits counts those not yet written. For "TWFu", T=19
    // and W=22 give 1238 with 12 bits; shifting right by 4 writes 77, 'M', and leaves 4 bits
    // waiting.
    acc = (acc << 6) | static_cast<std::uint32_t>(v);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      text[out++] = static_cast<char>((acc >> bits) & 0xFF);
    }
  }
  // Fewer than 8 leftover bits are dropped. The terminator fits because out never exceeds the
  // input length.
  text[out] = '\0';
  return out;
}

char* CGI_base64_encode(const void* data, std::size_t length) {
  // Keeps n + 1 below from wrapping round.
  if (length > (SIZE_MAX - 1) / 4 * 3 - 3) return nullptr;
  const std::size_t n = (length + 2) / 3 * 4;
  auto* out = static_cast<char*>(KX_malloc(n + 1));
  if (out == nullptr) return nullptr;
  const auto* in = static_cast<const unsigned char*>(data);
  std::size_t o = 0;
  for (std::size_t i = 0; i < length; i += 3) {
    std::uint32_t v = static_cast<std::uint32_t>(in[i]) << 16;
    if (i + 1 < length) v |= static_cast<std::uint32_t>(in[i + 1]) << 8;
    if (i + 2 < length) v |= in[i + 2];
    out[o++] = kAlphabet[(v >> 18) & 63];
    out[o++] = kAlphabet[(v >> 12) & 63];
    // A missing input byte becomes '=', so one byte yields two characters and "==".
    out[o++] = i + 1 < length ? kAlphabet[(v >> 6) & 63] : '=';
    out[o++] = i + 2 < length ? kAlphabet[v & 63] : '=';
  }
  out[o] = '\0';
  return out;
}
