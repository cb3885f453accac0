// The relay pages through whole requests: new rows and their serials, the
// time-out units both ways, the shared capacity with the server kind's ten
// slots (a save that would drop records is refused and stores nothing),
// deleting, records from a file shown read-only, forms without the nonce,
// the status cells and notes, agent relay rows, and names shown as text.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstring>
#include <map>
#include <string>

#include "core/main_loop.h"
#include "core/store/params.h"
#include "core/status.h"
#include "core/test_hooks.h"
#include "relays/relay_records.h"
#include "tests/support/local_web_client.h"
#include "tests/webui/web_fixture.h"
#include "webui/cgi_nonce.h"
#include "webui/cgi_relays.h"
#include "webui/cgi_status.h"
#include "webui/test_hooks.h"

namespace {

using web_test::Answer;
using web_test::parse_answer;

// Sends whole requests to the relay pages and checks both the HTML that comes back and the
// parameter slots behind it. The fixture replaces the two status report sources with functions
// that look up canned answers in this map, sets the server link to connected and approved, and
// clears the driver flags. A test then fills slots, fetches or posts a page, and reads the slots
// and the rebuild flag to see whether a save took effect. The map is global because the report
// functions are plain function pointers; it is emptied before each test.
std::map<std::string, std::string> g_answers;

// Request and answer share one buffer, so the key is built from the request before the buffer is
// overwritten. An unknown request returns 0. A known one returns its length including the
// terminating zero, so "2" returns 2; longer answers are cut to size - 1 characters. The size must
// be at least 1.
int answer_from(const char* prefix, char* buffer, int request_length, int size) {
  const std::string request = std::string(prefix) + std::string(buffer, static_cast<std::size_t>(request_length));
  auto it = g_answers.find(request);
  if (it == g_answers.end()) return 0;
  const std::size_t n = std::min(it->second.size(), static_cast<std::size_t>(size) - 1);
  std::memcpy(buffer, it->second.data(), n);
  buffer[n] = '\0';
  return static_cast<int>(n) + 1;
}
// The report functions carry no argument that tells them apart, so each adds its own prefix: the
// request "R" to the agents is looked up as "agent:R".
int agents(char* buffer, int request_length, int size) { return answer_from("agent:", buffer, request_length, size); }
int relays(char* buffer, int request_length, int size) { return answer_from("relay:", buffer, request_length, size); }

constexpr const char* kDevices = "/cgi-bin/cgi_hqrelay?type=device";
constexpr const char* kServers = "/cgi-bin/cgi_hqrelay?type=server";
// Begins with a quote and a bracket, so unescaped it would leave a value attribute and start an
// element of its own.
constexpr const char* kMarkup = "\"><img src=x onerror=alert(1)>";
// The same text as it must appear in the page, in attributes and in cells alike.
constexpr const char* kMarkupText = "&quot;&gt;&lt;img src=x onerror=alert(1)&gt;";

// Gives the tests a link that is up and permission to save, so a test has to change only the
// condition it is about. The helpers build requests and read slots.
class RelayPagesTest : public web_test::WebTest {
 protected:
  void SetUp() override {
    WebTest::SetUp();
    g_answers.clear();
    // From here on the status pages ask the two functions above. TearDown() has to take them out
    // again, or later tests would go on reading this map.
    cgi_status_test_set_reports(agents, relays);
    init_hq_status("192.0.2.1", 443, "TLS");
    // Entry 2 is the state of the connection and entry 4 that of the approval; '+' means good in
    // both. The notice test at the end changes these two.
    set_hq_status(2, '+', 0);
    set_hq_status(4, '+', 0);
    set_iparam(PARAM_SAVE_OK, 1);
    // Done last, so that a flag found later comes from the test's own request and not from the
    // set-up.
    hq_driver_test_clear_flags();
  }
  // The main loop is told to rebuild the relays after a save.
  static bool rebuild_asked() { return (hq_driver_test_flags() & (1u << 30)) != 0; }
  void TearDown() override {
    cgi_status_test_set_reports(nullptr, nullptr);
    set_hq_status(-1, 0, 0);
    WebTest::TearDown();
  }
  // Posts a form body through the forwarding path. Content-Length is taken from the body, so
  // callers may pass fields of any length, but they must already be URL encoded, for example %23
  // for "#".
  Answer post(const std::string& path, const std::string& body) {
    return parse_answer(forward("POST " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\nUser-Agent: t\r\n"
                                "Content-Type: application/x-www-form-urlencoded\r\nContent-Length: " +
                                std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body)
                            .bytes);
  }
  // A submitted form: the nonce, "apply" and the fields given.
  Answer submit(const std::string& path, const std::string& fields, bool nonce = true) {
    return post(path, (nonce ? "@@=" + std::string(CGI_nonce()) + "&" : std::string()) + "apply=1&" + fields);
  }
  static void store(int first_slot, int count, const char* prefix) {
    for (int i = 0; i < count; ++i) {
      const std::string line = "sn=\"#" + std::to_string(i) + "\" hqa=\"10.0.0." + std::to_string(i + 1) +
                               ":80\" name=\"" + prefix + std::to_string(i) + "\"";
      set_param(first_slot + i, line.c_str());
    }
  }
  // One request over a local connection (forwarded requests may always save).
  Answer local(const std::string& request) {
    // ASSERT_ macros return without a value and cannot be used in a function that returns an
    // Answer, so a failed step is recorded and the function goes on.
    EXPECT_TRUE(client_.connect());
    EXPECT_TRUE(client_.send(request.data(), request.size()));
    // The end of the answer is recognised by the server closing the connection, so requests passed
    // in here need "Connection: close".
    EXPECT_TRUE(client_.wait_closed());
    Answer a = parse_answer(client_.received());
    client_.close_client();
    return a;
  }
  brv_test::LocalWebClient client_;
  static std::string slot(int id) { return get_param(id); }
  // The search moves on by one character after a match, so overlapping matches count too. An empty
  // slot text gives 0.
  static int count(const std::string& text, const std::string& what) {
    int n = 0;
    for (std::size_t p = text.find(what); p != std::string::npos; p = text.find(what, p + 1)) ++n;
    return n;
  }
};

// Checks the helpers directly, without a page: seconds to text, text to seconds, and the choice of
// the next serial.
TEST_F(RelayPagesTest, TimeoutUnitsAndNewSerials) {
  const struct {
    int seconds;
    const char* text;
  } shown[] = {{300, "5m"}, {90, "90"}, {60, "60"}, {7200, "2h"}, {3600, "1h"}, {3601, "3601"}, {0, ""}};
  // A unit is used only if it divides the time exactly: 7200 gives "2h" but 3601 stays in seconds.
  // 60 is shown as "60" and not as "1m", and zero gives an empty field.
  for (const auto& r : shown) {
    char text[16];
    relay_timeout_text(r.seconds, text, sizeof text);
    EXPECT_STREQ(text, r.text) << r.seconds;
  }
  // The reverse direction is more lenient: a blank and further letters after the number are
  // accepted, so "3 min" is 180. Empty text and "0m" both mean 0, no time-out.
  const struct {
    const char* typed;
    int seconds;
  } typed[] = {{"5m", 300}, {"2h", 7200}, {"90", 90}, {"", 0}, {"0m", 0}, {"3 min", 180}};
  for (const auto& r : typed) EXPECT_EQ(relay_timeout_value(r.typed), r.seconds) << r.typed;

  RelayMapEntry a{}, b{}, c{};
  std::strcpy(a.sn, "#00");
  std::strcpy(b.sn, "#03");
  std::strcpy(c.sn, "#R7");
  RelayMapEntry* map[] = {&a, &b, &c};
  // The count limits how much of the map is looked at. With two entries, #00 and #03, the result
  // is #04, one above the highest, and the gap is not filled. A first number of 5 acts as a lower
  // limit, since #00 alone would give #01.
  const struct {
    int count;
    int first;
    const char* serial;
  } serials[] = {{0, 0, "#00"}, {2, 0, "#04"}, {1, 0, "#01"}, {1, 5, "#05"}};
  for (const auto& r : serials) {
    char sn[48];
    relay_new_serial(map, r.count, r.first, sn, sizeof sn);
    EXPECT_STREQ(sn, r.serial) << r.count;
  }
  // A serial without a plain number still counts as an entry: the result is #01, whereas an empty
  // list starts at #00.
  RelayMapEntry* only_r[] = {&c};
  char sn[48];
  relay_new_serial(only_r, 1, 0, sn, sizeof sn);
  EXPECT_STREQ(sn, "#01");
}

// Follows one relay from the empty page through New, Save and display to deletion, with the slots
// compared as text after each step that should or should not store.
TEST_F(RelayPagesTest, NewRowThenSaveStoresItAndShowsTheUnits) {
  Answer a = get(kDevices);
  ASSERT_EQ(a.status, "HTTP/1.1 200 OK");
  EXPECT_NE(a.body.find("<h5>Corrano Device Relays (Server to Device)</h5>"), std::string::npos) << a.body;
  EXPECT_NE(a.body.find("<img src=\"/devrelay.png\" width=\"741\" height=\"99\">"), std::string::npos);
  EXPECT_NE(a.body.find("Using 0 of 50 relays"), std::string::npos);
  EXPECT_NE(a.body.find("name=\"___new\""), std::string::npos);
  // With no relays the page leaves the list table out altogether.
  EXPECT_EQ(a.body.find("<table class=\"list\""), std::string::npos);
  EXPECT_NE(a.body.find("var helpsection='corrano.devrelay';"), std::string::npos);

  // New: the list is saved (empty) and an extra row offered, not yet stored.
  a = submit(kDevices, "type=device&new=New");
  EXPECT_NE(a.body.find("<b>new:</b>"), std::string::npos) << a.body;
  EXPECT_NE(a.body.find("name=\"sn_0\" id=\"sn_0\" type=\"text\" value=\"#00\""), std::string::npos);
  EXPECT_NE(a.body.find("name=\"rem_0\" id=\"rem_0\" type=\"text\" value=\"0.0.0.0:0\""), std::string::npos);
  // The row offered by New exists only in the form until it is saved.
  EXPECT_EQ(slot(PARAM_RELAY_FIRST), "");

  // Save with a time-out in minutes: stored in seconds, shown in minutes.
  a = submit(kDevices, "type=device&sn_0=%2300&name_0=Press&rem_0=10.0.0.5:80&loc_0=192.0.2.20:80&proto_0=TCP"
                       "&max_0=5&tmo_0=5m&comment_0=line+1");
  // The reload script is the page's sign of a completed save. Other tests look for its absence to
  // show that a save was refused.
  EXPECT_NE(a.body.find("<script>reloadContent(1500);</script>"), std::string::npos) << a.body;
  EXPECT_TRUE(rebuild_asked());
  // The form is decoded before it is stored: %2300 becomes #00, the plus in the comment becomes a
  // blank, and 5m becomes tmo=300.
  EXPECT_EQ(slot(PARAM_RELAY_FIRST),
            "sn=\"#00\" loc=\"192.0.2.20:80\" hqa=\"10.0.0.5:80\" max=5 tmo=300 proto=TCP name=\"Press\" "
            "comment=\"line 1\"");
  a = get(kDevices);
  EXPECT_NE(a.body.find("name=\"tmo_0\" id=\"tmo_0\" type=\"text\" value=\"5m\""), std::string::npos) << a.body;
  EXPECT_NE(a.body.find("name=\"max_0\" id=\"max_0\" type=\"text\" value=\"5\""), std::string::npos);
  EXPECT_NE(a.body.find("Using 1 of 50 relays"), std::string::npos);

  // 7200 shows as 2h; deleting removes the row and the slot.
  set_param(PARAM_RELAY_FIRST + 1, "sn=\"#01\" hqa=\"10.0.0.6:80\" tmo=7200 name=\"Oven\"");
  a = get(kDevices);
  EXPECT_NE(a.body.find("name=\"tmo_1\" id=\"tmo_1\" type=\"text\" value=\"2h\""), std::string::npos);
  EXPECT_NE(a.body.find("name=\"delete_1\""), std::string::npos);
  EXPECT_NE(a.body.find("dconfirm('relay')"), std::string::npos);
  // _SUBMIT_ carries the name of the pressed button, here delete_0 followed by an encoded "=". The
  // remaining row moves up into the first slot and the second is emptied. Address and time-out of
  // "Oven" are gone from the record because this form did not send them.
  a = submit(kDevices, "type=device&sn_0=%2300&name_0=Press&sn_1=%2301&name_1=Oven&_SUBMIT_=delete_0%3D");
  EXPECT_EQ(slot(PARAM_RELAY_FIRST), "sn=\"#01\" name=\"Oven\"");
  EXPECT_EQ(slot(PARAM_RELAY_FIRST + 1), "");
}

// Both kinds share 50 relays, and the servers have ten slots besides. The test reaches the slot
// limit first and the shared limit afterwards.
TEST_F(RelayPagesTest, CapacityIsSharedAndServersStopAtTheirSlots) {
  store(PARAM_RELAY_FIRST, 30, "dev");
  Answer a = get(kServers);
  EXPECT_NE(a.body.find("<h5>Corrano Server Relays (Device to Server)</h5>"), std::string::npos);
  EXPECT_NE(a.body.find("Using 30 of 50 relays"), std::string::npos);
  EXPECT_NE(a.body.find("name=\"___new\""), std::string::npos);
  // The second argument is the number of relays of the other kind. Servers get the smaller of 50
  // minus that number and 10: beside 30 devices 10, beside 45 only 5. Devices beside ten servers
  // get 40.
  EXPECT_EQ(relay_page_capacity(RELAY_LIST_SERVERS, 30), 10);
  EXPECT_EQ(relay_page_capacity(RELAY_LIST_SERVERS, 45), 5);
  EXPECT_EQ(relay_page_capacity(RELAY_LIST_DEVICES, 10), 40);

  // Ten places of the 50 are still free now, so the missing New button comes from the server slots
  // alone.
  store(PARAM_SERVER_FIRST, 10, "srv");
  a = get(kServers);
  EXPECT_NE(a.body.find("Using 40 of 50 relays"), std::string::npos);
  EXPECT_EQ(a.body.find("name=\"___new\""), std::string::npos) << "full at ten";
  // New at the capacity saves the list but adds no row.
  std::string fields = "type=server";
  // Builds the fields for ten rows with the serials and names that store() gave them. They are
  // used twice, once at the limit and once with an eleventh row added.
  for (int i = 0; i < 10; ++i) fields += "&sn_" + std::to_string(i) + "=%23" + std::to_string(i) + "&name_" +
                                         std::to_string(i) + "=srv" + std::to_string(i);
  a = submit(kServers, fields + "&new=New");
  EXPECT_EQ(a.body.find("<b>new:</b>"), std::string::npos);

  // Eleven records cannot all be stored: refused with an error line, the
  // slots as they were.
  hq_driver_test_clear_flags();
  // Taken after the previous submit, because that one saved the list and so rewrote the slots. The
  // cleared flags likewise keep its rebuild request out of the check below.
  std::string before;
  for (int i = PARAM_SERVER_FIRST; i <= PARAM_SERVER_LAST; ++i) before += slot(i) + "\n";
  a = submit(kServers, fields + "&sn_10=%2310&name_10=eleventh");
  EXPECT_NE(a.body.find("<span style=\"background-color: yellow\">Not saved: 11 relays of this kind given, at most "
                        "10 can be stored"),
            std::string::npos)
      << a.body;
  EXPECT_EQ(a.body.find("reloadContent"), std::string::npos);
  std::string after;
  for (int i = PARAM_SERVER_FIRST; i <= PARAM_SERVER_LAST; ++i) after += slot(i) + "\n";
  EXPECT_EQ(after, before);
  // The refused page shows what is stored, not what was sent, so the eleventh name does not
  // appear.
  EXPECT_EQ(a.body.find("eleventh"), std::string::npos);
  EXPECT_FALSE(rebuild_asked());

  // The device page counts the other way: 40 beside ten servers, 30 in use.
  a = get(kDevices);
  EXPECT_NE(a.body.find("name=\"___new\""), std::string::npos);
  // Forty devices and ten servers use up the shared 50, and the device page loses its New button
  // as well.
  store(PARAM_RELAY_FIRST, 40, "dev");
  a = get(kDevices);
  EXPECT_NE(a.body.find("Using 50 of 50 relays"), std::string::npos);
  EXPECT_EQ(a.body.find("name=\"___new\""), std::string::npos);
}

// Tries to rename a stored relay without a nonce, with the nonce in the query, and with a good
// nonce but no permission to save. The slot text must be the same after all three.
TEST_F(RelayPagesTest, FormsWithoutTheNonceOrPermissionChangeNothing) {
  set_param(PARAM_RELAY_FIRST, "sn=\"#00\" hqa=\"10.0.0.5:80\" name=\"Press\"");
  const std::string stored = slot(PARAM_RELAY_FIRST);
  Answer a = submit(kDevices, "type=device&sn_0=%2300&name_0=Changed", false);
  EXPECT_EQ(slot(PARAM_RELAY_FIRST), stored);
  EXPECT_FALSE(rebuild_asked());
  // A query nonce does not count for a form either.
  a = post(std::string(kDevices) + "&@@=" + CGI_nonce(), "apply=1&type=device&sn_0=%2300&name_0=Changed");
  EXPECT_EQ(slot(PARAM_RELAY_FIRST), stored);

  // Without save permission every control is read-only and none edits.
  set_iparam(PARAM_SAVE_OK, 0);
  // Sent over a local connection, since a forwarded request would be allowed to save whatever
  // PARAM_SAVE_OK says.
  a = local(std::string("GET ") + kDevices + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n");
  EXPECT_NE(a.body.find("name=\"name_0\" id=\"name_0\" type=\"text\" value=\"Press\" size=\"16\""), std::string::npos);
  EXPECT_NE(a.body.find("<select name=\"proto_0\" id=\"proto_0\"  disabled"), std::string::npos) << a.body;
  EXPECT_EQ(a.body.find("name=\"delete_0\""), std::string::npos);
  EXPECT_EQ(a.body.find("name=\"___new\""), std::string::npos);
  EXPECT_EQ(a.body.find("name=\"save\" id=\"save\""), std::string::npos);
  // This form has a valid nonce, so only the missing permission can keep it from being stored.
  const std::string body = "@@=" + std::string(CGI_nonce()) + "&apply=1&type=device&sn_0=%2300&name_0=Changed";
  a = local(std::string("POST ") + kDevices + " HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: "
            "application/x-www-form-urlencoded\r\nContent-Length: " + std::to_string(body.size()) +
            "\r\nConnection: close\r\n\r\n" + body);
  // The refusal is no HTTP error: the ordinary page comes back with the stored name.
  EXPECT_EQ(a.status, "HTTP/1.1 200 OK");
  EXPECT_NE(a.body.find("value=\"Press\""), std::string::npos);
  EXPECT_EQ(slot(PARAM_RELAY_FIRST), stored);
}

// The file is looked for by a relative name, so the test works from its temporary directory while
// the requests run.
TEST_F(RelayPagesTest, RecordsFromAFileAreShownReadOnly) {
  char cwd[4096];
  ASSERT_NE(getcwd(cwd, sizeof cwd), nullptr);
  ASSERT_EQ(chdir(dir_.path().c_str()), 0);
  brv_test::write_file(dir_.file("servers.txt"), "sn=\"#00\" hqa=\"10.0.0.9:80\" name=\"FromFile\"\n");
  // The slot holds a record with the same serial and another name, which makes it visible which of
  // the two sources the page used.
  set_param(PARAM_SERVER_FIRST, "sn=\"#00\" hqa=\"10.0.0.5:80\" name=\"InSlot\"");
  Answer a = get(kServers);
  const Answer saved = submit(kServers, "type=server&sn_0=%2300&name_0=Changed");
  const std::string stored = slot(PARAM_SERVER_FIRST);
  // Back to the old directory before the results are checked. The answers and the slot text were
  // collected first, so the checks do not depend on the working directory.
  ASSERT_EQ(chdir(cwd), 0);
  EXPECT_NE(a.body.find("These relays are read from the file \"servers.txt\" and can be changed only there."),
            std::string::npos)
      << a.body;
  EXPECT_NE(a.body.find("value=\"FromFile\""), std::string::npos);
  EXPECT_EQ(a.body.find("InSlot"), std::string::npos);
  EXPECT_EQ(a.body.find("name=\"___new\""), std::string::npos);
  EXPECT_EQ(a.body.find("name=\"delete_0\""), std::string::npos);
  EXPECT_EQ(a.body.find("name=\"save\" id=\"save\""), std::string::npos);
  EXPECT_EQ(stored, "sn=\"#00\" hqa=\"10.0.0.5:80\" name=\"InSlot\"");
  EXPECT_EQ(saved.body.find("reloadContent"), std::string::npos);
}

// Combines five stored relays with a status report and three agent rows. The first two names sort
// in the opposite order of their slots, so a row's position and its form index differ.
TEST_F(RelayPagesTest, StatusCellsNotesAndAgentRows) {
  set_param(PARAM_RELAY_FIRST, "sn=\"#00\" hqa=\"10.0.0.5:80\" name=\"b-up\"");
  set_param(PARAM_RELAY_FIRST + 1, "sn=\"#01\" hqa=\"10.0.0.6:80\" name=\"a-attach\"");
  set_param(PARAM_RELAY_FIRST + 2, "sn=\"#02\" hqa=\"10.0.0.7:80\" name=\"c-failed\" proto=SCTP");
  set_param(PARAM_RELAY_FIRST + 3, "sn=\"#03\" hqa=\"10.0.0.8:80\" name=\"d-missing\"");
  set_param(PARAM_RELAY_FIRST + 4, "sn=\"#04\" hqa=\"10.0.0.8:81\" name=\"e-off\" disable=1");
  // A line holds the serial, the status and perhaps a note, separated by tabs; a leading star
  // makes the status bold. #03 and #04 are left out on purpose: the first shows ERROR, the second
  // is disabled and does not. The #R1 line belongs to the agent row D1.
  g_answers["relay:D"] = "#00\tUP:2\n#01\t*ATTACH\n#02\t*FAILED\tbind <failed>\n#R1\t*DOWN\n";
  g_answers["agent:N"] = "2";
  // The first letter gives the kind, so the S2 row must not show on the device page. The number
  // after it leads to the status line: D1 finds #R1, while D2 has none and gets a blank cell. The
  // last row is short to test the padding.
  g_answers["agent:R"] = "D1\t\tTCP\t#A1\tPress(1)\t10.1.0.1:80\t192.0.2.30:80\t10\t0\t[X]\t\t\n"
                         "S2\t\tUDP\t#A2\tOven(1)\t10.1.0.2:80\t192.0.2.31:80\t10\t0\t[_]\t\t\n"
                         "D2\t\tUDP\t#A3\tShort(2)\n";
  Answer a = get(kDevices);
  const std::string& b = a.body;
  // Sorted by name, each row keeping its form index.
  EXPECT_LT(b.find("value=\"a-attach\""), b.find("value=\"b-up\""));
  EXPECT_NE(b.find("name=\"name_1\" id=\"name_1\" type=\"text\" value=\"a-attach\""), std::string::npos);
  EXPECT_NE(b.find("<td>UP:2</td>"), std::string::npos) << b;
  EXPECT_NE(b.find("<td><b>ATTACH</b></td>"), std::string::npos);
  EXPECT_NE(b.find("<i>Must be attached to a domain in Corrano.</i>"), std::string::npos);
  EXPECT_NE(b.find("<td><b>FAILED</b></td>"), std::string::npos);
  EXPECT_NE(b.find("<i>bind &lt;failed&gt;</i>"), std::string::npos);
  EXPECT_NE(b.find("<td><b>ERROR</b></td>"), std::string::npos);
  EXPECT_EQ(count(b, "<b>ERROR</b>"), 1) << "not for the disabled relay";
  // A protocol not in the list stays selectable and is flagged.
  EXPECT_NE(b.find("<option value=\"SCTP\" selected>SCTP</option></select><b>&lt;ERR</b>"), std::string::npos) << b;
  // Agent relays of this kind only, with their slot's status, the mark as a
  // bold plus, padded to eleven field cells.
  EXPECT_NE(b.find("<td><b>DOWN</b></td><td></td><td>TCP</td><td>#A1</td><td>Press(1)</td>"), std::string::npos);
  EXPECT_NE(b.find("<td>0</td><td><b>+</b></td><td></td><td></td></tr>"), std::string::npos);
  EXPECT_EQ(b.find("Oven(1)"), std::string::npos);
  std::string short_row = "<td>&nbsp;</td><td></td><td>UDP</td><td>#A3</td><td>Short(2)</td>";
  // The short row brings four cells after its status, so seven blank ones complete the eleven.
  for (int i = 0; i < 7; ++i) short_row += "<td>&nbsp;</td>";
  EXPECT_NE(b.find(short_row + "</tr>"), std::string::npos);
}

// Puts markup into each source the page draws on: the stored record, the status report and the
// agent rows.
TEST_F(RelayPagesTest, NamesAndStatusTextsShowAsText) {
  // The backslash keeps the following quote inside the quoted name, so the name read back is the
  // same text as kMarkup.
  const std::string line = std::string("sn=\"#00\" hqa=\"10.0.0.5:80\" name=\"") + "\\\"><img src=x onerror=alert(1)>" +
                           "\" comment=\"</xmp><script>alert(3)</script>\"";
  set_param(PARAM_SERVER_FIRST, line.c_str());
  g_answers["relay:S"] = std::string("#00\t<script>alert(4)</script>\n#R1\t*") + kMarkup + "\n";
  g_answers["agent:N"] = "1";
  g_answers["agent:R"] = std::string("S1\t\tTCP\t#A1\t") + kMarkup + "\t</xmp>\t<b>\t1\t0\t[X]\t\t\n";
  const Answer a = get(kServers);
  // The first checks look for markup that got through as it was; the later ones require the
  // escaped text, so simply dropping the values would fail too.
  EXPECT_EQ(a.body.find("<img src=x"), std::string::npos) << a.body;
  EXPECT_EQ(a.body.find("<script>alert"), std::string::npos);
  EXPECT_EQ(a.body.find("</xmp>"), std::string::npos);
  EXPECT_EQ(a.body.find("<td><b></td>"), std::string::npos);
  EXPECT_NE(a.body.find("value=\"" + std::string(kMarkupText) + "\""), std::string::npos);
  EXPECT_NE(a.body.find("<td>&lt;script&gt;alert(4)&lt;/script&gt;</td>"), std::string::npos);
  EXPECT_NE(a.body.find("<td><b>" + std::string(kMarkupText) + "</b></td>"), std::string::npos);
  EXPECT_NE(a.body.find("<td>" + std::string(kMarkupText) + "</td><td>&lt;/xmp&gt;</td><td>&lt;b&gt;</td>"),
            std::string::npos);
}

TEST_F(RelayPagesTest, TheServerLinkNoticeComesFirst) {
  set_param(PARAM_RELAY_FIRST, "sn=\"#00\" hqa=\"10.0.0.5:80\" name=\"Press\"");
  const struct {
    const char* name;
    char connection, second, approval;
    const char* notice;
    bool table;
  } rows[] = {
      {"attached", '+', 0, '+', nullptr, true},
      {"not attached", '+', 0, '-', "<b>Relay services disabled -- not attached</b>", true},
      {"down", '-', 0, '+', "<b>Corrano not connected</b>", true},
      {"deleted", '-', 'D', '+', "Deleted on Corrano", false},
  };
  for (const auto& r : rows) {
    // Starts every row from a fresh link state, so that the marks of one row do not carry over
    // into the next.
    init_hq_status("192.0.2.1", 443, "TLS");
    set_hq_status(2, r.connection, r.second);
    set_hq_status(4, r.approval, 0);
    const Answer a = get(kDevices);
    EXPECT_NE(a.body.find("<h5>Corrano Device Relays (Server to Device)</h5>"), std::string::npos) << r.name;
    if (r.notice != nullptr) {
      EXPECT_LT(a.body.find("</h5>"), a.body.find(r.notice)) << r.name;
    } else {
      EXPECT_EQ(a.body.find("Corrano not connected"), std::string::npos) << r.name;
      EXPECT_EQ(a.body.find("Relay services disabled"), std::string::npos) << r.name;
    }
    // Compared with the table flag, so the row must be present in the first three states and
    // absent once the device is deleted.
    EXPECT_EQ(a.body.find("value=\"Press\"") != std::string::npos, r.table) << r.name;
    EXPECT_EQ(a.body.find("Using 1 of 50 relays") != std::string::npos, r.table) << r.name;
    // The page must be closed properly even where the table is left out.
    EXPECT_NE(a.body.find("</html>"), std::string::npos) << r.name;
  }
}

}  // namespace
