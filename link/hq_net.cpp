// The network layer of the server link: link preparation, name resolution,
// the non-blocking connect that keeps the other sockets served while it
// waits, the link socket's reads and writes, and the multiplexer callbacks of
// a link record (connect completion, receive step, write back-pressure).
#include "link/hq_net.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>

#include "core/net/ios.h"
#include "core/net/ipv4_util.h"
#include "core/lib/kx_alloc.h"
#include "core/lib/kx_syslog.h"
#include "core/store/params.h"
#include "core/status.h"
#include "core/net/write_queue.h"
#include "crypto/hq_acm_tls.h"
#include "crypto/hq_crypto.h"
#include "link/acm_connect.h"
#include "link/acm_message.h"
#include "link/acm_module.h"
#include "link/link.h"
#include "link/test_hooks.h"
#include "platform/vx/vx.h"

// Holds the socket record and the link context together. Functions here turn one into the other by
// address, so a NetHandle passed to them must be part of an AcmLink.
AcmLink hq_acm_main_link{};
SocketRecord* acm_socket = nullptr;
unsigned hq_acm_setting_ping_timeout = 0;

namespace {

constexpr std::uint32_t kBacklogClass = IOS_CLASS_SERVER_LINK;
// 40 polls of 250000 microseconds each give a connect about 10 seconds when no other socket is
// busy. Polls that return early for other traffic use up the count sooner.
constexpr int kConnectPolls = 40;
constexpr long kConnectPollMicros = 250000;
constexpr int kReceiveTimeout = 60;
constexpr int kSendTimeout = 90;
constexpr unsigned kMaxPingTimeout = 65535;

LinkTestTransmit g_test_transmit = nullptr;
LinkTestReceive g_test_receive = nullptr;
HqNetTestResolver g_test_resolver = nullptr;
// The error of the last asynchronous connect, for the failure line.
int g_connect_error = 0;
// One 80-byte buffer per fallback slot for the fallback-DNS value.
char g_fallback_value[2][80];

char letter_of(std::uint8_t type) {
  switch (type) {
    case HQ_LINK_MAIN: return 'A';
    case HQ_LINK_SECONDARY: return 'S';
    case HQ_LINK_TUNNEL: return 'D';
    default: return '?';
  }
}

// Compares the whole type byte, while the tunnel and backlog checks further down test bits with a
// mask.
bool is_main(const NetHandle* link) { return link->link_type == HQ_LINK_MAIN; }

// The record in front of a link context (never null for a real link).
SocketRecord* record_of(NetHandle* link) {
  // Steps back from the net member to the start of its AcmLink. A NetHandle that stands alone
  // would give a pointer to unrelated memory.
  return &reinterpret_cast<AcmLink*>(reinterpret_cast<char*>(link) - offsetof(AcmLink, net))
              ->record;
}

// The platform's blocking host-name lookup, on a private copy of the name.
// 1 with the first IPv4 address, 0 not found, -1 no memory for the copy.
int lookup_host(const char* name, in_addr* out) {
  // The copy is freed on each path below. hq_net_connect reports the -1 as a local failure, while
  // resolve_address treats it like an unknown name.
  char* copy = KX_strdup(name);
  if (copy == nullptr) return -1;
  if (g_test_resolver != nullptr) {
    const int found = g_test_resolver(copy, out) != 0 ? 1 : 0;
    KX_free(copy);
    return found;
  }
  // Only IPv4 stream results are asked for, since the callers keep a bare in_addr. No service is
  // given because hq_net_connect fills in the port itself.
  addrinfo hints{};
  hints.ai_family = AF_INET;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  int ok = 0;
  if (getaddrinfo(copy, nullptr, &hints, &found) == 0) {
    for (addrinfo* a = found; a != nullptr; a = a->ai_next) {
      if (a->ai_family == AF_INET && a->ai_addr != nullptr &&
          a->ai_addrlen >= sizeof(sockaddr_in)) {
        // Copied out instead of read through a cast pointer, so the alignment of the resolver's
        // buffer does not matter.
        sockaddr_in sin{};
        std::memcpy(&sin, a->ai_addr, sizeof sin);
        *out = sin.sin_addr;
        ok = 1;
        break;
      }
    }
  }
  if (found != nullptr) freeaddrinfo(found);
  KX_free(copy);
  return ok;
}

}  // namespace

// Limits a blocking read to 60 seconds and a blocking write to 90. They matter once acm_ios_ready
// has switched the socket back to blocking; until then the connect loop keeps the time.
void hq_net_set_socket_timeouts(int fd) {
  timeval rcv{kReceiveTimeout, 0};
  timeval snd{kSendTimeout, 0};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &rcv, sizeof rcv);
  setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &snd, sizeof snd);
}

// ---------------------------------------------------------------------------
// The link object
// ---------------------------------------------------------------------------

NetHandle* hq_net_link_handle(SocketRecord* link) {
  // The cast is right only while the record is the first member of AcmLink.
  return link != nullptr ? &reinterpret_cast<AcmLink*>(link)->net : nullptr;
}

SocketRecord* hq_net_link_record(NetHandle* link) {
  return link != nullptr ? record_of(link) : nullptr;
}

SocketRecord* hq_net_static_main_link() {
  // A record that was never prepared must not look like descriptor 0.
  if (hq_acm_main_link.record.type == IOS_TYPE_NONE) hq_acm_main_link.record.fd = -1;
  return &hq_acm_main_link.record;
}

NetHandle* hq_net_main_handle() { return &hq_acm_main_link.net; }

// ---------------------------------------------------------------------------
// Preparing and ending
// ---------------------------------------------------------------------------

int hq_net_initialize(NetHandle* link, int type) {
  // The cipher and module pointers are read before the memset below wipes them. Only the main link
  // carries its cipher over to the next preparation; another link starts with a new one, so it
  // must have gone through hq_net_terminate first or its old context is lost.
  SocketRecord* rec = record_of(link);
  const std::uint8_t link_type = static_cast<std::uint8_t>(type & 0xFF);
  hq_crypto_context* cipher = link_type == HQ_LINK_MAIN ? link->cipher : nullptr;
  AcmModule* modules = link->modules;

  ios_init(rec, acm_ios_ready, acm_ios_control, nullptr);
  rec->own_classes = kBacklogClass;

  // Clears the context up to connected_callback; that member and whatever follows it keep their
  // values across a new preparation.
  std::memset(static_cast<void*>(link), 0, offsetof(NetHandle, connected_callback));
  link->modules = (type & HQ_NET_KEEP_MODULES) != 0 ? modules : acm_module_table;
  link->link_type = link_type;
  link->link_letter = letter_of(link_type);
  KX_syslog(KX_LOG_DEBUG, "hq_net_initialize %c", link->link_letter);
  // Automatic mode belongs to the main link alone. It is derived from the setup at each
  // preparation, so a changed protocol setting takes effect here.
  link->automatic =
      link_type == HQ_LINK_MAIN && hq_driver_info.setup.protocol == ACM_PROTO_AUTO ? 1 : 0;

  link->cipher = cipher;
  if (link->cipher == nullptr) {
    link->cipher = hq_encr_context_new();
    // No memory for the cipher. The caller must not use the link: its flags and the ping timeout
    // have not been set yet.
    if (link->cipher == nullptr) return 1;
  }
  rec->flags = static_cast<std::uint8_t>(rec->flags | IOS_FLAG_PRIORITY);
  // Lifts a hold that an earlier connection may have left, so the sockets of that class do not
  // start out blocked.
  ios_class_hold_mask &= ~kBacklogClass;

  const unsigned keepalive = get_iparam(PARAM_KEEPALIVE);
  // Values above 65535 are cut to it, so 70000 is used as 65535.
  hq_acm_setting_ping_timeout = keepalive > kMaxPingTimeout ? kMaxPingTimeout : keepalive;
  return 0;
}

int hq_net_terminate(NetHandle* link) {
  KX_syslog(KX_LOG_DEBUG, "hq_net_terminate %x %c", link->cipher != nullptr ? 1 : 0,
            link->link_letter);
  // A null cipher marks a link that was not prepared or has already ended, so a second call does
  // nothing for a secondary link or a tunnel. The main link keeps its cipher and passes this test
  // each time.
  if (link->cipher == nullptr) return 0;
  if (is_main(link) && (hq_acm_features & 0x1) != 0) {
    // Let the disconnect message leave before the socket goes.
    vx_task_delay(2 * vx_sys_clk_rate_get());
  }
  hq_net_disconnect(link);
  // A TLS 1.2 session kept for the link ends with it.
  hq_tls_stop_handshake(&link->tls, 0);
  // The main link's cipher stays allocated for hq_net_initialize to pick up again. For other links
  // the pointer is cleared after the free, which is what the test at the top relies on.
  if (!is_main(link)) {
    hq_encr_context_free(link->cipher);
    link->cipher = nullptr;
  }
  return 0;
}

// ---------------------------------------------------------------------------
// Resolving and connecting
// ---------------------------------------------------------------------------

int resolve_address(const char* host, const char** name_out, struct in_addr* addresses,
                    int /*capacity*/, int fallback_slot) {
  if (host == nullptr) host = "";
  // Slots 1 and 2 each have a static buffer, because *name_out may point into it after the return.
  // Such a name is valid until the next lookup with the same slot. Any other slot number skips the
  // fallback answer.
  if (fallback_slot == 1 || fallback_slot == 2) {
    char* value = g_fallback_value[fallback_slot - 1];
    if (hq_dns_lookup(host, value, static_cast<int>(sizeof g_fallback_value[0]), nullptr) > 0) {
      KX_syslog(KX_LOG_DEBUG, "Try fallback %s for address %s", value, host);
      // The answer's value takes the place of the host and passes through the same steps as a
      // configured name, so it may be a dotted address or another name.
      host = value;
    }
  }
  if (name_out != nullptr) *name_out = nullptr;
  // A dotted address needs no lookup and leaves *name_out null, which tells the caller that there
  // was no name. For a real name *name_out is set even when the lookup then fails.
  if (KX_inet_aton(host, &addresses[0]) != 0) return 1;
  if (name_out != nullptr) *name_out = host;
  // At most one address is stored, in addresses[0], so the result is 1 or 0. An empty host is not
  // looked up.
  if (host[0] != '\0' && lookup_host(host, &addresses[0]) > 0) return 1;
  KX_syslog(KX_LOG_WARN, "Unknown hostname: %s", host);
  return 0;
}

int hq_net_connect(NetHandle* link, const char* host, int port) {
  SocketRecord* rec = record_of(link);
  // The old connection goes first, even when the new host turns out to be missing. Results: 0
  // connected, 1 a local failure such as no socket or no memory, 4 no host or no connection,
  // HQ_RESULT_HOST_NOT_FOUND for an unknown name.
  hq_net_disconnect(link);
  if (host == nullptr || host[0] == '\0') return 4;
  // The sign of the port is dropped: -443 connects to 443.
  if (port < 0) port = -port;

  in_addr address{};
  if (KX_inet_aton(host, &address) == 0) {
    const int found = lookup_host(host, &address);
    if (found < 0) return 1;
    if (found == 0) {
      KX_syslog(KX_LOG_WARN, "Unknown Corrano server: %s", host);
      return HQ_RESULT_HOST_NOT_FOUND;
    }
  }
  if (is_main(link)) TrayIconSetStatus(STATUS_YELLOW, STATUS_CONNECTING | STATUS_FORMAT_FLAG, host);

  const int fd = vx_socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0) return 1;
  hq_net_set_socket_timeouts(fd);
  // The connect must return at once so that the loop below can serve the other sockets; a blocking
  // one would stop them all until the server answered.
  if (KX_fcntl(fd, F_SETFL, O_NONBLOCK) != 0) {
    vx_close(fd);
    return 1;
  }
  char dotted[INET_ADDRSTRLEN];
  std::snprintf(dotted, sizeof dotted, "%s", ntoa_(&address));
  KX_syslog(KX_LOG_DEBUG, "try %s:%u", dotted, static_cast<unsigned>(port));

  // ios_close forgets the record's classes; a link that lifts the backlog
  // hold must carry its backlog class on every connection, not only the first.
  if ((link->link_type & HQ_LINK_HOLDS_BACKLOG) != 0) rec->own_classes = kBacklogClass;
  // Until this succeeds the descriptor belongs to this function and is closed by hand on failure.
  // Afterwards the record holds it and it is closed through ios_close.
  if (ios_register(rec, fd, IOS_TYPE_CONNECTING) == 0) {
    vx_close(fd);
    return 1;
  }
  sockaddr_in sin{};
  sin.sin_family = AF_INET;
  sin.sin_port = htons(static_cast<std::uint16_t>(port));
  sin.sin_addr = address;
  // Cleared because acm_ios_ready stores the error of a failed connect here, and an old value must
  // not show up in this attempt's failure line.
  g_connect_error = 0;
  int err = 0;
  if (vx_connect(fd, reinterpret_cast<const sockaddr*>(&sin), sizeof sin) == 0) {
    // A connect that completes at once takes the same path as a delayed one, so the blocking mode,
    // type and flags are set in one place.
    acm_ios_ready(rec, 0);
  } else if (socket_nonblock_err() != 0) {
    // acm_ios_ready is called from within the poll and ends the loop by changing the record's
    // type: to a stream on success, or through ios_close on failure. If the type is still
    // "connecting" afterwards, the error is reported as a timeout, also when the poll itself
    // failed.
    for (int i = 0; i < kConnectPolls && rec->type == IOS_TYPE_CONNECTING; ++i) {
      int signals = 0;
      if (IoSocketPoll(kConnectPollMicros, &signals) != 0) break;
    }
    err = rec->type == IOS_TYPE_CONNECTING ? ETIMEDOUT : g_connect_error;
  } else {
    err = errno;
  }

  if (rec->type == IOS_TYPE_STREAM) {
    if (is_main(link)) {
      TrayIconSetStatus(STATUS_GREEN, STATUS_CONNECTED | STATUS_FORMAT_FLAG, host);
    }
    ios_nodelay(rec, 1);
    if (is_main(link)) init_hq_status(dotted, static_cast<unsigned>(port), "LAN");
    return 0;
  }
  KX_syslog(KX_LOG_ERROR, "Cannot connect to %s: err=%d", dotted, err);
  // Needed above all after a timeout, when the record is still registered with its half-open
  // socket.
  ios_close(rec);
  return 4;
}

// ---------------------------------------------------------------------------
// The multiplexer's callbacks
// ---------------------------------------------------------------------------

int acm_ios_ready(SocketRecord* record, int connect_result) {
  // Serves both phases of a link: the record's type tells whether this call completes a connect or
  // announces data to read. A result of 1 reports a broken main link, 0 lets things go on.
  NetHandle* link = hq_net_link_handle(record);
  if (record->type == IOS_TYPE_CONNECTING) {
    if (connect_result != 0) {
      KX_syslog(KX_LOG_DEBUG, "Connect failed: err=%d", connect_result);
      g_connect_error = connect_result;
      ios_close(record);
      // hq_net_connect reports the failure; a data tunnel's own connect is
      // no broken main link.
      return (link->link_type & HQ_LINK_TUNNEL) != 0 ? 0 : 1;
    }
    KX_syslog(KX_LOG_DEBUG, "Connected");
    // Blocking from now on: reads use the don't-wait flag, writes ios_write.
    KX_fcntl(record->fd, F_SETFL, 0);
    // This change of type is what hq_net_connect waits for and what sends later calls to the
    // receive step.
    record->type = IOS_TYPE_STREAM;
    record->flags = static_cast<std::uint8_t>(record->flags | IOS_FLAG_EXEMPT);
    return 0;
  }
  if (hq_acm_receive_ready(link) == 0) return 0;
  if ((link->link_type & HQ_LINK_TUNNEL) != 0) {
    // A broken tunnel is only muted; the main link stays up.
    record->flags = static_cast<std::uint8_t>(record->flags | IOS_FLAG_HELD);
    flush_write_queue(&record->queue);
    return 0;
  }
  return 1;
}

void acm_ios_control(SocketRecord* record, int on) {
  // Works on the classes the record carries at this moment. Once ios_close has cleared them a call
  // changes nothing, which is why hq_net_disconnect lifts the backlog hold itself.
  if (on == 1) {
    ios_class_hold_mask &= ~record->own_classes;
  } else {
    ios_class_hold_mask |= record->own_classes;
  }
}

// ---------------------------------------------------------------------------
// Closing, reading, writing
// ---------------------------------------------------------------------------

int hq_net_disconnect(NetHandle* link) {
  SocketRecord* rec = record_of(link);
  KX_syslog(KX_LOG_DEBUG, "hq_net_disconnect %c%d (%x)", link->link_letter, rec->fd,
            link->link_type);
  // Done before the socket closes and through the constant, not through own_classes. A link that
  // went down while it held the class would otherwise leave the other sockets of that class
  // waiting.
  if ((link->link_type & HQ_LINK_HOLDS_BACKLOG) != 0) ios_class_hold_mask &= ~kBacklogClass;
  // A connection attempt is ended by the multi-connect code; neither its record nor the status
  // display is touched here.
  if (link->link_type == HQ_LINK_ATTEMPT) {
    mc_attempt_disconnect(link);
    return 0;
  }
  if (is_main(link)) mc_cleanup();
  // Without an open socket there is nothing to close, so repeated calls are fine. hq_net_connect
  // and hq_net_terminate both call this without checking first.
  if (rec->type != IOS_TYPE_NONE) {
    flush_write_queue(&rec->queue);
    ios_close(rec);
    if (is_main(link)) set_hq_status(-1, 0, 0);
  }
  return 0;
}

namespace {

ssize_t receive_from(NetHandle* link, void* buffer, int size, int flags) {
  // A negative size would turn into a huge count in the conversion to size_t.
  if (size < 0) size = 0;
  if (g_test_receive != nullptr) return g_test_receive(link, buffer, size);
  return vx_recv(record_of(link)->fd, buffer, static_cast<std::size_t>(size), flags);
}

}  // namespace

int hq_net_receive(NetHandle* link, void* buffer, int* size) {
  SocketRecord* rec = record_of(link);
  const ssize_t n = receive_from(link, buffer, *size, 0);
  if (n < 0) {
    // errno is saved before the log call, which may change it, and goes back to the caller as a
    // negative number.
    const int err = errno;
    KX_syslog(KX_LOG_DEBUG, "Socket %c%d read error: err=%d", link->link_letter, rec->fd, err);
    return -err;
  }
  *size = static_cast<int>(n);
  return 0;
}

// Result 0 with *size set to the bytes read, 16 when nothing has arrived yet, 1 on a socket error.
// *size is changed on success only. A count of 0 for a non-empty buffer means that the peer has
// closed its side.
int hq_net_receive_nb(NetHandle* link, void* buffer, int* size) {
  SocketRecord* rec = record_of(link);
  const ssize_t n = receive_from(link, buffer, *size, MSG_DONTWAIT);
  if (n < 0) {
    if (socket_nonblock_err() != 0) return 16;
    KX_syslog(KX_LOG_DEBUG, "Socket %c%d recv error: err=%d", link->link_letter, rec->fd, errno);
    return 1;
  }
  *size = static_cast<int>(n);
  return 0;
}

int hq_net_transmit(NetHandle* link, const void* bytes, int length) {
  // The test hook comes before the null check, so it also sees calls without a link.
  if (g_test_transmit != nullptr) return g_test_transmit(link, bytes, length);
  if (link == nullptr) return 0;
  SocketRecord* rec = record_of(link);
  // Without a socket the bytes are dropped and the call still reports success. A caller that must
  // know whether they left has to check the record's type first, as hq_acm_send_log_events does.
  if (rec->type == IOS_TYPE_NONE) return 0;
  if (length < 0) return 1;
  // ios_write answers nonzero for success, the link code 0; the result is turned round here.
  return ios_write(rec, bytes, static_cast<std::size_t>(length)) != 0 ? 0 : 1;
}

// ---------------------------------------------------------------------------
// Accessors
// ---------------------------------------------------------------------------

int hq_net_link_type(const NetHandle* link) { return link != nullptr ? link->link_type : 0; }

HqLinkConnectedFn hq_net_link_connected_callback(const NetHandle* link) {
  return link != nullptr ? link->connected_callback : nullptr;
}

const char* hq_net_server_name(const NetHandle* link, int index) {
  if (link == nullptr || index < 0 || index > 1) return "";
  // A name set by pointer takes precedence over the text stored in the link itself.
  const char* name = link->server_names[index];
  return name != nullptr ? name : link->server_name[index];
}

int hq_net_main_link_automatic() { return hq_acm_main_link.net.automatic; }

// ---------------------------------------------------------------------------
// Test hooks
// ---------------------------------------------------------------------------

void link_test_set_transmit(LinkTestTransmit transmit) { g_test_transmit = transmit; }

void link_test_set_receive(LinkTestReceive receive) { g_test_receive = receive; }

// The resolver replaces only the lookup of names; dotted addresses are converted before it would
// be asked.
void hq_net_test_set_resolver(HqNetTestResolver resolver) { g_test_resolver = resolver; }

// Holds until the main link is prepared again, because hq_net_initialize sets the field anew from
// the setup.
void hq_net_set_main_link_automatic(int automatic) {
  hq_acm_main_link.net.automatic = static_cast<std::uint8_t>(automatic != 0 ? 1 : 0);
}
