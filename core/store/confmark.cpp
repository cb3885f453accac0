// The configuration-change mark, the state flags and the custom logo (see
// confmark.h).
#include "core/store/confmark.h"

#include <cstdio>
#include <cstring>

#include "core/lib/host_api.h"
#include "core/lib/kx_alloc.h"
#include "core/lib/kx_syslog.h"

namespace {
// Bits only accumulate here: setting 1 and later 2 gives 3, and kelvo_confmark_clear alone takes
// them back to 0.
int g_confmark = 0;

// The type goes into a URL path and into pages: letters and digits only.
bool valid_logo_type(const char* type) {
  // An empty type passes, because the loop body never runs; the fixed ASCII ranges keep the result
  // independent of the locale.
  for (const char* p = type; *p != '\0'; ++p) {
    char c = *p;
    if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'))) return false;
  }
  return true;
}
}  // namespace

char logo_image_type[16] = "";
unsigned long logo_timestamp = 0;
unsigned char* logo_binary_data = nullptr;
int logo_binary_len = 0;

int kelvo_confmark_set(int bits) {
  g_confmark |= bits;
  return g_confmark;
}

void kelvo_confmark_clear() { g_confmark = 0; }

int kelvo_config_flags() { return g_confmark; }

int kelvo_state_flags() {
  const HostApi* api = KX_brv_api;
  if (api == nullptr) return 0;
  int flags = 0;
  if (api->control.upgrade_inhibit != nullptr || api->config.read_only_count > 0) {
    flags |= KX_STATE_NO_UPGRADE;
  }
  if (api->control.reboot_inhibit != nullptr) flags |= KX_STATE_NO_REBOOT;
  if (api->config.flags & 2) flags |= KX_STATE_STORAGE_FLAG;
  return flags;
}

int CGI_create_logo_file(const char* type, unsigned long timestamp, unsigned char* data,
                         int length) {
  const char* t = type ? type : "";
  char cut[sizeof logo_image_type];
  // The type is cut to 15 characters before the check, so exactly the text that is checked gets
  // stored; "jpeg" passes, "svg+xml" fails on the plus sign.
  std::snprintf(cut, sizeof cut, "%s", t);
  if (!valid_logo_type(cut)) {
    KX_syslog(KX_LOG_ERROR, "Custom logo refused: invalid image type");
    KX_free(data);
    return -1;
  }
  // The old block is released before the new one is kept, so a caller must not pass the block held
  // in logo_binary_data back in.
  KX_free(logo_binary_data);
  logo_binary_data = data;
  logo_binary_len = data != nullptr && length > 0 ? length : 0;
  logo_timestamp = timestamp;
  std::memcpy(logo_image_type, cut, sizeof cut);
  return -1;
}

const char* CGI_get_logo_file_type(unsigned long* timestamp) {
  if (timestamp != nullptr) *timestamp = logo_timestamp;
  // A length of 0 means no logo even if a type text is stored, while the timestamp is handed out
  // in both cases.
  return logo_binary_len > 0 ? logo_image_type : nullptr;
}

const char* CGI_logo_filename() {
  static char name[64];
  std::snprintf(name, sizeof name, "/cust_logo.%s", logo_image_type);
  return name;
}
