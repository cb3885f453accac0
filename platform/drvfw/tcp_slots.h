// Which Modbus TCP connections of a port give way. At the port's connection limit a new
// connection is still taken and the connection idle longest is closed for it, so that stalled
// or silent peers can never lock every master out; a connection that has held part of a
// request without a further byte for longer than kStalledRequestMs is closed. Times are the
// millisecond tick (osTMgetTick), compared across its wrap.
#pragma once

#include <cstdint>

namespace drvfw {

constexpr std::uint32_t kStalledRequestMs = 10000;

// Whether a connection that holds `held` bytes of a request and was last heard from at lastRx
// has stalled by now.
inline bool RequestStalled(std::uint32_t held, std::uint32_t lastRx, std::uint32_t now) {
    return held > 0 && now - lastRx > kStalledRequestMs;
}

// Of the connections [first, last), the one idle longest at now, the first of equals; last
// when there is none. lastRx(connection) gives when it was last heard from.
template <class It, class LastRx>
It IdleLongest(It first, It last, std::uint32_t now, LastRx lastRx) {
    It pick = last;
    std::uint32_t longest = 0;
    for (It it = first; it != last; ++it) {
        const std::uint32_t idle = now - lastRx(*it);
        if (pick == last || idle > longest) {
            pick = it;
            longest = idle;
        }
    }
    return pick;
}

}  // namespace drvfw
