#include "attitude_track.h"

#include <algorithm>
#include <cmath>
#include <numbers>

namespace rig_tools {
namespace {

constexpr double half_turn = std::numbers::pi;
// The datagram's own bounds, as single-precision numbers.
constexpr float pi_f = 3.1415927f;
constexpr float half_pi_f = 1.5707964f;
// The roof at least 10 degrees above the horizon: the nose is then at least
// that far from straight up or down, and its heading is the craft's. Beyond,
// in a loop or a roll, it would swing round at once, or point back while the
// craft flies on: yaw waits there until the craft is upright again.
const double upright = std::sin(10 * half_turn / 180);

double squared_distance(const double a[3], const double b[3])
{
    double sum = 0;
    for (int i = 0; i < 3; ++i) sum += (a[i] - b[i]) * (a[i] - b[i]);
    return sum;
}

// The angle of the rotation from one orientation to the other: the axes
// together move by 8 sin^2(angle / 2), which stays exact for small turns.
template <typename Axes>
double rotation_between(const Axes& a, const Axes& b)
{
    const double moved =
        squared_distance(a.forward, b.forward) + squared_distance(a.right, b.right) + squared_distance(a.up, b.up);
    return 2.0 * std::asin(std::min(std::sqrt(moved / 8.0), 1.0));
}

double elevation(double y)
{
    return std::asin(std::clamp(y, -1.0, 1.0));
}

}  // namespace

void axes_of(double yaw, double pitch, double roll, double forward[3], double right[3], double up[3])
{
    const double cy = std::cos(yaw), sy = std::sin(yaw);
    const double cp = std::cos(pitch), sp = std::sin(pitch);
    const double cr = std::cos(roll), sr = std::sin(roll);
    forward[0] = cp * sy, forward[1] = sp, forward[2] = cp * cy;
    right[0] = cr * cy + sr * sp * sy, right[1] = -sr * cp, right[2] = -cr * sy + sr * sp * cy;
    up[0] = sr * cy - cr * sp * sy, up[1] = cr * cp, up[2] = -sr * sy - cr * sp * cy;
}

Attitude AttitudeTrack::next(float yaw, float pitch, float roll, float yaw_rate)
{
    // An attitude with an angle beyond the datagram's range (yaw and roll
    // within +-pi, pitch within +-pi/2) or no number is left out whole: the
    // craft stays as it was, so no such value can tilt a rig, and what the
    // rig gets is the same on every system (whose sines of 1e38 differ).
    const float given[3] = {yaw, pitch, roll};
    const float range[3] = {pi_f, half_pi_f, pi_f};
    bool good = true;
    for (int i = 0; i < 3; ++i) good = good && std::fabs(given[i]) <= range[i];
    if (good) std::copy(given, given + 3, angles_);
    Axes now{};
    axes_of(angles_[0], angles_[1], angles_[2], now.forward, now.right, now.up);
    const double heading = std::atan2(now.forward[0], now.forward[2]);
    turned_ = known_ ? rotation_between(last_, now) : 0.0;
    if (!known_) {
        yaw_ = heading;
    } else if (now.up[1] > upright) {
        double turn = std::remainder(heading - yaw_, 2.0 * half_turn);
        if (std::fabs(turn) > half_turn / 2 && !skipped_ && std::isfinite(yaw_rate) && yaw_rate * turn < 0)
            turn -= std::copysign(2.0 * half_turn, turn);  // the spin goes the other way round
        yaw_ += std::clamp(turn, -turned_, turned_);
    }
    known_ = true;
    skipped_ = false;
    last_ = now;
    return {static_cast<float>(yaw_), static_cast<float>(elevation(now.forward[1])),
            static_cast<float>(elevation(-now.right[1]))};
}

}  // namespace rig_tools
