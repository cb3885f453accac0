// The gateway base of the serial master: it sits between the scan master and the Modbus
// driver and carries a host master's queries, received on "COM2" by a thread of its own, to
// the PLC line of the port whose SIOGateway setting is on, between the panel's own requests,
// and the PLC's replies back to the host. The derived driver decides when a query or a reply
// is complete in its framing.
#pragma once

#include <atomic>
#include <cstdarg>
#include <cstdint>
#include <type_traits>
#include <vector>

#include "platform/drvfw/scan.h"

// Receive filter of one gateway port, run by the serial interrupt once per received byte: it
// keeps the byte in a ring for the gateway's reader and, while pass-through is on, forwards it
// to the other port at once. The framework fills the header before each call, so the record
// begins with it. Each ring has one writer (the filter) and one reader.
constexpr std::uint32_t kGatewayRingSize = 16384;

struct SIO_GATEWAY_FILTER {
    _ComFilterInfoST header{};
    std::uint32_t dwForward = 0;                // serial handle of the other port
    std::atomic<std::uint32_t> dwRead{0};       // next byte to read (the gateway)
    std::atomic<std::uint32_t> dwWrite{0};      // next slot to fill (the filter)
    std::uint32_t dwForwardIndex = 0;           // host filter: first byte not yet forwarded
    std::uint32_t dwForwardCount = 0;           // host: forwarding writes; PLC: bytes forwarded
    std::uint8_t data[kGatewayRingSize] = {};
    std::uint8_t status[kGatewayRingSize] = {};   // 0 clean, else the byte's line-error bits
    std::atomic<std::uint8_t> bPassThrough{0};
    SIO_GATEWAY_FILTER* pPartner = nullptr;     // PLC filter: the host filter
};
static_assert(std::is_standard_layout_v<SIO_GATEWAY_FILTER>, "the filter record begins with its header");

// The filter callbacks (interrupt context, inside the interrupt lock); both return 1.
int SIO_GATEWAY_HostComFilter(_ComFilterInfoST* rec);
int SIO_GATEWAY_PLCComFilter(_ComFilterInfoST* rec);

// The interrupt lock for other modules of the plug-in.
extern "C" __attribute__((visibility("default"))) int SIO_GATEWAY_InterruptLock();
extern "C" __attribute__((visibility("default"))) void SIO_GATEWAY_InterruptUnLock(int key);

// Pass-through states: the gateway holds the turn on the PLC line (armed), and host bytes go to
// the PLC as they arrive (passing).
constexpr std::uint8_t GW_PASS_IDLE = 0, GW_PASS_ARMED = 1, GW_PASS_PASSING = 2;

// How the gateway thread's start went: it takes its record when it runs (running), unless its
// start was given up on first (given up), after which it touches nothing but its record.
constexpr std::uint8_t GW_THREAD_NONE = 0, GW_THREAD_STARTING = 1, GW_THREAD_RUNNING = 2,
                       GW_THREAD_GIVEN_UP = 3;

class CGatewayBase;

// The gateway's record: the host port and its thread, the query and the response handed
// between that thread and the driver thread, and the turn bookkeeping of the PLC line.
struct SIO_GATEWAY_INFO {
    // The driver and its thread each hold the record; the last to let go frees it, so a thread
    // that starts late or does not stop never finds it freed.
    std::atomic<int> nHolders{1};
    CGatewayBase* pDriver = nullptr;
    std::atomic<std::uint8_t> bThreadStart{GW_THREAD_NONE};
    OS_SEM hQuerySem = nullptr;      // query buffer, length, pending
    OS_SEM hResponseSem = nullptr;   // response buffer, length, pending
    OS_SEM hWake = nullptr;          // wakes the thread early (a response, the stop request)
    std::vector<std::uint8_t> query;      // receive size
    std::vector<std::uint8_t> response;   // send size
    std::uint16_t wQueryLen = 0;
    std::uint16_t wResponseLen = 0;
    std::uint8_t bQueryPending = 0;
    std::uint8_t bResponsePending = 0;
    std::atomic<std::uint8_t> bActive{0};
    std::atomic<std::uint8_t> bStop{0};
    CPortManager host;                    // "COM2": a copy of the gateway port's manager
    OS_THREAD hThread = nullptr;
    std::atomic<std::uint32_t> dwCycleTime{0};
    std::uint16_t wRecvSize = 0;
    std::uint16_t wSendSize = 0;
    CPortManager* pGatewayPort = nullptr;
    // Tuning: the thread changes it from the system words, the driver thread reads it.
    std::atomic<std::uint16_t> wBlockSizeMax{0};
    std::atomic<std::uint16_t> wInterval{1};
    std::atomic<std::uint8_t> bAnalyze{0};   // 0 off, 1 starting, 2 measuring
    std::uint8_t bSaveLatch = 0;             // thread: a save was served and its trigger is still on
    std::atomic<std::uint32_t> dwQueryStart{0};   // thread: first byte of the query being gathered
    std::uint32_t dwPostedQueryStart = 0;    // under the query semaphore
    // Driver thread only.
    std::uint8_t bDivideDisabled = 0;
    std::uint32_t dwTakenQueryStart = 0;
    std::uint32_t dwDelayTotal = 0;
    std::uint16_t wDelaySamples = 0;
    std::uint16_t wDelayMax = 0;
    std::uint16_t wReplyCounter = 1;
    std::uint16_t wTurnCounter = 1;
    std::uint16_t wIntervalDefault = 1;
    std::uint16_t wBlockSizeDefault = 100;
    // Byte-level forwarding. The filters are set up before the thread starts and freed only
    // after it and both filters have stopped.
    SIO_GATEWAY_FILTER* pHostFilter = nullptr;
    SIO_GATEWAY_FILTER* pPlcFilter = nullptr;
    std::atomic<std::uint8_t> bHostFilterInUse{0};
    std::atomic<std::uint8_t> bPlcFilterInUse{0};
    // Under the state semaphore: the pass-through state and start, the turn counter.
    OS_SEM hStateSem = nullptr;
    std::atomic<std::uint8_t> bPassState{GW_PASS_IDLE};
    std::uint32_t dwPassStart = 0;
    std::atomic<std::uint32_t> dwPassDelay{0};       // first query byte to pass-through start
    // Thread: bytes of an incomplete query in the host buffer, for the driver thread's turn.
    std::atomic<std::uint16_t> wHostWaiting{0};
    // Thread: host bytes dropped because a silence ended them without making a query.
    std::atomic<std::uint32_t> dwHostDropped{0};
};

class CGatewayBase : public CScanDrv {
public:
    ~CGatewayBase() override;

    int Initialize(CBaseComSystem* comsys, std::uint16_t driverId, std::uint8_t b1,
                   std::uint8_t b2) override;
    int InitializeAllPortMgrs() override;
    void ShutdownPortMgr(CPortManager* port) override;
    int DriverControl_va(CNode* node, int count, const std::uint8_t* bytes, va_list args) override;
    void StartPackets() override;
    DRV_ST_SD3_PACKET* ProcessReply(CNode* node, DRV_ST_SD3_PACKET* packet, int length,
                                    const std::uint8_t* data) override;

    // The PLC side, on the driver thread.
    virtual int StartGatewayPackets(CPortManager* port);
    virtual int GatewayGetPacket(CNode* node, DRV_ST_SD3_PACKET** out);
    virtual DRV_ST_SD3_PACKET* ProcessGatewayReply(CNode* node, DRV_ST_SD3_PACKET* packet,
                                                   int length, const std::uint8_t* data);

    // Set-up and tear-down.
    virtual int GatewayInitialize(CPortManager* gatewayPort);
    virtual int GatewayShutdown();
    virtual void GatewayThread();
    virtual int GatewayOpen(CPortManager* host);
    // A last word on the host port's serial configuration before it is applied; 1 accepts.
    virtual int GatewayValidateSioConfig(CPortManager*, SIO_CONFIG*) { return 1; }
    virtual void GatewayClose(CPortManager* host);

    // The host side, on the gateway thread.
    virtual int GatewaySioReceive(CPortManager* host);
    // The silence on the host line after which gathered bytes that make no query are dropped,
    // in ms: 3.5 characters, rounded up (the framing of Modbus RTU).
    virtual int GatewayGetQuerySilenceMs(CPortManager* host);
    virtual void GatewaySioError(CPortManager* host, int status);
    virtual void GatewayReceiveQuery(CPortManager* host, int count);
    // Completeness of a host query and of a PLC response in the driver's framing; 1 when
    // complete. The defaults never are.
    virtual int GatewayValidateQuery(CPortManager*, int) { return 0; }
    virtual int GatewayValidateResponse(CPortManager*, int, const std::uint8_t*) { return 0; }
    virtual int GatewayProcessQuery(CPortManager* host, int length);
    virtual void GatewayProcessResponse(CPortManager* host);
    virtual int GatewayTransmit(CPortManager* host, const std::uint8_t* bytes, int length, bool clear);
    virtual std::uint8_t GatewayGetPacketID() { return PKT_ID_GATEWAY; }
    // Receive filters on the host port and on the gateway port: bytes are gathered in rings
    // and, while the gateway holds the PLC line, forwarded to the other port as they arrive.
    // Without them whole frames are carried by the threads.
    virtual int GatewayUseComFilterforHost() { return 0; }
    virtual int GatewayUseComFilterforPLC() { return 0; }
    virtual int GatewayGetSendTimeOut() { return 1; }
    virtual int GatewayGetBlockMax(int size);
    virtual int GatewayGetBlockMaxDefault() { return 100; }
    virtual int GatewayGetInterruptInterval();
    virtual int GatewayGetInterruptIntervalDefault() { return 1; }
    // The tuning and analysis words that the panel's screens read and write.
    virtual int GatewayReadSysVarBlockSize();
    virtual void GatewayWriteSysVarBlockSize(int value);
    virtual int GatewayReadSysVarInterruptInterval();
    virtual void GatewayWriteSysVarInterruptInterval(int value);
    virtual int GatewayReadSysVarAnalyzeMode();
    virtual void GatewayWriteSysVarHostDelayAverage(int value);
    virtual void GatewayWriteSysVarMaxDelay(int value);
    virtual int GatewayReadSysVarSaveConfigTrigger();
    virtual void GatewayWriteSysVarSaveConfigTrigger(int value);
    virtual void GatewayWriteSysVarSaveConfigComplete(int value);
    virtual void GatewayProcessAnalyze();
    // Saves the tuning in the words to "ComSys.cfg" once per rising save trigger.
    virtual void GatewayProcessSaveConfig();
    int Transmit(DRV_ST_SD3_PACKET* packet, CPortManager* port, int flag) override;
    // The gateway port opens with its PLC filter and is read through the filter's ring.
    int SioOpen(CPortManager* port) override;
    void SioReceive(CPortManager* port) override;
    // Copies at most n bytes of the ring, stopping after the first byte with line errors;
    // gives that byte's status (0 when all were clean) and the count in *count.
    virtual int GatewayReadFromComFilter(SIO_GATEWAY_FILTER* filter, std::uint8_t* buffer,
                                         std::uint32_t n, std::uint32_t* count);
    virtual int GatewayCanSendFromComFilter(CPortManager*, int count) {
        return m_pGatewayInfo && m_pGatewayInfo->bHostFilterInUse.load() && count != 0;
    }
    virtual int GatewayInitializeThread();
    virtual int GatewayShutdownThread();

    // The thread's entry, given the gateway record (which names the driver), not the driver:
    // a thread that runs after its start was given up on must not look at a driver that may be
    // gone by then.
    static void GatewayRunThread(void* record);
    // Lets go of a record; the last holder frees it.
    static void GatewayReleaseRecord(SIO_GATEWAY_INFO* record);

    bool GatewayMode() const { return m_bGatewayMode != 0; }
    CPortManager* GatewayPort() const { return m_pGatewayInfo ? m_pGatewayInfo->pGatewayPort : nullptr; }
    bool GatewayActive() const { return m_pGatewayInfo && m_pGatewayInfo->bActive.load(); }
    // The pass-through state (GW_PASS_*) and the bytes of an incomplete host query the thread
    // has gathered (any thread).
    std::uint8_t GatewayPassState() const { return m_pGatewayInfo ? m_pGatewayInfo->bPassState.load() : GW_PASS_IDLE; }
    std::uint16_t GatewayHostBytesWaiting() const { return m_pGatewayInfo ? m_pGatewayInfo->wHostWaiting.load() : 0; }
    std::uint32_t GatewayHostBytesDropped() const { return m_pGatewayInfo ? m_pGatewayInfo->dwHostDropped.load() : 0; }
    // Whether a host query waits for its turn on the PLC line (any thread).
    bool GatewayQueryPending() const {
        if (!m_pGatewayInfo || !osSMacquire(m_pGatewayInfo->hQuerySem, 60, 0)) return false;
        const bool pending = m_pGatewayInfo->bQueryPending != 0;
        osSMrelease(m_pGatewayInfo->hQuerySem);
        return pending;
    }

protected:
    int GatewayPortInt(const char16_t* key, int def);
    void GatewayTakeTuningFromWords();
    // With the state semaphore and the interrupt lock held: host bytes go to the PLC as they
    // arrive, and the PLC's answer to the host.
    void GatewayStartPassThrough();
    // Gateway thread: the host bytes that a silence ended without making a query go, and so
    // does a pass-through they started.
    void GatewayDropHostBytes(CPortManager* host);
    // Line time of n bytes on the port in ms, rounded up by one.
    static std::uint32_t GatewayLineTimeMs(const CPortManager* port, std::uint32_t n);
    void GatewayFreeFilters();
    void GatewayDropPlcInput();   // driver thread: the PLC ring's unread bytes are dropped
    void GatewayMeasureDelay(const DRV_ST_SD3_PACKET* packet, std::uint32_t now);
    bool IsGatewayPacket(const DRV_ST_SD3_PACKET* p) { return p && p->bPacketId == GatewayGetPacketID(); }

    SIO_GATEWAY_INFO* m_pGatewayInfo = nullptr;   // none while gateway mode is off
    CPortManager* m_pDeferredOpen = nullptr;      // the gateway port, opened once the gateway stands
    std::uint8_t m_bGatewayMode = 0;
};
