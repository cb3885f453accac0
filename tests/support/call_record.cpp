// The record of watched calls (see call_record.h). The module task writes it
// while a test's own thread may read it, hence the lock.
#include "tests/support/call_record.h"

#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <mutex>

#include "agents/agent_manager.h"
#include "link/test_hooks.h"

namespace {
constexpr std::size_t kRecordSize = 65536;
std::mutex g_lock;
char g_record[kRecordSize];
std::size_t g_length = 0;
int g_dropped = 0;

void add_line(const char* line) { call_record_add("%s", line); }

// The module's observers report into the record from the start, as the tests
// read calls made before their first clear.
const bool g_watching = [] {
  hq_agent_call_observer = add_line;
  link_test_call_observer = add_line;
  return true;
}();
}  // namespace

void call_record_add(const char* format, ...) {
  char line[256];
  va_list args;
  va_start(args, format);
  int n = std::vsnprintf(line, sizeof line, format, args);
  va_end(args);
  if (n < 0) return;
  std::size_t len = static_cast<std::size_t>(n) < sizeof line ? static_cast<std::size_t>(n)
                                                              : sizeof line - 1;
  std::lock_guard<std::mutex> guard(g_lock);
  if (g_length + len + 1 >= kRecordSize) {
    ++g_dropped;
    return;
  }
  std::memcpy(g_record + g_length, line, len);
  g_length += len;
  g_record[g_length++] = '\n';
  g_record[g_length] = '\0';
}

std::size_t call_record_copy(char* out, std::size_t size) {
  std::lock_guard<std::mutex> guard(g_lock);
  if (size > 0) {
    std::size_t n = g_length < size - 1 ? g_length : size - 1;
    std::memcpy(out, g_record, n);
    out[n] = '\0';
  }
  return g_length;
}

void call_record_clear() {
  std::lock_guard<std::mutex> guard(g_lock);
  g_length = 0;
  g_record[0] = '\0';
  g_dropped = 0;
}

int call_record_dropped() {
  std::lock_guard<std::mutex> guard(g_lock);
  return g_dropped;
}
