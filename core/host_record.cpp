// The host record of this platform: its initialisers, the control hooks of
// firmware upgrades and reboots, and the install-directory paths. The module
// file swap of a commit keeps the previous file as "brevant.bak" until the new
// one is complete and puts it back when any step up to then fails, so that a
// failed upgrade never leaves the panel without a loadable module.
#include "core/host_record.h"

#include <cerrno>
#include <cstring>
#include <unistd.h>

#include "core/brv_api.h"
#include "core/lib/brv_lib.h"
#include "core/store/chat_store.h"
#include "core/store/config_file.h"
#include "core/net/ifaces.h"
#include "core/lib/kx_alloc.h"
#include "core/lib/kx_syslog.h"
#include "core/status.h"
#include "platform/vx/vx.h"

// ===========================================================================
// Initialisers
// ===========================================================================

int brv_sdk_initialize(HostApi* record, const SdkOptions* options, const char* install_dir,
                       const char* config_dir, const char* status_dir) {
  // The record is reused across starts, so clearing it drops the previous run's pointers. Fields
  // that stay zero count as unset, and brv_sdk_load and brv_sdk_init_config fill some of them
  // later.
  std::memset(record, 0, sizeof *record);
  int rc = brv_log_initialize(record, options != nullptr ? options->log_cap : 0);
  if (rc != 0) return rc;
  record->oem.product_number = BRV_PRODUCT_NUMBER;
  record->oem.version = BRV_VERSION_TEXT;
  record->oem.model_class = BRV_PLATFORM_NAME;
  record->oem.short_name = BRV_SHORT_NAME;
  record->oem.product_name = BRV_PRODUCT_NAME;
  record->oem.copyright = BRV_COPYRIGHT;
  record->log_options = options != nullptr ? options->log_options : KX_LOG_OPTION_SAVE;
  // Runs after the assignments above, so its product_name and model_class are the ones that stay.
  // Any step that fails ends the build at once and leaves the later blocks zeroed.
  if ((rc = brv_oem_initialize(&record->oem)) != 0) return rc;
  // Only the pointers are kept, so the three strings must outlive the record.
  record->platform.install_dir = install_dir;
  record->platform.config_dir = config_dir;
  record->platform.status_dir = status_dir;
  if ((rc = brv_base_initialize(&record->platform)) != 0) return rc;
  if ((rc = brv_config_initialize(&record->config)) != 0) return rc;
  if ((rc = brv_control_initialize(&record->control)) != 0) return rc;
  if ((rc = brv_ifaces_initialize(&record->ifaces)) != 0) return rc;
  if ((rc = brv_status_initialize(&record->status)) != 0) return rc;
  const bool quiet = options != nullptr && options->quiet != 0;
  // Reads read_only_count, so the config block must be set up first. With no options and a count
  // of 0 the flag is 1; a count of 2 or a quiet option makes it 0.
  return brv_chat_initialize(&record->chat, !quiet && record->config.read_only_count <= 0 ? 1 : 0);
}

void brv_sdk_destroy(HostApi* record) {
  if (record->log.close != nullptr) record->log.close();
  brv_base_destroy(&record->platform);
  brv_config_destroy(&record->config);
}

int brv_base_initialize(PlatformBase* block) {
  block->platform_name = BRV_PLATFORM_NAME;
  block->ping_support = 0;
  block->host_name = nullptr;
  // A name given to brv_start wins over the system's. Either one is duplicated, so
  // brv_base_destroy can free it the same way.
  const char* given = vxworks_api_hostname();
  if (given != nullptr && given[0] != '\0') {
    block->host_name = KX_strdup(given);
  } else {
    char name[256] = "";
    if (gethostname(name, sizeof name) == 0) {
      // gethostname need not terminate a name that it had to cut.
      name[sizeof name - 1] = '\0';
      // "localhost" does not tell one panel from another, so host_name stays null, as it does when
      // the call fails.
      if (name[0] != '\0' && std::strcmp(name, "localhost") != 0) block->host_name = KX_strdup(name);
    }
  }
  block->export_status = vxworks_export_status;
  return 0;
}

void brv_base_destroy(PlatformBase* block) {
  KX_free(block->host_name);
  // Keeps a second destroy from freeing the same block again.
  block->host_name = nullptr;
}

int brv_oem_initialize(OemIdentity* block) {
  block->vendor_id = BRV_VENDOR_ID;
  block->vendor_name = BRV_VENDOR_NAME;
  block->product_name = BRV_PRODUCT_NAME;
  block->model_class = BRV_MODEL_CLASS;
  return 0;
}

int brv_control_initialize(ControlHooks* block) {
  block->upgrade_inhibit = nullptr;
  // Null means not inhibited: brv_sdk_reboot refuses as soon as this holds a text.
  block->reboot_inhibit = nullptr;
  block->begin = upgrade_begin;
  block->file = upgrade_file;
  block->write = upgrade_write;
  block->close = upgrade_close;
  block->commit = upgrade_commit;
  block->cancel = upgrade_cancel;
  block->reboot = do_reboot;
  return 0;
}

// The caller frees the result with KX_free. It is null before brv_sdk_load publishes the record
// and after brv_sdk_unload withdraws it.
char* map_install_path(const char* name) {
  const HostApi* api = KX_brv_api;
  if (api == nullptr) return nullptr;
  return brv_lib_map_file_path(api->platform.install_dir, name, 0);
}

// ===========================================================================
// Control hooks
// ===========================================================================
namespace {

// The three paths of a module swap, freed together.
struct ModulePaths {
  char* module = map_install_path(BRV_MODULE_FILE);
  char* backup = map_install_path(BRV_MODULE_BACKUP);
  char* temp = map_install_path(BRV_MODULE_TEMP);
  ModulePaths() = default;
  ModulePaths(const ModulePaths&) = delete;
  ModulePaths& operator=(const ModulePaths&) = delete;
  ~ModulePaths() {
    KX_free(module);
    KX_free(backup);
    KX_free(temp);
  }
  [[nodiscard]] bool ok() const { return module != nullptr && backup != nullptr && temp != nullptr; }
};

// A file that is already gone counts as removed.
bool remove_file(const char* path) { return vx_unlink(path) == 0 || errno == ENOENT; }

// Puts the previous module file back after a failed swap.
void restore_module(const ModulePaths& p) {
  // The copy is tried only when the rename fails. If both fail, the early return keeps the backup,
  // which is then the last good module.
  if (vx_rename(p.backup, p.module) != 0 && vx_file_copy(p.backup, p.module) != VX_OK) {
    KX_syslog(KX_LOG_ERROR, "Cannot restore %s from %s: %d", p.module, p.backup, errno);
    return;
  }
  (void)vx_unlink(p.backup);
}

}  // namespace

int upgrade_begin() { return 1; }

// Entry and name are ignored: each call opens the same temporary file and truncates it, so a later
// entry replaces an earlier one.
std::FILE* upgrade_file(int /*handle*/, int /*entry*/, const char* /*name*/, int size) {
  if (size < 0) return nullptr;
  char* path = map_install_path(BRV_MODULE_TEMP);
  if (path == nullptr) return nullptr;
  std::FILE* f = VXWORKS_fopen(path, "wb");
  if (f == nullptr) KX_syslog(KX_LOG_ERROR, "Cannot create temporary file %s", path);
  KX_free(path);
  return f;
}

int upgrade_write(int /*handle*/, std::FILE* stream, const void* data, int length) {
  // An empty block succeeds here, because fwrite returns 0 for it and that would read as a failure
  // below.
  if (length <= 0) return 0;
  // The block is written as one item, so a short write of, say, 100 out of 512 bytes returns 0
  // items and is reported as 1.
  return vx_fwrite(data, static_cast<std::size_t>(length), 1, stream) == 1 ? 0 : 1;
}

// Closing flushes buffered data, so a full disk may show up only here.
int upgrade_close(int /*handle*/, std::FILE* stream) { return std::fclose(stream) == 0 ? 0 : 1; }

int upgrade_commit(int /*handle*/, const char* /*version*/) {
  ModulePaths p;
  if (!p.ok()) return -1;
  // A copy, not a rename, keeps the module in place until the backup is complete.
  if (vx_file_copy(p.module, p.backup) != VX_OK) {
    KX_syslog(KX_LOG_ERROR, "Cannot copy %s to %s: %d", p.module, p.backup, errno);
    (void)vx_unlink(p.temp);
    return -1;
  }
  if (!remove_file(p.module)) {
    KX_syslog(KX_LOG_ERROR, "Cannot remove %s: %d", p.module, errno);
    (void)vx_unlink(p.backup);
    (void)vx_unlink(p.temp);
    return -1;
  }
  if (vx_file_copy(p.temp, p.module) != VX_OK) {
    KX_syslog(KX_LOG_ERROR, "Cannot copy %s to %s: %d", p.temp, p.module, errno);
    restore_module(p);
    (void)vx_unlink(p.temp);
    return -1;
  }
  // The new module file is complete: leftovers that stay are only untidy, and
  // putting the old module back now would undo a good upgrade.
  for (const char* leftover : {p.temp, p.backup}) {
    if (!remove_file(leftover)) KX_syslog(KX_LOG_ERROR, "Cannot remove %s: %d", leftover, errno);
  }
  return BRV_COMMIT_RESTART_SECONDS;
}

int upgrade_cancel(int /*handle*/, int /*entry_count*/) {
  char* path = map_install_path(BRV_MODULE_TEMP);
  if (path != nullptr) VXWORKS_unlink(path);
  KX_free(path);
  return 0;
}

// Restarts nothing itself: it raises the flag that the panel runtime reads through brv_get_status,
// without waiting for the given seconds. The 0 tells brv_sdk_reboot that the request was accepted.
int do_reboot(int /*seconds*/) {
  vxworks_restart_client();
  return 0;
}
