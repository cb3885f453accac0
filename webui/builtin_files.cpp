// Serving the built-in files (see builtin_files.h): lookup, the static-file
// answer, the template scanner of the help text and the custom logo.
#include "webui/builtin_files.h"

#include <cstring>

#include "core/store/confmark.h"
#include "core/lib/host_api.h"
#include "core/lib/kx_syslog.h"
#include "webui/http_server.h"
#include "webui/response.h"

namespace {

// Longest directive text taken behind "@@".
constexpr std::size_t kDirectiveMax = 79;
// Includes nest this deep at most, so a file that includes itself ends.
constexpr int kIncludeDepth = 4;

// Skips an empty run, so the scanner can flush the text before a mark without first testing
// whether there is any.
void send_bytes(const unsigned char* p, std::size_t n) {
  if (n != 0) web_server_send_chunk(reinterpret_cast<const char*>(p), static_cast<int>(n));
}

// Jumps from one '@' to the next. Text from start up to a mark is sent in one piece; pos alone
// moves past an ordinary '@', so that character goes out later with the text around it.
void send_template(const BuiltinFile* row, int depth) {
  const unsigned char* const data = row->data;
  const std::size_t len = row->length;
  bool skipping = false;
  std::size_t start = 0;  // first byte of the text still to be sent
  std::size_t pos = 0;    // where the search for the next '@' goes on
  for (;;) {
    const void* hit = pos < len ? std::memchr(data + pos, '@', len - pos) : nullptr;
    if (hit == nullptr) {
      if (!skipping) send_bytes(data + start, len - start);
      return;
    }
    const std::size_t at = static_cast<std::size_t>(static_cast<const unsigned char*>(hit) - data);
    // Replaced wherever it stands in a line. In a skipped part the mark is still stepped over, but
    // nothing is sent.
    if (len - at >= 6 && std::memcmp(data + at, "@YEAR@", 6) == 0) {
      if (!skipping) {
        send_bytes(data + start, at - start);
        web_server_send_chunk("2022", 4);
      }
      start = pos = at + 6;
      continue;
    }
    // A directive must follow a line feed that lies in the unsent text. The test at > start also
    // keeps data[at - 1] inside the data when '@' is the first byte.
    const bool directive = at > start && data[at - 1] == '\n' && at + 1 < len && data[at + 1] == '@';
    if (!directive) {
      pos = at + 1;
      continue;
    }
    if (!skipping) send_bytes(data + start, at - start);
    std::size_t text_end = at + 2;
    while (text_end < len && data[text_end] != '\n') ++text_end;
    char text[kDirectiveMax + 1];
    // The cut at 79 bytes limits just the copy that is compared; text_end still passes the whole
    // line.
    std::size_t n = text_end - (at + 2);
    if (n > kDirectiveMax) n = kDirectiveMax;
    std::memcpy(text, data + at + 2, n);
    text[n] = '\0';
    if (KX_debug_level.load() > 5) KX_syslog(KX_LOG_DEBUG, "%s: @@%s", row->name, text);
    // That line feed is also what lets a directive on the very next line be recognised.
    start = pos = text_end;  // the line feed behind the directive stays

    // A single flag holds the state, so blocks do not nest. For IF, A, ELSE, B, END the text A is
    // sent and B is skipped.
    if (std::strncmp(text, "END", 3) == 0) {
      skipping = false;
    } else if (std::strncmp(text, "ELSE", 4) == 0) {
      skipping = !skipping;
    } else if (std::strncmp(text, "IF:", 3) == 0) {
      skipping = false;
    } else if (std::strncmp(text, "INCLUDE:", 8) == 0 && !skipping) {
      // The outer file has depth 0 and the deepest include depth 4; an include found there is
      // dropped, as is an unknown name. The included file starts with its own skipping flag.
      const BuiltinFile* inc = find_fixed_page(text + 8, nullptr);
      if (inc != nullptr && depth < kIncludeDepth) send_template(inc, depth + 1);
    }
  }
}

// The lookup comes before the not-modified test, so that an unknown name gets 404 even when the
// request carries a date.
int serve(const char* rest, const char* user, bool with_template) {
  const BuiltinFile* row = find_fixed_page(rest, user);
  if (row == nullptr) {
    web_server_header_done(404);
    return WS_HANDLER_ANSWERED;
  }
  if (ws_not_modified(WEB_BUILD_DATE, WEB_BUILD_DATE_LEN)) return WS_HANDLER_ANSWERED;
  web_server_send_static_http_hdr(row->mime, nullptr);
  if (with_template) {
    patch_file_send(row);
  } else {
    send_bytes(row->data, row->length);
  }
  return WS_HANDLER_ANSWERED;
}

// The logo's Last-Modified text, formatted again only for a new timestamp.
char g_logo_date[80];
unsigned long g_logo_date_of = 0;
// Needed because a first timestamp of 0 would equal the initial g_logo_date_of and leave the date
// text empty.
bool g_logo_date_set = false;

}  // namespace

// An override name that is not in the table gives no row; the plain name is not tried after it.
const BuiltinFile* find_fixed_page(const char* name, const char* override_name) {
  const char* wanted = override_name != nullptr ? override_name : name;
  if (wanted == nullptr) return nullptr;
  for (const BuiltinFile* row = web_page_data; row->name != nullptr; ++row) {
    if (std::strcmp(row->name, wanted) == 0) return row;
  }
  return nullptr;
}

int fixed_page(const char* rest, const char* user) { return serve(rest, user, false); }

int patch_file(const char* rest, const char* user) { return serve(rest, user, true); }

void patch_file_send(const BuiltinFile* row) {
  if (row != nullptr) send_template(row, 0);
}

int custom_logo_page(const char* /*rest*/, const char* /*user*/) {
  unsigned long timestamp = 0;
  const char* type = CGI_get_logo_file_type(&timestamp);
  // Without a logo the answer is an empty text page with code 200, not a 404.
  if (type == nullptr || logo_binary_data == nullptr) {
    (void)web_server_printf("Content-Type: text/plain\r\n");
    web_server_header_done(200);
    return WS_HANDLER_ANSWERED;
  }
  if (!g_logo_date_set || g_logo_date_of != timestamp) {
    web_server_format_time(g_logo_date, sizeof g_logo_date, static_cast<std::time_t>(timestamp));
    g_logo_date_of = timestamp;
    g_logo_date_set = true;
  }
  if (ws_not_modified(g_logo_date, std::strlen(g_logo_date))) return WS_HANDLER_ANSWERED;
  web_server_send_static_http_hdr(mime_type_from_file(type), g_logo_date);
  send_bytes(logo_binary_data, static_cast<std::size_t>(logo_binary_len));
  return WS_HANDLER_ANSWERED;
}
