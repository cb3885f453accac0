// The page frame and the HTML toolkit as golden strings: each case runs a few
// emitters inside one answer and compares what they wrote. Also the escaping
// of values in every context the pages use (element and attribute text,
// script strings, handler attributes, the log page's xmp block).
#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "core/lib/kx_alloc.h"
#include "core/lib/test_hooks.h"
#include "core/store/params.h"
#include "tests/webui/web_fixture.h"
#include "webui/cgi_html.h"
#include "webui/cgi_nonce.h"
#include "webui/cgi_page.h"
#include "webui/cgi_vars.h"
#include "webui/response.h"

namespace {

using web_test::parse_answer;
using web_test::sessions;

// Renders page pieces into a captured answer and compares the bytes with literal strings. A test
// hands run() a function that calls emitters; run() opens a connection, makes it current, starts a
// request, calls the function, finishes the answer and splits the bytes the fixture recorded into
// headers and body. The emitters take no connection argument, so the current connection and the
// request state set by cgi_init_request() are what link them to the answer. body() is the short
// way for pieces that do not write a header.
class ToolkitTest : public web_test::WebTest {
 protected:
  // Runs the emitters inside a fresh request's answer; with `header` the
  // emitters write the header part themselves. Returns the whole answer.
  web_test::Answer run(const std::function<void()>& emit, bool header = false) {
    // The address of tag_ stands for the transport, and the fixture files the bytes sent on this
    // connection under the same address.
    WebConnection* c = web_server_tvx_connect(&tag_);
    // HTTP/1.0 has no chunked coding, and together with no_chunking this keeps chunk sizes out of
    // the bytes, so the body can be compared as one plain string.
    c->http_minor = 0;
    c->no_chunking = 1;
    web_server_set_current(c);
    // A test may call run() several times with the same tag. Without the erase the bytes of the
    // earlier answer would still stand in front of the new one.
    sessions().erase(&tag_);
    cgi_init_request();
    // Ends the header part with status 200, so what the emitters write next is body. The
    // CGI_Header() tests pass true instead, because that call writes header lines of its own.
    if (!header) web_server_header_done(200);
    emit();
    // The answer is finished while the connection is still current and open. It is parsed last,
    // once nothing more can be added to the recorded bytes.
    finalize_ws_response(c);
    web_server_set_current(nullptr);
    web_server_tvx_close(c);
    cgi_free_tmp();
    return parse_answer(sessions()[&tag_].bytes);
  }
  std::string body(const std::function<void()>& emit) { return run(emit).body; }

  // Its value is unused; its address is the key for the connection and for the recorded session.
  char tag_ = 0;
};

// Each row is rendered in a request of its own, so counters for tables and forms start afresh and
// a row can be added or moved without changing the others' expected text.
TEST_F(ToolkitTest, EmitterGoldenTable) {
  // Read once, ahead of the table, because the expected strings are built from it before a request
  // runs. The rows with forms hold only if the nonce stays the same through the requests that
  // follow.
  const std::string nonce = CGI_nonce();
  const std::string form_start =
      "<input type=\"hidden\" name=\"@@\" value=\"" + nonce + "\"><input type=\"hidden\" name=\"_SUBMIT_\" value=\"\">";
  struct Case {
    const char* what;
    std::function<void()> emit;
    std::string expected;
  } cases[] = {
      {"tables are lettered per request",
       [] {
         CGI_start_table(nullptr, nullptr);
         CGI_start_table("list", "width=\"100%\"");
       },
       "<table id=\"tableA\" cellspacing=\"0\" cellpadding=\"3\">"
       "<table id=\"tableB\" class=\"list\" width=\"100%\" cellspacing=\"0\" cellpadding=\"3\">"},
      {"a new request starts at tableA again", [] { CGI_start_table(nullptr, nullptr); },
       "<table id=\"tableA\" cellspacing=\"0\" cellpadding=\"3\">"},
      {"two forms, each with the nonce; 'new' is renamed",
       [] {
         // The saving_form_data div appears before the first form only, while form_1 and form_2
         // count up within the request. The name "new" comes out as ___new in the Enter key
         // handler, in the ckobj script and in the disabled hidden input at the end of the form.
         CGI_start_form(nullptr, nullptr);
         CGI_end_form(nullptr);
         CGI_start_form("new", "/x");
         CGI_end_form("done");
       },
       "<div id=\"saving_form_data\" style=\"display: none;\"></div><form name=\"form_1\" method=\"post\">" +
           form_start + "</form><form name=\"form_2\" method=\"post\" onKeydown=\"if(event && event.keyCode == 13 "
           "&& !this.___new.disabled && !in_text_area)this.___new.click();\" action=\"/x\"><script>var cko=new "
           "ckobj('___new');function ck(f){ckform(f,cko);}</script>" + form_start +
           "<input name=\"done\" id=\"done\" type=\"hidden\" value=\"1\"><input type=\"hidden\" name=\"___new\" "
           "disabled></form>"},
      {"row classes",
       [] {
         // The odd row number 3 gives active_alt, but a nonzero second argument makes the same row
         // plain "new". The last two arguments add the userdisabled and error attributes.
         s_TR_stateful(3, 0, 0, 0);
         s_TR_stateful(3, 1, 0, 0);
         s_TR_stateful(2, 0, 1, 1);
         s_TR_parity(1);
       },
       "<tr class=\"active_alt\"><tr class=\"new\"><tr class=\"userdisabled\" userdisabled=1 error=1>"
       "<tr class=\"generic_alt\">"},
      {"text area rows grow to the text's lines", [] { CGI_textarea("t", -1, 40, -3, 0, "a\nb\nc\nd\ne"); },
       "<textarea name=\"t\" id=\"t\" cols=\"40\" rows=\"5\">a\nb\nc\nd\ne</textarea>"},
      {"a preselected value no option offers is kept as an error option",
       [] {
         // Index 2 becomes the suffix in s_2. No option has the value "x", so CGI_end_select() has
         // to add it behind the real ones; otherwise a save of the untouched form would send a
         // different value.
         CGI_start_select("s", 2, "x", 0, nullptr);
         CGI_option("One", "1");
         (void)CGI_end_select();
       },
       "<select name=\"s_2\" id=\"s_2\"><option value=\"1\">One</option><option value=\"x\" selected>"
       "[ERROR: x]</option></select>"},
      {"a preselected value whose copy fails still comes back with the form, as \"[ERROR]\"",
       [] {
         p_P();  // the answer's buffer is there, so the one allocation to fail is the copy's
         // Makes the next allocation fail. The call with 0 after CGI_start_select() ends this, so
         // the options are written under normal conditions.
         KX_alloc_test_fail_nth(1, false);
         // With no copy to compare later, the value is written at once as a selected option ahead
         // of the others. "Also x" has the same value yet stays unselected, and CGI_end_select()
         // still returns 1.
         CGI_start_select("s", -1, "x\"y", 0x10, nullptr);
         KX_alloc_test_fail_nth(0, false);
         CGI_option("One", "1");
         CGI_option("Also x", "x\"y");
         web_server_send_chunk(CGI_end_select() == 1 ? "|added" : "|none", -1);
       },
       "<p><select name=\"s\" id=\"s\"><option value=\"x&quot;y\" selected>[ERROR]</option>"
       "<option value=\"1\">One</option><option value=\"x&quot;y\">Also x</option></select>|added"},
      {"the matching option is selected once",
       [] {
         // The last argument is turned into an onChange script: field a is enabled only while the
         // value is 1, b is disabled under that same condition, and the bracketed c follows the
         // selected index.
         CGI_start_select("s", -1, "1", 0x10, "$a(1)!b*[c]");
         CGI_option("One", "1");
         // Has the same value as the option before it. The match is used up by then, so a single
         // option carries "selected".
         CGI_option("Again", "1");
         (void)CGI_end_select();
       },
       "<select name=\"s\" id=\"s\" onChange=\"var v=this.options[this.selectedIndex].value,o,c=0;o=this.form.a;"
       "c=(v=='1');o.disabled=!c;o.className=!c?'unused':this.className;o=this.form.b;o.disabled=c;"
       "o.className=c?'unused':this.className;this.form.c.selectedIndex=this.selectedIndex;\">"
       "<option value=\"1\" selected>One</option><option value=\"1\">Again</option></select>"},
      {"script strings", [] { js_escape_print("a\"b'c/d\\e\nf\tg</script>"); },
       "a\\\"b\\'c\\/d\\\\e\\nf\\tg\\x3c\\/script>"},
      {"log text: end tags in any case, character references resolved",
       [] { xmp_escape_print("x</xmp>y</XMP/>z&#65;&b<c"); },
       "x</xmp>&lt;<xmp>/xmp>y</xmp>&lt;<xmp>/XMP/>z</xmp>&#65;<xmp>&b<c"},
      {"a text ending in a reference reopens the block", [] { xmp_escape_print("&#x41;"); },
       "</xmp>&#x41;<xmp>"},
      {"an end tag cut at the end of the text (the page's line end would complete it)",
       [] { xmp_escape_print("x</XMP"); }, "x</xmp>&lt;<xmp>/XMP"},
      {"values and titles are escaped in attributes",
       [] {
         // Index 1 gives the name n_1, while -1 in the next call leaves "h" without a suffix. The
         // final 1 adds both the disabled attribute and the "unused" class.
         CGI_input("n", 1, "\"><img src=x onerror=alert(1)>", 10, "t\"i", 1);
         CGI_hidden_int("h", -1, 7);
       },
       "<input name=\"n_1\" id=\"n_1\" type=\"text\" value=\"&quot;&gt;&lt;img src=x onerror=alert(1)&gt;\" "
       "size=\"10\" title=\"t&quot;i\" disabled class=\"unused\">"
       "<input name=\"h\" id=\"h\" type=\"hidden\" value=\"7\">"},
      {"change tracking inside a form with a save button",
       [] {
         // A form opened with a button name makes the controls after it carry ck(this) handlers,
         // which is why the same input in the earlier row has none. The expected string stays
         // empty because the loop below compares this row separately.
         CGI_start_form("save", nullptr);
         web_server_send_chunk("|", -1);
         CGI_input("a", -1, "", 0, nullptr, 0);
         CGI_checkbox("b", -1, 1, nullptr, 0);
         // The password field gets a second, hidden input named ___p with an empty value besides
         // its own change handlers.
         CGI_edit_password("p", -1, "**", nullptr, 0);
       },
       ""},
      {"buttons in a bar; a load button keeps its URL a string",
       [] {
         CGI_start_button_bar();
         // The condition "c()" goes into the if of the click handler, and "s();" runs before the
         // form is submitted. The 1 ahead of them makes the button disabled.
         CGI_submit_button_extra("Go", "go", -1, 1, "c()", "s();");
         // The value is put into the format first and the whole URL is escaped afterwards. The
         // format's own quotes therefore become \x27 too, and the result holds no character that
         // could end the script string or the attribute around it.
         CGI_load_button("Back", "back", "cgi_x?a='%s'", "\"&<");
         CGI_end_button_bar();
       },
       "<p><table align=\"center\"><tr><td align=\"center\"><input type=\"button\" name=\"go\" id=\"go\" "
       "class=\"button\" value=\"Go\" onClick=\"if(c()&&true){s();submitProcessForm(this);}\" disabled>&nbsp;&nbsp;"
       "<input type=\"button\" name=\"back\" id=\"back\" class=\"button\" value=\"Back\" "
       "onClick=\"activateContent('/cgi-bin/cgi_x?a=\\x27\\x22\\x26\\x3c\\x27');\">&nbsp;&nbsp;"
       "</td></tr></table></p>"},
      {"a header with a column group takes two rows",
       [] { CGI_table_header("List", "Name", CGI_SKIP_COLUMN, "\tPorts\nTCP\tUDP", "$width=9$]State", nullptr); },
       "<tr class=\"spacer\"><td colspan=\"4\" align=\"center\"><b>List</b></td></tr><tr class=\"header\">"
       "<td rowspan=\"2\"><b>Name</b></td><td colspan=\"2\"><b>Ports</b></td><td align=\"right\" rowspan=\"2\" "
       "width=9><b>State</b></td></tr><tr class=\"header\"><td><b>TCP</b></td><td><b>UDP</b></td></tr>"},
      {"a one-row header", [] { CGI_table_header(nullptr, "[Local address", "Time\tLeft", nullptr); },
       "<tr class=\"header\"><td align=\"left\"><b>Local&nbsp;address</b></td><td><b>Time</b></td><td><b>Left"
       "</b></td></tr>"},
      {"an alert's text cannot end its string", [] { CGI_alert("%s", "it's </script>"); },
       "<script>alert('it\\'s \\x3c\\/script>');</script>"},
  };
  for (const Case& c : cases) {
    const std::string got = body(c.emit);
    // The row is recognised by the start of its description, so rewording that text sends it to
    // the general comparison with an empty expected string.
    if (std::string(c.what).rfind("change tracking", 0) == 0) {
      // Only the controls behind the marker are of interest here.
      const std::string controls = got.substr(got.find('|') + 1);
      // If the marker were missing, find() would return npos, adding 1 would wrap to 0, and the
      // whole output would be compared and shown in the failure.
      EXPECT_EQ(controls,
                "<input name=\"a\" id=\"a\" type=\"text\" value=\"\" onKeyUp=\"ck(this);\" onChange=\"ck(this);\">"
                "<input name=\"b\" id=\"b\" type=\"checkbox\" style=\"vertical-align: middle;\" checked "
                "onClick=\"ck(this);\">"
                "<input name=\"p\" id=\"p\" type=\"password\" autocomplete=\"off\" value=\"**\" onKeyUp=\"ck(this);\" "
                "onChange=\"ck(this);\"><input name=\"___p\" id=\"___p\" type=\"hidden\" value=\"\">")
          << c.what;
      continue;
    }
    EXPECT_EQ(got, c.expected) << c.what;
  }
  // A character reference counts as one column: four letters and &#8364; make 5, not 11.
  EXPECT_EQ(CGI_string_width("abcd&#8364;"), 5);
  // No built-in file name begins with "A": every agent shows the appliance.
  EXPECT_STREQ(CGI_agent_icon_name(0x1234, 13), "appl");
  EXPECT_EQ(body([] { CGI_agent_icon(0x9001, 2); }), "<img src=\"/t159/appl.gif\" style=\"vertical-align: middle;\">");
  // The byte 0xE9 becomes %e9 by itself, with no conversion to a two-byte sequence, and the slash
  // is encoded as well. The returned string belongs to the caller and is released with KX_free().
  char* pct = js_escape_string_utf8("a b/\xe9");
  EXPECT_STREQ(pct, "a%20b%2f%e9");
  KX_free(pct);
}

// Compares the frame that CGI_Header() opens and CGI_Footer() closes for several page kinds. The
// optional texts after the flags depend on which flags are set.
TEST_F(ToolkitTest, PageFrameHeads) {
  (void)set_param(PARAM_MODEL, "Line panel");
  (void)set_param(PARAM_NAME, "Line");
  const std::string nonce = CGI_nonce();
  // The start shared by the HTML pages compared in full below. It holds the nonce as a script
  // variable, so it is built at run time.
  const std::string head =
      "<!DOCTYPE html><html><head><link rel=\"stylesheet\" type=\"text/css\" href=\"/t159/style.css\" />"
      "<script src=\"/t159/jslib.js\" type=\"text/javascript\"></script><script>nonce=\"" + nonce +
      "\";</script><style>pre xmp { display: inline; }</style>";

  // A title with an ampersand; the nested header writes nothing and needs
  // its own footer.
  web_test::Answer a = run(
      [] {
        // Two headers are open after the next call, so the first footer closes just the inner one.
        // The "|" sent between the footers lands inside the table, which shows that the frame was
        // still open.
        CGI_Header(CGI_PAGE_INFO | CGI_HDR_TITLE, "A & B");
        CGI_Header(CGI_PAGE_TEXT);
        web_server_send_chunk("x", -1);
        CGI_Footer();
        web_server_send_chunk("|", -1);
        CGI_Footer();
      },
      true);
  EXPECT_TRUE(web_test::has_line(a.headers, "Content-Type: text/html; charset=ISO-8859-1")) << a.headers;
  // The title element has the ampersand as &amp;, but the script string keeps it plain, since
  // character references are not resolved inside a script element.
  EXPECT_EQ(a.body, head + "<title>A &amp; B</title><script>top.document.title=decode_unicode('A & B');"
                           "</script></head><body class=\"info\"><table class=\"info\" align=\"center\"><tr><td>"
                           "x|</td></tr></table></body></html>");

  // The default title: the device name is dropped where the model begins
  // with it.
  a = run([] { CGI_Header(CGI_PAGE_HTML | CGI_HDR_CHARSET_UTF8); }, true);
  // "Line panel" begins with "Line", so joining both would repeat the word. "Hall 3" below shares
  // no beginning with the model and is put in front with a dash.
  EXPECT_NE(a.body.find("<title>Line panel</title>"), std::string::npos) << a.body;
  (void)set_param(PARAM_NAME, "Hall 3");
  a = run([] { CGI_Header(CGI_PAGE_HTML); }, true);
  EXPECT_NE(a.body.find("<title>Hall 3 - Line panel</title>"), std::string::npos) << a.body;

  // A JSON page gets its headers and no frame, so the body stays empty and no footer is called.
  a = run([] { CGI_Header(CGI_PAGE_JSON | CGI_HDR_CHARSET_UTF16); }, true);
  EXPECT_NE(a.headers.find("Access-Control-Allow-Origin: null\r\nAccess-Control-Allow-Methods: POST, GET, "
                           "OPTIONS\r\nAccess-Control-Allow-Credentials: true\r\nAccess-Control-Allow-Headers: "
                           "Authorization\r\nContent-Type: application/json; charset=UTF-16\r\n"),
            std::string::npos)
      << a.headers;
  EXPECT_EQ(a.body, "");

  a = run(
      [] {
        // The log page opens pre and xmp, and the footer must close them in reverse order. Its
        // load handler scrolls far down so that the newest lines are in view.
        CGI_Header(CGI_PAGE_LOG | CGI_HDR_NO_TITLE);
        CGI_Footer();
      },
      true);
  EXPECT_EQ(a.body, head + "<script>function _onLoadHandler(){window.scrollBy(0,10000000);}</script></head>"
                           "<body class=\"xmp\" onload=\"_onLoadHandler();\"><pre><xmp id=\"xmp_text\">"
                           "</xmp></pre></body></html>");

  a = run(
      [] {
        // The texts follow in a fixed order: first the load call "go()", then the loading message.
        // In the handler hideLoadingMsg() runs before go(), so the body is visible by the time the
        // page's own code starts.
        CGI_Header(CGI_PAGE_INFO | CGI_HDR_NO_TITLE | CGI_HDR_HIDE_LOADING | CGI_HDR_ONLOAD, "go()", "Saving");
        CGI_Footer();
      },
      true);
  EXPECT_EQ(a.body,
            head + "<script>function _onLoadHandler(){hideLoadingMsg();go();}</script></head><body class=\"info\" "
                   "onload=\"_onLoadHandler();\"><div id=\"_loadingmsg\" style=\"position:absolute;left:0;top:0;"
                   "width:100%;display:block\"><p><table border=\"0\" cellspacing=\"0\" cellpadding=\"10\" "
                   "align=\"center\" width=\"100%\"><tr><td align=\"center\"><em><span id=\"_loadingmsgline\">"
                   "Saving</span>. Please wait...</em></td></tr><tr><td align=\"center\"><img src=\"/progress.gif\">"
                   "</td></tr></table></div><div id=\"_bodytext\" style=\"display:none\"><table class=\"info\" "
                   "align=\"center\"><tr><td></td></tr></table></div></body></html>");

  // An empty loading message writes neither the div nor its end.
  a = run(
      [] {
        CGI_Header(CGI_PAGE_INFO | CGI_HDR_NO_TITLE | CGI_HDR_LOADING_MSG, "");
        CGI_Footer();
      },
      true);
  // The searched text is also the beginning of _loadingmsgline, so one check covers the div and
  // the span inside it.
  EXPECT_EQ(a.body.find("_loadingmsg"), std::string::npos);
  EXPECT_TRUE(a.body.ends_with("<tr><td></td></tr></table></body></html>")) << a.body;
}

TEST_F(ToolkitTest, HelpSectionKeepsOnlyLettersAndDots) {
  CgiVariable* vars = nullptr;
  char name[] = "HELP";
  char value[] = "corrano.general 12'</script>";
  (void)CGI_add_variable(&vars, name, value, CGI_SRC_QUERY);
  // The HELP variable wins over the text given by the page. Blank, digits, quote, angle brackets
  // and slash are dropped, which turns "general 12'</script>" into "generalscript" and leaves
  // nothing that could end the string or the script.
  EXPECT_EQ(body([&] { CGI_help_section(vars, "%s", "other"); }),
            "<script>var helpsection='corrano.generalscript';</script>");
  EXPECT_EQ(body([&] { CGI_help_section(nullptr, "%s", "a.b"); }), "<script>var helpsection='a.b';</script>");
  // With neither a variable nor a format there is no section to name, and no script element is
  // written.
  EXPECT_EQ(body([&] { CGI_help_section(nullptr, nullptr); }), "");
  CGI_free_vars(&vars);
}

}  // namespace
