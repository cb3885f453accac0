// The authorized sources of the restricted relays: the appliance's own
// addresses, adding and finding device addresses in the sorted list as it
// grows, emptying it, and the source and responder checks of a relay.
#include <gtest/gtest.h>

#include <arpa/inet.h>

#include <cstdint>
#include <string>
#include <vector>

#include "core/approval.h"
#include "core/lib/kx_alloc.h"
#include "core/lib/kx_syslog.h"
#include "core/lib/test_hooks.h"
#include "relays/authorized_sources.h"
#include "tests/core/config_fixture.h"

namespace {

using brv_test::captured_log;
using brv_test::count_log;
using brv_test::count_log_holding;

// SetUp installs this as the appliance's own address. No test finds it stored in the list, so
// where it is accepted, the hosting setting is the reason.
constexpr char kHosting[] = "192.168.1.10";

std::uint32_t ip(const char* dotted) { return inet_addr(dotted); }

sockaddr_in endpoint(const char* dotted, unsigned port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = ip(dotted);
  a.sin_port = htons(static_cast<std::uint16_t>(port));
  return a;
}

bool authorized(const char* dotted) {
  const std::uint32_t a = ip(dotted);
  return is_authorized_address(&a) == 1;
}

void add(const char* dotted) {
  const std::uint32_t a = ip(dotted);
  add_authorized_address(&a);
}

// The address list and the hosting address live outside the fixture, so both are reset before and
// after each test. Releasing the list, unlike clearing it, also gives back its block, which is why
// a test can expect a capacity of 0 at its start.
class AuthorizedSourcesTest : public brv_test::ConfigTest {
 protected:
  void SetUp() override {
    ConfigTest::SetUp();
    release_authorized_addresses();
    set_hosting_ip(ip(kHosting));
  }
  void TearDown() override {
    release_authorized_addresses();
    set_hosting_ip(0);
    ConfigTest::TearDown();
  }
};

TEST_F(AuthorizedSourcesTest, ApplianceAddressesAreAuthorizedAndNeverStored) {
  EXPECT_TRUE(authorized("127.0.0.1"));
  EXPECT_TRUE(authorized(kHosting));
  EXPECT_FALSE(authorized("10.0.0.5"));
  EXPECT_FALSE(authorized("127.0.0.2"));
  add("127.0.0.1");
  add(kHosting);
  EXPECT_EQ(authorized_address_count(), 0u);
  EXPECT_EQ(authorized_address_capacity(), 0u);  // nothing was even allocated

  add("10.0.0.5");
  // The same address comes again through the other entry point. The count of 1 and the single log
  // line show that a duplicate is neither stored nor reported.
  const std::uint32_t again = ip("10.0.0.5");
  HqRelayAddAuthorizedAddress(&again);
  EXPECT_EQ(authorized_address_count(), 1u);
  EXPECT_TRUE(authorized("10.0.0.5"));
  EXPECT_EQ(count_log(KX_LOG_DEBUG, "added authorized relay device address 10.0.0.5"), 1);
  // This looser count covers any address, so the two own addresses added above left no message
  // either.
  EXPECT_EQ(count_log_holding("added authorized relay device address"), 1);
}

TEST_F(AuthorizedSourcesTest, ListGrowsBy32AndFindsEveryAddress) {
  // Added in an order that is neither ascending nor descending in either byte
  // order, so a search over an unsorted or wrongly ordered list misses some.
  std::vector<std::string> added;
  for (int i = 0; i < 65; ++i) {
    // 37 and 65 share no factor, so k takes each value from 0 to 64 once, in the order 0, 37, 9,
    // 46, 18 and so on. For k = 37 the address is 10.2.37.163.
    const int k = (i * 37) % 65;
    added.push_back("10." + std::to_string(k % 7) + "." + std::to_string(k) + "." + std::to_string(200 - k));
  }
  const std::size_t before = KX_alloc_test_live_blocks();
  for (std::size_t i = 0; i < added.size(); ++i) {
    add(added[i].c_str());
    // Index 31 is the 32nd address. It fills the first step of 32 exactly, and the list may grow
    // only with the next one.
    if (i == 31) {
      EXPECT_EQ(authorized_address_capacity(), 32u);
    }
    if (i == 32) {
      EXPECT_EQ(authorized_address_capacity(), 64u);  // the 33rd address made it grow twice
      for (std::size_t j = 0; j <= i; ++j) {
        EXPECT_TRUE(authorized(added[j].c_str())) << added[j];
      }
    }
  }
  EXPECT_EQ(authorized_address_count(), 65u);
  EXPECT_EQ(authorized_address_capacity(), 96u);
  EXPECT_EQ(KX_alloc_test_live_blocks(), before + 1);  // one block, regrown in place of the old
  for (const std::string& a : added) {
    EXPECT_TRUE(authorized(a.c_str())) << a;
  }
  EXPECT_FALSE(authorized("10.0.0.201"));
  EXPECT_FALSE(authorized("10.6.64.137"));
  EXPECT_FALSE(authorized("255.255.255.255"));
  EXPECT_FALSE(authorized("0.0.0.0"));

  clear_authorized_addresses();
  EXPECT_EQ(authorized_address_count(), 0u);
  EXPECT_EQ(authorized_address_capacity(), 96u);
  EXPECT_EQ(KX_alloc_test_live_blocks(), before + 1);
  EXPECT_FALSE(authorized(added[0].c_str()));
  EXPECT_TRUE(authorized("127.0.0.1"));
  add(added[5].c_str());
  EXPECT_EQ(authorized_address_capacity(), 96u);
  EXPECT_TRUE(authorized(added[5].c_str()));
  EXPECT_FALSE(authorized(added[4].c_str()));

  release_authorized_addresses();
  EXPECT_EQ(KX_alloc_test_live_blocks(), before);
}

TEST_F(AuthorizedSourcesTest, AddressThatFindsNoRoomIsLeftOut) {
  for (int i = 0; i < 32; ++i) add(("10.1.0." + std::to_string(i + 1)).c_str());
  ASSERT_EQ(authorized_address_capacity(), 32u);
  // The 33rd address needs the list to grow, and that allocation is the one made to fail. The
  // injected count of 1 confirms that the failure was met, so the checks below really describe a
  // list that could not grow.
  KX_alloc_test_fail_nth(1, false);
  add("10.2.0.1");
  EXPECT_EQ(KX_alloc_test_injected(), 1);
  KX_alloc_test_fail_nth(0, false);
  EXPECT_FALSE(authorized("10.2.0.1"));
  EXPECT_EQ(authorized_address_count(), 32u);
  EXPECT_EQ(authorized_address_capacity(), 32u);
  for (int i = 0; i < 32; ++i) EXPECT_TRUE(authorized(("10.1.0." + std::to_string(i + 1)).c_str()));
  add("10.2.0.1");  // room again once memory is there
  EXPECT_TRUE(authorized("10.2.0.1"));
}

TEST_F(AuthorizedSourcesTest, SourceCheckOfRestrictedAndOpenRelays) {
  add("10.0.0.5");
  captured_log().clear();
  // A refusal is logged if the relay has RELAY_FLAG_DEBUG or the module's debug level is 7; level
  // 6 without the flag is not enough. The verdict and the log are separate columns because a
  // silent refusal still returns 0.
  struct Case {
    const char* client;
    std::uint8_t restricted;
    std::uint8_t flags;
    int debug_level;
    int accepted;
    bool logged;
  };
  const Case cases[] = {
      {"127.0.0.1", 1, RELAY_FLAG_DEBUG, 0, 1, false},
      {kHosting, 1, RELAY_FLAG_DEBUG, 0, 1, false},
      {"10.0.0.5", 1, RELAY_FLAG_DEBUG, 0, 1, false},
      {"10.0.0.6", 0, RELAY_FLAG_DEBUG, 0, 1, false},  // an open relay does not look at the list
      {"10.0.0.6", 1, RELAY_FLAG_DEBUG, 0, 0, true},
      {"10.0.0.6", 1, 0, 7, 0, true},   // the module's debug level logs it too
      {"10.0.0.6", 1, 0, 6, 0, false},  // otherwise the refusal is silent
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.client) + " restricted=" + std::to_string(c.restricted) +
                 " level=" + std::to_string(c.debug_level));
    captured_log().clear();
    KX_debug_level = c.debug_level;
    StaticRelay relay{};
    relay.serial = "#R3";
    relay.restricted = c.restricted;
    relay.flags = c.flags;
    const sockaddr_in client = endpoint(c.client, 40001);
    EXPECT_EQ(is_authorized_relay_source_addr(&relay, &client), c.accepted);
    EXPECT_EQ(count_log(KX_LOG_DEBUG, std::string("#R3: discard packet from unauthorized source ") + c.client +
                                          ":40001"),
              c.logged ? 1 : 0);
    // The total size excludes a second message, which a match on the expected text alone would not
    // notice.
    EXPECT_EQ(static_cast<int>(captured_log().size()), c.logged ? 1 : 0);
  }
  KX_debug_level = 0;
}

TEST_F(AuthorizedSourcesTest, ResponderMustBeTheTargetHostAndPort) {
  struct Case {
    unsigned target_port;
    std::uint8_t carrow_flags;
    const char* sender;
    unsigned sender_port;
    int expected;
  };
  const Case cases[] = {
      {502, 0, "10.0.0.5", 502, 1},
      {502, 0, "10.0.0.5", 503, 0},
      {502, 0, "10.0.0.6", 502, 0},
      {0, 0, "10.0.0.5", 503, 1},     // no target port: any port of the host
      {502, 0x10, "10.0.0.5", 503, 1},  // Carrow relays serve port ranges
      {502, 0x20, "10.0.0.5", 7, 1},
      {502, 0x20, "10.0.0.6", 502, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.target_port) + "/" + std::to_string(c.carrow_flags) + " " + c.sender + ":" +
                 std::to_string(c.sender_port));
    StaticRelay relay{};
    relay.serial = "#R1";
    relay.target = endpoint("10.0.0.5", c.target_port);
    relay.carrow_flags = c.carrow_flags;
    relay.restricted = 1;
    const sockaddr_in sender = endpoint(c.sender, c.sender_port);
    EXPECT_EQ(is_authorized_relay_responder_addr(&relay, &sender), c.expected);
  }
}

}  // namespace
