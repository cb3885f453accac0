// The static relays as the server link drives them: the address parser's port
// sets and error texts, reconciliation of running relays with the records,
// the listeners of server relays, the module callbacks, and sessions carried
// between real sockets here and the link's messages.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <dirent.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <iterator>
#include <string>
#include <vector>

#include "agents/agent_manager.h"
#include "agents/ping_target.h"
#include "agents/device_agent.h"
#include "agents/test_hooks.h"
#include "core/approval.h"
#include "core/lib/host_api.h"
#include "core/lib/test_hooks.h"
#include "core/net/ios.h"
#include "core/lib/kx_alloc.h"
#include "core/lib/kx_syslog.h"
#include "core/main_loop.h"
#include "core/store/params.h"
#include "crypto/hq_crypto.h"
#include "link/acm_handshake.h"
#include "link/acm_message.h"
#include "link/hq_net.h"
#include "agents/agents.h"
#include "relays/relay_manager.h"
#include "tests/agents/agent_store_fixture.h"
#include "tests/crypto/tls_test_util.h"
#include "tests/link/link_messages.h"
#include "tests/support/test_support.h"

namespace {

using brv_test::captured_log;
using brv_test::count_log;
using brv_test::count_log_holding;
using brv_test::count_log_prefix;
using link_messages::Bytes;
using link_messages::msg;

// Both sides of the link start with this key: the appliance's context and peer_. That is why
// sent() can open the records that the appliance writes.
constexpr std::uint8_t kKey[16] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
constexpr char kHosting[] = "192.168.1.10";

// The count takes in the entries "." and ".." and the descriptor of the directory itself. It is
// therefore good only for comparing two calls, where these extras cancel out. If the directory
// cannot be opened the result is 0.
int open_descriptors() {
  int n = 0;
  if (DIR* d = opendir("/proc/self/fd")) {
    while (readdir(d) != nullptr) ++n;
    closedir(d);
  }
  return n;
}

// A relay record built for the parser, freed with its texts.
struct ParsedRelay {
  // The record and its texts come from the KX allocator, because relay_detach and KX_free give
  // them back in the destructor. A literal or a block from new must not be put in their place.
  StaticRelay* relay = static_cast<StaticRelay*>(KX_calloc(1, sizeof(StaticRelay)));
  ParsedRelay(std::uint8_t type, std::uint8_t kind, std::uint8_t carrow) {
    relay->serial = KX_strdup("#T");
    relay->type = type;
    relay->kind = kind;
    relay->carrow_flags = carrow;
    relay->name = KX_strdup("Line");
    relay->target_port = -1;
  }
  ~ParsedRelay() {
    // The texts go first and the record after them; the other way round relay_detach would work on
    // freed memory.
    relay_detach(relay, "test", 4, 0);
    KX_free(relay);
  }
  // A copy would hold the same relay pointer, and the second destructor would free it again.
  ParsedRelay(const ParsedRelay&) = delete;
  ParsedRelay& operator=(const ParsedRelay&) = delete;
  // Writes the ports in stored order as port/mask pairs, so that one comparison covers their
  // number, order and masks. Two ports read like "8080/1,5000/2"; a relay without server ports
  // gives an empty string.
  std::string ports() const {
    std::string out;
    for (int i = 0; i < relay->server_port_count; ++i) {
      if (!out.empty()) out += ",";
      out += std::to_string(relay->server_ports[i].port) + "/" + std::to_string(relay->server_ports[i].mask);
    }
    return out;
  }
};

// A test writes records with devices() or servers(), has HqRelayInitialize reconcile them, plays
// the server with approve() and deliver(), turns the loop with pump() and reads the appliance's
// messages with sent(). The link, the relay table and the feature words are global, so SetUp
// prepares them and TearDown puts them back, after checking that blocks and descriptors are as
// many as before.
class RelayTest : public brv_test::AgentStoreTest {
 protected:
  void SetUp() override {
    AgentStoreTest::SetUp();
    set_hosting_ip(inet_addr(kHosting));
    link_messages::start_operational(&hq_acm_main_link, &ctx_, &peer_, kKey);
    saved_features_ = hq_acm_features;
    saved_access_ = hq_access;
    // Bit 0x2 is the server's relay support. One test below clears it to show that reconciliation
    // then leaves the running relays alone.
    hq_acm_features |= 0x2;
    hq_access = HQ_ACCESS_RELAYS;
    // Several tests count debug messages, such as those of relay_detach, so the level is raised
    // before any relay exists.
    KX_debug_level = 7;
    // The two baselines are taken last, when the link is already set up. What is left over in
    // TearDown then comes from the relays or from the test itself.
    blocks_ = KX_alloc_test_live_blocks();
    fds_ = open_descriptors();
  }
  void TearDown() override {
    // The relays and the multiplexer must both have let go of their blocks and sockets before the
    // comparisons below, otherwise these would report things that are still in use.
    HqRelayDeinitialize();
    IoSocketReset();
    // Every relay, listener, session and backlog entry is gone with its descriptor.
    EXPECT_EQ(KX_alloc_test_live_blocks(), blocks_);
    EXPECT_EQ(open_descriptors(), fds_);
    EXPECT_EQ(relay_tcp_listeners, nullptr);
    EXPECT_EQ(relay_udp_listeners, nullptr);
    std::memset(acm_module_table, 0, sizeof acm_module_table);
    hq_acm_features = saved_features_;
    hq_access = saved_access_;
    KX_debug_level = 0;
    // A countdown that one test started is global as well. Left running, it could act during the
    // ticks of a later test.
    hq_relay_reinit_countdown = 0;
    hq_relay_retry_countdown = 0;
    set_hosting_ip(0);
    AgentStoreTest::TearDown();
  }

  // Writes the whole range of slots and empties those past the given lines. A call therefore
  // replaces the earlier records completely, and devices({}) removes them all. Lines that exceed
  // the range are not stored.
  static void store(int first, int last, const std::vector<std::string>& lines) {
    for (int i = first; i <= last; ++i) {
      const std::size_t k = static_cast<std::size_t>(i - first);
      set_param(i, k < lines.size() ? lines[k].c_str() : "");
    }
  }
  static void devices(const std::vector<std::string>& lines) { store(PARAM_RELAY_FIRST, PARAM_RELAY_LAST, lines); }
  static void servers(const std::vector<std::string>& lines) { store(PARAM_SERVER_FIRST, PARAM_SERVER_LAST, lines); }

  // A freed slot can stay in the table with a null serial, so such slots are passed over. The
  // pointer is good only until a reconciliation detaches that relay; after such a step it has to
  // be looked up again.
  static StaticRelay* relay(const char* serial) {
    for (int i = 0; i < hq_relay_count; ++i) {
      if (hq_relay_table[i]->serial != nullptr && std::strcmp(hq_relay_table[i]->serial, serial) == 0) {
        return hq_relay_table[i];
      }
    }
    return nullptr;
  }

  // The server approves the relay and accepts its module, as its messages
  // arrive through the link.
  int approve(StaticRelay* r) {
    // Approval takes two steps: the state callback for the module, then a connect message with
    // status 0 that names the module by its index. A device relay is in RELAY_STATE_CREATING
    // afterwards. The result is that of the delivery, 0 when the link took the message.
    const int index = r->module->index;
    relay_conf_api.inform_hq_state(r->module, ACM_HQ_APPROVED, 0);
    return link_messages::deliver(&hq_acm_main_link.net, msg(ACM_OP_SLAVE_CONNECT, 0, 0, static_cast<std::uint8_t>(index), 0));
  }

  // The messages the appliance sent, opened as the server opens them.
  std::vector<Bytes> sent() {
    // A call takes out what was captured since the one before. Tests therefore also call it just
    // to drop earlier messages before they count new ones. A record that peer_ cannot open fails
    // the test.
    int failed = 0;
    std::vector<Bytes> out = link_messages::open_records(&peer_, tx_.records(), &failed);
    EXPECT_EQ(failed, 0);
    return out;
  }

  // One turn of the main loop's select over the multiplexer and the relays.
  int pump(int milliseconds = 200) {
    // The multiplexer and the relays put their descriptors into one wait set, so a single wait
    // serves both. The relays have their turn only if the multiplexer leaves some ready
    // descriptors in n. The result is 1 after a turn with work, -1 when a handler fails, and the
    // wait's own result when nothing was ready.
    WaitSet ws;
    ios_wset_zero(&ws);
    IoSocketSetFdMasks(&ws);
    HqRelaySetFdMasks(&ws);
    timeval tv{0, milliseconds * 1000};
    int n = ios_wset_wait(&ws, &tv);
    if (n <= 0) return n;
    if (IoSocketHandleFdMasks(&n, &ws) != 0) return -1;
    if (n > 0 && HqRelayHandleFdMasks(&n, &ws) != 0) return -1;
    return 1;
  }

  hq_crypto_context ctx_{};
  hq_crypto_context peer_{};
  tls_test::TransmitCapture tx_;
  std::uint32_t saved_features_ = 0;
  std::uint32_t saved_access_ = 0;
  std::size_t blocks_ = 0;
  int fds_ = 0;
};

// --- address parser --------------------------------------------------------------

TEST_F(RelayTest, ParserGivesPortSetsTargetsAndErrorTexts) {
  // For a case with an error only the message is compared, built from the error text, a space and
  // the detail. An expected text that ends in a space thus means an empty detail. The remaining
  // columns are null in such a case.
  struct Case {
    std::uint8_t type;
    std::uint8_t kind;
    std::uint8_t carrow;
    const char* loc;
    const char* hqa;
    const char* error;   // none: parsed
    const char* ports;   // port/mask list of a server relay
    const char* target;  // "host:port" of the target
    const char* remote;  // "host:port" of the remote end
    const char* scheme;
  };
  // Ports before the slash get mask 1, those after it mask 2, and a list without a slash mask 3.
  // Kind 0 keeps the first group of "PC:8080,502/5000", kind 1 the second and kind 3 both, while
  // the target takes port 8080 in all three. PC is the hosting address, LO and bv are loopback. A
  // remote address without a port takes the server port. The end of a Carrow range may be
  // shortened: 8080-90 ends at 8090 and 8080-5 at 8085, but 8090-8080 runs backwards and is
  // refused.
  const Case cases[] = {
      {1, 3, 0, "PC:8080,502/5000", "10.1.1.1:80", nullptr, "8080/1,502/1,5000/2", "192.168.1.10:8080",
       "10.1.1.1:80", ""},
      {1, 0, 0, "PC:8080,502/5000", "10.1.1.1:80", nullptr, "8080/1,502/1", "192.168.1.10:8080", "10.1.1.1:80", ""},
      {1, 1, 0, "PC:8080,502/5000", "10.1.1.1:80", nullptr, "5000/2", "192.168.1.10:8080", "10.1.1.1:80", ""},
      {1, 0, 0, "LO:8080", "10.1.1.1", nullptr, "8080/3", "127.0.0.1:8080", "10.1.1.1:8080", ""},
      {1, 0, 0, "bv:81", "*", nullptr, "81/3", "127.0.0.1:81", "0.0.0.0:0", ""},
      {1, 0, 0, "PC:8080-8090", "10.1.1.1:80", "Server Virtual Address port ranges are not supported 8080-8090",
       nullptr, nullptr, nullptr, nullptr},
      {1, 0, 0x10, "PC:8080-90", "10.1.1.1:80", nullptr,
       "8080/3,8081/3,8082/3,8083/3,8084/3,8085/3,8086/3,8087/3,8088/3,8089/3,8090/3", "192.168.1.10:8080",
       "10.1.1.1:80", ""},
      {1, 0, 0x10, "PC:8080-5", "10.1.1.1:80", nullptr, "8080/3,8081/3,8082/3,8083/3,8084/3,8085/3",
       "192.168.1.10:8080", "10.1.1.1:80", ""},
      {1, 0, 0x10, "PC:8090-8080", "10.1.1.1:80", "Invalid Carrow Server Address port range 8090-8080", nullptr,
       nullptr, nullptr, nullptr},
      {1, 0, 0, "PC:x1", "10.1.1.1:80", "Invalid port syntax x1", nullptr, nullptr, nullptr, nullptr},
      {1, 0, 0, "PC", "10.1.1.1", "Server Virtual Address port number missing ", nullptr, nullptr, nullptr, nullptr},
      {1, 0, 0, "PC:80", "*x", "Dynamic Server Relay not supported *x", nullptr, nullptr, nullptr, nullptr},
      {1, 0, 0, "PC:80", "1x.1.1.1:80", "Invalid Server Target Address 1x.1.1.1:80", nullptr, nullptr, nullptr,
       nullptr},
      {1, 0, 0, "10.0.0.1-2:80", "10.1.1.1:80", "Only one Server Virtual Address is supported per relay 10.0.0.1-2:80",
       nullptr, nullptr, nullptr, nullptr},
      {1, 0, 0, "pcx:80", "10.1.1.1:80", "Invalid Carrow Server Address pcx:80", nullptr, nullptr, nullptr, nullptr},
      {1, 0, 0, "", "", "No addresses specified ", nullptr, nullptr, nullptr, nullptr},
      {1, 0, 0, "PC:80", "10.1.1.1:80,81", "Only one port allowed in Server Target Address ", nullptr, nullptr,
       nullptr, nullptr},
      {0, 0, 0, "192.168.1.20", "vnc://10.0.0.5:5900", nullptr, "", "192.168.1.20:5900", "10.0.0.5:5900", "vnc"},
      {0, 0, 0, "192.168.1.20:80", "10.0.0.5", "Device Virtual Address port number missing ", nullptr, nullptr,
       nullptr, nullptr},
      {0, 0, 0, "192.168.1.20:80,81", "10.0.0.5:80", "Only one port allowed in Device Target Address :80,81", nullptr,
       nullptr, nullptr, nullptr},
      {0, 0, 0, "192.168.1.20:80", "10.0.0.5:80-81", "Only one port allowed in Device Virtual Address ", nullptr,
       nullptr, nullptr, nullptr},
      {0, 0, 0, "192.168.1.20:80", ":80", "Device Virtual Address missing ", nullptr, nullptr, nullptr, nullptr},
      {0, 0, 0, "192.168.1.20:80", "host:80", "Invalid Device Virtual Address host:80", nullptr, nullptr, nullptr,
       nullptr},
      {0, 0, 0, "192.168.1.2x:80", "10.0.0.5:80", "Invalid Device Target Address 192.168.1.2x:80", nullptr, nullptr,
       nullptr, nullptr},
      {0, 0, 0, ":502", "10.0.0.5:1502@x", nullptr, "", "10.0.0.5:502", "10.0.0.5:1502", ""},
      {0, 0, 0, "", "10.0.0.5:502", nullptr, "", "10.0.0.5:502", "10.0.0.5:502", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.loc) + " | " + c.hqa);
    // Each case gets a fresh record, so ports, scheme or addresses parsed in one case cannot pass
    // for the result of the next.
    ParsedRelay p(c.type, c.kind, c.carrow);
    const char* error = nullptr;
    const char* detail = nullptr;
    const int ok = relay_parse_addresses(p.relay, c.loc, c.hqa, &error, &detail);
    if (c.error != nullptr) {
      ASSERT_EQ(ok, 0);
      EXPECT_EQ(std::string(error) + " " + detail, c.error);
      continue;
    }
    ASSERT_EQ(ok, 1) << error << " " << detail;
    EXPECT_EQ(p.ports(), c.ports);
    EXPECT_EQ(std::string(prt_ui_sockaddr(reinterpret_cast<const sockaddr*>(&p.relay->target))), c.target);
    EXPECT_EQ(std::string(p.relay->remote_host) + ":" + std::to_string(p.relay->remote_port), c.remote);
    EXPECT_STREQ(p.relay->scheme != nullptr ? p.relay->scheme : "", c.scheme);
  }
}

TEST_F(RelayTest, ParserKeepsSixteenPortsAndWarnsWithTheRest) {
  ParsedRelay p(1, 0, 0);
  std::string loc = "PC:";
  // The list runs from 9000 to 9019. The ports up to 9015 fill the sixteen places, and the
  // remaining four are named together in one warning.
  for (int i = 0; i < 20; ++i) loc += (i ? "," : "") + std::to_string(9000 + i);
  const char* error = nullptr;
  const char* detail = nullptr;
  ASSERT_EQ(relay_parse_addresses(p.relay, loc.c_str(), "10.1.1.1:80", &error, &detail), 1);
  EXPECT_EQ(p.relay->server_port_count, 16);
  EXPECT_EQ(p.relay->server_ports[15].port, 9015);
  EXPECT_EQ(count_log(KX_LOG_WARN, "Line: Too many server ports; ignoring ports: 9016,9017,9018,9019"), 1);
  // A range that overflows names its unstored part.
  ParsedRelay c(1, 0, 0x10);
  // The first range has eleven ports, 100 to 110, and leaves five places. The second range fills
  // them with 200 to 204, so the warning names 205-210.
  ASSERT_EQ(relay_parse_addresses(c.relay, "PC:100-110,200-210", "10.1.1.1:80", &error, &detail), 1);
  EXPECT_EQ(c.relay->server_port_count, 16);
  EXPECT_EQ(count_log(KX_LOG_WARN, "Line: Too many server ports; ignoring ports: 205-210"), 1);
}

// --- reconciliation ------------------------------------------------------------

TEST_F(RelayTest, ReconcileKeepsUnchangedReplacesChangedAndReusesSlots) {
  devices({"sn=\"#A\" name=A loc=\"192.168.1.21:80\" hqa=\"10.0.0.5:80\"",
           "sn=\"#B\" name=B loc=\"192.168.1.22:80\" hqa=\"10.0.0.6:80\"",
           "sn=\"#C\" name=C loc=\"192.168.1.23:80\" hqa=\"10.0.0.7:80\""});
  HqRelayInitialize();
  ASSERT_EQ(hq_relay_count, 3);
  EXPECT_EQ(count_log_holding(": relay_detach("), 0);
  EXPECT_EQ(count_log_holding("Attached relay #"), 3);
  StaticRelay* b = relay("#B");
  ASSERT_NE(b, nullptr);
  // Being attached is not yet being in service: until the server has answered, the relay waits in
  // this state and its module does not count as online.
  EXPECT_EQ(b->state, RELAY_STATE_WAIT_SERVER);
  EXPECT_EQ(relay_conf_module_online(b->module), 0);

  // Unchanged: nothing detached, nothing attached.
  captured_log().clear();
  HqRelayInitialize();
  EXPECT_EQ(count_log_holding(": relay_detach("), 0);
  EXPECT_EQ(count_log_holding("Attached relay #"), 0);

  // A changed comment replaces only that relay, in its own slot.
  devices({"sn=\"#A\" name=A loc=\"192.168.1.21:80\" hqa=\"10.0.0.5:80\"",
           "sn=\"#B\" name=B loc=\"192.168.1.22:80\" hqa=\"10.0.0.6:80\" comment=\"new\"",
           "sn=\"#C\" name=C loc=\"192.168.1.23:80\" hqa=\"10.0.0.7:80\""});
  captured_log().clear();
  HqRelayInitialize();
  // The number in the message is the relay's slot. #B sits in slot 1, between #A in 0 and #C in 2.
  EXPECT_EQ(count_log(KX_LOG_DEBUG, "#B: relay_detach(TCP,1): reconfig"), 1);
  EXPECT_EQ(count_log_holding("Attached relay #B"), 1);
  EXPECT_EQ(count_log_holding("Attached relay #"), 1);
  // The relay is looked up anew because b still points to the record that this pass has detached.
  EXPECT_STREQ(relay("#B")->comment, "new");

  // Removing the middle one leaves a free slot that the next new relay takes.
  devices({"sn=\"#A\" name=A loc=\"192.168.1.21:80\" hqa=\"10.0.0.5:80\"",
           "sn=\"#C\" name=C loc=\"192.168.1.23:80\" hqa=\"10.0.0.7:80\""});
  captured_log().clear();
  HqRelayInitialize();
  EXPECT_EQ(count_log(KX_LOG_DEBUG, "#B: relay_detach(TCP,1): removed"), 1);
  // hq_relay_count is the extent of the table and not the number of relays. #C still occupies slot
  // 2, so the gap at slot 1 is counted too.
  EXPECT_EQ(hq_relay_count, 3);
  EXPECT_EQ(hq_relay_table[1]->serial, nullptr);
  devices({"sn=\"#A\" name=A loc=\"192.168.1.21:80\" hqa=\"10.0.0.5:80\"",
           "sn=\"#C\" name=C loc=\"192.168.1.23:80\" hqa=\"10.0.0.7:80\"",
           "sn=\"#D\" name=D loc=\"192.168.1.24:80\" hqa=\"10.0.0.8:80\""});
  HqRelayInitialize();
  EXPECT_EQ(hq_relay_count, 3);
  EXPECT_STREQ(hq_relay_table[1]->serial, "#D");

  // Removing the last one shortens the table; disabling detaches with its reason.
  devices({"sn=\"#A\" name=A loc=\"192.168.1.21:80\" hqa=\"10.0.0.5:80\" disable=1",
           "sn=\"#D\" name=D loc=\"192.168.1.24:80\" hqa=\"10.0.0.8:80\""});
  captured_log().clear();
  HqRelayInitialize();
  EXPECT_EQ(count_log(KX_LOG_DEBUG, "#A: relay_detach(TCP,0): disabled"), 1);
  EXPECT_EQ(count_log(KX_LOG_DEBUG, "#C: relay_detach(TCP,2): removed"), 1);
  // Slot 2 falls off the end with #C, while slot 0, left by #A, stays as a gap in front of #D in
  // slot 1. The extent is therefore 2 with a single relay running.
  EXPECT_EQ(hq_relay_count, 2);
}

TEST_F(RelayTest, ConfigurationErrorsGoToTheFailedListAndFreeTheSlot) {
  devices({"sn=\"#A\" name=A loc=\"192.168.1.21:80\" hqa=\"10.0.0.5\"", "sn=\"#B\" name=B loc=\"192.168.1.22:80\" hqa=\"10.0.0.6:80\""});
  HqRelayInitialize();
  EXPECT_EQ(count_log(KX_LOG_ERROR,
                      "Device Relay #A: Configuration error: Device Virtual Address port number missing "),
            1);
  const FailedRelayLine* line = relay_failed_lines();
  ASSERT_NE(line, nullptr);
  // A line of the failed list is ready for display: serial, status mark and message, separated by
  // tabs and ended by a line feed.
  EXPECT_STREQ(line->text, "#A\t*ERROR\tDevice Virtual Address port number missing \n");
  EXPECT_EQ(line->next, nullptr);
  // The failed relay's slot is free again: the next record takes it.
  ASSERT_EQ(hq_relay_count, 1);
  EXPECT_STREQ(hq_relay_table[0]->serial, "#B");
  // Without relay support at the server nothing changes.
  hq_acm_features &= ~0x2u;
  devices({});
  captured_log().clear();
  HqRelayInitialize();
  EXPECT_EQ(count_log(KX_LOG_WARN, "Corrano has no Traffic Relay support."), 0);  // no records, no warning
  EXPECT_STREQ(hq_relay_table[0]->serial, "#B");
  // The failed list holds blocks of its own. They are given back here, before TearDown compares
  // the block count.
  relay_reset_failed_status();
}

// Every agent offers three device relays more.
void agent_relays(DeviceAgent* agent, int count) {
  // tail points to the link and not to an entry, so an empty list and one that already has entries
  // are extended in the same way, and the existing entries stay in front.
  AgentRelay** tail = &agent->server_relays;
  while (*tail != nullptr) tail = &(*tail)->next;
  for (int n = 1; n <= count; ++n) {
    auto* r = static_cast<AgentRelay*>(KX_calloc(1, sizeof(AgentRelay)));
    r->kind = AGENT_RELAY_DEVICE;
    r->local_address = KX_strdup(("10.0.0.5:" + std::to_string(500 + n)).c_str());
    r->remote_address = KX_strdup(("10.9.0.1:" + std::to_string(1500 + n)).c_str());
    *tail = r;
    tail = &r->next;
  }
}

// Fifty agents with three relays each would fill the 150 places by themselves. The device record
// #first takes one of them, so there are 151 candidates and one relay too many.
TEST_F(RelayTest, HundredAndFiftyRelaysRunAndTheNextIsSkipped) {
  HqAgentInitializeOnce();
  // The one-time initialization of the agents sets up blocks that outlast the test, so the
  // baseline is taken again behind it.
  blocks_ = KX_alloc_test_live_blocks();
  std::vector<std::string> agents;
  for (int i = 0; i < 50; ++i) {
    agents.push_back("agent=ZZ:VNC name=A" + std::to_string(i) + " sn=\"#a" + std::to_string(i) +
                     "\" cfg=\"10.0.0." + std::to_string(i + 10) + "\"");
  }
  store_slots(agents);
  HqAgentInitialize(0);
  ASSERT_EQ(hq_agent_count, 50);
  for (int i = 0; i < hq_agent_count; ++i) {
    ASSERT_NE(hq_agent_table[i]->module, nullptr) << i;
    agent_relays(hq_agent_table[i], 3);
    // The flag is set directly, in place of an approval of each agent by the server.
    hq_agent_table[i]->flags |= AGENT_FLAG_APPROVED;
  }
  devices({"sn=\"#first\" name=F loc=\"192.168.1.20:80\" hqa=\"10.0.0.5:80\""});
  HqRelayInitialize();
  EXPECT_EQ(hq_relay_count, RELAY_TABLE_MAX);
  int attached = 0;
  for (int i = 0; i < hq_relay_count; ++i) attached += hq_relay_table[i]->module != nullptr ? 1 : 0;
  EXPECT_EQ(attached, RELAY_TABLE_MAX);
  EXPECT_EQ(count_log_prefix(KX_LOG_ERROR, "Too many relays -- skipped "), 1);
  // The device record comes before the relays of the agents: it holds the first slot, and the
  // relay left out is one of the agents'.
  EXPECT_STREQ(hq_relay_table[0]->serial, "#first");
  // Unchanged, a second pass keeps all of them and skips the same one.
  captured_log().clear();
  HqRelayInitialize();
  EXPECT_EQ(count_log_holding(": relay_detach("), 0);
  EXPECT_EQ(count_log_prefix(KX_LOG_ERROR, "Too many relays -- skipped "), 1);
  // The relays end before the agents that they were made from. Both must be gone when TearDown
  // compares the blocks; its own call of HqRelayDeinitialize then meets an empty table.
  HqRelayDeinitialize();
  EXPECT_EQ(hq_relay_count, 0);
  HqAgentDeinitialize();
  reset_failed_status();
  ping_test_reset();  // the agents' probes are freed at a later tick
  release_authorized_addresses();
}

// --- module callbacks --------------------------------------------------------------

TEST_F(RelayTest, ModuleCallbacksAnswerAsTheServerExpects) {
  set_param(PARAM_NAME, "Line");
  devices({"sn=\"#P\" name=\"Press\" loc=\"192.168.1.20:80\" hqa=\"tcp://10.0.0.5:80\""});
  HqRelayInitialize();
  StaticRelay* r = relay("#P");
  ASSERT_NE(r, nullptr);
  char name[256];
  // The name is put together from the relay's name, the appliance's name in brackets, the remote
  // host and the target host, both without their ports.
  ASSERT_EQ(relay_conf_api.get_appliance_name(r->module, name), 0);
  EXPECT_STREQ(name, "Press (Line) - 10.0.0.5 > 192.168.1.20");

  char buf[4096];
  // The length goes in as the room in the buffer and comes back as the length of the text. A room
  // of 100 is too small for the status and gives 6, so the value has to be set again before the
  // next call.
  int length = 100;
  EXPECT_EQ(relay_conf_api.get_status(r->module, buf, &length), 6);
  length = sizeof buf;
  ASSERT_EQ(relay_conf_api.get_status(r->module, buf, &length), 0);
  EXPECT_EQ(std::string(buf, static_cast<std::size_t>(length)).find("product=Device Relay\nuptime="), 0u);
  EXPECT_NE(std::string(buf).find("remote=tcp://10.0.0.5:80\nlocal=192.168.1.20:80\nproto=TCP\n"), std::string::npos);

  length = 128;
  ASSERT_EQ(relay_conf_api.get_fw_revision(r->module, 0, buf, &length), 0);
  EXPECT_STREQ(buf, "oper:v8357_581730264");
  // Only index 0 has a revision. Index 1 gets 4, the same answer that the unknown file names get
  // below.
  EXPECT_EQ(relay_conf_api.get_fw_revision(r->module, 1, buf, &length), 4);
  EXPECT_EQ(relay_conf_api.ap_read_file(r->module, "OTHER", 0), 4);
  EXPECT_EQ(relay_conf_api.ap_write_file(r->module, "X", nullptr, 0), 4);
  EXPECT_EQ(relay_conf_api.feature_mask(r->module), 0u);
  sent();
  // The return value tells only that the read was accepted. The content arrives as an
  // ACM_OP_RESPONSE message on the link, which is why earlier messages are dropped first.
  ASSERT_EQ(relay_conf_api.ap_read_file(r->module, "STATUS", 0), 0);
  bool found = false;
  for (const Bytes& m : sent()) {
    if (m[0] == ACM_OP_RESPONSE) found = Bytes(m.begin() + ACM_HEADER_SIZE, m.end()) == Bytes{'I', '\'', 'm', ' ', 'h', 'e', 'r', 'e', '!', '\r', '\n'};
  }
  EXPECT_TRUE(found);
}

TEST_F(RelayTest, RemoteEndBusyIsRetriedAfterThreeHundredSecondsBlockedIsNot) {
  devices({"sn=\"#B\" name=B loc=\"192.168.1.20:80\" hqa=\"10.0.0.5:80\"", "sn=\"#K\" loc=\"192.168.1.21:80\" hqa=\"10.0.0.6:80\""});
  HqRelayInitialize();
  StaticRelay* busy = relay("#B");
  StaticRelay* blocked = relay("#K");
  for (StaticRelay* r : {busy, blocked}) {
    ASSERT_EQ(approve(r), 0);
    EXPECT_EQ(r->state, RELAY_STATE_CREATING);
  }
  // Plays the server's answer to a request for a remote end. Status 0 brings the relay up, 1
  // reports the address as busy and 2 as blocked.
  auto answer = [&](StaticRelay* r, std::uint8_t status) {
    return link_messages::deliver(&hq_acm_main_link.net,
                                  msg(ACM_OP_REMOTE_SERVER, status, 0, static_cast<std::uint8_t>(r->module->index), 0));
  };
  ASSERT_EQ(answer(busy, 1), 0);
  ASSERT_EQ(answer(blocked, 2), 0);
  EXPECT_EQ(busy->state, 8);
  EXPECT_EQ(blocked->state, 9);
  EXPECT_EQ(count_log(KX_LOG_ERROR, "Failed to create remote end-point at 10.0.0.5:80 (err: BUSY)"), 1);
  EXPECT_EQ(count_log(KX_LOG_ERROR, "Failed to create remote end-point at 10.0.0.6:80 (err: BLOCKED)"), 1);
  // 300 seconds are 30 ticks of ten seconds each. After 29 of them the relay must still be waiting
  // in state 8; the thirtieth tick, below, sends the request again.
  for (int tick = 0; tick < 29; ++tick) HqRelayTick();
  EXPECT_EQ(busy->state, 8);
  sent();
  HqRelayTick();
  EXPECT_EQ(busy->state, RELAY_STATE_CREATING);
  EXPECT_EQ(blocked->state, 9);
  int requests = 0;
  for (const Bytes& m : sent()) requests += m[0] == ACM_OP_REMOTE_SERVER ? 1 : 0;
  // Both relays went through the same ticks, but only the busy one asked again; the blocked one
  // remains in state 9.
  EXPECT_EQ(requests, 1);
  ASSERT_EQ(answer(busy, 0), 0);
  EXPECT_EQ(busy->state, RELAY_STATE_UP_REMOTE);
}

TEST_F(RelayTest, RefusalsAndLostApprovalTakeTheRelayDownOrRebuildIt) {
  devices({"sn=\"#R\" name=R loc=\"192.168.1.20:80\" hqa=\"10.0.0.5:80\"",
           "sn=\"#L\" name=L loc=\"192.168.1.21:80\" hqa=\"10.0.0.6:80\""});
  HqRelayInitialize();
  StaticRelay* refused = relay("#R");
  ASSERT_NE(refused, nullptr);
  // A connect message with status 2 is a refusal. Where status 0 in approve() lets the relay go
  // on, this takes it down and puts it on the failed list.
  ASSERT_EQ(link_messages::deliver(&hq_acm_main_link.net,
                                   msg(ACM_OP_SLAVE_CONNECT, 2, 0, static_cast<std::uint8_t>(refused->module->index), 0)),
            0);
  EXPECT_EQ(count_log(KX_LOG_ERROR, "Device Relay #R: Disabled on Corrano"), 1);
  EXPECT_EQ(count_log(KX_LOG_DEBUG, "#R: relay_detach(TCP,0): rejected"), 1);
  ASSERT_NE(relay_failed_lines(), nullptr);
  EXPECT_STREQ(relay_failed_lines()->text, "#R\t*ATTN\tDisabled on Corrano\n");
  EXPECT_EQ(relay("#R"), nullptr);

  // Approval lost: the relay is rebuilt two ticks later, not before.
  StaticRelay* lost = relay("#L");
  ASSERT_EQ(approve(lost), 0);
  // The relay stays attached during this callback, which works on its module. It is replaced only
  // by the second of the ticks that follow.
  relay_conf_api.inform_hq_state(lost->module, ACM_HQ_NOT_APPROVED, 0);
  EXPECT_EQ(count_log(KX_LOG_WARN, "Device Relay L: Not approved by Corrano Administrator"), 1);
  captured_log().clear();
  HqRelayTick();
  EXPECT_EQ(count_log_holding("#L: relay_detach("), 0);
  HqRelayTick();
  EXPECT_EQ(count_log(KX_LOG_DEBUG, "#L: relay_detach(TCP,1): reconfig"), 1);
  EXPECT_EQ(count_log_holding("Attached relay #L"), 1);
  // The record of the refused relay is still there: it comes back with the rebuild.
  EXPECT_NE(relay("#R"), nullptr);
  relay_reset_failed_status();
}

// --- listeners -------------------------------------------------------------------

sockaddr_in bound_address(int fd) {
  // Asks the kernel and not the relay's own record, so the tests see what bind really did. It also
  // tells the port that the kernel chose after a bind to port 0.
  sockaddr_in a{};
  socklen_t n = sizeof a;
  getsockname(fd, reinterpret_cast<sockaddr*>(&a), &n);
  return a;
}

// The kernel picks the number for a short-lived listener. That gives a test a port to write into a
// record before any relay binds it.
int free_port() {
  int port = 0;
  const int fd = brv_test::listen_loopback(&port);
  close(fd);
  return port;
}

int count_listeners(const ServerListener* l) {
  int n = 0;
  for (; l != nullptr; l = l->next) ++n;
  return n;
}

TEST_F(RelayTest, ServerListenersAreSharedPerPortAndBindAddress) {
  // A hosting address that this host has (all of 127/8 is local on Linux).
  set_hosting_ip(inet_addr("127.0.0.3"));
  const std::string p = std::to_string(free_port());
  const std::string q = std::to_string(free_port());
  // #S1 wants port p for TCP and port q for UDP. #S2 wants p for TCP on the same address, and #S3
  // wants p on loopback, so the three cover sharing, a second protocol and a conflict.
  servers({"sn=\"#S1\" loc=\"PC:" + p + "/" + q + "\" proto=TCP/UDP hqa=\"10.1.1.1:80\"",
           "sn=\"#S2\" loc=\"PC:" + p + "\" hqa=\"10.1.1.2:80\"",
           "sn=\"#S3\" loc=\"LO:" + p + "\" hqa=\"10.1.1.3:80\""});
  HqRelayInitialize();
  // S1 and S2 share one TCP listener on every address (the hosting address);
  // the loopback relay S3 is no owner of it: its own bind to 127.0.0.1 on a
  // port taken on every address fails, and it is taken down.
  ASSERT_EQ(count_listeners(relay_tcp_listeners), 1);
  ASSERT_EQ(count_listeners(relay_udp_listeners), 1);
  EXPECT_EQ(bound_address(relay_tcp_listeners->fd).sin_addr.s_addr, 0u);
  EXPECT_EQ(ntohs(bound_address(relay_tcp_listeners->fd).sin_port), std::stoi(p));
  int owners = 0;
  for (ListenerOwner* o = relay_tcp_listeners->owners; o != nullptr; o = o->next) {
    EXPECT_NE(std::string(o->relay->serial), "#S3");
    ++owners;
  }
  EXPECT_EQ(owners, 2);
  // 98 is EADDRINUSE on Linux.
  EXPECT_EQ(count_log(KX_LOG_ERROR, "#S3: Failed to bind local address 127.0.0.1:" + p + " (98)"), 1);
  EXPECT_EQ(relay("#S3"), nullptr);
  // UDP binds the hosting address itself.
  EXPECT_EQ(bound_address(relay_udp_listeners->fd).sin_addr.s_addr, inet_addr("127.0.0.3"));

  // Detaching one owner keeps the shared socket; detaching both closes it,
  // after which the loopback relay gets a listener of its own on 127.0.0.1.
  servers({"sn=\"#S1\" loc=\"PC:" + p + "/" + q + "\" proto=TCP/UDP hqa=\"10.1.1.1:80\""});
  HqRelayInitialize();
  EXPECT_EQ(count_listeners(relay_tcp_listeners), 1);
  // This one pass removes the last owner of the shared listener and attaches #S3. The old socket
  // must be closed before the new bind, or that would fail as it did above.
  servers({"sn=\"#S3\" loc=\"LO:" + p + "\" hqa=\"10.1.1.3:80\""});
  HqRelayInitialize();
  ASSERT_EQ(count_listeners(relay_tcp_listeners), 1);
  EXPECT_EQ(count_listeners(relay_udp_listeners), 0);
  EXPECT_EQ(bound_address(relay_tcp_listeners->fd).sin_addr.s_addr, htonl(INADDR_LOOPBACK));
}

// --- sessions ----------------------------------------------------------------------

int accept_within(int listener, int milliseconds) {
  // The wait is bounded, so a relay that does not connect makes the test fail and not hang.
  // Without a connection the result is -1. A time of 0 takes only a connection that is already
  // queued. The caller closes the descriptor it gets.
  timeval tv{0, milliseconds * 1000};
  fd_set r;
  FD_ZERO(&r);
  FD_SET(listener, &r);
  if (select(listener + 1, &r, nullptr, nullptr, &tv) <= 0) return -1;
  return accept(listener, nullptr, nullptr);
}

TEST_F(RelayTest, DeviceRelayCarriesBytesBothWaysAndHonoursHoldAndLimit) {
  int port = 0;
  const int device = brv_test::listen_loopback(&port);
  ASSERT_GE(device, 0);
  devices({"sn=\"#D\" loc=\"127.0.0.1:" + std::to_string(port) + "\" hqa=\"10.0.0.5:80\" max=1"});
  HqRelayInitialize();
  StaticRelay* r = relay("#D");
  ASSERT_NE(r, nullptr);
  ASSERT_EQ(approve(r), 0);
  const auto index = static_cast<std::uint8_t>(r->module->index);
  NetHandle* link = &hq_acm_main_link.net;
  sent();

  // The body of an open message is the length of a service name and then the name. A single 0
  // names no service.
  ASSERT_EQ(link_messages::deliver(link, msg(ACM_OP_OPEN, 0, 0, index, 0x0100, {0})), 0);
  // The limit of one: a second open is busy.
  ASSERT_EQ(link_messages::deliver(link, msg(ACM_OP_OPEN, 0, 0, index, 0x0201, {0})), 0);
  EXPECT_EQ(count_log(KX_LOG_WARN, "#D: relay busy"), 1);
  const int peer = accept_within(device, 5000);
  ASSERT_GE(peer, 0);
  bool acked = false;
  for (int i = 0; i < 50 && !acked; ++i) {
    pump(20);
    // Byte 1 is the status and byte 4 the low byte of the channel number. A value of 0x00 picks
    // the answer for channel 0x0100 and passes over the busy answer for 0x0201.
    for (const Bytes& m : sent()) acked = acked || (m[0] == ACM_OP_OPEN && m[1] == 0 && m[4] == 0x00);
  }
  EXPECT_TRUE(acked);

  // Server to device and back, byte for byte.
  brv_test::TestRng rng(7);
  // The generator has a fixed seed, so a failing run can be repeated with the same bytes.
  const std::vector<std::uint8_t> data = rng.bytes(1024 * 1024);
  std::vector<std::uint8_t> at_device;
  std::vector<std::uint8_t> at_server;
  std::size_t offset = 0;
  // The device's end sends back what it reads, so at_server is complete only after both directions
  // have worked. One MiB goes out in pieces of 3000 bytes and takes 350 rounds to send; the limit
  // on rounds ends the loop if bytes get lost.
  for (int round = 0; round < 20000 && at_server.size() < data.size(); ++round) {
    if (offset < data.size()) {
      const std::size_t n = std::min<std::size_t>(3000, data.size() - offset);
      ASSERT_EQ(link_messages::deliver(link, msg(ACM_OP_DATA, 0, 0, index, 0x0100,
                                                 Bytes(data.begin() + static_cast<long>(offset),
                                                       data.begin() + static_cast<long>(offset + n)))),
                0);
      offset += n;
    }
    std::uint8_t buf[8192];
    // The device, the relay and the server all run in this one thread. A blocking read would wait
    // for bytes that only the pump() below can bring.
    const ssize_t got = recv(peer, buf, sizeof buf, MSG_DONTWAIT);
    if (got > 0) {
      at_device.insert(at_device.end(), buf, buf + got);
      ASSERT_EQ(send(peer, buf, static_cast<std::size_t>(got), 0), got);
    }
    pump(5);
    for (const Bytes& m : sent()) {
      if (m[0] == ACM_OP_DATA) at_server.insert(at_server.end(), m.begin() + ACM_HEADER_SIZE, m.end());
    }
  }
  EXPECT_EQ(at_device, data);
  EXPECT_EQ(at_server, data);

  // Held: the device's bytes stay unread until resumed; 2 is unknown.
  relay_ui_api.control(r->module, 0, 0);
  ASSERT_EQ(send(peer, "held", 4, 0), 4);
  // There is no event to wait for, since the point is that nothing is carried. The loop just gets
  // several turns in which a relay that ignored the hold would have read the bytes.
  for (int i = 0; i < 5; ++i) pump(20);
  int carried = 0;
  for (const Bytes& m : sent()) carried += m[0] == ACM_OP_DATA ? 1 : 0;
  EXPECT_EQ(carried, 0);
  // The four bytes have waited in the socket all this time, so resuming must deliver them without
  // the device sending anything more.
  relay_ui_api.control(r->module, 0, 1);
  std::string resumed;
  for (int i = 0; i < 50 && resumed.size() < 4; ++i) {
    pump(20);
    for (const Bytes& m : sent()) {
      if (m[0] == ACM_OP_DATA) resumed.append(m.begin() + ACM_HEADER_SIZE, m.end());
    }
  }
  EXPECT_EQ(resumed, "held");

  // The device ends the stream: the server gets the close, the slot is free.
  close(peer);
  bool closed = false;
  for (int i = 0; i < 50 && !closed; ++i) {
    pump(20);
    for (const Bytes& m : sent()) closed = closed || m[0] == ACM_OP_CLOSE;
  }
  EXPECT_TRUE(closed);
  EXPECT_EQ(r->active_sessions, 0);
  char status[4096];
  int length = sizeof status;
  ASSERT_EQ(relay_conf_api.get_status(r->module, status, &length), 0);
  // The counter keeps the finished session although none is active now, and the open that was
  // refused as busy is not counted.
  EXPECT_NE(std::string(status).find("conn=1\n"), std::string::npos) << status;
  close(device);
}

TEST_F(RelayTest, RefusedDeviceAnswersNegativelyAndCountsAFailure) {
  // Nobody listens on this port any more, so the kernel refuses the relay's connect, and the relay
  // has to turn that into a negative answer to the server.
  const int port = free_port();
  devices({"sn=\"#F\" loc=\"127.0.0.1:" + std::to_string(port) + "\" hqa=\"10.0.0.5:80\""});
  HqRelayInitialize();
  StaticRelay* r = relay("#F");
  ASSERT_EQ(approve(r), 0);
  const auto index = static_cast<std::uint8_t>(r->module->index);
  sent();
  link_messages::deliver(&hq_acm_main_link.net, msg(ACM_OP_OPEN, 0, 0, index, 0x0100, {0}));
  bool refused = false;
  for (int i = 0; i < 50 && !refused; ++i) {
    pump(20);
    for (const Bytes& m : sent()) refused = refused || (m[0] == ACM_OP_OPEN && m[1] != 0);
  }
  EXPECT_TRUE(refused);
  EXPECT_EQ(r->failures, 1u);
  EXPECT_EQ(r->active_sessions, 0);
  // A service name that is not the relay's scheme is refused at once.
  link_messages::deliver(&hq_acm_main_link.net, msg(ACM_OP_OPEN, 0, 0, index, 0x0101, {3, 'v', 'n', 'c'}));
  // The record gives no scheme, so the name "vnc" cannot match. The answer is there without a call
  // of pump(), which means that no connection to the device was tried.
  bool refused_name = false;
  for (const Bytes& m : sent()) refused_name = refused_name || (m[0] == ACM_OP_OPEN && m[1] == 1);
  EXPECT_TRUE(refused_name);
}

TEST_F(RelayTest, ServerRelayOpensChannelsQueuesABacklogAndDropsPastIt) {
  // Two loopback relays share the listener, so it stays watched while the
  // first (the oldest owner, which takes every client) has no free session.
  const int port = free_port();
  servers({"sn=\"#S\" name=S loc=\"LO:" + std::to_string(port) + "\" hqa=\"10.1.1.1:80\" max=1",
           "sn=\"#T\" name=T loc=\"LO:" + std::to_string(port) + "\" hqa=\"10.1.1.2:80\" max=1"});
  HqRelayInitialize();
  StaticRelay* r = relay("#S");
  ASSERT_NE(r, nullptr);
  ASSERT_EQ(approve(r), 0);
  ASSERT_EQ(approve(relay("#T")), 0);
  EXPECT_NE(r->flags & RELAY_FLAG_READY, 0);
  const auto index = static_cast<std::uint8_t>(r->module->index);
  sent();
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(static_cast<std::uint16_t>(port));
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  std::vector<int> clients;
  // Twelve clients make one session, ten places of backlog and one client too many. The turns
  // after each connect let the relay take the clients one at a time and in order.
  for (int i = 0; i < 12; ++i) {
    const int c = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
    connect(c, reinterpret_cast<sockaddr*>(&to), sizeof to);
    clients.push_back(c);
    for (int k = 0; k < 3; ++k) pump(20);
  }
  int requests = 0;
  std::uint16_t channel = 0;
  for (const Bytes& m : sent()) {
    if (m[0] == ACM_OP_REMOTE_CONNECT) {
      ++requests;
      // The relay chose this channel number and sends it low byte first in bytes 4 and 5. The
      // server's answer and the data that follow must name the same number.
      channel = static_cast<std::uint16_t>(m[4] | m[5] << 8);
    }
  }
  EXPECT_EQ(requests, 1);
  EXPECT_EQ(count_log_holding("#S: add backlog #10 from 127.0.0.1"), 1);
  EXPECT_EQ(count_log(KX_LOG_INFO, "#S: backlog full. discard from 127.0.0.1"), 1);

  // The server accepts: data flows both ways.
  ASSERT_EQ(link_messages::deliver(&hq_acm_main_link.net, msg(ACM_OP_REMOTE_CONNECT, 0, 0, index, channel)), 0);
  ASSERT_EQ(send(clients[0], "ping", 4, MSG_NOSIGNAL), 4);
  std::string up;
  for (int i = 0; i < 50 && up.size() < 4; ++i) {
    pump(20);
    for (const Bytes& m : sent()) {
      if (m[0] == ACM_OP_DATA) up.append(m.begin() + ACM_HEADER_SIZE, m.end());
    }
  }
  EXPECT_EQ(up, "ping");
  ASSERT_EQ(link_messages::deliver(&hq_acm_main_link.net, msg(ACM_OP_DATA, 0, 0, index, channel, {'p', 'o', 'n', 'g'})), 0);
  char buf[8] = {};
  for (int i = 0; i < 50; ++i) {
    pump(10);
    // MSG_PEEK leaves the bytes in the socket, so the loop can wait until all four are there and
    // the read below gets them in one piece.
    if (recv(clients[0], buf, 4, MSG_DONTWAIT | MSG_PEEK) == 4) break;
  }
  EXPECT_EQ(recv(clients[0], buf, 4, MSG_DONTWAIT), 4);
  EXPECT_STREQ(buf, "pong");

  // The server ends the first session: the first backlogged client gets a channel.
  ASSERT_EQ(link_messages::deliver(&hq_acm_main_link.net, msg(ACM_OP_CLOSE, 0, 0, index, channel)), 0);
  pump(20);
  int next = 0;
  for (const Bytes& m : sent()) next += m[0] == ACM_OP_REMOTE_CONNECT ? 1 : 0;
  EXPECT_EQ(next, 1);
  // With max=1 the end of one session makes room for one client, so a single entry leaves the
  // queue.
  EXPECT_EQ(count_log_holding("#S: try backlog from 127.0.0.1"), 1);
  // The test's own sockets count in TearDown's descriptor check too, so they are closed here.
  for (int c : clients) close(c);
}

TEST_F(RelayTest, LoopbackServerRelayIsNotReachableOnOtherAddresses) {
  const int port = free_port();
  servers({"sn=\"#L\" loc=\"LO:" + std::to_string(port) + "\" hqa=\"10.1.1.1:80\""});
  HqRelayInitialize();
  ASSERT_NE(relay_tcp_listeners, nullptr);
  EXPECT_EQ(bound_address(relay_tcp_listeners->fd).sin_addr.s_addr, htonl(INADDR_LOOPBACK));
  // Another local address of this host (127.0.0.2 is local on Linux) is refused.
  const int c = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(static_cast<std::uint16_t>(port));
  to.sin_addr.s_addr = inet_addr("127.0.0.2");
  EXPECT_NE(connect(c, reinterpret_cast<sockaddr*>(&to), sizeof to), 0);
  close(c);
}

TEST_F(RelayTest, ServerRelayDatagramsTravelBothWays) {
  const int port = free_port();
  servers({"sn=\"#Q\" name=Q loc=\"LO:" + std::to_string(port) + "\" hqa=\"10.1.1.1:53\" proto=UDP"});
  HqRelayInitialize();
  StaticRelay* r = relay("#Q");
  ASSERT_NE(r, nullptr);
  ASSERT_EQ(approve(r), 0);
  const auto index = static_cast<std::uint8_t>(r->module->index);
  sent();
  const int client = socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in any{};
  any.sin_family = AF_INET;
  any.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // The client is bound before it sends, so it has a definite loopback address and port that the
  // server's answer can name later.
  ASSERT_EQ(bind(client, reinterpret_cast<sockaddr*>(&any), sizeof any), 0);
  sockaddr_in to = any;
  to.sin_port = htons(static_cast<std::uint16_t>(port));
  ASSERT_EQ(sendto(client, "query", 5, 0, reinterpret_cast<sockaddr*>(&to), sizeof to), 5);
  Bytes up;
  for (int i = 0; i < 50 && up.empty(); ++i) {
    pump(20);
    for (const Bytes& m : sent()) {
      if (m[0] == ACM_OP_DATAGRAM) up = m;
    }
  }
  ASSERT_FALSE(up.empty());
  // The data first, then the relay's remote end and the client.
  EXPECT_EQ(std::string(up.begin() + ACM_HEADER_SIZE, up.begin() + ACM_HEADER_SIZE + 5), "query");
  EXPECT_EQ(r->tx_packets, 1u);
  // The server's answer names the client as its first address.
  std::uint8_t client_record[8];
  const sockaddr_in self = bound_address(client);
  encode_ui_sockaddr(client_record, reinterpret_cast<const sockaddr*>(&self));
  Bytes answer = {'a', 'n', 's'};
  // The body holds the data first and the 8-byte address record behind it. Only the three data
  // bytes may reach the client. The 3 given to msg() below equals the length of that data.
  answer.insert(answer.end(), client_record, client_record + 8);
  ASSERT_EQ(link_messages::deliver(&hq_acm_main_link.net, msg(ACM_OP_DATAGRAM, 0, 0, index, 3, answer)), 0);
  char buf[16] = {};
  timeval tv{5, 0};
  setsockopt(client, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  // No pump() is needed before this read, since the relay sends the datagram while the message is
  // being delivered. The receive time-out keeps a lost datagram from blocking the test.
  EXPECT_EQ(recv(client, buf, sizeof buf, 0), 3);
  EXPECT_STREQ(buf, "ans");
  EXPECT_EQ(r->rx_packets, 1u);
  close(client);
}

TEST_F(RelayTest, DatagramSessionsPerSenderWithLeastRecentlyUsedReuse) {
  const int device = socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in d{};
  d.sin_family = AF_INET;
  d.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(bind(device, reinterpret_cast<sockaddr*>(&d), sizeof d), 0);
  const int port = ntohs(bound_address(device).sin_port);
  devices({"sn=\"#U\" loc=\"127.0.0.1:" + std::to_string(port) + "\" hqa=\"10.0.0.5:" + std::to_string(port) +
           "\" proto=UDP tmo=30 max=2"});
  HqRelayInitialize();
  StaticRelay* r = relay("#U");
  ASSERT_NE(r, nullptr);
  ASSERT_EQ(approve(r), 0);
  // Builds the 8-byte address record that names a sender on the link, the same form that the relay
  // keeps as a session's source.
  auto from = [](const char* ip, int p) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<std::uint16_t>(p));
    a.sin_addr.s_addr = inet_addr(ip);
    std::uint8_t out[8];
    encode_ui_sockaddr(out, reinterpret_cast<sockaddr*>(&a));
    return Bytes(out, out + 8);
  };
  const Bytes senders[] = {from("10.9.0.1", 0), from("10.9.0.2", 0), from("10.9.0.3", 0)};
  for (int i = 0; i < 3; ++i) {
    // The clock moves between the senders so that their sessions differ in last use. The first
    // session is only 20 old when the third sender arrives, less than tmo=30, so it goes because
    // of max=2 and not because of its age.
    acm_timer_tick += 10;
    std::uint8_t payload = static_cast<std::uint8_t>('a' + i);
    relay_ui_api.send_datagram(r->module, reinterpret_cast<const UiAddress*>(senders[i].data()), nullptr, &payload, 1);
  }
  int sessions = 0;
  for (RelayUdpSession* u = r->udp_sessions; u != nullptr; u = u->next) ++sessions;
  EXPECT_EQ(sessions, 2);
  // Source records that are cut short or too long to keep are ignored (the
  // link checks only that they lie within the message).
  for (std::uint8_t length : {1, 7, 128, 200}) {
    // None of the four records may open a session or push one out, so the expire count below still
    // shows just the one reuse.
    Bytes odd(256, 0);
    odd[0] = length;
    odd[1] = 1;
    const std::uint8_t payload = 'z';
    relay_ui_api.send_datagram(r->module, reinterpret_cast<const UiAddress*>(odd.data()), nullptr, &payload, 1);
  }
  EXPECT_EQ(count_log_holding("[expire "), 1);
  EXPECT_EQ(count_log_holding("[expire "), 1);
  // The third sender took over the first one's session (the least recently used).
  bool first_gone = true;
  for (RelayUdpSession* u = r->udp_sessions; u != nullptr; u = u->next) {
    first_gone = first_gone && std::memcmp(u->source, senders[0].data(), 8) != 0;
  }
  EXPECT_TRUE(first_gone);
  // The device answers the third sender's session: forwarded to the server.
  char buf[16];
  sockaddr_in peer{};
  socklen_t n = sizeof peer;
  int got = 0;
  // Reads what the sends above brought and keeps the address of the last datagram read. With all
  // three read, that is the socket of the third sender's session, to which the device answers
  // next.
  for (int i = 0; i < 3; ++i) got += recvfrom(device, buf, sizeof buf, MSG_DONTWAIT, reinterpret_cast<sockaddr*>(&peer), &n) > 0 ? 1 : 0;
  EXPECT_GE(got, 1);
  sent();
  ASSERT_EQ(sendto(device, "r", 1, 0, reinterpret_cast<sockaddr*>(&peer), n), 1);
  bool forwarded = false;
  for (int i = 0; i < 50 && !forwarded; ++i) {
    pump(20);
    // A device relay forwards the answer as ACM_OP_DATAGRAM_SHORT, while the server relay in the
    // test above sent ACM_OP_DATAGRAM.
    for (const Bytes& m : sent()) forwarded = forwarded || m[0] == ACM_OP_DATAGRAM_SHORT;
  }
  EXPECT_TRUE(forwarded);
  // Idle past the time-out, the sessions expire on the tick.
  acm_timer_tick += 40;
  // The clock has moved by 40 against a time-out of 30, so even the session that has just carried
  // the answer is too old.
  HqRelayTick();
  EXPECT_EQ(r->udp_sessions, nullptr);
  EXPECT_EQ(r->active_sessions, 0);
  close(device);
}

}  // namespace

TEST_F(RelayTest, HundredAndFiftyRelaysCarryTrafficAndLeaveNothingBehind) {
  // 50 device relays to one echo device, 10 loopback server relays and 90
  // relays of 30 agents make the table full; a 31st agent's relay is skipped.
  HqAgentInitializeOnce();
  blocks_ = KX_alloc_test_live_blocks();
  std::vector<std::string> agents;
  for (int i = 0; i < 31; ++i) {
    agents.push_back("agent=ZZ:VNC name=A" + std::to_string(i) + " sn=\"#a" + std::to_string(i) +
                     "\" cfg=\"10.0.0." + std::to_string(i + 10) + "\"");
  }
  store_slots(agents);
  HqAgentInitialize(0);
  ASSERT_EQ(hq_agent_count, 31);
  for (int i = 0; i < hq_agent_count; ++i) {
    // The sum is 50 + 10 + 30 * 3 + 1 = 151 relays, one more than the table holds. The single
    // relay of the last agent is the surplus.
    agent_relays(hq_agent_table[i], i < 30 ? 3 : 1);
    hq_agent_table[i]->flags |= AGENT_FLAG_APPROVED;
  }
  int echo_port = 0;
  const int echo = brv_test::listen_loopback(&echo_port);
  ASSERT_GE(echo, 0);
  // Calling listen() again on a listening socket only changes the length of its queue.
  ASSERT_EQ(listen(echo, 64), 0);  // all fifty connect at once
  std::vector<std::string> device_lines;
  for (int i = 0; i < 50; ++i) {
    device_lines.push_back("sn=\"#d" + std::to_string(i) + "\" loc=\"127.0.0.1:" + std::to_string(echo_port) +
                           "\" hqa=\"10.0.0.5:80\"");
  }
  devices(device_lines);
  std::vector<int> server_ports;
  std::vector<std::string> server_lines;
  for (int i = 0; i < 10; ++i) {
    server_ports.push_back(free_port());
    server_lines.push_back("sn=\"#s" + std::to_string(i) + "\" loc=\"LO:" + std::to_string(server_ports.back()) +
                           "\" hqa=\"10.1.1.1:80\"");
  }
  servers(server_lines);
  HqRelayInitialize();
  ASSERT_EQ(hq_relay_count, RELAY_TABLE_MAX);
  EXPECT_EQ(count_log_prefix(KX_LOG_ERROR, "Too many relays -- skipped "), 1);
  for (int i = 0; i < hq_relay_count; ++i) ASSERT_EQ(approve(hq_relay_table[i]), 0) << i;
  sent();

  // Every device relay carries a session to the echo and back.
  NetHandle* link = &hq_acm_main_link.net;
  for (int i = 0; i < 50; ++i) {
    StaticRelay* r = relay(("#d" + std::to_string(i)).c_str());
    ASSERT_NE(r, nullptr);
    const auto index = static_cast<std::uint8_t>(r->module->index);
    // The same channel number for all fifty is no clash, because the module's index in the message
    // tells the relays apart.
    ASSERT_EQ(link_messages::deliver(link, msg(ACM_OP_OPEN, 0, 0, index, 0x0100, {0})), 0);
  }
  std::vector<int> peers;
  for (int i = 0; i < 200 && peers.size() < 50; ++i) {
    pump(5);
    // The first call waits a moment for the relays' connects. The further calls, with a time of 0,
    // take whatever else is already queued before the loop turns again.
    for (int peer = accept_within(echo, 5); peer >= 0; peer = accept_within(echo, 0)) peers.push_back(peer);
  }
  ASSERT_EQ(peers.size(), 50u);
  // An accepted connection does not mean that the relay has noticed it. These turns let the relays
  // complete their connects before data is sent to them.
  for (int i = 0; i < 20; ++i) pump(5);
  for (int i = 0; i < 50; ++i) {
    StaticRelay* r = relay(("#d" + std::to_string(i)).c_str());
    // Each relay gets a word of its own, so a word that comes back twice cannot hide another one
    // that is missing.
    const std::string word = "relay " + std::to_string(i);
    ASSERT_EQ(link_messages::deliver(link, msg(ACM_OP_DATA, 0, 0, static_cast<std::uint8_t>(r->module->index), 0x0100,
                                               Bytes(word.begin(), word.end()))),
              0);
  }
  std::vector<std::string> back;
  for (int round = 0; round < 200 && back.size() < 50; ++round) {
    for (int p : peers) {
      char buf[64];
      const ssize_t n = recv(p, buf, sizeof buf, MSG_DONTWAIT);
      if (n > 0) {
        ASSERT_EQ(send(p, buf, static_cast<std::size_t>(n), 0), n);
      }
    }
    pump(5);
    for (const Bytes& m : sent()) {
      if (m[0] == ACM_OP_DATA) back.emplace_back(m.begin() + ACM_HEADER_SIZE, m.end());
    }
  }
  EXPECT_EQ(back.size(), 50u);
  for (int i = 0; i < 50 && back.size() == 50; ++i) {
    EXPECT_NE(std::find(back.begin(), back.end(), "relay " + std::to_string(i)), back.end()) << i;
  }

  // Every server relay takes a local client and asks for its remote end.
  std::vector<int> clients;
  for (int port : server_ports) {
    const int c = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(static_cast<std::uint16_t>(port));
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(connect(c, reinterpret_cast<sockaddr*>(&to), sizeof to), 0);
    clients.push_back(c);
  }
  int requests = 0;
  for (int i = 0; i < 50 && requests < 10; ++i) {
    pump(5);
    for (const Bytes& m : sent()) requests += m[0] == ACM_OP_REMOTE_CONNECT ? 1 : 0;
  }
  EXPECT_EQ(requests, 10);

  // All stop; the fixture sees every descriptor and block back.
  for (int fd : peers) close(fd);
  for (int fd : clients) close(fd);
  close(echo);
  HqRelayDeinitialize();
  EXPECT_EQ(hq_relay_count, 0);
  HqAgentDeinitialize();
  reset_failed_status();
  ping_test_reset();
  release_authorized_addresses();
}

// --- FTP data channels -------------------------------------------------------------

class FtpRelayTest : public RelayTest {
 protected:
  void SetUp() override {
    RelayTest::SetUp();
    saved_version_ = hq_acm_server_version;
    // The version is set before any relay exists. open_session() then confirms through ftp_mode
    // that the session came up as an FTP session.
    hq_acm_server_version = 1;
  }
  void TearDown() override {
    // Both sockets are closed before the base class counts the descriptors; -1 means that the test
    // did not get as far as opening one.
    for (int fd : {control_, device_}) {
      if (fd >= 0) close(fd);
    }
    hq_acm_server_version = saved_version_;
    RelayTest::TearDown();
  }

  // An FTP device on port 21 of a loopback address of its own (all of 127/8
  // is local on Linux), a device relay to it and one open control session.
  void open_session() {
    for (int i = 1; i < 60 && device_ < 0; ++i) {
      const std::string ip = "127.33.7." + std::to_string(i);
      const int fd = socket(AF_INET, SOCK_STREAM, 0);
      const int on = 1;
      setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
      sockaddr_in sa{};
      sa.sin_family = AF_INET;
      sa.sin_port = htons(21);
      sa.sin_addr.s_addr = inet_addr(ip.c_str());
      if (bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0 && listen(fd, 4) == 0) {
        device_ = fd;
        ip_ = ip;
      } else {
        close(fd);
      }
    }
    ASSERT_GE(device_, 0);
    devices({"sn=\"#FTP\" loc=\"" + ip_ + ":21\" hqa=\"10.0.0.5:21\" max=4"});
    HqRelayInitialize();
    r_ = relay("#FTP");
    ASSERT_NE(r_, nullptr);
    ASSERT_EQ(approve(r_), 0);
    index_ = static_cast<std::uint8_t>(r_->module->index);
    sent();
    ASSERT_EQ(deliver(msg(ACM_OP_OPEN, 0, 0, index_, 0x0100, {0})), 0);
    control_ = accept_within(device_, 5000);
    ASSERT_GE(control_, 0);
    // The session's record becomes IOS_TYPE_STREAM once its connect is complete, which can take
    // several turns of the loop.
    for (int i = 0; i < 20 && r_->sessions[0].rec.type != IOS_TYPE_STREAM; ++i) collect();
    ASSERT_EQ(r_->sessions[0].ftp_mode, 1);
    // This is the address from which the relay reached the device, as the device sees it. The
    // relay must name it in rewritten PORT and EPRT lines and bind its data listeners to it.
    sockaddr_in own{};
    socklen_t n = sizeof own;
    getpeername(control_, reinterpret_cast<sockaddr*>(&own), &n);
    own_ = own.sin_addr.s_addr;
  }

  int deliver(const Bytes& m) { return link_messages::deliver(&hq_acm_main_link.net, m); }

  // One loop turn; the appliance's messages are kept, its data bytes joined.
  void collect() {
    // A reply may reach the server in several data messages, so their bytes are joined into one
    // string. The other messages keep their order, which makes messages_.back() the newest
    // request.
    pump(10);
    for (Bytes& m : sent()) {
      if (m[0] == ACM_OP_DATA) {
        to_server_.append(m.begin() + ACM_HEADER_SIZE, m.end());
      } else {
        messages_.push_back(std::move(m));
      }
    }
  }
  int count_op(std::uint8_t op) const {
    int n = 0;
    for (const Bytes& m : messages_) n += m[0] == op ? 1 : 0;
    return n;
  }
  // What the server receives until it holds want bytes (or a bounded wait).
  std::string server_gets(std::size_t want) {
    // The bytes are taken out, so the next call starts from nothing. Where the expected result is
    // empty, the loop runs all its 50 turns, and the call checks that the server really hears
    // nothing.
    for (int i = 0; i < 50 && to_server_.size() < want; ++i) collect();
    std::string out = to_server_;
    to_server_.clear();
    return out;
  }
  // The control bytes that reach the device, up to a line feed.
  std::string device_line() {
    // The bytes get to control_ only while the loop turns, so each attempt runs collect() first.
    // If no line feed comes, the result after 100 turns is what has arrived so far.
    std::string line;
    for (int i = 0; i < 100 && (line.empty() || line.back() != '\n'); ++i) {
      collect();
      char c[512];
      const ssize_t n = recv(control_, c, sizeof c, MSG_DONTWAIT);
      if (n > 0) line.append(c, static_cast<std::size_t>(n));
    }
    return line;
  }
  int listeners() const {
    int n = 0;
    for (const RelayFtpListener* f = r_->ftp_listeners; f != nullptr; f = f->next) ++n;
    return n;
  }
  static Bytes endpoint(const char* ip, int port) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<std::uint16_t>(port));
    a.sin_addr.s_addr = inet_addr(ip);
    std::uint8_t out[8];
    encode_ui_sockaddr(out, reinterpret_cast<sockaddr*>(&a));
    return Bytes(out, out + 8);
  }
  // A connection to a data listener from a source address of this host.
  static int connect_from(const char* source, std::uint16_t port) {
    // Binding the source address first lets this one process appear as the device or as some other
    // host, which is exactly what the data listener has to tell apart. The result is -1 when the
    // bind or the connect fails.
    const int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in from{};
    from.sin_family = AF_INET;
    from.sin_addr.s_addr = inet_addr(source);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(port);
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (bind(fd, reinterpret_cast<sockaddr*>(&from), sizeof from) != 0 ||
        connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0) {
      close(fd);
      return -1;
    }
    return fd;
  }
  std::string own_text() const {
    in_addr a{};
    a.s_addr = own_;
    std::string text = inet_ntoa(a);
    return text;
  }

  // The device sends a 227 line naming itself, which waits for its remote
  // end; returns the number of the request the relay sent for it (a failure
  // is recorded when none came).
  std::uint16_t send_waiting_passive_line() {
    // A 227 line gives the address and the port as six decimal numbers, the last two being the
    // high and low byte of the port. 7,208 is 7 * 256 + 208 = 2000.
    std::string dotted = ip_;
    for (char& c : dotted) c = c == '.' ? ',' : c;
    const std::string line = "227 Entering Passive Mode (" + dotted + ",7,208).\r\n";
    EXPECT_EQ(send(control_, line.data(), line.size(), 0), static_cast<ssize_t>(line.size()));
    for (int i = 0; i < 50 && count_op(ACM_OP_REMOTE_SERVER) == 0; ++i) collect();
    EXPECT_EQ(count_op(ACM_OP_REMOTE_SERVER), 1);
    // Without a request messages_ could be empty, and back() must not be called on it.
    if (count_op(ACM_OP_REMOTE_SERVER) != 1) return 0;
    const Bytes& request = messages_.back();
    // The request's number travels where other messages carry the channel number, low byte first.
    // The server's answer has to repeat it.
    return static_cast<std::uint16_t>(request[4] | request[5] << 8);
  }

  int saved_version_ = 0;
  int device_ = -1;
  int control_ = -1;
  std::string ip_;
  StaticRelay* r_ = nullptr;
  std::uint8_t index_ = 0;
  std::uint32_t own_ = 0;
  std::string to_server_;
  std::vector<Bytes> messages_;
};

TEST_F(FtpRelayTest, LinesTowardTheDeviceGetDataListenersThatServeOnlyTheDevice) {
  open_session();
  const std::string own = own_text();
  std::string dotted = own;
  for (char& c : dotted) c = c == '.' ? ',' : c;
  const std::string long_port = "PORT " + std::string(143, '1') + "\r\n";
  struct Case {
    std::string line;
    std::string expected_head;  // "" for a line that passes unchanged
  };
  // 4,1 names port 4 * 256 + 1 = 1025, and EPRT writes its port as one number. The last three
  // lines name no usable IPv4 endpoint: one number where six are needed, an argument of 143
  // digits, and family 2, which is IPv6. They have to reach the device byte for byte.
  const Case cases[] = {
      {"PORT 10,0,0,5,4,1\r\n", "PORT " + dotted + ","},
      {"EPRT |1|10.0.0.5|2001|\r\n", "EPRT |1|" + own + "|"},
      {"PORT 1\r\n", ""},
      {long_port, ""},
      {"EPRT |2|::1|2001|\r\n", ""},
  };
  std::vector<std::uint16_t> ports;
  for (const Case& c : cases) {
    ASSERT_EQ(deliver(msg(ACM_OP_DATA, 0, 0, index_, 0x0100, Bytes(c.line.begin(), c.line.end()))), 0);
    const std::string got = device_line();
    if (c.expected_head.empty()) {
      EXPECT_EQ(got, c.line);
      continue;
    }
    ASSERT_EQ(got.compare(0, c.expected_head.size(), c.expected_head), 0) << got;
    // The new port is that of the newest listener, bound to this side's address.
    ASSERT_NE(r_->ftp_listeners, nullptr);
    // New listeners are put at the head of the list, so the first entry belongs to the line just
    // sent.
    const std::uint16_t port = r_->ftp_listeners->local_port;
    ports.push_back(port);
    // PORT needs the port split into two bytes, EPRT takes it whole. Port 2001, for example, would
    // end the lines in 7,209 and in 2001| respectively.
    const std::string tail = c.line[0] == 'P' ? std::to_string(port >> 8) + "," + std::to_string(port & 255) + "\r\n"
                                              : std::to_string(port) + "|\r\n";
    EXPECT_EQ(got, c.expected_head + tail);
    EXPECT_EQ(bound_address(r_->ftp_listeners->fd).sin_addr.s_addr, own_);
  }
  ASSERT_EQ(ports.size(), 2u);
  // Only the two rewritten lines opened a listener; the three that passed unchanged left nothing
  // behind.
  EXPECT_EQ(listeners(), 2);

  // Another host that finds the PORT line's listener is closed; the listener
  // still waits for the device.
  const int intruder = connect_from("127.0.0.30", ports[0]);
  ASSERT_GE(intruder, 0);
  char byte = 0;
  ssize_t ended = -1;
  for (int i = 0; i < 50 && ended != 0; ++i) {
    collect();
    // recv gives 0 once the relay has closed the connection, and -1 while it is open but silent,
    // so the loop waits for the 0.
    ended = recv(intruder, &byte, 1, MSG_DONTWAIT);
  }
  close(intruder);
  EXPECT_EQ(ended, 0);
  EXPECT_EQ(count_op(ACM_OP_REMOTE_CONNECT), 0);
  EXPECT_EQ(listeners(), 2);
  EXPECT_EQ(count_log(KX_LOG_WARN, "#FTP: FTP data connection from 127.0.0.30 refused"), 1);

  // The device's data connection asks the server for the peer's port that
  // the line named (10.0.0.5:1025), and uses the listener up.
  const int data = connect_from(ip_.c_str(), ports[0]);
  ASSERT_GE(data, 0);
  for (int i = 0; i < 50 && count_op(ACM_OP_REMOTE_CONNECT) == 0; ++i) collect();
  ASSERT_EQ(count_op(ACM_OP_REMOTE_CONNECT), 1);
  const Bytes peer = endpoint("10.0.0.5", 1025);
  for (const Bytes& m : messages_) {
    if (m[0] == ACM_OP_REMOTE_CONNECT) {
      // The peer's 8-byte address record is searched for anywhere in the body, so the check does
      // not depend on its position.
      EXPECT_NE(std::search(m.begin() + ACM_HEADER_SIZE, m.end(), peer.begin(), peer.end()), m.end());
    }
  }
  EXPECT_EQ(listeners(), 1);
  close(data);

  // A listener no device connects to goes after a minute.
  acm_timer_tick += RELAY_FTP_LISTEN_TIMEOUT;
  HqRelayTick();
  EXPECT_EQ(listeners(), 0);
}

TEST_F(FtpRelayTest, ADeviceLineThatWaitsForTheRemoteEndEndsWithItsSession) {
  open_session();
  const std::uint16_t number = send_waiting_passive_line();
  // A failed expectation in the helper does not stop the test by itself. This line does, before
  // the returned number is used.
  ASSERT_FALSE(HasFailure());
  // A waiting request lies at its number modulo RELAY_FTP_REQUESTS. Its bytes are the held line;
  // null there means that the place is free.
  ASSERT_NE(r_->ftp_requests[number % RELAY_FTP_REQUESTS].bytes, nullptr);

  // No answer comes; the server's close ends the session and its request,
  // and the device's control connection closes.
  ASSERT_EQ(deliver(msg(ACM_OP_CLOSE, 0, 0, index_, 0x0100)), 0);
  collect();
  EXPECT_EQ(r_->sessions[0].rec.type, IOS_TYPE_NONE);
  EXPECT_EQ(r_->ftp_requests[number % RELAY_FTP_REQUESTS].bytes, nullptr);
  EXPECT_EQ(r_->active_sessions, 0);
  char c = 0;
  // The loop is not turned any more, so the relay must have closed the connection already. The
  // short sleeps only give the kernel time to show the end of the stream, until which recv gives
  // -1.
  for (int i = 0; i < 100 && recv(control_, &c, 1, MSG_DONTWAIT) < 0; ++i) usleep(10000);
  EXPECT_EQ(recv(control_, &c, 1, MSG_DONTWAIT), 0);
  // An answer after that is left alone.
  ASSERT_EQ(deliver(msg(ACM_OP_REMOTE_SERVER, 0, 0, index_, number, endpoint("198.51.100.7", 40000))), 0);
  EXPECT_EQ(server_gets(1), "");
}

TEST_F(FtpRelayTest, DeviceLinesWaitForTheRemoteEndAndNameOnlyTheDevice) {
  open_session();
  // The device's passive data port.
  const int passive = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = inet_addr(ip_.c_str());
  ASSERT_EQ(bind(passive, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
  ASSERT_EQ(listen(passive, 2), 0);
  const int dport = ntohs(bound_address(passive).sin_port);
  std::string dotted = ip_;
  for (char& c : dotted) c = c == '.' ? ',' : c;

  // A 227 line and the reply behind it wait for the remote end.
  const std::string reply = "227 Entering Passive Mode (" + dotted + "," + std::to_string(dport >> 8) + "," +
                            std::to_string(dport & 255) + ").\r\n211 more\r\n";
  ASSERT_EQ(send(control_, reply.data(), reply.size(), 0), static_cast<ssize_t>(reply.size()));
  for (int i = 0; i < 50 && count_op(ACM_OP_REMOTE_SERVER) == 0; ++i) collect();
  ASSERT_EQ(count_op(ACM_OP_REMOTE_SERVER), 1);
  const Bytes& request = messages_.back();
  const auto number = static_cast<std::uint16_t>(request[4] | request[5] << 8);
  EXPECT_EQ(number, 1);
  // The 211 line needs no remote end, but it must wait as well. Sent ahead, it would reach the
  // server before the reply that the device gave first.
  EXPECT_EQ(server_gets(1), "");
  ASSERT_EQ(deliver(msg(ACM_OP_REMOTE_SERVER, 0, 0, index_, number, endpoint("198.51.100.7", 40000))), 0);
  // Port 40000 is 156 * 256 + 64, hence the new ending. The expected text has 60 bytes, so asking
  // for 64 uses all the turns and would also catch surplus bytes.
  EXPECT_EQ(server_gets(64), "227 Entering Passive Mode (198,51,100,7,156,64).\r\n211 more\r\n");

  // The server's data channel for that number reaches the device's port;
  // an unknown number is refused.
  ASSERT_EQ(deliver(msg(ACM_OP_OPEN, 0, 0, index_, 0x0201, {2, 1, '1'})), 0);
  // The service name in the open above consists of the byte 1 and the request's number as text. It
  // leads the channel to the port that the device named in its 227 line, here the passive socket.
  const int data = accept_within(passive, 5000);
  EXPECT_GE(data, 0);
  if (data >= 0) close(data);
  // The number 9 was not given out by any request, so there is no port to connect to.
  ASSERT_EQ(deliver(msg(ACM_OP_OPEN, 0, 0, index_, 0x0302, {2, 1, '9'})), 0);
  collect();
  bool refused = false;
  for (const Bytes& m : messages_) refused = refused || (m[0] == ACM_OP_OPEN && m[4] == 0x02 && m[1] != 0);
  EXPECT_TRUE(refused);
  // The two are the control session and the data channel for number 1. The refused open has not
  // taken a place.
  EXPECT_EQ(r_->active_sessions, 2);

  // Device lines: one naming a third host passes unchanged and asks for
  // nothing; an answer that is no IPv4 address leaves the line as it was.
  struct Case {
    std::string line;
    Bytes answer;  // empty: no request expected
  };
  const Case cases[] = {
      {"PORT 192,0,2,99,7,208\r\n", {}},
      {"PORT " + dotted + ",7,208\r\n", {2, 0}},
      {"EPRT |1|" + ip_ + "|2000|\r\n", endpoint("198.51.100.8", 2001)},
  };
  // The second line is expected unchanged although it did ask for a remote end, since {2, 0} is
  // not an 8-byte endpoint. The third takes over both the address and the port of its answer.
  const std::string expected[] = {cases[0].line, cases[1].line, "EPRT |1|198.51.100.8|2001|\r\n"};
  for (std::size_t k = 0; k < std::size(cases); ++k) {
    const Case& c = cases[k];
    const int before = count_op(ACM_OP_REMOTE_SERVER);
    ASSERT_EQ(send(control_, c.line.data(), c.line.size(), 0), static_cast<ssize_t>(c.line.size()));
    if (!c.answer.empty()) {
      for (int i = 0; i < 50 && count_op(ACM_OP_REMOTE_SERVER) == before; ++i) collect();
      ASSERT_EQ(count_op(ACM_OP_REMOTE_SERVER), before + 1) << c.line;
      const Bytes& rq = messages_.back();
      // PORT and EPRT ask for a remote end with the all-zero endpoint.
      const Bytes zero = endpoint("0.0.0.0", 0);
      EXPECT_NE(std::search(rq.begin() + ACM_HEADER_SIZE, rq.end(), zero.begin(), zero.end()), rq.end());
      ASSERT_EQ(deliver(msg(ACM_OP_REMOTE_SERVER, 0, 0, index_, static_cast<std::uint16_t>(rq[4] | rq[5] << 8), c.answer)),
                0);
    }
    EXPECT_EQ(server_gets(expected[k].size()), expected[k]);
    EXPECT_EQ(count_op(ACM_OP_REMOTE_SERVER), before + (c.answer.empty() ? 0 : 1)) << c.line;
  }
  // The message names the session behind the relay's serial, here 0 for the control session.
  EXPECT_EQ(count_log(KX_LOG_WARN, "#FTP.0: FTP data port on foreign host 192.0.2.99 ignored"), 1);
  close(passive);
}

TEST_F(FtpRelayTest, TheServersHoldAndResumeLeaveAWaitingDeviceLineFirst) {
  open_session();
  const std::uint16_t number = send_waiting_passive_line();
  ASSERT_FALSE(HasFailure());

  // The server holds and resumes the session while the line waits: the
  // device's next reply must still come after the waiting line.
  relay_ui_api.control(r_->module, 0, 0);
  // The session is held for two reasons at once, the server's order and the line that waits.
  // Resuming lifts only the first, so the relay must go on leaving the device's next reply unread.
  relay_ui_api.control(r_->module, 0, 1);
  const std::string after = "211 after\r\n";
  ASSERT_EQ(send(control_, after.data(), after.size(), 0), static_cast<ssize_t>(after.size()));
  for (int i = 0; i < 5; ++i) collect();
  EXPECT_EQ(to_server_, "");

  // Held again by the server when the answer comes: the waiting line goes
  // out, the reply behind it stays unread until the server resumes.
  relay_ui_api.control(r_->module, 0, 0);
  // Now it is the other way round: the answer below releases the waiting line, but the server's
  // hold remains in force for everything behind it.
  ASSERT_EQ(deliver(msg(ACM_OP_REMOTE_SERVER, 0, 0, index_, number, endpoint("198.51.100.7", 40000))), 0);
  for (int i = 0; i < 5; ++i) collect();
  EXPECT_EQ(to_server_, "227 Entering Passive Mode (198,51,100,7,156,64).\r\n");
  to_server_.clear();
  relay_ui_api.control(r_->module, 0, 1);
  EXPECT_EQ(server_gets(after.size()), after);
}
