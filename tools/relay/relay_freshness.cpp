#include "relay_freshness.h"

namespace rig_tools {

void RelayFreshness::passed(Clock::time_point now)
{
    // What was held before the loop was held up again has waited since.
    if (freshness_.passed(now) && holding_) {
        holding_ = false;
        ++left_out_;
    }
}

RelayFreshness::Verdict RelayFreshness::arrive(double waited_seconds, Clock::time_point now)
{
    if (freshness_.too_old(waited_seconds, now)) {
        ++left_out_;
        return Verdict::old;
    }
    if (!freshness_.draining()) return Verdict::relay;
    if (holding_) ++left_out_;
    holding_ = true;
    return Verdict::hold;
}

bool RelayFreshness::release(bool nothing_waiting, Clock::time_point now)
{
    if (!freshness_.drain_ends(nothing_waiting, now) || !holding_) return false;
    holding_ = false;
    return true;
}

}  // namespace rig_tools
