// The chat store of the local web UI: short messages that people at the panel
// and remote users leave for each other, kept in "chat.log" in the configuration
// directory and reached only through the chat operations of the host record.
// The file is kept small: before every new message it is cut to its last 4000
// bytes, and a marker stands where older text was dropped.
#pragma once

#include <cstdio>

#include "core/lib/host_api.h"

// Bytes of the old file kept before a new message.
inline constexpr long KX_CHAT_KEEP = 4000;
// Stands behind the kept text when a cut dropped older text (15 bytes).
inline constexpr const char* KX_CHAT_TRUNCATED = "\r\n[truncated]\r\n";

// This platform's six operations, in the order of ChatOps.
extern const ChatOps brv_chat_api;

// Copies the operations into the block; with `migrate`, renames an old
// "chat.log.cfg" to "chat.log" first (chat_migrate). 0.
int brv_chat_initialize(ChatOps* block, int migrate);
// When "chat.log" cannot be opened and a file of the old name exists in the
// configuration directory, renames it to "chat.log". 0 or the rename's result.
int chat_migrate(const char* old_name);

// File size in bytes (0 for an empty file, -1 when there is none); with `age`
// and a non-empty file, the seconds since its last change.
long brv_chat_info(int* age);
// A stream positioned at the offset (at the start for 0 or less, or an offset
// beyond the end), or none.
[[nodiscard]] std::FILE* brv_chat_open(long offset);
// 1 when a line (at most size - 1 bytes) was read, 0 at the end.
int brv_chat_read_line(std::FILE* stream, char* buffer, int size);
// Closes the stream; returns its position before closing.
long brv_chat_close(std::FILE* stream);
// Appends "[first - second]\ntext\n\n" after the kept tail of the file. The new
// file replaces the old one only when it was written completely: on failure the
// old messages stay and the result is 0. Otherwise the new size.
long brv_chat_append(const char* first, const char* second, const char* text);
// Removes the file; the result of the removal.
int brv_chat_delete();
