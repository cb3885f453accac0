// The relays' status words, the page lines, the status-icon text and the
// failure list.
#include "relays/relay_status.h"

#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "core/lib/kx_alloc.h"
#include "core/lib/kx_strings.h"
#include "core/main_loop.h"
#include "relays/relay_manager.h"
#include "relays/static_relay.h"

namespace {
// Turns the relay table into text for the pages, for an agent's relay and for the status icon. The
// readers skip slots without a serial and take the status word from add_relay_status, which also
// tells whether the relay counts as up. The list builders append through relay_put, so their text
// stays cut to size and terminated. Failures live apart from the table in the linked list that
// starts here: add_failed_status allocates its lines, relay_reset_failed_status frees them, and
// relay_get_status prints them after the relays.
FailedRelayLine* failed_lines = nullptr;
}

// Formats the caller's message into a local buffer first and then joins it with serial and tag, so
// a long text is cut to the line's field. Without memory the failure is simply not listed.
void add_failed_status(const StaticRelay* relay, const char* tag, const char* format, ...) {
  auto* line = static_cast<FailedRelayLine*>(KX_calloc(1, sizeof(FailedRelayLine)));
  if (line == nullptr) return;
  char message[512];
  va_list args;
  va_start(args, format);
  std::vsnprintf(message, sizeof message, format, args);
  va_end(args);
  const int n = std::snprintf(line->text, sizeof line->text, "%s\t*%s\t%s\n", relay->serial != nullptr ? relay->serial : "",
                tag != nullptr ? tag : "ERROR", message);
  if (n < 0) line->text[0] = '\0';
  line->type = relay->type;
  line->next = failed_lines;
  failed_lines = line;
}

// The link is read before its line is freed. Pointers got earlier from relay_failed_lines are dead
// after this call.
void relay_reset_failed_status() {
  while (FailedRelayLine* line = failed_lines) {
    failed_lines = line->next;
    KX_free(line);
  }
}

const FailedRelayLine* relay_failed_lines() { return failed_lines; }

// Advances *used by what was really stored, not by what vsnprintf wanted: with size 16, *used 10
// and a text of 9, *used becomes 15 and out[15] the NUL. Once *used reaches size - 1 further calls
// do nothing, so calls can be chained unchecked.
void relay_put(char* out, int size, int* used, const char* format, ...) {
  if (size <= 0 || *used >= size - 1) return;
  va_list args;
  va_start(args, format);
  const int n = std::vsnprintf(out + *used, static_cast<std::size_t>(size - *used), format, args);
  va_end(args);
  if (n > 0) *used = (*used + n < size - 1) ? *used + n : size - 1;
  out[*used] = '\0';
}

namespace {

// Indexed by state, so it needs RELAY_STATE_LAST + 1 entries in state order. nullptr marks the up
// states 4 and 6, for which add_relay_status writes IDLE or a session count.
constexpr const char* kStateWords[] = {"*DOWN",    "WAIT",     "WAIT",   "*FAILED",  nullptr,   "Creating", nullptr,
                                       "*FAILED",  "*BUSY",    "*BLOCKED", "*DUP",   "*ATTACH", "*HQ DOWN", "*BAD RQ",
                                       "*!SUPP",   "*REFUSED", "*ERROR", "*TIMEOUT", "*UNKNOWN"};

const char* text_or(const char* text, const char* other) {
  return (text != nullptr && text[0] != '\0') ? text : (other != nullptr ? other : "");
}

const char* protocol_name(const StaticRelay* relay) {
  switch (relay->protocol) {
    case RELAY_KIND_UDP:
      return "UDP";
    case RELAY_KIND_BOTH:
      return "TCP/UDP";
    default:
      return "TCP";
  }
}

bool in_use(const StaticRelay* relay) { return relay != nullptr && relay->serial != nullptr; }

}  // namespace

const char* relay_state_word(int state) {
  static const char* const words[] = {"DOWN",   "WAIT", "WAIT",    "FAILED", "",       "Creating", "",
                                      "FAILED", "BUSY", "BLOCKED", "DUP",    "ATTACH", "HQ DOWN",  "BAD RQ",
                                      "!SUPP",  "REFUSED", "ERROR", "TIMEOUT", "UNKNOWN"};
  if (state < 0 || state > RELAY_STATE_LAST) return "???";
  return words[state];
}

int add_relay_status(char* out, const StaticRelay* relay, int* up) {
  int state = relay->state > RELAY_STATE_LAST ? RELAY_STATE_LAST : relay->state;
  const char* word = kStateWords[state];
  // From state 2 on the attach flags override the state's own word: state 4 without
  // RELAY_FLAG_APPROVED shows *ATTACH, or WAIT while the attach is pending. States 0 and 1 keep
  // their words whatever the flags say.
  if (state > 1 && (relay->flags & RELAY_FLAG_ATTACH_PENDING) != 0) {
    word = "WAIT";
  } else if (state > 1 && (relay->flags & RELAY_FLAG_APPROVED) == 0) {
    word = "*ATTACH";
  }
  int used = 0;
  if (word != nullptr) {
    *up = 0;
    relay_put(out, 16, &used, "%s", word);
    return used;
  }
  int sessions = relay->active_sessions;
  // Datagrams have no connection to count, so recent traffic adds one session: with idle_timeout 0
  // and no active session, a datagram 59 ticks ago gives UP:1 and one 60 ticks ago IDLE. The
  // unsigned difference also holds when the tick counter wraps.
  if (relay->kind != RELAY_KIND_TCP && relay->last_datagram != 0) {
    const std::uint32_t timeout = relay->idle_timeout != 0 ? static_cast<std::uint32_t>(relay->idle_timeout) : 60u;
    if (acm_timer_tick - relay->last_datagram < timeout) ++sessions;
  }
  *up = 1;
  if (sessions == 0) {
    relay_put(out, 16, &used, "IDLE");
  } else {
    relay_put(out, 16, &used, "UP:%d", sessions);
  }
  return used;
}

int relay_get_status(char* out, int request_length, int size) {
  if (size <= 0) return 0;
  // The request shares the buffer with the answer, so it must be read before out[0] is cleared.
  const char request = request_length == 1 ? out[0] : '\0';
  int used = 0;
  out[0] = '\0';
  if (request_length == 0) {
    for (int i = 0; i < hq_relay_count; ++i) {
      const StaticRelay* r = hq_relay_table[i];
      if (!in_use(r) || (r->flags & RELAY_FLAG_HIDDEN) != 0) continue;
      if (size - used < 250) break;
      char word[16];
      int up = 0;
      add_relay_status(word, r, &up);
      char address[300];
      const bool remote = r->remote_text != nullptr && std::strcmp(r->remote_text, "0.0.0.0:0") != 0;
      if (remote) {
        if (std::snprintf(address, sizeof address, "%s (%s)", r->remote_text, protocol_name(r)) < 0) address[0] = '\0';
      } else {
        zstrncpy(address, protocol_name(r), sizeof address);
      }
      relay_put(out, size, &used, "%s\t%s\t%s\t%s\t%s\t%s", word, text_or(r->name, nullptr), r->serial, address,
                r->type == RELAY_TYPE_SERVER ? "&#9664;" : "&#9654;", text_or(r->local_text, nullptr));
      if (up != 0) {
        relay_put(out, size, &used, "\t%lu\t%lu\t%s\t%s\t%s\t%s", static_cast<unsigned long>(r->connections),
                  static_cast<unsigned long>(r->failures), ull2a_ksep(r->tx_packets), ull2a_ksep(r->rx_packets),
                  ull2a_ksep(r->tx_bytes), ull2a_ksep(r->rx_bytes));
      }
      relay_put(out, size, &used, "\n");
    }
  } else if (request == 'S' || request == 'D') {
    const std::uint8_t type = request == 'S' ? RELAY_TYPE_SERVER : RELAY_TYPE_DEVICE;
    for (int i = 0; i < hq_relay_count; ++i) {
      const StaticRelay* r = hq_relay_table[i];
      if (!in_use(r) || r->type != type) continue;
      if (size - used < 100) break;
      char word[16];
      int up = 0;
      add_relay_status(word, r, &up);
      relay_put(out, size, &used, "%s\t%s\n", r->serial, word);
    }
    for (const FailedRelayLine* line = failed_lines; line != nullptr; line = line->next) {
      if (line->type != type) continue;
      const int n = static_cast<int>(std::strlen(line->text));
      // A failed line is added whole or not at all: with 400 bytes left, a line of 389 goes in and
      // one of 390 ends the list.
      if (size - used - n <= 10) break;
      relay_put(out, size, &used, "%s", line->text);
    }
  }
  return used + 1;
}

// The counters are filled before out is looked at, so a null out fetches them alone and leaves *up
// as it was. A null key matches no relay.
int get_carrow_relay_status(char* out, const char* key, int* up, RelayCounters* counters) {
  for (int i = 0; i < hq_relay_count; ++i) {
    const StaticRelay* r = hq_relay_table[i];
    if (!in_use(r) || key == nullptr || std::strcmp(r->serial, key) != 0) continue;
    if (counters != nullptr) {
      *counters = RelayCounters{r->connections, r->failures, r->tx_packets, r->rx_packets, r->tx_bytes, r->rx_bytes};
    }
    int ignored = 0;
    if (out == nullptr) return 0;
    return add_relay_status(out, r, up != nullptr ? up : &ignored);
  }
  return 0;
}

int ACM_tray_relay_status(char* out, int size) {
  if (hq_relay_count == 0 || size <= 0) return 0;
  int used = 0;
  out[0] = '\0';
  relay_put(out, size, &used, "\nCorrano Relay%s:", hq_relay_count >= 2 ? "s" : "");
  for (int i = 0; i < hq_relay_count; ++i) {
    const StaticRelay* r = hq_relay_table[i];
    if (!in_use(r)) continue;
    const char* remote = text_or(r->remote_text, r->local_text);
    const char* local = text_or(r->local_text, r->remote_text);
    if (r->type == RELAY_TYPE_DEVICE) {
      relay_put(out, size, &used, "\n* %s %s -> %s", r->serial, remote, local);
    } else {
      relay_put(out, size, &used, "\n  %s <- %s", local, remote);
    }
    char word[16];
    int up = 0;
    add_relay_status(word, r, &up);
    if (up != 0) {
      relay_put(out, size, &used, " (%s)", word);
      if (r->connections != 0 || r->failures != 0) {
        relay_put(out, size, &used, "\n   OK: %lu  Fail: %lu  Tx: %s (%s)  Rx: %s (%s)",
                  static_cast<unsigned long>(r->connections), static_cast<unsigned long>(r->failures),
                  ull2a_ksep(r->tx_packets), ull2a_ksep(r->tx_bytes), ull2a_ksep(r->rx_packets), ull2a_ksep(r->rx_bytes));
      }
    } else {
      // The icon text drops the word's leading star, so *BUSY reads "Failed: BUSY".
      relay_put(out, size, &used, "\n  Failed: %s", word[0] == '*' ? word + 1 : word);
    }
  }
  relay_put(out, size, &used, "\n");
  return used;
}
