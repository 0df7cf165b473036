// A scripted session of play, frame by frame, for the demo, the tests and the
// benchmarks: straights, banked turns both ways, a climb and a dive, boosting
// and braking, hits, a respawn jump, a pause and frames of 2 to 4 ticks.
// It uses only single-precision arithmetic (no trigonometry), so every
// system builds exactly the same records.
#pragma once

#include "rig_host.h"

#include <iosfwd>
#include <string>
#include <vector>

namespace rig_host {

struct FlightSegment {
    std::string name;
    int first_frame;
    int frames;
};

struct Flight {
    std::vector<FrameRecord> frames;
    std::vector<FlightSegment> segments;
};

Flight scripted_flight();

// A gentle rig check, one movement at a time with rests between: sway left
// and right, surge forward and back, heave up and down, roll right and left,
// pitch up and down, yaw right and left, and a hit. Each segment's name says
// what the rig should do; docs/rig-setup.md says which corners rise in each
// and what rig software makes of it.
Flight check_pattern();

// Manoeuvres that a player flies besides the demo's, each from level flight
// and back to it, each a flight of its own with named segments: loops at
// two paces, a pull into a long climb, a hover and a dive, a stream of
// damage, a bank rolled in before the turn, a lift held at the vertical
// cue's limit straight after a turn, and a barrel roll while turning.
struct Manoeuvre {
    std::string name;
    Flight flight;
};
std::vector<Manoeuvre> manoeuvres();

// The frames that bring a craft to rest after the frames `flown`: its
// acceleration fades to nothing over 0.6 s along the direction of the cue it
// gives now, while it glides on with its attitude held; then its nose and
// wings come level over 0.4 s and its controls go neutral. Every cue, and
// every corner made of them, only comes back toward level; the last frame is
// inactive. After an inactive frame only that one is left.
std::vector<FrameRecord> ease_to_rest(const std::vector<FrameRecord>& flown);

// Frame records as CSV, one frame a line, with this header:
// active,frame_step,health,boost_brake,position_x,position_y,position_z,
// forward_x,forward_y,forward_z,up_x,up_y,up_z,bank_input
// Vectors are in the game's own space and units. Blank lines and lines
// starting with # are ignored.
void write_flight_csv(std::ostream& out, const std::vector<FrameRecord>& frames);
// False with a reason naming the line when the text is not such a CSV.
bool read_flight_csv(std::istream& in, std::vector<FrameRecord>& frames, std::string& error);

}  // namespace rig_host
