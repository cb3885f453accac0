// Heartbeats, slave messages and the link timer tick: the exact bytes the
// server gets at protocol levels 3, 4 and 5, what the tick sends and when
// (addressed modules only, revisions, status preparation, sub-modules going
// online and offline, pings and their time-out, the busy-init resend, a
// refused reboot retried), and the requests for heartbeats and re-reads.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "link/acm_operational.h"
#include "link/acm_status_msg.h"
#include "link/acm_tick.h"
#include "tests/link/keepalive_fixture.h"
#include "tests/link/link_messages.h"
#include "tests/support/test_support.h"

namespace {

using keepalive::Bytes;
using keepalive::cat;
using keepalive::msg;
using keepalive::text;

// --- a module whose callbacks the test steers ---------------------------------
struct Steer {
  // Returned by config_modified. A non-zero code makes send_heartbeat return it with nothing sent,
  // and it becomes the tick's result.
  int config_result = 0;
  // The low 16 bits reach the wire: 0x10077 goes out as 77 00.
  int revision = 0;
  int status_result = 0;
  std::string status = "status=1\n";
  // 0 means online, 7 means offline without an error for the tick, and 6 means offline with 6 as
  // the tick's result.
  int online = 0;
  // Positive sends the heartbeat at once, 0 leaves it pending until hq_acm_status_ready, and
  // negative drops it.
  int prepare = 1;
  // Counts the calls, so a test can prove that a tick during a pending preparation does not ask
  // again.
  int prepares = 0;
  int init_result = 0;
  // Above the maximum that a slave connect carries: 300 goes out as 128.
  int max_sessions = 300;
  std::vector<int> service_results;  // by index; past the end: 4
  // service_info hands out pointers into these strings, so they must stay unchanged while a
  // heartbeat is being built.
  std::vector<std::vector<std::string>> services;
};
// The callbacks get nothing but the module, so they find the running test's settings here. SetUp
// points it at the fixture's steer_, and callbacks that read it must not run outside a test.
Steer* g = nullptr;

int token(AcmModule*, char* out) {
  std::strcpy(out, "tok");
  return 0;
}
int appliance(AcmModule*, char* out) {
  std::strcpy(out, "Panel [h]");
  return 0;
}
int cookie(AcmModule*, char* out) {
  std::strcpy(out, "ck");
  return 0;
}
// Index 1 succeeds with length 0. The expected tags go from oper:v1 straight to boot:v2, so an
// empty entry is left out without ending the list; the 4 from index 3 on ends it.
int fw(AcmModule*, int index, char* out, int* length) {
  static const char* const entries[] = {"oper:v1", "", "boot:v2"};
  if (index > 2) return 4;
  *length = static_cast<int>(std::strlen(entries[index]));
  std::memcpy(out, entries[index], static_cast<std::size_t>(*length));
  return 0;
}
// The revision pointer may be null, so it is checked before the write. The revision is stored even
// when the result is an error.
int config_modified(AcmModule*, int* revision) {
  if (revision != nullptr) *revision = g->revision;
  return g->config_result;
}
// The text is copied without a terminator, so the length is what delimits it. On an error neither
// output is touched.
int status(AcmModule*, char* out, int* length) {
  if (g->status_result != 0) return g->status_result;
  std::memcpy(out, g->status.data(), g->status.size());
  *length = static_cast<int>(g->status.size());
  return 0;
}
// Four different bytes make the byte order visible: the heartbeat carries 44 33 22 11.
std::uint32_t mask(AcmModule*) { return 0x11223344u; }
std::uint8_t param(AcmModule*) { return 0x5A; }
int online(AcmModule*) { return g->online; }
int prepare(AcmModule*) {
  ++g->prepares;
  return g->prepare;
}
// The maximum is written before the result is returned, so a failing call also leaves a value
// behind.
int initialize(AcmModule*, int* max) {
  *max = g->max_sessions;
  return g->init_result;
}
// An index past service_results gives 4, which ends the list. Fields beyond the given texts keep
// what the caller put there, and go out as zero lengths in the expected bytes.
int service_info(AcmModule*, int index, ServiceInfoField fields[9], int) {
  const int r = index < static_cast<int>(g->service_results.size()) ? g->service_results[index] : 4;
  if (r != 0) return r;
  const std::vector<std::string>& f = g->services[static_cast<std::size_t>(index)];
  for (std::size_t i = 0; i < f.size() && i < 9; ++i) fields[i] = {f[i].c_str(), -1};
  return 0;
}

// Value initialization leaves every callback not named here null. That includes prepare_status, so
// heartbeats of this module are sent without a preparation step.
ModuleConfApi full_conf() {
  ModuleConfApi c{};
  c.get_domain_token = token;
  c.get_appliance_name = appliance;
  c.max_cookie_length = 8;
  c.get_cookie = cookie;
  c.command_version = "1";
  c.heartbeat_version = "1";
  c.get_status = status;
  c.get_fw_revision = fw;
  c.config_modified = config_modified;
  c.feature_mask = mask;
  c.module_param = param;
  c.module_online = online;
  return c;
}
const ModuleConfApi kFull = full_conf();
// Differs from full_conf by prepare_status alone, which takes a wanted heartbeat through the
// preparing and ready states.
ModuleConfApi prepared_conf() {
  ModuleConfApi c = full_conf();
  c.prepare_status = prepare;
  return c;
}
const ModuleConfApi kPrepared = prepared_conf();
// With no config_modified, a tick has no new revision to report, so the tests of slave connects,
// pings and delays see no heartbeat among the messages. The null status, mask and command version
// also shorten the heartbeat's tail.
ModuleConfApi bare_conf() {
  ModuleConfApi c{};
  c.heartbeat_version = "1";
  c.module_online = online;
  return c;
}
const ModuleConfApi kBare = bare_conf();
ModuleUiApi services_ui() {
  ModuleUiApi u{};
  u.get_service_info = service_info;
  u.initialize = initialize;
  return u;
}
const ModuleUiApi kServices = services_ui();

// Low byte first, and bits above 16 are dropped: le16(9) gives 9, 0.
Bytes le16(unsigned v) { return {static_cast<std::uint8_t>(v), static_cast<std::uint8_t>(v >> 8)}; }

class HeartbeatTest : public keepalive::LinkFixture {
 protected:
  // The sequence number is a global that outlives a test, so it is reset here; the expected bytes
  // and counts rely on its start at 0.
  void SetUp() override {
    LinkFixture::SetUp();
    g = &steer_;
    hq_acm_reset_heartbeat_sequence();
  }
  // steer_ dies with the fixture, so the pointer to it is cleared here.
  void TearDown() override {
    g = nullptr;
    LinkFixture::TearDown();
  }
  // The first module a test attaches acts as the master and later ones as its sub-modules, so the
  // order of calls matters. The two numbers go out low byte first as 34 12 06 05.
  AcmModule* attach(const ModuleConfApi* conf, const ModuleUiApi* ui = nullptr,
                    const char* name = "mod") {
    return hq_acm_attach_module(0x1234, 0x0506, name, conf, ui, &net(), nullptr);
  }
  // One tick stands for 10 seconds, the step behind every countdown in these tests: a timer of 30
  // takes three ticks.
  int tick() { return hq_acm_timer_tick(&net(), 10); }

  Steer steer_;
};

// The tags behind the fixed part of kFull's heartbeat at level 3.
Bytes level3_tags() {
  // Each entry is a tag number, a one-byte length and the text. At level 4 the entries with tags
  // 2, 4 and 5 disappear, while 3 and 6 stay.
  return cat({{3, 7}, text("oper:v1"), {3, 7}, text("boot:v2"), {2, 3}, text("mod"), {4, 3},
              text("tok"), {5, 9}, text("Panel [h]"), {6, 2}, text("ck")});
}
Bytes common_tail() {
  // The last entry has tag 0 and a two-byte length, unlike the others, since a status text can
  // pass 255 bytes. Here it has 9 bytes.
  return cat({{7, 1, '1', 8, 1, '1', 9, 4, 0x44, 0x33, 0x22, 0x11, 0}, le16(9), text("status=1\n")});
}

TEST_F(HeartbeatTest, FixedPartAndTagsAtLevelsThreeAndFour) {
  AcmModule* m = attach(&kFull);
  ASSERT_NE(m, nullptr);
  steer_.revision = 0x10077;
  // Four different bytes show which ones are sent: 04 03 02 follow the level, and the top byte 01
  // stays out.
  hq_acm_heartbeat_sequence = 0x01020304;
  ASSERT_EQ(send_heartbeat(m, &net()), 0);
  const Bytes fixed3 = {1, 3, 0x04, 0x03, 0x02, 0x34, 0x12, 0x06, 0x05, 0x77, 0x00};
  EXPECT_EQ(sent(), std::vector<Bytes>{msg(8, 0, 0, 0, 0, cat({fixed3, level3_tags(), common_tail()}))});
  EXPECT_EQ(hq_acm_heartbeat_sequence, 0x01020305u);
  EXPECT_EQ(m->heartbeat_countdown, ACM_HEARTBEAT_FULL_TICKS) << "the first heartbeat is full";

  net().protocol_level = 4;
  ASSERT_EQ(send_heartbeat(m, &net()), 0);
  // The sequence has moved on to 05, and the four bytes of the two module numbers are zero at this
  // level.
  const Bytes fixed4 = {1, 4, 0x05, 0x03, 0x02, 0, 0, 0, 0, 0x77, 0x00};
  const Bytes tags4 = cat({{3, 7}, text("oper:v1"), {3, 7}, text("boot:v2"), {6, 2}, text("ck")});
  EXPECT_EQ(sent(), std::vector<Bytes>{msg(8, 0, 0, 0, 0, cat({fixed4, tags4, common_tail()}))});
}

TEST_F(HeartbeatTest, FailuresSendNothingButCountTheSequence) {
  AcmModule* m = attach(&kFull);
  steer_.config_result = 6;
  EXPECT_EQ(send_heartbeat(m, &net()), 6);
  steer_.config_result = 0;
  steer_.status_result = 12;
  EXPECT_EQ(send_heartbeat(m, &net()), 12);
  EXPECT_TRUE(sent().empty());
  // Both refused attempts used up a number, 0 and 1, so the server can see a gap in the numbers.
  EXPECT_EQ(hq_acm_heartbeat_sequence, 2u);
}

TEST_F(HeartbeatTest, ServiceEntriesBySymbolicIndex) {
  AcmModule* m = attach(&kBare, &kServices);
  // 255 is the longest text a one-byte length can describe.
  const std::string big(255, 'x');
  struct Case {
    int level;
    std::vector<int> results;
    std::vector<std::vector<std::string>> services;
    Bytes entries;
    bool oversized;
  } cases[] = {
      // "http" alone: nine fields at level 5, six at level 4 and below.
      {5, {0}, {{"http"}}, cat({{11, 4}, text("http"), Bytes(8, 0)}), false},
      {4, {0}, {{"http"}}, cat({{11, 4}, text("http"), Bytes(5, 0)}), false},
      // 12 skips index 1, 4 ends the list at index 2.
      {4, {0, 12, 4, 0}, {{"a", "b"}, {}, {}, {"z"}}, cat({{11, 1, 'a', 1, 'b'}, Bytes(4, 0)}), false},
      // An entry without a name leaves nothing behind.
      {4, {0, 0}, {{"", "b"}, {"c"}}, cat({{11, 1, 'c'}, Bytes(5, 0)}), false},
      // Four entries of nine full fields pass offset 8181: the fourth is
      // dropped, a small one after it still fits.
      {5,
       {0, 0, 0, 0, 0},
       {std::vector<std::string>(9, big), std::vector<std::string>(9, big),
        std::vector<std::string>(9, big), std::vector<std::string>(9, big), {"s"}},
       {},
       true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.level);
    // Without this, the oversized line of an earlier case could satisfy a later check.
    lines_.clear();
    net().protocol_level = static_cast<std::int8_t>(c.level);
    steer_.service_results = c.results;
    steer_.services = c.services;
    ASSERT_EQ(send_heartbeat(m, &net()), 0);
    const std::vector<Bytes> out = sent();
    ASSERT_EQ(out.size(), 1u);
    const Bytes& p = out[0];
    // The bare module has no command version and no mask, so tags 8 and 9 are missing. Its missing
    // status still gives the closing tag 0 with length 0.
    const Bytes tail = cat({{7, 1, '1', 0, 0, 0}});
    if (!c.oversized) {
      // Skips the 8 bytes of message header and the 11 bytes of the fixed part.
      EXPECT_EQ(Bytes(p.begin() + 8 + 11, p.end()), cat({c.entries, tail}));
      continue;
    }
    EXPECT_TRUE(logged("3 Ignored oversized UI service entry"));
    // One full entry takes 1 + 9 x 256 = 2305 bytes. Three end at 11 + 6915 = 6926, a fourth would
    // end at 9231, and the small one of 11 bytes ends at 6937.
    const Bytes one = cat({{11}, [&] {
                             Bytes f;
                             for (int i = 0; i < 9; ++i) f = cat({f, {255}, text(big)});
                             return f;
                           }()});
    EXPECT_EQ(Bytes(p.begin() + 8 + 11, p.end()),
              cat({one, one, one, {11, 1, 's'}, Bytes(8, 0), tail}));
  }
}

// --- heartbeats that fill the payload ------------------------------------------

// A module that fills its heartbeat: firmware entries of 128 bytes, identity
// texts and versions of chosen lengths, and a status text as long as the room
// it is offered.
struct Fill {
  int fw_entries = 0;
  std::string identity;
  int room = -100000;  // what get_status was offered
};
// Points at a local of the one test that uses it, which clears it at its end.
Fill* g_fill = nullptr;

// Each entry takes 130 bytes with its tag and length, so 62 of them end at 11 + 8060 = 8071.
int fill_fw(AcmModule*, int index, char* out, int* length) {
  if (index >= g_fill->fw_entries) return 4;
  std::memset(out, 'f', ACM_FW_REVISION_MAX);
  *length = ACM_FW_REVISION_MAX;
  return 0;
}
int fill_identity(AcmModule*, char* out) {
  std::strcpy(out, g_fill->identity.c_str());
  return 0;
}
// On entry the length holds the room offered. Leaving it as it is claims all of that room, so the
// status ends exactly where the payload does; with a room of 0 nothing is written.
int fill_status(AcmModule*, char* out, int* length) {
  g_fill->room = *length;
  if (*length > 0) std::memset(out, 's', static_cast<std::size_t>(*length));
  return 0;
}

TEST_F(HeartbeatTest, FilledHeartbeatEndsAtItsLastByteWithEveryTagWhole) {
  Fill fill;
  g_fill = &fill;
  const std::string t255(255, 'v');
  const std::string module_name(255, 'm');
  // The tag, the length and 255 characters, and eight empty fields of one byte: 1 + 256 + 8 = 265.
  const std::vector<std::string> full_name = {std::string(255, 'n')};  // 265 bytes at level 5
  struct Case {
    const char* what;
    int level;
    int fw_entries;
    const char* version;    // heartbeat and command version
    int last_name;          // length of the name of the service after 30 full ones; 0: none
    int services;           // entries expected
    bool oversized;
    int room;
  } cases[] = {
      // 11 + 30 x 265 = 7961; the tail (7 and 8 of "1", 9, the status'
      // tag and length) takes 15 bytes, so entries end at 8173 at most.
      {"services to the last byte", 5, 0, "1", 202, 31, false, 0},
      {"services to 8181", 5, 0, "1", 210, 30, true, 8188 - 7961 - 15},
      // Versions of 255 bytes: entries end at 7665; the 29th and 30th full
      // entries are left out, the short last one still fits at 7431.
      {"long versions", 5, 0, t255.c_str(), 202, 29, true, 8188 - (7431 + 212) - 523},
      // 62 firmware entries end at 8071: name, token, appliance name and
      // cookie of 255 bytes each no longer fit and are left out.
      {"62 firmware entries", 3, 62, "1", 0, 0, false, 8188 - 8071 - 15},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    lines_.clear();
    fill.fw_entries = c.fw_entries;
    fill.identity = t255;
    // A value no real room can have, so a get_status that is never called fails the check instead
    // of passing with the room of the case before.
    fill.room = -100000;
    ModuleConfApi conf = full_conf();
    conf.get_fw_revision = fill_fw;
    conf.get_domain_token = fill_identity;
    conf.get_appliance_name = fill_identity;
    // At level 3 each identity text needs 257 bytes but 8188 - 8071 - 15 = 102 are left, so the
    // cookie is dropped with the others. The level 5 cases go without a cookie, so that services
    // alone compete for the room.
    conf.get_cookie = c.level <= 3 ? fill_identity : nullptr;
    conf.get_status = fill_status;
    conf.heartbeat_version = c.version;
    conf.command_version = c.version;
    steer_.services.assign(30, full_name);
    if (c.last_name > 0) steer_.services.push_back({std::string(static_cast<std::size_t>(c.last_name), 'l')});
    // One success for each service; the index after the last then gives 4 and ends the list.
    steer_.service_results.assign(steer_.services.size(), 0);
    AcmModule* m = attach(&conf, c.last_name > 0 ? &kServices : nullptr, module_name.c_str());
    ASSERT_NE(m, nullptr);
    net().protocol_level = static_cast<std::int8_t>(c.level);
    ASSERT_EQ(send_heartbeat(m, &net()), 0);
    const std::vector<Bytes> out = sent();
    ASSERT_EQ(out.size(), 1u);
    const Bytes p(out[0].begin() + 8, out[0].end());
    EXPECT_EQ(p.size(), static_cast<std::size_t>(ACM_HEARTBEAT_PAYLOAD));
    EXPECT_EQ(fill.room, c.room);
    // The identity tags are missing from this list even at level 3: a text that does not fit must
    // vanish whole and not be cut.
    std::vector<int> expected(static_cast<std::size_t>(c.fw_entries), ACM_HB_FW_REVISION);
    expected.insert(expected.end(), static_cast<std::size_t>(c.services), ACM_HB_SERVICE);
    expected.insert(expected.end(), {ACM_HB_HEARTBEAT_VERSION, ACM_HB_COMMAND_VERSION,
                                     ACM_HB_FEATURE_MASK, ACM_HB_STATUS});
    EXPECT_EQ(link_messages::heartbeat_tags(p, c.level), expected);
    EXPECT_EQ(logged("3 Ignored oversized UI service entry"), c.oversized);
    // conf is a local of this round while the module stays attached, so the pointer is dropped
    // before conf goes out of scope.
    m->conf = nullptr;
  }
  g_fill = nullptr;
}

TEST_F(HeartbeatTest, SlaveConnectCarriesIdentityAndCutsTheMaximum) {
  attach(&kFull);
  AcmModule* sub = attach(&kFull, &kServices, "agent1");
  ASSERT_EQ(send_slave_connect(sub, &net()), 0);
  EXPECT_EQ(sent(), std::vector<Bytes>{msg(12, 0, 0x5A, 1, 0,
                                           cat({{0x34, 0x12, 0x06, 0x05, 128}, text("agent1"), {0, 3},
                                                text("tok"), {9}, text("Panel [h]")}))});
  EXPECT_EQ(sub->slave_state, ACM_SLAVE_CONNECTING);
  // A failing initialize must leave the state at new, because that is what lets a later tick
  // announce the module again.
  steer_.init_result = 6;
  sub->slave_state = ACM_SLAVE_NEW;
  EXPECT_EQ(send_slave_connect(sub, &net()), 6);
  EXPECT_TRUE(sent().empty());
  EXPECT_EQ(sub->slave_state, ACM_SLAVE_NEW);
}

TEST_F(HeartbeatTest, RequestsMarkTheRightModules) {
  AcmModule* master = attach(&kFull);
  AcmModule* a = attach(&kFull);
  AcmModule* b = attach(&kFull);
  // A notice for a sub-module marks that one alone, while the same call for the master marks the
  // sub-modules too.
  EXPECT_EQ(hq_acm_conf_notify(a, 1), 0);
  EXPECT_EQ(std::vector<int>({master->reconfigure, a->reconfigure, b->reconfigure}),
            std::vector<int>({0, 1, 0}));
  EXPECT_EQ(hq_acm_conf_notify(master, 1), 0);
  EXPECT_EQ(std::vector<int>({master->reconfigure, a->reconfigure, b->reconfigure}),
            std::vector<int>({1, 1, 1}));
  // Asked through a sub-module, yet the master and the other sub-module are marked as well.
  EXPECT_EQ(hq_acm_send_heartbeat_all(b), 0);
  for (AcmModule* m : {master, a, b}) EXPECT_EQ(m->heartbeat_state, ACM_HEARTBEAT_WANTED);
  a->heartbeat_state = ACM_HEARTBEAT_PREPARING;
  EXPECT_EQ(hq_acm_status_ready(a, 0), 0);
  EXPECT_EQ(a->heartbeat_state, ACM_HEARTBEAT_READY);
  // An error drops the wanted heartbeat and comes back as the result, so the module does not stay
  // stuck waiting for its status.
  EXPECT_EQ(hq_acm_status_ready(b, 4), 4);
  EXPECT_EQ(b->heartbeat_state, ACM_HEARTBEAT_NONE);
  EXPECT_TRUE(logged("3 Cannot get heartbeat status"));
}

// --- the tick ---------------------------------------------------------------------

TEST_F(HeartbeatTest, TickSendsHeartbeatsOnlyForAddressedModulesAndNewRevisions) {
  AcmModule* m = attach(&kFull);
  m->heartbeat_state = ACM_HEARTBEAT_WANTED;
  EXPECT_EQ(tick(), 0);
  EXPECT_TRUE(sent().empty()) << "not addressed yet";
  // The request survived the tick before, so addressing the module is enough to get it sent.
  m->addressed = 1;
  EXPECT_EQ(tick(), 0);
  EXPECT_EQ(sent().size(), 1u);
  EXPECT_EQ(m->heartbeat_state, ACM_HEARTBEAT_NONE);
  // The revision last sent (0) again: nothing; a new one: a heartbeat.
  EXPECT_EQ(tick(), 0);
  EXPECT_TRUE(sent().empty());
  steer_.revision = 5;
  EXPECT_EQ(tick(), 0);
  EXPECT_EQ(sent().size(), 1u);
  EXPECT_EQ(tick(), 0);
  EXPECT_TRUE(sent().empty()) << "revision 5 was sent";
  // A failing config_modified is the tick's result, after the walk.
  steer_.config_result = 6;
  EXPECT_EQ(tick(), 6);
}

TEST_F(HeartbeatTest, PreparedStatusIsSentAtTheTickAfterItIsReady) {
  AcmModule* m = attach(&kPrepared);
  m->addressed = 1;
  m->heartbeat_state = ACM_HEARTBEAT_WANTED;
  // The first tick starts the preparation and the second finds it still pending, which is why
  // prepare is called once.
  steer_.prepare = 0;
  EXPECT_EQ(tick(), 0);
  EXPECT_EQ(tick(), 0);
  EXPECT_TRUE(sent().empty());
  EXPECT_EQ(steer_.prepares, 1);
  // This changes the state but sends nothing itself; the next tick sends.
  hq_acm_status_ready(m, 0);
  EXPECT_EQ(tick(), 0);
  EXPECT_EQ(sent().size(), 1u);
  // A negative preparation drops the heartbeat; a positive one sends at once.
  steer_.prepare = -1;
  m->heartbeat_state = ACM_HEARTBEAT_WANTED;
  EXPECT_EQ(tick(), 0);
  EXPECT_TRUE(sent().empty());
  steer_.prepare = 1;
  m->heartbeat_state = ACM_HEARTBEAT_WANTED;
  EXPECT_EQ(tick(), 0);
  EXPECT_EQ(sent().size(), 1u);
}

TEST_F(HeartbeatTest, SubModulesGoingOnlineAndOfflineAtTheTick) {
  attach(&kBare);
  AcmModule* sub = attach(&kBare, nullptr, "agent");
  // Without UI callbacks the session maximum is 0, and without module_param the third header byte
  // is 0 where the full module has 5A.
  const Bytes connect = msg(12, 0, 0, 1, 0, cat({{0x34, 0x12, 0x06, 0x05, 0}, text("agent"), {0}}));
  // Uses message code 8 as heartbeats do, but its payload starts with F0 instead of 1.
  const Bytes offline = msg(8, 0, 0, 1, 0, {0xF0, 1, 4, 0, 0, 0, 0, 0});
  EXPECT_EQ(tick(), 0);
  EXPECT_EQ(sent(), std::vector<Bytes>{connect});
  EXPECT_EQ(sub->online, 1u);
  // The server's answer connects it; 7 then takes it offline without being
  // the tick's result, 0 brings a new slave connect.
  ASSERT_EQ(link_messages::deliver(&net(), msg(12, 0, 0, 1, 0)), 0);
  EXPECT_EQ(sub->slave_state, ACM_SLAVE_CONNECTED);
  EXPECT_EQ(tick(), 0);
  EXPECT_TRUE(sent().empty());
  steer_.online = 7;
  EXPECT_EQ(tick(), 0);
  EXPECT_EQ(sent(), std::vector<Bytes>{offline});
  EXPECT_EQ(sub->online, 0u);
  // The module still reports 7, but the offline message is not repeated: it marks the change from
  // online to offline.
  EXPECT_EQ(tick(), 0);
  EXPECT_TRUE(sent().empty());
  steer_.online = 0;
  EXPECT_EQ(tick(), 0);
  EXPECT_EQ(sent(), std::vector<Bytes>{connect});
  // Another code is offline too, and the tick's result.
  sub->slave_state = ACM_SLAVE_CONNECTED;
  steer_.online = 6;
  EXPECT_EQ(tick(), 6);
  EXPECT_EQ(sent(), std::vector<Bytes>{offline});
  // Rejected modules are left alone.
  sub->slave_state = ACM_SLAVE_REJECTED;
  steer_.online = 0;
  EXPECT_EQ(tick(), 0);
  EXPECT_TRUE(sent().empty());
}

TEST_F(HeartbeatTest, SlaveConnectThatDidNotGoOutIsSentAtTheNextTick) {
  attach(&kBare);
  AcmModule* sub = attach(&kBare, &kServices, "agent");
  struct Case {
    const char* what;
    int init_result;
    int send_result;
  } cases[] = {
      {"its session table's initialize fails", 6, 0},
      {"the send fails", 0, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Puts the module back to not yet announced, so the second case does not start from the first
    // one's success.
    sub->online = 0;
    sub->slave_state = ACM_SLAVE_NEW;
    steer_.init_result = c.init_result;
    tx_.fail_with(c.send_result);
    // Whichever step fails, its code is the tick's result.
    EXPECT_EQ(tick(), c.init_result != 0 ? c.init_result : c.send_result);
    (void)sent();  // the server's chain runs on over what the failed send sealed
    steer_.init_result = 0;
    tx_.fail_with(0);
    EXPECT_EQ(tick(), 0);
    const std::vector<Bytes> out = sent();
    EXPECT_EQ(out.size(), 1u) << "announced again";
    EXPECT_TRUE(!out.empty() && out[0][0] == ACM_OP_SLAVE_CONNECT);
    // Proves that the failed attempt did not count as announced; otherwise this tick would have
    // seen no change and sent nothing.
    EXPECT_EQ(sub->online, 1u);
    EXPECT_EQ(sub->slave_state, ACM_SLAVE_CONNECTING);
  }
}

TEST_F(HeartbeatTest, PingAfterIdleAndNoResponseFromTheServer) {
  attach(&kBare);
  net().ping_timeout = 20;
  // The ping goes out once the countdown has passed zero: 20 becomes 10, then 0, and the third
  // tick takes it below and sends.
  net().ping_countdown = 20;
  EXPECT_EQ(tick(), 0);
  EXPECT_EQ(tick(), 0);
  EXPECT_TRUE(sent().empty());
  EXPECT_EQ(tick(), 0);
  EXPECT_EQ(sent(), std::vector<Bytes>{msg(5, 0, 1, 0, 0)});
  EXPECT_EQ(net().response_timer, 20) << "a ping time-out below 60 s is the wait";
  EXPECT_EQ(tick(), 0);
  // The response timer ends on reaching zero, unlike the ping countdown: 20 becomes 10, then 0, so
  // the second tick after the ping gives up.
  EXPECT_EQ(tick(), ACM_NO_ANSWER);
  EXPECT_TRUE(logged("3 No response from Corrano"));
}

TEST_F(HeartbeatTest, BusyInitIsSentAgainOnTheSameConnection) {
  attach(&kFull);
  net().state = ACM_STATE_CONNECTING;
  // Three ticks of 10 use up the 30, and the third one sends the init.
  net().init_retry = 30;
  EXPECT_EQ(tick(), 0);
  EXPECT_EQ(tick(), 0);
  EXPECT_TRUE(sent().empty());
  EXPECT_EQ(tick(), 0);
  const std::vector<Bytes> out = sent();
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(Bytes(out[0].begin(), out[0].begin() + 4), (Bytes{0, 8, 2, 0}));
  EXPECT_EQ(out[0].size(), 8u + ACM_INIT_PAYLOAD);
  EXPECT_EQ(net().state, ACM_STATE_INIT_SENT);
  // An automatic link before the operational state is left alone when its
  // answer does not come.
  net().automatic = 1;
  // One tick would use this up, so the silence that follows comes from the automatic flag and the
  // state, not from time left over.
  net().response_timer = 10;
  EXPECT_EQ(tick(), 0);
  EXPECT_TRUE(sent().empty());
  EXPECT_FALSE(logged("3 No response from Corrano"));
}

TEST_F(HeartbeatTest, RefusedRebootIsRetriedAtEveryTickAndNothingElseRuns) {
  AcmModule* m = attach(&kFull);
  m->addressed = 1;
  m->heartbeat_state = ACM_HEARTBEAT_WANTED;
  // Below zero, so a ping is due as well as the heartbeat; both must give way to the pending
  // reboot.
  net().ping_countdown = -5;
  // A non-null text refuses the reboot; setting it back to null lets the next tick carry it out.
  api_.control.reboot_inhibit = "Busy";
  // 1 means asked for and not yet done, and 2 means under way. The value must stay 1 through a
  // refusal, or the reboot would not be tried again.
  hq_acm_pending_reboot = 1;
  for (int i = 0; i < 3; ++i) EXPECT_EQ(tick(), 0);
  EXPECT_TRUE(sent().empty()) << "no heartbeat, no ping";
  EXPECT_EQ(hq_acm_pending_reboot, 1);
  EXPECT_EQ(keepalive::g_reboots, 0);
  api_.control.reboot_inhibit = nullptr;
  EXPECT_EQ(tick(), 0);
  EXPECT_EQ(hq_acm_pending_reboot, 2);
  EXPECT_EQ(keepalive::g_reboots, 1);
  EXPECT_EQ(tick(), 0);
  EXPECT_EQ(keepalive::g_reboots, 1) << "once under way, not again";
}

TEST_F(HeartbeatTest, MinimumDelayEndsAtTheNinthTickOfNinetySeconds) {
  attach(&kBare);
  hq_acm_min_delay_period = 90;
  hq_acm_use_min_delay = 3;
  // Eight ticks make 80 seconds, short of 90, so the setting must hold; the ninth reaches 90 and
  // clears it.
  for (int i = 1; i <= 8; ++i) {
    EXPECT_EQ(tick(), 0);
    EXPECT_EQ(hq_acm_use_min_delay, 3) << i;
  }
  EXPECT_EQ(tick(), 0);
  EXPECT_EQ(hq_acm_use_min_delay, 0);
  // This global outlives the fixture, so it is put back for the tests that follow.
  hq_acm_min_delay_period = 0;
}

TEST_F(HeartbeatTest, ReconfigurationReReadsTheIdentityAndAsksForAHeartbeat) {
  AcmModule* m = attach(&kFull);
  // The same texts that the callbacks return, so the first re-read finds no change and asks for no
  // heartbeat.
  std::strcpy(m->domain_token, "tok");
  std::strcpy(m->appliance_name, "Panel [h]");
  m->reconfigure = 1;
  EXPECT_EQ(tick(), 0);
  EXPECT_EQ(m->reconfigure, 0);
  EXPECT_EQ(m->heartbeat_state, ACM_HEARTBEAT_NONE) << "the same identity";
  std::strcpy(m->domain_token, "old");
  m->reconfigure = 1;
  // An open command transfer holds back the re-read: the flag stays set and the tick after the
  // transfer ends does the work.
  m->cmd_write_open = 1;
  EXPECT_EQ(tick(), 0);
  EXPECT_EQ(m->reconfigure, 1) << "waits for the open transfer";
  m->cmd_write_open = 0;
  EXPECT_EQ(tick(), 0);
  EXPECT_STREQ(m->domain_token, "tok");
  EXPECT_EQ(m->heartbeat_state, ACM_HEARTBEAT_WANTED) << "kept until the server addresses it";
}

}  // namespace
