// The SDK operation table and the module's life cycle: loading the host
// record, the start-up sequence of init with its two waits (for a configured
// server and for a usable network interface), the notify codes that turn into
// main-loop signals, the reboot request, and the small services around them.
#include "core/brv_sdk.h"

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "core/lib/brv_lib.h"
#include "core/store/config_exchange.h"
#include "core/lib/host_api.h"
#include "core/host_record.h"
#include "core/net/ifaces.h"
#include "core/net/ipv4_util.h"
#include "core/lib/kx_alloc.h"
#include "core/lib/kx_syslog.h"
#include "core/main_loop.h"
#include "core/store/params.h"
#include "core/status.h"
#include "platform/vx/vx.h"
#include "relays/authorized_sources.h"
#include "webui/http_server.h"

namespace {

// Set by sig_reread_config during the configuration wait.
volatile std::sig_atomic_t g_reread = 0;

int brv_recv_socket(SocketRecord* record, int argument) {
  auto* socket = reinterpret_cast<BrvSocket*>(record);
  if (socket->callback != nullptr) socket->callback(record->fd, argument);
  return 0;
}

bool has_value(int id) { return get_param(id)[0] != '\0'; }

void reread_if_flagged() {
  if (g_reread != 0) {
    g_reread = 0;
    KX_init_config(nullptr);
  }
}

}  // namespace

constinit const SdkOps KX_brv_sdk = {
    .version = "1.0",
    .init_config = brv_sdk_init_config,
    .init = brv_sdk_init,
    .run = brv_sdk_run,
    .term = brv_sdk_term,
    .notify = brv_sdk_notify,
    .add_socket = brv_add_socket,
    .delete_socket = brv_delete_socket,
    .reboot = brv_sdk_reboot,
    .reset_config = brv_sdk_reset_config,
    .dump_config = dump_tiny_config,
    .get_text = brv_sdk_get_text,
    .debug = brv_sdk_debug,
};

// ===========================================================================
// Loading and unloading
// ===========================================================================

const SdkOps* brv_sdk_load(HostApi* record) {
  if (record == nullptr) return &KX_brv_sdk;
  KX_brv_api = record;
  hq_driver_lend_hooks();
  if (record->oem.vendor_id == 0) {
    KX_syslog(KX_LOG_ERROR, "OEM VENDOR ID NOT SPECIFIED");
    record->oem.vendor_id = BRV_DEFAULT_VENDOR_ID;
  }
  if (record->oem.master_type == 0) record->oem.master_type = record->oem.vendor_id;
  if (record->oem.master_version == 0) record->oem.master_version = BRV_MASTER_VERSION;
  if (record->config.serial_mode > 0 && record->config.serial_path == nullptr) {
    record->config.serial_mode = 0;
  }
  return &KX_brv_sdk;
}

void brv_sdk_unload() {
  // The log's entries and the path caches' entries are tracked blocks too (term
  // maps the saved log's path); emptying them first leaves them consistent
  // rather than pointing into freed memory for the next start.
  KX_clearlog();
  brv_lib_map_config_path_destroy();
  brv_lib_map_status_path_destroy();
  release_authorized_addresses();
  free_memory_heap();
  KX_brv_api = nullptr;
}

// ===========================================================================
// Life cycle
// ===========================================================================

int brv_sdk_init_config(const char* const* argv) {
  KX_init_config(argv);
  if (HostApi* api = KX_brv_api) {
    if (api->status_lang == nullptr) api->status_lang = get_param(PARAM_STAT_LANG);
    if (api->tray_lang == nullptr) api->tray_lang = get_param(PARAM_TRAY_LANG);
  }
  return 0;
}

int brv_sdk_init(volatile std::sig_atomic_t* stop, int port) {
  const HostApi* api = KX_brv_api;
  if (api != nullptr) {
    KX_syslog(KX_LOG_INFO, "%s v. %s - %s", api->oem.product_name, api->oem.version,
              api->platform.platform_name);
    KX_syslog(KX_LOG_INFO, "%s", api->oem.copyright);
    if (api->platform.ping_support == 0) {
      KX_syslog(KX_LOG_INFO, "No ping support - assuming devices are always on");
    }
    KX_syslog(KX_LOG_DEBUG, "Platform: %s %s", api->oem.vendor_name, api->oem.model_class);
    KX_syslog(KX_LOG_DEBUG, "Install Path: %s", api->platform.install_dir);
    KX_syslog(KX_LOG_DEBUG, "Config Path: %s", api->platform.config_dir);
    KX_syslog(KX_LOG_DEBUG, "Status Path: %s", api->platform.status_dir);
  }
  set_hq_status(-1, 0, 0);
  if (StartTinyWebServer("127.0.0.1", static_cast<unsigned>(port)) != 0) {
    // The module stops here; the log that names the cause is saved only at the
    // end, so the console says it at once (a second appliance on the same port
    // would otherwise just lack its web UI).
    const int err = errno;
    std::printf("Cannot start the web server on 127.0.0.1:%u: %s - BRV stops\n",
                port != 0 ? static_cast<unsigned>(port) : WS_DEFAULT_PORT, std::strerror(err));
    std::fflush(stdout);
    return BRV_INIT_NO_WEB;
  }

  if (has_value(PARAM_SERIAL) && has_value(PARAM_SERIAL2)) {
    // A stop during the wait for an interface ends init like a stop during
    // the configuration wait, so that term and unload still run.
    return SYSSerialNo(nullptr, nullptr) != nullptr ? BRV_INIT_READY : BRV_INIT_STOPPED;
  }

  KX_syslog(KX_LOG_INFO, "Not configured - delaying generation of serial number.");
  vx_signal(VX_SIG_RECONNECT, sig_reread_config);
  vx_signal(VX_SIG_ACCESS, sig_reread_config);
  vx_signal(VX_SIGTERM, sig_reread_config);
  while (!has_value(PARAM_SERVER) || !has_value(PARAM_DOMAIN)) {
    if (*stop != 0) return BRV_INIT_STOPPED;
    if (ACM_terminated() != 0) return BRV_INIT_STOPPED;
    reread_if_flagged();
  }
  if (*stop != 0) return BRV_INIT_STOPPED;

  if (KX_generate_serial() != 0) {
    KX_syslog(KX_LOG_ERROR, "Cannot start service without a serial number.");
    return BRV_INIT_STOPPED;
  }
  return SYSSerialNo(nullptr, nullptr) != nullptr ? BRV_INIT_READY : BRV_INIT_STOPPED;
}

void brv_sdk_run() {
  (void)uptime_seconds();
  hq_driver_process();
  set_hq_status(-1, 0, 0);
}

void brv_sdk_term() {
  StopTinyWebServer();
  KX_save_syslog();
}

void brv_sdk_notify(int code) {
  switch (code) {
    case 0: ACM_send_signal(VX_SIGTERM); break;
    case 1: ACM_send_signal(VX_SIG_RECONNECT); break;
    case 2: ACM_send_signal(VX_SIG_ACCESS); break;
    case 3: ACM_send_signal(VX_SIG_RECONFIG); break;
    case 4: ACM_send_signal(VX_SIG_HEARTBEAT); break;
    case -1: KX_ipchanged = 1; break;
    default: break;
  }
}

BrvSocket* brv_add_socket(int fd, BrvSocketCallback callback) {
  auto* socket = static_cast<BrvSocket*>(KX_calloc(1, sizeof(BrvSocket)));
  if (socket == nullptr) return nullptr;
  ios_init(&socket->record, brv_recv_socket, nullptr, nullptr);
  socket->callback = callback;
  if (ios_register(&socket->record, fd, IOS_TYPE_READABLE) == 0) {
    KX_free(socket);
    return nullptr;
  }
  return socket;
}

void brv_delete_socket(BrvSocket* socket) {
  if (socket == nullptr) return;
  ios_close(&socket->record);
  KX_free(socket);
}

void brv_sdk_reboot(int seconds) {
  const HostApi* api = KX_brv_api;
  if (api != nullptr && api->control.reboot_inhibit != nullptr) {
    KX_syslog(KX_LOG_ERROR, "Reboot inhibited: %s", api->control.reboot_inhibit);
    return;
  }
  if (seconds <= 4) seconds = 5;
  KX_syslog(KX_LOG_INFO, "Restarting in %d seconds...", seconds);
  if (api == nullptr || api->control.reboot == nullptr || api->control.reboot(seconds) != 0) {
    KX_syslog(KX_LOG_ERROR, "Restarting failed.");
  }
}

int brv_sdk_reset_config(int factory, int unused) { return reset_tiny_config(factory, unused); }

int brv_sdk_debug(int level, int echo) {
  const int previous = KX_debug_level.load();
  if (level > 100) {
    echo = 1;
    level %= 100;
  }
  KX_debug_level.store(level);
  KX_debug_stderr.store(echo != 0 ? 100 : 0);
  return previous;
}

// ===========================================================================
// Services
// ===========================================================================

void sig_reread_config(int /*code*/) { g_reread = 1; }

int kill_by_name(const char* name, int code) {
  if (name != nullptr && std::strcmp(name, "ACM") == 0) {
    ACM_send_signal(code);
  } else {
    KX_syslog(KX_LOG_ERROR, "kill: Unknown process: %s", name != nullptr ? name : "");
  }
  return 0;
}

int KelvoV2Notify(int code) {
  ACM_send_signal(code);
  return 0;
}

int KelvoV2Hangup() { return KelvoV2Notify(VX_SIGTERM); }

int CGI_reboot_system(int seconds) {
  const HostApi* api = KX_brv_api;
  if (api != nullptr && api->reboot != nullptr) {
    const int rc = api->reboot(seconds);
    if (rc != 0) return rc;
  }
  KX_brv_sdk.reboot(seconds);
  return 0;
}

int fixup_enable_local_save() {
  const bool full_with_tvx = get_iparam(PARAM_ACCESS_LEVEL) == 2 && get_iparam(PARAM_ACCESS_TVX) != 0;
  if (get_iparam(PARAM_SAVE_OK) != 0 || full_with_tvx) return 0;
  KX_syslog(KX_LOG_INFO, "Fixup: All configuration methods were blocked");
  int changed = set_iparam(PARAM_SAVE_OK, 1);
  changed |= set_iparam(PARAM_ACCESS_LEVEL, 2);
  changed |= set_iparam(PARAM_ACCESS_TVX, 2);
  if (changed != 0) flush_config(0);
  return 1;
}
