#include "freshness.h"

#include <algorithm>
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

void Freshness::passed(Clock::time_point now)
{
    const auto gap = now - last_pass_;
    if (passed_before_ && gap > limit) {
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
}

Freshness::Judged Freshness::judge(double waited_seconds, Clock::time_point now)
{
    const std::chrono::duration<double> waited(std::max(waited_seconds, 0.0));
    const Clock::time_point old_from = now + (limit - std::chrono::duration_cast<Clock::duration>(waited));
    if (waited > limit) {
        start_drain(now);
        return {Verdict::old, old_from};
    }
    return {draining_ ? Verdict::drained : Verdict::fresh, old_from};
}

bool Freshness::drain_ends(bool nothing_waiting, Clock::time_point now)
{
    if (!draining_ || !(nothing_waiting || now - drain_start_ >= drain_limit)) return false;
    draining_ = false;
    return true;
}

}  // namespace rig_tools
