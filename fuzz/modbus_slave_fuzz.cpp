// Fuzz target for the Modbus slave's request parsing. The first byte chooses
// RTU or Modbus TCP and the line's timing; the rest is the stream, cut into
// pieces by control bytes so that frames and MBAP headers arrive in any split
// and with any silence between them. Every reply must be well-formed.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "Common/TXB_GW/SRC/TXB_GW_Shared.h"
#include "fuzz/fuzz_max_len.h"
#include "slave_driver/TXB_RESP_Core.h"

// A few times the receive limit, so that overlong frames and full rings are reached.
BRV_FUZZ_MAX_LEN(4 * txb_resp::kReceiveLimit)

namespace {

using namespace txb_resp;

struct FuzzHost : SlaveHost {
  explicit FuzzHost(Areas* a, bool t) : areas(a), tcp(t) {}
  bool TryLockAreas() override { return (++calls % 7) != 0; }
  void UnlockAreas() override {}
  bool WriteRegisters(std::uint32_t address, std::uint16_t count, const std::uint16_t* values,
                      std::uint32_t offset) override {
    if (!WriteAreaRegisters(*areas, address, count, values, offset)) std::abort();  // bounds were checked
    return true;
  }
  bool WriteCoils(std::uint32_t bit_address, std::uint16_t count, const std::uint16_t* words,
                  std::uint32_t offset) override {
    if (!WriteAreaCoils(*areas, bit_address, count, words, offset)) std::abort();
    return true;
  }
  bool Transmit(const std::uint8_t* bytes, std::size_t length) override {
    if (length > kReplyBufferSize) std::abort();
    if (tcp) {
      if (length < kMbapHeader + 3) std::abort();
      if (((bytes[4] << 8) | bytes[5]) != static_cast<int>(length - kMbapHeader)) std::abort();
    } else {
      if (length < 5 || bytes[0] != 1) std::abort();
      const std::uint16_t crc = TXB_GW_CalculateModbusCRC16(bytes, static_cast<std::uint16_t>(length - 2));
      if (bytes[length - 2] != (crc >> 8) || bytes[length - 1] != (crc & 0xFF)) std::abort();
    }
    return true;
  }
  void Report(int) override {}
  Areas* areas;
  bool tcp;
  unsigned calls = 0;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 2) return 0;
  const std::uint8_t mode = data[0];
  ++data;
  --size;
  Areas areas;
  const bool halves = (mode & 0x02) != 0;
  areas.Allocate(kCoils, (halves ? 2 : 1) * kBitAreaSize, halves);
  areas.Allocate(kHoldingRegisters, (halves ? 2 : 1) * kWordAreaSize, halves);
  if ((mode & 0x04) == 0) {
    areas.Allocate(kDiscreteInputs, kBitAreaSize, false);
    areas.Allocate(kInputRegisters, kWordAreaSize, false);
  }
  RequestContext ctx;
  ctx.eth_and_sio = (mode & 0x08) != 0;
  FuzzHost host(&areas, (mode & 0x01) != 0);

  // Control bytes 0xF0-0xFF end a piece; their low nibble is the silence before the
  // next one (RTU: in ms, or 0.1 ms counts in timer mode).
  if (host.tcp) {
    TcpRequestStream stream;
    for (std::size_t i = 0; i < size;) {
      std::size_t end = i;
      while (end < size && data[end] < 0xF0) ++end;
      std::size_t done = i;
      while (done < end) {
        const std::size_t took = stream.Append(data + done, end - done);
        done += took;
        if (stream.Serve(ctx, areas, host) == TcpVerdict::kClose) return 0;
        if (took == 0 && stream.room() == 0) std::abort();  // a full buffer must drain
      }
      i = end + 1;
    }
    return 0;
  }

  SerialLine line;
  line.timer_mode = (mode & 0x10) != 0;
  line.baud = line.timer_mode ? 38400 : 9600;
  line.fifo = (mode & 0x20) ? 1 : 16;
  line.idle_bits = (mode & 0x20) ? 0 : 22;
  const bool one_to_one = (mode & 0x40) != 0;
  SerialFramer framer(line, 1, kReceiveLimit);
  std::uint32_t now = 0xFFFFFF00U;  // cross the counter's wrap
  std::uint8_t buffer[kReceiveLimit];
  std::size_t count = 0;
  for (std::size_t i = 0; i < size; ++i) {
    if (data[i] >= 0xF0) {
      now += data[i] & 0x0F;
      if (one_to_one) {
        std::size_t length = 0;
        const auto v = ValidateSerialOneToOne(buffer, &count, 1, data[i] & 0x0F, 6, &length);
        if (v == SerialVerdict::kAccept) {
          if (length > count || length < 8) std::abort();
          std::uint8_t reply[kReplyBufferSize];
          const std::size_t n = ServeRequest(ctx, areas, host, buffer, length, reply);
          const std::uint16_t crc = TXB_GW_CalculateModbusCRC16(reply, static_cast<std::uint16_t>(n));
          reply[n] = static_cast<std::uint8_t>(crc >> 8);
          reply[n + 1] = static_cast<std::uint8_t>(crc & 0xFF);
          host.Transmit(reply, n + 2);
          count = 0;
        }
      } else {
        framer.Pass(now, ctx, areas, host);
      }
      continue;
    }
    if (one_to_one) {
      if (count < sizeof buffer) buffer[count++] = data[i];
    } else {
      framer.Filter(data[i], (data[i] == 0xEF) ? kStatusBreak : 0, now);
    }
  }
  if (!one_to_one) framer.Pass(now + 1000, ctx, areas, host);
  return 0;
}
