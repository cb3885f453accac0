// Speed of our RSA-2048 public operation, AES-128-CBC decryption (through the
// record layer, as incoming records are opened) and SHA-256, next to the
// reference libraries of this machine: OpenSSL with AES-NI and the SHA
// extensions masked off (the panel has neither), mbedTLS and BearSSL. Every
// operation runs in rounds that alternate our side and each reference in this
// one process (A B A B ...), so a change of the machine's load falls on both
// sides of a ratio; each ratio is printed as the median over the rounds with
// its minimum and maximum, beside each side's rate and CPU share.
//
// OpenSSL reads its capability mask when the library loads, so the program
// re-executes itself once with OPENSSL_ia32cap set. mbedTLS and BearSSL are
// loaded at run time (Debian's libmbedcrypto and libbearssl); a missing one
// is reported and left out. mbedTLS picks AES-NI by itself where the CPU has
// it, with no way to mask it, so its AES figures on x86 are hardware ones.
//
// The program needs nothing but the C++ library and libdl, so that it also
// builds with the ARM cross compiler against the cross-built module library
// and runs under qemu-arm next to Debian's armhf mbedTLS and BearSSL.
//
//   crypto_bench [--rounds=N] [--sample-ms=M] [--filter=SUBSTRING]
//   BRV_BENCH_MASK=... overrides the mask (default masks AES-NI, PCLMULQDQ
//   and the SHA extensions).
#include <dlfcn.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <type_traits>
#include <vector>

#include "crypto/bigint.h"
#include "crypto/hq_acm_tls.h"
#include "crypto/hq_crypto.h"
#include "crypto/hq_tls_record.h"
#include "crypto/rsa.h"
#include "crypto/sha256.h"

#if defined(BRV_HAVE_OPENSSL)
// The few EVP calls used, declared here: OpenSSL's headers define ASN.1 names
// that clash with our own DER reader's.
extern "C" {
struct evp_cipher_ctx_st;
struct evp_cipher_st;
struct evp_md_ctx_st;
struct evp_md_st;
struct engine_st;
using EVP_CIPHER_CTX = evp_cipher_ctx_st;
using EVP_CIPHER = evp_cipher_st;
using EVP_MD_CTX = evp_md_ctx_st;
using EVP_MD = evp_md_st;
EVP_CIPHER_CTX* EVP_CIPHER_CTX_new();
void EVP_CIPHER_CTX_free(EVP_CIPHER_CTX* ctx);
const EVP_CIPHER* EVP_aes_128_cbc();
int EVP_DecryptInit_ex(EVP_CIPHER_CTX* ctx, const EVP_CIPHER* type, engine_st* impl,
                       const unsigned char* key, const unsigned char* iv);
int EVP_CIPHER_CTX_set_padding(EVP_CIPHER_CTX* ctx, int pad);
int EVP_DecryptUpdate(EVP_CIPHER_CTX* ctx, unsigned char* out, int* outl, const unsigned char* in,
                      int inl);
EVP_MD_CTX* EVP_MD_CTX_new();
void EVP_MD_CTX_free(EVP_MD_CTX* ctx);
const EVP_MD* EVP_sha256();
int EVP_DigestInit_ex(EVP_MD_CTX* ctx, const EVP_MD* type, engine_st* impl);
int EVP_DigestUpdate(EVP_MD_CTX* ctx, const void* d, std::size_t cnt);
int EVP_DigestFinal_ex(EVP_MD_CTX* ctx, unsigned char* md, unsigned int* s);
}
#endif
#if __has_include(<mbedtls/aes.h>)
#include <mbedtls/aes.h>
#include <mbedtls/rsa.h>
#include <mbedtls/sha256.h>
#define BRV_HAVE_MBEDTLS_HEADERS 1
#endif
#if __has_include(<bearssl.h>)
#include <bearssl.h>
#define BRV_HAVE_BEARSSL_HEADERS 1
#endif

namespace {

// Keeps the compiler from dropping work whose result nobody reads.
inline void keep(const void* p) { asm volatile("" : : "r"(p) : "memory"); }

constexpr const char* kMaskedEnv = "BRV_BENCH_MASKED";
constexpr const char* kDefaultMask = "~0x200000200000000:~0x20000000";

// A 2048-bit RSA modulus (public exponent 65537).
constexpr const char* kModulusHex =
    "8E792E074CFF70AAA844EA331D3DCC706111B93289F14D204EAC65B3291E2F4C"
    "1F6801D299CB9529B971FE137429325C4FD1D4C61C715C9ABC794AE19CCA9132"
    "7EDA20DC5BABCFC0FC72376CFF937DB084AEEC98F2FA3956A6279C8811D0772F"
    "B51A73E3C173B8652248127E50222893345FE8D7C495037D13F3789C00333F2B"
    "E31C987B2B9A5B129A8D23318DEBE792D704259A40405D66422F6AFBF05142FD"
    "A02DF35D33266FE46263EFAB256AF0924630F8B19DC2E6BBAE5A52FA178DBA8D"
    "02046ED5EE7BA1B9002FF61F4D5015BB296852BE197C9619441FC4B24427B94A"
    "39FDE61A779CD539CA3EE992C949AF6D2F09BC5042986F21B32E6D330DA5CD5B";
const std::uint8_t kExponent[] = {0x01, 0x00, 0x01};

std::vector<std::uint8_t> from_hex(const char* hex) {
  std::vector<std::uint8_t> out;
  for (const char* p = hex; p[0] && p[1]; p += 2) {
    out.push_back(static_cast<std::uint8_t>(std::stoi(std::string(p, 2), nullptr, 16)));
  }
  return out;
}

std::vector<std::uint8_t> test_data(std::size_t n) {
  std::vector<std::uint8_t> v(n);
  hq_encr_get_random_string(v.data(), static_cast<int>(n));
  return v;
}

// A message below the modulus, as PKCS#1 padding makes it.
std::vector<std::uint8_t> rsa_message() {
  std::vector<std::uint8_t> m = test_data(256);
  m[0] = 0x00;
  m[1] = 0x02;
  return m;
}

double now(clockid_t clock) {
  timespec ts{};
  clock_gettime(clock, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

// One side of a comparison: a prepared operation on `bytes` bytes (0 for a
// whole operation such as RSA), called once per step.
struct Side {
  std::string name;
  std::function<void()> step;
};

struct Sample {
  double rate;       // steps (or bytes) per CPU second
  double cpu_share;  // CPU time over wall time of the sample
};

// Runs the step for about sample_ms of CPU time.
Sample measure(const Side& side, double bytes, double sample_ms) {
  side.step();  // warm caches and lazy set-up
  const double cpu0 = now(CLOCK_PROCESS_CPUTIME_ID);
  const double wall0 = now(CLOCK_MONOTONIC);
  long steps = 0;
  double cpu = 0;
  do {
    for (int i = 0; i < 8; ++i) side.step();
    steps += 8;
    cpu = now(CLOCK_PROCESS_CPUTIME_ID) - cpu0;
  } while (cpu < sample_ms * 1e-3);
  const double wall = now(CLOCK_MONOTONIC) - wall0;
  const double units = bytes > 0 ? bytes * static_cast<double>(steps) : static_cast<double>(steps);
  return {units / cpu, wall > 0 ? cpu / wall : 0};
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  const std::size_t n = v.size();
  return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

struct Options {
  int rounds = 7;
  double sample_ms = 100;
  std::string filter;
};

// Our side against each reference, in alternating rounds; prints one line per
// reference.
void compare(const Options& opt, const std::string& op, double bytes, const Side& ours,
             const std::vector<Side>& refs) {
  if (!opt.filter.empty() && op.find(opt.filter) == std::string::npos) return;
  const char* unit = bytes > 0 ? "MB/s" : "op/s";
  const double scale = bytes > 0 ? 1e-6 : 1;
  for (const Side& ref : refs) {
    std::vector<double> ratios, ours_rates, ref_rates, ours_cpu, ref_cpu;
    for (int r = 0; r < opt.rounds; ++r) {
      // The side that goes first alternates too.
      Sample a{}, b{};
      if (r % 2 == 0) {
        a = measure(ours, bytes, opt.sample_ms);
        b = measure(ref, bytes, opt.sample_ms);
      } else {
        b = measure(ref, bytes, opt.sample_ms);
        a = measure(ours, bytes, opt.sample_ms);
      }
      ratios.push_back(a.rate / b.rate);
      ours_rates.push_back(a.rate);
      ref_rates.push_back(b.rate);
      ours_cpu.push_back(a.cpu_share);
      ref_cpu.push_back(b.cpu_share);
    }
    double low = 1e300, high = 0;
    for (double r : ratios) {
      low = std::min(low, r);
      high = std::max(high, r);
    }
    std::printf("%-26s %-22s ours %9.1f %s (cpu %3.0f%%)  ref %9.1f %s (cpu %3.0f%%)  "
                "ratio %5.2f [%5.2f-%5.2f]\n",
                op.c_str(), ref.name.c_str(), median(ours_rates) * scale, unit,
                100 * median(ours_cpu), median(ref_rates) * scale, unit, 100 * median(ref_cpu),
                median(ratios), low, high);
    std::fflush(stdout);
  }
}

// --- Libraries loaded at run time --------------------------------------------

void* open_library(const char* const* names) {
  for (const char* const* n = names; *n; ++n) {
    if (void* h = dlopen(*n, RTLD_NOW | RTLD_LOCAL)) return h;
  }
  std::printf("(%s not found: left out)\n", names[0]);
  return nullptr;
}

template <typename F>
F* symbol(void* lib, const char* name) {
  return lib ? reinterpret_cast<F*>(dlsym(lib, name)) : nullptr;
}

// --- RSA-2048 public ----------------------------------------------------------

struct OursRsa {
  RsaKey key{};
  std::vector<std::uint8_t> msg = rsa_message(), out = std::vector<std::uint8_t>(256);
  OursRsa() {
    const std::vector<std::uint8_t> n = from_hex(kModulusHex);
    if (RSA_pub_key_new(&key, n.data(), static_cast<int>(n.size()), kExponent,
                        static_cast<int>(sizeof kExponent)) != 0) {
      std::fprintf(stderr, "RSA key rejected\n");
      std::exit(1);
    }
  }
  ~OursRsa() { hq_acm_RSA_free(&key); }
  // The operation RSA_encrypt performs after padding.
  void run() {
    BigintContext* ctx = key.bi_ctx;
    ctx->mod_offset = 0;
    bi_export(ctx, bi_mod_power(ctx, bi_import(ctx, msg.data(), 256), key.exponent), out.data(),
              256);
    keep(out.data());
  }
};

std::vector<Side> rsa_references(void* mbed, void* bear) {
  std::vector<Side> refs;
  const std::vector<std::uint8_t> n = from_hex(kModulusHex);
#if defined(BRV_HAVE_MBEDTLS_HEADERS)
  auto init = symbol<decltype(mbedtls_rsa_init)>(mbed, "mbedtls_rsa_init");
  auto import_raw = symbol<decltype(mbedtls_rsa_import_raw)>(mbed, "mbedtls_rsa_import_raw");
  auto complete = symbol<decltype(mbedtls_rsa_complete)>(mbed, "mbedtls_rsa_complete");
  auto pub = symbol<decltype(mbedtls_rsa_public)>(mbed, "mbedtls_rsa_public");
  if (init && import_raw && complete && pub) {
    static mbedtls_rsa_context ctx;
    init(&ctx, MBEDTLS_RSA_PKCS_V15, 0);
    if (import_raw(&ctx, n.data(), n.size(), nullptr, 0, nullptr, 0, nullptr, 0, kExponent,
                   sizeof kExponent) == 0 &&
        complete(&ctx) == 0) {
      refs.push_back({"mbedtls", [pub, msg = rsa_message()]() mutable {
                        std::uint8_t out[256];
                        if (pub(&ctx, msg.data(), out) != 0) std::abort();
                        keep(out);
                      }});
    }
  }
#endif
#if defined(BRV_HAVE_BEARSSL_HEADERS)
  static std::vector<std::uint8_t> bn = n, be(kExponent, kExponent + sizeof kExponent);
  static const br_rsa_public_key pk{bn.data(), bn.size(), be.data(), be.size()};
  auto add = [&](const char* name, br_rsa_public fn) {
    if (!fn) return;
    refs.push_back({std::string("bearssl ") + name, [fn, msg = rsa_message()]() mutable {
                      std::uint8_t x[256];
                      std::memcpy(x, msg.data(), 256);
                      if (fn(x, 256, &pk) != 1) std::abort();
                      keep(x);
                    }});
  };
  add("i31", symbol<std::remove_pointer_t<br_rsa_public>>(bear, "br_rsa_i31_public"));
  if (auto get = symbol<decltype(br_rsa_i62_public_get)>(bear, "br_rsa_i62_public_get")) {
    add("i62", get());
  }
#endif
  (void)mbed;
  (void)bear;
  return refs;
}

// --- AES-128-CBC decryption ---------------------------------------------------

struct OursCbc {
  hq_crypto_context ctx{};
  hq_tls_t session{};
  std::vector<std::uint8_t> buf;
  explicit OursCbc(std::size_t n) : buf(test_data(n)) {
    const std::vector<std::uint8_t> key = test_data(16);
    hq_encr_use_key(&ctx, key.data(), key.data(), HQ_KEY_KIND_AES128);
    session.cipher = &ctx;
  }
  void run() {
    hq_tls::aes_cbc_decrypt_1_2(&session, buf.data(), buf.data(), static_cast<int>(buf.size()));
    keep(buf.data());
  }
};

std::vector<Side> cbc_references(std::size_t n, void* mbed, void* bear) {
  std::vector<Side> refs;
  auto key = std::make_shared<std::vector<std::uint8_t>>(test_data(16));
#if defined(BRV_HAVE_OPENSSL)
  {
    auto ctx = std::shared_ptr<EVP_CIPHER_CTX>(EVP_CIPHER_CTX_new(), EVP_CIPHER_CTX_free);
    const std::vector<std::uint8_t> iv = test_data(16);
    EVP_DecryptInit_ex(ctx.get(), EVP_aes_128_cbc(), nullptr, key->data(), iv.data());
    EVP_CIPHER_CTX_set_padding(ctx.get(), 0);
    refs.push_back({"openssl masked", [ctx, buf = test_data(n)]() mutable {
                      int len = 0;
                      EVP_DecryptUpdate(ctx.get(), buf.data(), &len, buf.data(),
                                        static_cast<int>(buf.size()));
                      keep(buf.data());
                    }});
  }
#endif
#if defined(BRV_HAVE_MBEDTLS_HEADERS)
  auto init = symbol<decltype(mbedtls_aes_init)>(mbed, "mbedtls_aes_init");
  auto setkey = symbol<decltype(mbedtls_aes_setkey_dec)>(mbed, "mbedtls_aes_setkey_dec");
  auto cbc = symbol<decltype(mbedtls_aes_crypt_cbc)>(mbed, "mbedtls_aes_crypt_cbc");
  if (init && setkey && cbc) {
    auto ctx = std::make_shared<mbedtls_aes_context>();
    init(ctx.get());
    setkey(ctx.get(), key->data(), 128);
#if defined(__x86_64__) || defined(__i386__)
    const char* name = "mbedtls (AES-NI)";
#else
    const char* name = "mbedtls";
#endif
    refs.push_back({name, [ctx, cbc, buf = test_data(n), iv = test_data(16)]() mutable {
                      cbc(ctx.get(), MBEDTLS_AES_DECRYPT, buf.size(), iv.data(), buf.data(),
                          buf.data());
                      keep(buf.data());
                    }});
  }
#endif
#if defined(BRV_HAVE_BEARSSL_HEADERS)
  auto big_init = symbol<decltype(br_aes_big_cbcdec_init)>(bear, "br_aes_big_cbcdec_init");
  auto big_run = symbol<decltype(br_aes_big_cbcdec_run)>(bear, "br_aes_big_cbcdec_run");
  if (big_init && big_run) {
    auto ctx = std::make_shared<br_aes_big_cbcdec_keys>();
    big_init(ctx.get(), key->data(), 16);
    refs.push_back({"bearssl big", [ctx, big_run, buf = test_data(n), iv = test_data(16)]() mutable {
                      big_run(ctx.get(), iv.data(), buf.data(), buf.size());
                      keep(buf.data());
                    }});
  }
  auto ct_init = symbol<decltype(br_aes_ct64_cbcdec_init)>(bear, "br_aes_ct64_cbcdec_init");
  auto ct_run = symbol<decltype(br_aes_ct64_cbcdec_run)>(bear, "br_aes_ct64_cbcdec_run");
  if (ct_init && ct_run) {
    auto ctx = std::make_shared<br_aes_ct64_cbcdec_keys>();
    ct_init(ctx.get(), key->data(), 16);
    refs.push_back({"bearssl ct64", [ctx, ct_run, buf = test_data(n), iv = test_data(16)]() mutable {
                      ct_run(ctx.get(), iv.data(), buf.data(), buf.size());
                      keep(buf.data());
                    }});
  }
#endif
  (void)mbed;
  (void)bear;
  return refs;
}

// --- SHA-256 ------------------------------------------------------------------

std::vector<Side> sha256_references(std::size_t n, void* mbed, void* bear) {
  std::vector<Side> refs;
#if defined(BRV_HAVE_OPENSSL)
  {
    auto ctx = std::shared_ptr<EVP_MD_CTX>(EVP_MD_CTX_new(), EVP_MD_CTX_free);
    refs.push_back({"openssl masked", [ctx, buf = test_data(n)]() {
                      std::uint8_t out[64];
                      unsigned len = 0;
                      EVP_DigestInit_ex(ctx.get(), EVP_sha256(), nullptr);
                      EVP_DigestUpdate(ctx.get(), buf.data(), buf.size());
                      EVP_DigestFinal_ex(ctx.get(), out, &len);
                      keep(out);
                    }});
  }
#endif
#if defined(BRV_HAVE_MBEDTLS_HEADERS)
  if (auto sha = symbol<decltype(mbedtls_sha256_ret)>(mbed, "mbedtls_sha256_ret")) {
    refs.push_back({"mbedtls", [sha, buf = test_data(n)]() {
                      std::uint8_t out[32];
                      sha(buf.data(), buf.size(), out, 0);
                      keep(out);
                    }});
  }
#endif
#if defined(BRV_HAVE_BEARSSL_HEADERS)
  auto init = symbol<decltype(br_sha256_init)>(bear, "br_sha256_init");
  auto update = symbol<decltype(br_sha224_update)>(bear, "br_sha224_update");
  auto final = symbol<decltype(br_sha256_out)>(bear, "br_sha256_out");
  if (init && update && final) {
    refs.push_back({"bearssl", [init, update, final, buf = test_data(n)]() {
                      br_sha256_context ctx;
                      std::uint8_t out[32];
                      init(&ctx);
                      update(&ctx, buf.data(), buf.size());
                      final(&ctx, out);
                      keep(out);
                    }});
  }
#endif
  (void)mbed;
  (void)bear;
  return refs;
}

Options parse(int argc, char** argv) {
  Options opt;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    if (a.rfind("--rounds=", 0) == 0) opt.rounds = std::max(1, std::atoi(a.c_str() + 9));
    else if (a.rfind("--sample-ms=", 0) == 0) opt.sample_ms = std::max(1.0, std::atof(a.c_str() + 12));
    else if (a.rfind("--filter=", 0) == 0) opt.filter = a.substr(9);
    else {
      std::fprintf(stderr, "usage: %s [--rounds=N] [--sample-ms=M] [--filter=SUBSTRING]\n", argv[0]);
      std::exit(2);
    }
  }
  return opt;
}

}  // namespace

int main(int argc, char** argv) {
  const Options opt = parse(argc, argv);
  const char* mask_env = std::getenv("BRV_BENCH_MASK");
  const std::string mask = mask_env && *mask_env ? mask_env : kDefaultMask;
#if defined(BRV_HAVE_OPENSSL) && (defined(__x86_64__) || defined(__i386__))
  if (!std::getenv(kMaskedEnv)) {
    setenv("OPENSSL_ia32cap", mask.c_str(), 1);
    setenv(kMaskedEnv, "1", 1);
    execv("/proc/self/exe", argv);
    std::perror("re-executing with the OpenSSL mask");
    return 1;
  }
  std::printf("OpenSSL masked: OPENSSL_ia32cap=%s\n", mask.c_str());
#endif
  static const char* const kMbed[] = {"libmbedcrypto.so.7", "libmbedcrypto.so", nullptr};
  static const char* const kBear[] = {"libbearssl.so.0", "libbearssl.so", nullptr};
  void* mbed = open_library(kMbed);
  void* bear = open_library(kBear);
  std::printf("%d rounds of %.0f ms CPU per side; rates per CPU second; ratio = ours / ref, "
              "median [min-max] over the rounds\n",
              opt.rounds, opt.sample_ms);

  {
    OursRsa rsa;
    compare(opt, "rsa2048_public", 0, {"ours", [&] { rsa.run(); }}, rsa_references(mbed, bear));
  }
  for (std::size_t n : {std::size_t{1024}, std::size_t{16384}}) {
    OursCbc cbc(n);
    compare(opt, "aes128_cbc_decrypt/" + std::to_string(n), static_cast<double>(n),
            {"ours", [&] { cbc.run(); }}, cbc_references(n, mbed, bear));
  }
  for (std::size_t n : {std::size_t{1024}, std::size_t{16384}}) {
    const std::vector<std::uint8_t> buf = test_data(n);
    compare(opt, "sha256/" + std::to_string(n), static_cast<double>(n),
            {"ours",
             [&] {
               Sha256Context ctx;
               std::uint8_t out[32];
               hq_acm_SHA256_Init(&ctx);
               hq_acm_SHA256_Update(&ctx, buf.data(), buf.size());
               hq_acm_SHA256_Final(out, &ctx);
               keep(out);
             }},
            sha256_references(n, mbed, bear));
  }
  return 0;
}
