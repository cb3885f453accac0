// The server-certificate lock: trust on first use of the central server's
// certificate number. The first server that accepts the appliance pins its
// number with the signature-hash and TLS level of that connection (setting
// HQCertSerial); later handshakes with another number or a weaker level are
// refused, a stronger level of the same number upgrades the pin.
//
// Numbers below 1024 are never pinned. While a pin exists, secondary links and
// data tunnels accept only the pinned certificate, as the main link does.
#pragma once

#include <cstdint>

struct NetHandle;

// 1 after a presented certificate failed the lock, 0 after one passed (read
// by the setup assistant of the web UI).
extern int hq_server_cert_invalid_p;

// The lock's TLS index, set by the main loop before every start of the main
// link; non-zero makes the ClientHello offer the extended suite list.
extern int hq_acm_minimum_tls_level;

// The locked number (0: no lock), with its signature index and TLS index
// (either out may be null).
unsigned hq_server_locked_sn(int* signature_index, int* tls_index);

// Asks the lock about the certificate a server presented (called by the TLS
// handshake with its link): 0 accepts; -1 refuses on the main link (logged,
// hq_server_cert_invalid_p set); 1 refuses on a secondary link or data tunnel.
// An accepted main-link certificate that is not yet pinned becomes the
// pending lock. A null link counts as the main link.
int hq_server_validate_cert(NetHandle* link, std::uint32_t number, int signature_index,
                            int tls_index);

// Stores the pending lock once the server has accepted the appliance: the
// result of hq_server_set_lock_sn, or 0 when nothing is pending.
int hq_server_save_cert_sn(NetHandle* link);

// Writes a lock (number 0: none) into HQCertSerial as "%u:%u:%u", unless the
// current lock is that number at the same or a higher level; logs the change
// and saves the configuration when the stored value changed. 0, or the
// result of saving.
int hq_server_set_lock_sn(std::uint32_t number, int signature_index, int tls_index);

// Removes the lock; the next matching connection logs its validation again.
int hq_server_unlock_cert();
