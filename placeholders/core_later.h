// Stand-ins for runtime-core functions that later issues build. Each has its real
// name and signature, returns what keeps its callers working, and logs at debug
// level that it is not built yet; the issue that builds a function removes it here.
#pragma once

// Interface-change flags: 1 an interface change reported by the host, 2 a
// changed BVAddr setting; read and cleared by the interface check. Built now
// (core/ifaces.h declares and defines it); kept declared here for the
// callers that include this file.
extern int KX_ipchanged;

// ---------------------------------------------------------------------------
// Main loop services (signals and the one-second wait), for the interface
// watch and the multiplexer's poll.
// ---------------------------------------------------------------------------
#include <cstdint>

// Posts a signal code to the main loop's flags word (bit n for code n; 2 is
// recorded as 15; once 15 is recorded nothing more is; codes of 32 and above
// set nothing). Stand-in: exactly that, into a flags word of its own.
void ACM_send_signal(int code);

// Blocks or unblocks the loop's signal set and returns mask AND the flags word
// (mask 0 means 0x40608004). Stand-in: the loop's signals are not installed
// yet, so only the flags word is read.
std::uint32_t hq_query_signals(int block, std::uint32_t mask);

// Serves all sockets for up to one second (IoSocketPoll with the flags word),
// then clears every flag but 15 and returns the flags left (non-zero =
// terminate). Stand-in: exactly that, without the restart request.
int ACM_terminated();

// SDK: posts a signal code to the main loop (ACM_send_signal) and returns its
// result. Stand-in: ACM_send_signal, result 0.
int KelvoV2Notify(int code);

// ---------------------------------------------------------------------------
// Holder of the hosting address
// ---------------------------------------------------------------------------
// The hosting address in network order (0 until set) and its dotted text.
// Stand-in: kept in memory.
[[nodiscard]] std::uint32_t hosting_ip();
[[nodiscard]] const char* hosting_ip_str();
void set_hosting_ip(std::uint32_t address);

// Stand-in only, for tests of the signal senders: clears the flags word that
// ACM_send_signal writes (read it with hq_query_signals).
void core_later_test_clear_signals();

// ---------------------------------------------------------------------------
// Restart request and early tick, for the web API
// ---------------------------------------------------------------------------
// Restart request word: 1 makes the main loop run the SDK's reboot operation
// at its next tick; nothing clears it. Stand-in: a plain word nothing reads.
extern int KX_restart_req;

// Asks the main loop to run its tick work after `microseconds` (0 means 10)
// instead of at the next 10-second tick. Stand-in: counts the calls and keeps
// the last delay.
void hq_driver_fast_tick(std::uint32_t microseconds);

// Stand-in only, for tests of the callers: the number of hq_driver_fast_tick
// calls so far and the delay of the last one.
[[nodiscard]] int core_later_test_fast_tick_calls();
[[nodiscard]] std::uint32_t core_later_test_last_fast_tick();
