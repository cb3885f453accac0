// Agent configuration texts and parameter sets. An agent's cfg text is a row of
// words (positional values, NAME=value, -c options, +options); the argument list
// is its parsed form. A parameter set joins an agent's profile item with its cfg
// text into described, validated parameters and Tovarix services, for the agent
// pages, the JSON documents and the configuration import, and writes them back.
#pragma once

#include <cstdint>

struct AgentMapEntry;

// ---------------------------------------------------------------------------
// Argument lists
// ---------------------------------------------------------------------------

// One argument; the list owns its texts. Names are unique in a list.
struct AgentArg {
  AgentArg* next;
  char* name;
  char* value;  // none when the word carried no value
  std::uint8_t used;
};

// Adds the arguments of a cfg text to the list (newest names first; a repeated
// name takes the later value in place). In word mode "-xy" with both letters of
// one case is a single name. Returns the number of positional words.
int HqAgentParseArgs(const char* text, AgentArg** list, int word_mode);
// The argument's value, "" when present without value, none when absent.
const char* HqAgentArg(const char* name, AgentArg* list);
// HqAgentArg of the positional name "#n".
const char* HqAgentArgN(int n, AgentArg* list);
// Frees every node and text; the list is then empty.
void HqAgentFreeArgs(AgentArg** list);
// The lookup behind HqAgentArg: a name "-xrest" also matches a node "-x" whose
// value is "rest". With mark set, the match is marked used.
const char* GetAgentArg(const char* name, AgentArg* list, int mark);

// ---------------------------------------------------------------------------
// Parameter types, descriptors, items and sets
// ---------------------------------------------------------------------------

inline constexpr int AGENT_PARAM_TYPES = 14;
enum AgentParamType : int {
  AGENT_PARAM_BOOL = 0,
  AGENT_PARAM_STRING = 1,
  AGENT_PARAM_PASSWORD = 2,
  AGENT_PARAM_IP = 3,
  AGENT_PARAM_IPLIST = 4,
  AGENT_PARAM_IPNUM = 5,
  AGENT_PARAM_NUMERIC = 6,
  AGENT_PARAM_BAUD = 7,
  AGENT_PARAM_DPS = 8,
  AGENT_PARAM_MAC = 9,
  AGENT_PARAM_RAW = 10,
  AGENT_PARAM_IFACE = 11,
  AGENT_PARAM_PORTS = 12,
  AGENT_PARAM_PROTO = 13,
};
// Type names as profiles and descriptor texts write them.
extern const char* const HqAgentArgTypeNames[AGENT_PARAM_TYPES];
// Type names of the JSON documents.
extern const char* const HqAgentArgTypes[AGENT_PARAM_TYPES];

// Flags of a descriptor (C= field).
enum : unsigned {
  AGENT_DESC_MANDATORY = 0x1,
  AGENT_DESC_L = 0x4,
  AGENT_DESC_SECTION = 0x10,
  AGENT_DESC_ADDRESS = 0x20,
  AGENT_DESC_MASK = 0x40,
  AGENT_DESC_S = 0x100,
  AGENT_DESC_D = 0x200,
  AGENT_DESC_s = 0x400,
  AGENT_DESC_CARROW_CLIENT = 0x800,
  AGENT_DESC_CARROW_PULL = 0x1000,
  AGENT_DESC_CARROW_PUSH = 0x2000,
  AGENT_DESC_HIDDEN = 0x4000,
};

// One parsed descriptor; the texts belong to the parser's buffers.
struct AgentParameterDescriptor {
  const char* name;  // none ends the array
  const char* label;
  int type;
  unsigned flags;
  const char* default_value;
  const char* description;
};

// Flags of a parameter item.
enum : std::uint8_t {
  AGENT_ITEM_ERROR = 0x01,
  AGENT_ITEM_MANDATORY = 0x02,
  AGENT_ITEM_SECTION = 0x04,
  AGENT_ITEM_ADDRESS = 0x08,
  AGENT_ITEM_MASK = 0x10,
  AGENT_ITEM_DEFAULT_ON = 0x40,
};

struct AgentParameterItem {
  AgentParameterItem* next;
  std::int32_t index;
  char* name;           // argument name; none for a positional parameter
  char* label;
  int type;
  char* description;
  char* default_value;
  const char* hint;     // "PC,BV,LO" for address items, not owned
  char* message;
  std::uint8_t flags;
  char* value;          // none when unset; "1" for an option that is on
};

// Flags of a Tovarix service item; the HTTPS mode sits in bits 5-6.
enum : std::uint8_t {
  TVX_SERVICE_DEFAULT_ON = 0x01,
  TVX_SERVICE_ENABLED = 0x02,
  TVX_SERVICE_CLIENT_ONLY = 0x08,
};
inline constexpr int TVX_HTTPS_SHIFT = 5;
inline constexpr std::uint8_t TVX_HTTPS_MASK = 0x60;
inline int tvx_https_mode(std::uint8_t flags) { return (flags & TVX_HTTPS_MASK) >> TVX_HTTPS_SHIFT; }

struct TvxServiceItem {
  TvxServiceItem* next;
  std::int32_t index;  // base; base + 1 client-only, base + 3 HTTPS choice
  char* service;       // "http", "https", "vnc", "rdp"
  char* label;         // "WWW", "VNC", "RDP"
  std::uint8_t flags;
};

// Set flags and class bits.
enum : std::uint8_t {
  AGENT_SET_LOADED = 0x01,
  AGENT_SET_DEBUG = 0x04,
  AGENT_CLASS_SUBNET = 0x02,
};

// Carrow modes of an item.
enum : std::int32_t { CARROW_NONE = 0, CARROW_CLIENT = 1, CARROW_PULL = 2, CARROW_PUSH = 3 };

// One agent's parameters, from LoadAgentParameters to FreeAgentParameters.
struct AgentParameterSet {
  std::int32_t index;
  char* agent_name;   // owned texts from here
  char* serial;
  char* item_code;
  char* group_name;
  char* item_name;
  char* device_kind;
  char* header;
  char* help_key;
  char* info_text;
  char* error_text;   // "[n]text"
  char* custom_text;
  std::int32_t carrow_mode;
  std::int32_t address_index;  // -1 when there is none
  std::uint8_t flags;
  std::uint8_t class_bits;
  AgentParameterItem* items;
  std::int32_t item_count;
  TvxServiceItem* services;
};

// Value callback: (index, item, service item or none, context) -> the submitted
// text, or none. An empty text counts as none.
using AgentParamGetter = const char* (*)(int index, AgentParameterItem* item,
                                         TvxServiceItem* service, void* context);

// Results of ValidateAgentParam.
enum : int { AGENT_VALUE_KEPT = 0, AGENT_VALUE_SKIPPED = 1 };
inline constexpr int AGENT_MESSAGE_SIZE = 24;

// Checks a value against its type. AGENT_VALUE_SKIPPED when the value is not
// taken; a problem leaves its text in message (AGENT_MESSAGE_SIZE bytes, "" when
// none), also for a value that is kept.
int ValidateAgentParam(const char* name, int type, const char* value, int allow_mask, char* message);

// Fills the set for one agent record from its profile item and its cfg text, or
// with a getter from the getter alone. Always 0; a failure leaves its text in
// the set's error text.
int LoadAgentParameters(AgentMapEntry* entry, int index, AgentParameterSet* set,
                        AgentParamGetter getter, void* context);
// Writes the set back into the record's cfg text (and the set's name into an
// unnamed record).
void StoreAgentParameters(AgentMapEntry* entry, AgentParameterSet* set);
// Frees what the set owns and zeroes it.
void FreeAgentParameters(AgentParameterSet* set);
