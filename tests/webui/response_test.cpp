// The response writer on a forwarded connection whose deliveries are
// recorded: chunked and Content-Length framing, the fixed header lines, the
// output buffer's thresholds and the header leaving with the body, the printf
// cut, MIME lookup, HTTP dates, and what a failed buffer growth drops.
#include "core/lib/test_hooks.h"
#include "webui/response.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <string>

#include "core/lib/kx_alloc.h"
#include "tests/webui/web_fixture.h"
#include "webui/http_server.h"

namespace {

using web_test::Answer;
using web_test::has_line;
using web_test::parse_answer;
using web_test::sessions;

// Drives the response writer without a parsed request. A test opens a connection, writes through
// the calls that act on the current connection, finishes, and then reads the recorded deliveries.
class ResponseTest : public web_test::WebTest {
 protected:
  // Sets by hand the two fields that decide the framing. The connection must be made current,
  // because web_server_printf and its relatives take no connection argument.
  WebConnection* open(int minor, int no_chunking) {
    c_ = web_server_tvx_connect(&tag_);
    c_->http_minor = minor;
    c_->no_chunking = no_chunking;
    web_server_set_current(c_);
    return c_;
  }
  // The order matters: the answer is completed while its connection is still current, then the
  // current pointer is cleared so that it never refers to a closed connection.
  void finish() {
    finalize_ws_response(c_);
    web_server_set_current(nullptr);
    web_server_tvx_close(c_);
  }
  // Looks the session up by the address of tag_ and creates an empty one if nothing was delivered.
  // The returned reference does not survive sessions().clear().
  const std::string& raw() { return sessions()[&tag_].bytes; }
  const std::vector<int>& pieces() { return sessions()[&tag_].pieces; }

  // Only its address is used, as the key of the recording session.
  char tag_ = 0;
  WebConnection* c_ = nullptr;
};

// Compared as one block, so the order of these lines and the closing semicolon of the policy are
// part of the check.
const char kSecurity[] =
    "X-Frame-Options: SAMEORIGIN\r\nX-Content-Type-Options: nosniff\r\n"
    "X-XSS-Protection: 1; mode=block\r\n"
    "Content-Security-Policy: default-src 'self'; script-src 'self' 'unsafe-inline' "
    "'unsafe-eval'; style-src 'self' 'unsafe-inline';\r\n";

TEST_F(ResponseTest, ChunkedAnswerOfThreeWrites) {
  open(1, 0);
  (void)web_server_printf("X-Mine: 1\r\n");
  // Divides the output: what was printed before it becomes a header line, what follows becomes
  // body. The status line still comes first, although the status is only given here.
  web_server_header_done(200);
  (void)web_server_printf("%s", "Hello, ");
  (void)web_server_printf("%s", std::string(26, 'a').c_str());
  (void)web_server_printf("%s", std::string(255, 'b').c_str());
  finish();
  const std::string expected =
      std::string("HTTP/1.1 200 OK\r\nX-Mine: 1\r\n"
                  "Cache-Control: no-cache, no-store, must-revalidate\r\nPragma: no-cache\r\n"
                  "Expires: 0\r\n") +
      kSecurity + "Transfer-Encoding: chunked\r\n\r\n" + "7\r\nHello, \r\n" + "1A\r\n" +
      std::string(26, 'a') + "\r\n" + "FF\r\n" + std::string(255, 'b') + "\r\n" + "0\r\n\r\n";
  // Each write becomes a chunk of its own, with its size in upper-case hexadecimal without leading
  // zeros: 7, then 26 as 1A, then 255 as FF. The closing zero chunk comes from finish().
  EXPECT_EQ(raw(), expected);
}

TEST_F(ResponseTest, ContentLengthAnswerCollectsTheBody) {
  open(0, 1);
  web_server_header_done(404);
  (void)web_server_printf("abc");
  (void)web_server_printf("%d", 12345);
  // With a length of -1 the text is measured up to its terminator, here 3 bytes. The total is 3 +
  // 5 + 3 = 11, the Content-Length expected below.
  web_server_send_chunk("xyz", -1);
  finish();
  Answer a = parse_answer(raw());
  EXPECT_EQ(a.status, "HTTP/1.0 404 Not Found");
  EXPECT_TRUE(has_line(a.headers, "Content-Length: 11"));
  EXPECT_FALSE(a.chunked);
  EXPECT_EQ(a.body, "abc12345xyz");
  EXPECT_TRUE(a.complete);
  // One delivery: the output buffer held everything.
  EXPECT_EQ(pieces().size(), 1u);
}

TEST_F(ResponseTest, AnswerWithoutBodyHasLengthZero) {
  for (int no_chunking : {0, 1}) {
    // Both rounds use the same tag, so without this the second answer would be appended to the
    // first.
    sessions().clear();
    open(1, no_chunking);
    web_server_header_done(200);
    finish();
    Answer a = parse_answer(raw());
    EXPECT_EQ(a.status, "HTTP/1.1 200 OK");
    // Even where chunking is allowed, an answer without a body states a length of zero instead of
    // sending only a closing chunk.
    EXPECT_TRUE(has_line(a.headers, "Content-Length: 0")) << no_chunking;
    EXPECT_TRUE(a.complete);
  }
}

TEST_F(ResponseTest, StaticHeaderAndReasons) {
  open(1, 1);
  web_server_send_static_http_hdr(WEB_MIME_CSS, nullptr);
  finish();
  Answer a = parse_answer(raw());
  EXPECT_TRUE(has_line(a.headers, "Content-Type: text/css"));
  EXPECT_TRUE(has_line(a.headers, "Cache-Control: private, max-age=31622400"));
  EXPECT_TRUE(has_line(a.headers, "Last-Modified: Wed, 12 Jan 2022 15:48:01 GMT"));
  EXPECT_EQ(a.headers.find("Pragma"), std::string::npos);
  EXPECT_NE(a.headers.find(kSecurity), std::string::npos);

  // A code without a text of its own gets this fallback.
  EXPECT_STREQ(web_server_reason(418), "Ouch");
  EXPECT_STREQ(web_server_reason(304), "Not Modified");
  EXPECT_STREQ(web_server_reason(101), "Switching Protocols");
  EXPECT_STREQ(web_server_reason(403), "Forbidden");
}

// The buffer holds 4096 bytes. This test writes straight to the connection, without status line or
// framing, so the recorded pieces show the buffering alone.
TEST_F(ResponseTest, OutputBufferThresholds) {
  WebConnection* c = open(1, 0);
  const std::string alone(5000, 'A');
  const std::string small(10, 's');
  const std::string big(5000, 'B');
  const std::string huge(9000, 'H');
  web_server_write(c, alone.data(), 5000);  // an empty buffer is bypassed
  EXPECT_EQ(pieces(), (std::vector<int>{5000}));
  web_server_write(c, small.data(), 10);
  // 4086 of these bytes join the waiting 10 to make 4096, and 5000 - 4086 = 914 remain in the
  // buffer.
  web_server_write(c, big.data(), 5000);  // tops the 10 up to a full buffer; 914 wait
  EXPECT_EQ(pieces(), (std::vector<int>{5000, 4096}));
  // 3182 bytes fill the buffer behind the 914. The other 5818 exceed its size, so they go out
  // directly as one piece.
  web_server_write(c, huge.data(), 9000);  // tops up again; the rest is too long to wait
  EXPECT_EQ(pieces(), (std::vector<int>{5000, 4096, 4096, 9000 - (4096 - 914)}));
  const std::string full(4096, 'f');
  web_server_write(c, full.data(), 4096);  // exactly fits an empty buffer
  // Still four deliveries: a buffer that is exactly full is held until the next write or flush.
  EXPECT_EQ(pieces().size(), 4u);
  web_server_write(c, "x", 1);  // does not fit behind it: the full buffer goes first
  EXPECT_EQ(pieces().back(), 4096);
  web_server_flush(c);
  EXPECT_EQ(pieces().back(), 1);
  // However the writes were split or joined, the bytes arrive complete and in order.
  EXPECT_EQ(raw(), alone + small + big + huge + full + "x");
  web_server_set_current(nullptr);
  web_server_tvx_close(c);
}

// A short header write of its own would wait for the peer's delayed
// acknowledgement before the body follows: the first write of a long answer
// carries the whole header block and the start of the body.
TEST_F(ResponseTest, HeaderLeavesWithTheBodyStart) {
  const std::string body(10000, 'b');
  for (int no_chunking : {0, 1}) {
    sessions().clear();
    open(1, no_chunking);
    web_server_header_done(200);
    web_server_send_chunk(body.data(), static_cast<int>(body.size()));
    finish();
    ASSERT_FALSE(pieces().empty());
    EXPECT_EQ(pieces()[0], 4096) << no_chunking;
    const std::size_t head_end = raw().find("\r\n\r\n");
    ASSERT_NE(head_end, std::string::npos);
    // The blank line starts before offset 3996, which leaves at least 97 bytes of the first
    // delivery for what follows the header block.
    EXPECT_LT(head_end, 4096u - 100) << no_chunking;
    Answer a = parse_answer(raw());
    EXPECT_TRUE(a.complete) << no_chunking;
    EXPECT_EQ(a.body, body) << no_chunking;
  }
}

TEST_F(ResponseTest, PrintfCutsAt15999) {
  open(1, 1);
  web_server_header_done(200);
  const std::string long_text(20000, 'q');
  // Returns the full formatted length, as snprintf does, although only 15999 characters reach the
  // body. The return value therefore cannot be used to count what was sent.
  EXPECT_EQ(web_server_printf("%s", long_text.c_str()), 20000);
  finish();
  Answer a = parse_answer(raw());
  EXPECT_EQ(a.body, std::string(15999, 'q'));
}

TEST_F(ResponseTest, StdoutStreamsWriteIntoTheAnswer) {
  open(1, 1);
  web_server_header_done(200);
  // stdout stands for the current answer, whereas another stream is written as usual, as the
  // temporary file below shows.
  EXPECT_EQ(web_server_fputc('<', stdout), '<');
  EXPECT_GE(web_server_fputs("p>", stdout), 0);
  brv_test::TempDir dir;
  std::FILE* f = std::fopen(dir.file("x").c_str(), "w");
  ASSERT_NE(f, nullptr);
  (void)web_server_fputs("file", f);
  (void)web_server_fputc('!', f);
  // Closed before it is read back, so that the buffered characters have reached the file.
  std::fclose(f);
  finish();
  EXPECT_EQ(parse_answer(raw()).body, "<p>");
  EXPECT_EQ(brv_test::read_file(dir.file("x")), "file!");
}

TEST_F(ResponseTest, FailedGrowthDropsThatWriteOnly) {
  open(1, 1);
  web_server_header_done(200);
  (void)web_server_printf("kept ");
  // The next growth of the body buffer fails: those bytes are dropped.
  KX_alloc_test_fail_nth(1, false);
  (void)web_server_printf("%s", std::string(5000, 'd').c_str());
  // Disarms the failure, so the next write can grow the buffer again.
  KX_alloc_test_fail_nth(0, false);
  (void)web_server_printf("too");
  finish();
  Answer a = parse_answer(raw());
  EXPECT_EQ(a.body, "kept too");
  // The length counts what was kept, 5 + 3 = 8, so the framing stays consistent after the loss.
  EXPECT_TRUE(has_line(a.headers, "Content-Length: 8"));
}

TEST_F(ResponseTest, FinishingFreesTheBuffers) {
  // Taken before the first connection exists, so that the final count covers it too.
  const std::size_t before = KX_alloc_test_live_blocks();
  for (int no_chunking : {0, 1}) {
    open(1, no_chunking);
    web_server_header_done(200);
    (void)web_server_printf("%s", std::string(9000, 'z').c_str());
    // The steps of finish() are written out here because the fields have to be inspected between
    // finalizing and closing.
    finalize_ws_response(c_);
    web_server_set_current(nullptr);
    // Finalizing returns the connection to the header state with its buffers released, so another
    // answer can start on it.
    EXPECT_EQ(c_->resp_state, WS_RESP_HEADER);
    EXPECT_EQ(c_->status_line.data, nullptr);
    EXPECT_EQ(c_->headers.data, nullptr);
    EXPECT_EQ(c_->body.data, nullptr);
    web_server_tvx_close(c_);
  }
  // Only the pooled connection stays.
  EXPECT_EQ(KX_alloc_test_live_blocks(), before + 1);
}

TEST(ResponseTables, MimeLookup) {
  // The ending behind the last dot decides, and a name without a dot is taken as an ending itself,
  // so "png" gives 3. The comparison respects case: "logo.JPG" falls to 1, the value for unknown
  // endings, which "f.css" gives as well.
  struct {
    const char* name;
    int mime;
  } rows[] = {
      {"png", 3},        {"a.png", 3},      {"logo.JPG", 1}, {"x.jpeg", 6}, {"x.jpg", 6},
      {"f.ico", 4},      {"f.bmp", 5},      {"f.gif", 2},    {"f.css", 1}, {"noext", 1},
      {"a.b.gif", 2},    {"", 1},
  };
  for (const auto& r : rows) EXPECT_EQ(mime_type_from_file(r.name), r.mime) << r.name;
  EXPECT_STREQ(web_mime_types[7], "application/x-javascript");
  EXPECT_STREQ(web_mime_types[17], "text/html; charset=utf-8");
}

TEST(ResponseTables, HttpDates) {
  char buf[64];
  EXPECT_STREQ(web_server_format_time(buf, sizeof buf, 0), "Thu, 01 Jan 1970 00:00:00 GMT");
  // The build date is a fixed text. Formatting its time stamp must reproduce it exactly, which
  // ties the text to the formatter's layout.
  EXPECT_STREQ(web_server_format_time(buf, sizeof buf, 1642002481), WEB_BUILD_DATE);
  // The length is a constant of its own and has to follow when the text changes.
  EXPECT_EQ(std::strlen(WEB_BUILD_DATE), WEB_BUILD_DATE_LEN);
}

}  // namespace
