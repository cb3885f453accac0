// The dispatcher of the small pages (see cgi_tiny.h). The API and the
// connection settings page are built; the other routes answer as an unknown
// page until their pages are.
#include "webui/cgi_tiny.h"

#include <cstring>

#include "webui/api_config.h"
#include "webui/cgi_config.h"
#include "webui/cgi_page.h"
#include "webui/http_server.h"

namespace {

// The help section a dispatched page chose (none yet: the pages that choose
// one are not part of this build).
const char* g_help_section = nullptr;

}  // namespace

void cgi_tiny_main(CgiVariable* variables, const char* key, int /*post*/) {
  cgi_page_message = nullptr;
  g_help_section = nullptr;
  if (key != nullptr && std::strcmp(key, "api") == 0) {
    cgi_api(variables);
    return;
  }
  if (key != nullptr && std::strcmp(key, "config") == 0) {
    // A save runs before the page opens, so that one that could not be
    // written is not answered with 200.
    CGI_set_page_status(cgi_config_save(variables));
    CGI_Header(CGI_PAGE_INFO);
    cgi_config(variables);
    CGI_help_section(variables, "%s", g_help_section != nullptr ? g_help_section : "");
    CGI_Footer();
    return;
  }
  ws_page_not_built(key);
}
