// Fuzz target for the DER reader: the certificate parser's walk over the input
// as one certificate, every reading operation started at every offset, and the
// public key found handed to the big-integer code as the RSA key code does.
// Besides the sanitizers' checks, any tracked block left behind is a failure.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "core/lib/kx_alloc.h"
#include "core/lib/test_hooks.h"
#include "crypto/asn1.h"
#include "crypto/bigint.h"
#include "crypto/hq_acm_tls.h"
#include "fuzz/fuzz_max_len.h"

// A certificate reaches the reader inside one TLS record.
BRV_FUZZ_MAX_LEN(HQ_TLS_MAX_RECORD)

namespace {

void free_dn(char* dn[ASN1_DN_SLOTS]) {
  for (int i = 0; i < ASN1_DN_SLOTS; ++i) KX_free(dn[i]);
}

// The key as the RSA code prepares it; a short exponentiation when small.
void use_key(const std::uint8_t* m, int m_len, const std::uint8_t* e, int e_len) {
  BigintContext* ctx = bi_initialize();
  if (!ctx) return;
  if (bi_set_mod(ctx, bi_import(ctx, m, m_len), 0) == 0 && m_len <= 256 && e_len <= 4) {
    ctx->mod_offset = 0;
    Bigint* r = bi_mod_power(ctx, bi_import(ctx, m, m_len / 2), bi_import(ctx, e, e_len));
    std::uint8_t out[256];
    bi_export(ctx, r, out, m_len);
  }
  bi_clear_cache(ctx);
  bi_free_mod(ctx, 0);
  bi_terminate(ctx);
}

void walk(const std::uint8_t* b, int len) {
  int off = 0, total = 0;
  (void)asn1_skip_obj(b, len, &total, ASN1_SEQUENCE);
  if (asn1_next_obj(b, len, &off, ASN1_SEQUENCE) < 0) return;
  int tbs_end = off;
  if (asn1_skip_obj(b, len, &tbs_end, ASN1_SEQUENCE) != 0) return;
  if (asn1_next_obj(b, len, &off, ASN1_SEQUENCE) < 0) return;
  int version = 0;
  if (off < len && b[off] == ASN1_EXPLICIT_TAG && asn1_version(b, len, &off, &version) != 0) return;
  std::uint32_t serial = 0;
  std::uint8_t sig_type = 0;
  if (asn1_get_uint(b, len, &off, &serial) != 0) return;
  if (asn1_next_obj(b, len, &off, ASN1_SEQUENCE) < 0) return;
  if (asn1_signature_type(b, len, &off, &sig_type) != 0) return;
  char* issuer[ASN1_DN_SLOTS] = {};
  char* subject[ASN1_DN_SLOTS] = {};
  std::time_t nb = 0, na = 0;
  std::uint8_t *m = nullptr, *e = nullptr, *sig = nullptr;
  int m_len = 0, e_len = 0;
  std::uint16_t sig_len = 0;
  if (asn1_name(b, len, &off, issuer) == 0 && asn1_validity(b, len, &off, &nb, &na) == 0 &&
      asn1_name(b, len, &off, subject) == 0 &&
      asn1_public_key(b, len, &off, &m, &m_len, &e, &e_len) == 0) {
    (void)asn1_compare_dn(issuer, subject);
    use_key(m, m_len, e, e_len);
    if (off < len && b[off] == ASN1_V3_DATA && asn1_next_obj(b, len, &off, ASN1_V3_DATA) >= 0) {
      int san = asn1_is_subject_alt_name(b, len, off);
      if (san > 0 && asn1_next_obj(b, len, &san, ASN1_OCTET_STRING) >= 0 &&
          asn1_next_obj(b, len, &san, ASN1_SEQUENCE) >= 0) {
        while (san < len) {
          ++san;  // GeneralName tag
          int n = get_asn1_length(b, len, &san);
          if (n < 0) break;
          san += n;
        }
      }
    }
    off = tbs_end;
    if (asn1_skip_obj(b, len, &off, ASN1_SEQUENCE) == 0) {
      (void)asn1_signature(b, len, &off, &sig, &sig_len);
    }
  }
  free_dn(issuer);
  free_dn(subject);
  KX_free(m);
  KX_free(e);
  KX_free(sig);
}

// Every operation from every offset (each on its own cursor).
void each_offset(const std::uint8_t* b, int len) {
  const int starts = len < 2048 ? len : 2048;
  for (int start = 0; start < starts; ++start) {
    int o = start;
    (void)get_asn1_length(b, len, &o);
    o = start;
    std::uint8_t* big = nullptr;
    if (asn1_get_big_int(b, len, &o, &big) >= 0) KX_free(big);
    o = start;
    std::int32_t iv;
    (void)asn1_get_int(b, len, &o, &iv);
    o = start;
    std::uint32_t uv;
    (void)asn1_get_uint(b, len, &o, &uv);
    o = start;
    std::time_t t;
    (void)asn1_get_utc_time(b, len, &o, &t);
    o = start;
    (void)asn1_get_oid_x520(b, len, &o);
    o = start;
    char* s = nullptr;
    if (asn1_get_printable_str(b, len, &o, &s) >= 0) KX_free(s);
    o = start;
    char* dn[ASN1_DN_SLOTS] = {};
    (void)asn1_name(b, len, &o, dn);
    free_dn(dn);
    o = start;
    std::uint8_t type;
    (void)asn1_signature_type(b, len, &o, &type);
    o = start;
    std::uint8_t* sig = nullptr;
    std::uint16_t sig_len;
    if (asn1_signature(b, len, &o, &sig, &sig_len) == 0) KX_free(sig);
    (void)asn1_is_subject_alt_name(b, len, start);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size > 16384) return 0;
  const std::size_t before = KX_alloc_test_live_blocks();
  const int len = static_cast<int>(size);
  walk(data, len);
  each_offset(data, len);
  if (KX_alloc_test_live_blocks() != before) std::abort();
  return 0;
}
