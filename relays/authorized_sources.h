// The IPv4 addresses that may use a restricted relay: the appliance itself and
// the devices behind the configured device relays and agents. The list is kept
// sorted so that every client connection and datagram is checked by binary
// search, and it is rebuilt whenever the relays are reconciled.
#pragma once

#include <netinet/in.h>

#include <cstddef>
#include <cstdint>

#include "relays/static_relay.h"

// Adds one address (network order) unless it is authorized already; the list
// grows by 32 entries when full, and an address it has no room for is left out.
void add_authorized_address(const std::uint32_t* address);
// The same, under the name the agents call.
void HqRelayAddAuthorizedAddress(const std::uint32_t* address);

// Empties the list; its storage is kept for the next fill.
void clear_authorized_addresses();

// Releases the list's storage (the module's memory is about to be freed).
void release_authorized_addresses();

// 1 for 127.0.0.1, the hosting address and every address of the list, else 0.
[[nodiscard]] int is_authorized_address(const std::uint32_t* address);

// 1 when the client may use the relay: the relay is not restricted or the
// client's address is authorized. Else 0, logged at debug level.
[[nodiscard]] int is_authorized_relay_source_addr(const StaticRelay* relay, const sockaddr_in* client);

// 1 when a datagram from the sender may be taken as the device's answer: the
// sender is the relay's target host and, unless the relay is a Carrow relay or
// its target port is 0, the target port.
[[nodiscard]] int is_authorized_relay_responder_addr(const StaticRelay* relay, const sockaddr_in* sender);

// The list as it stands, for the relay tests.
[[nodiscard]] std::size_t authorized_address_count();
[[nodiscard]] std::size_t authorized_address_capacity();
