// The command protocol of a module: the central server reads a file from a
// module, writes one to it, or sends it a control text, in a command split
// into chunks; the module's read, write and control callbacks carry it out,
// and the link answers with response data and an end message, or with a
// command error. A successful command may ask for a restart of the module or,
// for the master module, a reboot of the appliance.
#pragma once

#include <cstdint>

struct AcmModule;
struct NetHandle;

// Command errors (opcode 10, status = code - 400).
inline constexpr int ACM_CMD_ERROR_FAILED = 400;
inline constexpr int ACM_CMD_ERROR_REFUSED = 430;
inline constexpr int ACM_CMD_ERROR_ABORTED_CLEAN = 431;
inline constexpr int ACM_CMD_ERROR_ABORTED = 432;

// Chunk flags of a command message.
inline constexpr std::uint8_t ACM_CHUNK_FIRST = 0x01;
inline constexpr std::uint8_t ACM_CHUNK_LAST = 0x02;

// Command types of a first chunk's body.
inline constexpr std::uint8_t ACM_CMD_READ = 1;
inline constexpr std::uint8_t ACM_CMD_WRITE = 2;
inline constexpr std::uint8_t ACM_CMD_CONTROL = 3;

// The most response data one message carries.
inline constexpr int ACM_RESPONSE_PIECE = 4064;

// Pending-reboot mark: 0 none, 1 a reboot the server asked for was refused
// (the timer tick retries it and does nothing else meanwhile), 2 under way.
extern std::uint8_t hq_acm_pending_reboot;

// One command chunk for a module: the bytes after the message's fixed
// fields, their count, the chunk flags and the command id. 0 (more chunks
// follow, the chunk is ignored, or the module completes later) or the
// completion result; a non-zero result ends the link.
int handle_command(AcmModule* module, const std::uint8_t* bytes, int count, std::uint8_t flags,
                   std::uint32_t id);

// Completes the module's command with a module result: the end of the
// response (and a restart or reboot when asked for) for 0 and 3, a command
// error for failures. 0 or the failed send's result; for failures other
// than 1 and 4 that nothing cleared and no error reported, the failure.
int hq_acm_command_complete(AcmModule* module, int result);

// Sends bytes as response data of the module's current command, in pieces
// of at most ACM_RESPONSE_PIECE; 0, or the first failed transmit result.
int hq_acm_deliver_response_data(AcmModule* module, const void* data, int length);

// Marks the module's current response as UTF-8 (the end message says so).
void hq_acm_response_data_charset_utf8(AcmModule* module);

// Asks the server for an item (class and name, each cut to 255 bytes) on the
// link, as module 0; the server answers by writing it as a file. The
// transmit result.
int hq_acm_read_item(NetHandle* link, const char* item_class, const char* name, int name_length);
