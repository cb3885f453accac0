// The gateway base: set-up from the SIOGateway setting, the "SIOGATEWAY" thread that gathers
// host queries on "COM2" and answers them, and the driver-thread side that gives a pending
// query its turn on the PLC line (every interval + 1 start passes, at once on an idle line, or
// after every interval scan replies inside a chain unless dividing is disabled) and hands the
// PLC's reply back. With the receive filters, a query that comes in while the gateway holds the
// line goes to the PLC byte by byte, and the reply to the host the same way. Records are freed
// only once the thread and both filters have really ended.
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
    // A thread that never stopped still holds the record; it goes when that thread lets go.
    GatewayReleaseRecord(m_pGatewayInfo);
}

void CGatewayBase::GatewayReleaseRecord(SIO_GATEWAY_INFO* record) {
    if (record && record->nHolders.fetch_sub(1, std::memory_order_acq_rel) == 1) delete record;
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
    auto findGatewayPort = [this]() -> CPortManager* {
        if (m_bGatewayInhibit) return nullptr;
        for (CPortManager* p : m_ports)
            if (p->m_bKind == PORT_KIND_SERIAL &&
                m_pComSys->GetIntSetting(SETTING_PORT, m_wDriverId, p->FirstNode(), u"SIOGateway", 0) != 0)
                return p;
        return nullptr;
    };
    // The framework opens the ports with its set-up; the gateway port's receive filter exists
    // only once the gateway stands, so that port is opened afterwards.
    m_pDeferredOpen = GatewayUseComFilterforPLC() ? findGatewayPort() : nullptr;
    const int result = CScanDrv::InitializeAllPortMgrs();
    CPortManager* const deferred = m_pDeferredOpen;
    m_pDeferredOpen = nullptr;
    CPortManager* gw = m_ports.empty() ? nullptr : findGatewayPort();
    if (gw) {
        m_pGatewayInfo = new (std::nothrow) SIO_GATEWAY_INFO();
        if (!m_pGatewayInfo) ReportInternalError(255, IERR_NO_MEMORY, "GatewayBase", __LINE__);
    }
    if (!gw || !m_pGatewayInfo) {
        if (deferred) SioOpen(deferred);
        return result;
    }
    m_bGatewayMode = 1;
    if (!GatewayInitialize(gw)) {
        // The driver goes on as an ordinary master, so nothing of the gateway is left for its
        // paths to find (a thread whose start was given up on keeps the record it may still
        // look at).
        if (GatewayShutdown()) {
            GatewayReleaseRecord(m_pGatewayInfo);
            m_pGatewayInfo = nullptr;
        }
        m_bGatewayMode = 0;
        if (deferred) SioOpen(deferred);   // an ordinary master's port
        return 0;
    }
    for (std::uint32_t n : gw->m_nodes)
        if (CNode* node = FindNode(n)) node->m_bFlags = static_cast<std::uint8_t>(node->m_bFlags & ~4u);
    if (deferred) SioOpen(gw);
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
    g.bHostFilterInUse = GatewayUseComFilterforHost() ? 1 : 0;
    g.bPlcFilterInUse = GatewayUseComFilterforPLC() ? 1 : 0;
    if (g.bHostFilterInUse && !(g.pHostFilter = new (std::nothrow) SIO_GATEWAY_FILTER())) return 0;
    if (g.bPlcFilterInUse && !(g.pPlcFilter = new (std::nothrow) SIO_GATEWAY_FILTER())) return 0;
    g.hStateSem = osSMcreate(1);
    if (!g.hStateSem) {
        ReportInternalError(255, IERR_NO_MEMORY, "GatewayBase", __LINE__);
        return 0;
    }
    g.bPassState = GW_PASS_IDLE;
    g.bDivideDisabled = GatewayPortInt(u"SIOGatewayDisableDivideInterrupt", 0) != 0 ? 1 : 0;
    g.wReplyCounter = g.wTurnCounter = 1;
    g.wIntervalDefault = static_cast<std::uint16_t>(GatewayGetInterruptIntervalDefault());
    const int interval = GatewayPortInt(u"SIOGatewayInterruptFrequency", g.wIntervalDefault);
    const std::uint16_t iv = static_cast<std::uint16_t>(interval >= 1 && interval <= 100 ? interval : g.wIntervalDefault);
    g.wInterval = iv;
    GatewayWriteSysVarInterruptInterval(iv);
    g.wBlockSizeDefault = static_cast<std::uint16_t>(GatewayGetBlockMaxDefault());
    const int block = GatewayPortInt(u"SIOGatewayBlockSizeMax", g.wBlockSizeDefault);
    const std::uint16_t bs = static_cast<std::uint16_t>(block > 0 && block <= 0xFFFF ? block : g.wBlockSizeDefault);
    g.wBlockSizeMax = bs;
    GatewayWriteSysVarBlockSize(bs);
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
    // A configuration the derived driver refuses fails the open like one the line refuses.
    SIO_CONFIG cfg{};
    BuildSioConfig(host, &cfg);
    if (!GatewayValidateSioConfig(host, &cfg) || !ApplySioConfig(host, h, &cfg)) {
        osSDclose(h);
        ReportText(num, 9, "COM2");
        GatewayClose(host);
        return 0;
    }
    SIO_GATEWAY_INFO& g = *m_pGatewayInfo;
    const int key = intLock();
    if (g.pPlcFilter) g.pPlcFilter->dwForward = h;
    intUnlock(key);
    if (g.bHostFilterInUse) {
        g.pHostFilter->header.pfnFilter = SIO_GATEWAY_HostComFilter;
        g.pHostFilter->header.pPortMgr = host;
        g.bHostFilterInUse = osSDsetComFilter(h, &g.pHostFilter->header) ? 1 : 0;
        osTMsleep(5);
        osSDcontrol(h, SD_CTL_START, nullptr);
        osSDcontrol(h, SD_CTL_FLUSH_RX, nullptr);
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
    g.pDriver = this;
    g.bThreadStart = GW_THREAD_STARTING;
    g.nHolders.fetch_add(1, std::memory_order_relaxed);   // the thread's hold
    g.hThread = osTHcreate("SIOGATEWAY", 0, &CGatewayBase::GatewayRunThread, &g, "DriverThreadPriority", false);
    if (!g.hThread) {
        g.nHolders.fetch_sub(1, std::memory_order_relaxed);
        g.bThreadStart = GW_THREAD_NONE;
        ReportInternalError(255, IERR_THREAD_NOT_CREATED, "GatewayBase", __LINE__);
        return 0;
    }
    // The clock may be a test's manual one; the wait is bounded by the semaphore's real time.
    for (std::uint32_t waited = 0; g.bThreadStart.load() == GW_THREAD_STARTING; ++waited) {
        if (waited >= kThreadStartMs) {
            // Either the thread has just taken its start, or from now on it never will: if it
            // runs later, it only lets go of the record.
            std::uint8_t starting = GW_THREAD_STARTING;
            if (!g.bThreadStart.compare_exchange_strong(starting, GW_THREAD_GIVEN_UP)) break;
            g.bStop = 1;
            osTHdelete(g.hThread);
            g.hThread = nullptr;
            ReportInternalError(255, IERR_THREAD_NOT_RUNNING, "GatewayBase", __LINE__);
            return 0;
        }
        osSMacquire(g.hWake, 1, 0);
    }
    g.bActive = 1;
    return 1;
}

void CGatewayBase::GatewayRunThread(void* record) {
    auto* g = static_cast<SIO_GATEWAY_INFO*>(record);
    std::uint8_t starting = GW_THREAD_STARTING;
    if (g->bThreadStart.compare_exchange_strong(starting, GW_THREAD_RUNNING)) g->pDriver->GatewayThread();
    GatewayReleaseRecord(g);
}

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
    GatewayClose(&g->host);   // joins the host port's reader: the host filter has run its last
    // The gateway port may stay open a while longer: its filter goes before the record does,
    // and no filter is left to write to a handle that is closed.
    if (g->bPlcFilterInUse.load() && g->pGatewayPort && g->pGatewayPort->m_hSio)
        osSDsetComFilter(g->pGatewayPort->m_hSio, nullptr);
    const int key = intLock();
    for (SIO_GATEWAY_FILTER* f : {g->pHostFilter, g->pPlcFilter}) {
        if (!f) continue;
        f->bPassThrough = 0;
        f->dwForward = 0;
        f->pPartner = nullptr;
    }
    intUnlock(key);
    GatewayFreeFilters();
    osSMdelete(g->hQuerySem);
    osSMdelete(g->hResponseSem);
    osSMdelete(g->hWake);
    osSMdelete(g->hStateSem);
    g->hQuerySem = g->hResponseSem = g->hWake = g->hStateSem = nullptr;
    return 1;
}

void CGatewayBase::GatewayFreeFilters() {
    SIO_GATEWAY_INFO& g = *m_pGatewayInfo;
    delete g.pHostFilter;
    delete g.pPlcFilter;
    g.pHostFilter = g.pPlcFilter = nullptr;
    g.bHostFilterInUse = 0;
    g.bPlcFilterInUse = 0;
}

void CGatewayBase::ShutdownPortMgr(CPortManager* port) {
    if (!m_bGatewayInhibit && m_pGatewayInfo) {
        // A thread that did not stop keeps what it uses; its hold keeps the record.
        GatewayShutdown();
        GatewayReleaseRecord(m_pGatewayInfo);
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
        GatewayProcessSaveConfig();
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
    // Taken before the read: a read that finds nothing proves the line silent since the last
    // bytes came in, at least until this tick.
    const std::uint32_t readAt = osTMgetTick();
    std::uint32_t got = 0;
    int status = 0;
    if (g.bHostFilterInUse.load())
        status = GatewayReadFromComFilter(g.pHostFilter, host->m_pRxBuf + host->m_wRxCount, room, &got);
    else if (!osSDreadEx(host->m_hSio, host->m_pRxBuf + host->m_wRxCount, room, &got, 0))
        status = -1;
    if (status != 0) {
        GatewaySioError(host, status);   // the bytes of this read are not used
        return 0;
    }
    GatewayReceiveQuery(host, static_cast<int>(got));
    if (got == 0 && host->m_wRxCount > 0 &&
        osTMtimeDifference(host->m_dwRxTick, readAt) > static_cast<std::uint32_t>(GatewayGetQuerySilenceMs(host)))
        GatewayDropHostBytes(host);
    return static_cast<int>(got);
}

int CGatewayBase::GatewayGetQuerySilenceMs(CPortManager* host) {
    if (!host || host->m_dwSpeed == 0) return 1000;
    return static_cast<int>((std::uint64_t{host->m_bBitsPerChar} * 3500u + host->m_dwSpeed - 1) / host->m_dwSpeed);
}

// Noise on the line, or the start of a query the host gave up on: kept, it would spoil every
// query after it. A pass-through it started ends too, so the line goes back to the panel now
// instead of after the pass-through's time-out.
void CGatewayBase::GatewayDropHostBytes(CPortManager* host) {
    SIO_GATEWAY_INFO& g = *m_pGatewayInfo;
    if (GatewayValidateQuery(host, host->m_wRxCount)) return;   // a query still to be posted
    if (!osSMacquire(g.hStateSem, kSemWaitMs, 0)) return;       // the next cycle tries again
    const int key = intLock();
    SIO_GATEWAY_FILTER* f = g.bHostFilterInUse.load() ? g.pHostFilter : nullptr;
    // Bytes that came in after the read begin the next query; their forwarding is left alone
    // once it has begun.
    const std::uint32_t consumed = f ? f->dwRead.load(std::memory_order_relaxed) : 0;
    const bool newer = f && f->dwWrite.load(std::memory_order_acquire) != consumed;
    if (f && (!newer || f->dwForwardCount == 0)) {
        f->dwForwardIndex = consumed;   // what was dropped is never forwarded
        f->dwForwardCount = 0;
    }
    if (!newer) {
        if (f) f->bPassThrough = 0;
        if (g.bPassState.load() == GW_PASS_PASSING) {
            g.bPassState = GW_PASS_IDLE;
            if (g.bPlcFilterInUse.load()) g.pPlcFilter->bPassThrough = 0;
        }
    }
    g.dwHostDropped.fetch_add(host->m_wRxCount, std::memory_order_relaxed);
    host->m_wRxCount = 0;
    g.wHostWaiting = 0;
    intUnlock(key);
    osSMrelease(g.hStateSem);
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
    if (host->m_wRxCount < g.wRecvSize && !GatewayValidateQuery(host, host->m_wRxCount)) {
        // Still coming in: while the gateway holds the turn, the rest goes to the PLC as it
        // arrives. The driver thread learns of the waiting bytes through the count only.
        g.wHostWaiting = host->m_wRxCount;
        if (host->m_wRxCount == 0 || !osSMacquire(g.hStateSem, kSemWaitMs, 0)) return;
        const int key = intLock();
        if (g.bPassState.load() == GW_PASS_ARMED && GatewayCanSendFromComFilter(host, host->m_wRxCount))
            GatewayStartPassThrough();
        intUnlock(key);
        osSMrelease(g.hStateSem);
        return;
    }
    g.wHostWaiting = 0;
    // A complete query, or a full buffer that is handed over as it stands.
    const std::uint16_t length = std::min<std::uint16_t>(host->m_wRxCount, static_cast<std::uint16_t>(g.wRecvSize - 1));
    if (!GatewayProcessQuery(host, length)) return;   // posted on a later pass
    host->m_wRxCount = static_cast<std::uint16_t>(host->m_wRxCount - length);
    if (host->m_wRxCount > 0) {
        std::memmove(host->m_pRxBuf, host->m_pRxBuf + length, host->m_wRxCount);
        if (GatewayValidateQuery(host, host->m_wRxCount) && GatewayProcessQuery(host, host->m_wRxCount))
            host->m_wRxCount = 0;
        else
            g.wHostWaiting = host->m_wRxCount;
    }
}

void CGatewayBase::GatewayStartPassThrough() {
    SIO_GATEWAY_INFO& g = *m_pGatewayInfo;
    const std::uint32_t now = osTMgetTick();
    g.bPassState = GW_PASS_PASSING;
    g.dwPassStart = now;
    g.pHostFilter->bPassThrough = 1;
    if (g.bPlcFilterInUse.load()) g.pPlcFilter->bPassThrough = 1;
    if (g.bAnalyze.load() == 2) g.dwPassDelay = osTMtimeDifference(g.dwQueryStart.load(), now);
}

std::uint32_t CGatewayBase::GatewayLineTimeMs(const CPortManager* port, std::uint32_t n) {
    if (!port || port->m_dwSpeed == 0) return 1;
    return static_cast<std::uint32_t>(std::uint64_t{n} * port->m_bBitsPerChar * 1000u / port->m_dwSpeed) + 1;
}

int CGatewayBase::GatewayProcessQuery(CPortManager* host, int length) {
    SIO_GATEWAY_INFO& g = *m_pGatewayInfo;
    if (length <= 0 || length > static_cast<int>(g.query.size())) return 0;
    if (!osSMacquire(g.hQuerySem, kSemWaitMs, 0)) return 0;
    int posted = length;
    if (g.bHostFilterInUse.load()) {
        SIO_GATEWAY_FILTER& f = *g.pHostFilter;
        const int key = intLock();
        if (length >= g.wRecvSize - 1) f.bPassThrough = 0;   // a full buffer: forwarding ends
        std::uint32_t burst = 0;
        if (f.dwForwardCount == 0) {
            f.dwForwardIndex = f.dwWrite.load();   // these bytes are the packet's to send
        } else {
            // The filter sent it already: the packet carries nothing, and goes once the first
            // burst (what had come in before forwarding began) is on the line.
            posted = 0;
            burst = static_cast<std::uint32_t>(length) > f.dwForwardCount ? length - f.dwForwardCount : 0;
        }
        const bool forwarded = f.dwForwardCount != 0;
        f.dwForwardCount = 0;
        intUnlock(key);
        if (forwarded) osTMsleep(GatewayLineTimeMs(host, burst));
    }
    std::memcpy(g.query.data(), host->m_pRxBuf, static_cast<std::size_t>(posted));
    g.wQueryLen = static_cast<std::uint16_t>(posted);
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
    // Through the PLC filter the reply reached the host byte by byte already.
    if (!g.bPlcFilterInUse.load()) GatewayTransmit(host, g.response.data(), g.wResponseLen, false);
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

// ---- the tuning words and the saved tuning ---------------------------------------------------

namespace {

int ReadWord(CBaseComSystem* cs, std::uint32_t index) {
    std::uint16_t w = 0;
    return cs->ReadSystemWords(0, index, 1, &w) ? w : 0;
}

void WriteWord(CBaseComSystem* cs, std::uint32_t index, int value) {
    const std::uint16_t w = static_cast<std::uint16_t>(std::clamp(value, 0, 0xFFFF));
    cs->WriteSystemWords(0, index, 1, &w);
}

}  // namespace

int CGatewayBase::GatewayReadSysVarBlockSize() { return ReadWord(m_pComSys, 6704); }
void CGatewayBase::GatewayWriteSysVarBlockSize(int value) { WriteWord(m_pComSys, 6704, value); }
int CGatewayBase::GatewayReadSysVarInterruptInterval() { return ReadWord(m_pComSys, 6705); }
void CGatewayBase::GatewayWriteSysVarInterruptInterval(int value) { WriteWord(m_pComSys, 6705, value); }
int CGatewayBase::GatewayReadSysVarAnalyzeMode() { return ReadWord(m_pComSys, 6700) & 1; }
void CGatewayBase::GatewayWriteSysVarHostDelayAverage(int value) { WriteWord(m_pComSys, 6707, value); }
void CGatewayBase::GatewayWriteSysVarMaxDelay(int value) { WriteWord(m_pComSys, 6706, value); }
int CGatewayBase::GatewayReadSysVarSaveConfigTrigger() { return ReadWord(m_pComSys, 6701) & 1; }
void CGatewayBase::GatewayWriteSysVarSaveConfigTrigger(int value) { WriteWord(m_pComSys, 6701, value); }
void CGatewayBase::GatewayWriteSysVarSaveConfigComplete(int value) { WriteWord(m_pComSys, 6702, value); }

// The tuning in the words becomes the one in use; a word of 0 (or an interval the turn logic
// cannot use) means the default, which is written back so that the screens show it.
void CGatewayBase::GatewayTakeTuningFromWords() {
    SIO_GATEWAY_INFO& g = *m_pGatewayInfo;
    int iv = GatewayReadSysVarInterruptInterval();
    if (iv == 0 || iv > 100) {
        iv = g.wIntervalDefault;
        GatewayWriteSysVarInterruptInterval(iv);
    }
    int bs = GatewayReadSysVarBlockSize();
    if (bs == 0) {
        bs = g.wBlockSizeDefault;
        GatewayWriteSysVarBlockSize(bs);
    }
    g.wInterval = static_cast<std::uint16_t>(iv);
    g.wBlockSizeMax = static_cast<std::uint16_t>(bs);
}

// Analyze mode follows bit 0 of word 6700: switching it on takes the tuning from words 6705
// and 6704 and has the next gateway transmission start measuring; switching it off writes the
// tuning in use back.
void CGatewayBase::GatewayProcessAnalyze() {
    SIO_GATEWAY_INFO& g = *m_pGatewayInfo;
    const bool on = GatewayReadSysVarAnalyzeMode() != 0;
    if (g.bAnalyze.load() == 0 && on) {
        GatewayTakeTuningFromWords();
        g.bAnalyze = 1;
    } else if (g.bAnalyze.load() != 0 && !on) {
        GatewayWriteSysVarInterruptInterval(g.wInterval.load());
        GatewayWriteSysVarBlockSize(g.wBlockSizeMax.load());
        g.bAnalyze = 0;
    }
}

// One save per rising edge of bit 0 of word 6701, refused (the word cleared) while analysis
// runs, since the tuning being measured is not the one to keep. Word 6702 is 0 from the start
// of a save and becomes 1 only once the whole file is written.
void CGatewayBase::GatewayProcessSaveConfig() {
    SIO_GATEWAY_INFO& g = *m_pGatewayInfo;
    if (!GatewayReadSysVarSaveConfigTrigger()) {
        g.bSaveLatch = 0;
        return;
    }
    if (g.bSaveLatch) return;
    if (g.bAnalyze.load() != 0) {
        GatewayWriteSysVarSaveConfigTrigger(0);
        return;
    }
    g.bSaveLatch = 1;
    GatewayWriteSysVarSaveConfigComplete(0);
    GatewayTakeTuningFromWords();
    char dir[256];
    char path[300];
    char section[64] = {};
    if (!osKRgetPath(13, dir, sizeof dir)) return;
    const int n = std::snprintf(path, sizeof path, "%sComSys.cfg", dir);
    if (n <= 0 || n >= static_cast<int>(sizeof path)) return;
    if (m_pComSys->GetPortName(m_wDriverId, g.pGatewayPort->m_dwPortNo, section, sizeof section) <= 0) return;
    const OS_CGTABLE table = osCGgetTableID(path);
    if (!table) return;
    char interval[8], block[8];
    std::snprintf(interval, sizeof interval, "%05d", static_cast<int>(g.wInterval.load()));
    std::snprintf(block, sizeof block, "%05d", static_cast<int>(g.wBlockSizeMax.load()));
    const bool saved = osCGsetASCII(table, section, "SIOGatewayInterruptFrequency", interval) &&
                       osCGsetASCII(table, section, "SIOGatewayBlockSizeMax", block) &&
                       osCGwriteFile(path, 1, table);
    osCGfreeTable(table);
    if (saved) GatewayWriteSysVarSaveConfigComplete(1);
}

// ---- the PLC side ----------------------------------------------------------------------------

void CGatewayBase::GatewayDropPlcInput() {
    SIO_GATEWAY_FILTER* f = m_pGatewayInfo->bPlcFilterInUse.load() ? m_pGatewayInfo->pPlcFilter : nullptr;
    if (f) f->dwRead.store(f->dwWrite.load(std::memory_order_acquire), std::memory_order_release);
}

int CGatewayBase::Transmit(DRV_ST_SD3_PACKET* packet, CPortManager* port, int flag) {
    SIO_GATEWAY_INFO* g = m_pGatewayInfo;
    if (!GatewayMode() || !g || !packet) return CScanDrv::Transmit(packet, port, flag);
    if (!IsGatewayPacket(packet)) {
        if (port && port == g->pGatewayPort) {
            // The line is the panel's again: no host byte goes out any more, and what the PLC
            // says stays with the panel.
            int key = intLock();
            if (g->bPlcFilterInUse.load()) g->pPlcFilter->bPassThrough = 0;
            intUnlock(key);
            if (!osSMacquire(g->hStateSem, kSemWaitMs, 0)) return 0;
            g->bPassState = GW_PASS_IDLE;
            key = intLock();
            if (g->bHostFilterInUse.load()) g->pHostFilter->bPassThrough = 0;
            intUnlock(key);
            osSMrelease(g->hStateSem);
            GatewayDropPlcInput();   // whatever is in belongs to no request any more
        }
        return CScanDrv::Transmit(packet, port, flag);
    }
    // The reply goes to the host byte by byte as it arrives.
    int key = intLock();
    if (g->bPlcFilterInUse.load()) g->pPlcFilter->bPassThrough = 1;
    intUnlock(key);
    if (!port && packet->pNode) port = packet->pNode->m_pPort;
    if (!port || !port->m_hSio || !packet->pNode) return 0;
    const std::uint32_t now = osTMgetTick();
    m_dwCurTick = now;
    // After a pass-through the query went out through the filter and the reply may be coming
    // in already; otherwise what is there is stale.
    if (packet->wRequestLen > 0) {
        if (g->bPlcFilterInUse.load()) GatewayDropPlcInput();
        else osSDcontrol(port->m_hSio, SD_CTL_FLUSH_RX, nullptr);
        port->m_wRxCount = 0;
    }
    if (!SendPacket(packet, port)) return 0;
    GatewayMeasureDelay(packet, now);
    return 1;
}

// Delay analysis of the host's wait, from the first byte of its query to the query going out
// (or to the start of its pass-through).
void CGatewayBase::GatewayMeasureDelay(const DRV_ST_SD3_PACKET* packet, std::uint32_t now) {
    SIO_GATEWAY_INFO* g = m_pGatewayInfo;
    std::uint8_t starting = 1;
    if (g->bAnalyze.compare_exchange_strong(starting, 2)) {
        g->dwDelayTotal = 0;
        g->wDelaySamples = 0;
        g->wDelayMax = 0;
        GatewayWriteSysVarHostDelayAverage(0);
        GatewayWriteSysVarMaxDelay(0);
    } else if (g->bAnalyze.load() == 2) {
        const std::uint32_t delay = g->bHostFilterInUse.load() && packet->wRequestLen == 0
                                        ? g->dwPassDelay.load()
                                        : osTMtimeDifference(g->dwTakenQueryStart, now);
        g->dwDelayTotal += delay;
        if (++g->wDelaySamples >= 100) {
            const std::uint16_t average = static_cast<std::uint16_t>(std::min<std::uint32_t>(g->dwDelayTotal / g->wDelaySamples, 0xFFFF));
            GatewayWriteSysVarHostDelayAverage(average);
            g->wDelaySamples = 0;
            g->dwDelayTotal = 0;
        }
        const std::uint16_t capped = static_cast<std::uint16_t>(std::min<std::uint32_t>(delay, 0xFFFF));
        if (capped > g->wDelayMax) {
            g->wDelayMax = capped;
            GatewayWriteSysVarMaxDelay(capped);
        }
    }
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
    if (*out && osSMacquire(g->hStateSem, kSemWaitMs, 0)) {
        g->bPassState = GW_PASS_IDLE;
        osSMrelease(g->hStateSem);
    }
    return 1;
}

int CGatewayBase::StartGatewayPackets(CPortManager* port) {
    SIO_GATEWAY_INFO* g = m_pGatewayInfo;
    if (!port || !IsReadyToTransmit(port)) return 0;
    if (!GatewayMode() || !g || port != g->pGatewayPort) return 1;
    if (!osSMacquire(g->hStateSem, kSemWaitMs, 0)) return 0;
    if (g->bPassState.load() != GW_PASS_PASSING) {
        if (g->wTurnCounter <= g->wInterval) {
            ++g->wTurnCounter;
            g->bPassState = GW_PASS_IDLE;
            osSMrelease(g->hStateSem);
            return 1;
        }
        g->wTurnCounter = 1;
        g->bPassState = GW_PASS_ARMED;
        // Host bytes already waiting: the rest of their query goes to the PLC as it comes.
        const std::uint16_t waiting = g->wHostWaiting.load();
        const int key = intLock();
        if (waiting > 0 && GatewayCanSendFromComFilter(&g->host, waiting)) GatewayStartPassThrough();
        intUnlock(key);
    } else if (osTMtimeDifference(g->dwPassStart, osTMgetTick()) >=
               static_cast<std::uint32_t>(GatewayGetSendTimeOut()) * 1000u) {
        g->bPassState = GW_PASS_IDLE;   // never handed over: the line goes back to the panel
    }
    osSMrelease(g->hStateSem);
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
    // A pass-through keeps the line free for the rest of the host's query.
    if (!osSMacquire(g->hStateSem, kSemWaitMs, 0)) return 0;
    const bool passing = g->bPassState.load() == GW_PASS_PASSING;
    osSMrelease(g->hStateSem);
    return passing ? 0 : 1;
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

// ---- the gateway port through its receive filter -----------------------------------------------

int CGatewayBase::SioOpen(CPortManager* port) {
    if (port && port == m_pDeferredOpen) return 0;   // opened once the gateway stands
    SIO_GATEWAY_INFO* g = m_pGatewayInfo;
    if (!GatewayMode() || !g || !g->bPlcFilterInUse.load() || port != g->pGatewayPort) {
        const int opened = CScanDrv::SioOpen(port);
        if (opened && GatewayMode() && g && g->bHostFilterInUse.load() && port == g->pGatewayPort) {
            const int key = intLock();
            g->pHostFilter->dwForward = port->m_hSio;
            intUnlock(key);
        }
        return opened;
    }
    if (port->m_bKind != PORT_KIND_SERIAL || port->GetPortState() > PORT_STATE_FAILED) return 0;
    char name[32] = {};
    if (m_pComSys->GetPortName(m_wDriverId, port->m_dwPortNo, name, sizeof name - 2) <= 0) {
        NotifyPortOpenError(port, 9, "COM");
        Close(port);
        return 0;
    }
    char dev[34];
    std::snprintf(dev, sizeof dev, "%s:", name);
    const std::uint32_t h = osSDopenEx(dev, 1);
    int key = intLock();
    if (g->pHostFilter) g->pHostFilter->dwForward = h;
    g->pPlcFilter->pPartner = g->pHostFilter;
    intUnlock(key);
    if (!h) {
        NotifyPortOpenError(port, 9, name);
        Close(port);
        return 0;
    }
    SIO_CONFIG cfg{};
    BuildSioConfig(port, &cfg);
    if (cfg.bSioType != 0) port->m_bOption = static_cast<std::uint8_t>(port->m_bOption & ~PORT_OPT_POWER);
    if (!ApplySioConfig(port, h, &cfg)) {
        osSDclose(h);
        NotifyPortOpenError(port, 9, name);
        Close(port);
        return 0;
    }
    if (port->m_bOption & PORT_OPT_POWER) {
        if (!osSDcontrol(h, SD_CTL_POWER_ON, nullptr)) {
            NotifyPortOpenError(port, 13, name);
            Close(port);
            return 0;
        }
        osTMsleep(10);
        osSDconfigureSioConfig(h, &cfg);
    }
    // What the line held before the open is no reply to anything.
    osTMsleep(100);
    const std::uint32_t drainStart = osTMgetTick();
    for (int i = 0; i < 100 && osTMtimeDifference(drainStart, osTMgetTick()) < 1000; ++i) {
        std::uint32_t got = 0;
        osSDreadEx(h, port->m_pRxBuf, port->m_wRxSize, &got, 0);
        if (got == 0) break;
        osTMsleep(10);
    }
    port->m_wRxCount = 0;
    m_dwOpenTime = osUTtime();
    SIO_GATEWAY_FILTER& f = *g->pPlcFilter;
    f.header.pfnFilter = SIO_GATEWAY_PLCComFilter;
    f.header.pPortMgr = port;
    g->bPlcFilterInUse = osSDsetComFilter(h, &f.header) ? 1 : 0;
    key = intLock();
    f.pPartner = g->bHostFilterInUse.load() ? g->pHostFilter : nullptr;
    intUnlock(key);
    osTMsleep(5);
    osSDcontrol(h, SD_CTL_START, nullptr);
    osSDcontrol(h, SD_CTL_FLUSH_RX, nullptr);
    return 1;
}

void CGatewayBase::SioReceive(CPortManager* port) {
    SIO_GATEWAY_INFO* g = m_pGatewayInfo;
    if (!GatewayMode() || !g || !g->bPlcFilterInUse.load() || port != g->pGatewayPort) {
        CScanDrv::SioReceive(port);
        return;
    }
    // Without a request on the line the bytes wait in the ring: after a pass-through they are
    // the reply to the packet that is still to go out.
    DRV_ST_SD3_PACKET* p = ScanOf(port).outstanding;
    if (port->GetPortState() != 5 || !port->m_hSio || !port->m_pRxBuf || !p) return;
    const std::uint32_t room = port->m_wRxSize > port->m_wRxCount ? port->m_wRxSize - port->m_wRxCount : 0;
    if (room == 0) {
        port->m_wRxCount = 0;   // a reply longer than any valid one: start over
        NotifyIllegalResponseError(p);
        Receive(port, p, 0);
        return;
    }
    std::uint32_t got = 0;
    const int status = GatewayReadFromComFilter(g->pPlcFilter, port->m_pRxBuf + port->m_wRxCount, room, &got);
    if (status != 0) {
        char name[32] = {};
        m_pComSys->GetPortName(m_wDriverId, port->m_dwPortNo, name, sizeof name);
        char16_t wide[32] = {};
        for (int i = 0; i < 31 && name[i]; ++i) wide[i] = static_cast<unsigned char>(name[i]);
        const std::uint8_t text[1] = {ARG_WTEXT};
        const void* arg = wide;
        if (status == -1) {
            NotifyPacketError(p, 113, 1, text, static_cast<const void*>(u"Sio read Error"));
        } else {
            if (status & SIO_LS_BREAK) NotifyPacketError(p, 7, 1, text, arg);
            if (status & (SIO_LS_FRAMING | SIO_LS_NOISE)) NotifyPacketError(p, 81, 1, text, arg);
            if (status & SIO_LS_PARITY) NotifyPacketError(p, 6, 1, text, arg);
        }
        if ((p->bState & 0x0F) != PKT_STATE_FAILED) return;
        port->m_wRxCount = 0;   // the bytes of this read are not used
        Receive(port, p, 0);
        return;
    }
    // A reply still streaming in keeps its packet alive: the deadline runs from its latest bytes.
    if (IsGatewayPacket(p) && got > 0 && got < room) {
        const std::uint32_t now = osTMgetTick();
        m_dwCurTick = now;
        p->dwDeadline = osTMtimeDifference(p->dwSendTick, now) + std::max<std::uint32_t>(p->pNode->m_wTimeout, 1) * 1000u;
    }
    Receive(port, p, got);
}

int CGatewayBase::GatewayReadFromComFilter(SIO_GATEWAY_FILTER* f, std::uint8_t* buffer, std::uint32_t n,
                                           std::uint32_t* count) {
    std::uint32_t r = f->dwRead.load(std::memory_order_relaxed);
    const std::uint32_t w = f->dwWrite.load(std::memory_order_acquire);
    std::uint32_t copied = 0;
    int status = 0;
    while (r != w && copied < n && status == 0) {
        buffer[copied++] = f->data[r];
        status = f->status[r];
        r = (r + 1) % kGatewayRingSize;
    }
    f->dwRead.store(r, std::memory_order_release);
    *count = copied;
    return status;
}

// ---- the receive filters (serial interrupt) ------------------------------------------------------

namespace {

constexpr std::uint16_t kLineErrors = SIO_LS_OVERRUN | SIO_LS_PARITY | SIO_LS_FRAMING | SIO_LS_BREAK | SIO_LS_NOISE;

// Puts the byte the framework left in the header into the ring; gives its slot when it is a
// clean byte, -1 when it was dropped (full ring) or kept only as an error.
int RingPut(SIO_GATEWAY_FILTER* f) {
    const std::uint32_t w = f->dwWrite.load(std::memory_order_relaxed);
    const std::uint32_t next = (w + 1) % kGatewayRingSize;
    if (next == f->dwRead.load(std::memory_order_acquire)) return -1;   // full: dropped
    const std::uint8_t errors = static_cast<std::uint8_t>(f->header.wStatus & kLineErrors);
    f->status[w] = errors;
    if (!errors) f->data[w] = static_cast<std::uint8_t>(f->header.wData);
    f->dwWrite.store(next, std::memory_order_release);
    return errors ? -1 : static_cast<int>(w);
}

bool WriteAll(std::uint32_t h, const std::uint8_t* p, std::uint32_t n) {
    std::uint32_t written = 0;
    return osSDwrite(h, p, n, &written) && written == n;
}

}  // namespace

int SIO_GATEWAY_HostComFilter(_ComFilterInfoST* rec) {
    auto* f = reinterpret_cast<SIO_GATEWAY_FILTER*>(rec);
    const int slot = RingPut(f);
    if (slot < 0 || !f->bPassThrough.load(std::memory_order_relaxed)) return 1;
    // Everything not forwarded yet, the new byte included; a span across the ring's end goes
    // out in two writes, the second only once the first went out whole.
    const std::uint32_t last = static_cast<std::uint32_t>(slot);
    if (f->dwForwardIndex > last) {
        if (!WriteAll(f->dwForward, f->data + f->dwForwardIndex, kGatewayRingSize - f->dwForwardIndex)) return 1;
        f->dwForwardIndex = 0;
    }
    if (WriteAll(f->dwForward, f->data + f->dwForwardIndex, last + 1 - f->dwForwardIndex)) {
        f->dwForwardIndex = (last + 1) % kGatewayRingSize;
        ++f->dwForwardCount;
    }
    return 1;
}

int SIO_GATEWAY_PLCComFilter(_ComFilterInfoST* rec) {
    auto* f = reinterpret_cast<SIO_GATEWAY_FILTER*>(rec);
    // The PLC has begun to answer: the host's query is over.
    if (f->pPartner) f->pPartner->bPassThrough.store(0, std::memory_order_relaxed);
    const int slot = RingPut(f);
    if (slot >= 0 && f->bPassThrough.load(std::memory_order_relaxed) && WriteAll(f->dwForward, f->data + slot, 1))
        ++f->dwForwardCount;
    return 1;
}

extern "C" __attribute__((visibility("default"))) int SIO_GATEWAY_InterruptLock() { return intLock(); }
extern "C" __attribute__((visibility("default"))) void SIO_GATEWAY_InterruptUnLock(int key) { intUnlock(key); }
