// The setup assistant's help box (see cgi_wizard.h). The step texts follow
// the link's state as the page sees it now; no name is looked up here.
#include "webui/cgi_wizard.h"

#include <cstdarg>
#include <cstdio>
#include <cstdlib>

#include "core/approval.h"
#include "core/params.h"
#include "core/status.h"
#include "core/xml_escape.h"
#include "webui/cgi_vars.h"
#include "webui/response.h"

int wizard_step = 0;

namespace {

void out(const char* text) { web_server_send_chunk(text, -1); }

const char* step_text(int step) {
  const bool configured = get_param(PARAM_SERVER)[0] != '\0' && get_param(PARAM_DOMAIN)[0] != '\0';
  ServerStatusInfo info{};
  const int state = get_hq_status(&info);
  const bool connected = state > 0 && info.flags[0] == '+';
  const bool attached = connected && info.flags[2] != '-';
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
    case WIZARD_ACCESS_DISABLED:
    case WIZARD_NOT_CONFIGURED:
    case WIZARD_NOT_CONNECTED:
    case WIZARD_NOT_ATTACHED:
      break;
    default:
      return "";
  }
  // One chain, entered at the step's place.
  if (step == WIZARD_ACCESS_DISABLED && kelvo_access_level(nullptr, nullptr) == 0) {
    return "Remote management is disabled by operator.";
  }
  if (step <= WIZARD_NOT_CONFIGURED || step == WIZARD_ACCESS_DISABLED) {
    if (!configured) {
      return "You should have received information about the Corrano IP address and<br>Corrano Domain "
             "Token to enter here.<p>Note: Use the [Connect] button after saving the settings.<p>You can "
             "continue to configure the Brevant without these settings, but<br>the Brevant will not be "
             "fully operational until it can connect to a Corrano.";
    }
  }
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
  return "Corrano connection is operational.";
}

}  // namespace

void bv_show_wizard_help(CgiVariable* variables, int step, const char* save_name,
                         const char* heading_format, ...) {
  const char* wz = variables != nullptr ? CGI_var_getvalue("wzstep", variables) : nullptr;
  wizard_step = wz != nullptr ? std::atoi(wz) : 0;
  if (heading_format != nullptr) {
    char heading[1024];
    va_list args;
    va_start(args, heading_format);
    const int n = std::vsnprintf(heading, sizeof heading, heading_format, args);
    va_end(args);
    out("<h5>");
    if (n >= 0) (void)XML_escape_print(heading);
    if (wizard_step != 0) out(" - Setup Assistant");
    out("</h5>");
  }
  if (wizard_step == 0) return;
  out("<table align=\"center\"><tr align=\"left\"><td>");
  out(step_text(step != 0 ? step : wizard_step));
  out("</td></tr><tr align=\"right\"><td>"
      "<button type=\"button\" class=\"wizard\" onClick=\"javascript:helpWindow('t159',helpsection);"
      "return false;\">Help</button>&nbsp;&nbsp;&nbsp;"
      "<button type=\"button\" class=\"continue\" onClick=\"javascript:");
  if (save_name != nullptr) {
    (void)web_server_printf(
        "if (this.form.%s.disabled || confirm('Discard unsaved changes and continue setup?')) ",
        save_name);
  }
  out("activateContent('/cgi-bin/cgi_menu?info=Browser&continued=1');return false;\">"
      "Continue Setup &raquo;</button></td></tr></table><hr>");
}
