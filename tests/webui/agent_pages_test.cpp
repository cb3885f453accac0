// The agents page through whole requests: the list with its New and delete
// controls, new serial numbers, the capacity, the list and parameter saves
// (only with the nonce), the password masks of both pages and what a save
// with an untouched mask keeps, and a save that cannot be written.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "agents/agent_params.h"
#include "agents/agent_records.h"
#include "core/lib/kx_alloc.h"
#include "core/main_loop.h"
#include "core/status.h"
#include "core/store/params.h"
#include "core/test_hooks.h"
#include "tests/webui/web_fixture.h"
#include "webui/cgi_agents.h"
#include "webui/cgi_nonce.h"

namespace {

using web_test::Answer;
using web_test::parse_answer;

// One agent record for store(), as borrowed C strings. store() copies them with snprintf, so the
// pointers need to stay valid only until it returns.
struct Agent {
  const char* type;
  const char* name;
  const char* serial;
  const char* cfg;
};

class AgentPagesTest : public web_test::WebTest {
 protected:
  void SetUp() override {
    WebTest::SetUp();
    // Clears signals left by earlier work, so that agents_signalled() reports only what the test
    // itself caused.
    hq_driver_test_clear_flags();
  }
  void TearDown() override {
    // The notice test changes the link status, which is not a member of the fixture and so
    // outlives it; this call follows each test.
    set_hq_status(-1, 0, 0);
    WebTest::TearDown();
  }

  // Replaces the stored records by way of a map built in the form HqAgentSaveMap takes. A failed
  // ASSERT in here ends only this helper, and the calling test goes on.
  void store(const std::vector<Agent>& agents) {
    // One slot more than there are agents: three agents get four slots, and the last stays null
    // from KX_calloc. HqAgentSaveMap is given no count, so the null pointer has to mark the end.
    auto** map = static_cast<AgentMapEntry**>(KX_calloc(agents.size() + 1, sizeof(AgentMapEntry*)));
    ASSERT_NE(map, nullptr);
    for (std::size_t i = 0; i < agents.size(); ++i) {
      map[i] = static_cast<AgentMapEntry*>(KX_calloc(1, sizeof(AgentMapEntry)));
      ASSERT_NE(map[i], nullptr);
      // Each copy is bounded by its field, so a longer text is cut but still terminated.
      std::snprintf(map[i]->type, sizeof map[i]->type, "%s", agents[i].type);
      std::snprintf(map[i]->name, sizeof map[i]->name, "%s", agents[i].name);
      std::snprintf(map[i]->serial, sizeof map[i]->serial, "%s", agents[i].serial);
      std::snprintf(map[i]->cfg, sizeof map[i]->cfg, "%s", agents[i].cfg);
      // This position becomes the suffix of the form fields: the second agent has position 1 and
      // is sent as sn_1, name_1 and so on.
      map[i]->file_position = static_cast<std::uint32_t>(i);
    }
    ASSERT_EQ(HqAgentSaveMap(map), 1);
    HqAgentFreeMap(map);
  }

  // The stored records as "name|serial|cfg", in file order.
  static std::vector<std::string> stored() {
    // Reads the records back through HqAgentReadMap instead of from a page, so a test can tell
    // what was saved from what was shown. The texts are copied into strings before the map is
    // freed.
    std::vector<std::string> out;
    int n = 0;
    AgentMapEntry** map = HqAgentReadMap(&n);
    for (int i = 0; i < n; ++i) out.push_back(std::string(map[i]->name) + "|" + map[i]->serial + "|" + map[i]->cfg);
    HqAgentFreeMap(map);
    return out;
  }

  // Sends a form as one whole request and parses the answer. The nonce goes in front as the field
  // "@@"; with nonce false the body is sent exactly as given, which is how a test provokes a
  // refusal.
  Answer post(const std::string& body, bool nonce = true) {
    // Content-Length below is taken from this final text, so the nonce has to be added before the
    // header is built.
    const std::string b = nonce ? "@@=" + std::string(CGI_nonce()) + "&" + body : body;
    return parse_answer(forward("POST /cgi-bin/cgi_hqplug HTTP/1.1\r\nHost: 127.0.0.1\r\nUser-Agent: t\r\n"
                                "Content-Type: application/x-www-form-urlencoded\r\nContent-Length: " +
                                std::to_string(b.size()) + "\r\nConnection: close\r\n\r\n" + b)
                            .bytes);
  }

  // The list form of the stored records as the browser sends it back
  // untouched, with the masked argument texts the page showed.
  static std::string list_form() {
    // Every field starts with "&", so the result must follow another field, as in "apply=1" +
    // list_form(). Only the cfg text is encoded; serial, name and type go out raw, so test data
    // must keep "&", "%" and "+" out of them.
    std::string b;
    int n = 0;
    AgentMapEntry** map = HqAgentReadMap(&n);
    for (int i = 0; i < n; ++i) {
      char shown[1024];
      // The masked text is sent, not the stored one, so a save of this form depends on the server
      // putting the passwords back.
      cgi_hqplug_mask_cfg(map[i]->cfg, shown, sizeof shown);
      const std::string p = std::to_string(map[i]->file_position);
      b += "&sn_" + p + "=" + map[i]->serial + "&name_" + p + "=" + map[i]->name + "&agent_" + p + "=" +
           map[i]->type + "&cfg_" + p + "=" + encode(shown) + "&comment_" + p + "=";
    }
    HqAgentFreeMap(map);
    return b;
  }

  // Percent-encodes everything but letters and digits: "10.0" becomes "10%2E0" and "*" becomes
  // "%2A". The unsigned char keeps isalnum within its valid range and the hex form at two digits,
  // which with "%" and the terminator fill the four bytes.
  static std::string encode(const std::string& text) {
    std::string out;
    for (unsigned char c : text) {
      char hex[4];
      std::snprintf(hex, sizeof hex, "%%%02X", c);
      out += std::isalnum(c) != 0 ? std::string(1, static_cast<char>(c)) : std::string(hex);
    }
    return out;
  }

  // Tests bit 30 of the signals gathered since they were last cleared. Reading does not clear
  // them, so a check for no signal must come before the request that is expected to raise it.
  static bool agents_signalled() { return (hq_driver_test_flags() & (1u << 30)) != 0; }
};

TEST_F(AgentPagesTest, DeletingTheMiddleAgentKeepsTheOthersInOrder) {
  store({{"ZZ:WWW", "alpha", "#00", "10.0.0.1"}, {"ZZ:WWW", "bravo", "#01", "10.0.0.2"},
         {"ZZ:WWW", "charlie", "#02", "10.0.0.3"}});
  // "delete_1%3D" decodes to "delete_1=", and 1 is the position of bravo. The whole list goes
  // along with it, and charlie must keep its serial #02 instead of moving up to #01.
  const Answer a = post("apply=1" + list_form() + "&_SUBMIT_=delete_1%3D");
  EXPECT_EQ(a.status, "HTTP/1.1 200 OK");
  EXPECT_EQ(stored(), (std::vector<std::string>{"alpha|#00|10.0.0.1", "charlie|#02|10.0.0.3"}));
  EXPECT_TRUE(agents_signalled());
}

TEST_F(AgentPagesTest, ListSavesOnlyWithTheNonce) {
  store({{"ZZ:WWW", "alpha", "#00", "10.0.0.1"}});
  // The same form is posted twice, so the nonce is the only difference between the refused and the
  // accepted save. "%23" stands for "#" and "%3A" for ":".
  const std::string form = "apply=1&sn_0=%2300&name_0=renamed&agent_0=ZZ%3AWWW&cfg_0=10.0.0.9";
  (void)post(form, false);
  EXPECT_EQ(stored(), std::vector<std::string>{"alpha|#00|10.0.0.1"});
  EXPECT_FALSE(agents_signalled());
  const Answer a = post(form);
  EXPECT_EQ(stored(), std::vector<std::string>{"renamed|#00|10.0.0.9"});
  // A successful save answers with a page that loads the list again.
  EXPECT_NE(a.body.find("reloadContent(1500,'/cgi-bin/cgi_hqplug?wzstep=0&subject=0')"), std::string::npos);
}

// A new entry takes the number after the highest one in use, and the page
// offers New only below the capacity.
TEST_F(AgentPagesTest, NewEntrySerialAndCapacity) {
  store({{"ZZ:WWW", "a", "dev#03", "10.0.0.1"}, {"ZZ:WWW", "b", "dev#07", "10.0.0.2"}});
  Answer a = post("apply=0&new=New" + list_form());
  EXPECT_NE(a.body.find("<b>new:</b>"), std::string::npos);
  // The highest number in use is 07, so the new one is 08; the gap from 04 to 06 is not filled,
  // and the "dev" prefix is not carried over.
  EXPECT_NE(a.body.find("value=\"#08\""), std::string::npos) << a.body;
  // The two stored agents hold positions 0 and 1, so the new entry gets index 2.
  EXPECT_NE(a.body.find("name=\"newindex\" id=\"newindex\" type=\"hidden\" value=\"2\""), std::string::npos);

  std::vector<Agent> full;
  // Both vectors have their full size from the start and outlive store(full), because the entries
  // of full point into their strings.
  std::vector<std::string> names(AGENT_MAP_MAX), serials(AGENT_MAP_MAX);
  for (int i = 0; i < AGENT_MAP_MAX; ++i) {
    names[static_cast<std::size_t>(i)] = "agent" + std::to_string(i);
    serials[static_cast<std::size_t>(i)] = "#" + std::to_string(i);
    full.push_back({"ZZ:WWW", names[static_cast<std::size_t>(i)].c_str(), serials[static_cast<std::size_t>(i)].c_str(),
                    "10.0.0.1"});
  }
  store(full);
  EXPECT_EQ(get("/cgi-bin/cgi_hqplug").body.find("___new"), std::string::npos);
  // Leaving the control off the page is not enough: a request for a new entry sent anyway must
  // also be turned down at the capacity.
  a = post("apply=0&new=New" + list_form());
  EXPECT_EQ(a.body.find("<b>new:</b>"), std::string::npos);
  EXPECT_EQ(stored().size(), static_cast<std::size_t>(AGENT_MAP_MAX));
}

// No page shows a stored password or its scrambled token, and a save that
// brings the masks back keeps the passwords; a typed one replaces it.
TEST_F(AgentPagesTest, PasswordsStayBehindTheirMasks) {
  store({{"ZZ:WWW", "web", "#00", "10.0.0.1"}});
  const std::string nonce = CGI_nonce();
  // ZZ:WWW: 0 address, 9 PASS.
  (void)post("parmindex=0&parm_0=10.0.0.1&parm_9=twelve-chars");
  const std::string cfg = stored()[0];
  ASSERT_NE(cfg.find("PASS=~"), std::string::npos) << cfg;
  ASSERT_EQ(cfg.find("twelve-chars"), std::string::npos) << cfg;
  // Cuts out the token with both its tildes. In "PASS=~ab~" the word starts at 0 and the closing
  // tilde is at 8, so the cut begins at 5 and is 8 - 0 - 4 = 4 characters long: "~ab~".
  const std::string token = cfg.substr(cfg.find("PASS=") + 5, cfg.find('~', cfg.find("PASS=~") + 6) - cfg.find("PASS=") - 4);

  const std::string list = get("/cgi-bin/cgi_hqplug").body;
  const std::string parameters = get("/cgi-bin/cgi_hqplug?parmindex=0&@@=" + nonce).body;
  for (const std::string* page : {&list, &parameters}) {
    EXPECT_EQ(page->find("twelve-chars"), std::string::npos);
    EXPECT_EQ(page->find(token), std::string::npos) << token;
  }
  EXPECT_NE(list.find("PASS=*"), std::string::npos);
  // The mask has as many asterisks as the password has characters, twelve here; the saves below
  // rely on that length.
  EXPECT_NE(parameters.find("name=\"parm_9\" id=\"parm_9\" type=\"password\" autocomplete=\"off\" value=\"" +
                            std::string(12, '*') + "\""),
            std::string::npos)
      << parameters;

  // Returns the first agent's password in clear, as LoadAgentParameters delivers it, or an empty
  // string if item 9 has no value. It needs at least one stored record. The value is copied before
  // the set and the map are freed.
  auto password = [] {
    int n = 0;
    AgentMapEntry** map = HqAgentReadMap(&n);
    AgentParameterSet set{};
    (void)LoadAgentParameters(map[0], 0, &set, nullptr, nullptr);
    std::string value;
    for (AgentParameterItem* i = set.items; i != nullptr; i = i->next) {
      if (i->index == 9 && i->value != nullptr) value = i->value;
    }
    FreeAgentParameters(&set);
    HqAgentFreeMap(map);
    return value;
  };
  // The list saved untouched, with a changed name.
  (void)post("apply=1" + list_form() + "&name_0=renamed");
  // The form carries name_0 twice, first "web" from list_form() and then "renamed", and the later
  // one must win. rfind from position 0 matches only at the start of the record.
  EXPECT_EQ(stored()[0].rfind("renamed|", 0), 0u) << stored()[0] << "\n" << cfg;
  EXPECT_EQ(password(), "twelve-chars");
  // The parameter page saved with its mask, then with a typed password.
  (void)post("parmindex=0&parm_0=10.0.0.2&parm_9=" + std::string(12, '*'));
  // The changed address proves that the save took place, so the password below was kept by it and
  // not merely left alone by a refused request.
  EXPECT_NE(stored()[0].find("10.0.0.2"), std::string::npos);
  EXPECT_EQ(password(), "twelve-chars");
  (void)post("parmindex=0&parm_0=10.0.0.2&parm_9=" + std::string(11, '*'));
  // Eleven asterisks do not match the twelve of the mask, so they count as a typed password and
  // are stored literally.
  EXPECT_EQ(password(), std::string(11, '*'));
  (void)post("parmindex=0&parm_0=10.0.0.2&parm_9=other");
  EXPECT_EQ(password(), "other");
}

TEST_F(AgentPagesTest, SaveThatCannotBeWrittenLeavesTheRecords) {
  store({{"ZZ:WWW", "alpha", "#00", "10.0.0.1"}});
  // Brings the file up to date first, so that the copy read next holds the record and can be
  // compared byte for byte after the failed saves.
  ASSERT_EQ(flush_config(0), 0);
  const std::string before = brv_test::read_file(dir_.file("brv.txt"));
  // Until vx_sys_reset() writes fail as on a full disk, which covers both the list save and the
  // parameter save.
  vx_sys_fail(VX_SYS_FWRITE, ENOSPC, 0, -1);
  const Answer list = post("apply=1&sn_0=%2300&name_0=renamed&agent_0=ZZ%3AWWW&cfg_0=10.0.0.9");
  const Answer parameters = post("parmindex=0&parm_0=10.0.0.7");
  vx_sys_reset();
  for (const Answer* a : {&list, &parameters}) {
    EXPECT_NE(a->body.find("The agents could not be written; nothing was saved"), std::string::npos) << a->body;
  }
  // A reload would replace the error message with the list, so the failed save must not ask for
  // one.
  EXPECT_EQ(list.body.find("reloadContent("), std::string::npos);
  EXPECT_EQ(stored(), std::vector<std::string>{"alpha|#00|10.0.0.1"});
  EXPECT_EQ(brv_test::read_file(dir_.file("brv.txt")), before);
  EXPECT_FALSE(agents_signalled());
}

// The server-link notice stands above the list; an appliance deleted on the
// server gets the notice alone, and a list submitted then changes nothing.
TEST_F(AgentPagesTest, TheServerLinkNoticeComesFirst) {
  store({{"ZZ:WWW", "alpha", "#00", "10.0.0.1"}});
  // Each row gives the link status to set, the notice expected (null for none) and whether the
  // list may appear.
  const struct {
    const char* name;
    char connection, second, approval;
    const char* notice;
    bool list;
  } rows[] = {
      {"attached", '+', 0, '+', nullptr, true},
      {"not attached", '+', 0, '-', "<b>Relay services disabled -- not attached</b>", true},
      {"down", '-', 0, '+', "<b>Corrano not connected</b>", true},
      {"deleted", '-', 'D', '+', "Deleted on Corrano", false},
  };
  // The row "deleted" has to stay last: its status is still in force after the loop, and the final
  // post checks that a list submitted in that state is ignored.
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    init_hq_status("192.0.2.1", 443, "TLS");
    set_hq_status(2, r.connection, r.second);
    set_hq_status(4, r.approval, 0);
    const Answer a = get("/cgi-bin/cgi_hqplug");
    // The name field of the first agent stands for the whole list; npos means that the page shows
    // none.
    const std::size_t list = a.body.find("name=\"name_0\"");
    if (r.notice != nullptr) {
      ASSERT_NE(a.body.find(r.notice), std::string::npos) << a.body;
      if (r.list) {
        EXPECT_LT(a.body.find(r.notice), list);
      }
    } else {
      EXPECT_EQ(a.body.find("Corrano not connected"), std::string::npos);
      EXPECT_EQ(a.body.find("Relay services disabled"), std::string::npos);
    }
    EXPECT_EQ(list != std::string::npos, r.list);
    // Even a page with the notice alone must be complete, with its init function and closing tag.
    EXPECT_NE(a.body.find("function doInit(){ini();}"), std::string::npos);
    EXPECT_NE(a.body.find("</html>"), std::string::npos);
  }
  (void)post("apply=1&sn_0=%2300&name_0=renamed&agent_0=ZZ%3AWWW&cfg_0=10.0.0.9");
  EXPECT_EQ(stored(), std::vector<std::string>{"alpha|#00|10.0.0.1"});
  EXPECT_FALSE(agents_signalled());
}

TEST(AgentCfgMasks, MaskedWordsComeBackAsStored) {
  // stored masked gives shown; submitted merged with stored gives result. A mask covers the tildes
  // too, so "~zz~" becomes four asterisks. An edited or dropped word is taken as submitted, and
  // asterisks that were in the stored text from the start stay as they are.
  struct {
    const char* stored;
    const char* shown;
    const char* submitted;
    const char* result;
  } rows[] = {
      {"10.0.0.1 pass=abc x", "10.0.0.1 pass=*** x", "10.0.0.1 pass=*** y", "10.0.0.1 pass=abc y"},
      {"a PASS=~zz~ -p~qq~ ~rr~", "a PASS=**** -p**** ****", "a PASS=**** -p**** ****", "a PASS=~zz~ -p~qq~ ~rr~"},
      {"x pass=abc", "x pass=***", "x pass=new", "x pass=new"},
      {"x pass=abc", "x pass=***", "x", "x"},
      {"plain ** text", "plain ** text", "plain ** text", "plain ** text"},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.stored);
    char out[256];
    cgi_hqplug_mask_cfg(r.stored, out, sizeof out);
    EXPECT_STREQ(out, r.shown);
    // Reuses the buffer, so the masked text has to be checked before this call.
    cgi_hqplug_unmask_cfg(r.submitted, r.stored, out, sizeof out);
    EXPECT_STREQ(out, r.result);
  }
}

}  // namespace
