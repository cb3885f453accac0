// The end-point address records of the link's session messages (see
// ui_address.h). Results live in small static buffers used in turn, so that
// a caller can build or print the two addresses of one message or log line.
#include "link/ui_address.h"

#include <cstdio>
#include <cstring>

#include "core/net/ipv4_util.h"
#include "core/lib/kx_syslog.h"

namespace {

// Packs IPv4 socket addresses and host names into length-prefixed records, unpacks them and
// formats them as text. Both builders write the address part first, then pass the record to
// append_text, whose return value becomes the final length byte. Printing a record parses it back
// into a socket address and hands that to the socket address printer. The buffers and their turn
// counters are shared without a lock, so concurrent callers need their own serialization.
UiAddress g_made[2];
int g_made_next = 0;
UiAddress g_named;
char g_text[2][64];
int g_text_next = 0;

// Appends a length byte and up to `room` bytes of text behind a record of
// `used` bytes; the new length.
int append_text(std::uint8_t* record, int used, const char* text, int room) {
  // Without text not even a zero length byte is added, so a reader can tell from the record length
  // alone that there is no name.
  if (text == nullptr || text[0] == '\0' || room <= 0) return used;
  int n = static_cast<int>(std::strlen(text));
  if (n > room) n = room;
  record[used] = static_cast<std::uint8_t>(n);
  std::memcpy(record + used + 1, text, static_cast<std::size_t>(n));
  return used + 1 + n;
}

}  // namespace

int encode_ui_sockaddr(std::uint8_t* out, const struct sockaddr* address) {
  if (address == nullptr || address->sa_family != AF_INET) {
    out[0] = 2;
    out[1] = UI_ADDRESS_NONE;
    return 2;
  }
  sockaddr_in in{};
  std::memcpy(&in, address, sizeof in);
  out[0] = 8;
  out[1] = UI_ADDRESS_IPV4;
  // Port and address are already in network order and are copied without swapping.
  std::memcpy(out + 2, &in.sin_port, 2);
  std::memcpy(out + 4, &in.sin_addr.s_addr, 4);
  return 8;
}

const UiAddress* make_ui_address(const struct sockaddr* address, const char* name) {
  UiAddress* a = &g_made[g_made_next];
  g_made_next ^= 1;
  auto* p = reinterpret_cast<std::uint8_t*>(a);
  const int used = encode_ui_sockaddr(p, address);
  // The length 8 or 2 stored by the encoder is replaced by the total: an IPv4 address with the
  // name "abc" gives 8 + 1 + 3 = 12.
  a->length = static_cast<std::uint8_t>(append_text(p, used, name, UI_ADDRESS_MAX - 1 - used));
  return a;
}

const UiAddress* make_ui_address_name(const char* host, std::uint16_t port, const char* text) {
  UiAddress* a = &g_named;
  auto* p = reinterpret_cast<std::uint8_t*>(a);
  int h = host != nullptr ? static_cast<int>(std::strlen(host)) : 0;
  if (h > UI_ADDRESS_MAX_HOST) h = UI_ADDRESS_MAX_HOST;
  p[1] = UI_ADDRESS_HOST;
  p[2] = static_cast<std::uint8_t>(port >> 8);
  p[3] = static_cast<std::uint8_t>(port);
  p[4] = static_cast<std::uint8_t>(h);
  if (h > 0) std::memcpy(p + 5, host, static_cast<std::size_t>(h));
  // The host takes precedence over the text: with 122 host bytes, 127 are used, the room is 0 and
  // the text is dropped.
  a->length = static_cast<std::uint8_t>(append_text(p, h + 5, text, UI_ADDRESS_MAX - 1 - (h + 5)));
  return a;
}

int parse_ui_address(const UiAddress* record, struct sockaddr_in* out, const std::uint8_t** name) {
  if (record->length < 2) return 0;  // no kind byte to read
  if (record->kind != UI_ADDRESS_IPV4) {
    KX_syslog(7, "Unknown ui address: %d:%d", record->length, record->kind);
    return 0;
  }
  if (record->length < 8) return 0;
  std::memset(out, 0, sizeof *out);
  out->sin_family = AF_INET;
  std::memcpy(&out->sin_port, record->body, 2);
  std::memcpy(&out->sin_addr.s_addr, record->body + 2, 4);
  if (name != nullptr) {
    *name = record->length > 8 ? reinterpret_cast<const std::uint8_t*>(record) + 8 : nullptr;
  }
  return 16;
}

const char* prt_ui_sockaddr(const struct sockaddr* address) {
  char* out = g_text[g_text_next];
  g_text_next ^= 1;
  if (address == nullptr || address->sa_family != AF_INET) {
    std::snprintf(out, sizeof g_text[0], "??");
    return out;
  }
  sockaddr_in in{};
  std::memcpy(&in, address, sizeof in);
  std::snprintf(out, sizeof g_text[0], "%s:%u", ntoa_(&in.sin_addr),
                static_cast<unsigned>(ntohs(in.sin_port)));
  return out;
}

const char* prt_ui_address(const UiAddress* record) {
  sockaddr_in in{};
  if (parse_ui_address(record, &in, nullptr) == 0) return prt_ui_sockaddr(nullptr);
  return prt_ui_sockaddr(reinterpret_cast<const sockaddr*>(&in));
}
