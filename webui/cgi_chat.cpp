// The chat route's poll answer and the chat summary (see cgi_chat.h).
#include "webui/cgi_chat.h"

#include <cstdio>

#include "core/host_api.h"
#include "webui/cgi_page.h"
#include "webui/cgi_vars.h"
#include "webui/http_server.h"
#include "webui/response.h"

namespace {

// Size and age in seconds of the store; size 0 when missing or no hook.
long chat_store_size(int* age) {
  *age = 0;
  const HostApi* api = KX_brv_api;
  if (api == nullptr || api->chat.info == nullptr) return 0;
  const long size = api->chat.info(age);
  return size > 0 ? size : 0;
}

}  // namespace

void cgi_chat_xmain(CgiVariable* variables) {
  if (CGI_var_get("poll", variables) != nullptr) {
    int age = 0;
    CGI_Header(CGI_PAGE_TEXT);
    (void)web_server_printf("%ld", chat_store_size(&age));
    CGI_Footer();
    return;
  }
  ws_page_not_built("chat");
}

long cgi_chat_get_info(char* buffer, std::size_t size) {
  if (buffer == nullptr || size == 0) return 0;
  buffer[0] = '\0';
  int age = 0;
  const long length = chat_store_size(&age);
  if (length == 0) return 0;
  if (age < 0) age = 0;
  if (age < 30) {
    std::snprintf(buffer, size, "Just updated");
    return length;
  }
  const int minutes = age / 60;
  const int days = age / 86400;
  const char* unit;
  int n;
  if (age < 60) {
    unit = "second";
    n = age;
  } else if (minutes < 120) {
    unit = "minute";
    n = minutes;
  } else if (minutes / 60 <= 48) {
    unit = "hour";
    n = minutes / 60;
  } else if (days <= 92) {
    unit = "day";
    n = days;
  } else if (days / 30 <= 24) {
    unit = "month";
    n = days / 30;
  } else {
    unit = "year";
    n = days / 360;
  }
  std::snprintf(buffer, size, "Updated %d %s%s ago", n, unit, n == 1 ? "" : "s");
  return length;
}
