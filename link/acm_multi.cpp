// Multi-connect of the main link: the enumeration of servers, protocols and
// routes, the attempts that run side by side on the multiplexer (one more
// about every second, and at once when one fails), the proxies from the
// configuration and from discovery, the take-over by the winner, and the
// end of all attempts.
#include "link/acm_multi.h"

#include <cerrno>
#include <cstddef>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include "core/net/ios.h"
#include "core/net/ipv4_util.h"
#include "core/lib/kx_alloc.h"
#include "core/lib/kx_syslog.h"
#include "core/main_loop.h"
#include "core/status.h"
#include "core/net/write_queue.h"
#include "crypto/hq_acm_tls.h"
#include "crypto/hq_crypto.h"
#include "link/acm_connect.h"
#include "link/acm_handshake.h"
#include "link/acm_message.h"
#include "link/hq_conf.h"
#include "link/http_connect.h"
#include "link/proxy_auth.h"
#include "link/dns_fallback.h"
#include "link/test_hooks.h"
#include "link/wpad.h"
#include "platform/vx/vx.h"

int hq_connection_state = 0;
// win copies the texts in here by value, and mc_cleanup leaves them alone, so they stay valid
// after the attempt and the server and proxy tables are gone.
ActiveConnection active_conn{};

namespace {

constexpr std::uint32_t kStartPaceMicros = 1000000;
constexpr std::uint32_t kDiscoveryPaceMicros = 1500000;
// Travels in the same return value as the codes of hq_acm_receive_ready, which are passed on
// unchanged, so it must stay distinct from every code a failed step can return.
constexpr int kWon = 13;
// A step that returns this ends multi-connect as a whole; other failure codes end just the one
// attempt and start the next.
constexpr int kDisabled = 9;
// The protocol rows in the order they are tried for each address.
constexpr int kRowOrder[] = {ACM_PROTO_TLS, ACM_PROTO_TLS_HTTP, ACM_PROTO_PXP};
constexpr int kRowCount = 3;

struct McServer {
  // Points at name in this same entry, and attempts copy the pointer. The table may therefore be
  // freed only after the attempts are gone, and entries must not move while attempts exist.
  const char* looked_up;  // name, or none for a dotted address
  char name[HQ_NET_NAME_SIZE];
  in_addr address;
  int address_count;  // 0 or 1
};

struct McProxy {
  char host[HQ_NET_NAME_SIZE];
  char user[HQ_NET_NAME_SIZE];
  char password[HQ_NET_NAME_SIZE];
  // 0 when discovery gave no usable port; proxied_route then puts HQ_DEFAULT_PROXY_PORT in its
  // place.
  int port;
  in_addr address;
  int capabilities;
  // Combinations the enumeration has passed: bit 2 x server + 0 for TLS, + 1
  // for TLS over HTTP.
  unsigned passed;
};

// Two bits per server: server 0 uses 1 and 2, server 1 uses 4 and 8. Server 1 with TLS over HTTP
// gives 1 << (2 * 1 + 1) = 8. Any row but TLS maps to the odd bit, so ACM_PROTO_PXP must not get
// here; both callers leave it out.
unsigned combination_bit(int server, int base_row) {
  return 1u << (2 * server + (base_row == ACM_PROTO_TLS ? 0 : 1));
}

// One attempt: a link object followed by what multi-connect keeps of it.
struct McAttempt {
  // Must stay the first member: attempt_of turns a pointer to the link's socket record back into
  // the attempt with a plain cast.
  AcmLink link;
  McAttempt* next;
  McAttempt* prev;
  sockaddr_in destination;
  const char* looked_up;  // the server's looked-up name, or none
  int row;
  int server_port;
  // Owned by the attempt. Being non-null is what marks a reconnect, so even an empty authorization
  // value is stored as an allocated empty string.
  char* pending_auth;     // CONNECT to send once a reconnect completes
  int pending_step;
};
static_assert(offsetof(McAttempt, link) == 0);

// The list holds the running attempts. The route and the three indices are a cursor into the
// enumeration, with the server outermost, then address, protocol and route, so mc_conn_start_some
// can stop after one start and resume there at the next call.
struct McState {
  McAttempt* first;
  McAttempt* last;
  // While this is 1, the loss of the last attempt does not count as failure, because a proxy may
  // still arrive and start a new one.
  int discovering;
  McServer* servers;
  int configured_port;
  int server_count;
  McProxy* proxies;
  int proxy_count;
  int route;  // next proxy for the current combination; -1 direct
  int server_index;
  int protocol_index;
  int address_index;
};
McState g{};

McAttempt* attempt_of(SocketRecord* record) { return reinterpret_cast<McAttempt*>(record); }
McAttempt* attempt_of(NetHandle* link) {
  return attempt_of(hq_net_link_record(link));
}

// Compares pointers and never reads the attempt asked about. attempt_failed uses the answer to
// choose between unlinking and plain freeing.
bool listed(const McAttempt* a) {
  for (const McAttempt* p = g.first; p != nullptr; p = p->next) {
    if (p == a) return true;
  }
  return false;
}

// The destination as "a.b.c.d" in a static buffer (one use per line).
const char* dotted(const sockaddr_in& sin) {
  static char text[2][INET_ADDRSTRLEN];
  static int which = 0;
  // The two buffers alternate, so a result survives one further call and is overwritten by the one
  // after that.
  which ^= 1;
  std::snprintf(text[which], sizeof text[which], "%s", ntoa_(&sin.sin_addr));
  return text[which];
}

unsigned port_of(const sockaddr_in& sin) { return ntohs(sin.sin_port); }

// A non-blocking TCP connect registered as connecting. 1 under way, 0 the
// connect failed at once, -1 no socket.
int open_socket(McAttempt* a) {
  const int fd = vx_socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0) return -1;
  hq_net_set_socket_timeouts(fd);
  if (KX_fcntl(fd, F_SETFL, O_NONBLOCK) != 0) {
    vx_close(fd);
    return 0;
  }
  // A non-blocking connect normally reports that it is under way. Any other error means this
  // destination failed at once, and the result 0 lets the enumeration go straight on to the next
  // combination.
  if (vx_connect(fd, reinterpret_cast<const sockaddr*>(&a->destination), sizeof a->destination) !=
          0 &&
      socket_nonblock_err() == 0 && errno != EINPROGRESS) {
    vx_close(fd);
    return 0;
  }
  // Until registration succeeds the descriptor has no owner, so it is closed here. The result is
  // -1, not 0, because a shortage of this kind would hit the next combination too;
  // mc_conn_start_some stops on it.
  if (ios_register(&a->link.record, fd, IOS_TYPE_CONNECTING) == 0) {
    vx_close(fd);
    return -1;
  }
  return 1;
}

int mc_conn_start(McAttempt* a) {
  const int r = open_socket(a);
  if (r > 0) {
    KX_syslog(KX_LOG_DEBUG, "Trying %s %s %s:%u", a->looked_up != nullptr ? a->looked_up : "HQ",
              "via", dotted(a->destination), port_of(a->destination));
  } else if (r == 0) {
    KX_syslog(KX_LOG_DEBUG, "Failed %s at %s:%u",
              a->looked_up != nullptr ? a->looked_up : "HQ", dotted(a->destination),
              port_of(a->destination));
  }
  return r;
}

// Expects an attempt that is not in the list: either just unlinked by mc_conn_discard or never
// appended because its start failed. A listed one would leave dangling pointers behind.
void free_attempt(McAttempt* a) {
  if (a == nullptr) return;
  hq_tls_stop_handshake(&a->link.net.tls, 0);
  ios_close(&a->link.record);
  if (a->link.net.cipher != nullptr) hq_encr_context_free(a->link.net.cipher);
  if (a->pending_auth != nullptr) KX_free(a->pending_auth);
  KX_free(a);
}

void mc_conn_discard(McAttempt* a) {
  if (a->prev != nullptr) a->prev->next = a->next;
  if (a->next != nullptr) a->next->prev = a->prev;
  if (g.first == a) g.first = a->next;
  if (g.last == a) g.last = a->prev;
  a->next = a->prev = nullptr;
  free_attempt(a);
}

// A new attempt for one combination; none when memory runs out.
McAttempt* new_attempt(int row, const McServer& server, const McProxy* proxy, int port) {
  auto* a = static_cast<McAttempt*>(KX_calloc(1, sizeof(McAttempt)));
  if (a == nullptr) return nullptr;
  NetHandle* link = &a->link.net;
  link->cipher = hq_encr_context_new();
  if (link->cipher == nullptr) {
    KX_free(a);
    return nullptr;
  }
  ios_init(&a->link.record, acm_multi_ios_ready, nullptr, mc_connect_timeout);
  // No socket yet. Zero would be a valid descriptor, and free_attempt closes this record even when
  // open_socket never got as far as registering one.
  a->link.record.fd = -1;
  a->row = row;
  a->looked_up = server.looked_up;
  a->destination.sin_family = AF_INET;
  link->link_letter = 'M';
  link->modules = hq_net_main_handle()->modules;
  hq_acm_init_net_handle(link, 0);
  // Through a proxy the socket goes to the proxy while the link gets the server's name; a direct
  // attempt gives the link the dotted address it dials.
  if (proxy != nullptr) {
    a->destination.sin_addr = proxy->address;
    a->destination.sin_port = htons(static_cast<std::uint16_t>(port));
    // The server's port behind the proxy, not the port dialled. For TLS through a proxy on 8080,
    // destination holds 8080 and server_port 443; win publishes the two separately.
    a->server_port = row == ACM_PROTO_TLS_HTTP_PROXY ? 80 : 443;
    hq_acm_setup_net_handle(link, nullptr, server.name, g.configured_port, row, proxy->host, port,
                            proxy->user, proxy->password);
  } else {
    a->destination.sin_addr = server.address;
    a->destination.sin_port = htons(static_cast<std::uint16_t>(port));
    a->server_port = port;
    char name[INET_ADDRSTRLEN];
    std::snprintf(name, sizeof name, "%s", ntoa_(&server.address));
    hq_acm_setup_net_handle(link, nullptr, name, g.configured_port, row, nullptr, 0, nullptr,
                            nullptr);
  }
  link->protocol = row;
  link->server_count = 1;
  link->automatic = 1;
  link->link_type = HQ_LINK_ATTEMPT;
  return a;
}

void append(McAttempt* a) {
  a->prev = g.last;
  a->next = nullptr;
  if (g.last != nullptr) g.last->next = a;
  g.last = a;
  if (g.first == nullptr) g.first = a;
}

// Frees the tables but not the attempts, so these must be gone first, as in mc_cleanup.
void clear_state() {
  if (g.servers != nullptr) KX_free(g.servers);
  if (g.proxies != nullptr) KX_free(g.proxies);
  g = McState{};
  // -1 is the direct route. The zero left by the reset would make the enumeration begin with the
  // first proxy and skip the direct attempt.
  g.route = -1;
}

// The end of every attempt: the next one starts, and when none is left and
// no discovery runs, multi-connect has failed (1).
int attempt_failed(McAttempt* a, int connect_result) {
  if (listed(a)) {
    KX_syslog(KX_LOG_DEBUG, "Connect failed %s:%u (%d)", dotted(a->destination),
              port_of(a->destination), connect_result);
    // Read before the attempt is freed. If this attempt carried the pacing hook, its replacement
    // must take it over or the regular starts would end. If another attempt carries it, the
    // replacement gets none, since a second hook would double the pace.
    const bool held_chain = a->link.record.tick == mc_conn_start_more;
    // Unlinked first, so that the next start cannot count it as running.
    mc_conn_discard(a);
    mc_conn_start_some(1, held_chain ? 1 : 0);
  } else {
    free_attempt(a);
  }
  // The start above may have added an attempt, so an empty list here means that nothing could be
  // started.
  if (g.first != nullptr || g.discovering != 0) return 0;
  KX_syslog(KX_LOG_ERROR, "Cannot connect to Corrano");
  hq_connection_state = -1;
  hq_dns_query_start();
  return 1;
}

void copy_text(char* out, const char* text) {
  std::snprintf(out, HQ_NET_NAME_SIZE, "%.255s", text != nullptr ? text : "");
}

// The winner's socket, TLS session and link context become the main link's.
int win(McAttempt* a) {
  NetHandle* link = &a->link.net;
  SocketRecord* rec = &a->link.record;
  // Kept apart from the record, whose descriptor is cleared before the main link's record takes
  // over the socket.
  const int fd = rec->fd;
  sockaddr_storage local{};
  socklen_t length = sizeof local;
  const char* label =
      getsockname(fd, reinterpret_cast<sockaddr*>(&local), &length) == 0 &&
              local.ss_family == AF_INET
          ? "LAN"
          : "?";
  const bool via_proxy = a->row == ACM_PROTO_TLS_PROXY || a->row == ACM_PROTO_TLS_HTTP_PROXY;
  const char* server_name = hq_net_server_name(link, 0);

  hq_connection_state = 1;
  proxy_auth_accepted();
  // Everything is copied while the attempt and its link are intact; the later steps strip the
  // link, and mc_cleanup frees it.
  active_conn = ActiveConnection{};
  copy_text(active_conn.server, server_name);
  active_conn.address = a->destination;
  active_conn.protocol = a->row;
  copy_text(active_conn.proxy, link->proxy_host);
  active_conn.proxy_port = link->proxy_port;
  copy_text(active_conn.proxy_user, link->proxy_user);
  copy_text(active_conn.proxy_password, link->proxy_password);

  hq_acm_protocol = a->row;
  hq_acm_connected_via_proxy = via_proxy ? 1 : 0;
  copy_text(hq_acm_server_address, server_name);
  hq_acm_server_port = a->server_port;
  copy_text(hq_acm_proxy_address, via_proxy ? link->proxy_host : "");
  hq_acm_proxy_port = via_proxy ? link->proxy_port : 0;
  // The port really dialled: the proxy's port on a proxied route, otherwise equal to
  // hq_acm_server_port.
  hq_acm_connected_tcp_port = static_cast<int>(port_of(a->destination));
  KX_syslog(KX_LOG_DEBUG, "Conn: A=%d:%s:%d P=%d:%s:%d", a->row, hq_acm_server_address,
            hq_acm_server_port, hq_acm_connected_via_proxy, hq_acm_proxy_address,
            hq_acm_proxy_port);
  hq_dns_query_stop();

  const char* shown = a->looked_up != nullptr ? a->looked_up : "Corrano";
  KX_syslog(KX_LOG_INFO, "Connected to %s %s %s:%u via %s (%d)", shown,
            via_proxy ? "via proxy" : "", dotted(a->destination), port_of(a->destination), label,
            a->row);
  TrayIconSetStatus(STATUS_GREEN, STATUS_CONNECTED | STATUS_FORMAT_FLAG, shown);
  init_hq_status(dotted(a->destination), port_of(a->destination), label);

  // Take the descriptor and the write queue; the attempt keeps neither.
  KX_fcntl(fd, F_SETFL, 0);
  // Bytes queued but not yet written belong to the running TLS stream, so the queue must move
  // along with the socket. Both are detached before ios_close, which would otherwise end the
  // connection that has just won.
  WriteQueue* queue = rec->queue;
  rec->queue = nullptr;
  rec->fd = -1;
  ios_close(rec);

  NetHandle* main = hq_net_main_handle();
  SocketRecord* main_record = hq_net_static_main_link();
  // The copy below overwrites this pointer, so the main link's old cipher context has to be freed
  // first.
  if (main->cipher != nullptr) hq_encr_context_free(main->cipher);
  // Copies just the members before connected_callback; that one and those after it keep the main
  // link's own values. A new member of NetHandle therefore moves over or stays depending on which
  // side of it it is declared.
  std::memcpy(static_cast<void*>(main), link, offsetof(NetHandle, connected_callback));
  // Main now owns both contexts. Without these two lines mc_cleanup would release them a second
  // time through the attempt.
  link->cipher = nullptr;
  link->tls = nullptr;
  // The copied pointers still lead into the attempt's own name arrays, which are freed shortly;
  // they are set to the main link's copies.
  main->server_names[0] = main->server_name[0];
  main->server_names[1] = main->server_name[1];
  // The TLS context was set up for the attempt's link and is tied here to the main handle and its
  // cipher. This has to come before mc_cleanup frees that link.
  main->tls = hq_tls_fixup_context(main->tls, main, main->cipher);
  main->link_type = HQ_LINK_MAIN;
  main->link_letter = 'A';
  // At this point neither record owns the descriptor or the queue, so the failure branch releases
  // both by hand.
  if (ios_register(main_record, fd, IOS_TYPE_STREAM) == 0) {
    vx_close(fd);
    flush_write_queue(&queue);
    mc_cleanup();
    return 1;
  }
  main_record->queue = queue;
  main_record->flags = static_cast<std::uint8_t>(main_record->flags | IOS_FLAG_EXEMPT);
  ios_nodelay(main_record, 1);
  // Frees the winner's emptied shell together with the losing attempts, so the caller must not
  // touch the attempt or its record after win returns.
  mc_cleanup();
  return 0;
}

// The first message of an attempt, then its receive steps; 13 once init is out.
int hq_acm_multi_receive_ready(NetHandle* link) {
  // The first event after the TCP connect finds the link idle and sends instead of reading. The
  // state changes before the send, so that later events go to the receive step.
  if (link->state == ACM_STATE_IDLE) {
    link->state = ACM_STATE_CONNECTING;
    McAttempt* a = attempt_of(link);
    // A proxied attempt first asks the proxy for a tunnel; the protocol's own first message is not
    // sent from here.
    if (a->row == ACM_PROTO_TLS_PROXY || a->row == ACM_PROTO_TLS_HTTP_PROXY) {
      return send_wpx_connect(link, nullptr, WPX_STEP_PLAIN);
    }
    const AcmProtocol& p = acm_protocols[a->row];
    return p.first_message != nullptr ? p.first_message(link) : 1;
  }
  const int r = hq_acm_receive_ready(link);
  if (r != 0) return r;
  // A zero result alone means more input is needed. Only the init-sent state turns it into a win.
  if (link->state == ACM_STATE_INIT_SENT) {
    log_using_protocol(link);
    return kWon;
  }
  return 0;
}

}  // namespace

// ---------------------------------------------------------------------------
// Start and enumeration
// ---------------------------------------------------------------------------

int hq_net_multi_connect() {
  hq_connection_state = 0;
  // Ends any earlier run, so a restart cannot leave old attempts running, and sets the enumeration
  // back to its beginning.
  mc_cleanup();
  g.servers = static_cast<McServer*>(KX_calloc(MC_MAX_SERVERS, sizeof(McServer)));
  g.proxies = static_cast<McProxy*>(KX_calloc(MC_MAX_PROXIES, sizeof(McProxy)));
  if (g.servers == nullptr || g.proxies == nullptr) {
    clear_state();
    return 1;
  }
  g.configured_port = HQ_DEFAULT_SERVER_PORT;

  NetHandle* main = hq_net_main_handle();
  char names[2][256] = {};
  int protocol = 0;
  int r = hq_conf_get_server_address(main, names, &g.configured_port, &protocol);
  if (r != 0) {
    clear_state();
    return r;
  }
  bool named = false;
  for (int i = 0; i < 2; ++i) {
    if (names[i][0] == '\0') continue;
    named = true;
    // The slot follows the number of resolved servers, not i. If the first name does not resolve,
    // its slot is wiped and the second name takes it, so the table has no gaps.
    McServer& s = g.servers[g.server_count];
    copy_text(s.name, names[i]);
    const char* looked_up = nullptr;
    if (resolve_address(s.name, &looked_up, &s.address, 10,
                        hq_net_try_fallback_dns != 0 ? i + 1 : 0) != 0) {
      // The looked-up name points into the entry (or the fallback answer).
      s.looked_up = looked_up != nullptr ? s.name : nullptr;
      s.address_count = 1;
      ++g.server_count;
    } else {
      KX_syslog(KX_LOG_WARN, "Unknown Corrano server: %s", s.name);
      s = McServer{};
    }
  }
  // Set only when names were configured but none resolved; with no name at all it stays 0 and the
  // caller gets HQ_RESULT_NO_SERVER instead.
  hq_acm_server_unknown = named && g.server_count == 0 ? 1 : 0;
  if (g.server_count == 0) {
    clear_state();
    if (named) {
      hq_dns_query_start();
      return 4;
    }
    return HQ_RESULT_NO_SERVER;
  }

  McProxy& configured = g.proxies[0];
  configured.port = HQ_DEFAULT_PROXY_PORT;
  r = hq_conf_get_proxy_config(main, configured.host, &configured.port, configured.user,
                               configured.password);
  if (r != 0) {
    clear_state();
    return r;
  }
  // '-': no proxy and no discovery; '+': only the configured proxy; else the
  // configured proxy (when one is set) and discovery (which starts only for a
  // URL).
  const bool discover = hq_conf_proxy_mark() == 0;
  if (configured.host[0] != '\0') {
    configured.capabilities = MC_PROXY_CAN_TLS | MC_PROXY_CAN_TLS_HTTP;
    if (resolve_address(configured.host, nullptr, &configured.address, 1, 0) != 0) {
      g.proxy_count = 1;
    }
  }
  if (g.proxy_count == 0) configured = McProxy{};
  if (discover) g.discovering = find_web_proxies(mc_add_proxy_callback) != 0 ? 1 : 0;
  if (g.first != nullptr) {
    hq_driver_fast_tick(kDiscoveryPaceMicros);
    return 0;
  }
  // Having started nothing is no failure while discovery runs: mc_add_proxy_callback starts an
  // attempt itself when a proxy arrives and the list is empty.
  if (mc_conn_start_some(1, 1) == 1 || g.discovering != 0) return 0;
  clear_state();
  hq_dns_query_start();
  return 4;
}

namespace {

// The attempt of one combination: 1 started, 0 failed at once (the next
// combination follows), -1 no memory or no socket.
int start_combination(int row, const McServer& server, const McProxy* proxy, int port) {
  McAttempt* a = new_attempt(row, server, proxy, port);
  if (a == nullptr) return -1;
  const int r = mc_conn_start(a);
  // The attempt joins the list only once its connect is under way, so a failed start is freed
  // without unlinking and attempt_failed never sees it.
  if (r <= 0) {
    free_attempt(a);
    return r;
  }
  append(a);
  return 1;
}

// Whether a proxy may carry the row to the server's address: the proxied
// row and its port.
bool proxied_route(int base_row, int address_index, const McProxy& proxy, int* row, int* port) {
  const int bit = base_row == ACM_PROTO_TLS ? MC_PROXY_CAN_TLS : MC_PROXY_CAN_TLS_HTTP;
  // A refusal leaves row and port untouched; callers must not use them then.
  if (base_row == ACM_PROTO_PXP || address_index >= 2 || (proxy.capabilities & bit) == 0) {
    return false;
  }
  *row = base_row == ACM_PROTO_TLS ? ACM_PROTO_TLS_PROXY : ACM_PROTO_TLS_HTTP_PROXY;
  *port = proxy.port > 0 ? proxy.port : HQ_DEFAULT_PROXY_PORT;
  return true;
}

// The next combination that a proxy from discovery joined too late for: the
// enumeration had passed its row when the proxy was added. Same results as
// start_combination, 0 also when none is left.
int start_late_combination() {
  // Goes through the combinations in the same server and protocol order as the main enumeration,
  // but only on proxied routes. The passed bits hold the progress, so each call may scan from the
  // beginning.
  for (int s = 0; s < g.server_count; ++s) {
    const McServer& server = g.servers[s];
    for (int k = 0; k < 2; ++k) {
      const int base_row = kRowOrder[k];
      for (int p = 0; p < g.proxy_count; ++p) {
        McProxy& proxy = g.proxies[p];
        const unsigned bit = combination_bit(s, base_row);
        if ((proxy.passed & bit) != 0) continue;
        // Marked before the checks and the start, so a proxy that cannot carry the row, or whose
        // connect fails, is not picked again and the scan comes to an end.
        proxy.passed |= bit;
        int row = 0;
        int port = 0;
        if (server.address_count == 0 || !proxied_route(base_row, 0, proxy, &row, &port)) continue;
        const int r = start_combination(row, server, &proxy, port);
        if (r != 0) return r;
      }
    }
  }
  return 0;
}

}  // namespace

int mc_conn_start_some(int n, int chain) {
  // The tables are gone after mc_cleanup or a failed setup; there is nothing to enumerate then.
  if (g.servers == nullptr) return 0;
  int started = 0;
  auto started_one = [&]() {
    if (++started < n) return false;
    hq_driver_fast_tick(kStartPaceMicros);
    // append has just made the new attempt the last one, so the hook lands on the newest start.
    // Its tick then starts the one after it.
    if (chain != 0) g.last->link.record.tick = mc_conn_start_more;
    return true;
  };
  // With one server and one proxy that can do both, the order is: TLS direct on 443, TLS by proxy,
  // TLS over HTTP direct on 80, the same by proxy, then ACM_PROTO_PXP direct on the configured
  // port. That makes five attempts, one for each successful call with n = 1.
  while (g.server_index < g.server_count) {
    const McServer& s = g.servers[g.server_index];
    if (g.address_index >= s.address_count) {
      ++g.server_index;
      g.address_index = 0;
      g.protocol_index = 0;
      g.route = -1;
      continue;
    }
    if (g.protocol_index >= kRowCount) {
      ++g.address_index;
      g.protocol_index = 0;
      g.route = -1;
      continue;
    }
    const int base_row = kRowOrder[g.protocol_index];
    const int route = g.route;
    // Proxies are counted afresh on each pass, so one that discovery adds while this row is still
    // current is used in its normal turn.
    if (route >= g.proxy_count || (route >= 0 && base_row == ACM_PROTO_PXP)) {
      ++g.protocol_index;
      g.route = -1;
      continue;
    }
    // Advanced before anything can fail or be skipped, so each way out of this round, including a
    // return, resumes at the next route.
    ++g.route;

    int row = base_row;
    int port = 0;
    McProxy* proxy = nullptr;
    if (route < 0) {
      port = base_row == ACM_PROTO_TLS ? 443 : base_row == ACM_PROTO_TLS_HTTP ? 80 : g.configured_port;
      if (port <= 0) continue;
    } else {
      proxy = &g.proxies[route];
      // Set even if the proxy turns out unable to carry the row; the late pass then leaves this
      // combination alone.
      proxy->passed |= combination_bit(g.server_index, base_row);
      if (!proxied_route(base_row, g.address_index, *proxy, &row, &port)) continue;
    }
    const int r = start_combination(row, s, proxy, port);
    if (r < 0) {
      hq_driver_fast_tick(kStartPaceMicros);
      return -1;
    }
    if (r > 0 && started_one()) return 1;
  }
  // Every combination has been passed; proxies that discovery added too late
  // for theirs get them now, before multi-connect can count as failed.
  for (;;) {
    const int r = start_late_combination();
    if (r < 0) {
      hq_driver_fast_tick(kStartPaceMicros);
      return -1;
    }
    if (r == 0) break;
    if (started_one()) return 1;
  }
  return 0;
}

int mc_conn_start_more(SocketRecord* record) {
  // After a start the new attempt carries the hook, and with nothing left there is no more to
  // pace, so this record drops it. On -1 it keeps the hook and tries again at its next tick.
  if (mc_conn_start_some(1, 1) != -1) record->tick = mc_connect_timeout;
  return 0;
}

// Does nothing; it is the tick of attempts that do not carry the pacing hook.
int mc_connect_timeout(SocketRecord* /*record*/) { return 0; }

// ---------------------------------------------------------------------------
// Attempt progress
// ---------------------------------------------------------------------------

int acm_multi_ios_ready(SocketRecord* record, int connect_result) {
  McAttempt* a = attempt_of(record);
  NetHandle* link = &a->link.net;
  if (record->type == IOS_TYPE_CONNECTING) {
    if (connect_result != 0) return attempt_failed(a, connect_result);
    KX_syslog(KX_LOG_DEBUG, "Connected to %s:%u (%d)", dotted(a->destination),
              port_of(a->destination), a->row);
    record->type = IOS_TYPE_STREAM;
    record->flags = static_cast<std::uint8_t>(record->flags | IOS_FLAG_EXEMPT);
    ios_nodelay(record, 1);
    // The link has left the idle state before the 407, so the first-message branch would not run
    // again. The CONNECT is sent from here and the answer is awaited with the next event.
    if (a->pending_auth != nullptr) {
      // A reconnect to the proxy: the CONNECT that the 407 asked for.
      const int r = send_wpx_connect(link, a->pending_auth, a->pending_step);
      KX_free(a->pending_auth);
      a->pending_auth = nullptr;
      return r != 0 ? attempt_failed(a, r) : 0;
    }
  }
  const int r = hq_acm_multi_receive_ready(link);
  if (r == 0) return 0;
  // The cleanup frees this attempt too, so nothing of it may be read afterwards.
  if (r == kDisabled) {
    mc_cleanup();
    return 1;
  }
  if (r == kWon) return win(a);
  return attempt_failed(a, connect_result);
}

int hq_net_multi_reconnect(NetHandle* attempt, const char* authorization, int step) {
  McAttempt* a = attempt_of(attempt);
  // The old socket goes first because open_socket registers the new one in the same record. The
  // attempt keeps its place in the list, so the reconnect does not advance the enumeration.
  ios_close(&a->link.record);
  if (a->pending_auth != nullptr) KX_free(a->pending_auth);
  a->pending_auth = KX_strdup(authorization != nullptr ? authorization : "");
  a->pending_step = step;
  if (a->pending_auth == nullptr || open_socket(a) <= 0) {
    KX_syslog(KX_LOG_DEBUG, "Failed reconnect to %s:%u", dotted(a->destination),
              port_of(a->destination));
    return 1;
  }
  // Bytes left from the closed connection must not be parsed as the start of the proxy's next
  // answer.
  attempt->rx_count = 0;
  return 0;
}

// Does not unlink or free the attempt, because the code that called for the disconnect is still
// working on its link. The failure it then returns reaches attempt_failed, which drops the
// attempt.
void mc_attempt_disconnect(NetHandle* attempt) {
  McAttempt* a = attempt_of(attempt);
  hq_tls_stop_handshake(&attempt->tls, 0);
  flush_write_queue(&a->link.record.queue);
  ios_close(&a->link.record);
}

// ---------------------------------------------------------------------------
// Proxies from discovery, and the end
// ---------------------------------------------------------------------------

int mc_add_proxy_callback(char* text, int port, int capabilities) {
  // Stops a discovery that reports after multi-connect has been cleaned up, when there is no table
  // to add to.
  if (g.discovering == 0 || g.proxies == nullptr) return 1;
  if (text == nullptr) {
    g.discovering = 0;
    return g.first != nullptr ? 0 : -1;
  }
  if (g.proxy_count >= MC_MAX_PROXIES) return 1;
  char* colon = std::strchr(text, ':');
  if (colon != nullptr) {
    *colon = '\0';
    long p = 0;
    // Stops at the first non-digit and as soon as the value exceeds 65535, so a long number cannot
    // overflow. "8080" gives 8080; "70000" ends the loop at 70000 and becomes 0, as does an empty
    // port.
    for (const char* c = colon + 1; *c >= '0' && *c <= '9' && p <= 65535; ++c) p = p * 10 + (*c - '0');
    port = p >= 1 && p <= 65535 ? static_cast<int>(p) : 0;
  }
  in_addr address{};
  if (resolve_address(text, nullptr, &address, 1, 0) == 0) {
    KX_syslog(KX_LOG_DEBUG, "Could not resolve proxy: %s:%u", text, static_cast<unsigned>(port));
    return 0;
  }
  // Duplicates are recognised by resolved address and port, so two names for the same proxy share
  // one entry and are not dialled twice.
  for (int i = 0; i < g.proxy_count; ++i) {
    McProxy& p = g.proxies[i];
    if (p.address.s_addr == address.s_addr && p.port == port) {
      // Discovered proxies never carry the configured account.
      p.capabilities |= capabilities;
      p.user[0] = '\0';
      p.password[0] = '\0';
      return 0;
    }
  }
  KX_syslog(KX_LOG_DEBUG, "Add proxy: %s:%u", text, static_cast<unsigned>(port));
  McProxy& p = g.proxies[g.proxy_count++];
  p = McProxy{};
  copy_text(p.host, text);
  p.port = port;
  p.address = address;
  p.capabilities = capabilities;
  // With attempts running, the pacing or a failure will reach the new proxy. With none left
  // nothing would trigger a start, so it is made here, with the pacing hook.
  if (g.first == nullptr) mc_conn_start_some(1, 1);
  return g.proxy_count >= MC_MAX_PROXIES ? 1 : 0;
}

void mc_cleanup() {
  while (g.first != nullptr) mc_conn_discard(g.first);
  // Comes after the attempts are dropped, since they hold pointers into the server table freed
  // here.
  clear_state();
}

int mc_test_attempt_count() {
  int n = 0;
  for (const McAttempt* a = g.first; a != nullptr; a = a->next) ++n;
  return n;
}

int mc_test_proxy_count() { return g.proxy_count; }
