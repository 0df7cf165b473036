// The ranges the bridge holds what it sends within, in one place for the
// motion it works out and the layouts it writes: a full cue, a speed and a
// yaw rate beyond any craft (and far from where a receiver's own arithmetic,
// in km/h or degrees, overflows), and no value that is not a number.
#pragma once

#include <algorithm>
#include <cmath>

namespace rig_tools {

// The datagram's cues run from -25 to 25.
inline constexpr float full_cue = 25.0f;
// 3,600 km/h; more than half a turn a frame at 60 Hz.
inline constexpr float speed_limit = 1000.0f;
inline constexpr float yaw_rate_limit = 200.0f;

// A value that is not finite would reach the rig as such: it becomes 0.
template <typename Number>
Number finite(Number value)
{
    return std::isfinite(value) ? value : Number{0};
}

// A cue as sent: within the full cue, 0 for no number.
template <typename Number>
float cue(Number value)
{
    return static_cast<float>(std::clamp(finite(value), -Number{full_cue}, Number{full_cue}));
}

}  // namespace rig_tools
