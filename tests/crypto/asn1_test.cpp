// Tests of the DER reader: tables of crafted objects for lengths, integers,
// times, strings, names, keys, signatures, algorithm identifiers and the
// extension search; allocation failure in every copying operation; and a walk
// over a certificate made by openssl, checked against what openssl prints.
#include "core/lib/test_hooks.h"
#include "crypto/asn1.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <cstring>
#include <string>
#include <vector>

#include "core/lib/kx_alloc.h"
#include "tests/support/test_support.h"

namespace {

using Bytes = std::vector<std::uint8_t>;

Bytes hex(const std::string& h) { return brv_test::from_hex(h); }

Bytes text(const std::string& s) { return Bytes(s.begin(), s.end()); }

Bytes cat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const Bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

// A DER object with its definite length in the shortest form.
Bytes tlv(int tag, const Bytes& content) {
  // The tag goes in as one byte, so a caller can pass a raw value such as 0x82 as well as the ASN1
  // constants.
  Bytes out{static_cast<std::uint8_t>(tag)};
  std::size_t n = content.size();
  // Up to 127 content bytes the length is a single byte; from 128 on a count byte with its top bit
  // set comes first.
  if (n < 0x80) {
    out.push_back(static_cast<std::uint8_t>(n));
  } else {
    Bytes len;
    // The low byte is taken first but put in front, so the length ends up with its high byte
    // first. 256 gives 00, then 01 before it, and the header reads 82 01 00.
    for (; n; n >>= 8) len.insert(len.begin(), static_cast<std::uint8_t>(n));
    // The loop above ran at least once, since n was 128 or more, so the count is never 0 and this
    // byte is never a bare 80.
    out.push_back(static_cast<std::uint8_t>(0x80 | len.size()));
    out.insert(out.end(), len.begin(), len.end());
  }
  out.insert(out.end(), content.begin(), content.end());
  return out;
}

Bytes seq(std::initializer_list<Bytes> parts) { return tlv(ASN1_SEQUENCE, cat(parts)); }

// The reader takes buffer lengths and cursors as int, so sizes are converted here once and compare
// with offsets without sign warnings.
int size_of(const Bytes& b) { return static_cast<int>(b.size()); }

// Every test runs between two counts of live tracked blocks. Whatever the reader hands out must be
// given to KX_free before the test ends, or the teardown fails even when all values were right.
class Asn1Test : public ::testing::Test {
 protected:
  void SetUp() override {
    // The failure hook is disarmed before the count is taken, so no injected failure from
    // elsewhere reaches the test.
    KX_alloc_test_fail_nth(0, false);
    baseline_ = KX_alloc_test_live_blocks();
  }
  void TearDown() override {
    // A test that returned early through an ASSERT must not leave the hook armed for the next one.
    KX_alloc_test_fail_nth(0, false);
    EXPECT_EQ(KX_alloc_test_live_blocks(), baseline_) << "tracked blocks leaked";
  }
  std::size_t baseline_ = 0;
};

// ---------------------------------------------------------------------------
// Lengths and objects
// ---------------------------------------------------------------------------

TEST_F(Asn1Test, LengthForms) {
  struct Case {
    const char* name;
    Bytes in;
    int result;
    int cursor;  // afterwards (unchanged on failure)
  };
  // The cursor starts at 0, so the expected value is also the number of length bytes read: 84 and
  // its four bytes give 5. The content has to be present because the length is checked against the
  // buffer: 81 80 succeeds with 128 bytes behind it and fails with 127. A first byte of 80 or 85
  // yields length 0 with the cursor just behind that byte, leaving the rest unread.
  const Case cases[] = {
      {"short 0", hex("00"), 0, 1},
      {"short 127", cat({hex("7f"), Bytes(127)}), 127, 1},
      {"81 80 gives 128", cat({hex("8180"), Bytes(128)}), 128, 2},
      {"82 01 00", cat({hex("820100"), Bytes(256)}), 256, 3},
      {"84 and four bytes", hex("8400000003aabbcc"), 3, 5},
      {"80 gives 0", hex("80"), 0, 1},
      {"85 gives 0 behind the first byte", hex("850000000001"), 0, 1},
      {"content one short", cat({hex("8180"), Bytes(127)}), -1, 0},
      {"content past the end", hex("05aabb"), -1, 0},
      {"huge length", hex("84ffffffff00"), -1, 0},
      {"length bytes past the end", hex("84000000"), -1, 0},
      {"nothing", Bytes{}, -1, 0},
  };
  for (const Case& c : cases) {
    // A fresh cursor for each case, so a failure can be recognised by its still being 0.
    int offset = 0;
    EXPECT_EQ(get_asn1_length(c.in.data(), size_of(c.in), &offset), c.result) << c.name;
    EXPECT_EQ(offset, c.cursor) << c.name;
  }
}

// The two calls differ in where they leave the cursor. The buffer is 30 02 05 00 followed by 02 03
// 01 02 03: asn1_next_obj returns the content length 2 and stops at the content, offset 2, while
// asn1_skip_obj returns 0 and stops behind the object, offset 4.
TEST_F(Asn1Test, NextAndSkipCheckTheTag) {
  const Bytes der = cat({tlv(ASN1_SEQUENCE, hex("0500")), hex("0203010203")});
  int offset = 0;
  EXPECT_EQ(asn1_next_obj(der.data(), size_of(der), &offset, ASN1_SET), -1);
  EXPECT_EQ(asn1_skip_obj(der.data(), size_of(der), &offset, ASN1_INTEGER), -1);
  // Both refusals above used the same cursor, so this one check covers the two of them.
  EXPECT_EQ(offset, 0);
  EXPECT_EQ(asn1_next_obj(der.data(), size_of(der), &offset, ASN1_SEQUENCE), 2);
  EXPECT_EQ(offset, 2);
  // The call before left the cursor inside the SEQUENCE; skipping needs it back on the tag.
  offset = 0;
  EXPECT_EQ(asn1_skip_obj(der.data(), size_of(der), &offset, ASN1_SEQUENCE), 0);
  EXPECT_EQ(offset, 4);
  EXPECT_EQ(asn1_skip_obj(der.data(), size_of(der), &offset, ASN1_INTEGER), 0);
  EXPECT_EQ(offset, size_of(der));
  // At the end there is nothing to read.
  EXPECT_EQ(asn1_next_obj(der.data(), size_of(der), &offset, ASN1_INTEGER), -1);
  // An object cut short by the end of the buffer.
  offset = 0;
  // With a buffer length of 3 the header promises two content bytes and only one is there. The
  // bytes do exist in memory, so only the length argument can make the call fail.
  EXPECT_EQ(asn1_skip_obj(der.data(), 3, &offset, ASN1_SEQUENCE), -1);
  EXPECT_EQ(offset, 0);
}

// ---------------------------------------------------------------------------
// Integers
// ---------------------------------------------------------------------------

TEST_F(Asn1Test, Integers) {
  // One object goes through three readers with different limits. The big integer keeps all content
  // bytes, asn1_get_int refuses more than four, and asn1_get_uint takes longer content but keeps
  // its last four bytes. The value columns count only where the matching result is 0.
  struct Case {
    const char* der;
    const char* big;  // asn1_get_big_int bytes, or nullptr for failure
    int int_result;
    std::int32_t int_value;
    int uint_result;
    std::uint32_t uint_value;
  };
  // Content bytes are read as unsigned, so 80 is 128 and not -128. Only four full bytes can make
  // the signed value negative: ffffffff fills all 32 bits and reads as -1. Empty content splits
  // the readers: asn1_get_int gives 0, the other two refuse it.
  const Case cases[] = {
      {"020200 80", "80", 0, 0x80, 0, 0x80},
      {"0203000080", "0080", 0, 0x80, 0, 0x80},
      {"020100", "00", 0, 0, 0, 0},
      {"020180", "80", 0, 0x80, 0, 0x80},  // no sign extension
      {"0204ffffffff", "ffffffff", 0, -1, 0, 0xFFFFFFFF},
      {"020500ffffffff", "ffffffff", -1, 0, 0, 0xFFFFFFFF},
      {"0209010203040506070809", "010203040506070809", -1, 0, 0, 0x06070809},
      {"0200", nullptr, 0, 0, -1, 0},     // empty
      {"040100", nullptr, -1, 0, -1, 0},  // not an INTEGER
      {"020501", nullptr, -1, 0, -1, 0},  // runs past the end
  };
  for (const Case& c : cases) {
    std::string h = c.der;
    // Spaces in the table are only there for the eye. std::remove moves the kept characters
    // forward and returns the new end, and erase cuts off what is left behind it.
    h.erase(std::remove(h.begin(), h.end(), ' '), h.end());
    const Bytes der = hex(h);
    const bool whole = c.big != nullptr;
    int offset = 0;
    std::uint8_t* big = nullptr;
    // On success n is the content length and big is a copy that the test must free.
    int n = asn1_get_big_int(der.data(), size_of(der), &offset, &big);
    if (whole) {
      // This has to stop the test on failure, because the lines below use n as a size and big as a
      // buffer of that size.
      ASSERT_GT(n, 0) << c.der;
      EXPECT_EQ(brv_test::to_hex(big, static_cast<std::size_t>(n)), c.big) << c.der;
      EXPECT_EQ(offset, size_of(der)) << c.der;
      KX_free(big);
    } else {
      EXPECT_LT(n, 0) << c.der;
      // A refused object leaves the cursor on its tag, so a caller could try another type there.
      EXPECT_EQ(offset, 0) << c.der;
    }
    // Each reader starts again at the same tag; the previous one may have moved the cursor behind
    // the object.
    offset = 0;
    std::int32_t iv = 0;
    EXPECT_EQ(asn1_get_int(der.data(), size_of(der), &offset, &iv), c.int_result) << c.der;
    // What a refused read leaves in the variable is not part of the test.
    if (c.int_result == 0) {
      EXPECT_EQ(iv, c.int_value) << c.der;
    }
    offset = 0;
    std::uint32_t uv = 0;
    EXPECT_EQ(asn1_get_uint(der.data(), size_of(der), &offset, &uv), c.uint_result) << c.der;
    if (c.uint_result == 0) {
      EXPECT_EQ(uv, c.uint_value) << c.der;
    }
  }
  // The version inside context tag 0.
  const Bytes v3 = hex("a003020102");
  // The five bytes are the context tag a0 with length 3 and the INTEGER 02 01 02 inside. Starting
  // version at -1 makes it visible whether the call stored anything.
  int offset = 0, version = -1;
  EXPECT_EQ(asn1_version(v3.data(), size_of(v3), &offset, &version), 0);
  EXPECT_EQ(version, 2);
  EXPECT_EQ(offset, 5);
  // The same wrapper around an OCTET STRING: the outer tag matches, so the refusal comes from the
  // inner object, and version must stay as it was.
  const Bytes bad = hex("a003040102");
  offset = 0;
  version = -1;
  EXPECT_EQ(asn1_version(bad.data(), size_of(bad), &offset, &version), -1);
  EXPECT_EQ(version, -1);
}

// ---------------------------------------------------------------------------
// Times
// ---------------------------------------------------------------------------

TEST_F(Asn1Test, Times) {
  // Years are written in full and months from 1, as a person reads them; the comparisons below
  // convert from the offsets that std::tm uses.
  struct Case {
    Bytes der;
    int result;
    int year, mon, mday, hour, min, sec;
  };
  // Two-digit years are expected in the 2000s throughout: 49, 50 and 99 read as 2049, 2050 and
  // 2099. The tag decides how many year digits are taken, so the thirteen characters that suit a
  // UTCTime are too short for a GeneralizedTime. A string type is refused even when its text is a
  // well-formed time.
  const Case cases[] = {
      {tlv(ASN1_UTC_TIME, text("491231235959Z")), 0, 2049, 12, 31, 23, 59, 59},
      {tlv(ASN1_UTC_TIME, text("500101000000Z")), 0, 2050, 1, 1, 0, 0, 0},
      {tlv(ASN1_UTC_TIME, text("991231235959Z")), 0, 2099, 12, 31, 23, 59, 59},
      {tlv(ASN1_UTC_TIME, text("240229120000+0100")), 0, 2024, 2, 29, 12, 0, 0},  // offset unread
      {tlv(ASN1_GENERALIZED_TIME, text("20240229120001Z")), 0, 2024, 2, 29, 12, 0, 1},
      {tlv(ASN1_GENERALIZED_TIME, text("19991231235959.5Z")), 0, 1999, 12, 31, 23, 59, 59},
      {tlv(ASN1_UTC_TIME, text("4912312359Z")), -1, 0, 0, 0, 0, 0, 0},  // too short
      {tlv(ASN1_GENERALIZED_TIME, text("491231235959Z")), -1, 0, 0, 0, 0, 0, 0},
      {tlv(ASN1_PRINTABLE_STR, text("491231235959Z")), -1, 0, 0, 0, 0, 0, 0},
  };
  for (const Case& c : cases) {
    int offset = 0;
    std::tm tm{};
    ASSERT_EQ(asn1_get_time_fields(c.der.data(), size_of(c.der), &offset, &tm), c.result);
    // The field columns of refused rows are only fillers, so nothing but the cursor is compared
    // for them.
    if (c.result != 0) {
      EXPECT_EQ(offset, 0);
      continue;
    }
    EXPECT_EQ(offset, size_of(c.der));  // behind the whole content, whatever its length
    // tm_year counts from 1900 and tm_mon from 0, so December 2049 is stored as 149 and 11.
    EXPECT_EQ(tm.tm_year + 1900, c.year);
    EXPECT_EQ(tm.tm_mon + 1, c.mon);
    EXPECT_EQ(tm.tm_mday, c.mday);
    EXPECT_EQ(tm.tm_hour, c.hour);
    EXPECT_EQ(tm.tm_min, c.min);
    EXPECT_EQ(tm.tm_sec, c.sec);
  }

  // Converted as local time.
  const Bytes when = tlv(ASN1_UTC_TIME, text("240229120000Z"));
  // The expected value is built with mktime from the same fields, 124 for 2024 and 1 for February,
  // so the test holds in whatever time zone the machine is set to.
  std::tm local{};
  local.tm_year = 124;
  local.tm_mon = 1;
  local.tm_mday = 29;
  local.tm_hour = 12;
  int offset = 0;
  std::time_t t = 0;
  ASSERT_EQ(asn1_get_utc_time(when.data(), size_of(when), &offset, &t), 0);
  EXPECT_EQ(t, std::mktime(&local));
  // A GeneralizedTime of 1901 leaves the value untouched; 1902 does not.
  const Bytes early = tlv(ASN1_GENERALIZED_TIME, text("19011231000000Z"));
  offset = 0;
  // An arbitrary start value other than 0 shows that nothing was stored. The call still reports
  // success and moves the cursor behind the object.
  t = 12345;
  ASSERT_EQ(asn1_get_utc_time(early.data(), size_of(early), &offset, &t), 0);
  EXPECT_EQ(t, 12345);
  EXPECT_EQ(offset, size_of(early));

  // Validity: a SEQUENCE of two times; 1 on failure.
  const Bytes validity = seq({when, tlv(ASN1_GENERALIZED_TIME, text("20340229120000Z"))});
  std::time_t nb = 0, na = 0;
  offset = 0;
  EXPECT_EQ(asn1_validity(validity.data(), size_of(validity), &offset, &nb, &na), 0);
  // mktime may have normalised the structure on its first use, but the normalised fields stand for
  // the same moment and convert to the same value.
  EXPECT_EQ(nb, std::mktime(&local));
  EXPECT_EQ(offset, size_of(validity));
  // The first time is good and the second element is an INTEGER, so the failure arises only after
  // one time has been read.
  const Bytes half = seq({when, tlv(ASN1_INTEGER, hex("01"))});
  offset = 0;
  EXPECT_EQ(asn1_validity(half.data(), size_of(half), &offset, &nb, &na), 1);
}

// ---------------------------------------------------------------------------
// Strings and names
// ---------------------------------------------------------------------------

TEST_F(Asn1Test, Strings) {
  struct Case {
    Bytes der;
    const char* want;  // nullptr: refused
  };
  // A UNICODE_STR holds two bytes for each character: 00 41 00 42 becomes the two characters AB.
  // UTF-8 content is passed through byte for byte, which is why the expected text repeats its
  // escapes. An OCTET STRING is refused although its bytes would be printable.
  const Case cases[] = {
      {tlv(ASN1_UNICODE_STR, hex("00410042")), "AB"},
      {tlv(ASN1_UNICODE_STR, hex("0041004200")), "AB"},  // odd trailing byte ignored
      {tlv(ASN1_UTF8_STR, text("h\xc3\xa9llo")), "h\xc3\xa9llo"},
      {tlv(ASN1_PRINTABLE_STR, text("Test CA 2")), "Test CA 2"},
      {tlv(ASN1_TELETEX_STR, text("t61")), "t61"},
      {tlv(ASN1_IA5_STR, text("a@b.test")), "a@b.test"},
      {tlv(ASN1_PRINTABLE_STR, Bytes{}), ""},
      {tlv(ASN1_OCTET_STRING, text("raw")), nullptr},
      {cat({hex("1305"), text("abc")}), nullptr},  // runs past the end
  };
  for (const Case& c : cases) {
    int offset = 0;
    char* s = nullptr;
    int n = asn1_get_printable_str(c.der.data(), size_of(c.der), &offset, &s);
    // Refusals return before the free at the bottom, as no string is expected from them.
    if (!c.want) {
      EXPECT_EQ(n, -1);
      EXPECT_EQ(offset, 0);
      continue;
    }
    // Zero is a success here: an empty string still yields an allocated, terminated result that
    // has to be freed.
    ASSERT_GE(n, 0);
    // The content in the DER has no end mark, so this comparison also shows that the copy was
    // terminated.
    EXPECT_STREQ(s, c.want);
    EXPECT_EQ(offset, size_of(c.der));
    KX_free(s);
  }
}

// Builds one element of a name: a SET holding a SEQUENCE of identifier and value. The value is
// passed as a finished object, so a test can give it a string type of its choice or no string at
// all.
Bytes attribute(const Bytes& oid, const Bytes& value) {
  return tlv(ASN1_SET, seq({tlv(ASN1_OID, oid), value}));
}
// The bytes 55 04 are the encoded start of the X.520 attribute identifiers, 2.5.4. The last byte
// picks the attribute: 3 common name, 5 serial number, 6 country, 10 organization, 11
// organizational unit.
Bytes x520(int type, const std::string& value) {
  return attribute(Bytes{0x55, 0x04, static_cast<std::uint8_t>(type)},
                   tlv(ASN1_PRINTABLE_STR, text(value)));
}

// Frees all slots, filled or not, and sets them back to null. The same array can then go to
// asn1_name again, and freeing it twice does no harm.
void free_dn(char* dn[ASN1_DN_SLOTS]) {
  for (int i = 0; i < ASN1_DN_SLOTS; ++i) {
    KX_free(dn[i]);
    dn[i] = nullptr;
  }
}

TEST_F(Asn1Test, NamesKeepTheFirstOfEachAttribute) {
  // This identifier has nine bytes where the X.520 ones have three, so the reader has to step over
  // identifiers of another length.
  const Bytes email = attribute(hex("2a864886f70d010901"), tlv(ASN1_IA5_STR, text("x@y.test")));
  // It differs from a name attribute in its second byte, 1d in place of 04, which tests that the
  // prefix is compared in full.
  const Bytes outside = attribute(hex("551d0e"), tlv(ASN1_PRINTABLE_STR, text("not a name")));
  const Bytes name =
      seq({x520(3, "first"), x520(6, "DE"), email, x520(10, "Org"), outside, x520(3, "second"),
           x520(11, "Unit"), attribute(hex("550405"), tlv(ASN1_UNICODE_STR, hex("00310032"))),
           x520(10, "Other Org")});
  const Bytes der = cat({name, seq({})});  // what follows the name ends it
  char* dn[ASN1_DN_SLOTS] = {};
  int offset = 0;
  ASSERT_EQ(asn1_name(der.data(), size_of(der), &offset, dn), 0);
  EXPECT_STREQ(dn[ASN1_DN_COMMON_NAME], "first");
  EXPECT_STREQ(dn[ASN1_DN_ORGANIZATION], "Org");
  EXPECT_STREQ(dn[ASN1_DN_ORGANIZATIONAL_UNIT], "Unit");
  // This value was given as 00 31 00 32, so names convert two-byte strings the same way as
  // asn1_get_printable_str does.
  EXPECT_STREQ(dn[ASN1_DN_SERIAL_NUMBER], "12");
  // The cursor has to stop at the empty SEQUENCE behind the name and not at the end of the buffer.
  EXPECT_EQ(offset, size_of(name));
  free_dn(dn);

  // Slots missing from the name stay empty.
  const Bytes cn_only = seq({x520(3, "only")});
  offset = 0;
  ASSERT_EQ(asn1_name(cn_only.data(), size_of(cn_only), &offset, dn), 0);
  EXPECT_STREQ(dn[0], "only");
  EXPECT_EQ(dn[1], nullptr);
  free_dn(dn);

  // Refused: a SET without a SEQUENCE, a value that is no string, no SEQUENCE.
  const Bytes refused[] = {
      seq({x520(3, "kept"), tlv(ASN1_SET, tlv(ASN1_OID, hex("550403")))}),
      seq({attribute(hex("550403"), tlv(ASN1_INTEGER, hex("05")))}),
      tlv(ASN1_SET, x520(3, "x")),
  };
  for (const Bytes& r : refused) {
    offset = 0;
    EXPECT_EQ(asn1_name(r.data(), size_of(r), &offset, dn), -1);
    free_dn(dn);  // what was read before the failure is the caller's
  }
}

// Names are equal when all their slots are equal. Two empty slots match, a slot filled on one side
// only is a difference, and letter case counts, so cn and cN differ.
TEST_F(Asn1Test, CompareNames) {
  const char* a[] = {"cn", "org", nullptr, "7f"};
  const char* same[] = {"cn", "org", nullptr, "7f"};
  const char* other_cn[] = {"cN", "org", nullptr, "7f"};
  const char* extra_ou[] = {"cn", "org", "ou", "7f"};
  const char* none[] = {nullptr, nullptr, nullptr, nullptr};
  EXPECT_EQ(asn1_compare_dn(a, same), 0);
  EXPECT_EQ(asn1_compare_dn(a, other_cn), 1);
  EXPECT_EQ(asn1_compare_dn(a, extra_ou), 1);
  EXPECT_EQ(asn1_compare_dn(none, none), 0);
  EXPECT_EQ(asn1_compare_dn_comp(nullptr, nullptr), 0);
  EXPECT_EQ(asn1_compare_dn_comp("a", nullptr), 1);
  EXPECT_EQ(asn1_compare_dn_comp(nullptr, "a"), 1);
  // For two present strings only a nonzero result is required; the exact value 1 is tested just
  // for a string against nullptr.
  EXPECT_NE(asn1_compare_dn_comp("a", "b"), 0);
  EXPECT_EQ(asn1_compare_dn_comp("a", "a"), 0);
}

// ---------------------------------------------------------------------------
// Public key, signature, algorithm
// ---------------------------------------------------------------------------

Bytes rsa_spki(const Bytes& modulus, const Bytes& exponent) {
  // Builds an RSA public key object: the algorithm identifier with its NULL parameter, then a BIT
  // STRING whose content is a 00 byte for no unused bits and a SEQUENCE of the two integers.
  // Modulus and exponent are taken as raw content without an added sign byte, so callers can craft
  // zero or empty ones.
  const Bytes algorithm = seq({tlv(ASN1_OID, hex("2a864886f70d010101")), hex("0500")});
  return seq(
      {algorithm,
       tlv(ASN1_BIT_STRING,
           cat({hex("00"), seq({tlv(ASN1_INTEGER, modulus), tlv(ASN1_INTEGER, exponent)})}))});
}

TEST_F(Asn1Test, PublicKey) {
  // 0xC5 has its top bit set, so DER needs the 00 in front to keep the number positive. Of these
  // 257 bytes 256 should come back.
  Bytes modulus(257, 0xC5);
  modulus[0] = 0x00;  // DER sign byte, dropped
  const Bytes good = rsa_spki(modulus, hex("010001"));
  int offset = 0, m_len = 0, e_len = 0;
  std::uint8_t *m = nullptr, *e = nullptr;
  ASSERT_EQ(asn1_public_key(good.data(), size_of(good), &offset, &m, &m_len, &e, &e_len), 0);
  EXPECT_EQ(m_len, 256);
  EXPECT_EQ(m[0], 0xC5);
  EXPECT_EQ(e_len, 3);
  EXPECT_EQ(brv_test::to_hex(e, 3), "010001");
  EXPECT_EQ(offset, size_of(good));
  KX_free(m);
  KX_free(e);

  const Bytes refused[] = {
      rsa_spki(hex("00"), hex("03")),      // zero modulus
      rsa_spki(hex("000000"), hex("03")),  // zero in more bytes
      rsa_spki(hex("00c5"), Bytes{}),      // empty exponent
      seq({seq({}), tlv(ASN1_BIT_STRING, cat({hex("00"), seq({tlv(ASN1_INTEGER, hex("c5"))})}))}),
      seq({tlv(ASN1_BIT_STRING, hex("00"))}),  // no algorithm
  };
  for (const Bytes& r : refused) {
    offset = 0;
    // With both pointers at null again, the check below shows that no modulus is handed out after
    // a failure. Nothing is freed in this loop: if the reader copied the modulus before it met the
    // bad exponent, it must release that copy itself, and the fixture's count would show one it
    // kept.
    m = e = nullptr;
    EXPECT_EQ(asn1_public_key(r.data(), size_of(r), &offset, &m, &m_len, &e, &e_len), -1);
    EXPECT_EQ(m, nullptr);
  }
}

TEST_F(Asn1Test, SignatureLengths) {
  struct Case {
    int content;  // bit string content bytes, unused-bits byte included
    int result;
  };
  // The first content byte counts the unused bits and is not part of the signature. 65536 bytes
  // leave 65535, the most that sig_len can hold in 16 bits; one byte more is refused. Content of
  // one byte is an empty signature and accepted, while empty content lacks even the first byte.
  const Case cases[] = {{0, -1}, {1, 0}, {257, 0}, {65536, 0}, {65537, -1}};
  for (const Case& c : cases) {
    // The filler differs from the leading 0, so the first and last byte of the copy show that it
    // starts behind the unused-bits byte and reaches the end.
    Bytes content(static_cast<std::size_t>(c.content), 0x5A);
    if (c.content) content[0] = 0;
    const Bytes der = tlv(ASN1_BIT_STRING, content);
    int offset = 0;
    std::uint8_t* sig = nullptr;
    std::uint16_t sig_len = 0;
    ASSERT_EQ(asn1_signature(der.data(), size_of(der), &offset, &sig, &sig_len), c.result)
        << c.content;
    if (c.result == 0) {
      EXPECT_EQ(sig_len, c.content - 1);
      // An empty signature has no bytes to look at, so the content length is tested before sig is
      // indexed.
      EXPECT_TRUE(c.content == 1 || (sig[0] == 0x5A && sig[sig_len - 1] == 0x5A));
      EXPECT_EQ(offset, size_of(der));
      KX_free(sig);
    }
  }
}

TEST_F(Asn1Test, SignatureAlgorithms) {
  struct Case {
    const char* oid;
    bool null_param;
    int result;
    int type;
  };
  // Plain digest identifiers and RSA signature identifiers lead to the same SIG_TYPE values: SHA-1
  // comes up once in each form. Near the end are the cut-off prefixes and an ECDSA identifier,
  // which must be refused and not mapped to a digest.
  const Case cases[] = {
      {"2b0e03021d", true, 0, SIG_TYPE_SHA1},
      {"608648016503040201", false, 0, SIG_TYPE_SHA256},
      {"608648016503040202", true, 0, SIG_TYPE_SHA384},
      {"608648016503040203", true, 0, SIG_TYPE_SHA512},
      {"2a864886f70d010104", true, 0, SIG_TYPE_MD5},
      {"2a864886f70d010105", true, 0, SIG_TYPE_SHA1},
      {"2a864886f70d01010b", false, 0, SIG_TYPE_SHA256},
      {"2a864886f70d01010c", true, 0, SIG_TYPE_SHA384},
      {"2a864886f70d01010d", true, 0, SIG_TYPE_SHA512},
      {"2a864886f70d01010e", true, 0, 14},    // sha224WithRSAEncryption: no digest here
      {"2a864886f70d01010a00", true, 0, 10},  // a longer identifier takes its ninth byte
      {"2a864886f70d0101", true, -1, 0},      // the prefix alone
      {"2a8648ce3d040302", true, -1, 0},      // ecdsa-with-SHA256
      {"6086480165030402", true, -1, 0},
  };
  for (const Case& c : cases) {
    const Bytes id = tlv(ASN1_OID, hex(c.oid));
    // The INTEGER at the end marks where the identifier stops. When the NULL is left out, the
    // reader must not swallow the object that follows in its place.
    const Bytes der = cat({id, c.null_param ? hex("0500") : Bytes{}, tlv(ASN1_INTEGER, hex("01"))});
    int offset = 0;
    std::uint8_t type = 0;
    ASSERT_EQ(asn1_signature_type(der.data(), size_of(der), &offset, &type), c.result) << c.oid;
    if (c.result != 0) continue;
    EXPECT_EQ(type, c.type) << c.oid;
    // The cursor moves over the optional NULL, 05 00, only when it is there, which is the 2 added
    // here.
    EXPECT_EQ(offset, size_of(id) + (c.null_param ? 2 : 0)) << c.oid;
  }
}

// ---------------------------------------------------------------------------
// Extension search
// ---------------------------------------------------------------------------

TEST_F(Asn1Test, FindsSubjectAltName) {
  // An extension with the critical flag 01 01 ff between identifier and value. It stands first, so
  // the search has to pass a full extension of another kind.
  const Bytes basic =
      seq({tlv(ASN1_OID, hex("551d13")), hex("0101ff"), tlv(ASN1_OCTET_STRING, hex("3000"))});
  const Bytes san_ext =
      seq({tlv(ASN1_OID, hex("551d11")), tlv(ASN1_OCTET_STRING, seq({tlv(0x82, text("a.test"))}))});
  // The identifier begins with the three bytes being looked for but has a fourth. A search that
  // compared only those three bytes would stop here.
  const Bytes wrong_len = seq({tlv(ASN1_OID, hex("551d1100"))});
  // The wanted extension stands last, behind another extension, an element that is no SEQUENCE and
  // the longer identifier. Each of them must be passed without ending the search.
  const Bytes exts = seq({basic, hex("0500"), wrong_len, san_ext});
  const int san_offset = asn1_is_subject_alt_name(exts.data(), size_of(exts), 0);
  // behind the identifier: the OCTET STRING follows
  const int expect = size_of(exts) - size_of(san_ext) + 2 + 5;
  // The whole list has 45 bytes and the last extension 19 of them. Its header takes 2 bytes and
  // the identifier 06 03 55 1d 11 takes 5, so the result is 45 - 19 + 2 + 5 = 33.
  EXPECT_EQ(san_offset, expect);
  EXPECT_EQ(exts[static_cast<std::size_t>(san_offset)], ASN1_OCTET_STRING);

  const Bytes absent[] = {
      seq({basic}),
      seq({}),
      tlv(ASN1_SET, san_ext),         // not a SEQUENCE
      cat({hex("3006"), basic}),      // declared length cuts it
      seq({hex("0481ff"), san_ext}),  // an element running past the end
  };
  // 0 can mean absent because a real hit lies behind at least a list header, an extension header
  // and an identifier.
  for (const Bytes& a : absent) EXPECT_EQ(asn1_is_subject_alt_name(a.data(), size_of(a), 0), 0);
  int offset = 0;
  const Bytes no = seq({basic});
  // The temporary made by hex lives until the end of the full expression, so its pointer is valid
  // during the call but not after it.
  EXPECT_EQ(asn1_find_oid(no.data(), size_of(no), &offset, hex("551d11").data(), 3), 0);
  EXPECT_EQ(offset, 0);
}

// ---------------------------------------------------------------------------
// Allocation failure in the copying operations
// ---------------------------------------------------------------------------

TEST_F(Asn1Test, AllocationFailureFailsWithoutLeak) {
  // These objects are local to the test and the table below only points at them, so they have to
  // be declared before it and outlive the loop.
  Bytes modulus(129, 0xA7);
  modulus[0] = 0;
  const Bytes spki = rsa_spki(modulus, hex("010001"));
  const Bytes name = seq({x520(3, "cn"), x520(10, "org"), x520(11, "ou"), x520(5, "sn")});
  const Bytes sig = tlv(ASN1_BIT_STRING, cat({hex("00"), Bytes(256, 0x11)}));
  const Bytes integer = tlv(ASN1_INTEGER, Bytes(20, 0x33));
  const Bytes str = tlv(ASN1_UNICODE_STR, hex("00410042"));

  // The lambdas capture nothing, which lets them be stored as plain function pointers. Each one
  // brings its operation to the same result, 0 or -1, and frees whatever came back, so one loop
  // can judge them all.
  struct Op {
    const char* name;
    int (*run)(const Bytes& der);  // 0 on success; frees what it got
    const Bytes* der;
  };
  const Op ops[] = {
      {"public key",
       [](const Bytes& d) {
         int off = 0, ml = 0, el = 0;
         std::uint8_t *m = nullptr, *e = nullptr;
         int r = asn1_public_key(d.data(), size_of(d), &off, &m, &ml, &e, &el);
         // Freed after failure as well as success; both pointers began as null, so a call that
         // stored nothing leaves nothing to release.
         KX_free(m);
         KX_free(e);
         return r;
       },
       &spki},
      {"name",
       [](const Bytes& d) {
         int off = 0;
         char* dn[ASN1_DN_SLOTS] = {};
         int r = asn1_name(d.data(), size_of(d), &off, dn);
         // A failure in a later attribute leaves the earlier strings in the array, and they belong
         // to the caller.
         free_dn(dn);
         return r;
       },
       &name},
      {"signature",
       [](const Bytes& d) {
         int off = 0;
         std::uint8_t* s = nullptr;
         std::uint16_t n = 0;
         int r = asn1_signature(d.data(), size_of(d), &off, &s, &n);
         KX_free(s);
         return r;
       },
       &sig},
      {"big int",
       [](const Bytes& d) {
         int off = 0;
         std::uint8_t* b = nullptr;
         int r = asn1_get_big_int(d.data(), size_of(d), &off, &b);
         KX_free(b);
         // The call returns the length, 20 here, which has to become 0 to fit the shared result.
         return r < 0 ? -1 : 0;
       },
       &integer},
      {"string",
       [](const Bytes& d) {
         int off = 0;
         char* s = nullptr;
         int r = asn1_get_printable_str(d.data(), size_of(d), &off, &s);
         KX_free(s);
         return r < 0 ? -1 : 0;
       },
       &str},
  };
  for (const Op& op : ops) {
    // The first allocation is made to fail, then the second, and so on until a run gets through
    // with nothing injected. An operation with two allocations would fail at 1 and 2 and end the
    // loop at 3.
    for (int n = 1;; ++n) {
      // Without a bound, an operation that kept meeting the injected failure would loop for ever.
      ASSERT_LT(n, 20) << op.name;
      KX_alloc_test_fail_nth(n, false);
      const int r = op.run(*op.der);
      // Read before the hook is disarmed, so the number still belongs to this run.
      const long injected = KX_alloc_test_injected();
      KX_alloc_test_fail_nth(0, false);
      // The inputs were built before the loop and the lambdas free their results, so the count
      // must be back at the start value. A leak ends the test here, as it would falsify the count
      // in all later rounds.
      ASSERT_EQ(KX_alloc_test_live_blocks(), baseline_) << op.name << " N=" << n;
      if (injected == 0) {
        EXPECT_EQ(r, 0) << op.name;
        break;
      }
      // An injected failure has to reach the caller; a success result here would mean that a
      // missing copy went unreported.
      EXPECT_EQ(r, -1) << op.name << " N=" << n;
    }
  }
}

// ---------------------------------------------------------------------------
// A certificate made by openssl
// ---------------------------------------------------------------------------

std::string openssl_field(const std::string& pem, const std::string& option) {
  // No input file is named in the command, so openssl reads the certificate from the text passed
  // as the second argument. The option picks the one field to print.
  brv_test::CommandResult r = brv_test::run_command({"openssl", "x509", "-noout", option}, pem);
  std::string out = r.out;
  while (!out.empty() && (out.back() == '\n' || out.back() == '\r')) out.pop_back();
  return out;
}

// What the certificate parser's walk reads, step by step.
struct CertWalk {
  // The structure owns the strings and copies that a walk collects. All pointers begin as null, so
  // the destructor can release the result of a walk that broke off at any step.
  int steps = 0;  // steps completed
  int total = 0, version = 0;
  std::uint32_t serial = 0;
  std::uint8_t sig_type = 0;
  char* issuer[ASN1_DN_SLOTS] = {};
  char* subject[ASN1_DN_SLOTS] = {};
  std::time_t not_before = 0, not_after = 0;
  std::uint8_t *modulus = nullptr, *exponent = nullptr, *signature = nullptr;
  int mod_len = 0, exp_len = 0;
  std::uint16_t sig_len = 0;
  std::string first_dns;
  // Declaring the copy constructor, even as deleted, suppresses the implicit default constructor,
  // so it has to be asked for.
  CertWalk() = default;
  // A copy would hold the same pointers, and both destructors would free them.
  CertWalk(const CertWalk&) = delete;
  CertWalk& operator=(const CertWalk&) = delete;
  ~CertWalk() {
    free_dn(issuer);
    free_dn(subject);
    KX_free(modulus);
    KX_free(exponent);
    KX_free(signature);
  }
};

// Returns the number of steps that succeeded (10 for a whole certificate).
int walk(const std::uint8_t* b, int len, CertWalk* w) {
  int off = 0;
  // Uses its own cursor, starting at 0, so total ends up as the length of the whole certificate
  // while off stays at the beginning.
  if (asn1_skip_obj(b, len, &w->total, ASN1_SEQUENCE) != 0) return w->steps;
  ++w->steps;
  if (asn1_next_obj(b, len, &off, ASN1_SEQUENCE) < 0) return w->steps;
  // A second cursor runs to the end of the signed part. The walk comes back to this position for
  // the signature and so does not depend on how far the extensions were read.
  int tbs_end = off;
  if (asn1_skip_obj(b, len, &tbs_end, ASN1_SEQUENCE) != 0) return w->steps;
  if (asn1_next_obj(b, len, &off, ASN1_SEQUENCE) < 0) return w->steps;
  ++w->steps;
  // The version is optional. Without the context tag it stays 0, and the step below still counts.
  // The bounds test has to come before the byte is read.
  if (off < len && b[off] == ASN1_EXPLICIT_TAG && asn1_version(b, len, &off, &w->version) != 0) {
    return w->steps;
  }
  ++w->steps;
  if (asn1_get_uint(b, len, &off, &w->serial) != 0) return w->steps;
  ++w->steps;
  // Only the SEQUENCE is entered here, so the cursor stands on the identifier that
  // asn1_signature_type expects.
  if (asn1_next_obj(b, len, &off, ASN1_SEQUENCE) < 0 ||
      asn1_signature_type(b, len, &off, &w->sig_type) != 0) {
    return w->steps;
  }
  ++w->steps;
  if (asn1_name(b, len, &off, w->issuer) != 0) return w->steps;
  ++w->steps;
  if (asn1_validity(b, len, &off, &w->not_before, &w->not_after) != 0) return w->steps;
  ++w->steps;
  if (asn1_name(b, len, &off, w->subject) != 0) return w->steps;
  ++w->steps;
  if (asn1_public_key(b, len, &off, &w->modulus, &w->mod_len, &w->exponent, &w->exp_len) != 0) {
    return w->steps;
  }
  ++w->steps;
  // subjectAltName: its first GeneralName, when it is a dNSName.
  if (w->version == 2 && off < len && b[off] == ASN1_V3_DATA &&
      asn1_next_obj(b, len, &off, ASN1_V3_DATA) >= 0) {
    // The search result is kept apart from off. An extension that is absent or has another shape
    // just leaves first_dns empty; it neither ends the walk nor counts as a step.
    int san = asn1_is_subject_alt_name(b, len, off);
    if (san > 0 && asn1_next_obj(b, len, &san, ASN1_OCTET_STRING) >= 0 &&
        asn1_next_obj(b, len, &san, ASN1_SEQUENCE) >= 0 && san < len && b[san] == 0x82) {
      ++san;
      // The tag byte was stepped over by hand because get_asn1_length begins at the length byte.
      // It fails when the content runs past the buffer, so the n bytes copied below lie inside it.
      const int n = get_asn1_length(b, len, &san);
      if (n > 0)
        w->first_dns.assign(reinterpret_cast<const char*>(b + san), static_cast<std::size_t>(n));
    }
  }
  // Back to the end of the signed part. The algorithm SEQUENCE that stands there is skipped, which
  // leaves the cursor on the signature's BIT STRING.
  off = tbs_end;
  if (asn1_skip_obj(b, len, &off, ASN1_SEQUENCE) != 0 ||
      asn1_signature(b, len, &off, &w->signature, &w->sig_len) != 0) {
    return w->steps;
  }
  ++w->steps;
  return w->steps;
}

std::string upper(std::string s) {
  // toupper is undefined for negative arguments other than EOF, and a plain char can be negative,
  // hence the cast through unsigned char.
  for (char& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return s;
}

// Key and certificate are made anew on each run, so modulus and dates cannot be constants: the
// modulus is compared with openssl's own output and the dates only by their distance. The fixed
// parts come from the command line below.
TEST_F(Asn1Test, WalksAnOpensslCertificate) {
  brv_test::TempDir dir;
  const std::string key = dir.file("k.pem"), pem = dir.file("c.pem"), der_file = dir.file("c.der");
  ASSERT_EQ(brv_test::run_command({"openssl", "genpkey", "-algorithm", "RSA", "-pkeyopt",
                                   "rsa_keygen_bits:2048", "-quiet", "-out", key})
                .status,
            0);
  // The arguments steer the walk into particular paths: a serial too long for 32 bits with its top
  // bit set, all four name slots filled, and an IP entry between two DNS names so that the first
  // GeneralName is a DNS one.
  brv_test::CommandResult gen = brv_test::run_command(
      {"openssl", "req", "-x509", "-key", key, "-sha384", "-days", "30", "-subj",
       "/O=Test Org/OU=Lab/CN=server.test/serialNumber=7f3e91c200001F40", "-set_serial",
       "0xA1B2C3D4E5F60718", "-addext", "subjectAltName=DNS:a.test,IP:127.0.0.1,DNS:b.test", "-out",
       pem});
  ASSERT_EQ(gen.status, 0) << "openssl req failed";
  ASSERT_EQ(
      brv_test::run_command({"openssl", "x509", "-in", pem, "-outform", "DER", "-out", der_file})
          .status,
      0);
  const std::string raw = brv_test::read_file(der_file);
  const Bytes der(raw.begin(), raw.end());
  const std::string pem_text = brv_test::read_file(pem);

  CertWalk w;
  ASSERT_EQ(walk(der.data(), size_of(der), &w), 10);
  EXPECT_EQ(w.total, size_of(der));
  EXPECT_EQ(w.version, 2);
  // A 9-byte serial (00 A1 ... 18) keeps its last four bytes.
  EXPECT_EQ(openssl_field(pem_text, "-serial"), "serial=A1B2C3D4E5F60718");
  EXPECT_EQ(w.serial, 0xE5F60718u);
  EXPECT_EQ(w.sig_type, SIG_TYPE_SHA384);
  EXPECT_EQ(openssl_field(pem_text, "-subject"),
            "subject=O = Test Org, OU = Lab, CN = server.test, serialNumber = 7f3e91c200001F40");
  EXPECT_STREQ(w.subject[ASN1_DN_COMMON_NAME], "server.test");
  EXPECT_STREQ(w.subject[ASN1_DN_ORGANIZATION], "Test Org");
  EXPECT_STREQ(w.subject[ASN1_DN_ORGANIZATIONAL_UNIT], "Lab");
  EXPECT_STREQ(w.subject[ASN1_DN_SERIAL_NUMBER], "7f3e91c200001F40");
  EXPECT_EQ(asn1_compare_dn(w.issuer, w.subject), 0);  // self-signed
  if (sizeof(std::time_t) >= 8) {
    // Both times are converted as local time. A daylight saving change within the 30 days shifts
    // the difference by an hour, which the tolerance of two hours absorbs.
    EXPECT_NEAR(static_cast<double>(w.not_after - w.not_before), 30 * 86400.0, 7200.0);
  }
  EXPECT_EQ(w.mod_len, 256);
  // openssl prints the modulus in capitals and without the sign byte, which matches the reader's
  // copy once that is put in capitals.
  EXPECT_EQ("Modulus=" + upper(brv_test::to_hex(w.modulus, static_cast<std::size_t>(w.mod_len))),
            openssl_field(pem_text, "-modulus"));
  EXPECT_EQ(brv_test::to_hex(w.exponent, static_cast<std::size_t>(w.exp_len)), "010001");
  EXPECT_EQ(w.first_dns, "a.test");
  EXPECT_EQ(w.sig_len, 256);

  // Each byte damaged in turn, in a buffer of exactly the certificate's size:
  // the walk fails or completes, never reading past the end (the sanitizer
  // build checks the bounds) or leaking.
  int completed = 0;
  for (std::size_t i = 0; i < der.size(); ++i) {
    // Inverting a byte spoils it as a whole, the top bit switches a length between its short and
    // long form, and the lowest bit changes a length or tag by one.
    for (std::uint8_t flip : {0xFF, 0x80, 0x01}) {
      // A new copy each time, so that exactly one byte differs from the good certificate.
      Bytes bad = der;
      bad[i] ^= flip;
      // Destroyed at the end of each round, which frees what a broken-off walk had read; the
      // fixture's count would show anything left over.
      CertWalk damaged;
      if (walk(bad.data(), size_of(bad), &damaged) == 10) ++completed;
    }
  }
  EXPECT_GT(completed, 0);  // damage inside the key or signature bytes goes unnoticed here
  // At least one damaged copy has to fail. Byte 0 alone ensures it: any change there spoils the
  // outer SEQUENCE tag, and the first step fails.
  EXPECT_LT(completed, static_cast<int>(3 * der.size()));
}

}  // namespace
