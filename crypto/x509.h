// X.509 certificates for the TLS client: reading a DER certificate into a
// record, the digest of its signed part, and checking its RSA signature
// against an issuing certificate (PKCS#1 v1.5, RFC 8017 8.2.2, with the
// signature as long as the modulus and the block compared exactly).
//
// Only RSA keys and RSA signatures are understood. Validity dates, key usage,
// basic constraints and host names are not checked here: the TLS client pins
// its own CAs and the certificate lock decides which server is acceptable.
#pragma once

#include <cstdint>
#include <ctime>

#include "crypto/asn1.h"
#include "crypto/bigint.h"
#include "crypto/rsa.h"

// Results of x509_new and x509_verify.
enum X509Result : int {
  X509_OK = 0,
  X509_NOT_OK = -1,                 // not parseable, or no memory
  X509_VFY_NO_TRUSTED_CERT = -2,    // no usable issuer
  X509_VFY_BAD_SIGNATURE = -3,      // the signature does not hold
  X509_VFY_SELF_SIGNED = -6,        // self-signed, not issued by the issuer given
  X509_NOT_SUPPORTED = -8,          // unknown signature algorithm
};

// Text of an X509Result, for log lines.
[[nodiscard]] const char* x509_result_text(int result);

// A parsed certificate. Every string and block is owned by the record (tracked
// allocator); x509_free releases them all.
struct X509Cert {
  char* issuer_dn[ASN1_DN_SLOTS];   // CN, O, OU, serialNumber (ASN1_DN_*); absent ones null
  char* subject_dn[ASN1_DN_SLOTS];  // the same for the subject
  char** dns_names;                 // subjectAltName dNSNames, null-terminated; null when none
  std::time_t not_before;           // kept, never checked
  std::time_t not_after;
  std::uint8_t* signature;          // the signature bit string without its unused-bits byte
  std::uint16_t sig_len;
  std::uint8_t sig_type;            // SIG_TYPE_* or another PKCS #1 code
  std::uint32_t serial;             // the serial number modulo 2^32
  RsaKey rsa_key;
  Bigint* digest;                   // digest of the signed part, in rsa_key.bi_ctx; null without one
};

// Parses the certificate at der, reading no further than avail bytes nor past
// the end of its outermost SEQUENCE, into cert (whose earlier content is not
// looked at: it is zeroed first). *cert_len (when given) receives the total
// length of the certificate whenever its outer SEQUENCE lies within avail
// (whatever the outcome of the rest), else 0.
// strict refuses a signature code without a digest. Returns X509_OK,
// X509_NOT_OK (also for a key outside RSA_MIN/MAX_MODULUS_BITS, or no memory)
// or X509_NOT_SUPPORTED; on failure the record is left emptied.
[[nodiscard]] int x509_new(const std::uint8_t* der, int avail, int* cert_len, X509Cert* cert,
                           int strict);

// Releases everything the record owns and zero-fills it; none is ignored.
void x509_free(X509Cert* cert);

// Checks cert's signature: with issuer's key when cert names issuer's subject
// as its issuer. Returns X509_OK, X509_VFY_NO_TRUSTED_CERT (no cert, or no
// issuer whose subject matches), X509_VFY_SELF_SIGNED (only cert itself
// matches), X509_VFY_BAD_SIGNATURE, or X509_NOT_OK when memory runs out.
// Nothing observable changes (the keys' integer caches are emptied again).
[[nodiscard]] int x509_verify(X509Cert* issuer, X509Cert* cert);
