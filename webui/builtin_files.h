// The web UI's static content compiled into the agent module: the frame set,
// style sheet, script library, help text, icons, lamps, diagrams and a few
// texts, served with long-lived caching headers and the not-modified test.
// The help text passes through a small template language (@YEAR@ and the
// line directives @@IF:, @@ELSE, @@END and @@INCLUDE:name). The custom logo
// that the central server can send is served here too.
//
// The table itself is generated at build time from webui/files/.
#pragma once

#include <cstdint>

struct BuiltinFile {
  const char* name;
  const unsigned char* data;  // followed by one NUL that the length does not count
  std::uint32_t length;
  int mime;                   // index into web_mime_types
};

// In table order; ends with a row whose name is none.
extern const BuiltinFile web_page_data[];
// Rows of the table without the end row.
extern const int web_page_count;

// The row named by the override name when one is given, else by the name
// (exact comparison); none when there is no such file.
[[nodiscard]] const BuiltinFile* find_fixed_page(const char* name, const char* override_name);

// URL handler: the built-in file named by rest (or by the user word when one
// is given), 304 when the request already has it, 404 when there is none. 0.
int fixed_page(const char* rest, const char* user);
// URL handler of "help.html": as fixed_page, with the template applied. 0.
int patch_file(const char* rest, const char* user);
// Writes a file's bytes into the current answer with the template applied.
void patch_file_send(const BuiltinFile* row);
// URL handler of the custom logo ("/cust_logo." and its type). 0.
int custom_logo_page(const char* rest, const char* user);
