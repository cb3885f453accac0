// The DER reader behind the certificate parser. Each operation reads through
// the cursor with explicit bounds checks against the buffer's length, so a
// certificate from the network can be cut or lie about its lengths anywhere
// without a read past its end.
#include "crypto/asn1.h"

#include <array>
#include <cstring>

#include "core/lib/kx_alloc.h"

namespace {

// Identifier contents of the signature algorithms.
constexpr std::array<std::uint8_t, 5> kOidSha1Oiw = {0x2B, 0x0E, 0x03, 0x02, 0x1D};
constexpr std::array<std::uint8_t, 9> kOidSha256 = {0x60, 0x86, 0x48, 0x01, 0x65,
                                                    0x03, 0x04, 0x02, 0x01};
constexpr std::array<std::uint8_t, 9> kOidSha384 = {0x60, 0x86, 0x48, 0x01, 0x65,
                                                    0x03, 0x04, 0x02, 0x02};
constexpr std::array<std::uint8_t, 9> kOidSha512 = {0x60, 0x86, 0x48, 0x01, 0x65,
                                                    0x03, 0x04, 0x02, 0x03};
// A prefix, not a whole identifier: asn1_signature_type matches these eight bytes and takes the
// ninth as the signature type.
constexpr std::array<std::uint8_t, 8> kOidPkcs1 = {0x2A, 0x86, 0x48, 0x86, 0xF7, 0x0D, 0x01, 0x01};
constexpr std::array<std::uint8_t, 3> kOidSubjectAltName = {0x55, 0x1D, 0x11};

// Attribute type (last arc of 2.5.4.x) of each name slot.
constexpr std::array<int, ASN1_DN_SLOTS> kDnTypes = {3, 10, 11, 5};

// Requires a byte at the cursor, so an offset equal to len fails, as does a null or negative one.
// Callers can then read buf[*offset] directly.
bool cursor_ok(int len, const int* offset) { return offset && *offset >= 0 && *offset < len; }

template <std::size_t N>
bool content_is(const std::uint8_t* content, int length, const std::array<std::uint8_t, N>& oid) {
  // The length is compared first, so memcmp never reads beyond the element's content.
  return length == static_cast<int>(N) && std::memcmp(content, oid.data(), N) == 0;
}

bool is_string_tag(int tag) {
  return tag == ASN1_UTF8_STR || tag == ASN1_PRINTABLE_STR || tag == ASN1_TELETEX_STR ||
         tag == ASN1_IA5_STR || tag == ASN1_UNICODE_STR;
}

// The time at the cursor; returns its tag, or -1.
int read_time(const std::uint8_t* buf, int len, int* offset, std::tm* fields) {
  if (!cursor_ok(len, offset)) return -1;
  const int tag = buf[*offset];
  if (tag != ASN1_UTC_TIME && tag != ASN1_GENERALIZED_TIME) return -1;
  int pos = *offset + 1;
  const int length = get_asn1_length(buf, len, &pos);
  const int digits = tag == ASN1_UTC_TIME ? 12 : 14;
  // Also catches the -1 of a failed length read, and guarantees that each pair() below stays
  // inside the content. Whatever follows the digits, such as a zone letter, is not read, only
  // stepped over through length.
  if (length < digits) return -1;
  const std::uint8_t* c = buf + pos;
  auto pair = [c](int i) { return (c[i] - '0') * 10 + (c[i + 1] - '0'); };
  int year;
  int i = 0;
  if (tag == ASN1_UTC_TIME) {
    year = 2000 + pair(0);
    i = 2;
  } else {
    // Four year digits here against two in the other form; i is left at the month, so the
    // remaining fields are read at the same distances from it in both cases.
    year = pair(0) * 100 + pair(2);
    i = 4;
  }
  *fields = std::tm{};
  // std::tm counts years from 1900 and months from 0, so year 2025 is stored as 125 and month
  // digits "01" as 0.
  fields->tm_year = year - 1900;
  fields->tm_mon = pair(i) - 1;
  fields->tm_mday = pair(i + 2);
  fields->tm_hour = pair(i + 4);
  fields->tm_min = pair(i + 6);
  fields->tm_sec = pair(i + 8);
  *offset = pos + length;
  return tag;
}

}  // namespace

// ---------------------------------------------------------------------------
// Tags and lengths
// ---------------------------------------------------------------------------

int get_asn1_length(const std::uint8_t* buf, int len, int* offset) {
  if (!buf || !cursor_ok(len, offset)) return -1;
  int pos = *offset;
  const int first = buf[pos++];
  // Wider than the 32-bit value read below, so a length of FF FF FF FF stays a large positive
  // number and fails the bounds check instead of turning into -1.
  long long length = first;
  // With the high bit clear the byte is itself the length; with it set, the low seven bits count
  // the big-endian length bytes that follow. For example, 82 01 0A means two bytes and a length of
  // 0x010A = 266.
  if (first & 0x80) {
    const int count = first & 0x7F;
    if (count > 4) {
      *offset = pos;
      return 0;
    }
    // Compared as a subtraction, since pos + count could overflow; pos never exceeds len here.
    if (count > len - pos) return -1;
    std::uint32_t value = 0;
    for (int i = 0; i < count; ++i) value = (value << 8) | buf[pos++];
    length = value;
  }
  // The whole content must lie in the buffer. Callers rely on this to read length bytes from the
  // new offset without checking again, and it also makes the cast to int lossless.
  if (length > len - pos) return -1;
  *offset = pos;
  return static_cast<int>(length);
}

// Enters an element: on success the offset stands on the first content byte and the content length
// is returned. For 02 01 05 at offset 0 with type ASN1_INTEGER, the result is 1 and the offset
// becomes 2. On failure the offset is unchanged, because the work is done on a copy.
int asn1_next_obj(const std::uint8_t* buf, int len, int* offset, int obj_type) {
  if (!buf || !cursor_ok(len, offset) || buf[*offset] != obj_type) return -1;
  int pos = *offset + 1;
  const int length = get_asn1_length(buf, len, &pos);
  if (length < 0) return -1;
  *offset = pos;
  return length;
}

int asn1_skip_obj(const std::uint8_t* buf, int len, int* offset, int obj_type) {
  // A null offset becomes -1, which cursor_ok rejects inside asn1_next_obj, so the functions that
  // start this way need no null check of their own.
  int pos = offset ? *offset : -1;
  const int length = asn1_next_obj(buf, len, &pos, obj_type);
  if (length < 0) return -1;
  *offset = pos + length;
  return 0;
}

// ---------------------------------------------------------------------------
// Integers and times
// ---------------------------------------------------------------------------

int asn1_get_big_int(const std::uint8_t* buf, int len, int* offset, std::uint8_t** object) {
  // On success *object is a KX_malloc buffer that the caller owns, and the return value is its
  // size. An empty integer is refused.
  int pos = offset ? *offset : -1;
  const int length = asn1_next_obj(buf, len, &pos, ASN1_INTEGER);
  if (length <= 0) return -1;
  int start = pos;
  int count = length;
  // A leading zero only keeps the number positive in DER, so it is dropped: 00 C1 05 yields two
  // bytes. The count > 1 test keeps the single byte of the value zero.
  if (count > 1 && buf[start] == 0x00) {
    ++start;
    --count;
  }
  auto* copy = static_cast<std::uint8_t*>(KX_malloc(static_cast<std::size_t>(count)));
  if (!copy) return -1;
  std::memcpy(copy, buf + start, static_cast<std::size_t>(count));
  *object = copy;
  *offset = pos + length;
  return count;
}

int asn1_get_int(const std::uint8_t* buf, int len, int* offset, std::int32_t* val) {
  int pos = offset ? *offset : -1;
  const int length = asn1_next_obj(buf, len, &pos, ASN1_INTEGER);
  if (length < 0) return -1;
  *offset = pos + length;
  // The cursor has already moved, so an integer too wide for 32 bits fails with the offset behind
  // it, whereas a wrong tag leaves the offset alone.
  if (length > 4) return -1;
  std::uint32_t value = 0;
  for (int i = 0; i < length; ++i) value = (value << 8) | buf[pos + i];
  *val = static_cast<std::int32_t>(value);
  return 0;
}

int asn1_get_uint(const std::uint8_t* buf, int len, int* offset, std::uint32_t* val) {
  int pos = offset ? *offset : -1;
  const int length = asn1_next_obj(buf, len, &pos, ASN1_INTEGER);
  // Empty content is an error here, while asn1_get_int reads it as 0.
  if (length <= 0) return -1;
  int start = pos;
  int count = length;
  if (count > 1 && buf[start] == 0x00) {
    ++start;
    --count;
  }
  std::uint32_t value = 0;
  for (int i = 0; i < count; ++i) value = (value << 8) | buf[start + i];
  *val = value;
  *offset = pos + length;
  return 0;
}

int asn1_get_time_fields(const std::uint8_t* buf, int len, int* offset, std::tm* fields) {
  if (!buf) return -1;
  return read_time(buf, len, offset, fields) < 0 ? -1 : 0;
}

int asn1_get_utc_time(const std::uint8_t* buf, int len, int* offset, std::time_t* t) {
  if (!buf) return -1;
  std::tm fields{};
  const int tag = read_time(buf, len, offset, &fields);
  if (tag < 0) return -1;
  // For these early years the call succeeds and moves the offset but leaves *t as it was, so the
  // caller must initialise it.
  if (tag == ASN1_GENERALIZED_TIME && fields.tm_year <= 1901 - 1900) return 0;
  *t = std::mktime(&fields);
  return 0;
}

int asn1_version(const std::uint8_t* buf, int len, int* offset, int* version) {
  if (!cursor_ok(len, offset)) return -1;
  // Steps over the two header bytes of the wrapper around the version without examining them: in
  // A0 03 02 01 02 the integer starts at the third byte and gives 2. If this lands beyond the
  // buffer, asn1_get_int fails.
  int pos = *offset + 2;
  std::int32_t value = 0;
  if (asn1_get_int(buf, len, &pos, &value) != 0) return -1;
  *version = value;
  *offset = pos;
  return 0;
}

int asn1_validity(const std::uint8_t* buf, int len, int* offset, std::time_t* not_before,
                  std::time_t* not_after) {
  int pos = offset ? *offset : -1;
  // Failure is reported as 1 here, not -1. If the second time fails, *not_before may already be
  // set, though the offset has not moved.
  if (asn1_next_obj(buf, len, &pos, ASN1_SEQUENCE) < 0) return 1;
  if (asn1_get_utc_time(buf, len, &pos, not_before) != 0) return 1;
  if (asn1_get_utc_time(buf, len, &pos, not_after) != 0) return 1;
  *offset = pos;
  return 0;
}

// ---------------------------------------------------------------------------
// Names
// ---------------------------------------------------------------------------

int asn1_get_oid_x520(const std::uint8_t* buf, int len, int* offset) {
  int pos = offset ? *offset : -1;
  const int length = asn1_next_obj(buf, len, &pos, ASN1_OID);
  if (length < 0) return 0;
  *offset = pos + length;
  // Content 55 04 03 gives 3. Any other identifier gives 0 as well, but with the offset moved
  // behind it, so asn1_name can still read and discard its value.
  if (length == 3 && buf[pos] == 0x55 && buf[pos + 1] == 0x04) return buf[pos + 2];
  return 0;
}

int asn1_get_printable_str(const std::uint8_t* buf, int len, int* offset, char** str) {
  if (!buf || !cursor_ok(len, offset)) return -1;
  const int tag = buf[*offset];
  if (!is_string_tag(tag)) return -1;
  int pos = *offset + 1;
  const int length = get_asn1_length(buf, len, &pos);
  if (length < 0) return -1;
  // The two-byte form yields one char per pair; an odd last byte is ignored.
  const int chars = tag == ASN1_UNICODE_STR ? length / 2 : length;
  auto* copy = static_cast<char*>(KX_malloc(static_cast<std::size_t>(chars) + 1));
  if (!copy) return -1;
  if (tag == ASN1_UNICODE_STR) {
    // Keeps the second, low byte of each big-endian pair, so 00 41 becomes 'A'.
    for (int i = 0; i < chars; ++i) copy[i] = static_cast<char>(buf[pos + 2 * i + 1]);
  } else {
    std::memcpy(copy, buf + pos, static_cast<std::size_t>(chars));
  }
  copy[chars] = '\0';
  *str = copy;
  *offset = pos + length;
  // This is the content length in bytes, which for the two-byte form is about twice the number of
  // characters stored.
  return length;
}

int asn1_name(const std::uint8_t* buf, int len, int* offset, char* dn[ASN1_DN_SLOTS]) {
  int pos = offset ? *offset : -1;
  if (asn1_next_obj(buf, len, &pos, ASN1_SEQUENCE) < 0) return -1;
  // Each SET is entered rather than skipped, so after its value the cursor stands on the next one.
  // The first byte that is not a SET tag ends the name.
  while (pos < len && buf[pos] == ASN1_SET) {
    if (asn1_next_obj(buf, len, &pos, ASN1_SET) < 0) return -1;
    if (asn1_next_obj(buf, len, &pos, ASN1_SEQUENCE) < 0) return -1;
    const int type = asn1_get_oid_x520(buf, len, &pos);
    char* value = nullptr;
    if (asn1_get_printable_str(buf, len, &pos, &value) < 0) return -1;
    int slot = -1;
    for (int i = 0; i < ASN1_DN_SLOTS; ++i) {
      if (kDnTypes[static_cast<std::size_t>(i)] == type) slot = i;
    }
    // The first value for a slot wins, so the caller must pass null entries to have them filled.
    // Repeats and types without a slot are freed here. Strings already stored remain in dn even
    // when a later element fails, and still need freeing.
    if (slot >= 0 && !dn[slot]) {
      dn[slot] = value;
    } else {
      KX_free(value);
    }
  }
  *offset = pos;
  return 0;
}

// ---------------------------------------------------------------------------
// Key, signature, algorithm
// ---------------------------------------------------------------------------

int asn1_public_key(const std::uint8_t* buf, int len, int* offset, std::uint8_t** modulus,
                    int* mod_len, std::uint8_t** pub_exp, int* exp_len) {
  int pos = offset ? *offset : -1;
  if (asn1_next_obj(buf, len, &pos, ASN1_SEQUENCE) < 0 ||
      asn1_skip_obj(buf, len, &pos, ASN1_SEQUENCE) < 0 ||
      asn1_next_obj(buf, len, &pos, ASN1_BIT_STRING) < 0) {
    return -1;
  }
  ++pos;  // unused-bits count
  if (asn1_next_obj(buf, len, &pos, ASN1_SEQUENCE) < 0) return -1;
  std::uint8_t* m = nullptr;
  const int m_len = asn1_get_big_int(buf, len, &pos, &m);
  if (m_len < 0) return -1;
  // An all-zero modulus is refused: e_len is then forced to -1 without reading the exponent, so
  // both failures share the path that frees m. The outputs are written only after both numbers are
  // held.
  bool zero = true;
  for (int i = 0; i < m_len && zero; ++i) zero = m[i] == 0;
  std::uint8_t* e = nullptr;
  const int e_len = zero ? -1 : asn1_get_big_int(buf, len, &pos, &e);
  if (e_len < 0) {
    KX_free(m);
    return -1;
  }
  *modulus = m;
  *mod_len = m_len;
  *pub_exp = e;
  *exp_len = e_len;
  *offset = pos;
  return 0;
}

int asn1_signature(const std::uint8_t* buf, int len, int* offset, std::uint8_t** signature,
                   std::uint16_t* sig_len) {
  int pos = offset ? *offset : -1;
  const int length = asn1_next_obj(buf, len, &pos, ASN1_BIT_STRING);
  // The first content byte is the unused-bits count, so at least one is needed, and 65536 leaves
  // at most 65535 signature bytes, the largest value *sig_len can hold.
  if (length < 1 || length > 65536) return -1;
  const int count = length - 1;
  // One byte at least, so that an empty signature is not taken for no memory.
  auto* copy =
      static_cast<std::uint8_t*>(KX_malloc(count > 0 ? static_cast<std::size_t>(count) : 1));
  if (!copy) return -1;
  std::memcpy(copy, buf + pos + 1, static_cast<std::size_t>(count));
  *signature = copy;
  *sig_len = static_cast<std::uint16_t>(count);
  *offset = pos + length;
  return 0;
}

int asn1_signature_type(const std::uint8_t* buf, int len, int* offset, std::uint8_t* sig_type) {
  int pos = offset ? *offset : -1;
  const int length = asn1_next_obj(buf, len, &pos, ASN1_OID);
  if (length < 0) return -1;
  const std::uint8_t* oid = buf + pos;
  int type;
  if (content_is(oid, length, kOidSha1Oiw)) {
    type = SIG_TYPE_SHA1;
  } else if (content_is(oid, length, kOidSha256)) {
    type = SIG_TYPE_SHA256;
  } else if (content_is(oid, length, kOidSha384)) {
    type = SIG_TYPE_SHA384;
  } else if (content_is(oid, length, kOidSha512)) {
    // The length test below must come before the prefix comparison, as both it and oid[8] need
    // nine bytes of content.
    type = SIG_TYPE_SHA512;
  } else if (length >= 9 && std::memcmp(oid, kOidPkcs1.data(), kOidPkcs1.size()) == 0) {
    type = oid[8];
  } else {
    return -1;
  }
  pos += length;
  // The NULL parameter is optional. If it is malformed the skip leaves pos unchanged, and the type
  // is still returned.
  if (pos < len && buf[pos] == ASN1_NULL) (void)asn1_skip_obj(buf, len, &pos, ASN1_NULL);
  *sig_type = static_cast<std::uint8_t>(type);
  *offset = pos;
  return 0;
}

// ---------------------------------------------------------------------------
// Extensions
// ---------------------------------------------------------------------------

int asn1_find_oid(const std::uint8_t* buf, int len, int* offset, const std::uint8_t* oid,
                  int oid_length) {
  int pos = offset ? *offset : -1;
  const int seq_length = asn1_next_obj(buf, len, &pos, ASN1_SEQUENCE);
  if (seq_length <= 0) return 0;
  // Cannot exceed len, since asn1_next_obj has checked the content, so buf[pos] is readable
  // throughout the loop.
  const int end = pos + seq_length;
  while (pos < end) {
    if (buf[pos] == ASN1_SEQUENCE) {
      // A separate cursor looks inside the element, so that on a mismatch pos is still at its
      // start and the step to the next one works from there.
      int inner = pos;
      if (asn1_next_obj(buf, len, &inner, ASN1_SEQUENCE) >= 0) {
        const int id_length = asn1_next_obj(buf, len, &inner, ASN1_OID);
        // A failed read gives -1, which matches no real oid_length, so memcmp is not reached with
        // a negative size.
        if (id_length == oid_length &&
            std::memcmp(buf + inner, oid, static_cast<std::size_t>(id_length)) == 0) {
          *offset = inner + id_length;
          return 1;
        }
      }
    }
    // Behind the element, whatever its type; the length always advances.
    int next = pos + 1;
    const int element_length = get_asn1_length(buf, len, &next);
    if (element_length < 0) return 0;
    pos = next + element_length;
  }
  return 0;
}

int asn1_is_subject_alt_name(const std::uint8_t* buf, int len, int offset) {
  int pos = offset;
  if (asn1_find_oid(buf, len, &pos, kOidSubjectAltName.data(),
                    static_cast<int>(kOidSubjectAltName.size()))) {
    // The position just behind the identifier. At least the enclosing headers precede it, so it is
    // never 0 and 0 can mean not found.
    return pos;
  }
  return 0;
}

int asn1_compare_dn(const char* const dn1[ASN1_DN_SLOTS], const char* const dn2[ASN1_DN_SLOTS]) {
  for (int i = 0; i < ASN1_DN_SLOTS; ++i) {
    // Slots are compared pairwise and the first difference decides; a slot absent from both names
    // counts as equal, one absent from a single name as different.
    if (asn1_compare_dn_comp(dn1[i], dn2[i]) != 0) return 1;
  }
  return 0;
}

int asn1_compare_dn_comp(const char* dn1, const char* dn2) {
  if (!dn1 && !dn2) return 0;
  if (!dn1 || !dn2) return 1;
  return std::strcmp(dn1, dn2);
}
