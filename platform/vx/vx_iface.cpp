// Interface list and default gateway on Linux (see vx_iface.h): getifaddrs for
// the IPv4 address, mask and the packet-level hardware address, the procfs
// view of the IPv4 routing table for the gateway, and the fixture file that
// tests put in their place.
#include "platform/vx/vx_iface.h"

#include <arpa/inet.h>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ifaddrs.h>
#include <linux/if_packet.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/socket.h>

namespace {

constexpr const char* kFixtureVariable = "BRV_IFACE_FIXTURE";

void copy_text(char* out, std::size_t size, const char* text) {
  std::snprintf(out, size, "%s", text);
}

// "0a:1b:2c:12:34:56", "0a-1b-...", or "0a1b2c123456".
bool parse_mac(const char* text, std::uint8_t mac[6]) {
  int got = 0;
  const char* p = text;
  while (got < 6) {
    unsigned value = 0;
    for (int i = 0; i < 2; ++i) {
      const char c = *p++;
      unsigned d;
      if (c >= '0' && c <= '9') {
        d = static_cast<unsigned>(c - '0');
      } else if (c >= 'a' && c <= 'f') {
        d = static_cast<unsigned>(c - 'a' + 10);
      } else if (c >= 'A' && c <= 'F') {
        d = static_cast<unsigned>(c - 'A' + 10);
      } else {
        // A terminator lands here as well, so a text that is too short ends the scan before
        // anything past its end is read.
        return false;
      }
      // High digit first: "1b" gives 1, then 1 * 16 + 11 = 27.
      value = value * 16 + d;
    }
    mac[got++] = static_cast<std::uint8_t>(value);
    // The separator is optional after each of the first five bytes, which lets one loop take all
    // three forms; after the sixth it is left in place and fails the final test.
    if (got < 6 && (*p == ':' || *p == '-')) ++p;
  }
  return *p == '\0';
}

bool dotted(const char* text) {
  in_addr a{};
  return std::strlen(text) <= 15 && inet_pton(AF_INET, text, &a) == 1;
}

// One fixture line into an entry (and its gateway field, "" for "-"); false
// for lines that describe nothing usable.
bool parse_fixture_line(char* line, VxIface* out, char* gateway, std::size_t gw_size) {
  char* fields[5];
  int n = 0;
  char* save = nullptr;
  // strtok_r cuts the line in place and the fields point into it, so line must outlive them; a
  // sixth word and later ones are ignored.
  for (char* tok = strtok_r(line, " \t\r\n", &save); tok != nullptr && n < 5;
       tok = strtok_r(nullptr, " \t\r\n", &save)) {
    fields[n++] = tok;
  }
  // The count is tested first because fields[0] is unset on an empty line.
  if (n < 5 || fields[0][0] == '#') return false;
  if (std::strlen(fields[0]) >= sizeof out->name) return false;
  if (!dotted(fields[1]) || !dotted(fields[2])) return false;
  if (std::strcmp(fields[3], "-") != 0 && !dotted(fields[3])) return false;
  if (!parse_mac(fields[4], out->hw_address)) return false;
  copy_text(gateway, gw_size, std::strcmp(fields[3], "-") == 0 ? "" : fields[3]);
  copy_text(out->name, sizeof out->name, fields[0]);
  copy_text(out->address, sizeof out->address, fields[1]);
  copy_text(out->mask, sizeof out->mask, fields[2]);
  return true;
}

std::FILE* open_fixture() {
  const char* path = std::getenv(kFixtureVariable);
  if (path == nullptr || *path == '\0') return nullptr;
  return std::fopen(path, "r");
}

// Tests only that the variable is set, not that the file opens: with a file that cannot be opened,
// the queries report no interfaces and -1 instead of turning to the real system.
bool fixture_active() {
  const char* path = std::getenv(kFixtureVariable);
  return path != nullptr && *path != '\0';
}

int fixture_list(VxIface* out, int max) {
  std::FILE* f = open_fixture();
  if (f == nullptr) return 0;
  int count = 0;
  char line[256];
  // The count is checked before reading, so a full array ends the loop; rejected lines use up no
  // slot. Entries keep the file's order, with no sorting by index.
  while (count < max && std::fgets(line, sizeof line, f) != nullptr) {
    VxIface entry{};
    char gateway[16];
    if (parse_fixture_line(line, &entry, gateway, sizeof gateway)) out[count++] = entry;
  }
  std::fclose(f);
  return count;
}

int fixture_gateway(const char* name, char* out, std::size_t size) {
  std::FILE* f = open_fixture();
  if (f == nullptr) return -1;
  char line[256];
  while (std::fgets(line, sizeof line, f) != nullptr) {
    VxIface entry{};
    char gateway[16];
    if (parse_fixture_line(line, &entry, gateway, sizeof gateway) &&
        std::strcmp(entry.name, name) == 0) {
      // The loop goes on after a match, so the last matching line wins, as with real routes.
      // Without a match, out keeps the empty text its caller put there.
      copy_text(out, size, gateway);
    }
  }
  std::fclose(f);
  return 0;
}

// A candidate of the real query, before it is known to be usable.
struct Candidate {
  VxIface iface;
  unsigned index;
  bool has_address;
  bool has_mac;
};

// Wider than VX_IFACE_MAX because unusable interfaces are collected too and dropped only after the
// walk.
constexpr int kMaxCandidates = 256;

Candidate* find_candidate(Candidate* list, int count, const char* name) {
  for (int i = 0; i < count; ++i) {
    if (std::strcmp(list[i].iface.name, name) == 0) return &list[i];
  }
  return nullptr;
}

}  // namespace

int vx_iface_list(VxIface* out, int max) {
  if (max > VX_IFACE_MAX) max = VX_IFACE_MAX;
  if (max <= 0) return 0;
  if (fixture_active()) return fixture_list(out, max);

  ifaddrs* all = nullptr;
  if (getifaddrs(&all) != 0) return 0;
  static Candidate candidates[kMaxCandidates];
  int count = 0;
  // getifaddrs gives a separate entry per address, so an interface's IPv4 and packet entries are
  // merged by name into one candidate.
  for (ifaddrs* a = all; a != nullptr; a = a->ifa_next) {
    if (a->ifa_addr == nullptr || a->ifa_name == nullptr) continue;
    if ((a->ifa_flags & IFF_LOOPBACK) != 0) continue;
    if (std::strlen(a->ifa_name) >= sizeof candidates[0].iface.name) continue;
    const int family = a->ifa_addr->sa_family;
    if (family != AF_INET && family != AF_PACKET) continue;
    Candidate* c = find_candidate(candidates, count, a->ifa_name);
    if (c == nullptr) {
      // With the table full only new names are skipped; the walk goes on, since a later entry may
      // complete a known candidate.
      if (count == kMaxCandidates) continue;
      c = &candidates[count++];
      *c = Candidate{};
      copy_text(c->iface.name, sizeof c->iface.name, a->ifa_name);
      c->index = if_nametoindex(a->ifa_name);
    }
    if (family == AF_INET && !c->has_address && a->ifa_netmask != nullptr) {
      // The first IPv4 address of an interface is its own; later ones are aliases.
      const auto* sin = reinterpret_cast<const sockaddr_in*>(a->ifa_addr);
      const auto* msk = reinterpret_cast<const sockaddr_in*>(a->ifa_netmask);
      inet_ntop(AF_INET, &sin->sin_addr, c->iface.address, sizeof c->iface.address);
      inet_ntop(AF_INET, &msk->sin_addr, c->iface.mask, sizeof c->iface.mask);
      c->has_address = true;
    } else if (family == AF_PACKET) {
      const auto* ll = reinterpret_cast<const sockaddr_ll*>(a->ifa_addr);
      // Another length leaves has_mac as it was; without a 6-byte address the interface is dropped
      // below.
      if (ll->sll_halen == 6) {
        std::memcpy(c->iface.hw_address, ll->sll_addr, 6);
        c->has_mac = true;
      }
      if (ll->sll_ifindex > 0) c->index = static_cast<unsigned>(ll->sll_ifindex);
    }
  }
  freeifaddrs(all);

  // Usable ones by interface index (a handful: insertion sort).
  int usable = 0;
  // Compacts in place: usable never exceeds i, so no candidate is overwritten before it has been
  // examined.
  for (int i = 0; i < count; ++i) {
    if (candidates[i].has_address && candidates[i].has_mac) candidates[usable++] = candidates[i];
  }
  for (int i = 1; i < usable; ++i) {
    Candidate c = candidates[i];
    int j = i - 1;
    // Indexes 3, 5, 2: for 2, first 5 and then 3 move up one slot, giving 2, 3, 5.
    while (j >= 0 && candidates[j].index > c.index) {
      candidates[j + 1] = candidates[j];
      --j;
    }
    candidates[j + 1] = c;
  }
  int n = 0;
  // The cut to max comes after sorting, so the lowest indexes are kept.
  for (int i = 0; i < usable && n < max; ++i) {
    out[n++] = candidates[i].iface;
  }
  return n;
}

int vx_iface_default_gw(const char* name, char* out, std::size_t size) {
  if (size == 0) return -1;
  // Emptied before anything can fail, so the later error returns and a missing route leave "".
  out[0] = '\0';
  if (fixture_active()) return fixture_gateway(name, out, size);
  std::FILE* f = std::fopen("/proc/net/route", "r");
  if (f == nullptr) return -1;
  char line[512];
  bool header = true;
  while (std::fgets(line, sizeof line, f) != nullptr) {
    if (header) {
      header = false;
      continue;
    }
    // Iface Destination Gateway Flags RefCnt Use Metric Mask ...; the
    // addresses are the raw network-order words printed in hexadecimal.
    char iface[64];
    unsigned long dest = 0, gw = 0, mask = 0;
    unsigned flags = 0;
    int refcnt = 0, use = 0, metric = 0;
    if (std::sscanf(line, "%63s %lx %lx %x %d %d %d %lx", iface, &dest, &gw, &flags, &refcnt,
                    &use, &metric, &mask) != 8) {
      continue;
    }
    if (std::strcmp(iface, name) != 0 || dest != 0 || mask != 0) continue;
    in_addr a{};
    // On a little-endian machine the printed 0101A8C0 is stored as bytes C0 A8 01 01, which reads
    // 192.168.1.1.
    a.s_addr = static_cast<std::uint32_t>(gw);
    char text[INET_ADDRSTRLEN];
    if (inet_ntop(AF_INET, &a, text, sizeof text) != nullptr) copy_text(out, size, text);
  }
  std::fclose(f);
  return 0;
}
