// The call record of the stand-ins (see journal.h). The module task writes it
// while a test's own thread may read it, hence the lock.
#include "placeholders/journal.h"

#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <mutex>

namespace {
// Keeps a text record in one fixed buffer, where each entry ends in '\n' and the whole stays
// terminated by '\0'. An entry is formatted on the caller's stack first and appended under the
// lock that copying, clearing and the drop count also take.
constexpr std::size_t kJournalSize = 65536;
std::mutex g_lock;
char g_journal[kJournalSize];
std::size_t g_length = 0;
int g_dropped = 0;
}  // namespace

void placeholder_journal_add(const char* format, ...) {
  char line[256];
  va_list args;
  va_start(args, format);
  int n = std::vsnprintf(line, sizeof line, format, args);
  va_end(args);
  if (n < 0) return;
  // vsnprintf returns the uncut length, so a 300-character text must be counted as the 255 that
  // line holds.
  std::size_t len = static_cast<std::size_t>(n) < sizeof line ? static_cast<std::size_t>(n)
                                                              : sizeof line - 1;
  std::lock_guard<std::mutex> guard(g_lock);
  // Leaves room for newline and terminator: at length 65530 a 4-character line fits, a 5-character
  // one is dropped.
  if (g_length + len + 1 >= kJournalSize) {
    ++g_dropped;
    return;
  }
  std::memcpy(g_journal + g_length, line, len);
  g_length += len;
  g_journal[g_length++] = '\n';
  g_journal[g_length] = '\0';
}

std::size_t placeholder_journal_copy(char* out, std::size_t size) {
  std::lock_guard<std::mutex> guard(g_lock);
  // With size 0 nothing is written, and the call only reports the length.
  if (size > 0) {
    std::size_t n = g_length < size - 1 ? g_length : size - 1;
    std::memcpy(out, g_journal, n);
    out[n] = '\0';
  }
  return g_length;
}

void placeholder_journal_clear() {
  std::lock_guard<std::mutex> guard(g_lock);
  g_length = 0;
  g_journal[0] = '\0';
  g_dropped = 0;
}

int placeholder_journal_dropped() {
  std::lock_guard<std::mutex> guard(g_lock);
  return g_dropped;
}
