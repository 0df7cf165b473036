/*
 * Cuts a line at its commas, writing over the strings already in the cells to reuse their memory
 * and dropping those left from a longer line.
 */
#include "csv_line.h"

#include <algorithm>

namespace rig_wire {

void split_csv_line(const std::string& line, std::vector<std::string>& cells)
{
    std::size_t count = 0;
    std::size_t start = 0;
    for (;;) {
        const std::size_t end = std::min(line.find(',', start), line.size());
        if (count == cells.size()) cells.emplace_back();
        cells[count++].assign(line, start, end - start);
        if (end == line.size()) break;
        start = end + 1;
    }
    cells.resize(count);
}

}  // namespace rig_wire
