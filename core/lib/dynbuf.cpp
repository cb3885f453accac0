// The growable byte buffer. Every appending operation first asks the growth
// rule for the current length plus what it appends plus its extra room, then
// writes behind the content; a failed growth leaves the length unchanged.
//
// Memory comes from the C heap and goes back with free(), never through the
// tracked allocator, whose KX_free must only see its own blocks.
#include "core/lib/dynbuf.h"

#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <sys/ioctl.h>

#include "core/lib/test_hooks.h"
#include "platform/vx/vx.h"

namespace {

constexpr std::size_t kFirstBlock = 64;
constexpr int kRefusalLevel = 2;

constinit std::atomic<long> g_heap_fail_countdown{0};

bool heap_fails() {
  long n = g_heap_fail_countdown.load(std::memory_order_relaxed);
  if (n <= 0) return false;
  g_heap_fail_countdown.store(n - 1, std::memory_order_relaxed);
  return n == 1;
}

void* heap_malloc(std::size_t size) { return heap_fails() ? nullptr : std::malloc(size); }
void* heap_calloc(std::size_t n, std::size_t size) { return heap_fails() ? nullptr : std::calloc(n, size); }
void* heap_realloc(void* p, std::size_t size) { return heap_fails() ? nullptr : std::realloc(p, size); }

// a + b + c, or false when the sum does not fit a size_t.
[[nodiscard]] bool add_sizes(std::size_t a, std::size_t b, std::size_t c, std::size_t* out) {
  if (b > SIZE_MAX - a) return false;
  a += b;
  if (c > SIZE_MAX - a) return false;
  *out = a + c;
  return true;
}

// Grows to hold the current content plus `more` bytes; the data or none.
char* grow_by(dynbuf* b, std::size_t more, std::size_t extra) {
  std::size_t need;
  if (!add_sizes(b->length, more, extra, &need)) return nullptr;
  return dynbuf_resize(b, need);
}

}  // namespace

dynbuf* dynbuf_open(const char* name, DynbufLogFn log, std::size_t limit) {
  auto* b = static_cast<dynbuf*>(heap_calloc(1, sizeof(dynbuf)));
  if (b == nullptr) return nullptr;
  b->log = log;
  b->name = name != nullptr ? name : "dynbuf";
  b->limit = limit;
  return b;
}

void dynbuf_close(dynbuf* b) {
  if (b == nullptr) return;
  std::free(b->data);
  std::free(b);
}

void dynbuf_cleanup(dynbuf* b) {
  std::free(b->data);
  b->data = nullptr;
  b->allocated = 0;
  b->length = 0;
}

void dynbuf_reuse(dynbuf* b) { b->length = 0; }

char* dynbuf_resize(dynbuf* b, std::size_t needed) {
  if (b->data == nullptr) {
    std::size_t first = b->limit < kFirstBlock ? b->limit : kFirstBlock;
    if (needed > first) first = needed;
    if (first > b->limit) {
      dynbuf_log(b, kRefusalLevel, "%s: Initial allocation of %zu bytes failed (more than sane limit %zu)",
                 b->name, first, b->limit);
      return nullptr;
    }
    // A zero-byte block (limit 0, nothing needed) still gets a real address.
    b->data = static_cast<char*>(heap_malloc(first != 0 ? first : 1));
    if (b->data == nullptr) return nullptr;
    b->allocated = first;
    return b->data;
  }
  if (b->allocated >= needed) return b->data;
  if (needed > b->limit) {
    dynbuf_log(b, kRefusalLevel, "%s: Increase allocation to %zu bytes failed (more than sane limit %zu)",
               b->name, needed, b->limit);
    dynbuf_cleanup(b);
    return nullptr;
  }
  std::size_t size = b->allocated != 0 ? b->allocated : 1;
  while (size < needed) {
    if (size > b->limit / 2) {  // the next doubling passes the limit (and cannot overflow)
      size = b->limit;
      break;
    }
    size *= 2;
  }
  if (size > b->limit) size = b->limit;
  auto* data = static_cast<char*>(heap_realloc(b->data, size));
  if (data == nullptr) return nullptr;  // the old block and its content stay
  b->data = data;
  b->allocated = size;
  return data;
}

char* dynbuf_access(const dynbuf* b) { return b->data; }
char* dynbuf_access_end(const dynbuf* b) { return b->data + b->length; }
std::size_t dynbuf_len(const dynbuf* b) { return b->length; }
std::size_t dynbuf_freelen(const dynbuf* b) { return b->allocated - b->length; }

char* dynbuf_fgets(dynbuf* b, std::FILE* stream) {
  if (grow_by(b, 0, 1) == nullptr) return nullptr;
  const std::size_t start = b->length;
  bool got = false;
  for (;;) {
    int c = std::fgetc(stream);
    if (c == EOF) break;
    // Room for this character and the terminator; else grow by doubling.
    if (b->length + 2 > b->allocated && dynbuf_resize(b, b->allocated + 1) == nullptr) {
      // Out of memory: the part of the line read so far is not kept, so the
      // content is what it was before the call (a refusal past the limit has
      // dropped the block altogether).
      if (b->data != nullptr) {
        b->length = start;
        b->data[b->length] = '\0';
      }
      return nullptr;
    }
    b->data[b->length++] = static_cast<char>(c);
    got = true;
    if (c == '\n') break;
  }
  b->data[b->length] = '\0';
  return got ? b->data : nullptr;
}

std::size_t dynbuf_sprintf(dynbuf* b, std::size_t bound, const char* format, ...) {
  if (bound == SIZE_MAX || grow_by(b, bound + 1, 0) == nullptr) return 0;
  va_list args;
  va_start(args, format);
  int n = std::vsnprintf(b->data + b->length, bound + 1, format, args);
  va_end(args);
  if (n < 0) {
    b->data[b->length] = '\0';
    return 0;
  }
  std::size_t stored = static_cast<std::size_t>(n) < bound ? static_cast<std::size_t>(n) : bound;
  b->length += stored;
  return stored;
}

char* dynbuf_memcpy(dynbuf* b, const void* bytes, std::size_t count, std::size_t extra) {
  if (grow_by(b, count, extra) == nullptr) return nullptr;
  char* copy = b->data + b->length;
  if (count != 0) std::memcpy(copy, bytes, count);
  b->length += count;
  return copy;
}

int dynbuf_fputc(dynbuf* b, int byte, std::size_t extra) {
  if (grow_by(b, 1, extra) == nullptr) return -1;
  auto c = static_cast<unsigned char>(byte);
  b->data[b->length++] = static_cast<char>(c);
  return c;
}

ssize_t dynbuf_recv(int fd, dynbuf* b, std::size_t size, std::size_t extra, int flags) {
  if (size == 0) {
    int pending = 0;
    if (::ioctl(fd, FIONREAD, &pending) != 0 || pending < 0) return -1;
    size = static_cast<std::size_t>(pending);
  }
  if (grow_by(b, size, extra) == nullptr) return -1;
  ssize_t got = vx_recv(fd, b->data + b->length, size, flags);
  if (got > 0) b->length += static_cast<std::size_t>(got);
  return got;
}

void dynbuf_log(const dynbuf* b, int level, const char* format, ...) {
  if (b->log == nullptr) return;
  va_list args;
  va_start(args, format);
  b->log(level, format, args);
  va_end(args);
}

void dynbuf_test_fail_heap(long n) { g_heap_fail_countdown.store(n > 0 ? n : 0, std::memory_order_relaxed); }
