// Fuzz target for the command messages of the link: a sequence of command
// messages of any length and chunk flags, for the master module and a
// sub-module, through the operational dispatcher into the command machine.
// The modules' read, write, control and restart callbacks answer with
// results the input picks (including "completes later", after which the
// input may complete the command), reads send response data of input-chosen
// sizes, and sends may fail. Between the commands the input may have a
// module send its heartbeat, built from callbacks whose texts it sizes
// (firmware entries, identity, versions, services, accounts, status), up to
// a heartbeat that fills its payload. Every record sent is opened as the
// server would. Besides the sanitizers' checks: an open write transfer
// always belongs to a command that expects a response, the status room of a
// heartbeat is never below zero, a heartbeat's payload stays within its 8188
// bytes with every field whole, and nothing of the tracked heap is left.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "core/lib/kx_alloc.h"
#include "core/lib/test_hooks.h"
#include "crypto/hq_crypto.h"
#include "fuzz/fuzz_max_len.h"
#include "link/acm_command.h"
#include "link/acm_connect.h"
#include "link/acm_message.h"
#include "link/acm_module.h"
#include "link/acm_operational.h"
#include "link/acm_status_msg.h"
#include "link/hq_net.h"
#include "link/master_module.h"
#include "link/test_hooks.h"
#include "tests/link/link_messages.h"

// A few dozen messages up to the largest payload the receive area takes.
BRV_FUZZ_MAX_LEN(64 * (4 + 4159))

namespace {

AcmLink g_link;
hq_crypto_context g_ctx;
hq_crypto_context g_peer;    // the server's copy of the keys
std::uint8_t g_answer = 0;   // steers the callbacks' results
bool g_send_fails = false;
link_messages::Bytes g_last;  // the last message sent, opened

const int kResults[8] = {0, 1, 3, 4, 5, 6, 16, 15};
int result_of(int shift) { return kResults[(g_answer >> shift) & 7]; }

// Opens every record as the server would, also one whose send then fails
// (its sealing has moved the chain on).
int transmit(NetHandle*, const void* bytes, int length) {
  static std::uint8_t record[ACM_ROOM_FRONT + ACM_HEADER_SIZE + ACM_HEARTBEAT_PAYLOAD + ACM_ROOM_BACK];
  if (length < 0 || static_cast<std::size_t>(length) > sizeof record) std::abort();
  std::memcpy(record, bytes, static_cast<std::size_t>(length));
  AcmMessageHeader* h = nullptr;
  if (pxp_open_record(&g_peer, record, &h) != 0) std::abort();
  const auto* m = reinterpret_cast<const std::uint8_t*>(h);
  g_last.assign(m, m + ACM_HEADER_SIZE + acm_payload_length(h));
  return g_send_fails ? 1 : 0;
}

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

// --- heartbeats ---------------------------------------------------------------
// The bytes of a heartbeat item size its callbacks' texts: 0 the protocol
// level (bits 0-2), numeric mode (3), a feature mask (4), a command version
// (5); 1 and 2 the number and length of the firmware entries; 3 the length of
// the identity texts and the cookie; 4 of the versions; 5 of the status
// (255: the whole room); 6 the number of services or accounts; the rest, in
// turn, the lengths of their fields (255: the text's own length), where a
// first length of 254 skips the entry.
const std::uint8_t* g_shape = nullptr;
std::size_t g_shape_size = 0;
char g_text[256];
char g_version[256];
int g_ids[257];

int shape(std::size_t i) { return i < g_shape_size ? g_shape[i] : 0; }
int field_length(int entry, int field) {
  if (g_shape_size <= 7) return 0;
  return g_shape[7 + static_cast<std::size_t>(entry * 9 + field) % (g_shape_size - 7)];
}

int hb_fw(AcmModule*, int index, char* out, int* length) {
  if (index >= shape(1)) return 4;
  const int n = shape(2) < *length ? shape(2) : *length;
  std::memset(out, 'f', static_cast<std::size_t>(n));
  *length = n;
  return 0;
}
int hb_text(AcmModule*, char* out) {
  std::memcpy(out, g_text, static_cast<std::size_t>(shape(3)));
  out[shape(3)] = '\0';
  return 0;
}
int hb_status(AcmModule*, char* out, int* length) {
  if (*length < 0) std::abort();  // the room offered is never below zero
  const int want = shape(5) == 255 ? *length : shape(5);
  const int n = want < *length ? want : *length;
  std::memset(out, 's', static_cast<std::size_t>(n));
  *length = n;
  return 0;
}
std::uint32_t hb_mask(AcmModule*) { return 0xA5A5A5A5u; }
int hb_service(AcmModule*, int index, ServiceInfoField fields[9], int) {
  if (index >= shape(6)) return 4;
  if (field_length(index, 0) == 254) return 12;
  for (int f = 0; f < 9; ++f) {
    const int n = field_length(index, f);
    fields[f] = {g_text, n == 255 ? -1 : n};
  }
  return 0;
}
int hb_account(AcmModule*, int service, int* flag, char* text, int* length, char* text2,
               int* length2, int) {
  if (field_length(service, 0) == 254) return 12;
  *flag = service & 1;
  const int n1 = field_length(service, 1) < *length ? field_length(service, 1) : *length;
  const int n2 = field_length(service, 2) < *length2 ? field_length(service, 2) : *length2;
  std::memset(text, 'a', static_cast<std::size_t>(n1));
  std::memset(text2, 'b', static_cast<std::size_t>(n2));
  *length = n1;
  *length2 = n2;
  return 0;
}

// Builds and sends the module's heartbeat from the item's bytes, then reads
// it as the server would.
void heartbeat(AcmModule* m, const std::uint8_t* bytes, std::size_t n) {
  g_shape = bytes;
  g_shape_size = n;
  std::memset(g_version, 'v', static_cast<std::size_t>(shape(4)));
  g_version[shape(4)] = '\0';
  for (int i = 0; i < shape(6); ++i) g_ids[i] = i;
  g_ids[shape(6)] = ACM_SERVICE_IDS_END;
  ModuleConfApi conf{};
  conf.get_domain_token = hb_text;
  conf.get_appliance_name = hb_text;
  conf.max_cookie_length = 16;
  conf.get_cookie = hb_text;
  conf.heartbeat_version = g_version;
  conf.command_version = (shape(0) & 0x20) != 0 ? g_version : nullptr;
  conf.get_status = hb_status;
  conf.get_fw_revision = hb_fw;
  conf.feature_mask = (shape(0) & 0x10) != 0 ? hb_mask : nullptr;
  ModuleUiApi ui{};
  ui.service_ids = g_ids;
  ui.get_user_account = hb_account;
  ui.get_service_info = hb_service;
  const ModuleConfApi* conf_before = m->conf;
  const ModuleUiApi* ui_before = m->ui;
  m->conf = &conf;
  m->ui = &ui;
  const int level = shape(0) & 7;
  g_link.net.protocol_level = static_cast<std::int8_t>(level);
  g_link.net.ui_mode = (shape(0) & 0x08) != 0 ? 2 : 1;
  g_last.clear();
  const int r = send_heartbeat(m, &g_link.net);
  m->conf = conf_before;
  m->ui = ui_before;
  g_shape = nullptr;
  g_shape_size = 0;
  if (g_last.empty()) {
    if (r == 0) std::abort();  // a heartbeat reported sent went nowhere
    return;
  }
  const link_messages::Bytes payload(g_last.begin() + ACM_HEADER_SIZE, g_last.end());
  if (g_last[0] != ACM_OP_COMMAND || payload.size() > ACM_HEARTBEAT_PAYLOAD) std::abort();
  const std::vector<int> tags = link_messages::heartbeat_tags(payload, level);
  if (tags.empty() || tags.back() != ACM_HB_STATUS) std::abort();
}

void setup() {
  std::memset(acm_module_table, 0, sizeof acm_module_table);
  std::memset(&g_link, 0, sizeof g_link);
  const std::uint8_t key[16] = {7};
  pxp_setkey(&g_ctx, key, HQ_KEY_KIND_AES128);
  pxp_setkey(&g_peer, key, HQ_KEY_KIND_AES128);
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
  std::memset(g_text, 'x', sizeof g_text - 1);
  setup();
  // Items: module and flags byte (bit 0 the module, 5 a heartbeat, 6 sends
  // fail, 7 the module completes its command), answer byte, payload length
  // (2 bytes), payload.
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
    } else if ((what & 0x20) != 0) {
      heartbeat(m, data + pos, n);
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
