// The gateway plug-in's editor services (see the header). Address texts are typed by a
// person, so the parsers refuse anything outside their grammar instead of guessing, and the
// printers write only into the caller's ED_ADDRESS_TEXT_LEN characters.
#include "Protocol/Drivers/TXB_GWY/src/TXB_GWY_ED.h"

#include <cstring>
#include <memory>
#include <new>

#include "Common/TXB_GW/SRC/TXB_GW_ED.h"
#include "platform/drvfw/os.h"

namespace txb_gwy {

// Answers the framework's questions about setting texts and device addresses, with this table of
// devices as the shared ground. An address text is copied and normalised, matched to a row by its
// prefix, checked for the kind of access, and then turned into a zero-based address in that row's
// unit; printing scales the number back. kTable hands these row functions to the common item
// services. The setting services return or check whole texts line by line. Row order matters,
// because the parsers and attribute rules use row numbers directly.
const RegInfo g_stRegInfo_TXB_GWY[kRegRows] = {
    {4095, 0x80, u"0", u"%M", 1, 3, 0, 1, 0, 1, 0, {}},
    {4095, 0x81, u"1", u"", 1, 3, 0, 1, 0, 0, 0, {}},
    {65535, 0x90, u"0", u"%M", 1, 1, 1, 0, 1, 0, 0, {}},
    {65535, 0x91, u"1", u"", 1, 1, 1, 0, 0, 0, 0, {}},
    {65535, 0x01, u"3", u"", 3, 3, 1, 1, 0, 0, 0, {}},
    {65535, 0x00, u"4", u"%MW", 3, 3, 1, 1, 0, 1, 1, {}},
    {32767, 0x02, u"D3", u"", 4, 4, 1, 1, 0, 0, 0, {}},
    {32767, 0x03, u"D4", u"%MD", 4, 4, 1, 1, 0, 1, 0, {}},
};

namespace {

constexpr char16_t kDefaultPort[] =
    u"SIOType=1\r\nSpeed=0192\r\nLength=2\r\nParity=2\r\nStop=1\r\nFlow=1\r\nTimeout=003\r\n"
    u"Retry=002\r\nTxWait=0003\r\nDefTxVal=1\r\nMode=0\r\nVCC=0\r\nSIOGateway=1\r\n"
    u"SIOGatewayInterruptFrequency=001\r\nSIOGatewayBlockSizeMax=100";
// The filler has the same 41 characters after the equals sign as a filled Custom line, so used and
// unused entries have equal length.
#define TXB_GWY_DASH u"=----,-----,------  ,-----,--,----,--,----"
// The first field of a filled line is a wDevice code from the table in hexadecimal, and the later
// two-digit fields are Modbus function codes. Custom01 thus reads coils with 01 and writes them
// with 0F, while the two input ranges have dashes in place of a write function.
constexpr char16_t kDefaultPlc[] =
    u"Model=08\r\nSlvAddr=001\r\nIECOdr=0\r\nDWOdr=0\r\nBitWtHR=1\r\nAdjust=0\r\nAdjustLen=254\r\n"
    u"CustomCnt=04\r\n"
    u"Custom01=0080,00000,000001  ,65536,01,2000,0F,0800\r\n"
    u"Custom02=0081,00000,100001  ,65536,02,2000,--,----\r\n"
    u"Custom03=0001,00000,300001  ,65536,04,0125,--,----\r\n"
    u"Custom04=0000,00000,400001  ,65536,03,0125,10,0100\r\n"
    u"Custom05" TXB_GWY_DASH u"\r\nCustom06" TXB_GWY_DASH u"\r\nCustom07" TXB_GWY_DASH u"\r\n"
    u"Custom08" TXB_GWY_DASH u"\r\nCustom09" TXB_GWY_DASH u"\r\nCustom10" TXB_GWY_DASH u"\r\n"
    u"Custom11" TXB_GWY_DASH u"\r\nCustom12" TXB_GWY_DASH u"\r\nCustom13" TXB_GWY_DASH u"\r\n"
    u"Custom14" TXB_GWY_DASH u"\r\nCustom15" TXB_GWY_DASH u"\r\nCustom16" TXB_GWY_DASH u"\r\n"
    u"Custom17" TXB_GWY_DASH u"\r\nCustom18" TXB_GWY_DASH u"\r\nCustom19" TXB_GWY_DASH u"\r\n"
    u"Custom20" TXB_GWY_DASH;
#undef TXB_GWY_DASH
// These are bytes with the terminating zero, so 396 means 198 UTF-16 units. The size services
// report the same figures, and an edit that changes a text's length stops the build here.
static_assert(sizeof(kDefaultPort) == 396);
static_assert(sizeof(kDefaultPlc) == 2262);

constexpr char kAttestation[] = "TXGW2700";

using KeyRule = TXB_GW_ED_KeyRule;
constexpr int kSioTypes[] = {1, 2, 4};
constexpr int kSpeeds[] = {24, 48, 96, 192, 384, 576, 1152};
constexpr int kFlows[] = {1, 4};
constexpr int kPresent = TXB_GW_ED_PRESENT;

// A row with a list gives the number of list entries as its third field, such as 7 for Speed; a
// row without one gives the lowest and highest value. A list that grows needs its count changed
// here too.
constexpr KeyRule kPortRules[] = {
    {u"SIOType", 0, 3, kSioTypes},
    {u"Speed", 0, 7, kSpeeds},
    {u"Length", 1, 2, nullptr},
    {u"Parity", 0, 3, kSioTypes},
    {u"Stop", 1, 2, nullptr},
    {u"Flow", 0, 2, kFlows},
    {u"Timeout", 1, 127, nullptr},
    {u"Retry", 0, 255, nullptr},
    {u"TxWait", 0, 5000, nullptr},
    {u"DefTxVal", 0, 1, nullptr},
    {u"Mode", 0, 1, nullptr},
    {u"VCC", 0, 1, nullptr},
    {u"SIOGateway", 0, 1, nullptr},
    {u"SIOGatewayInterruptFrequency", kPresent, 0, nullptr},
    {u"SIOGatewayBlockSizeMax", kPresent, 0, nullptr},
};
constexpr int kPortKeys = sizeof(kPortRules) / sizeof(kPortRules[0]);
static_assert(kPortKeys == 15);

// The limits for SlvAddr and AdjustLen, and the lower limit for CustomCnt, are the ones the driver
// applies again when it loads a node, so change them in both places.
constexpr KeyRule kPlcRules[] = {
    {u"Model", 0, 31, nullptr},   {u"SlvAddr", 1, 247, nullptr},  {u"IECOdr", 0, 2, nullptr},
    {u"DWOdr", 0, 1, nullptr},    {u"BitWtHR", 0, 1, nullptr},    {u"Adjust", 0, 1, nullptr},
    {u"AdjustLen", 6, 254, nullptr}, {u"CustomCnt", 1, 20, nullptr},
};
// Eight plain keys and the twenty Custom lines.
constexpr int kPlcLines = 28;

// Custom01 to Custom20.
bool IsCustomKey(const char16_t* key) {
    static constexpr char16_t kStem[] = u"Custom";
    for (int i = 0; i < 6; ++i)
        if (key[i] != kStem[i]) return false;
    // The tests run left to right and stop at the first failure, so a short key such as Custom1
    // ends at its terminator and nothing behind it is read.
    if (key[6] < u'0' || key[6] > u'9' || key[7] < u'0' || key[7] > u'9' || key[8] != 0) return false;
    const int n = (key[6] - u'0') * 10 + (key[7] - u'0');
    return n >= 1 && n <= 20;
}

bool IsDwordRow(int row) { return g_stRegInfo_TXB_GWY[row].bUnit == 4; }
// Rows whose addresses count single coils or inputs.
bool IsBitRow(int row) { return g_stRegInfo_TXB_GWY[row].bDefaultAccess == 1; }

// The width is not taken from bUnit alone: rows 0 and 1 have unit 1 but default access 3, so they
// come out as 16-bit words, while rows 2 and 3 come out as single bits.
TXB_GW_ED_Geometry Geometry(int row) {
    const RegInfo& r = g_stRegInfo_TXB_GWY[row];
    return {r.dwMaxAddress, static_cast<std::uint8_t>(IsBitRow(row) ? 1 : IsDwordRow(row) ? 32 : 16),
            r.bDefaultAccess, r.bBitAccess != 0, r.bWordAccess != 0, r.wDevice};
}

// The high byte starts as the default access and the flags add to it. Row 5 with flags 0x0C gives
// 0x0300, then 0x0B00, then 0x0B40.
std::uint16_t RowAttributes(std::uint16_t flags, int row) {
    const RegInfo& r = g_stRegInfo_TXB_GWY[row];
    std::uint16_t attr = static_cast<std::uint16_t>(r.bDefaultAccess << 8);
    if (flags & 0x04) attr |= 0x0800;
    // Only the two holding register rows, 5 and 7, depend on flag 0x08. Elsewhere the unit
    // decides, so rows 0 to 3 get the bit and rows 4 and 6 do not.
    const bool bitWrite = (row == 5 || row == 7) ? (flags & 0x08) != 0 : r.bUnit == 1;
    if (bitWrite) attr |= 0x0040;
    return attr;
}

bool IsDigit(char16_t c) { return c >= u'0' && c <= u'9'; }
bool IsLetter(char16_t c) { return (c >= u'A' && c <= u'Z') || (c >= u'a' && c <= u'z'); }

bool IsModbusSeparator(char16_t c) {
    for (const char16_t* p = u"/;: ,-.\\_"; *p != 0; ++p)
        if (*p == c) return true;
    return false;
}

bool StartsWith(const char16_t* text, std::size_t len, const char16_t* prefix) {
    const std::size_t n = TXB_GW_ED_Length(prefix);
    // An empty prefix would match every text, so it is refused. At least one character must also
    // follow the prefix, which is why %MW alone finds no row by that name.
    if (n == 0 || n >= len) return false;
    for (std::size_t i = 0; i < n; ++i)
        if (text[i] != prefix[i]) return false;
    return true;
}

// The number part of both parsers: digits behind the prefix, base 1 or 0 for the first
// address, the word/double-word scaling of the row.
int TXB_GW_ED_GetAddress(int row, const char16_t* digits, bool bitAccess, unsigned base,
                         std::uint64_t* address, std::uint32_t* bit) {
    // A coil number already names a single bit, so only register rows have a bit part to split
    // off.
    const bool splitBit = bitAccess && g_stRegInfo_TXB_GWY[row].bUnit != 1;
    TXB_GW_ED_Number n;
    if (int rc = TXB_GW_ED_SplitNumber(digits, splitBit, &n)) return rc;
    std::uint64_t a = n.word;
    // This has to come before the subtraction, since the number is unsigned and 0 with base 1
    // would wrap to a huge address.
    if (a < base) return 6;
    a -= base;
    // Coil words must begin on a 16-coil boundary. The Modbus text 000017 has the digits 00017
    // behind its prefix, which become 16 and then word 1; 000018 is refused with 5.
    if (!bitAccess && g_stRegInfo_TXB_GWY[row].bUnit == 1) {
        if (a % 16 != 0) return 5;
        a /= 16;
    }
    // A double word is named by its first register and must start on an even offset: D40003
    // becomes 2 and then double word 1, while D40002 is refused.
    if (IsDwordRow(row)) {
        if (a % 2 != 0) return 5;
        a /= 2;
    }
    *address = a;
    *bit = n.bit;
    return 0;
}

int CheckRowAccess(int row, bool bitAccess, bool separator) {
    const RegInfo& r = g_stRegInfo_TXB_GWY[row];
    // Each kind of access has its own permission column, so a coil word row refuses bit access and
    // a single coil row refuses word access.
    if (bitAccess ? !r.bBitAccess : !r.bWordAccess) return 5;
    if (separator && r.bUnit == 1) return 5;
    return 0;
}

// Returns 0 or an error code. The row is stored before the number is read, so it may be set even
// on failure, whereas address and bit are stored only on success.
int TXB_GW_ED_StringToRegist(std::uint16_t /*flags*/, const char16_t* text, std::size_t len,
                             bool bitAccess, int* row, std::uint64_t* address, std::uint32_t* bit) {
    std::unique_ptr<char16_t[]> copy(new (std::nothrow) char16_t[len + 1]);
    if (!copy) return 7;
    bool separator = false;
    for (std::size_t i = 0; i < len; ++i) {
        const char16_t c = text[i];
        if (IsDigit(c)) {
            copy[i] = c;
        } else if (i == 0 && IsLetter(c)) {
            // Only the first character may be a letter, and it is raised to upper case so that
            // d40001 finds the prefix D4.
            copy[i] = (c >= u'a') ? static_cast<char16_t>(c - 32) : c;
        } else if (bitAccess && !separator && IsModbusSeparator(c)) {
            // Whichever separator was typed becomes a point, so 400001:5 and 400001/5 reach the
            // number splitter as the same text. A second separator falls through to the refusal.
            copy[i] = u'.';
            separator = true;
        } else {
            return 5;
        }
    }
    copy[len] = 0;
    int r = -1;
    for (int k = 0; k < kRegRows && r < 0; ++k)
        if (StartsWith(copy.get(), len, g_stRegInfo_TXB_GWY[k].szModbus)) r = k;
    if (r < 0) return 5;
    const std::size_t plen = TXB_GW_ED_Length(g_stRegInfo_TXB_GWY[r].szModbus);
    // The search always stops at the coil or input word row, since the single-bit row two places
    // further on has the same Modbus prefix. Bit access therefore moves there, and the prefix
    // length stays right.
    if (bitAccess && (r == 0 || r == 1)) r += 2;
    if (int rc = CheckRowAccess(r, bitAccess, separator)) return rc;
    *row = r;
    return TXB_GW_ED_GetAddress(r, copy.get() + plen, bitAccess, 1, address, bit);
}

int TXB_GW_ED_StringToIEC61131(std::uint16_t flags, const char16_t* text, std::size_t len,
                               bool bitAccess, int* row, std::uint64_t* address,
                               std::uint32_t* bit) {
    // The two-character forms stand before the plain colon, so a search that takes the first match
    // does not leave the X behind.
    static const char16_t* const kSeps[] = {u" ", u",", u"-", u".", u"_", u"\\",
                                            u":X", u":x", u":", u";", u"/"};
    std::unique_ptr<char16_t[]> copy(new (std::nothrow) char16_t[len + 1]);
    if (!copy) return 7;
    bool separator = false;
    if (int rc = TXB_GW_ED_CopyIEC(text, len, bitAccess, kSeps, sizeof(kSeps) / sizeof(kSeps[0]),
                                   copy.get(), &separator))
        return rc;
    // The prefix test needs the length of the normalised copy, which can differ from that of the
    // typed text.
    const std::size_t clen = TXB_GW_ED_Length(copy.get());
    int r = -1;
    // Searching from the last row tries %MD and %MW before %M. The other way round, %MW5 would
    // match %M and leave W5 as its number.
    for (int k = kRegRows - 1; k >= 0 && r < 0; --k)
        if (StartsWith(copy.get(), clen, g_stRegInfo_TXB_GWY[k].szIEC)) r = k;
    if (r < 0) return 5;
    const std::size_t plen = TXB_GW_ED_Length(g_stRegInfo_TXB_GWY[r].szIEC);
    // The backward search meets the single coil row first for %M; word access belongs to the coil
    // word row, which has the same prefix.
    if (r == 2 && !bitAccess) r = 0;
    if (int rc = CheckRowAccess(r, bitAccess, separator)) return rc;
    *row = r;
    // Flag 0x10 makes the first address 1 instead of 0. %MW0 is then refused with 6, and %MW1
    // means address 0.
    return TXB_GW_ED_GetAddress(r, copy.get() + plen, bitAccess, (flags & 0x10) ? 1 : 0, address,
                                bit);
}

// Only the five lowest flag bits are defined. The services that take flags test this first, so 8
// wins over the other error codes.
bool ValidFlags(std::uint16_t flags) { return flags < 32; }

std::uint8_t SystemFlag(int row) { return g_stRegInfo_TXB_GWY[row].bSystem; }

const char16_t* TXB_GW_ED_GetDeviceName(std::uint16_t flags, int row) {
    return TXB_GW_ED_RowName(g_stRegInfo_TXB_GWY[row], flags);
}

// Coil and input words print as their first coil or input, double words as their first
// register; the bit number follows on register rows only.
bool PrintedNumber(int row, std::uint32_t address, unsigned /*bit*/, bool bitAccess,
                   TXB_GW_ED_Printed* out) {
    const bool bitWords = row == 0 || row == 1;
    // This undoes the scaling of the parsers but adds no base: coil word 1 gives 16. The product
    // is formed in 64 bits, so a large 32-bit address cannot wrap.
    out->number = std::uint64_t{address} * (bitWords ? 16 : IsDwordRow(row) ? 2 : 1);
    out->bitSuffix = bitAccess && !IsBitRow(row) && !bitWords;
    return true;
}

const TXB_GW_ED_Table kTable = {.row = TXB_GW_GetDeviceType,
                                .geometry = Geometry,
                                .attributes = RowAttributes,
                                .system = SystemFlag,
                                .name = TXB_GW_ED_GetDeviceName,
                                .print = PrintedNumber,
                                .modbus = TXB_GW_ED_StringToRegist,
                                .iec = TXB_GW_ED_StringToIEC61131};

}  // namespace

int TXB_GW_GetDeviceType(std::uint16_t device) {
    return TXB_GW_ED_FindRow(g_stRegInfo_TXB_GWY, device);
}

// ---- setting texts ---------------------------------------------------------------------------

int ED_IsConnectType(std::uint16_t type, std::uint16_t* out) {
    // Type 1 is the one supported connection. Types 2 to 5 return 3 and other values return 2; the
    // output is set to 0 in both cases.
    if (out == nullptr) return 2;
    *out = type == 1 ? 31 : 0;
    if (type == 1) return 0;
    return (type >= 2 && type <= 5) ? 3 : 2;
}

int ED_MaxPortConfigSize(std::uint16_t type, std::uint16_t* out) {
    if (out == nullptr) return 2;
    *out = type == 1 ? sizeof(kDefaultPort) : 0;
    if (type == 1) return 0;
    return (type >= 2 && type <= 5) ? 3 : 2;
}

// The caller's buffer must hold the size that ED_MaxPortConfigSize reports. A refused type still
// leaves an empty, terminated text.
int ED_GetDefaultPortSetting(std::uint16_t type, char16_t* text) {
    if (text == nullptr) return 2;
    if (type == 1) {
        std::memcpy(text, kDefaultPort, sizeof(kDefaultPort));
        return 0;
    }
    text[0] = 0;
    return (type >= 2 && type <= 5) ? 3 : 2;
}

// Line n, counted from 0, is refused with 32 + n. Unknown keys are skipped, the order of the keys
// is free, and a repeated key is checked each time.
int ED_ValidatePortConfig(std::uint16_t type, const char16_t* text) {
    if (type != 1) return (type >= 2 && type <= 5) ? 3 : 2;
    bool seen[kPortKeys] = {};
    const char16_t* cursor = text;
    char16_t line[TXB_GW_ED_LINE_SIZE], key[TXB_GW_ED_LINE_SIZE], value[TXB_GW_ED_LINE_SIZE];
    bool fits = true;
    for (int n = 0; TXB_GW_ED_NextLine(&cursor, line, &fits); ++n) {
        if (!fits || !DecompositionSetting(line, key, value)) return 32 + n;
        const int k = TXB_GW_ED_FindRule(kPortRules, kPortKeys, key);
        if (k < 0) continue;
        if (!TXB_GW_ED_Accepts(kPortRules[k], osUTutoi(value))) return 32 + n;
        seen[k] = true;
    }
    // Every key in the rule list must have appeared at least once, including the two gateway block
    // keys.
    for (bool s : seen)
        if (!s) return 42;
    return 0;
}

int ED_MaxPlcConfigSize(std::uint16_t type, std::uint16_t flags, std::uint16_t* out) {
    if (!ValidFlags(flags)) return 8;
    if (out == nullptr) return 2;
    *out = type == 1 ? sizeof(kDefaultPlc) : 0;
    if (type == 1) return 0;
    return (type >= 2 && type <= 5) ? 3 : 2;
}

int ED_GetDefaultPlcSetting(std::uint16_t type, std::uint16_t flags, char16_t* text) {
    if (!ValidFlags(flags)) return 8;
    if (text == nullptr) return 2;
    if (type == 1) {
        std::memcpy(text, kDefaultPlc, sizeof(kDefaultPlc));
        return 0;
    }
    text[0] = 0;
    return (type >= 2 && type <= 5) ? 3 : 2;
}

int ED_ValidatePlcConfig(std::uint16_t type, std::uint16_t flags, const char16_t* text) {
    if (!ValidFlags(flags)) return 8;
    if (type != 1) return (type >= 2 && type <= 5) ? 3 : 2;
    if (text == nullptr) return 2;
    // This is the count in force until a CustomCnt line is read, so that line must precede the
    // Custom lines it is meant to govern.
    int customCount = 4;
    int valid = 0;
    const char16_t* cursor = text;
    char16_t line[TXB_GW_ED_LINE_SIZE], key[TXB_GW_ED_LINE_SIZE], value[TXB_GW_ED_LINE_SIZE];
    bool fits = true;
    for (int n = 0; TXB_GW_ED_NextLine(&cursor, line, &fits); ++n) {
        // A valid text has exactly the default's lines; a further one has no flag to set.
        if (n >= kPlcLines || !fits || !DecompositionSetting(line, key, value)) return 16 + n;
        const int k = TXB_GW_ED_FindRule(kPlcRules, sizeof(kPlcRules) / sizeof(kPlcRules[0]), key);
        if (k >= 0) {
            const int v = osUTutoi(value);
            if (!TXB_GW_ED_Accepts(kPlcRules[k], v)) return 16 + n;
            if (TXB_GW_ED_Equal(key, u"CustomCnt")) customCount = v;
        } else if (IsCustomKey(key)) {
            // The count goes in by address, so the check can change it from one Custom line to the
            // next.
            if (!TXB_GW_ValidateCustomConfig(value, &customCount)) return 16 + n;
        }
        ++valid;
    }
    // A text that ends early has passed each line it holds but falls short of 28, and gets 26.
    return valid == kPlcLines ? 0 : 26;
}

TXB_GW_ED_IDENTITY_SERVICES(0x00270000, 0x010E0600, 0x010A0000, kAttestation)

// ---- device addresses ------------------------------------------------------------------------

TXB_GW_ED_ITEM_SERVICES(kTable)

}  // namespace txb_gwy
