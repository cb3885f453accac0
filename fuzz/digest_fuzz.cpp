// Fuzz target for the six message digests. The first two bytes seed the sizes
// of the pieces the rest is fed in (empty feeds from a null pointer, parts of
// a block and runs of whole blocks among them); the rest is hashed whole and
// in those pieces, and a byte copy of the context taken after the first piece
// is finished on its own. Beside the sanitizers' checks, any two digests of
// the same bytes that differ are a failure, and so is a finish that writes
// past its result.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "crypto/md4.h"
#include "crypto/md5.h"
#include "crypto/sha1.h"
#include "crypto/sha256.h"
#include "crypto/sha512.h"
#include "fuzz/fuzz_max_len.h"

// Long enough for runs of many blocks in one feed; the two seed bytes lead.
BRV_FUZZ_MAX_LEN(2 + 64 * 1024)

namespace {

[[noreturn]] void fail(const char* name, const char* what) {
  std::fprintf(stderr, "digest_fuzz: %s: %s\n", name, what);
  std::abort();
}

// A fixed sequence of 16-bit numbers per seed.
struct Cuts {
  std::uint32_t state;
  std::size_t next() {
    state = state * 1103515245u + 12345u;
    return state >> 16;
  }
};

template <class Ctx, void (*Init)(Ctx*), void (*Update)(Ctx*, const void*, std::size_t),
          void (*Final)(std::uint8_t*, Ctx*), std::size_t N>
void run(const char* name, std::uint32_t seed, const std::uint8_t* msg, std::size_t len) {
  std::uint8_t whole[N], pieces[N + 1], prefix[N], copied[N + 1];
  Ctx ctx;
  Init(&ctx);
  Update(&ctx, msg, len);
  Final(whole, &ctx);

  Cuts cuts{seed};
  const std::size_t first = cuts.next() % (len + 1);
  Init(&ctx);
  Update(&ctx, first ? msg : nullptr, first);
  Ctx copy;
  std::memcpy(&copy, &ctx, sizeof ctx);
  copied[N] = 0xa5;
  Final(copied, &copy);
  for (std::size_t pos = first; pos < len;) {
    // Up to four 64-byte blocks and a part of one (two 128-byte SHA-512 blocks).
    std::size_t n = cuts.next() % 300;
    if (n > len - pos) n = len - pos;
    Update(&ctx, n ? msg + pos : nullptr, n);
    pos += n;
  }
  pieces[N] = 0xa5;
  Final(pieces, &ctx);
  if (pieces[N] != 0xa5 || copied[N] != 0xa5) fail(name, "finish wrote past the result");
  if (std::memcmp(whole, pieces, N) != 0) fail(name, "pieces differ from the whole");

  Init(&ctx);
  Update(&ctx, msg, first);
  Final(prefix, &ctx);
  if (std::memcmp(prefix, copied, N) != 0) fail(name, "copied context differs from the prefix");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 2) return 0;
  const std::uint32_t seed = std::uint32_t{data[0]} << 8 | data[1];
  const std::uint8_t* msg = data + 2;
  const std::size_t len = size - 2;
  run<Md4Context, hq_acm_MD4_Init, hq_acm_MD4_Update, hq_acm_MD4_Final, 16>("md4", seed, msg, len);
  run<Md5Context, hq_acm_MD5_Init, hq_acm_MD5_Update, hq_acm_MD5_Final, 16>("md5", seed, msg, len);
  run<Sha1Context, hq_acm_SHA1_Init, hq_acm_SHA1_Update, hq_acm_SHA1_Final, 20>("sha1", seed, msg,
                                                                                len);
  run<Sha256Context, hq_acm_SHA256_Init, hq_acm_SHA256_Update, hq_acm_SHA256_Final, 32>(
      "sha256", seed, msg, len);
  run<Sha512Context, hq_acm_SHA384_Init, hq_acm_SHA384_Update, hq_acm_SHA384_Final, 48>(
      "sha384", seed, msg, len);
  run<Sha512Context, hq_acm_SHA512_Init, hq_acm_SHA512_Update, hq_acm_SHA512_Final, 64>(
      "sha512", seed, msg, len);
  return 0;
}
