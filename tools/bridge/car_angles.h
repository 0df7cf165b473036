// Pitch and roll as a car meets them on a road, from a craft's: a car's
// grade and body roll are a few degrees, never 30 degrees for ten seconds,
// never 90. Each angle is washed out and kept within a car's range:
//
// - what the craft holds fades (a first-order high-pass with a time
//   constant of `hold_seconds`): the onset of a climb shows, and a long
//   climb reads as a hill that levels off, a loop as a crest, a dive as a
//   drop;
// - what is left is kept within a car's range (`pitch_range`, and
//   `roll_range`, less while the car is pushed sideways);
// - from one datagram to the next the angle sent moves no further than the
//   craft itself turned, plus `ease_per_second` of the rig's own ease, so
//   neither the fading, the range nor a sudden push moves the rig on its own.
//
// docs/rig-software.md says how the figures were chosen. Driven with the
// time passed in.
#pragma once

namespace rig_tools {

class CarAngles {
public:
    static constexpr double degree = 3.14159265358979323846 / 180;
    static constexpr double pitch_range = 6 * degree;
    // Roll's range while the car is pushed sideways by `sway_for_a_third`
    // cues is a third of this: a car profile already tilts the rider out of
    // a turn for the push, and the car's roll leans the same way.
    static constexpr double roll_range = 9 * degree;
    static constexpr double sway_for_a_third = 10.0;
    static constexpr double hold_seconds = 2.0;
    static constexpr double ease_per_second = 5 * degree;

    struct Angles {
        double pitch = 0, roll = 0;
    };
    // The craft's pitch and the roll wanted (radians), the sideways push
    // sent (cues), how far the craft turned since the datagram before
    // (radians) and the time step (s).
    Angles next(double pitch, double roll, double sway, double turned, double dt);
    // After a rest: level, nothing held.
    void reset() { pitch_ = roll_ = {}; }

private:
    struct Axis {
        double held = 0, sent = 0;
        double next(double wanted, double range, double turned, double dt);
    };
    Axis pitch_, roll_;
};

}  // namespace rig_tools
