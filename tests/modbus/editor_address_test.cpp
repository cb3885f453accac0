// The editor services for device addresses of both plug-ins: address texts to items in
// Modbus and IEC syntax, items to texts, the round trip over a sweep of rows, addresses, bit
// numbers and flag words, and the first, last, offset, compare and header services.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "tests/modbus/editor_test_drivers.h"

namespace {

using editor_test::Item;
using editor_test::kGateway;
using editor_test::kSlave;
using editor_test::Narrow;
using editor_test::Services;

// Checks the address services of the two drivers through their service tables, kGateway and
// kSlave, mostly with tables of inputs and expected return codes. The codes are 0 for success, 2
// for a missing or unusable argument, 4 for a device, address or access that does not fit, 5 for a
// malformed text, 6 for a number out of range and 8 for a flag word of 32. The header service
// supplies the expected attribute words elsewhere, so AttributeWords pins its values to plain
// numbers, and RoundTrip ties the two text directions together.
constexpr std::uint16_t kIec = 0x02, kAttr11 = 0x04, kBitWtHR = 0x08, kIecFrom1 = 0x10;

// Device codes.
constexpr std::uint16_t kHR = 0x00, kIR = 0x01, kIRD = 0x02, kHRD = 0x03, kCoilW = 0x80,
                        kInW = 0x81, kCoil = 0x90, kIn = 0x91;

// One text to parse. The last three fields are compared only when rc is 0, and the zeros in
// refused rows carry no meaning.
struct Parse {
    const Services* d;
    std::uint16_t flags;
    // True asks for bit access, which can change the device as well as the bit number: on the
    // gateway "100017" is word 1 of kInW without it and input 16 of kIn with it.
    bool bit;
    const char16_t* text;
    int rc;
    std::uint16_t device;
    // Counted from 0 in units of the device row. "000017" is (17 - 1) / 16 = word 1 on kCoilW, and
    // "D400003" is (3 - 1) / 2 = double word 1 on kHRD. A number that falls inside a unit, such as
    // "D400002", is refused with 5.
    std::uint32_t address;
    unsigned bitNo;
};

// With bit access, two digits after the register number are a bit number even without a separator,
// so "40000115" equals "400001.15" and "%MW10005" equals "%MW100:X5". On the slave's coil words
// the bit comes from the coil number itself: "008192" is coil 8191 from 0, and 8191 = 511 * 16 +
// 15. The very long numbers and 4294967296, which is 2^32, must give 6 and not wrap round to a
// small valid address.
TEST(EditorAddress, TextToItem) {
    const Parse cases[] = {
        // gateway, Modbus numbers
        {&kGateway, 0, false, u"400001", 0, kHR, 0, 0},
        {&kGateway, 0, true, u"400001.15", 0, kHR, 0, 15},
        {&kGateway, 0, true, u"400001,15", 0, kHR, 0, 15},
        {&kGateway, 0, true, u"40000115", 0, kHR, 0, 15},
        {&kGateway, 0, true, u"400001_7", 0, kHR, 0, 7},
        {&kGateway, 0, true, u"400001\\7", 0, kHR, 0, 7},
        {&kGateway, 0, false, u"000017", 0, kCoilW, 1, 0},
        {&kGateway, 0, false, u"000002", 5, 0, 0, 0},
        {&kGateway, 0, true, u"000002", 0, kCoil, 1, 0},
        {&kGateway, 0, true, u"000002.1", 5, 0, 0, 0},       // no separator on a bit row
        {&kGateway, 0, false, u"D400003", 0, kHRD, 1, 0},
        {&kGateway, 0, false, u"d400003", 0, kHRD, 1, 0},
        {&kGateway, 0, false, u"D300001", 0, kIRD, 0, 0},
        {&kGateway, 0, false, u"D400002", 5, 0, 0, 0},
        {&kGateway, 0, true, u"D400003.31", 0, kHRD, 1, 31},
        {&kGateway, 0, true, u"D400003.32", 5, 0, 0, 0},
        {&kGateway, 0, false, u"4a0001", 5, 0, 0, 0},
        {&kGateway, 0, false, u"400001.1", 5, 0, 0, 0},       // a separator needs bit access
        {&kGateway, 0, true, u"400001.1.2", 5, 0, 0, 0},
        {&kGateway, 0, true, u"400001.", 5, 0, 0, 0},
        {&kGateway, 0, false, u"100017", 0, kInW, 1, 0},
        {&kGateway, 0, true, u"100017", 0, kIn, 16, 0},
        {&kGateway, 0, true, u"300001.7", 0, kIR, 0, 7},
        {&kGateway, 0, false, u"465536", 0, kHR, 65535, 0},
        {&kGateway, 0, false, u"465537", 6, 0, 0, 0},
        {&kGateway, 0, false, u"400000", 6, 0, 0, 0},         // Modbus numbers start at 1
        {&kGateway, 0, false, u"499999999999999999999", 6, 0, 0, 0},
        {&kGateway, 0, false, u"4", 5, 0, 0, 0},
        {&kGateway, 0, false, u"200001", 5, 0, 0, 0},
        {&kGateway, 0, false, u"", 2, 0, 0, 0},
        {&kGateway, 32, false, u"400001", 8, 0, 0, 0},
        // gateway, IEC names
        {&kGateway, kIec, false, u"%MW100", 0, kHR, 100, 0},
        {&kGateway, kIec | kIecFrom1, false, u"%MW100", 0, kHR, 99, 0},
        {&kGateway, kIec | kIecFrom1, false, u"%MW0", 6, 0, 0, 0},
        {&kGateway, kIec, true, u"%MW100:X5", 0, kHR, 100, 5},
        {&kGateway, kIec, true, u"%mw100:x5", 0, kHR, 100, 5},
        {&kGateway, kIec, true, u"%MW100;5", 0, kHR, 100, 5},
        {&kGateway, kIec, true, u"%MW10005", 0, kHR, 100, 5},
        {&kGateway, kIec, true, u"%MW100:", 5, 0, 0, 0},
        {&kGateway, kIec, true, u"%M100", 0, kCoil, 100, 0},
        {&kGateway, kIec, false, u"%M16", 0, kCoilW, 1, 0},
        {&kGateway, kIec, false, u"%M17", 5, 0, 0, 0},
        {&kGateway, kIec, false, u"%MD4", 0, kHRD, 2, 0},
        {&kGateway, kIec, false, u"%MD3", 5, 0, 0, 0},
        {&kGateway, kIec, false, u"%MW65536", 6, 0, 0, 0},
        {&kGateway, kIec, false, u"%MW65535", 0, kHR, 65535, 0},
        {&kGateway, kIec, false, u"%IW1", 5, 0, 0, 0},
        {&kGateway, kIec, false, u"400001", 5, 0, 0, 0},
        // slave, Modbus numbers at fixed positions
        {&kSlave, 0, false, u"400001", 0, kHR, 0, 0},
        {&kSlave, 0, false, u"410000", 0, kHR, 9999, 0},
        {&kSlave, 0, false, u"410001", 6, 0, 0, 0},
        {&kSlave, 0, true, u"000018", 0, kCoilW, 1, 1},
        {&kSlave, 0, false, u"000018", 5, 0, 0, 0},
        {&kSlave, 0, false, u"000017", 0, kCoilW, 1, 0},
        {&kSlave, 0, true, u"008192", 0, kCoilW, 511, 15},
        {&kSlave, 0, true, u"008193", 6, 0, 0, 0},
        {&kSlave, 0, true, u"000000", 6, 0, 0, 0},
        {&kSlave, 0, true, u"0000018", 5, 0, 0, 0},           // six digits for a coil
        {&kSlave, 0, true, u"100001", 0, kInW, 0, 0},
        {&kSlave, 0, false, u"300001", 0, kIR, 0, 0},
        {&kSlave, 0, true, u"400001.3", 0, kHR, 0, 3},
        {&kSlave, 0, true, u"400001:15", 0, kHR, 0, 15},
        {&kSlave, 0, true, u"40000103", 0, kHR, 0, 3},
        {&kSlave, 0, true, u"400001.16", 5, 0, 0, 0},
        {&kSlave, 0, true, u"400001.123", 5, 0, 0, 0},
        {&kSlave, 0, true, u"400001_3", 5, 0, 0, 0},          // "_" is not a separator here
        {&kSlave, 0, false, u"4000001", 5, 0, 0, 0},
        {&kSlave, 0, false, u"X_400001", 0, kHR, 0, 0},
        {&kSlave, 0, false, u"X_200001", 5, 0, 0, 0},
        {&kSlave, 0, false, u"D400001", 5, 0, 0, 0},
        // slave, IEC names
        {&kSlave, kIec, false, u"%MW100", 0, kHR, 100, 0},
        {&kSlave, kIec, true, u"%MW100:X5", 0, kHR, 100, 5},
        {&kSlave, kIec, true, u"%MW100:5", 5, 0, 0, 0},
        {&kSlave, kIec, true, u"%MW10.16", 5, 0, 0, 0},
        {&kSlave, kIec, true, u"%M8191", 0, kCoilW, 511, 15},
        {&kSlave, kIec, true, u"%M8192", 6, 0, 0, 0},
        {&kSlave, kIec | kIecFrom1, true, u"%M8192", 0, kCoilW, 511, 15},
        {&kSlave, kIec, false, u"%M8191", 5, 0, 0, 0},
        {&kSlave, kIec, false, u"%M16", 0, kCoilW, 1, 0},
        {&kSlave, kIec, false, u"%MD4", 5, 0, 0, 0},
        {&kSlave, kIec, false, u"%MW000000000000009999", 0, kHR, 9999, 0},   // leading zeros
        {&kSlave, kIec, false, u"%MW4294967296", 6, 0, 0, 0},
        {&kSlave, kIec, true, u"%MW1.4294967296", 6, 0, 0, 0},
    };
    for (const Parse& c : cases) {
        SCOPED_TRACE(std::string(c.d->name) + " flags " + std::to_string(c.flags) +
                     (c.bit ? " bit " : " word ") + Narrow(c.text));
        // All bits are set beforehand, so a field that the parser leaves unwritten, or only ORs
        // into, fails the checks below.
        TdaAT_Item item{0xFFFF, 0xFFFF, 0xFFFF, 0xFFFF};
        ASSERT_EQ(c.d->StringToDeviceItem(c.flags, c.bit, c.text, &item), c.rc);
        if (c.rc != 0) continue;
        EXPECT_EQ(item.wDevice, c.device);
        EXPECT_EQ(ItemAddress(item), c.address);
        EXPECT_EQ(ItemBitNumber(item), c.bitNo);
        TdaAT_Header header{};
        ASSERT_EQ(c.d->GetDeviceItemHeader(c.flags, c.device, &header), 0);
        // The bit number sits in the low bits, which the header leaves clear, so the two can be
        // combined with OR. For "400001.15" that is 0x0300 | 15 = 0x030F.
        EXPECT_EQ(item.wAttr, header.wAttr | c.bitNo) << "attribute word";
    }
    TdaAT_Item item{};
    EXPECT_EQ(kGateway.StringToDeviceItem(0, false, nullptr, &item), 2);
    EXPECT_EQ(kSlave.StringToDeviceItem(0, false, u"400001", nullptr), 2);
    EXPECT_EQ(kSlave.StringToDeviceItem(0, false, u"", &item), 2);
}

// The words add up from their parts: 0x0B40 is 0x0800 from kAttr11, 0x0300 for size 3 and 0x0040
// from kBitWtHR. The kBitWtHR flag adds bit 6 to the rows kHR and kHRD but not to kIRD, whereas
// kCoil and kCoilW carry it without the flag.
TEST(EditorAddress, AttributeWords) {
    // bit 11 from flag 0x04, the row's default access size in bits 8-10, bit 6 for bit writes.
    struct Case { const Services* d; std::uint16_t flags, device, attr; } cases[] = {
        {&kGateway, 0, kHR, 0x0300},        {&kGateway, kBitWtHR, kHR, 0x0340},
        {&kGateway, kAttr11, kHR, 0x0B00},  {&kGateway, kBitWtHR, kHRD, 0x0440},
        {&kGateway, kBitWtHR, kIRD, 0x0400}, {&kGateway, 0, kCoil, 0x0140},
        {&kGateway, 0, kCoilW, 0x0340},     {&kGateway, 0, kIR, 0x0300},
        {&kSlave, 0, kHR, 0x0300},          {&kSlave, kBitWtHR | kAttr11, kHR, 0x0B40},
        {&kSlave, 0, kCoilW, 0x0340},       {&kSlave, 0, kInW, 0x0300},
    };
    for (const auto& c : cases) {
        // Starts with all bits set, so the service has to assign the word rather than add bits to
        // it.
        TdaAT_Header h{0xFFFF};
        EXPECT_EQ(c.d->GetDeviceItemHeader(c.flags, c.device, &h), 0) << c.d->name;
        EXPECT_EQ(h.wAttr, c.attr) << c.d->name << " device " << c.device << " flags " << c.flags;
    }
    TdaAT_Header h{};
    // 0x55 is the tests' device code that neither driver knows.
    EXPECT_EQ(kGateway.GetDeviceItemHeader(0, 0x55, &h), 4);
    EXPECT_EQ(kSlave.GetDeviceItemHeader(0, kCoil, &h), 4) << "the slave has no single-bit rows";
    EXPECT_EQ(kSlave.GetDeviceItemHeader(32, kHR, &h), 8);
    EXPECT_EQ(kGateway.GetDeviceItemHeader(0, kHR, nullptr), 2);

    for (const Services* d : {&kGateway, &kSlave}) {
        for (std::uint16_t dev : {kHR, kIR, kCoilW, kInW}) {
            const TdaAT_Item it = Item(dev, 0);
            // Of these four devices only kHR answers 1. The return value is the answer itself and
            // not an error code, which is why the unknown device below gives 0 here instead of 4.
            EXPECT_EQ(d->IsSystemDeviceItem(0, &it), dev == kHR ? 1 : 0) << d->name << " " << dev;
        }
        const TdaAT_Item bad = Item(0x55, 0);
        EXPECT_EQ(d->IsSystemDeviceItem(0, &bad), 0);
        // a and b differ in address and attribute word but share the device, while a and c share
        // the address and differ in the device. Only the device may decide the result.
        const TdaAT_Item a = Item(kHR, 1, 0, 0x0500), b = Item(kHR, 9), c = Item(kIR, 1);
        bool same = false;
        EXPECT_EQ(d->IsSameDevice(0, &a, &b, &same), 0);
        EXPECT_TRUE(same);
        EXPECT_EQ(d->IsSameDevice(0, &a, &c, &same), 0);
        EXPECT_FALSE(same);
        EXPECT_EQ(d->IsSameDevice(32, &a, &c, &same), 8);
        EXPECT_EQ(d->IsSameDevice(0, &a, nullptr, &same), 2);
        std::uint8_t size = 0;
        EXPECT_EQ(d->GetDeviceAccessSize(&a, &size), 0);
        // The size is read from the item's own bits 8 to 10: 0x0500 gives 5, although the default
        // of the kHR row is 3.
        EXPECT_EQ(size, 5);
        EXPECT_EQ(d->GetDeviceAccessSize(nullptr, &size), 2);
    }
}

// Register bits are written with two digits, as in "400001,03", and IEC numbers are padded to
// five. For a coil word the text counts coils: word 511, bit 15 is 511 * 16 + 15 = 8191, or 8192
// when IEC numbers start at 1. A bit number left in the item under word access is ignored by the
// gateway but refused with 4 by the slave.
TEST(EditorAddress, ItemToText) {
    struct Case { const Services* d; std::uint16_t flags; bool bit; TdaAT_Item item; int rc; const char16_t* text; };
    // Addresses one past the end of a row are refused with 4. A double word covers two registers,
    // so kHRD ends at 65536 / 2 - 1 = 32767 and 32768 is the first bad address. IEC syntax has no
    // name for the input rows, so kIR and kInW are refused there at any address.
    const Case cases[] = {
        {&kGateway, 0, true, Item(kHR, 0, 15), 0, u"400001,15"},
        {&kGateway, kIec, true, Item(kHR, 100, 5), 0, u"%MW00100:X05"},
        {&kGateway, kIec | kIecFrom1, false, Item(kHR, 100), 0, u"%MW00101"},
        {&kGateway, 0, false, Item(kHRD, 1), 0, u"D400003"},
        {&kGateway, 0, true, Item(kHRD, 1, 31), 0, u"D400003,31"},
        {&kGateway, 0, false, Item(kCoilW, 1), 0, u"000017"},
        {&kGateway, 0, false, Item(kCoil, 1), 0, u"000002"},
        {&kGateway, 0, true, Item(kIn, 65535), 0, u"165536"},
        {&kGateway, kIec, false, Item(kCoilW, 4095), 0, u"%M65520"},
        {&kGateway, 0, false, Item(kHR, 0, 3), 0, u"400001"},
        {&kGateway, 0, false, Item(kHR, 65536), 4, u""},
        {&kGateway, 0, false, Item(kHRD, 32768), 4, u""},
        {&kGateway, 0, true, Item(kHR, 0, 16), 4, u""},
        {&kGateway, 0, true, Item(kHRD, 0, 32), 4, u""},
        {&kGateway, kIec, false, Item(kIR, 0), 4, u""},
        {&kGateway, kIec, false, Item(kInW, 0), 4, u""},
        {&kGateway, 0, false, Item(0x55, 0), 4, u""},
        {&kGateway, 32, false, Item(kHR, 0), 8, u""},
        {&kSlave, 0, false, Item(kHR, 0, 3), 4, u""},
        {&kSlave, 0, true, Item(kHR, 0, 3), 0, u"400001,03"},
        {&kSlave, 0, true, Item(kCoilW, 1, 1), 0, u"000018"},
        {&kSlave, 0, false, Item(kCoilW, 1, 1), 4, u""},
        {&kSlave, 0, false, Item(kCoilW, 1), 0, u"000017"},
        {&kSlave, kIec, true, Item(kCoilW, 511, 15), 0, u"%M08191"},
        {&kSlave, kIec | kIecFrom1, true, Item(kCoilW, 511, 15), 0, u"%M08192"},
        {&kSlave, kIec, true, Item(kHR, 100, 5), 0, u"%MW00100:X05"},
        {&kSlave, 0, false, Item(kHR, 9999), 0, u"410000"},
        {&kSlave, 0, false, Item(kHR, 10000), 4, u""},
        {&kSlave, 0, false, Item(kCoilW, 512), 4, u""},
        {&kSlave, kIec, false, Item(kInW, 0), 4, u""},
        {&kSlave, 0, false, Item(kHRD, 0), 4, u""},
    };
    for (const Case& c : cases) {
        char16_t text[ED_ADDRESS_TEXT_LEN];
        // The text is compared for refused items too. With the buffer filled beforehand, the empty
        // text expected alongside 4 and 8 must have been written by the service.
        std::fill(std::begin(text), std::end(text), u'#');
        SCOPED_TRACE(std::string(c.d->name) + " expecting " + Narrow(c.text));
        EXPECT_EQ(c.d->DeviceItemToString(c.flags, c.bit, &c.item, text), c.rc);
        EXPECT_EQ(std::u16string(text), c.text);
    }
    char16_t text[ED_ADDRESS_TEXT_LEN];
    const TdaAT_Item it = Item(kHR, 0);
    EXPECT_EQ(kGateway.DeviceItemToString(0, false, nullptr, text), 2);
    EXPECT_EQ(kSlave.DeviceItemToString(0, false, &it, nullptr), 2);
}

// The default is the first address of a coil row for kind 1 and of a register row for kinds 0 and
// 2, in the syntax the flags select. Other kinds return 2.
TEST(EditorAddress, DefaultAddressStrings) {
    struct Case { std::uint16_t flags; int kind; int rc; const char16_t* text; } cases[] = {
        {0, 1, 0, u"000001"},          {0, 0, 0, u"400001"},       {0, 2, 0, u"400001"},
        {kIec, 1, 0, u"%M00000"},      {kIec, 2, 0, u"%MW00000"},  {kIec | kIecFrom1, 0, 0, u"%MW00001"},
        {kIec | kIecFrom1, 1, 0, u"%M00001"}, {0, 3, 2, u""},      {0, -1, 2, u""},
        {32, 0, 8, u""},
    };
    for (const Services* d : {&kGateway, &kSlave}) {
        for (const Case& c : cases) {
            char16_t text[ED_ADDRESS_TEXT_LEN] = {u'#', 0};
            EXPECT_EQ(d->GetDefaultAddressString(c.flags, c.kind, text), c.rc) << d->name << c.kind;
            // A bad kind must leave an empty text in place of the '#', but for a bad flag word the
            // buffer's content is not checked.
            if (c.rc != 8) {
                EXPECT_EQ(std::u16string(text), c.text) << d->name << " kind " << c.kind;
            }
        }
        EXPECT_EQ(d->GetDefaultAddressString(0, 0, nullptr), 2);
    }
}

// Rows of a driver for the sweep: device, highest address, highest bit number, and which
// access kinds give a text that reads back as the same item.
struct SweepRow {
    std::uint16_t device;
    // In units of the row, as in an item: the gateway's 65536 coils make 65536 / 16 = 4096 coil
    // words, so its kCoilW row ends at 4095.
    std::uint32_t max;
    unsigned maxBit;   // 0: no bit numbers on this row
    bool word, bit, iec;
};

// For every flag word 0-31, access kind and a sample of addresses and bit numbers: the text
// of an item parses back into the same item, and rows without a name in the flag word's
// syntax refuse the text with 4.
void RoundTrip(const Services& d, const std::vector<SweepRow>& rows) {
    int checked = 0;
    for (std::uint16_t flags = 0; flags < 32; ++flags) {
        for (const SweepRow& r : rows) {
            TdaAT_Header h{};
            // The item must carry the full attribute word for these flags, since the parser fills
            // it in and the comparison below covers the whole item.
            ASSERT_EQ(d.GetDeviceItemHeader(flags, r.device, &h), 0);
            // Takes both ends of the row, the step from one 16-coil word to the next, and the
            // middle. For a maximum of 65535 the middle value is 32768, the first one with the top
            // bit of a 16-bit word set.
            const std::uint32_t addresses[] = {0, 1, 2, 15, 16, 17, r.max / 3, r.max / 2 + 1,
                                               r.max - 1, r.max};
            for (bool bitAccess : {false, true}) {
                // Skips access kinds whose text would read back as another device. A gateway coil
                // word prints as "000017", which parses to a kCoil item under bit access.
                if (bitAccess ? !r.bit : !r.word) continue;
                for (std::uint32_t a : addresses) {
                    for (unsigned b : {0u, 1u, 7u, r.maxBit}) {
                        // Word access is tried with bit number 0 alone, because the text has no
                        // place for another and the slave refuses such an item.
                        if (b > (bitAccess ? r.maxBit : 0u)) continue;
                        const TdaAT_Item item = Item(r.device, a, b, h.wAttr);
                        char16_t text[ED_ADDRESS_TEXT_LEN];
                        const int rc = d.DeviceItemToString(flags, bitAccess, &item, text);
                        if ((flags & kIec) && !r.iec) {
                            ASSERT_EQ(rc, 4) << d.name << " device " << r.device;
                            continue;
                        }
                        ASSERT_EQ(rc, 0) << d.name << " device " << r.device << " address " << a;
                        TdaAT_Item back{};
                        ASSERT_EQ(d.StringToDeviceItem(flags, bitAccess, text, &back), 0)
                            << d.name << " flags " << flags << " " << Narrow(text);
                        // Compares device, address and attribute word in one go, so a parser that
                        // finds the right address but loses a flag bit fails as well.
                        ASSERT_EQ(std::memcmp(&back, &item, sizeof item), 0)
                            << d.name << " flags " << flags << " " << Narrow(text);
                        ++checked;
                    }
                }
            }
        }
    }
    // Guards against a sweep that passes because its rows were skipped. The slave's four rows give
    // 50 items each per flag word: 200 for each of the 16 words without kIec and 100 for each of
    // the 16 with it, 4800 in all.
    EXPECT_GT(checked, 1000);
}

TEST(EditorAddress, RoundTripGateway) {
    // Coils and inputs have separate word and single-bit rows here, so each of those four rows
    // allows just one access kind and has no bit numbers. Register rows allow both kinds, with
    // bits up to 15 or, for double words, 31.
    RoundTrip(kGateway, {{kCoilW, 4095, 0, true, false, true},
                         {kInW, 4095, 0, true, false, false},
                         {kCoil, 65535, 0, false, true, true},
                         {kIn, 65535, 0, false, true, false},
                         {kIR, 65535, 15, true, true, false},
                         {kHR, 65535, 15, true, true, true},
                         {kIRD, 32767, 31, true, true, false},
                         {kHRD, 32767, 31, true, true, true}});
}

TEST(EditorAddress, RoundTripSlave) {
    // The slave has no single-bit rows. Its coil and input words take bit numbers instead, so both
    // access kinds work on the same row.
    RoundTrip(kSlave, {{kCoilW, 511, 15, true, true, true},
                       {kInW, 511, 15, true, true, false},
                       {kIR, 9999, 15, true, true, false},
                       {kHR, 9999, 15, true, true, true}});
}

// The last address leaves room for a whole value. Size 4 takes two registers and size 5 takes
// four, so kHR ends at 65536 - 4 = 65532 on the gateway and 10000 - 4 = 9996 on the slave for size
// 5. On kHRD, size 5 takes two units, which gives 32766. Access 0 uses the row's default size, and
// access 1 ends on the highest bit of the last unit.
TEST(EditorAddress, FirstAndLast) {
    struct Case { const Services* d; std::uint16_t device; std::uint8_t access; int rc; std::uint32_t address; unsigned bit; } cases[] = {
        {&kGateway, kHR, 0, 0, 65535, 0},   {&kGateway, kHR, 1, 0, 65535, 15},
        {&kGateway, kHR, 3, 0, 65535, 0},   {&kGateway, kHR, 4, 0, 65534, 0},
        {&kGateway, kHR, 5, 0, 65532, 0},   {&kGateway, kHR, 2, 4, 0, 0},
        {&kGateway, kHR, 6, 4, 0, 0},       {&kGateway, kHRD, 1, 0, 32767, 31},
        {&kGateway, kHRD, 3, 4, 0, 0},      {&kGateway, kHRD, 4, 0, 32767, 0},
        {&kGateway, kHRD, 5, 0, 32766, 0},  {&kGateway, kCoil, 1, 0, 65535, 0},
        {&kGateway, kCoil, 3, 4, 0, 0},     {&kGateway, kCoilW, 1, 4, 0, 0},
        {&kGateway, kCoilW, 0, 0, 4095, 0}, {&kGateway, 0x55, 0, 4, 0, 0},
        {&kSlave, kHR, 5, 0, 9996, 0},      {&kSlave, kHR, 4, 0, 9998, 0},
        {&kSlave, kHR, 1, 0, 9999, 15},     {&kSlave, kCoilW, 1, 0, 511, 15},
        {&kSlave, kCoilW, 0, 0, 511, 0},    {&kSlave, kInW, 2, 4, 0, 0},
        {&kSlave, kCoil, 0, 4, 0, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.d->name) + " device " + std::to_string(c.device) + " access " +
                     std::to_string(c.access));
        // Address 7, bit 3 and size 5 are there to be ignored; only the device of the input may
        // influence the result.
        const TdaAT_Item in = Item(c.device, 7, 3, 0x0500);
        TdaAT_Item last{}, first{};
        // Both services must refuse the same pairs of device and access. The flag kAttr11 shows
        // that the attribute word is rebuilt from the flags and the row: the last bit of kHR
        // carries 0x0B00 | 15 = 0x0B0F.
        ASSERT_EQ(c.d->GetLastAddress(kAttr11, c.access, &in, &last), c.rc);
        ASSERT_EQ(c.d->GetFirstAddress(kAttr11, c.access, &in, &first), c.rc);
        if (c.rc != 0) continue;
        TdaAT_Header h{};
        ASSERT_EQ(c.d->GetDeviceItemHeader(kAttr11, c.device, &h), 0);
        EXPECT_EQ(ItemAddress(last), c.address);
        EXPECT_EQ(last.wAttr, h.wAttr | c.bit);
        EXPECT_EQ(last.wDevice, c.device);
        EXPECT_EQ(ItemAddress(first), 0u);
        EXPECT_EQ(first.wAttr, h.wAttr);
    }
    const TdaAT_Item in = Item(kHR, 0);
    TdaAT_Item out{};
    EXPECT_EQ(kGateway.GetLastAddress(32, 0, &in, &out), 8);
    EXPECT_EQ(kSlave.GetFirstAddress(32, 0, &in, &out), 8);
    EXPECT_EQ(kGateway.GetFirstAddress(0, 0, nullptr, &out), 2);
    EXPECT_EQ(kSlave.GetLastAddress(0, 0, &in, nullptr), 2);
}

TEST(EditorAddress, Offsets) {
    // The offset counts values of the access size, not addresses: from register 10, three values
    // of size 4 lead to 10 + 3 * 2 = 16, and on kHRD three of size 5 lead from 1 to 1 + 3 * 2 = 7.
    // Bits carry into the address, so bit 15 of register 0 plus 1 is bit 0 of register 1. A result
    // outside the row gives 2, and an access that does not fit the device or the item's bit gives
    // 4.
    struct Case { const Services* d; TdaAT_Item in; std::uint8_t access; std::int32_t offset; int rc; std::uint32_t address; unsigned bit; } cases[] = {
        {&kGateway, Item(kHR, 0, 15, 0x0B40), 1, 1, 0, 1, 0},
        {&kGateway, Item(kHR, 1, 0, 0x0300), 1, -16, 0, 0, 0},
        {&kGateway, Item(kHR, 1, 0), 1, -17, 2, 0, 0},
        {&kGateway, Item(kHR, 0, 0), 3, -1, 2, 0, 0},
        {&kGateway, Item(kHR, 65535, 0), 3, 1, 2, 0, 0},
        {&kGateway, Item(kHR, 65535, 0), 3, 0, 0, 65535, 0},
        {&kGateway, Item(kHR, 10, 0), 3, 5, 0, 15, 0},
        {&kGateway, Item(kHR, 10, 0), 4, 3, 0, 16, 0},
        {&kGateway, Item(kHR, 10, 0), 5, -2, 0, 2, 0},
        {&kGateway, Item(kHR, 10, 2), 3, 1, 4, 0, 0},       // word access from a bit
        {&kGateway, Item(kHRD, 1, 31), 1, 1, 0, 2, 0},
        {&kGateway, Item(kHRD, 1, 0), 4, 3, 0, 4, 0},
        {&kGateway, Item(kHRD, 1, 0), 5, 3, 0, 7, 0},
        {&kGateway, Item(kHRD, 1, 0), 3, 1, 4, 0, 0},
        {&kGateway, Item(kCoil, 100, 0, 0x0140), 1, -100, 0, 0, 0},
        {&kGateway, Item(kCoil, 100, 0), 1, -101, 2, 0, 0},
        {&kGateway, Item(kCoil, 100, 0), 3, 1, 4, 0, 0},
        {&kGateway, Item(kCoilW, 4095, 0), 0, 1, 2, 0, 0},
        {&kGateway, Item(0x55, 0, 0), 3, 1, 4, 0, 0},
        {&kSlave, Item(kCoilW, 0, 15, 0x0340), 1, 1, 0, 1, 0},
        {&kSlave, Item(kCoilW, 511, 15), 1, 1, 2, 0, 0},
        {&kSlave, Item(kHR, 9996, 0), 5, 1, 2, 0, 0},
        {&kSlave, Item(kHR, 9995, 0), 5, 1, 0, 9999, 0},
        {&kSlave, Item(kHR, 4, 0), 4, -2, 0, 0, 0},
        {&kSlave, Item(kHR, 4, 0), 2, 1, 4, 0, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.d->name) + " device " + std::to_string(c.in.wDevice) + " offset " +
                     std::to_string(c.offset));
        // The pattern makes a field that the service does not write show up in the checks below.
        TdaAT_Item out{0xAAAA, 0xAAAA, 0xAAAA, 0xAAAA};
        ASSERT_EQ(c.d->GetDeviceItemFromOffset(0, c.access, &c.in, c.offset, &out), c.rc);
        if (c.rc != 0) continue;
        EXPECT_EQ(ItemAddress(out), c.address);
        // The low six bits hold the bit number and are replaced, while the rest comes from the
        // input item and not from the flags. The first case shows it: 0x0B40 keeps bit 11 although
        // the flag word is 0.
        EXPECT_EQ(out.wAttr, (c.in.wAttr & ~0x3F) | c.bit) << "attribute word kept";
        EXPECT_EQ(out.wDevice, c.in.wDevice);
    }
    TdaAT_Item out{};
    const TdaAT_Item in = Item(kHR, 0);
    EXPECT_EQ(kGateway.GetDeviceItemFromOffset(32, 3, &in, 1, &out), 8);
    EXPECT_EQ(kSlave.GetDeviceItemFromOffset(0, 3, nullptr, 1, &out), 2);
}

TEST(EditorAddress, Compare) {
    // The distance is a minus b in values of the access size, and the difference must divide
    // evenly. 9996 registers make 9996 / 4 = 2499 values of size 5, while 9997 leave a remainder
    // and give 4. For bits the address counts too: word 2, bit 3 is 2 * 16 + 3 = 35 away from word
    // 0, bit 0. Items of different devices have no distance and give 4.
    struct Case { const Services* d; std::uint8_t access; TdaAT_Item a, b; int rc; std::int64_t distance; } cases[] = {
        {&kGateway, 3, Item(kHR, 5), Item(kHR, 2), 0, 3},
        {&kGateway, 3, Item(kHR, 2), Item(kHR, 5), 0, -3},
        {&kGateway, 4, Item(kHR, 1), Item(kHR, 0), 4, 0},          // a remainder
        {&kGateway, 4, Item(kHR, 2), Item(kHR, 0), 0, 1},
        {&kGateway, 5, Item(kHR, 8), Item(kHR, 0), 0, 2},
        {&kGateway, 5, Item(kHR, 6), Item(kHR, 0), 4, 0},
        {&kGateway, 1, Item(kHR, 1, 0), Item(kHR, 0, 15), 0, 1},
        {&kGateway, 1, Item(kHRD, 1, 0), Item(kHRD, 0, 0), 0, 32},
        {&kGateway, 5, Item(kHRD, 4), Item(kHRD, 0), 0, 2},
        {&kGateway, 4, Item(kHRD, 3), Item(kHRD, 0), 0, 3},
        {&kGateway, 3, Item(kHRD, 3), Item(kHRD, 0), 4, 0},
        {&kGateway, 1, Item(kCoil, 40), Item(kCoil, 8), 0, 32},
        {&kGateway, 3, Item(kHR, 1), Item(kIR, 0), 4, 0},
        {&kGateway, 3, Item(0x55, 1), Item(0x55, 0), 4, 0},
        {&kGateway, 0, Item(kCoilW, 3), Item(kCoilW, 1), 0, 2},
        {&kSlave, 1, Item(kCoilW, 2, 3), Item(kCoilW, 0, 0), 0, 35},
        {&kSlave, 5, Item(kHR, 9996), Item(kHR, 0), 0, 2499},
        {&kSlave, 5, Item(kHR, 9997), Item(kHR, 0), 4, 0},
        {&kSlave, 3, Item(kInW, 0), Item(kCoilW, 0), 4, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.d->name) + " access " + std::to_string(c.access));
        // The distance is compared for refused pairs as well, so the service must overwrite the 99
        // with 0 there.
        std::int64_t d = 99;
        EXPECT_EQ(c.d->CompareDeviceItem(0, c.access, &c.a, &c.b, &d), c.rc);
        EXPECT_EQ(d, c.distance);
    }
    std::int64_t d = 0;
    const TdaAT_Item a = Item(kHR, 0);
    EXPECT_EQ(kGateway.CompareDeviceItem(32, 3, &a, &a, &d), 8);
    EXPECT_EQ(kSlave.CompareDeviceItem(0, 3, &a, nullptr, &d), 2);
    // Offset and compare agree: moving by n gives a distance of n.
    for (const Services* dr : {&kGateway, &kSlave}) {
        for (std::uint8_t access : {1, 3, 4, 5}) {
            // Far enough from both ends for every step below: with size 5 the addresses run from
            // 1000 - 50 * 4 = 800 to 1000 + 200 * 4 = 1800, inside the slave's 9999 as well.
            const TdaAT_Item from = Item(kHR, 1000, 0);
            // With access 1 the step of -1 borrows from the address, giving register 999, bit 15,
            // and the comparison must turn that back into -1.
            for (std::int32_t n : {-50, -1, 0, 1, 7, 200}) {
                TdaAT_Item to{};
                ASSERT_EQ(dr->GetDeviceItemFromOffset(0, access, &from, n, &to), 0);
                ASSERT_EQ(dr->CompareDeviceItem(0, access, &to, &from, &d), 0);
                EXPECT_EQ(d, n) << dr->name << " access " << int{access};
            }
        }
    }
}

}  // namespace
