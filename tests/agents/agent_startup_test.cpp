// The agent start-up over the built-in profiles and over profile files written
// for the case: the services and relays an agent gets (with the built-in
// slots, -https, hqa copies and the modifiers), the conditional blocks and
// value substitution, the failures and their texts, the Carrow master record,
// the finish rules, the password mask of the start line; and the address
// helpers and condition lines.
#include <gtest/gtest.h>

#include <arpa/inet.h>

#include <cstring>
#include <string>
#include <vector>

#include "agents/agent_conf.h"
#include "agents/agent_manager.h"
#include "agents/agent_params.h"
#include "agents/agent_startup.h"
#include "agents/interface_info.h"
#include "core/lib/brv_lib.h"
#include "core/lib/test_hooks.h"
#include "core/net/ifaces.h"
#include "core/lib/kx_alloc.h"
#include "core/lib/kx_syslog.h"
#include "core/store/params.h"
#include "core/store/scrambler.h"
#include "core/store/test_hooks.h"
#include "relays/authorized_sources.h"
#include "relays/relay_records.h"
#include "tests/core/config_fixture.h"
#include "tests/agents/profile_fixture.h"
#include "tests/support/test_support.h"

namespace {

using brv_test::captured_log;

// Builds one string that a case compares whole, so the order, number and content of the relays are
// checked together. A null protocol prints as TCP and a null address as nothing, so the string
// can't tell null from the text "TCP" or from an empty address.
std::string relays_of(const DeviceAgent& a) {
  std::string out;
  for (const AgentRelay* r = a.agent_relays; r != nullptr; r = r->next) {
    if (!out.empty()) out += " | ";
    out += std::to_string(r->kind) + ":" + (r->protocol != nullptr ? r->protocol : "TCP") + ":" +
           (r->local_address != nullptr ? r->local_address : "") + ">" +
           (r->remote_address != nullptr ? r->remote_address : "");
  }
  return out;
}

// Leaves out kind and protocol, so a match here says nothing about those two fields.
std::string server_relays_of(const DeviceAgent& a) {
  std::string out;
  for (const AgentRelay* r = a.server_relays; r != nullptr; r = r->next) {
    if (!out.empty()) out += " | ";
    out += std::string(r->local_address != nullptr ? r->local_address : "") + ">" +
           (r->remote_address != nullptr ? r->remote_address : "");
  }
  return out;
}

// The number after the slash is tvx_mode. Name and address are used without a null check, unlike
// in the relay helpers, so each service must have both.
std::string services_of(const DeviceAgent& a) {
  std::string out;
  for (const AgentService* s = a.services; s != nullptr; s = s->next) {
    if (!out.empty()) out += " | ";
    out += std::string(s->name) + "@" + s->address + "/" + std::to_string(s->tvx_mode);
  }
  return out;
}

// The list is global and grows over several starts. A case that compares the whole text has to
// call reset_failed_status() first.
std::string failures() {
  std::string out;
  for (const FailedAgentLine* l = hq_agent_failed_list; l != nullptr; l = l->next) out += l->text;
  return out;
}

// Holds one agent with its status entry and runs StartDevice on it as often as a case needs. After
// a start the agent's parts stay in agent_ for the checks, until the next start() or Release()
// frees them.
class StartDeviceTest : public brv_test::ProfileDirTest {
 protected:
  // The base set-up comes first because dir_ is needed for the config path. The interface table is
  // zeroed before refresh_device_info, so a case begins with no known interface. The block count
  // is taken last, so that what the set-up itself allocated is part of the baseline.
  void SetUp() override {
    ProfileDirTest::SetUp();
    KX_params_test_reset();
    ASSERT_EQ(KX_init_config(nullptr), 0);
    brv_lib_set_config_path(dir_.path().c_str(), ".", 0);
    std::memset(&ifaceIPInfo, 0, sizeof ifaceIPInfo);
    refresh_device_info(0);
    blocks_ = KX_alloc_test_live_blocks();  // the parameter store's own blocks stay
  }
  // Gives back what was taken after the block count in SetUp: the agent's parts, the authorized
  // addresses, the failure list and the config path map.
  void Release() override {
    agent_free_started_parts(&agent_);
    release_authorized_addresses();
    reset_failed_status();
    brv_lib_map_config_path_destroy();
  }
  // Runs the start-up of an agent of that type and cfg in slot 3.
  int start(const char* type, const char* cfg) {
    // Must run before the memset, which would wipe the pointers to the parts of the previous
    // start. On the first call agent_ is all zero from its initializer, so nothing is there to
    // free.
    agent_free_started_parts(&agent_);
    std::memset(&agent_, 0, sizeof agent_);
    std::memset(&status_, 0, sizeof status_);
    // Set to a value that start-up is expected to change, so a case can see that AGENT_POLL_NONE
    // or AGENT_POLL_TCP was really written.
    status_.poll_state = AGENT_POLL_ALWAYS_ON;
    agent_.index = 3;
    agent_.status = &status_;
    agent_.channel_limit = AGENT_CHANNEL_LIMIT;
    // Copies at most size - 1 characters. The terminator comes from the memset above, so the order
    // of the two matters.
    std::strncpy(agent_.type, type, sizeof agent_.type - 1);
    // The agent gets raw pointers into these strings. They are members, not locals, because the
    // agent is still read and freed after start() has returned.
    cfg_ = cfg;
    name_ = "dev";
    serial_ = "#s1";
    agent_.cfg = cfg_.data();
    agent_.name = name_.data();
    agent_.serial = serial_.data();
    return StartDevice(&agent_);
  }
  // Puts the vendor line QQ and the item line T in front, so the given lines belong to type "QQ:T"
  // and the product reads "Test Case". The lines need their own line ends.
  void profile(const std::string& lines) { write_profiles("**QQ=Test\n*QQ:T=Case\n" + lines); }

  DeviceAgent agent_{};
  AgentStatusEntry status_{};
  std::string cfg_, name_, serial_;
};

TEST_F(StartDeviceTest, BuiltInWebAgentAndTheBuiltInSlots) {
  ASSERT_EQ(start("ZZ:WWW", "10.0.0.5"), 1);
  EXPECT_EQ(relays_of(agent_), "1:TCP:10.0.0.5:80,443>");
  EXPECT_EQ(services_of(agent_), "http@10.0.0.5:80/2");
  EXPECT_STREQ(status_.address, "10.0.0.5");
  // sin_port is in network byte order, hence ntohs.
  EXPECT_EQ(ntohs(agent_.device.sin_port), 80);
  EXPECT_STREQ(status_.vendor, "VENDOR");
  EXPECT_STREQ(status_.product, "WWW");
  EXPECT_STREQ(agent_.product, "Web access (WWW)");  // GENERIC: the item name alone
  EXPECT_EQ(status_.vendor_id, 0x9001);
  EXPECT_EQ(status_.product_id, 16);
  EXPECT_EQ(status_.poll_state, AGENT_POLL_NONE);  // ping without raw ICMP

  // -https turns the profile's other block on; +tcp probes the device port.
  ASSERT_EQ(start("ZZ:WWW", "10.0.0.5:8443 -https +tcp"), 1);
  // The port from the address goes first and 80 stays behind it, while 443 is gone: 8443 has taken
  // its place as the https port.
  EXPECT_EQ(relays_of(agent_), "1:TCP:10.0.0.5:8443,80>");
  EXPECT_EQ(services_of(agent_), "https@10.0.0.5:8443/2");
  EXPECT_EQ(status_.poll_state, AGENT_POLL_TCP);
  EXPECT_STREQ(agent_.device_port, "8443");

  // +rdp +vnc: one more relay with the collected ports; no hqa copies for them.
  profile("tcp=502\n");
  ASSERT_EQ(start("QQ:T", "10.0.0.5 +rdp +vnc hqa=10.9.9.9"), 1);
  // The lists run from newest to oldest. The one relay for 3389 and 5900 was added after the
  // profile's 502 and so stands first; likewise vnc stands before rdp.
  EXPECT_EQ(relays_of(agent_), "1:TCP:10.0.0.5:3389,5900> | 1:TCP:10.0.0.5:502>");
  EXPECT_EQ(services_of(agent_), "vnc@10.0.0.5:5900/1 | rdp@10.0.0.5:3389/1");
  EXPECT_EQ(server_relays_of(agent_), "10.0.0.5:502>10.9.9.9:502");
  EXPECT_STREQ(agent_.product, "Test Case");

  // +http on a relay-less profile: the service has no device address.
  profile("type=x\n");
  EXPECT_EQ(start("QQ:T", "10.0.0.5 +http"), 0);
  EXPECT_NE(failures().find("QQ:T\t#s1\t90\t*ERROR\tDevice address missing\n"), std::string::npos);

  // The argument slots with chained modifiers; a second positional argument
  // is the remote address.
  ASSERT_EQ(start("QQ:T", "10.0.0.5 10.7.7.7 tcp=80.conn=5.idle=30 udp=161"), 1);
  // The udp argument came last, so its relay is the head and the tcp relay is next. The chained
  // .conn and .idle reach only the relay of their own argument, so the UDP one keeps an idle
  // timeout of 60.
  EXPECT_EQ(relays_of(agent_), "1:UDP:10.0.0.5:161>10.7.7.7 | 1:TCP:10.0.0.5:80>10.7.7.7");
  EXPECT_EQ(agent_.agent_relays->next->connection_limit, 5);
  EXPECT_EQ(agent_.agent_relays->next->idle_timeout, 30);
  EXPECT_EQ(agent_.agent_relays->idle_timeout, 60);
}

TEST_F(StartDeviceTest, PortListsOfDeviceRelays) {
  struct Case {
    const char* line;
    const char* cfg;
    const char* relays;
  };
  const Case cases[] = {
      {"tcp=80", "10.0.0.5 -https", "1:TCP:10.0.0.5:80,443>"},
      {"tcp=80,443", "10.0.0.5 -https", "1:TCP:10.0.0.5:80,443>"},
      {"tcp=80;81", "10.0.0.5 -https", "1:TCP:10.0.0.5:80,443,81>"},
      {"tcp=+80", "10.0.0.5:8080 -https", "1:TCP:10.0.0.5:8080,443>"},
      {"tcp=+443", "10.0.0.5:443 -https", "1:TCP:10.0.0.5:443>"},
      {"tcp=+,22", "10.0.0.5", "1:TCP:10.0.0.5:22>"},
      {"tcp=+;22", "10.0.0.5:23", "1:TCP:10.0.0.5:23,22>"},
      {"tcp=*", "10.0.0.5", "1:TCP:10.0.0.5>"},
      {"tcp=X", "10.0.0.5", ""},
      {"udp=161;162", "10.0.0.5", "1:UDP:10.0.0.5:161,162>"},
      {"ftp=21", "10.0.0.5", "2:TCP:10.0.0.5> | 1:TCP:10.0.0.5:21>"},
      {"tcp=502\ntcpsrv=1799", "10.0.0.5 10.8.8.8", "2:TCP:10.0.0.5>10.8.8.8:1799 | 1:TCP:10.0.0.5:502>10.8.8.8"},
      {"target=lo\ntcp=5000", "10.0.0.5", "1:TCP:127.0.0.1:5000>"},
      {"target=dev\ntcp=+", "10.0.0.5:77", "1:TCP:10.0.0.5:77>"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.line) + " / " + c.cfg);
    profile(std::string(c.line) + "\n");
    const int result = start("QQ:T", c.cfg);
    EXPECT_EQ(relays_of(agent_), c.relays);
    // An agent left without relays and services does not start, so the expected result follows
    // from the relay text and needs no column of its own.
    EXPECT_EQ(result, c.relays[0] != '\0' ? 1 : 0);
  }
  // A server-relay key makes the agent exclusive.
  profile("tcp=502\ntcpsrv=1799\n");
  ASSERT_EQ(start("QQ:T", "10.0.0.5"), 1);
  EXPECT_NE(agent_.flags & AGENT_FLAG_EXCLUSIVE, 0u);
}

TEST_F(StartDeviceTest, ModifiersOfRelaysAndServices) {
  char scrambled[64];
  // One byte is held back for the terminator, which is set by hand at the returned length. The
  // profile then carries the text between two tildes.
  const int n = password_encoder(scrambled, sizeof scrambled - 1, "s3cret", -1);
  scrambled[n] = '\0';
  // A line that starts with a dot changes the relay or service defined last before it, so the
  // order of these lines decides what each modifier lands on.
  profile(std::string("tcp=502\n.conn=7\n.idle=9\n.flag=+30\n.flag=-10\n.keep=70000\n.fixsrc=1234\n.hack=*3\n"
                      ".hack=+8\nudp=47808\n.bcast=6\n.flag2=120\n"
                      "service=web,80\n.conn=3\n.flag=2\n.query=4\n.path=/x\n.pass=~") +
          scrambled + "~\n.hack=8\nservice=-hidden,81\n.safe=1\n.conn=4\n.transp=2\n.noproxy=1\n");
  ASSERT_EQ(start("QQ:T", "10.0.0.5 +http"), 1);
  const AgentRelay* udp = agent_.agent_relays->next;  // behind the built-in slot 8 relay
  const AgentRelay* tcp = udp->next;
  ASSERT_NE(tcp, nullptr);
  EXPECT_EQ(tcp->connection_limit, 7);
  EXPECT_EQ(tcp->idle_timeout, 9);
  // The digits are read as hex: 0x30 is set, then 0x10 is taken away, which leaves 0x20.
  EXPECT_EQ(tcp->options, 0x20);            // +30 then -10
  EXPECT_EQ(tcp->protocol_options, 0x01);   // flag2 of the UDP relay: 0x120 replaced
  // 70000 does not fit in 16 bits and is held at the top value; cutting it off would have given
  // 4464.
  EXPECT_EQ(tcp->keep_alive, 0xffff);
  EXPECT_EQ(tcp->fixed_source_port, 1234);
  // The star form sets the level and the plus form sets bits in a separate field, so the later
  // .hack=+8 leaves the 3 alone.
  EXPECT_EQ(tcp->hack_level, 3);
  EXPECT_EQ(tcp->hack, 0x8u);
  EXPECT_EQ(udp->protocol_options, 0x1);
  EXPECT_EQ(udp->broadcast_bits, 0x3);      // 0x2 and 0x4
  const AgentService* hidden = agent_.services->next;  // http is the newest
  const AgentService* web = hidden->next;
  ASSERT_NE(web, nullptr);
  EXPECT_STREQ(hidden->name, "hidden");     // .safe made it visible
  EXPECT_EQ(hidden->session_limit, 4);
  EXPECT_EQ(web->session_limit, 3);
  EXPECT_EQ(web->flags, 2);
  EXPECT_EQ(web->probe_options, 4);
  EXPECT_EQ(web->probe_id, 3 + 1024 * 2);
  EXPECT_STREQ(web->path, "/x");
  // The scrambled text was decoded while the profile was read, so the service holds the plain
  // password.
  EXPECT_STREQ(web->password, "s3cret");
  EXPECT_NE(agent_.flags & AGENT_FLAG_VPN, 0u);
  // Comparing with the full mask needs all three bits, 0x200000, 0x10000 and 0x800; other bits may
  // be set too.
  EXPECT_EQ(status_.options & 0x210800u, 0x210800u);
}

TEST_F(StartDeviceTest, ConditionalBlocksAndSubstitutedValues) {
  profile(
      "?+ADV=Advanced\ntcp=1\n?!\ntcp=2\n??\n"
      "?PORT=Port\ntcp=?PORT?9\n??\n"
      "tcp=?NONE?\n"
      "?-x=Not x\ntcp=3\n??\n"
      "?\\ALT|PORT\ntcp=?ALT|PORT?\n??\n");
  ASSERT_EQ(start("QQ:T", "10.0.0.5"), 1);
  // Without arguments the ADV block takes its ?! branch (2), the PORT and ALT|PORT blocks are
  // skipped, ?NONE? has no value and makes no relay, and the ?-x block runs because -x was not
  // given (3).
  EXPECT_EQ(relays_of(agent_), "1:TCP:10.0.0.5:3> | 1:TCP:10.0.0.5:2>");
  ASSERT_EQ(start("QQ:T", "10.0.0.5 +ADV PORT=44 -x"), 1);
  // Now ADV takes its first branch (1) and -x switches off the block with 3. ?PORT?9 gives 44, not
  // 449 or 9, and ALT|PORT falls through to PORT. The two equal relays for 44 both stay.
  EXPECT_EQ(relays_of(agent_), "1:TCP:10.0.0.5:44> | 1:TCP:10.0.0.5:44> | 1:TCP:10.0.0.5:1>");
}

TEST_F(StartDeviceTest, FailuresAndTheirTexts) {
  struct Case {
    const char* lines;
    const char* cfg;
    const char* text;
    int result;
  };
  const Case cases[] = {
      {"usbstick=1\ntcp=1\n", "10.0.0.5", "USB Stick agent not supported", 0},
      {"glnagent=1\n", "10.0.0.5", "GLN Client agent not supported", 0},
      {"serial=1\n", "10.0.0.5", "Serial agent not supported", 0},
      {"usbvpid=?VP?\n", "10.0.0.5", "USB agent not supported", 0},
      {"l2=?L2?\n", "10.0.0.5", "Layer2 agent not supported", 0},
      {"tcpsrv=1799\n", "10.0.0.5", "Device address missing", 0},
      {"tcp=1\n", "", "Device address missing", 0},
      {"tcp=1\n", "plc.example", "Device address missing", 0},
      {"tcp=1\n", "10.0.0.5/24", "Subnet mask not allowed on device address", 0},
      {"subnet=1\ntcp=*\n", "192.168.1.0/24", "Subnet not matched by any interface on host", 0},
      {"type=x\n", "10.0.0.5", "Agent must specify at least one port or service to activate", 0},
      {"relay=C\n", "10.0.0.5 ip=nowhere", "Invalid Carrow Server Address", 0},
      {"relay=L\n", "10.0.0.5 proto=SCTP port=1", "Unknown Protocol", 0},
      {"relay=L\n", "10.0.0.5", "No listening ports specificied", 0},
      {"relay=L\n", "10.0.0.5 port=1a", "Invalid Ports specification", 0},
      {"relay=L\n", "10.0.0.5 tcp=5;6", "Invalid TCP Ports specification", 0},
      {"relay=L\n", "10.0.0.5 udp=x", "Invalid UDP Ports specification", 0},
      {"relay=L\n", "10.0.0.5 tcp=502 tmo=0", "Invalid Timeout value", 0},
      {"relay=L\n", "10.0.0.5 tcp=502 maxc=0", "Invalid Max Connections value", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    // The failure list outlives a start, and the check below compares it whole, so each case must
    // begin with an empty one. This also proves that a failure adds exactly one line.
    reset_failed_status();
    profile(c.lines);
    EXPECT_EQ(start("QQ:T", c.cfg), c.result);
    EXPECT_EQ(failures(), std::string("QQ:T\t#s1\t90\t*ERROR\t") + c.text + "\n");
    EXPECT_NE(agent_.flags & AGENT_FLAG_FAILED, 0u);
  }
  reset_failed_status();
  EXPECT_EQ(start("QQ:NONE", "10.0.0.5"), 0);
  EXPECT_EQ(failures(), "QQ:NONE\t#s1\t90\t*ERROR\tNo Device Definition for Agent type 'QQ:NONE'\n");

  // The subnet agent starts when "subnet.all" is there, or when an interface
  // holds the network.
  reset_failed_status();
  profile("subnet=1\ntcp=*\n");
  // Only the presence of the file counts; it is empty.
  brv_test::write_file(dir_.file("subnet.all"), "");
  ASSERT_EQ(start("QQ:T", "192.168.1.7/24"), 1);
  EXPECT_STREQ(status_.address, "192.168.1.0/24");
  EXPECT_EQ(relays_of(agent_), "1:TCP:192.168.1.7/24>");
  EXPECT_EQ(brv_test::count_log(KX_LOG_INFO, "Notice: Subnet agent targets external subnet 192.168.1.0/24"), 1);
  std::remove(dir_.file("subnet.all").c_str());
  ASSERT_EQ(PutIfaceAddress(&ifaceIPInfo, "eth1", "192.168.1.1", "255.255.255.0", "", nullptr, 1), 0);
  refresh_device_info(0);
  EXPECT_EQ(start("QQ:T", "192.168.1.7/24"), 1);
  EXPECT_EQ(failures(), "");
}

TEST_F(StartDeviceTest, CarrowRolesAndMasterRecord) {
  profile("relay=L\n");
  ASSERT_EQ(start("QQ:T", "-D 10.0.0.5 tcp=502 udp=161"), 1);
  ASSERT_NE(agent_.carrow_master_relay, nullptr);
  // This reference is good only until the next start(), which frees the parts and clears the
  // agent. The later checks therefore read the pointer again.
  const RelayMapEntry& m = *agent_.carrow_master_relay;
  EXPECT_STREQ(m.proto, "TCP/UDP");
  // TCP ports stand before the slash and UDP ports after it.
  EXPECT_STREQ(m.loc, "^:502/161");  // no relay gave a device address
  EXPECT_EQ(m.tmo, 30);
  EXPECT_EQ(m.max, 20);
  EXPECT_STREQ(m.sn, "#OX#s1");
  EXPECT_STREQ(m.hqa, "0.0.0.0:0");
  EXPECT_EQ(agent_.flags & (AGENT_FLAG_CARROW_MASTER | AGENT_FLAG_CARROW | AGENT_FLAG_DEBUG),
            AGENT_FLAG_CARROW_MASTER | AGENT_FLAG_CARROW | AGENT_FLAG_DEBUG);

  profile("tcp=X\nrelay=L\n");
  ASSERT_EQ(start("QQ:T", "10.0.0.5 tcp=502 tmo=5 maxc=9"), 1);
  EXPECT_STREQ(agent_.carrow_master_relay->proto, "TCP");
  EXPECT_STREQ(agent_.carrow_master_relay->loc, "10.0.0.5:502");
  EXPECT_EQ(agent_.carrow_master_relay->tmo, 5);
  EXPECT_EQ(agent_.carrow_master_relay->max, 9);
  ASSERT_EQ(start("QQ:T", "10.0.0.5 tcp=502"), 1);
  // Without tmo the default depends on the protocol: 120 for TCP alone, against 30 above where UDP
  // takes part.
  EXPECT_EQ(agent_.carrow_master_relay->tmo, 120);
  // A timeout of 0 is accepted for UDP alone, while with a tcp port it fails as "Invalid Timeout
  // value".
  ASSERT_EQ(start("QQ:T", "10.0.0.5 proto=UDP port=161 tmo=0"), 1);
  EXPECT_EQ(agent_.carrow_master_relay->tmo, 0);

  profile("relay=C\n");
  ASSERT_EQ(start("QQ:T", "10.0.0.5 ip=10.2.2.2"), 1);
  EXPECT_STREQ(agent_.carrow_server, "10.2.2.2");
  EXPECT_EQ(agent_.flags & 0x90000u, 0x90000u);
  // start() had set this to AGENT_CHANNEL_LIMIT, so the 0 was written by the start-up.
  EXPECT_EQ(agent_.channel_limit, 0);  // no services
}

TEST_F(StartDeviceTest, StartLineMasksPasswordsAndUnknownKeysAreLogged) {
  profile("tcp=1\nwhatever=1\n.bogus=2\nplugin=_px\n.extra=3\n");
  ASSERT_EQ(start("QQ:T", "10.0.0.5 pass=topsecret PASS=other user=u"), 1);
  bool started = false;
  // Goes through all captured entries, not just the start line, so a password printed by any other
  // message fails the case as well. The mask has one star per character, 9 and 5 here, and the key
  // matches in either case.
  for (const auto& e : captured_log()) {
    EXPECT_EQ(e.text.find("topsecret"), std::string::npos) << e.text;
    EXPECT_EQ(e.text.find("other"), std::string::npos) << e.text;
    if (e.text == "Starting Test/Case Agent #3: dev (10.0.0.5 pass=********* PASS=***** user=u)") started = true;
  }
  EXPECT_TRUE(started);
  // Counted before the second start below, which reads the same profile and would log the unknown
  // keys again.
  EXPECT_EQ(brv_test::count_log(KX_LOG_ERROR, "Unknown agent parameter: \"whatever\""), 1);
  EXPECT_EQ(brv_test::count_log(KX_LOG_ERROR, "Unknown agent dev parameter: \".bogus\""), 1);
  EXPECT_STREQ(agent_.plugin, "px");
  // Behind a plugin line an unknown dot key is not an error: it is collected for the plugin
  // without its dot and with a space in front. The .bogus line came before the plugin and was
  // logged.
  EXPECT_STREQ(agent_.extra_args, " extra=3");
  // 9 + 90 = 99 characters; the start line keeps the first 81 and adds three dots.
  const std::string long_cfg = "10.0.0.5 " + std::string(90, 'a');
  ASSERT_EQ(start("QQ:T", long_cfg.c_str()), 1);
  EXPECT_EQ(brv_test::count_log(KX_LOG_INFO,
                                ("Starting Test/Case Agent #3: dev (" + long_cfg.substr(0, 81) + "...)").c_str()),
            1);
}

class AgentAddressHelpers : public brv_test::ConfigInDirTest {};

TEST_F(AgentAddressHelpers, DeviceAddressesFormatsAndConditions) {
  const std::uint32_t lan = inet_addr("10.0.0.5");
  NCLVerifySetItem(nullptr, 0, 0, PARAM_LAN_ADDR, &lan, 4);
  AgentArg* args = nullptr;
  const int count = HqAgentParseArgs(".20 lo:502 10.1.0.0/16:1-9 name", &args, 1);
  int port = 0, prefix = 0;
  const char* port_text = nullptr;
  EXPECT_STREQ(get_device_ip(nullptr, nullptr, nullptr, 1, count, args), "10.0.0.20");
  EXPECT_STREQ(get_device_ip(&port, &port_text, nullptr, 2, count, args), "127.0.0.1");
  EXPECT_EQ(port, 502);
  EXPECT_STREQ(port_text, "502");
  EXPECT_STREQ(get_device_ip(&port, &port_text, &prefix, 3, count, args), "10.1.0.0");
  EXPECT_EQ(prefix, 16);
  EXPECT_STREQ(port_text, "1-9");
  // Position 4 is a word that is no address, and position 5 lies past the last argument; both give
  // null.
  EXPECT_EQ(get_device_ip(nullptr, nullptr, nullptr, 4, count, args), nullptr);
  EXPECT_EQ(get_device_ip(nullptr, nullptr, nullptr, 5, count, args), nullptr);
  HqAgentFreeArgs(&args);

  struct Format {
    const char* host;
    int prefix;
    const char* ports;
    int single;
    const char* text;
  };
  // A prefix of 0 or 32 is not printed, since it names no subnet. A nonzero single port wins over
  // the port list, so "1,2" with 7 prints as 7.
  const Format formats[] = {{"10.0.0.1", 0, nullptr, 0, "10.0.0.1"},     {"10.0.0.1", 24, "1,2", 0, "10.0.0.1/24:1,2"},
                            {"10.0.0.1", 32, "1,2", 0, "10.0.0.1:1,2"},  {"10.0.0.1", 8, nullptr, 0, "10.0.0.1/8"},
                            {"10.0.0.1", 0, "1,2", 7, "10.0.0.1:7"}};
  for (const Format& f : formats) {
    char* text = format_addr(f.host, f.prefix, f.ports, f.single);
    EXPECT_STREQ(text, f.text);
    // The text belongs to the caller and is released with KX_free.
    KX_free(text);
  }

  char text[] = "10.1.2.3/24:80";
  std::uint32_t address = 0;
  const char* ports = nullptr;
  EXPECT_EQ(parse_addr(text, &address, &prefix, &ports, &port), 1);
  // The buffer must read the same after parsing as before it.
  EXPECT_STREQ(text, "10.1.2.3/24:80");
  EXPECT_EQ(address, inet_addr("10.1.2.3"));
  EXPECT_EQ(prefix, 24);
  EXPECT_STREQ(ports, "80");
  EXPECT_EQ(port, 80);
  char empty[] = ":80";
  EXPECT_EQ(parse_addr(empty, &address, &prefix, &ports, &port), -1);
  char bad[] = "10.1.2/8";
  // Set to a value other than the 8 in the text, to show that a failed parse leaves the prefix
  // untouched. A bad address gives 0, an empty one -1.
  prefix = 5;
  EXPECT_EQ(parse_addr(bad, &address, &prefix, nullptr, nullptr), 0);
  EXPECT_EQ(prefix, 5);

  struct Condition {
    const char* line;
    int result;
  };
  // Text that can't be read as a condition gives 0, apart from the 1 and -1 of valid lines. One
  // part with a percent sign is enough for -1, as "&P1 %T1" shows.
  const Condition conditions[] = {{"&P8357", 1}, {"%T1", -1},     {"&X1", 0},        {"&V9001 E0", 1},
                                  {"%P1;V9002", -1}, {"&P1 %T1", -1}, {"&Vzz T1", 0}, {"", 0}};
  for (const Condition& c : conditions) EXPECT_EQ(hq_agent_advanced_condition(c.line), c.result) << c.line;

  const int first = get_pseudo_pid();
  // The next number is one higher within 16 bits, so 0xffff is followed by 0; after 0 comes 2, as
  // 1 is skipped.
  EXPECT_EQ(get_pseudo_pid(), first + 1 == 1 ? 2 : (first + 1) & 0xffff);
}

}  // namespace
