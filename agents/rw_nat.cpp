// FANUC and GE-IP address rewriting toward the device (see rw_nat.h).
#include "agents/rw_nat.h"

#include <arpa/inet.h>

#include <cstdio>
#include <cstring>

#include "core/lib/kx_syslog.h"

namespace {

// Only the first 20 bytes are listed; the language fills the other 20 with zero, and they are
// compared too, so bytes 28 to 47 of a packet must be zero to match.
constexpr std::uint8_t kFanucFixed[40] = {0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x02, 0x36, 0x00,
                                          0x00, 0x02, 0x00, 0x00, 0x00, 0x01, 0x00, 0x00, 0x00, 0x32};
// Directly behind the fixed block: 8 + 40 = 48. The four address bytes end at 52, inside the
// 56-byte packet.
constexpr std::size_t kFanucAddress = 48;

constexpr std::size_t kGeipImage = 192;
// The image name starts at 192 and takes 21 units of two bytes, so the command line starts at 192
// + 42 = 234.
constexpr std::size_t kGeipCommandLine = 234;
constexpr const char kGeipProgram[] = "\\Windows\\cerdisp.exe";  // with its zero: 21 UTF-16 units
// This client address has a fixed 34-byte text and needs no terminator.
constexpr std::uint32_t kGeipFixedClientHost = 0x0A7F8082;  // 10.127.128.130
constexpr std::size_t kGeipSearchTail = 34;

unsigned word_at(const std::uint8_t* p) { return static_cast<unsigned>(p[0] | (p[1] << 8)); }

void put_word(std::uint8_t* p, unsigned v) {
  p[0] = static_cast<std::uint8_t>(v & 255);
  p[1] = static_cast<std::uint8_t>(v >> 8);
}

// ASCII text as UTF-16LE; returns the byte count.
std::size_t utf16(const char* text, std::uint8_t* out) {
  // No terminator is written and no room is checked, so the caller's buffer must hold two bytes
  // for each character. The longest "-h" text, 18 characters, takes 36 of the 64 bytes in
  // geip_rewrite.
  std::size_t n = 0;
  for (; *text != '\0'; ++text) {
    out[n++] = static_cast<std::uint8_t>(*text);
    out[n++] = 0;
  }
  return n;
}

std::size_t dotted(std::uint32_t address, char* out, std::size_t size) {
  std::uint32_t h = ntohl(address);
  int n = std::snprintf(out, size, "%u.%u.%u.%u", h >> 24, (h >> 16) & 255, (h >> 8) & 255, h & 255);
  return n > 0 ? static_cast<std::size_t>(n) : 0;
}

}  // namespace

bool fanuc_is_address_packet(const std::uint8_t* data, std::size_t length) {
  // The length is compared first, so the byte reads behind it stay inside the block.
  return length == FANUC_PACKET && data[0] == 0x80 && data[3] == 0x34 &&
         std::memcmp(data + 8, kFanucFixed, sizeof kFanucFixed) == 0;
}

bool geip_is_display_packet(const std::uint8_t* data, std::size_t length) {
  // The size test must come first: it covers the reads up to byte 233 that follow.
  if (length < GEIP_MIN || length > GEIP_MAX || data[20] != 1) return false;
  unsigned total = word_at(data);
  if (total > length || word_at(data + 12) != total || word_at(data + 16) != total) return false;
  std::uint8_t program[64];
  std::size_t n = utf16(kGeipProgram, program);
  program[n++] = 0;
  program[n++] = 0;
  return n == kGeipCommandLine - kGeipImage && std::memcmp(data + kGeipImage, program, n) == 0;
}

std::size_t geip_rewrite(const std::uint8_t* data, std::size_t length, std::uint32_t client_address,
                         std::uint32_t interface_address, std::uint8_t* out, std::size_t room, int* old_text,
                         int* new_text) {
  // Cleared before any check, so that after a result of 0 a caller can tell "no text found" (0)
  // from "found but did not fit" (above 0).
  if (old_text != nullptr) *old_text = 0;
  if (new_text != nullptr) *new_text = 0;
  if (!geip_is_display_packet(data, length)) return 0;
  char text[32] = "-h ";
  dotted(client_address, text + 3, sizeof text - 3);
  std::uint8_t pattern[64];
  std::size_t pattern_length = utf16(text, pattern);
  // Any other address must end the command line, so that 10.0.0.1 does not
  // match inside 10.0.0.12.
  bool terminated = client_address != htonl(kGeipFixedClientHost);
  std::size_t need = pattern_length + (terminated ? 1 : 0);
  std::size_t at = 0;
  // Steps by whole UTF-16 units and stops at the zero unit that ends the command line, so equal
  // bytes behind it are not taken for the option. The start at 234 lets 0 mean "not found".
  for (std::size_t i = kGeipCommandLine; i + kGeipSearchTail <= length && word_at(data + i) != 0; i += 2) {
    if (i + need <= length && std::memcmp(data + i, pattern, pattern_length) == 0 &&
        (!terminated || data[i + pattern_length] == 0)) {
      at = i;
      break;
    }
  }
  if (at == 0) return 0;
  char address[20];
  dotted(interface_address, address, sizeof address);
  std::uint8_t replacement[40];
  std::size_t replacement_length = utf16(address, replacement);
  std::size_t start = at + 6;  // behind "-h "
  std::size_t old_length = pattern_length - 6;
  if (old_text != nullptr) *old_text = static_cast<int>(old_length);
  if (new_text != nullptr) *new_text = static_cast<int>(replacement_length);
  std::size_t new_size = length - old_length + replacement_length;
  long total = static_cast<long>(word_at(data)) + static_cast<long>(replacement_length) - static_cast<long>(old_length);
  // Checked before the first write: the result must fit the room and the new total must fit a
  // 16-bit word.
  if (new_size > room || total < 0 || total > 0xFFFF) return 0;
  std::memcpy(out, data, start);
  std::memcpy(out + start, replacement, replacement_length);
  std::memcpy(out + start + replacement_length, data + start + old_length, length - start - old_length);
  constexpr std::size_t kLengthWords[] = {0, 12, 16};
  // Set after the copy, which brought the old words along. All three lie in front of the replaced
  // text, so their places do not move.
  for (std::size_t at_word : kLengthWords) put_word(out + at_word, static_cast<unsigned>(total));
  return new_size;
}

int fanuc_nat_handler(const NatRelay& relay, const std::uint8_t* data, std::size_t length) {
  if (fanuc_is_address_packet(data, length)) {
    std::uint8_t packet[FANUC_PACKET];
    std::memcpy(packet, data, FANUC_PACKET);
    std::memcpy(packet + kFanucAddress, &relay.interface_address, 4);
    return relay.to_device(relay.relay, packet, FANUC_PACKET) != 0 ? 1 : 0;
  }
  return relay.to_device(relay.relay, data, length) != 0 ? 1 : 0;
}

int geip_nat_handler(const NatRelay& relay, const std::uint8_t* data, std::size_t length) {
  // One buffer serves every call, so the handler must not be entered again while to_device still
  // reads from it.
  static std::uint8_t packet[GEIP_ROOM];
  std::uint32_t client = relay.client_address != 0 ? relay.client_address : htonl(GEIP_DEFAULT_CLIENT_HOST);
  int old_text = 0;
  int new_text = 0;
  std::size_t n =
      geip_rewrite(data, length, client, relay.interface_address, packet, sizeof packet, &old_text, &new_text);
  if (n > 0) {
    if (relay.debug) {
      char address[20];
      dotted(relay.interface_address, address, sizeof address);
      KX_syslog(KX_LOG_DEBUG, "GEIP NAT (%d:%d) => %s", old_text, new_text, address);
    }
    return relay.to_device(relay.relay, packet, n) != 0 ? 1 : 0;
  }
  // The text was found but the result could not be used; the block then goes to the device
  // unchanged.
  if (old_text > 0 && relay.debug) {
    KX_syslog(KX_LOG_DEBUG, "GEIP NAT (%d:%d) skipped: no room", old_text, new_text);
  }
  return relay.to_device(relay.relay, data, length) != 0 ? 1 : 0;
}
