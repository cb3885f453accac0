// The relay pages (see cgi_relays.h).
#include "webui/cgi_relays.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "core/lib/host_api.h"
#include "core/lib/kx_alloc.h"
#include "core/lib/kx_strings.h"
#include "core/main_loop.h"
#include "core/store/record_file.h"
#include "platform/vx/vx.h"
#include "relays/relay_records.h"
#include "relays/static_relay.h"
#include "webui/cgi_html.h"
#include "webui/cgi_page.h"
#include "webui/cgi_status.h"
#include "webui/cgi_vars.h"
#include "webui/http_server.h"
#include "webui/response.h"
#include "webui/xml_escape_print.h"

namespace {

// Shows the relays of one kind, device or server, as a table of form fields and saves what the
// form sends back. cgi_hqrelay_xmain runs the request: it works out how many relays may be stored,
// lets process_user_data decode and save a posted form, then has relay_table draw the list with
// the status texts merged in. A Page carries the state between these steps, and its map owns the
// entries. Form fields are tied to entries by position in that map, not by the row shown. Status
// texts point into static buffers, so requests must not overlap.
constexpr int kAnswerSize = 16000;
constexpr int kSaveSignal = 30;

// These tables are indexed by the list kind, so RELAY_LIST_DEVICES must be 0 and
// RELAY_LIST_SERVERS 1; the handler's 1 - page.kind needs that too.
constexpr const char* kFiles[] = {"relays.txt", "servers.txt"};
constexpr const char* kShort[] = {"dev", "srv"};
constexpr const char* kType[] = {"device", "server"};

void out(const char* text) { web_server_send_chunk(text, -1); }

bool ping_available() { return KX_brv_api != nullptr && KX_brv_api->platform.ping_support != 0; }

// True while the store reads the kind's records from its file: a save then
// writes slots that the next read does not look at.
bool from_file(int kind) {
  std::FILE* f = vx_fopen(kFiles[kind], "r");
  if (f == nullptr) return false;
  std::fclose(f);
  return true;
}

int count_of(int kind) {
  int n = 0;
  HqRelayFreeMap(HqRelayReadMap(kind, &n));
  return n;
}

// The index after "name_": digits to the end; -1 otherwise.
int field_index(const char* digits) {
  // strtol alone would accept blanks and a sign, so the first character must be a digit: "12"
  // gives 12, while "", "+1" and "1x" give -1.
  if (*digits < '0' || *digits > '9') return -1;
  char* end = nullptr;
  const long n = std::strtol(digits, &end, 10);
  if (*end != '\0' || n < 0 || n >= RELAY_MAP_MAX) return -1;
  return static_cast<int>(n);
}

// The name is not terminated after its prefix, so the lengths are compared too; otherwise "na"
// would pass for "name".
bool prefix_is(const char* name, std::size_t length, const char* prefix) {
  return std::strlen(prefix) == length && std::strncmp(name, prefix, length) == 0;
}

struct Decoded {
  RelayMapEntry** map;  // NULL-terminated, RELAY_MAP_MAX + 2 slots
  int count;
  bool new_requested;
  int deleted;
};

// Rebuilds the kind's list from the form's body variables: entries in the
// order of their indexes, the deleted one taken out.
Decoded decode_form(int kind, CgiVariable* variables) {
  // Room for RELAY_MAP_MAX entries, the new one that process_user_data may append, and the closing
  // NULL, which the zero fill provides.
  Decoded d{static_cast<RelayMapEntry**>(KX_calloc(RELAY_MAP_MAX + 2, sizeof(RelayMapEntry*))), 0, false, -1};
  if (d.map == nullptr) return d;
  RelayMapEntry* by_index[RELAY_MAP_MAX] = {};
  for (CgiVariable* v = variables; v != nullptr; v = v->next) {
    if ((v->flags & CGI_SRC_MASK) != CGI_SRC_BODY || v->name == nullptr) continue;
    const char* name = v->name;
    const char* value = v->value != nullptr ? v->value : "";
    if (std::strcmp(name, "new") == 0) {
      d.new_requested = true;
      continue;
    }
    const char* us = std::strchr(name, '_');
    if (us == nullptr) continue;
    const int index = field_index(us + 1);
    if (index < 0) continue;
    const std::size_t plen = static_cast<std::size_t>(us - name);
    if (prefix_is(name, plen, "delete")) {
      d.deleted = index;
      continue;
    }
    RelayMapEntry*& e = by_index[index];
    // The first field of an index creates its entry, zero-filled, so a field that is not sent
    // stays 0 or empty.
    if (e == nullptr) {
      e = static_cast<RelayMapEntry*>(KX_calloc(1, sizeof(RelayMapEntry)));
      if (e == nullptr) continue;
      e->type = static_cast<std::uint8_t>(kind);
    }
    if (prefix_is(name, plen, "sn")) {
      zstrncpy(e->sn, value, sizeof e->sn);
    } else if (prefix_is(name, plen, "loc")) {
      zstrncpy(e->loc, value, sizeof e->loc);
    } else if (prefix_is(name, plen, "rem")) {
      zstrncpy(e->hqa, value, sizeof e->hqa);
    } else if (prefix_is(name, plen, "max")) {
      e->max = static_cast<std::int32_t>(std::strtol(value, nullptr, 10));
    } else if (prefix_is(name, plen, "tmo")) {
      e->tmo = relay_timeout_value(value);
    } else if (prefix_is(name, plen, "name")) {
      zstrncpy(e->name, value, sizeof e->name);
    } else if (prefix_is(name, plen, "proto")) {
      zstrncpy(e->proto, value, sizeof e->proto);
    } else if (prefix_is(name, plen, "iface")) {
      zstrncpy(e->iface, value, sizeof e->iface);
    } else if (prefix_is(name, plen, "ping")) {
      e->ping = static_cast<std::uint8_t>(config_bool_val(static_cast<unsigned char>(value[0])));
    } else if (prefix_is(name, plen, "restr")) {
      e->restr = static_cast<std::uint8_t>(config_bool_val(static_cast<unsigned char>(value[0])));
    } else if (prefix_is(name, plen, "disable")) {
      e->disable = static_cast<std::uint8_t>(config_bool_val(static_cast<unsigned char>(value[0])));
    } else if (prefix_is(name, plen, "comment") && value[0] != '\0') {
      // The entry owns its comment, so a repeated field must free the earlier copy first. An empty
      // value leaves the pointer alone, NULL in a new entry.
      KX_free(e->comment);
      e->comment = KX_strdup(value);
    }
  }
  // Packs the entries without gaps: indexes 0, 2 and 5 with 2 deleted become positions 0 and 1.
  // The deleted one does not reach the list, so it must be freed here.
  for (int i = 0; i < RELAY_MAP_MAX; ++i) {
    if (by_index[i] == nullptr) continue;
    if (i == d.deleted) {
      free_config_item(relay_config, by_index[i]);
      continue;
    }
    d.map[d.count++] = by_index[i];
  }
  return d;
}

// The page state of one request.
struct Page {
  int kind;
  bool can_save;
  int count = 0;       // entries shown, the new one included
  int new_index = -1;  // the new entry, -1 none
  RelayMapEntry** map = nullptr;
  int agent_relays = 0;
  const char** slots = nullptr;  // status text of agent relay n at n - 1 (into the answer)
};

// Decodes and saves the form. False when the save was refused or failed (an
// error line is written; the store is unchanged then).
bool process_user_data(Page& page, CgiVariable* variables, int capacity) {
  Decoded d = decode_form(page.kind, variables);
  if (d.map == nullptr) {
    f_ERRORLINE("Not saved: out of memory");
    return false;
  }
  // Too long a list is refused as a whole, not cut, so no relay is dropped unnoticed.
  if (d.count > capacity) {
    f_ERRORLINE("Not saved: %d relays of this kind given, at most %d can be stored", d.count, capacity);
    HqRelayFreeMap(d.map);
    return false;
  }
  if (HqRelaySaveMap(page.kind, d.map) != WRITE_CONFIG_OK) {
    f_ERRORLINE("Not saved: the relays could not be written");
    HqRelayFreeMap(d.map);
    return false;
  }
  CGI_hb_confmark();
  CGI_save_event_log("HQ Relays");
  page.map = d.map;
  page.count = d.count;
  // Added after the save, so the new entry lives in the page's list alone until the form is sent
  // again. With a capacity of 10, nine saved relays give it index 9, and ten leave no room.
  if (d.new_requested && d.count < capacity) {
    auto* e = static_cast<RelayMapEntry*>(KX_calloc(1, sizeof(RelayMapEntry)));
    if (e != nullptr) {
      e->type = static_cast<std::uint8_t>(page.kind);
      zstrncpy(e->proto, "TCP", sizeof e->proto);
      zstrncpy(e->hqa, "0.0.0.0:0", sizeof e->hqa);
      relay_new_serial(d.map, d.count, 0, e->sn, sizeof e->sn);
      page.new_index = page.count;
      page.map[page.count++] = e;
    }
  }
  return true;
}

bool is_protocol(const char* text, const char* const* protocols) {
  for (const char* const* p = protocols; *p != nullptr; ++p) {
    if (std::strcmp(*p, text) == 0) return true;
  }
  return false;
}

// The status lines of the kind: a configured relay's text by serial, an
// agent relay's ("#R" and its number) into its slot.
const char* relay_status_text(const char* answer, const char* serial) {
  const std::size_t n = std::strlen(serial);
  for (const char* line = answer; *line != '\0';) {
    const char* nl = std::strchr(line, '\n');
    // The tab must follow directly, or serial "12" would match the line of "123". The result
    // points into answer and runs on past the field, so readers stop at a tab or newline.
    if (std::strncmp(line, serial, n) == 0 && line[n] == '\t') return line + n + 1;
    if (nl == nullptr) break;
    line = nl + 1;
  }
  return nullptr;
}

void fill_agent_slots(const Page& page, const char* answer) {
  for (const char* line = answer; *line != '\0';) {
    const char* nl = std::strchr(line, '\n');
    if (line[0] == '#' && line[1] == 'R') {
      char* end = nullptr;
      const long n = std::strtol(line + 2, &end, 10);
      // "#R3", a tab and "OK" make slot 2 point to "OK". Numbers outside 1 to agent_relays are
      // skipped to stay within the array.
      if (*end == '\t' && n >= 1 && n <= page.agent_relays) page.slots[n - 1] = end + 1;
    }
    if (nl == nullptr) break;
    line = nl + 1;
  }
}

// Writes the text up to its tab or newline, escaped.
void put_text(const char* text) {
  const char* end = text;
  while (*end != '\0' && *end != '\t' && *end != '\n') ++end;
  while (text < end) text = putc_esc(text, end);
}

// Draws one row without form fields for each agent relay of the page's kind. The first cell comes
// from page.slots, so fill_agent_slots must have run; the others are the tab-separated fields of
// the agent report. That report has its own buffer because the slots still point into the one of
// relay_table.
void agent_rows(const Page& page, int* row) {
  static char answer[kAnswerSize];
  std::memcpy(answer, "R", 2);
  if (status_agent_report(answer, 1, kAnswerSize) <= 0) return;
  answer[kAnswerSize - 1] = '\0';
  const char letter = page.kind == RELAY_LIST_SERVERS ? 'S' : 'D';
  for (const char* line = answer; *line != '\0';) {
    const char* nl = std::strchr(line, '\n');
    const char* end = nl != nullptr ? nl : line + std::strlen(line);
    if (line[0] == letter) {
      const int n = std::atoi(line + 1);
      const char* p = line;
      while (p < end && *p != '\t') ++p;
      s_TR_parity((*row)++);
      s_TD();
      const char* slot = n >= 1 && n <= page.agent_relays ? page.slots[n - 1] : nullptr;
      if (slot == nullptr || *slot == '\0' || *slot == '\n') {
        out("&nbsp;");
      } else if (*slot == '*') {
        out("<b>");
        put_text(slot + 1);
        out("</b>");
      } else {
        put_text(slot);
      }
      e_TD();
      int cells = 0;
      while (p < end) {
        const char* f = p + 1;
        const char* fe = f;
        while (fe < end && *fe != '\t') ++fe;
        s_TD();
        if (fe - f == 3 && f[0] == '[' && f[2] == ']') {
          out(f[1] == 'X' ? "<b>+</b>" : "&nbsp;");
        } else {
          while (f < fe) f = putc_esc(f, fe);
        }
        e_TD();
        ++cells;
        p = fe;
      }
      for (; cells < 11; ++cells) {
        s_TD();
        out("&nbsp;");
        e_TD();
      }
      e_TR();
    }
    if (nl == nullptr) break;
    line = nl + 1;
  }
}

void text_cell(const char* name, int index, const char* value, int size, const char* title, bool read_only) {
  s_TD();
  CGI_input(name, index, value, size, title, read_only ? 1 : 0);
  e_TD();
}

void check_cell(const char* name, int index, int checked, const char* title, bool read_only) {
  s_TD();
  CGI_checkbox(name, index, checked, title, read_only ? 1 : 0);
  e_TD();
}

// Row r shows display[r], and its field names carry form_index[r], the entry's position in
// page.map. The status comes from one report, fetched at the start and searched by serial for each
// row.
void relay_table(Page& page, const char* const* protocols, RelayMapEntry** display, const int* form_index) {
  static char answer[kAnswerSize];
  std::memcpy(answer, page.kind == RELAY_LIST_SERVERS ? "S" : "D", 2);
  const bool have_status = status_relay_report(answer, 1, kAnswerSize) > 0;
  answer[kAnswerSize - 1] = '\0';
  // Without an answer the buffer may still hold the question, so it is emptied and the parsers
  // below find no line.
  if (!have_status) answer[0] = '\0';
  fill_agent_slots(page, answer);

  const bool server = page.kind == RELAY_LIST_SERVERS;
  const bool ping = !server && ping_available();
  int sn_size = 4;
  int comment_width = 12;
  for (int i = 0; i < page.count; ++i) {
    // Serials that begin with '#', as relay_new_serial makes them, do not widen the column.
    // Serials "#01" and "12345678" give a width of 8.
    if (display[i]->sn[0] != '#') sn_size = std::max(sn_size, static_cast<int>(std::strlen(display[i]->sn)));
    if (display[i]->comment != nullptr) comment_width = std::max(comment_width, CGI_string_width(display[i]->comment));
  }
  const int columns = 11 + (server || ping ? 1 : 0);
  CGI_start_table("list", nullptr);
  CGI_table_header(nullptr, "Status", "Disable", "Type", sn_size < 11 ? "S/N" : "Serial Number", "Relay Name",
                   server ? "Server Target Address" : "Device Virtual Address",
                   server ? "Server Virtual Address" : "Device Target Address", "MaxC", "Idle",
                   server ? "Restr" : ping ? "Ping" : CGI_SKIP_COLUMN, "", "[Comment", nullptr);
  int row = 0;
  if (page.agent_relays > 0) agent_rows(page, &row);

  const bool ro = !page.can_save;
  for (int r = 0; r < page.count; ++r) {
    RelayMapEntry* e = display[r];
    const int i = form_index[r];
    const bool is_new = i == page.new_index;
    const char* status = is_new || !have_status ? nullptr : relay_status_text(answer, e->sn);
    const bool error = status == nullptr || status[0] == '*';
    s_TR_stateful(row + i, is_new ? 1 : 0, (!have_status || e->disable != 0) ? 1 : 0, error ? 1 : 0);
    const char* note = nullptr;
    s_TD();
    if (is_new) {
      out("<b>new:</b>");
    } else if (!have_status || e->disable != 0) {
      // Decided before the missing status is looked at, so that a failed report does not mark
      // every relay as ERROR.
      out("&nbsp;");
    } else if (status == nullptr) {
      out("<b>ERROR</b>");
    } else if (status[0] == '*') {
      out("<b>");
      put_text(status + 1);
      out("</b>");
      // A second field after the tab is the note: "*FAIL", a tab and "no route" show FAIL in bold
      // and "no route" in a row below.
      const char* tab = status;
      while (*tab != '\0' && *tab != '\t' && *tab != '\n') ++tab;
      if (*tab == '\t') note = tab + 1;
      // The word must end here, so "*ATTACHED" does not match. A note from the report is replaced.
      if (std::strncmp(status, "*ATTACH", 7) == 0 && (status[7] == '\n' || status[7] == '\0' || status[7] == '\t')) {
        note = "Must be attached to a domain in Corrano.";
      }
    } else {
      put_text(status);
    }
    e_TD();
    s_TD();
    if (ro) {
      CGI_checkbox("disable", i, e->disable, nullptr, 1);
    } else {
      CGI_checkbox_disable(i, e->disable, nullptr);
    }
    e_TD();
    s_TD_left_nowrap();
    const int listed = CGI_relay_proto_select("proto", i, e->proto, ro ? CGI_CTL_DISABLED : 0,
                                              ro ? " disabled" : nullptr, protocols);
    if (listed == 0 && !is_new && e->disable == 0) out("<b>&lt;ERR</b>");
    e_TD();
    text_cell("sn", i, e->sn, sn_size, nullptr, ro);
    text_cell("name", i, e->name, 16, nullptr, ro);
    text_cell("rem", i, e->hqa, 24, nullptr, ro);
    text_cell("loc", i, e->loc, 24, nullptr, ro);
    char number[16] = "";
    if (e->max > 0) std::snprintf(number, sizeof number, "%u", static_cast<unsigned>(e->max));
    text_cell("max", i, number, 2, "blank means no limit", ro);
    // Empties number when there is no timeout, so the text of max cannot carry over.
    relay_timeout_text(e->tmo, number, sizeof number);
    text_cell("tmo", i, number, 2, "blank means no timeout", ro);
    if (server) check_cell("restr", i, e->restr, "restrict to devices configured in device relays or agents", ro);
    if (ping) check_cell("ping", i, e->ping, "check to ping target", ro);
    s_TD();
    if (!ping) CGI_hidden("ping", i, "0");
    if (!ro) CGI_delete_icon(i, page.new_index, "relay");
    e_TD();
    s_TD_left();
    CGI_input_extra("comment", i, "text", e->comment != nullptr ? e->comment : "", -comment_width, nullptr,
                    ro ? CGI_CTL_DISABLED : 0, nullptr);
    e_TD();
    e_TR();
    if (note != nullptr) {
      s_TR_stateful(i, 0, 0, 1);
      (void)web_server_printf("<td colspan=\"%d\" align=\"left\">%s&nbsp;&nbsp;<i>", columns, st_IMG_ATTN());
      put_text(note);
      out("</i></td>");
      e_TR();
    }
  }
  CGI_end_table();
}

}  // namespace

// Both kinds share RELAY_PAGE_TOTAL, and servers have a limit of their own besides. If the total
// were 100 and the server slots 20, 90 device relays would leave 10 for servers, and 30 would
// leave 20.
int relay_page_capacity(int kind, int other_count) {
  const int left = std::max(0, RELAY_PAGE_TOTAL - other_count);
  return kind == RELAY_LIST_SERVERS ? std::min(RELAY_PAGE_SERVER_SLOTS, left) : left;
}

// Adds the current value as an extra option when it is not in the list, so that saving an
// untouched form keeps it, and returns 0 then.
int CGI_relay_proto_select(const char* name, int index, const char* current, int flags, const char* extra,
                           const char* const* protocols) {
  if (protocols == nullptr) protocols = HqRelayGetProtocols();
  const char* value = current != nullptr ? current : "";
  CGI_start_select(name, index, value, flags, extra);
  for (const char* const* p = protocols; *p != nullptr; ++p) CGI_option(*p, *p);
  const bool listed = is_protocol(value, protocols);
  if (!listed) CGI_option(value, value);
  (void)CGI_end_select();
  return listed ? 1 : 0;
}

// Picks the largest unit that divides evenly: 7200 gives "2h", 300 "5m" and 90 "90". Hours are
// tested first, since 3600 is a multiple of 60 too; 60 itself stays "60". Zero or less gives an
// empty text.
void relay_timeout_text(int seconds, char* text, int size) {
  if (size <= 0) return;
  text[0] = '\0';
  if (seconds <= 0) return;
  const auto s = static_cast<unsigned>(seconds);
  if (s % 3600 == 0) {
    std::snprintf(text, static_cast<std::size_t>(size), "%uh", s / 3600);
  } else if (s <= 60 || s % 60 != 0) {
    std::snprintf(text, static_cast<std::size_t>(size), "%u", s);
  } else {
    std::snprintf(text, static_cast<std::size_t>(size), "%um", s / 60);
  }
}

// Reverses relay_timeout_text: "2h" gives 7200, "5m" 300 and "90" 90. Blank text, text without a
// leading number and negative numbers give 0. The units are recognized in lower case only.
int relay_timeout_value(const char* text) {
  long n = std::strtol(text, nullptr, 10);
  if (n == 0) return 0;
  if (std::strchr(text, 'm') != nullptr) {
    n *= 60;
  } else if (std::strchr(text, 'h') != nullptr) {
    n *= 3600;
  }
  return static_cast<int>(std::clamp(n, 0L, 0x7FFFFFFFL));
}

// Takes the highest number after the last '#' of the serials, plus one, and at least first: "#00",
// "#04" and "77" give "#05". A '#' followed by R counts as 0. An empty list gives first itself.
void relay_new_serial(RelayMapEntry* const* map, int count, int first, char* text, int size) {
  int next = first;
  for (int i = 0; i < count; ++i) {
    const char* hash = std::strrchr(map[i]->sn, '#');
    if (hash == nullptr) continue;
    const int n = hash[1] == 'R' ? 0 : std::atoi(hash + 1);
    next = std::max(next, n + 1);
  }
  std::snprintf(text, static_cast<std::size_t>(size), "#%02d", next);
}

// Each way out after CGI_Header must call CGI_Footer, and free page.slots and page.map once they
// exist. A type other than "server", or none, shows the device relays.
void cgi_hqrelay_xmain(CgiVariable* variables) {
  const char* const* protocols = HqRelayGetProtocols();
  const char* type = CGI_var_getvalue("type", variables);
  Page page{type != nullptr && std::strcmp(type, "server") == 0 ? RELAY_LIST_SERVERS : RELAY_LIST_DEVICES, false};
  const bool file = from_file(page.kind);
  page.can_save = web_server_enable_save_p() != 0 && !file;
  CGI_Header(CGI_PAGE_INFO);
  CGI_help_section(variables, "corrano.%srelay", kShort[page.kind]);
  f_HEADER("%s", page.kind == RELAY_LIST_SERVERS ? "Corrano Server Relays (Device to Server)"
                                                 : "Corrano Device Relays (Server to Device)");
  if (hq_server_status_info() < 0) {
    CGI_Footer();
    return;
  }
  const int other = count_of(1 - page.kind);
  const int capacity = relay_page_capacity(page.kind, other);
  char number[100];
  std::memcpy(number, "N", 2);
  if (status_agent_report(number, 1, sizeof number) > 0) {
    number[sizeof number - 1] = '\0';
    // The agents' answer is a count of relay table rows: never more than
    // the table holds, whatever the text says.
    page.agent_relays = std::clamp(std::atoi(number), 0, RELAY_TABLE_MAX);
  }
  // One slot more than needed, so the size is not 0 without agent relays; the zero fill stands for
  // no status text yet.
  page.slots = static_cast<const char**>(KX_calloc(static_cast<std::size_t>(page.agent_relays) + 1, sizeof(char*)));
  if (page.slots == nullptr) {
    CGI_Footer();
    return;
  }
  bool have_list = false;
  if (page.can_save && CGI_var_get_from("apply", variables, CGI_SRC_BODY | CGI_NONCE_BODY) != nullptr) {
    if (process_user_data(page, variables, capacity)) {
      have_list = true;
      ACM_send_signal(kSaveSignal);
      // An unsaved new entry exists in this request's memory alone, so reloading would lose it;
      // the page is then drawn in full at once, as it is for an empty list.
      if (page.count > 0 && page.new_index < 0) {
        out("<script>reloadContent(1500);</script>");
        HqRelayFreeMap(page.map);
        KX_free(page.slots);
        CGI_Footer();
        return;
      }
    }
  }
  // After a refused save this shows the stored relays, not the posted values.
  if (!have_list) page.map = HqRelayReadMap(page.kind, &page.count);
  // Shown sorted by name (the new entry last); the form keeps each entry's
  // index in the list as read.
  RelayMapEntry* display[RELAY_MAP_MAX + 1] = {};
  int form_index[RELAY_MAP_MAX + 1] = {};
  for (int i = 0; i < page.count; ++i) display[i] = page.map[i];
  // With a new entry at the end, 4 entries are sorted as 3, so the new one keeps its place.
  HqRelayCheckMap(display, page.new_index >= 0 ? page.count - 1 : page.count);
  // Finds each sorted entry by its pointer: a map of Z, A is shown as A, Z, and form_index becomes
  // 1, 0, so the first row's fields belong to index 1.
  for (int r = 0; r < page.count; ++r) {
    for (int i = 0; i < page.count; ++i) {
      if (page.map[i] == display[r]) form_index[r] = i;
    }
  }

  f_INFOLINE("<img src=\"/%srelay.png\" width=\"741\" height=\"99\">", kShort[page.kind]);
  f_INFOLINE("Using %d of %d relays", page.count + other, RELAY_PAGE_TOTAL);
  if (file) {
    f_INFOLINE("%s These relays are read from the file \"%s\" and can be changed only there.", st_IMG_ATTN(),
               kFiles[page.kind]);
  }
  CGI_start_form("save", nullptr);
  CGI_hidden("type", -1, kType[page.kind]);
  if (page.count > 0) relay_table(page, protocols, display, form_index);
  CGI_start_button_bar();
  CGI_load_button("Refresh", "action", "cgi_hqrelay?type=%s", kType[page.kind]);
  if (page.count > 0 && page.can_save) CGI_save_button(nullptr, 1);
  if (page.can_save && page.count < capacity) CGI_new_button(-1);
  CGI_end_button_bar();
  CGI_end_form("apply");
  CGI_Footer();
  // Frees the entries through page.map, the new one included; display merely borrowed the
  // pointers.
  HqRelayFreeMap(page.map);
  KX_free(page.slots);
}
