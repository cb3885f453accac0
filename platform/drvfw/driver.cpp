// Base behaviour of port managers, nodes and drivers: buffers from the driver's limits, the
// framework's own serial open and receive (used by drivers that take bytes without a filter),
// the base configuration check, and the slave base's bounded panel-side reads and writes.
#include "platform/drvfw/driver.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

// Gives concrete drivers their default behaviour, from start-up to moving data. Initialize comes
// before AttachTopology, whose node count it would reset, and InitializeAllPortMgrs then sizes the
// buffers, runs the driver's hooks and opens the serial ports. Opening builds a configuration from
// the settings, lets the driver validate it and only then applies it to the port. In CSyncDriver,
// received bytes gather in the port's buffer and go to ReceiveQuery, while the Sync calls copy to
// and from the driver's data areas under m_hAreaLock.
CPortManager::CPortManager() = default;

// Goes through the assignment, so both kinds of copy follow the same rules for buffer and
// connection.
CPortManager::CPortManager(const CPortManager& o) { *this = o; }

CPortManager& CPortManager::operator=(const CPortManager& o) {
    // Without this, assigning a port to itself would drop its connection and UDP descriptor and
    // wipe its buffer.
    if (this == &o) return *this;
    m_dwPortNo = o.m_dwPortNo;
    m_nodes = o.m_nodes;
    m_bKind = o.m_bKind;
    m_bState = o.m_bState;
    m_hSio = o.m_hSio;
    m_wRxSize = o.m_wRxSize;
    m_wTxSize = o.m_wTxSize;
    m_dwRxTick = o.m_dwRxTick;
    m_dwRxTime = o.m_dwRxTime;
    m_bOption = o.m_bOption;
    m_dwTime = o.m_dwTime;
    m_wRxFifoSize = o.m_wRxFifoSize;
    m_dwMinGap = o.m_dwMinGap;
    m_dwSpeed = o.m_dwSpeed;
    m_bBitsPerChar = o.m_bBitsPerChar;
    // The connection and, below, the UDP descriptor stay with the source; the copy starts without
    // either.
    m_pConn = nullptr;
    m_wTcpPort = o.m_wTcpPort;
    m_wMaxTcpSockets = o.m_wMaxTcpSockets;
    m_bindAddress = o.m_bindAddress;
    m_udpFd = -1;
    m_dwPeerIp = o.m_dwPeerIp;
    m_wPeerPort = o.m_wPeerPort;
    m_pDriverInfo = o.m_pDriverInfo;   // shared: only the original's shut-down frees it
    // A buffer of its own, never the other's.
    m_ownRx.assign(o.m_wRxSize, 0);
    m_pRxBuf = m_ownRx.empty() ? nullptr : m_ownRx.data();
    m_wRxCount = 0;
    return *this;
}

CPortManager::~CPortManager() = default;

bool CPortManager::AllocRxBuffer(std::uint16_t size) {
    // A failed allocation throws; it becomes false here so that InitializePortMgr can answer 0.
    try {
        m_ownRx.assign(size, 0);
    } catch (...) {
        return false;
    }
    // Null stands for "no buffer", which CSyncDriver::SioReceive tests before it reads.
    m_pRxBuf = m_ownRx.empty() ? nullptr : m_ownRx.data();
    m_wRxSize = size;
    m_wRxCount = 0;
    return true;
}

// ---- CDriver ---------------------------------------------------------------------------------

CDriver::~CDriver() = default;

// A driver without editor services answers every one with "not supported".
int CDriver::ED_IsConnectType(std::uint16_t, std::uint16_t*) { return 3; }
int CDriver::ED_MaxPortConfigSize(std::uint16_t, std::uint16_t*) { return 3; }
int CDriver::ED_GetDefaultPortSetting(std::uint16_t, char16_t*) { return 3; }
int CDriver::ED_ValidatePortConfig(std::uint16_t, const char16_t*) { return 3; }
int CDriver::ED_MaxPlcConfigSize(std::uint16_t, std::uint16_t, std::uint16_t*) { return 3; }
int CDriver::ED_GetDefaultPlcSetting(std::uint16_t, std::uint16_t, char16_t*) { return 3; }
int CDriver::ED_ValidatePlcConfig(std::uint16_t, std::uint16_t, const char16_t*) { return 3; }
int CDriver::ED_GetPlcCode(std::uint32_t*) { return 3; }
int CDriver::ED_GetRuntimeVersion(std::uint32_t*) { return 3; }
int CDriver::ED_GetProductVersion(std::uint32_t*) { return 3; }
int CDriver::ED_GetVenderName(char16_t*) { return 3; }
int CDriver::ED_GetAttestationKey(char*) { return 3; }
int CDriver::ED_DeviceItemSize(std::uint16_t*) { return 3; }
int CDriver::ED_StringToDeviceItem(std::uint16_t, bool, const char16_t*, TdaAT_Item*) { return 3; }
int CDriver::ED_DeviceItemToString(std::uint16_t, bool, const TdaAT_Item*, char16_t*) { return 3; }
int CDriver::ED_GetDeviceItemFromOffset(std::uint16_t, std::uint8_t, const TdaAT_Item*, std::int32_t,
                                        TdaAT_Item*) {
    return 3;
}
int CDriver::ED_GetFirstAddress(std::uint16_t, std::uint8_t, const TdaAT_Item*, TdaAT_Item*) {
    return 3;
}
int CDriver::ED_GetLastAddress(std::uint16_t, std::uint8_t, const TdaAT_Item*, TdaAT_Item*) {
    return 3;
}
int CDriver::ED_IsSameDevice(std::uint16_t, const TdaAT_Item*, const TdaAT_Item*, bool*) { return 3; }
int CDriver::ED_CompareDeviceItem(std::uint16_t, std::uint8_t, const TdaAT_Item*, const TdaAT_Item*,
                                  std::int64_t*) {
    return 3;
}
int CDriver::ED_GetDeviceAccessSize(const TdaAT_Item*, std::uint8_t*) { return 3; }
int CDriver::ED_GetDeviceItemHeader(std::uint16_t, std::uint16_t, TdaAT_Header*) { return 3; }
// Answers 0 where its neighbours answer 3, so a caller that looks for 3 sees no refusal here.
int CDriver::ED_IsSystemDeviceItem(std::uint16_t, const TdaAT_Item*) { return 0; }
int CDriver::ED_GetDefaultAddressString(std::uint16_t, int, char16_t*) { return 3; }

int CDriver::Initialize(CBaseComSystem* comsys, std::uint16_t driverId, std::uint8_t b1,
                        std::uint8_t b2) {
    m_pComSys = comsys;
    m_wDriverId = driverId;
    m_bInit1 = b1;
    m_bInit2 = b2;
    // These sizes are the lower bounds in InitializePortMgr. A driver with other limits must set
    // them after this call, which puts both back to 600.
    m_wRecvBufferSize = 600;
    m_wSendBufferSize = 600;
    m_bGatewayInhibit = 0;
    m_dwNodeCount = 0;
    m_dwOpenTime = 0;
    m_dwCurTick = osTMgetTick();
    return comsys ? 1 : 0;
}

// Only pointers are taken over, so the ports and nodes must stay alive while the driver uses them.
void CDriver::AttachTopology(std::vector<CPortManager*> ports, std::vector<CNode*> nodes) {
    m_ports = std::move(ports);
    m_nodeList = std::move(nodes);
    m_dwNodeCount = static_cast<std::uint32_t>(m_nodeList.size());
}

CNode* CDriver::FindNode(std::uint32_t nodeNo) const {
    for (CNode* n : m_nodeList)
        if (n->m_dwNodeNo == nodeNo) return n;
    return nullptr;
}

int CDriver::InitializePortMgr(CPortManager* port) {
    // The receive buffer is never smaller than the driver's own limit, whatever the setting
    // says, so that the driver's length checks hold for the real buffer.
    std::int32_t rx = m_pComSys->GetIntSetting(1, m_wDriverId, port->FirstNode(), u"ReadBufferSize",
                                               m_wRecvBufferSize);
    std::int32_t tx = m_pComSys->GetIntSetting(1, m_wDriverId, port->FirstNode(), u"WriteBufferSize",
                                               m_wSendBufferSize);
    // With a driver limit of 600, a setting of 100 becomes 600, 2000 stays and 100000 becomes
    // 65535. Without the upper bound the cast to 16 bits would turn 100000 into 34464.
    rx = std::clamp<std::int32_t>(rx, m_wRecvBufferSize, 65535);
    tx = std::clamp<std::int32_t>(tx, m_wSendBufferSize, 65535);
    port->m_wTxSize = static_cast<std::uint16_t>(tx);
    return port->AllocRxBuffer(static_cast<std::uint16_t>(rx)) ? 1 : 0;
}

int CDriver::InitializeAllPortMgrs() {
    m_bPortsInitialised = false;
    for (CPortManager* p : m_ports) {
        // The base step comes first, so the receive buffer already exists when the driver's own
        // hook runs. A failure of either ends the start with m_bPortsInitialised still false.
        if (!InitializePortMgr(p)) return 0;
        if (!InitializePortMgrInDriver(p)) return 0;
    }
    for (CNode* n : m_nodeList) {
        // A node the driver refuses is marked with state 0 and does not stop the start, unlike a
        // port.
        if (!InitializeNodeInDriver(n)) n->m_bFwState = 0;
        else n->m_bFwState = 10;
    }
    m_dwOpenTime = osUTtime();
    // Ports open last, once buffers and nodes are ready. The result is not used: a port that fails
    // to open stays closed and the start still succeeds.
    for (CPortManager* p : m_ports)
        if (p->m_bKind == PORT_KIND_SERIAL) SioOpen(p);
    m_bPortsInitialised = true;
    return 1;
}

void CDriver::ShutdownPortMgr(CPortManager* port) {
    // The driver's hook runs while m_pDriverInfo is still set, so it can free what the pointer
    // leads to.
    ShutdownPortMgrInDriver(port);
    port->m_pDriverInfo = nullptr;
}

void CDriver::Close(CPortManager* port) {
    if (port->m_hSio) osSDclose(port->m_hSio);
    // Zeroing the handle keeps a second Close from closing it again.
    port->m_hSio = 0;
    port->m_bState = PORT_STATE_CLOSED;
    // Clears bit 0 and keeps the other options, so 0x05 becomes 0x04.
    port->m_bOption &= static_cast<std::uint8_t>(~1u);
}

namespace {

void ReportPortText(CBaseComSystem* cs, std::uint16_t id, std::uint32_t number, int message,
                    const char* name) {
    char16_t wide[64] = {};
    // At most 63 characters are copied into the zeroed array, so the text is always terminated.
    // Going through unsigned char keeps a byte such as 0xE9 at 0x00E9, where a signed char would
    // widen to 0xFFE9.
    for (int i = 0; i < 63 && name[i]; ++i) wide[i] = static_cast<unsigned char>(name[i]);
    const std::uint8_t types[1] = {ARG_WTEXT};
    const void* args[1] = {wide};
    cs->ReportMessage(id, number, message, 1, types, args);
}

}  // namespace

int CDriver::ConfigureSerial(CPortManager* port, std::uint32_t h) {
    SIO_CONFIG cfg{};
    BuildSioConfig(port, &cfg);
    return ApplySioConfig(port, h, &cfg);
}

// Translates the settings stored under the port's first node into driver codes. Missing settings
// give parity 2, stop 0, flow 4 and type 2, which the base check accepts; speed and length have no
// usable default, so without them the port does not open.
void CDriver::BuildSioConfig(const CPortManager* port, SIO_CONFIG* out) {
    const std::uint32_t num = port->FirstNode();
    auto get = [&](const char16_t* key, int def) { return m_pComSys->GetIntSetting(1, m_wDriverId, num, key, def); };
    SIO_CONFIG cfg{};
    // In hundreds of baud: 96 stands for 9600.
    cfg.wSpeed = static_cast<std::uint16_t>(get(u"Speed", 0));
    cfg.wWriteBufSize = port->m_wTxSize;
    cfg.wReadBufSize = port->m_wRxSize;
    cfg.bTxWait = static_cast<std::uint8_t>(get(u"TxWait", 0));
    int length = get(u"Length", 0), parity = get(u"Parity", 0), stop = get(u"Stop", 0);
    int flow = get(u"Flow", 0), type = get(u"SIOType", 0);
    cfg.bDataBits = length == 1 ? 7 : length == 2 ? 8 : 0;   // 0: refused, the port stays closed
    cfg.bParity = parity == 1 ? 0 : parity == 4 ? 1 : 2;
    cfg.bStop = stop == 2 ? 2 : 0;
    cfg.bFlow = flow == 2 ? 1 : flow == 1 ? 3 : 4;
    cfg.bSioType = type == 2 ? 1 : type == 1 ? 0 : 2;
    *out = cfg;
}

// The driver may adjust the configuration while validating it, since it gets a writable pointer.
// The port changes only after both steps succeed, so on 0 the handle still belongs to the caller.
int CDriver::ApplySioConfig(CPortManager* port, std::uint32_t h, SIO_CONFIG* cfg) {
    if (!ValidateSioConfigInDriver(port, cfg) || !osSDconfigureSioConfig(h, cfg)) return 0;
    port->m_hSio = h;
    port->m_dwSpeed = cfg->wSpeed * 100u;
    // Start bit, data bits, parity bit if used, and stop bits. Eight data bits with parity 0 and
    // stop 0 give 1+8+0+1 = 10; seven with parity 2 and stop 2 give 1+7+1+2 = 11.
    port->m_bBitsPerChar = static_cast<std::uint8_t>(1 + cfg->bDataBits + (cfg->bParity ? 1 : 0) +
                                                     (cfg->bStop == 2 ? 2 : 1));
    // Bytes left from an earlier opening must not be taken for the start of a new message.
    port->m_wRxCount = 0;
    port->m_bState = PORT_STATE_OPEN;
    osSDcontrol(h, SD_CTL_START, nullptr);
    osSDcontrol(h, SD_CTL_FLUSH_RX, nullptr);
    return 1;
}

int CDriver::SioOpen(CPortManager* port) {
    // 0 means that this call did not open the port, which includes a port that is open already.
    if (port->m_bKind != PORT_KIND_SERIAL || port->m_bState == PORT_STATE_OPEN) return 0;
    char name[32] = {};
    int len = m_pComSys->GetPortName(m_wDriverId, port->m_dwPortNo, name, sizeof name - 2);
    std::uint32_t num = port->FirstNode();
    if (len <= 0) {
        ReportPortText(m_pComSys, m_wDriverId, num, 9, "COM");
        return 0;
    }
    // Holds the 31 characters that fit in name, the colon and the terminator, 33 in all, so
    // nothing is cut.
    char dev[34];
    std::snprintf(dev, sizeof dev, "%s:", name);
    std::uint32_t h = osSDopenEx(dev, 1);
    if (!h) {
        ReportPortText(m_pComSys, m_wDriverId, num, 9, name);
        return 0;
    }
    if (!ConfigureSerial(port, h)) {
        // ApplySioConfig has not stored the handle in the port, so nobody else would close it.
        osSDclose(h);
        ReportPortText(m_pComSys, m_wDriverId, num, 9, name);
        return 0;
    }
    return 1;
}

void CDriver::SioReceive(CPortManager*) {}

int CDriver::ValidateSioConfigInDriver(CPortManager*, SIO_CONFIG* cfg) {
    if (!cfg) return 0;
    // In hundreds of baud, from 2400 to 115200.
    static const std::uint16_t speeds[] = {24, 48, 96, 192, 384, 576, 1152};
    if (std::find(std::begin(speeds), std::end(speeds), cfg->wSpeed) == std::end(speeds)) return 0;
    if (cfg->bDataBits != 7 && cfg->bDataBits != 8) return 0;
    if (cfg->bParity > 2) return 0;
    if (cfg->bStop != 0 && cfg->bStop != 2) return 0;
    if (cfg->bFlow != 1 && cfg->bFlow != 3 && cfg->bFlow != 4) return 0;
    // BuildSioConfig yields only 0, 1 and 2, so type 6 can only be set elsewhere, for instance by
    // a driver adjusting the configuration.
    if (cfg->bSioType != 0 && cfg->bSioType != 1 && cfg->bSioType != 2 && cfg->bSioType != 6) return 0;
    return 1;
}

int CDriver::DriverControl_va(CNode*, int, const std::uint8_t*, va_list) { return 0; }

// Packs the variable arguments into a va_list, because they cannot be passed on as they are. A
// driver puts its own handling into DriverControl_va, and both entrances then reach it.
int CDriver::DriverControl(CNode* node, int count, const std::uint8_t* bytes, ...) {
    va_list ap;
    va_start(ap, bytes);
    int r = DriverControl_va(node, count, bytes, ap);
    va_end(ap);
    return r;
}

void CDriver::NotifyError(CNode* node, std::uint16_t, int message, int argc,
                          const std::uint8_t* types, const void* const* args) {
    // Without a communication system the report is dropped; without a node it goes out under
    // number 0.
    if (m_pComSys)
        m_pComSys->ReportMessage(m_wDriverId, node ? node->m_dwNodeNo : 0, message, argc, types, args);
}

void CDriver::ReportText(std::uint32_t number, int message, const char* text) {
    if (m_pComSys) ReportPortText(m_pComSys, m_wDriverId, number, message, text);
}

void CDriver::ReportInternalError(std::uint32_t nodeNo, int kind, const char* source, int line) {
    if (m_pComSys) m_pComSys->ReportInternalError(m_wDriverId, nodeNo, kind, source, line);
}

// ---- CSyncDriver -----------------------------------------------------------------------------

CSyncDriver::CSyncDriver() : m_hAreaLock(osSMcreate(1)) {}

CSyncDriver::~CSyncDriver() { osSMdelete(m_hAreaLock); }

// The default discards whatever has arrived. A driver's own version must lower m_wRxCount itself
// for the bytes it has used, or the buffer fills up and later input is dropped.
int CSyncDriver::ReceiveQuery(CPortManager* port, int) {
    port->m_wRxCount = 0;
    return 0;
}

void CSyncDriver::SioReceive(CPortManager* port) {
    if (port->m_bState != PORT_STATE_OPEN || !port->m_hSio || !port->m_pRxBuf) return;
    // With a size of 600 and 590 bytes held, at most 10 more are read, so the count never passes
    // the buffer's end.
    std::uint32_t room = port->m_wRxSize > port->m_wRxCount ? port->m_wRxSize - port->m_wRxCount : 0;
    std::uint32_t got = 0;
    if (room > 0) {
        osSDreadEx(port->m_hSio, port->m_pRxBuf + port->m_wRxCount, room, &got, 0);
    } else {
        // A full buffer takes nothing more: what arrives is dropped, not written past it.
        std::uint8_t scratch[64];
        osSDreadEx(port->m_hSio, scratch, sizeof scratch, &got, 0);
        got = 0;
    }
    if (got > 0) {
        port->m_wRxCount = static_cast<std::uint16_t>(port->m_wRxCount + got);
        port->m_dwRxTick = osTMgetTick();
        port->m_dwRxTime = osUTtime();
        ReceiveQuery(port, static_cast<int>(got));
    } else if (port->m_wRxCount > 0) {
        // Called with 0 when nothing was added but bytes are waiting, which lets a driver end a
        // message after a pause. m_dwRxTick is not renewed here and still tells when the last
        // bytes came.
        ReceiveQuery(port, 0);
    }
}

// Anything but 0 is a refusal: the Sync calls go on only when the answer is 0. This default
// therefore blocks every access until a driver supplies its own check.
int CSyncDriver::IsAccessPossible(CNode*, const TdaAT_Item*, int, std::uint32_t, int) { return 1; }
std::uint16_t* CSyncDriver::GetDataArea(CNode*, const TdaAT_Item*) { return nullptr; }
// The array must have room for GetDeviceAreaCount() entries.
void CSyncDriver::GetDeviceAreaSizes(std::uint32_t* sizes) {
    if (sizes)
        for (std::uint32_t i = 0; i < GetDeviceAreaCount(); ++i) sizes[i] = 0;
}
bool CSyncDriver::GetAreaBuffer(int, std::uint16_t**, std::uint32_t*) { return false; }

int CSyncDriver::Transmit(CPortManager* port, const std::uint8_t* bytes, int length) {
    // Nothing to send counts as sent.
    if (length <= 0) return 1;
    if (port->m_bKind == PORT_KIND_SERIAL) {
        std::uint32_t w = 0;
        return osSDwrite(port->m_hSio, bytes, static_cast<std::uint32_t>(length), &w) ? 1 : 0;
    }
    if (port->m_bKind == PORT_KIND_TCP && port->m_pConn) {
        if (osSKselect(port->m_pConn->fd, 1, 1) <= 0) return 0;
        // A partly sent message is a failure, and the rest is not retried here.
        return osSKsend(port->m_pConn->fd, bytes, length) == length ? 1 : 0;
    }
    return 0;
}

void CSyncDriver::TcpClose(CPortManager* port, CTcpConnection* conn) {
    if (!conn) return;
    // Only marks the connection and forgets its pending bytes; the socket itself is not closed
    // here. The port's count is cleared only if this is its current connection, so another
    // connection's input survives.
    conn->closeRequested = true;
    conn->count = 0;
    if (port && port->m_pConn == conn) port->m_wRxCount = 0;
}

namespace {

// Words an access of count units starting at bit `bit` of a word item touches.
std::uint32_t WordsForBits(unsigned bit, std::uint32_t count) { return (bit + count + 15) / 16; }

TdaAT_Item AsWordItem(const TdaAT_Item& it) {
    TdaAT_Item w = it;
    // Clears bits 0 to 5 and 8 to 10 and keeps the other attribute bits.
    w.wAttr = static_cast<std::uint16_t>(w.wAttr & ~0x073Fu);   // access size 0 (words), bit 0
    return w;
}

}  // namespace

int CSyncDriver::SyncWrite(CNode* node, const TdaAT_Item* item, std::uint32_t count,
                           const std::uint16_t* words) {
    if (!item || !words || count == 0) return 0;
    TdaAT_Item w = AsWordItem(*item);
    // The check covers the full count and comes before the copy, which has no bounds of its own
    // and relies on this answer.
    if (IsAccessPossible(node, &w, 0, count, 1) != 0) return 0;
    std::uint16_t* p = GetDataArea(node, &w);
    if (!p) return 0;
    if (!osSMacquire(m_hAreaLock, 1000, 0)) return 0;
    std::memcpy(p, words, count * sizeof(std::uint16_t));
    osSMrelease(m_hAreaLock);
    // Called after the lock is released, so the callback can use the Sync calls itself. It gets
    // the item as the caller gave it, not the word form.
    if (m_pfnPanelNotify) m_pfnPanelNotify(m_pPanelNotifyCtx, node, item);
    return 1;
}

int CSyncDriver::SyncBitWrite(CNode* node, const TdaAT_Item* item, std::uint32_t count,
                              const std::uint16_t* words) {
    if (!item || !words || count == 0) return 0;
    unsigned bit = ItemBitNumber(*item);
    if (bit > 15) return 0;
    // Starting at bit 14, four bits give (14+4+15)/16 = 2 words, and the access check must cover
    // both.
    std::uint32_t nwords = WordsForBits(bit, count);
    TdaAT_Item w = AsWordItem(*item);
    if (IsAccessPossible(node, &w, 0, nwords, 1) != 0) return 0;
    std::uint16_t* p = GetDataArea(node, &w);
    if (!p) return 0;
    if (!osSMacquire(m_hAreaLock, 1000, 0)) return 0;
    for (std::uint32_t i = 0; i < count; ++i) {
        // Source and target use the same bit positions, so the caller's bits are not packed from
        // bit 0. For bit 14 and count 4 they are bits 14 and 15 of words[0] and bits 0 and 1 of
        // words[1].
        std::uint32_t pos = bit + i;
        auto mask = static_cast<std::uint16_t>(1u << (pos % 16));
        // The other bits of the word keep their values. Reading and writing back happen under the
        // lock, so a change made by another holder is not lost.
        if (words[pos / 16] & mask) p[pos / 16] = static_cast<std::uint16_t>(p[pos / 16] | mask);
        else p[pos / 16] = static_cast<std::uint16_t>(p[pos / 16] & ~mask);
    }
    osSMrelease(m_hAreaLock);
    if (m_pfnPanelNotify) m_pfnPanelNotify(m_pPanelNotifyCtx, node, item);
    return 1;
}

// The word counterpart of SyncWrite: the access check gets 0 instead of 1 as its last argument,
// and there is no notification. When 0 is returned, out has not been touched.
int CSyncDriver::SyncRead(CNode* node, const TdaAT_Item* item, std::uint32_t count,
                          std::uint16_t* out) {
    if (!item || !out || count == 0) return 0;
    TdaAT_Item w = AsWordItem(*item);
    if (IsAccessPossible(node, &w, 0, count, 0) != 0) return 0;
    const std::uint16_t* p = GetDataArea(node, &w);
    if (!p) return 0;
    if (!osSMacquire(m_hAreaLock, 1000, 0)) return 0;
    std::memcpy(out, p, count * sizeof(std::uint16_t));
    osSMrelease(m_hAreaLock);
    return 1;
}
