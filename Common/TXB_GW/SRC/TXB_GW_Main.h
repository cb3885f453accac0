// The Modbus master's protocol code of the gateway plug-in: device types, the per-node address
// ranges with their function codes and block sizes, how reads are cut into blocks over custom
// ranges, the request builders for RTU and ASCII, the reply checks of both framings and the
// conversion of reply data into item words. Everything here works on plain records, so that
// the driver class, the unit tests and the fuzz target share one copy of it.
#pragma once

#include <cstdint>

#include "Common/TXB_GW/SRC/TXB_GW_Shared.h"
#include "platform/drvfw/driver.h"
#include "platform/drvfw/scan.h"

namespace txb_gw {

// Device types of the items the framework hands over; kDevNone for any other device code.
enum : int {
    kDevCoilWords = 0,     // 0x80: 16 coils as one word
    kDevInputWords = 1,    // 0x81
    kDevCoils = 2,         // 0x90: one coil
    kDevInputs = 3,        // 0x91
    kDevInputRegs = 4,     // 0x01
    kDevHoldingRegs = 5,   // 0x00
    kDevInputDwords = 6,   // 0x02: a 32-bit value in two input registers
    kDevHoldingDwords = 7, // 0x03
    kDevNone = 8,
};

int GetDeviceType(std::uint16_t deviceCode);
// Modbus units (coils, inputs or registers) per item unit: 16, 1 or 2.
std::uint32_t ModbusUnitsPerItem(int type);
// Highest item address of a type (0 for kDevNone).
std::uint32_t HighestItemAddress(int type);
// 16-bit words one item unit takes in a data buffer (2 for the 32-bit types, low word first).
std::uint32_t WordsPerItem(int type);

constexpr int kMaxRanges = 20;

struct CUSTOM_CFG_MODBUS {
    std::uint8_t bReadFc;      // 0: not readable
    std::uint8_t bWriteFc;     // 0: not writable
    std::uint16_t wDevice;     // 0x80, 0x81, 0x00 or 0x01
    std::uint16_t wStart;      // first Modbus address
    std::uint16_t wReadSize;   // Modbus units
    std::uint16_t wWriteSize;
    std::uint32_t dwLength;    // Modbus addresses in the range
};

struct PLC_INFO_MODBUS {
    std::uint8_t bModel;       // bit value 2: coils and holding registers only; 4: high register first
    std::uint8_t bSlvAddr;
    std::uint8_t bAdjust;
    std::uint8_t bRangeCount;
    std::uint16_t wAdjustLen;
    CUSTOM_CFG_MODBUS cfg[kMaxRanges];
};

struct PORT_INFO_MODBUS {
    std::uint16_t wTxWait;     // ms of silence before an RTU request
    std::uint8_t bMode;        // 1: Modbus ASCII, else RTU
};

enum : std::uint8_t { kModelNoInputs = 2, kModelHighFirst = 4 };

// The default table (Adjust 0) from the AdjustLen, which is clamped to 6-254 first.
void BuildDefaultTable(PLC_INFO_MODBUS* plc);
// One Custom text "DDDD,SSSSS,text,LLLLL,RF,RSIZ,WF,WSIZ"; false when malformed (an empty field,
// a missing ",", a field longer than 8 characters).
bool ParseCustomText(const char* text, CUSTOM_CFG_MODBUS* out);

// The index of the item's range, or -1.
int MatchCustomCfg(const PLC_INFO_MODBUS& plc, const TdaAT_Item& item);
// Read / write size and range length of the item's range in item units, -1 without a range.
// Sizes are capped at what one Modbus request can carry for the range's function code.
std::int32_t BlockReadSize(const PLC_INFO_MODBUS& plc, const TdaAT_Item& item);
std::int32_t BlockWriteSize(const PLC_INFO_MODBUS& plc, const TdaAT_Item& item);
std::int32_t RangeLength(const PLC_INFO_MODBUS& plc, const TdaAT_Item& item);
// Block checks: -1 no range, 0 not readable / writable, -2 spans ranges that do not join, 1 ok;
// with count 0 the largest block that may start at the item.
std::int32_t ValidateReadConfig(const PLC_INFO_MODBUS& plc, const TdaAT_Item& item, std::uint32_t count);
std::int32_t ValidateWriteConfig(const PLC_INFO_MODBUS& plc, const TdaAT_Item& item, std::uint32_t count);
std::int32_t GetBlockMax(const PLC_INFO_MODBUS& plc, const TdaAT_Item& item);
std::int32_t GetBlockWriteMax(const PLC_INFO_MODBUS& plc, const TdaAT_Item& item);
std::int32_t GetBlockGap(const TdaAT_Item& item, std::int32_t blockMax);

// ---- read blocks over custom ranges (Adjust set) ------------------------------------------

// What the read packing asks of the driver: its block limits for a node (the gateway's cap
// included) and its item arithmetic with the node's PLC flag word.
class ReadPackingOps {
public:
    virtual std::int32_t BlockMax(const TdaAT_Item& item) = 0;
    virtual std::int32_t BlockGap(const TdaAT_Item& item) = 0;
    // *d: how far item lies after start, in units of start's access size; non-zero when the
    // two cannot be compared.
    virtual int Distance(const TdaAT_Item& item, const TdaAT_Item& start, std::int64_t* d) = 0;
    // The item offset units on in its own access size; non-zero when that leaves the device.
    virtual int Offset(const TdaAT_Item& item, std::int32_t offset, TdaAT_Item* out) = 0;

protected:
    ~ReadPackingOps() = default;
};

// What one packing call came to: a refusal of entry `entry` (whose item is `item`), a block
// of `length` units from `item`, or neither (nothing left of the asked kind).
struct ReadBlock {
    int refusal;            // 0, 128 not readable, 130 outside every range, 131 spans ranges
    bool found;
    std::uint32_t entry;
    TdaAT_Item item;
    std::uint32_t length;
};

// Whether the nearest earlier entry with a count (at its last unit) or the nearest later one
// (at its first) lies in entry i's range.
bool SameDevice(const PLC_INFO_MODBUS& plc, ReadPackingOps& ops, const DRV_ST_ITEM_MAP* map,
                std::uint32_t n, std::uint32_t i);
// The next read block of the map for a read kind (READ_KIND_*). Entries are visited in order;
// the map's counts and items are left at what remains to be read, and a refused entry is
// used up.
ReadBlock PackReadBlock(const PLC_INFO_MODBUS& plc, ReadPackingOps& ops, DRV_ST_ITEM_MAP* map,
                        std::uint32_t n, int kind);

// A request being built: the buffer and its capacity, the length and the expected reply length.
struct Request {
    std::uint8_t* buf;
    std::uint16_t cap;
    std::uint16_t len;
    std::int16_t expect;
};

// RTU frames (CRC appended). false, and nothing usable in req, when the frame cannot be built.
bool BuildReadCmd(const PLC_INFO_MODBUS& plc, const TdaAT_Item& item, std::uint32_t count, Request* req);
bool BuildWriteCmd(const PLC_INFO_MODBUS& plc, const TdaAT_Item& item, std::uint32_t count,
                   const std::uint16_t* data, Request* req);
bool BuildBitWriteCmd(const PLC_INFO_MODBUS& plc, const TdaAT_Item& item, std::uint32_t count,
                      const std::uint16_t* data, Request* req);
// Turns a built RTU frame into its Modbus ASCII form in place.
bool MakeAsciiPacket(Request* req);

std::uint8_t CalculateLRC(const std::uint8_t* bytes, std::uint16_t length);

enum class Verdict { Wait, Ok, Checksum, Illegal, Exception };
struct ReplyCheck {
    Verdict verdict;
    std::uint16_t length;      // Ok: the reply length
    std::uint8_t exception;    // Exception: the exception code
};

// Checks what has arrived so far against the request. rx is the receive buffer, *count the
// bytes in it (set to the reply length, or to 0 after a failure). ASCII replies are decoded in
// place, so that the reply frame starts the buffer in both framings.
ReplyCheck CheckRtuReply(const std::uint8_t* request, std::uint16_t requestLen, std::int16_t expect,
                         std::uint8_t slave, std::uint8_t* rx, std::uint16_t* count);
ReplyCheck CheckAsciiReply(const std::uint8_t* request, std::uint16_t requestLen, std::int16_t* expect,
                           std::uint8_t slave, std::uint8_t* rx, std::uint16_t* count);

// Reply data (after slave address, function code and byte count) into count item units of
// out (WordsPerItem words each). false for kDevNone or a reply too short for the count.
bool ReplyToItemData(const PLC_INFO_MODBUS& plc, const TdaAT_Item& item, std::uint32_t count,
                     const std::uint8_t* reply, std::uint16_t replyLen, std::uint16_t* out);

// Access properties of an item for an access size (0 default, 1 bit, 2 byte, 3 word, 4 32-bit,
// 5 64-bit): 0 with *count units from the item to the end of its device, 8 (with *count) for a
// device that cannot be written at all, 1 no such device, 2 address or bit out of range,
// 4 access size not supported.
int GetDeviceItemProperty(const TdaAT_Item& item, int accessSize, std::uint32_t* count);
// Whether the item's device takes writes of that access size (1 bit, 3 word, 4 32-bit).
int IsSupportAccessSizeWrite(const TdaAT_Item& item, int accessSize);

// Completeness of a frame in the port's framing (gateway queries and replies).
bool FrameComplete(bool ascii, const std::uint8_t* bytes, std::uint16_t length);

}  // namespace txb_gw
