// The byte queue of a socket record (see write_queue.h): append, send in
// order, drop. Counts and byte totals are kept exact on every path.
#include "core/net/write_queue.h"

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <limits>

#include "core/lib/kx_alloc.h"
#include "platform/vx/vx.h"

int append_write_queue(WriteQueue** queue, const void* data, std::size_t length) {
  if (length == 0) return 1;
  WriteQueue* q = *queue;
  if (q == nullptr) {
    q = static_cast<WriteQueue*>(KX_calloc(1, sizeof(WriteQueue)));
    if (q == nullptr) return 0;
    *queue = q;
  }
  // The totals are 32-bit; a block that would overflow them is treated like
  // memory running out (it cannot happen within a 32-bit address space).
  constexpr std::size_t kMax = std::numeric_limits<std::uint32_t>::max();
  WriteQueueElement* e = nullptr;
  if (length <= kMax - sizeof(WriteQueueElement) && length <= kMax - q->total) {
    e = static_cast<WriteQueueElement*>(KX_malloc(sizeof(WriteQueueElement) + length));
  }
  if (e == nullptr) {
    flush_write_queue(queue);
    return 0;
  }
  e->next = nullptr;
  e->length = static_cast<std::uint32_t>(length);
  e->offset = 0;
  std::memcpy(e->data(), data, length);
  if (q->last != nullptr) {
    q->last->next = e;
  } else {
    q->first = e;
  }
  q->last = e;
  q->total += e->length;
  q->count += 1;
  return 1;
}

int send_write_queue(WriteQueue** queue, int fd, SocketRecord* /*record*/) {
  WriteQueue* q = *queue;
  if (q == nullptr) return 1;
  const int flags = vx_send_flags_nowait();
  while (WriteQueueElement* e = q->first) {
    ssize_t n = vx_send(fd, e->data(), e->length, flags);
    if (n < 0) return vx_errno_would_block(errno) ? 0 : static_cast<int>(n);
    if (n == 0) return 0;
    const auto sent = static_cast<std::uint32_t>(n);
    q->total -= sent;
    if (sent < e->length) {
      e->offset += sent;
      e->length -= sent;
      return 0;
    }
    q->first = e->next;
    if (q->first == nullptr) q->last = nullptr;
    q->count -= 1;
    KX_free(e);
  }
  KX_free(q);
  *queue = nullptr;
  return 1;
}

void flush_write_queue(WriteQueue** queue) {
  WriteQueue* q = *queue;
  if (q == nullptr) return;
  WriteQueueElement* e = q->first;
  while (e != nullptr) {
    WriteQueueElement* next = e->next;
    KX_free(e);
    e = next;
  }
  KX_free(q);
  *queue = nullptr;
}
