/*
 * Sorts arriving telemetry by age into what is sent, held or left out, keeping at most the newest
 * packet while a backlog drains. Each pass of the loop calls passed, then arrive for what came,
 * then release.
 */
#include "relay_freshness.h"

namespace rig_tools {

void RelayFreshness::passed(Clock::time_point now)
{
    // What was held before the loop was held up again has waited since.
    if (freshness_.passed(now) && held_.drop()) ++left_out_;
}

RelayFreshness::Verdict RelayFreshness::arrive(const tarn::TelemetryPacket& packet, double waited_seconds,
                                               Clock::time_point now)
{
    // Age is tested before draining, so a packet that is too old never replaces the held one.
    if (freshness_.too_old(waited_seconds, now)) {
        ++left_out_;
        return Verdict::old;
    }
    if (!freshness_.draining()) return Verdict::relay;
    if (held_.hold(packet)) ++left_out_;
    return Verdict::hold;
}

std::optional<tarn::TelemetryPacket> RelayFreshness::release(bool nothing_waiting, Clock::time_point now)
{
    if (!freshness_.drain_ends(nothing_waiting, now)) return std::nullopt;
    return held_.take();
}

}  // namespace rig_tools
