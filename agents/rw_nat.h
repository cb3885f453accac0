// Address rewriting toward the device for two device protocols whose client
// tells the device an IPv4 address to talk back to: the FANUC address packet
// (four address bytes at a fixed place) and the GE-IP remote-display start
// packet (the "-h <address>" of a command line in UTF-16LE text, whose length
// words move with the text). The device must see the appliance's interface
// address instead of the remote user's. Pure rewrite functions, and the
// relay handlers that write the result to the device through the relay's
// operation table.
//
// Everything runs in the module task.
#pragma once

#include <cstddef>
#include <cstdint>

inline constexpr std::size_t FANUC_PACKET = 56;
inline constexpr std::size_t GEIP_MIN = 288;
inline constexpr std::size_t GEIP_MAX = 4045;
// Room for a GE-IP packet whose address text grows (at most 7 characters to
// 15, 16 bytes in UTF-16LE).
inline constexpr std::size_t GEIP_ROOM = GEIP_MAX + 16;
// The client address assumed when the session's client reported none.
inline constexpr std::uint32_t GEIP_DEFAULT_CLIENT_HOST = 0x0A7F809E;  // 10.127.128.158, host order

// True when the block is a FANUC address packet: exactly 56 bytes, byte 0
// 0x80, byte 3 0x34 and the fixed bytes 8 to 47.
[[nodiscard]] bool fanuc_is_address_packet(const std::uint8_t* data, std::size_t length);

// True when the block is a GE-IP remote-display packet: more than 287 and at
// most 4045 bytes, byte 20 = 1, the length word at 0-1 not above the size and
// equal to the words at 12-13 and 16-17, "\Windows\cerdisp.exe" at 192-233.
[[nodiscard]] bool geip_is_display_packet(const std::uint8_t* data, std::size_t length);

// Rewrites a GE-IP remote-display packet into out (room bytes): the "-h"
// address text of the client (network order) becomes the dotted text of
// interface_address, the bytes behind it move by the difference and the three
// length words follow. Returns the new length; 0 when the block is no such
// packet, holds no such text, or the result would not fit room (nothing is
// written past room). *old_text and *new_text get the text lengths in bytes.
[[nodiscard]] std::size_t geip_rewrite(const std::uint8_t* data, std::size_t length, std::uint32_t client_address,
                                       std::uint32_t interface_address, std::uint8_t* out, std::size_t room,
                                       int* old_text = nullptr, int* new_text = nullptr);

// What the relay gives the handlers.
struct NatRelay {
  // Writes to the device socket; 0 or a failure.
  int (*to_device)(void* relay, const std::uint8_t* data, std::size_t length);
  void* relay;
  std::uint32_t interface_address;  // network order: the appliance's interface toward the device
  std::uint32_t client_address;     // network order: the client's first host address, 0 none
  bool debug;
};

// Remote-user bytes toward the device: a FANUC address packet gets bytes
// 48-51 set to the interface address; every block is written to the device.
// 0, or 1 when the write failed.
[[nodiscard]] int fanuc_nat_handler(const NatRelay& relay, const std::uint8_t* data, std::size_t length);

// The same for GE-IP remote-display packets (geip_rewrite with the client's
// address, or 10.127.128.158 when it reported none).
[[nodiscard]] int geip_nat_handler(const NatRelay& relay, const std::uint8_t* data, std::size_t length);
