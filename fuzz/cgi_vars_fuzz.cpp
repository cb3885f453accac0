// Fuzz target for the request variables: the input's first line is a content
// type, the rest a body. The body is loaded as a query, as form variables and
// as a multipart body (each on its own copy), looked up by a few names with
// and without nonce demands, and the masking of log texts and the URL and
// Base64 decoders run over it. Every list is freed again; a tracked block left
// behind is a failure.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "core/lib/kx_alloc.h"
#include "core/lib/test_hooks.h"
#include "webui/cgi_base64.h"
#include "webui/cgi_vars.h"
#include "fuzz/fuzz_max_len.h"
#include "webui/http_server.h"

// A content type and a body never exceed one request buffer.
BRV_FUZZ_MAX_LEN(WS_REQUEST_BUFFER_LIMIT)

namespace {

void check(bool ok, const char* what) {
  if (!ok) {
    std::fprintf(stderr, "cgi_vars_fuzz: %s\n", what);
    std::abort();
  }
}

std::vector<char> copy(const char* p, std::size_t n) {
  std::vector<char> v(p, p + n);
  v.push_back('\0');
  return v;
}

void lookups(CgiVariable* list) {
  for (const char* name : {"@@", "a", "name", "file", "Referer", "_SUBMIT_", ""}) {
    for (std::uint32_t flags : {0u, CGI_SRC_QUERY, CGI_SRC_BODY, CGI_SRC_HEADER, CGI_NONCE_BODY,
                                CGI_NONCE_QUERY | CGI_NONCE_BODY | CGI_SRC_BODY}) {
      const CgiVariable* v = CGI_var_get_from(name, list, flags);
      if (v != nullptr) check(std::strcmp(v->name, name) == 0 || (flags & CGI_SRC_MASK) == CGI_SRC_HEADER,
                              "lookup returns the name asked for");
    }
  }
  std::uint32_t n = 0;
  for (const CgiVariable* v = list; v != nullptr; v = v->next) ++n;
  if (list != nullptr) check(list->index != nullptr && list->index->count == n, "count");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size > 40000) return 0;
  const std::size_t blocks = KX_alloc_test_live_blocks();
  const auto* text = reinterpret_cast<const char*>(data);
  const void* nl = std::memchr(text, '\n', size);
  const std::size_t type_len = nl != nullptr ? static_cast<std::size_t>(static_cast<const char*>(nl) - text) : 0;
  const std::size_t body_off = nl != nullptr ? type_len + 1 : 0;

  std::vector<char> query = copy(text + body_off, size - body_off);
  std::vector<char> form = query;
  std::vector<char> body = query;
  std::vector<char> type = copy(text, type_len);
  std::vector<char> header = copy(text, type_len);
  char header_name[] = "Referer";
  char host_name[] = "Host";
  char host_value[] = "127.0.0.1";

  CgiVariable* list = nullptr;
  (void)cgi_add_var(&list, host_name, host_value, 0, nullptr, CGI_SRC_HEADER);
  (void)cgi_add_var(&list, header_name, header.data(), 0, nullptr, CGI_SRC_HEADER);
  CGI_load_variables(&list, query.data(), CGI_SRC_QUERY);
  CGI_load_variables(&list, form.data(), CGI_SRC_BODY);
  CGI_load_multipart(&list, type.data(), body.data(), size - body_off);
  lookups(list);
  CGI_free_vars(&list);
  check(list == nullptr, "freed list is empty");

  std::vector<char> raw = copy(text, size);
  char shown[64];
  cgi_mask_query(raw.data(), shown, sizeof shown);
  check(std::strlen(shown) < sizeof shown, "masked text within its buffer");
  const std::size_t before = std::strlen(raw.data());
  check(CGI_unescape(raw.data()) <= before, "unescaping never grows");
  std::vector<char> b64 = copy(text, size);
  const std::size_t len = std::strlen(b64.data());
  check(CGI_base64_decode(b64.data()) <= len, "decoding never grows");

  check(KX_alloc_test_live_blocks() == blocks, "tracked blocks left");
  return 0;
}
