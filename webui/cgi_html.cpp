// The HTML toolkit (see cgi_html.h). Every emitter writes through the
// response writer of the current request; the little state kept between
// calls lives in one record that cgi_init_request clears.
#include "webui/cgi_html.h"

#include <cstdio>
#include <cstring>

#include "core/lib/kx_alloc.h"
#include "webui/builtin_files.h"
#include "webui/cgi_nonce.h"
#include "webui/cgi_page.h"
#include "webui/cgi_tmp.h"
#include "webui/response.h"
#include "webui/xml_escape_print.h"

namespace {

// State that outlives a single call. Starting a form fills save_name and check, which the controls
// and buttons read until CGI_end_form clears them. The select fields live from CGI_start_select to
// CGI_end_select. Calls in the wrong order therefore produce wrong markup without any error being
// reported.
struct ToolkitState {
  int form_count;
  char save_name[64];      // empty: none
  char check[256];         // "true" when none was given
  int save_written;
  char table_letter;
  // Not null once cgi_init_request has run: CGI_option passes it to strcmp and CGI_end_select
  // reads its first character, so "none" must be an empty string.
  const char* selected;    // preselected value ("" none); a temporary copy
  int option_selected;
  int error_option;        // the error option was written at the start (no copy)
  int spacing;
  // Written into each cell opened while it is set, so whoever sets it must also reset it;
  // header_cells does so right after its first cell.
  const char* cell_extra;  // attribute text for the next cells
  // Points into the caller's text and is not zero-terminated there, hence the separate length.
  // x_TD clears it after one cell.
  const char* pending;     // used once
  int pending_len;
  // Number of open cells that still owe a nobr end tag. x_TD raises it and e_TD lowers it, so the
  // two must be called in pairs.
  int nobr_depth;
};

// One record serves the whole process, so the output of two requests must not be interleaved.
ToolkitState g{};

// A length of -1 stands for zero-terminated text; pieces of a longer string pass their byte count
// instead.
void out(const char* text) { web_server_send_chunk(text, -1); }

// A negative index means a single control with the bare name. Otherwise the index is appended:
// "port" with index 3 becomes "port_3". The scripts built in select_script compose names the same
// way, so both places must change together.
void control_name(const char* name, int index) {
  if (index >= 0) {
    (void)web_server_printf(" name=\"%s_%d\" id=\"%s_%d\"", name, index, name, index);
  } else {
    (void)web_server_printf(" name=\"%s\" id=\"%s\"", name, name);
  }
}

// Closes the start tag that the caller left open, so all other attributes must already be written.
void tag_end(int flags) {
  const int f = flags & (CGI_CTL_DISABLED | CGI_CTL_READONLY);
  // The literal 3 means both bits are set, which holds as long as the two constants are 1 and 2.
  // The combination is written as disabled but with the read-only look.
  if (f == 3) {
    out(" disabled class=\"rdonly\"");
  } else if (f == CGI_CTL_DISABLED) {
    out(" disabled class=\"unused\"");
  } else if (f == CGI_CTL_READONLY) {
    out(" readonly class=\"rdonly\"");
  }
  out(">");
}

void spacing() {
  for (int i = 0; i < g.spacing; ++i) out("&nbsp;");
}

// The result is pasted between "&&" operators in button scripts, so it must never be empty.
// CGI_end_form empties g.check, and a button written outside a form then still gets a valid
// expression.
const char* check_expr() { return g.check[0] != '\0' ? g.check : "true"; }

// Writes a formatted text, or nothing when it cannot be formatted.
void vprint(const char* format, va_list args) { (void)web_server_vprintf(format, args); }

// Negative align or valign means left or top, positive means right or bottom, and 0 writes no
// attribute.
void x_TD(const char* css_class, int align, int valign, bool nowrap) {
  out("<td");
  if (css_class != nullptr) (void)web_server_printf(" class=\"%s\"", css_class);
  if (align != 0) (void)web_server_printf(" align=\"%s\"", align < 0 ? "left" : "right");
  if (valign != 0) (void)web_server_printf(" valign=\"%s\"", valign < 0 ? "top" : "bottom");
  if (g.cell_extra != nullptr) (void)web_server_printf(" %s", g.cell_extra);
  if (g.pending != nullptr) {
    (void)web_server_printf(" %.*s", g.pending_len, g.pending);
    g.pending = nullptr;
    g.pending_len = 0;
  }
  out(">");
  // While an outer cell is nowrap, cells of a table nested in it open their own nobr as well. Each
  // one adds a level, which the matching e_TD takes off again.
  if (nowrap || g.nobr_depth > 0) {
    out("<nobr>");
    ++g.nobr_depth;
  }
}

bool is_hex(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

// Length of a numeric character reference at p ("&#65;", "&#x41;"), else 0.
std::size_t char_ref_length(const char* p) {
  // The checks run from left to right and stop at the first mismatch, so a text ending right after
  // '&' is not read past its terminator.
  if (p[0] != '&' || p[1] != '#') return 0;
  std::size_t i = 2;
  const bool hex = p[i] == 'x' || p[i] == 'X';
  if (hex) ++i;
  const std::size_t digits_from = i;
  while (hex ? is_hex(p[i]) : (p[i] >= '0' && p[i] <= '9')) ++i;
  // At least one digit and the closing semicolon are required. For "&#65;" the digits end at index
  // 4, where the semicolon stands, and the length is 5; "&#;" gives 0.
  if (i == digits_from || p[i] != ';') return 0;
  return i + 1;
}

// True when p starts an end tag of the xmp block. At the very end of the text
// it counts as one too: the page writes its own text behind (a line end),
// which would complete it.
bool xmp_end_tag(const char* p) {
  static const char kTag[] = "</xmp";
  // A terminator inside the first five characters is a mismatch and returns at once, so p[5] below
  // is read only when five real characters precede it.
  for (std::size_t i = 0; i < 5; ++i) {
    char c = p[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != kTag[i]) return false;
  }
  // The character after the name decides: a longer name such as "xmpx" does not end the block.
  const char n = p[5];
  return n == '>' || n == '/' || n == ' ' || n == '\t' || n == '\r' || n == '\n' || n == '\f' || n == '\0';
}

// Escapes text for a JavaScript string literal. With attribute set, the literal sits inside an
// HTML attribute, where the browser decodes the HTML first. A backslash does not protect a quote
// there, so the characters HTML cares about become hex escapes: it's turns into it\'s in a script,
// but into it\x27s in an attribute.
void js_escape_impl(const char* text, bool attribute) {
  if (text == nullptr) return;
  char buffer[512];
  std::size_t used = 0;
  auto flush = [&] {
    if (used > 0) web_server_send_chunk(buffer, static_cast<int>(used));
    used = 0;
  };
  for (const char* p = text; *p != '\0'; ++p) {
    // The longest escape takes four bytes, and snprintf adds a terminator, so five free bytes are
    // enough for any one character.
    if (used + 5 > sizeof buffer) flush();
    const char c = *p;
    // The less-than sign is written in hex in both modes, so a script end tag inside the text
    // cannot close the surrounding script element.
    const bool as_hex = c == '<' || (attribute && (c == '"' || c == '\'' || c == '&' || c == '>'));
    if (as_hex) {
      used += static_cast<std::size_t>(
          std::snprintf(buffer + used, sizeof buffer - used, "\\x%02x", static_cast<unsigned char>(c)));
    } else if (c == '\\' || c == '"' || c == '\'' || c == '/') {
      buffer[used++] = '\\';
      buffer[used++] = c;
    } else if (c == '\r' || c == '\n' || c == '\t') {
      // A raw line end inside a quoted JavaScript string is a syntax error, so it must become an
      // escape sequence.
      buffer[used++] = '\\';
      buffer[used++] = c == '\r' ? 'r' : c == '\n' ? 'n' : 't';
    } else {
      buffer[used++] = c;
    }
  }
  flush();
}

// The selection script of a text beginning with '$' (see CGI_start_select).
void select_script(const char* script, int index, int flags) {
  // Opens the onChange attribute, which stays open until the closing quote at the end of this
  // function. Everything written in between must therefore be free of double quotes.
  if ((flags & CGI_CTL_NO_TRACKING) != 0) {
    out(" onChange=\"");
  } else {
    out(" onKeyUp=\"ck(this);\" onChange=\"ck(this);");
  }
  // In the generated script v is the chosen value, o the control being switched and c the
  // condition. c starts at 0 and keeps its value from one entry to the next.
  out("var v=this.options[this.selectedIndex].value,o,c=0;");
  // Skips the leading '$'. With index -1, the text "$port(1,2)" produces
  // o=this.form.port;c=(v=='1'||v=='2'); followed by o.disabled=!c, so port is usable only while 1
  // or 2 is chosen.
  const char* p = script + 1;
  auto field = [&](const char* from, const char* to) {
    (void)web_server_printf("%.*s", static_cast<int>(to - from), from);
    if (index >= 0) (void)web_server_printf("_%d", index);
  };
  // Text in braces with '#' standing for the index.
  auto braces = [&](const char** q) {
    if (**q != '{') return;
    ++*q;
    while (**q != '\0' && **q != '}') {
      if (**q == '#') {
        (void)web_server_printf("%d", index);
      } else {
        web_server_send_chunk(*q, 1);
      }
      ++*q;
    }
    if (**q == '}') ++*q;
  };
  while (*p != '\0') {
    // A leading '!' reverses the rule: without it the control is enabled when the condition holds,
    // with it the control is disabled then.
    const bool invert = *p == '!';
    if (invert) ++p;
    const char* inv = invert ? "" : "!";
    // A name in square brackets is a second select that simply follows this one's selected index;
    // no condition is involved.
    if (*p == '[') {
      const char* from = ++p;
      while (*p != '\0' && *p != ']') ++p;
      out("this.form.");
      field(from, p);
      out(".selectedIndex=this.selectedIndex;");
      if (*p == ']') ++p;
      continue;
    }
    const char* from = p;
    while (*p != '\0' && *p != '(' && *p != '*' && *p != '{' && *p != '[' && *p != '!') ++p;
    const char* to = p;
    if (to == from) {
      // Without this step an unexpected character would leave p where it is and the loop would
      // never end.
      ++p;  // a stray character: skip it
      continue;
    }
    out("o=this.form.");
    // A name followed by '*' is used without the index suffix and sets no condition of its own, so
    // it follows the c computed by the entry before it.
    if (*p == '*') {
      (void)web_server_printf("%.*s", static_cast<int>(to - from), from);
      ++p;
      out(";");
    } else {
      field(from, to);
      out(";c=");
      // Text in braces after the name goes in front of the opening parenthesis, so it can negate
      // or otherwise wrap the whole value test.
      braces(&p);
      out("(");
      if (*p == '(') {
        ++p;
        bool first = true;
        while (*p != '\0' && *p != ')') {
          const char* v = p;
          while (*p != '\0' && *p != ',' && *p != ')' && *p != '{') ++p;
          (void)web_server_printf("%sv=='%.*s'", first ? "" : "||", static_cast<int>(p - v), v);
          first = false;
          // Text in braces after a value is appended to that single comparison, ahead of the next
          // "||".
          braces(&p);
          if (*p == ',') ++p;
        }
        if (*p == ')') ++p;
      }
      out(");");
    }
    (void)web_server_printf("o.disabled=%sc;o.className=%sc?'unused':this.className;", inv, inv);
  }
  out("\"");
}

}  // namespace

// Forms are numbered from form_1 again, and the next form started also writes the saving_form_data
// block again.
void cgi_restart_form_count() { g.form_count = 0; }

// Has to run before any other call of a request. Spacing starts at 0, so buttons get no gap until
// a button bar is started or a spacing is set.
void cgi_init_request() {
  g = ToolkitState{};
  g.table_letter = 'A';
  g.selected = "";
  cgi_page_reset();
}

// ---- Tables and text -------------------------------------------------------

void s_TABLE() { out("<table>"); }
void CGI_end_table() { out("</table>"); }

void CGI_start_table(const char* css_class, const char* extra) {
  (void)web_server_printf("<table id=\"table%c\"", g.table_letter);
  // The letter stops at Z, so the 26th table and all later ones share the id tableZ.
  if (g.table_letter < 'Z') ++g.table_letter;
  if (css_class != nullptr) (void)web_server_printf(" class=\"%s\"", css_class);
  if (extra != nullptr) (void)web_server_printf(" %s", extra);
  out(" cellspacing=\"0\" cellpadding=\"3\">");
}

void s_TR() { out("<tr>"); }
void e_TR() { out("</tr>"); }

void s_TR_class(const char* css_class) {
  if (css_class == nullptr) {
    out("<tr>");
  } else {
    (void)web_server_printf("<tr class=\"%s\">", css_class);
  }
}

void s_TR_class_parity(const char* css_class, int n) {
  (void)web_server_printf("<tr class=\"%s%s\">", css_class, (n & 1) != 0 ? "_alt" : "");
}

void s_TR_parity(int n) { s_TR_class_parity("generic", n); }

// The class follows a fixed precedence: new, user-disabled, error, active. The two attributes are
// written independently of it, so a new row can still carry error=1. New rows never get the
// alternate shade.
void s_TR_stateful(int n, int is_new, int user_disabled, int error) {
  const char* state = is_new ? "new" : user_disabled ? "userdisabled" : error ? "error" : "active";
  (void)web_server_printf("<tr class=\"%s%s\"", state, (!is_new && (n & 1) != 0) ? "_alt" : "");
  if (user_disabled) out(" userdisabled=1");
  if (error) out(" error=1");
  out(">");
}

void s_TD() { x_TD(nullptr, 0, 0, false); }
void s_TD_left() { x_TD(nullptr, -1, 0, false); }
void s_TD_right() { x_TD(nullptr, 1, 0, false); }
void s_TD_class(const char* css_class) { x_TD(css_class, 0, 0, false); }
void s_TD_left_class(const char* css_class) { x_TD(css_class, -1, 0, false); }
void s_TD_right_class(const char* css_class) { x_TD(css_class, 1, 0, false); }
void s_TD_left_nowrap() { x_TD("nowrap", -1, 0, true); }

void e_TD() {
  // The nobr element was opened inside the cell, so it has to be closed before the cell is.
  if (g.nobr_depth > 0) {
    out("</nobr>");
    --g.nobr_depth;
  }
  out("</td>");
}

void n_TD() {
  e_TD();
  s_TD();
}

void n_TD_left() {
  e_TD();
  s_TD_left();
}

void s_B() { out("<b>"); }
void e_B() { out("</b>"); }
void s_INFOTABLE() { out("<p><table align=\"center\"><tr><td align=\"center\">"); }
void e_INFOTABLE() { out("</td></tr></table></p>"); }
const char* st_NBSP() { return "&nbsp;"; }
void p_NBSP() { out("&nbsp;"); }
void p_P() { out("<p>"); }
const char* st_IMG_ATTN() { return "<img src=\"/attn.gif\" valign=\"bottom\">"; }

void f_HEADER(const char* format, ...) {
  out("<h5>");
  va_list args;
  va_start(args, format);
  vprint(format, args);
  va_end(args);
  out("</h5>");
}

void f_B(const char* format, ...) {
  out("<b>");
  va_list args;
  va_start(args, format);
  vprint(format, args);
  va_end(args);
  out("</b>");
}

void f_INFOLINE(const char* format, ...) {
  s_INFOTABLE();
  va_list args;
  va_start(args, format);
  vprint(format, args);
  va_end(args);
  e_INFOTABLE();
}

void f_ERRORLINE(const char* format, ...) {
  s_INFOTABLE();
  out("<span style=\"background-color: yellow\">");
  va_list args;
  va_start(args, format);
  vprint(format, args);
  va_end(args);
  out("</span>");
  e_INFOTABLE();
}

namespace {

// One header cell (or several, at TABs inside the line) of the text up to
// its line end; returns where the line ended.
const char* header_cells(const char* text, const char* extra) {
  const char* p = text;
  if (*p == '$') {
    const char* end = std::strchr(p + 1, '$');
    // Text between two '$' signs at the start becomes attributes of the first cell. Without a
    // second '$' the sign is printed as ordinary text.
    if (end != nullptr) {
      g.pending = p + 1;
      g.pending_len = static_cast<int>(end - p - 1);
      p = end + 1;
    }
  }
  int align = 0;
  // '[' aligns the first cell left and ']' right. Cells that follow a TAB get no alignment.
  if (*p == '[' || *p == ']') align = *p++ == '[' ? -1 : 1;
  g.cell_extra = extra;
  x_TD(nullptr, align, 0, false);
  // Reset before the text is written, so that cells opened at a TAB do not inherit the colspan or
  // rowspan meant for the first one.
  g.cell_extra = nullptr;
  out("<b>");
  for (; *p != '\0' && *p != '\n'; ++p) {
    if (*p == '\t') {
      out("</b>");
      e_TD();
      x_TD(nullptr, 0, 0, false);
      out("<b>");
    } else if (*p == ' ') {
      // Header words are joined by non-breaking spaces and so stay on one line. This applies to
      // every space in the text, including one inside embedded markup.
      out("&nbsp;");
    } else {
      web_server_send_chunk(p, 1);
    }
  }
  out("</b>");
  e_TD();
  return p;
}

}  // namespace

// Writes an optional title row and one or two header rows. The column texts end with a null
// pointer. Leading TABs make a text a group heading that spans one extra column per TAB, and the
// part after its line end holds the subheadings. "\tLink\nIn\tOut" gives Link over two columns,
// with In and Out below it.
void CGI_table_header(const char* title, ...) {
  constexpr int kMaxColumns = 64;
  const char* texts[kMaxColumns];
  int n = 0;
  va_list args;
  va_start(args, title);
  for (const char* t = va_arg(args, const char*); t != nullptr; t = va_arg(args, const char*)) {
    // CGI_SKIP_COLUMN is recognised by its address, not its content. Texts beyond the 64th are
    // still read, so the terminator is found, but they are dropped.
    if (t != CGI_SKIP_COLUMN && n < kMaxColumns) texts[n++] = t;
  }
  va_end(args);
  int columns = 0;
  bool two_rows = false;
  for (int i = 0; i < n; ++i) {
    int tabs = 0;
    while (texts[i][tabs] == '\t') ++tabs;
    // Counts real table columns, which the title's colspan needs: one plain text and one text with
    // a single TAB make 1 + 2 = 3.
    columns += 1 + tabs;
    two_rows = two_rows || tabs > 0;
  }
  if (title != nullptr) {
    (void)web_server_printf("<tr class=\"spacer\"><td colspan=\"%d\" align=\"center\"><b>%s</b></td></tr>",
                            columns, title);
  }
  for (int row = 0; row < (two_rows ? 2 : 1); ++row) {
    bool open = false;
    for (int i = 0; i < n; ++i) {
      int tabs = 0;
      while (texts[i][tabs] == '\t') ++tabs;
      const char* text = texts[i] + tabs;
      char extra[24];
      const char* line = text;
      if (row == 1) {
        // A text without leading TABs was given rowspan 2 in the first pass, so a second cell here
        // would shift the row.
        if (tabs == 0) continue;  // spans both rows
        const char* lf = std::strchr(text, '\n');
        // A group without a second line gets one cell holding a non-breaking space.
        line = lf != nullptr ? lf + 1 : " ";
        extra[0] = '\0';
      } else if (tabs > 0) {
        std::snprintf(extra, sizeof extra, "colspan=\"%d\"", tabs + 1);
      } else {
        std::snprintf(extra, sizeof extra, "%s", two_rows ? "rowspan=\"2\"" : "");
      }
      // The row is opened by its first cell, so a pass that yields no cells leaves no empty row
      // behind.
      if (!open) {
        s_TR_class("header");
        open = true;
      }
      (void)header_cells(line, extra[0] != '\0' ? extra : nullptr);
    }
    if (open) out("</tr>");
  }
}

// ---- Scripts ---------------------------------------------------------------

void CGI_script_file(const char* name) {
  (void)web_server_printf("<script src=\"/t159/%s\" type=\"text/javascript\"></script>", name);
}

void CGI_start_script() { out("<script>"); }
void CGI_end_script() { out("</script>"); }

void js_escape_print(const char* text) { js_escape_impl(text, false); }
void js_attr_escape_print(const char* text) { js_escape_impl(text, true); }

// Formats first and escapes afterwards, so text too long for the buffer is cut before escaping and
// no escape sequence is split. When formatting fails, nothing is written.
void js_escape_vprintf(const char* format, va_list args) {
  static char buffer[WEB_PRINTF_BUFFER];
  const int n = std::vsnprintf(buffer, sizeof buffer, format, args);
  if (n < 0) return;
  js_escape_print(buffer);
}

// Percent-encodes byte by byte: "a b" becomes "a%20b". The result is the argument itself when
// nothing needs encoding or memory runs out, else a new KX_malloc block that the caller owns.
// Compare the two pointers before releasing the result.
char* js_escape_string_utf8(const char* text) {
  if (text == nullptr) return nullptr;
  auto needs = [](unsigned char c) {
    // Bytes above 0x7F are encoded one at a time, so a two-byte UTF-8 character becomes two
    // percent groups.
    return c < '!' || c > 0x7F || std::strchr("\\\"'&+%#=?/", static_cast<char>(c)) != nullptr;
  };
  std::size_t extra = 0;
  // Each encoded byte grows from one character to three, hence two extra.
  for (const char* p = text; *p != '\0'; ++p) extra += needs(static_cast<unsigned char>(*p)) ? 2 : 0;
  if (extra == 0) return const_cast<char*>(text);
  const std::size_t length = std::strlen(text);
  char* copy = static_cast<char*>(KX_malloc(length + extra + 1));
  if (copy == nullptr) return const_cast<char*>(text);
  char* o = copy;
  for (const char* p = text; *p != '\0'; ++p) {
    const unsigned char c = static_cast<unsigned char>(*p);
    if (needs(c)) {
      // The size of 4 covers three characters and a terminator. The next character overwrites that
      // terminator, and after the last one it lands in the spare byte of the allocation.
      std::snprintf(o, 4, "%%%02x", c);
      o += 3;
    } else {
      *o++ = static_cast<char>(c);
    }
  }
  *o = '\0';
  return copy;
}

// Expects to be called inside an open xmp block and leaves one open at the end. Browsers do not
// decode character references in such a block, so each one is written between a closing and a
// reopening tag. For "a&#65;b" the block closes after a, the reference follows, and a new block
// opens for b.
void xmp_escape_print(const char* text) {
  if (text == nullptr) return;
  bool open = true;
  const char* run = text;
  const char* p = text;
  auto flush_run = [&] {
    // The block is reopened only when there is text to write, so several references in a row do
    // not leave empty blocks between them.
    if (p > run) {
      if (!open) {
        out("<xmp>");
        open = true;
      }
      web_server_send_chunk(run, static_cast<int>(p - run));
    }
  };
  while (*p != '\0') {
    if (*p != '&' && *p != '<') {
      ++p;
      continue;
    }
    if (const std::size_t n = char_ref_length(p); n > 0) {
      flush_run();
      if (open) {
        out("</xmp>");
        open = false;
      }
      web_server_send_chunk(p, static_cast<int>(n));
      p += n;
      run = p;
    } else if (xmp_end_tag(p)) {
      flush_run();
      if (open) {
        out("</xmp>");
        open = false;
      }
      // Only the less-than sign is replaced. The rest of the tag goes into the next run, where it
      // is harmless text without its first character.
      out("&lt;");
      ++p;
      run = p;
    } else {
      ++p;  // an ordinary '&' or '<' stays in the run
    }
  }
  flush_run();
  // The page writes the closing tag after this call, so the block must be open again even when the
  // text ended in a reference.
  if (!open) out("<xmp>");
}

void CGI_alert(const char* format, ...) {
  out("<script>alert('");
  va_list args;
  va_start(args, format);
  js_escape_vprintf(format, args);
  va_end(args);
  out("');</script>");
}

// Refers to the form started last. It also works after CGI_end_form, because ending a form leaves
// the count unchanged.
void CGI_focus(const char* field) {
  (void)web_server_printf("<script>document.forms.%s.%s.focus()</script>", CGI_form_name(0), field);
}

// ---- Forms and controls ------------------------------------------------------

void CGI_start_form(const char* save_name, const char* action) {
  CGI_start_enctype_form(save_name, nullptr, action, nullptr);
}

void CGI_start_form_submit(const char* save_name, const char* action, const char* check) {
  CGI_start_enctype_form(save_name, nullptr, action, check);
}

void CGI_start_enctype_form(const char* save_name, const char* enctype, const char* action,
                            const char* check) {
  // The word new is a JavaScript keyword, while the save name is used as a property in scripts.
  // The replacement is the name CGI_new_button gives its button, so the form's scripts find that
  // button.
  if (save_name != nullptr && std::strcmp(save_name, "new") == 0) save_name = "___new";
  std::snprintf(g.save_name, sizeof g.save_name, "%s", save_name != nullptr ? save_name : "");
  std::snprintf(g.check, sizeof g.check, "%s", check != nullptr ? check : "true");
  g.save_written = 0;
  // Written once, ahead of the first form.
  if (g.form_count == 0) out("<div id=\"saving_form_data\" style=\"display: none;\"></div>");
  (void)web_server_printf("<form name=\"form_%d\" method=\"post\"", ++g.form_count);
  // Enter clicks the save button unless that button is disabled or the cursor is in a text area.
  // The script reads the control called save_name, so the form must contain one; CGI_end_form sees
  // to that.
  if (g.save_name[0] != '\0') {
    (void)web_server_printf(
        " onKeydown=\"if(event && event.keyCode == 13 && !this.%s.disabled && !in_text_area)"
        "this.%s.click();\"",
        g.save_name, g.save_name);
  }
  if (enctype != nullptr) (void)web_server_printf(" enctype=\"%s\"", enctype);
  if (action != nullptr) (void)web_server_printf(" action=\"%s\"", action);
  if (const char* cs = cgi_charset_name(); cs != nullptr) (void)web_server_printf(" charset=\"%s\"", cs);
  out(">");
  // Defines cko and ck, which the change handlers of the controls call. Without a save name they
  // are missing, and CGI_default_onChange then leaves those handlers out.
  if (g.save_name[0] != '\0') {
    (void)web_server_printf("<script>var cko=new ckobj('%s');function ck(f){ckform(f,cko);}</script>",
                            g.save_name);
  }
  (void)web_server_printf("<input type=\"hidden\" name=\"@@\" value=\"%s\">", CGI_nonce());
  out("<input type=\"hidden\" name=\"_SUBMIT_\" value=\"\">");
}

// 0 stands for the form started last. The name is in a static buffer that the next call
// overwrites, so use it before calling again.
const char* CGI_form_name(int n) {
  static char name[16];
  std::snprintf(name, sizeof name, "form_%d", n != 0 ? n : g.form_count);
  return name;
}

void CGI_end_form(const char* hidden_name) {
  if (hidden_name != nullptr) CGI_hidden_int(hidden_name, -1, 1);
  // The scripts read the disabled property of the control called save_name. When no save button
  // was written, this placeholder keeps them working. Being disabled, it is not submitted, so the
  // server does not take it for a save.
  if (g.save_name[0] != '\0' && !g.save_written) {
    (void)web_server_printf("<input type=\"hidden\" name=\"%s\"%s>", g.save_name, " disabled");
  }
  out("</form>");
  // Controls written after the form must not refer to its save button, so the name and the check
  // are dropped here.
  g.save_name[0] = '\0';
  g.check[0] = '\0';
  g.save_written = 0;
}

void CGI_default_onChange(const char* control_type, int flags) {
  const char* type = control_type != nullptr ? control_type : "";
  // Only the beginning is compared, because callers append more attributes to the type, as
  // CGI_checkbox does.
  const bool textarea = std::strncmp(type, "textarea", 8) == 0;
  if (g.save_name[0] == '\0' || (flags & (CGI_CTL_READONLY | CGI_CTL_NO_TRACKING)) != 0) {
    // A growing text area needs its focus handler even when changes are not tracked; it then gets
    // null in place of the tracking object.
    if (textarea && (flags & CGI_CTL_GROWING) != 0) out(" onFocus=\"tafocus(this,null);\"");
    return;
  }
  if (std::strncmp(type, "checkbox", 8) == 0) {
    out(" onClick=\"ck(this);\"");
    return;
  }
  if (textarea) out(" onFocus=\"tafocus(this,cko);\"");
  out(" onKeyUp=\"ck(this);\" onChange=\"ck(this);\"");
}

// Shared by all input controls. The type goes out unescaped, and callers use this to close its
// quote and add an attribute, leaving the last quote to this function. Value and title are
// escaped; the extra text is written as formatted.
void CGI_input_extra(const char* name, int index, const char* type, const char* value, int size,
                     const char* title, int flags, const char* extra_format, ...) {
  out("<input");
  control_name(name, index);
  (void)web_server_printf(" type=\"%s\"", type);
  // A null value leaves the attribute out, while an empty string writes an empty one.
  if (value != nullptr) {
    out(" value=\"");
    (void)XML_escape_print(value);
    out("\"");
  }
  // A positive size counts characters, a negative one gives the width in em: -12 becomes
  // width:12em. 0 leaves the browser's default.
  if (size > 0) {
    (void)web_server_printf(" size=\"%d\"", size);
  } else if (size < 0) {
    (void)web_server_printf(" style=\"width:%dem;\"", -size);
  }
  if (title != nullptr) {
    out(" title=\"");
    (void)XML_escape_print(title);
    out("\"");
  }
  if (extra_format != nullptr) {
    out(" ");
    va_list args;
    va_start(args, extra_format);
    vprint(extra_format, args);
    va_end(args);
  }
  CGI_default_onChange(type, flags);
  tag_end(flags);
}

void CGI_input(const char* name, int index, const char* value, int size, const char* title,
               int disabled) {
  CGI_input_extra(name, index, "text", value, size, title, disabled != 0 ? CGI_CTL_DISABLED : 0,
                  nullptr);
}

// Tracking is turned off because the user cannot edit a hidden control, so it needs no change
// handlers.
void CGI_hidden(const char* name, int index, const char* value) {
  CGI_input_extra(name, index, "hidden", value, 0, nullptr, CGI_CTL_NO_TRACKING, nullptr);
}

void CGI_hidden_int(const char* name, int index, int number) {
  char text[16];
  std::snprintf(text, sizeof text, "%d", number);
  CGI_hidden(name, index, text);
}

void CGI_checkbox(const char* name, int index, int checked, const char* title, int disabled) {
  CGI_input_extra(name, index, "checkbox\" style=\"vertical-align: middle;", nullptr, 0, title,
                  disabled != 0 ? CGI_CTL_DISABLED : 0, checked ? "checked" : nullptr);
}

void CGI_checkbox_disable(int index, int checked, const char* title) {
  CGI_checkbox("disable", index, checked, title, 0);
}

void CGI_edit_password(const char* name, int index, const char* value, const char* title,
                       int disabled) {
  CGI_input_extra(name, index, "password\" autocomplete=\"off", value, 0, title,
                  disabled != 0 ? CGI_CTL_DISABLED : 0, nullptr);
  // The password field gets an empty hidden companion with the same index: "token" with index 2 is
  // joined by "___token_2".
  char twin[128];
  std::snprintf(twin, sizeof twin, "___%s", name);
  CGI_hidden(twin, index, "");
}

void CGI_textarea(const char* name, int index, int cols, int rows, int flags, const char* text) {
  out("<textarea");
  control_name(name, index);
  // A negative count is a minimum that grows with the text: -4 gives 4 rows for two lines of text
  // and 6 rows for six.
  if (rows < 0) {
    int lines = 0;
    if (text != nullptr && *text != '\0') {
      lines = 1;
      for (const char* p = text; *p != '\0'; ++p) {
        // A line end at the very end of the text starts no new line and is not counted.
        if (*p == '\n' && p[1] != '\0') ++lines;
      }
    }
    rows = lines > -rows ? lines : -rows;
  }
  // A growing area starts with one row and carries its full height in exprows.
  if ((flags & CGI_CTL_GROWING) != 0) {
    (void)web_server_printf(" cols=\"%d\" rows=\"1\" exprows=\"%d\" style=\"overflow:hidden;\"", cols,
                            rows);
  } else {
    (void)web_server_printf(" cols=\"%d\" rows=\"%d\"", cols, rows);
  }
  CGI_default_onChange("textarea", flags);
  tag_end(flags);
  if (text != nullptr) (void)XML_escape_print(text);
  out("</textarea>");
}

void CGI_start_select(const char* name, int index, const char* selected, int flags,
                      const char* script) {
  out("<select");
  control_name(name, index);
  // Text starting with '$' is translated by select_script. Other text is written as raw attributes
  // and replaces the default handlers, so such a select must do its own change tracking.
  if (script != nullptr && script[0] == '$') {
    select_script(script, index, flags);
  } else if (script != nullptr) {
    (void)web_server_printf(" %s", script);
  } else {
    CGI_default_onChange("select", flags);
  }
  tag_end(flags);
  // The options are written by later calls, when the caller's string may be gone, so the value is
  // copied.
  const char* copy = selected != nullptr ? cgi_strdup_tmp(selected) : nullptr;
  g.selected = copy != nullptr ? copy : "";
  g.option_selected = 0;
  g.error_option = 0;
  if (copy == nullptr && selected != nullptr && selected[0] != '\0') {
    // Without the copy no option can be matched against the value later, and
    // the browser would send the first option instead: the value is written
    // now, as the selected error option.
    out("<option value=\"");
    (void)XML_escape_print(selected);
    out("\" selected>[ERROR]</option>");
    g.option_selected = 1;
    g.error_option = 1;
  }
}

void CGI_option(const char* label, const char* value) {
  // Only the first matching option is selected, even if a value occurs twice. An option with a
  // null value is written as empty but never preselected.
  const bool pick = !g.option_selected && value != nullptr && std::strcmp(value, g.selected) == 0;
  out("<option value=\"");
  (void)XML_escape_print(value != nullptr ? value : "");
  (void)web_server_printf("\"%s>", pick ? " selected" : "");
  if (pick) g.option_selected = 1;
  (void)XML_escape_print(label != nullptr ? label : "");
  out("</option>");
}

// Meaningful between CGI_start_select and CGI_end_select; the latter resets it.
int CGI_option_selected() { return g.option_selected; }

// Returns 1 when an error option was written, at the start or here. A stored value that matches no
// option is added as a selected one, so submitting the form sends it back unchanged: "7" among
// options 1 and 2 shows as [ERROR: 7].
int CGI_end_select() {
  int added = g.error_option;
  if (!g.option_selected && g.selected[0] != '\0') {
    out("<option value=\"");
    (void)XML_escape_print(g.selected);
    out("\" selected>[ERROR: ");
    (void)XML_escape_print(g.selected);
    out("]</option>");
    added = 1;
  }
  out("</select>");
  g.selected = "";
  g.option_selected = 0;
  g.error_option = 0;
  return added;
}

// ---- Images and buttons --------------------------------------------------------

void CGI_image(const char* name) {
  const std::size_t n = std::strlen(name);
  // The length check keeps the pointer from moving before the start of a short name.
  const bool gif = n >= 4 && std::strcmp(name + n - 4, ".gif") == 0;
  (void)web_server_printf("<img src=\"/t159/%s%s\" style=\"vertical-align: middle;\">", name,
                          gif ? "" : ".gif");
}

const char* CGI_agent_icon_name(int type, int kind) {
  // Indexed by kind, gives the kind to try next; 0 ends the search. Kind 13 leads to 8, and 8
  // leads to 0.
  static const int kFallback[18] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 4, 0, 0, 8, 6, 6, 4, 6};
  static char name[32];
  // Leaves the tried name in the static buffer, so after a hit the buffer holds exactly the name
  // that was found. Type 0x9001 with kind 8 is looked up as A90018.gif.
  auto built_in = [](int t, int k) {
    std::snprintf(name, sizeof name, "A%04x%d", static_cast<unsigned>(t), k);
    char file[40];
    std::snprintf(file, sizeof file, "%s.gif", name);
    return find_fixed_page(file, nullptr) != nullptr;
  };
  // The icon of the given type comes first, then the one of type 0x9001 with the same kind. The
  // order matters, because the first hit ends the search.
  if (built_in(type, kind) || built_in(0x9001, kind)) return name;
  // The bounds keep the index inside the 18 entries; any other kind goes straight to "appl".
  for (int k = kind; k > 0 && k <= 17;) {
    k = kFallback[k];
    if (k == 0) break;
    if (built_in(0x9001, k)) return name;
  }
  return "appl";
}

void CGI_agent_icon(int type, int kind) { CGI_image(CGI_agent_icon_name(type, kind)); }

// The button acts only when both the condition and the form's check hold. The formatted script
// runs next, and the check is evaluated a second time before submitting. That script must end with
// a semicolon, since a return statement follows it directly.
void CGI_image_button_extra(const char* name, int index, const char* image, const char* title,
                            const char* extra, const char* condition, const char* format, ...) {
  out("<input type=\"button\"");
  control_name(name, index);
  (void)web_server_printf(
      " value=\"\" style=\"background-image: url(/t159/%s.gif); background-color: transparent; "
      "background-repeat: no-repeat; border: solid 0px #000000; width: 16px; height: 16px; "
      "cursor: pointer;\" ",
      image);
  if (title != nullptr) {
    out("title=\"");
    (void)XML_escape_print(title);
    out("\" ");
  }
  (void)web_server_printf("border=\"0\" onClick=\"if(%s&&%s){",
                          condition != nullptr ? condition : "true", check_expr());
  if (format != nullptr) {
    va_list args;
    va_start(args, format);
    vprint(format, args);
    va_end(args);
  }
  (void)web_server_printf("return %s && submitProcessForm(this);}\" %s", check_expr(),
                          extra != nullptr ? extra : "");
  out(">");
}

// Asks for confirmation unless the description is null or starts with '-', or index equals count.
// The '-' is left out of the tooltip.
void CGI_delete_icon(int index, int count, const char* what) {
  out("<input type=\"button\"");
  control_name("delete", index);
  out(" value=\"\" style=\"background-image: url(/t159/wastebin.gif); background-color: transparent; "
      "background-repeat: no-repeat; border: solid 0px #000000; width: 16px; height: 16px; "
      "cursor: pointer;\"");
  if (what != nullptr) {
    out(" title=\"Delete this ");
    (void)XML_escape_print(what[0] == '-' ? what + 1 : what);
    out("\"");
  } else {
    out(" title=\"Delete\"");
  }
  if (what != nullptr && what[0] != '-' && index != count) {
    out(" onClick=\"return (dconfirm('");
    // The text sits in a JavaScript string inside an HTML attribute, so it needs the attribute
    // form of the escaping.
    js_attr_escape_print(what);
    (void)web_server_printf("') && %s && submitProcessForm(this));\"", check_expr());
  } else {
    (void)web_server_printf(" onClick=\"return %s && submitProcessForm(this);\"", check_expr());
  }
  out(">");
}

void CGI_start_button_bar() {
  out("<p><table align=\"center\"><tr><td align=\"center\">");
  // Stays in force after the bar ends, so later buttons keep the gap until CGI_set_button_spacing
  // changes it.
  g.spacing = 2;
}

void CGI_end_button_bar() { out("</td></tr></table></p>"); }

// Returns the previous value so that the caller can restore it.
int CGI_set_button_spacing(int n) {
  const int previous = g.spacing;
  g.spacing = n;
  return previous;
}

// The extra script is placed directly in front of the submit call and must end with a semicolon.
void CGI_submit_button_extra(const char* label, const char* name, int index, int disabled,
                             const char* condition, const char* script) {
  out("<input type=\"button\"");
  control_name(name, index);
  out(" class=\"button\" value=\"");
  (void)XML_escape_print(label);
  (void)web_server_printf("\" onClick=\"if(%s&&%s){%ssubmitProcessForm(this);}\"%s>",
                          condition != nullptr ? condition : "true", check_expr(),
                          script != nullptr ? script : "", disabled ? " disabled" : "");
  spacing();
}

void CGI_submit_button(const char* label, const char* name, int index, int disabled) {
  CGI_submit_button_extra(label, name, index, disabled, nullptr, nullptr);
}

void CGI_save_button(const char* label, int disabled) {
  // Tells CGI_end_form that the placeholder is not needed. The button takes its name from the
  // form, so call this between starting and ending the form.
  g.save_written = 1;
  CGI_submit_button(label != nullptr ? label : "Save", g.save_name, -1, disabled);
}

void CGI_new_button(int index) { CGI_submit_button("New", "___new", index, 0); }

void CGI_load_button(const char* label, const char* name, const char* format, ...) {
  out("<input type=\"button\"");
  control_name(name, -1);
  out(" class=\"button\" value=\"");
  (void)XML_escape_print(label);
  out("\" onClick=\"");
  // The save button's disabled state tells whether there are unsaved changes: when it is disabled,
  // the page changes without asking.
  if (g.save_name[0] != '\0') {
    (void)web_server_printf("if (this.form.%s.disabled||confirm('Discard unsaved changes?'))",
                            g.save_name);
  }
  out("activateContent('");
  // Looks at the format, not the finished address: "cgi_config" becomes "/cgi-bin/cgi_config",
  // while a format starting with a slash is left alone. A format beginning with a placeholder gets
  // the prefix whatever is filled in.
  if (format[0] != '/') out("/cgi-bin/");
  static char url[WEB_PRINTF_BUFFER];
  va_list args;
  va_start(args, format);
  const int n = std::vsnprintf(url, sizeof url, format, args);
  va_end(args);
  if (n >= 0) js_attr_escape_print(url);
  out("');\">");
  spacing();
}

// The formatted script is placed inside a double-quoted attribute, so its own strings need single
// quotes.
void CGI_js_button(const char* label, const char* name, const char* format, ...) {
  out("<input type=\"button\"");
  control_name(name, -1);
  out(" class=\"button\" value=\"");
  (void)XML_escape_print(label);
  out("\" onClick=\"");
  va_list args;
  va_start(args, format);
  vprint(format, args);
  va_end(args);
  out("\">");
  spacing();
}

// Estimates a width from the text: a plain byte counts three quarters, rounded down over the
// total, and a decimal reference counts as two characters plus one. "abcd&#20013;" has 4 + 2 = 6
// characters, which gives 4, plus 1 for the reference, so 5.
int CGI_string_width(const char* text) {
  int chars = 0;
  int refs = 0;
  for (const char* p = text; *p != '\0';) {
    const std::size_t n = char_ref_length(p);
    // Hexadecimal references are not treated as one character; their bytes are counted singly.
    if (n > 0 && p[2] != 'x' && p[2] != 'X') {
      chars += 2;
      ++refs;
      p += n;
    } else {
      ++chars;
      ++p;
    }
  }
  return chars * 3 / 4 + refs;
}
