// Test-build tool: drives the parameter store and its files in a directory from
// the command line, one process per step, so that tests can look at the files
// between steps, start from a fresh process, or kill a flush half-way.
//
//   brv-config DIR flush [KEY=VALUE...|-]   set values (or lines from stdin), flush
//   brv-config DIR alternate N FILE1 FILE2  N flushes, setting the KEY=VALUE lines of
//                                           the two files in turn (for kill tests)
//   brv-config DIR values                   every loadable setting as KEY=VALUE
//   brv-config DIR dump [all]               the SDK's dump
//   brv-config DIR json-get ENCODING        the configuration JSON object
//   brv-config DIR json-put ENCODING FILE   apply a JSON object
//   brv-config DIR reg-export               the registry text for the server
//   brv-config DIR reg-import FILE          apply registry text
//   brv-config DIR reset [factory]
//   brv-config DIR serial                   generate the serial numbers
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>

#include "core/lib/brv_lib.h"
#include "core/store/config_exchange.h"
#include "core/store/config_file.h"
#include "core/lib/host_api.h"
#include "core/store/params.h"
#include "core/store_links.h"
#include "link/link.h"
#include "link/test_hooks.h"
#include "tests/tools/tool_usage.h"

namespace {

void log_to_stderr(int level, const char* format, va_list args) {
  std::fprintf(stderr, "<%d> ", level);
  std::vfprintf(stderr, format, args);
  std::fputc('\n', stderr);
}

void write_out(const char* data, int length) {
  std::fwrite(data, 1, static_cast<std::size_t>(length), stdout);
}

int deliver(AcmModule* /*module*/, const void* data, int length) {
  std::fwrite(data, 1, static_cast<std::size_t>(length), stdout);
  return 0;
}

std::string slurp(const char* path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

int set_line(const std::string& item) {
  std::size_t eq = item.find('=');
  if (eq == std::string::npos) return 0;
  int id = lookup_param(item.substr(0, eq).c_str());
  if (id < 0) {
    std::fprintf(stderr, "unknown key: %s\n", item.substr(0, eq).c_str());
    return 0;
  }
  return set_param(id, item.c_str() + eq + 1);
}

int apply_file(const char* path) {
  std::ifstream in(path, std::ios::binary);
  int changed = 0;
  for (std::string line; std::getline(in, line);) changed += set_line(line);
  return changed;
}

constexpr const char* kUsage =
    "usage: brv-config DIR flush|values|dump|json-get|json-put|reg-export|reg-import|reset|serial ...\n";

int usage() { return tool_usage::show(kUsage, false); }

}  // namespace

int main(int argc, char** argv) {
  if (argc > 1 && tool_usage::asks_help(argv[1])) return tool_usage::show(kUsage, true);
  if (argc > 1 && tool_usage::is_option(argv[1])) return tool_usage::unknown_option("brv-config", argv[1], kUsage);
  if (argc < 3) return usage();
  static HostApi api;
  std::memset(&api, 0, sizeof api);
  if (std::getenv("BRV_CONFIG_LOG") != nullptr) api.log.entry = log_to_stderr;
  api.oem.product_name = "Brevant Embedded";
  brv_lib_set_config_path(argv[1], ".", 0);
  if (brv_config_initialize(&api.config) != 0) return 1;
  KX_brv_api = &api;
  brv_register_store_hooks();
  if (KX_init_config(nullptr) != 0) return 1;

  const std::string cmd = argv[2];
  if (cmd == "flush") {
    if (argc == 4 && std::strcmp(argv[3], "-") == 0) {
      for (std::string line; std::getline(std::cin, line);) set_line(line);
    } else {
      for (int i = 3; i < argc; ++i) set_line(argv[i]);
    }
    return flush_config(0) == 0 ? 0 : 1;
  }
  if (cmd == "alternate" && argc > 5) {
    int n = std::atoi(argv[3]);
    for (int i = 0; i < n; ++i) {
      apply_file(argv[4 + i % 2]);
      if (flush_config(0) != 0) return 1;
    }
    return 0;
  }
  if (cmd == "values") {
    for (int id = 0; id < KX_PARAM_COUNT; ++id) {
      const ParamSlot* s = get_param_slot(id);
      if (!(s->flags & PARAM_LOADABLE)) continue;
      std::printf("%s=%s\n", ItemName(id), s->value);
    }
    return 0;
  }
  if (cmd == "dump") {
    dump_tiny_config(argc > 3 && std::strcmp(argv[3], "all") == 0);
    return 0;
  }
  if (cmd == "json-get" && argc > 3) {
    get_tiny_config_json(write_out, std::atoi(argv[3]));
    return 0;
  }
  if (cmd == "json-put" && argc > 4) {
    std::string text = slurp(argv[4]);
    text.append(2, '\0');
    return save_tiny_config_json(text.c_str(), std::atoi(argv[3])) == 1 ? 0 : 1;
  }
  if (cmd == "reg-export") {
    link_test_set_response_sink(deliver);
    return export_tiny_config(nullptr) == 0 ? 0 : 1;
  }
  if (cmd == "reg-import" && argc > 3) {
    std::string text = slurp(argv[3]);
    import_tiny_config(text.data());
    return 0;
  }
  if (cmd == "reset") {
    return reset_tiny_config(argc > 3 && std::strcmp(argv[3], "factory") == 0, 0);
  }
  if (cmd == "serial") return KX_generate_serial();
  return usage();
}
