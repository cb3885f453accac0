// The "/api" endpoints (see api_config.h): the log, the status, the
// configuration object, its import, the agents' documents, reset, factory
// reset, reboot and reconnect.
// Other "/api" paths answer 404.
//
// A browser names the page that made it send a request (Origin,
// Sec-Fetch-Site); on local sockets a request made for a foreign page is
// refused, so that no web page can reset or reconfigure the appliance. Programs
// send neither line and are served as before.
#include "webui/api_config.h"

#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <strings.h>

#include "agents/agent_json.h"
#include "core/brv_sdk.h"
#include "core/store/config_exchange.h"
#include "core/lib/host_api.h"
#include "core/lib/kx_strings.h"
#include "core/lib/kx_syslog.h"
#include "core/main_loop.h"
#include "core/store/params.h"
#include "webui/cgi_log.h"
#include "webui/cgi_page.h"
#include "webui/cgi_tmp.h"
#include "webui/cgi_vars.h"
#include "webui/http_server.h"
#include "webui/response.h"

namespace {

constexpr int kCharsetUtf8 = 2;
constexpr int kCharsetUtf16 = 4;
constexpr int kSignalReconnect = 21;
constexpr int kSignalAccess = 22;

const char* header(CgiVariable* vars, const char* name) {
  return CGI_var_getvalue_from(name, vars, CGI_SRC_HEADER);
}

void json_header(bool utf16) {
  (void)web_server_printf(
      "Access-Control-Allow-Origin: null\r\n"
      "Access-Control-Allow-Methods: POST, GET, OPTIONS\r\n"
      "Access-Control-Allow-Credentials: true\r\n"
      "Access-Control-Allow-Headers: Authorization\r\n"
      "Content-Type: application/json; charset=%s\r\n",
      utf16 ? "UTF-16" : "UTF-8");
  web_server_header_done(200);
}

void text_answer(int code, const char* text) {
  (void)web_server_printf("Content-Type: text/plain; charset=UTF-8\r\n");
  web_server_header_done(code);
  (void)web_server_printf("%s\n", text);
}

// The main loop runs the SDK's reboot operation at its next tick.
void restart_request() {
  KX_restart_req = 1;
  hq_driver_fast_tick(0);
}

// The JSON answers are UTF-16 when the client accepts it, else UTF-8.
bool accepts_utf16(CgiVariable* vars) {
  const char* accept = header(vars, "Accept-Charset");
  return accept != nullptr && strXstr(accept, "UTF-16") != nullptr;
}

void config_get(CgiVariable* vars) {
  const bool utf16 = accepts_utf16(vars);
  json_header(utf16);
  get_tiny_config_json(web_server_send_chunk, utf16 ? kCharsetUtf16 : kCharsetUtf8);
}

// The device kinds and configured agents, or one agent: "agent" is its index
// when it begins with a digit, else the type of a new agent. Without it nothing
// is written, and the server closes the connection.
void agents_get(CgiVariable* vars, bool list) {
  const bool utf16 = accepts_utf16(vars);
  const int charset = utf16 ? kCharsetUtf16 : kCharsetUtf8;
  if (list) {
    json_header(utf16);
    get_agents_config_json(web_server_send_chunk, charset);
    return;
  }
  const char* agent = CGI_var_getvalue0("agent", vars);
  if (agent == nullptr) return;
  json_header(utf16);
  if (agent[0] >= '0' && agent[0] <= '9') {
    const long index = std::strtol(agent, nullptr, 10);
    get_agent_details_json(index > INT_MAX ? INT_MAX : static_cast<int>(index), nullptr, web_server_send_chunk,
                           charset);
  } else {
    get_agent_details_json(-1, agent, web_server_send_chunk, charset);
  }
}

void config_save(CgiVariable* vars, const CgiVariable* body) {
  if (!web_server_enable_save_p()) {
    web_server_header_done(403);
    return;
  }
  const char* type = header(vars, "Content-Type");
  const bool utf16 = type != nullptr && strXstr(type, "charset=UTF-16") != nullptr;
  const char* text = body->value;
  if (utf16) {
    // UTF-16 text holds zero bytes: it is taken by its length, with the
    // two-byte terminator the importer looks for. That terminator ends the
    // text only on a unit boundary: an odd count would let the reader run on
    // past the copy, so such a body is no UTF-16 text and is refused.
    const std::size_t n = web_server_body_length();
    if (n % 2 != 0) {
      text_answer(400, "UTF-16 body of odd length; nothing was imported");
      return;
    }
    auto* copy = static_cast<char*>(cgi_malloc_tmp(n + 2));
    if (copy == nullptr || web_server_body() == nullptr) {
      text_answer(400, "Configuration not imported");
      return;
    }
    std::memcpy(copy, web_server_body(), n);
    copy[n] = '\0';
    copy[n + 1] = '\0';
    text = copy;
  }
  char level_before[64];
  char tvx_before[64];
  std::snprintf(level_before, sizeof level_before, "%s", get_param(PARAM_ACCESS_LEVEL));
  std::snprintf(tvx_before, sizeof tvx_before, "%s", get_param(PARAM_ACCESS_TVX));
  const int saved = save_tiny_config_json(text, utf16 ? kCharsetUtf16 : kCharsetUtf8);
  if (saved == 0) {
    text_answer(400, "Invalid JSON configuration; nothing was imported");
    return;
  }
  if (saved == KX_IMPORT_NOT_SAVED) {
    // Not on disk, and taken back in memory: nothing of it is in force.
    text_answer(500, "Settings could not be saved");
    return;
  }
  web_server_header_done(200);
  if (std::strcmp(level_before, get_param(PARAM_ACCESS_LEVEL)) != 0 ||
      std::strcmp(tvx_before, get_param(PARAM_ACCESS_TVX)) != 0) {
    KelvoV2Notify(kSignalAccess);
  }
}

void config_reset(int factory) {
  if (!web_server_enable_save_p()) {
    web_server_header_done(403);
    return;
  }
  if (factory) {
    const HostApi* api = KX_brv_api;
    if (api != nullptr && api->chat.delete_file != nullptr) (void)api->chat.delete_file();
  }
  (void)reset_tiny_config(factory, 0);
  web_server_header_done(200);
  restart_request();
}

}  // namespace

void cgi_api(CgiVariable* variables) {
  const char* uri = header(variables, "URI");
  if (uri == nullptr) {
    web_server_header_done(404);
    return;
  }
  if (!web_server_forwarded() && ws_foreign_page(variables)) {
    KX_syslog(KX_LOG_WARN, "api: request from a foreign page refused");
    web_server_header_done(403);
    return;
  }
  // The route is the path without its query.
  char path[64];
  const std::size_t n = std::strcspn(uri, "?");
  if (n >= sizeof path) {
    web_server_header_done(404);
    return;
  }
  std::memcpy(path, uri, n);
  path[n] = '\0';
  const char* method = header(variables, "Method");
  const bool post = method != nullptr && std::strcmp(method, "POST") == 0;
  const CgiVariable* body = post ? CGI_var_get_from("body", variables, CGI_SRC_BODY) : nullptr;

  if (std::strcmp(path, "/api/log") == 0) {
    CGI_Header(CGI_PAGE_TEXT);
    cgi_log(variables, 0);
    CGI_Footer();
    web_server_send_chunk("\n", 1);
  } else if (std::strncmp(path, "/api/status", sizeof "/api/status" - 1) == 0) {
    CGI_Header(CGI_PAGE_JSON | CGI_HDR_CHARSET_UTF8);
    web_server_send_chunk(json_status(json_status_language(variables)), -1);
    CGI_Footer();
  } else if (std::strcmp(path, "/api/config") == 0) {
    if (body != nullptr) {
      config_save(variables, body);
    } else {
      config_get(variables);
    }
  } else if (std::strcmp(path, "/api/config/agent") == 0 || std::strcmp(path, "/api/config/agents") == 0) {
    // The agent documents are read-only here: a body is refused, not ignored;
    // an empty one is no body.
    if (body != nullptr && web_server_body_length() > 0) {
      web_server_header_done(501);
    } else {
      agents_get(variables, path[sizeof "/api/config/agent" - 1] == 's');
    }
  } else if (post && std::strcmp(path, "/api/config/factoryreset") == 0) {
    config_reset(1);
  } else if (post && std::strcmp(path, "/api/config/reset") == 0) {
    config_reset(0);
  } else if (post && std::strcmp(path, "/api/config/reboot") == 0) {
    web_server_header_done(200);
    restart_request();
  } else if (post && std::strcmp(path, "/api/config/reconnect") == 0) {
    web_server_header_done(200);
    KelvoV2Notify(kSignalReconnect);
  } else {
    web_server_header_done(404);
  }
}
