// Fuzz target for both Modbus plug-ins' setting validators and address parsers. The first
// byte picks the driver and the service, the second the PLC flag word (and connect type), the
// rest is the text (bytes widened, or UTF-16 pairs). A parsed address must print in the same
// syntax and read back as the same item, and moving it by an offset must give that distance
// back from the compare service.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "fuzz/fuzz_max_len.h"
#include "Protocol/Drivers/TXB_GWY/src/TXB_GWY_ED.h"
#include "slave_driver/TXB_RESP_ED.h"

// Well above the gateway's longest valid PLC text (28 lines of at most 99 characters).
BRV_FUZZ_MAX_LEN(8192)

namespace {

struct Services {
    int (*validatePort)(std::uint16_t, const char16_t*);
    int (*validatePlc)(std::uint16_t, std::uint16_t, const char16_t*);
    int (*parse)(std::uint16_t, bool, const char16_t*, TdaAT_Item*);
    int (*print)(std::uint16_t, bool, const TdaAT_Item*, char16_t*);
    int (*offset)(std::uint16_t, std::uint8_t, const TdaAT_Item*, std::int32_t, TdaAT_Item*);
    int (*compare)(std::uint16_t, std::uint8_t, const TdaAT_Item*, const TdaAT_Item*, std::int64_t*);
};

const Services kDrivers[2] = {
    {txb_gwy::ED_ValidatePortConfig, txb_gwy::ED_ValidatePlcConfig, txb_gwy::ED_StringToDeviceItem,
     txb_gwy::ED_DeviceItemToString, txb_gwy::ED_GetDeviceItemFromOffset,
     txb_gwy::ED_CompareDeviceItem},
    {txb_resp_ed::ED_ValidatePortConfig, txb_resp_ed::ED_ValidatePlcConfig,
     txb_resp_ed::ED_StringToDeviceItem, txb_resp_ed::ED_DeviceItemToString,
     txb_resp_ed::ED_GetDeviceItemFromOffset, txb_resp_ed::ED_CompareDeviceItem},
};

bool KnownCode(int rc) { return rc == 0 || rc == 2 || rc == 3 || rc == 8 || (rc >= 16 && rc < 16 + 1024); }

void Address(const Services& d, std::uint16_t flags, bool bit, const std::u16string& text,
             std::uint8_t access, std::int32_t offset) {
    TdaAT_Item item{};
    const int rc = d.parse(flags, bit, text.c_str(), &item);
    if (rc != 0 && rc != 2 && rc != 5 && rc != 6 && rc != 7 && rc != 8) std::abort();
    if (rc != 0) return;
    char16_t printed[ED_ADDRESS_TEXT_LEN];
    if (d.print(flags, bit, &item, printed) != 0) std::abort();
    TdaAT_Item back{};
    if (d.parse(flags, bit, printed, &back) != 0) std::abort();
    if (back.wAttr != item.wAttr || back.wDevice != item.wDevice ||
        ItemAddress(back) != ItemAddress(item))
        std::abort();
    TdaAT_Item moved{};
    if (d.offset(flags, access, &item, offset, &moved) != 0) return;
    std::int64_t distance = 0;
    if (d.compare(flags, access, &moved, &item, &distance) != 0 || distance != offset) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 3) return 0;
    const std::uint8_t mode = data[0];
    const std::uint8_t arg = data[1];
    const Services& d = kDrivers[mode & 1];
    const int service = (mode >> 1) & 3;
    // Address services keep the last byte for the offset.
    const std::size_t end = service >= 2 ? size - 1 : size;
    std::u16string text;
    if (mode & 0x80) {
        for (std::size_t i = 2; i + 1 < end; i += 2)
            text.push_back(static_cast<char16_t>(data[i] | (data[i + 1] << 8)));
    } else {
        for (std::size_t i = 2; i < end; ++i) text.push_back(data[i]);
    }
    // A zero ends the text as it would for the caller.
    text = text.c_str();
    // The flag word: 0-31 mostly, sometimes beyond.
    const std::uint16_t flags = (arg & 0x40) ? static_cast<std::uint16_t>(arg) : (arg & 0x1F);
    const std::uint16_t type = (arg & 0x20) ? 3 : 1;
    switch (service) {
        case 0:
            if (!KnownCode(d.validatePort(type, text.c_str()))) std::abort();
            break;
        case 1:
            if (!KnownCode(d.validatePlc(type, flags, text.c_str()))) std::abort();
            break;
        default: {
            // The first byte's upper bits pick the access size, the last byte the offset.
            const std::uint8_t access = (mode >> 3) & 7;
            const std::int32_t offset = static_cast<std::int8_t>(data[size - 1]) * ((mode & 0x40) ? 97 : 1);
            Address(d, flags, (mode & 2) != 0, text, access, offset);
            break;
        }
    }
    return 0;
}
