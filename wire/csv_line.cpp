/*
 * Cuts a line at its commas into cells, and spells out control characters so that text shows on
 * one line.
 */
#include "csv_line.h"

#include <algorithm>
#include <cstdio>

namespace rig_wire {

void split_csv_line(const std::string& line, std::vector<std::string>& cells)
{
    std::size_t count = 0;
    std::size_t start = 0;
    for (;;) {
        // With no comma left, npos becomes the line's end: "a,,b" gives "a", "" and "b", an empty
        // line one empty cell.
        const std::size_t end = std::min(line.find(',', start), line.size());
        if (count == cells.size()) cells.emplace_back();
        cells[count++].assign(line, start, end - start);
        if (end == line.size()) break;
        start = end + 1;
    }
    // Drops cells left from a longer line before; the others were overwritten in place.
    cells.resize(count);
}

std::string visible(const std::string& text, std::size_t longest)
{
    std::string out;
    for (const char c : text.substr(0, longest)) {
        // Where char is signed, bytes from 0x80 up would be negative and pass for control
        // characters.
        const auto byte = static_cast<unsigned char>(c);
        if (c == '\n') {
            out += "\\n";
        } else if (c == '\r') {
            out += "\\r";
        } else if (c == '\t') {
            out += "\\t";
        } else if (byte < 0x20 || byte == 0x7F) {
            char code[8];
            std::snprintf(code, sizeof code, "\\x%02X", static_cast<unsigned>(byte));
            out += code;
        } else {
            out += c;
        }
    }
    // Both lengths count bytes before escaping.
    if (text.size() > longest) out += "... (" + std::to_string(text.size()) + " characters)";
    return out;
}

}  // namespace rig_wire
