// Tests of the big-integer library: a differential run against Python's
// integers (bigint_vectors.py, fixed seed) over every operation, the reference
// counts with their log lines, the failure results, and allocation failure at
// every step of the RSA-shaped operations.
#include "core/lib/test_hooks.h"
#include "crypto/bigint.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "core/lib/kx_alloc.h"
#include "tests/crypto/tracked_fixture.h"
#include "tests/support/test_support.h"

namespace {

// ---------------------------------------------------------------------------
// Fixture: log lines captured through the host record, tracked blocks counted
// ---------------------------------------------------------------------------

using brv_test::g_lines;

class BigintTest : public brv_test::TrackedTest {
 protected:
  // Ends a context and expects it to go without a leak report.
  void terminate_clean(BigintContext* ctx) {
    // Earlier lines are dropped so that only what bi_terminate logs is judged. front() in the
    // message is evaluated only when the check fails, and then the list is not empty.
    g_lines.clear();
    bi_terminate(ctx);
    EXPECT_TRUE(g_lines.empty()) << g_lines.front();
  }
};

// The integer returned carries one reference. The tests mostly pass it straight into an operation
// that consumes it, so it needs no bi_free of its own.
Bigint* from_hex(BigintContext* ctx, const std::string& hex) {
  // Two digits make a byte, so an odd count gets a zero in front: 10001 becomes 01 00 01.
  std::string even = hex.size() % 2 ? "0" + hex : hex;
  std::vector<std::uint8_t> bytes = brv_test::from_hex(even);
  return bi_import(ctx, bytes.data(), static_cast<int>(bytes.size()));
}

// Limbs are stored lowest first, so they are printed from the top down with eight digits each. A
// missing integer becomes a text that matches no number, which lets a failed operation show up as
// a wrong result and not as a crash.
std::string to_hex(const Bigint* bi) {
  if (!bi) return "(none)";
  std::string out;
  char limb[9];
  for (int i = bi->size - 1; i >= 0; --i) {
    std::snprintf(limb, sizeof limb, "%08x", bi->comps[i]);
    out += limb;
  }
  // Padding zeros are cut so the text compares with Python's form: 0000002a becomes 2a. A string
  // of zeros only has no other digit to find and stays as a single 0.
  std::size_t nz = out.find_first_not_of('0');
  return nz == std::string::npos ? "0" : out.substr(nz);
}

// The top limb must not be zero unless it is the only one. Zero itself keeps one limb, so size is
// never 0.
bool trimmed(const Bigint* bi) {
  return bi->size >= 1 && (bi->size == 1 || bi->comps[bi->size - 1]);
}

// ---------------------------------------------------------------------------
// Differential run against Python
// ---------------------------------------------------------------------------

struct Outcome {
  Bigint* result = nullptr;
  // Only subtraction sets the borrow. -1 stands for not applicable and is also the default of the
  // expected value, so one comparison serves all operations.
  int borrow = -1;
};

TEST_F(BigintTest, MatchesPythonIntegers) {
  const bool cross = brv_test::cross_build();
  const std::string script = brv_test::source_dir() + "/tests/crypto/bigint_vectors.py";
  // The fixed seed gives the same cases on every run. Cross builds ask for a smaller scale.
  brv_test::CommandResult gen = brv_test::run_command(
      {brv_test::python(), script, "--seed", "20240601", "--scale", cross ? "0.3" : "1"});
  ASSERT_EQ(gen.status, 0) << "vector generator failed";

  BigintContext* ctx = bi_initialize();
  ASSERT_NE(ctx, nullptr);
  const int idle_active = ctx->active_count;  // the radix

  std::istringstream lines(gen.out);
  std::string line;
  int cases = 0, failures = 0, powm_cases = 0;
  while (std::getline(lines, line)) {
    if (line.empty()) continue;
    std::istringstream in(line);
    std::string op;
    std::vector<std::string> f;
    in >> op;
    for (std::string w; in >> w;) f.push_back(w);
    Outcome got;
    std::string want;
    int want_borrow = -1;
    if (op == "add") {
      // Both arguments are consumed by the call. If one were not, the count of active integers
      // checked at the end of the round would show it.
      got.result = bi_add(ctx, from_hex(ctx, f[0]), from_hex(ctx, f[1]));
      want = f[2];
    } else if (op == "sub") {
      got.result = bi_subtract(ctx, from_hex(ctx, f[0]), from_hex(ctx, f[1]), &got.borrow);
      want = f[2];
      want_borrow = std::stoi(f[3]);
    } else if (op == "mul") {
      got.result = bi_multiply(ctx, from_hex(ctx, f[0]), from_hex(ctx, f[1]));
      want = f[2];
    } else if (op == "sqr") {
      got.result = bi_square(ctx, from_hex(ctx, f[0]));
      want = f[1];
    } else if (op == "imul") {
      // The multiplier is a single limb and written in hexadecimal like the other fields.
      got.result = bi_int_multiply(ctx, from_hex(ctx, f[0]),
                                   static_cast<bi_comp>(std::stoul(f[1], nullptr, 16)));
      want = f[2];
    } else if (op == "div" || op == "rem") {
      // The last argument picks the result: the quotient for 0, the remainder otherwise.
      got.result = bi_divide(ctx, from_hex(ctx, f[0]), from_hex(ctx, f[1]), op == "rem");
      want = f[2];
    } else if (op == "modrem" || op == "barrett") {
      // For these cases the modulus comes first on the line. It goes into slot 0, and mod_offset
      // then tells bi_barrett which slot to use.
      ASSERT_EQ(bi_set_mod(ctx, from_hex(ctx, f[0]), 0), 0) << line.substr(0, 80);
      ctx->mod_offset = 0;
      Bigint* x = from_hex(ctx, f[1]);
      // The same vectors check plain division and Barrett reduction, which have to agree. The
      // slot's modulus is passed as it is and is still released through bi_free_mod at the end of
      // the round.
      got.result = op == "modrem" ? bi_divide(ctx, x, ctx->bi_mod[0], 1) : bi_barrett(ctx, x);
      want = f[2];
    } else if (op == "powm") {
      // Alternate the prepared-slot form and the one with its own context.
      if (powm_cases++ % 2 == 0) {
        ASSERT_EQ(bi_set_mod(ctx, from_hex(ctx, f[0]), 0), 0);
        ctx->mod_offset = 0;
        got.result = bi_mod_power(ctx, from_hex(ctx, f[1]), from_hex(ctx, f[2]));
      } else {
        // The order of arguments differs from that of the vector: base, modulus, exponent here,
        // but modulus, base, exponent on the line.
        got.result =
            bi_mod_power2(ctx, from_hex(ctx, f[1]), from_hex(ctx, f[0]), from_hex(ctx, f[2]));
      }
      want = f[3];
    } else {
      FAIL() << "unknown vector " << op;
    }
    ++cases;
    // A right value in the wrong shape also counts as a failure: the result must have no zero limb
    // on top, and the borrow must match.
    bool ok = got.result && to_hex(got.result) == want && trimmed(got.result) &&
              got.borrow == want_borrow;
    // Every failure is counted, since the increment comes before the comparison, but only the
    // first five are printed. The check of active integers below shares the counter.
    if (!ok && ++failures <= 5) {
      ADD_FAILURE() << op << " got " << to_hex(got.result).substr(0, 64) << " borrow " << got.borrow
                    << "\n  line: " << line.substr(0, 300);
    }
    bi_free(ctx, got.result);
    bi_free_mod(ctx, 0);
    // Every intermediate value has gone back to the cache.
    if (ctx->active_count != idle_active && ++failures <= 5) {
      ADD_FAILURE() << op << " left " << ctx->active_count - idle_active << " active";
    }
  }
  EXPECT_EQ(failures, 0);
  EXPECT_EQ(ctx->error, BI_ERR_NONE) << bi_error_text(ctx->error);
  if (!cross) {
    // Guards against a generator that ends early with status 0: a run over a handful of lines
    // would otherwise pass. The scaled-down cross run is exempt.
    EXPECT_GE(cases, 10000);
  }
  EXPECT_GT(powm_cases, 0);
  terminate_clean(ctx);
}

// ---------------------------------------------------------------------------
// Import and export, normalisation
// ---------------------------------------------------------------------------

TEST_F(BigintTest, ImportExportKeepsBytesAndLowEnd) {
  BigintContext* ctx = bi_initialize();
  ASSERT_NE(ctx, nullptr);
  struct Case {
    const char* in;
    int out_size;
    const char* out;
  };
  // Limbs have four bytes, so ffffffff just fills one and 0100000000 is the smallest number that
  // needs a second. The output size is independent of the number: zeros fill the front when it is
  // larger, and high bytes are dropped when it is smaller.
  const Case cases[] = {
      {"0000010203", 5, "0000010203"},  // leading zeros come back at full width
      {"0000010203", 2, "0203"},        // a short buffer keeps the low bytes
      {"0102030405060708090a", 12, "00000102030405060708090a"},
      {"", 3, "000000"},  // empty is zero
      {"ffffffff", 4, "ffffffff"},
      {"0100000000", 5, "0100000000"},
  };
  for (const Case& c : cases) {
    std::vector<std::uint8_t> in = brv_test::from_hex(c.in);
    Bigint* bi = bi_import(ctx, in.data(), static_cast<int>(in.size()));
    ASSERT_NE(bi, nullptr);
    EXPECT_TRUE(trimmed(bi)) << c.in;
    // The filler is not zero, so a padding byte that the export failed to write would show up as
    // ee.
    std::vector<std::uint8_t> out(static_cast<std::size_t>(c.out_size), 0xEE);
    bi_export(ctx, bi, out.data(), c.out_size);
    EXPECT_EQ(brv_test::to_hex(out.data(), out.size()), c.out) << c.in;
  }
  // Only the radix is left, which means that bi_export released each integer it was given.
  EXPECT_EQ(ctx->active_count, 1);
  terminate_clean(ctx);
}

TEST_F(BigintTest, SetModNormalisesByTopLimb) {
  BigintContext* ctx = bi_initialize();
  ASSERT_NE(ctx, nullptr);
  struct Case {
    const char* m;
    bi_comp d;
  };
  // The factors equal 2^32 divided by the top limb plus one, rounded down. ffffffff and 80000000
  // give 1, 7fffffff gives 2, and a top limb of 1 gives 80000000.
  const Case cases[] = {{"ffffffff12345678", 1},
                        {"80000000ffffffff", 1},
                        {"7fffffff00000001", 2},
                        {"0000000100000000", 0x80000000u}};
  for (const Case& c : cases) {
    ASSERT_EQ(bi_set_mod(ctx, from_hex(ctx, c.m), 0), 0);
    // The expected product is worked out from a second import of the modulus and owes nothing to
    // the slot being tested.
    Bigint* want = bi_int_multiply(ctx, from_hex(ctx, c.m), c.d);
    EXPECT_EQ(to_hex(ctx->bi_normalised_mod[0]), to_hex(want)) << c.m;
    // The purpose of the factor is to bring a 1 into the highest bit of the top limb.
    EXPECT_EQ(ctx->bi_normalised_mod[0]->comps[ctx->bi_normalised_mod[0]->size - 1] >> 31, 1u);
    // mu * m <= b^4 < (mu + 1) * m
    Bigint* low = bi_multiply(ctx, bi_copy(ctx->bi_mu[0]), bi_copy(ctx->bi_mod[0]));
    // low is needed again below, so the addition works on a clone of it and not on the same
    // integer.
    Bigint* high = bi_add(ctx, bi_clone(ctx, low), bi_copy(ctx->bi_mod[0]));
    // A 1 followed by sixteen zero bytes is 2^128, the fourth power of the limb base 2^32. The
    // moduli here have two limbs.
    const std::uint8_t b4[] = {1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0};
    Bigint* power = bi_import(ctx, b4, sizeof b4);
    // Together the two comparisons pin mu exactly: it is b^4 divided by m, rounded down, and a
    // value one too large or too small fails one of them.
    EXPECT_LE(bi_compare(low, power), 0) << c.m;
    EXPECT_GT(bi_compare(high, power), 0) << c.m;
    for (Bigint* b : {want, low, high, power}) bi_free(ctx, b);
    bi_free_mod(ctx, 0);
  }
  EXPECT_EQ(ctx->active_count, 1);
  terminate_clean(ctx);
}

// ---------------------------------------------------------------------------
// Reference counts
// ---------------------------------------------------------------------------

TEST_F(BigintTest, DoubleFreeIsLoggedAndDoesNotCorruptTheCache) {
  BigintContext* ctx = bi_initialize();
  ASSERT_NE(ctx, nullptr);
  Bigint* x = int_to_bi(ctx, 5);
  bi_free(ctx, x);
  g_lines.clear();
  // By now the integer is already on the free list. The second release must only be logged; linked
  // in twice, the same integer would be handed out to both requests below.
  bi_free(ctx, x);
  ASSERT_EQ(g_lines.size(), 1u);
  EXPECT_EQ(g_lines[0], "3 bi_free: double-free 0");
  // The released integer is on the free list once: two new integers differ.
  Bigint* a = int_to_bi(ctx, 1);
  Bigint* b = int_to_bi(ctx, 2);
  EXPECT_NE(a, b);
  EXPECT_EQ(to_hex(a), "1");
  EXPECT_EQ(to_hex(b), "2");
  // The radix, a and b. A second release that lowered the count again would give 2 here.
  EXPECT_EQ(ctx->active_count, 3);
  bi_free(ctx, a);
  bi_free(ctx, b);
  terminate_clean(ctx);
}

TEST_F(BigintTest, TerminateWithActiveIntegersReportsAndKeepsTheContext) {
  BigintContext* ctx = bi_initialize();
  ASSERT_NE(ctx, nullptr);
  Bigint* x = int_to_bi(ctx, 7);
  // One of the two references is given back, so the integer stays active. The report counts
  // integers and not references, and leaves the radix out: 2 for x and y.
  Bigint* y = bi_copy(int_to_bi(ctx, 8));  // two references
  bi_free(ctx, y);
  g_lines.clear();
  bi_terminate(ctx);
  ASSERT_EQ(g_lines.size(), 1u);
  EXPECT_EQ(g_lines[0], "3 bi_terminate: memory leak - 2 active");
  // Still usable: release the stragglers and end it properly.
  EXPECT_EQ(to_hex(x), "7");
  // Each of the two has one reference left, so a single release apiece is enough.
  bi_free(ctx, x);
  bi_free(ctx, y);
  terminate_clean(ctx);
}

TEST_F(BigintTest, PermanentValuesSurviveConsumingOperations) {
  BigintContext* ctx = bi_initialize();
  ASSERT_NE(ctx, nullptr);
  Bigint* p = from_hex(ctx, "123456789abcdef0fedcba9876543210");
  bi_permanent(p);
  const std::string value = to_hex(p);
  // p is passed to four consuming operations without bi_copy, which only a permanent integer
  // allows. The steps are 2p, 3p, 2p and finally 2p / p = 2, so a changed p would spoil the
  // result.
  Bigint* r = bi_multiply(ctx, p, int_to_bi(ctx, 2));
  r = bi_add(ctx, r, p);
  r = bi_subtract(ctx, r, p, nullptr);
  r = bi_divide(ctx, r, p, 0);
  EXPECT_EQ(to_hex(r), "2");
  bi_free(ctx, r);
  // In-place operations given a permanent first argument work on a copy.
  Bigint* s = bi_add(ctx, p, int_to_bi(ctx, 1));
  EXPECT_EQ(to_hex(s), "123456789abcdef0fedcba9876543211");
  bi_free(ctx, s);
  // Releasing a permanent integer does nothing, however often, and is not logged as a double free.
  // The count stays at 2, the radix and p.
  bi_free(ctx, p);
  bi_free(ctx, p);
  EXPECT_EQ(to_hex(p), value);
  EXPECT_EQ(ctx->active_count, 2);
  EXPECT_TRUE(g_lines.empty());

  // A shared integer given to an in-place operation keeps its value for the
  // other holder.
  bi_depermanent(p);
  Bigint* t = bi_add(ctx, bi_copy(p), int_to_bi(ctx, 1));
  EXPECT_EQ(to_hex(p), value);
  EXPECT_EQ(to_hex(t), "123456789abcdef0fedcba9876543211");
  bi_free(ctx, t);
  bi_free(ctx, p);
  terminate_clean(ctx);
}

TEST_F(BigintTest, PermanentMarkMisuseIsLogged) {
  BigintContext* ctx = bi_initialize();
  ASSERT_NE(ctx, nullptr);
  Bigint* x = bi_copy(int_to_bi(ctx, 3));
  bi_permanent(x);    // two references: refused
  bi_depermanent(x);  // not permanent: refused
  EXPECT_EQ(g_lines, (std::vector<std::string>{"3 bi_permanent: refs was not 1",
                                               "3 bi_depermanent: bigint was not permanent 0"}));
  // Both refused calls left the count of references as it was, so two ordinary releases follow.
  EXPECT_EQ(x->refs, 2);
  bi_free(ctx, x);
  bi_free(ctx, x);

  // An integer on the free list that someone still references is not reused.
  Bigint* y = int_to_bi(ctx, 4);
  bi_free(ctx, y);
  y->refs = 1;  // a stale holder's reference
  g_lines.clear();
  // The request finds y on the list, sees the reference and logs it. y is taken off the list but
  // not handed out, so z is a different integer.
  Bigint* z = int_to_bi(ctx, 5);
  EXPECT_NE(z, y);
  EXPECT_EQ(g_lines, std::vector<std::string>{"3 bi_alloc: refs is 1"});
  bi_free(ctx, z);
  // The limbs go first, as their address is stored in the structure freed on the next line.
  KX_free(y->comps);  // off every list now: give it back by hand
  KX_free(y);
  terminate_clean(ctx);
}

// ---------------------------------------------------------------------------
// Failure results
// ---------------------------------------------------------------------------

TEST_F(BigintTest, RefusedOperationsFailCleanly) {
  // Each case runs in a context of its own, so the expected error cannot come from an earlier one.
  // BI_ERR_NONE marks refusals that are reported only through the return value, such as a slot out
  // of range or a missing argument.
  struct Case {
    const char* name;
    BigintError error;
    bool (*run)(BigintContext* ctx);  // true when the operation reported failure
  };
  static const Case cases[] = {
      {"divide by zero", BI_ERR_DIVIDE_ZERO,
       [](BigintContext* c) { return !bi_divide(c, int_to_bi(c, 9), int_to_bi(c, 0), 0); }},
      {"remainder by zero", BI_ERR_DIVIDE_ZERO,
       [](BigintContext* c) { return !bi_divide(c, int_to_bi(c, 9), int_to_bi(c, 0), 1); }},
      {"zero modulus", BI_ERR_DIVIDE_ZERO,
       [](BigintContext* c) { return bi_set_mod(c, int_to_bi(c, 0), 0) == -1 && !c->bi_mod[0]; }},
      {"slot out of range", BI_ERR_NONE,
       [](BigintContext* c) { return bi_set_mod(c, int_to_bi(c, 7), 3) == -1; }},
      {"reduction without modulus", BI_ERR_NO_MODULUS,
       [](BigintContext* c) { return !bi_barrett(c, int_to_bi(c, 9)); }},
      {"power without modulus", BI_ERR_NO_MODULUS,
       [](BigintContext* c) { return !bi_mod_power(c, int_to_bi(c, 2), int_to_bi(c, 3)); }},
      {"power2 with zero modulus", BI_ERR_DIVIDE_ZERO,
       [](BigintContext* c) {
         return !bi_mod_power2(c, int_to_bi(c, 2), int_to_bi(c, 0), int_to_bi(c, 3));
       }},
      {"product over the size limit", BI_ERR_TOO_LARGE,
       [](BigintContext* c) {
         // Each factor has 20000 limbs and can be imported, while their product would need up to
         // 40000.
         std::vector<std::uint8_t> big(4 * 20000, 0xAB);
         Bigint* a = bi_import(c, big.data(), static_cast<int>(big.size()));
         // A failed import must not pass for the expected refusal, so a is tested first. bi_copy
         // supplies the second reference, because the product consumes both arguments.
         return a && !bi_multiply(c, a, bi_copy(a));
       }},
      {"import over the size limit", BI_ERR_TOO_LARGE,
       [](BigintContext* c) {
         // One byte more than the largest number of full limbs, with nonzero bytes throughout, so
         // one limb too many is needed.
         std::vector<std::uint8_t> big(4 * BI_MAX_COMPS + 1, 0x01);
         return !bi_import(c, big.data(), static_cast<int>(big.size()));
       }},
      {"none given to consuming operations", BI_ERR_NONE,
       [](BigintContext* c) {
         // A missing argument makes the operation fail without a crash, which lets calls be nested
         // without a check at each level. The argument that is present must still be released, as
         // the count below verifies.
         return !bi_add(c, nullptr, int_to_bi(c, 1)) && !bi_multiply(c, int_to_bi(c, 1), nullptr) &&
                !bi_mod_power2(c, int_to_bi(c, 1), nullptr, int_to_bi(c, 1)) &&
                bi_set_mod(c, nullptr, 0) == -1;
       }},
  };
  for (const Case& c : cases) {
    BigintContext* ctx = bi_initialize();
    ASSERT_NE(ctx, nullptr);
    EXPECT_TRUE(c.run(ctx)) << c.name;
    EXPECT_EQ(ctx->error, c.error) << c.name;
    // Only the radix may be left: an operation that refuses still consumes what it was given.
    EXPECT_EQ(ctx->active_count, 1) << c.name << ": consumed arguments not released";
    terminate_clean(ctx);
  }
  // Zero-padded input longer than the limit is still a small number.
  BigintContext* ctx = bi_initialize();
  ASSERT_NE(ctx, nullptr);
  // The limit applies to the value and not to the bytes supplied, so leading zeros must be dropped
  // before the size is judged.
  std::vector<std::uint8_t> padded(4 * BI_MAX_COMPS + 100, 0);
  padded.back() = 0x2A;
  Bigint* v = bi_import(ctx, padded.data(), static_cast<int>(padded.size()));
  EXPECT_EQ(to_hex(v), "2a");
  bi_free(ctx, v);
  terminate_clean(ctx);
}

// ---------------------------------------------------------------------------
// Allocation failure at every step
// ---------------------------------------------------------------------------

// 2048 bits, top limb of all ones.
std::string modulus_2048() {
  std::string hex = "ffffffff";
  while (hex.size() < 512) hex += "3b9a1c5d2e8f4a6b7c0d1e2f30415263";
  // The loop overshoots to 520 digits. Cutting to 511 and adding a 9 gives 512 digits, which is
  // 2048 bits, and makes the modulus odd.
  hex.resize(511);
  return hex + "9";
}

// The shape of an RSA encryption: a key context with its modulus and a
// permanent exponent, one exponentiation, export, cache cleared, key released.
std::string rsa_shaped(bool* failed) {
  BigintContext* ctx = bi_initialize();
  // The comma expression first sets the flag and then returns an empty string.
  if (!ctx) return *failed = true, "";
  std::string out;
  if (bi_set_mod(ctx, from_hex(ctx, modulus_2048()), 0) == 0) {
    // When the allocation fails here, e is null and still goes through the calls below, as it
    // would in a caller that checks only the final result.
    Bigint* e = from_hex(ctx, "10001");
    // The exponentiation would otherwise consume the exponent. It has to live until the explicit
    // release further down.
    bi_permanent(e);
    ctx->mod_offset = 0;
    std::string msg(2 * 255, 'c');
    // The message is 00 02 followed by 255 bytes of cc. As a number it starts with 02 and is
    // therefore below the modulus, which starts with ff.
    Bigint* c = bi_mod_power(ctx, from_hex(ctx, "0002" + msg), e);
    if (c) {
      std::uint8_t block[256];
      bi_export(ctx, c, block, sizeof block);
      out = brv_test::to_hex(block, sizeof block);
    }
    bi_clear_cache(ctx);
    // The mark has to go before the release, since bi_free leaves permanent integers alone.
    bi_depermanent(e);
    bi_free(ctx, e);
  }
  *failed = ctx->error != BI_ERR_NONE;
  if (*failed) {
    // Running out of memory is the only failure these scenarios can have; any other error would
    // mean that a missing integer was misread as something else.
    EXPECT_EQ(ctx->error, BI_ERR_NO_MEMORY);
  }
  // Also called when setting the modulus failed, so it has to cope with a slot that was never
  // filled.
  bi_free_mod(ctx, 0);
  bi_terminate(ctx);
  return out;
}

// A signature-check shape: bi_mod_power2 with a long exponent (window table of
// several entries), then the arithmetic that grows integers in place.
std::string power2_and_arithmetic(bool* failed) {
  BigintContext* ctx = bi_initialize();
  if (!ctx) return *failed = true, "";
  Bigint* r = bi_mod_power2(ctx, from_hex(ctx, "1234567890abcdef1234567890abcdef"),
                            from_hex(ctx, modulus_2048().substr(0, 256)),
                            from_hex(ctx, "fedcba987654321fedcba987654321fedcba98765431"));
  Bigint* ones = from_hex(ctx, std::string(200, 'f'));
  r = bi_add(ctx, r, bi_copy(ones));  // carries into a new limb
  r = bi_square(ctx, r);
  r = bi_subtract(ctx, r, int_to_bi(ctx, 12345), nullptr);
  // Both operands are needed again for the remainder, so the quotient gets extra references. The
  // next division takes the last ones, which is why r and ones are not freed here.
  Bigint* q = bi_divide(ctx, bi_copy(r), bi_copy(ones), 0);
  Bigint* rem = bi_divide(ctx, r, ones, 1);
  // After a failed allocation these can be null, and to_hex then supplies its placeholder text.
  std::string out = to_hex(q) + "/" + to_hex(rem);
  bi_free(ctx, q);
  bi_free(ctx, rem);
  *failed = ctx->error != BI_ERR_NONE;
  if (*failed) {
    EXPECT_EQ(ctx->error, BI_ERR_NO_MEMORY);
  }
  bi_terminate(ctx);
  return out;
}

TEST_F(BigintTest, AllocationFailureAtEveryStepFailsCleanly) {
  using Scenario = std::string (*)(bool* failed);
  const std::pair<const char*, Scenario> scenarios[] = {{"rsa", rsa_shaped},
                                                        {"power2", power2_and_arithmetic}};
  for (const auto& [name, run] : scenarios) {
    bool failed = false;
    // A run with nothing armed gives the result that an undisturbed run must reproduce at the end
    // of the count.
    const std::string reference = run(&failed);
    ASSERT_FALSE(failed) << name;
    ASSERT_FALSE(reference.empty()) << name;
    for (bool and_after : {false, true}) {
      // Declared outside the loop because its final value is checked after it.
      int n = 1;
      for (;; ++n) {
        ASSERT_LT(n, 2000) << name << ": never completed";
        g_lines.clear();
        KX_alloc_test_fail_nth(n, and_after);
        failed = false;
        std::string got = run(&failed);
        const long injected = KX_alloc_test_injected();
        KX_alloc_test_fail_nth(0, false);
        // Failures must unwind quietly: a double free or a leak report from bi_terminate would
        // leave a line here.
        EXPECT_TRUE(g_lines.empty()) << name << " N=" << n << ": " << g_lines.front();
        ASSERT_EQ(KX_alloc_test_live_blocks(), baseline_) << name << " N=" << n << " leaked";
        if (injected == 0) {
          EXPECT_FALSE(failed) << name;
          // The count ends at the first n beyond the last allocation. That run has to match the
          // reference, so the failed runs before it left nothing behind that changes a result.
          EXPECT_EQ(got, reference) << name;
          break;
        }
        // An allocation that failed must show in the context's error, even if the operation went
        // on to produce some text.
        EXPECT_TRUE(failed) << name << " N=" << n << ": failure not reported";
      }
      // Shows that the loop really injected failures. With a hook that did nothing it would end at
      // n = 1 and prove nothing.
      EXPECT_GT(n, 10) << name << ": the operation should take several allocations";
    }
  }
}

// ---------------------------------------------------------------------------
// Limbs are wiped before they go back to the allocator
// ---------------------------------------------------------------------------

// Blocks being watched, with their sizes, and for each release of one of them
// whether it was all zero by then.
std::vector<std::pair<const void*, std::size_t>> g_watch;
std::vector<std::pair<const void*, bool>> g_released;

// Looks at a block as it is being released, while its bytes can still be read. Blocks that are not
// watched leave no entry.
void release_probe(const void* block) {
  for (const auto& [p, size] : g_watch) {
    if (p != block) continue;
    const auto* b = static_cast<const std::uint8_t*>(block);
    bool zero = true;
    for (std::size_t i = 0; i < size; ++i) zero = zero && b[i] == 0;
    g_released.emplace_back(block, zero);
  }
}

void watch_limbs(const Bigint* bi) {
  // The full capacity is watched and not just the current size, because limbs above size may still
  // hold digits of an earlier, longer value.
  g_watch.emplace_back(bi->comps, static_cast<std::size_t>(bi->max_comps) * sizeof(bi_comp));
}

// The padded pre-master secret of an RSA encryption passes through the limbs
// of the key's context: neither a limb array that grows nor the cache cleared
// after the operation may leave a copy of it in freed memory.
TEST_F(BigintTest, LimbArraysAreWipedWhenFreed) {
  KX_alloc_test_set_release_probe(release_probe);
  BigintContext* ctx = bi_initialize();
  ASSERT_NE(ctx, nullptr);

  // Growing: a secret of 8 limbs plus a number of 64 limbs.
  Bigint* x = from_hex(ctx, std::string(64, '5'));
  g_watch.clear();
  g_released.clear();
  watch_limbs(x);
  // Kept before the addition, since growing replaces comps with a new array.
  const void* old_limbs = x->comps;
  // The second number has 512 digits, so 64 limbs, and the eight limbs of x cannot hold the sum.
  x = bi_add(ctx, x, from_hex(ctx, "1" + std::string(511, '0')));
  ASSERT_NE(x, nullptr);
  // Exactly one watched release is expected: the old array, all zero when it went.
  EXPECT_EQ(g_released, (std::vector<std::pair<const void*, bool>>{{old_limbs, true}}))
      << "the old limbs of a grown integer did not go back wiped";
  bi_free(ctx, x);
  // Empties the cache so that integers from the first half are not counted in the second.
  bi_clear_cache(ctx);

  // The shape of RSA_encrypt: import the block, exponentiate, export, clear.
  ASSERT_EQ(bi_set_mod(ctx, from_hex(ctx, modulus_2048()), 0), 0);
  ctx->mod_offset = 0;
  Bigint* c = bi_mod_power(ctx, from_hex(ctx, "0002" + std::string(2 * 254, '7')),
                           int_to_bi(ctx, 65537));
  ASSERT_NE(c, nullptr);
  std::uint8_t block[256];
  bi_export(ctx, c, block, sizeof block);
  // Watching starts only after the export, when the result has gone back to the cache along with
  // the intermediate values.
  g_watch.clear();
  g_released.clear();
  for (const Bigint* bi = ctx->free_list; bi; bi = bi->next) watch_limbs(bi);
  // An empty cache would make the comparisons below pass without having tested anything.
  ASSERT_GT(g_watch.size(), 3u);
  bi_clear_cache(ctx);
  std::size_t wiped = 0;
  for (const auto& [p, zero] : g_released) wiped += zero;
  // Each cached array has to be released once. The second check then asks that all of them were
  // zero by that time.
  EXPECT_EQ(g_released.size(), g_watch.size());
  EXPECT_EQ(wiped, g_watch.size()) << "limb arrays of the cache freed unwiped";

  // The probe is removed before the remaining releases. The watched addresses are no longer valid,
  // and a later block could be given one of them.
  KX_alloc_test_set_release_probe(nullptr);
  g_watch.clear();
  bi_free_mod(ctx, 0);
  terminate_clean(ctx);
}

}  // namespace
