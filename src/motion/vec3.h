// Single-precision vector arithmetic of the motion model. Every operation is
// written out in the order the model fixes, so results are bit-exact wherever
// IEEE single precision without fused multiply-add is used.
#pragma once

namespace tarn {

struct Vec3 {
    float x;
    float y;
    float z;
};

inline float dot(Vec3 a, Vec3 b)
{
    return (a.x * b.x + a.y * b.y) + a.z * b.z;
}

inline Vec3 cross(Vec3 a, Vec3 b)
{
    return {a.y * b.z - a.z * b.y, a.z * b.x - a.x * b.z, a.x * b.y - a.y * b.x};
}

}  // namespace tarn
