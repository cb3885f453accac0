// The gateway's Modbus master code: request frames in RTU and ASCII, the reply checks of both
// framings (a reply is stored only when it answers this request from this slave), reply data in
// both 32-bit word orders, and the address-range table with its block limits.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "Common/TXB_GW/SRC/TXB_GW_Main.h"

namespace {

using namespace txb_gw;

// The item starts zeroed, so fields the tests don't set, such as the wAttr bit number, are 0. The
// address goes in through SetItemAddress, not by writing a field directly.
TdaAT_Item Item(std::uint16_t device, std::uint32_t address) {
    TdaAT_Item it{};
    it.wDevice = device;
    SetItemAddress(it, address);
    return it;
}

// Model, slave address and length are filled in before BuildDefaultTable, since the block limits
// it sets up depend on the model and wAdjustLen. The default 254 gives the full limits, 125
// registers or 2000 coils per read. Tests of custom ranges must not start from here, because they
// fill cfg themselves.
PLC_INFO_MODBUS Plc(std::uint8_t model = 8, std::uint16_t adjustLen = 254) {
    PLC_INFO_MODBUS p{};
    p.bModel = model;
    p.bSlvAddr = 1;
    p.wAdjustLen = adjustLen;
    BuildDefaultTable(&p);
    return p;
}

// The digits come out in lower case, so expected strings compared with this result must be lower
// case too.
std::string Hex(const std::uint8_t* p, std::size_t n) {
    std::string s;
    char b[4];
    for (std::size_t i = 0; i < n; ++i) {
        std::snprintf(b, sizeof b, "%02x", p[i]);
        s += b;
    }
    return s;
}

// Takes two digits per byte; a trailing single digit is dropped and an empty string gives no
// bytes. A pair that doesn't start with a hexadecimal digit makes std::stoul throw, which fails
// the test.
std::vector<std::uint8_t> Bytes(const std::string& hex) {
    std::vector<std::uint8_t> v;
    for (std::size_t i = 0; i + 1 < hex.size(); i += 2) v.push_back(static_cast<std::uint8_t>(std::stoul(hex.substr(i, 2), nullptr, 16)));
    return v;
}

// Appends the checksum high byte first, because the CRC function returns its value with the first
// byte on the line in the upper half. For 01030000000a the line carries c5 then cd, so the
// function's value is 0xC5CD.
std::vector<std::uint8_t> WithCrc(const std::string& hex) {
    auto v = Bytes(hex);
    std::uint16_t crc = TXB_GW_CalculateModbusCRC16(v.data(), static_cast<std::uint16_t>(v.size()));
    v.push_back(static_cast<std::uint8_t>(crc >> 8));
    v.push_back(static_cast<std::uint8_t>(crc));
    return v;
}

// When ok is false, hex is empty and expect has no meaning.
struct Built {
    bool ok;
    std::string hex;
    int expect;
};

// The request gets a 600-byte buffer, with length and expected reply length starting at 0. The CRC
// stays in the returned hex, unlike in Write.
Built Read(const PLC_INFO_MODBUS& plc, std::uint16_t dev, std::uint32_t addr, std::uint32_t count) {
    std::uint8_t buf[600];
    Request r{buf, sizeof buf, 0, 0};
    bool ok = BuildReadCmd(plc, Item(dev, addr), count, &r);
    return {ok, ok ? Hex(buf, r.len) : "", r.expect};
}

// The count is separate from the data's size, so a test can ask for 0 units or for fewer than the
// data holds.
Built Write(const PLC_INFO_MODBUS& plc, std::uint16_t dev, std::uint32_t addr, std::vector<std::uint16_t> data,
            std::uint32_t count) {
    std::uint8_t buf[600];
    Request r{buf, sizeof buf, 0, 0};
    bool ok = BuildWriteCmd(plc, Item(dev, addr), count, data.data(), &r);
    // Two is taken from the length only after success; a refused request may have length 0, and
    // the subtraction would then go below zero.
    return {ok, ok ? Hex(buf, r.len - 2) : "", r.expect};   // without the CRC
}

TEST(MasterFrames, ReadRequests) {
    const PLC_INFO_MODBUS plc = Plc();
    // The expected length is 5 bytes (slave, function, byte count, two CRC bytes) plus the data.
    // Ten registers give 5 + 20 = 25, and 16 input words give 5 + 32 = 37.
    struct Case { std::uint16_t dev; std::uint32_t addr, count; const char* hex; int expect; };
    const Case cases[] = {
        {0x00, 0, 10, "01030000000ac5cd", 25},      // holding registers
        {0x90, 0, 20, nullptr, 8},                  // 20 single coils: 5 + 3
        {0x80, 3, 2, nullptr, 9},                   // coil words: address 48, quantity 32
        {0x81, 1, 16, nullptr, 37},
        {0x01, 5, 4, nullptr, 13},
        {0x03, 1, 2, nullptr, 13},                  // 32-bit values: address 2, quantity 4
    };
    for (const auto& c : cases) {
        Built b = Read(plc, c.dev, c.addr, c.count);
        ASSERT_TRUE(b.ok) << c.dev;
        EXPECT_EQ(b.expect, c.expect) << c.dev;
        if (c.hex) {
            EXPECT_EQ(b.hex, c.hex);
        }
    }
    // Twelve digits are the six bytes before the CRC. Word devices scale by 16 coils: address 3
    // becomes 48 (0x30) and 2 words become 32 coils (0x20). 32-bit devices scale by 2 registers.
    EXPECT_EQ(Read(plc, 0x80, 3, 2).hex.substr(0, 12), "010100300020");
    EXPECT_EQ(Read(plc, 0x03, 1, 2).hex.substr(0, 12), "010300020004");
    EXPECT_EQ(Read(plc, 0x81, 1, 16).hex.substr(0, 12), "010200100100");
    // Nothing to read, an unknown device, a reply larger than the buffer: no frame.
    EXPECT_FALSE(Read(plc, 0x00, 0, 0).ok);
    EXPECT_FALSE(Read(plc, 0x42, 0, 1).ok);
    // 300 registers would need a reply of 5 + 600 = 605 bytes, over the 600 available.
    EXPECT_FALSE(Read(plc, 0x00, 0, 300).ok);
}

// The two CRC bytes give way to one LRC byte, and each byte becomes two characters: 7 x 2, plus
// colon, CR and LF, is 17. A reply of n RTU bytes thus takes 2n + 1 characters, here 2 x 25 + 1 =
// 51. The LRC is the negated byte sum: 01 + 03 + 0A = 0E gives F2.
TEST(MasterFrames, AsciiFormOfARead) {
    std::uint8_t buf[600];
    Request r{buf, sizeof buf, 0, 0};
    ASSERT_TRUE(BuildReadCmd(Plc(), Item(0x00, 0), 10, &r));
    ASSERT_TRUE(MakeAsciiPacket(&r));
    EXPECT_EQ(std::string(reinterpret_cast<char*>(buf), r.len), ":01030000000AF2\r\n");
    EXPECT_EQ(r.len, 17);
    EXPECT_EQ(r.expect, 51);
    // The ASCII form must fit the buffer too.
    std::uint8_t small[20];
    Request s{small, sizeof small, 0, 0};
    ASSERT_TRUE(BuildReadCmd(Plc(), Item(0x00, 0), 1, &s));
    // The capacity is lowered only after the RTU frame has been built, so the conversion alone can
    // fail: it needs 17 characters and has 16.
    s.cap = 16;
    EXPECT_FALSE(MakeAsciiPacket(&s));
}

TEST(MasterFrames, WriteRequests) {
    PLC_INFO_MODBUS plc = Plc();
    // Three 32-bit values at item address 10: registers 20-25, low half first, or high half
    // first with Model bit value 4.
    const std::vector<std::uint16_t> dw = {0x1111, 0x2222, 0x3333, 0x4444, 0x5555, 0x6666};
    EXPECT_EQ(Write(plc, 0x03, 10, dw, 3).hex, "0110001400060c111122223333444455556666");
    // 12 is the plain model 8 with bit value 4 added. Only the two registers inside each value
    // swap; the values keep their order.
    plc.bModel = 12;
    EXPECT_EQ(Write(plc, 0x03, 10, dw, 3).hex, "0110001400060c222211114444333366665555");
    plc.bModel = 8;
    // Coil words go low byte first; holding registers high byte first.
    EXPECT_EQ(Write(plc, 0x80, 1, {0x0201}, 1).hex, "010f0010001002" "0102");
    EXPECT_EQ(Write(plc, 0x00, 5, {0x1234, 0xABCD}, 2).hex, "01100005000204" "1234abcd");
    // Ten coils with FC15: coils 1-8 in the first byte (first coil in bit 0), 9-10 in the second.
    std::vector<std::uint16_t> bits = {1, 0, 1, 1, 0, 0, 0, 1, 0, 1};
    // Coils 1, 3, 4 and 8 are on, so the first byte is 1 + 4 + 8 + 128 = 0x8d; coil 10 alone gives
    // 0x02 in the second.
    Built b = Write(plc, 0x90, 0, bits, 10);
    EXPECT_EQ(b.hex, "010f0000000a028d02");
    // The reply to a multiple write doesn't grow with the data: slave, function, address, quantity
    // and CRC make 8 bytes.
    EXPECT_EQ(b.expect, 8);
    // One FC15 request carries at most 1968 coils; above 2040 its byte count would not fit
    // its byte.
    for (std::uint32_t n : {1968u, 1969u, 2041u, 2048u}) {
        const Built many = Write(plc, 0x90, 0, std::vector<std::uint16_t>(n, 1), n);
        EXPECT_EQ(many.ok, n <= 1968) << n;
        if (many.ok) {
            EXPECT_EQ(many.hex.substr(0, 14), "010f000007b0f6") << n;
        }
    }
    // Single-register and single-coil codes take one unit only; read-only devices none.
    PLC_INFO_MODBUS single = plc;
    single.cfg[1].bWriteFc = 6;
    single.cfg[0].bWriteFc = 5;
    EXPECT_EQ(Write(single, 0x00, 7, {0xBEEF}, 1).hex, "01060007beef");
    EXPECT_FALSE(Write(single, 0x00, 7, {1, 2}, 2).ok);
    // A single-coil write sends 0xFF00 for on, not the item's value 1.
    EXPECT_EQ(Write(single, 0x90, 3, {1}, 1).hex, "01050003ff00");
    EXPECT_FALSE(Write(single, 0x90, 3, {1, 1}, 2).ok);
    // The data holds two words for a count of 1, enough even for a device whose unit is 32 bits,
    // so the refusal can't come from short data.
    for (std::uint16_t dev : {0x81, 0x91, 0x01, 0x02}) {
        EXPECT_FALSE(Write(plc, dev, 0, {1, 1}, 1).ok) << dev;
    }
    EXPECT_FALSE(Write(plc, 0x00, 0, {1}, 0).ok);
}

// The length counts only for an Ok verdict and the exception code only for an Exception verdict;
// elsewhere both are 0 and go unchecked.
struct RtuCase {
    const char* what;
    std::vector<std::uint8_t> reply;
    Verdict verdict;
    int length;
    int exception;
};

TEST(MasterReplies, RtuChecks) {
    const auto req = WithCrc("010300000002");   // expects 5 + 4 = 9
    const auto good = WithCrc("010304000a000b");
    auto flipped = WithCrc("010304000a000b");
    // Byte 4 is the low half of the first register, 0x0a turned into 0x0b. The CRC still belongs
    // to the old data, so only the checksum can give this reply away.
    flipped.at(4) = static_cast<std::uint8_t>(flipped.at(4) ^ 1);
    auto extra = WithCrc("010304000a000b");
    extra.push_back(0xAA);
    extra.push_back(0xBB);
    extra.push_back(0xCC);
    // The replies from a wrong slave, function or byte count carry a valid CRC, so they get as far
    // as the content checks. An exception is only 5 bytes, so it must be recognised without
    // waiting for the 9 expected.
    const RtuCase cases[] = {
        {"complete reply", good, Verdict::Ok, 9, 0},
        {"three bytes too many are dropped", extra, Verdict::Ok, 9, 0},
        {"not all in yet", std::vector<std::uint8_t>(good.begin(), good.begin() + 7), Verdict::Wait, 0, 0},
        {"four bytes", std::vector<std::uint8_t>(good.begin(), good.begin() + 4), Verdict::Wait, 0, 0},
        {"flipped data bit", flipped, Verdict::Checksum, 0, 0},
        {"exception 2", WithCrc("018302"), Verdict::Exception, 0, 2},
        {"another slave", WithCrc("020304000a000b"), Verdict::Illegal, 0, 0},
        {"another function code", WithCrc("010404000a000b"), Verdict::Illegal, 0, 0},
        {"wrong byte count", WithCrc("010306000a000b"), Verdict::Illegal, 0, 0},
        {"exception of another slave", WithCrc("028302"), Verdict::Illegal, 0, 0},
    };
    for (const auto& c : cases) {
        std::vector<std::uint8_t> rx = c.reply;
        rx.resize(600);
        // The count comes from the case, not from rx, which has already been padded to the full
        // 600-byte buffer.
        std::uint16_t count = static_cast<std::uint16_t>(c.reply.size());
        ReplyCheck r = CheckRtuReply(req.data(), static_cast<std::uint16_t>(req.size()), 9, 1, rx.data(), &count);
        EXPECT_EQ(r.verdict, c.verdict) << c.what;
        if (c.verdict == Verdict::Ok) {
            EXPECT_EQ(count, c.length) << c.what;
        } else if (c.verdict != Verdict::Wait) {
            // A rejected reply or an exception empties the buffer by setting the count to 0. After
            // Wait the count is left unchecked here.
            EXPECT_EQ(count, 0) << c.what;
        }
        if (c.verdict == Verdict::Exception) {
            EXPECT_EQ(r.exception, c.exception) << c.what;
        }
    }
}

// The LRC is taken over the binary bytes, not over their characters. Seven bytes become colon, 14
// digits, 2 LRC digits, CR and LF, which is 19 characters.
std::string AsciiFrame(const std::string& hex) {
    auto v = Bytes(hex);
    char b[4];
    std::snprintf(b, sizeof b, "%02X", CalculateLRC(v.data(), static_cast<std::uint16_t>(v.size())));
    std::string up;
    for (char c : hex) up.push_back(static_cast<char>(std::toupper(static_cast<unsigned char>(c))));
    return ":" + up + b + "\r\n";
}

TEST(MasterReplies, AsciiChecks) {
    const std::string req = ":010300000002FA\r\n";   // expects 2 x 9 + 1 = 19 characters
    std::string good = AsciiFrame("010304000a000b");
    std::string badLrc = good;
    // The third character from the end is the second LRC digit. It is swapped for another valid
    // digit, so the frame still decodes and fails on the checksum, not as illegal.
    badLrc[good.size() - 3] = badLrc[good.size() - 3] == '0' ? '1' : '0';
    std::string nonHex = good;
    // Position 6 is the second digit of the byte count.
    nonHex[6] = 'G';
    struct Case { const char* what; std::string reply; Verdict verdict; };
    // Once CR LF is in, a wrong length is illegal at once: the short reply ends at 15 characters
    // and the long one at 23. Without CR LF the same 15 characters only mean waiting.
    const Case cases[] = {
        {"complete reply", good, Verdict::Ok},
        {"ten characters", good.substr(0, 10), Verdict::Wait},
        {"no CR LF yet", good.substr(0, 15), Verdict::Wait},
        {"short reply with a good LRC", AsciiFrame("010302000a"), Verdict::Illegal},
        {"CR LF later than expected", AsciiFrame("010306000a000b000c"), Verdict::Illegal},
        {"no colon", "X" + good.substr(1), Verdict::Illegal},
        {"odd number of characters", ":0103040000A000B1F\r\n", Verdict::Illegal},
        {"non-hexadecimal character", nonHex, Verdict::Illegal},
        {"LRC wrong", badLrc, Verdict::Checksum},
        {"another slave", AsciiFrame("020304000a000b"), Verdict::Illegal},
        {"exception 2", AsciiFrame("018302"), Verdict::Exception},
    };
    for (const auto& c : cases) {
        std::vector<std::uint8_t> rx(c.reply.begin(), c.reply.end());
        rx.resize(600);
        std::uint16_t count = static_cast<std::uint16_t>(c.reply.size());
        // Set anew for each case, because the check takes it by pointer and an exception reply
        // changes it from 19 to 5.
        std::int16_t expect = 19;
        ReplyCheck r = CheckAsciiReply(reinterpret_cast<const std::uint8_t*>(req.data()),
                                       static_cast<std::uint16_t>(req.size()), &expect, 1, rx.data(), &count);
        EXPECT_EQ(r.verdict, c.verdict) << c.what;
        if (c.verdict == Verdict::Ok) {
            // The count still gives the 19 characters received, although the buffer now starts
            // with the 7 decoded bytes.
            EXPECT_EQ(count, 19);
            EXPECT_EQ(Hex(rx.data(), 7), "010304000a000b");   // decoded in place
        }
        if (c.verdict == Verdict::Exception) {
            EXPECT_EQ(r.exception, 2);
            EXPECT_EQ(expect, 5);
        }
    }
    // 512 characters without CR LF are given up on.
    std::vector<std::uint8_t> junk(600, '0');
    // The colon keeps the frame from being refused for its first character, and the zeros are
    // valid digits, so the length is what ends the wait.
    junk[0] = ':';
    std::uint16_t count = 512;
    std::int16_t expect = 19;
    EXPECT_EQ(CheckAsciiReply(reinterpret_cast<const std::uint8_t*>(req.data()), 17, &expect, 1, junk.data(), &count).verdict,
              Verdict::Illegal);
}

// The replies here have no CRC: three header bytes, then data. Item data keeps the low half of a
// 32-bit value in the lower word whatever the line order, so 1234 5678 reads as 0x56781234 with
// model 8 and 0x12345678 with model 12.
TEST(MasterReplies, ReplyDataInBothWordOrders) {
    const auto reply = Bytes("010308" "1234" "5678" "9abc" "def0");
    std::uint16_t out[4] = {};
    ASSERT_TRUE(ReplyToItemData(Plc(8), Item(0x03, 0), 2, reply.data(), static_cast<std::uint16_t>(reply.size()), out));
    EXPECT_EQ(out[0] | out[1] << 16, 0x56781234u);   // first register is the low half
    ASSERT_TRUE(ReplyToItemData(Plc(12), Item(0x03, 0), 2, reply.data(), static_cast<std::uint16_t>(reply.size()), out));
    EXPECT_EQ(out[0] | out[1] << 16, 0x12345678u);
    EXPECT_EQ(out[2] | out[3] << 16, 0x9abcdef0u);
    // The same ten coils as in the FC15 request, unpacked the other way: each coil gets a word of
    // its own holding 0 or 1.
    const auto bits = Bytes("010102" "8d02");
    std::uint16_t b[10] = {};
    ASSERT_TRUE(ReplyToItemData(Plc(), Item(0x90, 0), 10, bits.data(), static_cast<std::uint16_t>(bits.size()), b));
    EXPECT_EQ((std::vector<std::uint16_t>(b, b + 10)), (std::vector<std::uint16_t>{1, 0, 1, 1, 0, 0, 0, 1, 0, 1}));
    // A reply too short for the count is never read past.
    EXPECT_FALSE(ReplyToItemData(Plc(), Item(0x00, 0), 3, reply.data(), 7, out));
    EXPECT_FALSE(ReplyToItemData(Plc(), Item(0x42, 0), 1, reply.data(), static_cast<std::uint16_t>(reply.size()), out));
}

TEST(MasterRanges, DefaultTableBlockLimits) {
    struct Case { std::uint16_t adjustLen; std::int32_t coilsR, coilsW, regsR, regsW, inputs, iregs; };
    // The limits fit (length - 4) / 2 registers, and 16 coils for each of them: 100 gives 48 and
    // 768, and 6 gives 1 and 16. Beyond that, fixed ceilings hold: 125 registers and 2000 coils to
    // read, 100 and 800 to write.
    const Case cases[] = {
        {254, 2000, 800, 125, 100, 2000, 125},
        {100, 768, 768, 48, 48, 768, 48},
        {2, 16, 16, 1, 1, 16, 1},          // clamped to 6: no wrap-around
        {600, 2000, 800, 125, 100, 2000, 125},
    };
    for (const auto& c : cases) {
        const PLC_INFO_MODBUS plc = Plc(8, c.adjustLen);
        EXPECT_EQ(GetBlockMax(plc, Item(0x90, 0)), c.coilsR) << c.adjustLen;
        EXPECT_EQ(GetBlockWriteMax(plc, Item(0x90, 0)), c.coilsW) << c.adjustLen;
        EXPECT_EQ(GetBlockMax(plc, Item(0x00, 0)), c.regsR) << c.adjustLen;
        EXPECT_EQ(GetBlockWriteMax(plc, Item(0x00, 0)), c.regsW) << c.adjustLen;
        EXPECT_EQ(GetBlockMax(plc, Item(0x91, 0)), c.inputs) << c.adjustLen;
        EXPECT_EQ(GetBlockMax(plc, Item(0x01, 0)), c.iregs) << c.adjustLen;
    }
    // Model 10: only coils and holding registers have ranges.
    EXPECT_EQ(MatchCustomCfg(Plc(10), Item(0x01, 0)), -1);
    // The range checks tell their refusals apart: -1 when no range holds the item, 0 when its
    // range has no write access, -2 when the span runs out of the ranges. 1 means accepted.
    EXPECT_EQ(ValidateReadConfig(Plc(10), Item(0x01, 0), 4), -1);
    EXPECT_EQ(ValidateReadConfig(Plc(10), Item(0x00, 0), 4), 1);
    EXPECT_EQ(ValidateWriteConfig(Plc(), Item(0x01, 0), 1), 0);   // input registers are not writable
    // The first three gaps are the same stretch in different units: 30 registers, 480 coils, or 15
    // values of two registers. Each is a little under a quarter of its block, and a block of 1
    // leaves no gap.
    EXPECT_EQ(GetBlockGap(Item(0x00, 0), 125), 30);
    EXPECT_EQ(GetBlockGap(Item(0x90, 0), 2000), 480);
    EXPECT_EQ(GetBlockGap(Item(0x03, 0), 62), 15);
    EXPECT_EQ(GetBlockGap(Item(0x00, 0), 1), 0);
}

TEST(MasterRanges, CustomRanges) {
    // Built by hand, without the default table, so the two parsed entries are the only ranges;
    // bRangeCount must match them.
    PLC_INFO_MODBUS plc{};
    plc.bModel = 8;
    plc.bSlvAddr = 1;
    plc.bAdjust = 1;
    plc.bRangeCount = 2;
    // The second field is the range's start and the fourth its length, followed by read code and
    // size, then write code and size. Codes are hexadecimal, so 10 becomes 0x10, while start and
    // length are decimal.
    ASSERT_TRUE(ParseCustomText("0000,00000,HR,00100,03,0125,10,0100", &plc.cfg[0]));
    ASSERT_TRUE(ParseCustomText("0000,00100,HR,00100,03,0125,10,0100", &plc.cfg[1]));
    EXPECT_EQ(plc.cfg[1].wStart, 100);
    EXPECT_EQ(plc.cfg[1].bWriteFc, 0x10);
    // 150 registers from 0 end at 149, past the first range's last register 99 but inside the
    // second, which begins right at 100.
    EXPECT_EQ(ValidateWriteConfig(plc, Item(0x00, 0), 150), 1);    // the two ranges join
    EXPECT_EQ(GetBlockMax(plc, Item(0x00, 90)), 10);               // up to the range's end
    ASSERT_TRUE(ParseCustomText("0000,00101,HR,00100,03,0125,10,0100", &plc.cfg[1]));
    // With the second range moved to 101, register 100 belongs to neither, so the span is broken.
    EXPECT_EQ(ValidateWriteConfig(plc, Item(0x00, 0), 150), -2);
    // Sizes beyond one request are capped at the function code's limit.
    ASSERT_TRUE(ParseCustomText("0000,00000,HR,01000,03,2000,10,0800", &plc.cfg[0]));
    EXPECT_EQ(BlockReadSize(plc, Item(0x00, 0)), 125);
    // A custom range may go up to 123 registers per write, more than the 100 of the default table.
    EXPECT_EQ(BlockWriteSize(plc, Item(0x00, 0)), 123);
    // A "-" field counts as 0 (not writable); malformed texts fail.
    ASSERT_TRUE(ParseCustomText("0000,00000,HR,00010,03,0010,-,-", &plc.cfg[0]));
    EXPECT_EQ(ValidateWriteConfig(plc, Item(0x00, 0), 1), 0);
    CUSTOM_CFG_MODBUS c{};
    // In turn: an empty text, seven fields where eight are needed, an empty start field, and a
    // start field of nine digits.
    for (const char* bad : {"", "0000,00000,HR,00010,03,0010,10", "0000,,HR,00010,03,0010,10,0010",
                            "0000,000000000,HR,00010,03,0010,10,0010"}) {
        EXPECT_FALSE(ParseCustomText(bad, &c)) << bad;
    }
}

TEST(MasterItems, AccessProperties) {
    struct Case { std::uint16_t dev; std::uint32_t addr; unsigned bit; int size; int result; std::uint32_t count; };
    // The count is the number of units from the item to the end of its device: coil 65530 leaves
    // 65536 - 65530 = 6, and bit 3 of the last register leaves 16 - 3 = 13. Discrete inputs in
    // words make 65536 / 16 = 4096. Size 0 asks for the device's own unit.
    const Case cases[] = {
        {0x00, 65535, 0, 3, 0, 1},        // last holding register
        {0x00, 65534, 0, 4, 0, 1},        // two registers as one 32-bit unit
        {0x00, 65532, 0, 5, 0, 1},
        {0x00, 65535, 3, 1, 0, 13},       // bits 3-15 of the last register
        {0x00, 0, 16, 1, 2, 0},           // bit number beyond a word
        {0x81, 0, 0, 0, 8, 4096},         // discrete input words: readable, never writable
        {0x80, 4096, 0, 3, 2, 0},         // beyond the coil words
        {0x90, 0, 0, 3, 4, 0},            // a single coil has no word access
        {0x90, 65530, 0, 0, 0, 6},
        {0x03, 32767, 31, 1, 0, 1},       // the last bit of the last 32-bit value
        {0x03, 0, 0, 3, 4, 0},            // no 16-bit view of a 32-bit device
        {0x00, 0, 0, 2, 4, 0},            // byte access: never
        {0x42, 0, 0, 0, 1, 0},
    };
    for (const auto& c : cases) {
        TdaAT_Item it = Item(c.dev, c.addr);
        it.wAttr = static_cast<std::uint16_t>(c.bit);
        std::uint32_t count = 0;
        EXPECT_EQ(GetDeviceItemProperty(it, c.size, &count), c.result) << c.dev << " " << c.addr;
        // Results 0 and 8 both grant access, 8 for reading only, so only they come with a count
        // worth checking.
        if (c.result == 0 || c.result == 8) {
            EXPECT_EQ(count, c.count) << c.dev << " " << c.addr;
        }
    }
    EXPECT_EQ(IsSupportAccessSizeWrite(Item(0x90, 0), 1), 1);
    // One bit of a holding register can be read, as the table above shows, but not written by
    // itself.
    EXPECT_EQ(IsSupportAccessSizeWrite(Item(0x00, 0), 1), 0);
    EXPECT_EQ(IsSupportAccessSizeWrite(Item(0x00, 0), 3), 1);
    EXPECT_EQ(IsSupportAccessSizeWrite(Item(0x01, 0), 3), 0);
    EXPECT_EQ(IsSupportAccessSizeWrite(Item(0x02, 0), 4), 1);
    EXPECT_EQ(IsSupportAccessSizeWrite(Item(0x42, 0), 3), 0);
}

}  // namespace
