// Stand-ins for what the crypto code reads of the server link, which later
// issues build: the master module's user data record and the main link's
// multi-connect flag. Each keeps the real shape, gives what keeps its callers
// working, and logs at debug level that it is not built yet; the issue that
// builds the link removes them.
#pragma once

#include <cstdint>

// The server setup record that the connection manager keeps in the master
// module's user data. Stand-in: only a mark that it was made active.
struct HqSetup {
  int active;
};

// The master module's user data record. Stand-in: the built-in key block of the
// record (16 bytes kept masked, 2 spare bytes, the mask byte), then the fields
// that the main loop fills at its start.
struct DriverInfo {
  std::uint8_t key_block[16];
  std::uint8_t key_spare[2];
  std::uint8_t key_mask;
  char appliance_name[64];  // "8357:" and the appliance serial, at most 63 characters
  int appliance_name_length;
  char serial_base[65];     // the serial that sub-module serials are appended to
  int serial_base_length;
  std::uint16_t master_type;
  std::uint16_t master_version;
  HqSetup setup;
};

// The `automatic` flag of the main link (1 while it connects through
// multi-connect). Stand-in: an in-memory flag, 0 at load.
[[nodiscard]] int hq_net_main_link_automatic();
// Stand-in only: sets that flag, for the tests of its callers.
void hq_net_set_main_link_automatic(int automatic);

// ---------------------------------------------------------------------------
// What the TLS client calls of the link: the transmit operation of every
// session, the server-certificate lock and the date and time for the hello
// ---------------------------------------------------------------------------
struct NetHandle;  // the link context, defined by the network layer

// Sends bytes on the link's socket; 0 when sent or queued (also when the
// socket is not open), 1 when that failed. Stand-in: hands the bytes to the
// test transmit function when one is set (its result is returned), else drops
// them and returns 0.
int hq_net_transmit(NetHandle* link, const void* bytes, int length);

// Asks the certificate lock about the certificate a server presented: its
// number, signature-hash index and TLS index. 0 accepts; -1 (main link) or 1
// (secondary link, data tunnel) refuses. Stand-in: accepts every certificate,
// or returns what the test validator says.
int hq_server_validate_cert(NetHandle* link, std::uint32_t number, int signature_index,
                            int tls_index);

// Seconds since 1970; a clock at or before 2000-01-01 00:00:00 UTC reads as
// that day plus the clock's seconds of the day. Stand-in: the C library's
// clock.
[[nodiscard]] std::uint32_t hq_conf_get_ap_date_time();

// Stand-in only, for the TLS tests and the probe: the transmit function and
// the certificate validator (none restores the defaults above).
using LinkTestTransmit = int (*)(NetHandle* link, const void* bytes, int length);
void link_test_set_transmit(LinkTestTransmit transmit);
using LinkTestCertValidator = int (*)(NetHandle* link, std::uint32_t number, int signature_index,
                                      int tls_index);
void link_test_set_cert_validator(LinkTestCertValidator validator);
