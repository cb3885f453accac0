// The socket multiplexer against real sockets: registration and list order,
// writes and their queues, the back-pressure rules of the select sets,
// callbacks that close other records (run this under AddressSanitizer),
// lingering closes driven by the tick, connects, flush types, the broken-link
// report, the poll's signal handling, and the small shims.
#include "core/lib/test_hooks.h"
#include "core/net/ios.h"

#include <arpa/inet.h>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <pthread.h>
#include <string>
#include <sys/socket.h>
#include <unistd.h>
#include <vector>

#include "core/lib/host_api.h"
#include "core/lib/kx_alloc.h"
#include "core/main_loop.h"
#include "agents/agents.h"
#include "core/net/test_hooks.h"
#include "core/test_hooks.h"
#include "link/link.h"
#include "tests/support/test_support.h"

namespace {

// ---------------------------------------------------------------------------
// Log capture and a test record
// ---------------------------------------------------------------------------
using brv_test::captured_log;
using brv_test::count_log_prefix;

// A record with counters and optional actions. Tests set the action pointers to make a callback
// close, free, hold or register something in the middle of a pass; null means the plain behaviour
// of rec_ready and rec_control.
struct Rec {
  SocketRecord rec;
  int id;
  int reads;
  int control0;
  int control1;
  int ticks;
  int connect_arg;
  int result;  // what ready returns
  // Optional actions of the callbacks.
  int (*on_ready)(Rec* self);
  void (*on_control)(Rec* self, int on);
  // The record that an action works on. An action that frees it has to clear this pointer.
  Rec* other;
};
// The callbacks get a SocketRecord pointer and of() casts it back to Rec, which is only valid
// while rec is the first member.
IOS_ASSERT_RECORD_FIRST(Rec, rec);

std::vector<int> g_order;  // ids in the order their callbacks ran
int g_freed_ready_calls = 0;

Rec* of(SocketRecord* r) { return reinterpret_cast<Rec*>(r); }

void drain(int fd) {
  char buf[65536];
  // Ends when the socket is empty, at the end of the stream or on an error. MSG_DONTWAIT keeps it
  // from blocking even on a blocking socket.
  while (::recv(fd, buf, sizeof buf, MSG_DONTWAIT) > 0) {
  }
}

int rec_ready(SocketRecord* r, int arg) {
  Rec* self = of(r);
  // Counters and order are noted before the action runs, because the action may free this record.
  // Its result is returned directly and nothing of the record is read afterwards.
  self->reads++;
  self->connect_arg = arg;
  g_order.push_back(self->id);
  if (self->on_ready != nullptr) return self->on_ready(self);
  // A connecting or listening descriptor has no bytes to take, so these two types are only
  // counted.
  if (r->type != IOS_TYPE_CONNECTING && r->type != IOS_TYPE_LISTEN) drain(r->fd);
  return self->result;
}

void rec_control(SocketRecord* r, int on) {
  Rec* self = of(r);
  (on ? self->control1 : self->control0)++;
  // Called last, since the action may delete the record. The value 0 says that a queue has started
  // and 1 that it has been sent completely.
  if (self->on_control != nullptr) self->on_control(self, on);
}

int rec_tick(SocketRecord* r) {
  Rec* self = of(r);
  self->ticks++;
  g_order.push_back(self->id);
  // The tick shares on_ready with the read path, so one action serves both kinds of test. Its
  // result is dropped here.
  if (self->on_ready != nullptr) self->on_ready(self);
  return 0;
}

// The caller owns the record. Without a control callback ios_write behaves differently: it fails
// on a full socket instead of queueing.
Rec* new_rec(int id, bool with_control = true) {
  Rec* r = new Rec{};
  r->id = id;
  ios_init(&r->rec, rec_ready, with_control ? rec_control : nullptr, rec_tick);
  return r;
}

// Reads the flags first, so that the others survive.
void set_nonblock(int fd) { ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK); }

// A connected pair of non-blocking stream sockets; `a` usually goes to a record.
struct Pair {
  int a = -1;
  int b = -1;
  explicit Pair(int bufsize = 0) {
    int fds[2];
    // On failure both descriptors stay -1, and the ASSERT around ios_register in the test then
    // fails.
    if (::socketpair(AF_UNIX, SOCK_STREAM, 0, fds) != 0) return;
    a = fds[0];
    b = fds[1];
    set_nonblock(a);
    set_nonblock(b);
    if (bufsize > 0) {
      ::setsockopt(a, SOL_SOCKET, SO_SNDBUF, &bufsize, sizeof bufsize);
      ::setsockopt(b, SOL_SOCKET, SO_RCVBUF, &bufsize, sizeof bufsize);
    }
  }
  // Closes only b. The end a belongs to the record it was registered with, and a test that does
  // not register it must close it by itself.
  ~Pair() {
    if (b >= 0) ::close(b);
  }
  // Fills a's way to b until the socket would block.
  void fill() const {
    char buf[4096] = {};
    while (::send(a, buf, sizeof buf, MSG_DONTWAIT) > 0) {
    }
    // When a block of 4096 bytes no longer fits, single bytes take up the room that is left, so
    // that even a write of one byte finds the socket full.
    while (::send(a, buf, 1, MSG_DONTWAIT) > 0) {
    }
  }
};

// F_GETFD fails on a closed descriptor. The number may be given out again, so ask before anything
// else is opened.
bool fd_open(int fd) { return ::fcntl(fd, F_GETFD) != -1; }

// One select (no wait) and dispatch; returns the dispatch result.
int run_pass(int* served_left = nullptr) {
  WaitSet ws;
  ios_wset_zero(&ws);
  IoSocketSetFdMasks(&ws);
  // A zero time-out only looks at what is ready now.
  timeval tv{0, 0};
  int n = ios_wset_wait(&ws, &tv);
  // With nothing ready the result is 0, as after a normal dispatch, and served_left is not
  // written. A caller that needs to tell the two apart presets its variable.
  if (n <= 0) return 0;
  // The dispatch counts n down for each readiness it serves, so what remains belongs to records
  // that the pass did not reach.
  int rc = IoSocketHandleFdMasks(&n, &ws);
  if (served_left != nullptr) *served_left = n;
  return rc;
}

class IosTest : public ::testing::Test {
 protected:
  void SetUp() override {
    api_ = HostApi{};
    api_.log.entry = brv_test::capture_log_entry;
    KX_brv_api = &api_;
    // Lends the hooks for every test, since one of them takes them away.
    hq_driver_lend_hooks();
    captured_log().clear();
    g_order.clear();
    g_freed_ready_calls = 0;
    // The number of tracked blocks before the test; TearDown compares with it to find queues or
    // linger entries that were not freed.
    blocks_ = KX_alloc_test_live_blocks();
  }
  void TearDown() override {
    // First of all, while the records still exist: it closes their descriptors and frees their
    // queues. Only then may the loop below delete them.
    IoSocketReset();
    acm_socket = nullptr;
    hq_connection_state = 0;
    hq_acm_appliance_disabled = 0;
    hq_agent_forward_queues = 0;
    // Removes failures that a test planted in the system calls; the line after it does the same
    // for allocations.
    vx_sys_reset();
    KX_alloc_test_fail_nth(0, false);
    for (Rec* r : owned_) delete r;
    owned_.clear();
    EXPECT_EQ(ios_test_record_count(), 0);
    EXPECT_EQ(ios_test_lingering_count(), 0);
    EXPECT_EQ(KX_alloc_test_live_blocks(), blocks_) << "tracked blocks leaked";
    KX_brv_api = nullptr;
  }
  // TearDown deletes records made here. One that a callback frees has to come from new_rec,
  // otherwise it would be deleted twice.
  Rec* rec(int id, bool with_control = true) {
    Rec* r = new_rec(id, with_control);
    owned_.push_back(r);
    return r;
  }

  HostApi api_{};
  std::size_t blocks_ = 0;
  std::vector<Rec*> owned_;
};

// ---------------------------------------------------------------------------
// Registration and closing
// ---------------------------------------------------------------------------
TEST_F(IosTest, RegisterTwiceKeepsTheFirstAndLogsOnce) {
  Pair p1, p2;
  Rec* r = rec(1);
  ASSERT_EQ(ios_register(&r->rec, p1.a, IOS_TYPE_STREAM), 1);
  // The refused call changes nothing in the record and does not take over the descriptor, which is
  // why the test closes p2.a itself.
  EXPECT_EQ(ios_register(&r->rec, p2.a, IOS_TYPE_READABLE), 0);
  EXPECT_EQ(r->rec.fd, p1.a);
  EXPECT_EQ(r->rec.type, IOS_TYPE_STREAM);
  EXPECT_EQ(count_log_prefix(2, "socket " + std::to_string(p2.a) + " already registered"), 1);
  EXPECT_EQ(ios_test_record_count(), 1);
  ios_close(&r->rec);
  EXPECT_FALSE(fd_open(p1.a));
  ::close(p2.a);
}

TEST_F(IosTest, RefusesDescriptorsASelectCannotHold) {
  Rec* r = rec(1);
  // 2048 is the first number that does not fit into the set, 5000 lies well beyond it, and -1 is
  // no descriptor.
  for (int fd : {2048, 5000, -1}) {
    EXPECT_EQ(ios_register(&r->rec, fd, IOS_TYPE_STREAM), 0) << fd;
    EXPECT_EQ(r->rec.type, IOS_TYPE_NONE);
  }
  EXPECT_EQ(ios_test_record_count(), 0);
  Pair p;
  EXPECT_EQ(ios_register(&r->rec, p.a, IOS_TYPE_NONE), 0);
  EXPECT_EQ(ios_register(&r->rec, p.a, 12), 0);
  EXPECT_EQ(ios_test_record_count(), 0);
  ::close(p.a);
}

TEST_F(IosTest, CloseOfAnUnregisteredRecordLeavesItsDescriptor) {
  Pair p;
  Rec* r = rec(1);
  r->rec.fd = p.a;  // an owner that set the descriptor but never registered
  // Only a registered record gives its descriptor up to ios_close; here both the descriptor and
  // the field stay as they are.
  ios_close(&r->rec);
  EXPECT_TRUE(fd_open(p.a));
  EXPECT_EQ(r->rec.fd, p.a);
  ::close(p.a);
}

TEST_F(IosTest, PriorityRecordsComeFirstNewestFirst) {
  // Registered in the order 1 (plain), 2 (priority), 3 (plain), 4 (priority),
  // 5 (plain): the walk order is 4 2 5 3 1.
  Pair p[5];
  for (int i = 0; i < 5; ++i) {
    Rec* r = rec(i + 1);
    // Set after ios_init, which clears this flag, and before ios_register, which gives the record
    // its place in the list.
    if (i == 1 || i == 3) r->rec.flags |= IOS_FLAG_PRIORITY;
    ASSERT_EQ(ios_register(&r->rec, p[i].a, IOS_TYPE_STREAM), 1);
  }
  // The tick walks the whole list, and rec_tick notes each id, so g_order shows the order of the
  // list.
  IoSocketTick();
  EXPECT_EQ(g_order, (std::vector<int>{4, 2, 5, 3, 1}));
  // Only priority records: a plain one goes to the end.
  IoSocketReset();
  g_order.clear();
  Pair q[3];
  Rec* a = rec(10);
  Rec* b = rec(11);
  Rec* c = rec(12);
  a->rec.flags |= IOS_FLAG_PRIORITY;
  b->rec.flags |= IOS_FLAG_PRIORITY;
  ASSERT_EQ(ios_register(&a->rec, q[0].a, IOS_TYPE_STREAM), 1);
  ASSERT_EQ(ios_register(&b->rec, q[1].a, IOS_TYPE_STREAM), 1);
  ASSERT_EQ(ios_register(&c->rec, q[2].a, IOS_TYPE_STREAM), 1);
  IoSocketTick();
  EXPECT_EQ(g_order, (std::vector<int>{11, 10, 12}));
}

TEST_F(IosTest, InitKeepsTheForwardQueueFlags) {
  Rec* r = rec(1);
  r->rec.flags = 0xFF;
  ios_init(&r->rec, rec_ready, nullptr, nullptr);
  // Initialising clears the three flags that rule holding and order and keeps the rest, so a mark
  // for a waiting forward queue is not lost when a record is set up again.
  EXPECT_EQ(r->rec.flags, 0xFF & ~(IOS_FLAG_HELD | IOS_FLAG_EXEMPT | IOS_FLAG_PRIORITY));
  EXPECT_EQ(r->rec.fd, -1);
  EXPECT_EQ(r->rec.type, IOS_TYPE_NONE);
}

// ---------------------------------------------------------------------------
// Writing
// ---------------------------------------------------------------------------
TEST_F(IosTest, WriteWithoutDescriptorOrLengthSucceeds) {
  Rec* r = rec(1);
  // Without a descriptor the write reports success and the data is dropped. The peer later gets 3
  // bytes and not 6, which shows that this write was not kept.
  EXPECT_EQ(ios_write(&r->rec, "abc", 3), 1);
  Pair p;
  ASSERT_EQ(ios_register(&r->rec, p.a, IOS_TYPE_STREAM), 1);
  EXPECT_EQ(ios_write(&r->rec, "", 0), 1);
  EXPECT_EQ(r->rec.queue, nullptr);
  EXPECT_EQ(ios_write(&r->rec, "abc", 3), 1);
  char buf[8] = {};
  EXPECT_EQ(::recv(p.b, buf, sizeof buf, 0), 3);
}

TEST_F(IosTest, FullSocketWithoutControlFailsAndQueuesNothing) {
  Pair p(4096);
  Rec* r = rec(1, /*with_control=*/false);
  ASSERT_EQ(ios_register(&r->rec, p.a, IOS_TYPE_STREAM), 1);
  p.fill();
  // The owner could not be told when to stop and go on, so nothing is queued and the caller learns
  // of the failure at once.
  EXPECT_EQ(ios_write(&r->rec, "x", 1), 0);
  EXPECT_EQ(r->rec.queue, nullptr);
  EXPECT_EQ(count_log_prefix(7, "ios_write(" + std::to_string(p.a) + ") error "), 1);
}

TEST_F(IosTest, QueueStartsOnceAndDrainsOnceInOrder) {
  Pair p(4096);
  Rec* r = rec(1);
  ASSERT_EQ(ios_register(&r->rec, p.a, IOS_TYPE_STREAM), 1);
  p.fill();
  std::string expected;
  for (int i = 0; i < 3; ++i) {
    // The lengths are 1000, 1001 and 1002, so the total is 3003 and a chunk sent out of order or
    // cut short would show.
    std::string chunk(1000 + i, static_cast<char>('a' + i));
    expected += chunk;
    EXPECT_EQ(ios_write(&r->rec, chunk.data(), chunk.size()), 1);
  }
  // Only the write that starts the queue tells the owner to stop; the two that follow are added
  // without another call.
  EXPECT_EQ(r->control0, 1);
  EXPECT_EQ(r->control1, 0);
  ASSERT_NE(r->rec.queue, nullptr);
  EXPECT_EQ(r->rec.queue->count, 3u);
  EXPECT_EQ(r->rec.queue->total, expected.size());

  // The peer reads everything; passes send the queue until it is gone.
  std::string got;
  char buf[65536];
  // Each round empties the peer and then lets one pass send. The limit of 1000 rounds makes a
  // queue that never empties fail the test instead of hanging it.
  for (int i = 0; i < 1000 && (r->rec.queue != nullptr || got.size() < expected.size() + 1); ++i) {
    ssize_t n;
    while ((n = ::recv(p.b, buf, sizeof buf, MSG_DONTWAIT)) > 0) got.append(buf, n);
    run_pass();
    if (r->rec.queue == nullptr) {
      while ((n = ::recv(p.b, buf, sizeof buf, MSG_DONTWAIT)) > 0) got.append(buf, n);
      break;
    }
  }
  EXPECT_EQ(r->rec.queue, nullptr);
  EXPECT_EQ(r->control0, 1);
  EXPECT_EQ(r->control1, 1);
  // The fill bytes come first (zeros), then the queued chunks in order.
  ASSERT_GE(got.size(), expected.size());
  // How many bytes fill() got into the socket depends on the system, so only the end of the stream
  // is compared.
  EXPECT_EQ(got.substr(got.size() - expected.size()), expected);
}

TEST_F(IosTest, OutOfMemoryDropsTheWholeQueue) {
  Pair p(4096);
  Rec* r = rec(1);
  ASSERT_EQ(ios_register(&r->rec, p.a, IOS_TYPE_STREAM), 1);
  p.fill();
  ASSERT_EQ(ios_write(&r->rec, "first", 5), 1);
  ASSERT_EQ(ios_write(&r->rec, "second", 6), 1);
  // Makes the next tracked allocation fail, which is the one for the third block.
  KX_alloc_test_fail_nth(1, false);
  EXPECT_EQ(ios_write(&r->rec, "third", 5), 0);
  // The two blocks that were queued before go as well, so the stream is not continued with a gap
  // in it.
  EXPECT_EQ(r->rec.queue, nullptr);
}

TEST_F(IosTest, SendWriteQueueKeepsExactTotalsOverShortSends) {
  Pair p;
  WriteQueue* q = nullptr;
  ASSERT_EQ(append_write_queue(&q, "hello", 5), 1);
  ASSERT_EQ(append_write_queue(&q, "world", 5), 1);
  ASSERT_EQ(append_write_queue(&q, "!", 1), 1);
  EXPECT_EQ(q->count, 3u);
  EXPECT_EQ(q->total, 11u);
  // Each of the next three sends moves one byte only.
  vx_sys_fail(VX_SYS_SEND, 0, 0, 3);
  // The result is 0 while data is left, 1 when the queue is gone and negative on an error.
  EXPECT_EQ(send_write_queue(&q, p.a, nullptr), 0);
  EXPECT_EQ(q->total, 10u);
  EXPECT_EQ(q->count, 3u);
  // One byte of "hello" is out, so its block shrinks from 5 to 4 and the total from 11 to 10. The
  // block count stays 3 until a block has been sent completely.
  EXPECT_EQ(q->first->length, 4u);
  EXPECT_EQ(send_write_queue(&q, p.a, nullptr), 0);
  EXPECT_EQ(send_write_queue(&q, p.a, nullptr), 0);
  EXPECT_EQ(q->total, 8u);
  // A hard error leaves everything in place.
  vx_sys_fail(VX_SYS_SEND, EPIPE, 0, 1);
  // After the error two bytes of "hello" and the other two blocks are still queued, 8 bytes in
  // all, so the next call can go on at the right place.
  EXPECT_LT(send_write_queue(&q, p.a, nullptr), 0);
  EXPECT_EQ(q->total, 8u);
  EXPECT_EQ(q->count, 3u);
  EXPECT_EQ(send_write_queue(&q, p.a, nullptr), 1);
  // The finished queue is freed and the caller's pointer cleared, so a later write starts a new
  // one.
  EXPECT_EQ(q, nullptr);
  char buf[32] = {};
  // Exactly 11 bytes after three short sends and an error: none was lost and none sent twice.
  EXPECT_EQ(::recv(p.b, buf, sizeof buf, 0), 11);
  EXPECT_STREQ(buf, "helloworld!");
  ::close(p.a);
  EXPECT_EQ(send_write_queue(&q, p.a, nullptr), 1);  // no queue
}

// ---------------------------------------------------------------------------
// Back-pressure: what the select waits for
// ---------------------------------------------------------------------------
TEST_F(IosTest, ServerLinkBacklogAndHoldsDecideWhatIsRead) {
  // The stand-in link record: its queue holds N one-byte blocks.
  Rec* link = rec(100);
  // The back-pressure rule looks at the queue of the record that acm_socket points to. This one is
  // never registered, so its blocks stay queued while the passes run.
  acm_socket = &link->rec;

  // A listener with a pending connection, for type 7.
  int lsock = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(lsock, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
  ASSERT_EQ(::listen(lsock, 4), 0);
  socklen_t slen = sizeof sa;
  ::getsockname(lsock, reinterpret_cast<sockaddr*>(&sa), &slen);
  int client = ::socket(AF_INET, SOCK_STREAM, 0);
  // Nobody accepts this connection, so the listener stays readable for the whole test.
  ASSERT_EQ(::connect(client, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);

  // One record setup with the read interest expected at 100 and at 101 blocks in the link's queue.
  // Reading stops above 100 blocks and not at 100.
  struct Row {
    const char* what;
    int type;
    std::uint8_t flags;
    std::uint32_t hold_classes;
    bool read_at_100;
    bool read_at_101;
  };
  // IOS_FLAG_EXEMPT lifts only the backlog rule. A hold by flag or by class still stops streams
  // and listeners, while the readable and web types are read in any case and the idle and flushed
  // types never. Class 0x200 meets the mask set below and 0x400 does not.
  const Row rows[] = {
      {"stream", IOS_TYPE_STREAM, 0, 0, true, false},
      {"exempt stream", IOS_TYPE_STREAM, IOS_FLAG_EXEMPT, 0, true, true},
      {"held stream", IOS_TYPE_STREAM, IOS_FLAG_HELD, 0, false, false},
      {"class-held stream", IOS_TYPE_STREAM, IOS_FLAG_EXEMPT, 0x200, false, false},
      {"stream, other class", IOS_TYPE_STREAM, IOS_FLAG_EXEMPT, 0x400, true, true},
      {"no-write stream", IOS_TYPE_STREAM_NOWRITE, 0, 0, true, false},
      {"readable", IOS_TYPE_READABLE, 0, 0, true, true},
      {"readable held", IOS_TYPE_READABLE, IOS_FLAG_HELD, 0x200, true, true},
      {"web", IOS_TYPE_WEB, 0, 0, true, true},
      {"web class-held", IOS_TYPE_WEB, IOS_FLAG_HELD, 0x200, true, true},
      {"listener", IOS_TYPE_LISTEN, 0, 0, true, true},
      {"held listener", IOS_TYPE_LISTEN, IOS_FLAG_HELD, 0, false, false},
      {"class-held listener", IOS_TYPE_LISTEN, 0, 0x200, false, false},
      {"idle", IOS_TYPE_IDLE, 0, 0, false, false},
      {"flushed", IOS_TYPE_FLUSHED, 0, 0, false, false},
  };
  ios_class_hold_mask = 0x200;
  // The pairs are built in place. A copy of a Pair would close the same b a second time.
  std::vector<Pair> pairs(std::size(rows));
  std::vector<Rec*> recs;
  for (std::size_t i = 0; i < std::size(rows); ++i) {
    Rec* r = rec(static_cast<int>(i));
    r->rec.flags = rows[i].flags;
    r->rec.hold_classes = rows[i].hold_classes;
    // Each record closes its own descriptor, so every listener row needs a duplicate. All of them
    // share one listening socket and see the same waiting connection.
    int fd = rows[i].type == IOS_TYPE_LISTEN ? ::dup(lsock) : pairs[i].a;
    if (rows[i].type != IOS_TYPE_LISTEN) {
      ::send(pairs[i].b, "data", 4, 0);
    } else {
      ::close(pairs[i].a);
    }
    ASSERT_EQ(ios_register(&r->rec, fd, rows[i].type), 1);
    recs.push_back(r);
  }

  // Going back to 100 shows that reading starts again as soon as the backlog shrinks.
  for (int blocks : {100, 101, 100}) {
    flush_write_queue(&link->rec.queue);
    for (int k = 0; k < blocks; ++k) ASSERT_EQ(append_write_queue(&link->rec.queue, "x", 1), 1);
    WaitSet ws;
    ios_wset_zero(&ws);
    IoSocketSetFdMasks(&ws);
    for (std::size_t i = 0; i < std::size(rows); ++i) {
      const bool want = blocks == 100 ? rows[i].read_at_100 : rows[i].read_at_101;
      EXPECT_EQ(ios_wset_isset_socket_r(&ws, recs[i]->rec.fd), want ? 1 : 0)
          << rows[i].what << " with " << blocks << " blocks";
    }
  }

  // And the dispatch follows the sets: at 101 the plain stream is not served
  // while the readable one is; at 100 it is.
  for (Rec* r : recs) r->reads = 0;
  // No class is held from here on, so the backlog and the held flag alone decide.
  ios_class_hold_mask = 0;
  // The loop above ended with 100 blocks; this one more passes the limit.
  for (int k = 0; k < 1; ++k) ASSERT_EQ(append_write_queue(&link->rec.queue, "x", 1), 1);
  ASSERT_EQ(link->rec.queue->count, 101u);
  run_pass();
  // The indexes follow the order of the rows: 0 is the plain stream, 6 the readable record and 10
  // the listener.
  EXPECT_EQ(recs[0]->reads, 0) << "plain stream read while the link is backed up";
  EXPECT_EQ(recs[6]->reads, 1) << "readable record not read";
  EXPECT_EQ(recs[10]->reads, 1) << "listener not read";
  ::send(pairs[6].b, "more", 4, 0);
  flush_write_queue(&link->rec.queue);
  for (int k = 0; k < 100; ++k) ASSERT_EQ(append_write_queue(&link->rec.queue, "x", 1), 1);
  run_pass();
  EXPECT_EQ(recs[0]->reads, 1) << "plain stream not read at 100 blocks";
  // The link record is not in the multiplexer's list, so its queue is freed by hand before
  // TearDown compares the tracked blocks.
  flush_write_queue(&link->rec.queue);
  ::close(client);
  ::close(lsock);
}

TEST_F(IosTest, QueuedLinkGetsWriteInterestAndForwardQueuesDrainOnlyIntoAnEmptyLink) {
  Pair lp, p1, p2;
  Rec* link = rec(100);
  // An idle record is not read, but as the server link it must still be sent from when it has a
  // queue.
  ASSERT_EQ(ios_register(&link->rec, lp.a, IOS_TYPE_IDLE), 1);
  acm_socket = &link->rec;
  // The owners of forward queues: a remote-user relay and an agent channel,
  // both with empty queues (nothing to send, the mark goes).
  static DynamicRelaySession session;
  // Static, because the records inside stay registered until the reset in TearDown, when the
  // locals of the test are already gone.
  static DeviceAgent agent;
  SessionTcpRelay* relay = &session.relays[0];
  AgentChannel* channel = &agent.channels[0];
  relay->session = &session;
  channel->agent = &agent;
  SocketRecord* a = &relay->rec;
  SocketRecord* b = &channel->rec;
  a->flags |= IOS_FLAG_FORWARD_QUEUE;
  b->flags |= IOS_FLAG_FORWARD_QUEUE | IOS_FLAG_AGENT_FORWARD;
  ASSERT_EQ(ios_register(a, p1.a, IOS_TYPE_STREAM), 1);
  ASSERT_EQ(ios_register(b, p2.a, IOS_TYPE_STREAM), 1);
  // The count has to match the number of flagged records, here the relay and the channel.
  hq_agent_forward_queues = 2;

  // The link is busy: nothing is moved, and the link waits for writing.
  ASSERT_EQ(append_write_queue(&link->rec.queue, "x", 1), 1);
  WaitSet ws;
  ios_wset_zero(&ws);
  // Building the sets is also the step that moves the forward queues, and it does so only while
  // the link's own queue is empty. With one block queued both marks and the count stay.
  IoSocketSetFdMasks(&ws);
  EXPECT_EQ(hq_agent_forward_queues, 2);
  EXPECT_NE(a->flags & IOS_FLAG_FORWARD_QUEUE, 0);
  EXPECT_EQ(ios_wset_isset_socket_w(&ws, lp.a), 1);

  // The link is empty: each flagged stream record gets its element moved.
  flush_write_queue(&link->rec.queue);
  ios_wset_zero(&ws);
  IoSocketSetFdMasks(&ws);
  // One call handles both records: the count goes from 2 to 0 and both marks are cleared.
  EXPECT_EQ(hq_agent_forward_queues, 0);
  EXPECT_EQ(a->flags & IOS_FLAG_FORWARD_QUEUE, 0);
  EXPECT_EQ(b->flags & IOS_FLAG_FORWARD_QUEUE, 0);
  EXPECT_EQ(ios_wset_isset_socket_w(&ws, lp.a), 0);

  // A count without any flagged record ends the drain instead of spinning.
  hq_agent_forward_queues = 3;
  ios_wset_zero(&ws);
  IoSocketSetFdMasks(&ws);
  // With no flagged record left the search ends, and the count keeps its value of 3.
  EXPECT_EQ(hq_agent_forward_queues, 3);
}

// ---------------------------------------------------------------------------
// Callbacks that close records
// ---------------------------------------------------------------------------
int close_and_free_other(Rec* self) {
  drain(self->rec.fd);
  // Closed before it is deleted, so that the multiplexer's list never holds a pointer to freed
  // memory.
  ios_close(&self->other->rec);
  delete self->other;
  self->other = nullptr;
  return 0;
}

int close_and_free_self(Rec* self) {
  drain(self->rec.fd);
  ios_close(&self->rec);
  delete self;
  // After the delete neither this function nor rec_ready, which passes the result on, may touch
  // the record.
  return 0;
}

TEST_F(IosTest, CallbackThatClosesAnotherRecordEndsThePass) {
  // List order A, B, C (newest first); all three readable.
  Pair pa, pb, pc;
  Rec* c = rec(3);
  // Not made by rec(), because TearDown would delete it again after the callback has done so.
  Rec* b = new_rec(2);  // freed by A's callback
  Rec* a = rec(1);
  a->on_ready = close_and_free_other;
  a->other = b;
  ASSERT_EQ(ios_register(&c->rec, pc.a, IOS_TYPE_STREAM), 1);
  ASSERT_EQ(ios_register(&b->rec, pb.a, IOS_TYPE_STREAM), 1);
  ASSERT_EQ(ios_register(&a->rec, pa.a, IOS_TYPE_STREAM), 1);
  for (int fd : {pa.b, pb.b, pc.b}) ::send(fd, "x", 1, 0);

  // Preset to -1, so that a pass in which nothing was ready would not look like one with readiness
  // left over.
  int left = -1;
  run_pass(&left);
  // The walk cannot know whether the next record it meant to visit still exists, so it stops after
  // the callback and leaves the rest to the next select.
  EXPECT_EQ(g_order, (std::vector<int>{1})) << "the pass must end after the close";
  EXPECT_EQ(c->reads, 0);
  EXPECT_GT(left, 0) << "C's readiness is still counted as not served";
  EXPECT_EQ(ios_test_record_count(), 2);
  // The next select serves C.
  run_pass();
  EXPECT_EQ(c->reads, 1);
  // The first pass drained A, so the second one serves only C.
  EXPECT_EQ(a->reads, 1);
}

TEST_F(IosTest, RecordThatClosesAndFreesItselfIsNotTouchedAgain) {
  Pair pa, pb;
  Rec* b = rec(2);
  Rec* a = new_rec(1);
  a->on_ready = close_and_free_self;
  ASSERT_EQ(ios_register(&b->rec, pb.a, IOS_TYPE_STREAM), 1);
  ASSERT_EQ(ios_register(&a->rec, pa.a, IOS_TYPE_STREAM), 1);
  ::send(pa.b, "x", 1, 0);
  ::send(pb.b, "x", 1, 0);
  run_pass();
  // A record that removes itself ends the pass just as one that removes another, so B waits for
  // the next pass.
  EXPECT_EQ(g_order, (std::vector<int>{1}));
  run_pass();
  EXPECT_EQ(b->reads, 1);
  EXPECT_EQ(ios_test_record_count(), 1);
}

void control_closes_self(Rec* self, int on) {
  // Acts only when the queue has been sent. The call with 0 comes from inside ios_write, where the
  // test still needs the record.
  if (on == 1) {
    ios_close(&self->rec);
    delete self;
  }
}

TEST_F(IosTest, DrainCallbackThatClosesItsRecordSkipsTheRead) {
  Pair p(4096);
  Rec* r = new_rec(1);
  r->on_control = control_closes_self;
  ASSERT_EQ(ios_register(&r->rec, p.a, IOS_TYPE_STREAM), 1);
  p.fill();
  ASSERT_EQ(ios_write(&r->rec, "queued", 6), 1);
  drain(p.b);            // writable again
  ::send(p.b, "in", 2, 0);  // and readable
  // The socket is both writable and readable in this pass. The queue is sent first, the control
  // callback deletes the record, and the dispatch must not go on to the read of freed memory.
  run_pass();
  // The record is gone: its ready callback never ran.
  EXPECT_TRUE(g_order.empty());
  EXPECT_EQ(ios_test_record_count(), 0);
}

int register_new_record(Rec* self) {
  drain(self->rec.fd);
  const int fd = self->other->rec.fd;
  // The descriptor was only parked in the field. It is put back to the -1 of an unregistered
  // record before ios_register receives it as an argument.
  self->other->rec.fd = -1;
  ios_register(&self->other->rec, fd, IOS_TYPE_STREAM);
  return 0;
}

TEST_F(IosTest, CallbackThatRegistersEndsThePassToo) {
  Pair pa, pb, pn;
  Rec* b = rec(2);
  Rec* a = rec(1);
  Rec* n = rec(3);
  n->rec.fd = pn.a;
  a->other = n;
  a->on_ready = register_new_record;
  ASSERT_EQ(ios_register(&b->rec, pb.a, IOS_TYPE_STREAM), 1);
  ASSERT_EQ(ios_register(&a->rec, pa.a, IOS_TYPE_STREAM), 1);
  ::send(pa.b, "x", 1, 0);
  ::send(pb.b, "x", 1, 0);
  run_pass();
  // A new record changes the list as a close does, so the pass ends here too although nothing was
  // freed.
  EXPECT_EQ(g_order, (std::vector<int>{1}));
  EXPECT_EQ(ios_test_record_count(), 3);
  run_pass();
  EXPECT_EQ(b->reads, 1);
}

// Takes one byte, as the link's callback takes one record, and on its second
// or third call does what the case asks.
enum class Then { kNothing, kHoldAtThird, kCloseOtherAtSecond, kBrokenAtSecond };
// A file-level variable, because the action is a plain function pointer and cannot carry the case
// with it.
Then g_then = Then::kNothing;

int read_one_byte(Rec* self) {
  char c;
  (void)::recv(self->rec.fd, &c, 1, MSG_DONTWAIT);
  // rec_ready has already counted the current call, so 3 means the third one. The hold is set from
  // inside the callback, and the repeated reading has to notice it before a fourth call.
  if (g_then == Then::kHoldAtThird && self->reads == 3) self->rec.flags |= IOS_FLAG_HELD;
  if (g_then == Then::kCloseOtherAtSecond && self->reads == 2) ios_close(&self->other->rec);
  // Reports a broken link on the second call only; the pass must then stop and return -1.
  return g_then == Then::kBrokenAtSecond && self->reads == 2 ? 1 : 0;
}

// A server-link connection's records that already wait in its socket are read
// in the same pass, up to 16 calls; every other stream keeps one call a pass.
TEST_F(IosTest, LinkRecordsWaitingInTheSocketAreReadInOnePass) {
  // Repeated reading needs both flags; the row with the exempt flag alone gets one call.
  constexpr std::uint8_t kLink = IOS_FLAG_PRIORITY | IOS_FLAG_EXEMPT;
  struct Case {
    const char* what;
    std::uint8_t flags;
    int waiting;
    Then then;
    int reads;  // after one pass
    int result;
  };
  // Of 40 waiting bytes 16 are read, so one busy link cannot keep the others from their turn. A
  // hold, a change of the list or a broken report ends the repetition early, after 3, 2 and 2
  // calls.
  const Case cases[] = {
      {"link, 5 waiting", kLink, 5, Then::kNothing, 5, 0},
      {"link, 40 waiting", kLink, 40, Then::kNothing, 16, 0},
      {"plain stream", 0, 5, Then::kNothing, 1, 0},
      {"exempt stream without priority", IOS_FLAG_EXEMPT, 5, Then::kNothing, 1, 0},
      {"link held by its third call", kLink, 5, Then::kHoldAtThird, 3, 0},
      {"link closing a record", kLink, 5, Then::kCloseOtherAtSecond, 2, 0},
      {"link broken", kLink, 5, Then::kBrokenAtSecond, 2, -1},
  };
  for (const Case& c : cases) {
    Pair p, po;
    Rec* other = rec(2);
    // Registered first and without any data, so it is only there to be closed by the callback in
    // one of the cases.
    ASSERT_EQ(ios_register(&other->rec, po.a, IOS_TYPE_STREAM), 1);
    Rec* r = rec(1);
    r->on_ready = read_one_byte;
    r->other = other;
    r->rec.flags = c.flags;
    ASSERT_EQ(ios_register(&r->rec, p.a, IOS_TYPE_STREAM), 1);
    g_then = c.then;
    const std::string bytes(static_cast<std::size_t>(c.waiting), 'r');
    ASSERT_EQ(::send(p.b, bytes.data(), bytes.size(), 0), c.waiting);
    EXPECT_EQ(run_pass(), c.result) << c.what;
    EXPECT_EQ(r->reads, c.reads) << c.what;
    g_then = Then::kNothing;
    // Closes p.a and po.a, which the destructor of Pair leaves open, and empties the list for the
    // next case.
    IoSocketReset();
  }
}

// ---------------------------------------------------------------------------
// Timed calls
// ---------------------------------------------------------------------------
int g_timed_calls = 0;
int count_timed_call(SocketRecord* /*record*/) {
  ++g_timed_calls;
  return 0;
}

// A timed call cuts a long wait short and is made once, by the next pass; a
// second request for the record replaces the first; a close drops it.
TEST_F(IosTest, TimedCallEndsTheWaitAndRunsOnce) {
  g_timed_calls = 0;
  Pair p;
  Rec* r = rec(1);
  // A record that is not in the list is refused, as no pass would ever reach it.
  EXPECT_EQ(ios_call_after(&r->rec, count_timed_call, 10), 0);  // not registered
  ASSERT_EQ(ios_register(&r->rec, p.a, IOS_TYPE_WEB), 1);
  ASSERT_EQ(ios_call_after(&r->rec, count_timed_call, 5000), 1);
  // The second request takes the place of the first, so the call is due after 100 ms and not after
  // 5000.
  ASSERT_EQ(ios_call_after(&r->rec, count_timed_call, 100), 1);
  const auto t0 = std::chrono::steady_clock::now();
  // Asked to wait five seconds, the poll comes back when the timed call is due. It does not make
  // the call itself, so the counter is still 0 afterwards.
  EXPECT_EQ(IoSocketPoll(5000000, nullptr), 0);
  const auto waited = std::chrono::steady_clock::now() - t0;
  // The lower bound leaves 10 ms for the rounding of the timers; the upper one is far below the
  // five seconds asked for.
  EXPECT_GE(waited, std::chrono::milliseconds(90));
  EXPECT_LT(waited, std::chrono::seconds(2));
  EXPECT_EQ(g_timed_calls, 0);
  run_pass();
  // Nothing is readable on the socket, so the call does not depend on a descriptor being ready.
  EXPECT_EQ(g_timed_calls, 1);
  run_pass();
  EXPECT_EQ(g_timed_calls, 1);
  // A delay of 0 is due at once, but the close comes before the next pass and the call is never
  // made.
  ASSERT_EQ(ios_call_after(&r->rec, count_timed_call, 0), 1);
  ios_close(&r->rec);
  run_pass();
  EXPECT_EQ(g_timed_calls, 1);
}

// ---------------------------------------------------------------------------
// Lingering close
// ---------------------------------------------------------------------------
TEST_F(IosTest, ClosedRecordLingersUntilSentOrThirdTick) {
  Pair p(4096);
  Rec* r = rec(1);
  ASSERT_EQ(ios_register(&r->rec, p.a, IOS_TYPE_STREAM), 1);
  p.fill();
  ASSERT_EQ(ios_write(&r->rec, "z", 1), 1);
  ios_close(&r->rec);
  // The descriptor and the queue have moved to a linger entry, so the owner may free or reuse the
  // record at once.
  EXPECT_EQ(r->rec.fd, -1);
  EXPECT_EQ(r->rec.queue, nullptr);
  EXPECT_TRUE(fd_open(p.a));
  EXPECT_EQ(ios_test_lingering_seconds(p.a), IOS_LINGER_SECONDS);
  IoSocketTick();
  // Each tick takes 10 seconds off: 30, 20, 10, and at the third tick the time is up and the
  // socket is closed with its byte unsent.
  EXPECT_EQ(ios_test_lingering_seconds(p.a), 20);
  IoSocketTick();
  EXPECT_EQ(ios_test_lingering_seconds(p.a), 10);
  EXPECT_TRUE(fd_open(p.a));
  IoSocketTick();
  EXPECT_EQ(ios_test_lingering_count(), 0);
  EXPECT_FALSE(fd_open(p.a));
}

TEST_F(IosTest, LingeringDataIsDeliveredThenTheSocketCloses) {
  Pair p(4096);
  Rec* r = rec(1);
  ASSERT_EQ(ios_register(&r->rec, p.a, IOS_TYPE_FLUSH_CLOSE), 1);
  p.fill();
  ASSERT_EQ(ios_write(&r->rec, "tail", 4), 1);
  ios_close(&r->rec);
  // This type has a linger time of its own, from which a tick also takes 10 seconds.
  EXPECT_EQ(ios_test_lingering_seconds(p.a), IOS_LINGER_SECONDS_FLUSH_CLOSE);
  IoSocketTick();
  EXPECT_EQ(ios_test_lingering_seconds(p.a), IOS_LINGER_SECONDS_FLUSH_CLOSE - 10);
  std::string got;
  char buf[65536];
  for (int i = 0; i < 1000 && ios_test_lingering_count() > 0; ++i) {
    ssize_t n;
    while ((n = ::recv(p.b, buf, sizeof buf, MSG_DONTWAIT)) > 0) got.append(buf, n);
    // A lingering socket has no record any more, but the ordinary passes still wait for it to
    // become writable and send its queue.
    run_pass();
  }
  EXPECT_EQ(ios_test_lingering_count(), 0);
  ssize_t n;
  while ((n = ::recv(p.b, buf, sizeof buf, MSG_DONTWAIT)) > 0) got.append(buf, n);
  // A result of 0 is the end of the stream; -1 would mean that the socket is still open with
  // nothing to read.
  EXPECT_EQ(n, 0) << "the peer sees the end after the data";
  ASSERT_GE(got.size(), 4u);
  EXPECT_EQ(got.substr(got.size() - 4), "tail");
}

TEST_F(IosTest, LingerEntryWithoutMemoryClosesAtOnce) {
  Pair p(4096);
  Rec* r = rec(1);
  ASSERT_EQ(ios_register(&r->rec, p.a, IOS_TYPE_STREAM), 1);
  p.fill();
  ASSERT_EQ(ios_write(&r->rec, "z", 1), 1);
  // The close needs one allocation for the linger entry. If it fails, the socket is closed
  // immediately and the queued byte is lost, but neither descriptor nor memory leaks.
  KX_alloc_test_fail_nth(1, false);
  ios_close(&r->rec);
  EXPECT_EQ(ios_test_lingering_count(), 0);
  EXPECT_FALSE(fd_open(p.a));
}

// ---------------------------------------------------------------------------
// Connects and the flush types
// ---------------------------------------------------------------------------
int loopback_listener(sockaddr_in* sa) {
  // Port 0 lets the system choose a free port, and getsockname writes it back into the caller's
  // address. The socket is only bound; the caller decides whether it listens.
  int s = ::socket(AF_INET, SOCK_STREAM, 0);
  *sa = sockaddr_in{};
  sa->sin_family = AF_INET;
  sa->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(s, reinterpret_cast<sockaddr*>(sa), sizeof *sa);
  socklen_t len = sizeof *sa;
  ::getsockname(s, reinterpret_cast<sockaddr*>(sa), &len);
  return s;
}

TEST_F(IosTest, ConnectResultReachesTheOwner) {
  sockaddr_in ok_addr{};
  sockaddr_in refused_addr{};
  int listener = loopback_listener(&ok_addr);
  ASSERT_EQ(::listen(listener, 4), 0);
  // A connect to a port that is bound but not listening is refused, and holding it keeps another
  // program from taking it.
  int unused = loopback_listener(&refused_addr);  // bound, never listening
  struct Case {
    sockaddr_in* addr;
    int expected;
  };
  for (Case c : {Case{&ok_addr, 0}, Case{&refused_addr, ECONNREFUSED}}) {
    int s = ::socket(AF_INET, SOCK_STREAM, 0);
    set_nonblock(s);
    int rc = ::connect(s, reinterpret_cast<sockaddr*>(c.addr), sizeof *c.addr);
    // A connect on loopback may succeed at once even on a non-blocking socket, so both outcomes
    // are allowed. The record is registered as connecting in either case.
    ASSERT_TRUE(rc == 0 || errno == EINPROGRESS);
    Rec* r = rec(1);
    // Neither 0 nor an error number, so a callback that never ran cannot pass for a result.
    r->connect_arg = -100;
    ASSERT_EQ(ios_register(&r->rec, s, IOS_TYPE_CONNECTING), 1);
    // At most 200 waits of 10 ms, so about two seconds before the test fails.
    for (int i = 0; i < 200 && r->reads == 0; ++i) IoSocketPoll(10000, nullptr);
    EXPECT_EQ(r->reads, 1);
    // The argument of the ready callback is the outcome of the connect: 0 on success, otherwise
    // the error number.
    EXPECT_EQ(r->connect_arg, c.expected);
    ios_close(&r->rec);
  }
  ::close(listener);
  ::close(unused);
}

TEST_F(IosTest, FlushTypesSendTheirQueue) {
  Pair p9(4096), p10(4096);
  Rec* r9 = rec(9);
  Rec* r10 = rec(10);
  ASSERT_EQ(ios_register(&r9->rec, p9.a, IOS_TYPE_FLUSH), 1);
  ASSERT_EQ(ios_register(&r10->rec, p10.a, IOS_TYPE_FLUSH_CLOSE), 1);
  p9.fill();
  p10.fill();
  ASSERT_EQ(ios_write(&r9->rec, "nine", 4), 1);
  ASSERT_EQ(ios_write(&r10->rec, "ten", 3), 1);
  // Makes both sockets writable again, so a single pass can send both queues.
  drain(p9.b);
  drain(p10.b);
  // Neither type is ever read.
  ::send(p9.b, "in", 2, 0);
  run_pass();
  EXPECT_EQ(r9->rec.queue, nullptr);
  // The first type stays registered and its owner is told that the queue is gone. The input from
  // the peer is left unread.
  EXPECT_EQ(r9->control1, 1);
  EXPECT_EQ(r9->reads, 0);
  // The second type closes its own descriptor once the queue is sent. The record stays in the list
  // as flushed until its owner closes it.
  EXPECT_EQ(r10->rec.type, IOS_TYPE_FLUSHED);
  EXPECT_EQ(r10->rec.fd, -1);
  EXPECT_FALSE(fd_open(p10.a));
  ios_close(&r10->rec);  // the owner still closes it
  EXPECT_EQ(ios_test_record_count(), 1);
}

// ---------------------------------------------------------------------------
// The broken-link report
// ---------------------------------------------------------------------------
TEST_F(IosTest, NonZeroReadyReportsTheServerLinkBroken) {
  // The main link object, which the multiplexer disconnects; not connected.
  static AcmLink link{};
  ios_init(&link.record, nullptr, nullptr, nullptr);
  acm_socket = &link.record;
  struct Case {
    int state;
    int disabled;
    int logged;
  };
  // The loss is logged only for a link in state 1 that is not disabled. States 0 and -1 have no
  // connection to lose, yet the dispatch still returns -1.
  for (Case c : {Case{1, 0, 1}, Case{1, 1, 0}, Case{0, 0, 0}, Case{-1, 0, 0}}) {
    captured_log().clear();
    // Set anew for each case, as handling the report may change the state.
    hq_connection_state = c.state;
    hq_acm_appliance_disabled = c.disabled;
    Pair p;
    Rec* r = rec(1);
    r->result = 1;
    ASSERT_EQ(ios_register(&r->rec, p.a, IOS_TYPE_READABLE), 1);
    ::send(p.b, "x", 1, 0);
    EXPECT_EQ(run_pass(), -1);
    EXPECT_EQ(count_log_prefix(7, "hq connection lost"), c.logged) << c.state << "/" << c.disabled;
    ios_close(&r->rec);
  }
}

// ---------------------------------------------------------------------------
// Without the layers above
// ---------------------------------------------------------------------------
TEST_F(IosTest, WithoutHooksNothingIsHeldDisconnectedOrSignalled) {
  ios_set_hooks(nullptr);
  // A connected, backed-up server link and a forward-queue count, neither of
  // which the multiplexer knows of now.
  static AcmLink link{};
  ios_init(&link.record, nullptr, nullptr, nullptr);
  Pair lp, p;
  ASSERT_EQ(ios_register(&link.record, lp.a, IOS_TYPE_IDLE), 1);
  acm_socket = &link.record;
  hq_connection_state = 1;
  hq_agent_forward_queues = 1;
  // 101 blocks would stop the plain stream below if the multiplexer knew the link.
  for (int k = 0; k < 101; ++k) ASSERT_EQ(append_write_queue(&link.record.queue, "x", 1), 1);

  Rec* r = rec(1);
  r->result = 1;
  ASSERT_EQ(ios_register(&r->rec, p.a, IOS_TYPE_STREAM), 1);
  ::send(p.b, "x", 1, 0);
  WaitSet ws;
  ios_wset_zero(&ws);
  IoSocketSetFdMasks(&ws);
  EXPECT_EQ(ios_wset_isset_socket_r(&ws, p.a), 1) << "held back for a link it does not know";
  // Without the hooks the link is an ordinary idle record, and such a record gets no write
  // interest even with a queue.
  EXPECT_EQ(ios_wset_isset_socket_w(&ws, lp.a), 0);

  // A broken report only ends the dispatch: the link stays registered.
  EXPECT_EQ(run_pass(), -1);
  EXPECT_EQ(r->reads, 1);
  // Nobody is there to disconnect the link, so its type is unchanged.
  EXPECT_EQ(link.record.type, IOS_TYPE_IDLE);
  EXPECT_EQ(count_log_prefix(7, "hq connection lost"), 0);

  // The loop's flags are not read.
  hq_driver_test_clear_flags();
  ACM_send_signal(31);
  // Preset to -1, so that the 0 below is seen to be written by the poll. The pending signal 31 is
  // neither reported nor does it change the result.
  int flags = -1;
  EXPECT_EQ(IoSocketPoll(0, &flags), 0);
  EXPECT_EQ(flags, 0);
  hq_driver_test_clear_flags();
  EXPECT_EQ(hq_agent_forward_queues, 1);
}

// ---------------------------------------------------------------------------
// Tick walk
// ---------------------------------------------------------------------------
TEST_F(IosTest, TickCallbackThatClosesARecordEndsTheWalk) {
  Pair pa, pb, pc;
  Rec* c = rec(3);
  // The tick action of A frees this record, so it must not belong to the fixture.
  Rec* b = new_rec(2);
  Rec* a = rec(1);
  ASSERT_EQ(ios_register(&c->rec, pc.a, IOS_TYPE_STREAM), 1);
  ASSERT_EQ(ios_register(&b->rec, pb.a, IOS_TYPE_STREAM), 1);
  ASSERT_EQ(ios_register(&a->rec, pa.a, IOS_TYPE_STREAM), 1);
  a->on_ready = close_and_free_other;  // used by rec_tick as the tick action
  a->other = b;
  IoSocketTick();
  // The walk stops for the same reason as a dispatch pass, so C gets no tick in this round.
  EXPECT_EQ(g_order, (std::vector<int>{1}));
  // With the action gone A only counts its tick, and the walk reaches C.
  a->on_ready = nullptr;
  g_order.clear();
  IoSocketTick();
  EXPECT_EQ(g_order, (std::vector<int>{1, 3}));
}

// ---------------------------------------------------------------------------
// Poll, signals, reset and flush
// ---------------------------------------------------------------------------
TEST_F(IosTest, PollReturnsAtOnceForAPendingFlag) {
  // The flags are process-wide, and one left from an earlier test would end the poll for the wrong
  // reason.
  hq_driver_test_clear_flags();
  ACM_send_signal(31);
  int flags = 0;
  const auto t0 = std::chrono::steady_clock::now();
  EXPECT_EQ(IoSocketPoll(5000000, &flags), 1);
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(2));
  // Bit 31 is the sign bit of an int, so the value is compared as unsigned.
  EXPECT_EQ(static_cast<std::uint32_t>(flags), 1u << 31);
  hq_driver_test_clear_flags();
}

TEST_F(IosTest, SignalBlockedBeforeThePollEndsItsWait) {
  hq_driver_test_clear_flags();
  // The system's own number is needed for the mask and for pthread_kill, while the flag is named
  // by the other number.
  const int sig = vx_signal_to_linux(VX_SIG_RECONNECT);
  ASSERT_GT(sig, 0);
  sigset_t set, old;
  sigemptyset(&set);
  sigaddset(&set, sig);
  // Blocking keeps the signal pending in this thread, so its handler cannot run before the poll
  // begins.
  pthread_sigmask(SIG_BLOCK, &set, &old);
  ASSERT_EQ(vx_signal(VX_SIG_RECONNECT, ACM_send_signal), VX_OK);
  // The signal arrives before the wait begins: it lies pending, and the wait
  // must take it at once rather than sleep out its time-out.
  pthread_kill(pthread_self(), sig);
  int flags = 0;
  const auto t0 = std::chrono::steady_clock::now();
  // The wait has to let the signal in as it starts. Its handler then sets the flag, and the poll
  // returns 1 without using up the five seconds.
  EXPECT_EQ(IoSocketPoll(5000000, &flags), 1);
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(2));
  EXPECT_EQ(static_cast<std::uint32_t>(flags), 1u << VX_SIG_RECONNECT);
  // The signal is ignored before the old mask comes back, so a late one can no longer reach the
  // handler.
  vx_signal(VX_SIG_RECONNECT, vx_sig_ignore);
  pthread_sigmask(SIG_SETMASK, &old, nullptr);
  hq_driver_test_clear_flags();
}

TEST_F(IosTest, PollWithoutFlagsDispatches) {
  Pair p;
  Rec* r = rec(1);
  ASSERT_EQ(ios_register(&r->rec, p.a, IOS_TYPE_WEB), 1);
  ::send(p.b, "x", 1, 0);
  // A null pointer is allowed when the caller does not want the flags. The result is 0 although a
  // record was served.
  EXPECT_EQ(IoSocketPoll(1000000, nullptr), 0);
  EXPECT_EQ(r->reads, 1);
  EXPECT_EQ(IoSocketPoll(0, nullptr), 0);
  // The first poll drained the byte, so the second finds nothing and the count stays 1.
  EXPECT_EQ(r->reads, 1);
}

TEST_F(IosTest, ResetClosesEverything) {
  Pair p1(4096), p2;
  Rec* a = rec(1);
  Rec* b = rec(2);
  ASSERT_EQ(ios_register(&a->rec, p1.a, IOS_TYPE_STREAM), 1);
  ASSERT_EQ(ios_register(&b->rec, p2.a, IOS_TYPE_STREAM), 1);
  p1.fill();
  ASSERT_EQ(ios_write(&a->rec, "q", 1), 1);
  ASSERT_EQ(ios_write(&a->rec, "r", 1), 1);
  Pair p3(4096);
  Rec* c = rec(3);
  ASSERT_EQ(ios_register(&c->rec, p3.a, IOS_TYPE_STREAM), 1);
  p3.fill();
  ASSERT_EQ(ios_write(&c->rec, "s", 1), 1);
  ios_close(&c->rec);  // lingers
  // The reset must also clear the class holds, or the next connection would start with some of its
  // records held.
  ios_class_hold_mask = 0x100;
  IoSocketReset();
  EXPECT_EQ(ios_class_hold_mask, 0u);
  EXPECT_EQ(ios_test_record_count(), 0);
  EXPECT_EQ(ios_test_lingering_count(), 0);
  // Covers a record with a queue, one without and a socket that was already lingering; the reset
  // sends none of the waiting data.
  for (int fd : {p1.a, p2.a, p3.a}) EXPECT_FALSE(fd_open(fd));
  EXPECT_EQ(a->rec.queue, nullptr);
}

TEST_F(IosTest, FlushSendsWhatItCanAndGivesUpAfterItsTime) {
  // One peer has room: its data goes out in the first pass.
  Pair fast;
  Rec* a = rec(1);
  ASSERT_EQ(ios_register(&a->rec, fast.a, IOS_TYPE_STREAM), 1);
  // Put straight into the queue without trying to send, so the byte count below shows that the
  // flush itself did the sending.
  ASSERT_EQ(append_write_queue(&a->rec.queue, "bye", 3), 1);
  IoSocketFlush(5);
  EXPECT_EQ(ios_test_lingering_count(), 0);
  char buf[8] = {};
  EXPECT_EQ(::recv(fast.b, buf, sizeof buf, 0), 3);
  // One peer never reads: with no time left the flush resets at once.
  Pair slow(4096);
  Rec* b = rec(2);
  ASSERT_EQ(ios_register(&b->rec, slow.a, IOS_TYPE_STREAM), 1);
  slow.fill();
  ASSERT_EQ(ios_write(&b->rec, "x", 1), 1);
  const auto t0 = std::chrono::steady_clock::now();
  // With no time allowed the byte for the peer that never reads is given up and the socket closed,
  // so a shutdown cannot hang on it.
  IoSocketFlush(0);
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(1));
  EXPECT_EQ(ios_test_lingering_count(), 0);
  EXPECT_FALSE(fd_open(slow.a));
}

// ---------------------------------------------------------------------------
// WaitSet and shims
// ---------------------------------------------------------------------------
TEST(IosWaitSet, MembersCountTheSetAndBitsAloneDoNot) {
  WaitSet ws;
  ios_wset_zero(&ws);
  EXPECT_EQ(ws.highest, -1);
  vx_fd_set(5, &ws.set[IOS_WSET_READ]);  // a bit without a member
  // Membership is what counts: a bit set past the add functions is not reported, however the bit
  // array looks.
  EXPECT_EQ(ios_wset_isset_socket_r(&ws, 5), 0);
  ios_wset_add_socket_w(&ws, 7);
  ios_wset_add_socket_w(&ws, 7);
  ios_wset_add_socket_x(&ws, 3);
  ios_wset_add_socket_r(&ws, 2048);  // outside the set: ignored
  // The same socket added twice counts twice; the set does not look for duplicates.
  EXPECT_EQ(ws.count[IOS_WSET_WRITE], 2);
  EXPECT_EQ(ws.count[IOS_WSET_READ], 0);
  // The highest number is kept over all three sets. The ignored 2048 and the raw bit 5 do not
  // raise it.
  EXPECT_EQ(ws.highest, 7);
  EXPECT_EQ(ios_wset_isset_socket_w(&ws, 7), 1);
  EXPECT_EQ(ios_wset_isset_socket_x(&ws, 3), 1);
  EXPECT_EQ(ios_wset_isset_socket_w(&ws, 3), 0);
}

TEST(IosShims, InetAtonTable) {
  struct Case {
    const char* text;
    int ok;
    std::uint32_t host_order;
  };
  const Case cases[] = {
      {"", 0, 0},           {"10.0.0.1", 1, 0x0A000001}, {"255.255.255.255", 1, 0xFFFFFFFF},
      {"300.1.1.1", 0, 0},  {"abc", 0, 0},               {"1.2.3.4.5", 0, 0},
  };
  for (const Case& c : cases) {
    in_addr a{};
    EXPECT_EQ(KX_inet_aton(c.text, &a), c.ok) << c.text;
    if (c.ok) {
      EXPECT_EQ(ntohl(a.s_addr), c.host_order) << c.text;
    }
  }
  in_addr a{};
  EXPECT_EQ(KX_inet_aton(nullptr, &a), 0);
}

TEST(IosShims, FcntlSwitchesNonBlockingAndReportsFailure) {
  int fds[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
  EXPECT_EQ(KX_fcntl(fds[0], F_SETFL, O_NONBLOCK), 0);
  EXPECT_NE(::fcntl(fds[0], F_GETFL) & O_NONBLOCK, 0);
  EXPECT_EQ(KX_fcntl(fds[0], F_SETFL, 0), 0);
  EXPECT_EQ(::fcntl(fds[0], F_GETFL) & O_NONBLOCK, 0);
  // Any command but F_SETFL returns 0, so the result must not be taken for the flags of the
  // socket.
  EXPECT_EQ(KX_fcntl(fds[0], F_GETFL, 0), 0);  // other commands do nothing
  ::close(fds[0]);
  ::close(fds[1]);
  // The descriptor was closed just above, so the system call fails and the -1 is passed on.
  EXPECT_EQ(KX_fcntl(fds[0], F_SETFL, O_NONBLOCK), -1);
}

// A time-out of 1.2 s given as 1,200,000 microseconds waits the whole of it,
// not the 0.2 s left after the whole seconds.
TEST(IosWaitSet, MicrosecondsCarryWholeSeconds) {
  WaitSet ws;
  ios_wset_zero(&ws);
  // The microseconds field normally stays below 1,000,000. The wait has to turn this value into 1
  // second and 200,000 microseconds.
  timeval tv{0, 1200000};
  const auto t0 = std::chrono::steady_clock::now();
  EXPECT_EQ(ios_wset_wait(&ws, &tv), 0);
  const auto waited = std::chrono::steady_clock::now() - t0;
  // 50 ms of tolerance is enough to tell the whole 1.2 s from a wait of only 0.2 s or 1 s.
  EXPECT_GE(waited, std::chrono::milliseconds(1150));
  EXPECT_LT(waited, std::chrono::seconds(10));
}

}  // namespace
