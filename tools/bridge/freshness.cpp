#include "freshness.h"

#include <cstdio>

namespace rig_tools {

std::string seconds_text(std::chrono::milliseconds span)
{
    char text[32];
    std::snprintf(text, sizeof text, "%g s", static_cast<double>(span.count()) / 1000.0);
    return text;
}

void Freshness::start_drain(Clock::time_point now)
{
    if (!draining_) drain_start_ = now;
    draining_ = true;
}

bool Freshness::passed(Clock::time_point now)
{
    const auto gap = now - last_pass_;
    const bool held_up = passed_before_ && gap > limit;
    if (held_up) {
        // Held up again while draining: what waits now is newer.
        draining_ = false;
        start_drain(now);
    } else if (draining_ && passed_before_ && gap > drain_stall) {
        // A drain ends by time only after it drained that long: a loop held
        // up for a moment within it leaves the backlog just as old.
        drain_start_ += gap;
    }
    passed_before_ = true;
    last_pass_ = now;
    return held_up;
}

bool Freshness::too_old(double waited_seconds, Clock::time_point now)
{
    if (waited_seconds <= std::chrono::duration<double>(limit).count()) return false;
    // What came after it waited too, if not as long.
    start_drain(now);
    return true;
}

bool Freshness::overtaken(host_os::Endpoint sender, std::uint32_t sequence)
{
    ++arrivals_;
    Newest* place = &newest_[0];
    for (Newest& known : newest_) {
        if (known.used != 0 && known.sender == sender) {
            if (static_cast<std::uint32_t>(known.sequence - sequence) < reorder_window) return true;
            place = &known;
            break;
        }
        if (known.used < place->used) place = &known;  // the longest unused, or a free one
    }
    *place = {sender, sequence, arrivals_};
    return false;
}

bool Freshness::drain_ends(bool nothing_waiting, Clock::time_point now)
{
    if (!draining_ || !(nothing_waiting || now - drain_start_ >= drain_limit)) return false;
    draining_ = false;
    return true;
}

}  // namespace rig_tools
