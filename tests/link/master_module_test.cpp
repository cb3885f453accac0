// The master module's configuration callbacks, called as the link calls them:
// each server state's log line, status-line letter and agent start or stop;
// the files the server reads and writes (with and without full access, the
// change mark, the logo, bounds, aborts, a firmware package); the status text,
// revision list, feature mask and identity; the custom-logo request.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "core/approval.h"
#include "core/brv_api.h"
#include "core/brv_sdk.h"
#include "core/lib/test_hooks.h"
#include "core/store/config_exchange.h"
#include "core/store/confmark.h"
#include "core/host_record.h"
#include "core/lib/kx_alloc.h"
#include "core/lib/kx_syslog.h"
#include "core/main_loop.h"
#include "core/store/params.h"
#include "core/status.h"
#include "core/store/test_hooks.h"
#include "core/test_hooks.h"
#include "core/store_links.h"
#include "core/upgrade.h"
#include "link/acm_connect.h"
#include "link/master_module.h"
#include "agents/agents.h"
#include "link/test_hooks.h"
#include "tests/support/call_record.h"
#include "link/acm_command.h"
#include "link/link.h"
#include "platform/vx/vx.h"
#include "tests/core/module_fixture.h"
#include "tests/support/test_support.h"

namespace {

using brv_test::TempDir;

// Response data of the command being run, as the server would receive it.
std::vector<std::string> g_sent;
// Compared with the number of pieces already in g_sent: 0 refuses the first, 1 lets one through,
// -1 refuses none. Clearing g_sent restarts the count.
int g_fail_from = -1;  // delivery number from which sending fails

// Takes the place of the link's response sending once SetUp has installed it. A refused piece is
// not stored, so the count stands still and further sends fail too until a test clears g_sent or
// changes g_fail_from.
int sink(AcmModule* /*module*/, const void* data, int length) {
  if (g_fail_from >= 0 && static_cast<int>(g_sent.size()) >= g_fail_from) return 7;
  g_sent.emplace_back(static_cast<const char*>(data), static_cast<std::size_t>(length));
  return 0;
}

// The status the module last exported: colour and code.
int g_colour = -1;
int g_code = -1;
// Installed as the record's export_status when the suite starts. The two globals keep the last
// values exported and SetUp does not reset them, so a check of g_code means something just where
// the step before it must have exported a code.
void exported(int colour, int code, const char* /*argument*/, const char* /*text*/) {
  g_colour = colour;
  g_code = code;
}

// The time the log stamps its entries with. SetUp does not put it back, so a test that moves it
// has to undo the move itself.
std::time_t g_clock = 1700000000;  // Nov 14 22:13:20 UTC
std::time_t fixed_clock() { return g_clock; }

// Calls the callbacks directly, with no link or server behind them. The host record and its
// directory are shared by the whole suite, while parameters, log, access, change mark, logo and
// transfer state are put back before each test. A test that changes the record or a global that
// SetUp leaves alone must restore it.
class MasterTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir_ = new TempDir();
    ASSERT_EQ(brv_test::init_module_record(&record_, dir_->path()), 0);
    brv_sdk_load(&record_);
    record_.platform.export_status = exported;
  }
  // The global pointer is cleared before the directory goes, so that the record is no longer
  // reachable through it once its files are deleted.
  static void TearDownTestSuite() {
    KX_brv_api = nullptr;
    delete dir_;
  }

  // The order matters: the record must be in place before the configuration is set up on it, and
  // the log is emptied after KX_init_config so that its lines do not count in a test that expects
  // an empty log.
  void SetUp() override {
    vx_sys_reset();
    KX_upgrade_test_reset();
    KX_brv_api = &record_;
    KX_params_test_reset();
    brv_register_store_hooks();
    ASSERT_EQ(KX_init_config(nullptr), 0);
    KX_clearlog();
    brv_log_test_set_clock(fixed_clock);
    call_record_clear();
    hv_conf_test_reset();
    kelvo_confmark_clear();
    (void)CGI_create_logo_file(nullptr, 0, nullptr, 0);
    // Tests start with no access granted; those that write a configuration or a firmware package
    // raise it themselves.
    hq_access = 0;
    hq_loop.slaves_started = 0;
    g_sent.clear();
    g_fail_from = -1;
    link_test_set_response_sink(sink);
    // Zeroing also gives the module index 0, which the logo callback acts on; the logo test shows
    // that a module with index 3 is ignored.
    std::memset(&module_, 0, sizeof module_);
    module_.conf = &hv_conf_api;
  }
  void TearDown() override {
    link_test_set_response_sink(nullptr);
    brv_log_test_set_clock(nullptr);
    hv_conf_test_reset();
    vx_sys_reset();
  }

  static std::string log() { return brv_test::stored_log(record_); }
  // The text must reach the end of a log line, so a longer line that merely contains it does not
  // match. What stands before it on the line is not checked.
  static bool logged(const std::string& line) { return log().find(line + "\n") != std::string::npos; }
  static std::string journal() {
    std::vector<char> buf(65536);
    call_record_copy(buf.data(), buf.size());
    return buf.data();
  }
  // Joins the pieces, so that checks of an export do not depend on where the sender split it.
  std::string sent() const {
    std::string s;
    for (const std::string& piece : g_sent) s += piece;
    return s;
  }
  // Plays a whole transfer: a name without data opens it, data without a name continues it, and
  // neither with length 0 ends it. With 2500 bytes and the default chunk the pieces are 1000, 1000
  // and 500; empty data goes straight from open to end. The first nonzero result is returned at
  // once, with no abort sent, so a caller that expects one must abort itself.
  int write(const char* name, const std::string& data, int chunk = 1000) {
    int r = hv_conf_ap_write_file(&module_, name, nullptr, 0);
    if (r != 0) return r;
    for (std::size_t off = 0; off < data.size(); off += static_cast<std::size_t>(chunk)) {
      const std::size_t n = std::min(data.size() - off, static_cast<std::size_t>(chunk));
      r = hv_conf_ap_write_file(&module_, nullptr, data.data() + off, static_cast<int>(n));
      if (r != 0) return r;
    }
    return hv_conf_ap_write_file(&module_, nullptr, nullptr, 0);
  }
  // The length goes in as the room in the buffer and comes back as the length of the text.
  // Comparing it with strlen shows that the text is terminated and that the terminator is not
  // counted. 2048 is accepted here, while the status test shows 2047 refused.
  std::string status_text() {
    std::vector<char> buf(2048);
    int length = 2048;
    EXPECT_EQ(hv_conf_get_status(&module_, buf.data(), &length), 0);
    EXPECT_EQ(std::strlen(buf.data()), static_cast<std::size_t>(length));
    return std::string(buf.data(), static_cast<std::size_t>(length));
  }
  static std::string path(const char* name) { return dir_->file(name); }

  AcmModule module_{};
  static TempDir* dir_;
  // Static, so a field changed by one test stays changed for the next; the identity test therefore
  // saves and restores host_name.
  static HostApi record_;
};

TempDir* MasterTest::dir_ = nullptr;
HostApi MasterTest::record_{};

// --- server states -------------------------------------------------------------

TEST_F(MasterTest, EachServerStateLogsItsLineAndMarksTheStatusLine) {
  // In these rows position 2 of the status line carries the connection flag and 3 the reason of a
  // failure, 4 the approval and 5 the relay services. Letters such as "-f" thus check positions 2
  // and 3 together, while "+" checks one position and leaves the next open.
  struct Case {
    int state;
    const char* line;       // the log line, or none
    int position;           // -1: the status line is not touched
    const char* letters;    // what the line then holds at the position
    int code;               // status code shown for a failure, 0 for none
    const char* agents;     // journal entry of the agents, or none
  } cases[] = {
      {1, "Connecting to Corrano...", -1, "", 0, nullptr},
      {2, "Corrano Connection Failed", 2, "-f", 3, nullptr},
      {3, "Corrano Connection Rejected", 2, "-j", 4, nullptr},
      {5, "Corrano Connected", 2, "+", 0, nullptr},
      {6, "Corrano Server is down; must delay starting relays services", -1, "", 0,
       "HqAgentInitialize(-1)"},
      {8, "Approved by Corrano Administrator", 4, "+", 0, "HqAgentInitialize(1)"},
      {9, "Approved by Corrano Administrator", 4, "+", 0, "HqAgentInitialize(1)"},
      {10, "Not approved by Corrano Administrator", 4, "-", 0, "HqAgentInitialize(-1)"},
      {11, "Disabled by Corrano Administrator", 4, "!", 0, "HqAgentInitialize(-1)"},
      {12, "Unrecognized Corrano Domain Token: 'plant'", 4, "-", 0, "HqAgentInitialize(-1)"},
      {14, "Relay Services authorized", 5, "+", 0, nullptr},
      {19, "Corrano temporarily busy ... delaying initialization", 2, "-f", 3, nullptr},
      {20, "Corrano locked down for maintenance", 2, "-l", 7, nullptr},
      {21, "Corrano does not support this Brevant version", 2, "-P", 15, nullptr},
      {7, nullptr, -1, "", 0, nullptr},
      {99, nullptr, -1, "", 0, nullptr},
  };
  // State 12 quotes the domain in its log line, so the parameter must match the 'plant' in the
  // table.
  set_param(PARAM_DOMAIN, "plant");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.state);
    // A fresh line for each case, so that a mark left by the state before cannot pass for this
    // one's.
    init_hq_status("192.0.2.5", 443, "LAN");
    // Agents were running, so that a stop shows too.
    hq_loop.slaves_started = 1;
    // Copied after the reset and before the state is reported: the states with position -1 must
    // leave the line exactly like this, even state 6, which stops the agents.
    const std::string before = hq_status_line();
    KX_clearlog();
    call_record_clear();
    hv_conf_inform_hq_state(&module_, c.state, 0);
    const std::string line = hq_status_line();
    if (c.line != nullptr) {
      // Looks for a part of the log, since the stored line has more than this text; for states 7
      // and 99 the log must stay empty instead.
      EXPECT_NE(log().find(c.line), std::string::npos) << log();
    } else {
      EXPECT_EQ(log(), "");
    }
    if (c.position < 0) {
      EXPECT_EQ(line, before);
    } else {
      EXPECT_EQ(line.substr(static_cast<std::size_t>(c.position), std::strlen(c.letters)),
                c.letters)
          << line;
      // A 0 in the table is not compared, because g_code would still hold the code of an earlier
      // case.
      if (c.code != 0) {
        EXPECT_EQ(g_code, c.code);
      }
    }
    const std::string j = journal();
    if (c.agents != nullptr) {
      EXPECT_NE(j.find(c.agents), std::string::npos) << j;
    } else {
      // The search ends at the parenthesis, so that a start with 1 and a stop with -1 are both
      // caught.
      EXPECT_EQ(j.find("HqAgentInitialize("), std::string::npos) << j;
    }
  }
}

TEST_F(MasterTest, DownDisabledAndDeletedStates) {
  // Down marks a connected line 'd', and a line whose failure is 'b'; any
  // other failure stays.
  const struct {
    char flag, reason;
    const char* after;
  } down[] = {{'+', '?', "-d"}, {'-', 'b', "-d"}, {'-', 'j', "-j"}};
  for (const auto& d : down) {
    init_hq_status("h", 1, "p");
    // Writes the flag at position 2 and the reason at 3, the two characters read back after the
    // state is reported.
    set_hq_status(2, d.flag, d.reason);
    hv_conf_inform_hq_state(&module_, 0, 0);
    EXPECT_EQ(std::string(hq_status_line()).substr(2, 2), d.after) << d.flag << d.reason;
  }
  EXPECT_TRUE(logged("Corrano Disconnected"));

  init_hq_status("h", 1, "p");
  // With this value state 4 is logged as a blocked serial number and marked 's'. SetUp does not
  // reset the variable, hence the 0 further down.
  hq_acm_appliance_disabled = 2;
  hv_conf_inform_hq_state(&module_, 4, 0);
  EXPECT_TRUE(logged("Corrano Connection Rejected -- serial number blocked"));
  EXPECT_EQ(std::string(hq_status_line()).substr(2, 2), "-s");
  hq_acm_appliance_disabled = 0;

  // Deleted: the agents stop, then the approval and the connection flags.
  init_hq_status("h", 1, "p");
  hq_loop.slaves_started = 1;
  call_record_clear();
  hv_conf_inform_hq_state(&module_, 13, 0);
  const std::string line = hq_status_line();
  // Positions 2 to 4: the connection flag '-', the reason 'D' and the approval '-'.
  EXPECT_EQ(line.substr(2, 3), "-D-") << line;
  EXPECT_EQ(g_code, 14);
  EXPECT_NE(journal().find("HqAgentInitialize(-1)"), std::string::npos);
  EXPECT_EQ(hq_loop.slaves_started, 0);
}

// --- files read by the server ---------------------------------------------------

TEST_F(MasterTest, SyslogIsSentOldestFirstOneLinePerEntry) {
  // Five calls make three entries, as the three equal debug lines in a row are folded into one
  // with a count. The dump includes debug lines as well as errors.
  KX_syslog(KX_LOG_INFO, "first line");
  g_clock += 3600;
  KX_syslog(KX_LOG_DEBUG, "debug too");
  KX_syslog(KX_LOG_DEBUG, "debug too");
  KX_syslog(KX_LOG_DEBUG, "debug too");
  // 1500 characters are logged, but the entry read back holds the first 1023 of them.
  KX_syslog(KX_LOG_ERROR, "%s", std::string(1500, 'x').c_str());
  // Undoes the move for later tests. It also shows that an entry keeps the time it was logged at:
  // the dump, made an hour "earlier", still reads 23:13:20.
  g_clock -= 3600;
  ASSERT_EQ(hv_conf_ap_read_file(&module_, "SYSLOG", 0), 0);
  ASSERT_EQ(g_sent.size(), 3u);
  EXPECT_EQ(g_sent[0], "Nov 14 22:13:20 first line\n");
  EXPECT_EQ(g_sent[1], "Nov 14 23:13:20 debug too [3 times]\n");
  EXPECT_EQ(g_sent[2], "Nov 14 23:13:20 " + std::string(1023, 'x') + "\n");
  // A failed send stops the dump; the command still ends well.
  g_sent.clear();
  // The first entry goes out and the second is refused with 7, yet the callback returns 0 and one
  // piece remains in g_sent.
  g_fail_from = 1;
  EXPECT_EQ(hv_conf_ap_read_file(&module_, "SYSLOG", 0), 0);
  EXPECT_EQ(g_sent.size(), 1u);
}

// CONFIG and BACKUP send the same kind of text, but a complete BACKUP also clears the local change
// mark. BACKUP may carry a suffix, as in BACKUP1; CONFIGX, further down, is an unknown file.
TEST_F(MasterTest, ConfigAndBackupExportTheRegistryTextBackupClearsTheMark) {
  set_param(PARAM_NAME, "panel-7");
  struct Case {
    const char* name;
    bool clears;
  } cases[] = {{"CONFIG", false}, {"BACKUP", true}, {"BACKUP1", true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    g_sent.clear();
    (void)kelvo_confmark_set(KX_CONFMARK_LOCAL);
    EXPECT_EQ(hv_conf_ap_read_file(&module_, c.name, 0), 0);
    // A search from the back that starts at 0 can match at 0 alone, so this checks that the export
    // begins with the header.
    EXPECT_EQ(sent().rfind("Windows Registry Editor Version 5.00\r\n", 0), 0u);
    EXPECT_NE(sent().find("\"Name\"=\"panel-7\""), std::string::npos) << sent();
    int mark = -1;
    // Given a pointer, the callback reports the mark; the call with a null pointer at the end of
    // the test clears it.
    EXPECT_EQ(hv_conf_config_modified(&module_, &mark), 0);
    EXPECT_EQ(mark, c.clears ? 0 : KX_CONFMARK_LOCAL);
  }
  // A failed export keeps the mark and gives its code.
  g_sent.clear();
  // Refuses the very first piece, so the export fails before anything has reached the server.
  g_fail_from = 0;
  (void)kelvo_confmark_set(KX_CONFMARK_LOCAL);
  EXPECT_NE(hv_conf_ap_read_file(&module_, "BACKUP2", 0), 0);
  EXPECT_EQ(kelvo_config_flags(), KX_CONFMARK_LOCAL);
  // Anything else is the text "No such file".
  g_fail_from = -1;
  // Names are matched with their case, so "syslog" is unknown too. The result is still 0: the
  // server learns of the miss from the text it receives, not from the code.
  for (const char* other : {"X", "CONFIGX", "syslog", ""}) {
    g_sent.clear();
    EXPECT_EQ(hv_conf_ap_read_file(&module_, other, 0), 0);
    EXPECT_EQ(g_sent, std::vector<std::string>{"No such file"}) << other;
  }
  // Without a mark pointer the server clears it.
  (void)kelvo_confmark_set(KX_CONFMARK_REMOTE);
  EXPECT_EQ(hv_conf_config_modified(&module_, nullptr), 0);
  EXPECT_EQ(kelvo_config_flags(), 0);
}

// --- files written by the server ------------------------------------------------

TEST_F(MasterTest, WritesNeedFullAccessButTheLogo) {
  // Result 4 stands both for missing access and for a name that cannot be written. RESTORE accepts
  // a suffix, CONFIG does not, and SYSLOG can be read but not written. The tag names the transfer
  // left open, with "" for none; for FIRMWARE it is FWUPGR.
  struct Case {
    const char* name;
    std::uint32_t access;
    int result;
    const char* tag;
  } cases[] = {
      {"LOGO", 0, 0, "LOGO"},
      {"CONFIG", 0, 4, ""},
      {"RESTORE7", 0, 4, ""},
      {"FIRMWARE", 0, 4, ""},
      {"CONFIG", HQ_ACCESS_FULL, 0, "CONFIG"},
      {"RESTORE", HQ_ACCESS_FULL, 0, "RESTORE"},
      {"RESTORE-2026", HQ_ACCESS_FULL, 0, "RESTORE"},
      {"FIRMWARE", HQ_ACCESS_FULL, 0, "FWUPGR"},
      {"CONFIGS", HQ_ACCESS_FULL, 4, ""},
      {"SYSLOG", HQ_ACCESS_FULL, 4, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.name) + " " + std::to_string(c.access));
    hq_access = c.access;
    EXPECT_EQ(hv_conf_ap_write_file(&module_, c.name, nullptr, 0), c.result);
    EXPECT_STREQ(hv_conf_test_transfer_tag(), c.tag);
    // An open transfer counts as one active upgrade, whatever its kind, and a refused one must not
    // be counted at all.
    EXPECT_EQ(hq_upgrade_active_count, c.result == 0 ? 1 : 0);
    // An abort leaves nothing open.
    EXPECT_EQ(hv_conf_ap_write_file(&module_, nullptr, nullptr, -1), 0);
    EXPECT_STREQ(hv_conf_test_transfer_tag(), "");
    EXPECT_EQ(hq_upgrade_active_count, 0);
  }
  // An end with nothing open does nothing.
  EXPECT_EQ(hv_conf_ap_write_file(&module_, nullptr, nullptr, 0), 0);
  EXPECT_EQ(hq_upgrade_active_count, 0);
}

TEST_F(MasterTest, ConfigWriteImportsRestoreTooAndAnAbortAppliesNothing) {
  hq_access = HQ_ACCESS_FULL;
  const std::string text =
      "Windows Registry Editor Version 5.00\r\n\r\n"
      "[HKEY_CURRENT_USER\\Software\\Velmora\\V8357]\r\n\"Name\"=\"from-server\"\r\n";
  // Pieces of 7 bytes cut through lines, key names and quoted values, so the import must not
  // depend on where a piece ends.
  EXPECT_EQ(write("CONFIG", text, 7), 0);
  EXPECT_STREQ(get_param(PARAM_NAME), "from-server");
  // Masked, since this check is about the remote bit and leaves any other mark open.
  EXPECT_EQ(kelvo_config_flags() & KX_CONFMARK_REMOTE, KX_CONFMARK_REMOTE);
  // The imported value must reach the stored file as well as the parameter in memory.
  EXPECT_NE(brv_test::read_file(path("brv.txt")).find("Name=from-server"), std::string::npos);
  EXPECT_EQ(hq_upgrade_active_count, 0);

  std::string restore = text;
  // 11 is the length of "from-server"; the replacement may be shorter.
  restore.replace(restore.find("from-server"), 11, "restored");
  EXPECT_EQ(write("RESTORE1", restore), 0);
  EXPECT_STREQ(get_param(PARAM_NAME), "restored");

  // Aborted half-way: nothing of it is applied, the memory is freed.
  KX_clearlog();
  // Taken with the log just emptied, and compared after it is emptied again, so that a difference
  // can come from the transfer and not from lines logged meanwhile.
  const std::size_t blocks = KX_alloc_test_live_blocks();
  std::string aborted = text;
  aborted.replace(aborted.find("from-server"), 11, "half-done");
  ASSERT_EQ(hv_conf_ap_write_file(&module_, "CONFIG", nullptr, 0), 0);
  ASSERT_EQ(hv_conf_ap_write_file(&module_, nullptr, aborted.data(), static_cast<int>(aborted.size())), 0);
  EXPECT_EQ(hv_conf_ap_write_file(&module_, nullptr, nullptr, -1), 0);
  // The value of the RESTORE before it is still there, although all the data of the aborted file
  // had been delivered.
  EXPECT_STREQ(get_param(PARAM_NAME), "restored");
  KX_clearlog();
  EXPECT_EQ(KX_alloc_test_live_blocks(), blocks);
  EXPECT_EQ(hq_upgrade_active_count, 0);
}

TEST_F(MasterTest, WrittenFilesAreBoundedPerKind) {
  hq_access = HQ_ACCESS_FULL;
  // Log lines are tracked blocks too: counted without them.
  KX_clearlog();
  const std::size_t blocks = KX_alloc_test_live_blocks();
  struct Case {
    const char* name;
    int limit;
  } cases[] = {{"LOGO", HV_LOGO_LIMIT}, {"CONFIG", HV_CONFIG_LIMIT}, {"RESTORE9", HV_CONFIG_LIMIT}};
  // The exact comparison with the limit below works because the limits are multiples of this size.
  // With a limit of 8192, two blocks would be taken and the third refused.
  const std::string block(4096, 'a');
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_EQ(hv_conf_ap_write_file(&module_, c.name, nullptr, 0), 0);
    int sent_bytes = 0;
    int r = 0;
    // The second condition ends the loop if no block is ever refused: it stops after at most one
    // block past the limit and the checks below then fail.
    while (r == 0 && sent_bytes <= c.limit) {
      r = hv_conf_ap_write_file(&module_, nullptr, block.data(), static_cast<int>(block.size()));
      if (r == 0) sent_bytes += static_cast<int>(block.size());
    }
    // The limit itself is taken; the first byte beyond it drops the file.
    EXPECT_EQ(r, 6);
    EXPECT_EQ(sent_bytes, c.limit);
    EXPECT_STREQ(hv_conf_test_transfer_tag(), "");
    EXPECT_EQ(hq_upgrade_active_count, 0);
    // The link then aborts the transfer; nothing is left to do.
    EXPECT_EQ(hv_conf_ap_write_file(&module_, nullptr, nullptr, -1), 0);
    KX_clearlog();
    EXPECT_EQ(KX_alloc_test_live_blocks(), blocks);
  }
  // The oversized logo must not have been stored in part.
  EXPECT_EQ(CGI_get_logo_file_type(nullptr), nullptr);
}

TEST_F(MasterTest, LogoIsAskedForWrittenAndKept) {
  module_.index = 0;
  // A name is accepted if it has something before the dot and an extension of one to seven
  // characters: "x.abcdefg" passes, "x.abcdefgh" does not. A slash, a space or a non-ASCII byte in
  // the extension rules it out, and more than one dot is allowed.
  struct Case {
    const char* name;
    bool asked;
  } cases[] = {
      {"a.png", true},        {"logo.v2.gif", true},  {"noext", false},  {".png", false},
      {"x.", false},          {"x.abcdefgh", false},  {"x.abcdefg", true}, {"p/ng", false},
      {"x.p/ng", false},      {"x.pn g", false},      {"x.p\xe9g", false},
  };
  for (const Case& c : cases) {
    KX_clearlog();
    // No logo is stored at this point, so the repeated time 77 does not keep a later name from
    // being asked for.
    hq_custom_logo_callback(&module_, reinterpret_cast<const std::uint8_t*>(c.name),
                            static_cast<int>(std::strlen(c.name)), 77);
    EXPECT_EQ(logged(std::string("Update logo: ") + c.name), c.asked) << c.name;
  }
  // The server then writes "LOGO": stored with the announced type and time,
  // no access needed.
  hq_custom_logo_callback(&module_, reinterpret_cast<const std::uint8_t*>("a.png"), 5, 1234);
  // 8 signature bytes and 5000 more make 5008, which chunks of 4064 deliver as 4064 and 944. The
  // stored logo must be the two joined.
  const std::string image = "\x89PNG\r\n\x1a\n" + std::string(5000, 'i');
  EXPECT_EQ(write("LOGO", image, 4064), 0);
  unsigned long when = 0;
  ASSERT_NE(CGI_get_logo_file_type(&when), nullptr);
  EXPECT_STREQ(CGI_get_logo_file_type(nullptr), "png");
  EXPECT_EQ(when, 1234u);
  ASSERT_EQ(logo_binary_len, static_cast<int>(image.size()));
  EXPECT_EQ(std::string(reinterpret_cast<char*>(logo_binary_data), image.size()), image);
  EXPECT_EQ(hq_upgrade_active_count, 0);
  // The same logo again asks for nothing; another time does; a sub-module is
  // ignored; no name drops the logo.
  KX_clearlog();
  // The time decides, not the name: b.png with the stored time 1234 is not asked for, although the
  // logo held came from a.png. With 1235 it is.
  hq_custom_logo_callback(&module_, reinterpret_cast<const std::uint8_t*>("b.png"), 5, 1234);
  EXPECT_FALSE(logged("Update logo: b.png"));
  hq_custom_logo_callback(&module_, reinterpret_cast<const std::uint8_t*>("b.png"), 5, 1235);
  EXPECT_TRUE(logged("Update logo: b.png"));
  AcmModule agent{};
  agent.index = 3;
  // The same arguments from the master module, two lines on, drop the logo; from index 3 they must
  // leave it alone.
  hq_custom_logo_callback(&agent, nullptr, 0, 0);
  EXPECT_NE(CGI_get_logo_file_type(nullptr), nullptr);
  hq_custom_logo_callback(&module_, nullptr, 0, 0);
  EXPECT_EQ(CGI_get_logo_file_type(nullptr), nullptr);

  // A write takes the request it answers, and a dropped logo drops the
  // request: a LOGO the server writes unasked has no type and is refused.
  struct Unasked {
    const char* what;
    bool written;         // a.png asked for and written first
    const char* dropped;  // asked for, then the logo dropped
    const char* kept;     // the type held afterwards
  } unasked[] = {
      {"written again", true, nullptr, "png"},
      {"asked for, then dropped", false, "c.gif", nullptr},
  };
  for (const Unasked& u : unasked) {
    SCOPED_TRACE(u.what);
    if (u.written) {
      // The logo was dropped before this loop, so the time 1234 counts as new again and the
      // request is made.
      hq_custom_logo_callback(&module_, reinterpret_cast<const std::uint8_t*>("a.png"), 5, 1234);
      ASSERT_EQ(write("LOGO", image), 0);
    }
    if (u.dropped != nullptr) {
      hq_custom_logo_callback(&module_, reinterpret_cast<const std::uint8_t*>(u.dropped),
                              static_cast<int>(std::strlen(u.dropped)), 99);
      hq_custom_logo_callback(&module_, nullptr, 0, 0);
    }
    KX_clearlog();
    // The transfer itself ends with 0; the refusal shows in the log and in the logo that stays as
    // it was.
    EXPECT_EQ(write("LOGO", "GIF89a unasked"), 0);
    EXPECT_TRUE(logged("Custom logo refused: not asked for"));
    const char* type = CGI_get_logo_file_type(&when);
    // A std::string must not be built from a null pointer, so "none" stands for no logo on both
    // sides.
    EXPECT_EQ(std::string(type != nullptr ? type : "none"), std::string(u.kept != nullptr ? u.kept : "none"));
    if (u.kept != nullptr) {
      EXPECT_EQ(when, 1234u);
      EXPECT_EQ(logo_binary_len, static_cast<int>(image.size()));
    }
  }
}

TEST_F(MasterTest, FirmwareWrittenByTheServerIsCommittedOrRefused) {
  // Known content in the module's file: as long as it reads the same, no package has been
  // committed.
  brv_test::write_file(path("brevant.dlm"), "old module\n");
  // Has the Python package builder write the named variant to the test directory and returns its
  // bytes. The check is an EXPECT because an ASSERT returns without a value and cannot be used in
  // a lambda that returns one.
  auto build = [](const std::string& variant) {
    const std::string out = dir_->file("pkg-" + variant);
    auto r = brv_test::run_command(
        {brv_test::python(), brv_test::source_dir() + "/tests/peers/fwpkg.py", "build", variant, out});
    EXPECT_EQ(r.status, 0) << variant;
    return brv_test::read_file(out);
  };
  hq_access = HQ_ACCESS_FULL;
  const std::string bad = build("bad_entry_checksum");
  // The write ends with 0 although the package is refused; the log line and the untouched module
  // file tell the outcome.
  EXPECT_EQ(write("FIRMWARE", bad, 4064), 0);
  EXPECT_EQ(brv_test::read_file(path("brevant.dlm")), "old module\n");
  EXPECT_TRUE(logged("Upgrade #1: Bad checksum")) << log();
  // A whole good package aborted before its end is cancelled, not committed.
  const std::string good = build("good");
  ASSERT_EQ(hv_conf_ap_write_file(&module_, "FIRMWARE", nullptr, 0), 0);
  ASSERT_EQ(hv_conf_ap_write_file(&module_, nullptr, good.data(), static_cast<int>(good.size())), 0);
  EXPECT_EQ(hv_conf_ap_write_file(&module_, nullptr, nullptr, -1), 0);
  EXPECT_EQ(brv_test::read_file(path("brevant.dlm")), "old module\n");
  EXPECT_EQ(hq_upgrade_active_count, 0);
  // Ended, it is committed and the module asks for its restart.
  EXPECT_EQ(write("FIRMWARE", good, 4064), 0);
  EXPECT_NE(brv_test::read_file(path("brevant.dlm")), "old module\n");
  int colour = -1;
  int restart = -1;
  char text[8];
  brv_get_status(&colour, text, sizeof text, &restart);
  EXPECT_EQ(restart, 1);
  EXPECT_EQ(hq_upgrade_active_count, 0);
  // A second package in the same load cannot start: 4.
  EXPECT_EQ(hv_conf_ap_write_file(&module_, "FIRMWARE", nullptr, 0), 4);
  EXPECT_EQ(hq_upgrade_active_count, 0);
}

TEST_F(MasterTest, RebootNeedsFullAccess) {
  // REBOOT with full access gives 3, and the other cases give 4, whether the access or the command
  // is wrong. One less than full access is not enough, and the command must match in case.
  const struct {
    const char* command;
    std::uint32_t access;
    int result;
  } cases[] = {{"REBOOT", HQ_ACCESS_FULL, 3}, {"REBOOT", HQ_ACCESS_FULL - 1, 4},
               {"REBOOT", 0, 4},              {"reboot", HQ_ACCESS_FULL, 4},
               {"RESTART", HQ_ACCESS_FULL, 4}};
  for (const auto& c : cases) {
    hq_access = c.access;
    EXPECT_EQ(hv_conf_ap_control(&module_, c.command), c.result) << c.command << c.access;
  }
}

// --- heartbeat values -------------------------------------------------------------

TEST_F(MasterTest, StatusTextLinesInOrderAndTheFirstStatusMark) {
  // One byte less than status_text offers: the call is refused with 6 and the length is left as it
  // was.
  std::vector<char> small(2047);
  int length = 2047;
  EXPECT_EQ(hv_conf_get_status(&module_, small.data(), &length), 6);
  EXPECT_EQ(length, 2047);

  // The part before the slash becomes the product line and the part after it the model line.
  set_param(PARAM_MODEL, "Brevant Embedded/E20");
  set_param(PARAM_DEVNAME, "press line 3");
  set_param(PARAM_SERVER, "hq1.test");
  set_param(PARAM_ACCESS_LEVEL, "3");
  const std::string first = status_text();
  // Keys whose values the test sets are given with value and line end; those that vary with the
  // machine or the moment, such as uptime, are given as the key alone.
  const std::vector<std::string> keys = {"product=Brevant Embedded\n", "model=E20\n",
                                         "access=Relays and Heartbeats only\n",
                                         "name=press line 3\n", "dev=", "os=", "uptime=", "time=",
                                         "status=", "hqip=hq1.test\n"};
  std::size_t at = 0;
  for (const std::string& k : keys) {
    const std::size_t p = first.find(k, at);
    ASSERT_NE(p, std::string::npos) << k << " in\n" << first;
    // The key must begin its line, so that "time=" inside "uptime=" would not count.
    EXPECT_TRUE(p == 0 || first[p - 1] == '\n') << k;
    at = p + k.size();
  }
  EXPECT_EQ(first.back(), '\n');
  // Skips the 7 characters of "status=" and reads the decimal number up to the line end.
  const auto status_of = [](const std::string& text) {
    const std::size_t p = text.find("status=");
    return std::stoul(text.substr(p + 7));
  };
  // Bit 0 marks the first status and is gone from the second. The refused call at the start of the
  // test did not use it up.
  EXPECT_EQ(status_of(first) & 1u, 1u);
  const std::string second = status_text();
  EXPECT_EQ(status_of(second) & 1u, 0u);

  // A model "/100" shows no model line; level 2 no access line; level 1 the
  // plain heartbeat text; no Devname no name line.
  set_param(PARAM_MODEL, "Brevant Embedded/100");
  set_param(PARAM_ACCESS_LEVEL, "2");
  set_param(PARAM_DEVNAME, "");
  std::string t = status_text();
  // With dev directly after product, no model, access or name line can stand between them.
  EXPECT_EQ(t.rfind("product=Brevant Embedded\ndev=", 0), 0u) << t;
  EXPECT_EQ(t.find("model="), std::string::npos);
  set_param(PARAM_MODEL, "plain");
  set_param(PARAM_ACCESS_LEVEL, "1");
  t = status_text();
  EXPECT_EQ(t.rfind("product=plain\naccess=Heartbeats only\n", 0), 0u) << t;
}

TEST_F(MasterTest, RevisionListHasOneEntry) {
  char out[128];
  // Room on the way in, length of the text on the way out. The text is read by that length, and
  // the room has to be set again before the next call that matters.
  int length = 128;
  EXPECT_EQ(hv_conf_get_fw_revision(&module_, 0, out, &length), 0);
  EXPECT_EQ(std::string(out, static_cast<std::size_t>(length)), "oper:v8357_581730264");
  length = 128;
  // 4 marks the end of the list: index 0 is its one entry.
  EXPECT_EQ(hv_conf_get_fw_revision(&module_, 1, out, &length), 4);
  EXPECT_EQ(hv_conf_get_fw_revision(&module_, 2, out, &length), 4);
  // Index 0 starts again; a short destination gets what fits.
  length = 4;
  EXPECT_EQ(hv_conf_get_fw_revision(&module_, 0, out, &length), 0);
  EXPECT_EQ(length, 4);
  EXPECT_EQ(std::string(out, 4), "oper");
}

TEST_F(MasterTest, FeatureMask) {
  // Bit 0x2 is set in all these rows. HQ_ACCESS_TVX_TESSEN removes 0x400, HQ_ACCESS_HEARTBEAT adds
  // 0x4, and dynamic relays add 0x1 unless heartbeat access is set: 0x402 becomes 0x403, but 0x406
  // stays.
  const struct {
    std::uint32_t access;
    int dynamic;
    std::uint32_t mask;
  } cases[] = {
      {0, 0, 0x402},
      {HQ_ACCESS_TVX_TESSEN, 0, 0x2},
      {HQ_ACCESS_HEARTBEAT, 0, 0x406},
      {HQ_ACCESS_HEARTBEAT, 1, 0x406},
      {0, 1, 0x403},
      {HQ_ACCESS_TVX_TESSEN | HQ_ACCESS_HEARTBEAT, 0, 0x6},
  };
  for (const auto& c : cases) {
    hq_access = c.access;
    master_notify_dynamic_relays = c.dynamic;
    EXPECT_EQ(hv_conf_feature_mask(&module_), c.mask) << c.access << " " << c.dynamic;
  }
  // SetUp does not reset this global, so the test does.
  master_notify_dynamic_relays = 0;
}

TEST_F(MasterTest, IdentityTexts) {
  char out[256];
  set_param(PARAM_DOMAIN, "plant-7");
  EXPECT_EQ(hv_conf_get_domain_token(&module_, out), 0);
  EXPECT_STREQ(out, "plant-7");

  set_param(PARAM_NAME, "panel");
  set_param(PARAM_HOSTNAME, "");
  const char* saved = record_.platform.host_name;
  // With the parameter empty and the platform's name gone there is no host name left to show, and
  // the brackets stay empty.
  record_.platform.host_name = nullptr;
  EXPECT_EQ(hv_conf_get_appliance_name(&module_, out), 0);
  EXPECT_STREQ(out, "panel []");
  set_param(PARAM_HOSTNAME, "hmi-4");
  EXPECT_EQ(hv_conf_get_appliance_name(&module_, out), 0);
  EXPECT_STREQ(out, "panel [hmi-4]");
  // The host name goes only while both fit.
  const std::string n245(245, 'n');
  set_param(PARAM_NAME, n245.c_str());
  EXPECT_EQ(hv_conf_get_appliance_name(&module_, out), 0);
  EXPECT_EQ(std::string(out), n245 + " [hmi-4]");
  const std::string n246(246, 'n');
  set_param(PARAM_NAME, n246.c_str());
  EXPECT_EQ(hv_conf_get_appliance_name(&module_, out), 0);
  EXPECT_EQ(std::string(out), n246);
  record_.platform.host_name = const_cast<char*>(saved);
}

}  // namespace
