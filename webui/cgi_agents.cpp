// The agents page and the parameter page of one agent (see cgi_agents.h).
// Entries are addressed in the forms by their position in the agent map, not
// by their row on screen, so that sorting the list by name for display does
// not change what a field belongs to. A save that does not reach the
// configuration file is taken back whole and reported with an error line:
// the next page must not show records that are not stored.
#include "webui/cgi_agents.h"

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string_view>

#include "agents/agent_params.h"
#include "agents/agent_records.h"
#include "agents/hq_devices.h"
#include "core/brv_sdk.h"
#include "core/lib/kx_alloc.h"
#include "core/store/params.h"
#include "webui/cgi_html.h"
#include "webui/cgi_page.h"
#include "webui/cgi_status.h"
#include "webui/cgi_vars.h"
#include "webui/cgi_wizard.h"
#include "webui/http_server.h"
#include "webui/response.h"
#include "webui/xml_escape_print.h"

namespace {

// Longer secrets show 32 stars, so the mask does not tell their length. Buffers for a mask need
// one byte more.
constexpr int kMaskMax = 32;
constexpr int kAgentsChanged = 30;
constexpr const char* kPage = "/cgi-bin/cgi_hqplug";
constexpr const char* kSaveFailed = "The agents could not be written; nothing was saved";

// Per-request state.
struct PageState {
  // The fields are, in order: whether this request may save, the position of an entry just added
  // (else -1), whether the page already has an ini() function, and whether a save was taken back.
  int save_ok;
  int new_index;
  bool ini_defined;
  bool save_failed;
};
// Set afresh at the start of cgi_hqplug_xmain and read by nearly all helpers here, so nothing of
// one request may be expected in the next.
PageState g;

// The source filter for actions that store something: the variable must have come in the posted
// body.
std::uint32_t body_nonce() { return CGI_SRC_BODY | CGI_NONCE_BODY; }

// Weaker than body_nonce(): a query will do as well, which is enough to open a parameter page but
// not to store one.
bool has_nonce_var(const char* name, CgiVariable* variables) {
  return CGI_var_get_from(name, variables, CGI_NONCE_QUERY | CGI_NONCE_BODY) != nullptr;
}

// The fallback stands for a missing variable only; text that is no number gives 0.
int number_of(const char* name, CgiVariable* variables, int fallback) {
  const char* v = CGI_var_getvalue0(name, variables);
  return v != nullptr ? std::atoi(v) : fallback;
}

// Cuts the text to the field and terminates it; a null text empties the field.
void copy_field(char* out, std::size_t size, const char* text) {
  std::snprintf(out, size, "%s", text != nullptr ? text : "");
}

// Each page ends with a doInit() that calls ini(). Pages without the list script need this empty
// one, and the flag keeps it from replacing a real one.
void define_dummy_onload_handler() {
  if (g.ini_defined) return;
  web_server_send_chunk("<script>function ini() {}</script>", -1);
  g.ini_defined = true;
}

// The number of '*' that stand for a text of this length.
int mask_length(std::size_t length) { return static_cast<int>(std::min<std::size_t>(length, kMaskMax)); }

// Where the secret part of one word begins (its length through *secret), or
// -1 when the word holds none.
int secret_start(const char* word, std::size_t length, std::size_t* secret) {
  // "pass=" is found anywhere in the word and in either case. For "-pass=abc" the result is 6 with
  // a secret of 3 characters; with nothing behind the '=' there is no secret.
  for (std::size_t i = 0; i + 5 <= length; ++i) {
    if (strncasecmp(word + i, "pass=", 5) == 0) {
      *secret = length - i - 5;
      return *secret > 0 ? static_cast<int>(i + 5) : -1;
    }
  }
  // The other secrets stand between tildes, in three forms: "~abc~", "opt=~abc~" and "-p~abc~".
  // The start is the opening tilde, so the tildes are masked too. Reading eq[1] at the word's end
  // is allowed because a blank or the terminator follows there.
  std::size_t start = length;
  if (word[0] == '~') {
    start = 0;
  } else if (const char* eq = static_cast<const char*>(std::memchr(word, '=', length));
             eq != nullptr && eq[1] == '~') {
    start = static_cast<std::size_t>(eq + 1 - word);
  } else if (word[0] == '-' && length >= 3 && word[1] != '~' && word[2] == '~') {
    start = 2;
  }
  // The closing tilde must be a second one, so a lone "~" is no secret. For "opt=~abc~" the start
  // is 4 and the secret 5 long, shown as "opt=*****".
  if (start < length && length - start >= 2 && word[length - 1] == '~') {
    *secret = length - start;
    return static_cast<int>(start);
  }
  return -1;
}

// Writes into a caller's buffer, cutting at its end; always terminated.
struct TextOut {
  char* out;
  std::size_t size;
  // Bytes written so far, without the terminator; it stays below size.
  std::size_t used;
  // Once the buffer is full, further text is dropped silently. A put that writes nothing does not
  // terminate either, so the caller sets the first byte to zero beforehand.
  void put(const char* bytes, std::size_t count) {
    if (used + 1 >= size) return;
    if (count > size - 1 - used) count = size - 1 - used;
    std::memcpy(out + used, bytes, count);
    used += count;
    out[used] = '\0';
  }
  void stars(int n) {
    for (int i = 0; i < n; ++i) put("*", 1);
  }
};

// Keeps what stands before the secret, so that the user still sees which option it belongs to:
// "pass=secret" becomes "pass=******".
void put_masked_word(TextOut* t, const char* word, std::size_t length) {
  std::size_t secret = 0;
  const int start = secret_start(word, length, &secret);
  if (start < 0) {
    t->put(word, length);
    return;
  }
  t->put(word, static_cast<std::size_t>(start));
  t->stars(mask_length(secret));
}

// Calls f(word, length, blank) for each blank-separated word and each blank.
template <typename F>
void for_each_word(const char* text, F f) {
  const char* p = text != nullptr ? text : "";
  while (*p != '\0') {
    // Each blank is reported by itself, so a caller that copies everything keeps runs of blanks as
    // they were. A tab does not separate words.
    if (*p == ' ') {
      f(p, 1, true);
      ++p;
      continue;
    }
    const std::size_t length = std::strcspn(p, " ");
    f(p, length, false);
    p += length;
  }
}

}  // namespace

// Makes the text that the forms show in place of the stored one. cgi_hqplug_unmask_cfg reverses it
// when the form comes back, so both must go through put_masked_word.
void cgi_hqplug_mask_cfg(const char* cfg, char* out, int size) {
  if (out == nullptr || size <= 0) return;
  // Terminated first, because an empty or null text leads to no put at all.
  out[0] = '\0';
  TextOut t{out, static_cast<std::size_t>(size), 0};
  for_each_word(cfg, [&](const char* w, std::size_t n, bool blank) {
    if (blank) {
      t.put(w, n);
    } else {
      put_masked_word(&t, w, n);
    }
  });
}

// Masks each stored secret word again and looks for the submitted word among the results. With
// "pass=abc pass=xyz" stored, "pass=*** pass=***" gives back abc and then xyz, as a used word is
// not taken twice. The output must not overlap either input.
void cgi_hqplug_unmask_cfg(const char* submitted, const char* stored, char* out, int size) {
  if (out == nullptr || size <= 0) return;
  out[0] = '\0';
  // The stored words that hold a secret, each given back at most once.
  constexpr int kWords = 64;
  // These views point into the stored text, which must stay unchanged until the function returns.
  std::string_view words[kWords];
  bool used[kWords] = {};
  int count = 0;
  for_each_word(stored, [&](const char* w, std::size_t n, bool blank) {
    std::size_t secret = 0;
    // Secret words beyond the 64th are not remembered, so their masks would not be resolved.
    if (!blank && count < kWords && secret_start(w, n, &secret) >= 0) words[count++] = std::string_view(w, n);
  });
  TextOut t{out, static_cast<std::size_t>(size), 0};
  for_each_word(submitted, [&](const char* w, std::size_t n, bool blank) {
    const std::string_view word(w, n);
    // A word without a star cannot be a mask and is taken as typed, which is how a new secret gets
    // in.
    if (!blank && word.find('*') != std::string_view::npos) {
      for (int i = 0; i < count; ++i) {
        char masked[1024];
        masked[0] = '\0';
        TextOut m{masked, sizeof masked, 0};
        put_masked_word(&m, words[i].data(), words[i].size());
        // The whole word must match, with its prefix and number of stars. After an edit of either,
        // the word no longer stands for the stored secret.
        if (!used[i] && word == std::string_view(masked, m.used)) {
          used[i] = true;
          t.put(words[i].data(), words[i].size());
          return;
        }
      }
    }
    // Blanks, ordinary words and stars that match no stored secret are copied literally.
    t.put(w, n);
  });
}

namespace {

// What the value getter needs to resolve a password mask: the entry's stored
// parameter set, loaded before the submitted one.
struct ValueContext {
  CgiVariable* variables;
  AgentParameterSet* stored;
};

// Null when the set is missing or has no item with this index; cgi_hqplug_value then treats the
// password as unset.
const char* stored_value(AgentParameterSet* set, int index) {
  if (set == nullptr) return nullptr;
  for (AgentParameterItem* i = set->items; i != nullptr; i = i->next) {
    if (i->index == index) return i->value;
  }
  return nullptr;
}


}  // namespace

// The callback through which LoadAgentParameters takes values from the form, the item with index 7
// from "parm_7". The result points into the request's variables or into the stored set, so both
// must outlive its use.
const char* cgi_hqplug_value(int index, AgentParameterItem* item, TvxServiceItem* /*service*/,
                             void* context) {
  auto* c = static_cast<ValueContext*>(context);
  if (c == nullptr) return nullptr;
  char name[32];
  std::snprintf(name, sizeof name, "parm_%d", index);
  const char* value = CGI_var_getvalue_from(name, c->variables, CGI_SRC_BODY);
  if (value == nullptr || item == nullptr || item->type != AGENT_PARAM_PASSWORD) return value;
  const char* old = stored_value(c->stored, index);
  const std::size_t n = old != nullptr ? std::strlen(old) : 0;
  // Exactly as many stars as the form showed mean "unchanged". A stored password of 40 characters
  // is shown as 32 stars, and 32 posted stars bring it back. Any other count is taken as a new
  // password.
  if (n > 0 && std::strlen(value) == static_cast<std::size_t>(mask_length(n)) &&
      std::strspn(value, "*") == std::strlen(value)) {
    return old;
  }
  return value;
}

namespace {

// One element more than the limit and all zero, so that even a full map ends with a null entry, on
// which the loops here rely.
AgentMapEntry** new_array() {
  return static_cast<AgentMapEntry**>(KX_calloc(AGENT_MAP_MAX + 1, sizeof(AgentMapEntry*)));
}

// The stored map in an array with room for every entry the page may add.
AgentMapEntry** read_full_map(int* count) {
  AgentMapEntry** stored = HqAgentReadMap(count);
  AgentMapEntry** a = new_array();
  if (stored == nullptr || a == nullptr) {
    KX_free(a);
    return stored;
  }
  // The entries themselves move to the new array. Those beyond the limit are freed here, and of
  // the stored map just the outer array is released afterwards.
  for (int i = 0; i < *count && i < AGENT_MAP_MAX; ++i) a[i] = stored[i];
  for (int i = AGENT_MAP_MAX; i < *count; ++i) KX_free(stored[i]);
  if (*count > AGENT_MAP_MAX) *count = AGENT_MAP_MAX;
  KX_free(stored);
  return a;
}

// Compares the position kept in the entry, not its index, because sorting for display moves
// entries about. Null when the map is null or has no such entry.
AgentMapEntry* find_position(AgentMapEntry** a, int position) {
  for (int i = 0; a != nullptr && a[i] != nullptr; ++i) {
    if (static_cast<int>(a[i]->file_position) == position) return a[i];
  }
  return nullptr;
}

// Saves the map, announcing the change; the whole change is taken back when
// any record was refused or the file could not be written, so that the next
// page shows what is stored. 1 saved.
int save_map_or_restore(AgentMapEntry** map) {
  // The map lives in a run of consecutive parameters. First 10 and last 12 give 3 slots; a last
  // below first gives none.
  int last = -1;
  const int first = get_config_items("agents.txt", &last);
  const int slots = std::min(last >= first ? last - first + 1 : 0, AGENT_MAP_MAX);
  char* old[AGENT_MAP_MAX] = {};
  bool remembered = true;
  for (int s = 0; s < slots; ++s) {
    old[s] = KX_strdup(get_param(first + s));
    // Without a full set of old values the change could not be taken back, so then nothing is
    // saved at all.
    if (old[s] == nullptr) remembered = false;
  }
  int result = 0;
  // Begin and end must stay paired, also when nothing is saved in between. The slots are put back
  // before the end call, so that a half-written map does not reach the file.
  param_change_begin();
  if (remembered) {
    result = HqAgentSaveMap(map);
    // A refused record leaves the others written to the slots: put every
    // slot back before the change is written.
    if (result != 1) {
      for (int s = 0; s < slots; ++s) (void)set_param(first + s, old[s]);
    }
  }
  // A failed write overrides a successful save of the records.
  if (param_change_end() < 0) result = 0;
  for (int s = 0; s < slots; ++s) KX_free(old[s]);
  if (result != 1) {
    // Read later by ProcessUserData, which then drops the typed data, and by the page writers for
    // their error line.
    g.save_failed = true;
    return 0;
  }
  // Runs after a successful save only, so a change that was taken back is neither logged nor
  // announced.
  CGI_hb_confmark();
  CGI_save_event_log("HQ Agents");
  (void)KelvoV2Notify(kAgentsChanged);
  return 1;
}

// "#%02d" of the smallest number that is at least the count and above the
// number behind the last '#' of every serial.
void next_serial(AgentMapEntry** a, int count, char* out, std::size_t size) {
  // With three entries "#01", "#07" and "ABC" the count gives 3 and "#07" raises it to 8, so the
  // result is "#08".
  int n = count;
  for (int i = 0; i < count; ++i) {
    // The last '#' counts, so a serial such as "X#12" also reserves its number.
    const char* hash = std::strrchr(a[i]->serial, '#');
    if (hash != nullptr && std::isdigit(static_cast<unsigned char>(hash[1])) != 0) {
      const int k = std::atoi(hash + 1);
      if (k >= n) n = k + 1;
    }
  }
  std::snprintf(out, size, "#%02d", n);
}

// Rebuilds the map from the posted fields: "cfg_3" is the configuration of the entry at position
// 3. The posted form is the whole list, so an entry without any field in it is gone from the
// result. The caller owns the returned map and gets the clicked entry through parm_index and an
// added one through new_index.
AgentMapEntry** ProcessUserData(CgiVariable* variables, int* count, int* new_index, int* parm_index,
                                int apply) {
  *count = 0;
  *new_index = -1;
  *parm_index = -1;
  AgentMapEntry** a = new_array();
  if (a == nullptr) return read_full_map(count);
  int stored_count = 0;
  // Needed to turn masked secrets back into the stored ones.
  AgentMapEntry** stored = HqAgentReadMap(&stored_count);
  bool want_new = false;
  int delete_index = -1;
  int n = 0;
  for (CgiVariable* v = variables; v != nullptr; v = v->next) {
    if ((v->flags & CGI_SRC_MASK) != CGI_SRC_BODY || v->name == nullptr) continue;
    const char* name = v->name;
    const char* value = v->value != nullptr ? v->value : "";
    if (std::strcmp(name, "new") == 0) {
      // The new entry is added after the loop, when all positions are known.
      want_new = g.save_ok != 0;
      continue;
    }
    const char* us = std::strchr(name, '_');
    if (us == nullptr || std::isdigit(static_cast<unsigned char>(us[1])) == 0) continue;
    const int position = std::atoi(us + 1);
    if (position < 0 || position >= AGENT_MAP_MAX) continue;
    const std::string_view prefix(name, static_cast<std::size_t>(us - name));
    // Other numbered fields, such as the form's own "group_3" and "gln_3", must not bring an entry
    // into being. The test therefore stands before the allocation.
    if (prefix != "sn" && prefix != "cfg" && prefix != "name" && prefix != "crw" && prefix != "agent" &&
        prefix != "disable" && prefix != "comment" && prefix != "parm" && prefix != "delete") {
      continue;
    }
    // An image button posts two coordinates, as in "parm_3.x" and "parm_3.y". Both carry the same
    // position, so the second is ignored.
    const bool second_coordinate = name[std::strlen(name) - 1] == 'y';
    AgentMapEntry* e = find_position(a, position);
    // The first field seen for a position creates its entry, zeroed. A browser does not send an
    // unchecked box, so zero is what a missing "disable" or "crw" leaves behind.
    if (e == nullptr) {
      if (n >= AGENT_MAP_MAX) continue;
      e = static_cast<AgentMapEntry*>(KX_calloc(1, sizeof(AgentMapEntry)));
      if (e == nullptr) continue;
      e->file_position = static_cast<std::uint32_t>(position);
      a[n++] = e;
    }
    if (prefix == "sn") {
      copy_field(e->serial, sizeof e->serial, value);
    } else if (prefix == "cfg") {
      // The form's positions are those of the stored map it was made from, which is how the
      // secret's entry is found again.
      const AgentMapEntry* old = find_position(stored, position);
      char plain[sizeof e->cfg];
      cgi_hqplug_unmask_cfg(value, old != nullptr ? old->cfg : "", plain, sizeof plain);
      copy_field(e->cfg, sizeof e->cfg, plain);
    } else if (prefix == "name") {
      copy_field(e->name, sizeof e->name, value);
    } else if (prefix == "crw") {
      e->carrow = value[0] != '\0' ? 1 : 0;
    } else if (prefix == "agent") {
      copy_field(e->type, sizeof e->type, value);
    } else if (prefix == "disable") {
      e->disable = value[0] != '\0' ? 1 : 0;
    } else if (prefix == "comment") {
      copy_field(e->comment, sizeof e->comment, value);
    } else if (prefix == "parm" && !second_coordinate) {
      *parm_index = position;
    } else if (prefix == "delete" && !second_coordinate) {
      delete_index = position;
    }
  }
  HqAgentFreeMap(stored);
  // The form lists the entries by name, so they arrive in that order; this brings them back to the
  // order of the file.
  std::stable_sort(a, a + n, [](const AgentMapEntry* x, const AgentMapEntry* y) {
    return x->file_position < y->file_position;
  });
  if (delete_index >= 0) {
    for (int i = 0; i < n; ++i) {
      if (static_cast<int>(a[i]->file_position) != delete_index) continue;
      KX_free(a[i]);
      // Also moves the null end down by one; the array's extra element makes a[n] valid for a full
      // map.
      for (int j = i; j < n; ++j) a[j] = a[j + 1];
      --n;
      break;
    }
  }
  // Closes the gap a deletion leaves, so that positions run from 0 to n - 1 and n is free for a
  // new entry.
  for (int i = 0; i < n; ++i) a[i]->file_position = static_cast<std::uint32_t>(i);
  // Comes before the new entry is added, so an entry that is still blank is not written to the
  // file.
  if (apply != 0 && g.save_ok != 0) (void)save_map_or_restore(a);
  if (want_new && n < AGENT_MAP_MAX && !g.save_failed) {
    auto* e = static_cast<AgentMapEntry*>(KX_calloc(1, sizeof(AgentMapEntry)));
    if (e != nullptr) {
      next_serial(a, n, e->serial, sizeof e->serial);
      e->file_position = static_cast<std::uint32_t>(n);
      *new_index = n;
      a[n++] = e;
    }
  }
  // The caller still gets parm_index, so that someone without save permission can open an entry's
  // parameters, then from the stored map.
  if (g.save_ok == 0 || g.save_failed) {
    // Nothing typed survives a request that may not save, nor one whose
    // save did not reach the file.
    HqAgentFreeMap(a);
    *new_index = -1;
    return read_full_map(count);
  }
  *count = n;
  return a;
}


// One item of the profile database as the list's script sees it.
struct ProfileItem {
  // The strings lie in buffers of walk_profiles and are valid during the callback only; a callback
  // that wants to keep one must copy it.
  const char* group_code;
  const char* group_name;
  const char* code;
  const char* name;  // as offered (past a hidden or alias mark)
  int carrow;        // the Carrow check box's bits; 0 when not in ckbx
  bool offered;      // listed in the type select
  bool first_offered;  // the first offered item of its group
};

// Walks every group (on_group with code and name) and item (on_item) of the
// database from its start.
template <typename G, typename I>
void walk_profiles(DeviceProfileReader* reader, AgentMapEntry** map, G on_group, I on_item) {
  // Starting over each time lets the script writer walk the same reader several times, once for
  // each table or function it writes.
  HqDevicesRewind(reader);
  char* group_code = nullptr;
  char* group_name = nullptr;
  while (HqDevicesNextGroup(reader, &group_code, &group_name)) {
    // The code points into the reader's line, which the item walk overwrites;
    // the name stays in the reader until the next group.
    char group[48];
    copy_field(group, sizeof group, group_code);
    on_group(group, group_name);
    bool any_offered = false;
    char* item_code = nullptr;
    char* item_name = nullptr;
    while (HqDevicesNextItem(reader, &item_code, &item_name, 0)) {
      char code[48];
      char name[256];
      copy_field(code, sizeof code, item_code);
      copy_field(name, sizeof name, item_name);
      // An alias has a name that begins with '>'. If the name holds a '=', the text behind it is
      // what the user sees.
      const bool alias = name[0] == '>';
      int carrow = 0;
      const bool excluded = HqAgentExclude(reader, &carrow) != 0;
      // Neither an alias nor an excluded item gets an entry in the script's ckbx table.
      if (alias || excluded) {
        carrow = 0;
      } else if (carrow == 0 && code[0] == '@') {
        // In the script, bit 2 hides the Carrow check box and bit 1 forces it on. 34 has bit 2 set
        // and bit 1 clear, so the box is hidden and unchecked for such a type.
        carrow = 34;
      }
      char* shown = name;
      // The call may move shown to another text, so an alias is cut at its '=' only afterwards.
      const bool offered = !excluded && HqAgentObsolete(map, code, &shown) == 0;
      if (alias) {
        char* eq = std::strchr(shown, '=');
        if (eq != nullptr) shown = eq + 1;
      }
      on_item(ProfileItem{group, group_name, code, shown, carrow, offered, offered && !any_offered});
      // Updated after the callback, so that first_offered is true for exactly one item of a group
      // that offers any.
      any_offered = any_offered || offered;
    }
  }
}

// Writes the group part of a type ("VV" of "VV:ITEM") for a script string.
void js_group_of(const char* type) {
  // A type without a colon is written whole, as far as it fits the buffer.
  char group[48];
  copy_field(group, sizeof group, type);
  char* colon = std::strchr(group, ':');
  if (colon != nullptr) *colon = '\0';
  js_escape_print(group);
}

// Writes the data and functions that fill the group and type selects in the browser. pmap holds
// each entry's stored type and Carrow setting, ckbx the check box bits of each type. ini() calls
// gi() for every row, which fills the groups (sg), then the types of the chosen group (gr), and
// then sets the check box (tc).
void write_list_script(AgentMapEntry** a, int count, DeviceProfileReader* reader) {
  CGI_start_script();
  // pr() runs before the details button submits. It sets apply to 0 while the save button is
  // disabled and to 1 otherwise; that value decides whether ProcessUserData saves the list before
  // the parameter page opens.
  web_server_send_chunk(
      "function pr(f,i){var a=elem(f,i).agent;if (a.options[a.selectedIndex].value == ''){alert('Please "
      "select a Device Type'); return false;}f.apply.value = f.save.disabled?0:1;}",
      -1);
  // The dummy member x lets each later member begin with a comma.
  web_server_send_chunk("var pmap = {x:0", -1);
  for (int i = 0; i < count; ++i) {
    const int p = static_cast<int>(a[i]->file_position);
    (void)web_server_printf(", agent%d:'", p);
    js_escape_print(a[i]->type);
    (void)web_server_printf("', crw%d:%d, gln%d:%d", p, a[i]->carrow, p, 0);
  }
  web_server_send_chunk(
      "};function elem(f,i) {var e=f.elements;return { group: e['group_'+i], agent: e['agent_'+i], crw: "
      "e['crw_'+i], gln: e['gln_'+i] };}",
      -1);
  // Without the profile database there are no selects to fill, so ini() is left to
  // define_dummy_onload_handler.
  if (reader == nullptr) {
    CGI_end_script();
    return;
  }
  web_server_send_chunk("var ckbx = {", -1);
  int n = 0;
  walk_profiles(reader, a, [](const char*, const char*) {}, [&](const ProfileItem& item) {
    // Types without bits are left out; tc() reads a missing one as 0.
    if (item.carrow == 0) return;
    web_server_send_chunk(n++ > 0 ? ",'" : "'", -1);
    js_escape_print(item.code);
    (void)web_server_printf("': %d", item.carrow);
  });
  web_server_send_chunk("};", -1);
  // The chain opens with an empty branch for '@', so that each group can be appended in the same
  // form, as an "else if". The walk reports a group before its items, which puts the items inside
  // their group's branch.
  web_server_send_chunk(
      "function gr(g,i) {var s=0;var a=elem(g.form,i).agent, d=pmap['agent'+i];var "
      "o=g.options[g.selectedIndex].value;a.options.length=0;if(o=='@'){",
      -1);
  walk_profiles(
      reader, a,
      [](const char* code, const char*) {
        if (code[0] == '@') return;
        web_server_send_chunk("}else if(o=='", -1);
        js_escape_print(code);
        web_server_send_chunk("'){", -1);
      },
      [](const ProfileItem& item) {
        // The group callback opens no branch for a group beginning with '@', so its items must be
        // left out too.
        if (!item.offered || item.group_code[0] == '@') return;
        web_server_send_chunk("{if(d=='", -1);
        js_escape_print(item.code);
        web_server_send_chunk("')s=a.options.length;a.add(new Option('", -1);
        js_escape_print(item.name);
        web_server_send_chunk("','", -1);
        js_escape_print(item.code);
        web_server_send_chunk("'));}", -1);
      });
  web_server_send_chunk("}a.selectedIndex=s;}", -1);
  web_server_send_chunk("function sg(g,d) {var s=-1;g.options.length = 0;", -1);
  walk_profiles(reader, a, [](const char*, const char*) {}, [](const ProfileItem& item) {
    // Writing a group at its first offered item lists it once and leaves out groups that offer
    // nothing.
    if (!item.first_offered || item.group_code[0] == '@') return;
    web_server_send_chunk("{if(d=='", -1);
    js_escape_print(item.group_code);
    web_server_send_chunk("')s=g.options.length;g.add(new Option('", -1);
    js_escape_print(item.group_name);
    web_server_send_chunk("','", -1);
    js_escape_print(item.group_code);
    web_server_send_chunk("'));}", -1);
  });
  // The selected index falls back to 0 when the stored group is not offered. In sc() hiding wins
  // over forcing: a hidden box is unchecked, a forced one is checked and locked.
  web_server_send_chunk(
      "g.selectedIndex=s>=0?s:0;}"
      "function sc(cb,hide,force,on){if(!cb)return;if(hide>0){cb.style.display='none';cb.checked=false;"
      "cb.disabled=true;}else{cb.style.display='';if(force>0||on>0)cb.checked=true;cb.readOnly=force>0;"
      "cb.disabled=force>0;}}"
      "function tc(a,i){var e=elem(a.form,i);var v=a.selectedIndex>=0?a.options[a.selectedIndex].value:'';"
      "var c=ckbx[v]||0;sc(e.crw,c&2,c&1,pmap['crw'+i]);}"
      "function ac(a,i){ck(a);tc(a,i);}"
      "function gc(g,i){ck(g);gr(g,i);tc(elem(g.form,i).agent,i);}"
      "function gi(f,i,n){var e=elem(f,i);if(!e.group||!e.agent)return;sg(e.group,n);gr(e.group,i);"
      "tc(e.agent,i);}",
      -1);
  (void)web_server_printf("function ini(){var f=document.forms.%s;", CGI_form_name(1));
  // Rows are addressed by position here as well, matching the numbers in the field names.
  for (int i = 0; i < count; ++i) {
    (void)web_server_printf("gi(f,%d,'", static_cast<int>(a[i]->file_position));
    js_group_of(a[i]->type);
    web_server_send_chunk("');", -1);
  }
  // Shows the list, which write_list_page sends hidden, once its selects are filled.
  web_server_send_chunk("document.getElementById('xdone').style.display='block';}", -1);
  // Keeps the empty ini() from being written later on and replacing this one.
  g.ini_defined = true;
  CGI_end_script();
}

int longest_serial(AgentMapEntry** a, int count) {
  // At least 4 wide. Serials that begin with '#', the kind next_serial makes, do not widen the
  // column.
  int n = 4;
  for (int i = 0; i < count; ++i) {
    if (a[i]->serial[0] == '#') continue;
    n = std::max(n, static_cast<int>(std::strlen(a[i]->serial)));
  }
  return n;
}

// The Status cell; a note for the row below goes to note (size bytes).
void write_status_cell(const AgentMapEntry* e, bool is_new, bool blank, char* note, std::size_t size) {
  s_TD_left_nowrap();
  const char* text = e->status_text;
  if (is_new) {
    web_server_send_chunk("<b>new:</b>", -1);
  } else if (blank) {
    p_NBSP();
  } else if (text == nullptr) {
    // write_list_page gives an enabled stored entry without a status the text "STARTING", so this
    // is reached only when that copy failed.
    web_server_send_chunk("<b>ERROR</b>", -1);
  } else if (text[0] == '*') {
    // A leading '*' marks a problem, and a tab parts the word from its explanation: "*DOWN\tno
    // link" shows DOWN in bold and passes "no link" on as the note.
    const char* tab = std::strchr(text, '\t');
    char word[64];
    const int length = tab != nullptr ? static_cast<int>(tab - text - 1) : static_cast<int>(std::strlen(text + 1));
    std::snprintf(word, sizeof word, "%.*s", length, text + 1);
    web_server_send_chunk("<b>", -1);
    (void)XML_escape_print(word);
    web_server_send_chunk("</b>", -1);
    if (tab != nullptr) copy_field(note, size, tab + 1);
    // Compares the whole text, so an "*ATTACH" that brings its own note keeps that note.
    if (std::strcmp(text, "*ATTACH") == 0) copy_field(note, size, "Must be attached to a domain in Corrano.");
  } else {
    (void)XML_escape_print(text);
  }
  e_TD();
}

void write_list_page(CgiVariable* variables, AgentMapEntry** a, int count, DeviceProfileReader* reader,
                     int subject) {
  CGI_help_section(variables, "%s", "corrano.devagents");
  // The new entry stays last; the others by name.
  HqAgentCheckMap(a, g.new_index >= 0 ? count - 1 : count);
  CGI_start_form("save", kPage);
  bv_show_wizard_help(variables, 0, count > 0 ? "save" : nullptr, "%s", "Corrano Agents");
  if (g.save_failed) f_ERRORLINE("%s", kSaveFailed);
  // The subject and wizard step travel with the form, so that they are known again when it is
  // posted.
  if (subject != 0) CGI_hidden_int("subject", -1, subject);
  if (wizard_step != 0) CGI_hidden_int("wzstep", -1, wizard_step);
  if (count > 0) {
    write_list_script(a, count, reader);
    (void)HqAgentGetStatus(a);
    // Sent hidden only when there is a reader, since only then does the script's ini() show it
    // again.
    if (reader != nullptr) web_server_send_chunk("<div id=\"xdone\" style=\"display: none;\">", -1);
    CGI_start_table("list", nullptr);
    // The serial column's width also chooses its heading: below 11 characters the short "S/N" is
    // used.
    const int serial_width = longest_serial(a, count);
    int comment_width = 12;
    for (int i = 0; i < count; ++i) comment_width = std::max(comment_width, CGI_string_width(a[i]->comment));
    CGI_table_header(nullptr, "Status", "Disable", serial_width < 11 ? "S/N" : "Serial Number", "Device Name",
                     "Device Type", "Device IP &amp; Parameters", "Tunnel", "", "[Comment", nullptr);
    const int ro = g.save_ok == 0 ? 1 : 0;
    for (int i = 0; i < count; ++i) {
      AgentMapEntry* e = a[i];
      const int p = static_cast<int>(e->file_position);
      // The new entry is recognised by its position, which the sorting for display leaves
      // unchanged.
      const bool is_new = p == g.new_index;
      const bool blank = e->disable != 0;
      if (!is_new && !blank && e->status_text == nullptr) e->status_text = KX_strdup("STARTING");
      const bool error = e->status_text == nullptr || e->status_text[0] == '*';
      s_TR_stateful(i, is_new ? 1 : 0, blank ? 1 : 0, error ? 1 : 0);
      char note[512] = "";
      write_status_cell(e, is_new, blank, note, sizeof note);
      s_TD();
      if (ro == 0) {
        CGI_checkbox_disable(p, e->disable, "Disable this agent");
      } else {
        CGI_checkbox("disable", p, e->disable, "Disable this agent", 1);
      }
      e_TD();
      s_TD_left();
      CGI_input("sn", p, e->serial, serial_width, nullptr, ro);
      e_TD();
      s_TD_left_nowrap();
      CGI_input("name", p, e->name, 20, nullptr, ro);
      // A stored, enabled entry without a name is marked; a new or disabled one is not.
      if (e->name[0] == '\0' && !is_new && e->disable == 0) web_server_send_chunk("<b>&lt;ERR</b>", -1);
      e_TD();
      s_TD_left_nowrap();
      if (reader != nullptr) {
        char extra[96];
        std::snprintf(extra, sizeof extra, " onKeyUp=\"gc(this,%d);\" onChange=\"gc(this,%d);\"%s", p, p,
                      ro != 0 ? " disabled" : "");
        // Both selects are sent without options; ini() fills them from the stored type.
        CGI_start_select("group", p, nullptr, 0, extra);
        (void)CGI_end_select();
        std::snprintf(extra, sizeof extra, " onKeyUp=\"ac(this,%d);\" onChange=\"ac(this,%d);\"%s", p, p,
                      ro != 0 ? " disabled" : "");
        CGI_start_select("agent", p, nullptr, 0, extra);
        (void)CGI_end_select();
      } else {
        // Without the profile database the stored type is the one option, so a save keeps it.
        CGI_start_select("agent", p, e->type, ro != 0 ? CGI_CTL_DISABLED : 0, nullptr);
        CGI_option(e->type, e->type);
        (void)CGI_end_select();
      }
      e_TD();
      s_TD_left();
      char shown[sizeof e->cfg];
      // The browser gets the masked text alone, also where it is passed a second time; the stored
      // secrets stay on the appliance.
      cgi_hqplug_mask_cfg(e->cfg, shown, sizeof shown);
      CGI_input_extra("cfg", p, "text", shown, 40, shown, ro != 0 ? CGI_CTL_DISABLED : 0, nullptr);
      e_TD();
      s_TD();
      CGI_checkbox("crw", p, e->carrow, "Enable Carrow access to this device", ro);
      CGI_hidden("gln", p, nullptr);
      e_TD();
      s_TD_left_nowrap();
      // pr() answers false without a device type: then nothing is submitted.
      char condition[40];
      std::snprintf(condition, sizeof condition, "pr(this.form,%d)!==false", p);
      CGI_image_button_extra("parm", p, "properties", "Parameter Details", nullptr, condition, nullptr);
      if (ro == 0) CGI_delete_icon(p, count, e->name[0] != '\0' ? e->name : "-agent");
      e_TD();
      s_TD_left();
      CGI_input_extra("comment", p, "text", e->comment, -comment_width, nullptr, ro != 0 ? CGI_CTL_DISABLED : 0,
                      nullptr);
      e_TD();
      e_TR();
      // The note gets a row of its own across all nine columns of the heading.
      if (note[0] != '\0') {
        s_TR_stateful(i, 0, 0, 1);
        (void)web_server_printf("<td colspan=\"%d\" align=\"left\">", 9);
        CGI_image("attn");
        web_server_send_chunk("&nbsp;&nbsp;<i>", -1);
        (void)XML_escape_print(note);
        web_server_send_chunk("</i></td>", -1);
        e_TR();
      }
    }
    // With this number cgi_hqplug_xmain can tell on the next save which entry was new and go on to
    // its parameters.
    if (g.new_index >= 0) CGI_hidden_int("newindex", -1, g.new_index);
    CGI_end_table();
    if (reader != nullptr) web_server_send_chunk("</div>", -1);
  }
  CGI_start_button_bar();
  CGI_load_button("Refresh", "action", "cgi_hqplug?wzstep=%d", wizard_step);
  if (g.save_ok != 0 && count > 0) CGI_save_button("Save", 1);
  // A full map offers no button for a further entry.
  if (g.save_ok != 0 && count < AGENT_MAP_MAX) CGI_new_button(-1);
  if (subject != 0) {
    CGI_load_button("Back", "back", "cgi_config?wzstep=%d&opensubject_%d=General", wizard_step, subject);
  }
  CGI_end_button_bar();
  CGI_end_form("apply");
}

// Markup, so it must be sent as it is and not through the escaping print.
const char* kMandatory = "<font color=\"red\">*</font>";

// Writes the info text with "@@" as a link to the maker's site.
void write_info_text(const char* text) {
  // Works on a copy because the loop below writes terminators into the text.
  char* copy = KX_strdup(text);
  if (copy == nullptr) return;
  web_server_send_chunk("<table align=\"center\"><tr><td align=\"left\">", -1);
  char* p = copy;
  for (;;) {
    // Each round sends the text up to the next line feed or '@' escaped and then deals with that
    // character. It must be saved first, as the terminator overwrites it.
    const std::size_t n = std::strcspn(p, "\n@");
    const char stop = p[n];
    p[n] = '\0';
    (void)XML_escape_print(p);
    p += n;
    if (stop == '\0') break;
    if (stop == '\n') {
      web_server_send_chunk("<br>", -1);
      ++p;
    } else if (p[1] == '@') {
      web_server_send_chunk(
          "<a href=\"https://www.brevant.example/\" target=\"_blank\" rel=\"noopener noreferrer\" "
          "class=\"ulink\">www.brevant.example</a>",
          -1);
      p += 2;
    } else {
      // A single '@' is ordinary text; the search goes on behind it.
      web_server_send_chunk("@", -1);
      ++p;
    }
  }
  web_server_send_chunk("</td></tr></table><p>", -1);
  KX_free(copy);
}

// Leaves the row and the cell for the value open: the caller writes the field and then closes
// both. marked is set but not cleared, so at the end it tells whether the page needs the note on
// mandatory fields.
void label_cell(const char* label, bool mandatory, bool* marked) {
  s_TR();
  s_TD_right();
  (void)XML_escape_print(label);
  web_server_send_chunk(": ", -1);
  if (mandatory) {
    web_server_send_chunk(kMandatory, -1);
    *marked = true;
  }
  e_TD();
  s_TD_left();
}

void spacer_row() { web_server_send_chunk("<tr><td colspan=\"3\">&nbsp;</td></tr>", -1); }

void write_param_item(const AgentParameterItem* item, bool* marked) {
  if ((item->flags & AGENT_ITEM_SECTION) != 0) spacer_row();
  // The item's name stands in for a missing or empty label.
  const char* label = item->label != nullptr && item->label[0] != '\0' ? item->label : item->name;
  label_cell(label != nullptr ? label : "", (item->flags & AGENT_ITEM_MANDATORY) != 0, marked);
  const char* value = item->value != nullptr && item->value[0] != '\0' ? item->value : item->default_value;
  const int ro = g.save_ok == 0 ? 1 : 0;
  const char* name = "parm";
  if (item->type == AGENT_PARAM_BOOL) {
    // Any non-empty value counts as on.
    const bool on = (item->value != nullptr && item->value[0] != '\0') || (item->flags & AGENT_ITEM_DEFAULT_ON) != 0;
    CGI_checkbox(name, item->index, on ? 1 : 0, item->description, ro);
  } else if (item->type == AGENT_PARAM_PASSWORD) {
    // Shows as many stars as the password has characters, up to 32, so the buffer is large enough.
    // cgi_hqplug_value expects the same count for an unchanged password, so both must use
    // mask_length. An unset password gives an empty field.
    const int n = mask_length(item->value != nullptr ? std::strlen(item->value) : 0);
    char mask[kMaskMax + 1];
    std::memset(mask, '*', static_cast<std::size_t>(n));
    mask[n] = '\0';
    CGI_edit_password(name, item->index, mask, item->description, ro);
  } else {
    CGI_input(name, item->index, value != nullptr ? value : "", 40, item->description, ro);
  }
  if (item->message != nullptr && item->message[0] != '\0') {
    // The error flag only adds the mark; the message is shown either way.
    if ((item->flags & AGENT_ITEM_ERROR) != 0) {
      web_server_send_chunk("<b> &lt;ERR</b><br/>", -1);
    } else {
      web_server_send_chunk("<br/>", -1);
    }
    (void)XML_escape_print(item->message);
  }
  e_TD();
  e_TR();
}

// One service uses several parameter numbers. With index 20 the boxes are "parm_20" for the
// service, "parm_21" for Tessen only and "parm_23" for HTTPS.
void write_service(const TvxServiceItem* s) {
  const int ro = g.save_ok == 0 ? 1 : 0;
  s_TR();
  s_TD_right();
  web_server_send_chunk("Enable ", -1);
  (void)XML_escape_print(s->label != nullptr ? s->label : "");
  web_server_send_chunk(" service:", -1);
  e_TD();
  s_TD_left_nowrap();
  CGI_checkbox("parm", s->index, (s->flags & TVX_SERVICE_ENABLED) != 0 ? 1 : 0, "Enable TVX service", ro);
  web_server_send_chunk("&nbsp;&nbsp;&nbsp;&nbsp;", -1);
  CGI_checkbox("parm", s->index + 1, (s->flags & TVX_SERVICE_CLIENT_ONLY) != 0 ? 1 : 0,
               "Only allow TVX when Tessen is connected", ro);
  web_server_send_chunk("&nbsp;Tessen Only&nbsp;&nbsp;&nbsp;&nbsp;", -1);
  // Mode 0 shows no HTTPS box. In mode 1 it is unchecked, otherwise checked, and in mode 3 it is
  // also locked.
  if (tvx_https_mode(s->flags) != 0) {
    web_server_send_chunk("&nbsp;&nbsp;&nbsp;&nbsp;", -1);
    CGI_checkbox("parm", s->index + 3, tvx_https_mode(s->flags) != 1 ? 1 : 0, "Use HTTPS",
                 ro != 0 || tvx_https_mode(s->flags) == 3 ? 1 : 0);
    web_server_send_chunk("&nbsp;HTTPS", -1);
  }
  e_TD();
  e_TR();
}

// The parameter page of the entry; 1 when the submitted parameters were
// stored into it.
int ProcessParms(CgiVariable* variables, AgentMapEntry* entry, int position) {
  // Stores into the entry in memory only. The return value tells the caller to write the map to
  // the file, which happens after this page has been sent.
  AgentParameterSet set{};
  int stored = 0;
  // Only the form's own post stores: a link that names the page opens it.
  const bool submission =
      CGI_var_get_from("parmindex", variables, body_nonce()) != nullptr && CGI_var_get("xplug", variables) == nullptr;
  if (submission) {
    AgentParameterSet old{};
    (void)LoadAgentParameters(entry, position, &old, nullptr, nullptr);
    // The old set is loaded first because the getter compares password masks with it.
    ValueContext context{variables, &old};
    (void)LoadAgentParameters(entry, position, &set, cgi_hqplug_value, &context);
    // Submitted parameters that load with an error are not stored; the error is shown below
    // instead of the form.
    if (set.error_text == nullptr || set.error_text[0] == '\0') {
      const char* name = CGI_var_getvalue0_from("agentname", variables, CGI_SRC_BODY);
      // A name can be given here only while the entry has none; renaming is done in the list.
      if (entry->name[0] == '\0' && name != nullptr) copy_field(entry->name, sizeof entry->name, name);
      const char* extra = CGI_var_getvalue_from("extraargs", variables, CGI_SRC_BODY);
      char plain[1024];
      // Resolves masks against the custom text loaded before the submission, as the list does for
      // the whole configuration.
      cgi_hqplug_unmask_cfg(extra != nullptr ? extra : "", old.custom_text != nullptr ? old.custom_text : "",
                            plain, sizeof plain);
      // The set owns its custom text, so the old one is released before the copy replaces it. An
      // empty text is kept as null.
      KX_free(set.custom_text);
      set.custom_text = plain[0] != '\0' ? KX_strdup(plain) : nullptr;
      StoreAgentParameters(entry, &set);
      stored = 1;
      // Loaded again from the entry, so the page shows what was stored and not what was typed.
      FreeAgentParameters(&set);
      (void)LoadAgentParameters(entry, position, &set, nullptr, nullptr);
    }
    // Freed only now, because the getter may have handed out pointers into this set.
    FreeAgentParameters(&old);
  } else {
    (void)LoadAgentParameters(entry, position, &set, nullptr, nullptr);
  }
  if (set.help_key != nullptr) CGI_help_section(variables, "%s", set.help_key);
  if (set.error_text != nullptr && set.error_text[0] != '\0') {
    const char* text = set.error_text;
    // A bracketed prefix of the error text, up to the first ']', is not shown.
    if (text[0] == '[') {
      const char* end = std::strchr(text, ']');
      if (end != nullptr) text = end + 1;
    }
    f_HEADER("%s", text);
    CGI_load_button("Back", "back", "cgi_hqplug");
    FreeAgentParameters(&set);
    return stored;
  }
  // This page has no list script, so the onload call needs the empty function.
  define_dummy_onload_handler();
  CGI_start_form("save", kPage);
  bv_show_wizard_help(variables, 41, "save", "%s", set.header != nullptr ? set.header : "Agent Parameters");
  if (g.save_failed) f_ERRORLINE("%s", kSaveFailed);
  if ((set.flags & AGENT_SET_LOADED) != 0 && set.info_text != nullptr && set.info_text[0] != '\0') {
    write_info_text(set.info_text);
  }
  CGI_start_table(nullptr, nullptr);
  bool marked = false;
  if (entry->name[0] == '\0') {
    label_cell("Device Name", true, &marked);
    CGI_input("agentname", -1, "", 40, "Device Name", 0);
    e_TD();
    e_TR();
    spacer_row();
  }
  // Serial and type go along in the form, so that cgi_hqplug_xmain can rebuild an entry that is
  // not in the stored map yet.
  CGI_hidden("agentsn", -1, entry->serial);
  CGI_hidden("agenttype", -1, entry->type);
  for (AgentParameterItem* item = set.items; item != nullptr; item = item->next) write_param_item(item, &marked);
  if (set.services != nullptr) spacer_row();
  for (TvxServiceItem* s = set.services; s != nullptr; s = s->next) write_service(s);
  spacer_row();
  label_cell("Custom Settings", false, &marked);
  char custom[1024];
  cgi_hqplug_mask_cfg(set.custom_text != nullptr ? set.custom_text : "", custom, sizeof custom);
  const int length = static_cast<int>(std::strlen(custom));
  // A third wider than the text, but kept between 40 and 80: 20 characters give 40, 45 give 60 and
  // 90 give 80.
  int size = length * 4 / 3 < 40 ? 40 : std::min(80, length * 4 / 3);
  CGI_input("extraargs", -1, custom, size, "Formats: -opt +opt opt=VALUE", g.save_ok == 0 ? 1 : 0);
  e_TD();
  e_TR();
  CGI_end_table();
  if (set.items == nullptr) {
    f_INFOLINE("Unable to get parameter information for agent type '%s'.", entry->type);
    f_INFOLINE("Maybe you need to install an upgraded agent?");
  }
  CGI_start_button_bar();
  if (g.save_ok != 0) CGI_save_button("Save", 1);
  // Submits the form under the name "back", for which cgi_hqplug_xmain ignores parmindex and apply
  // and shows the stored list.
  CGI_submit_button("Back", "back", -1, 0);
  CGI_end_button_bar();
  // Its presence in the posted body is what makes the next request a submission.
  CGI_hidden_int("parmindex", -1, position);
  if (wizard_step != 0) CGI_hidden_int("wzstep", -1, wizard_step);
  CGI_end_form(nullptr);
  if (marked) f_INFOLINE("%s = Mandatory field", kMandatory);
  web_server_send_chunk(
      "<p><iframe id=\"pingfrm\" name=\"pingfrm\" height=\"1\" width=\"500\" frameborder=\"0\" "
      "bgcolor=\"#eeeeee\"></iframe>",
      -1);
  FreeAgentParameters(&set);
  return stored;
}

}  // namespace

// Handles both pages. A posted list goes through ProcessUserData, any other request reads the
// stored map; then either the parameter page of one entry or the list is written. The map and the
// reader belong to this function and are released at its end on every path.
void cgi_hqplug_xmain(CgiVariable* variables) {
  g = PageState{web_server_enable_save_p(), -1, false, false};
  // Names doInit() as the onload handler; the function itself is written last, when it is settled
  // which ini() the page has.
  CGI_Header(CGI_PAGE_INFO | CGI_HDR_ONLOAD, "doInit()");
  // An appliance deleted on the server shows the notice alone: nothing of the
  // list is read, shown or saved.
  const bool deleted = hq_server_status_info() < 0;
  const int subject = number_of("subject", variables, 0);
  const bool back = CGI_var_get("back", variables) != nullptr;
  int parm_index = -1;
  if (!back && has_nonce_var("parmindex", variables)) parm_index = number_of("parmindex", variables, -1);
  AgentMapEntry** a = nullptr;
  int count = 0;
  DeviceProfileReader* reader = nullptr;
  bool done = false;
  // Must come in the posted body, so a link cannot make the page take over or save a list.
  const CgiVariable* apply = CGI_var_get_from("apply", variables, body_nonce());
  if (deleted) {
    done = true;
  } else if (apply != nullptr && !back) {
    int new_index = -1;
    int from_form = -1;
    // A value of 0 still reads the form, but does not save it.
    const int apply_value = apply->value != nullptr ? std::atoi(apply->value) : 0;
    a = ProcessUserData(variables, &count, &new_index, &from_form, apply_value);
    g.new_index = new_index;
    // A details button clicked in the list wins over a parmindex variable.
    if (from_form >= 0) parm_index = from_form;
    // Neither a new entry nor a details button: this was a plain save or a deletion.
    if (new_index < 0 && parm_index < 0) {
      const char* ni = CGI_var_getvalue0_from("newindex", variables, CGI_SRC_BODY);
      if (a != nullptr && a[0] != nullptr && apply_value != 0 && ni != nullptr && !g.save_failed) {
        const int k = std::atoi(ni);
        AgentMapEntry* e = k >= 0 && k < AGENT_MAP_MAX ? find_position(a, k) : nullptr;
        // An entry that was new in the form and now has a type, but lacks a name or a
        // configuration, leads straight on to its parameter page.
        parm_index = (e == nullptr || e->type[0] == '\0' || (e->name[0] != '\0' && e->cfg[0] != '\0')) ? -1 : k;
      } else if (count > 0 && !g.save_failed) {
        (void)web_server_printf("<script>reloadContent(1500,'/cgi-bin/cgi_hqplug?wzstep=%d&subject=%d');</script>",
                                number_of("wzstep", variables, 0), subject);
        // After the other saves only a script is sent that loads the list again after 1.5 seconds,
        // so the list is then read from what is stored.
        done = true;
      }
    }
  } else {
    a = read_full_map(&count);
  }
  if (!done) {
    if (parm_index >= AGENT_MAP_MAX) parm_index = -1;
    AgentMapEntry* entry = parm_index >= 0 ? find_position(a, parm_index) : nullptr;
    // The position is not in the map, as for a new entry that was not saved before its parameters
    // came in. It is rebuilt from the serial and type the form carries and joins the map, so that
    // the save below includes it.
    if (parm_index >= 0 && entry == nullptr && a != nullptr && count < AGENT_MAP_MAX) {
      const char* sn = CGI_var_getvalue0("agentsn", variables);
      const char* type = CGI_var_getvalue0("agenttype", variables);
      entry = static_cast<AgentMapEntry*>(KX_calloc(1, sizeof(AgentMapEntry)));
      if (entry != nullptr) {
        copy_field(entry->serial, sizeof entry->serial, sn);
        copy_field(entry->type, sizeof entry->type, type);
        entry->file_position = static_cast<std::uint32_t>(parm_index);
        a[count++] = entry;
      }
    }
    // Without a type there are no parameters to ask for, so the list is shown instead.
    if (entry != nullptr && entry->type[0] != '\0') {
      if (ProcessParms(variables, entry, parm_index) == 1 && g.save_ok != 0) {
        // The parameter page has already been sent here, so a failure is reported below it.
        if (save_map_or_restore(a) == 0) f_ERRORLINE("%s", kSaveFailed);
      }
    } else {
      (void)HqDevicesOpen(&reader);
      write_list_page(variables, a, count, reader, subject);
    }
  }
  HqDevicesClose(reader);
  HqAgentFreeMap(a);
  // Writes the empty ini() if no page part has defined one, so that doInit() has something to call
  // also after a reload script or for a deleted appliance.
  define_dummy_onload_handler();
  web_server_send_chunk("<script>function doInit(){ini();}</script>", -1);
  CGI_Footer();
}

