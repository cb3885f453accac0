// The host side of the driver framework: the logical port map, a com system that keeps
// settings texts and a report log, and the runtime that takes a driver through its life cycle,
// runs its driver thread (serial receive passes, Modbus TCP connections, harness commands)
// and shuts it down again. mbhost and the unit tests both use it.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/drvfw/driver.h"

namespace drvfw {

// Logical serial names ("COM1") to device paths, or "scripted:NAME" for a ScriptedDevice.
void MapPort(const std::string& logical, const std::string& target);
void ClearPortMap();
std::string LookupPort(const std::string& logical);   // "" when unmapped

// Setting texts: "key=value" lines separated by "\r\n".
std::u16string Widen(const std::string& s);
std::string Narrow(const std::u16string& s);
// The value of key in text (exact key match), or false when the key is absent.
bool FindSetting(const std::u16string& text, const std::u16string& key, std::u16string* value);

// A node's PLC flag word from its settings: IECOdr 1 gives IEC names counted from 0 and 2 IEC
// names counted from 1 (any other value Modbus numbers), DWOdr the item mark, BitWtHR (on
// unless set to 0) bit writes of holding registers.
std::uint16_t PlcFlagWord(CBaseComSystem& comsys, std::uint16_t driverId, std::uint32_t node);

struct LogEntry {
    std::uint64_t seq = 0;
    std::string kind;             // "message", "packet", "internal", "node"
    int code = 0;                 // message / packet code / internal kind
    std::uint32_t number = 0;     // port or node number
    std::vector<std::string> args;   // arguments as texts
    std::string source;
    int line = 0;
};

class ComSystem : public CBaseComSystem {
public:
    struct Port {
        std::uint32_t number = 0;
        std::string name;             // "COM1", "ETH1", ...
        std::uint8_t kind = PORT_KIND_SERIAL;
        std::string device;           // serial: path or scripted:NAME; tcp/udp: "ADDR:PORT"
        std::vector<std::uint32_t> nodes;
        std::u16string setting;
    };
    struct Node {
        std::uint32_t number = 0;
        std::u16string setting;
    };

    void AddPort(const Port& p);
    void AddNode(const Node& n);
    const std::vector<Port>& Ports() const { return ports_; }
    const std::vector<Node>& Nodes() const { return nodes_; }

    std::int32_t GetIntSetting(int kind, std::uint16_t driverId, std::uint32_t number,
                               const char16_t* key, std::int32_t def) override;
    int GetStringSetting(int kind, std::uint16_t driverId, std::uint32_t number,
                         const char16_t* key, int max, char* buf, const char* def) override;
    int GetPortName(std::uint16_t driverId, std::uint32_t portNo, char* buf, int size) override;
    int GetNodeName(std::uint16_t driverId, std::uint32_t nodeNo, char* buf, int size) override;
    void ReportMessage(std::uint16_t driverId, std::uint32_t number, int message, int argc,
                       const std::uint8_t* types, const void* const* args) override;
    void ReportPacketError(std::uint16_t driverId, std::uint32_t nodeNo, int code, int argc,
                           const std::uint8_t* types, const void* const* args) override;
    void ReportInternalError(std::uint16_t driverId, std::uint32_t nodeNo, int kind,
                             const char* source, int line) override;
    void NotifyNodeChanged(std::uint16_t driverId, std::uint32_t nodeNo) override;
    int ReadSystemWords(int area, std::uint32_t index, std::uint32_t count,
                        std::uint16_t* out) override;
    int WriteSystemWords(int area, std::uint32_t index, std::uint32_t count,
                         const std::uint16_t* in) override;

    // Entries with seq > since.
    std::vector<LogEntry> Log(std::uint64_t since = 0) const;
    std::uint64_t NodeChangedCount(std::uint32_t nodeNo) const;

private:
    const std::u16string* SettingText(int kind, std::uint32_t number) const;
    void Append(LogEntry e);
    void AppendReport(const char* kind, int code, std::uint32_t number, int argc,
                      const std::uint8_t* types, const void* const* args);
    std::vector<Port> ports_;
    std::vector<Node> nodes_;
    mutable std::mutex mu_;
    std::vector<LogEntry> log_;
    std::uint64_t seq_ = 0;
    std::map<std::uint32_t, std::uint64_t> nodeChanged_;
    std::vector<std::uint16_t> words_ = std::vector<std::uint16_t>(10000, 0);
};

struct PortStatus {
    std::uint32_t number = 0;
    std::string name;
    int kind = 0;
    int state = 0;            // GetPortState
    int connections = 0;      // TCP
    std::uint16_t tcpPort = 0;  // bound port (useful with port 0)
    bool timer = false;       // a one-count timer is registered by the driver
};

class Runtime {
public:
    // comsys and driver stay the caller's; the runtime owns the port managers and nodes.
    Runtime(ComSystem& comsys, CDriver* driver, std::uint16_t driverId);
    ~Runtime();
    Runtime(const Runtime&) = delete;
    Runtime& operator=(const Runtime&) = delete;

    // Initialize, InitializeDriver, ports and nodes, opening; then the driver thread when
    // withThread (tests without it call Poll). false with a reason when the driver refused.
    bool Start(bool withThread, std::string* error);
    // Stops the thread and all traffic, then Close, node and port shut-down hooks.
    void Stop();
    // One driver-thread turn by hand: waits at most timeoutMs for input, then serves it.
    void Poll(int timeoutMs);
    // Runs fn in the driver thread between turns and waits for it (directly when no thread).
    void Call(const std::function<void()>& fn);

    CDriver* Driver() const { return driver_; }
    CPortManager* Port(std::size_t i) const { return i < ports_.size() ? ports_[i].get() : nullptr; }
    CNode* Node(std::size_t i) const { return i < nodes_.size() ? nodes_[i].get() : nullptr; }
    std::vector<PortStatus> Status() const;
    bool Running() const { return running_.load(); }

    struct Impl;

private:
    ComSystem& comsys_;
    CDriver* driver_;
    std::uint16_t driverId_;
    std::vector<std::unique_ptr<CPortManager>> ports_;
    std::vector<std::unique_ptr<CNode>> nodes_;
    std::unique_ptr<Impl> impl_;
    std::thread thread_;
    std::atomic<bool> running_{false};
    std::atomic<bool> stopRequested_{false};
    bool attached_ = false;   // ports handed to the driver: Stop owes it the shut-down hooks
};

// Names the framework directory of a kind (osKRgetPath); "" goes back to the default, the
// process's working directory.
void SetFrameworkPath(int kind, const std::string& dir);

// Number of one-count timers a driver has registered whose callback argument lies inside
// [begin, end) (the status shows which ports run in timer mode).
int TimersWithArgIn(const void* begin, const void* end);

}  // namespace drvfw
