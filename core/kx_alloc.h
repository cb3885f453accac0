// The tracked allocator: every block of the agent module is kept on one list so
// that unloading the module can free whatever is left.
#pragma once

#include <cstddef>

void init_malloc_acct();
[[nodiscard]] void* KX_malloc(std::size_t size);
[[nodiscard]] void* KX_calloc(std::size_t count, std::size_t size);
[[nodiscard]] void* KX_realloc(void* block, std::size_t size);
void KX_free(void* block);
[[nodiscard]] char* KX_strdup(const char* text);
void free_memory_heap();
