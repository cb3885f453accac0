// Replacing a settings file as a whole: the new content goes to a temporary
// file beside the old one, every write is checked, and only a complete, flushed
// file is renamed over the old one. A stop or a full disk in the middle of a
// write therefore leaves the old file as it was, never a shortened one.
//
// Every system call goes through the platform layer, so tests can make any of
// them fail.
#pragma once

#include <cstddef>
#include <cstdio>

struct ReplaceFile {
  std::FILE* stream;  // unbuffered stream on the temporary file, none when closed
  std::FILE* old;     // unless-same mode: the current file, read while the new content matches it
  long matched;       // unless-same mode: bytes of the current file matched so far
  int failed;         // a write has failed: the file will not be committed
  bool secret;
  char path[1024];
  char temp[1040];
};

// Creates the temporary file "<path>.tmp" (mode 0600 with `secret`, else 0644)
// and opens an unbuffered stream on it. 0, or -1 after the error line "Could not
// create %s" with the path.
[[nodiscard]] int replace_file_open(ReplaceFile* f, const char* path, bool secret);

// As replace_file_open, but the file is only replaced when the new content
// differs from what it holds: the writes are compared with the current file
// first, and the temporary file is created at the first difference. A commit of
// the same content touches nothing (flash wear). Without a current file this is
// replace_file_open. The handle the writer passes around is then
// replace_file_handle.
[[nodiscard]] int replace_file_open_unless_same(ReplaceFile* f, const char* path, bool secret);

// The open stream of the file being written: the temporary file, or in
// unless-same mode the current file while nothing differs. None when closed.
[[nodiscard]] std::FILE* replace_file_handle(const ReplaceFile* f);

// Writes all bytes; 0, or -1 (and the file is marked failed).
int replace_file_write(ReplaceFile* f, const void* data, std::size_t length);

// Flushes the file to disk, closes it and renames it over the path. 0, or -1
// after the error line "Could not write %s": the temporary file is removed and
// the old file kept. A file marked failed is never committed.
[[nodiscard]] int replace_file_commit(ReplaceFile* f);

// Closes and removes the temporary file; the old file stays.
void replace_file_discard(ReplaceFile* f);
