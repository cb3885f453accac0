// The exported control API and the status mirror behind it. The panel
// runtime's tasks call these functions concurrently with the module task; the
// status mutex serialises the exported status and the language copies, and the
// other shared words are atomics written by one side and read by the other.
// Every copy kept here comes from the C library's heap, not the tracked
// allocator, so that it outlives the unload sweep of the module task.
#include "core/brv_api.h"

#include <arpa/inet.h>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "core/brv_sdk.h"
#include "core/brv_task.h"
#include "core/lib/charset.h"
#include "core/lib/host_api.h"
#include "core/host_record.h"
#include "core/status.h"
#include "core/test_hooks.h"
#include "platform/vx/vx.h"

namespace {

constexpr const char* kColourNames[] = {"GREEN", "BLUE", "YELLOW", "RED"};
constexpr int kWakePort = 11444;  // the local web server that brv_stop wakes
constexpr int kTextBuffer = 512;

std::atomic<int> g_task_id{0};
char* g_host_name = nullptr;      // written by brv_start only
char* g_install_copy = nullptr;
const char* g_install_dir = BRV_DEFAULT_INSTALL_DIR;
std::atomic<int> g_next_debug{0};
std::atomic<int> g_restart{0};
volatile std::sig_atomic_t g_stop = 0;
std::atomic<const SdkOps*> g_sdk{nullptr};
int (*g_task_body)() = nullptr;
HostApi g_host_record;

// Guarded by the status mutex.
struct ExportedStatus {
  int colour = STATUS_RED;
  int code = STATUS_STOPPED;
  char* argument = nullptr;
  char* language = nullptr;
  char* charset = nullptr;
};
ExportedStatus g_status;

// Created on first use, so that the status calls work before any start.
VxSemId status_mutex() {
  static VxSemId sem = vx_sem_m_create(VX_SEM_Q_PRIORITY | VX_SEM_DELETE_SAFE | VX_SEM_INVERSION_SAFE);
  return sem;
}

class StatusLock {
 public:
  StatusLock() { vx_sem_take(status_mutex(), VX_WAIT_FOREVER); }
  ~StatusLock() { vx_sem_give(status_mutex()); }
  StatusLock(const StatusLock&) = delete;
  StatusLock& operator=(const StatusLock&) = delete;
};

char* copy_text(const char* text) {
  if (text == nullptr) return nullptr;
  std::size_t n = std::strlen(text) + 1;
  auto* copy = static_cast<char*>(std::malloc(n));
  if (copy != nullptr) std::memcpy(copy, text, n);
  return copy;
}

void console(const char* text) {
  std::fputs(text, stdout);
  std::fflush(stdout);
}

void task_entry(void*) {
  int (*body)() = g_task_body != nullptr ? g_task_body : brv_task;
  vx_task_exit(body());
}

// Makes one connection to the local web server so that a task waiting in its
// select wakes up; best effort.
void wake_task() {
  int fd = vx_socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0) return;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(kWakePort);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  (void)vx_connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr);
  vx_close(fd);
}

void copy_cut(char* out, std::size_t size, const char* text) {
  if (size == 0) return;
  std::size_t n = std::strlen(text);
  if (n >= size) n = size - 1;
  std::memmove(out, text, n);
  out[n] = '\0';
}

}  // namespace

// ===========================================================================
// Exported functions
// ===========================================================================

BRV_EXPORT int brv_start(const char* install_path, const char* host_name) {
  if (g_task_id.load() != 0) {
    console("BRV has already been started.\n");
    return -1;
  }
  console("Starting BRV\n");
  if (host_name != nullptr && host_name[0] != '\0') {
    std::free(g_host_name);
    g_host_name = copy_text(host_name);
  }
  if (install_path != nullptr && install_path[0] != '\0') {
    std::free(g_install_copy);
    g_install_copy = copy_text(install_path);
    g_install_dir = g_install_copy != nullptr ? g_install_copy : BRV_DEFAULT_INSTALL_DIR;
  } else {
    g_install_dir = BRV_DEFAULT_INSTALL_DIR;
  }
  brv_api_create_status_mutex();
  // Signal handlers are process-wide here: installed before the task exists,
  // a stop that comes at once finds the handler and not the default action.
  // Without a task they go back to what the host had.
  VxSigSaved host_int{};
  VxSigSaved host_term{};
  const bool saved = vx_signal_save(VX_SIGINT, &host_int) == VX_OK &&
                     vx_signal_save(VX_SIGTERM, &host_term) == VX_OK;
  vx_signal(VX_SIGINT, shut_down);
  vx_signal(VX_SIGTERM, shut_down);
  int tid = vx_task_spawn(BRV_TASK_NAME, BRV_TASK_PRIORITY, BRV_TASK_OPTIONS, BRV_TASK_STACK,
                          task_entry, nullptr);
  if (tid == VX_ERROR || tid <= 0) {
    if (saved) {
      (void)vx_signal_restore(VX_SIGINT, &host_int);
      (void)vx_signal_restore(VX_SIGTERM, &host_term);
    } else {
      vx_signal(VX_SIGINT, VX_SIG_DFL);
      vx_signal(VX_SIGTERM, VX_SIG_DFL);
    }
    return -1;
  }
  g_task_id.store(tid);
  return 0;
}

BRV_EXPORT int brv_stop(int timeout_ms) {
  const int tid = g_task_id.load();
  if (tid == 0) return 0;  // never started: there is no task to ask
  (void)vx_task_kill(tid, VX_SIGINT);
  wake_task();
  for (int elapsed = 0;; elapsed += 1000) {
    if (vx_task_verify(tid) != VX_OK) return 0;
    if (timeout_ms != 0 && elapsed >= timeout_ms) return -1;
    vx_delay_one_second();
  }
}

BRV_EXPORT int brv_debug(int level) {
  std::printf("BRV debug level: %d\n", level);
  std::fflush(stdout);
  if (const SdkOps* sdk = g_sdk.load()) sdk->debug(level, level);
  g_next_debug.store(level);
  return 0;
}

BRV_EXPORT int brv_status(const char* language) {
  StatusLock lock;
  const int colour = g_status.colour;
  std::printf("Color: %s\n", colour >= 0 && colour < 4 ? kColourNames[colour] : "");
  const char* text = "";
  char buffer[kTextBuffer];
  if (const SdkOps* sdk = g_sdk.load()) {
    text = sdk->get_text(buffer, sizeof buffer, language, g_status.code, g_status.argument);
  }
  std::printf("%s\n", text != nullptr ? text : "");
  std::fflush(stdout);
  return 0;
}

BRV_EXPORT int brv_set_lang(const char* language, const char* charset) {
  StatusLock lock;
  std::free(g_status.language);
  std::free(g_status.charset);
  g_status.language = copy_text(language);
  g_status.charset = copy_text(charset);
  return 0;
}

BRV_EXPORT int brv_get_status(int* colour, char* text, int size, int* restart) {
  StatusLock lock;
  if (colour != nullptr) *colour = g_status.colour;
  if (restart != nullptr) *restart = g_restart.load();
  if (text == nullptr || size <= 0) return 0;
  const std::size_t room = static_cast<std::size_t>(size);
  const SdkOps* sdk = g_sdk.load();
  if (sdk == nullptr) {
    text[0] = '\0';
    if (room > 1) text[1] = '\0';
  } else if (g_status.charset != nullptr && std::strcmp(g_status.charset, "UTF-16") == 0) {
    char rendered[kTextBuffer];
    const char* t =
        sdk->get_text(rendered, sizeof rendered, g_status.language, g_status.code, g_status.argument);
    brv_lib_charset_to_charset(t != nullptr ? t : "", text, room, BRV_CHARSET_UTF8,
                               BRV_CHARSET_UTF16LE);
    // The converter leaves a one-byte buffer with a single zero.
    if (room == 1) text[0] = '\0';
  } else {
    const char* argument = g_status.argument != nullptr ? g_status.argument : "";
    const char* t = sdk->get_text(text, room, g_status.language, g_status.code, argument);
    if (t != text) copy_cut(text, room, t != nullptr ? t : "");
  }
  return 0;
}

BRV_EXPORT int brv_get_task_priority(int* priority) {
  const int tid = g_task_id.load();
  if (tid != 0 && priority != nullptr) (void)vx_task_priority_get(tid, priority);
  return 0;
}

BRV_EXPORT int brv_set_task_priority(int priority) {
  const int tid = g_task_id.load();
  if (tid != 0) (void)vx_task_priority_set(tid, priority);
  return 0;
}

BRV_EXPORT int brv_get_version(char* product, char* build) {
  if (product != nullptr) std::snprintf(product, 5, "%04u", static_cast<unsigned>(BRV_PRODUCT_NUMBER));
  if (build != nullptr) {
    const char* number = std::strchr(BRV_VERSION_TEXT, '_');
    number = number != nullptr ? number + 1 : "";
    if (std::strlen(number) == 9) ++number;
    std::snprintf(build, 6, "%.5s", number);
  }
  return 0;
}

// ===========================================================================
// The module's side
// ===========================================================================

const char* vxworks_api_hostname() { return g_host_name; }

const char* brv_install_dir() { return g_install_dir; }

int vxworks_set_status(int colour, int code, const char* argument) {
  char* copy = copy_text(argument);
  StatusLock lock;
  g_status.colour = colour;
  g_status.code = code;
  std::free(g_status.argument);
  g_status.argument = copy;
  return 0;
}

void vxworks_export_status(int colour, int code, const char* argument, const char* /*text*/) {
  vxworks_set_status(colour, code, argument);
}

void vxworks_restart_client() { g_restart.store(1); }

volatile std::sig_atomic_t* brv_api_stop_flag() { return &g_stop; }

int brv_api_start_debug_level() { return g_next_debug.load(); }

HostApi* brv_api_host_record() { return &g_host_record; }

void brv_api_publish_sdk(const SdkOps* sdk) { g_sdk.store(sdk); }

void brv_api_create_status_mutex() { (void)status_mutex(); }

void brv_api_test_set_task_body(int (*body)()) { g_task_body = body; }
