// The gateway base's set-up: the gateway starts switched off, so the driver is a plain master.
#include "BaseClasses/GatewayBase/SRC/GatewayBase.h"

int CGatewayBase::Initialize(CBaseComSystem* comsys, std::uint16_t driverId, std::uint8_t b1,
                             std::uint8_t b2) {
    m_pGatewayInfo = nullptr;
    m_bGatewayMode = 0;
    return CScanDrv::Initialize(comsys, driverId, b1, b2);
}
