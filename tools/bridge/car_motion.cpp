#include "car_motion.h"

#include <algorithm>
#include <cmath>

namespace rig_tools {
namespace {

// The game's frames last one to four ticks of 1/60 s: a datagram's time step
// is held within them, and a longer gap is no frame's step.
constexpr double shortest_step = 1.0 / 60;
constexpr double longest_step = 4.0 / 60;
constexpr double longest_gap = 0.5;
constexpr double full_cue = 25;
// As the bridge holds it: beyond any craft.
constexpr double speed_limit = 1000;
constexpr double lag_frames = 1.5;
constexpr double half_turn = 3.14159265358979323846;

double finite(double value)
{
    return std::isfinite(value) ? value : 0.0;
}

float cue(double value)
{
    return static_cast<float>(std::clamp(finite(value), -full_cue, full_cue));
}

}  // namespace

void CarMotion::reset()
{
    attitude_.reset();
    have_time_ = false;
    step_ = shortest_step;
    steady_up_ = 0;
    level_ = {};
}

Motion CarMotion::next(const tarn::TelemetryPacket& p)
{
    Motion motion;
    motion.attitude = attitude_.next(p.yaw, p.pitch, p.roll, p.yaw_rate);

    // The craft's acceleration in rig space: its cues along its own right,
    // up and forward, as its yaw, pitch and roll place them.
    const Attitude craft = attitude_.craft();
    double f[3], r[3], u[3];
    axes_of(craft.yaw, craft.pitch, craft.roll, f, r, u);
    double world[3];
    for (int i = 0; i < 3; ++i)
        world[i] = finite(p.body_accel[0]) * r[i] + finite(p.body_accel[1]) * u[i] + finite(p.body_accel[2]) * f[i];

    // A step that no game's frame takes (back in time, a jump, no number)
    // tells of the sender's clock, not of the craft: the motion goes on at
    // the step of the frames before, and nothing it holds is let go at once.
    const double step = p.time - last_time_;
    const bool first = !have_time_;
    if (!first && std::isfinite(step) && step >= 0 && step <= longest_gap)
        step_ = std::clamp(step, shortest_step, longest_step);
    const double dt = step_;
    have_time_ = true;
    last_time_ = p.time;

    // Level along and across the heading sent (0 faces +z, growing turning
    // right), whatever the craft's own pitch and bank. The library's
    // acceleration lags the craft's by a frame and a half (a difference of
    // differences, smoothed), so in a turn it points that much behind the
    // centre of the turn and shows a push along the heading that no car in
    // the turn feels: the turn's own push (speed times turn rate, which no
    // limit cuts) times the sine of the angle turned in that time is taken
    // off.
    const double heading = motion.attitude.yaw;
    const double along[3] = {std::sin(heading), 0, std::cos(heading)};
    const double across[3] = {along[2], 0, -along[0]};
    // The heading's own turn since the datagram before (it never jumps,
    // even where the craft's yaw flips over in a loop), a frame's turn;
    // after datagrams left out, not known.
    const double turned = first || skipped_ ? 0.0 : std::fabs(heading - last_heading_);
    last_heading_ = heading;
    skipped_ = false;
    const double turn_push = 0.25 * std::clamp(finite(p.speed), 0.0, speed_limit) * turned / dt;
    const double lag_push = turn_push * std::sin(std::min(lag_frames * turned, half_turn / 2));
    // A vertical cue at the library's limit (25) hides how much of the push
    // was vertical, and the level part would take what it hides (a climb's
    // start would push the rider back): the level push keeps its last value.
    if (std::fabs(finite(p.body_accel[1])) < full_cue) {
        level_.forward = cue(world[0] * along[0] + world[2] * along[2] - lag_push);
        level_.right = cue(world[0] * across[0] + world[2] * across[2]);
    }
    motion.cues.forward = level_.forward;
    motion.cues.right = level_.right;

    // The vertical value less what it has held: a first-order washout.
    const double vertical = std::clamp(finite(world[1]), -full_cue, full_cue);
    if (!first) steady_up_ += (vertical - steady_up_) * dt / (washout_seconds + dt);
    motion.cues.up = cue(vertical - steady_up_);
    return motion;
}

}  // namespace rig_tools
