// One line of a CSV file as its cells: the one way every reader of the
// project's CSV files (flights, recordings, reports) splits them.
#pragma once

#include <string>
#include <vector>

namespace rig_wire {

// The cells of `line` between its commas, in `cells` (its storage reused
// from line to line). No quoting: the project's CSV files hold numbers and
// addresses only. A trailing comma ends an empty last cell, and an empty line
// is one empty cell.
void split_csv_line(const std::string& line, std::vector<std::string>& cells);

}  // namespace rig_wire
