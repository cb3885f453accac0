// The socket multiplexer: the list of the module's open non-blocking sockets,
// served from the one select of the main loop. Every owner of a socket embeds a
// SocketRecord as the first member of its own record, prepares it with
// ios_init, registers it with a descriptor and a type, writes with ios_write
// and ends it with ios_close. The multiplexer chooses what each socket waits
// for, calls the record's callbacks when it is ready, queues what a socket
// cannot take at once, keeps sending the queues of closed sockets for a while
// (lingering close), and holds back reading while the server link is backed up.
//
// Everything runs in the module task; nothing here is locked. Callbacks may
// register and close any record, the one being served included: every
// ios_register and ios_close ends the dispatch pass or tick walk in progress,
// and a record is never touched again once a callback has closed it.
#pragma once

#include <csignal>
#include <cstddef>
#include <cstdint>
#include <netinet/in.h>
#include <sys/time.h>
#include <type_traits>

#include "core/net/write_queue.h"
#include "platform/vx/vx.h"

struct SocketRecord;

// ready(record, argument): argument is the connect result (0 or an error
// number) for a connecting record, 0 otherwise; non-zero = the server link is
// broken. control(record, on): 0 the socket stopped taking data and the write
// queue has just been started, 1 the queue has drained. tick(record): every
// 10-second tick; its result is not used.
using IosReadyFn = int (*)(SocketRecord* record, int argument);
using IosControlFn = void (*)(SocketRecord* record, int on);
using IosTickFn = int (*)(SocketRecord* record);

// What the select waits for and what a ready record gets.
enum IosType : std::uint8_t {
  IOS_TYPE_NONE = 0,          // not registered
  IOS_TYPE_CONNECTING = 1,    // writable: SO_ERROR read, then ready(record, result)
  IOS_TYPE_STREAM = 2,        // writable while queued; readable unless held
  IOS_TYPE_READABLE = 3,      // always readable, never held
  IOS_TYPE_WEB = 4,           // as type 3 (web-server connections)
  IOS_TYPE_IDLE = 5,          // nothing
  IOS_TYPE_IDLE_6 = 6,        // nothing
  IOS_TYPE_LISTEN = 7,        // readable unless held; not subject to the link backlog
  IOS_TYPE_STREAM_NOWRITE = 8,  // readable as type 2, no write interest
  IOS_TYPE_FLUSH = 9,         // writable while queued; control(1) once empty
  IOS_TYPE_FLUSH_CLOSE = 10,  // writable while queued; closed once empty, becomes 11
  IOS_TYPE_FLUSHED = 11,      // closed after flush; the owner still calls ios_close
};

// Flag bits of SocketRecord::flags.
inline constexpr std::uint8_t IOS_FLAG_HELD = 0x01;      // reading stops (types 2, 7, 8)
inline constexpr std::uint8_t IOS_FLAG_EXEMPT = 0x02;    // read while the link is backed up
inline constexpr std::uint8_t IOS_FLAG_PRIORITY = 0x04;  // linked at the front of the list
inline constexpr std::uint8_t IOS_FLAG_FORWARD_QUEUE = 0x10;  // owner keeps a forward queue
inline constexpr std::uint8_t IOS_FLAG_AGENT_FORWARD = 0x20;  // ... of an agent channel

// Class bits: bit 31 is the server link's backlog class; bits 8-17 are the
// classes of the remote-user relay sessions 0-9.
inline constexpr std::uint32_t IOS_CLASS_SERVER_LINK = 0x80000000u;
[[nodiscard]] constexpr std::uint32_t ios_session_class(int session) {
  return 0x100u << session;
}

// The server link counts as backed up while its write queue holds more blocks.
inline constexpr std::uint32_t IOS_LINK_BACKLOG_BLOCKS = 100;
// Seconds a closed socket's queued data keeps being sent.
inline constexpr int IOS_LINGER_SECONDS = 30;
inline constexpr int IOS_LINGER_SECONDS_FLUSH_CLOSE = 3600;

// The multiplexer's record, at the start of each owner's own record. Memory
// belongs to the owner; the multiplexer only links it.
struct SocketRecord {
  SocketRecord* next;
  int fd;                      // -1 when none
  std::uint32_t hold_classes;  // not read while one of them is in ios_class_hold_mask
  std::uint32_t own_classes;   // put into the mask by the owner while this queue is backed up
  std::uint8_t type;           // IosType
  std::uint8_t flags;          // IOS_FLAG_*
  SocketRecord* prev;
  WriteQueue* queue;           // NULL while nothing waits
  IosReadyFn ready;
  IosControlFn control;        // may be NULL
  IosTickFn tick;              // may be NULL
};

// The owners' records begin with a SocketRecord; this is what makes the cast
// from the record back to the owner well defined. Use it beside each owner.
#define IOS_ASSERT_RECORD_FIRST(Owner, member)                                   \
  static_assert(std::is_standard_layout_v<Owner> && offsetof(Owner, member) == 0, \
                #Owner " must begin with its SocketRecord")

// Descriptor sets of a select: read, write and exception, each over
// descriptors 0 to 2047, with a member count per set and the highest
// descriptor added (-1 when empty).
inline constexpr int IOS_WSET_READ = 0;
inline constexpr int IOS_WSET_WRITE = 1;
inline constexpr int IOS_WSET_EXCEPT = 2;

struct WaitSet {
  VxFdSet set[3];
  int count[3];
  int highest;
};

// Class bits currently held; records whose hold classes meet it are not read.
extern std::uint32_t ios_class_hold_mask;

// ---------------------------------------------------------------------------
// What the layers above lend the multiplexer
// ---------------------------------------------------------------------------

// The multiplexer holds reads back for the server link, drains the forward
// queues into it and reports it broken, and its poll reads the main loop's
// signals, without knowing the link, the agents or the loop: the module's life
// lends it these at load. A member left empty keeps the multiplexer on its
// own: no server link (nothing is held back for it, nothing drained), no
// forward queues, no signals, and a broken report only ends the dispatch.
struct IosHooks {
  // Where the server link's record pointer is kept (the pointer may be NULL).
  SocketRecord* const* link;
  // How many records carry IOS_FLAG_FORWARD_QUEUE, and the move of one
  // element of such a record's queue into the server link (non-zero: the
  // link took no more; the drain stops).
  const int* forward_queues;
  int (*forward_element)(SocketRecord* record);
  // The loop's signal flags within mask; block 1 also blocks its signals.
  std::uint32_t (*query_signals)(int block, std::uint32_t mask);
  // A ready callback reported the server link broken.
  void (*link_broken)();
};

// Copies the hooks in; NULL withdraws them all.
void ios_set_hooks(const IosHooks* hooks);

// ---------------------------------------------------------------------------
// Records
// ---------------------------------------------------------------------------

// Prepares a record: descriptor -1, both class words 0, held/exempt/priority
// cleared (the forward-queue flags stay with their owners), no queue, type 0,
// callbacks stored. The list links are left as they are.
void ios_init(SocketRecord* record, IosReadyFn ready, IosControlFn control, IosTickFn tick);

// Links the record and stores descriptor and type. Priority records go to the
// front (newest first), every other record in front of the first one without
// the priority flag. Ends a dispatch or tick walk in progress.
// Returns 1 when registered. Refused (0, nothing changed, logged at level 2):
// a record that is already registered ("socket %d already registered"), and a
// descriptor outside 0-2047, which no WaitSet can hold; the owner keeps its
// descriptor then.
int ios_register(SocketRecord* record, int fd, int type);

// Unlinks a registered record and closes its descriptor, or, when data is
// still queued, hands descriptor and queue to the lingering list (30 seconds,
// 3600 for type 10). The record is left unregistered (type 0, descriptor -1,
// no queue, classes 0, not held). A record that is not registered is left
// untouched, its descriptor included.
void ios_close(SocketRecord* record);

// Sends or queues. 1 sent or queued (also: no descriptor, the data is dropped;
// and length 0). 0 failed: a hard send error (logged at level 7 as
// "ios_write(%d) error %d"), a full socket on a record without control
// callback (logged likewise, nothing queued), or no memory for the queue
// (the record's whole queue is dropped). The first queued write calls
// control(record, 0).
int ios_write(SocketRecord* record, const void* data, std::size_t length);

// Sets TCP_NODELAY on the record's descriptor to `on`.
void ios_nodelay(SocketRecord* record, int on);

// 1 when errno means "try again later" on a non-blocking socket, else 0.
[[nodiscard]] int socket_nonblock_err();

// ---------------------------------------------------------------------------
// The main loop's side
// ---------------------------------------------------------------------------

// Makes the timed calls that are due (ios_call_after), then adds every record
// to the sets by its type, the lingering descriptors to the write set, drains
// the agents' forward queues into the server link while its queue is empty,
// and returns the highest descriptor of the set.
int IoSocketSetFdMasks(WaitSet* ws);

// Serves the ready descriptors of a select whose result (the number of ready
// bits) is *ready_count: lingering closes first, then the records in list
// order, until the count is used up, the list ends, or a callback registered
// or closed a record (the rest is served after the next select). The count
// left is written back. 0, or -1 when a ready callback reported the server
// link broken (the link_broken hook is called first).
int IoSocketHandleFdMasks(int* ready_count, WaitSet* ws);

// Timed work of an owner between the 10-second ticks (a listener paused for a
// moment, idle time-outs): callback(record) is called once, about
// `milliseconds` from now. Every wait of the multiplexer (ios_wset_wait and the
// poll) ends by the earliest time asked for, and the next IoSocketSetFdMasks
// makes the calls that are due, outside any walk over the list, so a callback
// may close records. A new request for a record replaces its earlier one;
// ios_close and IoSocketReset drop it. 1 when armed; 0 for a record that is
// not registered, no callback, or when all slots are taken.
int ios_call_after(SocketRecord* record, IosTickFn callback, std::uint32_t milliseconds);

// The 10-second tick: every record's tick callback (a callback that registers
// or closes a record ends the walk), then every lingering close is sent again
// and loses 10 seconds; emptied, failed or expired entries are closed.
void IoSocketTick();

// One select over the records for up to `microseconds`, dispatched. With a
// flags pointer, the main loop's signals are taken only during the wait (one
// atomic unblock-and-wait, so a signal that came before the wait is not left
// lying), and the loop's signal-flags word is copied out before and after it.
// 1 signals pending, -1 server link broke, else 0.
int IoSocketPoll(long microseconds, int* signal_flags);

// Clears the hold mask, drops the queues of and closes every record, closes
// every lingering socket, and leaves both lists empty.
void IoSocketReset();

// Closes every record (queued data lingers), then once a second sends the
// lingering queues, dropping each entry that is emptied, fails or whose own
// time has run out, until none is left; after `seconds` it gives up with
// IoSocketReset.
void IoSocketFlush(int seconds);

// ---------------------------------------------------------------------------
// WaitSet helpers (also used by the static relays for their own sockets)
// ---------------------------------------------------------------------------
void ios_wset_zero(WaitSet* ws);
// Sets the bit, counts the member (twice when added twice) and raises the
// highest descriptor. A descriptor outside 0-2047 is ignored.
void ios_wset_add_socket(WaitSet* ws, int fd, int index);
void ios_wset_add_socket_r(WaitSet* ws, int fd);
void ios_wset_add_socket_w(WaitSet* ws, int fd);
void ios_wset_add_socket_x(WaitSet* ws, int fd);
// 1 when that set has members and the descriptor's bit is set.
[[nodiscard]] int ios_wset_isset_socket(const WaitSet* ws, int fd, int index);
[[nodiscard]] int ios_wset_isset_socket_r(const WaitSet* ws, int fd);
[[nodiscard]] int ios_wset_isset_socket_w(const WaitSet* ws, int fd);
[[nodiscard]] int ios_wset_isset_socket_x(const WaitSet* ws, int fd);
// select over the sets (NULL for a set without members), highest + 1
// descriptors; the time-out is not changed (NULL waits for ever), but the wait
// ends by the earliest timed call asked for (ios_call_after). The result of
// the select: ready bits, 0 on time-out, -1 with errno (EINTR: a signal).
int ios_wset_wait(WaitSet* ws, const struct timeval* timeout);
// The same with a signal mask installed atomically for the wait only.
int ios_wset_wait_sigmask(WaitSet* ws, const struct timeval* timeout, const sigset_t* mask);

// ---------------------------------------------------------------------------
// Platform shims of all network code
// ---------------------------------------------------------------------------

// Only F_SETFL acts: the O_NONBLOCK bit of flags switches non-blocking mode on
// or off. 0 done (and for every other command); -1 when the mode could not be
// changed, so that a socket left blocking cannot go unnoticed.
int KX_fcntl(int fd, int command, int flags);

// 1 when the text is a dotted IPv4 address (stored in out), 0 when it is
// empty, NULL or invalid. The platform parser also takes its shorthand forms.
[[nodiscard]] int KX_inet_aton(const char* text, struct in_addr* out);
