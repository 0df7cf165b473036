// Speed, smoothed acceleration along the craft's own axes and yaw rate, by
// differencing successive active frames. A displacement faster than 400 units
// per second is a teleport: the filters restart instead of differencing it.
#pragma once

#include "motion/orientation.h"
#include "rig_state.h"

namespace tarn {

struct MotionCues {
    float speed;
    float yaw_rate;   // radians per second
    Vec3 body_accel;  // along right, up, forward; each within +-25
};

MotionCues update_motion_cues(RigState& state, Vec3 position, float dt, const Orientation& orientation);

}  // namespace tarn
