// The slave plug-in's editor services (see the header). The Modbus parser reads fixed
// positions; the IEC parser follows the gateway's and refuses numbers whose text holds more
// than a 32-bit value. Every address counts 16-bit words, a coil being a word and a bit.
#include "slave_driver/TXB_RESP_ED.h"

#include <cstring>
#include <memory>
#include <new>

#include "platform/drvfw/os.h"

namespace txb_resp_ed {

// The row index is shared by the parsers, the printer and RowAttributes, so rows must keep this
// order: the leading digits 0, 1, 3 and 4 become rows 0 to 3. The highest address counts words:
// 511 covers 512 * 16 = 8192 coils, 9999 covers 10000 registers.
const RegInfo g_stRegInfo_MODBUSSLAVE[kRegRows] = {
    {511, 0x80, u"0", u"%M", 1, 5, 15, 1, 3, 1, 1, 0, 0, 0},
    {511, 0x81, u"1", u"", 2, 0, 0, 1, 3, 1, 0, 0, 0, 0},
    {9999, 0x01, u"3", u"", 4, 0, 0, 3, 3, 1, 0, 0, 0, 0},
    {9999, 0x00, u"4", u"%MW", 3, 6, 16, 3, 3, 1, 0, 1, 1, 0},
};
// Rows must line up with the table above, because the IEC parser finds a row here and its callers
// use that number there. An empty IEC prefix makes a row unreachable from IEC text.
const RegInfo g_stRegInfo_MODBUS[kRegRows] = {
    {4095, 0x80, u"0", u"%M", 1, 5, 15, 1, 3, 1, 1, 0, 0, 0},
    {4095, 0x81, u"1", u"", 2, 0, 0, 1, 3, 1, 0, 0, 0, 0},
    {65535, 0x01, u"3", u"", 4, 0, 0, 3, 3, 1, 0, 0, 0, 0},
    {65535, 0x00, u"4", u"%MW", 3, 6, 16, 3, 3, 1, 0, 1, 1, 0},
};

namespace {

constexpr char16_t kDefaultSerial[] =
    u"SIOType=1\r\nSpeed=0192\r\nLength=2\r\nFlow=1\r\nParity=2\r\nStop=1\r\nTxWait=000\r\n"
    u"DefTxVal=1\r\nVCC=0\r\nSlvAddr=001";
constexpr char16_t kDefaultEthernet[] =
    u"LANType=2\r\nMyPort=00502\r\nTxWait=000\r\nMaxTcpSockets=16\r\nSlvAddr=255";
constexpr char16_t kDefaultPlc[] =
    u"Model=08\r\nBitWtHR=1\r\nIECOdr=0\r\nDWOdr=0\r\n1To1Connect=0\r\nEthernetAndSIO=0";
// The sizes are bytes and include the terminating zero: 101 characters plus one, times two, gives
// 204. The size services report these same values to callers, who need buffers that large.
static_assert(sizeof(kDefaultSerial) == 204);
static_assert(sizeof(kDefaultEthernet) == 134);
static_assert(sizeof(kDefaultPlc) == 144);
constexpr char kAttestation[] = "TXRS0303";

// A rule that uses one of these lists carries the list's length beside it, such as 7 for kSpeeds,
// so a new value means changing both. Speeds are in hundreds of baud: 192 is 19200.
constexpr int kSioTypes[] = {1, 2, 4};
constexpr int kSpeeds[] = {24, 48, 96, 192, 384, 576, 1152};
constexpr int kFlows[] = {1, 4};
constexpr int kLanTypes[] = {2};

// A key's rule and the flag position it sets.
struct PortKey {
    TXB_GW_ED_KeyRule rule;
    // Also the error code: a refused value is reported as 32 plus this position. Positions must
    // stay below 10, the size of the seen array in ValidatePort.
    int position;
};

// Serial keys with their positions; IECOdr, DWOdr and 1To1Connect share positions 1 to 3 with
// the keys of the default text, as the stored texts have always been judged.
constexpr PortKey kSerialKeys[] = {
    {{u"SIOType", 0, 3, kSioTypes}, 0}, {{u"Speed", 0, 7, kSpeeds}, 1},
    {{u"Length", 1, 2, nullptr}, 2},    {{u"Flow", 0, 2, kFlows}, 3},
    {{u"Parity", 0, 3, kSioTypes}, 4},  {{u"Stop", 1, 2, nullptr}, 5},
    {{u"TxWait", 0, 255, nullptr}, 6},  {{u"DefTxVal", 0, 1, nullptr}, 7},
    {{u"SlvAddr", 1, 247, nullptr}, 8}, {{u"VCC", 0, 1, nullptr}, 9},
    {{u"IECOdr", 0, 1, nullptr}, 1},    {{u"DWOdr", 0, 0, nullptr}, 2},
    {{u"1To1Connect", 0, 1, nullptr}, 3},
};
constexpr PortKey kEthernetKeys[] = {
    {{u"LANType", 0, 1, kLanTypes}, 0},
    {{u"MyPort", 1, 65535, nullptr}, 1},
    {{u"TxWait", 0, 255, nullptr}, 2},
    {{u"MaxTcpSockets", TXB_GW_ED_PRESENT, 0, nullptr}, 3},
    {{u"SlvAddr", 1, 255, nullptr}, 4},
    {{u"IECOdr", 0, 1, nullptr}, 1},
    {{u"DWOdr", 0, 0, nullptr}, 2},
};

// Five flag bits are allowed, 0x01 to 0x10. This file reads 0x04 and 0x08 in RowAttributes and
// 0x10 in the IEC parser.
bool ValidFlags(std::uint16_t flags) { return flags < 32; }
bool IsDigit(char16_t c) { return c >= u'0' && c <= u'9'; }

// Gives 0 for an accepted text, 32 plus a position for a bad line or value, and 42 when one of the
// first flagCount positions was not set by any key. Lines may come in any order, and a repeated
// key has its value checked each time.
int ValidatePort(const PortKey* keys, int keyCount, int flagCount, const char16_t* text) {
    bool seen[10] = {};
    const char16_t* cursor = text;
    char16_t line[TXB_GW_ED_LINE_SIZE], key[TXB_GW_ED_LINE_SIZE], value[TXB_GW_ED_LINE_SIZE];
    bool fits = true;
    int previous = -1;   // the previous line's key position, -1 after a skipped key
    while (TXB_GW_ED_NextLine(&cursor, line, &fits)) {
        // A line that cannot be split has no key of its own, so it is blamed on the position after
        // the previous key. A broken line after Speed (position 1) gives 34; one at the start
        // gives 32.
        if (!fits || !DecompositionSetting(line, key, value)) return 32 + previous + 1;
        int k = -1;
        for (int i = 0; i < keyCount && k < 0; ++i)
            if (TXB_GW_ED_Equal(keys[i].rule.key, key)) k = i;
        // Unknown keys are passed over without an error, but a broken line straight after one is
        // then reported as 32.
        if (k < 0) {
            previous = -1;
            continue;
        }
        if (!TXB_GW_ED_Accepts(keys[k].rule, osUTutoi(value))) return 32 + keys[k].position;
        seen[keys[k].position] = true;
        previous = keys[k].position;
    }
    for (int i = 0; i < flagCount; ++i)
        if (!seen[i]) return 42;
    return 0;
}

// The row is not checked here or in the other row functions, so a caller must stop at the -1 that
// MODBUS_GetDeviceType gives for an unknown code.
TXB_GW_ED_Geometry Geometry(int row) {
    const RegInfo& r = g_stRegInfo_MODBUSSLAVE[row];
    return {r.dwMaxAddress, 16, r.bDefaultAccess, true, true, r.wDevice};
}

// The access value goes into the bits from 8 up, 0x0800 follows flag 0x04, and 0x0040 marks bit
// writing. Row 0 with no flags gives 0x0340. Holding registers (row 3) take bit writing from flag
// 0x08 instead of the table, so they give 0x0300 without it and 0x0340 with it.
std::uint16_t RowAttributes(std::uint16_t flags, int row) {
    const RegInfo& r = g_stRegInfo_MODBUSSLAVE[row];
    std::uint16_t attr = static_cast<std::uint16_t>(r.bDefaultAccess << 8);
    if (flags & 0x04) attr |= 0x0800;
    const bool bitWrite = row == 3 ? (flags & 0x08) != 0 : r.bBitWrite != 0;
    if (bitWrite) attr |= 0x0040;
    return attr;
}

bool IsSeparator(char16_t c) {
    for (const char16_t* p = u" ,-./:;\\"; *p != 0; ++p)
        if (*p == c) return true;
    return false;
}

// Decimal value of [begin, begin + n).
std::uint32_t Digits(const char16_t* begin, std::size_t n) {
    // Neither the characters nor the size are checked here. Callers pass digits only and at most
    // five of them, so the largest result is 99999 and cannot overflow.
    std::uint32_t v = 0;
    for (std::size_t i = 0; i < n; ++i) v = v * 10 + static_cast<std::uint32_t>(begin[i] - u'0');
    return v;
}

// Returns 5 for text of the wrong form and 6 for a number outside 1 to 65536. Numbers in the text
// start at 1 and addresses at 0: "400010" gives row 3, address 9, and "000017" gives row 0,
// address 1, bit 0. The row may already be written when a later step fails.
int MODBUS_ED_StringToRegist(std::uint16_t /*flags*/, const char16_t* text, std::size_t len,
                             bool bitAccess, int* row, std::uint64_t* address, std::uint32_t* bit) {
    const char16_t* p = text;
    const char16_t* end = text + len;
    // The length test comes first so that text[1] is not read past the end of a one-character
    // text.
    if (len >= 2 && text[1] == u'_') p += 2;
    if (p >= end) return 5;
    switch (*p++) {
        case u'0': *row = 0; break;
        case u'1': *row = 1; break;
        case u'3': *row = 2; break;
        case u'4': *row = 3; break;
        default: return 5;
    }
    std::size_t run = 0;
    while (p + run < end && IsDigit(p[run])) ++run;
    if (run == 0) return 5;
    const bool registers = *row >= 2;
    // A coil or input number already names one bit, so rows 0 and 1 take this path even with bit
    // access.
    if (!registers || !bitAccess) {
        if (run > 5 || p + run != end) return 5;
        const std::uint32_t n = Digits(p, run);
        // Zero has to go before the subtraction below, where the unsigned value would wrap to the
        // largest address.
        if (n == 0 || n > 65536) return 6;
        *address = registers ? n - 1 : (n - 1) / 16;
        *bit = registers ? 0 : (n - 1) % 16;
        return 0;
    }
    std::uint32_t n = 0;
    if (p + run < end) {
        // register, separator, one or two digits
        const char16_t* b = p + run + 1;
        const std::size_t bits = static_cast<std::size_t>(end - b);
        // The order of these tests matters: the count of characters after the separator is checked
        // before b[0] and b[1] are read. "40001.5" passes with register 1 and bit 5.
        if (run > 5 || !IsSeparator(p[run]) || bits < 1 || bits > 2 || !IsDigit(b[0]) ||
            (bits == 2 && !IsDigit(b[1])))
            return 5;
        n = Digits(p, run);
        *bit = Digits(b, bits);
    } else {
        // Without a separator the last two digits are the bit, so 3 to 7 digits leave 1 to 5 for
        // the register. "4000105" splits into register 0001 and bit 05, giving address 0, bit 5.
        if (run < 3 || run > 7) return 5;
        n = Digits(p, run - 2);
        *bit = Digits(p + run - 2, 2);
    }
    if (n == 0 || n > 65536) return 6;
    *address = n - 1;
    return 0;
}

int MODBUS_ED_StringToIEC61131(std::uint16_t flags, const char16_t* text, std::size_t len,
                               bool bitAccess, int* row, std::uint64_t* address,
                               std::uint32_t* bit) {
    static const char16_t* const kSeps[] = {u" ", u",", u"-", u".", u"_", u"\\", u":X", u":x"};
    // One extra character holds the terminator. The smart pointer frees the copy on every return
    // below.
    std::unique_ptr<char16_t[]> copy(new (std::nothrow) char16_t[len + 1]);
    if (!copy) return 7;
    bool separator = false;
    if (int rc = TXB_GW_ED_CopyIEC(text, len, bitAccess, kSeps, sizeof(kSeps) / sizeof(kSeps[0]),
                                   copy.get(), &separator))
        return rc;
    const std::size_t clen = TXB_GW_ED_Length(copy.get());
    int r = -1;
    std::size_t plen = 0;
    // The search runs from the last row down so that "%MW" is tried before "%M"; the other way
    // round, "%MW5" would be taken for a coil.
    for (int k = kRegRows - 1; k >= 0 && r < 0; --k) {
        const char16_t* prefix = g_stRegInfo_MODBUS[k].szIEC;
        const std::size_t n = TXB_GW_ED_Length(prefix);
        // Requiring the copy to be longer than the prefix leaves at least one character for the
        // number and keeps memcmp inside the copy.
        if (n == 0 || n >= clen || std::memcmp(copy.get(), prefix, n * sizeof(char16_t)) != 0)
            continue;
        r = k;
        plen = n;
    }
    if (r < 0) return 5;
    const bool bitUnit = g_stRegInfo_MODBUS[r].bUnit == 1;
    // A coil number already includes its bit, so a separate bit part is refused.
    if (separator && bitUnit) return 5;
    TXB_GW_ED_Number n;
    if (int rc = TXB_GW_ED_SplitNumber(copy.get() + plen, bitAccess && !bitUnit, &n)) return rc;
    // MODBUS_ED_CheckOverflow: a text longer than its 32-bit value is out of range.
    if (n.overflow) return 6;
    const std::uint64_t base = (flags & 0x10) ? 1 : 0;
    // Flag 0x10 makes numbers start at 1. The test comes before the unsigned subtraction, so
    // number 0 is refused and does not wrap. With the flag "%M17" becomes 16, which is address 1,
    // bit 0; without it, address 1, bit 1.
    if (n.word < base) return 6;
    const std::uint64_t number = n.word - base;
    *row = r;
    *address = bitUnit ? number / 16 : number;
    *bit = bitUnit ? static_cast<std::uint32_t>(number % 16) : n.bit;
    return 0;
}

std::uint8_t SystemFlag(int row) { return g_stRegInfo_MODBUSSLAVE[row].bSystem; }

const char16_t* MODBUS_ED_GetDeviceName(std::uint16_t flags, int row) {
    return TXB_GW_ED_RowName(g_stRegInfo_MODBUSSLAVE[row], flags);
}

// A coil or input prints as its own number, word and bit in one; a register is followed by its
// bit number with bit access. A bit number without bit access has no text.
bool PrintedNumber(int row, std::uint32_t address, unsigned bit, bool bitAccess,
                   TXB_GW_ED_Printed* out) {
    if (!bitAccess && bit != 0) return false;
    const bool bitUnit = g_stRegInfo_MODBUSSLAVE[row].bUnit == 1;
    // The address is widened before multiplying, so a large one cannot wrap in 32 bits. Coil
    // address 1 with bit 3 prints as 19.
    out->number = bitUnit ? std::uint64_t{address} * 16 + bit : address;
    out->bitSuffix = bitAccess && !bitUnit;
    return true;
}

const TXB_GW_ED_Table kTable = {.row = MODBUS_GetDeviceType,
                                .geometry = Geometry,
                                .attributes = RowAttributes,
                                .system = SystemFlag,
                                .name = MODBUS_ED_GetDeviceName,
                                .print = PrintedNumber,
                                .modbus = MODBUS_ED_StringToRegist,
                                .iec = MODBUS_ED_StringToIEC61131};

}  // namespace

// The function of the same name in TXB_RESP_Main.cpp is separate and gives 4, not -1, for an
// unknown code.
int MODBUS_GetDeviceType(std::uint16_t device) {
    return TXB_GW_ED_FindRow(g_stRegInfo_MODBUSSLAVE, device);
}

// ---- setting texts ---------------------------------------------------------------------------

int ED_IsConnectType(std::uint16_t type, std::uint16_t* out) {
    if (out == nullptr || type < 1 || type > 5) return 2;
    *out = (type == 1 || type == 3) ? 1 : 0;
    return 0;
}

// The size is in bytes with the terminator: 204 for type 1, 134 for type 3, and 0 for the other
// accepted types, which have no text.
int ED_MaxPortConfigSize(std::uint16_t type, std::uint16_t* out) {
    if (out == nullptr || type < 1 || type > 5) return 2;
    *out = type == 1 ? sizeof(kDefaultSerial) : type == 3 ? sizeof(kDefaultEthernet) : 0;
    return 0;
}

// No buffer size is passed in, so the caller must provide the number of bytes ED_MaxPortConfigSize
// reports.
int ED_GetDefaultPortSetting(std::uint16_t type, char16_t* text) {
    if (text == nullptr) return 2;
    if (type == 1) {
        std::memcpy(text, kDefaultSerial, sizeof(kDefaultSerial));
    } else if (type == 3) {
        std::memcpy(text, kDefaultEthernet, sizeof(kDefaultEthernet));
    } else {
        // A type without a setting text still leaves a terminated, empty string behind along with
        // the error.
        text[0] = 0;
        return 2;
    }
    return 0;
}

int ED_ValidatePortConfig(std::uint16_t type, const char16_t* text) {
    if (text == nullptr) return 2;
    // The serial text must fill ten positions and the Ethernet text five.
    if (type == 1) return ValidatePort(kSerialKeys, sizeof(kSerialKeys) / sizeof(PortKey), 10, text);
    if (type == 3)
        return ValidatePort(kEthernetKeys, sizeof(kEthernetKeys) / sizeof(PortKey), 5, text);
    return 2;
}

int ED_MaxPlcConfigSize(std::uint16_t type, std::uint16_t flags, std::uint16_t* out) {
    if (type != 1 && type != 3) return 3;
    if (!ValidFlags(flags)) return 8;
    if (out == nullptr) return 2;
    *out = sizeof(kDefaultPlc);
    return 0;
}

int ED_GetDefaultPlcSetting(std::uint16_t type, std::uint16_t flags, char16_t* text) {
    if (type != 1 && type != 3) return 3;
    if (!ValidFlags(flags)) return 8;
    if (text == nullptr) return 2;
    std::memcpy(text, kDefaultPlc, sizeof(kDefaultPlc));
    return 0;
}

// Null text is tested before the flags here, so null together with bad flags gives 2, where the
// two functions above give 8.
int ED_ValidatePlcConfig(std::uint16_t type, std::uint16_t flags, const char16_t* text) {
    if (type != 1 && type != 3) return 3;
    if (text == nullptr) return 2;
    if (!ValidFlags(flags)) return 8;
    return 0;
}

TXB_GW_ED_IDENTITY_SERVICES(0x00030003, 0x01130A00, 0x010A0000, kAttestation)

// ---- device addresses ------------------------------------------------------------------------

TXB_GW_ED_ITEM_SERVICES(kTable)

}  // namespace txb_resp_ed
