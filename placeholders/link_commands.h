// Stand-ins for what the link's operational dispatcher hands on and later
// issues build: the command protocol, the master module's custom logo and the
// event log's acknowledgement. Each has its real name and shape, logs at
// debug level that it is not built yet, and records its call in the
// placeholder journal; the issue that builds it removes it.
#pragma once

#include <cstdint>

struct AcmModule;

// One command chunk for a module: the bytes after the fixed fields, their
// count, the chunk flags and the command id. 0 or the completion result.
// Stand-in: recorded, 0.
int handle_command(AcmModule* module, const std::uint8_t* bytes, int count, std::uint8_t flags,
                   std::uint32_t id);

// The logo the server names in a domain notice (none, 0, 0: removed).
// Stand-in: recorded.
void hq_custom_logo_callback(AcmModule* module, const std::uint8_t* name, int length,
                             std::uint32_t timestamp);

// The server acknowledged the event-log batch in flight. Stand-in: recorded.
void log_event_ack_callback(AcmModule* module);
