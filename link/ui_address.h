// End-point addresses inside datagram, remote-connection and remote-server
// messages: a self-measuring record (its first byte counts the whole record)
// holding an IPv4 socket address with an optional name, or a host name and
// port with an optional text. The link only skips these records by their
// length; agents and relays build, read and print them with the codec here.
#pragma once

#include <netinet/in.h>
#include <sys/socket.h>

#include <cstdint>

// Kinds of a UiAddress.
inline constexpr std::uint8_t UI_ADDRESS_NONE = 0;
inline constexpr std::uint8_t UI_ADDRESS_IPV4 = 1;
inline constexpr std::uint8_t UI_ADDRESS_HOST = 3;

// The largest record; the senders of the link take only shorter ones.
inline constexpr int UI_ADDRESS_MAX = 128;
// The longest host name of a kind-3 record.
inline constexpr int UI_ADDRESS_MAX_HOST = 122;

// Wire format. A record may sit at any address and is only as long as its
// first byte says; the bytes behind that are not part of it.
struct UiAddress {
  std::uint8_t length;  // of the whole record, this byte included
  std::uint8_t kind;    // UI_ADDRESS_*
  // kind 1: port, IPv4 address (both network order), [n, n name bytes]
  // kind 3: port (big-endian), h, h host bytes, [t, t text bytes]
  std::uint8_t body[UI_ADDRESS_MAX - 2];
};
static_assert(sizeof(UiAddress) == UI_ADDRESS_MAX && alignof(UiAddress) == 1);

// Writes the record of a socket address into out (room for 8 bytes): 8 for an
// IPv4 address (kind 1), else 2 (kind 0, the bytes 2, 0).
int encode_ui_sockaddr(std::uint8_t* out, const struct sockaddr* address);

// The record of a socket address followed, when the name is not empty, by
// the name, cut so that the record stays within 128 bytes. The result lies in
// the next of two buffers used in turn: it stays valid until the second
// following call.
[[nodiscard]] const UiAddress* make_ui_address(const struct sockaddr* address, const char* name);

// The kind-3 record of a host name (cut to 122 bytes), a port in host order
// and, when not empty, a text cut so that the record stays within 128 bytes.
// One buffer: valid until the next call.
[[nodiscard]] const UiAddress* make_ui_address_name(const char* host, std::uint16_t port,
                                                    const char* text);

// Reads a kind-1 record of at least 8 bytes into *out (family IPv4) and
// returns 16; *name (when asked for) points at the name's length byte when the
// record holds one, else is none. Any other record: 0 (other kinds with the
// debug line "Unknown ui address: %d:%d").
[[nodiscard]] int parse_ui_address(const UiAddress* record, struct sockaddr_in* out,
                                   const std::uint8_t** name);

// "a.b.c.d:port" of an IPv4 socket address, "??" for any other, in the next
// of two buffers used in turn.
[[nodiscard]] const char* prt_ui_sockaddr(const struct sockaddr* address);
// The same for a record; "??" when it does not parse.
[[nodiscard]] const char* prt_ui_address(const UiAddress* record);
