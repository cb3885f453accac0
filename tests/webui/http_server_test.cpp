// The HTTP server as its callers see it: whole requests through forwarding
// sessions (routing, the built-in files, 304 and 400 answers, split and
// unterminated bodies, keep-alive, the pool, the nonce gates and the
// configuration API, pipelining), and real loopback sockets on the multiplexer
// (Host check, request size limit, keep-alive and pipelining, draining of
// queued answers, the save permission, foreign pages, start-up and accept
// failures, the connection cap, idle time-out and closes that never wait).
#include "core/lib/test_hooks.h"
#include "core/net/test_hooks.h"
#include "core/test_hooks.h"
#include "link/test_hooks.h"
#include "webui/http_server.h"

#include <algorithm>
#include <arpa/inet.h>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <string>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "core/lib/host_api.h"
#include "core/store/confmark.h"
#include "core/lib/kx_alloc.h"
#include "core/main_loop.h"
#include "core/store/params.h"
#include "tests/webui/web_fixture.h"
#include "webui/builtin_files.h"
#include "webui/cgi_nonce.h"
#include "webui/response.h"
#include "webui/test_hooks.h"

namespace {

using web_test::Answer;
using web_test::has_line;
using web_test::parse_answer;
using web_test::Session;
using web_test::sessions;

std::string file_text(const char* name) {
  const BuiltinFile* r = find_fixed_page(name, nullptr);
  return r != nullptr ? std::string(reinterpret_cast<const char*>(r->data), r->length) : "";
}

std::string get_request(const std::string& path, const std::string& extra = "",
                        const std::string& version = "HTTP/1.1") {
  return "GET " + path + " " + version + "\r\nHost: 127.0.0.1\r\nUser-Agent: t\r\n" + extra +
         "Connection: close\r\n\r\n";
}

std::string post_request(const std::string& path, const std::string& body, const std::string& extra = "") {
  return "POST " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\nUser-Agent: t\r\n" + extra +
         "Content-Length: " + std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body;
}

int signal_posted(int code) { return (hq_driver_test_flags() & (1u << code)) != 0 ? 1 : 0; }

// The answers of a byte stream that holds several, each complete one parsed.
std::vector<Answer> answers_in(std::string raw) {
  std::vector<Answer> out;
  for (;;) {
    const std::size_t end = raw.find("\r\n\r\n");
    if (end == std::string::npos) return out;
    const std::string head = raw.substr(0, end + 4);
    const std::string rest = raw.substr(end + 4);
    std::size_t used = 0;
    if (head.find("Transfer-Encoding: chunked\r\n") != std::string::npos) {
      std::size_t p = 0;
      for (;;) {
        const std::size_t le = rest.find("\r\n", p);
        if (le == std::string::npos) return out;
        const std::size_t n = std::stoul(rest.substr(p, le - p), nullptr, 16);
        if (n == 0) {
          used = le + 4;
          break;
        }
        p = le + 2 + n + 2;
      }
    } else {
      const std::size_t cl = head.find("Content-Length: ");
      if (cl == std::string::npos) return out;
      used = std::stoul(head.substr(cl + 16));
    }
    if (used > rest.size()) return out;
    out.push_back(parse_answer(head + rest.substr(0, used)));
    raw = rest.substr(used);
  }
}

std::vector<std::string> statuses(const std::vector<Answer>& answers) {
  std::vector<std::string> out;
  for (const Answer& a : answers) out.push_back(a.status);
  return out;
}

const char kRobots[] = "User-agent: *\nDisallow: /\n";

// A request of exactly `size` bytes: a GET padded in a header line, or a POST
// whose body makes it up.
std::string sized_request(std::size_t size, bool post) {
  const std::string head = post ? "POST /robots.txt HTTP/1.1\r\nHost: localhost\r\nContent-Length: 00000\r\n"
                                  "Connection: close\r\n\r\n"
                                : "GET /robots.txt HTTP/1.1\r\nHost: localhost\r\nX-Fill: ";
  const std::string tail = post ? "" : "\r\nConnection: close\r\n\r\n";
  std::string r = head + std::string(size - head.size() - tail.size(), 'f') + tail;
  if (post) {
    char length[8];
    std::snprintf(length, sizeof length, "%05zu", size - head.size());
    r.replace(r.find("00000"), 5, length);
  }
  return r;
}

// Requests on both sides of the request buffer's limit (32,768 bytes with the
// terminator behind the request): up to 32,767 bytes are served, anything
// longer is answered 400, however it ends.
struct SizeRow {
  std::size_t size;
  bool post;
  const char* status;  // behind "HTTP/1.1 "
};
constexpr SizeRow kSizeRows[] = {
    {31743, false, "200 OK"}, {31745, false, "200 OK"},          {32767, false, "200 OK"},
    {32767, true, "200 OK"},  {32768, false, "400 Bad Request"}, {32768, true, "400 Bad Request"},
    {40000, false, "400 Bad Request"},
};

int g_chat_deletes = 0;
int count_chat_delete() {
  ++g_chat_deletes;
  return 0;
}

class ServerTest : public web_test::WebTest {
 protected:
  void SetUp() override {
    web_test::WebTest::SetUp();
    hq_driver_test_clear_flags();
    KX_restart_req = 0;
    g_chat_deletes = 0;
    cgi_nonce_test_reset();
  }
  Answer ask(const std::string& request) { return parse_answer(forward(request).bytes); }
};

// ===========================================================================
// Forwarded requests
// ===========================================================================

TEST_F(ServerTest, FrameSetIsChunkedWithSecurityLines) {
  Session& s = forward(get_request("/"));
  Answer a = parse_answer(s.bytes);
  EXPECT_EQ(a.status, "HTTP/1.1 200 OK");
  EXPECT_TRUE(a.chunked);
  EXPECT_TRUE(a.complete);
  EXPECT_EQ(a.body, file_text("index.html"));
  for (const char* line : {"X-Frame-Options: SAMEORIGIN", "X-Content-Type-Options: nosniff",
                           "X-XSS-Protection: 1; mode=block", "Content-Type: text/html; charset=utf-8"}) {
    EXPECT_TRUE(has_line(a.headers, line)) << line;
  }
  EXPECT_EQ(s.ends, 1);
  // HTTP/1.0 and requests without User-Agent get Content-Length answers.
  for (const std::string& req : {get_request("/", "", "HTTP/1.0"),
                                 std::string("GET / HTTP/1.1\r\nConnection: close\r\n\r\n")}) {
    Answer b = ask(req);
    EXPECT_FALSE(b.chunked);
    EXPECT_TRUE(has_line(b.headers, "Content-Length: " + std::to_string(b.body.size())));
    EXPECT_EQ(b.body, file_text("index.html"));
  }
}

TEST_F(ServerTest, RoutesOfTheUrlTable) {
  KX_debug_level = 6;
  struct {
    const char* path;
    const char* handler_line;
    int status;
  } rows[] = {
      {"/", "Handler: () => 0", 200},
      {"/index.html", "Handler: index.htm(l) => 0", 200},
      {"/index.htm", "Handler: index.htm() => 0", 200},
      {"/t159/style.css", "Handler: *(style.css) => 0", 200},
      {"/lib/style.css", "Handler: lib/(style.css) => 0", 200},
      {"/help.html", "Handler: help.html(help.html) => 0", 200},
      {"/cust_logo.png", "Handler: cust_logo.(png) => 0", 200},
      {"/cgi-bin/cgi_menu?About", "Handler: menu(menu) => 0", 200},
      {"/menu?About", "Handler: menu(menu) => 0", 200},
      {"/api/config", "Handler: api(api) => 0", 200},
      {"/api/config?x=1", "Handler: api(api) => 0", 200},
      // The API matches the path as sent, so a prefixed one is unknown there.
      {"/t159/api/config", "Handler: api(api) => 0", 404},
      {"/apifoo", "Handler: api(api) => 0", 404},
      {"/config", "Handler: config(config) => 0", 200},
      {"/cgi_status", "Handler: status(status) => 0", 200},
      {"/nosuchfile", "Handler: *(nosuchfile) => 0", 404},
  };
  for (const auto& r : rows) {
    web_test::captured_log().clear();
    Answer a = ask(get_request(r.path));
    EXPECT_EQ(logged(r.handler_line), 1) << r.path << "\n" << all_log();
    EXPECT_EQ(a.status, "HTTP/1.1 " + std::to_string(r.status) + " " + web_server_reason(r.status))
        << r.path;
  }
}

TEST_F(ServerTest, StaticFilesAndNotModified) {
  Answer plain = ask(get_request("/style.css"));
  EXPECT_EQ(plain.body, file_text("style.css"));
  for (const char* alias : {"/lib/style.css", "/t159/style.css"}) {
    Answer a = ask(get_request(alias));
    EXPECT_EQ(a.headers, plain.headers) << alias;
    EXPECT_EQ(a.body, plain.body) << alias;
  }
  EXPECT_TRUE(has_line(plain.headers, "Cache-Control: private, max-age=31622400"));
  EXPECT_TRUE(has_line(plain.headers, "Last-Modified: Wed, 12 Jan 2022 15:48:01 GMT"));
  EXPECT_FALSE(has_line(plain.headers, "Pragma: no-cache"));

  Answer nm = ask(get_request("/favicon.ico", "If-Modified-Since: Wed, 12 Jan 2022 15:48:01 GMT\r\n"));
  EXPECT_EQ(nm.status, "HTTP/1.1 304 Not Modified");
  EXPECT_TRUE(has_line(nm.headers, "Last-Modified: Wed, 12 Jan 2022 15:48:01 GMT"));
  EXPECT_TRUE(has_line(nm.headers, "Pragma: no-cache"));
  EXPECT_TRUE(has_line(nm.headers, "Content-Length: 0"));
  EXPECT_TRUE(nm.body.empty());
  Answer other = ask(get_request("/favicon.ico", "If-Modified-Since: Thu, 01 Jan 1970 00:00:00 GMT\r\n"));
  EXPECT_EQ(other.status, "HTTP/1.1 200 OK");
  EXPECT_EQ(other.body, file_text("favicon.ico"));
  // A POST never matches.
  Answer post = ask(post_request("/style.css", "", "If-Modified-Since: Wed, 12 Jan 2022 15:48:01 GMT\r\n"));
  EXPECT_EQ(post.status, "HTTP/1.1 200 OK");

  Answer missing = ask(get_request("/nosuchfile"));
  EXPECT_EQ(missing.status, "HTTP/1.1 404 Not Found");
  EXPECT_TRUE(has_line(missing.headers, "Pragma: no-cache"));
  EXPECT_TRUE(missing.body.empty());
}

TEST_F(ServerTest, HelpTextWithTemplateApplied) {
  Answer a = ask(get_request("/t159/help.html"));
  EXPECT_EQ(a.status, "HTTP/1.1 200 OK");
  EXPECT_NE(a.body.find(file_text("terms.html")), std::string::npos);
  EXPECT_EQ(a.body.find("\n@@"), std::string::npos);
  EXPECT_NE(a.body.find("2022"), std::string::npos);
}

TEST_F(ServerTest, CustomLogo) {
  Answer none = ask(get_request("/cust_logo.png"));
  EXPECT_EQ(none.status, "HTTP/1.1 200 OK");
  EXPECT_TRUE(has_line(none.headers, "Content-Type: text/plain"));
  EXPECT_TRUE(none.body.empty());

  auto* data = static_cast<unsigned char*>(KX_malloc(4));
  std::memcpy(data, "\x89PNG", 4);
  CGI_create_logo_file("png", 1642002481, data, 4);
  Answer logo = ask(get_request("/cust_logo.png"));
  EXPECT_TRUE(has_line(logo.headers, "Content-Type: image/png"));
  EXPECT_TRUE(has_line(logo.headers, "Last-Modified: Wed, 12 Jan 2022 15:48:01 GMT"));
  EXPECT_EQ(logo.body, "\x89PNG");
  Answer again = ask(get_request("/cust_logo.png", "If-Modified-Since: Wed, 12 Jan 2022 15:48:01 GMT\r\n"));
  EXPECT_EQ(again.status, "HTTP/1.1 304 Not Modified");
  CGI_create_logo_file("png", 1700000000, nullptr, 0);
  Answer gone = ask(get_request("/cust_logo.png"));
  EXPECT_TRUE(gone.body.empty());
}

TEST_F(ServerTest, MalformedRequestsGet400AndClose) {
  const std::string bad[] = {"PUT / HTTP/1.1\r\n\r\n", "GET /x\r\n\r\n", "GET / FTP/1.0\r\n\r\n",
                             "HELLO\r\n"};
  for (const std::string& req : bad) {
    Session& s = forward(req);
    Answer a = parse_answer(s.bytes);
    EXPECT_EQ(a.status, "HTTP/1.0 400 Bad Request") << req;
    EXPECT_TRUE(has_line(a.headers, "Pragma: no-cache")) << req;
    EXPECT_TRUE(has_line(a.headers, "X-Frame-Options: SAMEORIGIN")) << req;
    EXPECT_TRUE(a.body.empty());
    EXPECT_EQ(s.ends, 1) << req;
    EXPECT_TRUE(web_server_test_in_pool(last_connection_));
  }
  // The version of the last request line read on the connection is kept.
  WebConnection* c = web_server_tvx_connect(&session_tags_[0]);
  const std::string first = "GET /robots.txt HTTP/1.1\r\nHost: localhost\r\n\r\n";
  web_server_tvx_input(c, first.data(), static_cast<int>(first.size()));
  sessions().clear();
  web_server_tvx_input(c, "PUT / HTTP/1.1\r\n\r\n", 18);
  EXPECT_EQ(parse_answer(sessions()[&session_tags_[0]].bytes).status, "HTTP/1.1 400 Bad Request");
}

TEST_F(ServerTest, SplitAndUnterminatedBodies) {
  KX_debug_level = 6;
  const std::string req =
      "POST /cgi-bin/cgi_chat?back=hq HTTP/1.1\r\nHost: localhost\r\nContent-Length: 10\r\n\r\n12345";
  WebConnection* c = web_server_tvx_connect(&session_tags_[1]);
  web_server_tvx_input(c, req.data(), static_cast<int>(req.size()));
  EXPECT_TRUE(sessions()[&session_tags_[1]].bytes.empty());
  EXPECT_EQ(logged("Handler:"), 0);
  web_server_tvx_input(c, "67890", 5);
  EXPECT_EQ(logged("Handler: chat(chat) => 0"), 1);
  EXPECT_EQ(logged("Body length: 10"), 1);
  web_server_tvx_close(c);

  // Without Content-Length the body is what came before the end of input.
  web_test::captured_log().clear();
  WebConnection* d = web_server_tvx_connect(&session_tags_[2]);
  const std::string open = "POST /chat?back=hq HTTP/1.0\r\nHost: localhost\r\n\r\nbody bytes";
  web_server_tvx_input(d, open.data(), static_cast<int>(open.size()));
  EXPECT_EQ(logged("Handler:"), 0);
  web_server_tvx_input(d, nullptr, 0);
  EXPECT_EQ(logged("Body length: 10"), 1);
  EXPECT_EQ(sessions()[&session_tags_[2]].ends, 1);

  // An incomplete request that ends is answered 400.
  WebConnection* e = web_server_tvx_connect(&session_tags_[3]);
  web_server_tvx_input(e, "GET / HTTP/1.1\r\nHost: x\r\n", 25);
  web_server_tvx_input(e, nullptr, 0);
  EXPECT_EQ(parse_answer(sessions()[&session_tags_[3]].bytes).status, "HTTP/1.1 400 Bad Request");
}

TEST_F(ServerTest, KeepAliveSessions) {
  struct {
    const char* name;
    std::string request;
    bool stays;
  } rows[] = {
      {"1.1 default", "GET /robots.txt HTTP/1.1\r\nHost: localhost\r\n\r\n", true},
      {"1.1 close", "GET /robots.txt HTTP/1.1\r\nConnection: close\r\n\r\n", false},
      {"1.1 Close, case", "GET /robots.txt HTTP/1.1\r\nconnection: Close\r\n\r\n", false},
      {"1.0 default", "GET /robots.txt HTTP/1.0\r\n\r\n", false},
      {"1.0 keep-alive", "GET /robots.txt HTTP/1.0\r\nConnection: keep-alive\r\n\r\n", true},
      {"later header wins", "GET /robots.txt HTTP/1.1\r\nConnection: close\r\nConnection: keep-alive\r\n\r\n",
       true},
  };
  for (const auto& r : rows) {
    sessions().clear();
    void* tag = &session_tags_[10];
    WebConnection* c = web_server_tvx_connect(tag);
    web_server_tvx_input(c, r.request.data(), static_cast<int>(r.request.size()));
    EXPECT_EQ(parse_answer(sessions()[tag].bytes).body, "User-agent: *\nDisallow: /\n") << r.name;
    EXPECT_EQ(sessions()[tag].ends, r.stays ? 0 : 1) << r.name;
    EXPECT_EQ(web_server_test_in_pool(c), !r.stays) << r.name;
    if (r.stays) {
      // The next request on the same session is parsed in the same connection.
      sessions().clear();
      const std::string second = get_request("/robots.txt");
      web_server_tvx_input(c, second.data(), static_cast<int>(second.size()));
      EXPECT_EQ(parse_answer(sessions()[tag].bytes).body, "User-agent: *\nDisallow: /\n") << r.name;
      EXPECT_EQ(sessions()[tag].ends, 1);
      EXPECT_TRUE(web_server_test_in_pool(c));
    }
  }
}

// Requests sent back to back in one piece are answered in order; a request
// behind them that is not complete yet waits for its rest.
TEST_F(ServerTest, PipelinedRequestsOnASession) {
  const std::string robots = "GET /robots.txt HTTP/1.1\r\nHost: localhost\r\n\r\n";
  const std::string post = "POST /chat?back=hq HTTP/1.1\r\nHost: localhost\r\nContent-Length: 3\r\n\r\nabc";
  const std::string missing = "GET /nosuchfile HTTP/1.1\r\nHost: localhost\r\n\r\n";
  const std::string last = "GET /robots.txt HTTP/1.1\r\nHost: localhost\r\nConnection: close\r\n\r\n";
  void* tag = &session_tags_[11];
  WebConnection* c = web_server_tvx_connect(tag);
  const std::string first = robots + post + missing + last.substr(0, 20);
  web_server_tvx_input(c, first.data(), static_cast<int>(first.size()));
  std::vector<Answer> answers = answers_in(sessions()[tag].bytes);
  EXPECT_EQ(statuses(answers), (std::vector<std::string>{"HTTP/1.1 200 OK", "HTTP/1.1 200 OK",
                                                         "HTTP/1.1 404 Not Found"}));
  if (answers.size() > 1) {
    EXPECT_EQ(answers[0].body, kRobots);
    EXPECT_NE(answers[1].body.find("<h5>Chat / Scratchpad</h5>"), std::string::npos);
  }
  EXPECT_EQ(sessions()[tag].ends, 0);
  sessions()[tag].bytes.clear();
  web_server_tvx_input(c, last.data() + 20, static_cast<int>(last.size() - 20));
  EXPECT_EQ(parse_answer(sessions()[tag].bytes).body, kRobots);
  EXPECT_EQ(sessions()[tag].ends, 1);
  EXPECT_TRUE(web_server_test_in_pool(c));
}

TEST_F(ServerTest, PoolHoldsEachConnectionOnce) {
  const std::size_t blocks = KX_alloc_test_live_blocks();
  for (int i = 0; i < 100; ++i) {
    Session& s = forward(get_request(i % 2 ? "/robots.txt" : "/nosuchfile"), {7, 30});
    ASSERT_EQ(s.ends, 1) << i;
    ASSERT_EQ(web_server_test_pool_count(), 1) << i;
  }
  EXPECT_EQ(web_server_test_allocated(), 1);
  EXPECT_LE(KX_alloc_test_live_blocks(), blocks + 1);
  // A connection handed back by the session too is still pooled once.
  WebConnection* c = web_server_tvx_connect(&session_tags_[5]);
  web_server_tvx_close(c);
  web_server_tvx_close(c);
  web_server_tvx_close(nullptr);
  EXPECT_EQ(web_server_test_pool_count(), 1);
  // Two sessions at once get two connections.
  WebConnection* a = web_server_tvx_connect(&session_tags_[6]);
  WebConnection* b = web_server_tvx_connect(&session_tags_[7]);
  EXPECT_NE(a, b);
  web_server_tvx_close(a);
  web_server_tvx_close(b);
  EXPECT_EQ(web_server_test_pool_count(), 2);
}

// The link may hand the connection back from inside the end of the stream.
WebConnection* g_closing = nullptr;
int close_on_end(void* session, const void* data, int length) {
  int r = web_test::record_forward(session, data, length);
  if (length == 0) web_server_tvx_close(g_closing);
  return r;
}

TEST_F(ServerTest, SessionClosedDuringEndOfStream) {
  link_test_set_tvx_sink(close_on_end);
  g_closing = web_server_tvx_connect(&session_tags_[8]);
  const std::string req = get_request("/robots.txt");
  web_server_tvx_input(g_closing, req.data(), static_cast<int>(req.size()));
  EXPECT_EQ(sessions()[&session_tags_[8]].ends, 1);
  EXPECT_EQ(web_server_test_pool_count(), 1);
  EXPECT_EQ(logged("already pooled"), 0);
}

TEST_F(ServerTest, RequestsAboveTheBufferAreAnswered400) {
  for (const SizeRow& r : kSizeRows) {
    SCOPED_TRACE(std::to_string(r.size) + (r.post ? " POST" : " GET"));
    for (const std::size_t piece : {std::size_t{0}, std::size_t{1000}}) {
      std::vector<std::size_t> cuts;
      for (std::size_t at = piece; piece != 0 && at < r.size; at += piece) cuts.push_back(at);
      const Session& s = forward(sized_request(r.size, r.post), cuts);
      EXPECT_EQ(parse_answer(s.bytes).status, std::string("HTTP/1.1 ") + r.status) << piece;
      EXPECT_EQ(s.ends, 1);
      EXPECT_TRUE(web_server_test_in_pool(last_connection_));
    }
  }
}

TEST_F(ServerTest, NonceGatesOfThePageRoutes) {
  const std::string nonce = CGI_nonce();
  const std::string refusal = std::string("<html>") + CGI_NONCE_REFUSAL + "</html>";
  struct {
    const char* name;
    std::string request;
    bool refused;
    const char* served;  // a text of the served page
  } rows[] = {
      {"agents GET without Referer", get_request("/hqplug"), false, "Corrano Agents"},
      {"agents GET with Referer, wrong nonce",
       get_request("/cgi-bin/cgi_hqplug?@@=abc", "Referer: http://127.0.0.1/x\r\n"), true, nullptr},
      {"agents GET with Referer and nonce",
       get_request("/cgi-bin/cgi_hqplug?@@=" + nonce, "Referer: http://127.0.0.1/x\r\n"), false, "Corrano Agents"},
      {"relays POST without nonce", post_request("/cgi-bin/cgi_hqrelay", "a=1"), true, nullptr},
      {"relays POST with body nonce", post_request("/cgi-bin/cgi_hqrelay", "a=1&@@=" + nonce), false,
       "Corrano Device Relays"},
      {"relays POST with query nonce", post_request("/cgi-bin/cgi_hqrelay?@@=" + nonce, "a=1"), true, nullptr},
      {"chat from the server", get_request("/chat?back=hq"), false, "Chat / Scratchpad"},
      {"chat without nonce", get_request("/chat"), true, nullptr},
      {"chat same origin", get_request("/chat", "Referer: http://127.0.0.1/menu\r\n"), false,
       "Chat / Scratchpad"},
  };
  for (const auto& r : rows) {
    Answer a = ask(r.request);
    if (r.refused) {
      EXPECT_EQ(a.status, "HTTP/1.1 200 OK") << r.name;
      EXPECT_TRUE(has_line(a.headers, "Content-Type: text/html; charset=ISO-8859-1")) << r.name;
      EXPECT_EQ(a.body, refusal) << r.name;
    } else {
      // Served: the page itself, not the refusal.
      EXPECT_EQ(a.status, "HTTP/1.1 200 OK") << r.name;
      EXPECT_NE(a.body.find(r.served), std::string::npos) << r.name;
    }
  }
  EXPECT_EQ(all_log().find(nonce), std::string::npos);
}

TEST_F(ServerTest, MultipartFormReachesTheVariables) {
  KX_debug_level = 6;
  const std::string body =
      "--zz\r\nContent-Disposition: form-data; name=\"note\"\r\n\r\nhello\r\n--zz--\r\n";
  ask(post_request("/chat?back=hq", body, "Content-Type: multipart/form-data; boundary=zz\r\n"));
  EXPECT_EQ(logged("cgi[note,2]=hello"), 1) << all_log();
  EXPECT_EQ(logged("malformed form-data"), 0);
}

// ---------------------------------------------------------------------------
// The configuration API
// ---------------------------------------------------------------------------

TEST_F(ServerTest, ApiConfigGetIsJson) {
  set_param(PARAM_NAME, "Panel 7");
  set_param(PARAM_PROXY_PASS, "hunter2");
  Answer a = ask(get_request("/api/config"));
  EXPECT_EQ(a.status, "HTTP/1.1 200 OK");
  EXPECT_TRUE(has_line(a.headers, "Content-Type: application/json; charset=UTF-8"));
  EXPECT_TRUE(has_line(a.headers, "Access-Control-Allow-Origin: null"));
  ASSERT_FALSE(a.body.empty());
  EXPECT_EQ(a.body.front(), '{');
  EXPECT_NE(a.body.find("\"Panel 7\""), std::string::npos);
  EXPECT_EQ(a.body.find("hunter2"), std::string::npos);
  // The same document in UTF-16 when the client asks for it.
  Answer wide = ask(get_request("/api/config", "Accept-Charset: utf-16\r\n"));
  EXPECT_TRUE(has_line(wide.headers, "Content-Type: application/json; charset=UTF-16"));
  ASSERT_GE(wide.body.size(), 2 * a.body.size() - 16);
  EXPECT_EQ(wide.body[0], '\0');
  EXPECT_EQ(wide.body[1], '{');
}

TEST_F(ServerTest, ApiConfigPost) {
  const std::string body = "{\"Name\": \"From API\", \"AccessLevel\": \"3\"}";
  Answer a = ask(post_request("/api/config", body, "Content-Type: application/json\r\n"));
  EXPECT_EQ(a.status, "HTTP/1.1 200 OK");
  EXPECT_STREQ(get_param(PARAM_NAME), "From API");
  EXPECT_NE(brv_test::read_file(dir_.file("brv.txt")).find("From API"), std::string::npos);
  EXPECT_EQ(signal_posted(22), 1);

  // Unchanged access settings post nothing.
  hq_driver_test_clear_flags();
  ask(post_request("/api/config", "{\"Name\": \"Again\"}", "Content-Type: application/json\r\n"));
  EXPECT_STREQ(get_param(PARAM_NAME), "Again");
  EXPECT_EQ(signal_posted(22), 0);

  // UTF-16 bodies (big-endian) are taken by their length.
  const std::string narrow = "{\"Name\": \"Wide\"}";
  std::string wide;
  for (char ch : narrow) {
    wide += '\0';
    wide += ch;
  }
  Answer w = ask(post_request("/api/config", wide, "Content-Type: application/json; charset=utf-16\r\n"));
  EXPECT_EQ(w.status, "HTTP/1.1 200 OK");
  EXPECT_STREQ(get_param(PARAM_NAME), "Wide");

  // A rejected object changes nothing and says so.
  const std::string before = brv_test::read_file(dir_.file("brv.txt"));
  Answer bad = ask(post_request("/api/config", "{\"Name\": ", "Content-Type: application/json\r\n"));
  EXPECT_EQ(bad.status, "HTTP/1.1 400 Bad Request");
  EXPECT_STREQ(get_param(PARAM_NAME), "Wide");
  EXPECT_EQ(brv_test::read_file(dir_.file("brv.txt")), before);
}

TEST_F(ServerTest, ApiControlRequests) {
  api_.chat.delete_file = count_chat_delete;
  const int ticks = hq_driver_test_fast_tick_calls();
  struct {
    const char* path;
    bool post;
    int status;
    int restart;
    int reconnect;
  } rows[] = {
      {"/api/config/reboot", false, 404, 0, 0},
      {"/api/config/reconnect", true, 200, 0, 1},
      {"/api/config/reboot", true, 200, 1, 0},
      {"/api/nothing", true, 404, 0, 0},
      {"/api/log", false, 200, 0, 0},
      {"/api/status/x", true, 200, 0, 0},
  };
  for (const auto& r : rows) {
    hq_driver_test_clear_flags();
    KX_restart_req = 0;
    Answer a = ask(r.post ? post_request(r.path, "") : get_request(r.path));
    EXPECT_EQ(a.status, "HTTP/1.1 " + std::to_string(r.status) + " " + web_server_reason(r.status)) << r.path;
    EXPECT_EQ(KX_restart_req, r.restart) << r.path;
    EXPECT_EQ(signal_posted(21), r.reconnect) << r.path;
  }
  EXPECT_EQ(hq_driver_test_fast_tick_calls(), ticks + 1);
  EXPECT_EQ(hq_driver_test_last_fast_tick(), 0u);

  set_param(PARAM_NAME, "Before reset");
  KX_restart_req = 0;
  Answer reset = ask(post_request("/api/config/reset", ""));
  EXPECT_EQ(reset.status, "HTTP/1.1 200 OK");
  EXPECT_STREQ(get_param(PARAM_NAME), get_param_slot(PARAM_NAME)->default_value);
  EXPECT_EQ(KX_restart_req, 1);
  EXPECT_EQ(g_chat_deletes, 0);
  EXPECT_EQ(logged("Reset of configuration"), 1);

  KX_restart_req = 0;
  Answer factory = ask(post_request("/api/config/factoryreset", ""));
  EXPECT_EQ(factory.status, "HTTP/1.1 200 OK");
  EXPECT_EQ(g_chat_deletes, 1);
  EXPECT_EQ(KX_restart_req, 1);
  EXPECT_EQ(logged("Factory Reset"), 1);
  EXPECT_EQ(hq_driver_test_fast_tick_calls(), ticks + 3);
}

// Header lines named like the variables the server adds must not stand in for
// them: a GET that claims "Method: POST" is still a GET, and a claimed "URI"
// does not change the route. The padding varies the list so that the sorted
// lookup sees the twins in many orders.
TEST_F(ServerTest, ClientHeadersDoNotShadowServerVariables) {
  for (int pad = 0; pad < 120; pad += 3) {
    std::string extra;
    for (int i = 0; i < pad; ++i) {
      extra += std::string(i % 2 ? "A" : "Z") + std::to_string(i * 7919 % 101) + ": " + std::to_string(i) + "\r\n";
      if (i % 5 == 0) extra += "Method: POST\r\nURI: /api/config/reboot\r\n";
    }
    KX_restart_req = 0;
    Answer get = ask(get_request("/api/config/reboot", extra + "Method: POST\r\n"));
    EXPECT_EQ(get.status, "HTTP/1.1 404 Not Found") << pad;
    EXPECT_EQ(KX_restart_req, 0) << pad;
    Answer other = ask(post_request("/api/nothing", "", extra + "URI: /api/config/reboot\r\n"));
    EXPECT_EQ(other.status, "HTTP/1.1 404 Not Found") << pad;
    EXPECT_EQ(KX_restart_req, 0) << pad;
  }
}

TEST_F(ServerTest, ForwardedRequestsSaveAndSkipTheLocalChecks) {
  set_param(PARAM_SAVE_OK, "0");
  Answer a = ask(post_request("/api/config", "{\"Name\": \"Remote\"}",
                              "Content-Type: application/json\r\nOrigin: http://evil.example\r\n"));
  EXPECT_EQ(a.status, "HTTP/1.1 200 OK");
  EXPECT_STREQ(get_param(PARAM_NAME), "Remote");
  Answer b = ask("GET /robots.txt HTTP/1.1\r\nHost: evil.example\r\nConnection: close\r\n\r\n");
  EXPECT_EQ(b.status, "HTTP/1.1 200 OK");
}

// ===========================================================================
// Sockets on the multiplexer
// ===========================================================================

unsigned free_port() {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  EXPECT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
  socklen_t len = sizeof sa;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len);
  ::close(fd);
  return ntohs(sa.sin_port);
}

class SocketTest : public ServerTest {
 protected:
  void SetUp() override {
    ServerTest::SetUp();
    port_ = free_port();
    ASSERT_EQ(StartTinyWebServer("127.0.0.1", port_), 0);
  }

  // A client socket, optionally with a small receive buffer (a client that
  // hardly takes anything).
  int connect_client(int receive_buffer = 0) {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    if (receive_buffer > 0) {
      ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &receive_buffer, sizeof receive_buffer);
    }
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(static_cast<std::uint16_t>(port_));
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
    ::fcntl(fd, F_SETFL, O_NONBLOCK);
    return fd;
  }

  // Serves the multiplexer while reading from the client until `done` says the
  // answer is there, the server closes, or two seconds pass.
  template <typename Done>
  bool pump(int fd, std::string* got, Done done) {
    auto until = std::chrono::steady_clock::now() + std::chrono::seconds(2);
    while (std::chrono::steady_clock::now() < until) {
      IoSocketPoll(10000, nullptr);
      char buf[8192];
      ssize_t n = ::recv(fd, buf, sizeof buf, 0);
      if (n > 0) got->append(buf, static_cast<std::size_t>(n));
      if (n == 0) return true;  // closed by the server
      if (done(*got)) return false;
    }
    return false;
  }

  static bool answer_complete(const std::string& s) {
    Answer a = parse_answer(s);
    return a.complete;
  }

  void send_all(int fd, const std::string& data) {
    std::size_t off = 0;
    while (off < data.size()) {
      ssize_t n = ::send(fd, data.data() + off, data.size() - off, MSG_NOSIGNAL);
      if (n > 0) {
        off += static_cast<std::size_t>(n);
      } else {
        IoSocketPoll(1000, nullptr);
      }
    }
  }

  // One request on a new connection; the text read until the server closed.
  std::string exchange(const std::string& request, bool* closed = nullptr) {
    int fd = connect_client();
    send_all(fd, request);
    std::string got;
    bool c = pump(fd, &got, [](const std::string&) { return false; });
    if (closed != nullptr) *closed = c;
    ::close(fd);
    for (int i = 0; i < 5; ++i) IoSocketPoll(1000, nullptr);
    return got;
  }

  // The server's descriptor of a client's connection, -1 until accepted.
  static int server_side(int client) {
    sockaddr_in mine{};
    socklen_t len = sizeof mine;
    if (::getsockname(client, reinterpret_cast<sockaddr*>(&mine), &len) != 0) return -1;
    for (int fd = 3; fd < 1024; ++fd) {
      sockaddr_in peer{};
      socklen_t plen = sizeof peer;
      if (fd == client || ::getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &plen) != 0) continue;
      if (peer.sin_port == mine.sin_port && peer.sin_addr.s_addr == mine.sin_addr.s_addr) return fd;
    }
    return -1;
  }

  // Serves the multiplexer until the server has accepted the client (at most
  // two seconds).
  bool accepted(int client) {
    auto until = std::chrono::steady_clock::now() + std::chrono::seconds(2);
    while (std::chrono::steady_clock::now() < until) {
      if (server_side(client) >= 0) return true;
      IoSocketPoll(10000, nullptr);
    }
    return false;
  }

  // 1 the server closed the connection, 0 it is open, -1 data is waiting.
  static int peer_state(int client) {
    char b;
    ssize_t n = ::recv(client, &b, 1, MSG_PEEK | MSG_DONTWAIT);
    if (n == 0) return 1;
    if (n < 0 && errno == ECONNRESET) return 1;
    return n > 0 ? -1 : 0;
  }

  unsigned port_ = 0;
};

using Clock = std::chrono::steady_clock;

long ms_since(Clock::time_point t) {
  return static_cast<long>(std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - t).count());
}

TEST_F(SocketTest, HostHeaderMustNameTheLoopback) {
  struct {
    const char* host;
    int status;
  } rows[] = {
      {"127.0.0.1", 200},      {"127.0.0.1:11444", 200},     {"localhost", 200},
      {"LocalHost:8080", 200}, {"evil.example:11444", 403},  {"127.0.0.1.evil.example", 403},
      {"localhost:", 403},     {"localhost:80x", 403},       {"", 403},
  };
  for (const auto& r : rows) {
    bool closed = false;
    Answer a = parse_answer(exchange(std::string("GET /robots.txt HTTP/1.1\r\nHost: ") + r.host +
                                         "\r\nUser-Agent: t\r\nConnection: close\r\n\r\n",
                                     &closed));
    EXPECT_EQ(a.status, "HTTP/1.1 " + std::to_string(r.status) + " " + web_server_reason(r.status))
        << r.host;
    if (r.status == 403) {
      EXPECT_TRUE(closed) << r.host;
      EXPECT_TRUE(a.body.empty());
    }
  }
  // HTTP/1.0 clients may leave the Host out.
  EXPECT_EQ(parse_answer(exchange("GET /robots.txt HTTP/1.0\r\n\r\n")).status, "HTTP/1.0 200 OK");
  EXPECT_EQ(logged("WS: request for host \"evil.example:11444\" refused"), 1);
}

// The server's chat window marks itself with "back=hq"; on a local socket that
// mark is only a requester's claim and does not replace the nonce.
TEST_F(SocketTest, ChatServerMarkNeedsAForwardedRequest) {
  const std::string refusal = std::string("<html>") + CGI_NONCE_REFUSAL + "</html>";
  Answer claimed = parse_answer(exchange(get_request("/chat?back=hq")));
  EXPECT_EQ(claimed.body, refusal);
  Answer with_nonce = parse_answer(exchange(get_request(std::string("/chat?back=hq&@@=") + CGI_nonce())));
  EXPECT_EQ(with_nonce.status, "HTTP/1.1 200 OK");
  EXPECT_NE(with_nonce.body.find("<h5>Chat / Scratchpad</h5>"), std::string::npos);
}

TEST_F(SocketTest, RequestsAboveTheBufferAreAnswered400) {
  for (const SizeRow& r : kSizeRows) {
    SCOPED_TRACE(std::to_string(r.size) + (r.post ? " POST" : " GET"));
    bool closed = false;
    Answer a = parse_answer(exchange(sized_request(r.size, r.post), &closed));
    EXPECT_EQ(a.status, std::string("HTTP/1.1 ") + r.status);
    EXPECT_TRUE(closed);
  }
  // A body that cannot fit is refused as soon as its length is read.
  Answer big = parse_answer(exchange("POST /chat HTTP/1.1\r\nHost: localhost\r\nContent-Length: 50000\r\n\r\n"));
  EXPECT_EQ(big.status, "HTTP/1.1 400 Bad Request");
}

TEST_F(SocketTest, KeepAliveAndQueuedAnswers) {
  int fd = connect_client();
  const std::string req = "GET /style.css HTTP/1.1\r\nHost: localhost\r\nUser-Agent: t\r\n\r\n";
  // The first send of the answer finds the socket full: everything queues and
  // must still drain while the connection waits for its next request.
  vx_sys_fail(VX_SYS_SEND, EAGAIN, 0, 1);
  send_all(fd, req);
  std::string first;
  EXPECT_FALSE(pump(fd, &first, answer_complete));
  vx_sys_reset();
  Answer a = parse_answer(first);
  EXPECT_TRUE(a.complete);
  EXPECT_EQ(a.body, file_text("style.css"));
  std::string second;
  send_all(fd, "GET /robots.txt HTTP/1.1\r\nHost: localhost\r\nUser-Agent: t\r\n\r\n");
  EXPECT_FALSE(pump(fd, &second, answer_complete));
  EXPECT_EQ(parse_answer(second).body, "User-agent: *\nDisallow: /\n");
  ::close(fd);
  for (int i = 0; i < 5; ++i) IoSocketPoll(1000, nullptr);
  EXPECT_EQ(web_server_test_pool_count(), 1);
}

TEST_F(SocketTest, BodyWithoutLengthEndsWithTheHalfClose) {
  KX_debug_level = 6;
  int fd = connect_client();
  send_all(fd, "POST /menu HTTP/1.0\r\nHost: localhost\r\n\r\nsome body");
  std::string got;
  for (int i = 0; i < 5; ++i) IoSocketPoll(10000, nullptr);
  EXPECT_EQ(logged("Handler:"), 0);
  ::shutdown(fd, SHUT_WR);
  EXPECT_TRUE(pump(fd, &got, [](const std::string&) { return false; }));
  EXPECT_EQ(parse_answer(got).status, "HTTP/1.0 200 OK");
  EXPECT_EQ(logged("Body length: 9"), 1);
  ::close(fd);
}

TEST_F(SocketTest, SavePermissionAndForeignPages) {
  set_param(PARAM_SAVE_OK, "0");
  set_param(PARAM_NAME, "Kept");
  for (const char* path : {"/api/config/reset", "/api/config/factoryreset"}) {
    Answer a = parse_answer(exchange(post_request(path, "")));
    EXPECT_EQ(a.status, "HTTP/1.1 403 Forbidden") << path;
  }
  Answer post = parse_answer(
      exchange(post_request("/api/config", "{\"Name\": \"Changed\"}", "Content-Type: application/json\r\n")));
  EXPECT_EQ(post.status, "HTTP/1.1 403 Forbidden");
  EXPECT_STREQ(get_param(PARAM_NAME), "Kept");
  EXPECT_EQ(KX_restart_req, 0);

  set_param(PARAM_SAVE_OK, "1");
  const std::string own = "http://127.0.0.1:" + std::to_string(port_);
  struct {
    std::string extra;
    int status;
  } rows[] = {
      {"Origin: http://evil.example\r\n", 403},
      {"Origin: null\r\n", 403},
      {"Sec-Fetch-Site: cross-site\r\n", 403},
      {"Origin: " + own + "\r\nSec-Fetch-Site: same-origin\r\n", 200},
      {"Sec-Fetch-Site: none\r\n", 200},
      {"", 200},
      // Every Origin line counts, not only the first.
      {"Origin: " + own + "\r\nOrigin: http://evil.example\r\n", 403},
      // Another server on this host is another origin.
      {"Origin: http://127.0.0.1:18000\r\n", 403},
      // Without Origin, the Referer names the page.
      {"Referer: http://evil.example/attack.html\r\n", 403},
      {"Referer: http://localhost:18000/x\r\n", 403},
      {"Referer: " + own + "/menu\r\n", 200},
  };
  for (const auto& r : rows) {
    KX_restart_req = 0;
    Answer a = parse_answer(exchange(post_request("/api/config/reboot", "", r.extra)));
    EXPECT_EQ(a.status, "HTTP/1.1 " + std::to_string(r.status) + " " + web_server_reason(r.status)) << r.extra;
    EXPECT_EQ(KX_restart_req, r.status == 200 ? 1 : 0) << r.extra;
  }
}

TEST_F(SocketTest, QuietWakeUpAndFailedAccept) {
  // The stop call's wake-up: connect and close at once.
  ::close(connect_client());
  for (int i = 0; i < 5; ++i) IoSocketPoll(10000, nullptr);
  EXPECT_EQ(logged("server socket accept failed"), 0);
  EXPECT_EQ(logged("Bad"), 0);
  const int pooled = web_server_test_pool_count();

  vx_sys_fail(VX_SYS_ACCEPT, EMFILE, 0, 1);
  int fd = connect_client();
  for (int i = 0; i < 5 && logged("server socket accept failed") == 0; ++i) IoSocketPoll(10000, nullptr);
  EXPECT_EQ(logged("server socket accept failed: err=" + std::to_string(EMFILE)), 1);
  EXPECT_EQ(web_server_test_pool_count(), pooled);
  // The pending connection is accepted once the listener's rest is over.
  send_all(fd, get_request("/robots.txt"));
  std::string got;
  pump(fd, &got, answer_complete);
  EXPECT_EQ(parse_answer(got).status, "HTTP/1.1 200 OK");
  ::close(fd);
}

// Out of descriptors, accept fails for as long as the condition lasts while the
// pending connection keeps the listener readable; the listener rests between
// tries instead of spinning, and serves the client once it can.
TEST_F(SocketTest, FailingAcceptRestsTheListener) {
  vx_sys_fail(VX_SYS_ACCEPT, EMFILE, 0, -1);
  int fd = connect_client();
  const auto start = Clock::now();
  int passes = 0;
  while (ms_since(start) < 1000 && passes < 100000) {
    IoSocketPoll(10000, nullptr);
    ++passes;
  }
  const int failures = logged("server socket accept failed: err=" + std::to_string(EMFILE));
  EXPECT_GE(failures, 2);
  EXPECT_LE(failures, 6);
  vx_sys_reset();
  send_all(fd, get_request("/robots.txt"));
  std::string got;
  const auto asked = Clock::now();
  pump(fd, &got, answer_complete);
  EXPECT_EQ(parse_answer(got).body, kRobots);
  EXPECT_LT(ms_since(asked), 1000);
  ::close(fd);
}

// Accepted sockets carry no lingering time-out, which would make a close wait
// for a client that does not read, and no Nagle delay, which would hold the
// end of an answer back until the client's delayed acknowledgement.
TEST_F(SocketTest, AcceptedSocketsNeitherLingerNorDelay) {
  int fd = connect_client();
  ASSERT_TRUE(accepted(fd));
  const int server = server_side(fd);
  linger lg{};
  socklen_t len = sizeof lg;
  ASSERT_EQ(::getsockopt(server, SOL_SOCKET, SO_LINGER, &lg, &len), 0);
  EXPECT_EQ(lg.l_onoff, 0);
  int nodelay = 0;
  len = sizeof nodelay;
  ASSERT_EQ(::getsockopt(server, IPPROTO_TCP, TCP_NODELAY, &nodelay, &len), 0);
  EXPECT_NE(nodelay, 0);
  ::close(fd);
}

// Clients that ask for a file and never read leave unsent bytes behind each
// close; no pass of the loop may wait for them.
TEST_F(SocketTest, ClosingNeverWaitsForAClientThatDoesNotRead) {
  std::vector<int> quiet;
  for (int i = 0; i < 2; ++i) {
    quiet.push_back(connect_client(1024));
    send_all(quiet.back(), "GET /style.css HTTP/1.0\r\nHost: localhost\r\n\r\n");
  }
  const auto start = Clock::now();
  long longest = 0;
  while (ios_test_record_count() > 1 || ms_since(start) < 200) {
    if (ms_since(start) > 10000) break;
    const auto t = Clock::now();
    IoSocketPoll(10000, nullptr);
    longest = std::max(longest, ms_since(t));
  }
  EXPECT_EQ(ios_test_record_count(), 1);  // the listener
  EXPECT_LT(longest, 500);
  const auto asked = Clock::now();
  EXPECT_EQ(parse_answer(exchange(get_request("/robots.txt"))).body, kRobots);
  EXPECT_LT(ms_since(asked), 1000);
  for (int fd : quiet) ::close(fd);
}

// At most 16 connections are open; a new one closes the one that has been
// quiet longest, so idle clients cannot lock the others out.
TEST_F(SocketTest, AtTheCapTheQuietestMakesRoom) {
  std::vector<int> idle;
  for (int i = 0; i < 16; ++i) {
    idle.push_back(connect_client());
    ASSERT_TRUE(accepted(idle.back())) << i;
    std::this_thread::sleep_for(std::chrono::milliseconds(3));  // distinct times of arrival
  }
  // The first one talks, so the second is now the quietest.
  send_all(idle[0], "GET /robots.txt HTTP/1.1\r\nHost: localhost\r\n\r\n");
  std::string first;
  pump(idle[0], &first, answer_complete);
  EXPECT_EQ(parse_answer(first).body, kRobots);
  Answer fresh = parse_answer(exchange(get_request("/robots.txt")));
  EXPECT_EQ(fresh.body, kRobots);
  EXPECT_EQ(peer_state(idle[0]), 0);
  EXPECT_EQ(peer_state(idle[1]), 1);
  for (std::size_t i = 2; i < idle.size(); ++i) EXPECT_EQ(peer_state(idle[i]), 0) << i;
  EXPECT_EQ(ios_test_record_count(), 16);  // 15 idle ones and the listener
  for (int fd : idle) ::close(fd);
}

// A connection without traffic is closed after the idle time-out (shortened
// here); one that keeps asking stays. A long wait of the loop ends when the
// time-out is due.
TEST_F(SocketTest, IdleConnectionsAreClosed) {
  web_server_test_set_idle_timeout(300);
  int quiet = connect_client();
  int busy = connect_client();
  ASSERT_TRUE(accepted(quiet));
  ASSERT_TRUE(accepted(busy));
  const auto start = Clock::now();
  long closed_after = -1;
  for (int round = 0; round < 20 && closed_after < 0; ++round) {
    send_all(busy, "GET /robots.txt HTTP/1.1\r\nHost: localhost\r\n\r\n");
    std::string got;
    pump(busy, &got, answer_complete);
    ASSERT_EQ(parse_answer(got).body, kRobots) << round;
    const auto pause = Clock::now();
    while (ms_since(pause) < 100) IoSocketPoll(10000, nullptr);
    if (peer_state(quiet) == 1) closed_after = ms_since(start);
  }
  EXPECT_GE(closed_after, 250);
  EXPECT_LT(closed_after, 1500);
  EXPECT_EQ(peer_state(busy), 0);

  // Each long wait ends when the next time-out is due; the pass behind it
  // closes what has expired.
  const auto wait = Clock::now();
  for (int i = 0; i < 10 && peer_state(busy) != 1; ++i) {
    IoSocketPoll(5000000, nullptr);
    IoSocketPoll(0, nullptr);
  }
  EXPECT_EQ(peer_state(busy), 1);
  EXPECT_LT(ms_since(wait), 1000);
  web_server_test_set_idle_timeout(0);
  ::close(quiet);
  ::close(busy);
}

// Requests sent back to back are answered in order, also when the first
// answer has to wait in the socket's queue.
TEST_F(SocketTest, PipelinedRequestsAreAnsweredInOrder) {
  int fd = connect_client();
  vx_sys_fail(VX_SYS_SEND, EAGAIN, 0, 1);
  send_all(fd, "GET /robots.txt HTTP/1.1\r\nHost: localhost\r\nUser-Agent: t\r\n\r\n"
               "GET /style.css HTTP/1.1\r\nHost: localhost\r\n\r\n"
               "GET /nosuchfile HTTP/1.1\r\nHost: localhost\r\nConnection: close\r\n\r\n");
  std::string got;
  EXPECT_TRUE(pump(fd, &got, [](const std::string&) { return false; }));
  vx_sys_reset();
  std::vector<Answer> answers = answers_in(got);
  EXPECT_EQ(statuses(answers), (std::vector<std::string>{"HTTP/1.1 200 OK", "HTTP/1.1 200 OK",
                                                         "HTTP/1.1 404 Not Found"}));
  if (answers.size() == 3) {
    EXPECT_EQ(answers[0].body, kRobots);
    EXPECT_EQ(answers[1].body, file_text("style.css"));
  }
  ::close(fd);

  // More pipelined requests than the buffer holds, sent while the first
  // answer waits in the queue: the buffer fills, reading pauses, and every
  // request is answered once the queue drains.
  fd = connect_client();
  vx_sys_fail(VX_SYS_SEND, EAGAIN, 0, -1);  // until everything is sent
  const std::string one = "GET /robots.txt HTTP/1.1\r\nHost: localhost\r\nX-Fill: " + std::string(960, 'f') + "\r\n\r\n";
  std::string stream;
  constexpr int kRequests = 48;
  for (int i = 0; i + 1 < kRequests; ++i) stream += one;
  stream += "GET /robots.txt HTTP/1.1\r\nHost: localhost\r\nConnection: close\r\n\r\n";
  ASSERT_GT(stream.size(), WS_REQUEST_BUFFER_LIMIT);
  send_all(fd, stream);
  for (int i = 0; i < 200; ++i) IoSocketPoll(1000, nullptr);  // the server reads what it can meanwhile
  vx_sys_reset();
  got.clear();
  EXPECT_TRUE(pump(fd, &got, [](const std::string&) { return false; }));
  answers = answers_in(got);
  EXPECT_EQ(answers.size(), static_cast<std::size_t>(kRequests));
  for (const Answer& a : answers) EXPECT_EQ(a.body, kRobots);
  ::close(fd);
}

TEST_F(SocketTest, StartFailures) {
  EXPECT_EQ(StartTinyWebServer("127.0.0.1", port_), WS_START_FAILED);  // already listening
  const int listener = web_server_test_listener_fd();
  EXPECT_GE(listener, 0);
  StopTinyWebServer();
  EXPECT_EQ(web_server_test_listener_fd(), -1);

  // The port is taken by someone else.
  int other = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(static_cast<std::uint16_t>(port_));
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(other, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
  ASSERT_EQ(::listen(other, 1), 0);
  EXPECT_EQ(StartTinyWebServer("127.0.0.1", port_), WS_START_FAILED);
  EXPECT_EQ(logged("Cannot bind web server socket 127.0.0.1:" + std::to_string(port_) + " " +
                   std::to_string(EADDRINUSE)),
            1);
  ::close(other);

  EXPECT_EQ(StartTinyWebServer("1.2.3", port_), WS_START_FAILED);
  EXPECT_EQ(logged("Cannot bind web server socket 1.2.3:"), 1);
  vx_sys_fail(VX_SYS_SOCKET, EMFILE, 0, 1);
  EXPECT_EQ(StartTinyWebServer("127.0.0.1", port_), WS_START_FAILED);
  EXPECT_EQ(logged("Cannot create web server socket: err=" + std::to_string(EMFILE)), 1);
  vx_sys_fail(VX_SYS_LISTEN, EADDRINUSE, 0, 1);
  EXPECT_EQ(StartTinyWebServer("127.0.0.1", port_), WS_START_FAILED);
  EXPECT_EQ(logged("Cannot listen on server socket: err=" + std::to_string(EADDRINUSE)), 1);
  vx_sys_reset();
  web_test::captured_log().clear();
  ASSERT_EQ(StartTinyWebServer("127.0.0.1", port_), 0);
  EXPECT_EQ(logged("Started Web server on 127.0.0.1:" + std::to_string(port_)), 1);
}

}  // namespace
