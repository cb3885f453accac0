// Fuzz target for the device-profile reader and the agent argument parser: the
// input is read as "profiles.txt" (from memory, through the reader's opening
// hook) and walked group by group, item by item and line by line; its first
// item is looked up, classified and loaded as an agent's parameter set whose
// cfg text is the input's last line, which is also parsed as an argument list
// in both modes. Besides the sanitizers' checks, a tracked block left behind is
// a failure.
#include <stdio_ext.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "agents/agent_params.h"
#include "agents/agent_records.h"
#include "agents/hq_devices.h"
#include "agents/test_hooks.h"
#include "core/lib/host_api.h"
#include "core/lib/kx_alloc.h"
#include "core/lib/test_hooks.h"
#include "fuzz/fuzz_max_len.h"

// A few dozen lines of the reader's 1023-byte limit, and more.
BRV_FUZZ_MAX_LEN(64 * 1024)

namespace {

HostApi g_api;
std::string g_home;
std::string g_dir;
const std::uint8_t* g_data = nullptr;
std::size_t g_size = 0;

// Every opening of the database reads the current input; the reader closes
// the stream as it would close the file. The reader takes it byte by byte, and
// only this thread uses it: without the stream's lock each byte costs a few
// instructions instead of a locked call.
std::FILE* open_input() {
  std::FILE* f = fmemopen(const_cast<std::uint8_t*>(g_data), g_size, "r");
  if (f != nullptr) (void)__fsetlocking(f, FSETLOCKING_BYCALLER);
  return f;
}

// While an input runs, the working directory is an empty one of the target's
// own, so that nothing the loader looks for there comes from where the fuzzer
// was started (and the fuzzer's own relative paths still work between runs).
bool set_up() {
  KX_brv_api = &g_api;
  char cwd[4096];
  if (getcwd(cwd, sizeof cwd) == nullptr) return false;
  g_home = cwd;
  char tmpl[] = "/tmp/brv-profile-fuzz-XXXXXX";
  if (mkdtemp(tmpl) == nullptr) return false;
  g_dir = tmpl;
  std::atexit([] { (void)rmdir(g_dir.c_str()); });
  hq_devices_test_set_open(open_input);
  return true;
}

void walk(DeviceProfileReader* r, char* first_item, std::size_t size) {
  char* code = nullptr;
  char* name = nullptr;
  char* value = nullptr;
  for (int g = 0; g < 100000 && HqDevicesNextGroup(r, &code, &name); ++g) {
    while (HqDevicesNextItem(r, &code, &name, g & 1)) {
      if (first_item[0] == '\0') std::snprintf(first_item, size, "%s", code);
      (void)HqAgentExclude(r, nullptr);
      HqDevicesRewindItem(r);
      while (HqDevicesNextParam(r, &name, &value) != 0) {
      }
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const bool ready = set_up();
  if (!ready || size > 64 * 1024) return 0;
  if (chdir(g_dir.c_str()) != 0) return 0;
  const std::size_t blocks = KX_alloc_test_live_blocks();
  g_data = data;
  g_size = size;

  DeviceProfileReader* reader = nullptr;
  char item[48] = "";
  if (HqDevicesOpen(&reader)) {
    walk(reader, item, sizeof item);
    HqDevicesRewind(reader);
    char code[48];
    std::memcpy(code, item, sizeof code);
    char* name = nullptr;
    char* group = nullptr;
    char* value = nullptr;
    if (HqDevicesGetItem(reader, code, &name, &group)) (void)HqDevicesGetParam(reader, "tcp", &value);
    HqDevicesClose(reader);
  }

  // The last line, as cfg text and argument list.
  const auto* bytes = reinterpret_cast<const char*>(data);
  std::size_t start = size;
  while (start > 0 && bytes[start - 1] != '\n') --start;
  std::string cfg(bytes + start, size - start);
  cfg = cfg.substr(0, std::strlen(cfg.c_str()));
  for (int word_mode = 0; word_mode < 2; ++word_mode) {
    AgentArg* list = nullptr;
    (void)HqAgentParseArgs(cfg.c_str(), &list, word_mode);
    (void)GetAgentArg(cfg.c_str(), list, 1);
    (void)HqAgentArgN(1, list);
    HqAgentFreeArgs(&list);
  }
  AgentMapEntry entry{};
  std::snprintf(entry.type, sizeof entry.type, "%s", item[0] != '\0' ? item : "ZZ:WWW");
  std::snprintf(entry.cfg, sizeof entry.cfg, "%s", cfg.c_str());
  AgentParameterSet set;
  (void)LoadAgentParameters(&entry, 0, &set, nullptr, nullptr);
  StoreAgentParameters(&entry, &set);
  FreeAgentParameters(&set);

  if (chdir(g_home.c_str()) != 0) std::abort();
  if (KX_alloc_test_live_blocks() != blocks) std::abort();
  return 0;
}
