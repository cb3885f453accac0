// Tests of the proxy authentication: the codecs, the Digest response against
// RFC 2617's example, the NTLM responses against the MS-NLMP section 4.2
// vectors, the account forms, and the scheme choice over 407 challenges with
// the values it builds (decoded and checked field by field), including that
// no log line ever holds a password, a response or a message.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "core/lib/host_api.h"
#include "crypto/md4.h"
#include "link/acm_connect.h"
#include "link/hq_conf.h"
#include "link/hq_net.h"
#include "link/proxy_auth.h"
#include "tests/core/config_fixture.h"
#include "tests/support/test_support.h"

namespace {

using brv_test::captured_log;
using brv_test::from_hex;
using brv_test::to_hex;

std::string to_hex(const std::vector<std::uint8_t>& bytes) { return to_hex(bytes.data(), bytes.size()); }

std::string b64(const std::string& data) {
  char out[512];
  hq_acm_base64_encode(out, out + sizeof out, data.data(), static_cast<int>(data.size()));
  return out;
}

std::vector<std::uint8_t> unb64(const std::string& text, int* result = nullptr) {
  std::vector<std::uint8_t> out(4096);
  const int n = base64_decode(out.data(), out.data() + out.size(), text.c_str());
  if (result != nullptr) *result = n;
  out.resize(n > 0 ? static_cast<std::size_t>(n) : 0);
  return out;
}

unsigned le16(const std::vector<std::uint8_t>& m, std::size_t at) { return m[at] | (m[at + 1] << 8); }
std::uint32_t le32(const std::vector<std::uint8_t>& m, std::size_t at) {
  return le16(m, at) | (static_cast<std::uint32_t>(le16(m, at + 2)) << 16);
}
// A length/length/offset field of an NTLM message, as bytes.
std::vector<std::uint8_t> field(const std::vector<std::uint8_t>& m, std::size_t at) {
  const unsigned len = le16(m, at);
  const std::uint32_t off = le32(m, at + 4);
  if (off + len > m.size()) return {};
  return {m.begin() + off, m.begin() + off + len};
}
std::vector<std::uint8_t> utf16(const std::string& s) {
  std::vector<std::uint8_t> out;
  for (unsigned char c : s) {
    out.push_back(c);
    out.push_back(0);
  }
  return out;
}

// The challenge message of MS-NLMP 4.2.4.3 (flags, server challenge 0123456789abcdef,
// target information with NetBIOS domain "Domain" and computer "Server");
// without target information when info is false: exactly 48 bytes.
std::vector<std::uint8_t> challenge_message(bool info) {
  std::vector<std::uint8_t> m(48, 0);
  std::memcpy(m.data(), "NTLMSSP", 8);
  m[8] = 2;
  const std::uint8_t flags[4] = {0x33, 0x82, 0x8a, 0xe2};
  std::memcpy(m.data() + 20, flags, 4);
  const auto server = from_hex("0123456789abcdef");
  std::memcpy(m.data() + 24, server.data(), 8);
  if (info) {
    const auto ti = from_hex(
        "02000c0044006f006d00610069006e00"
        "01000c00530065007200760065007200"
        "00000000");
    m[40] = static_cast<std::uint8_t>(ti.size());
    m[42] = static_cast<std::uint8_t>(ti.size());
    m[44] = 48;
    m.insert(m.end(), ti.begin(), ti.end());
  }
  return m;
}

// ---------------------------------------------------------------------------
// Codecs
// ---------------------------------------------------------------------------
TEST(ProxyAuthCodecs, Base64BothWaysAndRefusals) {
  const char* const vectors[][2] = {{"", ""},         {"f", "Zg=="},         {"fo", "Zm8="},
                                    {"foo", "Zm9v"}, {"foob", "Zm9vYg=="},   {"fooba", "Zm9vYmE="},
                                    {"foobar", "Zm9vYmFy"}};
  for (const auto& v : vectors) {
    EXPECT_EQ(b64(v[0]), v[1]) << v[0];
    int n = 0;
    const auto d = unb64(v[1], &n);
    EXPECT_EQ(std::string(d.begin(), d.end()), v[0]) << v[1];
    EXPECT_EQ(n, static_cast<int>(std::strlen(v[0])));
  }
  // A group is written only while more than four bytes remain before the end.
  char small[8];
  char* end = hq_acm_base64_encode(small, small + sizeof small, "foobar", -1);
  EXPECT_STREQ(small, "Zm9v");
  EXPECT_EQ(end, small + 4);
  for (const char* bad : {"Zm9", "Zm-v", "Zm\x80v", "Z===", "Zg==Zg=="}) {
    int n = 0;
    unb64(bad, &n);
    if (std::strcmp(bad, "Zg==Zg==") == 0) {
      EXPECT_EQ(n, 1) << "a padded group ends the text";
    } else {
      EXPECT_EQ(n, -1) << bad;
    }
  }
}

TEST(ProxyAuthCodecs, OemConversions) {
  std::uint8_t u[64];
  struct {
    const char* text;
    const char* utf16_hex;
    const char* utf8;
    int utf8_result;
  } const cases[] = {
      {"a\xE9", "6100e900", "a\xC3\xA9", 0},                      // Latin-1 byte
      {"x&#233;", "7800e900", "x\xC3\xA9", 3},                    // reference
      {"&#8364;", "ac20", "\xE2\x82\xAC", 3},                     // euro sign
      {"&#65537;", "0100", "\xF0\x90\x80\x81", 4},                // low 16 bits in UTF-16
      {"&#1114112;", "0000", "?", 1},                             // above 0x10FFFF
      {"&#0;&x", "2600230030003b0026007800", "&#0;&x", 0},        // not references
  };
  for (const auto& c : cases) {
    const int n = oem_to_unicode_string(u, c.text);
    EXPECT_EQ(to_hex(u, static_cast<std::size_t>(n)), c.utf16_hex) << c.text;
    char out[32];
    EXPECT_EQ(oem_to_utf8_string(out, c.text, sizeof out), c.utf8_result) << c.text;
    EXPECT_STREQ(out, c.utf8) << c.text;
  }
  // A character that does not fit whole is left out.
  char out[4];
  EXPECT_EQ(oem_to_utf8_string(out, "ab&#8364;", sizeof out), 0);
  EXPECT_STREQ(out, "ab");
  char text[] = "aZ-q";
  EXPECT_STREQ(upcase_string(text), "AZ-Q");
  EXPECT_STREQ(downcase_string(text), "az-q");
}

// ---------------------------------------------------------------------------
// Digest and NTLM known answers
// ---------------------------------------------------------------------------
TEST(ProxyAuthVectors, DigestRfc2617Example) {
  DigestInput in{};
  in.method = "GET";
  in.uri = "/dir/index.html";
  in.user = "Mufasa";
  in.realm = "testrealm@host.com";
  in.password = "Circle Of Life";
  in.nonce = "dcd98b7102dd2f0e8b11d0f600bfb0c093";
  in.cnonce = "0a4f113b";
  in.nc = "00000001";
  in.qop_auth = 1;
  char out[33];
  digest_response(in, out);
  EXPECT_STREQ(out, "6629fae49393a05397450978507c4ef1");
  // MD5-sess hashes the 16 bytes of the first HA1 with nonce and cnonce.
  in.md5_sess = 1;
  digest_response(in, out);
  EXPECT_STRNE(out, "6629fae49393a05397450978507c4ef1");
  std::string cmd = "import hashlib\nh=lambda b: hashlib.md5(b).hexdigest()\n"
                    "ha1=hashlib.md5(hashlib.md5(b'Mufasa:testrealm@host.com:Circle Of Life').digest()"
                    "+b':dcd98b7102dd2f0e8b11d0f600bfb0c093:0a4f113b').hexdigest()\n"
                    "ha2=h(b'GET:/dir/index.html')\n"
                    "print(h((ha1+':dcd98b7102dd2f0e8b11d0f600bfb0c093:00000001:0a4f113b:auth:'+ha2).encode()),end='')\n";
  const auto r = brv_test::run_command({brv_test::python(), "-c", cmd});
  ASSERT_EQ(r.status, 0);
  EXPECT_EQ(out, r.out);
}

TEST(ProxyAuthVectors, NtlmMsNlmp42) {
  std::uint8_t nt[16];
  ntlm_nt_hash("Password", nt);
  EXPECT_EQ(to_hex(nt, 16), "a4f49c406510bdcab6824ee7c30fd852");
  std::uint8_t key21[21] = {};
  std::memcpy(key21, nt, 16);
  std::uint8_t r1[24];
  const auto server = from_hex("0123456789abcdef");
  ntlm_DES_encrypt_3(r1, server.data(), key21);
  EXPECT_EQ(to_hex(r1, 24), "67c43011f30298a2ad35ece64f16331c44bdbed927841f94");
  std::uint8_t key[16];
  ntlmv2_key(nt, "User", "Domain", key);
  EXPECT_EQ(to_hex(key, 16), "0c868a403bfd7a93a3001ef22ef02e3f");
  // The e-acute byte is the code unit 0x00E9 in the hash, as its reference is.
  std::uint8_t a[16], b[16], c[16];
  ntlm_nt_hash("\xE9", a);
  ntlm_nt_hash("&#233;", b);
  Md4Context md4;
  hq_acm_MD4_Init(&md4);
  hq_acm_MD4_Update(&md4, "\xE9\x00", 2);
  hq_acm_MD4_Final(c, &md4);
  EXPECT_EQ(to_hex(a, 16), to_hex(c, 16));
  EXPECT_EQ(to_hex(b, 16), to_hex(c, 16));
}

TEST(ProxyAuthVectors, AuthenticateMessagesV2AndV1) {
  const auto ch = challenge_message(true);
  NtlmAuthInput in{};
  in.v2 = 1;
  in.workstation = "COMPUTER";
  in.domain = "Domain";
  in.user = "User";
  in.password = "Password";
  in.challenge = ch.data();
  in.challenge_length = static_cast<int>(ch.size());
  in.timestamp = 0;
  std::memset(in.client_challenge, 0xaa, 8);
  std::vector<std::uint8_t> m(4096);
  int v2 = 0;
  int n = ntlm_authenticate_message(in, m.data(), static_cast<int>(m.size()), &v2);
  ASSERT_GT(n, 64);
  m.resize(static_cast<std::size_t>(n));
  EXPECT_EQ(v2, 1);
  EXPECT_EQ(std::string(m.begin(), m.begin() + 8), std::string("NTLMSSP\0", 8));
  EXPECT_EQ(le32(m, 8), 3u);
  EXPECT_EQ(le32(m, 60), 0xe28a8233u);
  EXPECT_EQ(le32(m, 32), 64u) << "domain first, at 64";
  EXPECT_EQ(field(m, 28), utf16("Domain"));
  EXPECT_EQ(field(m, 36), utf16("User"));
  EXPECT_EQ(field(m, 44), utf16("COMPUTER"));
  EXPECT_EQ(to_hex(field(m, 12)), "86c35097ac9cec102554764a57cccc19aaaaaaaaaaaaaaaa");
  const auto ntr = field(m, 20);
  ASSERT_EQ(ntr.size(), 16u + 28u + 36u + 4u);
  EXPECT_EQ(to_hex(ntr.data(), 16), "68cd0ab851e51c96aabc927bebef6a1c");
  EXPECT_EQ(to_hex(ntr.data() + 16, 28),
            "0101000000000000" "0000000000000000" "aaaaaaaaaaaaaaaa" "00000000");
  EXPECT_EQ(le16(m, 52), 0u);
  EXPECT_EQ(le32(m, 56), static_cast<std::uint32_t>(n));

  // Version 1 (also what a 48-byte challenge gives in the v2 variant): the NT
  // response in both fields, no LAN Manager hash, extended security cleared.
  for (int variant : {0, 1}) {
    const auto short_ch = challenge_message(false);
    in.v2 = variant;
    in.challenge = variant ? short_ch.data() : ch.data();
    in.challenge_length = static_cast<int>(variant ? short_ch.size() : ch.size());
    std::vector<std::uint8_t> m1(4096);
    n = ntlm_authenticate_message(in, m1.data(), static_cast<int>(m1.size()), &v2);
    ASSERT_GT(n, 64);
    m1.resize(static_cast<std::size_t>(n));
    EXPECT_EQ(v2, 0);
    EXPECT_EQ(to_hex(field(m1, 20)), "67c43011f30298a2ad35ece64f16331c44bdbed927841f94");
    EXPECT_EQ(field(m1, 12), field(m1, 20));
    EXPECT_EQ(le32(m1, 60), 0xe28a8233u & ~0x00080000u);
  }
  // Target information made of its end pair alone is none: version 1.
  auto end_only = challenge_message(false);
  end_only[40] = end_only[42] = 4;
  end_only[44] = 48;
  end_only.insert(end_only.end(), 4, 0);
  in.v2 = 1;
  in.challenge = end_only.data();
  in.challenge_length = static_cast<int>(end_only.size());
  std::vector<std::uint8_t> m2(4096);
  n = ntlm_authenticate_message(in, m2.data(), static_cast<int>(m2.size()), &v2);
  ASSERT_GT(n, 64);
  m2.resize(static_cast<std::size_t>(n));
  EXPECT_EQ(v2, 0);
  EXPECT_EQ(to_hex(field(m2, 20)), "67c43011f30298a2ad35ece64f16331c44bdbed927841f94");
  in.challenge_length = 47;
  EXPECT_EQ(ntlm_authenticate_message(in, m.data(), 4096, &v2), -1);
  // One second later than the exact conversion into tenths of microseconds.
  EXPECT_EQ(ntlm_timestamp(0), 116444736010000000ull);
  EXPECT_EQ(ntlm_timestamp(1), 116444736020000000ull);
}

TEST(ProxyAuthAccount, Forms) {
  struct {
    const char* text;
    const char* ws;
    const char* dom;
    const char* user;
  } const cases[] = {
      {"PC7:CORP\\anna", "PC7", "CORP", "anna"},
      {"anna@corp.example", "Brevant", "corp.example", "anna"},
      {"anna", "Brevant", "", "anna"},
      {"a:b:DOM\\u:x", "b", "DOM", "u:x"},
      {"#\\#", "Brevant", "", ""},
      {"ws:#@dom", "ws", "dom", ""},
  };
  for (const auto& c : cases) {
    ProxyAccount a;
    proxy_split_account(c.text, "Brevant", &a);
    EXPECT_STREQ(a.workstation, c.ws) << c.text;
    EXPECT_STREQ(a.domain, c.dom) << c.text;
    EXPECT_STREQ(a.user, c.user) << c.text;
  }
}

// ---------------------------------------------------------------------------
// The choice over a reply's challenges
// ---------------------------------------------------------------------------
class ProxyAuthChoice : public brv_test::ConfigTest {
 protected:
  void SetUp() override {
    ConfigTest::SetUp();
    KX_debug_level = 99;
    std::memset(&link_, 0, sizeof link_);
    std::snprintf(link_.server_name[0], sizeof link_.server_name[0], "hq1.test");
    link_.server_names[0] = link_.server_name[0];
    link_.protocol = ACM_PROTO_TLS_PROXY;
    std::snprintf(hq_acm_workstation_name, sizeof hq_acm_workstation_name, "panel7");
    account("user", "secret");
  }
  void account(const char* user, const char* password) {
    std::snprintf(link_.proxy_user, sizeof link_.proxy_user, "%s", user);
    std::snprintf(link_.proxy_password, sizeof link_.proxy_password, "%s", password);
  }
  int answer(std::vector<std::string> challenges, int last_step) {
    std::vector<const char*> values;
    for (const std::string& c : challenges) values.push_back(c.c_str());
    const ProxyChallengeSet set{values.data(), static_cast<int>(values.size())};
    char out[3000];
    const int step = setup_wpx_auth_string(&link_, set, last_step, out, sizeof out);
    value_ = out;
    return step;
  }
  // A parameter of the built Digest value (quoted or not).
  std::string digest_param(const std::string& name) const {
    const std::size_t at = value_.find(name + "=");
    if (at == std::string::npos) return "";
    std::size_t p = at + name.size() + 1;
    if (value_[p] == '"') {
      std::string text;
      for (++p; p < value_.size() && value_[p] != '"'; ++p) {
        if (value_[p] == '\\') ++p;
        text += value_[p];
      }
      return text;
    }
    return value_.substr(p, value_.find(',', p) - p);
  }
  std::vector<std::uint8_t> ntlm_message() const {
    EXPECT_EQ(value_.compare(0, 5, "NTLM "), 0) << value_;
    return unb64(value_.substr(5));
  }
  // No captured line holds any of the texts.
  void expect_log_clean(const std::vector<std::string>& secrets) const {
    for (const auto& l : captured_log()) {
      for (const std::string& s : secrets) {
        EXPECT_EQ(l.text.find(s), std::string::npos) << l.text;
      }
    }
  }

  NetHandle link_{};
  std::string value_;
};

TEST_F(ProxyAuthChoice, BasicValues) {
  EXPECT_EQ(answer({"Basic realm=\"hqtest\""}, 2), 8);
  EXPECT_EQ(value_, "Basic " + b64("user:secret"));
  EXPECT_TRUE(any_line_holds("Trying Basic Authorization"));
  // Without a realm, or after the Basic step itself, there is no value.
  EXPECT_EQ(answer({"Basic"}, 2), 0);
  EXPECT_EQ(value_, "");
  EXPECT_EQ(answer({"Basic realm=x"}, 8), 0);
  // "#" is the empty password; a reference or charset=utf-8 sends UTF-8.
  account("DOM\\user", "#");
  EXPECT_EQ(answer({"Basic realm=x"}, 2), 8);
  EXPECT_EQ(value_, "Basic " + b64("DOM\\user:"));
  account("user", "caf\xE9");
  EXPECT_EQ(answer({"Basic realm=x"}, 2), 8);
  EXPECT_EQ(value_, "Basic " + b64("user:caf\xE9"));
  EXPECT_EQ(answer({"Basic realm=x, charset=\"UTF-8\""}, 2), 8);
  EXPECT_EQ(value_, "Basic " + b64("user:caf\xC3\xA9"));
  account("", "secret");
  EXPECT_EQ(answer({"Basic realm=x"}, 2), 0);
  expect_log_clean({"secret", b64("user:secret"), b64("user:caf\xE9")});
}

TEST_F(ProxyAuthChoice, DigestValueAndNonceCount) {
  const std::string challenge =
      "Digest realm=\"hqtest\", nonce=\"n0nce\", qop=\"auth,auth-int\", opaque=\"op\"";
  ASSERT_EQ(answer({"Basic realm=\"hqtest\"", challenge}, 2), 3);
  EXPECT_EQ(value_.compare(0, 7, "Digest "), 0) << value_;
  EXPECT_EQ(digest_param("username"), "user");
  EXPECT_EQ(digest_param("realm"), "hqtest");
  EXPECT_EQ(digest_param("uri"), "hq1.test:443");
  EXPECT_EQ(digest_param("qop"), "auth");
  EXPECT_EQ(digest_param("algorithm"), "MD5");
  EXPECT_EQ(digest_param("opaque"), "op");
  const std::string nc1 = digest_param("nc");
  ASSERT_EQ(nc1.size(), 8u);
  const std::string cnonce = digest_param("cnonce");
  EXPECT_EQ(cnonce.size(), 32u);
  DigestInput in{"CONNECT", "hq1.test:443", "user", "hqtest", "secret", "n0nce",
                 cnonce.c_str(), nc1.c_str(), 1, 0};
  char expect[33];
  digest_response(in, expect);
  EXPECT_EQ(digest_param("response"), expect);
  const std::string response = expect;

  // The next value with a quality of protection counts on; row 5 asks for port 80.
  link_.protocol = ACM_PROTO_TLS_HTTP_PROXY;
  ASSERT_EQ(answer({challenge}, 2), 3);
  char next[9];
  std::snprintf(next, sizeof next, "%08x", static_cast<unsigned>(std::stoul(nc1, nullptr, 16) + 1));
  EXPECT_EQ(digest_param("nc"), next);
  EXPECT_EQ(digest_param("uri"), "hq1.test:80");
  // A domain other than the realm sends the whole account text.
  account("CORP\\user", "secret");
  ASSERT_EQ(answer({challenge}, 2), 3);
  EXPECT_EQ(digest_param("username"), "CORP\\user");
  account("hqtest\\user", "secret");
  ASSERT_EQ(answer({challenge}, 2), 3);
  EXPECT_EQ(digest_param("username"), "user");
  expect_log_clean({"secret", response, cnonce, "n0nce"});
}

TEST_F(ProxyAuthChoice, DigestRefusedFallsThrough) {
  // Unknown algorithm, qop without auth, no realm, or a later step: Basic instead.
  for (const char* d : {"Digest realm=r, nonce=n, algorithm=SHA-256",
                        "Digest realm=r, nonce=n, qop=\"auth-int\"", "Digest nonce=n"}) {
    EXPECT_EQ(answer({d, "Basic realm=r"}, 2), 8) << d;
  }
  EXPECT_EQ(answer({"Digest realm=r, nonce=n", "Basic realm=r"}, 3), 8);
  // MD5-sess is accepted, with a client nonce.
  EXPECT_EQ(answer({"Digest realm=r, nonce=n, algorithm=MD5-sess"}, 2), 3);
  EXPECT_EQ(digest_param("algorithm"), "MD5-sess");
  EXPECT_EQ(digest_param("cnonce").size(), 32u);
  // 40 parameters in one header: Digest is dropped with its entries.
  std::string many = "Digest realm=r";
  for (int i = 0; i < 40; ++i) many += ", p" + std::to_string(i) + "=v";
  EXPECT_EQ(answer({"Basic realm=r", many}, 2), 8);
  EXPECT_TRUE(any_line_holds("Too many fields for auth method `Digest', ignored"));
}

TEST_F(ProxyAuthChoice, NtlmSteps) {
  account("ws9:dom\\user", "Password");
  // Negotiate, version 2, after the plain CONNECT.
  ASSERT_EQ(answer({"NTLM", "Basic realm=r"}, 2), 4);
  auto m = ntlm_message();
  ASSERT_EQ(m.size(), 32u + 3u + 3u);
  EXPECT_EQ(to_hex(m.data() + 12, 4), "05b208a2");
  EXPECT_EQ(std::string(m.begin() + 32, m.end()), "WS9DOM");
  EXPECT_EQ(le32(m, 20), 35u);
  EXPECT_TRUE(any_line_holds("NTLM AUTH: ws=WS9 dom=DOM user=user"));
  // The challenge with target information gives the NTLMv2 authenticate message.
  const auto ch = challenge_message(true);
  const std::string token = b64(std::string(ch.begin(), ch.end()));
  ASSERT_EQ(answer({"NTLM " + token}, 4), 5);
  m = ntlm_message();
  EXPECT_EQ(le32(m, 8), 3u);
  EXPECT_EQ(field(m, 28), utf16("DOM"));
  EXPECT_EQ(field(m, 36), utf16("user"));
  EXPECT_EQ(field(m, 44), utf16("WS9"));
  EXPECT_EQ(field(m, 20).size(), 16u + 28u + 36u + 4u);
  const std::string auth_value = value_;
  // After the v2 exchange failed: version 1 negotiate, then authenticate.
  ASSERT_EQ(answer({"NTLM"}, 5), 6);
  EXPECT_EQ(to_hex(ntlm_message().data() + 12, 4), "07b20000");
  ASSERT_EQ(answer({"NTLM " + token}, 6), 7);
  m = ntlm_message();
  EXPECT_EQ(to_hex(field(m, 20)), "67c43011f30298a2ad35ece64f16331c44bdbed927841f94");
  EXPECT_EQ(field(m, 12), field(m, 20));
  // A 48-byte challenge gives version 1 even in the v2 variant.
  const auto short_ch = challenge_message(false);
  ASSERT_EQ(answer({"NTLM " + b64(std::string(short_ch.begin(), short_ch.end()))}, 4), 7);
  // A negotiate answered by a bare "NTLM" was refused: never the same
  // negotiate again, but version 1 after version 2 and the next scheme (or
  // none) after version 1.
  ASSERT_EQ(answer({"NTLM"}, 4), 6);
  EXPECT_EQ(to_hex(ntlm_message().data() + 12, 4), "07b20000");
  EXPECT_EQ(answer({"NTLM", "Basic realm=r"}, 6), 8);
  EXPECT_EQ(answer({"NTLM"}, 6), 0);
  // NTLM is over after its version 1 step; a bad token or a short one falls to Basic.
  EXPECT_EQ(answer({"NTLM", "Basic realm=r"}, 7), 8);
  EXPECT_EQ(answer({"NTLM !!!!", "Basic realm=r"}, 4), 8);
  EXPECT_EQ(answer({"NTLM " + b64("NTLMSSP"), "Basic realm=r"}, 4), 8);
  expect_log_clean({"Password", token.substr(0, 20), auth_value.substr(5, 40)});
}

TEST_F(ProxyAuthChoice, NtlmNeedsDomain) {
  account("user", "secret");
  EXPECT_EQ(answer({"NTLM", "Basic realm=r"}, 2), 8);
  EXPECT_TRUE(any_line_holds(
      "Proxy requires NTLM authentication, but proxy account does not include \"DOMAIN\\\" prefix."));
  EXPECT_EQ(answer({"NTLM"}, 2), 0);
  // user@domain gives the domain, in upper case.
  account("user@corp", "secret");
  ASSERT_EQ(answer({"NTLM"}, 2), 4);
  const auto m = ntlm_message();
  EXPECT_EQ(std::string(m.begin() + 32, m.end()), "PANEL7CORP");
}

TEST_F(ProxyAuthChoice, RefusalsCountOncePerStartAndEndWithNewSettingsOrASuccess) {
  proxy_auth_accepted();
  NetHandle no_account{};
  const unsigned expected[] = {300, 600, 1200, 2400, 3600, 3600};
  for (unsigned want : expected) {
    proxy_auth_new_start();
    EXPECT_FALSE(proxy_auth_withheld(&link_));
    proxy_auth_refused(&link_);
    proxy_auth_refused(&link_);  // twice in one start counts once
    EXPECT_EQ(proxy_auth_refusal_wait(), want);
    EXPECT_TRUE(proxy_auth_withheld(&link_));
    EXPECT_FALSE(proxy_auth_withheld(&no_account));
  }
  // A start without a refusal waits as usual, and the count goes on after it.
  proxy_auth_new_start();
  EXPECT_EQ(proxy_auth_refusal_wait(), 0u);
  proxy_auth_refused(&link_);
  EXPECT_EQ(proxy_auth_refusal_wait(), 3600u);
  // Other proxy settings start from the beginning; so does a success.
  std::snprintf(hq_driver_info.setup.proxy_pass, HQ_SETUP_TEXT, "changed");
  proxy_auth_new_start();
  proxy_auth_refused(&link_);
  EXPECT_EQ(proxy_auth_refusal_wait(), 300u);
  proxy_auth_accepted();
  EXPECT_EQ(proxy_auth_refusal_wait(), 0u);
  EXPECT_FALSE(proxy_auth_withheld(&link_));
  hq_driver_info.setup = HqSetup{};
  expect_log_clean({"secret"});
}

}  // namespace
