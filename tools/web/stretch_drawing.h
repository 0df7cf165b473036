// A drawing of a session of any length in bounded room. The rows are kept in
// stretches of consecutive rows, each holding every series' lowest and
// highest value in the order they came; when the stretches fill their room,
// pairs of them merge into stretches twice as long. A stretch of one or two
// rows keeps every value: its two values are the rows' own (a gap beside a
// value is drawn as that value).
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace rig_tools {

class StretchDrawing {
public:
    StretchDrawing(std::size_t series, std::size_t most_stretches);

    // The next row: its time and one value per series (NaN: a gap).
    void add(double time, const float* values);

    std::uint64_t rows_added() const { return rows_added_; }
    std::uint64_t stretch() const { return stretch_; }  // rows per stretch, but for the last

    // The rows to draw: each stretch at its first time with the extremes that
    // came first, and at its last time with the others; a stretch of one row
    // once. `series` gets one column per series.
    void drawn(std::vector<double>& times, std::vector<std::vector<float>>& series) const;

private:
    struct Extremes {
        float low;
        float high;
        bool low_first;
    };
    void merge_pairs();
    Extremes& at(std::size_t stretch, std::size_t series) { return extremes_[stretch * series_ + series]; }

    std::size_t series_;
    std::size_t most_;
    std::uint64_t stretch_ = 1;
    std::uint64_t rows_added_ = 0;
    std::uint64_t rows_in_last_ = 0;
    std::vector<double> first_time_, last_time_;
    std::vector<Extremes> extremes_;  // stretch after stretch, series after series
};

// Marked stretches of time (pauses, lost datagrams) or moments (impacts,
// restarts), in bounded room: marks closer than `apart` rows merge into one.
// Rows are counted from the session's first.
class Marks {
public:
    struct Mark {
        std::uint64_t first_row, last_row;
        double from, to;
    };

    void add(const Mark& mark, std::uint64_t apart);
    // Merges again, for marks now `apart` rows from each other.
    void merge(std::uint64_t apart);

    const std::vector<Mark>& marks() const { return marks_; }
    std::uint64_t count() const { return count_; }  // every mark added

private:
    std::vector<Mark> marks_;
    std::uint64_t count_ = 0;
};

}  // namespace rig_tools
