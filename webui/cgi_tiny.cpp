// The dispatcher of the small pages (see cgi_tiny.h): the API, the status-icon
// text, the control endpoint, the log page, the connection settings page and
// the status pages.
#include "webui/cgi_tiny.h"

#include <cstring>

#include "webui/api_config.h"
#include "webui/cgi_config.h"
#include "webui/cgi_log.h"
#include "webui/cgi_page.h"
#include "webui/cgi_status.h"
#include "webui/http_server.h"

namespace {

// The help section a dispatched page chose (none when it chose none).
const char* g_help_section = nullptr;

bool is(const char* key, const char* name) { return key != nullptr && std::strcmp(key, name) == 0; }

}  // namespace

void cgi_tiny_main(CgiVariable* variables, const char* key, int post) {
  cgi_page_message = nullptr;
  g_help_section = nullptr;
  if (is(key, "api")) {
    cgi_api(variables);
    return;
  }
  if (is(key, "icon")) {
    CGI_Header(CGI_PAGE_TEXT);
    cgi_icon();
  } else if (is(key, "control")) {
    CGI_Header(CGI_PAGE_TEXT);
    cgi_control(variables, post);
  } else if (is(key, "log")) {
    CGI_Header(CGI_PAGE_LOG);
    cgi_log(variables, 1);
  } else {
    if (is(key, "config")) {
      // A save runs before the page opens, so that one that could not be
      // written is not answered with 200.
      CGI_set_page_status(cgi_config_save(variables));
    }
    CGI_Header(CGI_PAGE_INFO);
    if (is(key, "config")) {
      cgi_config(variables);
    } else if (is(key, "status")) {
      g_help_section = cgi_status(variables);
    } else {
      ws_page_not_built(key);
    }
    CGI_help_section(variables, "%s", g_help_section != nullptr ? g_help_section : "");
  }
  CGI_Footer();
}
