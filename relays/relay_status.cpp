// The relays' failure list.
#include "relays/relay_status.h"

#include <cstdarg>
#include <cstdio>

#include "core/kx_alloc.h"
#include "relays/static_relay.h"

namespace {
FailedRelayLine* failed_lines = nullptr;
}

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

void relay_reset_failed_status() {
  while (FailedRelayLine* line = failed_lines) {
    failed_lines = line->next;
    KX_free(line);
  }
}

const FailedRelayLine* relay_failed_lines() { return failed_lines; }
