// The agents' interface table: built from the last interface scan (names,
// MAC, prefix, broadcast, only the scanned entries valid), searched by
// address, and kept until the next rebuild; the transparent-source rule that
// it serves for the TCP and UDP relays.
#include "agents/interface_info.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "core/approval.h"
#include "core/net/ifaces.h"

namespace {

// Gives the address in network byte order, the form the table fields are compared in. Text that
// does not parse fails the test but still returns 0, since the structure starts zeroed.
std::uint32_t ip(const char* text) {
  in_addr a{};
  EXPECT_EQ(inet_pton(AF_INET, text, &a), 1) << text;
  return a.s_addr;
}

// Fills the global scan with three addresses. SetUp leaves the interface table alone, so a test
// has to call refresh_device_info before it reads entries or looks up addresses.
class InterfaceInfoTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::memset(&ifaceIPInfo, 0, sizeof ifaceIPInfo);
    // Zero is a valid entry index, so after the memset both must be set to -1 to mean that no
    // entry is chosen.
    ifaceIPInfo.primary = ifaceIPInfo.gateway = -1;
    const std::uint8_t mac0[6] = {0x00, 0x1a, 0x2B, 0xc3, 0xd4, 0xE5};
    const std::uint8_t mac1[6] = {0xfe, 0xdc, 0xba, 0x98, 0x76, 0x54};
    // The order of these calls fixes the indexes 0, 1 and 2 that the tests expect. The second is
    // the one given a gateway, and loopback has no MAC, which the table shows as six zero bytes.
    PutIfaceAddress(&ifaceIPInfo, "eth0", "192.168.10.5", "255.255.255.0", "", mac0, 1);
    PutIfaceAddress(&ifaceIPInfo, "eth1", "10.1.2.3", "255.255.0.0", "10.1.0.1", mac1, 1);
    PutIfaceAddress(&ifaceIPInfo, "lo", "127.0.0.1", "255.0.0.0", "", nullptr, 1);
  }
  void TearDown() override {
    std::memset(&ifaceIPInfo, 0, sizeof ifaceIPInfo);
    // Clearing the scan does not empty the table, so it is rebuilt here to keep these entries out
    // of later tests.
    refresh_device_info(0);
  }
};

TEST_F(InterfaceInfoTest, EntriesFollowTheScan) {
  refresh_device_info(0);
  struct Want {
    const char* name;
    std::vector<std::uint8_t> mac;
    int prefix;
    const char* address;
    const char* mask;
    const char* broadcast;
  } want[] = {
      {"DEV", {0x00, 0x1a, 0x2b, 0xc3, 0xd4, 0xe5}, 24, "192.168.10.5", "255.255.255.0", "192.168.10.255"},
      {"UPLINK", {0xfe, 0xdc, 0xba, 0x98, 0x76, 0x54}, 16, "10.1.2.3", "255.255.0.0", "10.1.255.255"},
      {"DEV", {0, 0, 0, 0, 0, 0}, 8, "127.0.0.1", "255.0.0.0", "127.255.255.255"},
  };
  for (int i = 0; i < 3; ++i) {
    const InterfaceInfo& d = dev_info_table[i];
    const Want& w = want[i];
    SCOPED_TRACE(w.address);
    EXPECT_STREQ(d.name, w.name);
    EXPECT_EQ(d.index, i);
    EXPECT_EQ(std::vector<std::uint8_t>(d.mac, d.mac + 6), w.mac);
    EXPECT_EQ(d.valid, 1);
    EXPECT_EQ(d.prefix, w.prefix);
    EXPECT_EQ(d.address, ip(w.address));
    EXPECT_EQ(d.mask, ip(w.mask));
    EXPECT_EQ(d.broadcast, ip(w.broadcast));
  }
  for (int i = 3; i < INTERFACE_INFO_SIZE; ++i) EXPECT_EQ(dev_info_table[i].valid, 0) << i;

  // The gateway interface that is also the primary one is a device network.
  ifaceIPInfo.primary = 1;
  // Names are worked out during the rebuild, so the changed primary index shows up after this
  // call.
  refresh_device_info(0);
  EXPECT_STREQ(dev_info_table[1].name, "DEV");
}

TEST_F(InterfaceInfoTest, LookupFindsTheNetworkOfAnAddressUntilTheNextRebuild) {
  refresh_device_info(0);
  struct Case {
    const char* address;
    int entry;  // -1: none
  } cases[] = {
      {"192.168.10.77", 0}, {"192.168.10.255", 0}, {"192.168.11.5", -1}, {"10.1.200.9", 1},
      {"10.2.0.1", -1},     {"127.0.0.22", 2},     {"0.0.0.0", -1},
  };
  for (const Case& c : cases) {
    const InterfaceInfo* d = get_dev_info(ip(c.address));
    EXPECT_EQ(d == nullptr ? -1 : d->index, c.entry) << c.address;
  }
  // A new scan counts only once the table is rebuilt.
  std::memset(&ifaceIPInfo, 0, sizeof ifaceIPInfo);
  EXPECT_NE(get_dev_info(ip("10.1.200.9")), nullptr);
  refresh_device_info(0);
  EXPECT_EQ(get_dev_info(ip("10.1.200.9")), nullptr);
}

TEST_F(InterfaceInfoTest, TransparentSourcesAreNeverTheAppliancesOwn) {
  refresh_device_info(0);
  // The hosting address outlives the test, so it is put back at the end; the checks between are
  // EXPECTs, which do not return early and skip that.
  const std::uint32_t saved = hosting_ip();
  set_hosting_ip(ip("172.16.0.9"));  // an address no interface of the scan holds
  struct Case {
    const char* address;
    bool allowed;
  } cases[] = {
      {"192.168.10.77", true},   {"10.9.8.7", true},         {"0.0.0.0", false},
      {"127.0.0.7", false},      {"224.0.0.1", false},       {"255.255.255.255", false},
      {"192.168.10.5", false},   {"192.168.10.255", false},  {"10.1.255.255", false},
      {"172.16.0.9", false},
  };
  for (const Case& c : cases) EXPECT_EQ(transparent_source_allowed(ip(c.address)), c.allowed) << c.address;
  set_hosting_ip(saved);
}

TEST(Hex2Bin, DigitsOfBothCases) {
  const std::string digits = "0123456789ABCDEFabcdef";
  // Runs parallel to the digits: positions 10 and 16, 'A' and 'a', both hold 10.
  const int values[] = {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 10, 11, 12, 13, 14, 15};
  for (std::size_t i = 0; i < digits.size(); ++i) EXPECT_EQ(HEX2BIN(digits[i]), values[i]) << digits[i];
}

}  // namespace
