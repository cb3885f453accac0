// The two JSON documents of the local web API about agents: the device kinds
// that can be configured, grouped by vendor, with the configured agents and
// their status; and one agent, or a new agent of a kind, with its parameters and
// Tovarix services. A small indenting writer produces them and hands every piece,
// converted into the requested character set, to the caller's output.
#pragma once

#include "core/store/config_exchange.h"

struct dynbuf;

// One document being written: its buffer, where the converted text goes, and
// the indentation (2 blanks per open group, at most 80 written).
struct JsonWriter {
  dynbuf* out;  // each piece, converted and escaped, on its way to the output
  JsonOutputFn output;
  int charset;   // 2 UTF-8, 3/4 UTF-16
  int indent;
};

// Creates the buffer (32768 bytes at most) with the room of a piece; false,
// with nothing left open, when it cannot be had.
bool json_writer_open(JsonWriter* writer, JsonOutputFn output, int charset);
void json_writer_close(JsonWriter* writer);

// Every call starts with its separator: greater than 0 writes ",\n", below 0
// ",", 0 nothing. A document passes 0 for the first member of a group and a
// positive number for the others.

// The separator, the indentation, "name": (when a name is given) and the
// opener ('{' or '['), then a line feed; the indentation grows by 2.
void json_group(JsonWriter* writer, int separator, const char* name, char opener);
// The indentation shrinks by 2; a line feed when count is not 0, then the
// indentation and the closer.
void json_group_end(JsonWriter* writer, char closer, int count);
// The separator, the indentation, "name": and the value.
void json_param_string(JsonWriter* writer, int separator, const char* name, const char* value);
void json_param_int(JsonWriter* writer, int separator, const char* name, long value);
void json_param_bool(JsonWriter* writer, int separator, const char* name, bool value);

// The vendors with the device kinds that can be configured, and the configured
// agents with their status texts, in the character set given.
void get_agents_config_json(JsonOutputFn output, int charset);

// The agent record at index (0 or more), or with index -1 a new agent of the
// type (at most 47 characters used): its header, info text, parameters and
// Tovarix services; "not found" for an index without record, only the error
// text when the parameters cannot be loaded.
void get_agent_details_json(int index, const char* type, JsonOutputFn output, int charset);
