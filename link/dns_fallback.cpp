// DNS fallback: the query link, the request and reply, the kept answer and
// its lookup. Names are normalised the same way in the query and in the
// lookup (lower case; only letters, digits, '-' and '.'), so that a Server
// setting written with capitals still finds its answer.
#include "link/dns_fallback.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "core/net/ios.h"
#include "core/lib/kx_alloc.h"
#include "core/lib/kx_syslog.h"
#include "link/acm_connect.h"
#include "link/acm_message.h"
#include "link/acm_module.h"
#include "link/hq_conf.h"
#include "link/hq_net.h"

// Asks a DNS service over HTTP for the addresses of the configured server names and answers
// lookups from the reply. hq_dns_query_start sets up a link of its own and dials; send_dns_query
// writes the request, receive_dns_response gathers the reply over as many calls as it takes, and
// hq_dns_query_callback keeps a copy of the body for hq_dns_lookup. There is one query link and
// one kept answer at a time, and a failed query leaves the earlier answer in place. This flag
// flips at each start, even when no query follows.
int hq_net_try_fallback_dns = 0;

namespace {

// Heap copy owned here and ended by a NUL; hq_dns_reset_cache frees it.
char* g_answer = nullptr;
std::uint32_t g_answer_time = 0;
// Stays set after the query has finished; the memory goes at hq_dns_query_stop, which the next
// real start calls first.
AcmLink* g_query = nullptr;
// Writable, because each query replaces the last character.
char g_service[16] = BRV_DNS_SERVICE_ADDRESS;
char g_request[HQ_DNS_REQUEST_MAX + 1];
// Set while the query link dials: the multiplexer serves other sockets then,
// and a start or stop from one of their callbacks must not free the link
// under the dial.
bool g_dialling = false;

// Knows lower case only, so callers pass the character through lower first; a capital would be
// dropped.
bool name_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.';
}
char lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

// The name as the query writes it.
void normalise(const char* name, char* out, int size) {
  // Other characters are left out, not replaced: "My_Host.Example" becomes "myhost.example". A
  // long name is cut to size - 1 characters.
  int n = 0;
  for (; *name != '\0' && n < size - 1; ++name) {
    const char c = lower(*name);
    if (name_char(c)) out[n++] = c;
  }
  out[n] = '\0';
}

// The end is the place kept for the final NUL; put stops there silently, so text that is too long
// is cut but can still be terminated.
struct Writer {
  char* pos;
  char* end;
};
void put(Writer* w, const char* text) {
  while (*text != '\0' && w->pos < w->end) *w->pos++ = *text++;
}

}  // namespace

// ---------------------------------------------------------------------------
// Answer
// ---------------------------------------------------------------------------
void hq_dns_reset_cache() {
  KX_free(g_answer);
  g_answer = nullptr;
  g_answer_time = 0;
}

void hq_dns_query_callback(const char* body, int length) {
  // The old answer goes first, so a null body, a negative length or a failed allocation leaves no
  // answer at all.
  hq_dns_reset_cache();
  if (body == nullptr || length < 0) return;
  char* copy = static_cast<char*>(KX_malloc(static_cast<std::size_t>(length) + 1));
  if (copy == nullptr) return;
  std::memcpy(copy, body, static_cast<std::size_t>(length));
  copy[length] = '\0';
  g_answer = copy;
  g_answer_time = hq_conf_get_ap_date_time();
  KX_syslog(KX_LOG_DEBUG, "Got DNS response (%d)", length);
}

int hq_dns_lookup(const char* name, char* out, int size, int* wildcard) {
  if (out != nullptr && size > 0) out[0] = '\0';
  if (g_answer == nullptr || g_answer[0] == '\0') return -1;
  if (wildcard != nullptr) *wildcard = 0;
  if (out == nullptr || size <= 0 || name == nullptr) return 0;
  char wanted[HQ_NET_NAME_SIZE];
  normalise(name, wanted, sizeof wanted);

  for (const char* line = g_answer; *line != '\0';) {
    if (line[0] == '?') {
      const char* p = line + 1;
      const char* w = wanted;
      while (*w != '\0' && *p != '\0' && *p != '\n' && lower(*p) == *w) {
        ++p;
        ++w;
      }
      // The '=' must follow directly, so "hq" does not match a line for "hq2".
      if (*w == '\0' && *p == '=') {
        ++p;
        if (*p == '*') {
          if (wildcard != nullptr) *wildcard = 1;
          ++p;
        }
        int n = 0;
        while (n < size - 1 && name_char(lower(*p))) out[n++] = lower(*p++);
        // The value ends at the first character that cannot be in a name, such as a line end. The
        // first matching line decides, and an empty value returns 0 like an unknown name.
        out[n] = '\0';
        return n;
      }
    }
    const char* next = std::strchr(line, '\n');
    if (next == nullptr) break;
    line = next + 1;
  }
  return 0;
}

// ---------------------------------------------------------------------------
// Query link
// ---------------------------------------------------------------------------
void hq_dns_inform_state(NetHandle* /*link*/, int /*state*/, int /*argument*/) {}

NetHandle* hq_dns_query_link() { return g_query != nullptr ? &g_query->net : nullptr; }

void hq_dns_query_stop() {
  if (g_query == nullptr || g_dialling) return;
  // The disconnect must come before the free, since the link and its record lie inside the freed
  // block.
  if (g_query->record.type != IOS_TYPE_NONE) hq_net_disconnect(&g_query->net);
  KX_free(g_query);
  g_query = nullptr;
}

void hq_dns_query_start() {
  hq_net_try_fallback_dns = hq_net_try_fallback_dns != 0 ? 0 : 1;
  // A kept answer younger than HQ_DNS_ANSWER_SECONDS saves the query.
  if (g_answer != nullptr &&
      hq_conf_get_ap_date_time() - g_answer_time < HQ_DNS_ANSWER_SECONDS) {
    return;
  }
  if (g_dialling) return;  // the query under way goes on
  hq_dns_query_stop();
  auto* query = static_cast<AcmLink*>(KX_calloc(1, sizeof(AcmLink)));
  if (query == nullptr) return;
  g_query = query;
  NetHandle* link = &query->net;
  ios_init(&query->record, acm_ios_ready, acm_ios_control, nullptr);
  // send_dns_query takes the serial from slot 0 of this table.
  link->modules = acm_module_table;
  hq_acm_init_net_handle(link, 1);
  link->state_callback = hq_dns_inform_state;
  link->link_type = HQ_LINK_DNS;
  link->link_letter = 'N';
  const NetHandle* main = hq_net_main_handle();
  std::memcpy(link->server_name, main->server_name, sizeof link->server_name);
  g_dialling = true;
  hq_acm_start_dns_query(link);
  g_dialling = false;
}

int hq_acm_start_dns_query(NetHandle* link) {
  link->configured_protocol = 0;
  link->port = HQ_DEFAULT_SERVER_PORT;
  link->proxy_host[0] = '\0';
  link->proxy_user[0] = '\0';
  link->proxy_password[0] = '\0';
  link->proxy_port = HQ_DEFAULT_PROXY_PORT;

  int protocol = 0;
  // The first server name is required, even if a second one is set; the protocol read here is not
  // used.
  if (hq_conf_get_server_address(link, link->server_name, &link->port, &protocol) != 0 ||
      link->server_name[0][0] == '\0') {
    return HQ_RESULT_NO_SERVER;
  }
  if (hq_conf_get_proxy_config(link, link->proxy_host, &link->proxy_port, link->proxy_user,
                               link->proxy_password) != 0) {
    return HQ_RESULT_NO_SERVER;
  }
  link->fallback_count = 0;
  // The direct way comes first; the proxy is added only with both a host and a port.
  link->fallback[link->fallback_count++] = ACM_PROTO_DNS;
  if (link->proxy_host[0] != '\0' && link->proxy_port > 0) {
    link->fallback[link->fallback_count++] = ACM_PROTO_DNS_PROXY;
  }

  // One of ten addresses, by the uptime's last digit.
  const std::size_t last = std::strlen(g_service) - 1;
  // An uptime of 1234 puts '4' at the end of the address.
  g_service[last] = static_cast<char>('0' + hq_conf_get_ap_uptime() % 10);
  // The link dials the service, not the configured servers; their names travel only inside the
  // request.
  link->server_names[0] = g_service;
  link->server_names[1] = nullptr;
  link->server_count = 1;
  link->host_unknown[0] = 0;

  link->state = ACM_STATE_CONNECTING;
  link->automatic = 0;
  link->protocol = ACM_PROTO_DNS;
  link->rounds = 0;
  link->server_index = 0;
  return hq_acm_connected(link, net_proto_connect(link));
}

// Names "HQ1.example" and "HQ2.example" give "?q=hq1.example+hq2.example"; an empty name is
// skipped without leaving a stray '+'. The size must be at least 1, and the returned length does
// not count the NUL.
int hq_dns_build_query(const char* const names[2], const char* service, const char* serial,
                       char* out, int size) {
  Writer w{out, out + size - 1};
  put(&w, "GET /dns/cgi/q?q");
  int written = 0;
  for (int i = 0; i < 2; ++i) {
    if (names[i] == nullptr || names[i][0] == '\0') continue;
    put(&w, written++ == 0 ? "=" : "+");
    char name[HQ_NET_NAME_SIZE];
    normalise(names[i], name, sizeof name);
    put(&w, name);
  }
  put(&w, " HTTP/1.1\r\nHost: ");
  put(&w, service);
  put(&w, "\r\nConnection: close\r\nX-Serial: ");
  put(&w, serial != nullptr ? serial : "");
  put(&w, "\r\n\r\n");
  *w.pos = '\0';
  return static_cast<int>(w.pos - out);
}

int send_dns_query(NetHandle* link) {
  const char* names[2] = {link->server_name[0], link->server_name[1]};
  const char* serial = link->modules != nullptr ? link->modules[0].name : nullptr;
  const int n = hq_dns_build_query(names, link->server_names[0] != nullptr ? link->server_names[0] : "",
                                   serial, g_request, sizeof g_request);
  link->protocol = ACM_PROTO_DNS;
  // Count and phase go back to 0 so that the reply is read from its head.
  link->rx_count = 0;
  link->rx_phase = 0;
  return raw_transmit(link, g_request, n);
}

// The phase is 0 before the first read, 1 within the head and 2 within the body. The result is 0
// in every case; success shows only in the kept answer.
int receive_dns_response(NetHandle* link) {
  std::uint8_t* area = link->rx_buffer;
  if (link->rx_phase == 0) {
    link->rx_count = 0;
    link->rx_phase = 1;
  }
  bool closed = false;
  bool keep = false;
  while (true) {
    const int searched = link->rx_count;
    int size = HQ_NET_RX_BUFFER - link->rx_count;
    // A body that fills the buffer ends the reading and is kept, cut at that length.
    if (size <= 0) break;
    const int rc = hq_net_receive_nb(link, area + link->rx_count, &size);
    // Count and phase stay in the link, so the next call goes on where this one stopped.
    if (rc == 16) return 0;  // wait for more
    if (rc != 0) {
      // A body broken off by a read error is dropped, since its last line may be incomplete.
      if (link->rx_phase == 2) {
        keep = false;
        goto end;
      }
      break;
    }
    // The peer's close marks the end of the body; no length field of the head is looked at.
    if (size == 0) {
      closed = true;
      break;
    }
    link->rx_count += size;
    if (link->rx_phase == 1) {
      // The search steps back three bytes because the blank line may be split between reads: with
      // 100 bytes searched it resumes at 97.
      const std::uint8_t* head_end = nullptr;
      // Bytes before searched were looked at by an earlier read.
      for (int i = searched > 3 ? searched - 3 : 0; i + 3 < link->rx_count; ++i) {
        if (std::memcmp(area + i, "\r\n\r\n", 4) == 0) {
          head_end = area + i + 4;
          break;
        }
      }
      if (head_end == nullptr) {
        if (link->rx_count >= HQ_NET_RX_BUFFER) goto end;  // head too long
        continue;
      }
      // "HTTP/", the version, blanks, status 200.
      const char* p = reinterpret_cast<const char*>(area);
      if (std::strncmp(p, "HTTP/", 5) != 0) goto end;
      int i = 5;
      while (i < link->rx_count && area[i] != ' ') ++i;
      while (i < link->rx_count && area[i] == ' ') ++i;
      int status = 0;
      // The limit of 1000 keeps a long run of digits from overflowing the status.
      while (i < link->rx_count && area[i] >= '0' && area[i] <= '9' && status < 1000) {
        status = status * 10 + (area[i++] - '0');
      }
      if (status != 200) goto end;
      const int body = link->rx_count - static_cast<int>(head_end - area);
      // Body bytes that came with the head move to the front: of 300 bytes with a head of 180, 120
      // stay. The ranges may overlap, hence memmove.
      std::memmove(area, head_end, static_cast<std::size_t>(body));
      link->rx_count = body;
      link->rx_phase = 2;
    }
  }
  // The area is full, the peer closed, or a head-phase read failed.
  keep = link->rx_phase == 2 && link->rx_count > 0 &&
         (closed || link->rx_count >= HQ_NET_RX_BUFFER);
end:
  // The body is copied here, before the count is cleared and the link is closed.
  if (keep) hq_dns_query_callback(reinterpret_cast<const char*>(area), link->rx_count);
  link->rx_count = 0;
  link->rx_phase = 0;
  hq_net_disconnect(link);
  return 0;
}
