// The test sub-module (see test_submodule.h).
#include "placeholders/test_submodule.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <arpa/inet.h>

#include "agents/agent_channels.h"
#include "core/ipv4_util.h"
#include "core/kx_alloc.h"
#include "core/kx_syslog.h"
#include "link/acm_command.h"
#include "link/acm_module.h"
#include "link/hq_net.h"
#include "link/master_module.h"
#include "placeholders/agents.h"

namespace {

// Attaches one module to the link's module table and answers its callbacks with results read from
// a steering file. Approval is recorded by the initialize call, and the tick then compares the
// wanted state with g_module and attaches or detaches when they differ. When a service port is
// configured, a DeviceAgent is built before the attach and freed only after the detach, because
// the link is handed a pointer to it.
constexpr std::uint16_t kType = 0x7001;
constexpr std::uint16_t kVersion = 1;

AcmModule* g_module = nullptr;
bool g_approved = false;
DeviceAgent* g_agent = nullptr;  // with a service to offer

// The value of a key in the steering file, or the fallback.
int steer(const char* key, int fallback) {
  const char* path = KX_getenv("BRV_TEST_SUBMODULE");
  if (path == nullptr || path[0] == '\0') return fallback;
  std::FILE* f = std::fopen(path, "r");
  if (f == nullptr) return fallback;
  int value = fallback;
  char line[128];
  const std::size_t n = std::strlen(key);
  while (std::fgets(line, sizeof line, f) != nullptr) {
    // The '=' must follow the key directly, so "online" does not match "online2=1" or "online =1".
    // The loop runs on after a match, so the last line with the key wins. Text that is no number
    // reads as 0, not as the fallback.
    if (std::strncmp(line, key, n) == 0 && line[n] == '=') value = std::atoi(line + n + 1);
  }
  std::fclose(f);
  return value;
}

bool enabled() {
  const char* path = KX_getenv("BRV_TEST_SUBMODULE");
  return path != nullptr && path[0] != '\0';
}

int online(AcmModule*) { return steer("online", 0); }

int read_file(AcmModule* m, const char* name, std::uint8_t) {
  char text[300];
  const int n = std::snprintf(text, sizeof text, "sub:%s", name);
  return hq_acm_deliver_response_data(m, text, n) != 0 ? 1 : 0;
}

int write_file(AcmModule*, const char* name, const void* data, int length) {
  // The arguments tell the four calls apart: a name opens, data continues, a negative length
  // aborts and anything else ends the transfer. The order of the tests matters, since length is
  // looked at only when both pointers are null.
  if (name != nullptr) {
    KX_syslog(6, "Test sub-module: write %s", name);
    return steer("open", 0);
  }
  if (data != nullptr) return steer("data", 0);
  if (length < 0) {
    KX_syslog(6, "Test sub-module: write aborted");
    return steer("abort", 0);
  }
  return steer("end", 0);
}

int control(AcmModule*, const char* command) {
  KX_syslog(6, "Test sub-module: control %s", command);
  return steer("control", 0);
}

int status(AcmModule*, char* out, int* length) {
  static const char kStatus[] = "sub=ok\n";
  const int n = static_cast<int>(sizeof kStatus) - 1;
  // On entry *length is the room in out, on success the bytes written. The text takes 7 bytes and
  // is copied without its terminator; with room for 6 nothing is written and *length keeps its
  // value.
  if (*length < n) return ACM_BUSY;
  std::memcpy(out, kStatus, static_cast<std::size_t>(n));
  *length = n;
  return 0;
}

ModuleConfApi make_conf() {
  // Value-initialised, so every callback not set below stays null.
  ModuleConfApi c{};
  c.module_online = online;
  c.get_domain_token = hv_conf_get_domain_token;
  c.get_appliance_name = hv_conf_get_appliance_name;
  c.command_version = "1";
  c.ap_read_file = read_file;
  c.ap_write_file = write_file;
  c.ap_control = control;
  c.heartbeat_version = "1";
  c.get_status = status;
  return c;
}
const ModuleConfApi kConf = make_conf();

// "service=PORT" (and "limit=N", default 20): the sub-module offers the
// service "svc" on 127.0.0.1:PORT through the agents' service channels.
DeviceAgent* make_service_agent() {
  const int port = steer("service", 0);
  // A missing key gives port 0, so without a "service" line the module is attached with neither
  // agent nor service callbacks.
  if (port <= 0 || port > 65535) return nullptr;
  auto* agent = static_cast<DeviceAgent*>(KX_calloc(1, sizeof(DeviceAgent)));
  auto* service = static_cast<AgentService*>(KX_calloc(1, sizeof(AgentService)));
  if (agent == nullptr || service == nullptr) {
    // Either allocation may have succeeded alone, so both are given back.
    KX_free(agent);
    KX_free(service);
    return nullptr;
  }
  service->name = KX_strdup("svc");
  service->session_limit = static_cast<std::uint8_t>(steer("limit", 20));
  service->device.sin_family = AF_INET;
  service->device.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  service->device.sin_port = htons(static_cast<std::uint16_t>(port));
  agent->services = service;
  agent->name = KX_strdup("testsub");
  agent->pid = -1;
  agent->index = -1;
  return agent;
}

void free_service_agent() {
  if (g_agent == nullptr) return;
  free_service(g_agent->services);
  KX_free(g_agent->name);
  KX_free(g_agent);
  g_agent = nullptr;
}

void detach() {
  if (g_module == nullptr) return;
  KX_syslog(6, "Test sub-module detached");
  // The service side ends first, while the module it needs is still attached. The agent goes last,
  // because the module was attached with a pointer to it.
  if (g_agent != nullptr) agent_ui_terminate(g_module);
  (void)hq_acm_detach_module(g_module, 4, 0);
  g_module = nullptr;
  free_service_agent();
}

}  // namespace

void test_submodule_initialize(int flag) {
  if (!enabled()) return;
  // A flag of 0 leaves the approval as it is and only runs the tick.
  if (flag > 0) g_approved = true;
  if (flag < 0) {
    g_approved = false;
    detach();
  }
  test_submodule_tick();
}

void test_submodule_tick() {
  if (!enabled()) return;
  const bool want = g_approved && steer("attached", 1) != 0;
  // An attached module is left alone while it is wanted, so a changed "service" or "limit" takes
  // effect only after a detach and a new attach.
  if (want && g_module == nullptr) {
    g_agent = make_service_agent();
    g_module = hq_acm_attach_module(kType, kVersion, "testsub", &kConf, g_agent != nullptr ? &agent_ui_api : nullptr,
                                    hq_net_main_handle(), g_agent);
    if (g_module != nullptr) {
      KX_syslog(6, "Test sub-module attached as #%d", g_module->index);
      // The back pointer can be set only now, as the module does not exist before the attach.
      if (g_agent != nullptr) g_agent->module = g_module;
    } else {
      // g_module is still null, so the next tick tries again with an agent built afresh from the
      // file.
      free_service_agent();
    }
  } else if (!want) {
    detach();
  }
}

void test_submodule_deinitialize() {
  g_approved = false;
  detach();
}

AcmModule* test_submodule() { return g_module; }
