// The Modbus slave's protocol core (see TXB_RESP_Core.h). Every length that
// comes off the wire is checked against the function code's fields and the
// real buffer sizes before anything is read or written.
#include "slave_driver/TXB_RESP_Core.h"

#include <cstring>
#include <new>

#include "Common/TXB_GW/SRC/TXB_GW_Shared.h"

namespace txb_resp {

namespace {

// Answers Modbus requests from serial lines and TCP streams out of shared data areas. Serial bytes
// enter a ring through SerialFramer::Filter; Pass groups them by time stamp, finds the silences
// between frames and lets ValidateSerial judge what is held before ServeRequest answers it. TCP
// bytes are collected by TcpRequestStream and cut into requests by ServeTcpBuffer, which uses the
// same ServeRequest. Reads take the area lock and copy from the areas here, while writes go
// through the SlaveHost. Wire fields are big-endian, and a request starts with its address byte
// throughout.
std::uint16_t Be16(const std::uint8_t* p) { return static_cast<std::uint16_t>((p[0] << 8) | p[1]); }

void PutBe16(std::uint8_t* p, std::uint16_t v) {
  p[0] = static_cast<std::uint8_t>(v >> 8);
  p[1] = static_cast<std::uint8_t>(v & 0xFF);
}

}  // namespace

// ---------------------------------------------------------------------------
// Data areas
// ---------------------------------------------------------------------------

bool Areas::Allocate(int index, std::uint32_t count, bool split_layout) {
  // An area that exists is kept with its old size and layout whatever count says, so resizing
  // takes a Deallocate first. Bit areas pack 16 bits a word, rounded up: 17 coils take 2 words,
  // yet size stays 17 because it counts bits. Memory starts zeroed, and a failed allocation leaves
  // size 0, which CheckArea answers as a missing area.
  if (count == 0) {
    Deallocate(index);
    return false;
  }
  if (buffer[index]) return true;
  const std::uint32_t words = IsBitArea(index) ? (count + 15) / 16 : count;
  buffer[index].reset(new (std::nothrow) std::uint16_t[words]());
  size[index] = buffer[index] ? count : 0;
  split[index] = buffer[index] && split_layout;
  return static_cast<bool>(buffer[index]);
}

void Areas::Deallocate(int index) {
  buffer[index].reset();
  size[index] = 0;
  split[index] = false;
}

bool WriteAreaRegisters(Areas& areas, std::uint32_t address, std::uint16_t count,
                        const std::uint16_t* values, std::uint32_t offset) {
  std::uint16_t* area = areas.buffer[kHoldingRegisters].get();
  // Summed in 64 bits so that large values cannot wrap around and pass the size check.
  const std::uint64_t end = std::uint64_t{address} + offset + count;
  if (area == nullptr || end > areas.size[kHoldingRegisters]) return false;
  std::memcpy(area + address + offset, values, std::size_t{count} * sizeof(std::uint16_t));
  return true;
}

// The source bits start not at bit 0 of words but at the place the address has within its word, as
// SingleWrite and MultiWrite pack them. Address 20, count 3 and offset 100 read bits 4 to 6 of
// words[0] and write area bits 120 to 122, which are bits 8 to 10 of area[7].
bool WriteAreaCoils(Areas& areas, std::uint32_t bit_address, std::uint16_t count, const std::uint16_t* words,
                    std::uint32_t offset) {
  std::uint16_t* area = areas.buffer[kCoils].get();
  const std::uint64_t end = std::uint64_t{bit_address} + offset + count;
  if (area == nullptr || end > areas.size[kCoils]) return false;
  const std::uint32_t first = bit_address % 16;
  for (std::uint32_t i = 0; i < count; ++i) {
    const std::uint32_t src = first + i;
    const bool on = ((words[src / 16] >> (src % 16)) & 1U) != 0;
    const std::uint32_t dst = bit_address + offset + i;
    const auto mask = static_cast<std::uint16_t>(1U << (dst % 16));
    area[dst / 16] = static_cast<std::uint16_t>(on ? (area[dst / 16] | mask) : (area[dst / 16] & ~mask));
  }
  return true;
}

// ---------------------------------------------------------------------------
// Requests and replies
// ---------------------------------------------------------------------------

namespace {

// The limits keep the data within a one-byte count: 2000 bits or 125 registers make 250 bytes,
// 1968 coils or 123 registers make 246.
constexpr std::uint16_t kMaxReadBits = 2000;
constexpr std::uint16_t kMaxReadRegisters = 125;
constexpr std::uint16_t kMaxWriteCoils = 1968;
constexpr std::uint16_t kMaxWriteRegisters = 123;

struct AreaWindow {
  std::uint32_t offset = 0;  // where this port's half begins
};

// 0 when [start, start + quantity) lies in the port's part of the area, else
// the exception: 1 for a missing area, 2 for an address outside it.
std::uint8_t CheckArea(const RequestContext& ctx, const Areas& areas, int index, std::uint32_t start,
                       std::uint32_t quantity, AreaWindow* window) {
  const std::uint32_t size = areas.size[index];
  if (size == 0 || !areas.buffer[index]) return kIllegalFunction;
  // The halves exist only where the area really was made double size. A port without
  // EthernetAndSIO has the lower half of such an area, as the panel side gives it.
  const bool halves = ctx.eth_and_sio && areas.split[index];
  // In a split area a port sees half the size: with 200 registers, start 99 passes with quantity 1
  // and gives kIllegalAddress with 2. Both values come from 16-bit fields, so their sum cannot
  // wrap.
  const std::uint32_t limit = areas.split[index] ? size / 2 : size;
  if (start >= limit || start + quantity > limit) return kIllegalAddress;
  // A serial port with eth_and_sio on works in the upper half; in the same 200 registers its
  // address 5 is element 105.
  window->offset = (halves && !ctx.tcp) ? size / 2 : 0;
  return 0;
}

// The checks before a read, in their order: quantity, area, lock. 0 = go on,
// with the area lock held.
std::uint8_t BeginRead(const RequestContext& ctx, const Areas& areas, SlaveHost& host, int index,
                       std::uint16_t start, std::uint16_t quantity, std::uint16_t max_quantity, AreaWindow* w) {
  if (quantity < 1 || quantity > max_quantity) return kIllegalValue;
  if (const std::uint8_t e = CheckArea(ctx, areas, index, start, quantity, w)) return e;
  // After a result of 0 the caller has to call UnlockAreas; a refused request leaves nothing
  // locked.
  return host.TryLockAreas() ? 0 : kDeviceFailure;
}

std::size_t Echo(const std::uint8_t* pdu, std::uint8_t* out) {
  std::memcpy(out, pdu, 6);
  return 6;
}

std::size_t ReadRegisters(const RequestContext& ctx, Areas& areas, SlaveHost& host, const std::uint8_t* pdu,
                          std::uint8_t* out) {
  const int index = pdu[1] == 3 ? kHoldingRegisters : kInputRegisters;
  const std::uint16_t start = Be16(pdu + 2);
  const std::uint16_t quantity = Be16(pdu + 4);
  AreaWindow w;
  if (const std::uint8_t e = BeginRead(ctx, areas, host, index, start, quantity, kMaxReadRegisters, &w)) {
    return ExceptionReply(pdu[0], pdu[1], e, out);
  }
  // The lock from BeginRead is held until the last register is copied. Three registers give a byte
  // count of 6 and a reply of 9 bytes.
  const std::uint16_t* area = areas.buffer[index].get() + w.offset + start;
  out[0] = pdu[0];
  out[1] = pdu[1];
  out[2] = static_cast<std::uint8_t>(2 * quantity);
  for (std::uint16_t i = 0; i < quantity; ++i) PutBe16(out + 3 + 2 * i, area[i]);
  host.UnlockAreas();
  return 3 + std::size_t{2} * quantity;
}

std::size_t ReadBits(const RequestContext& ctx, Areas& areas, SlaveHost& host, const std::uint8_t* pdu,
                     std::uint8_t* out) {
  const int index = pdu[1] == 1 ? kCoils : kDiscreteInputs;
  const std::uint16_t start = Be16(pdu + 2);
  const std::uint16_t quantity = Be16(pdu + 4);
  AreaWindow w;
  if (const std::uint8_t e = BeginRead(ctx, areas, host, index, start, quantity, kMaxReadBits, &w)) {
    return ExceptionReply(pdu[0], pdu[1], e, out);
  }
  const std::uint16_t* area = areas.buffer[index].get();
  out[0] = pdu[0];
  out[1] = pdu[1];
  const std::size_t bytes = (quantity + 7U) / 8U;
  out[2] = static_cast<std::uint8_t>(bytes);
  std::memset(out + 3, 0, bytes);  // bits beyond the quantity stay 0
  // Area words and reply bytes both number their bits from the lowest up. Ten bits take 2 bytes,
  // and the tenth lands in bit 1 of out[4].
  for (std::uint32_t i = 0; i < quantity; ++i) {
    const std::uint32_t bit = w.offset + start + i;
    if ((area[bit / 16] >> (bit % 16)) & 1U) out[3 + i / 8] = static_cast<std::uint8_t>(out[3 + i / 8] | (1U << (i % 8)));
  }
  host.UnlockAreas();
  return 3 + bytes;
}

std::size_t SingleWrite(const RequestContext& ctx, Areas& areas, SlaveHost& host, const std::uint8_t* pdu,
                        std::uint8_t* out) {
  const std::uint16_t address = Be16(pdu + 2);
  const std::uint16_t value = Be16(pdu + 4);
  AreaWindow w;
  if (pdu[1] == 5) {
    if (value != 0x0000 && value != 0xFF00) return ExceptionReply(pdu[0], pdu[1], kIllegalValue, out);
    if (const std::uint8_t e = CheckArea(ctx, areas, kCoils, address, 1, &w)) {
      return ExceptionReply(pdu[0], pdu[1], e, out);
    }
    // WriteCoils gets the bit at its place within the area word, so switching on coil 20 passes
    // 0x0010.
    const auto word = static_cast<std::uint16_t>(value != 0 ? 1U << (address % 16) : 0U);
    if (!host.WriteCoils(address, 1, &word, w.offset)) return ExceptionReply(pdu[0], pdu[1], kDeviceFailure, out);
  } else {
    if (const std::uint8_t e = CheckArea(ctx, areas, kHoldingRegisters, address, 1, &w)) {
      return ExceptionReply(pdu[0], pdu[1], e, out);
    }
    if (!host.WriteRegisters(address, 1, &value, w.offset)) {
      return ExceptionReply(pdu[0], pdu[1], kDeviceFailure, out);
    }
  }
  return Echo(pdu, out);
}

// The byte count must match the quantity exactly, and ServeRequest has already made sure that many
// bytes are there, so the data loops stay inside the request. The quantity limits also bound the
// local arrays.
std::size_t MultiWrite(const RequestContext& ctx, Areas& areas, SlaveHost& host, const std::uint8_t* pdu,
                       std::uint8_t* out) {
  const std::uint16_t start = Be16(pdu + 2);
  const std::uint16_t quantity = Be16(pdu + 4);
  const std::uint8_t byte_count = pdu[6];
  const std::uint8_t* data = pdu + 7;
  AreaWindow w;
  if (pdu[1] == 15) {
    if (quantity < 1 || quantity > kMaxWriteCoils || byte_count != (quantity + 7U) / 8U) {
      return ExceptionReply(pdu[0], pdu[1], kIllegalValue, out);
    }
    if (const std::uint8_t e = CheckArea(ctx, areas, kCoils, start, quantity, &w)) {
      return ExceptionReply(pdu[0], pdu[1], e, out);
    }
    // Room for the worst alignment: when the start falls on bit 15 of a word, the last of 1968
    // coils sits at position 1982, in words[123] of 124.
    std::uint16_t words[(15 + kMaxWriteCoils + 15) / 16] = {};
    // Moves data bit i to position start % 16 + i: with start 20, bit 0 becomes bit 4 of words[0]
    // and bit 12 becomes bit 0 of words[1].
    for (std::uint32_t i = 0; i < quantity; ++i) {
      if (((data[i / 8] >> (i % 8)) & 1U) == 0) continue;
      const std::uint32_t pos = start % 16 + i;
      words[pos / 16] = static_cast<std::uint16_t>(words[pos / 16] | (1U << (pos % 16)));
    }
    if (!host.WriteCoils(start, quantity, words, w.offset)) {
      return ExceptionReply(pdu[0], pdu[1], kDeviceFailure, out);
    }
  } else {
    if (quantity < 1 || quantity > kMaxWriteRegisters || byte_count != 2 * quantity) {
      return ExceptionReply(pdu[0], pdu[1], kIllegalValue, out);
    }
    if (const std::uint8_t e = CheckArea(ctx, areas, kHoldingRegisters, start, quantity, &w)) {
      return ExceptionReply(pdu[0], pdu[1], e, out);
    }
    std::uint16_t values[kMaxWriteRegisters];
    for (std::uint16_t i = 0; i < quantity; ++i) values[i] = Be16(data + 2 * i);
    if (!host.WriteRegisters(start, quantity, values, w.offset)) {
      return ExceptionReply(pdu[0], pdu[1], kDeviceFailure, out);
    }
  }
  return Echo(pdu, out);
}

}  // namespace

std::size_t ExceptionReply(std::uint8_t address, std::uint8_t function, std::uint8_t code, std::uint8_t* out) {
  out[0] = address;
  out[1] = static_cast<std::uint8_t>(function | 0x80);
  out[2] = code;
  return 3;
}

// The length runs from the address byte to the last data byte, without CRC or TCP header. It is
// checked against the function's fields before a handler reads them. A result of 0 means that
// there is nothing to send.
std::size_t ServeRequest(const RequestContext& ctx, Areas& areas, SlaveHost& host, const std::uint8_t* pdu,
                         std::size_t length, std::uint8_t* out) {
  if (length < 2) return 0;
  const std::uint8_t function = pdu[1];
  std::size_t need = 0;
  switch (function) {
    case 1: case 2: case 3: case 4: case 5: case 6:
      need = 6;
      break;
    case 8:
      if (ctx.tcp) return ExceptionReply(pdu[0], function, kIllegalFunction, out);
      need = 6;
      break;
    case 15: case 16:
      // The byte count can be read only once seven bytes are there; a shorter request gets need 7
      // and fails the length check below. With 4 data bytes need is 11.
      need = length >= 7 ? 7 + std::size_t{pdu[6]} : 7;
      break;
    default:
      return ExceptionReply(pdu[0], function, kIllegalFunction, out);
  }
  // A TCP request carries exactly its fields; serial framing may leave more.
  if (length < need || (ctx.tcp && length != need)) return ExceptionReply(pdu[0], function, kIllegalValue, out);
  switch (function) {
    case 1: case 2:
      return ReadBits(ctx, areas, host, pdu, out);
    case 3: case 4:
      return ReadRegisters(ctx, areas, host, pdu, out);
    case 5: case 6:
      return SingleWrite(ctx, areas, host, pdu, out);
    case 8:
      // Sub-function 0 returns the request; with its CRC appended again the
      // reply is byte for byte the request.
      if (pdu[2] != 0 || pdu[3] != 0) return ExceptionReply(pdu[0], function, kDeviceFailure, out);
      return Echo(pdu, out);
    default:
      return MultiWrite(ctx, areas, host, pdu, out);
  }
}

// ---------------------------------------------------------------------------
// Serial completeness
// ---------------------------------------------------------------------------

namespace {

bool CrcMatches(const std::uint8_t* frame, std::size_t count) {
  const std::uint16_t crc = TXB_GW_CalculateModbusCRC16(frame, static_cast<std::uint16_t>(count - 2));
  return Be16(frame + count - 2) == crc;
}

// Has to name the codes that ServeRequest handles; ValidateSerialOneToOne uses it to reject an
// address byte that does not begin a request.
bool IsSupported(std::uint8_t function) {
  return (function >= 1 && function <= 6) || function == 8 || function == 15 || function == 16;
}

// The CRC goes right behind the reply, so the buffer needs room for length + 2 bytes.
void SendSerial(SlaveHost& host, std::uint8_t* reply, std::size_t length) {
  const std::uint16_t crc = TXB_GW_CalculateModbusCRC16(reply, static_cast<std::uint16_t>(length));
  PutBe16(reply + length, crc);
  (void)host.Transmit(reply, length + 2);
}

}  // namespace

// Checks the length first, since address and CRC mean something only in a whole frame: 8 bytes for
// the fixed requests, 9 plus the byte count for 15 and 16, thus 13 for two registers. Other
// functions have no known length and are complete only when a silence has ended the frame. On
// acceptance the length leaves out the CRC.
SerialVerdict ValidateSerial(const std::uint8_t* buffer, std::size_t count, std::uint8_t slave_address,
                             bool at_frame_end, std::size_t* length) {
  if (count < 5) return SerialVerdict::kWait;
  const std::uint8_t function = buffer[1];
  bool complete = false;
  if ((function >= 1 && function <= 6) || function == 8) {
    complete = count >= 8;
  } else if (function == 15 || function == 16) {
    // Nine bytes at least: a quantity of 0 with byte count 0 is complete there (and refused).
    complete = count >= 9 && count >= 9 + std::size_t{buffer[6]};
  } else {
    complete = at_frame_end;
  }
  // A loop-back of seven bytes gets its own verdict when its CRC already matches; otherwise the
  // eighth byte may still come, so the answer is kWait and not a CRC error.
  const bool short_loop_back = !complete && function == 8 && count == 7;
  if (!complete && !short_loop_back) return SerialVerdict::kWait;
  if (buffer[0] != slave_address) return SerialVerdict::kNotForUs;
  if (!CrcMatches(buffer, count)) return short_loop_back ? SerialVerdict::kWait : SerialVerdict::kCrcError;
  if (short_loop_back) return SerialVerdict::kShortLoopBack;
  *length = count - 2;
  return SerialVerdict::kAccept;
}

std::uint32_t OneToOneTimeOutMs(std::uint32_t baud) {
  switch (baud) {
    case 2400: return 18;
    case 4800: return 10;
    case 9600: return 6;
    case 38400: return 3;
    case 57600: case 115200: return 2;
    default: return 4;
  }
}

// Searches the bytes for a request itself instead of being told where a frame ends. It moves the
// first byte equal to the slave address to the front and, if what follows cannot be a request,
// searches on from the next byte. Buffer and count change in place, so dropped bytes are gone for
// the next call too.
SerialVerdict ValidateSerialOneToOne(std::uint8_t* buffer, std::size_t* count, std::uint8_t slave_address,
                                     std::uint32_t elapsed_ms, std::uint32_t timeout_ms, std::size_t* length) {
  std::size_t from = 0;
  // Every round drops at least one byte, so this ends within *count rounds.
  for (;;) {
    std::size_t at = from;
    while (at < *count && buffer[at] != slave_address) ++at;
    if (at >= *count) {
      *count = 0;
      return SerialVerdict::kWait;
    }
    std::memmove(buffer, buffer + at, *count - at);
    *count -= at;
    if (*count <= 4) {
      if (elapsed_ms > timeout_ms) *count = 0;
      return SerialVerdict::kWait;
    }
    from = 1;
    const std::uint8_t function = buffer[1];
    if (!IsSupported(function)) continue;
    std::size_t need = 8;
    if (function == 15 || function == 16) {
      if (*count < 9) return SerialVerdict::kWait;
      need = 9 + std::size_t{buffer[6]};
    }
    if (*count < need) return SerialVerdict::kWait;
    // Surplus bytes or a wrong CRC are taken to mean that this address byte did not start the
    // request, so the search resumes one byte later.
    if (*count > need || !CrcMatches(buffer, *count)) continue;
    // Even a matching frame has to be followed by silence before it is accepted.
    if (elapsed_ms <= timeout_ms) return SerialVerdict::kWait;
    *length = *count;
    return SerialVerdict::kAccept;
  }
}

// ---------------------------------------------------------------------------
// Serial frame separation
// ---------------------------------------------------------------------------

namespace {

// count characters plus 3.5, plus the later group's UART delay minus the
// earlier one's (in bit times), in 0.1 ms units rounded up.
std::uint32_t TimeOutUnits(std::uint32_t bits_per_char, std::uint32_t count, std::int64_t earlier_idle,
                           std::int64_t later_idle, std::uint32_t baud) {
  const std::int64_t d = baud;
  // A character lasts bits_per_char / baud seconds, hence 10000 for one character in 0.1 ms units
  // and 35000 for 3.5; adding d - 1 rounds up. With 11 bits, one character, 9600 baud and equal
  // delays this is 504599 / 9600 = 52, or 5.2 ms.
  const std::int64_t numerator = std::int64_t{bits_per_char} * (std::int64_t{count} * 10000 + 35000) +
                                 (later_idle - earlier_idle) * 10000 + d - 1;
  if (numerator <= 0 || d <= 0) return 0;
  const std::int64_t units = numerator / d;
  return units > 0xFFFFFFFFLL ? 0xFFFFFFFFU : static_cast<std::uint32_t>(units);
}

}  // namespace

std::uint32_t GetCharacterTimeOut(std::uint32_t bits_per_char, std::uint32_t previous_count, std::uint32_t count,
                                  std::uint32_t baud, std::uint32_t idle_bits, std::uint32_t fifo) {
  // A group smaller than the FIFO is charged the idle time after which the UART hands it over, a
  // full one is not. With a FIFO of 14 and 40 idle bits, 5 characters count 40 and 14 count 0.
  auto uart_delay = [&](std::uint32_t n) -> std::int64_t { return (n > 0 && n < fifo) ? idle_bits : 0; };
  return TimeOutUnits(bits_per_char, count, uart_delay(previous_count), uart_delay(count), baud);
}

std::uint32_t GetCharacterTimeOut_DMA(std::uint32_t bits_per_char, bool previous_flag, bool flag,
                                      std::uint32_t count, std::uint32_t baud, std::uint32_t idle_bits) {
  return TimeOutUnits(bits_per_char, count, previous_flag ? idle_bits : 0, flag ? idle_bits : 0, baud);
}

SerialFramer::SerialFramer(const SerialLine& line, std::uint8_t slave_address, std::size_t buffer_size)
    : line_(line),
      slave_address_(slave_address),
      buffer_(new std::uint8_t[buffer_size < kReceiveLimit ? kReceiveLimit : buffer_size]()),
      capacity_(buffer_size < kReceiveLimit ? kReceiveLimit : buffer_size) {
  if (line_.baud == 0) line_.baud = 1;  // the port never opens then; keep the arithmetic defined
}

// The producer side of the ring: it moves write_, while Pass and Analyse move read_. A byte with a
// parity, framing, break or noise error is still queued; with other errors alone the error is
// recorded and the byte left out.
void SerialFramer::Filter(std::uint8_t byte, std::uint16_t status, std::uint32_t stamp) {
  const auto errors = static_cast<std::uint8_t>(status & kStatusMask);
  if (errors != 0) {
    line_errors_.fetch_or(errors, std::memory_order_relaxed);
    if ((errors & (kStatusParity | kStatusFraming | kStatusBreak | kStatusNoise)) == 0) return;
  }
  // Asked for every byte that counts, so that the UART's state stays in step.
  const bool timed_out =
      line_.dma && line_.timeout_query != nullptr && line_.timeout_query(line_.timeout_ctx, 1) == 1;
  const std::uint32_t w = write_.load(std::memory_order_relaxed);
  const std::uint32_t next = (w + 1) % kRingSize;
  // One slot always stays empty, so that equal indices can only mean an empty ring.
  if (next == read_.load(std::memory_order_acquire)) {
    // Never overwrite an unread byte: drop it and spoil the frame it belongs to.
    overrun_.store(true, std::memory_order_relaxed);
    return;
  }
  bytes_[w] = byte;
  stamps_[w] = stamp;
  timeout_flags_[w] = timed_out ? 1 : 0;
  // The release store publishes the byte, stamp and flag written above; done earlier, it would let
  // Pass read a slot before it is filled.
  write_.store(next, std::memory_order_release);
}

std::uint32_t SerialFramer::Elapsed(std::uint32_t from, std::uint32_t to) const {
  // The unsigned difference holds across a wrap of the clock. Outside timer mode a tick counts as
  // ten units of 0.1 ms, so 5 ticks give 50, capped where the product would overflow.
  const std::uint32_t d = to - from;
  if (line_.timer_mode) return d;
  return d > 0xFFFFFFFFU / 10 ? 0xFFFFFFFFU : d * 10;
}

std::uint32_t SerialFramer::TimeOut(std::uint32_t previous, bool previous_flag, std::uint32_t current,
                                    bool flag) const {
  if (line_.dma) {
    return GetCharacterTimeOut_DMA(line_.bits_per_char, previous_flag, flag, current, line_.baud, line_.idle_bits);
  }
  return GetCharacterTimeOut(line_.bits_per_char, previous, current, line_.baud, line_.idle_bits, line_.fifo);
}

void SerialFramer::TXB_RESP_ReceiveNothing_Normal(const RequestContext& ctx, Areas& areas, SlaveHost& host) {
  if (count_ == 0 && !skipped_) return;
  // Up to fifo - 1 characters may sit in the UART unseen, so the silence has to last longer: with
  // a FIFO of 14 the time-out covers 13 characters plus 3.5.
  const std::uint32_t silent = line_.fifo > 0 ? line_.fifo - 1 : 0;
  if (TimeOut(previous_count_, false, silent, false) < Elapsed(previous_time_, check_time_)) {
    EndFrame(ctx, areas, host);
  }
}

// With DMA the stamps say when a block was handed over, not when its bytes
// came; the frame ends once the UART timed out on the last group and holds
// nothing more.
void SerialFramer::TXB_RESP_ReceiveNothing_DMA(const RequestContext& ctx, Areas& areas, SlaveHost& host) {
  if ((count_ == 0 && !skipped_) || !last_group_flag_) return;
  if (host.ReceivePending() != 0) return;
  EndFrame(ctx, areas, host);
}

void SerialFramer::ClearFrame() {
  count_ = 0;
  started_ = false;
  skipped_ = false;
}

// Judges the held bytes once more with at_frame_end_ set, which lets a function of unknown length
// be answered; whatever is still incomplete is then dropped.
void SerialFramer::EndFrame(const RequestContext& ctx, Areas& areas, SlaveHost& host) {
  if (!skipped_) {
    at_frame_end_ = true;
    ReceiveQuery(0, ctx, areas, host);
    at_frame_end_ = false;
  }
  ClearFrame();
}

void SerialFramer::ReportLineErrors(SlaveHost& host) {
  const std::uint8_t errors = line_errors_.exchange(0, std::memory_order_relaxed);
  if (errors & kStatusBreak) host.Report(7);
  if (errors & (kStatusFraming | kStatusNoise)) host.Report(81);
  if (errors & kStatusParity) host.Report(6);
}

// Works in a fixed order: line errors, overrun, silence, then new bytes. A frame ends where the
// time between the stamps of two groups exceeds what the later group's characters plus 3.5 need.
void SerialFramer::Pass(std::uint32_t now, const RequestContext& ctx, Areas& areas, SlaveHost& host) {
  ReportLineErrors(host);
  const std::uint32_t w = write_.load(std::memory_order_acquire);
  const std::uint32_t r = read_.load(std::memory_order_relaxed);
  if (overrun_.exchange(false, std::memory_order_relaxed)) {
    host.Report(81);
    // The frame in progress lost bytes: drop what is held and skip up to the
    // next silence, which is measured from the last byte that did get in.
    if (w != r) {
      previous_time_ = stamps_[(w + kRingSize - 1) % kRingSize];
      previous_count_ = 1;
      last_group_flag_ = timeout_flags_[(w + kRingSize - 1) % kRingSize] != 0;
    }
    read_.store(w, std::memory_order_release);
    count_ = 0;
    // Marked as started and skipped, the rest of the damaged frame is taken off the ring unread,
    // and its next byte is not mistaken for an address.
    started_ = true;
    skipped_ = true;
    return;
  }
  std::uint32_t n = (w + kRingSize - r) % kRingSize;
  if (n == 0) {
    check_time_ = now;
    if (line_.dma) {
      TXB_RESP_ReceiveNothing_DMA(ctx, areas, host);
    } else {
      TXB_RESP_ReceiveNothing_Normal(ctx, areas, host);
    }
    return;
  }
  if (n + count_ < 5) return;

  // Group by time stamps; at most kMaxGroups per pass, the rest stays queued.
  std::uint32_t group_count[kMaxGroups];
  std::uint32_t group_stamp[kMaxGroups];
  bool group_flag[kMaxGroups];  // the time-out flag of the group's first byte
  std::size_t groups = 0;
  for (std::uint32_t i = 0; i < n; ++i) {
    const std::uint32_t stamp = stamps_[(r + i) % kRingSize];
    // Compared with the latest byte of the group, not its first: stamps 100, 101 and 102 form one
    // group and 104 opens the next.
    if (groups == 0 || stamp - group_stamp[groups - 1] >= 2) {
      if (groups == kMaxGroups) {
        n = i;
        break;
      }
      group_count[groups] = 0;
      group_flag[groups] = timeout_flags_[(r + i) % kRingSize] != 0;
      ++groups;
    }
    ++group_count[groups - 1];
    group_stamp[groups - 1] = stamp;
  }

  // The held frame must be closed before a new byte is analysed, or the next request would be
  // appended to it. With 11 bits, 9600 baud and equal delays, a group of 8 may come up to 132
  // units, 13.2 ms, after the previous stamp.
  if ((count_ > 0 || skipped_) &&
      TimeOut(previous_count_, last_group_flag_, group_count[0], group_flag[0]) <
          Elapsed(previous_time_, group_stamp[0])) {
    EndFrame(ctx, areas, host);
  }
  std::size_t sum = 0;
  for (std::size_t g = 0; g < groups; ++g) {
    sum += group_count[g];
    if (g + 1 < groups &&
        TimeOut(group_count[g], group_flag[g], group_count[g + 1], group_flag[g + 1]) <
            Elapsed(group_stamp[g], group_stamp[g + 1])) {
      at_frame_end_ = true;
      Analyse(bytes_.data(), sum, ctx, areas, host);
      at_frame_end_ = false;
      ClearFrame();
      sum = 0;
    }
  }
  // The remaining bytes may be the start of a frame whose end has not come yet, so they are passed
  // without at_frame_end_.
  Analyse(bytes_.data(), sum, ctx, areas, host);
  previous_time_ = group_stamp[groups - 1];
  previous_count_ = group_count[groups - 1];
  last_group_flag_ = group_flag[groups - 1];
}

// Takes k bytes off the ring for the current frame, whose first byte decides whether it is for
// this slave. Bytes of a skipped frame are taken off as well, or they would fill the ring.
void SerialFramer::Analyse(const std::uint8_t* ring, std::size_t k, const RequestContext& ctx, Areas& areas,
                           SlaveHost& host) {
  if (k == 0) return;
  const std::uint32_t r = read_.load(std::memory_order_relaxed);
  if (!started_) {
    started_ = true;
    skipped_ = ring[r] != slave_address_;
  }
  bool deliver = false;
  if (!skipped_) {
    if (count_ + k > capacity_) {
      // Longer than any request and than the buffer: drop the whole frame.
      count_ = 0;
      skipped_ = true;
    } else {
      for (std::size_t i = 0; i < k; ++i) buffer_[count_ + i] = ring[(r + i) % kRingSize];
      deliver = true;
    }
  }
  // The slots are released only after the copy, since Filter may refill them right away.
  read_.store(static_cast<std::uint32_t>((r + k) % kRingSize), std::memory_order_release);
  if (deliver) ReceiveQuery(k, ctx, areas, host);
}

// Analyse has stored the n new bytes behind count_ without counting them; that happens here. n is
// 0 when EndFrame only wants a verdict on what is held.
void SerialFramer::ReceiveQuery(std::size_t n, const RequestContext& ctx, Areas& areas, SlaveHost& host) {
  if (n > 0) host.BytesReceived();
  count_ += n;
  if (count_ >= kReceiveLimit) {
    count_ = 0;
    return;
  }
  std::size_t length = 0;
  std::uint8_t reply[kReplyBufferSize];
  switch (ValidateSerial(buffer_.get(), count_, slave_address_, at_frame_end_, &length)) {
    case SerialVerdict::kWait:
      return;
    case SerialVerdict::kNotForUs:
      count_ = 0;
      return;
    case SerialVerdict::kCrcError:
      count_ = 0;
      started_ = false;
      host.Report(128);
      return;
    case SerialVerdict::kShortLoopBack:
      count_ = 0;
      SendSerial(host, reply, ExceptionReply(buffer_[0], buffer_[1], kDeviceFailure, reply));
      return;
    case SerialVerdict::kAccept:
      break;
  }
  started_ = false;
  const std::size_t out = ServeRequest(ctx, areas, host, buffer_.get(), length, reply);
  count_ = 0;
  host.QueryServed();
  if (out > 0) SendSerial(host, reply, out);
}

// ---------------------------------------------------------------------------
// Modbus TCP
// ---------------------------------------------------------------------------

std::size_t TcpRequestStream::Append(const std::uint8_t* bytes, std::size_t n) {
  // Takes only what fits; the caller has to offer the rest again once Serve has made room.
  const std::size_t take = n < room() ? n : room();
  std::memcpy(buffer_.data() + count_, bytes, take);
  count_ += take;
  return take;
}

// Serves the complete requests in their order, several in one call if they came together, and
// leaves a partial one at the front of the buffer. Before kClose is returned the buffer is
// emptied.
TcpVerdict ServeTcpBuffer(std::uint8_t* buffer, std::size_t* count, std::size_t capacity,
                          const RequestContext& ctx, Areas& areas, SlaveHost& host) {
  RequestContext tcp = ctx;
  tcp.tcp = true;
  while (*count >= kMbapHeader) {
    const std::uint16_t length = Be16(buffer + 4);
    const std::size_t total = kMbapHeader + length;
    // A length outside the limits leaves no way to find the next header, and a request larger than
    // the buffer could never become complete.
    if (length < kMbapMinLength || length > kMbapMaxLength || total > capacity) {
      *count = 0;
      return TcpVerdict::kClose;
    }
    if (*count < total) break;
    std::uint8_t reply[kReplyBufferSize];
    const std::size_t out = ServeRequest(tcp, areas, host, buffer + kMbapHeader, length, reply + kMbapHeader);
    host.QueryServed();
    if (out > 0) {
      std::memcpy(reply, buffer, 4);  // transaction and protocol identifiers
      PutBe16(reply + 4, static_cast<std::uint16_t>(out));
      if (!host.Transmit(reply, kMbapHeader + out)) {
        *count = 0;
        return TcpVerdict::kClose;
      }
    }
    std::memmove(buffer, buffer + total, *count - total);
    *count -= total;
  }
  return TcpVerdict::kOk;
}

TcpVerdict TcpRequestStream::Serve(const RequestContext& ctx, Areas& areas, SlaveHost& host) {
  return ServeTcpBuffer(buffer_.data(), &count_, buffer_.size(), ctx, areas, host);
}

}  // namespace txb_resp
