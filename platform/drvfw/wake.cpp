// The process-wide wake-up eventfd of the driver threads.
#include "platform/drvfw/wake.h"

#include <sys/eventfd.h>
#include <unistd.h>

#include <cstdint>

namespace drvfw {

int WakeFd() {
    static const int fd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    return fd;
}

void WakeDriverThreads() {
    int fd = WakeFd();
    if (fd < 0) return;
    std::uint64_t one = 1;
    ssize_t w = write(fd, &one, sizeof one);
    (void)w;
}

void DrainWake() {
    int fd = WakeFd();
    if (fd < 0) return;
    // Writes add to the eventfd's counter and one read takes the whole sum and resets it, so three
    // wake-ups before a drain cost one read of 3.
    std::uint64_t v;
    ssize_t r = read(fd, &v, sizeof v);
    (void)r;
}

}  // namespace drvfw
