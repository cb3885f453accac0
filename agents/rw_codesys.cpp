// The CODESYS serial-gateway tunnel (see rw_codesys.h): the device side's
// chunk cutter (telnet escapes, the frame parser for AA AA data frames and
// 55 55 acknowledgement frames, the full-buffer flush), the two state
// machines, the ring of locally acknowledged blocks and the bounded queue of
// remote-user chunks held while the device is throttled.
#include "agents/rw_codesys.h"

#include <cstring>

#include "core/lib/kx_alloc.h"
#include "core/lib/kx_syslog.h"

namespace {

// Chunks are sent from here: kind byte plus the buffer.
std::uint8_t g_chunk[CODESYS_BUFFER + 1];

// Telnet's escape byte: a data byte of this value travels doubled, so every reader and writer here
// has to undo or redo the doubling.
constexpr std::uint8_t kIac = 0xFF;
constexpr std::uint8_t kSb = 250;
constexpr std::uint8_t kSe = 0xF0;

// Where the device stream stands inside a telnet sequence: outside one, after 0xFF, waiting for
// the option byte, or inside a sub-negotiation. While it is not kTelnetNone, bytes bypass the
// frame parser.
enum Telnet : std::uint16_t { kTelnetNone = 0, kTelnetIac = 1, kTelnetOption = 2, kTelnetSub = 3 };

char state_of(const CodesysTunnel* t) { return codesys_state_letter(t->state); }

// ---------------------------------------------------------------------------
// Ring of locally acknowledged blocks
// ---------------------------------------------------------------------------

void ring_put(CodesysTunnel* t, std::uint16_t block) {
  if (t->outstanding >= CODESYS_RING) {
    // Never more entries than slots: the oldest gives way.
    t->ring_read = (t->ring_read + 1) % CODESYS_RING;
    --t->outstanding;
  }
  t->ring[t->ring_write] = block;
  t->ring_write = (t->ring_write + 1) % CODESYS_RING;
  ++t->outstanding;
}

// Takes entries until one equals the block (true) or the ring is empty.
bool ring_take_until(CodesysTunnel* t, std::uint16_t block) {
  while (t->outstanding > 0) {
    std::uint16_t v = t->ring[t->ring_read];
    t->ring_read = (t->ring_read + 1) % CODESYS_RING;
    --t->outstanding;
    // Entries older than the match are gone as well, so one acknowledgement settles everything
    // before it. With 5, 6, 7 in the ring, block 6 leaves only 7; an unknown block empties the
    // ring.
    if (v == block) return true;
  }
  return false;
}

void ring_clear(CodesysTunnel* t) {
  t->outstanding = 0;
  t->ring_read = t->ring_write;
}

// Answers the device in place of the remote side: 55 55 0A 00, then the block number low byte
// first. A 0xFF in the number is doubled for telnet, so block 0x01FF ends in FF FF 01 and the
// frame can grow to its full eight bytes.
int local_ack(CodesysTunnel* t, std::uint16_t block) {
  std::uint8_t frame[8] = {0x55, 0x55, 0x0A, 0x00};
  std::size_t n = 4;
  const std::uint8_t bytes[2] = {static_cast<std::uint8_t>(block & 0xFF), static_cast<std::uint8_t>(block >> 8)};
  for (std::uint8_t b : bytes) {
    frame[n++] = b;
    if (b == kIac) frame[n++] = b;
  }
  if (t->debug) KX_syslog(KX_LOG_DEBUG, "<+ ACK #%d %04x", t->outstanding, block);
  return t->ops->to_device(t->relay, frame, n);
}

// ---------------------------------------------------------------------------
// Held remote-user chunks
// ---------------------------------------------------------------------------

std::uint8_t* held_bytes(CodesysHeldChunk* c) { return reinterpret_cast<std::uint8_t*>(c + 1); }

// Discards the queue without writing it to the device, and resets the tail and both totals along
// with the head so that hold() can start a new queue.
void drop_held(CodesysTunnel* t) {
  while (t->held_head != nullptr) {
    CodesysHeldChunk* c = t->held_head;
    t->held_head = c->next;
    KX_free(c);
  }
  t->held_tail = nullptr;
  t->held_count = 0;
  t->held_bytes = 0;
}

// False when the chunk cannot be held (no memory, or the queue is full).
bool hold(CodesysTunnel* t, std::uint8_t kind, std::uint16_t block, const std::uint8_t* bytes, std::size_t length) {
  // The length is compared with the room left rather than added to the total, so a huge length
  // cannot wrap around. The subtraction itself cannot go below zero, because held_bytes only grows
  // through this check.
  if (t->held_count >= CODESYS_HOLD_MAX_CHUNKS || length > CODESYS_HOLD_MAX_BYTES - t->held_bytes) return false;
  // Header and bytes share one allocation, so a single free releases both; held_bytes() finds the
  // bytes right behind the header.
  auto* c = static_cast<CodesysHeldChunk*>(KX_malloc(sizeof(CodesysHeldChunk) + length));
  if (c == nullptr) return false;
  c->next = nullptr;
  c->kind = kind;
  c->block = block;
  c->length = static_cast<std::uint32_t>(length);
  if (length > 0) std::memcpy(held_bytes(c), bytes, length);
  if (t->held_tail != nullptr) {
    t->held_tail->next = c;
  } else {
    t->held_head = c;
  }
  t->held_tail = c;
  ++t->held_count;
  t->held_bytes += length;
  return true;
}

// In state 5 after a device acknowledgement: held chunks go to the device in
// order, up to the next data chunk that is not followed by a kind-4 chunk.
int write_held(CodesysTunnel* t) {
  while (t->held_head != nullptr) {
    CodesysHeldChunk* c = t->held_head;
    t->held_head = c->next;
    if (t->held_head == nullptr) t->held_tail = nullptr;
    --t->held_count;
    t->held_bytes -= c->length;
    if (t->debug) {
      KX_syslog(KX_LOG_DEBUG, "<+ %c%c %d|%d %04x %d", state_of(t), codesys_kind_letter(c->kind), t->outstanding,
                t->held_count, c->block, static_cast<int>(c->length));
    }
    int r = c->length > 0 ? t->ops->to_device(t->relay, held_bytes(c), c->length) : 0;
    bool stop = false;
    if (c->kind == CODESYS_DATA || c->kind == CODESYS_DATA_LONG) {
      // The device now owes an acknowledgement for this block. If the queue runs empty here the
      // state stays T, and that next acknowledgement moves it to S.
      t->throttle_ack = c->block;
      // The chunk is already unlinked, so held_head is its successor. A kind-4 successor may be
      // the rest of the same data and must follow without waiting; anything else waits for the
      // device's acknowledgement.
      stop = t->held_head == nullptr || t->held_head->kind != CODESYS_OTHER;
    } else if (c->kind == CODESYS_ACK) {
      if (c->block == 0) {
        t->state = CODESYS_STATE_M;
      } else if (t->held_head == nullptr) {
        t->state = CODESYS_STATE_S;
      }
    }
    // Freed before the result is looked at: the chunk is no longer in the queue, so returning
    // first on a failed write would leak it.
    KX_free(c);
    if (r != 0) return r;
    if (stop) break;
  }
  return 0;
}

// ---------------------------------------------------------------------------
// Device side
// ---------------------------------------------------------------------------

int send_chunk(CodesysTunnel* t, std::uint8_t kind, std::size_t n, std::uint16_t block) {
  // Copies the buffer behind the kind byte and leaves it untouched; the callers empty or shift it
  // afterwards. n may not exceed CODESYS_BUFFER.
  g_chunk[0] = kind;
  std::memcpy(g_chunk + 1, t->buffer, n);
  if (t->debug) {
    KX_syslog(KX_LOG_DEBUG, "-> %c%c %d|%d %04x %d", state_of(t), codesys_kind_letter(kind), t->outstanding,
              t->held_count, block, static_cast<int>(n));
  }
  return t->ops->to_remote(t->relay, g_chunk, n + 1);
}

// Sends the first n buffered bytes as kind 4 and moves the rest to the front.
int flush_front(CodesysTunnel* t, std::size_t n) {
  int r = send_chunk(t, CODESYS_OTHER, n, 0);
  std::memmove(t->buffer, t->buffer + n, t->used - n);
  t->used = static_cast<std::uint16_t>(t->used - n);
  // Both start marks are offsets into the buffer and must move with the bytes, or later flushes
  // would cut at the wrong place.
  if (t->frame_start >= 0) t->frame_start -= static_cast<std::int32_t>(n);
  if (t->telnet != kTelnetNone)
    t->telnet_start = static_cast<std::uint16_t>(t->telnet_start >= n ? t->telnet_start - n : 0);
  return r;
}

// Makes room for at least one more byte. It prefers to send only what precedes an unfinished
// frame, then what precedes an unfinished telnet command, so that these stay whole; only when one
// of them starts at the front, or neither is pending, does the entire buffer go.
int flush_full(CodesysTunnel* t) {
  if (t->frame_start > 0) return flush_front(t, static_cast<std::size_t>(t->frame_start));
  if (t->telnet != kTelnetNone && t->telnet_start > 0) {
    t->frame_start = -1;
    return flush_front(t, t->telnet_start);
  }
  // The frame parser keeps its state: the rest of a long frame still
  // completes as a frame.
  int r = send_chunk(t, CODESYS_OTHER, t->used, 0);
  t->used = 0;
  t->frame_start = -1;
  t->telnet_start = 0;
  return r;
}

// The device-side state machine after a chunk went out.
int device_state(CodesysTunnel* t, std::uint8_t kind, std::uint16_t block) {
  int r = 0;
  switch (t->state) {
    case CODESYS_STATE_M:
      if (kind == CODESYS_ACK) {
        t->state = CODESYS_STATE_S;
      } else if (kind == CODESYS_DATA_LONG) {
        t->window = CODESYS_WINDOW;
        ring_put(t, block);
        r = local_ack(t, block);
        t->state = CODESYS_STATE_A;
      }
      break;
    case CODESYS_STATE_A:
      if (kind == CODESYS_ACK || kind == CODESYS_TELNET) {
        t->state = CODESYS_STATE_D;
      } else if (kind == CODESYS_DATA || kind == CODESYS_DATA_LONG) {
        // Below the window the block is acknowledged at once, so the device can go on without
        // waiting for the remote side's answer.
        if (t->outstanding < t->window) {
          ring_put(t, block);
          r = local_ack(t, block);
        } else {
          // The window is full: the acknowledgement is withheld and the block number kept.
          // codesys_handler_to_serial sends it once a remote acknowledgement has freed a place.
          t->held_block = block;
          t->state = CODESYS_STATE_H;
        }
      }
      break;
    case CODESYS_STATE_H:
      if (kind == CODESYS_ACK) {
        ring_clear(t);
        t->state = CODESYS_STATE_S;
      } else if (kind == CODESYS_TELNET) {
        t->state = CODESYS_STATE_D;
      }
      break;
    case CODESYS_STATE_T:
      if (kind == CODESYS_ACK) {
        if (block == 0) break;
        // A mismatch is only logged; the acknowledgement still releases the throttle as a matching
        // one would.
        if (block != t->throttle_ack) {
          KX_syslog(KX_LOG_DEBUG, "Unexpected throttle ack %04x <> %04x", block, t->throttle_ack);
        }
        if (t->held_head == nullptr) {
          t->state = CODESYS_STATE_S;
        } else {
          r = write_held(t);
        }
      } else if (kind == CODESYS_DATA || kind == CODESYS_DATA_LONG || kind == CODESYS_TELNET) {
        if (t->held_head == nullptr) t->state = CODESYS_STATE_S;
      }
      break;
    default:
      break;
  }
  return r;
}

// A complete frame or telnet command: sent, the buffer emptied, then the
// state machine.
int chunk_done(CodesysTunnel* t, std::uint8_t kind, std::uint16_t block) {
  int r = send_chunk(t, kind, t->used, block);
  t->used = 0;
  t->frame_start = -1;
  t->parser = 0;
  t->telnet = kTelnetNone;
  t->telnet_start = 0;
  // After a failed send the state machine does not run, so the device never gets a local
  // acknowledgement for a block that was not passed on.
  if (r != 0) return r;
  r = device_state(t, kind, block);
  if (t->debug) {
    KX_syslog(KX_LOG_DEBUG, "=> %c%c %d|%d", state_of(t), codesys_kind_letter(kind), t->outstanding, t->held_count);
  }
  return r;
}

// Steps the frame parser by one unescaped byte that device_byte has already stored. States 1 to 6
// follow an AA AA data frame, 7 to 11 a 55 55 acknowledgement; 4 and 10, and likewise 5 and 11,
// share the code that reads the block number.
int frame_byte(CodesysTunnel* t, std::uint8_t v) {
  std::int32_t here = static_cast<std::int32_t>(t->used) - 1;
  switch (t->parser) {
    case 1:
      if (v == 0xAA) {
        t->parser = 2;
        return 0;
      }
      break;
    case 2:
      t->frame_length2 = v;
      t->parser = 3;
      return 0;
    case 3:
      // The total counts the bytes after the block number: the length field plus two. A field of
      // 10 00 gives 16 + 2 = 18 more bytes.
      t->frame_length2 = (t->frame_length2 | (static_cast<std::uint32_t>(v) << 8)) + 2;
      t->parser = 4;
      return 0;
    case 4:
    case 10:
      t->block = v;
      ++t->parser;
      return 0;
    case 5:
    case 11: {
      t->block = static_cast<std::uint16_t>(t->block | (v << 8));
      // Once the header is complete, stray bytes before it go out on their own, so the frame's
      // chunk starts at its sync bytes. With frame_start 10 and 16 bytes used, ten are sent and
      // the six header bytes move to the front.
      int r = t->frame_start > 0 ? flush_front(t, static_cast<std::size_t>(t->frame_start)) : 0;
      if (r != 0) return r;
      if (t->parser == 11) return chunk_done(t, CODESYS_ACK, t->block);
      t->parser = 6;
      t->count = 0;
      return 0;
    }
    case 6:
      if (++t->count >= t->frame_length2) {
        // A length field of 125 gives 127 and still counts as short data; 126 gives 128 and is
        // long.
        return chunk_done(t, t->frame_length2 <= 127 ? CODESYS_DATA : CODESYS_DATA_LONG, t->block);
      }
      return 0;
    case 7:
      if (v == 0x55) {
        t->parser = 8;
        return 0;
      }
      break;
    case 8:
    // The two bytes after 55 55 are passed over without being checked.
    case 9:
      ++t->parser;
      return 0;
    default:
      break;
  }
  // State 0, or a second sync byte that did not come: looked at afresh.
  t->parser = 0;
  // The byte that broke a sync pair may itself begin one: in AA 55 55 the acknowledgement frame is
  // found from the second byte on.
  if (v == 0xAA) {
    t->parser = 1;
    t->frame_start = here;
  } else if (v == 0x55) {
    t->parser = 7;
    t->frame_start = here;
  } else {
    t->frame_start = -1;
  }
  return 0;
}

// Everything buffered, including a partly received frame, leaves as one telnet chunk, and
// chunk_done restarts the frame parser from scratch.
int telnet_done(CodesysTunnel* t) {
  if (t->debug && t->parser != 0) KX_syslog(KX_LOG_DEBUG, "Forward incomplete codesys frame due to telnet command");
  return chunk_done(t, CODESYS_TELNET, 0);
}

int device_byte(CodesysTunnel* t, std::uint8_t b) {
  if (t->used >= CODESYS_BUFFER) {
    int r = flush_full(t);
    if (r != 0) return r;
  }
  // Stored before it is interpreted, so chunks carry the device's raw bytes with their telnet
  // escapes.
  t->buffer[t->used++] = b;
  switch (t->telnet) {
    case kTelnetNone:
      if (b != kIac) return frame_byte(t, b);
      t->telnet = kTelnetIac;
      t->telnet_start = static_cast<std::uint16_t>(t->used - 1);
      return 0;
    case kTelnetIac:
      // FF FF is one data byte: both stay in the buffer, but the frame parser sees and counts it
      // once.
      if (b == kIac) {
        t->telnet = kTelnetNone;
        return frame_byte(t, b);
      }
      if (b == kSb) {
        t->telnet = kTelnetSub;
        t->telnet_ff_run = 0;
        return 0;
      }
      // Commands 251 to 254 are followed by an option byte; the remaining ones end here, after two
      // bytes.
      if (b > kSb && b < kIac) {
        t->telnet = kTelnetOption;
        return 0;
      }
      return telnet_done(t);
    case kTelnetOption:
      return telnet_done(t);
    default:  // sub-negotiation: ends at 0xF0 after an odd run of 0xFF
      if (b == kIac) {
        ++t->telnet_ff_run;
        return 0;
      }
      // FF F0 ends the sub-negotiation, while in FF FF F0 the run is even, meaning an escaped 0xFF
      // followed by plain data.
      if (b == kSe && (t->telnet_ff_run & 1) != 0) return telnet_done(t);
      t->telnet_ff_run = 0;
      return 0;
  }
}

// ---------------------------------------------------------------------------
// Remote side
// ---------------------------------------------------------------------------

int forward(CodesysTunnel* t, const std::uint8_t* bytes, std::size_t length, std::uint8_t kind) {
  int r = length > 0 ? t->ops->to_device(t->relay, bytes, length) : 0;
  if (t->debug) {
    KX_syslog(KX_LOG_DEBUG, "<= %c%c %d|%d", state_of(t), codesys_kind_letter(kind), t->outstanding, t->held_count);
  }
  return r;
}

void log_kept(const CodesysTunnel* t, std::uint8_t kind, std::uint16_t block) {
  if (t->debug) {
    KX_syslog(KX_LOG_DEBUG, "X= %c%c %d|%d %04x", state_of(t), codesys_kind_letter(kind), t->outstanding, t->held_count,
              block);
  }
}

}  // namespace

// The string is indexed by the state number, so its letters must keep the order of the state
// constants.
char codesys_state_letter(std::uint8_t state) { return state <= CODESYS_STATE_T ? "mahdst"[state] : '?'; }

char codesys_kind_letter(std::uint8_t kind) { return kind <= CODESYS_TELNET ? "+5aAOT"[kind] : '?'; }

// Reads the fifth and sixth bytes after undoing the 0xFF doubling: 55 55 0A 00 FF FF 01 gives
// 0x01FF. A chunk with fewer than six unescaped bytes gives 0.
std::uint16_t codesys_chunk_block(const std::uint8_t* bytes, std::size_t length) {
  std::uint8_t logical[6];
  std::size_t n = 0;
  for (std::size_t i = 0; i < length && n < 6; ++i) {
    logical[n++] = bytes[i];
    if (bytes[i] == kIac && i + 1 < length && bytes[i + 1] == kIac) ++i;
  }
  if (n < 6) return 0;
  return static_cast<std::uint16_t>(logical[4] | (logical[5] << 8));
}

int codesys_init(CodesysTunnel* tunnel, bool debug, const CodesysOps* ops, void* relay) {
  *tunnel = CodesysTunnel{};
  tunnel->buffer = static_cast<std::uint8_t*>(KX_malloc(CODESYS_BUFFER));
  // The tunnel stays all zero on failure, and the caller picks another handler. A buffer that is
  // set is also what both handlers take as the sign of an initialised tunnel.
  if (tunnel->buffer == nullptr) return 0;
  tunnel->ops = ops;
  tunnel->relay = relay;
  tunnel->debug = debug ? 1 : 0;
  return 1;
}

void codesys_reset(CodesysTunnel* tunnel) {
  // Must come before the tunnel is overwritten, which would lose the only pointer to the held
  // chunks.
  drop_held(tunnel);
  KX_free(tunnel->buffer);
  *tunnel = CodesysTunnel{};
}

int codesys_handler_from_serial(CodesysTunnel* tunnel, const std::uint8_t* data, std::size_t length) {
  if (tunnel->buffer == nullptr) return 0;
  for (std::size_t i = 0; i < length; ++i) {
    int r = device_byte(tunnel, data[i]);
    // The rest of the data is dropped after a failure; the relay closes on a non-zero result.
    if (r != 0) return r;
  }
  return 0;
}

int codesys_handler_to_serial(CodesysTunnel* t, const std::uint8_t* chunk, std::size_t length) {
  if (length == 0 || t->buffer == nullptr) return 0;
  std::uint8_t kind = chunk[0];
  const std::uint8_t* bytes = chunk + 1;
  std::size_t n = length - 1;
  std::uint16_t block = (kind == CODESYS_TO_DEVICE || kind == CODESYS_ACK) ? codesys_chunk_block(bytes, n) : 0;
  if (t->debug) {
    KX_syslog(KX_LOG_DEBUG, "<- %c%c %d|%d %04x %d", state_of(t), codesys_kind_letter(kind), t->outstanding,
              t->held_count, block, static_cast<int>(n));
  }
  switch (t->state) {
    case CODESYS_STATE_A:
    case CODESYS_STATE_D:
      if (kind != CODESYS_ACK) {
        ring_clear(t);
        t->state = CODESYS_STATE_S;
      } else if (block == 0) {
        t->state = CODESYS_STATE_M;
      } else if (ring_take_until(t, block)) {
        log_kept(t, kind, block);
        return 0;
      } else {
        t->state = CODESYS_STATE_S;
      }
      break;
    case CODESYS_STATE_H:
      if (kind != CODESYS_ACK) {
        ring_clear(t);
        t->state = CODESYS_STATE_S;
      } else if (block != 0) {
        if (t->outstanding < t->window) t->window = t->outstanding + 1;
        if (ring_take_until(t, block)) {
          // The freed place goes to the withheld block. With 5, 6, 7 in the ring, a window of 3
          // and block 8 held, a remote acknowledgement of 5 leaves 6, 7, 8 and sends the device
          // its answer for 8.
          ring_put(t, t->held_block);
          t->state = CODESYS_STATE_A;
          log_kept(t, kind, block);
          return local_ack(t, t->held_block);
        }
        t->state = CODESYS_STATE_S;
      }
      break;
    case CODESYS_STATE_S:
      if (kind == CODESYS_ACK && block == 0) {
        t->state = CODESYS_STATE_M;
      } else if (kind == CODESYS_DATA_LONG) {
        // From here on remote chunks are queued until the device acknowledges this block, which
        // reaches device_state through the frame parser.
        t->throttle_ack = block;
        t->state = CODESYS_STATE_T;
      }
      break;
    case CODESYS_STATE_T:
      if (kind == CODESYS_TELNET) {
        // A telnet command does not wait: it ends the throttling, and what was queued before it is
        // discarded rather than sent.
        drop_held(t);
        t->state = CODESYS_STATE_S;
      } else if (hold(t, kind, block, bytes, n)) {
        log_kept(t, kind, block);
        return 0;
      } else {
        // The queue is full or memory ran out: nothing stays held.
        drop_held(t);
        t->state = CODESYS_STATE_S;
      }
      break;
    default:
      break;
  }
  // Reached by whatever was neither swallowed nor held. The kind byte is stripped, and the state
  // has already changed by the time the device is written to.
  return forward(t, bytes, n, kind);
}
