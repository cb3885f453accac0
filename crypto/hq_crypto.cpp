// The cipher context of a link connection and the session-key store.
//
// The context only keys schedules and offers block operations; the CBC chains
// are run by the record code, which keeps the chaining values in the context,
// so a re-key in the middle of a connection continues both chains. The stored
// session key lives in the parameter store's public binary item, which is
// never loaded, saved, exported or shown; nothing here logs a key.
#include "crypto/hq_crypto.h"

#include <cstring>
#include <type_traits>

#include "core/lib/kx_alloc.h"
#include "core/store/params.h"
#include "crypto/digest.h"
#include "link/link.h"

// Contexts are allocated zeroed and copied as plain bytes.
static_assert(std::is_trivially_copyable_v<hq_crypto_context> &&
              std::is_standard_layout_v<hq_crypto_context>);

extern const int hq_crypto_context_size = static_cast<int>(sizeof(hq_crypto_context));

namespace {

// Parameter-store item of the stored session key and its layout: 16-bit
// little-endian length, the key, zero bytes.
constexpr int kCkeyItem = PARAM_CKEY;
constexpr int kCkeyItemSize = 34;  // the slot's size
constexpr int kCkeyValueSize = 32;
constexpr int kCkeyOffset = 2;
constexpr int kSessionKeySize = 16;
constexpr int kCkeyStoreMode = 1;

// Takes the place of a record's mask byte 0. The key of kind 0 is no secret:
// its block is a value of the master module's record, which the host record
// may replace, and no caller asks for that key.
constexpr std::uint8_t kDefaultKeyMask = 0x5a;

}  // namespace

// ---------------------------------------------------------------------------
// Cipher context
// ---------------------------------------------------------------------------
hq_crypto_context* hq_encr_context_new() {
  return static_cast<hq_crypto_context*>(KX_calloc(1, sizeof(hq_crypto_context)));
}

void hq_encr_context_free(hq_crypto_context* ctx) {
  if (ctx == nullptr) return;
  hq_digest::wipe(ctx, sizeof *ctx);
  KX_free(ctx);
}

void hq_encr_use_key(hq_crypto_context* ctx, const std::uint8_t* tx_key,
                     const std::uint8_t* rx_key, int kind) {
  const int length = kind == HQ_KEY_KIND_AES128 ? 16 : 32;
  // Both lengths are valid AES key lengths, so keying cannot fail.
  (void)aes_set_key(&ctx->out_schedule, tx_key, length, AES_DIR_ENCRYPT);
  (void)aes_set_key(&ctx->in_schedule, rx_key, length, AES_DIR_ENCRYPT | AES_DIR_DECRYPT);
  ctx->encrypt = aes_encr_fn;
  ctx->decrypt = aes_decr_fn;
}

void hq_encr_encrypt_block(hq_crypto_context* ctx, std::uint8_t* block) {
  aes_encrypt(&ctx->out_schedule, block, block);
}

void hq_encr_decrypt_block(hq_crypto_context* ctx, std::uint8_t* block) {
  aes_decrypt(&ctx->in_schedule, block, block);
}

void aes_encr_fn(const hq_crypto_context* ctx, const std::uint8_t* in, std::uint8_t* out) {
  aes_encrypt(&ctx->out_schedule, in, out);
}

void aes_decr_fn(const hq_crypto_context* ctx, const std::uint8_t* in, std::uint8_t* out) {
  aes_decrypt(&ctx->in_schedule, in, out);
}

// ---------------------------------------------------------------------------
// Session-key store
// ---------------------------------------------------------------------------
int hq_encr_get_key(void* info, std::uint8_t* out, int kind) {
  if (kind == HQ_KEY_KIND_AES128) {
    if (hq_net_main_link_automatic()) return HQ_ENCR_REFUSED;
    std::uint8_t item[kCkeyItemSize] = {};
    if (NCLGetStringArray(nullptr, kCkeyItem, item) != 0) {
      hq_digest::wipe(item, sizeof item);
      return HQ_ENCR_REFUSED;
    }
    std::memcpy(out, item + kCkeyOffset, kSessionKeySize);
    hq_digest::wipe(item, sizeof item);
    // The never-written item is all zero; a key starting with four zero bytes
    // counts as absent too. The copied bytes stay in the output.
    const bool absent = (out[0] | out[1] | out[2] | out[3]) == 0;
    return absent ? HQ_ENCR_REFUSED : HQ_ENCR_OK;
  }
  if (kind == HQ_KEY_KIND_BUILTIN) {
    if (info == nullptr) return HQ_ENCR_REFUSED;
    const DriverInfo* record = static_cast<const DriverInfo*>(info);
    const std::uint8_t mask = record->key_mask != 0 ? record->key_mask : kDefaultKeyMask;
    for (int i = 0; i < kSessionKeySize; ++i) {
      out[i] = static_cast<std::uint8_t>(record->key_block[kSessionKeySize - 1 - i] ^ mask);
    }
    return HQ_ENCR_OK;
  }
  return HQ_ENCR_REFUSED;
}

int hq_encr_store_key(void* /*info*/, const std::uint8_t* key) {
  if (hq_net_main_link_automatic()) return HQ_ENCR_OK;
  std::uint8_t value[kCkeyValueSize] = {};
  value[0] = static_cast<std::uint8_t>(kSessionKeySize & 0xff);
  value[1] = static_cast<std::uint8_t>(kSessionKeySize >> 8);
  std::memcpy(value + kCkeyOffset, key, kSessionKeySize);
  (void)NCLVerifySetItem(nullptr, kCkeyStoreMode, 0, kCkeyItem, value, kCkeyValueSize);
  hq_digest::wipe(value, sizeof value);
  return HQ_ENCR_OK;
}
