// Tests of the DNS fallback: the query text, the reply reader over a socket
// pair (kept, refused and cut replies), the lookup rules of the kept answer,
// and the start request's 30-minute rule and alternating flag. Connects of
// the query link are failed in the platform's syscall table, so nothing is
// dialled.
#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <sys/socket.h>
#include <unistd.h>

#include "core/net/ios.h"
#include "core/store/params.h"
#include "link/acm_connect.h"
#include "link/acm_module.h"
#include "link/dns_fallback.h"
#include "link/hq_conf.h"
#include "link/hq_net.h"
#include "link/test_hooks.h"
#include "platform/vx/vx.h"
#include "tests/core/config_fixture.h"

namespace {

// Drives the fallback DNS code one stage at a time: the request it builds, the reply it reads, the
// lookup in the kept answer and the start that opens a query link. Network ends are replaced by a
// capture hook, a socket pair, refused connects and a settable clock. The kept answer, the
// driver's setup and the hooks live outside the fixture object, so SetUp and TearDown reset them
// around each test; a test that installs a further hook has to remove it itself.
std::string g_sent;
int capture_transmit(NetHandle*, const void* bytes, int length) {
  g_sent.append(static_cast<const char*>(bytes), static_cast<std::size_t>(length));
  return 0;
}

// Shared by the tests and not reset between them, so tests move it by relative steps and don't
// rely on its start value.
std::int64_t g_now = 1700000000;
std::int64_t test_clock() { return g_now; }

class DnsFallback : public brv_test::ConfigTest {
 protected:
  void SetUp() override {
    ConfigTest::SetUp();
    restart();
    hq_dns_reset_cache();
    hq_conf_test_set_clock(test_clock);
    std::memset(modules_, 0, sizeof modules_);
    modules_[0].name = "8357:TEST";
    std::memset(static_cast<void*>(&link_), 0, sizeof link_);
    // Has to follow the memset, which would otherwise wipe the initialised record.
    ios_init(&link_.record, acm_ios_ready, acm_ios_control, nullptr);
    link_.net.modules = modules_;
    link_.net.link_type = HQ_LINK_DNS;
    link_.net.link_letter = 'N';
    g_sent.clear();
  }
  void TearDown() override {
    hq_dns_query_stop();
    hq_net_disconnect(&link_.net);
    // Still open only if reply() left the peer connected or returned early; 0 is a valid
    // descriptor, hence -1 for none.
    if (peer_ >= 0) close(peer_);
    hq_dns_reset_cache();
    hq_driver_info.setup = HqSetup{};
    link_test_set_transmit(nullptr);
    hq_conf_test_set_clock(nullptr);
    ConfigTest::TearDown();
  }
  // The reply arrives on a socket pair, then the peer closes (unless open).
  void reply(const std::string& text, bool close_after = true) {
    int sv[2];
    // A failed ASSERT leaves only this helper, so the calling test would carry on with its own
    // checks.
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
    // One thread sends the whole reply before reading any of it. If the text did not fit in the
    // socket's buffer, send would block forever.
    int big = 1 << 16;
    setsockopt(sv[1], SOL_SOCKET, SO_SNDBUF, &big, sizeof big);
    ASSERT_EQ(ios_register(&link_.record, sv[0], IOS_TYPE_STREAM), 1);
    peer_ = sv[1];
    ASSERT_EQ(send(peer_, text.data(), text.size(), MSG_NOSIGNAL), static_cast<ssize_t>(text.size()));
    if (close_after) {
      // Bytes already sent stay readable after the close; the reader gets them first and then sees
      // end of stream.
      close(peer_);
      peer_ = -1;
    }
    // The same state send_dns_query leaves behind, since this helper skips sending a query.
    link_.net.protocol = ACM_PROTO_DNS;
    // The cap of ten rounds turns a reader that never finishes into a failed check below instead
    // of a hang.
    for (int i = 0; i < 10 && link_.record.type != IOS_TYPE_NONE; ++i) {
      EXPECT_EQ(receive_dns_response(&link_.net), 0);
    }
    EXPECT_EQ(link_.record.type, IOS_TYPE_NONE) << "the reply ends the connection";
  }
  static void setup(const char* server, const char* proxy) {
    HqSetup& s = hq_driver_info.setup;
    std::snprintf(s.server, sizeof s.server, "%s", server);
    std::snprintf(s.proxy_address, sizeof s.proxy_address, "%s", proxy);
  }
  std::string lookup(const char* name, int size = 80, int* wildcard = nullptr, int* result = nullptr) {
    // The buffer starts uninitialised and is returned as a string, so the lookup must terminate it
    // even when it finds nothing. A size above 256 would overrun it.
    char out[256];
    const int r = hq_dns_lookup(name, out, size, wildcard);
    if (result != nullptr) *result = r;
    return out;
  }

  AcmModule modules_[1];
  AcmLink link_{};
  int peer_ = -1;
};

TEST_F(DnsFallback, QueryText) {
  link_test_set_transmit(capture_transmit);
  // The expected query shows the normalising: "Alpha.Example" is lowered to "alpha.example" and
  // "b_2.example" loses its underscore, giving "b2.example".
  std::snprintf(link_.net.server_name[0], 256, "Alpha.Example");
  std::snprintf(link_.net.server_name[1], 256, "b_2.example");
  char service[] = "127.0.0.53";
  link_.net.server_names[0] = service;
  ASSERT_EQ(send_dns_query(&link_.net), 0);
  EXPECT_EQ(g_sent,
            "GET /dns/cgi/q?q=alpha.example+b2.example HTTP/1.1\r\nHost: 127.0.0.53\r\n"
            "Connection: close\r\nX-Serial: 8357:TEST\r\n\r\n");
  EXPECT_EQ(link_.net.protocol, ACM_PROTO_DNS);
  // One name only, in the second slot: '=' before it.
  const char* names[2] = {"", "HQ2.test"};
  char out[HQ_DNS_REQUEST_MAX + 1];
  hq_dns_build_query(names, "s", "x", out, sizeof out);
  EXPECT_EQ(std::string(out).substr(0, 30), "GET /dns/cgi/q?q=hq2.test HTTP");
  // Never more than 1018 bytes.
  const std::string long_name(300, 'a');
  const std::string long_serial(1000, 's');
  const char* long_names[2] = {long_name.c_str(), long_name.c_str()};
  // The two names and the serial alone come to 300 + 300 + 1000 = 1600 characters, so the limit
  // must cut the request.
  EXPECT_EQ(hq_dns_build_query(long_names, "s", long_serial.c_str(), out, sizeof out),
            HQ_DNS_REQUEST_MAX);
}

TEST_F(DnsFallback, RepliesKeptAndDropped) {
  reply("HTTP/1.0 200 OK\r\nContent-Type: text/plain\r\n\r\n?hq1.test=127.0.0.2\n?hq2.test=*127.0.0.3\n");
  // Only the body counts: 20 bytes for the first line and 21 for the second, whose value has a
  // leading '*'. The lookup strips that star and reports it through wildcard.
  EXPECT_TRUE(any_line_holds("Got DNS response (41)"));
  int wildcard = -1;
  EXPECT_EQ(lookup("hq1.test", 80, &wildcard), "127.0.0.2");
  EXPECT_EQ(wildcard, 0);
  EXPECT_EQ(lookup("hq2.test", 80, &wildcard), "127.0.0.3");
  EXPECT_EQ(wildcard, 1);

  // Refused replies keep the older answer untouched.
  const char* const refused[] = {
      "HTTP/1.0 404 Not Found\r\n\r\n?hq1.test=10.0.0.1\n",
      "HTTQ/1.0 200 OK\r\n\r\n?hq1.test=10.0.0.1\n",
      "HTTP/1.0 200 OK\r\n\r\n",  // empty body
  };
  for (const char* r : refused) {
    reply(r);
    EXPECT_EQ(lookup("hq1.test"), "127.0.0.2") << r;
  }
  // The padding alone fills the receive buffer, so the blank line that ends the head can never fit
  // in it.
  std::string long_head = "HTTP/1.0 200 OK\r\nX-Pad: " + std::string(HQ_NET_RX_BUFFER, 'p') + "\r\n\r\n?hq1.test=10.0.0.1\n";
  reply(long_head);
  EXPECT_EQ(lookup("hq1.test"), "127.0.0.2") << "a head that does not fit is dropped";

  // A body longer than the area is kept cut, without waiting for the close.
  std::string body = "?hq1.test=10.0.0.9\n" + std::string(HQ_NET_RX_BUFFER, '#');
  reply("HTTP/1.1 200 OK\r\n\r\n" + body, false);
  EXPECT_TRUE(any_line_holds("Got DNS response (4188)"));
  EXPECT_EQ(lookup("hq1.test"), "10.0.0.9");
}

TEST_F(DnsFallback, LookupRules) {
  // The result is -1 with no answer held, 0 for a missing name or an empty value, and otherwise
  // the length of the text copied out.
  int result = 0;
  lookup("hq1.test", 80, nullptr, &result);
  EXPECT_EQ(result, -1) << "no answer held";
  const std::string value(100, 'a');
  // Each entry tests one parsing rule: a line without '?' is skipped, a value ends at a space or
  // line end, and "hq1.test.x" must not answer for "hq1.test".
  const std::string answer = "junk line\n?HQ1.Test=10.0.0.1 trailing\n?hq3.test=\n?hq1.test.x=9\n?big=" +
                             value + "\n?up=ABC-1.Example\r\n";
  hq_dns_query_callback(answer.data(), static_cast<int>(answer.size()));
  EXPECT_EQ(lookup("hq1.test", 80, nullptr, &result), "10.0.0.1");
  EXPECT_EQ(result, 8);
  // A Server setting with capitals finds its answer: the name is normalised.
  EXPECT_EQ(lookup("HQ1.TEST"), "10.0.0.1");
  EXPECT_EQ(lookup("up"), "abc-1.example");
  // A size of 80 leaves room for 79 characters and the terminator, so the 100-character value is
  // cut and the result is the cut length.
  EXPECT_EQ(lookup("big", 80, nullptr, &result), std::string(79, 'a'));
  EXPECT_EQ(result, 79);
  EXPECT_EQ(lookup("hq1", 80, nullptr, &result), "");
  EXPECT_EQ(result, 0) << "a prefix of a name is no match";
  EXPECT_EQ(lookup("hq3.test", 80, nullptr, &result), "");
  EXPECT_EQ(result, 0);
  hq_dns_reset_cache();
  lookup("hq1.test", 80, nullptr, &result);
  EXPECT_EQ(result, -1);
}

TEST_F(DnsFallback, StartKeepsAnAnswerForHalfAnHourAndFlipsTheFlag) {
  setup("hq1.test hq2.test", "");
  vx_sys_fail(VX_SYS_CONNECT, ECONNREFUSED, 0, -1);
  const int flag = hq_net_try_fallback_dns;
  hq_dns_query_start();
  EXPECT_EQ(hq_net_try_fallback_dns, !flag);
  NetHandle* q = hq_dns_query_link();
  ASSERT_NE(q, nullptr);
  EXPECT_EQ(q->link_type, HQ_LINK_DNS);
  EXPECT_EQ(q->link_letter, 'N');
  EXPECT_STREQ(q->server_name[0], "hq1.test");
  EXPECT_STREQ(q->server_name[1], "hq2.test");
  ASSERT_NE(q->server_names[0], nullptr);
  EXPECT_EQ(std::string(q->server_names[0]).substr(0, 9), "127.0.0.5");
  EXPECT_EQ(q->fallback_count, 1) << "no proxy: row 7 only";

  // An answer arrives; for 30 minutes a start sends nothing but flips the flag.
  hq_dns_query_callback("?hq1.test=127.0.0.2\n", 20);
  hq_dns_query_stop();
  EXPECT_EQ(hq_dns_query_link(), nullptr);
  // The limit is exclusive: one second short of it the answer still holds off a query, and at
  // exactly the limit the next start opens a link.
  g_now += HQ_DNS_ANSWER_SECONDS - 1;
  hq_dns_query_start();
  EXPECT_EQ(hq_net_try_fallback_dns, flag);
  EXPECT_EQ(hq_dns_query_link(), nullptr);
  g_now += 1;
  hq_dns_query_start();
  EXPECT_NE(hq_dns_query_link(), nullptr);

  // With a proxy configured, row 8 follows row 7.
  setup("hq1.test hq2.test", "127.0.0.5:8888");
  hq_dns_reset_cache();
  hq_dns_query_start();
  ASSERT_NE(hq_dns_query_link(), nullptr);
  EXPECT_EQ(hq_dns_query_link()->fallback_count, 2);
  EXPECT_EQ(hq_dns_query_link()->fallback[1], ACM_PROTO_DNS_PROXY);
  setup("", "");
  EXPECT_EQ(hq_acm_start_dns_query(hq_dns_query_link()), 8);
}

TEST_F(DnsFallback, ProxyMarksAreReadAsTheMainLinkReadsThem) {
  // "+host:port" is the proxy to go through, "-host:port" no proxy; neither
  // mark ever reaches a dial as part of a name.
  hq_net_test_set_resolver([](const char*, in_addr*) { return 0; });
  vx_sys_fail(VX_SYS_CONNECT, ECONNREFUSED, 0, -1);
  // The rows column is the expected number of fallback entries: 2 when a proxy is usable, 1 when
  // the setting rules it out.
  struct {
    const char* setting;
    int rows;
    const char* host;
  } const cases[] = {
      {"127.0.0.5:8888", 2, "127.0.0.5"},
      {"+127.0.0.5:8888", 2, "127.0.0.5"},
      {"^+127.0.0.5:8888", 2, "127.0.0.5"},
      {"-127.0.0.5:8888", 1, ""},
  };
  for (const auto& c : cases) {
    setup("hq1.test", c.setting);
    hq_dns_reset_cache();
    // Without this, the "try" line logged by an earlier proxy case would still be found in the
    // last case, which expects none.
    brv_test::captured_log().clear();
    hq_dns_query_start();
    NetHandle* q = hq_dns_query_link();
    ASSERT_NE(q, nullptr) << c.setting;
    EXPECT_EQ(q->fallback_count, c.rows) << c.setting;
    EXPECT_STREQ(q->proxy_host, c.host) << c.setting;
    // Because connects are refused at once, the start has already moved on to the proxy row and
    // logged it before returning.
    EXPECT_EQ(any_line_holds("try 127.0.0.5:8888"), c.rows == 2) << c.setting;
    EXPECT_FALSE(any_line_holds("Unknown Corrano server")) << c.setting;
    hq_dns_query_stop();
  }
  // TearDown does not reset this hook, so it is put back here to keep later tests from using the
  // stub.
  hq_net_test_set_resolver(nullptr);
}

}  // namespace
