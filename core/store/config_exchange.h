// The forms in which the parameter store's settings leave and enter the
// appliance: the registry-file text exchanged with the central server, the
// configuration JSON object of the local web API (with its tokenizer and the
// conversion of agent objects into record lines), the plain name=value dump of
// the SDK, and the configuration reset.
//
// Taking part are the saveable settings that are not secret, in slot order. The
// JSON object shows the proxy password only as a mask of '*'; the registry text
// carries it, since the server's backup and restore rely on it.
#pragma once

#include <cstddef>
#include <cstdint>

struct dynbuf;

// Receives converted JSON text: data and its length in bytes.
using JsonOutputFn = void (*)(const char* data, int length);

// Registry root and key used when the host record names none.
inline constexpr const char* KX_REGISTRY_ROOT = "HKEY_CURRENT_USER";
inline constexpr const char* KX_REGISTRY_KEY = "Software\\Velmora\\V8357";

// ---------------------------------------------------------------------------
// Registry-file text
// ---------------------------------------------------------------------------

// Takes one piece of the registry text: 0, or a failure code.
using TinyConfigPieceFn = int (*)(void* context, const void* data, int length);

// Hands the registry text to the delivery in pieces of at most 1024 bytes (the
// link's export_tiny_config sends them as command response data). 0, or the
// first failed delivery's code (logged as "Config Export to HQ failed with
// code 0x%x").
int export_tiny_config_text(TinyConfigPieceFn deliver, void* context);

// Result of an import whose settings could not be written to the configuration
// file: they are taken back in memory as well (param_change_end), so nothing
// of it stays in force, and no signal is posted.
inline constexpr int KX_IMPORT_NOT_SAVED = -1;

// Applies registry text (changed in place): every known, importable line sets
// its setting ('-' = the default). A changed Server clears the certificate lock
// and sets SaveOK to 1; changes are flushed; AccessLevel/AccessTVX lines post
// signal 22, record lines signal 30; the change mark gets bit value 2. Returns
// the number of settings that changed, or KX_IMPORT_NOT_SAVED.
int import_tiny_config(char* text);

// ---------------------------------------------------------------------------
// Configuration JSON object
// ---------------------------------------------------------------------------

// Streams the object in the encoding (2 UTF-8, 3/4 UTF-16) through the output.
void get_tiny_config_json(JsonOutputFn output, int encoding);

// Applies an object given in the encoding (2 UTF-8, 3/4 UTF-16 with a two-byte
// terminator). The whole object is checked first; an invalid one changes nothing
// and logs "Invalid JSON configuration format; no data was imported". A proxy
// password that comes back as the mask of the stored one keeps it. 1 when the
// object was applied and saved, 0 when nothing was applied, KX_IMPORT_NOT_SAVED
// when the changes could not be written.
int save_tiny_config_json(const char* text, int encoding);

// How json_put_char writes a character.
enum JsonCharMode : int {
  JSON_CHAR_PLAIN = 0,    // as itself
  JSON_CHAR_STRING = 1,   // inside a JSON string: quote, backslash, control
                          // characters and lone surrogates escaped
  JSON_CHAR_SLASHED = 2,  // as JSON_CHAR_STRING, and '/' escaped as well
};

// Appends one character to the buffer in the encoding (2 UTF-8, 3/4 UTF-16),
// or its JSON escape (in that encoding) where the mode asks for one. False
// when the buffer cannot grow.
bool json_put_char(dynbuf* buffer, std::uint32_t c, int encoding, int mode);

// Appends the text as a JSON string, quotes included, in the encoding. The
// escaping comes last: the text's characters are first decoded from the
// internal form ("&#34;" is a quote there, "&#10;" a line feed) and converted,
// and each is escaped as it comes out, so that whatever a stored text holds it
// stays inside its string. Returns the buffer's length, or 0 when it cannot grow.
int json_escape_kx(const char* text, dynbuf* buffer, int encoding);

// Converts an internal-form text into the encoding in the buffer, hands the
// bytes to the output when there are any, and empties the buffer.
void json_unicode(const char* text, dynbuf* buffer, JsonOutputFn output, int encoding);

// Token results: 0 end of text, -1 error, '"' a string (numbers, true, false and
// null included), or one of { } [ ] : , themselves.
inline constexpr int JSON_TOKEN_END = 0;
inline constexpr int JSON_TOKEN_ERROR = -1;
inline constexpr int JSON_TOKEN_STRING = '"';

// The next token; the cursor advances past it. A string's text (escapes decoded,
// leading and trailing blanks dropped) goes to *out, cut to size - 1 bytes and
// terminated, and *out advances to its terminator; with `reescape`, quotes,
// backslashes and blanks are written with a backslash in front.
int json_get_token2(const char** cursor, char** out, std::size_t size, int reescape);
int json_get_token(const char** cursor, char* out, std::size_t size);

// An agent object (cursor just behind its '{'). Check only: 1 and the cursor
// past the object, or -1. Otherwise the record line in out (at most size - 4
// bytes used) and its length, or -1. Errors log "Invalid JSON agent configuration
// format; no data was imported". The strings of a "cfg" array become the agent
// type's cfg text through the store hooks (agent_cfg_from_values).
int json_parse_agent_config(const char** cursor, char* out, std::size_t size, int check_only);

// ---------------------------------------------------------------------------
// Reset and dump
// ---------------------------------------------------------------------------

// Removes the stored configuration through the storage's reset hook (the serial
// file too with `factory`) and puts the settings in memory back to their
// defaults (the serial numbers too with `factory`), so that no later flush can
// bring the old configuration back. A factory reset also empties the system log.
// Logs "Factory Reset" or "Reset of configuration". Returns the hook's result.
int reset_tiny_config(int factory, int unused);

// Prints "%s=%s\r\n" for every loadable or saveable setting (non-empty ones
// only without `all`) to the standard output; secret and password values as
// "****". Returns the number of lines.
int dump_tiny_config(int all);
