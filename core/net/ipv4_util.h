// IPv4 helpers shared by the agents, relays, server link and web pages: address
// tests, netmask arithmetic, normalisation of address/mask texts with ready-made
// error texts, dotted-text conversion, plus the module's uptime clock, its host
// name, the web toolkit's environment shim and hooks that are empty here.
//
// Addresses and masks are u32 values in network byte order unless a comment says
// otherwise. Everything runs in the module task; the static result buffers are
// not locked.
#pragma once

#include <cstddef>
#include <cstdint>
#include <netinet/in.h>

// ---------------------------------------------------------------------------
// Address tests and mask arithmetic
// ---------------------------------------------------------------------------

// 1 when the text is not empty, does not begin with '.', and holds only ASCII
// letters, digits and ".-_"; else 0 (also for NULL).
[[nodiscard]] int is_valid_hostname(const char* text);

// 1 when the address is not 0 and its first octet is below 224.
[[nodiscard]] int is_unicast_address(std::uint32_t addr);

// 1 when the address is not unicast or lies in 10.0.0.0/8, 172.16.0.0/12,
// 192.168.0.0/16 or 169.254.0.0/16.
[[nodiscard]] int is_reserved_address(std::uint32_t addr);

// Prefix length 0-32 of a mask, -1 when its one bits are not contiguous from the top.
[[nodiscard]] int netmask2bits(std::uint32_t mask);

// Prefix length of a mask text. A text holding '.' is a dotted mask read with the
// C library's inet_addr (-1 when not contiguous; an unparseable dotted text reads
// as 255.255.255.255 and so gives 32); any other text is a decimal number read
// the way atoi reads it (leading blanks, sign, digits; 0 when there are none).
// Any result of 32 or more is 32. NULL gives 0.
[[nodiscard]] int strmask2bits(const char* text);

// The mask of a prefix length: 0 for 0, all ones for any value outside 1-31.
[[nodiscard]] std::uint32_t bits2netmask(int bits);

// ---------------------------------------------------------------------------
// Normalisation of address/mask texts
// ---------------------------------------------------------------------------
// Each takes two writable text buffers with their sizes. On success both are
// rewritten in canonical dotted form (at most 15 characters and a terminator) and
// the result is 1; on failure the result is 0 and the texts are left as they are,
// except that a text not terminated within its size is cut to size - 1
// characters. A canonical form that does not fit its buffer is a failure: the
// buffers are never written past their size (callers give 16 characters).
//
// The _em forms also set *message, when message is not NULL, to the failure text
// "Invalid network \"<net>/<mask>\"" or "Invalid IP alias \"<addr>/<mask>\""; the
// text lives in a static buffer of the function (one each) and is valid until its
// next failing call. On success *message is not touched.

// 1 when both texts are dotted IPv4 addresses; the network becomes net AND mask
// (10.1.2.3 with 255.255.0.0 gives 10.1.0.0). The mask is not checked for
// contiguity. Either text empty gives 0.
[[nodiscard]] int normalize_network_and_netmask(char* net, std::size_t netsize, char* mask,
                                                std::size_t masksize);
[[nodiscard]] int normalize_network_and_netmask_em(char* net, std::size_t netsize, char* mask,
                                                   std::size_t masksize, const char** message);

// 1 when the address is a unicast address usable as a host of its mask: an empty
// mask means 255.255.255.255 (and is rewritten so); with a mask of all ones any
// unicast address is accepted, otherwise the network address (addr AND mask) and
// the broadcast address (addr OR NOT mask) are refused.
[[nodiscard]] int normalize_ip_alias(char* addr, std::size_t addrsize, char* mask,
                                     std::size_t masksize);
[[nodiscard]] int normalize_ip_alias_em(char* addr, std::size_t addrsize, char* mask,
                                        std::size_t masksize, const char** message);

// ---------------------------------------------------------------------------
// Dotted text
// ---------------------------------------------------------------------------

// Dotted text of an address in the next of four static 32-character buffers,
// used in turn, so that up to four results can be used together; the fifth call
// overwrites the first result.
[[nodiscard]] const char* ntoa_(const struct in_addr* addr);
// ntoa_ of an address in network order.
[[nodiscard]] const char* iptoa(std::uint32_t addr);

// Fills an IPv4 socket address from "host", "host:port" or ":port". The port is
// decimal (stored in network order, taken modulo 65536); a non-empty host is a
// dotted address or else a name looked up with the C library's resolver (a
// blocking call); a name that cannot be resolved gives the address
// 255.255.255.255, the lookup's failure value. The family is AF_INET. When the
// working copy of the text cannot be allocated (or text is NULL), out is all zero.
void string_to_sa(struct sockaddr_in* out, const char* text);

// ---------------------------------------------------------------------------
// Host and environment
// ---------------------------------------------------------------------------

// Seconds since the first call (wall clock); the first call returns 1.
[[nodiscard]] std::uint32_t uptime_seconds();

// The Hostname parameter when not empty, else the host name of the host record,
// else "". Never NULL.
[[nodiscard]] const char* tiny_hostname();

// The user name of a web session: always "user" (the local web UI has no login).
[[nodiscard]] const char* ui_sess_username();

// The web toolkit's CGI environment: "127.0.0.1" for "REMOTE_ADDR" (the server
// listens on loopback only), NULL for "HTTP_USER_AGENT" and for NULL, otherwise
// the process environment's value.
[[nodiscard]] const char* KX_getenv(const char* name);

// Hooks that other platforms fill; they do nothing here.
void set_task_name(const char* name);
void set_status_led(int state);
