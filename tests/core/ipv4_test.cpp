// Tests of the IPv4 helpers: mask arithmetic, address classes, normalisation of
// address/mask texts with their failure messages, the rotating dotted-text
// buffers, the host:port parser, the uptime clock and the web toolkit's shims.
#include "core/net/ipv4_util.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <climits>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "core/lib/host_api.h"
#include "core/store/params.h"

namespace {

// Checks the address helpers mainly through tables: a test lists inputs with expected results, and
// a loop runs them with the row's text or number as the failure label. Expected addresses are
// built here by a strict inet_pton, so the helpers' own looser parsing has no part in them.
// Normalisation rows pass through two checkers that call both the message-giving form and the
// plain form. Some state outlives a single call: the uptime origin, the ring of text buffers, the
// process environment, the parameter store and the global host record pointer. Tests that touch
// these depend on the order of their own steps.
std::uint32_t ip(const char* dotted) {
  in_addr a{};
  EXPECT_EQ(inet_pton(AF_INET, dotted, &a), 1) << dotted;
  return a.s_addr;
}

// Runs first in this program on purpose: the uptime origin is set by the first
// call of the process, and that call must return 1.
TEST(Uptime, FirstCallIsOneAndTheClockDoesNotRunBackwards) {
  EXPECT_EQ(uptime_seconds(), 1u);
  std::uint32_t before = uptime_seconds();
  std::uint32_t after = uptime_seconds();
  // Later readings are bounded, not matched exactly, because a second may pass between two calls.
  EXPECT_GE(before, 1u);
  EXPECT_GE(after, before);
  EXPECT_LE(after, 3u);  // a few calls later, not a wild value
}

TEST(Masks, NetmaskToBits) {
  struct Row {
    const char* mask;
    int bits;
  } rows[] = {
      {"255.255.255.0", 24},   {"255.0.255.0", -1},     {"0.0.0.0", 0},
      {"255.255.255.255", 32}, {"255.255.255.254", 31}, {"128.0.0.0", 1},
      {"255.255.240.0", 20},   {"255.255.128.0", 17},   {"0.0.0.1", -1},
      {"255.255.255.1", -1},   {"254.255.255.255", -1}, {"255.254.255.0", -1},
  };
  for (const Row& r : rows) EXPECT_EQ(netmask2bits(ip(r.mask)), r.bits) << r.mask;
}

TEST(Masks, BitsToNetmask) {
  struct Row {
    int bits;
    const char* mask;
  } rows[] = {
      {0, "0.0.0.0"},          {8, "255.0.0.0"},       {1, "128.0.0.0"},
      {31, "255.255.255.254"}, {20, "255.255.240.0"},  {32, "255.255.255.255"},
      {33, "255.255.255.255"}, {-1, "255.255.255.255"}, {INT_MIN, "255.255.255.255"},
      {INT_MAX, "255.255.255.255"},
  };
  for (const Row& r : rows) EXPECT_EQ(bits2netmask(r.bits), ip(r.mask)) << r.bits;
  // And back again for every valid prefix.
  for (int n = 0; n <= 32; ++n) EXPECT_EQ(netmask2bits(bits2netmask(n)), n) << n;
}

TEST(Masks, MaskTextToBits) {
  struct Row {
    const char* text;
    int bits;
  } rows[] = {
      {"40", 32},
      {"255.255.240.0", 20},
      {"24", 24},
      {"0", 0},
      {"32", 32},
      {"33", 32},
      {"99999999999999999999", 32},  // saturates, no overflow
      {"255.0.255.0", -1},
      {"255.255.255.255", 32},
      {"255.255.x.0", 32},  // inet_addr's failure value is all ones: kept as read
      {"10.1", -1},         // shorthand for 10.0.0.1
      {"", 0},
      {"abc", 0},
      {"24abc", 24},
      {" 16", 16},
      {"-3", -3},
  };
  for (const Row& r : rows) EXPECT_EQ(strmask2bits(r.text), r.bits) << '"' << r.text << '"';
  EXPECT_EQ(strmask2bits(nullptr), 0);
}

TEST(Addresses, UnicastAndReserved) {
  struct Row {
    const char* addr;
    int unicast;
    int reserved;
  } rows[] = {
      {"224.0.0.1", 0, 1},       {"0.0.0.0", 0, 1},       {"223.255.255.255", 1, 0},
      {"255.255.255.255", 0, 1}, {"239.1.1.1", 0, 1},     {"1.0.0.0", 1, 0},
      {"0.0.0.1", 1, 0},         {"10.0.0.1", 1, 1},      {"10.255.255.255", 1, 1},
      {"11.0.0.0", 1, 0},        {"172.16.0.1", 1, 1},    {"172.31.255.255", 1, 1},
      {"172.15.255.255", 1, 0},  {"172.32.0.0", 1, 0},    {"192.168.5.5", 1, 1},
      {"192.169.0.0", 1, 0},     {"192.167.255.255", 1, 0}, {"169.254.1.1", 1, 1},
      {"169.253.0.1", 1, 0},     {"203.0.113.5", 1, 0},   {"8.8.8.8", 1, 0},
  };
  for (const Row& r : rows) {
    EXPECT_EQ(is_unicast_address(ip(r.addr)), r.unicast) << r.addr;
    EXPECT_EQ(is_reserved_address(ip(r.addr)), r.reserved) << r.addr;
  }
}

// This is a check of characters, not of full host name grammar: a trailing dot, a leading hyphen
// and an underscore pass, and so does a dotted address. The 0xC4 byte is negative where char is
// signed, so it also covers the handling of bytes outside ASCII.
TEST(Addresses, ValidHostname) {
  struct Row {
    const char* text;
    int valid;
  } rows[] = {
      {"", 0},        {".panel", 0},   {"panel-01.site_a", 1}, {"a.", 1},
      {"-a", 1},      {"a b", 0},      {"host:80", 0},         {"h\xC4st", 0},
      {"x/y", 0},     {"192.0.2.1", 1},
  };
  for (const Row& r : rows) EXPECT_EQ(is_valid_hostname(r.text), r.valid) << r.text;
  EXPECT_EQ(is_valid_hostname(nullptr), 0);
}

// One normalisation case: inputs, buffer sizes, and what must come out.
struct NormRow {
  // Inputs must be at most 15 characters, because the checkers copy them into 16-byte buffers and
  // would cut anything longer.
  const char* a;
  const char* m;
  int ok;
  const char* a_out;  // expected texts afterwards (the inputs when refused)
  const char* m_out;
};

// The buffers start zeroed and the copies stop one byte short, so the texts are always terminated
// even though strncpy does not promise it.
void check_network(const NormRow& r) {
  char a[16] = {};
  char m[16] = {};
  std::strncpy(a, r.a, sizeof a - 1);
  std::strncpy(m, r.m, sizeof m - 1);
  // The marker text proves that a successful call leaves the caller's message pointer alone.
  const char* message = "untouched";
  EXPECT_EQ(normalize_network_and_netmask_em(a, sizeof a, m, sizeof m, &message), r.ok)
      << r.a << "/" << r.m;
  EXPECT_STREQ(a, r.a_out);
  EXPECT_STREQ(m, r.m_out);
  if (r.ok) {
    EXPECT_STREQ(message, "untouched");
  } else {
    EXPECT_EQ(std::string(message), "Invalid network \"" + std::string(r.a) + "/" + r.m + "\"");
  }
  // The plain form agrees with the _em form.
  std::strncpy(a, r.a, sizeof a - 1);
  // The first call may have rewritten both buffers, so the inputs are loaded again; strncpy pads
  // with zeros, which removes any longer text left behind.
  std::strncpy(m, r.m, sizeof m - 1);
  EXPECT_EQ(normalize_network_and_netmask(a, sizeof a, m, sizeof m), r.ok);
}

// Success writes back the address ANDed with the mask: 77 is 01001101 and 192 is 11000000, which
// leaves 64 in the last byte. A refusal leaves both texts as they were, even when only one of them
// was bad.
TEST(Normalize, NetworkAndNetmask) {
  const NormRow rows[] = {
      {"10.1.2.3", "255.255.0.0", 1, "10.1.0.0", "255.255.0.0"},
      {"192.168.1.77", "255.255.255.192", 1, "192.168.1.64", "255.255.255.192"},
      {"192.0.2.1", "0.0.0.0", 1, "0.0.0.0", "0.0.0.0"},
      {"10.1", "255.0", 1, "10.0.0.0", "255.0.0.0"},         // shorthand made canonical
      {"10.1.2.3", "255.0.255.0", 1, "10.0.2.0", "255.0.255.0"},  // contiguity not asked
      {"", "255.0.0.0", 0, "", "255.0.0.0"},
      {"10.0.0.0", "", 0, "10.0.0.0", ""},
      {"10.0.0.x", "255.0.0.0", 0, "10.0.0.x", "255.0.0.0"},
      {"10.1.2.3", "255.255.0.x", 0, "10.1.2.3", "255.255.0.x"},
      {"10.1.2.300", "255.0.0.0", 0, "10.1.2.300", "255.0.0.0"},
  };
  for (const NormRow& r : rows) check_network(r);
}

void check_alias(const NormRow& r) {
  char a[16] = {};
  char m[16] = {};
  std::strncpy(a, r.a, sizeof a - 1);
  std::strncpy(m, r.m, sizeof m - 1);
  const char* message = "untouched";
  EXPECT_EQ(normalize_ip_alias_em(a, sizeof a, m, sizeof m, &message), r.ok)
      << r.a << "/" << r.m;
  EXPECT_STREQ(a, r.a_out);
  EXPECT_STREQ(m, r.m_out);
  if (r.ok) {
    EXPECT_STREQ(message, "untouched");
  } else {
    EXPECT_EQ(std::string(message), "Invalid IP alias \"" + std::string(r.a) + "/" + r.m + "\"");
  }
  std::strncpy(a, r.a, sizeof a - 1);
  std::strncpy(m, r.m, sizeof m - 1);
  EXPECT_EQ(normalize_ip_alias(a, sizeof a, m, sizeof m), r.ok);
}

TEST(Normalize, IpAlias) {
  const NormRow rows[] = {
      {"192.168.1.0", "255.255.255.0", 0, "192.168.1.0", "255.255.255.0"},    // network
      {"192.168.1.255", "255.255.255.0", 0, "192.168.1.255", "255.255.255.0"},  // broadcast
      {"192.168.1.7", "", 1, "192.168.1.7", "255.255.255.255"},
      {"192.168.1.7", "255.255.255.0", 1, "192.168.1.7", "255.255.255.0"},
      {"10.0.0.0", "", 1, "10.0.0.0", "255.255.255.255"},  // a host mask takes any unicast
      {"10.0.0.0", "255.255.255.255", 1, "10.0.0.0", "255.255.255.255"},
      {"192.168.1.1", "255.255.255.254", 0, "192.168.1.1", "255.255.255.254"},  // /31 broadcast
      {"10.1", "255.0.0.0", 1, "10.0.0.1", "255.0.0.0"},
      {"224.0.0.1", "", 0, "224.0.0.1", ""},
      {"0.0.0.0", "", 0, "0.0.0.0", ""},
      {"", "", 0, "", ""},
      {"bad", "", 0, "bad", ""},
      {"10.0.0.1", "bad", 0, "10.0.0.1", "bad"},
  };
  for (const NormRow& r : rows) check_alias(r);
}

TEST(Normalize, NullMessagePointerAndLongTexts) {
  char a[16] = "192.168.1.0";
  char m[16] = "255.255.255.0";
  EXPECT_EQ(normalize_ip_alias_em(a, sizeof a, m, sizeof m, nullptr), 0);
  // A size of 1 leaves room for the terminator alone, so the address is cut to an empty text and
  // refused.
  EXPECT_EQ(normalize_network_and_netmask_em(a, 1, m, sizeof m, nullptr), 0);

  // Texts longer than the message buffer are cut, never overrun it.
  std::vector<char> big(300, '9');
  big.back() = '\0';
  char mm[16] = "255.0.0.0";
  const char* message = nullptr;
  EXPECT_EQ(normalize_network_and_netmask_em(big.data(), big.size(), mm, sizeof mm, &message), 0);
  ASSERT_NE(message, nullptr);
  // Below 128 characters means that text and terminator together fit in 128 bytes.
  EXPECT_LT(std::strlen(message), 128u);
  EXPECT_EQ(std::string(message).rfind("Invalid network \"999", 0), 0u);
}

TEST(Normalize, UnterminatedTextsAreCutAndRefused) {
  // Exact-size heap buffers, so that reading past them is caught by the sanitizer.
  struct Case {
    std::string a, m;
    bool a_terminated, m_terminated;
  } cases[] = {
      {"123456789", "255.0.0.0", false, true},
      {"10.0.0.1", "255.255.255.000", true, false},
      {"10.0.0.1x", "255.255.255.0xx", false, false},
  };
  for (const Case& c : cases) {
    for (int alias = 0; alias < 2; ++alias) {
      std::vector<char> a(c.a.begin(), c.a.end());
      std::vector<char> m(c.m.begin(), c.m.end());
      if (c.a_terminated) a.push_back('\0');
      if (c.m_terminated) m.push_back('\0');
      // Growing by push_back can leave spare capacity, which would hide a read past the end from
      // the sanitizer.
      a.shrink_to_fit();
      m.shrink_to_fit();
      const char* message = nullptr;
      int ok = alias ? normalize_ip_alias_em(a.data(), a.size(), m.data(), m.size(), &message)
                     : normalize_network_and_netmask_em(a.data(), a.size(), m.data(), m.size(),
                                                        &message);
      EXPECT_EQ(ok, 0) << c.a << "/" << c.m;
      std::string a_cut = c.a_terminated ? c.a : c.a.substr(0, c.a.size() - 1);
      std::string m_cut = c.m_terminated ? c.m : c.m.substr(0, c.m.size() - 1);
      // Reading the buffer as a C string relies on the terminator the helper has put in its last
      // byte.
      EXPECT_EQ(std::string(a.data()), a_cut);
      EXPECT_EQ(std::string(m.data()), m_cut);
      ASSERT_NE(message, nullptr);
      EXPECT_EQ(std::string(message), std::string("Invalid ") + (alias ? "IP alias" : "network") +
                                          " \"" + a_cut + "/" + m_cut + "\"");
    }
  }
}

TEST(Normalize, CanonicalFormThatDoesNotFitIsRefused) {
  // "10.1" is valid shorthand, but "10.0.0.1" does not fit a 5-byte buffer.
  char a[5] = "10.1";
  char m[16] = "255.0.0.0";
  EXPECT_EQ(normalize_ip_alias(a, sizeof a, m, sizeof m), 0);
  EXPECT_STREQ(a, "10.1");
  // The mask would have fitted, but a refusal must leave both buffers untouched.
  EXPECT_STREQ(m, "255.0.0.0");
  // An empty alias mask becomes "255.255.255.255", which needs 16 characters.
  char a2[16] = "192.0.2.7";
  char m2[15] = "";
  EXPECT_EQ(normalize_ip_alias(a2, sizeof a2, m2, sizeof m2), 0);
  EXPECT_STREQ(m2, "");
  char n[16] = "10.1.2.3";
  char nm[4] = "255";  // decimal 255 parses as 0.0.0.255: net becomes 0.0.0.3
  EXPECT_EQ(normalize_network_and_netmask(n, sizeof n, nm, sizeof nm), 0);
  EXPECT_STREQ(n, "10.1.2.3");
  EXPECT_STREQ(nm, "255");
}

TEST(DottedText, FourRotatingBuffers) {
  const char* want[] = {"192.0.2.1", "0.0.0.0", "255.255.255.255", "10.20.30.40"};
  const char* got[4];
  for (int i = 0; i < 4; ++i) got[i] = iptoa(ip(want[i]));
  // All four results are still intact after four calls.
  for (int i = 0; i < 4; ++i) EXPECT_STREQ(got[i], want[i]) << i;
  for (int i = 0; i < 4; ++i)
    for (int j = i + 1; j < 4; ++j) EXPECT_NE(got[i], got[j]);
  // Usable together in one format call.
  char line[80];
  std::snprintf(line, sizeof line, "%s %s %s %s", got[0], got[1], got[2], got[3]);
  EXPECT_STREQ(line, "192.0.2.1 0.0.0.0 255.255.255.255 10.20.30.40");
  // The fifth overwrites the first, the others stay.
  in_addr a{};
  a.s_addr = ip("198.51.100.254");
  const char* fifth = ntoa_(&a);
  // ntoa_ and iptoa draw on the same ring. With a period of four this holds wherever the ring
  // stood at the start, provided no other call comes in between.
  EXPECT_EQ(fifth, got[0]);
  EXPECT_STREQ(got[0], "198.51.100.254");
  EXPECT_STREQ(got[1], "0.0.0.0");
  EXPECT_STREQ(got[3], "10.20.30.40");
}

TEST(StringToSa, HostAndPort) {
  struct Row {
    const char* text;
    const char* addr;
    unsigned port;
  } rows[] = {
      {"192.0.2.1:8080", "192.0.2.1", 8080}, {"192.0.2.1", "192.0.2.1", 0},
      {":21", "0.0.0.0", 21},                {"", "0.0.0.0", 0},
      {"203.0.113.9:", "203.0.113.9", 0},    {"198.51.100.3:65535", "198.51.100.3", 65535},
      {"198.51.100.3:65537", "198.51.100.3", 1},  // port taken modulo 65536
      {"198.51.100.3:80:90", "198.51.100.3", 80},  // split at the first colon
      {"localhost:443", "127.0.0.1", 443},         // name looked up (hosts file)
  };
  for (const Row& r : rows) {
    sockaddr_in sa;
    // The fill pattern exposes any field the parser leaves unwritten, including the padding
    // checked below.
    std::memset(&sa, 0xA5, sizeof sa);
    string_to_sa(&sa, r.text);
    EXPECT_EQ(sa.sin_family, AF_INET) << r.text;
    EXPECT_EQ(sa.sin_addr.s_addr, ip(r.addr)) << r.text;
    EXPECT_EQ(ntohs(sa.sin_port), r.port) << r.text;
    for (unsigned char z : sa.sin_zero) EXPECT_EQ(z, 0) << r.text;
  }
  sockaddr_in sa;
  std::memset(&sa, 0xA5, sizeof sa);
  string_to_sa(&sa, nullptr);
  const sockaddr_in zero{};
  // A null text clears the whole structure, family included, whereas an empty text still sets
  // AF_INET.
  EXPECT_EQ(std::memcmp(&sa, &zero, sizeof sa), 0);
}

TEST(WebShims, EnvironmentAndUser) {
  ASSERT_EQ(setenv("REMOTE_ADDR", "192.0.2.66", 1), 0);
  ASSERT_EQ(setenv("HTTP_USER_AGENT", "curl/8", 1), 0);
  ASSERT_EQ(setenv("BRV_IPV4_TEST_VAR", "value 1", 1), 0);
  unsetenv("BRV_IPV4_TEST_UNSET");
  // Two names ignore the real environment: the remote address is fixed at loopback and the user
  // agent is reported as unset, although both were set above. Other names pass through.
  EXPECT_STREQ(KX_getenv("REMOTE_ADDR"), "127.0.0.1");
  EXPECT_EQ(KX_getenv("HTTP_USER_AGENT"), nullptr);
  EXPECT_STREQ(KX_getenv("BRV_IPV4_TEST_VAR"), "value 1");
  EXPECT_EQ(KX_getenv("BRV_IPV4_TEST_UNSET"), nullptr);
  EXPECT_EQ(KX_getenv(nullptr), nullptr);
  EXPECT_STREQ(ui_sess_username(), "user");
}

// The Hostname parameter wins when it is set; otherwise the name comes from the
// host record when one is published and holds one.
TEST(WebShims, HostnameFallsBackToTheHostRecord) {
  // The record published below lives on this test's stack, so the global pointer must be put back
  // before the test ends.
  HostApi* saved = KX_brv_api;
  KX_brv_api = nullptr;
  ASSERT_EQ(KX_init_config(nullptr), 0);  // defaults only: no storage without a record
  ASSERT_STREQ(get_param(PARAM_HOSTNAME), "");
  HostApi record{};
  EXPECT_STREQ(tiny_hostname(), "");
  KX_brv_api = &record;
  // A published record whose host name is still null must give an empty text, not a null pointer.
  EXPECT_STREQ(tiny_hostname(), "");
  char name[] = "panel-7";
  record.platform.host_name = name;
  EXPECT_STREQ(tiny_hostname(), "panel-7");
  set_param(PARAM_HOSTNAME, "override-3");
  EXPECT_STREQ(tiny_hostname(), "override-3");
  set_param(PARAM_HOSTNAME, nullptr);  // back to the empty default
  EXPECT_STREQ(tiny_hostname(), "panel-7");
  char empty[] = "";
  record.platform.host_name = empty;
  EXPECT_STREQ(tiny_hostname(), "");
  KX_brv_api = saved;
}

}  // namespace
