// A record of the module's calls that the tests watch: the agents' main-loop
// entry points and detaches, the link test script's calls, and whatever a test
// adds itself (the relays' observer, its own stubs). Tests read it to see which
// calls were made, in which order and with which arguments, and clear it
// between steps. Linking this file starts the recording.
#pragma once

#include <cstddef>

// Appends one line (formatted, cut to 255 characters) to the record. Lines
// that no longer fit into the record's 64 KiB are dropped and counted.
void call_record_add(const char* format, ...) __attribute__((format(printf, 1, 2)));

// Copies the record (lines ended by '\n') into out, cut to size - 1 bytes and
// terminated; returns the record's full length.
std::size_t call_record_copy(char* out, std::size_t size);

// Empties the record.
void call_record_clear();

// Number of lines dropped because the record was full.
[[nodiscard]] int call_record_dropped();
