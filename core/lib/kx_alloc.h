// The tracked allocator: every block of the agent module is kept on one list so
// that unloading the module can free whatever is left. The module lives in the
// panel runtime's address space, where a forgotten block stays lost until the
// panel restarts; the list lets the unload sweep give all of it back.
//
// Ownership rule: only blocks that came from this allocator may be passed to
// KX_free and KX_realloc. The few owners that take memory from the C library
// directly (the growable buffers, the address copy of the IPv4 parser) release
// it with free() themselves. The allocator therefore never reads in front of a
// pointer it did not hand out; the guard words in its header are a consistency
// check of its own blocks, not a way of telling foreign blocks apart.
#pragma once

#include <cstddef>

// Creates the allocator mutex on first use; later calls change nothing (the
// list and the mutex are kept). KX_malloc and KX_realloc call it themselves.
void init_malloc_acct();

// A new tracked block of size bytes, aligned for any object type; none when
// the C library has no memory.
[[nodiscard]] void* KX_malloc(std::size_t size);

// A zeroed tracked block of count x size bytes, where a size of 3 or more is
// first rounded up to a multiple of 4 (sizes 1 and 2 stay); none on failure or
// when the product does not fit a size_t.
[[nodiscard]] void* KX_calloc(std::size_t count, std::size_t size);

// Resizes a tracked block. No block: as KX_malloc. Size 0: frees the block and
// returns none. When the C library cannot resize it, the old block stays valid
// and tracked and the result is none.
[[nodiscard]] void* KX_realloc(void* block, std::size_t size);

// Releases a tracked block; none is ignored. A block whose guard words do not
// hold (an overwritten header) is left alone rather than handed to free().
void KX_free(void* block);

// A tracked copy of the text with its terminator; none on failure or no text.
[[nodiscard]] char* KX_strdup(const char* text);

// Frees every tracked block, newest first, up to the first header whose guard
// words are gone (normally none is left behind). The allocator stays usable.
void free_memory_heap();

// ---------------------------------------------------------------------------
// Test hooks. Not used by the module itself; they let tests count blocks and
// inject allocation failures. Every hook takes the allocator mutex.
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
