// The byte queue of a socket record: what a non-blocking socket could not take
// at once, kept in order until the socket is writable again. The same type is
// the forward queue in which agent channels keep output for the server link.
//
// The totals are exact at every moment (bytes and blocks), because the
// back-pressure rules read them: the server link counts as backed up by its
// number of queued blocks. Every block and the header come from the tracked
// allocator; the header exists only while something is queued.
#pragma once

#include <cstddef>
#include <cstdint>

struct SocketRecord;

// One queued block. `length` bytes are still unsent; they start `offset` bytes
// into the data area behind this header (a short send advances the offset
// instead of moving the tail forward).
struct WriteQueueElement {
  WriteQueueElement* next;
  std::uint32_t length;
  std::uint32_t offset;

  [[nodiscard]] std::uint8_t* data() {
    return reinterpret_cast<std::uint8_t*>(this + 1) + offset;
  }
};

struct WriteQueue {
  WriteQueueElement* first;
  WriteQueueElement* last;
  std::uint32_t total;  // unsent bytes in all elements
  std::uint32_t count;  // elements
};

// Appends a copy of the bytes as one new element, creating the header on first
// use. 1 appended; 0 when memory ran out, in which case the whole queue (older
// data included) has been freed and *queue is NULL. A length of 0 appends
// nothing and returns 1.
[[nodiscard]] int append_write_queue(WriteQueue** queue, const void* data, std::size_t length);

// Sends the queued elements in order without waiting. 1 when the queue was
// emptied and freed (also for a missing queue); 0 when data remains (a short
// send or would-block); the negative send result on a hard error, with the
// queue left in place. `record` is not used; it names the owner in traces.
[[nodiscard]] int send_write_queue(WriteQueue** queue, int fd, SocketRecord* record);

// Frees every element and the header and sets *queue to NULL.
void flush_write_queue(WriteQueue** queue);
