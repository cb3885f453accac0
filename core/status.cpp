// The tray status with its one push level, its export, the SDK get-text
// operation over the language table, and the server status line with its
// parser (see status.h).
#include "core/status.h"

#include <cstdio>
#include <cstring>
#include <ctime>

#include "core/lib/host_api.h"
#include "core/lib/kx_alloc.h"
#include "core/lib/kx_syslog.h"
#include "platform/vx/vx.h"

// ===========================================================================
// Texts
// ===========================================================================
namespace {

// Row found by the last lookup; the next lookup of the same language skips
// the search.
int g_last_row = 0;

// The cached row counts only when its code matches, so a change of language merely costs a new
// search. A null language gives row 0 and leaves the cache alone. An unknown one leaves the loop
// with row 0 and caches that, so row 0 must stay the fallback language.
int language_row(const char* language) {
  if (language == nullptr) return 0;
  const char* cached = brv_language_messages[g_last_row].code;
  if (cached != nullptr && std::strcmp(cached, language) == 0) return g_last_row;
  int row = 0;
  for (int i = 0; brv_language_messages[i].code != nullptr; ++i) {
    if (std::strcmp(brv_language_messages[i].code, language) == 0) {
      row = i;
      break;
    }
  }
  g_last_row = row;
  return row;
}

// At most size - 1 bytes are copied, which leaves room for the terminator: with size 4, "abcde"
// becomes "abc".
void copy_cut(char* buffer, std::size_t size, const char* text) {
  if (buffer == nullptr || size == 0) return;
  std::size_t n = std::strlen(text);
  if (n >= size) n = size - 1;
  std::memcpy(buffer, text, n);
  buffer[n] = '\0';
}

}  // namespace

// Callers must use the returned pointer, since the text may be in the buffer, in the table or a
// literal "". Code 0x112, for example, has the format flag set and index 0x12 = 18, so the
// argument is formatted into text 18. Code 18 with no argument returns the table's text directly.
const char* brv_sdk_get_text(char* buffer, std::size_t size, const char* language, int code,
                             const char* argument) {
  const int row = language_row(language);
  const bool format = (code & STATUS_FORMAT_FLAG) != 0;
  const int index = code & ~STATUS_FORMAT_FLAG;
  const char* text = "";
  if (index >= 0 && index < STATUS_TEXT_COUNT) {
    const char* t = brv_language_messages[row].texts[index];
    if (t != nullptr) text = t;
  }
  if (format) {
    if (buffer == nullptr || size == 0) return "";
    // The format is one of the table's own texts, with at most one "%s".
    std::snprintf(buffer, size, text, argument != nullptr ? argument : "");
    return buffer;
  }
  if (argument != nullptr) {
    if (buffer == nullptr || size == 0) return "";
    copy_cut(buffer, size, text);
    return buffer;
  }
  return text;
}

// ===========================================================================
// The tray status
// ===========================================================================
namespace {

// The record owns both strings. A saved_code other than 0 marks the saved half as in use, so Push
// and Pop test that field and not the colour or the argument.
struct TrayStatus {
  int colour;
  int code;
  char* argument;
  int saved_colour;
  int saved_code;  // 0: nothing saved
  char* saved_argument;
};

TrayStatus g_tray = {STATUS_RED, 0, nullptr, STATUS_COLOUR_NONE, 0, nullptr};

// The argument is handed out as the record's own pointer, not as a copy: the next Set, Push or Pop
// may free it, and the caller must not.
int Get(int* colour, int* code, char** argument) {
  if (colour != nullptr) *colour = g_tray.colour;
  if (code != nullptr) *code = g_tray.code;
  if (argument != nullptr) *argument = g_tray.argument;
  return 0;
}

// The new argument is copied before the old one is freed, so a caller may pass a pointer it got
// from Get.
int Set(int colour, int code, const char* argument) {
  g_tray.code = code;
  char* copy = argument != nullptr ? KX_strdup(argument) : nullptr;
  KX_free(g_tray.argument);
  g_tray.argument = copy;
  g_tray.colour = colour;
  return 0;
}

// Only the first push saves code and argument; while something is saved, the current code is
// itself a pushed one and is just replaced. The argument moves to the saved half without a copy.
// Clearing g_tray.argument is therefore essential, or Set would free the string that
// saved_argument now holds.
int Push(int colour, int code, const char* argument) {
  g_tray.saved_colour = g_tray.colour;
  if (g_tray.saved_code == 0) {
    g_tray.saved_code = g_tray.code;
    KX_free(g_tray.saved_argument);
    g_tray.saved_argument = g_tray.argument;
    g_tray.code = 0;
    g_tray.argument = nullptr;
  }
  return Set(colour, code, argument);
}

// Set makes its own copy of the saved argument, so the saved one can be freed only after that
// call. saved_code is cleared last; a second pop without a push in between then returns at the
// first line.
int Pop() {
  if (g_tray.saved_code == 0) return 0;
  if (g_tray.saved_colour != STATUS_COLOUR_NONE) g_tray.colour = g_tray.saved_colour;
  g_tray.saved_colour = STATUS_COLOUR_NONE;
  Set(g_tray.colour, g_tray.saved_code, g_tray.saved_argument);
  KX_free(g_tray.saved_argument);
  g_tray.saved_argument = nullptr;
  g_tray.saved_code = 0;
  return 0;
}

}  // namespace

int brv_status_initialize(StatusOps* ops) {
  ops->get = Get;
  ops->set = Set;
  ops->push = Push;
  ops->pop = Pop;
  ops->init = nullptr;
  ops->deinit = nullptr;
  return 0;
}

void TrayIconExport() {
  HostApi* api = KX_brv_api;
  if (api == nullptr || api->platform.export_status == nullptr || api->status.get == nullptr) {
    return;
  }
  int colour = STATUS_RED;
  int code = 0;
  char* argument = nullptr;
  api->status.get(&colour, &code, &argument);
  char text[512];
  // The rendered text may lie in this function's stack buffer, and the argument still belongs to
  // the status record. The export hook must copy whatever it wants to keep after it returns.
  const char* rendered = brv_sdk_get_text(text, sizeof text, api->status_lang, code, argument);
  api->platform.export_status(colour, code, argument, rendered);
}

// The change goes through the host record's operation and TrayIconExport reads it back through
// `get`, so what is exported is what the operations really hold.
void TrayIconSetStatus(int colour, int code, const char* argument) {
  HostApi* api = KX_brv_api;
  if (api == nullptr || api->status.set == nullptr) return;
  api->status.set(colour, code, argument);
  TrayIconExport();
}

void TrayIconPushStatus(int colour, int code, const char* argument) {
  HostApi* api = KX_brv_api;
  if (api == nullptr || api->status.push == nullptr) return;
  api->status.push(colour, code, argument);
  TrayIconExport();
}

void TrayIconPopStatus() {
  HostApi* api = KX_brv_api;
  if (api == nullptr || api->status.pop == nullptr) return;
  api->status.pop();
  TrayIconExport();
}

const char* TrayIconGetStatus(int* colour, const char* language) {
  static char text[256];
  HostApi* api = KX_brv_api;
  if (api == nullptr || api->status.get == nullptr) return "n/a";
  int c = STATUS_RED;
  int code = 0;
  char* argument = nullptr;
  api->status.get(&c, &code, &argument);
  if (colour != nullptr) *colour = c;
  const char* rendered = brv_sdk_get_text(text, sizeof text, language, code, argument);
  // A code without format flag and argument comes back as a pointer into the table. Copying it
  // here gives callers the same static buffer in either case, which the next call overwrites.
  if (rendered != text) copy_cut(text, sizeof text, rendered);
  return text;
}

void TrayIconInit() {
  HostApi* api = KX_brv_api;
  if (api != nullptr && api->status.init != nullptr) api->status.init();
}

void TrayIconDeinit() {
  HostApi* api = KX_brv_api;
  if (api != nullptr && api->status.deinit != nullptr) api->status.deinit();
}

void TrayIconReset() {
  HostApi* api = KX_brv_api;
  if (api != nullptr && api->tray_reset != nullptr) api->tray_reset();
}

// ===========================================================================
// The server status line
// ===========================================================================
namespace {

// Kept terminated within its size: the last byte is never written.
char g_line[HQ_STATUS_LINE_SIZE] = "";

struct ReasonCode {
  char letter;
  int code;
};
// The letters are case-sensitive: 'R' has a code, 'r' has none. No entry may use code 0, because
// hq_status_reason_code returns 0 for an unknown letter.
constexpr ReasonCode kReasons[] = {
    {'b', STATUS_SERVER_BUSY},   {'f', STATUS_CANNOT_CONNECT}, {'j', STATUS_REJECTED},
    {'s', STATUS_BAD_SERIAL},    {'l', STATUS_MAINTENANCE},    {'R', STATUS_SERVER_STARTING},
    {'E', STATUS_LOGIN_FAILED},  {'T', STATUS_TIMED_OUT},      {'D', STATUS_DELETED},
};

bool is_hex(char c, std::uint32_t* value) {
  if (c >= '0' && c <= '9') {
    *value = static_cast<std::uint32_t>(c - '0');
  } else if (c >= 'a' && c <= 'f') {
    *value = static_cast<std::uint32_t>(c - 'a' + 10);
  } else if (c >= 'A' && c <= 'F') {
    *value = static_cast<std::uint32_t>(c - 'A' + 10);
  } else {
    return false;
  }
  return true;
}

// Reads a number in base 16 or 10 at *pos (saturating at the u32 maximum)
// and advances past its digits.
std::uint32_t read_number(const char* line, std::size_t* pos, int base) {
  std::uint32_t value = 0;
  for (;;) {
    const char c = line[*pos];
    std::uint32_t digit = 0;
    if (base == 16) {
      if (!is_hex(c, &digit)) break;
    } else {
      if (c < '0' || c > '9') break;
      digit = static_cast<std::uint32_t>(c - '0');
    }
    const auto b = static_cast<std::uint32_t>(base);
    // The limit is tested before the multiplication, so the sum cannot wrap. In base 10, 429496729
    // followed by 5 gives exactly 4294967295; followed by 6 it exceeds (4294967295 - 6) / 10 =
    // 429496728 and saturates. Further digits keep it at the maximum.
    value = value > (0xFFFFFFFFu - digit) / b ? 0xFFFFFFFFu : value * b + digit;
    ++*pos;
  }
  return value;
}

}  // namespace

int hq_status_reason_code(char letter) {
  for (const ReasonCode& r : kReasons) {
    if (r.letter == letter) return r.code;
  }
  return 0;
}

const char* hq_status_line() { return g_line; }

void set_hq_pool_info() {}

void init_hq_status(const char* server, unsigned port, const char* path) {
  std::snprintf(g_line, sizeof g_line, "V2??????00000000:00000000:%d:%lu:%s:%u (%s)\n",
                vx_task_self(), static_cast<unsigned long>(static_cast<std::uint32_t>(std::time(nullptr))),
                server != nullptr ? server : "", port, path != nullptr ? path : "");
}

int get_hq_status(ServerStatusInfo* info) {
  const std::size_t len = std::strlen(g_line);
  if (KX_debug_level.load() > 2) {
    KX_syslog(7, "Status: '%.*s'", len > 0 ? static_cast<int>(len - 1) : 0, g_line);
  }
  // Eight characters cover the 'V', the state digit and the six flags. Parsing from position 8
  // then starts at the terminator at worst, where the missing ':' ends it with -1.
  if (len < 8 || g_line[0] != 'V') return -1;
  const int state = g_line[1] - '0';
  if (info == nullptr) return g_line[2] == '+' ? state : 0;

  info->state = state;
  std::memcpy(info->flags, g_line + 2, sizeof info->flags);
  std::size_t pos = 8;
  info->first_hex = read_number(g_line, &pos, 16);
  if (g_line[pos] != ':') return -1;
  ++pos;
  info->second_hex = read_number(g_line, &pos, 16);
  if (g_line[pos] != ':') return -1;
  ++pos;
  info->pid = read_number(g_line, &pos, 10);
  info->status_text = nullptr;
  info->status_code = 0;

  // A failure line ends the parse here, so `time` and `rest` keep what the caller had in them;
  // set_hq_status passes a zeroed record.
  if (g_line[2] == '-') {
    info->status_code = hq_status_reason_code(g_line[3]);
    if (info->status_code != 0) {
      static char reason[512];
      const HostApi* api = KX_brv_api;
      const char* language = api != nullptr ? api->server_status_lang : nullptr;
      const char* text = brv_sdk_get_text(reason, sizeof reason, language, info->status_code, "");
      info->status_text = text;
    }
    return state;
  }
  if (g_line[pos] != ':') return -1;
  ++pos;
  info->time = read_number(g_line, &pos, 10);
  if (g_line[pos] != ':') return -1;
  ++pos;
  copy_cut(info->rest, sizeof info->rest, g_line + pos);
  return state;
}

void set_hq_status(int position, char c1, char c2) {
  if (KX_debug_level.load() > 1) {
    // Shown as the characters themselves; a c2 of 0 shows nothing.
    const char shown[3] = {c1, c2, '\0'};
    KX_syslog(7, "HQS[%d]=%s", position, shown);
  }
  if (position < 0) {
    if (g_line[2] == '-') return;
    g_line[0] = '\0';
  } else if (position <= 510) {
    g_line[position] = c1;
    // Byte 511 is the terminator. At position 510 c1 is still written, but c2 would land on that
    // byte and is dropped.
    if (c2 != '\0' && position + 1 < static_cast<int>(sizeof g_line) - 1) {
      g_line[position + 1] = c2;
    }
  }
  ServerStatusInfo info{};
  // The state is tested before the '-' flag because a line that did not parse leaves no reliable
  // reason code in the record. Emptying the line gives -1 here and so also ends as "Not
  // connected".
  const int state = get_hq_status(&info);
  if (state <= 0) {
    TrayIconSetStatus(STATUS_RED, STATUS_NOT_CONNECTED, nullptr);
  } else if (g_line[2] == '-') {
    TrayIconSetStatus(STATUS_RED,
                      info.status_code != 0 ? info.status_code : STATUS_CONNECTION_FAILED, nullptr);
  }
}
