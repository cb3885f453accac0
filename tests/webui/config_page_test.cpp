// The connection settings page through whole requests: the item table with
// its folding and password mask, saving with the nonce (and nothing without
// it), refused addresses whose message survives the reload, what a new
// server address resets, reconnecting, refreshing with typed values, and
// stored markup shown as text.
#include <gtest/gtest.h>

#include <cstdio>
#include <functional>
#include <regex>
#include <string>
#include <vector>

#include "core/main_loop.h"
#include "core/store/params.h"
#include "core/status.h"
#include "core/test_hooks.h"
#include "link/cert_lock.h"
#include "tests/webui/web_fixture.h"
#include "webui/cgi_config.h"
#include "webui/cgi_nonce.h"

namespace {

using web_test::Answer;
using web_test::parse_answer;

// The address already holds a query, so tests add further parameters with a leading "&". Its
// subject=1 matches the 1 in the field names such as item_1_6.
constexpr const char* kPage = "/cgi-bin/cgi_config?subject=1&title=General";

// Each test sends whole requests through forward() and judges them twice: by the parsed page, and
// by what is left in the parameters, in brv.txt and in the driver's flags.
class ConfigPageTest : public web_test::WebTest {
 protected:
  // The flags are cleared after the base set-up, so a bit seen by signal_posted() was posted by
  // the test itself. The tests do not clear them between requests, which is why a check for 0 has
  // to stand before the request that is expected to post.
  void SetUp() override {
    WebTest::SetUp();
    hq_driver_test_clear_flags();
  }

  Answer post(const std::string& body, const std::string& path = kPage) {
    return parse_answer(forward("POST " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\nUser-Agent: t\r\n"
                                "Content-Type: application/x-www-form-urlencoded\r\nContent-Length: " +
                                std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body)
                            .bytes);
  }
  // The form as the script library submits it after a click on Save: every
  // field with its value, the password moved into its carrier.
  std::string save_form(const std::string& changes, bool nonce = true, const char* password = nullptr) {
    // The mask is as long as the stored password, up to 32: 40 characters give 32 asterisks,
    // "s3cret" gives 6, an empty password none. It is read from the store at the time of the call,
    // so a test sets the password first.
    std::string mask(std::min<std::size_t>(std::strlen(get_param(PARAM_PROXY_PASS)), 32), '*');
    std::string b = nonce ? "@@=" + std::string(CGI_nonce()) + "&" : "";
    // Without a typed password the carrier equals orig_1_13, which marks the password as
    // untouched. The changes are appended as they are, so the caller must pass them already
    // form-encoded.
    b += "_SUBMIT_=saveitems%3DSave&refreshform=0&subject=1&opensubject_1=General&noChanges=&orig_1_13=" + mask +
         "&___item_1_13=" + (password != nullptr ? password : mask) + "&" + changes;
    return b;
  }
  std::string config_file() { return brv_test::read_file(dir_.file("brv.txt")); }
  // Each code is one bit of the flag word; 22 tests 1u << 22. The result is folded to 0 or 1 so
  // that tests can compare it directly.
  static int signal_posted(int code) { return (hq_driver_test_flags() & (1u << code)) != 0 ? 1 : 0; }
};

TEST_F(ConfigPageTest, FreshPageListsTheItemsFoldedAndMasked) {
  (void)set_param(PARAM_PROXY_PASS, std::string(40, 'p').c_str());
  Answer a = get(kPage);
  ASSERT_EQ(a.status, "HTTP/1.1 200 OK");
  const std::string& page = a.body;

  const std::vector<std::string> labels = {
      "Remote Management", "Tovarixs", "Corrano Address", "Domain Token", "Appliance Name",
      "Preferred Protocol", "Web-proxy Address", "Web-proxy Account", "Web-proxy Password",
      "Keep-Alive Interval", "Local Brevant Address", "Address on Tessen", "Brevant Configuration"};
  // Each search starts at the previous match, so the labels must appear in exactly this order and
  // not just somewhere on the page.
  std::size_t at = 0;
  for (const std::string& l : labels) {
    const std::size_t p = page.find("<td>" + l + ":&nbsp;&nbsp;</td>", at);
    ASSERT_NE(p, std::string::npos) << l;
    at = p;
  }
  EXPECT_EQ(page.find("Address on Corrano"), std::string::npos);  // HQA empty: no row

  // Folded: Tovarix 2, Protocol 0, KeepAlive 0, TNA empty, SaveOK 1, and
  // nothing else; the script unfolds exactly those.
  std::regex folded("<tr id=\"tr_(\\d+)\" style=\"display: none;\"><td>([^:<]*)");
  std::vector<std::string> names;
  // Only rows hidden with exactly this style match. The second group is the label up to its colon,
  // and the names are collected in page order.
  for (auto m = std::sregex_iterator(page.begin(), page.end(), folded); m != std::sregex_iterator(); ++m) {
    names.push_back((*m)[2]);
  }
  EXPECT_EQ(names, (std::vector<std::string>{"Tovarixs", "Preferred Protocol", "Keep-Alive Interval",
                                               "Address on Tessen", "Brevant Configuration"}));
  // Five rows are folded, so the script must reach tr_5, close its block right behind it and never
  // mention a tr_6.
  EXPECT_NE(page.find("document.getElementById('tr_5').style.display=d;}"), std::string::npos);
  EXPECT_EQ(page.find("tr_6'"), std::string::npos);
  EXPECT_NE(page.find("value=\"More &gt;&gt;\""), std::string::npos);

  // The password: 32 '*', the stored text nowhere.
  const std::string mask(32, '*');
  // The closing quote behind the mask makes the length count: the stored password has 40
  // characters, and 40 asterisks would not match here.
  EXPECT_NE(page.find("name=\"orig_1_13\" value=\"" + mask + "\""), std::string::npos);
  EXPECT_NE(page.find("type=\"password\" autocomplete=\"off\" size=\"55\" maxlength=\"250\" value=\"" + mask + "\""),
            std::string::npos);
  EXPECT_EQ(page.find("pppp"), std::string::npos);
  EXPECT_NE(page.find("<input name=\"___item_1_13\" id=\"___item_1_13\" type=\"hidden\" value=\"\">"),
            std::string::npos);
  // The form carries the nonce; Save starts disabled; the footnote is there.
  EXPECT_NE(page.find("name=\"@@\" value=\"" + std::string(CGI_nonce()) + "\""), std::string::npos);
  EXPECT_NE(page.find("name=\"saveitems\" id=\"saveitems\" class=\"button\" value=\"Save\""), std::string::npos);
  // The word "disabled" directly behind the click handler is what marks Save as disabled. Later
  // tests look for the absence of this same text to show that Save is enabled.
  EXPECT_NE(page.find("submitProcessForm(this);}\" disabled>"), std::string::npos);
  EXPECT_NE(page.find("<p><font color=\"red\">*</font> = Mandatory field"), std::string::npos);
  EXPECT_NE(page.find("Corrano <b>not</b> connected."), std::string::npos);
}

TEST_F(ConfigPageTest, SaveWithTheNonceStoresAndKeepsThePassword) {
  (void)set_param(PARAM_PROXY_PASS, std::string(40, 'p').c_str());
  (void)flush_config(0);
  Answer a = post(save_form("item_1_6=192.0.2.1&item_1_7=plant-a&item_1_10=0&orig_1_10=0"));
  EXPECT_STREQ(get_param(PARAM_SERVER), "192.0.2.1");
  EXPECT_STREQ(get_param(PARAM_DOMAIN), "plant-a");
  // The form posted 32 asterisks for the password. Had they been taken as typed text, they would
  // now stand here instead of the 40 letters.
  EXPECT_EQ(get_param(PARAM_PROXY_PASS), std::string(40, 'p'));
  const std::string file = config_file();
  EXPECT_NE(file.find("192.0.2.1"), std::string::npos);
  EXPECT_NE(file.find("plant-a"), std::string::npos);
  // The script strips an earlier didSave or msg mark from the address before it adds the new one,
  // so marks do not pile up over several saves.
  EXPECT_NE(a.body.find("<script>reloadContent(1000,window.location.href.replace(/&(didSave=1|msg=[a-z0-9]*)/g,'')"
                        "+'&didSave=1');</script>"),
            std::string::npos)
      << a.body;
  // A new server address and domain alone do not post signal 22. This must be checked before the
  // next save, which does post it.
  EXPECT_EQ(signal_posted(22), 0);

  // A typed password replaces the stored one; a changed access level signals.
  post(save_form("item_1_15=1", true, "n3w"));
  EXPECT_STREQ(get_param(PARAM_PROXY_PASS), "n3w");
  EXPECT_STREQ(get_param(PARAM_ACCESS_LEVEL), "1");
  EXPECT_EQ(signal_posted(22), 1);
}

TEST_F(ConfigPageTest, StateChangesWithoutTheBodyNonceAreRefused) {
  (void)flush_config(0);
  const std::string before = config_file();
  // The second row sends the right nonce, but in the address. Only the one in the body counts, so
  // the row must be refused like those that have none.
  struct {
    const char* what;
    std::string body;
    std::string path;
  } rows[] = {
      {"no nonce", save_form("item_1_6=evil.example", false), kPage},
      {"nonce in the query only", save_form("item_1_6=evil.example", false),
       std::string(kPage) + "&@@=" + CGI_nonce()},
      {"reconnect without nonce", "_SUBMIT_=hqreconnect%3DConnect&noChanges=1&subject=1", kPage},
  };
  for (const auto& r : rows) {
    // The captured log is emptied for each row, otherwise the refusal logged for an earlier row
    // would satisfy the check below.
    web_test::captured_log().clear();
    Answer a = post(r.body, r.path);
    EXPECT_EQ(a.status, "HTTP/1.1 200 OK") << r.what;
    // A refused request is still answered 200, so the status does not tell it from a save. The
    // missing reload script and the form shown again do.
    EXPECT_EQ(a.body.find("reloadContent(1000"), std::string::npos) << r.what;
    EXPECT_NE(a.body.find("name=\"item_1_6\""), std::string::npos) << r.what;  // the form again
    EXPECT_GE(logged("without required nonce"), 1) << r.what << all_log();
    EXPECT_STREQ(get_param(PARAM_SERVER), "") << r.what;
    EXPECT_EQ(config_file(), before) << r.what;
    EXPECT_EQ(signal_posted(21), 0) << r.what;
  }
}

TEST_F(ConfigPageTest, RefusedAddressKeepsTheOldValueAndTellsTheUser) {
  (void)set_param(PARAM_BV_ADDR, "0.0.0.0");
  struct {
    const char* typed;
    const char* stored;
    bool refused;
  } rows[] = {
      {"1.2.3", "0.0.0.0", true},   {"1.2.3.256", "0.0.0.0", true}, {"host", "0.0.0.0", true},
      {"", "0.0.0.0", false},       {"192.0.2.7", "192.0.2.7", false}, {"", "", false},
  };
  for (const auto& r : rows) {
    Answer a = post(save_form(std::string("item_1_29=") + r.typed + "&item_1_8=n" + r.typed));
    EXPECT_STREQ(get_param(PARAM_BV_ADDR), r.stored) << r.typed;
    EXPECT_EQ(get_param(PARAM_NAME), std::string("n") + r.typed) << "the other items are still saved";
    EXPECT_EQ(a.body.find("+'&msg=badip'") != std::string::npos, r.refused) << r.typed << a.body;
  }
  // The reloaded page shows the message.
  Answer shown = get(std::string(kPage) + "&didSave=1&msg=badip");
  // The text is produced from msg=badip in the address. The last save of the loop was accepted, so
  // the message does not depend on its outcome.
  EXPECT_NE(shown.body.find("<span style=\"background-color: yellow\">Invalid IP address</span>"), std::string::npos);
}

TEST_F(ConfigPageTest, NewServerAddressUnlocksAndReenablesLocalSaving) {
  (void)set_param(PARAM_SERVER, "192.0.2.1");
  (void)set_param(PARAM_SAVE_OK, "0");
  // The lock and SaveOK=0 are put in place first because 0 and "1" are the values expected at the
  // end; without them those checks would pass even if a new address reset nothing.
  ASSERT_EQ(hq_server_set_lock_sn(4242, 1, 1), 0);
  ASSERT_EQ(hq_server_locked_sn(nullptr, nullptr), 4242u);
  // The same address changes neither.
  post(save_form("item_1_6=192.0.2.1"));
  EXPECT_EQ(hq_server_locked_sn(nullptr, nullptr), 4242u);
  EXPECT_STREQ(get_param(PARAM_SAVE_OK), "0");
  post(save_form("item_1_6=192.0.2.2"));
  EXPECT_EQ(hq_server_locked_sn(nullptr, nullptr), 0u);
  EXPECT_STREQ(get_param(PARAM_SAVE_OK), "1");
}

TEST_F(ConfigPageTest, ReconnectRefreshAndLinkStates) {
  (void)set_param(PARAM_ACCESS_LEVEL, "2");
  (void)flush_config(0);
  const std::string before = config_file();
  // Reconnect without unsaved changes: nothing saved, signal 21, slow reload.
  Answer a = post("@@=" + std::string(CGI_nonce()) +
                  "&_SUBMIT_=hqreconnect%3DConnect&noChanges=1&subject=1&item_1_6=ignored");
  EXPECT_EQ(signal_posted(21), 1);
  // The request did carry an item_1_6, but with noChanges=1 the fields are not taken over.
  EXPECT_STREQ(get_param(PARAM_SERVER), "");
  EXPECT_EQ(config_file(), before);
  EXPECT_NE(a.body.find("Connecting. Please wait...</center><script>reloadContent(5000,"), std::string::npos) << a.body;

  // A refresh with unsaved changes shows the typed values, Save enabled.
  a = post("_SUBMIT_=refresh%3D&refreshform=3&subject=1&item_1_6=typed.example");
  // This request has no nonce. A refresh only redraws the form from the posted fields and stores
  // nothing, as the empty server parameter below confirms.
  EXPECT_NE(a.body.find("value=\"typed.example\""), std::string::npos);
  EXPECT_EQ(a.body.find("submitProcessForm(this);}\" disabled>"), std::string::npos);
  EXPECT_STREQ(get_param(PARAM_SERVER), "");

  // The link's states as the status box shows them.
  init_hq_status("192.0.2.1", 443, "TLS");
  a = get(kPage);
  EXPECT_NE(a.body.find("Connecting to Corrano: 192.0.2.1:443 (TLS)"), std::string::npos) << a.body;
  // Slot 2 holds the state of the connection and slot 4 that of the approval. Here '+' in slot 2
  // gives "connected", while '-' in slot 4 gives "Not Attached" and '!' further down "Disabled".
  set_hq_status(2, '+', 0);
  set_hq_status(4, '-', 0);
  a = get(std::string(kPage) + "&didSave=1");
  EXPECT_NE(a.body.find("Corrano connected: 192.0.2.1:443 (TLS)&nbsp;&nbsp;&nbsp;<img src=\"/attn.gif\"> "
                        "<b>Not Attached!</b>"),
            std::string::npos);
  EXPECT_NE(a.body.find("Configuration changed. Press [Reconnect]"), std::string::npos);
  EXPECT_NE(a.body.find("value=\"Reconnect\" onClick=\"if(confirm('Are you sure you want to reconnect?')&&true)"),
            std::string::npos);
  set_hq_status(4, '!', 0);
  a = get(kPage);
  EXPECT_NE(a.body.find("<b>Disabled by Corrano operator!</b>"), std::string::npos);
  set_hq_status(-1, 0, 0);
}

TEST_F(ConfigPageTest, SetupAssistantStepTexts) {
  // The text depends on the step and on the state together: step 11 asks for the address while no
  // server is set, but reports a failed connection once one is. Step 1 expects an empty cell, that
  // is, no text at all.
  struct {
    const char* server;
    char connection;  // 0: no status line
    char approval;
    int step;
    const char* text;
  } rows[] = {
      {"", 0, 0, 11, "You should have received information about the Corrano IP address"},
      {"192.0.2.1", 0, 0, 11, "The Brevant has not been able to connect"},
      {"192.0.2.1", '+', '-', 13, "has not been attached to a domain"},
      {"192.0.2.1", '+', '+', 13, "Corrano connection is operational."},
      {"", 0, 0, 14, "has not been attached to a domain"},
      {"192.0.2.1", 0, 0, 1, "</h5><table align=\"center\"><tr align=\"left\"><td></td>"},
  };
  for (const auto& r : rows) {
    (void)set_param(PARAM_SERVER, r.server);
    (void)set_param(PARAM_DOMAIN, "plant");
    // The link status outlives a row, so it is dropped first; rows with connection 0 need a page
    // without any status.
    set_hq_status(-1, 0, 0);
    if (r.connection != 0) {
      init_hq_status("192.0.2.1", 443, "TLS");
      set_hq_status(2, r.connection, 0);
      set_hq_status(4, r.approval, 0);
    }
    Answer a = get(std::string(kPage) + "&wzstep=" + std::to_string(r.step));
    EXPECT_NE(a.body.find("<h5>General - Setup Assistant</h5>"), std::string::npos) << r.step;
    EXPECT_NE(a.body.find(r.text), std::string::npos) << r.step << " " << r.server << "\n" << a.body;
    EXPECT_NE(a.body.find("if (this.form.saveitems.disabled || confirm('Discard unsaved changes and continue "
                          "setup?')) activateContent('/cgi-bin/cgi_menu?info=Browser&continued=1')"),
              std::string::npos);
  }
  set_hq_status(-1, 0, 0);
  // Outside the assistant only the heading.
  Answer plain = get(kPage);
  // The heading must be followed directly by the next form field, which leaves no room for an
  // assistant text in between.
  EXPECT_NE(plain.body.find("<h5>General</h5><input name=\"refreshform\""), std::string::npos);
}

// What a browser sends for a select: the selected option's value, else the
// first option's.
std::string browser_choice(const std::string& page, const std::string& name) {
  const std::size_t from = page.find("<select name=\"" + name + "\"");
  const std::size_t to = page.find("</select>", from);
  // A missing list gives "?", which is then posted as the value, so the caller's check of the
  // stored parameter fails instead of passing by accident.
  if (from == std::string::npos || to == std::string::npos) return "?";
  const std::string select = page.substr(from, to - from);
  const std::regex option("<option ([^>]*)>");
  const std::regex value("value=\"([^\"]*)\"");
  std::string first;
  for (auto m = std::sregex_iterator(select.begin(), select.end(), option); m != std::sregex_iterator(); ++m) {
    const std::string attributes = (*m)[1];
    std::smatch v;
    if (!std::regex_search(attributes, v, value)) continue;
    // A selected option wins wherever it stands in the list. If none is marked, the first one with
    // a value is sent, which is how a page that left out the stored value would silently overwrite
    // it.
    if (attributes.find("selected") != std::string::npos) return v[1];
    if (first.empty()) first = v[1];
  }
  return first;
}

// Each row saves a form as a browser could send it and checks what stays
// stored and what the user is told.
TEST_F(ConfigPageTest, SavesKeepWhatTheFormDidNotChange) {
  // The form is a function, not a text, because it needs the nonce, the mask and sometimes the
  // page itself, and these are right only after the row's prepare step has run.
  struct Row {
    const char* what;
    std::function<void()> prepare;
    std::function<std::string()> form;
    int parameter;
    // For the 300-character domain token this is empty: the value exceeds the 249 allowed and is
    // dropped whole, not stored as its first 249 characters.
    std::string stored;  // afterwards
    std::string told;    // in the page the save's reload shows
  };
  const Row rows[] = {
      {"a save without the orig_ field keeps the password behind the mask",
       [] { (void)set_param(PARAM_PROXY_PASS, "s3cret"); },
       [] {
         // Built by hand because save_form() always adds orig_1_13. The six asterisks are the mask
         // of the six-letter "s3cret", so the save has to recognise the mask without the field to
         // compare it with.
         return "@@=" + std::string(CGI_nonce()) +
                "&_SUBMIT_=saveitems%3DSave&refreshform=0&subject=1&noChanges=&___item_1_13=******&item_1_8=n";
       },
       PARAM_PROXY_PASS, "s3cret", ""},
      {"SaveOK is not taken while the link is down (the page shows it read-only)", [] {},
       [this] { return save_form("item_1_28=0&orig_1_28=1&item_1_8=n"); }, PARAM_SAVE_OK, "1", ""},
      {"SaveOK is taken while the link is up",
       [] {
         // The form is the same as in the row before; only the link state differs, and it alone
         // decides whether SaveOK=0 is taken.
         init_hq_status("192.0.2.1", 443, "TLS");
         set_hq_status(2, '+', 0);
       },
       [this] { return save_form("item_1_28=0&orig_1_28=1&item_1_8=n"); }, PARAM_SAVE_OK, "0", ""},
      {"a stored selection the list does not offer survives a save of the page",
       [] { (void)set_param(PARAM_PROTOCOL, "7"); },
       [this] {
         const std::string page = get(kPage).body;
         // The stored 7 is added as an extra, selected option at the end of the list. That makes
         // browser_choice() return 7, so saving the page writes back what was there.
         EXPECT_NE(page.find("<option selected value=\"7\">[ERROR: 7]</select>"), std::string::npos) << page;
         return save_form("item_1_10=" + browser_choice(page, "item_1_10") + "&item_1_8=n");
       },
       PARAM_PROTOCOL, "7", ""},
      {"an oversized value is refused with a message, not cut", [] {},
       [this] { return save_form("item_1_7=" + std::string(300, 'd') + "&item_1_8=n"); }, PARAM_DOMAIN, "",
       "Domain Token: value too long (at most 249 characters); not saved"},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.what);
    // The test framework runs the fixture once per test, so each row restarts it by hand. The file
    // is removed in between so that nothing saved by the previous row can come back.
    TearDown();
    (void)std::remove(dir_.file("brv.txt").c_str());
    SetUp();
    r.prepare();
    ASSERT_EQ(flush_config(0), 0);
    Answer a = post(r.form());
    EXPECT_EQ(a.status, "HTTP/1.1 200 OK");
    // Every form also sets item_1_8 to "n". Without this check, a save that was refused as a whole
    // would look the same as one that rightly kept the parameter.
    EXPECT_STREQ(get_param(PARAM_NAME), "n") << "the rest of the form is saved";
    EXPECT_EQ(get_param(r.parameter), r.stored);
    // The page the reload shows, with the message the save carried.
    std::smatch mark;
    (void)std::regex_search(a.body, mark, std::regex("\\+'&(msg=[a-z0-9]+)'"));
    // From a script holding +'&msg=badip' the capture is "msg=badip", which is appended to the
    // address as a browser would do. Without a mark only didSave=1 is sent.
    const Answer shown = get(std::string(kPage) + "&didSave=1" + (mark.empty() ? "" : "&" + mark[1].str()));
    if (!r.told.empty()) {
      EXPECT_NE(shown.body.find("<span style=\"background-color: yellow\">" + r.told + "</span>"),
                std::string::npos)
          << a.body;
    }
    EXPECT_EQ(shown.body.find("s3cret"), std::string::npos);
    // One row leaves the link up; its status must not reach the next row, whose page and SaveOK
    // handling depend on it.
    set_hq_status(-1, 0, 0);
  }
}

// A full disk: the save is answered as a failure with the form and what was
// typed, the file stays whole, and nothing of the save stays in memory: the
// next page does not show it and the next, unrelated save does not write it.
TEST_F(ConfigPageTest, SaveThatCannotBeWrittenFailsAndIsTakenBack) {
  (void)set_param(PARAM_SERVER, "192.0.2.1");
  ASSERT_EQ(hq_server_set_lock_sn(4242, 1, 1), 0);
  ASSERT_EQ(flush_config(0), 0);
  const std::string before = config_file();

  // Every write fails with a full disk until vx_sys_reset(), which must come before the later save
  // that is expected to succeed.
  vx_sys_fail(VX_SYS_FWRITE, ENOSPC, 0, -1);
  // Besides the domain, the form changes two items with side effects: a new address clears the
  // lock and a new access level posts signal 22. Both effects must be absent after the failure.
  Answer a = post(save_form("item_1_6=192.0.2.9&item_1_7=refused-domain&item_1_15=1"));
  vx_sys_reset();
  EXPECT_EQ(a.status.rfind("HTTP/1.1 500 ", 0), 0u) << a.status;
  EXPECT_NE(a.body.find("The configuration could not be written; nothing was saved"), std::string::npos) << a.body;
  EXPECT_NE(a.body.find("value=\"refused-domain\""), std::string::npos) << "the form keeps what was typed";
  EXPECT_EQ(a.body.find("submitProcessForm(this);}\" disabled>"), std::string::npos) << "Save stays enabled";
  EXPECT_EQ(a.body.find("reloadContent("), std::string::npos);
  EXPECT_EQ(config_file(), before);
  EXPECT_STREQ(get_param(PARAM_DOMAIN), "");
  EXPECT_STREQ(get_param(PARAM_SERVER), "192.0.2.1");
  EXPECT_STREQ(get_param(PARAM_ACCESS_LEVEL), "2");
  EXPECT_EQ(hq_server_locked_sn(nullptr, nullptr), 4242u) << "the lock a new address clears";
  EXPECT_EQ(signal_posted(22), 0);

  EXPECT_EQ(get(kPage).body.find("refused-domain"), std::string::npos);
  // This save succeeds and writes the configuration from memory, so any value left over from the
  // failed one would turn up in the file now.
  Answer b = post(save_form("item_1_8=unrelated"));
  EXPECT_EQ(b.status, "HTTP/1.1 200 OK");
  const std::string file = config_file();
  EXPECT_NE(file.find("Name=unrelated"), std::string::npos) << file;
  EXPECT_EQ(file.find("refused-domain"), std::string::npos) << file;
  EXPECT_EQ(file.find("192.0.2.9"), std::string::npos) << file;
  EXPECT_EQ(file.find("AccessLevel"), std::string::npos) << file;
}

TEST_F(ConfigPageTest, StoredMarkupIsShownAsText) {
  // The leading quote and bracket would end a value attribute and its tag if they were written
  // unescaped, and the image and script behind them would become live markup.
  const char* markup = "\"><img src=x onerror=alert(1)></XMP/><script>alert(2)</script>";
  (void)set_param(PARAM_NAME, markup);
  (void)set_param(PARAM_SERVER, markup);
  // Each source has its own image name: x for the stored parameters, y for the link status and z
  // for the title. A failing check thus tells which one was not escaped.
  init_hq_status(markup, 443, "</td><img src=y>");
  // The title only once: of two, the page would take the first.
  Answer a = get("/cgi-bin/cgi_config?subject=1&title=%3Cimg%20src%3Dz%3E");
  EXPECT_NE(a.body.find("&lt;img src=z&gt;"), std::string::npos) << "the title reached the page";
  EXPECT_EQ(a.body.find("<img src=x"), std::string::npos);
  EXPECT_EQ(a.body.find("<img src=y"), std::string::npos);
  EXPECT_EQ(a.body.find("<img src=z"), std::string::npos);
  EXPECT_EQ(a.body.find("<script>alert"), std::string::npos);
  // The escaped form must be present, since the checks for missing markup would also pass if the
  // page dropped the value altogether.
  EXPECT_NE(a.body.find("value=\"&quot;&gt;&lt;img src=x onerror=alert(1)&gt;"), std::string::npos);
  set_hq_status(-1, 0, 0);
}

}  // namespace
