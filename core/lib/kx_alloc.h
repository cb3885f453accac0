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
