// The kernel services the agent module expects of its real-time kernel, on Linux.
//
// The module was written for a kernel with tasks, mutex semaphores, a tick
// counter and task signals. This layer gives those services the same shape over
// POSIX threads and signals, so the rest of the code builds unchanged for the
// panel and for Linux. Every system call that a test may want to fail goes
// through the syscall table at the end of this header.
#pragma once

#include <csignal>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <ctime>
#include <sys/socket.h>
#include <sys/types.h>

// ---------------------------------------------------------------------------
// Result codes of the kernel calls
// ---------------------------------------------------------------------------
inline constexpr int VX_OK = 0;
inline constexpr int VX_ERROR = -1;

// ---------------------------------------------------------------------------
// Tasks
// ---------------------------------------------------------------------------
// A task is a thread with a small positive id. Its exit (vx_task_exit, or a
// return from its entry) ends the task alone, never the process. A new task
// starts with every signal unblocked, as kernel tasks do.
using VxTaskEntry = void (*)(void* arg);

// Spawns a task; priority and options are kept (0 high .. 255 low) but do not
// schedule anything on Linux. The stack is at least stack_size bytes. Returns
// the task id (> 0) or VX_ERROR.
[[nodiscard]] int vx_task_spawn(const char* name, int priority, int options, std::size_t stack_size,
                                VxTaskEntry entry, void* arg);

// VX_OK while the task exists (has not ended), VX_ERROR otherwise.
[[nodiscard]] int vx_task_verify(int tid);

// Ends the calling task with a status; the process goes on. Must be called from
// a task made by vx_task_spawn.
[[noreturn]] void vx_task_exit(int status);

// Id of the calling task, 0 when the caller is not a spawned task.
[[nodiscard]] int vx_task_self();

// Priority of a task; VX_ERROR for an unknown id.
[[nodiscard]] int vx_task_priority_get(int tid, int* priority);
[[nodiscard]] int vx_task_priority_set(int tid, int priority);

// Waits for a task to end (test helper; the kernel API has no join). Returns
// VX_OK when it ended within timeout_ms (negative waits for ever).
int vx_task_wait_exit(int tid, int timeout_ms);

// ---------------------------------------------------------------------------
// Ticks and delays
// ---------------------------------------------------------------------------
// The tick counter is 32 bits wide and wraps; elapsed time is (now - then) in
// unsigned arithmetic.
[[nodiscard]] int vx_sys_clk_rate_get();  // ticks per second
[[nodiscard]] std::uint32_t vx_tick_get();
// Test hook: adds an offset to every tick value (to move the counter near its wrap).
void vx_tick_set_offset(std::uint32_t offset);

// Sleeps for a number of ticks (0 only yields); a signal does not cut it short.
int vx_task_delay(int ticks);
// One-second delay, as the module's polls use.
void vx_delay_one_second();

// ---------------------------------------------------------------------------
// Mutex semaphores (recursive for their owner)
// ---------------------------------------------------------------------------
inline constexpr int VX_SEM_Q_PRIORITY = 0x1;
inline constexpr int VX_SEM_DELETE_SAFE = 0x4;
inline constexpr int VX_SEM_INVERSION_SAFE = 0x8;
inline constexpr int VX_WAIT_FOREVER = -1;

struct VxSem;
using VxSemId = VxSem*;

[[nodiscard]] VxSemId vx_sem_m_create(int options);
int vx_sem_take(VxSemId sem, int timeout_ticks);
int vx_sem_give(VxSemId sem);
int vx_sem_delete(VxSemId sem);

// ---------------------------------------------------------------------------
// Signals
// ---------------------------------------------------------------------------
// The module speaks the kernel's signal codes; this layer maps each to a Linux
// signal and back. Codes: 2 interrupt, 15 terminate, 20 child (wake only),
// 21 reconnect, 22 access level, 30 agents and relays changed, 31 heartbeat.
inline constexpr int VX_SIGINT = 2;
inline constexpr int VX_SIGTERM = 15;
inline constexpr int VX_SIGCHLD = 20;
inline constexpr int VX_SIG_RECONNECT = 21;
inline constexpr int VX_SIG_ACCESS = 22;
inline constexpr int VX_SIG_RECONFIG = 30;
inline constexpr int VX_SIG_HEARTBEAT = 31;

// Linux signal of a code, 0 when the code has none.
[[nodiscard]] int vx_signal_to_linux(int code);
// Code of a Linux signal, 0 when it is not one of ours.
[[nodiscard]] int vx_signal_from_linux(int linux_sig);

using VxSigHandler = void (*)(int code);
inline const VxSigHandler VX_SIG_DFL = nullptr;
// Handler that ignores the signal.
void vx_sig_ignore(int code);

// Installs a handler for a code (process-wide, as Linux signal handlers are);
// the handler receives the code. VX_SIG_DFL restores the default action and
// vx_sig_ignore ignores it. Ignoring code 20 changes nothing on Linux, so that
// the host process's children are still reaped by their parents. Returns
// VX_ERROR for a code without a Linux signal.
int vx_signal(int code, VxSigHandler handler);

// What a code's signal does now (the Linux action and this layer's handler), so
// that a caller who installs a handler for a while can put the old one back.
struct VxSigSaved {
  struct sigaction action;
  VxSigHandler handler;
};
// Saves the current disposition of a code; VX_ERROR for a code without a Linux signal.
int vx_signal_save(int code, VxSigSaved* saved);
// Puts a saved disposition back; VX_ERROR for a code without a Linux signal.
int vx_signal_restore(int code, const VxSigSaved* saved);

// Sends a code to a task; VX_ERROR when the task does not exist. Task id 0 is
// refused (on POSIX it would address the whole process group).
int vx_task_kill(int tid, int code);

// A set of codes as a bit mask (bit n for code n) turned into a Linux signal set.
void vx_sigset_from_codes(std::uint32_t code_mask, sigset_t* set);

// ---------------------------------------------------------------------------
// Files
// ---------------------------------------------------------------------------
// Copies a file, checking every step (open, each read and write, flush to disk,
// close). The destination is created anew. VX_OK or VX_ERROR with errno set;
// after a failure the destination is removed.
[[nodiscard]] int vx_file_copy(const char* from, const char* to);

// ---------------------------------------------------------------------------
// Sockets and waits
// ---------------------------------------------------------------------------
// Send flags of the module's non-blocking sends: do not wait, no SIGPIPE.
[[nodiscard]] int vx_send_flags_nowait();
// True for the errors that mean "try again later" on a non-blocking socket
// (the kernel's 11, 68 and 70: would block, in progress, again).
[[nodiscard]] bool vx_errno_would_block(int err);
// True for "the address is not available on this host".
[[nodiscard]] bool vx_errno_addr_not_avail(int err);
// Sets or clears non-blocking mode on a descriptor; VX_OK or VX_ERROR.
int vx_set_nonblocking(int fd, bool on);

// Descriptor sets wider than the C library's fd_set: the kernel's select covers
// descriptors 0-2047.
inline constexpr int VX_FD_SETSIZE = 2048;
struct VxFdSet {
  std::uint32_t bits[VX_FD_SETSIZE / 32];
};
void vx_fd_zero(VxFdSet* set);
void vx_fd_set(int fd, VxFdSet* set);
void vx_fd_clr(int fd, VxFdSet* set);
[[nodiscard]] bool vx_fd_isset(int fd, const VxFdSet* set);

// select() over descriptors below nfds (at most VX_FD_SETSIZE), any of the sets
// may be null. The time-out is not changed (null waits for ever). With a signal
// mask the mask is installed for the wait only, atomically, as pselect does.
// Returns the number of ready bits, 0 on time-out, -1 with errno (EINTR when a
// signal arrived).
int vx_select(int nfds, VxFdSet* readfds, VxFdSet* writefds, VxFdSet* exceptfds,
              const struct timespec* timeout, const sigset_t* sigmask);

// ---------------------------------------------------------------------------
// Strong random bytes
// ---------------------------------------------------------------------------
// Fills out with bytes from the kernel's cryptographically strong source
// (getrandom, else /dev/urandom). VX_OK, or VX_ERROR when not all could be had.
[[nodiscard]] int vx_strong_random(void* out, std::size_t len);

// ---------------------------------------------------------------------------
// Syscall table: the system calls this layer and the module make through it,
// each of which a test can make fail.
// ---------------------------------------------------------------------------
enum VxSysCall : int {
  VX_SYS_OPEN,
  VX_SYS_READ,
  VX_SYS_WRITE,
  VX_SYS_CLOSE,
  VX_SYS_FSYNC,
  VX_SYS_RENAME,
  VX_SYS_UNLINK,
  VX_SYS_SOCKET,
  VX_SYS_CONNECT,
  VX_SYS_BIND,
  VX_SYS_LISTEN,
  VX_SYS_ACCEPT,
  VX_SYS_SEND,
  VX_SYS_RECV,
  VX_SYS_SELECT,
  VX_SYS_SPAWN,
  VX_SYS_FOPEN,
  VX_SYS_FWRITE,
  VX_SYS_GETRANDOM,
  VX_SYS_COUNT
};

// After `skip` more successful calls of `call`, the next `count` calls fail
// with `err` (count < 0: every call from then on). For short writes and
// reads, a failing VX_SYS_WRITE / VX_SYS_SEND with err 0 transfers one byte.
void vx_sys_fail(VxSysCall call, int err, int skip, int count);
// Clears every injected failure.
void vx_sys_reset();
// Name of a call ("open", "write", ...).
[[nodiscard]] const char* vx_sys_name(VxSysCall call);

// The calls themselves, with the C library's signatures and results.
int vx_open(const char* path, int flags, mode_t mode);
ssize_t vx_read(int fd, void* buf, std::size_t len);
ssize_t vx_write(int fd, const void* buf, std::size_t len);
int vx_close(int fd);
int vx_fsync(int fd);
int vx_rename(const char* from, const char* to);
int vx_unlink(const char* path);
int vx_socket(int domain, int type, int protocol);
int vx_connect(int fd, const struct sockaddr* addr, socklen_t len);
int vx_bind(int fd, const struct sockaddr* addr, socklen_t len);
int vx_listen(int fd, int backlog);
int vx_accept(int fd, struct sockaddr* addr, socklen_t* len);
ssize_t vx_send(int fd, const void* buf, std::size_t len, int flags);
ssize_t vx_recv(int fd, void* buf, std::size_t len, int flags);
std::FILE* vx_fopen(const char* path, const char* mode);
std::size_t vx_fwrite(const void* buf, std::size_t size, std::size_t n, std::FILE* f);

