// The editor services for setting texts of both plug-ins: default texts written into buffers
// of exactly the reported size, the validators' codes over tables of edited defaults (each
// case changes one line of a driver's own default), the custom-range grammar, connect types,
// codes, versions and the attestation buffer.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "tests/modbus/editor_test_drivers.h"

namespace {

using editor_test::kGateway;
using editor_test::kSlave;
using editor_test::Services;

// Unscoped so that a value converts to a number for std::to_string in the traces. The values are
// not connect types: kPortEthernet is 1 here, while the drivers take type 3 for it.
enum Text { kPortSerial, kPortEthernet, kPlc };

// The driver's default text, read through a heap buffer of exactly the reported size so that
// the address sanitizer sees a write past it.
std::u16string Default(const Services& d, Text which) {
    std::uint16_t size = 0;
    // Ethernet is connect type 3. The serial port text and the PLC text are both fetched with type
    // 1, so a validator given text from here must be called with the matching type.
    const std::uint16_t type = which == kPortEthernet ? 3 : 1;
    const int rc = which == kPlc ? d.MaxPlcConfigSize(type, 0, &size) : d.MaxPortConfigSize(type, &size);
    // EXPECT rather than ASSERT, because googletest's fatal checks can only be used in functions
    // that return void.
    EXPECT_EQ(rc, 0);
    EXPECT_EQ(size % 2, 0);
    // The reported size is in bytes and the buffer in 16-bit units: 396 bytes give 198 units, that
    // is 197 characters and the terminating zero.
    std::vector<char16_t> buf(size / 2);
    EXPECT_EQ(which == kPlc ? d.GetDefaultPlcSetting(type, 0, buf.data())
                            : d.GetDefaultPortSetting(type, buf.data()),
              0);
    // Checks only that the last unit is zero. That no earlier zero cuts the text short is shown in
    // DefaultSizesAndLineCounts, which compares the length of the returned string with the size.
    EXPECT_EQ(buf.back(), 0) << "the reported size holds the terminating zero";
    return std::u16string(buf.data());
}

// Splits on CR LF and drops the separators. The piece after the last separator is always pushed,
// so a text ending in CR LF yields a final empty line and an empty text yields one empty line.
// Join therefore restores the text exactly.
std::vector<std::u16string> Lines(const std::u16string& text) {
    std::vector<std::u16string> out;
    std::size_t from = 0;
    for (;;) {
        const std::size_t at = text.find(u"\r\n", from);
        out.push_back(text.substr(from, at == std::u16string::npos ? std::u16string::npos : at - from));
        if (at == std::u16string::npos) return out;
        // Steps over both characters of the separator.
        from = at + 2;
    }
}

// Inverse of Lines: the separator goes between lines only, so nothing follows the last one and the
// unedited lines keep their exact form.
std::u16string Join(const std::vector<std::u16string>& lines) {
    std::u16string out;
    for (std::size_t i = 0; i < lines.size(); ++i) out += (i ? u"\r\n" : u"") + lines[i];
    return out;
}

// The default with the line that starts with key replaced (or removed when line is empty).
std::u16string Edit(const Services& d, Text which, const std::u16string& key, const std::u16string& line) {
    std::vector<std::u16string> lines = Lines(Default(d, which));
    for (std::size_t i = 0; i < lines.size(); ++i) {
        // The "=" is part of the comparison, so a key matches only as a whole name and not as the
        // start of a longer one. A line shorter than the key simply compares unequal.
        if (lines[i].compare(0, key.size() + 1, key + u"=") == 0) {
            if (line.empty()) {
                // Erasing shifts the later lines down, which is harmless because the function
                // returns without continuing the loop. Only the first line with the key is
                // changed.
                lines.erase(lines.begin() + static_cast<std::ptrdiff_t>(i));
            } else {
                lines[i] = line;
            }
            return Join(lines);
        }
    }
    // A key that is absent from the default is a mistake in the test table. It is reported here,
    // since the empty text returned next would otherwise only show up as an unexpected validator
    // code.
    ADD_FAILURE() << "no line for the key";
    return {};
}

TEST(EditorSettings, DefaultSizesAndLineCounts) {
    struct Case { const Services* d; Text which; std::uint16_t size; std::size_t lines; } cases[] = {
        {&kGateway, kPortSerial, 396, 15}, {&kSlave, kPortSerial, 204, 10},
        {&kSlave, kPortEthernet, 134, 5},  {&kGateway, kPlc, 2262, 28},
        {&kSlave, kPlc, 144, 6},
    };
    // Ties three things together for each text: reported size, length and line count. For the
    // slave's Ethernet text, 134 bytes mean 66 characters plus the zero, in 5 lines.
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.d->name) + " text " + std::to_string(c.which));
        const std::u16string text = Default(*c.d, c.which);
        EXPECT_EQ((text.size() + 1) * 2, c.size);
        EXPECT_EQ(Lines(text).size(), c.lines);
    }
    // The slave's PLC text is the same for both of its connect types.
    std::uint16_t size = 0;
    EXPECT_EQ(kSlave.MaxPlcConfigSize(3, 0, &size), 0);
    EXPECT_EQ(size, 144);
}

// The baseline for the tables below: an edited default proves something about the edited line only
// if the unedited text returns 0.
TEST(EditorSettings, OwnDefaultsValidate) {
    EXPECT_EQ(kGateway.ValidatePortConfig(1, Default(kGateway, kPortSerial).c_str()), 0);
    EXPECT_EQ(kGateway.ValidatePlcConfig(1, 0, Default(kGateway, kPlc).c_str()), 0);
    EXPECT_EQ(kSlave.ValidatePortConfig(1, Default(kSlave, kPortSerial).c_str()), 0);
    EXPECT_EQ(kSlave.ValidatePortConfig(3, Default(kSlave, kPortEthernet).c_str()), 0);
    EXPECT_EQ(kSlave.ValidatePlcConfig(1, 0, Default(kSlave, kPlc).c_str()), 0);
    // Lines may come in any order.
    std::vector<std::u16string> lines = Lines(Default(kGateway, kPortSerial));
    // Moves two lines without changing any content, so a result of 0 shows that the gateway finds
    // port settings by key and not by place.
    std::swap(lines.front(), lines.back());
    EXPECT_EQ(kGateway.ValidatePortConfig(1, Join(lines).c_str()), 0);
}

// A bad value gives 32 plus a position, so the slave's SlvAddr at position 8 gives 40. A missing
// key gives 42 whichever key it is: removing VCC, at position 9, gives 42 and not 41. The
// gateway's Mode=2 also gives 42, so that number alone does not tell the two causes apart.
TEST(EditorSettings, PortValidatorCodes) {
    // 6 characters of key, 91 zeros and 3 digits. The value is still 192 as a number, so the
    // refusal comes from the length of the line.
    const std::u16string longLine = u"Speed=" + std::u16string(91, u'0') + u"192";   // 100 characters
    struct Case { const Services* d; Text which; std::u16string key, line; int rc; } cases[] = {
        // slave serial: positions SIOType 0, Speed 1, Length 2, Flow 3, Parity 4, Stop 5,
        // TxWait 6, DefTxVal 7, SlvAddr 8, VCC 9
        {&kSlave, kPortSerial, u"VCC", u"", 42},
        {&kSlave, kPortSerial, u"Speed", u"Speed=115200", 33},
        {&kSlave, kPortSerial, u"SlvAddr", u"SlvAddr=0", 40},
        {&kSlave, kPortSerial, u"SlvAddr", u"SlvAddr=248", 40},
        {&kSlave, kPortSerial, u"Parity", u"Parity=3", 36},
        {&kSlave, kPortSerial, u"TxWait", u"TxWait=256", 38},
        {&kSlave, kPortSerial, u"Length", u"Length", 34},        // no "=" after Speed: 32 + 1 + 1
        {&kSlave, kPortSerial, u"SIOType", u"SIOType", 32},      // first line
        {&kSlave, kPortSerial, u"Flow", u"IECOdr=2", 33},        // IECOdr checked at position 1
        {&kSlave, kPortSerial, u"Flow", u"DWOdr=1", 34},
        {&kSlave, kPortSerial, u"Flow", u"1To1Connect=1", 0},    // position 3 set by 1To1Connect
        {&kSlave, kPortEthernet, u"MyPort", u"MyPort=0", 33},
        {&kSlave, kPortEthernet, u"MyPort", u"MyPort=65536", 33},
        {&kSlave, kPortEthernet, u"LANType", u"LANType=1", 32},
        {&kSlave, kPortEthernet, u"SlvAddr", u"SlvAddr=256", 36},
        {&kSlave, kPortEthernet, u"MaxTcpSockets", u"", 42},
        {&kSlave, kPortEthernet, u"MaxTcpSockets", u"MaxTcpSockets=999", 0},
        // gateway: code 32 + line index
        {&kGateway, kPortSerial, u"SIOType", u"Speed", 32},
        {&kGateway, kPortSerial, u"Speed", u"Speed=9600", 33},
        {&kGateway, kPortSerial, u"Speed", longLine, 33},
        {&kGateway, kPortSerial, u"Parity", u"Parity=3", 35},
        {&kGateway, kPortSerial, u"Timeout", u"Timeout=0", 38},
        {&kGateway, kPortSerial, u"Retry", u"Retry=256", 39},
        {&kGateway, kPortSerial, u"TxWait", u"TxWait=5001", 40},
        {&kGateway, kPortSerial, u"TxWait", u"TxWait=5000", 0},
        {&kGateway, kPortSerial, u"Mode", u"Mode=2", 42},
        {&kGateway, kPortSerial, u"SIOGatewayBlockSizeMax", u"", 42},
        {&kGateway, kPortSerial, u"SIOGatewayBlockSizeMax", u"SIOGatewayBlockSizeMax=9999", 0},
        {&kGateway, kPortSerial, u"Flow", u"Unknown=7", 42},     // skipped, so Flow is missing
    };
    // Each case starts again from a fresh default, so edits do not add up and the order of the
    // table does not matter.
    for (const Case& c : cases) {
        const std::u16string text = Edit(*c.d, c.which, c.key, c.line);
        // Puts the whole edited text into the failure message, because many rows share the same
        // expected code.
        SCOPED_TRACE(std::string(c.d->name) + ": " + editor_test::Narrow(text.c_str()));
        EXPECT_EQ(c.d->ValidatePortConfig(c.which == kPortEthernet ? 3 : 1, text.c_str()), c.rc);
    }
    // A line of 99 characters still fits the line buffer.
    const std::u16string fits = u"Speed=" + std::u16string(90, u'0') + u"192";
    // One zero fewer than longLine: 6 + 90 + 3 = 99 characters. The two cases pin the limit from
    // both sides.
    EXPECT_EQ(kGateway.ValidatePortConfig(1, Edit(kGateway, kPortSerial, u"Speed", fits).c_str()), 0);
}

TEST(EditorSettings, ConnectTypesAndArguments) {
    // A text the gateway accepts for type 1, so the refusals for types 3 and 7 below come from the
    // type and not from the text.
    const std::u16string gw = Default(kGateway, kPortSerial);
    // 77 is a value that no successful call in the table returns, so it reveals whether a driver
    // wrote to the output at all.
    std::uint16_t out = 77;
    struct Case { const Services* d; std::uint16_t type; int rc; std::uint16_t out; } types[] = {
        {&kGateway, 1, 0, 31}, {&kGateway, 3, 3, 0}, {&kGateway, 5, 3, 0}, {&kGateway, 0, 2, 0},
        {&kGateway, 6, 2, 0},  {&kSlave, 1, 0, 1},   {&kSlave, 3, 0, 1},   {&kSlave, 2, 0, 0},
        {&kSlave, 5, 0, 0},    {&kSlave, 0, 2, 77},  {&kSlave, 6, 2, 77},
    };
    for (const Case& c : types) {
        // Set again for each row. The drivers differ on refusal: the gateway writes 0, while the
        // slave leaves the caller's value alone for types 0 and 6.
        out = 77;
        EXPECT_EQ(c.d->IsConnectType(c.type, &out), c.rc) << c.d->name << " type " << c.type;
        EXPECT_EQ(out, c.out) << c.d->name << " type " << c.type;
    }
    // Type 1 is supported by both drivers, so the 2 here can only come from the null pointer.
    EXPECT_EQ(kGateway.IsConnectType(1, nullptr), 2);
    EXPECT_EQ(kSlave.IsConnectType(1, nullptr), 2);

    // Types the driver does not handle, NULL texts, flag words of 32 and above.
    char16_t buf[4] = {u'x', u'x', 0, 0};
    // The last table row left 77 in out, so the 0 checked next was written by this call even
    // though it returned 3. For the gateway, 3 marks a type in the range 1 to 5 that it does not
    // support, and 2 a type outside that range.
    EXPECT_EQ(kGateway.MaxPortConfigSize(4, &out), 3);
    EXPECT_EQ(out, 0);
    EXPECT_EQ(kGateway.MaxPortConfigSize(9, &out), 2);
    // Unlike the gateway, the slave reports success with size 0 for this type.
    EXPECT_EQ(kSlave.MaxPortConfigSize(4, &out), 0);
    EXPECT_EQ(out, 0);
    EXPECT_EQ(kSlave.MaxPortConfigSize(9, &out), 2);
    // The refusal still writes to the buffer: buf starts with 'x', so the zero checked next comes
    // from the driver. The slave answers the same type with 2 instead of 3.
    EXPECT_EQ(kGateway.GetDefaultPortSetting(2, buf), 3);
    EXPECT_EQ(buf[0], 0) << "an empty text for a type the gateway does not support";
    EXPECT_EQ(kSlave.GetDefaultPortSetting(2, buf), 2);
    EXPECT_EQ(kGateway.ValidatePortConfig(3, gw.c_str()), 3);
    EXPECT_EQ(kGateway.ValidatePortConfig(7, gw.c_str()), 2);
    // The gateway treats a null port text like one with missing lines and returns 42, while the
    // slave returns the argument code 2.
    EXPECT_EQ(kGateway.ValidatePortConfig(1, nullptr), 42);
    EXPECT_EQ(kSlave.ValidatePortConfig(1, nullptr), 2);
    EXPECT_EQ(kSlave.ValidatePortConfig(2, gw.c_str()), 2);
    EXPECT_EQ(kGateway.MaxPlcConfigSize(1, 32, &out), 8);
    EXPECT_EQ(kGateway.MaxPlcConfigSize(1, 0, nullptr), 2);
    EXPECT_EQ(kGateway.MaxPlcConfigSize(3, 0, &out), 3);
    EXPECT_EQ(kSlave.MaxPlcConfigSize(2, 0, &out), 3);
    EXPECT_EQ(kSlave.MaxPlcConfigSize(1, 32, &out), 8);
    // 31 is the highest flag word tested that is let through, so the null buffer decides and the
    // code is 2. With 0xFFFF and a real buffer the flag word decides and the code is 8.
    EXPECT_EQ(kGateway.GetDefaultPlcSetting(1, 31, nullptr), 2);
    EXPECT_EQ(kGateway.GetDefaultPlcSetting(1, 0xFFFF, buf), 8);
    EXPECT_EQ(kSlave.GetDefaultPlcSetting(2, 0, buf), 3);
    EXPECT_EQ(kSlave.ValidatePlcConfig(1, 32, u"x"), 8);
    // For type 3 the slave returns 0 whatever the text says. For type 1 a null text is still
    // refused.
    EXPECT_EQ(kSlave.ValidatePlcConfig(3, 0, u"not examined"), 0);
    EXPECT_EQ(kSlave.ValidatePlcConfig(1, 0, nullptr), 2);
    EXPECT_EQ(kSlave.ValidatePlcConfig(4, 0, u"x"), 3);
    EXPECT_EQ(kGateway.ValidatePlcConfig(1, 32, Default(kGateway, kPlc).c_str()), 8);
    EXPECT_EQ(kGateway.ValidatePlcConfig(2, 0, Default(kGateway, kPlc).c_str()), 3);
    EXPECT_EQ(kGateway.ValidatePlcConfig(1, 0, nullptr), 2);
}

// Eight fields as an unused range line has them. The third is eight characters wide, six dashes
// and two spaces, and that width is checked: the case with one space fewer fails with 28. The text
// starts at "=" so that it can follow a bare key.
const std::u16string kDash = u"=----,-----,------  ,-----,--,----,--,----";

TEST(EditorSettings, GatewayPlcValidatorCodes) {
    const std::u16string plc = Default(kGateway, kPlc);
    std::vector<std::u16string> lines = Lines(plc);
    // Fatal, because the code below indexes lines up to 27 directly.
    ASSERT_EQ(lines.size(), 28u);

    // CustomCnt lines with ranges before and dash lines after them.
    auto withCount = [&](int count, int ranges) {
        // Works on a copy, so that each case starts from the untouched default.
        std::vector<std::u16string> l = lines;
        // Builds a single digit after the 0, so count must be from 0 to 9.
        l[7] = u"CustomCnt=0" + std::u16string(1, static_cast<char16_t>(u'0' + count));
        for (int i = ranges; i < 4; ++i) l[8 + i] = l[8 + i].substr(0, 8) + kDash;
        return Join(l);
    };
    std::vector<std::u16string> shortText(lines.begin(), lines.end() - 1);
    std::vector<std::u16string> longText = lines;
    longText.push_back(u"Extra=1");

    struct Case { std::u16string text; int rc; const char* what; } cases[] = {
        {Join(shortText), 26, "27 lines"},
        {Join(longText), 44, "a 29th line"},
        {withCount(2, 2), 0, "two ranges, eighteen dash lines"},
        {withCount(2, 3), 26, "Custom03 still a range (line 10)"},
        {withCount(3, 4), 27, "Custom04 still a range (line 11)"},
        {withCount(1, 1), 0, "one range"},
        {withCount(0, 0), 23, "CustomCnt 0"},
    };
    for (const Case& c : cases) EXPECT_EQ(kGateway.ValidatePlcConfig(1, 0, c.text.c_str()), c.rc) << c.what;

    // One line of the default replaced: code 16 + its index.
    struct Line { std::size_t index; std::u16string line; int rc; } edits[] = {
        {0, u"Model=32", 16},
        {0, u"Model", 16},
        {1, u"SlvAddr=248", 17},
        {2, u"IECOdr=2", 0},
        {2, u"IECOdr=3", 18},
        {6, u"AdjustLen=5", 22},
        {6, u"AdjustLen=255", 22},
        {7, u"CustomCnt=21", 23},
        {3, u"Whatever=1", 0},                                             // other keys are accepted
        {11, u"Custom04=0000,00000,400001  ,65536,03,0125,06,0002", 27},    // FC6 writes one only
        {11, u"Custom04=0000,00000,400001  ,65536,03,0125,06,0001", 0},
        {11, u"Custom04=0000,00000,400001  ,65536,03,0125,05,0001", 0},
        {11, u"Custom04=0000,00000,400001  ,65536,03,0125,07,0001", 27},   // no such write code
        {11, u"Custom04=0000,00000,400001  ,65536,03,0125,10,0801", 27},
        {8, u"Custom01=0080,00000,000001  ,65536,01,2000,0f,0800", 0},     // lower-case hex
        {8, u"Custom01=0080,00000,000001  ,65536,01,2001,0F,0800", 24},
        {8, u"Custom01=0080,65536,000001  ,65536,01,2000,0F,0800", 24},
        {8, u"Custom01=0080,00000,000001  ,65537,01,2000,0F,0800", 24},
        {8, u"Custom01=0080,00000,000001  ,00000,01,2000,0F,0800", 24},
        {8, u"Custom01=0082,00000,000001  ,65536,01,2000,0F,0800", 24},
        {8, u"Custom01=0080,00000,000001  ,65536,05,2000,0F,0800", 24},
        {8, u"Custom01=0080,00000,000001  ,65536,01,2000,0F", 24},         // seven fields
        {8, u"Custom01=0080,00000,,65536,01,2000,0F,0800", 24},            // empty field
        {8, u"Custom01=0080,000000000,000001  ,65536,01,2000,0F,0800", 24}, // nine characters
        {8, u"Custom01=0080,00000,000001  ,65536,01,2000,0F,0800,1", 24},  // the last runs on
        {8, u"Custom01=0080,0x000,000001  ,65536,01,2000,0F,0800", 24},
        {9, u"Custom02=0081,00000,100001  ,65536,02,2000,0F,0800", 25},    // read-only, write code
        {9, u"Custom02=0081,00000,100001  ,65536,02,2000,---,----", 25},   // three dashes
        {9, u"Custom02=0081,00000,100001  ,65536,02,2000,00,0000", 0},
        {12, u"Custom05=----,-----,------  ,-----,--,----,--,---x", 28},
        {12, u"Custom05=----,-----,------ ,-----,--,----,--,----", 28},
        {12, u"Custom05=----,-----,--------,-----,--,----,--,----", 0},
        {12, u"Custom05=----,-----,------  ,-----,--,----,--", 28},
        {27, u"Custom20=0000,00000,400001  ,65536,03,0125,10,0100", 43},   // a fifth range
    };
    for (const Line& e : edits) {
        std::vector<std::u16string> l = lines;
        // Replaces by index and not by key, since the expected code depends on the place of the
        // line.
        l[e.index] = e.line;
        EXPECT_EQ(kGateway.ValidatePlcConfig(1, 0, Join(l).c_str()), e.rc)
            << editor_test::Narrow(e.line.c_str());
    }
}

TEST(EditorSettings, CodesVersionsVendorAndAttestation) {
    struct Case { const Services* d; std::uint32_t code, runtime, product; } cases[] = {
        {&kGateway, 0x00270000, 0x010E0600, 0x010A0000},
        {&kSlave, 0x00030003, 0x01130A00, 0x010A0000},
    };
    // Kept outside the loop because the two drivers' bytes are compared with each other after both
    // have been read.
    std::string keys[2];
    for (int i = 0; i < 2; ++i) {
        const Case& c = cases[i];
        SCOPED_TRACE(c.d->name);
        // One variable serves all three getters, so each value has to be checked before the next
        // call overwrites it.
        std::uint32_t v = 0;
        EXPECT_EQ(c.d->GetPlcCode(&v), 0);
        EXPECT_EQ(v, c.code);
        EXPECT_EQ(c.d->GetRuntimeVersion(&v), 0);
        EXPECT_EQ(v, c.runtime);
        EXPECT_EQ(c.d->GetProductVersion(&v), 0);
        EXPECT_EQ(v, c.product);
        EXPECT_EQ(c.d->GetPlcCode(nullptr), 2);
        EXPECT_EQ(c.d->GetRuntimeVersion(nullptr), 2);
        EXPECT_EQ(c.d->GetProductVersion(nullptr), 2);
        std::uint16_t size = 0;
        EXPECT_EQ(c.d->DeviceItemSize(&size), 0);
        EXPECT_EQ(size, 8);
        EXPECT_EQ(c.d->DeviceItemSize(nullptr), 2);

        // Filled with a nonzero character, so the string read below ends where it should only if
        // the driver writes the terminating zero itself.
        std::vector<char16_t> name(ED_VENDOR_NAME_LEN, u'#');
        EXPECT_EQ(c.d->GetVenderName(name.data()), 0);
        EXPECT_EQ(std::u16string(name.data()), u"Orvane Industrial Systems Corp.");
        // A null buffer is accepted with 0 here and in GetAttestationKey, unlike the getters
        // above, which return 2.
        EXPECT_EQ(c.d->GetVenderName(nullptr), 0);

        // The nonzero fill makes the zeros after the first eight bytes proof that the driver wrote
        // the whole buffer.
        std::vector<char> key(ED_ATTESTATION_SIZE, '\x55');
        EXPECT_EQ(c.d->GetAttestationKey(key.data()), 0);
        // Printable ASCII without the space. Bytes of 0x80 and above fail whether char is signed
        // or not: as negative values they miss the lower bound, otherwise the upper one.
        for (int k = 0; k < 8; ++k) EXPECT_TRUE(key[k] > ' ' && key[k] < 0x7F) << "byte " << k;
        for (std::size_t k = 8; k < key.size(); ++k) EXPECT_EQ(key[k], 0) << "byte " << k;
        // The length is given explicitly, so the copy holds exactly the eight leading bytes and
        // does not depend on a terminator.
        keys[i].assign(key.data(), 8);
        EXPECT_EQ(c.d->GetAttestationKey(nullptr), 0);
    }
    EXPECT_NE(keys[0], keys[1]) << "each plug-in has a constant of its own";
}

}  // namespace
