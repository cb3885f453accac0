// Registry text, configuration JSON, agent-object conversion, reset and dump
// (see config_exchange.h).
//
// Values stand in the store's internal form in the registry text (the server
// stores and returns them as they are); the JSON object is converted into the
// caller's encoding on the way out and from UTF-8 on the way in.
#include "core/store/config_exchange.h"

#include <cstdio>
#include <cstring>

#include "core/lib/charset.h"
#include "core/store/confmark.h"
#include "core/lib/dynbuf.h"
#include "core/lib/host_api.h"
#include "core/lib/kx_alloc.h"
#include "core/lib/kx_strings.h"
#include "core/lib/kx_syslog.h"
#include "core/store/params.h"
#include "core/store/store_hooks.h"

namespace {

constexpr std::size_t kJsonBufferLimit = 0x8000;  // 32 KiB
constexpr std::size_t kExportPiece = 1024;
constexpr std::size_t kKeyLineRoom = 20;
constexpr int kMaskMax = 32;

// Saveable, not secret, not binary: the settings that leave the appliance.
bool takes_part(const ParamSlot& s) {
  return (s.flags & PARAM_SAVEABLE) && !(s.flags & (PARAM_SECRET | PARAM_PUBLIC_BINARY));
}

// An empty value counts as default even where the default text is not empty. The registry text
// then writes "-" for the setting, and the JSON output leaves it out.
bool at_default(const ParamSlot& s) {
  return s.value == nullptr || s.value[0] == '\0' ||
         std::strcmp(s.value, s.default_value ? s.default_value : "") == 0;
}

const char* registry_root() {
  const HostApi* api = KX_brv_api;
  return api && api->config.registry_root ? api->config.registry_root : KX_REGISTRY_ROOT;
}
const char* registry_key() {
  const HostApi* api = KX_brv_api;
  return api && api->config.registry_key ? api->config.registry_key : KX_REGISTRY_KEY;
}

// ---------------------------------------------------------------------------
// Export
// ---------------------------------------------------------------------------

struct Exporter {
  TinyConfigPieceFn deliver;
  void* context;
  char buffer[kExportPiece];
  std::size_t fill;
  int result;
};
Exporter g_export;

bool export_deliver(Exporter& x) {
  if (x.fill == 0) return true;
  int r = x.deliver(x.context, x.buffer, static_cast<int>(x.fill));
  // The fill is reset before the result is looked at, so a refused piece is dropped and not sent
  // twice. The receiver's code is kept in `result`, which the export returns.
  x.fill = 0;
  if (r != 0) {
    x.result = r;
    return false;
  }
  return true;
}

// A full buffer is delivered only when more data follows, so the export needs a final
// export_deliver. With 1000 bytes waiting and 100 to add, 24 complete the piece, 1024 are
// delivered and 76 wait.
bool export_put(Exporter& x, const char* data, std::size_t length) {
  while (length > 0) {
    if (x.fill == sizeof x.buffer && !export_deliver(x)) return false;
    std::size_t n = sizeof x.buffer - x.fill;
    if (n > length) n = length;
    std::memcpy(x.buffer + x.fill, data, n);
    x.fill += n;
    data += n;
    length -= n;
  }
  return true;
}
bool export_put(Exporter& x, const char* text) { return export_put(x, text, std::strlen(text)); }

// ---------------------------------------------------------------------------
// JSON tokens
// ---------------------------------------------------------------------------

bool json_space(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Four hexadecimal digits at p, or -1.
long hex4(const char* p) {
  long v = 0;
  for (int i = 0; i < 4; ++i) {
    int h = hex_value(p[i]);
    if (h < 0) return -1;
    v = v * 16 + h;
  }
  return v;
}

// Writes a token's text within its room, dropping leading blanks and holding
// trailing ones back until something else follows.
struct TokenWriter {
  char* out;
  std::size_t room;  // bytes still writable before the terminator
  std::size_t written;
  int pending_blanks;
  bool started;
  bool reescape;

  // Each call is written whole or not at all, which keeps a backslash together with the character
  // it escapes. Once something did not fit, room stays 0, so that a shorter later piece cannot
  // slip in behind the gap.
  void raw(const char* bytes, std::size_t n) {
    if (out == nullptr || n > room) {
      room = 0;  // cut: nothing more is written, the rest is still read
      return;
    }
    std::memcpy(out + written, bytes, n);
    written += n;
    room -= n;
  }
  void flush_blanks() {
    for (; pending_blanks > 0; --pending_blanks) {
      if (reescape) {
        raw("\\ ", 2);
      } else {
        raw(" ", 1);
      }
    }
  }
  // One decoded character (or a whole UTF-8 sequence).
  void put(const char* bytes, std::size_t n) {
    if (n == 1 && bytes[0] == ' ') {
      if (started) ++pending_blanks;
      return;
    }
    flush_blanks();
    started = true;
    if (reescape && n == 1 && (bytes[0] == '"' || bytes[0] == '\\')) {
      char esc[2] = {'\\', bytes[0]};
      raw(esc, 2);
    } else {
      raw(bytes, n);
    }
  }
  // Moves the caller's pointer to the terminator just written. Anyone who reuses the same pointer
  // variable must set it back to the buffer before the next token.
  void finish(char** cursor) {
    if (out != nullptr) {
      out[written] = '\0';
      *cursor = out + written;
    }
  }
};

void put_code_point(TokenWriter& w, unsigned long cp) {
  char utf8[4];
  std::size_t n;
  if (cp < 0x20) {
    w.put(" ", 1);
    return;
  }
  if (cp < 0x80) {
    utf8[0] = static_cast<char>(cp);
    n = 1;
  } else if (cp < 0x800) {
    utf8[0] = static_cast<char>(0xC0 | (cp >> 6));
    utf8[1] = static_cast<char>(0x80 | (cp & 0x3F));
    n = 2;
  } else if (cp < 0x10000) {
    // Three-byte form: 0x20AC gives 0xE0 | 2 = E2, 0x80 | 0x02 = 82 and 0x80 | 0x2C = AC.
    utf8[0] = static_cast<char>(0xE0 | (cp >> 12));
    utf8[1] = static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    utf8[2] = static_cast<char>(0x80 | (cp & 0x3F));
    n = 3;
  } else {
    utf8[0] = static_cast<char>(0xF0 | (cp >> 18));
    utf8[1] = static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    utf8[2] = static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    utf8[3] = static_cast<char>(0x80 | (cp & 0x3F));
    n = 4;
  }
  w.put(utf8, n);
}

// The body of a string token, p just behind the opening quote; the position
// behind the closing quote, or none on an error.
const char* read_string(const char* p, TokenWriter& w) {
  for (;;) {
    const unsigned char c = static_cast<unsigned char>(*p);
    if (c == '\0' || c < 0x20) return nullptr;
    if (c == '"') return p + 1;
    if (c != '\\') {
      w.put(p, 1);
      ++p;
      continue;
    }
    const char e = p[1];
    switch (e) {
      case '\0':
        return nullptr;
      case '"':
      case '\\':
      case '/':
        w.put(&p[1], 1);
        p += 2;
        break;
      case 'b':
      case 'f':
      case 'n':
      case 'r':
      case 't':
        w.put(" ", 1);
        p += 2;
        break;
      case 'u': {
        long cp = hex4(p + 2);
        if (cp < 0) {
          // Without four hex digits the backslash and the 'u' are kept as ordinary text, and
          // reading goes on right behind them. Unknown escapes are treated the same way in the
          // default case.
          w.put(p, 1);
          w.put(p + 1, 1);
          p += 2;
          break;
        }
        p += 6;
        // A surrogate pair stands for one character above the first plane.
        if (cp >= 0xD800 && cp <= 0xDBFF && p[0] == '\\' && p[1] == 'u') {
          long low = hex4(p + 2);
          if (low >= 0xDC00 && low <= 0xDFFF) {
            cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
            p += 6;
          }
        }
        put_code_point(w, static_cast<unsigned long>(cp));
        break;
      }
      default:
        w.put(p, 1);
        w.put(p + 1, 1);
        p += 2;
        break;
    }
  }
}

// ---------------------------------------------------------------------------
// JSON object walks
// ---------------------------------------------------------------------------

bool key_is(const char* key, const char* name) { return std::strcmp(key, name) == 0; }
bool is_cfg_key(const char* key) { return key_is(key, "cfg") || key_is(key, "config"); }

// Keys that take an agent object.
bool is_record_key(const char* key) {
  return std::strncmp(key, "Agent", 5) == 0 || std::strncmp(key, "Relay", 5) == 0 ||
         std::strncmp(key, "Server", 6) == 0;
}

// A member key of an agent object becomes an item key of the record line: it
// must not carry blanks, '=' or quotes into it.
bool is_item_key(const char* key) {
  if (key[0] == '\0') return false;
  for (const char* p = key; *p != '\0'; ++p) {
    char c = *p;
    if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_')) {
      return false;
    }
  }
  return true;
}

// Values of the walks; a value never needs more than the JSON import keeps.
char g_value[2048];
char g_name[2048];

// Appends within a bounded buffer; cuts silently at its end.
struct Appender {
  // `size` leaves out the terminator, so after a full write out[size] is still valid; the array
  // must have at least size + 1 bytes.
  char* out;
  std::size_t size;  // usable bytes, terminator excluded
  std::size_t len;

  void put(const char* text, std::size_t n) {
    if (len >= size) return;
    if (n > size - len) n = size - len;
    std::memcpy(out + len, text, n);
    len += n;
    out[len] = '\0';
  }
  void put(const char* text) { put(text, std::strlen(text)); }
  // Quotes and backslashes with a backslash in front (the text is put between
  // double quotes, where blanks need nothing).
  void put_quoted_text(const char* text) {
    for (const char* p = text; *p != '\0'; ++p) {
      if (*p == '"' || *p == '\\') put("\\", 1);
      put(p, 1);
    }
  }
};

// An object of string members {"name": "value", ...}; p behind its '{'.
bool check_string_object(const char** p) {
  char buf[8];
  int t = json_get_token(p, buf, sizeof buf);
  if (t == '}') return true;
  for (;;) {
    if (t != '"') return false;
    if (json_get_token(p, buf, sizeof buf) != ':') return false;
    if (json_get_token(p, buf, sizeof buf) != '"') return false;
    t = json_get_token(p, buf, sizeof buf);
    if (t == '}') return true;
    if (t != ',') return false;
    t = json_get_token(p, buf, sizeof buf);
  }
}

// An array of strings; p behind its '['. The number of strings, or -1.
int check_string_array(const char** p) {
  char buf[8];
  int n = 0;
  int t = json_get_token(p, buf, sizeof buf);
  if (t == ']') return 0;
  for (;;) {
    if (t != '"') return -1;
    ++n;
    t = json_get_token(p, buf, sizeof buf);
    if (t == ']') return n;
    if (t != ',') return -1;
    t = json_get_token(p, buf, sizeof buf);
  }
}

// Check walk over an agent object; gathers the agent type and the array strings.
bool check_agent_object(const char** cursor, char* type, std::size_t type_size, int* strings,
                        bool* array_seen) {
  const char* p = *cursor;
  // Seven characters are enough here: the longest names compared have six, so a cut key cannot be
  // mistaken for one of them. json_parse_agent_config reads keys with the same room, which means
  // that is_item_key has checked exactly the characters that are later written to the record line.
  char key[8];
  int t = json_get_token(&p, key, sizeof key);
  if (t != '}') {
    for (;;) {
      if (t != '"' || !is_item_key(key)) return false;
      if (json_get_token(&p, g_value, 8) != ':') return false;
      const bool cfg = is_cfg_key(key);
      const bool custom = key_is(key, "custom");
      t = json_get_token(&p, g_value, type_size);
      if (t == '"') {
        if (key_is(key, "agent")) zstrncpy(type, g_value, type_size);
      } else if (t == '[' && cfg) {
        int n = check_string_array(&p);
        if (n < 0) return false;
        *strings += n;
        *array_seen = true;
      } else if (t == '{' && (cfg || custom)) {
        if (!check_string_object(&p)) return false;
      } else {
        return false;
      }
      t = json_get_token(&p, key, sizeof key);
      if (t == '}') break;
      if (t != ',') return false;
      t = json_get_token(&p, key, sizeof key);
    }
  }
  // An array can only be turned into settings by the agent type. The test stands behind the loop
  // because the "agent" member may come after the array.
  if (*array_seen && type[0] == '\0') return false;
  *cursor = p;
  return true;
}

// The mask the pages show for a stored password: one '*' per character, at most 32.
void password_mask(const char* value, char* mask) {
  int n = 0;
  const char* p = value;
  while (n < kMaskMax && brv_lib_charset_get(&p, BRV_CHARSET_LATIN1_REF) != 0) mask[n++] = '*';
  mask[n] = '\0';
}

// Check pass over the configuration object; p behind its '{'.
bool check_config_object(const char* p) {
  char key[8];
  char value[8];
  int t = json_get_token(&p, key, sizeof key);
  if (t == '}') return true;
  for (;;) {
    if (t != '"') return false;
    if (json_get_token(&p, value, sizeof value) != ':') return false;
    t = json_get_token(&p, value, sizeof value);
    if (t == '{') {
      if (!is_record_key(key) || json_parse_agent_config(&p, nullptr, 0, 1) != 1) return false;
    } else if (t != '"') {
      return false;
    }
    t = json_get_token(&p, value, sizeof value);
    if (t == '}') return true;
    if (t != ',') return false;
    t = json_get_token(&p, key, sizeof key);
  }
}

}  // namespace

// ===========================================================================
// Registry text
// ===========================================================================

int export_tiny_config_text(TinyConfigPieceFn deliver, void* context) {
  Exporter& x = g_export;
  x.deliver = deliver;
  x.context = context;
  x.fill = 0;
  x.result = 0;
  char line[256];
  bool ok = export_put(x, "Windows Registry Editor Version 5.00\r\n\r\n");
  if (ok && sizeof x.buffer - x.fill < kKeyLineRoom) ok = export_deliver(x);
  if (ok) {
    std::snprintf(line, sizeof line, "[%s\\%s]\r\n", registry_root(), registry_key());
    ok = export_put(x, line);
  }
  for (int id = 0; ok && id < KX_PARAM_COUNT; ++id) {
    const ParamSlot& s = *get_param_slot(id);
    if (!takes_part(s)) continue;
    std::snprintf(line, sizeof line, "\"%s\"=", ItemName(id));
    ok = export_put(x, line);
    if (!ok) break;
    if (at_default(s)) {
      ok = export_put(x, "-");
    } else {
      ok = export_put(x, "\"");
      // Runs without special characters are written in one go, then the quote or backslash follows
      // as an escaped pair: a\b is written as a\\b. import_tiny_config undoes this.
      for (const char* p = s.value; ok && *p != '\0';) {
        const char* q = p;
        while (*q != '\0' && *q != '"' && *q != '\\') ++q;
        ok = export_put(x, p, static_cast<std::size_t>(q - p));
        if (ok && *q != '\0') {
          char esc[2] = {'\\', *q};
          ok = export_put(x, esc, 2);
          ++q;
        }
        p = q;
      }
      ok = ok && export_put(x, "\"");
    }
    ok = ok && export_put(x, "\r\n");
  }
  ok = ok && export_put(x, "\r\n");
  ok = ok && export_deliver(x);
  if (!ok) {
    KX_syslog(KX_LOG_ERROR, "Config Export to HQ failed with code 0x%x",
              static_cast<unsigned>(x.result));
    return x.result;
  }
  return 0;
}

// Works inside the caller's text, which it overwrites with terminators and unescaped values, so
// the text cannot be imported a second time. Lines without '=' and unknown names are skipped
// without an error.
int import_tiny_config(char* text) {
  if (text == nullptr) return 0;
  char* p = text;
  // Jumps behind the "[root\key]" line when the key is found. Otherwise reading starts at the top.
  if (char* found = std::strstr(text, registry_key()); found != nullptr) {
    if (char* bracket = std::strchr(found, ']'); bracket != nullptr) p = bracket + 1;
  }
  bool server_change = false;
  bool access_line = false;
  bool record_line = false;
  int changes = 0;
  // All settings are changed between begin and param_change_end, which decides whether they are
  // kept. The loop skips bad lines with `continue` only; an early return would leave the change
  // open.
  param_change_begin();
  while (*p != '\0') {
    while (*p == ' ' || *p == '\t' || *p == '\r' || *p == '\n') ++p;
    if (*p == '\0') break;
    char* end = p;
    while (*end != '\0' && *end != '\n') ++end;
    // The next line's start has to be fixed now, because the terminator written below replaces the
    // line feed and the text after it could no longer be found from this line.
    char* next = *end != '\0' ? end + 1 : end;
    if (end > p && end[-1] == '\r') --end;
    *end = '\0';

    char* name;
    char* value;
    if (*p == '"') {
      name = p + 1;
      char* q = std::strchr(name, '"');
      if (q == nullptr || q[1] != '=') {
        p = next;
        continue;
      }
      *q = '\0';
      value = q + 2;
    } else {
      char* q = std::strchr(p, '=');
      if (q == nullptr) {
        p = next;
        continue;
      }
      *q = '\0';
      name = p;
      value = q + 1;
    }
    // Tested before the quotes are removed, so only a bare - means the default. A quoted "-" is a
    // real value of one dash.
    const bool to_default = std::strcmp(value, "-") == 0;
    if (!to_default && *value == '"') {
      const char* r = value + 1;
      char* w = value;
      while (*r != '\0' && *r != '"') {
        // Unescaping in place works because the write position starts one character behind the
        // read position and can never overtake it. A backslash at the very end of the line has
        // nothing to escape and is kept. Text behind the closing quote is ignored.
        if (*r == '\\' && r[1] != '\0') ++r;
        *w++ = *r++;
      }
      *w = '\0';
    }
    p = next;

    const int id = lookup_param(name);
    if (id < 0) continue;
    const ParamSlot& s = *get_param_slot(id);
    const char* target = to_default ? (s.default_value ? s.default_value : "") : value;
    // Must be compared before set_param below, as get_param would return the new value afterwards.
    // A line that repeats the current server therefore does not trigger server_changed.
    if (id == PARAM_SERVER && std::strcmp(target, get_param(id)) != 0) server_change = true;
    if (id == PARAM_ACCESS_LEVEL || id == PARAM_ACCESS_TVX) access_line = true;
    if (id >= PARAM_AGENT_FIRST) record_line = true;
    // PARAM_HQ_APPLIANCE_ID is the one secret setting accepted from this text. The export does not
    // return it, since takes_part leaves out all secrets.
    if ((s.flags & PARAM_SAVEABLE) && !(s.flags & PARAM_PUBLIC_BINARY) &&
        (!(s.flags & PARAM_SECRET) || id == PARAM_HQ_APPLIANCE_ID)) {
      changes += set_param(id, to_default ? nullptr : value);
    }
  }
  if (server_change) {
    store_hooks().server_changed();
    changes += set_param(PARAM_SAVE_OK, "1");
  }
  kelvo_confmark_set(KX_CONFMARK_REMOTE);
  if (param_change_end() < 0) {
    // Taken back in memory as well; nothing changed, so no signal.
    KX_syslog(KX_LOG_ERROR, "Config import: %d settings could not be saved", changes);
    return KX_IMPORT_NOT_SAVED;
  }
  if (access_line) store_hooks().notify(22);
  if (record_line) store_hooks().notify(30);
  return changes;
}

// ===========================================================================
// JSON
// ===========================================================================

namespace {

bool put_code_point(dynbuf* buffer, std::uint32_t c, int encoding) {
  char bytes[16];
  const char* end = brv_lib_charset_put(c, bytes, bytes + sizeof bytes, encoding);
  if (end == nullptr) return false;
  // An empty conversion result (end == bytes) counts as success and appends nothing; only a null
  // end or a failed append is an error.
  return end == bytes || dynbuf_memcpy(buffer, bytes, static_cast<std::size_t>(end - bytes), 0) != nullptr;
}

// The JSON escape of a character inside a string, or none when it stands for
// itself. A lone surrogate has no form in UTF-8 or UTF-16 that a parser takes,
// so it is written as its escape too.
const char* string_escape(std::uint32_t c, int mode, char (&esc)[8]) {
  switch (c) {
    case '"': return "\\\"";
    case '\\': return "\\\\";
    case '\t': return "\\t";
    case '\n': return "\\n";
    case '\r': return "\\r";
    case '\b': return "\\b";
    case '\f': return "\\f";
    case '/': return mode == JSON_CHAR_SLASHED ? "\\/" : nullptr;
    default: break;
  }
  if (c >= 0x20 && (c < 0xD800 || c > 0xDFFF)) return nullptr;
  // Only controls and surrogates get here: four hex digits always do.
  static constexpr char hex[] = "0123456789abcdef";
  esc[0] = '\\';
  esc[1] = 'u';
  for (int i = 0; i < 4; ++i) esc[2 + i] = hex[(c >> (12 - 4 * i)) & 0xFu];
  esc[6] = '\0';
  return esc;
}

}  // namespace

bool json_put_char(dynbuf* buffer, std::uint32_t c, int encoding, int mode) {
  char esc[8];
  const char* escape = mode == JSON_CHAR_PLAIN ? nullptr : string_escape(c, mode, esc);
  if (escape == nullptr) return put_code_point(buffer, c, encoding);
  // The escape is plain ASCII, but each of its characters still goes through the encoder, so that
  // it has the right width in a wide encoding.
  for (const char* p = escape; *p != '\0'; ++p) {
    if (!put_code_point(buffer, static_cast<unsigned char>(*p), encoding)) return false;
  }
  return true;
}

// Returns the length of the whole buffer, not of the part added, so a caller who wants only this
// string must empty the buffer first, as get_tiny_config_json does. A null text gives "" in
// quotes; a failed append gives 0.
int json_escape_kx(const char* text, dynbuf* buffer, int encoding) {
  const char* p = text ? text : "";
  bool ok = json_put_char(buffer, '"', encoding, JSON_CHAR_PLAIN);
  while (ok) {
    const std::uint32_t c = brv_lib_charset_get(&p, BRV_CHARSET_LATIN1_REF);
    if (c == 0) break;
    ok = json_put_char(buffer, c, encoding, JSON_CHAR_STRING);
  }
  ok = ok && json_put_char(buffer, '"', encoding, JSON_CHAR_PLAIN);
  return ok ? static_cast<int>(dynbuf_len(buffer)) : 0;
}

void json_unicode(const char* text, dynbuf* buffer, JsonOutputFn output, int encoding) {
  // Four bytes for each input byte cover the longest UTF-8 or UTF-16 character, and four more are
  // left for the terminator. The buffer is emptied again at the end, so nothing that the caller
  // had in it survives.
  std::size_t need = 4 * std::strlen(text) + 4;
  char* out = dynbuf_resize(buffer, need);
  if (out != nullptr) {
    int n = brv_lib_charset_to_charset(text, out, need, BRV_CHARSET_LATIN1_REF, encoding);
    if (n > 0) output(out, n);
  }
  dynbuf_reuse(buffer);
}

void get_tiny_config_json(JsonOutputFn output, int encoding) {
  dynbuf* d = dynbuf_open("get_tiny_config_json(dctx)", KX_vsyslog, kJsonBufferLimit);
  // Two buffers are needed because json_unicode reads the key text from v while it writes the
  // converted form into d.
  dynbuf* v = dynbuf_open("get_tiny_config_json(vctx)", KX_vsyslog, kJsonBufferLimit);
  if (d == nullptr || v == nullptr) {
    dynbuf_close(d);
    dynbuf_close(v);
    return;
  }
  json_unicode("{\n", d, output, encoding);
  bool first = true;
  char mask[kMaskMax + 1];
  for (int id = 0; id < KX_PARAM_COUNT; ++id) {
    const ParamSlot& s = *get_param_slot(id);
    if (!takes_part(s) || at_default(s)) continue;
    dynbuf_reuse(v);
    if (dynbuf_sprintf(v, 300, "%s \"%s\": ", first ? "" : ",\n", ItemName(id)) == 0) continue;
    // Cleared only once a key was really produced, so a setting that is skipped does not leave a
    // leading comma.
    first = false;
    json_unicode(dynbuf_access(v), d, output, encoding);
    const char* value = s.value;
    if (s.flags & PARAM_PASSWORD) {
      password_mask(s.value, mask);
      value = mask;
    }
    dynbuf_reuse(d);
    const int n = json_escape_kx(value, d, encoding);
    if (n > 0) output(dynbuf_access(d), n);
    dynbuf_reuse(d);
  }
  json_unicode("\n}\n", d, output, encoding);
  dynbuf_close(d);
  dynbuf_close(v);
}

int json_get_token2(const char** cursor, char** out, std::size_t size, int reescape) {
  const char* p = *cursor;
  TokenWriter w{.out = (out != nullptr && size > 0) ? *out : nullptr,
                .room = size > 0 ? size - 1 : 0,
                .written = 0,
                .pending_blanks = 0,
                .started = false,
                .reescape = reescape != 0};
  // Structural tokens write no text, so after them the caller finds an empty string and its
  // pointer unmoved.
  if (w.out != nullptr) w.out[0] = '\0';
  while (json_space(*p)) ++p;
  const char c = *p;
  if (c == '\0') {
    *cursor = p;
    return JSON_TOKEN_END;
  }
  // The end of the text had to be handled first: strchr also finds the terminator and would report
  // it as a structural character.
  if (std::strchr("{}[]:,", c) != nullptr) {
    *cursor = p + 1;
    return c;
  }
  if (c == '"') {
    const char* after = read_string(p + 1, w);
    if (after == nullptr) {
      *cursor = p;
      return JSON_TOKEN_ERROR;
    }
    *cursor = after;
    w.finish(out);
    return JSON_TOKEN_STRING;
  }
  // Only runs of digits are numbers here. "-5" is an error at once, and "1.5" gives the text "1"
  // followed by an error at the point.
  if (c >= '0' && c <= '9') {
    while (*p >= '0' && *p <= '9') {
      w.put(p, 1);
      ++p;
    }
    *cursor = p;
    w.finish(out);
    return JSON_TOKEN_STRING;
  }
  if (std::strncmp(p, "true", 4) == 0) {
    w.put("1", 1);
    *cursor = p + 4;
    w.finish(out);
    return JSON_TOKEN_STRING;
  }
  if (std::strncmp(p, "false", 5) == 0 || std::strncmp(p, "null", 4) == 0) {
    *cursor = p + (p[0] == 'f' ? 5 : 4);
    w.finish(out);
    return JSON_TOKEN_STRING;
  }
  *cursor = p;
  return JSON_TOKEN_ERROR;
}

int json_get_token(const char** cursor, char* out, std::size_t size) {
  // A local copy takes the pointer movement of json_get_token2, so callers of this form can pass
  // the same array again and again.
  char* o = out;
  return json_get_token2(cursor, &o, size, 0);
}

// Walks the object twice: check_agent_object checks all of it and collects the type and the number
// of array strings, then the second walk writes without checking the structure again.
// {"agent":"x","cfg":{"host":"h1","-v":""}} gives agent="x" cfg="host=h1 -v". The cursor moves
// only on success. The static work buffers rule out nested calls.
int json_parse_agent_config(const char** cursor, char* out, std::size_t size, int check_only) {
  const char* start = *cursor;
  char type[48] = "";
  int strings = 0;
  bool array_seen = false;
  const char* after = start;
  if (!check_agent_object(&after, type, sizeof type, &strings, &array_seen)) {
    KX_syslog(KX_LOG_ERROR, "Invalid JSON agent configuration format; no data was imported");
    return -1;
  }
  if (check_only) {
    *cursor = after;
    return 1;
  }
  if (out == nullptr || size < 5) return -1;

  Appender line{.out = out, .size = size - 4, .len = 0};
  out[0] = '\0';
  static char cfg_text[2044];
  Appender cfg{.out = cfg_text, .size = sizeof cfg_text - 1, .len = 0};
  cfg_text[0] = '\0';
  bool debug = false;
  const char* p = start;
  char key[8];
  int t = json_get_token(&p, key, sizeof key);
  while (t == '"') {
    (void)json_get_token(&p, g_value, 8);  // ':'
    const bool is_cfg = is_cfg_key(key);
    const bool is_custom = key_is(key, "custom");
    const bool is_debug = key_is(key, "debug");
    char* vout = g_value;
    t = json_get_token2(&p, &vout, sizeof g_value, is_debug ? 0 : 1);
    if (t == '"') {
      if (is_debug) {
        debug = g_value[0] == '1';
      } else if (is_cfg || is_custom) {
        cfg.put(g_value);
        cfg.put(" ");
      } else if (g_value[0] != '\0') {
        line.put(key);
        line.put("=\"");
        line.put(g_value);
        line.put("\" ");
      }
    } else if (t == '[') {
      // The strings become the agent type's parameter values, in order.
      char** values = nullptr;
      int count = 0;
      if (strings > 0) {
        values = static_cast<char**>(KX_calloc(static_cast<std::size_t>(strings), sizeof(char*)));
      }
      // Texts are re-escaped because they end up between the quotes of the record line. The debug
      // value is only looked at here, and counts as on when it starts with '1', which true also
      // yields. Array strings are read unescaped below, since the hook needs their real text.
      t = json_get_token(&p, g_value, sizeof g_value);
      while (t == '"') {
        // `strings` is the total over all arrays of the object, so it is large enough for each of
        // them. If the allocation failed, the tokens are still read, the walk stays in step and
        // the array adds nothing.
        if (values != nullptr && count < strings) values[count++] = KX_strdup(g_value);
        t = json_get_token(&p, g_value, sizeof g_value);  // ',' or ']'
        if (t == ',') t = json_get_token(&p, g_value, sizeof g_value);
      }
      if (count > 0) {
        if (const char* agent_cfg = store_hooks().agent_cfg_from_values(type, values, count)) {
          cfg.put_quoted_text(agent_cfg);
          cfg.put(" ");
        }
      }
      for (int i = 0; i < count; ++i) KX_free(values[i]);
      KX_free(values);
    } else if (t == '{') {
      char* nout = g_name;
      t = json_get_token2(&p, &nout, sizeof g_name, 1);
      while (t == '"') {
        (void)json_get_token(&p, g_value, 8);  // ':'
        vout = g_value;
        (void)json_get_token2(&p, &vout, sizeof g_value, 1);
        // Names starting with '-' or '+' are switches: the value follows without '=', and an empty
        // value still leaves the switch. "-p" with "22" gives -p22, while "user" with an empty
        // value is dropped.
        const bool glued = g_name[0] == '-' || g_name[0] == '+';
        if (glued || g_value[0] != '\0') {
          cfg.put(g_name);
          if (!glued) cfg.put("=");
          cfg.put(g_value);
          cfg.put(" ");
        }
        t = json_get_token(&p, g_value, 8);  // ',' or '}'
        if (t != ',') break;
        // json_get_token2 moved nout to the end of the last name; without this reset the next name
        // would be written behind it.
        nout = g_name;
        t = json_get_token2(&p, &nout, sizeof g_name, 1);
      }
    }
    t = json_get_token(&p, key, sizeof key);  // ',' or '}'
    if (t != ',') break;
    t = json_get_token(&p, key, sizeof key);
  }

  while (cfg.len > 0 && cfg_text[cfg.len - 1] == ' ') cfg_text[--cfg.len] = '\0';
  if (cfg.len > 0) {
    line.put("cfg=\"");
    if (debug) line.put("-D");
    line.put(cfg_text, cfg.len);
    line.put("\"");
  } else if (line.len > 0 && out[line.len - 1] == ' ') {
    out[--line.len] = '\0';
  }
  *cursor = after;
  return static_cast<int>(line.len);
}

// Everything in front of the first '{' is skipped. The whole object is checked before the first
// setting changes, so a syntax error imports nothing. The result is 1 for any import that was
// saved, even one that changed no value.
int save_tiny_config_json(const char* text, int encoding) {
  if (text == nullptr) return 0;
  char* converted = nullptr;
  const char* utf8 = text;
  if (encoding != BRV_CHARSET_UTF8) {
    converted = brv_lib_charset_to_charset_alloc(text, nullptr, encoding, BRV_CHARSET_UTF8);
    if (converted == nullptr) return 0;
    utf8 = converted;
  }
  const char* brace = std::strchr(utf8, '{');
  if (brace == nullptr) {
    KX_free(converted);
    return 0;
  }
  if (!check_config_object(brace + 1)) {
    KX_syslog(KX_LOG_ERROR, "Invalid JSON configuration format; no data was imported");
    KX_free(converted);
    return 0;
  }

  static char value[2048];
  static char internal[2048];
  char key[255];
  char mask[kMaskMax + 1];
  const char* p = brace + 1;
  int changes = 0;
  int agents = 0;
  param_change_begin();
  int t = json_get_token(&p, key, sizeof key);
  while (t == '"') {
    (void)json_get_token(&p, value, 8);  // ':'
    t = json_get_token(&p, value, sizeof value);
    bool usable = t == '"';
    if (t == '{') {
      // Writes the record line into `value`, where a plain string would also stand, so that both
      // kinds share the code below. An empty object gives length 0 and is still usable.
      usable = json_parse_agent_config(&p, value, 2046, 0) >= 0;
      ++agents;
    }
    const int id = lookup_param(key);
    const ParamSlot* s = get_param_slot(id);
    // Unknown names and settings that do not take part are read over without an error, and the
    // rest of the object is still imported.
    if (usable && s != nullptr && takes_part(*s)) {
      brv_lib_charset_to_charset(value, internal, sizeof internal, BRV_CHARSET_UTF8,
                                 BRV_CHARSET_LATIN1_REF);
      bool keep = false;
      if (s->flags & PARAM_PASSWORD) {
        // The page got the mask, not the password: the mask coming back unchanged
        // means "keep the stored one".
        password_mask(s->value, mask);
        // An empty mask means that no password is stored, so there is nothing to keep and the
        // incoming text is always set.
        keep = mask[0] != '\0' && std::strcmp(internal, mask) == 0;
      }
      if (!keep) changes += set_param(id, internal);
    }
    t = json_get_token(&p, value, 8);  // ',' or '}'
    if (t != ',') break;
    t = json_get_token(&p, key, sizeof key);
  }
  // Released only after the walk, because p points into this text whenever a conversion was
  // needed.
  KX_free(converted);
  // These static buffers outlive the call and may hold a password from the last import.
  std::memset(internal, 0, sizeof internal);
  std::memset(value, 0, sizeof value);
  if (param_change_end() < 0) {
    // Taken back in memory as well; nothing changed, so no signal.
    KX_syslog(KX_LOG_ERROR, "Config import: %d settings could not be saved", changes);
    return KX_IMPORT_NOT_SAVED;
  }
  if (agents) store_hooks().notify(30);
  return 1;
}

// ===========================================================================
// Reset and dump
// ===========================================================================

int reset_tiny_config(int factory, int /*unused*/) {
  const HostApi* api = KX_brv_api;
  int result = 0;
  if (api != nullptr && api->config.reset != nullptr) result = api->config.reset(factory);
  KX_restore_default_config(factory != 0);
  if (factory) {
    KX_clearlog();
    KX_syslog(KX_LOG_INFO, "Factory Reset");
  } else {
    KX_syslog(KX_LOG_INFO, "Reset of configuration");
  }
  return result;
}

// Covers more than the exports do: settings that are only loadable appear, and secrets may too.
// Values that param_is_hidden marks are printed as "****", whatever their length. Without `all`,
// empty settings are left out and not counted in the result.
int dump_tiny_config(int all) {
  int lines = 0;
  for (int id = 0; id < KX_PARAM_COUNT; ++id) {
    const ParamSlot& s = *get_param_slot(id);
    if (!(s.flags & (PARAM_LOADABLE | PARAM_SAVEABLE)) || (s.flags & PARAM_PUBLIC_BINARY)) continue;
    const char* value = s.value ? s.value : "";
    if (!all && value[0] == '\0') continue;
    std::printf("%s=%s\r\n", ItemName(id), param_is_hidden(id) ? "****" : value);
    ++lines;
  }
  std::fflush(stdout);
  return lines;
}
