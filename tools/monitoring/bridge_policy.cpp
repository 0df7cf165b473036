#include "bridge_policy.h"

#include <algorithm>
#include <cmath>
#include <numbers>

namespace rig_tools {
namespace {

using Seconds = std::chrono::duration<double>;

constexpr double stamp_step = 0.001;  // the layouts' clock counts milliseconds
constexpr float half_turn = std::numbers::pi_v<float>;
constexpr double lag_follow = 0.001;
constexpr double longest_time = 1e9;  // seconds: about 31 years
// After a hold-up, the stream goes on from datagrams this close to the least lag.
constexpr double caught_up = 0.02;

bool same(host_os::Endpoint a, host_os::Endpoint b)
{
    return a.address == b.address && a.port == b.port;
}

}  // namespace

BridgePolicy::BridgePolicy(float full_scale_g, std::uint32_t game_address)
    : full_scale_g_(full_scale_g), game_address_(game_address)
{
}

std::vector<std::string> BridgePolicy::take_notes()
{
    std::vector<std::string> taken;
    taken.swap(notes_);
    return taken;
}

void BridgePolicy::follow(host_os::Endpoint sender)
{
    notes_.push_back(std::string(following_ ? "the bridge now follows " : "the bridge follows ") +
                     host_os::endpoint_text(sender) +
                     (following_ ? " (" + host_os::endpoint_text(followed_) + " fell silent)" : std::string()));
    following_ = true;
    followed_ = sender;
    other_noted_ = false;
    stream_known_ = false;
    attitude_known_ = false;
}

BridgeSend BridgePolicy::rest(int copies, Clock::time_point now)
{
    // The layouts' clock runs on through the silence.
    const double wanted = last_valid_stamp_ + Seconds(now - last_valid_).count();
    BridgeSend send;
    send.what = BridgeSend::What::rest;
    send.copies = copies;
    send.frame.seconds = std::max(wanted, last_stamp_ + stamp_step);
    send.frame.full_scale_g = full_scale_g_;
    last_stamp_ = send.frame.seconds + (copies - 1) * stamp_step;
    attitude_known_ = false;  // the heading starts afresh within +-pi
    return send;
}

Attitude BridgePolicy::continuous_attitude(const tarn::TelemetryPacket& packet)
{
    const float yaw = std::isfinite(packet.yaw) ? packet.yaw : last_yaw_;
    if (!attitude_known_) {
        sent_yaw_ = yaw;
    } else {
        // The turn since the last datagram, the short way round. A half turn
        // at once is the angles passing straight up or down (a loop), where
        // heading and roll both flip: the rig cannot follow that.
        float turn = std::remainder(yaw - last_yaw_, 2.0f * half_turn);
        turn -= half_turn * std::round(turn / half_turn);
        sent_yaw_ += turn;
    }
    last_yaw_ = yaw;
    attitude_known_ = true;
    return {sent_yaw_, folded_angle(packet.pitch), folded_angle(packet.roll)};
}

BridgeSend BridgePolicy::arrive(host_os::Endpoint sender, const tarn::TelemetryPacket& packet, Clock::time_point now)
{
    if (game_address_ != 0 && sender.address != game_address_) {
        if (!foreign_noted_)
            notes_.push_back("the bridge follows only the game at " + host_os::address_text(game_address_) + "; " +
                             host_os::endpoint_text(sender) + " is recorded, not bridged");
        foreign_noted_ = true;
        return {};
    }
    if (!following_ || (!same(sender, followed_) && now - last_valid_ >= rest_time)) {
        follow(sender);
    } else if (!same(sender, followed_)) {
        if (!other_noted_)
            notes_.push_back("the bridge follows " + host_os::endpoint_text(followed_) + "; " +
                             host_os::endpoint_text(sender) + " is recorded, not bridged");
        other_noted_ = true;
        return {};
    }

    // A time beyond any session's (a damaged or hostile datagram) counts as none.
    const double time = std::fabs(packet.time) < longest_time ? packet.time : newest_time_;
    const double lag = Seconds(now.time_since_epoch()).count() - time;
    const double rest_seconds = Seconds(rest_time).count();
    if (!stream_known_ || time <= newest_time_ - rest_seconds) {
        // A new stream, or the sender started afresh.
        stream_known_ = true;
        least_lag_ = lag;
        stale_noted_ = false;
        held_up_ = false;
    } else if (time <= newest_time_) {
        return {};  // a repeat, or overtaken by a newer datagram: the rig has moved on
    } else if (lag > least_lag_ + rest_seconds || (held_up_ && lag > least_lag_ + caught_up)) {
        // Held up on the way (a stalled monitor's backlog): old motion, up
        // to the backlog's newest datagrams.
        if (!stale_noted_)
            notes_.push_back(
                "motion older than 0.5 s was left out of the bridge (the monitor or the network was "
                "held up); it is still recorded");
        stale_noted_ = true;
        held_up_ = true;
        return {};
    }
    held_up_ = false;
    // The least lag follows a sender's clock that runs slower than ours, a
    // little at a time, so that no jitter raises it by much.
    least_lag_ = lag < least_lag_ ? lag : least_lag_ + (lag - least_lag_) * lag_follow;
    newest_time_ = time;

    double stamp = time + stamp_offset_;
    if (!(stamp > last_stamp_)) {
        stamp = last_stamp_ + stamp_step;
        stamp_offset_ = stamp - time;
    }
    BridgeSend send;
    send.frame.seconds = stamp;
    send.frame.full_scale_g = full_scale_g_;
    last_stamp_ = send.frame.seconds;
    last_valid_stamp_ = send.frame.seconds;
    last_valid_ = now;
    if (packet.flags == tarn::flags_active) {
        send.what = BridgeSend::What::motion;
        send.frame.attitude = continuous_attitude(packet);
    } else {
        send.what = BridgeSend::What::rest;  // the game is not driving
        send.copies = 1;
        attitude_known_ = false;
    }
    if (silence_told_) notes_.push_back("telemetry is back: the rig software receives it again");
    silence_told_ = false;
    parked_ = false;
    return send;
}

BridgeSend BridgePolicy::tick(Clock::time_point now)
{
    if (!following_) return {};
    if (!parked_ && now - last_valid_ >= rest_time) {
        parked_ = true;
        next_rest_ = now + rest_repeat;
        silence_told_ = true;
        held_up_ = false;  // what is still held up shows again by its lag
        notes_.push_back(
            "no telemetry for 0.5 s: the rig software was told that the game is not driving, so the rig parks");
        return rest(rest_copies, now);
    }
    if (parked_ && now >= next_rest_) {
        next_rest_ = now + rest_repeat;
        return rest(1, now);
    }
    return {};
}

BridgeSend BridgePolicy::stop(Clock::time_point now)
{
    parked_ = true;
    return rest(rest_copies, following_ ? now : last_valid_);
}

}  // namespace rig_tools
