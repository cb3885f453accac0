// Fuzz target for the registry-text import: the input applied as a file the
// central server wrote, then the registry text exported again.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "core/store/config_exchange.h"
#include "core/lib/host_api.h"
#include "core/store/params.h"
#include "core/store_links.h"
#include "fuzz/fuzz_max_len.h"
#include "link/master_module.h"

// Configuration texts the central server writes are bounded at 64 KiB.
BRV_FUZZ_MAX_LEN(65536)

namespace {

HostApi g_api;

bool set_up() {
  KX_brv_api = &g_api;
  brv_register_store_hooks();
  return KX_init_config(nullptr) == 0;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const bool ready = set_up();
  if (!ready || size > 65536) return 0;
  char* text = static_cast<char*>(std::malloc(size + 1));
  std::memcpy(text, data, size);
  text[size] = '\0';
  import_tiny_config(text);
  std::free(text);
  (void)export_tiny_config(nullptr);
  KX_init_config(nullptr);
  return 0;
}
