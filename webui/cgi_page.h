// The frame of every dynamic answer of the web UI: CGI_Header writes the HTTP
// header lines for the kind of answer and, for HTML pages, the common head
// (style sheet, script library, the boot nonce for the page's scripts, title,
// onload handler, loading message) and the body start; CGI_Footer writes the
// matching closing tags. The kind and options stay recorded for the rest of
// the request so that the toolkit and the footer know what is open.
#pragma once

#include <cstdint>

// Page kinds (bits 0-3 of the flags).
inline constexpr unsigned CGI_PAGE_HTML = 0;
inline constexpr unsigned CGI_PAGE_BARE = 1;
inline constexpr unsigned CGI_PAGE_INFO = 2;
inline constexpr unsigned CGI_PAGE_LOG = 3;
inline constexpr unsigned CGI_PAGE_TEXT = 4;
inline constexpr unsigned CGI_PAGE_TOPMENU = 5;
inline constexpr unsigned CGI_PAGE_SUBMENU = 6;
inline constexpr unsigned CGI_PAGE_GIF = 7;
inline constexpr unsigned CGI_PAGE_WIDE_INFO = 8;
inline constexpr unsigned CGI_PAGE_JSON = 9;
inline constexpr unsigned CGI_PAGE_BINARY = 10;
inline constexpr unsigned CGI_PAGE_KIND_MASK = 0xF;

// Options. The optional arguments (texts) follow in the order title, onload
// code, heading, loading message, each only when its flag is set.
inline constexpr unsigned CGI_HDR_TITLE = 0x40;
inline constexpr unsigned CGI_HDR_NO_TITLE = 0x80;
inline constexpr unsigned CGI_HDR_NO_DEVICE_NAME = 0x100;
inline constexpr unsigned CGI_HDR_HEADING = 0x200;
inline constexpr unsigned CGI_HDR_CHARSET_UTF8 = 0x1000;
inline constexpr unsigned CGI_HDR_CHARSET_UTF16 = 0x2000;
inline constexpr unsigned CGI_HDR_CHARSET_MASK = 0xF000;
inline constexpr unsigned CGI_HDR_SCROLL_END = 0x10000;
inline constexpr unsigned CGI_HDR_HIDE_LOADING = 0x20000;
inline constexpr unsigned CGI_HDR_LOADING_MSG = 0x40000;
inline constexpr unsigned CGI_HDR_ONLOAD = 0x80000;
inline constexpr unsigned CGI_HDR_CONSOLE_TITLE = 0x100000;
inline constexpr unsigned CGI_HDR_WATERMARK = 0x200000;
inline constexpr unsigned CGI_HDR_TRANSPARENT = 0x400000;

struct CgiVariable;

// Only the first call of a request writes anything; later calls only count.
void CGI_Header(unsigned flags, ...);
// The status code the request's CGI_Header answers with: 200 unless set
// before it (every request starts at 200). A page that reports a failure, such
// as a save that could not be written, is still a page, but not a 200.
void CGI_set_page_status(int code);
// Counts down; the call that closes the first header writes the closing tags.
void CGI_Footer();
// A section break inside the current page (0 none, 2 a line break, other a
// paragraph).
void CGI_Section(int break_kind);
// Names the page's help section for the script library's help window: the
// request's "HELP" (letters and '.' only) when variables are given and it is
// there, else the formatted text; neither writes nothing.
void CGI_help_section(CgiVariable* variables, const char* format, ...)
    __attribute__((format(printf, 2, 3)));
// Queues a configuration event (code 11) for the central server.
void CGI_save_event_log(const char* text);
// Marks the configuration as changed for the next report to the server.
void CGI_hb_confmark();

// The flags of the request's open page (0 when none).
[[nodiscard]] unsigned cgi_page_flags();
// The current charset name, none when the page states none.
[[nodiscard]] const char* cgi_charset_name();
// Resets the page state (part of cgi_init_request).
void cgi_page_reset();
