// Editor-service helpers compiled into both Modbus plug-ins: reading setting texts line by
// line, the gateway's custom-range grammar, and the address services themselves, run over the
// device table and parsers a plug-in hands in. Each plug-in gets its own copy; nothing here
// keeps state.
#pragma once

#include <cstddef>
#include <cstdint>

#include "platform/drvfw/driver.h"

// A setting line is worked on in a buffer of this many wide characters, so it holds at most
// one less.
inline constexpr std::size_t TXB_GW_ED_LINE_SIZE = 100;

std::size_t TXB_GW_ED_Length(const char16_t* text);
bool TXB_GW_ED_Equal(const char16_t* a, const char16_t* b);
// Copies a zero-terminated text of at most size - 1 characters; false (and an empty out) when
// it does not fit.
bool TXB_GW_ED_Copy(char16_t* out, std::size_t size, const char16_t* text);

// Walks a setting text's lines, separated by "\r\n". Each call copies the next line into
// line[TXB_GW_ED_LINE_SIZE] and advances *cursor; false once the text is done. *fits is false
// for a line of more than TXB_GW_ED_LINE_SIZE - 1 characters (line then holds its start).
bool TXB_GW_ED_NextLine(const char16_t** cursor, char16_t* line, bool* fits);

// Splits "key=value" at the first "=" into key and value (each TXB_GW_ED_LINE_SIZE wide);
// 1, or 0 when the line holds no "=".
int DecompositionSetting(const char16_t* line, char16_t* key, char16_t* value);

// Checks one Custom line's value against the custom-range grammar while *customCount is above
// 0 (a valid range lowers it by 1), and against the dash line once it is 0.
bool TXB_GW_ValidateCustomConfig(const char16_t* value, int* customCount);

// The digits behind an address prefix: a word part and, when asked for, a bit number after
// the "." or in the last two digits. overflow: a part has more value than 32 bits hold.
struct TXB_GW_ED_Number {
    std::uint64_t word;
    std::uint32_t bit;
    bool overflow;
};
// text: digits with at most one "."; splitBit: the text carries a bit number. 0 or 5.
int TXB_GW_ED_SplitNumber(const char16_t* text, bool splitBit, TXB_GW_ED_Number* out);

// Copies an IEC address text for parsing: digits, "%" and letters (upper-cased); with bit
// access one separator of seps (tried in order, each a zero-terminated text) becomes "." and
// must be followed by more text. out holds len + 1 characters. 0 or 5; *separator tells
// whether one was found.
int TXB_GW_ED_CopyIEC(const char16_t* text, std::size_t len, bool bitAccess,
                      const char16_t* const* seps, std::size_t sepCount, char16_t* out,
                      bool* separator);

// Appends prefix and number (at least five digits) to out[ED size], optionally followed by sep
// and a two-digit bit number. false when it does not fit (out is then empty).
bool TXB_GW_ED_PrintAddress(char16_t* out, std::size_t size, const char16_t* prefix,
                            std::uint64_t number, const char16_t* sep, unsigned bit);

// A setting key with the values its validator accepts: one of a list (set, count in max), a
// range min to max, or anything (min TXB_GW_ED_PRESENT: the line only has to be there).
struct TXB_GW_ED_KeyRule {
    const char16_t* key;
    int min;
    int max;
    const int* set;
};
inline constexpr int TXB_GW_ED_PRESENT = -1;
bool TXB_GW_ED_Accepts(const TXB_GW_ED_KeyRule& rule, int value);
// The rule's index, or -1 for a key not in rules.
int TXB_GW_ED_FindRule(const TXB_GW_ED_KeyRule* rules, int count, const char16_t* key);

// What the item arithmetic needs of a device-table row.
struct TXB_GW_ED_Geometry {
    std::uint32_t max;          // highest address
    std::uint8_t bitsPerAddress; // 1 on rows of single bits, 16 on word rows, 32 on double words
    std::uint8_t defaultAccess;
    bool bitAccess;             // bit access allowed
    bool wordAccess;            // word-based access allowed (never word access on double words)
    std::uint16_t device;       // the row's device code
};

// One of a plug-in's address grammars: the row, address (in the row's unit) and bit number
// of the len characters of text, or the code of the editor services.
using TXB_GW_ED_Parser = int (*)(std::uint16_t flags, const char16_t* text, std::size_t len,
                                 bool bitAccess, int* row, std::uint64_t* address,
                                 std::uint32_t* bit);

// How an item prints: the number behind the prefix before the numbering base is added, and
// whether a separator and the bit number follow it.
struct TXB_GW_ED_Printed {
    std::uint64_t number;
    bool bitSuffix;
};

// How a plug-in's device table and address grammars answer the editor services: the row of a
// device code (-1 for none), its geometry, the attribute word of an item built on it (without
// a bit number), its system-item flag, its prefix in the flag's syntax (nullptr where it has
// none), how an item of it prints (false for an item that has no text), and the parsers of
// Modbus numbers and of IEC names (flag 0x02).
struct TXB_GW_ED_Table {
    int (*row)(std::uint16_t device);
    TXB_GW_ED_Geometry (*geometry)(int row);
    std::uint16_t (*attributes)(std::uint16_t flags, int row);
    std::uint8_t (*system)(int row);
    const char16_t* (*name)(std::uint16_t flags, int row);
    bool (*print)(int row, std::uint32_t address, unsigned bit, bool bitAccess,
                  TXB_GW_ED_Printed* out);
    TXB_GW_ED_Parser modbus;
    TXB_GW_ED_Parser iec;
};

// The row of a device code in a plug-in's device table, -1 for a code the table does not have.
template <class Row, int N>
int TXB_GW_ED_FindRow(const Row (&rows)[N], std::uint16_t device) {
    for (int i = 0; i < N; ++i)
        if (rows[i].wDevice == device) return i;
    return -1;
}
// A device-table row's prefix in the flag's syntax (IEC names with 0x02), nullptr where the row
// has none.
template <class Row>
const char16_t* TXB_GW_ED_RowName(const Row& row, std::uint16_t flags) {
    const char16_t* name = (flags & 0x02) ? row.szIEC : row.szModbus;
    return name[0] == 0 ? nullptr : name;
}

// Address text to item: the table's parser for the flag's syntax, then the item its row,
// address and bit number give (6 for an address beyond the row, 5 for a bit number without
// bit access or beyond the row's last bit).
int TXB_GW_ED_StringToItem(const TXB_GW_ED_Table& t, std::uint16_t flags, bool bitAccess,
                           const char16_t* text, TdaAT_Item* item);
// Item to address text: 4 for an item beyond its row or without a text in the flag's syntax,
// 5 when the text does not fit ED_ADDRESS_TEXT_LEN characters. text is cleared first.
int TXB_GW_ED_ItemToString(const TXB_GW_ED_Table& t, std::uint16_t flags, bool bitAccess,
                           const TdaAT_Item* item, char16_t* text);

// The first and last item, the item offset units of the access size away and the distance
// between two items, over a plug-in's table, with the codes of the editor services.
int TXB_GW_ED_FirstItem(const TXB_GW_ED_Table& t, std::uint16_t flags, std::uint8_t access,
                        const TdaAT_Item* item, TdaAT_Item* out);
int TXB_GW_ED_LastItem(const TXB_GW_ED_Table& t, std::uint16_t flags, std::uint8_t access,
                       const TdaAT_Item* item, TdaAT_Item* out);
int TXB_GW_ED_OffsetItem(const TXB_GW_ED_Table& t, std::uint16_t flags, std::uint8_t access,
                         const TdaAT_Item* item, std::int32_t offset, TdaAT_Item* out);
int TXB_GW_ED_CompareItems(const TXB_GW_ED_Table& t, std::uint16_t flags, std::uint8_t access,
                           const TdaAT_Item* a, const TdaAT_Item* b, std::int64_t* out);
int TXB_GW_ED_Header(const TXB_GW_ED_Table& t, std::uint16_t flags, std::uint16_t device,
                     TdaAT_Header* out);
int TXB_GW_ED_IsSystem(const TXB_GW_ED_Table& t, std::uint16_t flags, const TdaAT_Item* item);
// The first coil (kind 1) or holding register (kinds 0 and 2): "0" and "4" in Modbus numbers,
// "%M" and "%MW" in IEC names (flag 0x02), the same in both plug-ins.
int TXB_GW_ED_DefaultAddress(std::uint16_t flags, int kind, char16_t* text);

// Defines, in a plug-in's namespace, the item services that only differ by the plug-in's
// table: address text both ways, first, last, offset, same device, compare, access size,
// header, system item and the default address text.
#define TXB_GW_ED_ITEM_SERVICES(table)                                                          \
    int ED_StringToDeviceItem(std::uint16_t f, bool b, const char16_t* s, TdaAT_Item* i) {      \
        return TXB_GW_ED_StringToItem(table, f, b, s, i);                                       \
    }                                                                                           \
    int ED_DeviceItemToString(std::uint16_t f, bool b, const TdaAT_Item* i, char16_t* s) {      \
        return TXB_GW_ED_ItemToString(table, f, b, i, s);                                       \
    }                                                                                           \
    int ED_GetFirstAddress(std::uint16_t f, std::uint8_t a, const TdaAT_Item* i, TdaAT_Item* o) { \
        return TXB_GW_ED_FirstItem(table, f, a, i, o);                                          \
    }                                                                                           \
    int ED_GetLastAddress(std::uint16_t f, std::uint8_t a, const TdaAT_Item* i, TdaAT_Item* o) {  \
        return TXB_GW_ED_LastItem(table, f, a, i, o);                                           \
    }                                                                                           \
    int ED_GetDeviceItemFromOffset(std::uint16_t f, std::uint8_t a, const TdaAT_Item* i,        \
                                   std::int32_t d, TdaAT_Item* o) {                             \
        return TXB_GW_ED_OffsetItem(table, f, a, i, d, o);                                      \
    }                                                                                           \
    int ED_IsSameDevice(std::uint16_t f, const TdaAT_Item* a, const TdaAT_Item* b, bool* o) {   \
        return TXB_GW_ED_IsSameDevice(f, a, b, o);                                              \
    }                                                                                           \
    int ED_CompareDeviceItem(std::uint16_t f, std::uint8_t a, const TdaAT_Item* x,              \
                             const TdaAT_Item* y, std::int64_t* o) {                            \
        return TXB_GW_ED_CompareItems(table, f, a, x, y, o);                                    \
    }                                                                                           \
    int ED_GetDeviceAccessSize(const TdaAT_Item* i, std::uint8_t* o) {                          \
        return TXB_GW_ED_AccessSize(i, o);                                                      \
    }                                                                                           \
    int ED_GetDeviceItemHeader(std::uint16_t f, std::uint16_t d, TdaAT_Header* o) {             \
        return TXB_GW_ED_Header(table, f, d, o);                                                \
    }                                                                                           \
    int ED_IsSystemDeviceItem(std::uint16_t f, const TdaAT_Item* i) {                           \
        return TXB_GW_ED_IsSystem(table, f, i);                                                 \
    }                                                                                           \
    int ED_GetDefaultAddressString(std::uint16_t f, int k, char16_t* s) {                       \
        return TXB_GW_ED_DefaultAddress(f, k, s);                                               \
    }

// The services both plug-ins answer alike: a code or version word, the vendor name, the
// attestation text (its 8-character constant copied into a cleared 17-byte buffer) and the
// item size.
int TXB_GW_ED_Word(std::uint32_t* out, std::uint32_t value);
int TXB_GW_ED_VenderName(char16_t* text);
int TXB_GW_ED_Attestation(char* key, const char* constant);
int TXB_GW_ED_ItemSize(std::uint16_t* out);
// Items are of the same device when their device codes are equal.
int TXB_GW_ED_IsSameDevice(std::uint16_t flags, const TdaAT_Item* a, const TdaAT_Item* b, bool* out);
int TXB_GW_ED_AccessSize(const TdaAT_Item* item, std::uint8_t* out);

// Defines, in a plug-in's namespace, the services that give its codes and versions, the
// vendor name, its attestation text and the item size.
#define TXB_GW_ED_IDENTITY_SERVICES(plcCode, runtimeVersion, productVersion, attestation)        \
    int ED_GetPlcCode(std::uint32_t* out) { return TXB_GW_ED_Word(out, plcCode); }              \
    int ED_GetRuntimeVersion(std::uint32_t* out) { return TXB_GW_ED_Word(out, runtimeVersion); } \
    int ED_GetProductVersion(std::uint32_t* out) { return TXB_GW_ED_Word(out, productVersion); } \
    int ED_GetVenderName(char16_t* text) { return TXB_GW_ED_VenderName(text); }                 \
    int ED_GetAttestationKey(char* key) { return TXB_GW_ED_Attestation(key, attestation); }     \
    int ED_DeviceItemSize(std::uint16_t* out) { return TXB_GW_ED_ItemSize(out); }

// Declares, in a plug-in's namespace, the editor services that its source defines (the setting
// texts by hand, the rest through TXB_GW_ED_IDENTITY_SERVICES and TXB_GW_ED_ITEM_SERVICES).
#define TXB_GW_ED_DECLARE_SERVICES()                                                             \
    int ED_IsConnectType(std::uint16_t type, std::uint16_t* out);                               \
    int ED_MaxPortConfigSize(std::uint16_t type, std::uint16_t* out);                           \
    int ED_GetDefaultPortSetting(std::uint16_t type, char16_t* text);                           \
    int ED_ValidatePortConfig(std::uint16_t type, const char16_t* text);                        \
    int ED_MaxPlcConfigSize(std::uint16_t type, std::uint16_t flags, std::uint16_t* out);       \
    int ED_GetDefaultPlcSetting(std::uint16_t type, std::uint16_t flags, char16_t* text);       \
    int ED_ValidatePlcConfig(std::uint16_t type, std::uint16_t flags, const char16_t* text);    \
    int ED_GetPlcCode(std::uint32_t* out);                                                      \
    int ED_GetRuntimeVersion(std::uint32_t* out);                                               \
    int ED_GetProductVersion(std::uint32_t* out);                                               \
    int ED_GetVenderName(char16_t* text);                                                       \
    int ED_GetAttestationKey(char* key);                                                        \
    int ED_DeviceItemSize(std::uint16_t* out);                                                  \
    int ED_StringToDeviceItem(std::uint16_t flags, bool bitAccess, const char16_t* text,        \
                              TdaAT_Item* item);                                                \
    int ED_DeviceItemToString(std::uint16_t flags, bool bitAccess, const TdaAT_Item* item,      \
                              char16_t* text);                                                  \
    int ED_GetDeviceItemFromOffset(std::uint16_t flags, std::uint8_t access,                    \
                                   const TdaAT_Item* item, std::int32_t offset, TdaAT_Item* out); \
    int ED_GetFirstAddress(std::uint16_t flags, std::uint8_t access, const TdaAT_Item* item,    \
                           TdaAT_Item* out);                                                    \
    int ED_GetLastAddress(std::uint16_t flags, std::uint8_t access, const TdaAT_Item* item,     \
                          TdaAT_Item* out);                                                     \
    int ED_IsSameDevice(std::uint16_t flags, const TdaAT_Item* a, const TdaAT_Item* b,          \
                        bool* out);                                                             \
    /* The distance from b to a in units of the access size; 4 when the two cannot be        */ \
    /* compared.                                                                             */ \
    int ED_CompareDeviceItem(std::uint16_t flags, std::uint8_t access, const TdaAT_Item* a,     \
                             const TdaAT_Item* b, std::int64_t* out);                           \
    int ED_GetDeviceAccessSize(const TdaAT_Item* item, std::uint8_t* out);                      \
    int ED_GetDeviceItemHeader(std::uint16_t flags, std::uint16_t device, TdaAT_Header* out);   \
    int ED_IsSystemDeviceItem(std::uint16_t flags, const TdaAT_Item* item);                     \
    int ED_GetDefaultAddressString(std::uint16_t flags, int kind, char16_t* text);

// The overrides of the framework's editor services, each passing its arguments on to the
// function of the same name in namespace ns; a plug-in's driver class takes them in through a
// template of its own (TXB_GWY_EditorServices, TXB_RESP_EditorServices).
#define TXB_GW_ED_FORWARD(ns)                                                                   \
    int ED_IsConnectType(std::uint16_t t, std::uint16_t* o) override {                          \
        return ns::ED_IsConnectType(t, o);                                                      \
    }                                                                                           \
    int ED_MaxPortConfigSize(std::uint16_t t, std::uint16_t* o) override {                      \
        return ns::ED_MaxPortConfigSize(t, o);                                                  \
    }                                                                                           \
    int ED_GetDefaultPortSetting(std::uint16_t t, char16_t* s) override {                       \
        return ns::ED_GetDefaultPortSetting(t, s);                                              \
    }                                                                                           \
    int ED_ValidatePortConfig(std::uint16_t t, const char16_t* s) override {                    \
        return ns::ED_ValidatePortConfig(t, s);                                                 \
    }                                                                                           \
    int ED_MaxPlcConfigSize(std::uint16_t t, std::uint16_t f, std::uint16_t* o) override {      \
        return ns::ED_MaxPlcConfigSize(t, f, o);                                                \
    }                                                                                           \
    int ED_GetDefaultPlcSetting(std::uint16_t t, std::uint16_t f, char16_t* s) override {       \
        return ns::ED_GetDefaultPlcSetting(t, f, s);                                            \
    }                                                                                           \
    int ED_ValidatePlcConfig(std::uint16_t t, std::uint16_t f, const char16_t* s) override {    \
        return ns::ED_ValidatePlcConfig(t, f, s);                                               \
    }                                                                                           \
    int ED_GetPlcCode(std::uint32_t* o) override { return ns::ED_GetPlcCode(o); }               \
    int ED_GetRuntimeVersion(std::uint32_t* o) override { return ns::ED_GetRuntimeVersion(o); } \
    int ED_GetProductVersion(std::uint32_t* o) override { return ns::ED_GetProductVersion(o); } \
    int ED_GetVenderName(char16_t* s) override { return ns::ED_GetVenderName(s); }              \
    int ED_GetAttestationKey(char* k) override { return ns::ED_GetAttestationKey(k); }          \
    int ED_DeviceItemSize(std::uint16_t* o) override { return ns::ED_DeviceItemSize(o); }       \
    int ED_StringToDeviceItem(std::uint16_t f, bool b, const char16_t* s, TdaAT_Item* i)        \
        override {                                                                              \
        return ns::ED_StringToDeviceItem(f, b, s, i);                                           \
    }                                                                                           \
    int ED_DeviceItemToString(std::uint16_t f, bool b, const TdaAT_Item* i, char16_t* s)        \
        override {                                                                              \
        return ns::ED_DeviceItemToString(f, b, i, s);                                           \
    }                                                                                           \
    int ED_GetDeviceItemFromOffset(std::uint16_t f, std::uint8_t a, const TdaAT_Item* i,        \
                                   std::int32_t d, TdaAT_Item* o) override {                    \
        return ns::ED_GetDeviceItemFromOffset(f, a, i, d, o);                                   \
    }                                                                                           \
    int ED_GetFirstAddress(std::uint16_t f, std::uint8_t a, const TdaAT_Item* i, TdaAT_Item* o) \
        override {                                                                              \
        return ns::ED_GetFirstAddress(f, a, i, o);                                              \
    }                                                                                           \
    int ED_GetLastAddress(std::uint16_t f, std::uint8_t a, const TdaAT_Item* i, TdaAT_Item* o)  \
        override {                                                                              \
        return ns::ED_GetLastAddress(f, a, i, o);                                               \
    }                                                                                           \
    int ED_IsSameDevice(std::uint16_t f, const TdaAT_Item* a, const TdaAT_Item* b, bool* o)     \
        override {                                                                              \
        return ns::ED_IsSameDevice(f, a, b, o);                                                 \
    }                                                                                           \
    int ED_CompareDeviceItem(std::uint16_t f, std::uint8_t a, const TdaAT_Item* x,              \
                             const TdaAT_Item* y, std::int64_t* o) override {                   \
        return ns::ED_CompareDeviceItem(f, a, x, y, o);                                         \
    }                                                                                           \
    int ED_GetDeviceAccessSize(const TdaAT_Item* i, std::uint8_t* o) override {                 \
        return ns::ED_GetDeviceAccessSize(i, o);                                                \
    }                                                                                           \
    int ED_GetDeviceItemHeader(std::uint16_t f, std::uint16_t d, TdaAT_Header* o) override {    \
        return ns::ED_GetDeviceItemHeader(f, d, o);                                             \
    }                                                                                           \
    int ED_IsSystemDeviceItem(std::uint16_t f, const TdaAT_Item* i) override {                  \
        return ns::ED_IsSystemDeviceItem(f, i);                                                 \
    }                                                                                           \
    int ED_GetDefaultAddressString(std::uint16_t f, int k, char16_t* s) override {              \
        return ns::ED_GetDefaultAddressString(f, k, s);                                         \
    }
