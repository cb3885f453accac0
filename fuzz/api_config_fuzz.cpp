// Fuzz target for the configuration import of "/api/config" as a client
// reaches it: the front of the input is a cutting plan (see web_fuzz.h), then
// one byte chooses the request around the rest, which is the body: the
// Content-Type line (every character set the server tells apart, and some it
// must not take for UTF-16), with or without Content-Length, whether a GET of
// the configuration in UTF-8 or UTF-16 follows on the same connection, and
// whether it goes over the local socket or a forwarding session. The whole
// request is then cut as planned. Beyond the checks of web_fuzz.h, a UTF-16
// body of an odd byte count must be refused with 400.
#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "fuzz/fuzz_max_len.h"
#include "fuzz/web_fuzz.h"

// A whole request buffer, a read beyond it, the plan and the choice byte.
BRV_FUZZ_MAX_LEN(WS_REQUEST_BUFFER_LIMIT + WS_READ_SIZE + web_fuzz::kPlanMax + 1)

namespace {

struct ContentType {
  const char* line;  // without CR LF; empty for none
  bool utf16;        // the server reads the body as UTF-16
};

const std::array<ContentType, 16> kTypes = {{
    {"", false},
    {"Content-Type: application/json", false},
    {"Content-Type: application/json; charset=UTF-8", false},
    {"Content-Type: application/json; charset=utf-8", false},
    {"Content-Type: application/json; charset=UTF-16", true},
    {"Content-Type: application/json; charset=utf-16", true},
    {"Content-Type: application/json; charset=UTF-16BE", true},
    {"Content-Type: application/json; charset=UTF-16LE", true},
    {"Content-Type: application/json;charset=UTF-16", true},
    {"Content-Type: application/json; charset=\"UTF-16\"", false},
    {"Content-Type: application/json; charset=ISO-8859-1", false},
    {"Content-Type: application/json; charset=UTF-32", false},
    {"Content-Type: text/plain; charset=UTF-16", true},
    {"Content-Type: application/x-www-form-urlencoded", false},
    {"Content-Type: application/json; charset=", false},
    {"Content-Type: application/json; charset=UTF-16; x=1", true},
}};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const bool ready = web_fuzz::set_up();
  if (!ready) return 0;
  web_fuzz::Plan plan;
  if (!web_fuzz::read_plan(data, size, &plan) || size < 1) return 0;
  const unsigned choice = data[0];
  const std::string_view body(reinterpret_cast<const char*>(data + 1), size - 1);
  const ContentType& type = kTypes[choice & 15];
  const bool with_length = (choice & 16) == 0;
  const bool then_get = with_length && (choice & 32) != 0;
  const bool get_utf16 = (choice & 64) != 0;
  const bool local = (choice & 128) != 0;

  std::string request = "POST /api/config HTTP/1.1\r\nHost: 127.0.0.1\r\nUser-Agent: f\r\n";
  if (type.line[0] != '\0') request += std::string(type.line) + "\r\n";
  if (with_length) request += "Content-Length: " + std::to_string(body.size()) + "\r\n";
  request += then_get ? "Connection: keep-alive\r\n\r\n" : "Connection: close\r\n\r\n";
  request += body;
  if (then_get) {
    request += "GET /api/config HTTP/1.1\r\nHost: 127.0.0.1\r\nUser-Agent: f\r\n";
    if (get_utf16) request += "Accept-Charset: UTF-16\r\n";
    request += "Connection: close\r\n\r\n";
  }

  const auto parts = web_fuzz::pieces(plan, request);
  const web_fuzz::Outcome o = local ? web_fuzz::local(parts, plan.end) : web_fuzz::forward(parts, plan.end);
  const int status = web_fuzz::first_status(o.received);
  if (status != 0 && type.utf16 && body.size() % 2 != 0) {
    web_fuzz::check(status == 400, "UTF-16 body of odd length not refused");
  }
  web_fuzz::reset_settings();
  return 0;
}
