// The craft's orthonormal body frame and its attitude angles, from the
// record's forward and up vectors in rig space. Angles are in radians: yaw 0
// facing +z and +pi/2 facing +x; pitch positive nose up; roll positive when
// the craft banks to its right.
#pragma once

#include "motion/vec3.h"

namespace tarn {

struct Orientation {
    Vec3 forward;
    Vec3 up;
    Vec3 right;
    float yaw;
    float pitch;
    float roll;
};

// Unit vector along v, or (0, 0, 1) when v is no longer than 0.000001.
Vec3 safe_normalize(Vec3 v);

Orientation orient(Vec3 record_forward, Vec3 record_up);

}  // namespace tarn
