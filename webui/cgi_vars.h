// The request side of the page toolkit: the decoded variables of one web
// request (query, form or multipart body, header lines and what the server
// adds itself), their lookup with an optional nonce requirement, and the
// request marks for the nonce, the Referer and the origin. The HTTP server
// builds the list for every request and frees it afterwards; pages read it.
//
// Names and values are not copies: they point into the request buffer, which
// the decoders edit in place (terminators, unescaping, trimming), or into
// writable texts of the caller. The list owns only its elements and its index.
#pragma once

#include <cstddef>
#include <cstdint>

// Sources, in bits 0-3 of the flags (exactly one per variable).
inline constexpr std::uint32_t CGI_SRC_QUERY = 0x1;
inline constexpr std::uint32_t CGI_SRC_BODY = 0x2;
inline constexpr std::uint32_t CGI_SRC_HEADER = 0x4;
inline constexpr std::uint32_t CGI_SRC_INTERNAL = 0x8;
inline constexpr std::uint32_t CGI_SRC_MASK = 0xF;
// The value is taken as it came: no unescaping, no trimming.
inline constexpr std::uint32_t CGI_RAW = 0x100;
// Set by the list itself on values that never appear in a log line
// (passwords, the nonce, authorization headers, raw bodies).
inline constexpr std::uint32_t CGI_SECRET = 0x200;
// Request marks, kept in the first element's flags; as lookup flags the two
// nonce marks demand the matching mark (either one when both are given).
inline constexpr std::uint32_t CGI_NONCE_QUERY = 0x10000;
inline constexpr std::uint32_t CGI_NONCE_BODY = 0x20000;
inline constexpr std::uint32_t CGI_HAS_REFERER = 0x1000000;
inline constexpr std::uint32_t CGI_SAME_ORIGIN = 0x2000000;

struct CgiVarIndex;

struct CgiVariable {
  CgiVarIndex* index;  // the list's index, in the first element only
  std::uint32_t flags;
  char* name;
  char* value;         // text, or the bytes of an uploaded file
  char* file_name;     // an uploaded file's name, or none
  std::size_t length;  // byte count of a file value; 0 for a text value
  CgiVariable* next;
};

struct CgiVarIndex {
  std::uint32_t count;
  CgiVariable* last;      // for appending
  CgiVariable** sorted;   // by name, then source; built at the first lookup
};

// The one constructor. `length` below 0 takes the value unchanged; 0 unescapes
// and trims it (a header value is only trimmed) unless `flags` holds CGI_RAW;
// above 0 it is file data, taken unchanged. The name is unescaped in place. A
// "_SUBMIT_" variable carries "name=value" of a clicked button; leading "___"
// groups and then one '|' are dropped from names. Returns the element, or none
// (no list, no memory, or an empty "_SUBMIT_").
CgiVariable* cgi_add_var(CgiVariable** list, char* name, char* value, int length,
                         char* file_name, std::uint32_t flags);
// cgi_add_var with length 0 and no file name.
CgiVariable* CGI_add_variable(CgiVariable** list, char* name, char* value, std::uint32_t flags);
// Unescapes the file name in place, then a body variable holding the file.
CgiVariable* CGI_add_file(CgiVariable** list, char* name, char* data, std::size_t length,
                          char* file_name);

// Splits the text in place at '&', ';', CR and LF; each piece holding '=' adds
// name = text before the first '=', value = the rest. Other pieces are ignored.
void CGI_load_variables(CgiVariable** list, char* text, std::uint32_t source);

// multipart/form-data: the boundary comes from the content type (split in
// place). A body that does not decode to its very end logs "malformed
// form-data"; the parts decoded before the fault stay.
void CGI_load_multipart(CgiVariable** list, char* content_type, char* body, std::size_t length);
// The decoder itself: the end of the decoded data, or none when malformed.
char* CGI_decode_mime(CgiVariable** list, const char* boundary, char* body, std::size_t length);

// Frees every element and the index; the list becomes empty. None is ignored.
void CGI_free_vars(CgiVariable** list);

// Lookups. Bits 0-3 of flags select the source (0 any); the nonce marks in the
// flags demand the request mark, else the lookup warns of a possible CSRF and
// gives none. A header lookup falls back to a name compared ignoring case.
[[nodiscard]] CgiVariable* CGI_var_get_from(const char* name, CgiVariable* list, std::uint32_t flags);
[[nodiscard]] CgiVariable* CGI_var_get(const char* name, CgiVariable* list);
[[nodiscard]] const char* CGI_var_getvalue_from(const char* name, CgiVariable* list,
                                                std::uint32_t flags);
[[nodiscard]] const char* CGI_var_getvalue(const char* name, CgiVariable* list);
// As CGI_var_getvalue_from, but an empty value also gives none.
[[nodiscard]] const char* CGI_var_getvalue0_from(const char* name, CgiVariable* list,
                                                 std::uint32_t flags);
[[nodiscard]] const char* CGI_var_getvalue0(const char* name, CgiVariable* list);

// URL decoding in place: '+' a blank, "%hh" that byte, any other '%' kept.
// Returns the new length; none gives 0.
std::size_t CGI_unescape(char* text);

// True when a variable of this name never shows its value in a log line.
[[nodiscard]] bool cgi_name_is_secret(const char* name);

// The text for a log line, cut to the buffer, with the values of the secret
// items of a query in it ("...?@@=...&x=1") shown as "****".
void cgi_mask_query(const char* text, char* out, std::size_t size);
