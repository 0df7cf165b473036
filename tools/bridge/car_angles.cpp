#include "car_angles.h"

#include <algorithm>
#include <cmath>

namespace rig_tools {

double CarAngles::Axis::next(double wanted, double range, double turned, double dt)
{
    // What is held follows the angle, never beyond it nor the other way, so
    // that coming back (over a hill's top, out of a dive) swings nothing
    // past level; and within the range, so that what is left of a long
    // climb or a loop never keeps the angle at its range.
    held += (wanted - held) * dt / (hold_seconds + dt);
    held = wanted >= 0 ? std::clamp(held, 0.0, wanted) : std::clamp(held, wanted, 0.0);
    held = std::clamp(held, wanted - range, wanted + range);
    const double target = wanted - held;
    const double most = turned + ease_per_second * dt;
    sent += std::clamp(target - sent, -most, most);
    return sent;
}

CarAngles::Angles CarAngles::next(double pitch, double roll, double sway, double turned, double dt)
{
    const double sideways = 2 * std::fabs(sway) / sway_for_a_third;
    return {pitch_.next(pitch, pitch_range, turned, dt), roll_.next(roll, roll_range / (1 + sideways), turned, dt)};
}

}  // namespace rig_tools
