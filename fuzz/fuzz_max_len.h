// The largest input a fuzz target is given. Without -max_len libFuzzer never
// makes inputs above 4096 bytes (or the largest seed), far below what most of
// these parsers take, so every target names its own limit next to the code's
// constants, and it is added to the command line unless one is given there.
#pragma once

#include <cstddef>
#include <cstring>
#include <string>
#include <vector>

namespace brv_fuzz {

inline void add_max_len(int* argc, char*** argv, std::size_t bytes) {
  for (int i = 1; i < *argc; ++i) {
    if (std::strncmp((*argv)[i], "-max_len=", 9) == 0) return;
  }
  static std::string flag;
  static std::vector<char*> args;
  flag = "-max_len=" + std::to_string(bytes);
  args.assign(*argv, *argv + *argc);
  args.insert(args.begin() + 1, flag.data());
  args.push_back(nullptr);
  *argv = args.data();
  *argc += 1;
}

}  // namespace brv_fuzz

// Use once per target, at namespace scope.
#define BRV_FUZZ_MAX_LEN(bytes)                                        \
  extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv) {       \
    brv_fuzz::add_max_len(argc, argv, static_cast<std::size_t>(bytes)); \
    return 0;                                                          \
  }
