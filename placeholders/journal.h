// A record of the calls that the stand-ins of unbuilt subsystems receive, so
// that tests can see which of them the runtime core called, in which order and
// with which arguments. Each stand-in adds one line; tests read and clear the
// record. Nothing in the module reads it.
#pragma once

#include <cstddef>

// Appends one line (formatted, cut to 255 characters) to the record. Lines
// that no longer fit into the record's 64 KiB are dropped and counted.
void placeholder_journal_add(const char* format, ...) __attribute__((format(printf, 1, 2)));

// Copies the record (lines ended by '\n') into out, cut to size - 1 bytes and
// terminated; returns the record's full length.
std::size_t placeholder_journal_copy(char* out, std::size_t size);

// Empties the record.
void placeholder_journal_clear();

// Number of lines dropped because the record was full.
[[nodiscard]] int placeholder_journal_dropped();
