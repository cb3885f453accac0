// The command line of the test-build programs: -h or --help prints the usage on standard
// output and exits 0; an option a program does not know prints the usage on standard error
// and exits 2, before anything is opened or made (taken as a directory or a port, it would
// start the program on the wrong one).
#pragma once

#include <cstdio>
#include <cstring>

namespace tool_usage {

inline bool asks_help(const char* arg) {
  return std::strcmp(arg, "-h") == 0 || std::strcmp(arg, "--help") == 0;
}

inline bool is_option(const char* arg) { return arg[0] == '-' && arg[1] != '\0'; }

// The usage on stdout (exit 0) when asked for, else on stderr (exit 2).
inline int show(const char* usage, bool asked) {
  std::fputs(usage, asked ? stdout : stderr);
  return asked ? 0 : 2;
}

inline int unknown_option(const char* program, const char* arg, const char* usage) {
  std::fprintf(stderr, "%s: unknown option %s\n", program, arg);
  return show(usage, false);
}

}  // namespace tool_usage
