// The status pages through whole requests: the system table's rows and
// uptime texts, the server-link sections for each link state, ending a
// remote-user connection (only with the nonce, before the list is read),
// tables that stop at a malformed line, and status texts shown as text.
#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "core/net/ipv4_util.h"
#include "core/store/params.h"
#include "core/status.h"
#include "tests/webui/web_fixture.h"
#include "webui/cgi_nonce.h"
#include "webui/cgi_status.h"
#include "webui/test_hooks.h"

namespace {

using web_test::Answer;
using web_test::parse_answer;

// The agents' and relays' answers by request text, and the requests in order.
std::map<std::string, std::string> g_answers;
// Requests are recorded even when no answer is prepared, so a test can check what the page asked
// for and in which order.
std::vector<std::string> g_requests;

// Stands in for a report source that gets its request and returns its answer in the same buffer.
// The request is copied first, because the answer overwrites it. No entry gives 0, while an entry
// with empty text gives 1 for its terminator. The pages treat the two differently: no section at
// all, or a line saying that there is nothing.
int answer_from(const char* prefix, char* buffer, int request_length, int size) {
  const std::string request = std::string(prefix) + std::string(buffer, static_cast<std::size_t>(request_length));
  g_requests.push_back(request);
  auto it = g_answers.find(request);
  if (it == g_answers.end()) return 0;
  // Leaves one byte for the terminator; a longer answer is cut to what the buffer can take.
  const std::size_t n = std::min(it->second.size(), static_cast<std::size_t>(size) - 1);
  std::memcpy(buffer, it->second.data(), n);
  buffer[n] = '\0';
  return static_cast<int>(n) + 1;
}
// The prefix keeps the two sources apart, since both are asked with an empty request for their
// main list.
int agents(char* buffer, int request_length, int size) { return answer_from("agent:", buffer, request_length, size); }
int relays(char* buffer, int request_length, int size) { return answer_from("relay:", buffer, request_length, size); }

// Would close an attribute and its tag and start an element of its own if it were written
// unescaped.
constexpr const char* kMarkup = "\"><img src=x onerror=alert(1)>";
// The same text as the pages must show it: quote and angle brackets become entities, while the
// equals sign and the parentheses stay.
constexpr const char* kMarkupText = "&quot;&gt;&lt;img src=x onerror=alert(1)&gt;";

// Puts the status pages on prepared reports and a chosen link state. Both are global, so each test
// starts from none and leaves none behind.
class StatusPagesTest : public web_test::WebTest {
 protected:
  // The base class comes first because it builds the host record and the parameter store. The link
  // starts as unknown, so a test without link() sees a page without a server.
  void SetUp() override {
    WebTest::SetUp();
    g_answers.clear();
    g_requests.clear();
    cgi_status_test_set_reports(agents, relays);
    set_hq_status(-1, 0, 0);
  }
  // The reports and the link state are withdrawn before the base class takes down the server and
  // the host record.
  void TearDown() override {
    cgi_status_test_set_reports(nullptr, nullptr);
    set_hq_status(-1, 0, 0);
    WebTest::TearDown();
  }
  // The link as the status line shows it: connection flag and approval flag,
  // or a failure with its reason letter.
  static void link(char connection, char second, char approval) {
    init_hq_status("192.0.2.1", 443, "TLS");
    set_hq_status(2, connection, second);
    set_hq_status(4, approval, 0);
  }
  // Sends a form the way a browser would. The length is taken from the body, so the parser has the
  // request complete in one delivery.
  Answer post(const std::string& path, const std::string& body) {
    return parse_answer(forward("POST " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\nUser-Agent: t\r\n"
                                "Content-Type: application/x-www-form-urlencoded\r\nContent-Length: " +
                                std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body)
                            .bytes);
  }
  // Searches each part behind the end of the one before it, so the parts must appear in this order
  // without overlapping, and a part listed twice must occur twice. Other text may stand between
  // them.
  static bool in_order(const std::string& text, const std::vector<std::string>& parts) {
    std::size_t at = 0;
    for (const std::string& p : parts) {
      at = text.find(p, at);
      if (at == std::string::npos) return false;
      at += p.size();
    }
    return true;
  }
};

TEST_F(StatusPagesTest, SystemTableRowsInOrder) {
  // The device name and the revision carry markup, because both are settings that end up in table
  // cells.
  set_param(PARAM_DEVNAME, kMarkup);
  set_param(PARAM_MODEL, "HMI-7");
  set_param(PARAM_REVISION, "</td><script>x()</script>");
  set_param(PARAM_DOMAIN, "dom-token");
  set_param(PARAM_NAME, "press-line");
  // Vendor and product together make the Platform row, "Acme Panel", while platform_name fills the
  // OS Version row.
  api_.oem.vendor_name = "Acme";
  api_.oem.product_name = "Panel";
  api_.platform.platform_name = "VxWorks";
  Answer a = get("/cgi-bin/cgi_status?status=System");
  ASSERT_EQ(a.status, "HTTP/1.1 200 OK");
  // Full rows are given for the first two, which also fixes the alternating row classes. For the
  // others the label and the start of the value are enough, as with the time, of which only the
  // century is checked.
  EXPECT_TRUE(in_order(a.body, {"<h5>System</h5><table class=\"list\" cellspacing=\"0\" cellpadding=\"3\">",
                                "<tr class=\"generic_alt\"><td align=\"left\"><b>Device Name</b></td>"
                                "<td align=\"right\">" + std::string(kMarkupText) + "</td></tr>\n",
                                "<tr class=\"generic\"><td align=\"left\"><b>Product</b></td><td align=\"right\">"
                                "HMI-7</td></tr>\n",
                                "<b>Serial no.</b>", "<b>Firmware</b></td><td align=\"right\">&lt;/td&gt;&lt;script",
                                "<b>SW Release</b></td><td align=\"right\">9.6.581730264</td>",
                                "<b>Build Type</b></td><td align=\"right\">Release</td>",
                                "<b>Git SHA</b></td><td align=\"right\">b7d2e90c15 [TRK_9.6_REL]</td>",
                                "<b>Platform</b></td><td align=\"right\">Acme Panel</td>",
                                "<b>OS Version</b></td><td align=\"right\">VxWorks</td>", "<b>Primary IP</b>",
                                "<b>Time (UTC)</b></td><td align=\"right\">20", "<b>Uptime</b>", "</table>"}))
      << a.body;
  // The link is still unknown here, so there is no server row.
  EXPECT_EQ(a.body.find("<b>Corrano</b>"), std::string::npos);
  EXPECT_EQ(a.body.find("<img src=x"), std::string::npos);
  EXPECT_NE(a.body.find("var helpsection='status.system';"), std::string::npos);

  // The vendor "Velmora" is the edition's own: no platform row. Connected, the
  // server and the names follow the address.
  api_.oem.vendor_name = "Velmora";
  // The server row needs a standing connection; its address is the one link() passes to
  // init_hq_status.
  link('+', 0, '+');
  a = get("/cgi-bin/cgi_status?status=System");
  EXPECT_EQ(a.body.find("<b>Platform</b>"), std::string::npos);
  EXPECT_TRUE(in_order(a.body, {"<b>Primary IP</b>", "<b>Corrano</b></td><td align=\"right\">192.0.2.1",
                                "<b>- Domain Token</b></td><td align=\"right\">dom-token</td>",
                                "<b>- Appliance Name</b></td><td align=\"right\">press-line</td>", "<b>Time (UTC)</b>"}))
      << a.body;
  // Anything but System or HQ writes nothing of the page's own.
  a = get("/cgi-bin/cgi_status?status=Other");
  // The request still gets the surrounding page, so only the parts that belong to the status
  // sections are looked for.
  EXPECT_EQ(a.body.find("<h5>System</h5>"), std::string::npos);
  EXPECT_EQ(a.body.find("Refresh"), std::string::npos);
}

TEST_F(StatusPagesTest, UptimeTexts) {
  // The two largest units are shown and the rest is dropped: 86400 + 59 seconds give one day and 0
  // hours, without the 59. Numbers are padded to two places except for days, and texts that end in
  // minutes or hours behind a larger unit keep a trailing space. 725 seconds are 12 * 60 + 5.
  const struct {
    std::uint32_t seconds;
    const char* text;
  } rows[] = {
      {59, "59 secs"},
      {1, " 1 sec"},
      {61, " 1 min,  1 sec"},
      {725, "12 mins,  5 secs"},
      {3600, " 1 hour,  0 mins "},
      {3 * 3600 + 12 * 60, " 3 hours, 12 mins "},
      {2 * 86400 + 3 * 3600, "2 days,  3 hours "},
      {86400 + 59, "1 day,  0 hours "},
  };
  for (const auto& r : rows) {
    char text[64];
    status_uptime_text(r.seconds, text, sizeof text);
    EXPECT_STREQ(text, r.text) << r.seconds;
  }
  // Six bytes hold five characters and the terminator, so a text that is too long is cut and still
  // terminated.
  char small[6];
  status_uptime_text(2 * 86400 + 3 * 3600, small, sizeof small);
  EXPECT_STREQ(small, "2 day");
}

TEST_F(StatusPagesTest, ServerSectionFollowsTheLinkState) {
  // Three reports are prepared for each state, so a section that is absent below was left out
  // because of the link and not for want of data.
  g_answers["agent:Y"] = "1\tclient-a\tanna\t65\n";
  g_answers["agent:"] = "L4\t2\tgr\tIDLE\tanna\tPress\tPLC\tSN1\t192.0.2.20\t1\t0\t5\t6\t700\t800\n";
  g_answers["relay:"] = "UP:1\tWeb\t#00\t10.0.0.5:80 (TCP)\t&#9654;\t192.0.2.20:80\t3\t0\t4\t5\t1,200\t900\n";
  // The flags name what each state must show. The agents appear even when the connection is down,
  // the connection list and the relays only when it stands and is attached, and none of the three
  // after a deletion.
  const struct {
    const char* name;
    char connection, second, approval;
    bool notice, deleted, sessions, agents, relays;
  } rows[] = {
      {"up and attached", '+', 0, '+', false, false, true, true, true},
      {"up, not attached", '+', 0, '-', true, false, false, true, false},
      {"down", '-', 0, '+', true, false, false, true, false},
      {"deleted", '-', 'D', '+', true, true, false, false, false},
  };
  for (const auto& r : rows) {
    link(r.connection, r.second, r.approval);
    const Answer a = get("/cgi-bin/cgi_status?status=HQ");
    const std::string& b = a.body;
    // The notice flag covers two different texts. This tells them apart, so that a standing but
    // unattached link shows the relay notice and not the one about a missing connection.
    const bool not_attached = r.connection == '+' && r.approval == '-';
    EXPECT_EQ(b.find("<b>Corrano not connected</b>") != std::string::npos, r.notice && !not_attached) << r.name;
    EXPECT_EQ(b.find("<b>Relay services disabled -- not attached</b>") != std::string::npos, not_attached) << r.name;
    EXPECT_EQ(b.find("Deleted on Corrano") != std::string::npos, r.deleted) << r.name;
    EXPECT_EQ(b.find("Active Tessen Connections") != std::string::npos, r.sessions) << r.name;
    EXPECT_EQ(b.find("Operational Corrano Agents") != std::string::npos, r.agents) << r.name;
    EXPECT_EQ(b.find("Operational Corrano Relays") != std::string::npos, r.relays) << r.name;
    // The button and the help section do not depend on the link state.
    EXPECT_NE(b.find("value=\"Refresh\""), std::string::npos) << r.name;
    EXPECT_NE(b.find("var helpsection='corrano.status';"), std::string::npos) << r.name;
  }
  // The loop ended with the deleted state, so the full page needs the link up again.
  link('+', 0, '+');
  const Answer a = get("/cgi-bin/cgi_status?status=HQ");
  // The connection row: marker, user, client, connect time, the disconnect button.
  EXPECT_NE(a.body.find("<td>&nbsp;1&nbsp;</td><td>&nbsp;anna&nbsp;</td><td>&nbsp;client-a&nbsp;</td>"
                        "<td>&nbsp;00:01:05&nbsp;</td><td><input type=\"button\" name=\"sagdisc_1\""),
            std::string::npos)
      << a.body;
  EXPECT_NE(a.body.find("confirm('Are you sure you want to disconnect this Tessen?')"), std::string::npos);
  // The agent row: in use, its lamp, twelve fields and nothing padded.
  EXPECT_NE(a.body.find("<tr class=\"up\"><td>&nbsp;<img"), std::string::npos) << a.body;
  // The third field of the report, "gr", selects the picture asgr.gif.
  EXPECT_NE(a.body.find("<img src=\"/t159/asgr.gif\" style=\"vertical-align: middle;\">&nbsp;</td><td>&nbsp;IDLE"
                        "&nbsp;</td><td>&nbsp;anna&nbsp;</td><td>&nbsp;Press"),
            std::string::npos);
  EXPECT_NE(a.body.find("<td>&nbsp;700&nbsp;</td><td>&nbsp;800&nbsp;</td></tr>"), std::string::npos);
  // The relay row: the arrow passes as markup, twelve cells.
  EXPECT_NE(a.body.find("<td>&nbsp;UP:1&nbsp;</td><td>&nbsp;Web&nbsp;</td><td>&nbsp;#00&nbsp;</td><td>&nbsp;"
                        "10.0.0.5:80 (TCP)&nbsp;</td><td>&nbsp;&#9654;&nbsp;</td><td>&nbsp;192.0.2.20:80&nbsp;"),
            std::string::npos);
  EXPECT_NE(a.body.find("1,200&nbsp;</td><td>&nbsp;900&nbsp;</td></tr>"), std::string::npos);
}

TEST_F(StatusPagesTest, EmptyAnswersShowTheirLinesAndShortRowsArePadded) {
  link('+', 0, '+');
  // An empty text is still an answer, with a returned length of 1, so the section appears with its
  // line for an empty list.
  g_answers["agent:Y"] = "";
  g_answers["agent:"] = "4\t2\txx\t*FAILED\t\tPress\n";
  g_answers["relay:"] = "";
  Answer a = get("/cgi-bin/cgi_status?status=HQ");
  EXPECT_NE(a.body.find("No Active Tessen Connections"), std::string::npos);
  EXPECT_NE(a.body.find("No operational Corrano Relays"), std::string::npos);
  // No lamp for "x", the '*' dropped, padded to thirteen cells.
  std::string padded = "<tr class=\"generic\"><td>&nbsp;<img src=\"/t159/appl.gif\" style=\"vertical-align: middle;\">"
                       "&nbsp;</td><td>&nbsp;FAILED&nbsp;</td><td>&nbsp;&nbsp;</td><td>&nbsp;Press";
  // The row has four cells so far: picture, state, an empty user and the name. Nine more make
  // thirteen.
  for (int i = 0; i < 9; ++i) padded += "&nbsp;</td><td>&nbsp;";
  padded += "&nbsp;</td></tr>";
  EXPECT_NE(a.body.find(padded), std::string::npos) << a.body;

  // A line that ends early ends the table: the rows before it stay.
  g_answers["agent:"] = "4\t2\tgr\tIDLE\tx\tFirst\n4\t2\n4\t2\tgr\tIDLE\tx\tThird\n";
  g_answers["relay:"] = "*DOWN\tR1\t#01\n" "broken\n" "*DOWN\tR3\t#03\n";
  // The same rule for the connection list: the second line lacks its user, so there is no button
  // for number 2.
  g_answers["agent:Y"] = "1\tc\tu\t5\n2\tc\n";
  a = get("/cgi-bin/cgi_status?status=HQ");
  EXPECT_NE(a.body.find("First"), std::string::npos);
  EXPECT_EQ(a.body.find("Third"), std::string::npos);
  // In the relay table a leading asterisk turns into bold type and is itself not shown.
  EXPECT_NE(a.body.find("<td>&nbsp;<b>DOWN</b>&nbsp;</td><td>&nbsp;R1"), std::string::npos) << a.body;
  EXPECT_EQ(a.body.find("R3"), std::string::npos);
  EXPECT_NE(a.body.find("sagdisc_1"), std::string::npos);
  EXPECT_EQ(a.body.find("sagdisc_2"), std::string::npos);
  // No answer at all: no table and no line.
  g_answers.clear();
  a = get("/cgi-bin/cgi_status?status=HQ");
  EXPECT_EQ(a.body.find("Tessen Connections"), std::string::npos);
  EXPECT_EQ(a.body.find("Corrano Agents"), std::string::npos);
  EXPECT_EQ(a.body.find("Corrano Relays"), std::string::npos);
}

TEST_F(StatusPagesTest, DisconnectNeedsTheNonceAndComesBeforeTheList) {
  link('+', 0, '+');
  g_answers["agent:Y"] = "1\tc1\tu1\t5\n2\tc2\tu2\t6\n";
  // Fetched once and used for several rows, which works because a request does not use the nonce
  // up.
  const std::string nonce = CGI_nonce();
  // The button may arrive as its own field or, URL-encoded, as the value of _SUBMIT_, where
  // sagdisc_2%3D decodes to sagdisc_2=. Either way a matching nonce must come along in body or
  // query. The last row has a valid nonce but a field name with a y behind the number, which does
  // not count as the button.
  const struct {
    const char* name;
    std::string path;
    std::string body;
    bool ends;
  } rows[] = {
      {"body nonce", "/cgi-bin/cgi_status?status=HQ", "@@=" + nonce + "&_SUBMIT_=sagdisc_2%3D", true},
      {"query nonce", "/cgi-bin/cgi_status?status=HQ&@@=" + nonce + "&sagdisc_2=", "", true},
      {"no nonce", "/cgi-bin/cgi_status?status=HQ", "_SUBMIT_=sagdisc_2%3D", false},
      {"wrong nonce", "/cgi-bin/cgi_status?status=HQ", "@@=00112233445566778899aabbccddeeff&sagdisc_2=", false},
      {"image coordinate", "/cgi-bin/cgi_status?status=HQ", "@@=" + nonce + "&sagdisc_2y=4", false},
  };
  for (const auto& r : rows) {
    // Without this the requests of earlier rows would be counted again.
    g_requests.clear();
    // A row without a body becomes a GET, so the query alone has to carry both the nonce and the
    // button.
    const Answer a = r.body.empty() ? get(r.path) : post(r.path, r.body);
    EXPECT_EQ(a.status, "HTTP/1.1 200 OK") << r.name;
    std::vector<std::string> asked;
    for (const std::string& q : g_requests) {
      // The page also asks for agents and relays. Only the request to end connection 2 and the one
      // for the connection list matter here.
      if (q == "agent:C2" || q == "agent:Y") asked.push_back(q);
    }
    // The end request has to come first, so that the list is read after it. Where the disconnect
    // is refused, the list is still read and the page still answers 200.
    const std::vector<std::string> expected =
        r.ends ? std::vector<std::string>{"agent:C2", "agent:Y"} : std::vector<std::string>{"agent:Y"};
    EXPECT_EQ(asked, expected) << r.name;
  }
  // The request after it asks for no end again.
  g_requests.clear();
  (void)get("/cgi-bin/cgi_status?status=HQ");
  // Compares the first seven characters, so an end request for a different number would be noticed
  // as well.
  for (const std::string& q : g_requests) EXPECT_NE(q.substr(0, 7), "agent:C") << q;
}

TEST_F(StatusPagesTest, StatusTextsShowAsText) {
  link('+', 0, '+');
  const std::string m = kMarkup;
  // Client and user both carry the markup, and the agent and relay reports below put it into their
  // state and name fields.
  g_answers["agent:Y"] = "1\t" + m + "\t" + m + "\t5\n";
  g_answers["agent:"] = "4\t2\t\"<\t*" + m + "\t\t" + m + "\t</xmp><script>alert(2)</script>\t&#60;b&#62;\n";
  g_answers["relay:"] = "*" + m + "\t" + m + "\t#00\t</xmp>\t<b>x</b>\t&#9664;x\n";
  const Answer a = get("/cgi-bin/cgi_status?status=HQ");
  // These checks only show that the raw forms are absent. The ones that follow show that the texts
  // were escaped and not simply dropped.
  EXPECT_EQ(a.body.find("<img src=x"), std::string::npos);
  EXPECT_EQ(a.body.find("<script>alert"), std::string::npos);
  EXPECT_EQ(a.body.find("</xmp>"), std::string::npos);
  EXPECT_EQ(a.body.find("<b>x</b>"), std::string::npos);
  EXPECT_EQ(a.body.find("asx"), std::string::npos);  // no lamp of other characters
  EXPECT_NE(a.body.find("&nbsp;" + std::string(kMarkupText) + "&nbsp;"), std::string::npos);
  // The bold tags come from the page because of the asterisk, while the state between them is
  // escaped.
  EXPECT_NE(a.body.find("<b>" + std::string(kMarkupText) + "</b>"), std::string::npos);
  EXPECT_NE(a.body.find("&lt;/xmp&gt;&lt;script&gt;alert(2)&lt;/script&gt;"), std::string::npos);
  // Numeric references other than the two arrows are written as text.
  EXPECT_NE(a.body.find("&amp;#60;b&amp;#62;"), std::string::npos);
  // Bold tags that come from the report itself are shown as characters, in contrast to those the
  // page adds.
  EXPECT_NE(a.body.find("&lt;b&gt;x&lt;/b&gt;"), std::string::npos);
  // The left arrow passes unchanged even with more text behind it.
  EXPECT_NE(a.body.find("&#9664;x"), std::string::npos);
}

}  // namespace
