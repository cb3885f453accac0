// Fuzz target for the data tunnel's start message: command 20 of a session
// with any phase and payload (mode word, identifiers, name length, the two
// skipped blocks and the key block with any declared lengths), handed to the
// operational link's dispatcher; a tunnel that starts is brought to its
// connected state (its own link is not dialled: the link's test script
// answers the start) and then through the later phases. Besides the
// sanitizers' checks: no tunnel outlives its session, the key material is
// wiped once installed, and no tracked block is left behind.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "core/main_loop.h"
#include "agents/agent_manager.h"
#include "agents/agent_sessions.h"
#include "agents/data_tunnel.h"
#include "core/approval.h"
#include "core/lib/test_hooks.h"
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

// A few start messages of up to a few hundred bytes.
BRV_FUZZ_MAX_LEN(8 * (3 + 512))

namespace {

AcmLink g_link;
hq_crypto_context g_ctx;
hq_crypto_context g_peer;
const ModuleConfApi kConf{};
const std::uint8_t kKey[16] = {8, 6, 7, 5, 3, 0, 9, 1, 2, 3, 4, 5, 6, 7, 8, 9};
LinkTestScript g_script;

int sink(NetHandle*, const void*, int) { return 0; }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::size_t blocks = KX_alloc_test_live_blocks();
  hq_driver_lend_hooks();  // the link and the agents as the module task sees them
  link_messages::start_operational(&g_link, &g_ctx, &g_peer, kKey);
  link_test_set_transmit(sink);
  g_script = {};
  g_script.initialize_count = 1;
  link_test_set_script(&g_script);
  hq_access = HQ_ACCESS_VIRTUAL;
  acm_master_module = hq_acm_attach_module(0x9002, 1, "master", &kConf, nullptr, &g_link.net, nullptr);
  auto* agent = static_cast<DeviceAgent*>(KX_calloc(1, sizeof(DeviceAgent)));
  agent->name = KX_strdup("plc");
  agent->pid = 7;
  agent->flags = AGENT_FLAG_APPROVED;
  auto* relay = static_cast<AgentRelay*>(KX_calloc(1, sizeof(AgentRelay)));
  relay->kind = AGENT_RELAY_DEVICE;
  relay->local_address = KX_strdup("127.0.0.1:9");
  agent->agent_relays = relay;
  agent->module = hq_acm_attach_module(0x9002, 1, "plc", &kConf, nullptr, &g_link.net, agent);
  hq_agent_table[0] = agent;
  hq_agent_count = 1;
  const link_messages::Bytes open = {0, 1, 'c', 1, 'u', 0, 6, 5, 1, 0, 0, 0, 0};
  (void)link_messages::deliver(&g_link.net, link_messages::msg(ACM_OP_DYNAMIC_RELAY, 0, DYNRLY_CMD_SESSION_OPEN,
                                                                0, 2, open));
  DynamicRelaySession* s = dynrly_sessions[2];

  // Each message: phase, payload length (2, at most what is left), payload.
  std::size_t at = 0;
  while (s != nullptr && at + 3 <= size) {
    const std::uint8_t phase = data[at] % 4;
    std::size_t n = static_cast<std::size_t>(data[at + 1] | data[at + 2] << 8) % 513;
    at += 3;
    if (n > size - at) n = size - at;
    link_messages::Bytes payload(data + at, data + at + n);
    at += n;
    (void)link_messages::deliver(&g_link.net,
                                 link_messages::msg(ACM_OP_DYNAMIC_RELAY, phase, DYNRLY_CMD_TUNNEL, 2, 0, payload));
    DataTunnel* t = s->tunnel;
    // A tunnel this start made (the link's script leaves it without a cipher
    // context), as its handshake would leave it.
    if (phase != 0 || t == nullptr || t->link.net.cipher != nullptr) continue;
    NetHandle* net = &t->link.net;
    t->link.record.fd = -1;
    net->cipher = hq_encr_context_new();
    if (net->cipher != nullptr) pxp_setkey(net->cipher, kKey, HQ_KEY_KIND_AES128);
    net->protocol = ACM_PROTO_PXP;
    net->link_type = HQ_LINK_TUNNEL;
    net->state = ACM_STATE_OPERATIONAL;
    (void)data_tunnel_connected_callback(net, "");
    if (s->tunnel_params != nullptr) {
      for (const std::uint8_t b : s->tunnel_params->key) {
        if (b != 0) std::abort();
      }
    }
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
  link_test_set_script(nullptr);
  link_test_set_transmit(nullptr);
  log_event_test_reset();
  if (KX_alloc_test_live_blocks() != blocks) std::abort();
  return 0;
}
