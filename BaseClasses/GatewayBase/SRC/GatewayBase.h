// The gateway base of the serial master: it sits between the scan master and the Modbus
// driver and carries a host master's queries, received on "COM2" by a thread of its own, to
// the PLC line of the port whose SIOGateway setting is on, between the panel's own requests,
// and the PLC's replies back to the host. The derived driver decides when a query or a reply
// is complete in its framing.
#pragma once

#include <atomic>
#include <cstdarg>
#include <cstdint>
#include <vector>

#include "platform/drvfw/scan.h"

// The gateway's record: the host port and its thread, the query and the response handed
// between that thread and the driver thread, and the turn bookkeeping of the PLC line.
struct SIO_GATEWAY_INFO {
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
    std::uint32_t dwQueryStart = 0;          // thread: first byte of the query being gathered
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
    virtual void GatewayClose(CPortManager* host);

    // The host side, on the gateway thread.
    virtual int GatewaySioReceive(CPortManager* host);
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
    // Byte-level forwarding through receive filters is asked for by these; the gateway here
    // forwards whole frames, so they only tell what the driver would like.
    virtual int GatewayUseComFilterforHost() { return 0; }
    virtual int GatewayUseComFilterforPLC() { return 0; }
    virtual int GatewayGetSendTimeOut() { return 1; }
    virtual int GatewayGetBlockMax(int size);
    virtual int GatewayGetBlockMaxDefault() { return 100; }
    virtual int GatewayGetInterruptInterval();
    virtual int GatewayGetInterruptIntervalDefault() { return 1; }
    virtual void GatewayProcessAnalyze();
    int Transmit(DRV_ST_SD3_PACKET* packet, CPortManager* port, int flag) override;
    virtual int GatewayInitializeThread();
    virtual int GatewayShutdownThread();

    static void GatewayRunThread(void* driver);

    bool GatewayMode() const { return m_bGatewayMode != 0; }
    CPortManager* GatewayPort() const { return m_pGatewayInfo ? m_pGatewayInfo->pGatewayPort : nullptr; }
    bool GatewayActive() const { return m_pGatewayInfo && m_pGatewayInfo->bActive.load(); }
    // Whether a host query waits for its turn on the PLC line (any thread).
    bool GatewayQueryPending() const {
        if (!m_pGatewayInfo || !osSMacquire(m_pGatewayInfo->hQuerySem, 60, 0)) return false;
        const bool pending = m_pGatewayInfo->bQueryPending != 0;
        osSMrelease(m_pGatewayInfo->hQuerySem);
        return pending;
    }

protected:
    int GatewayPortInt(const char16_t* key, int def);
    bool IsGatewayPacket(const DRV_ST_SD3_PACKET* p) { return p && p->bPacketId == GatewayGetPacketID(); }

    SIO_GATEWAY_INFO* m_pGatewayInfo = nullptr;   // none while gateway mode is off
    std::uint8_t m_bGatewayMode = 0;
};
