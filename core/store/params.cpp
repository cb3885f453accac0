// The parameter store's operations: initialisation and loading, the text and
// binary setters and getters, key lookup, the flush through the storage hooks,
// and the generation of the serial numbers.
//
// Values never appear in log lines for slots marked secret, password or public
// binary: those show "****" (the start-up line "serial=%s" alone shows the
// serial, which is also the appliance's public identity).
#include "core/store/params.h"

#include <arpa/inet.h>
#include <cstdlib>
#include <cstring>
#include <strings.h>

#include "core/lib/charset.h"
#include "core/store/config_file.h"
#include "core/lib/host_api.h"
#include "core/lib/kx_alloc.h"
#include "core/lib/kx_strings.h"
#include "core/lib/kx_syslog.h"
#include "core/store/scrambler.h"
#include "core/store/test_hooks.h"
#include "core/store/store_hooks.h"
#include "crypto/random.h"
#include "platform/vx/vx.h"

namespace {

// Module-wide state of the store (module task only).
bool g_loading = false;
bool g_initialised = false;
int g_pending_change = 0;
// Shared result buffer of ItemName for the array slots, so a name such as "Agent3" holds only
// until the next array slot is named.
char g_item_name[16];
// Unscrambled password values on their way into a slot; wiped after use.
char g_plain[4096];

// The open change of param_change_begin: its nesting depth, and for each
// saveable slot changed in it the value (a tracked copy) and flags it had
// before. `lost` is set when a copy could not be made.
struct OpenChange {
  int depth = 0;
  bool lost = false;
  char* before[KX_PARAM_COUNT] = {};
  std::uint32_t flags[KX_PARAM_COUNT] = {};
};
OpenChange g_change;

constexpr const char* kHidden = "****";

bool valid_id(int id) { return id >= 0 && id < KX_PARAM_COUNT; }

int buffer_size(const ParamSlot& s) {
  return s.max_length > KX_PARAM_MIN_BUFFER ? s.max_length : KX_PARAM_MIN_BUFFER;
}

bool hidden(const ParamSlot& s) {
  return (s.flags & (PARAM_SECRET | PARAM_PASSWORD | PARAM_PUBLIC_BINARY)) != 0;
}

const ParamSlot* template_of(int id);

// A slot's value for a log line: hidden slots not at all, agent records with
// their "pass=" values masked.
const char* shown(const ParamSlot& s, const char* value) {
  if (hidden(s)) return kHidden;
  const auto at = reinterpret_cast<std::uintptr_t>(&s);
  const auto first = reinterpret_cast<std::uintptr_t>(&KX_param_table[PARAM_AGENT_FIRST]);
  const auto last = reinterpret_cast<std::uintptr_t>(&KX_param_table[PARAM_AGENT_LAST]);
  if (at < first || at > last || strcasestr(value, "pass=") == nullptr) return value;
  // Two buffers in turn: a log line may show an old and a new value.
  static char masked[2][2048];
  static int turn = 0;
  // A third call overwrites the text returned by the first, so one log line can carry at most two
  // masked values.
  turn ^= 1;
  return mask_pass_values(masked[turn], sizeof masked[turn], value);
}

int debug_level() { return KX_debug_level.load(std::memory_order_relaxed); }

const ConfigStorageHooks* storage() { return KX_brv_api ? &KX_brv_api->config : nullptr; }

// Template of an array slot, or none for a named one.
const ParamSlot* template_of(int id) {
  if (id >= PARAM_AGENT_FIRST && id <= PARAM_AGENT_LAST) return &KX_param_templates[0];
  if (id >= PARAM_RELAY_FIRST && id <= PARAM_RELAY_LAST) return &KX_param_templates[1];
  if (id >= PARAM_SERVER_FIRST && id <= PARAM_SERVER_LAST) return &KX_param_templates[2];
  return nullptr;
}

void copy_text(char* dst, const char* src, int size) {
  std::size_t n = std::strlen(src);
  // One byte is kept for the terminator: with size 250, a 300-character text is cut to 249.
  // memmove allows the source to overlap the slot itself.
  if (n > static_cast<std::size_t>(size - 1)) n = static_cast<std::size_t>(size - 1);
  std::memmove(dst, src, n);
  dst[n] = '\0';
}

// The table is damaged or memory ran out at start: nothing of the module can
// work, so its task ends (a caller outside a task gets -1).
int fatal_init() {
  g_loading = false;
  if (vx_task_self() > 0) vx_task_exit(1);
  return -1;
}

// "prefix" followed by a number within 1..count: first + number - 1, else -1.
int numbered(const char* key, std::size_t prefix_len, int first, int count) {
  // atoi yields 0 for a missing or non-numeric tail, which the range check turns into -1; with
  // first at PARAM_AGENT_FIRST, "Agent3" gives PARAM_AGENT_FIRST + 2.
  int n = std::atoi(key + prefix_len);
  if (n < 1 || n > count) return -1;
  return first + n - 1;
}

// Applies the argument vector of the host (no caller in this module passes one).
void apply_arguments(const char* const* argv) {
  static constexpr int kBareIds[] = {PARAM_SERVER,        PARAM_DOMAIN,     PARAM_NAME,
                                     PARAM_HOSTNAME,      PARAM_PROTOCOL,   PARAM_PROXY_ADDRESS,
                                     PARAM_PROXY_USER,    PARAM_PROXY_PASS, PARAM_KEEPALIVE,
                                     PARAM_ACCESS_LEVEL,  PARAM_ACCESS_TVX, PARAM_FORCE_ACCESS};
  constexpr int kBareCount = static_cast<int>(sizeof kBareIds / sizeof kBareIds[0]);
  int changed = 0;
  int bare = 0;
  bool refused = false;
  for (; *argv != nullptr; ++argv) {
    const char* item = *argv;
    const char* eq = std::strchr(item, '=');
    if (eq != nullptr) {
      char name[256];
      std::size_t n = static_cast<std::size_t>(eq - item);
      if (n >= sizeof name) n = sizeof name - 1;
      std::memcpy(name, item, n);
      name[n] = '\0';
      changed += set_param(lookup_param(name), eq + 1);
      continue;
    }
    // Bare arguments fill kBareIds in order, but only if the first contains a dot, as a full host
    // name does. Without it this and every later bare argument is refused; name=value items still
    // apply.
    if (bare == 0 && std::strchr(item, '.') == nullptr) refused = true;
    if (refused || bare >= kBareCount) {
      KX_syslog(KX_LOG_ERROR, "Unrecognized argument: %s", item);
      continue;
    }
    changed += set_param(kBareIds[bare++], item);
  }
  if (changed) flush_config(0);
}

// One slot into the storage: the value converted into the file's character set
// (in the stored form, which loads back as it was) and handed to the set hook.
// A value that does not fit the conversion buffer is refused with an error line
// rather than written cut.
int save_param_1(const ConfigStorageHooks& cfg, std::FILE* handle, const ParamSlot& s,
                 const char* key) {
  static char converted[6144];
  if (debug_level() > 2) KX_syslog(KX_LOG_DEBUG, "SET %s = '%s'", key, shown(s, s.value));
  if (cfg.set == nullptr) return -1;
  const char* value = s.value;
  int length = static_cast<int>(std::strlen(value));
  if (cfg.file_charset > 1) {
    int need = brv_lib_charset_to_stored_count(value, cfg.file_charset);
    if (need > static_cast<int>(sizeof converted)) {
      KX_syslog(KX_LOG_ERROR, "Conf: '%s' not saved: value too long (%d bytes)", key, need);
      return -1;
    }
    length = brv_lib_charset_to_stored(value, converted, sizeof converted, cfg.file_charset);
    value = converted;
  }
  return cfg.set(handle, key, value, length, (s.flags & PARAM_PASSWORD) ? 1 : 0);
}

// Remembers the slot's value before the first change inside an open change;
// false when that is needed and no copy can be made.
bool remember_before_change(int id, const ParamSlot& s) {
  if (g_change.depth == 0 || g_loading || !(s.flags & PARAM_SAVEABLE) || g_change.before[id] != nullptr) {
    return true;
  }
  // Only the first change is copied: KeepAlive going "0", "30", "60" in one open change keeps "0",
  // the value to return to if the flush fails.
  g_change.before[id] = KX_strdup(s.value);
  if (g_change.before[id] == nullptr) {
    g_change.lost = true;
    return false;
  }
  g_change.flags[id] = s.flags;
  return true;
}

}  // namespace

// ===========================================================================
// Initialisation and loading
// ===========================================================================

int KX_init_config(const char* const* argv) {
  g_loading = true;
  const HostApi* api = KX_brv_api;
  KX_param_table[PARAM_MODEL].default_value =
      (api != nullptr && api->oem.product_name != nullptr) ? api->oem.product_name : "";

  for (int id = PARAM_AGENT_FIRST; id < KX_PARAM_COUNT; ++id) {
    ParamSlot& s = KX_param_table[id];
    // The template overwrites the whole slot, so the buffer from an earlier initialisation is
    // carried across; otherwise it would leak and be allocated anew.
    char* keep = s.value;
    s = *template_of(id);
    s.id = id;
    s.value = keep;
    if (keep != nullptr) keep[0] = '\0';
  }

  const bool first = !g_initialised;
  for (int id = 0; id < KX_PARAM_COUNT; ++id) {
    ParamSlot& s = KX_param_table[id];
    // A repeated initialisation resets only what the file can supply again. Serial and Serial2 are
    // write-once and keep their values, as do slots without the loadable flag such as Devname.
    if (!first && !((s.flags & PARAM_LOADABLE) && !(s.flags & PARAM_WRITE_ONCE))) continue;
    // Ids serve as array indexes, so a slot out of place would make callers read and write the
    // wrong setting; initialisation stops instead.
    if (s.id != id) {
      KX_syslog(KX_LOG_ERROR, "messed up config %s", s.key ? s.key : "");
      return fatal_init();
    }
    int size = buffer_size(s);
    if (s.value == nullptr) {
      s.value = static_cast<char*>(KX_calloc(1, static_cast<std::size_t>(size)));
      if (s.value == nullptr) {
        KX_syslog(KX_LOG_ERROR, "OOM @ %s", ItemName(id));
        return fatal_init();
      }
    }
    s.flags &= ~PARAM_MODIFIED;
    // This kind of slot holds raw bytes, so its whole buffer is zeroed, and any flag that would
    // let it be loaded or saved is removed before the file is read.
    if (s.flags & PARAM_PUBLIC_BINARY) {
      if (s.flags & (PARAM_LOADABLE | PARAM_SAVEABLE)) {
        KX_syslog(KX_LOG_ERROR, "%s: PUBLIC BINARY VALUE\r\n", ItemName(id));
        s.flags &= ~(PARAM_LOADABLE | PARAM_SAVEABLE);
      }
      std::memset(s.value, 0, static_cast<std::size_t>(size));
    } else {
      copy_text(s.value, s.default_value ? s.default_value : "", size);
    }
  }

  const ConfigStorageHooks* cfg = storage();
  // Read before the configuration file: load_param_1 leaves a write-once slot that has a value
  // alone, so a serial found here wins over a Serial line there.
  if (first && cfg != nullptr && cfg->serial_path != nullptr) read_serial_from_file(cfg->serial_path);
  if (cfg != nullptr && cfg->open != nullptr) {
    std::FILE* handle = cfg->open(2);
    if (handle != nullptr) {
      if (cfg->load != nullptr) cfg->load(handle, load_param_callback);
      if (cfg->close != nullptr) cfg->close(handle, 2);
    }
  }
  if (first && debug_level() > 1) {
    KX_syslog(KX_LOG_DEBUG, "serial=%s", KX_param_table[PARAM_SERIAL].value);
  }
  g_loading = false;
  g_initialised = true;
  // Arguments come last so that they override the file, and after loading mode ends so that
  // set_param marks them for saving.
  if (argv != nullptr) apply_arguments(argv);
  return 0;
}

int load_param_1(int id, const char* value, int length) {
  if (!valid_id(id)) return -1;
  ParamSlot& s = KX_param_table[id];
  const char* key = ItemName(id);
  if (!(s.flags & PARAM_LOADABLE) || s.value == nullptr || value == nullptr || length < 0) {
    KX_syslog(KX_LOG_ERROR, "Conf: failed to set '%s'", key);
    return -1;
  }
  if ((s.flags & PARAM_WRITE_ONCE) && s.value[0] != '\0') return 0;

  const char* text = value;
  int n = length;
  bool unscrambled = false;
  if ((s.flags & PARAM_PASSWORD) && n >= 2 && value[0] == '~' && value[1] == '~') {
    // The two marker bytes are skipped, and one byte of g_plain is held back for the terminator. A
    // password value without "~~" is taken as plain text.
    int m = password_decoder(g_plain, static_cast<int>(sizeof g_plain) - 1, value + 2, n - 2);
    g_plain[m] = '\0';
    text = g_plain;
    n = static_cast<int>(std::strlen(g_plain));
    unscrambled = true;
  }

  const int size = buffer_size(s);
  const ConfigStorageHooks* cfg = storage();
  int result = 0;
  if (cfg != nullptr && cfg->file_charset > 1) {
    // This call gets no length, so the incoming value has to end in a zero byte when a file
    // character set above 1 is in use.
    brv_lib_charset_to_charset(text, s.value, static_cast<std::size_t>(size), cfg->file_charset,
                               BRV_CHARSET_LATIN1_REF);
  } else if (n < size) {
    // Too long a value is refused here rather than cut: a 250-byte buffer takes 249 bytes, and at
    // 250 the slot keeps its old value.
    std::memcpy(s.value, text, static_cast<std::size_t>(n));
    s.value[n] = '\0';
  } else {
    KX_syslog(KX_LOG_ERROR, "Conf: failed to set '%s'", key);
    result = -1;
  }
  if (unscrambled) std::memset(g_plain, 0, sizeof g_plain);
  if (result == 0) KX_syslog(KX_LOG_DEBUG, "Conf: %s=%s", key, shown(s, s.value));
  return result;
}

int load_param_callback(const char* name, const char* value, int length) {
  return load_param_1(lookup_param(name), value, length);
}

// ===========================================================================
// Flush
// ===========================================================================

int flush_config(int arg) {
  // arg comes back unchanged when nothing had to be written, so a result of -1 means failure only
  // if the caller passed something else; the calls in this file pass 0.
  if (g_loading || g_change.depth > 0) return arg;
  const ConfigStorageHooks* cfg = storage();
  if (cfg == nullptr) return arg;

  bool was_modified[KX_PARAM_COUNT] = {};
  bool serial_modified = false;
  bool any_modified = false;
  bool opened = false;
  bool failed = false;
  std::FILE* handle = nullptr;
  int result = arg;

  for (int id = 0; id < KX_PARAM_COUNT; ++id) {
    ParamSlot& s = KX_param_table[id];
    if (!(s.flags & PARAM_SAVEABLE) || (s.flags & PARAM_PUBLIC_BINARY) || s.value == nullptr) continue;
    was_modified[id] = (s.flags & PARAM_MODIFIED) != 0;
    s.flags &= ~PARAM_MODIFIED;
    if (id == PARAM_SERIAL || id == PARAM_SERIAL2) {
      // Never in the configuration file: the serial file holds them, or
      // nothing does when there is none.
      if (cfg->serial_mode > 0) serial_modified = serial_modified || was_modified[id];
      continue;
    }
    any_modified = any_modified || was_modified[id];
    // Only values that differ from the default need a line, since initialisation starts from the
    // defaults. An empty value gets no line either, so it loads as the default.
    if (s.value[0] == '\0' || std::strcmp(s.value, s.default_value ? s.default_value : "") == 0) {
      continue;
    }
    // Mode 0 starts a new file, so it has to receive the non-default slots that did not change as
    // well as the modified ones. The first such slot opens it, even when nothing is marked
    // modified.
    if (!opened) {
      opened = true;
      handle = cfg->open ? cfg->open(0) : nullptr;
      if (handle == nullptr) failed = true;
    }
    if (handle == nullptr) continue;
    if (save_param_1(*cfg, handle, s, ItemName(id)) != 0) failed = true;
  }

  // A change back to the defaults must reach the file as well, even when that
  // leaves nothing to write: otherwise the old values would return at the next
  // start.
  if (!opened && any_modified) {
    opened = true;
    handle = cfg->open ? cfg->open(0) : nullptr;
    if (handle == nullptr) failed = true;
  }
  if (handle != nullptr) {
    int closed = cfg->close ? cfg->close(handle, 0) : 0;
    if (closed != 0) failed = true;
  }
  if (opened) result = failed ? -1 : 0;

  if (serial_modified && cfg->serial_path != nullptr) {
    if (write_serial_to_file(cfg->serial_path) != 0) {
      // Keep the marks, so that a later flush tries again: a serial number that
      // never reached its file would be replaced by a new one at the next start.
      KX_param_table[PARAM_SERIAL].flags |= PARAM_MODIFIED;
      KX_param_table[PARAM_SERIAL2].flags |= PARAM_MODIFIED;
      result = -1;
    }
  }
  // Putting the marks back makes the next flush see these slots as modified; without them a change
  // back to the defaults could be lost, as it leaves no line that would open the file.
  if (opened && failed) {
    for (int id = 0; id < KX_PARAM_COUNT; ++id) {
      if (was_modified[id]) KX_param_table[id].flags |= PARAM_MODIFIED;
    }
  }
  return result;
}

// ===========================================================================
// Access
// ===========================================================================

const char* get_param(int id) {
  if (!valid_id(id)) return "";
  const ParamSlot& s = KX_param_table[id];
  if (s.value == nullptr) return "";
  int level = debug_level();
  if (level > (s.value[0] != '\0' ? 2 : 5)) {
    KX_syslog(KX_LOG_DEBUG, "%s[%d] => %s", ItemName(id), id, shown(s, s.value));
  }
  return s.value;
}

int set_param(int id, const char* text) {
  if (!valid_id(id)) return 0;
  ParamSlot& s = KX_param_table[id];
  if (s.value == nullptr) return 0;
  const int size = buffer_size(s);
  if (s.flags & PARAM_PUBLIC_BINARY) {
    if (text == nullptr) {
      std::memset(s.value, 0, static_cast<std::size_t>(size));
      return 0;
    }
    // Copies max_length bytes whatever the text holds, so for the binary slot the caller has to
    // supply that many: 34 for Ckey.
    std::memcpy(s.value, text, static_cast<std::size_t>(s.max_length));
    return 1;
  }
  // A null text stands for the slot's default, so set_param(PARAM_KEEPALIVE, nullptr) puts back
  // "0".
  const char* t = text ? text : (s.default_value ? s.default_value : "");
  int changed = 0;
  bool modified = false;
  if (std::strcmp(t, s.value) != 0) {
    // The old value is saved before it is overwritten. If the copy fails, the slot stays as it is
    // and param_change_end later reports -1.
    if (!remember_before_change(id, s)) return 0;
    copy_text(s.value, t, size);
    modified = true;
    // Slots without the saveable flag still take the new value but return 0, so they do not
    // trigger a flush in callers that test the result.
    if ((s.flags & PARAM_SAVEABLE) && !g_loading) {
      s.flags |= PARAM_MODIFIED;
      changed = 1;
    }
    if (id == PARAM_BV_ADDR) store_hooks().hosting_address_changed();
  }
  if (debug_level() > 3) {
    KX_syslog(KX_LOG_DEBUG, "Set(%s,%s) => %s (%s)", ItemName(id), shown(s, t), shown(s, s.value),
              modified ? "modified" : "unchanged");
  }
  return changed;
}

unsigned get_iparam(int id) {
  return static_cast<unsigned>(std::strtoul(get_param(id), nullptr, 10));
}

int set_iparam(int id, unsigned value) {
  char text[16];
  std::snprintf(text, sizeof text, "%u", value);
  return set_param(id, text);
}

int lookup_param(const char* key) {
  if (key == nullptr) return -1;
  // Prefixes are tested before the named slots. "Server" alone is a named slot, hence the extra
  // test for a seventh character; "Server2" goes to the array, and "ServerX" is refused since its
  // number reads as 0.
  if (strncasecmp(key, "agent", 5) == 0) return numbered(key, 5, PARAM_AGENT_FIRST, 50);
  if (strncasecmp(key, "relay", 5) == 0) return numbered(key, 5, PARAM_RELAY_FIRST, 50);
  if (strncasecmp(key, "server", 6) == 0 && key[6] != '\0') {
    return numbered(key, 6, PARAM_SERVER_FIRST, 10);
  }
  for (int id = 0; id < KX_PARAM_NAMED; ++id) {
    if (strcasecmp(key, KX_param_table[id].key) == 0) return id;
  }
  return -1;
}

const char* ItemName(int id) {
  if (!valid_id(id)) return "";
  const ParamSlot* t = template_of(id);
  if (t == nullptr) return KX_param_table[id].key;
  // The reverse of numbered: for id PARAM_AGENT_FIRST + 2 the template's own id is subtracted and
  // 1 added, which prints "Agent3".
  std::snprintf(g_item_name, sizeof g_item_name, t->key, id - t->id + 1);
  return g_item_name;
}

const ParamSlot* get_param_slot(int id) { return valid_id(id) ? &KX_param_table[id] : nullptr; }

int param_buffer_size(int id) {
  if (!valid_id(id)) return 0;
  const ParamSlot* t = template_of(id);
  return buffer_size(t ? *t : KX_param_table[id]);
}

bool param_is_hidden(int id) {
  if (!valid_id(id)) return false;
  const ParamSlot* t = template_of(id);
  return hidden(t ? *t : KX_param_table[id]);
}

void KX_restore_default_config(bool serials) {
  for (int id = 0; id < KX_PARAM_COUNT; ++id) {
    ParamSlot& s = KX_param_table[id];
    if (!(s.flags & PARAM_LOADABLE) || (s.flags & PARAM_PUBLIC_BINARY) || s.value == nullptr) continue;
    if ((s.flags & PARAM_WRITE_ONCE) && !serials) continue;
    copy_text(s.value, s.default_value ? s.default_value : "", buffer_size(s));
    // With the marks cleared and the values at their defaults, a following flush finds nothing to
    // write; the stored file is removed separately, through file_config_reset.
    s.flags &= ~PARAM_MODIFIED;
  }
}

// ===========================================================================
// Changes kept only when written
// ===========================================================================

void param_change_begin() {
  if (g_change.depth++ == 0) g_change.lost = false;
}

int param_change_end() {
  if (g_change.depth == 0) return 0;
  if (--g_change.depth > 0) return 0;
  bool any = false;
  for (const char* before : g_change.before) any = any || before != nullptr;
  int result = g_change.lost ? -1 : 0;
  // The depth is already 0 here, so flush_config is not held back. An end with no changed slot
  // skips the flush.
  if (result == 0 && any && flush_config(0) < 0) result = -1;
  for (int id = 0; id < KX_PARAM_COUNT; ++id) {
    char* before = g_change.before[id];
    if (before == nullptr) continue;
    ParamSlot& s = KX_param_table[id];
    // Taking back covers the whole group, also slots whose change went well, and brings back the
    // mark each had before: a slot that was already waiting to be saved still waits.
    if (result < 0) {
      copy_text(s.value, before, buffer_size(s));
      s.flags = (s.flags & ~PARAM_MODIFIED) | (g_change.flags[id] & PARAM_MODIFIED);
    }
    // The copy may hold a password.
    std::memset(before, 0, std::strlen(before));
    KX_free(before);
    g_change.before[id] = nullptr;
  }
  g_change.lost = false;
  return result;
}

// ===========================================================================
// Binary access
// ===========================================================================

int NCLVerifySetItem(void* /*context*/, int mode, int /*reserved*/, int id, const void* data,
                     int length) {
  // Unusable input is skipped but the flush test below still runs, so a call with id -1 and mode 0
  // serves to flush what earlier mode 2 calls left pending.
  if (valid_id(id) && KX_param_table[id].value != nullptr && data != nullptr && length >= 0) {
    ParamSlot& s = KX_param_table[id];
    const auto* bytes = static_cast<const unsigned char*>(data);
    int changed = 0;
    if (s.flags & PARAM_PUBLIC_BINARY) {
      int n = length < s.max_length ? length : s.max_length;
      std::memcpy(s.value, bytes, static_cast<std::size_t>(n));
    } else if (s.flags & PARAM_INTEGER) {
      // A number of the slot's width; a shorter argument is read as far as it goes.
      unsigned char raw[4] = {};
      int width = s.max_length == 1 || s.max_length == 2 ? s.max_length : 4;
      std::memcpy(raw, bytes, static_cast<std::size_t>(length < width ? length : width));
      unsigned number = 0;
      // The bytes are read in the host's own order. Slots store numbers as decimal text, so a
      // Protocol byte of 7 becomes "7" in set_iparam.
      if (width == 1) {
        number = raw[0];
      } else if (width == 2) {
        std::uint16_t v16;
        std::memcpy(&v16, raw, 2);
        number = v16;
      } else {
        std::uint32_t v32;
        std::memcpy(&v32, raw, 4);
        number = v32;
      }
      changed = set_iparam(id, number);
    } else if (s.flags & PARAM_IPV4) {
      if (length >= 4) {
        struct in_addr addr;
        std::memcpy(&addr.s_addr, bytes, 4);
        char text[INET_ADDRSTRLEN];
        if (inet_ntop(AF_INET, &addr, text, sizeof text) != nullptr) changed = set_param(id, text);
      }
    } else {
      static char text[2048];
      int size = buffer_size(s);
      // A zero byte inside the data ends the text early, as set_param works on strings; longer
      // data is cut to one byte less than the slot's buffer.
      int n = length < size - 1 ? length : size - 1;
      std::memcpy(text, bytes, static_cast<std::size_t>(n));
      text[n] = '\0';
      changed = set_param(id, text);
      std::memset(text, 0, static_cast<std::size_t>(n));
    }
    g_pending_change |= changed;
  }
  if (g_pending_change && mode != 2) {
    flush_config(0);
    g_pending_change = 0;
  }
  return 0;
}

namespace {

template <typename T>
int get_item_small(int id, T* out, int width, const char* wrong_type) {
  if (!valid_id(id)) return KX_PARAM_BAD_ID;
  const ParamSlot& s = KX_param_table[id];
  // A type mismatch is only logged; the conversion below still runs. The cast keeps the low bits,
  // so "300" read through NCLGetItem8 gives 44.
  if (!((s.flags & PARAM_INTEGER) && s.max_length == width)) KX_syslog(KX_LOG_DEBUG, wrong_type, id);
  *out = static_cast<T>(std::atoi(s.value ? s.value : ""));
  if (debug_level() > 3) {
    // The key bytes of the binary slot must not reach the log, not even as a number.
    if (s.flags & PARAM_PUBLIC_BINARY) {
      KX_syslog(KX_LOG_DEBUG, "%s[%d] => %s", ItemName(id), id, kHidden);
    } else {
      KX_syslog(KX_LOG_DEBUG, "%s[%d] => %x", ItemName(id), id, static_cast<unsigned>(*out));
    }
  }
  return 0;
}

}  // namespace

int NCLGetItem8(void* /*context*/, int id, std::uint8_t* out) {
  return get_item_small(id, out, 1, "ITEM8 WRONG TYPE - CFG(%d)");
}

int NCLGetItem16(void* /*context*/, int id, std::uint16_t* out) {
  return get_item_small(id, out, 2, "ITEM16 WRONG TYPE - CFG(%d)");
}

int NCLGetItem32(void* /*context*/, int id, std::uint32_t* out) {
  if (!valid_id(id)) return KX_PARAM_BAD_ID;
  const ParamSlot& s = KX_param_table[id];
  const char* value = s.value ? s.value : "";
  bool ok = false;
  if ((s.flags & PARAM_INTEGER) && s.max_length == 4) {
    *out = static_cast<std::uint32_t>(std::strtoul(value, nullptr, 10));
    ok = true;
  } else if (s.flags & PARAM_IPV4) {
    // inet_aton gives network byte order, so the four bytes match what NCLVerifySetItem takes for
    // the same slot.
    struct in_addr addr;
    if (value[0] != '\0' && inet_aton(value, &addr) != 0) {
      *out = addr.s_addr;
      ok = true;
    }
  }
  // A mismatch leaves the output as the caller set it, and the function still returns 0, so
  // callers that need to notice have to preset the value.
  if (!ok) {
    KX_syslog(KX_LOG_DEBUG, "ITEM32 WRONG TYPE - CFG(%d)", id);
  } else if (debug_level() > 3) {
    KX_syslog(KX_LOG_DEBUG, "%s[%d] => %x", ItemName(id), id, static_cast<unsigned>(*out));
  }
  return 0;
}

int NCLGetStringArray(void* context, int id, void* destination) {
  if (!valid_id(id)) return KX_PARAM_BAD_ID;
  const ParamSlot& s = KX_param_table[id];
  if (s.flags & (PARAM_INTEGER | PARAM_IPV4)) {
    std::uint32_t number;
    // Reads four bytes first so that a refused conversion writes the same bytes back; memcpy puts
    // no alignment demand on the destination. It must hold 4 bytes even for a slot of width 1.
    std::memcpy(&number, destination, sizeof number);
    int r = NCLGetItem32(context, id, &number);
    std::memcpy(destination, &number, sizeof number);
    return r;
  }
  if (s.value == nullptr) {
    std::memset(destination, 0, static_cast<std::size_t>(s.max_length));
    return 0;
  }
  // Copies the full max_length, also bytes behind the terminator, so the destination needs that
  // much room, 250 bytes for Name. The slot's buffer is at least as large, which keeps the read in
  // bounds.
  std::memcpy(destination, s.value, static_cast<std::size_t>(s.max_length));
  if (debug_level() > 3 && s.value[0] != '\0') {
    KX_syslog(KX_LOG_DEBUG, "%s[%d] => %s", ItemName(id), id, shown(s, s.value));
  }
  return 0;
}

// ===========================================================================
// Serial numbers
// ===========================================================================

void make_serial(char* buffer, int count, int digits) {
  static constexpr char kAlphabet[] =
      "0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz";
  if (count < 0) count = 0;
  if (digits > count) digits = count;
  // The buffer needs count + 1 bytes: the random bytes are drawn straight into it and replaced one
  // by one below.
  hq_encr_get_random_string(buffer, count);
  for (int i = 0; i < count; ++i) {
    unsigned char b = static_cast<unsigned char>(buffer[i]);
    // With count 12 and digits 4, positions 0 to 7 use the alphabet and 8 to 11 are decimal. A
    // byte of 200 gives 'E' (200 % 62 = 14) or '0' (200 % 10 = 0); it is unsigned so that the
    // index cannot be negative.
    buffer[i] = i < count - digits ? kAlphabet[b % 62] : static_cast<char>('0' + b % 10);
  }
  buffer[count] = '\0';
}

int KX_generate_serial() {
  char serial[65];
  // Has to run after KX_init_config: before it the slots have no buffers, get_param returns an
  // empty text and the new serial would be dropped. A serial that exists is kept.
  if (get_param(PARAM_SERIAL)[0] == '\0') {
    make_serial(serial, 12, 0);
    NCLVerifySetItem(nullptr, 0, 0, PARAM_SERIAL, serial, 12);
  }
  if (get_param(PARAM_SERIAL2)[0] == '\0') {
    make_serial(serial, 64, 0);
    NCLVerifySetItem(nullptr, 0, 0, PARAM_SERIAL2, serial, 64);
  }
  std::memset(serial, 0, sizeof serial);
  return 0;
}

const char* get_serial_number() { return get_param(PARAM_SERIAL); }

// ===========================================================================
// Test hooks
// ===========================================================================

void KX_params_test_reset() {
  for (int id = 0; id < KX_PARAM_COUNT; ++id) {
    ParamSlot& s = KX_param_table[id];
    KX_free(s.value);
    s.value = nullptr;
    s.flags &= ~PARAM_MODIFIED;
    // Array slots go back to blank, and KX_init_config fills them from the templates again; named
    // slots keep their key, id and default, which nothing would restore.
    if (id >= KX_PARAM_NAMED) s = ParamSlot{};
  }
  for (char*& before : g_change.before) {
    KX_free(before);
    before = nullptr;
  }
  g_change.depth = 0;
  g_change.lost = false;
  g_loading = false;
  g_initialised = false;
  g_pending_change = 0;
}
