// The SDK operation table and the host record: the defaults that loading
// completes, the notify codes, the debug rules, the reboot request, the socket
// objects of add_socket, and the small services around the table.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <cstring>
#include <string>
#include <sys/socket.h>
#include <unistd.h>

#include "core/approval.h"
#include "core/brv_api.h"
#include "core/lib/brv_lib.h"
#include "core/brv_sdk.h"
#include "core/host_record.h"
#include "core/net/ifaces.h"
#include "core/net/ios.h"
#include "core/lib/kx_alloc.h"
#include "core/lib/kx_syslog.h"
#include "core/main_loop.h"
#include "core/store/params.h"
#include "core/test_hooks.h"
#include "core/store_links.h"
#include "link/link.h"
#include "tests/core/module_fixture.h"
#include "tests/support/test_support.h"

namespace {

using brv_test::TempDir;

class SdkTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir_ = new TempDir();
    ASSERT_EQ(brv_test::init_module_record(&record_, dir_->path()), 0);
    brv_register_store_hooks();
    ASSERT_EQ(brv_sdk_load(&record_), &KX_brv_sdk);
    ASSERT_EQ(brv_sdk_init_config(nullptr), 0);
  }
  static void TearDownTestSuite() {
    KX_brv_api = nullptr;
    delete dir_;
  }
  void SetUp() override {
    KX_clearlog();
    hq_driver_test_reset();
  }
  static std::string log() { return brv_test::stored_log(record_); }
  static bool has(const std::string& line) { return log().find(line + "\n") != std::string::npos; }

  static TempDir* dir_;
  static HostApi record_;
};

TempDir* SdkTest::dir_ = nullptr;
HostApi SdkTest::record_{};

TEST_F(SdkTest, HostRecordOfThisEdition) {
  EXPECT_STREQ(KX_brv_sdk.version, "1.0");
  EXPECT_EQ(record_.oem.vendor_id, 0x9002);
  EXPECT_STREQ(record_.oem.vendor_name, "Lumora");
  EXPECT_STREQ(record_.oem.product_name, "Brevant Embedded");
  EXPECT_STREQ(record_.oem.short_name, "BV-E");
  EXPECT_STREQ(record_.oem.version, "v8357_581730264");
  EXPECT_STREQ(record_.oem.model_class, "HMI");
  EXPECT_EQ(record_.oem.product_number, 8357);
  EXPECT_EQ(record_.oem.master_type, 0x9002);  // the vendor id, as the record left it 0
  EXPECT_EQ(record_.oem.master_version, 229);
  EXPECT_STREQ(record_.platform.platform_name, "VxWorks");
  EXPECT_EQ(record_.platform.ping_support, 0);
  EXPECT_EQ(record_.log_options, 1);  // no options: the log is saved at term
  EXPECT_EQ(record_.platform.export_status, vxworks_export_status);
  EXPECT_EQ(record_.control.reboot, do_reboot);
  EXPECT_EQ(record_.control.upgrade_inhibit, nullptr);
  // No host name was given to brv_start: the platform's own, none for "localhost".
  char own[256] = "";
  gethostname(own, sizeof own);
  if (std::strcmp(own, "localhost") == 0 || own[0] == '\0') {
    EXPECT_EQ(record_.platform.host_name, nullptr);
  } else {
    EXPECT_STREQ(record_.platform.host_name, own);
  }
  // The status and tray languages point at the live setting values.
  EXPECT_EQ(record_.status_lang, get_param(PARAM_STAT_LANG));
  EXPECT_EQ(record_.tray_lang, get_param(PARAM_TRAY_LANG));
}

TEST_F(SdkTest, LoadCompletesAMissingVendorId) {
  HostApi other{};
  other.config.serial_mode = 1;  // without a serial path
  brv_sdk_load(&other);
  EXPECT_EQ(other.oem.vendor_id, 0x9001);
  EXPECT_EQ(other.oem.master_type, 0x9001);
  EXPECT_EQ(other.oem.master_version, 229);
  EXPECT_EQ(other.config.serial_mode, 0);
  brv_sdk_load(&record_);
  EXPECT_EQ(brv_sdk_load(nullptr), &KX_brv_sdk);
  EXPECT_EQ(KX_brv_api, &record_);
}

TEST_F(SdkTest, NotifyCodesPostTheirSignals) {
  const struct {
    int code;
    std::uint32_t flags;
  } rows[] = {{0, 1u << 15}, {1, 1u << 21}, {2, 1u << 22}, {3, 1u << 30}, {4, 1u << 31}, {5, 0}, {-2, 0}};
  for (const auto& r : rows) {
    hq_driver_test_reset();
    KX_brv_sdk.notify(r.code);
    EXPECT_EQ(hq_driver_test_flags(), r.flags) << r.code;
  }
  hq_driver_test_reset();
  KX_ipchanged = 0;
  KX_brv_sdk.notify(-1);
  EXPECT_EQ(hq_driver_test_flags(), 0u);
  EXPECT_EQ(KX_ipchanged, 1);
  KX_ipchanged = 0;
  // Once terminate is recorded nothing more is; 2 is recorded as 15; 32 sets nothing.
  hq_driver_test_reset();
  ACM_send_signal(2);
  ACM_send_signal(21);
  EXPECT_EQ(hq_driver_test_flags(), 1u << 15);
  hq_driver_test_reset();
  ACM_send_signal(32);
  EXPECT_EQ(hq_driver_test_flags(), 0u);
  EXPECT_EQ(hq_query_signals(0, 0), 0u);
  ACM_send_signal(31);
  ACM_send_signal(21);
  EXPECT_EQ(hq_query_signals(0, 0), 1u << 21);  // the default mask leaves 31 out
  EXPECT_EQ(kill_by_name("ACM", 30), 0);
  EXPECT_NE(hq_driver_test_flags() & (1u << 30), 0u);
  kill_by_name("WEB", 30);
  EXPECT_TRUE(has("kill: Unknown process: WEB"));
}

TEST_F(SdkTest, DebugLevelRules) {
  KX_brv_sdk.debug(3, 0);
  EXPECT_EQ(KX_brv_sdk.debug(150, 0), 3);
  EXPECT_EQ(KX_debug_level.load(), 50);
  EXPECT_EQ(KX_debug_stderr.load(), 100);
  KX_brv_sdk.debug(0, 0);
  EXPECT_EQ(KX_debug_stderr.load(), 0);
  KX_brv_sdk.debug(42, 42);
  EXPECT_EQ(KX_debug_level.load(), 42);
  EXPECT_EQ(KX_debug_stderr.load(), 100);
  KX_brv_sdk.debug(0, 0);
}

int g_host_reboots = 0;
int g_host_reboot_result = 0;
int host_reboot(int) {
  ++g_host_reboots;
  return g_host_reboot_result;
}

TEST_F(SdkTest, RebootAnnouncesAndRaisesTheRestartRequest) {
  KX_brv_sdk.reboot(0);
  EXPECT_TRUE(has("Restarting in 5 seconds..."));
  int colour = 0;
  int restart = 0;
  char text[4];
  brv_get_status(&colour, text, sizeof text, &restart);
  EXPECT_EQ(restart, 1);
  KX_brv_sdk.reboot(9);
  EXPECT_TRUE(has("Restarting in 9 seconds..."));

  KX_clearlog();
  record_.control.reboot_inhibit = "saving the project";
  KX_brv_sdk.reboot(0);
  EXPECT_TRUE(has("Reboot inhibited: saving the project"));
  EXPECT_FALSE(has("Restarting in 5 seconds..."));
  record_.control.reboot_inhibit = nullptr;

  // A failing hook is reported.
  KX_clearlog();
  record_.control.reboot = [](int) { return 1; };
  KX_brv_sdk.reboot(1);
  EXPECT_TRUE(has("Restarting failed."));
  record_.control.reboot = do_reboot;

  // The web UI's reboot takes the host's hook first, and the operation only
  // when the hook gives 0.
  record_.reboot = host_reboot;
  g_host_reboot_result = 7;
  KX_clearlog();
  EXPECT_EQ(CGI_reboot_system(0), 7);
  EXPECT_FALSE(has("Restarting in 5 seconds..."));
  g_host_reboot_result = 0;
  EXPECT_EQ(CGI_reboot_system(0), 0);
  EXPECT_TRUE(has("Restarting in 5 seconds..."));
  EXPECT_EQ(g_host_reboots, 2);
  record_.reboot = nullptr;
}

int g_socket_fd = -1;
int g_socket_arg = -1;
void socket_callback(int fd, int arg) {
  g_socket_fd = fd;
  g_socket_arg = arg;
}

TEST_F(SdkTest, AddSocketCallsBackWithTheDescriptor) {
  int sv[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
  BrvSocket* s = KX_brv_sdk.add_socket(sv[0], socket_callback);
  ASSERT_NE(s, nullptr);
  EXPECT_EQ(s->record.type, IOS_TYPE_READABLE);
  ASSERT_EQ(write(sv[1], "x", 1), 1);
  IoSocketPoll(500000, nullptr);
  EXPECT_EQ(g_socket_fd, sv[0]);
  EXPECT_EQ(g_socket_arg, 0);
  KX_brv_sdk.delete_socket(s);
  close(sv[1]);
}

TEST_F(SdkTest, FixupReopensALockedOutConfiguration) {
  set_iparam(PARAM_SAVE_OK, 0);
  set_iparam(PARAM_ACCESS_LEVEL, 1);
  set_iparam(PARAM_ACCESS_TVX, 0);
  std::remove(dir_->file("brv.txt").c_str());
  EXPECT_EQ(fixup_enable_local_save(), 1);
  EXPECT_TRUE(has("Fixup: All configuration methods were blocked"));
  EXPECT_EQ(get_iparam(PARAM_SAVE_OK), 1u);
  EXPECT_EQ(get_iparam(PARAM_ACCESS_LEVEL), 2u);
  EXPECT_EQ(get_iparam(PARAM_ACCESS_TVX), 2u);
  // Written at once (the values are the defaults, so the file holds none of them).
  EXPECT_TRUE(brv_test::file_exists(dir_->file("brv.txt")));
  EXPECT_EQ(brv_test::read_file(dir_->file("brv.txt")).find("AccessLevel"), std::string::npos);
  // Full access with a Tovarix mode is not locked out.
  set_iparam(PARAM_SAVE_OK, 0);
  EXPECT_EQ(fixup_enable_local_save(), 0);
  set_iparam(PARAM_SAVE_OK, 1);
  EXPECT_EQ(fixup_enable_local_save(), 0);
}

TEST(SlaveSerial, AppendsToTheBaseWithinItsField) {
  std::snprintf(hq_driver_info.serial_base, sizeof hq_driver_info.serial_base, "0A1B2C123456");
  char* allocated = reinterpret_cast<char*>(1);
  EXPECT_STREQ(slave_serial_number("#03", &allocated), "0A1B2C123456#03");
  ASSERT_NE(allocated, nullptr);
  KX_free(allocated);
  EXPECT_STREQ(slave_serial_number("plain", &allocated), "plain");
  EXPECT_EQ(allocated, nullptr);
  // A base of 64 characters and a long name: the base field stays as it is.
  std::string base(64, 'S');
  std::snprintf(hq_driver_info.serial_base, sizeof hq_driver_info.serial_base, "%s", base.c_str());
  const std::string name = "#" + std::string(100, 'n');
  EXPECT_EQ(std::string(slave_serial_number(name.c_str(), &allocated)), base + name);
  EXPECT_EQ(std::string(hq_driver_info.serial_base), base);
  KX_free(allocated);
}

TEST(HostingAddress, KeepsAddressAndText) {
  set_hosting_ip(htonl(0xC0000210));
  EXPECT_EQ(hosting_ip(), htonl(0xC0000210));
  EXPECT_STREQ(hosting_ip_str(), "192.0.2.16");
}

}  // namespace
