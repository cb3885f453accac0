// The driver framework's object model: the com system a driver reports to, the port managers
// and nodes it hangs its records on, the driver base with its life cycle, and the slave
// driver base that answers queries out of data areas. The runtime (runtime.h) creates the
// ports and nodes, calls the life-cycle hooks in order and runs the driver thread.
#pragma once

#include <cstdarg>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "platform/drvfw/os.h"

// A panel data item: attribute word (bits 0-5 bit number, 8-10 access size), device code and a
// 32-bit address kept as two 16-bit halves, low half first.
struct TdaAT_Item {
    std::uint16_t wAttr;
    std::uint16_t wDevice;
    std::uint16_t wAddrLow;
    std::uint16_t wAddrHigh;
};
static_assert(sizeof(TdaAT_Item) == 8);

inline std::uint32_t ItemAddress(const TdaAT_Item& it) {
    return static_cast<std::uint32_t>(it.wAddrLow) | (static_cast<std::uint32_t>(it.wAddrHigh) << 16);
}
inline void SetItemAddress(TdaAT_Item& it, std::uint32_t a) {
    it.wAddrLow = static_cast<std::uint16_t>(a);
    it.wAddrHigh = static_cast<std::uint16_t>(a >> 16);
}
inline unsigned ItemBitNumber(const TdaAT_Item& it) { return it.wAttr & 0x3F; }
inline unsigned ItemAccessSize(const TdaAT_Item& it) { return (it.wAttr >> 8) & 0x7; }

// A device's attribute header: the attribute word's layout without a bit number.
struct TdaAT_Header {
    std::uint16_t wAttr;
};
static_assert(sizeof(TdaAT_Header) == 2);

// Buffer sizes of the editor services' fixed-size outputs, in wide characters (address texts,
// the vendor name) and bytes (the attestation text).
enum : std::size_t { ED_ADDRESS_TEXT_LEN = 32, ED_VENDOR_NAME_LEN = 32, ED_ATTESTATION_SIZE = 17 };

// Setting kinds of GetIntSetting / GetStringSetting.
enum : int { SETTING_PORT = 1, SETTING_NODE = 2 };
// Report argument types: 0 a 32-bit integer (args[i] points to std::int32_t), 3 a wide text
// (args[i] is a const char16_t*).
enum : std::uint8_t { ARG_INT = 0, ARG_WTEXT = 3 };
// Internal-error kinds.
enum : int { IERR_THREAD_NOT_CREATED = 1, IERR_THREAD_NOT_RUNNING = 2, IERR_NO_MEMORY = 3 };

class CPortManager;
class CNode;
class CSyncDriver;
class CScanDrv;

// What a driver sees of the panel runtime. The host implements it.
class CBaseComSystem {
public:
    virtual ~CBaseComSystem() = default;
    // number: the port's first node number (port kind) or the node number (node kind).
    virtual std::int32_t GetIntSetting(int kind, std::uint16_t driverId, std::uint32_t number,
                                       const char16_t* key, std::int32_t def) = 0;
    // Copies at most max - 1 bytes of the narrowed value (or of def), terminates, gives the length.
    virtual int GetStringSetting(int kind, std::uint16_t driverId, std::uint32_t number,
                                 const char16_t* key, int max, char* buf, const char* def) = 0;
    // "COM1", "COM2", ... by port number; gives the length, 0 when the port has no name.
    virtual int GetPortName(std::uint16_t driverId, std::uint32_t portNo, char* buf, int size) = 0;
    // "PLC1", ... by node number.
    virtual int GetNodeName(std::uint16_t driverId, std::uint32_t nodeNo, char* buf, int size) = 0;
    virtual void ReportMessage(std::uint16_t driverId, std::uint32_t number, int message, int argc,
                               const std::uint8_t* types, const void* const* args) = 0;
    virtual void ReportPacketError(std::uint16_t driverId, std::uint32_t nodeNo, int code, int argc,
                                   const std::uint8_t* types, const void* const* args) = 0;
    virtual void ReportInternalError(std::uint16_t driverId, std::uint32_t nodeNo, int kind,
                                     const char* source, int line) = 0;
    virtual void NotifyNodeChanged(std::uint16_t driverId, std::uint32_t nodeNo) = 0;
    // System words, area 0 (10000 words). Non-zero on success.
    virtual int ReadSystemWords(int area, std::uint32_t index, std::uint32_t count,
                                std::uint16_t* out) = 0;
    virtual int WriteSystemWords(int area, std::uint32_t index, std::uint32_t count,
                                 const std::uint16_t* in) = 0;
};

enum : std::uint8_t { PORT_KIND_SERIAL = 0, PORT_KIND_TCP = 1, PORT_KIND_UDP = 2, PORT_KIND_OTHER = 3 };
// Port states: 0-2 not open (2: UDP failed), 3 open as written by drivers; GetPortState answers
// 5 for an open port.
enum : std::uint8_t { PORT_STATE_CLOSED = 0, PORT_STATE_FAILED = 2, PORT_STATE_OPEN = 3 };
enum : std::uint8_t { PORT_OPT_POWER = 0x40 };

// One accepted Modbus TCP connection, owned by the runtime. While ReceiveQuery runs for it,
// the port's m_pRxBuf / m_wRxCount / m_pConn are this connection's.
struct CTcpConnection {
    int fd = -1;
    std::vector<std::uint8_t> rx;   // the port's receive-buffer size
    std::uint16_t count = 0;
    bool closeRequested = false;
    std::uint32_t dwLastRx = 0;     // osTMgetTick of its latest bytes, or of its accept
    std::uint32_t peerIp = 0;       // host order
    std::uint16_t peerPort = 0;
};

class CPortManager {
public:
    CPortManager();
    CPortManager(const CPortManager& other);             // own receive buffer, same records
    CPortManager& operator=(const CPortManager& other);
    ~CPortManager();

    int GetPortState() const { return m_bState == PORT_STATE_OPEN ? 5 : m_bState; }
    std::uint32_t FirstNode() const { return m_nodes.empty() ? 0 : m_nodes.front(); }
    // Gives the port a receive buffer of its own of the given size (count reset to 0).
    bool AllocRxBuffer(std::uint16_t size);

    std::uint32_t m_dwPortNo = 0;
    std::vector<std::uint32_t> m_nodes;   // the first entry names the port for settings
    std::uint8_t m_bKind = PORT_KIND_SERIAL;
    std::uint8_t m_bState = PORT_STATE_CLOSED;
    std::uint32_t m_hSio = 0;
    std::uint8_t* m_pRxBuf = nullptr;     // points at the current connection's buffer on TCP
    std::uint16_t m_wRxCount = 0;
    std::uint16_t m_wRxSize = 0;
    std::uint16_t m_wTxSize = 0;
    std::uint32_t m_dwRxTick = 0;         // osTMgetTick of the last receive
    std::uint32_t m_dwRxTime = 0;         // osUTtime of the last receive
    std::uint8_t m_bOption = 0;           // PORT_OPT_POWER from VCC=1
    std::uint32_t m_dwTime = 0;
    std::uint16_t m_wRxFifoSize = 0;
    std::uint32_t m_dwMinGap = 0;         // ms between requests (master)
    std::uint32_t m_dwSpeed = 0;          // bit/s
    std::uint8_t m_bBitsPerChar = 0;
    // TCP: the connection being served (its buffer and count are the port's while
    // ReceiveQuery/Transmit run) and the listening port number for "TCP:%d".
    CTcpConnection* m_pConn = nullptr;
    std::uint16_t m_wTcpPort = 0;
    std::uint16_t m_wMaxTcpSockets = 16;
    std::string m_bindAddress = "127.0.0.1";
    // UDP: the peer of the last datagram.
    int m_udpFd = -1;
    std::uint32_t m_dwPeerIp = 0;
    std::uint16_t m_wPeerPort = 0;
    void* m_pDriverInfo = nullptr;        // the plug-in's per-port record

private:
    std::vector<std::uint8_t> m_ownRx;
};

// Bits of a node's PLC flag word, which the address services read.
enum : std::uint16_t {
    PLC_FLAG_IEC = 0x02,            // address texts in IEC 61131 names
    PLC_FLAG_DWORD_ORDER = 0x04,    // marks every item (attribute bit 11)
    PLC_FLAG_BIT_WRITE_HR = 0x08,   // holding registers may be written bit by bit
    PLC_FLAG_IEC_FROM_1 = 0x10,     // IEC numbers count from 1
};

class CNode {
public:
    std::uint32_t m_dwNodeNo = 0;
    CPortManager* m_pPort = nullptr;
    std::uint8_t m_bFwState = 0;      // 10 = ready
    std::uint8_t m_bState = 0;
    std::uint8_t m_bFlags = 0;        // bits 1, 4, 8, 16
    std::uint16_t m_wTimeout = 1;     // s, "Timeout"
    std::uint8_t m_bRetry = 0;        // "Retry"
    std::uint32_t m_dwLastRequest = 0;
    std::uint16_t m_wPlcFlags = 0;    // 0x02 IEC names, 0x04 DWOdr, 0x08 BitWtHR, 0x10 IEC from 1
    void* m_pDriverInfo = nullptr;    // the plug-in's per-node record
    std::string m_name;               // "PLC1"
};

// The driver base. Every virtual has a working default; a plug-in overrides what it needs.
class CDriver {
public:
    CDriver() = default;
    CDriver(const CDriver&) = delete;
    CDriver& operator=(const CDriver&) = delete;
    virtual ~CDriver();

    // Life cycle, in the order the runtime calls it.
    virtual int Initialize(CBaseComSystem* comsys, std::uint16_t driverId, std::uint8_t b1,
                           std::uint8_t b2);
    virtual int InitializeDriver() { return 1; }
    // Per port InitializePortMgr + InitializePortMgrInDriver, per node InitializeNodeInDriver,
    // then opens every port (SioOpen for serial ports; TCP/UDP ports are opened by the runtime).
    virtual int InitializeAllPortMgrs();
    // Whether the framework's own part of InitializeAllPortMgrs went through (every port set
    // up and opened). A driver may still answer 0 for a step of its own that failed after it
    // (a gateway that could not start); the runtime then serves the driver as it stands.
    bool PortsInitialised() const { return m_bPortsInitialised; }
    virtual int InitializePortMgr(CPortManager* port);   // buffers from the driver's limits
    virtual int InitializePortMgrInDriver(CPortManager*) { return 1; }
    virtual int InitializeNodeInDriver(CNode*) { return 1; }
    virtual void ShutdownNodeInDriver(CNode*) {}
    virtual void ShutdownPortMgr(CPortManager* port);
    virtual void ShutdownPortMgrInDriver(CPortManager*) {}
    // Closes the serial handle (state closed, option bit 0 cleared).
    virtual void Close(CPortManager* port);
    // Opens a serial port through the com system's name and configures it from its settings;
    // reads without a filter then go through SioReceive.
    virtual int SioOpen(CPortManager* port);
    // Configures an opened handle from the port's serial settings and marks the port open with
    // it; 0 (nothing changed on the port) when the settings are refused or do not apply.
    int ConfigureSerial(CPortManager* port, std::uint32_t h);
    // The two halves of ConfigureSerial, for a driver that checks the configuration on its own
    // in between: the configuration from the port's settings and buffer sizes, and its check
    // by ValidateSioConfigInDriver and application to the handle.
    void BuildSioConfig(const CPortManager* port, SIO_CONFIG* cfg);
    int ApplySioConfig(CPortManager* port, std::uint32_t h, SIO_CONFIG* cfg);
    virtual void SioReceive(CPortManager* port);
    // Accepts speed (24..1152 in the supported steps), data bits 7/8, parity 0-2, stop 0/2,
    // flow 1/3/4; refuses anything else.
    virtual int ValidateSioConfigInDriver(CPortManager* port, SIO_CONFIG* cfg);
    virtual int DriverControl_va(CNode* node, int count, const std::uint8_t* bytes, va_list args);
    int DriverControl(CNode* node, int count, const std::uint8_t* bytes, ...);
    // The slave base of this driver, or NULL (no RTTI needed across plug-in boundaries).
    virtual CSyncDriver* AsSyncDriver() { return nullptr; }
    // The scanning master base of this driver, or NULL.
    virtual CScanDrv* AsScanDriver() { return nullptr; }
    // Work of the driver thread's turn after the receive passes (the scan master's start steps
    // and deadlines); nothing for other drivers.
    virtual void ServeTurn() {}

    // Editor services: what the panel's configuration side asks of a driver about its setting
    // texts and device addresses. Every one gives 0 when done or an error code; the defaults
    // answer 3 (not supported). Wide texts are UTF-16; a setting-text buffer holds the size
    // the matching Max...Size service gives (bytes), an address text ED_ADDRESS_TEXT_LEN, the
    // vendor name ED_VENDOR_NAME_LEN wide characters, the attestation text ED_ATTESTATION_SIZE
    // bytes. flags is the PLC flag word (0 to 31), access a size code of the attribute word.
    virtual int ED_IsConnectType(std::uint16_t type, std::uint16_t* out);
    virtual int ED_MaxPortConfigSize(std::uint16_t type, std::uint16_t* out);
    virtual int ED_GetDefaultPortSetting(std::uint16_t type, char16_t* text);
    virtual int ED_ValidatePortConfig(std::uint16_t type, const char16_t* text);
    virtual int ED_MaxPlcConfigSize(std::uint16_t type, std::uint16_t flags, std::uint16_t* out);
    virtual int ED_GetDefaultPlcSetting(std::uint16_t type, std::uint16_t flags, char16_t* text);
    virtual int ED_ValidatePlcConfig(std::uint16_t type, std::uint16_t flags, const char16_t* text);
    virtual int ED_GetPlcCode(std::uint32_t* out);
    virtual int ED_GetRuntimeVersion(std::uint32_t* out);
    virtual int ED_GetProductVersion(std::uint32_t* out);
    virtual int ED_GetVenderName(char16_t* text);
    virtual int ED_GetAttestationKey(char* key);
    virtual int ED_DeviceItemSize(std::uint16_t* out);
    virtual int ED_StringToDeviceItem(std::uint16_t flags, bool bitAccess, const char16_t* text,
                                      TdaAT_Item* item);
    virtual int ED_DeviceItemToString(std::uint16_t flags, bool bitAccess, const TdaAT_Item* item,
                                      char16_t* text);
    virtual int ED_GetDeviceItemFromOffset(std::uint16_t flags, std::uint8_t access,
                                           const TdaAT_Item* item, std::int32_t offset,
                                           TdaAT_Item* out);
    virtual int ED_GetFirstAddress(std::uint16_t flags, std::uint8_t access, const TdaAT_Item* item,
                                   TdaAT_Item* out);
    virtual int ED_GetLastAddress(std::uint16_t flags, std::uint8_t access, const TdaAT_Item* item,
                                  TdaAT_Item* out);
    virtual int ED_IsSameDevice(std::uint16_t flags, const TdaAT_Item* a, const TdaAT_Item* b,
                                bool* out);
    // The distance from b to a in units of the access size.
    virtual int ED_CompareDeviceItem(std::uint16_t flags, std::uint8_t access, const TdaAT_Item* a,
                                     const TdaAT_Item* b, std::int64_t* out);
    virtual int ED_GetDeviceAccessSize(const TdaAT_Item* item, std::uint8_t* out);
    virtual int ED_GetDeviceItemHeader(std::uint16_t flags, std::uint16_t device, TdaAT_Header* out);
    // 1 for a device that holds system items, else 0.
    virtual int ED_IsSystemDeviceItem(std::uint16_t flags, const TdaAT_Item* item);
    virtual int ED_GetDefaultAddressString(std::uint16_t flags, int kind, char16_t* text);

    // Reports through the com system. NotifyError names the node; request 0xffff: none.
    void NotifyError(CNode* node, std::uint16_t request, int message, int argc,
                     const std::uint8_t* types, const void* const* args);
    void ReportInternalError(std::uint32_t nodeNo, int kind, const char* source, int line);
    // A message with one text argument (a port name, an error text) about a port or node number.
    void ReportText(std::uint32_t number, int message, const char* text);
    // A port that could not be opened: the message with one text about the port's first node.
    void NotifyPortOpenError(CPortManager* port, int message, const char* text) {
        if (port) ReportText(port->FirstNode(), message, text);
    }

    CBaseComSystem* ComSystem() const { return m_pComSys; }
    std::uint16_t DriverId() const { return m_wDriverId; }
    std::size_t GetPortCount() const { return m_ports.size(); }
    CPortManager* GetPort(std::size_t i) const { return i < m_ports.size() ? m_ports[i] : nullptr; }
    std::size_t GetNodeCount() const { return m_nodeList.size(); }
    CNode* GetNode(std::size_t i) const { return i < m_nodeList.size() ? m_nodeList[i] : nullptr; }
    CNode* FindNode(std::uint32_t nodeNo) const;
    // The runtime hands its ports and nodes over before InitializeAllPortMgrs.
    void AttachTopology(std::vector<CPortManager*> ports, std::vector<CNode*> nodes);

    // Fields a driver sets in InitializeDriver.
    std::uint16_t m_wRecvBufferSize = 600;
    std::uint16_t m_wSendBufferSize = 600;
    std::uint8_t m_bGatewayInhibit = 0;
    std::uint32_t m_dwNodeCount = 0;
    std::uint32_t m_dwOpenTime = 0;
    bool m_bPortsInitialised = false;
    std::uint32_t m_dwCurTick = 0;

protected:
    CBaseComSystem* m_pComSys = nullptr;
    std::uint16_t m_wDriverId = 0;
    std::uint8_t m_bInit1 = 0;
    std::uint8_t m_bInit2 = 0;
    std::vector<CPortManager*> m_ports;   // owned by the runtime
    std::vector<CNode*> m_nodeList;
};

// Slave drivers: the runtime hands received bytes to ReceiveQuery and the panel side reaches
// the driver's data areas through SyncWrite / SyncBitWrite under the area lock.
class CSyncDriver : public CDriver {
public:
    CSyncDriver();
    ~CSyncDriver() override;
    CSyncDriver* AsSyncDriver() override { return this; }

    // count: bytes newly appended to port->m_pRxBuf (m_wRxCount holds all of them); 0 when the
    // line went silent or the runtime polls a pending buffer.
    virtual int ReceiveQuery(CPortManager* port, int count);
    // Framework receive without a filter (one-to-one mode): appends what arrived, bounded by the
    // buffer, and calls ReceiveQuery(port, n); with nothing new and bytes pending it calls
    // ReceiveQuery(port, 0) every pass so that the driver can decide on the silence.
    void SioReceive(CPortManager* port) override;
    virtual int ValidateQuery(CPortManager*) { return 0; }
    virtual int ProcessQuery(CPortManager*) { return 0; }
    // 0 allowed, 1 no such device, 2 address out of range, 4 access size not allowed.
    virtual int IsAccessPossible(CNode* node, const TdaAT_Item* item, int accessSize,
                                 std::uint32_t count, int flag);
    // The item's first word in its area, or NULL.
    virtual std::uint16_t* GetDataArea(CNode* node, const TdaAT_Item* item);
    virtual std::uint32_t GetDeviceAreaCount() { return 0; }
    // Raw view of data area `area` for the harness (area get/set), used under the area lock:
    // the buffer and its length in words. false when the area does not exist.
    virtual bool GetAreaBuffer(int area, std::uint16_t** words, std::uint32_t* wordCount);
    virtual void GetDeviceAreaSizes(std::uint32_t* sizes);
    // Sends a reply on the port (serial: osSDwrite; TCP: the current connection). Non-zero
    // when everything went out.
    virtual int Transmit(CPortManager* port, const std::uint8_t* bytes, int length);
    // Closes a TCP connection of the port and drops its buffer (the runtime does it after the
    // current ReceiveQuery returns).
    virtual void TcpClose(CPortManager* port, CTcpConnection* conn);

    // Writes count words (SyncWrite) or count bits from (word address x 16 + bit number)
    // (SyncBitWrite; words holds the bits from that bit position up) into the item's area,
    // waiting for the area lock. Never writes past the area; non-zero when done.
    int SyncWrite(CNode* node, const TdaAT_Item* item, std::uint32_t count,
                  const std::uint16_t* words);
    int SyncBitWrite(CNode* node, const TdaAT_Item* item, std::uint32_t count,
                     const std::uint16_t* words);
    // Reads count words of the item's area under the area lock (the panel's read).
    int SyncRead(CNode* node, const TdaAT_Item* item, std::uint32_t count, std::uint16_t* out);

    // The area lock shared with the panel side; handlers only try it (osSMacquire(.., 0, 0)).
    OS_SEM GetAreaLock() const { return m_hAreaLock; }
    // Hook the runtime installs to hear about panel-side writes (the harness counts them).
    void (*m_pfnPanelNotify)(void* ctx, CNode* node, const TdaAT_Item* item) = nullptr;
    void* m_pPanelNotifyCtx = nullptr;

private:
    OS_SEM m_hAreaLock = nullptr;
};

class CSlavDrv : public CSyncDriver {};

// Plug-in factories as exported with C linkage.
using DRV_NEW_FN = CDriver* (*)();
using DRV_DELETE_FN = void (*)(CDriver*);
