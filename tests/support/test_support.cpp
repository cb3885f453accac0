// Helpers shared by the unit tests.
#include "tests/support/test_support.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sstream>
#include <stdexcept>
#include <sys/wait.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "core/lib/host_api.h"

extern char** environ;

namespace brv_test {

TempDir::TempDir() {
  const char* base = std::getenv("TMPDIR");
  std::string tmpl = std::string(base && *base ? base : "/tmp") + "/brvtest.XXXXXX";
  // mkdtemp replaces the X's in place, so it needs a writable, zero-terminated copy.
  std::vector<char> buf(tmpl.begin(), tmpl.end());
  buf.push_back('\0');
  if (!mkdtemp(buf.data())) throw std::runtime_error("mkdtemp failed");
  path_ = buf.data();
}

TempDir::~TempDir() {
  std::error_code ec;
  // The error_code overload keeps a failed removal from throwing out of the destructor.
  std::filesystem::remove_all(path_, ec);
}

// Spawns the child with a pipe on each side, then serves both pipes from one poll loop until the
// child's output ends, and reaps it last. argv needs at least the program name. Returns before the
// loop leave status at -1.
CommandResult run_command(const std::vector<std::string>& argv, std::string_view input) {
  CommandResult result;
  int in_pipe[2], out_pipe[2];
  if (pipe(in_pipe) != 0) return result;
  if (pipe(out_pipe) != 0) {
    close(in_pipe[0]);
    close(in_pipe[1]);
    return result;
  }
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, in_pipe[0], 0);
  posix_spawn_file_actions_adddup2(&fa, out_pipe[1], 1);
  // If the child kept this write end, it would never see the end of its own standard input.
  posix_spawn_file_actions_addclose(&fa, in_pipe[1]);
  posix_spawn_file_actions_addclose(&fa, out_pipe[0]);
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  pid_t pid = -1;
  int rc = posix_spawnp(&pid, args[0], &fa, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  close(in_pipe[0]);
  // The parent's copy must go too, or the read below would never report end of output.
  close(out_pipe[1]);
  if (rc != 0) {
    close(in_pipe[1]);
    close(out_pipe[0]);
    return result;
  }
  // Feed input and drain output together so that neither side blocks.
  std::size_t sent = 0;
  bool in_open = true;
  if (input.empty()) {
    close(in_pipe[1]);
    in_open = false;
  } else {
    // POLLOUT promises only some room. A blocking write of a large input could stall here while
    // the child waits for its output to be drained.
    fcntl(in_pipe[1], F_SETFL, O_NONBLOCK);
  }
  // A child that exits without reading its input then makes write fail with EPIPE instead of
  // killing the test. The setting is process-wide and stays after the return.
  signal(SIGPIPE, SIG_IGN);
  char buf[65536];
  for (;;) {
    pollfd fds[2];
    int n = 0;
    fds[n++] = {out_pipe[0], POLLIN, 0};
    if (in_open) fds[n++] = {in_pipe[1], POLLOUT, 0};
    if (poll(fds, n, -1) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    if (in_open && (fds[1].revents & (POLLOUT | POLLERR | POLLHUP))) {
      ssize_t w = write(in_pipe[1], input.data() + sent, input.size() - sent);
      if (w > 0) sent += static_cast<std::size_t>(w);
      // An error such as EPIPE counts as everything sent, so the pipe is closed just below and no
      // longer polled.
      if (w < 0 && errno != EAGAIN) sent = input.size();
      if (sent == input.size()) {
        close(in_pipe[1]);
        in_open = false;
      }
    }
    // POLLHUP can arrive with data still in the pipe, so reading goes on until read returns 0.
    if (fds[0].revents & (POLLIN | POLLHUP | POLLERR)) {
      ssize_t r = read(out_pipe[0], buf, sizeof buf);
      if (r > 0) {
        result.out.append(buf, static_cast<std::size_t>(r));
      } else if (r == 0 || errno != EINTR) {
        break;
      }
    }
  }
  if (in_open) close(in_pipe[1]);
  close(out_pipe[0]);
  int status = 0;
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  result.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return result;
}

// A variable that is set but empty counts as unset, unlike in cross_build, where being set is
// enough.
static std::string env_or(const char* name, const char* fallback) {
  const char* v = std::getenv(name);
  return v && *v ? v : fallback;
}

std::string python() { return env_or("BRV_PYTHON", "/usr/bin/python3"); }
std::string source_dir() { return env_or("BRV_SOURCE_DIR", "."); }
std::string binary_dir() { return env_or("BRV_BINARY_DIR", "."); }
bool cross_build() { return std::getenv("BRV_CROSS") != nullptr; }

// A file that cannot be opened reads as "", the same as an empty one; file_exists tells them
// apart.
std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

void write_file(const std::string& path, std::string_view data) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(data.data(), static_cast<std::streamsize>(data.size()));
}

bool file_exists(const std::string& path) { return access(path.c_str(), F_OK) == 0; }

std::string to_hex(const void* data, std::size_t len) {
  static const char digits[] = "0123456789abcdef";
  const auto* p = static_cast<const unsigned char*>(data);
  std::string s;
  s.reserve(len * 2);
  for (std::size_t i = 0; i < len; ++i) {
    s.push_back(digits[p[i] >> 4]);
    s.push_back(digits[p[i] & 15]);
  }
  return s;
}

std::string to_hex(std::string_view data) { return to_hex(data.data(), data.size()); }

// Pairs up hex digits, skipping other characters even inside a pair: "4a:4 B" gives 4a 4b. An odd
// last digit is dropped. A "0x" prefix is not understood: its 0 counts as a digit, so "0x41" gives
// the single byte 04.
std::vector<std::uint8_t> from_hex(std::string_view hex) {
  auto nib = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  std::vector<std::uint8_t> out;
  int hi = -1;
  for (char c : hex) {
    int v = nib(c);
    if (v < 0) continue;  // spaces and separators are allowed
    if (hi < 0) {
      hi = v;
    } else {
      out.push_back(static_cast<std::uint8_t>(hi << 4 | v));
      hi = -1;
    }
  }
  return out;
}

std::vector<std::string> g_lines;

void capture_line(int level, const char* format, va_list args) {
  char text[1024];
  // Longer lines are cut to 1023 characters.
  std::vsnprintf(text, sizeof text, format, args);
  g_lines.push_back(std::to_string(level) + " " + text);
}

std::vector<LogLine>& captured_log() {
  // Built on first use, so it is ready even for logging during static initialization.
  static std::vector<LogLine> lines;
  return lines;
}

void capture_log_entry(int level, const char* format, va_list args) {
  char text[4096];
  std::vsnprintf(text, sizeof text, format, args);
  captured_log().push_back({level, text});
}

void use_capturing_host(HostApi* api) {
  *api = HostApi{};
  api->log.entry = capture_log_entry;
  // Only the pointer is kept, so *api must outlive any module call that uses it.
  KX_brv_api = api;
  KX_debug_level = 100;
  captured_log().clear();
}

int count_log(int level, const std::string& text) {
  int n = 0;
  for (const LogLine& l : captured_log()) n += l.level == level && l.text == text;
  return n;
}

int count_log_prefix(int level, const std::string& prefix) {
  int n = 0;
  // rfind from position 0 can match only at the start; an empty prefix counts every line of the
  // level.
  for (const LogLine& l : captured_log()) n += l.level == level && l.text.rfind(prefix, 0) == 0;
  return n;
}

int count_log_holding(const std::string& text) {
  int n = 0;
  for (const LogLine& l : captured_log()) n += l.text.find(text) != std::string::npos;
  return n;
}

std::string stream_output(const std::function<int(std::FILE*)>& print, int* result) {
  char* data = nullptr;
  std::size_t len = 0;
  std::FILE* f = open_memstream(&data, &len);
  *result = print(f);
  // data and len are valid only after a flush or close, so the stream is closed before they are
  // read. The buffer is then the caller's to free.
  std::fclose(f);
  std::string s(data, len);
  std::free(data);
  return s;
}

// Steps the state by a fixed constant and mixes a copy of it, so equal seeds give equal sequences
// on every platform.
std::uint64_t TestRng::next() {
  // splitmix64
  std::uint64_t z = (state_ += 0x9e3779b97f4a7c15ull);
  z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ull;
  z = (z ^ (z >> 27)) * 0x94d049bb133111ebull;
  return z ^ (z >> 31);
}

std::vector<std::uint8_t> TestRng::bytes(std::size_t n) {
  std::vector<std::uint8_t> v(n);
  for (std::size_t i = 0; i < n; i += 8) {
    std::uint64_t r = next();
    // Takes the low byte first whatever the host's byte order. For n = 10 two numbers are drawn
    // and the upper six bytes of the second are discarded, so the next call starts on a fresh
    // number.
    for (std::size_t j = 0; j < 8 && i + j < n; ++j) v[i + j] = static_cast<std::uint8_t>(r >> (8 * j));
  }
  return v;
}

int listen_loopback(int* port) {
  const int fd = socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0) return -1;
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  // The port is still 0 at bind, which lets the system choose; getsockname then writes the chosen
  // one back into a. On failure *port is left untouched.
  if (bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || listen(fd, 4) != 0 ||
      getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
    close(fd);
    return -1;
  }
  *port = ntohs(a.sin_port);
  // The caller owns the descriptor and closes it.
  return fd;
}

}  // namespace brv_test
