// The random-byte source: one HMAC-DRBG (SP 800-90A) over our own HMAC-SHA-256,
// instantiated at first use from 48 bytes of the platform's strong source
// (entropy input and nonce) and reseeded from it every kReseedInterval
// requests. All of it runs in the module task, so the state has no lock. The
// module never forks (its kernel has no fork); a forked copy of a process
// would repeat its parent's stream until its next reseed.
//
// The strong source itself is the platform layer's (getrandom on Linux).
#include "crypto/random.h"

#include <ctime>

#include "core/lib/kx_syslog.h"
#include "crypto/digest.h"
#include "crypto/hmac.h"
#include "crypto/test_hooks.h"
#include "platform/vx/vx.h"

namespace {

constexpr std::size_t kEntropyBytes = 32;  // security strength of SHA-256
constexpr std::size_t kNonceBytes = 16;
constexpr std::uint32_t kReseedInterval = 1024;

struct RandomState {
  HmacDrbg drbg;
  HqEntropySource source;  // none: the platform's
  std::uint32_t requests;  // generate requests since the last (re)seed
  std::uint32_t seeds;     // (re)seeds so far
  bool seeded;
  bool strong;  // the last seed came from the entropy source
  bool warned;  // the weak-seed error has been logged since the last strong seed
};

RandomState g_random;

// --- HMAC-DRBG -------------------------------------------------------------

// Update (10.1.2.2) with the provided data given as up to three pieces.
void drbg_update(HmacDrbg* d, const HmacChunk* provided, int count) {
  bool any = false;
  for (int i = 0; i < count; ++i) any = any || (provided[i].data != nullptr && provided[i].length);
  for (std::uint8_t round = 0; round < 2; ++round) {
    HmacChunk list[5] = {{d->v, HMAC_DRBG_OUTLEN}, {&round, 1}};
    for (int i = 0; i < count; ++i) list[2 + i] = provided[i];
    hmac_sha256_iov(list, 2 + count, d->key, HMAC_DRBG_OUTLEN, d->key);
    hmac_sha256(d->v, HMAC_DRBG_OUTLEN, d->key, HMAC_DRBG_OUTLEN, d->v);
    if (!any) break;
  }
}

inline std::uint32_t chunk_len(std::size_t len) { return static_cast<std::uint32_t>(len); }

// --- Seeding ---------------------------------------------------------------

// Values that differ between boots and calls but are no secret; they only
// separate seeds and stand in for entropy when the platform has none.
struct SeedNoise {
  std::uint32_t ticks;
  std::uint32_t seeds;
  std::int64_t wall;
  std::int64_t cpu;
  std::uintptr_t where;
};

SeedNoise seed_noise() {
  SeedNoise n{};
  n.ticks = vx_tick_get();
  n.seeds = g_random.seeds;
  n.wall = static_cast<std::int64_t>(std::time(nullptr));
  n.cpu = static_cast<std::int64_t>(std::clock());
  n.where = reinterpret_cast<std::uintptr_t>(&n);
  return n;
}

void seed() {
  std::uint8_t material[kEntropyBytes + kNonceBytes] = {};
  const HqEntropySource source = g_random.source ? g_random.source : hq_encr_platform_entropy;
  const bool strong = source(material, sizeof material) == 0;
  if (!strong) {
    // Keep whatever the source left and mix in the timers; the error says
    // that these bytes are guessable until the platform answers again.
    const SeedNoise n = seed_noise();
    for (std::size_t i = 0; i < sizeof n; ++i) {
      material[i % sizeof material] ^= reinterpret_cast<const std::uint8_t*>(&n)[i];
    }
    if (!g_random.warned) {
      KX_syslog(KX_LOG_ERROR, "Random source: no entropy from the platform, seeding from timers");
      g_random.warned = true;
    }
  } else {
    g_random.warned = false;
  }
  const SeedNoise personal = seed_noise();
  const auto* p = reinterpret_cast<const std::uint8_t*>(&personal);
  if (!g_random.seeded) {
    hmac_drbg_instantiate(&g_random.drbg, material, kEntropyBytes, material + kEntropyBytes,
                          kNonceBytes, p, sizeof personal);
  } else {
    hmac_drbg_reseed(&g_random.drbg, material, sizeof material, p, sizeof personal);
  }
  hq_digest::wipe(material, sizeof material);
  g_random.seeded = true;
  g_random.strong = strong;
  g_random.requests = 0;
  ++g_random.seeds;
}

}  // namespace

// ---------------------------------------------------------------------------
// HMAC-DRBG
// ---------------------------------------------------------------------------
void hmac_drbg_instantiate(HmacDrbg* drbg, const std::uint8_t* entropy, std::size_t entropy_len,
                           const std::uint8_t* nonce, std::size_t nonce_len,
                           const std::uint8_t* personal, std::size_t personal_len) {
  for (std::size_t i = 0; i < HMAC_DRBG_OUTLEN; ++i) {
    drbg->key[i] = 0x00;
    drbg->v[i] = 0x01;
  }
  const HmacChunk seed_material[3] = {{entropy, chunk_len(entropy_len)},
                                      {nonce, chunk_len(nonce_len)},
                                      {personal, chunk_len(personal_len)}};
  drbg_update(drbg, seed_material, 3);
  drbg->reseed_counter = 1;
}

void hmac_drbg_reseed(HmacDrbg* drbg, const std::uint8_t* entropy, std::size_t entropy_len,
                      const std::uint8_t* additional, std::size_t additional_len) {
  const HmacChunk seed_material[2] = {{entropy, chunk_len(entropy_len)},
                                      {additional, chunk_len(additional_len)}};
  drbg_update(drbg, seed_material, 2);
  drbg->reseed_counter = 1;
}

void hmac_drbg_generate(HmacDrbg* drbg, std::uint8_t* out, std::size_t len,
                        const std::uint8_t* additional, std::size_t additional_len) {
  if (len > HMAC_DRBG_MAX_REQUEST) len = HMAC_DRBG_MAX_REQUEST;
  const HmacChunk extra[1] = {{additional, chunk_len(additional_len)}};
  const bool has_extra = additional != nullptr && additional_len != 0;
  if (has_extra) drbg_update(drbg, extra, 1);
  std::size_t done = 0;
  while (done < len) {
    hmac_sha256(drbg->v, HMAC_DRBG_OUTLEN, drbg->key, HMAC_DRBG_OUTLEN, drbg->v);
    const std::size_t n = len - done < HMAC_DRBG_OUTLEN ? len - done : HMAC_DRBG_OUTLEN;
    for (std::size_t i = 0; i < n; ++i) out[done + i] = drbg->v[i];
    done += n;
  }
  drbg_update(drbg, extra, has_extra ? 1 : 0);
  ++drbg->reseed_counter;
}

// ---------------------------------------------------------------------------
// Entropy source
// ---------------------------------------------------------------------------
int hq_encr_platform_entropy(std::uint8_t* out, std::size_t len) {
  return vx_strong_random(out, len) == VX_OK ? 0 : -1;
}

void hq_encr_set_entropy_source(HqEntropySource source) {
  g_random.source = source;
  g_random.requests = kReseedInterval;
}

// ---------------------------------------------------------------------------
// The module's random bytes
// ---------------------------------------------------------------------------
void hq_encr_get_random_string(void* buffer, int length) {
  if (buffer == nullptr || length <= 0) return;
  if (!g_random.seeded || !g_random.strong || g_random.requests >= kReseedInterval) seed();
  auto* out = static_cast<std::uint8_t*>(buffer);
  std::size_t left = static_cast<std::size_t>(length);
  while (left > 0) {
    const std::size_t n = left < HMAC_DRBG_MAX_REQUEST ? left : HMAC_DRBG_MAX_REQUEST;
    hmac_drbg_generate(&g_random.drbg, out, n, nullptr, 0);
    ++g_random.requests;
    out += n;
    left -= n;
  }
}
