// The growable byte buffer the module reads configuration lines, builds JSON
// and record-file text and collects web requests and responses with. It grows
// by doubling, refuses to grow past a limit its creator sets, and reports such
// refusals through a log callback under its own name.
//
// Unlike the rest of the module it takes its memory (record and data) from the
// C library's heap directly and gives it back with free(); none of its blocks
// may ever reach KX_free or KX_realloc.
#pragma once

#include <cstdarg>
#include <cstddef>
#include <cstdio>
#include <sys/types.h>

// level, format, argument list (KX_vsyslog fits).
using DynbufLogFn = void (*)(int level, const char* format, va_list args);

struct dynbuf {
  DynbufLogFn log;        // none: refusals are not reported
  const char* name;       // the creator's text, not copied, or "dynbuf"
  char* data;             // none until the first growth
  std::size_t allocated;  // bytes of the block
  std::size_t length;     // bytes in use; never counts a terminator behind them
  std::size_t limit;      // the largest allocation allowed
};

// A new empty buffer, or none when memory runs out.
[[nodiscard]] dynbuf* dynbuf_open(const char* name, DynbufLogFn log, std::size_t limit);
// Frees the data and the record; none is ignored.
void dynbuf_close(dynbuf* b);
// Frees the data; length and allocated become 0, the record stays.
void dynbuf_cleanup(dynbuf* b);
// Length 0; the block is kept for the next content.
void dynbuf_reuse(dynbuf* b);

// Makes sure at least `needed` bytes are allocated and returns the data, or
// none. The first block is the larger of `needed` and min(limit, 64); later
// growth doubles, capped at the limit. A need above the limit is logged at
// level 2 and refused; a refused growth drops the block and its content. When
// the heap is exhausted the old block and its content are kept.
[[nodiscard]] char* dynbuf_resize(dynbuf* b, std::size_t needed);

[[nodiscard]] char* dynbuf_access(const dynbuf* b);
[[nodiscard]] char* dynbuf_access_end(const dynbuf* b);
[[nodiscard]] std::size_t dynbuf_len(const dynbuf* b);
[[nodiscard]] std::size_t dynbuf_freelen(const dynbuf* b);

// Appends one line (up to and including '\n', or to the end of the file) and
// a terminator behind it. Returns the start of the whole content, or none at
// the end of the file when nothing was read, or when the buffer cannot grow:
// past its limit the block and content are dropped; when the heap is exhausted
// the content stays as it was before the call (the line's bytes read so far
// are consumed from the stream but not kept).
char* dynbuf_fgets(dynbuf* b, std::FILE* stream);

// Appends the formatted text, cut to `bound` characters, with a terminator.
// Returns the characters stored, or 0 on failure.
std::size_t dynbuf_sprintf(dynbuf* b, std::size_t bound, const char* format, ...)
    __attribute__((format(printf, 3, 4)));

// Appends `count` bytes (no terminator) with `extra` more bytes of room behind
// them. Returns the copy inside the buffer, or none.
char* dynbuf_memcpy(dynbuf* b, const void* bytes, std::size_t count, std::size_t extra);

// Appends one byte with `extra` more bytes of room. Returns the byte (0-255) or -1.
int dynbuf_fputc(dynbuf* b, int byte, std::size_t extra);

// Receives at most `size` bytes (0: as many as are pending) behind the content,
// with `extra` bytes of room behind them. Returns the recv result (0 at end of
// stream, negative on error), or -1 when the buffer cannot grow or the pending
// count cannot be read.
ssize_t dynbuf_recv(int fd, dynbuf* b, std::size_t size, std::size_t extra, int flags);

// Passes the line to the buffer's log callback when one is set.
void dynbuf_log(const dynbuf* b, int level, const char* format, ...)
    __attribute__((format(printf, 3, 4)));
