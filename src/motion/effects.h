// What the player's controls and hits add to the datagram: throttle, brake,
// bank, a two-frame impact pulse when health falls, a smoothed boost level
// with its randomised vibration, and the set-points of the four corner
// actuators.
#pragma once

#include "motion/vec3.h"
#include "rig_state.h"

#include <cstdint>

namespace tarn {

struct Controls {
    float throttle;
    float brake;
    float bank;
    bool boosting;
};

inline constexpr int corner_count = 4;

struct Corners {
    float heave[corner_count];  // -60 to 60
    float scale[corner_count];  // heave / 100 + 1
};

// Controls of an active frame; an inactive frame has all zero and no boost.
Controls read_controls(std::int32_t boost_brake, std::int32_t bank_input);

// Raises `impact` when health falls and holds it for one further active frame.
void update_impact(RigState& state, std::int32_t health);

// Moves `boost_level` halfway toward 1 while boosting, a quarter toward 0 otherwise.
void update_boost_level(RigState& state, bool boosting);

float shake_amplitude(float boost_shake, float boost_level);

// Set-points of an active frame. `n` is the frame count of this datagram; it
// sets the sign of each corner's vibration. Draws four numbers from `rng`
// while the vibration is on.
Corners active_corners(RigState& state, Vec3 body_accel, float amplitude, std::uint32_t n);

// Set-points of an inactive frame: all at rest.
Corners resting_corners();

}  // namespace tarn
