// Fuzz target for the connection settings form as a browser submits it: the
// front of the input is a cutting plan (see web_fuzz.h), then one byte
// chooses between a Save click and a refresh (which shows the submitted
// values again), then the rest is the form's body, sent behind the nonce
// through a forwarding session (which may always save). Checked: the
// connection is back in the pool once, the answer is a page (200) whenever
// the request was complete and fits the request buffer (a longer one is
// answered 400), and the stored proxy password never appears in it. A save queues a configuration event for the central server, which
// stays queued, so the tracked-block balance of web_fuzz.h does not apply.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "core/store/params.h"
#include "fuzz/fuzz_max_len.h"
#include "fuzz/web_fuzz.h"
#include "webui/cgi_nonce.h"
#include "webui/test_hooks.h"

BRV_FUZZ_MAX_LEN(WS_REQUEST_BUFFER_LIMIT + WS_READ_SIZE + web_fuzz::kPlanMax + 1)

namespace {

constexpr const char* kSecret = "Qz9-stored-proxy-secret-Zq7";

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const bool ready = web_fuzz::set_up();
  if (!ready) return 0;
  web_fuzz::Plan plan;
  if (!web_fuzz::read_plan(data, size, &plan) || size < 1) return 0;
  const unsigned choice = data[0];
  const std::string_view fields(reinterpret_cast<const char*>(data + 1), size - 1);
  const bool refresh = (choice & 1) != 0;
  (void)set_param(PARAM_PROXY_PASS, kSecret);

  std::string body = "@@=" + std::string(CGI_nonce()) +
                     (refresh ? "&refreshform=3&subject=1&" : "&_SUBMIT_=saveitems%3DSave&subject=1&");
  body += fields;
  std::string request = "POST /cgi-bin/cgi_config?subject=1&title=General HTTP/1.1\r\nHost: 127.0.0.1\r\n"
                        "User-Agent: f\r\nContent-Type: application/x-www-form-urlencoded\r\nContent-Length: " +
                        std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body;

  const auto parts = web_fuzz::pieces(plan, request);
  static char session;
  web_fuzz::Outcome& o = web_fuzz::detail::sink_outcome();
  o = web_fuzz::Outcome{};
  WebConnection* c = web_server_tvx_connect(&session);
  web_fuzz::check(c != nullptr, "forwarding connection");
  for (std::string_view part : parts) {
    if (o.ended) break;
    (void)web_server_tvx_input(c, part.data(), static_cast<int>(part.size()));
  }
  if (!o.ended && plan.end == web_fuzz::End::kHalfClose) (void)web_server_tvx_input(c, nullptr, 0);
  if (!o.ended) web_server_tvx_close(c);
  web_fuzz::check(web_server_test_in_pool(c), "forwarded connection back in the pool");
  cgi_free_tmp();
  const int status = web_fuzz::first_status(o.received);
  // The request buffer keeps one byte behind the request.
  const bool over_limit = request.size() >= WS_REQUEST_BUFFER_LIMIT;
  web_fuzz::check(status == 0 || status == (over_limit ? 400 : 200),
                  over_limit ? "over-long settings form not answered 400" : "settings form not answered with a page");
  // A password the form itself carries may come back in a refresh's other
  // fields; the stored one must never.
  if (fields.find("Qz9") == std::string_view::npos && fields.find('%') == std::string_view::npos &&
      fields.find('+') == std::string_view::npos) {
    web_fuzz::check(o.received.find(kSecret) == std::string::npos, "stored password written into the page");
  }
  web_fuzz::reset_settings();
  return 0;
}
