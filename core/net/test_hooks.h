// Test hooks of the network room, for tests, fuzz targets and test tools only;
// the module's own code does not include this header. The hooks are defined in
// core/net/ios.cpp and core/net/ifaces.cpp, which include it so that
// declarations and definitions are checked together.
#pragma once

// ---------------------------------------------------------------------------
// Socket multiplexer (core/net/ios.cpp)
// ---------------------------------------------------------------------------
// Registered socket records, and entries of the lingering list.
[[nodiscard]] int ios_test_record_count();
[[nodiscard]] int ios_test_lingering_count();
// Seconds left of the lingering entry of a descriptor, -1 when it has none.
[[nodiscard]] int ios_test_lingering_seconds(int fd);

// ---------------------------------------------------------------------------
// Interfaces (core/net/ifaces.cpp)
// ---------------------------------------------------------------------------
// Forgets the formed serial, the table and the rescan counter, as at load.
void ifaces_test_reset();
