// The password scrambler (see scrambler.h): each password byte becomes two
// alphabet characters whose indices mix the byte's nibbles with characters
// already written, behind a two-character prefix taken from the clock.
#include "core/store/scrambler.h"

#include <array>
#include <cstdint>
#include <cstring>
#include <unistd.h>

#include "platform/vx/vx.h"

namespace {

constexpr bool alphabet_is_valid() {
  for (int i = 0; i < 64; ++i) {
    unsigned char c = static_cast<unsigned char>(password_alphabet[i]);
    if (c <= ' ' || c >= 0x7F) return false;
    for (int j = i + 1; j < 64; ++j) {
      if (password_alphabet[i] == password_alphabet[j]) return false;
    }
  }
  return password_alphabet[64] == '\0';
}
static_assert(alphabet_is_valid(), "the alphabet must be 64 distinct printable characters");

// Character code -> index in the alphabet; codes outside it map to 0.
constexpr std::array<std::uint8_t, 256> make_reverse_table() {
  std::array<std::uint8_t, 256> r{};
  for (int i = 0; i < 64; ++i) {
    r[static_cast<unsigned char>(password_alphabet[i])] = static_cast<std::uint8_t>(i);
  }
  return r;
}
constexpr std::array<std::uint8_t, 256> reverse_table = make_reverse_table();

// Raised before each encoding; eight bits, so it wraps after 256 calls.
std::uint8_t call_counter = 0;

unsigned char letter(unsigned index) {
  return static_cast<unsigned char>(password_alphabet[index & 63]);
}

}  // namespace

int password_encoder(char* out, int size, const char* password, int length) {
  if (out == nullptr || size <= 0) return 0;
  if (password == nullptr) {
    length = 0;
  } else if (length < 0) {
    length = static_cast<int>(std::strlen(password));
  }
  const long long full = 2LL * (static_cast<long long>(length) + 1);
  const int limit = full < size ? static_cast<int>(full) : size;

  ++call_counter;
  int rate = vx_sys_clk_rate_get();
  if (rate <= 0) rate = 1;
  const std::uint32_t seconds = vx_tick_get() / static_cast<std::uint32_t>(rate);
  const std::uint32_t s =
      (seconds + 8u * call_counter) ^ static_cast<std::uint32_t>(getpid());

  unsigned char* o = reinterpret_cast<unsigned char*>(out);
  const unsigned char* p = reinterpret_cast<const unsigned char*>(password);
  o[0] = letter(s & 63);
  if (limit > 1) o[1] = letter((s >> 5) & 63);
  // Every character mixed in below sits before the one being written, so a cut
  // output is still the start of the full one.
  for (int n = 0; 2 + 2 * n < limit; ++n) {
    const unsigned c = p[n];
    o[2 + 2 * n] = letter(((o[n] ^ o[1 + 2 * n]) % 63u) ^ (c & 0x0Fu));
    if (3 + 2 * n < limit) o[3 + 2 * n] = letter(((o[n + 1] ^ o[2 + 2 * n]) % 63u) ^ (c >> 4));
  }
  if (limit < size) out[limit] = '\0';
  return limit;
}

int password_decoder(char* out, int size, const char* text, int length) {
  if (out == nullptr || size <= 0) return 0;
  int count = text != nullptr && length >= 2 ? (length - 2) / 2 : 0;
  if (count > size) count = size;
  const unsigned char* t = reinterpret_cast<const unsigned char*>(text);
  for (int i = 0; i < count; ++i) {
    const unsigned low = reverse_table[t[2 + 2 * i]] ^ ((t[i] ^ t[1 + 2 * i]) % 63u);
    const unsigned high = reverse_table[t[3 + 2 * i]] ^ ((t[i + 1] ^ t[2 + 2 * i]) % 63u);
    out[i] = static_cast<char>(((high << 4) | (low & 0x0Fu)) & 0xFFu);
  }
  if (count < size) out[count] = '\0';
  return count;
}
