// The connection settings page ("/cgi-bin/cgi_config"): shows and edits the
// central server's address and domain token, the appliance name, the access
// level and Tovarix mode, the preferred protocol, the web proxy, the
// keep-alive interval, the appliance's own addresses and the lock on local
// configuration; shows the server link's state, reconnects it on request and,
// while local saving is off, offers the local operator a temporary override
// of the access level.
#pragma once

struct CgiVariable;

// Kinds of the item table.
enum SettingsItemType : int {
  SETTINGS_TEXT = 0,
  SETTINGS_NUMBER = 1,
  SETTINGS_IPV4 = 2,
  SETTINGS_PASSWORD = 3,
  SETTINGS_CHECKBOX = 4,
  SETTINGS_SELECT = 5,
};

// Item flags: unit in bits 0-1, mandatory, spacer before (folded with the
// item), spacer after, editable only while the link is connected.
inline constexpr unsigned SETTINGS_UNIT_MASK = 0x3;
inline constexpr unsigned SETTINGS_MANDATORY = 0x200;
inline constexpr unsigned SETTINGS_SPACER_BEFORE = 0x1000;
inline constexpr unsigned SETTINGS_SPACER_AFTER = 0x2000;
inline constexpr unsigned SETTINGS_NEEDS_LINK = 0x4000;

struct SettingsItem {
  const char* label;
  int parameter;  // a negative id ends the table
  SettingsItemType type;
  unsigned flags;
  const char* fold_value;  // the row is folded away while the value equals it
};

struct EnumChoice {
  int value;
  const char* text;  // a leading '!' offers the row only while it is the value
};

// The items of subject 1, "General".
extern const SettingsItem settings_items[];

// The message of the request: "+" an information line of the rest, "!" an
// alert and an error line of the rest, else an error line. Cleared by the
// dispatcher before every request.
extern const char* cgi_page_message;

// Applies what the request asks of the settings (a save, a reconnect) before
// the dispatcher opens the page, and returns the page's status: 500 when a
// save could not be written (nothing of it stays in force), else 200.
[[nodiscard]] int cgi_config_save(CgiVariable* variables);
// The request handler (inside the info page the dispatcher opened): writes
// the page for what cgi_config_save did, running it first when it has not
// run for this request.
void cgi_config(CgiVariable* variables);

// Writes the form (values from the request when variables are given, else
// from the store).
void show_subject(CgiVariable* variables, int subject, const char* title, int did_save,
                  int reconnecting, int save_enabled);
// Applies a submitted form: 1 handled, 0 nothing to save (subject 0),
// SAVE_ITEMS_NOT_WRITTEN when the changes could not be written (they are then
// taken back). The mark becomes -1 when a parameter changed, else 0.
inline constexpr int SAVE_ITEMS_NOT_WRITTEN = -1;
int save_items(CgiVariable* variables, int* did_save);

[[nodiscard]] const char* get_item(CgiVariable* variables, unsigned subject, int id);
[[nodiscard]] const char* get_orig_item(CgiVariable* variables, unsigned subject, int id);
[[nodiscard]] const char* get_bool_item(CgiVariable* variables, unsigned subject, int id);
[[nodiscard]] const char* get_enum_text(const EnumChoice* table, int value);

// The dotted form a.b.c.d with four decimal parts of 0-255, nothing else.
[[nodiscard]] bool settings_is_dotted_ipv4(const char* text);
