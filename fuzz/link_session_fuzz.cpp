// Fuzz target for a link session from the init reply on: server messages in
// any order, sealed as own records the way the server would (under whatever
// key the link holds at that moment, so re-keys carry on) or sent raw, and
// delivered in pieces of input-chosen sizes to the real readiness step. The
// link starts waiting for the init reply or already operational; attached
// modules answer through the channel operations (acceptances, refusals,
// session indexes outside the table, echoes, ends of output, remote
// requests, datagrams), so that both directions run. A lost link is set up
// again, as the main loop would reconnect. Besides the sanitizers' checks:
// channel ids stay within the module tables, and no tracked block is left.
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "core/lib/kx_alloc.h"
#include "core/lib/test_hooks.h"
#include "crypto/hq_crypto.h"
#include "fuzz/fuzz_max_len.h"
#include "fuzz/link_fuzz.h"
#include "link/acm_channel.h"
#include "link/acm_connect.h"
#include "link/acm_message.h"
#include "link/acm_module.h"
#include "link/hq_net.h"
#include "link/test_hooks.h"
#include "link/ui_address.h"

// A few dozen messages of every size the receive area takes.
BRV_FUZZ_MAX_LEN(1 + 48 * (3 + ACM_HEADER_SIZE + 4159))

namespace {

using Bytes = std::vector<std::uint8_t>;

AcmLink g_link;
hq_crypto_context g_ctx;
std::uint8_t g_behaviour = 0;  // steers the modules' answers
int g_stubbed_calls = 0;

int sink(NetHandle*, const void*, int) { return 0; }

// The connection manager's steps that would dial or sleep: recorded only.
int stub_initialize(NetHandle*, int, int) { return ++g_stubbed_calls, 0; }
int stub_shutdown(NetHandle*, std::uint8_t, int) { return ++g_stubbed_calls, 0; }
int stub_reenable(NetHandle*) { return 0; }
const HqAcmTestScript kScript = {stub_initialize, stub_shutdown, stub_reenable};

int connected(NetHandle*, const char*) { return 0; }
void state_report(NetHandle*, int, int) {}

// --- modules that answer through the channel operations ---------------------
std::uint8_t g_out[ACM_ROOM_FRONT + ACM_HEADER_SIZE + 600 + ACM_ROOM_BACK + 400];
std::uint8_t* out_data() { return g_out + ACM_ROOM_FRONT + ACM_HEADER_SIZE; }

int open_service(AcmModule*, const char* service, int* session, int* window, int* flags) {
  static const int kResults[8] = {0, 0, 13, 4, 6, 1, 0, 0};
  const std::size_t n = std::strlen(service);
  if (g_behaviour & 0x08) *session = static_cast<int>(n) * 37 - 40;  // any index
  *window = static_cast<int>(n);
  *flags = g_behaviour;
  return kResults[(g_behaviour + n) & 7];
}
int open_numeric(AcmModule*, int service, std::uint16_t port, int* session, int* flags) {
  *session = (service + port) % 160;
  *flags = 0;
  return (port & 1) != 0 ? 0 : 13;
}
int send_input(AcmModule* m, int session, const void* data, int length) {
  if ((g_behaviour & 3) == 1) return ACM_WRITE_FAILED;
  const int n = length < 600 ? length : 600;
  std::memcpy(out_data(), data, static_cast<std::size_t>(n));
  if ((g_behaviour & 3) == 2) {
    (void)hq_acm_ui_deliver_output(m, session, out_data(), 0);
    return 0;
  }
  (void)hq_acm_ui_deliver_output(m, session, out_data(), n);
  (void)hq_acm_ui_control(m, session, length & 1);
  if ((g_behaviour & 0x30) == 0x30 && length > 0) {
    const int pending = static_cast<const std::uint8_t*>(data)[0] & 0xFF;
    (void)hq_acm_ui_open_ack(m, pending & 0x7F, pending >> 7, length, 0);
  }
  return 0;
}
void close_cb(AcmModule*, int) {}
int ack(AcmModule* m, int session, std::uint8_t status) {
  if (session == ACM_ACK_REMOTE_SERVER && hq_acm_create_server_address_len > 0) {
    // Changes the service the answer named, at the address it carried.
    const auto* a = reinterpret_cast<const UiAddress*>(hq_acm_create_server_address);
    if (a->length > hq_acm_create_server_address_len) return 0;
    return hq_acm_ui_create_remote_server(m, a, status, 4, 0, 30);
  }
  if (session >= 0 || status != 0 || (g_behaviour & 0x40) == 0)
    return (g_behaviour & 0x80) ? status : 0;
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = static_cast<std::uint16_t>(status + 80);
  const UiAddress* remote = make_ui_address(reinterpret_cast<const sockaddr*>(&a), "remote");
  const UiAddress* local = make_ui_address_name("local", 502, nullptr);
  return hq_acm_ui_connect_remote(m, (status + 3) & 0x7F, remote, local, 0, 15, 30);
}
void control(AcmModule* m, int, int operation) {
  (void)hq_acm_dynrly_notify(m, static_cast<std::uint8_t>(operation));
  std::uint8_t message[ACM_ROOM_FRONT + ACM_HEADER_SIZE + 4 + ACM_ROOM_BACK] = {};
  auto* h = reinterpret_cast<AcmMessageHeader*>(message + ACM_ROOM_FRONT);
  h->opcode = ACM_OP_DYNAMIC_RELAY;
  h->module = static_cast<std::uint8_t>(m->index);
  (void)hq_acm_dynrly_send_data(m->link, h, 4);
}
void send_datagram(AcmModule* m, const UiAddress* source, const UiAddress* destination,
                   const void* data, int length) {
  sockaddr_in in{};
  const std::uint8_t* name = nullptr;
  (void)parse_ui_address(source, &in, &name);
  (void)prt_ui_address(source);
  if (destination != nullptr) (void)prt_ui_address(destination);
  const int n = length < 300 ? length : 300;
  std::memcpy(out_data(), data, static_cast<std::size_t>(n));
  (void)hq_acm_ui_send_datagram(m, source, destination, (g_behaviour & 4) ? source : nullptr, 0,
                                n - 150, out_data(), n);
}
void inform(AcmModule*, int, int) {}
int set_cookie(AcmModule*, const std::uint8_t*, int) { return 0; }
int prepare_status(AcmModule*) { return (g_behaviour & 0x10) ? 1 : -1; }
int name(AcmModule*, char* out) {
  std::strcpy(out, "fuzz [host]");
  return 0;
}

ModuleConfApi make_conf(bool commands) {
  ModuleConfApi c{};
  c.get_domain_token = name;
  c.get_appliance_name = name;
  c.inform_hq_state = inform;
  c.max_cookie_length = 16;
  c.set_cookie = set_cookie;
  c.command_version = commands ? "1" : nullptr;
  c.heartbeat_version = "1";
  c.prepare_status = prepare_status;
  return c;
}
const ModuleConfApi kConf = make_conf(true);
const ModuleConfApi kQuietConf = make_conf(false);
ModuleUiApi make_ui() {
  ModuleUiApi u{};
  u.open_service = open_service;
  u.open = open_numeric;
  u.send_input = send_input;
  u.close = close_cb;
  u.ack = ack;
  u.control = control;
  u.send_datagram = send_datagram;
  return u;
}
const ModuleUiApi kUi = make_ui();

// --- the link ---------------------------------------------------------------
void setup_link(std::uint8_t start) {
  NetHandle& net = g_link.net;
  net.rx_phase = 0;
  net.rx_count = 0;
  net.automatic = 1;               // a failed step reports the loss; nothing is dialled
  net.link_type = HQ_LINK_TUNNEL;  // no certificate lock, no event log
  net.secondary = 1;
  net.connected_callback = connected;
  net.state_callback = (start & 0x40) ? state_report : nullptr;
  net.cipher = &g_ctx;
  net.protocol = ACM_PROTO_PXP;
  net.ping_timeout = 180;
  net.ui_mode = (start & 0x20) ? 2 : 1;
  net.state = (start & 1) ? ACM_STATE_OPERATIONAL : ACM_STATE_INIT_SENT;
  std::memset(acm_module_table, 0, sizeof acm_module_table);
  (void)hq_acm_attach_module(0x9002, 229, "8357:fuzz", &kConf, &kUi, &net, nullptr);
  (void)hq_acm_attach_module(2, 1, "agent", &kConf, &kUi, &net, nullptr);
  (void)hq_acm_attach_module(3, 0, "relay", &kQuietConf, (start & 0x80) ? nullptr : &kUi, &net,
                             nullptr);
}

// An own record of the message as the server seals it under the key the link
// will open it with at that point.
Bytes seal(const std::uint8_t* data, std::size_t n) {
  hq_crypto_context peer{};
  peer.encrypt = aes_encr_fn;
  std::memcpy(&peer.out_schedule, &g_ctx.in_schedule, sizeof peer.out_schedule);
  std::memcpy(peer.out_iv, g_ctx.in_iv, sizeof peer.out_iv);
  std::size_t payload = n > ACM_HEADER_SIZE ? n - ACM_HEADER_SIZE : 0;
  if (payload > PXP_MAX_BODY - 4 - ACM_HEADER_SIZE) payload = PXP_MAX_BODY - 4 - ACM_HEADER_SIZE;
  Bytes buf(ACM_ROOM_FRONT + ACM_HEADER_SIZE + payload + ACM_ROOM_BACK, 0);
  auto* h = reinterpret_cast<AcmMessageHeader*>(&buf[ACM_ROOM_FRONT]);
  if (n > 0) std::memcpy(h, data, n < ACM_HEADER_SIZE + payload ? n : ACM_HEADER_SIZE + payload);
  acm_set_payload_length(h, static_cast<std::uint16_t>(payload));
  const int total = pxp_seal_record(&peer, h);
  const std::uint8_t* rec = &buf[ACM_ROOM_FRONT - PXP_HEADER_SIZE];
  return Bytes(rec, rec + total);
}

void check_tables() {
  for (int i = 0; i < ACM_MODULE_SLOTS; ++i) {
    const AcmModule& m = acm_module_table[i];
    if (m.conf == nullptr) continue;
    if (m.channel_counter != 0 && m.channel_counter < ACM_CHANNEL_COUNTER_FIRST) std::abort();
  }
}

// Sends one stretch in pieces and runs the readiness step while bytes wait.
void feed(int peer, const Bytes& bytes, std::uint8_t split, std::uint8_t start) {
  static const std::size_t kPieces[8] = {1, 2, 3, 7, 16, 100, 1000, 1u << 20};
  std::size_t off = 0;
  for (std::size_t k = 0; off < bytes.size(); ++k) {
    const std::size_t want = kPieces[(split >> (k % 3)) & 7];
    const std::size_t piece = want < bytes.size() - off ? want : bytes.size() - off;
    // A target that leaves bytes unread (some reply readers do) can fill the
    // socket; a send that does not fit ends this input instead of blocking.
    const ssize_t sent = ::send(peer, bytes.data() + off, piece, MSG_DONTWAIT | MSG_NOSIGNAL);
    if (sent <= 0) return;
    off += static_cast<std::size_t>(sent);
    for (int round = 0; round < 1000; ++round) {
      int waiting = 0;
      if (::ioctl(g_link.record.fd, FIONREAD, &waiting) != 0 || waiting <= 0) break;
      if (hq_acm_receive_ready(&g_link.net) != 0) {
        // Lost: drop what is left of this connection's stream and start anew.
        std::uint8_t drain[4096];
        while (::recv(g_link.record.fd, drain, sizeof drain, MSG_DONTWAIT) > 0) {
        }
        setup_link(start);
        return;
      }
      check_tables();
      if (g_link.net.state >= ACM_RECEIVE_STATES) setup_link(start);
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static bool ready = false;
  if (!ready) {
    link_test_set_transmit(sink);
    hq_acm_test_set_script(&kScript);
    ready = true;
  }
  if (size < 1) return 0;
  const std::uint8_t start = data[0];
  g_behaviour = static_cast<std::uint8_t>(start * 29u);
  const std::size_t live = KX_alloc_test_live_blocks();

  std::uint8_t key[32];
  for (int i = 0; i < 32; ++i) key[i] = static_cast<std::uint8_t>(0x3c * i + 1);
  std::memset(&g_ctx, 0, sizeof g_ctx);
  pxp_setkey(&g_ctx, key, (start & 2) ? HQ_KEY_KIND_AES256 : HQ_KEY_KIND_AES128);

  int fds[2];
  link_fuzz_open(&g_link, fds);
  setup_link(start);

  // Chunks of {control, length high, length low, bytes}: control bit 0 seals
  // the bytes as one message, else they go raw; the rest picks the pieces.
  std::size_t pos = 1;
  while (pos + 3 <= size) {
    const std::uint8_t control = data[pos];
    std::size_t n = static_cast<std::size_t>(data[pos + 1] << 8 | data[pos + 2]);
    pos += 3;
    if (n > size - pos) n = size - pos;
    const Bytes chunk(data + pos, data + pos + n);
    pos += n;
    g_behaviour = static_cast<std::uint8_t>(g_behaviour ^ control);
    feed(fds[1], (control & 1) ? seal(chunk.data(), chunk.size()) : chunk,
         static_cast<std::uint8_t>(control >> 1), start);
  }
  ::close(fds[0]);
  ::close(fds[1]);
  std::memset(acm_module_table, 0, sizeof acm_module_table);
  if (KX_alloc_test_live_blocks() != live) std::abort();
  return 0;
}
