// Fuzz target for the configuration JSON import: the input's first byte picks
// the encoding of the rest (its value modulo 5, every encoding the converter
// knows; the web API uses UTF-8 and UTF-16), which is applied as an object and
// then written again in the same encoding. Besides the sanitizers' checks, a
// tracked block left behind is a failure.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "core/lib/test_hooks.h"
#include "core/store/config_exchange.h"
#include "core/lib/host_api.h"
#include "core/lib/kx_alloc.h"
#include "core/store/params.h"
#include "core/store_links.h"
#include "fuzz/fuzz_max_len.h"
#include "webui/http_server.h"

// The encoding byte and a body as large as a request buffer.
BRV_FUZZ_MAX_LEN(1 + WS_REQUEST_BUFFER_LIMIT)

namespace {

HostApi g_api;

bool set_up() {
  KX_brv_api = &g_api;
  brv_register_store_hooks();
  return KX_init_config(nullptr) == 0;
}

void discard(const char* /*data*/, int /*length*/) {}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const bool ready = set_up();
  if (!ready || size == 0 || size > 65536) return 0;
  const std::size_t blocks = KX_alloc_test_live_blocks();
  const int encoding = data[0] % 5;
  // Three zero bytes end the text on a unit boundary whatever its length.
  char* text = static_cast<char*>(std::malloc(size + 2));
  std::memcpy(text, data + 1, size - 1);
  std::memset(text + size - 1, 0, 3);
  save_tiny_config_json(text, encoding);
  std::free(text);
  get_tiny_config_json(discard, encoding);
  if (KX_alloc_test_live_blocks() != blocks) std::abort();
  KX_init_config(nullptr);
  return 0;
}
