// The agents' JSON documents: the vendor tree of the built-in profiles with its
// exact beginning and Carrow codes, the configured agents with their status
// texts, control characters and passwords; one agent's parameters and Tovarix
// services, its error documents and the info text's own escaping; both
// character sets; and the two "/api" routes through the web server. Every
// document is also read back by Python's json module, which refuses control
// characters inside strings and (here) repeated member names.
#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "agents/agent_json.h"
#include "agents/agent_records.h"
#include "agents/test_hooks.h"
#include "core/lib/charset.h"
#include "core/lib/dynbuf.h"
#include "core/lib/kx_strings.h"
#include "core/lib/kx_alloc.h"
#include "core/lib/test_hooks.h"
#include "core/store/scrambler.h"
#include "agents/agent_manager.h"
#include "agents/ping_target.h"
#include "link/acm_module.h"
#include "agents/agents.h"
#include "relays/authorized_sources.h"
#include "tests/agents/agent_store_fixture.h"
#include "tests/support/stored_texts.h"
#include "tests/webui/web_fixture.h"

namespace {

constexpr int kUtf8 = BRV_CHARSET_UTF8;
constexpr int kUtf16 = BRV_CHARSET_UTF16BE;

// The document writers hand their output to a plain callback, so the pieces are gathered in a
// global that the helpers below empty before each document.
std::string g_out;
int g_pieces = 0;
// Appends by length and not up to a terminator, because about every other byte of ASCII text in
// UTF-16 is zero.
void collect(const char* data, int length) {
  g_out.append(data, static_cast<std::size_t>(length));
  ++g_pieces;
}

// Returns a copy of the whole list document, so a result stays valid when the next call empties
// the shared buffer. An empty result means that the writer delivered nothing.
std::string agents_doc(int charset = kUtf8) {
  g_out.clear();
  get_agents_config_json(collect, charset);
  return g_out;
}

// Two ways to ask: index -1 with a type gives the form for a new agent of that kind, while an
// index from 0 up with a null type gives the stored record at that place.
std::string details_doc(int index, const char* type, int charset = kUtf8) {
  g_out.clear();
  get_agent_details_json(index, type, collect, charset);
  return g_out;
}

// A parsed document (Python's json module), one line per value.
using Flat = brv_test::ParsedJson;
// The result has the same form for both character sets, which lets tests compare the lines of a
// UTF-8 and a UTF-16 document directly.
Flat parse(const std::string& doc, int charset = kUtf8) { return brv_test::parse_json(doc, charset == kUtf16); }

// Produces the stored form of a password. The encoder is told one byte less than the buffer holds,
// which leaves room for the terminator set here at the returned length.
std::string scrambled(const char* password) {
  char out[256];
  const int n = password_encoder(out, static_cast<int>(sizeof out - 1), password, -1);
  out[n] = '\0';
  return out;
}

// The records test set-up; the agents of the records run when a test starts
// them, and their status lines come from the real status report.

class AgentJsonTest : public brv_test::AgentStoreTest {
 protected:
  // The block count is taken after the base set-up and before the agents are initialized, so
  // TearDown measures what the agents and the documents allocate and not what the store fixture
  // holds. The module table is cleared first so that no module of an earlier test is in it.
  void SetUp() override {
    AgentStoreTest::SetUp();
    blocks_ = KX_alloc_test_live_blocks();
    std::memset(acm_module_table, 0, sizeof acm_module_table);
    HqAgentInitializeOnce();
  }
  // The order matters: agents, ping state and authorized addresses must be released before the
  // block count is compared, and the base fixture goes last because its own blocks were already
  // part of the count taken in SetUp.
  void TearDown() override {
    HqAgentDeinitialize();
    ping_test_reset();
    release_authorized_addresses();
    std::memset(acm_module_table, 0, sizeof acm_module_table);
    EXPECT_EQ(KX_alloc_test_live_blocks(), blocks_) << "tracked blocks left behind";
    AgentStoreTest::TearDown();
  }
  std::size_t blocks_ = 0;
};

// ---------------------------------------------------------------------------
// "/api/config/agents"
// ---------------------------------------------------------------------------

TEST_F(AgentJsonTest, VendorTreeOfTheBuiltInProfiles) {
  const std::string doc = agents_doc();
  // The beginning is compared as raw text, since indentation and line breaks are lost once the
  // document is parsed.
  const std::string begin =
      "{\n"
      "  \"vendors\": {\n"
      "    \"ZZ\": {\n"
      "      \"name\": \"GENERIC\",\n"
      "      \"agents\": {\n"
      "        \"ZZ:OXC\": {\n"
      "          \"name\": \"Carrow Client\",\n"
      "          \"crw\": 1\n"
      "        },\n"
      "        \"ZZ:OXL\": {\n";
  EXPECT_EQ(doc.substr(0, begin.size()), begin);
  // The empty store's one default record closes the document.
  const std::string end =
      "  \"config\": [\n"
      "    {\n"
      "      \"index\": 0,\n"
      "      \"name\": \"Full Access\",\n"
      "      \"sn\": \"#A1\",\n"
      "      \"agent\": \"ZZ:WPC\",\n"
      "      \"param\": \"PC   \",\n"
      "      \"enabled\": true,\n"
      "      \"carrow\": false\n"
      "    }\n"
      "  ]\n"
      "}";
  // Stops the test here if the document is too short; otherwise the subtraction in the next line
  // would wrap around to a huge position and substr would throw.
  ASSERT_GE(doc.size(), end.size());
  EXPECT_EQ(doc.substr(doc.size() - end.size()), end);

  const Flat f = parse(doc);
  ASSERT_TRUE(f.ok) << doc;
  const struct {
    const char* item;
    const char* crw;  // nullptr: not listed
  } items[] = {
      {"ZZ/agents/ZZ:OXC", "1"},   {"ZZ/agents/ZZ:OXL", "-1"}, {"ZZ/agents/ZZ:SUB", "-1"},
      {"ZZ/agents/ZZ:WWW", "0"},   {"EX/agents/EX:LAN", "0"},  {"ZZ/agents/ZZ:OXS", nullptr},
      {"ZZ/agents/ZZ:GLN", nullptr}, {"EX/agents/EX:UOP", nullptr}, {"EX/agents/EX:JMO", nullptr},
      {"VL/agents/VL:FTP", nullptr},
  };
  // A null code means that the kind must be absent from the tree altogether, not that it is listed
  // without a code.
  for (const auto& i : items) {
    const std::string path = std::string("/vendors/") + i.item;
    SCOPED_TRACE(path);
    if (i.crw == nullptr) {
      EXPECT_FALSE(f.has(path));
    } else {
      EXPECT_EQ(f.at(path + "/crw"), i.crw);
    }
  }
  // Values from at() are JSON text, so a string is compared with its quotes included.
  EXPECT_EQ(f.at("/vendors/ZZ/agents/ZZ:WWW/name"), "\"Web access (WWW)\"");
  EXPECT_EQ(f.at("/vendors/EX/name"), "\"Exor\"");
  // Vendors without a kind to offer are left out.
  EXPECT_FALSE(f.has("/vendors/CR"));
  EXPECT_FALSE(f.has("/vendors/DE"));
}

TEST_F(AgentJsonTest, ConfiguredAgentsWithStatusControlCharactersAndPasswords) {
  const std::string pass = scrambled("secret");
  // Record 0 has no device address, record 1 carries the difficult characters and record 2 is
  // disabled. In record 1 the doubled backslashes reach the store as escapes, while the tab is a
  // real tab character. Its arguments hold the scrambled password in three positions, after
  // "PASS=", after "-p" and alone, and two texts with tildes that are not passwords.
  store_slots({
      "agent=VL:FTP name=\"ftp\" sn=\"#f\"",
      "agent=ZZ:VNC name=\"line\\nfeed\ttab\" sn=\"#v\" comment=\"say \\\"hi\\\"\\r\" cfg=\"10.0.0.5 PASS=~" + pass +
          "~ -p~" + pass + "~ ~" + pass + "~ keep~it~ ~x\"",
      "agent=ZZ:WWW name=\"off\" sn=\"#w\" disable=yes tunnel=yes",
  });
  HqAgentInitialize(0);  // the VNC agent starts and waits for its first probe
  const std::string doc = agents_doc();
  const Flat f = parse(doc);
  ASSERT_TRUE(f.ok) << doc;

  // A hidden kind is offered, without its mark, while an agent of it exists.
  EXPECT_EQ(f.at("/vendors/VL/agents/VL:FTP/name"), "\"Brevant FTP\"");

  // Both spellings arrive as real control characters: the stored backslash and n as a line feed,
  // the raw tab as a tab. The document has to escape them again.
  EXPECT_EQ(f.at("/config/1/name"), "\"line\\nfeed\\ttab\"");
  EXPECT_EQ(f.at("/config/1/comment"), "\"say \\\"hi\\\"\\r\"");
  // The mask has one star for each character of the plain password, so "secret" gives six.
  // "keep~it~" and "~x" do not hold a scrambled password and pass through unchanged.
  EXPECT_EQ(f.at("/config/1/param"), "\"10.0.0.5 PASS=****** -p****** ****** keep~it~ ~x\"");
  EXPECT_EQ(f.at("/config/1/status"), "\"STARTING\"");
  // The search covers the whole document, so neither form of the password may turn up in another
  // member such as the status.
  EXPECT_EQ(doc.find(pass), std::string::npos);
  EXPECT_EQ(doc.find("secret"), std::string::npos);

  // Members by record: comment and status only where there is one (the
  // disabled agent does not run).
  const std::vector<std::string> off = {"/config/2{}",           "/config/2/index=2",
                                        "/config/2/name=\"off\"", "/config/2/sn=\"#w\"",
                                        "/config/2/agent=\"ZZ:WWW\"", "/config/2/param=\"\"",
                                        "/config/2/enabled=false", "/config/2/carrow=true"};
  auto first = std::find(f.lines.begin(), f.lines.end(), off.front());
  ASSERT_NE(first, f.lines.end());
  // Compares everything from the object's line to the end of the document. This works because
  // record 2 is the last one and "config" the last member; an unexpected comment or status would
  // make the list longer and fail.
  EXPECT_EQ(std::vector<std::string>(first, f.lines.end()), off);
  EXPECT_FALSE(f.has("/config/0/comment"));
  // The FTP agent has no device address: its failure is its status.
  EXPECT_EQ(f.at("/config/0/status"), "\"*ERROR\\tDevice address missing\"");
}

// ---------------------------------------------------------------------------
// "/api/config/agent"
// ---------------------------------------------------------------------------

TEST_F(AgentJsonTest, NewWebAgentDocument) {
  // The argument numbers run on from the parameters into the services. Parameters take 0 to 10,
  // then each service takes four numbers: http 11 to 14, vnc 15 to 18, rdp 19 to 22. The first is
  // the enable switch and the second the "tnOnly" switch, hence 12, 16 and 20. http is always
  // enabled, so it has no "arg". Adding a parameter shifts all of the service numbers.
  const std::string golden =
      "{\n"
      "  \"header\": \"New \\\"\\\" - GENERIC Web access (WWW) Agent\",\n"
      "  \"sn\": \"\",\n"
      "  \"agent\": \"ZZ:WWW\",\n"
      "  \"class\": \"lan\",\n"
      "  \"params\": [\n"
      "    {\n"
      "      \"arg\": 0,\n"
      "      \"label\": \"Device Address\",\n"
      "      \"type\": \"ipAddress\",\n"
      "      \"default\": \"\",\n"
      "      \"descr\": \"Target device IP address. Use 'PC' for Host PC.\",\n"
      "      \"mandatory\": true\n"
      "    },\n"
      "    {\n"
      "      \"arg\": 1,\n"
      "      \"label\": \"Address on Tessen\",\n"
      "      \"type\": \"ipAddress\",\n"
      "      \"default\": \"\",\n"
      "      \"descr\": \"Alternate Device IP address for accessing device via Tessen (default is Device "
      "Address).  A '#' disables Tessen access.\"\n"
      "    },\n"
      "    {\n"
      "      \"arg\": 2,\n"
      "      \"name\": \"hqa\",\n"
      "      \"label\": \"Address on Corrano\",\n"
      "      \"type\": \"ipAddress\",\n"
      "      \"default\": \"\",\n"
      "      \"descr\": \"Static Virtual IP address for accessing device via Corrano.\"\n"
      "    },\n"
      "    {\n"
      "      \"arg\": 3,\n"
      "      \"name\": \"-on\",\n"
      "      \"label\": \"Always On\",\n"
      "      \"type\": \"boolean\",\n"
      "      \"descr\": \"Disable the normal polling for the presence of the device, and just assume that the "
      "device is online\"\n"
      "    },\n"
      "    {\n"
      "      \"arg\": 4,\n"
      "      \"name\": \"tcp\",\n"
      "      \"label\": \"Extra TCP ports\",\n"
      "      \"type\": \"portList\",\n"
      "      \"default\": \"\",\n"
      "      \"descr\": \"Standard TCP Ports: +80,443,+443,80\",\n"
      "      \"sep\": true\n"
      "    },\n"
      "    {\n"
      "      \"arg\": 5,\n"
      "      \"name\": \"udp\",\n"
      "      \"label\": \"Extra UDP ports\",\n"
      "      \"type\": \"portList\",\n"
      "      \"default\": \"\",\n"
      "      \"descr\": \"Standard UDP Ports: none.  Format: PORT,PORT-PORT,...\"\n"
      "    },\n"
      "    {\n"
      "      \"arg\": 6,\n"
      "      \"name\": \"service\",\n"
      "      \"label\": \"Extra TVX Service\",\n"
      "      \"type\": \"string\",\n"
      "      \"default\": \"\",\n"
      "      \"descr\": \"Standard Services: http,+80 https,+443\"\n"
      "    },\n"
      "    {\n"
      "      \"arg\": 7,\n"
      "      \"name\": \"-https\",\n"
      "      \"label\": \"Use HTTPS service\",\n"
      "      \"type\": \"boolean\",\n"
      "      \"descr\": \"\",\n"
      "      \"sep\": true\n"
      "    },\n"
      "    {\n"
      "      \"arg\": 8,\n"
      "      \"name\": \"USER\",\n"
      "      \"label\": \"User name\",\n"
      "      \"type\": \"string\",\n"
      "      \"default\": \"\",\n"
      "      \"descr\": \"\"\n"
      "    },\n"
      "    {\n"
      "      \"arg\": 9,\n"
      "      \"name\": \"PASS\",\n"
      "      \"label\": \"Password\",\n"
      "      \"type\": \"password\",\n"
      "      \"default\": \"\",\n"
      "      \"descr\": \"\"\n"
      "    },\n"
      "    {\n"
      "      \"arg\": 10,\n"
      "      \"name\": \"PATH\",\n"
      "      \"label\": \"Path\",\n"
      "      \"type\": \"string\",\n"
      "      \"default\": \"\",\n"
      "      \"descr\": \"\"\n"
      "    }\n"
      "  ],\n"
      "  \"tvx\": {\n"
      "    \"http\": {\n"
      "      \"label\": \"WWW\",\n"
      "      \"enabled\": \"always\",\n"
      "      \"tnOnly\": false,\n"
      "      \"argTnOnly\": 12\n"
      "    },\n"
      "    \"vnc\": {\n"
      "      \"label\": \"VNC\",\n"
      "      \"enabled\": false,\n"
      "      \"arg\": 15,\n"
      "      \"tnOnly\": false,\n"
      "      \"argTnOnly\": 16\n"
      "    },\n"
      "    \"rdp\": {\n"
      "      \"label\": \"RDP\",\n"
      "      \"enabled\": false,\n"
      "      \"arg\": 19,\n"
      "      \"tnOnly\": false,\n"
      "      \"argTnOnly\": 20\n"
      "    }\n"
      "  }\n"
      "}";
  const std::string doc = details_doc(-1, "ZZ:WWW");
  EXPECT_EQ(doc, golden);
  EXPECT_TRUE(parse(doc).ok);
}

TEST_F(AgentJsonTest, ErrorDocuments) {
  // Two records make 0 and 1 the valid indexes, so 2 is the first one past the end, and 2147483647
  // is the largest int. The type of record 1 has no vendor prefix, which makes it a custom agent.
  store_slots({"agent=ZZ:VNC name=a sn=\"#a\"", "agent=PLC name=b sn=\"#b\""});
  const struct {
    int index;
    const char* type;
    const char* doc;
  } cases[] = {
      {2, nullptr, "{\n  \"error\": \"not found\"\n}"},
      {2147483647, nullptr, "{\n  \"error\": \"not found\"\n}"},
      {1, nullptr, "{\n  \"error\": \"[9]Custom agents not supported\"\n}"},
      {-1, "PLC", "{\n  \"error\": \"[9]Custom agents not supported\"\n}"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.index);
    // Compares the complete text: an error document holds the error member and nothing that was
    // written before the error was found.
    EXPECT_EQ(details_doc(c.index, c.type), c.doc);
  }
}

TEST_F(AgentJsonTest, ExistingAgentValuesInfoTextAndCharsets) {
  // A kind of our own: its info text holds a quote, a slash, a tab and a line
  // break, and is long enough (with its escapes) to be converted in parts, one
  // of which ends in the middle of a character reference unless the writer
  // takes care.
  const std::string slashes(1000, '/');
  // Each reference is 7 characters long, so this run adds 700. Code 8364 is the euro sign, U+20AC.
  std::string refs;
  for (int i = 0; i < 100; ++i) refs += "&#8364;";
  // The first slash of an info line is its mark and not part of the text, so the lines built with
  // "/" in front of 1000 slashes yield exactly 1000.
  brv_test::write_file(dir_.file("profiles.txt"),
                       "**QQ=Test&#228;\n*QQ:ONE=One\ntvx=s/w\n/Say \"hi\" a/b\tc\n/" + slashes + "\n/" + slashes +
                           "\n/" + std::string(20, '/') + refs + "\n?USER=User&T=string\n?PASS=Password&T=password\n");
  // The name mixes a raw single-byte character, 0xFC for u with diaeresis, with a numeric
  // reference; both must come out as proper characters. The arguments cover a prefixed address,
  // two named parameters, an added service and one word that nothing takes.
  store_slots({"agent=QQ:ONE name=\"Z\xfcrich &#8364;\" sn=\"#q\" cfg=\"-D10.0.0.9 USER=bob PASS=~" +
               scrambled("pw") + "~ +http extra\""});

  const std::string doc = details_doc(0, nullptr);
  const std::string info_start = ",\n  \"info\": \"Say \\\"hi\\\" a\\/b\\tc\\n\\/\\/\\/";
  // Checked on the raw document, because a parser turns the escaped slash back into a plain one
  // and the difference would no longer show.
  EXPECT_NE(doc.find(info_start), std::string::npos) << doc.substr(0, 300);
  const Flat f = parse(doc);
  ASSERT_TRUE(f.ok) << doc;
  // The info text as the parser gives it back: slashes are plain again and each euro sign is one
  // escape. The three info lines are joined by line feeds, with none after the last.
  std::string info = "\"Say \\\"hi\\\" a/b\\tc\\n" + slashes + "\\n" + slashes + "\\n" + std::string(20, '/');
  for (int i = 0; i < 100; ++i) info += "\\u20ac";
  EXPECT_EQ(f.at("/info"), info + "\"");
  EXPECT_EQ(f.at("/header"), "\"\\\"Z\\u00fcrich \\u20ac\\\" - Test\\u00e4 One Agent\"");
  EXPECT_EQ(f.at("/sn"), "\"#q\"");
  EXPECT_EQ(f.at("/class"), "\"lan\"");
  // The "-D" in front of the address is not part of the value; it appears as the debug member at
  // the end of the document.
  EXPECT_EQ(f.at("/params/0/value"), "\"10.0.0.9\"");
  EXPECT_EQ(f.at("/params/1/value"), "\"\"");
  EXPECT_EQ(f.at("/params/3/value"), "true");  // -on: the panel has no ping
  EXPECT_EQ(f.at("/params/7/name"), "\"USER\"");
  EXPECT_EQ(f.at("/params/7/value"), "\"bob\"");
  // Two stars for the two characters of "pw".
  EXPECT_EQ(f.at("/params/8/value"), "\"**\"");
  EXPECT_FALSE(f.has("/params/3/default"));
  EXPECT_EQ(f.at("/tvx/https/enabled"), "\"always\"");
  EXPECT_EQ(f.at("/tvx/https/https"), "\"always\"");
  // A service whose https setting is "always" offers no switch, so it gets no argument number for
  // it.
  EXPECT_FALSE(f.has("/tvx/https/argHttps"));
  EXPECT_EQ(f.at("/tvx/http/enabled"), "true");
  EXPECT_EQ(f.at("/tvx/http/https"), "false");
  // Parameters end at 8, so the two services take 9 to 12 and 13 to 16. The https switch is the
  // fourth number of a service, which gives 13 + 3 = 16 for http.
  EXPECT_EQ(f.at("/tvx/http/argHttps"), "16");
  // What is left of the argument text once the address, USER, PASS and "+http" have been taken by
  // their parameters and services.
  EXPECT_EQ(f.at("/custom"), "\"extra\"");
  EXPECT_EQ(f.at("/debug"), "true");
  EXPECT_EQ(f.lines.back(), "/debug=true");

  // The same documents in UTF-16, read as such.
  const std::string wide = details_doc(0, nullptr, kUtf16);
  // UTF-16 is made of two-byte units, so an odd length would mean that one was cut in half.
  EXPECT_EQ(wide.size() % 2, 0u);
  const Flat fw = parse(wide, kUtf16);
  ASSERT_TRUE(fw.ok);
  EXPECT_EQ(fw.lines, f.lines);
  const Flat list = parse(agents_doc());
  const Flat list_wide = parse(agents_doc(kUtf16), kUtf16);
  ASSERT_TRUE(list.ok);
  EXPECT_EQ(list_wide.lines, list.lines);
  EXPECT_EQ(list.at("/vendors/QQ/name"), "\"Test\\u00e4\"");
  EXPECT_EQ(list.at("/config/0/name"), "\"Z\\u00fcrich \\u20ac\"");
  // The list gives the argument text as a whole, with "-D" and "+http" still in it; only the
  // password is masked.
  EXPECT_EQ(list.at("/config/0/param"), "\"-D10.0.0.9 USER=bob PASS=** +http extra\"");
}

// Whatever a stored text holds -- a reference that decodes to a quote or a
// line feed, raw control characters -- it stays inside its string: each
// document parses, has no member more than it should, and gives the text back
// as the client must read it, in both character sets.
TEST_F(AgentJsonTest, StoredTextsStayInsideTheirStrings) {
  const std::vector<std::string>& texts = brv_test::kStoredTexts;
  // Sized before the loop because the map keeps pointers to the elements, and a vector that grew
  // later would leave them dangling.
  std::vector<AgentMapEntry> entries(texts.size());
  std::vector<AgentMapEntry*> map;
  for (std::size_t i = 0; i < texts.size(); ++i) {
    AgentMapEntry& e = entries[i];
    zstrncpy(e.type, "ZZ:VNC", sizeof e.type);
    std::snprintf(e.serial, sizeof e.serial, "#t%zu", i);
    zstrncpy(e.name, texts[i].c_str(), sizeof e.name);
    zstrncpy(e.comment, texts[i].c_str(), sizeof e.comment);
    zstrncpy(e.cfg, ("10.0.0.5 x=" + texts[i]).c_str(), sizeof e.cfg);
    e.file_position = static_cast<std::uint32_t>(i);
    map.push_back(&e);
  }
  // The null pointer ends the list that the save function walks through.
  map.push_back(nullptr);
  ASSERT_EQ(HqAgentSaveMap(map.data()), 1);

  // The full member list of a record. There is no status in it because this test never starts the
  // agents. A text that broke out of its string would add a member or make the document
  // unreadable.
  const std::vector<std::string> record_members = {"index", "name",    "sn",     "agent",
                                                   "param", "comment", "enabled", "carrow"};
  // For the details this is a set of permitted members, not an exact list, since some of them
  // depend on the record. "debug" is missing on purpose: no record here has a "-D" address.
  const std::vector<std::string> detail_members = {"header", "sn", "agent", "info", "class",
                                                   "params", "tvx", "custom"};
  for (const int charset : {kUtf8, kUtf16}) {
    const Flat list = parse(agents_doc(charset), charset);
    ASSERT_TRUE(list.ok) << charset;
    for (std::size_t i = 0; i < texts.size(); ++i) {
      SCOPED_TRACE(testing::Message() << "text " << i << (charset == kUtf16 ? " UTF-16" : " UTF-8"));
      const std::string at = "/config/" + std::to_string(i);
      const std::string text = brv_test::decoded_utf8(texts[i]);
      EXPECT_EQ(list.members(at), record_members);
      EXPECT_EQ(list.text(at + "/name"), text);
      EXPECT_EQ(list.text(at + "/comment"), text);
      EXPECT_EQ(list.text(at + "/param"), "10.0.0.5 x=" + text);

      const Flat one = parse(details_doc(static_cast<int>(i), nullptr, charset), charset);
      ASSERT_TRUE(one.ok);
      const std::vector<std::string> members = one.members("");
      for (const std::string& m : members) {
        EXPECT_NE(std::find(detail_members.begin(), detail_members.end(), m), detail_members.end()) << m;
      }
      // rfind with position 0 can only match at the start, so this is a test for the prefix; the
      // vendor and kind names that follow do not matter here.
      EXPECT_EQ(one.text("/header").rfind("\"" + text + "\" - ", 0), 0u) << one.text("/header");
    }
    // The words of the argument text that no parameter takes: both texts of
    // the report are single words.
    for (std::size_t i = 0; i < 2; ++i) {
      const Flat one = parse(details_doc(static_cast<int>(i), nullptr, charset), charset);
      EXPECT_EQ(one.text("/custom"), "x=" + brv_test::decoded_utf8(texts[i])) << i;
    }
  }
}

// A scrambled password among the arguments that no parameter takes is as
// reversible in the custom text as in the argument text: both are masked.
TEST_F(AgentJsonTest, CustomTextMasksScrambledPasswords) {
  const std::string pass = scrambled("secret");
  store_slots({"agent=ZZ:VNC name=p sn=\"#p\" cfg=\"10.0.0.5 pw=~" + pass + "~ -q~" + pass + "~ keep~it~\""});
  for (const int charset : {kUtf8, kUtf16}) {
    const std::string doc = details_doc(0, nullptr, charset);
    const Flat f = parse(doc, charset);
    ASSERT_TRUE(f.ok) << charset;
    // The address is missing from the custom text because the first parameter takes it, whereas
    // the argument text in the list keeps it.
    EXPECT_EQ(f.at("/custom"), "\"pw=****** -q****** keep~it~\"") << charset;
    EXPECT_EQ(parse(agents_doc(charset), charset).at("/config/0/param"),
              "\"10.0.0.5 pw=****** -q****** keep~it~\"");
    EXPECT_EQ(doc.find(pass), std::string::npos);
  }
}

// Nothing is written when the buffers cannot be had.
TEST_F(AgentJsonTest, NoBuffersNoDocument) {
  // Fails the first and then the second buffer request, so the writers must also give up cleanly
  // when one buffer has already been obtained. The hook is set again before each document so that
  // its count starts anew.
  for (long n : {1L, 2L}) {
    dynbuf_test_fail_heap(n);
    EXPECT_EQ(agents_doc(), "") << n;
    dynbuf_test_fail_heap(n);
    EXPECT_EQ(details_doc(-1, "ZZ:WWW"), "") << n;
  }
  // Switches the failure off, since the hook would otherwise stay set for the tests that run after
  // this one in the same process.
  dynbuf_test_fail_heap(0);
}

// ---------------------------------------------------------------------------
// The routes
// ---------------------------------------------------------------------------

class AgentJsonRouteTest : public web_test::WebTest {
 protected:
  // The working directory belongs to the whole process, so it is remembered here for TearDown.
  // getcwd returns its own buffer on success, which is what the comparison checks.
  void SetUp() override {
    WebTest::SetUp();
    ASSERT_EQ(getcwd(cwd_, sizeof cwd_), cwd_);
    ASSERT_EQ(chdir(dir_.path().c_str()), 0);  // no "profiles.txt" there
  }
  // Goes back before the base fixture is taken down, so that the process no longer stands in the
  // test's directory at that point.
  void TearDown() override {
    EXPECT_EQ(chdir(cwd_), 0);
    WebTest::TearDown();
  }
  // Builds a complete request. The extra text must consist of whole header lines, each with its
  // own line end, because the next header is appended directly. Only a POST announces a length, 0
  // for an empty body, so a body makes sense only with that method.
  static std::string request(const std::string& method, const std::string& path, const std::string& extra,
                             const std::string& body = "") {
    std::string r = method + " " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\nUser-Agent: t\r\n" + extra;
    if (method == "POST") {
      r += "Content-Type: application/x-www-form-urlencoded\r\nContent-Length: " + std::to_string(body.size()) +
           "\r\n";
    }
    return r + "Connection: close\r\n\r\n" + body;
  }
  char cwd_[1024];
};

TEST_F(AgentJsonRouteTest, DocumentsInBothCharsets) {
  set_param(PARAM_AGENT_FIRST, "agent=ZZ:VNC name=\"Panel\" sn=\"#p\" cfg=\"10.0.0.5\"");
  for (const int charset : {kUtf8, kUtf16}) {
    const bool wide = charset == kUtf16;
    const std::string accept = wide ? "Accept-Charset: utf-16\r\n" : "";
    // The expected text comes from calling the writers directly on the same store, so the rows
    // check the route and not the contents. "%3A" must be decoded to a colon, a number is taken as
    // a record index, and index 7 has no record: its error document still arrives with status 200.
    const struct {
      const char* path;
      std::string expected;
    } rows[] = {
        {"/api/config/agents", agents_doc(charset)},
        {"/api/config/agent?agent=ZZ:WWW", details_doc(-1, "ZZ:WWW", charset)},
        {"/api/config/agent?agent=ZZ%3AWWW", details_doc(-1, "ZZ:WWW", charset)},
        {"/api/config/agent?agent=0", details_doc(0, nullptr, charset)},
        {"/api/config/agent?agent=7", details_doc(7, nullptr, charset)},
    };
    for (const auto& r : rows) {
      SCOPED_TRACE(std::string(r.path) + (wide ? " UTF-16" : " UTF-8"));
      const web_test::Answer a = web_test::parse_answer(forward(request("GET", r.path, accept)).bytes);
      EXPECT_EQ(a.status, "HTTP/1.1 200 OK");
      EXPECT_TRUE(web_test::has_line(a.headers, std::string("Content-Type: application/json; charset=") +
                                                    (wide ? "UTF-16" : "UTF-8")));
      EXPECT_TRUE(a.complete);
      // Without this, a writer that produced nothing would match an empty body and the row would
      // pass.
      ASSERT_FALSE(r.expected.empty());
      EXPECT_EQ(a.body, r.expected);
    }
  }
  // The index document is the configured agent's, the list names it.
  EXPECT_NE(details_doc(0, nullptr).find("\"sn\": \"#p\""), std::string::npos);
  EXPECT_NE(agents_doc().find("\"name\": \"Panel\""), std::string::npos);

  // Without an agent nothing is written; a body is refused, a POST without
  // one reads like a GET.
  for (const char* path : {"/api/config/agent", "/api/config/agent?agent="}) {
    SCOPED_TRACE(path);
    const web_test::Session& s = forward(request("GET", path, ""));
    // Not even a status line is sent, yet the session must still be ended, and exactly once.
    EXPECT_EQ(s.bytes, "");
    EXPECT_EQ(s.ends, 1);
  }
  const web_test::Answer refused =
      web_test::parse_answer(forward(request("POST", "/api/config/agents", "", "x=1")).bytes);
  // Twelve characters cover the version and the code and leave the reason phrase open.
  EXPECT_EQ(refused.status.substr(0, 12), "HTTP/1.1 501");
  // No brace in the body means that no part of the document was sent along with the refusal.
  EXPECT_EQ(refused.body.find("{"), std::string::npos);
  const web_test::Answer post = web_test::parse_answer(forward(request("POST", "/api/config/agents", "")).bytes);
  EXPECT_EQ(post.status, "HTTP/1.1 200 OK");
  EXPECT_EQ(post.body, agents_doc());
}

}  // namespace
