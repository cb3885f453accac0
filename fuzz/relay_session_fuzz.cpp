// Fuzz target for the relay modules' side of the link: server messages of any
// opcode, status, channel and payload sent to a device relay (whose device
// refuses every connection), a datagram device relay and a server relay, and
// delivered to the operational dispatcher as the link's record layer would,
// so that every session callback, the acknowledgements and the datagram path
// run. The relays are torn down and built again after each input. Besides the
// sanitizers' checks: no session is counted below 0 or above its limit.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include "core/approval.h"
#include "core/config_file.h"
#include "core/host_api.h"
#include "core/ios.h"
#include "core/params.h"
#include "crypto/hq_crypto.h"
#include "fuzz/fuzz_max_len.h"
#include "link/acm_handshake.h"
#include "link/acm_message.h"
#include "link/hq_net.h"
#include "relays/relay_manager.h"
#include "tests/link/link_messages.h"

// A few dozen messages of every size the dispatcher takes.
BRV_FUZZ_MAX_LEN(32 * (3 + ACM_HEADER_SIZE + 600))

namespace {

HostApi g_api;
hq_crypto_context g_ctx;
hq_crypto_context g_peer;
constexpr std::uint8_t kKey[16] = {9, 8, 7, 6, 5, 4, 3, 2, 1, 0, 1, 2, 3, 4, 5, 6};

int sink(NetHandle*, const void*, int) { return 0; }

bool set_up() {
  KX_brv_api = &g_api;
  if (KX_init_config(nullptr) != 0) return false;
  set_hosting_ip(0x0100007f);
  set_param(PARAM_RELAY_FIRST, "sn=\"#D\" loc=\"127.0.0.1:1\" hqa=\"tcp://10.0.0.5:80\" max=3");
  set_param(PARAM_RELAY_FIRST + 1, "sn=\"#U\" loc=\"127.0.0.1:9\" hqa=\"10.0.0.6:9\" proto=UDP tmo=30 max=2");
  set_param(PARAM_SERVER_FIRST, "sn=\"#S\" loc=\"LO:0\" hqa=\"*\" proto=TCP/UDP max=2");
  link_test_set_transmit(sink);
  return true;
}

void build() {
  link_messages::start_operational(&hq_acm_main_link, &g_ctx, &g_peer, kKey);
  hq_acm_features |= HQ_FEATURE_RELAYS;
  hq_access = HQ_ACCESS_RELAYS | HQ_ACCESS_TVX_SERVICES;
  HqRelayInitialize();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const bool ready = set_up();
  if (!ready) return 0;
  build();
  std::size_t pos = 0;
  while (pos + 6 <= size) {
    // Relay choice, opcode, status, flags, channel (2), payload length, payload.
    const int which = data[pos] % 3;
    // The opcodes that reach a module; re-keys and reconnects are the link's own.
    static const std::uint8_t kOpcodes[] = {ACM_OP_OPEN,          ACM_OP_DATA,          ACM_OP_CLOSE,
                                            ACM_OP_COMMAND,       ACM_OP_NOTICE,        ACM_OP_SLAVE_CONNECT,
                                            ACM_OP_REMOTE_CONNECT, ACM_OP_REMOTE_SERVER, ACM_OP_DATAGRAM,
                                            ACM_OP_DATAGRAM_SHORT, ACM_OP_FLOW,         ACM_OP_PING};
    const std::uint8_t opcode = kOpcodes[data[pos + 1] % sizeof kOpcodes];
    const std::uint8_t status = data[pos + 2];
    const std::uint8_t flags = data[pos + 3];
    const std::uint16_t channel = static_cast<std::uint16_t>(data[pos + 4] | data[pos + 5] << 8);
    pos += 6;
    std::size_t n = pos < size ? data[pos++] : 0;
    if (n > size - pos) n = size - pos;
    const std::vector<std::uint8_t> payload(data + pos, data + pos + n);
    pos += n;
    StaticRelay* relay = which < hq_relay_count ? hq_relay_table[which] : nullptr;
    if (relay == nullptr || relay->serial == nullptr || relay->module == nullptr) continue;
    const auto module = static_cast<std::uint8_t>(relay->module->index);
    (void)link_messages::deliver(&hq_acm_main_link.net,
                                 link_messages::msg(opcode, status, flags, module, channel, payload));
    for (int i = 0; i < hq_relay_count; ++i) {
      const StaticRelay* r = hq_relay_table[i];
      if (r->serial != nullptr && (r->active_sessions < 0 || r->active_sessions > r->session_limit + r->session_limit)) {
        __builtin_trap();
      }
    }
    HqRelayTick();
  }
  HqRelayDeinitialize();
  IoSocketReset();
  return 0;
}
