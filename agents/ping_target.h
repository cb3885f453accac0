// Reachability probes of the agents' devices, their probed services and the
// static relays' targets. Callers register watchers on an address and port;
// the watchers of one address, mode and port share one ping target, which the
// main loop's tick probes with a non-blocking TCP connect and which tells every
// watcher of each change between up and down. An ICMP echo mode exists for
// hosts that allow raw sockets; on this platform every probe is a TCP probe.
//
// Everything runs in the module task. Watcher callbacks run inside the tick or
// the multiplexer's dispatch and may unregister watchers: removals are only
// counted there and applied at a later tick, so no list is freed while it is
// walked.
#pragma once

#include <cstdint>
#include <netinet/in.h>

#include "core/net/ios.h"

// on_change(owner, up): non-zero when the watcher wants to be removed.
// is_active(owner): non-zero while the owner has traffic, so an up target need
// not be probed again.
using PingChangeFn = int (*)(void* owner, int up);
using PingActiveFn = int (*)(void* owner);

// Probe modes.
inline constexpr int PING_MODE_HOST = 0;     // ICMP echo, plus TCP probes of the watchers' ports
inline constexpr int PING_MODE_TCP_HOST = 1;  // connect to the port; refused counts as down
inline constexpr int PING_MODE_TCP_SERVICE = 2;

// Target states.
inline constexpr std::uint8_t PING_STATE_DOWN = 0;
inline constexpr std::uint8_t PING_STATE_UP = 1;
inline constexpr std::uint8_t PING_STATE_UNKNOWN = 255;

// Seconds between probes of an up target, and how long a probe may hang
// past its check time before the target counts as down.
inline constexpr std::uint32_t PING_RECHECK_SECONDS = 60;
inline constexpr std::uint32_t PING_PROBE_TIMEOUT = 15;

struct PingWatcher {
  PingWatcher* next;
  PingChangeFn on_change;
  PingActiveFn is_active;   // none: never active
  void* owner;              // none once the watcher is dead
  std::uint16_t port;       // network order, as registered
  std::uint8_t verbose;
};

struct PingTarget {
  SocketRecord rec;               // the running TCP probe
  PingWatcher* watchers;          // newest first
  sockaddr_in address;            // port 0 for a port-less target; network order
  std::uint32_t next_raw_check;   // acm_timer_tick seconds
  std::uint32_t next_check;       // next TCP check of an up target; base of the probe time-out
  std::uint16_t id;
  std::uint16_t verbose_watchers;
  std::uint16_t pending_removals;
  std::uint8_t state;             // PING_STATE_*
  std::uint8_t logged_state;      // 255 after each registration
  std::uint8_t raw_retries;
  std::uint8_t mode;
  std::uint8_t answered;          // set by an ICMP answer
  std::uint8_t rotate;            // no port, or the last TCP probe failed
  std::uint8_t reportable;
};
IOS_ASSERT_RECORD_FIRST(PingTarget, rec);

// Targets that were created and still have watchers; the main loop calls
// ping_tcp_tick while it is above 0.
extern int ping_tcp_count;
// Mode-0 targets; the raw socket is open while it is above 0.
extern int ping_icmp_count;

// The shared raw ICMP socket record, prepared by the main loop with
// ping_raw_response, ping_raw_tick and the exempt flag, and registered here
// with the first mode-0 target.
extern SocketRecord ping_raw_socket;

// Adds a watcher of the address and port (both in network order) and returns
// the target's state: -1 unknown, 0 down, 1 up. A target without a port other
// than a raw-ICMP host probe counts as always up: nothing is registered and
// the result is 1; so it is when memory runs out (logged at level 3), and the
// owner is then never told of a change.
int register_ping_target(std::uint32_t address, std::uint16_t port, PingChangeFn on_change, PingActiveFn is_active,
                         void* owner, int mode, int verbose);

// Marks every watcher of the owner dead: it is called no more and is freed at
// a later tick. An owner of none is ignored.
void unregister_ping_targets(void* owner);

// The TCP probes of every tick: applies pending removals, abandons hung
// probes, starts the probes that are due.
void ping_tcp_tick();

// Ready callback of a TCP probe: the connect's result (0 or an error number).
int ping_tcp_response(SocketRecord* record, int error);

// Tick and ready callbacks of the raw ICMP socket record. The echo send and
// receive do nothing on this platform; the ready callback returns 0.
int ping_raw_tick(SocketRecord* record);
int ping_raw_response(SocketRecord* record, int argument);

// The Internet checksum (RFC 1071) over the data as it lies in memory: 16-bit
// words in memory order, an odd last byte added as it is. The result goes
// into a header as it is, in memory order too.
[[nodiscard]] std::uint16_t in_cksum(const void* data, int length);
