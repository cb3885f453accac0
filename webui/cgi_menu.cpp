// The menu frames and the setup assistant's page (see cgi_menu.h). Every
// label, target and description comes from the menu tree below; values of
// the configuration that the pages show are escaped where they are written.
#include "webui/cgi_menu.h"

#include <cstdio>
#include <cstring>

#include "core/store/confmark.h"
#include "core/store/params.h"
#include "webui/cgi_html.h"
#include "webui/cgi_nonce.h"
#include "webui/cgi_page.h"
#include "webui/cgi_vars.h"
#include "webui/cgi_wizard.h"
#include "webui/response.h"
#include "webui/xml_escape_print.h"

namespace {

// Each item list ends with a null label, which the loops over it rely on. A negative kind makes
// the target a page of its own under /cgi-bin/cgi_; any other kind is the subject number of a
// cgi_config link, with the target as its help reference. Items of kind 0 are left out of the
// submenu and of the info page.
const MenuItem kSetupItems[] = {
    {"Setup", MENU_SETUP, MENU_PAGE_ROUTE, "menu?info=Browser&HELP=CONTENTS", ""},
    {nullptr, 0, 0, nullptr, nullptr},
};

const MenuItem kCorranoItems[] = {
    {"General", MENU_SEPARATOR_BEFORE | MENU_HELP_TITLE, 1, "corrano.general&hqparms=1~Corrano Settings",
     "Corrano Connection related parameters."},
    {"Agents", MENU_SEPARATOR_BEFORE, MENU_PAGE_ROUTE, "hqplug", "Management of Corrano Agents."},
    {"Device Relays", MENU_SEPARATOR_BEFORE, MENU_PAGE_ROUTE, "hqrelay?type=device",
     "Management of Corrano Device Relays."},
    {"Server Relays", MENU_SEPARATOR_BEFORE, MENU_PAGE_ROUTE, "hqrelay?type=server",
     "Management of Corrano Server Relays."},
    {"Status", MENU_SEPARATOR_BEFORE, MENU_PAGE_ROUTE, "status?status=HQ",
     "View status for Device Relays, Server Relays, and Web Proxy Relay."},
    {nullptr, 0, 0, nullptr, nullptr},
};

const MenuItem kStatusItems[] = {
    {"System", MENU_SEPARATOR_BEFORE, MENU_PAGE_ROUTE, "status?status=System",
     "View information about the appliance, including current firmware version and time."},
    {"Corrano", MENU_SEPARATOR_BEFORE, MENU_PAGE_ROUTE, "status?status=HQ", "View Corrano status."},
    {nullptr, 0, 0, nullptr, nullptr},
};

// Descriptions are sent to the info page unescaped, so they may hold markup such as the line
// breaks here, and any literal '<' or '&' has to be written as a character reference.
const MenuItem kLogItems[] = {
    {"View", MENU_SEPARATOR_BEFORE, MENU_PAGE_ROUTE, "log?log=sys",
     "The view of the system log will start at the bottom of the file, where the newest entries are.<br>"
     "Refresh by pressing View again (2nd level menu) or by using Refresh on your browser."},
    {"Debug", MENU_SEPARATOR_BEFORE, MENU_PAGE_ROUTE, "log?log=debug",
     "The view of the debug log will start at the bottom of the file, where the newest entries are.<br>"
     "Refresh by pressing Debug again (2nd level menu) or by using Refresh on your browser."},
    {"Chat", MENU_SEPARATOR_BEFORE, MENU_PAGE_ROUTE, "chat?op=open",
     "Chat / Scratchpad function with persistent storage, so it can be used for site-specific "
     "documentation and information."},
    {nullptr, 0, 0, nullptr, nullptr},
};

// For fixed text: no format is applied, so a percent sign stands single here, while the
// web_server_printf texts double it.
void out(const char* text) { web_server_send_chunk(text, -1); }

// The page name of the menu links: "arg_0" behind its last '/'.
const char* page_name(CgiVariable* variables) {
  // A value such as "x/menu" gives "menu". The result can point into the request's variable, so it
  // is fetched anew for each request.
  const char* arg = CGI_var_getvalue_from("arg_0", variables, CGI_SRC_INTERNAL);
  if (arg == nullptr) return "menu";
  const char* slash = std::strrchr(arg, '/');
  return slash != nullptr ? slash + 1 : arg;
}

// Set at the start of cgi_menu_xmain, before any page is written; the top menu's submenu links and
// the submenu's Info link are built from it.
const char* g_page = "menu";

// Exact, case-sensitive match on the top-level labels. An entry found may still have no items, as
// HELP does, so callers test for both.
const MenuEntry* find_entry(const char* label) {
  for (const MenuEntry* e = menu_tree; e->label != nullptr; ++e) {
    if (std::strcmp(e->label, label) == 0) return e;
  }
  return nullptr;
}

// Opens the table, row, cell and centring that end_menu_table closes again. It writes body
// content, so CGI_Header has to come first.
void start_menu_table(const char* css_class, int height) {
  (void)web_server_printf("<table class=\"%s\" cellpadding=\"0\" cellspacing=\"0\" width=\"100%%\" "
                          "height=\"%d\" border=\"0\" align=\"center\"><tr><td class=\"nowrap\"><nobr><center>",
                          css_class, height);
}

// Also ends the page through CGI_Footer, so nothing may be written after it.
void end_menu_table() {
  out("</center></nobr></td></tr></table>");
  CGI_Footer();
}

// The chat alert of the top frame: polls the chat store's size, slides the
// alert in when it changed while the chat page is not open, and reloads the
// whole UI when the answer is not a number (the nonce of a restarted
// appliance no longer matches). A failed poll is tried again later.
constexpr const char* kChatPoller =
    "<script>"
    "var last_chat_len=-1,chat_alert_top=-60,chat_alert_timer=null;"
    "function slide_chat(show){"
    "var d=document.getElementById('chat-alert');if(!d)return;"
    "if(chat_alert_timer)clearInterval(chat_alert_timer);"
    "chat_alert_timer=setInterval(function(){"
    "chat_alert_top+=show?1:-1;"
    "if(show?chat_alert_top>=4:chat_alert_top<=-60){chat_alert_top=show?4:-60;clearInterval(chat_alert_timer);"
    "chat_alert_timer=null;}"
    "d.style.top=chat_alert_top+'px';},10);}"
    "function show_chat_window(){slide_chat(false);replaceSubMenu('cgi_menu','Log');"
    "activateContent('/cgi-bin/cgi_chat?op=open');}"
    "function chat_window_open(){try{return !!top.frames['content'].chat_window_open;}catch(e){return false;}}"
    "function poll_chat_status(){loadUrl('/cgi-bin/cgi_chat?poll='+last_chat_len,poll_chat_response);}"
    "function poll_chat_response(data){"
    "if(reboot_initiated)return;"
    "if(data!=null&&!/^\\s*-?[0-9]+\\s*$/.test(data)){setTimeout(function(){top.location.reload(true);},500);"
    "return;}"
    "if(data!=null){var n=parseInt(data,10);"
    "if(last_chat_len>=0&&n!=last_chat_len&&n>0&&!chat_window_open())slide_chat(true);"
    "last_chat_len=Math.abs(n);}"
    "setTimeout(poll_chat_status,10050);}"
    "setTimeout(poll_chat_status,3050);"
    "</script>";

// Only a type of 1 to 15 lower-case letters or digits goes into the page.
bool logo_type_shown(const char* type) {
  if (type == nullptr) return false;
  std::size_t n = 0;
  for (; type[n] != '\0'; ++n) {
    const char c = type[n];
    // The length test comes first: a text of 15 characters passes, and a sixteenth, at index 15,
    // ends the scan at once however long the rest is.
    if (n >= 15 || !((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'))) return false;
  }
  return n > 0;
}

// Builds its whole answer by hand instead of using CGI_Header and CGI_Footer, so it must send the
// header line, finish the header and only then write the document.
void show_logo(const char* which) {
  out("Content-Type: text/html\r\n");
  web_server_header_done(200);
  out("<!DOCTYPE html><html><head>");
  CGI_script_file("jslib.js");
  (void)web_server_printf("<script>nonce=\"%s\";</script>", CGI_nonce());
  out("<link rel=\"stylesheet\" type=\"text/css\" href=\"/t159/style.css\" /></head>");
  // "b" and "w" are plain filler strips with the left and the right end piece. Any other value
  // gives the full logo bar with its click target, the chat alert and the optional extra logo.
  if (std::strcmp(which, "b") == 0) {
    out("<body class=\"toplogo\"><table width=\"100%\" cellspacing=\"0\" cellpadding=\"0\" border=\"0\">"
        "<tr height=\"52\"><td width=\"16\"><img src=\"/t159/topleft.png\" width=\"16\" height=\"52\" "
        "border=\"0\"></td><td style=\"background-image:url('/t159/toplfill.png'); "
        "background-repeat:repeat-x;\">&nbsp;</td></tr></table>");
  } else if (std::strcmp(which, "w") == 0) {
    out("<body class=\"toplogo\"><table width=\"100%\" cellspacing=\"0\" cellpadding=\"0\" border=\"0\">"
        "<tr height=\"52\"><td style=\"background-image:url('/t159/toprfill.png'); "
        "background-repeat:repeat-x;\">&nbsp;</td><td width=\"16\"><img src=\"/t159/topright.png\" "
        "width=\"16\" height=\"52\" border=\"0\"></td></tr></table>");
  } else {
    (void)web_server_printf(
        "<body class=\"toplogo\" topmargin=\"0\" leftmargin=\"0\" marginheight=\"0\" marginleft=\"0\"%s>"
        "<input type=\"image\" src=\"/t159/%s.%s\" title=\"Go to front page\" width=\"771\" height=\"52\" "
        "border=\"0\" onClick=\"top.location.%s;\">",
        "", "model", "png", "reload(true)");
    // Starts at top -60px, out of sight, which matches the script's initial chat_alert_top; the
    // script moves it between -60 and 4. Changing one value means changing the other.
    out("<div id=\"chat-alert\" style=\"visibility:visible; position:absolute; top:-60px; left:375px;"
        "z-index:4;\"><button type=\"button\" style=\"background-color: red; color: white; "
        "font: bold 20px sans-serif; margin: 4px;\" onClick=\"show_chat_window();\">&nbsp;Chat ready&nbsp;"
        "</button></div>");
    // The first poll comes after 3050 ms and each next one 10050 ms after an answer. The first
    // answer is only recorded, since last_chat_len starts at -1. If 120 is then followed by 150,
    // the alert slides in, but -150 only records the size 150 without an alert.
    out(kChatPoller);
    // Filled in by the type lookup and added to the image address as "ts", so that a changed stamp
    // gives a new address and the browser does not show its cached picture.
    unsigned long stamp = 0;
    if (logo_type_shown(CGI_get_logo_file_type(&stamp))) {
      (void)web_server_printf("<div id=\"oem-logo\" style=\"visibility:visible; position:absolute; top:0; "
                              "right:0; z-index:3;\"><img src=\"/t159%s?ts=%lu\" border=\"0\"></div>",
                              CGI_logo_filename(), stamp);
    }
  }
  out("</body></html>");
}

}  // namespace

// Entries appear in this order, and a null label ends the tree. The top menu treats them in three
// ways: an entry flagged MENU_SETUP links straight to its first item, one without items opens the
// help window, and the others open their submenu.
const MenuEntry menu_tree[] = {
    {"SETUP", MENU_SETUP | MENU_SEPARATOR_AFTER, kSetupItems},
    {"Corrano", 0, kCorranoItems},
    {"Status", 0, kStatusItems},
    {"Log", 0, kLogItems},
    {"HELP", MENU_SEPARATOR_BEFORE, nullptr},
    {nullptr, 0, nullptr},
};

// Searches the items only, not the top-level entries: "Status" finds the item under Corrano, and
// "Log" finds nothing. The first match in tree order is returned, and lists that are null are
// passed over.
const MenuItem* menu_find_item(const char* label) {
  for (const MenuEntry* e = menu_tree; e->label != nullptr; ++e) {
    for (const MenuItem* i = e->items; i != nullptr && i->label != nullptr; ++i) {
      if (std::strcmp(i->label, label) == 0) return i;
    }
  }
  return nullptr;
}

// Turns blanks into %20 for use in a link and copies every other character unchanged; null gives
// an empty text. The result sits in one static buffer that the next call overwrites, so it must be
// written out before another call is made.
const char* html_escape(const char* text) {
  static char buffer[256];
  std::size_t n = 0;
  for (const char* p = text; p != nullptr && *p != '\0'; ++p) {
    const bool blank = *p == ' ';
    // Keeps one byte for the NUL and stops before a %20 that would not fit whole, so an escape is
    // never cut in half.
    if (n + (blank ? 3 : 1) >= sizeof buffer) break;
    if (blank) {
      std::memcpy(buffer + n, "%20", 3);
      n += 3;
    } else {
      buffer[n++] = *p;
    }
  }
  buffer[n] = '\0';
  return buffer;
}

// Writes one link in pieces: the opening tag, the script call around the address, then the text
// and the end tag. With a css_class it is an anchor, without one a button, and the end tag is
// picked by the same test. The text goes out as given, so a caller must pass it ready for HTML.
void print_item_link_0(const MenuItem* item, const char* text, const char* menu, int step,
                       const char* css_class) {
  if (css_class != nullptr) {
    (void)web_server_printf("<a class=\"%s\" href=", css_class);
  } else {
    out("<button type=\"button\" class=\"wizard\" onClick=");
  }
  out("\"javascript:activateContent('");
  bool has_query;
  // A page target is appended directly: "log?log=sys" becomes /cgi-bin/cgi_log?log=sys.
  if (item->kind < 0) {
    (void)web_server_printf("/cgi-bin/cgi_%s", item->target);
    has_query = std::strchr(item->target, '?') != nullptr;
  } else {
    char help[128];
    char title[128];
    // With MENU_HELP_TITLE the target holds two parts around a '~'.
    // "corrano.general&hqparms=1~Corrano Settings" gives the help text "corrano.general&hqparms=1"
    // and the title "Corrano Settings". Help is written unescaped, so its "&hqparms=1" becomes a
    // parameter of its own in the address. Without the flag or the '~', the whole target is the
    // help text and the label is the title.
    const char* tilde = (item->flags & MENU_HELP_TITLE) != 0 ? std::strchr(item->target, '~') : nullptr;
    if (tilde != nullptr) {
      std::snprintf(help, sizeof help, "%.*s", static_cast<int>(tilde - item->target), item->target);
      std::snprintf(title, sizeof title, "%s", tilde + 1);
    } else {
      std::snprintf(help, sizeof help, "%s", item->target);
      std::snprintf(title, sizeof title, "%s", item->label);
    }
    (void)web_server_printf("/cgi-bin/cgi_config?subject=%d&title=%s", item->kind, html_escape(title));
    // The menu and the item's label go out in two separate calls because html_escape returns the
    // same buffer each time.
    if (menu != nullptr) {
      (void)web_server_printf("&cmenu=%s", html_escape(menu));
      (void)web_server_printf("&csubj=%s", html_escape(item->label));
    }
    if (help[0] != '\0') (void)web_server_printf("&HELP=%s", help);
    has_query = true;
  }
  // The separator depends on whether the address already has a query: step 3 adds "?wzstep=3" to
  // "hqplug" but "&wzstep=3" to "status?status=HQ". A step of 0 or less adds nothing, and
  // print_item_link passes -1 for that.
  if (step > 0) (void)web_server_printf("%cwzstep=%d", has_query ? '&' : '?', step);
  const bool setup = (item->flags & MENU_SETUP) != 0;
  (void)web_server_printf("')\">%s%s%s</%s>", setup ? "&nbsp;" : "", text, setup ? "&nbsp;" : "",
                          css_class != nullptr ? "a" : "button");
}

void print_item_link(const MenuItem* item, const char* text, const char* menu) {
  print_item_link_0(item, text, menu, -1, (item->flags & MENU_SETUP) != 0 ? "setup" : "submenu");
}

void show_topmenu() {
  CGI_Header(CGI_PAGE_TOPMENU | CGI_HDR_NO_TITLE);
  // Defines the variable that the HELP link's script reads when it is clicked.
  out("<script>var helpsection = '';</script>");
  start_menu_table("topmenu", 20);
  unsigned previous = 0;
  for (const MenuEntry* e = menu_tree; e->label != nullptr; ++e) {
    // One bullet is drawn even when both neighbours ask for it. The tree gives a bullet after
    // SETUP and one before HELP, and none between Corrano, Status and Log.
    if ((e->flags & MENU_SEPARATOR_BEFORE) != 0 || (previous & MENU_SEPARATOR_AFTER) != 0) {
      out("&nbsp;&bull;&nbsp;");
    }
    previous = e->flags;
    // Tested before the case without items, and only taken when a first item exists, because the
    // link is built from that item under the entry's own label.
    if ((e->flags & MENU_SETUP) != 0 && e->items != nullptr && e->items[0].label != nullptr) {
      print_item_link(&e->items[0], e->label, nullptr);
    } else if (e->items == nullptr) {
      (void)web_server_printf("<a class=\"%s\" href=\"javascript:", "help");
      out("helpWindow('t159',helpsection)");
      (void)web_server_printf("\">&nbsp;%s&nbsp;</a>", e->label);
    } else {
      (void)web_server_printf("<a class=\"%s\" href=\"javascript:", "topmenu");
      (void)web_server_printf("activateSubMenu('%s','%s')", g_page, html_escape(e->label));
      (void)web_server_printf("\">&nbsp;%s&nbsp;</a>", e->label);
    }
  }
  end_menu_table();
}

void show_submenu(const char* name) {
  CGI_Header(CGI_PAGE_SUBMENU | CGI_HDR_NO_TITLE);
  start_menu_table("submenu", 16);
  // "About" is not in the tree; it is a fixed submenu with a single help link, so it skips the
  // lookup.
  const MenuEntry* entry = std::strcmp(name, "About") == 0 ? nullptr : find_entry(name);
  if (std::strcmp(name, "About") == 0) {
    out("<a class=\"submenu\" href=\"javascript:helpWindow('t159','#about');\">&nbsp;About&nbsp;</a>");
  } else if (entry == nullptr || entry->items == nullptr) {
    // The requested name is not repeated in the answer; only labels from the tree are written.
    out("Unknown menu");
  } else {
    (void)web_server_printf("<a class=\"submenu\" href=\"javascript:activateContent('/cgi-bin/%s?info=%s')\">",
                            g_page, html_escape(entry->label));
    (void)web_server_printf("%s Info</a>", entry->label);
    unsigned previous = 0;
    for (const MenuItem* i = entry->items; i->label != nullptr; ++i) {
      // Skipped before previous is updated, so a hidden item has no influence on the separators
      // around it.
      if (i->kind == 0) continue;
      const bool bullet = (i->flags & MENU_SEPARATOR_BEFORE) != 0 || (previous & MENU_SEPARATOR_AFTER) != 0;
      out(bullet ? "&nbsp;&nbsp;&bull;&nbsp;&nbsp;" : "&nbsp;&nbsp;&nbsp;");
      previous = i->flags;
      print_item_link(i, i->label, entry->label);
    }
  }
  end_menu_table();
}

void show_info(const char* name) {
  const MenuEntry* entry = find_entry(name);
  // Decided before any output, since the unknown case uses a different page type in its CGI_Header
  // call.
  if (entry == nullptr || entry->items == nullptr) {
    CGI_Header(CGI_PAGE_TEXT);
    out("unknown");
    CGI_Footer();
    return;
  }
  CGI_Header(CGI_PAGE_INFO | CGI_HDR_WATERMARK);
  for (const MenuItem* i = entry->items; i->label != nullptr; ++i) {
    if (i->description == nullptr || i->description[0] == '\0' || i->kind == 0) continue;
    const char* description = i->description;
    // A leading '_' is a marker and is not shown: it drops the rule above the item, so the item
    // joins the one before it.
    if (description[0] == '_') {
      ++description;
    } else {
      out("<hr>");
    }
    print_item_link(i, i->label, entry->label);
    out(":\n");
    out(description);
  }
  out("<hr>");
  CGI_Footer();
}

void show_browser_info(CgiVariable* variables) {
  // The script text handed over here switches the cgi_menu frame to the About submenu to go with
  // the assistant's page.
  CGI_Header(CGI_PAGE_INFO | CGI_HDR_WATERMARK | CGI_HDR_ONLOAD | CGI_HDR_HIDE_LOADING,
             "replaceSubMenu('cgi_menu','About')", "Collecting system information");
  out("<h5>");
  (void)XML_escape_print(get_param(PARAM_MODEL));
  out(" - Setup Assistant</h5>");
  // Writes the body of the page, so it has to stay between the header and the footer.
  brevant_wizard(variables);
  CGI_Footer();
}

// Picks one page by the first thing present: a submenu name, "info", "logo", the bare "About"
// query, and otherwise the top menu. Later ones are ignored once an earlier one is found. g_page
// is set first because the menus build their links from it.
void cgi_menu_xmain(CgiVariable* variables) {
  g_page = page_name(variables);
  // The internal argument takes precedence; the "menu" variable is read only when it is missing.
  const char* name = CGI_var_getvalue_from("arg_1", variables, CGI_SRC_INTERNAL);
  if (name == nullptr) name = CGI_var_getvalue("menu", variables);
  if (name != nullptr) {
    show_submenu(name);
    return;
  }
  const char* info = CGI_var_getvalue("info", variables);
  if (info != nullptr) {
    // "Browser" is no label in the tree but the name the SETUP link uses for the assistant's page;
    // other names are looked up as menu entries.
    if (std::strcmp(info, "Browser") == 0) {
      show_browser_info(variables);
    } else {
      show_info(info);
    }
    return;
  }
  const char* logo = CGI_var_getvalue("logo", variables);
  if (logo != nullptr) {
    show_logo(logo);
    return;
  }
  // The frame set opens the submenu frame with the bare query "About", which
  // names no variable: it shows the About submenu at once rather than a
  // second top menu until the assistant's page replaces it.
  const char* uri = CGI_var_getvalue_from("URI", variables, CGI_SRC_HEADER);
  const char* query = uri != nullptr ? std::strchr(uri, '?') : nullptr;
  // The whole query must be exactly "About"; with anything added the request goes on to the top
  // menu.
  if (query != nullptr && std::strcmp(query + 1, "About") == 0) {
    show_submenu("About");
    return;
  }
  show_topmenu();
}
