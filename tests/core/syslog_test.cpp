// Tests of the system log: the saved file's line format and repeat notes, the
// size cap, the dump selection by maximum bytes, the save of the newest 8192
// bytes to "syslog0.txt" and when nothing is saved, the echo to the error
// stream, the hex dump, and the locale category the log initialisation selects.
#include "core/lib/kx_syslog.h"

#include <gtest/gtest.h>

#include <cctype>
#include <cerrno>
#include <clocale>
#include <cstdlib>
#include <cstring>
#include <locale.h>
#include <sstream>
#include <string>
#include <vector>

#include "core/lib/brv_lib.h"
#include "core/lib/host_api.h"
#include "core/lib/kx_alloc.h"
#include "core/lib/test_hooks.h"
#include "platform/vx/vx.h"
#include "tests/support/test_support.h"

namespace {

std::time_t g_now = 0;
std::time_t fixed_clock() { return g_now; }

struct Seen {
  std::string text;
  std::string level;
  int repeats;
  int remaining;
};

int collect(void* ctx, const LogEntry* e, int remaining) {
  static_cast<std::vector<Seen>*>(ctx)->push_back({e->text, e->level_name, e->repeat_count, remaining});
  return 0;
}

std::vector<std::string> split_lines(const std::string& s) {
  std::vector<std::string> out;
  std::istringstream in(s);
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

class SyslogTest : public ::testing::Test {
 protected:
  void SetUp() override {
    tracked_ = KX_alloc_test_live_blocks();
    brv_lib_set_status_path(dir_.path().c_str(), ".", 0);
    api_.log_options = KX_LOG_OPTION_SAVE;
    ASSERT_EQ(brv_log_initialize(&api_, KX_LOG_DEFAULT_CAP), 0);
    KX_brv_api = &api_;
    g_now = 1709647629;  // Mar 05 14:07:09 UTC
    brv_log_test_set_clock(fixed_clock);
  }
  void TearDown() override {
    logclear();
    brv_lib_set_status_path(".", ".", 0);  // frees the mapped path
    HostApi scratch{};
    brv_log_initialize(&scratch, KX_LOG_DEFAULT_CAP);  // the cap is module-wide
    brv_log_test_set_clock(nullptr);
    KX_brv_api = nullptr;
    KX_debug_level = 0;
    KX_debug_stderr = 0;
    KX_alloc_test_fail_nth(0, false);
    vx_sys_reset();
    EXPECT_EQ(KX_alloc_test_live_blocks(), tracked_) << "log entries leaked";
  }

  std::vector<Seen> dump(int include_debug, int maximum) {
    std::vector<Seen> seen;
    api_.log.dump(&seen, collect, include_debug, maximum);
    return seen;
  }
  std::string saved_path() const { return dir_.file("syslog0.txt"); }
  std::string save() {
    KX_save_syslog();
    return brv_test::read_file(saved_path());
  }

  brv_test::TempDir dir_;
  HostApi api_{};
  std::size_t tracked_ = 0;
};

TEST_F(SyslogTest, InitialisationInstallsTheHooks) {
  EXPECT_EQ(api_.log.entry, logentry);
  EXPECT_EQ(api_.log.dump, logdump);
  EXPECT_EQ(api_.log.clear, logclear);
  EXPECT_EQ(api_.log.open, nullptr);
  EXPECT_EQ(api_.log.close, nullptr);
  KX_openlog();  // empty hooks are skipped
  KX_closelog();
  brv_log_destroy(&api_);

  // A cap below 1 empties the log and leaves nothing to dump or clear; a later
  // cap of 0 keeps that cap.
  KX_syslog(6, "%s", "before");
  ASSERT_EQ(brv_log_test_entries(), 1u);
  HostApi off{};
  ASSERT_EQ(brv_log_initialize(&off, -1), 0);
  EXPECT_EQ(brv_log_test_entries(), 0u);
  EXPECT_NE(off.log.entry, nullptr);
  EXPECT_EQ(off.log.dump, nullptr);
  EXPECT_EQ(off.log.clear, nullptr);
  HostApi still_off{};
  ASSERT_EQ(brv_log_initialize(&still_off, 0), 0);
  EXPECT_EQ(still_off.log.dump, nullptr);
  KX_syslog(6, "%s", "not stored");
  EXPECT_EQ(brv_log_test_entries(), 0u);
  EXPECT_EQ(brv_log_initialize(nullptr, 0), -1);

  // Without a record, or with an empty entry hook, logging does nothing.
  ASSERT_EQ(brv_log_initialize(&api_, KX_LOG_DEFAULT_CAP), 0);
  KX_brv_api = nullptr;
  KX_syslog(3, "%s", "nowhere");
  HostApi empty{};
  KX_brv_api = &empty;
  KX_syslog(3, "%s", "nowhere");
  KX_clearlog();
  KX_brv_api = &api_;
  EXPECT_EQ(brv_log_test_entries(), 0u);
}

TEST_F(SyslogTest, SavedLineFormat) {
  KX_syslog(6, "%s", "hello");
  KX_syslog(3, "disk %d full", 42);
  g_now = 1733043903;  // Dec 01 09:05:03 UTC: day and time keep their zeros
  brv_log_error("%s", "e");
  brv_log_info("%s", "i");
  brv_log_debug("%s", "d");
  KX_syslog(2, "%s", "c");
  KX_syslog(4, "%s", "w");
  KX_syslog(0, "%s", "0");
  KX_syslog(1, "%s", "1");
  KX_syslog(5, "%s", "5");
  KX_syslog(12, "%s", "level modulo 8");
  EXPECT_EQ(save(),
            "Mar 05 14:07:09  info: hello\n"
            "Mar 05 14:07:09  error: disk 42 full\n"
            "Dec 01 09:05:03  error: e\n"
            "Dec 01 09:05:03  info: i\n"
            "Dec 01 09:05:03  debug: d\n"
            "Dec 01 09:05:03  crit: c\n"
            "Dec 01 09:05:03  warn: w\n"
            "Dec 01 09:05:03  emerg: 0\n"
            "Dec 01 09:05:03  alert: 1\n"
            "Dec 01 09:05:03  note: 5\n"
            "Dec 01 09:05:03  warn: level modulo 8\n");
}

TEST_F(SyslogTest, RepeatsOfTheNewestLineAreCounted) {
  struct Case {
    int times;
    const char* ending;
  };
  const Case cases[] = {{1, "\n"}, {2, " [repeated once]\n"}, {3, " [repeated 2 times]\n"}, {10, " [repeated 9 times]\n"}};
  for (const Case& c : cases) {
    for (int i = 0; i < c.times; ++i) {
      g_now += 1;  // a repeat keeps the time of the first line
      KX_syslog(6, "ping x%d", c.times);
    }
  }
  auto seen = dump(1, 0);
  ASSERT_EQ(seen.size(), std::size(cases));
  for (std::size_t i = 0; i < seen.size(); ++i) EXPECT_EQ(seen[i].repeats, cases[i].times - 1);
  const char* stamps[] = {"Mar 05 14:07:10", "Mar 05 14:07:11", "Mar 05 14:07:13", "Mar 05 14:07:16"};
  std::string expected;
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    expected += std::string(stamps[i]) + "  info: ping x" + std::to_string(cases[i].times) + cases[i].ending;
  }
  EXPECT_EQ(save(), expected);
}

TEST_F(SyslogTest, RepeatIgnoresTheLevelButNeedsTheNewestEntry) {
  KX_syslog(6, "%s", "same");
  KX_syslog(3, "%s", "same");  // only length and bytes count
  KX_syslog(7, "%s", "other");
  KX_syslog(6, "%s", "same");  // not the newest any more: a new entry
  KX_syslog(6, "%s", "samf");  // same length, other bytes
  auto seen = dump(1, 0);
  ASSERT_EQ(seen.size(), 4u);
  EXPECT_EQ(seen[0].text, "same");
  EXPECT_EQ(seen[0].level, "info");
  EXPECT_EQ(seen[0].repeats, 1);
  EXPECT_EQ(seen[2].text, "same");
  EXPECT_EQ(seen[2].repeats, 0);
  EXPECT_EQ(seen[3].text, "samf");
}

TEST_F(SyslogTest, CapDropsTheOldestEntries) {
  ASSERT_EQ(brv_log_initialize(&api_, 100), 0);
  // Six lines of 60 bytes; after each, the newest two at most are kept.
  struct Step {
    std::size_t entries;
    long total;
    int oldest;
  };
  const Step steps[] = {{1, 60, 1}, {2, 120, 1}, {2, 120, 2}, {2, 120, 3}, {2, 120, 4}, {2, 120, 5}};
  for (int i = 0; i < 6; ++i) {
    KX_syslog(6, "line %d %053d", i + 1, 0);
    auto seen = dump(1, 0);
    ASSERT_EQ(seen.size(), steps[i].entries) << "after line " << i + 1;
    EXPECT_EQ(seen[0].text.size(), 60u);
    EXPECT_EQ(seen[0].text.substr(0, 7), "line " + std::to_string(steps[i].oldest) + " ");
    EXPECT_EQ(seen.back().text.substr(0, 7), "line " + std::to_string(i + 1) + " ");
    EXPECT_EQ(brv_log_test_total_bytes(), steps[i].total);
  }
}

TEST_F(SyslogTest, EntryLongerThanTheCapIsDroppedByTheNextLine) {
  ASSERT_EQ(brv_log_initialize(&api_, 100), 0);
  KX_syslog(6, "%0150d", 0);  // stored whole: the total was below the cap
  ASSERT_EQ(brv_log_test_entries(), 1u);
  KX_syslog(6, "%s", "next");  // drops the only (newest) entry first
  auto seen = dump(1, 0);
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].text, "next");
  KX_syslog(6, "%s", "after");
  EXPECT_EQ(brv_log_test_entries(), 2u);
  EXPECT_EQ(brv_log_test_total_bytes(), 9);
}

TEST_F(SyslogTest, EmptyTextIsNeverStoredAndLongTextIsCut) {
  KX_syslog(6, "%s", "");
  EXPECT_EQ(brv_log_test_entries(), 0u);
  KX_syslog(6, "%s", "a");
  KX_syslog(6, "%s", "");  // neither stored nor a repeat
  std::string huge(2000, 'x');
  KX_syslog(3, "%s", huge.c_str());
  auto seen = dump(1, 0);
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0].repeats, 0);
  EXPECT_EQ(seen[1].text, std::string(1023, 'x'));
  EXPECT_EQ(brv_log_test_total_bytes(), 1024);
}

TEST_F(SyslogTest, DumpSelectsByMaximumBytes) {
  // Ten entries of ten bytes, the fifth at debug level.
  for (int i = 0; i < 10; ++i) KX_syslog(i == 4 ? 7 : 6, "line-%05d", i);
  struct Case {
    int include_debug, maximum;
    std::vector<int> lines;
    std::vector<int> remaining;  // checked when not empty
  };
  const Case cases[] = {
      {1, 0, {0, 1, 2, 3, 4, 5, 6, 7, 8, 9}, {}},
      {1, -1, {}, {}},
      {1, 30, {6, 7, 8, 9}, {30, 20, 10, 0}},
      {1, 5, {9}, {0}},
      {1, 100, {0, 1, 2, 3, 4, 5, 6, 7, 8, 9}, {90, 80, 70, 60, 50, 40, 30, 20, 10, 0}},
      {0, 0, {0, 1, 2, 3, 5, 6, 7, 8, 9}, {}},
      {0, 55, {5, 6, 7, 8, 9}, {40, 30, 20, 10, 0}},
      {0, 60, {3, 5, 6, 7, 8, 9}, {60, 40, 30, 20, 10, 0}},
  };
  for (const Case& c : cases) {
    auto seen = dump(c.include_debug, c.maximum);
    std::vector<int> lines, remaining;
    for (const Seen& s : seen) {
      lines.push_back(std::atoi(s.text.c_str() + 5));
      remaining.push_back(s.remaining);
    }
    EXPECT_EQ(lines, c.lines) << "debug " << c.include_debug << " max " << c.maximum;
    if (!c.remaining.empty()) {
      EXPECT_EQ(remaining, c.remaining) << "max " << c.maximum;
    }
  }
  // A non-zero result of the function stops the dump.
  int calls = 0;
  api_.log.dump(&calls, [](void* ctx, const LogEntry*, int) { return ++*static_cast<int*>(ctx) == 3 ? 1 : 0; }, 1,
                0);
  EXPECT_EQ(calls, 3);
}

TEST_F(SyslogTest, LinesLoggedDuringADumpAreNotStored) {
  KX_syslog(6, "%s", "one");
  KX_syslog(6, "%s", "two");
  KX_debug_stderr = 100;
  testing::internal::CaptureStderr();
  int calls = 0;
  api_.log.dump(&calls,
                [](void* ctx, const LogEntry* e, int) {
                  ++*static_cast<int*>(ctx);
                  KX_syslog(3, "seen %s", e->text);
                  return 0;
                },
                1, 0);
  std::string echoed = testing::internal::GetCapturedStderr();
  EXPECT_EQ(calls, 2);
  EXPECT_EQ(echoed, "seen one\nseen two\n");
  EXPECT_EQ(brv_log_test_entries(), 2u);
  KX_syslog(6, "%s", "three");  // stored again once the dump is over
  EXPECT_EQ(brv_log_test_entries(), 3u);
}

TEST_F(SyslogTest, SaveKeepsTheNewest8192Bytes) {
  // Uniform lines: a full log of 512 lines of 100 bytes; the entries whose
  // following text is at most 8192 bytes are the newest 82.
  for (int i = 0; i < 600; ++i) KX_syslog(6, "%05d%095d", i, 0);
  ASSERT_EQ(brv_log_test_entries(), 512u);
  ASSERT_EQ(brv_log_test_total_bytes(), 51200);
  auto lines = split_lines(save());
  ASSERT_EQ(lines.size(), 82u);
  EXPECT_EQ(lines.front().substr(0, 28), "Mar 05 14:07:09  info: 00518");
  EXPECT_EQ(lines.back().substr(0, 28), "Mar 05 14:07:09  info: 00599");

  // Lines of many lengths: the file holds a suffix of the log in which the text
  // after the first saved entry is at most 8192 bytes and the whole is more.
  logclear();
  for (int i = 0; i < 400; ++i) KX_syslog(i % 5 == 0 ? 7 : 4, "%04d:%0*d", i, 7 + (i * 37) % 180, 0);
  auto all = dump(1, 0);
  lines = split_lines(save());
  ASSERT_FALSE(lines.empty());
  ASSERT_LE(lines.size(), all.size());
  std::size_t first = all.size() - lines.size();
  long bytes = 0;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    const Seen& s = all[first + i];
    EXPECT_EQ(lines[i], "Mar 05 14:07:09  " + s.level + ": " + s.text);
    bytes += static_cast<long>(s.text.size());
  }
  EXPECT_LE(bytes - static_cast<long>(all[first].text.size()), 8192);
  EXPECT_GT(bytes, 8192);
}

TEST_F(SyslogTest, SaveReplacesAnOldFile) {
  brv_test::write_file(saved_path(), std::string(20000, '#'));
  KX_syslog(6, "%s", "fresh");
  EXPECT_EQ(save(), "Mar 05 14:07:09  info: fresh\n");
}

// A stop on a full disk: the previous log stays whole, and the failure is logged.
TEST_F(SyslogTest, SaveThatCannotBeWrittenKeepsThePreviousFile) {
  const std::string previous = "Mar 04 10:00:00  info: the last run\n";
  for (VxSysCall call : {VX_SYS_FWRITE, VX_SYS_FSYNC, VX_SYS_RENAME}) {
    SCOPED_TRACE(vx_sys_name(call));
    brv_test::write_file(saved_path(), previous);
    logclear();
    for (int i = 0; i < 50; ++i) KX_syslog(6, "line %d of this run", i);
    vx_sys_fail(call, ENOSPC, call == VX_SYS_FWRITE ? 10 : 0, -1);
    KX_save_syslog();
    vx_sys_reset();
    EXPECT_EQ(brv_test::read_file(saved_path()), previous);
    EXPECT_FALSE(brv_test::file_exists(saved_path() + ".tmp"));
    std::vector<Seen> seen = dump(1, 0);
    ASSERT_FALSE(seen.empty());
    EXPECT_EQ(seen.back().text.rfind("Could not write " + saved_path(), 0), 0u) << seen.back().text;
  }
}

TEST_F(SyslogTest, NothingIsSavedWithoutTheOptionRecordOrHook) {
  struct Case {
    const char* what;
    int log_options;
    bool publish;
    bool dump_hook;
    bool fail_open;
  };
  const Case cases[] = {
      {"option bit 0 clear", 2, true, true, false},
      {"no host record", 1, false, true, false},
      {"no dump hook", 1, true, false, false},
      {"file cannot be created", 1, true, true, true},
  };
  KX_syslog(6, "%s", "kept in memory");
  for (const Case& c : cases) {
    HostApi api = api_;
    api.log_options = c.log_options;
    if (!c.dump_hook) api.log.dump = nullptr;
    KX_brv_api = c.publish ? &api : nullptr;
    if (c.fail_open) vx_sys_fail(VX_SYS_OPEN, EACCES, 0, 1);
    KX_save_syslog();
    vx_sys_reset();
    EXPECT_FALSE(brv_test::file_exists(saved_path())) << c.what;
  }
  KX_brv_api = &api_;
  // Only the file that could not be created is reported.
  std::vector<Seen> seen = dump(1, 0);
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[1].text, "Could not create " + saved_path());
  // A status directory that does not exist: nothing written, and said so.
  std::string missing = dir_.file("no/such/dir");
  brv_lib_set_status_path(missing.c_str(), ".", 0);
  KX_save_syslog();
  seen = dump(1, 0);
  ASSERT_EQ(seen.size(), 3u);
  EXPECT_EQ(seen[2].text, "Could not create " + missing + "/syslog0.txt");
}

TEST_F(SyslogTest, OutOfMemoryDropsTheLineButStillEchoesIt) {
  KX_debug_stderr = 100;
  testing::internal::CaptureStderr();
  KX_alloc_test_fail_nth(1, false);
  KX_syslog(3, "%s", "lost");
  KX_alloc_test_fail_nth(0, false);
  KX_syslog(3, "%s", "kept");
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "lost\nkept\n");
  auto seen = dump(1, 0);
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].text, "kept");
}

TEST_F(SyslogTest, EchoFollowsTheDebugLevel) {
  struct Case {
    int echo, debug, level;
    bool shown;
    bool seconds;
  };
  const Case cases[] = {
      {0, 5, 3, false, false},  // echo off
      {100, 0, 3, true, false}, {100, 0, 6, false, false}, {100, 0, 7, false, false},
      {100, 1, 6, true, false}, {100, 1, 7, false, false}, {100, 1, 4, true, false},
      {100, 2, 7, true, true},  {100, 9, 2, true, true},
  };
  for (const Case& c : cases) {
    KX_debug_stderr = c.echo;
    KX_debug_level = c.debug;
    testing::internal::CaptureStderr();
    KX_syslog(c.level, "%s", "text");
    std::string out = testing::internal::GetCapturedStderr();
    std::string where = "echo " + std::to_string(c.echo) + " debug " + std::to_string(c.debug) + " level " +
                        std::to_string(c.level);
    if (!c.shown) {
      EXPECT_EQ(out, "") << where;
    } else if (!c.seconds) {
      EXPECT_EQ(out, "text\n") << where;
    } else {
      // "%6lu: " in front: six columns of blanks and digits, ending in a digit.
      ASSERT_EQ(out.size(), 6u + 7u) << where << ": " << out;
      EXPECT_EQ(out.substr(6), ": text\n") << where;
      EXPECT_NE(std::isdigit(static_cast<unsigned char>(out[5])), 0) << out;
      EXPECT_EQ(out.substr(0, 6).find_first_not_of(" 0123456789"), std::string::npos) << out;
    }
  }
  // Every line is stored, echoed or not (one entry with its repeats).
  auto seen = dump(1, 0);
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].repeats, static_cast<int>(std::size(cases)) - 1);
}

TEST_F(SyslogTest, ClearEmptiesTheLog) {
  KX_syslog(6, "%s", "a");
  KX_syslog(6, "%s", "b");
  KX_clearlog();
  EXPECT_EQ(brv_log_test_entries(), 0u);
  EXPECT_EQ(brv_log_test_total_bytes(), 0);
  KX_syslog(6, "%s", "a");  // not a repeat of anything cleared
  auto seen = dump(1, 0);
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].repeats, 0);
}

TEST_F(SyslogTest, HexDump) {
  std::vector<unsigned char> data;
  for (int c = 0x20; c < 0x60; ++c) data.push_back(static_cast<unsigned char>(c));
  data.push_back(0x7f);
  data.push_back(0x80);
  log_hexdump("pkt", data.data(), static_cast<unsigned>(data.size()));
  auto seen = dump(1, 0);
  ASSERT_EQ(seen.size(), 4u);
  EXPECT_EQ(seen[0].text, "pkt (66)");
  EXPECT_EQ(seen[0].level, "debug");
  std::string hex1, chars1;
  for (int i = 0; i < 32; ++i) {
    char h[4];
    std::snprintf(h, sizeof h, "%02x ", 0x20 + i);
    hex1 += h;
    chars1 += static_cast<char>(0x20 + i);
  }
  EXPECT_EQ(seen[1].text, "0000: " + hex1 + "'" + chars1 + "'");
  EXPECT_EQ(seen[2].text.substr(0, 9), "0020: 40 ");
  EXPECT_EQ(seen[2].text.substr(seen[2].text.size() - 8), "YZ[\\]^_'");
  EXPECT_EQ(seen[3].text, "0040: 7f 80 '..'");

  // At most 256 bytes are shown; without a label there is no length line.
  logclear();
  std::vector<unsigned char> big(300, 'A');
  log_hexdump(nullptr, big.data(), 300);
  seen = dump(1, 0);
  ASSERT_EQ(seen.size(), 8u);
  std::string row;
  for (int i = 0; i < 32; ++i) row += "41 ";
  EXPECT_EQ(seen[0].text, "0000: " + row + "'" + std::string(32, 'A') + "'");
  EXPECT_EQ(seen[7].text, "00e0: " + row + "'" + std::string(32, 'A') + "'");
}

TEST_F(SyslogTest, CollationIsTheOnlyLocaleCategorySelected) {
  // With the environment asking for a UTF-8 locale, the log's initialisation
  // may change the collation but must leave the numeric category (glibc's
  // category 1) alone.
  locale_t probe = newlocale(LC_COLLATE_MASK, "C.UTF-8", nullptr);
  if (probe == nullptr) GTEST_SKIP() << "C.UTF-8 not available";
  freelocale(probe);
  std::string saved_collate = std::setlocale(LC_COLLATE, nullptr);
  std::string saved_numeric = std::setlocale(LC_NUMERIC, nullptr);
  const char* saved_all = std::getenv("LC_ALL");
  std::string saved_all_value = saved_all ? saved_all : "";
  setenv("LC_ALL", "C.UTF-8", 1);
  std::setlocale(LC_NUMERIC, "C");
  std::setlocale(LC_COLLATE, "C");
  ASSERT_EQ(brv_log_initialize(&api_, 0), 0);
  std::string numeric = std::setlocale(LC_NUMERIC, nullptr);
  std::string collate = std::setlocale(LC_COLLATE, nullptr);
  if (saved_all) {
    setenv("LC_ALL", saved_all_value.c_str(), 1);
  } else {
    unsetenv("LC_ALL");
  }
  std::setlocale(LC_NUMERIC, saved_numeric.c_str());
  std::setlocale(LC_COLLATE, saved_collate.c_str());
  EXPECT_EQ(numeric, "C");
  EXPECT_EQ(collate, "C.UTF-8");
}

}  // namespace
