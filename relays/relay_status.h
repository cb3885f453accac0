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

// The traffic counters of a relay, in the order an agent adds them to its own.
struct RelayCounters {
  std::uint32_t connections;
  std::uint32_t failures;
  std::uint32_t tx_packets;
  std::uint32_t rx_packets;
  std::uint64_t tx_bytes;
  std::uint64_t rx_bytes;
};

// The relay's status word into out (room for 16 bytes); *up 1 for the up
// states. The word's length.
int add_relay_status(char* out, const StaticRelay* relay, int* up);
// The status word of a state for messages: without its '*', "???" above the
// last state.
[[nodiscard]] const char* relay_state_word(int state);
// The relay lines for the pages: the request is the text already in out
// ("" all visible relays, "S" or "D" the server or device relays and their
// failed lines). The length written with its NUL; always terminated.
int relay_get_status(char* out, int request_length, int size);
// The status of the relay with that serial (an agent's Carrow relay): its
// counters into *counters, its word into out when given (the word's length,
// else 0); 0 without such a relay.
int get_carrow_relay_status(char* out, const char* key, int* up, RelayCounters* counters);
// The relays' part of the status-icon text, cut to size bytes and always
// terminated; its length, 0 without relays.
int ACM_tray_relay_status(char* out, int size);

// Appends a formatted text at *used within out's size, cutting what does not
// fit; the text stays terminated and *used counts what was written.
void relay_put(char* out, int size, int* used, const char* format, ...) __attribute__((format(printf, 4, 5)));
