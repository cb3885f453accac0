// The firmware-upgrade package reader and the module-file swap, fed with
// packages that an independent Python builder makes (tests/peers/fwpkg.py):
// every broken variant with its message, whole and streamed in pieces, the
// commit with each of its steps made to fail.
#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "core/brv_api.h"
#include "core/lib/brv_lib.h"
#include "core/brv_sdk.h"
#include "core/host_record.h"
#include "core/lib/kx_syslog.h"
#include "core/test_hooks.h"
#include "core/upgrade.h"
#include "link/test_hooks.h"
#include "tests/support/call_record.h"
#include "link/link.h"
#include "platform/vx/vx.h"
#include "tests/core/module_fixture.h"
#include "tests/support/test_support.h"

namespace {

using brv_test::TempDir;

// Runs the firmware-upgrade reader from start to finish against a temporary module directory. The
// fixture's build() has a package made, feed() takes it through the start, data and done calls,
// and the tests then judge the outcome by the stored log, the event journal and the files left in
// the directory. The directory and the host record are shared by the whole suite, so SetUp has to
// put files, hooks, log and injected failures back before a case; loops over cases call it
// themselves for that reason.
const std::string kOldModule = "the module file that is running now\n";

class UpgradeTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir_ = new TempDir();
    ASSERT_EQ(brv_test::init_module_record(&record_, dir_->path()), 0);
    brv_sdk_load(&record_);
  }
  static void TearDownTestSuite() {
    KX_brv_api = nullptr;
    delete dir_;
  }

  void SetUp() override {
    KX_upgrade_test_reset();
    KX_clearlog();
    call_record_clear();
    link_test_journal_events(true);
    log_event_test_reset();
    vx_sys_reset();
    // The record outlives a single test, so a commit hook or inhibit text set by one test would
    // still act in the next without this fresh set of hooks.
    record_.control = ControlHooks{};
    brv_control_initialize(&record_.control);
    // Puts the old module back and clears both helper files, so that the file checks judge this
    // run and not an earlier one.
    brv_test::write_file(path("brevant.dlm"), kOldModule);
    std::remove(path("brevant.tmp").c_str());
    std::remove(path("brevant.bak").c_str());
  }
  // A failure that was armed but never reached must not hit file calls made after the test.
  void TearDown() override { vx_sys_reset(); }

  static std::string path(const char* name) { return dir_->file(name); }

  // A package from the builder.
  static std::string build(const std::string& variant) {
    const std::string out = dir_->file("pkg-" + variant);
    auto r = brv_test::run_command({brv_test::python(), brv_test::source_dir() + "/tests/peers/fwpkg.py",
                                    "build", variant, out});
    // An ASSERT cannot be used here because it returns without a value; a failed builder is
    // reported and the function goes on to read the output file.
    EXPECT_EQ(r.status, 0) << variant;
    return brv_test::read_file(out);
  }
  static std::string payload() {
    std::string p;
    // Byte i is (7i + 3) mod 256: 3, 10, 17 and so on up to 255 at i = 36, then 6 at i = 37. The
    // builder's module must hold the same 1500 bytes.
    for (int i = 0; i < 1500; ++i) p.push_back(static_cast<char>((i * 7 + 3) & 0xFF));
    return p;
  }

  // Feeds a package in chunks of `chunk` bytes (0: whole) and ends it. Returns
  // the results of the data calls, in order.
  static std::vector<int> feed(const std::string& pkg, std::size_t chunk, std::size_t split = 0) {
    std::vector<int> results;
    UpgradeReader* r = KX_upgrade_firmware_start();
    EXPECT_NE(r, nullptr);
    if (r == nullptr) return results;
    // A split wins over chunk and makes exactly two calls. It must be below the package size, or
    // the second call gets no bytes or a negative length.
    if (split > 0) {
      results.push_back(KX_upgrade_firmware_data(r, pkg.data(), static_cast<int>(split)));
      results.push_back(KX_upgrade_firmware_data(r, pkg.data() + split, static_cast<int>(pkg.size() - split)));
    } else {
      const std::size_t step = chunk == 0 ? pkg.size() : chunk;
      for (std::size_t off = 0; off < pkg.size(); off += step) {
        // The last piece is whatever remains: 250 bytes with a step of 100 go in as 100, 100 and
        // 50. The loop does not stop at a refused piece, so results also show how the reader
        // answers after a failure.
        const std::size_t n = pkg.size() - off < step ? pkg.size() - off : step;
        results.push_back(KX_upgrade_firmware_data(r, pkg.data() + off, static_cast<int>(n)));
      }
    }
    // Called even after a refused piece. A package that is merely cut short can only be recognised
    // here, once no more data can come.
    KX_upgrade_firmware_done(r);
    return results;
  }

  static std::string log() { return brv_test::stored_log(record_); }
  static std::string journal() {
    std::vector<char> buf(65536);
    call_record_copy(buf.data(), buf.size());
    // The buffer starts zero-filled and is returned as a C string, so the text ends at the first
    // NUL.
    return buf.data();
  }
  static bool has(const std::string& text, const std::string& line) {
    // The added newline ties the match to the end of a line but not to its start: a prefix before
    // the message is accepted, further text after it is not.
    return text.find(line + "\n") != std::string::npos;
  }

  static TempDir* dir_;
  static HostApi record_;
};

TempDir* UpgradeTest::dir_ = nullptr;
HostApi UpgradeTest::record_{};

// The full text is required after an install. The refusal checks look only for the start of the
// call, so they also catch event 12 with different text.
constexpr const char* kEvent12 = "log_event_internal(12,oper:V8357_581730264 (v8357_581730264))";

struct Case {
  const char* variant;
  bool installs;
  // Other log lines may appear as well; only the absence of these is an error.
  std::vector<std::string> lines;  // expected log lines
};

TEST_F(UpgradeTest, EveryVariantEndsAsItsChecksSay) {
  // The number after "Upgrade #" or "U" is the entry's place in the package, with skipped entries
  // counted, so a module behind one skipped entry is reported as #2. The refused size 16777217 is
  // 2^24 + 1, one byte more than 16 MiB.
  const std::vector<Case> cases = {
      {"good", true, {"Upgrade #1: brevant.dlm (1500 bytes)", "Restarting in 5 seconds..."}},
      {"good_with_skipped", true, {"Upgrade #2: brevant.dlm (1500 bytes)"}},
      {"skipped_bad_data", true, {"Upgrade #2: brevant.dlm (1500 bytes)"}},
      {"trailing_data", true, {"Upgrade #1: brevant.dlm (1500 bytes)"}},
      {"skipped_header_changed", false, {"Bad packet checksum"}},
      {"bad_magic", false, {"Invalid upgrade file for v8357"}},
      {"bad_product", false, {"Invalid upgrade file for v8357"}},
      {"header_changed", false, {"Invalid upgrade file format"}},
      {"unterminated_build", false, {"Invalid upgrade file format"}},
      {"name_digit", false, {"U1: invalid name: 1brevant.dlm"}},
      {"name_dot_end", false, {"U1: invalid name: brevant."}},
      {"name_unterminated", false, {"U1: invalid name: " + std::string(64, 'b')}},
      {"name_other", true, {"Upgrade #1: a.b-c_1 (1500 bytes)", "Restarting in 5 seconds..."}},
      {"size_too_big", false, {"U1: invalid size: 16777217"}},
      {"bad_entry_checksum", false, {"Upgrade #1: Bad checksum"}},
      {"bad_trailer", false, {"Bad packet checksum"}},
      {"truncated", false, {"Incomplete upgrade file"}},
      {"two_entries", false, {"U2: only one entry can be installed: brevant.dlm"}},
      {"two_names", false, {"U2: only one entry can be installed: notes.txt"}},
      {"no_module", false, {"Upgrade package installs no module file"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.variant);
    // Needed for each variant: once a package is installed, the reader refuses to start again
    // until the state is reset.
    SetUp();
    const std::string pkg = build(c.variant);
    feed(pkg, 0);
    const std::string l = log();
    for (const std::string& line : c.lines) EXPECT_TRUE(has(l, line)) << l;
    // Both helper files must be gone whether the package was installed or refused.
    EXPECT_FALSE(brv_test::file_exists(path("brevant.tmp")));
    EXPECT_FALSE(brv_test::file_exists(path("brevant.bak")));
    if (c.installs) {
      EXPECT_EQ(brv_test::read_file(path("brevant.dlm")), payload());
      EXPECT_NE(journal().find(kEvent12), std::string::npos) << journal();
      EXPECT_EQ(l.find("Firmware upgrade cancelled."), std::string::npos) << l;
    } else {
      EXPECT_EQ(brv_test::read_file(path("brevant.dlm")), kOldModule);
      EXPECT_TRUE(has(l, "Firmware upgrade cancelled.")) << l;
      EXPECT_EQ(journal().find("log_event_internal(12"), std::string::npos);
    }
  }
}

TEST_F(UpgradeTest, StreamedInPiecesReadsLikeOneChunk) {
  for (const char* variant : {"good_with_skipped", "bad_entry_checksum", "skipped_header_changed"}) {
    SCOPED_TRACE(variant);
    const std::string pkg = build(variant);
    SetUp();
    feed(pkg, 0);
    const std::string whole_log = log();
    const std::string whole_module = brv_test::read_file(path("brevant.dlm"));

    // Without this reset the second log would be added to the first and the comparison would fail.
    SetUp();
    std::vector<int> results = feed(pkg, 1);
    EXPECT_EQ(log(), whole_log);
    EXPECT_EQ(brv_test::read_file(path("brevant.dlm")), whole_module);
    // Once failed, every later chunk is refused.
    auto first_zero = std::find(results.begin(), results.end(), 0);
    // If no call returned 0, first_zero is the end and the empty range passes, so the same check
    // serves the good package.
    EXPECT_TRUE(std::all_of(first_zero, results.end(), [](int v) { return v == 0; }));
  }
  // Split into two chunks at every offset (every 13th under emulation).
  const std::string pkg = build("good_with_skipped");
  const std::size_t stride = brv_test::cross_build() ? 13 : 1;
  // Offsets run from 1 to size - 1, so neither piece is empty; with a stride of 13 they are 1, 14,
  // 27 and so on.
  for (std::size_t split = 1; split < pkg.size(); split += stride) {
    SetUp();
    std::vector<int> results = feed(pkg, 0, split);
    ASSERT_EQ(results, (std::vector<int>{1, 1})) << split;
    ASSERT_EQ(brv_test::read_file(path("brevant.dlm")), payload()) << split;
  }
}

TEST_F(UpgradeTest, AfterTheTrailerNothingMoreIsTakenAndTheLoadTakesNoSecondPackage) {
  const std::string pkg = build("trailing_data");
  UpgradeReader* r = KX_upgrade_firmware_start();
  ASSERT_NE(r, nullptr);
  EXPECT_EQ(KX_upgrade_firmware_data(r, pkg.data(), static_cast<int>(pkg.size())), 1);
  // The refusal comes after the trailer was accepted and does not undo it: the done call still
  // installs the module.
  EXPECT_EQ(KX_upgrade_firmware_data(r, "x", 1), 0);
  KX_upgrade_firmware_done(r);
  EXPECT_EQ(brv_test::read_file(path("brevant.dlm")), payload());
  // Starting from -1 shows that the 1 checked below was really written by the status call.
  int colour = -1;
  int restart = -1;
  char text[8];
  brv_get_status(&colour, text, sizeof text, &restart);
  EXPECT_EQ(restart, 1);
  EXPECT_EQ(KX_upgrade_firmware_start(), nullptr);
}

TEST_F(UpgradeTest, InhibitedUpgradeIsRefused) {
  // A non-null text both blocks the start and is quoted in the log as the reason.
  record_.control.upgrade_inhibit = "panel is saving";
  EXPECT_EQ(KX_upgrade_firmware_start(), nullptr);
  EXPECT_TRUE(has(log(), "Firmware upgrade inhibited: panel is saving")) << log();
}

TEST_F(UpgradeTest, WriteErrorCancels) {
  vx_sys_fail(VX_SYS_FWRITE, ENOSPC, 0, 1);
  feed(build("good"), 100);
  const std::string l = log();
  EXPECT_TRUE(has(l, "Upgrade #1: Write error")) << l;
  EXPECT_TRUE(has(l, "Firmware upgrade cancelled.")) << l;
  EXPECT_EQ(brv_test::read_file(path("brevant.dlm")), kOldModule);
  EXPECT_FALSE(brv_test::file_exists(path("brevant.tmp")));
}

// The commit with one of its system calls failing. Up to the complete new
// module file, the previous one stays, nothing is left behind, no event and no
// restart. After it, a helper file that cannot be removed is only logged and
// the upgrade stands.
struct CommitFault {
  VxSysCall call;
  // How many calls of this kind succeed before the failing one. With VX_SYS_UNLINK and 1, removing
  // brevant.dlm works and removing brevant.tmp fails.
  int skip;
  const char* step;
  const char* leftover;  // the file that stays when the upgrade stands; none: it fails
};
// Carries the current case into failing_commit, whose parameters have no place for it.
CommitFault g_fault;
int failing_commit(int handle, const char* version) {
  // Armed inside the hook so that skip counts from the start of the commit; the calls that wrote
  // brevant.tmp while the package was read would otherwise use it up.
  vx_sys_fail(g_fault.call, EIO, g_fault.skip, 1);
  int rc = upgrade_commit(handle, version);
  vx_sys_reset();
  return rc;
}

TEST_F(UpgradeTest, FailedCommitStepsKeepThePreviousModuleUntilTheNewOneIsComplete) {
  // The skip values follow the commit's order: copy the old module to brevant.bak, remove it, copy
  // brevant.tmp to brevant.dlm, then remove both helpers. Write and flush use 1 because the first
  // of each belongs to the backup. A change in the order or number of these calls needs new values
  // here.
  const std::vector<CommitFault> faults = {
      {VX_SYS_OPEN, 0, "read brevant.dlm", nullptr},
      {VX_SYS_OPEN, 1, "create brevant.bak", nullptr},
      {VX_SYS_UNLINK, 0, "remove brevant.dlm", nullptr},
      {VX_SYS_OPEN, 2, "read brevant.tmp", nullptr},
      {VX_SYS_OPEN, 3, "create brevant.dlm", nullptr},
      {VX_SYS_WRITE, 1, "write brevant.dlm", nullptr},
      {VX_SYS_FSYNC, 1, "flush brevant.dlm", nullptr},
      {VX_SYS_UNLINK, 1, "remove brevant.tmp", "brevant.tmp"},
      {VX_SYS_UNLINK, 2, "remove brevant.bak", "brevant.bak"},
  };
  const std::string pkg = build("good");
  for (const CommitFault& f : faults) {
    SCOPED_TRACE(f.step);
    SetUp();
    g_fault = f;
    // Must follow SetUp, which replaces the hooks.
    record_.control.commit = failing_commit;
    feed(pkg, 0);
    const std::string l = log();
    if (f.leftover != nullptr) {
      // Matched only up to the colon, which leaves the system's error text open.
      EXPECT_NE(l.find("Cannot remove " + path(f.leftover) + ": "), std::string::npos) << l;
      EXPECT_TRUE(brv_test::file_exists(path(f.leftover)));
      EXPECT_EQ(l.find("Firmware upgrade failed."), std::string::npos) << l;
      EXPECT_TRUE(has(l, "Restarting in 5 seconds...")) << l;
      EXPECT_NE(journal().find(kEvent12), std::string::npos) << journal();
      EXPECT_EQ(brv_test::read_file(path("brevant.dlm")), payload());
      continue;
    }
    EXPECT_TRUE(has(l, "Firmware upgrade failed.")) << l;
    EXPECT_EQ(l.find("Restarting in"), std::string::npos);
    EXPECT_EQ(journal().find("log_event_internal(12"), std::string::npos);
    // For faults after the removal of brevant.dlm, this shows that the old content was put back,
    // not just left untouched.
    EXPECT_EQ(brv_test::read_file(path("brevant.dlm")), kOldModule);
    EXPECT_FALSE(brv_test::file_exists(path("brevant.tmp")));
    EXPECT_FALSE(brv_test::file_exists(path("brevant.bak")));
    // A failed commit leaves the load open for the next package.
    UpgradeReader* next = KX_upgrade_firmware_start();
    EXPECT_NE(next, nullptr);
    KX_upgrade_firmware_done(next);
  }
}

TEST(UpgradeNames, InstalledEntryNameRules) {
  struct NameCase {
    std::string name;
    bool valid;
  };
  // A name starts with a letter or underscore and may not end in a dot. Refusing the slash keeps
  // the file in the module directory, which is also why two dots inside a name do no harm.
  const std::vector<NameCase> cases = {
      {"a.b-c_1", true}, {"_x", true},   {"brevant.dlm", true}, {"a..b", true},
      {"1brevant", false}, {"a.", false}, {"", false},         {"a b", false},
      {"-a", false},     {".a", false},  {"a/b", false},
  };
  for (const NameCase& c : cases) {
    // The zero fill supplies the terminator after the copied name, so names in the table must be
    // shorter than the field.
    char field[UPGRADE_NAME_SIZE] = {};
    std::memcpy(field, c.name.data(), c.name.size());
    EXPECT_EQ(upgrade_entry_name_valid(field, sizeof field), c.valid) << c.name;
  }
  char full[UPGRADE_NAME_SIZE];
  // Each character is allowed by itself, so only the missing terminator can make this name
  // invalid.
  std::memset(full, 'a', sizeof full);
  EXPECT_FALSE(upgrade_entry_name_valid(full, sizeof full));
}

}  // namespace
