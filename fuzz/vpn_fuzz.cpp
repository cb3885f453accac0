// Fuzz target for the VPN channel's parsers: the input's first byte chooses
// how the rest is split and which ports the device address carries; up to its
// first newline the rest is a filter text, parsed as an agent's filter, and
// behind it a stream of frames, fed to one parser whole and to another in
// pieces. Both must hand over the same frames and stop at the same byte; every
// connect target and query is parsed and answered with the filters. Besides
// the sanitizers' checks, a verdict outside the protocol's, a frame outside
// its limits or a tracked block left behind is a failure.
#include <arpa/inet.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "agents/agent_manager.h"
#include "agents/device_agent.h"
#include "agents/vpn_filter.h"
#include "agents/vpn_frames.h"
#include "core/host_api.h"
#include "core/kx_alloc.h"
#include "core/kx_syslog.h"
#include "fuzz/fuzz_max_len.h"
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
  reset_failed_status();
  hq_agent_table[0] = nullptr;
  hq_agent_count = 0;
  if (KX_alloc_test_live_blocks() != blocks) std::abort();
  return 0;
}
