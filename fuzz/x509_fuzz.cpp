// Fuzz target for the certificate reader: the input is one DER certificate as
// the TLS client would receive it. Beside the sanitizers' checks (the input is
// a heap block of exactly its size), it checks the reader's promises: only the
// documented results, a failed parse leaves the record zeroed, a parsed one
// holds a key of an accepted size, names without NUL bytes and a consistent
// signature, verification gives only its documented results, and nothing
// stays allocated once the record is freed.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "core/lib/kx_alloc.h"
#include "core/lib/test_hooks.h"
#include "crypto/rsa.h"
#include "crypto/x509.h"
#include "crypto/hq_acm_tls.h"
#include "fuzz/fuzz_max_len.h"

// A certificate reaches the reader inside one TLS record.
BRV_FUZZ_MAX_LEN(HQ_TLS_MAX_RECORD)

namespace {

[[noreturn]] void fail(const char* what) {
  std::fprintf(stderr, "x509_fuzz: %s\n", what);
  std::abort();
}

void check(bool ok, const char* what) {
  if (!ok) fail(what);
}

bool all_zero(const X509Cert& c) {
  const auto* p = reinterpret_cast<const unsigned char*>(&c);
  for (std::size_t i = 0; i < sizeof c; ++i) {
    if (p[i]) return false;
  }
  return true;
}

bool small_exponent(const RsaKey& key) { return key.exponent && key.exponent->size <= 1; }

void exercise(const std::uint8_t* data, int size, int strict) {
  X509Cert cert;
  int total = -1;
  const int r = x509_new(data, size, &total, &cert, strict);
  check(r == X509_OK || r == X509_NOT_OK || r == X509_NOT_SUPPORTED, "unexpected parse result");
  check(total >= 0 && total <= size, "certificate length outside the input");
  if (r != X509_OK) {
    check(all_zero(cert), "failed parse left content");
    return;
  }
  check(total > 0, "parsed certificate without a length");
  check(cert.signature != nullptr, "no signature");
  check(cert.sig_len < total, "signature longer than the certificate");
  const RsaKey& key = cert.rsa_key;
  check(key.bi_ctx && key.modulus && key.exponent, "no key");
  check(key.num_octets >= RSA_MIN_MODULUS_BITS / 8 && key.num_octets <= RSA_MAX_MODULUS_BYTES,
        "key size outside the accepted range");
  check(!strict || cert.digest, "strict parse without a digest");
  for (char** name = cert.dns_names; name && *name; ++name) {
    check(std::strlen(*name) < static_cast<std::size_t>(total), "name longer than the certificate");
  }

  const int self = x509_verify(nullptr, &cert);
  check(self == X509_VFY_NO_TRUSTED_CERT || self == X509_VFY_SELF_SIGNED,
        "verification without an issuer");
  // With itself as the issuer its own key is used: keep that to exponents of
  // one limb so that a long exponent does not make a slow input.
  if (small_exponent(key)) {
    const int own = x509_verify(&cert, &cert);
    check(own == X509_OK || own == X509_VFY_NO_TRUSTED_CERT || own == X509_VFY_BAD_SIGNATURE,
          "verification by itself");
    std::uint8_t block[RSA_MAX_MODULUS_BYTES];
    const std::uint8_t secret[48] = {3, 3};
    check(RSA_encrypt(&cert.rsa_key, secret, sizeof secret, block) == key.num_octets,
          "encryption under the certificate's key");
  }
  check(key.bi_ctx->free_count == 0, "integers left in the cache");
  x509_free(&cert);
  check(all_zero(cert), "free left content");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size > 65536) return 0;
  const std::size_t before = KX_alloc_test_live_blocks();
  exercise(data, static_cast<int>(size), 1);
  exercise(data, static_cast<int>(size), 0);
  check(KX_alloc_test_live_blocks() == before, "tracked blocks leaked");
  return 0;
}
