// Fuzz target for the relay address parser: the first byte picks the relay's
// type, kind and Carrow flags, the rest is the local address, a NUL and the
// server-side address, parsed as the reconciliation parses a record's loc and
// hqa; the relay is then taken down as a failed one is.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>

#include "core/approval.h"
#include "core/lib/host_api.h"
#include "core/lib/kx_alloc.h"
#include "fuzz/fuzz_max_len.h"
#include "relays/relay_manager.h"

// Both record fields are at most about 200 characters long.
BRV_FUZZ_MAX_LEN(512)

namespace {

HostApi g_api;

bool set_up() {
  KX_brv_api = &g_api;
  set_hosting_ip(0x0a01a8c0);  // 192.168.1.10
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const bool ready = set_up();
  if (!ready || size < 1) return 0;
  const std::uint8_t pick = data[0];
  const std::string rest(reinterpret_cast<const char*>(data + 1), size - 1);
  const std::size_t split = rest.find('\0');
  const std::string loc = rest.substr(0, split).substr(0, 199);
  const std::string hqa = split == std::string::npos ? std::string() : rest.substr(split + 1).substr(0, 215);
  auto* relay = static_cast<StaticRelay*>(KX_calloc(1, sizeof(StaticRelay)));
  if (relay == nullptr) return 0;
  relay->serial = KX_strdup("#F");
  relay->type = pick & 1;
  const std::uint8_t kinds[] = {RELAY_KIND_TCP, RELAY_KIND_UDP, RELAY_KIND_BOTH, RELAY_KIND_TCP};
  relay->kind = kinds[(pick >> 1) & 3];
  relay->carrow_flags = static_cast<std::uint8_t>(((pick >> 3) & 1 ? RELAY_CARROW_CLIENT : 0) |
                                                  ((pick >> 4) & 1 ? RELAY_CARROW_MASTER : 0));
  relay->flags = (pick >> 5) & 1 ? RELAY_FLAG_DEBUG : 0;
  relay->target_port = -1;
  const char* error = nullptr;
  const char* detail = nullptr;
  if (relay_parse_addresses(relay, loc.c_str(), hqa.c_str(), &error, &detail) == 0) {
    if (error == nullptr || detail == nullptr) __builtin_trap();
  } else if (relay->server_port_count < 0 || relay->server_port_count > RELAY_SERVER_PORTS_MAX) {
    __builtin_trap();
  }
  relay_detach(relay, "fuzz", 4, 0);
  KX_free(relay);
  return 0;
}
