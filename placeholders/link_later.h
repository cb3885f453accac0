// Stand-ins for what the crypto code reads of the server link, which later
// issues build: the master module's user data record and the main link's
// multi-connect flag. Each keeps the real shape, gives what keeps its callers
// working, and logs at debug level that it is not built yet; the issue that
// builds the link removes them.
#pragma once

#include <cstdint>

// The master module's user data record. Stand-in: only the built-in key block
// of the record (16 bytes kept masked, 2 spare bytes, the mask byte).
struct DriverInfo {
  std::uint8_t key_block[16];
  std::uint8_t key_spare[2];
  std::uint8_t key_mask;
};

// The `automatic` flag of the main link (1 while it connects through
// multi-connect). Stand-in: an in-memory flag, 0 at load.
[[nodiscard]] int hq_net_main_link_automatic();
// Stand-in only: sets that flag, for the tests of its callers.
void hq_net_set_main_link_automatic(int automatic);
