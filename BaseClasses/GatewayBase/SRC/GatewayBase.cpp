// The gateway base: set-up from the SIOGateway setting, the "SIOGATEWAY" thread that gathers
// host queries on "COM2" and answers them, and the driver-thread side that gives a pending
// query its turn on the PLC line (every interval + 1 start passes, at once on an idle line, or
// after every interval scan replies inside a chain unless dividing is disabled) and hands the
// PLC's reply back. Records are freed only once the thread has really ended.
#include "BaseClasses/GatewayBase/SRC/GatewayBase.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <new>

namespace {

constexpr std::uint32_t kSemWaitMs = 60;
constexpr std::uint32_t kThreadStartMs = 3000;
constexpr std::uint32_t kThreadStopMs = 3000;

}  // namespace

CGatewayBase::~CGatewayBase() {
    // A thread that never stopped still uses the record; it is left to it.
    if (m_pGatewayInfo && !m_pGatewayInfo->bActive.load()) delete m_pGatewayInfo;
}

int CGatewayBase::Initialize(CBaseComSystem* comsys, std::uint16_t driverId, std::uint8_t b1,
                             std::uint8_t b2) {
    m_pGatewayInfo = nullptr;
    m_bGatewayMode = 0;
    return CScanDrv::Initialize(comsys, driverId, b1, b2);
}

int CGatewayBase::GatewayPortInt(const char16_t* key, int def) {
    CPortManager* port = GatewayPort();
    return port ? m_pComSys->GetIntSetting(SETTING_PORT, m_wDriverId, port->FirstNode(), key, def) : def;
}

// ---- set-up and tear-down --------------------------------------------------------------------

int CGatewayBase::InitializeAllPortMgrs() {
    const int result = CScanDrv::InitializeAllPortMgrs();
    if (m_bGatewayInhibit || m_ports.empty()) return result;
    CPortManager* gw = nullptr;
    for (CPortManager* p : m_ports) {
        if (p->m_bKind == PORT_KIND_SERIAL &&
            m_pComSys->GetIntSetting(SETTING_PORT, m_wDriverId, p->FirstNode(), u"SIOGateway", 0) != 0) {
            gw = p;
            break;
        }
    }
    if (!gw) return result;
    m_pGatewayInfo = new (std::nothrow) SIO_GATEWAY_INFO();
    if (!m_pGatewayInfo) {
        ReportInternalError(255, IERR_NO_MEMORY, "GatewayBase", __LINE__);
        return result;
    }
    m_bGatewayMode = 1;
    if (!GatewayInitialize(gw)) {
        GatewayShutdown();
        m_bGatewayMode = 0;
        return 0;
    }
    for (std::uint32_t n : gw->m_nodes)
        if (CNode* node = FindNode(n)) node->m_bFlags = static_cast<std::uint8_t>(node->m_bFlags & ~4u);
    return result;
}

int CGatewayBase::GatewayInitialize(CPortManager* gatewayPort) {
    SIO_GATEWAY_INFO& g = *m_pGatewayInfo;
    g.wRecvSize = g.wSendSize = std::max(m_wRecvBufferSize, m_wSendBufferSize);
    g.pGatewayPort = gatewayPort;
    g.host = *gatewayPort;
    g.host.m_hSio = 0;
    g.host.m_bState = PORT_STATE_CLOSED;
    if (!g.host.AllocRxBuffer(g.wRecvSize)) {
        ReportInternalError(255, IERR_NO_MEMORY, "GatewayBase", __LINE__);
        return 0;
    }
    g.bDivideDisabled = GatewayPortInt(u"SIOGatewayDisableDivideInterrupt", 0) != 0 ? 1 : 0;
    g.wReplyCounter = g.wTurnCounter = 1;
    g.wIntervalDefault = static_cast<std::uint16_t>(GatewayGetInterruptIntervalDefault());
    const int interval = GatewayPortInt(u"SIOGatewayInterruptFrequency", g.wIntervalDefault);
    const std::uint16_t iv = static_cast<std::uint16_t>(interval >= 1 && interval <= 100 ? interval : g.wIntervalDefault);
    g.wInterval = iv;
    m_pComSys->WriteSystemWords(0, 6705, 1, &iv);
    g.wBlockSizeDefault = static_cast<std::uint16_t>(GatewayGetBlockMaxDefault());
    const int block = GatewayPortInt(u"SIOGatewayBlockSizeMax", g.wBlockSizeDefault);
    const std::uint16_t bs = static_cast<std::uint16_t>(block > 0 && block <= 0xFFFF ? block : g.wBlockSizeDefault);
    g.wBlockSizeMax = bs;
    m_pComSys->WriteSystemWords(0, 6704, 1, &bs);
    if (!GatewayOpen(&g.host) || !g.host.m_hSio) return 0;
    g.hQuerySem = osSMcreate(1);
    g.hResponseSem = osSMcreate(1);
    g.hWake = osSMcreate(0);
    g.query.assign(g.wRecvSize, 0);
    g.response.assign(g.wSendSize, 0);
    if (!g.hQuerySem || !g.hResponseSem || !g.hWake) {
        ReportInternalError(255, IERR_NO_MEMORY, "GatewayBase", __LINE__);
        return 0;
    }
    return GatewayInitializeThread();
}

int CGatewayBase::GatewayOpen(CPortManager* host) {
    if (host->m_bKind != PORT_KIND_SERIAL) return 0;
    const std::uint32_t num = host->FirstNode();
    const std::uint32_t h = osSDopenEx("COM2:", 1);
    if (!h) {
        ReportText(num, 9, "COM2");
        GatewayClose(host);
        return 0;
    }
    host->m_wRxSize = m_pGatewayInfo->wRecvSize;
    host->m_wTxSize = m_pGatewayInfo->wSendSize;
    if (!ConfigureSerial(host, h)) {
        osSDclose(h);
        ReportText(num, 9, "COM2");
        GatewayClose(host);
        return 0;
    }
    return 1;
}

void CGatewayBase::GatewayClose(CPortManager* host) {
    if (host->m_bKind != PORT_KIND_SERIAL) return;
    if (host->m_hSio) {
        if (host->m_bOption & PORT_OPT_POWER) osSDcontrol(host->m_hSio, SD_CTL_POWER_OFF, nullptr);
        osSDclose(host->m_hSio);
    }
    host->m_hSio = 0;
    host->m_bState = PORT_STATE_CLOSED;
    host->m_bOption &= static_cast<std::uint8_t>(~1u);
    host->m_dwTime = m_pGatewayInfo ? m_pGatewayInfo->dwCycleTime.load() : 0;
    host->m_wRxCount = 0;
}

int CGatewayBase::GatewayInitializeThread() {
    SIO_GATEWAY_INFO& g = *m_pGatewayInfo;
    g.bStop = 0;
    g.hThread = osTHcreate("SIOGATEWAY", 0, &CGatewayBase::GatewayRunThread, this, "DriverThreadPriority", false);
    if (!g.hThread) {
        ReportInternalError(255, IERR_THREAD_NOT_CREATED, "GatewayBase", __LINE__);
        return 0;
    }
    // The clock may be a test's manual one; the wait is bounded by the semaphore's real time.
    for (std::uint32_t waited = 0; !g.bActive.load(); ++waited) {
        if (waited >= kThreadStartMs) {
            g.bStop = 1;
            osTHdelete(g.hThread);
            g.hThread = nullptr;
            ReportInternalError(255, IERR_THREAD_NOT_RUNNING, "GatewayBase", __LINE__);
            return 0;
        }
        osSMacquire(g.hWake, 1, 0);
    }
    return 1;
}

void CGatewayBase::GatewayRunThread(void* driver) { static_cast<CGatewayBase*>(driver)->GatewayThread(); }

int CGatewayBase::GatewayShutdownThread() {
    SIO_GATEWAY_INFO& g = *m_pGatewayInfo;
    if (!g.hThread) return 1;
    g.bStop = 1;
    osSMrelease(g.hWake);
    if (osTHjoin(g.hThread, kThreadStopMs)) {
        osTHdelete(g.hThread);   // ended: this frees the handle
        g.hThread = nullptr;
        g.bActive = 0;
        return 1;
    }
    // It did not stop: it keeps the record, which therefore is never freed.
    osTHdelete(g.hThread);
    g.hThread = nullptr;
    ReportInternalError(255, IERR_THREAD_NOT_RUNNING, "GatewayBase", __LINE__);
    return 0;
}

int CGatewayBase::GatewayShutdown() {
    SIO_GATEWAY_INFO* g = m_pGatewayInfo;
    if (!g) return 1;
    if (!GatewayShutdownThread()) return 0;
    GatewayClose(&g->host);
    osSMdelete(g->hQuerySem);
    osSMdelete(g->hResponseSem);
    osSMdelete(g->hWake);
    g->hQuerySem = g->hResponseSem = g->hWake = nullptr;
    return 1;
}

void CGatewayBase::ShutdownPortMgr(CPortManager* port) {
    if (!m_bGatewayInhibit && m_pGatewayInfo) {
        if (GatewayShutdown()) delete m_pGatewayInfo;
        m_pGatewayInfo = nullptr;
        m_bGatewayMode = 0;
    }
    CScanDrv::ShutdownPortMgr(port);
}

int CGatewayBase::DriverControl_va(CNode* node, int count, const std::uint8_t* bytes, va_list args) {
    if (!node || FindNode(node->m_dwNodeNo) != node || count <= 0 || !bytes) return 113;
    if (bytes[0] != 1 && bytes[0] != 3) return 113;
    if (bytes[0] == 1) {
        va_list copy;
        va_copy(copy, args);
        const int code = va_arg(copy, int);
        va_end(copy);
        if (code == 1 && GatewayMode()) return 255;
        if (code == 7) {
            const std::uint32_t first = m_ports.empty() ? 0 : m_ports.front()->FirstNode();
            return m_pComSys->GetIntSetting(SETTING_PORT, m_wDriverId, first, u"SIOGateway", 0) == 1 ? 0 : 255;
        }
    }
    return CScanDrv::DriverControl_va(node, count, bytes, args);
}

// ---- the host side ---------------------------------------------------------------------------

void CGatewayBase::GatewayThread() {
    SIO_GATEWAY_INFO& g = *m_pGatewayInfo;
    g.bActive = 1;
    osSMrelease(g.hWake);   // the starter waits for this
    // Bounded by the stop request, which shut-down always sets.
    while (!g.bStop.load()) {
        g.dwCycleTime = osUTtime();
        GatewayProcessAnalyze();
        const int got = GatewaySioReceive(&g.host);
        if (g.bStop.load()) break;
        GatewayProcessResponse(&g.host);
        if (g.bStop.load()) break;
        // A short pause keeps a host query's wait small; a response or the stop ends it early.
        osSMacquire(g.hWake, got > 0 || g.host.m_wRxCount ? 1 : 2, 0);
    }
    g.bActive = 0;
}

int CGatewayBase::GatewaySioReceive(CPortManager* host) {
    SIO_GATEWAY_INFO& g = *m_pGatewayInfo;
    if (host->m_bState != PORT_STATE_OPEN || !host->m_hSio) return 0;
    const std::uint32_t room = g.wRecvSize > host->m_wRxCount ? g.wRecvSize - host->m_wRxCount : 0;
    if (room == 0) return 0;
    std::uint32_t got = 0;
    if (!osSDreadEx(host->m_hSio, host->m_pRxBuf + host->m_wRxCount, room, &got, 0)) {
        GatewaySioError(host, -1);
        return 0;
    }
    GatewayReceiveQuery(host, static_cast<int>(got));
    return static_cast<int>(got);
}

void CGatewayBase::GatewaySioError(CPortManager* host, int status) {
    const std::uint32_t num = host->FirstNode();
    if (status == -1) {
        ReportText(num, 113, "SIO read error");
        return;
    }
    if (status & SIO_LS_BREAK) ReportText(num, 7, "COM2");
    if (status & (SIO_LS_FRAMING | SIO_LS_NOISE)) ReportText(num, 81, "COM2");
    if (status & SIO_LS_PARITY) ReportText(num, 6, "COM2");
}

void CGatewayBase::GatewayReceiveQuery(CPortManager* host, int count) {
    SIO_GATEWAY_INFO& g = *m_pGatewayInfo;
    if (count > 0) {
        host->m_dwRxTick = osTMgetTick();
        host->m_dwRxTime = osUTtime();
        if (host->m_wRxCount == 0) g.dwQueryStart = host->m_dwRxTick;
    }
    host->m_wRxCount = static_cast<std::uint16_t>(host->m_wRxCount + count);
    if (host->m_wRxCount < g.wRecvSize && !GatewayValidateQuery(host, host->m_wRxCount)) return;
    // A complete query, or a full buffer that is handed over as it stands.
    const std::uint16_t length = std::min<std::uint16_t>(host->m_wRxCount, static_cast<std::uint16_t>(g.wRecvSize - 1));
    if (!GatewayProcessQuery(host, length)) return;   // posted on a later pass
    host->m_wRxCount = static_cast<std::uint16_t>(host->m_wRxCount - length);
    if (host->m_wRxCount > 0) {
        std::memmove(host->m_pRxBuf, host->m_pRxBuf + length, host->m_wRxCount);
        if (GatewayValidateQuery(host, host->m_wRxCount) && GatewayProcessQuery(host, host->m_wRxCount))
            host->m_wRxCount = 0;
    }
}

int CGatewayBase::GatewayProcessQuery(CPortManager* host, int length) {
    SIO_GATEWAY_INFO& g = *m_pGatewayInfo;
    if (length <= 0 || length > static_cast<int>(g.query.size())) return 0;
    if (!osSMacquire(g.hQuerySem, kSemWaitMs, 0)) return 0;
    std::memcpy(g.query.data(), host->m_pRxBuf, static_cast<std::size_t>(length));
    g.wQueryLen = static_cast<std::uint16_t>(length);
    g.dwPostedQueryStart = g.dwQueryStart;
    g.bQueryPending = 1;   // a query the PLC side has not taken yet is replaced: the host gave up on it
    osSMrelease(g.hQuerySem);
    return 1;
}

void CGatewayBase::GatewayProcessResponse(CPortManager* host) {
    SIO_GATEWAY_INFO& g = *m_pGatewayInfo;
    if (host->m_bState != PORT_STATE_OPEN || !host->m_hSio) return;
    if (!osSMacquire(g.hResponseSem, kSemWaitMs, 0)) return;
    if (!g.bResponsePending || !GatewayValidateResponse(host, g.wResponseLen, g.response.data())) {
        osSMrelease(g.hResponseSem);
        return;
    }
    GatewayTransmit(host, g.response.data(), g.wResponseLen, false);
    g.wResponseLen = 0;
    g.bResponsePending = 0;
    osSMrelease(g.hResponseSem);
    for (std::uint32_t n : host->m_nodes) m_pComSys->NotifyNodeChanged(m_wDriverId, n);
}

int CGatewayBase::GatewayTransmit(CPortManager* host, const std::uint8_t* bytes, int length, bool clear) {
    if (clear) {
        host->m_wRxCount = 0;
        osSDcontrol(host->m_hSio, SD_CTL_FLUSH_RX, nullptr);
    }
    if (length <= 0) return 1;
    std::uint32_t written = 0;
    if (!osSDwrite(host->m_hSio, bytes, static_cast<std::uint32_t>(length), &written)) return 0;
    if (written < static_cast<std::uint32_t>(length)) {
        ReportText(host->FirstNode(), 113, "Cannot send all");
        return 0;
    }
    return 1;
}

// ---- the PLC side ----------------------------------------------------------------------------

// Analyze mode follows bit 0 of word 6700: switching it on takes the tuning from words 6705
// and 6704 (0 there means the default, written back) and has the next gateway transmission
// start measuring; switching it off writes the tuning in use back.
void CGatewayBase::GatewayProcessAnalyze() {
    SIO_GATEWAY_INFO& g = *m_pGatewayInfo;
    std::uint16_t mode = 0;
    m_pComSys->ReadSystemWords(0, 6700, 1, &mode);
    const bool on = (mode & 1) != 0;
    if (g.bAnalyze.load() == 0 && on) {
        std::uint16_t iv = 0, bs = 0;
        m_pComSys->ReadSystemWords(0, 6705, 1, &iv);
        m_pComSys->ReadSystemWords(0, 6704, 1, &bs);
        if (iv == 0 || iv > 100) {
            iv = g.wIntervalDefault;
            m_pComSys->WriteSystemWords(0, 6705, 1, &iv);
        }
        if (bs == 0) {
            bs = g.wBlockSizeDefault;
            m_pComSys->WriteSystemWords(0, 6704, 1, &bs);
        }
        g.wInterval = iv;
        g.wBlockSizeMax = bs;
        g.bAnalyze = 1;
    } else if (g.bAnalyze.load() != 0 && !on) {
        const std::uint16_t iv = g.wInterval.load(), bs = g.wBlockSizeMax.load();
        m_pComSys->WriteSystemWords(0, 6705, 1, &iv);
        m_pComSys->WriteSystemWords(0, 6704, 1, &bs);
        g.bAnalyze = 0;
    }
}

int CGatewayBase::Transmit(DRV_ST_SD3_PACKET* packet, CPortManager* port, int flag) {
    const int sent = CScanDrv::Transmit(packet, port, flag);
    SIO_GATEWAY_INFO* g = m_pGatewayInfo;
    if (!sent || !g || !IsGatewayPacket(packet)) return sent;
    const std::uint32_t now = osTMgetTick();
    std::uint8_t starting = 1;
    if (g->bAnalyze.compare_exchange_strong(starting, 2)) {
        g->dwDelayTotal = 0;
        g->wDelaySamples = 0;
        g->wDelayMax = 0;
        const std::uint16_t zero = 0;
        m_pComSys->WriteSystemWords(0, 6707, 1, &zero);
        m_pComSys->WriteSystemWords(0, 6706, 1, &zero);
    } else if (g->bAnalyze.load() == 2) {
        // The host's wait: from the first byte of its query to the query going out.
        const std::uint32_t delay = osTMtimeDifference(g->dwTakenQueryStart, now);
        g->dwDelayTotal += delay;
        if (++g->wDelaySamples >= 100) {
            const std::uint16_t average = static_cast<std::uint16_t>(std::min<std::uint32_t>(g->dwDelayTotal / g->wDelaySamples, 0xFFFF));
            m_pComSys->WriteSystemWords(0, 6707, 1, &average);
            g->wDelaySamples = 0;
            g->dwDelayTotal = 0;
        }
        const std::uint16_t capped = static_cast<std::uint16_t>(std::min<std::uint32_t>(delay, 0xFFFF));
        if (capped > g->wDelayMax) {
            g->wDelayMax = capped;
            m_pComSys->WriteSystemWords(0, 6706, 1, &capped);
        }
    }
    return sent;
}

int CGatewayBase::GatewayGetInterruptInterval() { return m_pGatewayInfo ? m_pGatewayInfo->wInterval.load() : 0; }

int CGatewayBase::GatewayGetBlockMax(int size) {
    const SIO_GATEWAY_INFO* g = m_pGatewayInfo;
    if (!GatewayMode() || !g || g->bDivideDisabled || g->wBlockSizeMax == 0) return size;
    return std::min<int>(size, g->wBlockSizeMax);
}

int CGatewayBase::GatewayGetPacket(CNode* node, DRV_ST_SD3_PACKET** out) {
    *out = nullptr;
    SIO_GATEWAY_INFO* g = m_pGatewayInfo;
    if (!g || !g->bActive.load() || !node) return 0;
    if (!osSMacquire(g->hQuerySem, kSemWaitMs, 0)) return 0;
    if (g->bQueryPending) {
        DRV_ST_SD3_PACKET* p = CreatePacket(node);
        if (p && g->wQueryLen <= p->request.size()) {
            p->bPacketId = GatewayGetPacketID();
            p->bState = PKT_STATE_BUILT;
            std::memcpy(p->request.data(), g->query.data(), g->wQueryLen);
            p->wRequestLen = g->wQueryLen;
            g->dwTakenQueryStart = g->dwPostedQueryStart;
            *out = p;
        } else if (p) {
            RemovePacket(p);
        }
        g->bQueryPending = 0;
    }
    osSMrelease(g->hQuerySem);
    return 1;
}

int CGatewayBase::StartGatewayPackets(CPortManager* port) {
    SIO_GATEWAY_INFO* g = m_pGatewayInfo;
    if (!port || !IsReadyToTransmit(port)) return 0;
    if (!GatewayMode() || !g || port != g->pGatewayPort) return 1;
    if (g->wTurnCounter <= g->wInterval) {
        ++g->wTurnCounter;
        return 1;
    }
    g->wTurnCounter = 1;
    for (std::uint32_t n : port->m_nodes) {
        CNode* node = FindNode(n);
        if (!node || node->m_bFwState != 10) continue;
        DRV_ST_SD3_PACKET* p = nullptr;
        GatewayGetPacket(node, &p);
        if (!p) continue;
        if (!Transmit(p, port, 0)) {
            p->bState = PKT_STATE_TX_FAILED;
            FailPacket(p, PKT_ERR_TRANSMIT, 0, nullptr, nullptr);
            FinishPacket(port, p);
        }
        return 0;   // the gateway took this turn
    }
    return 1;
}

void CGatewayBase::StartPackets() {
    if (!GatewayMode()) {
        CScanDrv::StartPackets();
        return;
    }
    for (CPortManager* port : m_ports) {
        if (port->m_bKind != PORT_KIND_SERIAL || !IsReadyToTransmit(port)) continue;
        PortScan& ps = ScanOf(port);
        // The gateway's turn comes between passes; inside a chain it comes through the replies.
        if (port == GatewayPort() && !ps.retry && ps.chain.empty() && !StartGatewayPackets(port)) continue;
        StartPortPackets(port);
        // Nothing of the panel's to send: the line goes to the host at once.
        if (port == GatewayPort() && IsReadyToTransmit(port)) {
            m_pGatewayInfo->wTurnCounter = static_cast<std::uint16_t>(m_pGatewayInfo->wInterval + 1);
            StartGatewayPackets(port);
        }
    }
}

DRV_ST_SD3_PACKET* CGatewayBase::ProcessGatewayReply(CNode*, DRV_ST_SD3_PACKET*, int length,
                                                     const std::uint8_t* data) {
    SIO_GATEWAY_INFO* g = m_pGatewayInfo;
    if (!g || length < 0 || !g->bActive.load()) return nullptr;
    if (!osSMacquire(g->hResponseSem, kSemWaitMs, 0)) return nullptr;
    const std::size_t n = std::min<std::size_t>(static_cast<std::size_t>(length), g->response.size());
    if (data && n) std::memcpy(g->response.data(), data, n);
    g->wResponseLen = static_cast<std::uint16_t>(n);
    g->bResponsePending = 1;
    osSMrelease(g->hResponseSem);
    osSMrelease(g->hWake);
    return nullptr;   // the engine removes the packet when it finishes it
}

DRV_ST_SD3_PACKET* CGatewayBase::ProcessReply(CNode* node, DRV_ST_SD3_PACKET* packet, int length,
                                              const std::uint8_t* data) {
    if (IsGatewayPacket(packet)) {
        if (length >= 0) packet->bState = PKT_STATE_ANSWERED;
        return ProcessGatewayReply(node, packet, length, data);
    }
    DRV_ST_SD3_PACKET* next = CScanDrv::ProcessReply(node, packet, length, data);
    SIO_GATEWAY_INFO* g = m_pGatewayInfo;
    if (!GatewayMode() || !g || !node || node->m_pPort != g->pGatewayPort) return next;
    PortScan& ps = ScanOf(node->m_pPort);
    if (ps.chain.empty()) {
        g->wReplyCounter = 1;
        return next;
    }
    if (g->bDivideDisabled) return next;
    if (g->wReplyCounter < g->wInterval) {
        ++g->wReplyCounter;
        return next;
    }
    // The chain is cut here for a waiting query; without one the next reply may cut it.
    DRV_ST_SD3_PACKET* gp = nullptr;
    GatewayGetPacket(node, &gp);
    if (gp) {
        ps.chain.push_front(gp);
        g->wReplyCounter = 1;
    }
    return next;
}
