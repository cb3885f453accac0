// The tracked allocator. Each block carries a small header with two guard words
// and the links of one circular list anchored in a static sentinel; unloading
// the module walks that list and frees whatever is left.
//
// The header is padded to the platform's maximum alignment, so the caller's
// pointer just behind it keeps the alignment malloc gave the whole block (on a
// 64-bit host two guard words and two pointers would otherwise leave it at 8).
#include "core/lib/kx_alloc.h"

#include <malloc.h>

#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "core/lib/kx_syslog.h"
#include "core/lib/test_hooks.h"
#include "platform/vx/vx.h"

namespace {

constexpr std::uint32_t kGuard1 = 0x3e1fedcb;
constexpr std::uint32_t kGuard2 = 0x7a9b7c5d;
constexpr int kMutexOptions = VX_SEM_Q_PRIORITY | VX_SEM_DELETE_SAFE | VX_SEM_INVERSION_SAFE;

struct alignas(std::max_align_t) BlockHeader {
  std::uint32_t guard1;
  std::uint32_t guard2;
  BlockHeader* prev;
  BlockHeader* next;
};
static_assert(sizeof(BlockHeader) % alignof(std::max_align_t) == 0,
              "the caller's memory must keep malloc's alignment");

// The sentinel has no guard words, which is what stops the unload sweep.
constinit BlockHeader g_sentinel = {0, 0, &g_sentinel, &g_sentinel};
constinit std::atomic<VxSemId> g_mutex{nullptr};

// Test-hook state, changed only under the mutex.
constinit long g_fail_countdown = 0;
constinit bool g_fail_after = false;
constinit bool g_failing = false;
constinit long g_injected = 0;
constinit std::size_t g_last_size = 0;
constinit long g_guard_faults = 0;
constinit KxAllocReleaseProbe g_release_probe = nullptr;

[[nodiscard]] bool ensure_init() {
  if (g_mutex.load(std::memory_order_acquire) != nullptr) return true;
  VxSemId sem = vx_sem_m_create(kMutexOptions);
  if (sem == nullptr) return false;
  VxSemId expected = nullptr;
  if (!g_mutex.compare_exchange_strong(expected, sem, std::memory_order_acq_rel)) {
    vx_sem_delete(sem);  // another task won the race; use its mutex
  }
  return true;
}

// Holds the allocator mutex for a scope. Only built after ensure_init().
class ListLock {
 public:
  ListLock() : sem_(g_mutex.load(std::memory_order_acquire)) { vx_sem_take(sem_, VX_WAIT_FOREVER); }
  ~ListLock() { vx_sem_give(sem_); }
  ListLock(const ListLock&) = delete;
  ListLock& operator=(const ListLock&) = delete;

 private:
  VxSemId sem_;
};

BlockHeader* header_of(void* block) { return static_cast<BlockHeader*>(block) - 1; }
void* block_of(BlockHeader* h) { return h + 1; }

bool guarded(const BlockHeader* h) { return h->guard1 == kGuard1 && h->guard2 == kGuard2; }

void set_guards(BlockHeader* h) {
  h->guard1 = kGuard1;
  h->guard2 = kGuard2;
}

void clear_guards(BlockHeader* h) {
  h->guard1 = 0;
  h->guard2 = 0;
}

void link_tail(BlockHeader* h) {
  h->next = &g_sentinel;
  h->prev = g_sentinel.prev;
  g_sentinel.prev->next = h;
  g_sentinel.prev = h;
}

void unlink(BlockHeader* h) {
  h->prev->next = h->next;
  h->next->prev = h->prev;
  h->prev = nullptr;
  h->next = nullptr;
}

// True when the test hook wants this allocation to fail. Called under the mutex.
bool inject_failure() {
  if (g_failing) {
    ++g_injected;
    return true;
  }
  if (g_fail_countdown <= 0) return false;
  if (--g_fail_countdown > 0) return false;
  ++g_injected;
  g_failing = g_fail_after;
  return true;
}

void release(BlockHeader* h) {
  clear_guards(h);
  if (g_release_probe != nullptr) g_release_probe(block_of(h));
  std::free(h);
}

[[nodiscard]] bool payload_fits(std::size_t size) { return size <= SIZE_MAX - sizeof(BlockHeader); }

}  // namespace

void init_malloc_acct() { (void)ensure_init(); }

void* KX_malloc(std::size_t size) {
  if (!ensure_init() || !payload_fits(size)) return nullptr;
  ListLock lock;
  g_last_size = size;
  auto* h = inject_failure() ? nullptr : static_cast<BlockHeader*>(std::malloc(sizeof(BlockHeader) + size));
  if (h == nullptr) return nullptr;
  set_guards(h);
  link_tail(h);
  return block_of(h);
}

void* KX_calloc(std::size_t count, std::size_t size) {
  if (size >= 3) {
    if (size > SIZE_MAX - 3) return nullptr;
    size = (size + 3) & ~static_cast<std::size_t>(3);
  }
  if (count != 0 && size > SIZE_MAX / count) return nullptr;
  void* block = KX_malloc(count * size);
  if (block != nullptr) std::memset(block, 0, count * size);
  return block;
}

void* KX_realloc(void* block, std::size_t size) {
  if (!ensure_init()) return nullptr;
  if (block == nullptr) return KX_malloc(size);
  if (size == 0) {
    KX_free(block);
    return nullptr;
  }
  if (!payload_fits(size)) return nullptr;
  bool fault = false;
  void* result = nullptr;
  {
    ListLock lock;
    BlockHeader* h = header_of(block);
    if (!guarded(h)) {
      ++g_guard_faults;
      fault = true;
    } else {
      clear_guards(h);
      unlink(h);
      g_last_size = size;
      auto* moved = inject_failure()
                        ? nullptr
                        : static_cast<BlockHeader*>(std::realloc(h, sizeof(BlockHeader) + size));
      // On failure the C library left the old block untouched: track it again.
      BlockHeader* keep = moved != nullptr ? moved : h;
      set_guards(keep);
      link_tail(keep);
      if (moved != nullptr) result = block_of(moved);
    }
  }
  if (fault) KX_syslog(3, "KX_realloc: block %p has no guard words, left alone", block);
  return result;
}

void KX_free(void* block) {
  if (block == nullptr) return;
  // A non-null block that we handed out implies the mutex exists.
  if (g_mutex.load(std::memory_order_acquire) == nullptr) return;
  bool fault = false;
  {
    ListLock lock;
    BlockHeader* h = header_of(block);
    if (!guarded(h)) {
      ++g_guard_faults;
      fault = true;
    } else {
      unlink(h);
      release(h);
    }
  }
  if (fault) KX_syslog(3, "KX_free: block %p has no guard words, left alone", block);
}

char* KX_strdup(const char* text) {
  if (text == nullptr) return nullptr;
  std::size_t len = std::strlen(text);
  auto* copy = static_cast<char*>(KX_malloc(len + 1));
  if (copy != nullptr) std::memcpy(copy, text, len + 1);
  return copy;
}

void free_memory_heap() {
  if (g_mutex.load(std::memory_order_acquire) == nullptr) return;  // nothing was ever allocated
  ListLock lock;
  BlockHeader* h = g_sentinel.prev;
  while (h != &g_sentinel && guarded(h)) {
    BlockHeader* prev = h->prev;
    g_sentinel.prev = prev;
    release(h);
    h = prev;
  }
  g_sentinel.prev = &g_sentinel;
  g_sentinel.next = &g_sentinel;
}

// ---------------------------------------------------------------------------
// Test hooks
// ---------------------------------------------------------------------------

std::size_t KX_alloc_test_live_blocks() {
  if (!ensure_init()) return 0;
  ListLock lock;
  std::size_t n = 0;
  for (const BlockHeader* h = g_sentinel.next; h != &g_sentinel; h = h->next) ++n;
  return n;
}

std::size_t KX_alloc_test_live_bytes() {
  if (!ensure_init()) return 0;
  ListLock lock;
  std::size_t n = 0;
  for (BlockHeader* h = g_sentinel.next; h != &g_sentinel; h = h->next) n += malloc_usable_size(h);
  return n;
}

int brv_test_hook_heap(unsigned long* blocks, unsigned long* bytes, unsigned long* log_entries) {
  if (!ensure_init()) return -1;
  ListLock lock;
  unsigned long n = 0;
  unsigned long size = 0;
  for (BlockHeader* h = g_sentinel.next; h != &g_sentinel; h = h->next) {
    ++n;
    size += malloc_usable_size(h);
  }
  if (blocks != nullptr) *blocks = n;
  if (bytes != nullptr) *bytes = size;
  if (log_entries != nullptr) *log_entries = static_cast<unsigned long>(brv_log_test_live_entries());
  return 0;
}

void KX_alloc_test_fail_nth(long n, bool and_after) {
  if (!ensure_init()) return;
  ListLock lock;
  g_fail_countdown = n > 0 ? n : 0;
  g_fail_after = n > 0 && and_after;
  g_failing = false;
  g_injected = 0;
}

long KX_alloc_test_injected() {
  if (!ensure_init()) return 0;
  ListLock lock;
  return g_injected;
}

std::size_t KX_alloc_test_last_size() {
  if (!ensure_init()) return 0;
  ListLock lock;
  return g_last_size;
}

bool KX_alloc_test_is_tracked(const void* block) {
  if (block == nullptr || !ensure_init()) return false;
  ListLock lock;
  return guarded(static_cast<const BlockHeader*>(block) - 1);
}

void KX_alloc_test_set_release_probe(KxAllocReleaseProbe probe) {
  if (!ensure_init()) return;
  ListLock lock;
  g_release_probe = probe;
}

long KX_alloc_test_guard_faults() {
  if (!ensure_init()) return 0;
  ListLock lock;
  return g_guard_faults;
}

std::size_t KX_alloc_test_header_size() { return sizeof(BlockHeader); }
