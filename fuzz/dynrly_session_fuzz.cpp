// Fuzz target for the remote-user session protocol: opcode-21 messages of
// any command, status, session index, channel and payload (session opens
// with any PIN, names and version block, host-address lists, pings, ICMP
// packets, relay opens with any key and addresses, relay data, flow control
// and closes), handed to the operational link's dispatcher as the server
// would send them, against one approved agent with one device relay on a
// loopback port that refuses. Besides the sanitizers' checks: every session
// ends at the end of an input with no socket record and no tracked block
// left behind.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "agents/agent_manager.h"
#include "agents/agent_sessions.h"
#include "core/approval.h"
#include "core/ios.h"
#include "core/kx_alloc.h"
#include "crypto/hq_crypto.h"
#include "fuzz/fuzz_max_len.h"
#include "link/acm_message.h"
#include "link/acm_module.h"
#include "link/hq_net.h"
#include "link/event_log.h"
#include "tests/link/link_messages.h"

// Many messages, each up to a few kilobytes.
BRV_FUZZ_MAX_LEN(64 * (7 + 4096))

namespace {

AcmLink g_link;
hq_crypto_context g_ctx;
hq_crypto_context g_peer;
const ModuleConfApi kConf{};
const std::uint8_t kKey[16] = {1, 1, 2, 3, 5, 8, 13, 21, 34, 55, 89, 144, 233, 121, 98, 219};

int sink(NetHandle*, const void*, int) { return 0; }

DeviceAgent* make_agent() {
  auto* agent = static_cast<DeviceAgent*>(KX_calloc(1, sizeof(DeviceAgent)));
  agent->name = KX_strdup("$grp:plc");
  agent->pid = 7;
  agent->index = 0;
  agent->flags = AGENT_FLAG_APPROVED | AGENT_FLAG_EXCLUSIVE;
  auto* relay = static_cast<AgentRelay*>(KX_calloc(1, sizeof(AgentRelay)));
  relay->kind = AGENT_RELAY_DEVICE;
  relay->connection_limit = 4;
  // Port 9 on loopback: connects are refused at once or shortly after.
  relay->local_address = KX_strdup("127.0.0.1:9,20-21");
  agent->agent_relays = relay;
  return agent;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::size_t blocks = KX_alloc_test_live_blocks();
  link_messages::start_operational(&g_link, &g_ctx, &g_peer, kKey);
  link_test_set_transmit(sink);
  hq_access = HQ_ACCESS_VIRTUAL;
  acm_master_module = hq_acm_attach_module(0x9002, 1, "master", &kConf, nullptr, &g_link.net, nullptr);
  DeviceAgent* agent = make_agent();
  agent->module = hq_acm_attach_module(0x9002, 1, "plc", &kConf, nullptr, &g_link.net, agent);
  hq_agent_table[0] = agent;
  hq_agent_count = 1;

  // Each message: command, status, session index, channel (2), payload
  // length (2, at most what is left), payload.
  std::size_t at = 0;
  while (at + 7 <= size) {
    const std::uint8_t command = data[at];
    const std::uint8_t status = data[at + 1];
    const std::uint8_t module = data[at + 2];
    const std::uint16_t channel = static_cast<std::uint16_t>(data[at + 3] | data[at + 4] << 8);
    std::size_t n = static_cast<std::size_t>(data[at + 5] | data[at + 6] << 8) % 4097;
    at += 7;
    if (n > size - at) n = size - at;
    link_messages::Bytes payload(data + at, data + at + n);
    at += n;
    // Session opens address the appliance or the agent's module.
    const std::uint8_t addressed = command == DYNRLY_CMD_SESSION_OPEN ? (module & 1) : module;
    (void)link_messages::deliver(&g_link.net, link_messages::msg(ACM_OP_DYNAMIC_RELAY, status, command,
                                                                  addressed, channel, payload));
    (void)IoSocketPoll(0, nullptr);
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
  if (KX_alloc_test_live_blocks() != blocks) std::abort();
  return 0;
}
