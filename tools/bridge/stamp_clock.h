// The layouts' clock (TimestampMS, OutSim's Time): the milliseconds of this
// monitor's own clock since the first stamp it gave, never the sender's. As the unsigned
// 32-bit number that receivers read, each stamp is newer than the one before
// for the monitor's whole life (up to 49 days, where the number wraps as the
// layouts allow): datagrams closer together than a millisecond move it on by
// one, and it falls back in with the clock as soon as the rate allows.
#pragma once

#include "clock.h"

#include <chrono>
#include <cstdint>

namespace rig_tools {

class StampClock {
public:
    // The first of `count` stamps for datagrams sent at `now`, one after the
    // other: the next ones are a millisecond newer each.
    std::uint32_t next(Clock::time_point now, int count = 1);

private:
    bool started_ = false;
    Clock::time_point start_{};
    std::uint64_t last_ = 0;  // the newest stamp given, before it wraps
};

}  // namespace rig_tools
