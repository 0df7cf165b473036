// When each datagram of a recording goes out again. A capture's time stamps
// set the pace, but real captures hold stamps that go back (clock steps,
// reordered records), jump far ahead or are missing (pcapng simple packet
// blocks); a CSV recording holds only each sender's own clock, and several
// senders' clocks need not agree. The times passed in are all this needs.
#pragma once

#include "recording_readers.h"

#include <cstdint>
#include <vector>

namespace rig_tools {

inline constexpr double replay_frame = 1.0 / 60.0;
// A stamp further than this from the timeline is not believed, unless the
// datagram's own clock moved as far.
inline constexpr double longest_jump = 10.0;

struct PacingReport {
    std::uint64_t went_back = 0;  // stamps behind the timeline: sent at once, the timeline kept
    std::uint64_t jumped = 0;     // stamps too far off: paced by the sender's clock instead
    std::uint64_t unstamped = 0;  // records without a stamp: paced by the sender's clock
};

// Each datagram's time in seconds from the first, at the recorded speed, in
// the recording's order and never decreasing:
// - a stamp within `longest_jump` after the timeline's latest sets it;
// - a stamp up to `longest_jump` behind it goes out at once, so that early
//   stamps never make the replay drift;
// - a stamp further off is believed only when the datagram's own clock
//   (the telemetry's `time`) moved as far; else it starts a new timeline
//   after the sender's own gap;
// - a datagram without a stamp follows its sender's own clock, a frame after
//   the one before when the clock says nothing of use (no telemetry, the
//   sender's first datagram, a clock that went back or jumped).
std::vector<double> replay_times(const std::vector<RecordedDatagram>& datagrams, PacingReport& report);

}  // namespace rig_tools
