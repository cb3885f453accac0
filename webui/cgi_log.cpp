// The log view, the control endpoint, the status-icon text and the JSON
// status (see cgi_log.h).
#include "webui/cgi_log.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <strings.h>

#include "core/lib/charset.h"
#include "core/lib/host_api.h"
#include "core/lib/kx_alloc.h"
#include "core/lib/kx_syslog.h"
#include "core/brv_sdk.h"
#include "core/store/params.h"
#include "core/status.h"
#include "link/link.h"
#include "agents/agents.h"
#include "webui/cgi_html.h"
#include "webui/cgi_vars.h"
#include "webui/http_server.h"
#include "webui/response.h"

// Serves the log view, the control endpoint, the status-icon text and the JSON status. Requests
// that change something fetch their value through guarded_value, which applies the nonce and
// foreign-page checks before cgi_log or cgi_control acts on it. The log itself is pulled through
// the host's dump hook, which calls back once per entry into dump_syslog_to_webx. Both status
// outputs take colour and text from TrayIconGetStatus and map the colour through colour_index; the
// JSON one then builds its object with json_string in a static buffer, so a result lasts only
// until the next call.
const char* const access_mode_names[5] = {"default", "disable", "hbonly", "enable", "hbrelay"};

namespace {

constexpr int kSignalAccess = 22;
constexpr long kDebugLevelMax = 100;
constexpr unsigned kForceAccessMax = 4;
// One below kForceAccessMax, because a level is shown under the name at level + 1: level 3 reads
// access_mode_names[4], the last entry.
constexpr unsigned kAccessLevelMax = 3;

// Both colour tables are indexed by colour_index and must keep the same order.
const char* const kColoursUpper[] = {"GREEN", "BLUE", "YELLOW", "RED"};
const char* const kColoursLower[] = {"green", "blue", "yellow", "red"};

const char* const kStatusLanguages[] = {"en", "da", "it", "de", "fr", "ja", "es",
                                        "zh_cn", "zh_hk", "zh_tw", "raw"};

// Anything outside 0-3 becomes 3, the red entry, so -1 and 7 both show red and the table lookups
// stay in range.
int colour_index(int colour) { return colour < 0 || colour > 3 ? 3 : colour; }

// The value of a variable that changes state: only with the verified nonce
// (query or body), and not when a browser sent the request for a foreign
// page. None otherwise (the lookup warns of the missing nonce).
const char* guarded_value(const char* name, CgiVariable* variables) {
  // Checked first so that a request which simply lacks the variable leaves quietly, without the
  // nonce warning of the second lookup.
  if (CGI_var_get(name, variables) == nullptr) return nullptr;
  if (web_server_forwarded() == 0 && ws_foreign_page(variables)) {
    KX_syslog(KX_LOG_WARN, "%s: request from a foreign page refused", name);
    return nullptr;
  }
  return CGI_var_getvalue_from(name, variables, CGI_NONCE_QUERY | CGI_NONCE_BODY);
}

// "%b %d %H:%M:%S" in local time.
void local_time_text(std::time_t t, char* buffer, std::size_t size) {
  // The buffer is set to an empty string on failure because strftime leaves its contents undefined
  // when it returns 0.
  std::tm tm{};
  if (localtime_r(&t, &tm) == nullptr || std::strftime(buffer, size, "%b %d %H:%M:%S", &tm) == 0) {
    buffer[0] = '\0';
  }
}

// Both modes give the same line layout. The escaped one is split into three writes so that only
// the message text passes through xmp_escape_print.
int dump_syslog_to_webx(const LogEntry* entry, int escape) {
  if (entry == nullptr) return 0;
  char when[32];
  local_time_text(entry->time, when, sizeof when);
  char repeat[32] = "";
  // The stored count excludes the first occurrence: a repeat_count of 2 prints " [3 times]", and 0
  // prints nothing.
  if (entry->repeat_count != 0) std::snprintf(repeat, sizeof repeat, " [%d times]", entry->repeat_count + 1);
  const char* level = entry->level_name != nullptr ? entry->level_name : "";
  // A level name that starts with '<' is written without the colon; "info" becomes "info:".
  const char* separator = level[0] == '<' ? "" : ":";
  const char* text = entry->text != nullptr ? entry->text : "";
  if (escape != 0) {
    (void)web_server_printf("%s %s%s%s ", when, level, "", separator);
    xmp_escape_print(text);
    (void)web_server_printf("%s\n", repeat);
  } else {
    (void)web_server_printf("%s %s%s%s %s%s\n", when, level, "", separator, text, repeat);
  }
  return 0;
}

// Appends the text as a JSON string (quotes included) within the buffer's
// room; '"', '\' and control characters are escaped, and bytes that are not
// UTF-8 become U+FFFD, so that the object is valid JSON whatever the text
// holds. Nothing is cut inside an escape or a character.
void json_string(char* buffer, std::size_t size, std::size_t* used, const char* text) {
  // A piece goes in whole or not at all, and the text stays NUL-terminated after each one.
  auto put = [&](const char* piece, std::size_t n) {
    if (*used + n + 1 > size) return false;
    std::memcpy(buffer + *used, piece, n);
    *used += n;
    buffer[*used] = '\0';
    return true;
  };
  if (!put("\"", 1)) return;
  const auto* p = reinterpret_cast<const unsigned char*>(text != nullptr ? text : "");
  // Room is kept for the closing quote.
  const std::size_t limit = size - 1;
  while (*p != 0) {
    char piece[8];
    std::size_t n = 0;
    std::size_t take = 1;
    const unsigned c = *p;
    if (c == '"' || c == '\\') {
      piece[0] = '\\';
      piece[1] = static_cast<char>(c);
      n = 2;
    } else if (c < 0x20) {
      n = static_cast<std::size_t>(std::snprintf(piece, sizeof piece, "\\u%04x", c));
    } else if (c < 0x80) {
      piece[0] = static_cast<char>(c);
      n = 1;
    } else {
      // The length of a well-formed sequence (shortest form, no surrogates,
      // at most U+10FFFF), 0 when it is not one.
      std::size_t len = 0;
      unsigned min = 0;
      unsigned cp = 0;
      // Bytes that cannot start a sequence (0x80-0xC1 and 0xF5-0xFF) match no branch and keep len
      // at 0.
      if (c >= 0xC2 && c <= 0xDF) {
        len = 2;
        cp = c & 0x1F;
        min = 0x80;
      } else if (c >= 0xE0 && c <= 0xEF) {
        len = 3;
        cp = c & 0x0F;
        min = 0x800;
      } else if (c >= 0xF0 && c <= 0xF4) {
        len = 4;
        cp = c & 0x07;
        min = 0x10000;
      }
      for (std::size_t i = 1; i < len; ++i) {
        // The terminating NUL fails this test too, so a sequence cut off at the end of the text is
        // never read past its end.
        if ((p[i] & 0xC0) != 0x80) {
          len = 0;
          break;
        }
        // Each continuation byte adds six bits: E2 82 AC goes from 0x2 to 0x82 to 0x20AC.
        cp = cp << 6 | (p[i] & 0x3F);
      }
      // E0 80 AF, for instance, decodes to 0x2F, below the minimum 0x800, and ED A0 80 decodes to
      // the surrogate 0xD800; both are rejected.
      if (len != 0 && (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF))) len = 0;
      if (len == 0) {
        std::memcpy(piece, "\\ufffd", 6);
        n = 6;
      } else {
        std::memcpy(piece, p, len);
        n = len;
        take = len;
      }
    }
    // Stops at the first piece that does not fit instead of trying shorter ones later, so the
    // output is a prefix of the text. With size 10 the limit is 9: used reaches 8 at most, the
    // quote makes 9 and the NUL takes the last byte.
    if (*used + n + 1 > limit) break;
    (void)put(piece, n);
    p += take;
  }
  (void)put("\"", 1);
}

}  // namespace

int dump_syslog_to_web_esc(void* /*context*/, const LogEntry* entry, int /*remaining*/) {
  return dump_syslog_to_webx(entry, 1);
}

int dump_syslog_to_web_raw(void* /*context*/, const LogEntry* entry, int /*remaining*/) {
  return dump_syslog_to_webx(entry, 0);
}

void cgi_log(CgiVariable* variables, int escape) {
  // An accepted "debug" wins over "action", and either change returns without showing the log.
  const char* debug = guarded_value("debug", variables);
  if (debug != nullptr) {
    errno = 0;
    long level = std::strtol(debug, nullptr, 10);
    if (errno == ERANGE) level = level < 0 ? 0 : kDebugLevelMax;
    // Text without a number counts as 0; -5 becomes 0 and 250 becomes 100.
    level = std::clamp(level, 0L, kDebugLevelMax);
    KX_debug_level = static_cast<int>(level);
    KX_syslog(KX_LOG_INFO, "Debug level => %d", static_cast<int>(level));
    return;
  }
  const char* action = guarded_value("action", variables);
  if (action != nullptr && std::strcmp(action, "Clear") == 0) {
    KX_clearlog();
    return;
  }
  const HostApi* api = KX_brv_api;
  // Without the dump hook nothing is written, not even the closing line.
  if (api == nullptr || api->log.dump == nullptr) return;
  const char* which = CGI_var_getvalue("log", variables);
  const int include_debug = which != nullptr && std::strcmp(which, "debug") == 0 ? 1 : 0;
  (void)api->log.dump(nullptr, escape != 0 ? dump_syslog_to_web_esc : dump_syslog_to_web_raw, include_debug, 0);
  char now[32];
  local_time_text(std::time(nullptr), now, sizeof now);
  (void)web_server_printf("%s info: (Log Displayed)", now);
}

void cgi_control(CgiVariable* variables, int /*post*/) {
  const char* access = guarded_value("access", variables);
  if (access != nullptr) {
    // Stays 0, "default", when no name matches, so an unknown value removes the override.
    unsigned mode = 0;
    for (unsigned i = 0; i < 5; ++i) {
      // Three letters, in any case, are enough to tell the names apart: "hbo" gives 2 and "HBR"
      // gives 4. A shorter text such as "hb" matches none.
      if (strncasecmp(access, access_mode_names[i], 3) == 0) {
        mode = i;
        break;
      }
    }
    // Stored before the notification, so the parameter already holds the new mode when
    // KelvoV2Notify runs.
    set_iparam(PARAM_FORCE_ACCESS, mode);
    KelvoV2Notify(kSignalAccess);
    return;
  }
  const char* query = CGI_var_getvalue("query", variables);
  if (query == nullptr) return;
  // Values stored outside their ranges are reported at the nearest end.
  const unsigned force = std::min(get_iparam(PARAM_FORCE_ACCESS), kForceAccessMax);
  const unsigned level = std::min(get_iparam(PARAM_ACCESS_LEVEL), kAccessLevelMax);
  const bool all = strncasecmp(query, "all", 3) == 0;
  if (all || strncasecmp(query, "acc", 3) == 0) (void)web_server_printf("access=%s\n", access_mode_names[force]);
  if (all || strncasecmp(query, "def", 3) == 0) {
    (void)web_server_printf("default=%s\n", access_mode_names[level + 1]);
  }
}

void cgi_icon() {
  // Preset to red, which is what gets reported if the status call leaves the colour untouched.
  int colour = STATUS_RED;
  const char* text = TrayIconGetStatus(&colour, "en");
  (void)web_server_printf("%s\n%s\n", kColoursUpper[colour_index(colour)], text != nullptr ? text : "");
  static char tray[4096];
  tray[0] = '\0';
  (void)ACM_tray_status(tray, static_cast<int>(sizeof tray));
  // Together with the cleared first byte this keeps the print inside the buffer, whether the call
  // wrote nothing or filled it.
  tray[sizeof tray - 1] = '\0';
  (void)web_server_printf("%s\n", tray);
}

const char* hq_attach_state() {
  ServerStatusInfo info{};
  if (get_hq_status(&info) <= 0) return "n/a";
  // The first flag selects which later one counts: after '+' it is flags[2], after '-' it is
  // flags[1]. Any combination not listed gives "n/a".
  if (info.flags[0] == '+') {
    if (info.flags[2] == '+') return "yes";
    if (info.flags[2] == '-') return "no";
    return "n/a";
  }
  if (info.flags[0] == '-') {
    if (info.flags[1] == 'D') return "deleted";
    if (info.flags[1] == 'j') return "disabled";
  }
  return "n/a";
}

const char* json_status(const char* language) {
  static char buffer[4096];
  int colour = STATUS_RED;
  const char* text = TrayIconGetStatus(&colour, language);
  char status[256];
  std::snprintf(status, sizeof status, "%s", text != nullptr ? text : "");
  // The revision is stored as Latin-1 with character references.
  char* revision = latin1_to_utf8_fulldecode(get_param(PARAM_REVISION));
  const char* attach = hq_attach_state();
  const struct {
    const char* name;
    const char* value;
  } members[] = {
      {"color", kColoursLower[colour_index(colour)]},
      {"status", status},
      {"version", revision != nullptr ? revision : ""},
      {"attach", attach},
  };
  std::size_t used = 0;
  buffer[0] = '\0';
  auto put = [&](const char* piece) {
    const std::size_t n = std::strlen(piece);
    if (used + n + 1 > sizeof buffer) return;
    std::memcpy(buffer + used, piece, n + 1);
    used += n;
  };
  put("{\n");
  for (std::size_t i = 0; i < sizeof members / sizeof members[0]; ++i) {
    put("  ");
    // The strings get 8 bytes less than the buffer, which leaves room for the punctuation that put
    // adds after a long value.
    json_string(buffer, sizeof buffer - 8, &used, members[i].name);
    put(": ");
    json_string(buffer, sizeof buffer - 8, &used, members[i].value);
    put(i + 1 < sizeof members / sizeof members[0] ? ",\n" : "\n");
  }
  put("}\n");
  // Only now, because members points into this text until the loop has finished.
  KX_free(revision);
  return buffer;
}

const char* json_status_language(CgiVariable* variables) {
  // Compares length as well as text, so "e" or "english" does not match "en". It returns the
  // table's own string, which does not depend on the request's storage.
  auto known = [](const char* code, std::size_t n) -> const char* {
    for (const char* l : kStatusLanguages) {
      if (std::strlen(l) == n && std::strncmp(l, code, n) == 0) return l;
    }
    return nullptr;
  };
  const char* lang = CGI_var_getvalue("lang", variables);
  if (lang != nullptr) {
    const char* l = known(lang, std::strlen(lang));
    if (l != nullptr) return l;
  }
  const char* accept = CGI_var_getvalue_from("Accept-Language", variables, CGI_SRC_HEADER);
  for (const char* p = accept; p != nullptr && *p != '\0';) {
    const std::size_t entry = std::strcspn(p, ",");
    // Cuts the code at ';' so that "fr;q=0.8" is looked up as "fr". Weights are not compared;
    // position in the list decides, and "en-US,de" gives "de".
    const std::size_t code = std::strcspn(p, ",;");
    const char* l = known(p, std::min(entry, code));
    if (l != nullptr) return l;
    p += entry;
    if (*p == ',') ++p;
  }
  return nullptr;
}
