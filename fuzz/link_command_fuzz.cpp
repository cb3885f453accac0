// Fuzz target for the command messages of the link: a sequence of command
// messages of any length and chunk flags, for the master module and a
// sub-module, through the operational dispatcher into the command machine.
// The modules' read, write, control and restart callbacks answer with
// results the input picks (including "completes later", after which the
// input may complete the command), reads send response data of input-chosen
// sizes, and sends may fail. Besides the sanitizers' checks: an open write
// transfer always belongs to a command that expects a response, and nothing
// of the tracked heap is left.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "core/kx_alloc.h"
#include "crypto/hq_crypto.h"
#include "fuzz/fuzz_max_len.h"
#include "link/acm_command.h"
#include "link/acm_connect.h"
#include "link/acm_message.h"
#include "link/acm_module.h"
#include "link/acm_operational.h"
#include "link/hq_net.h"
#include "link/master_module.h"
#include "tests/link/link_messages.h"

// A few dozen messages up to the largest payload the receive area takes.
BRV_FUZZ_MAX_LEN(64 * (4 + 4159))

namespace {

AcmLink g_link;
hq_crypto_context g_ctx;
std::uint8_t g_answer = 0;   // steers the callbacks' results
bool g_send_fails = false;

const int kResults[8] = {0, 1, 3, 4, 5, 6, 16, 15};
int result_of(int shift) { return kResults[(g_answer >> shift) & 7]; }

int transmit(NetHandle*, const void*, int) { return g_send_fails ? 1 : 0; }

int read_file(AcmModule* m, const char* name, std::uint8_t flag) {
  static std::uint8_t data[10000];
  const int n = static_cast<int>((std::strlen(name) * 131u + flag * 977u) % sizeof data);
  if (hq_acm_deliver_response_data(m, data, n) != 0) return 1;
  return result_of(0);
}
int write_file(AcmModule*, const char*, const void* data, int length) {
  if (length < 0) return result_of(2);
  return data != nullptr ? result_of(3) : result_of(5);
}
int control(AcmModule*, const char*) { return result_of(1); }
int restart(AcmModule*) { return (g_answer & 0x80) != 0 ? 3 : 0; }

const ModuleConfApi kConf = link_messages::command_conf(read_file, write_file, control, restart);

void setup() {
  std::memset(acm_module_table, 0, sizeof acm_module_table);
  std::memset(&g_link, 0, sizeof g_link);
  const std::uint8_t key[16] = {7};
  pxp_setkey(&g_ctx, key, HQ_KEY_KIND_AES128);
  g_link.net.cipher = &g_ctx;
  g_link.net.modules = acm_module_table;
  g_link.net.state = ACM_STATE_OPERATIONAL;
  g_link.net.ping_timeout = 180;
  // A reboot the commands ask for is always refused here.
  hq_upgrade_active_count = 1;
  hq_acm_pending_reboot = 0;
  (void)hq_acm_attach_module(1, 1, "master", &kConf, nullptr, &g_link.net, nullptr);
  (void)hq_acm_attach_module(2, 1, "sub", &kConf, nullptr, &g_link.net, nullptr);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::size_t before = KX_alloc_test_live_blocks();
  link_test_set_transmit(transmit);
  setup();
  // Items: module and flags byte, answer byte, payload length (2 bytes), payload.
  std::size_t pos = 0;
  std::vector<std::uint8_t> message;
  while (pos + 4 <= size) {
    const std::uint8_t what = data[pos];
    g_answer = data[pos + 1];
    std::size_t n = data[pos + 2] | static_cast<std::size_t>(data[pos + 3]) << 8;
    pos += 4;
    if (n > size - pos) n = size - pos;
    if (n > 4159) n = 4159;
    const int module = what & 1;
    g_send_fails = (what & 0x40) != 0;
    AcmModule* m = &acm_module_table[module];
    if ((what & 0x80) != 0) {
      // The module completes a command it left open.
      (void)hq_acm_command_complete(m, result_of(4));
    } else {
      message.assign(ACM_HEADER_SIZE, 0);
      message.insert(message.end(), data + pos, data + pos + n);
      auto* h = reinterpret_cast<AcmMessageHeader*>(message.data());
      h->opcode = ACM_OP_COMMAND;
      h->module = static_cast<std::uint8_t>(module);
      acm_set_payload_length(h, static_cast<std::uint16_t>(n));
      (void)receive_operational(&g_link.net, h, message.data() + ACM_HEADER_SIZE);
    }
    pos += n;
    for (int i = 0; i < 2; ++i) {
      const AcmModule& x = acm_module_table[i];
      if (x.cmd_write_open != 0 && x.cmd_response_expected == 0) std::abort();
    }
  }
  link_test_set_transmit(nullptr);
  hq_upgrade_active_count = 0;
  std::memset(acm_module_table, 0, sizeof acm_module_table);
  if (KX_alloc_test_live_blocks() != before) std::abort();
  return 0;
}
