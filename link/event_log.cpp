// The event-log queue (see event_log.h). Records are packed into batches from
// the tracked allocator; the batch last taken for sending stays as the
// pending batch until the server acknowledges it, so that at most one batch
// is in flight and a batch sent on a link that then dropped goes out again
// on the next connection.
#include "link/event_log.h"

#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "core/lib/kx_alloc.h"
#include "core/lib/kx_syslog.h"
#include "link/acm_connect.h"
#include "link/acm_handshake.h"
#include "link/acm_message.h"
#include "link/acm_module.h"
#include "link/hq_conf.h"
#include "link/hq_net.h"
#include "link/test_hooks.h"
#include "platform/vx/vx.h"

namespace {

// One node of the send queue. Records are appended to the batch at g_tail and batches are taken
// for sending at g_head. Each batch has a single owner: it is either in the list or held by
// g_pending, and whoever removes it from there frees it with KX_free or files it in the other
// place.
struct Batch {
  Batch* next;
  int used;
  // Records vary in length, so their number cannot be worked out from the used bytes. It is kept
  // because g_queued and g_lost count records, not bytes.
  int count;
  std::uint8_t records[LOG_EVENT_BATCH_BYTES];
};

constexpr int kTextBuffer = 256;
constexpr int kRecordBuffer = 4096;
constexpr int kLostRecordRoom = 100;
constexpr int kSingleBuffer = 8192;

Batch* g_head = nullptr;
Batch* g_tail = nullptr;
// Records in the list; those of the pending batch are already subtracted. The value
// LOG_EVENT_MAX_QUEUED with an empty list makes do_log_event count new events as lost instead of
// queueing them.
int g_queued = 0;
int g_lost = 0;
Batch* g_pending = nullptr;
// Set while the pending batch counts as in flight. A pending batch with this flag clear is one
// that still has to be sent again.
bool g_awaiting = false;
// The part of g_lost that the batch in flight has told the server about. Only this part is
// subtracted at the acknowledgement, so events lost in the meantime are still reported later.
int g_reported_lost = 0;
int g_flush_sleep = 1;

std::uint8_t g_record[kRecordBuffer];
// The records start behind ACM_ROOM_FRONT and LOG_EVENT_SEND_ROOM, so the message header can be
// written in front of them without moving them. The kLostRecordRoom bytes behind a full batch
// leave space for the lost-count record.
std::uint8_t g_send[LOG_EVENT_SEND_ROOM + ACM_ROOM_FRONT + LOG_EVENT_BATCH_BYTES + kLostRecordRoom +
                    ACM_ROOM_BACK];
std::uint8_t g_single[ACM_ROOM_FRONT + LOG_EVENT_SEND_ROOM + kSingleBuffer + ACM_ROOM_BACK];

LogEventTestObserver g_observer = nullptr;
const LogEventTestScript* g_script = nullptr;

// Lowest byte first, whatever the host's byte order: 0x0102 in 2 bytes becomes 02 01. Higher bytes
// that do not fit are cut off.
void put_le(std::uint8_t* p, std::uint32_t v, int bytes) {
  for (int i = 0; i < bytes; ++i) p[i] = static_cast<std::uint8_t>(v >> (8 * i));
}

void free_list() {
  while (g_head != nullptr) {
    Batch* next = g_head->next;
    KX_free(g_head);
    g_head = next;
  }
  g_tail = nullptr;
  g_queued = 0;
}

void drop_pending() {
  KX_free(g_pending);
  g_pending = nullptr;
  g_awaiting = false;
  g_reported_lost = 0;
}

// Takes the batch to send (the pending one first), sends it and files it by
// the outcome. *sent gets the send's own result; the return value is the
// queue's result (7 and 12 are handled here and give 0).
int send_next(int* sent) {
  // -1 stands for "nothing was tried". flush_event_log depends on it: with no master module the
  // list stays as it is, and a result of 0 here would keep its loop running forever.
  if (sent != nullptr) *sent = -1;
  if (acm_master_module == nullptr) return 0;
  Batch* b = g_pending;
  if (b == nullptr) {
    b = g_head;
    if (b == nullptr) return 0;
    g_head = b->next;
    b->next = nullptr;
    g_queued -= b->count;
    if (g_head == nullptr) {
      g_tail = nullptr;
      g_queued = 0;
    }
  }
  std::uint8_t* records = g_send + ACM_ROOM_FRONT + LOG_EVENT_SEND_ROOM;
  // The batch is copied rather than sent from its own memory, because it must stay intact for a
  // resend and has no room for a header.
  std::memcpy(records, b->records, static_cast<std::size_t>(b->used));
  int length = b->used;
  // The lost count travels as one more record behind the batch, with the number as its text. With
  // 250 lost events the text is "250" and, without a source, the record takes 9 + 3 = 12 bytes.
  if (g_lost > 0 && b->used <= LOG_EVENT_BATCH_BYTES) {
    char text[16];
    std::snprintf(text, sizeof text, "%u", static_cast<unsigned>(g_lost));
    const int n = hq_acm_format_log_event(records + length, kLostRecordRoom, LOG_EVENT_LOST,
                                          nullptr, -1, text);
    if (n > 0) length += n;
  }
  const int r = hq_acm_send_log_events(acm_master_module, records, length);
  if (sent != nullptr) *sent = r;
  // Nothing left the machine, so the batch becomes the pending one and goes first at the next
  // call, which keeps the events in order.
  if (r == ACM_OFFLINE) {
    g_pending = b;
    return 0;
  }
  // The server takes no event log, so holding records is pointless: this batch and the whole list
  // are counted as lost and freed. Setting g_queued to its limit afterwards stops further queueing
  // until log_event_new_connection sets the count back to 0.
  if (r == ACM_NOT_AVAILABLE) {
    g_lost += b->count;
    for (Batch* q = g_head; q != nullptr; q = q->next) g_lost += q->count;
    KX_free(b);
    g_pending = nullptr;
    free_list();
    g_queued = LOG_EVENT_MAX_QUEUED;
    return 0;
  }
  // Any other result, a failed transmit included, files the batch as in flight. Without an
  // acknowledgement it is sent again only after log_event_new_connection has cleared g_awaiting.
  g_pending = b;
  g_awaiting = true;
  g_reported_lost = g_lost;
  return r;
}

void do_log_event(const std::uint8_t* record, int length) {
  if (g_queued >= LOG_EVENT_MAX_QUEUED) {
    ++g_lost;
    return;
  }
  // A record is never split over two batches. One from log_event_internal has at most 9 + 255 +
  // 255 = 519 bytes, so it fits an empty batch; with 3600 bytes used, 396 are left and such a
  // record opens a new batch.
  if (g_tail == nullptr || LOG_EVENT_BATCH_BYTES - g_tail->used < length) {
    auto* b = static_cast<Batch*>(KX_malloc(sizeof(Batch)));
    if (b == nullptr) {
      ++g_lost;
      return;
    }
    b->next = nullptr;
    b->used = 0;
    b->count = 0;
    if (g_tail != nullptr) {
      g_tail->next = b;
    } else {
      g_head = b;
    }
    g_tail = b;
  }
  std::memcpy(g_tail->records + g_tail->used, record, static_cast<std::size_t>(length));
  g_tail->used += length;
  ++g_tail->count;
  ++g_queued;
  KX_syslog(7, "queued log_event %d %d", g_queued, g_awaiting ? 1 : 0);
  // With nothing in flight the event goes out at once. Otherwise it waits in the list and leaves
  // from log_event_ack_callback, together with the events that gathered in its batch.
  if (!g_awaiting) (void)send_next(nullptr);
}

}  // namespace

int hq_acm_format_log_event(std::uint8_t* out, int size, int code, const char* source,
                            int text_length, const char* text) {
  int t = text == nullptr ? 0 : (text_length < 0 ? static_cast<int>(std::strlen(text)) : text_length);
  // The length field has two bytes, so a longer text is cut to 65535; the source, with a one-byte
  // length, is cut to 255.
  if (t > 0xFFFF) t = 0xFFFF;
  std::size_t sl = source != nullptr ? std::strlen(source) : 0;
  const int s = sl > 255 ? 255 : static_cast<int>(sl);
  if (LOG_EVENT_RECORD_FIXED + t + s > size) return -1;
  put_le(out, hq_conf_get_ap_uptime(), 4);
  put_le(out + 4, static_cast<std::uint32_t>(code), 2);
  put_le(out + 6, static_cast<std::uint32_t>(t), 2);
  out[8] = static_cast<std::uint8_t>(s);
  if (t > 0) std::memcpy(out + LOG_EVENT_RECORD_FIXED, text, static_cast<std::size_t>(t));
  if (s > 0) std::memcpy(out + LOG_EVENT_RECORD_FIXED + t, source, static_cast<std::size_t>(s));
  return LOG_EVENT_RECORD_FIXED + t + s;
}

int log_event_internal(int code, const char* source, const char* format, ...) {
  char text[kTextBuffer] = "";
  if (format != nullptr) {
    va_list args;
    va_start(args, format);
    std::vsnprintf(text, sizeof text, format, args);
    va_end(args);
  }
  // g_record is shared by all callers and is overwritten by the next event; do_log_event copies it
  // into a batch before this function returns.
  const int length = hq_acm_format_log_event(g_record, kRecordBuffer, code, source, -1, text);
  KX_syslog(7, "log_event_(%u, %s, %s)", static_cast<unsigned>(code),
            source != nullptr ? source : "?", text);
  if (g_observer != nullptr) g_observer(code, source, text);
  if (length > 0) do_log_event(g_record, length);
  return 0;
}

int send_queued_log_event() {
  if (g_script != nullptr && g_script->send_queued != nullptr) return g_script->send_queued();
  return send_next(nullptr);
}

int log_event_ack_callback(AcmModule* /*module*/) {
  if (g_pending != nullptr) {
    KX_syslog(7, "log ack %d %d %d-%d", g_pending->count, g_queued, g_lost, g_reported_lost);
    KX_free(g_pending);
    g_pending = nullptr;
    // With 10 losses reported in the batch and 3 more while it was in flight, g_lost goes from 13
    // to 3, and the next batch reports those 3.
    g_lost -= g_reported_lost;
    if (g_lost < 0) g_lost = 0;
  }
  g_awaiting = false;
  g_reported_lost = 0;
  // Each acknowledgement starts the next batch, so a backlog drains one batch per round trip.
  if (g_head != nullptr) (void)send_next(nullptr);
  return 0;
}

void flush_event_log(int final_flag) {
  if (g_script != nullptr && g_script->flush != nullptr) {
    g_script->flush(final_flag);
    return;
  }
  int sent = 0;
  if (g_pending != nullptr) {
    if (!g_awaiting) {
      int raw = 0;
      (void)send_next(&raw);
      // Not sent: the batch stays pending for the next connection.
      if (raw != 0) return;
    }
    // A batch that was already in flight is not sent a second time; it counts as sent and is freed
    // without its acknowledgement.
    ++sent;
    drop_pending();
  }
  while (g_head != nullptr) {
    int raw = 0;
    (void)send_next(&raw);
    if (raw == 0) {
      ++sent;
      // Dropping the batch right after its send lets the next send_next take a new one from the
      // list instead of repeating this one.
      drop_pending();
      continue;
    }
    // Without the final flag the list is kept for the next connection.
    if (final_flag != 0) free_list();
    break;
  }
  if (g_head == nullptr) {
    g_tail = nullptr;
    g_queued = 0;
  }
  if (sent > 0 && g_flush_sleep > 0) vx_task_delay(g_flush_sleep * vx_sys_clk_rate_get());
}

void log_event_new_connection() {
  g_awaiting = false;
  g_reported_lost = 0;
  if (g_head == nullptr) g_queued = 0;
}

bool log_event_awaiting_ack() {
  if (g_script != nullptr && g_script->awaiting_ack != nullptr) return g_script->awaiting_ack();
  return g_awaiting;
}

bool log_event_queue_empty() {
  if (g_script != nullptr && g_script->queue_empty != nullptr) return g_script->queue_empty();
  return g_head == nullptr;
}

int hq_acm_send_log_events(AcmModule* module, std::uint8_t* records, int length) {
  // Being offline is checked before the feature bit because send_next treats the two answers
  // differently: it keeps the batch for the first and discards the whole queue for the second.
  NetHandle* link = module != nullptr ? module->link : nullptr;
  // A link whose socket is already gone sends nothing: the batch must wait.
  if (link == nullptr || link->state != ACM_STATE_OPERATIONAL ||
      hq_net_link_record(link)->type == IOS_TYPE_NONE) {
    return ACM_OFFLINE;
  }
  if ((hq_acm_features & HQ_FEATURE_EVENT_LOG) == 0) return ACM_NOT_AVAILABLE;
  auto* h = reinterpret_cast<AcmMessageHeader*>(records - LOG_EVENT_SEND_ROOM);
  std::memset(h, 0, ACM_HEADER_SIZE);
  h->opcode = ACM_OP_EVENT_LOG;
  h->flags = 1;
  h->module = static_cast<std::uint8_t>(module->index);
  std::uint8_t* head = acm_payload(h);
  put_le(head, 1, 4);
  // This uptime is taken at the send, while each record carries the uptime of its own formatting.
  // The 4-byte 1 and this value are the 8 bytes added to the length below.
  put_le(head + 4, hq_conf_get_ap_uptime(), 4);
  return tls_transmit(link, h, length + 8);
}

int hq_acm_log_event(AcmModule* module, int code, const char* source, int text_length,
                     const char* text) {
  std::uint8_t* records = g_single + ACM_ROOM_FRONT + LOG_EVENT_SEND_ROOM;
  const int n = hq_acm_format_log_event(records, kSingleBuffer, code, source, text_length, text);
  // The record did not fit the 8192 bytes of g_single; nothing has been sent.
  if (n < 0) return ACM_BUSY;
  return hq_acm_send_log_events(module, records, n);
}

void log_event_test_set_observer(LogEventTestObserver observer) { g_observer = observer; }

void log_event_test_set_script(const LogEventTestScript* script) { g_script = script; }

LogEventTestState log_event_test_state() {
  int batches = 0;
  // Counts the batches in the list only; the pending one is reported by its own flag.
  for (Batch* b = g_head; b != nullptr; b = b->next) ++batches;
  return {g_queued, g_lost, g_reported_lost, g_pending != nullptr, g_awaiting, batches};
}

// Puts the queue and its counters back to empty. The observer, the script and the flush sleep keep
// their settings.
void log_event_test_reset() {
  free_list();
  if (g_pending != nullptr) drop_pending();
  g_pending = nullptr;
  g_awaiting = false;
  g_lost = 0;
  g_reported_lost = 0;
}

void log_event_test_set_flush_sleep(int seconds) { g_flush_sleep = seconds; }
