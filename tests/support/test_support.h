// Small helpers shared by the unit tests: temporary directories, running a
// real peer program (python3, iconv, openssl) with input, and file access.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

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

// A listening TCP socket on 127.0.0.1 on a port the system picks: its
// descriptor (-1 when it cannot be made) and *port.
int listen_loopback(int* port);

}  // namespace brv_test
