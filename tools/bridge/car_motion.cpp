#include "car_motion.h"

#include "sent_limits.h"

#include <algorithm>
#include <cmath>

namespace rig_tools {
namespace {

// The game's frames last one to four ticks of 1/60 s: a datagram's time step
// is held within them, and a longer gap is no frame's step.
constexpr double shortest_step = 1.0 / 60;
constexpr double longest_step = 4.0 / 60;
constexpr double longest_gap = 0.5;
// A road's crests and dips change a car's load by a fraction of a g: the
// vertical push is held within 7 cues (0.28 g at the default full scale),
// which keeps a car profile's heave off its end stops in the hardest lifts.
constexpr double vertical_limit = 7;
// A rig-space unit is a metre, and a cue a quarter of the acceleration in
// units per second squared (4 m/s^2 a cue): the craft's own g in cues.
constexpr float cues_per_g = standard_gravity * 0.25f;
constexpr double lag_frames = 1.5;
constexpr double half_turn = 3.14159265358979323846;

// The angle between two unit vectors, exact for small ones too.
double angle_between(const double a[3], const double b[3])
{
    double chord = 0;
    for (int i = 0; i < 3; ++i) chord += (a[i] - b[i]) * (a[i] - b[i]);
    return 2.0 * std::asin(std::min(std::sqrt(chord) / 2.0, 1.0));
}

// Where a cue at the library's limit hides part of what builds a value, the
// value may come back toward zero from where it was, never grow beyond it.
double no_further(double value, double before)
{
    return before >= 0 ? std::clamp(value, 0.0, before) : std::clamp(value, before, 0.0);
}

// A hit is felt as a jolt of two datagrams; while the impact lasts (health
// falling every frame) another comes every thirtieth datagram: jolts, never a
// held push.
constexpr int jolt_datagrams = 2;
constexpr int jolt_every = 30;

}  // namespace

float bank_beyond_push(float bank, float sway)
{
    // In double precision, which both systems round alike to a float.
    const float turn = static_cast<float>(std::atan(static_cast<double>(cue(sway) / cues_per_g)));
    return bank - std::clamp(turn, std::min(0.0f, bank), std::max(0.0f, bank));
}

void CarMotion::reset()
{
    attitude_.reset();
    angles_.reset();
    have_time_ = false;
    step_ = shortest_step;
    steady_up_ = vertical_ = 0;
    sway_ = 0;
    jolt_age_ = jolt_every;
    jolt_ = 0;
}

float CarMotion::jolt(float impact)
{
    const float now = std::isfinite(impact) && impact > 0 ? impact : 0.0f;
    if (jolt_age_ < jolt_every) ++jolt_age_;
    if (now > 0 && jolt_age_ >= jolt_every) jolt_age_ = 0, jolt_ = 0;
    if (jolt_age_ >= jolt_datagrams) return 0;
    jolt_ = std::max(jolt_, now);
    return jolt_;
}

Motion CarMotion::next(const tarn::TelemetryPacket& p)
{
    Motion motion;
    motion.craft = attitude_.next(p.yaw, p.pitch, p.roll, p.yaw_rate);

    // The craft's acceleration in rig space: its cues along its own right,
    // up and forward, as its yaw, pitch and roll place them.
    const Attitude craft = attitude_.craft();
    double f[3], r[3], u[3];
    axes_of(craft.yaw, craft.pitch, craft.roll, f, r, u);
    double world[3];
    for (int i = 0; i < 3; ++i)
        world[i] = finite(p.body_accel[0]) * r[i] + finite(p.body_accel[1]) * u[i] + finite(p.body_accel[2]) * f[i];
    // No car drives up a wall or upside down: the vertical push counts as
    // far as the roof points up.
    const double roof_up = std::max(0.0, u[1]);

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

    // Surge is the craft's own speeding up and slowing down, along its nose:
    // a car that climbs, dives or loops the same path is pushed along its
    // road by nothing else. The library's acceleration lags the craft's by a
    // frame and a half (a difference of differences, smoothed), so wherever
    // the path bends it points that much behind the bend's centre and shows
    // a push along the nose that nothing gives: the bend's own push (speed
    // times how fast the nose turns, which no limit cuts) times the sine of
    // the angle the nose turned in that time is taken off. The nose's turn,
    // not the roll's: a roll bends no path. After datagrams left out, the
    // turn is not known.
    const double nose_turned = first || skipped_ ? 0.0 : angle_between(f, last_nose_);
    std::copy(f, f + 3, last_nose_);
    skipped_ = false;
    const double bend_push =
        0.25 * std::clamp(static_cast<double>(finite(p.speed)), 0.0, double{speed_limit}) * nose_turned / dt;
    const double lag_push = bend_push * std::sin(std::min(lag_frames * nose_turned, half_turn / 2));
    // Sway is the push level across the heading sent (0 faces +z, growing
    // turning right), whatever the craft's pitch and bank: a banked turn's
    // push is all sway, as a car's in the same turn.
    const double heading = motion.craft.yaw;
    const double across[3] = {std::cos(heading), 0, -std::sin(heading)};
    // A cue at the library's limit (25) hides how much of the push was
    // along it: a vertical one what the sway would take from it, a level one
    // what the vertical would (a hard turn's entry, banked, would lift the
    // seat). What it hides may only come back toward zero, never build a
    // push.
    const auto at_limit = [&](int axis) { return std::fabs(finite(p.body_accel[axis])) >= full_cue; };
    // What the lag shows is a push forward: no more than is there is taken
    // off (an abrupt bend, a frame's step of the nose, is no steady one).
    const double pushed = finite(p.body_accel[2]);
    const double forward = pushed - std::clamp(lag_push, 0.0, std::max(0.0, pushed));
    const double right = world[0] * across[0] + world[2] * across[2];
    const bool level_hidden = at_limit(1), vertical_hidden = at_limit(0) || at_limit(2);
    motion.cues.forward = cue(forward);
    motion.cues.right = cue(level_hidden ? no_further(right, sway_) : right);
    sway_ = motion.cues.right;

    // The vertical value less what it has held: a first-order washout.
    const double vertical = std::clamp(finite(world[1]) * roof_up, -vertical_limit, vertical_limit);
    vertical_ = vertical_hidden ? no_further(vertical, vertical_) : vertical;
    if (!first) steady_up_ += (vertical_ - steady_up_) * dt / (washout_seconds + dt);
    motion.cues.up = cue(vertical_ - steady_up_);

    // A car's angles: the bank beyond what the level push accounts for.
    const CarAngles::Angles car = angles_.next(motion.craft.pitch, bank_beyond_push(motion.craft.roll, sway_), sway_,
                                               first ? 0.0 : attitude_.turned(), dt);
    motion.attitude = {motion.craft.yaw, static_cast<float>(car.pitch), static_cast<float>(car.roll)};
    motion.jolt = jolt(p.impact);
    return motion;
}

}  // namespace rig_tools
