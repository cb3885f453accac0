// The module task's body and its stop handler. The handler may interrupt the
// task anywhere (inside the allocator, inside the status code), so it only
// sets the stop flag and posts the terminate code; the task shows the stopped
// status itself once it has seen the flag.
#include "core/brv_task.h"

#include "core/brv_api.h"
#include "core/lib/brv_lib.h"
#include "core/brv_sdk.h"
#include "core/lib/host_api.h"
#include "core/host_record.h"
#include "core/status.h"
#include "core/store_links.h"
#include "platform/vx/vx.h"

void shut_down(int /*code*/) {
  *brv_api_stop_flag() = 1;
  KX_brv_sdk.notify(0);
}

int brv_task() {
  brv_api_create_status_mutex();
  const char* install = brv_install_dir();
  brv_lib_set_config_path(nullptr, install, 0);
  brv_lib_set_status_path(nullptr, install, 0);

  brv_register_store_hooks();
  HostApi* record = brv_api_host_record();
  const int rc = brv_sdk_initialize(record, nullptr, install, install, install);
  if (rc != 0) return rc;
  const SdkOps* sdk = brv_sdk_load(record);
  brv_api_publish_sdk(sdk);
  const int level = brv_api_start_debug_level();
  sdk->debug(level, level);

  vx_signal(VX_SIGCHLD, vx_sig_ignore);
  vx_signal(VX_SIGINT, shut_down);
  vx_signal(VX_SIGTERM, shut_down);

  volatile std::sig_atomic_t* stop = brv_api_stop_flag();
  sdk->init_config(nullptr);
  const int init = sdk->init(stop, 0);
  if (init == BRV_INIT_READY && *stop == 0) {
    sdk->run();
    shut_down(VX_SIGTERM);
  }
  // A failed init ends the module as a stop does (no web server, no serial
  // number): the status says it has stopped rather than that it is not
  // connected, which would read as if it still tried.
  if (*stop != 0 || init != BRV_INIT_READY) TrayIconSetStatus(STATUS_RED, STATUS_STOPPED, nullptr);
  sdk->term();
  brv_sdk_unload();
  return 0;
}
