// Bit-sliced AES decryption of sixteen blocks at a time, for CBC runs on
// x86-64 cores with 256-bit integer vectors: every operation works on bit
// planes, so no table is indexed by key-dependent state and there is no
// secret-dependent branch. aes_cbc_decrypt (crypto/aes.cpp) hands it the whole
// groups of a run where the processor has the vectors; the rest of the run and
// every other target take the table code.
//
// The algorithm is written once, as templates over a word type W of four
// 64-bit lanes (element access, construction from four words, the bit
// operators, shifts by a count or by a W of per-lane counts, subtraction).
// aes_bitslice.cpp instantiates it with a generic 256-bit vector type in
// functions built for those cores; any plain type of four 64-bit words gives
// the same results anywhere, which is how the tests check the logic. Helpers
// take and give W through references, never by value: a vector in a
// signature outside the vector build would change the calling convention.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

#include "crypto/aes.h"
#include "crypto/aes_inv_sbox_circuit.h"

namespace aes_bitslice {

inline constexpr std::size_t kBlocks = 16;  // blocks per group
inline constexpr std::size_t kGroupBytes = kBlocks * AES_BLOCK_SIZE;

// ---------------------------------------------------------------------------
// Layout
// ---------------------------------------------------------------------------
// A group is eight planes P[i], one per bit i of every byte. Lane L of a plane
// holds one row r of the sixteen states (L = 2 * (r & 1) + (r >> 1), the order
// the transposition leaves them in), and bit 16 * c + q of the lane holds
// column c of block b(q). Rows in lanes make InvShiftRows one rotation per
// lane (row r by 16 * r bits) and the row mixing of InvMixColumns one lane
// permutation per plane.
constexpr int lane_of_row(int r) { return 2 * (r & 1) + (r >> 1); }
constexpr int row_of_lane(int l) { return lane_of_row(l); }  // the map is its own inverse

// The lane that holds row (row of l) + n.
constexpr int lane_up(int l, int n) { return lane_of_row((row_of_lane(l) + n) & 3); }

// out: every lane takes the row n below its own (row r gets row r + n).
template <int N, class W>
[[gnu::always_inline]] inline void rows_up(W& out, const W& x) {
  out = W{x[lane_up(0, N)], x[lane_up(1, N)], x[lane_up(2, N)], x[lane_up(3, N)]};
}

// Rotates each lane left by its own count (0 .. 63); a count of 0 gives
// x | x.
template <class W>
[[gnu::always_inline]] inline void rotate_lanes(W& x, const W& left, const W& right) {
  x = (x << left) | (x >> right);
}

template <class W>
[[gnu::always_inline]] inline void load(W& x, const std::uint8_t* p) {
  std::memcpy(&x, p, sizeof x);
}

template <class W>
[[gnu::always_inline]] inline void store(std::uint8_t* p, const W& x) {
  std::memcpy(p, &x, sizeof x);
}

// ---------------------------------------------------------------------------
// Transposition
// ---------------------------------------------------------------------------
// Loaded as they lie, the 256 bytes of a group are eight words x[m] holding
// blocks 2m and 2m + 1; bit a of the group's address (a = 0 .. 10) is, from
// the lowest: the bit i of a byte (3), the byte's row (2) and the low bit of
// its column (1) inside a lane; the column's high bit and the block's low bit
// as the lane number; the block's three high bits as the word number. Each
// step below swaps two of these address bits, so each is its own inverse and
// the way back runs them in reverse order.

// Swaps the address bit at position `Shift` of the lanes with bit `LaneBit`
// of the lane number: each lane keeps the half of its bits where the two
// agree (`low` marks the positions where the first is 0) and takes the
// other half from its partner lane (the lane number with that bit flipped),
// rotated into place.
template <int LaneBit, int Shift, class W>
[[gnu::always_inline]] inline void swap_with_lane(W& x, std::uint64_t low) {
  constexpr int d = 1 << LaneBit;
  constexpr auto left = [](int l) { return (l & d) ? 64 - Shift : Shift; };
  W moved{x[0 ^ d], x[1 ^ d], x[2 ^ d], x[3 ^ d]};
  rotate_lanes(moved, W{left(0), left(1), left(2), left(3)},
               W{64 - left(0), 64 - left(1), 64 - left(2), 64 - left(3)});
  const W keep{(0 & d) ? ~low : low, (1 & d) ? ~low : low, (2 & d) ? ~low : low,
               (3 & d) ? ~low : low};
  x = (x & keep) | (moved & ~keep);
}

// The row of a byte out to the lane number: its high bit (bit 16 of a lane)
// trades places with lane bit 0 (the column's high bit), then its low bit
// (bit 8) with lane bit 1 (the block's low bit). Lane l then holds row
// row_of_lane(l).
template <class W>
[[gnu::always_inline]] inline void swap_rows_lanes(W& x) {
  swap_with_lane<0, 16>(x, 0x0000ffff0000ffffULL);
  swap_with_lane<1, 8>(x, 0x00ff00ff00ff00ffULL);
}

template <class W>
[[gnu::always_inline]] inline void swap_rows_lanes_back(W& x) {
  swap_with_lane<1, 8>(x, 0x00ff00ff00ff00ffULL);
  swap_with_lane<0, 16>(x, 0x0000ffff0000ffffULL);
}

// The bit of a byte against the word number: after the three swaps x[i] is
// plane i.
template <class W>
[[gnu::always_inline]] inline void swap_move(W& x, W& y, int s, std::uint64_t m) {
  const W t = ((x >> s) ^ y) & m;
  y ^= t;
  x ^= t << s;
}

template <class W>
[[gnu::always_inline]] inline void swap_bits_planes(W x[8]) {
  for (int m = 0; m < 8; m += 2) swap_move(x[m], x[m + 1], 1, 0x5555555555555555ULL);
  constexpr int kPairs2[] = {0, 1, 4, 5};
  for (int m : kPairs2) swap_move(x[m], x[m + 2], 2, 0x3333333333333333ULL);
  for (int m = 0; m < 4; ++m) swap_move(x[m], x[m + 4], 4, 0x0f0f0f0f0f0f0f0fULL);
}

// The column's high bit, brought to bit 16 of the lanes, trades places with
// its low bit at bit 32, so that column c starts at bit 16 * c.
template <class W>
[[gnu::always_inline]] inline void swap_column_bits(W& x) {
  const W t = ((x >> 16) ^ x) & 0x00000000ffff0000ULL;
  x ^= t ^ (t << 16);
}

template <class W>
[[gnu::always_inline]] inline void to_planes(W x[8]) {
  for (int m = 0; m < 8; ++m) swap_rows_lanes(x[m]);
  swap_bits_planes(x);
  for (int m = 0; m < 8; ++m) swap_column_bits(x[m]);
}

template <class W>
[[gnu::always_inline]] inline void from_planes(W x[8]) {
  for (int m = 0; m < 8; ++m) swap_column_bits(x[m]);
  swap_bits_planes(x);
  for (int m = 0; m < 8; ++m) swap_rows_lanes_back(x[m]);
}

// A round key (four little-endian column words) in plane form: in each lane,
// every bit of the 16 positions of column c is bit i of the key byte in that
// lane's row and column c.
template <class W>
[[gnu::always_inline]] inline void slice_round_key(W k[8], const std::uint32_t* rk) {
  const W row_shift{8 * row_of_lane(0), 8 * row_of_lane(1), 8 * row_of_lane(2),
                    8 * row_of_lane(3)};
  W bytes{};
  for (int c = 0; c < 4; ++c) {
    const W col{rk[c], rk[c], rk[c], rk[c]};
    bytes |= ((col >> row_shift) & 0xff) << (16 * c);
  }
  for (int i = 0; i < 8; ++i) {
    const W bit = (bytes >> i) & 0x0001000100010001ULL;
    k[i] = (bit << 16) - bit;
  }
}

// ---------------------------------------------------------------------------
// Round functions
// ---------------------------------------------------------------------------
template <class W>
[[gnu::always_inline]] inline void inv_shift_rows(W s[8]) {
  const W left{16 * row_of_lane(0), 16 * row_of_lane(1), 16 * row_of_lane(2),
               16 * row_of_lane(3)};
  const W right{(64 - 16 * row_of_lane(0)) & 63, (64 - 16 * row_of_lane(1)) & 63,
                (64 - 16 * row_of_lane(2)) & 63, (64 - 16 * row_of_lane(3)) & 63};
  for (int i = 0; i < 8; ++i) rotate_lanes(s[i], left, right);
}

// Multiplication by x in GF(2^8): a re-wiring of the planes, plane 7 wrapping
// to plane 0 and reduced into planes 1, 3 and 4.
template <class W>
[[gnu::always_inline]] inline void xtime(W out[8], const W a[8]) {
  out[0] = a[7];
  out[1] = a[0] ^ a[7];
  out[2] = a[1];
  out[3] = a[2] ^ a[7];
  out[4] = a[3] ^ a[7];
  out[5] = a[4];
  out[6] = a[5];
  out[7] = a[6];
}

// InvMixColumns as MixColumns after a0 ^= 4 (a0 ^ a2), a2 likewise, and
// a1, a3 with 4 (a1 ^ a3); then MixColumns as 2 t ^ a[r + 1] ^ t[r + 2] with
// t = a ^ a[r + 1].
template <class W>
[[gnu::always_inline]] inline void inv_mix_columns(W a[8]) {
  W w[8], w2[8], w4[8];
  for (int i = 0; i < 8; ++i) {
    rows_up<2>(w[i], a[i]);
    w[i] ^= a[i];
  }
  xtime(w2, w);
  xtime(w4, w2);
  W up[8], t[8], t2[8];
  for (int i = 0; i < 8; ++i) {
    a[i] ^= w4[i];
    rows_up<1>(up[i], a[i]);
    t[i] = a[i] ^ up[i];
  }
  xtime(t2, t);
  for (int i = 0; i < 8; ++i) {
    W far;
    rows_up<2>(far, t[i]);
    a[i] = t2[i] ^ up[i] ^ far;
  }
}

// ---------------------------------------------------------------------------
// CBC
// ---------------------------------------------------------------------------
// The equivalent inverse cipher on one group, with the round keys in plane
// form (keys[r] for round key r), then the chaining. The group's ciphertext is
// read before any output is written and the outputs go last to first, so in
// place each pair of blocks still finds the ciphertext before it; chain is
// the block before the group on entry and its last block on return.
template <class W>
[[gnu::always_inline]] inline void decrypt_group(const W (*keys)[8], int nr, std::uint8_t* chain,
                                                 const std::uint8_t* in, std::uint8_t* out) {
  W s[8];
  for (int m = 0; m < 8; ++m) load(s[m], in + sizeof(W) * m);
  to_planes(s);
  for (int i = 0; i < 8; ++i) s[i] ^= keys[nr][i];
  for (int r = nr - 1; r > 0; --r) {
    inv_shift_rows(s);
    aes_inv_sbox_circuit(s);
    inv_mix_columns(s);
    for (int i = 0; i < 8; ++i) s[i] ^= keys[r][i];
  }
  inv_shift_rows(s);
  aes_inv_sbox_circuit(s);
  for (int i = 0; i < 8; ++i) s[i] ^= keys[0][i];
  from_planes(s);

  std::uint8_t first[sizeof(W)];
  std::memcpy(first, chain, AES_BLOCK_SIZE);
  std::memcpy(first + AES_BLOCK_SIZE, in, AES_BLOCK_SIZE);
  std::memcpy(chain, in + kGroupBytes - AES_BLOCK_SIZE, AES_BLOCK_SIZE);
  for (int m = 7; m > 0; --m) {
    W prev;
    load(prev, in + sizeof(W) * m - AES_BLOCK_SIZE);
    store(out + sizeof(W) * m, s[m] ^ prev);
  }
  W prev;
  load(prev, first);
  store(out, s[0] ^ prev);
}

// CBC decryption of `groups` whole groups with the schedule's decryption
// half (which the caller has checked is ready); iv is the chaining value
// before the first block and is left as the last ciphertext block.
template <class W>
[[gnu::always_inline]] inline void cbc_decrypt_groups(const AesSchedule* sched, std::uint8_t* iv,
                                                      const std::uint8_t* in, std::uint8_t* out,
                                                      std::size_t groups) {
  static_assert(sizeof(W) == 2 * AES_BLOCK_SIZE);
  const int nr = sched->nr;
  W keys[15][8];
  for (int r = 0; r <= nr; ++r) slice_round_key(keys[r], sched->dec + 4 * r);
  std::uint8_t chain[AES_BLOCK_SIZE];
  std::memcpy(chain, iv, AES_BLOCK_SIZE);
  for (std::size_t g = 0; g < groups; ++g) {
    decrypt_group(keys, nr, chain, in + g * kGroupBytes, out + g * kGroupBytes);
  }
  std::memcpy(iv, chain, AES_BLOCK_SIZE);
}

}  // namespace aes_bitslice

#if defined(__x86_64__)
// The vector build: decrypts the whole groups of a run of `blocks` blocks
// where the processor has the vectors (AVX2 with BMI2) and returns how many blocks it
// took (a multiple of kBlocks, or 0); iv as for aes_cbc_decrypt.
[[nodiscard]] std::size_t aes_bitslice_cbc_decrypt(const AesSchedule* sched, std::uint8_t* iv,
                                                   const std::uint8_t* in, std::uint8_t* out,
                                                   std::size_t blocks);
#endif
