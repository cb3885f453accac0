// The HTTP exchanges that come before the link's TLS hello on some protocol
// rows: the upgrade request to the central server on port 80, and the CONNECT
// request through a web proxy with the reader of the proxy's reply (header
// block, folded lines, keep-alive, body drain, authentication steps).
//
// The proxy-authentication code plugs in through proxy_auth_answer: the reply
// reader hands it every 407 reply as a ProxyReply and sends what it answers.
#pragma once

#include <cstdint>

struct NetHandle;

// ---------------------------------------------------------------------------
// Link states of the proxy phase: the request last sent.
// ---------------------------------------------------------------------------
inline constexpr int WPX_STEP_PLAIN = 2;      // CONNECT without authorization
inline constexpr int WPX_STEP_DIGEST = 3;
inline constexpr int WPX_STEP_NTLM2_NEGOTIATE = 4;
inline constexpr int WPX_STEP_NTLM2_AUTH = 5;
inline constexpr int WPX_STEP_NTLM1_NEGOTIATE = 6;
inline constexpr int WPX_STEP_NTLM1_AUTH = 7;
inline constexpr int WPX_STEP_BASIC = 8;
inline constexpr int WPX_STEP_HTTP_UPGRADE = 9;

// Sizes of the reply reader.
inline constexpr int WPX_REPLY_MAX = 4096;       // one reply's header block (and what follows it)
inline constexpr int WPX_REQUEST_MAX = 4000;     // CONNECT request buffer (3999 bytes used)
inline constexpr int WPX_MAX_HEADER_LINES = 32;
inline constexpr int WPX_AUTH_VALUE_MAX = 3000;  // room for one Proxy-Authorization value
// 407 replies one attempt answers: one for each step from Digest to Basic.
inline constexpr int WPX_MAX_AUTH_ROUNDS = WPX_STEP_BASIC - WPX_STEP_PLAIN;

// One 407 reply of a proxy, parsed. The texts point into the link's receive
// area and stay valid until proxy_auth_answer returns.
struct ProxyReply {
  int status;                 // 407
  int last_step;              // WPX_STEP_*: the request this reply answers
  int keep_alive;             // 1: the next request goes on the same connection
  int line_count;
  // Header lines ("Name: value", zero-terminated, folded lines joined by
  // blanks), the status line excluded; lines[line_count] is none.
  const char* lines[WPX_MAX_HEADER_LINES + 1];
  int challenge_count;
  // The value of every "Proxy-Authenticate" header, in reply order, leading
  // blanks skipped (for example "NTLM", "Digest realm=\"x\", nonce=\"y\"").
  const char* challenges[WPX_MAX_HEADER_LINES];
};

// The hook of the proxy authentication: writes the next Proxy-Authorization
// value (zero-terminated, for example "Basic dXNlcjpwdw==") into out (size
// bytes, not overlapping the reply's texts) for the link's proxy_user and
// proxy_password and the schemes the reply offers, choosing only schemes that
// the reply's last_step still allows. Returns the step of the value made
// (WPX_STEP_DIGEST to WPX_STEP_BASIC), or 0 when no allowed scheme can be
// answered.
int proxy_auth_answer(NetHandle* link, const ProxyReply& reply, char* out, int size);

// ---------------------------------------------------------------------------
// Requests and reply readers
// ---------------------------------------------------------------------------

// Sets the row "TLS over HTTP", state 9 and a 60-s response timer, and sends
// the upgrade request; the send's result.
int send_http_upgrade(NetHandle* link);
// Reads the upgrade reply, possibly over several calls; when it is complete,
// sends the TLS hello. 0, or a failure result.
int receive_http_upgrade_ack(NetHandle* link, std::uint8_t* buffer);
// Builds and sends the CONNECT request with an authorization value (or none)
// for the given step; the send's result.
int send_wpx_connect(NetHandle* link, const char* authorization, int step);
// Reads the proxy's reply (possibly over several calls) and acts on it: the
// row's first message after 2xx, the next authorization after 407. 0, or a
// failure result.
int receive_wpx_connect_ack(NetHandle* link, std::uint8_t* buffer);
// "Connected to ..." for the row in use.
void log_using_protocol(NetHandle* link);

// ---------------------------------------------------------------------------
// Text helpers, shared with the proxy authentication and auto-discovery
// ---------------------------------------------------------------------------
// Each writes from pos, never at or beyond end, writes no terminating zero and
// returns the new position.
char* wpx_put_string(char* pos, char* end, const char* text);
char* wpx_put_address(NetHandle* link, char* pos, char* end);
// An item whose first byte is 1 stands for the address.
char* wpx_put_item(NetHandle* link, char* pos, char* end, const char* item);
char* wpx_put_strings(NetHandle* link, char* pos, char* end, const char* const* items);
char* wpx_put_header(char* pos, char* end, const char* name, const char* value);
char* wpx_put_header_quoted(char* pos, char* end, const char* name, const char* text);
// Marker item for wpx_put_item: the address.
inline constexpr char WPX_ADDRESS_ITEM[] = "\x01";

// text against a lower-case pattern, the text's capitals lowered and its TAB
// and CR read as blanks: 1 both end together, -1 the pattern ends first, 0
// any difference or the text ends first.
int streq_icase(const char* text, const char* pattern);
// The value of the first line that matches name (lower case, with ": "), its
// leading blanks and control bytes skipped; none when absent.
const char* lookup_header(const char* const* lines, const char* name);
// The value whose name matches (a longer name also does), searched up to the
// first empty name; none when absent.
const char* lookup_value(const char* const* names, const char* const* values, const char* name);
