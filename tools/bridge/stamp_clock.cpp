/*
 * Hands out runs of consecutive stamps, so that one call can number several datagrams.
 */
#include "stamp_clock.h"

#include <algorithm>

namespace rig_tools {

std::uint32_t StampClock::next(Clock::time_point now, int count)
{
    if (!started_) start_ = now;
    const auto since_start = std::chrono::duration_cast<std::chrono::milliseconds>(now - start_).count();
    const auto clock = static_cast<std::uint64_t>(std::max<std::int64_t>(since_start, 0));
    const std::uint64_t first = started_ ? std::max(clock, last_ + 1) : clock;
    started_ = true;
    // With first 7 and count 3 this keeps 9, and the next run starts at 10 or later.
    last_ = first + static_cast<std::uint64_t>(std::max(count, 1) - 1);
    return static_cast<std::uint32_t>(first);
}

}  // namespace rig_tools
