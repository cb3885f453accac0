// CA certificates to trust for the central server, read from files in place of
// the built-in ones, so that the appliance can be tried against the central
// server of any test set-up. brv-host's -c option sets the variable; a panel
// never has it.
//
// BRV_CA_FILES = FILE1[:FILE2], each a PEM (first certificate used) or DER
// certificate: FILE1 vouches for SHA-1-signed server certificates, FILE2 for
// all others; with one file, it vouches for both.
#pragma once

inline constexpr const char* HQ_CA_FILES_VARIABLE = "BRV_CA_FILES";

// Reads the variable at the first call and, when it is set, trusts its files
// from then on. A named file that cannot be read or holds no certificate
// leaves nothing trusted (every server is refused) rather than falling back to
// the built-in CAs. 1 when files are in use, 0 when the built-in CAs are.
int hq_tls_use_ca_files();
