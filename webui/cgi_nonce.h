// The boot nonce that protects the web pages and forms against cross-site
// requests: 16 bytes of the strong random source, made once per run and shown
// as 32 lower-case hexadecimal digits. Pages carry it in every form (field
// "@@") and in their links; state-changing page requests are accepted only
// with it. It is never written to a log.
#pragma once

#include <cstddef>

struct CgiVariable;

// Length of the nonce text.
inline constexpr std::size_t CGI_NONCE_LEN = 32;

// The nonce, made at the first call of the run.
[[nodiscard]] const char* CGI_nonce();

// True when the text equals the nonce (compared in constant time; makes the
// nonce when there is none yet).
[[nodiscard]] bool cgi_nonce_matches(const char* text);

// 0 when the request may go on; 1 when it was refused, after writing the
// refusal page as the request's answer.
[[nodiscard]] int CGI_verify_nonce(CgiVariable* list, const char* page, int post);

// The refusal page's content (between "<html>" and "</html>").
inline constexpr const char* CGI_NONCE_REFUSAL =
    "<head><script>if (!top.toplogo.reboot_initiated)setTimeout('top.location.reload(true);',500);"
    "</script></head><body><!-- nonce expired --></body>";
