// A minimal driver plug-in for mbhost's own tests: a slave with one 100-word area that echoes
// every TCP chunk, answers a control command with the sum of its bytes and reports one
// message when its ports are set up, so that each mbhost command has something to show.
#include <cstdint>
#include <new>

#include "platform/drvfw/driver.h"

namespace {

class CProbe : public CSlavDrv {
public:
    std::uint16_t area[100] = {};
    int InitializePortMgrInDriver(CPortManager* port) override {
        std::int32_t v = m_pComSys->GetIntSetting(SETTING_PORT, m_wDriverId, port->FirstNode(), u"Probe", 0);
        const std::uint8_t types[1] = {ARG_INT};
        const void* args[1] = {&v};
        m_pComSys->ReportMessage(m_wDriverId, port->FirstNode(), 77, 1, types, args);
        return 1;
    }
    int ReceiveQuery(CPortManager* port, int) override {
        Transmit(port, port->m_pRxBuf, port->m_wRxCount);
        port->m_wRxCount = 0;
        m_pComSys->NotifyNodeChanged(m_wDriverId, port->FirstNode());
        return 1;
    }
    bool GetAreaBuffer(int index, std::uint16_t** words, std::uint32_t* count) override {
        if (index != 3) return false;
        *words = area;
        *count = 100;
        return true;
    }
    int DriverControl_va(CNode*, int count, const std::uint8_t* bytes, va_list) override {
        int sum = 0;
        for (int i = 0; i < count; ++i) sum += bytes[i];
        return sum;
    }
};

}  // namespace

extern "C" __attribute__((visibility("default"))) CDriver* COM_newCPROBE() {
    return new (std::nothrow) CProbe;
}
extern "C" __attribute__((visibility("default"))) void COM_deleteCPROBE(CDriver* d) { delete d; }
