// Per-request temporary memory of the web pages: blocks a handler may take
// without freeing them, all released by cgi_free_tmp right after the handler.
// Everything is tracked memory.
#pragma once

#include <cstdarg>
#include <cstddef>

// A block of that many bytes; none when memory runs out.
[[nodiscard]] void* cgi_malloc_tmp(std::size_t size);
// A zeroed block of count x size bytes; none when memory runs out or the
// product overflows.
[[nodiscard]] void* cgi_calloc_tmp(std::size_t count, std::size_t size);
// None: as cgi_malloc_tmp. A temporary block: resized, keeping its place in
// the list. None when the resize fails (the old block stays listed) or when the
// block is not a temporary block.
[[nodiscard]] void* cgi_realloc_tmp(void* block, std::size_t size);
// A temporary copy of the text; none for none or when memory runs out.
[[nodiscard]] char* cgi_strdup_tmp(const char* text);
// Formats (at most 15,995 characters) into a temporary block stored in *out;
// the text length, or -1 with *out none when memory runs out.
int cgi_asprintf_tmp(char** out, const char* format, ...) __attribute__((format(printf, 2, 3)));
// Registers a tracked block allocated elsewhere to be freed with the
// temporaries; none is ignored. Returns the block (left unregistered when the
// node cannot be had).
void* cgi_mark_tmp(void* block);
// Frees all temporary blocks, then every marked block.
void cgi_free_tmp();
