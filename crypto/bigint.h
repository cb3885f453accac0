// Unsigned multi-precision integers for the RSA public-key operations of the
// TLS client: big-endian import and export, the four basic operations, Barrett
// reduction against a prepared modulus and sliding-window exponentiation.
//
// Every integer belongs to a context that caches released integers and counts
// those in use. Ownership follows one rule: an integer handed to an operation is
// consumed (one reference released) unless the operation is documented as only
// reading it; a result is a new reference owned by the caller. bi_copy adds a
// reference; a permanent integer (moduli, mu values, a key's exponent) is never
// released by a consuming operation.
//
// Failure: when memory runs out (or an operation is asked for something it
// cannot represent) the operation releases what it consumed and returns none;
// the context keeps the first cause in `error`. Every consuming operation
// accepts none for an argument and then fails the same way, so a chain of calls
// can be checked once at its end.
#pragma once

#include <cstdint>

// Limbs are 32-bit words, least significant first; the radix is 2^32.
using bi_comp = std::uint32_t;
using bi_long_comp = std::uint64_t;

// Reference count of a permanent integer.
inline constexpr std::int32_t BI_PERMANENT = 0x7fff55aa;
// Sizes are 16-bit, so an integer has at most this many limbs.
inline constexpr int BI_MAX_COMPS = 32767;
// Modulus slots of a context; this system only ever uses slot 0.
inline constexpr int BI_MOD_SLOTS = 3;

struct Bigint {
  Bigint* next;            // next on the context's free list; none while in use
  std::int16_t size;       // limbs in use, at least 1
  std::int16_t max_comps;  // limbs allocated
  std::int32_t refs;       // reference count, or BI_PERMANENT
  bi_comp* comps;          // the limbs, a separate block
};

// First cause of a failure inside a context.
enum BigintError : std::uint8_t {
  BI_ERR_NONE = 0,
  BI_ERR_NO_MEMORY = 1,    // the tracked allocator had no memory
  BI_ERR_TOO_LARGE = 2,    // a result would need more than BI_MAX_COMPS limbs
  BI_ERR_DIVIDE_ZERO = 3,  // a zero divisor or modulus
  BI_ERR_NO_MODULUS = 4,   // reduction with an empty modulus slot
};

struct BigintContext {
  Bigint* free_list;                        // released integers, kept with their limbs
  Bigint* bi_radix;                         // permanent 2^32 (limbs 0, 1)
  Bigint* bi_mod[BI_MOD_SLOTS];             // modulus m per slot (permanent)
  Bigint* bi_mu[BI_MOD_SLOTS];              // floor(b^2k / m) per slot (permanent)
  Bigint* bi_normalised_mod[BI_MOD_SLOTS];  // m * d per slot (permanent)
  Bigint** g;                               // window table of a running exponentiation
  int window;                               // entries in g
  std::int32_t active_count;                // integers handed out and not released
  std::int32_t free_count;                  // integers on the free list
  std::uint8_t mod_offset;                  // slot that reduction uses (0..2)
  std::uint8_t error;                       // BigintError: first failure, sticky
};

// Text of a BigintError, for log lines.
[[nodiscard]] const char* bi_error_text(int error);

// ---------------------------------------------------------------------------
// Context and references
// ---------------------------------------------------------------------------

// A new context holding its radix; none when memory runs out.
[[nodiscard]] BigintContext* bi_initialize();

// Releases the radix; when integers are still active, logs
// "bi_terminate: memory leak - %d active" and keeps the context (and its cache)
// allocated; otherwise frees the cache and the context. None is ignored.
void bi_terminate(BigintContext* ctx);

// Frees every cached integer on the free list.
void bi_clear_cache(BigintContext* ctx);

// One more reference (none for a permanent integer); returns the same integer.
Bigint* bi_copy(Bigint* bi);

// Marks an integer permanent; its count must be 1, else
// "bi_permanent: refs was not 1" is logged and nothing changes.
void bi_permanent(Bigint* bi);

// Count back to 1; it must be permanent, else
// "bi_depermanent: bigint was not permanent 0" is logged.
void bi_depermanent(Bigint* bi);

// Releases one reference. Releasing an integer that is already released is
// logged as "bi_free: double-free %d" (with the active count that release
// would leave) and changes nothing else. None is ignored.
void bi_free(BigintContext* ctx, Bigint* bi);

// ---------------------------------------------------------------------------
// Values
// ---------------------------------------------------------------------------

[[nodiscard]] Bigint* int_to_bi(BigintContext* ctx, bi_comp value);
// A new integer with the limbs of bi, which is only read (it may belong to
// another context).
[[nodiscard]] Bigint* bi_clone(BigintContext* ctx, const Bigint* bi);

// Integer from big-endian bytes; an empty string gives zero.
[[nodiscard]] Bigint* bi_import(BigintContext* ctx, const std::uint8_t* data, int size);
// Writes bi big-endian into the size bytes of data, zero-filled in front; bytes
// that do not fit are left out (the least significant ones are kept). bi is
// consumed. With none for bi the buffer is only zeroed.
void bi_export(BigintContext* ctx, Bigint* bi, std::uint8_t* data, int size);

// 1 when a > b, -1 when a < b, 0 when equal. Reads both.
[[nodiscard]] int bi_compare(const Bigint* a, const Bigint* b);

// ---------------------------------------------------------------------------
// Arithmetic (a result is always trimmed: no zero limb above the lowest)
// ---------------------------------------------------------------------------

// a + b; b consumed, a updated in place and returned.
[[nodiscard]] Bigint* bi_add(BigintContext* ctx, Bigint* a, Bigint* b);
// a - b over a's size (modulo 2^(32 * size of a)); b consumed, a updated in
// place and returned. *borrow (when given) is 1 when a was smaller than b.
[[nodiscard]] Bigint* bi_subtract(BigintContext* ctx, Bigint* a, Bigint* b, int* borrow);
// a * factor; a consumed.
[[nodiscard]] Bigint* bi_int_multiply(BigintContext* ctx, Bigint* a, bi_comp factor);
// a * b; both consumed.
[[nodiscard]] Bigint* bi_multiply(BigintContext* ctx, Bigint* a, Bigint* b);
// a * a; consumed.
[[nodiscard]] Bigint* bi_square(BigintContext* ctx, Bigint* a);
// Quotient of u / v, or the remainder when is_mod is non-zero; both consumed.
// In remainder mode a v that is the current slot's modulus uses the slot's
// prepared normalised modulus.
[[nodiscard]] Bigint* bi_divide(BigintContext* ctx, Bigint* u, Bigint* v, int is_mod);

// ---------------------------------------------------------------------------
// Modular arithmetic
// ---------------------------------------------------------------------------

// Prepares slot `slot` for reduction by m (non-zero), which is taken over and
// made permanent, with its mu and normalised modulus. A slot in use is
// released first. 0 on success; -1 on failure, when m is released and the
// slot left empty.
[[nodiscard]] int bi_set_mod(BigintContext* ctx, Bigint* m, int slot);
// Releases the slot's modulus, mu and normalised modulus.
void bi_free_mod(BigintContext* ctx, int slot);

// x modulo the current slot's modulus (Barrett); x consumed.
[[nodiscard]] Bigint* bi_barrett(BigintContext* ctx, Bigint* x);
// base^exponent modulo the current slot's modulus; both consumed. An odd
// modulus is served by Montgomery multiplication, whose steps do not depend
// on the value of a base below the modulus.
[[nodiscard]] Bigint* bi_mod_power(BigintContext* ctx, Bigint* base, Bigint* exponent);
// base^exponent modulo m in a temporary context of its own, so the slots of ctx
// stay untouched; all three consumed, the result belongs to ctx.
[[nodiscard]] Bigint* bi_mod_power2(BigintContext* ctx, Bigint* base, Bigint* m, Bigint* exponent);
