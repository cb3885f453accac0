// The Modbus master's protocol code: address ranges and block limits, request frames in RTU and
// ASCII, reply checks and reply data. A reply is stored only when it comes from the node's slave
// address, answers the request's function code and, for reads, carries the byte count the
// request asked for; everything else is an illegal response.
#include "Common/TXB_GW/SRC/TXB_GW_Main.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

namespace txb_gw {

namespace {

// The position in this table is the device type itself: GetDeviceType returns the index, so the
// order has to match the kDev enum. A code inserted in the middle would shift every type behind
// it.
constexpr std::uint16_t kDeviceCodes[8] = {0x80, 0x81, 0x90, 0x91, 0x01, 0x00, 0x02, 0x03};

// The device of the range table an item type is looked up in.
std::uint16_t RangeDevice(int type) {
    // Word and bit items of the same Modbus area share one row of the range table, as do single
    // and 32-bit registers, so a range configured for 0x80 serves both coils and coil words. The
    // default value matches no row, because the default table uses four known codes and
    // ParseCustomText masks the device to 8 bits.
    switch (type) {
    case kDevCoilWords: case kDevCoils: return 0x80;
    case kDevInputWords: case kDevInputs: return 0x81;
    case kDevInputRegs: case kDevInputDwords: return 0x01;
    case kDevHoldingRegs: case kDevHoldingDwords: return 0x00;
    default: return 0xFFFF;
    }
}

// Ranges are kept in Modbus addresses while items count in their own units, so every range
// comparison goes through this conversion. Coil word 2 starts at coil 32, and 32-bit item 10
// starts at register 20.
std::uint32_t ModbusAddress(const TdaAT_Item& item, int type) {
    return ItemAddress(item) * ModbusUnitsPerItem(type);
}

// Largest quantity one request of this function code may carry.
std::uint32_t ReadCap(std::uint8_t fc) {
    // These are the quantity limits of the Modbus protocol. For any other function code the cap is
    // the largest 16-bit value, which leaves the configured size of the range as the only limit.
    if (fc == 1 || fc == 2) return 2000;
    if (fc == 3 || fc == 4) return 125;
    return 0xFFFF;
}
std::uint32_t WriteCap(std::uint8_t fc) {
    if (fc == 15) return 1968;
    if (fc == 16) return 123;
    return 0xFFFF;
}

// Modbus sends addresses, quantities and register values high byte first. Bits above the lower 16
// are dropped, so callers check the range beforehand where a value could be larger.
void Put16(std::uint8_t* p, std::uint32_t v) {
    p[0] = static_cast<std::uint8_t>(v >> 8);
    p[1] = static_cast<std::uint8_t>(v);
}

// Expects len to cover the finished frame without its CRC, and adds two bytes to it. The high byte
// of the CRC function's result goes out first; CheckRtuReply and FrameComplete compare in the same
// order, so the three have to change together.
bool AttachFooter(Request* req) {
    if (req->len + 2 > req->cap) return false;
    std::uint16_t crc = TXB_GW_CalculateModbusCRC16(req->buf, req->len);
    req->buf[req->len] = static_cast<std::uint8_t>(crc >> 8);
    req->buf[req->len + 1] = static_cast<std::uint8_t>(crc);
    req->len = static_cast<std::uint16_t>(req->len + 2);
    return true;
}

int HexValue(std::uint8_t c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    return -1;
}

bool IsReadFc(std::uint8_t fc) { return fc >= 1 && fc <= 4; }

// The identity checks every reply passes before it counts: the node's slave address and the
// request's function code (exception replies were told apart before).
bool IdentityOk(const std::uint8_t* frame, std::uint8_t slave, std::uint8_t q) {
    // The request's function code is passed in as q, so a reply to some other command is refused
    // even if its checksum is right.
    return frame[0] == slave && frame[1] == q;
}

}  // namespace

int GetDeviceType(std::uint16_t code) {
    for (int i = 0; i < 8; ++i)
        if (kDeviceCodes[i] == code) return i;
    return kDevNone;
}

std::uint32_t ModbusUnitsPerItem(int type) {
    // HighestItemAddress has to stay consistent with these factors: the last coil word 4095 covers
    // coils 65520 to 65535, and the last 32-bit item 32767 covers registers 65534 and 65535.
    if (type == kDevCoilWords || type == kDevInputWords) return 16;
    if (type == kDevInputDwords || type == kDevHoldingDwords) return 2;
    return 1;
}

std::uint32_t HighestItemAddress(int type) {
    if (type == kDevCoilWords || type == kDevInputWords) return 4095;
    if (type == kDevInputDwords || type == kDevHoldingDwords) return 32767;
    return type == kDevNone ? 0 : 65535;
}

std::uint32_t WordsPerItem(int type) {
    return type == kDevInputDwords || type == kDevHoldingDwords ? 2 : 1;
}

// ---- address ranges ----------------------------------------------------------------------------

void BuildDefaultTable(PLC_INFO_MODBUS* plc) {
    // The clamp comes first because the sizes below rest on it: length 6 gives 1 register and 16
    // coils per read, length 254 gives 125 registers and 2000 coils, which are exactly the
    // protocol's read limits. Without the lower bound the subtraction could go below zero.
    plc->wAdjustLen = std::clamp<std::uint16_t>(plc->wAdjustLen, 6, 254);
    const std::uint16_t r = static_cast<std::uint16_t>((plc->wAdjustLen - 4) / 2);
    const std::uint16_t b = static_cast<std::uint16_t>(16 * r);
    std::memset(plc->cfg, 0, sizeof plc->cfg);
    // Each row covers all 65536 Modbus addresses of its device. Write sizes are further limited to
    // 800 coils and 100 registers; the input rows have write size 0, and that size is what makes
    // ValidateWriteConfig report them as not writable.
    plc->cfg[0] = {1, 15, 0x80, 0, b, std::min<std::uint16_t>(b, 800), 65536};
    plc->cfg[1] = {3, 16, 0x00, 0, r, std::min<std::uint16_t>(r, 100), 65536};
    plc->cfg[2] = {2, 0, 0x81, 0, b, 0, 65536};
    plc->cfg[3] = {4, 0, 0x01, 0, r, 0, 65536};
    // A model without inputs just cuts the table short, which works because the coil and holding
    // register rows come first. Keep those two at the front.
    plc->bRangeCount = (plc->bModel & kModelNoInputs) ? 2 : 4;
}

bool ParseCustomText(const char* text, CUSTOM_CFG_MODBUS* out) {
    if (!text || !out) return false;
    std::uint32_t v[8] = {};
    const char* p = text;
    for (int f = 0; f < 8; ++f) {
        // The first seven fields end at a comma and the last at the end of the text. The limit of
        // 8 characters leaves room for the terminating zero in field, and it applies to the
        // skipped text field as well.
        const char* end = f < 7 ? std::strchr(p, ',') : p + std::strlen(p);
        if (!end || end == p || end - p > 8) return false;
        char field[9] = {};
        std::memcpy(field, p, static_cast<std::size_t>(end - p));
        // A field that starts with '-' keeps the value 0, so "-" as function code or size marks a
        // range as having no such access. Field 2 is free text and is never converted.
        if (f != 2 && field[0] != '-') {
            // Device and both function codes are hexadecimal, the addresses and sizes decimal. A
            // write code of "10" therefore means 16 and "F" means 15, whereas a size of "10" means
            // ten.
            const bool hex = f == 0 || f == 4 || f == 6;
            char* stop = nullptr;
            unsigned long x = std::strtoul(field, &stop, hex ? 16 : 10);
            v[f] = static_cast<std::uint32_t>(x);
        }
        p = f < 7 ? end + 1 : end;
    }
    out->wDevice = static_cast<std::uint16_t>(v[0] & 0xFF);
    out->wStart = static_cast<std::uint16_t>(v[1]);
    out->dwLength = v[3];
    out->bReadFc = static_cast<std::uint8_t>(v[4]);
    out->wReadSize = static_cast<std::uint16_t>(v[5]);
    out->bWriteFc = static_cast<std::uint8_t>(v[6]);
    out->wWriteSize = static_cast<std::uint16_t>(v[7]);
    return true;
}

int MatchCustomCfg(const PLC_INFO_MODBUS& plc, const TdaAT_Item& item) {
    const int type = GetDeviceType(item.wDevice);
    if (type == kDevNone) return -1;
    const std::uint32_t a = ModbusAddress(item, type);
    const std::uint16_t dev = RangeDevice(type);
    // The count is a byte that could exceed the array, so it is bounded before cfg is indexed.
    const int n = std::min<int>(plc.bRangeCount, kMaxRanges);
    for (int i = 0; i < n; ++i) {
        const CUSTOM_CFG_MODBUS& c = plc.cfg[i];
        // Empty ranges have to be skipped explicitly: with start 0 and length 0 the unsigned end
        // would wrap round and match every address. Only the item's first Modbus address is
        // tested, and where ranges overlap the earlier row wins.
        if (c.wDevice == dev && c.dwLength > 0 && a >= c.wStart && a <= c.wStart + c.dwLength - 1) return i;
    }
    return -1;
}

std::int32_t BlockReadSize(const PLC_INFO_MODBUS& plc, const TdaAT_Item& item) {
    const int i = MatchCustomCfg(plc, item);
    if (i < 0) return -1;
    const int type = GetDeviceType(item.wDevice);
    // The cap is applied in Modbus units before converting to item units, and the division rounds
    // down. With function code 3 and a size of 125 registers, a 32-bit item gets 62 per request;
    // with function code 1 and 2000 coils, a coil word gets 125.
    const std::uint32_t size = std::min<std::uint32_t>(plc.cfg[i].wReadSize, ReadCap(plc.cfg[i].bReadFc));
    if (type == kDevCoilWords || type == kDevInputWords) return static_cast<std::int32_t>(size / 16);
    if (type == kDevInputDwords || type == kDevHoldingDwords) return static_cast<std::int32_t>(size / 2);
    return static_cast<std::int32_t>(size);
}

std::int32_t BlockWriteSize(const PLC_INFO_MODBUS& plc, const TdaAT_Item& item) {
    const int i = MatchCustomCfg(plc, item);
    if (i < 0) return -1;
    const int type = GetDeviceType(item.wDevice);
    // Works as in BlockReadSize, with the write limits: 1968 coils make 123 coil words, and 123
    // registers make 61 32-bit values.
    const std::uint32_t size = std::min<std::uint32_t>(plc.cfg[i].wWriteSize, WriteCap(plc.cfg[i].bWriteFc));
    if (type == kDevCoilWords) return static_cast<std::int32_t>(size / 16);
    if (type == kDevHoldingDwords) return static_cast<std::int32_t>(size / 2);
    return static_cast<std::int32_t>(size);
}

std::int32_t RangeLength(const PLC_INFO_MODBUS& plc, const TdaAT_Item& item) {
    const int i = MatchCustomCfg(plc, item);
    if (i < 0) return -1;
    const int type = GetDeviceType(item.wDevice);
    // The length is bounded so that the result stays a positive signed number, as -1 is reserved
    // for an item without a range.
    const std::uint32_t len = std::min<std::uint32_t>(plc.cfg[i].dwLength, 0x7FFFFFFF);
    return static_cast<std::int32_t>(len / ModbusUnitsPerItem(type));
}

namespace {

std::int32_t ValidateConfig(const PLC_INFO_MODBUS& plc, const TdaAT_Item& item, std::uint32_t count,
                            bool write) {
    const int first = MatchCustomCfg(plc, item);
    if (first < 0) return -1;
    const int type = GetDeviceType(item.wDevice);
    const std::int32_t size = write ? BlockWriteSize(plc, item) : BlockReadSize(plc, item);
    // The size may be 0 because the range says so or because it is smaller than one item: 10 coils
    // per request give 10 / 16 = 0 coil words. Both count as not readable or not writable.
    if (size <= 0) return 0;
    const CUSTOM_CFG_MODBUS& c = plc.cfg[first];
    const std::uint32_t a = ModbusAddress(item, type);
    if (count == 0) {
        // Since the item matched the range, the remainder r is at least 1. For a range of
        // registers 0 to 99 and 32-bit item 45, a is 90 and r is 10, so at most 5 items may start
        // there, or fewer if the request size is smaller.
        const std::uint32_t r = c.wStart + c.dwLength - a;   // end + 1 - a
        if (type == kDevCoilWords || type == kDevInputWords) {
            if (write && type == kDevInputWords) return 0;
            return r < 16 ? 1 : std::min<std::int32_t>(size, static_cast<std::int32_t>(r / 16));
        }
        if (type == kDevInputDwords || type == kDevHoldingDwords) {
            if (write && type == kDevInputDwords) return 0;
            return r <= 1 ? 1 : std::min<std::int32_t>(size, static_cast<std::int32_t>(r / 2));
        }
        // Of the types that reach this line only coils and holding registers can be written;
        // inputs and input registers give 0 whatever the table says.
        if (write && type != kDevCoils && type != kDevHoldingRegs) return 0;
        return std::min<std::int32_t>(size, static_cast<std::int32_t>(std::min<std::uint32_t>(r, 0x7FFFFFFF)));
    }
    // Computed in 64 bits, because a large count times 16 could wrap in 32 bits and then pass as a
    // small block.
    const std::uint64_t units = static_cast<std::uint64_t>(count) * ModbusUnitsPerItem(type);
    if (units <= c.dwLength) return 1;
    std::uint64_t sum = c.dwLength;
    std::uint32_t next = c.wStart + c.dwLength;
    const int n = std::min<int>(plc.bRangeCount, kMaxRanges);
    // Only later rows can extend the first one, and each must be of the same device and begin
    // exactly where the previous one ended. Rows for 0 to 99 and 100 to 199 together give 200
    // units; a row in between for another device, or a gap of one address, ends the chain with -2.
    // The order of the rows in the table therefore matters.
    for (int i = first + 1; i < n; ++i) {
        if (plc.cfg[i].wDevice != c.wDevice || plc.cfg[i].wStart != next) return -2;
        sum += plc.cfg[i].dwLength;
        next = plc.cfg[i].wStart + plc.cfg[i].dwLength;
        if (sum >= units) return 1;
    }
    return -2;
}

}  // namespace

std::int32_t ValidateReadConfig(const PLC_INFO_MODBUS& plc, const TdaAT_Item& item, std::uint32_t count) {
    return ValidateConfig(plc, item, count, false);
}

std::int32_t ValidateWriteConfig(const PLC_INFO_MODBUS& plc, const TdaAT_Item& item, std::uint32_t count) {
    return ValidateConfig(plc, item, count, true);
}

std::int32_t GetBlockMax(const PLC_INFO_MODBUS& plc, const TdaAT_Item& item) {
    // Without Adjust the limit is the request size alone. With Adjust it also shrinks towards the
    // end of the range, so it depends on where the item lies. Either way a result below 1 means
    // that no block can start here.
    return plc.bAdjust ? ValidateReadConfig(plc, item, 0) : BlockReadSize(plc, item);
}

std::int32_t GetBlockWriteMax(const PLC_INFO_MODBUS& plc, const TdaAT_Item& item) {
    return plc.bAdjust ? ValidateWriteConfig(plc, item, 0) : BlockWriteSize(plc, item);
}

std::int32_t GetBlockGap(const TdaAT_Item& item, std::int32_t blockMax) {
    const int type = GetDeviceType(item.wDevice);
    // The limits are in item units and come to the same 30 registers for single and 32-bit items.
    // Staying 2 below the block maximum keeps small blocks from being mostly gap; a maximum of -1
    // or 0 gives a gap of 0.
    const std::int32_t limit = (type == kDevCoils || type == kDevInputs) ? 480
                               : (type == kDevInputDwords || type == kDevHoldingDwords) ? 15 : 30;
    return std::min(limit, std::max(blockMax - 2, 0));
}

// ---- read blocks over custom ranges ----------------------------------------------------------

bool SameDevice(const PLC_INFO_MODBUS& plc, ReadPackingOps& ops, const DRV_ST_ITEM_MAP* map,
                std::uint32_t n, std::uint32_t i) {
    const int range = MatchCustomCfg(plc, map[i].item);
    if (range < 0) return false;
    // Empty entries are passed over, as they are used up already. Only the nearest entry with a
    // count is examined, by its last unit, since that is the end facing entry i; if it lies
    // elsewhere, the search turns to the later entries.
    for (std::uint32_t k = i; k-- > 0;) {
        if (map[k].count == 0) continue;
        TdaAT_Item last;
        if (ops.Offset(map[k].item, static_cast<std::int32_t>(map[k].count - 1), &last) == 0 &&
            MatchCustomCfg(plc, last) == range)
            return true;
        break;
    }
    for (std::uint32_t k = i + 1; k < n; ++k)
        if (map[k].count != 0) return MatchCustomCfg(plc, map[k].item) == range;
    return false;
}

namespace {

// Takes the first `length` units off an entry; what is left starts that far on (nothing is
// left when that lies beyond the device).
void TakeFront(ReadPackingOps& ops, DRV_ST_ITEM_MAP& entry, std::uint32_t length) {
    // An entry with a count of 0 is treated as used up throughout the packing, so clearing the
    // count is enough and the item may stay as it was.
    if (entry.count <= length) {
        entry.count = 0;
        return;
    }
    TdaAT_Item next;
    if (ops.Offset(entry.item, static_cast<std::int32_t>(length), &next) != 0) {
        entry.count = 0;
        return;
    }
    entry.item = next;
    entry.count -= length;
}

}  // namespace

ReadBlock PackReadBlock(const PLC_INFO_MODBUS& plc, ReadPackingOps& ops, DRV_ST_ITEM_MAP* map,
                        std::uint32_t n, int kind) {
    for (std::uint32_t i = 0; i < n; ++i) {
        DRV_ST_ITEM_MAP& e = map[i];
        if (e.count == 0) continue;
        // Validation comes before the kind is looked at, so a bad entry is reported by whichever
        // call meets it first. Clearing its count then lets the next call move on instead of
        // refusing the same entry again.
        const std::int32_t check = ValidateReadConfig(plc, e.item, e.count);
        const std::int32_t max = check >= 1 ? ops.BlockMax(e.item) : 0;
        if (check < 1 || max < 1) {
            e.count = 0;
            return {check == -1 ? 130 : check == -2 ? 131 : 128, false, i, e.item, 0};
        }
        const std::uint32_t umax = static_cast<std::uint32_t>(max);
        const std::int64_t gap = std::max(ops.BlockGap(e.item), 0);
        // A copy is needed because TakeFront moves the entry's item forward, while the returned
        // block must still name the old start.
        const TdaAT_Item start = e.item;

        // A run as long as a whole request: as long as the range allows, or with nothing of
        // its range around to share a request with.
        if (e.count >= umax && (max == BlockReadSize(plc, e.item) || max == RangeLength(plc, e.item) ||
                                !SameDevice(plc, ops, map, n, i))) {
            // One block is cut per call and the rest stays in the map. An entry of 300 registers
            // with a maximum of 125 yields blocks of 125 and 125, and the remaining 50 go through
            // the joining below.
            TakeFront(ops, e, umax);
            return {0, true, i, start, umax};
        }
        // Shorter runs keep their count, so that a later call with another kind can still pick
        // them up.
        if (kind == READ_KIND_WHOLE) continue;

        // Grow over the following entries while the gaps stay small and the block fits.
        std::uint32_t len = std::min(e.count, umax);
        bool joined = false;
        std::uint32_t last = i;
        for (std::uint32_t j = i + 1; j < n; ++j) {
            DRV_ST_ITEM_MAP& f = map[j];
            if (f.count == 0) continue;
            std::int64_t d = 0;
            // Distances are measured from the start of the block, so the entries need to be in
            // ascending address order. One that lies before the start, or that cannot be compared,
            // ends the growth.
            if (ops.Distance(f.item, start, &d) != 0 || d < 0) break;
            // d - len is the number of unwanted units that would be read between the block's end
            // and this entry. It is negative when the two overlap, which passes.
            if (d - static_cast<std::int64_t>(len) > gap || d > max) break;
            if (d + static_cast<std::int64_t>(f.count) > max) {
                // The block ends at its maximum; the entry keeps the part beyond it.
                TdaAT_Item end;
                if (ops.Offset(start, max, &end) != 0) break;
                // With a maximum of 100, a block of 40 units from 0 and an entry of 70 units at
                // 60, the block is filled up to 100. That covers 40 units of the entry, which
                // keeps 30 starting at 100.
                f.count -= static_cast<std::uint32_t>(max - d);
                f.item = end;
                len = umax;
                joined = true;
                break;
            }
            // The larger of the two is taken because an overlapping entry may end inside the
            // block, which must not shrink it.
            len = std::max(len, static_cast<std::uint32_t>(d + f.count));
            joined = true;
            last = j;
        }
        // When nothing was joined the map has not been changed yet, so the lone run can be left
        // for a call of another kind.
        if (kind == READ_KIND_JOINED && !joined) continue;
        // The entries that lie wholly inside the block are emptied, since this one request reads
        // them too. A split entry comes after last and keeps its remainder.
        for (std::uint32_t j = i + 1; j <= last; ++j) {
            std::int64_t d = 0;
            if (map[j].count != 0 && ops.Distance(map[j].item, start, &d) == 0 && d >= 0 &&
                d + static_cast<std::int64_t>(map[j].count) <= static_cast<std::int64_t>(len))
                map[j].count = 0;
        }
        // A run longer than the block (its maximum is lowered below the range's) keeps the
        // rest for the next block instead of being asked for again from its start.
        TakeFront(ops, e, len);
        return {0, true, i, start, len};
    }
    // An entry index of n with found false and refusal 0 tells the caller that this kind has
    // nothing left.
    return {0, false, n, {}, 0};
}

// ---- requests ----------------------------------------------------------------------------------

std::uint8_t CalculateLRC(const std::uint8_t* bytes, std::uint16_t length) {
    // The sum wraps at 8 bits and the result is its two's complement, so the bytes and their LRC
    // add up to 0. For 01 03 00 00 00 0A the sum is 0E and the LRC F2.
    std::uint8_t sum = 0;
    for (std::uint16_t i = 0; i < length; ++i) sum = static_cast<std::uint8_t>(sum + bytes[i]);
    return static_cast<std::uint8_t>(-sum);
}

bool BuildReadCmd(const PLC_INFO_MODBUS& plc, const TdaAT_Item& item, std::uint32_t count, Request* req) {
    const int type = GetDeviceType(item.wDevice);
    const int range = MatchCustomCfg(plc, item);
    // The 8 bytes are the fixed size of a read request: slave, function code, address, quantity
    // and CRC. The range must exist because it supplies the function code.
    if (type == kDevNone || count == 0 || range < 0 || !req || req->cap < 8) return false;
    const std::uint32_t units = count * ModbusUnitsPerItem(type);
    const std::uint32_t a = ModbusAddress(item, type);
    if (units > 0xFFFF || a > 0xFFFF) return false;
    std::uint32_t expect;
    // The expected length is slave, function code, byte count and CRC, 5 bytes in all, plus the
    // data. Ten coils take 2 data bytes and give 7, ten registers give 25. CheckRtuReply derives
    // the required byte count from it as expect - 5.
    if (type == kDevCoils || type == kDevInputs) expect = 5 + (count + 7) / 8;
    else if (type == kDevInputDwords || type == kDevHoldingDwords) expect = 5 + 4 * count;
    else expect = 5 + 2 * count;
    // The reply must fit a receive buffer of the request buffer's size.
    if (expect > req->cap) return false;
    req->buf[0] = plc.bSlvAddr;
    req->buf[1] = plc.cfg[range].bReadFc;
    Put16(req->buf + 2, a);
    Put16(req->buf + 4, units);
    req->len = 6;
    req->expect = static_cast<std::int16_t>(expect);
    return AttachFooter(req);
}

bool BuildBitWriteCmd(const PLC_INFO_MODBUS& plc, const TdaAT_Item& item, std::uint32_t count,
                      const std::uint16_t* data, Request* req) {
    const int type = GetDeviceType(item.wDevice);
    const int range = MatchCustomCfg(plc, item);
    if (type != kDevCoils || count == 0 || range < 0 || !data || !req) return false;
    const std::uint8_t fc = plc.cfg[range].bWriteFc;
    const std::uint32_t a = ItemAddress(item);
    std::uint8_t* b = req->buf;
    // Function code 5 writes a single coil and carries its value in place of a quantity: FF00 for
    // on and 0000 for off. Any other code gets the layout with quantity, byte count and packed
    // bits.
    if (fc == 5) {
        if (count != 1 || req->cap < 8) return false;
        b[0] = plc.bSlvAddr;
        b[1] = fc;
        Put16(b + 2, a);
        b[4] = (data[0] & 1) ? 0xFF : 0x00;
        b[5] = 0x00;
        req->len = 6;
    } else {
        // The byte count has one byte, and the protocol allows 1968 coils per request.
        const std::uint32_t bytes = (count + 7) / 8;
        if (count > WriteCap(15) || 7 + bytes + 2 > req->cap) return false;
        b[0] = plc.bSlvAddr;
        b[1] = fc;
        Put16(b + 2, a);
        Put16(b + 4, count);
        b[6] = static_cast<std::uint8_t>(bytes);
        // The data area is cleared first because the loop only sets bits. The unused high bits of
        // the last byte thus go out as 0, whatever the buffer held before.
        std::memset(b + 7, 0, bytes);
        // The data holds one word per coil, of which only bit 0 counts. Coils are packed from the
        // lowest bit up, so the tenth coil (i = 9) lands in bit 1 of the second data byte.
        for (std::uint32_t i = 0; i < count; ++i)
            if (data[i] & 1) b[7 + i / 8] = static_cast<std::uint8_t>(b[7 + i / 8] | (1u << (i % 8)));
        req->len = static_cast<std::uint16_t>(7 + bytes);
    }
    // The normal reply to a write has a fixed size: slave, function code, address, value or
    // quantity, and CRC.
    req->expect = 8;
    return AttachFooter(req);
}

bool BuildWriteCmd(const PLC_INFO_MODBUS& plc, const TdaAT_Item& item, std::uint32_t count,
                   const std::uint16_t* data, Request* req) {
    const int type = GetDeviceType(item.wDevice);
    if (type == kDevCoils) return BuildBitWriteCmd(plc, item, count, data, req);
    const int range = MatchCustomCfg(plc, item);
    if (count == 0 || range < 0 || !data || !req) return false;
    if (type != kDevCoilWords && type != kDevHoldingRegs && type != kDevHoldingDwords) return false;
    const std::uint8_t fc = plc.cfg[range].bWriteFc;
    const std::uint32_t a = ModbusAddress(item, type);
    std::uint8_t* b = req->buf;
    b[0] = plc.bSlvAddr;
    b[1] = fc;
    // Function code 6 carries one register value directly after the address, without quantity or
    // byte count, so it serves a single holding register only.
    if (type == kDevHoldingRegs && fc == 6) {
        if (count != 1 || req->cap < 8) return false;
        Put16(b + 2, a);
        Put16(b + 4, data[0]);
        req->len = 6;
    } else {
        const std::uint32_t units = count * ModbusUnitsPerItem(type);
        const std::uint32_t bytes = type == kDevHoldingDwords ? 4 * count : 2 * count;
        // The byte count field is one byte wide, which bounds the data. The 9 other bytes are
        // slave, function code, address, quantity, byte count and CRC.
        if (units > 0xFFFF || bytes > 0xFF || 7 + bytes + 2 > req->cap) return false;
        Put16(b + 2, a);
        Put16(b + 4, units);
        b[6] = static_cast<std::uint8_t>(bytes);
        std::uint8_t* p = b + 7;
        for (std::uint32_t i = 0; i < count; ++i) {
            // Coil data is a bit string that begins at the lowest bit of the first byte, so a coil
            // word goes out low byte first, unlike registers. ReplyToItemData reverses this in the
            // same way.
            if (type == kDevCoilWords) {
                *p++ = static_cast<std::uint8_t>(data[i]);
                *p++ = static_cast<std::uint8_t>(data[i] >> 8);
            } else if (type == kDevHoldingRegs) {
                Put16(p, data[i]);
                p += 2;
            } else {
                // The buffer holds the low word first whatever the device uses; only the order on
                // the wire depends on the model. 0x12345678 goes out as 12 34 56 78 with the high
                // register first, otherwise as 56 78 12 34.
                const std::uint16_t low = data[2 * i], high = data[2 * i + 1];
                const bool highFirst = plc.bModel & kModelHighFirst;
                Put16(p, highFirst ? high : low);
                Put16(p + 2, highFirst ? low : high);
                p += 4;
            }
        }
        req->len = static_cast<std::uint16_t>(7 + bytes);
    }
    req->expect = 8;
    return AttachFooter(req);
}

bool MakeAsciiPacket(Request* req) {
    if (!req || req->len < 4) return false;
    const std::uint16_t b = static_cast<std::uint16_t>(req->len - 2);   // without the CRC
    // Each of the b bytes becomes two hex digits; the colon, two LRC digits, CR and LF make the
    // other 5 characters. An 8-byte read request has b = 6 and becomes 17 characters.
    const std::uint32_t outLen = 2u * b + 5;
    if (outLen > req->cap || req->expect < 0) return false;
    std::uint8_t frame[512];
    if (b > sizeof frame) return false;
    // The bytes are copied out first because the text is written into the same buffer and is
    // longer, so it would overwrite bytes not yet converted.
    std::memcpy(frame, req->buf, b);
    const std::uint8_t lrc = CalculateLRC(frame, b);
    char* out = reinterpret_cast<char*>(req->buf);
    out[0] = ':';
    static const char hex[] = "0123456789ABCDEF";
    std::uint32_t k = 1;
    auto put = [&](std::uint8_t v) {
        out[k++] = hex[v >> 4];
        out[k++] = hex[v & 15];
    };
    for (std::uint16_t i = 0; i < b; ++i) put(frame[i]);
    put(lrc);
    out[k++] = '\r';
    out[k++] = '\n';
    req->len = static_cast<std::uint16_t>(outLen);
    // The reply length is converted by the same arithmetic: an RTU reply of e bytes has e - 2
    // without its CRC, which gives 2 * (e - 2) + 5 = 2 * e + 1 characters. CheckAsciiReply turns
    // it back. The function must run only once per request, as it takes the frame for RTU.
    req->expect = static_cast<std::int16_t>(2 * req->expect + 1);
    return true;
}

// ---- reply checks ------------------------------------------------------------------------------

ReplyCheck CheckRtuReply(const std::uint8_t* request, std::uint16_t requestLen, std::int16_t expect,
                         std::uint8_t slave, std::uint8_t* rx, std::uint16_t* count) {
    const ReplyCheck wait{Verdict::Wait, 0, 0};
    // Five bytes are the shortest reply that can be judged, namely an exception. While waiting,
    // *count is left alone so that reception can go on.
    if (!request || requestLen < 2 || !rx || !count || *count <= 4) return wait;
    const std::uint8_t q = request[1], r = rx[1];
    // A slave reports an error by returning the request's function code with the top bit set. This
    // has to be recognised before the length is tested, because an exception is usually shorter
    // than the expected reply and would otherwise be waited on in vain.
    const bool exception = r != q && (r & 0x80) && (r & 0x7F) == q;
    std::uint16_t covered;
    if (exception) {
        *count = 5;
        covered = 3;
    } else {
        if (expect < 5) {
            *count = 0;
            return {Verdict::Illegal, 0, 0};
        }
        // Bytes beyond the expected length are ignored, since *count is cut to it below.
        if (*count < expect) return wait;
        *count = static_cast<std::uint16_t>(expect);
        covered = static_cast<std::uint16_t>(expect - 2);
    }
    // The checksum is tested before any content, so that a damaged slave address or function code
    // is reported as a checksum error and not as an illegal reply.
    const std::uint16_t crc = TXB_GW_CalculateModbusCRC16(rx, covered);
    if (rx[covered] != (crc >> 8) || rx[covered + 1] != (crc & 0xFF)) {
        *count = 0;
        return {Verdict::Checksum, 0, 0};
    }
    // This stands ahead of the exception result, so an exception from a different slave counts as
    // illegal and not as an answer to this request.
    if (rx[0] != slave) {
        *count = 0;
        return {Verdict::Illegal, 0, 0};
    }
    if (exception) {
        *count = 0;
        return {Verdict::Exception, 0, rx[2]};
    }
    // For reads the byte count in the reply must match the request: an expected length of 25
    // demands 20. Write replies have no byte count, so their third byte is not tested.
    if (!IdentityOk(rx, slave, q) || (IsReadFc(q) && rx[2] != expect - 5)) {
        *count = 0;
        return {Verdict::Illegal, 0, 0};
    }
    return {Verdict::Ok, *count, 0};
}

ReplyCheck CheckAsciiReply(const std::uint8_t* request, std::uint16_t requestLen, std::int16_t* expect,
                           std::uint8_t slave, std::uint8_t* rx, std::uint16_t* count) {
    const ReplyCheck wait{Verdict::Wait, 0, 0};
    const ReplyCheck illegal{Verdict::Illegal, 0, 0};
    if (!request || requestLen < 5 || !expect || !rx || !count || *count <= 10) return wait;
    int lf = -1;
    // The first CR LF ends the frame. The search stays within the first 512 characters; if they
    // hold no line end, the reply is given up instead of waited on for ever.
    for (int i = 1; i < *count && i <= 511; ++i)
        if (rx[i - 1] == '\r' && rx[i] == '\n') {
            lf = i;
            break;
        }
    if (lf < 0) {
        if (*count < 512) return wait;
        *count = 0;
        return illegal;
    }
    // The characters between the colon and the CR must be even in number, as two hex digits make a
    // byte. With lf = 16 there are 14 of them, which gives 7 bytes including the LRC.
    if (lf > *expect || rx[0] != ':' || ((lf - 2) % 2) != 0) {
        *count = 0;
        return illegal;
    }
    const int chars = lf - 2;   // between ':' and CR
    const int n = chars / 2;
    if (n < 3) {
        *count = 0;
        return illegal;
    }
    // Decoding in place works because byte k is written at a position below the two digits it is
    // read from, so no digit is overwritten before its use.
    for (int k = 0; k < n; ++k) {
        const int hi = HexValue(rx[1 + 2 * k]), lo = HexValue(rx[2 + 2 * k]);
        if (hi < 0 || lo < 0) {
            *count = 0;
            return illegal;
        }
        rx[k] = static_cast<std::uint8_t>(hi << 4 | lo);
    }
    if (CalculateLRC(rx, static_cast<std::uint16_t>(n - 1)) != rx[n - 1]) {
        *count = 0;
        return {Verdict::Checksum, 0, 0};
    }
    // The request is in ASCII form here: the colon is at 0, the slave address at 1 and 2, and the
    // function code at 3 and 4.
    const int qh = HexValue(request[3]), ql = HexValue(request[4]);
    const std::uint8_t q = static_cast<std::uint8_t>((qh < 0 ? 0 : qh) << 4 | (ql < 0 ? 0 : ql));
    const std::uint8_t r = rx[1];
    if (rx[0] != slave) {
        *count = 0;
        return illegal;
    }
    if (r != q && (r & 0x80) && (r & 0x7F) == q) {
        *expect = 5;
        *count = 0;
        return {Verdict::Exception, 0, rx[2]};
    }
    // A normal reply has exactly the expected length: a shorter one would leave item data
    // unfilled.
    const int e = (*expect - 1) / 2;   // the RTU length the request expects
    // With an expected length of 51 characters, the LF must sit at index 50, e is 25 and the byte
    // count must be 20. The length kept in *count is that of the ASCII text, although rx now
    // starts with the decoded bytes.
    if (lf != *expect - 1 || !IdentityOk(rx, slave, q) || (IsReadFc(q) && (n < 3 || rx[2] != e - 5))) {
        *count = 0;
        return illegal;
    }
    *count = static_cast<std::uint16_t>(lf + 1);
    return {Verdict::Ok, *count, 0};
}

bool ReplyToItemData(const PLC_INFO_MODBUS& plc, const TdaAT_Item& item, std::uint32_t count,
                     const std::uint8_t* reply, std::uint16_t replyLen, std::uint16_t* out) {
    const int type = GetDeviceType(item.wDevice);
    if (type == kDevNone) return false;
    if (count == 0) return true;
    std::uint32_t need;
    if (type == kDevCoils || type == kDevInputs) need = (count + 7) / 8;
    else if (type == kDevInputDwords || type == kDevHoldingDwords) need = 4 * count;
    else need = 2 * count;
    // The three bytes in front of the data are slave address, function code and byte count.
    // Testing need against the rest before the loop keeps the reads below inside the reply.
    if (!reply || !out || replyLen < 3 || need > static_cast<std::uint32_t>(replyLen - 3)) return false;
    const std::uint8_t* d = reply + 3;
    for (std::uint32_t i = 0; i < count; ++i) {
        switch (type) {
        case kDevCoilWords: case kDevInputWords:
            // Coils arrive lowest first, so the first byte is the low half of the word, the
            // opposite of the register case below.
            out[i] = static_cast<std::uint16_t>(d[2 * i] | d[2 * i + 1] << 8);
            break;
        case kDevCoils: case kDevInputs:
            // Each coil takes a whole word of the output, 0 or 1, which is the layout
            // BuildBitWriteCmd expects for writing.
            out[i] = (d[i / 8] >> (i % 8)) & 1;
            break;
        case kDevInputRegs: case kDevHoldingRegs:
            out[i] = static_cast<std::uint16_t>(d[2 * i] << 8 | d[2 * i + 1]);
            break;
        default: {
            const std::uint16_t r0 = static_cast<std::uint16_t>(d[4 * i] << 8 | d[4 * i + 1]);
            const std::uint16_t r1 = static_cast<std::uint16_t>(d[4 * i + 2] << 8 | d[4 * i + 3]);
            const bool highFirst = plc.bModel & kModelHighFirst;
            out[2 * i] = highFirst ? r1 : r0;       // low word first in the buffer
            out[2 * i + 1] = highFirst ? r0 : r1;
            break;
        }
        }
    }
    return true;
}

// ---- access properties -------------------------------------------------------------------------

namespace {

int DefaultAccess(int type) {
    // The numbers are the access sizes of GetDeviceItemProperty, so the two functions have to
    // agree on them.
    if (type == kDevCoils || type == kDevInputs) return 1;
    if (type == kDevInputDwords || type == kDevHoldingDwords) return 4;
    return 3;
}
bool BitAccess(int type) { return type != kDevCoilWords && type != kDevInputWords; }
bool WordAccess(int type) { return type != kDevCoils && type != kDevInputs; }
bool BitWrites(int type) { return type == kDevCoils; }
bool WordWrites(int type) {
    return type == kDevCoilWords || type == kDevHoldingRegs || type == kDevHoldingDwords;
}

}  // namespace

int GetDeviceItemProperty(const TdaAT_Item& item, int accessSize, std::uint32_t* count) {
    const int type = GetDeviceType(item.wDevice);
    if (type == kDevNone) return 1;
    const std::uint32_t hi = HighestItemAddress(type), a = ItemAddress(item);
    if (a > hi) return 2;
    const int def = DefaultAccess(type);
    const int size = accessSize == 0 ? def : accessSize;
    const std::uint32_t bit = ItemBitNumber(item);
    std::uint32_t n;
    if (size == 1) {
        if (!BitAccess(type)) return 4;
        // Single bits of a register are addressed by item and bit number, and the count runs to
        // the last bit of the device. For register 65535 and bit 3 it is 0 - 3 + 16 = 13.
        if (def == 3) {
            if (bit > 15) return 2;
            n = (hi - a) * 16 - bit + 16;
        } else if (def == 4) {
            if (bit > 31) return 2;
            n = (hi - a) * 32 - bit + 32;
        } else {
            n = hi - a + 1;
        }
    } else if (size >= 3 && size <= 5) {
        // Coil and input items take no word access, and a 32-bit item cannot be split into words.
        // Larger sizes than the default combine neighbouring items and round down: from register
        // 65533 there are 3 registers left, hence one 32-bit unit.
        if (!WordAccess(type) || (size == 3 && def == 4)) return 4;
        if (size == def) n = hi - a + 1;
        else if ((size == 4 && def == 3) || (size == 5 && def == 4)) n = (hi - a + 1) / 2;
        else if (size == 5 && def == 3) n = (hi - a + 1) / 4;
        else return 4;
    } else {
        return 4;
    }
    // The count is filled in before the write check, so it is valid for result 8 as well as 0. The
    // error results leave it unchanged.
    if (count) *count = n;
    return BitWrites(type) || WordWrites(type) ? 0 : 8;
}

int IsSupportAccessSizeWrite(const TdaAT_Item& item, int accessSize) {
    const int type = GetDeviceType(item.wDevice);
    if (type == kDevNone) return 0;
    // Bits of registers can be read one by one, but only coils accept bit writes. An access size
    // of 0 is not replaced by the default here and gives 0.
    if (accessSize == 1) return BitWrites(type) ? 1 : 0;
    if (accessSize == 3) return WordWrites(type) ? 1 : 0;
    if (accessSize == 4) return DefaultAccess(type) == 4 ? 1 : 0;
    return 0;
}

bool FrameComplete(bool ascii, const std::uint8_t* bytes, std::uint16_t length) {
    if (!bytes) return false;
    // The length test also keeps the two index expressions from reaching before the buffer. Only
    // the line end is looked at; the LRC is left to CheckAsciiReply.
    if (ascii) return length > 10 && bytes[length - 2] == '\r' && bytes[length - 1] == '\n';
    if (length <= 4) return false;
    // RTU has no end mark, so a frame counts as complete when its last two bytes are the CRC of
    // everything before them. One missing or surplus byte normally makes this fail.
    const std::uint16_t crc = TXB_GW_CalculateModbusCRC16(bytes, static_cast<std::uint16_t>(length - 2));
    return bytes[length - 2] == (crc >> 8) && bytes[length - 1] == (crc & 0xFF);
}

}  // namespace txb_gw
