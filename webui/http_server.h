// The agent module's local configuration web server. Its listener on the
// loopback address and its connections are records of the socket multiplexer,
// so everything runs in the module task; requests forwarded by the central
// server arrive through the same parser without a socket. A request is parsed,
// given its variable list, its path rewritten and routed through a fixed URL
// table, answered through the response writer, and then the connection is
// kept for the next request or closed and pooled.
//
// There is no login: what may change settings is decided by the save-enable
// test and by the request nonce. Requests on local sockets must name the
// loopback host, against DNS rebinding. Local connections are bounded (how
// many, how long idle) so that no client can hold the module task or lock the
// others out.
#pragma once

#include <cstddef>

#include "webui/web_connection.h"

struct CgiVariable;

// Port used when the start-up gives 0.
inline constexpr unsigned WS_DEFAULT_PORT = 11444;
// Limit of a connection's request buffer.
inline constexpr std::size_t WS_REQUEST_BUFFER_LIMIT = 32768;
// Bytes taken by one socket read.
inline constexpr std::size_t WS_READ_SIZE = 1024;

// Result of StartTinyWebServer when the listener cannot be set up.
inline constexpr int WS_START_FAILED = 9;

// One row of the URL table: name, match length (0 the whole path equals the
// name, N > 0 the first N characters do, -1 anything), handler(rest of the
// path, user word) and the user word. The table ends with a row whose name is
// none.
using UrlHandlerFn = int (*)(const char* rest, const char* user);
struct UrlHandler {
  const char* name;
  int match;
  UrlHandlerFn handler;
  const char* user;
};
extern const UrlHandler web_url_handlers[];

// Route results of the handlers.
inline constexpr int WS_HANDLER_ANSWERED = 0;
inline constexpr int WS_HANDLER_REFUSED = 1;

// ---------------------------------------------------------------------------
// Server
// ---------------------------------------------------------------------------

// Opens the listener on the dotted address and port (0: 11444) and registers
// it as a listening record. 0, or 9 after logging why it failed, with errno
// telling the cause (EADDRINUSE for a port another program holds).
[[nodiscard]] int StartTinyWebServer(const char* address, unsigned port);

// Closes the listener when open and frees every pooled connection with its
// request buffer. Connections still in use are left as they are.
void StopTinyWebServer();

// The port the listener is bound to; 0 while it is not open.
[[nodiscard]] unsigned web_server_port();

// Ready callback of the listener: accepts one pending connection when a
// WebConnection can be had. 0.
int HandleTinyWebConnect(SocketRecord* listener, int argument);
// Accepts on the listener: the new descriptor or -1.
int ws_accept(SocketRecord* listener);
// A connection for a socket, from the pool or new; none when memory runs out.
[[nodiscard]] WebConnection* ws_alloc();
// Ready callback of a socket connection. 0.
int ws_ios_ready(SocketRecord* record, int argument);
// Control callback of a socket connection: once the multiplexer has drained
// what an answer left queued, an idle kept-alive connection becomes a plain
// readable web record again, and a request that arrived behind that answer
// (pipelined, or sent before the client read) is handled now.
void ws_ios_dummy_control(SocketRecord* record, int on);

// The request parser and dispatcher: `record` is the connection's own record
// for a socket and none for a forwarded connection; count is what the last
// read or input delivered (0 the peer closed, negative a receive error). Every
// complete request in the buffer is answered, in order; bytes behind them stay
// for the next one. 0.
int ws_receive(WebConnection* connection, SocketRecord* record, long count);

// ---------------------------------------------------------------------------
// Forwarding sessions of the central server
// ---------------------------------------------------------------------------

// A pooled or new connection bound to the session, without socket; none when
// memory runs out.
[[nodiscard]] WebConnection* web_server_tvx_connect(void* session);
// Appends request bytes and handles what is complete; the answer reaches the
// session through web_server_tvx_forward_data before this returns. When the
// request ends without keep-alive, or fails, the session's answer stream is
// ended (length 0) and the connection goes back to the pool here. 0.
int web_server_tvx_input(WebConnection* connection, const void* data, int length);
// Puts a connection that the server has not put back itself into the pool;
// none is ignored.
void web_server_tvx_close(WebConnection* connection);

// ---------------------------------------------------------------------------
// The request being handled (valid only while one is)
// ---------------------------------------------------------------------------

// The connection whose request is being handled; the response writer writes
// to it. None outside a request.
[[nodiscard]] WebConnection* web_server_current();
// Makes a connection current (the parser does this; tests of the writer too).
void web_server_set_current(WebConnection* connection);
// The variable list of the current request.
[[nodiscard]] CgiVariable* web_server_cgi_vars();
// 1 while the current request came through a forwarding session.
[[nodiscard]] int web_server_forwarded();
// The current request's body as received (none for a GET) and its byte count.
[[nodiscard]] const char* web_server_body();
[[nodiscard]] std::size_t web_server_body_length();

// True for the Host values of a local browser: 127.0.0.1 or localhost, with
// or without a port.
[[nodiscard]] bool ws_host_allowed(const char* host);

// True when a browser sent the request for a page of another origin: an
// Origin line that is not this server's own (any of them, when there are
// several; "null" too), a Sec-Fetch-Site other than "same-origin" or "none",
// or, without any Origin line, a Referer that names another origin. This
// server's origin is http:// with a loopback host and the listener's port.
// Programs send none of these lines.
[[nodiscard]] bool ws_foreign_page(CgiVariable* variables);

// 1 when the current request may save settings: it was forwarded, or the
// setting SaveOK is a non-zero number.
[[nodiscard]] int web_server_enable_save_p();

// The nonce gate of the agent and relay routes: a POST or a request with a
// Referer must carry the nonce, else the refusal page is written and 1 is
// returned. 0 when it may go on.
[[nodiscard]] int block_no_nonce(const char* page);

// When the current request's If-Modified-Since equals the date text, writes
// "Last-Modified" and ends the header part with 304 and returns 1 (the handler
// then sends nothing more); else 0. A POST never matches.
[[nodiscard]] int ws_not_modified(const char* date, std::size_t length);

// Answers a page route whose page is not part of this build yet with a short
// page that says so (inside a page already opened, only its text).
void ws_page_not_built(const char* page);

// ---------------------------------------------------------------------------
// Route handlers of the URL table
// ---------------------------------------------------------------------------
int index_page(const char* rest, const char* user);
int cgi_tiny(const char* rest, const char* user);
int cgi_menu(const char* rest, const char* user);
int cgi_hqplug(const char* rest, const char* user);
int cgi_hqrelay(const char* rest, const char* user);
int cgi_chat(const char* rest, const char* user);
