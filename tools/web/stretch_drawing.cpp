/*
 * Thins rows into a limited number of stretches and joins marks that lie close together.
 * StretchDrawing::add fills the last stretch and opens another when it is full; once the room is
 * used up it first calls merge_pairs, which halves the number of stretches and doubles their
 * length. The time and extremes vectors run in step, with series_ extremes for each stretch, and
 * drawn turns them into columns as long as its times. Marks works apart from this, through fold.
 */
#include "stretch_drawing.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <utility>

namespace rig_tools {

// Rounded down to an even number so that merge_pairs finds a partner for every stretch: 7 gives 6,
// while 0 or 1 gives 2.
StretchDrawing::StretchDrawing(std::size_t series, std::size_t most_stretches)
    : series_(series), most_(std::max<std::size_t>(2, most_stretches / 2 * 2))
{
}

void StretchDrawing::add(double time, const float* values)
{
    if (first_time_.empty() || rows_in_last_ == stretch_) {
        if (first_time_.size() == most_) merge_pairs();
        if (first_time_.empty() || rows_in_last_ == stretch_) {
            first_time_.push_back(time);
            last_time_.push_back(time);
            constexpr float gap = std::numeric_limits<float>::quiet_NaN();
            extremes_.insert(extremes_.end(), series_, Extremes{gap, gap, true});
            rows_in_last_ = 0;
        }
    }
    const std::size_t last = first_time_.size() - 1;
    last_time_[last] = time;
    for (std::size_t s = 0; s < series_; ++s) {
        const float value = values[s];
        if (std::isnan(value)) continue;
        Extremes& kept = at(last, s);
        // The extreme that moved last came last: 3, 1, 5 ends as low 1, high 5, low first. An
        // equal value changes nothing.
        if (std::isnan(kept.low)) {
            kept = {value, value, true};
        } else if (value < kept.low) {
            kept.low = value;
            kept.low_first = false;
        } else if (value > kept.high) {
            kept.high = value;
            kept.low_first = true;
        }
    }
    ++rows_in_last_;
    ++rows_added_;
}

// Called with every stretch full, an even number of them.
void StretchDrawing::merge_pairs()
{
    const std::size_t merged = first_time_.size() / 2;
    for (std::size_t k = 0; k < merged; ++k) {
        first_time_[k] = first_time_[2 * k];
        last_time_[k] = last_time_[2 * k + 1];
        for (std::size_t s = 0; s < series_; ++s) {
            // Copies, since for k = 0 the kept entry is the earlier one itself. Writing at k never
            // overtakes reading at 2k, so no second buffer is needed.
            const Extremes earlier = at(2 * k, s), later = at(2 * k + 1, s);
            Extremes& kept = at(k, s);
            if (std::isnan(earlier.low) || std::isnan(later.low)) {
                kept = std::isnan(earlier.low) ? later : earlier;
                continue;
            }
            const bool low_earlier = earlier.low <= later.low, high_earlier = earlier.high >= later.high;
            kept.low = low_earlier ? earlier.low : later.low;
            kept.high = high_earlier ? earlier.high : later.high;
            // Two extremes from the same half keep that half's order; otherwise the halves decide.
            // Low 1, high 4 followed by low 2, high 6 gives 1 and 6, low first.
            kept.low_first =
                low_earlier == high_earlier ? (low_earlier ? earlier.low_first : later.low_first) : low_earlier;
        }
    }
    first_time_.resize(merged);
    last_time_.resize(merged);
    extremes_.resize(merged * series_);
    stretch_ *= 2;
    // Marks the last merged stretch as full, so that add opens a new one for its row.
    rows_in_last_ = stretch_;
}

void StretchDrawing::drawn(std::vector<double>& times, std::vector<std::vector<float>>& series) const
{
    times.clear();
    series.assign(series_, {});
    for (std::size_t k = 0; k < first_time_.size(); ++k) {
        const bool one_row = stretch_ == 1 || (k + 1 == first_time_.size() && rows_in_last_ == 1);
        times.push_back(first_time_[k]);
        if (!one_row) times.push_back(last_time_[k]);
        for (std::size_t s = 0; s < series_; ++s) {
            const Extremes& kept = extremes_[k * series_ + s];
            series[s].push_back(kept.low_first ? kept.low : kept.high);
            if (!one_row) series[s].push_back(kept.low_first ? kept.high : kept.low);
        }
    }
}

namespace {

void fold(std::vector<Marks::Mark>& marks, const Marks::Mark& mark, std::uint64_t apart)
{
    // Only the last mark is compared, so marks must come in row order. With apart 10 and a last
    // row of 100, a mark from row 109 joins it and one from row 110 starts anew.
    if (marks.empty() || mark.first_row >= marks.back().last_row + apart) {
        marks.push_back(mark);
        return;
    }
    marks.back().last_row = std::max(marks.back().last_row, mark.last_row);
    marks.back().to = std::max(marks.back().to, mark.to);
}

}  // namespace

void Marks::add(const Mark& mark, std::uint64_t apart)
{
    ++count_;
    fold(marks_, mark, apart);
}

void Marks::merge(std::uint64_t apart)
{
    std::vector<Mark> merged;
    for (const Mark& mark : marks_) fold(merged, mark, apart);
    marks_ = std::move(merged);
}

}  // namespace rig_tools
