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

int ED_IsConnectType(std::uint16_t type, std::uint16_t* out);
int ED_MaxPortConfigSize(std::uint16_t type, std::uint16_t* out);
int ED_GetDefaultPortSetting(std::uint16_t type, char16_t* text);
int ED_ValidatePortConfig(std::uint16_t type, const char16_t* text);
int ED_MaxPlcConfigSize(std::uint16_t type, std::uint16_t flags, std::uint16_t* out);
int ED_GetDefaultPlcSetting(std::uint16_t type, std::uint16_t flags, char16_t* text);
int ED_ValidatePlcConfig(std::uint16_t type, std::uint16_t flags, const char16_t* text);
int ED_GetPlcCode(std::uint32_t* out);
int ED_GetRuntimeVersion(std::uint32_t* out);
int ED_GetProductVersion(std::uint32_t* out);
int ED_GetVenderName(char16_t* text);
int ED_GetAttestationKey(char* key);
int ED_DeviceItemSize(std::uint16_t* out);

int ED_StringToDeviceItem(std::uint16_t flags, bool bitAccess, const char16_t* text,
                          TdaAT_Item* item);
int ED_DeviceItemToString(std::uint16_t flags, bool bitAccess, const TdaAT_Item* item,
                          char16_t* text);
int ED_GetDeviceItemFromOffset(std::uint16_t flags, std::uint8_t access, const TdaAT_Item* item,
                               std::int32_t offset, TdaAT_Item* out);
int ED_GetFirstAddress(std::uint16_t flags, std::uint8_t access, const TdaAT_Item* item,
                       TdaAT_Item* out);
int ED_GetLastAddress(std::uint16_t flags, std::uint8_t access, const TdaAT_Item* item,
                      TdaAT_Item* out);
int ED_IsSameDevice(std::uint16_t flags, const TdaAT_Item* a, const TdaAT_Item* b, bool* out);
// The distance from b to a in units of the access size; 4 when the two cannot be compared.
int ED_CompareDeviceItem(std::uint16_t flags, std::uint8_t access, const TdaAT_Item* a,
                         const TdaAT_Item* b, std::int64_t* out);
int ED_GetDeviceAccessSize(const TdaAT_Item* item, std::uint8_t* out);
int ED_GetDeviceItemHeader(std::uint16_t flags, std::uint16_t device, TdaAT_Header* out);
int ED_IsSystemDeviceItem(std::uint16_t flags, const TdaAT_Item* item);
int ED_GetDefaultAddressString(std::uint16_t flags, int kind, char16_t* text);

}  // namespace txb_gwy

// Puts the gateway's editor services into its driver class: class CTXB_GWY : public
// TXB_GWY_EditorServices<its base>.
template <class Base>
class TXB_GWY_EditorServices : public Base {
public:
    TXB_GW_ED_FORWARD(txb_gwy)
};
