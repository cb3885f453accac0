// The menu frames and the setup assistant through whole requests: the top
// menu's entries and separators, the submenus and info pages with their
// links, the logo frames, and the assistant's overview in every state of the
// link, shown without looking a name up and with stored values as text.
#include <gtest/gtest.h>

#include <arpa/inet.h>

#include <string>
#include <vector>

#include "core/store/confmark.h"
#include "core/lib/kx_alloc.h"
#include "core/store/params.h"
#include "core/status.h"
#include "link/acm_connect.h"
#include "link/cert_lock.h"
#include "link/hq_net.h"
#include "agents/agents.h"
#include "link/test_hooks.h"
#include "tests/webui/web_fixture.h"
#include "webui/cgi_menu.h"
#include "webui/cgi_nonce.h"
#include "webui/cgi_wizard.h"
#include "webui/test_hooks.h"

namespace {

using web_test::Answer;

// Counts the calls that reach count_lookup. SetUp sets it back to zero, so a check on it covers
// one test only.
int g_lookups = 0;
// Takes the resolver's place through hq_net_test_set_resolver. It counts the call, leaves the out
// address unwritten and returns 0 whatever the name is.
int count_lookup(const char* /*name*/, in_addr* /*out*/) {
  ++g_lookups;
  return 0;
}

// The text agent_answer hands out next. A tab in it parts the value column from the message column
// of the agents row.
const char* g_agent_answer = "";
// Takes the place of the agent status source. The length is measured in the buffer after snprintf
// has cut the text to size, and it includes the closing NUL: "2 up" returns 5, and a cut text
// never returns more than size. The size must be at least 1, or nothing is terminated for strlen.
int agent_answer(char* buffer, int /*request_length*/, int size) {
  std::snprintf(buffer, static_cast<std::size_t>(size), "%s", g_agent_answer);
  return static_cast<int>(std::strlen(buffer)) + 1;
}

long g_chat_size = 0;
int g_chat_age = 0;
// Installed as api_.chat.info by the test that needs it. The size is the return value and the age
// in seconds goes out through the pointer.
long chat_info(int* age) {
  *age = g_chat_age;
  return g_chat_size;
}

// The part of a menu frame inside its centred cell.
std::string menu_cell(const std::string& body) {
  // Both markers must be present. If either is missing, a fixed text comes back instead, so that
  // an exact comparison fails with a readable reason.
  const std::string open = "<nobr><center>";
  const std::size_t a = body.find(open);
  const std::size_t b = body.find("</center></nobr>");
  if (a == std::string::npos || b == std::string::npos) return "<no menu cell>";
  // The opening marker is 14 characters long, so with a = 100 and b = 150 the cell starts at 114
  // and is 36 characters long.
  return body.substr(a + open.size(), b - a - open.size());
}

// Link status, the two failure flags, the hooks and the held logo live outside the fixture object
// and would carry over from one test to the next. SetUp therefore brings the link, flags and hooks
// to a known state, and TearDown clears them again together with the logo.
class MenuTest : public web_test::WebTest {
 protected:
  void SetUp() override {
    WebTest::SetUp();
    set_hq_status(-1, 0, 0);
    hq_acm_server_unknown = 0;
    hq_server_cert_invalid_p = 0;
    g_lookups = 0;
    hq_net_test_set_resolver(count_lookup);
    cgi_wizard_test_set_agent_status(nullptr);
    // Without a chat source the assistant's chat row is expected to read "Empty"; AgentAndChatRows
    // installs chat_info itself.
    api_.chat.info = nullptr;
  }
  void TearDown() override {
    // The hooks point at functions of this test, so they are taken out before the base fixture is
    // torn down.
    hq_net_test_set_resolver(nullptr);
    cgi_wizard_test_set_agent_status(nullptr);
    set_hq_status(-1, 0, 0);
    hq_acm_server_unknown = 0;
    hq_server_cert_invalid_p = 0;
    (void)CGI_create_logo_file(nullptr, 0, nullptr, 0);
    WebTest::TearDown();
  }
  void link_state(char connection, char approval) {
    set_hq_status(-1, 0, 0);
    if (connection == 0) return;
    init_hq_status("192.0.2.1", 443, "TLS");
    set_hq_status(2, connection, 0);
    set_hq_status(4, approval, 0);
  }
  // The overview's Corrano row: from its label to the end of its row.
  std::string corrano_row() {
    const std::string body = get("/menu?info=Browser").body;
    const std::size_t a = body.find("<b>1. Corrano:</b>");
    // If the label is missing, the whole page is returned behind a marker, so the failing check
    // prints what was served. If only the row's end is missing, the length becomes very large and
    // substr stops at the end of the page.
    if (a == std::string::npos) return "<no row>\n" + body;
    return body.substr(a, body.find("</tr>", a) - a);
  }
};

TEST_F(MenuTest, TopMenuEntriesAndSeparators) {
  Answer a = get("/menu");
  ASSERT_EQ(a.status, "HTTP/1.1 200 OK");
  EXPECT_NE(a.body.find("<body class=\"topmenu\" topmargin=\"0\""), std::string::npos);
  EXPECT_NE(a.body.find("<script>var helpsection = '';</script><table class=\"topmenu\" cellpadding=\"0\" "
                        "cellspacing=\"0\" width=\"100%\" height=\"20\" border=\"0\" align=\"center\">"),
            std::string::npos);
  EXPECT_EQ(a.body.find("<title>"), std::string::npos);
  // The exact text also fixes where the bullets go: one after SETUP and one before HELP, with none
  // between Corrano, Status and Log.
  EXPECT_EQ(menu_cell(a.body),
            "<a class=\"setup\" href=\"javascript:activateContent('/cgi-bin/cgi_menu?info=Browser&HELP=CONTENTS')\">"
            "&nbsp;SETUP&nbsp;</a>"
            "&nbsp;&bull;&nbsp;<a class=\"topmenu\" href=\"javascript:activateSubMenu('menu','Corrano')\">"
            "&nbsp;Corrano&nbsp;</a>"
            "<a class=\"topmenu\" href=\"javascript:activateSubMenu('menu','Status')\">&nbsp;Status&nbsp;</a>"
            "<a class=\"topmenu\" href=\"javascript:activateSubMenu('menu','Log')\">&nbsp;Log&nbsp;</a>"
            "&nbsp;&bull;&nbsp;<a class=\"help\" href=\"javascript:helpWindow('t159',helpsection)\">"
            "&nbsp;HELP&nbsp;</a>");
  // The same route under its page name.
  EXPECT_EQ(menu_cell(get("/cgi-bin/cgi_menu").body), menu_cell(a.body));
}

TEST_F(MenuTest, SubmenusAndInfoPages) {
  // This exact comparison comes first for a reason: the next check compares two extracted cells,
  // which would also be equal if both pages had no cell at all.
  EXPECT_EQ(menu_cell(get("/menu?menu=About").body),
            "<a class=\"submenu\" href=\"javascript:helpWindow('t159','#about');\">&nbsp;About&nbsp;</a>");
  // The frame set's bare "?About" shows the same.
  EXPECT_EQ(menu_cell(get("/menu?About").body), menu_cell(get("/menu?menu=About").body));
  EXPECT_EQ(menu_cell(get("/menu?menu=Nothing").body), "Unknown menu");
  // HELP is an entry of the top menu but has no submenu, so it is answered just like a name that
  // does not exist.
  EXPECT_EQ(menu_cell(get("/menu?menu=HELP").body), "Unknown menu");

  const std::string corrano = menu_cell(get("/cgi-bin/cgi_menu?menu=Corrano").body);
  // Inside a submenu a bullet stands between every two items, unlike in the top menu. The order of
  // the items is part of the check.
  EXPECT_EQ(corrano,
            "<a class=\"submenu\" href=\"javascript:activateContent('/cgi-bin/menu?info=Corrano')\">Corrano Info</a>"
            "&nbsp;&nbsp;&bull;&nbsp;&nbsp;<a class=\"submenu\" href=\"javascript:activateContent('/cgi-bin/"
            "cgi_config?subject=1&title=Corrano%20Settings&cmenu=Corrano&csubj=General&HELP=corrano.general&"
            "hqparms=1')\">General</a>"
            "&nbsp;&nbsp;&bull;&nbsp;&nbsp;<a class=\"submenu\" href=\"javascript:activateContent('/cgi-bin/"
            "cgi_hqplug')\">Agents</a>"
            "&nbsp;&nbsp;&bull;&nbsp;&nbsp;<a class=\"submenu\" href=\"javascript:activateContent('/cgi-bin/"
            "cgi_hqrelay?type=device')\">Device Relays</a>"
            "&nbsp;&nbsp;&bull;&nbsp;&nbsp;<a class=\"submenu\" href=\"javascript:activateContent('/cgi-bin/"
            "cgi_hqrelay?type=server')\">Server Relays</a>"
            "&nbsp;&nbsp;&bull;&nbsp;&nbsp;<a class=\"submenu\" href=\"javascript:activateContent('/cgi-bin/"
            "cgi_status?status=HQ')\">Status</a>");
  const std::string log = menu_cell(get("/menu?menu=Log").body);
  for (const char* link : {"cgi_log?log=sys')\">View</a>", "cgi_log?log=debug')\">Debug</a>",
                           "cgi_chat?op=open')\">Chat</a>"}) {
    EXPECT_NE(log.find(link), std::string::npos) << link;
  }

  Answer status = get("/menu?info=Status");
  EXPECT_NE(status.body.find("<body class=\"info\">"), std::string::npos);
  // An info page lists the same links as the submenu, each followed by its description, with a
  // rule before, between and after them.
  EXPECT_NE(status.body.find("<hr><a class=\"submenu\" href=\"javascript:activateContent('/cgi-bin/cgi_status?"
                             "status=System')\">System</a>:\nView information about the appliance, including "
                             "current firmware version and time.<hr><a class=\"submenu\" href=\"javascript:"
                             "activateContent('/cgi-bin/cgi_status?status=HQ')\">Corrano</a>:\nView Corrano "
                             "status.<hr></td></tr></table>"),
            std::string::npos)
      << status.body;
  // An unknown info page is answered as bare plain text, not as a page with a message in it as an
  // unknown menu is.
  for (const char* name : {"Nothing", "HELP"}) {
    Answer unknown = get(std::string("/menu?info=") + name);
    EXPECT_TRUE(web_test::has_line(unknown.headers, "Content-Type: text/plain; charset=ISO-8859-1")) << name;
    EXPECT_EQ(unknown.body, "unknown") << name;
  }
}

TEST_F(MenuTest, LogoFrames) {
  const std::string nonce = CGI_nonce();
  for (const char* which : {"b", "t", "w"}) {
    Answer a = get(std::string("/menu?logo=") + which);
    EXPECT_TRUE(web_test::has_line(a.headers, "Content-Type: text/html")) << which;
    // A find result of 0 means the body starts with this text, so the nonce is set before any
    // other script of the frame.
    EXPECT_EQ(a.body.find("<!DOCTYPE html><html><head><script src=\"/t159/jslib.js\" type=\"text/javascript\">"
                          "</script><script>nonce=\"" + nonce + "\";</script>"),
              0u)
        << which;
    // The closing tags are 14 characters long, so this compares the very end of the body.
    EXPECT_EQ(a.body.substr(a.body.size() - 14), "</body></html>") << which;
  }
  EXPECT_NE(get("/menu?logo=b").body.find("/t159/topleft.png"), std::string::npos);
  EXPECT_NE(get("/menu?logo=w").body.find("/t159/topright.png"), std::string::npos);
  Answer top = get("/menu?logo=t");
  EXPECT_NE(top.body.find("<input type=\"image\" src=\"/t159/model.png\" title=\"Go to front page\""),
            std::string::npos);
  EXPECT_NE(top.body.find("onClick=\"show_chat_window();\">&nbsp;Chat ready&nbsp;</button>"), std::string::npos);
  EXPECT_NE(top.body.find("setTimeout(poll_chat_status,3050);"), std::string::npos);
  // No logo has been handed over yet, so the frame must not mention one.
  EXPECT_EQ(top.body.find("oem-logo"), std::string::npos);

  // A held logo is shown by its URL; a type the page cannot carry is not.
  auto* png = static_cast<unsigned char*>(KX_malloc(4));
  // The buffer comes from KX_malloc and is passed on without being freed here. Its bytes are never
  // filled in, because the checks look only at the page and do not fetch the image.
  ASSERT_NE(png, nullptr);
  (void)CGI_create_logo_file("png", 1234, png, 4);
  // The type and the number given with the logo both show in the URL: "png" and 1234 become
  // cust_logo.png?ts=1234.
  EXPECT_NE(get("/menu?logo=t").body.find("<img src=\"/t159/cust_logo.png?ts=1234\" border=\"0\">"),
            std::string::npos);
  auto* other = static_cast<unsigned char*>(KX_malloc(4));
  ASSERT_NE(other, nullptr);
  (void)CGI_create_logo_file("PNG", 99, other, 4);
  // "PNG" differs from the accepted type only in case, and still no logo may be shown.
  EXPECT_EQ(get("/menu?logo=t").body.find("oem-logo"), std::string::npos);
}

TEST_F(MenuTest, AssistantPageAndItsButtons) {
  // The HELP argument of this request comes back in the page as the value of helpsection, checked
  // below.
  Answer a = get("/menu?info=Browser&HELP=CONTENTS");
  ASSERT_EQ(a.status, "HTTP/1.1 200 OK");
  const std::string& page = a.body;
  EXPECT_NE(page.find("function _onLoadHandler(){hideLoadingMsg();replaceSubMenu('cgi_menu','About');"),
            std::string::npos);
  EXPECT_NE(page.find("<span id=\"_loadingmsgline\">Collecting system information</span>"), std::string::npos);
  // The model is read from the parameters instead of being written out here, so the check holds
  // for whatever default is stored, as long as it has no characters that get escaped.
  EXPECT_NE(page.find(std::string("<h5>") + get_param(PARAM_MODEL) + " - Setup Assistant</h5>"),
            std::string::npos);
  EXPECT_NE(page.find("<script>var helpsection='CONTENTS';</script>"), std::string::npos);
  // Fresh install: the Corrano row asks to fix the settings in step 11.
  EXPECT_NE(page.find("<b>1. Corrano:</b>&nbsp;</td><td align=\"left\"></td><td align=\"left\">&nbsp;<span "
                      "class=\"wiz_bad\">Not configured</span>&nbsp;&nbsp;&nbsp;</td><td align=\"right\"><button "
                      "type=\"button\" class=\"wizard\" onClick=\"javascript:activateContent('/cgi-bin/cgi_config?"
                      "subject=1&title=Corrano%20Settings&HELP=corrano.general&hqparms=1&wzstep=11')\"><span "
                      "class=\"wiz_bad\"><b>Fix</b></span></button></td></tr>"),
            std::string::npos)
      << page;
  EXPECT_NE(page.find("<span class=\"wiz_bad\">No agents defined</span>&nbsp;&nbsp;&nbsp;</td><td align=\"right\">"
                      "<button type=\"button\" class=\"wizard\" onClick=\"javascript:activateContent('/cgi-bin/"
                      "cgi_hqplug?wzstep=4')\">"),
            std::string::npos);
  // An empty chat is not treated as a problem: the row has no message and its button says Edit,
  // not Fix.
  EXPECT_NE(page.find("<b>3. Chat / Scratchpad:</b>&nbsp;</td><td align=\"left\">Empty</td><td align=\"left\">"
                      "&nbsp;&nbsp;&nbsp;</td><td align=\"right\"><button type=\"button\" class=\"wizard\" "
                      "onClick=\"javascript:activateContent('/cgi-bin/cgi_chat?op=open&wzstep=1')\"><span "
                      "class=\"wiz_good\">Edit</span></button>"),
            std::string::npos);
  // On the assistant's own page SETUP is a plain span, where the top menu has a link.
  EXPECT_NE(page.find("<span class=\"setup topmenu\">&nbsp;SETUP&nbsp;</span>"), std::string::npos);
}

TEST_F(MenuTest, CorranoRowFollowsTheLinkWithoutLookingUpNames) {
  (void)set_param(PARAM_DOMAIN, "plant");
  // Each row gives the stored settings, the link state and the two failure flags, then the message
  // and the wzstep expected from them. The flags alone do not decide: with unknown set, a numeric
  // address still reads "Connection failed", and an invalid certificate comes before the unknown
  // name.
  struct {
    const char* name;
    const char* server;
    int access_level;
    char connection;
    char approval;
    int unknown;
    int cert_invalid;
    const char* message;
    int step;
  } rows[] = {
      {"not configured", "", 2, 0, 0, 0, 0, "wiz_bad\">Not configured", 11},
      {"access disabled", "hq.example.com", 0, 0, 0, 0, 0, "wiz_bad\">Remote Access Disabled", 16},
      {"connected", "hq.example.com", 2, '+', '+', 0, 0, "wiz_good\">Connected to 192.0.2.1:443 (TLS)", 1},
      {"not attached", "hq.example.com", 2, '+', '-', 0, 0, "wiz_bad\">Not attached in domain plant", 14},
      {"unknown name", "no-such-host.invalid", 2, 0, 0, 1, 0, "wiz_bad\">Unknown hostname", 13},
      {"numeric, not reached", "192.0.2.1", 2, 0, 0, 1, 0, "wiz_bad\">Connection failed", 13},
      {"name found, not reached", "hq.example.com", 2, 0, 0, 0, 0, "wiz_bad\">Connection failed", 13},
      {"bad certificate", "hq.example.com", 2, 0, 0, 1, 1, "wiz_bad\">Bad server certificate", 13},
  };
  for (const auto& r : rows) {
    (void)set_param(PARAM_SERVER, r.server);
    set_iparam(PARAM_ACCESS_LEVEL, static_cast<unsigned>(r.access_level));
    // Resets the link before applying the row, so the order of the rows does not matter. Both
    // flags are written for every row for the same reason.
    link_state(r.connection, r.approval);
    hq_acm_server_unknown = r.unknown;
    hq_server_cert_invalid_p = r.cert_invalid;
    const std::string row = corrano_row();
    EXPECT_NE(row.find(std::string("<td align=\"left\">") + r.server + "</td>"), std::string::npos) << r.name;
    EXPECT_NE(row.find(r.message), std::string::npos) << r.name << "\n" << row;
    // The closing quote and bracket are part of the search. Without them "wzstep=1" would also be
    // found in "wzstep=13".
    EXPECT_NE(row.find("wzstep=" + std::to_string(r.step) + "')"), std::string::npos) << r.name;
    // Step 1 marks the one good state in the table, which offers Edit; every other row offers Fix.
    EXPECT_NE(row.find(r.step == 1 ? "<span class=\"wiz_good\">Edit</span>" : "<b>Fix</b>"), std::string::npos)
        << r.name;
  }
  // Checked once after all rows, so a single lookup in any state fails the test.
  EXPECT_EQ(g_lookups, 0);
}

TEST_F(MenuTest, AgentAndChatRows) {
  cgi_wizard_test_set_agent_status(agent_answer);
  api_.chat.info = chat_info;
  // Without a tab the whole answer is the value and the message stays empty. An empty answer gives
  // the "No agents defined" message, and markup in a message must come out escaped.
  struct {
    const char* answer;
    const char* value;
    const char* message;
  } agents[] = {
      {"2 up", "2 up", "</td><td align=\"left\">&nbsp;&nbsp;&nbsp;</td>"},
      {"2 up\t1 failed", "2 up", "<span class=\"wiz_bad\">1 failed</span>"},
      {"", "", "<span class=\"wiz_bad\">No agents defined</span>"},
      {"1 up\t<b>x</b>", "1 up", "<span class=\"wiz_bad\">&lt;b&gt;x&lt;/b&gt;</span>"},
  };
  for (const auto& r : agents) {
    g_agent_answer = r.answer;
    const std::string page = get("/menu?info=Browser").body;
    const std::size_t at = page.find("<b>2. Device Agents:</b>&nbsp;</td>");
    // Must stop the test here, since the cut below cannot start from a position that was not
    // found.
    ASSERT_NE(at, std::string::npos) << r.answer;
    // Cutting at the row's end keeps a match in another row of the overview from passing the
    // checks.
    const std::string row = page.substr(at, page.find("</tr>", at) - at);
    EXPECT_NE(row.find(std::string("<td align=\"left\">") + r.value + "</td>"), std::string::npos) << r.answer;
    EXPECT_NE(row.find(r.message), std::string::npos) << r.answer << "\n" << row;
  }
  // Ages are in seconds and shown in whole units, rounded down. Hours run up to and including 48;
  // 49 hours is 176400 seconds, a little over two days, and reads "2 days". One minute checks the
  // singular form. A size of 0 reads "Empty".
  struct {
    long size;
    int age;
    const char* text;
  } chats[] = {
      {0, 0, "Empty"},
      {10, 5, "Just updated"},
      {10, 45, "Updated 45 seconds ago"},
      {10, 60, "Updated 1 minute ago"},
      {10, 7200, "Updated 2 hours ago"},
      {10, 48 * 3600, "Updated 48 hours ago"},
      {10, 49 * 3600, "Updated 2 days ago"},
      {10, 3 * 86400, "Updated 3 days ago"},
      {10, 100 * 86400, "Updated 3 months ago"},
      {10, 800 * 86400, "Updated 2 years ago"},
  };
  for (const auto& c : chats) {
    g_chat_size = c.size;
    g_chat_age = c.age;
    // The search runs from the row's label to the end of the cell, so the text must fill the cell
    // exactly.
    EXPECT_NE(get("/menu?info=Browser").body.find(std::string("<b>3. Chat / Scratchpad:</b>&nbsp;</td><td "
                                                              "align=\"left\">") +
                                                  c.text + "</td>"),
              std::string::npos)
        << c.text;
  }
}

TEST_F(MenuTest, StoredValuesAreShownAsText) {
  // The leading quote and bracket would close an attribute and its tag if the value were written
  // into one unescaped.
  const char* markup = "\"><img src=x onerror=alert(1)><script>alert(2)</script>";
  (void)set_param(PARAM_SERVER, markup);
  (void)set_param(PARAM_DOMAIN, markup);
  (void)set_param(PARAM_MODEL, markup);
  // Connected but not approved is the state whose message contains the domain, so the stored
  // domain reaches the page.
  link_state('+', '-');
  const std::string page = get("/menu?info=Browser").body;
  EXPECT_EQ(page.find("<img src=x"), std::string::npos);
  // Looks for the script with its alert, because the page has script blocks of its own.
  EXPECT_EQ(page.find("<script>alert"), std::string::npos);
  EXPECT_NE(page.find("Not attached in domain &quot;&gt;&lt;img src=x"), std::string::npos) << page;
  EXPECT_NE(page.find("<h5>&quot;&gt;&lt;img src=x"), std::string::npos);
}

// Every menu target answers with a page, not a 404 (pages of parts not built yet say so).
TEST_F(MenuTest, EveryMenuTargetOpensAPage) {
  const std::string nonce = CGI_nonce();
  std::vector<std::string> targets;
  // Both lists end at an entry with a null label, and an entry without a submenu may have no item
  // list at all.
  for (const MenuEntry* e = menu_tree; e->label != nullptr; ++e) {
    for (const MenuItem* i = e->items; i != nullptr && i->label != nullptr; ++i) {
      // Only items with a negative kind hold a target relative to /cgi-bin/cgi_; the others are
      // passed over here.
      if (i->kind < 0) targets.push_back(std::string("/cgi-bin/cgi_") + i->target);
    }
  }
  targets.push_back("/cgi-bin/cgi_config?subject=1&title=Corrano%20Settings");
  // Ten targets from the tree and the one added by hand. The fixed count keeps the loop below from
  // passing on an empty list, and it has to be changed when such a menu item is added or removed.
  ASSERT_EQ(targets.size(), 11u);
  for (const std::string& t : targets) {
    // The nonce is joined with "&" if the target already has a query and with "?" if not:
    // cgi_hqplug becomes cgi_hqplug?@@=..., while cgi_log?log=sys gets &@@=... at its end.
    const std::string url = t + (t.find('?') != std::string::npos ? "&" : "?") + "@@=" + nonce;
    Answer a = get(url);
    EXPECT_EQ(a.status, "HTTP/1.1 200 OK") << t;
    EXPECT_TRUE(web_test::has_line(a.headers, "Content-Type: text/html; charset=ISO-8859-1")) << t;
    EXPECT_NE(a.body.find("</body></html>"), std::string::npos) << t;
    // A lower limit on the size, so that a page with little more than its frame does not pass.
    EXPECT_GT(a.body.size(), 400u) << t;
  }
  EXPECT_NE(get("/cgi-bin/cgi_hqplug").body.find("<h5>Corrano Agents</h5>"), std::string::npos);
  EXPECT_NE(get("/cgi-bin/cgi_chat?op=open&@@=" + nonce).body.find("Chat / Scratchpad"), std::string::npos);
}

}  // namespace
