// A sub-module for test runs, standing in for the device agents until they
// exist: attached to the link's module table as an agent is once the central
// server approves the appliance, with callbacks a test steers through a small
// file, so that slave connects, a module going offline and failing file
// transfers can be driven from outside.
//
// It exists only when BRV_TEST_SUBMODULE names the steering file. The file
// holds "key=value" lines, read again at every tick and callback:
//   attached  1 (default) attached while approved, 0 detached (reason 4, 0)
//   online    result of module_online (0 online, 7 offline, other failures)
//   open, data, end, abort   results of the write callback's four calls
//   control   result of a control command
//   service   a port: the sub-module offers the service "svc" on
//             127.0.0.1:PORT through the agents' service channels
//             (limit: its session limit, 20 by default)
// A read of any name answers "sub:NAME"; its status text is "sub=ok".
#pragma once

struct AcmModule;

// From the device agents' stand-ins: approval started (1) or ended (-1) the
// sub-modules; every tick; the agents are torn down.
void test_submodule_initialize(int flag);
void test_submodule_tick();
void test_submodule_deinitialize();

// The attached sub-module, or none.
[[nodiscard]] AcmModule* test_submodule();
