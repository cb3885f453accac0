// Unsigned multi-precision arithmetic for the RSA public-key operations: the
// context with its cache of released integers, schoolbook multiplication and
// squaring, Knuth's division, Barrett reduction and sliding-window
// exponentiation, in Montgomery form on fixed limb arrays for an odd modulus
// (every RSA modulus) and with Barrett reduction otherwise.
//
// Out of memory is a failure, not a stop: each operation releases what it
// consumed, records the cause in the context and returns none, so the RSA and
// certificate code above can fail the handshake and let the link retry.
#include "crypto/bigint.h"

#include <cstring>

#include "core/lib/kx_alloc.h"
#include "core/lib/kx_syslog.h"
#include "crypto/digest.h"

namespace {

constexpr bi_long_comp kRadix = 0x100000000ull;

// ---------------------------------------------------------------------------
// Small helpers
// ---------------------------------------------------------------------------

void set_error(BigintContext* ctx, BigintError error) {
  if (ctx->error == BI_ERR_NONE) ctx->error = error;
}

bool is_zero(const Bigint* bi) { return bi->size == 1 && bi->comps[0] == 0; }

// Size in limbs without the zero limbs on top (at least 1).
int value_size(const Bigint* bi) {
  int n = bi->size;
  while (n > 1 && bi->comps[n - 1] == 0) --n;
  return n;
}

void trim(Bigint* bi) { bi->size = static_cast<std::int16_t>(value_size(bi)); }

// Limbs may hold a secret on its way through an RSA encryption (the padded
// pre-master secret), so no limb array goes back to the allocator unwiped.
void free_comps(Bigint* bi) {
  hq_digest::wipe(bi->comps, static_cast<std::size_t>(bi->max_comps) * sizeof(bi_comp));
  KX_free(bi->comps);
}

// Sets the size to n limbs, growing the array (to twice its size at least) and
// zeroing the limbs that come in; a smaller n truncates. A grown array is a
// new block: the old one is wiped before it is freed, which a realloc that
// moves the block would not do.
bool more_comps(BigintContext* ctx, Bigint* bi, int n) {
  if (n > BI_MAX_COMPS) {
    set_error(ctx, BI_ERR_TOO_LARGE);
    return false;
  }
  if (n > bi->max_comps) {
    int capacity = bi->max_comps * 2;
    if (capacity < n) capacity = n;
    if (capacity > BI_MAX_COMPS) capacity = BI_MAX_COMPS;
    auto* comps =
        static_cast<bi_comp*>(KX_malloc(static_cast<std::size_t>(capacity) * sizeof(bi_comp)));
    if (!comps) {
      set_error(ctx, BI_ERR_NO_MEMORY);
      return false;
    }
    std::memcpy(comps, bi->comps, static_cast<std::size_t>(bi->size) * sizeof(bi_comp));
    free_comps(bi);
    bi->comps = comps;
    bi->max_comps = static_cast<std::int16_t>(capacity);
  }
  if (n > bi->size) {
    std::memset(bi->comps + bi->size, 0, static_cast<std::size_t>(n - bi->size) * sizeof(bi_comp));
  }
  bi->size = static_cast<std::int16_t>(n);
  return true;
}

// An integer of n limbs, from the free list or new. Its limbs are not cleared.
Bigint* bi_alloc(BigintContext* ctx, int n) {
  if (n < 1) n = 1;
  if (n > BI_MAX_COMPS) {
    set_error(ctx, BI_ERR_TOO_LARGE);
    return nullptr;
  }
  Bigint* bi = nullptr;
  if (ctx->free_list) {
    Bigint* head = ctx->free_list;
    ctx->free_list = head->next;
    ctx->free_count--;
    if (head->refs != 0) {
      // Someone still holds it; it stays off the list and a new one is made.
      KX_syslog(KX_LOG_ERROR, "bi_alloc: refs is %d", head->refs);
    } else if (!more_comps(ctx, head, n)) {
      head->next = ctx->free_list;
      ctx->free_list = head;
      ctx->free_count++;
      return nullptr;
    } else {
      bi = head;
    }
  }
  if (!bi) {
    bi = static_cast<Bigint*>(KX_malloc(sizeof(Bigint)));
    if (!bi) {
      set_error(ctx, BI_ERR_NO_MEMORY);
      return nullptr;
    }
    bi->comps = static_cast<bi_comp*>(KX_malloc(static_cast<std::size_t>(n) * sizeof(bi_comp)));
    if (!bi->comps) {
      KX_free(bi);
      set_error(ctx, BI_ERR_NO_MEMORY);
      return nullptr;
    }
    bi->max_comps = static_cast<std::int16_t>(n);
  }
  bi->size = static_cast<std::int16_t>(n);
  bi->refs = 1;
  bi->next = nullptr;
  ctx->active_count++;
  return bi;
}

Bigint* bi_alloc_zero(BigintContext* ctx, int n) {
  Bigint* bi = bi_alloc(ctx, n);
  if (bi) std::memset(bi->comps, 0, static_cast<std::size_t>(bi->size) * sizeof(bi_comp));
  return bi;
}

// The integer an in-place operation may change: bi itself while the caller
// holds its only reference, else a private clone (the caller's reference is
// released), so permanent and shared values keep their value.
Bigint* own(BigintContext* ctx, Bigint* bi) {
  if (bi->refs == 1) return bi;
  Bigint* clone = bi_clone(ctx, bi);
  bi_free(ctx, bi);
  return clone;
}

// Drops the n low limbs (zero when n covers them all).
void comp_right_shift(Bigint* bi, int n) {
  if (n <= 0) return;
  if (n >= bi->size) {
    bi->size = 1;
    bi->comps[0] = 0;
    return;
  }
  std::memmove(bi->comps, bi->comps + n, static_cast<std::size_t>(bi->size - n) * sizeof(bi_comp));
  bi->size = static_cast<std::int16_t>(bi->size - n);
}

// Moves all limbs up by n, zeroing the n low limbs.
bool comp_left_shift(BigintContext* ctx, Bigint* bi, int n) {
  if (n <= 0) return true;
  int old_size = bi->size;
  if (!more_comps(ctx, bi, old_size + n)) return false;
  std::memmove(bi->comps + n, bi->comps, static_cast<std::size_t>(old_size) * sizeof(bi_comp));
  std::memset(bi->comps, 0, static_cast<std::size_t>(n) * sizeof(bi_comp));
  return true;
}

// Keeps the n low limbs, without trimming.
void comp_mod(Bigint* bi, int n) {
  if (bi->size > n) bi->size = static_cast<std::int16_t>(n);
}

// Normalisation factor of a divisor with this top limb: floor(2^32 / (top + 1)),
// so that 0xFFFFFFFF gives 1.
bi_comp normalisation_factor(bi_comp top) {
  return static_cast<bi_comp>(kRadix / (static_cast<bi_long_comp>(top) + 1));
}

// Schoolbook product. inner_limit L > 0: rows stop before result position L
// (only the L low limbs are valid). outer_limit K > 0: products below result
// position K - 1 are not formed (the low limbs are then inexact).
Bigint* regular_multiply(BigintContext* ctx, Bigint* a, Bigint* b, int inner_limit,
                         int outer_limit) {
  if (!a || !b) {
    bi_free(ctx, a);
    bi_free(ctx, b);
    return nullptr;
  }
  const int n = a->size;
  const int t = b->size;
  Bigint* r = bi_alloc_zero(ctx, n + t);
  if (r) {
    bi_comp* rc = r->comps;
    const bi_comp* ac = a->comps;
    for (int i = 0; i < t; ++i) {
      if (inner_limit > 0 && i >= inner_limit) break;
      const bi_long_comp bi_i = b->comps[i];
      bi_long_comp carry = 0;
      int j = 0;
      if (outer_limit > 0 && outer_limit - i > 0 && outer_limit < n) j = outer_limit - i - 1;
      int pos = i + j;
      for (; j < n; ++j, ++pos) {
        if (inner_limit > 0 && pos >= inner_limit) break;
        bi_long_comp tmp = rc[pos] + ac[j] * bi_i + carry;
        rc[pos] = static_cast<bi_comp>(tmp);
        carry = tmp >> 32;
      }
      rc[pos] = static_cast<bi_comp>(carry);
    }
    trim(r);
  }
  bi_free(ctx, a);
  bi_free(ctx, b);
  return r;
}

// hi:lo = a * b + lo + hi, which always fits in two words. On 32-bit ARM this
// is the one UMAAL instruction, which the compiler does not find by itself.
template <typename W, typename DW>
[[gnu::always_inline]] inline void mul_add_add(W a, W b, W& lo, W& hi) {
#if defined(__arm__) && defined(__ARM_ARCH) && __ARM_ARCH >= 7
  if constexpr (sizeof(W) == 4) {
    asm("umaal %0, %1, %2, %3" : "+r"(lo), "+r"(hi) : "r"(a), "r"(b));
    return;
  }
#endif
  const DW t = static_cast<DW>(a) * b + lo + hi;
  lo = static_cast<W>(t);
  hi = static_cast<W>(t >> (8 * sizeof(W)));
}

// r (2t words, zeroed by the caller) = a * a, with each cross product formed
// once: the cross products are summed, doubled by a one-bit shift, then the
// squares of the words are added. No branch depends on the words. W is the
// word, DW an unsigned type of twice its width.
template <typename W, typename DW>
void square_words(W* rc, const W* ac, int t) {
  constexpr int kBits = 8 * sizeof(W);
  for (int i = 0; i < t; ++i) {
    const W ai = ac[i];
    W carry = 0;
    for (int j = i + 1; j < t; ++j) mul_add_add<W, DW>(ai, ac[j], rc[i + j], carry);
    rc[i + t] = carry;
  }
  W top = 0;
  for (int k = 0; k < 2 * t; ++k) {
    W next_top = rc[k] >> (kBits - 1);
    rc[k] = static_cast<W>(rc[k] << 1) | top;
    top = next_top;
  }
  DW carry = 0;
  for (int i = 0; i < t; ++i) {
    DW tmp = static_cast<DW>(ac[i]) * ac[i] + rc[2 * i] + carry;
    rc[2 * i] = static_cast<W>(tmp);
    DW high = static_cast<DW>(rc[2 * i + 1]) + (tmp >> kBits);
    rc[2 * i + 1] = static_cast<W>(high);
    carry = high >> kBits;
  }
}

Bigint* regular_square(BigintContext* ctx, Bigint* a) {
  if (!a) return nullptr;
  const int t = a->size;
  Bigint* r = bi_alloc_zero(ctx, 2 * t);
  if (r) {
    square_words<bi_comp, bi_long_comp>(r->comps, a->comps, t);
    trim(r);
  }
  bi_free(ctx, a);
  return r;
}

// ---------------------------------------------------------------------------
// Montgomery arithmetic modulo an odd m of k words, R = 2^(k * word bits)
// ---------------------------------------------------------------------------
// The word is the machine's: the 32-bit limb on the 32-bit target, two limbs
// at once where the compiler offers a 128-bit product. The RSA public
// operation runs on the padded pre-master secret, so nothing here branches on
// or indexes by the value of an operand: every loop runs over all k words and
// the final subtraction is chosen by a mask.
#if defined(__SIZEOF_INT128__)
using mont_word = std::uint64_t;
using mont_dword = unsigned __int128;
#else
using mont_word = bi_comp;
using mont_dword = bi_long_comp;
#endif
constexpr int kWordBits = 8 * sizeof(mont_word);
constexpr int kLimbsPerWord = sizeof(mont_word) / sizeof(bi_comp);

struct Montgomery {
  const mont_word* m;
  int k;
  mont_word m0_inv;  // -m^-1 mod 2^kWordBits
};

// -m0^-1 for an odd m0: m0 is its own inverse mod 8, and each Newton step
// doubles the bits that are right (3, 6, 12, 24, 48, 96).
mont_word negated_inverse(mont_word m0) {
  mont_word x = m0;
  for (int i = 0; i < 5; ++i) x *= 2 - m0 * x;
  return static_cast<mont_word>(0) - x;
}

// r = t + hi * R reduced once by m: t - m when that does not borrow past hi,
// else t. Both differences are formed; a mask picks one.
void subtract_if_above(const Montgomery& mont, mont_word* r, const mont_word* t, mont_word hi) {
  mont_word borrow = 0;
  for (int j = 0; j < mont.k; ++j) {
    const mont_dword diff = static_cast<mont_dword>(t[j]) - mont.m[j] - borrow;
    r[j] = static_cast<mont_word>(diff);
    borrow = static_cast<mont_word>(diff >> kWordBits) & 1;
  }
  const mont_word keep_t = static_cast<mont_word>(0) - (borrow & ~hi & 1);
  for (int j = 0; j < mont.k; ++j) r[j] = (t[j] & keep_t) | (r[j] & ~keep_t);
}

// r = a * b / R mod m for a, b < m (operand scanning with the reduction in
// the same pass). t is scratch of k words; r may be a or b.
void mont_multiply(const Montgomery& mont, mont_word* r, const mont_word* a, const mont_word* b,
                   mont_word* t) {
  const int k = mont.k;
  const mont_word* m = mont.m;
  std::memset(t, 0, static_cast<std::size_t>(k) * sizeof(mont_word));
  mont_word hi = 0;
  for (int i = 0; i < k; ++i) {
    const mont_word b_i = b[i];
    mont_word lo = t[0], carry_ab = 0, carry_um = 0;
    mul_add_add<mont_word, mont_dword>(a[0], b_i, lo, carry_ab);
    const mont_word u = static_cast<mont_word>(lo * mont.m0_inv);
    mul_add_add<mont_word, mont_dword>(u, m[0], lo, carry_um);  // lo is now 0
    for (int j = 1; j < k; ++j) {
      lo = t[j];
      mul_add_add<mont_word, mont_dword>(a[j], b_i, lo, carry_ab);
      mul_add_add<mont_word, mont_dword>(u, m[j], lo, carry_um);
      t[j - 1] = lo;
    }
    const mont_dword top = static_cast<mont_dword>(hi) + carry_ab + carry_um;
    t[k - 1] = static_cast<mont_word>(top);
    hi = static_cast<mont_word>(top >> kWordBits);
  }
  subtract_if_above(mont, r, t, hi);
}

// r = a * a / R mod m for a < m: the square first, then k reduction steps.
// t is scratch of 2k words; r may be a.
void mont_square(const Montgomery& mont, mont_word* r, const mont_word* a, mont_word* t) {
  const int k = mont.k;
  const mont_word* m = mont.m;
  std::memset(t, 0, static_cast<std::size_t>(2 * k) * sizeof(mont_word));
  square_words<mont_word, mont_dword>(t, a, k);
  mont_word extra = 0;  // carry that belongs to word i + k
  for (int i = 0; i < k; ++i) {
    const mont_word u = static_cast<mont_word>(t[i] * mont.m0_inv);
    mont_word c = 0;
    for (int j = 0; j < k; ++j) mul_add_add<mont_word, mont_dword>(u, m[j], t[i + j], c);
    const mont_dword top = static_cast<mont_dword>(t[i + k]) + c + extra;
    t[i + k] = static_cast<mont_word>(top);
    extra = static_cast<mont_word>(top >> kWordBits);
  }
  subtract_if_above(mont, r, t + k, extra);
}

// The limbs of v (at most k words of them) as k words, zero above.
void to_words(mont_word* dst, const Bigint* v, int k) {
  std::memset(dst, 0, static_cast<std::size_t>(k) * sizeof(mont_word));
  for (int i = 0; i < v->size && i < k * kLimbsPerWord; ++i) {
    dst[i / kLimbsPerWord] |= static_cast<mont_word>(v->comps[i])
                              << (32 * (i % kLimbsPerWord));
  }
}

// Divides a (owned by the caller) by one limb in place; returns the remainder.
bi_comp bi_int_divide(Bigint* a, bi_comp divisor) {
  bi_long_comp rem = 0;
  for (int i = a->size - 1; i >= 0; --i) {
    bi_long_comp tmp = (rem << 32) | a->comps[i];
    a->comps[i] = static_cast<bi_comp>(tmp / divisor);
    rem = tmp % divisor;
  }
  trim(a);
  return static_cast<bi_comp>(rem);
}

int find_max_exp_index(const Bigint* exp) {
  for (int i = exp->size - 1; i >= 0; --i) {
    bi_comp limb = exp->comps[i];
    if (limb == 0) continue;
    int bit = 31;
    while (!(limb >> bit)) --bit;
    return i * 32 + bit;
  }
  return -1;
}

bool exp_bit_is_one(const Bigint* exp, int index) {
  int limb = index / 32;
  if (limb >= exp->size) return false;
  return (exp->comps[limb] >> (index % 32)) & 1;
}

// The slot whose modulus is bi, or -1.
int modulus_slot(const BigintContext* ctx, const Bigint* bi) {
  for (int s = 0; s < BI_MOD_SLOTS; ++s) {
    if (ctx->bi_mod[s] == bi) return s;
  }
  return -1;
}

void free_window_table(BigintContext* ctx) {
  if (!ctx->g) return;
  for (int i = 0; i < ctx->window; ++i) {
    bi_depermanent(ctx->g[i]);
    bi_free(ctx, ctx->g[i]);
  }
  KX_free(ctx->g);
  ctx->g = nullptr;
  ctx->window = 0;
}

// Table of the odd powers base^1, base^3, ... base^(2^w - 1), each permanent.
bool precompute_slide_window(BigintContext* ctx, int window_bits, const Bigint* base) {
  const int entries = 1 << (window_bits - 1);
  ctx->g = static_cast<Bigint**>(KX_calloc(static_cast<std::size_t>(entries), sizeof(Bigint*)));
  ctx->window = 0;
  if (!ctx->g) {
    set_error(ctx, BI_ERR_NO_MEMORY);
    return false;
  }
  ctx->g[0] = bi_clone(ctx, base);
  if (!ctx->g[0]) return false;
  bi_permanent(ctx->g[0]);
  ctx->window = 1;
  if (entries == 1) return true;
  Bigint* square = bi_barrett(ctx, bi_square(ctx, ctx->g[0]));
  if (!square) return false;
  for (int i = 1; i < entries; ++i) {
    Bigint* next = bi_barrett(ctx, bi_multiply(ctx, ctx->g[i - 1], bi_copy(square)));
    if (!next) break;
    bi_permanent(next);
    ctx->g[i] = next;
    ctx->window = i + 1;
  }
  bi_free(ctx, square);
  return ctx->window == entries;
}

}  // namespace

// ---------------------------------------------------------------------------
// Context and references
// ---------------------------------------------------------------------------

const char* bi_error_text(int error) {
  switch (error) {
    case BI_ERR_NONE: return "no error";
    case BI_ERR_NO_MEMORY: return "out of memory";
    case BI_ERR_TOO_LARGE: return "integer too large";
    case BI_ERR_DIVIDE_ZERO: return "zero divisor";
    case BI_ERR_NO_MODULUS: return "no modulus";
    default: return "unknown error";
  }
}

BigintContext* bi_initialize() {
  auto* ctx = static_cast<BigintContext*>(KX_calloc(1, sizeof(BigintContext)));
  if (!ctx) return nullptr;
  Bigint* radix = bi_alloc(ctx, 2);
  if (!radix) {
    KX_free(ctx);
    return nullptr;
  }
  radix->comps[0] = 0;
  radix->comps[1] = 1;
  bi_permanent(radix);
  ctx->bi_radix = radix;
  return ctx;
}

void bi_terminate(BigintContext* ctx) {
  if (!ctx) return;
  if (ctx->bi_radix) {
    bi_depermanent(ctx->bi_radix);
    bi_free(ctx, ctx->bi_radix);
    ctx->bi_radix = nullptr;
  }
  if (ctx->active_count != 0) {
    KX_syslog(KX_LOG_ERROR, "bi_terminate: memory leak - %d active", ctx->active_count);
    return;
  }
  bi_clear_cache(ctx);
  KX_free(ctx);
}

void bi_clear_cache(BigintContext* ctx) {
  if (!ctx) return;
  Bigint* bi = ctx->free_list;
  while (bi) {
    Bigint* next = bi->next;
    free_comps(bi);
    KX_free(bi);
    bi = next;
  }
  ctx->free_list = nullptr;
  ctx->free_count = 0;
}

Bigint* bi_copy(Bigint* bi) {
  if (bi && bi->refs != BI_PERMANENT) bi->refs++;
  return bi;
}

void bi_permanent(Bigint* bi) {
  if (!bi) return;
  if (bi->refs != 1) {
    KX_syslog(KX_LOG_ERROR, "bi_permanent: refs was not %d", 1);
    return;
  }
  bi->refs = BI_PERMANENT;
}

void bi_depermanent(Bigint* bi) {
  if (!bi) return;
  if (bi->refs != BI_PERMANENT) {
    KX_syslog(KX_LOG_ERROR, "bi_depermanent: bigint was not permanent %d", 0);
    return;
  }
  bi->refs = 1;
}

void bi_free(BigintContext* ctx, Bigint* bi) {
  if (!ctx || !bi || bi->refs == BI_PERMANENT) return;
  if (bi->refs <= 0) {
    // Already on the free list: linking it again would hand it out twice.
    KX_syslog(KX_LOG_ERROR, "bi_free: double-free %d", ctx->active_count - 1);
    return;
  }
  if (--bi->refs > 0) return;
  bi->next = ctx->free_list;
  ctx->free_list = bi;
  ctx->free_count++;
  if (--ctx->active_count < 0) {
    KX_syslog(KX_LOG_ERROR, "bi_free: double-free %d", ctx->active_count);
  }
}

// ---------------------------------------------------------------------------
// Values
// ---------------------------------------------------------------------------

Bigint* int_to_bi(BigintContext* ctx, bi_comp value) {
  Bigint* bi = bi_alloc(ctx, 1);
  if (bi) bi->comps[0] = value;
  return bi;
}

Bigint* bi_clone(BigintContext* ctx, const Bigint* bi) {
  if (!bi) return nullptr;
  Bigint* clone = bi_alloc(ctx, bi->size);
  if (clone) {
    std::memcpy(clone->comps, bi->comps, static_cast<std::size_t>(bi->size) * sizeof(bi_comp));
  }
  return clone;
}

Bigint* bi_import(BigintContext* ctx, const std::uint8_t* data, int size) {
  if (!data || size < 0) size = 0;
  // Leading zero bytes carry no value; dropping them keeps a padded string
  // within the size limit.
  int start = 0;
  while (start < size && data[start] == 0) ++start;
  const int count = size - start;
  Bigint* bi = bi_alloc_zero(ctx, count / 4 + (count % 4 != 0 ? 1 : 0));
  if (!bi) return nullptr;
  for (int j = 0; j < count; ++j) {
    bi->comps[j / 4] |= static_cast<bi_comp>(data[size - 1 - j]) << (8 * (j % 4));
  }
  trim(bi);
  return bi;
}

void bi_export(BigintContext* ctx, Bigint* bi, std::uint8_t* data, int size) {
  if (size > 0) std::memset(data, 0, static_cast<std::size_t>(size));
  if (!bi) return;
  for (int j = 0; j < size && j / 4 < bi->size; ++j) {
    data[size - 1 - j] = static_cast<std::uint8_t>(bi->comps[j / 4] >> (8 * (j % 4)));
  }
  bi_free(ctx, bi);
}

int bi_compare(const Bigint* a, const Bigint* b) {
  if (!a || !b) return a ? 1 : (b ? -1 : 0);
  if (a->size != b->size) return a->size > b->size ? 1 : -1;
  for (int i = a->size - 1; i >= 0; --i) {
    if (a->comps[i] != b->comps[i]) return a->comps[i] > b->comps[i] ? 1 : -1;
  }
  return 0;
}

// ---------------------------------------------------------------------------
// Arithmetic
// ---------------------------------------------------------------------------

Bigint* bi_add(BigintContext* ctx, Bigint* a, Bigint* b) {
  if (!a || !b) {
    bi_free(ctx, a);
    bi_free(ctx, b);
    return nullptr;
  }
  a = own(ctx, a);
  const int n = a && a->size > b->size ? a->size : b->size;
  if (!a || !more_comps(ctx, a, n)) {
    bi_free(ctx, a);
    bi_free(ctx, b);
    return nullptr;
  }
  bi_long_comp carry = 0;
  for (int i = 0; i < n; ++i) {
    bi_long_comp bv = i < b->size ? b->comps[i] : 0;
    bi_long_comp sum = a->comps[i] + bv + carry;
    a->comps[i] = static_cast<bi_comp>(sum);
    carry = sum >> 32;
  }
  if (carry) {
    if (!more_comps(ctx, a, n + 1)) {
      bi_free(ctx, a);
      bi_free(ctx, b);
      return nullptr;
    }
    a->comps[n] = 1;
  }
  bi_free(ctx, b);
  trim(a);
  return a;
}

Bigint* bi_subtract(BigintContext* ctx, Bigint* a, Bigint* b, int* borrow) {
  if (!a || !b) {
    bi_free(ctx, a);
    bi_free(ctx, b);
    return nullptr;
  }
  a = own(ctx, a);
  if (!a) {
    bi_free(ctx, b);
    return nullptr;
  }
  const int n = a->size;
  bi_comp out = 0;
  for (int i = 0; i < n; ++i) {
    bi_long_comp bv = i < b->size ? b->comps[i] : 0;
    bi_long_comp diff = static_cast<bi_long_comp>(a->comps[i]) - bv - out;
    a->comps[i] = static_cast<bi_comp>(diff);
    out = (diff >> 32) ? 1 : 0;
  }
  // Limbs of b above a's size do not enter the difference, but they make b
  // the larger one.
  for (int i = n; i < b->size && !out; ++i) {
    if (b->comps[i]) out = 1;
  }
  if (borrow) *borrow = static_cast<int>(out);
  bi_free(ctx, b);
  trim(a);
  return a;
}

Bigint* bi_int_multiply(BigintContext* ctx, Bigint* a, bi_comp factor) {
  if (!a) return nullptr;
  const int n = a->size;
  Bigint* r = bi_alloc(ctx, n + 1);
  if (r) {
    bi_long_comp carry = 0;
    for (int i = 0; i < n; ++i) {
      bi_long_comp tmp = static_cast<bi_long_comp>(a->comps[i]) * factor + carry;
      r->comps[i] = static_cast<bi_comp>(tmp);
      carry = tmp >> 32;
    }
    r->comps[n] = static_cast<bi_comp>(carry);
    trim(r);
  }
  bi_free(ctx, a);
  return r;
}

Bigint* bi_multiply(BigintContext* ctx, Bigint* a, Bigint* b) {
  return regular_multiply(ctx, a, b, 0, 0);
}

Bigint* bi_square(BigintContext* ctx, Bigint* a) { return regular_square(ctx, a); }

// Knuth, The Art of Computer Programming vol. 2, 4.3.1, Algorithm D.
Bigint* bi_divide(BigintContext* ctx, Bigint* u, Bigint* v, int is_mod) {
  if (!u || !v) {
    bi_free(ctx, u);
    bi_free(ctx, v);
    return nullptr;
  }
  if (is_zero(v)) {
    set_error(ctx, BI_ERR_DIVIDE_ZERO);
    bi_free(ctx, u);
    bi_free(ctx, v);
    return nullptr;
  }
  if (bi_compare(v, u) > 0) {
    bi_free(ctx, v);
    if (is_mod) return u;
    bi_free(ctx, u);
    return int_to_bi(ctx, 0);
  }
  const int n = v->size;
  const int m = u->size - n;

  if (n == 1) {
    const bi_comp divisor = v->comps[0];
    bi_free(ctx, v);
    if (is_mod) {
      bi_long_comp rem = 0;
      for (int i = u->size - 1; i >= 0; --i) rem = ((rem << 32) | u->comps[i]) % divisor;
      bi_free(ctx, u);
      return int_to_bi(ctx, static_cast<bi_comp>(rem));
    }
    u = own(ctx, u);
    if (u) bi_int_divide(u, divisor);
    return u;
  }

  // D1: normalise so that the divisor's top limb is at least 2^31.
  const bi_comp d = normalisation_factor(v->comps[n - 1]);
  Bigint* vn = v;
  Bigint* vn_made = nullptr;
  if (d > 1) {
    int slot = modulus_slot(ctx, v);
    if (slot >= 0 && ctx->bi_normalised_mod[slot]) {
      vn = ctx->bi_normalised_mod[slot];
    } else {
      vn_made = bi_int_multiply(ctx, bi_copy(v), d);
      vn = vn_made;
    }
  }
  Bigint* un = own(ctx, u);
  Bigint* q = is_mod ? nullptr : bi_alloc_zero(ctx, m + 1);
  if (!vn || !un || (!is_mod && !q) || !more_comps(ctx, un, m + n + 1)) {
    bi_free(ctx, un);
    bi_free(ctx, q);
    bi_free(ctx, vn_made);
    bi_free(ctx, v);
    return nullptr;
  }
  bi_comp* uc = un->comps;
  const bi_comp* vc = vn->comps;
  if (d > 1) {
    bi_long_comp carry = 0;
    for (int i = 0; i < m + n; ++i) {
      bi_long_comp tmp = static_cast<bi_long_comp>(uc[i]) * d + carry;
      uc[i] = static_cast<bi_comp>(tmp);
      carry = tmp >> 32;
    }
    uc[m + n] = static_cast<bi_comp>(carry);
  }

  const bi_long_comp p = vc[n - 1];
  const bi_long_comp p2 = vc[n - 2];
  for (int j = m; j >= 0; --j) {
    // D3: estimate the quotient limb from the top limbs; one correction test.
    const bi_long_comp top = (static_cast<bi_long_comp>(uc[j + n]) << 32) | uc[j + n - 1];
    bi_long_comp qhat = uc[j + n] >= p ? 0xFFFFFFFFull : top / p;
    const bi_long_comp rhat = top - qhat * p;
    // With rhat of 2^32 or more the test cannot hold; its low half would.
    if (rhat < kRadix && p2 * qhat > ((rhat << 32) | uc[j + n - 2])) --qhat;

    if (qhat) {
      // D4: subtract qhat * v from the window of u, as u - s = ~(~u + s)
      // limb by limb, so that each limb is one multiply-add-add; the sum
      // running past the window means s was the larger.
      const bi_comp q = static_cast<bi_comp>(qhat);
      bi_comp carry = 0;
      for (int i = 0; i < n; ++i) {
        bi_comp sum = ~uc[i + j];
        mul_add_add<bi_comp, bi_long_comp>(q, vc[i], sum, carry);
        uc[i + j] = ~sum;
      }
      const bi_long_comp top = static_cast<bi_long_comp>(static_cast<bi_comp>(~uc[j + n])) + carry;
      uc[j + n] = ~static_cast<bi_comp>(top);
      if (top >> 32) {
        // D6: qhat was one too large; add v back, dropping the carry out.
        --qhat;
        bi_long_comp c = 0;
        for (int i = 0; i < n; ++i) {
          bi_long_comp sum = static_cast<bi_long_comp>(uc[i + j]) + vc[i] + c;
          uc[i + j] = static_cast<bi_comp>(sum);
          c = sum >> 32;
        }
        uc[j + n] = static_cast<bi_comp>(uc[j + n] + c);
      }
    }
    if (q) q->comps[j] = static_cast<bi_comp>(qhat);
  }

  bi_free(ctx, vn_made);
  bi_free(ctx, v);
  if (is_mod) {
    // D8: the remainder is the low n limbs, divided by the factor again.
    un->size = static_cast<std::int16_t>(n);
    trim(un);
    if (d > 1) bi_int_divide(un, d);
    return un;
  }
  bi_free(ctx, un);
  trim(q);
  return q;
}

// ---------------------------------------------------------------------------
// Modular arithmetic
// ---------------------------------------------------------------------------

int bi_set_mod(BigintContext* ctx, Bigint* m, int slot) {
  if (!ctx) return -1;
  if (!m) return -1;
  if (slot < 0 || slot >= BI_MOD_SLOTS) {
    bi_free(ctx, m);
    return -1;
  }
  if (is_zero(m)) {
    set_error(ctx, BI_ERR_DIVIDE_ZERO);
    bi_free(ctx, m);
    return -1;
  }
  if (m == ctx->bi_mod[slot]) return ctx->bi_mu[slot] ? 0 : -1;
  bi_free_mod(ctx, slot);
  const int k = m->size;
  if (2 * k + 1 > BI_MAX_COMPS) {
    set_error(ctx, BI_ERR_TOO_LARGE);
    bi_free(ctx, m);
    return -1;
  }
  m = own(ctx, m);
  if (!m) return -1;
  const bi_comp d = normalisation_factor(m->comps[k - 1]);
  ctx->bi_mod[slot] = m;
  bi_permanent(m);

  Bigint* normalised = bi_int_multiply(ctx, m, d);
  if (normalised) {
    bi_permanent(normalised);
    ctx->bi_normalised_mod[slot] = normalised;
    // mu = floor(b^2k / m)
    Bigint* power = bi_clone(ctx, ctx->bi_radix);
    if (power && !comp_left_shift(ctx, power, 2 * k - 1)) {
      bi_free(ctx, power);
      power = nullptr;
    }
    Bigint* mu = bi_divide(ctx, power, m, 0);
    if (mu) {
      bi_permanent(mu);
      ctx->bi_mu[slot] = mu;
      return 0;
    }
  }
  bi_free_mod(ctx, slot);
  return -1;
}

void bi_free_mod(BigintContext* ctx, int slot) {
  if (!ctx || slot < 0 || slot >= BI_MOD_SLOTS) return;
  Bigint** held[] = {&ctx->bi_mod[slot], &ctx->bi_mu[slot], &ctx->bi_normalised_mod[slot]};
  for (Bigint** p : held) {
    if (!*p) continue;
    bi_depermanent(*p);
    bi_free(ctx, *p);
    *p = nullptr;
  }
}

// Handbook of Applied Cryptography, Algorithm 14.42, with only the partial
// products that Note 14.44 allows.
Bigint* bi_barrett(BigintContext* ctx, Bigint* x) {
  if (!x) return nullptr;
  const int slot = ctx->mod_offset;
  if (slot >= BI_MOD_SLOTS || !ctx->bi_mod[slot] || !ctx->bi_mu[slot]) {
    set_error(ctx, BI_ERR_NO_MODULUS);
    bi_free(ctx, x);
    return nullptr;
  }
  Bigint* m = ctx->bi_mod[slot];
  Bigint* mu = ctx->bi_mu[slot];
  const int k = m->size;
  if (x->size > 2 * k) return bi_divide(ctx, x, m, 1);

  x = own(ctx, x);
  if (!x) return nullptr;
  // q3 = floor(floor(x / b^(k-1)) * mu / b^(k+1))
  Bigint* q1 = bi_clone(ctx, x);
  if (q1) comp_right_shift(q1, k - 1);
  Bigint* q3 = regular_multiply(ctx, q1, mu, 0, k - 1);
  if (q3) comp_right_shift(q3, k + 1);
  // r = (x mod b^(k+1)) - (q3 * m mod b^(k+1)), taken modulo b^(k+1)
  comp_mod(x, k + 1);
  Bigint* r2 = regular_multiply(ctx, q3, m, k + 1, 0);
  if (r2) comp_mod(r2, k + 1);
  Bigint* r = bi_subtract(ctx, x, r2, nullptr);
  // q3 may fall short of the true quotient by a few (more so with the partial
  // products), so r can hold more than one m.
  while (r && bi_compare(r, m) >= 0) r = bi_subtract(ctx, r, m, nullptr);
  return r;
}

// Exponent bits a sliding window takes at once, from the exponent's top bit.
int window_bits_for(int top_bit) {
  int window_bits = 1;
  for (int j = top_bit; j > 32; j /= 5) ++window_bits;
  return window_bits;
}

// base^exponent modulo the odd m, with the same sliding window as the Barrett
// form but on fixed word arrays in Montgomery form, so no step allocates.
// top_bit is the exponent's highest one bit. Reads base and exponent.
Bigint* mont_power(BigintContext* ctx, Bigint* base, const Bigint* exponent, int top_bit,
                   Bigint* m) {
  const int limbs = value_size(m);
  const int k = (limbs + kLimbsPerWord - 1) / kLimbsPerWord;
  const int window_bits = window_bits_for(top_bit);
  const int entries = 1 << (window_bits - 1);

  // R^2 mod m turns a value into Montgomery form.
  Bigint* rr = bi_clone(ctx, ctx->bi_radix);
  if (rr && !comp_left_shift(ctx, rr, 2 * k * kLimbsPerWord - 1)) {
    bi_free(ctx, rr);
    rr = nullptr;
  }
  rr = bi_divide(ctx, rr, m, 1);
  Bigint* x = bi_compare(base, m) >= 0 ? bi_divide(ctx, bi_copy(base), m, 1) : bi_copy(base);
  Bigint* r = bi_alloc(ctx, k * kLimbsPerWord);
  // Modulus, window table, square, accumulator, 2k words of scratch, one
  // more operand.
  const std::size_t words = static_cast<std::size_t>(entries + 6) * static_cast<std::size_t>(k);
  auto* work =
      rr && x && r ? static_cast<mont_word*>(KX_malloc(words * sizeof(mont_word))) : nullptr;
  if (!work) {
    if (rr && x && r) set_error(ctx, BI_ERR_NO_MEMORY);
    bi_free(ctx, rr);
    bi_free(ctx, x);
    bi_free(ctx, r);
    return nullptr;
  }
  mont_word* mw = work;
  mont_word* g = mw + k;
  mont_word* square = g + entries * k;
  mont_word* acc = square + k;
  mont_word* scratch = acc + k;
  mont_word* operand = scratch + 2 * k;
  to_words(mw, m, k);
  const Montgomery mont{mw, k, negated_inverse(mw[0])};

  to_words(acc, rr, k);
  to_words(operand, x, k);
  bi_free(ctx, rr);
  bi_free(ctx, x);
  mont_multiply(mont, g, operand, acc, scratch);
  if (entries > 1) {
    mont_square(mont, square, g, scratch);
    for (int e = 1; e < entries; ++e) {
      mont_multiply(mont, g + e * k, g + (e - 1) * k, square, scratch);
    }
  }

  // The top bit is one, so the first window starts the accumulator with its
  // table entry instead of squaring a one.
  bool started = false;
  int i = top_bit;
  while (i >= 0) {
    if (!exp_bit_is_one(exponent, i)) {
      mont_square(mont, acc, acc, scratch);
      --i;
      continue;
    }
    int low = i - window_bits + 1;
    if (low < 0) low = 0;
    while (!exp_bit_is_one(exponent, low)) ++low;
    int value = 0;
    for (int j = i; j >= low; --j) {
      if (started) mont_square(mont, acc, acc, scratch);
      value = (value << 1) | (exp_bit_is_one(exponent, j) ? 1 : 0);
    }
    const mont_word* entry = g + ((value - 1) / 2) * k;
    if (started) {
      mont_multiply(mont, acc, acc, entry, scratch);
    } else {
      std::memcpy(acc, entry, static_cast<std::size_t>(k) * sizeof(mont_word));
      started = true;
    }
    i = low - 1;
  }

  // Out of Montgomery form: a product with 1.
  std::memset(operand, 0, static_cast<std::size_t>(k) * sizeof(mont_word));
  operand[0] = 1;
  mont_multiply(mont, acc, acc, operand, scratch);
  for (int j = 0; j < k * kLimbsPerWord; ++j) {
    r->comps[j] = static_cast<bi_comp>(acc[j / kLimbsPerWord] >> (32 * (j % kLimbsPerWord)));
  }
  trim(r);
  hq_digest::wipe(work, words * sizeof(mont_word));
  KX_free(work);
  return r;
}

// Handbook of Applied Cryptography, Algorithm 14.85 (sliding window from the
// most significant bit).
Bigint* bi_mod_power(BigintContext* ctx, Bigint* base, Bigint* exponent) {
  if (!base || !exponent) {
    bi_free(ctx, base);
    bi_free(ctx, exponent);
    return nullptr;
  }
  int i = find_max_exp_index(exponent);
  const int slot = ctx->mod_offset;
  Bigint* m = slot < BI_MOD_SLOTS && ctx->bi_mu[slot] ? ctx->bi_mod[slot] : nullptr;
  Bigint* r = nullptr;
  if (i < 0) {
    r = bi_barrett(ctx, int_to_bi(ctx, 1));
  } else if (m && (m->comps[0] & 1)) {
    // Every RSA modulus is odd; an even one keeps the Barrett form below.
    r = mont_power(ctx, base, exponent, i, m);
  } else {
    const int window_bits = window_bits_for(i);
    if (precompute_slide_window(ctx, window_bits, base)) r = int_to_bi(ctx, 1);
    while (r && i >= 0) {
      if (!exp_bit_is_one(exponent, i)) {
        r = bi_barrett(ctx, bi_square(ctx, r));
        --i;
        continue;
      }
      // The window ends on a one bit, so its value is odd and in the table;
      // for an even exponent the zero bits below it are plain squarings.
      int low = i - window_bits + 1;
      if (low < 0) low = 0;
      while (!exp_bit_is_one(exponent, low)) ++low;
      int value = 0;
      for (int j = i; j >= low && r; --j) {
        r = bi_barrett(ctx, bi_square(ctx, r));
        value = (value << 1) | (exp_bit_is_one(exponent, j) ? 1 : 0);
      }
      if (r) r = bi_barrett(ctx, bi_multiply(ctx, r, ctx->g[(value - 1) / 2]));
      i = low - 1;
    }
    free_window_table(ctx);
  }
  bi_free(ctx, base);
  bi_free(ctx, exponent);
  return r;
}

Bigint* bi_mod_power2(BigintContext* ctx, Bigint* base, Bigint* m, Bigint* exponent) {
  Bigint* result = nullptr;
  if (base && m && exponent) {
    BigintContext* tmp = bi_initialize();
    if (!tmp) {
      set_error(ctx, BI_ERR_NO_MEMORY);
    } else {
      tmp->mod_offset = 0;
      if (bi_set_mod(tmp, bi_clone(tmp, m), 0) == 0) {
        Bigint* r = bi_mod_power(tmp, bi_clone(tmp, base), bi_clone(tmp, exponent));
        if (r) result = bi_clone(ctx, r);
        bi_free(tmp, r);
      }
      if (!result)
        set_error(ctx, tmp->error != BI_ERR_NONE ? static_cast<BigintError>(tmp->error)
                                                 : BI_ERR_NO_MEMORY);
      bi_free_mod(tmp, 0);
      bi_terminate(tmp);
    }
  }
  bi_free(ctx, base);
  bi_free(ctx, m);
  bi_free(ctx, exponent);
  return result;
}
