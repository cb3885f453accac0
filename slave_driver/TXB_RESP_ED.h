// The slave plug-in's editor services: its port and PLC setting texts, its device tables and
// the address texts both ways, item arithmetic, codes and versions. The driver class takes
// them in through TXB_RESP_EditorServices.
#pragma once

#include <cstdint>

#include "Common/TXB_GW/SRC/TXB_GW_ED.h"
#include "platform/drvfw/driver.h"

namespace txb_resp_ed {

// One row of the slave's editor device tables (28 bytes).
struct RegInfo {
    std::uint32_t dwMaxAddress;   // in 16-bit words
    std::uint16_t wDevice;
    char16_t szModbus[2];
    char16_t szIEC[4];
    std::uint8_t bReadFc;
    std::uint8_t bWriteSingleFc;
    std::uint8_t bWriteMultipleFc;
    std::uint8_t bUnit;           // 1 bit, 3 word
    std::uint8_t bDefaultAccess;
    std::uint8_t bBitAccess;
    std::uint8_t bBitWrite;
    std::uint8_t bHolding;        // not read by the address services
    std::uint8_t bSystem;
    std::uint8_t bReserved;
};
static_assert(sizeof(RegInfo) == 28);

inline constexpr int kRegRows = 4;
// The ranges every check uses (the slave's data areas).
extern const RegInfo g_stRegInfo_MODBUSSLAVE[kRegRows];
// The same rows with the Modbus address space; the IEC parser takes prefixes and units here.
extern const RegInfo g_stRegInfo_MODBUS[kRegRows];

// Device code to row, -1 for a code the slave does not have.
int MODBUS_GetDeviceType(std::uint16_t device);

// The editor services themselves, under the framework's names.
TXB_GW_ED_DECLARE_SERVICES()

}  // namespace txb_resp_ed

template <class Base>
class TXB_RESP_EditorServices : public Base {
public:
    TXB_GW_ED_FORWARD(txb_resp_ed)
};
