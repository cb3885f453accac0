// The chat page through whole requests over the real chat store: posting
// (only with the nonce), clearing, the links and images made of addresses
// with their query escaped, the poll and the refresh from an offset, and the
// log line and event of a post.
#include <gtest/gtest.h>

#include <string>

#include "core/store/chat_store.h"
#include "tests/webui/web_fixture.h"
#include "webui/cgi_chat.h"
#include "webui/cgi_nonce.h"

namespace {

using web_test::Answer;
using web_test::parse_answer;

class ChatPageTest : public web_test::WebTest {
 protected:
  // The base fixture runs first, and the store is then started with the chat part of its api_.
  // Every test of this class needs it, hence the assertion.
  void SetUp() override {
    WebTest::SetUp();
    ASSERT_EQ(brv_chat_initialize(&api_.chat, 0), 0);
  }

  Answer post(const std::string& body, bool nonce = true) {
    // The nonce goes into the body, where a POST must bring it. Content-Length is taken from this
    // joined text and not from the argument.
    const std::string b = nonce ? "@@=" + std::string(CGI_nonce()) + "&" + body : body;
    return parse_answer(forward("POST /cgi-bin/cgi_chat HTTP/1.1\r\nHost: 127.0.0.1\r\nUser-Agent: t\r\n"
                                "Content-Type: application/x-www-form-urlencoded\r\nContent-Length: " +
                                std::to_string(b.size()) + "\r\nConnection: close\r\n\r\n" + b)
                            .bytes);
  }
  // What the page shows of the store.
  static std::string history(const Answer& a) {
    const std::size_t begin = a.body.find("word-wrap: break-word;\">");
    const std::size_t end = a.body.find("</pre>");
    // Tells a page without the history block from one whose history is empty, which gives "".
    if (begin == std::string::npos || end == std::string::npos) return "(no history)";
    // 24 is the length of the marker searched for above; if that text changes, this number has to
    // follow.
    return a.body.substr(begin + 24, end - begin - 24);
  }
  // An empty store may report 0 or less, so the tests check for emptiness with "at most 0".
  static long store_size() { return brv_chat_info(nullptr); }
};

// The post without the nonce must leave no trace in the store. A message loses the white space at
// its ends, so CR, LF and a space before "hello" do not show.
TEST_F(ChatPageTest, PostsNeedTheNonceAndClearEmpties) {
  (void)post("who=ab&msg=hidden", false);
  EXPECT_LE(store_size(), 0);
  Answer a = post("who=ab&msg=%0D%0A+hello");
  EXPECT_NE(history(a).find("]\nhello\n"), std::string::npos) << history(a);
  EXPECT_NE(history(a).find(" - ab]"), std::string::npos) << history(a);
  EXPECT_EQ(history(a).find("hidden"), std::string::npos);
  EXPECT_NE(a.body.find("value=\"ab\""), std::string::npos);

  // Text behind /CLEAR empties the store first and is then posted together with the command. An
  // empty name is shown as Anonymous.
  a = post("who=&msg=%2FCLEAR+fresh+start");
  EXPECT_EQ(history(a).find("hello"), std::string::npos) << history(a);
  EXPECT_NE(history(a).find(" - Anonymous]"), std::string::npos) << history(a);
  EXPECT_NE(history(a).find("/CLEAR fresh start"), std::string::npos) << history(a);
  // With only white space behind the command nothing is posted after clearing.
  a = post("who=ab&msg=%2FCLEAR+%0D%0A");
  EXPECT_EQ(history(a), "");
  EXPECT_LE(store_size(), 0);
}

// One address is written in two ways: percent escapes in the href, where "?a=1" becomes
// "%3fa%3d1", and HTML entities in the visible text. An /IMAGE line with an ftp address stays
// plain text.
TEST_F(ChatPageTest, AddressesBecomeEscapedLinksAndImages) {
  struct {
    const char* line;
    const char* shown;
  } rows[] = {
      {"see http://h.example/p?a=1&b=<x>\"' now",
       "see <a href=\"http://h.example/p%3fa%3d1%26b%3d%3cx%3e%22%27\" target=\"_blank\" rel=\"noopener noreferrer\">"
       "http://h.example/p?a=1&amp;b=&lt;x&gt;&quot;'</a> now\n"},
      {"/LINK https://h.example/a,b docs here",
       "<a href=\"https://h.example/a%2cb\" target=\"_blank\" rel=\"noopener noreferrer\">docs here</a>\n"},
      {"/IMAGE http://h.example/i.png logo", "<img src=\"http://h.example/i.png\" title=\"logo\">\n"},
      {"/IMAGE ftp://h.example/i.png", "/IMAGE ftp://h.example/i.png\n"},
      {"<b>plain</b>", "&lt;b&gt;plain&lt;/b&gt;\n"},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.line);
    // Goes straight to the store, so the row tests only how the page shows a line. The store is
    // deleted after each row to keep the histories apart.
    ASSERT_GT(brv_chat_append("t", "w", r.line), 0);
    const Answer a = get("/cgi-bin/cgi_chat?op=open&@@=" + std::string(CGI_nonce()));
    EXPECT_NE(history(a).find(r.shown), std::string::npos) << history(a);
    (void)brv_chat_delete();
  }
}

TEST_F(ChatPageTest, PollAndRefreshFollowTheStore) {
  EXPECT_EQ(get("/cgi-bin/cgi_chat?poll=0&@@=" + std::string(CGI_nonce())).body, "0");
  ASSERT_GT(brv_chat_append("t", "w", "first"), 0);
  const long size = store_size();
  const std::string nonce = CGI_nonce();
  // The poll answers with the size of the store, which a page can compare with the size it already
  // has.
  EXPECT_EQ(get("/cgi-bin/cgi_chat?poll=0&@@=" + nonce).body, std::to_string(size));
  const std::string all = get("/cgi-bin/cgi_chat?refresh=0&@@=" + nonce).body;
  EXPECT_NE(all.find("first\n"), std::string::npos);
  // Behind the new text comes a marker with the size of the store, the offset to pass to the next
  // refresh.
  EXPECT_EQ(all.substr(all.find("<@@>")), "<@@>" + std::to_string(size));
  // From the end of the store there is nothing new, and the answer is empty, without even the
  // marker.
  EXPECT_EQ(get("/cgi-bin/cgi_chat?refresh=" + std::to_string(size) + "&@@=" + nonce).body, "");
}

TEST_F(ChatPageTest, PostIsLoggedPerLine) {
  (void)post("who=ab&msg=one%09two%0D%0Athree");
  // The message is split at its line feed into two log lines. The tab is logged as a space, and
  // the first line ends in a space where the carriage return stood.
  EXPECT_EQ(logged("Chat[ab]: one two "), 1) << all_log();
  EXPECT_EQ(logged("Chat[ab]: three"), 1) << all_log();
}

}  // namespace
