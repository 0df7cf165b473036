// When each datagram of a recording goes out again. A capture's time stamps
// set the pace, but real captures hold stamps that go back (clock steps,
// reordered records), jump far ahead or are missing (pcapng simple packet
// blocks); a CSV recording holds only each sender's own clock, and several
// senders' clocks need not agree. The times passed in are all this needs.
#pragma once

#include "recording_readers.h"

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <utility>

namespace rig_tools {

inline constexpr double replay_frame = 1.0 / 60.0;
// A stamp further than this from the timeline is not believed, unless the
// datagram's own clock moved as far.
inline constexpr double longest_jump = 10.0;

struct PacingReport {
    std::uint64_t went_back = 0;         // stamps behind the timeline: sent at once, the timeline kept
    std::uint64_t jumped = 0;            // stamps too far off: paced by the sender's clock instead
    std::uint64_t unstamped = 0;         // records without a stamp: paced by the sender's clock
    std::uint64_t still = 0;             // times that did not move: paced by the sequence numbers
    std::uint64_t own_not_followed = 0;  // without a stamp, own times that went back or jumped: a frame apart
};

// Each datagram's time in seconds from the first, at the recorded speed,
// taken one at a time in the recording's order and never decreasing:
// - a stamp within `longest_jump` after the timeline's latest sets it;
// - a stamp up to `longest_jump` behind it goes out at once, so that early
//   stamps never make the replay drift;
// - a stamp further off is believed only when the datagram's own clock
//   (the telemetry's `time`) moved as far; else it starts a new timeline
//   after the sender's own gap;
// - a datagram without a stamp follows its sender's own clock, a frame after
//   the one before when the clock says nothing of use (no telemetry, the
//   sender's first datagram, a clock that went back or jumped), and after
//   such a datagram the next one counts from the last that was followed
//   when that makes sense of it (a lone row that ran back costs no pause);
// - a time, stamp or own clock, that did not move since the datagram before
//   (a column of zeros, times rounded to whole seconds) says nothing of the
//   pace: the datagram goes as many frames after the one before as its
//   sequence number moved (one at most 60), and the time after the next move
//   counts from the last datagram whose time moved, so the replay never goes
//   faster than the recording did.
class ReplayPacing {
public:
    double next(const RecordedDatagram& datagram);
    const PacingReport& report() const { return report_; }

private:
    struct SenderClock {
        double time;  // its own clock when it last moved
        double due;   // when the datagram that moved it went out
        std::uint32_t sequence;
        // The time and due of the last datagram whose own time was followed,
        // while the ones after it were not.
        std::optional<std::pair<double, double>> kept;
    };
    // Senders remembered at once: a capture of many more (every datagram from
    // a port of its own) starts afresh rather than grow without bound.
    static constexpr std::size_t most_senders = 1024;

    std::map<std::string, SenderClock> senders_;
    std::optional<std::pair<double, double>> timeline_;  // the latest stamp believed, and when it first went out
    std::optional<double> previous_;
    PacingReport report_;
};

}  // namespace rig_tools
