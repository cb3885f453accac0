// IPv4 helpers and small utilities of the agent module (see ipv4_util.h): mask
// arithmetic, address/mask normalisation, dotted text in rotating buffers, the
// host:port parser, the uptime clock, the host name and the web toolkit's shims.
#include "core/net/ipv4_util.h"

#include <arpa/inet.h>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <netdb.h>
#include <sys/socket.h>

#include "core/lib/host_api.h"
#include "core/lib/kx_alloc.h"
#include "core/store/params.h"

namespace {

// Longest dotted IPv4 text plus its terminator.
constexpr std::size_t kDottedSize = 16;

constexpr int kNtoaBuffers = 4;
constexpr std::size_t kNtoaSize = 32;
constexpr std::size_t kMessageSize = 128;

char ntoa_buffers[kNtoaBuffers][kNtoaSize];
unsigned ntoa_next = 0;

char network_message[kMessageSize];
char alias_message[kMessageSize];

std::time_t uptime_origin = 0;

bool is_ascii_alnum(unsigned char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

std::uint32_t first_octet(std::uint32_t addr) { return ntohl(addr) >> 24; }

// Dotted form of an address in network order; out holds kDottedSize characters.
void format_dotted(std::uint32_t addr, char* out) {
  unsigned char b[4];
  std::memcpy(b, &addr, sizeof b);
  std::snprintf(out, kDottedSize, "%u.%u.%u.%u", b[0], b[1], b[2], b[3]);
}

// A dotted address as the socket layer's address parser reads it; an empty text
// is no address. Returns 1 and stores the address in network order, or 0.
int parse_dotted(const char* text, std::uint32_t* out) {
  if (text == nullptr || text[0] == '\0') return 0;
  struct in_addr a {};
  if (inet_aton(text, &a) == 0) return 0;
  *out = a.s_addr;
  return 1;
}

// Reads a decimal number the way atoi does (leading white space, an optional
// sign, digits up to the first non-digit), but saturates at the int range
// instead of overflowing.
int parse_decimal(const char* p) {
  while (*p == ' ' || (*p >= '\t' && *p <= '\r')) ++p;
  bool negative = false;
  if (*p == '+' || *p == '-') {
    negative = *p == '-';
    ++p;
  }
  long long value = 0;
  for (; *p >= '0' && *p <= '9'; ++p) {
    value = value * 10 + (*p - '0');
    if (value > static_cast<long long>(INT_MAX)) value = static_cast<long long>(INT_MAX) + 1;
  }
  if (negative) value = -value;
  if (value > INT_MAX) return INT_MAX;
  if (value < INT_MIN) return INT_MIN;
  return static_cast<int>(value);
}

// True when a text has its terminator within size characters.
bool terminated(const char* text, std::size_t size) {
  return std::memchr(text, '\0', size) != nullptr;
}

// Writes both canonical forms when both fit; 0 leaves both buffers alone.
int rewrite_pair(std::uint32_t first, char* a, std::size_t asize, std::uint32_t second, char* b,
                 std::size_t bsize) {
  char ta[kDottedSize];
  char tb[kDottedSize];
  format_dotted(first, ta);
  format_dotted(second, tb);
  if (std::strlen(ta) >= asize || std::strlen(tb) >= bsize) return 0;
  std::memcpy(a, ta, std::strlen(ta) + 1);
  std::memcpy(b, tb, std::strlen(tb) + 1);
  return 1;
}

// The failure text of the _em forms. The texts may be unterminated when the
// check that would have cut them did not run, so each is read within its size.
void format_message(char* out, const char* what, const char* a, std::size_t asize,
                    const char* b, std::size_t bsize) {
  char ta[kMessageSize];
  char tb[kMessageSize];
  std::size_t la = a ? strnlen(a, asize < sizeof ta ? asize : sizeof ta - 1) : 0;
  std::size_t lb = b ? strnlen(b, bsize < sizeof tb ? bsize : sizeof tb - 1) : 0;
  if (la > 0) std::memcpy(ta, a, la);
  if (lb > 0) std::memcpy(tb, b, lb);
  ta[la] = '\0';
  tb[lb] = '\0';
  // Formatted in full first, then cut to the message buffer.
  char full[2 * kMessageSize + 32];
  std::snprintf(full, sizeof full, "Invalid %s \"%s/%s\"", what, ta, tb);
  std::size_t len = strnlen(full, kMessageSize - 1);
  std::memcpy(out, full, len);
  out[len] = '\0';
}

}  // namespace

// ---------------------------------------------------------------------------
// Address tests and mask arithmetic
// ---------------------------------------------------------------------------

int is_valid_hostname(const char* text) {
  if (text == nullptr || text[0] == '\0' || text[0] == '.') return 0;
  for (const char* p = text; *p != '\0'; ++p) {
    unsigned char c = static_cast<unsigned char>(*p);
    if (!is_ascii_alnum(c) && c != '.' && c != '-' && c != '_') return 0;
  }
  return 1;
}

int is_unicast_address(std::uint32_t addr) {
  return addr != 0 && first_octet(addr) < 224 ? 1 : 0;
}

int is_reserved_address(std::uint32_t addr) {
  if (!is_unicast_address(addr)) return 1;
  std::uint32_t h = ntohl(addr);
  if ((h & 0xFF000000u) == 0x0A000000u) return 1;  // 10.0.0.0/8
  if ((h & 0xFFF00000u) == 0xAC100000u) return 1;  // 172.16.0.0/12
  if ((h & 0xFFFF0000u) == 0xC0A80000u) return 1;  // 192.168.0.0/16
  if ((h & 0xFFFF0000u) == 0xA9FE0000u) return 1;  // 169.254.0.0/16
  return 0;
}

int netmask2bits(std::uint32_t mask) {
  std::uint32_t m = ntohl(mask);
  int bits = 0;
  while ((m & 0xFF000000u) == 0xFF000000u) {
    m <<= 8;
    bits += 8;
  }
  while ((m & 0x80000000u) != 0) {
    m <<= 1;
    ++bits;
  }
  return m != 0 ? -1 : bits;
}

int strmask2bits(const char* text) {
  if (text == nullptr) return 0;
  int bits;
  if (std::strchr(text, '.') != nullptr) {
    // inet_addr's failure value is all ones, so a garbled dotted mask reads as /32;
    // stored agent records have always been read that way.
    bits = netmask2bits(inet_addr(text));
  } else {
    bits = parse_decimal(text);
  }
  return bits >= 32 ? 32 : bits;
}

std::uint32_t bits2netmask(int bits) {
  if (bits == 0) return 0;
  if (bits < 1 || bits > 31) return 0xFFFFFFFFu;
  return htonl(0xFFFFFFFFu << (32 - bits));
}

// ---------------------------------------------------------------------------
// Normalisation
// ---------------------------------------------------------------------------

int normalize_network_and_netmask(char* net, std::size_t netsize, char* mask,
                                  std::size_t masksize) {
  if (net == nullptr || mask == nullptr || netsize == 0 || masksize == 0) return 0;
  if (net[0] == '\0' || mask[0] == '\0') return 0;
  if (!terminated(net, netsize) || !terminated(mask, masksize)) {
    net[netsize - 1] = '\0';
    mask[masksize - 1] = '\0';
    return 0;
  }
  std::uint32_t n = 0;
  std::uint32_t m = 0;
  if (!parse_dotted(net, &n) || !parse_dotted(mask, &m)) return 0;
  return rewrite_pair(n & m, net, netsize, m, mask, masksize);
}

int normalize_network_and_netmask_em(char* net, std::size_t netsize, char* mask,
                                     std::size_t masksize, const char** message) {
  int ok = normalize_network_and_netmask(net, netsize, mask, masksize);
  if (!ok && message != nullptr) {
    format_message(network_message, "network", net, netsize, mask, masksize);
    *message = network_message;
  }
  return ok;
}

int normalize_ip_alias(char* addr, std::size_t addrsize, char* mask, std::size_t masksize) {
  if (addr == nullptr || mask == nullptr || addrsize == 0 || masksize == 0) return 0;
  // Both texts are read as C texts below, so an unterminated one is cut and
  // refused, as the network form does.
  if (!terminated(addr, addrsize) || !terminated(mask, masksize)) {
    addr[addrsize - 1] = '\0';
    mask[masksize - 1] = '\0';
    return 0;
  }
  std::uint32_t a = 0;
  if (!parse_dotted(addr, &a) || !is_unicast_address(a)) return 0;
  std::uint32_t m = 0xFFFFFFFFu;
  if (mask[0] != '\0' && !parse_dotted(mask, &m)) return 0;
  if (m != 0xFFFFFFFFu && (a == (a & m) || a == (a | ~m))) return 0;
  return rewrite_pair(a, addr, addrsize, m, mask, masksize);
}

int normalize_ip_alias_em(char* addr, std::size_t addrsize, char* mask, std::size_t masksize,
                          const char** message) {
  int ok = normalize_ip_alias(addr, addrsize, mask, masksize);
  if (!ok && message != nullptr) {
    format_message(alias_message, "IP alias", addr, addrsize, mask, masksize);
    *message = alias_message;
  }
  return ok;
}

// ---------------------------------------------------------------------------
// Dotted text
// ---------------------------------------------------------------------------

const char* ntoa_(const struct in_addr* addr) {
  char* out = ntoa_buffers[ntoa_next];
  ntoa_next = (ntoa_next + 1) % kNtoaBuffers;
  format_dotted(addr->s_addr, out);
  return out;
}

const char* iptoa(std::uint32_t addr) {
  struct in_addr a {};
  a.s_addr = addr;
  return ntoa_(&a);
}

void string_to_sa(struct sockaddr_in* out, const char* text) {
  std::memset(out, 0, sizeof *out);
  char* copy = text != nullptr ? KX_strdup(text) : nullptr;
  if (copy == nullptr) return;
  out->sin_family = AF_INET;
  char* colon = std::strchr(copy, ':');
  if (colon != nullptr) {
    *colon = '\0';
    out->sin_port = htons(static_cast<std::uint16_t>(parse_decimal(colon + 1)));
  }
  if (copy[0] != '\0') {
    std::uint32_t a = 0;
    if (parse_dotted(copy, &a)) {
      out->sin_addr.s_addr = a;
    } else {
      struct addrinfo hints {};
      hints.ai_family = AF_INET;
      struct addrinfo* found = nullptr;
      if (getaddrinfo(copy, nullptr, &hints, &found) == 0 && found != nullptr &&
          found->ai_addr != nullptr && found->ai_addrlen >= sizeof(struct sockaddr_in)) {
        struct sockaddr_in sin {};
        std::memcpy(&sin, found->ai_addr, sizeof sin);
        out->sin_addr.s_addr = sin.sin_addr.s_addr;
      } else {
        out->sin_addr.s_addr = 0xFFFFFFFFu;
      }
      if (found != nullptr) freeaddrinfo(found);
    }
  }
  KX_free(copy);
}

// ---------------------------------------------------------------------------
// Host and environment
// ---------------------------------------------------------------------------

std::uint32_t uptime_seconds() {
  std::time_t now = std::time(nullptr);
  if (uptime_origin == 0) uptime_origin = now - 1;
  return static_cast<std::uint32_t>(now - uptime_origin);
}

const char* tiny_hostname() {
  const char* name = get_param(PARAM_HOSTNAME);
  if (name != nullptr && name[0] != '\0') return name;
  name = KX_brv_api != nullptr ? KX_brv_api->platform.host_name : nullptr;
  if (name != nullptr && name[0] != '\0') return name;
  return "";
}

const char* ui_sess_username() { return "user"; }

const char* KX_getenv(const char* name) {
  if (name == nullptr) return nullptr;
  if (std::strcmp(name, "REMOTE_ADDR") == 0) return "127.0.0.1";
  if (std::strcmp(name, "HTTP_USER_AGENT") == 0) return nullptr;
  return std::getenv(name);
}

void set_task_name(const char* /*name*/) {}

void set_status_led(int /*state*/) {}
