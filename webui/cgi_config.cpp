// The connection settings page (see cgi_config.h). Values live in the
// parameter store; the main loop learns of changes through signals (21
// reconnect, 22 access changed). State changes are taken only from the body
// of a request that carries the page nonce. Passwords never reach the page:
// it shows a mask of '*' and keeps the stored value when the mask comes back.
#include "webui/cgi_config.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "core/approval.h"
#include "core/brv_sdk.h"
#include "core/net/ifaces.h"
#include "core/lib/kx_alloc.h"
#include "core/store/params.h"
#include "core/status.h"
#include "link/cert_lock.h"
#include "link/dns_fallback.h"
#include "webui/cgi_html.h"
#include "webui/cgi_page.h"
#include "webui/cgi_vars.h"
#include "webui/cgi_wizard.h"
#include "webui/http_server.h"
#include "webui/response.h"
#include "webui/xml_escape_print.h"


// Draws the parameter store as an HTML form and takes a submitted form back into the store, both
// by walking settings_items. A request goes first through cgi_config_save, which saves or
// reconnects as asked and leaves an outcome in g_done; cgi_config then consumes that record and
// writes either the form or a script that reloads the page. The saving side sets cgi_page_message
// and show_message prints it; because a reload is a new request, the address carries a short mark
// from which the message is rebuilt. Messages are recognised by pointer, so the shared constants
// and buffer must be assigned, not copied.
const char* cgi_page_message = nullptr;

// The order here is the order of the rows. The last member is the fold value: a row holding it
// starts hidden behind "More >>", nullptr never folds, and "" folds when the setting is empty. The
// low flag bits index kUnits, so the 0x1 of the keep-alive item prints "seconds". Loops stop at
// the negative parameter, so that entry must stay last.
const SettingsItem settings_items[] = {
    {"Remote Management", PARAM_ACCESS_LEVEL, SETTINGS_SELECT, 0, nullptr},
    {"Tovarixs", PARAM_ACCESS_TVX, SETTINGS_SELECT, SETTINGS_SPACER_AFTER, "2"},
    {"Corrano Address", PARAM_SERVER, SETTINGS_TEXT, SETTINGS_MANDATORY, nullptr},
    {"Domain Token", PARAM_DOMAIN, SETTINGS_TEXT, SETTINGS_MANDATORY, nullptr},
    {"Appliance Name", PARAM_NAME, SETTINGS_TEXT, 0, nullptr},
    {"Preferred Protocol", PARAM_PROTOCOL, SETTINGS_SELECT, 0, "0"},
    {"Web-proxy Address", PARAM_PROXY_ADDRESS, SETTINGS_TEXT, SETTINGS_SPACER_BEFORE, nullptr},
    {"Web-proxy Account", PARAM_PROXY_USER, SETTINGS_TEXT, 0, nullptr},
    {"Web-proxy Password", PARAM_PROXY_PASS, SETTINGS_PASSWORD, 0, nullptr},
    {"Keep-Alive Interval", PARAM_KEEPALIVE, SETTINGS_NUMBER, 0x1, "0"},
    {"Local Brevant Address", PARAM_BV_ADDR, SETTINGS_IPV4, SETTINGS_SPACER_BEFORE, nullptr},
    {"Address on Tessen", PARAM_TNA, SETTINGS_IPV4, 0, ""},
    {"Address on Corrano", PARAM_HQA, SETTINGS_IPV4, 0, ""},
    {"Brevant Configuration", PARAM_SAVE_OK, SETTINGS_SELECT, SETTINGS_NEEDS_LINK, "1"},
    {nullptr, -1, SETTINGS_TEXT, 0, nullptr},
};

namespace {

// Entries are listed in display order, not by number. The null text ends the table, since 0 is
// itself a valid value.
const EnumChoice kAccessLevels[] = {
    {0, "Disabled"}, {1, "Heartbeat only"}, {3, "Relays and heartbeat only"}, {2, "Enabled"}, {0, nullptr}};
// A leading '!' marks a choice that is offered only while it is the current value; the mark is
// stripped before display. A stored 1 therefore still shows "Manual Login", but a page with 2
// stored does not offer it.
const EnumChoice kAccessTvx[] = {{0, "Disabled"},
                                 {1, "!Manual Login"},
                                 {2, "Automatic Login"},
                                 {3, "!Manual, not Tessen"},
                                 {4, "Automatic, not Tessen"},
                                 {0, nullptr}};
const EnumChoice kProtocols[] = {{0, "Automatic"},
                                 {1, "ACM/PXP (port 11444)"},
                                 {2, "HTTPS/TLS (port 443)"},
                                 {3, "TLS over HTTP (port 80)"},
                                 {4, "TLS via Web-proxy"},
                                 {5, "HTTP via Web-proxy"},
                                 {0, nullptr}};
// save_items puts this back to 1 whenever the server address changes.
const EnumChoice kSaveOk[] = {{1, "Enabled"}, {0, "Corrano Only"}, {0, nullptr}};

// Indexed by the unit bits of an item's flags; entry 0 means no unit. A unit number above 3 would
// read past the end.
const char* const kUnits[] = {"", "seconds", "minutes", "bytes"};

// cgi_config compares cgi_page_message with this pointer to choose the reload mark, so code
// reporting a bad address must assign this constant itself.
constexpr const char* kInvalidIp = "Invalid IP address";
constexpr const char* kSaveFailed = "The configuration could not be written; nothing was saved";
// The message of a refused over-long value, naming its item, and the item's
// parameter id.
char g_too_long[160];
int g_too_long_id = 0;

// Subject whose save was logged in this request (0 none).
int g_logged_subject = 0;
// The request's variables: a form built from the store still follows the
// request's assistant step and Back target.
CgiVariable* g_request = nullptr;

// Sends the text without escaping. Values from the store or the request go through
// XML_escape_print instead.
void out(const char* text) { web_server_send_chunk(text, -1); }

// A new SETTINGS_SELECT item needs a case here: with nullptr, write_row finds no choices and the
// list holds only the "[ERROR: ...]" option.
const EnumChoice* choices_of(int parameter) {
  switch (parameter) {
    case PARAM_ACCESS_LEVEL:
      return kAccessLevels;
    case PARAM_ACCESS_TVX:
      return kAccessTvx;
    case PARAM_PROTOCOL:
      return kProtocols;
    case PARAM_SAVE_OK:
      return kSaveOk;
    default:
      return nullptr;
  }
}

// A missing or non-numeric text counts as 0, so a request without a subject reads as subject 0,
// which save_items does not save.
int number_of(const char* text) { return text != nullptr ? std::atoi(text) : 0; }

// Builds the field name the form uses: prefix "item", subject 1 and id 12 give "item_1_12". Two
// ten-digit numbers still fit the 48 bytes.
const char* var_value(CgiVariable* variables, const char* prefix, unsigned subject, int id) {
  if (variables == nullptr) return nullptr;
  char name[48];
  std::snprintf(name, sizeof name, "%s_%u_%u", prefix, subject, static_cast<unsigned>(id));
  return CGI_var_getvalue(name, variables);
}

// The mask shown for a stored password: one '*' per character, at most 32.
void password_mask(const char* stored, char* mask, std::size_t size) {
  // The size must be at least 1, or size - 1 wraps around. With the callers' 33-byte buffers a
  // 40-character password gives n = 32, and the terminator takes the last byte.
  std::size_t n = std::strlen(stored);
  if (n > 32) n = 32;
  if (n >= size) n = size - 1;
  std::memset(mask, '*', n);
  mask[n] = '\0';
}

// Without this permission the form's fields are disabled and save_items accepts nothing but the
// temporary access override.
bool is_save_permitted() { return web_server_enable_save_p() != 0; }

// Whether the link is connected as the page shows it: the items that need the
// link are editable only then, and only then taken from a save.
bool link_connected() {
  // These tests must agree with those by which write_status sets the connection to '+'. If they
  // drifted apart, a field could be editable on the page and yet be skipped by the save, or the
  // reverse.
  ServerStatusInfo info{};
  const int state = get_hq_status(&info);
  return state > 0 && info.flags[2] != '!' && info.flags[0] == '+';
}

const SettingsItem* item_of(int parameter) {
  for (const SettingsItem* item = settings_items; item->parameter >= 0; ++item) {
    if (item->parameter == parameter) return item;
  }
  // Reached for an id outside the table, which a "msg=long999" in the address can bring in;
  // too_long_message then gives no message.
  return nullptr;
}

// The message for a value longer than its setting holds.
const char* too_long_message(int parameter) {
  const SettingsItem* item = item_of(parameter);
  if (item == nullptr) return nullptr;
  // The buffer size includes the terminator, hence the - 1: a 64-byte setting holds 63 characters.
  // This matches the length test in save_items.
  std::snprintf(g_too_long, sizeof g_too_long, "%s: value too long (at most %d characters); not saved",
                item->label, param_buffer_size(parameter) - 1);
  // Kept so that the reload can carry the item as a number and the next request can build the same
  // text again.
  g_too_long_id = parameter;
  return g_too_long;
}

void show_message() {
  const char* m = cgi_page_message;
  if (m == nullptr) return;
  // The first character picks the form: '+' gives a plain box, '!' an alert as well as the
  // highlighted box, and anything else the highlighted box alone.
  if (m[0] == '+') {
    s_INFOTABLE();
    (void)XML_escape_print(m + 1);
    e_INFOTABLE();
    return;
  }
  if (m[0] == '!') {
    // Passed as an argument rather than as the format, so a percent sign in the message is printed
    // and not interpreted. The mark is skipped here and again for the box below.
    CGI_alert("%s", m + 1);
    ++m;
  }
  s_INFOTABLE();
  out("<span style=\"background-color: yellow\">");
  (void)XML_escape_print(m);
  out("</span>");
  e_INFOTABLE();
}

// Writes " " + the note without its '+' behind a control, when it has one.
void plus_note(const char* note) {
  // A note without '+' is a unit, which the number field writes itself. A note with '+' is
  // finished HTML and is sent unescaped.
  if (note != nullptr && note[0] == '+') {
    out("&nbsp;");
    out(note + 1);
  }
}

// A plain text field of an item with its "+" note behind it.
void text_input(unsigned subject, int p, const char* value, const char* attributes, const char* note) {
  (void)web_server_printf("<input name=\"%s_%u_%u\" type=\"%s\" value=\"", "item", subject,
                          static_cast<unsigned>(p), "text");
  (void)XML_escape_print(value);
  (void)web_server_printf("\"%s>", attributes);
  plus_note(note);
}

// Carried from write_status through all rows to the end of show_subject. The two counters keep the
// row ids apart, so the "More >>" script can address the folded rows as tr_1 up to tr_<folded>
// without touching a shown one; this holds while fewer than 1000 rows are folded.
struct RowState {
  int folded = 0;      // folded rows written (tr_1 ...)
  int shown = 999;     // shown rows written (tr_1000 ...)
  bool mandatory = false;
  // Stays '?' when the link has no usable state, which keeps the items that need the link
  // disabled.
  char connection = '?';
};

void write_row(CgiVariable* variables, unsigned subject, const SettingsItem& item, bool page_editable,
               RowState* rows) {
  const int p = item.parameter;
  // Looked up under subject 0, while the form names its fields with the row's own subject. For a
  // form posted by this page v is thus the stored value, so notes and folding follow the store;
  // the control itself uses value below, which prefers what was submitted.
  const char* v = get_item(variables, 0, p);
  const bool editable = page_editable && ((item.flags & SETTINGS_NEEDS_LINK) == 0 || rows->connection == '+');

  // The note behind the control: the access override, the hosting address,
  // or the unit.
  char note[1100];
  note[0] = '\0';
  // The override is stored as level + 1, with 0 for none. A stored 3 gives 2, shown as
  // "Temporarily Enabled". The cast to int matters: an unsigned 0 - 1 would be a huge number and
  // pass the test.
  if (p == PARAM_ACCESS_LEVEL && static_cast<int>(get_iparam(PARAM_FORCE_ACCESS)) - 1 >= 0) {
    std::snprintf(note, sizeof note,
                  "+<b>Temporarily %s</b>&nbsp;&nbsp;<span style=\"color: green; font-weight: bold; "
                  "cursor: pointer;\" onClick=\"loadUrl('/cgi-bin/cgi_control?access=default',"
                  "function(x){reloadContent(1000);});\">[Clear]</span>",
                  get_enum_text(kAccessLevels, static_cast<int>(get_iparam(PARAM_FORCE_ACCESS)) - 1));
  } else if (p == PARAM_BV_ADDR && KX_ipchanged == 0 && std::strcmp(v, hosting_ip_str()) != 0) {
    std::snprintf(note, sizeof note, "+<i>%.63s</i>", hosting_ip_str());
  } else {
    // Without a leading '+', so only a number field prints it.
    std::snprintf(note, sizeof note, "%s", kUnits[item.flags & SETTINGS_UNIT_MASK]);
  }

  // Returns before an id is taken, so the missing row leaves no gap in the numbers the script
  // walks through.
  if (p == PARAM_HQA && v[0] == '\0') return;

  bool folded = false;
  // Numbers and choices are compared as integers, so an empty keep-alive value counts as "0" and
  // folds too. Other types must match the fold text exactly.
  if (item.fold_value != nullptr) {
    if (item.type == SETTINGS_NUMBER || item.type == SETTINGS_SELECT) {
      folded = number_of(v) == number_of(item.fold_value);
    } else {
      folded = std::strcmp(v, item.fold_value) == 0;
    }
  }
  const char* style = folded ? " style=\"display: none;\"" : "";
  // Takes a fresh id at each call, so call it once per row written. A folded item with a spacer
  // before it uses two ids, and the script then shows or hides both rows together.
  auto next_id = [&] { return folded ? ++rows->folded : ++rows->shown; };

  if ((item.flags & SETTINGS_SPACER_BEFORE) != 0) {
    (void)web_server_printf("<tr id=\"tr_%d\"%s><td colspan=\"3\">&nbsp;</td></tr>", next_id(), style);
  }
  const bool mandatory = (item.flags & SETTINGS_MANDATORY) != 0;
  if (mandatory) rows->mandatory = true;
  (void)web_server_printf("<tr id=\"tr_%d\"%s><td>%s%s:&nbsp;&nbsp;</td><td>%s</td><td>", next_id(), style,
                          item.label, "", mandatory ? "<font color=\"red\">*</font>" : "&nbsp;");

  // Browsers do not send disabled controls. On a save get_item then falls back to the stored
  // value, and the item counts as unchanged.
  const char* attributes = editable ? " onKeyUp=\"ck(this);\" onChange=\"ck(this)\"" : " disabled class=\"rdonly\"";
  const char* value = get_item(variables, subject, p);
  switch (item.type) {
    case SETTINGS_NUMBER:
      if (note[0] != '+') {
        (void)web_server_printf("<table cellspacing=\"0\" cellpadding=\"0\"><tr><td><input name=\"%s_%u_%u\" "
                                "type=\"text\" value=\"",
                                "item", subject, static_cast<unsigned>(p));
        (void)XML_escape_print(value);
        (void)web_server_printf("\" size=\"8\"%s></td><td align=\"left\">&nbsp;%s%s</td></tr></table>",
                                attributes, note, "");
      } else {
        text_input(subject, p, value, attributes, note);
      }
      break;
    case SETTINGS_IPV4:
      text_input(subject, p, value, attributes, note);
      break;
    case SETTINGS_CHECKBOX:
      (void)web_server_printf("<input name=\"%s_%u_%u\" type=\"checkbox\" %s%s>", "item", subject,
                              static_cast<unsigned>(p), number_of(value) != 0 ? "checked " : "", attributes);
      break;
    case SETTINGS_SELECT: {
      const int current = number_of(value);
      (void)web_server_printf("<input type=\"hidden\" name=\"orig_%u_%u\" value=\"%d\">", subject,
                              static_cast<unsigned>(p), current);
      (void)web_server_printf("<select name=\"%s_%u_%u\"%s>", "item", subject, static_cast<unsigned>(p),
                              attributes);
      const EnumChoice* table = choices_of(p);
      bool offered = false;
      for (const EnumChoice* c = table; c != nullptr && c->text != nullptr; ++c) {
        const bool hidden_unless_current = c->text[0] == '!';
        // Skipping here leaves a retired choice visible to those who have it, without letting
        // others pick it.
        if (hidden_unless_current && c->value != current) continue;
        offered = offered || c->value == current;
        (void)web_server_printf("<option %svalue=\"%d\"%s>", c->value == current ? "selected " : "", c->value,
                                "");
        (void)XML_escape_print(hidden_unless_current ? c->text + 1 : c->text);
      }
      if (!offered) {
        // A value the list does not offer: without an option of its own the
        // browser would send the first one, and the next save would replace
        // the stored value unasked.
        out("<option selected value=\"");
        (void)XML_escape_print(value);
        out("\">[ERROR: ");
        (void)XML_escape_print(value);
        out("]");
      }
      out("</select>");
      plus_note(note);
      break;
    }
    case SETTINGS_TEXT:
    case SETTINGS_PASSWORD:
    default: {
      const bool password = item.type == SETTINGS_PASSWORD;
      // Declared outside the if because value points into it until the field has been written.
      char mask[33];
      if (password) {
        // Made from the store and not from the submitted field, so a newly typed password is not
        // sent back either. After a save that could not be written it has to be typed again.
        password_mask(get_param(p), mask, sizeof mask);
        (void)web_server_printf("<input type=\"hidden\" name=\"orig_%u_%u\" value=\"%s\">", subject,
                                static_cast<unsigned>(p), mask);
        value = mask;
      }
      (void)web_server_printf("<input name=\"%s_%u_%u\" type=\"%s\"", "item", subject, static_cast<unsigned>(p),
                              password ? "password" : "text");
      if (password) out(" autocomplete=\"off\"");
      (void)web_server_printf(" size=\"%d\" maxlength=\"%d\" value=\"", 55, 250);
      (void)XML_escape_print(value);
      (void)web_server_printf("\"%s>", attributes);
      if (password) {
        (void)web_server_printf(
            "<input name=\"___%s_%u_%u\" id=\"___%s_%u_%u\" type=\"hidden\" value=\"\">", "item", subject,
            static_cast<unsigned>(p), "item", subject, static_cast<unsigned>(p));
      }
      plus_note(note);
      break;
    }
  }
  out("</td></tr>");
  // This spacer has no id, so it stays visible when its item is folded.
  if ((item.flags & SETTINGS_SPACER_AFTER) != 0) out("<tr><td colspan=\"3\">&nbsp;</td></tr>");
}

// The server link's state for the status box.
struct LinkView {
  // Zero or less means no usable status; the flags are then not trusted to describe a connection.
  int state = -1;
  ServerStatusInfo info{};
};

// Must run before show_message and write_row: it may replace the page message with the link's own
// text, and it sets the connection that decides which rows are editable. The operator's block is
// tested first, so it wins over whatever connection flag is set.
void write_status(const LinkView& link, int reconnecting, RowState* rows, bool* connected_attached) {
  const ServerStatusInfo& info = link.info;
  const char conn = info.flags[0];
  const char approval = info.flags[2];
  *connected_attached = false;
  if (reconnecting) {
    out("Reconnecting to Corrano");
  } else if (link.state > 0 && approval == '!') {
    out("<img src=\"/attn.gif\"> <b>Disabled by Corrano operator!</b>");
  } else if (link.state <= 0 || conn == '-') {
    out("Corrano <b>not</b> connected.");
    if (link.state > 0) rows->connection = conn;
    // Only the pointer is kept, and it takes the place of a message set by the save.
    if (link.state > 0 && info.status_text != nullptr) cgi_page_message = info.status_text;
  } else {
    // Any flag other than '+' and '-' counts as a connection still being made.
    rows->connection = conn;
    (void)web_server_printf("%s: ", conn == '+' ? "Corrano connected" : "Connecting to Corrano");
    char server[sizeof info.rest];
    std::snprintf(server, sizeof server, "%s", info.rest);
    // strcspn gives the full length when there is no line end, so the write then lands harmlessly
    // on the terminator.
    server[std::strcspn(server, "\r\n")] = '\0';  // the line's own end
    (void)XML_escape_print(server);
    if (conn == '+' && approval == '-') {
      out("&nbsp;&nbsp;&nbsp;<img src=\"/attn.gif\"> <b>Not Attached!</b>");
    }
    *connected_attached = conn == '+' && approval != '-';
  }
}

}  // namespace

bool settings_is_dotted_ipv4(const char* text) {
  if (text == nullptr) return false;
  const char* p = text;
  for (int part = 0; part < 4; ++part) {
    if (part > 0) {
      if (*p != '.') return false;
      ++p;
    }
    int digits = 0;
    unsigned value = 0;
    while (*p >= '0' && *p <= '9' && digits < 4) {
      value = value * 10 + static_cast<unsigned>(*p - '0');
      ++p;
      ++digits;
    }
    if (digits == 0 || digits > 3 || value > 255) return false;
  }
  return *p == '\0';
}

// The submitted value wins; a missing field, or no request at all, gives the stored one.
// save_items relies on this to treat fields that were not sent as unchanged.
const char* get_item(CgiVariable* variables, unsigned subject, int id) {
  const char* v = var_value(variables, "item", subject, id);
  return v != nullptr ? v : get_param(id);
}

// For a password the fallback gives the stored text and not its mask, which is why save_items
// reads the "orig" field through var_value and builds the mask itself.
const char* get_orig_item(CgiVariable* variables, unsigned subject, int id) {
  const char* v = var_value(variables, "orig", subject, id);
  return v != nullptr ? v : get_param(id);
}

// Browsers send nothing for an unticked box, so within a request a missing field means "0" and not
// the stored value.
const char* get_bool_item(CgiVariable* variables, unsigned subject, int id) {
  if (variables == nullptr) return get_param(id);
  return var_value(variables, "item", subject, id) != nullptr ? "1" : "0";
}

// Gives "?" for a value outside the table, never null, so the result can go straight into a
// format.
const char* get_enum_text(const EnumChoice* table, int value) {
  for (const EnumChoice* c = table; c != nullptr && c->text != nullptr; ++c) {
    if (c->value == value) return c->text[0] == '!' ? c->text + 1 : c->text;
  }
  return "?";
}

// With variables null the fields show the store; otherwise they show what was submitted, with the
// store filling the gaps. Only subject 1 has rows and a link status; other subjects get the bare
// form. The status must be written first, then the message, then the rows, since each uses what
// the one before has set.
void show_subject(CgiVariable* variables, int subject, const char* title, int did_save, int reconnecting,
                  int save_enabled) {
  const bool can_save = is_save_permitted();
  const unsigned subj = static_cast<unsigned>(subject);
  CgiVariable* request = variables != nullptr ? variables : g_request;
  CGI_start_form("saveitems", nullptr);
  bv_show_wizard_help(request, 0, "saveitems", "%s", title != nullptr ? title : "");

  RowState rows;
  LinkView link;
  int access_level = 0;
  int access_tvx = 0;
  if (subject == 1) {
    access_level = number_of(get_item(variables, subj, PARAM_ACCESS_LEVEL));
    access_tvx = number_of(get_item(variables, subj, PARAM_ACCESS_TVX));
    link.state = get_hq_status(&link.info);
    if (link.state < 0) std::memset(&link.info, 0, sizeof link.info);
  }
  // Stays 0 unless the Refresh button sets it to '2' (Save was disabled, nothing edited) or '3'
  // (edits pending). cgi_config_save then redraws the typed values without saving and enables Save
  // again only for '3'.
  CGI_hidden_int("refreshform", -1, 0);
  if (subject == 1) {
    bool connected_attached = false;
    s_INFOTABLE();
    write_status(link, reconnecting, &rows, &connected_attached);
    if (!connected_attached) {
      out("&nbsp;&nbsp;");
      CGI_image_button_extra("refresh", -1, "refresh", "Refresh status", nullptr, nullptr,
                             "this.form.refreshform.value=(this.form.saveitems.disabled?'2':'3');");
    }
    e_INFOTABLE();
  }
  show_message();
  if (subject == 1 && did_save != 0 && !reconnecting && rows.connection == '+') {
    f_INFOLINE("<b>Configuration changed. Press [Reconnect] to activate and update on Corrano.</b>");
  }
  CGI_hidden_int("subject", -1, subject);
  CGI_hidden("opensubject", subject, title != nullptr ? title : "");
  s_TABLE();
  if (subject == 1) {
    for (const SettingsItem* item = settings_items; item->parameter >= 0; ++item) {
      write_row(variables, subj, *item, can_save, &rows);
    }
  }
  CGI_end_table();
  if (rows.mandatory) out("<p><font color=\"red\">*</font> = Mandatory field");

  CGI_start_button_bar();
  // The second argument is the reverse of save_enabled: 1 starts the button disabled.
  if (can_save) CGI_save_button(nullptr, save_enabled ? 0 : 1);
  if (request != nullptr) {
    const char* xplug = CGI_var_getvalue("xplug", request);
    const char* backsubject = CGI_var_getvalue("backsubject", request);
    if (xplug != nullptr) {
      char* escaped = js_escape_string_utf8(xplug);
      CGI_load_button("Back", "back", "cgi_hqplug?xplug=1&wzstep=%d&parmindex=%s", wizard_step, escaped);
      // The escape function may hand back its argument itself, so only a different pointer is
      // freed.
      if (escaped != xplug) KX_free(escaped);
    } else if (backsubject != nullptr) {
      const char* backhdr = CGI_var_getvalue("backhdr", request);
      char* escaped = js_escape_string_utf8(backhdr != nullptr ? backhdr : "?");
      CGI_load_button("Back", "back", "cgi_config?opensubject_%d=%s&wzstep=%d", number_of(backsubject),
                      escaped, wizard_step);
      // When backhdr is missing the literal "?" was escaped, and comparing with the null backhdr
      // would always show a difference. The second test keeps that literal from being freed.
      if (escaped != backhdr && backhdr != nullptr) KX_free(escaped);
    }
  }
  if (rows.folded > 0) {
    out("<script>function moreless(b){var d;if (b.value=='More >>') {d='';b.value='Less <<';}"
        "else {d='none';b.value='More >>';}");
    // One assignment for each folded id: two folded rows give tr_1 and tr_2. An empty display
    // value shows the row again.
    for (int i = 1; i <= rows.folded; ++i) {
      (void)web_server_printf("document.getElementById('tr_%d').style.display=d;", i);
    }
    out("}</script>");
    CGI_js_button("More >>", "advanced", "moreless(this)");
  }
  if (subject == 1) {
    const unsigned force = get_iparam(PARAM_FORCE_ACCESS);
    // Offered when saving is not permitted and stored access is not "Enabled" with a login choice
    // other than 0. CONNECT posts 3, which stands for level 2 in the level + 1 form, and
    // Disconnect posts 0 to end the override.
    if (!can_save && (access_level != 2 || access_tvx == 0)) {
      CGI_hidden_int("tvx_override", -1, force != 0 ? 0 : 3);
      CGI_save_button(force != 0 ? "Disconnect" : "CONNECT", 0);
    } else if (kelvo_access_level(nullptr, nullptr) != 0 || access_level != 0) {
      // The button fills this with '1' when Save is disabled, so cgi_config_save reconnects
      // without saving; with edits pending it is left empty and they are saved first.
      CGI_hidden("noChanges", -1, "");
      const bool connected = rows.connection == '+';
      CGI_submit_button_extra(connected ? "Reconnect" : "Connect", "hqreconnect", -1, 0,
                              connected ? "confirm('Are you sure you want to reconnect?')" : nullptr,
                              "this.form.noChanges.value=(this.form.saveitems.disabled?'1':'');");
    }
  }
  CGI_end_button_bar();
  CGI_end_form(nullptr);
}

// Returns 0 when no subject was given, SAVE_ITEMS_NOT_WRITTEN when the file could not be written,
// and otherwise 1, even if no field differed or some were refused. did_save becomes -1 only when a
// value was really set and the save went through.
int save_items(CgiVariable* variables, int* did_save) {
  *did_save = 0;
  if (!is_save_permitted()) {
    if (const char* o = CGI_var_getvalue_from("tvx_override", variables, CGI_SRC_BODY); o != nullptr) {
      int level = std::atoi(o);
      if (level < 0) level = 0;
      // Level + 1 with 0 for none: 4 is the highest that still names an entry of kAccessLevels,
      // level 3.
      if (level > 4) level = 4;
      if (set_iparam(PARAM_FORCE_ACCESS, static_cast<unsigned>(level)) != 0 && flush_config(0) < 0) {
        cgi_page_message = kSaveFailed;
      }
      (void)KelvoV2Notify(22);
    }
    return 1;
  }
  const int subject = number_of(CGI_var_getvalue("subject", variables));
  if (subject == 0) return 0;
  const unsigned subj = static_cast<unsigned>(subject);
  int changes = 0;
  bool changed = false;
  bool server_changed = false;
  bool access_changed = false;
  if (subject == 1) {
    // Asked once before the loop, so all items of one save are judged by the same link state.
    const bool connected = link_connected();
    // Every change of this save reaches the file, or none stays in force.
    param_change_begin();
    for (const SettingsItem* item = settings_items; item->parameter >= 0; ++item) {
      const int p = item->parameter;
      // Shown read-only while the link is down, so not taken from a save
      // either: "Corrano Only" set then would leave no way to save at all.
      if ((item->flags & SETTINGS_NEEDS_LINK) != 0 && !connected) continue;
      const char* old_value = get_param(p);
      char mask[33];
      if (item->type == SETTINGS_PASSWORD) {
        // The page sent the mask, not the password: the mask coming back,
        // with or without the page's own copy of it, keeps the stored one.
        old_value = var_value(variables, "orig", subj, p);
        if (old_value == nullptr) {
          password_mask(get_param(p), mask, sizeof mask);
          old_value = mask;
        }
      }
      const char* new_value =
          item->type == SETTINGS_CHECKBOX ? get_bool_item(variables, subj, p) : get_item(variables, subj, p);
      // The second comparison drops a value equal to the stored one even if it differs from the
      // old value. With a stored password "abc", both "***" and "abc" change nothing, while "abcd"
      // is saved.
      if (old_value == nullptr || new_value == nullptr || std::strcmp(old_value, new_value) == 0 ||
          std::strcmp(new_value, get_param(p)) == 0) {
        continue;
      }
      // A length equal to the buffer size leaves no room for the terminator and is refused as
      // well. Only this item is skipped; the others are still saved.
      if (std::strlen(new_value) >= static_cast<std::size_t>(param_buffer_size(p))) {
        // Stored cut it would be another value than the one typed.
        cgi_page_message = too_long_message(p);
        continue;
      }
      if (item->type == SETTINGS_IPV4) {
        // An empty address is allowed and clears the setting.
        if (new_value[0] != '\0' && !settings_is_dotted_ipv4(new_value)) {
          cgi_page_message = kInvalidIp;
          continue;
        }
        if (new_value[0] == '\0' && std::strcmp(old_value, "0.0.0.0") == 0) continue;
      }
      changes += set_param(p, new_value);
      changed = true;
      if (p == PARAM_SERVER) server_changed = true;
      if (p == PARAM_ACCESS_LEVEL || p == PARAM_ACCESS_TVX) access_changed = true;
    }
    // The certificate lock belongs to the former server and could keep the new one out. This runs
    // after the loop so that it overrides a "Corrano Only" sent in the same form, and before
    // param_change_end so that the reset is written, or dropped, along with the address.
    if (server_changed) {
      (void)hq_server_unlock_cert();
      ++changes;
      (void)set_iparam(PARAM_SAVE_OK, 1);
    }
    if (param_change_end() < 0) {
      // Nothing of it is in force now, so there is nothing to report to the
      // central server or the main loop either.
      cgi_page_message = kSaveFailed;
      return SAVE_ITEMS_NOT_WRITTEN;
    }
    // Logs a subject once per request; cgi_config_save clears the mark. A cmenu of "Setup" gives
    // "Setup > General".
    if (g_logged_subject != subject) {
      g_logged_subject = subject;
      const char* cmenu = CGI_var_getvalue("cmenu", variables);
      char text[128];
      if (cmenu != nullptr && cmenu[0] != '\0') {
        std::snprintf(text, sizeof text, "%s > %s", cmenu, "General");
      } else {
        std::snprintf(text, sizeof text, "%s", "General");
      }
      CGI_save_event_log(text);
    }
    CGI_hb_confmark();
    // Sent only after the values are written, so the main loop does not act on a change that was
    // taken back.
    if (access_changed) (void)KelvoV2Notify(22);
  }
  *did_save = changed ? -1 : 0;
  return 1;
}

namespace {

// What the request asked of the settings and what came of it. It is made
// before the page opens (cgi_config_save), so that the page's status can tell
// a save that could not be written, and cgi_config writes the page from it.
enum class Outcome { kShowStored, kShowSubmitted, kReload, kNotWritten };
struct ConfigRequest {
  // Together with the pointer below it tells whether the record belongs to the request at hand;
  // the pointer alone would not do, since a later request may lie at the same address.
  bool made = false;
  CgiVariable* variables = nullptr;  // the request it was made for
  Outcome outcome = Outcome::kShowStored;
  int did_save = 0;
  int save_enabled = 0;               // kShowSubmitted: Save starts enabled
  CgiVariable* reconnect = nullptr;   // kReload: the button pressed to reconnect
};
ConfigRequest g_done;

// The message a save carried into the reload: "badip", or "long" and the
// parameter id of the refused value.
void take_reload_message(CgiVariable* variables) {
  // Taken only from the query, where the reload script puts it.
  const char* m = CGI_var_getvalue_from("msg", variables, CGI_SRC_QUERY);
  if (m == nullptr) return;
  if (std::strcmp(m, "badip") == 0) cgi_page_message = kInvalidIp;
  // The digit is required so that a bare "long" is ignored and not read as parameter 0; "long12"
  // rebuilds the message of parameter 12.
  if (std::strncmp(m, "long", 4) == 0 && m[4] >= '0' && m[4] <= '9') {
    cgi_page_message = too_long_message(std::atoi(m + 4));
  }
}

}  // namespace

// Returns the HTTP status, so it has to run before any of the page is sent. A refresh is decided
// first, then a save, and a reconnect last, so that it uses the settings just saved.
int cgi_config_save(CgiVariable* variables) {
  g_done = ConfigRequest{};
  g_done.made = true;
  g_done.variables = variables;
  g_done.did_save = number_of(CGI_var_getvalue("didSave", variables));
  g_logged_subject = 0;
  take_reload_message(variables);

  CgiVariable* reconnect_var = CGI_var_get_from("hqreconnect", variables, CGI_SRC_BODY | CGI_NONCE_BODY);
  const char* refresh = CGI_var_getvalue_from("refreshform", variables, CGI_SRC_BODY);
  // Tested before the save, so refreshing the status keeps the typed values without storing them.
  // No page nonce is asked for here because this path changes nothing.
  if (refresh != nullptr && refresh[0] >= '1') {
    g_done.outcome = Outcome::kShowSubmitted;
    g_done.save_enabled = refresh[0] != '2' ? 1 : 0;
    return 200;
  }
  CgiVariable* save_var = CGI_var_get_from("saveitems", variables, CGI_SRC_BODY | CGI_NONCE_BODY);
  if (reconnect_var == nullptr && save_var == nullptr) return 200;
  if (CGI_var_getvalue0("noChanges", variables) == nullptr) {
    const int saved = save_items(variables, &g_done.did_save);
    // Without a subject the form is shown from the store, and a requested reconnect is not carried
    // out either.
    if (saved == 0) return 200;
    if (saved == SAVE_ITEMS_NOT_WRITTEN) {
      // The form comes back with what was typed, to be saved again; no
      // reconnect, since the settings it was to bring in are not in force.
      g_done.outcome = Outcome::kNotWritten;
      return 500;
    }
  }
  if (reconnect_var != nullptr) {
    // Cleared before the signal, so the reconnect does not start from remembered lookups.
    hq_dns_reset_cache();
    (void)KelvoV2Notify(21);
  }
  g_done.outcome = Outcome::kReload;
  g_done.reconnect = reconnect_var;
  return 200;
}

void cgi_config(CgiVariable* variables) {
  // Does the saving step itself when the caller has not, or when the record was left by another
  // request. Otherwise the save is not run twice.
  if (!g_done.made || g_done.variables != variables) (void)cgi_config_save(variables);
  // Copied and cleared before anything is written, so one record serves one page only.
  const ConfigRequest done = g_done;
  g_done = ConfigRequest{};
  const int subject = number_of(CGI_var_getvalue("subject", variables));
  const char* title = CGI_var_getvalue("title", variables);
  g_request = variables;
  // Clears g_request on every way out, including the early returns below, so no later form follows
  // a pointer to a finished request.
  struct Forget {
    ~Forget() { g_request = nullptr; }
  } forget;

  switch (done.outcome) {
    case Outcome::kShowStored:
      // The null draws the fields from the store, while g_request still supplies the assistant
      // step and the Back target.
      show_subject(nullptr, subject, title, done.did_save, 0, 0);
      return;
    case Outcome::kShowSubmitted:
      show_subject(variables, subject, title, done.did_save, 0, done.save_enabled);
      return;
    case Outcome::kNotWritten:
      // Save starts enabled so that the typed values can be sent again without another edit.
      show_subject(variables, subject, title, 0, 0, 1);
      return;
    case Outcome::kReload:
      break;
  }
  // A reconnect waits 5000 ms before the reload instead of 1000, and drops the didSave mark, since
  // the hint to press Reconnect no longer applies.
  const bool reconnecting = done.reconnect != nullptr;
  if (reconnecting) {
    char label[256];
    std::snprintf(label, sizeof label, "%s", done.reconnect->value != nullptr ? done.reconnect->value : "");
    out("<center><img src=\"/progress.gif\"><p>");
    (void)XML_escape_print(label);
    // Completes the label of the pressed button: "Reconnect" becomes "Reconnecting. Please
    // wait...".
    out("ing. Please wait...</center>");
  }
  // A piece of script that is joined to the address, such as +'&msg=long12'. The script strips
  // earlier didSave and msg marks first, so they do not pile up over several saves.
  char message_mark[32] = "";
  if (cgi_page_message == kInvalidIp) {
    std::snprintf(message_mark, sizeof message_mark, "+'&msg=badip'");
  } else if (cgi_page_message != nullptr && cgi_page_message == g_too_long) {
    // The refused item: the one whose message was made last.
    std::snprintf(message_mark, sizeof message_mark, "+'&msg=long%d'", g_too_long_id);
  }
  (void)web_server_printf(
      "<script>reloadContent(%d,window.location.href.replace(/&(didSave=1|msg=[a-z0-9]*)/g,'')%s%s);</script>",
      reconnecting ? 5000 : 1000, (!reconnecting && done.did_save != 0) ? "+'&didSave=1'" : "", message_mark);
}
