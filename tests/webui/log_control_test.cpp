// The log page, the control endpoint, the status-icon text and the JSON
// status through whole requests: what they show, what changes state only
// with the verified nonce (and never for a foreign page), the clamps of the
// debug level and the access override, log text that cannot end the page's
// text block, and a status object that stays valid JSON whatever it holds.
#include <gtest/gtest.h>

#include <cstdarg>
#include <string>
#include <vector>

#include "agents/agent_status.h"
#include "core/brv_sdk.h"
#include "core/lib/kx_syslog.h"
#include "core/main_loop.h"
#include "core/store/params.h"
#include "core/status.h"
#include "core/test_hooks.h"
#include "tests/support/local_web_client.h"
#include "tests/webui/web_fixture.h"
#include "webui/cgi_log.h"
#include "webui/cgi_nonce.h"

namespace {

using web_test::Answer;
using web_test::parse_answer;

// Lines go into the real log (for the log views) and to the test's capture.
void log_both(int level, const char* format, va_list args) {
  va_list copy;
  va_copy(copy, args);
  logentry(level, format, args);
  brv_test::capture_log_entry(level, format, copy);
  va_end(copy);
}

// The status as the tray holds it: colour, code, argument.
int g_colour = STATUS_GREEN;
int g_code = STATUS_CONNECTED | STATUS_FORMAT_FLAG;
const char* g_argument = "hq.example.com";
int status_get(int* colour, int* code, char** argument) {
  *colour = g_colour;
  *code = g_code;
  *argument = const_cast<char*>(g_argument);
  return 0;
}

class LogControlTest : public web_test::WebTest {
 protected:
  void SetUp() override {
    WebTest::SetUp();
    ASSERT_EQ(brv_log_initialize(&api_, KX_LOG_DEFAULT_CAP), 0);
    api_.log.entry = log_both;
    logclear();
    api_.status.get = status_get;
    g_colour = STATUS_GREEN;
    g_code = STATUS_CONNECTED | STATUS_FORMAT_FLAG;
    g_argument = "hq.example.com";
    hq_driver_test_clear_flags();
    set_hq_status(-1, 0, 0);
  }
  void TearDown() override {
    logclear();
    set_hq_status(-1, 0, 0);
    WebTest::TearDown();
  }
  std::string nonce() const { return std::string("@@=") + CGI_nonce(); }
  static int signal_posted(int code) { return (hq_driver_test_flags() & (1u << code)) != 0 ? 1 : 0; }
  Answer post(const std::string& path, const std::string& body, const std::string& extra = "") {
    return parse_answer(forward("POST " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\nUser-Agent: t\r\n" + extra +
                                "Content-Type: application/x-www-form-urlencoded\r\nContent-Length: " +
                                std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body)
                            .bytes);
  }
  // One request over a local connection (where foreign pages are told apart).
  Answer local(const std::string& request) {
    EXPECT_TRUE(client_.connect());
    EXPECT_TRUE(client_.send(request.data(), request.size()));
    EXPECT_TRUE(client_.wait_closed());
    Answer a = parse_answer(client_.received());
    client_.close_client();
    return a;
  }
  brv_test::LocalWebClient client_;
};

TEST_F(LogControlTest, ControlQueryAndAccessOverride) {
  set_iparam(PARAM_ACCESS_LEVEL, 1);
  Answer q = get("/control?query=all");
  EXPECT_TRUE(web_test::has_line(q.headers, "Content-Type: text/plain; charset=ISO-8859-1"));
  EXPECT_EQ(q.body, "access=default\ndefault=hbonly\n");
  EXPECT_EQ(get("/control?query=ACCess").body, "access=default\n");
  EXPECT_EQ(get("/cgi-bin/cgi_control?query=def").body, "default=hbonly\n");
  EXPECT_EQ(get("/control?query=xyz").body, "");

  struct {
    const char* value;
    unsigned force;
  } rows[] = {{"ENABLE", 3}, {"hbrelay", 4}, {"dis", 1}, {"hbo", 2}, {"xyz", 0}, {"en", 0}, {"default", 0}};
  for (const auto& r : rows) {
    set_iparam(PARAM_FORCE_ACCESS, 1);
    hq_driver_test_clear_flags();
    EXPECT_EQ(get(std::string("/control?access=") + r.value + "&" + nonce()).status, "HTTP/1.1 200 OK");
    EXPECT_EQ(get_iparam(PARAM_FORCE_ACCESS), r.force) << r.value;
    EXPECT_EQ(signal_posted(22), 1) << r.value;
  }
  EXPECT_EQ(get("/control?query=acc").body, "access=default\n");
  // Not kept in the configuration file.
  EXPECT_EQ(brv_test::read_file(dir_.file("brv.txt")).find("ForceAccess"), std::string::npos);

  // Stored values outside their ranges are answered at the nearest end.
  (void)set_param(PARAM_FORCE_ACCESS, "12");
  (void)set_param(PARAM_ACCESS_LEVEL, "7");
  EXPECT_EQ(get("/control?query=all").body, "access=hbrelay\ndefault=hbrelay\n");
}

TEST_F(LogControlTest, StateChangesNeedTheNonce) {
  set_iparam(PARAM_FORCE_ACCESS, 0);
  KX_debug_level = 0;
  KX_syslog(KX_LOG_INFO, "a line to keep");
  const std::string wrong = "@@=0123456789abcdef0123456789abcdef";
  for (const std::string& extra : {std::string(""), "&" + wrong}) {
    hq_driver_test_clear_flags();
    web_test::captured_log().clear();
    get("/control?access=enable" + extra);
    get("/cgi-bin/cgi_log?debug=100" + extra);
    Answer shown = get("/log?action=Clear" + extra);
    EXPECT_EQ(get_iparam(PARAM_FORCE_ACCESS), 0u) << extra;
    EXPECT_EQ(signal_posted(22), 0) << extra;
    EXPECT_EQ(KX_debug_level.load(), 0) << extra;
    // Clear refused: the log is shown instead.
    EXPECT_NE(shown.body.find("a line to keep"), std::string::npos) << extra;
    EXPECT_EQ(logged("without required nonce (var: access); possible CSRF attack!"), 1) << extra;
    EXPECT_EQ(logged("without required nonce (var: debug)"), 1) << extra;
    EXPECT_EQ(logged("without required nonce (var: action)"), 1) << extra;
  }
  // A POST with the nonce in its body is taken.
  EXPECT_EQ(post("/control", "access=enable&" + nonce()).status, "HTTP/1.1 200 OK");
  EXPECT_EQ(get_iparam(PARAM_FORCE_ACCESS), 3u);
  set_iparam(PARAM_FORCE_ACCESS, 0);

  // From a foreign page the nonce does not help (local connections).
  for (const char* header : {"Origin: http://evil.example\r\n", "Referer: http://evil.example/x\r\n",
                             "Sec-Fetch-Site: cross-site\r\n"}) {
    web_test::captured_log().clear();
    for (const std::string path : {"/control?access=enable&", "/log?debug=100&", "/log?action=Clear&"}) {
      Answer a = local("GET " + path + nonce() + " HTTP/1.1\r\nHost: 127.0.0.1\r\n" + header +
                       "Connection: close\r\n\r\n");
      EXPECT_EQ(a.status, "HTTP/1.1 200 OK") << path << header;
    }
    EXPECT_EQ(get_iparam(PARAM_FORCE_ACCESS), 0u) << header;
    EXPECT_EQ(KX_debug_level.load(), 0) << header;
    EXPECT_NE(get("/log?log=sys").body.find("a line to keep"), std::string::npos) << header;
    EXPECT_EQ(logged("access: request from a foreign page refused"), 1) << header;
  }
  // The same request without the foreign header is taken.
  local("GET /control?access=enable&" + nonce() + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n");
  EXPECT_EQ(get_iparam(PARAM_FORCE_ACCESS), 3u);
}

TEST_F(LogControlTest, DebugLevelIsClamped) {
  struct {
    const char* value;
    int level;
  } rows[] = {{"7", 7}, {"100", 100}, {"101", 100}, {"99999999999999999999", 100}, {"-5", 0},
              {"-99999999999999999999", 0}, {"abc", 0}, {"42x", 42}};
  for (const auto& r : rows) {
    KX_debug_level = 3;
    Answer a = get(std::string("/log?debug=") + r.value + "&" + nonce());
    EXPECT_EQ(KX_debug_level.load(), r.level) << r.value;
    EXPECT_EQ(logged("Debug level => " + std::to_string(r.level)), 1) << r.value;
    EXPECT_EQ(a.body.find("(Log Displayed)"), std::string::npos) << r.value;
    web_test::captured_log().clear();
  }
  KX_debug_level = 0;
}

TEST_F(LogControlTest, LogPageShowsEntriesAsText) {
  for (int i = 0; i < 4; ++i) KX_syslog(KX_LOG_WARN, "the same line");
  KX_syslog(KX_LOG_ERROR, "Chat[x]: </XMP><script>alert(1)</script> &#65; </xmp/>");
  KX_syslog(KX_LOG_DEBUG, "a debug line");
  // The page's line end behind this text would complete the end tag.
  KX_syslog(KX_LOG_ERROR, "cut </XMP");
  Answer a = get("/log?log=sys");
  ASSERT_EQ(a.status, "HTTP/1.1 200 OK");
  const std::string& page = a.body;
  EXPECT_NE(page.find("<body class=\"xmp\" onload=\"_onLoadHandler();\"><pre><xmp id=\"xmp_text\">"),
            std::string::npos);
  EXPECT_NE(page.find("window.scrollBy(0,10000000);"), std::string::npos);
  EXPECT_NE(page.find(" warn: the same line [4 times]\n"), std::string::npos) << page;
  EXPECT_EQ(page.find("a debug line"), std::string::npos);
  // Nothing in the text ends the block; the reference is resolved outside it.
  EXPECT_NE(page.find(" error: Chat[x]: </xmp>&lt;<xmp>/XMP><script>alert(1)</script> </xmp>&#65;<xmp> "
                      "</xmp>&lt;<xmp>/xmp/>\n"),
            std::string::npos)
      << page;
  EXPECT_NE(page.find(" error: cut </xmp>&lt;<xmp>/XMP\n"), std::string::npos);
  const std::size_t end = page.find(" info: (Log Displayed)</xmp></pre></body></html>");
  EXPECT_NE(end, std::string::npos);
  EXPECT_EQ(page.find("</xmp></pre>"), end + std::string(" info: (Log Displayed)").size());

  EXPECT_NE(get("/log?log=debug").body.find(" debug: a debug line\n"), std::string::npos);

  // Plain text through the API: the same lines unescaped.
  Answer raw = get("/api/log");
  EXPECT_TRUE(web_test::has_line(raw.headers, "Content-Type: text/plain; charset=ISO-8859-1"));
  EXPECT_NE(raw.body.find(" error: Chat[x]: </XMP><script>alert(1)</script> &#65; </xmp/>\n"), std::string::npos);
  EXPECT_NE(raw.body.find(" warn: the same line [4 times]\n"), std::string::npos);
  EXPECT_EQ(raw.body.substr(raw.body.size() - 17), " (Log Displayed)\n");

  // Clearing with the nonce empties it.
  EXPECT_EQ(get("/log?action=Clear&" + nonce()).body.find("the same line"), std::string::npos);
  const std::string after = get("/api/log").body;
  EXPECT_EQ(after.find("the same line"), std::string::npos) << after;
  EXPECT_EQ(after.find("Chat[x]"), std::string::npos);
}

TEST_F(LogControlTest, IconText) {
  // The lines after the status are the agents' tray text, whatever it holds.
  char tray[2048];
  (void)ACM_tray_status(tray, static_cast<int>(sizeof tray));
  ASSERT_NE(tray[0], '\0');
  Answer a = get("/icon");
  EXPECT_TRUE(web_test::has_line(a.headers, "Content-Type: text/plain; charset=ISO-8859-1"));
  EXPECT_EQ(a.body, std::string("GREEN\nConnected to hq.example.com\n") + tray + "\n");
  g_colour = 9;
  g_code = STATUS_NOT_CONNECTED;
  EXPECT_EQ(get("/icon").body, std::string("RED\nNot connected\n") + tray + "\n");
}

TEST_F(LogControlTest, JsonStatusLanguagesAndAttachment) {
  (void)set_param(PARAM_REVISION, "9.6 &#8364;");
  struct {
    const char* query;
    const char* header;
    const char* status;
  } rows[] = {
      {"?lang=de", "", nullptr},
      {"", "Accept-Language: fr,de;q=0.5\r\n", nullptr},
      {"?lang=xx", "", "Connected to hq.example.com"},
      {"", "Accept-Language: fr-FR, de\r\n", "Connected to hq.example.com"},
      {"?lang=raw", "", nullptr},
  };
  for (const auto& r : rows) {
    Answer a = get(std::string("/api/status") + r.query, r.header);
    EXPECT_TRUE(web_test::has_line(a.headers, "Content-Type: application/json; charset=UTF-8")) << r.query;
    std::string expected_status;
    if (r.status != nullptr) {
      expected_status = r.status;
    } else {
      char buffer[256];
      const char* language = r.query[0] != '\0' ? r.query + 6 : "fr";
      expected_status = brv_sdk_get_text(buffer, sizeof buffer, language, g_code, g_argument);
    }
    EXPECT_EQ(a.body, "{\n  \"color\": \"green\",\n  \"status\": \"" + expected_status +
                          "\",\n  \"version\": \"9.6 \xE2\x82\xAC\",\n  \"attach\": \"n/a\"\n}\n")
        << r.query << r.header;
  }
  EXPECT_NE(get("/api/status?lang=de").body.find("Verbunden"), std::string::npos);

  struct {
    char connection;
    char reason;
    char approval;
    const char* attach;
  } states[] = {{'+', 0, '+', "yes"}, {'+', 0, '-', "no"}, {'+', 0, '!', "n/a"},
                {'-', 'D', 0, "deleted"}, {'-', 'j', 0, "disabled"}, {'-', 'x', 0, "n/a"}};
  for (const auto& s : states) {
    set_hq_status(-1, 0, 0);
    init_hq_status("192.0.2.1", 443, "TLS");
    set_hq_status(2, s.connection, s.reason);
    if (s.approval != 0) set_hq_status(4, s.approval, 0);
    EXPECT_STREQ(hq_attach_state(), s.attach) << s.attach;
  }
}

TEST_F(LogControlTest, JsonStatusStaysValidWhateverItHolds) {
  // Quote, backslash, controls, a stray byte, a cut sequence, an overlong
  // form and a surrogate, then a well-formed character.
  g_argument = "q\"b\\s\x01\n\xff\xc3(\xe0\x80\xaf\xed\xa0\x80ok\xe2\x82\xac";
  (void)set_param(PARAM_REVISION, "r\"1");
  const std::string body = get("/api/status").body;
  EXPECT_NE(body.find("\"status\": \"Connected to q\\\"b\\\\s\\u0001\\u000a\\ufffd\\ufffd(\\ufffd\\ufffd\\ufffd"
                     "\\ufffd\\ufffd\\ufffdok\xe2\x82\xac\""),
            std::string::npos)
      << body;
  EXPECT_NE(body.find("\"version\": \"r\\\"1\""), std::string::npos);
}

}  // namespace
