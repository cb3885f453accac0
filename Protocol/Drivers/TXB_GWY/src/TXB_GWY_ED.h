// The gateway plug-in's editor services: its setting texts (defaults, validators), its device
// table and the address texts both ways, the item arithmetic the scan master also uses to
// group items into blocks, and its codes and versions. The driver class takes them in
// through TXB_GWY_EditorServices.
#pragma once

#include <cstdint>

#include "Common/TXB_GW/SRC/TXB_GW_ED.h"
#include "platform/drvfw/driver.h"

namespace txb_gwy {

// One row of the gateway's device table (32 bytes).
struct RegInfo {
    std::uint32_t dwMaxAddress;   // in the row's unit
    std::uint16_t wDevice;
    char16_t szModbus[4];         // zero-padded
    char16_t szIEC[4];
    std::uint8_t bUnit;           // 1 bit, 3 word, 4 double word
    std::uint8_t bDefaultAccess;
    std::uint8_t bBitAccess;      // bit access allowed
    std::uint8_t bWordAccess;     // word access allowed
    std::uint8_t bBitWrite;       // read by the runtime
    std::uint8_t bWordWrite;      // read by the runtime
    std::uint8_t bSystem;
    std::uint8_t bReserved[3];
};
static_assert(sizeof(RegInfo) == 32);

inline constexpr int kRegRows = 8;
extern const RegInfo g_stRegInfo_TXB_GWY[kRegRows];

// Device code to table row, -1 when the code is not one of the gateway's.
int TXB_GW_GetDeviceType(std::uint16_t device);

// The editor services themselves, under the framework's names.
TXB_GW_ED_DECLARE_SERVICES()

}  // namespace txb_gwy

// Puts the gateway's editor services into its driver class: class CTXB_GWY : public
// TXB_GWY_EditorServices<its base>.
template <class Base>
class TXB_GWY_EditorServices : public Base {
public:
    TXB_GW_ED_FORWARD(txb_gwy)
};
