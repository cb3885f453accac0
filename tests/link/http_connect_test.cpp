// Tests of the HTTP exchanges in front of the TLS hello, on a socket pair whose
// other end plays the server or the proxy: the exact upgrade request and its
// answer in pieces or with a wrong byte; the CONNECT request; proxy replies
// split over several reads, led by the end of an old chunked body, with
// folded, too many or no header lines, chunked and counted 407 bodies; the
// refusals; the next request on the same connection or on a new one; and the
// request builders and header lookups.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <netinet/in.h>
#include <string>
#include <sys/socket.h>
#include <unistd.h>
#include <vector>

#include "core/lib/host_api.h"
#include "core/net/ios.h"
#include "core/lib/kx_alloc.h"
#include "crypto/hq_acm_tls.h"
#include "crypto/hq_crypto.h"
#include "link/acm_connect.h"
#include "link/acm_handshake.h"
#include "link/hq_net.h"
#include "link/http_connect.h"
#include "link/proxy_auth.h"
#include "link/test_hooks.h"

namespace {

std::vector<std::string>* g_lines = nullptr;

void capture(int level, const char* format, va_list args) {
  char text[1024];
  std::vsnprintf(text, sizeof text, format, args);
  if (g_lines != nullptr) g_lines->push_back(std::to_string(level) + " " + text);
}

// What the auth hook saw, and what it answers.
struct AuthSeen {
  int calls = 0;
  int last_step = 0;
  int keep_alive = -1;
  std::vector<std::string> lines;
  std::vector<std::string> challenges;
};
AuthSeen g_auth;
int g_auth_step = WPX_STEP_BASIC;

int fake_auth(NetHandle* link, const ProxyReply& reply, char* out, int size) {
  ++g_auth.calls;
  g_auth.last_step = reply.last_step;
  g_auth.keep_alive = reply.keep_alive;
  g_auth.lines.clear();
  g_auth.challenges.clear();
  for (int i = 0; i < reply.line_count; ++i) g_auth.lines.emplace_back(reply.lines[i]);
  EXPECT_EQ(reply.lines[reply.line_count], nullptr);
  for (int i = 0; i < reply.challenge_count; ++i) g_auth.challenges.emplace_back(reply.challenges[i]);
  if (g_auth_step == 0) return 0;
  // A link with an account of its own gets a value of its own.
  if (link->proxy_user[0] != '\0') {
    std::snprintf(out, static_cast<std::size_t>(size), "Basic %s", link->proxy_user);
  } else {
    std::snprintf(out, static_cast<std::size_t>(size), "Basic dXNlcjpzZWNyZXQ=");
  }
  return g_auth_step;
}

const char kConnect[] =
    "CONNECT hq1.test:443 HTTP/1.0\r\nHost: hq1.test:443\r\nProxy-Connection: Keep-Alive\r\n"
    "Pragma: no-cache\r\nContent-Length: 0\r\n\r\n";
const char kConnectAuth[] =
    "CONNECT hq1.test:443 HTTP/1.0\r\nHost: hq1.test:443\r\nProxy-Connection: Keep-Alive\r\n"
    "Pragma: no-cache\r\nContent-Length: 0\r\nProxy-Authorization: Basic dXNlcjpzZWNyZXQ=\r\n\r\n";
const char kUpgrade[] =
    "OPTIONS * HTTP/1.1\r\nHost: corrano\r\nUpgrade: TLS/1.0\r\nConnection: Upgrade\r\n\r\n";
const std::string kUpgradeAnswer =
    "HTTP/1.1 101 Switching Protocols\r\nUpgrade: TLS/1.0, HTTP/1.1\r\nConnection: Upgrade\r\n\r\n";

class HttpConnectTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::memset(&api_, 0, sizeof api_);
    api_.log.entry = capture;
    saved_api_ = KX_brv_api;
    KX_brv_api = &api_;
    g_lines = &lines_;
    g_auth = AuthSeen{};
    g_auth_step = WPX_STEP_BASIC;
    wpx_test_set_auth(fake_auth);
    proxy_auth_accepted();  // no refusal left by another test
    std::memset(static_cast<void*>(&link_), 0, sizeof link_);
    ios_init(&link_.record, acm_ios_ready, nullptr, nullptr);
    link_.record.fd = -1;
    NetHandle* n = &link_.net;
    n->cipher = hq_encr_context_new();
    ASSERT_NE(n->cipher, nullptr);
    n->link_type = HQ_LINK_ATTEMPT;  // failures stop at _tls_failure
    n->automatic = 1;
    std::snprintf(n->server_name[0], sizeof n->server_name[0], "hq1.test");
    n->server_names[0] = n->server_name[0];
    n->server_count = 1;
    std::snprintf(n->proxy_host, sizeof n->proxy_host, "127.0.0.1");
    n->proxy_port = 3128;
    n->protocol = ACM_PROTO_TLS_PROXY;
    connect_pair();
  }
  void TearDown() override {
    hq_tls_stop_handshake(&link_.net.tls, 0);
    ios_close(&link_.record);
    if (peer_ >= 0) close(peer_);
    hq_encr_context_free(link_.net.cipher);
    wpx_test_set_auth(nullptr);
    proxy_auth_accepted();
    g_lines = nullptr;
    KX_brv_api = saved_api_;
    if (listener_ >= 0) close(listener_);
  }
  void connect_pair() {
    ios_close(&link_.record);
    hq_tls_stop_handshake(&link_.net.tls, 0);
    int fds[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
    fcntl(fds[1], F_SETFL, O_NONBLOCK);
    ASSERT_EQ(ios_register(&link_.record, fds[0], IOS_TYPE_STREAM), 1);
    if (peer_ >= 0) close(peer_);
    peer_ = fds[1];
  }
  // The peer's side.
  void say(const std::string& bytes) {
    ASSERT_EQ(write(peer_, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
  }
  std::string heard() {
    std::string all;
    char buf[8192];
    for (int i = 0; i < 100; ++i) {
      const ssize_t n = read(peer_, buf, sizeof buf);
      if (n <= 0) break;
      all.append(buf, static_cast<std::size_t>(n));
    }
    return all;
  }
  int reply() { return receive_wpx_connect_ack(&link_.net, link_.net.rx_buffer); }
  int upgrade_reply() { return receive_http_upgrade_ack(&link_.net, link_.net.rx_buffer); }
  bool logged(const std::string& text) const {
    for (const auto& l : lines_) {
      if (l.find(text) != std::string::npos) return true;
    }
    return false;
  }
  // A listener on an ephemeral loopback port as the link's proxy, and the
  // link made one that is not a multi-connect attempt: a new connection to
  // the proxy goes there.
  void proxy_listens() {
    listener_ = socket(AF_INET, SOCK_STREAM, 0);
    ASSERT_GE(listener_, 0);
    sockaddr_in sin{};
    sin.sin_family = AF_INET;
    sin.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(bind(listener_, reinterpret_cast<sockaddr*>(&sin), sizeof sin), 0);
    ASSERT_EQ(listen(listener_, 4), 0);
    socklen_t len = sizeof sin;
    ASSERT_EQ(getsockname(listener_, reinterpret_cast<sockaddr*>(&sin), &len), 0);
    link_.net.proxy_port = ntohs(sin.sin_port);
    link_.net.automatic = 0;
    link_.net.link_type = HQ_LINK_SECONDARY;
  }
  // Whether a new connection to the proxy came (without waiting).
  bool proxy_accepted_one() {
    fcntl(listener_, F_SETFL, O_NONBLOCK);
    const int c = accept(listener_, nullptr, nullptr);
    if (c < 0) return false;
    close(c);
    return true;
  }
  // The scheme word of every Proxy-Authorization in the requests heard.
  std::vector<std::string> schemes_heard() {
    std::vector<std::string> out;
    const std::string all = heard();
    const std::string key = "Proxy-Authorization: ";
    for (std::size_t at = all.find(key); at != std::string::npos; at = all.find(key, at + 1)) {
      const std::size_t from = at + key.size();
      out.push_back(all.substr(from, all.find(' ', from) - from));
    }
    return out;
  }
  // The proxy step as sent first.
  void sent_plain_connect() {
    ASSERT_EQ(send_wpx_connect(&link_.net, nullptr, WPX_STEP_PLAIN), 0);
    ASSERT_EQ(heard(), kConnect);
    ASSERT_EQ(link_.net.state, WPX_STEP_PLAIN);
  }

  HostApi api_{};
  HostApi* saved_api_ = nullptr;
  std::vector<std::string> lines_;
  AcmLink link_{};
  int peer_ = -1;
  int listener_ = -1;
};

bool is_client_hello(const std::string& bytes) {
  return bytes.size() > 5 && bytes[0] == 0x16 && bytes[1] == 0x03 && bytes[5] == 0x01;
}

TEST_F(HttpConnectTest, UpgradeRequestAndAnswerInPieces) {
  link_.net.protocol = ACM_PROTO_TLS_HTTP;
  ASSERT_EQ(send_http_upgrade(&link_.net), 0);
  EXPECT_EQ(heard(), kUpgrade);
  EXPECT_EQ(link_.net.state, ACM_STATE_HTTP_UPGRADE);
  EXPECT_EQ(link_.net.response_timer, 60);
  // Three pieces, each read at its own readiness; only the last sends the hello.
  const std::size_t cut[] = {0, 10, 50, kUpgradeAnswer.size()};
  for (int i = 0; i < 3; ++i) {
    say(kUpgradeAnswer.substr(cut[i], cut[i + 1] - cut[i]));
    ASSERT_EQ(upgrade_reply(), 0) << i;
    if (i < 2) {
      EXPECT_EQ(link_.net.state, ACM_STATE_HTTP_UPGRADE) << i;
      EXPECT_EQ(heard(), "") << i;
    }
  }
  EXPECT_EQ(link_.net.state, ACM_STATE_TLS_HANDSHAKE);
  EXPECT_TRUE(is_client_hello(heard()));
}

TEST_F(HttpConnectTest, UpgradeAnswerThatDiffersOrEndsEarlyFails) {
  struct Case {
    std::string answer;
    bool close;
  };
  std::string wrong_last = kUpgradeAnswer;
  wrong_last.back() = 'X';
  std::string wrong_first = kUpgradeAnswer;
  wrong_first[0] = 'h';
  const Case cases[] = {{wrong_last, false}, {wrong_first, false},
                        {kUpgradeAnswer.substr(0, 84), true},
                        {"HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n", false}};
  for (const Case& c : cases) {
    lines_.clear();
    connect_pair();
    ASSERT_EQ(send_http_upgrade(&link_.net), 0);
    (void)heard();
    say(c.answer);
    if (c.close) {
      EXPECT_EQ(upgrade_reply(), 0);  // the bytes so far match
      shutdown(peer_, SHUT_WR);
    }
    EXPECT_EQ(upgrade_reply(), 1) << c.answer;
    EXPECT_TRUE(logged("4 HTTP upgrade failed! Remote server is most likely not a Corrano"))
        << c.answer;
    EXPECT_EQ(heard(), "") << "no hello after a failed upgrade";
  }
}

TEST_F(HttpConnectTest, ConnectRequestAndAuthorizedRequest) {
  sent_plain_connect();
  EXPECT_EQ(link_.net.response_timer, 60);
  lines_.clear();
  ASSERT_EQ(send_wpx_connect(&link_.net, "Basic dXNlcjpzZWNyZXQ=", WPX_STEP_BASIC), 0);
  EXPECT_EQ(heard(), kConnectAuth);
  EXPECT_EQ(link_.net.state, WPX_STEP_BASIC);
  EXPECT_TRUE(logged("7 Proxy Auth(8): Basic"));
  EXPECT_FALSE(logged("dXNlcjpzZWNyZXQ=")) << "the value is never logged";
  // Row 5 asks for port 80.
  link_.net.protocol = ACM_PROTO_TLS_HTTP_PROXY;
  ASSERT_EQ(send_wpx_connect(&link_.net, nullptr, WPX_STEP_PLAIN), 0);
  EXPECT_EQ(heard().substr(0, 30), "CONNECT hq1.test:80 HTTP/1.0\r\n");
}

TEST_F(HttpConnectTest, SuccessInPiecesLeadsToTheRowsFirstMessage) {
  sent_plain_connect();
  say("HTTP/1.0 200 Conn");
  EXPECT_EQ(reply(), 0);
  EXPECT_EQ(link_.net.state, WPX_STEP_PLAIN);
  say("ection established\r\nProxy-agent: x\r\n");
  EXPECT_EQ(reply(), 0);
  EXPECT_EQ(link_.net.state, WPX_STEP_PLAIN);
  say("\r\n");
  EXPECT_EQ(reply(), 0);
  EXPECT_EQ(link_.net.state, ACM_STATE_TLS_HANDSHAKE);
  EXPECT_TRUE(is_client_hello(heard()));
  EXPECT_TRUE(logged("6 Connected to hq1.test via proxy 127.0.0.1:3128 (TLS via WEBPROXY)"));

  // Through a proxy to port 80, the upgrade request follows the 200.
  connect_pair();
  link_.net.protocol = ACM_PROTO_TLS_HTTP_PROXY;
  ASSERT_EQ(send_wpx_connect(&link_.net, nullptr, WPX_STEP_PLAIN), 0);
  (void)heard();
  say("HTTP/1.1 200 OK\r\n\r\n");
  EXPECT_EQ(reply(), 0);
  EXPECT_EQ(heard(), kUpgrade);
  EXPECT_EQ(link_.net.state, ACM_STATE_HTTP_UPGRADE);
}

TEST_F(HttpConnectTest, RefusalsAndBadReplies) {
  struct Case {
    std::string reply;
    bool close;
    int step;
    const char* line;
  };
  std::string many = "HTTP/1.1 407 Proxy Authentication Required\r\n";
  for (int i = 0; i < 33; ++i) many += "X-Line-" + std::to_string(i) + ": v\r\n";
  many += "\r\n";
  const Case cases[] = {
      {"HTTP/1.0 403 Filtered\r\nContent-Length: 0\r\n\r\n", false, WPX_STEP_PLAIN,
       "6 Rejected by proxy, reason: 403"},
      {"HTTP/1.1 502 Bad Gateway\r\n\r\n", false, WPX_STEP_PLAIN, "Rejected by proxy, reason: 502"},
      {"HTTP/1.1 407 again\r\n\r\n", false, WPX_STEP_BASIC, "6 Proxy Authorization Failed"},
      {many, false, WPX_STEP_PLAIN, "Bad proxy response"},
      {"HTTP/1.1 407 none\r\n\r\n", false, WPX_STEP_PLAIN, "Bad proxy response"},
      {"SSH-2.0-x\r\n\r\n", false, WPX_STEP_PLAIN, "Bad proxy response"},
      {"HTTP/1.1    \r\n\r\n", false, WPX_STEP_PLAIN, "Bad proxy response"},
      {"HTTP/1.1 abc\r\n\r\n", false, WPX_STEP_PLAIN, "Bad proxy response"},
      // A chunk-size line of 17 bytes with its line end: one too many.
      {"HTTP/1.1 407 x\r\nTransfer-Encoding: chunked\r\n\r\n000000000000005\r\nhello\r\n0\r\n\r\n",
       false, WPX_STEP_PLAIN, "Bad proxy response"},
      {"HTTP/1.1 407 x\r\nProxy-Auth", true, WPX_STEP_PLAIN, "Bad proxy response"},
      {std::string(4096, 'a'), false, WPX_STEP_PLAIN, "Bad proxy response"},
  };
  for (const Case& c : cases) {
    lines_.clear();
    g_auth = AuthSeen{};
    connect_pair();
    if (c.step == WPX_STEP_BASIC) {
      ASSERT_EQ(send_wpx_connect(&link_.net, "Basic eA==", WPX_STEP_BASIC), 0);
    } else {
      ASSERT_EQ(send_wpx_connect(&link_.net, nullptr, WPX_STEP_PLAIN), 0);
    }
    (void)heard();
    say(c.reply);
    if (c.close) shutdown(peer_, SHUT_WR);
    EXPECT_EQ(reply(), 1) << c.reply.substr(0, 40);
    EXPECT_TRUE(logged(c.line)) << c.reply.substr(0, 40);
    EXPECT_EQ(heard(), "") << c.reply.substr(0, 40);
    EXPECT_EQ(g_auth.calls, 0) << c.reply.substr(0, 40);
  }
}

TEST_F(HttpConnectTest, ProxyAuthRepliesOnTheSameConnection) {
  // Each 407 whose body is whole (or absent) is answered on the same
  // connection; the hook sees every header line, folded ones joined.
  struct Case {
    std::vector<std::string> pieces;
    std::vector<std::string> lines;
    std::vector<std::string> challenges;
  };
  const Case cases[] = {
      {{"HTTP/1.1 407 Proxy Authentication Required\r\nProxy-Authenticate: Basic realm=\"a\"\r\n"
        "Proxy-Authenticate: NTLM\r\nProxy-Connection: keep-alive\r\nContent-Length: 10\r\n\r\n"
        "0123456789"},
       {"Proxy-Authenticate: Basic realm=\"a\"", "Proxy-Authenticate: NTLM",
        "Proxy-Connection: keep-alive", "Content-Length: 10"},
       {"Basic realm=\"a\"", "NTLM"}},
      // Split at every awkward place; the body arrives last.
      {{"HTTP/1.1 40", "7 x\r\nProxy-Authenticate: Digest realm=\"r\",\r\n",
        " nonce=\"n\"\r\nContent-Length: 4\r", "\n\r\n", "ab", "cd"},
       {"Proxy-Authenticate: Digest realm=\"r\",   nonce=\"n\"", "Content-Length: 4"},
       {"Digest realm=\"r\",   nonce=\"n\""}},
      // A chunked body whose chunks all came with the header.
      {{"HTTP/1.1 407 x\r\nTransfer-Encoding: chunked\r\nProxy-Authenticate: Basic\r\n\r\n"
        "5\r\nhello\r\nA;ext=1\r\n0123456789\r\n0\r\n\r\n"},
       {"Transfer-Encoding: chunked", "Proxy-Authenticate: Basic"},
       {"Basic"}},
      // A chunk-size line of 16 bytes with its line end, and trailer lines.
      {{"HTTP/1.1 407 x\r\nTransfer-Encoding: chunked\r\n\r\n00000000000005\r\nhello\r\n"
        "0\r\nX-Checksum: 1\r\nX-More: 2\r\n\r\n"},
       {"Transfer-Encoding: chunked"},
       {}},
      // Chunks in pieces.
      {{"HTTP/1.1 407 x\r\nTransfer-Encoding: chunked\r\n\r\n3\r", "\nabc\r\n", "0\r\n", "\r\n"},
       {"Transfer-Encoding: chunked"},
       {}},
      // The end of the chunked body of the reply before is dropped.
      {{"0\r\n\r\nHTTP/1.1 407 x\r\nProxy-Authenticate: Basic\r\nContent-Length: 0\r\n\r\n"},
       {"Proxy-Authenticate: Basic", "Content-Length: 0"},
       {"Basic"}},
  };
  for (const Case& c : cases) {
    g_auth = AuthSeen{};
    connect_pair();
    sent_plain_connect();
    for (std::size_t i = 0; i < c.pieces.size(); ++i) {
      say(c.pieces[i]);
      ASSERT_EQ(reply(), 0) << c.pieces[0] << " piece " << i;
      if (i + 1 < c.pieces.size()) {
        EXPECT_EQ(g_auth.calls, 0) << c.pieces[0] << " piece " << i;
      }
    }
    EXPECT_EQ(g_auth.calls, 1) << c.pieces[0];
    EXPECT_EQ(g_auth.last_step, WPX_STEP_PLAIN);
    EXPECT_EQ(g_auth.keep_alive, 1) << c.pieces[0];
    EXPECT_EQ(g_auth.lines, c.lines) << c.pieces[0];
    EXPECT_EQ(g_auth.challenges, c.challenges) << c.pieces[0];
    EXPECT_EQ(heard(), kConnectAuth) << c.pieces[0];
    EXPECT_EQ(link_.net.state, WPX_STEP_BASIC);
  }
}

TEST_F(HttpConnectTest, FoldedLinesCountOnceAndThirtyTwoFit) {
  std::string r = "HTTP/1.1 407 x\r\n";
  for (int i = 0; i < 32; ++i) r += "X-" + std::to_string(i) + ": a\r\n\tb\r\n";
  r += "Content-Length: 0\r\n\r\n";
  sent_plain_connect();
  say(r);
  // 33 lines with the content length: too many, however they are folded.
  EXPECT_EQ(reply(), 1);
  EXPECT_TRUE(logged("Bad proxy response"));

  connect_pair();
  sent_plain_connect();
  r = "HTTP/1.1 407 x\r\n";
  for (int i = 0; i < 31; ++i) r += "X-" + std::to_string(i) + ": a\r\n b\r\n";
  r += "Content-Length: 0\r\n\r\n";
  say(r);
  EXPECT_EQ(reply(), 0);
  ASSERT_EQ(g_auth.lines.size(), 32u);
  EXPECT_EQ(g_auth.lines[0], "X-0: a   b");
}

TEST_F(HttpConnectTest, NoSchemeEndsTheAttempt) {
  g_auth_step = 0;
  const char* r = "HTTP/1.1 407 x\r\nProxy-Authenticate: Kerberos\r\nContent-Length: 0\r\n\r\n";
  sent_plain_connect();
  say(r);
  EXPECT_EQ(reply(), 1);
  EXPECT_TRUE(logged("Proxy authentication required"));
  connect_pair();
  std::snprintf(link_.net.proxy_user, sizeof link_.net.proxy_user, "user");
  sent_plain_connect();
  lines_.clear();
  say(r);
  EXPECT_EQ(reply(), 1);
  EXPECT_TRUE(logged("Proxy Authorization failed"));
  EXPECT_EQ(heard(), "");
}

TEST_F(HttpConnectTest, CloseAnswersOnANewConnection) {
  // A link that is not a multi-connect attempt connects to the proxy again
  // and sends the next request there.
  proxy_listens();

  sent_plain_connect();
  say("HTTP/1.0 407 x\r\nProxy-Authenticate: Basic\r\nProxy-Connection: close\r\n"
      "Content-Length: 500\r\n\r\n");
  EXPECT_EQ(reply(), 0);
  EXPECT_EQ(g_auth.keep_alive, 0);
  EXPECT_EQ(heard(), "") << "nothing more on the old connection";
  const int accepted = accept(listener_, nullptr, nullptr);
  ASSERT_GE(accepted, 0);
  timeval tv{5, 0};
  setsockopt(accepted, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  char buf[1024];
  const ssize_t n = read(accepted, buf, sizeof buf);
  ASSERT_GT(n, 0);
  EXPECT_EQ(std::string(buf, static_cast<std::size_t>(n)), kConnectAuth);
  EXPECT_EQ(link_.net.state, WPX_STEP_BASIC);
  close(accepted);
}

TEST_F(HttpConnectTest, AValueSurvivesOtherLinksServedDuringTheReconnect) {
  // While the link connects to the proxy again, the multiplexer serves the
  // other sockets: here another link whose proxy asks for authentication
  // too. Each request carries its own link's value.
  proxy_listens();
  std::snprintf(link_.net.proxy_user, sizeof link_.net.proxy_user, "a-value");
  AcmLink other{};
  ios_init(&other.record, acm_ios_ready, nullptr, nullptr);
  other.record.fd = -1;
  NetHandle* b = &other.net;
  b->link_type = HQ_LINK_SECONDARY;
  b->link_letter = 'B';
  std::snprintf(b->server_name[0], sizeof b->server_name[0], "hq1.test");
  b->server_names[0] = b->server_name[0];
  b->server_count = 1;
  b->protocol = ACM_PROTO_TLS_PROXY;
  b->state = WPX_STEP_PLAIN;
  std::snprintf(b->proxy_user, sizeof b->proxy_user, "b-value");
  int fds[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
  fcntl(fds[1], F_SETFL, O_NONBLOCK);
  ASSERT_EQ(ios_register(&other.record, fds[0], IOS_TYPE_STREAM), 1);
  const std::string ask = "HTTP/1.1 407 x\r\nProxy-Authenticate: Basic\r\nContent-Length: 0\r\n\r\n";
  ASSERT_EQ(write(fds[1], ask.data(), ask.size()), static_cast<ssize_t>(ask.size()));

  sent_plain_connect();
  say("HTTP/1.0 407 x\r\nProxy-Authenticate: Basic\r\nProxy-Connection: close\r\n\r\n");
  EXPECT_EQ(reply(), 0);
  for (int i = 0; i < 100 && g_auth.calls < 2; ++i) IoSocketPoll(10000, nullptr);
  EXPECT_EQ(g_auth.calls, 2) << "the other link was answered";
  char buf[1024];
  const ssize_t got_b = read(fds[1], buf, sizeof buf);
  ASSERT_GT(got_b, 0);
  const std::string to_b(buf, static_cast<std::size_t>(got_b));
  EXPECT_NE(to_b.find("Proxy-Authorization: Basic b-value\r\n"), std::string::npos) << to_b;
  const int accepted = accept(listener_, nullptr, nullptr);
  ASSERT_GE(accepted, 0);
  timeval tv{5, 0};
  setsockopt(accepted, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  const ssize_t got_a = read(accepted, buf, sizeof buf);
  ASSERT_GT(got_a, 0);
  const std::string to_a(buf, static_cast<std::size_t>(got_a));
  EXPECT_NE(to_a.find("Proxy-Authorization: Basic a-value\r\n"), std::string::npos) << to_a;
  close(accepted);
  ios_close(&other.record);
  close(fds[1]);
}

TEST_F(HttpConnectTest, BodiesLongerThanTheAreaAreSkippedAcrossReads) {
  // The body of a 407 goes on past the 4096-byte area and arrives in pieces:
  // it is skipped as it comes, and the next request goes on the same
  // connection (an NTLM exchange is bound to it) once the body is over.
  const std::string head = "HTTP/1.1 407 x\r\nProxy-Authenticate: NTLM\r\n";
  std::string chunked = "1000\r\n" + std::string(4096, 'x') + "\r\nFA0;x=1\r\n" +
                        std::string(4000, 'y') + "\r\n0\r\n\r\n";
  struct Case {
    std::string reply;
    std::size_t first;  // bytes in the first piece; the rest in pieces of 1500
  };
  const Case cases[] = {
      {head + "Content-Length: 10000\r\n\r\n" + std::string(10000, 'b'), head.size() + 1100},
      {head + "Transfer-Encoding: chunked\r\n\r\n" + chunked, head.size() + 40},
      {head + "Transfer-Encoding: chunked\r\n\r\n" + chunked, 4096},
  };
  proxy_listens();
  for (const Case& c : cases) {
    g_auth = AuthSeen{};
    connect_pair();
    sent_plain_connect();
    std::vector<std::string> pieces{c.reply.substr(0, c.first)};
    for (std::size_t at = c.first; at < c.reply.size(); at += 1500) {
      pieces.push_back(c.reply.substr(at, 1500));
    }
    for (std::size_t i = 0; i < pieces.size(); ++i) {
      say(pieces[i]);
      ASSERT_EQ(reply(), 0) << c.first << " piece " << i;
      if (i + 1 < pieces.size()) {
        ASSERT_EQ(g_auth.calls, 0) << c.first << " piece " << i;
        ASSERT_EQ(heard(), "") << c.first << " piece " << i;
      }
    }
    EXPECT_EQ(g_auth.calls, 1) << c.first;
    EXPECT_EQ(g_auth.keep_alive, 1) << c.first;
    EXPECT_EQ(g_auth.challenges, std::vector<std::string>{"NTLM"}) << c.first;
    EXPECT_EQ(heard(), kConnectAuth) << c.first;
    EXPECT_FALSE(proxy_accepted_one()) << "no new connection to the proxy: " << c.first;
  }
  // A counted body cut short by the proxy is answered on a new connection.
  g_auth = AuthSeen{};
  connect_pair();
  sent_plain_connect();
  say(head + "Content-Length: 10000\r\n\r\n" + std::string(5000, 'b'));
  ASSERT_EQ(reply(), 0);
  shutdown(peer_, SHUT_WR);
  EXPECT_EQ(reply(), 0);
  EXPECT_EQ(g_auth.keep_alive, 0);
  EXPECT_TRUE(proxy_accepted_one());
}

TEST_F(HttpConnectTest, RoundsOfOneAttemptAreBounded) {
  // A proxy that answers every request with another 407 is answered once per
  // step at most, then the attempt ends.
  g_auth_step = WPX_STEP_DIGEST;  // the hook would answer the same step for ever
  sent_plain_connect();
  const std::string again =
      "HTTP/1.1 407 x\r\nProxy-Authenticate: Digest realm=r\r\nContent-Length: 0\r\n\r\n";
  int answered = 0;
  int result = 0;
  for (int i = 0; i < 50 && result == 0; ++i) {
    say(again);
    result = reply();
    if (result == 0 && heard() == kConnectAuth) ++answered;
  }
  EXPECT_EQ(answered, WPX_MAX_AUTH_ROUNDS);
  EXPECT_EQ(result, 1);
  EXPECT_TRUE(logged("Proxy Authorization failed"));

  // With the real schemes: a bare "NTLM" after each negotiate moves on to
  // version 1, then to Basic, whose refusal ends the attempt.
  wpx_test_set_auth(nullptr);
  std::snprintf(link_.net.proxy_user, sizeof link_.net.proxy_user, "DOM\\user");
  std::snprintf(link_.net.proxy_password, sizeof link_.net.proxy_password, "secret");
  connect_pair();
  sent_plain_connect();
  const std::string bare = "HTTP/1.1 407 x\r\nProxy-Authenticate: NTLM\r\n"
                           "Proxy-Authenticate: Basic realm=\"r\"\r\nContent-Length: 0\r\n\r\n";
  std::vector<std::string> schemes;
  std::vector<int> steps;
  result = 0;
  for (int i = 0; i < 50 && result == 0; ++i) {
    say(bare);
    result = reply();
    for (const std::string& w : schemes_heard()) schemes.push_back(w);
    if (result == 0) steps.push_back(link_.net.state);
  }
  EXPECT_EQ(schemes, (std::vector<std::string>{"NTLM", "NTLM", "Basic"}));
  EXPECT_EQ(steps,
            (std::vector<int>{WPX_STEP_NTLM2_NEGOTIATE, WPX_STEP_NTLM1_NEGOTIATE, WPX_STEP_BASIC}));
  EXPECT_EQ(result, 1);
  EXPECT_TRUE(logged("Proxy Authorization Failed"));
}

TEST_F(HttpConnectTest, ARefusedAccountIsNotSentAgainInTheSameStart) {
  // Refused after Basic, or with 401 after any credentials: later attempts of
  // the same start send the account nowhere, and the main loop is told to wait.
  std::snprintf(link_.net.proxy_user, sizeof link_.net.proxy_user, "user");
  const std::string ask = "HTTP/1.1 407 x\r\nProxy-Authenticate: Basic\r\nContent-Length: 0\r\n\r\n";
  for (const char* refusal : {"HTTP/1.1 407 x\r\nContent-Length: 0\r\n\r\n",
                              "HTTP/1.1 401 Unauthorized\r\nContent-Length: 0\r\n\r\n"}) {
    proxy_auth_new_start();
    EXPECT_EQ(proxy_auth_refusal_wait(), 0u) << refusal;
    connect_pair();
    sent_plain_connect();
    say(ask);
    ASSERT_EQ(reply(), 0) << refusal;
    EXPECT_EQ(schemes_heard(), std::vector<std::string>{"Basic"}) << refusal;
    say(refusal);
    EXPECT_EQ(reply(), 1) << refusal;
    EXPECT_GE(proxy_auth_refusal_wait(), PROXY_REFUSED_FIRST_WAIT) << refusal;
    EXPECT_TRUE(logged("refused the account user")) << refusal;
    // The next attempt of this start: its 407 is not answered.
    connect_pair();
    sent_plain_connect();
    say(ask);
    EXPECT_EQ(reply(), 1) << refusal;
    EXPECT_EQ(heard(), "") << refusal;
  }
  // A refusal before any credentials went out is none; nor is one of a link
  // without an account.
  proxy_auth_accepted();
  proxy_auth_new_start();
  connect_pair();
  sent_plain_connect();
  say("HTTP/1.1 401 Unauthorized\r\n\r\n");
  EXPECT_EQ(reply(), 1);
  link_.net.proxy_user[0] = '\0';
  connect_pair();
  ASSERT_EQ(send_wpx_connect(&link_.net, "Basic eA==", WPX_STEP_BASIC), 0);
  (void)heard();
  say("HTTP/1.1 407 x\r\n\r\n");
  EXPECT_EQ(reply(), 1);
  EXPECT_EQ(proxy_auth_refusal_wait(), 0u);
}

TEST(HttpConnectText, BuildersAndLookups) {
  char buf[16];
  char* end = buf + sizeof buf;
  char* p = wpx_put_header_quoted(buf, end, "r=", "a\"b\\c");
  EXPECT_EQ(std::string(buf, p), "r=\"a\\\"b\\\\c\"");
  // The closing quote always fits: the text stops 3 bytes before the end.
  p = wpx_put_header_quoted(buf, end, "n=", "0123456789abcdef");
  EXPECT_EQ(std::string(buf, p), "n=\"0123456789\"");
  EXPECT_EQ(p, end - 2);
  p = wpx_put_string(buf, buf + 4, "abcdef");
  EXPECT_EQ(std::string(buf, p), "abcd");
  p = wpx_put_header(buf, end, "Name: ", nullptr);
  EXPECT_EQ(std::string(buf, p), "Name: ");

  EXPECT_EQ(streq_icase("Content-LENGTH: 5", "content-length: "), -1);
  EXPECT_EQ(streq_icase("Keep-Alive", "keep-alive"), 1);
  EXPECT_EQ(streq_icase("Keep", "keep-alive"), 0);
  EXPECT_EQ(streq_icase("close\r", "close "), 1);
  EXPECT_EQ(streq_icase("Content-Type: x", "content-length: "), 0);

  const char* lines[] = {"Via: 1.1 p", "CONNECTION:\t  close", "Connection: keep-alive", nullptr};
  EXPECT_STREQ(lookup_header(lines, "connection: "), "close");
  EXPECT_EQ(lookup_header(lines, "proxy-connection: "), nullptr);
  const char* names[] = {"realm", "nonce", "", "qop"};
  const char* values[] = {"r", "n", "x", "auth"};
  EXPECT_STREQ(lookup_value(names, values, "nonce"), "n");
  EXPECT_STREQ(lookup_value(names, values, "non"), "n");  // a longer name matches too
  EXPECT_EQ(lookup_value(names, values, "qop"), nullptr);  // past the first empty name
}

}  // namespace
