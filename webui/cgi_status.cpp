// The status pages (see cgi_status.h).
#include "webui/cgi_status.h"

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string_view>

#include "agents/agent_status.h"
#include "core/approval.h"
#include "core/lib/charset.h"
#include "core/lib/host_api.h"
#include "core/net/ifaces.h"
#include "core/net/ipv4_util.h"
#include "core/lib/kx_strings.h"
#include "core/store/params.h"
#include "core/status.h"
#include "relays/relay_status.h"
#include "webui/cgi_html.h"
#include "webui/cgi_page.h"
#include "webui/cgi_vars.h"
#include "webui/response.h"
#include "webui/test_hooks.h"
#include "webui/xml_escape_print.h"

namespace {

// ask() passes this as the capacity whatever buffer it is given, so a buffer handed to it has to
// be exactly this large or larger.
constexpr int kAnswerSize = 16000;
constexpr const char* kCellBreak = "&nbsp;</td><td>&nbsp;";

// Null selects the real status function in the wrappers below; a test puts its own here through
// cgi_status_test_set_reports.
StatusReport g_agent_report = nullptr;
StatusReport g_relay_report = nullptr;

// The connection to end in this request (1-based row), 0 none.
int g_disconnect = 0;

// No length is given, so the text has to be terminated. Slices of an answer go through escaped()
// instead, which works from an end pointer.
void out(const char* text) { web_server_send_chunk(text, -1); }

// The status answer to a request text, in a buffer of its own; 0 or less when
// there is none.
int ask(StatusReport report, char* buffer, const char* request) {
  // The buffer carries the request in and the answer out, so the request is gone afterwards. An
  // empty request is valid and gives length 0.
  const int n = static_cast<int>(std::strlen(request));
  std::memcpy(buffer, request, static_cast<std::size_t>(n) + 1);
  const int got = report(buffer, n, kAnswerSize);
  // The parsers below run until a terminator, so one is forced into the last byte even if the
  // answer filled the buffer.
  buffer[kAnswerSize - 1] = '\0';
  return got;
}

// The end of the field at p: its tab, newline or terminator.
const char* field_end(const char* p) {
  while (*p != '\0' && *p != '\t' && *p != '\n') ++p;
  // The caller can read the character here to tell how the field ended: a tab means another field
  // follows, a newline or terminator that the line is over.
  return p;
}

// Ends because putc_esc consumes at least one character per call. An empty range writes nothing.
void escaped(const char* begin, const char* end) {
  while (begin < end) begin = putc_esc(begin, end);
}

// The flags count only when get_hq_status returned a positive state, so the state is tested first.
bool connected(const ServerStatusInfo& info, int state) { return state > 0 && info.flags[0] == '+'; }

// The counter belongs to the caller and runs through the whole table, which keeps the two row
// classes alternating even when optional rows are left out. Pass escape as false only for text
// built in this program.
void system_row(int* n, const char* label, const char* value, bool escape) {
  (void)web_server_printf("<tr class=\"%s\"><td align=\"left\"><b>%s</b></td><td align=\"right\">",
                          (*n)++ % 2 == 0 ? "generic_alt" : "generic", label);
  if (escape) {
    (void)XML_escape_print(value != nullptr ? value : "");
  } else {
    out(value != nullptr ? value : "");
  }
  out("</td></tr>\n");
}

// Writes the fields of a line from p to its newline as cells; the first
// written by `first` when given. The number of cells written.
template <typename First>
int field_cells(const char* p, int cells, First first) {
  // `cells` is the number of cells the row already has, so a break goes between cells and not
  // before the first. "a\t\tb" from 0 gives three cells, the middle one empty; "a\t" gives one,
  // because nothing follows the tab, and pad_row supplies the rest.
  for (int i = 0; *p != '\0' && *p != '\n'; ++i) {
    const char* e = field_end(p);
    if (cells > 0) out(kCellBreak);
    first(i, p, e);
    ++cells;
    // Steps over a tab but stays on a newline or terminator, which is what ends the loop.
    p = *e == '\t' ? e + 1 : e;
  }
  return cells;
}

// Fills a short line up to the column count of the header, then closes the cell that is still
// open. With cells at or above total it just closes the row.
void pad_row(int cells, int total) {
  for (; cells < total; ++cells) out(kCellBreak);
  out("&nbsp;</td></tr>\n");
}

// The length is compared first, so strncmp never looks at a field shorter than the seven
// characters of an arrow.
bool is_arrow(const char* p, const char* e) {
  const std::size_t n = static_cast<std::size_t>(e - p);
  return n == 7 && (std::strncmp(p, "&#9664;", 7) == 0 || std::strncmp(p, "&#9654;", 7) == 0);
}

// The next line of an answer, or none at its end.
const char* next_line(const char* p) {
  // A newline that ends the answer yields null rather than an empty last line, so the table loops
  // stop there.
  const char* nl = std::strchr(p, '\n');
  return nl != nullptr && nl[1] != '\0' ? nl + 1 : nullptr;
}

}  // namespace

int status_agent_report(char* buffer, int request_length, int size) {
  return (g_agent_report != nullptr ? g_agent_report : agent_get_status)(buffer, request_length, size);
}

int status_relay_report(char* buffer, int request_length, int size) {
  return (g_relay_report != nullptr ? g_relay_report : relay_get_status)(buffer, request_length, size);
}

// Passing null for either one brings back the real function.
void cgi_status_test_set_reports(StatusReport agents, StatusReport relays) {
  g_agent_report = agents;
  g_relay_report = relays;
}

// Needs position before end, since it reads the character at once. For "a<b" three calls send "a",
// "&lt;" and "b".
const char* putc_esc(const char* position, const char* end) {
  switch (*position) {
    case '"': out("&quot;"); break;
    case '<': out("&lt;"); break;
    case '>': out("&gt;"); break;
    case '&':
      // The distance to end is tested before the comparison, so an arrow cut off by the end of the
      // field is not read past it; its "&" is escaped like any other.
      if (end - position >= 7 && is_arrow(position, position + 7)) {
        web_server_send_chunk(position, 7);
        return position + 7;
      }
      out("&amp;");
      break;
    default: {
      // A run of plain characters goes out in one piece.
      const char* p = position + 1;
      while (p < end && *p != '"' && *p != '<' && *p != '>' && *p != '&') ++p;
      web_server_send_chunk(position, static_cast<int>(p - position));
      return p;
    }
  }
  return position + 1;
}

// Shows the two largest units that apply. 93784 seconds is 1 day, 2 hours, 3 minutes and 4 seconds
// and gives "1 day,  2 hours "; 3725 gives " 1 hour,  2 mins "; 65 gives " 1 min,  5 secs"; 0
// gives " 0 secs".
void status_uptime_text(std::uint32_t seconds, char* text, std::size_t size) {
  const unsigned days = seconds / 86400;
  const unsigned hours = (seconds / 3600) % 24;
  const unsigned minutes = (seconds / 60) % 60;
  const unsigned secs = seconds % 60;
  auto plural = [](unsigned n) { return n == 1 ? "" : "s"; };
  std::size_t used = 0;
  auto put = [&](const char* format, auto... args) {
    // snprintf returns the length it wanted, so after a truncation `used` can reach or pass size;
    // this test then keeps size - used from wrapping around.
    if (used >= size) return;
    const int n = std::snprintf(text + used, size - used, format, args...);
    if (n > 0) used += static_cast<std::size_t>(n);
  };
  if (size == 0) return;
  text[0] = '\0';
  if (days != 0) put("%u day%s, ", days, plural(days));
  if (hours != 0 || days != 0) put("%2u hour%s%s ", hours, plural(hours), days == 0 ? "," : "");
  if (days == 0 && (minutes != 0 || hours != 0)) put("%2u min%s%s ", minutes, plural(minutes), hours == 0 ? "," : "");
  if (hours == 0 && days == 0) put("%2u sec%s", secs, plural(secs));
}

const char* cgi_status(CgiVariable* variables) {
  // The variable outlives the request, so it is cleared first; otherwise a later page view would
  // repeat an earlier disconnect.
  g_disconnect = 0;
  // The nonce flags are read from the first variable of the list alone.
  const bool nonce = variables != nullptr && (variables->flags & (CGI_NONCE_QUERY | CGI_NONCE_BODY)) != 0;
  if (nonce) {
    for (const CgiVariable* v = variables; v != nullptr; v = v->next) {
      const char* name = v->name;
      if (name == nullptr || std::strncmp(name, "sagdisc_", 8) != 0) continue;
      const std::size_t n = std::strlen(name);
      if (name[n - 1] == 'y') continue;  // the second coordinate of an image button
      // atoi stops at the first non-digit, so a coordinate suffix after the number does no harm:
      // "sagdisc_3.x" gives 3. A name without a number gives 0, which means no disconnect.
      g_disconnect = std::atoi(name + 8);
      break;
    }
  }
  const char* which = CGI_var_getvalue("status", variables);
  if (which == nullptr) return nullptr;
  if (std::strcmp(which, "System") == 0) {
    showsystem();
    return "status.system";
  }
  if (std::strcmp(which, "HQ") == 0) {
    showhqstatus();
    return "corrano.status";
  }
  return nullptr;
}

// Besides the return value, this writes the notice that explains it. Flag 1 tells a deleted
// appliance from one that is merely not connected; flag 2 as '-' lowers a working link to 0, which
// makes showhqstatus leave out connections and relays but keep the agents.
int hq_server_status_info() {
  ServerStatusInfo info{};
  const int state = get_hq_status(&info);
  const bool up = connected(info, state);
  if (!up) {
    f_INFOLINE("%s <b>Corrano not connected</b>", st_IMG_ATTN());
    if (state > 0 && info.flags[1] == 'D') {
      f_ERRORLINE("Deleted on Corrano");
      return -1;
    }
    return 0;
  }
  if (info.flags[2] != '-') return 1;
  f_INFOLINE("%s <b>Relay services disabled -- not attached</b>", st_IMG_ATTN());
  return 0;
}

void showsystem() {
  out("<h5>System</h5><table class=\"list\" cellspacing=\"0\" cellpadding=\"3\">");
  int n = 0;
  system_row(&n, "Device Name", get_param(PARAM_DEVNAME), true);
  system_row(&n, "Product", get_param(PARAM_MODEL), true);
  system_row(&n, "Serial no.", SYSSerialNo(nullptr, nullptr), true);
  // The revision is the firmware's own text, but it is stored like any other
  // parameter, so it is escaped like them.
  system_row(&n, "Firmware", get_param(PARAM_REVISION), true);
  system_row(&n, "SW Release", "9.6.581730264", false);
  system_row(&n, "Build Type", "Release", false);
  system_row(&n, "Git SHA", "b7d2e90c15 [TRK_9.6_REL]", false);
  // Without the host interface the platform and OS rows are left out.
  const HostApi* api = KX_brv_api;
  if (api != nullptr) {
    const char* vendor = api->oem.vendor_name;
    // The platform row appears when the vendor is missing or differs from this name; missing parts
    // of it become empty text.
    if (vendor == nullptr || std::strcmp(vendor, "Velmora") != 0) {
      char platform[256];
      std::snprintf(platform, sizeof platform, "%s %s", vendor != nullptr ? vendor : "",
                    api->oem.product_name != nullptr ? api->oem.product_name : "");
      system_row(&n, "Platform", platform, true);
    }
    if (api->platform.platform_name != nullptr) system_row(&n, "OS Version", api->platform.platform_name, true);
  }
  system_row(&n, "Primary IP", hosting_ip_str(), true);
  ServerStatusInfo info{};
  const int state = get_hq_status(&info);
  // These rows depend on a live link, because info.rest is taken from the answer just received.
  if (connected(info, state)) {
    system_row(&n, "Corrano", info.rest, true);
    system_row(&n, "- Domain Token", get_param(PARAM_DOMAIN), true);
    system_row(&n, "- Appliance Name", get_param(PARAM_NAME), true);
  }
  const std::time_t now = std::time(nullptr);
  std::tm tm{};
  (void)gmtime_r(&now, &tm);
  char text[64];
  // tm_year counts from 1900 and tm_mon from 0, hence the additions. The buffer is used again for
  // the uptime, which works because system_row has written the value by the time it returns.
  std::snprintf(text, sizeof text, "%04d-%02d-%02d %02d:%02d:%02d", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday,
                tm.tm_hour, tm.tm_min, tm.tm_sec);
  system_row(&n, "Time (UTC)", text, false);
  status_uptime_text(uptime_seconds(), text, sizeof text);
  system_row(&n, "Uptime", text, false);
  out("</table>");
}

// The form encloses the tables because the disconnect buttons in the connection table submit
// through it. The section kind is handed from one table to the next, so a table that writes
// nothing leaves it unchanged for its successor.
void showhqstatus() {
  CGI_start_form(nullptr, "cgi_status?status=HQ");
  CGI_start_button_bar();
  CGI_load_button("Refresh", "action", "cgi_status?status=HQ");
  CGI_end_button_bar();
  p_P();
  const int r = hq_server_status_info();
  int section = 1;
  if (r > 0) section = show_dynamic_relay_connection(section);
  if (r >= 0) section = show_agents(section);
  if (r > 0) (void)show_relays(section);
  CGI_end_form(nullptr);
}

int show_dynamic_relay_connection(int section) {
  static char answer[kAnswerSize];
  // The disconnect goes out before the list is requested. Row 3 sends "C3"; its answer is not
  // examined, and the list request overwrites it in the same buffer.
  if (g_disconnect > 0) {
    char request[16];
    std::snprintf(request, sizeof request, "C%d", g_disconnect);
    (void)ask(status_agent_report, answer, request);
  }
  if (ask(status_agent_report, answer, "Y") <= 0) return section;
  CGI_Section(section);
  int rows = 0;
  for (const char* line = answer; line != nullptr && *line != '\0'; line = next_line(line)) {
    // marker, client, user, connect time
    const char* f[4] = {};
    const char* e[4] = {};
    const char* p = line;
    int k = 0;
    for (; k < 4; ++k) {
      f[k] = p;
      e[k] = field_end(p);
      // The first three fields must end in a tab. The fourth is left to the check after the loop,
      // which wants a newline, so a line with too few or too many fields, or a last line cut
      // short, ends the list.
      if (k < 3 && *e[k] != '\t') break;
      p = e[k] + 1;
    }
    if (k < 4 || *e[3] != '\n') break;
    // The table is opened by the first valid line, so an answer with none leads to the notice
    // below instead of an empty table.
    if (rows == 0) {
      CGI_start_table("list", nullptr);
      CGI_table_header("Active Tessen Connections", "", "User", "Tessen", "Connect time", " ", nullptr);
    }
    s_TR_parity(rows);
    // Counted before the button is written, so the buttons are numbered from 1 and 0 stays free
    // for "none".
    ++rows;
    const std::string_view user(f[2], static_cast<std::size_t>(e[2] - f[2]));
    const std::string_view client(f[1], static_cast<std::size_t>(e[1] - f[1]));
    char raw[1024];
    char text[1024];
    out("<td>&nbsp;");
    escaped(f[0], e[0]);
    out("&nbsp;</td><td>&nbsp;");
    // The conversion takes a terminated string, while the field is a slice of the answer, so it is
    // copied first; anything beyond 1023 bytes is cut. The user is shown before the client
    // although the answer has them the other way round.
    std::snprintf(raw, sizeof raw, "%.*s", static_cast<int>(user.size()), user.data());
    out(utf8_to_latin1_escape_xml(raw, text, sizeof text));
    out("&nbsp;</td><td>&nbsp;");
    std::snprintf(raw, sizeof raw, "%.*s", static_cast<int>(client.size()), client.data());
    out(utf8_to_latin1_escape_xml(raw, text, sizeof text));
    (void)web_server_printf("&nbsp;</td><td>&nbsp;%s&nbsp;</td><td>",
                            time2a(static_cast<std::uint32_t>(std::strtoul(f[3], nullptr, 10))));
    CGI_image_button_extra("sagdisc", rows, "wastebin", "Disconnect this Tessen", nullptr,
                           "confirm('Are you sure you want to disconnect this Tessen?')", nullptr);
    out("</td></tr>\n");
  }
  if (rows > 0) {
    CGI_end_table();
  } else {
    f_INFOLINE("No Active Tessen Connections");
  }
  return 1;
}

// A line holds an optional 'L', the type, the kind, a two-character lamp code and the text fields,
// separated by tabs. "L2\t1\tab\tx" is a row of class "up" with the icon for type 2, kind 1, the
// image "asab" and the first text cell "x".
int show_agents(int section) {
  static char answer[kAnswerSize];
  if (ask(status_agent_report, answer, "") <= 0) return section;
  CGI_Section(section);
  int rows = 0;
  for (const char* line = answer; line != nullptr && *line != '\0'; line = next_line(line)) {
    const char* p = line;
    const bool in_use = *p == 'L';
    if (in_use) ++p;
    char* e = nullptr;
    const long type = std::strtol(p, &e, 10);
    // No digits, or something other than a tab after them, ends the list at this line.
    if (e == p || *e != '\t') break;
    p = e + 1;
    const long kind = std::strtol(p, &e, 10);
    if (e == p || *e != '\t') break;
    p = e + 1;
    // Tested from left to right, so a line that stops early is not read past its terminator.
    if (p[0] == '\0' || p[1] == '\0' || p[2] != '\t') break;
    const char lamp[3] = {p[0], p[1], '\0'};
    p += 3;
    if (rows == 0) {
      CGI_start_table("list", nullptr);
      CGI_table_header("Operational Corrano Agents", "", "Status", "TN", "Name", "Agent", "Serial number", "Target",
                       "\tConnects\n     ok     \t    fail    ", "\tPackets\n     tx     \t     rx     ",
                       "\tBytes\n     tx     \t     rx     ", nullptr);
    }
    if (in_use) {
      s_TR_class_parity("up", rows);
    } else {
      s_TR_parity(rows);
    }
    ++rows;
    out("<td>&nbsp;");
    CGI_agent_icon(static_cast<int>(type), static_cast<int>(kind));
    // The lamp names a built-in image; a code of other characters names none.
    const bool lamp_ok = lamp[0] != 'x' && std::isalnum(static_cast<unsigned char>(lamp[0])) != 0 &&
                         std::isalnum(static_cast<unsigned char>(lamp[1])) != 0;
    if (lamp_ok) {
      char image[8];
      std::snprintf(image, sizeof image, "as%s", lamp);
      CGI_image(image);
    }
    // Starts at 1 because the icon and lamp have already opened the first cell. A leading '*' in
    // the first text field is dropped here, where show_relays turns it into bold.
    const int cells = field_cells(p, 1, [](int i, const char* b, const char* end) {
      if (i == 0 && b < end && *b == '*') ++b;
      escaped(b, end);
    });
    // 13 is seven single columns plus the three pairs of the header; change it together with the
    // header.
    pad_row(cells, 13);
  }
  if (rows > 0) {
    CGI_end_table();
  } else {
    f_INFOLINE("No operational Corrano Agents");
  }
  return 1;
}

int show_relays(int section) {
  static char answer[kAnswerSize];
  if (ask(status_relay_report, answer, "") <= 0) return section;
  CGI_Section(section);
  int rows = 0;
  for (const char* line = answer; line != nullptr && *line != '\0'; line = next_line(line)) {
    // A line whose first field is not followed by a tab ends the list.
    if (*field_end(line) != '\t') break;
    if (rows == 0) {
      CGI_start_table("list", nullptr);
      CGI_table_header("Operational Corrano Relays", "Status", "Name", "Serial number", "Remote", " ", "Local",
                       "\tConnects\n     ok     \t    fail    ", "\tPackets\n     tx     \t     rx     ",
                       "\tBytes\n     tx     \t     rx     ", nullptr);
    }
    s_TR_parity(rows);
    ++rows;
    out("<td>&nbsp;");
    // Starts at 0 because the row's opening cell is still empty, so the first field goes straight
    // into it.
    const int cells = field_cells(line, 0, [](int i, const char* b, const char* end) {
      if (i == 0 && b < end && *b == '*') {
        out("<b>");
        escaped(b + 1, end);
        out("</b>");
      } else {
        escaped(b, end);  // the direction mark is one of the arrows, which pass as they are
      }
    });
    // 12 is six single columns plus the three pairs of the header.
    pad_row(cells, 12);
  }
  if (rows > 0) {
    CGI_end_table();
  } else {
    f_INFOLINE("No operational Corrano Relays");
  }
  return 1;
}
