// The gateway base of the serial master: it sits between the scan master and the Modbus
// driver and will carry a host master's queries through to the PLC line. For now the gateway
// is never switched on, so every operation is the scan master's own and the hooks the derived
// driver answers (query and response completeness, filter use) are only declared.
#pragma once

#include <cstdint>

#include "platform/drvfw/scan.h"

struct SIO_GATEWAY_INFO;

class CGatewayBase : public CScanDrv {
public:
    int Initialize(CBaseComSystem* comsys, std::uint16_t driverId, std::uint8_t b1,
                   std::uint8_t b2) override;

    // Completeness of a host query and of a PLC response in the driver's framing; 1 when
    // complete. The defaults never are.
    virtual int GatewayValidateQuery(CPortManager*, int) { return 0; }
    virtual int GatewayValidateResponse(CPortManager*, int, const std::uint8_t*) { return 0; }
    virtual int GatewayUseComFilterforHost() { return 0; }
    virtual int GatewayUseComFilterforPLC() { return 0; }
    virtual std::uint8_t GatewayGetPacketID() { return 15; }

    bool GatewayMode() const { return m_bGatewayMode != 0; }

protected:
    SIO_GATEWAY_INFO* m_pGatewayInfo = nullptr;   // none while gateway mode is off
    std::uint8_t m_bGatewayMode = 0;
};
