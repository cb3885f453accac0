// Fuzz target for the web server's local-socket path: the front of the input
// is a cutting plan (see web_fuzz.h), the rest the bytes a local client sends
// over one connection, in the planned pieces, each read by the server (in its
// own read size) before the next is sent; then the client half-closes, leaves
// at once, or stays a while. Pipelined requests, bytes behind a complete
// request, requests past the buffer limit and saves refused by the setting
// (the target's first bit turns SaveOK off) all come through the real accept,
// read, answer, drain and close of a socket connection.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "core/store/params.h"
#include "fuzz/fuzz_max_len.h"
#include "fuzz/web_fuzz.h"

// A whole request buffer, a read beyond it, and the plan.
BRV_FUZZ_MAX_LEN(WS_REQUEST_BUFFER_LIMIT + WS_READ_SIZE + web_fuzz::kPlanMax)

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const bool ready = web_fuzz::set_up();
  if (!ready) return 0;
  web_fuzz::Plan plan;
  if (!web_fuzz::read_plan(data, size, &plan)) return 0;
  if (plan.target_bits & 1) (void)set_param(PARAM_SAVE_OK, "0");
  const std::string_view stream(reinterpret_cast<const char*>(data), size);
  (void)web_fuzz::local(web_fuzz::pieces(plan, stream), plan.end);
  web_fuzz::reset_settings();
  return 0;
}
