// The stored definitions of the device agents: one record per configured
// device, kept as record lines in the parameter slots Agent1..Agent50 (or read
// from "agents.txt" when that file is present), and the map of them that the
// agent manager and the agent pages read, edit and save.
#pragma once

#include <cstddef>
#include <cstdint>

#include "core/store/record_file.h"

// One agent definition, as the agent map keeps it.
struct AgentMapEntry {
  char type[48];      // profile item code, "ZZ:DEV" when not given
  char name[250];
  char serial[48];
  char cfg[1024];     // the agent argument text
  char comment[256];
  char local[32];     // legacy fields, folded into cfg when read
  char tna[32];
  char hqa[32];
  std::uint8_t disable;
  char* status_text;  // run-time status text, never stored
  std::uint8_t carrow;
  std::uint32_t file_position;
};

// A map holds at most this many records; its array has one more slot for the
// terminating NULL.
inline constexpr int AGENT_MAP_MAX = 50;

// The field table of the agent records ("agents.txt", Agent1..Agent50).
extern const ConfigSpec agent_config[];

// Reads the records (defaults applied, legacy address fields folded into cfg,
// file positions set in read order); *count receives their number. With no
// stored record the map holds the one default record. NULL (count 0) only when
// memory runs out before even that is made.
[[nodiscard]] AgentMapEntry** HqAgentReadMap(int* count);

// Sorts the first count records by name, ignoring case, for display.
void HqAgentCheckMap(AgentMapEntry** map, int count);

// Stores the map in the slots Agent1..Agent50 in file-position order (the
// positions are renumbered 0, 1, ... in that order). The writer's result: 1
// written, 0 when a record was refused or the map is NULL, -1 when a line
// could not be formatted.
int HqAgentSaveMap(AgentMapEntry** map);

// Frees the map, its records and their status texts (NULL ok).
void HqAgentFreeMap(AgentMapEntry** map);

// Attaches the run-time status text of every running agent to its record
// (matched by type and serial). 1 when the status report gave any answer.
int HqAgentGetStatus(AgentMapEntry** map);

// The record callbacks of the reader (1 keep) and the writer (1 write, -1 skip).
int agent_validate_read(void* record);
int agent_validate_write(void* record, void* argument);

// Copies text into out (size bytes) with every value that follows "pass="
// (any case) overwritten with '*' up to the next blank, so that agent
// arguments can be logged without their passwords.
void agent_mask_passwords(char* out, std::size_t size, const char* text);
