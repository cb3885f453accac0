// Operating-system services of the driver framework, as the driver plug-ins call them: serial
// devices with per-byte receive filters, ticks, one-count timers, semaphores, threads, sockets
// and the interrupt lock. On Linux a reader thread per serial handle stands in for the serial
// interrupt, and every filter call runs inside the process-wide interrupt lock.
#pragma once

#include <cstddef>
#include <cstdint>

class CPortManager;

// Serial configuration as the framework lays it out (12 bytes).
struct SIO_CONFIG {
    std::uint16_t wSpeed;          // units of 100 bit/s (96 = 9600)
    std::uint16_t wWriteBufSize;
    std::uint16_t wReadBufSize;
    std::uint8_t bTxWait;          // ms before a reply
    std::uint8_t bSioType;         // 0 RS-232, 1/2/6 RS-422/485
    std::uint8_t bParity;          // 0 none, 1 odd, 2 even
    std::uint8_t bDataBits;        // 7 or 8
    std::uint8_t bStop;            // 0 one stop bit, 2 two stop bits
    std::uint8_t bFlow;            // 1 RTS/CTS, 3 and 4 none
};
static_assert(sizeof(SIO_CONFIG) == 12);

// Line-status bits handed to a receive filter with each byte.
enum : std::uint16_t {
    SIO_LS_DATA = 0x01,      // a byte was received
    SIO_LS_OVERRUN = 0x02,   // hardware overrun before this byte
    SIO_LS_PARITY = 0x08,
    SIO_LS_FRAMING = 0x10,
    SIO_LS_BREAK = 0x20,
    SIO_LS_NOISE = 0x80,
};

// The receive filter record. A driver's own per-port record begins with it, so the record
// itself is what osSDsetComFilter is given. The framework fills wData and wStatus before each
// call of pfnFilter, and fills pfnRxPending (the "bytes still pending in the UART" query, for
// DMA mode) when the filter is installed.
struct _ComFilterInfoST {
    int (*pfnFilter)(_ComFilterInfoST* rec);
    std::uint16_t wData;
    std::uint16_t wStatus;
    int (*pfnRxPending)(_ComFilterInfoST* rec);
    CPortManager* pPortMgr;
    SIO_CONFIG stSioConfig;
};

// The receive-time-out query that control code 22 hands out (DMA mode): fn(ctx, 1) per byte
// answers 1 when the UART's receive time-out fired for that byte.
struct OS_RXTIMEOUT_QUERY {
    int (*fn)(void* ctx, int arg);
    void* ctx;
};

// osSDcontrol codes.
enum : int {
    SD_CTL_START = 3,        // start delivering bytes
    SD_CTL_FLUSH_RX = 10,    // drop pending input
    SD_CTL_POWER_ON = 19,
    SD_CTL_POWER_OFF = 20,
    SD_CTL_RX_TIMEOUT_QUERY = 22,  // arg: OS_RXTIMEOUT_QUERY*
    SD_CTL_FIFO_SIZE = 24,   // arg: std::int32_t* out
    SD_CTL_IDLE_BITS = 25,   // arg: std::int32_t* out
};

// Serial devices. Handles are never 0 and never reused; a closed handle fails every call.
std::uint32_t osSDopenEx(const char* name, int mode);   // name as "COM1:"; 0 on failure
int osSDconfigureSioConfig(std::uint32_t h, const SIO_CONFIG* cfg);   // non-zero if applied
int osSDsetComFilter(std::uint32_t h, _ComFilterInfoST* rec);        // NULL removes it
// Reads what arrived while no filter was installed; waits at most timeoutMs for the first byte.
int osSDreadEx(std::uint32_t h, std::uint8_t* buf, std::uint32_t n, std::uint32_t* read,
               std::uint32_t timeoutMs);
int osSDwrite(std::uint32_t h, const std::uint8_t* p, std::uint32_t n, std::uint32_t* written);
int osSDcontrol(std::uint32_t h, int code, void* arg);   // non-zero on success
int osSDclose(std::uint32_t h);   // no filter call runs once it returns

// Time. Ticks are milliseconds; osUTtime is a millisecond time word as well.
std::uint32_t osTMgetTick();
std::uint32_t osTMtimeDifference(std::uint32_t from, std::uint32_t to);   // to - from mod 2^32
void osTMsleep(std::uint32_t ms);
std::uint32_t osUTtime();

// One-count timers; one count is 0.1 ms. Each expiry calls cb(id, arg) once; a timer runs once
// per start. An id with bit 7 set (negative) means registration failed.
using OS_TIMER_CB = void (*)(std::int8_t id, void* arg);
std::int8_t osUTregisterTimer(OS_TIMER_CB cb, void* arg);
int osUTstartTimer(std::int8_t id, std::uint32_t counts);
int osUTstopTimer(std::int8_t id);
int osUTunregisterTimer(std::int8_t id);   // no callback runs once it returns

// Decimal value of a wide text, stopping at the first non-digit (leading blanks and a sign
// are taken).
int osUTutoi(const char16_t* text);

// Binary semaphores. osSMacquire waits at most ms (0: only tries) and gives non-zero if taken.
struct OsSemaphore;
using OS_SEM = OsSemaphore*;
OS_SEM osSMcreate(int initiallyFree);
void osSMdelete(OS_SEM s);
int osSMacquire(OS_SEM s, std::uint32_t ms, int flag);
void osSMrelease(OS_SEM s);

// Threads, named so that tests see the name. osTHjoin waits at most ms and gives non-zero when
// the thread ended (and was joined). osTHdelete cannot kill: it detaches a thread that is
// still running, which then must not touch freed memory.
struct OsThread;
using OS_THREAD = OsThread*;
OS_THREAD osTHcreate(const char* name, int priority, void (*entry)(void*), void* arg,
                     const char* priorityKey, bool flag);
int osTHjoin(OS_THREAD t, std::uint32_t ms);
void osTHdelete(OS_THREAD t);

// Sockets (descriptors of the TCP ports' connections). osSKselect: >0 ready, 0 time-out,
// <0 error (errno kept).
int osSKselect(int fd, int forWrite, std::uint32_t ms);
int osSKsend(int fd, const void* p, int n);   // bytes sent or -1
int osSKsendToIP(int fd, const void* p, int n, std::uint32_t ipv4HostOrder, std::uint16_t port);

// Interrupt lock: keeps receive filters and timer callbacks out. Nests; the key is the depth
// to hand back.
int intLock();
void intUnlock(int key);

// Framework directories by kind; kind 13 holds the drivers' saved tuning files. The text ends
// with '/'. Gives its length, 0 when it does not fit into size bytes with its terminator.
int osKRgetPath(int kind, char* buf, int size);

// Configuration tables: text files of "[Section]" lines followed by "Key=Value" lines (CR LF or
// LF). A table is a copy of the file in memory; lines that are neither stay as they are.
// osCGgetTableID reads the file when it exists (an absent file gives an empty table) and gives
// 0 when it exists but cannot be read whole or is no such file (too large, a line too long, a
// NUL byte). osCGwriteFile writes the whole table to a temporary file next to path and renames
// it over path, so a failed write leaves the old file as it was; flag non-zero also syncs the
// data to the disk before the rename. Names and values never hold CR, LF or NUL; a section
// name holds no ']', a key none of "=[;#". Set and write give non-zero on success; get gives
// the value's length, or -1 when it is absent or does not fit.
using OS_CGTABLE = std::uint32_t;
OS_CGTABLE osCGgetTableID(const char* path);
int osCGsetASCII(OS_CGTABLE table, const char* section, const char* key, const char* value);
int osCGgetASCII(OS_CGTABLE table, const char* section, const char* key, char* buf, int size);
int osCGwriteFile(const char* path, int flag, OS_CGTABLE table);
void osCGfreeTable(OS_CGTABLE table);
