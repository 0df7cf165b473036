// When the monitor has done what it was asked: a number of datagrams, a
// time, or a silence. The time is passed in.
#pragma once

#include <chrono>
#include <cstdint>

namespace rig_tools {

struct StopRule {
    std::uint64_t count = 0;  // datagrams, malformed ones included; 0: no limit
    double seconds = 0;       // since the start; 0: no limit
    double until_idle = 0;    // without a datagram; 0: no limit

    // `last_arrival` matters only once `arrivals` is above 0: the silence
    // counts from the start until the first datagram.
    bool reached(std::chrono::steady_clock::time_point now, std::chrono::steady_clock::time_point start,
                 std::uint64_t arrivals, std::chrono::steady_clock::time_point last_arrival) const
    {
        using Seconds = std::chrono::duration<double>;
        if (seconds > 0 && Seconds(now - start).count() >= seconds) return true;
        if (count > 0 && arrivals >= count) return true;
        const auto quiet_since = arrivals > 0 ? last_arrival : start;
        return until_idle > 0 && Seconds(now - quiet_since).count() >= until_idle;
    }
    // Whether one more datagram is still to be taken.
    bool wants_more(std::uint64_t arrivals) const { return count == 0 || arrivals < count; }
};

}  // namespace rig_tools
