#include "motion/orientation.h"

#include "motion/trig.h"

#include <algorithm>
#include <cmath>

namespace tarn {

Vec3 safe_normalize(Vec3 v)
{
    const float length = std::sqrt(dot(v, v));
    if (length > 0.000001f) {
        const float s = 1.0f / length;
        return {v.x * s, v.y * s, v.z * s};
    }
    return {0.0f, 0.0f, 1.0f};
}

Orientation orient(Vec3 record_forward, Vec3 record_up)
{
    Orientation o{};
    o.forward = safe_normalize(record_forward);
    // The game's up need not be perpendicular to forward: it only picks the
    // side that `right` points to, and `up` is rebuilt from the two.
    const Vec3 provisional_up = safe_normalize(record_up);
    o.right = safe_normalize(cross(provisional_up, o.forward));
    o.up = safe_normalize(cross(o.forward, o.right));

    o.yaw = atan2_single(o.forward.x, o.forward.z);
    const float sine = o.forward.y < -1.0f ? -1.0f : std::min(1.0f, o.forward.y);
    o.pitch = asin_single(sine);
    o.roll = atan2_single(-o.right.y, o.up.y);
    return o;
}

}  // namespace tarn
