// Waiting in the tests for what a plug-in's own threads do: bounded in real time, polled every
// millisecond, so a test never hangs on a thread that does not come.
#pragma once

#include <chrono>
#include <thread>

template <class F>
bool WaitFor(F done, int ms = 3000) {
    for (int i = 0; i < ms; ++i) {
        if (done()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return done();
}
