// The storage backend of the parameter store: the configuration file "brv.txt"
// (UTF-8 lines name=value, passwords scrambled as "~~...") and the serial file
// ".serial" (the serial number and the secondary identity, one per line), both
// in the configuration directory. brv_config_initialize puts the backend's
// settings and hooks into the host record; the store calls them.
//
// Both files are replaced as a whole through a temporary file (mode 0600: they
// hold the scrambled proxy password and the secondary identity), so a stop in
// the middle of a write leaves the previous file intact. "brv.txt" is replaced
// only when its lines change, so the flush of every start spares the flash.
#pragma once

#include <cstdio>

#include "core/lib/host_api.h"

// Longest value (in the file's bytes, before scrambling) that a line can carry.
// It covers every slot's longest value in UTF-8, so nothing the store holds is
// ever left out of the file.
inline constexpr int KX_CONFIG_VALUE_MAX = 6143;
// Longest name the reader accepts.
inline constexpr int KX_CONFIG_NAME_MAX = 255;

// Fills the block: storage mode 1, file character set 2 (UTF-8), read-only count
// 0, the mapped path of ".serial" with serial-file mode 1, and the hooks below.
// Maps the path of "brv.txt" once. 0, or -1 when the paths cannot be mapped.
int brv_config_initialize(ConfigStorageHooks* block);
// Empties the configuration and status path caches.
void brv_config_destroy(ConfigStorageHooks* block);

// Mode 0: starts a new "brv.txt" (compared with the current file line by line
// and written under a temporary name from the first difference until the
// close); any other mode: opens it for reading. The stream, or NULL ("Could not
// create %s", or the information line "128: Could not open %s").
[[nodiscard]] std::FILE* file_config_open(int mode);
// Ends a read, or commits a new file (nothing is written when the lines are
// those of the current file). 0, or -1 (a failed write or commit keeps the
// previous file).
int file_config_close(std::FILE* stream, int mode);
// Reads the whole file and hands each name, value and value length to the
// callback; a refused line logs "Unknown parameter: %s=%s" (the value shown as
// "****" for secret and password settings). 0, or -1 when the value buffer
// cannot be created.
int file_config_load(std::FILE* stream, ConfigLoadFn callback);
// Writes one line "%s=%.*s\n" ("~~" and the scrambled value for a password).
// 0; -1 when the value is longer than KX_CONFIG_VALUE_MAX or the write failed.
int file_config_set(std::FILE* stream, const char* name, const char* value, int length,
                    int password);
// Removes "brv.txt", and with the factory flag also ".serial". 0.
int file_config_reset(int factory);

// Loads Serial (line 1) and Serial2 (line 2) from the serial file when it exists.
void read_serial_from_file(const char* path);
// Writes the serial file anew with Serial and Serial2. 0, or -1 after an error line.
int write_serial_to_file(const char* path);

// The mapped path of "brv.txt" (NULL before brv_config_initialize).
[[nodiscard]] const char* file_config_path();
