// Test hooks of the storage room, for tests, fuzz targets and test tools only;
// the module's own code does not include this header. The hooks are defined in
// core/store/params.cpp, which includes it so that declarations and
// definitions are checked together.
#pragma once

// ---------------------------------------------------------------------------
// Parameter store (core/store/params.cpp)
// ---------------------------------------------------------------------------
// Releases every value buffer and returns the table to its state at load, so
// that a test can start from a first KX_init_config again.
void KX_params_test_reset();
