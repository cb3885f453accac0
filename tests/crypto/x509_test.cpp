// Tests of the certificate reader and signature checks on certificates that
// openssl makes at test time (x509_certs.py): the parsed fields against what
// `openssl x509` prints, verification results for valid, damaged, crafted,
// self-signed and foreign certificates, the integer reference counts, and
// allocation failure at every step.
#include "core/lib/test_hooks.h"
#include "crypto/x509.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "core/lib/host_api.h"
#include "core/lib/kx_alloc.h"
#include "tests/crypto/generated_files_fixture.h"
#include "tests/support/test_support.h"

namespace {

using Bytes = std::vector<std::uint8_t>;

// ---------------------------------------------------------------------------
// Fixture: the generated certificates, log lines captured through the host
// record, tracked blocks counted
// ---------------------------------------------------------------------------

using brv_test::g_lines;

std::string joined_lines() {
  std::string all;
  for (const std::string& line : g_lines) all += line + "\n";
  return all;
}

// Integers a parsed certificate's key context holds between operations: the
// radix, the modulus with its mu and normalised form, the exponent and the
// digest of the signed part.
constexpr int kIdleActive = 6;

class X509Test : public brv_test::GeneratedFilesTest<brv_test::kCertsMode> {
 protected:
  static std::string path(const std::string& name) { return dir_->file(name + ".der"); }
  static Bytes der(const std::string& name) {
    const std::string raw = brv_test::read_file(path(name));
    return Bytes(raw.begin(), raw.end());
  }

};

int size_of(const Bytes& b) { return static_cast<int>(b.size()); }

// A parsed certificate that frees itself.
struct Cert {
  X509Cert c{};
  int result = 1;
  int total = -1;
  Cert() = default;
  Cert(const Bytes& der, int strict = 1) { parse(der, strict); }
  Cert(const Cert&) = delete;
  Cert& operator=(const Cert&) = delete;
  ~Cert() { x509_free(&c); }
  int parse(const Bytes& der, int strict = 1) {
    x509_free(&c);
    result = x509_new(der.data(), size_of(der), &total, &c, strict);
    return result;
  }
};

bool all_zero(const X509Cert& c) {
  const auto* p = reinterpret_cast<const unsigned char*>(&c);
  for (std::size_t i = 0; i < sizeof c; ++i) {
    if (p[i]) return false;
  }
  return true;
}

std::string export_hex(BigintContext* ctx, Bigint* bi, int bytes) {
  Bytes out(static_cast<std::size_t>(bytes));
  bi_export(ctx, bi_copy(bi), out.data(), bytes);
  return brv_test::to_hex(out.data(), out.size());
}

// ---------------------------------------------------------------------------
// What openssl prints
// ---------------------------------------------------------------------------

std::string openssl_x509(const std::string& file, std::vector<std::string> options) {
  std::vector<std::string> argv = {"openssl", "x509", "-inform", "DER", "-in", file, "-noout"};
  argv.insert(argv.end(), options.begin(), options.end());
  brv_test::CommandResult r = brv_test::run_command(argv);
  EXPECT_EQ(r.status, 0) << "openssl x509 " << file;
  return r.out;
}

std::string after(const std::string& text, const std::string& key) {
  std::size_t at = text.find(key);
  if (at == std::string::npos) return "";
  std::size_t end = text.find('\n', at);
  return text.substr(at + key.size(), end == std::string::npos ? std::string::npos : end - at - key.size());
}

std::string lower(std::string s) {
  for (char& ch : s) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
  return s;
}

// What one `openssl x509` run prints of a certificate: the short fields
// first (in the order asked for), then the full text.
struct OpensslView {
  std::string head;
  std::string text;
  explicit OpensslView(const std::string& file) {
    const std::string out = openssl_x509(
        file, {"-serial", "-subject", "-issuer", "-nameopt", "multiline,utf8,-esc_msb", "-startdate",
               "-enddate", "-modulus", "-ext", "subjectAltName", "-text"});
    const std::size_t at = out.find("Certificate:\n");
    head = out.substr(0, at);
    text = at == std::string::npos ? "" : out.substr(at);
  }
  // The four name slots as `-nameopt multiline` shows them between two
  // headers, first occurrence kept.
  std::vector<std::string> dn(const std::string& from, const std::string& to) const {
    static const std::map<std::string, int> slots = {
        {"commonName", ASN1_DN_COMMON_NAME},
        {"organizationName", ASN1_DN_ORGANIZATION},
        {"organizationalUnitName", ASN1_DN_ORGANIZATIONAL_UNIT},
        {"serialNumber", ASN1_DN_SERIAL_NUMBER}};
    std::vector<std::string> out(ASN1_DN_SLOTS, "(absent)");
    const std::size_t begin = head.find(from);
    std::istringstream in(head.substr(begin, head.find(to, begin) - begin));
    for (std::string line; std::getline(in, line);) {
      const std::size_t eq = line.find(" = ");
      if (eq == std::string::npos) continue;
      std::string key = line.substr(0, eq);
      key.erase(0, key.find_first_not_of(' '));
      key.erase(key.find_last_not_of(' ') + 1);
      auto slot = slots.find(key);
      if (slot != slots.end() && out[static_cast<std::size_t>(slot->second)] == "(absent)") {
        out[static_cast<std::size_t>(slot->second)] = line.substr(eq + 3);
      }
    }
    return out;
  }
  std::vector<std::string> dns_names() const {
    std::vector<std::string> names;
    for (std::size_t at = head.find("DNS:"); at != std::string::npos; at = head.find("DNS:", at)) {
      at += 4;
      const std::size_t end = head.find_first_of(",\n", at);
      names.push_back(head.substr(at, end - at));
    }
    return names;
  }
};

std::vector<std::string> our_dn(char* const dn[ASN1_DN_SLOTS]) {
  std::vector<std::string> out;
  for (int i = 0; i < ASN1_DN_SLOTS; ++i) out.push_back(dn[i] ? dn[i] : "(absent)");
  return out;
}

std::vector<std::string> our_dns_names(const X509Cert& c) {
  std::vector<std::string> names;
  for (char** p = c.dns_names; p && *p; ++p) names.push_back(*p);
  return names;
}

// An openssl date ("Dec 26 00:15:22 2026 GMT") converted the way the reader
// converts certificate times: the fields through mktime.
std::time_t openssl_time(const std::string& text) {
  std::tm fields{};
  EXPECT_NE(strptime(text.c_str(), "%b %d %H:%M:%S %Y", &fields), nullptr) << text;
  std::tm t{};
  t.tm_year = fields.tm_year;
  t.tm_mon = fields.tm_mon;
  t.tm_mday = fields.tm_mday;
  t.tm_hour = fields.tm_hour;
  t.tm_min = fields.tm_min;
  t.tm_sec = fields.tm_sec;
  return std::mktime(&t);
}

int sig_code(const std::string& name) {
  static const std::map<std::string, int> codes = {
      {"md5WithRSAEncryption", SIG_TYPE_MD5},       {"sha1WithRSAEncryption", SIG_TYPE_SHA1},
      {"sha256WithRSAEncryption", SIG_TYPE_SHA256}, {"sha384WithRSAEncryption", SIG_TYPE_SHA384},
      {"sha512WithRSAEncryption", SIG_TYPE_SHA512}};
  auto it = codes.find(name);
  return it == codes.end() ? -1 : it->second;
}

std::string hex_after(const std::string& text, const std::string& key) {
  std::size_t at = text.find(key);
  if (at == std::string::npos) return "";
  std::string hex;
  for (std::size_t i = at + key.size(); i < text.size(); ++i) {
    if (std::isxdigit(static_cast<unsigned char>(text[i]))) {
      hex += static_cast<char>(std::tolower(static_cast<unsigned char>(text[i])));
    } else if (text[i] != ':' && !std::isspace(static_cast<unsigned char>(text[i]))) {
      break;
    }
  }
  return hex;
}

// ---------------------------------------------------------------------------
// Parsing
// ---------------------------------------------------------------------------

TEST_F(X509Test, ParsesToWhatOpensslPrints) {
  std::map<std::string, std::string> digests;  // name -> hex digest of the signed part
  {
    std::istringstream in(brv_test::read_file(dir_->file("digests.txt")));
    for (std::string name, algo, hex; in >> name >> algo >> hex;) digests[name] = hex;
  }
  const char* const names[] = {"ca1",         "ca2",         "other_ca",    "leaf_sha1",
                               "leaf_md5",    "leaf_sha256", "leaf_sha384", "leaf_sha512",
                               "leaf_self",   "leaf_other",  "crafted_good"};
  for (const char* name : names) {
    SCOPED_TRACE(name);
    const std::string file = path(name);
    const Bytes d = der(name);
    Cert cert(d);
    ASSERT_EQ(cert.result, X509_OK);
    const X509Cert& c = cert.c;
    EXPECT_EQ(cert.total, size_of(d));

    const OpensslView view(file);
    const std::string serial = after(view.head, "serial=");
    ASSERT_FALSE(serial.empty());
    EXPECT_EQ(c.serial, std::stoul(serial.size() > 8 ? serial.substr(serial.size() - 8) : serial,
                                   nullptr, 16));
    EXPECT_EQ(our_dn(c.subject_dn), view.dn("subject=", "issuer="));
    EXPECT_EQ(our_dn(c.issuer_dn), view.dn("issuer=", "notBefore="));
    EXPECT_EQ(our_dns_names(c), view.dns_names());
    EXPECT_EQ(c.not_before, openssl_time(after(view.head, "notBefore=")));
    EXPECT_EQ(c.not_after, openssl_time(after(view.head, "notAfter=")));

    const std::string& text = view.text;
    EXPECT_EQ(c.sig_type, sig_code(after(text, "Signature Algorithm: ")));
    EXPECT_EQ(brv_test::to_hex(c.signature, c.sig_len), hex_after(text, "Signature Value:"));
    const int bits = std::stoi(after(text, "Public-Key: ("));
    EXPECT_EQ(c.rsa_key.num_octets, bits / 8);
    EXPECT_EQ("Modulus=" + export_hex(c.rsa_key.bi_ctx, c.rsa_key.modulus, c.rsa_key.num_octets),
              "Modulus=" + lower(after(view.head, "Modulus=")));
    const std::string exponent = after(text, "Exponent: ");  // "65537 (0x10001)"
    std::string exponent_hex = hex_after(exponent, "(0x");
    while (exponent_hex.size() < 6) exponent_hex.insert(0, "0");
    EXPECT_EQ(export_hex(c.rsa_key.bi_ctx, c.rsa_key.exponent, 3), exponent_hex);
    ASSERT_TRUE(c.digest);
    EXPECT_EQ(export_hex(c.rsa_key.bi_ctx, c.digest, static_cast<int>(digests[name].size() / 2)),
              digests[name]);
  }
}

// The edge cases that matter, stated outright (the comparison above would also
// pass if openssl and the reader agreed on something else).
TEST_F(X509Test, SerialsNamesAndAltNames) {
  Cert md5(der("leaf_md5"));         // serial 00 FF FF FF FF, v1
  Cert sha256(der("leaf_sha256"));   // serial 00 A1 B2 C3 D4 E5 F6 07 18
  Cert sha384(der("leaf_sha384"));   // two commonNames
  Cert sha512(der("leaf_sha512"));   // UTF-8 organization, e-mail attribute
  ASSERT_EQ(md5.result, 0);
  ASSERT_EQ(sha256.result, 0);
  ASSERT_EQ(sha384.result, 0);
  ASSERT_EQ(sha512.result, 0);
  EXPECT_EQ(md5.c.serial, 0xFFFFFFFFu);
  EXPECT_EQ(md5.c.sig_type, SIG_TYPE_MD5);
  EXPECT_EQ(md5.c.dns_names, nullptr);
  EXPECT_EQ(sha256.c.serial, 0xE5F60718u);
  EXPECT_EQ(our_dns_names(sha256.c), (std::vector<std::string>{"a.test", "b.test"}));
  EXPECT_STREQ(sha256.c.subject_dn[ASN1_DN_SERIAL_NUMBER], "7f3e91c200001F40");
  EXPECT_STREQ(sha256.c.issuer_dn[ASN1_DN_COMMON_NAME], "Test CA 2");
  EXPECT_EQ(sha256.c.subject_dn[ASN1_DN_ORGANIZATIONAL_UNIT], nullptr);
  EXPECT_STREQ(sha384.c.subject_dn[ASN1_DN_COMMON_NAME], "sha384.test");
  EXPECT_STREQ(sha512.c.subject_dn[ASN1_DN_ORGANIZATION], "Gr\xC3\xBC\xC3\x9F" "e AG");
  EXPECT_STREQ(sha512.c.subject_dn[ASN1_DN_COMMON_NAME], "sha512.test");
  EXPECT_EQ(our_dns_names(sha512.c), (std::vector<std::string>{"only.test"}));
}

// The alternative names: a NUL inside a dNSName stops the walk and keeps the
// names before it; a critical extension is not read. Neither fails the
// certificate.
TEST_F(X509Test, AltNameWalk) {
  const Bytes d = der("leaf_sha256");  // DNS a.test, IP 127.0.0.1, DNS b.test
  const std::string text(d.begin(), d.end());
  const std::size_t a = text.find("a.test");
  const std::size_t b = text.find("b.test");
  ASSERT_NE(a, std::string::npos);
  ASSERT_NE(b, std::string::npos);
  Bytes nul_in_second = d;
  nul_in_second[b + 1] = 0;
  Cert second(nul_in_second);
  ASSERT_EQ(second.result, X509_OK);
  EXPECT_EQ(our_dns_names(second.c), std::vector<std::string>{"a.test"});
  Bytes nul_in_first = d;
  nul_in_first[a + 5] = 0;
  Cert first(nul_in_first);
  ASSERT_EQ(first.result, X509_OK);
  EXPECT_EQ(first.c.dns_names, nullptr);
  // A GeneralName whose length runs past the names ends the walk as well.
  Bytes overlong = d;
  ASSERT_EQ(overlong[b - 1], 6);
  overlong[b - 1] = 0x7F;
  Cert cut(overlong);
  ASSERT_EQ(cut.result, X509_OK);
  EXPECT_EQ(our_dns_names(cut.c), std::vector<std::string>{"a.test"});

  Cert critical(der("leaf_critical"));
  ASSERT_EQ(critical.result, X509_OK);
  EXPECT_EQ(critical.c.dns_names, nullptr);
  EXPECT_STREQ(critical.c.subject_dn[ASN1_DN_COMMON_NAME], "critical.test");
}

TEST_F(X509Test, BoundsOfTheInput) {
  const Bytes d = der("leaf_sha256");
  // Bytes behind the certificate are not part of it.
  Bytes longer = d;
  longer.insert(longer.end(), 16, 0x30);
  Cert trailing(longer);
  EXPECT_EQ(trailing.result, X509_OK);
  EXPECT_EQ(trailing.total, size_of(d));

  // Cut anywhere, the certificate fails in a buffer of exactly the cut size
  // (the sanitizer build checks that nothing past it is read).
  for (int cut = 0; cut < size_of(d); ++cut) {
    Bytes part(d.begin(), d.begin() + cut);
    X509Cert c;
    std::memset(&c, 0x5A, sizeof c);
    int total = -1;
    const int r = x509_new(part.empty() ? nullptr : part.data(), cut, &total, &c, 1);
    ASSERT_EQ(r, X509_NOT_OK) << "cut " << cut;
    EXPECT_EQ(total, 0) << "cut " << cut;
    EXPECT_TRUE(all_zero(c)) << "cut " << cut;
  }
  X509Cert c{};
  EXPECT_EQ(x509_new(d.data(), size_of(d), nullptr, nullptr, 1), X509_NOT_OK);
  EXPECT_EQ(x509_new(d.data(), size_of(d), nullptr, &c, 1), X509_OK);  // no length wanted
  x509_free(&c);
  EXPECT_TRUE(all_zero(c));
  x509_free(nullptr);
}

// Replaces the first occurrence of `from` in the certificate (in its signed
// part, where the algorithm identifier comes first).
Bytes replaced(Bytes d, const Bytes& from, const Bytes& to) {
  auto at = std::search(d.begin(), d.end(), from.begin(), from.end());
  EXPECT_NE(at, d.end());
  if (at != d.end()) std::copy(to.begin(), to.end(), at);
  return d;
}

TEST_F(X509Test, AlgorithmsAndKeysRefused) {
  const Bytes d = der("leaf_sha256");
  const Bytes sha256_rsa = {0x2A, 0x86, 0x48, 0x86, 0xF7, 0x0D, 0x01, 0x01, 0x0B};
  // An identifier outside PKCS #1 is unknown.
  Bytes other = replaced(d, sha256_rsa, {0x2B, 0x86, 0x48, 0x86, 0xF7, 0x0D, 0x01, 0x01, 0x0B});
  EXPECT_EQ(Cert(other).result, X509_NOT_SUPPORTED);
  // 1.2.840.113549.1.1.14 (SHA-224) has no digest here: refused when strict,
  // read without a digest otherwise, and then never valid.
  Bytes sha224 = replaced(d, sha256_rsa, {0x2A, 0x86, 0x48, 0x86, 0xF7, 0x0D, 0x01, 0x01, 0x0E});
  EXPECT_EQ(Cert(sha224).result, X509_NOT_OK);
  Cert lax(sha224, 0);
  ASSERT_EQ(lax.result, X509_OK);
  EXPECT_EQ(lax.c.sig_type, 14);
  EXPECT_EQ(lax.c.digest, nullptr);
  Cert ca2(der("ca2"));
  EXPECT_EQ(x509_verify(&ca2.c, &lax.c), X509_VFY_BAD_SIGNATURE);
  // A key below 1024 bits.
  EXPECT_EQ(Cert(der("leaf_1016")).result, X509_NOT_OK);
}

// ---------------------------------------------------------------------------
// Verification
// ---------------------------------------------------------------------------

struct VerifyCase {
  const char* cert;
  const char* issuer;  // empty: none given
  int expected;
  const char* log;     // the one line logged, or empty for none
};

TEST_F(X509Test, VerificationResults) {
  const VerifyCase cases[] = {
      // Each leaf by the CA in its role, each CA by itself.
      {"leaf_sha1", "ca1", X509_OK, ""},
      {"leaf_md5", "ca2", X509_OK, ""},
      {"leaf_sha256", "ca2", X509_OK, ""},
      {"leaf_sha384", "ca2", X509_OK, ""},
      {"leaf_sha512", "ca2", X509_OK, ""},
      {"ca1", "ca1", X509_OK, ""},
      {"ca2", "ca2", X509_OK, ""},
      {"crafted_good", "ca2", X509_OK, ""},
      // Not by the CA given.
      {"leaf_sha1", "ca2", X509_VFY_NO_TRUSTED_CERT, ""},
      {"leaf_sha256", "ca1", X509_VFY_NO_TRUSTED_CERT, ""},
      {"leaf_other", "ca2", X509_VFY_NO_TRUSTED_CERT, ""},
      {"leaf_sha256", "", X509_VFY_NO_TRUSTED_CERT, ""},
      {"leaf_self", "ca2", X509_VFY_SELF_SIGNED, ""},
      {"leaf_self", "", X509_VFY_SELF_SIGNED, ""},
      {"ca2", "", X509_VFY_SELF_SIGNED, ""},
      {"ca1", "ca2", X509_VFY_SELF_SIGNED, ""},
      // The CA's name, another key.
      {"leaf_impostor", "ca2", X509_VFY_BAD_SIGNATURE, ""},
      {"ca2", "impostor_ca", X509_VFY_BAD_SIGNATURE, ""},
      // Blocks crafted on ca2's private numbers, each with one fault.
      {"crafted_block_type", "ca2", X509_VFY_BAD_SIGNATURE, ""},
      {"crafted_first_byte", "ca2", X509_VFY_BAD_SIGNATURE, ""},
      {"crafted_padding", "ca2", X509_VFY_BAD_SIGNATURE, "3 bad padding"},
      {"crafted_short_ff", "ca2", X509_VFY_BAD_SIGNATURE, "3 bad padding"},
      {"crafted_padding_end", "ca2", X509_VFY_BAD_SIGNATURE, "3 bad padding end"},
      {"crafted_prefix", "ca2", X509_VFY_BAD_SIGNATURE, "3 bad sig prefix"},
      {"crafted_digest", "ca2", X509_VFY_BAD_SIGNATURE, ""},
      // Signature values that decode to a good block but are not the one
      // encoding: one byte longer than the modulus, or s + n.
      {"crafted_long", "ca2", X509_VFY_BAD_SIGNATURE, "3 bad sig length"},
      {"crafted_plus_n", "ca2", X509_VFY_BAD_SIGNATURE, ""},
      {"crafted_cut", "ca2", X509_VFY_BAD_SIGNATURE, "3 bad sig length"},
      // P + H + 10 bytes.
      {"crafted_tiny", "ca2", X509_VFY_BAD_SIGNATURE, "3 bad sig length"},
  };
  for (const VerifyCase& vc : cases) {
    SCOPED_TRACE(std::string(vc.cert) + " by " + (*vc.issuer ? vc.issuer : "(none)"));
    Cert cert(der(vc.cert));
    ASSERT_EQ(cert.result, X509_OK);
    std::unique_ptr<Cert> issuer;
    if (*vc.issuer) {
      issuer = std::make_unique<Cert>(der(vc.issuer));
      ASSERT_EQ(issuer->result, X509_OK);
    }
    X509Cert* ca = issuer ? &issuer->c : nullptr;
    const int cert_active = cert.c.rsa_key.bi_ctx->active_count;
    g_lines.clear();
    EXPECT_EQ(x509_verify(ca, &cert.c), vc.expected) << x509_result_text(vc.expected);
    EXPECT_EQ(joined_lines(), *vc.log ? std::string(vc.log) + "\n" : "");
    // Nothing is left behind in either key's context.
    EXPECT_EQ(cert.c.rsa_key.bi_ctx->active_count, cert_active);
    if (ca) {
      EXPECT_EQ(ca->rsa_key.bi_ctx->active_count, kIdleActive);
      EXPECT_EQ(ca->rsa_key.bi_ctx->free_count, 0);
    }
  }
  EXPECT_EQ(x509_verify(nullptr, nullptr), X509_VFY_NO_TRUSTED_CERT);
}

TEST_F(X509Test, AnyChangedByteFailsVerification) {
  Cert ca2(der("ca2"));
  ASSERT_EQ(ca2.result, X509_OK);
  const Bytes d = der("leaf_sha256");
  Cert good(d);
  ASSERT_EQ(good.result, X509_OK);
  ASSERT_EQ(x509_verify(&ca2.c, &good.c), X509_OK);
  // The signed part (behind the certificate's 4-byte header, itself with a
  // 4-byte header) and the signature bytes; the outer algorithm identifier
  // between them is not covered by the signature and not read.
  ASSERT_EQ(d[4], 0x30);
  ASSERT_EQ(d[5], 0x82);
  const int tbs_start = 4;
  const int tbs_end = 8 + (d[6] << 8 | d[7]);
  const int sig_start = size_of(d) - good.c.sig_len;

  int bad_signature = 0;
  int tried = 0;
  for (int i = tbs_start; i < size_of(d); ++i) {
    if (i >= tbs_end && i < sig_start) i = sig_start;
    ++tried;
    Bytes changed = d;
    changed[static_cast<std::size_t>(i)] ^= 0x01;
    Cert c;
    if (c.parse(changed) != X509_OK) continue;  // the change broke the structure
    const int r = x509_verify(&ca2.c, &c.c);
    ASSERT_NE(r, X509_OK) << "byte " << i << " changed, still valid";
    if (r == X509_VFY_BAD_SIGNATURE) ++bad_signature;
    if (i >= sig_start) {
      EXPECT_EQ(r, X509_VFY_BAD_SIGNATURE) << "signature byte " << i;
    }
  }
  // Most changes leave a parseable certificate whose signature fails.
  EXPECT_GT(bad_signature, tried / 2);
  EXPECT_EQ(ca2.c.rsa_key.bi_ctx->active_count, kIdleActive);
}

// ---------------------------------------------------------------------------
// Memory
// ---------------------------------------------------------------------------

TEST_F(X509Test, FreeReleasesEverythingWithoutLeakReport) {
  for (const char* name : {"leaf_sha256", "leaf_md5", "ca1", "crafted_good"}) {
    SCOPED_TRACE(name);
    {
      Cert c(der(name));
      ASSERT_EQ(c.result, X509_OK);
      EXPECT_EQ(c.c.rsa_key.bi_ctx->active_count, kIdleActive);
      EXPECT_EQ(c.c.rsa_key.bi_ctx->free_count, 0);
      EXPECT_GT(KX_alloc_test_live_blocks(), baseline_);
      g_lines.clear();
    }
    EXPECT_EQ(joined_lines(), "");  // no "bi_terminate: memory leak"
    EXPECT_EQ(KX_alloc_test_live_blocks(), baseline_);
  }
}

TEST_F(X509Test, AllocationFailureAtEveryStep) {
  Cert ca2(der("ca2"));
  Cert ca1(der("ca1"));
  ASSERT_EQ(ca2.result, X509_OK);
  ASSERT_EQ(ca1.result, X509_OK);
  const std::size_t with_cas = KX_alloc_test_live_blocks();

  // Parsing: a v3 certificate with alternative names, a v1 one, a CA.
  for (const char* name : {"leaf_sha256", "leaf_md5", "ca1"}) {
    const Bytes d = der(name);
    for (bool and_after : {false, true}) {
      SCOPED_TRACE(std::string(name) + (and_after ? " and after" : " once"));
      int n = 1;
      for (;; ++n) {
        ASSERT_LT(n, 1000) << "never completed";
        X509Cert c;
        g_lines.clear();
        KX_alloc_test_fail_nth(n, and_after);
        const int r = x509_new(d.data(), size_of(d), nullptr, &c, 1);
        const long injected = KX_alloc_test_injected();
        KX_alloc_test_fail_nth(0, false);
        EXPECT_EQ(joined_lines(), "") << "N=" << n;
        if (injected == 0) {
          ASSERT_EQ(r, X509_OK);
          EXPECT_EQ(c.rsa_key.bi_ctx->active_count, kIdleActive);
          EXPECT_EQ(x509_verify(c.sig_type == SIG_TYPE_SHA1 ? &ca1.c : &ca2.c, &c), X509_OK);
          x509_free(&c);
          break;
        }
        ASSERT_EQ(r, X509_NOT_OK) << "N=" << n;
        ASSERT_TRUE(all_zero(c)) << "N=" << n;
        ASSERT_EQ(KX_alloc_test_live_blocks(), with_cas) << "N=" << n << " leaked";
      }
      EXPECT_GT(n, 20) << "parsing should take many allocations";
    }
  }

  // Verification: fails with X509_NOT_OK, leaves both keys as they were and
  // usable.
  Cert leaf(der("leaf_sha512"));
  ASSERT_EQ(leaf.result, X509_OK);
  const std::size_t with_leaf = KX_alloc_test_live_blocks();
  for (bool and_after : {false, true}) {
    SCOPED_TRACE(and_after ? "verify, and after" : "verify, once");
    int n = 1;
    for (;; ++n) {
      ASSERT_LT(n, 1000) << "never completed";
      g_lines.clear();
      KX_alloc_test_fail_nth(n, and_after);
      const int r = x509_verify(&ca2.c, &leaf.c);
      const long injected = KX_alloc_test_injected();
      KX_alloc_test_fail_nth(0, false);
      EXPECT_EQ(joined_lines(), "") << "N=" << n;
      ASSERT_EQ(KX_alloc_test_live_blocks(), with_leaf) << "N=" << n << " leaked";
      ASSERT_EQ(ca2.c.rsa_key.bi_ctx->active_count, kIdleActive) << "N=" << n;
      ASSERT_EQ(ca2.c.rsa_key.bi_ctx->free_count, 0) << "N=" << n;
      ASSERT_EQ(leaf.c.rsa_key.bi_ctx->active_count, kIdleActive) << "N=" << n;
      if (injected == 0) {
        EXPECT_EQ(r, X509_OK);
        break;
      }
      ASSERT_EQ(r, X509_NOT_OK) << "N=" << n;
    }
    EXPECT_GT(n, 5);
  }
}

}  // namespace
