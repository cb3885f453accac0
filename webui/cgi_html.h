// The HTML toolkit of the web pages: small emitters, each writing one fixed
// piece of HTML into the current answer (table rows and cells, text lines,
// script elements and escaped script strings, forms that carry the boot nonce
// with a change-tracked save button, form controls, buttons and button bars).
// They keep a little per-request state (form and table numbering, the current
// form's save button, the current selection, button spacing, cell attributes),
// which cgi_init_request resets before every request.
//
// Values, labels and titles are escaped for where they stand: XML-escaped in
// element and attribute text, backslash-escaped in script strings (with '<'
// as \x3c so that no text can end the script element), and inside event
// handler attributes written with \xHH for the characters that would end the
// attribute or the string. Format arguments named "format" are written as
// they are: they carry the pages' own markup.
#pragma once

#include <cstdarg>

// Control flags of the form controls.
inline constexpr int CGI_CTL_DISABLED = 0x1;
inline constexpr int CGI_CTL_READONLY = 0x2;
inline constexpr int CGI_CTL_NO_TRACKING = 0x10;
inline constexpr int CGI_CTL_GROWING = 0x20;

// Resets the toolkit's and the page frame's per-request state.
void cgi_init_request();

// Tables and text.
void s_TABLE();
void CGI_end_table();
void CGI_start_table(const char* css_class, const char* extra);
void s_TR();
void e_TR();
void s_TR_class(const char* css_class);
void s_TR_class_parity(const char* css_class, int n);
void s_TR_parity(int n);
void s_TR_stateful(int n, int is_new, int user_disabled, int error);
void s_TD();
void s_TD_left();
void s_TD_right();
void s_TD_class(const char* css_class);
void s_TD_left_class(const char* css_class);
void s_TD_right_class(const char* css_class);
void s_TD_left_nowrap();
void e_TD();
void n_TD();
void n_TD_left();
void s_B();
void e_B();
void s_INFOTABLE();
void e_INFOTABLE();
[[nodiscard]] const char* st_NBSP();
void p_NBSP();
void p_P();
[[nodiscard]] const char* st_IMG_ATTN();
void f_HEADER(const char* format, ...) __attribute__((format(printf, 1, 2)));
void f_B(const char* format, ...) __attribute__((format(printf, 1, 2)));
void f_INFOLINE(const char* format, ...) __attribute__((format(printf, 1, 2)));
void f_ERRORLINE(const char* format, ...) __attribute__((format(printf, 1, 2)));

// The header row(s) of a list table: a title row when a title is given, then
// one cell per column text (none ends the list; CGI_SKIP_COLUMN leaves a
// column out). A text with N leading TABs heads a group of N + 1 columns, its
// second line (after LF) holding the sub-headings, TAB-separated, in a second
// header row. "$attr$" in front gives the cell attributes; '[' / ']' align it
// left / right; a TAB inside a line starts the next cell.
inline const char* const CGI_SKIP_COLUMN = reinterpret_cast<const char*>(1);
void CGI_table_header(const char* title, ...);

// Scripts.
void CGI_script_file(const char* name);
void CGI_start_script();
void CGI_end_script();
// The text for a script string: backslash, CR, LF, TAB, both quotes and '/'
// with a backslash (r, n, t for CR, LF, TAB), '<' as \x3c.
void js_escape_print(const char* text);
void js_escape_vprintf(const char* format, va_list args) __attribute__((format(printf, 1, 0)));
// The text for a script string inside an event-handler attribute: as
// js_escape_print, and '"', '\'', '&', '<', '>' as \xHH, so that neither the
// attribute nor the string can be ended by the text.
void js_attr_escape_print(const char* text);
// Percent-escapes (lower-case "%xx") every byte below '!' or above 0x7F and
// \ " ' & + % # = ? /. The same text when nothing needs it, else a tracked
// copy that the caller frees (the same text when the copy cannot be had).
[[nodiscard]] char* js_escape_string_utf8(const char* text);
// Text inside the open xmp block of a log page: character references are
// resolved by closing the block around them; an end tag of the block in the
// text ("</xmp" in any case, then '>', '/', blank, TAB, CR, LF, FF or the
// end of the text) is written with "&lt;" outside the block.
void xmp_escape_print(const char* text);
void CGI_alert(const char* format, ...) __attribute__((format(printf, 1, 2)));
void CGI_focus(const char* field);

// Forms and controls.
void CGI_start_form(const char* save_name, const char* action);
void CGI_start_form_submit(const char* save_name, const char* action, const char* check);
void CGI_start_enctype_form(const char* save_name, const char* enctype, const char* action,
                            const char* check);
// "form_%d" of form n (0: the current one), in a 16-byte buffer.
[[nodiscard]] const char* CGI_form_name(int n);
void CGI_end_form(const char* hidden_name);
void CGI_input_extra(const char* name, int index, const char* type, const char* value, int size,
                     const char* title, int flags, const char* extra_format, ...)
    __attribute__((format(printf, 8, 9)));
void CGI_input(const char* name, int index, const char* value, int size, const char* title,
               int disabled);
void CGI_hidden(const char* name, int index, const char* value);
void CGI_hidden_int(const char* name, int index, int number);
void CGI_checkbox(const char* name, int index, int checked, const char* title, int disabled);
void CGI_checkbox_disable(int index, int checked, const char* title);
void CGI_edit_password(const char* name, int index, const char* value, const char* title,
                       int disabled);
void CGI_textarea(const char* name, int index, int cols, int rows, int flags, const char* text);
// A script text beginning with '$' is the selection script (fields enabled or
// followed by this selection); any other text is written as extra
// attributes; none gives the default change handler. The preselected value
// is kept (a temporary copy) for the options; when no copy can be made it is
// written at once as the selected option "[ERROR]", so that it still comes
// back with the form.
void CGI_start_select(const char* name, int index, const char* selected, int flags,
                      const char* script);
void CGI_option(const char* label, const char* value);
[[nodiscard]] int CGI_option_selected();
// A preselected value that no option offered gets the selected option
// "[ERROR: value]". 1 when an error option was written.
int CGI_end_select();
void CGI_default_onChange(const char* control_type, int flags);

// Images and buttons.
void CGI_image(const char* name);
// The icon of an agent type and kind: the first of "A%04x%d" (type, kind),
// the same for the relay type 0x9001 and, along its fallback kinds, whose
// ".gif" is built in; else "appl". In a static buffer.
[[nodiscard]] const char* CGI_agent_icon_name(int type, int kind);
void CGI_agent_icon(int type, int kind);
void CGI_image_button_extra(const char* name, int index, const char* image, const char* title,
                            const char* extra, const char* condition, const char* format, ...)
    __attribute__((format(printf, 7, 8)));
void CGI_delete_icon(int index, int count, const char* what);
void CGI_start_button_bar();
void CGI_end_button_bar();
int CGI_set_button_spacing(int n);
void CGI_submit_button_extra(const char* label, const char* name, int index, int disabled,
                             const char* condition, const char* script);
void CGI_submit_button(const char* label, const char* name, int index, int disabled);
void CGI_save_button(const char* label, int disabled);
void CGI_new_button(int index);
void CGI_load_button(const char* label, const char* name, const char* format, ...)
    __attribute__((format(printf, 3, 4)));
void CGI_js_button(const char* label, const char* name, const char* format, ...)
    __attribute__((format(printf, 3, 4)));
[[nodiscard]] int CGI_string_width(const char* text);

// The form count, restarted by every CGI_Header.
void cgi_restart_form_count();
