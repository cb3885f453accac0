// Fuzz target for the agent start-up and the agent status report. The input is
// a request letter, two bytes of buffer size and one of agent flags, the
// agent's cfg text up to the first line feed, and the lines of its profile
// item: they become the only item of "profiles.txt" in a directory on a
// memory file system, and StartDevice walks them with the cfg text as
// arguments. The agent then runs in slot 0 of the agent table with the given
// flags, and the status report answers the letter into a buffer of the given
// size with guard bytes behind it (and the status-icon text likewise). A
// guard byte changed, an answer without its NUL or longer than its buffer, or
// a tracked block left behind is a failure, besides the sanitizers' checks.
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "agents/agent_conf.h"
#include "agents/agent_manager.h"
#include "agents/agent_startup.h"
#include "agents/agent_status.h"
#include "core/lib/brv_lib.h"
#include "core/lib/host_api.h"
#include "core/lib/kx_alloc.h"
#include "core/lib/test_hooks.h"
#include "fuzz/fuzz_max_len.h"
#include "relays/authorized_sources.h"

BRV_FUZZ_MAX_LEN(16 * 1024)

namespace {

HostApi g_api;
std::string g_home;
std::string g_dir;
AgentStatusEntry g_status;
DeviceAgent g_agent;
constexpr int kGuard = 32;

bool set_up() {
  KX_brv_api = &g_api;
  char cwd[4096];
  if (getcwd(cwd, sizeof cwd) == nullptr) return false;
  g_home = cwd;
  // A memory file system keeps the per-input file off the disk.
  char tmpl[] = "/dev/shm/brv-startup-fuzz-XXXXXX";
  if (mkdtemp(tmpl) == nullptr) return false;
  g_dir = tmpl;
  std::atexit([] {
    (void)std::remove((g_dir + "/profiles.txt").c_str());
    (void)rmdir(g_dir.c_str());
  });
  brv_lib_set_config_path(g_dir.c_str(), ".", 0);
  (void)brv_lib_map_config_path("subnet.all");  // the path cache's one block, made once
  return true;
}

void check_answer(const std::vector<char>& buf, int size, int n, bool zero_allowed) {
  for (std::size_t i = static_cast<std::size_t>(size); i < buf.size(); ++i) {
    if (buf[i] != '#') std::abort();
  }
  if (n > size || n < 0) std::abort();
  if (n == 0) {
    if (!zero_allowed) std::abort();
    return;
  }
  if (buf[static_cast<std::size_t>(n) - 1] != '\0' || std::strlen(buf.data()) != static_cast<std::size_t>(n) - 1) {
    std::abort();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const bool ready = set_up();
  if (!ready || size < 4 || size > 16 * 1024) return 0;
  const char letter = static_cast<char>(data[0]);
  const int buffer_size = 1 + ((data[1] | data[2] << 8) % 8192);
  const std::uint32_t flags = static_cast<std::uint32_t>(data[3]) << 4;  // 0x10-0x800: start, wait, approval
  const auto* text = reinterpret_cast<const char*>(data + 4);
  const std::size_t length = size - 4;
  const auto* end = static_cast<const char*>(std::memchr(text, '\n', length));
  const std::size_t head = end != nullptr ? static_cast<std::size_t>(end - text) : length;
  std::string cfg(text, head);
  cfg.resize(std::strlen(cfg.c_str()));
  const std::string lines = end != nullptr ? std::string(end + 1, length - head - 1) : std::string();

  if (chdir(g_dir.c_str()) != 0) return 0;
  const std::size_t blocks = KX_alloc_test_live_blocks();
  if (std::FILE* f = std::fopen("profiles.txt", "wb")) {
    std::fputs("**QQ=Fuzz\n*QQ:T=Case\n", f);
    (void)std::fwrite(lines.data(), 1, lines.size(), f);
    std::fclose(f);
  }

  std::memset(&g_agent, 0, sizeof g_agent);
  std::memset(&g_status, 0, sizeof g_status);
  g_agent.index = 0;
  g_agent.status = &g_status;
  g_agent.channel_limit = AGENT_CHANNEL_LIMIT;
  std::snprintf(g_agent.type, sizeof g_agent.type, "QQ:T");
  g_agent.cfg = cfg.data();
  char name[] = "fuzz";
  char serial[] = "#f";
  g_agent.name = name;
  g_agent.serial = serial;
  (void)StartDevice(&g_agent);

  g_agent.flags = (g_agent.flags & ~0xff0u) | flags;
  g_status.online = (data[3] & 1) != 0 ? 0 : 1;
  hq_agent_table[0] = &g_agent;
  hq_agent_count = 1;
  std::vector<char> buf(static_cast<std::size_t>(buffer_size) + kGuard, '#');
  const int request = buffer_size < 2 ? buffer_size : 2;
  buf[0] = letter;
  if (request > 1) buf[1] = '1';
  check_answer(buf, buffer_size, agent_get_status(buf.data(), request, buffer_size), letter == 'C' && request > 1);
  std::fill(buf.begin(), buf.end(), '#');
  const int tray = ACM_tray_status(buf.data(), buffer_size);
  check_answer(buf, buffer_size, tray + 1, false);
  hq_agent_table[0] = nullptr;
  hq_agent_count = 0;

  agent_free_started_parts(&g_agent);
  reset_failed_status();
  release_authorized_addresses();
  std::remove("profiles.txt");
  if (chdir(g_home.c_str()) != 0) std::abort();
  if (KX_alloc_test_live_blocks() != blocks) std::abort();
  return 0;
}
