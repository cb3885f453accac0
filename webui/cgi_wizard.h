// The setup assistant's help box, which the configuration pages show on top
// while the user follows a step of the assistant ("wzstep"): the page heading,
// the step's text and the Help and Continue Setup buttons.
#pragma once

struct CgiVariable;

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
