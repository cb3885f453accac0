// The authorized-source list of the restricted relays: a sorted array of IPv4
// addresses in network order, grown in steps of 32, that lives for the whole
// run and is emptied and refilled with every reconciliation of the relays.
#include "relays/authorized_sources.h"

#include <arpa/inet.h>

#include <algorithm>
#include <cstring>

#include "core/approval.h"
#include "core/lib/host_api.h"
#include "core/net/ipv4_util.h"
#include "core/lib/kx_alloc.h"
#include "core/lib/kx_syslog.h"

namespace {

constexpr std::size_t kGrowth = 32;

// The first g_count entries are in ascending order without duplicates, and g_count stays within
// g_capacity; the pointer is null until the first growth.
std::uint32_t* g_addresses = nullptr;
std::size_t g_count = 0;
std::size_t g_capacity = 0;

// The list is sorted by the unsigned value of the stored (network-order) words.
bool listed(std::uint32_t address) { return std::binary_search(g_addresses, g_addresses + g_count, address); }

bool grow() {
  auto* bigger = static_cast<std::uint32_t*>(
      KX_realloc(g_addresses, (g_capacity + kGrowth) * sizeof(std::uint32_t)));
  // On failure the old pointer and capacity stand, so the list keeps its entries and
  // add_authorized_address gives up the new one.
  if (bigger == nullptr) return false;
  g_addresses = bigger;
  g_capacity += kGrowth;
  return true;
}

}  // namespace

int is_authorized_address(const std::uint32_t* address) {
  if (address == nullptr) return 0;
  const std::uint32_t a = *address;
  // These two are answered without the list, so they still pass right after it has been emptied.
  if (a == htonl(INADDR_LOOPBACK) || a == hosting_ip()) return 1;
  return listed(a) ? 1 : 0;
}

void add_authorized_address(const std::uint32_t* address) {
  if (address == nullptr || is_authorized_address(address) != 0) return;
  // Growth comes before the position is looked up, because the array may move.
  if (g_count == g_capacity && !grow()) return;
  const std::uint32_t a = *address;
  std::uint32_t* at = std::upper_bound(g_addresses, g_addresses + g_count, a);
  // The ranges overlap, hence memmove; an insertion at the end moves 0 bytes.
  std::memmove(at + 1, at, static_cast<std::size_t>(g_addresses + g_count - at) * sizeof *at);
  *at = a;
  ++g_count;
  KX_syslog(KX_LOG_DEBUG, "added authorized relay device address %s", iptoa(a));
}

void HqRelayAddAuthorizedAddress(const std::uint32_t* address) { add_authorized_address(address); }

void clear_authorized_addresses() { g_count = 0; }

void release_authorized_addresses() {
  KX_free(g_addresses);
  g_addresses = nullptr;
  g_count = 0;
  g_capacity = 0;
}

int is_authorized_relay_source_addr(const StaticRelay* relay, const sockaddr_in* client) {
  if (relay->restricted == 0) return 1;
  if (is_authorized_address(&client->sin_addr.s_addr) != 0) return 1;
  // Affects only the log: the client is refused either way.
  if ((relay->flags & RELAY_FLAG_DEBUG) != 0 || KX_debug_level > 6) {
    KX_syslog(KX_LOG_DEBUG, "%s: discard packet from unauthorized source %s:%u",
              relay->serial != nullptr ? relay->serial : "", iptoa(client->sin_addr.s_addr),
              static_cast<unsigned>(ntohs(client->sin_port)));
  }
  return 0;
}

int is_authorized_relay_responder_addr(const StaticRelay* relay, const sockaddr_in* sender) {
  if (sender->sin_addr.s_addr != relay->target.sin_addr.s_addr) return 0;
  // The host already matches here; a nonzero carrow_flags or a target port of 0 accepts its answer
  // from any source port.
  if (relay->carrow_flags != 0 || relay->target.sin_port == 0) return 1;
  return sender->sin_port == relay->target.sin_port ? 1 : 0;
}

std::size_t authorized_address_count() { return g_count; }
std::size_t authorized_address_capacity() { return g_capacity; }
