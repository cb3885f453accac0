// The appliance's status as the panel's status display shows it: a colour, a
// status code and an argument text, with one level that a remote session can
// push over it. Every change is exported at once through the host record's
// export hook. The texts exist in nine languages and a "raw" form for
// machines. Beside it lives the server status line, the textual record of the
// central-server connection that the link writes and the web UI parses, and
// that turns into RED statuses when the connection fails.
//
// Everything runs in the module task; the static result buffers are shared by
// every caller.
#pragma once

#include <cstddef>
#include <cstdint>

struct StatusOps;

// ---------------------------------------------------------------------------
// Colours and codes
// ---------------------------------------------------------------------------
enum StatusColour : int {
  STATUS_GREEN = 0,
  STATUS_BLUE = 1,
  STATUS_YELLOW = 2,
  STATUS_RED = 3,
  STATUS_COLOUR_NONE = 4,  // only for the saved colour
};

// Added to a code whose text is a format taking the argument.
inline constexpr int STATUS_FORMAT_FLAG = 0x100;
// Texts per language: code 0 (the language's name) to 24.
inline constexpr int STATUS_TEXT_COUNT = 25;

enum StatusCode : int {
  STATUS_LANGUAGE_NAME = 0,
  STATUS_SERVER_CLOSED = 1,
  STATUS_SERVER_BUSY = 2,
  STATUS_CANNOT_CONNECT = 3,
  STATUS_REJECTED = 4,
  STATUS_BAD_SERIAL = 6,
  STATUS_MAINTENANCE = 7,
  STATUS_SERVER_STARTING = 11,
  STATUS_LOGIN_FAILED = 12,
  STATUS_TIMED_OUT = 13,
  STATUS_DELETED = 14,
  STATUS_CONNECTION_FAILED = 15,
  STATUS_FETCHING_PROXY = 16,  // "%s"
  STATUS_CONNECTING = 17,      // "%s"
  STATUS_CONNECTED = 18,       // "%s"
  STATUS_USER_LOGGED_IN = 19,  // "%s"
  STATUS_TOVARIX_ACTIVE = 20,
  STATUS_TESSEN_CONNECTED = 21,
  STATUS_STOPPED = 22,
  STATUS_NO_NETWORK = 23,
  STATUS_NOT_CONNECTED = 24,
};

// ---------------------------------------------------------------------------
// The text table
// ---------------------------------------------------------------------------
// One language: its code and its 25 texts by status code (none where the
// code has no text). The table ends with a row whose code is none.
struct BrvLanguageRow {
  const char* code;
  const char* const* texts;
};
extern const BrvLanguageRow brv_language_messages[];

// The SDK get-text operation. Language none is English; an unknown language
// falls back to English. A code with STATUS_FORMAT_FLAG formats its text with
// the argument (none counts as "") into the buffer; a code without the flag
// but with an argument copies its text unchanged into the buffer (a "%s"
// stays); otherwise the table's own text is returned and the buffer is not
// touched. A code outside the table, or one without a text, renders as "".
// Copies are cut to the buffer and terminated.
const char* brv_sdk_get_text(char* buffer, std::size_t size, const char* language, int code,
                             const char* argument);

// ---------------------------------------------------------------------------
// The tray status
// ---------------------------------------------------------------------------

// Fills the status block of the host record (get, set, push, pop; no init or
// deinit hook). Returns 0.
int brv_status_initialize(StatusOps* ops);

// Change the status through the host record's status operations and export
// it; nothing happens while no host record is published.
void TrayIconSetStatus(int colour, int code, const char* argument);
void TrayIconPushStatus(int colour, int code, const char* argument);
void TrayIconPopStatus();

// The current colour through the pointer and the current status rendered in
// that language in a static 256-byte buffer; "n/a" (colour untouched) while
// no host record is published.
const char* TrayIconGetStatus(int* colour, const char* language);

// Call the status init hook, deinit hook and the tray-reset hook when set.
void TrayIconInit();
void TrayIconDeinit();
void TrayIconReset();

// Renders the current status in the host record's status language into a
// 512-byte buffer and hands colour, code, argument and text to the export
// hook, when one is set. Called after every change.
void TrayIconExport();

// ---------------------------------------------------------------------------
// The server status line
// ---------------------------------------------------------------------------
// What get_hq_status reads out of the line.
struct ServerStatusInfo {
  int state;                    // the state digit
  char flags[6];                // positions 2 to 7
  const char* status_text;      // rendered reason of a failure, or none
  int status_code;              // its status code, 0 = none
  std::uint32_t first_hex;
  std::uint32_t second_hex;
  std::uint32_t time;
  char rest[84];                // server address, port and path; terminated
  std::uint32_t pid;
};

inline constexpr std::size_t HQ_STATUS_LINE_SIZE = 512;

// Starts the line for an established connection: "V2??????00000000:00000000:"
// task id ":" time ":" server ":" port " (" path ")\n".
void init_hq_status(const char* server, unsigned port, const char* path);

// Negative position: empties the line, unless it shows a failure ("-" at
// position 2), which stays until a new connection starts the line again.
// Position 0-510: writes c1 there, and c2 behind it when c2 is not 0. Then
// derives the status: a line that does not parse (or shows no connection)
// gives RED "Not connected"; a failure gives RED with its reason's code, or
// "Connection Failed!" without one; otherwise the status is left alone.
void set_hq_status(int position, char c1, char c2);

// Parses the line. -1 when it is shorter than 8 characters, does not start
// with "V" or (with a record) is malformed. Without a record: the state digit
// when position 2 is "+", else 0. With a record: the state, and the fields.
int get_hq_status(ServerStatusInfo* info);

// The line itself (for the web UI and tests).
[[nodiscard]] const char* hq_status_line();

// Empty on this platform.
void set_hq_pool_info();

// Status code of a failure reason letter of the line, 0 for none.
[[nodiscard]] int hq_status_reason_code(char letter);
