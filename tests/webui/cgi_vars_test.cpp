// Request variables: URL decoding, the constructor's special names and
// trimming, query and form loading, multipart bodies, the sorted lookup with
// its nonce demand, the request marks, the nonce gate, secrets in debug lines,
// the per-request temporaries and Base64.
#include "core/lib/test_hooks.h"
#include "webui/cgi_vars.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "core/lib/host_api.h"
#include "core/lib/kx_alloc.h"
#include "tests/webui/web_fixture.h"
#include "webui/cgi_base64.h"
#include "webui/cgi_nonce.h"
#include "webui/cgi_tmp.h"
#include "webui/response.h"
#include "webui/test_hooks.h"

namespace {

using web_test::parse_answer;

// Keeps the texts the variables point into alive for one test.
struct Texts {
  // When the outer vector grows, the inner ones are moved and their buffers stay where they are,
  // so pointers handed out earlier remain valid. With std::string inside, short texts would move
  // along with their objects.
  std::vector<std::vector<char>> store;
  // Gives a writable copy with a NUL behind it, as the loaders take char pointers and CGI_unescape
  // decodes in place. Zero bytes within the text are kept.
  char* operator()(const std::string& s) {
    store.emplace_back(s.begin(), s.end());
    store.back().push_back('\0');
    return store.back().data();
  }
};

class CgiVarsTest : public web_test::WebTest {
 protected:
  // The list goes first, while the texts it points into still exist. The current connection is
  // unset before it is closed, and c_ is null in tests that opened none or closed it themselves.
  void TearDown() override {
    CGI_free_vars(&list_);
    web_server_set_current(nullptr);
    if (c_ != nullptr) web_server_tvx_close(c_);
    cgi_nonce_test_reset();
    web_test::WebTest::TearDown();
  }
  // The flags name the source the variable claims to come from. A null result means that nothing
  // was added.
  CgiVariable* add(const std::string& name, const std::string& value, std::uint32_t flags,
                   int length = 0) {
    return cgi_add_var(&list_, t_(name), t_(value), length, nullptr, flags);
  }
  // With flags of 0 any source will do; a source flag narrows the search, and a nonce flag makes
  // the value depend on the nonce the request brought.
  const char* value(const char* name, std::uint32_t flags = 0) {
    return CGI_var_getvalue_from(name, list_, flags);
  }
  // A forwarded connection for the answers that the nonce gate writes.
  void open_answer() {
    // Must run before CGI_verify_nonce, which is given no connection and writes its refusal to the
    // current one.
    c_ = web_server_tvx_connect(&tag_);
    c_->http_minor = 1;
    c_->no_chunking = 1;
    web_server_set_current(c_);
  }
  // The answer has to be finished before the bytes of the session are parsed.
  std::string answer_body() {
    finalize_ws_response(c_);
    return parse_answer(web_test::sessions()[&tag_].bytes).body;
  }

  CgiVariable* list_ = nullptr;
  // Holds what list_ points into, so it may be destroyed only after TearDown has freed the list.
  Texts t_;
  char tag_ = 0;
  WebConnection* c_ = nullptr;
};

// Decoding works in place, which is possible because the result is never longer than the input. An
// escape that is cut short or has no hex digits stays as it is: "%41+%2" becomes "A %2", and the
// returned length is 4.
TEST(CgiUnescape, Table) {
  struct {
    const char* in;
    const char* out;
  } rows[] = {
      {"plain", "plain"},     {"%41+%2", "A %2"},     {"%4a%4A", "JJ"},  {"%zz%", "%zz%"},
      {"a+b+", "a b "},       {"100%", "100%"},       {"%2", "%2"},      {"%e2%82%ac", "\xe2\x82\xac"},
      {"", ""},
  };
  for (const auto& r : rows) {
    std::string s = r.in;
    std::vector<char> buf(s.begin(), s.end());
    buf.push_back('\0');
    EXPECT_EQ(CGI_unescape(buf.data()), std::strlen(r.out)) << r.in;
    EXPECT_STREQ(buf.data(), r.out) << r.in;
  }
  EXPECT_EQ(CGI_unescape(nullptr), 0u);
}

// The ampersand, the semicolon and the line end all separate pairs here.
TEST_F(CgiVarsTest, QueryLoading) {
  CGI_load_variables(&list_, t_("a=1&b=%41+%2&c&d=;e=5\r\nf%3Dg=h"), CGI_SRC_QUERY);
  EXPECT_STREQ(value("a"), "1");
  EXPECT_STREQ(value("b"), "A %2");
  EXPECT_EQ(value("c"), nullptr);
  EXPECT_STREQ(value("d"), "");
  // This lookup treats an empty value like a missing one, where the plain lookup above returns the
  // empty text.
  EXPECT_EQ(CGI_var_getvalue0("d", list_), nullptr);
  EXPECT_STREQ(value("e"), "5");
  EXPECT_STREQ(value("f=g"), "h");  // the name is split before it is decoded
  // The five are a, b, d, e and "f=g"; c has no equals sign and is not stored. The index is there
  // to read only because the lookups above have built it.
  EXPECT_EQ(list_->index->count, 5u);
}

// Trimming applies to body and header values but not to those marked raw. The prefix of three
// underscores is removed as often as it occurs, then a leading bar, so "___|bar" ends up as "bar".
TEST_F(CgiVarsTest, SpecialNamesAndTrimming) {
  add("field", "  x y \t", CGI_SRC_BODY);
  add("Header", "  v  ", CGI_SRC_HEADER);
  add("raw", "  {\"a\": 1} ", CGI_SRC_BODY | CGI_RAW);
  add("hdr%41", "%41", CGI_SRC_HEADER);
  // A _SUBMIT_ variable carries its real name and value inside its value, "apply=Save" becoming
  // apply with the value Save. Without an equals sign there is no name to take, and nothing is
  // added.
  EXPECT_EQ(add("_SUBMIT_", "", CGI_SRC_BODY), nullptr);
  EXPECT_EQ(add("_SUBMIT_", "noequals", CGI_SRC_BODY), nullptr);
  add("_SUBMIT_", "apply=Save", CGI_SRC_BODY);
  add("___pass", "p", CGI_SRC_BODY);
  add("______twice", "t", CGI_SRC_BODY);
  add("___|bar", "b", CGI_SRC_BODY);
  add("|pipe", "q", CGI_SRC_BODY);

  EXPECT_STREQ(value("field"), "x y");
  EXPECT_STREQ(value("Header"), "v");
  EXPECT_STREQ(value("raw"), "  {\"a\": 1} ");
  EXPECT_STREQ(value("hdrA"), "%41");  // names are decoded, header values are not
  EXPECT_STREQ(value("apply"), "Save");
  EXPECT_EQ(value("_SUBMIT_"), nullptr);
  EXPECT_STREQ(value("pass"), "p");
  EXPECT_STREQ(value("twice"), "t");
  EXPECT_STREQ(value("bar"), "b");
  EXPECT_STREQ(value("pipe"), "q");
}

TEST_F(CgiVarsTest, LookupBySourceAndHeaderCase) {
  add("x", "from query", CGI_SRC_QUERY);
  add("x", "from body", CGI_SRC_BODY);
  add("Content-Type", "text/plain", CGI_SRC_HEADER);
  EXPECT_STREQ(value("x", CGI_SRC_QUERY), "from query");
  EXPECT_STREQ(value("x", CGI_SRC_BODY), "from body");
  // Without a source either of the two may be returned, so only the presence of a value is
  // checked.
  EXPECT_NE(value("x"), nullptr);
  EXPECT_EQ(value("x", CGI_SRC_HEADER), nullptr);
  // Case is ignored only when headers are asked for by their flag. The same spelling without the
  // flag finds nothing.
  EXPECT_STREQ(value("content-type", CGI_SRC_HEADER), "text/plain");
  EXPECT_EQ(value("content-type"), nullptr);
  // An insertion after a lookup drops and rebuilds the sorted index.
  add("a", "first", CGI_SRC_QUERY);
  EXPECT_STREQ(value("a"), "first");
}

// Of several variables with one name and source the first to arrive is found,
// whatever the other names around them: the server's own variables are added
// first and must win over header lines of the same name.
TEST_F(CgiVarsTest, EqualNamesFindTheFirstArrival) {
  // The list length varies because a sort that does not keep equal names in order may still look
  // right on a short list and fail on a longer one.
  for (int n : {2, 17, 40, 101}) {
    CGI_free_vars(&list_);
    add("URI", "/real", CGI_SRC_HEADER);
    for (int i = 0; i < n; ++i) {
      // Scatters the padding on both sides of URI in the sort order. 7919 leaves 41 modulo the
      // prime 101, so the numbers run 0, 41, 82, 22 and do not repeat for i below 101.
      add(std::string(i % 2 ? "A" : "Z") + std::to_string(i * 7919 % 101), "pad", CGI_SRC_HEADER);
      if (i % 3 == 0) add("URI", "/claimed" + std::to_string(i), CGI_SRC_HEADER);
    }
    // With n at 17 the rivals come from i = 0, 3, 6, 9, 12 and 15, six in all, and still the one
    // added before the loop is found.
    EXPECT_STREQ(value("URI", CGI_SRC_HEADER), "/real") << n;
    EXPECT_STREQ(value("URI"), "/real") << n;
  }
}

// The marks are kept per source: a right nonce in a header sets neither, one in the query sets
// only the query mark, and a wrong one added earlier does not stand in the way of a right one.
TEST_F(CgiVarsTest, NonceMarks) {
  const std::string nonce = CGI_nonce();
  add("@@", nonce, CGI_SRC_HEADER);
  EXPECT_EQ(list_->flags & (CGI_NONCE_QUERY | CGI_NONCE_BODY), 0u);
  // A nonce that differs in its first digit only.
  add("@@", std::string(1, nonce[0] == '0' ? '1' : '0') + nonce.substr(1), CGI_SRC_QUERY);
  EXPECT_EQ(list_->flags & CGI_NONCE_QUERY, 0u);
  add("@@", nonce, CGI_SRC_QUERY);
  EXPECT_NE(list_->flags & CGI_NONCE_QUERY, 0u);
  EXPECT_EQ(list_->flags & CGI_NONCE_BODY, 0u);
  add("@@", nonce, CGI_SRC_BODY);
  EXPECT_NE(list_->flags & CGI_NONCE_BODY, 0u);
}

TEST_F(CgiVarsTest, DemandedNonceMissing) {
  add("Method", "POST", CGI_SRC_HEADER);
  add("@@", CGI_nonce(), CGI_SRC_QUERY);
  add("access", "enable", CGI_SRC_BODY);
  // The flag asks where the nonce came from, not the variable: access is a body variable and is
  // still returned on the strength of the query nonce.
  EXPECT_STREQ(value("access", CGI_NONCE_QUERY), "enable");
  // With both flags one matching nonce is enough.
  EXPECT_STREQ(value("access", CGI_NONCE_QUERY | CGI_NONCE_BODY), "enable");
  // The request has no body nonce, so the value is withheld as if the variable did not exist, and
  // a warning names it.
  EXPECT_EQ(value("access", CGI_NONCE_BODY), nullptr);
  EXPECT_EQ(logged("request from 127.0.0.1 without required nonce (var: access); possible CSRF attack!"), 1);
  // A variable that is missing anyway warns of nothing.
  EXPECT_EQ(value("other", CGI_NONCE_BODY), nullptr);
  // Still the one warning from the access lookup above.
  EXPECT_EQ(logged("possible CSRF"), 1);
}

// Host and port must both agree and be followed by a slash. A host that only appears in the path
// of another address does not count, while a referer that is just a path does.
TEST_F(CgiVarsTest, OriginMarks) {
  struct {
    const char* host;
    const char* referer;
    bool same;
  } rows[] = {
      {"127.0.0.1:11444", "http://127.0.0.1:11444/cgi-bin/cgi_chat", true},
      {"127.0.0.1:11444", "http://127.0.0.1:8080/x", false},
      {"127.0.0.1:11444", "http://evil.example/127.0.0.1:11444/", false},
      {"127.0.0.1:11444", "http://127.0.0.1:11444", false},
      {"localhost", "/relative/path", true},
  };
  for (const auto& r : rows) {
    CGI_free_vars(&list_);
    add("Method", "GET", CGI_SRC_HEADER);
    add("Referer", r.referer, CGI_SRC_HEADER);
    EXPECT_NE(list_->flags & CGI_HAS_REFERER, 0u);
    EXPECT_EQ(list_->flags & CGI_SAME_ORIGIN, 0u);  // no Host yet
    // The comparison can succeed only now that both headers are present, here with the referer
    // first. The lower-case name is accepted, as header names are matched without regard to case.
    add("host", r.host, CGI_SRC_HEADER);
    EXPECT_EQ((list_->flags & CGI_SAME_ORIGIN) != 0, r.same) << r.referer;
  }
  // Only header variables mark anything.
  CGI_free_vars(&list_);
  add("Referer", "x", CGI_SRC_QUERY);
  EXPECT_EQ(list_->flags & CGI_HAS_REFERER, 0u);
}

// Part values are neither trimmed nor decoded, but the file name is, and header names within a
// part may be in any case. The uploaded bytes contain "--X", the beginning of the boundary, which
// must not end the part.
TEST_F(CgiVarsTest, Multipart) {
  const std::string body =
      "--XyZ\r\n"
      "Content-Disposition: form-data; name=\"note\"\r\n\r\n"
      " a+b%20 \r\n"
      "--XyZ\r\n"
      "content-disposition: form-data; name=\"upload\"; filename=\"my%20file.bin\"\r\n"
      "Content-Type: application/octet-stream\r\n\r\n"
      "\x01\x02--X\r\nyz\r\n"
      "--XyZ--\r\n";
  char* b = t_(body);
  CGI_load_multipart(&list_, t_("multipart/form-data; boundary=XyZ"), b, body.size());
  EXPECT_EQ(logged("malformed form-data"), 0);
  EXPECT_STREQ(value("note", CGI_SRC_BODY), " a+b%20 ");
  // Fetches the variable itself, as a value alone would give neither the file name nor the length.
  const CgiVariable* f = CGI_var_get("upload", list_);
  ASSERT_NE(f, nullptr);
  EXPECT_STREQ(f->file_name, "my file.bin");
  // Two control bytes, "--X", CR, LF and "yz" make 9. The line end before the next boundary
  // belongs to the boundary and is not counted.
  ASSERT_EQ(f->length, 9u);
  EXPECT_EQ(std::string(f->value, f->length), std::string("\x01\x02--X\r\nyz"));
}

TEST_F(CgiVarsTest, MalformedMultipartKeepsEarlierParts) {
  // Ends without the final line end, so even this text is reported as malformed, although both of
  // its parts are complete and kept.
  const std::string good =
      "--b1\r\nContent-Disposition: form-data; name=\"one\"\r\n\r\n1\r\n"
      "--b1\r\nContent-Disposition: form-data; name=\"two\"\r\n\r\n2\r\n--b1--";
  struct {
    const char* name;
    std::string body;
    const char* boundary;
    bool two;
  } rows[] = {
      {"no CR LF after the end", good, "boundary=b1", true},
      {"bytes behind the end", good + "\r\nX", "boundary=b1", true},
      {"part without name",
       "--b1\r\nContent-Disposition: form-data; name=\"one\"\r\n\r\n1\r\n"
       "--b1\r\nContent-Disposition: form-data; filename=\"x\"\r\n\r\n2\r\n--b1--\r\n",
       "boundary=b1", false},
      {"part without disposition",
       "--b1\r\nContent-Disposition: form-data; name=\"one\"\r\n\r\n1\r\n--b1\r\nX: y\r\n\r\n2\r\n--b1--\r\n",
       "boundary=b1", false},
      {"unterminated part", "--b1\r\nContent-Disposition: form-data; name=\"one\"\r\n\r\n1\r\n--b1\r\n"
       "Content-Disposition: form-data; name=\"two\"\r\n\r\n2", "boundary=b1", false},
  };
  for (const auto& r : rows) {
    CGI_free_vars(&list_);
    // Emptied for each row, so that the count of 1 below belongs to this body alone.
    web_test::captured_log().clear();
    CGI_load_multipart(&list_, t_(std::string("multipart/form-data; ") + r.boundary), t_(r.body),
                       r.body.size());
    EXPECT_EQ(logged("malformed form-data"), 1) << r.name;
    EXPECT_STREQ(value("one"), "1") << r.name;
    // A second part that lacks its name, its disposition or its end is dropped, while damage
    // behind the closing boundary costs no part.
    EXPECT_EQ(value("two") != nullptr, r.two) << r.name;
  }
  // No boundary at all: nothing is decoded.
  CGI_free_vars(&list_);
  CGI_load_multipart(&list_, t_("multipart/form-data"), t_(good), good.size());
  EXPECT_EQ(list_, nullptr);
}

TEST_F(CgiVarsTest, NonceIsStableLowerHex) {
  // Copied into a string, so that the old value is still there to compare after the reset below.
  const std::string n = CGI_nonce();
  ASSERT_EQ(n.size(), 32u);
  for (char ch : n) EXPECT_TRUE((ch >= '0' && ch <= '9') || (ch >= 'a' && ch <= 'f')) << n;
  EXPECT_EQ(n, CGI_nonce());
  cgi_nonce_test_reset();
  EXPECT_NE(n, CGI_nonce());
  EXPECT_TRUE(cgi_nonce_matches(CGI_nonce()));
  // After the reset a nonce handed out earlier is no longer accepted.
  EXPECT_FALSE(cgi_nonce_matches(n.c_str()));
  EXPECT_FALSE(cgi_nonce_matches(""));
}

// A POST needs its nonce in the body and a GET may bring it in the query. Without a nonce the chat
// page is let through on a referer of the same origin, but hqplug with the same referer is
// refused.
TEST_F(CgiVarsTest, VerifyNonce) {
  const std::string nonce = CGI_nonce();
  struct {
    const char* name;
    int post;
    const char* query_nonce;
    const char* body_nonce;
    const char* referer;
    const char* page;
    int refused;
    const char* log;
  } rows[] = {
      {"POST with body nonce", 1, nullptr, "N", nullptr, "hqplug", 0, nullptr},
      {"GET with query nonce", 0, "N", nullptr, nullptr, "hqplug", 0, nullptr},
      {"POST with query nonce only", 1, "N", nullptr, nullptr, "hqplug", 1, "BODY nonce expected"},
      {"wrong body nonce", 1, nullptr, "stale", nullptr, "hqrelay", 1, "refused nonce \"stale\" from BODY"},
      {"no nonce", 0, nullptr, nullptr, nullptr, "chat", 1, "chat: no nonce"},
      {"same origin chat", 1, nullptr, nullptr, "http://127.0.0.1/x", "chat", 0, nullptr},
      {"same origin other page", 1, nullptr, nullptr, "http://127.0.0.1/x", "hqplug", 1, nullptr},
  };
  for (const auto& r : rows) {
    CGI_free_vars(&list_);
    web_test::captured_log().clear();
    web_test::sessions().clear();
    add("Method", r.post ? "POST" : "GET", CGI_SRC_HEADER);
    add("Host", "127.0.0.1", CGI_SRC_HEADER);
    if (r.referer) add("Referer", r.referer, CGI_SRC_HEADER);
    // "N" in the table stands for the current nonce, which is known only at run time; other texts
    // are used as they are.
    auto real = [&](const char* v) { return std::strcmp(v, "N") == 0 ? nonce : std::string(v); };
    if (r.query_nonce) add("@@", real(r.query_nonce), CGI_SRC_QUERY);
    if (r.body_nonce) add("@@", real(r.body_nonce), CGI_SRC_BODY);
    open_answer();
    EXPECT_EQ(CGI_verify_nonce(list_, r.page, r.post), r.refused) << r.name;
    if (r.refused) {
      EXPECT_EQ(answer_body(), std::string("<html>") + CGI_NONCE_REFUSAL + "</html>") << r.name;
    }
    web_server_set_current(nullptr);
    web_server_tvx_close(c_);
    // Cleared because TearDown would otherwise close the same connection a second time.
    c_ = nullptr;
    if (r.log) {
      EXPECT_EQ(logged(r.log), 1) << r.name << "\n" << all_log();
    } else {
      // Also covers the same-origin refusal of hqplug, which expects no log line with the page's
      // name.
      EXPECT_EQ(logged(r.page), 0) << r.name << "\n" << all_log();
    }
    // Holds for refused requests too: a valid nonce sent in the wrong place must not be quoted in
    // the log.
    EXPECT_EQ(all_log().find(nonce), std::string::npos) << r.name;
  }
}

// Values are masked by their name or by their source, and within addresses the nonce and fields
// with the underscore prefix are masked one by one, so that "a=1" remains readable.
TEST_F(CgiVarsTest, SecretsStayOutOfDebugLines) {
  KX_debug_level = 100;
  const std::string nonce = CGI_nonce();
  add("___item_1_13", "S3cret", CGI_SRC_BODY);
  add("@@", nonce, CGI_SRC_BODY);
  add("ProxyPass", "hunter2", CGI_SRC_QUERY);
  add("Authorization", "Basic dXNlcjpwdw==", CGI_SRC_HEADER);
  add("body", "{\"ProxyPass\":\"x\"}", CGI_SRC_BODY | CGI_RAW);
  add("name", "visible", CGI_SRC_BODY);
  add("URI", "/cgi-bin/cgi_hqplug?a=1&@@=" + nonce + "&___p=x", CGI_SRC_HEADER);
  add("Referer", "http://127.0.0.1/cgi-bin/cgi_menu?@@=" + nonce, CGI_SRC_HEADER);
  (void)value("item_1_13");
  (void)value("@@");
  // Taken after the two lookups, because a lookup writes a debug line of its own that could show
  // the value.
  const std::string log = all_log();
  for (const char* secret : {"S3cret", "hunter2", "dXNlcjpwdw", "ProxyPass\":\"x"}) {
    EXPECT_EQ(log.find(secret), std::string::npos) << secret << "\n" << log;
  }
  EXPECT_EQ(log.find(nonce), std::string::npos);
  // The prefix is already gone from the logged name, so the masking must still know that the
  // variable had it. The 2 stands for the body source, as the 4 further down does for a header.
  EXPECT_EQ(logged("cgi[item_1_13,2]=****"), 1) << log;
  EXPECT_EQ(logged("cgi[name,2]=visible"), 1) << log;
  EXPECT_EQ(logged("get(item_1_13,0)=>****"), 1) << log;
  EXPECT_EQ(logged("cgi[URI,4]=/cgi-bin/cgi_hqplug?a=1&@@=****&___p=****"), 1) << log;
  EXPECT_EQ(logged("cgi[Referer,4]=http://127.0.0.1/cgi-bin/cgi_menu?@@=****"), 1) << log;
}

TEST_F(CgiVarsTest, AllocationFailuresLeaveAConsistentList) {
  const std::size_t before = KX_alloc_test_live_blocks();
  // Fails the first allocation, then the second and so on, until a load gets through without
  // reaching the chosen one.
  for (long n = 1; n < 40; ++n) {
    KX_alloc_test_fail_nth(n, false);
    CGI_load_variables(&list_, t_("a=1&b=2&c=3&d=4"), CGI_SRC_QUERY);
    // Read before the next call sets the injection anew.
    const bool failed = KX_alloc_test_injected() > 0;
    // Switched off before the lookups, which build the index and must not be hit by the failure
    // meant for loading.
    KX_alloc_test_fail_nth(0, false);
    // Whatever was added can be looked up; a lookup never crashes.
    int found = 0;
    for (const char* name : {"a", "b", "c", "d"}) found += value(name) != nullptr;
    if (list_ != nullptr) {
      // No variable may be counted that cannot be found, however far the load got. If nothing was
      // added the list is null and has no index.
      EXPECT_EQ(static_cast<std::uint32_t>(found), list_->index->count);
    }
    CGI_free_vars(&list_);
    EXPECT_EQ(KX_alloc_test_live_blocks(), before) << n;
    if (!failed) break;
  }
}

TEST_F(CgiVarsTest, Temporaries) {
  const std::size_t before = KX_alloc_test_live_blocks();
  auto* a = static_cast<char*>(cgi_malloc_tmp(10));
  ASSERT_NE(a, nullptr);
  std::memcpy(a, "123456789", 10);
  auto* z = static_cast<unsigned char*>(cgi_calloc_tmp(4, 8));
  ASSERT_NE(z, nullptr);
  for (int i = 0; i < 32; ++i) EXPECT_EQ(z[i], 0);
  // The product does not fit a size_t. It must fail and not wrap round to a small block.
  EXPECT_EQ(cgi_calloc_tmp(SIZE_MAX / 2, 4), nullptr);
  auto* grown = static_cast<char*>(cgi_realloc_tmp(a, 100000));
  ASSERT_NE(grown, nullptr);
  EXPECT_STREQ(grown, "123456789");
  char foreign[16];
  // Only blocks made or marked as temporaries can be resized; for other memory the answer is null.
  EXPECT_EQ(cgi_realloc_tmp(foreign, 10), nullptr);
  EXPECT_STREQ(cgi_strdup_tmp("copy"), "copy");
  EXPECT_EQ(cgi_strdup_tmp(nullptr), nullptr);
  char* text = nullptr;
  EXPECT_EQ(cgi_asprintf_tmp(&text, "%s-%d", "x", 7), 3);
  EXPECT_STREQ(text, "x-7");
  // The text is cut at 15995 characters, and the result is the length after the cut, not the 20000
  // asked for.
  EXPECT_EQ(cgi_asprintf_tmp(&text, "%s", std::string(20000, 'w').c_str()), 15995);
  EXPECT_EQ(std::strlen(text), 15995u);
  void* elsewhere = KX_malloc(64);
  // Hands over a block allocated elsewhere, so that cgi_free_tmp releases it with the others and
  // it needs no KX_free here.
  EXPECT_EQ(cgi_mark_tmp(elsewhere), elsewhere);
  EXPECT_EQ(cgi_mark_tmp(nullptr), nullptr);
  // The six are the grown block, the zeroed one, the copy, the two formatted texts and the marked
  // block. The first formatted text still counts although its pointer was overwritten, and growing
  // replaced an entry without adding one.
  EXPECT_EQ(cgi_tmp_test_count(), 6);
  cgi_free_tmp();
  EXPECT_EQ(cgi_tmp_test_count(), 0);
  EXPECT_EQ(KX_alloc_test_live_blocks(), before);
}

TEST(CgiBase64, Rfc4648Vectors) {
  const char* rows[][2] = {{"", ""},         {"f", "Zg=="},         {"fo", "Zm8="},
                           {"foo", "Zm9v"},  {"foob", "Zm9vYg=="},  {"fooba", "Zm9vYmE="},
                           {"foobar", "Zm9vYmFy"}};
  for (const auto& r : rows) {
    // The encoder returns a new block that the caller frees with KX_free, and for empty input an
    // empty text, not null.
    char* enc = CGI_base64_encode(r[0], std::strlen(r[0]));
    ASSERT_NE(enc, nullptr);
    EXPECT_STREQ(enc, r[1]);
    // Decodes into the same buffer and puts a NUL behind the result, so the encoded text is gone
    // afterwards.
    EXPECT_EQ(CGI_base64_decode(enc), std::strlen(r[0]));
    EXPECT_STREQ(enc, r[0]);
    KX_free(enc);
  }
  // An array and not a pointer to the literal, because decoding writes into it. The line break in
  // the middle is skipped.
  char spaced[] = "Zm9v\r\nYmFy";
  EXPECT_EQ(CGI_base64_decode(spaced), 6u);
  EXPECT_STREQ(spaced, "foobar");
}

}  // namespace
