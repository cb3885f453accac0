// Throughput of our AES-CBC (through the cipher context, as the record layer
// drives it) and of our SHA-1, SHA-256 and SHA-512 on 4 KiB and 64 KiB
// buffers, next to OpenSSL's EVP on this machine: once with its hardware
// paths, once with AES-NI and the SHA extensions masked off. OpenSSL reads its
// capability mask when the library loads, so the masked figures come from a
// re-executed child of this program with OPENSSL_ia32cap set; the parent
// prints every ratio at the end.
//
//   crypto_bench [google-benchmark flags]
//   BRV_BENCH_MASK=... overrides the mask (default masks AES-NI, PCLMULQDQ
//   and the SHA extensions).
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <spawn.h>
#include <string>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include "crypto/hq_crypto.h"
#include "crypto/sha1.h"
#include "crypto/sha256.h"
#include "crypto/sha512.h"

#if defined(BRV_HAVE_OPENSSL)
#include <openssl/evp.h>
#endif

extern char** environ;

namespace {

constexpr const char* kChildEnv = "BRV_BENCH_MASKED_CHILD";
constexpr const char* kDefaultMask = "~0x200000200000000:~0x20000000";
const int kSizes[] = {4096, 65536};

std::vector<std::uint8_t> test_data(std::size_t n) {
  std::vector<std::uint8_t> v(n);
  hq_encr_get_random_string(v.data(), static_cast<int>(n));
  return v;
}

// --- Ours --------------------------------------------------------------------

enum class Op { kEncrypt, kDecrypt };

void ours_aes_cbc(benchmark::State& state, int bits, Op op) {
  const std::size_t n = static_cast<std::size_t>(state.range(0));
  std::vector<std::uint8_t> key = test_data(32), buf = test_data(n);
  hq_crypto_context ctx{};
  hq_encr_use_key(&ctx, key.data(), key.data(), bits == 128 ? HQ_KEY_KIND_AES128 : HQ_KEY_KIND_AES256);
  for (auto _ : state) {
    std::uint8_t* p = buf.data();
    if (op == Op::kEncrypt) {
      for (std::size_t off = 0; off < n; off += 16) {
        for (int i = 0; i < 16; ++i) p[off + i] ^= ctx.out_iv[i];
        ctx.encrypt(&ctx, p + off, p + off);
        std::memcpy(ctx.out_iv, p + off, 16);
      }
    } else {
      for (std::size_t off = 0; off < n; off += 16) {
        std::uint8_t c[16];
        std::memcpy(c, p + off, 16);
        ctx.decrypt(&ctx, p + off, p + off);
        for (int i = 0; i < 16; ++i) p[off + i] ^= ctx.in_iv[i];
        std::memcpy(ctx.in_iv, c, 16);
      }
    }
    benchmark::DoNotOptimize(p);
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) *
                          static_cast<std::int64_t>(n));
}

template <typename Ctx, void (*Init)(Ctx*), void (*Update)(Ctx*, const void*, std::size_t),
          void (*Final)(std::uint8_t*, Ctx*), std::size_t DigestSize>
void ours_digest(benchmark::State& state) {
  const std::size_t n = static_cast<std::size_t>(state.range(0));
  const std::vector<std::uint8_t> buf = test_data(n);
  std::uint8_t out[DigestSize];
  for (auto _ : state) {
    Ctx ctx;
    Init(&ctx);
    Update(&ctx, buf.data(), n);
    Final(out, &ctx);
    benchmark::DoNotOptimize(out);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) *
                          static_cast<std::int64_t>(n));
}

// --- OpenSSL -----------------------------------------------------------------
#if defined(BRV_HAVE_OPENSSL)
void openssl_aes_cbc(benchmark::State& state, int bits, Op op) {
  const std::size_t n = static_cast<std::size_t>(state.range(0));
  std::vector<std::uint8_t> key = test_data(32), iv = test_data(16), buf = test_data(n),
                            out(n + 32);
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  const EVP_CIPHER* cipher = bits == 128 ? EVP_aes_128_cbc() : EVP_aes_256_cbc();
  const int ok = op == Op::kEncrypt
                     ? EVP_EncryptInit_ex(ctx, cipher, nullptr, key.data(), iv.data())
                     : EVP_DecryptInit_ex(ctx, cipher, nullptr, key.data(), iv.data());
  if (ok != 1) {
    state.SkipWithError("EVP init failed");
    EVP_CIPHER_CTX_free(ctx);
    return;
  }
  EVP_CIPHER_CTX_set_padding(ctx, 0);
  for (auto _ : state) {
    int len = 0;
    if (op == Op::kEncrypt) {
      EVP_EncryptUpdate(ctx, out.data(), &len, buf.data(), static_cast<int>(n));
    } else {
      EVP_DecryptUpdate(ctx, out.data(), &len, buf.data(), static_cast<int>(n));
    }
    benchmark::DoNotOptimize(len);
    benchmark::ClobberMemory();
  }
  EVP_CIPHER_CTX_free(ctx);
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) *
                          static_cast<std::int64_t>(n));
}

void openssl_digest(benchmark::State& state, const EVP_MD* (*md)()) {
  const std::size_t n = static_cast<std::size_t>(state.range(0));
  const std::vector<std::uint8_t> buf = test_data(n);
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  std::uint8_t out[EVP_MAX_MD_SIZE];
  for (auto _ : state) {
    unsigned len = 0;
    EVP_DigestInit_ex(ctx, md(), nullptr);
    EVP_DigestUpdate(ctx, buf.data(), n);
    EVP_DigestFinal_ex(ctx, out, &len);
    benchmark::DoNotOptimize(out);
  }
  EVP_MD_CTX_free(ctx);
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) *
                          static_cast<std::int64_t>(n));
}
#endif

// --- Registration ------------------------------------------------------------

struct Operation {
  const char* name;
  void (*ours)(benchmark::State&);
#if defined(BRV_HAVE_OPENSSL)
  void (*openssl)(benchmark::State&);
#endif
};

#if defined(BRV_HAVE_OPENSSL)
#define BRV_OPENSSL_FN(f) , f
#else
#define BRV_OPENSSL_FN(f)
#endif

const Operation kOperations[] = {
    {"aes128_cbc_encrypt", [](benchmark::State& s) { ours_aes_cbc(s, 128, Op::kEncrypt); }
     BRV_OPENSSL_FN([](benchmark::State& s) { openssl_aes_cbc(s, 128, Op::kEncrypt); })},
    {"aes128_cbc_decrypt", [](benchmark::State& s) { ours_aes_cbc(s, 128, Op::kDecrypt); }
     BRV_OPENSSL_FN([](benchmark::State& s) { openssl_aes_cbc(s, 128, Op::kDecrypt); })},
    {"aes256_cbc_encrypt", [](benchmark::State& s) { ours_aes_cbc(s, 256, Op::kEncrypt); }
     BRV_OPENSSL_FN([](benchmark::State& s) { openssl_aes_cbc(s, 256, Op::kEncrypt); })},
    {"aes256_cbc_decrypt", [](benchmark::State& s) { ours_aes_cbc(s, 256, Op::kDecrypt); }
     BRV_OPENSSL_FN([](benchmark::State& s) { openssl_aes_cbc(s, 256, Op::kDecrypt); })},
    {"sha1",
     ours_digest<Sha1Context, hq_acm_SHA1_Init, hq_acm_SHA1_Update, hq_acm_SHA1_Final, 20>
         BRV_OPENSSL_FN([](benchmark::State& s) { openssl_digest(s, EVP_sha1); })},
    {"sha256",
     ours_digest<Sha256Context, hq_acm_SHA256_Init, hq_acm_SHA256_Update, hq_acm_SHA256_Final, 32>
         BRV_OPENSSL_FN([](benchmark::State& s) { openssl_digest(s, EVP_sha256); })},
    {"sha512",
     ours_digest<Sha512Context, hq_acm_SHA512_Init, hq_acm_SHA512_Update, hq_acm_SHA512_Final, 64>
         BRV_OPENSSL_FN([](benchmark::State& s) { openssl_digest(s, EVP_sha512); })},
};

// The prefix names whose run the figure belongs to: ours, openssl (hardware
// paths) and openssl_masked (the child's OpenSSL figures, renamed).
void register_all(bool masked_child) {
  for (const auto& op : kOperations) {
    for (int size : kSizes) {
      if (!masked_child) {
        benchmark::RegisterBenchmark((std::string("ours/") + op.name).c_str(), op.ours)->Arg(size);
      }
#if defined(BRV_HAVE_OPENSSL)
      benchmark::RegisterBenchmark((std::string("openssl/") + op.name).c_str(), op.openssl)
          ->Arg(size);
#endif
    }
  }
}

// --- Collecting figures ------------------------------------------------------

// Console output as usual, and the median of the repetitions' bytes per
// second kept by benchmark name (this machine is shared and noisy).
class CollectingReporter : public benchmark::ConsoleReporter {
 public:
  explicit CollectingReporter(bool quiet) : quiet_(quiet) {}
  bool ReportContext(const Context& context) override {
    return quiet_ ? true : ConsoleReporter::ReportContext(context);
  }
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const auto& run : runs) {
      if (run.error_occurred || run.run_type != Run::RT_Iteration) continue;
      const auto it = run.counters.find("bytes_per_second");
      if (it != run.counters.end()) samples_[run.run_name.str()].push_back(it->second.value);
    }
    if (!quiet_) ConsoleReporter::ReportRuns(runs);
  }
  std::map<std::string, double> rates() const {
    std::map<std::string, double> r;
    for (auto [name, v] : samples_) {
      std::sort(v.begin(), v.end());
      r[name] = v.size() % 2 ? v[v.size() / 2] : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2;
    }
    return r;
  }

 private:
  bool quiet_;
  std::map<std::string, std::vector<double>> samples_;
};

// Runs this program again with the mask set and collects the "name rate"
// lines it prints.
std::map<std::string, double> run_masked_child(const char* argv0, const std::string& mask,
                                               const std::vector<std::string>& args) {
  std::map<std::string, double> rates;
  int fds[2];
  if (pipe(fds) != 0) return rates;
  std::vector<std::string> env_strings;
  for (char** e = environ; *e; ++e) {
    if (std::strncmp(*e, "OPENSSL_ia32cap=", 16) != 0) env_strings.emplace_back(*e);
  }
  env_strings.push_back("OPENSSL_ia32cap=" + mask);
  env_strings.push_back(std::string(kChildEnv) + "=1");
  std::vector<char*> envp, argvp;
  for (auto& s : env_strings) envp.push_back(s.data());
  envp.push_back(nullptr);
  std::vector<std::string> argv_strings = {"/proc/self/exe"};
  argv_strings.insert(argv_strings.end(), args.begin(), args.end());
  for (auto& s : argv_strings) argvp.push_back(s.data());
  argvp.push_back(nullptr);

  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, fds[1], 1);
  posix_spawn_file_actions_addclose(&fa, fds[0]);
  pid_t pid = -1;
  const int rc = posix_spawn(&pid, "/proc/self/exe", &fa, nullptr, argvp.data(), envp.data());
  posix_spawn_file_actions_destroy(&fa);
  close(fds[1]);
  if (rc != 0) {
    std::fprintf(stderr, "%s: cannot start the masked run\n", argv0);
    close(fds[0]);
    return rates;
  }
  std::string out;
  char buf[4096];
  for (;;) {
    const ssize_t n = read(fds[0], buf, sizeof buf);
    if (n <= 0) break;
    out.append(buf, static_cast<std::size_t>(n));
  }
  close(fds[0]);
  int status = 0;
  waitpid(pid, &status, 0);
  std::size_t pos = 0;
  while (pos < out.size()) {
    std::size_t end = out.find('\n', pos);
    if (end == std::string::npos) end = out.size();
    const std::string line = out.substr(pos, end - pos);
    pos = end + 1;
    char name[256];
    double rate = 0;
    if (std::sscanf(line.c_str(), "RATE %255s %lf", name, &rate) == 2) rates[name] = rate;
  }
  return rates;
}

void print_ratios(const std::map<std::string, double>& rates,
                  const std::map<std::string, double>& masked, const std::string& mask) {
  std::printf("\nThroughput in MB/s (10^6 bytes) and ratio ours / OpenSSL\n");
  std::printf("OpenSSL masked: OPENSSL_ia32cap=%s\n", mask.c_str());
  std::printf("%-22s %7s %9s %9s %9s %9s %9s\n", "operation", "bytes", "ours", "openssl",
              "ratio", "masked", "ratio");
  for (const auto& op : kOperations) {
    for (int size : kSizes) {
      const std::string suffix = std::string(op.name) + "/" + std::to_string(size);
      auto get = [](const std::map<std::string, double>& m, const std::string& k) {
        const auto it = m.find(k);
        return it == m.end() ? 0.0 : it->second;
      };
      const double ours = get(rates, "ours/" + suffix);
      const double hw = get(rates, "openssl/" + suffix);
      const double soft = get(masked, "openssl/" + suffix);
      auto ratio = [&](double ref) { return ref > 0 ? ours / ref : 0.0; };
      std::printf("%-22s %7d %9.1f %9.1f %9.2f %9.1f %9.2f\n", op.name, size, ours / 1e6,
                  hw / 1e6, ratio(hw), soft / 1e6, ratio(soft));
    }
  }
}

}  // namespace

int main(int argc, char** argv) {
  const bool child = std::getenv(kChildEnv) != nullptr;
  // Five repetitions unless told otherwise; the ratios use their medians.
  bool has_repetitions = false;
  for (int i = 1; i < argc; ++i) {
    has_repetitions |= std::strncmp(argv[i], "--benchmark_repetitions", 23) == 0;
  }
  std::vector<std::string> passed_args;
  passed_args.reserve(static_cast<std::size_t>(argc) + 1);
  if (!has_repetitions) passed_args.emplace_back("--benchmark_repetitions=5");
  for (int i = 1; i < argc; ++i) passed_args.emplace_back(argv[i]);
  std::string program = "crypto_bench";
  std::vector<char*> args = {program.data()};
  for (auto& a : passed_args) args.push_back(a.data());
  int args_count = static_cast<int>(args.size());
  args.push_back(nullptr);
  benchmark::Initialize(&args_count, args.data());
  register_all(child);
  CollectingReporter reporter(child);
  benchmark::RunSpecifiedBenchmarks(&reporter);

  if (child) {
    std::fflush(stdout);
    for (const auto& [name, rate] : reporter.rates()) std::printf("RATE %s %.6f\n", name.c_str(), rate);
    benchmark::Shutdown();
    return 0;
  }

  const char* mask_env = std::getenv("BRV_BENCH_MASK");
  const std::string mask = mask_env && *mask_env ? mask_env : kDefaultMask;
  std::map<std::string, double> masked;
#if defined(BRV_HAVE_OPENSSL)
  std::fflush(stdout);
  masked = run_masked_child(argv[0], mask, passed_args);
#endif
  print_ratios(reporter.rates(), masked, mask);
  benchmark::Shutdown();
  return 0;
}
