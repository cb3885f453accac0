// Fuzz target for the VPN channel's parsers: the input's first byte chooses
// how the rest is split and which ports the device address carries; up to its
// first newline the rest is a filter text, parsed as an agent's filter, and
// behind it a stream of frames, fed to one parser whole and to another in
// pieces. Both must hand over the same frames and stop at the same byte; every
// connect target and query is parsed and answered with the filters. Then the
// same frames, in the same pieces, go into a real VPN channel of an agent
// whose one filter allows only a listener of this target's own on loopback
// (so no connection ever leaves the machine or reaches anything else), over
// a link whose sends succeed: sub-connections are connected, replaced, fed
// while connecting, closed, and the channel turned into a plain connection;
// the channel is closed as the link closes it. Besides the sanitizers'
// checks, a verdict outside the protocol's, a frame outside its limits, a
// sub-connection count that disagrees with the table, a channel that holds a
// descriptor while it carries the sub-protocol, a socket left registered
// after the close or a tracked block left behind is a failure.
#include <arpa/inet.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "agents/agent_channels.h"
#include "agents/agent_manager.h"
#include "agents/device_agent.h"
#include "agents/vpn_channel.h"
#include "agents/vpn_filter.h"
#include "agents/vpn_frames.h"
#include "core/approval.h"
#include "core/lib/host_api.h"
#include "core/lib/test_hooks.h"
#include "core/net/ios.h"
#include "core/lib/kx_alloc.h"
#include "core/lib/kx_syslog.h"
#include "core/net/test_hooks.h"
#include "crypto/hq_crypto.h"
#include "fuzz/fuzz_max_len.h"
#include "fuzz/link_fuzz.h"
#include "link/acm_connect.h"
#include "link/acm_message.h"
#include "link/acm_module.h"

// Two full frames and some; the filter text is a line of a profile or an argument.
BRV_FUZZ_MAX_LEN(3 * (VPN_HEADER_SIZE + VPN_MAX_PAYLOAD))

namespace {

HostApi g_api;
DeviceAgent g_agent;
AgentStatusEntry g_status;
AcmModule g_module;
char g_name[] = "fuzz";
bool g_debug = false;

struct Seen {
  std::uint32_t command_number_length;
  std::uint32_t hash;
};

struct Run {
  std::vector<Seen> frames;
};

std::uint32_t fnv(const std::uint8_t* p, std::size_t n) {
  std::uint32_t h = 2166136261u;
  for (std::size_t i = 0; i < n; ++i) h = (h ^ p[i]) * 16777619u;
  return h;
}

bool is_verdict(int v) { return v == VPN_ALLOWED || v == VPN_OWNER_OFFLINE || v == VPN_BLOCKED; }

int handle(void* context, const VpnFrame* f) {
  if (f->number >= VPN_SUB_CONNECTIONS || f->length > VPN_MAX_PAYLOAD || f->command > VPN_CMD_CONNECT_SINGLE ||
      f->payload == nullptr) {
    std::abort();
  }
  auto* run = static_cast<Run*>(context);
  run->frames.push_back({static_cast<std::uint32_t>(f->command) << 24 | static_cast<std::uint32_t>(f->number) << 16 |
                             f->length,
                         fnv(f->payload, f->length)});
  char id = '?';
  if (f->command == VPN_CMD_CONNECT || f->command == VPN_CMD_CONNECT_SINGLE) {
    VpnTarget t{};
    const int status = vpn_connect_status(&g_agent, g_debug, f, 0x0a010105, 502, &t);
    if (status != VPN_STATUS_FAILED && !is_verdict(status)) std::abort();
    if (status == VPN_STATUS_OK &&
        (t.port == 0 || vpn_ui_check_target(&g_agent, g_agent.vpn_filters, t.address, t.port, &id) != VPN_ALLOWED)) {
      std::abort();
    }
    // A connect-single ends the sub-protocol: the rest is not frames.
    if (f->command == VPN_CMD_CONNECT_SINGLE) return 1;
  } else if (f->command == VPN_CMD_QUERY) {
    const int v = vpn_query_reply(&g_agent, g_debug, f);
    if (v != VPN_STATUS_BAD_QUERY && !is_verdict(v)) std::abort();
  }
  return 0;
}

// --- the VPN channel over a link --------------------------------------------
AcmLink g_link;
hq_crypto_context g_ctx;
int g_link_fds[2] = {-1, -1};
int g_target = -1;          // the one target the channel's filter allows
std::uint16_t g_target_port = 0;
const ModuleConfApi kConf{};

void setup_once() {
  if (g_target >= 0) return;
  g_target = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t n = sizeof a;
  if (::bind(g_target, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
      ::getsockname(g_target, reinterpret_cast<sockaddr*>(&a), &n) != 0 || ::listen(g_target, 256) != 0) {
    std::abort();
  }
  g_target_port = ntohs(a.sin_port);
  link_fuzz_open(&g_link, g_link_fds);
  const std::uint8_t key[16] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
  pxp_setkey(&g_ctx, key, HQ_KEY_KIND_AES128);
  g_link.net.cipher = &g_ctx;
  g_link.net.protocol = ACM_PROTO_PXP;
  g_link.net.state = ACM_STATE_OPERATIONAL;
}

// Empties what the link sent and what the target's listener accepted.
void drain() {
  std::uint8_t buf[65536];
  while (::recv(g_link_fds[1], buf, sizeof buf, MSG_DONTWAIT) > 0) {
  }
  for (int fd; (fd = ::accept(g_target, nullptr, nullptr)) >= 0;) ::close(fd);
}

void check_channel(const AgentChannel* c) {
  if (c->vpn == nullptr) return;
  int used = 0;
  for (const VpnConnection* v : c->vpn->slots) used += v != nullptr ? 1 : 0;
  if (used != c->agent->vpn_connections || c->rec.fd != -1 || c->vpn->paused < 0 || c->vpn->paused > used) {
    std::abort();
  }
}

void run_channel(const std::uint8_t* frames, std::size_t size, std::uint8_t mode) {
  setup_once();
  const std::string filter = "127.0.0.1:" + std::to_string(g_target_port);
  static DeviceAgent agent;
  static AgentStatusEntry status;
  static char name[] = "vpnfuzz";
  agent = DeviceAgent{};
  status = AgentStatusEntry{};
  agent.name = name;
  agent.status = &status;
  agent.flags = AGENT_FLAG_VPN | ((mode & 0x08) != 0 ? AGENT_FLAG_DEBUG : 0);
  AgentService service{};
  char service_name[] = "vpn";
  service.name = service_name;
  service.session_limit = 1;
  service.hack = 8;
  service.device.sin_family = AF_INET;
  service.device.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  service.device.sin_port = htons(g_target_port);
  agent.services = &service;
  if (vpn_ui_parse_filter(&agent, filter.c_str(), '1') != 0) std::abort();
  std::memset(acm_module_table, 0, sizeof acm_module_table);
  AcmModule* module = hq_acm_attach_module(0x9002, 1, "vpnfuzz", &kConf, &agent_ui_api, &g_link.net, &agent);
  if (module == nullptr) std::abort();
  agent.module = module;
  const std::uint32_t access = hq_access;
  hq_access = HQ_ACCESS_TVX_SERVICES;
  int count = 0;
  int session = -1;
  int window = 0;
  int flags = 0;
  (void)agent_ui_initialize(module, &count);
  if (agent_ui_open_service(module, "vpn", &session, &window, &flags) != ACM_OK || session < 0) std::abort();
  module->channels[session] = 0x1234;
  const AgentChannel* channel = &agent.channels[session];
  std::size_t pos = 0;
  unsigned step = (mode & 0x0f) * 97u + 1u;
  int result = 0;
  while (pos < size && result == 0) {
    const std::size_t n = step < size - pos ? step : size - pos;
    result = agent_ui_service_send_input(module, session, frames + pos, static_cast<int>(n));
    if (result != 0 && result != VPN_PROTOCOL_ERROR) std::abort();
    check_channel(channel);
    pos += n;
    step = step % 4200 + 1;
    drain();
  }
  // The link's close of the channel, after a failure or at the end.
  module->channels[session] = 0;
  (void)agent_ui_close(module, session);
  if (agent.vpn_connections != 0 || agent.open_channels != 0 || channel->vpn != nullptr ||
      ios_test_record_count() != 0) {
    std::abort();
  }
  IoSocketReset();
  drain();
  hq_access = access;
  std::memset(acm_module_table, 0, sizeof acm_module_table);
  vpn_ui_free_filters(&agent);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  KX_brv_api = &g_api;
  const std::size_t blocks = KX_alloc_test_live_blocks();
  const std::uint8_t mode = data[0];
  const std::uint8_t* rest = data + 1;
  const std::size_t rest_size = size - 1;
  const auto* nl = static_cast<const std::uint8_t*>(std::memchr(rest, '\n', rest_size));
  const std::size_t text_size = nl != nullptr ? static_cast<std::size_t>(nl - rest) : rest_size;
  const std::uint8_t* frames = nl != nullptr ? nl + 1 : rest + rest_size;
  const std::size_t frames_size = static_cast<std::size_t>(rest + rest_size - frames);

  static const char* const kDevicePorts[] = {nullptr, "502,600-601", "{1}", "*"};
  g_agent = DeviceAgent{};
  g_status = AgentStatusEntry{};
  g_status.online = static_cast<std::uint8_t>(mode >> 7);
  g_debug = (mode & 0x08) != 0;
  KX_debug_level = g_debug ? 100 : 0;
  g_agent.name = g_name;
  g_agent.status = &g_status;
  g_agent.module = &g_module;
  g_agent.device.sin_addr.s_addr = htonl(0x0a010105);
  g_agent.device_port = const_cast<char*>(kDevicePorts[(mode >> 5) & 3]);
  hq_agent_table[0] = &g_agent;
  hq_agent_count = 1;

  const std::string text(reinterpret_cast<const char*>(rest), text_size);
  (void)vpn_ui_parse_filter(&g_agent, text.c_str(), '1');
  if ((mode & 0x10) != 0) (void)vpn_ui_parse_filters(&g_agent, nullptr);
  char id = '?';
  for (std::uint32_t a : {0x0a010105u, 0x7f000001u, 0u, 0xffffffffu}) {
    for (unsigned port : {0u, 80u, 11444u, 65535u}) {
      if (!is_verdict(vpn_ui_check_target(&g_agent, g_agent.vpn_filters, a, port, &id))) std::abort();
    }
  }

  // Whole, then in pieces of 1 to 16 bytes by the mode's low bits, rotating.
  static VpnFrameParser whole_parser;
  static VpnFrameParser piece_parser;
  whole_parser = VpnFrameParser{};
  piece_parser = VpnFrameParser{};
  Run whole;
  Run pieces;
  std::size_t whole_taken = 0;
  const int whole_result = vpn_frames_feed(&whole_parser, frames, frames_size, handle, &whole, &whole_taken);
  std::size_t pos = 0;
  int piece_result = 0;
  unsigned step = (mode & 0x0f) + 1u;
  while (pos < frames_size && piece_result == 0) {
    const std::size_t n = step < frames_size - pos ? step : frames_size - pos;
    std::size_t taken = 0;
    piece_result = vpn_frames_feed(&piece_parser, frames + pos, n, handle, &pieces, &taken);
    if (taken > n || (piece_result == 0 && taken != n)) std::abort();
    pos += taken;
    step = step % 16 + 1;
  }
  if (frames_size == 0) piece_result = vpn_frames_feed(&piece_parser, frames, 0, handle, &pieces, nullptr);
  if (whole_result != piece_result || (whole_result != 0 && whole_taken != pos) ||
      (whole_result == 0 && whole_taken != frames_size) || whole.frames.size() != pieces.frames.size()) {
    std::abort();
  }
  for (std::size_t i = 0; i < whole.frames.size(); ++i) {
    if (whole.frames[i].command_number_length != pieces.frames[i].command_number_length ||
        whole.frames[i].hash != pieces.frames[i].hash) {
      std::abort();
    }
  }

  vpn_ui_free_filters(&g_agent);
  hq_agent_table[0] = nullptr;
  hq_agent_count = 0;
  run_channel(frames, frames_size, mode);
  reset_failed_status();
  hq_agent_table[0] = nullptr;
  hq_agent_count = 0;
  if (KX_alloc_test_live_blocks() != blocks) std::abort();
  return 0;
}
