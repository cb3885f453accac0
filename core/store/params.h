// The parameter store: every setting of the agent module in one static table of
// 142 slots, 32 named settings followed by the record lines of the agents, relays
// and servers. Values are text in the module's internal form (Latin-1 with "&#%u;"
// references for everything else); conversion happens only where values enter or
// leave the appliance (the configuration file, the JSON object).
//
// set_param changes memory only; flush_config writes the saveable slots through
// the configuration-storage hooks of the host record. Module task only.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>

// ---------------------------------------------------------------------------
// Slots
// ---------------------------------------------------------------------------
enum ParamFlag : std::uint32_t {
  PARAM_LOADABLE = 0x1,    // taken from storage by KX_init_config
  PARAM_SAVEABLE = 0x2,    // written by flush_config, exported unless secret
  PARAM_SECRET = 0x10,     // never exported, never shown in log lines
  PARAM_WRITE_ONCE = 0x20, // a value once set is kept over later loads
  PARAM_INTEGER = 0x100,   // decimal text; width in bytes = maximum length
  PARAM_IPV4 = 0x200,      // dotted address; 4 bytes in binary form
  PARAM_PASSWORD = 0x400,  // stored scrambled, never shown in log lines
  PARAM_PUBLIC_BINARY = 0x800,  // raw bytes, never loaded, saved, exported or dumped
  PARAM_MODIFIED = 0x8000,      // changed since the last flush
};

struct ParamSlot {
  std::int32_t id;       // the slot's own index, checked at initialisation
  const char* key;       // the key; a "%d" template for array slots
  std::uint32_t flags;   // ParamFlag bits
  std::int32_t max_length;
  const char* default_value;
  char* value;           // tracked buffer of max(max_length, 32) bytes once initialised
};

inline constexpr int KX_PARAM_COUNT = 142;
inline constexpr int KX_PARAM_NAMED = 32;
// Every text buffer holds at least this much, terminator included.
inline constexpr int KX_PARAM_MIN_BUFFER = 32;
// Result of the NCL getters for an id outside the table.
inline constexpr int KX_PARAM_BAD_ID = 29180;

enum ParamId : int {
  PARAM_REVISION = 0,
  PARAM_DEVNAME = 1,
  PARAM_HOSTIP = 2,
  PARAM_MODEL = 3,
  PARAM_SERIAL = 4,
  PARAM_SERIAL2 = 5,
  PARAM_SERVER = 6,
  PARAM_DOMAIN = 7,
  PARAM_NAME = 8,
  PARAM_HOSTNAME = 9,
  PARAM_PROTOCOL = 10,
  PARAM_PROXY_ADDRESS = 11,
  PARAM_PROXY_USER = 12,
  PARAM_PROXY_PASS = 13,
  PARAM_KEEPALIVE = 14,
  PARAM_ACCESS_LEVEL = 15,
  PARAM_ACCESS_TVX = 16,
  PARAM_FORCE_ACCESS = 17,
  PARAM_CKEY = 18,
  PARAM_HQ_CERT_SERIAL = 19,
  PARAM_HQ_APPLIANCE_ID = 20,
  PARAM_HQ_DNS_NAME = 21,
  PARAM_LAN_ADDR = 22,
  PARAM_LAN_MASK = 23,
  PARAM_WAN_ADDR = 24,
  PARAM_WAN_MASK = 25,
  PARAM_TRAY_LANG = 26,
  PARAM_STAT_LANG = 27,
  PARAM_SAVE_OK = 28,
  PARAM_BV_ADDR = 29,
  PARAM_TNA = 30,
  PARAM_HQA = 31,
  PARAM_AGENT_FIRST = 32,   // Agent1
  PARAM_AGENT_LAST = 81,    // Agent50
  PARAM_RELAY_FIRST = 82,   // Relay1
  PARAM_RELAY_LAST = 131,   // Relay50
  PARAM_SERVER_FIRST = 132, // Server1
  PARAM_SERVER_LAST = 141,  // Server10
};

// ---------------------------------------------------------------------------
// Initialisation and storage
// ---------------------------------------------------------------------------

// Fills the table with defaults and loads it from storage (the serial file on the
// first call, then the configuration file through the storage hooks of the
// published host record). The first call allocates every value buffer; later
// calls re-initialise and reload only the loadable slots that are not write-once.
// `argv` (NULL-terminated items "name=value" or bare values) is applied after
// loading; every caller in the module passes NULL. Returns 0; -1 when the table
// is damaged or a buffer cannot be allocated, after the module task has been
// ended (outside a task the call returns).
int KX_init_config(const char* const* argv);

// Writes the saveable slots in id order through the storage hooks and clears
// their modified marks. Nothing happens while loading. Returns the result of the
// storage (0 written, -1 when it reported a failure), or `arg` when nothing was
// written.
int flush_config(int arg);

// Loads one stored value into a slot (the storage load callback's work): -1 for
// an unknown or not loadable slot, or a value that cannot be taken; 0 when a
// write-once slot keeps its value or the value was stored. A password value in
// the "~~" form is unscrambled first.
int load_param_1(int id, const char* value, int length);
// The load hook's callback: load_param_1 on the slot of `name`.
int load_param_callback(const char* name, const char* value, int length);

// ---------------------------------------------------------------------------
// Access
// ---------------------------------------------------------------------------

// The value text; "" for an id outside the table. Never NULL.
[[nodiscard]] const char* get_param(int id);

// Stores a text (NULL: the default), cut to the buffer. 1 when a saveable slot
// changed, else 0. Does not flush. On the public binary slot copies exactly its
// maximum length of bytes (NULL zero-fills) and returns 1 (0 for NULL).
int set_param(int id, const char* text);

// The value read as an unsigned decimal number, 0 when it is none.
[[nodiscard]] unsigned get_iparam(int id);
// set_param with the number written as "%u".
int set_iparam(int id, unsigned value);

// Slot id of a key ("Agent7", "server10", any case), -1 when there is none.
[[nodiscard]] int lookup_param(const char* key);

// The slot's key; array keys are formatted into one static 16-byte buffer that
// the next call overwrites. "" for an id outside the table.
[[nodiscard]] const char* ItemName(int id);

// The slot record (flags, default, maximum length), NULL outside the table.
[[nodiscard]] const ParamSlot* get_param_slot(int id);

// Size of a slot's value buffer (max(max_length, 32)); 0 outside the table.
[[nodiscard]] int param_buffer_size(int id);

// True when the slot's value must never appear in a log line.
[[nodiscard]] bool param_is_hidden(int id);

// Puts every loadable slot back to its default without marking it modified
// (Serial and Serial2 too with `serials`), so that a later flush cannot bring a
// reset configuration back. Nothing is written.
void KX_restore_default_config(bool serials);

// ---------------------------------------------------------------------------
// Changes that are kept only when they are written
// ---------------------------------------------------------------------------
// A save of several settings either reaches the configuration file or leaves
// nothing behind: a change the user was told was not saved must not be shown
// by the next page or written by the next, unrelated save.
//
// Between param_change_begin and param_change_end, set_param remembers the
// value and modified mark that each saveable slot had before its first change,
// and flush_config writes nothing (a flush asked for inside, such as that of
// the certificate lock, is part of the change). Calls may nest; only the
// outermost end counts.
void param_change_begin();
// Writes the change when a saveable slot changed in it. When the write fails,
// or when a slot's old value could not be remembered (that slot was then left
// unchanged), every slot changed in it gets its value and mark back. 0 written
// or nothing to write, -1 taken back.
int param_change_end();

// ---------------------------------------------------------------------------
// Binary access (the item interface of the crypto code and the link)
// ---------------------------------------------------------------------------

// Sets a slot from binary data: the public binary slot takes the first `length`
// bytes (at most its size) and counts as unchanged; an integer slot reads a
// number of its width in host order; an IPv4 slot 4 bytes in network order;
// any other slot the bytes as text, cut to its buffer. A change is remembered,
// and unless `mode` is 2 a remembered change is flushed now. Returns 0.
int NCLVerifySetItem(void* context, int mode, int reserved, int id, const void* data, int length);

// The value as a number of 8, 16 or 32 bits (32: integer slots of width 4 and
// IPv4 slots, in network order). 0, or KX_PARAM_BAD_ID outside the table.
int NCLGetItem8(void* context, int id, std::uint8_t* out);
int NCLGetItem16(void* context, int id, std::uint16_t* out);
int NCLGetItem32(void* context, int id, std::uint32_t* out);

// Integer and IPv4 slots: as NCLGetItem32 (4 bytes). Any other slot: exactly
// its maximum length of bytes of the value buffer (the destination must hold
// them). 0, or KX_PARAM_BAD_ID outside the table.
[[nodiscard]] int NCLGetStringArray(void* context, int id, void* destination);

// ---------------------------------------------------------------------------
// Serial numbers
// ---------------------------------------------------------------------------

// Generates an empty Serial (12 characters) and Serial2 (64 characters) from the
// random source and flushes each at once into the serial file. Returns 0.
int KX_generate_serial();

// count random characters of 0-9, A-Z, a-z (the last `digits` of them digits
// only) and a terminator.
void make_serial(char* buffer, int count, int digits);

// The Serial value buffer.
[[nodiscard]] const char* get_serial_number();

// ---------------------------------------------------------------------------
// The table itself (core/store/param_table.cpp), for the store's own code
// ---------------------------------------------------------------------------
// Named slots filled in; array slots are empty records until the first
// KX_init_config copies their template in.
extern ParamSlot KX_param_table[KX_PARAM_COUNT];
// Templates of the Agent, Relay and Server slots (ids 32, 82, 132).
extern const ParamSlot KX_param_templates[3];
