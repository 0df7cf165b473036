/*
 * Derives motion cues by differencing frames through the history in `state`. The first frame only
 * stores position and yaw, the second yields speed and yaw rate, and the third is the first to
 * feed the acceleration filter. A teleport drops the stored velocity, so acceleration again needs
 * two more frames.
 */
#include "motion/motion_cues.h"

#include <cmath>

namespace tarn {
namespace {

constexpr float teleport_speed = 400.0f;
constexpr float accel_smoothing = 0.5f;
constexpr float body_accel_scale = 0.25f;
constexpr float body_accel_limit = 25.0f;
constexpr float pi = 3.1415927f;
constexpr float two_pi = 6.2831855f;

float clamp_cue(float v)
{
    if (v < -body_accel_limit) return -body_accel_limit;
    if (v > body_accel_limit) return body_accel_limit;
    return v;
}

float smooth(float filtered, float velocity, float prev_velocity, float k)
{
    // With k = 60, a velocity going from 10 to 11 gives a = 60 and lifts a filter at 0 to 30;
    // steady velocity then halves it each frame.
    const float a = (velocity - prev_velocity) * k;
    return filtered + (a - filtered) * accel_smoothing;
}

}  // namespace

MotionCues update_motion_cues(RigState& state, Vec3 position, float dt, const Orientation& orientation)
{
    MotionCues cues{};
    if (state.have_prev_position) {
        const float k = 1.0f / dt;
        const Vec3 velocity = {(position.x - state.prev_position.x) * k, (position.y - state.prev_position.y) * k,
                               (position.z - state.prev_position.z) * k};
        const float s = std::sqrt(dot(velocity, velocity));
        // At dt = 1/60, moving 6 units is 360 per second and passes, while 7 units is 420 and
        // counts as a teleport.
        if (s > teleport_speed) {
            state.accel_filtered = {0.0f, 0.0f, 0.0f};
            state.impact = 0.0f;
            state.impact_hold = 0;
            state.have_prev_velocity = false;
        } else {
            cues.speed = s;
            if (state.have_prev_velocity) {
                Vec3& f = state.accel_filtered;
                f.x = smooth(f.x, velocity.x, state.prev_velocity.x, k);
                f.y = smooth(f.y, velocity.y, state.prev_velocity.y, k);
                f.z = smooth(f.z, velocity.z, state.prev_velocity.z, k);
            }
            state.prev_velocity = velocity;
            state.have_prev_velocity = true;

            // Yaw jumps at pi: from 3.1 to -3.1 the difference is -6.2, which wraps to about
            // 0.083, the short way round.
            float d = orientation.yaw - state.prev_yaw;
            while (d > pi) d -= two_pi;
            while (d < -pi) d += two_pi;
            cues.yaw_rate = d / dt;
        }
    }

    // Stored after a teleport too, so the next frame is measured from the new place.
    state.prev_position = position;
    state.have_prev_position = true;
    state.prev_yaw = orientation.yaw;

    // The filter runs in rig axes and is projected onto the current body axes; 120 along one gives
    // 30, clamped to 25.
    const Vec3 a = state.accel_filtered;
    cues.body_accel = {clamp_cue(dot(orientation.right, a) * body_accel_scale),
                       clamp_cue(dot(orientation.up, a) * body_accel_scale),
                       clamp_cue(dot(orientation.forward, a) * body_accel_scale)};
    return cues;
}

}  // namespace tarn
