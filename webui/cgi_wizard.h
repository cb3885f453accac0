// The setup assistant: its overview of the appliance's state (the server
// link, the agents, the chat), each row with the button that opens the page
// to fix or edit it in a step of the assistant ("wzstep"), and the help box
// that the configuration pages show on top while the user follows a step:
// the page heading, the step's text and the Help and Continue Setup buttons.
#pragma once

struct CgiVariable;
struct MenuItem;

// Steps of the assistant (0: not in the assistant).
inline constexpr int WIZARD_CONNECTED = 1;
inline constexpr int WIZARD_AGENTS = 4;
inline constexpr int WIZARD_NOT_CONFIGURED = 11;
inline constexpr int WIZARD_NOT_CONNECTED = 13;
inline constexpr int WIZARD_NOT_ATTACHED = 14;
inline constexpr int WIZARD_ACCESS_DISABLED = 16;
inline constexpr int WIZARD_AGENT_PARAMETERS = 41;

// The step of the current request, set by bv_show_wizard_help.
extern int wizard_step;

// Sets wizard_step from "wzstep" (0 without variables or without it); with a
// heading format writes the heading (escaped; " - Setup Assistant" while in a
// step); in a step, the text of `step` (or of wizard_step when 0) and the
// buttons. A form save name makes Continue Setup ask before dropping unsaved
// changes.
void bv_show_wizard_help(CgiVariable* variables, int step, const char* save_name,
                         const char* heading_format, ...) __attribute__((format(printf, 4, 5)));

// The overview table: one row per part of the appliance.
void brevant_wizard(CgiVariable* variables);

// One row: its number and label, then the value (escaped) when a format is
// given, else an empty cell...
void bv_wizard_item(const char* label, int number, const char* value_format, ...)
    __attribute__((format(printf, 3, 4)));
// ...then the message (escaped; state 1 or a leading '*' shows it as bad) and
// the item's button, "Edit" (state 0) or "Fix" (state 1), opening the item's
// page in that step.
void bv_wizard_link(int state, int step, const MenuItem* item, const char* message_format, ...)
    __attribute__((format(printf, 4, 5)));
