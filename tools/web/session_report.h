// The session report: one self-contained page, the live view's drawing code
// with a recorded session's data inside, that any current browser opens
// offline.
#pragma once

#include "bridge/bridge.h"
#include "preview/ride_survey.h"
#include "stretch_drawing.h"

#include <cstddef>
#include <cstdint>
#include <istream>
#include <string>
#include <vector>

namespace rig_tools {

// A column that the report draws: a value per drawn row, NaN where a cell is
// no finite number.
struct SessionColumn {
    std::string name;
    bool single = false;  // a single precision field: every value is a float
    std::vector<double> values;
};

// A recording as the report draws it, in bounded room whatever its length.
// Time runs on across a restart of the game (its clock going back by more
// than a second): the next session follows a frame after the one before, the
// restart marked. A step back of less (a late datagram) is drawn where the
// time stood.
// The ride previewed over a session through the reference car profile, at
// the full scale the bridge would send it with.
struct RidePreviewSettings {
    float full_scale_g = default_full_scale_g;
    bool craft_attitude = false;
};

struct SessionRide {
    RidePreviewSettings settings;
    double stroke = 0;  // m, each way from the centre
    RideCounts counts;
    FullScaleAdvice advice;
    std::string words;  // see ride_advice
};

struct Session {
    std::vector<SessionColumn> columns;  // "time", the recorded series, then the previewed actuators (mm)
    std::size_t rows = 0;                // rows drawn
    std::uint64_t datagrams = 0;         // rows of the recording
    std::uint64_t active = 0;            // of them in play
    std::uint64_t stretch = 1;           // datagrams drawn by their extremes per stretch: 1 or 2 lose nothing
    std::uint64_t lost = 0;              // datagrams missing from the sequence numbers
    double seconds = 0;                  // from the first datagram to the last, sessions one after another
    Marks paused, gaps, impacts, restarts;
    Marks end_stops;  // the previewed ride puts an actuator at its end stop
    SessionRide ride;
    int cut_line = 0;  // the last row, cut short and left out; 0: none
};

// The stretches a session is kept in: a session of up to twice as many
// datagrams is drawn whole.
inline constexpr std::size_t session_stretches = std::size_t{1} << 17;

// Reads a rig-monitor --csv recording. False with the reason in `error`,
// also when it holds no datagrams, and when a row's time, sequence or flags
// is not a number: those say what a row is, and are never guessed.
bool read_session(std::istream& in, Session& session, std::string& error, std::size_t stretches = session_stretches,
                  const RidePreviewSettings& preview = {});

// The session as the page carries it, a JSON object:
//   {"rows": N, "columns": [[name, width], ...], "packed": "base64",
//    "datagrams": N, "active": N, "stretch": N, "lost": N, "seconds": S,
//    "paused": [[from, to], ...], "gaps": [...], "impacts": [t, ...],
//    "restarts": [t, ...], "end_stops": [[from, to], ...],
//    "counts": {"paused": N, "impacts": N, "restarts": N, "end_stops": N},
//    "ride": {"full_scale": G, "craft_attitude": B, "stroke": MM, "driven": N, "at_end_stop": N,
//             "near_end": N, "suggested": G or null, "advice": "words"}}
// where "packed" is zlib's deflate of, for each column in turn, the bit
// patterns of its values (as floats, width 4, for single precision columns,
// else as doubles, width 8), each minus the one before it (modulo 2^32 or
// 2^64, the first minus 0), laid out in `width` planes of N bytes, the lowest
// byte of every difference first. A smooth signal's differences have mostly
// zero high bytes, which deflate to almost nothing: a million rows of a
// session take about a sixth of the room of the numbers as text, and the
// browser unpacks them in a fraction of the time it takes to parse text.
std::string packed_session(const Session& session);

// The report's page for `title`, with `data` (a JSON object) in it.
std::string report_html(const std::string& title, const std::string& data);

}  // namespace rig_tools
