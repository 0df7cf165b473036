// A scripted session of play, frame by frame, for the demo, the tests and the
// benchmarks: straights, banked turns both ways, a climb and a dive, boosting
// and braking, hits, a respawn jump, a pause and frames of 2 to 4 ticks.
// It uses only single-precision arithmetic (no trigonometry), so every
// system builds exactly the same records.
#pragma once

#include "rig_host.h"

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

}  // namespace rig_host
