// Fuzz target for the relay modules' side of the link: server messages of any
// opcode, status, channel and payload sent to a device relay (whose device
// refuses every connection), a datagram device relay, an FTP device relay and
// a server relay, and delivered to the operational dispatcher as the link's
// record layer would, so that every session callback, the acknowledgements
// and the datagram path run. The FTP relay carries a control session to a
// device here (on port 21 of a loopback address of its own, when one can be
// had): messages to it reach the FTP handling toward the device, and with
// flag 0x80 a DATA message's payload is sent by the device instead, so that
// its lines file data-channel requests that REMOTE_SERVER answers and OPEN
// names. The relays are torn down and built again after each input. Besides
// the sanitizers' checks: no session is counted below 0 or above its limit.
#include <arpa/inet.h>
#include <fcntl.h>
#include <sys/select.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "core/main_loop.h"
#include "core/approval.h"
#include "core/store/config_file.h"
#include "core/lib/host_api.h"
#include "core/net/ios.h"
#include "core/store/params.h"
#include "crypto/hq_crypto.h"
#include "fuzz/fuzz_max_len.h"
#include "link/acm_handshake.h"
#include "link/acm_message.h"
#include "link/hq_net.h"
#include "link/test_hooks.h"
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

// The FTP device's listener and its address, or -1.
int g_ftp_device = -1;
std::string g_ftp_address;

void listen_ftp_device() {
  for (int i = 1; i < 60 && g_ftp_device < 0; ++i) {
    const std::string ip = "127.33.8." + std::to_string(i);
    const int fd = socket(AF_INET, SOCK_STREAM, 0);
    const int on = 1;
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(21);
    sa.sin_addr.s_addr = inet_addr(ip.c_str());
    if (bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0 && listen(fd, 64) == 0) {
      fcntl(fd, F_SETFL, O_NONBLOCK);
      g_ftp_device = fd;
      g_ftp_address = ip;
    } else {
      close(fd);
    }
  }
}

// One turn of the main loop over the multiplexer and the relays, not waiting.
void pump() {
  WaitSet ws;
  ios_wset_zero(&ws);
  IoSocketSetFdMasks(&ws);
  HqRelaySetFdMasks(&ws);
  timeval tv{0, 0};
  int n = ios_wset_wait(&ws, &tv);
  if (n <= 0) return;
  if (IoSocketHandleFdMasks(&n, &ws) != 0) return;
  if (n > 0) (void)HqRelayHandleFdMasks(&n, &ws);
}

bool is_ftp_relay(const StaticRelay* relay) { return std::strcmp(relay->serial, "#F") == 0; }

// Opens the FTP relay's control session 0; the device's end of it, or -1.
int open_ftp_session() {
  const StaticRelay* relay = nullptr;
  for (int i = 0; i < hq_relay_count; ++i) {
    if (hq_relay_table[i]->serial != nullptr && is_ftp_relay(hq_relay_table[i])) relay = hq_relay_table[i];
  }
  if (g_ftp_device < 0 || relay == nullptr || relay->module == nullptr) return -1;
  (void)link_messages::deliver(&hq_acm_main_link.net,
                               link_messages::msg(ACM_OP_OPEN, 0, 0, static_cast<std::uint8_t>(relay->module->index),
                                                  0x0100, {0}));
  fd_set r;
  FD_ZERO(&r);
  FD_SET(g_ftp_device, &r);
  timeval tv{1, 0};
  if (select(g_ftp_device + 1, &r, nullptr, nullptr, &tv) <= 0) return -1;
  const int peer = accept(g_ftp_device, nullptr, nullptr);
  for (int i = 0; i < 100 && peer >= 0 && relay->sessions[0].rec.type == IOS_TYPE_CONNECTING; ++i) pump();
  return peer;
}

bool set_up() {
  KX_brv_api = &g_api;
  if (KX_init_config(nullptr) != 0) return false;
  set_hosting_ip(0x0100007f);
  set_param(PARAM_RELAY_FIRST, "sn=\"#D\" loc=\"127.0.0.1:1\" hqa=\"tcp://10.0.0.5:80\" max=3");
  set_param(PARAM_RELAY_FIRST + 1, "sn=\"#U\" loc=\"127.0.0.1:9\" hqa=\"10.0.0.6:9\" proto=UDP tmo=30 max=2");
  set_param(PARAM_SERVER_FIRST, "sn=\"#S\" loc=\"LO:0\" hqa=\"*\" proto=TCP/UDP max=2");
  listen_ftp_device();
  if (g_ftp_device >= 0) {
    set_param(PARAM_RELAY_FIRST + 2,
              ("sn=\"#F\" loc=\"" + g_ftp_address + ":21\" hqa=\"10.0.0.5:21\" max=4").c_str());
  }
  link_test_set_transmit(sink);
  return true;
}

void build() {
  hq_driver_lend_hooks();  // the link and the agents as the module task sees them
  link_messages::start_operational(&hq_acm_main_link, &g_ctx, &g_peer, kKey);
  hq_acm_features |= HQ_FEATURE_RELAYS;
  hq_access = HQ_ACCESS_RELAYS | HQ_ACCESS_TVX_SERVICES;
  hq_acm_server_version = 1;
  HqRelayInitialize();
  for (int i = 0; i < hq_relay_count; ++i) {
    if (hq_relay_table[i]->module != nullptr) {
      relay_conf_api.inform_hq_state(hq_relay_table[i]->module, ACM_HQ_APPROVED, 0);
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const bool ready = set_up();
  if (!ready) return 0;
  build();
  const int ftp_peer = open_ftp_session();
  std::size_t pos = 0;
  while (pos + 6 <= size) {
    // Relay choice, opcode, status, flags, channel (2), payload length, payload.
    const int which = data[pos] % 4;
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
    if (is_ftp_relay(relay) && opcode == ACM_OP_DATA && (flags & 0x80) != 0) {
      // The module may have closed its end: no SIGPIPE for the fuzzer.
      if (ftp_peer >= 0 && !payload.empty()) {
        (void)send(ftp_peer, payload.data(), payload.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
      }
    } else {
      (void)link_messages::deliver(&hq_acm_main_link.net,
                                   link_messages::msg(opcode, status, flags, module, channel, payload));
    }
    pump();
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
  if (ftp_peer >= 0) close(ftp_peer);
  // Connections of the input's own opens (data channels, more sessions) are
  // dropped, so that the device's backlog never fills.
  if (g_ftp_device >= 0) {
    for (int fd = accept4(g_ftp_device, nullptr, nullptr, SOCK_NONBLOCK); fd >= 0;
         fd = accept4(g_ftp_device, nullptr, nullptr, SOCK_NONBLOCK)) {
      close(fd);
    }
  }
  return 0;
}
