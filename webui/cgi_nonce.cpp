// The boot nonce and the nonce gate of the pages (see cgi_nonce.h).
#include "webui/cgi_nonce.h"

#include <cstdio>
#include <cstring>

#include "core/lib/kx_syslog.h"
#include "crypto/random.h"
#include "webui/cgi_vars.h"
#include "webui/response.h"
#include "webui/test_hooks.h"

namespace {
bool g_made = false;
char g_nonce[CGI_NONCE_LEN + 1];

// The refusal makes the browser reload the frame set, which fetches pages
// that carry the current nonce.
void write_refusal() {
  (void)web_server_printf("Content-Type: text/html; charset=ISO-8859-1\r\n");
  web_server_header_done(200);
  (void)web_server_printf("<html>%s</html>", CGI_NONCE_REFUSAL);
}
}  // namespace

const char* CGI_nonce() {
  if (!g_made) {
    unsigned char raw[CGI_NONCE_LEN / 2];
    hq_encr_get_random_string(raw, sizeof raw);
    for (std::size_t i = 0; i < sizeof raw; ++i) {
      std::snprintf(g_nonce + 2 * i, 3, "%02x", raw[i]);
    }
    std::memset(raw, 0, sizeof raw);
    g_made = true;
  }
  return g_nonce;
}

bool cgi_nonce_matches(const char* text) {
  if (text == nullptr) return false;
  const char* nonce = CGI_nonce();
  if (std::strlen(text) != CGI_NONCE_LEN) return false;
  unsigned diff = 0;
  for (std::size_t i = 0; i < CGI_NONCE_LEN; ++i) {
    diff |= static_cast<unsigned char>(text[i]) ^ static_cast<unsigned char>(nonce[i]);
  }
  return diff == 0;
}

int CGI_verify_nonce(CgiVariable* list, const char* page, int post) {
  const char* name = page != nullptr ? page : "";
  const std::uint32_t marks = list != nullptr ? list->flags : 0;
  if ((marks & CGI_NONCE_BODY) != 0) return 0;
  if (!post && (marks & CGI_NONCE_QUERY) != 0) return 0;

  const CgiVariable* v = nullptr;
  bool from_uri = true;
  if (post) {
    v = CGI_var_get_from("@@", list, CGI_SRC_BODY);
    from_uri = v == nullptr;
  }
  if (v == nullptr) v = CGI_var_get_from("@@", list, CGI_SRC_QUERY);

  if (v != nullptr) {
    // A POST may carry the real nonce in its URI; that value is not shown.
    const char* received = cgi_nonce_matches(v->value) ? "****" : v->value;
    KX_syslog(KX_LOG_WARN, "%s: refused nonce \"%.40s\" from %s%s", name, received,
              from_uri ? "URI" : "BODY", post && from_uri ? "; BODY nonce expected" : "");
  } else if (list == nullptr || (marks & CGI_SAME_ORIGIN) == 0) {
    KX_syslog(KX_LOG_WARN, "%s: no nonce", name);
  } else if (std::strcmp(name, "chat") == 0) {
    return 0;
  }
  write_refusal();
  return 1;
}

void cgi_nonce_test_reset() {
  g_made = false;
  std::memset(g_nonce, 0, sizeof g_nonce);
}
