// The Modbus slave's protocol core: the four data areas, the request handlers,
// the completeness checks of serial and Modbus TCP requests, and the frame
// separation that cuts a time-stamped serial byte stream into requests. It
// knows nothing of the driver framework; the plug-in's driver class feeds it
// bytes and time stamps and gives it a SlaveHost for writes, sends and reports.
#pragma once

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>

namespace txb_resp {

// ---------------------------------------------------------------------------
// Data areas
// ---------------------------------------------------------------------------

enum AreaIndex : int { kCoils = 0, kDiscreteInputs = 1, kInputRegisters = 2, kHoldingRegisters = 3 };
constexpr int kAreaCount = 4;

constexpr std::uint32_t kBitAreaSize = 8192;    // bits
constexpr std::uint32_t kWordAreaSize = 10000;  // registers

struct Areas {
  std::array<std::uint32_t, kAreaCount> size{};  // bits or registers; 0 = no area
  std::array<std::unique_ptr<std::uint16_t[]>, kAreaCount> buffer{};
  // Whether an area was made double size (an Ethernet half and a serial half).
  // The layout stays with the area, whatever later ports ask for.
  std::array<bool, kAreaCount> split{};

  static bool IsBitArea(int index) { return index == kCoils || index == kDiscreteInputs; }
  // Words the area's buffer holds.
  std::uint32_t Words(int index) const {
    return IsBitArea(index) ? (size[index] + 15) / 16 : size[index];
  }
  // Creates the area with count bits or registers unless it exists already; a
  // count of 0 or a failed allocation leaves it absent. Returns whether it exists.
  bool Allocate(int index, std::uint32_t count, bool split_layout);
  void Deallocate(int index);  // frees the buffer and sets the size to 0
};

// ---------------------------------------------------------------------------
// What the core needs from its driver
// ---------------------------------------------------------------------------

class SlaveHost {
 public:
  virtual ~SlaveHost() = default;
  // The area lock is only tried; false answers exception 4.
  virtual bool TryLockAreas() = 0;
  virtual void UnlockAreas() = 0;
  // Writes count holding registers from address on (offset already checked:
  // the caller's serial half begins at register offset). False = refused.
  virtual bool WriteRegisters(std::uint32_t address, std::uint16_t count, const std::uint16_t* values,
                              std::uint32_t offset) = 0;
  // Writes count coils from bit_address on; words[0] holds the first coil at bit
  // position bit_address % 16, 16 coils per word after that.
  virtual bool WriteCoils(std::uint32_t bit_address, std::uint16_t count, const std::uint16_t* words,
                          std::uint32_t offset) = 0;
  // Sends a complete reply (CRC or MBAP header included). On TCP, false means
  // the connection failed and is being closed: nothing more is served on it.
  virtual bool Transmit(const std::uint8_t* bytes, std::size_t length) = 0;
  virtual void Report(int message) = 0;  // 128 CRC error; 6, 7, 81 line errors
  // Bytes of a request reached the receive buffer: the reply delay (TxWait)
  // counts from here.
  virtual void BytesReceived() {}
  // A request was served (answered or not); the panel hears of the change.
  virtual void QueryServed() {}
  // DMA reception: bytes the UART still holds that have not reached the
  // filter yet (the framework's receive-pending query). 0 = none.
  virtual int ReceivePending() { return 0; }
};

// Writes straight into the areas, bounded by their real sizes; for a driver
// whose framework does no more than that, for tests and for the fuzz target.
bool WriteAreaRegisters(Areas& areas, std::uint32_t address, std::uint16_t count,
                        const std::uint16_t* values, std::uint32_t offset);
bool WriteAreaCoils(Areas& areas, std::uint32_t bit_address, std::uint16_t count,
                    const std::uint16_t* words, std::uint32_t offset);

// ---------------------------------------------------------------------------
// Requests and replies
// ---------------------------------------------------------------------------

constexpr std::size_t kReplyBufferSize = 272;
constexpr std::size_t kReceiveLimit = 524;  // the framework's receive-buffer limit
constexpr std::size_t kMbapHeader = 6;
constexpr std::uint16_t kMbapMinLength = 2;
constexpr std::uint16_t kMbapMaxLength = 254;

enum Exception : std::uint8_t {
  kIllegalFunction = 1,
  kIllegalAddress = 2,
  kIllegalValue = 3,
  kDeviceFailure = 4,
};

struct RequestContext {
  bool tcp = false;            // Modbus TCP (else serial RTU)
  bool eth_and_sio = false;    // the port's EthernetAndSIO setting
};

// Serves the request pdu[0..length) (address or unit id, function code, data;
// no CRC, no MBAP header). On TCP, length must be exactly what the function
// code's fields say, else exception 3; on serial it may be longer. Writes the
// reply's Modbus part into out (kReplyBufferSize bytes) and returns its length.
std::size_t ServeRequest(const RequestContext& ctx, Areas& areas, SlaveHost& host,
                         const std::uint8_t* pdu, std::size_t length, std::uint8_t* out);

// The reply to a 7-byte loop-back and other early exceptions: address,
// function code | 0x80, code.
std::size_t ExceptionReply(std::uint8_t address, std::uint8_t function, std::uint8_t code,
                           std::uint8_t* out);

// ---------------------------------------------------------------------------
// Serial completeness (RTU)
// ---------------------------------------------------------------------------

enum class SerialVerdict {
  kWait,           // not complete yet
  kAccept,         // a request of *length bytes (CRC removed) starts the buffer
  kNotForUs,       // first byte is another slave's: drop the buffer, no answer
  kCrcError,       // drop the buffer, report message 128, no answer
  kShortLoopBack,  // a 7-byte loop-back with a right CRC: exception 4
};

SerialVerdict ValidateSerial(const std::uint8_t* buffer, std::size_t count, std::uint8_t slave_address,
                             bool at_frame_end, std::size_t* length);

// One-to-one mode: the line must have been silent for more than timeout_ms
// since the last byte. Drops leading bytes up to this slave's address (and
// resynchronises on the next one for a frame that does not parse). Updates
// *count; returns kAccept with *length (CRC included) or kWait.
SerialVerdict ValidateSerialOneToOne(std::uint8_t* buffer, std::size_t* count, std::uint8_t slave_address,
                                     std::uint32_t elapsed_ms, std::uint32_t timeout_ms, std::size_t* length);

// The one-to-one time-out for a speed, in milliseconds.
std::uint32_t OneToOneTimeOutMs(std::uint32_t baud);

// ---------------------------------------------------------------------------
// Serial frame separation
// ---------------------------------------------------------------------------

// Line-status bits the filter collects (the framework's numbering). A byte
// that finds the ring full is reported as message 81 as well.
constexpr std::uint16_t kStatusMask = 0xFE;
constexpr std::uint8_t kStatusParity = 0x08;    // message 6
constexpr std::uint8_t kStatusFraming = 0x10;   // message 81
constexpr std::uint8_t kStatusBreak = 0x20;     // message 7
constexpr std::uint8_t kStatusNoise = 0x80;     // message 81

constexpr std::size_t kRingSize = 512;
constexpr std::size_t kMaxGroups = 128;

// Time-out in 0.1 ms units for a group of c bytes after a group of p bytes:
// c characters plus 3.5, corrected by the UART's receive time-out for a group
// that arrived below the FIFO trigger level.
std::uint32_t GetCharacterTimeOut(std::uint32_t bits_per_char, std::uint32_t previous_count,
                                  std::uint32_t count, std::uint32_t baud, std::uint32_t idle_bits,
                                  std::uint32_t fifo);

// The same for DMA reception, where no FIFO level is known: the UART's receive
// time-out counts for a group whose first byte came with the time-out flag.
std::uint32_t GetCharacterTimeOut_DMA(std::uint32_t bits_per_char, bool previous_flag, bool flag,
                                      std::uint32_t count, std::uint32_t baud, std::uint32_t idle_bits);

// Asked once per stored byte in DMA mode with the argument 1; answers 1 when
// the UART's receive time-out fired for that byte.
using RxTimeOutQuery = int (*)(void* ctx, int arg);

struct SerialLine {
  std::uint32_t baud = 9600;          // never 0: the port does not open then
  std::uint32_t bits_per_char = 10;
  std::uint32_t fifo = 16;            // receive FIFO size (trigger level)
  std::uint32_t idle_bits = 22;
  bool timer_mode = false;            // stamps in 0.1 ms counts, else ms ticks
  bool dma = false;                   // no receive FIFO: bytes come by DMA
  RxTimeOutQuery timeout_query = nullptr;  // DMA mode only
  void* timeout_ctx = nullptr;
};

// One serial port's receive side. Filter() is the interrupt-level producer and
// may run on another thread; everything else runs on the driver thread.
class SerialFramer {
 public:
  SerialFramer(const SerialLine& line, std::uint8_t slave_address, std::size_t buffer_size);

  // Producer: one received byte with its line status and time stamp.
  void Filter(std::uint8_t byte, std::uint16_t status, std::uint32_t stamp);

  // One receive pass at time now (same unit as the stamps). Complete requests
  // are validated and served through ctx/areas/host.
  void Pass(std::uint32_t now, const RequestContext& ctx, Areas& areas, SlaveHost& host);

  std::size_t buffered() const { return count_; }
  const SerialLine& line() const { return line_; }

 private:
  std::uint32_t Elapsed(std::uint32_t from, std::uint32_t to) const;
  std::uint32_t TimeOut(std::uint32_t previous, bool previous_flag, std::uint32_t current, bool flag) const;
  // The silent-line check of a pass that found no new bytes.
  void TXB_RESP_ReceiveNothing_Normal(const RequestContext& ctx, Areas& areas, SlaveHost& host);
  void TXB_RESP_ReceiveNothing_DMA(const RequestContext& ctx, Areas& areas, SlaveHost& host);
  void EndFrame(const RequestContext& ctx, Areas& areas, SlaveHost& host);
  void ClearFrame();
  void Analyse(const std::uint8_t* ring, std::size_t k, const RequestContext& ctx, Areas& areas,
               SlaveHost& host);
  void ReceiveQuery(std::size_t n, const RequestContext& ctx, Areas& areas, SlaveHost& host);
  void ReportLineErrors(SlaveHost& host);

  SerialLine line_;
  std::uint8_t slave_address_;

  // Rings: written by Filter at write_, read by Pass at read_.
  std::array<std::uint8_t, kRingSize> bytes_{};
  std::array<std::uint32_t, kRingSize> stamps_{};
  std::array<std::uint8_t, kRingSize> timeout_flags_{};  // DMA mode
  std::atomic<std::uint32_t> read_{0};
  std::atomic<std::uint32_t> write_{0};
  std::atomic<std::uint8_t> line_errors_{0};
  std::atomic<bool> overrun_{false};

  // Driver-thread state.
  std::unique_ptr<std::uint8_t[]> buffer_;
  std::size_t capacity_;
  std::size_t count_ = 0;
  std::uint32_t previous_time_ = 0;
  std::uint32_t previous_count_ = 0;
  bool last_group_flag_ = false;  // time-out flag of the previous pass's last group
  std::uint32_t check_time_ = 0;
  bool started_ = false;
  bool skipped_ = false;
  bool at_frame_end_ = false;
};

// ---------------------------------------------------------------------------
// Modbus TCP
// ---------------------------------------------------------------------------

constexpr std::size_t kTcpBufferSize = kMbapHeader + kMbapMaxLength;

enum class TcpVerdict { kOk, kClose };

// Serves every complete request at the start of buffer[0..*count) in order and
// keeps what follows the last one. kClose (with *count 0): a header length
// outside 2-254, a request that cannot fit into capacity, or a failed send.
TcpVerdict ServeTcpBuffer(std::uint8_t* buffer, std::size_t* count, std::size_t capacity,
                          const RequestContext& ctx, Areas& areas, SlaveHost& host);

// One connection's receive side. Append() takes what fits (at most room());
// Serve() answers every complete request in order and keeps a partial one.
class TcpRequestStream {
 public:
  std::size_t room() const { return kTcpBufferSize - count_; }
  std::size_t Append(const std::uint8_t* bytes, std::size_t n);
  // kClose: the header's length is outside 2-254 (the input is discarded).
  TcpVerdict Serve(const RequestContext& ctx, Areas& areas, SlaveHost& host);
  std::size_t buffered() const { return count_; }

 private:
  std::array<std::uint8_t, kTcpBufferSize> buffer_{};
  std::size_t count_ = 0;
};

}  // namespace txb_resp
