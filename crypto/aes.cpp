// AES (FIPS-197) in the 32-bit table form: each round is sixteen table
// look-ups and XORs on whole columns, with the round keys of both directions
// computed once at keying. The tables are generated at compile time from the
// field arithmetic, so the object holds constant data only.
//
// Timing: table look-ups indexed by key-dependent state leak through the data
// cache to code that shares the cache with us. The appliance runs no code of
// strangers, the link's peers only see whole records over a network, and the
// target has no AES instructions; a constant-time (bitsliced) cipher would be
// two to three times slower there. We take the table form for speed and keep
// every table in one 64-byte aligned block per purpose, so that the footprint
// is as small as the method allows: each direction reads its 4 KB round
// table (on ARM only the first kilobyte of it, see kRotateRows) and, for the
// last round, its 256-byte S-box. On x86-64 cores with 256-bit vectors, where
// the bit-sliced form is the faster one, CBC decryption hands its whole
// 16-block groups to crypto/aes_bitslice.h.
#include "crypto/aes.h"

#if defined(__x86_64__)
#include "crypto/aes_bitslice.h"
#endif

#include <array>
#include <cstring>
#include <utility>

namespace {

// ---------------------------------------------------------------------------
// Field arithmetic and table generation (compile time only)
// ---------------------------------------------------------------------------
constexpr std::uint8_t xtime(std::uint8_t x) {
  return static_cast<std::uint8_t>((x << 1) ^ ((x & 0x80) ? 0x1b : 0x00));
}

constexpr std::uint8_t gmul(std::uint8_t a, std::uint8_t b) {
  std::uint8_t r = 0;
  while (b != 0) {
    if (b & 1) r ^= a;
    a = xtime(a);
    b = static_cast<std::uint8_t>(b >> 1);
  }
  return r;
}

constexpr std::uint8_t rotl8(std::uint8_t x, int n) {
  return static_cast<std::uint8_t>((x << n) | (x >> (8 - n)));
}

struct SBoxes {
  std::array<std::uint8_t, 256> fwd{};
  std::array<std::uint8_t, 256> inv{};
};

// Walks the multiplicative group with generator 3 and its inverse, applying
// the affine map to each inverse.
constexpr SBoxes make_sboxes() {
  SBoxes s;
  std::uint8_t p = 1, q = 1;
  do {
    p = static_cast<std::uint8_t>(p ^ xtime(p));  // p * 3
    q = static_cast<std::uint8_t>(q ^ (q << 1));  // q / 3
    q = static_cast<std::uint8_t>(q ^ (q << 2));
    q = static_cast<std::uint8_t>(q ^ (q << 4));
    if (q & 0x80) q ^= 0x09;
    const std::uint8_t x = static_cast<std::uint8_t>(q ^ rotl8(q, 1) ^ rotl8(q, 2) ^
                                                     rotl8(q, 3) ^ rotl8(q, 4) ^ 0x63);
    s.fwd[p] = x;
  } while (p != 1);
  s.fwd[0] = 0x63;
  for (int i = 0; i < 256; ++i) s.inv[s.fwd[i]] = static_cast<std::uint8_t>(i);
  return s;
}

alignas(64) constexpr SBoxes kSBoxes = make_sboxes();

constexpr std::uint32_t word(std::uint8_t b0, std::uint8_t b1, std::uint8_t b2, std::uint8_t b3) {
  return std::uint32_t{b0} | (std::uint32_t{b1} << 8) | (std::uint32_t{b2} << 16) |
         (std::uint32_t{b3} << 24);
}

constexpr std::uint32_t rotl32(std::uint32_t x, int n) {
  return n == 0 ? x : (x << n) | (x >> (32 - n));
}

using Table = std::array<std::array<std::uint32_t, 256>, 4>;

// Table t holds the column contribution of the state byte in row t: the base
// word for row 0 rotated left by 8 * t bits.
enum class Kind { kForward, kInverse, kInvMix };

constexpr Table make_table(Kind kind) {
  Table t{};
  for (int i = 0; i < 256; ++i) {
    const std::uint8_t b = static_cast<std::uint8_t>(i);
    std::uint32_t w = 0;
    switch (kind) {
      case Kind::kForward: {
        const std::uint8_t s = kSBoxes.fwd[b];
        w = word(gmul(s, 2), s, s, gmul(s, 3));
        break;
      }
      case Kind::kInverse: {
        const std::uint8_t s = kSBoxes.inv[b];
        w = word(gmul(s, 14), gmul(s, 9), gmul(s, 13), gmul(s, 11));
        break;
      }
      case Kind::kInvMix:
        w = word(gmul(b, 14), gmul(b, 9), gmul(b, 13), gmul(b, 11));
        break;
    }
    for (int r = 0; r < 4; ++r) t[r][i] = rotl32(w, 8 * r);
  }
  return t;
}

alignas(64) constexpr Table kFwd = make_table(Kind::kForward);
alignas(64) constexpr Table kInv = make_table(Kind::kInverse);
alignas(64) constexpr Table kInvMix = make_table(Kind::kInvMix);

// 29 successive powers of x, each in the low byte of a word.
constexpr std::array<std::uint32_t, 29> make_rcon() {
  std::array<std::uint32_t, 29> r{};
  std::uint8_t v = 1;
  for (auto& e : r) {
    e = v;
    v = xtime(v);
  }
  return r;
}
constexpr std::array<std::uint32_t, 29> kRcon = make_rcon();

static_assert(kSBoxes.fwd[0x53] == 0xed && kSBoxes.inv[0xed] == 0x53);
static_assert(kRcon[8] == 0x1b && kRcon[9] == 0x36 && kRcon[11] == 0xd8);

// ---------------------------------------------------------------------------
// Helpers
// ---------------------------------------------------------------------------
inline std::uint32_t load_le(const std::uint8_t* p) {
  return std::uint32_t{p[0]} | (std::uint32_t{p[1]} << 8) | (std::uint32_t{p[2]} << 16) |
         (std::uint32_t{p[3]} << 24);
}

inline void store_le(std::uint8_t* p, std::uint32_t v) {
  p[0] = static_cast<std::uint8_t>(v);
  p[1] = static_cast<std::uint8_t>(v >> 8);
  p[2] = static_cast<std::uint8_t>(v >> 16);
  p[3] = static_cast<std::uint8_t>(v >> 24);
}

inline std::uint32_t sub_word(std::uint32_t w) {
  return word(kSBoxes.fwd[w & 0xff], kSBoxes.fwd[(w >> 8) & 0xff], kSBoxes.fwd[(w >> 16) & 0xff],
              kSBoxes.fwd[w >> 24]);
}

inline std::uint32_t inv_mix_word(std::uint32_t w) {
  return kInvMix[0][w & 0xff] ^ kInvMix[1][(w >> 8) & 0xff] ^ kInvMix[2][(w >> 16) & 0xff] ^
         kInvMix[3][w >> 24];
}

// FIPS-197 5.2; in little-endian words RotWord is a right rotation by 8.
void expand_key(std::uint32_t* w, const std::uint8_t* key, int nk, int nr) {
  const int total = 4 * (nr + 1);
  for (int i = 0; i < nk; ++i) w[i] = load_le(key + 4 * i);
  for (int i = nk; i < total; ++i) {
    std::uint32_t t = w[i - 1];
    if (i % nk == 0) {
      t = sub_word((t >> 8) | (t << 24)) ^ kRcon[i / nk - 1];
    } else if (nk > 6 && i % nk == 4) {
      t = sub_word(t);
    }
    w[i] = w[i - nk] ^ t;
  }
}

inline bool usable(const AesSchedule* s, int dir) {
  return (s->dirs & dir) != 0 && (s->nr == 10 || s->nr == 12 || s->nr == 14);
}

}  // namespace

// ---------------------------------------------------------------------------
// Keying
// ---------------------------------------------------------------------------
int aes_set_key(AesSchedule* sched, const std::uint8_t* key, int length, int directions) {
  const int dirs = directions & (AES_DIR_ENCRYPT | AES_DIR_DECRYPT);
  if (dirs == 0) return 0;
  sched->dirs = static_cast<std::uint8_t>(dirs);
  sched->nk = length / 4;
  sched->nr = (sched->nk > 4 ? sched->nk : 4) + 6;
  if (length != 16 && length != 24 && length != 32) {
    sched->dirs = 0;
    return 0;
  }
  if (dirs & AES_DIR_ENCRYPT) expand_key(sched->enc, key, sched->nk, sched->nr);
  if (dirs & AES_DIR_DECRYPT) {
    expand_key(sched->dec, key, sched->nk, sched->nr);
    aes_convert_key(sched);
  }
  return 1;
}

void aes_convert_key(AesSchedule* sched) {
  if (sched->nr < 1 || sched->nr > 14) return;
  for (int i = 4; i < 4 * sched->nr; ++i) sched->dec[i] = inv_mix_word(sched->dec[i]);
}

int aesni_has_support() { return 0; }

// ---------------------------------------------------------------------------
// Block operations
// ---------------------------------------------------------------------------
namespace {

// Where the instruction set folds a rotation into the XOR that takes a
// look-up (ARM), row 0 of a round table and its rotations cost no more
// instructions than the four rows, need one base register instead of four and
// touch 1 KB instead of 4; where a rotation is an instruction of its own
// (x86), the four rows are faster.
#if defined(__arm__) || defined(__aarch64__)
constexpr bool kRotateRows = true;
#else
constexpr bool kRotateRows = false;
#endif

// The contribution of a state byte in row R to its column, from table t.
template <int R>
[[gnu::always_inline]] inline std::uint32_t row(const Table& t, std::uint32_t i) {
  if constexpr (kRotateRows) {
    return rotl32(t[0][i], 8 * R);
  } else {
    return t[R][i];
  }
}

template <int R>
[[gnu::always_inline]] inline std::uint32_t fwd_t(std::uint32_t i) {
  return row<R>(kFwd, i);
}

template <int R>
[[gnu::always_inline]] inline std::uint32_t inv_t(std::uint32_t i) {
  return row<R>(kInv, i);
}

// The S-box image of the byte of x at `shift`, left in place: the last round.
inline std::uint32_t sub_at(const std::array<std::uint8_t, 256>& box, std::uint32_t x, int shift) {
  return std::uint32_t{box[(x >> shift) & 0xff]} << shift;
}

inline std::uint32_t fwd_sub(std::uint32_t x, int shift) { return sub_at(kSBoxes.fwd, x, shift); }
inline std::uint32_t inv_sub(std::uint32_t x, int shift) { return sub_at(kSBoxes.inv, x, shift); }

}  // namespace

// Two rounds per pass (nr is even); the state alternates between s and t.
void aes_encrypt(const AesSchedule* sched, const std::uint8_t* in, std::uint8_t* out) {
  if (!usable(sched, AES_DIR_ENCRYPT)) {
    std::memset(out, 0, AES_BLOCK_SIZE);
    return;
  }
  const std::uint32_t* rk = sched->enc;

  std::uint32_t s0 = load_le(in) ^ rk[0];
  std::uint32_t s1 = load_le(in + 4) ^ rk[1];
  std::uint32_t s2 = load_le(in + 8) ^ rk[2];
  std::uint32_t s3 = load_le(in + 12) ^ rk[3];
  std::uint32_t t0, t1, t2, t3;

#define BRV_AES_FWD_ROUND(d0, d1, d2, d3, a0, a1, a2, a3, k)                          \
  d0 = fwd_t<0>(a0 & 0xff) ^ fwd_t<1>((a1 >> 8) & 0xff) ^ fwd_t<2>((a2 >> 16) & 0xff) ^ \
       fwd_t<3>(a3 >> 24) ^ (k)[0];                                                    \
  d1 = fwd_t<0>(a1 & 0xff) ^ fwd_t<1>((a2 >> 8) & 0xff) ^ fwd_t<2>((a3 >> 16) & 0xff) ^ \
       fwd_t<3>(a0 >> 24) ^ (k)[1];                                                    \
  d2 = fwd_t<0>(a2 & 0xff) ^ fwd_t<1>((a3 >> 8) & 0xff) ^ fwd_t<2>((a0 >> 16) & 0xff) ^ \
       fwd_t<3>(a1 >> 24) ^ (k)[2];                                                    \
  d3 = fwd_t<0>(a3 & 0xff) ^ fwd_t<1>((a0 >> 8) & 0xff) ^ fwd_t<2>((a1 >> 16) & 0xff) ^ \
       fwd_t<3>(a2 >> 24) ^ (k)[3]

  int pairs = sched->nr >> 1;
  for (;;) {
    BRV_AES_FWD_ROUND(t0, t1, t2, t3, s0, s1, s2, s3, rk + 4);
    rk += 8;
    if (--pairs == 0) break;
    BRV_AES_FWD_ROUND(s0, s1, s2, s3, t0, t1, t2, t3, rk);
  }
#undef BRV_AES_FWD_ROUND

  store_le(out, fwd_sub(t0, 0) ^ fwd_sub(t1, 8) ^ fwd_sub(t2, 16) ^ fwd_sub(t3, 24) ^ rk[0]);
  store_le(out + 4, fwd_sub(t1, 0) ^ fwd_sub(t2, 8) ^ fwd_sub(t3, 16) ^ fwd_sub(t0, 24) ^ rk[1]);
  store_le(out + 8, fwd_sub(t2, 0) ^ fwd_sub(t3, 8) ^ fwd_sub(t0, 16) ^ fwd_sub(t1, 24) ^ rk[2]);
  store_le(out + 12, fwd_sub(t3, 0) ^ fwd_sub(t0, 8) ^ fwd_sub(t1, 16) ^ fwd_sub(t2, 24) ^ rk[3]);
}

namespace {

using State = std::array<std::uint32_t, 4>;

inline State load_state(const std::uint8_t* p) {
  return {load_le(p), load_le(p + 4), load_le(p + 8), load_le(p + 12)};
}

inline void store_state(std::uint8_t* p, const State& s) {
  for (int j = 0; j < 4; ++j) store_le(p + 4 * j, s[j]);
}

inline State xor_state(const State& a, const std::uint32_t* b) {
  return {a[0] ^ b[0], a[1] ^ b[1], a[2] ^ b[2], a[3] ^ b[3]};
}

// One inner round of the equivalent inverse cipher: InvShiftRows takes row r
// from the column r places to the left. The round key is read where it is
// used: holding it in registers for several blocks measured slower, as it
// takes registers the look-ups need.
[[gnu::always_inline]] inline State inv_round(const State& a, const std::uint32_t* k) {
  return {inv_t<0>(a[0] & 0xff) ^ inv_t<1>((a[3] >> 8) & 0xff) ^ inv_t<2>((a[2] >> 16) & 0xff) ^
              inv_t<3>(a[1] >> 24) ^ k[0],
          inv_t<0>(a[1] & 0xff) ^ inv_t<1>((a[0] >> 8) & 0xff) ^ inv_t<2>((a[3] >> 16) & 0xff) ^
              inv_t<3>(a[2] >> 24) ^ k[1],
          inv_t<0>(a[2] & 0xff) ^ inv_t<1>((a[1] >> 8) & 0xff) ^ inv_t<2>((a[0] >> 16) & 0xff) ^
              inv_t<3>(a[3] >> 24) ^ k[2],
          inv_t<0>(a[3] & 0xff) ^ inv_t<1>((a[2] >> 8) & 0xff) ^ inv_t<2>((a[1] >> 16) & 0xff) ^
              inv_t<3>(a[0] >> 24) ^ k[3]};
}

// The last round, InvShiftRows and InvSubBytes.
[[gnu::always_inline]] inline State inv_last(const State& a, const std::uint32_t* k) {
  return {inv_sub(a[0], 0) ^ inv_sub(a[3], 8) ^ inv_sub(a[2], 16) ^ inv_sub(a[1], 24) ^ k[0],
          inv_sub(a[1], 0) ^ inv_sub(a[0], 8) ^ inv_sub(a[3], 16) ^ inv_sub(a[2], 24) ^ k[1],
          inv_sub(a[2], 0) ^ inv_sub(a[1], 8) ^ inv_sub(a[0], 16) ^ inv_sub(a[3], 24) ^ k[2],
          inv_sub(a[3], 0) ^ inv_sub(a[2], 8) ^ inv_sub(a[1], 16) ^ inv_sub(a[0], 24) ^ k[3]};
}

// The equivalent inverse cipher on N independent states in lock step, round
// keys from nr down to 0, two rounds per pass (nr is even). The look-ups of
// one round wait for the round before; N blocks give the core N such chains
// to overlap.
template <std::size_t N, std::size_t... I>
[[gnu::always_inline]] inline void decrypt_states(const AesSchedule* sched, std::array<State, N>& s,
                                                  std::index_sequence<I...>) {
  const std::uint32_t* rk = sched->dec + 4 * sched->nr;
  std::array<State, N> t;
  ((s[I] = xor_state(s[I], rk)), ...);
  int pairs = sched->nr >> 1;
  for (;;) {
    ((t[I] = inv_round(s[I], rk - 4)), ...);
    rk -= 8;
    if (--pairs == 0) break;
    ((s[I] = inv_round(t[I], rk)), ...);
  }
  ((s[I] = inv_last(t[I], rk)), ...);
}

// CBC over N blocks. The group's ciphertext is read before any of it is
// overwritten; the outputs go last to first so that, in place, each block
// still finds the ciphertext before it, and only the group's last block is
// kept aside as the next chaining value.
template <std::size_t N, std::size_t... I>
[[gnu::always_inline]] inline void cbc_group(const AesSchedule* sched, State& prev,
                                             const std::uint8_t* in, std::uint8_t* out,
                                             std::index_sequence<I...> lanes) {
  std::array<State, N> s = {load_state(in + I * AES_BLOCK_SIZE)...};
  const State next = s[N - 1];
  decrypt_states(sched, s, lanes);
  for (std::size_t b = N - 1; b > 0; --b) {
    const State c = load_state(in + (b - 1) * AES_BLOCK_SIZE);
    store_state(out + b * AES_BLOCK_SIZE, xor_state(s[b], c.data()));
  }
  store_state(out, xor_state(s[0], prev.data()));
  prev = next;
}

// Blocks in flight per CBC step. Two states and their next round fill the
// sixteen registers of a 64-bit core with some spilling and still gain; on a
// 32-bit core (thirteen free registers) a second state spills on every
// look-up and costs more than the overlap gives.
constexpr std::size_t kCbcLanes = sizeof(void*) >= 8 ? 2 : 1;

}  // namespace

void aes_decrypt(const AesSchedule* sched, const std::uint8_t* in, std::uint8_t* out) {
  if (!usable(sched, AES_DIR_DECRYPT)) {
    std::memset(out, 0, AES_BLOCK_SIZE);
    return;
  }
  std::array<State, 1> s = {load_state(in)};
  decrypt_states(sched, s, std::make_index_sequence<1>{});
  store_state(out, s[0]);
}

// CBC decryption does not chain through the cipher, so the run goes
// kCbcLanes blocks at a time, and what is left one at a time.
int aes_cbc_decrypt(const AesSchedule* sched, std::uint8_t* iv, const std::uint8_t* in,
                    std::uint8_t* out, std::size_t blocks) {
  if (!usable(sched, AES_DIR_DECRYPT)) return 0;
#if defined(__x86_64__)
  // Wide x86-64 cores take the whole groups of the run in bit-sliced form.
  const std::size_t wide = aes_bitslice_cbc_decrypt(sched, iv, in, out, blocks);
  in += wide * AES_BLOCK_SIZE;
  out += wide * AES_BLOCK_SIZE;
  blocks -= wide;
#endif
  State prev = load_state(iv);
  for (; blocks >= kCbcLanes; blocks -= kCbcLanes) {
    cbc_group<kCbcLanes>(sched, prev, in, out, std::make_index_sequence<kCbcLanes>{});
    in += kCbcLanes * AES_BLOCK_SIZE;
    out += kCbcLanes * AES_BLOCK_SIZE;
  }
  for (; blocks > 0; --blocks) {
    cbc_group<1>(sched, prev, in, out, std::make_index_sequence<1>{});
    in += AES_BLOCK_SIZE;
    out += AES_BLOCK_SIZE;
  }
  store_state(iv, prev);
  return 1;
}
