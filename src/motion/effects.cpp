#include "motion/effects.h"

namespace tarn {
namespace {

constexpr float full_bank_input = 80.0f;
constexpr float health_per_impact = 24.0f;
constexpr float min_impact = 0.5f;
constexpr float max_impact = 3.0f;
constexpr float shake_threshold = 0.01f;
constexpr float heave_limit = 60.0f;

struct CornerSigns {
    float longitudinal;  // applied to the forward cue
    float lateral;       // applied to the right cue
};

constexpr CornerSigns corner_signs[corner_count] = {{1, 1}, {1, -1}, {-1, 1}, {-1, -1}};

// Linear congruential step; the top 24 bits of the new state as a fraction.
float next_noise(std::uint32_t& rng)
{
    rng = rng * 1664525u + 1013904223u;
    return static_cast<float>(rng >> 8) * 0x1p-24f;
}

}  // namespace

Controls read_controls(std::int32_t boost_brake, std::int32_t bank_input)
{
    Controls controls{};
    float bank = static_cast<float>(bank_input) / full_bank_input;
    if (bank < -1.0f) bank = -1.0f;
    if (bank > 1.0f) bank = 1.0f;
    controls.bank = bank;
    if (boost_brake > 0) {
        controls.throttle = 1.0f;
        controls.boosting = true;
    } else if (boost_brake == 0) {
        controls.throttle = 0.5f;
    } else {
        controls.brake = 1.0f;
    }
    return controls;
}

void update_impact(RigState& state, std::int32_t health)
{
    if (health < state.prev_health) {
        // The drop is taken modulo 2^32, as the game's own 32-bit arithmetic would.
        const auto drop = static_cast<std::int32_t>(static_cast<std::uint32_t>(state.prev_health) -
                                                    static_cast<std::uint32_t>(health));
        float impact = static_cast<float>(drop) / health_per_impact;
        if (impact < min_impact) impact = min_impact;
        if (impact > max_impact) impact = max_impact;
        state.impact = impact;
        state.impact_hold = 2;
    }
    state.prev_health = health;
    if (state.impact_hold > 0) {
        --state.impact_hold;
    } else {
        state.impact = 0.0f;
    }
}

void update_boost_level(RigState& state, bool boosting)
{
    const float target = boosting ? 1.0f : 0.0f;
    const float rate = target > state.boost_level ? 0.5f : 0.25f;
    state.boost_level = (target - state.boost_level) * rate + state.boost_level;
}

float shake_amplitude(float boost_shake, float boost_level)
{
    return (12.0f * boost_shake) * boost_level;
}

Corners active_corners(RigState& state, Vec3 body_accel, float amplitude, std::uint32_t n)
{
    const float v = body_accel.y;
    const float l = body_accel.z;
    const float t = body_accel.x;
    Corners corners{};
    for (int i = 0; i < corner_count; ++i) {
        const CornerSigns sign = corner_signs[i];
        float h = (2.0f * v - sign.longitudinal * l) - sign.lateral * t;
        if (amplitude > shake_threshold) {
            const bool odd = ((n + static_cast<std::uint32_t>(i)) & 1u) != 0;
            const float s = odd ? amplitude : -amplitude;
            const float u = next_noise(state.rng);
            h = h + (u * 0.4f + 0.6f) * s;
        }
        // At the limits h / 100 + 1 gives exactly the clamped scales
        // 0x3ECCCCCC and 0x3FCCCCCD, so one formula serves every case and the
        // compiler can keep it free of branches.
        const float clamped = h < -heave_limit ? -heave_limit : (h > heave_limit ? heave_limit : h);
        corners.heave[i] = clamped;
        corners.scale[i] = clamped / 100.0f + 1.0f;
    }
    return corners;
}

Corners resting_corners()
{
    return {{0.0f, 0.0f, 0.0f, 0.0f}, {1.0f, 1.0f, 1.0f, 1.0f}};
}

}  // namespace tarn
