// The setup assistant (see cgi_wizard.h): the help box and the overview. Both
// follow the link's state as the page sees it now; no name is looked up here.
#include "webui/cgi_wizard.h"

#include <algorithm>
#include <cstdarg>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "core/approval.h"
#include "core/store/params.h"
#include "core/status.h"
#include "link/acm_connect.h"
#include "link/cert_lock.h"
#include "agents/agents.h"
#include "webui/cgi_chat.h"
#include "webui/cgi_menu.h"
#include "webui/cgi_page.h"
#include "webui/cgi_vars.h"
#include "webui/response.h"
#include "webui/test_hooks.h"
#include "webui/xml_escape_print.h"

// Writes the setup assistant as HTML sent piece by piece: a help box for a single settings page,
// and an overview table with rows for the link, the agents and the chat. Both read the link's
// state through read_state and turn it into texts. A table row takes two calls in fixed order:
// bv_wizard_item opens it and leaves a cell open, which bv_wizard_link fills and closes. The step
// given to a row's link selects the help text in step_text. wizard_step holds the step of the
// current request, and bv_show_wizard_help sets it anew on each call.
int wizard_step = 0;

namespace {

// None means that brevant_wizard asks agent_get_status itself.
WizardAgentStatus g_agent_status = nullptr;

// Sends the text without escaping, so it is meant for fixed markup; labels, values and messages go
// through XML_escape_print.
void out(const char* text) { web_server_send_chunk(text, -1); }

// What the assistant reads of the configuration and the link, once per page.
struct WizardState {
  // Needs both the server and the domain; one of them alone counts as not configured.
  bool configured;
  int level;  // effective access level
  bool connected;
  // Holds only together with connected, so attached without connected cannot occur.
  bool attached;
  ServerStatusInfo info;
};

WizardState read_state() {
  WizardState w{};
  w.configured = get_param(PARAM_SERVER)[0] != '\0' && get_param(PARAM_DOMAIN)[0] != '\0';
  w.level = kelvo_access_level(nullptr, nullptr);
  const int state = get_hq_status(&w.info);
  // A positive status is not enough: the first flag must be '+' as well. The flags are looked at
  // only after a positive status.
  w.connected = state > 0 && w.info.flags[0] == '+';
  // Any third flag other than '-' counts as attached.
  w.attached = w.connected && w.info.flags[2] != '-';
  return w;
}

// Gives a fixed text, so the caller has nothing to free. The two agent steps ignore the link's
// state; an unknown step gives an empty text.
const char* step_text(int step) {
  const WizardState w = read_state();
  const bool configured = w.configured;
  const bool connected = w.connected;
  const bool attached = w.attached;
  switch (step) {
    case WIZARD_AGENTS:
      return "You can configure an agent to monitor a device connected to the Brevant Serial port<br>"
             "and TCP/IP enabled devices located on either the DEV network or Uplink network of the "
             "Brevant.<p>Click [New], and give the Agent a name (this name will be what the Tessen user "
             "will see),<br>and select a suitable device type (first vendor, then model). Then click on "
             "<img src=\"/properties.gif\" align=\"middle\"> to specify<br>the device address and other "
             "relevant parameters.<p>The Brevant will instantly try to connect to the device, and if "
             "successful the Agent will<br>go IDLE and appear on the Corrano and any Tessen that have "
             "been granted access to the<br>domain of the Brevant.<p>If not successful, the Agent will "
             "report an error, and the agent will not be registered on<br>the Corrano and subsequently "
             "not on Tessens either.";
    case WIZARD_AGENT_PARAMETERS:
      return "When you configure an agent to monitor a TCP/IP enabled device located on either the DEV "
             "network<br>or Uplink network of the Brevant, you must specify the device IP address below."
             "<p>Click [Save] and then [Back] to make the Brevant instantly try to connect to the device."
             "<p>If not successful, the Agent will report an error, and the agent will not be registered "
             "on<br>the Corrano and subsequently not on Tessens either.";
    // These steps name the trouble seen when the link was written. It may be gone or have changed
    // since, so the text is chosen from the present state below.
    case WIZARD_ACCESS_DISABLED:
    case WIZARD_NOT_CONFIGURED:
    case WIZARD_NOT_CONNECTED:
    case WIZARD_NOT_ATTACHED:
      break;
    default:
      return "";
  }
  // One chain, entered at the step's place.
  if (step == WIZARD_ACCESS_DISABLED && w.level == 0) {
    return "Remote management is disabled by operator.";
  }
  if (step <= WIZARD_NOT_CONFIGURED || step == WIZARD_ACCESS_DISABLED) {
    // A step for disabled access also gets here once access is allowed again, and goes on through
    // the remaining tests.
    if (!configured) {
      return "You should have received information about the Corrano IP address and<br>Corrano Domain "
             "Token to enter here.<p>Note: Use the [Connect] button after saving the settings.<p>You can "
             "continue to configure the Brevant without these settings, but<br>the Brevant will not be "
             "fully operational until it can connect to a Corrano.";
    }
  }
  // The step for a missing attachment skips this test. As attached implies connected, it shows the
  // attachment text even if the connection has dropped meanwhile.
  if (step != WIZARD_NOT_ATTACHED && !connected) {
    return "The Brevant has not been able to connect to the Corrano as expected.<p>Check the following:"
           "<ol><li>Ensure that the Corrano address is entered correctly.</li><li>Ensure that the "
           "Brevant's connection attempt is not blocked.<br>If this is the final location that the "
           "Brevant is supposed to be placed,<br>you should check with the IT department that the company "
           "firewall allows an<br>outgoing connection on port 443.</li><li>If the connection to the "
           "Internet goes through a web proxy, you may need<br>to specify additional proxy settings "
           "provided by the IT departement.</li></ol>Note: Use the [Connect] button after saving any "
           "changes.";
  }
  if (!attached) {
    return "The Brevant is able to connect to the Corrano, but has not been attached to a domain.<p>Check "
           "the following:<ol><li>The Corrano may be setup to require manual approval of new Brevants."
           "<br>Manual approval must be done by the Corrano administrator through the Corrano Console."
           "</li><li>If you are sure the Corrano is supposed to auto-approve new Brevants,<br>you should "
           "check that you have typed the Domain Token correctly.</li><li>If so, you may have been "
           "informed a Domain Token for a domain that does not exist<br>on the Corrano, or a domain which "
           "has been renamed.<br>Please contact your Corrano administrator for assistance.</li></ol>";
  }
  // Reached when no test applied, for example when the Brevant was approved after the overview had
  // offered the "Not attached" link.
  return "Corrano connection is operational.";
}

}  // namespace

// Puts another agent report in place for a test; passing none brings agent_get_status back.
void cgi_wizard_test_set_agent_status(WizardAgentStatus report) { g_agent_status = report; }

// Writes the heading, if a format is given, and the help box only when the request carries a step.
// A page can therefore call it every time and gets a plain heading outside the assistant.
void bv_show_wizard_help(CgiVariable* variables, int step, const char* save_name,
                         const char* heading_format, ...) {
  const char* wz = variables != nullptr ? CGI_var_getvalue("wzstep", variables) : nullptr;
  // A value that is not a number gives 0, the same as no "wzstep" at all.
  wizard_step = wz != nullptr ? std::atoi(wz) : 0;
  if (heading_format != nullptr) {
    char heading[1024];
    va_list args;
    va_start(args, heading_format);
    const int n = std::vsnprintf(heading, sizeof heading, heading_format, args);
    va_end(args);
    out("<h5>");
    // After a formatting failure the buffer's content is not reliable, so the heading stays empty.
    // A heading over 1023 characters is cut.
    if (n >= 0) (void)XML_escape_print(heading);
    if (wizard_step != 0) out(" - Setup Assistant");
    out("</h5>");
  }
  if (wizard_step == 0) return;
  out("<table align=\"center\"><tr align=\"left\"><td>");
  // A step given by the page goes before the one in the request; 0 leaves the choice to the
  // request.
  out(step_text(step != 0 ? step : wizard_step));
  out("</td></tr><tr align=\"right\"><td>"
      "<button type=\"button\" class=\"wizard\" onClick=\"javascript:helpWindow('t159',helpsection);"
      "return false;\">Help</button>&nbsp;&nbsp;&nbsp;"
      "<button type=\"button\" class=\"continue\" onClick=\"javascript:");
  // This lands inside the onClick text begun above, as a condition in front of activateContent. A
  // disabled save button skips the question, otherwise the user must confirm. The "return false"
  // behind the call runs in either case.
  if (save_name != nullptr) {
    (void)web_server_printf(
        "if (this.form.%s.disabled || confirm('Discard unsaved changes and continue setup?')) ",
        save_name);
  }
  out("activateContent('/cgi-bin/cgi_menu?info=Browser&continued=1');return false;\">"
      "Continue Setup &raquo;</button></td></tr></table><hr>");
}

// ===========================================================================
// The overview
// ===========================================================================

namespace {

// Formats into the buffer; an empty text when formatting fails.
void vformat(char* buffer, std::size_t size, const char* format, va_list args) {
  // Only a negative result empties the buffer; a text that is too long is kept, cut to size - 1
  // characters.
  if (std::vsnprintf(buffer, size, format, args) < 0) buffer[0] = '\0';
}

// The Corrano row's failure when the link is neither up nor refused for a
// reason of its own: the server's certificate, a server name the link could
// not find, or any other failure. No name is looked up here: the link's own
// last attempt says whether the name was found.
const char* connect_failure() {
  // Tested first, so a certificate problem is reported even when the name was not found either.
  if (hq_server_cert_invalid_p != 0) return "Bad server certificate";
  const char* host = get_param(PARAM_SERVER);
  // Runs to the end of a server given in digits and dots, which therefore never counts as an
  // unknown name; "srv2" stops at once at its 's' and does.
  while (*host != '\0' && ((*host >= '0' && *host <= '9') || *host == '.' || *host == ' ' || *host == '\t')) {
    ++host;
  }
  const bool named = *host != '\0' && *host != ' ' && *host != '\t';
  return named && hq_acm_server_unknown != 0 ? "Unknown hostname" : "Connection failed";
}

}  // namespace

// Opens a row of four columns: label, value, message and link. The last cell opened here stays
// open, so bv_wizard_link must follow to close the row.
void bv_wizard_item(const char* label, int number, const char* value_format, ...) {
  out("<tr><td align=\"right\">");
  (void)web_server_printf("<b>%d. ", number);
  (void)XML_escape_print(label);
  out(":</b>&nbsp;</td>");
  if (value_format == nullptr) {
    // Without a value format the open cell spans the value and message columns, and the caller may
    // write into it.
    out("<td colspan=\"2\" align=\"left\">&nbsp;");
    return;
  }
  char value[1024];
  va_list args;
  va_start(args, value_format);
  vformat(value, sizeof value, value_format, args);
  va_end(args);
  out("<td align=\"left\">");
  (void)XML_escape_print(value);
  out("</td><td align=\"left\">");
}

// Completes the row begun by bv_wizard_item. State 0 offers "Edit", any other state "Fix".
void bv_wizard_link(int state, int step, const MenuItem* item, const char* message_format, ...) {
  char message[1024] = "";
  if (message_format != nullptr) {
    va_list args;
    va_start(args, message_format);
    vformat(message, sizeof message, message_format, args);
    va_end(args);
  }
  if (message[0] != '\0') {
    // A leading '*' marks a message as bad even with state 0 and is not shown itself: "*late"
    // prints "late" in the bad style.
    const bool bad = state == 1 || message[0] == '*';
    (void)web_server_printf("&nbsp;<span class=\"%s\">", bad ? "wiz_bad" : "wiz_good");
    (void)XML_escape_print(message[0] == '*' ? message + 1 : message);
    out("</span>");
  }
  out("&nbsp;&nbsp;&nbsp;</td><td align=\"right\">");
  // Without a menu item the cell is still written, but empty, so the row keeps its columns.
  if (item != nullptr) {
    print_item_link_0(item, state == 0 ? "<span class=\"wiz_good\">Edit</span>"
                                       : "<span class=\"wiz_bad\"><b>Fix</b></span>",
                      nullptr, step, nullptr);
  }
  out("</td></tr>");
}

// Writes one numbered row for each subject. The tests run from the most basic trouble upwards, so
// a row names only the first thing to put right.
void brevant_wizard(CgiVariable* variables) {
  CGI_help_section(variables, nullptr);
  // Read once, so that all tests of the first row judge the same moment.
  const WizardState w = read_state();
  const char* server = get_param(PARAM_SERVER);
  out("<table border=\"0\" cellpadding=\"3\" align=\"center\"><tr><td colspan=\"4\"><hr></td></tr>");

  const MenuItem* general = menu_find_item("General");
  bv_wizard_item("Corrano", 1, "%s", server);
  if (!w.configured) {
    bv_wizard_link(1, WIZARD_NOT_CONFIGURED, general, "Not configured");
  } else if (w.level == 0) {
    bv_wizard_link(1, WIZARD_ACCESS_DISABLED, general, "Remote Access Disabled");
  } else if (w.connected && w.attached) {
    // Names the server only when the one reported by the link differs from the setting: with "a"
    // set and "b" reported the row says "Connected to b".
    if (std::strcmp(w.info.rest, server) != 0) {
      bv_wizard_link(0, WIZARD_CONNECTED, general, "Connected to %s", w.info.rest);
    } else {
      bv_wizard_link(0, WIZARD_CONNECTED, general, "Connected");
    }
  } else if (w.connected) {
    // The domain is passed as an argument, not as the format, so a '%' in it is printed and not
    // interpreted.
    bv_wizard_link(1, WIZARD_NOT_ATTACHED, general, "Not attached in domain %s", get_param(PARAM_DOMAIN));
  } else {
    bv_wizard_link(1, WIZARD_NOT_CONNECTED, general, "%s", connect_failure());
  }

  char agents[4096] = "B";
  const int n = (g_agent_status != nullptr ? g_agent_status : agent_get_status)(agents, 1,
                                                                              static_cast<int>(sizeof agents));
  if (n <= 0) {
    // Clears the initial "B", which would otherwise appear as the agents' value.
    agents[0] = '\0';
  } else {
    // The report's length may exceed the buffer, so the terminator goes to index 4095 at the
    // latest.
    agents[std::min<std::size_t>(static_cast<std::size_t>(n), sizeof agents - 1)] = '\0';
  }
  // The report is a summary, optionally followed by a tab and a trouble text: "3 agents\t1 failed"
  // shows "3 agents" as the value and "1 failed" as the message. Without a tab there is no
  // trouble.
  char* tab = std::strchr(agents, '\t');
  const char* trouble = "";
  if (tab != nullptr) {
    *tab = '\0';
    trouble = tab + 1;
  }
  const MenuItem* agent_item = menu_find_item("Agents");
  bv_wizard_item("Device Agents", 2, "%s", agents);
  // An empty summary alone is not taken as "no agents"; a trouble text, if present, is shown
  // instead.
  if (agents[0] == '\0' && trouble[0] == '\0') {
    bv_wizard_link(1, WIZARD_AGENTS, agent_item, "No agents defined");
  } else if (trouble[0] != '\0') {
    bv_wizard_link(1, WIZARD_AGENTS, agent_item, "%s", trouble);
  } else {
    // With no message the row shows just the summary and the "Edit" link.
    bv_wizard_link(0, WIZARD_AGENTS, agent_item, nullptr);
  }

  char chat[64];
  (void)cgi_chat_get_info(chat, sizeof chat);
  bv_wizard_item("Chat / Scratchpad", 3, "%s", chat[0] != '\0' ? chat : "Empty");
  // The state is 0 whatever the chat holds, since an empty scratchpad is nothing to fix.
  bv_wizard_link(0, WIZARD_CONNECTED, menu_find_item("Chat"), nullptr);

  out("<tr><td colspan=\"4\"><hr></td></tr><tr><td colspan=\"4\" align=\"center\"><b>You can open the Setup "
      "Assistant at any time by clicking on</b> <span class=\"setup topmenu\">&nbsp;SETUP&nbsp;</span> <b>in "
      "the top menu.</b></td></tr><tr><td colspan=\"4\" align=\"center\"><p><b>Note: If you click on</b> "
      "<span class=\"help topmenu\">&nbsp;HELP&nbsp;</span> <b>it shows specific help for the current "
      "configuration page.</b><br>&nbsp;&nbsp;&nbsp;&nbsp;&nbsp;&nbsp;<i>Please consult the online help as "
      "your first step in solving setup problems.</i></td></tr></table>");
}
