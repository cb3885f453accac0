// Fuzz target for the HTTP request parser and the request handling behind it,
// on forwarded sessions. The front of the input is a cutting plan (see
// web_fuzz.h), the rest the bytes the central server forwards. The bytes are
// checked by the pure parser, as received so far and as final, against the
// promises of its result (every piece inside the bytes, the body behind the
// header block); then they are fed through a forwarding session in the
// planned pieces, so that variables, path rewriting, routing, the handlers and
// the answer all run, and the session ends as planned.
#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

#include "fuzz/fuzz_max_len.h"
#include "fuzz/web_fuzz.h"
#include "webui/http_request.h"

// A whole request buffer, a read beyond it, and the plan.
BRV_FUZZ_MAX_LEN(WS_REQUEST_BUFFER_LIMIT + WS_READ_SIZE + web_fuzz::kPlanMax)

namespace {

using web_fuzz::check;

void parse_checked(std::span<const char> data, bool final) {
  WsRequestView v{};
  const WsParseOutcome r = ws_parse_request(data, final, WS_REQUEST_BUFFER_LIMIT, &v);
  if (r != WS_PARSE_COMPLETE) return;
  const std::size_t n = data.size();
  check(v.method_len == 3 || v.method_len == 4, "method length");
  check(v.uri_off > v.method_len && v.uri_off + v.uri_len <= n, "URI inside the bytes");
  check(data[v.uri_off] == '/', "URI begins with '/'");
  check(v.header_off + v.header_len == v.header_end, "header block ends at the empty line");
  check(v.header_end + 4 == v.body_off, "body behind the empty line");
  check(v.body_off + v.body_len == v.consumed && v.consumed <= n, "body inside the bytes");
  check(v.consumed < WS_REQUEST_BUFFER_LIMIT, "within the buffer limit");
  if (v.has_ims) check(v.ims_off + v.ims_len <= v.header_end, "If-Modified-Since inside the block");
  if (!v.post) check(v.body_len == 0, "no body for a GET");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const bool ready = web_fuzz::set_up();
  if (!ready) return 0;
  web_fuzz::Plan plan;
  if (!web_fuzz::read_plan(data, size, &plan)) return 0;
  const std::string_view stream(reinterpret_cast<const char*>(data), size);
  // The server's buffer never hands the parser more than its limit holds
  // (room for a terminator included); the session below still gets it all.
  if (stream.size() < WS_REQUEST_BUFFER_LIMIT) {
    parse_checked(std::span<const char>(stream.data(), stream.size()), false);
    parse_checked(std::span<const char>(stream.data(), stream.size()), true);
  }
  (void)web_fuzz::forward(web_fuzz::pieces(plan, stream), plan.end);
  web_fuzz::reset_settings();
  return 0;
}
