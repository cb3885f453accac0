// Tests of the CA files that replace the built-in CAs in a test set-up: a PEM
// file for both anchors, a PEM and a DER file for one each, and a named file
// that cannot be read, which must leave nothing trusted.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "core/lib/kx_alloc.h"
#include "crypto/hq_builtin_cas.h"
#include "link/ca_files.h"
#include "link/test_hooks.h"
#include "tests/core/config_fixture.h"
#include "tests/support/test_support.h"
#include "webui/cgi_base64.h"

namespace {

using brv_test::captured_log;
using brv_test::write_file;

std::string der_of(const HqBuiltinCa& ca) {
  return std::string(reinterpret_cast<const char*>(ca.der), static_cast<std::size_t>(ca.length));
}

std::string pem_of(const std::string& der) {
  char* b64 = CGI_base64_encode(der.data(), der.size());
  std::string text = "subject=whatever\n-----BEGIN CERTIFICATE-----\n";
  const std::string body = b64 != nullptr ? b64 : "";
  KX_free(b64);
  for (std::size_t i = 0; i < body.size(); i += 64) text += body.substr(i, 64) + "\n";
  return text + "-----END CERTIFICATE-----\n";
}

class CaFilesTest : public brv_test::ConfigTest {
 protected:
  void SetUp() override {
    ConfigTest::SetUp();
    hq_tls_test_forget_ca_files();
    // Two distinct certificates to stand for a test set-up's CAs.
    first_ = der_of(hq_tls_builtin_ca(HQ_TLS_CA_SHA1));
    second_ = der_of(hq_tls_builtin_ca(HQ_TLS_CA_OTHER));
    ASSERT_NE(first_, second_);
  }
  void TearDown() override {
    unsetenv(HQ_CA_FILES_VARIABLE);
    hq_tls_test_forget_ca_files();
    ConfigTest::TearDown();
  }
  std::string first_, second_;
};

TEST_F(CaFilesTest, WithoutTheVariableTheBuiltInCasStay) {
  unsetenv(HQ_CA_FILES_VARIABLE);
  EXPECT_EQ(hq_tls_use_ca_files(), 0);
  EXPECT_EQ(der_of(hq_tls_builtin_ca(HQ_TLS_CA_SHA1)), first_);
  EXPECT_EQ(der_of(hq_tls_builtin_ca(HQ_TLS_CA_OTHER)), second_);
}

TEST_F(CaFilesTest, OnePemFileVouchesForBoth) {
  write_file(path("ca.pem"), pem_of(second_));
  setenv(HQ_CA_FILES_VARIABLE, path("ca.pem").c_str(), 1);
  EXPECT_EQ(hq_tls_use_ca_files(), 1);
  EXPECT_EQ(der_of(hq_tls_builtin_ca(HQ_TLS_CA_SHA1)), second_);
  EXPECT_EQ(der_of(hq_tls_builtin_ca(HQ_TLS_CA_OTHER)), second_);
  EXPECT_TRUE(any_line_holds("instead of the built-in ones"));
  // Read once: a later change of the variable is not seen.
  setenv(HQ_CA_FILES_VARIABLE, "/nonexistent", 1);
  EXPECT_EQ(hq_tls_use_ca_files(), 1);
  EXPECT_EQ(der_of(hq_tls_builtin_ca(HQ_TLS_CA_OTHER)), second_);
}

TEST_F(CaFilesTest, PemAndDerFileForOneAnchorEach) {
  // Swapped on purpose, so that the built-in order cannot pass for the files'.
  write_file(path("sha1.pem"), pem_of(second_));
  write_file(path("other.der"), first_);
  setenv(HQ_CA_FILES_VARIABLE, (path("sha1.pem") + ":" + path("other.der")).c_str(), 1);
  EXPECT_EQ(hq_tls_use_ca_files(), 1);
  EXPECT_EQ(der_of(hq_tls_builtin_ca(HQ_TLS_CA_SHA1)), second_);
  EXPECT_EQ(der_of(hq_tls_builtin_ca(HQ_TLS_CA_OTHER)), first_);
}

TEST_F(CaFilesTest, UnreadableOrEmptyFilesTrustNothing) {
  write_file(path("empty.pem"), "-----BEGIN CERTIFICATE-----\n-----END CERTIFICATE-----\n");
  write_file(path("ca.pem"), pem_of(second_));
  for (const std::string& value :
       {path("missing.pem"), path("empty.pem"), path("ca.pem") + ":" + path("missing.pem")}) {
    SCOPED_TRACE(value);
    hq_tls_test_forget_ca_files();
    captured_log().clear();
    setenv(HQ_CA_FILES_VARIABLE, value.c_str(), 1);
    EXPECT_EQ(hq_tls_use_ca_files(), 1);
    const HqBuiltinCa a = hq_tls_builtin_ca(HQ_TLS_CA_SHA1);
    const HqBuiltinCa b = hq_tls_builtin_ca(HQ_TLS_CA_OTHER);
    EXPECT_TRUE(a.length == 0 || b.length == 0) << "no fall-back to the built-in CAs";
    EXPECT_TRUE(any_line_holds("every Corrano server is refused"));
  }
}

}  // namespace
