// The firmware-upgrade package reader. The central server replaces the agent
// module's own module file by streaming an upgrade package to the master
// module; this reader takes the package chunk by chunk, checks its header,
// entry and package digests (MD5 over a fixed maker text and the bytes), writes
// the one installed entry through the control hooks of the host record, and at
// the end either cancels or commits the swap and asks for a restart.
//
// Package layout: a 248-byte header, entries of a 120-byte entry header and
// their data, and a 120-byte trailer (see the constants below). Module task only.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>

#include "crypto/md5.h"

// ---------------------------------------------------------------------------
// Package format
// ---------------------------------------------------------------------------
inline constexpr int UPGRADE_HEADER_SIZE = 248;
inline constexpr int UPGRADE_ENTRY_SIZE = 120;
// Header fields.
inline constexpr const char* UPGRADE_MAGIC = "QZLMffs";  // offset 0, 7 bytes
inline constexpr int UPGRADE_VERSION_OFFSET = 72;        // "v" and the product number, 8 bytes
inline constexpr int UPGRADE_VERSION_SIZE = 8;
inline constexpr int UPGRADE_BUILD_OFFSET = 80;          // build text, 152 bytes
inline constexpr int UPGRADE_BUILD_SIZE = 152;
inline constexpr int UPGRADE_HEADER_CHECK_OFFSET = 232;  // MD5(maker text, header 0-231)
// Entry header fields.
inline constexpr int UPGRADE_NAME_SIZE = 64;         // offset 0
inline constexpr int UPGRADE_SIZE_OFFSET = 64;       // decimal digits, 8 bytes
inline constexpr int UPGRADE_SIZE_FIELD = 8;
inline constexpr int UPGRADE_KIND_OFFSET = 72;       // 0 or 3: install; else skip
inline constexpr int UPGRADE_ENTRY_CHECK_OFFSET = 104;  // MD5(data, entry header 0-103)
// The trailer begins with these bytes; its check at offset 104 is the package
// digest (maker text, header, every entry header, trailer 0-103).
inline constexpr std::uint8_t UPGRADE_TRAILER_MARK[4] = {0xFF, 0xFE, 0xFF, 0xFE};
// Largest installed entry.
inline constexpr int UPGRADE_MAX_ENTRY_SIZE = 16777216;

// The integrity constant hashed in front of the header and package digests:
// 45 characters and the terminating zero byte (46 bytes hashed). The package
// tools use the same text.
inline constexpr char UPGRADE_MAKER_TEXT[] = "Lumora Brevant Embedded firmware package 1.00";
static_assert(sizeof UPGRADE_MAKER_TEXT == 46, "the maker text is 45 characters and its zero");

// ---------------------------------------------------------------------------
// The reader
// ---------------------------------------------------------------------------
enum UpgradeState : int {
  UPGRADE_STATE_HEADER = 0,
  UPGRADE_STATE_ENTRY_HEADER = 1,
  UPGRADE_STATE_INSTALL_DATA = 2,
  UPGRADE_STATE_SKIP_DATA = 3,
};

enum UpgradeMark : int {
  UPGRADE_FAILED = -1,
  UPGRADE_IN_PROGRESS = 0,
  UPGRADE_COMPLETE = 1,  // trailer read and verified
};

// State of one package being read (tracked memory, owned by the caller from
// start to done).
struct UpgradeReader {
  std::uint8_t header[UPGRADE_HEADER_SIZE];
  std::uint8_t entry_header[UPGRADE_ENTRY_SIZE];
  Md5Context entry_digest;
  Md5Context package_digest;
  int handle;              // from the begin hook
  std::FILE* stream;       // the open installed entry, or none
  int entry_number;        // entry headers read, from 1, the trailer included
  std::uint8_t* destination;  // where bytes of the current part are stored, or none
  int received;            // bytes of the current part so far
  int expected;            // bytes of the current part
  int result;              // UpgradeMark
  int state;               // UpgradeState
  int installed;           // installed entries seen so far
};

// A new reader for a package, or none: after a successful commit in this load,
// while the upgrade-inhibit reason of the host record is set ("Firmware upgrade
// inhibited: %s"), without a host record, when memory runs out, or when the
// begin hook refuses.
[[nodiscard]] UpgradeReader* KX_upgrade_firmware_start();

// Feeds the next chunk. 1 to go on (also once the trailer has been read: any
// bytes behind it in the chunk are ignored); 0 when the package failed now or
// earlier, or was already complete. Every failure is logged.
int KX_upgrade_firmware_data(UpgradeReader* reader, const void* data, int length);

// Ends the package and releases the reader: a complete package is committed
// (server event 12 and a restart request after the commit's seconds), anything
// else cancelled. A commit that fails logs "Firmware upgrade failed." and asks
// for nothing. Returns 0.
int KX_upgrade_firmware_done(UpgradeReader* reader);

// The checks of an installed entry's name: a letter or '_' first, then
// letters, digits, '_', '-' or a '.' that is not the last character. `size` is
// the field's size; a name without its terminator inside the field is refused.
[[nodiscard]] bool upgrade_entry_name_valid(const char* name, std::size_t size);
