// A SlaveHost for the slave core's tests: writes go straight into the areas,
// and every reply and report is recorded; the area lock can be held busy and
// writes can be refused.
#pragma once

#include <cstdint>
#include <vector>

#include "Common/TXB_GW/SRC/TXB_GW_Shared.h"
#include "slave_driver/TXB_RESP_Core.h"

namespace slave_test {

struct RecordingHost : txb_resp::SlaveHost {
  explicit RecordingHost(txb_resp::Areas* a) : areas(a) {}
  bool TryLockAreas() override { return !lock_busy; }
  void UnlockAreas() override {}
  bool WriteRegisters(std::uint32_t address, std::uint16_t count, const std::uint16_t* values,
                      std::uint32_t offset) override {
    return !refuse_writes && txb_resp::WriteAreaRegisters(*areas, address, count, values, offset);
  }
  bool WriteCoils(std::uint32_t bit_address, std::uint16_t count, const std::uint16_t* words,
                  std::uint32_t offset) override {
    return !refuse_writes && txb_resp::WriteAreaCoils(*areas, bit_address, count, words, offset);
  }
  bool Transmit(const std::uint8_t* bytes, std::size_t length) override {
    sent.emplace_back(bytes, bytes + length);
    return true;
  }
  void Report(int message) override { reports.push_back(message); }

  txb_resp::Areas* areas;
  bool lock_busy = false;
  bool refuse_writes = false;
  std::vector<std::vector<std::uint8_t>> sent;
  std::vector<int> reports;
};

inline std::vector<std::uint8_t> WithCrc(std::vector<std::uint8_t> frame) {
  const std::uint16_t crc = TXB_GW_CalculateModbusCRC16(frame.data(), static_cast<std::uint16_t>(frame.size()));
  frame.push_back(static_cast<std::uint8_t>(crc >> 8));
  frame.push_back(static_cast<std::uint8_t>(crc & 0xFF));
  return frame;
}

}  // namespace slave_test
