// Parameter sets of agents: the descriptors of an agent's profile item (the
// standard ones every item has, then the item's own parameter and option lines),
// filled with the values of the agent's cfg text or of a form, checked by type,
// and written back as cfg text with passwords scrambled.
#include "agents/agent_params.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "agents/agent_records.h"
#include "agents/hq_devices.h"
#include "core/lib/host_api.h"
#include "core/lib/kx_alloc.h"
#include "core/lib/kx_strings.h"
#include "core/lib/kx_syslog.h"
#include "core/store/scrambler.h"

// Indexed by type number: parse_type returns the position of the T= text it matches here, so the
// order must agree with the AGENT_PARAM_ constants and with HqAgentArgTypes below.
const char* const HqAgentArgTypeNames[AGENT_PARAM_TYPES] = {
    "bool", "string", "password", "ip", "iplist", "ipnum", "numeric",
    "baud", "dps", "mac", "raw", "iface", "ports", "proto",
};

// Longer names in the same order as HqAgentArgTypeNames; ValidateAgentParam puts them into its
// debug line.
const char* const HqAgentArgTypes[AGENT_PARAM_TYPES] = {
    "boolean", "string", "password", "ipAddress", "ipList", "ipOrNumeric", "numeric",
    "serialBbaud", "serialDPS", "macAddress", "raw", "interface", "portList", "protocol",
};

// ---------------------------------------------------------------------------
// Value checks
// ---------------------------------------------------------------------------

namespace {

// The leading run of allowed characters must reach the closing NUL. An empty text passes too,
// which is why all_digits tests for that case itself.
bool only_chars(const char* value, const char* allowed) { return value[std::strspn(value, allowed)] == '\0'; }

// A caller that wants no text passes none; otherwise its buffer must hold AGENT_MESSAGE_SIZE
// bytes.
void set_message(char* message, const char* text) {
  if (message != nullptr) zstrncpy(message, text, AGENT_MESSAGE_SIZE);
}

}  // namespace

// The result and the message are independent: a malformed value is mostly kept and only gets a
// message, while AGENT_VALUE_SKIPPED tells the caller to drop it. Empty or missing values and
// types out of range are kept without a message.
int ValidateAgentParam(const char* name, int type, const char* value, int allow_mask, char* message) {
  if (message != nullptr) message[0] = '\0';
  if (value == nullptr || value[0] == '\0' || type < 0 || type >= AGENT_PARAM_TYPES) return AGENT_VALUE_KEPT;
  const char* allowed = nullptr;
  switch (type) {
    case AGENT_PARAM_IP:
      if (std::strchr(value, '.') != nullptr) {
        if (std::strchr(value, '/') != nullptr && !allow_mask) {
          set_message(message, "Subnet mask not allowed");
          return AGENT_VALUE_SKIPPED;
        }
        return AGENT_VALUE_KEPT;
      }
      // A name such as "#1" marks a positional word. Without a dot it is skipped silently, because
      // it may be meant for a later positional parameter; build_items then offers it again.
      if (name != nullptr && name[0] == '#') {
        KX_syslog(KX_LOG_DEBUG, "Agent parameter %s: skip %s value '%s'", name, HqAgentArgTypes[type], value);
        return AGENT_VALUE_SKIPPED;
      }
      set_message(message, "Invalid parameter value");
      return AGENT_VALUE_KEPT;
    case AGENT_PARAM_IPLIST: allowed = ".,-0123456789"; break;
    case AGENT_PARAM_IPNUM: allowed = ".0123456789"; break;
    case AGENT_PARAM_NUMERIC: allowed = "0123456789"; break;
    case AGENT_PARAM_MAC: allowed = "0123456789abcdefABCDEF:.-"; break;
    case AGENT_PARAM_PORTS:
      // A leading '*' accepts the whole text, whatever follows it.
      if (value[0] == '*') return AGENT_VALUE_KEPT;
      // Only the characters are checked, not port ranges or their order: "80,8000-8010" passes,
      // "80;90" gets the message.
      allowed = ",-0123456789";
      break;
    default: return AGENT_VALUE_KEPT;
  }
  if (!only_chars(value, allowed)) set_message(message, "Invalid parameter value");
  return AGENT_VALUE_KEPT;
}

// ---------------------------------------------------------------------------
// Descriptor texts
// ---------------------------------------------------------------------------

namespace {

// Upper bound for the joined descriptor text, closing NUL included; lines that would pass it are
// dropped whole.
constexpr std::size_t kDescriptorTextSize = 16000;
constexpr std::size_t kStandardTextSize = 256;
constexpr std::size_t kTvxSize = 80;
constexpr std::size_t kInfoSize = 4096;
constexpr std::size_t kCustomSize = 1025;
constexpr std::size_t kCfgTextSize = 1025;
// Entries added each time the descriptor array or the label list is full.
constexpr int kDescriptorGrowth = 10;
constexpr const char kAddressHint[] = "PC,BV,LO";

// Each N= line opens a descriptor and the lines after it fill it: L label, T type, C flag letters,
// D description, U default. An empty N= makes a positional parameter. "@D:" asks for a label line
// of the item, with the text behind it as the fallback, and $T, $U and $S are replaced in
// description_text. The letters e, E and F keep a descriptor in the matching Carrow mode.
constexpr const char kStandardDescriptors[] =
    "N=\nL=@D:Device Address\nT=ip\nC=MAeEF\nD=Target device IP address\n"
    "N=\nL=Address on Tessen\nT=ip\n"
    "D=Alternate Device IP address for accessing device via Tessen (default is Device Address).  "
    "A '#' disables Tessen access.\n"
    "N=hqa\nL=Address on Corrano\nT=ip\nD=Static Virtual IP address for accessing device via Corrano.\n"
    "N=-on\nL=Always On\nT=bool\nC=eEF\n"
    "D=Disable the normal polling for the presence of the device, and just assume that the device is online\n"
    "N=tcp\nL=Extra TCP ports\nT=ports\nC=_\nD=$T\n"
    "N=udp\nL=Extra UDP ports\nT=ports\nD=$U\n"
    "N=service\nL=Extra TVX Service\nT=string\nD=$S\n";

// Takes the place of the standard descriptors for subnet items; the letter N lets the value carry
// a mask.
constexpr const char kSubnetDescriptor[] =
    "N=\nL=Device Subnet/Mask\nT=ip\nC=MAN\nD=Network address/mask of the device subnet\n";

// Letters are case-sensitive, so 'e' and 'E' set different bits; an unknown letter adds nothing.
unsigned flag_bit(char letter) {
  switch (letter) {
    case 'M': return AGENT_DESC_MANDATORY;
    case 'L': return AGENT_DESC_L;
    case '_': return AGENT_DESC_SECTION;
    case 'A': return AGENT_DESC_ADDRESS;
    case 'N': return AGENT_DESC_MASK;
    case 'S': return AGENT_DESC_S;
    case 'D': return AGENT_DESC_D;
    case 's': return AGENT_DESC_s;
    case 'e': return AGENT_DESC_CARROW_CLIENT;
    case 'E': return AGENT_DESC_CARROW_PULL;
    case 'F': return AGENT_DESC_CARROW_PUSH;
    case 'd': return AGENT_DESC_HIDDEN;
    default: return 0;
  }
}

bool all_digits(const char* text) { return text[0] != '\0' && only_chars(text, "0123456789"); }

// The flags are either one decimal number used as the bit mask itself or a run of letters whose
// bits are combined.
unsigned parse_flags(const char* text) {
  if (all_digits(text)) {
    unsigned long n = 0;
    // The loop stops once n exceeds 0xffffff, so the largest result is 16777215 * 10 + 9 =
    // 167772159, which fits 32 bits; further digits are ignored.
    for (const char* p = text; *p != '\0' && n <= 0xffffffu; ++p) n = n * 10 + static_cast<unsigned>(*p - '0');
    return static_cast<unsigned>(n & 0xffffffffu);
  }
  unsigned flags = 0;
  for (const char* p = text; *p != '\0'; ++p) flags |= flag_bit(*p);
  return flags;
}

// Accepts a name from HqAgentArgTypeNames or its position as one or two digits: "ip" and "3" give
// the same type. Anything else leaves the current type in force.
int parse_type(const char* text, int current) {
  for (int i = 0; i < AGENT_PARAM_TYPES; ++i) {
    if (std::strcmp(text, HqAgentArgTypeNames[i]) == 0) return i;
  }
  if (all_digits(text) && std::strlen(text) <= 2) {
    const int n = static_cast<int>(std::strtol(text, nullptr, 10));
    if (n < AGENT_PARAM_TYPES) return n;
  }
  return current;
}

// The work state of one load: scratch texts and what the item told.
struct Loader {
  AgentParameterSet* set;
  DeviceProfileReader* reader;  // inside the item, or none
  // Chooses the source of the values: none reads the agent's cfg text, otherwise each value is
  // asked from this callback and args stays empty.
  AgentParamGetter getter;
  void* context;
  // Words of the cfg text. Lookups mark those they take as used, and build_custom_text collects
  // the rest.
  AgentArg* args;
  char* text;  // descriptor text, kDescriptorTextSize bytes
  std::size_t text_length;
  // The texts in here are not owned: they point into text, into labels or at constants, so these
  // must live until the items have their copies.
  AgentParameterDescriptor* descriptors;
  int descriptor_count;
  // Includes the closing entry, so at most one less is usable.
  int descriptor_capacity;
  char** labels;  // texts taken from the item's lbl lines, freed at the end
  int label_count;
  int label_capacity;
  char tcp[kStandardTextSize];
  char udp[kStandardTextSize];
  char services[kStandardTextSize];
  char tvx[kTvxSize];
  // Set once and not cleared; the building loops stop on it and finish then replaces the whole set
  // by an error.
  bool oom;
};

// A tracked copy of a text the set keeps; none for none and ""; out of memory
// is noted.
char* keep(Loader* l, const char* text) {
  if (text == nullptr || text[0] == '\0') return nullptr;
  char* copy = KX_strdup(text);
  if (copy == nullptr) l->oom = true;
  return copy;
}

// The separator goes in only between values: "80" followed by "443" gives "80,443".
void append_bounded(char* buffer, std::size_t size, const char* separator, const char* value) {
  if (buffer[0] != '\0') zstrncat(buffer, separator, size);
  zstrncat(buffer, value, size);
}

void append_text(Loader* l, const char* part) {
  const std::size_t n = std::strlen(part);
  // All or nothing, so that no half descriptor is parsed; the >= keeps one byte for the NUL.
  if (l->text_length + n >= kDescriptorTextSize) return;
  std::memcpy(l->text + l->text_length, part, n + 1);
  l->text_length += n;
}

// Appends one parameter or option line of the item as a descriptor; a line that
// does not fit whole is left out.
void append_parameter_line(Loader* l, const char* name, const char* rest, bool first, char carrow_letter) {
  const char* p = name + 1;  // behind '?'
  // One backslash behind the '?' is not part of the name.
  if (*p == '\\') ++p;
  const std::size_t name_length = std::strcspn(p, "|");
  // Adds up "N=", the name, "\nC=", up to two flag letters, "\nL=", the rest and the last newline.
  // It must change together with the writes below, which have no bounds check of their own.
  const std::size_t need = 2 + name_length + 3 + 2 + 3 + std::strlen(rest) + 1;
  if (l->text_length + need >= kDescriptorTextSize) return;
  char* out = l->text + l->text_length;
  std::memcpy(out, "N=", 2);
  std::memcpy(out + 2, p, name_length);
  char* q = out + 2 + name_length;
  *q++ = '\n';
  *q++ = 'C';
  *q++ = '=';
  // The item's first own parameter opens a new section.
  if (first) *q++ = '_';
  // Without this letter build_items would leave the line out in the item's Carrow mode.
  if (carrow_letter != '\0') *q++ = carrow_letter;
  *q++ = '\n';
  *q++ = 'L';
  *q++ = '=';
  const std::size_t rest_length = std::strlen(rest);
  // The rest starts as the label but may carry more fields behind '&'. A first line "?port" with
  // "Port&T=numeric" becomes "N=port\nC=_\nL=Port&T=numeric\n", and parse_descriptors splits it at
  // both newline and '&'.
  std::memcpy(q, rest, rest_length);
  q += rest_length;
  *q++ = '\n';
  *q = '\0';
  l->text_length = static_cast<std::size_t>(q - l->text);
}

// Field values that begin '@X' name the item's label line lbl<F><X>.
const char* patch_agent_parm(Loader* l, char field, const char* value) {
  if (value[0] != '@' || value[1] == '\0') return value;
  // For the field L and the value "@D:Device Address" the key is "lblLD".
  char key[6] = {'l', 'b', 'l', field, value[1], '\0'};
  char* found = nullptr;
  if (l->reader != nullptr && HqDevicesGetParam(l->reader, key, &found)) {
    // The list is grown before the text is copied, so that a fresh copy has a slot from which
    // finish can free it.
    if (l->label_count == l->label_capacity) {
      const int capacity = l->label_capacity + kDescriptorGrowth;
      auto* grown = static_cast<char**>(KX_realloc(l->labels, sizeof(char*) * static_cast<std::size_t>(capacity)));
      if (grown == nullptr) {
        l->oom = true;
        return "";
      }
      l->labels = grown;
      l->label_capacity = capacity;
    }
    char* copy = KX_strdup(found);
    if (copy == nullptr) {
      l->oom = true;
      return "";
    }
    l->labels[l->label_count++] = copy;
    return copy;
  }
  // Without a label line the text behind the three characters '@', letter and separator is used:
  // "@D:Device Address" gives "Device Address", and a bare "@D" gives "".
  return value[2] != '\0' ? value + 3 : value + 2;
}

// Growing may move the array, so a descriptor pointer must not be held across this call;
// parse_descriptors fetches it anew for each field.
bool add_descriptor(Loader* l, const char* name) {
  // One entry more than used, for the closing entry without name.
  if (l->descriptor_count + 1 >= l->descriptor_capacity) {
    const int capacity = l->descriptor_capacity + kDescriptorGrowth;
    auto* grown = static_cast<AgentParameterDescriptor*>(
        KX_realloc(l->descriptors, sizeof(AgentParameterDescriptor) * static_cast<std::size_t>(capacity)));
    if (grown == nullptr) {
      l->oom = true;
      return false;
    }
    l->descriptors = grown;
    l->descriptor_capacity = capacity;
  }
  AgentParameterDescriptor* d = &l->descriptors[l->descriptor_count++];
  d->name = name;
  d->label = nullptr;
  // Until a T= line says otherwise, a named parameter is an on/off option and a positional one a
  // string.
  d->type = name[0] == '\0' ? AGENT_PARAM_STRING : AGENT_PARAM_BOOL;
  d->flags = 0;
  d->default_value = nullptr;
  d->description = nullptr;
  // Keeps the array closed after each addition; the capacity test above guarantees this slot.
  l->descriptors[l->descriptor_count].name = nullptr;
  return true;
}

// Cuts the text in place, putting a NUL at each separator, so the values stored in the descriptors
// are pointers into it and the text cannot be parsed twice.
void parse_descriptors(Loader* l) {
  char* p = l->text;
  while (*p != '\0' && !l->oom) {
    char* field = p;
    const std::size_t n = std::strcspn(p, "\n&");
    p += n;
    if (*p != '\0') *p++ = '\0';
    // Skips blank lines and whatever is not a letter followed by '='. "N=" alone has length 2 and
    // passes, as a positional parameter needs.
    if (n < 2 || field[1] != '=') continue;
    const char letter = field[0];
    const char* value = field + 2;
    if (std::strchr("NLDCTU", letter) != nullptr) value = patch_agent_parm(l, letter, value);
    if (letter == 'N') {
      if (!add_descriptor(l, value)) return;
      continue;
    }
    // Fields ahead of the first N= have no descriptor to go to.
    if (l->descriptor_count == 0) continue;
    AgentParameterDescriptor* d = &l->descriptors[l->descriptor_count - 1];
    switch (letter) {
      case 'L': d->label = value; break;
      case 'D': d->description = value; break;
      case 'U': d->default_value = value; break;
      case 'T': d->type = parse_type(value, d->type); break;
      // Flags add up over several C= fields, so letters in an item's own line join those that
      // append_parameter_line wrote.
      case 'C': d->flags |= parse_flags(value); break;
      default: break;
    }
  }
}

// ---------------------------------------------------------------------------
// Loading
// ---------------------------------------------------------------------------

void set_error(AgentParameterSet* set, const char* text) {
  // Only one error text is held; a later one replaces it.
  KX_free(set->error_text);
  set->error_text = KX_strdup(text);
}

void make_header(Loader* l, bool found) {
  AgentParameterSet* set = l->set;
  char header[1024] = "";
  const char* name = set->agent_name != nullptr ? set->agent_name : "";
  const char* code = set->item_code != nullptr ? set->item_code : "";
  // keep turns an empty record name into none, so a record without a name is titled as new.
  if (set->agent_name == nullptr) zstrncat(header, "New ", sizeof header);
  if (found) {
    // Codes that begin "ZZ:OX" are shown without their group.
    const char* group = std::strncmp(code, "ZZ:OX", 5) == 0 || set->group_name == nullptr ? "" : set->group_name;
    const char* item = set->item_name != nullptr ? set->item_name : "";
    // A leading '#' of the item name is not shown.
    if (item[0] == '#') ++item;
    const std::size_t used = std::strlen(header);
    std::snprintf(header + used, sizeof header - used, "\"%s\" - %s %s Agent", name, group, item);
  } else {
    const std::size_t used = std::strlen(header);
    std::snprintf(header + used, sizeof header - used, "Device \"%s\" (%s Agent) Details", name, code);
  }
  set->header = keep(l, header);
}

// Adds one description line to the info text.
void add_info_line(char* info, const char* text) {
  const std::size_t size = kInfoSize;
  // A leading backslash joins the text directly to what came before, without a newline.
  if (text[0] == '\\') {
    zstrncat(info, text + 1, size);
    return;
  }
  while (*text == ' ') ++text;
  // List markup brings its own line break, so no newline is put ahead of it.
  if (info[0] != '\0' && std::strncmp(text, "<ul", 3) != 0 && std::strncmp(text, "<li", 3) != 0) {
    zstrncat(info, "\n", size);
  }
  // "@Port@80" is rewritten as "Port @@ 80"; without a second '@' the line is added as it stands.
  if (text[0] == '@') {
    const char* second = std::strchr(text + 1, '@');
    if (second != nullptr) {
      const std::size_t used = std::strlen(info);
      std::snprintf(info + used, size - used, "%.*s @@ %s", static_cast<int>(second - text - 1), text + 1,
                    second + 1);
      return;
    }
  }
  zstrncat(info, text, size);
}

// Step through the item's lines: descriptors, standard ports and services, the
// Tovarix letters and the info text.
void read_item_lines(Loader* l, char carrow_letter, char* info) {
  // The reader keeps a position within the item, so the walk has to begin by going back to the
  // first line.
  HqDevicesRewindItem(l->reader);
  bool first = true;
  char* name = nullptr;
  char* value = nullptr;
  int kind;
  while ((kind = HqDevicesNextParam(l->reader, &name, &value)) != 0) {
    // Kind 2 is a line of info text, kind 1 a name with its value, and 0 ends the item.
    if (kind == 2) {
      add_info_line(info, value);
      continue;
    }
    if (kind != 1) continue;
    if (name[0] == '?') {
      append_parameter_line(l, name, value, first, carrow_letter);
      first = false;
    } else if (std::strcmp(name, "tcp") == 0 || std::strcmp(name, "ftp") == 0) {
      // Reached for "ftp" as well, so both kinds of line feed one TCP list. A value that begins
      // 'X' is left out.
      if (value[0] != 'X') append_bounded(l->tcp, sizeof l->tcp, ",", value);
    } else if (std::strcmp(name, "udp") == 0) {
      if (value[0] != 'X') append_bounded(l->udp, sizeof l->udp, ",", value);
    } else if (std::strcmp(name, "service") == 0) {
      if (value[0] != 'X') append_bounded(l->services, sizeof l->services, " ", value);
    } else if (std::strcmp(name, "tvx") == 0) {
      // Unlike the port and service lines, which accumulate, a later tvx line replaces an earlier
      // one.
      zstrncpy(l->tvx, value, sizeof l->tvx);
    }
  }
}

// A missing host API table counts as no ping support.
bool ping_unsupported() { return KX_brv_api == nullptr || KX_brv_api->platform.ping_support == 0; }

// Clearing bit 0x20 makes letters upper case, so "pc" matches "PC". Only two characters are
// compared, so "local" matches "LO" too.
bool begins_keyword(const char* value) {
  static const char* const kKeywords[] = {"PC", "BV", "LO"};
  for (const char* k : kKeywords) {
    if ((value[0] & ~0x20) == k[0] && (value[1] & ~0x20) == k[1]) return true;
  }
  return false;
}

// Asks the form for one field by its index. Missing and empty both come back as none, so an option
// counts as on when any text was sent. For a service field the item is none, and for an item the
// service is none.
const char* submitted(Loader* l, int index, AgentParameterItem* item, TvxServiceItem* service) {
  const char* v = l->getter(index, item, service, l->context);
  return v != nullptr && v[0] != '\0' ? v : nullptr;
}

// Carries over just these four bits; the Carrow and hidden bits have done their work once
// build_items has chosen the descriptors.
std::uint8_t item_flags(unsigned d) {
  std::uint8_t f = 0;
  if (d & AGENT_DESC_MANDATORY) f |= AGENT_ITEM_MANDATORY;
  if (d & AGENT_DESC_SECTION) f |= AGENT_ITEM_SECTION;
  if (d & AGENT_DESC_ADDRESS) f |= AGENT_ITEM_ADDRESS;
  if (d & AGENT_DESC_MASK) f |= AGENT_ITEM_MASK;
  return f;
}

char* description_text(Loader* l, const char* description, bool address) {
  if (description == nullptr) description = "";
  char text[1024];
  const struct {
    const char* key;
    const char* format;
    const char* collected;
    const char* none;
  } standard[] = {
      {"$T", "Standard TCP Ports: %s", l->tcp, "none.  Format: PORT,PORT-PORT,..."},
      {"$U", "Standard UDP Ports: %s", l->udp, "none.  Format: PORT,PORT-PORT,..."},
      {"$S", "Standard Services: %s", l->services, "none.  Format: SERVICE,PORT"},
  };
  // The whole description has to equal the key. With TCP ports "80,443" collected, "$T" becomes
  // "Standard TCP Ports: 80,443"; with none collected the expected format is shown instead.
  for (const auto& s : standard) {
    if (std::strcmp(description, s.key) == 0) {
      std::snprintf(text, sizeof text, s.format, s.collected[0] != '\0' ? s.collected : s.none);
      return keep(l, text);
    }
  }
  if (!address) return keep(l, description);
  std::snprintf(text, sizeof text, "%s. Use 'PC' for Host PC.", description);
  return keep(l, text);
}

// One item per descriptor that applies, with its value.
void build_items(Loader* l) {
  AgentParameterSet* set = l->set;
  // Appending through the tail pointer keeps the items in descriptor order, the order in which
  // StoreAgentParameters writes them.
  AgentParameterItem** tail = &set->items;
  // Number of the last positional word taken, giving the names "#1", "#2" and so on.
  int positional = 0;
  const bool subnet = (set->class_bits & AGENT_CLASS_SUBNET) != 0;
  // Indexed by carrow_mode; entry 0 is not consulted, as mode 0 does not filter.
  static const unsigned kCarrowFlag[] = {0, AGENT_DESC_CARROW_CLIENT, AGENT_DESC_CARROW_PULL, AGENT_DESC_CARROW_PUSH};
  for (int i = 0; i < l->descriptor_count && !l->oom; ++i) {
    const AgentParameterDescriptor* d = &l->descriptors[i];
    // In a Carrow mode only descriptors flagged for that mode become items; the device address
    // carries e, E and F and so appears in all three.
    if (set->carrow_mode > 0 && set->carrow_mode <= 3 && !(d->flags & kCarrowFlag[set->carrow_mode])) continue;
    if (d->flags & AGENT_DESC_HIDDEN) continue;
    auto* item = static_cast<AgentParameterItem*>(KX_calloc(1, sizeof(AgentParameterItem)));
    if (item == nullptr) {
      l->oom = true;
      return;
    }
    *tail = item;
    tail = &item->next;
    // Counts the items made, not the descriptors, so skipped ones leave no gap. The getter is
    // asked with this number.
    item->index = set->item_count++;
    item->name = keep(l, d->name);
    item->label = keep(l, d->label);
    item->type = d->type;
    item->default_value = keep(l, d->default_value);
    item->flags = item_flags(d->flags);
    // True only for a positional address with the letter A; an ordinary ip parameter gets neither
    // the hint nor the keywords.
    const bool address = d->name[0] == '\0' && d->type == AGENT_PARAM_IP && (d->flags & AGENT_DESC_ADDRESS);
    item->description = description_text(l, d->description, address);
    char message[AGENT_MESSAGE_SIZE] = "";
    const char* value = nullptr;
    // Lives outside the password branch because value may point into it until the copy below.
    char plain[512];

    if (d->type == AGENT_PARAM_BOOL) {
      bool on = false;
      const bool prefixed = d->name[0] == '-' || d->name[0] == '+';
      // Without ping the host cannot poll for the device, so always-on is forced, whatever the cfg
      // text or the form says.
      if (ping_unsupported() && (std::strcmp(d->name, "-on") == 0 || std::strcmp(d->name, "+on") == 0)) {
        on = true;
        item->flags |= AGENT_ITEM_DEFAULT_ON;
        // Called only to mark the word as used; otherwise "-on" would turn up again in the custom
        // text.
        if (l->getter == nullptr) (void)GetAgentArg(d->name, l->args, 1);
      } else if (prefixed) {
        // Options whose name begins with neither '-' nor '+' never get here and stay without a
        // value.
        on = l->getter != nullptr ? submitted(l, item->index, item, nullptr) != nullptr
                                  : GetAgentArg(d->name, l->args, 1) != nullptr;
      }
      if (on) value = "1";
    } else if (d->name[0] == '\0') {
      char name[16];
      std::snprintf(name, sizeof name, "#%d", ++positional);
      // The cfg word is only looked at here; it is marked used further down, once it has been
      // accepted.
      value = l->getter != nullptr ? submitted(l, item->index, item, nullptr) : HqAgentArg(name, l->args);
      if (value != nullptr && value[0] == '\0') value = nullptr;
      if (address) {
        // Should several items qualify, the last one is remembered.
        set->address_index = item->index;
        item->hint = kAddressHint;
      }
      // "PC", "BV" and "LO" name hosts and contain no dot, so the address check would skip them.
      if (value != nullptr && !(address && begins_keyword(value))) {
        const int allow_mask = subnet || (d->flags & AGENT_DESC_MASK) ? 1 : 0;
        if (ValidateAgentParam(name, d->type, value, allow_mask, message) == AGENT_VALUE_SKIPPED) {
          value = nullptr;
          // With "8080" as the first word, an ip parameter asks for "#1", skips it and sets the
          // counter back to 0; the next positional parameter then asks for "#1" again.
          --positional;  // the same word is offered to the next positional parameter
        }
      }
      if (value != nullptr && l->getter == nullptr) (void)GetAgentArg(name, l->args, 1);
    } else {
      // A named word is marked used at once, so it does not reach the custom text even if its
      // value is skipped below.
      value = l->getter != nullptr ? submitted(l, item->index, item, nullptr) : GetAgentArg(d->name, l->args, 1);
      if (value != nullptr && value[0] == '\0') value = nullptr;
      if (value != nullptr &&
          ValidateAgentParam(d->name, d->type, value, (d->flags & AGENT_DESC_MASK) ? 1 : 0, message) ==
              AGENT_VALUE_SKIPPED) {
        value = nullptr;
      }
      const std::size_t length = value != nullptr ? std::strlen(value) : 0;
      // Tildes at both ends mark a scrambled password, the form that StoreAgentParameters writes.
      // Other text is taken as the plain password.
      if (d->type == AGENT_PARAM_PASSWORD && length >= 2 && value[0] == '~' && value[length - 1] == '~') {
        // Passing one byte less than the buffer leaves room for the NUL stored at plain[n].
        const int n = password_decoder(plain, static_cast<int>(sizeof plain - 1), value + 1,
                                       static_cast<int>(length - 2));
        plain[n] = '\0';
        value = plain;
      }
    }
    // The item needs its own copy here, since value may point into plain, which ends with this
    // pass, or into the arguments, which finish frees.
    item->value = keep(l, value);
    // A message marks the item as wrong even where the value was kept, so the bad text can be
    // shown beside it.
    if (message[0] != '\0') {
      item->message = keep(l, message);
      item->flags |= AGENT_ITEM_ERROR;
    }
    std::memset(plain, 0, sizeof plain);
  }
}

void add_service(Loader* l, TvxServiceItem*** tail, const char* service, const char* label, bool default_on,
                 int https_mode) {
  AgentParameterSet* set = l->set;
  auto* s = static_cast<TvxServiceItem*>(KX_calloc(1, sizeof(TvxServiceItem)));
  if (s == nullptr) {
    l->oom = true;
    return;
  }
  **tail = s;
  *tail = &s->next;
  // Services are numbered behind the items, four numbers each, so build_items must have run. With
  // 7 items the second service gets 11: field 11 switches it on, 12 is client-only and 14 the
  // https choice.
  int base = set->item_count;
  // The new service is already linked, so the walk counts those ahead of it and stops there.
  for (TvxServiceItem* t = set->services; t != s; t = t->next) base += 4;
  s->index = base;
  s->service = keep(l, service);
  s->label = keep(l, label);
  std::uint8_t flags = 0;
  char name[16];
  // A service that is on by default does not look for its "+" word; such a word stays unused and
  // ends up in the custom text.
  if (default_on) {
    flags |= TVX_SERVICE_DEFAULT_ON;
  } else {
    std::snprintf(name, sizeof name, "+%s", service);
    const bool enabled = l->getter != nullptr ? submitted(l, base, nullptr, s) != nullptr
                                              : GetAgentArg(name, l->args, 1) != nullptr;
    if (enabled) flags |= TVX_SERVICE_ENABLED;
  }
  std::snprintf(name, sizeof name, "+L%s", service);
  const bool client_only = l->getter != nullptr ? submitted(l, base + 1, nullptr, s) != nullptr
                                                : GetAgentArg(name, l->args, 1) != nullptr;
  if (client_only) flags |= TVX_SERVICE_CLIENT_ONLY;
  // Mode 1 offers a choice and becomes 2 when https is chosen; the other modes are fixed by the
  // letter and pass through.
  if (https_mode == 1) {
    const bool chosen = l->getter != nullptr ? submitted(l, base + 3, nullptr, s) != nullptr
                                             : GetAgentArg("-https", l->args, 1) != nullptr;
    if (chosen) https_mode = 2;
  }
  s->flags = static_cast<std::uint8_t>(flags | (https_mode << TVX_HTTPS_SHIFT));
}

// Goes through the tvx letters from left to right. "r/v" gives RDP on by default and VNC off until
// chosen, and a second '/' switches back.
void build_services(Loader* l) {
  TvxServiceItem** tail = &l->set->services;
  bool default_on = true;
  for (const char* p = l->tvx; *p != '\0' && !l->oom; ++p) {
    switch (*p) {
      case '/': default_on = !default_on; break;
      case 'r': add_service(l, &tail, "rdp", "RDP", default_on, 0); break;
      case 'v': add_service(l, &tail, "vnc", "VNC", default_on, 0); break;
      // "wh" offers no https choice; the 'h' itself does nothing on its own turn.
      case 'w': add_service(l, &tail, "http", "WWW", default_on, p[1] == 'h' ? 0 : 1); break;
      case 's': add_service(l, &tail, "https", "WWW", default_on, 3); break;
      default: break;
    }
  }
}

// The arguments no item used, in the order the cfg text gives them.
void build_custom_text(Loader* l) {
  int count = 0;
  for (AgentArg* a = l->args; a != nullptr; a = a->next) ++count;
  char text[kCustomSize] = "";
  // The argument list runs opposite to the cfg text, so it is taken from its last node to its
  // first, walking from the head each time.
  for (int k = count - 1; k >= 0; --k) {
    AgentArg* a = l->args;
    for (int j = 0; j < k; ++j) a = a->next;
    if (a->used) continue;
    char word[kCustomSize];
    // Positional words go back as the bare value, since "#1" is only an internal name.
    if (a->name[0] == '#') {
      zstrncpy(word, a->value != nullptr ? a->value : "", sizeof word);
    } else if (a->value == nullptr) {
      zstrncpy(word, a->name, sizeof word);
    } else if (a->name[0] == '-' && std::strlen(a->name) == 2) {
      // A dash and one letter take the value directly: "-p" with "22" gives "-p22". Other names
      // are joined with '='.
      std::snprintf(word, sizeof word, "%s%s", a->name, a->value);
    } else {
      std::snprintf(word, sizeof word, "%s=%s", a->name, a->value);
    }
    zstrncat(text, word, sizeof text);
    zstrncat(text, " ", sizeof text);
  }
  std::size_t len = std::strlen(text);
  while (len > 0 && text[len - 1] == ' ') text[--len] = '\0';
  l->set->custom_text = keep(l, text);
}

// Releases what the load borrowed or allocated for itself. It must come after the items are built,
// because the descriptors point into these texts.
void finish(Loader* l) {
  HqAgentFreeArgs(&l->args);
  HqDevicesClose(l->reader);
  l->reader = nullptr;
  KX_free(l->text);
  KX_free(l->descriptors);
  for (int i = 0; i < l->label_count; ++i) KX_free(l->labels[i]);
  KX_free(l->labels);
  // A half-filled set is not handed out. FreeAgentParameters clears every field, so the index is
  // saved around it and address_index is set to -1 again.
  if (l->oom) {
    const std::int32_t index = l->set->index;
    FreeAgentParameters(l->set);
    l->set->index = index;
    l->set->address_index = -1;
    l->set->error_text = KX_strdup("[1]Out of memory");
  }
}

}  // namespace

// The return value is 0 on every path; failures are found in set->error_text. The set is
// overwritten without freeing, so one that was filled before must go through FreeAgentParameters
// first.
int LoadAgentParameters(AgentMapEntry* entry, int index, AgentParameterSet* set, AgentParamGetter getter,
                        void* context) {
  std::memset(set, 0, sizeof *set);
  set->index = index;
  set->address_index = -1;
  set->flags = AGENT_SET_LOADED;
  Loader loader{};
  Loader* l = &loader;
  l->set = set;
  l->getter = getter;
  l->context = context;
  // Gives an empty set that counts as loaded, with the index filled in and no address item.
  if (entry == nullptr) return 0;
  set->item_code = keep(l, entry->type);
  set->agent_name = keep(l, entry->name);
  set->serial = keep(l, entry->serial);
  set->help_key = keep(l, "agent.vendor");

  if (std::strchr(entry->type, ':') == nullptr) {
    set_error(set, "[9]Custom agents not supported");
    finish(l);
    return 0;
  }

  char code[48];
  zstrncpy(code, entry->type, sizeof code);
  char* item_name = nullptr;
  char* group_name = nullptr;
  const bool opened = HqDevicesOpen(&l->reader) != 0;
  const bool found = opened && HqDevicesGetItem(l->reader, code, &item_name, &group_name) != 0;
  if (found) {
    set->group_name = keep(l, group_name);
    set->item_name = keep(l, item_name);
  } else {
    // An unknown item is no error: the load goes on with the standard descriptors. With the reader
    // gone, patch_agent_parm uses the fallback texts.
    HqDevicesClose(l->reader);
    l->reader = nullptr;
    set->item_name = keep(l, entry->type);
  }

  const char* starting = kStandardDescriptors;
  char carrow_letter = '\0';
  if (found) {
    struct KindError {
      const char* key;
      const char* error;
    };
    static const KindError kUnsupported[] = {
        {"trace", "[2]Sniffer agent not supported"},
        {"serial", "[3]Serial agent not supported"},
        {"usbvpid", "[4]USB agent not supported"},
        {"l2", "[5]Layer2 agent not supported"},
    };
    // Looked up only when the item is not a subnet item.
    static const KindError kUnsupportedPlain[] = {
        {"usbstick", "[7]Usbstick agent not supported"},
        {"glnagent", "[8]GLN agents not supported"},
    };
    char* value = nullptr;
    const char* error = nullptr;
    for (const auto& k : kUnsupported) {
      // The first match decides; once an error is set, no further key is looked up.
      if (error == nullptr && HqDevicesGetParam(l->reader, k.key, &value)) error = k.error;
    }
    if (error == nullptr && HqDevicesGetParam(l->reader, "subnet", &value)) {
      // Only the starting descriptors change; the item's own lines still follow them.
      starting = kSubnetDescriptor;
      set->class_bits |= AGENT_CLASS_SUBNET;
    } else {
      for (const auto& k : kUnsupportedPlain) {
        if (error == nullptr && HqDevicesGetParam(l->reader, k.key, &value)) error = k.error;
      }
    }
    if (error != nullptr) {
      make_header(l, true);
      set_error(set, error);
      finish(l);
      return 0;
    }
    if (HqDevicesGetParam(l->reader, "relay", &value)) {
      set->carrow_mode = value[0] == 'C' ? CARROW_CLIENT : value[0] == 'M' ? CARROW_PULL
                         : value[0] == 'L' ? CARROW_PUSH : CARROW_NONE;
      static const char kLetters[] = {'\0', 'e', 'E', 'F'};
      // Indexed by carrow_mode, and must agree with kCarrowFlag and flag_bit: mode 1 gives 'e', 2
      // gives 'E', 3 gives 'F'.
      carrow_letter = kLetters[set->carrow_mode];
    }
    if (HqDevicesGetParam(l->reader, "type", &value)) set->device_kind = keep(l, value);
  }

  l->text = static_cast<char*>(KX_malloc(kDescriptorTextSize));
  if (l->text == nullptr) {
    l->oom = true;
    finish(l);
    return 0;
  }
  l->text[0] = '\0';
  // The starting descriptors come first, which makes the device address or subnet the first
  // positional parameter.
  append_text(l, starting);
  char info[kInfoSize] = "";
  if (found) read_item_lines(l, carrow_letter, info);
  parse_descriptors(l);
  make_header(l, found);
  if (info[0] != '\0') set->info_text = keep(l, info);

  const char* cfg = entry->cfg;
  // The debug mark is taken off before the words are parsed and kept as a flag;
  // StoreAgentParameters puts it back in front.
  if (std::strncmp(cfg, "-D", 2) == 0) {
    set->flags |= AGENT_SET_DEBUG;
    cfg += 2;
  }
  if (l->descriptor_count == 0 && l->tvx[0] == '\0') {
    if (getter == nullptr) set->custom_text = keep(l, cfg);
    finish(l);
    return 0;
  }
  if (getter == nullptr) (void)HqAgentParseArgs(cfg, &l->args, 0);
  // The order matters: services are numbered behind the items, and the custom text is whatever
  // neither of them marked as used.
  build_items(l);
  build_services(l);
  if (getter == nullptr && !l->oom) build_custom_text(l);
  finish(l);
  return 0;
}

// ---------------------------------------------------------------------------
// Storing and freeing
// ---------------------------------------------------------------------------

namespace {

struct TextOut {
  char* out;
  std::size_t size;
  std::size_t length;
  // Text that does not fit is cut, and one byte is always left for the NUL: with size 10 and
  // length 7, two more characters are taken.
  void put(const char* text) {
    const std::size_t n = std::strlen(text);
    const std::size_t room = size - 1 - length;
    const std::size_t take = n < room ? n : room;
    std::memcpy(out + length, text, take);
    length += take;
    out[length] = '\0';
  }
};

// Runs of blanks, control characters and commas become one comma, none at the
// ends.
void normalise_list(const char* value, char* out, std::size_t size) {
  std::size_t n = 0;
  bool pending_comma = false;
  for (const char* p = value; *p != '\0' && n + 1 < size; ++p) {
    const auto c = static_cast<unsigned char>(*p);
    if (c <= ' ' || c == 0x7f || c == ',') {
      // Set only after some output, which drops separators at the start; one still pending at the
      // end is never written. " 80, 443 ," becomes "80,443".
      pending_comma = n > 0;
      continue;
    }
    if (pending_comma) {
      // The comma, the character after it and the NUL must all fit, else the list ends here
      // without a dangling comma.
      if (n + 2 >= size) break;
      out[n++] = ',';
      pending_comma = false;
    }
    out[n++] = static_cast<char>(c);
  }
  out[n] = '\0';
}

}  // namespace

void StoreAgentParameters(AgentMapEntry* entry, AgentParameterSet* set) {
  char text[kCfgTextSize] = "";
  TextOut t{.out = text, .size = sizeof text, .length = 0};
  if (set->flags & AGENT_SET_DEBUG) t.put("-D");
  for (const AgentParameterItem* item = set->items; item != nullptr; item = item->next) {
    const char* name = item->name != nullptr ? item->name : "";
    if (item->type == AGENT_PARAM_BOOL) {
      // An option is stored by its name alone; its value "1" is not written.
      if (item->value != nullptr && name[0] != '\0') {
        t.put(name);
        t.put(" ");
      }
      continue;
    }
    if (item->value == nullptr) continue;
    if (item->type == AGENT_PARAM_PASSWORD) {
      char scrambled[2 * 512 + 8];
      const int length = static_cast<int>(std::strlen(item->value));
      // The limit of 511 matches the buffer into which build_items decodes.
      const int plain_length = length < 511 ? length : 511;
      const int n = password_encoder(scrambled, static_cast<int>(sizeof scrambled - 1), item->value, plain_length);
      scrambled[n] = '\0';
      t.put(name);
      // "pw" gives "pw=~...~", while names that begin '-' are followed directly by the tilde.
      if (name[0] != '\0' && name[0] != '-') t.put("=");
      t.put("~");
      t.put(scrambled);
      t.put("~ ");
      std::memset(scrambled, 0, sizeof scrambled);
      continue;
    }
    char value[kCfgTextSize];
    // Blanks separate the words of the cfg text, so they become commas in all but raw values: "a
    // b" is stored as "a,b".
    if (item->type == AGENT_PARAM_RAW) zstrncpy(value, item->value, sizeof value);
    else normalise_list(item->value, value, sizeof value);
    if (value[0] == '\0') continue;
    // Compared after normalising; a value equal to the default is left out of the text.
    if (item->default_value != nullptr && std::strcmp(value, item->default_value) == 0) continue;
    if (name[0] == '\0') {
      t.put(value);
    } else if (name[0] == '-' && std::strlen(name) == 2) {
      t.put(name);
      t.put(value);
    } else {
      t.put(name);
      t.put("=");
      t.put(value);
    }
    t.put(" ");
  }
  for (const TvxServiceItem* s = set->services; s != nullptr; s = s->next) {
    const char* service = s->service != nullptr ? s->service : "";
    char word[32];
    // A service that is on by default needs no word, and add_service would not look for one.
    if ((s->flags & TVX_SERVICE_ENABLED) && !(s->flags & TVX_SERVICE_DEFAULT_ON)) {
      std::snprintf(word, sizeof word, "+%s ", service);
      t.put(word);
    }
    if (s->flags & TVX_SERVICE_CLIENT_ONLY) {
      std::snprintf(word, sizeof word, "+L%s ", service);
      t.put(word);
    }
    // Only mode 2 is a choice made by the user; modes 0, 1 and 3 follow from the tvx letters on
    // the next load.
    if (tvx_https_mode(s->flags) == 2) t.put("-https ");
  }
  if (set->custom_text != nullptr) {
    t.put(set->custom_text);
    t.put(" ");
  }
  while (t.length > 0 && static_cast<unsigned char>(text[t.length - 1]) <= ' ') text[--t.length] = '\0';
  zstrncpy(entry->cfg, text, sizeof entry->cfg);
  // A name already in the record is not replaced.
  if (entry->name[0] == '\0' && set->agent_name != nullptr) zstrncpy(entry->name, set->agent_name, sizeof entry->name);
}

// Frees what the set points to, not the set itself. The hint of an item is a constant and is left
// alone. Afterwards all fields are zero, so address_index reads 0 rather than -1.
void FreeAgentParameters(AgentParameterSet* set) {
  char** texts[] = {&set->agent_name, &set->serial,     &set->item_code,  &set->group_name,
                    &set->item_name,  &set->device_kind, &set->header,     &set->help_key,
                    &set->info_text,  &set->error_text,  &set->custom_text};
  for (char** t : texts) KX_free(*t);
  AgentParameterItem* item = set->items;
  while (item != nullptr) {
    AgentParameterItem* next = item->next;
    KX_free(item->name);
    KX_free(item->label);
    KX_free(item->description);
    KX_free(item->default_value);
    KX_free(item->message);
    KX_free(item->value);
    KX_free(item);
    item = next;
  }
  TvxServiceItem* s = set->services;
  while (s != nullptr) {
    TvxServiceItem* next = s->next;
    KX_free(s->service);
    KX_free(s->label);
    KX_free(s);
    s = next;
  }
  std::memset(set, 0, sizeof *set);
}
