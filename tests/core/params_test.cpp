// Parameter store: key lookup, the setters' cuts and results, defaults, the
// binary item interface, write-once slots, flushes, and the serial numbers.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <sys/stat.h>

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <string>

#include "core/lib/kx_alloc.h"
#include "core/lib/test_hooks.h"
#include "core/store/params.h"
#include "core/net/ifaces.h"
#include "core/store/test_hooks.h"
#include "tests/core/config_fixture.h"

namespace {

using brv_test::ConfigTest;
using brv_test::file_exists;
using brv_test::read_file;
using brv_test::write_file;

TEST(ParamLookup, KeysAndNumbers) {
  const struct {
    const char* key;
    int id;
  } cases[] = {
      {"AGENT7", 38},     {"agent1", 32},    {"Agent50", 81},   {"agent0", -1},
      {"agent51", -1},    {"Agentx", -1},    {"relay1", 82},    {"RELAY50", 131},
      {"relay51", -1},    {"Server", 6},     {"server", 6},     {"server1", 132},
      {"server10", 141},  {"server11", -1},  {"Serverx", -1},   {"serial2", 5},
      {"SERIAL", 4},      {"proxypass", 13}, {"HQA", 31},       {"nosuchkey", -1},
      {"", -1},
  };
  for (const auto& c : cases) EXPECT_EQ(lookup_param(c.key), c.id) << c.key;
  EXPECT_EQ(lookup_param(nullptr), -1);
}

TEST_F(ConfigTest, DefaultsAfterInitialisation) {
  ASSERT_EQ(KX_init_config(nullptr), 0);
  EXPECT_STREQ(get_param(PARAM_REVISION), "v8357_581730264");
  EXPECT_STREQ(get_param(PARAM_MODEL), "Brevant Embedded");
  EXPECT_STREQ(get_param(PARAM_NAME), "Brevant");
  EXPECT_STREQ(get_param(PARAM_ACCESS_LEVEL), "2");
  EXPECT_STREQ(get_param(PARAM_HQ_CERT_SERIAL), "0");
  EXPECT_STREQ(get_param(PARAM_SERVER_LAST), "");
  EXPECT_STREQ(get_param(-1), "");
  EXPECT_STREQ(get_param(KX_PARAM_COUNT), "");
  EXPECT_STREQ(ItemName(PARAM_AGENT_FIRST + 6), "Agent7");
  EXPECT_STREQ(ItemName(PARAM_SERVER_LAST), "Server10");
  EXPECT_EQ(get_iparam(PARAM_ACCESS_TVX), 2u);

  std::uint32_t mask = 0;
  EXPECT_EQ(NCLGetItem32(nullptr, PARAM_LAN_MASK, &mask), 0);
  EXPECT_EQ(mask, htonl(0xFF000000u));
  std::uint8_t level = 0;
  EXPECT_EQ(NCLGetItem8(nullptr, PARAM_ACCESS_LEVEL, &level), 0);
  EXPECT_EQ(level, 2);
  std::uint16_t v16 = 0;
  EXPECT_EQ(NCLGetItem8(nullptr, 142, &level), KX_PARAM_BAD_ID);
  EXPECT_EQ(NCLGetItem16(nullptr, -1, &v16), KX_PARAM_BAD_ID);
  EXPECT_EQ(NCLGetItem32(nullptr, 142, &mask), KX_PARAM_BAD_ID);
  // A slot of another type leaves the 32-bit output alone.
  std::uint32_t untouched = 0xDEADBEEF;
  EXPECT_EQ(NCLGetItem32(nullptr, PARAM_NAME, &untouched), 0);
  EXPECT_EQ(untouched, 0xDEADBEEFu);
  EXPECT_TRUE(any_line_holds("ITEM32 WRONG TYPE - CFG(8)"));
}

TEST_F(ConfigTest, SetParamResultsAndCuts) {
  ASSERT_EQ(KX_init_config(nullptr), 0);
  const std::string forty(40, 'x');
  EXPECT_EQ(set_param(PARAM_ACCESS_LEVEL, forty.c_str()), 1);
  EXPECT_EQ(std::string(get_param(PARAM_ACCESS_LEVEL)), forty.substr(0, 31));
  // The stored value is cut, so the same long text never compares equal.
  EXPECT_EQ(set_param(PARAM_ACCESS_LEVEL, forty.c_str()), 1);

  const std::string long_agent(2500, 'a');
  EXPECT_EQ(set_param(PARAM_AGENT_FIRST, long_agent.c_str()), 1);
  EXPECT_EQ(std::strlen(get_param(PARAM_AGENT_FIRST)), 1999u);

  EXPECT_EQ(set_param(PARAM_SERVER, "hq.example"), 1);
  EXPECT_EQ(set_param(PARAM_SERVER, "hq.example"), 0);
  // Not saveable: the value changes, the result says nothing changed.
  EXPECT_EQ(set_param(PARAM_FORCE_ACCESS, "1"), 0);
  EXPECT_STREQ(get_param(PARAM_FORCE_ACCESS), "1");
  EXPECT_EQ(set_param(PARAM_SERVER, nullptr), 1);
  EXPECT_STREQ(get_param(PARAM_SERVER), "");
  EXPECT_EQ(set_param(-1, "x"), 0);
  EXPECT_EQ(set_param(KX_PARAM_COUNT, "x"), 0);

  EXPECT_EQ(set_iparam(PARAM_KEEPALIVE, 4000000000u), 1);
  EXPECT_EQ(get_iparam(PARAM_KEEPALIVE), 4000000000u);

  KX_ipchanged = 0;
  EXPECT_EQ(set_param(PARAM_BV_ADDR, "10.0.0.9"), 1);
  EXPECT_EQ(KX_ipchanged & 2, 2);
}

TEST_F(ConfigTest, DefaultValuesAreNotWritten) {
  ASSERT_EQ(KX_init_config(nullptr), 0);
  set_param(PARAM_SERVER, "hq.example");
  set_param(PARAM_NAME, "Panel 7");
  set_param(PARAM_ACCESS_LEVEL, "2");  // its default
  ASSERT_EQ(flush_config(0), 0);
  EXPECT_EQ(config_text(), "Server=hq.example\nName=Panel 7\n");

  set_param(PARAM_NAME, nullptr);
  ASSERT_EQ(flush_config(0), 0);
  EXPECT_EQ(config_text(), "Server=hq.example\n");

  // Back to nothing but defaults: the file must not keep the old values.
  set_param(PARAM_SERVER, nullptr);
  ASSERT_EQ(flush_config(0), 0);
  EXPECT_EQ(config_text(), "");
  restart();
  EXPECT_STREQ(get_param(PARAM_SERVER), "");
}

TEST_F(ConfigTest, BinarySetterDefersWithModeTwo) {
  ASSERT_EQ(KX_init_config(nullptr), 0);
  EXPECT_EQ(NCLVerifySetItem(nullptr, 2, 0, PARAM_SERVER, "hq.one", 6), 0);
  EXPECT_FALSE(file_exists(path("brv.txt")));
  const std::uint32_t keepalive = 120;
  EXPECT_EQ(NCLVerifySetItem(nullptr, 0, 0, PARAM_KEEPALIVE, &keepalive, 4), 0);
  EXPECT_EQ(config_text(), "Server=hq.one\nKeepAlive=120\n");

  const std::uint8_t access = 1;
  NCLVerifySetItem(nullptr, 0, 0, PARAM_ACCESS_LEVEL, &access, 1);
  EXPECT_STREQ(get_param(PARAM_ACCESS_LEVEL), "1");
  const std::uint32_t addr = htonl(0x0A000102u);
  NCLVerifySetItem(nullptr, 0, 0, PARAM_LAN_ADDR, &addr, 4);
  EXPECT_STREQ(get_param(PARAM_LAN_ADDR), "10.0.1.2");

  // A text longer than the slot is cut to the slot, never written past it.
  const std::string huge(5000, 'h');
  NCLVerifySetItem(nullptr, 0, 0, PARAM_DOMAIN, huge.data(), static_cast<int>(huge.size()));
  EXPECT_EQ(std::strlen(get_param(PARAM_DOMAIN)), 249u);
  // An id outside the table still flushes nothing and fails nothing.
  EXPECT_EQ(NCLVerifySetItem(nullptr, 0, 0, 500, "x", 1), 0);
}

TEST_F(ConfigTest, PublicBinarySlotStaysInMemory) {
  ASSERT_EQ(KX_init_config(nullptr), 0);
  unsigned char key[32];
  for (int i = 0; i < 32; ++i) key[i] = static_cast<unsigned char>(i * 7 + 1);
  EXPECT_EQ(NCLVerifySetItem(nullptr, 1, 0, PARAM_CKEY, key, 32), 0);
  unsigned char out[34] = {};
  EXPECT_EQ(NCLGetStringArray(nullptr, PARAM_CKEY, out), 0);
  EXPECT_EQ(std::memcmp(out, key, 32), 0);
  set_param(PARAM_NAME, "x");
  ASSERT_EQ(flush_config(0), 0);
  EXPECT_EQ(config_text().find("Ckey"), std::string::npos);
  // A re-read of the configuration keeps the stored key.
  ASSERT_EQ(KX_init_config(nullptr), 0);
  EXPECT_EQ(NCLGetStringArray(nullptr, PARAM_CKEY, out), 0);
  EXPECT_EQ(std::memcmp(out, key, 32), 0);
  EXPECT_EQ(NCLGetStringArray(nullptr, -3, out), KX_PARAM_BAD_ID);
}

TEST_F(ConfigTest, SerialNumbersAreGeneratedOnceAndKept) {
  ASSERT_EQ(KX_init_config(nullptr), 0);
  ASSERT_EQ(KX_generate_serial(), 0);
  const std::string serial = get_param(PARAM_SERIAL);
  const std::string serial2 = get_param(PARAM_SERIAL2);
  ASSERT_EQ(serial.size(), 12u);
  ASSERT_EQ(serial2.size(), 64u);
  for (char c : serial + serial2) EXPECT_TRUE(std::isalnum(static_cast<unsigned char>(c))) << c;
  EXPECT_EQ(read_file(path(".serial")), serial + "\n" + serial2 + "\n");
  struct stat st;
  ASSERT_EQ(stat(path(".serial").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_FALSE(file_exists(path("brv.txt")));

  // A Serial line in the configuration file never wins over the serial file, on
  // the first load nor on later ones.
  write_brv_txt("Serial=FROMFILE\nSerial2=FROMFILE2\nName=n1\n");
  restart();
  EXPECT_EQ(get_param(PARAM_SERIAL), serial);
  EXPECT_EQ(get_param(PARAM_SERIAL2), serial2);
  write_brv_txt("Serial=OTHER\nName=n2\n");
  ASSERT_EQ(KX_init_config(nullptr), 0);
  EXPECT_EQ(get_param(PARAM_SERIAL), serial);
  EXPECT_STREQ(get_param(PARAM_NAME), "n2");
  // Nothing is generated again while both are set.
  ASSERT_EQ(KX_generate_serial(), 0);
  EXPECT_EQ(get_param(PARAM_SERIAL), serial);
}

TEST_F(ConfigTest, SerialWriteFailureIsReportedAndRetried) {
  ASSERT_EQ(KX_init_config(nullptr), 0);
  // Both flushes of the generation fail.
  vx_sys_fail(VX_SYS_RENAME, EIO, 0, 2);
  ASSERT_EQ(KX_generate_serial(), 0);
  EXPECT_FALSE(file_exists(path(".serial")));
  EXPECT_TRUE(any_line_holds("Could not write"));
  // The marks were kept, so the next flush writes the serial file.
  set_param(PARAM_NAME, "retry");
  flush_config(0);
  EXPECT_EQ(read_file(path(".serial")),
            std::string(get_param(PARAM_SERIAL)) + "\n" + get_param(PARAM_SERIAL2) + "\n");
}

TEST_F(ConfigTest, SerialNumbersNeverGoToTheConfigurationFile) {
  for (int mode : {1, 0, -1}) {
    SCOPED_TRACE(mode);
    KX_params_test_reset();
    std::remove(path(".serial").c_str());
    api_.config.serial_mode = mode;
    ASSERT_EQ(KX_init_config(nullptr), 0);
    set_param(PARAM_SERVER, "hq.example");
    ASSERT_EQ(KX_generate_serial(), 0);
    ASSERT_EQ(flush_config(0), 0);
    EXPECT_EQ(config_text(), "Server=hq.example\n");
    EXPECT_EQ(file_exists(path(".serial")), mode > 0);
  }
}

TEST_F(ConfigTest, SecretsNeverInLogLines) {
  ASSERT_EQ(KX_init_config(nullptr), 0);
  KX_debug_level = 9;
  set_param(PARAM_PROXY_PASS, "s3cr3t-proxy");
  set_param(PARAM_HQ_DNS_NAME, "hidden.example");
  set_param(PARAM_SERVER, "hq.example");
  ASSERT_EQ(flush_config(0), 0);
  (void)get_param(PARAM_PROXY_PASS);
  restart();
  ASSERT_STREQ(get_param(PARAM_PROXY_PASS), "s3cr3t-proxy");
  EXPECT_FALSE(any_line_holds("s3cr3t-proxy"));
  EXPECT_FALSE(any_line_holds("hidden.example"));
  EXPECT_TRUE(any_line_holds("SET ProxyPass = '****'"));
  EXPECT_TRUE(any_line_holds("Conf: ProxyPass=****"));
  EXPECT_TRUE(any_line_holds("SET Server = 'hq.example'"));
}

TEST_F(ConfigTest, SessionKeyNeverInLogLines) {
  ASSERT_EQ(KX_init_config(nullptr), 0);
  KX_debug_level = 9;
  // Key bytes that read as a number: a getter must not show them as one.
  const unsigned char key[34] = {'4', '6', '6', '6', '6', 0x9c, 0x01, 0x02};
  EXPECT_EQ(NCLVerifySetItem(nullptr, 0, 0, PARAM_CKEY, key, 34), 0);
  std::uint8_t v8 = 0;
  std::uint16_t v16 = 0;
  std::uint32_t v32 = 0;
  unsigned char out[34];
  EXPECT_EQ(NCLGetItem8(nullptr, PARAM_CKEY, &v8), 0);
  EXPECT_EQ(NCLGetItem16(nullptr, PARAM_CKEY, &v16), 0);
  EXPECT_EQ(NCLGetItem32(nullptr, PARAM_CKEY, &v32), 0);
  EXPECT_EQ(NCLGetStringArray(nullptr, PARAM_CKEY, out), 0);
  (void)get_param(PARAM_CKEY);
  EXPECT_EQ(v16, static_cast<std::uint16_t>(46666));  // converted all the same
  EXPECT_TRUE(any_line_holds("ITEM16 WRONG TYPE - CFG(18)"));
  EXPECT_TRUE(any_line_holds("Ckey[18] => ****"));
  EXPECT_FALSE(any_line_holds("b64a"));  // 46666
  EXPECT_FALSE(any_line_holds("Ckey[18] => 4a"));  // 46666 in 8 bits
  EXPECT_FALSE(any_line_holds("46666"));
}

TEST_F(ConfigTest, FlushFailureKeepsTheOldFileAndTheMarks) {
  ASSERT_EQ(KX_init_config(nullptr), 0);
  set_param(PARAM_SERVER, "old.example");
  ASSERT_EQ(flush_config(0), 0);
  const std::string before = config_text();
  for (VxSysCall call : {VX_SYS_OPEN, VX_SYS_FWRITE, VX_SYS_FSYNC, VX_SYS_RENAME}) {
    SCOPED_TRACE(vx_sys_name(call));
    set_param(PARAM_SERVER, "new.example");
    set_param(PARAM_DOMAIN, "dom");
    vx_sys_fail(call, ENOSPC, 0, 1);
    EXPECT_EQ(flush_config(0), -1);
    vx_sys_reset();
    EXPECT_EQ(config_text(), before);
    EXPECT_FALSE(file_exists(path("brv.txt.tmp")));
    EXPECT_TRUE(any_line_holds("Could not"));
    set_param(PARAM_SERVER, "old.example");
    set_param(PARAM_DOMAIN, nullptr);
  }
  // The second line failing leaves no half file either.
  set_param(PARAM_SERVER, "new.example");
  set_param(PARAM_DOMAIN, "dom");
  vx_sys_fail(VX_SYS_FWRITE, ENOSPC, 1, 1);
  EXPECT_EQ(flush_config(0), -1);
  vx_sys_reset();
  EXPECT_EQ(config_text(), before);
  // The changes are still marked, so the next flush writes them.
  EXPECT_EQ(flush_config(0), 0);
  EXPECT_EQ(config_text(), "Server=new.example\nDomain=dom\n");
}

// A change between param_change_begin and param_change_end reaches the file
// whole or is taken back whole; what was pending before it is not its business.
TEST_F(ConfigTest, ChangeIsKeptOnlyWhenWritten) {
  ASSERT_EQ(KX_init_config(nullptr), 0);
  set_param(PARAM_SERVER, "old.example");
  ASSERT_EQ(flush_config(0), 0);
  const std::string before = config_text();
  set_param(PARAM_NAME, "pending");  // marked, not written yet

  // Nested, with a flush asked for inside: nothing is written before the end.
  param_change_begin();
  set_param(PARAM_SERVER, "new.example");
  param_change_begin();
  set_param(PARAM_DOMAIN, "dom");
  set_param(PARAM_DOMAIN, "dom2");
  EXPECT_EQ(flush_config(0), 0);
  EXPECT_EQ(param_change_end(), 0);
  EXPECT_EQ(config_text(), before);
  vx_sys_fail(VX_SYS_FWRITE, ENOSPC, 0, -1);
  EXPECT_EQ(param_change_end(), -1);
  vx_sys_reset();
  EXPECT_EQ(config_text(), before);
  EXPECT_STREQ(get_param(PARAM_SERVER), "old.example");
  EXPECT_STREQ(get_param(PARAM_DOMAIN), "");
  EXPECT_STREQ(get_param(PARAM_NAME), "pending");
  ASSERT_EQ(flush_config(0), 0);
  EXPECT_EQ(config_text(), "Server=old.example\nName=pending\n");

  // An old value that cannot be kept: that slot stays as it was, and the
  // change is refused whole without a write.
  param_change_begin();
  set_param(PARAM_SERVER, "new.example");
  KX_alloc_test_fail_nth(1, false);
  EXPECT_EQ(set_param(PARAM_DOMAIN, "dom"), 0);
  KX_alloc_test_fail_nth(0, false);
  EXPECT_STREQ(get_param(PARAM_DOMAIN), "");
  EXPECT_EQ(param_change_end(), -1);
  EXPECT_STREQ(get_param(PARAM_SERVER), "old.example");
  EXPECT_EQ(config_text(), "Server=old.example\nName=pending\n");

  param_change_begin();
  set_param(PARAM_DOMAIN, "dom");
  EXPECT_EQ(param_change_end(), 0);
  EXPECT_EQ(config_text(), "Server=old.example\nDomain=dom\nName=pending\n");
}

TEST_F(ConfigTest, ArgumentVector) {
  const char* argv[] = {"hq.example", "dom-token", "Name=From Args", nullptr};
  ASSERT_EQ(KX_init_config(argv), 0);
  EXPECT_STREQ(get_param(PARAM_SERVER), "hq.example");
  EXPECT_STREQ(get_param(PARAM_DOMAIN), "dom-token");
  EXPECT_STREQ(get_param(PARAM_NAME), "From Args");
  EXPECT_EQ(config_text(), "Server=hq.example\nDomain=dom-token\nName=From Args\n");

  const char* refused[] = {"nodot", "x", nullptr};
  ASSERT_EQ(KX_init_config(refused), 0);
  EXPECT_STREQ(get_param(PARAM_SERVER), "hq.example");
  EXPECT_EQ(logged("Unrecognized argument: "), 2);
}

TEST(MakeSerial, AlphabetAndDigits) {
  char buf[41];
  make_serial(buf, 40, 10);
  ASSERT_EQ(std::strlen(buf), 40u);
  for (int i = 0; i < 30; ++i) EXPECT_TRUE(std::isalnum(static_cast<unsigned char>(buf[i])));
  for (int i = 30; i < 40; ++i) EXPECT_TRUE(std::isdigit(static_cast<unsigned char>(buf[i])));
  char other[41];
  make_serial(other, 40, 10);
  EXPECT_STRNE(buf, other);
}

}  // namespace
