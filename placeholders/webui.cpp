// Stand-ins for the web server's services (see webui.h): each logs at debug
// level that it is not built yet.
#include "placeholders/webui.h"

#include <cstdarg>
#include <cstdio>

#include "core/kx_syslog.h"

namespace {
char printf_buffer[16000];
bool printf_logged;
}  // namespace

int web_server_printf(const char* format, ...) {
  // Logged once: the page writers call this for every piece of a page.
  if (!printf_logged) {
    printf_logged = true;
    KX_syslog(7, "web_server_printf: web server not built yet");
  }
  va_list args;
  va_start(args, format);
  int len = std::vsnprintf(printf_buffer, sizeof printf_buffer, format, args);
  va_end(args);
  if (len < 0) return 0;
  return len < static_cast<int>(sizeof printf_buffer) ? len : static_cast<int>(sizeof printf_buffer) - 1;
}
