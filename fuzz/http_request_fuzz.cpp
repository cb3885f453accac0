// Fuzz target for the HTTP request parser and the request handling behind it.
// The input is checked by the pure parser, as received so far and as final,
// against the promises of its result (every piece inside the bytes, the body
// behind the header block); then it is fed through a forwarding session, in
// two pieces cut where the first byte says, so that variables, path rewriting,
// routing, the handlers and the answer all run. A connection that does not go
// back to the pool, or a tracked block left behind, is a failure.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <span>

#include "core/host_api.h"
#include "core/kx_alloc.h"
#include "core/params.h"
#include "placeholders/link.h"
#include "webui/cgi_tmp.h"
#include "webui/http_request.h"
#include "webui/http_server.h"

namespace {

HostApi g_api;
char g_session;
bool g_ended = false;

bool set_up() {
  KX_brv_api = &g_api;
  if (KX_init_config(nullptr) != 0) return false;
  link_test_set_tvx_sink([](void*, const void*, int length) {
    if (length == 0) g_ended = true;
    return 0;
  });
  return true;
}

void check(bool ok, const char* what) {
  if (!ok) {
    std::fprintf(stderr, "http_request_fuzz: %s\n", what);
    std::abort();
  }
}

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
  static const bool ready = set_up();
  if (!ready || size < 1 || size > 40000) return 0;
  const auto* text = reinterpret_cast<const char*>(data + 1);
  const std::size_t n = size - 1;
  parse_checked(std::span<const char>(text, n), false);
  parse_checked(std::span<const char>(text, n), true);

  const std::size_t blocks = KX_alloc_test_live_blocks();
  const int pooled = web_server_test_pool_count();
  g_ended = false;
  WebConnection* c = web_server_tvx_connect(&g_session);
  check(c != nullptr, "connection");
  const std::size_t cut = n == 0 ? 0 : data[0] % (n + 1);
  web_server_tvx_input(c, text, static_cast<int>(cut));
  if (!g_ended) web_server_tvx_input(c, text + cut, static_cast<int>(n - cut));
  // The end of the input: whatever is incomplete now is answered or dropped.
  if (!g_ended) web_server_tvx_input(c, nullptr, 0);
  if (!g_ended) web_server_tvx_close(c);
  cgi_free_tmp();
  check(web_server_test_in_pool(c), "connection back in the pool");
  check(web_server_test_pool_count() == (pooled == 0 ? 1 : pooled), "pooled once");
  // A request may change settings (forwarded requests may save); start the
  // next one from the defaults again.
  KX_init_config(nullptr);
  check(KX_alloc_test_live_blocks() <= blocks + (pooled == 0 ? 1 : 0), "tracked blocks left");
  return 0;
}
