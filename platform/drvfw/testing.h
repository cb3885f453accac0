// Deterministic stand-ins for unit tests: a manual clock that osTMgetTick, osUTtime and the
// one-count timers follow, and a scripted serial device that delivers pushed bytes through
// the installed receive filter in the pushing thread and records what the driver wrote.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "platform/drvfw/os.h"

namespace drvfw {

// Switches every time source to a manual clock starting at startMs (start near 2^32 to test
// wrap-around). While it is on, the timer thread is idle and timers fire only from Advance.
void UseManualClock(std::uint32_t startMs);
void UseRealClock();
bool ManualClockOn();
// Moves the manual clock on in 100 us steps, firing due timers at each step in this thread.
void AdvanceClockUs(std::uint64_t us);
inline void AdvanceClockMs(std::uint32_t ms) { AdvanceClockUs(std::uint64_t{ms} * 1000); }
// Current manual time in 100 us units (what the timers count).
std::uint64_t ManualClockUnits();

// A serial device living in the process. A port mapped to "scripted:NAME" (MapPort) opens it.
class ScriptedDevice {
public:
    static std::shared_ptr<ScriptedDevice> Create(const std::string& name);
    static std::shared_ptr<ScriptedDevice> Find(const std::string& name);
    ~ScriptedDevice();

    // Delivers bytes now: through the filter (inside the interrupt lock, one call per byte,
    // each with status) when one is installed, else into the read queue for osSDreadEx.
    void Push(const std::vector<std::uint8_t>& bytes, std::uint16_t status = SIO_LS_DATA);
    // Bytes the driver wrote since the last call.
    std::vector<std::uint8_t> TakeWritten();

    // Answers of osSDcontrol: FIFO size (24) and idle bits (25); a value < 0 makes the control
    // fail. Control 22 hands out a query answering rxTimeoutAnswer (or fails when told to);
    // 19/20 fail when told to. rxPending is what the filter record's receive-pending query says.
    void SetFifoSize(int v) { fifoSize_ = v; }
    void SetIdleBits(int v) { idleBits_ = v; }
    void SetRxTimeoutAnswer(int v) { rxTimeoutAnswer_ = v; }
    void SetRxPending(int v) { rxPending_ = v; }
    void SetRxTimeoutQueryFails(bool v) { rxTimeoutQueryFails_ = v; }
    void SetPowerFails(bool v) { powerFails_ = v; }
    void SetConfigureFails(bool v) { configureFails_ = v; }
    // Lets osSDwrite accept at most n bytes per call (short writes); < 0: no limit.
    void SetWriteLimit(int n) { writeLimit_ = n; }

    bool IsOpen() const { return open_; }
    bool HasFilter() const { return filter_ != nullptr; }
    const SIO_CONFIG& LastConfig() const { return config_; }
    int ConfigureCount() const { return configureCount_; }
    const std::vector<int>& Controls() const { return controls_; }

    // Used by the layer's serial code.
    struct Access;

private:
    explicit ScriptedDevice(std::string name) : name_(std::move(name)) {}
    friend struct Access;
    std::string name_;
    std::mutex mu_;   // written_ and readQueue_
    int fifoSize_ = 16;
    int idleBits_ = 0;
    int rxTimeoutAnswer_ = 0;
    int rxPending_ = 0;
    bool rxTimeoutQueryFails_ = false;
    bool powerFails_ = false;
    bool configureFails_ = false;
    int writeLimit_ = -1;
    bool open_ = false;
    _ComFilterInfoST* filter_ = nullptr;
    SIO_CONFIG config_{};
    int configureCount_ = 0;
    std::vector<int> controls_;
    std::vector<std::uint8_t> written_;
    std::vector<std::uint8_t> readQueue_;
};

// Makes configuration-table writes fail, as on a full disk, once a file would get more than
// bytes bytes (< 0: no limit).
void SetConfigWriteLimit(long long bytes);

// Threads made by osTHcreate while starts are held wait before their entry runs until they are
// released, as a thread does that the system starts late. LiveThreadCount: osTHcreate threads
// whose entry has not returned yet.
void HoldThreadStarts(bool hold);
int LiveThreadCount();

// Makes the next osUTregisterTimer calls fail once more than limit timers are registered
// (< 0: no limit).
void SetTimerLimit(int limit);
int RegisteredTimerCount();

}  // namespace drvfw
