// The socket multiplexer (see ios.h): the record list and the lingering-close
// list, building the select sets, dispatching ready records, the tick and the
// owners' timed calls, the poll used by waits that must keep the sockets
// served, and the WaitSet and platform shims.
//
// A walk over the list (dispatch, tick, forward-queue drain) keeps its next
// record in a local and stops as soon as the list generation changes: every
// ios_register and ios_close bumps it. So a callback may close any record,
// itself included, and even free it, and the walk never touches that record
// again; records not reached are found ready again after the next select.
// A server-link connection, which takes one link record per ready call, is
// called again in the same pass while its socket still holds data (up to 16
// calls), so that a burst from the server does not cost a select per record.
#include "core/net/ios.h"

#include <arpa/inet.h>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <netinet/tcp.h>
#include <pthread.h>
#include <sys/ioctl.h>
#include <sys/socket.h>

#include "core/lib/kx_alloc.h"
#include "core/lib/kx_syslog.h"
#include "core/net/test_hooks.h"

std::uint32_t ios_class_hold_mask = 0;

namespace {

// A closed socket whose queued data is still being sent.
struct LingerEntry {
  LingerEntry* next;
  WriteQueue* queue;
  int fd;
  int seconds;  // left before it is dropped
};

SocketRecord* g_head = nullptr;
LingerEntry* g_linger = nullptr;
// Changed by every ios_register and ios_close; a walk that sees it change ends.
unsigned g_list_generation = 0;
// What the layers above lent (ios_set_hooks).
IosHooks g_hooks = {};

// Timed calls asked for with ios_call_after: the record, its callback and when
// it is due, in kernel ticks. Few owners have timed work, so a small table does.
struct TimedCall {
  SocketRecord* record;  // none: the slot is free
  IosTickFn callback;
  std::uint32_t due;
};
constexpr int kTimedCalls = 8;
TimedCall g_timed[kTimedCalls] = {};

// Signal codes of the main loop, which a poll takes only while it waits.
constexpr std::uint32_t kLoopSignalCodes =
    (1u << 15) | (1u << 21) | (1u << 22) | (1u << 31) | (1u << 30) | (1u << 2) | (1u << 20);

bool read_held(const SocketRecord* r, std::uint32_t mask) {
  return (r->flags & IOS_FLAG_HELD) != 0 || (r->hold_classes & mask) != 0;
}

bool link_queue_empty(const SocketRecord* link) {
  return link == nullptr || link->queue == nullptr;
}

SocketRecord* server_link() { return g_hooks.link != nullptr ? *g_hooks.link : nullptr; }

bool link_backed_up() {
  const SocketRecord* link = server_link();
  return link != nullptr && link->queue != nullptr && link->queue->count > IOS_LINK_BACKLOG_BLOCKS;
}

// Reads of a server-link record in one dispatch pass, the first included.
constexpr int kLinkReadsPerPass = 16;

// A server-link connection's ready callback takes one record of the link per
// call, while the server often has several waiting in the socket: those are
// read in the same pass, up to a bound, instead of costing a select and a
// walk over every record each. Stops as soon as nothing is left, the record
// may not be read now, or a callback registered or closed a record (the
// record may be gone then). Returns the last ready result.
int read_waiting_link_records(SocketRecord* r, unsigned gen, std::uint32_t mask) {
  for (int n = 1; n < kLinkReadsPerPass; ++n) {
    if (gen != g_list_generation || r->type != IOS_TYPE_STREAM || read_held(r, mask) ||
        (link_backed_up() && (r->flags & IOS_FLAG_EXEMPT) == 0)) {
      return 0;
    }
    int waiting = 0;
    if (::ioctl(r->fd, FIONREAD, &waiting) != 0 || waiting <= 0) return 0;
    const int broken = r->ready(r, 0);
    if (broken != 0) return broken;
  }
  return 0;
}

void unlink_record(SocketRecord* r) {
  if (r->prev != nullptr) {
    r->prev->next = r->next;
  } else if (g_head == r) {
    g_head = r->next;
  }
  if (r->next != nullptr) r->next->prev = r->prev;
  r->next = nullptr;
  r->prev = nullptr;
}

void drop_timed_call(const SocketRecord* r) {
  for (TimedCall& e : g_timed) {
    if (e.record == r) e.record = nullptr;
  }
}

// The due calls are taken off their slots before they run, so that one may
// ask again, or close records, while the table is walked.
void run_timed_calls() {
  const std::uint32_t now = vx_tick_get();
  for (TimedCall& e : g_timed) {
    SocketRecord* r = e.record;
    if (r == nullptr || static_cast<std::int32_t>(now - e.due) < 0) continue;
    e.record = nullptr;
    (void)e.callback(r);
  }
}

// The time-out of a wait, cut to the earliest timed call. `room` holds the cut
// value when that is the one to use.
const timeval* timed_call_timeout(const timeval* timeout, timeval* room) {
  const std::uint32_t now = vx_tick_get();
  bool any = false;
  std::uint32_t left = 0;
  for (const TimedCall& e : g_timed) {
    if (e.record == nullptr) continue;
    const std::int32_t d = static_cast<std::int32_t>(e.due - now);
    const std::uint32_t l = d > 0 ? static_cast<std::uint32_t>(d) : 0;
    if (!any || l < left) left = l;
    any = true;
  }
  if (!any) return timeout;
  const std::uint64_t rate = static_cast<std::uint64_t>(vx_sys_clk_rate_get());
  const std::uint64_t us = rate != 0 ? static_cast<std::uint64_t>(left) * 1000000u / rate : 0;
  room->tv_sec = static_cast<time_t>(us / 1000000u);
  room->tv_usec = static_cast<suseconds_t>(us % 1000000u);
  if (timeout != nullptr) {
    // Compared as one count: the caller's microseconds may hold whole seconds.
    const long long given = static_cast<long long>(timeout->tv_sec) * 1000000 + timeout->tv_usec;
    if (given <= static_cast<long long>(us)) return timeout;
  }
  return room;
}

int loop_signals() {
  if (g_hooks.query_signals == nullptr) return 0;
  return static_cast<int>(g_hooks.query_signals(1, 0xFFFFFFFFu));
}

void linger_free(LingerEntry* e) {
  vx_close(e->fd);
  flush_write_queue(&e->queue);
  KX_free(e);
}

int connect_result(int fd) {
  int err = 0;
  socklen_t len = sizeof err;
  if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) < 0) return errno;
  return err;
}

// Moves the agents' forward queues into the server link, one element per
// record and walk, while the link's own queue is empty.
void drain_forward_queues(const SocketRecord* link) {
  const int* queues = g_hooks.forward_queues;
  if (queues == nullptr || g_hooks.forward_element == nullptr) return;
  while (*queues > 0 && link_queue_empty(link)) {
    const unsigned gen = g_list_generation;
    bool called = false;
    for (SocketRecord* r = g_head; r != nullptr;) {
      SocketRecord* next = r->next;
      if (r->type == IOS_TYPE_STREAM && (r->flags & IOS_FLAG_FORWARD_QUEUE) != 0) {
        called = true;
        if (g_hooks.forward_element(r) != 0) return;
        if (gen != g_list_generation) break;
      }
      r = next;
    }
    // A count without any flagged record would otherwise never end.
    if (!called) return;
  }
}

}  // namespace

// ===========================================================================
// Records
// ===========================================================================

void ios_set_hooks(const IosHooks* hooks) { g_hooks = hooks != nullptr ? *hooks : IosHooks{}; }

void ios_init(SocketRecord* record, IosReadyFn ready, IosControlFn control, IosTickFn tick) {
  record->fd = -1;
  record->hold_classes = 0;
  record->own_classes = 0;
  record->flags = static_cast<std::uint8_t>(
      record->flags & ~(IOS_FLAG_HELD | IOS_FLAG_EXEMPT | IOS_FLAG_PRIORITY));
  record->queue = nullptr;
  record->type = IOS_TYPE_NONE;
  record->ready = ready;
  record->control = control;
  record->tick = tick;
}

int ios_register(SocketRecord* record, int fd, int type) {
  if (record->type != IOS_TYPE_NONE) {
    KX_syslog(2, "socket %d already registered", fd);
    return 0;
  }
  if (fd < 0 || fd >= VX_FD_SETSIZE || type <= IOS_TYPE_NONE || type > IOS_TYPE_FLUSHED) {
    KX_syslog(2, "socket %d cannot be registered (type %d)", fd, type);
    return 0;
  }
  if ((record->flags & IOS_FLAG_PRIORITY) != 0 || g_head == nullptr) {
    record->prev = nullptr;
    record->next = g_head;
    if (g_head != nullptr) g_head->prev = record;
    g_head = record;
  } else {
    SocketRecord* last = nullptr;
    SocketRecord* p = g_head;
    while (p != nullptr && (p->flags & IOS_FLAG_PRIORITY) != 0) {
      last = p;
      p = p->next;
    }
    if (p != nullptr) {
      record->next = p;
      record->prev = p->prev;
      if (p->prev != nullptr) {
        p->prev->next = record;
      } else {
        g_head = record;
      }
      p->prev = record;
    } else {
      record->prev = last;
      record->next = nullptr;
      last->next = record;
    }
  }
  record->fd = fd;
  record->type = static_cast<std::uint8_t>(type);
  ++g_list_generation;
  return 1;
}

void ios_close(SocketRecord* record) {
  if (record->type == IOS_TYPE_NONE) return;
  ++g_list_generation;
  unlink_record(record);
  drop_timed_call(record);
  if (record->fd >= 0) {
    if (record->queue != nullptr) {
      auto* e = static_cast<LingerEntry*>(KX_malloc(sizeof(LingerEntry)));
      if (e != nullptr) {
        e->next = g_linger;
        e->queue = record->queue;
        e->fd = record->fd;
        e->seconds = record->type == IOS_TYPE_FLUSH_CLOSE ? IOS_LINGER_SECONDS_FLUSH_CLOSE
                                                          : IOS_LINGER_SECONDS;
        g_linger = e;
        record->queue = nullptr;
      } else {
        vx_close(record->fd);
      }
    } else {
      vx_close(record->fd);
    }
  }
  // A queue left behind a descriptor that is already gone (a type-10 record
  // whose flush failed) has nowhere to go.
  flush_write_queue(&record->queue);
  record->fd = -1;
  record->hold_classes = 0;
  record->own_classes = 0;
  record->flags = static_cast<std::uint8_t>(record->flags & ~IOS_FLAG_HELD);
  record->type = IOS_TYPE_NONE;
}

int ios_write(SocketRecord* record, const void* data, std::size_t length) {
  if (record->fd < 0) return 1;
  if (record->queue != nullptr && length != 0) {
    return append_write_queue(&record->queue, data, length);
  }
  const auto* p = static_cast<const std::uint8_t*>(data);
  std::size_t left = length;
  const int flags = vx_send_flags_nowait();
  while (left > 0) {
    ssize_t n = vx_send(record->fd, p, left, flags);
    if (n > 0) {
      p += n;
      left -= static_cast<std::size_t>(n);
      continue;
    }
    const int err = errno;
    const bool later = n == 0 || vx_errno_would_block(err);
    if (later && record->control != nullptr) {
      if (!append_write_queue(&record->queue, p, left)) return 0;
      record->control(record, 0);
      return 1;
    }
    if (n < 0) KX_syslog(7, "ios_write(%d) error %d", record->fd, err);
    return 0;
  }
  return 1;
}

void ios_nodelay(SocketRecord* record, int on) {
  int value = on;
  ::setsockopt(record->fd, IPPROTO_TCP, TCP_NODELAY, &value, sizeof value);
}

int socket_nonblock_err() { return vx_errno_would_block(errno) ? 1 : 0; }

// ===========================================================================
// Select sets, dispatch, tick
// ===========================================================================

int ios_call_after(SocketRecord* record, IosTickFn callback, std::uint32_t milliseconds) {
  if (record == nullptr || callback == nullptr || record->type == IOS_TYPE_NONE) return 0;
  const std::uint64_t rate = static_cast<std::uint64_t>(vx_sys_clk_rate_get());
  const std::uint32_t ticks =
      static_cast<std::uint32_t>((static_cast<std::uint64_t>(milliseconds) * rate + 999u) / 1000u);
  const std::uint32_t due = vx_tick_get() + ticks;
  TimedCall* free_slot = nullptr;
  for (TimedCall& e : g_timed) {
    if (e.record == record) {
      e.callback = callback;
      e.due = due;
      return 1;
    }
    if (e.record == nullptr && free_slot == nullptr) free_slot = &e;
  }
  if (free_slot == nullptr) return 0;
  free_slot->record = record;
  free_slot->callback = callback;
  free_slot->due = due;
  return 1;
}

int IoSocketSetFdMasks(WaitSet* ws) {
  run_timed_calls();
  SocketRecord* link = server_link();
  const bool backed_up = link_backed_up();
  const std::uint32_t mask = ios_class_hold_mask;
  for (SocketRecord* r = g_head; r != nullptr; r = r->next) {
    switch (r->type) {
      case IOS_TYPE_CONNECTING:
        ios_wset_add_socket_w(ws, r->fd);
        break;
      case IOS_TYPE_STREAM:
        if (r->queue != nullptr) ios_wset_add_socket_w(ws, r->fd);
        [[fallthrough]];
      case IOS_TYPE_STREAM_NOWRITE:
        if ((!backed_up || (r->flags & IOS_FLAG_EXEMPT) != 0) && !read_held(r, mask)) {
          ios_wset_add_socket_r(ws, r->fd);
        }
        break;
      case IOS_TYPE_LISTEN:
        if (!read_held(r, mask)) ios_wset_add_socket_r(ws, r->fd);
        break;
      case IOS_TYPE_READABLE:
      case IOS_TYPE_WEB:
        ios_wset_add_socket_r(ws, r->fd);
        break;
      case IOS_TYPE_FLUSH:
      case IOS_TYPE_FLUSH_CLOSE:
        if (r->queue != nullptr) ios_wset_add_socket_w(ws, r->fd);
        break;
      default:
        break;
    }
  }
  for (LingerEntry* e = g_linger; e != nullptr; e = e->next) ios_wset_add_socket_w(ws, e->fd);
  drain_forward_queues(link);
  if (link != nullptr && link->queue != nullptr && !ios_wset_isset_socket_w(ws, link->fd)) {
    ios_wset_add_socket_w(ws, link->fd);
  }
  return ws->highest;
}

int IoSocketHandleFdMasks(int* ready_count, WaitSet* ws) {
  int left = *ready_count;
  for (LingerEntry** pp = &g_linger; *pp != nullptr && left > 0;) {
    LingerEntry* e = *pp;
    if (!ios_wset_isset_socket_w(ws, e->fd)) {
      pp = &e->next;
      continue;
    }
    --left;
    if (send_write_queue(&e->queue, e->fd, nullptr) != 0) {
      *pp = e->next;
      linger_free(e);
    } else {
      pp = &e->next;
    }
  }

  int broken = 0;
  if (left > 0) {
    const std::uint32_t mask = ios_class_hold_mask;
    const unsigned gen = g_list_generation;
    SocketRecord* r = g_head;
    while (r != nullptr && left > 0) {
      SocketRecord* next = r->next;
      const int fd = r->fd;
      switch (r->type) {
        case IOS_TYPE_CONNECTING:
          if (ios_wset_isset_socket_w(ws, fd)) {
            --left;
            broken = r->ready(r, connect_result(fd));
          }
          break;
        case IOS_TYPE_STREAM:
          if (r->queue != nullptr && ios_wset_isset_socket_w(ws, fd)) {
            --left;
            if (send_write_queue(&r->queue, fd, r) != 0 && r->queue == nullptr &&
                r->control != nullptr) {
              r->control(r, 1);
              if (gen != g_list_generation) break;
            }
          }
          [[fallthrough]];
        case IOS_TYPE_LISTEN:
        case IOS_TYPE_STREAM_NOWRITE:
          if (!read_held(r, mask) && ios_wset_isset_socket_r(ws, fd)) {
            --left;
            const bool link_record = r->type == IOS_TYPE_STREAM && (r->flags & IOS_FLAG_PRIORITY) != 0;
            broken = r->ready(r, 0);
            if (broken == 0 && link_record) broken = read_waiting_link_records(r, gen, mask);
          }
          break;
        case IOS_TYPE_READABLE:
        case IOS_TYPE_WEB:
          if (ios_wset_isset_socket_r(ws, fd)) {
            --left;
            broken = r->ready(r, 0);
          }
          break;
        case IOS_TYPE_FLUSH:
        case IOS_TYPE_FLUSH_CLOSE:
          if (r->queue != nullptr && ios_wset_isset_socket_w(ws, fd)) {
            --left;
            if (send_write_queue(&r->queue, fd, r) != 0) {
              if (r->type == IOS_TYPE_FLUSH_CLOSE) {
                vx_close(fd);
                r->fd = -1;
                r->type = IOS_TYPE_FLUSHED;
              } else if (r->queue == nullptr && r->control != nullptr) {
                r->control(r, 1);
              }
            }
          }
          break;
        default:
          break;
      }
      if (broken != 0 || gen != g_list_generation) break;
      r = next;
    }
  }

  *ready_count = left > 0 ? left : 0;
  if (broken != 0) {
    if (g_hooks.link_broken != nullptr) g_hooks.link_broken();
    return -1;
  }
  return 0;
}

void IoSocketTick() {
  const unsigned gen = g_list_generation;
  for (SocketRecord* r = g_head; r != nullptr;) {
    SocketRecord* next = r->next;
    if (r->tick != nullptr) {
      (void)r->tick(r);
      if (gen != g_list_generation) break;
    }
    r = next;
  }
  for (LingerEntry** pp = &g_linger; *pp != nullptr;) {
    LingerEntry* e = *pp;
    bool done = send_write_queue(&e->queue, e->fd, nullptr) != 0;
    if (!done) {
      e->seconds -= 10;
      done = e->seconds <= 0;
    }
    if (done) {
      *pp = e->next;
      linger_free(e);
    } else {
      pp = &e->next;
    }
  }
}

int IoSocketPoll(long microseconds, int* signal_flags) {
  WaitSet ws;
  ios_wset_zero(&ws);
  IoSocketSetFdMasks(&ws);
  if (microseconds < 0) microseconds = 0;
  timeval tv{};
  tv.tv_sec = microseconds / 1000000;
  tv.tv_usec = microseconds % 1000000;
  int n;
  if (signal_flags != nullptr) {
    *signal_flags = loop_signals();
    if (*signal_flags != 0) return 1;
    // The task keeps the loop's signals blocked; they are let in only for
    // the wait, atomically, so one that is already pending ends it at once.
    sigset_t wait_mask;
    sigset_t loop_set;
    pthread_sigmask(SIG_BLOCK, nullptr, &wait_mask);
    vx_sigset_from_codes(kLoopSignalCodes, &loop_set);
    for (int sig = 1; sig < NSIG; ++sig) {
      if (sigismember(&loop_set, sig) == 1) sigdelset(&wait_mask, sig);
    }
    n = ios_wset_wait_sigmask(&ws, &tv, &wait_mask);
    *signal_flags = loop_signals();
    if (*signal_flags != 0) return 1;
  } else {
    n = ios_wset_wait(&ws, &tv);
  }
  if (n > 0) return IoSocketHandleFdMasks(&n, &ws);
  return 0;
}

void IoSocketReset() {
  ios_class_hold_mask = 0;
  for (TimedCall& e : g_timed) e.record = nullptr;
  while (SocketRecord* r = g_head) {
    flush_write_queue(&r->queue);
    ios_close(r);
    if (g_head == r) unlink_record(r);  // never left linked, whatever its state
  }
  while (LingerEntry* e = g_linger) {
    g_linger = e->next;
    linger_free(e);
  }
}

void IoSocketFlush(int seconds) {
  while (SocketRecord* r = g_head) {
    ios_close(r);
    if (g_head == r) unlink_record(r);
  }
  for (int elapsed = 0;; ++elapsed) {
    for (LingerEntry** pp = &g_linger; *pp != nullptr;) {
      LingerEntry* e = *pp;
      bool done = send_write_queue(&e->queue, e->fd, nullptr) != 0;
      if (!done) done = --e->seconds <= 0;
      if (done) {
        *pp = e->next;
        linger_free(e);
      } else {
        pp = &e->next;
      }
    }
    if (g_linger == nullptr) return;
    if (elapsed >= seconds) {
      IoSocketReset();
      return;
    }
    vx_delay_one_second();
  }
}

// ===========================================================================
// WaitSet helpers
// ===========================================================================

void ios_wset_zero(WaitSet* ws) {
  for (int i = 0; i < 3; ++i) {
    vx_fd_zero(&ws->set[i]);
    ws->count[i] = 0;
  }
  ws->highest = -1;
}

void ios_wset_add_socket(WaitSet* ws, int fd, int index) {
  if (fd < 0 || fd >= VX_FD_SETSIZE || index < 0 || index > 2) return;
  vx_fd_set(fd, &ws->set[index]);
  ws->count[index] += 1;
  if (fd > ws->highest) ws->highest = fd;
}

void ios_wset_add_socket_r(WaitSet* ws, int fd) { ios_wset_add_socket(ws, fd, IOS_WSET_READ); }
void ios_wset_add_socket_w(WaitSet* ws, int fd) { ios_wset_add_socket(ws, fd, IOS_WSET_WRITE); }
void ios_wset_add_socket_x(WaitSet* ws, int fd) { ios_wset_add_socket(ws, fd, IOS_WSET_EXCEPT); }

int ios_wset_isset_socket(const WaitSet* ws, int fd, int index) {
  if (index < 0 || index > 2 || ws->count[index] <= 0) return 0;
  return vx_fd_isset(fd, &ws->set[index]) ? 1 : 0;
}

int ios_wset_isset_socket_r(const WaitSet* ws, int fd) {
  return ios_wset_isset_socket(ws, fd, IOS_WSET_READ);
}
int ios_wset_isset_socket_w(const WaitSet* ws, int fd) {
  return ios_wset_isset_socket(ws, fd, IOS_WSET_WRITE);
}
int ios_wset_isset_socket_x(const WaitSet* ws, int fd) {
  return ios_wset_isset_socket(ws, fd, IOS_WSET_EXCEPT);
}

int ios_wset_wait_sigmask(WaitSet* ws, const struct timeval* timeout, const sigset_t* mask) {
  timeval early{};
  timeout = timed_call_timeout(timeout, &early);
  timespec ts{};
  const timespec* tsp = nullptr;
  if (timeout != nullptr) {
    // Whole seconds carried in the microseconds count belong to the wait too.
    const long long usec = static_cast<long long>(timeout->tv_sec) * 1000000 + timeout->tv_usec;
    if (usec > 0) {
      ts.tv_sec = static_cast<time_t>(usec / 1000000);
      ts.tv_nsec = static_cast<long>(usec % 1000000) * 1000;
    }
    tsp = &ts;
  }
  return vx_select(ws->highest + 1, ws->count[0] > 0 ? &ws->set[0] : nullptr,
                   ws->count[1] > 0 ? &ws->set[1] : nullptr,
                   ws->count[2] > 0 ? &ws->set[2] : nullptr, tsp, mask);
}

int ios_wset_wait(WaitSet* ws, const struct timeval* timeout) {
  return ios_wset_wait_sigmask(ws, timeout, nullptr);
}

// ===========================================================================
// Platform shims
// ===========================================================================

int KX_fcntl(int fd, int command, int flags) {
  if (command != F_SETFL) return 0;
  return vx_set_nonblocking(fd, (flags & O_NONBLOCK) != 0) == VX_OK ? 0 : -1;
}

int KX_inet_aton(const char* text, struct in_addr* out) {
  if (text == nullptr || *text == '\0') return 0;
  // The parser gets a private copy from the C library's heap, as on the
  // target, where the parser may write into its argument.
  char* copy = ::strdup(text);
  if (copy == nullptr) return 0;
  const int ok = ::inet_aton(copy, out);
  std::free(copy);
  return ok != 0 ? 1 : 0;
}

// ===========================================================================
// Test hooks
// ===========================================================================

int ios_test_record_count() {
  int n = 0;
  for (SocketRecord* r = g_head; r != nullptr; r = r->next) ++n;
  return n;
}

int ios_test_lingering_count() {
  int n = 0;
  for (LingerEntry* e = g_linger; e != nullptr; e = e->next) ++n;
  return n;
}

int ios_test_lingering_seconds(int fd) {
  for (LingerEntry* e = g_linger; e != nullptr; e = e->next) {
    if (e->fd == fd) return e->seconds;
  }
  return -1;
}
