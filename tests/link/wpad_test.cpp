// Tests of proxy auto-discovery: the script scan (comments, strings, entry
// lists, stops), and the fetch against a loopback listener on an ephemeral
// port: the request text, replies with and without a length, a refusing
// status, a script longer than the buffer, and which settings start nothing.
#include <gtest/gtest.h>

#include <cstring>
#include <netinet/in.h>
#include <string>
#include <sys/socket.h>
#include <unistd.h>
#include <vector>

#include "core/net/ios.h"
#include "link/acm_connect.h"
#include "link/hq_net.h"
#include "link/test_hooks.h"
#include "link/wpad.h"
#include "tests/core/config_fixture.h"

namespace {

// Feeds the proxy script scanner and the script fetch with small inputs and checks which proxy
// entries come out. Scan tests call the scanner directly, while fetch tests play the server on a
// loopback socket and drive the client by calling IoSocketPoll themselves. Both report through the
// callback collect, which leaves its results in these globals, so a test that runs more than one
// fetch has to reset them between runs.
std::vector<std::string> g_found;
// Counts the calls with a null text, which mark the end of a fetch. The poll loops run until it
// leaves 0, so it must be zeroed before a fetch is started or they end at once.
int g_finals = 0;
int g_stop_after = 0;  // 0: never ask to stop

int collect(char* text, int port, int capabilities) {
  if (text == nullptr) {
    ++g_finals;
    return 0;
  }
  // The port is part of the text, as in "a:1", so the separate argument is expected to be 0.
  EXPECT_EQ(port, 0);
  EXPECT_EQ(capabilities, 3);
  // The copy has to be taken before the next line empties the scanner's own buffer.
  g_found.emplace_back(text);
  text[0] = '\0';  // the receiver may change the text
  return g_stop_after > 0 && static_cast<int>(g_found.size()) >= g_stop_after ? 1 : 0;
}

std::vector<std::string> scan(const std::string& script, int* result = nullptr) {
  g_found.clear();
  const int r = wpad_scan_script(script.data(), static_cast<int>(script.size()), collect, 1);
  if (result != nullptr) *result = r;
  return g_found;
}

using Found = std::vector<std::string>;

TEST(WpadScan, StringsCommentsAndEntryLists) {
  const std::string pac =
      "// \"PROXY 10.9.9.9:1\" in a comment must be ignored\n"
      "function FindProxyForURL(url, host) {\n"
      "  if (isPlainHostName(host)) return \"DIRECT\";\n"
      "  /* 'PROXY 10.8.8.8:1' */ var x = 'not a proxy';\n"
      "  return \"PROXY 127.0.0.5:8888;PROXY 127.0.0.4:3128\";\n"
      "}\n";
  EXPECT_EQ(scan(pac), (Found{"127.0.0.5:8888", "127.0.0.4:3128"}));
  // An entry list must begin with PROXY, and its entries are joined by a semicolon with blanks
  // allowed after it but not before it. A string without its closing quote yields nothing, yet
  // entries found earlier stay.
  struct {
    const char* script;
    Found found;
    int result;
  } const cases[] = {
      {"'PROXY a:1 ; PROXY b:2'", {"a:1"}, 0},      // a blank ends the list
      {"'PROXY a:1 PROXY b:2'", {"a:1"}, 0},
      {"'PROXY a:1;  PROXY b:2'", {"a:1", "b:2"}, 0},
      {"\"PROXY  spaced:3\"", {"spaced:3"}, 0},
      {"\"DIRECT; PROXY c:1\"", {}, 0},
      {"\"PROXY a:1' 'PROXY b:2\"", {"a:1'"}, 0},    // the other quote is text
      {"/* open 'PROXY a:1'", {}, 0},
      {"'PROXY a:1' \"PROXY b:2", {"a:1"}, 0},       // unterminated string
      {"// 'PROXY a:1'", {}, 0},
  };
  for (const auto& c : cases) {
    int result = -1;
    EXPECT_EQ(scan(c.script, &result), c.found) << c.script;
    EXPECT_EQ(result, c.result) << c.script;
  }
  // The callback now answers 1 at the first entry. That drops the rest of the same string as well
  // as the next string, and the scan hands the 1 back as its own result.
  g_stop_after = 1;
  int result = 0;
  EXPECT_EQ(scan("'PROXY a:1;PROXY b:2' 'PROXY c:3'", &result), Found{"a:1"});
  EXPECT_EQ(result, 1);
  g_stop_after = 0;
}

class WpadFetch : public brv_test::ConfigTest {
 protected:
  void SetUp() override {
    ConfigTest::SetUp();
    restart();
    g_found.clear();
    g_finals = 0;
    g_stop_after = 0;
    // No name is ever asked of a name server.
    hq_net_test_set_resolver([](const char*, in_addr*) { return 0; });
    listener_ = brv_test::listen_loopback(&port_);
    ASSERT_GE(listener_, 0);
  }
  void TearDown() override {
    // The fetch is stopped first, so it cannot call back while the sockets and the configuration
    // are being taken down.
    stop_wpad();
    hq_driver_info.setup = HqSetup{};
    hq_net_test_set_resolver(nullptr);
    if (peer_ >= 0) close(peer_);
    close(listener_);
    ConfigTest::TearDown();
  }
  static void proxy_address(const char* value) {
    std::snprintf(hq_driver_info.setup.proxy_address, sizeof hq_driver_info.setup.proxy_address,
                  "%s", value);
  }
  std::string url(const char* path = "/proxy.pac") const {
    return "http://127.0.0.1:" + std::to_string(port_) + path;
  }
  // Accepts the fetch's connection and reads its request.
  std::string accept_request() {
    peer_ = accept(listener_, nullptr, nullptr);
    EXPECT_GE(peer_, 0);
    std::string request;
    // The client sends its request from inside IoSocketPoll, so a blocking recv here would wait
    // for bytes that could not be sent. The 500 rounds bound the wait if the request never
    // completes.
    for (int i = 0; i < 500 && request.find("\r\n\r\n") == std::string::npos; ++i) {
      IoSocketPoll(10000, nullptr);
      char buf[1024];
      const ssize_t n = recv(peer_, buf, sizeof buf, MSG_DONTWAIT);
      if (n > 0) request.append(buf, static_cast<std::size_t>(n));
    }
    return request;
  }
  void send_reply(const std::string& reply) {
    ASSERT_EQ(send(peer_, reply.data(), reply.size(), MSG_NOSIGNAL),
              static_cast<ssize_t>(reply.size()));
  }
  void fetch(const std::string& reply, bool close_after) {
    ASSERT_EQ(start_wpad(url().c_str(), collect, 0), 1);
    request_ = accept_request();
    send_reply(reply);
    // Ends the reply while the socket stays open for reading. A reply without a length has no
    // other mark for the end of its body.
    if (close_after) shutdown(peer_, SHUT_WR);
    for (int i = 0; i < 500 && g_finals == 0; ++i) IoSocketPoll(10000, nullptr);
  }

  int listener_ = -1;
  int peer_ = -1;
  int port_ = 0;
  std::string request_;
};

TEST_F(WpadFetch, RequestAndRepliesWithAndWithoutLength) {
  const std::string script = "return 'PROXY p1:8080;PROXY p2:3128';";
  fetch("HTTP/1.1 200 OK\r\nContent-Type: application/x-ns-proxy-autoconfig\r\n\r\n" + script,
        true);
  EXPECT_EQ(request_, "GET /proxy.pac HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port_) +
                          "\r\nConnection: close\r\n\r\n");
  EXPECT_EQ(g_found, (Found{"p1:8080", "p2:3128"}));
  EXPECT_EQ(g_finals, 1);

  // With a length the scan runs when the body is in; the server stays open.
  g_found.clear();
  g_finals = 0;
  close(peer_);
  // The server's side stays open, so the final call can come only from counting the body bytes.
  // The lower-case header name must be recognised too.
  fetch("HTTP/1.0 200 OK\r\ncontent-length: " + std::to_string(script.size()) + "\r\n\r\n" + script,
        false);
  EXPECT_EQ(g_found, (Found{"p1:8080", "p2:3128"}));
  EXPECT_EQ(g_finals, 1);
}

TEST_F(WpadFetch, RefusalAndLongScript) {
  // The refused body holds a well-formed entry, so an empty result shows that the status is
  // checked before the scan.
  fetch("HTTP/1.0 404 Not Found\r\nContent-Length: 23\r\n\r\nreturn 'PROXY p1:8080';", true);
  EXPECT_TRUE(g_found.empty());
  EXPECT_EQ(g_finals, 1);
  EXPECT_TRUE(any_line_holds("WPAD fail: HTTP/1.0 404 Not Found"));

  // 40000 bytes: only the first 31999 of the reply are scanned.
  close(peer_);
  g_finals = 0;
  const std::string head = "HTTP/1.0 200 OK\r\n\r\n";
  std::string body = "'PROXY early:1'";
  // The offset in the body where the limit falls. The padding stops at cut - 20, the 14 characters
  // of edge:2 end at cut - 6, and late:3 starts at cut - 5, so its closing quote lies past the
  // limit and it is not reported.
  const std::size_t cut = WPAD_REPLY_MAX - head.size();
  body.append(cut - body.size() - 20, ' ');
  body += "'PROXY edge:2' 'PROXY late:3'";  // the first one ends inside the limit
  body.resize(40000 - head.size(), ' ');
  body.replace(cut + 100, 15, "'PROXY past:4' ");
  ASSERT_EQ(start_wpad(url().c_str(), collect, 0), 1);
  accept_request();
  std::string reply = head + body;
  for (std::size_t off = 0; off < reply.size();) {
    // The reader runs in this same thread, so the send must not block on a full socket buffer;
    // each round sends what fits and then polls.
    const ssize_t n = send(peer_, reply.data() + off, reply.size() - off, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n > 0) off += static_cast<std::size_t>(n);
    IoSocketPoll(1000, nullptr);
    // Once the fetch has ended, nobody reads the remainder, and waiting for off to reach the end
    // could loop forever.
    if (g_finals != 0) break;
  }
  for (int i = 0; i < 500 && g_finals == 0; ++i) IoSocketPoll(10000, nullptr);
  EXPECT_EQ(g_found, (Found{"early:1", "edge:2"}));
  EXPECT_EQ(g_finals, 1);
}

TEST_F(WpadFetch, ContentLengthIsBoundedAndMustBeANumber) {
  // A length past the buffer reads the script up to the buffer's end (here
  // the server's close); one that is not a number refuses the reply.
  struct {
    const char* length;
    bool refused;
  } const cases[] = {
      {"99999999999999999999", false}, {"2147483647", false}, {"4294967296", false},
      {" 11 ", false},                 {"abc", true},         {"-5", true},
      {"", true},                      {"12x", true},
  };
  // 4294967296 is 2^32 and would become 0 if cut to 32 bits. The value 11 is the exact size of the
  // body, with blanks around it that must be skipped.
  for (const auto& c : cases) {
    g_found.clear();
    g_finals = 0;
    // Without this, a failure line from an earlier case could satisfy the log check below.
    brv_test::captured_log().clear();
    if (peer_ >= 0) close(peer_);
    fetch(std::string("HTTP/1.1 200 OK\r\nContent-Length:") + c.length + "\r\n\r\n'PROXY a:1'", true);
    EXPECT_EQ(g_found, c.refused ? Found{} : Found{"a:1"}) << c.length;
    EXPECT_EQ(g_finals, 1) << c.length;
    EXPECT_EQ(any_line_holds(std::string("WPAD fail: Content-Length:") + c.length), c.refused)
        << c.length;
  }
}

TEST_F(WpadFetch, SettingsThatStartNothing) {
  for (const char* value : {"", "#http://127.0.0.1/x.pac", "127.0.0.5:8888", "+127.0.0.5:8888"}) {
    proxy_address(value);
    EXPECT_EQ(find_web_proxies(collect), 0) << value;
  }
  EXPECT_EQ(start_wpad("127.0.0.1/x.pac", collect, 0), 0) << "without http:// only when forced";
  EXPECT_EQ(start_wpad("http://unknown.invalid/x.pac", collect, 0), 0);
  // '^' asks for the scan's debug lines.
  proxy_address(("^" + url()).c_str());
  ASSERT_EQ(find_web_proxies(collect), 1);
  accept_request();
  send_reply("HTTP/1.0 200 OK\r\n\r\n'PROXY v:1' // note");
  shutdown(peer_, SHUT_WR);
  for (int i = 0; i < 500 && g_finals == 0; ++i) IoSocketPoll(10000, nullptr);
  EXPECT_EQ(g_found, Found{"v:1"});
  EXPECT_TRUE(any_line_holds("found proxy: 'v:1'"));
  EXPECT_TRUE(any_line_holds("Skip // note"));
  EXPECT_EQ(g_finals, 1);
  g_found.clear();
  // g_finals keeps the 1 of the finished fetch, so the check below would show a 2 if stopping made
  // a final call.
  EXPECT_EQ(find_web_proxies(collect), 1);
  stop_wpad();
  EXPECT_EQ(g_finals, 1) << "a stopped fetch reports nothing";
}

}  // namespace
