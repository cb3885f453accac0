// The device-profile database: vendor groups, the device kinds (items) of each
// vendor and the lines that tell how an agent of a kind behaves. It is read line
// by line, from "profiles.txt" in the working directory when that file can be
// opened, else from the table built into the module.
#pragma once

#include <cstdint>
#include <cstdio>

struct AgentMapEntry;

// The module's build number, reported as the profile version.
inline constexpr const char HQ_DEVICES_VERSION[] = "581730264";

// The built-in database, one line per entry, ended by a null entry.
extern const char* const hq_devices_builtin[];

// One pass over the database, owned by the caller that opened it. The texts the
// operations return point into line or group_name and hold until the next call.
struct DeviceProfileReader {
  std::FILE* file;        // "profiles.txt", or none for the built-in table
  long table_index;       // next built-in line
  char line[1024];
  char group_name[1024];  // display name of the last group returned
  char version[16];
  int line_count;
  int pending;            // 0 read on; 1, 2 the buffered line again; -1 at the end
  int skip;               // condition lines: set while lines are passed over
  long saved_position;    // file offset or table index after the last group or item line
  int saved_line;         // line number of the last item returned
};

// Opens a reader over "profiles.txt", or over the built-in table when the file
// cannot be opened. 1 with *reader set, 0 with *reader none when memory runs out.
int HqDevicesOpen(DeviceProfileReader** reader);
// Back to the first line, with every state cleared.
void HqDevicesRewind(DeviceProfileReader* reader);
// Closes the file and frees the reader; none is accepted.
void HqDevicesClose(DeviceProfileReader* reader);

// The next line that is not empty, a comment, a condition line or skipped by a
// condition, leading blanks and control characters removed; none at the end.
char* HqDevicesReadLine(DeviceProfileReader* reader);

// Reads on to the next vendor group line: 1 with its code and display name, 0 at
// the end.
int HqDevicesNextGroup(DeviceProfileReader* reader, char** code, char** name);
// Reads on to the next item of the current group: 1 with its code and display
// name (for an alias the whole ">VV:T2=Display"); 0 at the next group line (kept
// for NextGroup) or at the end. Aliases are passed over when skip_aliases is set.
int HqDevicesNextItem(DeviceProfileReader* reader, char** code, char** name, int skip_aliases);
// The next line of the current item: 1 a line with '=' (name before it, value
// after it), 2 a description line that is shown (name the line, value its text),
// 3 a block line "??", "?!" or "?\"... (value after '?'); 0 at the next item or
// group line (kept for the next call) or at the end.
int HqDevicesNextParam(DeviceProfileReader* reader, char** name, char** value);

// Reads groups on to the one with that code; 1 found, 0 not.
int HqDevicesGetGroup(DeviceProfileReader* reader, const char* code, char** name);
// Reads on to the item with that code (code holds at least 48 bytes); aliases
// are followed forward and their target replaces the code. 1 with the item's and
// its group's display names, the reader inside the item; 0 when not found.
int HqDevicesGetItem(DeviceProfileReader* reader, char* code, char** name, char** group_name);
// Back to the first line after the current item line.
void HqDevicesRewindItem(DeviceProfileReader* reader);
// The value of the current item's first key line named key (option blocks are
// not looked at); 1 found, 0 not.
int HqDevicesGetParam(DeviceProfileReader* reader, const char* key, char** value);

// 1 when the current item is left out of the lists of agent kinds users can
// create, 0 when offered; *code (when given) gets its Carrow code where the item
// has one.
int HqAgentExclude(DeviceProfileReader* reader, int* code);
// Whether a hidden ('#') or alias ('>') item is left out of a list: 0 to list it
// (and *name moved past the mark; an agent of an alias type is turned into one
// of the target type), 1 to hide it. agents: null-terminated array, or none.
int HqAgentObsolete(AgentMapEntry** agents, const char* code, char** name);
