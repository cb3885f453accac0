// A small reader of DER-encoded ASN.1 (ITU-T X.690) for exactly what the
// certificate code needs of an X.509 certificate: tags and lengths, integers,
// times, distinguished names, the RSA public key, the signature algorithm, the
// signature and the search for an extension by its object identifier.
//
// Every operation but the name comparisons reads a buffer of known length
// through a cursor (an offset into it) and never reads at or beyond the end:
// a tag, length or content byte beyond the end, or a declared length that runs
// past it, is that operation's failure result. Copies (integers, strings, the
// signature) are tracked-allocator blocks owned by the caller; when memory
// runs out the operation fails like any other failure.
//
// The certificate parser reads, in certificate order: asn1_skip_obj over the
// certificate, asn1_next_obj into it, asn1_skip_obj over the to-be-signed part,
// asn1_next_obj into it, asn1_version when the byte at the cursor is
// ASN1_EXPLICIT_TAG, asn1_get_uint (serial), asn1_next_obj into the
// AlgorithmIdentifier and asn1_signature_type, asn1_name (issuer),
// asn1_validity, asn1_name (subject), asn1_public_key (its two INTEGERs go to
// the RSA key), the extensions (asn1_is_subject_alt_name), then asn1_skip_obj
// over the signatureAlgorithm and asn1_signature.
#pragma once

#include <cstdint>
#include <ctime>

// ---------------------------------------------------------------------------
// Tags
// ---------------------------------------------------------------------------
inline constexpr int ASN1_INTEGER = 0x02;
inline constexpr int ASN1_BIT_STRING = 0x03;
inline constexpr int ASN1_OCTET_STRING = 0x04;
inline constexpr int ASN1_NULL = 0x05;
inline constexpr int ASN1_OID = 0x06;
inline constexpr int ASN1_UTF8_STR = 0x0C;
inline constexpr int ASN1_PRINTABLE_STR = 0x13;
inline constexpr int ASN1_TELETEX_STR = 0x14;
inline constexpr int ASN1_IA5_STR = 0x16;
inline constexpr int ASN1_UTC_TIME = 0x17;
inline constexpr int ASN1_GENERALIZED_TIME = 0x18;
inline constexpr int ASN1_UNICODE_STR = 0x1E;  // BMPString
inline constexpr int ASN1_SEQUENCE = 0x30;
inline constexpr int ASN1_SET = 0x31;
inline constexpr int ASN1_EXPLICIT_TAG = 0xA0;  // context tag 0: certificate version
inline constexpr int ASN1_V3_DATA = 0xA3;       // context tag 3: certificate extensions

// ---------------------------------------------------------------------------
// Distinguished names: four slots, by the last arc of the attribute type 2.5.4.x
// ---------------------------------------------------------------------------
inline constexpr int ASN1_DN_SLOTS = 4;
inline constexpr int ASN1_DN_COMMON_NAME = 0;          // 2.5.4.3
inline constexpr int ASN1_DN_ORGANIZATION = 1;         // 2.5.4.10
inline constexpr int ASN1_DN_ORGANIZATIONAL_UNIT = 2;  // 2.5.4.11
inline constexpr int ASN1_DN_SERIAL_NUMBER = 3;        // 2.5.4.5

// ---------------------------------------------------------------------------
// Signature algorithm codes (asn1_signature_type); any other PKCS #1 code n of
// 1.2.840.113549.1.1.n is passed through and has no digest.
// ---------------------------------------------------------------------------
inline constexpr int SIG_TYPE_MD5 = 4;
inline constexpr int SIG_TYPE_SHA1 = 5;
inline constexpr int SIG_TYPE_SHA256 = 11;
inline constexpr int SIG_TYPE_SHA384 = 12;
inline constexpr int SIG_TYPE_SHA512 = 13;

// ---------------------------------------------------------------------------
// Reading
// ---------------------------------------------------------------------------

// Length at the cursor (a length byte); the cursor goes behind the length
// bytes. 0x80 gives 0; more than 4 length bytes give 0 with the cursor behind
// the first length byte. -1 (cursor unchanged) when the length bytes or the
// content would run past the end.
[[nodiscard]] int get_asn1_length(const std::uint8_t* buf, int len, int* offset);

// Content length of the object at the cursor, which goes to its content; -1
// and the cursor unchanged when the tag differs or the length is bad.
[[nodiscard]] int asn1_next_obj(const std::uint8_t* buf, int len, int* offset, int obj_type);

// 0 with the cursor behind the object; -1 and unchanged as asn1_next_obj.
[[nodiscard]] int asn1_skip_obj(const std::uint8_t* buf, int len, int* offset, int obj_type);

// Copies an INTEGER's content, one leading 0x00 dropped when more follow, into
// a new block of exactly that many bytes (*object, freed by the caller).
// Returns the byte count; negative when there is no INTEGER, it is empty, or
// no memory.
[[nodiscard]] int asn1_get_big_int(const std::uint8_t* buf, int len, int* offset,
                                   std::uint8_t** object);

// An INTEGER of at most 4 bytes, big-endian without sign extension: 0, or -1
// when there is none or it is longer (the cursor then still goes behind it).
[[nodiscard]] int asn1_get_int(const std::uint8_t* buf, int len, int* offset, std::int32_t* val);

// An INTEGER with one leading 0x00 dropped; a longer one keeps its last four
// bytes (the value modulo 2^32). 0, or -1 when there is none or it is empty.
[[nodiscard]] int asn1_get_uint(const std::uint8_t* buf, int len, int* offset, std::uint32_t* val);

// A UTCTime (YYMMDDhhmmss, the year 2000 + YY for every YY) or GeneralizedTime
// (YYYYMMDDhhmmss) as a broken-down time: year - 1900, month - 1, day, hour,
// minute, second, the rest 0. The characters count as their code minus '0'
// (not checked to be digits); anything behind them is not looked at. -1 when
// the object is neither type or shorter than its digits.
[[nodiscard]] int asn1_get_time_fields(const std::uint8_t* buf, int len, int* offset,
                                       std::tm* fields);

// The same time converted by mktime (so taken as local time) into *t; a
// GeneralizedTime year of 1901 or earlier leaves *t untouched. 0 or -1.
[[nodiscard]] int asn1_get_utc_time(const std::uint8_t* buf, int len, int* offset, std::time_t* t);

// Steps over the context tag 0 and its one-byte length and reads the version
// INTEGER inside; *version is written only on success. 0 or -1.
[[nodiscard]] int asn1_version(const std::uint8_t* buf, int len, int* offset, int* version);

// A SEQUENCE of two times. 0, or 1 on failure.
[[nodiscard]] int asn1_validity(const std::uint8_t* buf, int len, int* offset,
                                std::time_t* not_before, std::time_t* not_after);

// x for an identifier 2.5.4.x of exactly 3 content bytes; 0 for any other
// identifier (skipped whole), and 0 with the cursor unchanged when the object
// is no identifier.
[[nodiscard]] int asn1_get_oid_x520(const std::uint8_t* buf, int len, int* offset);

// A string of type UTF8String, PrintableString, TeletexString, IA5String or
// BMPString (reduced to the low byte of each code unit) as a new terminated
// copy (*str, freed by the caller). Returns the content length; -1 when the
// object is no such string, or no memory.
[[nodiscard]] int asn1_get_printable_str(const std::uint8_t* buf, int len, int* offset, char** str);

// A Name: fills the empty slots of dn (see ASN1_DN_*) from its one-attribute
// SETs, the first occurrence of each attribute winning; other attributes are
// skipped. Ends at the first object that is not a SET. 0 or -1; on failure the
// slots filled so far stay (the caller owns and frees them).
[[nodiscard]] int asn1_name(const std::uint8_t* buf, int len, int* offset, char* dn[ASN1_DN_SLOTS]);

// A SubjectPublicKeyInfo holding an RSA key: the algorithm is skipped unread,
// then the modulus and public exponent INTEGERs are copied as by
// asn1_get_big_int into *modulus / *pub_exp (freed by the caller), for the
// certificate code to hand to RSA_pub_key_new. -1 when a part is missing or the
// modulus is zero; nothing is left allocated then.
[[nodiscard]] int asn1_public_key(const std::uint8_t* buf, int len, int* offset,
                                  std::uint8_t** modulus, int* mod_len, std::uint8_t** pub_exp,
                                  int* exp_len);

// A BIT STRING of 1 to 65536 content bytes: the bytes behind its unused-bits
// byte are copied into *signature (freed by the caller) with their count. 0 or -1.
[[nodiscard]] int asn1_signature(const std::uint8_t* buf, int len, int* offset,
                                 std::uint8_t** signature, std::uint16_t* sig_len);

// A signature algorithm identifier (see SIG_TYPE_*); a NULL parameter behind
// it is skipped. 0, or -1 for an unknown identifier.
[[nodiscard]] int asn1_signature_type(const std::uint8_t* buf, int len, int* offset,
                                      std::uint8_t* sig_type);

// In the SEQUENCE at the cursor, finds the element that is a SEQUENCE starting
// with this object identifier: 1 with the cursor behind the identifier, else 0
// (cursor unchanged).
[[nodiscard]] int asn1_find_oid(const std::uint8_t* buf, int len, int* offset,
                                const std::uint8_t* oid, int oid_length);

// asn1_find_oid for subjectAltName (2.5.29.17) in the SEQUENCE of extensions at
// `offset`: the offset behind the identifier, or 0 when absent.
[[nodiscard]] int asn1_is_subject_alt_name(const std::uint8_t* buf, int len, int offset);

// 0 when all four slots are equal (both absent, or equal strings), 1 otherwise.
[[nodiscard]] int asn1_compare_dn(const char* const dn1[ASN1_DN_SLOTS],
                                  const char* const dn2[ASN1_DN_SLOTS]);

// 0 when both are absent or equal; 1 when only one is absent; otherwise the
// sign of their string comparison.
[[nodiscard]] int asn1_compare_dn_comp(const char* dn1, const char* dn2);
