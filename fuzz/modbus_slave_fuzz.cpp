// Fuzz target for the Modbus slave's request parsing. The first byte chooses
// RTU or Modbus TCP and the line's timing; the rest is the stream, cut into
// pieces by control bytes so that frames and MBAP headers arrive in any split
// and with any silence between them. Every reply must be well-formed. On TCP
// the pieces come from up to eight peers of one port that holds at most 1-4
// connections, kept as the layer keeps them: a newcomer at the limit takes the
// place of the connection idle longest, and a partial request held longer than
// 10 s without a byte is dropped with its connection.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "Common/TXB_GW/SRC/TXB_GW_Shared.h"
#include "fuzz/fuzz_max_len.h"
#include "platform/drvfw/tcp_slots.h"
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

  // Control bytes 0xF0-0xFF end a piece. On TCP, 0xF0-0xF7 name the peer the
  // next piece comes from (it connects if it is not connected) and 0xF8-0xFF let
  // (low 3 bits) x 2.5 s pass. On RTU their low nibble is the silence before the
  // next piece (in ms, or 0.1 ms counts in timer mode).
  if (host.tcp) {
    struct Peer {
      bool connected = false;
      TcpRequestStream stream;
      std::uint32_t last_rx = 0;
    };
    Peer peers[8];
    const std::size_t limit = 1 + ((mode >> 4) & 3);
    std::uint32_t now = 0xFFFFF000U;  // the tick wraps on the way
    Peer* current = &peers[0];
    auto connected = [&] {
      std::size_t n = 0;
      for (const Peer& p : peers) n += p.connected ? 1 : 0;
      return n;
    };
    auto connect = [&](Peer& p) {
      if (p.connected) return;
      if (connected() >= limit) {
        Peer* open[8];
        std::size_t n = 0;
        for (Peer& q : peers) {
          if (q.connected) open[n++] = &q;
        }
        Peer* idle = *drvfw::IdleLongest(open, open + n, now, [](const Peer* q) { return q->last_rx; });
        idle->connected = false;
      }
      p.connected = true;
      p.stream = TcpRequestStream{};
      p.last_rx = now;
    };
    connect(*current);
    for (std::size_t i = 0; i < size;) {
      std::size_t end = i;
      while (end < size && data[end] < 0xF0) ++end;
      if (current->connected && end > i) {
        current->last_rx = now;
        std::size_t done = i;
        while (done < end) {
          const std::size_t took = current->stream.Append(data + done, end - done);
          done += took;
          if (current->stream.Serve(ctx, areas, host) == TcpVerdict::kClose) {
            current->connected = false;
            break;
          }
          if (took == 0 && current->stream.room() == 0) std::abort();  // a full buffer must drain
        }
      }
      if (end < size) {
        const std::uint8_t c = data[end];
        if (c < 0xF8) {
          current = &peers[c & 7];
          connect(*current);
          if (!current->connected || connected() > limit) std::abort();  // a newcomer always gets in
        } else {
          now += (c & 7) * 2500U;
          for (Peer& p : peers) {
            if (p.connected && drvfw::RequestStalled(static_cast<std::uint32_t>(p.stream.buffered()), p.last_rx, now)) {
              p.connected = false;
            }
          }
        }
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
