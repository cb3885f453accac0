// Reader of the device-profile database: line kinds, condition lines that pass
// over parts of the database that do not concern this appliance, and the walks
// over groups, items and an item's lines that the agent start-up, the parameter
// loader and the agent pages use.
#include "agents/hq_devices.h"

#include <cstring>

#include "agents/agent_records.h"
#include "agents/agent_startup.h"
#include "agents/test_hooks.h"
#include "core/lib/brv_lib.h"
#include "core/lib/kx_alloc.h"
#include "core/lib/kx_strings.h"
#include "core/lib/kx_syslog.h"

namespace {

// Walks a line-based database through one shared buffer. Each walk pulls lines from
// HqDevicesReadLine, which drops comments and lines hidden by conditions, then tells groups, items
// and keys apart by their leading marks and cuts them at '=' in place. A walk that meets the line
// ending its stretch leaves it uncut and sets pending, so the next call sees it again.
// HqDevicesGetParam returns to the position saved behind the item line, so an item must be reached
// before its keys are looked up.
constexpr const char kProfileFile[] = "profiles.txt";
HqDevicesTestOpen g_test_open = nullptr;

// Callers cast to unsigned char: as negative signed values, bytes from 0x80 up would count as
// blank and be stripped.
bool is_blank_or_control(unsigned char c) { return c <= ' ' || c == 0x7f; }

bool is_group_line(const char* line) { return line[0] == '*' && line[1] == '*' && std::strchr(line, '=') != nullptr; }

bool is_item_line(const char* line) { return line[0] == '*' && line[1] != '*' && std::strchr(line, '=') != nullptr; }

long current_position(const DeviceProfileReader* r) {
  return r->file != nullptr ? std::ftell(r->file) : r->table_index;
}

// Reads one raw line into the buffer; false at the end. A file line longer than
// the buffer keeps its first 1023 bytes; the rest of it is discarded.
bool fetch_line(DeviceProfileReader* r) {
  if (r->file == nullptr) {
    const char* entry = hq_devices_builtin[r->table_index];
    if (entry == nullptr) return false;
    // The null entry is not stepped over, so a read repeated at the end fails again instead of
    // running past the table.
    ++r->table_index;
    zstrncpy(r->line, entry, sizeof r->line);
    return true;
  }
  // Byte by byte (the stream is unbuffered anyway), so that a NUL inside a line
  // cannot make its tail look like a line of its own.
  std::size_t len = 0;
  long dropped = 0;
  int c = std::fgetc(r->file);
  if (c == EOF) return false;
  for (; c != EOF; c = std::fgetc(r->file)) {
    if (len < sizeof r->line - 1) {
      r->line[len++] = static_cast<char>(c);
    } else if (c != '\r' && c != '\n') {
      ++dropped;  // the line end itself is no loss
    }
    if (c == '\n') break;
  }
  r->line[len] = '\0';
  // A line of 1030 characters and a newline keeps 1023 and arrives here with dropped at 7.
  if (dropped > 0) {
    KX_syslog(KX_LOG_WARN, "%s: line %d longer than %d bytes, %ld bytes discarded", kProfileFile,
              r->line_count + 1, static_cast<int>(sizeof r->line - 1), dropped);
  }
  return true;
}

}  // namespace

void hq_devices_test_set_open(HqDevicesTestOpen open) { g_test_open = open; }

int HqDevicesOpen(DeviceProfileReader** reader) {
  // A null file is no failure: it makes the reader use the built-in table.
  std::FILE* file = g_test_open != nullptr ? g_test_open() : VXWORKS_fopen(kProfileFile, "r");
  auto* r = static_cast<DeviceProfileReader*>(KX_malloc(sizeof(DeviceProfileReader)));
  if (r == nullptr) {
    if (file != nullptr) std::fclose(file);
    *reader = nullptr;
    return 0;
  }
  std::memset(r, 0, sizeof *r);
  r->file = file;
  zstrncpy(r->version, HQ_DEVICES_VERSION, sizeof r->version);
  HqDevicesRewind(r);
  *reader = r;
  return 1;
}

void HqDevicesRewind(DeviceProfileReader* reader) {
  if (reader->file != nullptr) std::rewind(reader->file);
  reader->table_index = 0;
  reader->saved_position = 0;
  reader->saved_line = 0;
  reader->line_count = 0;
  reader->pending = 0;
  reader->skip = 0;
  reader->line[0] = '\0';
}

void HqDevicesClose(DeviceProfileReader* reader) {
  if (reader == nullptr) return;
  if (reader->file != nullptr) std::fclose(reader->file);
  KX_free(reader);
}

char* HqDevicesReadLine(DeviceProfileReader* reader) {
  DeviceProfileReader* r = reader;
  for (;;) {
    if (r->pending == 0) {
      if (!fetch_line(r)) {
        r->pending = -1;
        r->line[0] = '\0';
        return nullptr;
      }
      ++r->line_count;
    } else if (r->pending < 0) {
      return nullptr;
    }
    r->pending = 0;
    char* p = r->line;
    while (*p != '\0' && is_blank_or_control(static_cast<unsigned char>(*p))) ++p;
    if (*p == '\0' || *p == '#' || *p == '@') continue;
    // Conditions are handled before the skip test; otherwise no later condition line could end a
    // stretch that is being passed over.
    if (*p == '&' || *p == '%') {
      if (p[1] == '!') r->skip = !r->skip;
      else if (p[1] == '\0') r->skip = 0;
      else r->skip = hq_agent_advanced_condition(p) < 0 ? 1 : 0;
      continue;
    }
    if (r->skip) continue;
    // This also cuts the newline, which would otherwise end up in names and values; built-in
    // entries keep trailing blanks.
    if (r->file != nullptr) {
      std::size_t len = std::strlen(p);
      while (len > 0 && is_blank_or_control(static_cast<unsigned char>(p[len - 1]))) p[--len] = '\0';
    }
    return p;
  }
}

int HqDevicesNextGroup(DeviceProfileReader* reader, char** code, char** name) {
  while (char* line = HqDevicesReadLine(reader)) {
    if (!is_group_line(line)) continue;
    char* eq = std::strchr(line, '=');
    *eq = '\0';
    // The name needs its own buffer because the item and key lines read later overwrite the line.
    zstrncpy(reader->group_name, eq + 1, sizeof reader->group_name);
    reader->saved_position = current_position(reader);
    if (code != nullptr) *code = line + 2;
    if (name != nullptr) *name = reader->group_name;
    return 1;
  }
  return 0;
}

int HqDevicesNextItem(DeviceProfileReader* reader, char** code, char** name, int skip_aliases) {
  while (char* line = HqDevicesReadLine(reader)) {
    if (is_group_line(line)) {
      reader->saved_position = current_position(reader);
      // The line has not been cut yet, so HqDevicesNextGroup still finds its '=' when the buffer
      // is handed out again.
      reader->pending = 2;
      return 0;
    }
    if (!is_item_line(line)) continue;
    char* eq = std::strchr(line, '=');
    if (skip_aliases && eq[1] == '>') continue;
    *eq = '\0';
    reader->saved_position = current_position(reader);
    reader->saved_line = reader->line_count;
    if (code != nullptr) *code = line + 1;
    if (name != nullptr) *name = eq + 1;
    return 1;
  }
  return 0;
}

namespace {

// Whether a conditional description line is shown; *text is moved to its text.
bool conditional_shown(char** text) {
  char* p = *text + 1;  // *text is behind '/', p behind "/?"
  // Each character up to the first space must be E or X: "/?EX Text" is shown as "Text", while
  // "/?A Text" and a line without a space are hidden.
  for (; *p != ' '; ++p) {
    if (*p == '\0') return false;
    const bool letter = (*p >= 'A' && *p <= 'Z') || (*p >= 'a' && *p <= 'z');
    if (!letter || (*p != 'E' && *p != 'X')) return false;
  }
  *text = p + 1;
  return true;
}

}  // namespace

int HqDevicesNextParam(DeviceProfileReader* reader, char** name, char** value) {
  while (char* line = HqDevicesReadLine(reader)) {
    if (is_group_line(line) || is_item_line(line)) {
      reader->pending = 1;
      return 0;
    }
    // Tested before '=', so that a description whose text contains one stays whole.
    if (line[0] == '/') {
      char* text = line + 1;
      if (line[1] == '?' && !conditional_shown(&text)) continue;
      *name = line;
      *value = text;
      return 2;
    }
    char* eq = std::strchr(line, '=');
    if (eq != nullptr) {
      *eq = '\0';
      *name = line;
      *value = eq + 1;
      return 1;
    }
    if (line[0] == '?' && (line[1] == '?' || line[1] == '!' || line[1] == '\\')) {
      *name = line;
      *value = line + 1;
      return 3;
    }
  }
  return 0;
}

// Searches forward from the current position without rewinding, so a group already passed is not
// found.
int HqDevicesGetGroup(DeviceProfileReader* reader, const char* code, char** name) {
  char* found = nullptr;
  while (HqDevicesNextGroup(reader, &found, name)) {
    if (std::strcmp(found, code) == 0) return 1;
  }
  return 0;
}

// Searches the rest of the current group, then group by group. An alias only changes code and
// reading goes on, so a target that stands before its alias is missed, and code stays changed even
// when the result is 0.
int HqDevicesGetItem(DeviceProfileReader* reader, char* code, char** name, char** group_name) {
  for (;;) {
    char* item = nullptr;
    char* display = nullptr;
    while (HqDevicesNextItem(reader, &item, &display, 0)) {
      if (std::strcmp(item, code) != 0) continue;
      if (display[0] == '>') {
        // An alias: look for its target further on.
        const char* target = display + 1;
        std::size_t n = std::strcspn(target, "=");
        // 47 characters and the terminator fill the 48 bytes of code. For ">VV:T2=Display" n is 5
        // and the search continues for "VV:T2".
        if (n > 47) n = 47;
        std::memcpy(code, target, n);
        code[n] = '\0';
        continue;
      }
      if (name != nullptr) *name = display;
      if (group_name != nullptr) *group_name = reader->group_name;
      return 1;
    }
    if (!HqDevicesNextGroup(reader, nullptr, nullptr)) return 0;
  }
}

void HqDevicesRewindItem(DeviceProfileReader* reader) {
  if (reader->file != nullptr) {
    std::fseek(reader->file, reader->saved_position, SEEK_SET);
  } else {
    reader->table_index = reader->saved_position;
  }
  // This also lifts the end mark -1, without which nothing could be read after a search ran
  // through the last item.
  reader->pending = 0;
  reader->skip = 0;
  reader->line_count = reader->saved_line - 1;
}

// Each call rescans the item from its first line, so lookups may come in any order, but a walk
// with HqDevicesNextParam loses its place and must be restarted with HqDevicesRewindItem.
int HqDevicesGetParam(DeviceProfileReader* reader, const char* key, char** value) {
  HqDevicesRewindItem(reader);
  char* name = nullptr;
  char* text = nullptr;
  int kind;
  while ((kind = HqDevicesNextParam(reader, &name, &text)) != 0) {
    if (kind == 1 && std::strcmp(name, key) == 0) {
      *value = text;
      return 1;
    }
  }
  return 0;
}

// The order of these lookups decides, not the order of lines in the item. Where a path sets no
// code, *code keeps its earlier value.
int HqAgentExclude(DeviceProfileReader* reader, int* code) {
  char* value = nullptr;
  if (HqDevicesGetParam(reader, "serial", &value) || HqDevicesGetParam(reader, "usbvpid", &value)) {
    if (code != nullptr) *code = 34;
    return 1;
  }
  if (HqDevicesGetParam(reader, "l2", &value)) return 1;
  if (HqDevicesGetParam(reader, "subnet", &value)) {
    if (code != nullptr) *code = 34;
    return 0;
  }
  if (HqDevicesGetParam(reader, "plugin", &value)) {
    const char* kind = value[0] == '_' ? value + 1 : value;
    if (std::strcmp(kind, "Usbstick") == 0) return 1;
  }
  if (HqDevicesGetParam(reader, "relay", &value)) {
    // A value starting with 'C' gives code 1 and any other gives 2; 'M' therefore gives 2 and is
    // left out.
    if (code != nullptr) *code = value[0] == 'C' ? 1 : 2;
    return value[0] == 'M' ? 1 : 0;
  }
  if (HqDevicesGetParam(reader, "glnagent", &value)) {
    if (code != nullptr) *code = 16;
    return 1;
  }
  return 0;
}

// A marked item is listed only if the map holds an agent of that type. For an alias the call also
// changes that agent's entry.
int HqAgentObsolete(AgentMapEntry** agents, const char* code, char** name) {
  char* display = *name;
  if (display[0] != '#' && display[0] != '>') return 0;
  if (agents == nullptr) return 1;
  AgentMapEntry* agent = nullptr;
  for (AgentMapEntry** a = agents; *a != nullptr; ++a) {
    if (std::strcmp((*a)->type, code) == 0) {
      agent = *a;
      break;
    }
  }
  if (agent == nullptr) return 1;
  *name = display + 1;
  // For ">VV:T2=Display" the agent's type becomes "VV:T2", cut if too long, while *name keeps
  // "VV:T2=Display".
  if (display[0] == '>') {
    std::size_t n = std::strcspn(display + 1, "=");
    if (n > sizeof agent->type - 1) n = sizeof agent->type - 1;
    std::memcpy(agent->type, display + 1, n);
    agent->type[n] = '\0';
  }
  return 0;
}
