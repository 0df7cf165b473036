// An approximation of a typical car profile of rig software, not any
// program's own: what a four-actuator rig would do with the bridge's Sled
// datagrams. It reads each datagram's bytes as rig software does (IsRaceOn,
// TimestampMS for the time step, accelerations in m/s^2 divided by g, angles
// in radians) and runs the classical washout that motion programs use:
//
// - surge, sway and heave high-passed (second order, or third for heave)
//   and integrated to the travel the profile asks for; a four-actuator
//   platform follows heave, pitch and roll, so only the heave travel moves it;
// - tilt coordination: the sustained surge and sway, low-passed (second
//   order), tilt the platform so that gravity presses the rider as the push
//   does: asin(a / g), rate-limited and capped;
// - the car's pitch and roll passed through, scaled;
// - the stroke shared between the axes as rig programs share it (about 40 %
//   pitch, 30 % roll, 30 % heave): each axis clipped at its share, which is
//   that axis at its end stop (counted), and each actuator's travel the sum;
// - "not driving", or half a second without a datagram: the filters start
//   afresh and the platform eases back to its centre.
//
// docs/rig-software.md gives every parameter, its typical value and where
// that value comes from. Driven with the time passed in.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

namespace rig_tools {

struct CarProfileSettings {
    double travel_high_pass_hz = 0.4;  // surge, sway, heave: onset cues only
    int heave_washout_order = 2;       // 3: a first-order high-pass at travel_return_hz before it
    double travel_return_hz = 0.1;     // the integrated travel drifts back to centre
    double travel_scale = 0.2;         // of the integrated travel, asked of the platform
    double tilt_low_pass_hz = 0.6;     // sustained surge and sway only
    double tilt_scale = 1.0;           // of asin(a / g)
    double tilt_rate_limit = 0.17453;  // rad/s (10 degrees a second)
    double tilt_limit = 0.069813;      // rad (4 degrees)
    double angle_scale = 0.4;          // the car's pitch and roll
    double half_width = 0.30;          // m, actuators left and right of the centre
    double half_length = 0.45;         // m, actuators ahead of and behind the centre
    double stroke = 0.10;              // m, each way from the centre
    double heave_share = 0.3;          // of the stroke, for each axis
    double pitch_share = 0.4;
    double roll_share = 0.3;
    double silence = 0.5;      // s without a datagram: not driving
    double centre_time = 1.0;  // s, the ease back to centre
};

// The axes that share the stroke.
enum class PlatformAxis { heave, pitch, roll };
inline constexpr std::size_t platform_axis_count = 3;
const char* axis_name(PlatformAxis axis);

// Actuators in the corner order of docs/rig-setup.md: 0 rear-left,
// 1 rear-right, 2 front-left, 3 front-right.
struct PlatformPose {
    double surge = 0, sway = 0, heave = 0;  // m, the travel the profile asks for
    double pitch = 0, roll = 0;             // rad, nose up and right side down positive
    std::array<double, 4> actuators{};      // m from the centre, within the stroke
    // Heave, pitch and roll: each asked for more than its share of the
    // stroke, and held there. Every actuator moves with every axis, so one
    // axis held puts each actuator at its end stop for that axis.
    std::array<bool, platform_axis_count> axis_at_end_stop{};
    std::array<bool, 4> at_end_stop{};  // some axis is held
    double stroke_used = 0;             // the largest share of its own part of the stroke an axis was asked for
    bool driving = false;
};

class CarProfile {
public:
    explicit CarProfile(CarProfileSettings settings = {});

    // One Sled (or Dash) datagram, received at `now` (seconds); a datagram
    // of another size is not one.
    const PlatformPose& receive(const std::uint8_t* bytes, std::size_t size, double now);
    // Time passing without a datagram: after the silence, the platform
    // eases back to its centre.
    const PlatformPose& tick(double now);
    const PlatformPose& pose() const { return pose_; }
    const CarProfileSettings& settings() const { return settings_; }
    // Driving datagrams so far, and of them those that put each actuator at
    // an end stop.
    std::uint64_t driven() const { return driven_; }
    const std::array<std::uint64_t, 4>& clipped() const { return clipped_; }

private:
    // A second-order filter (critically damped) of one input.
    struct Filter {
        double value = 0, rate = 0;
        void step(double input, double hz, double dt);
    };
    struct Channel {
        Filter low;                       // the low-passed input
        double velocity = 0, travel = 0;  // of the high-passed input
        double before = 0, passed = 0;    // the third order's first stage: its last input and output
    };

    void restart();
    void ease(double dt);
    void place();

    CarProfileSettings settings_;
    PlatformPose pose_;
    Channel surge_, sway_, heave_;
    Filter tilt_surge_, tilt_sway_;
    double tilt_pitch_ = 0, tilt_roll_ = 0;
    bool have_stamp_ = false;
    std::uint32_t last_stamp_ = 0;
    double last_heard_ = 0, last_tick_ = 0;
    bool ticked_ = false;
    std::uint64_t driven_ = 0;
    std::array<std::uint64_t, 4> clipped_{};
};

}  // namespace rig_tools
