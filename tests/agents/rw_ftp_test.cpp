// Tests of the FTP control-line rewriter: a table of lines through the
// dynamic relays' rewriter, each fed whole, byte by byte and split at every
// offset (the output and the listener and announcement calls must not depend
// on the split); the number, port and length boundaries; pass-through at 2048
// bytes without a line feed, on an unknown own address and on no memory;
// passwords never in the log; the line builder's room; the one-shot data
// listener's peer rule and the data-port request payload.
#include "agents/rw_ftp.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <vector>

#include "core/lib/host_api.h"
#include "core/lib/kx_alloc.h"
#include "core/lib/test_hooks.h"
#include "tests/support/test_support.h"

namespace {

using brv_test::captured_log;

// inet_addr gives the address in network byte order, the same form as sin_addr.s_addr, so the
// tests compare these values with request fields without converting either side.
std::uint32_t ip(const char* text) { return inet_addr(text); }

// A connected loopback TCP pair: the rewriter learns its own address from the
// client end (127.0.0.1).
struct LoopbackPair {
  // -1 marks a descriptor that was not opened. The destructor closes only values of 0 and up, so a
  // pair that was set up halfway is still released.
  int listener = -1, client = -1, server = -1;
  LoopbackPair() {
    int port = 0;
    listener = brv_test::listen_loopback(&port);
    client = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    sa.sin_port = htons(static_cast<std::uint16_t>(port));
    // One thread can do both steps, because the kernel completes the connection against the listen
    // queue before accept is called. If connect fails, accept is skipped, since it would block for
    // ever, and server stays -1.
    if (::connect(client, reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0)
      server = ::accept(listener, nullptr, nullptr);
  }
  ~LoopbackPair() {
    for (int fd : {listener, client, server}) {
      if (fd >= 0) ::close(fd);
    }
  }
};

// The relay side of the rewriter: records what went where.
struct FakeRelay {
  // The index is the direction constant itself, and one test reads the opposite side as 1 -
  // direction, so the two constants have to be 0 and 1.
  std::string out[2];  // by direction
  std::vector<FtpDataListenerRequest> listeners;
  std::vector<std::uint16_t> announced;
  std::vector<FtpLineKind> announced_kinds;
  // The port that open_listener hands back. 0 stands for a listener that could not be made.
  std::uint16_t listener_port = 40000;
  // A nonzero value here makes to_device return that same value and record nothing, so a test can
  // follow one particular code through the rewriter. fail_announce does the same for announce.
  int fail_device = 0;
  int fail_announce = 0;
};

// The relay pointer is the one given to ftp_rewriter_init. The fault check comes before the
// append, so a refused write leaves no trace in out.
int to_device(void* relay, const char* data, std::size_t length) {
  auto* r = static_cast<FakeRelay*>(relay);
  if (r->fail_device) return r->fail_device;
  r->out[FTP_TOWARD_DEVICE].append(data, length);
  return 0;
}
int to_remote(void* relay, const char* data, std::size_t length) {
  static_cast<FakeRelay*>(relay)->out[FTP_FROM_DEVICE].append(data, length);
  return 0;
}
// Stores a copy of the request, so a test can still inspect it after the rewriter that built it
// has been freed.
std::uint16_t open_listener(void* relay, const FtpDataListenerRequest& request) {
  auto* r = static_cast<FakeRelay*>(relay);
  r->listeners.push_back(request);
  return r->listener_port;
}
// A refused announcement is not recorded. The port and the kind are pushed together, so both
// vectors keep the same length and the same index names one announcement.
int announce(void* relay, std::uint16_t port, FtpLineKind kind) {
  auto* r = static_cast<FakeRelay*>(relay);
  if (r->fail_announce) return r->fail_announce;
  r->announced.push_back(port);
  r->announced_kinds.push_back(kind);
  return 0;
}

// Shared by all rewriters in these tests. That works because the callbacks keep no state of their
// own and reach their FakeRelay only through the pointer passed to them.
constexpr FtpRelayOps kOps = {
    .to_device = to_device,
    .to_remote = to_remote,
    .open_data_listener = open_listener,
    .data_port_announced = announce,
};

// The peer that an opened data listener must be limited to. kExternal below is the address that
// lines coming from the device must carry after the rewrite.
const std::uint32_t kDevice = ip("127.0.0.21");
const std::uint32_t kExternal = ip("127.0.0.22");

// Gives each test a capturing log and a loopback pair, and fails a test that ends with more or
// fewer live allocations than it started with. Each FtpRewriter therefore has to be freed before
// its test returns.
class FtpRewriterTest : public ::testing::Test {
 protected:
  void SetUp() override {
    brv_test::use_capturing_host(&api_);
    baseline_ = KX_alloc_test_live_blocks();
  }
  void TearDown() override {
    // Disarms the allocation fault, so one armed by a test cannot reach the next test.
    KX_alloc_test_fail_nth(0, false);
    EXPECT_EQ(KX_alloc_test_live_blocks(), baseline_);
    // The debug level and the API pointer are globals. api_ is a member of this fixture and is
    // destroyed after TearDown, so the pointer must not outlive it.
    KX_debug_level = 0;
    KX_brv_api = nullptr;
  }

  // Feeds the pieces of one direction through a fresh rewriter.
  static FakeRelay run(int fd, int direction, const std::vector<std::string>& pieces, bool listeners,
                       std::uint32_t external, bool debug = false, int* result = nullptr) {
    // The rewriter keeps a pointer to this local relay, so it is freed before the relay is
    // returned. What the caller gets is plain recorded data with no tie to the rewriter.
    FakeRelay relay;
    FtpRewriter rw;
    ftp_rewriter_init(&rw, &kOps, &relay, fd, kDevice, external, listeners, debug);
    int r = 0;
    for (const std::string& p : pieces) {
      r = ftp_handler(&rw, p.data(), p.size(), direction == FTP_TOWARD_DEVICE);
      // Stops at the first nonzero result, so the code stored in result belongs to the piece that
      // failed and later pieces are not fed.
      if (r != 0) break;
    }
    if (result != nullptr) *result = r;
    // Also needed when the input ends in the middle of a line: the held part may own memory, which
    // TearDown would count as a leak.
    ftp_rewriter_free(&rw);
    return relay;
  }

  // Every split of the input: whole, byte by byte, and in two at each offset.
  static std::vector<std::vector<std::string>> splits(const std::string& input) {
    // An input of n bytes gives n + 1 ways to feed it. The 19-byte line "PORT 10,0,0,5,4,1\r\n"
    // gives 20: once whole, once byte by byte, and 18 cuts in two.
    std::vector<std::vector<std::string>> all{{input}};
    std::vector<std::string> bytes;
    for (char c : input) bytes.emplace_back(1, c);
    all.push_back(bytes);
    // Offsets run from 1 to size - 1, so neither piece is ever empty.
    for (std::size_t i = 1; i < input.size(); ++i) all.push_back({input.substr(0, i), input.substr(i)});
    return all;
  }

  HostApi api_{};
  std::size_t baseline_ = 0;
  // Built before SetUp and closed after TearDown. Its client end is the descriptor from which the
  // rewriter reads its own address.
  LoopbackPair pair_;
};

// One row: a stream fed in one direction and what must come out of it. Ports in PORT and 227 lines
// are two numbers, high byte first: 195,80 is 195 * 256 + 80 = 50000, and 4,1 is 1025.
struct LineCase {
  const char* name;
  int direction;
  bool listeners;
  bool external;  // the relay has an external device address
  std::string input;
  // What comes out in the fed direction. The other direction must stay empty in all rows.
  std::string expected;
  int listeners_opened;
  // Compared with the last announcement only. The row with two 227 lines announces 21 and then 22,
  // and expects 22.
  int announced_port;  // -1: none
};

// The appliance's own device-side address is 127.0.0.1 (the loopback pair);
// a new listener gets port 40000 = 156,64.
const LineCase kLines[] = {
    {"port_toward_device_gets_listener", FTP_TOWARD_DEVICE, true, true, "PORT 10,0,0,5,4,1\r\n",
     "PORT 127,0,0,1,156,64\r\n", 1, -1},
    {"port_lower_case", FTP_TOWARD_DEVICE, true, true, "port 10,0,0,5,4,1\r\n", "PORT 127,0,0,1,156,64\r\n", 1, -1},
    {"port_without_listener_keeps_port", FTP_TOWARD_DEVICE, false, true, "PORT 10,0,0,5,4,1\r\n",
     "PORT 127,0,0,1,4,1\r\n", 0, -1},
    {"port_bare_line_feed", FTP_TOWARD_DEVICE, false, true, "PORT 10,0,0,5,4,1\n", "PORT 127,0,0,1,4,1\r\n", 0, -1},
    {"pasv_from_device", FTP_FROM_DEVICE, false, true, "227 Entering Passive Mode (192,168,1,10,195,80).\r\n",
     "227 Entering Passive Mode (127,0,0,22,195,80).\r\n", 0, 50000},
    {"pasv_without_external_keeps_address", FTP_FROM_DEVICE, false, false,
     "227 Entering Passive Mode (192,168,1,10,195,80).\r\n", "227 Entering Passive Mode (192,168,1,10,195,80).\r\n", 0,
     50000},
    {"pasv_toward_device", FTP_TOWARD_DEVICE, true, true, "227 ok (10,0,0,5,4,1)\r\n", "227 ok (127,0,0,1,156,64)\r\n",
     1, -1},
    {"pasv_lower_case_code_is_not_a_227", FTP_FROM_DEVICE, false, true, "227x (1,2,3,4,5,6)\r\n",
     "227x (1,2,3,4,5,6)\r\n", 0, -1},
    {"eprt_toward_device", FTP_TOWARD_DEVICE, false, true, "EPRT |1|10.0.0.5|2001|\r\n", "EPRT |1|127.0.0.1|2001|\r\n",
     0, -1},
    {"eprt_other_delimiter_and_listener", FTP_TOWARD_DEVICE, true, true, "eprt !1!10.0.0.5!2001!\r\n",
     "EPRT !1!127.0.0.1!40000!\r\n", 1, -1},
    {"eprt_from_device", FTP_FROM_DEVICE, false, true, "EPRT |1|10.0.0.5|2001|\r\n", "EPRT |1|127.0.0.22|2001|\r\n", 0,
     2001},
    {"eprt_ipv6_unchanged", FTP_TOWARD_DEVICE, true, true, "EPRT |2|::1|2001|\r\n", "EPRT |2|::1|2001|\r\n", 0, -1},
    {"epsv_229_unchanged", FTP_FROM_DEVICE, false, true, "229 Entering Extended Passive Mode (|||50000|)\r\n",
     "229 Entering Extended Passive Mode (|||50000|)\r\n", 0, -1},
    // Numbers 0-255, port 1-65535.
    {"number_255", FTP_TOWARD_DEVICE, false, true, "PORT 10,0,0,255,4,1\r\n", "PORT 127,0,0,1,4,1\r\n", 0, -1},
    {"number_256_unchanged", FTP_TOWARD_DEVICE, true, true, "PORT 10,0,0,256,4,1\r\n", "PORT 10,0,0,256,4,1\r\n", 0,
     -1},
    {"port_0_unchanged", FTP_TOWARD_DEVICE, true, true, "PORT 10,0,0,5,0,0\r\n", "PORT 10,0,0,5,0,0\r\n", 0, -1},
    {"port_1", FTP_FROM_DEVICE, false, true, "PORT 10,0,0,5,0,1\r\n", "PORT 127,0,0,22,0,1\r\n", 0, 1},
    {"port_65535", FTP_FROM_DEVICE, false, true, "PORT 10,0,0,5,255,255\r\n", "PORT 127,0,0,22,255,255\r\n", 0, 65535},
    {"eprt_port_65535", FTP_FROM_DEVICE, false, true, "EPRT |1|10.0.0.5|65535|\r\n", "EPRT |1|127.0.0.22|65535|\r\n", 0,
     65535},
    {"eprt_port_65536_unchanged", FTP_FROM_DEVICE, false, true, "EPRT |1|10.0.0.5|65536|\r\n",
     "EPRT |1|10.0.0.5|65536|\r\n", 0, -1},
    {"eprt_port_0_unchanged", FTP_FROM_DEVICE, false, true, "EPRT |1|10.0.0.5|0|\r\n", "EPRT |1|10.0.0.5|0|\r\n", 0,
     -1},
    {"port_trailing_text_unchanged", FTP_TOWARD_DEVICE, true, true, "PORT 10,0,0,5,4,1 x\r\n",
     "PORT 10,0,0,5,4,1 x\r\n", 0, -1},
    {"port_five_numbers_unchanged", FTP_TOWARD_DEVICE, true, true, "PORT 10,0,0,5,4\r\n", "PORT 10,0,0,5,4\r\n", 0, -1},
    // 10 to 100 bytes with the line feed.
    {"nine_bytes_unchanged", FTP_TOWARD_DEVICE, true, true, "PORT 1,2\n", "PORT 1,2\n", 0, -1},
    {"pasv_100_bytes", FTP_FROM_DEVICE, false, true, "227 " + std::string(71, 'x') + " (192,168,1,10,195,80).\r\n",
     "227 " + std::string(71, 'x') + " (127,0,0,22,195,80).\r\n", 0, 50000},
    {"pasv_101_bytes_unchanged", FTP_FROM_DEVICE, false, true,
     "227 " + std::string(72, 'x') + " (192,168,1,10,195,80).\r\n",
     "227 " + std::string(72, 'x') + " (192,168,1,10,195,80).\r\n", 0, -1},
    // Several lines in one stream: only the address line changes.
    {"lines_around", FTP_TOWARD_DEVICE, true, true, "USER anonymous\r\nPORT 10,0,0,5,4,1\r\nRETR blob.bin\r\n",
     "USER anonymous\r\nPORT 127,0,0,1,156,64\r\nRETR blob.bin\r\n", 1, -1},
    {"two_address_lines", FTP_FROM_DEVICE, false, true, "227 a (1,2,3,4,0,21)\r\n227 b (1,2,3,4,0,22)\r\n",
     "227 a (127,0,0,22,0,21)\r\n227 b (127,0,0,22,0,22)\r\n", 0, 22},
    {"partial_tail_held", FTP_TOWARD_DEVICE, true, true, "NOOP\r\nPORT 10,0,0", "NOOP\r\n", 0, -1},
};

// Runs each row through all its splits with a fresh rewriter each time, so no held bytes carry
// over from one split to the next.
TEST_F(FtpRewriterTest, LinesAreRewrittenTheSameWhateverTheSplit) {
  ASSERT_GE(pair_.client, 0);
  for (const LineCase& c : kLines) {
    for (const auto& pieces : splits(c.input)) {
      // An external address of 0 means the relay has none. The 227 line then keeps its address,
      // but its port is still announced.
      FakeRelay r = run(pair_.client, c.direction, pieces, c.listeners, c.external ? kExternal : 0);
      SCOPED_TRACE(std::string(c.name) + " in " + std::to_string(pieces.size()) + " pieces");
      EXPECT_EQ(r.out[c.direction], c.expected);
      EXPECT_EQ(r.out[1 - c.direction], "");
      ASSERT_EQ(static_cast<int>(r.listeners.size()), c.listeners_opened);
      for (const FtpDataListenerRequest& l : r.listeners) {
        // The listener binds to the address found on the client socket and admits the device.
        // Neither value comes from the address written in the FTP line.
        EXPECT_EQ(l.bind_address, ip("127.0.0.1"));
        EXPECT_EQ(l.allowed_peer, kDevice);
      }
      if (c.announced_port < 0) {
        EXPECT_TRUE(r.announced.empty());
      } else {
        ASSERT_FALSE(r.announced.empty());
        EXPECT_EQ(r.announced.back(), c.announced_port);
      }
    }
  }
}

TEST_F(FtpRewriterTest, ListenerRequestCarriesTheNamedPortAndAnnouncementTheLineKind) {
  FakeRelay r = run(pair_.client, FTP_TOWARD_DEVICE, {"PORT 10,0,0,5,4,1\r\n"}, true, kExternal);
  ASSERT_EQ(r.listeners.size(), 1u);
  // 4 * 256 + 1 = 1025, the port named in the original line. The listener's own port, 40000,
  // appears only in the rewritten line.
  EXPECT_EQ(r.listeners[0].announced_port, 1025);
  FakeRelay f =
      run(pair_.client, FTP_FROM_DEVICE, {"227 Entering Passive Mode (192,168,1,10,195,80).\r\n"}, false, kExternal);
  ASSERT_EQ(f.announced_kinds.size(), 1u);
  EXPECT_EQ(f.announced_kinds[0], FtpLineKind::pasv);
  // A listener that could not be made gives port 0 in the line.
  FakeRelay z;
  // run() makes its own relay with port 40000, so this case sets up the rewriter by hand to have
  // open_listener return 0.
  z.listener_port = 0;
  FtpRewriter rw;
  ftp_rewriter_init(&rw, &kOps, &z, pair_.client, kDevice, kExternal, true, false);
  const char line[] = "PORT 10,0,0,5,4,1\r\n";
  // The call still succeeds: the line goes out with 0,0 as its port and is neither dropped nor
  // reported as an error. The - 1 leaves out the terminating zero of the array.
  EXPECT_EQ(ftp_handler(&rw, line, sizeof line - 1, 1), 0);
  EXPECT_EQ(z.out[FTP_TOWARD_DEVICE], "PORT 127,0,0,1,0,0\r\n");
  ftp_rewriter_free(&rw);
}

// 2047 bytes and the line feed are a line; 2048 bytes without one (and so a
// 2049-byte line) switch to pass-through, and everything after passes as it is.
TEST_F(FtpRewriterTest, LongLinesAndPassThrough) {
  struct Row {
    std::size_t body;  // bytes before the line feed
    bool passthrough;
  };
  const std::string port = "PORT 10,0,0,5,4,1\r\n";
  for (Row row : {Row{2047, false}, Row{2048, true}, Row{2049, true}}) {
    std::string input = std::string(row.body, 'a') + "\n" + port;
    // Listeners are off in this test, so a rewritten PORT line changes only its address and keeps
    // 4,1. The unchanged line after a longer body shows that pass-through stays on past the line
    // feed.
    std::string expected = std::string(row.body, 'a') + "\n" + (row.passthrough ? port : "PORT 127,0,0,1,4,1\r\n");
    // The last split cuts just before the line feed, so the held part is exactly body bytes long.
    // 2047 held bytes still become a line when the line feed arrives, while 2048 switch to
    // pass-through before it is seen.
    for (const auto& pieces :
         {std::vector<std::string>{input}, std::vector<std::string>{input.substr(0, 1000), input.substr(1000)},
          std::vector<std::string>{input.substr(0, row.body), input.substr(row.body)}}) {
      SCOPED_TRACE(std::to_string(row.body) + " in " + std::to_string(pieces.size()));
      FakeRelay r = run(pair_.client, FTP_TOWARD_DEVICE, pieces, false, kExternal);
      EXPECT_EQ(r.out[FTP_TOWARD_DEVICE], expected);
    }
  }
  // Byte by byte as well (one row: the split walk above covers the offsets).
  std::string input = std::string(2048, 'b') + port;
  std::vector<std::string> bytes;
  for (char c : input) bytes.emplace_back(1, c);
  EXPECT_EQ(run(pair_.client, FTP_TOWARD_DEVICE, bytes, false, kExternal).out[FTP_TOWARD_DEVICE], input);
}

// Pass-through passes the other direction's held bytes on at once: no byte of
// either direction is lost.
TEST_F(FtpRewriterTest, PassThroughKeepsTheOtherDirectionsHeldBytes) {
  FakeRelay relay;
  FtpRewriter rw;
  ftp_rewriter_init(&rw, &kOps, &relay, pair_.client, kDevice, kExternal, false, false);
  // Without a line feed these 7 bytes are held, so nothing has gone out yet. The last argument, 0,
  // means from the device.
  EXPECT_EQ(ftp_handler(&rw, "220 hel", 7, 0), 0);
  EXPECT_EQ(relay.out[FTP_FROM_DEVICE], "");
  std::string big(2048, 'x');
  EXPECT_EQ(ftp_handler(&rw, big.data(), big.size(), 1), 0);
  EXPECT_EQ(relay.out[FTP_TOWARD_DEVICE], big);
  EXPECT_EQ(relay.out[FTP_FROM_DEVICE], "220 hel");
  // The 227 line would normally get the external address. It comes out unchanged because the
  // switch caused by the other direction holds for both.
  EXPECT_EQ(ftp_handler(&rw, "lo\r\n227 (1,2,3,4,5,6)\r\n", 23, 0), 0);
  EXPECT_EQ(relay.out[FTP_FROM_DEVICE], "220 hello\r\n227 (1,2,3,4,5,6)\r\n");
  ftp_rewriter_free(&rw);
}

TEST_F(FtpRewriterTest, UnknownOwnAddressOrNoMemorySwitchesToPassThrough) {
  int sv[2];
  // A Unix-domain socket has no IPv4 address, so the rewriter cannot learn its own address from
  // this descriptor.
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
  const std::string port = "PORT 10,0,0,5,4,1\r\n";
  FakeRelay r = run(sv[0], FTP_TOWARD_DEVICE, {port, port}, true, kExternal);
  EXPECT_EQ(r.out[FTP_TOWARD_DEVICE], port + port);
  EXPECT_TRUE(r.listeners.empty());
  // Logged once for two PORT lines: the first one switches to pass-through, so the address is not
  // looked up again for the second.
  EXPECT_EQ(brv_test::count_log_prefix(6, "getsockname failed: err="), 1);
  ::close(sv[0]);
  ::close(sv[1]);

  // No memory for the held partial line: the partial line and what follows pass.
  KX_alloc_test_fail_nth(1, true);
  FakeRelay m = run(pair_.client, FTP_TOWARD_DEVICE, {"PORT 10,0,", "0,5,4,1\r\n", port}, false, kExternal);
  EXPECT_EQ(m.out[FTP_TOWARD_DEVICE], port + port);
  // Shows that an allocation really was refused, so the unchanged output comes from that path.
  EXPECT_GE(KX_alloc_test_injected(), 1);
}

TEST_F(FtpRewriterTest, FailedWriteOrSendEndsTheCall) {
  FakeRelay relay;
  relay.fail_device = 5;
  FtpRewriter rw;
  ftp_rewriter_init(&rw, &kOps, &relay, pair_.client, kDevice, kExternal, false, false);
  // The callback's own code, 5, comes back as the handler's result, both for a plain line and for
  // the rewritten PORT line below.
  EXPECT_EQ(ftp_handler(&rw, "NOOP\r\n", 6, 1), 5);
  EXPECT_EQ(ftp_handler(&rw, "PORT 10,0,0,5,4,1\r\n", 19, 1), 5);
  relay.fail_announce = 7;
  const char pasv[] = "227 x (192,168,1,10,195,80)\r\n";
  EXPECT_EQ(ftp_handler(&rw, pasv, sizeof pasv - 1, 0), 7);
  // The port is announced before the 227 line is written. When the announcement fails, the remote
  // side gets no part of a line naming a port that was not announced.
  EXPECT_EQ(relay.out[FTP_FROM_DEVICE], "");
  ftp_rewriter_free(&rw);
}

// A password never reaches the log, whatever the split and the case.
TEST_F(FtpRewriterTest, PasswordIsNeverLogged) {
  for (const std::string line : {"PASS s3cr3t-Word\r\n", "pass s3cr3t-Word\r\n"}) {
    for (const auto& pieces : splits("USER bob\r\n" + line + "PORT 10,0,0,5,4,1\r\n")) {
      // Cleared before each run, so the counts below apply to one split alone and a line logged
      // twice would show up.
      captured_log().clear();
      FakeRelay r = run(pair_.client, FTP_TOWARD_DEVICE, pieces, false, kExternal, true);
      // Hiding the password concerns the log only. The device must still receive it, or the login
      // would fail.
      EXPECT_NE(r.out[FTP_TOWARD_DEVICE].find("s3cr3t-Word"), std::string::npos);
      EXPECT_EQ(brv_test::count_log_holding("s3cr3t"), 0);
      // Only the four command letters are logged, in the case in which they arrived.
      EXPECT_EQ(brv_test::count_log(7, "FTP -> " + line.substr(0, 4)), 1);
      EXPECT_EQ(brv_test::count_log(7, "FTP -> USER bob"), 1);
      EXPECT_EQ(brv_test::count_log(7, "FTP NAT -> PORT 127,0,0,1,4,1"), 1);
    }
  }
  // The log was cleared before each run, so it holds only the last one here. The address pair is
  // therefore logged once per rewriter and not once per line.
  EXPECT_EQ(brv_test::count_log(7, "FTP NAT 127.0.0.22 <=> 127.0.0.1"), 1);
}

// A hook may keep an address line and the rest of its block (as a static
// relay does while it waits for the central server): the lines before it
// have gone out, nothing after it goes out, and the next block goes on.
struct HoldingHook {
  std::string passed;
  std::string kept_line;
  std::string kept_rest;
};
int holding_pass(void* c, int, const char* data, std::size_t length) {
  static_cast<HoldingHook*>(c)->passed.append(data, length);
  return 0;
}
// Copies both the line and the rest, so they can be checked after the call. Returning
// FTP_TOOK_REST tells the feeder that the hook now owns the rest and that it must neither pass nor
// hold those bytes.
int holding_line(void* c, int, const char* line, std::size_t length, const FtpAddressLine&, const char* rest,
                 std::size_t rest_length) {
  auto* h = static_cast<HoldingHook*>(c);
  h->kept_line.assign(line, length);
  h->kept_rest.assign(rest, rest_length);
  return FTP_TOOK_REST;
}

TEST(FtpLine, HookThatKeepsTheRestOfTheBlock) {
  // log_line may be null. The feeder has to run without it.
  const FtpLineHooks hooks = {.pass = holding_pass, .address_line = holding_line, .log_line = nullptr};
  const std::string block = "200 ok\r\n227 x (1,2,3,4,5,6)\r\n150 more\r\n226 do";
  // Runs with held = 0 and held = 11. The 11 bytes are "200 ok\r\n227", so the second run starts
  // with a complete line already passed and "227" waiting in the state.
  for (std::size_t held = 0; held < 12; held += 11) {  // with and without a held line in front
    HoldingHook h;
    FtpLineState state;
    if (held > 0) {
      ASSERT_EQ(ftp_lines_feed(&state, FTP_FROM_DEVICE, block.data(), held, hooks, &h), 0);
    }
    ASSERT_EQ(ftp_lines_feed(&state, FTP_FROM_DEVICE, block.data() + held, block.size() - held, hooks, &h), 0);
    EXPECT_EQ(h.passed, "200 ok\r\n");
    EXPECT_EQ(h.kept_line, "227 x (1,2,3,4,5,6)\r\n");
    // The rest includes the unfinished "226 do", which must not stay in the line state as well.
    EXPECT_EQ(h.kept_rest, "150 more\r\n226 do");
    ASSERT_EQ(ftp_lines_feed(&state, FTP_FROM_DEVICE, "ne\r\n", 4, hooks, &h), 0);
    // "ne\r\n" passes as a line of its own. Had the feeder also kept "226 do", "226 done\r\n"
    // would come out here and those bytes would exist twice.
    EXPECT_EQ(h.passed, "200 ok\r\nne\r\n");
    ftp_lines_free(&state);
  }
}

TEST(FtpLine, BuilderKeepsWithinItsRoom) {
  const char line[] = "227 Entering Passive Mode (192,168,1,10,195,80).\r\n";
  FtpAddressLine parsed;
  ASSERT_TRUE(ftp_parse_address_line(line, sizeof line - 1, &parsed));
  char out[300];
  // The widest values for an address line: six numbers of three digits each, since 65535 is
  // 255,255. The result is 54 bytes, longer than the line it was built from.
  std::size_t full =
      ftp_build_address_line(line, sizeof line - 1, parsed, inet_addr("255.255.255.255"), 65535, out, sizeof out);
  ASSERT_EQ(std::string(out, full), "227 Entering Passive Mode (255,255,255,255,255,255).\r\n");
  // Each room from 0 to 53 bytes is too small and must give 0. The fill character shows that no
  // byte at or past the room is touched; bytes inside it may have been written.
  for (std::size_t room = 0; room < full; ++room) {
    std::memset(out, '#', sizeof out);
    EXPECT_EQ(ftp_build_address_line(line, sizeof line - 1, parsed, inet_addr("255.255.255.255"), 65535, out, room),
              0u);
    for (std::size_t i = room; i < sizeof out; ++i) ASSERT_EQ(out[i], '#') << room;
  }
  // A room of exactly the line's length is enough, so no extra byte for a terminating zero is
  // needed.
  EXPECT_EQ(ftp_build_address_line(line, sizeof line - 1, parsed, inet_addr("255.255.255.255"), 65535, out, full),
            full);
}

TEST(FtpLine, DataListenerTakesOnlyTheDeviceAndPayloadIsLittleEndian) {
  FtpDataListenerRequest req;
  req.bind_address = inet_addr("10.77.0.1");
  req.allowed_peer = inet_addr("10.77.0.11");
  req.announced_port = 1025;
  EXPECT_TRUE(ftp_data_listener_accepts(req, inet_addr("10.77.0.11")));
  EXPECT_FALSE(ftp_data_listener_accepts(req, inet_addr("10.77.0.99")));
  req.allowed_peer = 0;
  // An allowed peer of 0 matches nobody, not even a peer address of 0. A request whose peer was
  // never filled in therefore admits no connection.
  EXPECT_FALSE(ftp_data_listener_accepts(req, 0));
  std::uint8_t p[FTP_DATA_PORT_PAYLOAD];
  ftp_data_port_payload(50000, p);
  // 50000 is 0xC350, sent low byte first as 50 c3 in the last two of the four bytes.
  EXPECT_EQ(brv_test::to_hex(p, sizeof p), "020050c3");
}

}  // namespace
