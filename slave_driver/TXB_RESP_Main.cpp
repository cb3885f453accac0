// The Modbus slave driver TXB_RESP: the driver class on the framework's slave
// base, its factories, the per-port record, serial port opening with the
// receive filter and port timer, and the glue that hands serial passes, TCP
// chunks and one-to-one frames to the protocol core (TXB_RESP_Core).
#include <atomic>
#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <new>

#include "Common/TXB_GW/SRC/TXB_GW_Shared.h"
#include "platform/drvfw/driver.h"
#include "platform/drvfw/os.h"
#include "slave_driver/TXB_RESP_Core.h"
#include "slave_driver/TXB_RESP_ED.h"

namespace {

using txb_resp::Areas;

// PortHost needs only a pointer at this point; its methods call into the driver and are therefore
// defined after the full class.
class CTXB_RESP;

// Bridges the core to one port of the driver.
class PortHost final : public txb_resp::SlaveHost {
 public:
  // Both pointers are borrowed. The host belongs to the port's record and is deleted with it in
  // ShutdownPortMgrInDriver.
  PortHost(CTXB_RESP* driver, CPortManager* port) : driver_(driver), port_(port) {}
  bool TryLockAreas() override;
  void UnlockAreas() override;
  bool WriteRegisters(std::uint32_t address, std::uint16_t count, const std::uint16_t* values,
                      std::uint32_t offset) override;
  bool WriteCoils(std::uint32_t bit_address, std::uint16_t count, const std::uint16_t* words,
                  std::uint32_t offset) override;
  bool Transmit(const std::uint8_t* bytes, std::size_t length) override;
  void Report(int message) override;
  void BytesReceived() override;
  void QueryServed() override;
  int ReceivePending() override;

 private:
  CTXB_RESP* driver_;
  CPortManager* port_;
};

// One per port, hung on the port manager. It begins with the filter record,
// because the record itself is what the framework hands back to the filter.
struct PLC_INFO_MODBUS_SLAVE {
  // Must stay the first member, since TXB_RESP_ModbusComFilter casts the filter pointer straight
  // back to the whole record.
  _ComFilterInfoST filter;
  CTXB_RESP* driver;
  PortHost* host;
  // Owned by the record and null until the first framed open. It survives Close and is replaced by
  // the next open.
  txb_resp::SerialFramer* framer;  // serial ports outside one-to-one mode, once open
  // Raised by the timer callback and read by the filter and SioReceive. It is atomic because these
  // can interrupt each other; relaxed order is enough, as no other data is published through it.
  std::atomic<std::uint32_t> timer_count;
  std::int8_t timer_id;  // -1 while no timer is registered
  std::uint8_t slave_address;
  std::uint8_t eth_and_sio;
  std::uint8_t one_to_one;
  // 1 when bytes are stamped with timer_count, 0 when they are stamped with the system tick.
  std::uint8_t timer_mode;
  std::uint8_t tx_wait;
  std::uint8_t filter_installed;
  std::uint8_t dma_mode;         // the port has no receive FIFO
  OS_RXTIMEOUT_QUERY rx_timeout;  // DMA mode: asked by the filter per byte
  std::uint32_t baud;
};
static_assert(offsetof(PLC_INFO_MODBUS_SLAVE, filter) == 0);

// Gives null once the port has been shut down, so the hooks test the result before using it.
PLC_INFO_MODBUS_SLAVE* RecordOf(CPortManager* port) {
  return static_cast<PLC_INFO_MODBUS_SLAVE*>(port->m_pDriverInfo);
}

// The device table's runtime columns: highest address (bit areas in words) and unit.
struct RegInfo {
  std::uint32_t max_address;
  std::uint16_t device;
  std::uint8_t unit;  // 1 bit, 3 word
};
// The index is also the index into areas_, so the order must agree with MODBUS_GetDeviceType
// below. The editor table in TXB_RESP_ED.cpp repeats these limits and has to change with them.
constexpr RegInfo g_stRegInfo_MODBUSSLAVE[txb_resp::kAreaCount] = {
    {511, 0x80, 1}, {511, 0x81, 1}, {9999, 0x01, 3}, {9999, 0x00, 3}};

// An unknown code gives 4, one past the last row, so callers must test for it before indexing the
// table.
int MODBUS_GetDeviceType(std::uint16_t device) {
  switch (device) {
    case 0x80: return 0;
    case 0x81: return 1;
    case 0x01: return 2;
    case 0x00: return 3;
    default: return 4;
  }
}

constexpr std::uint32_t kSupportedSpeeds[] = {2400, 4800, 9600, 19200, 38400, 57600, 115200};

bool IsSupportedSpeed(std::uint32_t baud) {
  for (std::uint32_t s : kSupportedSpeeds) {
    if (s == baud) return true;
  }
  return false;
}

void TXB_RESP_TimerInterrupt(std::int8_t id, void* arg);
int TXB_RESP_ModbusComFilter(_ComFilterInfoST* rec);

// The data areas belong to the driver and are shared by its ports, while everything about one port
// sits in its PLC_INFO_MODBUS_SLAVE record. Framed serial data runs from the filter into the
// framer and is served by SioReceive; TCP and one-to-one data is served by ReceiveQuery. Both
// paths end in the protocol core, which comes back through PortHost.
class CTXB_RESP final : public TXB_RESP_EditorServices<CSlavDrv> {
 public:
  int InitializeDriver() override {
    // The two sizes also serve as defaults when a port has no ReadBufferSize or WriteBufferSize
    // setting.
    m_wRecvBufferSize = static_cast<std::uint16_t>(txb_resp::kReceiveLimit);
    m_wSendBufferSize = 262;
    for (int i = 0; i < txb_resp::kAreaCount; ++i) areas_.Deallocate(i);
    return 1;
  }

  // Returns 0 when memory runs out, and then the port is left without a record.
  int InitializePortMgrInDriver(CPortManager* port) override {
    // The braces zero the record, so the framer starts null and no filter counts as installed.
    auto* rec = new (std::nothrow) PLC_INFO_MODBUS_SLAVE{};
    if (rec == nullptr) return 0;
    rec->host = new (std::nothrow) PortHost(this, port);
    if (rec->host == nullptr) {
      delete rec;
      return 0;
    }
    rec->driver = this;
    // Zero is a valid timer number, so "no timer" has to be set explicitly.
    rec->timer_id = -1;
    port->m_pDriverInfo = rec;
    const std::uint32_t number = port->FirstNode();
    rec->slave_address = static_cast<std::uint8_t>(PortInt(port, u"SlvAddr", 1));
    const std::int32_t iec = Setting(SETTING_NODE, number, u"IECOdr", 0);
    rec->one_to_one = Setting(SETTING_NODE, number, u"1To1Connect", 0) == 1 ? 1 : 0;
    rec->eth_and_sio = Setting(SETTING_NODE, number, u"EthernetAndSIO", 0) == 1 ? 1 : 0;
    // With EthernetAndSIO set, each area is made double size: TCP ports use the first half and
    // serial ports the second, as GetDataArea shows.
    const bool split = rec->eth_and_sio != 0;
    const std::uint32_t bits = split ? 2 * txb_resp::kBitAreaSize : txb_resp::kBitAreaSize;
    const std::uint32_t words = split ? 2 * txb_resp::kWordAreaSize : txb_resp::kWordAreaSize;
    // Coils and holding registers are made by the first port that gets here. A later port finds
    // the coil buffer and keeps both areas with their contents and size.
    if (!areas_.buffer[txb_resp::kCoils]) {
      areas_.Allocate(txb_resp::kCoils, bits, split);
      areas_.Allocate(txb_resp::kHoldingRegisters, words, split);
    }
    // A port with IECOdr other than 0 makes no buffers for these two areas, and GetAreaBuffer and
    // GetDataArea refuse an area without one.
    if (iec == 0) {
      areas_.Allocate(txb_resp::kDiscreteInputs, bits, split);
      areas_.Allocate(txb_resp::kInputRegisters, words, split);
    }
    return 1;
  }

  void ShutdownPortMgrInDriver(CPortManager* port) override {
    PLC_INFO_MODBUS_SLAVE* rec = RecordOf(port);
    if (rec != nullptr) {
      // The timer callback and the filter both hold a pointer to the record, so they must be
      // stopped before anything in it is deleted.
      StopPort(port, rec);
      delete rec->framer;
      delete rec->host;
      delete rec;
      port->m_pDriverInfo = nullptr;
    }
    for (int i = 0; i < txb_resp::kAreaCount; ++i) areas_.Deallocate(i);
  }

  int ValidateSioConfigInDriver(CPortManager* port, SIO_CONFIG* cfg) override {
    const int result = CSlavDrv::ValidateSioConfigInDriver(port, cfg);
    // Done after the base check, which therefore sees 2. SioOpen uses 2 for an SIOType other than
    // 1 or 2, so a setting of 4 ends up as 6.
    if (cfg->bSioType == 2) cfg->bSioType = 6;
    return result;
  }

  int SioOpen(CPortManager* port) override;

  void Close(CPortManager* port) override {
    PLC_INFO_MODBUS_SLAVE* rec = RecordOf(port);
    // The filter can only be taken off while the handle is still open, so this precedes the base
    // class's close. The record and its framer stay for the next open.
    if (rec != nullptr) StopPort(port, rec);
    CSlavDrv::Close(port);
  }

  void SioReceive(CPortManager* port) override {
    PLC_INFO_MODBUS_SLAVE* rec = RecordOf(port);
    if (rec == nullptr) return;
    if (rec->one_to_one) {
      CSlavDrv::SioReceive(port);
      return;
    }
    if (rec->framer == nullptr || port->m_bState != PORT_STATE_OPEN) return;
    // The time must come from the same clock the filter stamped the bytes with; mixing timer
    // counts and system ticks would make the gaps meaningless.
    const std::uint32_t now = rec->timer_mode ? rec->timer_count.load(std::memory_order_relaxed) : osTMgetTick();
    rec->framer->Pass(now, Context(port, rec), areas_, *rec->host);
  }

  // TCP chunks and one-to-one serial bytes; the framed serial path goes through the core.
  int ReceiveQuery(CPortManager* port, int count) override {
    PLC_INFO_MODBUS_SLAVE* rec = RecordOf(port);
    if (rec == nullptr || port->m_pRxBuf == nullptr) {
      port->m_wRxCount = 0;
      return 0;
    }
    // The tick moves only when new bytes came in. A call with count 0 leaves it alone, so the
    // one-to-one silence measured below keeps growing.
    if (count > 0) port->m_dwRxTick = osTMgetTick();
    port->m_dwRxTime = osUTtime();
    // The core changes this count as it uses up bytes, and it is then stored back so that an
    // unfinished request waits for the next call.
    std::size_t held = port->m_wRxCount;
    if (port->m_bKind == PORT_KIND_TCP) {
      const std::size_t capacity = port->m_pConn ? port->m_pConn->rx.size() : port->m_wRxSize;
      if (txb_resp::ServeTcpBuffer(port->m_pRxBuf, &held, capacity, Context(port, rec), areas_, *rec->host) ==
          txb_resp::TcpVerdict::kClose) {
        // The stream cannot be continued after this verdict, so the connection is closed and
        // whatever was held is dropped.
        TcpClose(port, port->m_pConn);
        held = 0;
      }
      port->m_wRxCount = static_cast<std::uint16_t>(held);
      return 0;
    }
    if (port->m_bKind != PORT_KIND_SERIAL || !rec->one_to_one) {
      port->m_wRxCount = 0;  // nothing on other kinds is answered
      return 0;
    }
    // A buffer filled to the limit without an accepted frame is emptied, so that reception can
    // start over.
    if (held >= txb_resp::kReceiveLimit) {
      port->m_wRxCount = 0;
      return 0;
    }
    std::size_t length = 0;
    const std::uint32_t elapsed = osTMtimeDifference(port->m_dwRxTick, osTMgetTick());
    const auto verdict = txb_resp::ValidateSerialOneToOne(port->m_pRxBuf, &held, rec->slave_address, elapsed,
                                                          txb_resp::OneToOneTimeOutMs(rec->baud), &length);
    port->m_wRxCount = static_cast<std::uint16_t>(held);
    // Nothing is answered yet. The bytes that validation left in the buffer stay for the next
    // call.
    if (verdict != txb_resp::SerialVerdict::kAccept) return 0;
    std::uint8_t reply[txb_resp::kReplyBufferSize];
    const std::size_t out = txb_resp::ServeRequest(Context(port, rec), areas_, *rec->host, port->m_pRxBuf,
                                                   length, reply);
    port->m_wRxCount = 0;
    rec->host->QueryServed();
    // A request that yields no reply bytes is still finished: nodes were notified above and the
    // result is 1.
    if (out > 0) {
      const std::uint16_t crc = TXB_GW_CalculateModbusCRC16(reply, static_cast<std::uint16_t>(out));
      // The CRC follows the reply with the returned value's high byte first: 0x1234 goes out as
      // 12, then 34. The buffer must have room for these two bytes beyond the reply.
      reply[out] = static_cast<std::uint8_t>(crc >> 8);
      reply[out + 1] = static_cast<std::uint8_t>(crc & 0xFF);
      (void)rec->host->Transmit(reply, out + 2);
    }
    return 1;
  }

  std::uint32_t GetDeviceAreaCount() override { return txb_resp::kAreaCount; }

  void GetDeviceAreaSizes(std::uint32_t* sizes) override {
    if (sizes == nullptr) return;
    sizes[0] = 8176;
    sizes[1] = 8176;
    sizes[2] = 20000;
    sizes[3] = 20000;
  }

  // On false the outputs are left untouched. The returned pointer still belongs to areas_ and is
  // lost when the areas are deallocated.
  bool GetAreaBuffer(int area, std::uint16_t** words, std::uint32_t* word_count) override {
    if (area < 0 || area >= txb_resp::kAreaCount || !areas_.buffer[area]) return false;
    *words = areas_.buffer[area].get();
    *word_count = areas_.Words(area);
    return true;
  }

  // Returns 0 when the access fits, 1 for an unknown device, 2 when it runs out of range and 4 for
  // an unknown access size.
  int IsAccessPossible(CNode*, const TdaAT_Item* item, int access_size, std::uint32_t count, int) override {
    const int index = MODBUS_GetDeviceType(item->wDevice);
    if (index == 4) return 1;
    const std::uint32_t max = g_stRegInfo_MODBUSSLAVE[index].max_address;
    // The sums are done in 64 bits so that a huge count cannot wrap round and look valid.
    const std::uint64_t address = ItemAddress(*item);
    if (address > max) return 2;
    const std::uint64_t n = count == 0 ? 1 : count;
    std::uint64_t end = 0;
    // Sizes 0 and 3 take one word per item, 4 takes two and 5 takes four. Size 4 with count 3 from
    // address 9994 ends at 9999 and passes; from 9995 it ends at 10000 and is refused.
    switch (access_size) {
      case 0: case 3: end = address + n - 1; break;
      case 1: end = address; break;
      case 4: end = address + 2 * n - 1; break;
      case 5: end = address + 4 * n - 1; break;
      default: return 4;
    }
    if (end > max) return 2;
    if (access_size == 1 && g_stRegInfo_MODBUSSLAVE[index].unit == 3 && ItemBitNumber(*item) > 15) return 2;
    return 0;
  }

  // Returns the item's first word inside the shared buffer, or null when the device, address or
  // buffer does not allow it. Without a node or port, the first half is used.
  std::uint16_t* GetDataArea(CNode* node, const TdaAT_Item* item) override {
    const int index = MODBUS_GetDeviceType(item->wDevice);
    if (index == 4) return nullptr;
    const std::uint32_t max = g_stRegInfo_MODBUSSLAVE[index].max_address;
    const std::uint32_t address = ItemAddress(*item);
    if (address > max || !areas_.buffer[index]) return nullptr;
    std::uint32_t words = address;
    // The serial half exists only where the area really was made double size.
    CPortManager* port = node != nullptr ? node->m_pPort : nullptr;
    PLC_INFO_MODBUS_SLAVE* rec = port != nullptr ? RecordOf(port) : nullptr;
    if (rec != nullptr && port->m_bKind == PORT_KIND_SERIAL && rec->eth_and_sio && areas_.split[index]) {
      // The second half starts right after the highest address: holding register 5 lies at word
      // 10000 + 5 = 10005.
      words += max + 1;
    }
    // The count is not known here, so the whole remaining range up to the highest address must fit
    // in the buffer. The address was checked against max above, so the subtraction cannot wrap.
    if (words + (max + 1 - address) > areas_.Words(index)) return nullptr;
    return areas_.buffer[index].get() + words;
  }

  int Transmit(CPortManager* port, const std::uint8_t* bytes, int length) override;

  // --- used by PortHost ---
  CNode* FirstNode(CPortManager* port) const { return FindNode(port->FirstNode()); }
  void ReportPortMessage(CPortManager* port, int message);
  int CannotSendAll(CPortManager* port);  // message 113; gives 0
  void NotifyCommError(int message, CPortManager* port);
  void NotifyNodesChanged(CPortManager* port) {
    for (std::uint32_t n : port->m_nodes) m_pComSys->NotifyNodeChanged(m_wDriverId, n);
  }
  Areas& areas() { return areas_; }

  // Each expiry counts one and starts the timer again, so the count keeps running until StopPort
  // unregisters the timer.
  void OnTimer(PLC_INFO_MODBUS_SLAVE* rec) {
    rec->timer_count.fetch_add(1, std::memory_order_relaxed);
    StartTimer(rec);
  }

 private:
  std::int32_t Setting(int kind, std::uint32_t number, const char16_t* key, std::int32_t def) {
    return m_pComSys->GetIntSetting(kind, m_wDriverId, number, key, def);
  }
  // Port settings are looked up under the number of the port's first node.
  std::int32_t PortInt(CPortManager* port, const char16_t* key, std::int32_t def) {
    return Setting(SETTING_PORT, port->FirstNode(), key, def);
  }
  txb_resp::RequestContext Context(CPortManager* port, const PLC_INFO_MODBUS_SLAVE* rec) const {
    txb_resp::RequestContext ctx;
    ctx.tcp = port->m_bKind == PORT_KIND_TCP;
    ctx.eth_and_sio = rec->eth_and_sio != 0;
    return ctx;
  }
  static void StartTimer(PLC_INFO_MODBUS_SLAVE* rec) {
    osUTstopTimer(rec->timer_id);
    osUTstartTimer(rec->timer_id, 1);
  }
  // Undoes what an open did: timer, filter, handle and state.
  void StopPort(CPortManager* port, PLC_INFO_MODBUS_SLAVE* rec) {
    // May be called repeatedly, since the timer number and the filter mark are reset. The handle
    // and port state are left to the caller: FailOpen handles them itself, and Close goes on to
    // the base class.
    if (rec->timer_id >= 0) {
      osUTstopTimer(rec->timer_id);
      osUTunregisterTimer(rec->timer_id);
      rec->timer_id = -1;
    }
    if (rec->filter_installed && port->m_hSio != 0) osSDsetComFilter(port->m_hSio, nullptr);
    rec->filter_installed = 0;
  }
  // DMA mode: the per-byte receive-time-out query of the port's UART.
  bool Init_RxFIFO_TimeOut(CPortManager* port) {
    PLC_INFO_MODBUS_SLAVE* rec = RecordOf(port);
    // Cleared first, so a function pointer from an earlier open cannot pass the test below. The
    // port's handle must already be stored.
    rec->rx_timeout = OS_RXTIMEOUT_QUERY{};
    return osSDcontrol(port->m_hSio, SD_CTL_RX_TIMEOUT_QUERY, &rec->rx_timeout) != 0 && rec->rx_timeout.fn != nullptr;
  }
  void FailOpen(CPortManager* port, PLC_INFO_MODBUS_SLAVE* rec, std::uint32_t handle) {
    // Has to come before the handle is closed and zeroed, because removing the filter uses it.
    StopPort(port, rec);
    osSDclose(handle);
    port->m_hSio = 0;
    port->m_bState = PORT_STATE_CLOSED;
  }

  Areas areas_;
};

// ---------------------------------------------------------------------------
// Serial ports
// ---------------------------------------------------------------------------

int CTXB_RESP::SioOpen(CPortManager* port) {
  // Returns 1 with the port open and the filter running, otherwise 0. Once the device has been
  // opened, each failure goes through FailOpen, so no handle, timer or filter is left behind.
  PLC_INFO_MODBUS_SLAVE* rec = RecordOf(port);
  if (rec == nullptr) return 0;
  if (rec->one_to_one) {
    rec->timer_mode = 0;
    // The base class does the opening in one-to-one mode, but ReceiveQuery needs the speed for its
    // time-out.
    rec->baud = static_cast<std::uint32_t>(PortInt(port, u"Speed", 0)) * 100;
    return CSlavDrv::SioOpen(port);
  }
  if (port->m_bKind != PORT_KIND_SERIAL || port->m_bState == PORT_STATE_OPEN) return 0;

  char name[32] = {};
  if (m_pComSys->GetPortName(m_wDriverId, port->m_dwPortNo, name, sizeof name - 2) <= 0) {
    ReportPortMessage(port, 9);
    return 0;
  }
  char device[34];
  std::snprintf(device, sizeof device, "%s:", name);
  const std::uint32_t handle = osSDopenEx(device, 1);
  if (handle == 0) {
    ReportPortMessage(port, 9);
    return 0;
  }
  // Stored at once because FailOpen, through StopPort, and Init_RxFIFO_TimeOut read the handle
  // from the port.
  port->m_hSio = handle;

  // A speed the line cannot run at opens nothing (and is never divided by).
  const std::int32_t speed = PortInt(port, u"Speed", 0);
  const std::uint32_t baud = speed > 0 ? static_cast<std::uint32_t>(speed) * 100 : 0;
  // The setting is in hundreds of baud, so 192 becomes 19200. A zero or negative setting became 0
  // above and is refused here too.
  if (!IsSupportedSpeed(baud)) {
    ReportPortMessage(port, 9);
    FailOpen(port, rec, handle);
    return 0;
  }
  rec->baud = baud;
  // Of the supported speeds, 19200 and below use the system tick, and 38400 and above use the port
  // timer.
  rec->timer_mode = baud > 19299 ? 1 : 0;
  // The fourth character of a name such as "COM1". It only chooses message arguments and fallback
  // values; the zeroed array keeps the read defined for shorter names.
  const int port_digit = name[3] - '0';
  if (rec->timer_mode) {
    // The count is reset before the timer exists, so no expiry can be lost or added to an old
    // value.
    rec->timer_count.store(0, std::memory_order_relaxed);
    const std::int8_t id = osUTregisterTimer(TXB_RESP_TimerInterrupt, rec);
    if (id < 0) {
      int serial_ports = 0;
      for (std::size_t i = 0; i < GetPortCount(); ++i) {
        if (GetPort(i)->m_bKind == PORT_KIND_SERIAL) ++serial_ports;
      }
      // With several serial ports the general message 129 is sent. Otherwise message 130 carries a
      // port number: 2 when this is port 1, and 1 in other cases.
      if (serial_ports > 1) {
        NotifyError(FirstNode(port), 0xffff, 129, 0, nullptr, nullptr);
      } else {
        const std::int32_t which = port_digit == 1 ? 2 : 1;
        const std::uint8_t types[] = {ARG_INT};
        const void* args[] = {&which};
        NotifyError(FirstNode(port), 0xffff, 130, 1, types, args);
      }
      FailOpen(port, rec, handle);
      return 0;
    }
    // StartTimer and StopPort work from the number in the record, so it must be stored before the
    // timer is started.
    rec->timer_id = id;
    StartTimer(rec);
  }

  SIO_CONFIG cfg{};
  // Begins with the start bit; parity, data and stop bits are added below. Parity 2, Length 2 and
  // Stop 1 give 1 + 1 + 8 + 1 = 11 bits per character.
  std::uint32_t bits = 1;
  // Takes the setting in hundreds of baud, since 115200 would not fit in 16 bits while 1152 does.
  cfg.wSpeed = static_cast<std::uint16_t>(speed);
  cfg.wWriteBufSize = static_cast<std::uint16_t>(PortInt(port, u"WriteBufferSize", m_wSendBufferSize));
  cfg.wReadBufSize = static_cast<std::uint16_t>(PortInt(port, u"ReadBufferSize", m_wRecvBufferSize));
  rec->tx_wait = static_cast<std::uint8_t>(PortInt(port, u"TxWait", 0));
  cfg.bTxWait = rec->tx_wait;
  switch (PortInt(port, u"SIOType", 0)) {
    case 2: cfg.bSioType = 1; break;
    case 1: cfg.bSioType = 0; break;
    default: cfg.bSioType = 2; break;
  }
  switch (PortInt(port, u"Parity", 0)) {
    case 1: cfg.bParity = 0; break;
    case 2: cfg.bParity = 2; bits += 1; break;
    case 4: cfg.bParity = 1; bits += 1; break;
    default: cfg.bParity = 2; break;
  }
  switch (PortInt(port, u"Length", 0)) {
    case 1: cfg.bDataBits = 7; break;
    case 2: cfg.bDataBits = 8; break;
    default: cfg.bDataBits = 0; break;
  }
  bits += cfg.bDataBits;
  switch (PortInt(port, u"Stop", 0)) {
    case 1: cfg.bStop = 0; bits += 1; break;
    case 2: cfg.bStop = 2; bits += 2; break;
    default: cfg.bStop = 0; break;
  }
  switch (PortInt(port, u"Flow", 0)) {
    case 2: cfg.bFlow = 1; break;
    case 1: cfg.bFlow = 3; break;
    default: cfg.bFlow = 4; break;
  }
  // The check may change the configuration, as it does with bSioType, so it has to run before the
  // type is tested and the line configured.
  if (!ValidateSioConfigInDriver(port, &cfg)) {
    FailOpen(port, rec, handle);
    return 0;
  }
  // The power option survives only for type 0, which comes from SIOType 1.
  if (cfg.bSioType != 0) port->m_bOption = static_cast<std::uint8_t>(port->m_bOption & ~PORT_OPT_POWER);
  if (!osSDconfigureSioConfig(handle, &cfg)) {
    ReportPortMessage(port, 9);
    FailOpen(port, rec, handle);
    return 0;
  }
  if (port->m_bOption & PORT_OPT_POWER) {
    if (!osSDcontrol(handle, SD_CTL_POWER_ON, nullptr)) {
      ReportPortMessage(port, 13);
      FailOpen(port, rec, handle);
      return 0;
    }
    osTMsleep(10);
    osSDconfigureSioConfig(handle, &cfg);
  }

  // FIFO and idle bits decide the time-outs, so they are asked before bytes flow.
  std::int32_t answer = 0;
  // When the driver does not answer, 8 is assumed for port 1 and 16 for the others. Only an answer
  // of 0 selects DMA mode.
  std::uint32_t fifo = osSDcontrol(handle, SD_CTL_FIFO_SIZE, &answer) ? static_cast<std::uint32_t>(answer)
                                                                      : (port_digit == 1 ? 8U : 16U);
  rec->dma_mode = fifo == 0 ? 1 : 0;
  // In DMA mode the framer depends on the time-out query function, so a port that cannot supply
  // one is not opened.
  if (rec->dma_mode && !Init_RxFIFO_TimeOut(port)) {
    ReportPortMessage(port, 9);
    FailOpen(port, rec, handle);
    return 0;
  }
  port->m_wRxFifoSize = static_cast<std::uint16_t>(fifo);
  // Reset so that the FIFO size cannot be mistaken for an answer to the next question.
  answer = 0;
  // The fallback is 32 bits for port 1 and two characters of one extra bit each for the others: 11
  // bits give (11 + 1) * 2 = 24.
  const std::uint32_t idle = osSDcontrol(handle, SD_CTL_IDLE_BITS, &answer) ? static_cast<std::uint32_t>(answer)
                                                                            : (port_digit == 1 ? 32U : (bits + 1) * 2);
  port->m_dwSpeed = baud;
  port->m_bBitsPerChar = static_cast<std::uint8_t>(bits);
  txb_resp::SerialLine line;
  line.baud = baud;
  line.bits_per_char = bits;
  line.fifo = fifo;
  line.idle_bits = idle;
  line.timer_mode = rec->timer_mode != 0;
  line.dma = rec->dma_mode != 0;
  if (line.dma) {
    line.timeout_query = rec->rx_timeout.fn;
    line.timeout_ctx = rec->rx_timeout.ctx;
  }
  // Neither reader can be using the old framer here: the filter is installed further down, and
  // SioReceive returns while the port is not open.
  delete rec->framer;
  rec->framer = new (std::nothrow) txb_resp::SerialFramer(line, rec->slave_address, cfg.wReadBufSize);
  if (rec->framer == nullptr) {
    ReportInternalError(port->FirstNode(), IERR_NO_MEMORY, "TXB_RESP_Main", __LINE__);
    FailOpen(port, rec, handle);
    return 0;
  }

  // The state and the filter record are complete before the filter is installed, because bytes may
  // reach it from that moment. If the installation fails, FailOpen sets the state back.
  port->m_bState = PORT_STATE_OPEN;
  rec->filter.pfnFilter = TXB_RESP_ModbusComFilter;
  rec->filter.pPortMgr = port;
  rec->filter.stSioConfig = cfg;
  port->m_wRxCount = 0;
  if (!osSDsetComFilter(handle, &rec->filter)) {
    FailOpen(port, rec, handle);
    return 0;
  }
  // Set only after success, so StopPort removes only a filter that was really installed.
  rec->filter_installed = 1;
  osSDcontrol(handle, SD_CTL_START, nullptr);
  osSDcontrol(handle, SD_CTL_FLUSH_RX, nullptr);
  return 1;
}

// Stores one received byte with its line status and time in the framer; requests are picked out
// later by SioReceive. The result is 1 whether or not there is a framer.
int TXB_RESP_ModbusComFilter(_ComFilterInfoST* filter) {
  auto* rec = reinterpret_cast<PLC_INFO_MODBUS_SLAVE*>(filter);
  if (rec->framer == nullptr) return 1;
  const std::uint32_t stamp = rec->timer_mode ? rec->timer_count.load(std::memory_order_relaxed) : osTMgetTick();
  rec->framer->Filter(static_cast<std::uint8_t>(filter->wData), filter->wStatus, stamp);
  return 1;
}

// The timer hands back only the record, and the record's driver pointer leads to the object.
void TXB_RESP_TimerInterrupt(std::int8_t, void* arg) {
  auto* rec = static_cast<PLC_INFO_MODBUS_SLAVE*>(arg);
  rec->driver->OnTimer(rec);
}

// ---------------------------------------------------------------------------
// Replies and reports
// ---------------------------------------------------------------------------

int CTXB_RESP::Transmit(CPortManager* port, const std::uint8_t* bytes, int length) {
  PLC_INFO_MODBUS_SLAVE* rec = RecordOf(port);
  if (rec != nullptr && rec->tx_wait != 0) {
    const std::uint32_t since = osTMtimeDifference(port->m_dwRxTick, osTMgetTick());
    // Only the rest of the wait is slept: with TxWait 20 and 5 already gone since the last byte,
    // 15 remain.
    if (since < rec->tx_wait) osTMsleep(rec->tx_wait - since);
  }
  if (length <= 0) return 1;
  if (port->m_bKind == PORT_KIND_SERIAL) {
    std::uint32_t written = 0;
    if (!osSDwrite(port->m_hSio, bytes, static_cast<std::uint32_t>(length), &written)) return 0;
    // A failed write returns 0 without a message from here, while a short one is reported as
    // message 113.
    return written < static_cast<std::uint32_t>(length) ? CannotSendAll(port) : 1;
  }
  if (port->m_bKind == PORT_KIND_TCP && port->m_pConn != nullptr) {
    const int fd = port->m_pConn->fd;
    const int ready = osSKselect(fd, 1, 1);
    // A socket that is not ready leaves the connection open; only the reply is given up.
    if (ready == 0) return 0;
    // Stays -1 when the select itself fails, so that case shares the error handling of a failed
    // send.
    int sent = -1;
    if (ready > 0) sent = osSKsend(fd, bytes, length);
    if (sent < 0) {
      // Saved at once, because the calls that follow may change errno.
      const std::int32_t code = errno;
      const std::uint8_t types[] = {ARG_INT, ARG_INT};
      const void* args[] = {&code, &code};
      NotifyError(FirstNode(port), 0xffff, 83, 2, types, args);
      TcpClose(port, port->m_pConn);
      port->m_dwRxTime = osUTtime();
      // Bytes still held from the closed connection must not be read as the start of a request on
      // the next one.
      port->m_wRxCount = 0;
      return 0;
    }
    return sent < length ? CannotSendAll(port) : 1;
  }
  return 0;
}

int CTXB_RESP::CannotSendAll(CPortManager* port) {
  const char16_t* text = u"Cannot send all";
  const std::uint8_t types[] = {ARG_WTEXT};
  const void* args[] = {text};
  NotifyError(FirstNode(port), 0xffff, 113, 1, types, args);
  return 0;
}

void CTXB_RESP::ReportPortMessage(CPortManager* port, int message) {
  char name[32] = {};
  // Without a name the message is still sent, with an empty text.
  if (m_pComSys->GetPortName(m_wDriverId, port->m_dwPortNo, name, sizeof name) <= 0) name[0] = '\0';
  char16_t wide[32] = {};
  for (std::size_t i = 0; i + 1 < sizeof wide / sizeof wide[0] && name[i] != '\0'; ++i) {
    // Going through unsigned char keeps characters from 0x80 up from being sign-extended. The loop
    // stops one short of the array, so the text stays terminated.
    wide[i] = static_cast<unsigned char>(name[i]);
  }
  const std::uint8_t types[] = {ARG_WTEXT};
  const void* args[] = {wide};
  m_pComSys->ReportMessage(m_wDriverId, port->FirstNode(), message, 1, types, args);
}

void CTXB_RESP::NotifyCommError(int message, CPortManager* port) {
  // A TCP port is named by its number, as in "TCP:502"; other kinds use the system's port name.
  if (port->m_bKind != PORT_KIND_TCP) {
    ReportPortMessage(port, message);
    return;
  }
  char text[16];
  std::snprintf(text, sizeof text, "TCP:%d", port->m_wTcpPort);
  char16_t wide[16] = {};
  for (std::size_t i = 0; i + 1 < 16 && text[i] != '\0'; ++i) wide[i] = static_cast<unsigned char>(text[i]);
  const std::uint8_t types[] = {ARG_WTEXT};
  const void* args[] = {wide};
  NotifyError(FirstNode(port), 0xffff, message, 1, types, args);
}

// False means the lock was not obtained, so UnlockAreas belongs only after a true result.
bool PortHost::TryLockAreas() { return osSMacquire(driver_->GetAreaLock(), 0, 0) != 0; }
void PortHost::UnlockAreas() { osSMrelease(driver_->GetAreaLock()); }

bool PortHost::WriteRegisters(std::uint32_t address, std::uint16_t count, const std::uint16_t* values,
                              std::uint32_t) {
  // The framework finds the port's half itself (GetDataArea).
  TdaAT_Item item{};
  // The same access value 3 that the device tables give as the default; device 0x00 is the holding
  // registers.
  item.wAttr = 3 << 8;
  item.wDevice = 0x00;
  SetItemAddress(item, address);
  return driver_->SyncWrite(driver_->FirstNode(port_), &item, count, values) != 0;
}

bool PortHost::WriteCoils(std::uint32_t bit_address, std::uint16_t count, const std::uint16_t* words,
                          std::uint32_t) {
  CNode* node = driver_->FirstNode(port_);
  TdaAT_Item item{};
  const std::uint16_t option_bit = (node != nullptr && (node->m_wPlcFlags & 0x04)) ? 0x0800 : 0;
  // Matches what RowAttributes builds for a coil, with the bit number in the low four bits. Coil
  // 35 without the option flag gives word 2, bit 3 and attribute 0x0343.
  item.wAttr = static_cast<std::uint16_t>((bit_address % 16) | 0x40 | (3 << 8) | option_bit);
  item.wDevice = 0x80;
  SetItemAddress(item, bit_address / 16);
  return driver_->SyncBitWrite(node, &item, count, words) != 0;
}

bool PortHost::Transmit(const std::uint8_t* bytes, std::size_t length) {
  // False tells the core to stop using the connection. A reply that did not go out on a connection
  // that stays open still gives true.
  const bool ok = driver_->Transmit(port_, bytes, static_cast<int>(length)) != 0;
  // Only a failed TCP connection stops the stream; a serial failure is already reported.
  return ok || port_->m_bKind != PORT_KIND_TCP || port_->m_pConn == nullptr || !port_->m_pConn->closeRequested;
}

void PortHost::Report(int message) {
  // Message 128 can concern a TCP port, so it takes the route that names one; the others are
  // reported under the serial port's name.
  if (message == 128) {
    driver_->NotifyCommError(message, port_);
  } else {
    driver_->ReportPortMessage(port_, message);
  }
}

// The framed serial path does not pass through ReceiveQuery, so the receive times are set here.
// Transmit counts TxWait from this tick.
void PortHost::BytesReceived() {
  port_->m_dwRxTick = osTMgetTick();
  port_->m_dwRxTime = osUTtime();
}

void PortHost::QueryServed() { driver_->NotifyNodesChanged(port_); }

int PortHost::ReceivePending() {
  PLC_INFO_MODBUS_SLAVE* rec = RecordOf(port_);
  // The open does not fill in this function pointer, so it may be absent, and then nothing counts
  // as pending.
  if (rec == nullptr || rec->filter.pfnRxPending == nullptr) return 0;
  // Interrupts stay locked during the question so the receive state cannot change halfway, and the
  // key restores the earlier interrupt state.
  const int key = intLock();
  const int pending = rec->filter.pfnRxPending(&rec->filter);
  intUnlock(key);
  return pending;
}

}  // namespace

// Gives null when memory runs out. The object must go back through COM_deleteCTXB_RESP, so that
// the module that allocated it also frees it.
extern "C" __attribute__((visibility("default"))) CDriver* COM_newCTXB_RESP() {
  return new (std::nothrow) CTXB_RESP();
}

extern "C" __attribute__((visibility("default"))) void COM_deleteCTXB_RESP(CDriver* driver) {
  // The shut-down hooks have freed the records already; the object goes with its own members.
  delete driver;
}
