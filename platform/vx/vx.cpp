// Kernel services of the panel on Linux: tasks over POSIX threads, recursive
// mutexes, a wrapping millisecond tick, task signals mapped to Linux signals, a
// checked file copy, a select over 2048 descriptors, and the syscall table that
// lets tests make any of these calls fail.
#include "platform/vx/vx.h"

#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

// ===========================================================================
// Syscall table and injected failures
// ===========================================================================
namespace {

// Failure plan of one system call. should_fail uses up skip first, then count: with skip 2 and
// count 1 the first two calls pass, the third fails and the fourth passes again. A negative count
// is never decremented, so that plan lasts until vx_sys_fail replaces it or vx_sys_reset clears
// it.
struct InjectedFailure {
  int skip = 0;
  int count = 0;  // 0 none, < 0 for ever
  int err = 0;
};

pthread_mutex_t g_fail_lock = PTHREAD_MUTEX_INITIALIZER;
InjectedFailure g_fail[VX_SYS_COUNT];
// Number of entries in g_fail whose count is not 0. It lets should_fail return without taking the
// lock while nothing is injected. It changes together with the table under g_fail_lock; if the two
// drifted apart, planned failures would be missed or the short cut lost.
std::atomic<int> g_fail_active{0};

// Indexed by VxSysCall, so the order must follow the enum. A call added to the enum without a name
// here would leave a null pointer at the end, which vx_sys_name would hand out.
constexpr const char* kSysNames[VX_SYS_COUNT] = {
    "open", "read",  "write", "close",  "fsync", "rename", "unlink", "socket", "connect",
    "bind", "listen", "accept", "send", "recv", "select", "spawn",  "fopen",  "fwrite",
    "getrandom",
};

// True when this call is to fail; *err receives the error to report.
bool should_fail(VxSysCall call, int* err) {
  if (g_fail_active.load(std::memory_order_relaxed) == 0) return false;
  bool fail = false;
  pthread_mutex_lock(&g_fail_lock);
  InjectedFailure& f = g_fail[call];
  if (f.count != 0) {
    if (f.skip > 0) {
      --f.skip;
    } else {
      fail = true;
      *err = f.err;
      // The last planned failure retires the entry, so the count of active entries drops here and
      // not in the caller. A negative count fails the first test and stays as it is.
      if (f.count > 0 && --f.count == 0) g_fail_active.fetch_sub(1, std::memory_order_relaxed);
    }
  }
  pthread_mutex_unlock(&g_fail_lock);
  return fail;
}

}  // namespace

void vx_sys_fail(VxSysCall call, int err, int skip, int count) {
  if (call < 0 || call >= VX_SYS_COUNT) return;
  pthread_mutex_lock(&g_fail_lock);
  InjectedFailure& f = g_fail[call];
  // A plan that is still running is replaced, not added to: its share of the active count is taken
  // back before the new one is counted. Setting count 0 therefore just cancels the plan.
  if (f.count != 0) g_fail_active.fetch_sub(1, std::memory_order_relaxed);
  f.skip = skip < 0 ? 0 : skip;
  f.count = count;
  f.err = err;
  if (count != 0) g_fail_active.fetch_add(1, std::memory_order_relaxed);
  pthread_mutex_unlock(&g_fail_lock);
}

void vx_sys_reset() {
  pthread_mutex_lock(&g_fail_lock);
  for (auto& f : g_fail) f = InjectedFailure{};
  g_fail_active.store(0, std::memory_order_relaxed);
  pthread_mutex_unlock(&g_fail_lock);
}

const char* vx_sys_name(VxSysCall call) {
  return call >= 0 && call < VX_SYS_COUNT ? kSysNames[call] : "?";
}

// Returns from the function that uses it, with errno set as a real failing call would leave it. It
// has to stand before the real call, so that an injected failure has no side effect on files or
// sockets.
#define VX_FAIL_OR(call, failvalue)   \
  do {                                \
    int injected_err_ = 0;            \
    if (should_fail(call, &injected_err_)) { \
      errno = injected_err_;          \
      return failvalue;               \
    }                                 \
  } while (0)

int vx_open(const char* path, int flags, mode_t mode) {
  VX_FAIL_OR(VX_SYS_OPEN, -1);
  return ::open(path, flags, mode);
}

ssize_t vx_read(int fd, void* buf, std::size_t len) {
  VX_FAIL_OR(VX_SYS_READ, -1);
  return ::read(fd, buf, len);
}

ssize_t vx_write(int fd, const void* buf, std::size_t len) {
  int err = 0;
  if (should_fail(VX_SYS_WRITE, &err)) {
    // Error 0 stands for a short transfer: a request for 100 bytes writes 1 and returns 1, which
    // makes the caller's loop go round again. A request for 0 bytes stays 0.
    if (err == 0) return ::write(fd, buf, len < 1 ? len : 1);  // short write
    errno = err;
    return -1;
  }
  return ::write(fd, buf, len);
}

int vx_close(int fd) {
  int err = 0;
  if (should_fail(VX_SYS_CLOSE, &err)) {
    ::close(fd);  // the descriptor is gone either way, as with a real failing close
    // Set after the real close, which may change errno itself.
    errno = err;
    return -1;
  }
  return ::close(fd);
}

int vx_fsync(int fd) {
  VX_FAIL_OR(VX_SYS_FSYNC, -1);
  return ::fsync(fd);
}

int vx_rename(const char* from, const char* to) {
  VX_FAIL_OR(VX_SYS_RENAME, -1);
  return ::rename(from, to);
}

int vx_unlink(const char* path) {
  VX_FAIL_OR(VX_SYS_UNLINK, -1);
  return ::unlink(path);
}

int vx_socket(int domain, int type, int protocol) {
  VX_FAIL_OR(VX_SYS_SOCKET, -1);
  return ::socket(domain, type, protocol);
}

int vx_connect(int fd, const struct sockaddr* addr, socklen_t len) {
  VX_FAIL_OR(VX_SYS_CONNECT, -1);
  return ::connect(fd, addr, len);
}

int vx_bind(int fd, const struct sockaddr* addr, socklen_t len) {
  VX_FAIL_OR(VX_SYS_BIND, -1);
  return ::bind(fd, addr, len);
}

int vx_listen(int fd, int backlog) {
  VX_FAIL_OR(VX_SYS_LISTEN, -1);
  return ::listen(fd, backlog);
}

int vx_accept(int fd, struct sockaddr* addr, socklen_t* len) {
  VX_FAIL_OR(VX_SYS_ACCEPT, -1);
  return ::accept(fd, addr, len);
}

ssize_t vx_send(int fd, const void* buf, std::size_t len, int flags) {
  int err = 0;
  if (should_fail(VX_SYS_SEND, &err)) {
    if (err == 0) return ::send(fd, buf, len < 1 ? len : 1, flags);  // short send
    errno = err;
    return -1;
  }
  return ::send(fd, buf, len, flags);
}

ssize_t vx_recv(int fd, void* buf, std::size_t len, int flags) {
  VX_FAIL_OR(VX_SYS_RECV, -1);
  return ::recv(fd, buf, len, flags);
}

std::FILE* vx_fopen(const char* path, const char* mode) {
  VX_FAIL_OR(VX_SYS_FOPEN, nullptr);
  return std::fopen(path, mode);
}

std::size_t vx_fwrite(const void* buf, std::size_t size, std::size_t n, std::FILE* f) {
  int err = 0;
  if (should_fail(VX_SYS_FWRITE, &err)) {
    // Here error 0 does not mean a short transfer. A return of 0 items needs some reason in errno,
    // so a full disk is reported.
    errno = err ? err : ENOSPC;
    return 0;
  }
  return std::fwrite(buf, size, n, f);
}

// ===========================================================================
// Tasks
// ===========================================================================
namespace {

constexpr int kMaxTasks = 64;

// One slot of the task table, guarded by g_task_lock. A slot whose task has ended keeps used set
// and its id, so the id can still be looked up until vx_task_spawn takes the slot again.
struct TaskEntry {
  bool used = false;
  bool alive = false;
  int id = 0;
  pthread_t thread{};
  int priority = 0;
  int options = 0;
  int exit_status = 0;
  VxTaskEntry entry = nullptr;
  void* arg = nullptr;
  char name[32] = {};
};

pthread_mutex_t g_task_lock = PTHREAD_MUTEX_INITIALIZER;
pthread_cond_t g_task_cond = PTHREAD_COND_INITIALIZER;
TaskEntry g_tasks[kMaxTasks];
int g_next_task_id = 1;
// Stays 0 in threads that vx_task_spawn did not make. Ids start at 1, so 0 cannot match a task.
thread_local int t_task_id = 0;

// The caller holds g_task_lock, and the pointer is good only while it does: after unlocking, the
// slot may be given to another task.
TaskEntry* find_task_locked(int tid) {
  if (tid <= 0) return nullptr;
  for (auto& t : g_tasks) {
    if (t.used && t.id == tid) return &t;
  }
  return nullptr;
}

void mark_task_ended(int status) {
  pthread_mutex_lock(&g_task_lock);
  if (TaskEntry* t = find_task_locked(t_task_id)) {
    t->alive = false;
    t->exit_status = status;
  }
  // Broadcast, because the waiters share one condition but may wait for different ids. Waking a
  // single one could pick a waiter whose task is still running and leave the right one asleep.
  pthread_cond_broadcast(&g_task_cond);
  pthread_mutex_unlock(&g_task_lock);
}

void* task_trampoline(void* p) {
  auto* t = static_cast<TaskEntry*>(p);
  // Kernel tasks start with every signal deliverable; a thread would inherit
  // its creator's mask.
  sigset_t none;
  sigemptyset(&none);
  pthread_sigmask(SIG_SETMASK, &none, nullptr);
  // vx_task_spawn holds this lock until the thread handle and the name are set, so the new thread
  // waits here and its entry cannot run before the slot is complete.
  pthread_mutex_lock(&g_task_lock);
  t_task_id = t->id;
  VxTaskEntry entry = t->entry;
  void* arg = t->arg;
  pthread_mutex_unlock(&g_task_lock);
  // Called without the lock, which is not recursive: an entry that spawns, checks or signals a
  // task takes it again and would deadlock.
  entry(arg);
  mark_task_ended(0);
  return nullptr;
}

}  // namespace

int vx_task_spawn(const char* name, int priority, int options, std::size_t stack_size,
                  VxTaskEntry entry, void* arg) {
  if (!entry) return VX_ERROR;
  int injected = 0;
  if (should_fail(VX_SYS_SPAWN, &injected)) {
    errno = injected;
    return VX_ERROR;
  }
  pthread_mutex_lock(&g_task_lock);
  TaskEntry* slot = nullptr;
  // Takes the first slot that is free or whose task has ended. With 64 live tasks there is none,
  // and the spawn fails with EAGAIN.
  for (auto& t : g_tasks) {
    if (!t.used || !t.alive) {
      // A slot whose task has ended is reused; its old id stays unknown.
      slot = &t;
      break;
    }
  }
  if (!slot) {
    pthread_mutex_unlock(&g_task_lock);
    errno = EAGAIN;
    return VX_ERROR;
  }
  *slot = TaskEntry{};
  slot->used = true;
  slot->alive = true;
  slot->id = g_next_task_id++;
  // Starts over at 1 before the counter can overflow, since ids have to stay positive: 0 means
  // "not a task" and negative values are refused by the lookup.
  if (g_next_task_id == INT_MAX) g_next_task_id = 1;
  slot->priority = priority;
  slot->options = options;
  slot->entry = entry;
  slot->arg = arg;
  std::snprintf(slot->name, sizeof slot->name, "%s", name ? name : "");

  // Sanitizer builds need far more stack than the target's task did.
  std::size_t min_stack = 512 * 1024;
  std::size_t size = stack_size < min_stack ? min_stack : stack_size;
  long page = sysconf(_SC_PAGESIZE);
  // Rounds up to whole pages, since some systems refuse other stack sizes. The mask works because
  // a page size is a power of two: 600000 bytes with 4096-byte pages become 602112, which is 147
  // pages.
  if (page > 0) size = (size + static_cast<std::size_t>(page) - 1) & ~(static_cast<std::size_t>(page) - 1);

  pthread_attr_t attr;
  pthread_attr_init(&attr);
  // Detached, as nobody joins these threads: their resources go back to the system when they end,
  // and vx_task_wait_exit watches the table instead.
  pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
  pthread_attr_setstacksize(&attr, size);
  int rc = pthread_create(&slot->thread, &attr, task_trampoline, slot);
  pthread_attr_destroy(&attr);
  if (rc != 0) {
    slot->used = false;
    slot->alive = false;
    pthread_mutex_unlock(&g_task_lock);
    // pthread_create returns its error and does not set errno, so it is copied for the caller. The
    // slot was given back first; the id it had drawn is not used again until the counter wraps.
    errno = rc;
    return VX_ERROR;
  }
  if (name && *name) {
    char short_name[16];
    // Linux takes at most 15 characters and a terminator for a thread name and refuses a longer
    // one outright, so the name is cut first. The table keeps up to 31 characters.
    std::snprintf(short_name, sizeof short_name, "%s", name);
    pthread_setname_np(slot->thread, short_name);
  }
  int id = slot->id;
  pthread_mutex_unlock(&g_task_lock);
  return id;
}

int vx_task_verify(int tid) {
  pthread_mutex_lock(&g_task_lock);
  TaskEntry* t = find_task_locked(tid);
  bool alive = t && t->alive;
  pthread_mutex_unlock(&g_task_lock);
  return alive ? VX_OK : VX_ERROR;
}

void vx_task_exit(int status) {
  // Must come before pthread_exit, because the thread does not return to task_trampoline, where a
  // normal return is recorded. Without it the task would count as alive for ever and its waiters
  // would not wake.
  mark_task_ended(status);
  pthread_exit(nullptr);
}

int vx_task_self() { return t_task_id; }

// Also answers for a task that has ended, as long as its slot has not been reused;
// vx_task_priority_set wants a live one. priority may be null to ask just whether the id is known.
int vx_task_priority_get(int tid, int* priority) {
  pthread_mutex_lock(&g_task_lock);
  TaskEntry* t = find_task_locked(tid);
  if (t && priority) *priority = t->priority;
  pthread_mutex_unlock(&g_task_lock);
  return t ? VX_OK : VX_ERROR;
}

int vx_task_priority_set(int tid, int priority) {
  if (priority < 0 || priority > 255) return VX_ERROR;
  pthread_mutex_lock(&g_task_lock);
  TaskEntry* t = find_task_locked(tid);
  if (t && t->alive) t->priority = priority;
  bool ok = t && t->alive;
  pthread_mutex_unlock(&g_task_lock);
  return ok ? VX_OK : VX_ERROR;
}

// An unknown id counts as ended, which also covers a task whose slot was reused while the caller
// waited. The table is checked before the first wait, so a task that has already ended gives VX_OK
// even with a time-out of 0.
int vx_task_wait_exit(int tid, int timeout_ms) {
  struct timespec deadline;
  // The wall clock, because a condition variable with default attributes measures its deadline
  // against it. The deadline is absolute, so wake-ups for other tasks do not lengthen the wait.
  clock_gettime(CLOCK_REALTIME, &deadline);
  if (timeout_ms >= 0) {
    deadline.tv_sec += timeout_ms / 1000;
    deadline.tv_nsec += static_cast<long>(timeout_ms % 1000) * 1000000L;
    // tv_nsec must stay below one second or the wait is refused with EINVAL. For 1500 ms at 10.7 s
    // the sums are 11 s and 1200000000 ns, which become 12 s and 200000000 ns.
    if (deadline.tv_nsec >= 1000000000L) {
      deadline.tv_sec += 1;
      deadline.tv_nsec -= 1000000000L;
    }
  }
  pthread_mutex_lock(&g_task_lock);
  int result = VX_OK;
  for (;;) {
    TaskEntry* t = find_task_locked(tid);
    if (!t || !t->alive) break;
    int rc = timeout_ms < 0 ? pthread_cond_wait(&g_task_cond, &g_task_lock)
                            : pthread_cond_timedwait(&g_task_cond, &g_task_lock, &deadline);
    if (rc == ETIMEDOUT) {
      // The task may have ended between the time-out and getting the lock back, so the table
      // decides and not the return code.
      t = find_task_locked(tid);
      result = (!t || !t->alive) ? VX_OK : VX_ERROR;
      break;
    }
  }
  pthread_mutex_unlock(&g_task_lock);
  return result;
}

// ===========================================================================
// Ticks and delays
// ===========================================================================
namespace {
constexpr int kClockRate = 1000;
std::atomic<std::uint32_t> g_tick_offset{0};
}  // namespace

int vx_sys_clk_rate_get() { return kClockRate; }

std::uint32_t vx_tick_get() {
  struct timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  std::uint64_t ms = static_cast<std::uint64_t>(ts.tv_sec) * 1000u +
                     static_cast<std::uint64_t>(ts.tv_nsec) / 1000000u;
  // Keeps the low 32 bits, so the tick wraps after 4294967295: an uptime of 4294967301 ms gives 5.
  // The offset is added in the same unsigned arithmetic and may wrap as well.
  return static_cast<std::uint32_t>(ms) + g_tick_offset.load(std::memory_order_relaxed);
}

void vx_tick_set_offset(std::uint32_t offset) { g_tick_offset.store(offset, std::memory_order_relaxed); }

int vx_task_delay(int ticks) {
  if (ticks <= 0) {
    sched_yield();
    return VX_OK;
  }
  struct timespec until;
  clock_gettime(CLOCK_MONOTONIC, &until);
  // Computed in 64 bits, as nanoseconds overflow an int after about two ticks' thousand. One tick
  // is 1000000 ns, so 2500 ticks give 2500000000 ns, split below into 2 s and 500000000 ns.
  long long ns = static_cast<long long>(ticks) * (1000000000LL / kClockRate);
  until.tv_sec += static_cast<time_t>(ns / 1000000000LL);
  until.tv_nsec += static_cast<long>(ns % 1000000000LL);
  if (until.tv_nsec >= 1000000000L) {
    until.tv_sec += 1;
    until.tv_nsec -= 1000000000L;
  }
  // Sleeping until a fixed time makes the restart after a signal simple: the same deadline is used
  // again, so interruptions neither shorten nor stretch the delay.
  while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &until, nullptr) == EINTR) {
  }
  return VX_OK;
}

void vx_delay_one_second() { vx_task_delay(vx_sys_clk_rate_get()); }

// ===========================================================================
// Mutex semaphores
// ===========================================================================
struct VxSem {
  pthread_mutex_t mutex;
};

// Of the options just VX_SEM_INVERSION_SAFE has an effect, turning on priority inheritance; the
// others are accepted and ignored. The caller owns the result and frees it with vx_sem_delete;
// null means no memory or a refused mutex.
VxSemId vx_sem_m_create(int options) {
  auto* sem = static_cast<VxSem*>(std::malloc(sizeof(VxSem)));
  if (!sem) return nullptr;
  pthread_mutexattr_t attr;
  pthread_mutexattr_init(&attr);
  pthread_mutexattr_settype(&attr, PTHREAD_MUTEX_RECURSIVE);
  if (options & VX_SEM_INVERSION_SAFE) pthread_mutexattr_setprotocol(&attr, PTHREAD_PRIO_INHERIT);
  int rc = pthread_mutex_init(&sem->mutex, &attr);
  pthread_mutexattr_destroy(&attr);
  if (rc != 0) {
    std::free(sem);
    return nullptr;
  }
  return sem;
}

// The mutex is recursive, so the owner gets it again at once and must give it back as many times
// as it took it. A time-out of 0 tries without waiting.
int vx_sem_take(VxSemId sem, int timeout_ticks) {
  if (!sem) return VX_ERROR;
  int rc;
  if (timeout_ticks == VX_WAIT_FOREVER) {
    rc = pthread_mutex_lock(&sem->mutex);
  } else if (timeout_ticks == 0) {
    rc = pthread_mutex_trylock(&sem->mutex);
  } else {
    struct timespec deadline;
    // pthread_mutex_timedlock measures its deadline on the wall clock, unlike vx_task_delay, which
    // sleeps on the monotonic one.
    clock_gettime(CLOCK_REALTIME, &deadline);
    long long ns = static_cast<long long>(timeout_ticks) * (1000000000LL / kClockRate);
    deadline.tv_sec += static_cast<time_t>(ns / 1000000000LL);
    deadline.tv_nsec += static_cast<long>(ns % 1000000000LL);
    if (deadline.tv_nsec >= 1000000000L) {
      deadline.tv_sec += 1;
      deadline.tv_nsec -= 1000000000L;
    }
    rc = pthread_mutex_timedlock(&sem->mutex, &deadline);
  }
  return rc == 0 ? VX_OK : VX_ERROR;
}

int vx_sem_give(VxSemId sem) {
  if (!sem) return VX_ERROR;
  // A recursive mutex knows its owner: giving from another thread, or once too often, changes
  // nothing and returns VX_ERROR.
  return pthread_mutex_unlock(&sem->mutex) == 0 ? VX_OK : VX_ERROR;
}

int vx_sem_delete(VxSemId sem) {
  if (!sem) return VX_ERROR;
  pthread_mutex_destroy(&sem->mutex);
  std::free(sem);
  return VX_OK;
}

// ===========================================================================
// Signals
// ===========================================================================
namespace {

constexpr int kCodes[] = {VX_SIGINT,        VX_SIGTERM,      VX_SIGCHLD,       VX_SIG_RECONNECT,
                          VX_SIG_ACCESS,    VX_SIG_RECONFIG, VX_SIG_HEARTBEAT};
// Indexed by code, whose highest value is 31. Atomic, because a signal can run trampoline at any
// moment, and a lock taken there could deadlock with the thread it interrupted.
std::atomic<VxSigHandler> g_handlers[32];

// The Linux signals 20, 21, 22, 30 and 31 are job-control and system signals;
// the codes that carry the module's own requests go to the user and real-time
// signals instead. The task's own stop codes 2 and 15 are real-time signals
// too: on the panel they are sent to the task, while a Linux SIGINT or SIGTERM
// sent to the process belongs to the host. Were they the same signals, the
// task's wait (which unblocks its codes) could take the host's SIGTERM: the
// module would stop by itself and the host would never see its stop signal.
int linux_of(int code) {
  switch (code) {
    case VX_SIGINT: return SIGRTMIN + 4;
    case VX_SIGTERM: return SIGRTMIN + 5;
    // Not the Linux SIGCHLD: ignoring that one makes the kernel discard ended children, and the
    // host's own wait calls would no longer find them.
    case VX_SIGCHLD: return SIGRTMIN + 3;
    case VX_SIG_RECONNECT: return SIGUSR1;
    case VX_SIG_ACCESS: return SIGUSR2;
    case VX_SIG_RECONFIG: return SIGRTMIN + 1;
    case VX_SIG_HEARTBEAT: return SIGRTMIN + 2;
    default: return 0;
  }
}

// The one function installed with Linux for the module's handlers. It turns the signal back into
// its code and calls the handler from the table, so handlers run in signal context and are bound
// by its limits.
void trampoline(int linux_sig) {
  int code = vx_signal_from_linux(linux_sig);
  if (code <= 0 || code >= 32) return;
  VxSigHandler h = g_handlers[code].load(std::memory_order_relaxed);
  // While vx_signal is switching to default or ignore, the table already holds the new value but
  // Linux still calls this function. Such a late signal is dropped here.
  if (h && h != vx_sig_ignore) h(code);
}

}  // namespace

int vx_signal_to_linux(int code) { return linux_of(code); }

int vx_signal_from_linux(int linux_sig) {
  for (int code : kCodes) {
    if (linux_of(code) == linux_sig) return code;
  }
  return 0;
}

void vx_sig_ignore(int) {}

int vx_signal(int code, VxSigHandler handler) {
  int sig = linux_of(code);
  if (sig == 0) return VX_ERROR;
  // Stored before sigaction, so that a signal arriving right after the installation already finds
  // its handler.
  g_handlers[code].store(handler, std::memory_order_relaxed);
  struct sigaction sa;
  // Leaves sa_flags at 0, without SA_RESTART: a blocking call hit by the signal returns EINTR
  // instead of resuming, which lets a waiting task notice its signal.
  std::memset(&sa, 0, sizeof sa);
  sigemptyset(&sa.sa_mask);
  if (handler == VX_SIG_DFL) {
    sa.sa_handler = SIG_DFL;
  } else if (handler == vx_sig_ignore) {
    sa.sa_handler = SIG_IGN;
  } else {
    sa.sa_handler = trampoline;
  }
  return sigaction(sig, &sa, nullptr) == 0 ? VX_OK : VX_ERROR;
}

int vx_signal_save(int code, VxSigSaved* saved) {
  int sig = linux_of(code);
  if (sig == 0) return VX_ERROR;
  saved->handler = g_handlers[code].load(std::memory_order_relaxed);
  return sigaction(sig, nullptr, &saved->action) == 0 ? VX_OK : VX_ERROR;
}

int vx_signal_restore(int code, const VxSigSaved* saved) {
  int sig = linux_of(code);
  if (sig == 0) return VX_ERROR;
  // Both halves are needed. The saved action may be trampoline, which looks up the handler in this
  // table, so the table is put right before the action becomes active.
  g_handlers[code].store(saved->handler, std::memory_order_relaxed);
  return sigaction(sig, &saved->action, nullptr) == 0 ? VX_OK : VX_ERROR;
}

int vx_task_kill(int tid, int code) {
  int sig = linux_of(code);
  if (tid <= 0 || sig == 0) return VX_ERROR;
  pthread_mutex_lock(&g_task_lock);
  TaskEntry* t = find_task_locked(tid);
  // The task marks itself ended under this lock before its thread goes, so the
  // thread still exists while it is alive here.
  int rc = (t && t->alive) ? pthread_kill(t->thread, sig) : ESRCH;
  pthread_mutex_unlock(&g_task_lock);
  if (rc != 0) {
    errno = rc;
    return VX_ERROR;
  }
  return VX_OK;
}

void vx_sigset_from_codes(std::uint32_t code_mask, sigset_t* set) {
  sigemptyset(set);
  // Starts at 1, as bit 0 belongs to no code. A mask with bits 2 and 21 gives SIGRTMIN + 4 and
  // SIGUSR1; bits without a Linux signal are passed over.
  for (int code = 1; code < 32; ++code) {
    if (code_mask & (1u << code)) {
      int sig = linux_of(code);
      if (sig) sigaddset(set, sig);
    }
  }
}

// ===========================================================================
// Files
// ===========================================================================
int vx_file_copy(const char* from, const char* to) {
  int in = vx_open(from, O_RDONLY | O_CLOEXEC, 0);
  if (in < 0) return VX_ERROR;
  struct stat st;
  mode_t mode = 0644;
  // The copy takes over the source's permission bits, without set-id and sticky bits. They count
  // just when the open creates the file, and the umask still applies.
  if (fstat(in, &st) == 0) mode = st.st_mode & 0777;
  int out = vx_open(to, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode);
  if (out < 0) {
    int e = errno;
    vx_close(in);
    errno = e;
    return VX_ERROR;
  }
  char buf[16384];
  bool ok = true;
  for (;;) {
    ssize_t n = vx_read(in, buf, sizeof buf);
    if (n == 0) break;
    if (n < 0) {
      if (errno == EINTR) continue;
      ok = false;
      break;
    }
    ssize_t done = 0;
    // A write may take less than it was given. If 1 of 100 bytes goes out, the next round writes
    // the other 99 from buf + 1.
    while (done < n) {
      ssize_t w = vx_write(out, buf + done, static_cast<std::size_t>(n - done));
      if (w < 0) {
        if (errno == EINTR) continue;
        ok = false;
        break;
      }
      done += w;
    }
    if (!ok) break;
  }
  // Kept now, because the closes and the unlink below may overwrite errno. Later failures replace
  // it only when the copy was good so far, so the caller sees the first cause.
  int err = ok ? 0 : errno;
  if (ok && vx_fsync(out) != 0) {
    ok = false;
    err = errno;
  }
  // Closing can report a write error that came late, so its result decides too. It is called even
  // after a failure, to release the descriptor.
  if (vx_close(out) != 0 && ok) {
    ok = false;
    err = errno;
  }
  vx_close(in);
  if (!ok) {
    ::unlink(to);
    errno = err;
    return VX_ERROR;
  }
  return VX_OK;
}

// ===========================================================================
// Sockets and waits
// ===========================================================================
int vx_send_flags_nowait() { return MSG_DONTWAIT | MSG_NOSIGNAL; }

bool vx_errno_would_block(int err) {
  // EINPROGRESS is what a non-blocking connect gives while the connection is still being made.
  return err == EAGAIN || err == EWOULDBLOCK || err == EINPROGRESS;
}

bool vx_errno_addr_not_avail(int err) { return err == EADDRNOTAVAIL; }

int vx_set_nonblocking(int fd, bool on) {
  // The current flags are read first, since F_SETFL replaces the whole set and would drop others
  // such as O_APPEND.
  int flags = fcntl(fd, F_GETFL, 0);
  if (flags < 0) return VX_ERROR;
  flags = on ? (flags | O_NONBLOCK) : (flags & ~O_NONBLOCK);
  return fcntl(fd, F_SETFL, flags) == 0 ? VX_OK : VX_ERROR;
}

void vx_fd_zero(VxFdSet* set) { std::memset(set->bits, 0, sizeof set->bits); }

void vx_fd_set(int fd, VxFdSet* set) {
  // Each word holds 32 descriptors: 70 is bit 6 of word 2, and 2047 is bit 31 of word 63. Numbers
  // outside the range are ignored, so they cannot touch memory beyond the set.
  if (fd >= 0 && fd < VX_FD_SETSIZE) set->bits[fd / 32] |= 1u << (fd % 32);
}

void vx_fd_clr(int fd, VxFdSet* set) {
  if (fd >= 0 && fd < VX_FD_SETSIZE) set->bits[fd / 32] &= ~(1u << (fd % 32));
}

bool vx_fd_isset(int fd, const VxFdSet* set) {
  return fd >= 0 && fd < VX_FD_SETSIZE && (set->bits[fd / 32] >> (fd % 32)) & 1u;
}

int vx_select(int nfds, VxFdSet* readfds, VxFdSet* writefds, VxFdSet* exceptfds,
              const struct timespec* timeout, const sigset_t* sigmask) {
  int injected = 0;
  if (should_fail(VX_SYS_SELECT, &injected)) {
    errno = injected;
    return -1;
  }
  if (nfds < 0 || nfds > VX_FD_SETSIZE) {
    errno = EINVAL;
    return -1;
  }
  // Kept off the stack because of its size, and per thread so that tasks can wait at the same time
  // without sharing it.
  static thread_local pollfd fds[VX_FD_SETSIZE];
  int count = 0;
  for (int fd = 0; fd < nfds; ++fd) {
    short ev = 0;
    if (readfds && vx_fd_isset(fd, readfds)) ev |= POLLIN;
    if (writefds && vx_fd_isset(fd, writefds)) ev |= POLLOUT;
    if (exceptfds && vx_fd_isset(fd, exceptfds)) ev |= POLLPRI;
    // A descriptor in several sets gets one entry with the events combined; one in no set gets
    // none, so ppoll sees just what was asked for.
    if (ev) fds[count++] = {fd, ev, 0};
  }
  int rc = ppoll(fds, static_cast<nfds_t>(count), timeout, sigmask);
  if (rc < 0) return -1;
  for (int i = 0; i < count; ++i) {
    // ppoll flags a closed descriptor in its entry and still succeeds, while select fails with
    // EBADF. This check comes before the sets are cleared, so on failure the caller's sets are
    // unchanged.
    if (fds[i].revents & POLLNVAL) {
      errno = EBADF;
      return -1;
    }
  }
  if (readfds) vx_fd_zero(readfds);
  if (writefds) vx_fd_zero(writefds);
  if (exceptfds) vx_fd_zero(exceptfds);
  // Counts bits, not descriptors as ppoll does: a socket that is both readable and writable, and
  // was asked for both, makes rc 1 but ready 2.
  int ready = 0;
  for (int i = 0; i < count && rc > 0; ++i) {
    short ev = fds[i].events, re = fds[i].revents;
    if (!re) continue;
    // select reports errors and hang-ups as readable and writable.
    if ((ev & POLLIN) && (re & (POLLIN | POLLHUP | POLLERR))) {
      // readfds cannot be null here, because POLLIN was requested only for a descriptor found in
      // it. The same holds for the other two sets.
      vx_fd_set(fds[i].fd, readfds);
      ++ready;
    }
    if ((ev & POLLOUT) && (re & (POLLOUT | POLLHUP | POLLERR))) {
      vx_fd_set(fds[i].fd, writefds);
      ++ready;
    }
    if ((ev & POLLPRI) && (re & POLLPRI)) {
      vx_fd_set(fds[i].fd, exceptfds);
      ++ready;
    }
  }
  return ready;
}

// ===========================================================================
// Strong random bytes
// ===========================================================================
int vx_strong_random(void* out, std::size_t len) {
  auto* p = static_cast<unsigned char*>(out);
  std::size_t done = 0;
  int injected = 0;
  // The injected error value is not reported: a planned failure skips getrandom and leads to the
  // device, so a test can exercise that path.
  bool use_getrandom = !should_fail(VX_SYS_GETRANDOM, &injected);
  while (use_getrandom && done < len) {
    ssize_t n = getrandom(p + done, len - done, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      break;
    }
    // getrandom may return fewer bytes than asked for, above all for large requests, so the loop
    // goes on behind those already filled in.
    done += static_cast<std::size_t>(n);
  }
  if (done == len) return VX_OK;

  // Kernels without the call still have the device.
  int fd = vx_open("/dev/urandom", O_RDONLY | O_CLOEXEC, 0);
  if (fd < 0) return VX_ERROR;
  // Starts again from the first byte, overwriting what getrandom may have delivered before it
  // failed.
  done = 0;
  while (done < len) {
    ssize_t n = vx_read(fd, p + done, len - done);
    if (n < 0 && errno == EINTR) continue;
    // An end of file also stops the loop, which would otherwise spin for ever; the short total
    // then gives VX_ERROR.
    if (n <= 0) break;
    done += static_cast<std::size_t>(n);
  }
  vx_close(fd);
  return done == len ? VX_OK : VX_ERROR;
}
