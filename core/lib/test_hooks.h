// Test hooks of the library room, for tests, fuzz targets and test tools only:
// they count the tracked heap, inject allocation failures and read the
// in-memory log. The module's own code does not include this header (the test
// runs' heap reports of core/main_loop.cpp apart); the hooks are defined in
// core/lib/kx_alloc.cpp, core/lib/dynbuf.cpp and core/lib/kx_syslog.cpp, which
// include it so that declarations and definitions are checked together.
#pragma once

#include <cstddef>
#include <ctime>

// ---------------------------------------------------------------------------
// Tracked allocator (core/lib/kx_alloc.cpp). Every hook takes the allocator
// mutex.
// ---------------------------------------------------------------------------
// Number of blocks on the tracked list.
[[nodiscard]] std::size_t KX_alloc_test_live_blocks();

// Heap bytes the tracked blocks hold, headers included, as the C library sized
// them (at least what was asked for). The header stays four words, so sizes are
// read from the C library rather than kept per block.
[[nodiscard]] std::size_t KX_alloc_test_live_bytes();

// From now on the nth tracked allocation (KX_malloc, KX_calloc, KX_strdup, or a
// KX_realloc that takes or resizes memory) fails as if the C library had no
// memory; n = 1 is the very next one. With `and_after`, every allocation after
// that fails as well. n <= 0 disarms the hook. Also resets the injected count.
void KX_alloc_test_fail_nth(long n, bool and_after);

// How many allocations the hook has failed since it was last armed.
[[nodiscard]] long KX_alloc_test_injected();

// Payload size of the last allocation or resize handed to the C library.
[[nodiscard]] std::size_t KX_alloc_test_last_size();

// True when a live block handed out by this allocator still carries both guard
// words. Only for blocks this allocator handed out and that are not yet freed.
[[nodiscard]] bool KX_alloc_test_is_tracked(const void* block);

// Called with each tracked block just before its memory goes back to the C
// library (KX_free and the unload sweep), while it can still be inspected.
using KxAllocReleaseProbe = void (*)(const void* block);
void KX_alloc_test_set_release_probe(KxAllocReleaseProbe probe);

// Number of KX_free / KX_realloc calls that met a block without its guard
// words and therefore left it alone.
[[nodiscard]] long KX_alloc_test_guard_faults();

// Size of the header in front of every block (for tests that damage one).
[[nodiscard]] std::size_t KX_alloc_test_header_size();

// The tracked heap of a running module, for end-to-end tests: the blocks on the
// list and the bytes they hold (as KX_alloc_test_live_blocks and
// KX_alloc_test_live_bytes), counted in one walk under one lock, and how many
// of the blocks are entries of the in-memory log (which is capped by its text
// bytes, so its block count moves with the lines logged). The only test hook
// the module file exports (host/brevant.map): brv-host looks it up by name for
// its "heap" command; it is not one of the control functions. 0 when it could
// count, -1 without the allocator mutex.
extern "C" __attribute__((visibility("default"))) int brv_test_hook_heap(unsigned long* blocks,
                                                                         unsigned long* bytes,
                                                                         unsigned long* log_entries);

// ---------------------------------------------------------------------------
// Growable buffers (core/lib/dynbuf.cpp)
// ---------------------------------------------------------------------------
// From now on the nth request of a buffer to the C heap (malloc or
// realloc of data or record) fails; n <= 0 disarms it.
void dynbuf_test_fail_heap(long n);

// ---------------------------------------------------------------------------
// In-memory log (core/lib/kx_syslog.cpp)
// ---------------------------------------------------------------------------
// Replaces the clock that stamps new entries (none restores std::time).
void brv_log_test_set_clock(std::time_t (*now)());
// Entry count and total text bytes of the in-memory log.
[[nodiscard]] std::size_t brv_log_test_entries();
[[nodiscard]] long brv_log_test_total_bytes();
// Entry count of the in-memory log as a counter that any task may read while
// the module task logs (brv_log_test_entries walks the list).
[[nodiscard]] long brv_log_test_live_entries();
