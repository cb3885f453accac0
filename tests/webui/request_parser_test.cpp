// The request parser as a pure function: its three outcomes over a table of
// requests, every split point of complete requests, the buffer limit, and
// header names matched whole at the start of a line.
#include "webui/http_request.h"

#include <gtest/gtest.h>

#include <string>

namespace {

// Passed to the parser as the buffer limit in each call made through parse(). The header block,
// the body and one terminator byte have to fit in it together, which BodyMustFitTheBuffer checks
// to the byte.
constexpr std::size_t kLimit = 32768;

// The string's size goes along, so the end of the data is known without a terminator. With final
// set the sender has closed, and a body without a stated length can then end. The view receives
// offsets into s, so a test must read the pieces out of the same string it parsed.
WsParseOutcome parse(const std::string& s, bool final, WsRequestView* v) {
  return ws_parse_request(std::span<const char>(s.data(), s.size()), final, kLimit, v);
}

struct Case {
  const char* name;
  std::string request;
  bool final;
  WsParseOutcome outcome;
};

// NEED_MORE is for a start that could still become a request, MALFORMED for one that no further
// bytes could mend. "GET " may yet get its slash, while "GET " followed by CR LF never can. A POST
// without a length waits until final is set. A length that is not a number completes at once, and
// one beyond the limit is refused before its body arrives.
TEST(RequestParser, OutcomesTable) {
  const Case cases[] = {
      {"empty", "", false, WS_PARSE_NEED_MORE},
      {"method only", "GET", false, WS_PARSE_NEED_MORE},
      {"no slash yet", "GET ", false, WS_PARSE_NEED_MORE},
      {"put", "PUT / HTTP/1.1\r\n\r\n", false, WS_PARSE_MALFORMED},
      {"lower-case method", "get / HTTP/1.1\r\n\r\n", false, WS_PARSE_MALFORMED},
      {"CR before slash", "GET \r\n", false, WS_PARSE_MALFORMED},
      {"path then CR LF", "GET /x\r\n\r\n", false, WS_PARSE_MALFORMED},
      {"path unfinished", "GET /abc", false, WS_PARSE_NEED_MORE},
      {"no CR LF behind version", "GET / HTTP/1.1", false, WS_PARSE_NEED_MORE},
      {"wrong version", "GET / HTTP/2.0\r\n\r\n", false, WS_PARSE_MALFORMED},
      {"short version", "GET / HTTP/1\r\n\r\n", false, WS_PARSE_MALFORMED},
      {"header block open", "GET / HTTP/1.1\r\nHost: a\r\n", false, WS_PARSE_NEED_MORE},
      {"plain get", "GET / HTTP/1.1\r\n\r\n", false, WS_PARSE_COMPLETE},
      {"get with headers", "GET /a?b=c HTTP/1.0\r\nHost: x\r\n\r\n", false, WS_PARSE_COMPLETE},
      {"post length", "POST /p HTTP/1.1\r\nContent-Length: 3\r\n\r\nabc", false, WS_PARSE_COMPLETE},
      {"post short body", "POST /p HTTP/1.1\r\nContent-Length: 4\r\n\r\nabc", false, WS_PARSE_NEED_MORE},
      {"post zero length", "POST /p HTTP/1.1\r\nContent-Length: 0\r\n\r\n", false, WS_PARSE_COMPLETE},
      {"post bad length", "POST /p HTTP/1.1\r\nContent-Length: x\r\n\r\n", false, WS_PARSE_COMPLETE},
      {"post without length", "POST /p HTTP/1.1\r\n\r\nabc", false, WS_PARSE_NEED_MORE},
      {"post without length, closed", "POST /p HTTP/1.1\r\n\r\nabc", true, WS_PARSE_COMPLETE},
      {"length past the limit", "POST /p HTTP/1.1\r\nContent-Length: 40000\r\n\r\n", false,
       WS_PARSE_MALFORMED},
      {"length overflowing", "POST /p HTTP/1.1\r\nContent-Length: 99999999999999999999999\r\n\r\n",
       false, WS_PARSE_MALFORMED},
  };
  for (const Case& c : cases) {
    // A fresh zeroed view for each row, so nothing left by one request can influence the next.
    WsRequestView v{};
    EXPECT_EQ(parse(c.request, c.final, &v), c.outcome) << c.name;
  }
}

TEST(RequestParser, PiecesOfAGet) {
  const std::string s =
      "GET /t159/style.css?x=1 HTTP/1.1\r\nHost: 127.0.0.1:11444\r\nUser-Agent: curl\r\n"
      "If-Modified-Since:  \tWed, 12 Jan 2022 15:48:01 GMT\r\n\r\n";
  WsRequestView v{};
  // Stops the test on another outcome, because the offsets read below are only meaningful for a
  // complete request.
  ASSERT_EQ(parse(s, false, &v), WS_PARSE_COMPLETE);
  EXPECT_EQ(v.post, 0);
  EXPECT_EQ(v.method_len, 3u);
  EXPECT_EQ(s.substr(v.uri_off, v.uri_len), "/t159/style.css?x=1");
  EXPECT_EQ(v.minor, 1);
  // Chunking stays allowed because the request is HTTP/1.1 and has a User-Agent line.
  // VersionAndChunkingFlags shows what happens when either is absent.
  EXPECT_EQ(v.no_chunking, 0);
  // The header block starts behind the request line and ends before the last header's CR LF, so
  // neither that line end nor the blank line belongs to it.
  EXPECT_EQ(s.substr(v.header_off, v.header_len),
            "Host: 127.0.0.1:11444\r\nUser-Agent: curl\r\n"
            "If-Modified-Since:  \tWed, 12 Jan 2022 15:48:01 GMT");
  ASSERT_EQ(v.has_ims, 1);
  // The two spaces and the tab behind the colon are not part of the value.
  EXPECT_EQ(s.substr(v.ims_off, v.ims_len), "Wed, 12 Jan 2022 15:48:01 GMT");
  // The blank line counts as consumed, so a following request would start exactly at this offset.
  EXPECT_EQ(v.consumed, s.size());
}

TEST(RequestParser, VersionAndChunkingFlags) {
  // Chunking is ruled out for minor version 0 and for a request without a User-Agent line, whose
  // name may be in either case. A minor version above 1 is reported as 1, as the HTTP/1.9 row
  // shows.
  struct {
    const char* request;
    int minor;
    int no_chunking;
  } rows[] = {
      {"GET / HTTP/1.1\r\nUser-Agent: a\r\n\r\n", 1, 0},
      {"GET / HTTP/1.1\r\n\r\n", 1, 1},
      {"GET / HTTP/1.0\r\nUser-Agent: a\r\n\r\n", 0, 1},
      {"GET / HTTP/1.9\r\nuser-agent: a\r\n\r\n", 1, 0},
      // A header value naming User-Agent is not a User-Agent line.
      {"GET / HTTP/1.1\r\nX-Note: User-Agent: a\r\n\r\n", 1, 1},
  };
  for (const auto& r : rows) {
    WsRequestView v{};
    ASSERT_EQ(parse(r.request, false, &v), WS_PARSE_COMPLETE) << r.request;
    EXPECT_EQ(v.minor, r.minor) << r.request;
    EXPECT_EQ(v.no_chunking, r.no_chunking) << r.request;
  }
}

TEST(RequestParser, HeaderNamesMatchOnlyAtLineStart) {
  // A value that holds "Content-Length:" does not set the body length.
  const std::string s =
      "POST /p HTTP/1.1\r\nX-Trick: Content-Length: 999\r\ncontent-length:5\r\n\r\nhelloEXTRA";
  WsRequestView v{};
  // Had the 999 inside X-Trick been taken as the length, the outcome would be NEED_MORE, since
  // only ten bytes follow the blank line.
  ASSERT_EQ(parse(s, false, &v), WS_PARSE_COMPLETE);
  EXPECT_EQ(s.substr(v.body_off, v.body_len), "hello");
  // The five bytes of "EXTRA" lie behind the body and stay unconsumed, left for the next request.
  EXPECT_EQ(v.consumed, s.size() - 5);

  std::string_view value;
  // "X-Host" holds the name but not at the start of a line, and "Hostname" starts with it but has
  // no colon right behind it. Neither may match.
  EXPECT_FALSE(ws_header_value("X-Host: a\r\nHostname: b", "Host", &value));
  ASSERT_TRUE(ws_header_value("X-Host: a\r\nhOsT:\t c", "Host", &value));
  EXPECT_EQ(value, "c");
}

TEST(RequestParser, EveryPrefixOfACompleteRequestNeedsMore) {
  const std::string s =
      "POST /cgi-bin/cgi_chat HTTP/1.1\r\nHost: localhost\r\nContent-Length: 10\r\n\r\n1234567890";
  // Starts at the empty string and stops one byte short of the whole. Cuts inside the method, the
  // version, the digits of the length and the body are thus covered, and a number cut to "1" must
  // not be acted upon early.
  for (std::size_t n = 0; n < s.size(); ++n) {
    WsRequestView v{};
    EXPECT_EQ(parse(s.substr(0, n), false, &v), WS_PARSE_NEED_MORE) << n;
  }
  WsRequestView v{};
  ASSERT_EQ(parse(s, false, &v), WS_PARSE_COMPLETE);
  EXPECT_EQ(s.substr(v.body_off, v.body_len), "1234567890");
}

TEST(RequestParser, BodyMustFitTheBuffer) {
  // The body and its terminator must fit behind the header block.
  const std::string head = "POST /p HTTP/1.1\r\nContent-Length: ";
  const std::string tail = "\r\n\r\n";
  // The 5 stands for the digits of the length. The header block is 34 + 5 + 4 = 43 bytes, so fits
  // is 32768 - 43 - 1 = 32724, which has five digits as assumed.
  const std::size_t header_size = head.size() + 5 + tail.size();
  const std::size_t fits = kLimit - header_size - 1;
  WsRequestView v{};
  // No body byte is sent. The largest length that fits waits for its body, and one more is refused
  // from the header alone.
  EXPECT_EQ(parse(head + std::to_string(fits) + tail, false, &v), WS_PARSE_NEED_MORE);
  EXPECT_EQ(parse(head + std::to_string(fits + 1) + tail, false, &v), WS_PARSE_MALFORMED);
}

}  // namespace
