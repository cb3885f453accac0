// Fixture of the certificate and key tests: the files tests/crypto/x509_certs.py
// makes at test time in a temporary directory (once per test program), on top
// of the captured log lines and counted tracked blocks of TrackedTest.
#pragma once

#include <gtest/gtest.h>

#include <string>

#include "tests/crypto/tracked_fixture.h"
#include "tests/support/test_support.h"

namespace brv_test {

inline constexpr char kCertsMode[] = "certs";
inline constexpr char kKeysMode[] = "keys";

// Mode is what x509_certs.py makes: kCertsMode or kKeysMode.
template <const char* Mode>
class GeneratedFilesTest : public TrackedTest {
 protected:
  static void SetUpTestSuite() {
    dir_ = new TempDir();
    const std::string script = source_dir() + "/tests/crypto/x509_certs.py";
    generated_ = run_command({python(), script, Mode, dir_->path()}).status == 0;
  }
  static void TearDownTestSuite() {
    delete dir_;
    dir_ = nullptr;
  }
  void SetUp() override {
    ASSERT_TRUE(generated_) << "x509_certs.py " << Mode << " failed";
    TrackedTest::SetUp();
  }

  static inline TempDir* dir_ = nullptr;
  static inline bool generated_ = false;
};

}  // namespace brv_test
