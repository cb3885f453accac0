// Two small stores shared by the master module and the local web UI: the
// configuration-change mark with the appliance's state flags, which tell the
// central server whether the configuration changed since its last backup and
// what the appliance refuses; and the custom logo that the server may push.
// Module task only; nothing here is saved.
#pragma once

// Bits of the change mark.
inline constexpr int KX_CONFMARK_LOCAL = 1;   // changed through the local web UI
inline constexpr int KX_CONFMARK_REMOTE = 2;  // changed by an import or a server-written file

// Bits of the state flags.
inline constexpr int KX_STATE_NO_UPGRADE = 0x40;
inline constexpr int KX_STATE_NO_REBOOT = 0x80;
inline constexpr int KX_STATE_STORAGE_FLAG = 0x100;

// ORs bits into the change mark; returns the mark.
int kelvo_confmark_set(int bits);
void kelvo_confmark_clear();
// The change mark.
[[nodiscard]] int kelvo_config_flags();
// 0x40 upgrades refused (upgrade-inhibit reason, or a read-only storage), 0x80
// reboots refused, 0x100 bit value 2 of the storage flags.
[[nodiscard]] int kelvo_state_flags();

// ---------------------------------------------------------------------------
// Custom logo
// ---------------------------------------------------------------------------
// The logo held now: type text (at most 15 letters and digits; empty while none
// is held), its time, its bytes (tracked, owned here) and their number.
extern char logo_image_type[16];
extern unsigned long logo_timestamp;
extern unsigned char* logo_binary_data;
extern int logo_binary_len;

// Replaces the logo: takes ownership of `data` (a tracked block, or none),
// releases the old bytes, keeps timestamp and length and the type (none counts
// as empty). Without data and with length 0 the logo is removed. A type that is
// not letters and digits only is refused: the new data is released and the old
// logo stays (an error line says so). Returns -1.
int CGI_create_logo_file(const char* type, unsigned long timestamp, unsigned char* data,
                         int length);

// The type text while a logo is held (length above 0), else none; the timestamp
// goes through the pointer when one is given.
[[nodiscard]] const char* CGI_get_logo_file_type(unsigned long* timestamp);

// "/cust_logo.%s" with the type, in a static 64-byte buffer.
[[nodiscard]] const char* CGI_logo_filename();
