// The agents' JSON documents of the local web API and the indenting writer
// they are written with. Texts are kept in the module's internal character set
// until they are written: each character is then decoded, converted for the
// client and only then escaped, so no stored text can leave its string.
//
// Passwords never leave in clear: a password parameter's value is shown as a
// mask of '*' (one per character, at most 32), and so are the scrambled
// "~...~" values inside the stored argument texts and the custom text.
#include "agents/agent_json.h"

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>

#include "agents/agent_params.h"
#include "agents/agent_records.h"
#include "agents/hq_devices.h"
#include "core/lib/charset.h"
#include "core/lib/dynbuf.h"
#include "core/lib/kx_strings.h"
#include "core/lib/kx_syslog.h"
#include "core/store/scrambler.h"

namespace {

constexpr std::size_t kBufferLimit = 0x8000;
constexpr int kMaxIndent = 80;
constexpr int kMaskMax = 32;
// Longest custom text: the arguments of a whole argument text.
constexpr std::size_t kCustomMax = 1024;
// The output gets the converted text in pieces of about this many bytes at
// most, so the buffer stays well inside its limit whatever the text and the
// character set.
constexpr std::size_t kPiece = 4096;

// Hands on what has been converted so far.
void flush(JsonWriter* w) {
  const std::size_t n = dynbuf_len(w->out);
  if (n > 0 && dynbuf_access(w->out) != nullptr) w->output(dynbuf_access(w->out), static_cast<int>(n));
  dynbuf_reuse(w->out);
}

void put(JsonWriter* w, std::uint32_t c, int mode) {
  (void)json_put_char(w->out, c, w->charset, mode);
  if (dynbuf_len(w->out) >= kPiece) flush(w);
}

// Text of the writer's own (separators, names' punctuation, numbers): ASCII.
void append(JsonWriter* w, const char* bytes, std::size_t count) {
  for (std::size_t i = 0; i < count; ++i) put(w, static_cast<unsigned char>(bytes[i]), JSON_CHAR_PLAIN);
}

void append(JsonWriter* w, const char* text) { append(w, text, std::strlen(text)); }

// A stored text as a JSON string: each character decoded from the internal
// form and converted first, then escaped as it comes out (json_escape_kx).
void append_string(JsonWriter* w, const char* text, int mode) {
  put(w, '"', JSON_CHAR_PLAIN);
  const char* p = text != nullptr ? text : "";
  while (const std::uint32_t c = brv_lib_charset_get(&p, BRV_CHARSET_LATIN1_REF)) put(w, c, mode);
  put(w, '"', JSON_CHAR_PLAIN);
}

void append_escaped(JsonWriter* w, const char* text) { append_string(w, text, JSON_CHAR_STRING); }

void indentation(JsonWriter* w) {
  static const char kBlanks[kMaxIndent + 1] =
      "                                                                                ";
  const int n = w->indent < 0 ? 0 : w->indent > kMaxIndent ? kMaxIndent : w->indent;
  append(w, kBlanks, static_cast<std::size_t>(n));
}

// Starts a new piece with the separator and the indentation.
void begin(JsonWriter* w, int separator) {
  if (separator > 0) append(w, ",\n");
  else if (separator < 0) append(w, ",");
  indentation(w);
}

void begin_member(JsonWriter* w, int separator, const char* name) {
  begin(w, separator);
  append_escaped(w, name);
  append(w, ": ");
}

// One '*' per character of the text, at most kMaskMax.
void password_mask(const char* text, char* mask) {
  int n = 0;
  const char* p = text != nullptr ? text : "";
  while (n < kMaskMax && brv_lib_charset_get(&p, BRV_CHARSET_LATIN1_REF) != 0) mask[n++] = '*';
  mask[n] = '\0';
}

// The argument text with every scrambled "~...~" value (a whole word, or what
// follows "name=" or a two-letter "-x" name) replaced by the mask of the
// password it holds.
void mask_scrambled_values(const char* cfg, char* out, std::size_t size) {
  std::size_t used = 0;
  auto put = [&](const char* bytes, std::size_t count) {
    if (used + 1 >= size) return;
    if (count > size - 1 - used) count = size - 1 - used;
    std::memcpy(out + used, bytes, count);
    used += count;
  };
  const char* p = cfg;
  while (*p != '\0') {
    if (*p == ' ') {
      put(p++, 1);
      continue;
    }
    const std::size_t length = std::strcspn(p, " ");
    std::size_t start = length;
    if (p[0] == '~') {
      start = 0;
    } else if (const char* eq = static_cast<const char*>(std::memchr(p, '=', length)); eq != nullptr && eq[1] == '~') {
      start = static_cast<std::size_t>(eq + 1 - p);
    } else if (p[0] == '-' && length >= 3 && p[1] != '~' && p[2] == '~') {
      start = 2;
    }
    if (start < length && length - start >= 2 && p[length - 1] == '~') {
      char plain[512];
      const int scrambled_length = static_cast<int>(length - start - 2);
      const int n = password_decoder(plain, static_cast<int>(sizeof plain - 1), p + start + 1, scrambled_length);
      plain[n] = '\0';
      char mask[kMaskMax + 1];
      password_mask(plain, mask);
      std::memset(plain, 0, sizeof plain);
      put(p, start);
      put(mask, std::strlen(mask));
    } else {
      put(p, length);
    }
    p += length;
  }
  out[used] = '\0';
}

// The info text as a JSON string: line feeds as \n, quote, backslash and slash
// behind a backslash, and the other control characters escaped as well, so
// that a stray one cannot break the document.
void append_info(JsonWriter* w, const char* text) { append_string(w, text, JSON_CHAR_SLASHED); }

}  // namespace

// ---------------------------------------------------------------------------
// Writer
// ---------------------------------------------------------------------------

bool json_writer_open(JsonWriter* writer, JsonOutputFn output, int charset) {
  writer->out = dynbuf_open("get_tiny_config_json(dctx)", KX_vsyslog, kBufferLimit);
  writer->output = output;
  writer->charset = charset;
  writer->indent = 0;
  // The room of a whole piece (and the longest character behind it) is taken
  // now: a document is written whole or not at all.
  if (writer->out == nullptr || dynbuf_resize(writer->out, kPiece + 16) == nullptr) {
    json_writer_close(writer);
    return false;
  }
  return true;
}

void json_writer_close(JsonWriter* writer) {
  dynbuf_close(writer->out);
  writer->out = nullptr;
}

void json_group(JsonWriter* writer, int separator, const char* name, char opener) {
  if (name != nullptr) begin_member(writer, separator, name);
  else begin(writer, separator);
  const char tail[3] = {opener, '\n', '\0'};
  append(writer, tail);
  flush(writer);
  writer->indent += 2;
}

void json_group_end(JsonWriter* writer, char closer, int count) {
  writer->indent -= 2;
  if (count != 0) append(writer, "\n");
  indentation(writer);
  append(writer, &closer, 1);
  flush(writer);
}

void json_param_string(JsonWriter* writer, int separator, const char* name, const char* value) {
  begin_member(writer, separator, name);
  append_escaped(writer, value);
  flush(writer);
}

void json_param_int(JsonWriter* writer, int separator, const char* name, long value) {
  begin_member(writer, separator, name);
  char number[24];
  std::snprintf(number, sizeof number, "%ld", value);
  append(writer, number);
  flush(writer);
}

void json_param_bool(JsonWriter* writer, int separator, const char* name, bool value) {
  begin_member(writer, separator, name);
  append(writer, value ? "true" : "false");
  flush(writer);
}

// ---------------------------------------------------------------------------
// "/api/config/agents"
// ---------------------------------------------------------------------------

namespace {

// The vendors that offer at least one kind, each with its kinds; a hidden kind
// only while an agent of that kind exists. False when there is no reader.
bool write_vendors(JsonWriter* w, int separator, AgentMapEntry** map) {
  DeviceProfileReader* reader = nullptr;
  if (!HqDevicesOpen(&reader)) return false;
  json_group(w, separator, "vendors", '{');
  int vendors = 0;
  char* group_code = nullptr;
  char* group_name = nullptr;
  while (HqDevicesNextGroup(reader, &group_code, &group_name)) {
    // The code points into the reader's line, which the item walk overwrites;
    // the name is kept apart until the next group.
    char vendor[48];
    zstrncpy(vendor, group_code, sizeof vendor);
    int items = 0;
    char* item_code = nullptr;
    char* item_name = nullptr;
    while (HqDevicesNextItem(reader, &item_code, &item_name, 1)) {
      char code[48];
      char name[80];
      zstrncpy(code, item_code, sizeof code);
      zstrncpy(name, item_name, sizeof name);
      int carrow = 0;
      if (HqAgentExclude(reader, &carrow)) continue;
      char* shown = name;
      if (HqAgentObsolete(map, code, &shown)) continue;
      if (code[0] == '@') carrow = 34;
      if (items == 0) {
        json_group(w, vendors++, vendor, '{');
        json_param_string(w, 0, "name", group_name);
        json_group(w, 1, "agents", '{');
      }
      json_group(w, items++, code, '{');
      json_param_string(w, 0, "name", shown);
      json_param_int(w, 1, "crw", carrow == 1 ? 1 : (carrow & 2) ? -1 : 0);
      json_group_end(w, '}', 2);
    }
    if (items > 0) {
      json_group_end(w, '}', items);
      json_group_end(w, '}', 2);
    }
  }
  json_group_end(w, '}', vendors);
  HqDevicesClose(reader);
  return true;
}

void write_records(JsonWriter* w, int separator, AgentMapEntry** map, int count) {
  (void)HqAgentGetStatus(map);
  json_group(w, separator, "config", '[');
  for (int i = 0; i < count; ++i) {
    const AgentMapEntry* e = map[i];
    char param[sizeof e->cfg];
    mask_scrambled_values(e->cfg, param, sizeof param);
    json_group(w, i, nullptr, '{');
    int n = 0;
    json_param_int(w, n++, "index", i);
    json_param_string(w, n++, "name", e->name);
    json_param_string(w, n++, "sn", e->serial);
    json_param_string(w, n++, "agent", e->type);
    json_param_string(w, n++, "param", param);
    if (e->comment[0] != '\0') json_param_string(w, n++, "comment", e->comment);
    json_param_bool(w, n++, "enabled", e->disable == 0);
    json_param_bool(w, n++, "carrow", e->carrow != 0);
    if (e->status_text != nullptr) json_param_string(w, n++, "status", e->status_text);
    json_group_end(w, '}', n);
  }
  json_group_end(w, ']', count);
}

}  // namespace

void get_agents_config_json(JsonOutputFn output, int charset) {
  JsonWriter w;
  if (!json_writer_open(&w, output, charset)) return;
  int count = 0;
  AgentMapEntry** map = HqAgentReadMap(&count);
  json_group(&w, 0, nullptr, '{');
  int members = 0;
  if (write_vendors(&w, members, map)) ++members;
  if (map != nullptr && count > 0) write_records(&w, members++, map, count);
  json_group_end(&w, '}', members);
  HqAgentFreeMap(map);
  json_writer_close(&w);
}

// ---------------------------------------------------------------------------
// "/api/config/agent"
// ---------------------------------------------------------------------------

namespace {

const char* text_or_empty(const char* text) { return text != nullptr ? text : ""; }

void write_params(JsonWriter* w, int separator, const AgentParameterSet* set, bool existing) {
  json_group(w, separator, "params", '[');
  int count = 0;
  for (const AgentParameterItem* item = set->items; item != nullptr; item = item->next) {
    json_group(w, count++, nullptr, '{');
    int n = 0;
    const bool option = item->type == AGENT_PARAM_BOOL;
    json_param_int(w, n++, "arg", item->index);
    if (item->name != nullptr && item->name[0] != '\0') json_param_string(w, n++, "name", item->name);
    json_param_string(w, n++, "label", text_or_empty(item->label));
    if (item->type >= 0 && item->type < AGENT_PARAM_TYPES) {
      json_param_string(w, n++, "type", HqAgentArgTypes[item->type]);
    } else {
      json_param_int(w, n++, "type", item->type);
    }
    if (existing) {
      if (option) {
        json_param_bool(w, n++, "value", item->value != nullptr);
      } else if (item->type == AGENT_PARAM_PASSWORD) {
        char mask[kMaskMax + 1];
        password_mask(item->value, mask);
        json_param_string(w, n++, "value", mask);
      } else {
        json_param_string(w, n++, "value", text_or_empty(item->value));
      }
    }
    if (!option) json_param_string(w, n++, "default", text_or_empty(item->default_value));
    json_param_string(w, n++, "descr", text_or_empty(item->description));
    if (item->message != nullptr) {
      json_param_string(w, n++, (item->flags & AGENT_ITEM_ERROR) ? "error" : "status", item->message);
    }
    if (item->flags & AGENT_ITEM_MANDATORY) json_param_bool(w, n++, "mandatory", true);
    if (item->flags & AGENT_ITEM_SECTION) json_param_bool(w, n++, "sep", true);
    json_group_end(w, '}', n);
  }
  json_group_end(w, ']', count);
}

void write_services(JsonWriter* w, int separator, const AgentParameterSet* set) {
  json_group(w, separator, "tvx", '{');
  int count = 0;
  for (const TvxServiceItem* s = set->services; s != nullptr; s = s->next) {
    json_group(w, count++, text_or_empty(s->service), '{');
    int n = 0;
    json_param_string(w, n++, "label", text_or_empty(s->label));
    if (s->flags & TVX_SERVICE_DEFAULT_ON) {
      json_param_string(w, n++, "enabled", "always");
    } else {
      json_param_bool(w, n++, "enabled", (s->flags & TVX_SERVICE_ENABLED) != 0);
      json_param_int(w, n++, "arg", s->index);
    }
    json_param_bool(w, n++, "tnOnly", (s->flags & TVX_SERVICE_CLIENT_ONLY) != 0);
    json_param_int(w, n++, "argTnOnly", s->index + 1);
    const int https = tvx_https_mode(s->flags);
    if (https == 3) {
      json_param_string(w, n++, "https", "always");
    } else if (https == 1 || https == 2) {
      json_param_bool(w, n++, "https", https == 2);
      json_param_int(w, n++, "argHttps", s->index + 3);
    }
    json_group_end(w, '}', n);
  }
  json_group_end(w, '}', count);
}

// The members of a loaded set; returns how many were written.
int write_details(JsonWriter* w, const AgentParameterSet* set, bool existing) {
  int n = 0;
  if (set->header != nullptr) json_param_string(w, n++, "header", set->header);
  json_param_string(w, n++, "sn", text_or_empty(set->serial));
  json_param_string(w, n++, "agent", text_or_empty(set->item_code));
  if (set->info_text != nullptr) {
    // Always this form, whatever the indentation.
    append(w, ",\n  \"info\": ");
    append_info(w, set->info_text);
    flush(w);
    ++n;
  }
  json_param_string(w, n++, "class", (set->class_bits & AGENT_CLASS_SUBNET) ? "subnet" : "lan");
  write_params(w, n++, set, existing);
  if (set->services != nullptr) write_services(w, n++, set);
  if (set->custom_text != nullptr) {
    // The arguments no parameter took: a password among them is as
    // reversible here as in the record's argument text.
    char custom[kCustomMax + 1];
    mask_scrambled_values(set->custom_text, custom, sizeof custom);
    json_param_string(w, n++, "custom", custom);
  }
  if (set->flags & AGENT_SET_DEBUG) json_param_bool(w, n++, "debug", true);
  return n;
}

}  // namespace

void get_agent_details_json(int index, const char* type, JsonOutputFn output, int charset) {
  JsonWriter w;
  if (!json_writer_open(&w, output, charset)) return;
  AgentMapEntry** map = nullptr;
  AgentMapEntry fresh{};
  AgentMapEntry* entry = nullptr;
  const bool existing = index >= 0;
  if (existing) {
    int count = 0;
    map = HqAgentReadMap(&count);
    if (map != nullptr && index < count) entry = map[index];
  } else {
    zstrncpy(fresh.type, text_or_empty(type), sizeof fresh.type);
    entry = &fresh;
    index = 0;
  }
  json_group(&w, 0, nullptr, '{');
  int n = 0;
  if (entry == nullptr) {
    json_param_string(&w, n++, "error", "not found");
  } else {
    AgentParameterSet set;
    (void)LoadAgentParameters(entry, index, &set, nullptr, nullptr);
    if (set.error_text != nullptr) json_param_string(&w, n++, "error", set.error_text);
    else n = write_details(&w, &set, existing);
    FreeAgentParameters(&set);
  }
  json_group_end(&w, '}', n);
  HqAgentFreeMap(map);
  json_writer_close(&w);
}
