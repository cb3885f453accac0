// The generic reader and writer of record lists (see record_file.h): one line
// per record, items key=value, the field table deciding how each value is read
// and written.
//
// The writer formats every line before it changes any slot, so a record that
// cannot be formatted leaves the stored list as it was; a record too long for
// its slot is refused rather than cut inside a quoted value.
#include "core/store/record_file.h"

#include <arpa/inet.h>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <strings.h>

#include "core/lib/dynbuf.h"
#include "core/lib/kx_alloc.h"
#include "core/lib/kx_strings.h"
#include "core/lib/kx_syslog.h"
#include "core/store/params.h"
#include "core/store/scrambler.h"
#include "platform/vx/vx.h"

namespace {

constexpr std::size_t kLineLimit = 0x8000;  // 32 KiB, file lines and written lines
constexpr int kPasswordMax = 511;

// One value token, at most a whole line long.
char g_token[kLineLimit + 1];

bool ends_value(unsigned char c) { return c <= 0x20 || c == 0x7f; }
bool is_blank(unsigned char c) { return c == ' ' || c == '\t'; }

bool is_catch_all(const ConfigSpec* e) { return e->key[0] == '*' && e->key[1] == '\0'; }

// The entry that takes an item: the first with exactly this key, or the
// catch-all entry when the search reaches it first; none when nothing takes it.
const ConfigSpec* find_entry(const ConfigSpec* table, const char* key, std::size_t len) {
  for (const ConfigSpec* e = table + 1; e->key != nullptr; ++e) {
    if (is_catch_all(e)) return e;
    if (std::strlen(e->key) == len && std::memcmp(e->key, key, len) == 0) return e;
  }
  return nullptr;
}

// A field of the record, or none when the table places it outside the record.
char* field_of(const ConfigSpec* table, void* record, const ConfigSpec* e, std::size_t need) {
  if (static_cast<std::size_t>(e->offset) + need > table[0].size) return nullptr;
  return static_cast<char*>(record) + e->offset;
}

// The raw value up to the next blank or control character, into g_token.
int raw_value(const char* p) {
  std::size_t n = 0;
  while (p[n] && !ends_value(static_cast<unsigned char>(p[n])) && n < kLineLimit) ++n;
  std::memcpy(g_token, p, n);
  g_token[n] = '\0';
  return static_cast<int>(n);
}

void store_number(char* field, std::uint16_t size, long value, bool is_signed) {
  if (size == 1) {
    if (is_signed) {
      auto v = static_cast<std::int8_t>(value);
      std::memcpy(field, &v, 1);
    } else {
      auto v = static_cast<std::uint8_t>(value);
      std::memcpy(field, &v, 1);
    }
  } else if (size == 2) {
    auto v = static_cast<std::uint16_t>(value);
    std::memcpy(field, &v, 2);
  } else if (size == 4) {
    auto v = static_cast<std::uint32_t>(value);
    std::memcpy(field, &v, 4);
  }
}

long load_number(const char* field, std::uint16_t size, bool is_signed) {
  if (size == 1) {
    if (is_signed) {
      std::int8_t v;
      std::memcpy(&v, field, 1);
      return v;
    }
    std::uint8_t v;
    std::memcpy(&v, field, 1);
    return v;
  }
  if (size == 2) {
    if (is_signed) {
      std::int16_t v;
      std::memcpy(&v, field, 2);
      return v;
    }
    std::uint16_t v;
    std::memcpy(&v, field, 2);
    return v;
  }
  if (size == 4) {
    if (is_signed) {
      std::int32_t v;
      std::memcpy(&v, field, 4);
      return v;
    }
    std::uint32_t v;
    std::memcpy(&v, field, 4);
    return static_cast<long>(v);
  }
  return 0;
}

bool is_numeric_size(std::uint16_t size) { return size == 1 || size == 2 || size == 4; }

// "no", "off" and "false" (any case) mean off, although the first-character
// rule would read them as on; files written by hand use them.
bool is_false_word(const char* v) {
  return strcasecmp(v, "no") == 0 || strcasecmp(v, "off") == 0 || strcasecmp(v, "false") == 0;
}

// Reads the value of one item at p into its field; returns the characters used.
int read_value(const ConfigSpec* table, void* record, const ConfigSpec* e, const char* p,
               const char* key, std::size_t key_len) {
  const std::uint8_t type = e->type;
  if (is_catch_all(e)) {
    int used = tokcpy(g_token, p, sizeof g_token);
    char* field = field_of(table, record, e, e->size);
    if (field != nullptr && e->size > 0) {
      field[e->size - 1] = '\0';
      std::size_t have = std::strlen(field);
      char piece[256 + 2];
      std::size_t k = key_len < 256 ? key_len : 256;
      std::memcpy(piece, key, k);
      piece[k++] = '=';
      piece[k] = '\0';
      if (have > 0) zstrncat(field, " ", e->size);
      zstrncat(field, piece, e->size);
      zstrncat(field, g_token, e->size);
    }
    return used;
  }
  if (type == CFG_TYPE_STRING || type == CFG_TYPE_ALLOC ||
      (type == CFG_TYPE_PASSWORD && !(p[0] == '~' && p[1] == '~'))) {
    int used = tokcpy(g_token, p, sizeof g_token);
    if (type == CFG_TYPE_ALLOC) {
      char* field = field_of(table, record, e, sizeof(char*));
      if (field != nullptr) {
        char* old;
        std::memcpy(&old, field, sizeof old);
        KX_free(old);
        char* copy = zstrdup(g_token);
        std::memcpy(field, &copy, sizeof copy);
      }
    } else {
      char* field = field_of(table, record, e, e->size);
      if (field != nullptr && e->size > 0) zstrncpy(field, g_token, e->size);
    }
    return used;
  }
  if (type == CFG_TYPE_PASSWORD) {
    const char* q = p + 2;
    int n = 0;
    while (q[n] && !ends_value(static_cast<unsigned char>(q[n])) && n < kPasswordMax) ++n;
    char* field = field_of(table, record, e, e->size);
    if (field != nullptr && e->size > 0) {
      int m = password_decoder(field, e->size - 1, q, n);
      field[m] = '\0';
    }
    int used = 2 + n;
    while (p[used] && !ends_value(static_cast<unsigned char>(p[used]))) ++used;
    return used;
  }
  int used = raw_value(p);
  if (type >= CFG_TYPE_NONE) return used;
  char* field = field_of(table, record, e, type == CFG_TYPE_BINARY ? e->size : is_numeric_size(e->size) ? e->size : 0);
  if (field == nullptr) return used;
  switch (type) {
    case CFG_TYPE_BOOL: {
      long v = 0;
      if (is_false_word(g_token)) {
        v = 0;
      } else if (config_bool_val(static_cast<unsigned char>(g_token[0]))) {
        v = 1;
      } else {
        v = std::atoi(g_token);
      }
      store_number(field, e->size, v, false);
      break;
    }
    case CFG_TYPE_UINT:
      store_number(field, e->size, static_cast<long>(std::strtoul(g_token, nullptr, 10)), false);
      break;
    case CFG_TYPE_BINARY: {
      std::size_t pairs = static_cast<std::size_t>(used) / 2;
      std::size_t i = 0;
      for (; i < pairs && i < e->size; ++i) {
        unsigned hi = static_cast<unsigned>(g_token[2 * i] - 'A') & 0x0Fu;
        unsigned lo = static_cast<unsigned>(g_token[2 * i + 1] - 'a') & 0x0Fu;
        field[i] = static_cast<char>((hi << 4) | lo);
      }
      for (; i < e->size; ++i) field[i] = 0;
      break;
    }
    case CFG_TYPE_IPV4: {
      struct in_addr addr;
      std::uint32_t v = 0;
      if (g_token[0] != '\0' && inet_aton(g_token, &addr) != 0) v = addr.s_addr;
      if (e->size == 4) std::memcpy(field, &v, 4);
      break;
    }
    default:
      store_number(field, e->size, std::atoi(g_token), true);
      break;
  }
  return used;
}

// ---------------------------------------------------------------------------
// Writing
// ---------------------------------------------------------------------------

bool put(dynbuf* b, const char* text, std::size_t len) {
  return len == 0 || dynbuf_memcpy(b, text, len, 1) != nullptr;
}
bool put(dynbuf* b, const char* text) { return put(b, text, std::strlen(text)); }

// Starts an item: the separating blank, the key and '='.
bool begin_item(dynbuf* b, int* items, const char* key) {
  if (*items > 0 && !put(b, " ")) return false;
  ++*items;
  return put(b, key) && put(b, "=");
}

// Whether the token reader gives the text back whole when it stands bare: no
// blank, control character, quote or backslash in it.
bool reads_back_bare(const char* text) {
  for (const char* p = text; *p != '\0'; ++p) {
    const auto c = static_cast<unsigned char>(*p);
    if (ends_value(c) || c == '"' || c == '\\') return false;
  }
  return true;
}

bool put_string(dynbuf* b, int* items, const ConfigSpec* e, const char* text) {
  if (text == nullptr || text[0] == '\0') return true;
  if (!begin_item(b, items, e->key)) return false;
  if (e->flags & CFG_FLAG_QUOTED) return escape_print_dynbuf(b, text) > 0;
  const char* colon = (e->flags & CFG_FLAG_ALT) ? std::strchr(text, ':') : nullptr;
  if (reads_back_bare(text)) {
    if (colon == nullptr) return put(b, text);
    return put(b, text, static_cast<std::size_t>(colon - text)) && put(b, "-") && put(b, colon + 1);
  }
  // A bare value that would not read back as it is goes quoted all the same:
  // otherwise its blank or quote would end it or start another item.
  if (colon == nullptr) return escape_print_dynbuf(b, text) > 0;
  char* alt = zstrdup(text);
  if (alt == nullptr) return false;
  alt[colon - text] = '-';
  const bool ok = escape_print_dynbuf(b, alt) > 0;
  KX_free(alt);
  return ok;
}

// Formats the written fields of a record; the number of items, or -1 when the
// buffer cannot take them.
int format_record(const ConfigSpec* table, void* record, dynbuf* b) {
  int items = 0;
  char number[32];
  for (const ConfigSpec* e = table + 1; e->key != nullptr; ++e) {
    if (is_catch_all(e) || (e->flags & CFG_FLAG_READ_ONLY) || e->type >= CFG_TYPE_NONE) continue;
    bool ok = true;
    switch (e->type) {
      case CFG_TYPE_STRING:
      case CFG_TYPE_PASSWORD: {
        char* field = field_of(table, record, e, e->size);
        if (field == nullptr || e->size == 0) break;
        std::size_t len = strnlen(field, e->size);
        if (len == e->size) break;  // not terminated within its field: not a text
        if (e->type == CFG_TYPE_STRING) {
          ok = put_string(b, &items, e, field);
        } else if (len > 0) {
          int room = 2 * (static_cast<int>(len) + 1) + 1;
          char* scrambled = static_cast<char*>(KX_malloc(static_cast<std::size_t>(room)));
          if (scrambled == nullptr) return -1;
          int n = password_encoder(scrambled, room, field, static_cast<int>(len));
          ok = begin_item(b, &items, e->key) && put(b, "~~") && put(b, scrambled, static_cast<std::size_t>(n));
          KX_free(scrambled);
        }
        break;
      }
      case CFG_TYPE_ALLOC: {
        char* field = field_of(table, record, e, sizeof(char*));
        if (field == nullptr) break;
        char* text;
        std::memcpy(&text, field, sizeof text);
        ok = put_string(b, &items, e, text);
        break;
      }
      case CFG_TYPE_BINARY: {
        char* field = field_of(table, record, e, e->size);
        if (field == nullptr) break;
        std::size_t n = e->size;
        while (n > 0 && field[n - 1] == 0) --n;
        if (n == 0) break;
        ok = begin_item(b, &items, e->key);
        for (std::size_t i = 0; ok && i < n; ++i) {
          auto byte = static_cast<unsigned char>(field[i]);
          char pair[2] = {static_cast<char>('A' + (byte >> 4)), static_cast<char>('a' + (byte & 0x0F))};
          ok = put(b, pair, 2);
        }
        break;
      }
      default: {
        if (!is_numeric_size(e->size)) break;
        char* field = field_of(table, record, e, e->size);
        if (field == nullptr) break;
        const char* text = nullptr;
        if (e->type == CFG_TYPE_BOOL) {
          if (load_number(field, e->size, false) != 0) text = (e->flags & CFG_FLAG_ALT) ? "on" : "1";
        } else if (e->type == CFG_TYPE_UINT) {
          auto v = static_cast<unsigned long>(load_number(field, e->size, false));
          if (!(v == 0 && (e->flags & CFG_FLAG_ALT))) {
            std::snprintf(number, sizeof number, "%lu", v & 0xFFFFFFFFul);
            text = number;
          }
        } else if (e->type == CFG_TYPE_IPV4) {
          if (e->size != 4) break;
          struct in_addr addr;
          std::memcpy(&addr.s_addr, field, 4);
          if (!(addr.s_addr == 0 && (e->flags & CFG_FLAG_ALT))) {
            text = inet_ntop(AF_INET, &addr, number, sizeof number);
          }
        } else {
          long v = load_number(field, e->size, true);
          if (!(v < 1 && (e->flags & CFG_FLAG_ALT))) {
            std::snprintf(number, sizeof number, "%ld", v);
            text = number;
          }
        }
        if (text != nullptr) ok = begin_item(b, &items, e->key) && put(b, text);
        break;
      }
    }
    if (!ok) return -1;
  }
  return items;
}

void free_fields(const ConfigSpec* table, void* record) {
  for (const ConfigSpec* e = table + 1; e->key != nullptr; ++e) {
    if (e->type != CFG_TYPE_ALLOC) continue;
    char* field = field_of(table, record, e, sizeof(char*));
    if (field == nullptr) continue;
    char* text;
    std::memcpy(&text, field, sizeof text);
    KX_free(text);
    text = nullptr;
    std::memcpy(field, &text, sizeof text);
  }
}

// Where the records of a list come from is worth one line per list and load:
// saves from the web UI reach only the slots.
bool g_file_noted[3];

void note_file_source(const char* name) {
  int i = name[0] == 'a' ? 0 : name[0] == 'r' ? 1 : 2;
  if (g_file_noted[i]) return;
  g_file_noted[i] = true;
  KX_syslog(KX_LOG_INFO, "%s: records are read from this file; saved changes reach only the settings",
            name);
}

}  // namespace

// ===========================================================================
// Interface
// ===========================================================================

int config_bool_val(int c) {
  return !(c == 0 || c == '0' || ends_value(static_cast<unsigned char>(c)));
}

int get_config_items(const char* file_name, int* last) {
  int first = 0;
  int end = -1;
  switch (file_name ? file_name[0] : 0) {
    case 'a':
      first = PARAM_AGENT_FIRST;
      end = PARAM_AGENT_LAST;
      break;
    case 'r':
      first = PARAM_RELAY_FIRST;
      end = PARAM_RELAY_LAST;
      break;
    case 's':
      first = PARAM_SERVER_FIRST;
      end = PARAM_SERVER_LAST;
      break;
    default:
      break;
  }
  if (last != nullptr) *last = end;
  return first;
}

const ConfigSpec* get_config_spec(const ConfigSpec* table, const char* key) {
  if (table == nullptr || key == nullptr) return nullptr;
  for (const ConfigSpec* e = table + 1; e->key != nullptr; ++e) {
    if (std::strcmp(e->key, key) == 0) return e;
  }
  return nullptr;
}

namespace {

// Characters of the value at p that the parser takes for entry e (the rules of
// read_value, without storing anything).
std::size_t value_length(const ConfigSpec* e, const char* p) {
  if (is_catch_all(e) || e->type == CFG_TYPE_STRING || e->type == CFG_TYPE_ALLOC ||
      (e->type == CFG_TYPE_PASSWORD && !(p[0] == '~' && p[1] == '~'))) {
    return static_cast<std::size_t>(tokcpy(g_token, p, sizeof g_token));
  }
  std::size_t n = 0;
  while (p[n] && !ends_value(static_cast<unsigned char>(p[n]))) ++n;
  return n;
}

// The line as the debug line shows it: the value of every password item
// replaced by "****" (the scrambled form is reversible).
const char* masked_line(const ConfigSpec* table, const char* line) {
  static char out[kLineLimit + 1];
  std::size_t len = 0;
  auto put_text = [&](const char* text, std::size_t n) {
    if (n > kLineLimit - len) n = kLineLimit - len;
    std::memcpy(out + len, text, n);
    len += n;
  };
  const char* p = line;
  while (*p != '\0' && *p != '\r' && *p != '\n') {
    const char* start = p;
    while (is_blank(static_cast<unsigned char>(*p))) ++p;
    const char* key = p;
    while (*p != '\0' && *p != '=' && !ends_value(static_cast<unsigned char>(*p))) ++p;
    if (*p != '=') {
      put_text(start, std::strlen(start));
      break;
    }
    const ConfigSpec* e = find_entry(table, key, static_cast<std::size_t>(p - key));
    ++p;
    std::size_t n = 0;
    if (e == nullptr) {
      while (p[n] != '\0' && p[n] != ' ') ++n;
    } else {
      n = value_length(e, p);
    }
    if (e != nullptr && e->type == CFG_TYPE_PASSWORD && !is_catch_all(e)) {
      put_text(start, static_cast<std::size_t>(p - start));
      put_text("****", 4);
    } else {
      put_text(start, static_cast<std::size_t>(p - start) + n);
    }
    p += n;
  }
  out[len] = '\0';
  return out;
}

}  // namespace

void parse_config_line(const ConfigSpec* table, void* record, const char* line) {
  const char* p = line;
  while (is_blank(static_cast<unsigned char>(*p))) ++p;
  while (*p != '\0' && *p != '\r' && *p != '\n') {
    const char* key = p;
    while (*p != '\0' && *p != '=' && !ends_value(static_cast<unsigned char>(*p))) ++p;
    if (*p != '=') {
      KX_syslog(KX_LOG_DEBUG, "Missing equal sign in line %s", masked_line(table, line));
      return;
    }
    std::size_t key_len = static_cast<std::size_t>(p - key);
    ++p;
    const ConfigSpec* e = find_entry(table, key, key_len);
    if (e == nullptr) {
      while (*p != '\0' && *p != ' ') ++p;
    } else {
      p += read_value(table, record, e, p, key, key_len);
    }
    while (is_blank(static_cast<unsigned char>(*p))) ++p;
  }
}

void** read_config(const ConfigSpec* table, int* count, ConfigAcceptFn accept) {
  if (count != nullptr) *count = 0;
  if (table == nullptr || table[0].key == nullptr) return nullptr;
  const int max = table[0].offset;
  const std::size_t record_size = table[0].size;
  std::FILE* f = vx_fopen(table[0].key, "r");
  int slot = 0;
  int last = -1;
  if (f != nullptr) {
    note_file_source(table[0].key);
  } else {
    slot = get_config_items(table[0].key, &last);
  }
  void** records = static_cast<void**>(KX_calloc(static_cast<std::size_t>(max) + 1, sizeof(void*)));
  dynbuf* line = records ? dynbuf_open("read_config", KX_vsyslog, kLineLimit) : nullptr;
  if (records == nullptr || line == nullptr) {
    KX_free(records);
    if (f != nullptr) std::fclose(f);
    return nullptr;
  }
  int n = 0;
  while (n < max) {
    const char* text;
    if (f != nullptr) {
      dynbuf_reuse(line);
      // The block exists before the line is read, so that a failed read tells
      // its cause: a line past the limit drops the block, no memory keeps it.
      const bool have_block = dynbuf_resize(line, 1) != nullptr;
      text = have_block ? dynbuf_fgets(line, f) : nullptr;
      if (text == nullptr) {
        if (have_block && (std::feof(f) || std::ferror(f))) break;
        if (!have_block || dynbuf_access(line) != nullptr) {
          KX_syslog(KX_LOG_ERROR, "%s: out of memory, reading stopped", table[0].key);
          break;
        }
        // A line longer than the buffer: dropped whole, the next one is read.
        KX_syslog(KX_LOG_ERROR, "%s: over-long line skipped", table[0].key);
        int c;
        do c = std::getc(f);
        while (c != '\n' && c != EOF);
        continue;
      }
    } else {
      if (slot > last) break;
      text = get_param(slot++);
    }
    while (is_blank(static_cast<unsigned char>(*text))) ++text;
    if (*text == '\0' || *text == '\r' || *text == '\n' || *text == '#') continue;
    void* record = KX_calloc(1, record_size);
    if (record == nullptr) break;
    parse_config_line(table, record, text);
    if (accept == nullptr || accept(record)) {
      records[n++] = record;
    } else {
      free_config_item(table, record);
    }
  }
  if (f != nullptr) std::fclose(f);
  dynbuf_close(line);
  if (count != nullptr) *count = n;
  if (n == 0) {
    KX_free(records);
    return nullptr;
  }
  return records;
}

int write_config(const ConfigSpec* table, void** records, void* argument, ConfigWriteFn callback) {
  if (records == nullptr || table == nullptr) {
    errno = -1;
    return WRITE_CONFIG_PROBLEM;
  }
  const char* name = table[0].key;
  int last = -1;
  const int first = get_config_items(name, &last);
  const int slots = last >= first ? last - first + 1 : 0;
  dynbuf* b = dynbuf_open("write_config", KX_vsyslog, kLineLimit);
  char** lines = static_cast<char**>(KX_calloc(static_cast<std::size_t>(slots) + 1, sizeof(char*)));
  int result = WRITE_CONFIG_OK;
  int used = 0;
  if (b == nullptr || lines == nullptr) {
    KX_syslog(KX_LOG_ERROR, "invalid configuration file format detected");
    result = WRITE_CONFIG_FORMAT_FAILED;
  }
  for (int i = 0; result != WRITE_CONFIG_FORMAT_FAILED && records[i] != nullptr; ++i) {
    void* record = records[i];
    if (callback != nullptr) {
      int answer = callback(record, argument);
      if (answer < 0) continue;
      if (answer == 0) result = WRITE_CONFIG_PROBLEM;
    }
    dynbuf_reuse(b);
    int items = format_record(table, record, b);
    if (items < 0) {
      KX_syslog(KX_LOG_ERROR, "invalid configuration file format detected");
      result = WRITE_CONFIG_FORMAT_FAILED;
      break;
    }
    if (items == 0) continue;
    if (used >= slots) {
      KX_syslog(KX_LOG_ERROR, "%s: more than %d records; the rest is not stored", name, slots);
      result = WRITE_CONFIG_PROBLEM;
      break;
    }
    std::size_t len = dynbuf_len(b);
    int room = param_buffer_size(first + used) - 1;
    if (len > static_cast<std::size_t>(room)) {
      // Dropping it would move every later record up one slot and lose the
      // stored form of this one: the whole write is refused instead.
      KX_syslog(KX_LOG_ERROR, "%s: record %d refused: %zu characters, at most %d fit; nothing written",
                name, i + 1, len, room);
      result = WRITE_CONFIG_FORMAT_FAILED;
      break;
    }
    lines[used] = zmemdup(dynbuf_access(b), len);
    if (lines[used] == nullptr) {
      KX_syslog(KX_LOG_ERROR, "invalid configuration file format detected");
      result = WRITE_CONFIG_FORMAT_FAILED;
      break;
    }
    ++used;
  }
  if (result != WRITE_CONFIG_FORMAT_FAILED) {
    int changed = 0;
    for (int s = 0; s < slots; ++s) changed |= set_param(first + s, s < used ? lines[s] : "");
    // Stored in the slots but not on disk: the caller must not report success.
    if (changed && flush_config(0) < 0 && result == WRITE_CONFIG_OK) result = WRITE_CONFIG_PROBLEM;
    KX_syslog(KX_LOG_DEBUG, "%s: wrote %d records", name, used);
  }
  if (lines != nullptr) {
    for (int s = 0; s < used; ++s) KX_free(lines[s]);
    KX_free(lines);
  }
  dynbuf_close(b);
  return result;
}

void free_config_item(const ConfigSpec* table, void* record) {
  if (record == nullptr) return;
  if (table != nullptr) free_fields(table, record);
  KX_free(record);
}

void free_config(const ConfigSpec* table, void** records) {
  if (records == nullptr) return;
  for (int i = 0; records[i] != nullptr; ++i) free_config_item(table, records[i]);
  KX_free(records);
}
