// The configuration file and the serial file (see config_file.h): the grammar
// of "brv.txt" as read, its lines as written, and the serial file.
//
// The reader is deliberately lenient (blanks, comments, empty lines, blanks
// around '=') because people edit the file by hand; the writer only ever
// produces "name=value" lines.
#include "core/store/config_file.h"

#include <cstring>

#include "core/lib/brv_lib.h"
#include "core/lib/dynbuf.h"
#include "core/lib/kx_syslog.h"
#include "core/lib/replace_file.h"
#include "core/store/params.h"
#include "core/store/scrambler.h"
#include "platform/vx/vx.h"

namespace {

constexpr std::size_t kValueBufferLimit = 0x400000;  // 4 MiB
constexpr int kSerialLineMax = 255;

const char* g_config_path = nullptr;
// The one configuration file being written, between file_config_open(0) and its
// close, and the handle the store was given for it.
ReplaceFile g_out;
std::FILE* g_out_handle = nullptr;
// A whole line as written: name, '=', "~~" and the scrambled value, line feed.
char g_line[KX_CONFIG_NAME_MAX + 4 + 2 * (KX_CONFIG_VALUE_MAX + 1) + 2];

bool is_name_char(int c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}
bool is_blank(int c) { return c == ' ' || c == '\t'; }
bool is_line_end(int c) { return c == '\r' || c == '\n' || c == EOF; }

int skip_line(std::FILE* f, int c) {
  while (!is_line_end(c)) c = std::getc(f);
  return c;
}

// Reads one serial line: up to a line feed, keeping at most kSerialLineMax
// characters and cutting at the first CR. False at the end of the file.
bool read_serial_line(std::FILE* f, char* out) {
  int c = std::getc(f);
  if (c == EOF) return false;
  int n = 0;
  bool cut = false;
  while (c != EOF && c != '\n') {
    if (c == '\r') cut = true;
    if (!cut && n < kSerialLineMax) out[n++] = static_cast<char>(c);
    c = std::getc(f);
  }
  out[n] = '\0';
  return true;
}

}  // namespace

int brv_config_initialize(ConfigStorageHooks* block) {
  block->storage_mode = 1;
  block->file_charset = 2;
  block->read_only_count = 0;
  block->serial_mode = 1;
  block->open = file_config_open;
  block->close = file_config_close;
  block->load = file_config_load;
  block->read_item = nullptr;
  block->set = file_config_set;
  block->delete_item = nullptr;
  block->reset = file_config_reset;
  g_config_path = brv_lib_map_config_path("brv.txt");
  block->serial_path = brv_lib_map_config_path(".serial");
  if (g_config_path == nullptr || block->serial_path == nullptr) {
    block->serial_mode = 0;
    return -1;
  }
  return 0;
}

void brv_config_destroy(ConfigStorageHooks* block) {
  brv_lib_map_config_path_destroy();
  brv_lib_map_status_path_destroy();
  g_config_path = nullptr;
  if (block != nullptr) block->serial_path = nullptr;
}

const char* file_config_path() { return g_config_path; }

std::FILE* file_config_open(int mode) {
  if (g_config_path == nullptr) return nullptr;
  if (mode == 0) {
    if (g_out_handle != nullptr) replace_file_discard(&g_out);
    g_out_handle = nullptr;
    // The file is rewritten only when its lines change: a flush of the same
    // settings, as every start makes, leaves the flash alone.
    if (replace_file_open_unless_same(&g_out, g_config_path, true) != 0) return nullptr;
    g_out_handle = replace_file_handle(&g_out);
    return g_out_handle;
  }
  std::FILE* f = vx_fopen(g_config_path, "r");
  if (f == nullptr) KX_syslog(KX_LOG_INFO, "%d: Could not open %s", 128, g_config_path);
  return f;
}

int file_config_close(std::FILE* stream, int /*mode*/) {
  if (stream == nullptr) return -1;
  if (stream == g_out_handle) {
    g_out_handle = nullptr;
    return replace_file_commit(&g_out);
  }
  return std::fclose(stream) == 0 ? 0 : -1;
}

int file_config_set(std::FILE* stream, const char* name, const char* value, int length,
                    int password) {
  if (value == nullptr) return 0;
  if (stream == nullptr || name == nullptr || length < 0) return -1;
  std::size_t name_len = std::strlen(name);
  if (length > KX_CONFIG_VALUE_MAX || name_len > KX_CONFIG_NAME_MAX) {
    KX_syslog(KX_LOG_ERROR, "Conf: '%s' not saved: value of %d bytes too long", name, length);
    if (stream == g_out_handle) g_out.failed = 1;
    return -1;
  }
  std::size_t n = name_len;
  std::memcpy(g_line, name, n);
  g_line[n++] = '=';
  if (password) {
    g_line[n++] = '~';
    g_line[n++] = '~';
    n += static_cast<std::size_t>(
        password_encoder(g_line + n, static_cast<int>(sizeof g_line - n - 1), value, length));
  } else {
    std::memcpy(g_line + n, value, static_cast<std::size_t>(length));
    n += static_cast<std::size_t>(length);
  }
  g_line[n++] = '\n';
  int result;
  if (stream == g_out_handle) {
    result = replace_file_write(&g_out, g_line, n);
  } else {
    result = vx_fwrite(g_line, 1, n, stream) == n ? 0 : -1;
  }
  if (password) std::memset(g_line, 0, n);
  return result;
}

int file_config_load(std::FILE* f, ConfigLoadFn callback) {
  dynbuf* value = dynbuf_open("brvconfigunixfileload", KX_vsyslog, kValueBufferLimit);
  if (value == nullptr) return -1;
  char name[KX_CONFIG_NAME_MAX + 1];
  int c = std::getc(f);
  for (;;) {
    while (c == ' ' || c == '\t' || c == '\r' || c == '\n') c = std::getc(f);
    if (c == EOF) break;
    if (c == '#') {
      c = skip_line(f, c);
      continue;
    }
    int n = 0;
    bool too_long = false;
    while (is_name_char(c)) {
      if (n < KX_CONFIG_NAME_MAX) {
        name[n++] = static_cast<char>(c);
      } else {
        too_long = true;
      }
      c = std::getc(f);
    }
    name[n] = '\0';
    while (is_blank(c)) c = std::getc(f);
    if (too_long || c != '=') {
      c = skip_line(f, c);
      continue;
    }
    c = std::getc(f);
    while (is_blank(c)) c = std::getc(f);
    dynbuf_reuse(value);
    bool overflow = false;
    while (!is_line_end(c)) {
      if (!overflow && dynbuf_fputc(value, c, 1) < 0) overflow = true;
      c = std::getc(f);
    }
    if (overflow) continue;
    std::size_t len = dynbuf_len(value);
    char* text = dynbuf_access(value);
    while (len > 0 && is_blank(text[len - 1])) --len;
    char empty[1] = {'\0'};
    if (text == nullptr) {
      text = empty;
    } else {
      text[len] = '\0';  // the room was reserved by every append
    }
    if (callback(name, text, static_cast<int>(len)) != 0) {
      bool secret = param_is_hidden(lookup_param(name));
      KX_syslog(KX_LOG_ERROR, "Unknown parameter: %s=%s", name, secret ? "****" : text);
    }
  }
  dynbuf_close(value);
  return 0;
}

namespace {
// Removes a file and what a killed write may have left beside it.
void remove_with_temp(const char* path) {
  (void)vx_unlink(path);
  char temp[1040];
  std::snprintf(temp, sizeof temp, "%s.tmp", path);
  (void)vx_unlink(temp);
}
}  // namespace

int file_config_reset(int factory) {
  if (g_config_path != nullptr) remove_with_temp(g_config_path);
  if (factory && KX_brv_api != nullptr && KX_brv_api->config.serial_path != nullptr) {
    remove_with_temp(KX_brv_api->config.serial_path);
  }
  return 0;
}

void read_serial_from_file(const char* path) {
  std::FILE* f = vx_fopen(path, "r");
  if (f == nullptr) return;
  KX_syslog(KX_LOG_DEBUG, "Load serial file: %s", path);
  char line[kSerialLineMax + 1];
  static constexpr int kIds[2] = {PARAM_SERIAL, PARAM_SERIAL2};
  for (int id : kIds) {
    if (!read_serial_line(f, line)) break;
    if (line[0] != '\0') load_param_1(id, line, static_cast<int>(std::strlen(line)));
  }
  std::memset(line, 0, sizeof line);
  std::fclose(f);
}

int write_serial_to_file(const char* path) {
  ReplaceFile out;
  if (replace_file_open(&out, path, true) != 0) return -1;
  static constexpr int kIds[2] = {PARAM_SERIAL, PARAM_SERIAL2};
  for (int id : kIds) {
    const char* value = get_param(id);
    if (replace_file_write(&out, value, std::strlen(value)) != 0 ||
        replace_file_write(&out, "\n", 1) != 0) {
      break;
    }
  }
  return replace_file_commit(&out);
}
