// Record files: lists of fixed-size records (agents, relays, servers), each kept
// as one line of key=value items, driven by a field table that the owner of the
// list supplies. The lines live in the parameter store's array slots; when a file
// of the list's name ("agents.txt", "relays.txt", "servers.txt") can be opened,
// the reader takes the records from that file instead. The writer always writes
// the slots.
#pragma once

#include <cstdint>

// ---------------------------------------------------------------------------
// Field tables
// ---------------------------------------------------------------------------
enum ConfigFieldType : std::uint8_t {
  CFG_TYPE_BOOL = 0,      // 1 or the number; written only when set
  CFG_TYPE_STRING = 1,    // fixed string field (token rules of tokcpy)
  CFG_TYPE_ALLOC = 2,     // pointer to a tracked string, or none
  CFG_TYPE_INT = 3,       // signed integer (so is 6, and every other type below 9)
  CFG_TYPE_UINT = 4,      // unsigned integer, base 10
  CFG_TYPE_PASSWORD = 5,  // written scrambled as "~~..."
  CFG_TYPE_INT6 = 6,      // signed integer
  CFG_TYPE_BINARY = 7,    // bytes as letter pairs 'A'-'P' / 'a'-'p'
  CFG_TYPE_IPV4 = 8,      // dotted address, network order
  CFG_TYPE_NONE = 9,      // 9 and above: ignored
};

// Writing variants and marks of ConfigSpec::flags; other bits belong to the owner.
inline constexpr std::uint16_t CFG_FLAG_ALT = 0x1;        // "on", ':' -> '-', or nothing for 0
inline constexpr std::uint16_t CFG_FLAG_QUOTED = 0x2;     // strings written quoted and escaped
inline constexpr std::uint16_t CFG_FLAG_READ_ONLY = 0x8000;  // read, never written

// One entry of a field table. Entry 0 is the header: key = the list's file
// name, offset = the maximum number of records, size = the record size. Field
// entries follow; a NULL key ends the table. The key "*" marks the catch-all
// field, which collects every item whose key matches no earlier entry.
struct ConfigSpec {
  const char* key;
  const char* label;     // for the web UI; not used here
  std::uint16_t offset;  // byte offset of the field in the record
  std::uint16_t size;    // 1, 2 or 4 for numbers; the buffer size for fixed strings
  std::uint8_t type;     // ConfigFieldType
  std::uint16_t flags;
};

// Result of write_config.
enum WriteConfigResult : int {
  WRITE_CONFIG_FORMAT_FAILED = -1,  // a line could not be formatted or was too long; no slot changed
  WRITE_CONFIG_PROBLEM = 0,         // a record was left over or flagged, or the file not written
  WRITE_CONFIG_OK = 1,
};

using ConfigAcceptFn = int (*)(void* record);
using ConfigWriteFn = int (*)(void* record, void* argument);

// ---------------------------------------------------------------------------
// Operations
// ---------------------------------------------------------------------------

// Reads the records of the list: from the file named in the header when it can
// be opened (by that name, relative to the working directory), otherwise from
// the list's slots. Each record (zero-filled, tracked) is offered to `accept`
// when given: non-zero keeps it, zero frees it. Returns a NULL-terminated array
// of the kept records (tracked), or NULL when there are none; *count = their
// number.
[[nodiscard]] void** read_config(const ConfigSpec* table, int* count, ConfigAcceptFn accept);

// Writes the records, in array order, into the list's slots and empties the
// slots left over; flushes when any slot changed. The callback (when given) is
// asked first: a negative answer skips the record, zero marks the result 0 and
// the record is written all the same. Records beyond the last slot are not
// stored (logged, result 0); slots that changed but could not be flushed to the
// configuration file give 0 as well. -1 when a line cannot be formatted or is longer
// than a slot holds (it is refused, not cut): logged, and no slot is changed.
// Without an array: 0 with errno -1.
int write_config(const ConfigSpec* table, void** records, void* argument, ConfigWriteFn callback);

// Frees every record's allocated strings, every record and the array (NULL ok).
void free_config(const ConfigSpec* table, void** records);
// Frees one record and its allocated strings (NULL ok).
void free_config_item(const ConfigSpec* table, void* record);

// The first field entry with exactly this key, or NULL.
[[nodiscard]] const ConfigSpec* get_config_spec(const ConfigSpec* table, const char* key);

// The boolean rule on the first character of a value: 1 unless it is the end,
// '0', a blank or a control character.
[[nodiscard]] int config_bool_val(int c);

// First slot of the list named by the file name (by its first letter: 'a'
// agents, 'r' relays, 's' servers), the last through *last; 0 and -1 for no range.
int get_config_items(const char* file_name, int* last);

// Parses one record line into a record of the table (the reader's work on each
// line); exposed for the fuzz target and tests.
void parse_config_line(const ConfigSpec* table, void* record, const char* line);
