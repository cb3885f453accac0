// Fuzz target for the variables of the control endpoint, the log page, the
// status-icon text and the API's log, status and restart requests, as a
// client reaches them: the front of the input is a cutting plan (see
// web_fuzz.h), then two choice bytes, then the variables (the query of a GET
// or the body of a POST) up to a NUL, then a text that becomes a log line,
// the status argument and the Accept-Language header. The choice picks the
// route, the method, whether the page nonce is added, whether a foreign page
// (Origin, Referer or Sec-Fetch-Site) is named, and the local socket or a
// forwarding session.
//
// Beyond the checks of web_fuzz.h: the access override stays within 0-4 and
// the debug level within 0-100; without the nonce, or from a foreign page on
// the local socket, neither changes, the log is not cleared and no restart is
// asked; the log page's text block is ended only by the page itself; the
// JSON status is valid JSON in UTF-8.
#include <cctype>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <strings.h>

#include "core/lib/host_api.h"
#include "core/lib/kx_syslog.h"
#include "core/main_loop.h"
#include "core/store/params.h"
#include "core/status.h"
#include "fuzz/fuzz_max_len.h"
#include "fuzz/web_fuzz.h"
#include "webui/cgi_nonce.h"

BRV_FUZZ_MAX_LEN(WS_REQUEST_BUFFER_LIMIT + WS_READ_SIZE + web_fuzz::kPlanMax + 2)

namespace {

const char* const kRoutes[8] = {"/control",     "/log",    "/api/log",         "/api/status",
                                "/icon",        "/cgi-bin/cgi_control", "/api/config/reboot", "/cgi-bin/cgi_log"};

const char* const kForeign[3] = {"Origin: http://evil.example\r\n", "Referer: http://127.0.0.1:18000/x\r\n",
                                 "Sec-Fetch-Site: cross-site\r\n"};

int count_entry(void* context, const LogEntry* /*entry*/, int /*remaining*/) {
  ++*static_cast<int*>(context);
  return 0;
}

int log_entries() {
  int n = 0;
  (void)KX_brv_api->log.dump(&n, count_entry, 1, 0);
  return n;
}

// Bytes that would end the request line are sent percent-escaped.
std::string query_text(std::string_view text) {
  std::string out;
  for (unsigned char c : text) {
    if (c <= ' ' || c >= 0x7F || c == '#') {
      char hex[4];
      std::snprintf(hex, sizeof hex, "%%%02X", c);
      out += hex;
    } else {
      out += static_cast<char>(c);
    }
  }
  return out;
}

// The body of a complete answer (framing removed); false when the answer is
// not complete (the client left early).
bool complete_body(const std::string& received, std::string* body) {
  const std::size_t end = received.find("\r\n\r\n");
  if (end == std::string::npos) return false;
  const std::string head = received.substr(0, end + 2);
  const std::string rest = received.substr(end + 4);
  body->clear();
  if (head.find("Transfer-Encoding: chunked\r\n") == std::string::npos) {
    const std::size_t cl = head.find("Content-Length: ");
    if (cl == std::string::npos) return false;
    const std::size_t n = std::strtoul(head.c_str() + cl + 16, nullptr, 10);
    if (rest.size() < n) return false;
    *body = rest.substr(0, n);
    return true;
  }
  std::size_t p = 0;
  for (;;) {
    const std::size_t le = rest.find("\r\n", p);
    if (le == std::string::npos) return false;
    const std::size_t n = std::strtoul(rest.c_str() + p, nullptr, 16);
    if (n == 0) return rest.compare(le, 4, "\r\n\r\n") == 0;
    if (le + 2 + n > rest.size()) return false;
    body->append(rest, le + 2, n);
    p = le + 2 + n + 2;
  }
}

bool end_tag_at(const std::string& s, std::size_t i) {
  if (s.size() < i + 6 || s[i] != '<' || s[i + 1] != '/' || strncasecmp(s.c_str() + i + 2, "xmp", 3) != 0) {
    return false;
  }
  return std::strchr(">/ \t\r\n\f", s[i + 5]) != nullptr && s[i + 5] != '\0';
}

// The text block of a log page as a browser reads it: inside the block the
// text runs to the first end tag of the block; outside it only the page's own
// pieces may stand (an escaped '<', a character reference, the block opened
// again), until the page's own end of the block.
void check_log_block(const std::string& body) {
  const std::string open = "<pre><xmp id=\"xmp_text\">";
  const std::size_t start = body.find(open);
  web_fuzz::check(start != std::string::npos, "log page without its text block");
  std::size_t i = start + open.size();
  for (;;) {
    while (i < body.size() && !end_tag_at(body, i)) ++i;
    web_fuzz::check(i < body.size(), "log page's text block never ended");
    web_fuzz::check(body.compare(i, 6, "</xmp>") == 0, "log text ended the block with its own end tag");
    i += 6;
    for (;;) {
      if (body.compare(i, 4, "&lt;") == 0) {
        i += 4;
      } else if (body.compare(i, 2, "&#") == 0) {
        std::size_t j = i + 2;
        if (j < body.size() && (body[j] == 'x' || body[j] == 'X')) ++j;
        const std::size_t digits = j;
        while (j < body.size() && std::isxdigit(static_cast<unsigned char>(body[j]))) ++j;
        web_fuzz::check(j > digits && j < body.size() && body[j] == ';', "malformed reference outside the block");
        i = j + 1;
      } else {
        break;
      }
    }
    if (body.compare(i, 5, "<xmp>") == 0) {
      i += 5;
      continue;
    }
    web_fuzz::check(body.compare(i, 6, "</pre>") == 0, "text outside the log page's block");
    return;
  }
}

// A JSON string at p (UTF-8, escapes of JSON); the position behind it.
std::size_t json_string_end(const std::string& s, std::size_t p) {
  web_fuzz::check(p < s.size() && s[p] == '"', "JSON string expected");
  ++p;
  while (p < s.size()) {
    const auto c = static_cast<unsigned char>(s[p]);
    if (c == '"') return p + 1;
    web_fuzz::check(c >= 0x20, "control character in a JSON string");
    if (c == '\\') {
      web_fuzz::check(p + 1 < s.size() && std::strchr("\"\\/bfnrtu", s[p + 1]) != nullptr, "bad JSON escape");
      if (s[p + 1] == 'u') {
        for (std::size_t k = 2; k < 6; ++k) {
          web_fuzz::check(p + k < s.size() && std::isxdigit(static_cast<unsigned char>(s[p + k])), "bad \\u");
        }
        p += 6;
      } else {
        p += 2;
      }
      continue;
    }
    std::size_t len = c < 0x80 ? 1 : c >= 0xC2 && c <= 0xDF ? 2 : c >= 0xE0 && c <= 0xEF ? 3 : c >= 0xF0 && c <= 0xF4 ? 4 : 0;
    web_fuzz::check(len != 0 && p + len <= s.size(), "not UTF-8 in a JSON string");
    for (std::size_t k = 1; k < len; ++k) {
      web_fuzz::check((static_cast<unsigned char>(s[p + k]) & 0xC0) == 0x80, "not UTF-8 in a JSON string");
    }
    p += len;
  }
  web_fuzz::fail("unterminated JSON string");
}

void check_status_json(const std::string& body) {
  static const char* const kNames[] = {"color", "status", "version", "attach"};
  web_fuzz::check(body.compare(0, 2, "{\n") == 0, "JSON status does not open an object");
  std::size_t p = 2;
  for (std::size_t m = 0; m < 4; ++m) {
    const std::string name = std::string("  \"") + kNames[m] + "\"";
    web_fuzz::check(body.compare(p, name.size(), name) == 0, "JSON member missing");
    p = json_string_end(body, p + 2);
    web_fuzz::check(body.compare(p, 2, ": ") == 0, "JSON member without value");
    p = json_string_end(body, p + 2);
    const char* tail = m < 3 ? ",\n" : "\n";
    web_fuzz::check(body.compare(p, std::strlen(tail), tail) == 0, "JSON members not separated");
    p += std::strlen(tail);
  }
  web_fuzz::check(body.compare(p, std::string::npos, "}\n") == 0, "JSON status does not end its object");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const bool ready = [] {
    if (!web_fuzz::set_up()) return false;
    HostApi* api = KX_brv_api;
    if (brv_log_initialize(api, 8192) != 0 || brv_status_initialize(&api->status) != 0) return false;
    return true;
  }();
  if (!ready) return 0;
  web_fuzz::Plan plan;
  if (!web_fuzz::read_plan(data, size, &plan) || size < 2) return 0;
  const unsigned choice = data[0];
  const unsigned more = data[1];
  const std::string_view input(reinterpret_cast<const char*>(data + 2), size - 2);
  const std::size_t cut = input.find('\0');
  const std::string_view variables = input.substr(0, cut);
  const std::string text(cut == std::string_view::npos ? std::string_view() : input.substr(cut + 1));

  const char* route = kRoutes[choice & 7];
  const bool post = (choice & 8) != 0;
  const bool with_nonce = (choice & 16) != 0;
  const bool foreign = (choice & 32) != 0;
  const bool local = (choice & 64) != 0;
  const bool language = (choice & 128) != 0;

  HostApi* api = KX_brv_api;
  api->log.entry = logentry;
  KX_syslog(static_cast<int>(more & 7), "%s", text.c_str());
  TrayIconSetStatus(static_cast<int>((more >> 3) & 7), STATUS_CONNECTED | STATUS_FORMAT_FLAG, text.c_str());
  (void)set_param(PARAM_REVISION, text.c_str());
  // What the request itself logs is not kept: the tracked-block balance of
  // web_fuzz.h then holds (clearing the log only frees blocks).
  api->log.entry = nullptr;
  const int entries_before = log_entries();
  KX_debug_level = 0;
  KX_restart_req = 0;
  // The override lives outside the stored configuration: the defaults do not
  // put it back.
  (void)set_iparam(PARAM_FORCE_ACCESS, 0);

  std::string vars(variables);
  if (with_nonce) vars = std::string("@@=") + CGI_nonce() + "&" + vars;
  std::string request = std::string(post ? "POST " : "GET ") + route;
  if (!post && !vars.empty()) request += "?" + query_text(vars);
  request += " HTTP/1.1\r\nHost: 127.0.0.1\r\nUser-Agent: f\r\n";
  if (foreign) request += kForeign[(more >> 6) % 3];
  if (language) request += "Accept-Language: " + query_text(text.substr(0, 40)) + "\r\n";
  if (post) {
    request += "Content-Type: application/x-www-form-urlencoded\r\nContent-Length: " + std::to_string(vars.size()) +
               "\r\n";
  }
  request += "Connection: close\r\n\r\n";
  if (post) request += vars;

  const auto parts = web_fuzz::pieces(plan, request);
  const web_fuzz::Outcome o = local ? web_fuzz::local(parts, plan.end) : web_fuzz::forward(parts, plan.end);

  const unsigned force = get_iparam(PARAM_FORCE_ACCESS);
  const int level = KX_debug_level.load();
  web_fuzz::check(force <= 4, "access override outside 0-4");
  web_fuzz::check(level >= 0 && level <= 100, "debug level outside 0-100");
  const bool refused = !with_nonce || (local && foreign);
  if (refused) {
    web_fuzz::check(force == 0, "access override changed without the nonce or from a foreign page");
    web_fuzz::check(level == 0, "debug level changed without the nonce or from a foreign page");
    web_fuzz::check(log_entries() == entries_before, "log cleared without the nonce or from a foreign page");
  }
  if (local && foreign) web_fuzz::check(KX_restart_req == 0, "restart asked for a foreign page");

  std::string body;
  if (web_fuzz::first_status(o.received) == 200 && complete_body(o.received, &body)) {
    const bool log_page = std::strcmp(route, "/log") == 0 || std::strcmp(route, "/cgi-bin/cgi_log") == 0;
    if (log_page && body.find("(Log Displayed)") != std::string::npos) check_log_block(body);
    if (std::strcmp(route, "/api/status") == 0) check_status_json(body);
  }

  api->log.entry = logentry;
  logclear();
  api->log.entry = nullptr;
  KX_debug_level = 0;
  KX_restart_req = 0;
  web_fuzz::reset_settings();
  return 0;
}
