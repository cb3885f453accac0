// Wake-up of the driver threads: reader threads and scripted pushes signal that bytes are in,
// so that a driver thread waiting in poll() serves them at once instead of at its next turn.
#pragma once

namespace drvfw {

// An eventfd that becomes readable after every WakeDriverThreads; -1 when none could be made.
int WakeFd();
void WakeDriverThreads();
// Consumes the pending wake-ups.
void DrainWake();

}  // namespace drvfw
