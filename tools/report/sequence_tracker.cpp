#include "sequence_tracker.h"

#include <bit>

namespace rig_tools {

SequenceCounts& SequenceCounts::operator+=(const SequenceCounts& other)
{
    received += other.received;
    lost += other.lost;
    duplicated += other.duplicated;
    out_of_order += other.out_of_order;
    restarts += other.restarts;
    return *this;
}

void SequenceTracker::start(std::uint32_t sequence, double time)
{
    started_ = true;
    newest_ = sequence;
    newest_time_ = time;
    span_ = 0;
    seen_.reset();
    mark(sequence, time);
}

void SequenceTracker::mark(std::uint32_t sequence, double time)
{
    const std::uint32_t behind = newest_ - sequence;
    if (behind >= window) return;
    seen_[behind] = true;
    time_bits_[sequence % window] = std::bit_cast<std::uint64_t>(time);
}

void SequenceTracker::late_arrival(std::uint64_t behind)
{
    ++counts_.out_of_order;
    if (behind <= span_) {
        // It was counted as lost when the numbers went past it.
        if (counts_.lost > 0) --counts_.lost;
    } else {
        // It comes from before the first one seen: the numbers in between
        // are missing now.
        counts_.lost += behind - span_ - 1;
        span_ = behind;
    }
}

bool SequenceTracker::fits_between_neighbours(std::uint32_t behind, double time) const
{
    const auto time_at = [this](std::uint32_t index) {
        return std::bit_cast<double>(time_bits_[(newest_ - index) % window]);
    };
    std::uint32_t newer = behind - 1;  // the newest has always arrived
    while (!seen_[newer]) --newer;
    if (!(time <= time_at(newer))) return false;
    for (std::uint32_t older = behind + 1; older < window; ++older)
        if (seen_[older]) return time >= time_at(older);
    return true;
}

void SequenceTracker::see(std::uint32_t sequence, double time)
{
    ++counts_.received;
    if (!started_) {
        start(sequence, time);
        return;
    }
    const auto ahead = static_cast<std::int32_t>(sequence - newest_);
    const bool much_earlier = newest_time_ - time > restart_seconds;
    if (ahead > 0) {
        if (much_earlier) {
            ++counts_.restarts;
            start(sequence, time);
            return;
        }
        const auto step = static_cast<std::uint32_t>(ahead);
        counts_.lost += step - 1;
        seen_ = step >= window ? std::bitset<window>() : seen_ << step;
        newest_ = sequence;
        newest_time_ = time;
        span_ += step;
        mark(sequence, time);
        return;
    }

    const std::uint64_t behind = static_cast<std::uint64_t>(-static_cast<std::int64_t>(ahead));
    if (behind < window && seen_[behind]) {
        // The same number again: the same datagram, or one of a sender that
        // started counting afresh.
        if (time_bits_[sequence % window] == std::bit_cast<std::uint64_t>(time)) {
            ++counts_.duplicated;
        } else {
            ++counts_.restarts;
            start(sequence, time);
        }
        return;
    }
    // Within the window, a missing number whose time stamp lies between those
    // of the numbers around it is late, however late: a restarted sender's
    // stamps start again from its load.
    const bool late = behind < window ? fits_between_neighbours(static_cast<std::uint32_t>(behind), time)
                                      : !much_earlier && time <= newest_time_;
    if (!late) {
        ++counts_.restarts;
        start(sequence, time);
        return;
    }
    late_arrival(behind);
    mark(sequence, time);
}

}  // namespace rig_tools
