// The angles the bridge sends, from the craft's orientation rather than from
// its Euler angles, so that no manoeuvre makes them jump:
//
// - pitch is the tilt of the nose above the horizon and roll the tilt of the
//   right wing below it: within +-pi/2 by construction, continuous, and level
//   when the craft flies upside down with its wings level;
// - yaw is the heading of the nose, unwrapped (it has no jump at +-pi) and
//   kept in double precision however many turns it makes;
// - from one datagram to the next no angle moves further than the craft
//   itself turned: yaw follows the nose's heading only as fast as the craft
//   turns, and only while the craft is upright (its roof 10 degrees or more
//   above the horizon). Upside down or nose straight up, as in a loop or a
//   roll, the nose's heading swings round or points back while the craft
//   flies on: yaw stays until the craft is upright again. A spin of up to
//   half a turn between datagrams keeps the direction the yaw rate gives;
//   after datagrams were left out, the heading turns the shorter way, since
//   the yaw rate then tells nothing of the way the craft took meanwhile.
// - an attitude with an angle beyond the datagram's range (yaw and roll
//   within +-pi, pitch within +-pi/2) or no number is left out whole: the
//   angles stay those of the last datagram whose attitude was in range.
#pragma once

#include "bridge.h"

namespace rig_tools {

// The craft's axes in rig space (x right, y up, z forward) for its yaw about
// y, its pitch (nose up) and its roll (to the right, right wing down).
void axes_of(double yaw, double pitch, double roll, double forward[3], double right[3], double up[3]);

class AttitudeTrack {
public:
    // The angles to send for a datagram with the craft's `yaw`, `pitch` and
    // `roll` (radians, as the telemetry datagram holds them) and yaw rate.
    Attitude next(float yaw, float pitch, float roll, float yaw_rate);
    // The next heading starts afresh within +-pi (after a rest).
    void reset() { known_ = false; }
    // Datagrams were left out before the next one.
    void skip() { skipped_ = true; }
    // The craft's own yaw, pitch and roll as last taken (within their ranges).
    Attitude craft() const { return {angles_[0], angles_[1], angles_[2]}; }
    // How far the craft turned from the datagram before to the last (radians;
    // 0 for the first after a reset).
    double turned() const { return turned_; }

private:
    struct Axes {
        double forward[3], right[3], up[3];
    };

    bool known_ = false;
    bool skipped_ = false;
    Axes last_{};
    float angles_[3] = {0, 0, 0};  // the last yaw, pitch and roll within their ranges
    double yaw_ = 0;
    double turned_ = 0;
};

}  // namespace rig_tools
