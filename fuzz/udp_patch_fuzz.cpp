// Fuzz target for the UDP relays of remote-user sessions. The first byte
// chooses the part: the patch codes (forward and reply patches of any code on
// any datagram, with a source's memories carried from one datagram to the
// next) or the session messages of datagrams (target opens with any key and
// address, datagrams whole, in pieces, last pieces and with the SBUS and
// broadcast bits, of any length and source address) handed to the
// operational link's dispatcher, against one approved agent whose UDP relay
// reaches a loopback port nobody listens on. Besides the sanitizers' checks:
// a patched datagram stays within its room, and every session ends with no
// socket record and no tracked block left behind.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "core/main_loop.h"
#include "agents/agent_manager.h"
#include "agents/agent_sessions.h"
#include "agents/interface_info.h"
#include "agents/udp_relays.h"
#include "core/approval.h"
#include "core/lib/test_hooks.h"
#include "core/net/ifaces.h"
#include "core/net/ios.h"
#include "core/lib/kx_alloc.h"
#include "core/net/test_hooks.h"
#include "crypto/hq_crypto.h"
#include "fuzz/fuzz_max_len.h"
#include "link/acm_message.h"
#include "link/acm_module.h"
#include "link/event_log.h"
#include "link/hq_net.h"
#include "link/test_hooks.h"
#include "tests/link/link_messages.h"

// A few messages or datagrams of up to a few kilobytes.
BRV_FUZZ_MAX_LEN(16 * (7 + 4096))

namespace {

AcmLink g_link;
hq_crypto_context g_ctx;
hq_crypto_context g_peer;
const ModuleConfApi kConf{};
const std::uint8_t kKey[16] = {3, 5, 7, 11, 13, 17, 19, 23, 29, 31, 37, 41, 43, 47, 53, 59};
constexpr std::size_t kRoom = 64;

int sink(NetHandle*, const void*, int) { return 0; }

void patches(const std::uint8_t* data, std::size_t size) {
  ifaces_test_reset();
  IfaceEntry& e = ifaceIPInfo.entries[0];
  std::memcpy(e.address, "192.168.100.200", 16);
  std::memcpy(e.mask, "255.255.255.0", 14);
  std::memcpy(e.hw, "0A1B2C3D4E5F", 13);
  ifaceIPInfo.count = 1;
  refresh_device_info(0);
  AgentRelay relay{};
  UdpTarget target{};
  target.agent_relay = &relay;
  target.iface = (data[0] & 2) != 0 ? &dev_info_table[0] : nullptr;
  target.real = 0x0764A8C0;
  target.remote = 0x07080910;
  UdpSource source{};
  source.client.sin_family = AF_INET;
  source.client.sin_addr.s_addr = 0x0100000A;
  static constexpr std::uint8_t kCodes[] = {0, 2, 3, 4, 7, 8, 11};
  source.patch = kCodes[(data[0] >> 2) % sizeof kCodes];
  relay.hack = source.patch;
  // Datagrams: a length word (at most what is left) and the bytes.
  std::size_t at = 1;
  while (at + 2 <= size) {
    std::size_t n = static_cast<std::size_t>(data[at] | data[at + 1] << 8);
    at += 2;
    if (n > size - at) n = size - at;
    std::vector<std::uint8_t> d(data + at, data + at + n);
    at += n;
    const bool reply = n > 0 && (d[0] & 1) != 0;
    if (reply) {
      sockaddr_in sender{};
      udp_patch_reply(&source, &target, d.data(), static_cast<int>(n), &sender);
    } else {
      d.resize(n + kRoom);
      const int length = udp_patch_forward(&source, &target, d.data(), static_cast<int>(n));
      if (length < 0 || static_cast<std::size_t>(length) > n + 16) std::abort();
    }
  }
  ifaces_test_reset();
}

void messages(const std::uint8_t* data, std::size_t size) {
  hq_driver_lend_hooks();  // the link and the agents as the module task sees them
  link_messages::start_operational(&g_link, &g_ctx, &g_peer, kKey);
  link_test_set_transmit(sink);
  hq_access = HQ_ACCESS_VIRTUAL;
  acm_master_module = hq_acm_attach_module(0x9002, 1, "master", &kConf, nullptr, &g_link.net, nullptr);
  auto* agent = static_cast<DeviceAgent*>(KX_calloc(1, sizeof(DeviceAgent)));
  agent->name = KX_strdup("plc");
  agent->pid = 7;
  agent->flags = AGENT_FLAG_APPROVED | ((data[0] & 2) != 0 ? AGENT_FLAG_DEBUG : 0);
  auto* relay = static_cast<AgentRelay*>(KX_calloc(1, sizeof(AgentRelay)));
  relay->kind = AGENT_RELAY_DEVICE;
  relay->protocol = KX_strdup("UDP");
  // Port 9 on loopback, where nobody answers; the first byte picks the kind.
  relay->local_address = KX_strdup("127.0.0.0/24:9");
  relay->idle_timeout = (data[0] & 4) != 0 ? 0 : 30;
  relay->protocol_options = (data[0] & 8) != 0 ? 0x1 : 0;
  relay->hack_level = (data[0] & 16) != 0 ? 2 : 0;
  relay->fixed_source_port = (data[0] & 32) != 0 ? 47999 : 0;
  relay->hack = (data[0] >> 6) == 1 ? 7 : (data[0] >> 6) == 2 ? 8 : 0;
  agent->agent_relays = relay;
  agent->module = hq_acm_attach_module(0x9002, 1, "plc", &kConf, nullptr, &g_link.net, agent);
  hq_agent_table[0] = agent;
  hq_agent_count = 1;
  const link_messages::Bytes open = {0, 1, 'c', 1, 'u', 0, 6, 5, 1, 0, 0, 0, 2};
  (void)link_messages::deliver(&g_link.net, link_messages::msg(ACM_OP_DYNAMIC_RELAY, 0, DYNRLY_CMD_SESSION_OPEN,
                                                                0, 0, open));
  // Each message: command (4 or 6 by its low bit), status, channel (2),
  // payload length (2, at most what is left), payload.
  std::size_t at = 1;
  while (at + 6 <= size) {
    const std::uint8_t command = (data[at] & 1) != 0 ? DYNRLY_CMD_UDP_OPEN : DYNRLY_CMD_DATAGRAM;
    const std::uint8_t status = data[at + 1];
    const std::uint16_t channel = static_cast<std::uint16_t>(data[at + 2] | data[at + 3] << 8);
    std::size_t n = static_cast<std::size_t>(data[at + 4] | data[at + 5] << 8) % 4097;
    at += 6;
    if (n > size - at) n = size - at;
    link_messages::Bytes payload(data + at, data + at + n);
    at += n;
    (void)link_messages::deliver(&g_link.net,
                                 link_messages::msg(ACM_OP_DYNAMIC_RELAY, status, command, 0, channel, payload));
    if ((status & 0x40) != 0) dynrly_tick();
  }
  dynrly_terminate_all();
  IoSocketReset();
  if (ios_test_record_count() != 0) std::abort();
  hq_agent_table[0] = nullptr;
  hq_agent_count = 0;
  agent_free_started_parts(agent);
  KX_free(agent->name);
  KX_free(agent);
  std::memset(acm_module_table, 0, sizeof acm_module_table);
  acm_master_module = nullptr;
  link_test_set_transmit(nullptr);
  log_event_test_reset();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::size_t blocks = KX_alloc_test_live_blocks();
  if ((data[0] & 1) != 0) patches(data, size);
  else messages(data, size);
  if (KX_alloc_test_live_blocks() != blocks) std::abort();
  return 0;
}
