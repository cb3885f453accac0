// CA certificates from files in place of the built-in ones (see ca_files.h).
// The certificates are kept in static storage for the module's life, since
// the TLS client holds them by pointer.
#include "link/ca_files.h"

#include <cstdio>
#include <cstring>

#include "core/net/ipv4_util.h"
#include "core/lib/kx_syslog.h"
#include "crypto/hq_builtin_cas.h"
#include "link/test_hooks.h"
#include "platform/vx/vx.h"
#include "webui/cgi_base64.h"

namespace {

constexpr int kMaxCertificate = 8192;
constexpr int kMaxPath = 1024;
constexpr char kBegin[] = "-----BEGIN CERTIFICATE-----";
constexpr char kEnd[] = "-----END CERTIFICATE-----";

struct CaFile {
  std::uint8_t der[kMaxCertificate];
  int length;
};
CaFile g_ca[2];
bool g_read = false;
int g_in_use = 0;

// The file's first certificate as DER: a PEM block is decoded, anything else
// is taken as DER as it stands. The DER length, or 0.
int read_certificate(const char* path, CaFile* out) {
  static char text[kMaxCertificate * 2];
  std::FILE* f = vx_fopen(path, "rb");
  if (f == nullptr) return 0;
  const std::size_t n = std::fread(text, 1, sizeof text - 1, f);
  std::fclose(f);
  text[n] = '\0';
  if (n == 0) return 0;
  if (char* begin = std::strstr(text, kBegin); begin != nullptr) {
    char* body = begin + sizeof kBegin - 1;
    char* end = std::strstr(body, kEnd);
    if (end == nullptr) return 0;
    *end = '\0';
    const std::size_t der = CGI_base64_decode(body);
    if (der == 0 || der > sizeof out->der) return 0;
    std::memcpy(out->der, body, der);
    out->length = static_cast<int>(der);
  } else {
    if (n >= sizeof out->der) return 0;
    std::memcpy(out->der, text, n);
    out->length = static_cast<int>(n);
  }
  return out->length;
}

}  // namespace

int hq_tls_use_ca_files() {
  if (g_read) return g_in_use;
  g_read = true;
  const char* value = KX_getenv(HQ_CA_FILES_VARIABLE);
  if (value == nullptr || value[0] == '\0') return 0;
  char paths[kMaxPath];
  std::snprintf(paths, sizeof paths, "%s", value);
  char* second = std::strchr(paths, ':');
  if (second != nullptr) *second++ = '\0';
  g_in_use = 1;
  g_ca[0].length = read_certificate(paths, &g_ca[0]);
  g_ca[1].length = 0;
  if (second != nullptr && second[0] != '\0') {
    g_ca[1].length = read_certificate(second, &g_ca[1]);
  } else if (g_ca[0].length > 0) {
    g_ca[1] = g_ca[0];
  }
  if (g_ca[0].length == 0 || g_ca[1].length == 0) {
    KX_syslog(KX_LOG_ERROR, "No CA certificate in %s: every Corrano server is refused", value);
  } else {
    KX_syslog(KX_LOG_INFO, "Trusting the CA certificates in %s instead of the built-in ones",
              value);
  }
  // A length of 0 parses as no certificate: nothing is trusted.
  hq_tls_set_trusted_cas(g_ca[0].der, g_ca[0].length, g_ca[1].der, g_ca[1].length);
  return 1;
}

void hq_tls_test_forget_ca_files() {
  g_read = false;
  g_in_use = 0;
  hq_tls_set_trusted_cas(nullptr, 0, nullptr, 0);
}
