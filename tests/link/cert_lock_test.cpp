// Tests of the server-certificate lock: reading HQCertSerial, the first
// acceptance that pins a certificate into brv.txt, refusals of another number
// or a weaker level with their log line, upgrades, low numbers, the rules for
// data tunnels and DNS links, the forgotten pending lock, and unlocking.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <string>

#include "core/store/params.h"
#include "link/cert_lock.h"
#include "link/hq_net.h"
#include "link/test_hooks.h"
#include "tests/core/config_fixture.h"

namespace {

using brv_test::captured_log;

// Each test gets one handle per link type with nothing set but that type, so the rules are
// exercised without a connection. The lock module is reset before and after a test, because a
// pending lock would otherwise reach the next one.
class CertLockTest : public brv_test::ConfigTest {
 protected:
  void SetUp() override {
    ConfigTest::SetUp();
    restart();
    hq_server_test_reset();
    main_.link_type = HQ_LINK_MAIN;
    tunnel_.link_type = HQ_LINK_TUNNEL;
    secondary_.link_type = HQ_LINK_SECONDARY;
    dns_.link_type = HQ_LINK_DNS;
  }
  void TearDown() override {
    hq_server_test_reset();
    ConfigTest::TearDown();
  }
  // Sets the lock through the parameter store, bypassing validate and save, so a test can start
  // from a chosen number and levels.
  void lock(const char* value) {
    set_param(PARAM_HQ_CERT_SERIAL, value);
    flush_config(0);
  }
  std::string stored() const { return get_param(PARAM_HQ_CERT_SERIAL); }

  NetHandle main_{}, tunnel_{}, secondary_{}, dns_{};
};

// The setting reads as number, then hash level, then TLS level. Missing parts count as 0, and
// levels that are too high are capped at 5 and 3, so 1234:9:9 gives 1234, 5, 3.
TEST_F(CertLockTest, ReadsTheSetting) {
  struct Case {
    const char* value;
    unsigned number;
    int sig, tls;
  } cases[] = {
      {"0", 0, 0, 0},        {"1234", 1234, 0, 0},       {"1234:9:9", 1234, 5, 3},
      {"20480:2:2", 20480, 2, 2}, {"20480:3", 20480, 3, 0}, {"4294967295:1:0", 4294967295u, 1, 0},
  };
  for (const Case& c : cases) {
    set_param(PARAM_HQ_CERT_SERIAL, c.value);
    // Starting from -1 exposes an output that was never written, since 0 is a valid expected
    // level.
    int sig = -1, tls = -1;
    EXPECT_EQ(hq_server_locked_sn(&sig, &tls), c.number) << c.value;
    EXPECT_EQ(sig, c.sig) << c.value;
    EXPECT_EQ(tls, c.tls) << c.value;
  }
}

// Pinning takes two steps: validation holds the certificate as pending, and the save writes it.
TEST_F(CertLockTest, FirstAcceptancePinsTheCertificate) {
  EXPECT_EQ(hq_server_validate_cert(&main_, 0x5000, 2, 2), 0);
  EXPECT_EQ(stored(), "0") << "pinned only once the server accepts the appliance";
  EXPECT_EQ(hq_server_save_cert_sn(&main_), 0);
  EXPECT_EQ(stored(), "20480:2:2");
  EXPECT_NE(config_text().find("HQCertSerial=20480:2:2\n"), std::string::npos) << config_text();
  // The log shows the number in hex and TLS before the hash, while the setting holds decimal 20480
  // and the hash first.
  EXPECT_EQ(logged("Lock to Corrano server certificate #5000 (TLS1.2:SHA256)"), 1);
  // Saved once: a second save has nothing pending.
  captured_log().clear();
  EXPECT_EQ(hq_server_save_cert_sn(&main_), 0);
  EXPECT_TRUE(captured_log().empty());
}

TEST_F(CertLockTest, MainLinkWithALock) {
  struct Case {
    std::uint32_t number;
    int sig, tls;
    int result;
    const char* after_save;  // HQCertSerial once the server accepts
  } cases[] = {
      {0x5000, 2, 2, 0, "20480:2:2"},
      {0x5000, 2, 0, -1, "20480:2:2"},  // weaker TLS
      {0x5000, 1, 2, -1, "20480:2:2"},  // weaker hash
      {0x5001, 2, 2, -1, "20480:2:2"},  // another number
      {1000, 2, 2, -1, "20480:2:2"},    // low number
      {0x5000, 3, 2, 0, "20480:3:2"},   // stronger: upgrade
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.number) + ":" + std::to_string(c.sig) + ":" + std::to_string(c.tls));
    // Set again for each row, so that a row never starts from what the previous one saved.
    lock("20480:2:2");
    // Preset to the opposite of the expected value, which proves that validation writes the flag
    // on acceptance and on refusal.
    hq_server_cert_invalid_p = c.result == 0 ? 1 : 0;
    EXPECT_EQ(hq_server_validate_cert(&main_, c.number, c.sig, c.tls), c.result);
    EXPECT_EQ(hq_server_cert_invalid_p, c.result == 0 ? 0 : 1);
    // Runs after refusals too: a refused certificate must leave nothing pending that this call
    // could store.
    hq_server_save_cert_sn(&main_);
    EXPECT_EQ(stored(), c.after_save);
  }
  EXPECT_EQ(logged("Incorrect Corrano server certificate #5000 (TLS1.0:SHA256) - expected #5000 "
                   "(TLS1.2:SHA256)"),
            1);
  EXPECT_EQ(logged("Incorrect Corrano server certificate #3E8 (TLS1.2:SHA256) - expected #5000 "
                   "(TLS1.2:SHA256)"),
            1);
  // One line for each of the four refused rows.
  EXPECT_EQ(logged("Incorrect Corrano server certificate"), 4);
  EXPECT_EQ(logged("Upgrade Corrano server certificate lock #5000 from TLS1.2:SHA256 to "
                   "TLS1.2:SHA384"),
            1);
  EXPECT_NE(config_text().find("HQCertSerial=20480:3:2\n"), std::string::npos);
}

// The levels are raised independently: hash level 0 stays while TLS goes from 0 to 2.
TEST_F(CertLockTest, UpgradeOfTheTlsLevel) {
  lock("20480:0:0");
  EXPECT_EQ(hq_server_validate_cert(&main_, 0x5000, 0, 2), 0);
  hq_server_save_cert_sn(&main_);
  EXPECT_EQ(stored(), "20480:0:2");
}

// Without a lock, 1000 passes and is logged as hex 3E8. The save still returns 0, although it has
// nothing to write.
TEST_F(CertLockTest, LowNumbersAreAcceptedButNeverPinned) {
  EXPECT_EQ(hq_server_validate_cert(&main_, 1000, 2, 2), 0);
  EXPECT_EQ(logged("#3E8"), 1);
  EXPECT_EQ(hq_server_save_cert_sn(&main_), 0);
  EXPECT_EQ(stored(), "0");
}

// If the first number stayed pending, the save would pin a certificate from a connection the
// server never accepted.
TEST_F(CertLockTest, PendingLockIsForgottenAtTheNextValidation) {
  EXPECT_EQ(hq_server_validate_cert(&main_, 0x5000, 2, 2), 0);
  EXPECT_EQ(hq_server_validate_cert(&main_, 1000, 2, 2), 0);  // the next connection
  hq_server_save_cert_sn(&main_);
  EXPECT_EQ(stored(), "0");
  // Tunnels do not touch the main link's pending lock.
  EXPECT_EQ(hq_server_validate_cert(&main_, 0x6000, 4, 2), 0);
  EXPECT_EQ(hq_server_validate_cert(&tunnel_, 100, 0, 0), 0);
  hq_server_save_cert_sn(&main_);
  EXPECT_EQ(stored(), "24576:4:2");
}

TEST_F(CertLockTest, TunnelsAndSecondaryLinks) {
  struct Case {
    const char* lock;
    std::uint32_t number;
    int sig, tls;
    // Refusal is 1 on these links, where the main link gives -1.
    int result;
  } cases[] = {
      {"0", 0x5000, 2, 2, 1},        // no lock: a pinnable number is refused
      {"0", 1000, 2, 2, 0},
      {"20480:2:2", 0x5000, 2, 2, 0},
      {"20480:2:2", 0x5000, 3, 2, 0},
      {"20480:2:2", 0x5000, 1, 2, 1},
      {"20480:2:2", 0x5000, 2, 0, 1},
      {"20480:2:2", 0x5001, 2, 2, 1},
      {"20480:2:2", 1000, 2, 2, 1},  // a lock admits no low number on any link
  };
  for (NetHandle* link : {&tunnel_, &secondary_}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(c.lock) + " " + std::to_string(c.number) + " type " +
                   std::to_string(link->link_type));
      lock(c.lock);
      captured_log().clear();
      // Stays 0 even for refused rows, as the flag follows the main link.
      hq_server_cert_invalid_p = 0;
      EXPECT_EQ(hq_server_validate_cert(link, c.number, c.sig, c.tls), c.result);
      EXPECT_TRUE(captured_log().empty()) << "nothing logged for these links";
      EXPECT_EQ(hq_server_cert_invalid_p, 0);
      // Also covers the accepted stronger hash 3: a tunnel or secondary link does not upgrade the
      // lock.
      hq_server_save_cert_sn(link);
      EXPECT_EQ(stored(), c.lock) << "never pinned from here";
    }
  }
  // DNS links ignore the lock, so 1 and 0x7777 both pass at the lowest levels.
  lock("20480:2:2");
  EXPECT_EQ(hq_server_validate_cert(&dns_, 1, 0, 0), 0);
  EXPECT_EQ(hq_server_validate_cert(&dns_, 0x7777, 0, 0), 0);
}

// The validated line appears once per lock, however often the same certificate is checked again.
TEST_F(CertLockTest, UnlockAndTheValidatedLine) {
  lock("20480:2:2");
  EXPECT_EQ(hq_server_validate_cert(&main_, 0x5000, 2, 2), 0);
  EXPECT_EQ(hq_server_validate_cert(&main_, 0x5000, 2, 2), 0);
  EXPECT_EQ(logged("Validated lock to Corrano server certificate #5000 (TLS1.2:SHA256)"), 1);

  EXPECT_EQ(hq_server_unlock_cert(), 0);
  // Unlocking writes all three fields, and number 0 means no lock, just as a plain 0 does.
  EXPECT_EQ(stored(), "0:0:0");
  EXPECT_EQ(logged("Unlock from Corrano server certificate #5000"), 1);
  EXPECT_NE(config_text().find("HQCertSerial=0:0:0\n"), std::string::npos);

  // Another server after the unlock: pinned anew, validated once again.
  EXPECT_EQ(hq_server_validate_cert(&main_, 0x6000, 2, 2), 0);
  hq_server_save_cert_sn(&main_);
  EXPECT_EQ(stored(), "24576:2:2");
  EXPECT_EQ(hq_server_validate_cert(&main_, 0x6000, 2, 2), 0);
  EXPECT_EQ(hq_server_validate_cert(&main_, 0x6000, 2, 2), 0);
  // The validation before the save had no lock to confirm, so the single line comes from the two
  // after it.
  EXPECT_EQ(logged("Validated lock to Corrano server certificate #6000 (TLS1.2:SHA256)"), 1);
}

TEST_F(CertLockTest, MovingTheLock) {
  lock("20480:2:2");
  EXPECT_EQ(hq_server_set_lock_sn(0x6000, 9, 9), 0);
  // The levels 9 and 9 are capped at 5 and 3. The log has no names for these and prints question
  // marks.
  EXPECT_EQ(stored(), "24576:5:3");
  EXPECT_EQ(logged("Move Corrano server certificate lock from #5000 (TLS1.2:SHA256) to #6000 (?:?)"),
            1);
  // Not weaker than the current one: nothing is written or logged.
  captured_log().clear();
  // Same number with lower levels: the call reports success but keeps 5 and 3, so a lock cannot be
  // weakened this way.
  EXPECT_EQ(hq_server_set_lock_sn(0x6000, 2, 2), 0);
  EXPECT_EQ(stored(), "24576:5:3");
  EXPECT_TRUE(captured_log().empty());
}

}  // namespace
