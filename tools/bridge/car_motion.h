// The motion that the bridge sends: what a car driving the craft's path
// would feel, not what the craft itself feels. Car profiles read the layouts'
// acceleration as a car's, without gravity, so a car's vertical value is only
// bumps and crests; a craft's banked turn, climb or dive would hold it away
// from zero for as long as they last. So, from each datagram:
//
// - the craft's acceleration cues are turned from its own axes into the
//   heading's: surge along the heading, sway across it, both level, and the
//   vertical up; a banked turn's push is then all sway, as a car's in the
//   same turn, and a level turn, a steady climb or dive has no vertical value;
// - the vertical value is washed out: what it holds for longer than about
//   half a second fades, so onsets, crests and hits pass and nothing stays;
// - a cue at the library's limit hides part of the push along it: what it
//   hides never builds a push on another axis;
// - the angles are a car's (CarAngles) made from the craft's own
//   (AttitudeTrack, none of which jumps): its pitch, and the bank beyond
//   what its level push accounts for; the craft's own are sent beside them;
// - a hit is a jolt of two datagrams, and an impact that lasts (health
//   falling every frame) a jolt every thirtieth datagram, never a held push.
//
// Time steps are the game's (its datagrams' `time`), held to one to four of
// its frames, so a flight gives the same motion at any pace. A step that no
// frame takes (back in time, a jump of more than half a second, no number)
// is the sender's clock, not the craft: the motion goes on at the step of
// the frames before, so no clock can jolt the seat.
// docs/rig-software.md gives each field's rule.
#pragma once

#include "attitude_track.h"
#include "bridge.h"
#include "car_angles.h"

namespace rig_tools {

// Roll for a car profile, which tilts the rider by Roll as by a car's body
// roll, against the tilt it gives the sideways push: the bank beyond the one
// that the level push `sway` (cues) accounts for, atan(a / g) with the
// craft's own push (a rig-space unit is a metre, whatever the full scale),
// between level and the bank. A steady turn then wants about 0, a bank
// without a turn the bank.
float bank_beyond_push(float bank, float sway);

class CarMotion {
public:
    // The motion to send for one valid datagram that is in play.
    Motion next(const tarn::TelemetryPacket& packet);
    // After a rest: the heading starts afresh within +-pi, and the washout
    // from level.
    void reset();
    // Datagrams were left out before the next one: its heading's turn is
    // that of the whole gap, not of a frame.
    void skip()
    {
        attitude_.skip();
        skipped_ = true;
    }

    // How long a held vertical value takes to fade to about a third.
    static constexpr double washout_seconds = 0.5;

private:
    float jolt(float impact);

    AttitudeTrack attitude_;
    CarAngles angles_;
    bool have_time_ = false;
    double last_time_ = 0;
    double step_ = 1.0 / 60;           // the last time step a frame took, seconds
    double steady_up_ = 0;             // the vertical value as held, in cues
    double vertical_ = 0;              // the vertical value before the washout, in cues
    float sway_ = 0;                   // the sway sent before, in cues
    double last_nose_[3] = {0, 0, 1};  // the craft's nose the datagram before, in rig space
    bool skipped_ = false;
    int jolt_age_ = 30;  // datagrams since the last jolt started
    float jolt_ = 0;     // its impact
};

}  // namespace rig_tools
