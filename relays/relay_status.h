// The relays' failure list: one line per relay that could not be set up or
// that the central server refused, newest first, for the relay pages.
#pragma once

#include <cstdint>

struct StaticRelay;

struct FailedRelayLine {
  FailedRelayLine* next;
  std::uint8_t type;  // 0 device relay, 1 server relay
  char text[512];     // "serial\t*tag\tmessage\n"
};

// Puts a line at the head of the list: tag "ERROR" when none is given.
void add_failed_status(const StaticRelay* relay, const char* tag, const char* format, ...)
    __attribute__((format(printf, 3, 4)));
// Empties the list (every reconciliation starts afresh).
void relay_reset_failed_status();
// The list, newest first.
[[nodiscard]] const FailedRelayLine* relay_failed_lines();
