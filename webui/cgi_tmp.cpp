// Per-request temporaries (see cgi_tmp.h): one list of blocks that carry a
// link word in front of the caller's bytes, and one list of marked blocks.
#include "webui/cgi_tmp.h"

#include <cstdint>
#include <cstdio>
#include <cstring>

#include "core/lib/kx_alloc.h"
#include "webui/test_hooks.h"

namespace {

// Hands out memory that lives until cgi_free_tmp runs, so a page handler needs no release paths of
// its own. New blocks come from cgi_malloc_tmp, which hangs them at the head of g_blocks; the
// zeroed, copied and formatted ones are built on it. Blocks allocated elsewhere are noted in
// g_marks. Both lists are plain globals without a lock, and a listed block must not be freed by
// its user.
struct TmpHeader {
  TmpHeader* next;
};
// The link sits apart from the block, because a block allocated elsewhere has no room for a
// header.
struct MarkNode {
  MarkNode* next;
  void* block;
};

// The caller's bytes start behind the link word, at the strictest alignment.
constexpr std::size_t kHead =
    (sizeof(TmpHeader) + alignof(std::max_align_t) - 1) / alignof(std::max_align_t) *
    alignof(std::max_align_t);
// Longest text of cgi_asprintf_tmp.
constexpr int kMaxFormatted = 15995;

TmpHeader* g_blocks = nullptr;
MarkNode* g_marks = nullptr;

void* payload(TmpHeader* h) { return reinterpret_cast<unsigned char*>(h) + kHead; }

}  // namespace

void* cgi_malloc_tmp(std::size_t size) {
  // Adding the header to a size near SIZE_MAX would wrap around and yield a block shorter than
  // asked for.
  if (size > SIZE_MAX - kHead) return nullptr;
  auto* h = static_cast<TmpHeader*>(KX_malloc(kHead + size));
  if (h == nullptr) return nullptr;
  h->next = g_blocks;
  g_blocks = h;
  return payload(h);
}

void* cgi_calloc_tmp(std::size_t count, std::size_t size) {
  if (size != 0 && count > SIZE_MAX / size) return nullptr;
  void* p = cgi_malloc_tmp(count * size);
  if (p != nullptr) std::memset(p, 0, count * size);
  return p;
}

void* cgi_realloc_tmp(void* block, std::size_t size) {
  if (block == nullptr) return cgi_malloc_tmp(size);
  if (size > SIZE_MAX - kHead) return nullptr;
  // Only list members are ever dereferenced; a foreign block is just not found.
  for (TmpHeader** pp = &g_blocks; *pp != nullptr; pp = &(*pp)->next) {
    // The caller holds the address behind the header, so payloads are compared, not headers.
    if (payload(*pp) != block) continue;
    // The block may move; its link word moves with the contents, and the pointer that led here is
    // rewritten through pp.
    auto* h = static_cast<TmpHeader*>(KX_realloc(*pp, kHead + size));
    if (h == nullptr) return nullptr;
    *pp = h;
    return payload(h);
  }
  return nullptr;
}

char* cgi_strdup_tmp(const char* text) {
  if (text == nullptr) return nullptr;
  std::size_t n = std::strlen(text);
  auto* p = static_cast<char*>(cgi_malloc_tmp(n + 1));
  if (p != nullptr) std::memcpy(p, text, n + 1);
  return p;
}

int cgi_asprintf_tmp(char** out, const char* format, ...) {
  *out = nullptr;
  va_list args;
  va_start(args, format);
  va_list again;
  // The measuring pass uses up args, so the writing pass needs a copy of its own.
  va_copy(again, args);
  int n = std::vsnprintf(nullptr, 0, format, args);
  va_end(args);
  if (n < 0) {
    va_end(again);
    return -1;
  }
  // A longer text is cut and the cut length returned: 20000 characters give 15995.
  if (n > kMaxFormatted) n = kMaxFormatted;
  auto* p = static_cast<char*>(cgi_malloc_tmp(static_cast<std::size_t>(n) + 1));
  if (p == nullptr) {
    va_end(again);
    return -1;
  }
  std::vsnprintf(p, static_cast<std::size_t>(n) + 1, format, again);
  va_end(again);
  *out = p;
  return n;
}

// A block is freed once for each node, so mark it only once, and never one from cgi_malloc_tmp.
void* cgi_mark_tmp(void* block) {
  if (block == nullptr) return nullptr;
  auto* node = static_cast<MarkNode*>(KX_malloc(sizeof(MarkNode)));
  if (node == nullptr) return block;
  node->block = block;
  node->next = g_marks;
  g_marks = node;
  return block;
}

void cgi_free_tmp() {
  while (g_blocks != nullptr) {
    TmpHeader* next = g_blocks->next;
    KX_free(g_blocks);
    g_blocks = next;
  }
  while (g_marks != nullptr) {
    MarkNode* next = g_marks->next;
    KX_free(g_marks->block);
    KX_free(g_marks);
    g_marks = next;
  }
}

int cgi_tmp_test_count() {
  int n = 0;
  for (TmpHeader* h = g_blocks; h != nullptr; h = h->next) ++n;
  for (MarkNode* m = g_marks; m != nullptr; m = m->next) ++n;
  return n;
}
