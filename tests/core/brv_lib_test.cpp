// Tests of the support library: the bounded copy, the start-option parser (with
// its debug lines), the path map and its two caches (hits without allocation,
// out-of-memory leaving nothing cached), and the file wrappers, including every
// failing step of the copy-then-remove rename.
#include "core/lib/brv_lib.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdarg>
#include <cstring>
#include <string>
#include <vector>

#include "core/lib/host_api.h"
#include "core/lib/kx_alloc.h"
#include "core/lib/test_hooks.h"
#include "platform/vx/vx.h"
#include "tests/support/test_support.h"

namespace {

// Log lines kept by capture_log in the order they arrive. It is a global because the log hook is a
// plain function pointer and carries no object to write into.
std::vector<std::string> g_log;

// Stores one log call as the level, a space and the formatted text, for example "7 arg[1]: -D105".
// vsnprintf cuts a line at 511 characters instead of running past the buffer.
void capture_log(int level, const char* format, va_list args) {
  char line[512];
  std::vsnprintf(line, sizeof line, format, args);
  g_log.push_back(std::to_string(level) + " " + line);
}

// Publishes a host record whose log hook keeps the lines for the test.
class LogCapture {
 public:
  // The old pointer is saved in the initializer list, before the body replaces it. The lines of an
  // earlier capture are dropped, so a test compares only its own.
  LogCapture() : saved_(KX_brv_api) {
    record_.log.entry = capture_log;
    KX_brv_api = &record_;
    g_log.clear();
  }
  // Without this the global would go on pointing at record_, which dies with this object.
  ~LogCapture() { KX_brv_api = saved_; }

 private:
  // Value-initialized, so every hook except the log entry set in the constructor starts out null
  // or zero.
  HostApi record_{};
  HostApi* saved_;
};

// ---------------------------------------------------------------------------
// Bounded copy
// ---------------------------------------------------------------------------

TEST(StrCpyZ, ReportsWhetherTheSourceWasCut) {
  // size is the room passed to the copy, terminator included, and cut is the expected return
  // value. With size 4, "abcd" leaves "abc" and returns 1, while "abc" fits exactly and returns 0.
  struct Row {
    const char* src;
    std::size_t size;
    const char* out;
    int cut;
  } rows[] = {{"abcd", 4, "abc", 1}, {"abc", 4, "abc", 0}, {"", 1, "", 0},
              {"a", 1, "", 1},       {nullptr, 4, "", 0}};
  for (const Row& r : rows) {
    char buf[8];
    // The fill makes a write past the given size visible. The largest size in the table is 4, so
    // buf[r.size] stays inside the 8 bytes.
    std::memset(buf, '#', sizeof buf);
    EXPECT_EQ(brv_lib_strcpyz(buf, r.src, r.size), r.cut) << (r.src ? r.src : "(null)");
    EXPECT_STREQ(buf, r.out);
    EXPECT_EQ(buf[r.size], '#');
  }
}

// ---------------------------------------------------------------------------
// Start options
// ---------------------------------------------------------------------------

TEST(Options, TheWorkedVector) {
  // Must exist before the parser runs, because the debug lines go through the record it publishes.
  LogCapture log;
  char* argv[] = {const_cast<char*>("brv"), const_cast<char*>("-D105"), const_cast<char*>("-LL8"),
                  const_cast<char*>("-C"),  const_cast<char*>("/x"),    const_cast<char*>("file"),
                  nullptr};
  SdkOptions o;
  // The parser has to set each field itself: a field it left alone would still hold 0x5A bytes and
  // fail the checks below.
  std::memset(&o, 0x5A, sizeof o);
  // The result is the index of the first argument that is not an option or an option's value: brv
  // is 0, -D105 is 1, -LL8 is 2, -C and its value are 3 and 4, so "file" is 5.
  EXPECT_EQ(brv_lib_parse_options(&o, argv), 5);
  // 105 is split in two: 105 % 100 gives the level 5, and being above 100 it also turns the echo
  // value to 100.
  EXPECT_EQ(o.debug_level, 5);
  EXPECT_EQ(o.debug_echo, 100);
  // The number is taken in units of 1024, so 8 becomes 8192. The second L of -LL is what clears
  // the save bit checked next.
  EXPECT_EQ(o.log_cap, 8192);
  EXPECT_EQ(o.log_options & BRV_LOG_OPT_SAVE, 0);
  EXPECT_STREQ(o.config_dir, "/x");
  EXPECT_EQ(o.status_dir, nullptr);
  // A plain argument only ends the parse. The field is filled by -f, as the table in EachOption
  // shows.
  EXPECT_EQ(o.file_name, nullptr);
  EXPECT_EQ(o.quiet, 0);
  EXPECT_EQ(o.reset, 0);
  EXPECT_EQ(o.k_text, nullptr);
  // One line at level 7 for each option. "/x" has none because -C consumed it as its value, and
  // "file" has none because the parse ended there.
  std::vector<std::string> want = {"7 arg[1]: -D105", "7 arg[2]: -LL8", "7 arg[3]: -C"};
  EXPECT_EQ(g_log, want);
}

// One command line with its outcome. result is the index where parsing stopped, counting the
// program name as 0, or -1; expect is compared only when result is not negative.
struct OptionRow {
  std::vector<const char*> args;  // after the program name
  int result;
  SdkOptions expect;
};

// Builds the expected options from the defaults: all zero or null, except the save bit, which is
// set when no option clears it. The callback then changes only the fields its row is about.
SdkOptions with(void (*set)(SdkOptions&)) {
  SdkOptions o{};
  o.log_options = BRV_LOG_OPT_SAVE;
  set(o);
  return o;
}

TEST(Options, EachOption) {
  // Some rows mark limits. -D100 gives level 0 without echo, while -D101 gives level 1 with it.
  // -L99999999999 saturates to INT_MAX rounded down to whole units of 1024, 2097151 * 1024 =
  // 2147482624. -RESETX is not exactly -RESET and so counts as -R. Unknown -x and a bare "-" are
  // skipped, and the -v after "end" is not reached.
  const OptionRow rows[] = {
      {{}, 1, with([](SdkOptions&) {})},
      {{"file"}, 1, with([](SdkOptions&) {})},
      {{"-h"}, -1, with([](SdkOptions&) {})},
      {{"-B", "-H"}, -1, with([](SdkOptions& o) { o.b_flag = 1; })},
      {{"-?"}, -1, with([](SdkOptions&) {})},
      {{"-C"}, -1, with([](SdkOptions&) {})},
      {{"-Cdir", "x"}, 2, with([](SdkOptions& o) { o.config_dir = "dir"; })},
      {{"-S", "/s", "-f", "f.txt", "rest"}, 5,
       with([](SdkOptions& o) { o.status_dir = "/s", o.file_name = "f.txt"; })},
      {{"-D"}, 2, with([](SdkOptions& o) { o.debug_level = 1; })},
      {{"-DD"}, 2, with([](SdkOptions& o) { o.debug_level = 1, o.debug_echo = 100; })},
      {{"-D42"}, 2, with([](SdkOptions& o) { o.debug_level = 42; })},
      {{"-D100"}, 2, with([](SdkOptions& o) { o.debug_level = 0; })},
      {{"-D101"}, 2, with([](SdkOptions& o) { o.debug_level = 1, o.debug_echo = 100; })},
      {{"-DD7"}, 2, with([](SdkOptions& o) { o.debug_level = 7, o.debug_echo = 100; })},
      // A huge level saturates instead of overflowing: INT_MAX % 100.
      {{"-D99999999999999999999"}, 2, with([](SdkOptions& o) { o.debug_level = 47, o.debug_echo = 100; })},
      {{"-L"}, 2, with([](SdkOptions& o) { o.log_cap = -1; })},
      {{"-LL"}, 2, with([](SdkOptions& o) { o.log_cap = -1, o.log_options = 0; })},
      {{"-L4"}, 2, with([](SdkOptions& o) { o.log_cap = 4096; })},
      {{"-L0"}, 2, with([](SdkOptions& o) { o.log_cap = 0; })},
      {{"-L99999999999"}, 2, with([](SdkOptions& o) { o.log_cap = 2147482624; })},
      {{"-RESET"}, 2, with([](SdkOptions& o) { o.reset = 1; })},
      {{"-Rfoo", "-RESETX"}, 3, with([](SdkOptions& o) { o.r_flag = 1; })},
      {{"-q"}, 2, with([](SdkOptions& o) { o.quiet = 1; })},
      {{"-qp"}, 2, with([](SdkOptions& o) { o.quiet = 2; })},
      {{"-qa"}, 2, with([](SdkOptions& o) { o.quiet = 3; })},
      {{"-Kkey=1"}, 2, with([](SdkOptions& o) { o.k_text = "Kkey=1"; })},
      {{"-v", "-Q", "-x", "-", "end", "-v"}, 5,
       with([](SdkOptions& o) { o.v_flag = 1, o.q_flag = 1; })},
  };
  for (const OptionRow& r : rows) {
    // The program name takes index 0, which is why a row without arguments expects 1 and not 0.
    std::vector<char*> argv = {const_cast<char*>("brv")};
    std::string label;
    for (const char* a : r.args) {
      argv.push_back(const_cast<char*>(a));
      label += std::string(a) + " ";
    }
    // The parser gets no count, so the null pointer is the only thing that ends the list.
    argv.push_back(nullptr);
    SdkOptions o;
    std::memset(&o, 0x5A, sizeof o);
    int result = brv_lib_parse_options(&o, argv.data());
    EXPECT_EQ(result, r.result) << label;
    if (r.result < 0) continue;  // what was read before the stop is not promised
    const SdkOptions& e = r.expect;
    EXPECT_EQ(o.quiet, e.quiet) << label;
    EXPECT_EQ(o.debug_level, e.debug_level) << label;
    EXPECT_EQ(o.debug_echo, e.debug_echo) << label;
    EXPECT_EQ(o.q_flag, e.q_flag) << label;
    EXPECT_EQ(o.b_flag, e.b_flag) << label;
    EXPECT_EQ(o.log_options, e.log_options) << label;
    EXPECT_EQ(o.log_cap, e.log_cap) << label;
    // EXPECT_STREQ compares the text and accepts two null pointers as equal, so unset strings
    // match too. The pointers themselves differ, as "-Cdir" yields the part behind the option
    // letter.
    EXPECT_STREQ(o.file_name, e.file_name) << label;
    EXPECT_STREQ(o.config_dir, e.config_dir) << label;
    EXPECT_STREQ(o.status_dir, e.status_dir) << label;
    EXPECT_EQ(o.v_flag, e.v_flag) << label;
    EXPECT_EQ(o.reset, e.reset) << label;
    EXPECT_EQ(o.r_flag, e.r_flag) << label;
    EXPECT_STREQ(o.k_text, e.k_text) << label;
  }
  SdkOptions o;
  // A null argument list is accepted: the result is 0, and the defaults are still written into the
  // uninitialized struct.
  EXPECT_EQ(brv_lib_parse_options(&o, nullptr), 0);
  EXPECT_EQ(o.log_options, BRV_LOG_OPT_SAVE);
  EXPECT_EQ(o.log_cap, 0);
}

// ---------------------------------------------------------------------------
// Path map and caches
// ---------------------------------------------------------------------------

std::string mapped(const char* dir, const char* name, int upper) {
  // The result is a new block owned by the caller. It is copied into a std::string and freed here,
  // so the tests compare plain values.
  char* p = brv_lib_map_file_path(dir, name, upper);
  // A function that returns a value cannot use ASSERT_NE, hence the check and the explicit return
  // after it.
  EXPECT_NE(p, nullptr);
  if (!p) return "";
  EXPECT_TRUE(KX_alloc_test_is_tracked(p));
  std::string s = p;
  KX_free(p);
  return s;
}

TEST(PathMap, FullPaths) {
  // The upper flag changes the name only; the directory keeps its case.
  EXPECT_EQ(mapped("/cfg", "abc.txt", 1), "/cfg/ABC.TXT");
  // A directory of "." or one starting with "./" is left out of the result. ".hidden" below only
  // starts with a dot and is kept.
  EXPECT_EQ(mapped("./x", "abc.txt", 1), "ABC.TXT");
  EXPECT_EQ(mapped(".", "brv.txt", 0), "brv.txt");
  EXPECT_EQ(mapped(nullptr, "brv.txt", 0), "brv.txt");
  EXPECT_EQ(mapped("/Cfg/sub", "Mixed.Txt", 0), "/Cfg/sub/Mixed.Txt");
  EXPECT_EQ(mapped("/sd/brv", "x-y_z.txt", 1), "/sd/brv/X-Y_Z.TXT");
  EXPECT_EQ(mapped("/cfg/", "a", 0), "/cfg//a");
  EXPECT_EQ(mapped(".hidden", "a", 0), ".hidden/a");
  // Cut to 1023 characters, whichever part is long.
  std::string dir(1000, 'd');
  std::string name(100, 'n');
  std::string path = mapped(dir.c_str(), name.c_str(), 1);
  // 1000 characters of directory, one slash and 22 of the name make 1023.
  EXPECT_EQ(path, dir + "/" + std::string(22, 'N'));
  std::string huge(3000, 'h');
  EXPECT_EQ(mapped(huge.c_str(), "a", 0), std::string(1023, 'h'));
  EXPECT_EQ(mapped(nullptr, huge.c_str(), 0), std::string(1023, 'h'));

  // Makes the next allocation fail; the call with 0 below switches this off again, so that later
  // tests are not affected.
  KX_alloc_test_fail_nth(1, false);
  EXPECT_EQ(brv_lib_map_file_path("/cfg", "a", 0), nullptr);
  KX_alloc_test_fail_nth(0, false);
}

TEST(PathMap, CachesMapOncePerName) {
  // A baseline rather than zero, since blocks of other code may be alive when the test starts.
  std::size_t live = KX_alloc_test_live_blocks();
  // With no directory of its own, the setter takes the fallback and returns the directory now in
  // use.
  EXPECT_STREQ(brv_lib_set_config_path(nullptr, "/inst", 0), "/inst");
  const char* a = brv_lib_map_config_path("brv.txt");
  ASSERT_NE(a, nullptr);
  EXPECT_STREQ(a, "/inst/brv.txt");
  std::size_t after_first = KX_alloc_test_live_blocks();
  // Comparing pointers, not text, shows that the cached string itself is handed out again.
  EXPECT_EQ(brv_lib_map_config_path("brv.txt"), a);  // a hit allocates nothing
  EXPECT_EQ(KX_alloc_test_live_blocks(), after_first);
  const char* upper_name = brv_lib_map_config_path("BRV.txt");  // names are case-sensitive
  ASSERT_NE(upper_name, nullptr);
  EXPECT_NE(upper_name, a);
  EXPECT_STREQ(upper_name, "/inst/BRV.txt");
  // Adding a second entry must not move the first, so a pointer obtained earlier stays valid.
  EXPECT_EQ(brv_lib_map_config_path("brv.txt"), a);

  // The status directory follows the configuration directory, or the fallback for ".".
  EXPECT_STREQ(brv_lib_set_status_path(nullptr, "/fb", 0), "/inst");
  EXPECT_STREQ(brv_lib_map_status_path("syslog0.txt"), "/inst/syslog0.txt");
  // "." counts as no directory here and selects the fallback. The upper flag is stored with the
  // directory and shows in the next mapped name.
  EXPECT_STREQ(brv_lib_set_status_path(".", "/fb", 1), "/fb");
  EXPECT_STREQ(brv_lib_map_status_path("syslog0.txt"), "/fb/SYSLOG0.TXT");
  EXPECT_STREQ(brv_lib_set_status_path("/st", "/fb", 0), "/st");
  EXPECT_STREQ(brv_lib_map_status_path("syslog0.txt"), "/st/syslog0.txt");

  // Setting a directory empties its cache; the other cache keeps its entries.
  EXPECT_STREQ(brv_lib_set_config_path(".", "/f2", 1), "/f2");
  EXPECT_STREQ(brv_lib_map_config_path("brv.txt"), "/f2/BRV.TXT");
  // Unlike ".", "./rel" is accepted as a directory and returned as given, yet mapping leaves it
  // out and yields the bare name.
  EXPECT_STREQ(brv_lib_set_config_path("./rel", "/f3", 0), "./rel");
  EXPECT_STREQ(brv_lib_map_config_path("brv.txt"), "brv.txt");
  EXPECT_STREQ(brv_lib_map_status_path("syslog0.txt"), "/st/syslog0.txt");

  brv_lib_map_config_path_destroy();
  brv_lib_map_status_path_destroy();
  // Both destroy calls together must release everything the two caches took since the baseline.
  EXPECT_EQ(KX_alloc_test_live_blocks(), live);
}

TEST(PathMap, OutOfMemoryCachesNothing) {
  std::size_t live = KX_alloc_test_live_blocks();
  brv_lib_set_config_path("/oom", nullptr, 0);
  // An entry takes three blocks (record, name, path); fail each in turn.
  for (long nth = 1; nth <= 3; ++nth) {
    KX_alloc_test_fail_nth(nth, false);
    // The call must also free the blocks it got before the failing one: with nth 3 the record and
    // the name are already allocated.
    EXPECT_EQ(brv_lib_map_config_path("a.txt"), nullptr) << nth;
    KX_alloc_test_fail_nth(0, false);
    EXPECT_EQ(KX_alloc_test_live_blocks(), live) << nth;
  }
  // The same name now maps normally, so the failed attempts left no half-built entry to be found.
  const char* p = brv_lib_map_config_path("a.txt");
  ASSERT_NE(p, nullptr);
  EXPECT_STREQ(p, "/oom/a.txt");
  brv_lib_map_config_path_destroy();
  EXPECT_EQ(KX_alloc_test_live_blocks(), live);
}

// ---------------------------------------------------------------------------
// File wrappers
// ---------------------------------------------------------------------------

class FileWrappers : public ::testing::Test {
 protected:
  // Clears injected failures even when a failed assertion has ended the test early; otherwise the
  // next test would inherit them.
  void TearDown() override { vx_sys_reset(); }
  brv_test::TempDir dir_;
};

TEST_F(FileWrappers, WriteModesCreateTheFileAnewAndAreUnbuffered) {
  std::string path = dir_.file("brv.txt");
  std::string link = dir_.file("old-link");
  brv_test::write_file(path, "old content");
  // A second hard link keeps the old file reachable after path is removed, which tells removing
  // apart from truncating.
  ASSERT_EQ(::link(path.c_str(), link.c_str()), 0);

  std::FILE* f = VXWORKS_fopen(path.c_str(), "w");
  ASSERT_NE(f, nullptr);
  ASSERT_GT(std::fputs("new", f), -1);
  // Unbuffered: the bytes are in the file before any flush or close.
  EXPECT_EQ(brv_test::read_file(path), "new");
  std::fclose(f);
  // Removed first, not truncated: the other name still has the old file.
  EXPECT_EQ(brv_test::read_file(link), "old content");

  f = VXWORKS_fopen(path.c_str(), "a");
  ASSERT_NE(f, nullptr);
  std::fputs("+more", f);
  EXPECT_EQ(brv_test::read_file(path), "new+more");
  std::fclose(f);

  f = VXWORKS_fopen(path.c_str(), "r");
  ASSERT_NE(f, nullptr);
  std::fclose(f);
  EXPECT_EQ(VXWORKS_fopen(dir_.file("missing").c_str(), "r"), nullptr);
  // Creating a file fails too when its parent directory does not exist.
  EXPECT_EQ(VXWORKS_fopen(dir_.file("no/such/dir").c_str(), "w"), nullptr);

  // The file exists and was opened for reading just before, so the null result can only come from
  // the injected failure.
  vx_sys_fail(VX_SYS_FOPEN, EACCES, 0, 1);
  EXPECT_EQ(VXWORKS_fopen(path.c_str(), "r"), nullptr);
}

TEST_F(FileWrappers, Unlink) {
  std::string path = dir_.file("gone.txt");
  brv_test::write_file(path, "x");
  EXPECT_EQ(VXWORKS_unlink(path.c_str()), 0);
  EXPECT_FALSE(brv_test::file_exists(path));
  // The second call finds no file and reports that as -1.
  EXPECT_EQ(VXWORKS_unlink(path.c_str()), -1);
}

TEST_F(FileWrappers, RenameCopiesThenRemoves) {
  std::string from = dir_.file("brv.tmp");
  std::string to = dir_.file("brv.txt");
  std::string payload(100000, 'p');
  brv_test::write_file(from, payload);
  // The target already exists with shorter content, which the copy has to replace completely.
  brv_test::write_file(to, "previous");
  EXPECT_EQ(VXWORKS_rename(from.c_str(), to.c_str()), 0);
  EXPECT_FALSE(brv_test::file_exists(from));
  EXPECT_EQ(brv_test::read_file(to), payload);

  // Onto a name that does not exist yet.
  brv_test::write_file(from, "fresh");
  std::string other = dir_.file("other.txt");
  EXPECT_EQ(VXWORKS_rename(from.c_str(), other.c_str()), 0);
  EXPECT_EQ(brv_test::read_file(other), "fresh");
}

TEST_F(FileWrappers, RenameKeepsTheOldFileWhenAStepFails) {
  std::string from = dir_.file("brv.tmp");
  std::string to = dir_.file("brv.txt");

  // The copy fails on a write: the old file stays.
  brv_test::write_file(from, "data");
  vx_sys_fail(VX_SYS_WRITE, ENOSPC, 0, 1);
  EXPECT_EQ(VXWORKS_rename(from.c_str(), to.c_str()), -1);
  // The injection is cleared before the files are read back, so it cannot disturb the check
  // itself.
  vx_sys_reset();
  EXPECT_EQ(brv_test::read_file(from), "data");

  // The copy fails to create the target.
  vx_sys_fail(VX_SYS_OPEN, EACCES, 1, 1);
  // The failure skips one open, so the source opens normally and the second open, that of the
  // target, fails.
  EXPECT_EQ(VXWORKS_rename(from.c_str(), to.c_str()), -1);
  vx_sys_reset();
  EXPECT_EQ(brv_test::read_file(from), "data");

  // The copy succeeds but the old file cannot be removed: -1, both are there.
  vx_sys_fail(VX_SYS_UNLINK, EACCES, 1, 1);
  // Again one call is let through: the first unlink clears the target and the second is the
  // removal of the source.
  EXPECT_EQ(VXWORKS_rename(from.c_str(), to.c_str()), -1);
  vx_sys_reset();
  EXPECT_EQ(brv_test::read_file(from), "data");
  EXPECT_EQ(brv_test::read_file(to), "data");
}

TEST_F(FileWrappers, RenameNeverDestroysTheTargetWithoutASource) {
  std::string to = dir_.file("chat.log");
  brv_test::write_file(to, "history");
  // A missing source leaves the target alone.
  EXPECT_EQ(VXWORKS_rename(dir_.file("chat.log.cfg").c_str(), to.c_str()), -1);
  EXPECT_EQ(brv_test::read_file(to), "history");
  // The same file under two names is already where it should be.
  EXPECT_EQ(VXWORKS_rename(to.c_str(), to.c_str()), 0);
  // Removing the target before copying would have destroyed the only copy, so the wrapper must
  // notice this case first.
  EXPECT_EQ(brv_test::read_file(to), "history");
  // A different spelling of the same path: comparing the two names as text would not recognise it
  // as the same file.
  std::string dotted = dir_.path() + "/./chat.log";
  EXPECT_EQ(VXWORKS_rename(dotted.c_str(), to.c_str()), 0);
  EXPECT_EQ(brv_test::read_file(to), "history");
  // A directory is not a file to move.
  EXPECT_EQ(VXWORKS_rename(dir_.path().c_str(), to.c_str()), -1);
  EXPECT_EQ(brv_test::read_file(to), "history");
}

}  // namespace
