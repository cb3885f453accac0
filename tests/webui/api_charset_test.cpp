// The configuration import of "/api/config" by the character set of its body,
// on forwarded sessions and on the local socket: UTF-16 bodies are taken by
// their length, so one whose byte count is odd cannot be read in whole units
// and is refused before anything reads it; the same bytes as UTF-8 and whole
// UTF-16 bodies are imported.
#include <gtest/gtest.h>

#include <string>

#include "core/store/params.h"
#include "tests/support/local_web_client.h"
#include "tests/webui/web_fixture.h"
#include "webui/test_hooks.h"

namespace {

using web_test::Answer;
using web_test::parse_answer;

std::string utf16be(const std::string& ascii) {
  std::string wide;
  for (char ch : ascii) {
    wide += '\0';
    wide += ch;
  }
  return wide;
}

std::string config_post(const std::string& body, const std::string& type) {
  return "POST /api/config HTTP/1.1\r\nHost: 127.0.0.1\r\nUser-Agent: t\r\nContent-Type: " + type +
         "\r\nContent-Length: " + std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body;
}

class ApiCharsetTest : public web_test::WebTest {
 protected:
  // The answer to one request on a new local connection, sent in two pieces.
  Answer local(const std::string& request) {
    brv_test::LocalWebClient client;
    EXPECT_TRUE(client.connect());
    const std::size_t half = request.size() / 2;
    EXPECT_TRUE(client.send(request.data(), half));
    client.serve_for(half);
    EXPECT_TRUE(client.send(request.data() + half, request.size() - half));
    EXPECT_TRUE(client.wait_closed()) << "the server did not end the connection";
    return parse_answer(client.received());
  }
};

TEST_F(ApiCharsetTest, OddLengthUtf16IsRefusedWholeBodiesAreImported) {
  const std::string object = "{\"Name\": \"New\"}";
  struct {
    const char* what;
    std::string body;
    const char* type;
    int status;
  } rows[] = {
      {"odd UTF-16, trailing byte", utf16be(object) + "A", "application/json; charset=utf-16", 400},
      {"odd UTF-16, half a high surrogate", utf16be(object) + "\xD8", "application/json; charset=UTF-16BE", 400},
      {"one byte of UTF-16", "{", "application/json; charset=UTF-16", 400},
      {"whole UTF-16", utf16be(object), "application/json; charset=UTF-16", 200},
      {"odd length in UTF-8", object + " ", "application/json; charset=UTF-8", 200},
  };
  for (const bool forwarded : {true, false}) {
    for (const auto& r : rows) {
      set_param(PARAM_NAME, "Kept");
      const std::string request = config_post(r.body, r.type);
      const Answer a = forwarded ? parse_answer(forward(request).bytes) : local(request);
      const std::string where = std::string(r.what) + (forwarded ? " (forwarded)" : " (local)");
      EXPECT_EQ(a.status.substr(0, 12), "HTTP/1.1 " + std::to_string(r.status)) << where;
      EXPECT_STREQ(get_param(PARAM_NAME), r.status == 200 ? "New" : "Kept") << where;
    }
  }
  EXPECT_EQ(web_server_test_pool_count(), web_server_test_allocated());
}

}  // namespace
