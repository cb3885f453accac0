// The dispatcher of the small pages (see cgi_tiny.h). The API is built; the
// other routes answer as an unknown page until their pages are.
#include "webui/cgi_tiny.h"

#include <cstring>

#include "webui/api_config.h"
#include "webui/http_server.h"

void cgi_tiny_main(CgiVariable* variables, const char* key, int /*post*/) {
  if (key != nullptr && std::strcmp(key, "api") == 0) {
    cgi_api(variables);
    return;
  }
  ws_page_not_built(key);
}
