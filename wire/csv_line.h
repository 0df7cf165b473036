// One line of a CSV file as its cells: the one way every reader of the
// project's CSV files (flights, recordings, reports) splits them.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

namespace rig_wire {

// The cells of `line` between its commas, in `cells` (its storage reused
// from line to line). No quoting: the project's CSV files hold numbers and
// addresses only. A trailing comma ends an empty last cell, and an empty line
// is one empty cell.
void split_csv_line(const std::string& line, std::vector<std::string>& cells);

// `text` with its hidden characters shown, such as \n, \r, \t or \x00,
// and at most `longest` of its characters (the rest counted), so that a
// message that quotes a cell or a value stays one readable line.
std::string visible(const std::string& text, std::size_t longest = 40);

}  // namespace rig_wire
