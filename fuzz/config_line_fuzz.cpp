// Fuzz target for the configuration-file reader: the input read as "brv.txt"
// into the parameter store, then every stored value written back as a line and
// converted into the JSON object, as a flush and the web API would.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>

#include "core/store/config_exchange.h"
#include "core/store/config_file.h"
#include "core/lib/host_api.h"
#include "core/store/params.h"
#include "fuzz/fuzz_max_len.h"

// The reader takes files of any length line by line; this is room for about
// ten lines at the name and value limits.
BRV_FUZZ_MAX_LEN(10 * (KX_CONFIG_NAME_MAX + KX_CONFIG_VALUE_MAX + 16))

namespace {

HostApi g_api;

bool set_up() {
  g_api.config.file_charset = 2;
  KX_brv_api = &g_api;
  return KX_init_config(nullptr) == 0;
}

void discard(const char* /*data*/, int /*length*/) {}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const bool ready = set_up();
  if (!ready || size == 0) return 0;
  std::FILE* in = fmemopen(const_cast<std::uint8_t*>(data), size, "r");
  if (in == nullptr) return 0;
  file_config_load(in, load_param_callback);
  std::fclose(in);

  char* text = nullptr;
  std::size_t text_len = 0;
  std::FILE* out = open_memstream(&text, &text_len);
  if (out != nullptr) {
    for (int id = 0; id < KX_PARAM_COUNT; ++id) {
      const ParamSlot* s = get_param_slot(id);
      if (!(s->flags & PARAM_SAVEABLE)) continue;
      file_config_set(out, ItemName(id), s->value, static_cast<int>(std::strlen(s->value)),
                      (s->flags & PARAM_PASSWORD) ? 1 : 0);
    }
    std::fclose(out);
    std::free(text);
  }
  get_tiny_config_json(discard, 4);
  KX_init_config(nullptr);  // back to the defaults for the next input
  return 0;
}
