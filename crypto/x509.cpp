// X.509 certificate reading and RSA signature checks. The DER walk is the
// ASN.1 reader's; this file keeps each read inside the part of the certificate
// it belongs to (the certificate, its signed part, the extension), digests the
// signed part and decodes signatures with the issuer's key.
#include "crypto/x509.h"

#include <array>
#include <cstring>

#include "core/lib/kx_alloc.h"
#include "core/lib/kx_syslog.h"
#include "crypto/md5.h"
#include "crypto/sha1.h"
#include "crypto/sha256.h"
#include "crypto/sha512.h"

namespace {

// ---------------------------------------------------------------------------
// Digests of the signature codes and their DigestInfo prefixes (RFC 8017,
// 9.2, note 1; the last byte of each prefix is the digest length)
// ---------------------------------------------------------------------------

constexpr int kMaxDigest = 64;

struct DigestSpec {
  int code;
  int length;
  int prefix_len;
  std::array<std::uint8_t, 19> prefix;
};

constexpr std::array<DigestSpec, 5> kDigests = {{
    {SIG_TYPE_MD5, 16, 18,
     {0x30, 0x20, 0x30, 0x0c, 0x06, 0x08, 0x2a, 0x86, 0x48, 0x86, 0xf7, 0x0d, 0x02, 0x05, 0x05,
      0x00, 0x04, 0x10}},
    {SIG_TYPE_SHA1, 20, 15,
     {0x30, 0x21, 0x30, 0x09, 0x06, 0x05, 0x2b, 0x0e, 0x03, 0x02, 0x1a, 0x05, 0x00, 0x04, 0x14}},
    {SIG_TYPE_SHA256, 32, 19,
     {0x30, 0x31, 0x30, 0x0d, 0x06, 0x09, 0x60, 0x86, 0x48, 0x01, 0x65, 0x03, 0x04, 0x02, 0x01,
      0x05, 0x00, 0x04, 0x20}},
    {SIG_TYPE_SHA384, 48, 19,
     {0x30, 0x41, 0x30, 0x0d, 0x06, 0x09, 0x60, 0x86, 0x48, 0x01, 0x65, 0x03, 0x04, 0x02, 0x02,
      0x05, 0x00, 0x04, 0x30}},
    {SIG_TYPE_SHA512, 64, 19,
     {0x30, 0x51, 0x30, 0x0d, 0x06, 0x09, 0x60, 0x86, 0x48, 0x01, 0x65, 0x03, 0x04, 0x02, 0x03,
      0x05, 0x00, 0x04, 0x40}},
}};

static_assert([] {
  for (const DigestSpec& d : kDigests) {
    if (d.prefix[static_cast<std::size_t>(d.prefix_len - 1)] != d.length) return false;
  }
  return true;
}());

const DigestSpec* digest_spec(int code) {
  for (const DigestSpec& d : kDigests) {
    if (d.code == code) return &d;
  }
  return nullptr;
}

void digest_of(int code, const std::uint8_t* data, std::size_t len, std::uint8_t* out) {
  switch (code) {
    case SIG_TYPE_MD5: {
      Md5Context c;
      hq_acm_MD5_Init(&c);
      hq_acm_MD5_Update(&c, data, len);
      hq_acm_MD5_Final(out, &c);
      break;
    }
    case SIG_TYPE_SHA1: {
      Sha1Context c;
      hq_acm_SHA1_Init(&c);
      hq_acm_SHA1_Update(&c, data, len);
      hq_acm_SHA1_Final(out, &c);
      break;
    }
    case SIG_TYPE_SHA256: {
      Sha256Context c;
      hq_acm_SHA256_Init(&c);
      hq_acm_SHA256_Update(&c, data, len);
      hq_acm_SHA256_Final(out, &c);
      break;
    }
    case SIG_TYPE_SHA384: {
      Sha512Context c;
      hq_acm_SHA384_Init(&c);
      hq_acm_SHA384_Update(&c, data, len);
      hq_acm_SHA384_Final(out, &c);
      break;
    }
    case SIG_TYPE_SHA512: {
      Sha512Context c;
      hq_acm_SHA512_Init(&c);
      hq_acm_SHA512_Update(&c, data, len);
      hq_acm_SHA512_Final(out, &c);
      break;
    }
    default:
      break;
  }
}

// ---------------------------------------------------------------------------
// Signature decoding
// ---------------------------------------------------------------------------

enum class SigOutcome { kDigest, kInvalid, kNoMemory };

// Decodes the signature with key and checks the block 00 01 FF..FF 00
// DigestInfo digest exactly; *digest receives the digest as an integer in the
// key's context. The signature must be as long as the modulus and below it,
// so that one signature value has one encoding.
SigOutcome sig_verify(RsaKey* key, const std::uint8_t* sig, int sig_len, const DigestSpec& alg,
                      Bigint** digest) {
  *digest = nullptr;
  BigintContext* ctx = key->bi_ctx;
  const int k = key->num_octets;
  const int p = alg.prefix_len;
  const int h = alg.length;
  if (sig_len < p + h + RSA_PKCS1_OVERHEAD || sig_len != k || k > RSA_MAX_MODULUS_BYTES) {
    KX_syslog(KX_LOG_ERROR, "bad sig length");
    return SigOutcome::kInvalid;
  }
  Bigint* s = bi_import(ctx, sig, sig_len);
  if (!s) return SigOutcome::kNoMemory;
  if (bi_compare(s, key->modulus) >= 0) {
    bi_free(ctx, s);
    bi_clear_cache(ctx);
    return SigOutcome::kInvalid;
  }
  ctx->mod_offset = 0;
  Bigint* m =
      bi_mod_power2(ctx, s, bi_clone(ctx, key->modulus), bi_clone(ctx, key->exponent));
  if (!m) {
    bi_clear_cache(ctx);
    return SigOutcome::kNoMemory;
  }
  std::array<std::uint8_t, RSA_MAX_MODULUS_BYTES> block;
  bi_export(ctx, m, block.data(), k);

  SigOutcome outcome = SigOutcome::kInvalid;
  const int separator = k - p - h - 1;
  int i = 2;
  while (i < separator && block[static_cast<std::size_t>(i)] == 0xFF) ++i;
  if (block[0] != 0x00 || block[1] != 0x01) {
    // Not a signature block at all; nothing worth a log line.
  } else if (i < separator) {
    KX_syslog(KX_LOG_ERROR, "bad padding");
  } else if (block[static_cast<std::size_t>(separator)] != 0x00) {
    KX_syslog(KX_LOG_ERROR, "bad padding end");
  } else if (std::memcmp(block.data() + separator + 1, alg.prefix.data(),
                         static_cast<std::size_t>(p)) != 0) {
    KX_syslog(KX_LOG_ERROR, "bad sig prefix");
  } else {
    *digest = bi_import(ctx, block.data() + k - h, h);
    outcome = *digest ? SigOutcome::kDigest : SigOutcome::kNoMemory;
  }
  bi_clear_cache(ctx);
  return outcome;
}

// ---------------------------------------------------------------------------
// subjectAltName
// ---------------------------------------------------------------------------

enum SanResult { kSanDone = 0, kSanMalformed = -1, kSanNulInName = -2, kSanNoMemory = -3 };

// Collects the dNSNames of the subjectAltName extension (if any) among the
// extensions in the context tag 3 at offset, reading no further than len.
// A malformed extension or a name holding a NUL stops the walk; the names
// collected before stay.
int x509_v3_subject_alt_name(const std::uint8_t* der, int len, int offset, X509Cert* cert) {
  int pos = offset;
  const int ext_len = asn1_next_obj(der, len, &pos, ASN1_V3_DATA);
  if (ext_len < 0) return kSanMalformed;
  const int ext_end = pos + ext_len;
  pos = asn1_is_subject_alt_name(der, ext_end, pos);
  if (pos == 0) return kSanDone;
  // The value must follow the identifier directly, so a critical one is not read.
  const int value_len = asn1_next_obj(der, ext_end, &pos, ASN1_OCTET_STRING);
  if (value_len < 0) return kSanMalformed;
  const int names_len = asn1_next_obj(der, pos + value_len, &pos, ASN1_SEQUENCE);
  if (names_len < 0) return kSanMalformed;
  const int names_end = pos + names_len;

  int count = 0;
  int capacity = 0;
  while (pos < names_end) {
    const int tag = der[pos];
    int content = pos + 1;
    const int n = get_asn1_length(der, names_end, &content);
    if (n < 0) return kSanMalformed;
    pos = content + n;
    if (tag != 0x82) continue;  // only dNSName; IP addresses and the rest are skipped
    if (std::memchr(der + content, 0, static_cast<std::size_t>(n))) return kSanNulInName;
    if (count + 2 > capacity) {
      const int grown_capacity = capacity ? 2 * capacity : 4;
      auto* grown = static_cast<char**>(
          KX_realloc(cert->dns_names, static_cast<std::size_t>(grown_capacity) * sizeof(char*)));
      if (!grown) return kSanNoMemory;
      cert->dns_names = grown;
      capacity = grown_capacity;
    }
    auto* name = static_cast<char*>(KX_malloc(static_cast<std::size_t>(n) + 1));
    if (!name) {
      cert->dns_names[count] = nullptr;
      return kSanNoMemory;
    }
    std::memcpy(name, der + content, static_cast<std::size_t>(n));
    name[n] = '\0';
    cert->dns_names[count++] = name;
    cert->dns_names[count] = nullptr;
  }
  return kSanDone;
}

// ---------------------------------------------------------------------------
// Certificate
// ---------------------------------------------------------------------------

int parse_certificate(const std::uint8_t* der, int avail, int* cert_len, X509Cert* cert,
                      int strict) {
  int len = 0;
  if (asn1_skip_obj(der, avail, &len, ASN1_SEQUENCE) != 0) return X509_NOT_OK;
  if (cert_len) *cert_len = len;
  // From here nothing past the certificate's own end is read.
  int pos = 0;
  if (asn1_next_obj(der, len, &pos, ASN1_SEQUENCE) < 0) return X509_NOT_OK;
  const int tbs_start = pos;
  int tbs_end = pos;
  if (asn1_skip_obj(der, len, &tbs_end, ASN1_SEQUENCE) != 0) return X509_NOT_OK;
  if (asn1_next_obj(der, tbs_end, &pos, ASN1_SEQUENCE) < 0) return X509_NOT_OK;

  int version = 0;
  if (pos < tbs_end && der[pos] == ASN1_EXPLICIT_TAG &&
      asn1_version(der, tbs_end, &pos, &version) != 0) {
    return X509_NOT_OK;
  }
  if (asn1_get_uint(der, tbs_end, &pos, &cert->serial) != 0) return X509_NOT_OK;

  const int alg_len = asn1_next_obj(der, tbs_end, &pos, ASN1_SEQUENCE);
  if (alg_len < 0) return X509_NOT_OK;
  const int alg_end = pos + alg_len;
  int oid = pos;
  if (asn1_next_obj(der, alg_end, &oid, ASN1_OID) < 0) return X509_NOT_OK;
  if (asn1_signature_type(der, alg_end, &pos, &cert->sig_type) != 0) return X509_NOT_SUPPORTED;
  pos = alg_end;  // past any parameters besides a NULL

  if (asn1_name(der, tbs_end, &pos, cert->issuer_dn) != 0 ||
      asn1_validity(der, tbs_end, &pos, &cert->not_before, &cert->not_after) != 0 ||
      asn1_name(der, tbs_end, &pos, cert->subject_dn) != 0) {
    return X509_NOT_OK;
  }
  std::uint8_t* modulus = nullptr;
  std::uint8_t* exponent = nullptr;
  int mod_len = 0;
  int exp_len = 0;
  if (asn1_public_key(der, tbs_end, &pos, &modulus, &mod_len, &exponent, &exp_len) != 0) {
    return X509_NOT_OK;
  }
  const int key_result = RSA_pub_key_new(&cert->rsa_key, modulus, mod_len, exponent, exp_len);
  KX_free(modulus);
  KX_free(exponent);
  if (key_result != 0) return X509_NOT_OK;

  if (const DigestSpec* alg = digest_spec(cert->sig_type)) {
    std::array<std::uint8_t, kMaxDigest> digest;
    digest_of(alg->code, der + tbs_start, static_cast<std::size_t>(tbs_end - tbs_start),
              digest.data());
    cert->digest = bi_import(cert->rsa_key.bi_ctx, digest.data(), alg->length);
    if (!cert->digest) return X509_NOT_OK;
  } else if (strict) {
    return X509_NOT_OK;
  }

  // A faulty extension leaves the certificate without (some of) its names;
  // only running out of memory fails it, so that a name is never just lost.
  if (version == 2 && pos < tbs_end && der[pos] == ASN1_V3_DATA &&
      x509_v3_subject_alt_name(der, tbs_end, pos, cert) == kSanNoMemory) {
    return X509_NOT_OK;
  }

  pos = tbs_end;
  if (asn1_skip_obj(der, len, &pos, ASN1_SEQUENCE) != 0 ||
      asn1_signature(der, len, &pos, &cert->signature, &cert->sig_len) != 0) {
    return X509_NOT_OK;
  }
  return X509_OK;
}

}  // namespace

const char* x509_result_text(int result) {
  switch (result) {
    case X509_OK: return "valid";
    case X509_NOT_OK: return "not parseable or no memory";
    case X509_VFY_NO_TRUSTED_CERT: return "no issuer";
    case X509_VFY_BAD_SIGNATURE: return "bad signature";
    case X509_VFY_SELF_SIGNED: return "self-signed";
    case X509_NOT_SUPPORTED: return "unknown signature algorithm";
    default: return "?";
  }
}

int x509_new(const std::uint8_t* der, int avail, int* cert_len, X509Cert* cert, int strict) {
  if (cert_len) *cert_len = 0;
  if (!cert) return X509_NOT_OK;
  std::memset(cert, 0, sizeof *cert);
  if (!der || avail <= 0) return X509_NOT_OK;
  const int result = parse_certificate(der, avail, cert_len, cert, strict);
  if (result != X509_OK) x509_free(cert);
  return result;
}

void x509_free(X509Cert* cert) {
  if (!cert) return;
  for (int i = 0; i < ASN1_DN_SLOTS; ++i) {
    KX_free(cert->issuer_dn[i]);
    KX_free(cert->subject_dn[i]);
  }
  KX_free(cert->signature);
  if (cert->digest) bi_free(cert->rsa_key.bi_ctx, cert->digest);
  if (cert->dns_names) {
    for (char** name = cert->dns_names; *name; ++name) KX_free(*name);
    KX_free(cert->dns_names);
  }
  hq_acm_RSA_free(&cert->rsa_key);
  std::memset(cert, 0, sizeof *cert);
}

int x509_verify(X509Cert* issuer, X509Cert* cert) {
  if (!cert) return X509_VFY_NO_TRUSTED_CERT;
  RsaKey* key = nullptr;
  bool self_only = false;
  if (asn1_compare_dn(cert->issuer_dn, cert->subject_dn) == 0) {
    key = &cert->rsa_key;
    self_only = true;
  }
  if (issuer && asn1_compare_dn(cert->issuer_dn, issuer->subject_dn) == 0) {
    key = &issuer->rsa_key;
    self_only = false;
  }
  if (!key) return X509_VFY_NO_TRUSTED_CERT;
  if (self_only) return X509_VFY_SELF_SIGNED;
  if (!key->bi_ctx) return X509_VFY_NO_TRUSTED_CERT;
  const DigestSpec* alg = digest_spec(cert->sig_type);
  if (!alg || !cert->digest || !cert->signature) return X509_VFY_BAD_SIGNATURE;

  Bigint* decoded = nullptr;
  const SigOutcome outcome = sig_verify(key, cert->signature, cert->sig_len, *alg, &decoded);
  if (outcome == SigOutcome::kNoMemory) return X509_NOT_OK;
  if (!decoded) return X509_VFY_BAD_SIGNATURE;
  const bool equal = bi_compare(cert->digest, decoded) == 0;
  bi_free(key->bi_ctx, decoded);
  bi_clear_cache(key->bi_ctx);
  return equal ? X509_OK : X509_VFY_BAD_SIGNATURE;
}
