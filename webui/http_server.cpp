// The HTTP server (see http_server.h): listener and pool, socket and forwarded
// input, request set-up with the variable list and the path rewriting, the URL
// table and its route handlers, completion, keep-alive and close.
//
// A connection is always in exactly one place: the pool, a registered socket
// record, or a forwarding session. Debug lines never show raw request bytes or
// the nonce: reads log their counts only, logged URIs mask secret query values.
//
// No local client can hold the module task or shut others out: closes never
// wait (no lingering time-out), a socket connection without traffic for about
// 30 s is closed, at most 16 are open at a time (the quietest one makes room
// for a new one), and a failed accept rests the listener for a moment instead
// of trying again on every pass.
#include "webui/http_server.h"

#include <arpa/inet.h>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <netinet/in.h>
#include <strings.h>
#include <sys/socket.h>

#include "core/lib/dynbuf.h"
#include "core/lib/host_api.h"
#include "core/lib/kx_alloc.h"
#include "core/lib/kx_strings.h"
#include "core/lib/kx_syslog.h"
#include "core/store/params.h"
#include "link/link.h"
#include "platform/vx/vx.h"
#include "webui/builtin_files.h"
#include "webui/cgi_agents.h"
#include "webui/cgi_chat.h"
#include "webui/cgi_html.h"
#include "webui/cgi_menu.h"
#include "webui/cgi_nonce.h"
#include "webui/cgi_page.h"
#include "webui/cgi_relays.h"
#include "webui/cgi_tiny.h"
#include "webui/cgi_tmp.h"
#include "webui/cgi_vars.h"
#include "webui/http_request.h"
#include "webui/response.h"
#include "webui/test_hooks.h"
#include "webui/xml_escape_print.h"

const UrlHandler web_url_handlers[] = {
    {"", 0, index_page, nullptr},
    {"api", 0, cgi_tiny, nullptr},
    {"icon", 0, cgi_tiny, nullptr},
    {"control", 0, cgi_tiny, nullptr},
    {"config", 0, cgi_tiny, nullptr},
    {"status", 0, cgi_tiny, nullptr},
    {"log", 0, cgi_tiny, nullptr},
    {"menu", 0, cgi_menu, nullptr},
    {"hqplug", 0, cgi_hqplug, nullptr},
    {"hqrelay", 0, cgi_hqrelay, nullptr},
    {"chat", 0, cgi_chat, nullptr},
    {"help.html", 0, patch_file, nullptr},
    {"lib/", 4, fixed_page, nullptr},
    {"cust_logo.", 10, custom_logo_page, nullptr},
    {"index.htm", 9, index_page, nullptr},
    {"*", -1, fixed_page, nullptr},
    {nullptr, 0, nullptr, nullptr},
};

namespace {

constexpr int kListenBacklog = 10;
// Socket connections at a time.
constexpr int kMaxLocalConnections = 16;
// A socket connection without traffic for this long is closed.
constexpr std::uint32_t kIdleMilliseconds = 30000;
// How long the listener rests after an accept that failed for want of
// descriptors or memory: the pending connection stays readable, and trying
// again at once would only spin.
constexpr std::uint32_t kAcceptPauseMilliseconds = 250;

SocketRecord g_listener{};
unsigned g_port = 0;  // bound, for the UI's own origin
WebConnection* g_pool = nullptr;
int g_allocated = 0;  // so far, for the debug line
int g_live = 0;       // allocated and not yet freed

WebConnection* g_current = nullptr;
CgiVariable* g_vars = nullptr;
int g_forwarded = 0;
const char* g_ims = nullptr;
std::size_t g_ims_len = 0;
const char* g_body = nullptr;
std::size_t g_body_len = 0;

// Names of the variables the server adds; writable because the constructor
// works in place (these texts need no change).
char g_name_method[] = "Method";
char g_name_uri[] = "URI";
char g_name_body[] = "body";
char g_name_arg0[] = "arg_0";
char g_value_menu[] = "menu";

// The open socket connections, for the cap and the idle time-out.
WebConnection* g_local[kMaxLocalConnections] = {};
int g_local_count = 0;
std::uint32_t g_idle_ms = kIdleMilliseconds;
bool g_listener_paused = false;
std::uint32_t g_resume_at = 0;  // kernel tick

bool debug_above(int level) { return KX_debug_level.load() > level; }

std::uint32_t ms_to_ticks(std::uint32_t ms) {
  return static_cast<std::uint32_t>(
      (static_cast<std::uint64_t>(ms) * static_cast<std::uint64_t>(vx_sys_clk_rate_get()) + 999u) /
      1000u);
}

std::uint32_t ticks_to_ms(std::uint32_t ticks) {
  const int rate = vx_sys_clk_rate_get();
  return rate > 0 ? static_cast<std::uint32_t>(static_cast<std::uint64_t>(ticks) * 1000u /
                                               static_cast<std::uint64_t>(rate))
                  : 0;
}

void local_add(WebConnection* c) {
  if (g_local_count < kMaxLocalConnections) g_local[g_local_count++] = c;
}

void local_remove(const WebConnection* c) {
  for (int i = 0; i < g_local_count; ++i) {
    if (g_local[i] == c) {
      g_local[i] = g_local[--g_local_count];
      g_local[g_local_count] = nullptr;
      return;
    }
  }
}

// The open connection that has been quiet longest; none while all are busy.
WebConnection* quietest(std::uint32_t now) {
  WebConnection* best = nullptr;
  std::uint32_t best_quiet = 0;
  for (int i = 0; i < g_local_count; ++i) {
    WebConnection* c = g_local[i];
    if (c->handling) continue;
    const std::uint32_t quiet = now - c->last_active;
    if (best == nullptr || quiet > best_quiet) {
      best = c;
      best_quiet = quiet;
    }
  }
  return best;
}

void clear_request_state() {
  g_current = nullptr;
  g_forwarded = 0;
  g_ims = nullptr;
  g_ims_len = 0;
  g_body = nullptr;
  g_body_len = 0;
}

void pool_push(WebConnection* c) {
  if (c->pooled) {
    KX_syslog(KX_LOG_DEBUG, "web connection already pooled");
    return;
  }
  clearbuf(&c->status_line);
  clearbuf(&c->headers);
  clearbuf(&c->body);
  dynbuf_cleanup(c->request);
  c->out_fill = 0;
  c->handling = 0;
  c->pooled = 1;
  c->pool_next = g_pool;
  g_pool = c;
  if (g_current == c) clear_request_state();
}

WebConnection* take_connection(const char* name) {
  WebConnection* c = g_pool;
  if (c != nullptr) {
    g_pool = c->pool_next;
  } else {
    c = static_cast<WebConnection*>(KX_malloc(sizeof(WebConnection)));
    if (c == nullptr) return nullptr;
    c->request = dynbuf_open(name, KX_vsyslog, WS_REQUEST_BUFFER_LIMIT);
    if (c->request == nullptr) {
      KX_free(c);
      return nullptr;
    }
    ++g_allocated;
    ++g_live;
    if (debug_above(10)) KX_syslog(KX_LOG_DEBUG, "Alloc ws #%d", g_allocated);
  }
  dynbuf* request = c->request;
  std::memset(c, 0, sizeof *c);
  c->request = request;
  request->name = name;
  dynbuf_cleanup(request);
  c->rec.fd = -1;
  return c;
}

// Ends a connection: what the output buffer holds is sent, the socket is
// closed (or the session's answer stream ended) and the connection pooled.
// The close never waits: output the socket has not taken yet stays with the
// multiplexer's lingering close.
void ws_close(WebConnection* c) {
  if (g_current == c) CGI_free_vars(&g_vars);
  dynbuf_cleanup(c->request);
  web_server_flush(c);
  c->handling = 0;
  local_remove(c);
  if (c->rec.type != IOS_TYPE_NONE) ios_close(&c->rec);
  void* session = c->session;
  if (session != nullptr) {
    c->session = nullptr;
    (void)web_server_tvx_forward_data(session, nullptr, 0);
  }
  // The link may already have handed it back during the end of the stream.
  if (!c->pooled) pool_push(c);
  if (g_current == c) clear_request_state();
}

void ws_bad_request(WebConnection* c) {
  c->resp_state = WS_RESP_HEADER;
  clearbuf(&c->headers);
  web_server_header_done(400);
  finalize_ws_response(c);
  ws_close(c);
}

int ws_timer(SocketRecord* listener);

// Asks the multiplexer to call back when the listener's rest ends or the next
// idle time-out is due, whichever comes first.
void arm_timer(std::uint32_t now) {
  bool any = false;
  std::uint32_t left = 0;
  auto consider = [&](std::uint32_t due) {
    const std::int32_t d = static_cast<std::int32_t>(due - now);
    const std::uint32_t l = d > 0 ? static_cast<std::uint32_t>(d) : 0;
    if (!any || l < left) left = l;
    any = true;
  };
  if (g_listener_paused) consider(g_resume_at);
  const std::uint32_t idle = ms_to_ticks(g_idle_ms);
  for (int i = 0; i < g_local_count; ++i) consider(g_local[i]->last_active + idle);
  if (any) (void)ios_call_after(&g_listener, ws_timer, ticks_to_ms(left) + 1);
}

void close_idle(std::uint32_t now) {
  const std::uint32_t idle = ms_to_ticks(g_idle_ms);
  // Downwards: a close moves the last entry into the freed place.
  for (int i = g_local_count - 1; i >= 0; --i) {
    WebConnection* c = g_local[i];
    if (c->handling || now - c->last_active < idle) continue;
    if (debug_above(10)) KX_syslog(KX_LOG_DEBUG, "WS: idle connection closed");
    ws_close(c);
  }
}

int ws_timer(SocketRecord* /*listener*/) {
  const std::uint32_t now = vx_tick_get();
  if (g_listener_paused && static_cast<std::int32_t>(now - g_resume_at) >= 0) {
    g_listener_paused = false;
    g_listener.flags = static_cast<std::uint8_t>(g_listener.flags & ~IOS_FLAG_HELD);
  }
  close_idle(now);
  arm_timer(now);
  return 0;
}

void pause_listener(std::uint32_t now) {
  g_listener_paused = true;
  g_resume_at = now + ms_to_ticks(kAcceptPauseMilliseconds);
  g_listener.flags = static_cast<std::uint8_t>(g_listener.flags | IOS_FLAG_HELD);
  arm_timer(now);
}

// After an answer on a kept-alive connection: what the client sent behind the
// request (the next pipelined one) moves to the front of the buffer; an empty
// buffer gives its memory back. `first` is the byte the parser's terminator
// replaced behind the request.
void keep_rest(dynbuf* b, std::size_t consumed, char first) {
  const std::size_t have = dynbuf_len(b);
  if (consumed >= have) {
    dynbuf_cleanup(b);
    return;
  }
  char* data = dynbuf_access(b);
  data[consumed] = first;
  std::memmove(data, data + consumed, have - consumed);
  b->length = have - consumed;
}

char* skip_blanks(char* p) {
  while (*p != '\0' && static_cast<unsigned char>(*p) <= ' ') ++p;
  return p;
}

}  // namespace

// Host values a local browser uses for this server; anything else may be a
// rebound name of a foreign page.
bool ws_host_allowed(const char* host) {
  if (host == nullptr) return false;
  const char* colon = std::strrchr(host, ':');
  std::size_t n = colon != nullptr ? static_cast<std::size_t>(colon - host) : std::strlen(host);
  if (colon != nullptr) {
    const char* d = colon + 1;
    if (*d == '\0' || std::strlen(d) > 5) return false;
    for (; *d != '\0'; ++d) {
      if (*d < '0' || *d > '9') return false;
    }
  }
  return (n == 9 && std::strncmp(host, "127.0.0.1", 9) == 0) ||
         (n == 9 && strncasecmp(host, "localhost", 9) == 0);
}

namespace {

// An http URL of this server as a local browser names it: a loopback host
// and the listener's port (80 when the URL names none). Anything else, "null"
// included, is another origin, even another server on this host.
bool own_origin(const char* url) {
  if (url == nullptr || strncasecmp(url, "http://", 7) != 0) return false;
  const char* host = url + 7;
  const std::size_t n = std::strcspn(host, "/?#");
  char authority[64];
  if (n == 0 || n >= sizeof authority) return false;
  std::memcpy(authority, host, n);
  authority[n] = '\0';
  if (!ws_host_allowed(authority)) return false;
  const char* colon = std::strrchr(authority, ':');
  const unsigned long port = colon != nullptr ? std::strtoul(colon + 1, nullptr, 10) : 80;
  return port == g_port;
}

bool header_named(const CgiVariable* v, const char* name) {
  return (v->flags & CGI_SRC_MASK) == CGI_SRC_HEADER && strcasecmp(v->name, name) == 0;
}

}  // namespace

bool ws_foreign_page(CgiVariable* variables) {
  bool origin_seen = false;
  for (const CgiVariable* v = variables; v != nullptr; v = v->next) {
    if (header_named(v, "Origin")) {
      origin_seen = true;
      if (!own_origin(v->value)) return true;
    } else if (header_named(v, "Sec-Fetch-Site")) {
      if (strcasecmp(v->value, "same-origin") != 0 && strcasecmp(v->value, "none") != 0) return true;
    }
  }
  // Browsers that send no Origin still name the page in the Referer.
  if (origin_seen) return false;
  for (const CgiVariable* v = variables; v != nullptr; v = v->next) {
    if (header_named(v, "Referer") && !own_origin(v->value)) return true;
  }
  return false;
}

namespace {

const UrlHandler* route_row(const char* path, const char** rest) {
  for (const UrlHandler* row = web_url_handlers; row->name != nullptr; ++row) {
    if (row->match == 0) {
      if (std::strcmp(path, row->name) == 0) {
        *rest = path;
        return row;
      }
    } else if (row->match > 0) {
      if (std::strncmp(path, row->name, static_cast<std::size_t>(row->match)) == 0) {
        *rest = path + row->match;
        return row;
      }
    } else {
      *rest = path;
      return row;
    }
  }
  return nullptr;
}

struct HeaderMarks {
  char* content_type = nullptr;
  bool json = false;
  bool multipart = false;
  const char* bad_host = nullptr;
};

// The header lines become header variables; the content type, Connection and
// Host lines are looked at on the way.
void load_headers(WebConnection* c, char* block, std::size_t length, HeaderMarks* marks) {
  char* const end = block + length;
  char* p = block;
  while (p < end) {
    char* piece = p;
    while (p < end && *p != '\r' && *p != '\n') ++p;
    if (p < end) *p++ = '\0';
    char* colon = std::strchr(piece, ':');
    if (colon == nullptr) continue;
    *colon = '\0';
    const bool is_type = marks->content_type == nullptr && strcasecmp(piece, "Content-Type") == 0;
    const bool is_connection = strcasecmp(piece, "Connection") == 0;
    const bool is_host = strcasecmp(piece, "Host") == 0;
    CgiVariable* v = cgi_add_var(&g_vars, piece, colon + 1, 0, nullptr, CGI_SRC_HEADER);
    char* value = v != nullptr ? v->value : skip_blanks(colon + 1);
    if (is_type) {
      marks->content_type = value;
      if (strXstr(value, "application/json") != nullptr) {
        marks->json = true;
      } else if (strXstr(value, "multipart/form-data") != nullptr) {
        marks->multipart = true;
      }
    }
    if (is_connection) {
      if (strXstr(value, "close") != nullptr) {
        c->keep_alive = 0;
      } else if (strXstr(value, "keep-alive") != nullptr) {
        c->keep_alive = 1;
      }
    }
    if (is_host && marks->bad_host == nullptr && !ws_host_allowed(value)) marks->bad_host = value;
  }
}

// A complete request: set-up, routing, completion. True when the connection
// stays open for the next request.
bool ws_handle(WebConnection* c, char* data, const WsRequestView& v) {
  c->handling = 1;
  if (c->rec.type != IOS_TYPE_NONE) c->rec.type = IOS_TYPE_STREAM;
  c->post = v.post;
  c->http_minor = v.minor;
  c->keep_alive = v.minor;
  c->no_chunking = v.no_chunking;

  data[v.method_len] = '\0';
  char* uri = data + v.uri_off;
  uri[v.uri_len] = '\0';
  data[v.header_end] = '\0';
  char* body = data + v.body_off;
  const char after_request = body[v.body_len];
  body[v.body_len] = '\0';
  g_ims = v.has_ims ? data + v.ims_off : nullptr;
  g_ims_len = v.has_ims ? v.ims_len : 0;
  g_body = v.post ? body : nullptr;
  g_body_len = v.post ? v.body_len : 0;
  g_forwarded = c->session != nullptr ? 1 : 0;

  if (debug_above(5)) {
    char shown[512];
    cgi_mask_query(uri, shown, sizeof shown);
    KX_syslog(KX_LOG_DEBUG, "WS: %s %s", data, shown);
  }

  cgi_init_request();
  (void)cgi_add_var(&g_vars, g_name_method, data, 0, nullptr, CGI_SRC_HEADER);
  (void)cgi_add_var(&g_vars, g_name_uri, uri, 0, nullptr, CGI_SRC_HEADER);
  HeaderMarks marks;
  load_headers(c, data + v.header_off, v.header_len, &marks);
  if (v.post) {
    if (debug_above(5)) KX_syslog(KX_LOG_DEBUG, "Body length: %zu", v.body_len);
    g_ims = nullptr;
    g_ims_len = 0;
  }

  if (marks.bad_host != nullptr && c->session == nullptr) {
    KX_syslog(KX_LOG_WARN, "WS: request for host \"%.64s\" refused", marks.bad_host);
    c->keep_alive = 0;
    web_server_header_done(403);
  } else {
    // The path is rewritten on a copy: the URI variable keeps the query.
    char* path = cgi_strdup_tmp(uri);
    if (path == nullptr) path = uri;
    ++path;
    if (std::strncmp(path, "t159/", 5) == 0) path += 5;
    const char* route = path;
    if (std::strncmp(path, "api", 3) == 0) {
      char* q = std::strchr(path, '?');
      if (q != nullptr) {
        *q = '\0';
        CGI_load_variables(&g_vars, q + 1, CGI_SRC_QUERY);
      }
      route = "api";
      if (v.post) {
        (void)cgi_add_var(&g_vars, g_name_body, body, 0, nullptr,
                          CGI_SRC_BODY | CGI_SECRET | (marks.json ? CGI_RAW : 0));
      }
    } else {
      if (std::strncmp(path, "cgi-bin/", 8) == 0) path += 8;
      if (std::strncmp(path, "cgi_", 4) == 0) path += 4;
      char* q = std::strchr(path, '?');
      if (q != nullptr) {
        *q = '\0';
        CGI_load_variables(&g_vars, q + 1, CGI_SRC_QUERY);
      }
      route = path;
      if (v.post) {
        if (marks.multipart) {
          CGI_load_multipart(&g_vars, marks.content_type, body, v.body_len);
        } else {
          CGI_load_variables(&g_vars, body, CGI_SRC_BODY);
        }
      }
    }

    const char* rest = route;
    const UrlHandler* row = route_row(route, &rest);
    int result = row != nullptr ? row->handler(rest, row->user) : WS_HANDLER_ANSWERED;
    if (debug_above(5)) {
      KX_syslog(KX_LOG_DEBUG, "Handler: %s(%s) => %d", row != nullptr ? row->name : "?", rest, result);
    }
    cgi_free_tmp();
    if (c->resp_state == WS_RESP_HEADER) {
      KX_syslog(KX_LOG_ERROR, "silent web handler: %s", row != nullptr ? row->name : "?");
      ws_close(c);
      return false;
    }
  }

  finalize_ws_response(c);
  c->last_active = vx_tick_get();
  const bool can_stay = c->session != nullptr || c->rec.type != IOS_TYPE_NONE;
  if (!c->keep_alive || !can_stay) {
    ws_close(c);
    return false;
  }
  CGI_free_vars(&g_vars);
  keep_rest(c->request, v.consumed, after_request);
  c->handling = 0;
  if (c->rec.type != IOS_TYPE_NONE) {
    // What the socket did not take yet must still drain: a stream record is
    // written from its queue, a plain web record is not.
    if (c->rec.queue != nullptr) {
      c->rec.flags = static_cast<std::uint8_t>(c->rec.flags | IOS_FLAG_EXEMPT);
    } else {
      c->rec.type = IOS_TYPE_WEB;
    }
  }
  clear_request_state();
  return true;
}

// Answers the complete requests in the buffer in order; an incomplete rest
// waits for more bytes. While an earlier answer still sits in the socket's
// write queue the next request waits as well, so that a client that does not
// read gets no pile of answers; the drained queue brings it back (the control
// callback). Once the peer has closed, everything it sent is answered and the
// connection closes.
void serve_buffered(WebConnection* c, bool final) {
  for (;;) {
    g_current = c;
    dynbuf* request = c->request;
    const std::size_t have = dynbuf_len(request);
    if (have == 0) {
      if (final) {
        ws_close(c);
      } else {
        clear_request_state();
      }
      return;
    }
    if (!final && c->rec.queue != nullptr) {
      clear_request_state();
      return;
    }
    // Both readers leave room for one byte behind the data.
    char* data = dynbuf_access(request);
    data[have] = '\0';
    WsRequestView v{};
    const WsParseOutcome outcome =
        ws_parse_request(std::span<const char>(data, have), final, WS_REQUEST_BUFFER_LIMIT, &v);
    if (v.version_seen) c->http_minor = v.minor;
    // A request that has filled the buffer and is still not whole can never
    // be: it is answered, not left to a silent reset.
    const bool full = have + 1 >= WS_REQUEST_BUFFER_LIMIT;
    if (outcome == WS_PARSE_MALFORMED || (outcome == WS_PARSE_NEED_MORE && (final || full))) {
      ws_bad_request(c);
      return;
    }
    if (outcome == WS_PARSE_NEED_MORE) {
      clear_request_state();
      return;
    }
    if (!ws_handle(c, data, v)) return;
  }
}

// A failed start closes its socket and leaves errno as the failing call set
// it (the log line above may have changed it), so that the start-up can tell
// the console why.
int ws_start_failed(int fd, int err) {
  if (fd >= 0) vx_close(fd);
  errno = err;
  return WS_START_FAILED;
}

}  // namespace

// ===========================================================================
// Listener
// ===========================================================================

int StartTinyWebServer(const char* address, unsigned port) {
  if (g_listener.type != IOS_TYPE_NONE) {
    KX_syslog(KX_LOG_ERROR, "Web server already started");
    return ws_start_failed(-1, EALREADY);
  }
  if (port == 0) port = WS_DEFAULT_PORT;
  const char* addr_text = address != nullptr ? address : "";
  int fd = vx_socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0) {
    const int err = errno;
    KX_syslog(KX_LOG_ERROR, "Cannot create web server socket: err=%d", err);
    return ws_start_failed(-1, err);
  }
  int one = 1;
  (void)::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(static_cast<std::uint16_t>(port));
  int bound = -1;
  if (KX_inet_aton(addr_text, &sa.sin_addr)) {
    bound = vx_bind(fd, reinterpret_cast<const sockaddr*>(&sa), sizeof sa);
  } else {
    errno = EINVAL;
  }
  if (bound != 0) {
    const int err = errno;
    KX_syslog(KX_LOG_ERROR, "Cannot bind web server socket %s:%u %d", addr_text, port, err);
    return ws_start_failed(fd, err);
  }
  sockaddr_in name{};
  socklen_t name_len = sizeof name;
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&name), &name_len) != 0) {
    const int err = errno;
    KX_syslog(KX_LOG_ERROR, "Cannot get web server socket name: err=%d", err);
    return ws_start_failed(fd, err);
  }
  ios_init(&g_listener, HandleTinyWebConnect, nullptr, nullptr);
  if (vx_listen(fd, kListenBacklog) != 0 || vx_set_nonblocking(fd, true) != VX_OK) {
    const int err = errno;
    KX_syslog(KX_LOG_ERROR, "Cannot listen on server socket: err=%d", err);
    return ws_start_failed(fd, err);
  }
  char shown[INET_ADDRSTRLEN] = "";
  (void)inet_ntop(AF_INET, &name.sin_addr, shown, sizeof shown);
  KX_syslog(KX_LOG_DEBUG, "Started Web server on %s:%u", shown, ntohs(name.sin_port));
  if (!ios_register(&g_listener, fd, IOS_TYPE_LISTEN)) {
    vx_close(fd);
    g_listener.fd = -1;
    return ws_start_failed(-1, EMFILE);  // beyond what the multiplexer can watch
  }
  g_port = ntohs(name.sin_port);
  g_local_count = 0;
  g_listener_paused = false;
  return 0;
}

void StopTinyWebServer() {
  if (g_listener.type != IOS_TYPE_NONE) ios_close(&g_listener);
  g_listener.fd = -1;
  // Local connections still open are ended here: their request buffers come
  // from the C library, which the module's unload sweep does not give back.
  for (int n = kMaxLocalConnections; g_local_count > 0 && n > 0; --n) {
    ws_close(g_local[g_local_count - 1]);
  }
  for (int i = 0; i < g_local_count; ++i) g_local[i] = nullptr;
  g_local_count = 0;
  g_listener_paused = false;
  while (g_pool != nullptr) {
    WebConnection* next = g_pool->pool_next;
    dynbuf_close(g_pool->request);
    KX_free(g_pool);
    --g_live;
    g_pool = next;
  }
}

unsigned web_server_port() { return g_listener.type != IOS_TYPE_NONE ? g_port : 0; }

int ws_accept(SocketRecord* listener) {
  sockaddr_in peer{};
  socklen_t len = sizeof peer;
  return vx_accept(listener->fd, reinterpret_cast<sockaddr*>(&peer), &len);
}

int HandleTinyWebConnect(SocketRecord* listener, int /*argument*/) {
  const std::uint32_t now = vx_tick_get();
  WebConnection* c = ws_alloc();
  if (c == nullptr) {
    // The pending connection stays readable; rest instead of spinning on it.
    pause_listener(now);
    return 0;
  }
  int fd = ws_accept(listener);
  if (fd < 0) {
    const int err = errno;
    KX_syslog(KX_LOG_ERROR, "server socket accept failed: err=%d", err);
    pool_push(c);
    // Would-block and aborted connections leave nothing pending; anything
    // else (out of descriptors or memory) would fail again at once.
    if (!vx_errno_would_block(err) && err != ECONNABORTED && err != EINTR) {
      if (err == EMFILE || err == ENFILE) {
        // The quietest connection gives its descriptor back for the next try.
        if (WebConnection* q = quietest(now)) ws_close(q);
      }
      pause_listener(now);
    }
    return 0;
  }
  if (debug_above(10)) KX_syslog(KX_LOG_DEBUG, "WS: New connection");
  // The module task must never wait on one client: no lingering close, no
  // blocking I/O.
  (void)vx_set_nonblocking(fd, true);
  if (g_local_count >= kMaxLocalConnections) {
    if (WebConnection* q = quietest(now)) {
      if (debug_above(10)) KX_syslog(KX_LOG_DEBUG, "WS: quietest connection closed for a new one");
      ws_close(q);
    }
  }
  if (g_local_count >= kMaxLocalConnections || !ios_register(&c->rec, fd, IOS_TYPE_WEB)) {
    vx_close(fd);
    pool_push(c);
    return 0;
  }
  // Answers leave at once instead of waiting for the client's delayed
  // acknowledgement of the previous segment.
  ios_nodelay(&c->rec, 1);
  c->last_active = now;
  local_add(c);
  arm_timer(now);
  return 0;
}

WebConnection* ws_alloc() {
  WebConnection* c = take_connection("web");
  if (c == nullptr) return nullptr;
  ios_init(&c->rec, ws_ios_ready, ws_ios_dummy_control, nullptr);
  return c;
}

// ===========================================================================
// Input
// ===========================================================================

int ws_ios_ready(SocketRecord* record, int /*argument*/) {
  auto* c = reinterpret_cast<WebConnection*>(record);
  // A read takes no more than the buffer has room for (one byte stays for the
  // terminator), so that a request too long for it is still seen and answered.
  const std::size_t room = WS_REQUEST_BUFFER_LIMIT - 1 - dynbuf_len(c->request);
  if (room == 0) {
    if (record->queue != nullptr) {
      // Full of requests that wait for the answer before them to drain: the
      // rest is read once they are answered.
      record->flags = static_cast<std::uint8_t>(record->flags | IOS_FLAG_HELD);
    } else {
      g_current = c;
      ws_bad_request(c);
    }
    return 0;
  }
  errno = 0;
  ssize_t n = dynbuf_recv(record->fd, c->request, room < WS_READ_SIZE ? room : WS_READ_SIZE, 1, 0);
  // Only the count: request bytes carry form values and the nonce.
  if (debug_above(10)) KX_syslog(KX_LOG_DEBUG, "ws_ios_recv: %zd", n);
  if (n < 0 && errno != 0 && socket_nonblock_err()) return 0;
  if (n > 0) c->last_active = vx_tick_get();
  (void)ws_receive(c, record, static_cast<long>(n));
  return 0;
}

void ws_ios_dummy_control(SocketRecord* record, int on) {
  auto* c = reinterpret_cast<WebConnection*>(record);
  if (on != 1 || c->handling || record->queue != nullptr) return;
  record->flags = static_cast<std::uint8_t>(record->flags & ~IOS_FLAG_HELD);
  c->last_active = vx_tick_get();
  if (record->type == IOS_TYPE_STREAM) record->type = IOS_TYPE_WEB;
  // A request that came in behind the answer just sent has waited for it.
  if (dynbuf_len(c->request) != 0) serve_buffered(c, false);
}

int ws_receive(WebConnection* connection, SocketRecord* /*record*/, long count) {
  WebConnection* c = connection;
  g_current = c;
  const std::size_t have = dynbuf_len(c->request);
  bool final = false;
  if (count <= 0) {
    if (have == 0) {
      ws_close(c);
      return 0;
    }
    if (count < 0) {
      if (debug_above(10)) KX_syslog(KX_LOG_DEBUG, "ws_ios_recv: drop %zu", have);
      ws_bad_request(c);
      return 0;
    }
    final = true;
  }
  serve_buffered(c, final);
  return 0;
}

// ===========================================================================
// Forwarding sessions
// ===========================================================================

WebConnection* web_server_tvx_connect(void* session) {
  WebConnection* c = take_connection("tvx");
  if (c == nullptr) return nullptr;
  ios_init(&c->rec, nullptr, nullptr, nullptr);
  c->session = session;
  return c;
}

int web_server_tvx_input(WebConnection* connection, const void* data, int length) {
  if (connection == nullptr || connection->pooled) return 0;
  g_current = connection;
  const auto* bytes = static_cast<const char*>(data);
  std::size_t n = length > 0 && data != nullptr ? static_cast<std::size_t>(length) : 0;
  if (n == 0) return ws_receive(connection, nullptr, 0);
  // Taken as far as the buffer has room, answering what is complete before
  // the rest: a request too long for the buffer is answered 400 there.
  while (n > 0 && !connection->pooled) {
    g_current = connection;
    const std::size_t room = WS_REQUEST_BUFFER_LIMIT - 1 - dynbuf_len(connection->request);
    if (room == 0) {
      ws_bad_request(connection);
      return 0;
    }
    const std::size_t take = n < room ? n : room;
    if (dynbuf_memcpy(connection->request, bytes, take, 1) == nullptr) {
      ws_close(connection);
      return 0;
    }
    bytes += take;
    n -= take;
    (void)ws_receive(connection, nullptr, static_cast<long>(take));
  }
  return 0;
}

void web_server_tvx_close(WebConnection* connection) {
  if (connection == nullptr || connection->pooled) return;
  if (connection->handling) {
    // Closed from inside its own answer: the answer goes nowhere from now
    // on, and the request's end puts the connection back.
    connection->session = nullptr;
    return;
  }
  dynbuf_cleanup(connection->request);
  pool_push(connection);
}

// ===========================================================================
// The current request
// ===========================================================================

WebConnection* web_server_current() { return g_current; }

void web_server_set_current(WebConnection* connection) { g_current = connection; }

CgiVariable* web_server_cgi_vars() { return g_vars; }

int web_server_forwarded() { return g_forwarded; }

const char* web_server_body() { return g_body; }

std::size_t web_server_body_length() { return g_body_len; }

int web_server_enable_save_p() {
  return (g_forwarded != 0 || get_iparam(PARAM_SAVE_OK) != 0) ? 1 : 0;
}

int block_no_nonce(const char* page) {
  const int post = g_current != nullptr ? g_current->post : 0;
  const bool referer = g_vars != nullptr && (g_vars->flags & CGI_HAS_REFERER) != 0;
  if (!post && !referer) return 0;
  return CGI_verify_nonce(g_vars, page, post) != 0 ? 1 : 0;
}

int ws_not_modified(const char* date, std::size_t length) {
  if (g_ims == nullptr || date == nullptr || g_ims_len != length ||
      std::memcmp(g_ims, date, length) != 0) {
    return 0;
  }
  (void)web_server_printf("Last-Modified: %.*s\r\n", static_cast<int>(length), date);
  web_server_header_done(304);
  return 1;
}

void ws_page_not_built(const char* page) {
  KX_syslog(KX_LOG_DEBUG, "%s: page not built yet", page != nullptr ? page : "?");
  // Every page of the menu has its own handler, so only an unknown key gets
  // here: the key itself is the title.
  const char* title = page != nullptr ? page : "?";
  // Inside a page the dispatcher opened this only counts.
  CGI_Header(CGI_PAGE_INFO | CGI_HDR_WATERMARK);
  web_server_send_chunk("<h5>", -1);
  (void)XML_escape_print(title);
  web_server_send_chunk("</h5>", -1);
  f_INFOLINE("This page is not available in this version of the Brevant yet.");
  CGI_Footer();
}

// ===========================================================================
// Route handlers
// ===========================================================================

int index_page(const char* rest, const char* /*user*/) { return fixed_page(rest, "index.html"); }

int cgi_tiny(const char* rest, const char* /*user*/) {
  cgi_tiny_main(g_vars, rest, g_current != nullptr ? g_current->post : 0);
  return WS_HANDLER_ANSWERED;
}

int cgi_menu(const char* /*rest*/, const char* /*user*/) {
  (void)cgi_add_var(&g_vars, g_name_arg0, g_value_menu, 0, nullptr, CGI_SRC_INTERNAL);
  cgi_menu_xmain(g_vars);
  return WS_HANDLER_ANSWERED;
}

int cgi_hqplug(const char* rest, const char* /*user*/) {
  if (g_vars == nullptr || block_no_nonce(rest)) return WS_HANDLER_REFUSED;
  cgi_hqplug_xmain(g_vars);
  return WS_HANDLER_ANSWERED;
}

int cgi_hqrelay(const char* rest, const char* /*user*/) {
  if (g_vars == nullptr || block_no_nonce(rest)) return WS_HANDLER_REFUSED;
  cgi_hqrelay_xmain(g_vars);
  return WS_HANDLER_ANSWERED;
}

int cgi_chat(const char* /*rest*/, const char* /*user*/) {
  // "back=hq" marks the central server's own chat window; a local requester
  // could send it too, so only a forwarded request may claim it.
  const char* back = CGI_var_getvalue("back", g_vars);
  const bool from_server = g_forwarded != 0 && back != nullptr && std::strcmp(back, "hq") == 0;
  if (!from_server && CGI_verify_nonce(g_vars, "chat", g_current != nullptr ? g_current->post : 0)) {
    return WS_HANDLER_REFUSED;
  }
  cgi_chat_xmain(g_vars);
  return WS_HANDLER_ANSWERED;
}

// ===========================================================================
// Test hooks
// ===========================================================================

int web_server_test_pool_count() {
  int n = 0;
  for (WebConnection* c = g_pool; c != nullptr; c = c->pool_next) ++n;
  return n;
}

int web_server_test_allocated() { return g_live; }

bool web_server_test_in_pool(const WebConnection* connection) {
  for (WebConnection* c = g_pool; c != nullptr; c = c->pool_next) {
    if (c == connection) return true;
  }
  return false;
}

int web_server_test_listener_fd() { return g_listener.type != IOS_TYPE_NONE ? g_listener.fd : -1; }

int web_server_test_local_count() { return g_local_count; }

void web_server_test_set_idle_timeout(unsigned milliseconds) {
  g_idle_ms = milliseconds != 0 ? milliseconds : kIdleMilliseconds;
}
