// A program that sends at a pace (the demo's flight, a replay) and is held
// up (Ctrl-Z, a stalled machine) carries on at that pace once it goes on:
// what fell due meanwhile is never sent in a burst, which a rig would take
// as one violent jolt.
#pragma once

#include "clock.h"

#include <chrono>

namespace rig_tools {

// When each datagram goes out: at its offset from the schedule's start,
// which moves on by however long a datagram went out late, once that is
// more than `late_limit`; a datagram less late is caught up with.
class PacedSchedule {
public:
    using Clock = rig_tools::Clock;
    static constexpr std::chrono::milliseconds late_limit{50};

    explicit PacedSchedule(Clock::time_point start) : start_(start) {}

    Clock::time_point due(Clock::duration offset) const { return start_ + offset; }

    // The datagram at `offset` went out at `now`.
    void sent(Clock::duration offset, Clock::time_point now)
    {
        if (const Clock::duration late = now - due(offset); late > late_limit) start_ += late;
    }

private:
    Clock::time_point start_;
};

}  // namespace rig_tools
