// The small pages of the dispatcher and the machine-readable status: the log
// view (page and plain text), the control endpoint for the operator's access
// override and the debug level, the status-icon text, and the JSON status of
// "/api/status".
//
// What changes state here (the debug level, clearing the log, the access
// override) is taken only with the verified page nonce, and never from a
// request a browser sent for a foreign page; the debug level stays within
// 0-100 and the override within 0-4.
#pragma once

struct CgiVariable;
struct LogEntry;

// Names of the access override by ForceAccess value (0 none, else the
// overriding level plus 1); the name for an access level L is the one at L+1.
extern const char* const access_mode_names[5];

// The log view: escape 1 writes into the open log page (character references
// resolved, nothing can end the page's text block), 0 plain text lines.
void cgi_log(CgiVariable* variables, int escape);
// Per-entry callbacks of the log dump hook; both return 0 (go on).
int dump_syslog_to_web_esc(void* context, const LogEntry* entry, int remaining);
int dump_syslog_to_web_raw(void* context, const LogEntry* entry, int remaining);

// The control endpoint: "access" sets the override, "query" (all, acc, def)
// reports it and the configured level.
void cgi_control(CgiVariable* variables, int post);

// The status-icon text: colour name, status text, then the tray text.
void cgi_icon();

// "yes", "no", "deleted", "disabled" or "n/a": the appliance's attachment as
// the server status line says.
[[nodiscard]] const char* hq_attach_state();

// The JSON status object {color, status, version, attach} in the language (none
// or an unknown one: English), in a 4096-byte buffer; always valid JSON in
// UTF-8.
[[nodiscard]] const char* json_status(const char* language);

// The status language a request asks for: "lang" when it is one of the status
// texts' languages, else the first such entry of Accept-Language, else none.
[[nodiscard]] const char* json_status_language(CgiVariable* variables);
