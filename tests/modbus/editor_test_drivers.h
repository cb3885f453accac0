// Both plug-ins' editor services side by side, so that one table of cases can name the driver
// it is meant for.
#pragma once

#include <cstdint>
#include <string>

#include "Protocol/Drivers/TXB_GWY/src/TXB_GWY_ED.h"
#include "slave_driver/TXB_RESP_ED.h"

namespace editor_test {

// Holds one plug-in's editor services as plain function pointers, so a test can pick a driver at
// run time and call both through the same code. EDITOR_TEST_SERVICES fills the members by
// position, kGateway and kSlave are the two filled tables, and Item and Narrow build the arguments
// and turn UTF-16 results into printable text. Member order must therefore match the macro's list.
struct Services {
    const char* name;
    int (*IsConnectType)(std::uint16_t, std::uint16_t*);
    int (*MaxPortConfigSize)(std::uint16_t, std::uint16_t*);
    int (*GetDefaultPortSetting)(std::uint16_t, char16_t*);
    int (*ValidatePortConfig)(std::uint16_t, const char16_t*);
    int (*MaxPlcConfigSize)(std::uint16_t, std::uint16_t, std::uint16_t*);
    int (*GetDefaultPlcSetting)(std::uint16_t, std::uint16_t, char16_t*);
    int (*ValidatePlcConfig)(std::uint16_t, std::uint16_t, const char16_t*);
    // This and the next two members share one type, so swapping them in only one of the two lists
    // still compiles and calls the wrong service.
    int (*GetPlcCode)(std::uint32_t*);
    int (*GetRuntimeVersion)(std::uint32_t*);
    int (*GetProductVersion)(std::uint32_t*);
    int (*GetVenderName)(char16_t*);
    // Writes char, unlike the other text services, so its result needs no Narrow.
    int (*GetAttestationKey)(char*);
    int (*DeviceItemSize)(std::uint16_t*);
    int (*StringToDeviceItem)(std::uint16_t, bool, const char16_t*, TdaAT_Item*);
    int (*DeviceItemToString)(std::uint16_t, bool, const TdaAT_Item*, char16_t*);
    int (*GetDeviceItemFromOffset)(std::uint16_t, std::uint8_t, const TdaAT_Item*, std::int32_t,
                                   TdaAT_Item*);
    int (*GetFirstAddress)(std::uint16_t, std::uint8_t, const TdaAT_Item*, TdaAT_Item*);
    int (*GetLastAddress)(std::uint16_t, std::uint8_t, const TdaAT_Item*, TdaAT_Item*);
    int (*IsSameDevice)(std::uint16_t, const TdaAT_Item*, const TdaAT_Item*, bool*);
    int (*CompareDeviceItem)(std::uint16_t, std::uint8_t, const TdaAT_Item*, const TdaAT_Item*,
                             std::int64_t*);
    int (*GetDeviceAccessSize)(const TdaAT_Item*, std::uint8_t*);
    int (*GetDeviceItemHeader)(std::uint16_t, std::uint16_t, TdaAT_Header*);
    // Has no output parameter: the return value is the only answer.
    int (*IsSystemDeviceItem)(std::uint16_t, const TdaAT_Item*);
    int (*GetDefaultAddressString)(std::uint16_t, int, char16_t*);
};

// One list serves both drivers because each namespace uses the same ED_ names. A signature that
// differs from its member stops the build, but an entry missing at the end leaves a null pointer.
#define EDITOR_TEST_SERVICES(label, ns)                                                        \
    Services {                                                                                 \
        label, ns::ED_IsConnectType, ns::ED_MaxPortConfigSize, ns::ED_GetDefaultPortSetting,   \
            ns::ED_ValidatePortConfig, ns::ED_MaxPlcConfigSize, ns::ED_GetDefaultPlcSetting,   \
            ns::ED_ValidatePlcConfig, ns::ED_GetPlcCode, ns::ED_GetRuntimeVersion,             \
            ns::ED_GetProductVersion, ns::ED_GetVenderName, ns::ED_GetAttestationKey,          \
            ns::ED_DeviceItemSize, ns::ED_StringToDeviceItem, ns::ED_DeviceItemToString,       \
            ns::ED_GetDeviceItemFromOffset, ns::ED_GetFirstAddress, ns::ED_GetLastAddress,     \
            ns::ED_IsSameDevice, ns::ED_CompareDeviceItem, ns::ED_GetDeviceAccessSize,         \
            ns::ED_GetDeviceItemHeader, ns::ED_IsSystemDeviceItem,                             \
            ns::ED_GetDefaultAddressString                                                     \
    }

inline const Services kGateway = EDITOR_TEST_SERVICES("gateway", txb_gwy);
inline const Services kSlave = EDITOR_TEST_SERVICES("slave", txb_resp_ed);

// The bit number is ORed into the attribute word, so attr must leave those bits clear: bit 5 with
// attr 0x100 gives 0x105.
inline TdaAT_Item Item(std::uint16_t device, std::uint32_t address, unsigned bit = 0,
                       std::uint16_t attr = 0) {
    TdaAT_Item it{};
    it.wAttr = static_cast<std::uint16_t>(attr | bit);
    it.wDevice = device;
    SetItemAddress(it, address);
    return it;
}

// Works per UTF-16 unit up to the terminating zero, so a character outside the basic plane becomes
// two question marks.
inline std::string Narrow(const char16_t* w) {
    std::string s;
    for (; *w != 0; ++w) s.push_back(*w < 0x80 ? static_cast<char>(*w) : '?');
    return s;
}

}  // namespace editor_test
