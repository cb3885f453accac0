// Reachability probes (see ping_target.h): the slot table of shared targets,
// watcher registration and deferred removal, the TCP probes of every tick, the
// reporting rules that decide which results reach the watchers, and the ICMP
// side, which stays closed on hosts without raw sockets.
#include "agents/ping_target.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/socket.h>
#include <sys/time.h>

#include "agents/test_hooks.h"
#include "core/approval.h"
#include "core/lib/host_api.h"
#include "agents/agent_manager.h"
#include "core/lib/kx_alloc.h"
#include "core/lib/kx_syslog.h"
#include "core/net/ipv4_util.h"
#include "core/main_loop.h"
#include "platform/vx/vx.h"

int ping_tcp_count = 0;
int ping_icmp_count = 0;
SocketRecord ping_raw_socket{};

namespace {

constexpr int kSlotGrowth = 5;
constexpr std::uint8_t kRawRetries = 4;
constexpr int kSocketTimeoutSeconds = 5;
// An up host that stops answering echoes is given this long past its check.
constexpr std::uint32_t kRawGraceSeconds = 30;
// A host that answered echoes but refused TCP is probed again a little later.
constexpr std::uint32_t kAnsweredDelaySeconds = 10;
constexpr std::uint16_t kEchoPort = 7;

// Pointers, so that records stay where they are when the table grows inside a
// watcher callback.
PingTarget** g_slots = nullptr;
int g_slot_count = 0;  // slots handed out so far
int g_slot_capacity = 0;
std::uint16_t g_next_id = 1;

enum class Via { Tcp, Icmp };

bool raw_icmp_allowed() { return KX_brv_api != nullptr && KX_brv_api->platform.ping_support != 0; }

bool is_registered(const SocketRecord* record) { return record->type != IOS_TYPE_NONE; }

unsigned host_port(std::uint16_t port) { return ntohs(port); }

char mode_mark(int mode) { return mode == PING_MODE_HOST ? ':' : mode == PING_MODE_TCP_HOST ? '!' : '='; }

int slot_of(const PingTarget* target) {
  for (int i = 0; i < g_slot_count; ++i) {
    if (g_slots[i] == target) return i;
  }
  return -1;
}

int out_of_memory(std::uint32_t address, std::uint16_t port) {
  // The caller takes the device as reachable; at least leave a trace of why
  // it will never hear of a change.
  KX_syslog(KX_LOG_ERROR, "Cannot register ping target %s:%u: out of memory", iptoa(address), host_port(port));
  return 1;
}

// ---------------------------------------------------------------------------
// The raw ICMP socket
// ---------------------------------------------------------------------------

int open_ping_raw_socket() {
  if (!raw_icmp_allowed()) return -1;
  if (is_registered(&ping_raw_socket)) return 0;
  if (ping_raw_socket.ready == nullptr) {
    ios_init(&ping_raw_socket, ping_raw_response, nullptr, ping_raw_tick);
    ping_raw_socket.flags = static_cast<std::uint8_t>(ping_raw_socket.flags | IOS_FLAG_EXEMPT);
  }
  const int fd = vx_socket(AF_INET, SOCK_RAW, IPPROTO_ICMP);
  if (fd < 0) {
    KX_syslog(KX_LOG_ERROR, "Cannot open ping socket: %d", errno);
    return -1;
  }
  (void)KX_fcntl(fd, F_SETFL, O_NONBLOCK);
  const int on = 1;
  if (::setsockopt(fd, SOL_SOCKET, SO_BROADCAST, &on, sizeof on) < 0) {
    KX_syslog(KX_LOG_ERROR, "Can't set SO_BROADCAST option on raw socket: err=%d", errno);
  }
  KX_syslog(KX_LOG_DEBUG, "open raw socket => %d", fd);
  if (ios_register(&ping_raw_socket, fd, IOS_TYPE_READABLE) == 0) {
    vx_close(fd);
    return -1;
  }
  return fd;
}

void close_ping_raw_socket() {
  if (is_registered(&ping_raw_socket)) ios_close(&ping_raw_socket);
}

// ---------------------------------------------------------------------------
// Results and removals
// ---------------------------------------------------------------------------

void report(PingTarget* target, int up, Via via) {
  const std::uint32_t now = acm_timer_tick;
  if (via == Via::Tcp) {
    target->rotate = up != 0 ? 0 : 1;
    if (up != 0) target->reportable = 1;
  } else {
    target->reportable = (target->mode != PING_MODE_HOST || up == 0) ? 1 : 0;
  }
  // A host probe only learns that a port is closed; that says nothing about
  // the host until one of its ports has answered.
  if (up == 0 && (target->rotate == 0 || target->reportable == 0)) return;

  target->next_raw_check = up != 0 ? now + PING_RECHECK_SECONDS : 0;
  target->next_check =
      up != 0 ? now + PING_RECHECK_SECONDS : now + (target->answered != 0 ? kAnsweredDelaySeconds : 0);
  const auto state = static_cast<std::uint8_t>(up != 0 ? PING_STATE_UP : PING_STATE_DOWN);
  if (target->verbose_watchers > 0 && target->logged_state != state) {
    KX_syslog(KX_LOG_DEBUG, "%sing response from %s:%d", up != 0 ? "P" : "No p", iptoa(target->address.sin_addr.s_addr),
              via == Via::Icmp ? -1 : static_cast<int>(host_port(target->address.sin_port)));
    target->logged_state = state;
  }
  if (target->state == state) return;
  target->state = state;
  // Callbacks may register and unregister watchers: new ones go to the head,
  // dead ones stay linked until a later tick, so this walk stays valid.
  for (PingWatcher* w = target->watchers; w != nullptr; w = w->next) {
    if (w->owner == nullptr) continue;
    if (w->on_change(w->owner, up) != 0 && w->owner != nullptr) {
      if (w->verbose != 0) {
        KX_syslog(KX_LOG_DEBUG, "Remove ping target [%d:%p:%p] #%u", slot_of(target), static_cast<void*>(w), w->owner,
                  target->id);
      }
      w->owner = nullptr;
      w->is_active = nullptr;
      ++target->pending_removals;
    }
  }
}

void apply_removals(int slot, PingTarget* target) {
  PingWatcher** link = &target->watchers;
  while (*link != nullptr && target->pending_removals > 0) {
    PingWatcher* w = *link;
    if (w->owner != nullptr) {
      link = &w->next;
      continue;
    }
    *link = w->next;
    KX_syslog(KX_LOG_DEBUG, "Perform unregister ping target [%d:%p] #%u", slot, static_cast<void*>(w), target->id);
    if (w->verbose != 0 && target->verbose_watchers > 0) --target->verbose_watchers;
    KX_free(w);
    --target->pending_removals;
  }
  target->pending_removals = 0;
  if (target->watchers != nullptr) return;
  if (target->mode == PING_MODE_HOST && ping_icmp_count > 0 && --ping_icmp_count == 0) close_ping_raw_socket();
  if (is_registered(&target->rec)) ios_close(&target->rec);
  if (ping_tcp_count > 0) --ping_tcp_count;
}

// True when a live watcher's owner reports traffic.
bool owner_active(const PingTarget* target) {
  for (const PingWatcher* w = target->watchers; w != nullptr; w = w->next) {
    if (w->owner != nullptr && w->is_active != nullptr && w->is_active(w->owner) != 0) return true;
  }
  return false;
}

// ---------------------------------------------------------------------------
// TCP probes
// ---------------------------------------------------------------------------

// A host probe walks through its watchers' ports (compared as stored), one per
// failed probe; the echo port stands in when none has a port.
std::uint16_t next_watcher_port(const PingTarget* target) {
  const std::uint16_t current = target->address.sin_port;
  bool any = false;
  bool above = false;
  std::uint16_t smallest = 0xFFFF;
  std::uint16_t next = 0xFFFF;
  for (const PingWatcher* w = target->watchers; w != nullptr; w = w->next) {
    if (w->port == 0) continue;
    any = true;
    if (w->port < smallest) smallest = w->port;
    if (w->port > current && w->port <= next) {
      next = w->port;
      above = true;
    }
  }
  if (above) return next;
  return any ? smallest : htons(kEchoPort);
}

void start_probe(PingTarget* target) {
  const std::uint32_t now = acm_timer_tick;
  const int fd = vx_socket(AF_INET, SOCK_STREAM, 0);
  // A socket left blocking would stall the whole loop in connect.
  if (fd < 0 || KX_fcntl(fd, F_SETFL, O_NONBLOCK) != 0) {
    if (fd >= 0) vx_close(fd);
    target->next_check = now + PING_RECHECK_SECONDS;
    return;
  }
  const timeval timeout{kSocketTimeoutSeconds, 0};
  (void)::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &timeout, sizeof timeout);
  (void)::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
  if (target->mode == PING_MODE_HOST && (target->address.sin_port == 0 || target->rotate != 0)) {
    target->address.sin_port = next_watcher_port(target);
  }
  if (target->verbose_watchers > 0 && target->logged_state == PING_STATE_UNKNOWN) {
    KX_syslog(KX_LOG_DEBUG, "Ping %s:%u", iptoa(target->address.sin_addr.s_addr), host_port(target->address.sin_port));
  }
  const int rc =
      hq_connect_to_device(fd, reinterpret_cast<const sockaddr*>(&target->address), sizeof target->address);
  if (rc == 0) {
    vx_close(fd);
    report(target, 1, Via::Tcp);
    return;
  }
  const int err = errno;
  if (socket_nonblock_err() != 0) {
    if (ios_register(&target->rec, fd, IOS_TYPE_CONNECTING) == 1) return;
    vx_close(fd);
    target->next_check = now + PING_RECHECK_SECONDS;
    return;
  }
  vx_close(fd);
  // A refusal comes from a live host: for a host probe that is an answer.
  report(target, target->mode == PING_MODE_HOST && err == ECONNREFUSED ? 1 : 0, Via::Tcp);
}

// Grows the table by kSlotGrowth slots when it is full; the new slot's index,
// or -1 when memory ran out.
int take_new_slot() {
  if (g_slot_count == g_slot_capacity) {
    const int capacity = g_slot_capacity + kSlotGrowth;
    auto* grown = static_cast<PingTarget**>(
        KX_realloc(g_slots, static_cast<std::size_t>(capacity) * sizeof(PingTarget*)));
    if (grown == nullptr) return -1;
    for (int i = g_slot_capacity; i < capacity; ++i) grown[i] = nullptr;
    g_slots = grown;
    g_slot_capacity = capacity;
  }
  return g_slot_count++;
}

void init_target(PingTarget* target, std::uint32_t address, std::uint16_t port, int mode) {
  std::memset(target, 0, sizeof *target);
  target->address.sin_family = AF_INET;
  target->address.sin_port = port;
  target->address.sin_addr.s_addr = address;
  const std::uint32_t now = acm_timer_tick;
  target->next_raw_check = now;
  target->next_check = now;
  target->id = g_next_id++;
  target->state = PING_STATE_UNKNOWN;
  target->logged_state = PING_STATE_UNKNOWN;
  target->raw_retries = kRawRetries;
  target->mode = static_cast<std::uint8_t>(mode);
  target->rotate = port == 0 ? 1 : 0;
  target->reportable = static_cast<std::uint8_t>(mode);
}

}  // namespace

// ===========================================================================
// Registration
// ===========================================================================

int register_ping_target(std::uint32_t address, std::uint16_t port, PingChangeFn on_change, PingActiveFn is_active,
                         void* owner, int mode, int verbose) {
  if (port == 0 && mode != PING_MODE_HOST) return 1;
  if (mode == PING_MODE_HOST && !raw_icmp_allowed()) {
    mode = PING_MODE_TCP_HOST;
    // Without echoes a port-less host has nothing to connect to; such hosts
    // take every device as reachable.
    if (port == 0) return 1;
  }
  auto* watcher = static_cast<PingWatcher*>(KX_calloc(1, sizeof(PingWatcher)));
  if (watcher == nullptr) return out_of_memory(address, port);

  PingTarget* target = nullptr;
  int slot = -1;
  int spare = -1;
  for (int i = 0; i < g_slot_count; ++i) {
    PingTarget* t = g_slots[i];
    if (t == nullptr || t->watchers == nullptr) {
      spare = i;
      continue;
    }
    if (t->address.sin_addr.s_addr == address && t->mode == mode &&
        (mode == PING_MODE_HOST || t->address.sin_port == port)) {
      target = t;
      slot = i;
      break;
    }
  }

  if (target == nullptr) {
    const bool fresh_slot = spare < 0;
    slot = fresh_slot ? take_new_slot() : spare;
    if (slot < 0) {
      KX_free(watcher);
      return out_of_memory(address, port);
    }
    if (g_slots[slot] == nullptr) {
      g_slots[slot] = static_cast<PingTarget*>(KX_calloc(1, sizeof(PingTarget)));
      if (g_slots[slot] == nullptr) {
        if (fresh_slot) --g_slot_count;
        KX_free(watcher);
        return out_of_memory(address, port);
      }
    }
    target = g_slots[slot];
    init_target(target, address, port, mode);
    if (mode == PING_MODE_HOST) {
      if (++ping_icmp_count == 1) (void)open_ping_raw_socket();
      if (verbose != 0) {
        KX_syslog(KX_LOG_DEBUG, "Register ping target [%d:%p:%p] %d: %s%c%u", slot, static_cast<void*>(watcher), owner,
                  target->id, iptoa(address), mode_mark(mode), host_port(port));
      }
    }
    ios_init(&target->rec, ping_tcp_response, nullptr, nullptr);
    target->rec.flags = static_cast<std::uint8_t>(target->rec.flags | IOS_FLAG_EXEMPT);
    ++ping_tcp_count;
    if (verbose != 0) {
      KX_syslog(KX_LOG_DEBUG, "Register tcp ping target [%d:%p:%p] %d: %s:%u", slot, static_cast<void*>(watcher), owner,
                target->id, iptoa(address), host_port(port));
    }
  } else if (verbose != 0) {
    KX_syslog(KX_LOG_DEBUG, "Add %sping target [%d:%p:%p] %d: %s:%u", target->address.sin_port == 0 ? "" : "tcp ", slot,
              static_cast<void*>(watcher), owner, target->id, iptoa(address), host_port(port));
  }

  watcher->on_change = on_change;
  watcher->is_active = is_active;
  watcher->owner = owner;
  watcher->port = port;
  watcher->verbose = verbose != 0 ? 1 : 0;
  watcher->next = target->watchers;
  target->watchers = watcher;
  if (watcher->verbose != 0) ++target->verbose_watchers;
  target->logged_state = PING_STATE_UNKNOWN;
  return target->state == PING_STATE_UNKNOWN ? -1 : target->state;
}

void unregister_ping_targets(void* owner) {
  // Dead watchers have no owner; matching them again would count them twice.
  if (owner == nullptr) return;
  for (int i = 0; i < g_slot_count; ++i) {
    PingTarget* t = g_slots[i];
    if (t == nullptr) continue;
    for (PingWatcher* w = t->watchers; w != nullptr; w = w->next) {
      if (w->owner != owner) continue;
      ++t->pending_removals;
      if (w->verbose != 0) {
        KX_syslog(KX_LOG_DEBUG, "Unregister ping target [%d:%p:%p] #%u", i, static_cast<void*>(w), owner, t->id);
      }
      w->owner = nullptr;
      w->is_active = nullptr;
    }
  }
}

// ===========================================================================
// The ticks
// ===========================================================================

void ping_tcp_tick() {
  agent_report_call("ping_tcp_tick");
  // Re-read per slot: a watcher callback may grow the table.
  for (int i = 0; i < g_slot_count; ++i) {
    PingTarget* t = g_slots[i];
    if (t == nullptr) continue;
    // The raw tick applies removals while the raw socket runs; without it,
    // this tick is the only one that frees dead watchers.
    if (!is_registered(&ping_raw_socket) && t->pending_removals > 0) apply_removals(i, t);
    if (t->watchers == nullptr) continue;
    const std::uint32_t now = acm_timer_tick;
    if (is_registered(&t->rec)) {
      if (now >= t->next_check + PING_PROBE_TIMEOUT) {
        ios_close(&t->rec);
        report(t, 0, Via::Tcp);
      }
      continue;
    }
    if (t->state != PING_STATE_UP) {
      start_probe(t);
      continue;
    }
    if (now < t->next_check) continue;
    if (owner_active(t)) {
      t->next_check = now + PING_RECHECK_SECONDS;
      continue;
    }
    start_probe(t);
  }
}

int ping_tcp_response(SocketRecord* record, int error) {
  auto* target = reinterpret_cast<PingTarget*>(record);
  ios_close(record);
  const bool up = error == 0 || (target->mode == PING_MODE_HOST && error == ECONNREFUSED);
  report(target, up ? 1 : 0, Via::Tcp);
  return 0;
}

int ping_raw_tick(SocketRecord* /*record*/) {
  for (int i = 0; i < g_slot_count; ++i) {
    PingTarget* t = g_slots[i];
    if (t == nullptr) continue;
    if (t->pending_removals > 0) apply_removals(i, t);
    if (t->mode != PING_MODE_HOST || t->watchers == nullptr) continue;
    if (t->state == PING_STATE_UP && t->answered == 0) continue;
    const std::uint32_t now = acm_timer_tick;
    // The echoes themselves are not sent on this platform: only the retry
    // and grace bookkeeping runs.
    if (t->state != PING_STATE_UP) {
      if (t->raw_retries > 0) --t->raw_retries;
      if (t->raw_retries == 0) report(t, 0, Via::Icmp);
      continue;
    }
    if (now < t->next_raw_check) continue;
    if (owner_active(t)) {
      t->next_raw_check = now + PING_RECHECK_SECONDS;
      continue;
    }
    if (now >= t->next_raw_check + kRawGraceSeconds) report(t, 0, Via::Icmp);
  }
  return 0;
}

int ping_raw_response(SocketRecord* /*record*/, int /*argument*/) { return 0; }

std::uint16_t in_cksum(const void* data, int length) {
  const auto* p = static_cast<const unsigned char*>(data);
  std::uint64_t sum = 0;
  int left = length > 0 ? length : 0;
  for (; left > 1; left -= 2, p += 2) {
    std::uint16_t word;
    std::memcpy(&word, p, sizeof word);
    sum += word;
  }
  if (left == 1) sum += *p;
  while ((sum >> 16) != 0) sum = (sum & 0xFFFF) + (sum >> 16);
  return static_cast<std::uint16_t>(~sum);
}

// ===========================================================================
// Test hooks
// ===========================================================================

int ping_test_slot_count() { return g_slot_count; }

int ping_test_slot_capacity() { return g_slot_capacity; }

PingTarget* ping_test_target(int slot) { return slot >= 0 && slot < g_slot_count ? g_slots[slot] : nullptr; }

void ping_test_reset() {
  for (int i = 0; i < g_slot_count; ++i) {
    PingTarget* t = g_slots[i];
    if (t == nullptr) continue;
    if (is_registered(&t->rec)) ios_close(&t->rec);
    while (PingWatcher* w = t->watchers) {
      t->watchers = w->next;
      KX_free(w);
    }
    KX_free(t);
  }
  KX_free(g_slots);
  g_slots = nullptr;
  g_slot_count = 0;
  g_slot_capacity = 0;
  g_next_id = 1;
  ping_tcp_count = 0;
  ping_icmp_count = 0;
  close_ping_raw_socket();
}
