// The page frame (see cgi_page.h): header lines, page head and body start per
// kind of answer, the closing tags, section breaks, the help-section marker
// and the hooks that report configuration changes to the central server.
#include "webui/cgi_page.h"

#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "core/lib/charset.h"
#include "core/store/confmark.h"
#include "core/net/ipv4_util.h"
#include "core/lib/kx_alloc.h"
#include "core/store/params.h"
#include "link/link.h"
#include "webui/cgi_html.h"
#include "webui/cgi_nonce.h"
#include "webui/cgi_vars.h"
#include "webui/response.h"
#include "webui/xml_escape_print.h"

namespace {

// Opens and closes the page around an answer, with its kind and options taken from one flags word.
// CGI_Header records that word here, writes the header lines and opens the tags; CGI_Section and
// CGI_Footer later read the recorded word to write the tags that match. The nesting count lets a
// page call another page's code that has its own header and footer, since inner pairs write no
// frame. The state is file-wide, so cgi_page_reset must run between two requests.
unsigned g_flags = 0;
int g_nesting = 0;
const char* g_charset = nullptr;
int g_status = 200;

const char* const kCharsets[] = {"ISO-8859-1", "UTF-8", "UTF-16"};

void out(const char* text) { web_server_send_chunk(text, -1); }

// The mask lets 11 to 15 through, which stand for no kind; they become plain HTML, so 0xC is
// handled as 0.
unsigned kind_of(unsigned flags) {
  const unsigned kind = flags & CGI_PAGE_KIND_MASK;
  return kind > CGI_PAGE_BINARY ? CGI_PAGE_HTML : kind;
}

bool has_loading(unsigned flags) {
  return (flags & (CGI_HDR_HIDE_LOADING | CGI_HDR_LOADING_MSG)) != 0;
}

// The default title into buffer: device name, " - ", product; the device
// part is left out when asked or when the product begins with it.
void default_title(unsigned flags, char* buffer, std::size_t size) {
  const char* product =
      (flags & CGI_HDR_CONSOLE_TITLE) != 0 ? "Tessen Console" : get_param(PARAM_MODEL);
  const char* device = get_param(PARAM_NAME);
  if (device[0] == '\0') device = get_param(PARAM_DEVNAME);
  // An empty device name has length 0 and compares equal, so it is dropped along with the dash. A
  // device "Box" with product "Box 200" gives just "Box 200".
  const bool drop = (flags & CGI_HDR_NO_DEVICE_NAME) != 0 ||
                    std::strncmp(product, device, std::strlen(device)) == 0;
  std::snprintf(buffer, size, "%s%s%s", drop ? "" : device, drop ? "" : " - ", product);
}

}  // namespace

unsigned cgi_page_flags() { return g_flags; }
const char* cgi_charset_name() { return g_charset; }

// Needed before each request: a page that ended without its footer leaves the nesting above 0, and
// the next CGI_Header would then write nothing. The status and charset also outlive the footer.
void cgi_page_reset() {
  g_flags = 0;
  g_nesting = 0;
  g_charset = nullptr;
  g_status = 200;
}

void CGI_set_page_status(int code) { g_status = code; }

// Reads the optional texts, sends the header lines, and for kinds with a full head writes on to
// the start of the body. Kinds that need less return early. Form counting restarts even on nested
// calls, whose texts are ignored.
void CGI_Header(unsigned flags, ...) {
  cgi_restart_form_count();
  if (g_nesting++ > 0) return;
  g_flags = flags;
  const unsigned kind = kind_of(flags);

  va_list args;
  va_start(args, flags);
  // va_arg takes the texts by position, so these four lines must keep this order, and a caller
  // must pass a text for each flag it sets.
  const char* title = (flags & CGI_HDR_TITLE) != 0 ? va_arg(args, const char*) : nullptr;
  const char* onload = (flags & CGI_HDR_ONLOAD) != 0 ? va_arg(args, const char*) : nullptr;
  const char* heading = (flags & CGI_HDR_HEADING) != 0 ? va_arg(args, const char*) : nullptr;
  const char* loading = has_loading(flags) ? va_arg(args, const char*) : nullptr;
  va_end(args);

  if (kind == CGI_PAGE_GIF) {
    out("Content-Type: image/gif\r\n");
    web_server_header_done(g_status);
    return;
  }
  const unsigned charset = (flags & CGI_HDR_CHARSET_MASK) >> 12;
  char charset_text[32] = "";
  // 0x1000 shifted by 12 gives 1, so UTF-8. Numbers from 3 up state no charset and leave the
  // recorded name as it was.
  if (charset <= 2) {
    g_charset = kCharsets[charset];
    std::snprintf(charset_text, sizeof charset_text, "; charset=%s", g_charset);
  }
  switch (kind) {
    case CGI_PAGE_JSON:
      out("Access-Control-Allow-Origin: null\r\n"
          "Access-Control-Allow-Methods: POST, GET, OPTIONS\r\n"
          "Access-Control-Allow-Credentials: true\r\n"
          "Access-Control-Allow-Headers: Authorization\r\n");
      (void)web_server_printf("Content-Type: application/json%s\r\n", charset_text);
      web_server_header_done(g_status);
      return;
    case CGI_PAGE_TEXT:
      (void)web_server_printf("Content-Type: text/plain%s\r\n", charset_text);
      web_server_header_done(g_status);
      return;
    case CGI_PAGE_BARE:
      (void)web_server_printf("Content-Type: text/html%s\r\n", charset_text);
      web_server_header_done(g_status);
      out("<html>");
      return;
    case CGI_PAGE_BINARY:
      out("Content-Type: application/octet-stream\r\n");
      web_server_header_done(g_status);
      return;
    default:
      break;
  }

  char title_buffer[516];
  char* converted = nullptr;
  if (title == nullptr && (flags & CGI_HDR_NO_TITLE) == 0) {
    default_title(flags, title_buffer, sizeof title_buffer);
    title = title_buffer;
    // The default title is taken as Latin-1 and needs converting for a UTF-8 page; a title given
    // by the caller is written as it comes. If the conversion yields nothing, the unconverted
    // title is used.
    if (charset == 1) {
      converted = latin1_to_utf8(title_buffer);
      if (converted != nullptr) title = converted;
    }
  }

  (void)web_server_printf("Content-Type: text/html%s\r\n", charset_text);
  out("X-UA-Compatible: \"IE=edge\"\r\n");
  web_server_header_done(g_status);

  out("<!DOCTYPE html><html><head><link rel=\"stylesheet\" type=\"text/css\" "
      "href=\"/t159/style.css\" />");
  CGI_script_file("jslib.js");
  (void)web_server_printf("<script>nonce=\"%s\";</script>", CGI_nonce());
  out("<style>pre xmp { display: inline; }</style>");
  if ((flags & CGI_HDR_WATERMARK) != 0) {
    out("<style>body { background-image: url(/t159/watermark.png); background-repeat: no-repeat; "
        "background-attachment: fixed; background-position: right bottom; }</style>");
  }
  bool script_open = false;
  if (title != nullptr) {
    out("<title>");
    (void)XML_escape_print(title);
    out("</title><script>top.document.title=decode_unicode('");
    js_escape_print(title);
    out("');");
    script_open = true;
  }
  // title may point to this buffer, so it is freed only after both writes.
  if (converted != nullptr) KX_free(converted);

  const bool scroll = kind == CGI_PAGE_LOG || (flags & CGI_HDR_SCROLL_END) != 0;
  const bool handler = scroll || (flags & (CGI_HDR_HIDE_LOADING | CGI_HDR_ONLOAD)) != 0;
  if (handler) {
    if (!script_open) out("<script>");
    script_open = true;
    out("function _onLoadHandler(){");
    if ((flags & CGI_HDR_HIDE_LOADING) != 0) out("hideLoadingMsg();");
    if (onload != nullptr) (void)web_server_printf("%s;", onload);
    if (scroll) out("window.scrollBy(0,10000000);");
    out("}");
  }
  if (script_open) out("</script>");
  out("</head>");

  const char* onload_attr = handler ? " onload=\"_onLoadHandler();\"" : "";
  switch (kind) {
    case CGI_PAGE_INFO:
    case CGI_PAGE_WIDE_INFO:
      (void)web_server_printf("<body class=\"%s%s\"%s>", "info",
                              (flags & CGI_HDR_TRANSPARENT) != 0 ? "_transp" : "", onload_attr);
      break;
    case CGI_PAGE_LOG:
      (void)web_server_printf("<body class=\"xmp\"%s>", onload_attr);
      break;
    case CGI_PAGE_TOPMENU:
    case CGI_PAGE_SUBMENU:
      (void)web_server_printf(
          "<body class=\"%s\" topmargin=\"0\" leftmargin=\"0\" marginheight=\"0\" marginleft=\"0\"%s>",
          kind == CGI_PAGE_TOPMENU ? "topmenu" : "submenu", onload_attr);
      break;
    // A plain HTML page gets no body tag here and CGI_Footer closes none, so the page has to write
    // both itself.
    default:
      break;
  }
  if (heading != nullptr) {
    out("<h5>");
    (void)XML_escape_print(heading);
    out("</h5>");
  }
  if (has_loading(flags)) {
    if (loading == nullptr || loading[0] == '\0') {
      // With no message the div elements are not opened, so the recorded flags are cleared to keep
      // CGI_Footer from closing one.
      g_flags &= ~(CGI_HDR_HIDE_LOADING | CGI_HDR_LOADING_MSG);
    } else {
      // CGI_HDR_LOADING_MSG starts with the page text shown and the message hidden;
      // CGI_HDR_HIDE_LOADING alone starts the other way round, and its onload handler calls
      // hideLoadingMsg.
      const bool hidden = (flags & CGI_HDR_LOADING_MSG) != 0;
      (void)web_server_printf(
          "<div id=\"_loadingmsg\" style=\"position:%s;left:0;top:0;width:100%%;display:%s\"><p>"
          "<table border=\"0\" cellspacing=\"0\" cellpadding=\"10\" align=\"center\" width=\"100%%\">"
          "<tr><td align=\"center\"><em><span id=\"_loadingmsgline\">",
          heading != nullptr ? "relative" : "absolute", hidden ? "none" : "block");
      (void)XML_escape_print(loading);
      (void)web_server_printf(
          "</span>. Please wait...</em></td></tr><tr><td align=\"center\"><img src=\"/progress.gif\">"
          "</td></tr></table></div><div id=\"_bodytext\" style=\"display:%s\">",
          hidden ? "block" : "none");
    }
  }
  // Opened last, inside the _bodytext div, so CGI_Footer must close the table or pre before that
  // div.
  switch (kind) {
    case CGI_PAGE_LOG:
      out("<pre><xmp id=\"xmp_text\">");
      break;
    case CGI_PAGE_WIDE_INFO:
      (void)web_server_printf("<table class=\"%s\" width=\"100%%\"><tr><td>", "info");
      break;
    case CGI_PAGE_INFO:
      (void)web_server_printf("<table class=\"%s\" align=\"center\"><tr><td>", "info");
      break;
    default:
      break;
  }
}

// Surplus calls are ignored, and the call that brings the nesting to 0 writes. Text, JSON, GIF and
// binary answers get nothing appended, which keeps their data intact.
void CGI_Footer() {
  if (g_nesting <= 0) return;
  if (--g_nesting > 0) return;
  const unsigned kind = kind_of(g_flags);
  bool closes_body = false;
  switch (kind) {
    case CGI_PAGE_BARE:
      out("</html>");
      break;
    case CGI_PAGE_INFO:
    case CGI_PAGE_WIDE_INFO:
      out("</td></tr></table>");
      closes_body = true;
      break;
    case CGI_PAGE_LOG:
      out("</xmp></pre>");
      closes_body = true;
      break;
    case CGI_PAGE_TOPMENU:
    case CGI_PAGE_SUBMENU:
      closes_body = true;
      break;
    default:
      break;
  }
  if (closes_body) {
    if (has_loading(g_flags)) out("</div>");
    out("</body></html>");
  }
  g_flags = 0;
}

// Closes the current info table and opens another, so exactly one is open afterwards and
// CGI_Footer still matches. A log page gets a bare line break, since markup inside xmp would show
// as text.
void CGI_Section(int break_kind) {
  switch (kind_of(g_flags)) {
    case CGI_PAGE_BARE:
      if (break_kind != 0) out("<p>");
      break;
    case CGI_PAGE_INFO:
    case CGI_PAGE_WIDE_INFO:
      out("</td></tr></table>");
      if (break_kind == 2) {
        out("<br>");
      } else if (break_kind != 0) {
        out("<p>");
      }
      out("<table class=\"info\" align=\"center\"><tr><td>");
      break;
    case CGI_PAGE_LOG:
      if (break_kind != 0) out("\r\n");
      break;
    default:
      break;
  }
}

void CGI_help_section(CgiVariable* variables, const char* format, ...) {
  const char* help = variables != nullptr ? CGI_var_getvalue("HELP", variables) : nullptr;
  if (help != nullptr) {
    out("<script>var helpsection='");
    // Only ASCII letters and '.' pass, so the value cannot end the quoted string: "a.b-1" becomes
    // "a.b". If nothing passes, an empty name is still written.
    for (const char* p = help; *p != '\0'; ++p) {
      const char c = *p;
      if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '.') web_server_send_chunk(p, 1);
    }
    out("';</script>");
    return;
  }
  if (format == nullptr) return;
  char name[256];
  va_list args;
  va_start(args, format);
  const int n = std::vsnprintf(name, sizeof name, format, args);
  va_end(args);
  if (n < 0) return;
  out("<script>var helpsection='");
  js_escape_print(name);
  out("';</script>");
}

void CGI_save_event_log(const char* text) {
  (void)log_event_internal(11, ui_sess_username(), "%s", text);
}

void CGI_hb_confmark() { (void)kelvo_confmark_set(1); }
