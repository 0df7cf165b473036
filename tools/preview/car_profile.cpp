#include "car_profile.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <utility>

namespace rig_tools {
namespace {

constexpr double pi = 3.14159265358979323846;
constexpr double g = 9.80665;
constexpr std::size_t sled_size = 232;
constexpr std::size_t dash_size = 311;
// A step of the stamp longer than this is a new start, not a time step.
constexpr double longest_step = 0.5;

template <typename T>
T field(const std::uint8_t* bytes, std::size_t offset)
{
    T value;
    std::memcpy(&value, bytes + offset, sizeof value);
    return value;
}

double finite(float value)
{
    return std::isfinite(value) ? value : 0.0;
}

double limit(double value, double bound)
{
    return std::clamp(value, -bound, bound);
}

}  // namespace

void CarProfile::Filter::step(double input, double hz, double dt)
{
    // Critically damped: the semi-implicit step stays stable far beyond the
    // frame rates rig software sees.
    const double omega = 2 * pi * hz;
    rate += (omega * omega * (input - value) - 2 * omega * rate) * dt;
    value += rate * dt;
}

const char* axis_name(PlatformAxis axis)
{
    switch (axis) {
        case PlatformAxis::heave:
            return "heave";
        case PlatformAxis::pitch:
            return "pitch";
        case PlatformAxis::roll:
            return "roll";
    }
    return "";
}

CarProfile::CarProfile(CarProfileSettings settings) : settings_(settings) {}

void CarProfile::restart()
{
    surge_ = sway_ = heave_ = {};
    tilt_surge_ = tilt_sway_ = {};
    have_stamp_ = false;
}

const PlatformPose& CarProfile::receive(const std::uint8_t* bytes, std::size_t size, double now)
{
    if (size != sled_size && size != dash_size) return pose_;
    last_heard_ = now;
    if (field<std::int32_t>(bytes, 0) == 0) {  // IsRaceOn: not driving
        restart();
        pose_.driving = false;
        return tick(now);
    }
    const std::uint32_t stamp = field<std::uint32_t>(bytes, 4);
    double dt = have_stamp_ ? static_cast<std::uint32_t>(stamp - last_stamp_) / 1000.0 : 0.0;
    if (!have_stamp_ || dt > longest_step) {
        // A new start: the filters begin afresh from this datagram.
        restart();
        dt = 0;
    }
    have_stamp_ = true;
    last_stamp_ = stamp;
    last_tick_ = now;
    ticked_ = true;
    pose_.driving = true;
    ++driven_;

    const double right = finite(field<float>(bytes, 20)) / g, up = finite(field<float>(bytes, 24)) / g,
                 forward = finite(field<float>(bytes, 28)) / g;
    const CarProfileSettings& s = settings_;
    // Onset cues: what the high-pass lets through, integrated to travel
    // that drifts back to the centre.
    const double high_pass_omega = 2 * pi * s.travel_high_pass_hz, back = 2 * pi * s.travel_return_hz;
    for (auto [channel, given] : {std::pair{&surge_, forward}, std::pair{&sway_, right}, std::pair{&heave_, up}}) {
        double input = given;
        if (channel == &heave_ && s.heave_washout_order == 3) {
            // A first-order high-pass before the second: a held push then
            // leaves no travel behind.
            channel->passed = (channel->passed + input - channel->before) / (1 + back * dt);
            channel->before = input;
            input = channel->passed;
        }
        channel->low.step(input, s.travel_high_pass_hz, dt);
        const double onset = (input - channel->low.value - 2 / high_pass_omega * channel->low.rate) * g;
        channel->velocity += (onset - back * channel->velocity) * dt;
        channel->travel += (channel->velocity - back * channel->travel) * dt;
    }
    // Sustained pushes: the platform tilts so that gravity presses the rider
    // the same way, speeding up presses them back (nose up), a push to the
    // left (accelerating right) leans them left (left side down).
    tilt_surge_.step(forward, s.tilt_low_pass_hz, dt);
    tilt_sway_.step(right, s.tilt_low_pass_hz, dt);
    const double pitch_wanted = limit(s.tilt_scale * std::asin(limit(tilt_surge_.value, 1.0)), s.tilt_limit);
    const double roll_wanted = limit(-s.tilt_scale * std::asin(limit(tilt_sway_.value, 1.0)), s.tilt_limit);
    tilt_pitch_ += limit(pitch_wanted - tilt_pitch_, s.tilt_rate_limit * dt);
    tilt_roll_ += limit(roll_wanted - tilt_roll_, s.tilt_rate_limit * dt);

    pose_.surge = s.travel_scale * surge_.travel;
    pose_.sway = s.travel_scale * sway_.travel;
    pose_.heave = s.travel_scale * heave_.travel;
    pose_.pitch = tilt_pitch_ + s.angle_scale * finite(field<float>(bytes, 60));
    pose_.roll = tilt_roll_ + s.angle_scale * finite(field<float>(bytes, 64));
    place();
    for (std::size_t i = 0; i < 4; ++i) clipped_[i] += pose_.at_end_stop[i] ? 1 : 0;
    return pose_;
}

const PlatformPose& CarProfile::tick(double now)
{
    const double dt = ticked_ ? std::max(0.0, now - last_tick_) : 0.0;
    last_tick_ = now;
    ticked_ = true;
    if (pose_.driving && now - last_heard_ >= settings_.silence) {
        restart();
        pose_.driving = false;
    }
    if (!pose_.driving) ease(dt);
    return pose_;
}

void CarProfile::ease(double dt)
{
    // Back to the centre, most of the way within `centre_time`.
    const double keep = settings_.centre_time > 0 ? std::exp(-4 * dt / settings_.centre_time) : 0.0;
    for (double* value :
         {&pose_.surge, &pose_.sway, &pose_.heave, &pose_.pitch, &pose_.roll, &tilt_pitch_, &tilt_roll_})
        *value *= keep;
    place();
}

void CarProfile::place()
{
    // Each axis within its share of the stroke, as rig programs share it.
    const CarProfileSettings& s = settings_;
    const std::array<double, platform_axis_count> asked = {pose_.heave, s.half_length * std::sin(pose_.pitch),
                                                           s.half_width * std::sin(pose_.roll)};
    const std::array<double, platform_axis_count> share = {s.heave_share, s.pitch_share, s.roll_share};
    std::array<double, platform_axis_count> given{};
    pose_.stroke_used = 0;
    bool held = false;
    for (std::size_t axis = 0; axis < platform_axis_count; ++axis) {
        const double part = share[axis] * s.stroke;
        pose_.axis_at_end_stop[axis] = std::fabs(asked[axis]) > part;
        held = held || pose_.axis_at_end_stop[axis];
        pose_.stroke_used = std::max(pose_.stroke_used, part > 0 ? std::fabs(asked[axis]) / part : 0.0);
        given[axis] = limit(asked[axis], part);
    }
    // Corners 0 rear-left, 1 rear-right, 2 front-left, 3 front-right.
    const double across[4] = {-1, 1, -1, 1}, along[4] = {-1, -1, 1, 1};
    for (std::size_t i = 0; i < 4; ++i) {
        pose_.at_end_stop[i] = held;
        pose_.actuators[i] = given[0] + along[i] * given[1] - across[i] * given[2];
    }
}

}  // namespace rig_tools
