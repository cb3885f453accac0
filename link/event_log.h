// The server's event log of the appliance: any part of the agent module
// records an event (start, stop, connects, configuration changes, upgrades,
// chat, relay sessions); it is queued in fixed-size batches and sent to the
// central server one batch at a time, each only after the server has
// acknowledged the one before. Events that do not fit the queue are counted
// and reported to the server as a count.
#pragma once

#include <cstdint>

struct AcmModule;

// Event codes.
inline constexpr int LOG_EVENT_LOST = 0;
inline constexpr int LOG_EVENT_STARTED = 1;
inline constexpr int LOG_EVENT_STOPPING = 2;
inline constexpr int LOG_EVENT_CONNECTED = 3;
inline constexpr int LOG_EVENT_DISCONNECTED = 4;

// Queue limits: events held at a time, record bytes per batch.
inline constexpr int LOG_EVENT_MAX_QUEUED = 100;
inline constexpr int LOG_EVENT_BATCH_BYTES = 3996;
inline constexpr int LOG_EVENT_RECORD_FIXED = 9;
// Room a record block needs in front of it for hq_acm_send_log_events.
inline constexpr int LOG_EVENT_SEND_ROOM = 16;

// Records an event: the text formatted (at most 255 characters; no format
// gives an empty text), the source name at most 255 bytes. 0.
int log_event_internal(int code, const char* source, const char* format, ...)
    __attribute__((format(printf, 3, 4)));

// Formats one record {uptime, code, text length, source length, text,
// source} into out: its length, or -1 when it does not fit size. A text
// length of -1 takes the text's own length.
int hq_acm_format_log_event(std::uint8_t* out, int size, int code, const char* source,
                            int text_length, const char* text);

// Sends the next batch (the one awaiting a resend first) when the link takes
// it: 0, or the failure of the send. Called by the main loop's tick while no
// batch awaits its acknowledgement.
int send_queued_log_event();

// The server acknowledged the batch in flight. 0.
int log_event_ack_callback(AcmModule* module);

// Sends what is queued before the module stops or the link is reset, without
// waiting for acknowledgements; only batches really sent are freed. With the
// final flag an unsendable list is dropped. Sleeps a second once when it
// sent anything.
void flush_event_log(int final_flag);

// Before each new connection: no batch awaits an acknowledgement, no lost
// count is reported, and the queued count is 0 once the list is empty. A
// batch that was sent but not acknowledged is sent again.
void log_event_new_connection();
[[nodiscard]] bool log_event_awaiting_ack();
// No batch in the list (a batch waiting to be sent again is not in it).
[[nodiscard]] bool log_event_queue_empty();

// Sends records (with LOG_EVENT_SEND_ROOM bytes of room in front of them)
// as one batch of the module: 7 when the module's link is not operational or
// not connected, 12 when the server takes no event log, else the transmit
// result.
int hq_acm_send_log_events(AcmModule* module, std::uint8_t* records, int length);

// Sends one event at once, without the queue; as hq_acm_send_log_events.
int hq_acm_log_event(AcmModule* module, int code, const char* source, int text_length,
                     const char* text);
