// Fuzz target for the relay pages and the status pages: the front of the
// input is a cutting plan (see web_fuzz.h), then one byte chooses the page
// (System, the server link, device relays, server relays), the link's state
// and whether the form carries the nonce; then comes the status answer that
// the agents and the relays give (up to the first NUL byte), then the form's
// body, sent through a forwarding session (which may always save). Checked:
// the connection is back in the pool once, the answer is a page (200)
// whenever the request was complete and fits the request buffer (a longer
// one is answered 400), and no status text or form value becomes markup: the
// page never holds "<fz", whatever the input holds. A save queues a
// configuration event, which stays queued, so the tracked-block balance of
// web_fuzz.h does not apply.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>

#include "core/status.h"
#include "fuzz/fuzz_max_len.h"
#include "fuzz/web_fuzz.h"
#include "webui/cgi_nonce.h"
#include "webui/cgi_status.h"
#include "webui/test_hooks.h"

BRV_FUZZ_MAX_LEN(WS_REQUEST_BUFFER_LIMIT + WS_READ_SIZE + web_fuzz::kPlanMax + 1)

namespace {

std::string g_answer;

// Every status request gets the same answer; the pages take from it what
// their request asks for.
int report(char* buffer, int /*request_length*/, int size) {
  if (g_answer.empty()) return 0;
  const std::size_t n = std::min(g_answer.size(), static_cast<std::size_t>(size) - 1);
  std::memcpy(buffer, g_answer.data(), n);
  buffer[n] = '\0';
  return static_cast<int>(n) + 1;
}

constexpr const char* kPaths[] = {
    "/cgi-bin/cgi_status?status=System",
    "/cgi-bin/cgi_status?status=HQ",
    "/cgi-bin/cgi_hqrelay?type=device",
    "/cgi-bin/cgi_hqrelay?type=server",
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const bool ready = web_fuzz::set_up();
  if (!ready) return 0;
  web_fuzz::Plan plan;
  if (!web_fuzz::read_plan(data, size, &plan) || size < 1) return 0;
  const unsigned choice = data[0];
  const std::string_view rest(reinterpret_cast<const char*>(data + 1), size - 1);
  const std::size_t nul = rest.find('\0');
  g_answer.assign(rest.substr(0, nul));
  const std::string_view fields = nul == std::string_view::npos ? std::string_view() : rest.substr(nul + 1);
  cgi_status_test_set_reports(report, report);

  // The link: down, up and attached, up and not attached, deleted.
  set_hq_status(-1, 0, 0);
  init_hq_status("192.0.2.1", 443, "TLS");
  static constexpr char kLinks[4][3] = {{'-', 0, '+'}, {'+', 0, '+'}, {'+', 0, '-'}, {'-', 'D', '+'}};
  const char* l = kLinks[(choice >> 2) & 3];
  set_hq_status(2, l[0], l[1]);
  set_hq_status(4, l[2], 0);

  std::string body = (choice & 0x10) != 0 ? "@@=" + std::string(CGI_nonce()) + "&apply=1&" : std::string("apply=1&");
  body += fields;
  std::string request = std::string("POST ") + kPaths[choice & 3] +
                        " HTTP/1.1\r\nHost: 127.0.0.1\r\nUser-Agent: f\r\n"
                        "Content-Type: application/x-www-form-urlencoded\r\nContent-Length: " +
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
  const bool over_limit = request.size() >= WS_REQUEST_BUFFER_LIMIT;
  web_fuzz::check(status == 0 || status == (over_limit ? 400 : 200),
                  over_limit ? "over-long page request not answered 400" : "page request not answered with a page");
  web_fuzz::check(o.received.find("<fz") == std::string::npos, "status text or value written as an element");
  cgi_status_test_set_reports(nullptr, nullptr);
  set_hq_status(-1, 0, 0);
  web_fuzz::reset_settings();
  return 0;
}
