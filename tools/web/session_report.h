// The session report: one self-contained page, the live view's drawing code
// with a recorded session's data inside, that any current browser opens
// offline.
#pragma once

#include <cstddef>
#include <istream>
#include <string>
#include <vector>

namespace rig_tools {

// A column of a recording that the report draws: each value as the datagram
// held it, NaN where a cell is no finite number.
struct SessionColumn {
    std::string name;
    bool single = false;  // a single precision field: every value is a float
    std::vector<double> values;
};

struct Session {
    std::vector<SessionColumn> columns;
    std::size_t rows = 0;
    int cut_line = 0;  // the last row, cut short and left out; 0: none
};

// Reads a rig-monitor --csv recording. False with the reason in `error`,
// also when it holds no datagrams, and when a row's time, sequence or flags
// is not a number: those say what a row is, and are never guessed.
bool read_session(std::istream& in, Session& session, std::string& error);

// The session as the page carries it, a JSON object:
//   {"rows": N, "columns": [[name, width], ...], "packed": "base64"}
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
