// Small helpers shared by the unit tests: temporary directories, running a
// real peer program (python3, iconv, openssl) with input, and file access.
#pragma once

#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

struct HostApi;

namespace brv_test {

// A fresh directory under TMPDIR, removed with its contents when destroyed.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::string& path() const { return path_; }
  std::string file(std::string_view name) const { return path_ + "/" + std::string(name); }

 private:
  std::string path_;
};

struct CommandResult {
  int status = -1;      // exit status, or -1 when it could not run / was killed
  std::string out;      // standard output
};

// Runs `argv` (no shell) with `input` on its standard input; standard error
// passes through. The program is looked up on PATH.
CommandResult run_command(const std::vector<std::string>& argv, std::string_view input = {});

// Debian's python3 (BRV_PYTHON from the build), not the first one on PATH.
std::string python();
// The source tree (BRV_SOURCE_DIR) and the build tree (BRV_BINARY_DIR).
std::string source_dir();
std::string binary_dir();
// True in the cross build, whose tests run under qemu.
bool cross_build();

std::string read_file(const std::string& path);
void write_file(const std::string& path, std::string_view data);
bool file_exists(const std::string& path);

std::string to_hex(const void* data, std::size_t len);
std::string to_hex(std::string_view data);
std::vector<std::uint8_t> from_hex(std::string_view hex);

// What print writes to a stream of its own (a memory stream), and print's result in *result.
std::string stream_output(const std::function<int(std::FILE*)>& print, int* result);

// Deterministic pseudo-random bytes for differential tests.
class TestRng {
 public:
  explicit TestRng(std::uint64_t seed) : state_(seed ? seed : 0x9e3779b97f4a7c15ull) {}
  std::uint64_t next();
  std::uint32_t below(std::uint32_t n) { return static_cast<std::uint32_t>(next() % n); }
  std::vector<std::uint8_t> bytes(std::size_t n);

 private:
  std::uint64_t state_;
};

// Log lines each as "LEVEL text", the way capture_line keeps them since the test last cleared
// them (a log entry for a test's host record).
extern std::vector<std::string> g_lines;
void capture_line(int level, const char* format, va_list args);

// A line of the module's log as a host record's log entry gets it.
struct LogLine {
  int level;
  std::string text;
};
// The lines capture_log_entry has got since the test last cleared them.
std::vector<LogLine>& captured_log();
// A log entry for a test's host record: keeps each line in captured_log().
void capture_log_entry(int level, const char* format, va_list args);
// Clears the host record, gives it capture_log_entry, publishes it as the
// module's host record and logs every level (debug level 100), with the
// captured lines cleared.
void use_capturing_host(HostApi* api);
// The captured lines of the level with exactly the text, of the level that start with the
// prefix, and of any level that hold the text.
int count_log(int level, const std::string& text);
int count_log_prefix(int level, const std::string& prefix);
int count_log_holding(const std::string& text);

// A listening TCP socket on 127.0.0.1 on a port the system picks: its
// descriptor (-1 when it cannot be made) and *port.
int listen_loopback(int* port);

}  // namespace brv_test
