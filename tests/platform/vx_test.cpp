// The kernel-services layer on Linux: tasks end alone, signal codes survive the
// trip through Linux signals, mutexes are recursive, the tick wraps cleanly,
// the file copy checks every step and select reaches past descriptor 1024.
#include "platform/vx/vx.h"

#include <atomic>
#include <cerrno>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <pthread.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

#include "tests/support/test_support.h"

namespace {

// Records how far the task got: 1 means it reached the exit call, 2 would mean that the call
// returned.
std::atomic<int> g_stage{0};

void task_that_exits(void*) {
  g_stage = 1;
  vx_task_exit(7);
  g_stage = 2;  // never reached
}

TEST(VxTask, ExitEndsOnlyTheTask) {
  g_stage = 0;
  int tid = vx_task_spawn("Exiter", 190, 0x19, 60000, task_that_exits, nullptr);
  ASSERT_GT(tid, 0);
  // Waiting for the end comes before reading g_stage; otherwise the check would race with the
  // task.
  ASSERT_EQ(vx_task_wait_exit(tid, 5000), VX_OK);
  EXPECT_EQ(g_stage.load(), 1);
  EXPECT_EQ(vx_task_verify(tid), VX_ERROR);
  // The process (this test) is still here and can spawn again with a new id.
  int tid2 = vx_task_spawn("Exiter", 190, 0x19, 60000, task_that_exits, nullptr);
  ASSERT_GT(tid2, 0);
  // A fresh id keeps a stale one from naming a later task.
  EXPECT_NE(tid2, tid);
  EXPECT_EQ(vx_task_wait_exit(tid2, 5000), VX_OK);
}

std::atomic<bool> g_release{false};
// Stays alive until g_release is set, so the test can query a task that is certainly still
// running.
void task_that_waits(void*) {
  while (!g_release) vx_task_delay(1);
}

TEST(VxTask, VerifyPriorityAndSelf) {
  g_release = false;
  int tid = vx_task_spawn("Waiter", 190, 0, 60000, task_that_waits, nullptr);
  ASSERT_GT(tid, 0);
  EXPECT_EQ(vx_task_verify(tid), VX_OK);
  // Starts at a value that is no expected priority, so a get that stores nothing is noticed.
  int prio = -1;
  EXPECT_EQ(vx_task_priority_get(tid, &prio), VX_OK);
  EXPECT_EQ(prio, 190);
  EXPECT_EQ(vx_task_priority_set(tid, 100), VX_OK);
  EXPECT_EQ(vx_task_priority_get(tid, &prio), VX_OK);
  EXPECT_EQ(prio, 100);
  EXPECT_EQ(vx_task_priority_set(tid, 300), VX_ERROR);
  EXPECT_EQ(vx_task_self(), 0);  // the test's own thread is no task
  // The task loops until this is set, so the release must come before the wait for its end.
  g_release = true;
  EXPECT_EQ(vx_task_wait_exit(tid, 5000), VX_OK);
  EXPECT_EQ(vx_task_verify(tid), VX_ERROR);
  EXPECT_EQ(vx_task_priority_set(tid, 100), VX_ERROR);
  // Id 0 (never started) is never a task, and kill refuses it.
  EXPECT_EQ(vx_task_verify(0), VX_ERROR);
  EXPECT_EQ(vx_task_kill(0, VX_SIGINT), VX_ERROR);
}

TEST(VxTask, SpawnFailureOnDemand) {
  // The arguments are the call, the errno to report, how many calls to let through first and how
  // many to fail. Here the very next spawn fails once and the one after it works.
  vx_sys_fail(VX_SYS_SPAWN, EAGAIN, 0, 1);
  EXPECT_EQ(vx_task_spawn("Nope", 190, 0, 60000, task_that_exits, nullptr), VX_ERROR);
  int tid = vx_task_spawn("Yes", 190, 0, 60000, task_that_exits, nullptr);
  EXPECT_GT(tid, 0);
  vx_task_wait_exit(tid, 5000);
  // Injected failures outlast the call that set them up, so they are cleared before other tests
  // run.
  vx_sys_reset();
}

// ---------------------------------------------------------------------------

std::atomic<int> g_last_code{0};
std::atomic<int> g_hits{0};
// The code is stored before the counter moves. A waiter that sees g_hits change can therefore rely
// on g_last_code belonging to that delivery.
void record_code(int code) {
  g_last_code = code;
  g_hits.fetch_add(1);
}

std::atomic<bool> g_sig_task_done{false};
// Does no work of its own; it is only a live thread in which the handlers can run.
void signal_task(void*) {
  while (!g_sig_task_done) vx_task_delay(1);
}

TEST(VxSignal, EveryCodeArrivesAsItself) {
  const int codes[] = {VX_SIGINT, VX_SIGTERM, VX_SIGCHLD, VX_SIG_RECONNECT, VX_SIG_ACCESS,
                       VX_SIG_RECONFIG, VX_SIG_HEARTBEAT};
  // The Linux job-control and system signals with the same numbers are never used.
  for (int code : codes) {
    int sig = vx_signal_to_linux(code);
    ASSERT_NE(sig, 0) << code;
    EXPECT_EQ(vx_signal_from_linux(sig), code);
    if (code > 15) {
      EXPECT_NE(sig, code) << "code " << code << " must not be Linux signal " << code;
    }
    ASSERT_EQ(vx_signal(code, record_code), VX_OK);
  }
  // Code 5 is not in the list: it translates to 0, and installing a handler for it is refused.
  EXPECT_EQ(vx_signal_to_linux(5), 0);
  EXPECT_EQ(vx_signal(5, record_code), VX_ERROR);

  // Block the codes in this thread so that they reach the task only.
  sigset_t block;
  vx_sigset_from_codes(0xffffffffu, &block);
  sigset_t old;
  // A thread normally inherits its creator's mask, so the deliveries below also depend on
  // vx_task_spawn leaving these codes open in the task.
  pthread_sigmask(SIG_BLOCK, &block, &old);

  g_sig_task_done = false;
  int tid = vx_task_spawn("Sig", 190, 0, 60000, signal_task, nullptr);
  ASSERT_GT(tid, 0);
  for (int code : codes) {
    g_last_code = 0;
    // The count is taken before the kill, because the handler may run before vx_task_kill returns.
    // The loop then waits a bounded number of ticks for it to move.
    int before = g_hits.load();
    ASSERT_EQ(vx_task_kill(tid, code), VX_OK);
    for (int i = 0; i < 2000 && g_hits.load() == before; ++i) vx_task_delay(1);
    EXPECT_EQ(g_last_code.load(), code);
  }
  // Raw Linux signals map back the same way.
  g_last_code = 0;
  int before = g_hits.load();
  // A signal sent to the whole process goes to a thread that does not block it. This thread does,
  // which leaves the task to take it.
  kill(getpid(), vx_signal_to_linux(VX_SIG_HEARTBEAT));
  for (int i = 0; i < 2000 && g_hits.load() == before; ++i) vx_task_delay(1);
  EXPECT_EQ(g_last_code.load(), VX_SIG_HEARTBEAT);

  g_sig_task_done = true;
  vx_task_wait_exit(tid, 5000);
  EXPECT_EQ(vx_task_kill(tid, VX_SIGINT), VX_ERROR);  // ended
  for (int code : codes) vx_signal(code, VX_SIG_DFL);
  pthread_sigmask(SIG_SETMASK, &old, nullptr);
}

TEST(VxSignal, CodeMaskToSet) {
  sigset_t set;
  // Bit n of the mask stands for code n, so this selects codes 21 and 15. The resulting set holds
  // the translated Linux numbers, which is why plain 21 must be absent from it.
  vx_sigset_from_codes((1u << 21) | (1u << 15), &set);
  EXPECT_TRUE(sigismember(&set, vx_signal_to_linux(21)));
  EXPECT_TRUE(sigismember(&set, vx_signal_to_linux(15)));
  EXPECT_FALSE(sigismember(&set, vx_signal_to_linux(2)));
  EXPECT_FALSE(sigismember(&set, 21));
  // The process's own SIGINT and SIGTERM stay the host's: no task code maps to them.
  for (int code : {2, 15, 20, 21, 22, 30, 31}) {
    EXPECT_NE(vx_signal_to_linux(code), SIGINT) << code;
    EXPECT_NE(vx_signal_to_linux(code), SIGTERM) << code;
  }
}

// ---------------------------------------------------------------------------

TEST(VxSem, RecursiveForOwnerExclusiveForOthers) {
  VxSemId sem = vx_sem_m_create(VX_SEM_Q_PRIORITY | VX_SEM_DELETE_SAFE | VX_SEM_INVERSION_SAFE);
  ASSERT_NE(sem, nullptr);
  ASSERT_EQ(vx_sem_take(sem, VX_WAIT_FOREVER), VX_OK);
  ASSERT_EQ(vx_sem_take(sem, VX_WAIT_FOREVER), VX_OK);
  int other = VX_OK;
  // The attempt has to come from another thread, since the owner would simply take the mutex once
  // more. Joining before the check makes the result in other visible here.
  std::thread t([&] { other = vx_sem_take(sem, 50); });
  t.join();
  EXPECT_EQ(other, VX_ERROR);
  EXPECT_EQ(vx_sem_give(sem), VX_OK);
  // One give has undone only one of the two takes, so even an attempt without waiting must fail.
  std::thread t2([&] { other = vx_sem_take(sem, 0); });
  t2.join();
  EXPECT_EQ(other, VX_ERROR);  // still held once
  EXPECT_EQ(vx_sem_give(sem), VX_OK);
  std::thread t3([&] {
    other = vx_sem_take(sem, 0);
    // The thread that took the mutex gives it back itself, so it is free when it is deleted.
    if (other == VX_OK) vx_sem_give(sem);
  });
  t3.join();
  EXPECT_EQ(other, VX_OK);
  EXPECT_EQ(vx_sem_delete(sem), VX_OK);
}

// ---------------------------------------------------------------------------

TEST(VxTick, WrapsWithoutAJump) {
  // At 1000 ticks a second one tick is a millisecond, which the bounds below rely on.
  EXPECT_EQ(vx_sys_clk_rate_get(), 1000);
  std::uint32_t raw = vx_tick_get();
  // Put the counter 50 ticks before its wrap.
  vx_tick_set_offset(0xFFFFFFFFu - 50u - raw);
  std::uint32_t before = vx_tick_get();
  EXPECT_GT(before, 0xFFFFFF00u);
  vx_task_delay(120);
  std::uint32_t after = vx_tick_get();
  // The offset is put back before the checks, so no later test runs on a shifted tick.
  vx_tick_set_offset(0);
  EXPECT_LT(after, before);  // wrapped
  // Unsigned subtraction stays right across the wrap: from 0xFFFFFFCD to 69 it gives 120. The
  // upper bound of 5000 leaves room for a slow machine.
  std::uint32_t elapsed = after - before;
  EXPECT_GE(elapsed, 120u);
  EXPECT_LT(elapsed, 5000u);
}

TEST(VxTick, DelayIsNotCutShortBySignals) {
  // The handler has to be in place before the first signal, whose default action could end the
  // process.
  ASSERT_EQ(vx_signal(VX_SIG_HEARTBEAT, record_code), VX_OK);
  std::uint32_t start = vx_tick_get();
  pthread_t self = pthread_self();
  std::thread poker([self] {
    // Five signals 20 ms apart fall well inside the 200 tick delay, so a delay that ended on the
    // first one would come out far too short.
    for (int i = 0; i < 5; ++i) {
      usleep(20000);
      pthread_kill(self, vx_signal_to_linux(VX_SIG_HEARTBEAT));
    }
  });
  vx_task_delay(200);
  std::uint32_t elapsed = vx_tick_get() - start;
  // The thread is joined before the default action returns, so no late signal can meet it.
  poker.join();
  vx_signal(VX_SIG_HEARTBEAT, VX_SIG_DFL);
  EXPECT_GE(elapsed, 200u);
}

// ---------------------------------------------------------------------------

TEST(VxFile, CopyChecksEveryStep) {
  brv_test::TempDir dir;
  // A fixed seed gives the same bytes on every run.
  brv_test::TestRng rng(42);
  auto data = rng.bytes(100000);
  std::string src = dir.file("src.bin"), dst = dir.file("dst.bin");
  brv_test::write_file(src, std::string_view(reinterpret_cast<const char*>(data.data()), data.size()));
  // Mode 0600 is narrower than what a new file usually gets, so a copy that ignored the source's
  // mode would be noticed.
  chmod(src.c_str(), 0600);

  ASSERT_EQ(vx_file_copy(src.c_str(), dst.c_str()), VX_OK);
  EXPECT_EQ(brv_test::read_file(dst), brv_test::read_file(src));
  struct stat st;
  ASSERT_EQ(stat(dst.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  // Short writes still give the whole file.
  vx_sys_fail(VX_SYS_WRITE, 0, 0, 3);
  ASSERT_EQ(vx_file_copy(src.c_str(), dst.c_str()), VX_OK);
  EXPECT_EQ(brv_test::read_file(dst), brv_test::read_file(src));
  vx_sys_reset();

  struct Case {
    VxSysCall call;
    int err;
    // The number of calls that succeed first picks the step that fails. With 1 on open the source
    // opens and the destination does not; with 2 on read the third read fails, so the data must be
    // long enough to need one.
    int skip;
  } cases[] = {
      {VX_SYS_OPEN, ENOENT, 0},   // source
      {VX_SYS_OPEN, EACCES, 1},   // destination
      {VX_SYS_READ, EIO, 2},      // a later read
      {VX_SYS_WRITE, ENOSPC, 1},  // disk full mid-way
      {VX_SYS_FSYNC, EIO, 0},
      {VX_SYS_CLOSE, EIO, 0},     // closing the destination
  };
  for (const auto& c : cases) {
    // Removes the good copy from the step before, so that a file found afterwards can only be a
    // leftover of this failure.
    unlink(dst.c_str());
    vx_sys_fail(c.call, c.err, c.skip, 1);
    errno = 0;
    EXPECT_EQ(vx_file_copy(src.c_str(), dst.c_str()), VX_ERROR) << vx_sys_name(c.call);
    // The original error must survive the cleanup, whose own close and unlink calls could
    // overwrite errno.
    EXPECT_EQ(errno, c.err) << vx_sys_name(c.call);
    EXPECT_FALSE(brv_test::file_exists(dst)) << vx_sys_name(c.call) << ": partial copy left";
    vx_sys_reset();
  }
  EXPECT_EQ(vx_file_copy(dir.file("missing").c_str(), dst.c_str()), VX_ERROR);
}

TEST(VxSys, SkipAndCountSemantics) {
  brv_test::TempDir dir;
  std::string p = dir.file("f");
  // Two calls pass, the next two fail with EMFILE and the fifth passes again, as the five results
  // show.
  vx_sys_fail(VX_SYS_OPEN, EMFILE, 2, 2);
  int results[5];
  for (int& r : results) {
    int fd = vx_open(p.c_str(), O_CREAT | O_WRONLY, 0600);
    r = fd >= 0 ? 0 : errno;
    if (fd >= 0) vx_close(fd);
  }
  EXPECT_EQ(results[0], 0);
  EXPECT_EQ(results[1], 0);
  EXPECT_EQ(results[2], EMFILE);
  EXPECT_EQ(results[3], EMFILE);
  EXPECT_EQ(results[4], 0);
  // A count of -1 keeps failing until the reset. The file is untouched by then, so the last unlink
  // succeeds.
  vx_sys_fail(VX_SYS_UNLINK, EPERM, 0, -1);
  EXPECT_EQ(vx_unlink(p.c_str()), -1);
  EXPECT_EQ(vx_unlink(p.c_str()), -1);
  vx_sys_reset();
  EXPECT_EQ(vx_unlink(p.c_str()), 0);
}

// ---------------------------------------------------------------------------

TEST(VxNet, NamesInsteadOfNumbers) {
  EXPECT_TRUE(vx_errno_would_block(EAGAIN));
  EXPECT_TRUE(vx_errno_would_block(EWOULDBLOCK));
  // EINPROGRESS counts as well: it is what a non-blocking connect reports while it is still under
  // way.
  EXPECT_TRUE(vx_errno_would_block(EINPROGRESS));
  EXPECT_FALSE(vx_errno_would_block(ECONNRESET));
  EXPECT_TRUE(vx_errno_addr_not_avail(EADDRNOTAVAIL));
  EXPECT_EQ(vx_send_flags_nowait(), MSG_DONTWAIT | MSG_NOSIGNAL);
  int sv[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
  ASSERT_EQ(vx_set_nonblocking(sv[0], true), VX_OK);
  EXPECT_TRUE(fcntl(sv[0], F_GETFL) & O_NONBLOCK);
  char c;
  // Nothing was sent, so the read has to return at once with an error. If the flag had no effect,
  // the test would hang here.
  EXPECT_EQ(recv(sv[0], &c, 1, 0), -1);
  EXPECT_TRUE(vx_errno_would_block(errno));
  ASSERT_EQ(vx_set_nonblocking(sv[0], false), VX_OK);
  EXPECT_FALSE(fcntl(sv[0], F_GETFL) & O_NONBLOCK);
  close(sv[0]);
  close(sv[1]);
}

TEST(VxNet, SelectBeyondDescriptor1024) {
  struct rlimit rl;
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &rl), 0);
  if (rl.rlim_cur < 2048) {
    rlimit raised = rl;
    // The soft limit can rise no further than the hard one. If that is too low for descriptor
    // 1900, dup2 fails and the test is skipped.
    raised.rlim_cur = rl.rlim_max < 2048 ? rl.rlim_max : 2048;
    setrlimit(RLIMIT_NOFILE, &raised);
  }
  int sv[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
  const int high = 1900;
  if (dup2(sv[0], high) != high) {
    close(sv[0]);
    close(sv[1]);
    GTEST_SKIP() << "cannot open descriptor " << high;
  }
  // From here on the high number is the only descriptor for this end of the pair.
  close(sv[0]);
  VxFdSet rd, wr;
  vx_fd_zero(&rd);
  vx_fd_zero(&wr);
  vx_fd_set(high, &rd);
  struct timespec zero = {0, 0};
  // The first argument is the highest descriptor plus one, and a zero time-out only polls. The
  // call clears the bit of a descriptor that is not ready, so it has to be set again before the
  // next wait.
  EXPECT_EQ(vx_select(high + 1, &rd, nullptr, nullptr, &zero, nullptr), 0);
  EXPECT_FALSE(vx_fd_isset(high, &rd));

  ASSERT_EQ(write(sv[1], "x", 1), 1);
  vx_fd_set(high, &rd);
  vx_fd_set(high, &wr);
  struct timespec second = {1, 0};
  // The result counts ready bits over the sets, not descriptors: the same one is readable and
  // writable, which makes 2.
  EXPECT_EQ(vx_select(high + 1, &rd, &wr, nullptr, &second, nullptr), 2);
  EXPECT_TRUE(vx_fd_isset(high, &rd));
  EXPECT_TRUE(vx_fd_isset(high, &wr));

  // A closed descriptor is an error, as with select.
  close(high);
  vx_fd_zero(&rd);
  vx_fd_set(high, &rd);
  EXPECT_EQ(vx_select(high + 1, &rd, nullptr, nullptr, &zero, nullptr), -1);
  EXPECT_EQ(errno, EBADF);
  close(sv[1]);
  // A count above the set's capacity is refused even when no set is passed.
  EXPECT_EQ(vx_select(VX_FD_SETSIZE + 1, nullptr, nullptr, nullptr, &zero, nullptr), -1);
}

// An empty handler is enough: the signal then interrupts the wait instead of taking its default
// action.
void heartbeat_noop(int) {}

TEST(VxNet, SignalMaskWaitIsAtomic) {
  // A code that arrives while blocked, before the wait, ends the wait at once.
  ASSERT_EQ(vx_signal(VX_SIG_HEARTBEAT, heartbeat_noop), VX_OK);
  sigset_t block, old;
  vx_sigset_from_codes(1u << VX_SIG_HEARTBEAT, &block);
  pthread_sigmask(SIG_BLOCK, &block, &old);
  // The code is blocked in this thread, so it stays pending until the wait lets it in.
  pthread_kill(pthread_self(), vx_signal_to_linux(VX_SIG_HEARTBEAT));
  sigset_t during = old;
  sigdelset(&during, vx_signal_to_linux(VX_SIG_HEARTBEAT));
  struct timespec five = {5, 0};
  std::uint32_t start = vx_tick_get();
  // The mask must change and the wait begin as one step. If the code were let in earlier, its
  // handler would run before the wait, which would then last the full five seconds and miss the
  // limit of 2000 ticks.
  int rc = vx_select(0, nullptr, nullptr, nullptr, &five, &during);
  // Saved at once, because the calls that follow may change errno.
  int err = errno;
  std::uint32_t elapsed = vx_tick_get() - start;
  // The old mask returns while the handler is still installed, so a code still pending would meet
  // the empty handler and not the default action.
  pthread_sigmask(SIG_SETMASK, &old, nullptr);
  vx_signal(VX_SIG_HEARTBEAT, VX_SIG_DFL);
  EXPECT_EQ(rc, -1);
  EXPECT_EQ(err, EINTR);
  EXPECT_LT(elapsed, 2000u);
}

}  // namespace
