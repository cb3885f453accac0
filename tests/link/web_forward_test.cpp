// The "http" session service of the master module on a link in the
// operational state: the server's open, input and close messages go through
// the dispatcher into the web server, and what the appliance sends is opened
// as the server would open it. Chunking, the 20 sessions, the access bit, and
// the one-owner rule for giving a connection back to the web server's pool.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "core/approval.h"
#include "core/lib/brv_lib.h"
#include "core/store/config_file.h"
#include "core/lib/host_api.h"
#include "core/net/ios.h"
#include "core/store/params.h"
#include "core/store/test_hooks.h"
#include "crypto/hq_crypto.h"
#include "link/acm_connect.h"
#include "link/acm_message.h"
#include "link/acm_module.h"
#include "link/acm_operational.h"
#include "link/hq_net.h"
#include "link/master_module.h"
#include "link/test_hooks.h"
#include "link/web_forward.h"
#include "platform/vx/vx.h"
#include "tests/crypto/tls_test_util.h"
#include "tests/link/link_messages.h"
#include "tests/support/test_support.h"
#include "webui/http_server.h"
#include "webui/test_hooks.h"

namespace {

using link_messages::Bytes;

const std::uint8_t kKey[16] = {9, 8, 7, 6, 5, 4, 3, 2, 1, 0, 1, 2, 3, 4, 5, 6};

// A message of the server to the master module.
Bytes msg(std::uint8_t op, std::uint16_t channel, const std::string& payload = "",
          std::uint8_t status = 0) {
  return link_messages::msg(op, status, 0, 0, channel, Bytes(payload.begin(), payload.end()));
}

// One message the appliance sent, as the server reads it.
struct Sent {
  std::uint8_t opcode;
  std::uint8_t status;
  std::uint16_t channel;
  std::string payload;
};

class ForwardTest : public ::testing::Test {
 protected:
  void SetUp() override {
    vx_sys_reset();
    KX_params_test_reset();
    std::memset(&api_, 0, sizeof api_);
    brv_lib_set_config_path(dir_.path().c_str(), ".", 0);
    ASSERT_EQ(brv_config_initialize(&api_.config), 0);
    KX_brv_api = &api_;
    ASSERT_EQ(KX_init_config(nullptr), 0);
    link_messages::start_operational(&link_, &ctx_, &peer_, kKey);
    master_ = hq_acm_attach_module(0x9002, 229, "master", &hv_conf_api, &hv_ui_api, &net(), nullptr);
    ASSERT_NE(master_, nullptr);
    ASSERT_EQ(master_->index, 0);
    int max = 0;
    ASSERT_EQ(hv_ui_initialize(master_, &max), 0);
    EXPECT_EQ(max, 20);
    hq_access = HQ_ACCESS_TVX;
  }
  void TearDown() override {
    hv_ui_terminate(master_);
    StopTinyWebServer();
    IoSocketReset();
    std::memset(acm_module_table, 0, sizeof acm_module_table);
    hq_access = 0;
    KX_params_test_reset();
    brv_config_destroy(&api_.config);
    KX_brv_api = nullptr;
    vx_sys_reset();
  }
  NetHandle& net() { return link_.net; }

  int receive(Bytes m) { return link_messages::deliver(&net(), std::move(m)); }
  std::vector<Sent> sent() {
    int failed = 0;
    std::vector<Sent> out;
    for (const Bytes& m : link_messages::open_records(&peer_, tx_.records(), &failed)) {
      const auto* h = reinterpret_cast<const AcmMessageHeader*>(m.data());
      out.push_back({h->opcode, h->status, acm_channel(h),
                     std::string(m.begin() + ACM_HEADER_SIZE, m.end())});
    }
    EXPECT_EQ(failed, 0) << "records that did not open";
    return out;
  }
  // Opens "http" on the channel; the open answer's status.
  int open(std::uint16_t channel, const std::string& service = "http") {
    EXPECT_EQ(receive(msg(ACM_OP_OPEN, channel, std::string(1, static_cast<char>(service.size())) + service)), 0);
    std::vector<Sent> s = sent();
    EXPECT_EQ(s.size(), 1u);
    if (s.empty()) return -1;
    EXPECT_EQ(s[0].opcode, ACM_OP_OPEN);
    EXPECT_EQ(s[0].channel, channel);
    return s[0].status;
  }
  int session_of(std::uint16_t channel) { return hq_acm_channel_session(master_, channel); }
  // The body bytes and whether a close came, for one channel.
  std::string data_on(const std::vector<Sent>& s, std::uint16_t channel, bool* closed,
                      std::vector<std::size_t>* pieces = nullptr) {
    std::string bytes;
    *closed = false;
    for (const Sent& m : s) {
      if (m.channel != channel) continue;
      if (m.opcode == ACM_OP_DATA) {
        EXPECT_FALSE(*closed) << "data after the close";
        bytes += m.payload;
        if (pieces != nullptr) pieces->push_back(m.payload.size());
      } else if (m.opcode == ACM_OP_CLOSE) {
        *closed = true;
      }
    }
    return bytes;
  }

  brv_test::TempDir dir_;
  HostApi api_{};
  AcmLink link_{};
  hq_crypto_context ctx_{};
  hq_crypto_context peer_{};
  AcmModule* master_ = nullptr;
  tls_test::TransmitCapture tx_;
};

TEST_F(ForwardTest, PageFetchedThroughTheServerInChunksThenClosed) {
  ASSERT_EQ(open(0x0105), 0);
  const int session = session_of(0x0105);
  EXPECT_EQ(session, 19);  // last in, first out: record 19 heads the free list
  EXPECT_EQ(receive(msg(ACM_OP_DATA, 0x0105, "GET / HTTP/1.1\r\n")), 0);
  EXPECT_TRUE(sent().empty());
  EXPECT_EQ(receive(msg(ACM_OP_DATA, 0x0105, "Host: hq1.test\r\nConnection: close\r\n\r\n")), 0);
  bool closed = false;
  std::vector<std::size_t> pieces;
  const std::string answer = data_on(sent(), 0x0105, &closed, &pieces);
  EXPECT_EQ(answer.rfind("HTTP/1.1 200 OK\r\n", 0), 0u) << answer.substr(0, 200);
  EXPECT_NE(answer.find("<html"), std::string::npos);
  EXPECT_TRUE(closed);
  for (std::size_t n : pieces) EXPECT_LE(n, 4096u);
  // The stream's end freed the channel and the record: the next open gets it.
  EXPECT_EQ(master_->channels[session], 0);
  EXPECT_EQ(hv_ui_test_connection(session), nullptr);
  ASSERT_EQ(open(0x0206), 0);
  EXPECT_EQ(session_of(0x0206), session);
}

TEST_F(ForwardTest, AnswerBytesGoOutIn4096ByteChunksInOrder) {
  ASSERT_EQ(open(0x0107), 0);
  const int session = session_of(0x0107);
  WebConnection* c = hv_ui_test_connection(session);
  ASSERT_NE(c, nullptr);
  std::string big(10000, '\0');
  for (std::size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>('a' + i % 26);
  EXPECT_EQ(web_server_tvx_forward_data(c->session, big.data(), static_cast<int>(big.size())), 0);
  bool closed = false;
  std::vector<std::size_t> pieces;
  EXPECT_EQ(data_on(sent(), 0x0107, &closed, &pieces), big);
  EXPECT_EQ(pieces, (std::vector<std::size_t>{4096, 4096, 1808}));
  EXPECT_FALSE(closed);
  // A negative length sends nothing; a failed delivery stops the answer.
  EXPECT_EQ(web_server_tvx_forward_data(c->session, big.data(), -1), 0);
  EXPECT_TRUE(sent().empty());
  tx_.fail_with(1);
  EXPECT_EQ(web_server_tvx_forward_data(c->session, big.data(), 9000), 1);
  EXPECT_EQ(tx_.records().size(), 1u);
  tx_.records().clear();
  tx_.fail_with(0);
  // A handle that is not a session is refused.
  char stranger = 0;
  EXPECT_EQ(web_server_tvx_forward_data(&stranger, "x", 1), 1);
  EXPECT_TRUE(sent().empty());
}

TEST_F(ForwardTest, TwentySessionsThenBusyAndOneCloseMakesRoom) {
  std::vector<int> numbers;
  for (int i = 0; i < 20; ++i) {
    const auto ch = static_cast<std::uint16_t>(0x0300 + i);
    ASSERT_EQ(open(ch), 0) << i;
    numbers.push_back(session_of(ch));
  }
  EXPECT_EQ(numbers.front(), 19);
  EXPECT_EQ(numbers.back(), 0);
  EXPECT_EQ(open(0x0340), 2);  // busy
  EXPECT_EQ(session_of(0x0340), -1);
  // The server closes one; the next open gets the number just freed.
  const int pooled = web_server_test_pool_count();
  EXPECT_EQ(receive(msg(ACM_OP_CLOSE, 0x0307)), 0);
  EXPECT_TRUE(sent().empty());
  EXPECT_EQ(web_server_test_pool_count(), pooled + 1);
  ASSERT_EQ(open(0x0341), 0);
  EXPECT_EQ(session_of(0x0341), numbers[7]);
  // No two sessions share a connection.
  std::vector<WebConnection*> seen;
  for (int s = 0; s < 20; ++s) {
    WebConnection* c = hv_ui_test_connection(s);
    ASSERT_NE(c, nullptr) << s;
    for (WebConnection* o : seen) EXPECT_NE(o, c);
    seen.push_back(c);
  }
}

TEST_F(ForwardTest, RefusedWithoutTheAccessBitOrForAnotherService) {
  EXPECT_EQ(open(0x0401, "ftp"), 1);
  EXPECT_EQ(open(0x0402, "HTTP"), 1);
  hq_access = HQ_ACCESS_FULL | HQ_ACCESS_RELAYS;
  EXPECT_EQ(open(0x0403), 1);
  // None of the refusals took a record: all 20 are still there.
  hq_access = HQ_ACCESS_TVX;
  for (int i = 0; i < 20; ++i) ASSERT_EQ(open(static_cast<std::uint16_t>(0x0500 + i)), 0) << i;
  // Numeric mode never opens a forwarded session.
  int session = 0;
  int flags = 0;
  EXPECT_EQ(hv_ui_open(master_, 2, 80, &session, &flags), 4);
}

TEST_F(ForwardTest, ServiceListAndAccountFollowTheAccessBit) {
  ServiceInfoField f[9];
  for (auto& x : f) x = {"junk", 4};
  EXPECT_EQ(hv_ui_get_service_info(master_, 0, f, 0), 0);
  EXPECT_EQ(std::string(f[0].text, static_cast<std::size_t>(f[0].length)), "http");
  for (int i = 1; i < 9; ++i) EXPECT_EQ(f[i].length, 0) << i;
  for (int index : {1, 4}) EXPECT_EQ(hv_ui_get_service_info(master_, index, f, 0), 12);
  EXPECT_EQ(hv_ui_get_service_info(master_, 5, f, 0), 4);
  int flag = 0, l1 = 9, l2 = 9;
  char t1[256] = "x", t2[128] = "y";
  EXPECT_EQ(hv_ui_get_user_account(master_, 2, &flag, t1, &l1, t2, &l2, 0), 0);
  EXPECT_EQ(flag, 1);
  EXPECT_EQ(l1 + l2, 0);
  EXPECT_STREQ(t1, "");
  hq_access = 0;
  EXPECT_EQ(hv_ui_get_service_info(master_, 0, f, 0), 4);
  EXPECT_EQ(hv_ui_get_user_account(master_, 2, &flag, t1, &l1, t2, &l2, 0), 4);
}

// Exactly one side gives the connection back to the pool: the web server when
// it ends the stream, this module when the server closes the session.
TEST_F(ForwardTest, EachConnectionGoesBackToThePoolOnce) {
  const std::string keep = "GET /robots.txt HTTP/1.1\r\nHost: x\r\n\r\n";
  const std::string last = "GET /robots.txt HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n";
  ASSERT_EQ(open(0x0601), 0);
  WebConnection* c = hv_ui_test_connection(session_of(0x0601));
  ASSERT_NE(c, nullptr);
  // Keep-alive: the connection stays bound; the next request is parsed in it.
  EXPECT_EQ(receive(msg(ACM_OP_DATA, 0x0601, keep)), 0);
  bool closed = false;
  EXPECT_NE(data_on(sent(), 0x0601, &closed).find("Disallow: /"), std::string::npos);
  EXPECT_FALSE(closed);
  EXPECT_EQ(hv_ui_test_connection(session_of(0x0601)), c);
  EXPECT_FALSE(web_server_test_in_pool(c));
  // Without keep-alive the web server ends the stream and pools it itself.
  EXPECT_EQ(receive(msg(ACM_OP_DATA, 0x0601, last)), 0);
  EXPECT_NE(data_on(sent(), 0x0601, &closed).find("Disallow: /"), std::string::npos);
  EXPECT_TRUE(closed);
  EXPECT_TRUE(web_server_test_in_pool(c));
  const int pooled = web_server_test_pool_count();
  // The next open gets a pooled connection that no other session holds.
  ASSERT_EQ(open(0x0602), 0);
  EXPECT_EQ(hv_ui_test_connection(session_of(0x0602)), c);
  EXPECT_EQ(web_server_test_pool_count(), pooled - 1);
  // A close from the server while a keep-alive connection is bound hands it
  // back once; a second close of the same channel is an unknown channel.
  EXPECT_EQ(receive(msg(ACM_OP_DATA, 0x0602, keep)), 0);
  (void)sent();
  EXPECT_EQ(receive(msg(ACM_OP_CLOSE, 0x0602)), 0);
  EXPECT_TRUE(sent().empty());
  EXPECT_TRUE(web_server_test_in_pool(c));
  EXPECT_EQ(web_server_test_pool_count(), pooled);
  EXPECT_EQ(receive(msg(ACM_OP_CLOSE, 0x0602)), 0);
  EXPECT_EQ(sent().size(), 1u);  // the close notice of an unknown channel
  EXPECT_EQ(web_server_test_pool_count(), pooled);
  // Closing a free record directly changes nothing either.
  hv_ui_close(master_, 19);
  hv_ui_close(master_, 20);
  hv_ui_close(master_, -1);
  EXPECT_EQ(web_server_test_pool_count(), pooled);
}

TEST_F(ForwardTest, TerminateAndANewStartHandEveryOpenConnectionBack) {
  for (int i = 0; i < 3; ++i) ASSERT_EQ(open(static_cast<std::uint16_t>(0x0700 + i)), 0);
  const int pooled = web_server_test_pool_count();
  hv_ui_terminate(master_);
  EXPECT_EQ(web_server_test_pool_count(), pooled + 3);
  for (int s = 0; s < 20; ++s) EXPECT_EQ(hv_ui_test_connection(s), nullptr);
  // Input for a number out of range, or a free record, reaches nothing.
  EXPECT_EQ(hv_ui_send_input(master_, 20, "x", 1), 4);
  EXPECT_EQ(hv_ui_send_input(master_, 3, "x", 1), 0);
  EXPECT_TRUE(sent().empty());
  // A new connection of the link starts the table again: connections still
  // bound from the last one go back to the pool too.
  for (int i = 0; i < 2; ++i) ASSERT_EQ(open(static_cast<std::uint16_t>(0x0800 + i)), 0);
  const int before = web_server_test_pool_count();
  int max = 0;
  EXPECT_EQ(hv_ui_initialize(master_, &max), 0);
  EXPECT_EQ(web_server_test_pool_count(), before + 2);
  for (int s = 0; s < 20; ++s) EXPECT_EQ(hv_ui_test_connection(s), nullptr);
}

}  // namespace
