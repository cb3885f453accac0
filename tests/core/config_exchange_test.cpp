// Configuration exchange: the registry text to and from the central server,
// the configuration JSON object with its tokenizer and agent objects, and the
// SDK's dump.
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "core/lib/test_hooks.h"
#include "core/store/config_exchange.h"
#include "core/store/confmark.h"
#include "core/lib/dynbuf.h"
#include "core/lib/kx_alloc.h"
#include "core/lib/kx_syslog.h"
#include "core/store/params.h"
#include "core/store/store_hooks.h"
#include "core/store_links.h"
#include "core/net/ifaces.h"
#include "core/main_loop.h"
#include "agents/agents.h"
#include "agents/test_hooks.h"
#include "core/store/test_hooks.h"
#include "core/test_hooks.h"
#include "link/cert_lock.h"
#include "link/link.h"
#include "link/test_hooks.h"
#include "tests/core/config_fixture.h"
#include "tests/support/stored_texts.h"

namespace {

using brv_test::ConfigTest;

// Collects what the exporters emit so that tests can compare whole texts. The registry export
// arrives piece by piece through sink, which joins the bytes here and notes each length in
// g_pieces; the JSON export arrives through json_out into g_json. These are globals because both
// callbacks are plain functions, so the fixture clears them before each test and its helpers clear
// them again before each export.
std::string g_sent;
std::vector<int> g_pieces;
int g_fail_at = -1;  // delivery number that fails with code 5

// A refused piece is not recorded, so g_pieces.size() is the zero-based number of the current
// delivery. With g_fail_at = 1 the first piece is accepted and the second returns 5; the value -1
// matches no delivery.
int sink(AcmModule* /*module*/, const void* data, int length) {
  if (static_cast<int>(g_pieces.size()) == g_fail_at) return 5;
  g_pieces.push_back(length);
  g_sent.append(static_cast<const char*>(data), static_cast<std::size_t>(length));
  return 0;
}

std::string g_json;
// Appends by length, not up to a zero byte, because UTF-16 output has a zero in front of every
// ASCII character.
void json_out(const char* data, int length) { g_json.append(data, static_cast<std::size_t>(length)); }

// Keeps just the two bits that imports post: 22 for an AccessLevel line and 30 for an agent
// record. Other driver flags cannot disturb the comparisons.
std::uint32_t signals() { return hq_driver_test_flags() & ((1u << 22) | (1u << 30)); }

class ExchangeTest : public ConfigTest {
 protected:
  void SetUp() override {
    ConfigTest::SetUp();
    ASSERT_EQ(KX_init_config(nullptr), 0);
    g_sent.clear();
    g_pieces.clear();
    g_fail_at = -1;
    g_json.clear();
    link_test_set_response_sink(sink);
    // Signals and marks are cleared after the configuration is loaded, so whatever a test finds
    // later comes from its own calls.
    hq_driver_test_clear_flags();
    kelvo_confmark_clear();
  }
  void TearDown() override {
    // The sink is a process-wide hook and has to be taken out before the next fixture runs.
    link_test_set_response_sink(nullptr);
    ConfigTest::TearDown();
  }
  std::string exported() {
    g_sent.clear();
    g_pieces.clear();
    EXPECT_EQ(export_tiny_config(nullptr), 0);
    return g_sent;
  }
  // Takes the text by value because the import wants a writable buffer; the caller's string stays
  // intact and can be compared or imported again.
  int import_text(std::string text) { return import_tiny_config(text.data()); }
  // The encoding is 2 for UTF-8 and 4 for UTF-16 big-endian, the same numbers that the JSON import
  // takes.
  std::string json(int encoding = 2) {
    g_json.clear();
    get_tiny_config_json(json_out, encoding);
    return g_json;
  }
};

TEST_F(ExchangeTest, FreshExport) {
  const std::string text = exported();
  const std::string header =
      "Windows Registry Editor Version 5.00\r\n\r\n[HKEY_CURRENT_USER\\Software\\Velmora\\V8357]\r\n";
  // Searching backwards from position 0 can match nowhere but at the start, so this is a prefix
  // test.
  ASSERT_EQ(text.rfind(header, 0), 0u);
  std::string body = text.substr(header.size());
  int lines = 0;
  std::size_t pos = 0;
  // Walks the value lines, each of which starts with a quote, and stops at the blank line that
  // closes the section. The check after the loop makes sure that nothing but that blank line is
  // left.
  while (pos < body.size() && body[pos] == '"') {
    std::size_t end = body.find("\r\n", pos);
    ASSERT_NE(end, std::string::npos);
    std::string line = body.substr(pos, end - pos);
    // In registry text "=-" deletes a value. An unset setting is therefore exported as a deletion,
    // not left out, and importing the text clears it on the other side.
    EXPECT_EQ(line.substr(line.size() - 2), "=-") << line;
    ++lines;
    pos = end + 2;
  }
  // The count follows the table of exported settings and changes when a setting is added to or
  // removed from the export.
  EXPECT_EQ(lines, 128);
  EXPECT_EQ(body.substr(pos), "\r\n");
  // No delivery may exceed 1024 bytes, and more than one is needed here, so the splitting is
  // really exercised.
  for (int n : g_pieces) EXPECT_LE(n, 1024);
  EXPECT_GT(g_pieces.size(), 1u);
  // The serial number, appliance ID and DNS name do not go out with the export. The opening quote
  // in the search ties "Serial" to the start of a key.
  EXPECT_EQ(text.find("\"Serial"), std::string::npos);
  EXPECT_EQ(text.find("HQApplianceID"), std::string::npos);
  EXPECT_EQ(text.find("HQDNSName"), std::string::npos);
  EXPECT_NE(text.find("\"Server\"=-\r\n\"Domain\"=-\r\n"), std::string::npos);
  EXPECT_NE(text.find("\"Server10\"=-\r\n\r\n"), std::string::npos);
}

TEST_F(ExchangeTest, ExportFailureStopsAndReports) {
  g_fail_at = 1;
  EXPECT_EQ(export_tiny_config(nullptr), 5);
  // One accepted piece and no more shows that the export stops at the first refusal; the sink's
  // code 5 comes back as the result and appears in the log line.
  EXPECT_EQ(g_pieces.size(), 1u);
  EXPECT_TRUE(any_line_holds("Config Export to HQ failed with code 0x5"));
}

TEST_F(ExchangeTest, ExportImportRoundTripsEverySetting) {
  // Remembers what was stored under each id, so the same values can be checked after the import
  // and once more after a restart.
  std::map<int, std::string> values;
  for (int id = 0; id < KX_PARAM_COUNT; ++id) {
    const ParamSlot* s = get_param_slot(id);
    if (!(s->flags & PARAM_SAVEABLE) || (s->flags & PARAM_SECRET)) continue;
    // Values are chosen to stress the escaping: quotes, backslashes, a Latin-1 byte and a numeric
    // character reference. Slots of at most 32 characters get a short form, such as q"\7 plus the
    // byte E9 for id 7, so that it fits; integer slots get 0, 1 or 2.
    std::string v = (s->flags & PARAM_INTEGER) ? std::to_string(id % 3)
                    : s->max_length <= 32  ? "q\"\\" + std::to_string(id) + "\xE9"
                                           : std::string("a \"quoted\" \\path\\ \xE9&#8364; ") + ItemName(id);
    if (id == PARAM_ACCESS_LEVEL) v = "1";
    if (id == PARAM_SAVE_OK) v = "1";  // a changed Server sets it to 1 on import
    values[id] = v;
    set_param(id, v.c_str());
  }
  const std::string text = exported();
  // Quotes and backslashes each gain a backslash, while the byte E9 and the reference &#8364; pass
  // through unchanged.
  EXPECT_NE(text.find("\"Server\"=\"a \\\"quoted\\\" \\\\path\\\\ \xE9&#8364; Server\"\r\n"),
            std::string::npos);
  EXPECT_NE(text.find("\"ProxyPass\"=\"a "), std::string::npos) << "the server's backup keeps it";
  // Defaults are restored first, otherwise the old values would still be in memory and the import
  // could do nothing unnoticed.
  KX_restore_default_config(false);
  EXPECT_STREQ(get_param(PARAM_SERVER), "");
  EXPECT_GT(import_text(text), 100);
  for (const auto& [id, v] : values) EXPECT_EQ(get_param(id), v) << ItemName(id);
  // The second comparison runs on values loaded again from the file, which shows that the import
  // also saved them.
  restart();
  for (const auto& [id, v] : values) EXPECT_EQ(get_param(id), v) << ItemName(id);
}

TEST_F(ExchangeTest, ImportEffects) {
  // Sets up the state that a Server line must change: a stored address, SaveOK at 0 and a
  // certificate pinned for that address.
  set_param(PARAM_SERVER, "old.example");
  set_param(PARAM_SAVE_OK, "0");
  set_param(PARAM_HQ_CERT_SERIAL, "20480:2:2");
  flush_config(0);
  import_text(
      "Windows Registry Editor Version 5.00\r\n\r\n[HKEY_CURRENT_USER\\Software\\Velmora\\V8357]\r\n"
      "\"Server\"=-\r\n\"HQApplianceID\"=\"17\"\r\n\"Serial\"=\"FORGED\"\r\n"
      "\"HQDNSName\"=\"x\"\r\n\"NoSuchKey\"=\"1\"\r\nbare line\r\n");
  // The "=-" form empties the setting. The same text shows the filter: HQApplianceID is accepted,
  // Serial and HQDNSName are ignored, and the unknown key and the bare line do not stop the
  // import.
  EXPECT_STREQ(get_param(PARAM_SERVER), "");
  EXPECT_STREQ(get_param(PARAM_HQ_CERT_SERIAL), "0:0:0") << "a new server is not pinned";
  // The pin is set again so that the later imports, which have no Server line, can show that they
  // leave it alone.
  set_param(PARAM_HQ_CERT_SERIAL, "20480:2:2");
  EXPECT_STREQ(get_param(PARAM_SAVE_OK), "1");
  EXPECT_STREQ(get_param(PARAM_HQ_APPLIANCE_ID), "17");
  EXPECT_STREQ(get_param(PARAM_SERIAL), "");
  EXPECT_STREQ(get_param(PARAM_HQ_DNS_NAME), "");
  EXPECT_EQ(signals(), 0u);
  EXPECT_EQ(kelvo_config_flags(), KX_CONFMARK_REMOTE);
  EXPECT_NE(config_text().find("HQApplianceID=17\n"), std::string::npos);

  // An AccessLevel line posts 22 even when nothing changes; an Agent line 30.
  import_text("\"AccessLevel\"=\"2\"\n");
  // Access level 2 is already the value in force, so the signal comes from the line itself and not
  // from a change.
  EXPECT_EQ(signals(), 1u << 22);
  hq_driver_test_clear_flags();
  import_text("Agent3=\"name=x\"\n");
  EXPECT_EQ(signals(), 1u << 30);
  // Agent names count from 1 while slots count from 0, so Agent3 lands in the first slot plus 2.
  EXPECT_STREQ(get_param(PARAM_AGENT_FIRST + 2), "name=x");
  EXPECT_STREQ(get_param(PARAM_HQ_CERT_SERIAL), "20480:2:2") << "no Server line, no unlock";

  // Lines without the key header, the unquoted form and an unterminated quote.
  import_text("Name=plain value\nDomain=\"open quote\nHostname=\"h\\\"x\" trailing\n");
  EXPECT_STREQ(get_param(PARAM_NAME), "plain value");
  EXPECT_STREQ(get_param(PARAM_DOMAIN), "open quote");
  // The escaped quote belongs to the value; the next bare quote ends it, and the word behind it is
  // dropped.
  EXPECT_STREQ(get_param(PARAM_HOSTNAME), "h\"x");
}

// Pins down the tokenizer's contract. Punctuation returns itself; strings, numbers, true, false
// and null all return a quote with their text in the buffer, true as "1" and both false and null
// as empty. The end of the text returns 0. An error returns -1 and leaves the pointer where it
// was, so the caller can still see the offending text. Escaped control characters become spaces
// and the ends are trimmed, which is why "f\f" ends in a plain f.
TEST(JsonTokens, Forms) {
  const struct {
    const char* text;
    int token;
    const char* out;
    const char* rest;
  } cases[] = {
      {"  {x", '{', "", "x"},
      {"\n:", ':', "", ""},
      {"\"  padded  \" ,", '"', "padded", " ,"},
      {"\"a\\\"b\\\\c\\/d\"", '"', "a\"b\\c/d", ""},
      {"\"t\\tn\\nr\\rb\\bf\\f\"", '"', "t n r b f", ""},
      {"\"\\u00e9\\u20ac\"", '"', "\xC3\xA9\xE2\x82\xAC", ""},
      {"\"\\ud83d\\ude00\"", '"', "\xF0\x9F\x98\x80", ""},
      {"\"\\u0001x\"", '"', "x", ""},
      {"\"\\qz\"", '"', "\\qz", ""},
      {"1234,", '"', "1234", ","},
      {"true}", '"', "1", "}"},
      {"false,", '"', "", ","},
      {"null", '"', "", ""},
      {"-5", -1, "", "-5"},
      {"\"raw\ttab\"", -1, "", "\"raw\ttab\""},
      {"\"unterminated", -1, "", "\"unterminated"},
      {"", 0, "", ""},
      {"xyz", -1, "", "xyz"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    const char* p = c.text;
    // The buffer starts with junk so that an empty result, as for false or null, has to be written
    // by the tokenizer.
    char out[64] = "junk";
    EXPECT_EQ(json_get_token(&p, out, sizeof out), c.token);
    if (c.token == '"') {
      EXPECT_STREQ(out, c.out);
    }
    EXPECT_STREQ(p, c.rest);
  }
  // Cut to the room, but the whole token is read.
  const char* p = "\"abcdefgh\",";
  // Four bytes hold three characters and the terminator. The pointer still moves past the closing
  // quote to the comma, so a long value cannot upset the parsing that follows.
  char small[4];
  EXPECT_EQ(json_get_token(&p, small, sizeof small), '"');
  EXPECT_STREQ(small, "abc");
  EXPECT_STREQ(p, ",");
  // Re-escaping for record lines.
  p = "\"a b\\\"c\"";
  char buf[32];
  char* o = buf;
  // This form moves the output pointer to the terminator, so the caller can append the next piece
  // there. With the last argument at 1, spaces and quotes get a backslash, as record lines need.
  EXPECT_EQ(json_get_token2(&p, &o, sizeof buf, 1), '"');
  EXPECT_STREQ(buf, "a\\ b\\\"c");
  EXPECT_EQ(o, buf + std::strlen(buf));
}

TEST_F(ExchangeTest, JsonImportCases) {
  // The array makes the whole object invalid, so Name is not applied although it stands before the
  // error and is well formed.
  EXPECT_EQ(save_tiny_config_json("{\"Name\": \"x\", \"Domain\": [\"a\"]}", 2), 0);
  EXPECT_STREQ(get_param(PARAM_NAME), "Brevant");
  EXPECT_TRUE(any_line_holds("Invalid JSON configuration format; no data was imported"));
  // Three more broken inputs: a missing comma, an end right after a comma, and text that is no
  // object. Each returns 0 and leaves Name at its default.
  EXPECT_EQ(save_tiny_config_json("{\"Name\": \"x\" \"Domain\": \"y\"}", 2), 0);
  EXPECT_EQ(save_tiny_config_json("{\"Name\": \"x\",", 2), 0);
  EXPECT_EQ(save_tiny_config_json("no object", 2), 0);
  EXPECT_STREQ(get_param(PARAM_NAME), "Brevant");

  // An empty object is valid and returns 1, which sets it apart from a broken one.
  EXPECT_EQ(save_tiny_config_json("{}", 2), 1);
  EXPECT_EQ(save_tiny_config_json(
                "{\"Name\": 12, \"SaveOK\": false, \"Server\": \"caf\\u00e9\", "
                "\"Domain\": \"\\u20ac\", \"Serial\": \"FORGED\", \"Revision\": \"x\", "
                "\"Unknown\": \"y\", \"HQDNSName\": \"z\"}",
                2),
            1);
  // Values are converted to the stored form: the number 12 becomes text, false becomes empty,
  // U+00E9 becomes the Latin-1 byte E9, and U+20AC, which Latin-1 lacks, becomes &#8364;. The
  // protected and unknown keys are skipped without failing the import.
  EXPECT_STREQ(get_param(PARAM_NAME), "12");
  EXPECT_STREQ(get_param(PARAM_SAVE_OK), "");
  EXPECT_STREQ(get_param(PARAM_SERVER), "caf\xE9");
  EXPECT_STREQ(get_param(PARAM_DOMAIN), "&#8364;");
  EXPECT_STREQ(get_param(PARAM_SERIAL), "");
  EXPECT_STREQ(get_param(PARAM_REVISION), "v8357_581730264");
  EXPECT_STREQ(get_param(PARAM_HQ_DNS_NAME), "");
  // The file holds UTF-8 while memory holds Latin-1, so the single byte E9 is written as C3 A9.
  EXPECT_NE(config_text().find("Server=caf\xC3\xA9\n"), std::string::npos);
  EXPECT_EQ(signals(), 0u);

  // The same object in UTF-16 big-endian.
  const std::u16string u16 = u"{\"Name\": \"\u00e9t\u00e9\"}";
  std::string be;
  // Writes the high byte first: U+00E9 becomes 00 E9.
  for (char16_t c : u16) {
    be.push_back(static_cast<char>(c >> 8));
    be.push_back(static_cast<char>(c & 0xFF));
  }
  // A UTF-16 terminator is two zero bytes, and c_str() adds just one of its own.
  be.append(2, '\0');
  EXPECT_EQ(save_tiny_config_json(be.c_str(), 4), 1);
  EXPECT_STREQ(get_param(PARAM_NAME), "\xE9t\xE9");
}

TEST_F(ExchangeTest, JsonObjectWritten) {
  // Unset settings are left out, unlike in the registry export, so a fresh configuration gives an
  // empty object.
  EXPECT_EQ(json(), "{\n\n}\n");
  set_param(PARAM_SERVER, "hq \"one\" \\ \xE9&#8364;");
  set_param(PARAM_NAME, "tab\there");
  // The serial number is set so that its absence from the exact text expected below means
  // something.
  set_param(PARAM_SERIAL, "SECRET1");
  set_param(PARAM_AGENT_FIRST, "agent=\"ZZ:DEV\"");
  EXPECT_EQ(json(),
            "{\n \"Server\": \"hq \\\"one\\\" \\\\ \xC3\xA9\xE2\x82\xAC\",\n"
            " \"Name\": \"tab\\there\",\n \"Agent1\": \"agent=\\\"ZZ:DEV\\\"\"\n}\n");
  // UTF-16 big-endian: the same text, unit by unit.
  const std::string be = json(4);
  ASSERT_EQ(be.size() % 2, 0u);
  // The first two characters, a brace and a line feed, take four bytes: 00 7B 00 0A.
  EXPECT_EQ(be.substr(0, 4), std::string("\0{\0\n", 4));
}

// Whatever a setting holds -- a reference that decodes to a quote or a line
// feed, raw control characters -- the object parses, has no member more than
// it should, and gives each value back as the client must read it.
TEST_F(ExchangeTest, StoredTextsStayInsideTheirStrings) {
  const std::vector<std::string>& texts = brv_test::kStoredTexts;
  // The expected names are listed in output order. Comparing the full list catches both a missing
  // member and one that a stored value smuggled in by closing its string early.
  std::vector<std::string> members = {"Name"};
  set_param(PARAM_NAME, texts[0].c_str());
  for (std::size_t i = 0; i < texts.size(); ++i) {
    set_param(PARAM_AGENT_FIRST + static_cast<int>(i), texts[i].c_str());
    members.push_back("Agent" + std::to_string(i + 1));
  }
  // Both encodings are parsed again by an independent reader, because an escape that holds in
  // UTF-8 output could still go wrong in the UTF-16 path.
  for (const int encoding : {2, 4}) {
    SCOPED_TRACE(encoding);
    const brv_test::ParsedJson f = brv_test::parse_json(json(encoding), encoding == 4);
    ASSERT_TRUE(f.ok);
    EXPECT_EQ(f.members(""), members);
    EXPECT_EQ(f.text("/Name"), brv_test::decoded_utf8(texts[0]));
    for (std::size_t i = 0; i < texts.size(); ++i) {
      EXPECT_EQ(f.text("/Agent" + std::to_string(i + 1)), brv_test::decoded_utf8(texts[i])) << i;
    }
  }
}

TEST_F(ExchangeTest, ProxyPasswordIsMaskedAndKept) {
  set_param(PARAM_PROXY_PASS, "pw&#8364;12");  // five characters
  std::string text = json();
  // The reference &#8364; counts as one character: p, w, the euro sign, 1 and 2 give five stars.
  EXPECT_NE(text.find("\"ProxyPass\": \"*****\""), std::string::npos);
  EXPECT_EQ(text.find("pw"), std::string::npos);
  // The page sends the object back unchanged: the password stays.
  EXPECT_EQ(save_tiny_config_json(text.c_str(), 2), 1);
  // A value that still equals the mask means "unchanged". Without that rule, saving a page that
  // merely displayed the settings would replace the password with stars.
  EXPECT_STREQ(get_param(PARAM_PROXY_PASS), "pw&#8364;12");
  EXPECT_EQ(save_tiny_config_json("{\"ProxyPass\": \"new one\"}", 2), 1);
  EXPECT_STREQ(get_param(PARAM_PROXY_PASS), "new one");
  set_param(PARAM_PROXY_PASS, std::string(40, 'p').c_str());
  // The mask stops at 32 stars, so a password of 40 characters shows 32.
  EXPECT_NE(json().find("\"ProxyPass\": \"" + std::string(32, '*') + "\""), std::string::npos);
}

TEST_F(ExchangeTest, AgentObjects) {
  const struct {
    const char* object;  // behind its '{'
    const char* line;
  } cases[] = {
      {"\"custom\": {\"-X\": \"\", \"port\": \"80\", \"empty\": \"\"}}", "cfg=\"-X port=80\""},
      // The array's values fill the type's parameters in order: Device Address,
      // then Address on Tessen; the loader adds the forced "Always On".
      {"\"agent\": \"ZZ:DEV\", \"name\": \"PLC 1\", \"cfg\": [\"10.0.0.5\", \"10.0.0.6\"], \"debug\": \"1\"}",
       "agent=\"ZZ:DEV\" name=\"PLC\\ 1\" cfg=\"-D10.0.0.5 10.0.0.6 -on\""},
      {"\"agent\": \"ZZ:DEV\", \"comment\": \"\", \"cfg\": \"-p \\\"q\\\"\"}",
       "agent=\"ZZ:DEV\" cfg=\"-p\\ \\\"q\\\"\""},
      {"\"agent\": \"T:A\", \"cfg\": []}", "agent=\"T:A\""},
      {"}", ""},
  };
  // Each object is parsed twice, as an import does it: a checking pass without a buffer that
  // returns 1, then a writing pass that returns the length of the line. Both must use up the
  // object including its closing brace. In the first case the empty "-X" stays as a bare switch
  // while "empty" is dropped, and "port" becomes port=80.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.object);
    const char* p = c.object;
    EXPECT_EQ(json_parse_agent_config(&p, nullptr, 0, 1), 1);
    EXPECT_STREQ(p, "");
    p = c.object;
    char out[2048];
    EXPECT_EQ(json_parse_agent_config(&p, out, sizeof out, 0), static_cast<int>(std::strlen(c.line)));
    EXPECT_STREQ(out, c.line);
    EXPECT_STREQ(p, "");
  }
  const char* invalid[] = {
      "\"cfg\": [\"a\"]}",                  // an array without an agent type
      "\"name\": 5 6}",                     // no separator
      "\"custom\": [\"a\"]}",               // an array where only objects and strings go
      "\"cfg\": {\"a\": {\"b\": \"c\"}}}",  // nested object
      "\"bad key\": \"x\"}",                // a key that would inject items
      "\"name\": \"x\"",                    // no closing brace
  };
  // The checking pass has to reject these, because it runs before anything is written.
  for (const char* object : invalid) {
    const char* p = object;
    EXPECT_EQ(json_parse_agent_config(&p, nullptr, 0, 1), -1) << object;
  }
  EXPECT_TRUE(any_line_holds("Invalid JSON agent configuration format; no data was imported"));

  // Through the configuration object: the record line lands in its slot, 30 is posted.
  EXPECT_EQ(save_tiny_config_json(
                "{\"Agent2\": {\"agent\": \"ZZ:DEV\", \"name\": \"N\"}, \"Name\": \"x\"}", 2),
            1);
  EXPECT_STREQ(get_param(PARAM_AGENT_FIRST + 1), "agent=\"ZZ:DEV\" name=\"N\"");
  EXPECT_EQ(signals(), 1u << 30);
  // An agent object under a key that does not take one is an error.
  EXPECT_EQ(save_tiny_config_json("{\"Name\": {\"agent\": \"x\"}}", 2), 0);
}

TEST_F(ExchangeTest, AllocationFailuresLeakNothing) {
  const char* object =
      "{\"Agent1\": {\"agent\": \"ZZ:DEV\", \"cfg\": [\"10.0.0.1\", \"10.0.0.2\", \"10.0.0.3\"]}, \"Name\": \"n\"}";
  bool completed = false;
  long n = 1;
  // Fails the first allocation, then the second and so on, until a run finishes without reaching
  // the failing one. Each run must end with as many live blocks as it started with, whether it
  // succeeded or was refused.
  for (; n < 100 && !completed; ++n) {
    const std::size_t blocks = KX_alloc_test_live_blocks();
    KX_alloc_test_fail_nth(n, false);
    // Where the old value of a changed setting cannot be kept for taking the
    // change back, the import is refused whole.
    const int result = save_tiny_config_json(object, 2);
    EXPECT_TRUE(result == 1 || result == KX_IMPORT_NOT_SAVED) << result;
    // Nothing injected means that the import made fewer than n allocations, so every failure point
    // has been visited.
    completed = KX_alloc_test_injected() == 0;
    KX_alloc_test_fail_nth(0, false);
    EXPECT_EQ(KX_alloc_test_live_blocks(), blocks) << "failing allocation " << n;
  }
  EXPECT_TRUE(completed);
  // The loop counts once more after the completing run, so n above 3 means that at least two
  // different allocations were made to fail.
  EXPECT_GT(n, 3);
  // The last run met no failure, so its full line must be stored, with the third array value under
  // the type's third parameter, hqa.
  EXPECT_STREQ(get_param(PARAM_AGENT_FIRST), "agent=\"ZZ:DEV\" cfg=\"10.0.0.1 10.0.0.2 hqa=10.0.0.3 -on\"");
}

// A loader that takes the values but leaves a note in the set, as the device
// agents' loader may.
int loader_with_note(AgentMapEntry* entry, int index, AgentParameterSet* set,
                     const char* (*getter)(int, AgentParameterItem*, TvxServiceItem*, void*),
                     void* context) {
  // The real loader does the work and its result is passed on; the added note must not be taken
  // for a failure.
  const int rc = LoadAgentParameters(entry, index, set, getter, context);
  set->error_text = KX_strdup("[0]note from the loader");
  return rc;
}
int refusing_loader(AgentMapEntry* entry, int index, AgentParameterSet* set,
                    const char* (*getter)(int, AgentParameterItem*, TvxServiceItem*, void*),
                    void* context) {
  (void)LoadAgentParameters(entry, index, set, getter, context);
  // The set has already been filled at this point, so the test shows that a refusal discards
  // values that are present.
  return -1;
}

// The loader's return value decides whether the array is used, not error_text. A refusal drops the
// cfg item but keeps the agent, and the import still returns 1.
TEST_F(ExchangeTest, CfgArrayFollowsTheLoadersResult) {
  const char* object = "{\"Agent1\": {\"agent\": \"ZZ:DEV\", \"cfg\": [\"10.0.0.5\", \"10.0.0.6\"]}}";
  const struct {
    const char* name;
    JsonAgentLoaderFn loader;
    const char* line;
  } cases[] = {
      {"result 0 with a note", loader_with_note, "agent=\"ZZ:DEV\" cfg=\"10.0.0.5 10.0.0.6 -on\""},
      {"refused", refusing_loader, "agent=\"ZZ:DEV\""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    json_agent_test_set_loader(c.loader);
    EXPECT_EQ(save_tiny_config_json(object, 2), 1);
    json_agent_test_set_loader(nullptr);
    EXPECT_STREQ(get_param(PARAM_AGENT_FIRST), c.line);
  }
}

// A full disk: the import says so, the file keeps the old settings, no signal
// makes the main loop reload that file, and nothing of the import stays in
// memory: not the values, not the certificate lock a new server address
// clears, and the next unrelated flush does not write them either.
TEST_F(ExchangeTest, ImportsThatCannotBeSavedAreReportedAndTakenBack) {
  set_param(PARAM_SERVER, "hq.example");
  set_param(PARAM_SAVE_OK, "0");
  ASSERT_EQ(hq_server_set_lock_sn(4242, 1, 1), 0);
  // The starting state has to be on disk, because the test later compares the file with it.
  ASSERT_EQ(flush_config(0), 0);
  const struct {
    const char* name;
    // Lambdas without captures convert to plain function pointers, so both import routes can share
    // one table.
    int (*import)();
  } cases[] = {
      {"JSON",
       [] {
         return save_tiny_config_json(
             "{\"Name\": \"json name\", \"Server\": \"new.example\", \"Agent1\": {\"agent\": \"ZZ:DEV\"}}", 2);
       },
      },
      {"registry text",
       [] {
         std::string text =
             "\"Name\"=\"reg name\"\r\n\"Server\"=\"new.example\"\r\n\"AccessLevel\"=\"3\"\r\n\"Agent3\"=\"x\"\r\n";
         return import_tiny_config(text.data());
       },
      },
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Read again for each case, since the first case leaves its Domain in the file.
    const std::string before = config_text();
    hq_driver_test_clear_flags();
    vx_sys_fail(VX_SYS_FWRITE, ENOSPC, 0, -1);
    EXPECT_EQ(c.import(), KX_IMPORT_NOT_SAVED);
    // Writing must work again before the flush further down, which is expected to succeed.
    vx_sys_reset();
    EXPECT_EQ(config_text(), before);
    EXPECT_EQ(signals(), 0u);
    EXPECT_TRUE(any_line_holds("could not be saved"));
    EXPECT_STREQ(get_param(PARAM_NAME), "Brevant");
    EXPECT_STREQ(get_param(PARAM_SERVER), "hq.example");
    // A changed Server sets SaveOK to 1 during an import, so the 0 here proves that side effects
    // are taken back along with the values.
    EXPECT_STREQ(get_param(PARAM_SAVE_OK), "0");
    EXPECT_STREQ(get_param(PARAM_ACCESS_LEVEL), "2");
    EXPECT_STREQ(get_param(PARAM_AGENT_FIRST), "");
    EXPECT_STREQ(get_param(PARAM_AGENT_FIRST + 2), "");
    EXPECT_EQ(hq_server_locked_sn(nullptr, nullptr), 4242u);
    // An unrelated change forces a real write. Any imported value still held in memory would reach
    // the file with it.
    set_param(PARAM_DOMAIN, c.name);
    ASSERT_EQ(flush_config(0), 0);
    const std::string after = config_text();
    EXPECT_EQ(after.find("name="), std::string::npos) << after;
    EXPECT_EQ(after.find("new.example"), std::string::npos) << after;
    EXPECT_EQ(after.find("Agent"), std::string::npos) << after;
    EXPECT_NE(after.find(std::string("Domain=") + c.name), std::string::npos) << after;
  }
}

// The store alone, with no room above it registered, and with a table whose
// slots are empty: every import still applies its settings and tells nobody.
TEST_F(ExchangeTest, WithoutHooksImportsApplyAndTellNobody) {
  // Covers two separate cases, a null table and a table with null slots; the store has to check
  // for both before calling a hook.
  const StoreHooks empty{};
  const StoreHooks* tables[] = {nullptr, &empty};
  for (const StoreHooks* table : tables) {
    SCOPED_TRACE(table == nullptr ? "none registered" : "empty slots");
    store_hooks_register(table);
    set_param(PARAM_SERVER, "hq.example");
    // The lock is set again in each round. Clearing it for a new server goes through a hook, so
    // without one the number 4242 must survive the change of address.
    ASSERT_EQ(hq_server_set_lock_sn(4242, 1, 1), 0);
    hq_driver_test_clear_flags();
    KX_ipchanged = 0;
    std::string text = "\"Server\"=\"new.example\"\r\n\"AccessLevel\"=\"3\"\r\n\"Agent3\"=\"x\"\r\n";
    EXPECT_GT(import_tiny_config(text.data()), 0);
    EXPECT_EQ(save_tiny_config_json(
                  "{\"Agent1\": {\"agent\": \"ZZ:DEV\", \"cfg\": [\"10.0.0.5\"]}, \"BVAddr\": \"192.0.2.9\"}", 2),
              1);
    EXPECT_STREQ(get_param(PARAM_SERVER), "new.example");
    EXPECT_STREQ(get_param(PARAM_ACCESS_LEVEL), "3");
    EXPECT_STREQ(get_param(PARAM_AGENT_FIRST + 2), "x");
    EXPECT_STREQ(get_param(PARAM_AGENT_FIRST), "agent=\"ZZ:DEV\"") << "no agent types to take the values";
    EXPECT_STREQ(get_param(PARAM_BV_ADDR), "192.0.2.9");
    EXPECT_EQ(signals(), 0u);
    EXPECT_EQ(hq_server_locked_sn(nullptr, nullptr), 4242u);
    EXPECT_EQ(KX_ipchanged, 0);
  }
  // Registers the real table again, since the tests that follow need its signals and agent types.
  brv_register_store_hooks();
}

TEST_F(ExchangeTest, DumpMasksSecrets) {
  set_param(PARAM_PROXY_PASS, "hidden-pw");
  set_param(PARAM_SERVER, "hq.example");
  testing::internal::CaptureStdout();
  // The dump writes to standard output and returns its number of lines. With 0 it leaves out empty
  // settings such as Domain; with 1 it prints them too.
  int lines = dump_tiny_config(0);
  std::string out = testing::internal::GetCapturedStdout();
  EXPECT_NE(out.find("Server=hq.example\r\n"), std::string::npos);
  // The mask is four stars for a password of nine characters, so it does not give away the length.
  EXPECT_NE(out.find("ProxyPass=****\r\n"), std::string::npos);
  EXPECT_EQ(out.find("hidden-pw"), std::string::npos);
  EXPECT_EQ(out.find("Domain="), std::string::npos);
  EXPECT_EQ(out.find("Ckey"), std::string::npos);
  testing::internal::CaptureStdout();
  int all = dump_tiny_config(1);
  out = testing::internal::GetCapturedStdout();
  EXPECT_NE(out.find("Domain=\r\n"), std::string::npos);
  EXPECT_GT(all, lines);
  // The total of 132 is fixed by the settings table and has to follow when slots are added or
  // their flags change.
  EXPECT_EQ(all, 22 + 110);  // loadable or saveable named slots, and the record slots
}

}  // namespace
