// HMAC (RFC 2104) over MD5, SHA-1 and SHA-256, and the TLS pseudo-random
// functions on top of it. One template carries all three digests, so the gather
// list, the pads and the long-key rule are written once.
#include "crypto/hmac.h"

#include <cstring>

#include "crypto/digest.h"
#include "crypto/md5.h"
#include "crypto/sha1.h"
#include "crypto/sha256.h"

namespace {

// Both pads and the zero-padded key have this length. It must also be no smaller than the largest
// digest, because hmac_iov writes the digest of a long key into a buffer of this size.
constexpr std::size_t kBlock = 64;  // the block size of all three digests

// Adapter that gives hmac_iov and p_hash one set of names for a digest. The three adapters have
// the same static members, and a further digest would need a 64-byte block to fit kBlock.
struct Md5Digest {
  using Context = Md5Context;
  static constexpr std::size_t size = HQ_MD5_DIGEST_SIZE;
  static void init(Context* c) { hq_acm_MD5_Init(c); }
  static void update(Context* c, const void* d, std::size_t n) { hq_acm_MD5_Update(c, d, n); }
  static void finish(std::uint8_t* r, Context* c) { hq_acm_MD5_Final(r, c); }
};

struct Sha1Digest {
  using Context = Sha1Context;
  static constexpr std::size_t size = HQ_SHA1_DIGEST_SIZE;
  static void init(Context* c) { hq_acm_SHA1_Init(c); }
  static void update(Context* c, const void* d, std::size_t n) { hq_acm_SHA1_Update(c, d, n); }
  static void finish(std::uint8_t* r, Context* c) { hq_acm_SHA1_Final(r, c); }
};

struct Sha256Digest {
  using Context = Sha256Context;
  static constexpr std::size_t size = HQ_SHA256_DIGEST_SIZE;
  static void init(Context* c) { hq_acm_SHA256_Init(c); }
  static void update(Context* c, const void* d, std::size_t n) { hq_acm_SHA256_Update(c, d, n); }
  static void finish(std::uint8_t* r, Context* c) { hq_acm_SHA256_Final(r, c); }
};

// Maps a negative length to 0; a plain cast would turn -1 into 4294967295 and make the digest read
// far past the buffer.
std::uint32_t length_of(int len) { return len > 0 ? static_cast<std::uint32_t>(len) : 0; }

template <class D>
void hmac_iov(const HmacChunk* list, int count, const void* key, int key_len, std::uint8_t* result) {
  typename D::Context ctx;

  // The key padded with zeros to a block; a key longer than a block is
  // replaced by its digest first.
  std::uint8_t k[kBlock] = {};
  // A null key counts as length 0 whatever key_len says, which leaves k all zero. With SHA-1 an
  // 80-byte key becomes 20 digest bytes followed by 44 zeros, while a 64-byte key is copied
  // unchanged.
  const std::uint32_t klen = key ? length_of(key_len) : 0;
  if (klen > kBlock) {
    D::init(&ctx);
    D::update(&ctx, key, klen);
    D::finish(k, &ctx);
  } else if (klen != 0) {
    std::memcpy(k, key, klen);
  }

  std::uint8_t pad[kBlock];
  for (std::size_t i = 0; i < kBlock; ++i) pad[i] = static_cast<std::uint8_t>(k[i] ^ 0x36);
  D::init(&ctx);
  D::update(&ctx, pad, kBlock);
  for (int i = 0; i < count; ++i) {
    if (list[i].data != nullptr && list[i].length != 0) D::update(&ctx, list[i].data, list[i].length);
  }
  // The inner digest goes to a local buffer so that result stays untouched until the last step;
  // p_hash depends on this when it passes its buffer a as both message and result.
  std::uint8_t inner[D::size];
  D::finish(inner, &ctx);

  for (std::size_t i = 0; i < kBlock; ++i) pad[i] = static_cast<std::uint8_t>(k[i] ^ 0x5c);
  // The same context serves the outer hash, so it has to be started afresh after finish.
  D::init(&ctx);
  D::update(&ctx, pad, kBlock);
  D::update(&ctx, inner, D::size);
  D::finish(result, &ctx);

  hq_digest::wipe(k, sizeof k);
  hq_digest::wipe(pad, sizeof pad);
  hq_digest::wipe(inner, sizeof inner);
  hq_digest::wipe(&ctx, sizeof ctx);
}

template <class D>
void hmac_one(const void* data, int len, const void* key, int key_len, std::uint8_t* result) {
  const HmacChunk one{data, length_of(len)};
  hmac_iov<D>(&one, 1, key, key_len, result);
}

// P_hash with the output written, or XORed over what out already holds (the
// second half of the TLS 1.0 PRF), block by block so that nothing beyond
// out_len is touched.
template <class D>
void p_hash(const void* secret, int secret_len, const void* seed, int seed_len, std::uint8_t* out,
            int out_len, bool xor_into) {
  std::uint8_t a[D::size];
  std::uint8_t block[D::size];
  const HmacChunk seed_only{seed, length_of(seed_len)};
  hmac_iov<D>(&seed_only, 1, secret, secret_len, a);  // A(1)

  // A negative out_len becomes 0 here, and the loop then writes nothing.
  std::size_t left = length_of(out_len);
  while (left != 0) {
    // The seed is read again in each round, so output that overlapped it would change the later
    // blocks.
    const HmacChunk a_seed[2] = {{a, D::size}, {seed, length_of(seed_len)}};
    hmac_iov<D>(a_seed, 2, secret, secret_len, block);
    // The last block may be cut: for 48 bytes under SHA-256 the rounds give 32 and then 16.
    const std::size_t n = left < D::size ? left : D::size;
    if (xor_into) {
      for (std::size_t i = 0; i < n; ++i) out[i] = static_cast<std::uint8_t>(out[i] ^ block[i]);
    } else {
      std::memcpy(out, block, n);
    }
    out += n;
    left -= n;
    // The next A is computed only when more output is due, which saves one HMAC at the end.
    if (left != 0) {
      const HmacChunk a_only{a, D::size};
      hmac_iov<D>(&a_only, 1, secret, secret_len, a);  // A(i + 1)
    }
  }
  hq_digest::wipe(a, sizeof a);
  hq_digest::wipe(block, sizeof block);
}

}  // namespace

void hmac_md5_iov(const HmacChunk* list, int count, const void* key, int key_len,
                  std::uint8_t* result) {
  hmac_iov<Md5Digest>(list, count, key, key_len, result);
}

void hmac_sha1_iov(const HmacChunk* list, int count, const void* key, int key_len,
                   std::uint8_t* result) {
  hmac_iov<Sha1Digest>(list, count, key, key_len, result);
}

void hmac_sha256_iov(const HmacChunk* list, int count, const void* key, int key_len,
                     std::uint8_t* result) {
  hmac_iov<Sha256Digest>(list, count, key, key_len, result);
}

void hmac_md5(const void* data, int len, const void* key, int key_len, std::uint8_t* result) {
  hmac_one<Md5Digest>(data, len, key, key_len, result);
}

void hmac_sha1(const void* data, int len, const void* key, int key_len, std::uint8_t* result) {
  hmac_one<Sha1Digest>(data, len, key, key_len, result);
}

void hmac_sha256(const void* data, int len, const void* key, int key_len, std::uint8_t* result) {
  hmac_one<Sha256Digest>(data, len, key, key_len, result);
}

void p_hash_md5(const void* secret, int secret_len, const void* seed, int seed_len,
                std::uint8_t* out, int out_len) {
  p_hash<Md5Digest>(secret, secret_len, seed, seed_len, out, out_len, false);
}

void p_hash_sha1(const void* secret, int secret_len, const void* seed, int seed_len,
                 std::uint8_t* out, int out_len) {
  p_hash<Sha1Digest>(secret, secret_len, seed, seed_len, out, out_len, false);
}

void p_hash_sha256(const void* secret, int secret_len, const void* seed, int seed_len,
                   std::uint8_t* out, int out_len) {
  p_hash<Sha256Digest>(secret, secret_len, seed, seed_len, out, out_len, false);
}

void prf(int version, const void* secret, int secret_len, const void* label_seed,
         int label_seed_len, std::uint8_t* out, int out_len) {
  if (version > 0x0302) {
    p_hash<Sha256Digest>(secret, secret_len, label_seed, label_seed_len, out, out_len, false);
    return;
  }
  // Two halves of ceil(len / 2) bytes; with an odd length the middle byte
  // belongs to both.
  const int len = secret_len > 0 && secret != nullptr ? secret_len : 0;
  // A 48-byte secret gives halves of 24 bytes starting at 0 and 24. With 47 bytes half is still
  // 24, the second half starts at 23, and byte 23 is used twice. Without a secret half is 0 and
  // both passes run with the empty key.
  const int half = (len + 1) / 2;
  const std::uint8_t* s = static_cast<const std::uint8_t*>(secret);
  // This pass must come first because it overwrites out; the SHA-1 pass then XORs its bytes over
  // the result.
  p_hash<Md5Digest>(s, half, label_seed, label_seed_len, out, out_len, false);
  p_hash<Sha1Digest>(len ? s + (len - half) : s, half, label_seed, label_seed_len, out, out_len,
                     true);
}
