// Fuzz target for the remote-user session protocol: opcode-21 messages of
// any command, status, session index, channel and payload (session opens
// with any PIN, names and version block, host-address lists, pings, ICMP
// packets, relay opens with any key and addresses, relay data, flow control
// and closes, server-connection answers), handed to the operational link's
// dispatcher as the server would send them, against one approved agent with
// one device relay on a loopback port that refuses and one server relay on a
// loopback port of its own, over TCP and UDP. A message of command 0xF0 is
// not sent: a device connects to that server port instead (at most 8 times an
// input); one of command 0xF1 is a device's datagram to the UDP port, its
// payload repeated status + 1 times (up to the UDP limit). An answer with
// correlator 0 names the newest connection still waiting, so that offers and
// answers meet. Besides the sanitizers' checks: every session
// ends at the end of an input with no socket record and no tracked block
// left behind.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "core/main_loop.h"
#include "agents/agent_manager.h"
#include "agents/agent_sessions.h"
#include "agents/interface_info.h"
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
#include "link/hq_net.h"
#include "link/event_log.h"
#include "link/test_hooks.h"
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

constexpr std::uint8_t kDeviceConnects = 0xF0;
constexpr std::uint8_t kDeviceDatagram = 0xF1;
constexpr int kMaxDevices = 8;

// A loopback port nothing else listens on, for the server relays.
std::uint16_t server_port() {
  static std::uint16_t port = 0;
  if (port == 0) {
    const int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t n = sizeof a;
    if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &n) == 0) {
      port = ntohs(a.sin_port);
    }
    ::close(fd);
  }
  return port;
}

void device_datagram(const link_messages::Bytes& payload, int times) {
  if (payload.empty()) return;
  std::vector<std::uint8_t> datagram;
  for (int i = 0; i < times && datagram.size() + payload.size() <= 65507; ++i) {
    datagram.insert(datagram.end(), payload.begin(), payload.end());
  }
  const int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(server_port());
  (void)::sendto(fd, datagram.data(), datagram.size(), 0, reinterpret_cast<sockaddr*>(&a), sizeof a);
  ::close(fd);
}

// A device connecting to the server relay's port; -1 when nothing listens.
int device_connects() {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(server_port());
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 && errno != EINPROGRESS) {
    ::close(fd);
    return -1;
  }
  return fd;
}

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
  auto* server = static_cast<AgentRelay*>(KX_calloc(1, sizeof(AgentRelay)));
  server->kind = AGENT_RELAY_SERVER;
  server->connection_limit = 2;
  server->local_address = KX_strdup("127.0.0.1");
  server->remote_address = KX_strdup((":" + std::to_string(server_port())).c_str());
  relay->next = server;
  auto* udp = static_cast<AgentRelay*>(KX_calloc(1, sizeof(AgentRelay)));
  udp->kind = AGENT_RELAY_SERVER;
  udp->connection_limit = 2;
  udp->protocol = KX_strdup("UDP");
  udp->protocol_options = 0x1;
  udp->hack_level = 3;
  udp->local_address = KX_strdup("127.0.0.1");
  udp->remote_address = KX_strdup((":" + std::to_string(server_port())).c_str());
  server->next = udp;
  agent->device.sin_family = AF_INET;
  agent->device.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return agent;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::size_t blocks = KX_alloc_test_live_blocks();
  hq_driver_lend_hooks();  // the link and the agents as the module task sees them
  link_messages::start_operational(&g_link, &g_ctx, &g_peer, kKey);
  link_test_set_transmit(sink);
  hq_access = HQ_ACCESS_VIRTUAL;
  acm_master_module = hq_acm_attach_module(0x9002, 1, "master", &kConf, nullptr, &g_link.net, nullptr);
  DeviceAgent* agent = make_agent();
  agent->module = hq_acm_attach_module(0x9002, 1, "plc", &kConf, nullptr, &g_link.net, agent);
  hq_agent_table[0] = agent;
  hq_agent_count = 1;
  std::memset(&ifaceIPInfo, 0, sizeof ifaceIPInfo);
  ifaceIPInfo.primary = ifaceIPInfo.gateway = -1;
  PutIfaceAddress(&ifaceIPInfo, "lo", "127.0.0.1", "255.0.0.0", "", nullptr, 1);
  std::vector<int> devices;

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
    if (command == kDeviceDatagram) {
      device_datagram(payload, status + 1);
      (void)IoSocketPoll(0, nullptr);
      continue;
    }
    if (command == kDeviceConnects) {
      if (devices.size() < kMaxDevices) {
        const int fd = device_connects();
        if (fd >= 0) devices.push_back(fd);
      }
      (void)IoSocketPoll(0, nullptr);
      continue;
    }
    if (command == DYNRLY_CMD_SERVER && n >= 4 && payload[0] == 0 && payload[1] == 0 && payload[2] == 0 &&
        payload[3] == 0 && module < DYNRLY_SESSIONS && dynrly_sessions[module] != nullptr &&
        dynrly_sessions[module]->pending != nullptr) {
      const std::uint32_t c = dynrly_sessions[module]->pending->correlator;
      for (int i = 0; i < 4; ++i) payload[static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(c >> (8 * i));
    }
    // Session opens address the appliance or the agent's module.
    const std::uint8_t addressed = command == DYNRLY_CMD_SESSION_OPEN ? (module & 1) : module;
    (void)link_messages::deliver(&g_link.net, link_messages::msg(ACM_OP_DYNAMIC_RELAY, status, command,
                                                                  addressed, channel, payload));
    (void)IoSocketPoll(0, nullptr);
  }

  dynrly_terminate_all();
  IoSocketReset();
  for (int fd : devices) ::close(fd);
  std::memset(&ifaceIPInfo, 0, sizeof ifaceIPInfo);
  refresh_device_info(0);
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
