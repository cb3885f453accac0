// RSA public keys and PKCS#1 v1.5 type 2 encryption of the pre-master secret.
// The padding bytes come from the module's strong random source; a zero byte
// among them is replaced by further bytes from the same source, never by
// rand(), since the padding must be unpredictable.
#include "crypto/rsa.h"

#include <cstring>

#include "crypto/random.h"

namespace {

// Bits of a big-endian number whose first byte is not zero.
int bit_length(const std::uint8_t* data, int len) {
  int bits = (len - 1) * 8;
  for (std::uint8_t top = data[0]; top; top = static_cast<std::uint8_t>(top >> 1)) ++bits;
  return bits;
}

// len random bytes, none of them zero.
void get_random_NZ(std::uint8_t* buf, int len) {
  hq_encr_get_random_string(buf, len);
  for (int i = 0; i < len; ++i) {
    while (buf[i] == 0) hq_encr_get_random_string(buf + i, 1);
  }
}

// x^e mod n with the key's prepared modulus; x consumed.
Bigint* RSA_public(RsaKey* key, Bigint* x) {
  key->bi_ctx->mod_offset = 0;
  return bi_mod_power(key->bi_ctx, x, key->exponent);
}

}  // namespace

int RSA_pub_key_new(RsaKey* key, const std::uint8_t* modulus, int mod_len,
                    const std::uint8_t* pub_exp, int exp_len) {
  if (!key) return -1;
  hq_acm_RSA_free(key);
  *key = RsaKey{};
  if (!modulus || mod_len <= 0 || !pub_exp || exp_len <= 0 || modulus[0] == 0) return -1;
  const int bits = bit_length(modulus, mod_len);
  if (bits < RSA_MIN_MODULUS_BITS || bits > RSA_MAX_MODULUS_BITS) return -1;

  BigintContext* ctx = bi_initialize();
  if (!ctx) return -1;
  if (bi_set_mod(ctx, bi_import(ctx, modulus, mod_len), 0) != 0) {
    bi_terminate(ctx);
    return -1;
  }
  Bigint* e = bi_import(ctx, pub_exp, exp_len);
  if (!e) {
    bi_free_mod(ctx, 0);
    bi_terminate(ctx);
    return -1;
  }
  bi_permanent(e);
  key->modulus = ctx->bi_mod[0];
  key->exponent = e;
  key->num_octets = mod_len;
  key->bi_ctx = ctx;
  return 0;
}

void hq_acm_RSA_free(RsaKey* key) {
  if (!key || !key->bi_ctx) return;
  BigintContext* ctx = key->bi_ctx;
  bi_depermanent(key->exponent);
  bi_free(ctx, key->exponent);
  bi_free_mod(ctx, 0);
  bi_terminate(ctx);
  *key = RsaKey{};
}

int RSA_encrypt(RsaKey* key, const std::uint8_t* msg, int msg_len, std::uint8_t* out) {
  if (!key || !key->bi_ctx || !out || msg_len < 0 || (msg_len > 0 && !msg)) return -1;
  const int k = key->num_octets;
  if (k > RSA_MAX_MODULUS_BYTES || k < msg_len + RSA_PKCS1_OVERHEAD) return -1;

  const int pad_len = k - msg_len - 3;
  if (msg_len > 0) std::memmove(out + k - msg_len, msg, static_cast<std::size_t>(msg_len));
  out[0] = 0x00;
  out[1] = 0x02;
  get_random_NZ(out + 2, pad_len);
  out[2 + pad_len] = 0x00;

  BigintContext* ctx = key->bi_ctx;
  Bigint* c = RSA_public(key, bi_import(ctx, out, k));
  if (!c) {
    std::memset(out, 0, static_cast<std::size_t>(k));
    bi_clear_cache(ctx);
    return -1;
  }
  bi_export(ctx, c, out, k);
  bi_clear_cache(ctx);
  return k;
}
