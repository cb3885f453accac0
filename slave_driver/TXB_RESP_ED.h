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
int ED_CompareDeviceItem(std::uint16_t flags, std::uint8_t access, const TdaAT_Item* a,
                         const TdaAT_Item* b, std::int64_t* out);
int ED_GetDeviceAccessSize(const TdaAT_Item* item, std::uint8_t* out);
int ED_GetDeviceItemHeader(std::uint16_t flags, std::uint16_t device, TdaAT_Header* out);
int ED_IsSystemDeviceItem(std::uint16_t flags, const TdaAT_Item* item);
int ED_GetDefaultAddressString(std::uint16_t flags, int kind, char16_t* text);

}  // namespace txb_resp_ed

template <class Base>
class TXB_RESP_EditorServices : public Base {
public:
    TXB_GW_ED_FORWARD(txb_resp_ed)
};
