// Editor-service helpers shared by both Modbus plug-ins (see the header). Setting texts and
// address texts come from a person's editor, so every walk here is bounded by the buffer it
// writes and never trusts a length it has not counted.
#include "Common/TXB_GW/SRC/TXB_GW_ED.h"

#include <cstring>

namespace {

bool IsDigit(char16_t c) { return c >= u'0' && c <= u'9'; }
bool IsLetter(char16_t c) { return (c >= u'A' && c <= u'Z') || (c >= u'a' && c <= u'z'); }
char16_t Upper(char16_t c) { return (c >= u'a' && c <= u'z') ? static_cast<char16_t>(c - 32) : c; }

// Custom fields are at most eight characters wide.
constexpr std::size_t kFieldMax = 8;

// A field of a Custom line: [begin, end).
struct Field {
    const char16_t* begin;
    std::size_t len;
};

// Splits at "," into exactly eight fields, the eighth running to the end.
bool SplitFields(const char16_t* value, Field* fields) {
    const char16_t* p = value;
    for (int i = 0; i < 8; ++i) {
        fields[i].begin = p;
        if (i == 7) {
            // The eighth field takes everything left, further commas included. A line with nine
            // fields is therefore refused later, because a comma is neither a digit nor a dash.
            fields[i].len = TXB_GW_ED_Length(p);
        } else {
            const char16_t* q = p;
            while (*q != 0 && *q != u',') ++q;
            if (*q == 0) return false;
            fields[i].len = static_cast<std::size_t>(q - p);
            p = q + 1;
        }
        // Later steps rely on both limits: FieldValue reads the first character without checking
        // the length, and its sum stays within 32 bits only because a field has at most eight
        // digits.
        if (fields[i].len == 0 || fields[i].len > kFieldMax) return false;
    }
    return true;
}

bool AllDashes(const Field& f) {
    for (std::size_t i = 0; i < f.len; ++i)
        if (f.begin[i] != u'-') return false;
    return true;
}

// The field has no terminator of its own, so its length bounds the walk. A shorter text stops it
// at its terminating zero, which no field character equals, and the last test refuses a longer
// text.
bool FieldIs(const Field& f, const char16_t* text) {
    std::size_t i = 0;
    for (; i < f.len; ++i)
        if (text[i] != f.begin[i]) return false;
    return text[i] == 0;
}

// A numeric field: "--" or "----" count as 0, any other dash field fails.
bool FieldValue(const Field& f, bool hex, std::uint32_t* out) {
    if (f.begin[0] == u'-') {
        *out = 0;
        return FieldIs(f, u"--") || FieldIs(f, u"----");
    }
    std::uint32_t v = 0;
    for (std::size_t i = 0; i < f.len; ++i) {
        const char16_t c = Upper(f.begin[i]);
        std::uint32_t d;
        if (IsDigit(c)) {
            d = static_cast<std::uint32_t>(c - u'0');
        } else if (hex && c >= u'A' && c <= u'F') {
            d = static_cast<std::uint32_t>(c - u'A' + 10);
        } else {
            return false;
        }
        v = v * (hex ? 16u : 10u) + d;   // eight digits at most: no overflow
    }
    *out = v;
    return true;
}

// Device and function codes are read as hex, the other numbers as decimal, so a write code of "10"
// means 0x10 (write multiple registers). Field 2 is not parsed here; only the length limit of
// SplitFields applies to it.
bool ValidRange(const Field* f) {
    std::uint32_t device, first, count, readFc, readMax, writeFc, writeMax;
    if (!FieldValue(f[0], true, &device) || !FieldValue(f[1], false, &first) ||
        !FieldValue(f[3], false, &count) || !FieldValue(f[4], true, &readFc) ||
        !FieldValue(f[5], false, &readMax) || !FieldValue(f[6], true, &writeFc) ||
        !FieldValue(f[7], false, &writeMax))
        return false;
    if (device != 0 && device != 1 && device != 0x80 && device != 0x81) return false;
    if (first > 65535 || count < 1 || count > 65536) return false;
    if (readFc < 1 || readFc > 4 || readMax < 1 || readMax > 2000) return false;
    // These two devices take no writes: code and limit must both be 0, which is also what "--" or
    // "----" yields in FieldValue.
    if (device == 1 || device == 0x81) return writeFc == 0 && writeMax == 0;
    if (writeFc != 5 && writeFc != 6 && writeFc != 0x0F && writeFc != 0x10) return false;
    if (writeMax < 1 || writeMax > 800) return false;
    // Modbus functions 5 and 6 write a single coil or register, so their limit must be exactly 1.
    // The multiple writes 0x0F and 0x10 may go up to the 800 checked above.
    return (writeFc != 5 && writeFc != 6) || writeMax == 1;
}

bool ValidDashLine(const Field* f) {
    for (int i = 0; i < 8; ++i) {
        if (AllDashes(f[i])) continue;
        // Field 2 may also be six dashes padded with two blanks, which just fills the eight
        // characters a field may have.
        if (i == 2 && FieldIs(f[i], u"------  ")) continue;
        return false;
    }
    return true;
}

// Parses decimal digits [begin, end), saturating just above 32 bits.
std::uint64_t Decimal(const char16_t* begin, const char16_t* end, bool* overflow) {
    // An empty range gives 0, which TXB_GW_ED_SplitNumber uses for a missing word or bit part.
    std::uint64_t v = 0;
    for (const char16_t* p = begin; p < end; ++p) {
        v = v * 10 + static_cast<std::uint64_t>(*p - u'0');
        // Resetting the value at each excess digit keeps the next multiplication far below 64
        // bits, however long the text is. The flag is only ever set here, so one flag can collect
        // the result of several calls.
        if (v > 0xFFFFFFFFull) {
            *overflow = true;
            v = 0x100000000ull;
        }
    }
    return v;
}

}  // namespace

std::size_t TXB_GW_ED_Length(const char16_t* text) {
    std::size_t n = 0;
    while (text[n] != 0) ++n;
    return n;
}

// The walk stops at the first difference or at the end of a, so the final comparison is true only
// when both texts ended together. Case matters.
bool TXB_GW_ED_Equal(const char16_t* a, const char16_t* b) {
    while (*a != 0 && *a == *b) {
        ++a;
        ++b;
    }
    return *a == *b;
}

// A text that does not fit is not cut short: out becomes empty and the result is false. The
// terminator needs a slot too, so eight characters need a size of nine.
bool TXB_GW_ED_Copy(char16_t* out, std::size_t size, const char16_t* text) {
    const std::size_t n = TXB_GW_ED_Length(text);
    if (n >= size) {
        if (size > 0) out[0] = 0;
        return false;
    }
    for (std::size_t i = 0; i <= n; ++i) out[i] = text[i];
    return true;
}

// The cursor becomes null after the last line, and that ends the walk on the next call. Text
// ending in a line break yields one more, empty line: "a\r\n" gives "a", then "". An overlong line
// is stored cut with fits false, but the cursor still moves past all of it.
bool TXB_GW_ED_NextLine(const char16_t** cursor, char16_t* line, bool* fits) {
    const char16_t* p = *cursor;
    if (p == nullptr) return false;
    std::size_t n = 0;
    *fits = true;
    // Only the pair CR LF ends a line; a lone CR or LF stays in it. Reading p[1] stays inside the
    // text because p[0] is then not the terminator.
    while (*p != 0 && !(p[0] == u'\r' && p[1] == u'\n')) {
        if (n + 1 < TXB_GW_ED_LINE_SIZE) {
            line[n++] = *p;
        } else {
            *fits = false;
        }
        ++p;
    }
    line[n] = 0;
    *cursor = (*p == 0) ? nullptr : p + 2;
    return true;
}

// Splits at the first "=", so the value may itself contain "=". Without one the result is 0 and
// both buffers are left untouched; "=5" gives an empty key and "key=" an empty value.
int DecompositionSetting(const char16_t* line, char16_t* key, char16_t* value) {
    std::size_t i = 0;
    while (line[i] != 0 && line[i] != u'=') ++i;
    if (line[i] == 0) return 0;
    // line fits a TXB_GW_ED_LINE_SIZE buffer, so both parts do.
    for (std::size_t k = 0; k < i; ++k) key[k] = line[k];
    key[i] = 0;
    std::size_t v = 0;
    for (std::size_t k = i + 1; line[k] != 0 && v + 1 < TXB_GW_ED_LINE_SIZE; ++k) value[v++] = line[k];
    value[v] = 0;
    return 1;
}

// customCount holds how many range lines are still expected. Each valid one takes 1 off, and from
// 0 on only dash lines pass: with a count of 2, lines one and two must be ranges and line three
// dashes. A refused line leaves the count as it was.
bool TXB_GW_ValidateCustomConfig(const char16_t* value, int* customCount) {
    Field f[8];
    if (!SplitFields(value, f)) return false;
    if (*customCount > 0) {
        if (!ValidRange(f)) return false;
        --*customCount;
        return true;
    }
    return ValidDashLine(f);
}

// With splitBit, "12.3" gives word 12 and bit 3, and so does "1203", whose last two digits are the
// bit. Without it, "1203" is word 1203 and bit 0, and a dot is an error. A number that is too
// large still returns 0 and is reported through overflow, so the caller has to look at it.
int TXB_GW_ED_SplitNumber(const char16_t* text, bool splitBit, TXB_GW_ED_Number* out) {
    out->word = 0;
    out->bit = 0;
    out->overflow = false;
    const char16_t* dot = nullptr;
    const char16_t* p = text;
    for (; *p != 0; ++p) {
        if (*p == u'.' && dot == nullptr && splitBit) {
            dot = p;
        } else if (!IsDigit(*p)) {
            return 5;
        }
    }
    const char16_t* end = p;
    if (end == text) return 5;
    const char16_t* wordEnd = end;
    const char16_t* bitBegin = end;
    if (dot != nullptr) {
        // Both sides of the dot need a digit: ".3" and "12." are refused.
        if (dot == text || dot + 1 == end) return 5;
        wordEnd = dot;
        bitBegin = dot + 1;
    } else if (splitBit) {
        // With one or two digits the whole text is the bit and the word range is empty: "15" means
        // word 0, bit 15.
        bitBegin = (end - text <= 2) ? text : end - 2;
        wordEnd = bitBegin;
    }
    out->word = Decimal(text, wordEnd, &out->overflow);
    const std::uint64_t bit = Decimal(bitBegin, end, &out->overflow);
    // The clamp comes before the narrowing, since the saturated value 0x100000000 would otherwise
    // turn into bit 0 and look valid.
    out->bit = bit > 0xFFFFFFFFull ? 0xFFFFFFFFu : static_cast<std::uint32_t>(bit);
    return 0;
}

// Rewrites an IEC text in upper case with its bit separator turned into ".": "%mw5" followed by
// ":X" and "3" becomes "%MW5.3". Each step writes one character and consumes at least one, so out
// needs len + 1 slots; the size is not checked here.
int TXB_GW_ED_CopyIEC(const char16_t* text, std::size_t len, bool bitAccess,
                      const char16_t* const* seps, std::size_t sepCount, char16_t* out,
                      bool* separator) {
    std::size_t o = 0;
    *separator = false;
    for (std::size_t i = 0; i < len;) {
        const char16_t c = text[i];
        if (IsDigit(c) || c == u'%' || IsLetter(c)) {
            out[o++] = Upper(c);
            ++i;
            continue;
        }
        std::size_t matched = 0;
        // Separators are matched exactly as written, case included, and only at a character the
        // branch above did not take, so one that begins with a letter, digit or "%" is never
        // tried.
        if (bitAccess && !*separator) {
            for (std::size_t s = 0; s < sepCount && matched == 0; ++s) {
                const std::size_t n = TXB_GW_ED_Length(seps[s]);
                bool same = i + n <= len;
                for (std::size_t k = 0; same && k < n; ++k) same = text[i + k] == seps[s][k];
                if (same) matched = n;
            }
        }
        // This refuses an unknown character, a second separator, a separator without bit access
        // and one with nothing after it. An empty separator also ends here, so the loop cannot
        // stall.
        if (matched == 0 || i + matched >= len) return 5;
        out[o++] = u'.';
        i += matched;
        *separator = true;
    }
    out[o] = 0;
    return 0;
}

// Pads the number to at least five digits and the bit to two: prefix "%MW", number 12, separator
// ":X" and bit 5 give "%MW00012:X05". A null separator leaves the bit out. The size must be at
// least 1, because out[0] is written even when nothing fits.
bool TXB_GW_ED_PrintAddress(char16_t* out, std::size_t size, const char16_t* prefix,
                            std::uint64_t number, const char16_t* sep, unsigned bit) {
    char16_t digits[24];
    std::size_t n = 0;
    do {
        // Digits come out lowest first and are put back in reverse below. The largest 64-bit
        // number has 20 digits, so 24 slots suffice.
        digits[n++] = static_cast<char16_t>(u'0' + number % 10);
        number /= 10;
    } while (number != 0);
    while (n < 5) digits[n++] = u'0';
    std::size_t o = 0;
    auto put = [&](char16_t c) {
        // The last slot is kept for the terminator.
        if (o + 1 >= size) return false;
        out[o++] = c;
        return true;
    };
    bool ok = true;
    for (const char16_t* p = prefix; ok && *p != 0; ++p) ok = put(*p);
    while (ok && n > 0) ok = put(digits[--n]);
    if (ok && sep != nullptr) {
        for (const char16_t* p = sep; ok && *p != 0; ++p) ok = put(*p);
        ok = ok && put(static_cast<char16_t>(u'0' + (bit / 10) % 10)) &&
             put(static_cast<char16_t>(u'0' + bit % 10));
    }
    out[ok ? o : 0] = 0;
    return ok;
}

// For a rule with a set, max is the number of entries in the set and not a limit on the value.
// Without a set, min and max are both inclusive.
bool TXB_GW_ED_Accepts(const TXB_GW_ED_KeyRule& rule, int value) {
    if (rule.min == TXB_GW_ED_PRESENT) return true;
    if (rule.set != nullptr) {
        for (int i = 0; i < rule.max; ++i)
            if (rule.set[i] == value) return true;
        return false;
    }
    return value >= rule.min && value <= rule.max;
}

// The first matching rule wins; -1 means the key is unknown.
int TXB_GW_ED_FindRule(const TXB_GW_ED_KeyRule* rules, int count, const char16_t* key) {
    for (int i = 0; i < count; ++i)
        if (TXB_GW_ED_Equal(rules[i].key, key)) return i;
    return -1;
}

int TXB_GW_ED_Word(std::uint32_t* out, std::uint32_t value) {
    if (out == nullptr) return 2;
    *out = value;
    return 0;
}

int TXB_GW_ED_VenderName(char16_t* text) {
    static constexpr char16_t kVendor[] = u"Orvane Industrial Systems Corp.";
    static_assert(sizeof(kVendor) / sizeof(char16_t) <= ED_VENDOR_NAME_LEN);
    // The copy includes the terminator, so the caller's buffer must hold the full name; the
    // assertion above ties that to ED_VENDOR_NAME_LEN. A null text is accepted and still returns
    // 0.
    if (text != nullptr) std::memcpy(text, kVendor, sizeof(kVendor));
    return 0;
}

// The caller's buffer must hold ED_ATTESTATION_SIZE bytes. At most eight characters are copied,
// and the bytes after them stay zero.
int TXB_GW_ED_Attestation(char* key, const char* constant) {
    if (key != nullptr) {
        std::memset(key, 0, ED_ATTESTATION_SIZE);
        for (std::size_t i = 0; i < 8 && constant[i] != 0; ++i) key[i] = constant[i];
    }
    return 0;
}

int TXB_GW_ED_ItemSize(std::uint16_t* out) {
    if (out == nullptr) return 2;
    *out = sizeof(TdaAT_Item);
    return 0;
}

// Compares the device only; address and bit may differ. Flags of 32 or more give 8 and are tested
// before the pointers, which give 2, as in the item functions below.
int TXB_GW_ED_IsSameDevice(std::uint16_t flags, const TdaAT_Item* a, const TdaAT_Item* b, bool* out) {
    if (flags >= 32) return 8;
    if (a == nullptr || b == nullptr || out == nullptr) return 2;
    *out = a->wDevice == b->wDevice;
    return 0;
}

int TXB_GW_ED_AccessSize(const TdaAT_Item* item, std::uint8_t* out) {
    if (item == nullptr || out == nullptr) return 2;
    *out = static_cast<std::uint8_t>(ItemAccessSize(*item));
    return 0;
}

namespace {

// Turns access 0 into the row's default and returns 0 for an access the row does not allow. Code 1
// is a bit; 3, 4 and 5 are one, two and four 16-bit words. A single word is refused on 32-bit rows
// because it would be half an address.
std::uint8_t ResolveAccess(const TXB_GW_ED_Geometry& g, std::uint8_t access) {
    const std::uint8_t a = access == 0 ? g.defaultAccess : access;
    if (a == 1) return g.bitAccess ? a : 0;
    if (a == 3 && g.bitsPerAddress == 32) return 0;
    if (a >= 3 && a <= 5) return g.wordAccess ? a : 0;
    return 0;
}

// Finds the last start at which a whole item still fits. With 16-bit addresses up to 65535 that is
// 65534 for access 4 and 65532 for access 5; on 32-bit rows the steps are half as large.
int LastAddress(const TXB_GW_ED_Geometry& g, std::uint8_t access, std::uint32_t* address,
                          unsigned* bit) {
    const bool dword = g.bitsPerAddress == 32;
    *address = g.max;
    *bit = 0;
    switch (ResolveAccess(g, access)) {
        case 1: *bit = g.bitsPerAddress - 1u; return 0;
        case 3: return 0;
        case 4: *address = dword ? g.max : g.max - 1; return 0;
        case 5: *address = dword ? g.max - 1 : g.max - 3; return 0;
        default: return 4;
    }
}

// Moves by whole items of the given access, not by addresses. Address and bit are written back
// only on success.
int Offset(const TXB_GW_ED_Geometry& g, std::uint8_t access, std::uint32_t* address,
                     unsigned* bit, std::int32_t offset) {
    const std::uint8_t a = ResolveAccess(g, access);
    if (a == 0) return 4;
    std::int64_t addr = *address;
    std::int64_t b = *bit;
    if (a == 1) {
        const std::int64_t per = g.bitsPerAddress;
        // Bits are counted in one line across addresses: with 16 bits each, address 10 bit 14 plus
        // 3 is 174 + 3 = 177, which is address 11 bit 1.
        const std::int64_t pos = addr * per + b + offset;
        // This must come before the division, which rounds toward zero: -1 would become address 0
        // with bit -1 and pass the range check below.
        if (pos < 0) return 2;
        addr = pos / per;
        b = pos % per;
    } else {
        if (b != 0) return 4;
        std::int64_t words = a == 3 ? 1 : a == 4 ? 2 : 4;
        // Access 3 never gets here on a 32-bit row; its step would become 0 and the item would not
        // move.
        if (g.bitsPerAddress == 32) words /= 2;
        addr += static_cast<std::int64_t>(offset) * words;
    }
    if (addr < 0 || addr > static_cast<std::int64_t>(g.max)) return 2;
    *address = static_cast<std::uint32_t>(addr);
    *bit = static_cast<unsigned>(b);
    return 0;
}

// Gives a minus b in items of the access, negative when a comes first. On rows with one bit per
// address the bit numbers are ignored.
int Compare(const TXB_GW_ED_Geometry& g, std::uint8_t access, std::uint32_t a,
                      unsigned bitA, std::uint32_t b, unsigned bitB, std::int64_t* out) {
    *out = 0;
    const std::uint8_t acc = ResolveAccess(g, access);
    if (acc == 0) return 4;
    const std::int64_t per = g.bitsPerAddress;
    if (acc == 1) {
        *out = (static_cast<std::int64_t>(a) * per + (per > 1 ? bitA : 0)) -
               (static_cast<std::int64_t>(b) * per + (per > 1 ? bitB : 0));
        return 0;
    }
    const std::int64_t diff = static_cast<std::int64_t>(a) - static_cast<std::int64_t>(b);
    std::int64_t unit = 1;
    if (acc == 4) unit = per == 32 ? 1 : 2;
    if (acc == 5) unit = per == 32 ? 2 : 4;
    // Items that do not lie a whole number of items apart have no distance: with access 4 on
    // 16-bit rows, 100 against 104 gives -2, but 100 against 103 is refused.
    if (diff % unit != 0) return 4;
    *out = diff / unit;
    return 0;
}

// Bit numbers run to 31 on double-word rows, to 15 elsewhere.
unsigned LastBit(const TXB_GW_ED_Geometry& g) { return g.bitsPerAddress == 32 ? 31u : 15u; }

int MakeItem(const TXB_GW_ED_Table& t, std::uint16_t flags, bool bitAccess, int row,
             std::uint64_t address, std::uint32_t bit, TdaAT_Item* item) {
    const TXB_GW_ED_Geometry g = t.geometry(row);
    // The address is still 64 bits wide here, so an oversized number is refused before the
    // narrowing below could wrap it into range.
    if (address > g.max) return 6;
    if (bit != 0 && !bitAccess) return 5;
    if (bit > LastBit(g)) return 5;
    *item = TdaAT_Item{};
    // The bit number lives in the low bits of the attribute word, so the row's own attributes have
    // to leave those clear.
    item->wAttr = static_cast<std::uint16_t>(t.attributes(flags, row) | bit);
    item->wDevice = g.device;
    SetItemAddress(*item, static_cast<std::uint32_t>(address));
    return 0;
}

}  // namespace

int TXB_GW_ED_StringToItem(const TXB_GW_ED_Table& t, std::uint16_t flags, bool bitAccess,
                           const char16_t* text, TdaAT_Item* item) {
    if (flags >= 32) return 8;
    if (text == nullptr || item == nullptr || text[0] == 0) return 2;
    int row = -1;
    std::uint64_t address = 0;
    std::uint32_t bit = 0;
    // Flag 0x02 selects the IEC notation, otherwise the Modbus one. A parser that returns 0 must
    // have set a valid row, because MakeItem uses it unchecked; its error codes go to the caller
    // as they are.
    const TXB_GW_ED_Parser parse = (flags & 0x02) ? t.iec : t.modbus;
    if (int rc = parse(flags, text, TXB_GW_ED_Length(text), bitAccess, &row, &address, &bit))
        return rc;
    return MakeItem(t, flags, bitAccess, row, address, bit, item);
}

int TXB_GW_ED_ItemToString(const TXB_GW_ED_Table& t, std::uint16_t flags, bool bitAccess,
                           const TdaAT_Item* item, char16_t* text) {
    // Clearing the text first means that every refusal below leaves an empty string and not the
    // caller's old one.
    if (text != nullptr) text[0] = 0;
    if (flags >= 32) return 8;
    if (item == nullptr || text == nullptr) return 2;
    const int row = t.row(item->wDevice);
    if (row < 0) return 4;
    const TXB_GW_ED_Geometry g = t.geometry(row);
    const std::uint32_t address = ItemAddress(*item);
    const unsigned bit = ItemBitNumber(*item);
    if (address > g.max || bit > LastBit(g)) return 4;
    const char16_t* prefix = t.name(flags, row);
    TXB_GW_ED_Printed printed{};
    if (prefix == nullptr || !t.print(row, address, bit, bitAccess, &printed)) return 4;
    const bool iec = (flags & 0x02) != 0;
    // Modbus numbers start at 1, IEC numbers at 0 unless flag 0x10 is set: a printed number of 0
    // shows as 00001 or 00000 after the prefix.
    const std::uint64_t base = (!iec || (flags & 0x10)) ? 1 : 0;
    if (!TXB_GW_ED_PrintAddress(text, ED_ADDRESS_TEXT_LEN, prefix, base + printed.number,
                                printed.bitSuffix ? (iec ? u":X" : u",") : nullptr, bit))
        return 5;
    return 0;
}

// Only the device of item matters, not its address. Here and in TXB_GW_ED_LastItem out must be a
// different object from item, since it is cleared before the device is read.
int TXB_GW_ED_FirstItem(const TXB_GW_ED_Table& t, std::uint16_t flags, std::uint8_t access,
                        const TdaAT_Item* item, TdaAT_Item* out) {
    if (flags >= 32) return 8;
    if (item == nullptr || out == nullptr) return 2;
    const int row = t.row(item->wDevice);
    if (row < 0 || ResolveAccess(t.geometry(row), access) == 0) return 4;
    *out = TdaAT_Item{};
    out->wAttr = t.attributes(flags, row);
    out->wDevice = item->wDevice;
    return 0;
}

int TXB_GW_ED_LastItem(const TXB_GW_ED_Table& t, std::uint16_t flags, std::uint8_t access,
                       const TdaAT_Item* item, TdaAT_Item* out) {
    if (flags >= 32) return 8;
    if (item == nullptr || out == nullptr) return 2;
    const int row = t.row(item->wDevice);
    if (row < 0) return 4;
    std::uint32_t address = 0;
    unsigned bit = 0;
    if (LastAddress(t.geometry(row), access, &address, &bit) != 0) return 4;
    *out = TdaAT_Item{};
    out->wAttr = static_cast<std::uint16_t>(t.attributes(flags, row) | bit);
    out->wDevice = item->wDevice;
    SetItemAddress(*out, address);
    return 0;
}

// An offset that leaves the device returns the error of Offset with out untouched. Here out may be
// the same object as item.
int TXB_GW_ED_OffsetItem(const TXB_GW_ED_Table& t, std::uint16_t flags, std::uint8_t access,
                         const TdaAT_Item* item, std::int32_t offset, TdaAT_Item* out) {
    if (flags >= 32) return 8;
    if (item == nullptr || out == nullptr) return 2;
    const int row = t.row(item->wDevice);
    if (row < 0) return 4;
    std::uint32_t address = ItemAddress(*item);
    unsigned bit = ItemBitNumber(*item);
    if (int rc = Offset(t.geometry(row), access, &address, &bit, offset)) return rc;
    *out = *item;
    // The old bit number has to go before the new one is merged in: bit 5 combined with bit 2
    // would otherwise read as 7.
    out->wAttr = static_cast<std::uint16_t>((item->wAttr & ~0x3Fu) | bit);
    SetItemAddress(*out, address);
    return 0;
}

int TXB_GW_ED_CompareItems(const TXB_GW_ED_Table& t, std::uint16_t flags, std::uint8_t access,
                           const TdaAT_Item* a, const TdaAT_Item* b, std::int64_t* out) {
    if (flags >= 32) return 8;
    if (a == nullptr || b == nullptr || out == nullptr) return 2;
    *out = 0;
    const int row = t.row(a->wDevice);
    // Items of different devices have no distance, so a single row serves both. After such a
    // refusal out holds 0.
    if (row < 0 || a->wDevice != b->wDevice) return 4;
    return Compare(t.geometry(row), access, ItemAddress(*a), ItemBitNumber(*a), ItemAddress(*b),
                   ItemBitNumber(*b), out);
}

// Only the attribute word is written; any other content of out stays as the caller left it.
int TXB_GW_ED_Header(const TXB_GW_ED_Table& t, std::uint16_t flags, std::uint16_t device,
                     TdaAT_Header* out) {
    if (flags >= 32) return 8;
    if (out == nullptr) return 2;
    const int row = t.row(device);
    if (row < 0) return 4;
    out->wAttr = t.attributes(flags, row);
    return 0;
}

// There is no error code here: bad flags, a null item and an unknown device all answer 0, the same
// as not being a system item.
int TXB_GW_ED_IsSystem(const TXB_GW_ED_Table& t, std::uint16_t flags, const TdaAT_Item* item) {
    if (flags >= 32 || item == nullptr) return 0;
    const int row = t.row(item->wDevice);
    return row < 0 ? 0 : t.system(row);
}

int TXB_GW_ED_DefaultAddress(std::uint16_t flags, int kind, char16_t* text) {
    if (flags >= 32) return 8;
    if (text == nullptr) return 2;
    text[0] = 0;
    if (kind < 0 || kind > 2) return 2;
    const bool iec = (flags & 0x02) != 0;
    // Kind 1 gives the bit form, kinds 0 and 2 the word form. The results are "000001" and
    // "400001" in Modbus notation, "%M00000" and "%MW00000" in IEC, the latter two ending in 1
    // with flag 0x10.
    const char16_t* prefix = kind == 1 ? (iec ? u"%M" : u"0") : (iec ? u"%MW" : u"4");
    TXB_GW_ED_PrintAddress(text, ED_ADDRESS_TEXT_LEN, prefix, (!iec || (flags & 0x10)) ? 1 : 0,
                           nullptr, 0);
    return 0;
}
