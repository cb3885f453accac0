// Tests of the module table: attaching until the table is full, reuse of a
// freed slot, the slave disconnect of a detach, the channel lookup, the module
// index check and the reset of a link's table.
#include <gtest/gtest.h>

#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "core/lib/host_api.h"
#include "link/acm_connect.h"
#include "link/acm_module.h"
#include "link/hq_net.h"
#include "crypto/hq_crypto.h"
#include "link/acm_message.h"
#include "link/test_hooks.h"

namespace {

std::vector<std::string>* g_lines = nullptr;

void capture(int level, const char* format, va_list args) {
  char text[512];
  std::vsnprintf(text, sizeof text, format, args);
  if (g_lines != nullptr && level <= 6) g_lines->push_back(std::to_string(level) + " " + text);
}

int online(AcmModule*) { return 0; }
// Fills in module_online and leaves the other entries null. A slot counts as taken while its conf
// pointer is set, so the tests need a real conf object even where no callback matters.
ModuleConfApi conf_with_online() {
  ModuleConfApi c{};
  c.module_online = online;
  return c;
}
const ModuleConfApi kConf = conf_with_online();
const ModuleUiApi kUi = {};

// The module table is a global shared by all tests in the program, so it is zeroed both before and
// after each one. The fixture's link points at it, and log lines are collected in lines_.
class ModuleTableTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::memset(acm_module_table, 0, sizeof acm_module_table);
    std::memset(&link_, 0, sizeof link_);
    link_.net.modules = acm_module_table;
    std::memset(&api_, 0, sizeof api_);
    api_.log.entry = capture;
    saved_api_ = KX_brv_api;
    KX_brv_api = &api_;
    g_lines = &lines_;
  }
  void TearDown() override {
    g_lines = nullptr;
    KX_brv_api = saved_api_;
    std::memset(acm_module_table, 0, sizeof acm_module_table);
  }
  // The type is 0x100 + i, which keeps the modules apart. Without a link argument the module goes
  // to the fixture's own link.
  AcmModule* attach(int i, NetHandle* link = nullptr) {
    return hq_acm_attach_module(static_cast<std::uint16_t>(0x100 + i), 7, "m", &kConf, &kUi,
                                link != nullptr ? link : &link_.net, &user_);
  }

  AcmLink link_;
  int user_ = 0;
  HostApi api_;
  HostApi* saved_api_ = nullptr;
  std::vector<std::string> lines_;
};

TEST_F(ModuleTableTest, AttachUntilFullThenReuseDetachedSlotCleared) {
  for (int i = 0; i < ACM_MODULE_SLOTS; ++i) {
    AcmModule* m = attach(i);
    ASSERT_NE(m, nullptr) << i;
    EXPECT_EQ(m, &acm_module_table[i]);
    EXPECT_EQ(m->index, i);
  }
  EXPECT_TRUE(lines_.empty());
  // A full table gives null and one logged error, and the loop above shows that nothing was logged
  // before that point.
  EXPECT_EQ(attach(999), nullptr);
  EXPECT_EQ(lines_, (std::vector<std::string>{"3 TOO MANY SUB MODULES"}));

  // Leave traces in slot 57, free it, and attach again: the slot comes back
  // with nothing of its previous owner.
  AcmModule* old = &acm_module_table[57];
  old->channels[3] = 0x1234;
  old->channel_counter = 200;
  old->command_id = 99;
  old->cmd_write_open = 1;
  old->addressed = 1;
  old->reconfigure = 1;
  old->config_revision = 5;
  std::strcpy(old->domain_token, "token");
  old->slave_state = ACM_SLAVE_REJECTED;
  // Returns 0 without sending: the link's state is still zero and the slave was rejected, so there
  // is no connection to end.
  EXPECT_EQ(hq_acm_detach_module(old, 1, 0), 0);
  EXPECT_EQ(old->conf, nullptr);

  static const char kName[] = "again";
  int other_user = 0;
  AcmModule* m = hq_acm_attach_module(0x9999, 3, kName, &kConf, nullptr, &link_.net, &other_user);
  // Slot 57 is the only free one in a full table, so the new module must land there.
  ASSERT_EQ(m, old);
  AcmModule expected{};
  expected.link = &link_.net;
  expected.conf = &kConf;
  expected.user = &other_user;
  expected.index = 57;
  expected.type = 0x9999;
  expected.version = 3;
  expected.name = kName;
  // This value is set at attach time and can't be known beforehand, so it is copied over and not
  // tested. The memcmp then covers the rest of the structure, and a single field left from the old
  // owner makes it fail.
  expected.attach_uptime = m->attach_uptime;
  EXPECT_EQ(std::memcmp(m, &expected, sizeof expected), 0);
}

TEST_F(ModuleTableTest, TunnelTableIsItsOwn) {
  AcmLink tunnel{};
  AcmModule own[ACM_TUNNEL_MODULE_SLOTS] = {};
  hq_acm_set_module_table(&tunnel.net, own);
  EXPECT_EQ(attach(0, &tunnel.net), &own[0]);
  // The tunnel's table has room for one module. The second attach fails although the global table
  // is empty, so it does not spill over.
  EXPECT_EQ(attach(1, &tunnel.net), nullptr);
  EXPECT_EQ(acm_module_table[0].conf, nullptr);
  EXPECT_EQ(hq_acm_module_at(&tunnel.net, 0), &own[0]);
  EXPECT_EQ(hq_acm_module_at(&tunnel.net, 1), nullptr);
}

TEST_F(ModuleTableTest, ModuleIndexCheck) {
  AcmModule* m0 = attach(0);
  attach(1);
  ASSERT_EQ(hq_acm_detach_module(&acm_module_table[1], 0, 0), 0);
  AcmModule* last = nullptr;
  // Slot 1 was freed above, so these attaches fill slots 1 to 200 in order and the last one ends
  // at index 200.
  for (int i = 1; i < ACM_MODULE_SLOTS; ++i) last = attach(i);
  ASSERT_EQ(last, &acm_module_table[200]);
  // Clearing conf alone makes slot 150 count as empty, so a lookup inside the table's range must
  // still return null for it.
  acm_module_table[150].conf = nullptr;
  struct Case {
    int index;
    AcmModule* expected;
  } cases[] = {{0, m0}, {200, last}, {150, nullptr}, {201, nullptr}, {255, nullptr}, {-1, nullptr}};
  for (const Case& c : cases) EXPECT_EQ(hq_acm_module_at(&link_.net, c.index), c.expected) << c.index;
}

TEST_F(ModuleTableTest, DetachSendsSlaveDisconnectOnlyForConnectedOnlineModule) {
  // A disconnect goes out only when the link is operational, the module is online and its slave is
  // connecting or connected. Each of the other cases breaks one of these conditions.
  struct Case {
    std::uint8_t link_state;
    std::uint32_t slave_state;
    std::uint32_t online;
    int sends;
  } cases[] = {
      {ACM_STATE_OPERATIONAL, ACM_SLAVE_CONNECTED, 1, 1},
      {ACM_STATE_OPERATIONAL, ACM_SLAVE_CONNECTING, 1, 1},
      {ACM_STATE_OPERATIONAL, ACM_SLAVE_CONNECTED, 0, 0},
      {ACM_STATE_OPERATIONAL, ACM_SLAVE_NEW, 1, 0},
      {ACM_STATE_OPERATIONAL, ACM_SLAVE_REJECTED, 1, 0},
      {ACM_STATE_OPERATIONAL, ACM_SLAVE_REMOTE_DISABLED, 1, 0},
      {ACM_STATE_SYNC_SENT, ACM_SLAVE_CONNECTED, 1, 0},
      {ACM_STATE_IDLE, ACM_SLAVE_CONNECTED, 1, 0},
  };
  // Every send fails with 6 and is counted.
  static int sends;
  sends = 0;
  hq_crypto_context cipher{};
  const std::uint8_t key[16] = {1};
  pxp_setkey(&cipher, key, HQ_KEY_KIND_AES128);
  // Without a session or a cipher context tls_transmit gives up before it reaches the hook, and no
  // send would be counted.
  link_.net.cipher = &cipher;
  link_test_set_transmit([](NetHandle*, const void*, int) {
    ++sends;
    return 6;
  });
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "state " << int(c.link_state) << " slave " << c.slave_state
                                    << " online " << c.online);
    link_.net.state = c.link_state;
    // Every pass gets slot 0 again, because the detach at the end of the pass before freed it even
    // when its send failed.
    AcmModule* m = attach(1);
    ASSERT_NE(m, nullptr);
    m->slave_state = c.slave_state;
    m->online = c.online;
    m->heartbeat_state = ACM_HEARTBEAT_READY;
    const int before = sends;
    // A failed send is the detach result; the slot is freed all the same.
    EXPECT_EQ(hq_acm_detach_module(m, 4, 7), c.sends ? 6 : 0);
    EXPECT_EQ(sends - before, c.sends);
    EXPECT_EQ(m->conf, nullptr);
    EXPECT_EQ(m->slave_state, ACM_SLAVE_DETACHED);
    EXPECT_EQ(m->heartbeat_state, ACM_HEARTBEAT_NONE);
    // A second detach of the freed slot sends nothing more.
    EXPECT_EQ(hq_acm_detach_module(m, 4, 7), 0);
    EXPECT_EQ(sends - before, c.sends);
  }
  link_test_set_transmit(nullptr);
  link_.net.cipher = nullptr;
}

// The lookup first tries the id's low byte as the session number, then searches from session 0. Id
// 0x0305 is tried at session 5, which is why the copy at 5 beats the one at 2. For 0x8085 the low
// byte is 133, beyond the last session, so the copy at 2 is found first.
TEST_F(ModuleTableTest, ChannelLookup) {
  struct Stored {
    int session;
    std::uint16_t id;
  };
  struct Case {
    const char* what;
    std::vector<Stored> stored;
    std::uint16_t id;
    int expected;
  } cases[] = {
      {"direct guess", {{5, 0x0005}}, 0x0005, 5},
      {"stored away from its low byte", {{9, 0x0005}}, 0x0005, 9},
      {"guess slot holds another id", {{5, 0x0105}, {40, 0x0005}}, 0x0005, 40},
      {"direct guess wins over an earlier copy", {{2, 0x0305}, {5, 0x0305}}, 0x0305, 5},
      // Low byte 0x85: never the direct guess (not slot 0x85 & 0x7F either);
      // the search finds the first copy.
      {"own id, first match", {{2, 0x8085}, {5, 0x8085}}, 0x8085, 2},
      {"own id at session 127", {{127, 0xFF7F}}, 0xFF7F, 127},
      {"absent", {{5, 0x0006}}, 0x0005, -1},
      {"0 names no session", {}, 0x0000, -1},
  };
  for (const Case& c : cases) {
    // Unused channels are zero in the fresh module. Id 0 would match any of them, so it has to be
    // refused and give -1.
    AcmModule m{};
    for (const Stored& s : c.stored) m.channels[s.session] = s.id;
    EXPECT_EQ(hq_acm_channel_session(&m, c.id), c.expected) << c.what;
  }
}

TEST_F(ModuleTableTest, ResetClearsTableAndOperationalValues) {
  attach(0);
  attach(1)->channels[0] = 7;
  hq_acm_appliance_disabled = 2;
  // Each field gets a value that differs from what the reset leaves, so an untouched field shows
  // up. The port is the counter-example: it is part of the set-up and must survive, while
  // ping_timeout returns to 180, not to zero.
  NetHandle& net = link_.net;
  net.state = ACM_STATE_OPERATIONAL;
  net.ui_mode = 2;
  net.init_retry = 30;
  net.response_timer = 60;
  net.ping_countdown = 50;
  net.ping_timeout = 20;
  net.server_count = 2;
  net.port = 4433;
  hq_acm_reset_modules(&net);
  EXPECT_EQ(hq_acm_appliance_disabled, 0);
  EXPECT_EQ(net.state, 0);
  EXPECT_EQ(net.ui_mode, 0);
  EXPECT_EQ(net.init_retry, 0);
  EXPECT_EQ(net.response_timer, 0);
  EXPECT_EQ(net.ping_countdown, 0);
  EXPECT_EQ(net.ping_timeout, 180);
  EXPECT_EQ(net.server_count, 0);
  EXPECT_EQ(net.port, 4433);
  const AcmModule zero{};
  // Goes over the whole table, so both the attached slots and the channel written in slot 1 must
  // be gone.
  for (int i = 0; i < ACM_MODULE_SLOTS; ++i) {
    ASSERT_EQ(std::memcmp(&acm_module_table[i], &zero, sizeof zero), 0) << i;
  }
}

}  // namespace
